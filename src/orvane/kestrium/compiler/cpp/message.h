// `MessageGenerator`: the C++ class of one message type (declaration, inline
// accessors, and the member definitions of the source file).

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_MESSAGE_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_MESSAGE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "orvane/kestrium/compiler/cpp/field.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"
#include "orvane/kestrium/compiler/cpp/options.h"
#include "orvane/kestrium/compiler/cpp/parse_function_generator.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/io/printer.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// Generates one message class. Built by `FileGenerator`, which owns it and
// the analyzer; `Init` must succeed before anything is printed.
class MessageGenerator {
 public:
  MessageGenerator(const Descriptor* descriptor, int index_in_file_messages,
                   const Options& options, MessageSCCAnalyzer* scc);
  MessageGenerator(const MessageGenerator&) = delete;
  MessageGenerator& operator=(const MessageGenerator&) = delete;
  ~MessageGenerator();

  // Makes the field generators and the layout; an error names a field or
  // the message when its kind is not generated.
  absl::Status Init();

  const Descriptor* descriptor() const { return descriptor_; }
  const std::string& classname() const { return classname_; }
  // A field-less message without extension ranges derives from the
  // zero-fields base.
  bool zero_fields() const { return zero_fields_; }
  // Fields in storage order.
  const std::vector<const FieldGeneratorBase*>& optimized_order() const {
    return optimized_order_;
  }
  int has_bit_words() const { return (max_has_bit_index_ + 31) / 32; }
  // The entry type of a map field: a class on top of the runtime's
  // `MapEntry`, which stores the key and the value and serializes them.
  bool is_map_entry() const { return map_entry_; }
  // Whether the class data carries an initialization check.
  bool NeedsIsInitialized() const;

  // Messages that can hold a message of their own type look for the source
  // of a copy among their sub-messages (`_InternalHolds`); the file decides
  // which, since it sees the whole graph of the file's types.
  void set_holds_self(bool value) { holds_self_ = value; }
  void set_holder(bool value) { holder_ = value; }
  bool holder() const { return holder_; }

  // Header.
  void GenerateClassDefinition(io::Printer* printer);
  void GenerateInlineMethods(io::Printer* printer);
  // Source: the constant-initialized constructor and default instance.
  void GenerateConstexprConstructor(io::Printer* printer);
  // Source: every member definition.
  void GenerateClassMethods(io::Printer* printer,
                            const std::vector<const MessageGenerator*>& all);
  // Source: this message's entry of the file's offsets table; returns the
  // number of words written.
  int GenerateOffsets(io::Printer* printer);

 private:
  Formatter::Vars Vars() const;
  void GenerateImplDefinition(const Formatter& format);
  // Header: unknown fields as an UnknownFieldSet, `descriptor()`,
  // `GetDescriptor()` and `GetReflection()` (full classes).
  void GenerateDescriptorAccessors(const Formatter& format);
  void GenerateExtensionAccessors(const Formatter& format);
  void GenerateConstructors(const Formatter& format);
  // The class of a map entry: declaration, default instance and methods.
  void GenerateMapEntryClassDefinition(const Formatter& format);
  void GenerateMapEntryMethods(const Formatter& format);
  void GenerateClassData(const Formatter& format);
  // Prints `_table_` with every field parsed by the mini parser (a one-slot
  // fast table), for `tables_through_mini_parser`; otherwise
  // `ParseFunctionGenerator` prints the table the parse-table builder
  // describes.
  void GenerateMiniParseTable(const Formatter& format);
  void GenerateParseTable(const Formatter& format);
  ParseTableNames MakeParseTableNames() const;
  void GenerateClear(const Formatter& format);
  // `clear_ONEOF()` of every real oneof.
  void GenerateOneofClear(const Formatter& format);
  void GenerateOneofSwitches(const Formatter& format, absl::string_view object,
                             const std::function<void(const FieldGeneratorBase*,
                                                      const Formatter&)>& body);
  void GenerateSerializeWithCachedSizesToArray(const Formatter& format);
  void GenerateByteSize(const Formatter& format);
  void GenerateMergeFrom(const Formatter& format,
                         const std::vector<const MessageGenerator*>& all);
  void GenerateIsInitialized(const Formatter& format);
  void GenerateSwap(const Formatter& format);
  std::string TableArgs() const;
  Formatter FieldFormatter(const FieldGeneratorBase* field,
                           const Formatter& format) const;

  const Descriptor* const descriptor_;
  const int index_in_file_messages_;
  const Options& options_;
  MessageSCCAnalyzer* const scc_;
  const std::string classname_;
  std::vector<std::unique_ptr<FieldGeneratorBase>> field_generators_;
  // In declaration order, in storage order, and by number.
  std::vector<const FieldGeneratorBase*> fields_;
  std::vector<const FieldGeneratorBase*> optimized_order_;
  std::vector<const FieldGeneratorBase*> by_number_;
  int max_has_bit_index_ = 0;
  bool zero_fields_ = false;
  bool holds_self_ = false;
  bool holder_ = false;
  // A MessageLite subclass: unknown fields as bytes, no descriptors or
  // reflection.
  const bool lite_;
  const bool map_entry_;
  std::unique_ptr<ParseFunctionGenerator> parse_function_generator_;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_MESSAGE_H_
