/*
 * Reads a schema file from a tokenizer by recursive descent and fills a FileDescriptorKest with
 * the messages, enums, services, options and imports it declares. Parse resets the per-file state,
 * settles the syntax or edition, then passes control statement by statement to methods that look
 * at the current token, consume what they know and call others for nested parts. A statement that
 * fails is reported and skipped by the enclosing loop, so one pass can find several problems,
 * while had_errors_ still makes Parse return false. Nested location recorders follow the same
 * calls and note source spans, paths and comments.
 */
#include "orvane/kestrium/compiler/parser.h"

#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor_names_internal.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {

namespace {

using Token = io::Tokenizer::Token;
using ErrorLocation = DescriptorPoolErrorCollector::ErrorLocation;

// ParseOption puts this component into a location path between the path of the options message and
// the index of the option. The third option in a list therefore gets a path that ends in 999, 2.
constexpr int kUninterpretedOptionFieldNumber = 999;

// The primitive type keywords. Message and enum types are never keywords.
const FieldDescriptorKest::Type* FindPrimitiveType(absl::string_view name) {
  // The map is built on first use and not destroyed, and nothing is added to it afterwards, so the
  // pointers handed out stay valid as long as the program runs. "group" is listed because it
  // stands where a type stands, although a message body follows it.
  static const auto* const kTypes =
      new absl::flat_hash_map<absl::string_view, FieldDescriptorKest::Type>({
          {"double", FieldDescriptorKest::TYPE_DOUBLE},
          {"float", FieldDescriptorKest::TYPE_FLOAT},
          {"int64", FieldDescriptorKest::TYPE_INT64},
          {"uint64", FieldDescriptorKest::TYPE_UINT64},
          {"int32", FieldDescriptorKest::TYPE_INT32},
          {"fixed64", FieldDescriptorKest::TYPE_FIXED64},
          {"fixed32", FieldDescriptorKest::TYPE_FIXED32},
          {"bool", FieldDescriptorKest::TYPE_BOOL},
          {"string", FieldDescriptorKest::TYPE_STRING},
          {"group", FieldDescriptorKest::TYPE_GROUP},
          {"bytes", FieldDescriptorKest::TYPE_BYTES},
          {"uint32", FieldDescriptorKest::TYPE_UINT32},
          {"sfixed32", FieldDescriptorKest::TYPE_SFIXED32},
          {"sfixed64", FieldDescriptorKest::TYPE_SFIXED64},
          {"sint32", FieldDescriptorKest::TYPE_SINT32},
          {"sint64", FieldDescriptorKest::TYPE_SINT64},
      });
  auto it = kTypes->find(name);
  return it == kTypes->end() ? nullptr : &it->second;
}

// Maps the text of an edition statement ("2023", "LEGACY", ...) to its
// `Edition` value. The legacy editions of "kest2" and "kest3" files and the
// unknown edition cannot be named.
bool FindEdition(absl::string_view name, Edition* edition) {
  struct Entry {
    absl::string_view name;
    Edition value;
  };
  static constexpr Entry kEditions[] = {
      {"LEGACY", EDITION_LEGACY},
      {"2023", EDITION_2023},
      {"2024", EDITION_2024},
      {"1_TEST_ONLY", EDITION_1_TEST_ONLY},
      {"2_TEST_ONLY", EDITION_2_TEST_ONLY},
      {"99997_TEST_ONLY", EDITION_99997_TEST_ONLY},
      {"99998_TEST_ONLY", EDITION_99998_TEST_ONLY},
      {"99999_TEST_ONLY", EDITION_99999_TEST_ONLY},
      {"MAX", EDITION_MAX},
  };
  // The match is exact, case included. A name without an entry leaves *edition as it was;
  // ParseSyntaxIdentifier starts from EDITION_UNKNOWN and reports the unknown name itself.
  for (const Entry& entry : kEditions) {
    if (entry.name == name) {
      *edition = entry.value;
      return true;
    }
  }
  return false;
}


// True if `option` is a plain (non-extension) option whose name starts with
// `first_part` and, when `single` is set, has no further parts.
bool OptionNameIs(const UninterpretedOption& option,
                  absl::string_view first_part, bool single) {
  // Without `single` the first part decides alone, so "features.field_presence" matches
  // "features"; with it, that option is refused because it has two parts. An extension name
  // "(features)" matches in neither case.
  if (option.name_size() == 0) return false;
  if (single && option.name_size() != 1) return false;
  const UninterpretedOption_NamePart& part = option.name(0);
  return !part.is_extension() && part.name_part() == first_part;
}

// Options are still uninterpreted here, so the option has to be found by the text of its name and
// value. The quoted string "true" would not count, because ParseOption stores strings in another
// field and identifier_value() is then empty.
bool IsMessageSetWireFormatMessage(const DescriptorKest& message) {
  for (const UninterpretedOption& option :
       message.options().uninterpreted_option()) {
    if (OptionNameIs(option, "message_set_wire_format", true) &&
        option.identifier_value() == "true") {
      return true;
    }
  }
  return false;
}

// Ranges written with "max" carry the end -1 until the whole message has been
// read, because the largest number depends on an option that may come after
// them.
constexpr int kMaxEndMarker = -1;
// The end of "max": one past the largest field number, or past the largest
// int for message sets.
constexpr int kFieldNumberMaxPlusOne = (1 << 29);

// Must run after the last statement of the message, when its options are complete. "extensions 100
// to max;" is first stored as 100 to -1 and then becomes 100 to 536870912, exclusive, or 100 to
// INT_MAX in a message set. The marker cannot be mistaken for a written end: those are read
// without a sign and raised by one, so the smallest is 1.
void ResolveMaxEndMarkers(DescriptorKest* message) {
  if (message->extension_range_size() == 0 &&
      message->reserved_range_size() == 0) {
    return;
  }
  const int max_end = IsMessageSetWireFormatMessage(*message)
                          ? INT_MAX
                          : kFieldNumberMaxPlusOne;
  for (DescriptorKest_ExtensionRange& range :
       *message->mutable_extension_range()) {
    if (range.end() == kMaxEndMarker) range.set_end(max_end);
  }
  for (DescriptorKest_ReservedRange& range :
       *message->mutable_reserved_range()) {
    if (range.end() == kMaxEndMarker) range.set_end(max_end);
  }
}

}  // namespace

// ============================================================================
// SourceLocationTable

SourceLocationTable::SourceLocationTable() = default;
SourceLocationTable::~SourceLocationTable() = default;

// A miss gives line -1 and column 0 as well as false, so a caller such as ValidateMessage can pass
// the position on without testing the result.
bool SourceLocationTable::Find(const MessageLite* descriptor,
                               ErrorLocation location, int* line,
                               int* column) const {
  auto it = location_map_.find(std::make_pair(descriptor, location));
  if (it == location_map_.end()) {
    *line = -1;
    *column = 0;
    return false;
  }
  *line = it->second.first;
  *column = it->second.second;
  return true;
}

// Imports are looked up by the file and the text of the name, since an imported name is a plain
// string without a descriptor whose address could be the key. A miss gives the same values as in
// Find.
bool SourceLocationTable::FindImport(const MessageLite* descriptor,
                                     absl::string_view name, int* line,
                                     int* column) const {
  auto it =
      import_location_map_.find(std::make_pair(descriptor, std::string(name)));
  if (it == import_location_map_.end()) {
    *line = -1;
    *column = 0;
    return false;
  }
  *line = it->second.first;
  *column = it->second.second;
  return true;
}

// The key is the address of the descriptor, so an entry means something only while that object
// lives at that address. A second call with the same pair replaces the earlier position.
void SourceLocationTable::Add(const MessageLite* descriptor,
                              ErrorLocation location, int line, int column) {
  location_map_[std::make_pair(descriptor, location)] =
      std::make_pair(line, column);
}

// A repeated name keeps its last position. Two weak imports in one file, for example, both record
// the name "weak", and the later one wins.
void SourceLocationTable::AddImport(const MessageLite* descriptor,
                                    absl::string_view name, int line,
                                    int column) {
  import_location_map_[std::make_pair(descriptor, std::string(name))] =
      std::make_pair(line, column);
}

void SourceLocationTable::Clear() {
  location_map_.clear();
  import_location_map_.clear();
}

// ============================================================================
// LocationRecorder

// Appends one location to a `SourceCodeInfo` when created and completes its
// span when destroyed. Recorders nest like the elements they describe: a
// child starts from its parent's path.
class Parser::LocationRecorder {
 public:
  // The root location (empty path) of the parser's source information.
  explicit LocationRecorder(Parser* parser)
      : parser_(parser),
        source_code_info_(parser->source_code_info_),
        index_(source_code_info_->location_size()),
        location_(source_code_info_->add_location()) {
    // Parse has already moved to the first real token when it creates this recorder, so the root
    // span starts there.
    AddSpanStart();
  }

  // A location with the parent's path, extended by zero, one or two
  // components.
  explicit LocationRecorder(const LocationRecorder& parent) {
    // A copy is thus a new child location with the same path, not a second handle on the same one.
    // ParseOption uses this to record a value whose last path component is not known yet.
    Init(parent, parent.source_code_info_);
  }
  LocationRecorder(const LocationRecorder& parent, int path1) {
    Init(parent, parent.source_code_info_);
    AddPath(path1);
  }
  LocationRecorder(const LocationRecorder& parent, int path1, int path2) {
    Init(parent, parent.source_code_info_);
    AddPath(path1);
    AddPath(path2);
  }
  // As above, writing into `source_code_info` instead of the parent's.
  LocationRecorder(const LocationRecorder& parent, int path1,
                   SourceCodeInfo* source_code_info) {
    // ParseExtensions uses this to collect the locations of range options in a list of its own.
    // Children of such a recorder write to the same list, because they take it over from their
    // parent.
    Init(parent, source_code_info);
    AddPath(path1);
  }

  // Assignment would leave two recorders working on one location, and both would try to finish its
  // span and remove it.
  LocationRecorder& operator=(const LocationRecorder&) = delete;

  ~LocationRecorder() {
    CompleteSpan();
    // Recorders run even when locations are not kept, because the legacy table takes its positions
    // from them. Removing their entries as they end keeps the list about as long as the number of
    // recorders alive. Lists other than the parser's own are left alone, as their owner still has
    // to read them.
    if (!parser_->keep_source_code_info_ &&
        source_code_info_ == parser_->source_code_info_) {
      // Recorders end in the reverse order of their start, so this location
      // and any added after it are the last ones; removed, they stay
      // allocated for the next locations to reuse.
      RepeatedPtrField<SourceCodeInfo_Location>* locations =
          source_code_info_->mutable_location();
      while (locations->size() > index_) locations->RemoveLast();
    }
  }

  // Needed when the start of an element is known before its kind: the recorder for a field's type
  // or an option's value is created first, and the last component follows once the token has shown
  // what it is.
  void AddPath(int path_component) { location_->add_path(path_component); }

  // Moves the start back to a token that was consumed before the recorder existed. It has to come
  // before EndAt, which compares lines with the start, and before the legacy calls, which read the
  // start.
  void StartAt(const Token& token) {
    location_->set_span(0, token.line);
    location_->set_span(1, token.column);
  }
  void StartAt(const LocationRecorder& other) {
    location_->set_span(0, other.location_->span(0));
    location_->set_span(1, other.location_->span(1));
  }

  // Ends the span just after `token`. The end line is written only when it
  // differs from the start line.
  void EndAt(const Token& token) {
    if (token.line != location_->span(0)) location_->add_span(token.line);
    location_->add_span(token.end_column);
  }

  // Copies the start of the span to the table, if the caller supplied one. This works whether or
  // not the source locations themselves are kept.
  void RecordLegacyLocation(const MessageLite* descriptor,
                            ErrorLocation location) const {
    if (parser_->source_location_table_ != nullptr) {
      parser_->source_location_table_->Add(
          descriptor, location, location_->span(0), location_->span(1));
    }
  }

  void RecordLegacyImportLocation(const MessageLite* descriptor,
                                  absl::string_view name) const {
    if (parser_->source_location_table_ != nullptr) {
      parser_->source_location_table_->AddImport(
          descriptor, name, location_->span(0), location_->span(1));
    }
  }

  // ParseExtensions uses the size to know which component of a path holds the index of the range
  // when it copies locations from one range to another.
  int CurrentPathSize() const { return location_->path_size(); }

  // Moves the comments into the location and clears `detached_comments`.
  void AttachComments(std::string* leading, std::string* trailing,
                      std::vector<std::string>* detached_comments) const {
    // A declaration hands over its comments at one token, its "{" or its ";", so a location gets
    // them once. These checks catch a second call on the same location in debug builds.
    KESTRIUM_DCHECK(!location_->has_leading_comments());
    KESTRIUM_DCHECK(!location_->has_trailing_comments());
    // An empty comment leaves the field unset, so that its presence tells whether there was a
    // comment at all.
    if (!leading->empty()) location_->set_leading_comments(std::move(*leading));
    if (!trailing->empty()) {
      location_->set_trailing_comments(std::move(*trailing));
    }
    for (std::string& comment : *detached_comments) {
      *location_->add_leading_detached_comments() = std::move(comment);
    }
    detached_comments->clear();
  }

