// The text format parser: a recursive-descent parser over the tokenizer.

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "orvane/kestrium/any.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/text_format.h"
#include "orvane/kestrium/utf8_validity_internal.h"

namespace orvane {
namespace kestrium {

namespace {

// Turns text-format input into a message by recursive descent over a tokenizer, filling fields
// through reflection as they are read. The parser entry points wrap the input in a stream, build
// one run object with the caller's options, and let it drive the loop from field to value to
// nested message. Reports from the tokenizer and from the grammar code meet in one error flag,
// which decides the result together with a final check for required fields. A run's state is the
// current token, the remaining nesting budget and the location tree for the message being read.
constexpr int64_t kMaxInputSize = INT_MAX;

// True on the 1st, 2nd, 4th, 8th, ... call with the same counter.
bool AtPowerOfTwo(std::atomic<uint64_t>* counter) {
  // fetch_add returns the old count, so adding 1 gives this call's own number, starting at 1.
  // Relaxed order is enough because no other data is published through the counter.
  const uint64_t n = counter->fetch_add(1, std::memory_order_relaxed) + 1;
  // A power of two has one bit set, and subtracting 1 clears that bit and sets the ones below it.
  // For n = 4, 4 & 3 is 0 and the call returns true; for n = 6, 6 & 5 is 4 and it returns false.
  return (n & (n - 1)) == 0;
}

// These counters are shared by all runs in the process, so log throttling spans parses and threads
// instead of starting over with each parser.
std::atomic<uint64_t> warnings_with_position{0};
std::atomic<uint64_t> warnings_without_position{0};

}  // namespace

// ============================================================================
// ParseInfoTree
// ============================================================================

void TextFormat::ParseInfoTree::RecordLocation(const FieldDescriptor* field,
                                               ParseLocationRange range) {
  // The index into this list counts occurrences of the field in the text, not elements. A run
  // records once per finished field, so "f: [1, 2]" adds one range while "f: 1 f: 2" adds two.
  locations_[field].push_back(range);
}

// Adds a new child tree for one more message value of the field. The trees are held by unique_ptr,
// so the returned raw pointer stays valid when the vector grows; the run keeps that pointer while
// it reads the nested message.
TextFormat::ParseInfoTree* TextFormat::ParseInfoTree::CreateNested(
    const FieldDescriptor* field) {
  auto& trees = nested_[field];
  trees.push_back(std::make_unique<ParseInfoTree>());
  return trees.back().get();
}

TextFormat::ParseLocationRange TextFormat::ParseInfoTree::GetLocationRange(
    const FieldDescriptor* field, int index) const {
  // -1 stands for "no index" and is read as the first entry. Other negative values are caught by
  // the range check below, before the index is used.
  if (index == -1) index = 0;
  auto it = locations_.find(field);
  if (it == locations_.end() || index < 0 ||
      index >= static_cast<int>(it->second.size())) {
    // An unknown field or an index out of range gives a default-constructed range rather than an
    // error, so callers need not check first whether the field was present in the input.
    return ParseLocationRange();
  }
  return it->second[index];
}

TextFormat::ParseInfoTree* TextFormat::ParseInfoTree::GetTreeForNested(
    const FieldDescriptor* field, int index) const {
  if (index == -1) index = 0;
  auto it = nested_.find(field);
  if (it == nested_.end() || index < 0 ||
      index >= static_cast<int>(it->second.size())) {
    // Null means that no nested message was recorded for this field at this index. Otherwise the
    // tree returned is still owned by this one.
    return nullptr;
  }
  return it->second[index].get();
}

// ============================================================================
// ParserImpl
// ============================================================================

// One parse run over one input.
class TextFormat::Parser::ParserImpl {
 public:
  // Decides what happens when a singular field, or a second member of the same oneof, is given
  // again: either the later value is applied, or the run fails.
  enum SingularOverwritePolicy {
    ALLOW_SINGULAR_OVERWRITES,
    FORBID_SINGULAR_OVERWRITES,
  };

  ParserImpl(const Descriptor* root_message_type,
             io::ZeroCopyInputStream* input_stream,
             io::ErrorCollector* error_collector, const Finder* finder,
             ParseInfoTree* parse_info_tree, SingularOverwritePolicy policy,
             bool allow_case_insensitive_field, bool allow_unknown_field,
             bool allow_unknown_extension, bool allow_unknown_enum,
             bool allow_field_number, bool allow_relaxed_whitespace,
             bool allow_partial, int recursion_limit,
             UnsetFieldsMetadata* no_op_fields)
      : error_collector_(error_collector),
        finder_(finder),
        parse_info_tree_(parse_info_tree),
        tokenizer_error_collector_(this),
        tokenizer_(input_stream, &tokenizer_error_collector_),
        root_message_type_(root_message_type),
        singular_overwrite_policy_(policy),
        allow_case_insensitive_field_(allow_case_insensitive_field),
        allow_unknown_field_(allow_unknown_field),
        allow_unknown_extension_(allow_unknown_extension),
        allow_unknown_enum_(allow_unknown_enum),
        allow_field_number_(allow_field_number),
        allow_partial_(allow_partial),
        initial_recursion_limit_(recursion_limit),
        recursion_limit_(recursion_limit),
        no_op_fields_(no_op_fields) {
    // The tokenizer must be configured before the first Next() below, since that call already
    // scans a token under these settings.
    tokenizer_.SetAllowFloatSuffix(true);
    // With shell comments, the text from "#" to the end of the line is skipped by the tokenizer
    // and never reaches the grammar code.
    tokenizer_.SetCommentStyle(io::Tokenizer::kShellComments);
    if (allow_relaxed_whitespace) {
      tokenizer_.SetRequireSpaceAfterNumber(false);
      tokenizer_.SetAllowMultilineStrings(true);
    }
    // Loads the first token, since the tokenizer starts in front of the input and the consuming
    // methods look at the current token. An error found here is already recorded: the body runs
    // after all members, had_errors_ included, are initialized.
    tokenizer_.Next();
  }

  // The collector member holds a pointer to its enclosing run and the tokenizer holds a pointer to
  // that collector, so a copy would report into the object it was copied from.
  ParserImpl(const ParserImpl&) = delete;
  ParserImpl& operator=(const ParserImpl&) = delete;

