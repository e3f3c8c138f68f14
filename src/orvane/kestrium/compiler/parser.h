// The parser of the schema language.
//
// `Parser` reads the tokens of one `.kest` file from an `io::Tokenizer` and
// fills a `FileDescriptorKest` with everything the file declares, together
// with a `SourceCodeInfo` that records, for every element, its path inside the
// `FileDescriptorKest`, its span in the text and the comments around it.
//
//   io::ArrayInputStream input(text.data(), text.size());
//   MyErrorCollector errors;
//   io::Tokenizer tokenizer(&input, &errors);
//   FileDescriptorKest file;
//   file.set_name("foo/bar.kest");
//   compiler::Parser parser;
//   parser.SetErrorCollector(&errors);
//   if (!parser.Parse(&tokenizer, &file)) { ... errors were reported ... }
//
// The parser checks only what needs the source text: the grammar, the syntax
// or edition statement, the ranges of numeric literals and the placement of
// labels, maps and groups. Names, numbers, types and options are checked when
// the file is built into a descriptor pool; options are stored uninterpreted,
// one `UninterpretedOption` each.
//
// `SourceLocationTable` maps the descriptor messages the parser filled back to
// line and column numbers, so that errors found later, while the pool builds
// the file, can be reported at a position in the text.
//
// Thread safety: `Parser` and `SourceLocationTable` are single-thread objects.

#ifndef ORVANE_KESTRIUM_COMPILER_PARSER_H_
#define ORVANE_KESTRIUM_COMPILER_PARSER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// ============================================================================
// SourceLocationTable

// Positions of parsed elements, keyed by the descriptor message the parser
// filled for them and by the part of the element (its name, number, type,
// ...). Keys are pointers: the table is valid only while the
// `FileDescriptorKest` it was filled for is alive and unmoved.
class KESTRIUM_EXPORT SourceLocationTable {
 public:
  using ErrorLocation = DescriptorPoolErrorCollector::ErrorLocation;

  SourceLocationTable();
  ~SourceLocationTable();

  SourceLocationTable(const SourceLocationTable&) = delete;
  SourceLocationTable& operator=(const SourceLocationTable&) = delete;

  // Finds the zero-based position recorded for (`descriptor`, `location`).
  // Returns false, with `*line` -1 and `*column` 0, when there is none.
  bool Find(const MessageLite* descriptor, ErrorLocation location, int* line,
            int* column) const;

  // Finds the position of the import of `name` recorded for `descriptor` (the
  // file). Returns false, with `*line` -1 and `*column` 0, when there is none.
  bool FindImport(const MessageLite* descriptor, absl::string_view name,
                  int* line, int* column) const;

  // Records a position; a later entry for the same key replaces the earlier.
  void Add(const MessageLite* descriptor, ErrorLocation location, int line,
           int column);
  void AddImport(const MessageLite* descriptor, absl::string_view name,
                 int line, int column);

  // Forgets every entry.
  void Clear();

 private:
  absl::flat_hash_map<std::pair<const MessageLite*, ErrorLocation>,
                      std::pair<int, int>>
      location_map_;
  absl::flat_hash_map<std::pair<const MessageLite*, std::string>,
                      std::pair<int, int>>
      import_location_map_;
};

// ============================================================================
// Parser

// Parses one schema file. A parser may be reused for several files, one after
// another; each `Parse` starts from a clean state.
class KESTRIUM_EXPORT Parser {
 public:
  Parser();
  ~Parser();

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses the tokens of `input` into `file`, which should be empty except
  // for its `name` (set by the caller; the parser only reads it). Returns
  // true if neither the parser nor the tokenizer reported an error (the
  // tokenizer reports lexical errors to its own collector). On failure
  // `file` still holds everything parsed and its source information, unless
  // the syntax statement itself failed. `input` is borrowed for the call.
  bool Parse(io::Tokenizer* input, FileDescriptorKest* file);

  // Where errors and warnings go; borrowed, may be null (the default), in
  // which case errors still make `Parse` return false.
  void SetErrorCollector(io::ErrorCollector* error_collector) {
    error_collector_ = error_collector;
  }

  // A table to fill with the positions of parsed elements; borrowed, may be
  // null (the default).
  void SetSourceLocationTable(SourceLocationTable* location_table) {
    source_location_table_ = location_table;
  }

  // When true, a file without a syntax or edition statement is an error
  // instead of being read as "kest2". Default false.
  void SetRequireSyntaxStatement(bool value) {
    require_syntax_identifier_ = value;
  }

