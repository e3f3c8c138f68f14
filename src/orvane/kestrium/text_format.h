// The text format: a human-readable encoding of any message with reflection.
//
// Fields are written as their name, a colon and the value; nested messages
// in braces:
//
//   id: 7
//   name: "x"
//   child { value: 1 }
//   [pkg.ext]: 5
//
// `TextFormat::Printer` writes it, `TextFormat::Parser` reads it back; the
// static functions of `TextFormat` do both with default options. The same
// printer makes the debug strings of every message (`Message::DebugString`
// and its siblings): those begin with a process-wide marker that makes them
// unsuitable for parsing, redact fields marked as sensitive and expand
// `Any` payloads. Use the text format for configuration and tests, debug
// strings for logs only.
//
// Thread safety: a configured `Printer` may be shared by threads; a
// `Parser` is used by one thread at a time.

#ifndef ORVANE_KESTRIUM_TEXT_FORMAT_H_
#define ORVANE_KESTRIUM_TEXT_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

namespace io {
class ErrorCollector;
class ZeroCopyInputStream;
class ZeroCopyOutputStream;
}  // namespace io

class UnknownFieldSet;

namespace internal {

// Who asked for a debug string; kept by the printer (see
// `Printer::set_report_sensitive_fields`), it does not change the output.
enum class FieldReporterLevel : int {
  kNoReport = 0,
  kPrintMessage = 1,
  kPrintWithGenerator = 2,
  kPrintWithStream = 3,
  kMemberPrintToString = 4,
  kStaticPrintToString = 5,
  kAbslStringify = 6,
  kShortFormat = 7,
  kUtf8Format = 8,
  kDebugString = 12,
  kShortDebugString = 13,
  kUtf8DebugString = 14,
};

// Written once per printer after the first field separator when the
// printer's "insert silent marker" option is on; empty in this system.
inline constexpr absl::string_view kDebugStringSilentMarker = "";

// The number of field values redacted by all printers so far.
KESTRIUM_EXPORT int64_t GetRedactedFieldCount();

// The forms of debug string `StringifyMessage` makes.
enum class Option { kNone, kShort, kUTF8 };

// The debug string of `message`: start markers, sensitive fields redacted,
// `Any` expanded; single-line for `kShort` (no trailing blank), strings
// kept as UTF-8 for `kUTF8`.
KESTRIUM_EXPORT std::string StringifyMessage(const Message& message,
                                             Option option,
                                             FieldReporterLevel level);
// The default form, reported as `kAbslStringify`.
KESTRIUM_EXPORT std::string StringifyMessage(const Message& message);

}  // namespace internal

// Single-line and UTF-8 debug strings.
KESTRIUM_EXPORT std::string ShortFormat(const Message& message);
KESTRIUM_EXPORT std::string Utf8Format(const Message& message);

// ============================================================================
// TextFormat
// ============================================================================

// Printing and parsing of the text format; see the file comment.
class KESTRIUM_EXPORT TextFormat {
 public:
  TextFormat() = delete;

  // ---- Output sinks and hooks ---------------------------------------------

  // Where printers write. `Print` is the only required operation; the
  // indentation calls let sinks keep nesting.
  class KESTRIUM_EXPORT BaseTextGenerator {
   public:
    virtual ~BaseTextGenerator();

    virtual void Indent() {}
    virtual void Outdent() {}
    // Blanks written at the start of each line.
    virtual size_t IndentationSize() const { return 0; }

    // Writes `size` bytes at `text`.
    virtual void Print(const char* text, size_t size) = 0;

    // `text`, then the silent marker when one is pending (see
    // `internal::kDebugStringSilentMarker`); the second form writes the
    // marker between the two texts.
    virtual void PrintWithOptionalMarker(absl::string_view text) {
      Print(text.data(), text.size());
    }
    virtual void PrintWithOptionalMarker(absl::string_view text1,
                                         absl::string_view text2) {
      Print(text1.data(), text1.size());
      Print(text2.data(), text2.size());
    }

    void PrintString(absl::string_view text) { Print(text.data(), text.size()); }
    template <size_t n>
    void PrintLiteral(const char (&text)[n]) {
      Print(text, n - 1);
    }
    void PrintStaticText(absl::string_view text) {
      Print(text.data(), text.size());
    }
  };