  // Reads fields up to the end of the input.
  bool Parse(Message* output) {
    while (!LookingAtType(io::Tokenizer::kEnd)) {
      if (!ConsumeField(output)) return false;
    }
    // Reaching the end is not enough for success. The tokenizer can report a bad token and still
    // go on, so the flag is checked as well. Empty input runs no iteration and succeeds if nothing
    // was reported.
    return !had_errors_;
  }

  // Reads one value of `field` and requires the input to end there.
  bool ParseField(const FieldDescriptor* field, Message* output) {
    bool ok;
    // Message values need braces and a nested tree, so they take a different path from scalars.
    // Either way one value is read: for a repeated field that means one added element, and a
    // bracketed list is not accepted here.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      ok = ConsumeFieldMessage(output, output->GetReflection(), field);
    } else {
      ok = ConsumeFieldValue(output, output->GetReflection(), field);
    }
    // No separator is taken after the value, so "5" is accepted for an integer field while "5;"
    // fails on the leftover token.
    return ok && LookingAtType(io::Tokenizer::kEnd) && !had_errors_;
  }

  // The flag is set before the report is passed on, so the run fails whether or not a collector is
  // present. Positions are zero-based, and the log output adds 1 to both parts. A negative line
  // means that the message belongs to no place in the input.
  void ReportError(int line, int column, absl::string_view message) {
    had_errors_ = true;
    if (error_collector_ != nullptr) {
      error_collector_->RecordError(line, column, message);
      return;
    }
    if (line >= 0) {
      KESTRIUM_LOG(ERROR) << "Error parsing text-format "
                          << root_message_type_->full_name() << ": "
                          << (line + 1) << ":" << (column + 1) << ": "
                          << message;
    } else {
      KESTRIUM_LOG(ERROR) << "Error parsing text-format "
                          << root_message_type_->full_name() << ": "
                          << message;
    }
  }

  // Warnings leave had_errors_ alone, so they do not change the result. A collector receives all
  // of them; without one, the log gets the 1st, 2nd, 4th, 8th and so on, counted separately for
  // messages with and without a position.
  void ReportWarning(int line, int column, absl::string_view message) {
    if (error_collector_ != nullptr) {
      error_collector_->RecordWarning(line, column, message);
      return;
    }
    if (line >= 0) {
      if (AtPowerOfTwo(&warnings_with_position)) {
        KESTRIUM_LOG(WARNING) << "Warning parsing text-format "
                              << root_message_type_->full_name() << ": "
                              << (line + 1) << ":" << (column + 1) << ": "
                              << message;
      }
    } else if (AtPowerOfTwo(&warnings_without_position)) {
      KESTRIUM_LOG(WARNING) << "Warning parsing text-format "
                            << root_message_type_->full_name() << ": "
                            << message;
    }
  }

 private:
  // Forwards the tokenizer's reports to the run.
  class ParserErrorCollector final : public io::ErrorCollector {
   public:
    // The pointer may be stored while the run is still under construction, as it is not used until
    // the tokenizer reports something.
    explicit ParserErrorCollector(ParserImpl* parser) : parser_(parser) {}
    void RecordError(int line, int column, absl::string_view message) override {
      parser_->ReportError(line, column, message);
    }
    void RecordWarning(int line, int column,
                       absl::string_view message) override {
      parser_->ReportWarning(line, column, message);
    }

   private:
    ParserImpl* const parser_;
  };

  // Uses the position of the current token. A caller that has already moved past the offending
  // token has to pass a saved position to the three-argument form instead.
  void ReportError(absl::string_view message) {
    ReportError(tokenizer_.CurrentToken().line,
                tokenizer_.CurrentToken().column, message);
  }
  void ReportWarning(absl::string_view message) {
    ReportWarning(tokenizer_.CurrentToken().line,
                  tokenizer_.CurrentToken().column, message);
  }

  // ---- Finder defaults ------------------------------------------------------

  const FieldDescriptor* FindExtension(Message* message,
                                       const std::string& name) const {
    // A finder set by the caller replaces the default one completely: when it returns null, the
    // name counts as unknown and the default finder is not asked. The two lookups after this one
    // work the same way.
    if (finder_ != nullptr) return finder_->FindExtension(message, name);
    return default_finder_.FindExtension(message, name);
  }
  const FieldDescriptor* FindExtensionByNumber(const Descriptor* descriptor,
                                               int number) const {
    if (finder_ != nullptr) {
      return finder_->FindExtensionByNumber(descriptor, number);
    }
    return default_finder_.FindExtensionByNumber(descriptor, number);
  }
  const Descriptor* FindAnyType(const Message& message,
                                const std::string& prefix,
                                const std::string& name) const {
    if (finder_ != nullptr) return finder_->FindAnyType(message, prefix, name);
    return default_finder_.FindAnyType(message, prefix, name);
  }
  MessageFactory* FindFactory(const FieldDescriptor* field) const {
    // Null means that the caller set no finder or that its finder named no factory. Code that
    // calls the factory directly must replace null first, as the Any branch does.
    return finder_ != nullptr ? finder_->FindExtensionFactory(field) : nullptr;
  }

  // ---- Fields -------------------------------------------------------------