  // When true, `Parse` stops after the syntax statement (and accepts any
  // syntax identifier), leaving the rest of the file unread. Used to find out
  // a file's syntax cheaply. Default false.
  void SetStopAfterSyntaxStatement(bool value) {
    stop_after_syntax_identifier_ = value;
  }

  // When false, `Parse` leaves `file` without source code info: positions
  // are still tracked (for the location table and for errors) but each is
  // dropped once its element is parsed, so a large file costs no memory for
  // them. For callers that never read the source code info. Default true.
  void SetKeepSourceCodeInfo(bool value) { keep_source_code_info_ = value; }

  // The syntax identifier the last `Parse` determined: "kest2", "kest3",
  // "editions", the identifier given when stopping after the syntax
  // statement, or empty.
  const std::string& syntax_identifier() const { return syntax_identifier_; }

  // The deepest nesting of message definitions (counting group bodies)
  // accepted; deeper nesting is reported as an error.
  static constexpr int kMaxMessageNesting = 32;

 private:
  class LocationRecorder;
  struct MapField;

  using ErrorLocation = DescriptorPoolErrorCollector::ErrorLocation;
  using OptionRepeated = RepeatedPtrField<UninterpretedOption>;

  enum OptionStyle {
    kOptionStatement,   // option name = value;
    kOptionAssignment,  // name = value, inside brackets
  };

  // An error text: a literal, which costs nothing to pass along when no
  // error occurs, or a text built on the error path.
  class ErrorMaker {
   public:
    ErrorMaker(const char* text) : text_(text) {}  // NOLINT: implicit
    ErrorMaker(std::string text)                   // NOLINT: implicit
        : text_(nullptr), owned_(std::move(text)) {}
    std::string get() const {
      return text_ != nullptr ? std::string(text_) : owned_;
    }

   private:
    const char* text_;
    std::string owned_;
  };

  // Token functions.
  bool AtEnd() const;
  bool LookingAt(absl::string_view text) const;
  bool LookingAtType(io::Tokenizer::TokenKind kind) const;
  bool TryConsume(absl::string_view text);
  bool Consume(absl::string_view text);
  bool Consume(absl::string_view text, ErrorMaker error);
  bool ConsumeIdentifier(std::string* output, ErrorMaker error);
  bool ConsumeInteger(int* output, ErrorMaker error);
  bool ConsumeSignedInteger(int* output, ErrorMaker error);
  bool ConsumeInteger64(uint64_t max_value, uint64_t* output, ErrorMaker error);
  bool TryConsumeInteger64(uint64_t max_value, uint64_t* output);
  bool ConsumeNumber(double* output, ErrorMaker error);
  bool ConsumeString(std::string* output, ErrorMaker error);
  bool TryConsumeEndOfDeclaration(absl::string_view text,
                                  const LocationRecorder* location);
  bool ConsumeEndOfDeclaration(absl::string_view text,
                               const LocationRecorder* location);

  // Reporting.
  void RecordError(int line, int column, ErrorMaker error);
  void RecordError(ErrorMaker error);
  void RecordWarning(int line, int column, ErrorMaker warning);
  void RecordWarning(ErrorMaker warning);

  // Recovery.
  void SkipStatement();
  void SkipRestOfBlock();

  // File level.
  bool ParseSyntaxIdentifier(const FileDescriptorKest* file,
                             const LocationRecorder& parent);
  bool ParseTopLevelStatement(FileDescriptorKest* file,
                              const LocationRecorder& root_location);
  bool ParseVisibility(SymbolVisibility* visibility);
  bool ParseImport(FileDescriptorKest* file,
                   const LocationRecorder& root_location);
  bool ParsePackage(FileDescriptorKest* file,
                    const LocationRecorder& root_location);
  bool ParseOption(OptionRepeated* options, const LocationRecorder& location,
                   OptionStyle style);
  bool ParseOptionNamePart(UninterpretedOption* uninterpreted_option,
                           const LocationRecorder& part_location);
  bool ParseUninterpretedBlock(std::string* value);