 private:
  // Ends the span at the last token consumed, unless it has an end already.
  void CompleteSpan() {
    // AddSpanStart wrote two entries. More than two mean that EndAt was called explicitly, as for
    // the name of a group, where the last token consumed lies further on.
    if (location_->span_size() > 2) return;
    const Token& last = parser_->input_->PreviousToken();
    const int start_line = location_->span(0);
    const int start_column = location_->span(1);
    // An element that starts at 5:10 after a token that ended at 5:8, and that consumes nothing,
    // gets the span [5, 10, 10].
    if (last.line < start_line ||
        (last.line == start_line && last.end_column < start_column)) {
      // Nothing was consumed since the start (the element failed at its
      // first token): an empty span rather than one that ends before it
      // starts.
      location_->add_span(start_column);
      return;
    }
    EndAt(last);
  }

  void Init(const LocationRecorder& parent, SourceCodeInfo* source_code_info) {
    parser_ = parent.parser_;
    source_code_info_ = source_code_info;
    // Taken before add_location(), so it is the index of the new entry; the destructor cuts the
    // list back to it.
    index_ = source_code_info_->location_size();
    location_ = source_code_info_->add_location();
    // Room for the components a child usually adds, so that the path is
    // allocated once.
    RepeatedField<int32_t>* path = location_->mutable_path();
    path->Reserve(parent.location_->path_size() + 2);
    // The path is copied, so components added to the parent later do not show up in children that
    // exist already.
    path->CopyFrom(parent.location_->path());
    AddSpanStart();
  }

  void AddSpanStart() {
    location_->mutable_span()->Reserve(4);
    const Token& current = parser_->input_->CurrentToken();
    location_->add_span(current.line);
    location_->add_span(current.column);
  }

  // The order of these members matters. The root constructor initializes them in this order, and
  // index_ has to read the size of the list before location_ adds to it.
  Parser* parser_;
  SourceCodeInfo* source_code_info_;
  int index_;  // Of `location_` in `source_code_info_`.
  SourceCodeInfo_Location* location_;
};

// ============================================================================
// Parser

struct Parser::MapField {
  // Holds what ParseMapType has read until the field's name and options are known, which
  // GenerateMapEntry needs as well. For the key and the value alike, an empty type name means that
  // the type beside it counts; otherwise the name counts and the type is not read.
  bool is_map_field = false;
  FieldDescriptorKest::Type key_type = FieldDescriptorKest::TYPE_INT32;
  std::string key_type_name;
  FieldDescriptorKest::Type value_type = FieldDescriptorKest::TYPE_INT32;
  std::string value_type_name;
};

Parser::Parser() = default;
Parser::~Parser() = default;

// ----------------------------------------------------------------------------
// Token functions

inline bool Parser::LookingAt(absl::string_view text) const {
  // Compares the text alone, not the kind of token. Keywords are ordinary identifiers to the
  // tokenizer, so the order in which a statement method asks for them decides what they mean.
  return input_->CurrentToken().text == text;
}

inline bool Parser::LookingAtType(io::Tokenizer::TokenKind kind) const {
  return input_->CurrentToken().kind == kind;
}

inline bool Parser::AtEnd() const { return LookingAtType(io::Tokenizer::kEnd); }

// Moves on without collecting comments. Tokens that open or end a declaration go through
// TryConsumeEndOfDeclaration instead, or the comments next to them would be lost.
bool Parser::TryConsume(absl::string_view text) {
  if (LookingAt(text)) {
    input_->Next();
    return true;
  }
  return false;
}

// On failure the token stays current, so the error points at it and the skipping of the statement
// starts from it.
bool Parser::Consume(absl::string_view text, ErrorMaker error) {
  if (TryConsume(text)) return true;
  RecordError(std::move(error));
  return false;
}

bool Parser::Consume(absl::string_view text) {
  if (TryConsume(text)) return true;
  RecordError(absl::StrCat("Expected \"", text, "\"."));
  return false;
}

bool Parser::ConsumeIdentifier(std::string* output, ErrorMaker error) {
  if (LookingAtType(io::Tokenizer::kIdentifier)) {
    *output = input_->CurrentToken().text;
    input_->Next();
    return true;
  }
  RecordError(std::move(error));
  return false;
}

// An integer above INT_MAX is reported but consumed and read as 0, and the call succeeds, so the
// rest of the statement is still parsed. False means that the token is no integer. A minus sign is
// a separate token and is not accepted, so the result is never negative.
bool Parser::ConsumeInteger(int* output, ErrorMaker error) {
  if (LookingAtType(io::Tokenizer::kInteger)) {
    uint64_t value = 0;
    if (!io::Tokenizer::ParseInteger(input_->CurrentToken().text, INT_MAX,
                                     &value)) {
      RecordError("Integer out of range.");
      value = 0;
    }
    *output = static_cast<int>(value);
    input_->Next();
    return true;
  }
  RecordError(std::move(error));
  return false;
}

// The limit is one higher after a minus sign. "-2147483648" is read as 2147483648, negated in 64
// bits, where it fits, and gives INT_MIN, while "2147483648" without a sign is out of range and
// gives 0.
bool Parser::ConsumeSignedInteger(int* output, ErrorMaker error) {
  const bool is_negative = TryConsume("-");
  const uint64_t max_value =
      static_cast<uint64_t>(INT_MAX) + (is_negative ? 1 : 0);
  uint64_t value = 0;
  if (!ConsumeInteger64(max_value, &value, std::move(error))) return false;
  const int64_t signed_value = static_cast<int64_t>(value);
  *output = static_cast<int>(is_negative ? -signed_value : signed_value);
  return true;
}

// Follows the same policy as ConsumeInteger, with a limit chosen by the caller: too large is an
// error with the value 0 but counts as consumed, and any other kind of token fails.
bool Parser::ConsumeInteger64(uint64_t max_value, uint64_t* output,
                              ErrorMaker error) {
  if (LookingAtType(io::Tokenizer::kInteger)) {
    if (!io::Tokenizer::ParseInteger(input_->CurrentToken().text, max_value,
                                     output)) {
      RecordError("Integer out of range.");
      *output = 0;
    }
    input_->Next();
    return true;
  }
  RecordError(std::move(error));
  return false;
}

// Reports nothing and leaves a number above the limit in place, which lets ParseOption read the
// same token a second time as a floating-point number.
bool Parser::TryConsumeInteger64(uint64_t max_value, uint64_t* output) {
  if (LookingAtType(io::Tokenizer::kInteger) &&
      io::Tokenizer::ParseInteger(input_->CurrentToken().text, max_value,
                                  output)) {
    input_->Next();
    return true;
  }
  return false;
}

// The sign is not part of the number; callers consume "-" first and apply it themselves. "inf" and
// "nan" arrive as identifiers and are recognized by their text.
bool Parser::ConsumeNumber(double* output, ErrorMaker error) {
  const Token& token = input_->CurrentToken();
  if (LookingAtType(io::Tokenizer::kFloat)) {
    *output = io::Tokenizer::ParseFloat(token.text);
    input_->Next();
    return true;
  }
  if (LookingAtType(io::Tokenizer::kInteger)) {
    // An integer literal is allowed wherever a number is expected.
    uint64_t value = 0;
    // 18446744073709551615 still fits and is converted from the integer. 18446744073709551616 does
    // not and is read as a decimal floating-point literal. A literal that starts with 0 is octal
    // or hex and has no such second reading, so there the overflow is an error with the value 0.
    if (io::Tokenizer::ParseInteger(
            token.text, std::numeric_limits<uint64_t>::max(), &value)) {
      *output = static_cast<double>(value);
    } else if (token.text[0] == '0') {
      // Octal and hex literals must be integers.
      RecordError("Integer out of range.");
      *output = 0;
    } else if (!io::Tokenizer::TryParseFloat(token.text, output)) {
      RecordError("Integer out of range.");
      *output = 0;
    }
    input_->Next();
    return true;
  }
  if (LookingAt("inf")) {
    *output = std::numeric_limits<double>::infinity();
    input_->Next();
    return true;
  }
  if (LookingAt("nan")) {
    *output = std::numeric_limits<double>::quiet_NaN();
    input_->Next();
    return true;
  }
  RecordError(std::move(error));
  return false;
}

bool Parser::ConsumeString(std::string* output, ErrorMaker error) {
  if (LookingAtType(io::Tokenizer::kString)) {
    // Cleared only once a string is found, so on failure the caller's text stays as it was. "ab"
    // "cd" gives abcd.
    output->clear();
    // Adjacent literals form one string.
    while (LookingAtType(io::Tokenizer::kString)) {
      io::Tokenizer::ParseStringAppend(input_->CurrentToken().text, output);
      input_->Next();
    }
    return true;
  }
  RecordError(std::move(error));
  return false;
}

// Comments between two declarations are read together with the token that ends the first, so they
// have to be carried over. Take "a; // x", then a line "// y", then "b;". Consuming the ";" of a
// yields x as trailing and y as leading comment. x is attached to a, and y waits in
// upcoming_doc_comments_ until the ";" of b is consumed and attaches it there.
bool Parser::TryConsumeEndOfDeclaration(absl::string_view text,
                                        const LocationRecorder* location) {
  if (!LookingAt(text)) return false;
  std::string leading;
  std::string trailing;
  std::vector<std::string> detached;
  input_->NextWithComments(&trailing, &detached, &leading);

  // The leading comment just read belongs to the next declaration; the one
  // read at the previous end of declaration belongs to this one.
  leading.swap(upcoming_doc_comments_);

  if (location != nullptr) {
    // The same exchange for detached comments: the ones that stood before this declaration come
    // out and are attached, and the ones just read wait for the next declaration.
    upcoming_detached_comments_.swap(detached);
    location->AttachComments(&leading, &trailing, &detached);
  } else if (text == "}") {
    // Comments before a closing brace describe nothing.
    upcoming_detached_comments_.swap(detached);
  } else {
    // An empty statement: keep the detached comments for the next
    // declaration.
    for (std::string& comment : detached) {
      upcoming_detached_comments_.push_back(std::move(comment));
    }
  }
  return true;
}

bool Parser::ConsumeEndOfDeclaration(absl::string_view text,
                                     const LocationRecorder* location) {
  if (TryConsumeEndOfDeclaration(text, location)) return true;
  RecordError(absl::StrCat("Expected \"", text, "\"."));
  return false;
}

// ----------------------------------------------------------------------------
// Reporting

void Parser::RecordError(int line, int column, ErrorMaker error) {
  // The flag is set even without a collector, so Parse returns false either way. The text is asked
  // for only when there is a collector to receive it.
  had_errors_ = true;
  if (error_collector_ != nullptr) {
    error_collector_->RecordError(line, column, error.get());
  }
}

// Places the error at the token that has not been consumed yet. Methods that find a problem after
// moving on keep a copy of the token and pass its position to the overload above.
void Parser::RecordError(ErrorMaker error) {
  const Token& token = input_->CurrentToken();
  RecordError(token.line, token.column, std::move(error));
}

// Warnings do not touch had_errors_, so a file with nothing but warnings still parses
// successfully.
void Parser::RecordWarning(int line, int column, ErrorMaker warning) {
  if (error_collector_ != nullptr) {
    error_collector_->RecordWarning(line, column, warning.get());
  }
}

void Parser::RecordWarning(ErrorMaker warning) {
  const Token& token = input_->CurrentToken();
  RecordWarning(token.line, token.column, std::move(warning));
}

// ----------------------------------------------------------------------------
// Error recovery

void Parser::SkipStatement() {
  // Ends after the first ";", after a whole block in braces, or in front of a "}". That last brace
  // closes the enclosing block, and the loop that reads the block has to see it. In "bad x { a; }
  // y = 1;" the skip ends after the "}", and y starts the next statement.
  while (true) {
    if (AtEnd()) return;
    if (LookingAtType(io::Tokenizer::kSymbol)) {
      // Consumed as an end of declaration so that a comment after the skipped statement is kept
      // for the next one.
      if (TryConsumeEndOfDeclaration(";", nullptr)) return;
      if (TryConsume("{")) {
        SkipRestOfBlock();
        return;
      }
      if (LookingAt("}")) return;
    }
    input_->Next();
  }
}

void Parser::SkipRestOfBlock() {
  // Iterative, so that deeply nested braces cannot exhaust the stack. Every
  // token is looked at, so that a brace directly after another one is
  // counted too.
  size_t depth = 1;
  // The caller has consumed the opening brace, so for the rest "a { b } }" the depth goes 1, 2, 1,
  // 0. At the end of input the loop just ends, and the loops of the enclosing blocks report the
  // missing brace themselves.
  while (!AtEnd()) {
    if (LookingAtType(io::Tokenizer::kSymbol)) {
      if (TryConsumeEndOfDeclaration("}", nullptr)) {
        if (--depth == 0) return;
        continue;
      }
      if (TryConsume("{")) {
        ++depth;
        continue;
      }
    }
    input_->Next();
  }
}