  // Formats values; override what should look different. Each hook writes
  // to `generator`.
  class KESTRIUM_EXPORT FastFieldValuePrinter {
   public:
    FastFieldValuePrinter();
    FastFieldValuePrinter(const FastFieldValuePrinter&) = delete;
    FastFieldValuePrinter& operator=(const FastFieldValuePrinter&) = delete;
    virtual ~FastFieldValuePrinter();

    virtual void PrintBool(bool val, BaseTextGenerator* generator) const;
    virtual void PrintInt32(int32_t val, BaseTextGenerator* generator) const;
    virtual void PrintUInt32(uint32_t val, BaseTextGenerator* generator) const;
    virtual void PrintInt64(int64_t val, BaseTextGenerator* generator) const;
    virtual void PrintUInt64(uint64_t val, BaseTextGenerator* generator) const;
    virtual void PrintFloat(float val, BaseTextGenerator* generator) const;
    virtual void PrintDouble(double val, BaseTextGenerator* generator) const;
    virtual void PrintString(const std::string& val,
                             BaseTextGenerator* generator) const;
    virtual void PrintBytes(const std::string& val,
                            BaseTextGenerator* generator) const;
    virtual void PrintEnum(int32_t val, const std::string& name,
                           BaseTextGenerator* generator) const;
    virtual void PrintFieldName(const Message& message, int field_index,
                                int field_count, const Reflection* reflection,
                                const FieldDescriptor* field,
                                BaseTextGenerator* generator) const;
    virtual void PrintFieldName(const Message& message,
                                const Reflection* reflection,
                                const FieldDescriptor* field,
                                BaseTextGenerator* generator) const;
    virtual void PrintMessageStart(const Message& message, int field_index,
                                   int field_count, bool single_line_mode,
                                   BaseTextGenerator* generator) const;
    // Prints the body itself and returns true, or returns false to let the
    // printer print it.
    virtual bool PrintMessageContent(const Message& message, int field_index,
                                     int field_count, bool single_line_mode,
                                     BaseTextGenerator* generator) const;
    virtual void PrintMessageEnd(const Message& message, int field_index,
                                 int field_count, bool single_line_mode,
                                 BaseTextGenerator* generator) const;
  };

  // The older hook interface: each hook returns the text to print.
  class KESTRIUM_EXPORT FieldValuePrinter {
   public:
    FieldValuePrinter();
    FieldValuePrinter(const FieldValuePrinter&) = delete;
    FieldValuePrinter& operator=(const FieldValuePrinter&) = delete;
    virtual ~FieldValuePrinter();

    virtual std::string PrintBool(bool val) const;
    virtual std::string PrintInt32(int32_t val) const;
    virtual std::string PrintUInt32(uint32_t val) const;
    virtual std::string PrintInt64(int64_t val) const;
    virtual std::string PrintUInt64(uint64_t val) const;
    virtual std::string PrintFloat(float val) const;
    virtual std::string PrintDouble(double val) const;
    virtual std::string PrintString(const std::string& val) const;
    virtual std::string PrintBytes(const std::string& val) const;
    virtual std::string PrintEnum(int32_t val, const std::string& name) const;
    virtual std::string PrintFieldName(const Message& message,
                                       const Reflection* reflection,
                                       const FieldDescriptor* field) const;
    virtual std::string PrintMessageStart(const Message& message,
                                          int field_index, int field_count,
                                          bool single_line_mode) const;
    virtual std::string PrintMessageEnd(const Message& message,
                                        int field_index, int field_count,
                                        bool single_line_mode) const;

   private:
    FastFieldValuePrinter delegate_;
  };

  // Prints whole messages of one type in place of the printer.
  class KESTRIUM_EXPORT MessagePrinter {
   public:
    MessagePrinter() = default;
    MessagePrinter(const MessagePrinter&) = delete;
    MessagePrinter& operator=(const MessagePrinter&) = delete;
    virtual ~MessagePrinter() = default;
    virtual void Print(const Message& message, bool single_line_mode,
                       BaseTextGenerator* generator) const = 0;
  };

  // Resolves extensions and `Any` payload types for printers and parsers.
  // Every hook has a default; see each.
  class KESTRIUM_EXPORT Finder {
   public:
    virtual ~Finder();