  bool ConsumeField(Message* message) {
    const Reflection* reflection = message->GetReflection();
    const Descriptor* descriptor = message->GetDescriptor();
    // Saved before any token is consumed, because the field's recorded range has to start at its
    // name or at its opening bracket.
    const int start_line = tokenizer_.CurrentToken().line;
    const int start_column = tokenizer_.CurrentToken().column;

    const FieldDescriptor* any_type_url_field;
    const FieldDescriptor* any_value_field;
    // The order of the two conditions matters. TryConsume moves the tokenizer, so it may run only
    // once the message is known to be an Any; for other messages the "[" must stay in place for
    // the extension branch below.
    if (internal::GetAnyFieldDescriptors(*message, &any_type_url_field,
                                         &any_value_field) &&
        TryConsume("[")) {
      return ConsumeAnyField(message, reflection, any_type_url_field,
                             any_value_field);
    }

    std::string field_name;
    bool reserved_field = false;
    const FieldDescriptor* field = nullptr;
    if (TryConsume("[")) {
      if (!ConsumeFullTypeName(&field_name)) return false;
      if (!Consume("]")) return false;
      field = FindExtension(message, field_name);
      if (field == nullptr) {
        // Either option lets an unknown extension through, while an unknown ordinary field further
        // down needs allow_unknown_field_. After the warning, field stays null and the value is
        // skipped.
        if (!allow_unknown_field_ && !allow_unknown_extension_) {
          ReportError(absl::StrCat(
              "Extension \"", field_name,
              "\" is not defined or is not an extension of \"",
              descriptor->full_name(), "\"."));
          return false;
        }
        ReportWarning(absl::StrCat(
            "Ignoring extension \"", field_name,
            "\" which is not defined or is not an extension of \"",
            descriptor->full_name(), "\"."));
      }
    } else {
      if (!ConsumeIdentifier(&field_name)) return false;
      int32_t field_number;
      // With numbers allowed, a name that parses as an int32 is looked up by number and never by
      // name. Extension ranges are tested first, then reserved numbers; the remaining numbers are
      // looked up as regular fields.
      if (allow_field_number_ && absl::SimpleAtoi(field_name, &field_number)) {
        if (descriptor->IsExtensionNumber(field_number)) {
          field = FindExtensionByNumber(descriptor, field_number);
        } else if (descriptor->IsReservedNumber(field_number)) {
          reserved_field = true;
        } else {
          field = descriptor->FindFieldByNumber(field_number);
        }
      } else {
        field = descriptor->FindFieldByName(field_name);
        const std::string lower_field_name = absl::AsciiStrToLower(field_name);
        if (field == nullptr) {
          // A group may be named by its type.
          field = descriptor->FindFieldByName(lower_field_name);
          // The lowercase match counts only if the field is group-like and the text is exactly its
          // type name. For a group of type "MyGroup" whose field is "mygroup", "MyGroup" is
          // accepted, but "MYGROUP" is dropped here and can match only through the
          // case-insensitive lookup.
          if (field != nullptr &&
              !(internal::cpp::IsGroupLike(*field) &&
                field->message_type()->name() == field_name)) {
            field = nullptr;
          }
        }
        if (field == nullptr && allow_case_insensitive_field_) {
          field = descriptor->FindFieldByLowercaseName(lower_field_name);
        }
        if (field == nullptr) {
          // Reserved names and numbers are skipped with neither an error nor a warning, even when
          // unknown fields are forbidden, so text that still carries a removed field can be read.
          reserved_field = descriptor->IsReservedName(field_name);
        }
      }
      if (field == nullptr && !reserved_field) {
        const std::string text =
            absl::StrCat("Message type \"", descriptor->full_name(),
                         "\" has no field named \"", field_name, "\".");
        if (!allow_unknown_field_) {
          ReportError(text);
          return false;
        }
        ReportWarning(text);
      }
    }

    if (field == nullptr) {
      // An unknown or reserved field: skip what it holds.
      if (TryConsume(":") && !LookingAt("{") && !LookingAt("<")) {
        if (!SkipFieldValue()) return false;
      } else {
        if (!SkipFieldMessage()) return false;
      }
      if (!TryConsume(";")) TryConsume(",");
      return true;
    }

    if (field->options().deprecated()) {
      ReportWarning(absl::StrCat("text format contains deprecated field \"",
                                 field_name, "\""));
    }

    // Must run before the value is read, since setting the field would make HasField true for the
    // first occurrence as well. Parse clears the output beforehand, so under this policy a field
    // found set was set by the same input.
    if (singular_overwrite_policy_ == FORBID_SINGULAR_OVERWRITES) {
      if (!field->is_repeated() && reflection->HasField(*message, field)) {
        ReportError(absl::StrCat("Non-repeated field \"", field_name,
                                 "\" is specified multiple times."));
        return false;
      }
      const OneofDescriptor* oneof = field->containing_oneof();
      // The same field given twice was already refused above, so a oneof that is set at this point
      // holds a different member, whose name goes into the message.
      if (oneof != nullptr && reflection->HasOneof(*message, oneof)) {
        const FieldDescriptor* other =
            reflection->GetOneofFieldDescriptor(*message, oneof);
        ReportError(absl::StrCat("Field \"", field_name,
                                 "\" is specified along with field \"",
                                 other->name(), "\", another member of oneof \"",
                                 oneof->name(), "\"."));
        return false;
      }
    }

    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The colon is optional before a message value, so "f { }" and "f: { }" are equal; scalars
      // require it in the branch below.
      const bool consumed_colon = TryConsume(":");
      if (consumed_colon && IsWeak(field) &&
          LookingAtType(io::Tokenizer::kString)) {
        // A weak field may hold its message in encoded form.
        std::string encoded;
        if (!ConsumeString(&encoded)) return false;
        reflection->MutableMessage(message, field, FindFactory(field))
            ->ParsePartialFromString(encoded);
        return FinishField(field, start_line, start_column);
      }
    } else {
      if (!Consume(":")) return false;
    }

    // A repeated field may be given as a list or one value at a time. "[]" is valid and adds
    // nothing. After a comma another value is required, so "[1, 2]" works and "[1, 2,]" fails at
    // the closing bracket.
    if (field->is_repeated() && TryConsume("[")) {
      if (!TryConsume("]")) {
        while (true) {
          if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (!ConsumeFieldMessage(message, reflection, field)) return false;
          } else {
            if (!ConsumeFieldValue(message, reflection, field)) return false;
          }
          if (TryConsume("]")) break;
          if (!Consume(",")) return false;
        }
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!ConsumeFieldMessage(message, reflection, field)) return false;
    } else {
      if (!ConsumeFieldValue(message, reflection, field)) return false;
    }
    return FinishField(field, start_line, start_column);
  }

  static bool IsWeak(const FieldDescriptor* field) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return field->options().weak();