// ----------------------------------------------------------------------------
// The file

bool Parser::Parse(io::Tokenizer* input, FileDescriptorKest* file) {
  KESTRIUM_CHECK(input != nullptr);
  KESTRIUM_CHECK(file != nullptr);
  input_ = input;
  // The state of one file is reset here, so the same parser can read several files in turn. The
  // settings, such as whether to keep locations, stay as they were.
  had_errors_ = false;
  syntax_identifier_.clear();
  edition_ = EDITION_UNKNOWN;
  recursion_budget_ = kMaxMessageNesting;
  upcoming_doc_comments_.clear();
  upcoming_detached_comments_.clear();

  // The locations are collected aside, on the file's arena so that handing
  // them over at the end copies nothing, and dropped if the syntax statement
  // fails.
  Arena* const arena = file->GetArena();
  SourceCodeInfo* const source_code_info = Arena::Create<SourceCodeInfo>(arena);
  // Without an arena this pointer owns the locations until release() below passes them to the
  // file, and frees them if that does not happen. With an arena it stays null, since the arena
  // owns the object.
  std::unique_ptr<SourceCodeInfo> heap_source_code_info(
      arena == nullptr ? source_code_info : nullptr);
  source_code_info_ = source_code_info;

  // A fresh tokenizer stands before the first token. The comments at the top of the file are
  // collected here, because no earlier end of declaration does it. A tokenizer that has already
  // been advanced is taken at the token where it stands.
  if (LookingAtType(io::Tokenizer::kStart)) {
    input_->NextWithComments(nullptr, &upcoming_detached_comments_,
                             &upcoming_doc_comments_);
  }

  bool syntax_ok = true;
  {
    // The enclosing block ends this recorder while input_ is still set and before the locations
    // are handed over, because its destructor reads the last token to finish the span.
    LocationRecorder root_location(this);
    root_location.RecordLegacyLocation(file,
                                       DescriptorPoolErrorCollector::OTHER);

    // When the statement is required but missing, this branch is taken as well, and
    // ParseSyntaxIdentifier reports it.
    if (require_syntax_identifier_ || LookingAt("syntax") ||
        LookingAt("edition")) {
      syntax_ok = ParseSyntaxIdentifier(file, root_location);
      if (syntax_ok) {
        file->set_syntax(syntax_identifier_);
        if (syntax_identifier_ == "editions") file->set_edition(edition_);
      }
    } else if (!stop_after_syntax_identifier_) {
      KESTRIUM_LOG(WARNING)
          << "No edition or syntax specified for the kest file: "
          << file->name() << ". Please use 'edition = \"YYYY\";' "
          << " to specify a valid edition "
          << "version. (Defaulted to \"syntax = \"kest2\";\".)";
      // Sets the rules for the methods below but not the syntax of the file, so a missing
      // statement can still be told from a written "kest2".
      syntax_identifier_ = "kest2";
    }

    if (syntax_ok && !stop_after_syntax_identifier_) {
      while (!AtEnd()) {
        if (!ParseTopLevelStatement(file, root_location)) {
          // Skip the rest of the bad statement and go on, so that one pass
          // reports as many problems as possible.
          SkipStatement();
          // SkipStatement stops in front of a "}" for the sake of an enclosing block. At the top
          // level there is none, so the brace has to be consumed here or the loop would stay at it
          // forever.
          if (LookingAt("}")) {
            RecordError("Unmatched \"}\".");
            // Reads the comments behind the brace for the next statement, just as at the start of
            // the file.
            input_->NextWithComments(nullptr, &upcoming_detached_comments_,
                                     &upcoming_doc_comments_);
          }
        }
      }
    }
  }

  const bool keep_source_info = keep_source_code_info_ && syntax_ok &&
                                !stop_after_syntax_identifier_;
  if (keep_source_info) {
    // On the heap, ownership leaves the unique_ptr here and goes to the file with the next call;
    // otherwise the locations would be freed twice.
    heap_source_code_info.release();
    file->set_allocated_source_code_info(source_code_info);
  }
  source_code_info_ = nullptr;
  // Errors that the tokenizer found by itself do not set had_errors_, so they are asked for
  // separately, and this has to happen before input_ is cleared.
  const bool ok = syntax_ok && !had_errors_ && !input_->had_errors();
  input_ = nullptr;
  return ok;
}

// On success syntax_identifier_ holds the value that later methods test: "editions" for an edition
// statement, otherwise the name as written. edition_ is set for an edition only and stays
// EDITION_UNKNOWN elsewhere. After a failure Parse reads no further statement, since it does not
// know which rules hold.
bool Parser::ParseSyntaxIdentifier(const FileDescriptorKest* file,
                                   const LocationRecorder& parent) {
  LocationRecorder syntax_location(parent,
                                   FileDescriptorKest::kSyntaxFieldNumber);
  syntax_location.RecordLegacyLocation(file,
                                       DescriptorPoolErrorCollector::EDITIONS);
  bool has_edition = false;
  if (TryConsume("edition")) {
    has_edition = true;
  } else if (!Consume("syntax",
                      "File must begin with a syntax statement, e.g. "
                      "'syntax = \"kest2\";'.")) {
    return false;
  }
  if (!Consume("=")) return false;

  // Copied, because the string and the ";" are already consumed when its text is checked, and the
  // error has to point back at it.
  const Token syntax_token = input_->CurrentToken();
  std::string syntax;
  if (!ConsumeString(&syntax, "Expected syntax identifier.")) return false;
  if (!ConsumeEndOfDeclaration(";", &syntax_location)) return false;

  if (has_edition) {
    Edition edition = EDITION_UNKNOWN;
    if (!FindEdition(syntax, &edition)) {
      RecordError(syntax_token.line, syntax_token.column,
                  absl::StrCat("Unknown edition \"", syntax, "\"."));
      return false;
    }
    edition_ = edition;
    syntax_identifier_ = "editions";
    return true;
  }

  syntax_identifier_ = syntax;
  // If parsing ends after this statement, an unknown name is no error: it is stored in the file
  // for the caller to judge.
  if (syntax != "kest2" && syntax != "kest3" &&
      !stop_after_syntax_identifier_) {
    RecordError(syntax_token.line, syntax_token.column,
                absl::StrCat("Unrecognized syntax identifier \"", syntax,
                             "\".  This parser only recognizes \"kest2\" and "
                             "\"kest3\"."));
    return false;
  }
  return true;
}

// Chooses the method by the current token and leaves the keyword for that method to consume.
// Recorders are created with the size of a list before the new element is added, which is the
// index the element then gets. An element stays in its list even if reading it fails.
bool Parser::ParseTopLevelStatement(FileDescriptorKest* file,
                                    const LocationRecorder& root_location) {
  // Every top-level statement starts with the full nesting budget; this also
  // covers groups declared in a top-level extend block.
  recursion_budget_ = kMaxMessageNesting;

  if (TryConsumeEndOfDeclaration(";", nullptr)) return true;

  SymbolVisibility visibility = VISIBILITY_UNSET;
  if (LookingAt("export") || LookingAt("local")) {
    if (!ParseVisibility(&visibility)) return false;
  }

  if (LookingAt("enum")) {
    LocationRecorder location(root_location,
                              FileDescriptorKest::kEnumTypeFieldNumber,
                              file->enum_type_size());
    return ParseEnumDefinition(file->add_enum_type(), location, visibility);
  }
  if (LookingAt("message")) {
    LocationRecorder location(root_location,
                              FileDescriptorKest::kMessageTypeFieldNumber,
                              file->message_type_size());
    return ParseMessageDefinition(file->add_message_type(), location,
                                  visibility);
  }
  if (LookingAt("extend")) {
    // The path has no index yet, because one extend block can declare several extensions and
    // ParseExtend adds an index for each. A group inside the block also needs a message, hence the
    // second list and its field number.
    LocationRecorder location(root_location,
                              FileDescriptorKest::kExtensionFieldNumber);
    return ParseExtend(file->mutable_extension(), file->mutable_message_type(),
                       root_location,
                       FileDescriptorKest::kMessageTypeFieldNumber, location);
  }
  if (LookingAt("service")) {
    LocationRecorder location(root_location,
                              FileDescriptorKest::kServiceFieldNumber,
                              file->service_size());
    return ParseServiceDefinition(file->add_service(), location);
  }
  if (LookingAt("import")) return ParseImport(file, root_location);
  if (LookingAt("package")) return ParsePackage(file, root_location);
  if (LookingAt("option")) {
    LocationRecorder location(root_location,
                              FileDescriptorKest::kOptionsFieldNumber);
    return ParseOption(file->mutable_options()->mutable_uninterpreted_option(),
                       location, kOptionStatement);
  }
  RecordError("Expected top-level statement (e.g. \"message\").");
  return false;
}

// Success with *visibility still unset is a normal result. In older files the word is left in
// place: a message body then reads "local" as the type name of a field, while the top level
// reports an unexpected statement. Later editions consume it and insist on a message or an enum
// after it.
bool Parser::ParseVisibility(SymbolVisibility* visibility) {
  // Before edition 2024 the keywords mean nothing special; the statement is
  // read as if they were an ordinary name.
  if (static_cast<int>(edition_) <= static_cast<int>(EDITION_2023)) {
    return true;
  }
  if (TryConsume("export")) {
    *visibility = VISIBILITY_EXPORT;
  } else if (TryConsume("local")) {
    *visibility = VISIBILITY_LOCAL;
  }
  if (!LookingAt("message") && !LookingAt("enum")) {
    RecordError(
        "'local' and 'export' visibility modifiers are valid only on "
        "'message' and 'enum'");
    return false;
  }
  return true;
}

bool Parser::ParseImport(FileDescriptorKest* file,
                         const LocationRecorder& root_location) {
  // Kept because the token after "import" decides which list, and so which path, the statement
  // belongs to. The recorder is created after that and moved back to start at the keyword.
  const Token import_token = input_->CurrentToken();
  if (!Consume("import")) return false;

  if (!LookingAt("option")) {
    LocationRecorder location(root_location,
                              FileDescriptorKest::kDependencyFieldNumber,
                              file->dependency_size());
    location.StartAt(import_token);

    // This check and the edition checks below record an error but do not stop, so the import is
    // still read and stored.
    if (file->option_dependency_size() > 0) {
      RecordError(
          "imports should precede any option imports to ensure kest files "
          "can roundtrip.");
    }
    if (LookingAt("weak")) {
      if (static_cast<int>(edition_) > static_cast<int>(EDITION_2023)) {
        RecordError(
            "weak import is not supported in edition 2024 and above. "
            "Consider using option import instead.");
      }
      LocationRecorder weak_location(
          root_location, FileDescriptorKest::kWeakDependencyFieldNumber,
          file->weak_dependency_size());
      weak_location.RecordLegacyImportLocation(file, "weak");
      input_->Next();
      // The weak and public lists hold indexes into the list of dependencies. The name is added
      // further down, so the present size is the index it will get: if the third plain import is
      // weak, 2 is added.
      file->add_weak_dependency(file->dependency_size());
    } else if (LookingAt("public")) {
      LocationRecorder public_location(
          root_location, FileDescriptorKest::kPublicDependencyFieldNumber,
          file->public_dependency_size());
      input_->Next();
      file->add_public_dependency(file->dependency_size());
    }

    std::string import_file;
    if (!ConsumeString(&import_file,
                       "Expected a string naming the file to import.")) {
      return false;
    }
    *file->add_dependency() = import_file;
    location.RecordLegacyImportLocation(file, import_file);
    return ConsumeEndOfDeclaration(";", &location);
  }

  if (static_cast<int>(edition_) <= static_cast<int>(EDITION_2023)) {
    RecordError("option import is not supported before edition 2024.");
  }
  LocationRecorder location(root_location,
                            FileDescriptorKest::kOptionDependencyFieldNumber,
                            file->option_dependency_size());
  location.StartAt(import_token);
  input_->Next();  // "option"
  std::string import_file;
  if (!ConsumeString(&import_file,
                     "Expected a string naming the file to import.")) {
    return false;
  }
  *file->add_option_dependency() = import_file;
  location.RecordLegacyImportLocation(file, import_file);
  return ConsumeEndOfDeclaration(";", &location);
}

bool Parser::ParsePackage(FileDescriptorKest* file,
                          const LocationRecorder& root_location) {
  if (file->has_package()) {
    RecordError("Multiple package definitions.");
    // The new package replaces the old one.
    file->clear_package();
  }
  LocationRecorder location(root_location,
                            FileDescriptorKest::kPackageFieldNumber);
  location.RecordLegacyLocation(file, DescriptorPoolErrorCollector::NAME);

  if (!Consume("package")) return false;
  // The parts are appended straight to the field, so "foo.bar" grows from "foo" over "foo." to
  // "foo.bar". This needs an empty field, which clear_package() provides when there was an earlier
  // statement.
  std::string* package = file->mutable_package();
  while (true) {
    std::string identifier;
    if (!ConsumeIdentifier(&identifier, "Expected identifier.")) return false;
    package->append(identifier);
    if (!TryConsume(".")) break;
    package->append(".");
  }
  return ConsumeEndOfDeclaration(";", &location);
}

