// The rules checked on a finished file: syntax and edition rules, map
// entries, extension declarations, naming style and symbol visibility.

#include "orvane/kestrium/descriptor_builder_impl.h"

namespace orvane {
namespace kestrium {

namespace internal {
namespace {

// Walks the finished descriptors in file_ side by side with the schema message they were built
// from and reports each broken rule through AddError, or in one enum case AddWarning, then carries
// on. Element i of a descriptor array must match element i of the same list in the schema message,
// because errors are attached to the latter. ValidateFile descends through messages, enums, fields
// and services; naming style and symbol visibility are separate walks with their own entry points,
// as is the search for map entry conflicts. The free functions hold no state and answer the small
// questions these walks ask.
bool IsLite(const FileDescriptor* file) {
  return file != nullptr &&
         file->options().optimize_for() == FileOptions::LITE_RUNTIME;
}

// A string field, or a map field whose key or value is a string: the fields
// whose UTF-8 checking a feature may set.
bool IsStringOrStringMap(const FieldDescriptor* field) {
  if (field->type() == FieldDescriptor::TYPE_STRING) return true;
  // Leaving here keeps map_key() and map_value() from being asked of a field that is no map. A
  // repeated string field has already returned true above, as its type is TYPE_STRING.
  if (!field->is_map()) return false;
  // Either part may be null when the entry message is malformed, so both are tested before their
  // types are read.
  const FieldDescriptor* key = field->message_type()->map_key();
  const FieldDescriptor* value = field->message_type()->map_value();
  return (key != nullptr && key->type() == FieldDescriptor::TYPE_STRING) ||
         (value != nullptr && value->type() == FieldDescriptor::TYPE_STRING);
}

// Removes a leading copy of the enum's name from a value name, comparing
// case-insensitively and ignoring underscores, along with the underscores
// that follow it. A name that would become empty is kept whole.
std::string StripEnumPrefix(absl::string_view enum_name,
                            absl::string_view value_name) {
  // The enum name is reduced to lower case letters and digits without underscores, so that
  // "FooBar" and "Foo_Bar" both give the prefix "foobar".
  std::string prefix;
  for (char c : enum_name) {
    if (c != '_') {
      prefix.push_back(absl::ascii_tolower(static_cast<unsigned char>(c)));
    }
  }
  size_t i = 0;
  size_t matched = 0;
  // Walks the value name and the prefix together, skipping underscores in the value name only,
  // since the prefix has none. For enum "FooBar" and value "FOO_BAR_BAZ" the loop ends with
  // matched = 6 and i = 7; the underscore at 7 is then skipped and "BAZ" is returned. The match
  // need not end at a word boundary: "FOO_BARN" gives "N".
  for (; i < value_name.size() && matched < prefix.size(); ++i) {
    const char c = value_name[i];
    if (c == '_') continue;
    // The first differing character means the value name doesn't carry the prefix, so it is
    // returned untouched, underscores included.
    if (absl::ascii_tolower(static_cast<unsigned char>(c)) != prefix[matched]) {
      return std::string(value_name);
    }
    ++matched;
  }
  // The value name ran out before the prefix did, as "FOO" does for enum "FooBar", so nothing may
  // be removed.
  if (matched < prefix.size()) return std::string(value_name);
  while (i < value_name.size() && value_name[i] == '_') ++i;
  // The value name is nothing but the prefix, for example "FOO_BAR" in enum "FooBar". An empty
  // result would make such values look alike to the conflict check in ValidateEnum.
  if (i == value_name.size()) return std::string(value_name);
  return std::string(value_name.substr(i));
}

// "FOO_BAR" and "FooBar" both become "FooBar": every word starts upper case
// and continues lower case, underscores only separate words.
std::string EnumValueToPascalCase(absl::string_view name) {
  std::string result;
  result.reserve(name.size());
  // Set at the start and after an underscore, and cleared by the next character of any kind. A
  // digit uses it up too, because upper-casing leaves a digit as it is: "FOO_2BAR" becomes
  // "Foo2bar".
  bool next_upper = true;
  for (char c : name) {
    if (c == '_') {
      next_upper = true;
      continue;
    }
    // The cast to unsigned char keeps bytes above 127 from reaching the character functions as
    // negative values.
    const unsigned char u = static_cast<unsigned char>(c);
    result.push_back(next_upper ? absl::ascii_toupper(u)
                                : absl::ascii_tolower(u));
    next_upper = false;
  }
  return result;
}

// Letters, digits and "_" in words joined by single dots, each word starting
// with a non-digit. `name` carries no leading dot.
bool IsQualifiedName(absl::string_view name) {
  if (name.empty()) return false;
  // True while the current word is still empty. It makes the loop refuse a leading dot, two dots
  // in a row and a word that starts with a digit, as in ".a", "a..b" and "a.1b".
  bool word_start = true;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (word_start) return false;
      word_start = true;
    } else if (absl::ascii_isalpha(u) || c == '_') {
      word_start = false;
    } else if (absl::ascii_isdigit(u)) {
      if (word_start) return false;
    } else {
      return false;
    }
  }
  // A word still empty at the end means the name closed with a dot, as in "a.".
  return !word_start;
}

// Whether `name` is the name written for a scalar field type in schemas
// ("int32", "string"); message, group and enum are not scalar.
bool IsScalarTypeName(absl::string_view name) {
  // Asks TypeName for the spelling of each type number from 1 to MAX_TYPE, so there is no second
  // list of names to keep in step with the enum.
  for (int t = 1; t <= FieldDescriptor::MAX_TYPE; ++t) {
    const auto type = static_cast<FieldDescriptor::Type>(t);
    // These three need a named type. Skipping them means that a declaration whose type is the bare
    // word "message" is treated as a qualified name by ValidateExtensionRangeDeclarations and
    // refused for its missing leading dot.
    if (type == FieldDescriptor::TYPE_MESSAGE ||
        type == FieldDescriptor::TYPE_GROUP ||
        type == FieldDescriptor::TYPE_ENUM) {
      continue;
    }
    if (name == FieldDescriptor::TypeName(type)) return true;
  }
  return false;
}

// A leading or trailing "_", or one followed by anything but a letter.
bool HasStyleViolatingUnderscores(absl::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '_' || name.back() == '_') return true;
  // Stops one short of the end so that name[i + 1] exists; the last character was tested above.
  // "foo__bar" and "foo_1" are caught here, while "foo1" passes.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '_' &&
        !absl::ascii_isalpha(static_cast<unsigned char>(name[i + 1]))) {
      return true;
    }
  }
  return false;
}

// The naming styles the builder can enforce; each returns the reason a name
// breaks the style, or null when it follows it.
const char* LowerSnakeCaseViolation(absl::string_view name) {
  // The character test comes first, so "FooBar" is reported for its case and not for its first
  // letter. Dots are accepted because package names such as "foo.bar" are checked with this
  // function too.
  for (char c : name) {
    if (!absl::ascii_islower(static_cast<unsigned char>(c)) &&
        !absl::ascii_isdigit(static_cast<unsigned char>(c)) && c != '_' &&
        c != '.') {
      return "should be lower_snake_case";
    }
  }
  // Names that get here hold only permitted characters, so this catches an empty name or a first
  // character that is a digit, dot or underscore. The empty test must precede the read of name[0].
  if (name.empty() ||
      !absl::ascii_islower(static_cast<unsigned char>(name[0]))) {
    return "should begin with a lower case letter";
  }
  if (HasStyleViolatingUnderscores(name)) {
    return "contains style violating underscores";
  }
  return nullptr;
}