    // The extension of `message`'s type printed as `name` (default: the
    // message's pool, by printable name).
    virtual const FieldDescriptor* FindExtension(Message* message,
                                                 const std::string& name) const;
    // Default: the pool's extension of `descriptor` with that number.
    virtual const FieldDescriptor* FindExtensionByNumber(
        const Descriptor* descriptor, int number) const;
    // The payload type of an `Any` inside `message`'s pool. Default: null
    // unless `prefix` is one of the two known type-URL prefixes; then the
    // pool's type named `name`.
    virtual const Descriptor* FindAnyType(const Message& message,
                                          const std::string& prefix,
                                          const std::string& name) const;
    // The factory for values of `field`; null: the reflection's own.
    virtual MessageFactory* FindExtensionFactory(
        const FieldDescriptor* field) const;
  };

  // Where a value was found: zero-based line and column of its start and
  // of the end of its last token; -1 when unknown.
  struct ParseLocation {
    int line = -1;
    int column = -1;
    ParseLocation() = default;
    ParseLocation(int line_param, int column_param)
        : line(line_param), column(column_param) {}
  };
  struct ParseLocationRange {
    ParseLocation start;
    ParseLocation end;
    ParseLocationRange() = default;
    ParseLocationRange(ParseLocation start_param, ParseLocation end_param)
        : start(start_param), end(end_param) {}
  };

  // The locations of the fields a parse read, with one nested tree per
  // message value. Owns its nested trees.
  class KESTRIUM_EXPORT ParseInfoTree {
   public:
    ParseInfoTree() = default;
    ParseInfoTree(const ParseInfoTree&) = delete;
    ParseInfoTree& operator=(const ParseInfoTree&) = delete;

    // The range of the `index`-th value of `field` (-1: the first); the
    // empty range (all -1) when there is none.
    ParseLocationRange GetLocationRange(const FieldDescriptor* field,
                                        int index) const;
    ParseLocation GetLocation(const FieldDescriptor* field, int index) const {
      return GetLocationRange(field, index).start;
    }
    // The tree of the `index`-th message value of `field` (-1: the first);
    // null when there is none.
    ParseInfoTree* GetTreeForNested(const FieldDescriptor* field,
                                    int index) const;

    // Used by the parser.
    void RecordLocation(const FieldDescriptor* field, ParseLocationRange range);
    ParseInfoTree* CreateNested(const FieldDescriptor* field);

   private:
    absl::flat_hash_map<const FieldDescriptor*, std::vector<ParseLocationRange>>
        locations_;
    absl::flat_hash_map<const FieldDescriptor*,
                        std::vector<std::unique_ptr<ParseInfoTree>>>
        nested_;
  };

  // ---- Printer --------------------------------------------------------------

  // Writes messages in the text format. Configure it, then print; a
  // configured printer may be shared by threads. It owns every value
  // printer and message printer given to it.
  class KESTRIUM_EXPORT Printer {
   public:
    Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer();

    // Writes `message`; false when writing to `output` failed.
    bool Print(const Message& message, io::ZeroCopyOutputStream* output) const;
    bool Print(const Message& message, io::ZeroCopyOutputStream* output,
               internal::FieldReporterLevel reporter) const;
    // Writes into a caller's sink (no start markers).
    void Print(const Message& message, BaseTextGenerator* generator) const;
    bool PrintUnknownFields(const UnknownFieldSet& unknown_fields,
                            io::ZeroCopyOutputStream* output) const;
    // Clears `output` and prints into it.
    bool PrintToString(const Message& message, std::string* output) const;
    bool PrintUnknownFieldsToString(const UnknownFieldSet& unknown_fields,
                                    std::string* output) const;
    // One value of `field` (`index` -1 for a singular field).
    void PrintFieldValueToString(const Message& message,
                                 const FieldDescriptor* field, int index,
                                 std::string* output) const;