// ----------------------------------------------------------------------------
// Options

bool Parser::ParseOption(OptionRepeated* options,
                         const LocationRecorder& options_location,
                         OptionStyle style) {
  // The index is read before Add() below, so it is the position of the new option.
  LocationRecorder location(options_location, kUninterpretedOptionFieldNumber,
                            options->size());

  // The two styles differ at their ends. A statement brings its own "option" and ";", while an
  // assignment in brackets has neither and leaves the "," or "]" after it to the caller.
  if (style == kOptionStatement && !Consume("option")) return false;

  UninterpretedOption* uninterpreted_option = options->Add();

  // The name: one or more parts separated by '.'.
  {
    // "(foo.bar).baz" gives two parts, the extension "foo.bar" and the plain "baz"; the dot inside
    // the parentheses does not separate parts. The block ends this recorder in front of the "=",
    // so the span covers just the name.
    LocationRecorder name_location(location,
                                   UninterpretedOption::kNameFieldNumber);
    name_location.RecordLegacyLocation(
        uninterpreted_option, DescriptorPoolErrorCollector::OPTION_NAME);
    do {
      LocationRecorder part_location(name_location,
                                     uninterpreted_option->name_size());
      if (!ParseOptionNamePart(uninterpreted_option, part_location)) {
        return false;
      }
    } while (TryConsume("."));
  }

  if (!Consume("=")) return false;

  {
    // Starts with the path of the option itself. The branches below add the field number of the
    // kind of value they find.
    LocationRecorder value_location(location);
    value_location.RecordLegacyLocation(
        uninterpreted_option, DescriptorPoolErrorCollector::OPTION_VALUE);

    // The sign is a token of its own, so the switch sees the kind of the token after it.
    const bool is_negative = TryConsume("-");

    switch (input_->CurrentToken().kind) {
      case io::Tokenizer::kEnd:
        RecordError("Unexpected end of stream while parsing option value.");
        return false;

      case io::Tokenizer::kIdentifier: {
        // After a minus sign, inf and nan are numbers and are stored as doubles. Without one they
        // are kept as identifiers, just like "true", because the type of the option is not known
        // here.
        if (is_negative) {
          value_location.AddPath(UninterpretedOption::kDoubleValueFieldNumber);
          if (LookingAt("inf")) {
            uninterpreted_option->set_double_value(
                -std::numeric_limits<double>::infinity());
          } else if (LookingAt("nan")) {
            uninterpreted_option->set_double_value(
                std::numeric_limits<double>::quiet_NaN());
          } else {
            RecordError("Identifier after '-' symbol must be inf or nan.");
            return false;
          }
          input_->Next();
          break;
        }
        value_location.AddPath(
            UninterpretedOption::kIdentifierValueFieldNumber);
        uninterpreted_option->set_identifier_value(input_->CurrentToken().text);
        input_->Next();
        break;
      }

      case io::Tokenizer::kInteger: {
        // With a sign the limit is 2^63, without one 2^64 - 1. For -9223372036854775808 the value
        // is 2^63, which has no positive int64_t, so value - 1 is negated and 1 more is
        // subtracted. A number above the limit is not consumed and reaches the next branch as the
        // same token.
        const uint64_t max_value =
            is_negative
                ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                : std::numeric_limits<uint64_t>::max();
        uint64_t value = 0;
        if (TryConsumeInteger64(max_value, &value)) {
          if (is_negative) {
            value_location.AddPath(
                UninterpretedOption::kNegativeIntValueFieldNumber);
            // -(value - 1) - 1 stays in range for value == 2^63.
            uninterpreted_option->set_negative_int_value(
                value == 0 ? 0 : -static_cast<int64_t>(value - 1) - 1);
          } else {
            value_location.AddPath(
                UninterpretedOption::kPositiveIntValueFieldNumber);
            uninterpreted_option->set_positive_int_value(value);
          }
          break;
        }
        // Too large for any integer: read it as a floating-point number.
        [[fallthrough]];
      }

      case io::Tokenizer::kFloat: {
        value_location.AddPath(UninterpretedOption::kDoubleValueFieldNumber);
        double value = 0;
        if (!ConsumeNumber(&value, "Expected number.")) return false;
        uninterpreted_option->set_double_value(is_negative ? -value : value);
        break;
      }

      case io::Tokenizer::kString: {
        value_location.AddPath(UninterpretedOption::kStringValueFieldNumber);
        if (is_negative) {
          RecordError("Invalid '-' symbol before string.");
          return false;
        }
        std::string value;
        if (!ConsumeString(&value, "Expected string.")) return false;
        uninterpreted_option->set_string_value(std::move(value));
        break;
      }

      case io::Tokenizer::kSymbol:
        if (LookingAt("{")) {
          value_location.AddPath(
              UninterpretedOption::kAggregateValueFieldNumber);
          // The block is kept as text, since what it may contain depends on the type of the
          // option, which the parser does not know.
          std::string value;
          if (!ParseUninterpretedBlock(&value)) return false;
          uninterpreted_option->set_aggregate_value(std::move(value));
          break;
        }
        [[fallthrough]];

      default:
        RecordError("Expected option value.");
        return false;
    }
  }

  if (style == kOptionStatement) {
    return ConsumeEndOfDeclaration(";", &location);
  }
  return true;
}

bool Parser::ParseOptionNamePart(UninterpretedOption* uninterpreted_option,
                                 const LocationRecorder& part_location) {
  UninterpretedOption_NamePart* name = uninterpreted_option->add_name();
  // Both required fields are set at once, so that a part left incomplete by
  // an error still forms an initialized message.
  name->set_is_extension(LookingAt("("));
  std::string* name_part = name->mutable_name_part();

  std::string identifier;
  if (LookingAt("(")) {
    // An extension name: "(foo.bar)" or "(.foo.bar)".
    input_->Next();
    {
      // Created after the "(" and ended before the ")", so the span covers the name without its
      // parentheses.
      LocationRecorder location(
          part_location, UninterpretedOption_NamePart::kNamePartFieldNumber);
      if (LookingAtType(io::Tokenizer::kIdentifier)) {
        if (!ConsumeIdentifier(&identifier, "Expected identifier.")) {
          return false;
        }
        name_part->append(identifier);
      }
      // With a leading dot no identifier was read above, and the loop supplies the whole name:
      // "(.foo.bar)" grows from ".foo" to ".foo.bar". For "(foo.bar)" the loop adds just ".bar".
      while (LookingAt(".")) {
        input_->Next();
        name_part->append(".");
        if (!ConsumeIdentifier(&identifier, "Expected identifier.")) {
          return false;
        }
        name_part->append(identifier);
      }
    }
    return Consume(")");
  }

  LocationRecorder location(part_location,
                            UninterpretedOption_NamePart::kNamePartFieldNumber);
  // A plain part is a single identifier; a dot after it starts the next part in ParseOption.
  if (!ConsumeIdentifier(&identifier, "Expected identifier.")) return false;
  name_part->append(identifier);
  return true;
}

bool Parser::ParseUninterpretedBlock(std::string* value) {
  // The tokens between the braces, joined by single blanks; they are parsed
  // with the text format when the option is interpreted.
  if (!Consume("{")) return false;
  // For "{ a { b: 1 } }" the depth goes 1, 2, 1, 0 and the value becomes "a { b : 1 }". Inner
  // braces are kept, the outer pair is not, and the original spacing is lost.
  int depth = 1;
  while (!AtEnd()) {
    if (LookingAt("{")) {
      ++depth;
    } else if (LookingAt("}")) {
      if (--depth == 0) {
        input_->Next();
        return true;
      }
    }
    if (!value->empty()) value->push_back(' ');
    value->append(input_->CurrentToken().text);
    input_->Next();
  }
  RecordError("Unexpected end of stream while parsing aggregate value.");
  return false;
}

// ----------------------------------------------------------------------------
// Messages

namespace {

// Takes one level from a nesting budget for as long as it lives.
class NestingLevel {
 public:
  // The destructor gives the level back on whatever path the method returns. With a budget of 3,
  // the first two nested levels leave 2 and 1, and the third leaves 0 and is refused.
  explicit NestingLevel(int* budget) : budget_(budget) { --*budget_; }
  ~NestingLevel() { ++*budget_; }
  // A copy would give the same level back a second time.
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  bool exceeded() const { return *budget_ <= 0; }

 private:
  int* budget_;
};

constexpr char kNestingLimitError[] =
    "Reached maximum recursion limit for nested messages.";

}  // namespace

bool Parser::ParseMessageDefinition(DescriptorKest* message,
                                    const LocationRecorder& message_location,
                                    SymbolVisibility visibility) {
  NestingLevel level(&recursion_budget_);
  // Tested before anything is consumed, so the caller's SkipStatement finds the whole message
  // ahead and skips it with all its braces. That skip is a loop and uses no further nesting.
  if (level.exceeded()) {
    RecordError(kNestingLimitError);
    return false;
  }

  if (!Consume("message")) return false;
  {
    LocationRecorder location(message_location,
                              DescriptorKest::kNameFieldNumber);
    location.RecordLegacyLocation(message, DescriptorPoolErrorCollector::NAME);
    std::string name;
    if (!ConsumeIdentifier(&name, "Expected message name.")) return false;
    message->set_name(std::move(name));
  }
  // A body that has bad statements still counts as read; this fails when one of its braces is
  // missing, and the message then gets neither generated oneofs nor a visibility.
  if (!ParseMessageBlock(message, message_location)) {
    return false;
  }
  // Has to wait for the end of the body: the new names must differ from those of all fields and
  // oneofs, and the generated oneofs have to follow the declared ones.
  if (syntax_identifier_ == "kest3") GenerateSyntheticOneofs(message);
  if (visibility != VISIBILITY_UNSET) message->set_visibility(visibility);
  return true;
}

void Parser::GenerateSyntheticOneofs(DescriptorKest* message) {
  // Each "optional" field of a kest3 file gets a oneof of its own, named
  // after the field with a leading '_' and as many 'X' in front as it takes
  // to be unique.
  bool any = false;
  for (const FieldDescriptorKest& field : message->field()) {
    if (field.kest3_optional()) {
      any = true;
      break;
    }
  }
  if (!any) return;

  // Views of the names, which stay where they are while oneofs are added.
  absl::flat_hash_set<absl::string_view> names;
  // Room for the names of the fields, one generated oneof for each of them at the most, and the
  // declared oneofs.
  names.reserve(static_cast<size_t>(message->field_size()) * 2 +
                static_cast<size_t>(message->oneof_decl_size()));
  for (const FieldDescriptorKest& field : message->field()) {
    names.insert(field.name());
  }
  for (const OneofDescriptorKest& oneof : message->oneof_decl()) {
    names.insert(oneof.name());
  }
  // The names only grow, so the number of 'X' already found taken for a
  // base name stays taken; remembering it keeps crafted name families from
  // making this quadratic.
  absl::flat_hash_map<std::string, size_t> prefixes_taken;
  // With the optional fields foo and _foo, both have the base "_foo", which is taken by the second
  // field itself. foo gets "X_foo" and leaves the count at 1. _foo then starts its search at
  // "X_foo", finds that taken too and gets "XX_foo".
  for (FieldDescriptorKest& field : *message->mutable_field()) {
    if (!field.kest3_optional()) continue;
    std::string base = field.name();
    if (base.empty() || base[0] != '_') base.insert(0, "_");
    // The reference stays good for this round of the loop, since the map gets its next entry in
    // the next round at the earliest.
    size_t& prefix = prefixes_taken[base];
    std::string oneof_name = std::string(prefix, 'X') + base;
    while (names.contains(oneof_name)) {
      oneof_name.insert(0, "X");
      ++prefix;
    }
    // The size before the oneof is added is the index it gets on the next line.
    field.set_oneof_index(message->oneof_decl_size());
    OneofDescriptorKest* oneof = message->add_oneof_decl();
    oneof->set_name(std::move(oneof_name));
    // The set holds views, so the name is taken from the stored oneof; the local string was moved
    // from and ends with this round.
    names.insert(oneof->name());
  }
}

// Serves messages and groups alike. A bad statement inside is skipped and the body goes on, so
// false comes back only when the opening or the closing brace is missing.
bool Parser::ParseMessageBlock(DescriptorKest* message,
                               const LocationRecorder& message_location) {
  if (!ConsumeEndOfDeclaration("{", &message_location)) return false;

  bool complete = true;
  while (!TryConsumeEndOfDeclaration("}", nullptr)) {
    if (AtEnd()) {
      RecordError("Reached end of input in message definition (missing '}').");
      complete = false;
      break;
    }
    if (!ParseMessageStatement(message, message_location)) {
      SkipStatement();
    }
  }

  // Done for an incomplete body as well, so that no marker stays behind in the descriptor.
  ResolveMaxEndMarkers(message);
  if (!complete) return false;
  // A message that fails validation has still been read to its end; the
  // error is recorded, and the caller goes on with the next statement
  // instead of skipping it.
  ValidateMessage(message);
  return true;
}