// Only letters and digits are accepted, so an underscore already fails in the loop and no separate
// underscore test is needed. Runs of capitals are not looked at: "HTTPServer" passes.
const char* TitleCaseViolation(absl::string_view name) {
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) {
      return "should be TitleCase";
    }
  }
  if (name.empty() ||
      !absl::ascii_isupper(static_cast<unsigned char>(name[0]))) {
    return "should begin with a capital letter";
  }
  return nullptr;
}

// The counterpart of LowerSnakeCaseViolation for enum values, except that a dot is refused.
// "FOO_BAR" and "FOO1" pass; "FOO_1" fails on the underscore before a digit.
const char* UpperSnakeCaseViolation(absl::string_view name) {
  for (char c : name) {
    if (!absl::ascii_isupper(static_cast<unsigned char>(c)) &&
        !absl::ascii_isdigit(static_cast<unsigned char>(c)) && c != '_') {
      return "should be UPPER_SNAKE_CASE";
    }
  }
  if (name.empty() ||
      !absl::ascii_isupper(static_cast<unsigned char>(name[0]))) {
    return "should begin with an upper case letter";
  }
  if (HasStyleViolatingUnderscores(name)) {
    return "contains style violating underscores";
  }
  return nullptr;
}

// The nine option messages that every syntax may extend, under both of the
// packages they are known by.
bool IsOptionMessage(absl::string_view full_name) {
  static constexpr absl::string_view kOptionMessages[] = {
      "FileOptions",    "MessageOptions", "FieldOptions",
      "OneofOptions",   "EnumOptions",    "EnumValueOptions",
      "ServiceOptions", "MethodOptions",  "ExtensionRangeOptions"};
  absl::string_view local;
  // ConsumePrefix shortens full_name only when it matches, so the second attempt still sees the
  // whole name after the first one fails.
  if (absl::ConsumePrefix(&full_name, "orvane.kestrium.") ||
      absl::ConsumePrefix(&full_name, "kest2.")) {
    local = full_name;
  } else {
    return false;
  }
  // What is left must equal an entry exactly, so a message nested inside one of the option
  // messages doesn't count as one.
  for (absl::string_view m : kOptionMessages) {
    if (local == m) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation of the finished file against its syntax or edition

void DescriptorBuilder::Impl::ValidateFile(const FileDescriptorKest& proto) {
  const Edition edition = file_->edition_;
  if (edition >= EDITION_2023) {
    // Looks at the file's merged features, which act as the default for its fields. A single field
    // may still ask for LEGACY_REQUIRED itself.
    if (file_->merged_features_->field_presence() ==
        FeatureSet::LEGACY_REQUIRED) {
      AddError(proto.name(), proto, ErrorLocation::EDITIONS,
               "Required presence can't be specified by default.");
    }
    if (file_->options_->has_java_string_check_utf8()) {
      AddError(proto.name(), proto, ErrorLocation::EDITIONS,
               "File option java_string_check_utf8 is not allowed under "
               "editions. Use the (ks.java).utf8_validation feature to control "
               "this behavior.");
    }
  }
  // The rule runs one way only: a lite file may import files that are not lite. Only the file's
  // own imports are examined, not what those import in turn.
  if (!IsLite(file_)) {
    for (int i = 0; i < file_->dependency_count(); ++i) {
      if (IsLite(file_->dependency(i))) {
        AddError(file_->dependency(i)->name(), proto, ErrorLocation::IMPORT,
                 absl::StrCat("Files that do not use optimize_for = "
                              "LITE_RUNTIME cannot import files which do use "
                              "this option.  This file is not lite, but it "
                              "imports \"",
                              file_->dependency(i)->name(), "\" which is."));
        // One error per file is enough, so the search ends at the first lite import.
        break;
      }
    }
  }
  // Tests the list as written in the schema message. The bound includes edition 2023 itself, so
  // option imports start with the edition after it.
  if (edition <= EDITION_2023 && proto.option_dependency_size() > 0) {
    AddError("option", proto, ErrorLocation::IMPORT,
             "option imports are not supported before edition 2024.");
  }
  // Any explicit setting is refused, true or false alike, since only its presence is tested.
  if (edition >= EDITION_2024 && file_->options_->has_java_multiple_files()) {
    AddError(proto.name(), proto, ErrorLocation::OPTION_NAME,
             "The file option `java_multiple_files` is not supported in "
             "editions 2024 and above, which defaults to the feature value of "
             "`nest_in_file_class = NO` (equivalent to `java_multiple_files = "
             "true`).");
  }
  if (edition >= EDITION_2024 && proto.weak_dependency_size() > 0) {
    AddError("weak", proto, ErrorLocation::IMPORT,
             "weak imports are not allowed under edition 2024 and beyond.");
  }
  // Only top-level elements are started from here. ValidateMessage reaches nested messages, enums,
  // fields and extensions itself, so adding them here would report their errors twice.
  for (int i = 0; i < file_->message_type_count_; ++i) {
    ValidateMessage(&file_->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < file_->enum_type_count_; ++i) {
    ValidateEnum(&file_->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < file_->extension_count_; ++i) {
    ValidateField(&file_->extensions_[i], proto.extension(i));
  }
  for (int i = 0; i < file_->service_count(); ++i) {
    ValidateService(file_->service(i), proto.service(i));
  }
}

void DescriptorBuilder::Impl::ValidateMessage(const Descriptor* message,
                                              const DescriptorKest& proto) {
  // Message sets may use extension numbers up to the largest int32; other messages stop at
  // kMaxNumber.
  const int max_extension = message->options().message_set_wire_format()
                                ? std::numeric_limits<int32_t>::max()
                                : FieldDescriptor::kMaxNumber;
  for (int i = 0; i < message->extension_range_count_; ++i) {
    const auto& range = message->extension_ranges_[i];
    // The end of a range is exclusive, so a range that reaches max_extension has an end of
    // max_extension + 1 and is still valid. The sum is done in 64 bits because for a message set
    // max_extension is already the largest int32, and adding 1 would overflow.
    if (static_cast<int64_t>(range.end_) >
        static_cast<int64_t>(max_extension) + 1) {
      AddError(message->full_name(), proto.extension_range(i),
               ErrorLocation::NUMBER,
               absl::Substitute("Extension numbers cannot be greater than $0.",
                                max_extension));
    }
  }
  // Runs for each message whatever the edition, ahead of the kest3 rules. It uses the same pairing
  // of extension_range(i) in descriptor and schema message as the loop above.
  ValidateExtensionRangeDeclarations(message, proto);
  if (file_->edition_ == EDITION_KEST3) {
    // Reported once, at the first range, however many ranges the message has. The count test also
    // ensures that extension_range(0) exists.
    if (message->extension_range_count_ > 0) {
      AddError(message->full_name(), proto.extension_range(0),
               ErrorLocation::NUMBER,
               "Extension ranges are not allowed in kest3.");
    }
    if (message->options().message_set_wire_format()) {
      AddError(message->full_name(), proto, ErrorLocation::NAME,
               "MessageSet is not supported in kest3.");
    }
  }
  // The recursion hands down the matching nested schema message, which keeps descriptor and schema
  // message paired at every depth.
  for (int i = 0; i < message->nested_type_count_; ++i) {
    ValidateMessage(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    ValidateEnum(&message->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < message->field_count_; ++i) {
    ValidateField(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    ValidateField(&message->extensions_[i], proto.extension(i));
  }
}

void DescriptorBuilder::Impl::ValidateField(const FieldDescriptor* field,
                                            const FieldDescriptorKest& proto) {
  const std::string& name = field->full_name();
  const FieldOptions& options = field->options();
  // Two views of the features are needed. `declared` holds what was set on this field, and the
  // rules on what a field may specify read it; `merged` holds the value in effect, and the rules
  // on actual behaviour read that. Testing `merged` in the former would blame a field for a
  // default set further out.
  const FeatureSet& declared = *field->proto_features_;
  const FeatureSet& merged = *field->merged_features_;
  const bool is_message = field->type_ == FieldDescriptor::TYPE_MESSAGE ||
                          field->type_ == FieldDescriptor::TYPE_GROUP;
  // Everything that isn't a string, bytes, message or group counts as primitive here, so enums are
  // included. This is the set of types that the packed rules below accept when repeated.
  const bool is_primitive = field->type_ != FieldDescriptor::TYPE_STRING &&
                            field->type_ != FieldDescriptor::TYPE_BYTES &&
                            !is_message;

  if (file_->edition_ == EDITION_KEST3) {
    if (field->is_extension_) {
      // Extending is still allowed for the option messages, as custom options are defined that
      // way.
      if (!IsOptionMessage(field->containing_type()->full_name())) {
        AddError(name, proto, ErrorLocation::EXTENDEE,
                 "Extensions in kest3 are only allowed for defining options.");
      }
    }
    if (field->label_ == FieldDescriptor::LABEL_REQUIRED) {
      AddError(name, proto, ErrorLocation::TYPE,
               "Required fields are not allowed in kest3.");
    }
    if (field->has_default_value_) {
      AddError(name, proto, ErrorLocation::DEFAULT_VALUE,
               "Explicit default values are not allowed in kest3.");
    }
    // A closed enum may come from a file of another syntax or edition, which is why the enum
    // itself is asked and not this file. The type pointer is tested before it is used.
    if (field->type_ == FieldDescriptor::TYPE_ENUM &&
        field->enum_type_ != nullptr && field->enum_type_->is_closed() &&
        field->containing_type_ != nullptr) {
      AddError(name, proto, ErrorLocation::TYPE,
               absl::StrCat("Enum type \"", field->enum_type_->full_name(),
                            "\" is not an open enum, but is used in \"",
                            field->containing_type_->full_name(),
                            "\" which is a kest3 message type."));
    }
    if (field->type_ == FieldDescriptor::TYPE_GROUP) {
      AddError(name, proto, ErrorLocation::TYPE,
               "Groups are not supported in kest3 syntax.");
    }
  }

  if (file_->edition_ >= EDITION_2023) {
    // Reads the label from the schema message, so it is the written keyword that is refused. A
    // field made required through the field_presence feature doesn't trip this test.
    if (proto.label() == FieldDescriptorKest::LABEL_REQUIRED) {
      AddError(name, proto, ErrorLocation::NAME,
               "Required label is not allowed under editions.  Use the feature "
               "field_presence = LEGACY_REQUIRED to control this behavior.");
    }
    // As with the label, this tests the written type. A field that gets its delimited encoding
    // from the feature has a different type in the schema message and passes.
    if (proto.type() == FieldDescriptorKest::TYPE_GROUP) {
      AddError(name, proto, ErrorLocation::NAME,
               "Group types are not allowed under editions.  Use the feature "
               "message_encoding = DELIMITED to control this behavior.");
    }
    // Presence alone is an error here, so even `packed = false` is refused under editions.
    if (options.has_packed()) {
      AddError(name, proto, ErrorLocation::NAME,
               "Field option packed is not allowed under editions.  Use the "
               "repeated_field_encoding feature to control this behavior.");
    }
    // Implicit presence can only matter for a singular field outside a oneof that is neither an
    // extension nor a message. The other kinds are filtered out first because the merged value may
    // say IMPLICIT for them as well, merely inherited from the file.
    const bool implicit = !field->is_repeated() &&
                          field->containing_oneof_ == nullptr &&
                          !field->is_extension_ && !is_message &&
                          merged.field_presence() == FeatureSet::IMPLICIT;
    // Without presence, a field holding its default can't be told from an unset one, so a default
    // other than zero would be ambiguous on the wire.
    if (implicit && field->has_default_value_) {
      AddError(name, proto, ErrorLocation::NAME,
               "Implicit presence fields can't specify defaults.");
    }
    // An implicit field reads as zero when absent, and a closed enum need not have a value for
    // zero.
    if (implicit && field->type_ == FieldDescriptor::TYPE_ENUM &&
        field->enum_type_ != nullptr && field->enum_type_->is_closed()) {
      AddError(name, proto, ErrorLocation::NAME,
               "Implicit presence enum fields must always be open.");
    }
    if (field->is_extension_ &&
        merged.field_presence() == FeatureSet::LEGACY_REQUIRED) {
      AddError(name, proto, ErrorLocation::NAME,
               "Extensions can't be required.");
    }
    const bool in_map_entry = field->containing_type_ != nullptr &&
                              field->containing_type_->options().map_entry();
    // The key and value fields of a map entry are exempt from the rules on declared features; the
    // checks before and after this block still apply to them.
    if (!in_map_entry) {
      // The branches are exclusive, so a field gets at most one error about presence. Order
      // decides which: a repeated extension is reported as repeated and not as an extension.
      if (declared.has_field_presence()) {
        if (field->containing_oneof_ != nullptr) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Oneof fields can't specify field presence.");
        } else if (field->is_repeated()) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Repeated fields can't specify field presence.");
        } else if (field->is_extension_ &&
                   declared.field_presence() != FeatureSet::LEGACY_REQUIRED) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Extensions can't specify field presence.");
        } else if (is_message &&
                   declared.field_presence() == FeatureSet::IMPLICIT) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Message fields can't specify implicit presence.");
        }
      }
      // Only an encoding set on the field itself is refused. A singular field that merely inherits
      // one from its file passes.
      if (!field->is_repeated() && declared.has_repeated_field_encoding()) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only repeated fields can specify repeated field encoding.");
      }
      // Map fields pass when their key or value is a string, so `map<int32, string>` may carry the
      // feature while `map<int32, int32>` may not.
      if (!IsStringOrStringMap(field) && declared.has_utf8_validation()) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only string fields can specify utf8 validation.");
      }
      // Repeated strings, bytes and messages are refused because packing puts elements end to end
      // in one record, which works only for scalar wire values. A repeated enum passes.
      if ((!field->is_repeated() || !is_primitive) &&
          declared.repeated_field_encoding() == FeatureSet::PACKED) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only repeated primitive fields can specify PACKED repeated "
                 "field encoding.");
      }
      // A map field is itself of message type, so it has to be excluded by looking at map_entry on
      // its entry type.
      if ((!is_message || (field->message_type_ != nullptr &&
                           field->message_type_->options().map_entry())) &&
          declared.has_message_encoding()) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only message fields can specify message encoding.");
      }
    }
  }
  if (file_->edition_ >= EDITION_2024 && field->has_legacy_kest_ctype()) {
    AddError(name, proto, ErrorLocation::TYPE,
             "ctype option is not allowed under edition 2024 and beyond. Use "
             "the feature string_type = VIEW|CORD|STRING|... instead.");
  }
  // Groups are refused as well, since the test is for TYPE_MESSAGE alone and not for is_message.
  if ((options.lazy() || options.unverified_lazy()) &&
      field->type_ != FieldDescriptor::TYPE_MESSAGE) {
    AddError(name, proto, ErrorLocation::TYPE,
             "[lazy = true] can only be specified for submessage fields.");
  }
  // Needs packed to be true, unlike the editions rule above, which objects to the option being
  // present. `packed = false` on a singular field passes here in the older syntaxes.
  if (options.has_packed() && options.packed() &&
      (!field->is_repeated() || !is_primitive)) {
    AddError(name, proto, ErrorLocation::TYPE,
             "[packed = true] can only be specified for repeated primitive "
             "fields.");
  }
  // Compares this file with the file that defines the extended type, not with the file of the
  // field's own type. Both ends must be known, so an extension without a resolved extendee is
  // skipped.
  if (field->is_extension_ && IsLite(file_) &&
      field->containing_type_ != nullptr &&
      !IsLite(field->containing_type_->file())) {
    AddError(name, proto, ErrorLocation::EXTENDEE,
             "Extensions to non-lite types can only be declared in non-lite "
             "files.  Note that you cannot extend a non-lite type to contain "
             "a lite type, but the reverse is allowed.");
  }
  // The test is on the entry message's map_entry option, so it catches a hand-written message that
  // sets the option as well as a real map field. ValidateMapEntry tells the two apart.
  if (field->type_ == FieldDescriptor::TYPE_MESSAGE &&
      field->message_type_ != nullptr &&
      field->message_type_->options().map_entry()) {
    ValidateMapEntry(field, proto);
  }
  if (options.has_jstype()) {
    const int t = field->type_;
    const bool is64 = t == FieldDescriptor::TYPE_INT64 ||
                      t == FieldDescriptor::TYPE_UINT64 ||
                      t == FieldDescriptor::TYPE_FIXED64 ||
                      t == FieldDescriptor::TYPE_SFIXED64 ||
                      t == FieldDescriptor::TYPE_SINT64;
    if (!is64) {
      AddError(name, proto, ErrorLocation::TYPE,
               "jstype is only allowed on int64, uint64, sint64, fixed64 or "
               "sfixed64 fields.");
    } else if (is64 && options.jstype() >= 3) {
      AddError(name, proto, ErrorLocation::TYPE,
               absl::StrCat("Illegal jstype for int64, uint64, sint64, "
                            "fixed64 or sfixed64 field: ",
                            static_cast<int>(options.jstype())));
    }
  }
  // A json_name equal to the one derived from the field name is tolerated on an extension; only a
  // differing one is an error.
  if (field->is_extension_ && field->has_json_name_ &&
      field->json_name() != ToJsonName(field->name())) {
    AddError(name, proto, ErrorLocation::OPTION_NAME,
             "option json_name is not allowed on extension fields.");
  }
  // The name is a std::string and may hold a null character in the middle, where code that treats
  // it as a C string would cut it short.
  if (field->has_json_name_ &&
      field->json_name().find('\0') != std::string::npos) {
    AddError(name, proto, ErrorLocation::OPTION_NAME,
             "json_name cannot have embedded null characters.");
  }
  // For an extension, containing_type_ is the message being extended, so one test covers both
  // ordinary fields, which are refused outright, and extensions, which must be singular, not
  // required and of message type.
  if (field->containing_type_ != nullptr &&
      field->containing_type_->options().message_set_wire_format()) {
    if (!field->is_extension_) {
      AddError(name, proto, ErrorLocation::NAME,
               "MessageSets cannot have fields, only extensions.");
    } else if (field->is_repeated() ||
               field->label_ == FieldDescriptor::LABEL_REQUIRED ||
               field->type_ != FieldDescriptor::TYPE_MESSAGE) {
      AddError(name, proto, ErrorLocation::TYPE,
               "Extensions of MessageSets must be optional messages.");
    }
  }
  // Custom options are exempt, and the pool decides for the rest whether declarations are
  // enforced. The null test has to come first because the extendee's name is read next.
  if (field->is_extension_ && field->containing_type_ != nullptr &&
      !IsOptionMessage(field->containing_type_->full_name()) &&
      pool_->ShouldEnforceExtensionDeclaration(field)) {
    ValidateExtensionDeclaration(field, proto);
  }
}