    void SetInitialIndentLevel(int indent_level) {
      initial_indent_level_ = indent_level;
    }
    void set_initial_indent_level(int indent_level) {
      initial_indent_level_ = indent_level;
    }
    // Blanks instead of newlines, no visible indentation.
    void SetSingleLineMode(bool single_line_mode) {
      single_line_mode_ = single_line_mode;
    }
    void set_single_line_mode(bool single_line_mode) {
      single_line_mode_ = single_line_mode;
    }
    bool IsInSingleLineMode() const { return single_line_mode_; }
    void SetUseFieldNumber(bool use) { use_field_number_ = use; }
    void set_use_field_number(bool use) { use_field_number_ = use; }
    // Repeated scalars (not strings, bytes or messages) as one list
    // "name: [a, b]".
    void SetUseShortRepeatedPrimitives(bool use) {
      use_short_repeated_primitives_ = use;
    }
    void set_use_short_repeated_primitives(bool use) {
      use_short_repeated_primitives_ = use;
    }
    void set_insert_silent_marker(bool v) { insert_silent_marker_ = v; }
    // Start with the redaction marker and print sensitive values as
    // "[REDACTED]".
    void SetRedactDebugString(bool redact) { redact_debug_string_ = redact; }
    void set_redact_debug_string(bool redact) { redact_debug_string_ = redact; }
    // Start with the randomization marker.
    void SetRandomizeDebugString(bool randomize) {
      randomize_debug_string_ = randomize;
    }
    void set_randomize_debug_string(bool randomize) {
      randomize_debug_string_ = randomize;
    }
    void SetReportSensitiveFields(internal::FieldReporterLevel reporter) {
      if (report_sensitive_fields_ < reporter) {
        report_sensitive_fields_ = reporter;
      }
    }
    void set_report_sensitive_fields(internal::FieldReporterLevel reporter) {
      SetReportSensitiveFields(reporter);
    }
    internal::FieldReporterLevel report_sensitive_fields() const {
      return report_sensitive_fields_;
    }
    void SetHideUnknownFields(bool hide) { hide_unknown_fields_ = hide; }
    void set_hide_unknown_fields(bool hide) { hide_unknown_fields_ = hide; }
    // Fields in declaration order (extensions last, by number) instead of
    // number order.
    void SetPrintMessageFieldsInIndexOrder(bool v) {
      print_message_fields_in_index_order_ = v;
    }
    void set_print_message_fields_in_index_order(bool v) {
      print_message_fields_in_index_order_ = v;
    }
    // `Any` messages as "[type_url] { payload }" when the payload type can
    // be found (through the finder) and made (through the factory).
    void SetExpandAny(bool expand) { expand_any_ = expand; }
    void set_expand_any(bool expand) { expand_any_ = expand; }
    // Not owned; must outlive the printer's use.
    void SetFinder(const Finder* finder) { finder_ = finder; }
    void set_finder(const Finder* finder) { finder_ = finder; }
    // Not owned; makes `Any` payloads. Default: the generated factory.
    void SetMessageFactory(MessageFactory* factory) { factory_ = factory; }
    // Longer string and bytes values are cut and marked; 0 or less: off.
    void SetTruncateStringFieldLongerThan(int64_t n) {
      truncate_string_field_longer_than_ = n;
    }
    void set_truncate_string_field_longer_than(int64_t n) {
      truncate_string_field_longer_than_ = n;
    }

    // Replaces the printer of values without a registered printer (owned).
    void SetDefaultFieldValuePrinter(const FastFieldValuePrinter* printer);
    void SetDefaultFieldValuePrinter(const FieldValuePrinter* printer);
    // true: strings keep valid UTF-8 unescaped; false: every byte outside
    // printable ASCII is escaped.
    void SetUseUtf8StringEscaping(bool as_utf8);

    // Printers for one field or one message type. False (nothing taken)
    // for a null argument or when one is registered already; else owned.
    bool RegisterFieldValuePrinter(const FieldDescriptor* field,
                                   const FastFieldValuePrinter* printer);
    bool RegisterFieldValuePrinter(const FieldDescriptor* field,
                                   const FieldValuePrinter* printer);
    bool RegisterMessagePrinter(const Descriptor* descriptor,
                                const MessagePrinter* printer);

    // Writes `text` quoted, keeping valid UTF-8 and escaping the rest.
    static void HardenedPrintString(absl::string_view text,
                                    BaseTextGenerator* generator);

    // The standard sink over a `ZeroCopyOutputStream` (defined in the
    // implementation).
    class TextGenerator;