// A token that is none of the keywords below is taken as the start of a field. Labels, type names
// and misspelled keywords all end up in ParseMessageField, which reports what does not fit.
bool Parser::ParseMessageStatement(DescriptorKest* message,
                                   const LocationRecorder& message_location) {
  if (TryConsumeEndOfDeclaration(";", nullptr)) return true;

  SymbolVisibility visibility = VISIBILITY_UNSET;
  if (LookingAt("export") || LookingAt("local")) {
    if (!ParseVisibility(&visibility)) return false;
  }

  if (LookingAt("message")) {
    LocationRecorder location(message_location,
                              DescriptorKest::kNestedTypeFieldNumber,
                              message->nested_type_size());
    return ParseMessageDefinition(message->add_nested_type(), location,
                                  visibility);
  }
  if (LookingAt("enum")) {
    LocationRecorder location(message_location,
                              DescriptorKest::kEnumTypeFieldNumber,
                              message->enum_type_size());
    return ParseEnumDefinition(message->add_enum_type(), location, visibility);
  }
  if (LookingAt("extensions")) {
    // No index is added here, because one statement can declare several ranges, and
    // ParseExtensions adds the index of each.
    LocationRecorder location(message_location,
                              DescriptorKest::kExtensionRangeFieldNumber);
    return ParseExtensions(message, location);
  }
  if (LookingAt("reserved")) {
    // Reserved names and reserved ranges have different paths, and the token after the keyword
    // tells which one applies. The method therefore gets the location of the message and creates
    // its own.
    return ParseReserved(message, message_location);
  }
  if (LookingAt("extend")) {
    LocationRecorder location(message_location,
                              DescriptorKest::kExtensionFieldNumber);
    return ParseExtend(message->mutable_extension(),
                       message->mutable_nested_type(), message_location,
                       DescriptorKest::kNestedTypeFieldNumber, location);
  }
  if (LookingAt("option")) {
    LocationRecorder location(message_location,
                              DescriptorKest::kOptionsFieldNumber);
    return ParseOption(
        message->mutable_options()->mutable_uninterpreted_option(), location,
        kOptionStatement);
  }
  if (LookingAt("oneof")) {
    // The fields of a oneof are stored in the message's own field list and refer to the oneof by
    // this index. That is why ParseOneof also receives the message and its location.
    const int oneof_index = message->oneof_decl_size();
    LocationRecorder oneof_location(
        message_location, DescriptorKest::kOneofDeclFieldNumber, oneof_index);
    return ParseOneof(message->add_oneof_decl(), message, oneof_index,
                      oneof_location, message_location);
  }
  LocationRecorder location(message_location, DescriptorKest::kFieldFieldNumber,
                            message->field_size());
  return ParseMessageField(message->add_field(), message->mutable_nested_type(),
                           message_location,
                           DescriptorKest::kNestedTypeFieldNumber, location);
}

bool Parser::ParseMessageField(FieldDescriptorKest* field,
                               RepeatedPtrField<DescriptorKest>* messages,
                               const LocationRecorder& parent_location,
                               int location_field_number_for_nested_type,
                               const LocationRecorder& field_location) {
  FieldDescriptorKest::Label label;
  // A missing label is no error at this point. The next method decides by the syntax of the file
  // whether one was needed.
  if (ParseLabel(&label, field_location)) {
    field->set_label(label);
    // Marks the field for GenerateSyntheticOneofs. An optional extension is marked too but gets no
    // oneof, because that method walks through the fields of a message and not its extensions.
    if (label == FieldDescriptorKest::LABEL_OPTIONAL &&
        syntax_identifier_ == "kest3") {
      field->set_kest3_optional(true);
    }
  }
  return ParseMessageFieldNoLabel(field, messages, parent_location,
                                  location_field_number_for_nested_type,
                                  field_location);
}

// False means that there is no label, and then nothing is consumed, reported or written. In
// editions files "optional" and "required" are reported but still taken, so the field itself is
// parsed as usual.
bool Parser::ParseLabel(FieldDescriptorKest::Label* label,
                        const LocationRecorder& field_location) {
  if (!LookingAt("optional") && !LookingAt("repeated") &&
      !LookingAt("required")) {
    return false;
  }
  LocationRecorder location(field_location,
                            FieldDescriptorKest::kLabelFieldNumber);
  if (LookingAt("optional")) {
    if (syntax_identifier_ == "editions") {
      RecordError(
          "Label \"optional\" is not supported in editions. By default, all "
          "singular fields have presence unless features.field_presence is "
          "set.");
    }
    *label = FieldDescriptorKest::LABEL_OPTIONAL;
  } else if (LookingAt("repeated")) {
    *label = FieldDescriptorKest::LABEL_REPEATED;
  } else {
    if (syntax_identifier_ == "editions") {
      RecordError(
          "Label \"required\" is not supported in editions, use "
          "features.field_presence = LEGACY_REQUIRED.");
    }
    *label = FieldDescriptorKest::LABEL_REQUIRED;
  }
  input_->Next();
  return true;
}

// Reads the type, name, number and options and then either a ";" or the body of a group. Callers
// set the label, the extendee or the oneof index on the field beforehand; these decide here
// whether a map is allowed and whether a missing label is an error.
bool Parser::ParseMessageFieldNoLabel(
    FieldDescriptorKest* field, RepeatedPtrField<DescriptorKest>* messages,
    const LocationRecorder& parent_location,
    int location_field_number_for_nested_type,
    const LocationRecorder& field_location) {
  MapField map_field;
  {
    LocationRecorder location(field_location);  // Path completed below.
    location.RecordLegacyLocation(field, DescriptorPoolErrorCollector::TYPE);

    bool type_parsed = false;
    FieldDescriptorKest::Type type = FieldDescriptorKest::TYPE_INT32;
    std::string type_name;

    // "map" is no reserved word: "<" after it makes a map, and anything else makes it a type name.
    // "map.Point p = 1;" thus gets the type name "map.Point".
    if (TryConsume("map")) {
      if (LookingAt("<")) {
        map_field.is_map_field = true;
      } else {
        // Just a type named "map", or a name qualified by a package "map".
        type_parsed = true;
        type_name = "map";
        while (TryConsume(".")) {
          std::string identifier;
          if (!ConsumeIdentifier(&identifier, "Expected identifier.")) {
            return false;
          }
          absl::StrAppend(&type_name, ".", identifier);
        }
      }
    }

    if (map_field.is_map_field) {
      // Tested before the label, because ParseOneof gives its fields the label "optional". The
      // other order would complain about a label that does not stand in the source.
      if (field->has_oneof_index()) {
        RecordError("Map fields are not allowed in oneofs.");
        return false;
      }
      if (field->has_label()) {
        RecordError(
            "Field labels (required/optional/repeated) are not allowed on map "
            "fields.");
        return false;
      }
      if (field->has_extendee()) {
        RecordError("Map fields are not allowed to be extensions.");
        return false;
      }
      // A map is a repeated field of a generated message. Its type name is set at the end by
      // GenerateMapEntry, so the field has neither a type nor a type name until then.
      field->set_label(FieldDescriptorKest::LABEL_REPEATED);
      location.AddPath(FieldDescriptorKest::kTypeNameFieldNumber);
      if (!ParseMapType(&map_field)) return false;
    } else {
      if (!field->has_label()) {
        if (syntax_identifier_ == "kest3" || syntax_identifier_ == "editions") {
          field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
        } else {
          RecordError("Expected \"required\", \"optional\", or \"repeated\".");
          // Go on as if the label were "optional".
          field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
        }
      }
      if (!type_parsed && !ParseType(&type, &type_name)) return false;
      // ParseType leaves the name empty for a primitive type, so one of the two fields is set here
      // and not both. ParseDefaultAssignment later relies on has_type() to tell them apart.
      if (type_name.empty()) {
        location.AddPath(FieldDescriptorKest::kTypeFieldNumber);
        field->set_type(type);
      } else {
        location.AddPath(FieldDescriptorKest::kTypeNameFieldNumber);
        field->set_type_name(std::move(type_name));
      }
    }
  }

  // The name's position, for locations made after it is consumed (its text
  // is not needed).
  Token name_token;
  name_token.kind = input_->CurrentToken().kind;
  name_token.line = input_->CurrentToken().line;
  name_token.column = input_->CurrentToken().column;
  name_token.end_column = input_->CurrentToken().end_column;
  {
    LocationRecorder location(field_location,
                              FieldDescriptorKest::kNameFieldNumber);
    location.RecordLegacyLocation(field, DescriptorPoolErrorCollector::NAME);
    std::string name;
    if (!ConsumeIdentifier(&name, "Expected field name.")) return false;
    field->set_name(std::move(name));
  }

  if (!Consume("=", "Missing field number.")) return false;

  {
    LocationRecorder location(field_location,
                              FieldDescriptorKest::kNumberFieldNumber);
    location.RecordLegacyLocation(field, DescriptorPoolErrorCollector::NUMBER);
    int number = 0;
    if (!ConsumeInteger(&number, "Expected field number.")) return false;
    field->set_number(number);
  }

  // Comes after the type, since the form of a default value depends on it, and before the body of
  // a group, since the options stand between the number and the "{".
  if (!ParseFieldOptions(field, field_location)) {
    return false;
  }

  if (field->has_type() && field->type() == FieldDescriptorKest::TYPE_GROUP) {
    // A group declares a field and a nested message at once; their locations
    // overlap. The message's location starts where the field starts.
    LocationRecorder group_location(parent_location);
    group_location.StartAt(field_location);
    group_location.AddPath(location_field_number_for_nested_type);
    // The group is added to the list on the next line, so the present size is its index.
    group_location.AddPath(messages->size());

    // "optional group Result = 1 { ... }" becomes a nested message "Result" and a field "result"
    // with number 1 and type name "Result". The message has to take over the name before the
    // field's copy is turned to lower case.
    DescriptorKest* group = messages->Add();
    group->set_name(field->name());

    // The group's name and the field's type name both come from the name.
    {
      LocationRecorder location(group_location,
                                DescriptorKest::kNameFieldNumber);
      location.StartAt(name_token);
      location.EndAt(name_token);
      location.RecordLegacyLocation(group, DescriptorPoolErrorCollector::NAME);
    }
    {
      LocationRecorder location(field_location,
                                FieldDescriptorKest::kTypeNameFieldNumber);
      location.StartAt(name_token);
      location.EndAt(name_token);
    }

    // The name was read as an identifier, so it has a first character. A wrong one is reported,
    // but the group is still parsed.
    const char first = group->name()[0];
    if (first < 'A' || first > 'Z') {
      RecordError(name_token.line, name_token.column,
                  "Group names must start with a capital letter.");
    }
    absl::AsciiStrToLower(field->mutable_name());
    field->set_type_name(group->name());

    if (!LookingAt("{")) {
      RecordError("Missing group body.");
      return false;
    }
    // Group bodies nest like messages and draw on the same budget.
    NestingLevel level(&recursion_budget_);
    if (level.exceeded()) {
      RecordError(kNestingLimitError);
      return false;
    }
    if (!ParseMessageBlock(group, group_location)) {
      return false;
    }
  } else if (!ConsumeEndOfDeclaration(";", &field_location)) {
    return false;
  }

  // Comes last because the entry takes its name from the field's name and some of its options from
  // the field's options.
  if (map_field.is_map_field) GenerateMapEntry(map_field, field, messages);
  return true;
}

bool Parser::ParseMapType(MapField* map_field) {
  if (!Consume("<")) return false;
  if (!ParseType(&map_field->key_type, &map_field->key_type_name)) {
    return false;
  }
  if (!Consume(",")) return false;
  if (!ParseType(&map_field->value_type, &map_field->value_type_name)) {
    return false;
  }
  return Consume(">");
}

// Sets either *type, for a primitive keyword, or *type_name, which is emptied first. Callers test
// the name to see which of the two holds the result.
bool Parser::ParseType(FieldDescriptorKest::Type* type,
                       std::string* type_name) {
  type_name->clear();
  const FieldDescriptorKest::Type* primitive =
      FindPrimitiveType(input_->CurrentToken().text);
  if (primitive == nullptr) return ParseUserDefinedType(type_name);

  // The error does not end the field: the type is still taken as a group, so its body is read as
  // one and does not cause further errors.
  if (*primitive == FieldDescriptorKest::TYPE_GROUP &&
      syntax_identifier_ == "editions") {
    RecordError(
        "Group syntax is no longer supported in editions. To get group "
        "behavior you can specify features.message_encoding = DELIMITED on a "
        "message field.");
  }
  *type = *primitive;
  input_->Next();
  return true;
}