void DescriptorBuilder::Impl::ValidateMapEntry(
    const FieldDescriptor* field, const FieldDescriptorKest& proto) {
  const Descriptor* entry = field->message_type_;
  // An extension's containing_type_ is the extended message, but its entry type would be nested
  // where the extension is declared, so the scope to compare with differs between the two cases.
  const Descriptor* scope =
      field->is_extension_ ? field->extension_scope() : field->containing_type_;
  // Compares the entry with the exact shape that `map<K, V>` expands to: a repeated field whose
  // type is a bare two-field message, nested in the same scope and named by MapEntryName. A single
  // deviation means that map_entry was set by hand.
  bool well_formed = field->is_repeated() && entry->extension_count() == 0 &&
                     entry->extension_range_count() == 0 &&
                     entry->nested_type_count() == 0 &&
                     entry->enum_type_count() == 0 &&
                     entry->field_count() == 2 &&
                     entry->name() == internal::MapEntryName(field->name()) &&
                     entry->containing_type() == scope && scope != nullptr;
  // The fields are fetched only after field_count() == 2 is established, so indexes 0 and 1 exist.
  // Otherwise both pointers stay null and are not used, as the function returns below.
  const FieldDescriptor* key = well_formed ? entry->field(0) : nullptr;
  const FieldDescriptor* value = well_formed ? entry->field(1) : nullptr;
  if (well_formed) {
    // Position, name and number must all agree: "key" is number 1 and comes first, "value" is
    // number 2 and comes second, both optional. The same two fields in swapped order are refused.
    well_formed = key->label() == FieldDescriptor::LABEL_OPTIONAL &&
                  key->name() == "key" && key->number() == 1 &&
                  value->label() == FieldDescriptor::LABEL_OPTIONAL &&
                  value->name() == "value" && value->number() == 2;
  }
  if (!well_formed) {
    AddError(field->full_name(), proto, ErrorLocation::TYPE,
             "map_entry should not be set explicitly. Use map<KeyType, "
             "ValueType> instead.");
    // The key and value rules below need both pointers, and they would say little about a message
    // that isn't a real map entry.
    return;
  }
  // Map keys may be integers, bool or string. Enums get their own case only for the sake of a
  // clearer message.
  switch (key->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_BYTES:
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               "Key in map fields cannot be float/double, bytes or message "
               "types.");
      break;
    case FieldDescriptor::TYPE_ENUM:
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               "Key in map fields cannot be enum types.");
      break;
    default:
      break;
  }
  // Applies to closed enums too, which ValidateEnum allows to start at any number. An enum whose
  // first value is 1 is valid by itself but can't be a map value.
  if (value->type() == FieldDescriptor::TYPE_ENUM &&
      value->enum_type() != nullptr && value->enum_type()->value_count() > 0 &&
      value->enum_type()->value(0)->number() != 0) {
    AddError(field->full_name(), proto, ErrorLocation::TYPE,
             "Enum value in map must define 0 as the first value.");
  }
}

