// The schema compiler's driver, `CommandLineInterface`, and the in-memory
// output it collects from back ends.
//
// This header holds the driver's side of the plug-in protocol: building the
// `CodeGeneratorRequest` a back end receives, running a plug-in program on
// it (through `Subprocess`), and applying the `CodeGeneratorResponse` to an
// output context, including insertion into files generated earlier in the
// same run and keeping their annotation files (".ks.meta", ".meta") in step.
//
// Output is collected per output location in a
// `CommandLineInterface::GeneratorContextImpl`: every stream it hands out
// is a `MemoryOutputStream` whose content lands in the context when the
// stream is destroyed.
//
// Single-threaded: one driver runs one back end at a time.

#ifndef ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_H_
#define ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class FileDescriptor;

namespace compiler {

// The compiler's driver. This part of the class runs back ends through the
// plug-in protocol; the command line, `Run` and writing of the collected
// files build on it.
class KESTRIUM_EXPORT CommandLineInterface {
 public:
  // Separates the elements of list-valued options.
  static constexpr char kPathSeparator = ':';

  class GeneratorContextImpl;
  class MemoryOutputStream;

  CommandLineInterface();
  CommandLineInterface(const CommandLineInterface&) = delete;
  CommandLineInterface& operator=(const CommandLineInterface&) = delete;
  ~CommandLineInterface();

  // Enables plug-ins: a plug-in is the program `exe_name_prefix` + "gen-" +
  // NAME for the flags --NAME_out and --NAME_opt.
  void AllowPlugins(const std::string& exe_name_prefix);

  // Whether `flag` (--NAME_out or --NAME_opt, as written) names a plug-in:
  // plug-ins are allowed and NAME is made of ASCII letters, digits and "_"
  // only. On success stores the plug-in's program name in `plugin_name`;
  // otherwise stores "Unknown flag: " + `flag` in `error`. The program name
  // is what gets executed, so no NAME can reach a path ("/", "." and the
  // like are refused).
  bool PluginNameForFlag(absl::string_view flag, std::string* plugin_name,
                         std::string* error) const;

  // The request a back end receives for `parsed_files` (never empty):
  // `file_to_generate` lists them in order; `kest_file` holds each with
  // everything it imports or option-imports, every file after its
  // dependencies and each once, with JSON names, source code information
  // and all options. The entries of the command line's input files are
  // copied to `source_file_descriptors` and then rebuilt from their
  // descriptors with source-retention options stripped, source code
  // information unless `bootstrap`, and JSON names with
  // `include_json_names`. `parameter` is set when not empty; the compiler
  // version is 6.33.0.
  CodeGeneratorRequest CreateCodeGeneratorRequest(
      const std::vector<const FileDescriptor*>& parsed_files,
      const std::string& parameter, bool include_json_names,
      bool bootstrap) const;

  // Runs the plug-in `plugin_name` (the path given for it with --plugin,
  // else the name searched on PATH) on the request for `parsed_files`,
  // applies its response to `generator_context` and checks the features and
  // editions it announced against the files. On failure returns false with
  // `error` set (a transport failure is prefixed with `plugin_name` + ": ";
  // a failed feature or edition check prints its lines to standard error
  // and leaves `error` empty).
  bool GeneratePluginOutput(
      const std::vector<const FileDescriptor*>& parsed_files,
      const std::string& plugin_name, const std::string& parameter,
      GeneratorContext* generator_context, std::string* error);

  // Writes the files of `response` into `generator_context`, chunk by
  // chunk: a chunk with an insertion point inserts into the named file, a
  // chunk with a name starts that file, a chunk without either continues
  // the previous one. Returns false, with `error`, when the first chunk has
  // no name. Problems found when a stream closes (a file written twice, a
  // missing insertion point, ...) mark the context as failed instead.
  bool GenerateCodeFromResponse(const CodeGeneratorResponse& response,
                                GeneratorContext* generator_context,
                                const std::string& plugin_name,
                                std::string* error) const;

 private:
  friend class CommandLineInterfaceTester;

  // The checks of a back end's announced support against the files it is
  // about to receive; each problem is printed to standard error as a line.
  bool EnforceKest3OptionalSupport(
      const std::string& codegen_name, uint64_t supported_features,
      const std::vector<const FileDescriptor*>& parsed_files) const;
  bool EnforceEditionsSupport(
      const std::string& codegen_name, uint64_t supported_features,
      Edition minimum_edition, Edition maximum_edition,
      const std::vector<const FileDescriptor*>& parsed_files) const;