// Takes a name such as "a.b.C" or ".a.b.C" as written and does not look it up. ParseType comes
// here only with a token that is no primitive type, so the first branch serves extendees and the
// types of methods.
bool Parser::ParseUserDefinedType(std::string* type_name) {
  type_name->clear();
  if (FindPrimitiveType(input_->CurrentToken().text) != nullptr) {
    // A primitive type where only a message type can stand, as in an
    // extendee or a method's input. Take it as a name and go on.
    RecordError("Expected message type.");
    *type_name = input_->CurrentToken().text;
    input_->Next();
    return true;
  }

  // A leading '.' makes the name fully qualified.
  if (TryConsume(".")) type_name->append(".");

  std::string identifier;
  if (!ConsumeIdentifier(&identifier, "Expected type name.")) return false;
  type_name->append(identifier);
  while (TryConsume(".")) {
    type_name->append(".");
    if (!ConsumeIdentifier(&identifier, "Expected identifier.")) return false;
    type_name->append(identifier);
  }
  return true;
}

bool Parser::ParseFieldOptions(FieldDescriptorKest* field,
                               const LocationRecorder& field_location) {
  // Options may be missing altogether, which is a success. An empty pair of brackets is an error,
  // because the loop below wants at least one entry.
  if (!LookingAt("[")) return true;

  LocationRecorder location(field_location,
                            FieldDescriptorKest::kOptionsFieldNumber);
  input_->Next();  // "["
  do {
    if (LookingAt("default")) {
      // The default value is a field of the field, not an option; its
      // location hangs off the field.
      if (!ParseDefaultAssignment(field, field_location)) {
        return false;
      }
    } else if (LookingAt("json_name")) {
      if (!ParseJsonName(field, field_location)) {
        return false;
      }
    } else if (!ParseOption(
                   field->mutable_options()->mutable_uninterpreted_option(),
                   location, kOptionAssignment)) {
      return false;
    }
  } while (TryConsume(","));

  return Consume("]");
}

bool Parser::ParseDefaultAssignment(FieldDescriptorKest* field,
                                    const LocationRecorder& field_location) {
  // After a second assignment the later value counts, and the error is still recorded.
  // ParseJsonName treats a duplicate in the same way.
  if (field->has_default_value()) {
    RecordError("Already set option \"default\".");
    field->clear_default_value();
  }
  if (!Consume("default")) return false;
  if (!Consume("=")) return false;

  LocationRecorder location(field_location,
                            FieldDescriptorKest::kDefaultValueFieldNumber);
  location.RecordLegacyLocation(field,
                                DescriptorPoolErrorCollector::DEFAULT_VALUE);
  // Built aside and stored only once the value was read.
  std::string value_text;
  std::string* default_value = &value_text;

  if (!field->has_type()) {
    // A named type: whether it is an enum or a message is not known yet, so
    // the raw token is kept and checked when the file is built.
    field->set_default_value(input_->CurrentToken().text);
    input_->Next();
    return true;
  }

  switch (field->type()) {
    case FieldDescriptorKest::TYPE_INT32:
    case FieldDescriptorKest::TYPE_INT64:
    case FieldDescriptorKest::TYPE_SINT32:
    case FieldDescriptorKest::TYPE_SINT64:
    case FieldDescriptorKest::TYPE_SFIXED32:
    case FieldDescriptorKest::TYPE_SFIXED64: {
      const bool is_32 = field->type() == FieldDescriptorKest::TYPE_INT32 ||
                         field->type() == FieldDescriptorKest::TYPE_SINT32 ||
                         field->type() == FieldDescriptorKest::TYPE_SFIXED32;
      // For int32 the limit is 2147483647, and 2147483648 after a minus sign, so -2147483648 is
      // accepted and 2147483648 is not. The number is written back in decimal behind the sign: a
      // default of -0x10 is stored as "-16".
      uint64_t max_value =
          is_32 ? static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (TryConsume("-")) {
        default_value->append("-");
        ++max_value;
      }
      uint64_t value = 0;
      if (!ConsumeInteger64(max_value, &value,
                            "Expected integer for field default value.")) {
        return false;
      }
      absl::StrAppend(default_value, value);
      break;
    }

    case FieldDescriptorKest::TYPE_UINT32:
    case FieldDescriptorKest::TYPE_UINT64:
    case FieldDescriptorKest::TYPE_FIXED32:
    case FieldDescriptorKest::TYPE_FIXED64: {
      const bool is_32 = field->type() == FieldDescriptorKest::TYPE_UINT32 ||
                         field->type() == FieldDescriptorKest::TYPE_FIXED32;
      const uint64_t max_value = is_32 ? std::numeric_limits<uint32_t>::max()
                                       : std::numeric_limits<uint64_t>::max();
      // The sign is reported and dropped, and the number after it is read as if the sign were not
      // there.
      if (LookingAt("-")) {
        RecordError("Unsigned field can't have negative default value.");
        input_->Next();
      }
      uint64_t value = 0;
      if (!ConsumeInteger64(max_value, &value,
                            "Expected integer for field default value.")) {
        return false;
      }
      absl::StrAppend(default_value, value);
      break;
    }

    case FieldDescriptorKest::TYPE_FLOAT:
    case FieldDescriptorKest::TYPE_DOUBLE: {
      // The sign goes into the text by itself and the number is formatted without it, so -1.5 is
      // put together from "-" and "1.5".
      if (TryConsume("-")) default_value->append("-");
      double value = 0;
      if (!ConsumeNumber(&value, "Expected number.")) return false;
      default_value->append(io::SimpleDtoa(value));
      break;
    }

    case FieldDescriptorKest::TYPE_BOOL:
      if (TryConsume("true")) {
        default_value->assign("true");
      } else if (TryConsume("false")) {
        default_value->assign("false");
      } else {
        RecordError("Expected \"true\" or \"false\".");
        return false;
      }
      break;

    case FieldDescriptorKest::TYPE_STRING:
      if (!ConsumeString(default_value,
                         "Expected string for field default value.")) {
        return false;
      }
      break;

    case FieldDescriptorKest::TYPE_BYTES: {
      // Arbitrary bytes have to survive in a text field, so they are stored escaped; a byte with
      // the value 1 becomes the four characters \001. The default of a string field is stored
      // unescaped.
      std::string value;
      if (!ConsumeString(&value, "Expected string.")) return false;
      *default_value = absl::CEscape(value);
      break;
    }

    case FieldDescriptorKest::TYPE_ENUM:
      // Never set by the parser (enum types are names); kept for
      // completeness of the switch.
      *default_value = input_->CurrentToken().text;
      input_->Next();
      break;

    case FieldDescriptorKest::TYPE_MESSAGE:
    case FieldDescriptorKest::TYPE_GROUP:
      RecordError("Messages can't have default values.");
      return false;
  }
  field->set_default_value(std::move(value_text));
  return true;
}

bool Parser::ParseJsonName(FieldDescriptorKest* field,
                           const LocationRecorder& field_location) {
  if (field->has_json_name()) {
    RecordError("Already set option \"json_name\".");
    field->clear_json_name();
  }

  // Created before the keyword is consumed, so its span runs from "json_name" to the end of the
  // value. The second recorder below has the same path but starts after the "=".
  LocationRecorder location(field_location,
                            FieldDescriptorKest::kJsonNameFieldNumber);
  location.RecordLegacyLocation(field,
                                DescriptorPoolErrorCollector::OPTION_NAME);
  if (!Consume("json_name")) return false;
  if (!Consume("=")) return false;

  LocationRecorder value_location(location);
  value_location.RecordLegacyLocation(
      field, DescriptorPoolErrorCollector::OPTION_VALUE);
  std::string json_name;
  if (!ConsumeString(&json_name, "Expected string for JSON name.")) {
    return false;
  }
  field->set_json_name(std::move(json_name));
  return true;
}

// "map<string, Foo> items = 3;" leaves a repeated field whose type is a generated message N, and
// adds N to `messages` with "optional string key = 1" and "optional Foo value = 2". N is what
// MapEntryName makes of "items", and the field and the message must get the same text.
void Parser::GenerateMapEntry(const MapField& map_field,
                              FieldDescriptorKest* field,
                              RepeatedPtrField<DescriptorKest>* messages) {
  DescriptorKest* entry = messages->Add();
  std::string entry_name = internal::MapEntryName(field->name());
  field->set_type_name(entry_name);
  entry->set_name(std::move(entry_name));
  // Set as a real option. ValidateMessage looks at uninterpreted options, so it rejects a
  // map_entry written in the source but not this one.
  entry->mutable_options()->set_map_entry(true);

  FieldDescriptorKest* key_field = entry->add_field();
  key_field->set_name("key");
  key_field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  key_field->set_number(1);
  if (map_field.key_type_name.empty()) {
    key_field->set_type(map_field.key_type);
  } else {
    key_field->set_type_name(map_field.key_type_name);
  }

  FieldDescriptorKest* value_field = entry->add_field();
  value_field->set_name("value");
  value_field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  value_field->set_number(2);
  if (map_field.value_type_name.empty()) {
    value_field->set_type(map_field.value_type);
  } else {
    value_field->set_type_name(map_field.value_type_name);
  }

  // Features set on the map field apply to its key and value as well, and
  // "enforce_utf8" to whichever of them is a string.
  if (!field->has_options()) return;
  for (const UninterpretedOption& option :
       field->options().uninterpreted_option()) {
    // Matches by the first part, so "features.x" is included. The options are copied, and the map
    // field keeps its own.
    if (OptionNameIs(option, "features", false)) {
      key_field->mutable_options()->add_uninterpreted_option()->CopyFrom(
          option);
      value_field->mutable_options()->add_uninterpreted_option()->CopyFrom(
          option);
    }
    if (OptionNameIs(option, "enforce_utf8", true)) {
      // A key or value of a named type has no type yet, which has_type() rules out before the
      // comparison.
      if (key_field->has_type() &&
          key_field->type() == FieldDescriptorKest::TYPE_STRING) {
        key_field->mutable_options()->add_uninterpreted_option()->CopyFrom(
            option);
      }
      if (value_field->has_type() &&
          value_field->type() == FieldDescriptorKest::TYPE_STRING) {
        value_field->mutable_options()->add_uninterpreted_option()->CopyFrom(
            option);
      }
    }
  }
}

// The oneof itself receives just its name and options. Its fields go into the field list of the
// containing message, and groups among them into that message's nested types.
bool Parser::ParseOneof(OneofDescriptorKest* oneof_decl,
                        DescriptorKest* containing_type, int oneof_index,
                        const LocationRecorder& oneof_location,
                        const LocationRecorder& containing_type_location) {
  if (!Consume("oneof")) return false;
  {
    LocationRecorder name_location(oneof_location,
                                   OneofDescriptorKest::kNameFieldNumber);
    std::string name;
    if (!ConsumeIdentifier(&name, "Expected oneof name.")) return false;
    oneof_decl->set_name(std::move(name));
  }

  if (!ConsumeEndOfDeclaration("{", &oneof_location)) return false;

  while (!TryConsumeEndOfDeclaration("}", nullptr)) {
    if (AtEnd()) {
      RecordError("Reached end of input in oneof definition (missing '}').");
      return false;
    }

    if (LookingAt("option")) {
      LocationRecorder option_location(
          oneof_location, OneofDescriptorKest::kOptionsFieldNumber);
      if (!ParseOption(
              oneof_decl->mutable_options()->mutable_uninterpreted_option(),
              option_location, kOptionStatement)) {
        return false;
      }
      continue;
    }

    if (LookingAt("required") || LookingAt("optional") ||
        LookingAt("repeated")) {
      RecordError(
          "Fields in oneofs must not have labels (required / optional / "
          "repeated).");
      // What was meant is clear; go on with the field.
      input_->Next();
    }

    // The path runs through the message and not through the oneof, in line with where the field is
    // stored.
    LocationRecorder field_location(containing_type_location,
                                    DescriptorKest::kFieldFieldNumber,
                                    containing_type->field_size());
    FieldDescriptorKest* field = containing_type->add_field();
    // Both are set before the field is read: the index makes a map an error there, and without the
    // label a kest2 file would be told that one is missing.
    field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
    field->set_oneof_index(oneof_index);
    if (!ParseMessageFieldNoLabel(field, containing_type->mutable_nested_type(),
                                  containing_type_location,
                                  DescriptorKest::kNestedTypeFieldNumber,
                                  field_location)) {
      // One bad field is skipped, and the oneof goes on with the next.
      SkipStatement();
    }
  }
  return true;
}