void DescriptorBuilder::Impl::ValidateExtensionDeclaration(
    const FieldDescriptor* field, const FieldDescriptorKest& proto) {
  const Descriptor* extendee = field->containing_type_;
  const Descriptor::ExtensionRange* range =
      FindExtensionRange(extendee, field->number());
  // A range that never had options set refers to the shared default instance, so comparing
  // addresses is enough to see that it has neither declarations nor a verification state, and
  // there is nothing to check against.
  if (range == nullptr ||
      &range->options() == DefaultOptions<ExtensionRangeOptions>()) {
    return;
  }
  const ExtensionRangeOptions& options = range->options();
  const std::string& name = field->full_name();
  if (const ExtensionRangeOptions::Declaration* found =
          FindDeclaration(range, field->number())) {
    const ExtensionRangeOptions::Declaration& declaration = *found;
    // A reserved number may not be used at all, so comparing name, type and cardinality would only
    // add noise; hence the return.
    if (declaration.reserved()) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("Cannot use number $0 for extension field $1, "
                                "as it is reserved in the extension "
                                "declarations for message $2.",
                                field->number(), name, extendee->full_name()));
      return;
    }
    // Declarations write names with a leading dot, while full_name() has none. An extension
    // foo.bar is therefore compared as ".foo.bar".
    const std::string expected_name = absl::StrCat(".", name);
    if (declaration.has_full_name() &&
        declaration.full_name() != expected_name) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("\"$0\" extension field $1 is expected to "
                                "have field name \"$2\", not \"$3\".",
                                extendee->full_name(), field->number(),
                                declaration.full_name(), expected_name));
    }
    // Builds the type as a declaration spells it: ".foo.Msg" for messages, groups and enums, and
    // the bare word, such as "int32", for scalars. ValidateExtensionRangeDeclarations asks for the
    // same two forms, so the strings can be compared directly.
    std::string type_name;
    if (field->type_ == FieldDescriptor::TYPE_MESSAGE ||
        field->type_ == FieldDescriptor::TYPE_GROUP) {
      type_name = field->message_type_ != nullptr
                      ? absl::StrCat(".", field->message_type_->full_name())
                      : std::string();
    } else if (field->type_ == FieldDescriptor::TYPE_ENUM) {
      type_name = field->enum_type_ != nullptr
                      ? absl::StrCat(".", field->enum_type_->full_name())
                      : std::string();
    } else {
      type_name = FieldDescriptor::TypeName(field->type());
    }
    // Name and type are compared only when the declaration gives them. Each mismatch is reported
    // separately, so one extension can draw up to three errors from this block.
    if (declaration.has_type() && declaration.type() != type_name) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("\"$0\" extension field $1 is expected to "
                                "be type \"$2\", not \"$3\".",
                                extendee->full_name(), field->number(),
                                declaration.type(), type_name));
    }
    if (declaration.repeated() != field->is_repeated()) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("\"$0\" extension field $1 is expected to "
                                "be $2.",
                                extendee->full_name(), field->number(),
                                declaration.repeated() ? "repeated"
                                                       : "optional"));
    }
    // A declaration was found, so the complaint below about a missing one must not follow.
    return;
  }
  // Declarations are all or nothing within a range: as soon as one number is declared, an
  // extension using another number in the same range must be declared too, even when the
  // verification state isn't DECLARATION.
  if (options.verification() == ExtensionRangeOptions::DECLARATION ||
      options.declaration_size() > 0) {
    AddError(name, proto, ErrorLocation::EXTENDEE,
             absl::Substitute(
                 "Missing extension declaration for field $0 with number $1 "
                 "in extendee message $2. An extension range must declare for "
                 "all extension fields if its verification state is "
                 "DECLARATION or there's any declaration in the range "
                 "already. Otherwise, consider splitting up the range.",
                 name, field->number(), extendee->full_name()));
  }
}