#pragma GCC diagnostic pop
  }

  // The optional separator, then the field's location.
  bool FinishField(const FieldDescriptor* field, int start_line,
                   int start_column) {
    if (!TryConsume(";")) TryConsume(",");
    if (parse_info_tree_ != nullptr) {
      // The separator has already been taken, so the previous token is the ";" or "," if there was
      // one and the last token of the value if not. In "f: 1;" the range therefore covers the
      // semicolon.
      const io::Tokenizer::Token& last = tokenizer_.PreviousToken();
      parse_info_tree_->RecordLocation(
          field, ParseLocationRange(ParseLocation(start_line, start_column),
                                    ParseLocation(last.line, last.end_column)));
    }
    return true;
  }

  // "[prefix/pkg.Type] { ... }" inside an `Any`, after the "[".
  bool ConsumeAnyField(Message* message, const Reflection* reflection,
                       const FieldDescriptor* type_url_field,
                       const FieldDescriptor* value_field) {
    std::string prefix;
    std::string full_type_name;
    if (!ConsumeAnyTypeUrl(&full_type_name, &prefix)) return false;
    if (!Consume("]")) return false;
    // As with other message values, the colon before the body is optional.
    TryConsume(":");
    // The prefix already ends in its slash, so plain joining restores the URL as written:
    // "prefix/" and "pkg.Type" give "prefix/pkg.Type".
    const std::string type_url = absl::StrCat(prefix, full_type_name);
    const Descriptor* value_descriptor =
        FindAnyType(*message, prefix, full_type_name);
    MessageFactory* factory = FindFactory(value_field);
    // The factory is called directly below, so a null one has to be replaced before GetPrototype.
    if (factory == nullptr) factory = MessageFactory::generated_factory();
    const Message* prototype = value_descriptor == nullptr
                                   ? nullptr
                                   : factory->GetPrototype(value_descriptor);
    // Covers both an unknown type name and a factory that has no prototype for the descriptor. The
    // check comes before New(), which would otherwise be called on null.
    if (prototype == nullptr) {
      ReportError(absl::StrCat("Could not find type \"", type_url,
                               "\" stored in orvane.kestrium.Any."));
      return false;
    }
    std::string serialized;
    {
      // The body is parsed into a temporary message of the named type, because the Any itself
      // stores only a type URL and encoded bytes. The temporary can go once it has been
      // serialized.
      std::unique_ptr<Message> value(prototype->New());
      if (!ConsumeMessage(value.get(), nullptr)) return false;
      if (allow_partial_) {
        value->SerializePartialToString(&serialized);
      } else {
        // Required fields of the inner message have to be checked here. Once they are encoded in
        // the value field, the final check on the outer message sees only bytes and could not find
        // what is missing.
        if (!value->IsInitialized()) {
          std::vector<std::string> missing;
          value->FindInitializationErrors(&missing);
          ReportError(absl::StrCat(
              "Value of type \"", value_descriptor->full_name(),
              "\" stored in orvane.kestrium.Any has missing required fields: ",
              absl::StrJoin(missing, ", ")));
          return false;
        }
        value->SerializePartialToString(&serialized);
      }
    }
    // Either half being set counts as a repeat, so an expanded form cannot follow a plain type URL
    // or value in the same message when overwrites are forbidden.
    if (singular_overwrite_policy_ == FORBID_SINGULAR_OVERWRITES &&
        (reflection->HasField(*message, type_url_field) ||
         reflection->HasField(*message, value_field))) {
      ReportError("Non-repeated Any specified multiple times.");
      return false;
    }
    reflection->SetString(message, type_url_field, type_url);
    reflection->SetString(message, value_field, std::move(serialized));
    return true;
  }

  // A message value of `field`.
  bool ConsumeFieldMessage(Message* message, const Reflection* reflection,
                           const FieldDescriptor* field) {
    ParseInfoTree* parent = parse_info_tree_;
    // While the value is read, parse_info_tree_ points at a new child, so fields inside it record
    // their locations there. A repeated field gets one child per element, in input order.
    if (parent != nullptr) parse_info_tree_ = parent->CreateNested(field);
    MessageFactory* factory = FindFactory(field);
    Message* sub = field->is_repeated()
                       ? reflection->AddMessage(message, field, factory)
                       : reflection->MutableMessage(message, field, factory);
    const bool ok = ConsumeMessage(sub, field);
    // Restored before the result is looked at, so the pointer is right on failure too. Fields that
    // follow would otherwise be recorded under the nested message.
    parse_info_tree_ = parent;
    return ok;
  }

  // "{ fields }" or "< fields >" into `message`, drawing one level from the
  // recursion budget.
  bool ConsumeMessage(Message* message, const FieldDescriptor* /*field*/) {
    // The level is taken before the body is read, which bounds the depth of the C++ call stack. It
    // is given back only on success; a failure ends the whole run, so the count no longer matters
    // then.
    if (!TakeRecursionLevel()) return false;
    std::string delimiter;
    if (!ConsumeMessageDelimiter(&delimiter)) return false;
    // The loop stops at either closing token, and the Consume below then demands the one that
    // matches the opening. "{ a: 1 >" is thus refused with a message that expects "}". At the end
    // of the input ConsumeField fails, so the loop cannot spin there.
    while (!LookingAt(">") && !LookingAt("}")) {
      if (!ConsumeField(message)) return false;
    }
    if (!Consume(delimiter)) return false;
    ++recursion_limit_;
    return true;
  }

  bool TakeRecursionLevel() {
    // With a limit of 2, "a { b { } }" takes the budget from 2 to 1 to 0 and passes, while a third
    // nested message finds 0 and fails. The outermost message is not counted, since Parse reads
    // its fields without coming through here.
    if (recursion_limit_ <= 0) {
      ReportError(absl::StrCat(
          "Message is too deep, the parser exceeded the configured recursion "
          "limit of ",
          initial_recursion_limit_, "."));
      return false;
    }
    --recursion_limit_;
    return true;
  }

  bool ConsumeMessageDelimiter(std::string* delimiter) {
    // Stores the closing token that belongs to the opening one, so the caller can insist on a
    // matching pair.
    if (TryConsume("<")) {
      *delimiter = ">";
      return true;
    }
    if (!Consume("{")) return false;
    *delimiter = "}";
    return true;
  }

  // Whether a value assigned to singular `field` is a no-op to record
  // instead of setting it.
  template <typename T>
  bool IsNoOp(const Message& message, const Reflection* reflection,
              const FieldDescriptor* field, const T& value,
              const T& default_value) {
    // Applies only if the caller asked for this record, and only to singular fields without
    // presence, where assigning the default to an unset field leaves no trace in the message.
    if (no_op_fields_ == nullptr || field->is_repeated() ||
        field->has_presence()) {
      return false;
    }
    // A field that already holds another value must still be overwritten. On an empty message "n:
    // 0" is recorded and not set; in "n: 5 n: 0" the second assignment finds the field set and
    // really stores 0.
    if (!(value == default_value) || reflection->HasField(message, field)) {
      return false;
    }
    no_op_fields_->ids_.insert(
        UnsetFieldsMetadata::GetUnsetFieldId(message, field));
    return true;
  }

  bool ConsumeFieldValue(Message* message, const Reflection* reflection,
                         const FieldDescriptor* field) {
    const bool repeated = field->is_repeated();
// VALUE is expanded more than once, so it must be an expression without side effects. VALUE and
// DEFAULT must also have the same type, because IsNoOp deduces a single T from both.
#define KESTRIUM_SET_FIELD(METHOD, VALUE, DEFAULT)                         \
  do {                                                                     \
    if (repeated) {                                                        \
      reflection->Add##METHOD(message, field, VALUE);                      \
    } else if (!IsNoOp(*message, reflection, field, VALUE, DEFAULT)) {     \
      reflection->Set##METHOD(message, field, VALUE);                      \
    }                                                                      \
  } while (0)

    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        int64_t value;
        // The limit is that of the positive side; ConsumeSignedInteger allows one more after a
        // minus. The result therefore fits int32 and the cast below loses nothing.
        if (!ConsumeSignedInteger(&value, INT32_MAX)) return false;
        KESTRIUM_SET_FIELD(Int32, static_cast<int32_t>(value),
                           field->default_value_int32());
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint64_t value;
        if (!ConsumeUnsignedInteger(&value, UINT32_MAX)) return false;
        KESTRIUM_SET_FIELD(UInt32, static_cast<uint32_t>(value),
                           field->default_value_uint32());
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t value;
        if (!ConsumeSignedInteger(&value, INT64_MAX)) return false;
        KESTRIUM_SET_FIELD(Int64, value, field->default_value_int64());
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t value;
        if (!ConsumeUnsignedInteger(&value, UINT64_MAX)) return false;
        KESTRIUM_SET_FIELD(UInt64, value, field->default_value_uint64());
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        double value;
        if (!ConsumeDouble(&value)) return false;
        // Narrowed before the comparison, so the bits compared with the default are those of the
        // float that would be stored.
        const float f = io::SafeDoubleToFloat(value);
        // Compared by bits, so that -0.0 is not taken for the default.
        if (repeated) {
          reflection->AddFloat(message, field, f);
        } else if (!IsNoOp(*message, reflection, field, FloatBits(f),
                           FloatBits(field->default_value_float()))) {
          reflection->SetFloat(message, field, f);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double value;
        if (!ConsumeDouble(&value)) return false;
        if (repeated) {
          reflection->AddDouble(message, field, value);
        } else if (!IsNoOp(*message, reflection, field, DoubleBits(value),
                           DoubleBits(field->default_value_double()))) {
          reflection->SetDouble(message, field, value);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // The position is saved because ConsumeString moves past the literal, and an encoding
        // error should point at its start rather than at the next token.
        const int line = tokenizer_.CurrentToken().line;
        const int column = tokenizer_.CurrentToken().column;
        std::string value;
        if (!ConsumeString(&value)) return false;
        // Fields of type bytes share this C++ type, so the declared type is tested too; their
        // content is taken without an encoding check.
        if (field->type() == FieldDescriptor::TYPE_STRING &&
            field->requires_utf8_validation() &&
            !internal::IsValidUtf8(value.data(), value.size())) {
          ReportError(line, column,
                      absl::StrCat("String field '", field->full_name(),
                                   "' contains invalid UTF-8 data when "
                                   "parsing a kestrium. Use the 'bytes' type "
                                   "if you intend to send raw bytes. "));
          return false;
        }
        if (repeated) {
          reflection->AddString(message, field, std::move(value));
        } else if (!IsNoOp(*message, reflection, field, value,
                           field->default_value_string())) {
          reflection->SetString(message, field, std::move(value));
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        bool value;
        if (LookingAtType(io::Tokenizer::kInteger)) {
          uint64_t number;
          // A maximum of 1 makes "2" fail as out of range, which leaves 0 and 1 as the numeric
          // forms. Among words, only the six spellings below are known, so "TRUE" is refused.
          if (!ConsumeUnsignedInteger(&number, 1)) return false;
          value = number == 1;
        } else {
          std::string text;
          if (!ConsumeIdentifier(&text)) return false;
          if (text == "true" || text == "True" || text == "t") {
            value = true;
          } else if (text == "false" || text == "False" || text == "f") {
            value = false;
          } else {
            ReportError(absl::StrCat("Invalid value for boolean field \"",
                                     field->name(), "\". Value: \"", text,
                                     "\"."));
            return false;
          }
        }
        KESTRIUM_SET_FIELD(Bool, value, field->default_value_bool());
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        std::string value;
        const EnumDescriptor* enum_type = field->enum_type();
        const EnumValueDescriptor* enum_value = nullptr;
        bool by_number = false;
        int64_t number = 0;
        if (LookingAtType(io::Tokenizer::kIdentifier)) {
          if (!ConsumeIdentifier(&value)) return false;
          enum_value = enum_type->FindValueByName(value);
        } else if (LookingAt("-") || LookingAtType(io::Tokenizer::kInteger)) {
          if (!ConsumeSignedInteger(&number, INT32_MAX)) return false;
          by_number = true;
          value = absl::StrCat(number);
          enum_value = enum_type->FindValueByNumber(static_cast<int>(number));
        } else {
          ReportError(absl::StrCat("Expected integer or identifier, got: ",
                                   tokenizer_.CurrentToken().text));
          return false;
        }
        if (enum_value == nullptr) {
          // An open enum keeps a number that has no name, stored as a plain integer. A closed
          // enum, or an unknown name, goes on to the error or warning below.
          if (by_number && !field->legacy_enum_field_treated_as_closed()) {
            KESTRIUM_SET_FIELD(EnumValue, static_cast<int>(number),
                               field->default_value_enum()->number());
            break;
          }
          const std::string text =
              absl::StrCat("Unknown enumeration value of \"", value,
                           "\" for field \"", field->name(), "\".");
          if (!allow_unknown_enum_) {
            ReportError(text);
            return false;
          }
          ReportWarning(text);
          // The value is dropped but parsing continues, so a singular field stays as it was and a
          // list gets shorter: with BAD unknown, "[A, BAD, B]" adds two elements.
          return true;
        }
        if (repeated) {
          // Known values are set through their descriptor, whether the text gave a name or a
          // number.
          reflection->AddEnum(message, field, enum_value);
        } else if (!IsNoOp(*message, reflection, field, enum_value->number(),
                           field->default_value_enum()->number())) {
          reflection->SetEnum(message, field, enum_value);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Message values are read by ConsumeFieldMessage.
        ReportError(absl::StrCat("Expected \"{\", found \"",
                                 tokenizer_.CurrentToken().text, "\"."));
        return false;
    }
#undef KESTRIUM_SET_FIELD
    return true;
  }

  static uint32_t FloatBits(float f) {
    // Copying the bytes is the defined way to view a float as an integer. As integers, 0.0 and
    // -0.0 differ, and a NaN equals another with the same bits, neither of which holds for the
    // floating-point ==.
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
  }
  static uint64_t DoubleBits(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
  }

  // ---- Skipping -----------------------------------------------------------

  bool SkipField() {
    std::string name;
    // Follows the shape of ConsumeField but looks nothing up, since the type of the enclosing
    // message is unknown. Dots and slashes may come in any mix, because an extension and an Any
    // type cannot be told apart here.
    if (TryConsume("[")) {
      // An extension name or a type URL.
      if (!ConsumeIdentifier(&name)) return false;
      while (LookingAt(".") || LookingAt("/")) {
        tokenizer_.Next();
        if (!ConsumeIdentifier(&name)) return false;
      }
      if (!Consume("]")) return false;
    } else {
      if (!ConsumeIdentifier(&name)) return false;
    }
    if (TryConsume(":") && !LookingAt("{") && !LookingAt("<")) {
      if (!SkipFieldValue()) return false;
    } else {
      if (!SkipFieldMessage()) return false;
    }
    if (!TryConsume(";")) TryConsume(",");
    return true;
  }

  bool SkipFieldMessage() {
    // Skipped messages draw on the same budget as parsed ones, so deep nesting inside an unknown
    // field meets the same limit.
    if (!TakeRecursionLevel()) return false;
    std::string delimiter;
    if (!ConsumeMessageDelimiter(&delimiter)) return false;
    while (!LookingAt(">") && !LookingAt("}")) {
      if (!SkipField()) return false;
    }
    if (!Consume(delimiter)) return false;
    ++recursion_limit_;
    return true;
  }

  bool SkipFieldValue() {
    // Values take a level too, because lists may nest. Skipping "[1]" needs two levels, one for
    // the list and one for its element. Each successful return below gives the level back.
    if (!TakeRecursionLevel()) return false;
    // Adjacent string literals form one value, as in ConsumeString, so the whole run of them is
    // skipped.
    if (LookingAtType(io::Tokenizer::kString)) {
      while (LookingAtType(io::Tokenizer::kString)) tokenizer_.Next();
      ++recursion_limit_;
      return true;
    }
    if (TryConsume("[")) {
      if (!TryConsume("]")) {
        while (true) {
          // An element that opens with a bracket of a message goes to the message skipper; the
          // rest, nested lists included, come back into this method.
          if (LookingAt("{") || LookingAt("<")) {
            if (!SkipFieldMessage()) return false;
          } else {
            if (!SkipFieldValue()) return false;
          }
          if (TryConsume("]")) break;
          if (!Consume(",")) return false;
        }
      }
      ++recursion_limit_;
      return true;
    }
    // The sign is a separate token and is taken before the kind check, which then applies to the
    // token after it. A string, a list or a message after a minus ends in the error below.
    const bool has_minus = TryConsume("-");
    if (!LookingAtType(io::Tokenizer::kInteger) &&
        !LookingAtType(io::Tokenizer::kFloat) &&
        !LookingAtType(io::Tokenizer::kIdentifier)) {
      ReportError(absl::StrCat("Cannot skip field value, unexpected token: ",
                               tokenizer_.CurrentToken().text));
      return false;
    }
    // Without a sign any identifier may be skipped, since it could be an enum or boolean value.
    // After a minus only the float words make sense, compared in lower case: "-INF" passes and
    // "-foo" fails.
    if (has_minus && LookingAtType(io::Tokenizer::kIdentifier)) {
      const std::string text =
          absl::AsciiStrToLower(tokenizer_.CurrentToken().text);
      if (text != "inf" && text != "infinity" && text != "nan") {
        ReportError(absl::StrCat("Invalid float number: ", text));
        return false;
      }
    }
    tokenizer_.Next();
    ++recursion_limit_;
    return true;
  }

  // ---- Tokens ---------------------------------------------------------------

  bool LookingAt(absl::string_view text) {
    return tokenizer_.CurrentToken().text == text;
  }
  bool LookingAtType(io::Tokenizer::TokenKind kind) {
    return tokenizer_.CurrentToken().kind == kind;
  }

  bool ConsumeIdentifier(std::string* identifier) {
    // Integers count as names when fields may be given by number or when unknown ones are to be
    // skipped, since a skipped field may be written as "12: 5".
    if (LookingAtType(io::Tokenizer::kIdentifier) ||
        ((allow_field_number_ || allow_unknown_field_ ||
          allow_unknown_extension_) &&
         LookingAtType(io::Tokenizer::kInteger))) {
      *identifier = tokenizer_.CurrentToken().text;
      tokenizer_.Next();
      return true;
    }
    ReportError(absl::StrCat("Expected identifier, got: ",
                             tokenizer_.CurrentToken().text));
    return false;
  }

  bool ConsumeFullTypeName(std::string* name) {
    if (!ConsumeIdentifier(name)) return false;
    // Joins the parts with dots and drops the spaces between tokens, so "pkg . Type" yields
    // "pkg.Type".
    while (TryConsume(".")) {
      std::string part;
      if (!ConsumeIdentifier(&part)) return false;
      absl::StrAppend(name, ".", part);
    }
    return true;
  }

  bool ConsumeAnyTypeUrl(std::string* full_type_name, std::string* prefix) {
    if (!ConsumeIdentifier(prefix)) return false;
    while (TryConsume(".")) {
      std::string part;
      if (!ConsumeIdentifier(&part)) return false;
      absl::StrAppend(prefix, ".", part);
    }
    // The slash is required and becomes part of the prefix. For "a.b/pkg.Type" the prefix is
    // "a.b/" and the name is "pkg.Type". A second slash is not taken, so the caller's check for
    // "]" refuses it.
    if (!Consume("/")) return false;
    absl::StrAppend(prefix, "/");
    return ConsumeFullTypeName(full_type_name);
  }

  bool ConsumeString(std::string* text) {
    if (!LookingAtType(io::Tokenizer::kString)) {
      ReportError(absl::StrCat("Expected string, got: ",
                               tokenizer_.CurrentToken().text));
      return false;
    }
    // Cleared once before the loop, since the literals are appended to it: "ab" followed by 'cd'
    // gives abcd.
    text->clear();
    while (LookingAtType(io::Tokenizer::kString)) {
      io::Tokenizer::ParseStringAppend(tokenizer_.CurrentToken().text, text);
      tokenizer_.Next();
    }
    return true;
  }

  bool ConsumeUnsignedInteger(uint64_t* value, uint64_t max_value) {
    if (!LookingAtType(io::Tokenizer::kInteger)) {
      ReportError(absl::StrCat("Expected integer, got: ",
                               tokenizer_.CurrentToken().text));
      return false;
    }
    // On failure the token is not consumed, so the report shows both the text and the position of
    // the number that did not fit.
    if (!io::Tokenizer::ParseInteger(tokenizer_.CurrentToken().text, max_value,
                                     value)) {
      ReportError(absl::StrCat("Integer out of range (",
                               tokenizer_.CurrentToken().text, ")"));
      return false;
    }
    tokenizer_.Next();
    return true;
  }

  // An optional minus and an integer within `max_value` (one more after
  // the minus). The negation is done on the unsigned value, so the most
  // negative value does not overflow.
  bool ConsumeSignedInteger(int64_t* value, uint64_t max_value) {
    const bool negative = TryConsume("-");
    uint64_t magnitude;
    if (!ConsumeUnsignedInteger(&magnitude, max_value + (negative ? 1 : 0))) {
      return false;
    }
    // The largest magnitude, such as 9223372036854775808 for int64, does not fit the signed type,
    // so 1 is subtracted before the cast and again after the negation: -9223372036854775807 - 1.
    // Zero is handled apart, as magnitude - 1 would wrap around.
    if (negative) {
      *value = magnitude == 0 ? 0
                              : -static_cast<int64_t>(magnitude - 1) - 1;
    } else {
      *value = static_cast<int64_t>(magnitude);
    }
    return true;
  }

  bool ConsumeDouble(double* value) {
    const bool negative = TryConsume("-");
    // Bound after the sign has been taken, so it refers to the number itself. The branches below
    // finish with its text before they call Next(), which moves the tokenizer on.
    const io::Tokenizer::Token& token = tokenizer_.CurrentToken();
    if (LookingAtType(io::Tokenizer::kInteger)) {
      const std::string& text = token.text;
      // Refuses octal and hexadecimal spellings such as "017" and "0x1F" for floating-point
      // fields. A lone "0" passes because of the length test.
      if (text.size() > 1 && text[0] == '0') {
        ReportError(absl::StrCat("Expect a decimal number, got: ", text));
        return false;
      }
      uint64_t integer;
      // Integers up to UINT64_MAX are converted from their exact value. A longer one, such as
      // 18446744073709551616, fails that parse and is read as a float instead.
      if (io::Tokenizer::ParseInteger(text, UINT64_MAX, &integer)) {
        *value = static_cast<double>(integer);
      } else {
        *value = io::Tokenizer::ParseFloat(text);
      }
      tokenizer_.Next();
    } else if (LookingAtType(io::Tokenizer::kFloat)) {
      *value = io::Tokenizer::ParseFloat(token.text);
      tokenizer_.Next();
    } else if (LookingAtType(io::Tokenizer::kIdentifier)) {
      const std::string text = absl::AsciiStrToLower(token.text);
      if (text == "inf" || text == "infinity") {
        *value = std::numeric_limits<double>::infinity();
      } else if (text == "nan") {
        *value = std::numeric_limits<double>::quiet_NaN();
      } else {
        ReportError(absl::StrCat("Expected double, got: ", text));
        return false;
      }
      tokenizer_.Next();
    } else {
      ReportError(absl::StrCat("Expected double, got: ", token.text));
      return false;
    }
    // Applied to the finished value, so "-inf" works without a case of its own and "-0" gives
    // -0.0, which the bitwise comparison keeps apart from a default of 0.0.
    if (negative) *value = -*value;
    return true;
  }

  bool TryConsume(absl::string_view value) {
    // The kind is checked so that a string literal is never taken for punctuation or a keyword.
    if (tokenizer_.CurrentToken().text == value &&
        tokenizer_.CurrentToken().kind != io::Tokenizer::kString) {
      tokenizer_.Next();
      return true;
    }
    return false;
  }

  bool Consume(absl::string_view value) {
    // The tokenizer does not move on failure, so the report names the token that was found and
    // gives its position.
    if (TryConsume(value)) return true;
    ReportError(absl::StrCat("Expected \"", value, "\", found \"",
                             tokenizer_.CurrentToken().text, "\"."));
    return false;
  }

  io::ErrorCollector* const error_collector_;
  const Finder* const finder_;
  // Used when finder_ is null.
  const Finder default_finder_;
  // The tree for the message being read now, or null when no locations are wanted.
  // ConsumeFieldMessage swaps it on the way in and out.
  ParseInfoTree* parse_info_tree_;
  // Declared before the tokenizer, which receives its address: members are built in this order and
  // destroyed in reverse, so the collector outlives its user.
  ParserErrorCollector tokenizer_error_collector_;
  io::Tokenizer tokenizer_;
  const Descriptor* const root_message_type_;
  const SingularOverwritePolicy singular_overwrite_policy_;
  const bool allow_case_insensitive_field_;
  const bool allow_unknown_field_;
  const bool allow_unknown_extension_;
  const bool allow_unknown_enum_;
  const bool allow_field_number_;
  const bool allow_partial_;
  const int initial_recursion_limit_;
  // Levels still available; the configured number is kept separately for the error message.
  int recursion_limit_;
  UnsetFieldsMetadata* const no_op_fields_;
  // Once set it is never cleared, so an early error fails the run even if the rest of the input
  // reads well.
  bool had_errors_ = false;
};

// ============================================================================
// Parser
// ============================================================================

TextFormat::Parser::Parser() = default;
TextFormat::Parser::~Parser() = default;

bool TextFormat::Parser::Parse(io::ZeroCopyInputStream* input,
                               Message* output) {
  // Clears the output before reading, which sets this entry point apart from Merge. If the run
  // fails later, the output keeps the fields that were read up to then.
  output->Clear();
  ParserImpl parser(
      output->GetDescriptor(), input, error_collector_, finder_,
      parse_info_tree_,
      allow_singular_overwrites_ ? ParserImpl::ALLOW_SINGULAR_OVERWRITES
                                 : ParserImpl::FORBID_SINGULAR_OVERWRITES,
      allow_case_insensitive_field_, allow_unknown_field_,
      allow_unknown_extension_, allow_unknown_enum_, allow_field_number_,
      allow_relaxed_whitespace_, allow_partial_, recursion_limit_,
      no_op_fields_);
  return MergeUsingImpl(input, output, &parser);
}

bool TextFormat::Parser::Merge(io::ZeroCopyInputStream* input,
                               Message* output) {
  // Overwrites are allowed whatever the parser's setting is, since the output may already hold
  // values that the input is meant to replace.
  ParserImpl parser(output->GetDescriptor(), input, error_collector_, finder_,
                    parse_info_tree_, ParserImpl::ALLOW_SINGULAR_OVERWRITES,
                    allow_case_insensitive_field_, allow_unknown_field_,
                    allow_unknown_extension_, allow_unknown_enum_,
                    allow_field_number_, allow_relaxed_whitespace_,
                    allow_partial_, recursion_limit_, no_op_fields_);
  return MergeUsingImpl(input, output, &parser);
}

// Keeps the callers' casts from size_t to int in range, since the limit is INT_MAX. No run exists
// yet at this point, so the error goes straight to the collector or the log, with line -1 for "no
// position".
bool TextFormat::Parser::CheckInputSize(size_t size) {
  if (size <= static_cast<size_t>(kMaxInputSize)) return true;
  const std::string text =
      absl::StrCat("Input size too large: ", size, " bytes", " > ",
                   kMaxInputSize, " bytes.");
  if (error_collector_ != nullptr) {
    error_collector_->RecordError(-1, 0, text);
  } else {
    KESTRIUM_LOG(ERROR) << text;
  }
  return false;
}

bool TextFormat::Parser::ParseFromString(absl::string_view input,
                                         Message* output) {
  // Checked before Parse is called, so input that is too large leaves the output as it was, not
  // even cleared.
  if (!CheckInputSize(input.size())) return false;
  io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  return Parse(&stream, output);
}

bool TextFormat::Parser::ParseFromCord(const absl::Cord& input,
                                       Message* output) {
  if (!CheckInputSize(input.size())) return false;
  io::CordInputStream stream(&input);
  return Parse(&stream, output);
}

bool TextFormat::Parser::MergeFromString(absl::string_view input,
                                         Message* output) {
  if (!CheckInputSize(input.size())) return false;
  io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  return Merge(&stream, output);
}

// Takes the run already bound to the input, so the stream parameter is not used. Required fields
// are checked on the whole output at the end; in a merge, those present beforehand count too.
bool TextFormat::Parser::MergeUsingImpl(io::ZeroCopyInputStream* /*input*/,
                                        Message* output,
                                        ParserImpl* parser_impl) {
  if (!parser_impl->Parse(output)) return false;
  if (!allow_partial_ && !output->IsInitialized()) {
    std::vector<std::string> missing;
    output->FindInitializationErrors(&missing);
    // Reported through the run, so that the log names the message type. Line -1 is passed because
    // a missing field has no place in the input.
    parser_impl->ReportError(
        -1, 0,
        absl::StrCat("Message missing required fields: ",
                     absl::StrJoin(missing, ", ")));
    return false;
  }
  return true;
}

bool TextFormat::Parser::ParseFieldValueFromString(
    absl::string_view input, const FieldDescriptor* field, Message* output) {
  if (!CheckInputSize(input.size())) return false;
  io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  // Neither clears the output nor checks it for required fields: one field is added to or replaced
  // in a message that may still be incomplete.
  ParserImpl parser(output->GetDescriptor(), &stream, error_collector_,
                    finder_, parse_info_tree_,
                    ParserImpl::ALLOW_SINGULAR_OVERWRITES,
                    allow_case_insensitive_field_, allow_unknown_field_,
                    allow_unknown_extension_, allow_unknown_enum_,
                    allow_field_number_, allow_relaxed_whitespace_,
                    allow_partial_, recursion_limit_, no_op_fields_);
  return parser.ParseField(field, output);
}

// ============================================================================
// Static parsing forms
// ============================================================================

bool TextFormat::Parse(io::ZeroCopyInputStream* input, Message* output) {
  // The static forms build a parser with default settings for a single call, so no option or
  // collector carries over between calls. Callers that need either use a Parser object of their
  // own.
  return Parser().Parse(input, output);
}
bool TextFormat::ParseFromString(absl::string_view input, Message* output) {
  return Parser().ParseFromString(input, output);
}
bool TextFormat::ParseFromCord(const absl::Cord& input, Message* output) {
  return Parser().ParseFromCord(input, output);
}
bool TextFormat::Merge(io::ZeroCopyInputStream* input, Message* output) {
  return Parser().Merge(input, output);
}
bool TextFormat::MergeFromString(absl::string_view input, Message* output) {
  return Parser().MergeFromString(input, output);
}
bool TextFormat::ParseFieldValueFromString(absl::string_view input,
                                           const FieldDescriptor* field,
                                           Message* message) {
  return Parser().ParseFieldValueFromString(input, field, message);
}

}  // namespace kestrium
}  // namespace orvane