bool Parser::ParseExtensions(DescriptorKest* message,
                             const LocationRecorder& extensions_location) {
  if (!Consume("extensions")) return false;

  // Marks the first range of this statement. A message can have several such statements, and the
  // options in brackets concern the ranges added from here on.
  const int old_range_size = message->extension_range_size();
  do {
    // The path [..., extension_range] was set by the caller.
    LocationRecorder location(extensions_location,
                              message->extension_range_size());
    DescriptorKest_ExtensionRange* range = message->add_extension_range();
    location.RecordLegacyLocation(range, DescriptorPoolErrorCollector::NUMBER);

    int start = 0;
    int end = 0;
    Token start_token;
    {
      LocationRecorder start_location(
          location, DescriptorKest_ExtensionRange::kStartFieldNumber);
      start_token = input_->CurrentToken();
      if (!ConsumeInteger(&start, "Expected field number range.")) {
        return false;
      }
      // The end is raised by one below, and a range without "to" uses the start as its end, so
      // INT_MAX would overflow.
      if (start == INT_MAX) {
        RecordError("Field number out of bounds.");
        return false;
      }
    }

    if (TryConsume("to")) {
      LocationRecorder end_location(
          location, DescriptorKest_ExtensionRange::kEndFieldNumber);
      if (TryConsume("max")) {
        end = kMaxEndMarker;
      } else {
        if (!ConsumeInteger(&end, "Expected integer.")) return false;
        if (end == INT_MAX) {
          RecordError("Field number out of bounds.");
          return false;
        }
      }
    } else {
      // With no end in the source, the location of the end points at the start number again, so
      // that a range has a location for both.
      LocationRecorder end_location(
          location, DescriptorKest_ExtensionRange::kEndFieldNumber);
      end_location.StartAt(start_token);
      end_location.EndAt(start_token);
      end = start;
    }

    // Written inclusive, stored exclusive.
    if (end != kMaxEndMarker) ++end;
    range->set_start(start);
    range->set_end(end);
  } while (TryConsume(","));

  if (LookingAt("[")) {
    // The options are parsed once, into the first range of the statement,
    // with their locations kept aside; then both are copied to every range
    // of the statement.
    const int range_number_index = extensions_location.CurrentPathSize();
    // Collects the option locations as though they belonged to a range with index 0. If the path
    // of the statement has three components, that index is component 3, the one to be replaced in
    // the copies.
    SourceCodeInfo info;
    ExtensionRangeOptions* options =
        message->mutable_extension_range(old_range_size)->mutable_options();
    {
      // The block around these recorders ends them before the copying starts. Until then their
      // spans have no end.
      LocationRecorder index_location(extensions_location, 0, &info);
      LocationRecorder location(
          index_location, DescriptorKest_ExtensionRange::kOptionsFieldNumber);
      input_->Next();  // "["
      do {
        if (!ParseOption(options->mutable_uninterpreted_option(), location,
                         kOptionAssignment)) {
          return false;
        }
      } while (TryConsume(","));
      if (!Consume("]")) return false;
    }

    // The options were written directly into the first range, so the copies start with the second.
    for (int i = old_range_size + 1; i < message->extension_range_size(); ++i) {
      message->mutable_extension_range(i)->mutable_options()->CopyFrom(
          *options);
    }
    // Starts with the first range, unlike the loop above, because its option locations so far
    // exist only in the list kept aside.
    for (int i = old_range_size; i < message->extension_range_size(); ++i) {
      for (const SourceCodeInfo_Location& recorded : info.location()) {
        // The location of the range itself is already there.
        if (recorded.path_size() == range_number_index + 1) continue;
        SourceCodeInfo_Location* copy = source_code_info_->add_location();
        copy->CopyFrom(recorded);
        // For range 2 a recorded path [a, b, c, 0, ...] becomes [a, b, c, 2, ...]; the components
        // behind the index stay the same.
        copy->set_path(range_number_index, i);
      }
    }
  }

  return ConsumeEndOfDeclaration(";", &extensions_location);
}

// The token after the keyword decides: a string or an identifier means names, and anything else is
// read as ranges. Each branch creates its location late, when the path is known, and moves the
// start back to the keyword. Names in the form that the file's syntax does not allow are reported,
// and the caller skips the statement.
bool Parser::ParseReserved(DescriptorKest* message,
                           const LocationRecorder& message_location) {
  const Token start_token = input_->CurrentToken();
  if (!Consume("reserved")) return false;

  if (LookingAtType(io::Tokenizer::kString)) {
    LocationRecorder location(message_location,
                              DescriptorKest::kReservedNameFieldNumber);
    location.StartAt(start_token);
    if (syntax_identifier_ == "editions") {
      RecordError(
          "Reserved names must be identifiers in editions, not string "
          "literals.");
      return false;
    }
    return ParseReservedNames(message->mutable_reserved_name(), location,
                              "Expected field name string literal.");
  }
  if (LookingAtType(io::Tokenizer::kIdentifier)) {
    LocationRecorder location(message_location,
                              DescriptorKest::kReservedNameFieldNumber);
    location.StartAt(start_token);
    if (syntax_identifier_ != "editions") {
      RecordError(
          "Reserved names must be string literals. (Only editions supports "
          "identifiers.)");
      return false;
    }
    return ParseReservedIdentifiers(message->mutable_reserved_name(), location,
                                    "Expected field name identifier.");
  }
  LocationRecorder location(message_location,
                            DescriptorKest::kReservedRangeFieldNumber);
  location.StartAt(start_token);
  return ParseReservedNumbers(message, location);
}

// Works like the version for messages but fills the lists of the enum, whose ranges may be
// negative and are stored with an inclusive end.
bool Parser::ParseReserved(EnumDescriptorKest* enum_type,
                           const LocationRecorder& enum_location) {
  const Token start_token = input_->CurrentToken();
  if (!Consume("reserved")) return false;

  if (LookingAtType(io::Tokenizer::kString)) {
    LocationRecorder location(enum_location,
                              EnumDescriptorKest::kReservedNameFieldNumber);
    location.StartAt(start_token);
    if (syntax_identifier_ == "editions") {
      RecordError(
          "Reserved names must be identifiers in editions, not string "
          "literals.");
      return false;
    }
    return ParseReservedNames(enum_type->mutable_reserved_name(), location,
                              "Expected enum value string literal.");
  }
  if (LookingAtType(io::Tokenizer::kIdentifier)) {
    LocationRecorder location(enum_location,
                              EnumDescriptorKest::kReservedNameFieldNumber);
    location.StartAt(start_token);
    if (syntax_identifier_ != "editions") {
      RecordError(
          "Reserved names must be string literals. (Only editions supports "
          "identifiers.)");
      return false;
    }
    return ParseReservedIdentifiers(enum_type->mutable_reserved_name(),
                                    location,
                                    "Expected enum value identifier.");
  }
  LocationRecorder location(enum_location,
                            EnumDescriptorKest::kReservedRangeFieldNumber);
  location.StartAt(start_token);
  return ParseReservedNumbers(enum_type, location);
}

bool Parser::ParseReservedNames(RepeatedPtrField<std::string>* names,
                                const LocationRecorder& parent_location,
                                ErrorMaker error) {
  do {
    LocationRecorder location(parent_location, names->size());
    std::string name;
    // The error is passed as a copy, because a later name in the list may need it again. A name is
    // added to the list only after it was read.
    if (!ParseReservedName(&name, error)) return false;
    *names->Add() = std::move(name);
  } while (TryConsume(","));
  return ConsumeEndOfDeclaration(";", &parent_location);
}

bool Parser::ParseReservedName(std::string* name, ErrorMaker error) {
  const Token start_token = input_->CurrentToken();
  if (!ConsumeString(name, std::move(error))) return false;
  // An odd name is still reserved, since this is just a warning. It points at the first token of
  // the string, which has been consumed by now.
  if (!io::Tokenizer::IsIdentifier(*name)) {
    RecordWarning(start_token.line, start_token.column,
                  absl::StrCat("Reserved name \"", *name,
                               "\" is not a valid identifier."));
  }
  return true;
}

bool Parser::ParseReservedIdentifiers(RepeatedPtrField<std::string>* names,
                                      const LocationRecorder& parent_location,
                                      ErrorMaker error) {
  do {
    LocationRecorder location(parent_location, names->size());
    std::string name;
    if (!ParseReservedIdentifier(&name, error)) return false;
    *names->Add() = std::move(name);
  } while (TryConsume(","));
  return ConsumeEndOfDeclaration(";", &parent_location);
}

// An identifier needs no check like the one for strings, as the tokenizer has already recognized
// it as one.
bool Parser::ParseReservedIdentifier(std::string* name, ErrorMaker error) {
  return ConsumeIdentifier(name, std::move(error));
}

// "reserved 2, 9 to 11, 40 to max;" stores 2 to 3, 9 to 12, and 40 with the marker that is
// resolved at the end of the message.
bool Parser::ParseReservedNumbers(DescriptorKest* message,
                                  const LocationRecorder& parent_location) {
  // At the first place a name could have stood as well, and the error text says so. After a comma
  // the statement is bound to numbers.
  bool first = true;
  do {
    LocationRecorder location(parent_location, message->reserved_range_size());
    DescriptorKest_ReservedRange* range = message->add_reserved_range();
    location.RecordLegacyLocation(range, DescriptorPoolErrorCollector::NUMBER);

    int start = 0;
    int end = 0;
    Token start_token;
    {
      LocationRecorder start_location(
          location, DescriptorKest_ReservedRange::kStartFieldNumber);
      start_token = input_->CurrentToken();
      if (!ConsumeInteger(&start, first ? "Expected field name or number range."
                                        : "Expected field number range.")) {
        return false;
      }
      // The end is stored exclusive, so the largest int cannot be reserved;
      // it is no field number anyway.
      if (start == INT_MAX) {
        RecordError("Field number out of bounds.");
        return false;
      }
    }

    if (TryConsume("to")) {
      LocationRecorder end_location(
          location, DescriptorKest_ReservedRange::kEndFieldNumber);
      if (TryConsume("max")) {
        end = kMaxEndMarker;
      } else {
        if (!ConsumeInteger(&end, "Expected integer.")) return false;
        if (end == INT_MAX) {
          RecordError("Field number out of bounds.");
          return false;
        }
      }
    } else {
      LocationRecorder end_location(
          location, DescriptorKest_ReservedRange::kEndFieldNumber);
      end_location.StartAt(start_token);
      end_location.EndAt(start_token);
      end = start;
    }

    // Turns the inclusive end of the source into an exclusive one; the checks above have kept
    // INT_MAX away from here.
    if (end != kMaxEndMarker) ++end;
    range->set_start(start);
    range->set_end(end);
    first = false;
  } while (TryConsume(","));

  return ConsumeEndOfDeclaration(";", &parent_location);
}

// "reserved -3 to -1, 7 to max;" stores -3 to -1 and 7 to INT_MAX. As the ends are inclusive,
// nothing is added to them, so INT_MAX needs no check, and "max" has a fixed value that does not
// wait for an option.
bool Parser::ParseReservedNumbers(EnumDescriptorKest* enum_type,
                                  const LocationRecorder& parent_location) {
  bool first = true;
  do {
    LocationRecorder location(parent_location,
                              enum_type->reserved_range_size());
    EnumDescriptorKest_EnumReservedRange* range =
        enum_type->add_reserved_range();
    location.RecordLegacyLocation(range, DescriptorPoolErrorCollector::NUMBER);

    int start = 0;
    int end = 0;
    Token start_token;
    {
      LocationRecorder start_location(
          location, EnumDescriptorKest_EnumReservedRange::kStartFieldNumber);
      start_token = input_->CurrentToken();
      // Enum values may be negative, so the numbers are read with an optional sign, unlike the
      // field numbers of messages.
      if (!ConsumeSignedInteger(&start,
                                first ? "Expected enum value or number range."
                                      : "Expected enum number range.")) {
        return false;
      }
    }

    if (TryConsume("to")) {
      LocationRecorder end_location(
          location, EnumDescriptorKest_EnumReservedRange::kEndFieldNumber);
      if (TryConsume("max")) {
        end = INT_MAX;
      } else if (!ConsumeSignedInteger(&end, "Expected integer.")) {
        return false;
      }
    } else {
      LocationRecorder end_location(
          location, EnumDescriptorKest_EnumReservedRange::kEndFieldNumber);
      end_location.StartAt(start_token);
      end_location.EndAt(start_token);
      end = start;
    }

    // Enum reserved ranges are stored inclusive.
    range->set_start(start);
    range->set_end(end);
    first = false;
  } while (TryConsume(","));

  return ConsumeEndOfDeclaration(";", &parent_location);
}

// The extendee is read once and written into each field of the block. The fields go into
// `extensions`, and messages for groups among them into `messages`, whose path is built from the
// parent's location and the field number passed along.
bool Parser::ParseExtend(RepeatedPtrField<FieldDescriptorKest>* extensions,
                         RepeatedPtrField<DescriptorKest>* messages,
                         const LocationRecorder& parent_location,
                         int location_field_number_for_nested_type,
                         const LocationRecorder& extend_location) {
  if (!Consume("extend")) return false;

  // The first and last token of the name are copied, since its location is recorded again for each
  // field, when the tokenizer is already further on.
  const Token extendee_start = input_->CurrentToken();
  std::string extendee;
  if (!ParseUserDefinedType(&extendee)) return false;
  const Token extendee_end = input_->PreviousToken();

  if (!ConsumeEndOfDeclaration("{", &extend_location)) return false;

  // Even an empty block attempts one field, so that "extend Foo {}" is
  // reported.
  bool is_first = true;
  do {
    if (AtEnd()) {
      RecordError("Reached end of input in extend definition (missing '}').");
      return false;
    }

    // The path [..., extension] was set by the caller.
    LocationRecorder location(extend_location, extensions->size());
    FieldDescriptorKest* field = extensions->Add();
    {
      LocationRecorder extendee_location(
          location, FieldDescriptorKest::kExtendeeFieldNumber);
      extendee_location.StartAt(extendee_start);
      extendee_location.EndAt(extendee_end);
      // The table gets the position of the extendee under the first field alone. The other fields
      // still have it in their source locations.
      if (is_first) {
        extendee_location.RecordLegacyLocation(
            field, DescriptorPoolErrorCollector::EXTENDEE);
        is_first = false;
      }
    }
    // Set before the field is parsed, because has_extendee() is what makes a map an error there.
    field->set_extendee(extendee);

    if (!ParseMessageField(field, messages, parent_location,
                           location_field_number_for_nested_type, location)) {
      SkipStatement();
    }
  } while (!TryConsumeEndOfDeclaration("}", nullptr));

  return true;
}