void DescriptorBuilder::Impl::ValidateExtensionRangeDeclarations(
    const Descriptor* message, const DescriptorKest& proto) {
  // Both sets live outside the loop over ranges, so a number or name repeated in another range of
  // the same message is also found. Names are remembered only for declarations that give both name
  // and type.
  absl::flat_hash_set<int> numbers;
  absl::flat_hash_set<std::string> full_names;
  for (int i = 0; i < message->extension_range_count(); ++i) {
    const Descriptor::ExtensionRange* range = message->extension_range(i);
    const ExtensionRangeOptions& options = range->options();
    const DescriptorKest::ExtensionRange& range_proto =
        proto.extension_range(i);
    // A range without declarations has nothing to contradict, so marking it UNVERIFIED is fine.
    if (options.declaration_size() == 0) continue;
    if (options.has_verification() &&
        options.verification() == ExtensionRangeOptions::UNVERIFIED) {
      AddError(message->full_name(), range_proto, ErrorLocation::EXTENDEE,
               "Cannot mark the extension range as UNVERIFIED when it has "
               "extension(s) declared.");
      // The contradiction is reported once for the range and its declarations are skipped, so
      // their numbers and names don't enter the sets either.
      continue;
    }
    for (int d = 0; d < options.declaration_size(); ++d) {
      const auto& declaration = options.declaration(d);
      // The end is exclusive. A range written as 100 to 199 has start 100 and end 200, so
      // declaring 199 is accepted and 200 is not.
      if (declaration.number() < range->start_number() ||
          declaration.number() >= range->end_number()) {
        AddError(message->full_name(), range_proto, ErrorLocation::NUMBER,
                 absl::Substitute("Extension declaration number $0 is not in "
                                  "the extension range.",
                                  declaration.number()));
      }
      // Runs even when the number was out of range, so one declaration can be reported for both
      // reasons.
      if (!numbers.insert(declaration.number()).second) {
        AddError(message->full_name(), range_proto, ErrorLocation::NUMBER,
                 absl::Substitute("Extension declaration number $0 is "
                                  "declared multiple times.",
                                  declaration.number()));
      }
      // A declaration needs both name and type, unless it is reserved, in which case it may omit
      // both. Giving only one of them is an error either way. When both are given they are checked
      // even for a reserved number.
      if (declaration.has_full_name() && declaration.has_type()) {
        const std::string& full_name = declaration.full_name();
        if (!full_names.insert(full_name).second) {
          AddError(full_name, range_proto, ErrorLocation::NAME,
                   absl::Substitute("Extension field name \"$0\" is declared "
                                    "multiple times.",
                                    full_name));
        }
        // Checks a fully qualified name as declared, leading dot included.
        auto check_qualified = [&](const std::string& written) {
          // ConsumePrefix works on a view of its own, so `written` stays whole for the error text.
          // Errors are filed under the declaration's full_name even when it is the type that is
          // malformed, and the text quotes the offending string.
          absl::string_view rest = written;
          if (!absl::ConsumePrefix(&rest, ".")) {
            AddError(full_name, range_proto, ErrorLocation::NAME,
                     absl::StrCat("\"", written,
                                  "\" must have a leading dot to indicate "
                                  "the fully-qualified scope."));
          } else if (!IsQualifiedName(rest)) {
            AddError(full_name, range_proto, ErrorLocation::NAME,
                     absl::StrCat("\"", written,
                                  "\" contains invalid identifiers."));
          }
        };
        check_qualified(full_name);
        // Scalar types are written without a dot, so they must be recognised first; "int32" would
        // otherwise fail for lacking the leading dot.
        if (!IsScalarTypeName(declaration.type())) {
          check_qualified(declaration.type());
        }
      } else if (declaration.has_full_name() != declaration.has_type() ||
                 !declaration.reserved()) {
        AddError(message->full_name(), range_proto, ErrorLocation::EXTENDEE,
                 absl::StrCat("Extension declaration #", d,
                              " should have both \"full_name\" and "
                              "\"type\" set."));
      }
    }
  }
}

