// `FileGenerator`: the header and source of one schema file.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_FILE_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_FILE_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "orvane/kestrium/compiler/cpp/enum.h"
#include "orvane/kestrium/compiler/cpp/extension.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"
#include "orvane/kestrium/compiler/cpp/message.h"
#include "orvane/kestrium/compiler/cpp/options.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/io/printer.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// Generates FILE.ks.h and FILE.ks.cc (and with `kest_h` the declarations
// header FILE.kest.h). `Init` must succeed before anything is printed; it
// rejects schemas whose C++ names collide and kinds not generated yet.
// The file and options must outlive the generator.
class FileGenerator {
 public:
  FileGenerator(const FileDescriptor* file, const Options& options);
  FileGenerator(const FileGenerator&) = delete;
  FileGenerator& operator=(const FileGenerator&) = delete;
  ~FileGenerator();

  absl::Status Init();

  // The header. With `kest_h`, `GenerateHeader(printer, /*kest_h=*/true)`
  // prints the declarations header and `GenerateHeader(printer, false)` the
  // FILE.ks.h that includes it.
  void GenerateHeader(io::Printer* printer, bool kest_h);
  void GenerateSource(io::Printer* printer);

 private:
  void GeneratePreamble(Formatter& format);
  void GenerateNamespaceOpener(Formatter& format);
  void GenerateNamespaceCloser(Formatter& format);
  void GenerateHeaderBody(Formatter& format, bool kest_h);
  void GenerateLibraryIncludes(Formatter& format);
  void GenerateGlobalStateDeclarations(Formatter& format);
  void GenerateForwardDeclarations(Formatter& format);
  void GenerateReflectionTables(Formatter& format);
  void GenerateSerializedDescriptor(Formatter& format);
  void GenerateDescriptorMethodHelpers(Formatter& format);
  // Extension definitions and registration, and the file's last lines.
  void GenerateSourceTail(Formatter& format);
  absl::Status CheckNameCollisions() const;

  const FileDescriptor* const file_;
  const Options& options_;
  // A LITE_RUNTIME file: MessageLite classes, no descriptors or reflection
  // tables.
  const bool lite_;
  MessageSCCAnalyzer scc_;
  std::vector<std::unique_ptr<MessageGenerator>> messages_;
  std::vector<const MessageGenerator*> message_ptrs_;
  std::vector<std::unique_ptr<EnumGenerator>> enums_;
  std::vector<const EnumDescriptor*> enum_descriptors_;
  std::vector<std::unique_ptr<ExtensionGenerator>> extensions_;
  // The order in which descriptor assignment walks the file: every message
  // after its nested messages, each followed by its own enums; the file's
  // enums last. Migration schemas and default instances follow the message
  // order, the enum descriptor array the enum order.
  std::vector<const MessageGenerator*> schema_order_;
  std::vector<const EnumDescriptor*> enum_order_;
  std::string serialized_;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_FILE_H_