bool Parser::ValidateMessage(const DescriptorKest* message) {
  for (const UninterpretedOption& option :
       message->options().uninterpreted_option()) {
    // The first part decides, so "map_entry.x" is refused as well. Entries generated for map
    // fields are not affected, as their option is not an uninterpreted one.
    if (OptionNameIs(option, "map_entry", false)) {
      int line = -1;
      int column = 0;
      // The body has been read to its end, so the current token is no help. The position of the
      // option's name comes from the table if there is one; otherwise the error has line -1 and
      // column 0.
      if (source_location_table_ != nullptr) {
        source_location_table_->Find(
            &option, DescriptorPoolErrorCollector::OPTION_NAME, &line, &column);
      }
      RecordError(line, column,
                  "map_entry should not be set explicitly. Use "
                  "map<KeyType, ValueType> instead.");
      return false;
    }
  }
  return true;
}

// ----------------------------------------------------------------------------
// Enums

bool Parser::ParseEnumDefinition(EnumDescriptorKest* enum_type,
                                 const LocationRecorder& enum_location,
                                 SymbolVisibility visibility) {
  if (!Consume("enum")) return false;
  {
    LocationRecorder location(enum_location,
                              EnumDescriptorKest::kNameFieldNumber);
    location.RecordLegacyLocation(enum_type,
                                  DescriptorPoolErrorCollector::NAME);
    std::string name;
    if (!ConsumeIdentifier(&name, "Expected enum name.")) return false;
    enum_type->set_name(std::move(name));
  }
  if (!ParseEnumBlock(enum_type, enum_location)) {
    return false;
  }
  // As with messages, a validation error does not make the caller skip the
  // statement after the enum.
  ValidateEnum(enum_type);
  if (visibility != VISIBILITY_UNSET) enum_type->set_visibility(visibility);
  return true;
}

// A bad statement is skipped and the enum goes on, so false means that one of the braces is
// missing.
bool Parser::ParseEnumBlock(EnumDescriptorKest* enum_type,
                            const LocationRecorder& enum_location) {
  if (!ConsumeEndOfDeclaration("{", &enum_location)) return false;
  while (!TryConsumeEndOfDeclaration("}", nullptr)) {
    if (AtEnd()) {
      RecordError("Reached end of input in enum definition (missing '}').");
      return false;
    }
    if (!ParseEnumStatement(enum_type, enum_location)) {
      SkipStatement();
    }
  }
  return true;
}

// A token other than ";", "option" and "reserved" starts a constant, and ParseEnumConstant reports
// it if it cannot be one.
bool Parser::ParseEnumStatement(EnumDescriptorKest* enum_type,
                                const LocationRecorder& enum_location) {
  if (TryConsumeEndOfDeclaration(";", nullptr)) return true;
  if (LookingAt("option")) {
    LocationRecorder location(enum_location,
                              EnumDescriptorKest::kOptionsFieldNumber);
    return ParseOption(
        enum_type->mutable_options()->mutable_uninterpreted_option(), location,
        kOptionStatement);
  }
  if (LookingAt("reserved")) return ParseReserved(enum_type, enum_location);

  LocationRecorder location(enum_location,
                            EnumDescriptorKest::kValueFieldNumber,
                            enum_type->value_size());
  return ParseEnumConstant(enum_type->add_value(), location);
}

bool Parser::ParseEnumConstant(EnumValueDescriptorKest* enum_value,
                               const LocationRecorder& enum_value_location) {
  {
    LocationRecorder location(enum_value_location,
                              EnumValueDescriptorKest::kNameFieldNumber);
    location.RecordLegacyLocation(enum_value,
                                  DescriptorPoolErrorCollector::NAME);
    std::string name;
    if (!ConsumeIdentifier(&name, "Expected enum constant name.")) {
      return false;
    }
    enum_value->set_name(std::move(name));
  }

  if (!Consume("=", "Missing numeric value for enum constant.")) return false;

  {
    LocationRecorder location(enum_value_location,
                              EnumValueDescriptorKest::kNumberFieldNumber);
    location.RecordLegacyLocation(enum_value,
                                  DescriptorPoolErrorCollector::NUMBER);
    int number = 0;
    // Signed, since an enum constant may be negative, while a field number may not.
    if (!ConsumeSignedInteger(&number, "Expected integer.")) return false;
    enum_value->set_number(number);
  }

  if (!ParseEnumConstantOptions(enum_value, enum_value_location)) {
    return false;
  }
  return ConsumeEndOfDeclaration(";", &enum_value_location);
}

bool Parser::ParseEnumConstantOptions(
    EnumValueDescriptorKest* value,
    const LocationRecorder& enum_value_location) {
  // Works like ParseFieldOptions, except that "default" and "json_name" have no special meaning
  // for a constant and are read as ordinary options.
  if (!LookingAt("[")) return true;

  LocationRecorder location(enum_value_location,
                            EnumValueDescriptorKest::kOptionsFieldNumber);
  input_->Next();  // "["
  do {
    if (!ParseOption(value->mutable_options()->mutable_uninterpreted_option(),
                     location, kOptionAssignment)) {
      return false;
    }
  } while (TryConsume(","));
  return Consume("]");
}

// Runs when the enum has been read, so its errors are placed at the token after the closing brace.
// The caller ignores the result; a recorded error makes Parse fail all the same.
bool Parser::ValidateEnum(const EnumDescriptorKest* enum_type) {
  // The first "allow_alias" option decides.
  const UninterpretedOption* allow_alias = nullptr;
  for (const UninterpretedOption& option :
       enum_type->options().uninterpreted_option()) {
    if (OptionNameIs(option, "allow_alias", true)) {
      allow_alias = &option;
      break;
    }
  }
  if (allow_alias == nullptr) return true;

  if (allow_alias->identifier_value() != "true") {
    RecordError(absl::StrCat(
        "\"", enum_type->name(),
        "\" declares 'option allow_alias = false;' which has no effect. "
        "Please remove the declaration."));
    return false;
  }

  // With the values 0, 1, 1 the second 1 is not inserted, which proves that there is an alias, and
  // the check ends. With 0, 1, 2 all are inserted, and the option is reported as unnecessary.
  absl::flat_hash_set<int> numbers;
  for (const EnumValueDescriptorKest& value : enum_type->value()) {
    if (!numbers.insert(value.number()).second) return true;
  }
  RecordError(absl::StrCat(
      "\"", enum_type->name(),
      "\" declares support for enum aliases but no enum values share field "
      "numbers. Please remove the unnecessary 'option allow_alias = true;' "
      "declaration."));
  return false;
}

// ----------------------------------------------------------------------------
// Services

bool Parser::ParseServiceDefinition(ServiceDescriptorKest* service,
                                    const LocationRecorder& service_location) {
  if (!Consume("service")) return false;
  {
    LocationRecorder location(service_location,
                              ServiceDescriptorKest::kNameFieldNumber);
    location.RecordLegacyLocation(service, DescriptorPoolErrorCollector::NAME);
    std::string name;
    if (!ConsumeIdentifier(&name, "Expected service name.")) return false;
    service->set_name(std::move(name));
  }
  return ParseServiceBlock(service, service_location);
}

// Has the same form as the block of an enum: bad statements are skipped, and a missing brace is a
// failure of the whole service.
bool Parser::ParseServiceBlock(ServiceDescriptorKest* service,
                               const LocationRecorder& service_location) {
  if (!ConsumeEndOfDeclaration("{", &service_location)) return false;
  while (!TryConsumeEndOfDeclaration("}", nullptr)) {
    if (AtEnd()) {
      RecordError("Reached end of input in service definition (missing '}').");
      return false;
    }
    if (!ParseServiceStatement(service, service_location)) {
      SkipStatement();
    }
  }
  return true;
}

// Anything but ";" and "option" has to be a method. It is added to the service before it is read,
// so a method that fails stays in the list, incomplete, and Parse returns false.
bool Parser::ParseServiceStatement(ServiceDescriptorKest* service,
                                   const LocationRecorder& service_location) {
  if (TryConsumeEndOfDeclaration(";", nullptr)) return true;
  if (LookingAt("option")) {
    LocationRecorder location(service_location,
                              ServiceDescriptorKest::kOptionsFieldNumber);
    return ParseOption(
        service->mutable_options()->mutable_uninterpreted_option(), location,
        kOptionStatement);
  }
  LocationRecorder location(service_location,
                            ServiceDescriptorKest::kMethodFieldNumber,
                            service->method_size());
  return ParseServiceMethod(service->add_method(), location);
}

// "rpc Watch(Query) returns (stream Event);" sets the name "Watch", the input type "Query", the
// output type "Event" and server streaming. Client streaming stays unset, since a flag is written
// only where the word "stream" is found.
bool Parser::ParseServiceMethod(MethodDescriptorKest* method,
                                const LocationRecorder& method_location) {
  if (!Consume("rpc")) return false;
  {
    LocationRecorder location(method_location,
                              MethodDescriptorKest::kNameFieldNumber);
    location.RecordLegacyLocation(method, DescriptorPoolErrorCollector::NAME);
    std::string name;
    if (!ConsumeIdentifier(&name, "Expected method name.")) return false;
    method->set_name(std::move(name));
  }

  if (!Consume("(")) return false;
  {
    // The recorder in this branch ends right after the word, so the location of the type that
    // follows starts at the type itself.
    if (LookingAt("stream")) {
      LocationRecorder location(
          method_location, MethodDescriptorKest::kClientStreamingFieldNumber);
      location.RecordLegacyLocation(method,
                                    DescriptorPoolErrorCollector::OTHER);
      method->set_client_streaming(true);
      input_->Next();
    }
    LocationRecorder location(method_location,
                              MethodDescriptorKest::kInputTypeFieldNumber);
    location.RecordLegacyLocation(method,
                                  DescriptorPoolErrorCollector::INPUT_TYPE);
    std::string input_type;
    // A primitive type is reported here but accepted as a name, so the rest of the method is still
    // read.
    if (!ParseUserDefinedType(&input_type)) return false;
    method->set_input_type(std::move(input_type));
  }
  if (!Consume(")")) return false;

  if (!Consume("returns")) return false;
  if (!Consume("(")) return false;
  {
    if (LookingAt("stream")) {
      LocationRecorder location(
          method_location, MethodDescriptorKest::kServerStreamingFieldNumber);
      location.RecordLegacyLocation(method,
                                    DescriptorPoolErrorCollector::OTHER);
      method->set_server_streaming(true);
      input_->Next();
    }
    LocationRecorder location(method_location,
                              MethodDescriptorKest::kOutputTypeFieldNumber);
    location.RecordLegacyLocation(method,
                                  DescriptorPoolErrorCollector::OUTPUT_TYPE);
    std::string output_type;
    if (!ParseUserDefinedType(&output_type)) return false;
    method->set_output_type(std::move(output_type));
  }
  if (!Consume(")")) return false;

  // A body in braces takes the place of the ";". If one is written after the body all the same,
  // the service reads it as an empty statement.
  if (LookingAt("{")) {
    return ParseMethodOptions(method, method_location);
  }
  return ConsumeEndOfDeclaration(";", &method_location);
}

bool Parser::ParseMethodOptions(MethodDescriptorKest* method,
                                const LocationRecorder& method_location) {
  // The comments of the method are attached at this brace, as they are at the ";" of a method
  // without a body.
  if (!ConsumeEndOfDeclaration("{", &method_location)) return false;
  while (!TryConsumeEndOfDeclaration("}", nullptr)) {
    if (AtEnd()) {
      RecordError("Reached end of input in method options (missing '}').");
      return false;
    }
    if (TryConsumeEndOfDeclaration(";", nullptr)) continue;

    LocationRecorder location(method_location,
                              MethodDescriptorKest::kOptionsFieldNumber);
    // A bad option is skipped here and does not make the method fail, so the service goes on
    // behind the closing brace.
    if (!ParseOption(method->mutable_options()->mutable_uninterpreted_option(),
                     location, kOptionStatement)) {
      SkipStatement();
    }
  }
  return true;
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