void DescriptorBuilder::Impl::CheckNameStyle(
    const FeatureSet& features, absl::string_view kind, absl::string_view name,
    absl::string_view element_name, const MessageLite& proto,
    const char* (*violation)(absl::string_view)) {
  // The features passed in are those of the element being checked, so the style can be switched
  // off for a single element while its neighbours are still held to it.
  if (features.enforce_naming_style() != FeatureSet::STYLE2024) return;
  // `name` is the part the style rule judges, usually the short name, while `element_name` is the
  // full name under which the error is filed. The rule returns its first reason only, so an
  // element gets at most one style error.
  const char* reason = violation(name);
  if (reason == nullptr) return;
  AddError(element_name, proto, ErrorLocation::NAME,
           absl::StrCat(kind, " name ", name, " ", reason,
                        " (feature.enforce_naming_style = STYLE_LEGACY can be "
                        "used to opt out of this check)"));
}

void DescriptorBuilder::Impl::CheckNamingStyle(
    const FileDescriptorKest& proto) {
  // A file without a package must be skipped, because LowerSnakeCaseViolation treats an empty name
  // as a violation.
  if (!file_->package().empty()) {
    CheckNameStyle(*file_->merged_features_, "Package", file_->package(),
                   file_->package(), proto, LowerSnakeCaseViolation);
  }
  // The schema message is passed down along with each descriptor so that a style error points at
  // the written element. Members of messages are left to CheckMessageNamingStyle.
  for (int i = 0; i < file_->message_type_count_; ++i) {
    CheckMessageNamingStyle(&file_->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < file_->enum_type_count_; ++i) {
    CheckEnumNamingStyle(&file_->enum_types_[i], proto.enum_type(i));
  }
  // Extensions declared at file level are held to the field style; those declared inside a message
  // are handled by CheckMessageNamingStyle.
  for (int i = 0; i < file_->extension_count_; ++i) {
    const FieldDescriptor* field = &file_->extensions_[i];
    CheckNameStyle(*field->merged_features_, "Field", field->name(),
                   field->full_name(), proto.extension(i),
                   LowerSnakeCaseViolation);
  }
  for (int i = 0; i < file_->service_count(); ++i) {
    const ServiceDescriptor* service = file_->service(i);
    CheckNameStyle(*service->merged_features_, "Service", service->name(),
                   service->full_name(), proto.service(i), TitleCaseViolation);
    // Each method is judged by its own merged features, so opting out on a method doesn't affect
    // the service or the other methods.
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      CheckNameStyle(*method->merged_features_, "Method", method->name(),
                     method->full_name(), proto.service(i).method(m),
                     TitleCaseViolation);
    }
  }
}