   private:
    // The steps of printing; `budget` counts the message levels and `Any`
    // expansions left for this print.
    void PrintMessage(const Message& message, BaseTextGenerator* generator,
                      int* budget) const;
    void PrintWithBudget(const Message& message, BaseTextGenerator* generator,
                         int* budget) const;
    void PrintField(const Message& message, const Reflection* reflection,
                    const FieldDescriptor* field, BaseTextGenerator* generator,
                    int* budget) const;
    void PrintShortRepeatedField(const Message& message,
                                 const Reflection* reflection,
                                 const FieldDescriptor* field,
                                 BaseTextGenerator* generator) const;
    void PrintFieldName(const Message& message, int field_index,
                        int field_count, const Reflection* reflection,
                        const FieldDescriptor* field,
                        BaseTextGenerator* generator) const;
    void PrintFieldValue(const Message& message, const Reflection* reflection,
                         const FieldDescriptor* field, int index,
                         BaseTextGenerator* generator) const;
    bool PrintAny(const Message& message, BaseTextGenerator* generator,
                  int* budget) const;
    void PrintUnknownFields(const UnknownFieldSet& unknown_fields,
                            BaseTextGenerator* generator,
                            int recursion_budget) const;
    bool TryRedactFieldValue(const Message& message,
                             const FieldDescriptor* field,
                             BaseTextGenerator* generator,
                             bool insert_value_separator) const;
    const FastFieldValuePrinter* GetFieldPrinter(
        const FieldDescriptor* field) const;

    int initial_indent_level_ = 0;
    bool single_line_mode_ = false;
    bool use_field_number_ = false;
    bool use_short_repeated_primitives_ = false;
    bool insert_silent_marker_ = false;
    bool redact_debug_string_ = false;
    bool randomize_debug_string_ = false;
    internal::FieldReporterLevel report_sensitive_fields_ =
        internal::FieldReporterLevel::kNoReport;
    bool hide_unknown_fields_ = false;
    bool print_message_fields_in_index_order_ = false;
    bool expand_any_ = false;
    int64_t truncate_string_field_longer_than_ = 0;
    std::unique_ptr<const FastFieldValuePrinter> default_field_value_printer_;
    absl::flat_hash_map<const FieldDescriptor*,
                        std::unique_ptr<const FastFieldValuePrinter>>
        custom_printers_;
    absl::flat_hash_map<const Descriptor*,
                        std::unique_ptr<const MessagePrinter>>
        custom_message_printers_;
    const Finder* finder_ = nullptr;
    MessageFactory* factory_ = nullptr;
  };

  // Static forms with a default printer.
  static bool Print(const Message& message, io::ZeroCopyOutputStream* output);
  static bool PrintUnknownFields(const UnknownFieldSet& unknown_fields,
                                 io::ZeroCopyOutputStream* output);
  static bool PrintToString(const Message& message, std::string* output);
  static bool PrintUnknownFieldsToString(const UnknownFieldSet& unknown_fields,
                                         std::string* output);
  static void PrintFieldValueToString(const Message& message,
                                      const FieldDescriptor* field, int index,
                                      std::string* output);

  // Whether values of `field` are redacted in debug strings: its
  // `debug_redact` option is set, or one of its options is sensitive
  // (see `IsOptionSensitive`).
  static bool GetRedactionState(const FieldDescriptor* field);
  // Whether the option `option_field` set in `options` is sensitive: an enum
  // value (any element) whose value options set `debug_redact`, or a
  // message (any element) one of whose set fields is sensitive.
  static bool IsOptionSensitive(const Message& options,
                                const Reflection& reflection,
                                const FieldDescriptor* option_field);

  // ---- Parser ---------------------------------------------------------------

  // Reads the text format into messages. Holds only options and borrowed
  // pointers; one thread at a time.
  class KESTRIUM_EXPORT Parser {
   public:
    // The (message, field) pairs a parse assigned their default while
    // they held it, so did not set (see `set_unset_fields_metadata`).
    class KESTRIUM_EXPORT UnsetFieldsMetadata {
     public:
      UnsetFieldsMetadata() = default;
      UnsetFieldsMetadata(const UnsetFieldsMetadata&) = delete;
      UnsetFieldsMetadata& operator=(const UnsetFieldsMetadata&) = delete;

      using Id = std::pair<const Message*, const FieldDescriptor*>;
      static Id GetUnsetFieldId(const Message& message,
                                const FieldDescriptor* field) {
        return Id(&message, field);
      }
      bool Contains(Id id) const { return ids_.contains(id); }
      bool empty() const { return ids_.empty(); }

     private:
      friend class Parser;
      absl::flat_hash_set<Id> ids_;
    };

    Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser();

    // Clears `output`, then reads into it; a singular field given twice is
    // an error unless singular overwrites are allowed.
    bool Parse(io::ZeroCopyInputStream* input, Message* output);
    bool ParseFromString(absl::string_view input, Message* output);
    bool ParseFromCord(const absl::Cord& input, Message* output);
    // Reads into `output` as it is; a singular field given again replaces
    // the value.
    bool Merge(io::ZeroCopyInputStream* input, Message* output);
    bool MergeFromString(absl::string_view input, Message* output);
    // Reads only a value of `field` (a braced message for message fields)
    // into `output`; the whole input must be that value.
    bool ParseFieldValueFromString(absl::string_view input,
                                   const FieldDescriptor* field,
                                   Message* output);