  // Empty: plug-ins are not allowed.
  std::string plugin_prefix_;
  // Plug-in name -> program path, from --plugin.
  absl::flat_hash_map<std::string, std::string> plugins_;
  // The input files, in command-line order.
  std::vector<std::string> input_files_;
  bool experimental_editions_ = false;
};

// ============================================================================
// In-memory output

// The files one output location receives during a run, kept in name order
// until the driver writes them. Streams it hands out must be destroyed
// before the files are read: a stream's content is applied on destruction,
// and streams opened later see what earlier ones wrote (so insertion into a
// file generated earlier in the run works).
class KESTRIUM_EXPORT CommandLineInterface::GeneratorContextImpl
    : public GeneratorContext {
 public:
  // `parsed_files` is what `ListParsedFiles` returns; the descriptors must
  // outlive the context.
  explicit GeneratorContextImpl(
      const std::vector<const FileDescriptor*>& parsed_files);
  ~GeneratorContextImpl() override;

  io::ZeroCopyOutputStream* Open(const std::string& filename) override;
  io::ZeroCopyOutputStream* OpenForAppend(const std::string& filename) override;
  io::ZeroCopyOutputStream* OpenForInsert(
      const std::string& filename, const std::string& insertion_point) override;
  io::ZeroCopyOutputStream* OpenForInsertWithGeneratedCodeInfo(
      const std::string& filename, const std::string& insertion_point,
      const GeneratedCodeInfo& info) override;
  void ListParsedFiles(std::vector<const FileDescriptor*>* output) override;

  // File name -> content, in name order.
  const std::map<std::string, std::string>& files() const { return files_; }
  // Whether a stream failed to apply its content; such a context must not
  // be written.
  bool had_error() const { return had_error_; }
  // The problems found, one line each, as also printed to standard error.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  friend class MemoryOutputStream;

  // Prints `line` to standard error and records it; with `fail` the context
  // is marked as failed.
  void Report(const std::string& line, bool fail);

  std::map<std::string, std::string> files_;
  std::vector<const FileDescriptor*> parsed_files_;
  bool had_error_ = false;
  std::vector<std::string> errors_;
};

// A stream of a `GeneratorContextImpl`. It buffers what is written and, when
// destroyed, applies it to its file: a new file gets the text; appending
// adds it at the end; writing an existing file otherwise is an error
// ("Tried to write the same file twice."). With an insertion point the text
// goes in before the line that holds "@@kestc_insertion_point(NAME)",
// indented like that line (or, for a marker inside "/* */" on a line with
// code, right before the "/*", unindented), and the file's annotation
// files are updated (`UpdateMetadata`). An insertion that would make the
// file larger than 2 GiB (the reach of annotation offsets) is refused.
// Problems are reported through the context, which is then failed.
class KESTRIUM_EXPORT CommandLineInterface::MemoryOutputStream
    : public io::ZeroCopyOutputStream {
 public:
  // A plain file, or one appended to.
  MemoryOutputStream(GeneratorContextImpl* directory,
                     const std::string& filename, bool append_mode);
  // Insertion into `filename` at `insertion_point`, with the annotations of
  // the inserted text in `info` (offsets from the text's start).
  MemoryOutputStream(GeneratorContextImpl* directory,
                     const std::string& filename,
                     const std::string& insertion_point,
                     const GeneratedCodeInfo& info);
  ~MemoryOutputStream() override;

  bool Next(void** data, int* size) override { return inner_.Next(data, size); }
  void BackUp(int count) override { inner_.BackUp(count); }
  int64_t ByteCount() const override { return inner_.ByteCount(); }

 private:
  // Keeps the annotation file `meta_name` of the file this stream inserted
  // `insertion_length` bytes into, at `insertion_offset`, in step: existing
  // annotations at or after the offset move by the length (one that spans
  // the offset grows), and the inserted text's own annotations are added,
  // moved to where the text landed with `indent_length` bytes of indent per
  // inserted line. With `create`, a missing meta file is created (binary)
  // when there are annotations to record; otherwise a missing one is left
  // alone. A meta file is read as binary or text format and written back in
  // the same form; one that is neither is reported and left unchanged.
  void UpdateMetadata(const std::string& meta_name,
                      const std::string& insertion_content,
                      size_t insertion_offset, size_t insertion_length,
                      size_t indent_length, bool create);

  void InsertShiftedInfo(const std::string& insertion_content,
                         size_t insertion_offset, size_t indent_length,
                         GeneratedCodeInfo* target_info) const;
  void Close();

  GeneratorContextImpl* const directory_;
  const std::string filename_;
  const std::string insertion_point_;
  const bool append_mode_;
  std::string data_;
  io::StringOutputStream inner_;
  GeneratedCodeInfo info_to_insert_;
};

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_H_