void DescriptorBuilder::Impl::CheckMessageNamingStyle(
    const Descriptor* message, const DescriptorKest& proto) {
  CheckNameStyle(*message->merged_features_, "Message", message->name(),
                 message->full_name(), proto, TitleCaseViolation);
  for (int i = 0; i < message->field_count_; ++i) {
    const FieldDescriptor* field = &message->fields_[i];
    CheckNameStyle(*field->merged_features_, "Field", field->name(),
                   field->full_name(), proto.field(i), LowerSnakeCaseViolation);
  }
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    const OneofDescriptor* oneof = message->oneof_decl(i);
    // Synthetic oneofs are named by the schema parser, not by the author.
    if (oneof->is_synthetic()) continue;
    CheckNameStyle(*oneof->merged_features_, "Oneof", oneof->name(),
                   oneof->full_name(), proto.oneof_decl(i),
                   LowerSnakeCaseViolation);
  }
  // Nested messages apply the same rules to their own members, each with its own merged features,
  // so an outer message's result doesn't cut the walk short.
  for (int i = 0; i < message->nested_type_count_; ++i) {
    CheckMessageNamingStyle(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    CheckEnumNamingStyle(&message->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    const FieldDescriptor* field = &message->extensions_[i];
    CheckNameStyle(*field->merged_features_, "Field", field->name(),
                   field->full_name(), proto.extension(i),
                   LowerSnakeCaseViolation);
  }
}

void DescriptorBuilder::Impl::CheckEnumNamingStyle(
    const EnumDescriptor* e, const EnumDescriptorKest& proto) {
  CheckNameStyle(*e->merged_features_, "Enum", e->name(), e->full_name(),
                 proto, TitleCaseViolation);
  // Only the value's own name is judged, without regard to the enum's name; clashes between names
  // are looked for in ValidateEnum.
  for (int i = 0; i < e->value_count_; ++i) {
    const EnumValueDescriptor* value = &e->values_[i];
    CheckNameStyle(*value->merged_features_, "Enum value", value->name(),
                   value->full_name(), proto.value(i), UpperSnakeCaseViolation);
  }
}

namespace {

FeatureSet::VisibilityFeature::DefaultSymbolVisibility FileDefaultVisibility(
    const FileDescriptor* file) {
  // The setting belongs to the file that defines a symbol. When judging a reference, pass that
  // file and not the one the reference is in.
  return internal::InternalFeatureHelper::GetFeatures(*file)
      .default_symbol_visibility();
}

// Whether a message or enum of `file`, nested in `parent` (null at the top)
// and written with `keyword`, may be used from other files.
bool IsExported(SymbolVisibility keyword, const FileDescriptor* file,
                const Descriptor* parent) {
  // An explicit keyword wins over the file's default in both directions; the switch is reached
  // only when neither export nor local was written.
  if (keyword == VISIBILITY_EXPORT) return true;
  if (keyword == VISIBILITY_LOCAL) return false;
  switch (FileDefaultVisibility(file)) {
    case FeatureSet::VisibilityFeature::EXPORT_TOP_LEVEL:
      // With this default, a top-level message Outer is visible to other files while Outer.Inner
      // is not, unless Inner is marked export.
      return parent == nullptr;
    case FeatureSet::VisibilityFeature::LOCAL_ALL:
    case FeatureSet::VisibilityFeature::STRICT:
      return false;
    default:
      return true;
  }
}

// A local message that only wraps one exported enum (for C++ namespacing)
// and reserves every field number.
bool IsEnumNamespaceMessage(const Descriptor* message) {
  // The wrapper must not itself be exported. Its keyword, its file's default and its nesting are
  // all weighed by IsExported, so a top-level message with no keyword qualifies in a STRICT file.
  if (message == nullptr ||
      IsExported(message->visibility_keyword(), message->file(),
                 message->containing_type())) {
    return false;
  }
  // Anything beyond the one enum disqualifies the message. Reserved ranges have an exclusive end,
  // so `reserved 1 to max` is stored as start 1 and end kMaxNumber + 1; two ranges that together
  // cover the same numbers are not accepted.
  return message->enum_type_count() == 1 && message->field_count() == 0 &&
         message->nested_type_count() == 0 &&
         message->extension_count() == 0 &&
         message->extension_range_count() == 0 &&
         message->oneof_decl_count() == 0 &&
         message->reserved_range_count() == 1 &&
         message->reserved_range(0)->start == 1 &&
         message->reserved_range(0)->end == FieldDescriptor::kMaxNumber + 1;
}

}  // namespace

void DescriptorBuilder::Impl::CheckSymbolVisibility(
    const FileDescriptorKest& proto) {
  // Fields and extensions inside messages are reached through CheckMessageVisibility, so only
  // file-level extensions are handled directly here.
  for (int i = 0; i < file_->message_type_count_; ++i) {
    CheckMessageVisibility(&file_->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < file_->extension_count_; ++i) {
    CheckReferenceVisibility(&file_->extensions_[i], proto.extension(i));
  }
}

void DescriptorBuilder::Impl::CheckMessageVisibility(
    const Descriptor* message, const DescriptorKest& proto) {
  // Strictness is taken from the file being built, as this function only looks at messages defined
  // in it.
  const bool strict =
      FileDefaultVisibility(file_) == FeatureSet::VisibilityFeature::STRICT;
  // A top-level message may be exported under STRICT, so the rule needs a containing type. Only
  // the written keyword matters, because the STRICT default already makes unmarked messages local.
  if (strict && message->containing_type() != nullptr &&
      message->visibility_keyword() == VISIBILITY_EXPORT) {
    AddError(message->full_name(), proto, ErrorLocation::INPUT_TYPE,
             absl::StrCat("\"", message->full_name(),
                          "\" is a nested message and cannot be `export` with "
                          "STRICT default_symbol_visibility. It must be moved "
                          "to top-level, ideally in its own file in order to "
                          "be `export`."));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    const EnumDescriptor* e = &message->enum_types_[i];
    // The one exception is an enum whose enclosing message exists merely as a local namespace for
    // it. The wrapper is judged as a whole, so adding a field to it makes its exported enum an
    // error.
    if (strict && e->visibility_keyword() == VISIBILITY_EXPORT &&
        !IsEnumNamespaceMessage(message)) {
      AddError(e->full_name(), proto.enum_type(i), ErrorLocation::INPUT_TYPE,
               absl::StrCat(
                   "\"", e->full_name(),
                   "\" is a nested enum and cannot be marked `export` with "
                   "STRICT default_symbol_visibility. It must be moved to "
                   "top-level, ideally in its own file in order to be "
                   "`export`. For C++ namespacing of enums in a messages use: "
                   "`local message <OuterNamespace> { export enum ",
                   e->name(), " {...} reserved 1 to max; }`"));
    }
  }
  for (int i = 0; i < message->field_count_; ++i) {
    CheckReferenceVisibility(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    CheckReferenceVisibility(&message->extensions_[i], proto.extension(i));
  }
  // The recursion also covers map entries, which are nested messages: a map value whose type comes
  // from another file is checked as the entry's value field, while the map field itself refers to
  // an entry in this file and passes.
  for (int i = 0; i < message->nested_type_count_; ++i) {
    CheckMessageVisibility(&message->nested_types_[i], proto.nested_type(i));
  }
}

void DescriptorBuilder::Impl::CheckReferenceVisibility(
    const FieldDescriptor* field, const FieldDescriptorKest& proto) {
  // Reports `full_name` of `file`, written with `keyword` and nested in
  // `parent`, when this file may not use it.
  auto check = [&](const std::string& full_name, const FileDescriptor* file,
                   bool placeholder, SymbolVisibility keyword,
                   const Descriptor* parent, absl::string_view usage,
                   ErrorLocation location) {
    // Visibility only matters across files, so a symbol of this file passes whatever its keyword.
    // Placeholders pass as well, since they stand for types whose definition was not found.
    if (placeholder || file == file_ || IsExported(keyword, file, parent)) {
      return;
    }
    // Exported symbols have already returned, so a keyword other than local means that the default
    // of the defining file made the symbol local. The text then names that file's setting, not
    // this one's.
    const std::string reason =
        keyword == VISIBILITY_LOCAL
            ? std::string("It is explicitly marked 'local'")
            : absl::StrCat(
                  "It defaulted to local from file-level 'option "
                  "features.default_symbol_visibility = '",
                  FeatureSet::VisibilityFeature::DefaultSymbolVisibility_Name(
                      FileDefaultVisibility(file)),
                  "';");
    AddError(field->full_name(), proto, location,
             absl::StrCat("Symbol \"", full_name, "\", defined in \"",
                          file->name(), "\" ", usage, " is not visible from \"",
                          file_->name(), "\". ", reason,
                          " and cannot be accessed outside its own file"));
  };
  // An extension refers to two types, the message it extends and its own type. They are checked
  // separately, so one extension can draw two errors.
  if (field->is_extension_ && field->containing_type_ != nullptr) {
    const Descriptor* extendee = field->containing_type_;
    check(extendee->full_name(), extendee->file(), extendee->is_placeholder(),
          extendee->visibility_keyword(), extendee->containing_type(),
          "target of extend", ErrorLocation::EXTENDEE);
  }
  // A field has a message type or an enum type but not both, and a scalar field has neither and is
  // not checked.
  if (field->message_type_ != nullptr) {
    const Descriptor* type = field->message_type_;
    check(type->full_name(), type->file(), type->is_placeholder(),
          type->visibility_keyword(), type->containing_type(), "",
          ErrorLocation::TYPE);
  } else if (field->enum_type_ != nullptr) {
    const EnumDescriptor* type = field->enum_type_;
    check(type->full_name(), type->file(), type->is_placeholder(),
          type->visibility_keyword(), type->containing_type(), "",
          ErrorLocation::TYPE);
  }
}

void DescriptorBuilder::Impl::ValidateService(
    const ServiceDescriptor* service, const ServiceDescriptorKest& proto) {
  // Either generic service option being on is enough for the error, so a lite file may define
  // services only when both are off.
  if (IsLite(file_) && (file_->options().cc_generic_services() ||
                        file_->options().java_generic_services())) {
    AddError(service->full_name(), proto, ErrorLocation::NAME,
             "Files with optimize_for = LITE_RUNTIME cannot define services "
             "unless you set both options cc_generic_services and "
             "java_generic_services to false.");
  }
}

void DescriptorBuilder::Impl::DetectMapConflicts(const Descriptor* message,
                                                 const DescriptorKest& proto) {
  // Options may not be interpreted after errors: read map_entry as written.
  absl::flat_hash_map<std::string, const DescriptorKest*> seen_types;
  // Bounded by both counts because the recursion below indexes the descriptor's array with the
  // position taken from the schema message.
  for (int i = 0;
       i < proto.nested_type_size() && i < message->nested_type_count_; ++i) {
    const DescriptorKest& nested = proto.nested_type(i);
    // try_emplace keeps the first message of a given name, so a later one is compared with it. A
    // clash is reported only if one of the two is a map entry, for instance a generated FooEntry
    // beside a hand-written FooEntry; plain duplicates are passed over.
    auto inserted = seen_types.try_emplace(nested.name(), &nested);
    if (!inserted.second && (inserted.first->second->options().map_entry() ||
                             nested.options().map_entry())) {
      AddError(message->full_name(), proto, ErrorLocation::NAME,
               absl::StrCat("Expanded map entry type ", nested.name(),
                            " conflicts with an existing nested message "
                            "type."));
      // One such clash ends the loop, so the nested messages after it are neither entered in
      // seen_types nor searched themselves.
      break;
    }
    DetectMapConflicts(&message->nested_types_[i], nested);
  }
  auto check = [&](const std::string& name, absl::string_view what) {
    // Only names that belong to a map entry count here. A field sharing its name with an ordinary
    // nested message is not this function's concern.
    auto it = seen_types.find(name);
    if (it != seen_types.end() && it->second->options().map_entry()) {
      AddError(message->full_name(), proto, ErrorLocation::NAME,
               absl::StrCat("Expanded map entry type ", it->second->name(),
                            " conflicts with an existing ", what, "."));
    }
  };
  for (const auto& field : proto.field()) check(field.name(), "field");
  for (const auto& e : proto.enum_type()) check(e.name(), "enum type");
  for (const auto& oneof : proto.oneof_decl())
    check(oneof.name(), "oneof type");
}

void DescriptorBuilder::Impl::ValidateEnum(const EnumDescriptor* e,
                                           const EnumDescriptorKest& proto) {
  // A closed enum may start at any number. The count test guards the read of values_[0].
  if (!e->is_closed() && e->value_count_ > 0 && e->values_[0].number_ != 0) {
    AddError(e->values_[0].full_name(), proto.value(0), ErrorLocation::NUMBER,
             "The first enum value must be zero for open enums.");
  }
  if (!e->options().allow_alias()) {
    // Maps each number to the first value that used it, so with three values on one number the
    // second and third are both reported against the first.
    absl::flat_hash_map<int, const EnumValueDescriptor*> used;
    // The numbers in use, sorted, and for each the first number above it
    // that is not in use: found once, not by counting up from every
    // duplicate.
    std::vector<int64_t> numbers;
    // Held in 64 bits so that adding 1 to the largest int32 below doesn't overflow.
    numbers.reserve(e->value_count_);
    for (int i = 0; i < e->value_count_; ++i) {
      numbers.push_back(e->values_[i].number_);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<int64_t> next_unused(numbers.size());
    // Works from the highest number down, so the answer for a following neighbour is already known
    // and can be copied. For the numbers 0, 1, 2, 5 the result is 3, 3, 3, 6, and a second value
    // numbered 1 is therefore advised to use 3.
    for (size_t i = numbers.size(); i-- > 0;) {
      next_unused[i] = i + 1 < numbers.size() && numbers[i + 1] == numbers[i] + 1
                           ? next_unused[i + 1]
                           : numbers[i] + 1;
    }
    for (int i = 0; i < e->value_count_; ++i) {
      const EnumValueDescriptor* value = &e->values_[i];
      auto inserted = used.try_emplace(value->number(), value);
      if (inserted.second) continue;
      std::string message = absl::StrCat(
          "\"", value->full_name(), "\" uses the same enum value as \"",
          inserted.first->second->full_name(),
          "\". If this is intended, set 'option allow_alias = true;' to the "
          "enum definition.");
      // The search is sure to land on the value's own number, since every number of the enum was
      // put in the sorted list and unique only dropped repeats. That makes the position a valid
      // index into next_unused.
      const int64_t next =
          next_unused[std::lower_bound(numbers.begin(), numbers.end(),
                                       value->number()) -
                      numbers.begin()];
      // With the largest int32 in use and reached by an unbroken run, the next number would be
      // 2147483648, which no enum value can hold, so the advice is left out.
      if (next <= std::numeric_limits<int32_t>::max()) {
        absl::StrAppend(&message, " The next available enum value is ", next,
                        ".");
      }
      AddError(value->full_name(), proto.value(i), ErrorLocation::NUMBER,
               message);
    }
  }

  // Value names must stay distinct once the enum's name is stripped from
  // their front and case is ignored: generators for other languages derive
  // such names, and aliases (same number) may share one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool legacy_conflicts_allowed =
      pool_->deprecated_legacy_json_field_conflicts() ||
      e->options().deprecated_legacy_json_field_conflicts();
#pragma GCC diagnostic pop
  // Both conditions are needed: the pool or enum must allow the old conflicts and the file must be
  // kest2. In other syntaxes the conflict stays an error even when the option is set.
  const bool warn_only =
      file_->edition_ == EDITION_KEST2 && legacy_conflicts_allowed;
  absl::flat_hash_map<std::string, const EnumValueDescriptor*> by_name;
  for (int i = 0; i < e->value_count_; ++i) {
    const EnumValueDescriptor* value = &e->values_[i];
    // In enum FooBar, the values FOO_BAR_BAZ and BAZ both give the key "Baz" and so conflict. Word
    // breaks still count: "BAZ_QUX" gives "BazQux" but "BAZQUX" gives "Bazqux", which are
    // different keys.
    auto inserted = by_name.try_emplace(
        EnumValueToPascalCase(StripEnumPrefix(e->name(), value->name())),
        value);
    // Values with the same number may share a key, so aliases pass. The first value keeps the key,
    // and later ones are compared with that one only.
    if (inserted.second ||
        inserted.first->second->number() == value->number()) {
      continue;
    }
    const std::string message = absl::StrCat(
        "Enum name ", value->name(), " has the same name as ",
        inserted.first->second->name(),
        " if you ignore case and strip out the enum name prefix (if any). "
        "(If you are using allow_alias, please assign the same number to each "
        "enum value name.)");
    if (warn_only) {
      AddWarning(value->full_name(), proto.value(i), ErrorLocation::NAME,
                 message);
    } else {
      AddError(value->full_name(), proto.value(i), ErrorLocation::NAME,
               message);
    }
  }
}

}  // namespace internal

}  // namespace kestrium
}  // namespace orvane