    // Not owned. Without a collector, errors and warnings are logged.
    void RecordErrorsTo(io::ErrorCollector* error_collector) {
      error_collector_ = error_collector;
    }
    void set_error_collector(io::ErrorCollector* error_collector) {
      error_collector_ = error_collector;
    }
    void SetFinder(const Finder* finder) { finder_ = finder; }
    void set_finder(const Finder* finder) { finder_ = finder; }
    void WriteLocationsTo(ParseInfoTree* tree) { parse_info_tree_ = tree; }
    void set_parse_info_tree(ParseInfoTree* tree) { parse_info_tree_ = tree; }
    void AllowPartialMessage(bool allow) { allow_partial_ = allow; }
    void set_allow_partial_message(bool allow) { allow_partial_ = allow; }
    void AllowCaseInsensitiveField(bool allow) {
      allow_case_insensitive_field_ = allow;
    }
    void set_allow_case_insensitive_field(bool allow) {
      allow_case_insensitive_field_ = allow;
    }
    void AllowUnknownField(bool allow) { allow_unknown_field_ = allow; }
    void set_allow_unknown_field(bool allow) { allow_unknown_field_ = allow; }
    void AllowUnknownExtension(bool allow) { allow_unknown_extension_ = allow; }
    void set_allow_unknown_extension(bool allow) {
      allow_unknown_extension_ = allow;
    }
    void AllowUnknownEnum(bool allow) { allow_unknown_enum_ = allow; }
    void set_allow_unknown_enum(bool allow) { allow_unknown_enum_ = allow; }
    void AllowFieldNumber(bool allow) { allow_field_number_ = allow; }
    void set_allow_field_number(bool allow) { allow_field_number_ = allow; }
    void AllowRelaxedWhitespace(bool allow) { allow_relaxed_whitespace_ = allow; }
    void set_allow_relaxed_whitespace(bool allow) {
      allow_relaxed_whitespace_ = allow;
    }
    void AllowSingularOverwrites(bool allow) {
      allow_singular_overwrites_ = allow;
    }
    void set_allow_singular_overwrites(bool allow) {
      allow_singular_overwrites_ = allow;
    }
    // The deepest nesting of message values, `Any` payloads and skipped
    // values (default 100).
    void SetRecursionLimit(int limit) { recursion_limit_ = limit; }
    void set_recursion_limit(int limit) { recursion_limit_ = limit; }
    void OutputNoOpFields(UnsetFieldsMetadata* no_op_fields) {
      no_op_fields_ = no_op_fields;
    }
    void set_unset_fields_metadata(UnsetFieldsMetadata* no_op_fields) {
      no_op_fields_ = no_op_fields;
    }

    class ParserImpl;

   private:
    bool MergeUsingImpl(io::ZeroCopyInputStream* input, Message* output,
                        ParserImpl* parser_impl);
    bool CheckInputSize(size_t size);

    io::ErrorCollector* error_collector_ = nullptr;
    const Finder* finder_ = nullptr;
    ParseInfoTree* parse_info_tree_ = nullptr;
    bool allow_partial_ = false;
    bool allow_case_insensitive_field_ = false;
    bool allow_unknown_field_ = false;
    bool allow_unknown_extension_ = false;
    bool allow_unknown_enum_ = false;
    bool allow_field_number_ = false;
    bool allow_relaxed_whitespace_ = false;
    bool allow_singular_overwrites_ = false;
    int recursion_limit_ = 100;
    UnsetFieldsMetadata* no_op_fields_ = nullptr;
  };

  // Static forms with a default parser.
  static bool Parse(io::ZeroCopyInputStream* input, Message* output);
  static bool ParseFromString(absl::string_view input, Message* output);
  static bool ParseFromCord(const absl::Cord& input, Message* output);
  static bool Merge(io::ZeroCopyInputStream* input, Message* output);
  static bool MergeFromString(absl::string_view input, Message* output);
  static bool ParseFieldValueFromString(absl::string_view input,
                                        const FieldDescriptor* field,
                                        Message* message);
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_TEXT_FORMAT_H_