  // Messages.
  bool ParseMessageDefinition(DescriptorKest* message,
                              const LocationRecorder& message_location,
                              SymbolVisibility visibility);
  bool ParseMessageBlock(DescriptorKest* message,
                         const LocationRecorder& message_location);
  bool ParseMessageStatement(DescriptorKest* message,
                             const LocationRecorder& message_location);
  bool ParseMessageField(FieldDescriptorKest* field,
                         RepeatedPtrField<DescriptorKest>* messages,
                         const LocationRecorder& parent_location,
                         int location_field_number_for_nested_type,
                         const LocationRecorder& field_location);
  bool ParseLabel(FieldDescriptorKest::Label* label,
                  const LocationRecorder& field_location);
  bool ParseMessageFieldNoLabel(FieldDescriptorKest* field,
                                RepeatedPtrField<DescriptorKest>* messages,
                                const LocationRecorder& parent_location,
                                int location_field_number_for_nested_type,
                                const LocationRecorder& field_location);
  bool ParseMapType(MapField* map_field);
  bool ParseType(FieldDescriptorKest::Type* type, std::string* type_name);
  bool ParseUserDefinedType(std::string* type_name);
  bool ParseFieldOptions(FieldDescriptorKest* field,
                         const LocationRecorder& field_location);
  bool ParseDefaultAssignment(FieldDescriptorKest* field,
                              const LocationRecorder& field_location);
  bool ParseJsonName(FieldDescriptorKest* field,
                     const LocationRecorder& field_location);
  void GenerateMapEntry(const MapField& map_field, FieldDescriptorKest* field,
                        RepeatedPtrField<DescriptorKest>* messages);
  bool ParseOneof(OneofDescriptorKest* oneof_decl,
                  DescriptorKest* containing_type, int oneof_index,
                  const LocationRecorder& oneof_location,
                  const LocationRecorder& containing_type_location);
  bool ParseExtensions(DescriptorKest* message,
                       const LocationRecorder& extensions_location);
  bool ParseReserved(DescriptorKest* message,
                     const LocationRecorder& message_location);
  bool ParseReserved(EnumDescriptorKest* enum_type,
                     const LocationRecorder& enum_location);
  bool ParseReservedNames(RepeatedPtrField<std::string>* names,
                          const LocationRecorder& parent_location,
                          ErrorMaker error);
  bool ParseReservedName(std::string* name, ErrorMaker error);
  bool ParseReservedIdentifiers(RepeatedPtrField<std::string>* names,
                                const LocationRecorder& parent_location,
                                ErrorMaker error);
  bool ParseReservedIdentifier(std::string* name, ErrorMaker error);
  bool ParseReservedNumbers(DescriptorKest* message,
                            const LocationRecorder& parent_location);
  bool ParseReservedNumbers(EnumDescriptorKest* enum_type,
                            const LocationRecorder& parent_location);
  bool ParseExtend(RepeatedPtrField<FieldDescriptorKest>* extensions,
                   RepeatedPtrField<DescriptorKest>* messages,
                   const LocationRecorder& parent_location,
                   int location_field_number_for_nested_type,
                   const LocationRecorder& extend_location);
  bool ValidateMessage(const DescriptorKest* message);
  void GenerateSyntheticOneofs(DescriptorKest* message);

  // Enums.
  bool ParseEnumDefinition(EnumDescriptorKest* enum_type,
                           const LocationRecorder& enum_location,
                           SymbolVisibility visibility);
  bool ParseEnumBlock(EnumDescriptorKest* enum_type,
                      const LocationRecorder& enum_location);
  bool ParseEnumStatement(EnumDescriptorKest* enum_type,
                          const LocationRecorder& enum_location);
  bool ParseEnumConstant(EnumValueDescriptorKest* enum_value,
                         const LocationRecorder& enum_value_location);
  bool ParseEnumConstantOptions(EnumValueDescriptorKest* value,
                                const LocationRecorder& enum_value_location);
  bool ValidateEnum(const EnumDescriptorKest* enum_type);

  // Services.
  bool ParseServiceDefinition(ServiceDescriptorKest* service,
                              const LocationRecorder& service_location);
  bool ParseServiceBlock(ServiceDescriptorKest* service,
                         const LocationRecorder& service_location);
  bool ParseServiceStatement(ServiceDescriptorKest* service,
                             const LocationRecorder& service_location);
  bool ParseServiceMethod(MethodDescriptorKest* method,
                          const LocationRecorder& method_location);
  bool ParseMethodOptions(MethodDescriptorKest* method,
                          const LocationRecorder& method_location);

  io::Tokenizer* input_ = nullptr;
  io::ErrorCollector* error_collector_ = nullptr;
  SourceCodeInfo* source_code_info_ = nullptr;
  SourceLocationTable* source_location_table_ = nullptr;
  bool had_errors_ = false;
  bool require_syntax_identifier_ = false;
  bool stop_after_syntax_identifier_ = false;
  bool keep_source_code_info_ = true;
  std::string syntax_identifier_;
  Edition edition_ = EDITION_UNKNOWN;
  // Levels of message nesting still allowed; group bodies draw on it too.
  int recursion_budget_ = kMaxMessageNesting;

  // The leading comment and detached comments read for the next declaration.
  std::string upcoming_doc_comments_;
  std::vector<std::string> upcoming_detached_comments_;
};

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_PARSER_H_
