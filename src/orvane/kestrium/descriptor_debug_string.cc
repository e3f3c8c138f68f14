// The debug printout of descriptors: each descriptor kind printed back as
// schema text.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/strings/substitute.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/text_format.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace {

// ---------------------------------------------------------------------------
// Options
//
// Every printer below gets an element's options from `OptionEntries` and
// lays them out: as "option ...;" lines inside files, messages, oneofs,
// enums, services and methods, as a bracketed list after fields, enum values
// and extension ranges. An entry is "name = value" (an extension as
// "(.full.name) = value", a message value in braces in text format on one
// line).
//
// The options of every pool are objects of the generated options classes.
// Their known fields and extensions print through reflection. In pools other
// than the generated one, the pool's own custom options are unknown fields
// of those objects: the options are then re-read as a dynamic message of
// the pool's own copy of the options type, whose reflection knows the
// pool's extensions, and print through it like the rest. The declared
// features (moved out of the options when the file was built) and a recorded
// `ctype` are put back.
// ---------------------------------------------------------------------------

const FileDescriptor* FileOf(const FileDescriptor& file) { return &file; }
template <typename DescriptorT>
const FileDescriptor* FileOf(const DescriptorT& descriptor) {
  return descriptor.file();
}
const FileDescriptor* FileOf(const OneofDescriptor& oneof) {
  return oneof.containing_type()->file();
}
const FileDescriptor* FileOf(const Descriptor::ExtensionRange& range) {
  return range.containing_type()->file();
}

// A message value of `options`'s `field` (element `index`, -1: singular) as
// "{ ... }" on one line, or a scalar value as the text format writes it.
std::string KnownValueText(const Message& options, const FieldDescriptor* field,
                           int index) {
  std::string text;
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetExpandAny(true);
    printer.PrintFieldValueToString(options, field, index, &text);
    return absl::StrCat("{ ", text, "}");
  }
  TextFormat::PrintFieldValueToString(options, field, index, &text);
  return text;
}

std::string OptionName(const FieldDescriptor* field) {
  return field->is_extension() ? absl::StrCat("(.", field->full_name(), ")")
                               : field->name();
}

// Entries of every set field of `message`, each name prefixed by `prefix`;
// message-typed fields are flattened when `flatten` (for features, which
// schema text sets one at a time).
void AppendKnownEntries(const Message& message, absl::string_view prefix,
                        bool flatten, std::vector<std::string>* entries) {
  std::vector<const FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (!field->is_extension() &&
        (field->name() == "uninterpreted_option" ||
         field->name() == "features")) {
      continue;
    }
    const std::string name = absl::StrCat(prefix, OptionName(field));
    if (flatten && !field->is_repeated() &&
        field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      AppendKnownEntries(message.GetReflection()->GetMessage(message, field),
                         absl::StrCat(name, "."), flatten, entries);
      continue;
    }
    const int count = field->is_repeated()
                          ? message.GetReflection()->FieldSize(message, field)
                          : 1;
    for (int i = 0; i < count; ++i) {
      entries->push_back(absl::StrCat(
          name, " = ", KnownValueText(message, field, field->is_repeated() ? i : -1)));
    }
  }
}

// Whether an unknown field has the wire form of a value of `field`: its
// wire type (or packed form), and for messages bytes that read as fields.
bool ReadsAs(const FieldDescriptor* field, const UnknownField& value) {
  using internal::WireFormatLite;
  const WireFormatLite::WireType expected = WireFormatLite::WireTypeForFieldType(
      static_cast<WireFormatLite::FieldType>(field->type()));
  switch (value.type()) {
    case UnknownField::UNKNOWN_VARINT:
      return expected == WireFormatLite::kVarint;
    case UnknownField::UNKNOWN_FIXED32:
      return expected == WireFormatLite::kFixed32;
    case UnknownField::UNKNOWN_FIXED64:
      return expected == WireFormatLite::kFixed64;
    case UnknownField::UNKNOWN_LENGTH_DELIMITED: {
      if (field->type() != FieldDescriptor::TYPE_MESSAGE) {
        // Strings and bytes, or a packed list of scalars.
        return expected == WireFormatLite::kLengthDelimited ||
               field->is_repeated();
      }
      UnknownFieldSet set;
      return set.ParseFromString(value.length_delimited());
    }
    case UnknownField::UNKNOWN_GROUP:
      return expected == WireFormatLite::kStartGroup;
  }
  return false;
}

// `options` (an object of a generated options class, or FeatureSet) re-read
// as a dynamic message of the pool's own copy of its type, so that the
// pool's custom options, unknown fields of the generated class, print by
// name through the text format. Null when there is nothing the generated
// object does not already know (no unknown fields), when the pool has no
// such type, or, with a log line, when a value does not read as its field's
// type; the generated object is then printed as it is. Extensions are
// searched in `pool` (also those of an options type the pool sees through
// its underlay); `factory` makes the message and must outlive it.
std::unique_ptr<Message> OwnOptions(const Message& options,
                                    const DescriptorPool* pool,
                                    DynamicMessageFactory* factory) {
  if (pool == DescriptorPool::generated_pool()) return nullptr;
  const UnknownFieldSet& unknown =
      options.GetReflection()->GetUnknownFields(options);
  if (unknown.empty()) return nullptr;
  const Descriptor* own_type =
      pool->FindMessageTypeByName(options.GetDescriptor()->full_name());
  if (own_type == nullptr) return nullptr;
  bool valid = true;
  for (int i = 0; i < unknown.field_count() && valid; ++i) {
    const UnknownField& value = unknown.field(i);
    const FieldDescriptor* field = own_type->FindFieldByNumber(value.number());
    if (field == nullptr) {
      field = pool->FindExtensionByNumber(own_type, value.number());
    }
    valid = field == nullptr || ReadsAs(field, value);
  }
  std::unique_ptr<Message> own;
  if (valid) {
    own.reset(factory->GetPrototype(own_type)->New());
    // Extensions are looked up in `pool`, also for a type of its underlay.
    const std::string bytes = options.SerializePartialAsString();
    io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    input.SetExtensionRegistry(pool, factory);
    valid = own->ParsePartialFromCodedStream(&input);
  }
  if (!valid) {
    KESTRIUM_LOG(ERROR) << "Found invalid kest option data for: "
                        << own_type->full_name();
    return nullptr;
  }
  return own;
}

template <typename DescriptorT>
void AppendFeatureEntries(const DescriptorT& descriptor,
                          DynamicMessageFactory* factory,
                          std::vector<std::string>* entries) {
  const FeatureSet& features =
      internal::InternalFeatureHelper::GetUnresolvedFeatures(descriptor);
  if (features.ByteSizeLong() == 0) return;
  // Feature extensions of the pool itself are unknown fields of `features`.
  std::unique_ptr<Message> own =
      OwnOptions(features, FileOf(descriptor)->pool(), factory);
  const Message& printed =
      own != nullptr ? *own : static_cast<const Message&>(features);
  AppendKnownEntries(printed, "features.", /*flatten=*/true, entries);
}

void AppendLegacyEntries(const FieldDescriptor& field,
                         std::vector<std::string>* entries) {
  if (field.has_legacy_kest_ctype()) {
    entries->push_back(absl::StrCat(
        "ctype = ", FieldOptions_CType_Name(static_cast<FieldOptions_CType>(
                        field.legacy_kest_ctype()))));
  }
}
template <typename DescriptorT>
void AppendLegacyEntries(const DescriptorT&, std::vector<std::string>*) {}

template <typename DescriptorT>
std::vector<std::string> OptionEntries(const DescriptorT& descriptor) {
  std::vector<std::string> entries;
  AppendLegacyEntries(descriptor, &entries);
  const DescriptorPool* pool = FileOf(descriptor)->pool();
  DynamicMessageFactory factory(pool);
  const Message& options = descriptor.options();
  std::unique_ptr<Message> own = OwnOptions(options, pool, &factory);
  AppendKnownEntries(own != nullptr ? *own : options, "", /*flatten=*/false,
                     &entries);
  AppendFeatureEntries(descriptor, &factory, &entries);
  return entries;
}

std::string Indent(int depth) { return std::string(2 * depth, ' '); }

// "option ...;" lines at `depth`; false when there are none.
template <typename DescriptorT>
bool AppendOptionLines(const DescriptorT& descriptor, int depth,
                       std::string* out) {
  const std::vector<std::string> entries = OptionEntries(descriptor);
  for (const std::string& entry : entries) {
    absl::SubstituteAndAppend(out, "$0option $1;\n", Indent(depth), entry);
  }
  return !entries.empty();
}

bool IsLegacySyntax(const FileDescriptor* file) {
  return file->edition() < EDITION_2023;
}

// A type as a reference from schema text: fully qualified with a leading
// ".", except for a placeholder that stands for a name given relative to
// its scope, which prints as it was given.
std::string TypeReference(const Descriptor* type) {
  if (type == nullptr) return ".";
  return type->is_unqualified_placeholder()
             ? type->full_name()
             : absl::StrCat(".", type->full_name());
}

}  // namespace

namespace internal {

// How the printout reads the types that fields and methods name. In pools
// that build lazily such a type is known by its name until first use; the
// printout then works from the recorded names, so that printing loads no
// files and does not stop at a type that cannot be found.
class SchemaTextTypes {
 public:
  // The field's type as schema text: a scalar type's keyword, "group" for
  // a group in the legacy syntaxes, else a type reference.
  static std::string TypeName(const FieldDescriptor& field) {
    if (field.type_once_ != nullptr &&
        field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      return field.type() == FieldDescriptor::TYPE_GROUP &&
                     IsLegacySyntax(field.file())
                 ? "group"
                 : *field.lazy_type_name_;
    }
    if (field.type_once_ != nullptr &&
        field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      return *field.lazy_type_name_;
    }
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
        field.message_type() != nullptr &&
        field.message_type()->is_unqualified_placeholder()) {
      return field.message_type()->full_name();
    }
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
        field.enum_type() != nullptr &&
        field.enum_type()->is_unqualified_placeholder()) {
      return field.enum_type()->full_name();
    }
    return field.FieldTypeNameDebugString();
  }

  // The entry type of a map field, which prints as map<K, V>; null for
  // other fields.
  static const Descriptor* MapEntry(const FieldDescriptor& field) {
    if (field.type() != FieldDescriptor::TYPE_MESSAGE || !field.is_repeated()) {
      return nullptr;
    }
    // A map entry is declared in the field's message.
    const Descriptor* entry = TypeInScope(field);
    if (entry == nullptr || !entry->options().map_entry() ||
        entry->map_key() == nullptr || entry->map_value() == nullptr) {
      return nullptr;
    }
    return entry;
  }

  // The type of a group written with the group syntax, whose body prints
  // with the field's line; null for other fields. Only the legacy syntaxes
  // have that syntax, and only for a type declared beside the field and
  // named as the field is (`IsGroupLike`).
  static const Descriptor* GroupBodyType(const FieldDescriptor& field) {
    if (field.type() != FieldDescriptor::TYPE_GROUP ||
        !IsLegacySyntax(field.file())) {
      return nullptr;
    }
    const Descriptor* type = TypeInScope(field);
    return type != nullptr &&
                   absl::AsciiStrToLower(type->name()) == field.name()
               ? type
               : nullptr;
  }

  // The name on a legacy group's line: its type's name.
  static std::string GroupName(const FieldDescriptor& field) {
    if (field.type_once_ == nullptr) {
      return field.message_type() != nullptr ? field.message_type()->name()
                                             : field.name();
    }
    absl::string_view name = *field.lazy_type_name_;
    const size_t dot = name.rfind('.');
    return std::string(dot == name.npos ? name : name.substr(dot + 1));
  }

  // The explicit default as schema text; empty when there is none.
  static std::string DefaultValue(const FieldDescriptor& field) {
    // A field whose kind was left open while building lazily counts as a
    // message field, which has no default to print.
    if (!field.has_default_value() ||
        field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      return std::string();
    }
    if (field.type_once_ != nullptr &&
        field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
        field.lazy_default_value_enum_name_ != nullptr) {
      return *field.lazy_default_value_enum_name_;
    }
    return field.DefaultValueAsString(true);
  }

  static std::string InputType(const MethodDescriptor& method) {
    return MethodType(method.input_type_);
  }
  static std::string OutputType(const MethodDescriptor& method) {
    return MethodType(method.output_type_);
  }

 private:
  // The message type the field names when it is declared in the field's
  // own scope (the containing message, the extension's scope, or the top
  // level of the file); null otherwise.
  static const Descriptor* TypeInScope(const FieldDescriptor& field) {
    const Descriptor* scope =
        field.is_extension() ? field.extension_scope_ : field.containing_type_;
    if (field.type_once_ == nullptr) {
      const Descriptor* type = field.message_type();
      return type != nullptr && type->file() == field.file() &&
                     type->containing_type() == scope
                 ? type
                 : nullptr;
    }
    absl::string_view name = *field.lazy_type_name_;
    if (!absl::ConsumePrefix(&name, ".")) return nullptr;
    const int count = scope != nullptr ? scope->nested_type_count()
                                       : field.file()->message_type_count();
    for (int i = 0; i < count; ++i) {
      const Descriptor* type = scope != nullptr ? scope->nested_type(i)
                                                : field.file()->message_type(i);
      if (type->full_name() == name) return type;
    }
    return nullptr;
  }

  // A type still to be resolved lazily prints as written; one fixed at build
  // time by its full name.
  static std::string MethodType(const LazyDescriptor& type) {
    if (type.once_ != nullptr) return *type.name_;
    return TypeReference(type.descriptor_);
  }
};

}  // namespace internal

namespace {

using internal::SchemaTextTypes;

const char* VisibilityKeyword(SymbolVisibility visibility) {
  switch (visibility) {
    case VISIBILITY_LOCAL:
      return "local ";
    case VISIBILITY_EXPORT:
      return "export ";
    default:
      return "";
  }
}

// The comments of one element, from its file's source code information.
class Comments {
 public:
  template <typename DescriptorT>
  Comments(const DescriptorT& descriptor, const DebugStringOptions& options)
      : found_(options.include_comments &&
               descriptor.GetSourceLocation(&location_)) {}
  Comments(const FileDescriptor& file, const std::vector<int>& path,
           const DebugStringOptions& options)
      : found_(options.include_comments &&
               file.GetSourceLocation(path, &location_)) {}

  // Detached comments, each followed by a blank line, then the leading one.
  void AppendLeading(int depth, std::string* out) const {
    if (!found_) return;
    for (const std::string& detached : location_.leading_detached_comments) {
      AppendComment(detached, depth, out);
      out->append("\n");
    }
    if (!location_.leading_comments.empty()) {
      AppendComment(location_.leading_comments, depth, out);
    }
  }

  void AppendTrailing(int depth, std::string* out) const {
    if (found_ && !location_.trailing_comments.empty()) {
      AppendComment(location_.trailing_comments, depth, out);
    }
  }

 private:
  // One "// " line per line of the comment. The recorded text keeps the
  // blank that usually follows the comment marker; that blank is dropped so
  // that it is not doubled.
  static void AppendComment(absl::string_view text, int depth,
                            std::string* out) {
    const std::string indent = Indent(depth);
    for (absl::string_view line :
         absl::StrSplit(absl::StripTrailingAsciiWhitespace(text), '\n')) {
      absl::ConsumePrefix(&line, " ");
      absl::SubstituteAndAppend(out, "$0// $1\n", indent,
                                absl::StripTrailingAsciiWhitespace(line));
    }
  }

  SourceLocation location_;
  bool found_;
};

class SchemaPrinter {
 public:
  explicit SchemaPrinter(const DebugStringOptions& options)
      : options_(options) {}

  // A message at `depth`. Without the opening clause only the body is
  // printed, from " {" on, as a group's field line needs it.
  void PrintMessage(const Descriptor& message, int depth,
                    bool include_opening_clause, std::string* out) const {
    const std::string prefix = Indent(depth);
    Comments comments(message, options_);
    if (include_opening_clause) {
      comments.AppendLeading(depth, out);
      absl::SubstituteAndAppend(out, "$0$1message $2", prefix,
                                VisibilityKeyword(message.visibility_keyword()),
                                message.name());
    }
    out->append(" {\n");
    comments.AppendTrailing(depth + 1, out);
    AppendOptionLines(message, depth + 1, out);

    // Nested types that print elsewhere: group bodies with their fields,
    // map entries as the map<K, V> type of their fields.
    absl::flat_hash_set<const Descriptor*> printed_elsewhere;
    for (int i = 0; i < message.field_count(); ++i) {
      const FieldDescriptor* field = message.field(i);
      if (const Descriptor* type = SchemaTextTypes::GroupBodyType(*field)) {
        printed_elsewhere.insert(type);
      }
      if (const Descriptor* entry = SchemaTextTypes::MapEntry(*field)) {
        printed_elsewhere.insert(entry);
      }
    }
    for (int i = 0; i < message.extension_count(); ++i) {
      if (const Descriptor* type =
              SchemaTextTypes::GroupBodyType(*message.extension(i))) {
        printed_elsewhere.insert(type);
      }
    }

    for (int i = 0; i < message.field_count(); ++i) {
      const FieldDescriptor* field = message.field(i);
      const OneofDescriptor* oneof = field->real_containing_oneof();
      if (oneof == nullptr) {
        PrintField(*field, depth + 1, out);
      } else if (oneof->field(0) == field) {
        PrintOneof(*oneof, depth + 1, out);
      }
    }
    for (int i = 0; i < message.nested_type_count(); ++i) {
      if (!printed_elsewhere.contains(message.nested_type(i))) {
        PrintMessage(*message.nested_type(i), depth + 1, true, out);
      }
    }
    for (int i = 0; i < message.enum_type_count(); ++i) {
      PrintEnum(*message.enum_type(i), depth + 1, out);
    }

    for (int i = 0; i < message.extension_range_count(); ++i) {
      const Descriptor::ExtensionRange* range = message.extension_range(i);
      absl::SubstituteAndAppend(out, "$0  extensions $1", prefix,
                                range->start_number());
      const int64_t last = int64_t{range->end_number()} - 1;
      if (last > range->start_number()) {
        if (last >= FieldDescriptor::kMaxNumber) {
          out->append(" to max");
        } else {
          absl::SubstituteAndAppend(out, " to $0", last);
        }
      }
      const std::vector<std::string> entries = OptionEntries(*range);
      if (!entries.empty()) {
        absl::StrAppend(out, " [", absl::StrJoin(entries, ", "), "]");
      }
      out->append(";\n");
    }

    PrintExtensionBlocks(message, depth + 1, out);

    if (message.reserved_range_count() > 0) {
      absl::SubstituteAndAppend(out, "$0  reserved ", prefix);
      for (int i = 0; i < message.reserved_range_count(); ++i) {
        const Descriptor::ReservedRange* range = message.reserved_range(i);
        const int64_t last = int64_t{range->end} - 1;
        if (last <= range->start) {
          absl::SubstituteAndAppend(out, "$0, ", range->start);
        } else if (last >= FieldDescriptor::kMaxNumber) {
          absl::SubstituteAndAppend(out, "$0 to max, ", range->start);
        } else {
          absl::SubstituteAndAppend(out, "$0 to $1, ", range->start, last);
        }
      }
      ReplaceLastSeparator(out);
    }
    AppendReservedNames(message, depth + 1, out);
    absl::SubstituteAndAppend(out, "$0}\n", prefix);
  }

  void PrintField(const FieldDescriptor& field, int depth,
                  std::string* out) const {
    const std::string prefix = Indent(depth);
    const bool legacy = IsLegacySyntax(field.file());
    const bool group_syntax =
        legacy && field.type() == FieldDescriptor::TYPE_GROUP;
    const Descriptor* group_body = SchemaTextTypes::GroupBodyType(field);

    Comments field_comments(field, options_);
    field_comments.AppendLeading(depth, out);
    // The parser records a group's comments on its message.
    if (group_body != nullptr) {
      Comments(*group_body, options_).AppendLeading(depth, out);
    }

    std::string type;
    const Descriptor* map_entry = SchemaTextTypes::MapEntry(field);
    if (map_entry != nullptr) {
      type = absl::Substitute(
          "map<$0, $1>", SchemaTextTypes::TypeName(*map_entry->map_key()),
          SchemaTextTypes::TypeName(*map_entry->map_value()));
    } else {
      type = SchemaTextTypes::TypeName(field);
    }

    // Maps and fields of a real oneof have no label; otherwise "repeated"
    // and "required" always, and "optional" where the field was declared
    // with the keyword (every optional field of a kest2 file).
    absl::string_view label;
    if (map_entry == nullptr && field.real_containing_oneof() == nullptr) {
      if (field.is_repeated()) {
        label = "repeated ";
      } else if (field.is_required()) {
        label = "required ";
      } else if (legacy && field.has_optional_keyword()) {
        label = "optional ";
      }
    }

    const std::string name =
        group_syntax ? SchemaTextTypes::GroupName(field) : field.name();
    absl::SubstituteAndAppend(out, "$0$1$2 $3 = $4", prefix, label, type, name,
                              field.number());

    std::vector<std::string> bracketed;
    const std::string default_value = SchemaTextTypes::DefaultValue(field);
    if (!default_value.empty()) {
      bracketed.push_back(absl::StrCat("default = ", default_value));
    }
    if (field.has_json_name()) {
      bracketed.push_back(absl::StrCat("json_name = \"",
                                       absl::CEscape(field.json_name()), "\""));
    }
    for (std::string& entry : OptionEntries(field)) {
      bracketed.push_back(std::move(entry));
    }
    if (!bracketed.empty()) {
      absl::StrAppend(out, " [", absl::StrJoin(bracketed, ", "), "]");
    }

    if (group_body != nullptr) {
      PrintMessage(*group_body, depth, false, out);
    } else if (group_syntax) {
      // The group's type is declared away from the field, where the group
      // syntax cannot reach; it prints where it is declared.
      out->append(" { ... };\n");
    } else {
      out->append(";\n");
    }
    field_comments.AppendTrailing(depth, out);
  }

  void PrintOneof(const OneofDescriptor& oneof, int depth,
                  std::string* out) const {
    const std::string prefix = Indent(depth);
    Comments comments(oneof, options_);
    comments.AppendLeading(depth, out);
    absl::SubstituteAndAppend(out, "$0oneof $1 {\n", prefix, oneof.name());
    comments.AppendTrailing(depth + 1, out);
    AppendOptionLines(oneof, depth + 1, out);
    for (int i = 0; i < oneof.field_count(); ++i) {
      PrintField(*oneof.field(i), depth + 1, out);
    }
    absl::SubstituteAndAppend(out, "$0}\n", prefix);
  }

  void PrintEnum(const EnumDescriptor& enum_type, int depth,
                 std::string* out) const {
    const std::string prefix = Indent(depth);
    Comments comments(enum_type, options_);
    comments.AppendLeading(depth, out);
    absl::SubstituteAndAppend(out, "$0$1enum $2 {\n", prefix,
                              VisibilityKeyword(enum_type.visibility_keyword()),
                              enum_type.name());
    comments.AppendTrailing(depth + 1, out);
    AppendOptionLines(enum_type, depth + 1, out);
    for (int i = 0; i < enum_type.value_count(); ++i) {
      PrintEnumValue(*enum_type.value(i), depth + 1, out);
    }
    if (enum_type.reserved_range_count() > 0) {
      absl::SubstituteAndAppend(out, "$0  reserved ", prefix);
      for (int i = 0; i < enum_type.reserved_range_count(); ++i) {
        // Enum ranges include their end.
        const EnumDescriptor::ReservedRange* range =
            enum_type.reserved_range(i);
        if (range->end <= range->start) {
          absl::SubstituteAndAppend(out, "$0, ", range->start);
        } else if (range->end == INT32_MAX) {
          absl::SubstituteAndAppend(out, "$0 to max, ", range->start);
        } else {
          absl::SubstituteAndAppend(out, "$0 to $1, ", range->start,
                                    range->end);
        }
      }
      ReplaceLastSeparator(out);
    }
    AppendReservedNames(enum_type, depth + 1, out);
    absl::SubstituteAndAppend(out, "$0}\n", prefix);
  }

  void PrintEnumValue(const EnumValueDescriptor& value, int depth,
                      std::string* out) const {
    Comments comments(value, options_);
    comments.AppendLeading(depth, out);
    absl::SubstituteAndAppend(out, "$0$1 = $2", Indent(depth), value.name(),
                              value.number());
    const std::vector<std::string> entries = OptionEntries(value);
    if (!entries.empty()) {
      absl::SubstituteAndAppend(out, " [$0]", absl::StrJoin(entries, ", "));
    }
    out->append(";\n");
    comments.AppendTrailing(depth, out);
  }

  void PrintService(const ServiceDescriptor& service, int depth,
                    std::string* out) const {
    const std::string prefix = Indent(depth);
    Comments comments(service, options_);
    comments.AppendLeading(depth, out);
    absl::SubstituteAndAppend(out, "$0service $1 {\n", prefix, service.name());
    comments.AppendTrailing(depth + 1, out);
    AppendOptionLines(service, depth + 1, out);
    for (int i = 0; i < service.method_count(); ++i) {
      PrintMethod(*service.method(i), depth + 1, out);
    }
    absl::SubstituteAndAppend(out, "$0}\n", prefix);
  }

  void PrintMethod(const MethodDescriptor& method, int depth,
                   std::string* out) const {
    const std::string prefix = Indent(depth);
    Comments comments(method, options_);
    comments.AppendLeading(depth, out);
    absl::SubstituteAndAppend(out, "$0rpc $1($2$3) returns ($4$5)", prefix,
                              method.name(),
                              method.client_streaming() ? "stream " : "",
                              SchemaTextTypes::InputType(method),
                              method.server_streaming() ? "stream " : "",
                              SchemaTextTypes::OutputType(method));
    std::string option_lines;
    if (AppendOptionLines(method, depth + 1, &option_lines)) {
      absl::SubstituteAndAppend(out, " {\n$0$1}\n", option_lines, prefix);
    } else {
      out->append(";\n");
    }
    comments.AppendTrailing(depth, out);
  }

  // The extensions declared in `scope` (a file or a message), in declaration
  // order, with one "extend" block for each run of extensions of the same
  // type. Blocks open at `depth`; a file's blocks are followed by a blank
  // line.
  template <typename ScopeT>
  void PrintExtensionBlocks(const ScopeT& scope, int depth,
                            std::string* out) const {
    const std::string prefix = Indent(depth);
    const bool top_level = depth == 0;
    const Descriptor* extendee = nullptr;
    for (int i = 0; i < scope.extension_count(); ++i) {
      const FieldDescriptor* extension = scope.extension(i);
      if (i == 0 || extension->containing_type() != extendee) {
        if (i > 0) CloseBlock(prefix, top_level, out);
        extendee = extension->containing_type();
        absl::SubstituteAndAppend(out, "$0extend $1 {\n", prefix,
                                  TypeReference(extendee));
      }
      PrintField(*extension, depth + 1, out);
    }
    if (scope.extension_count() > 0) CloseBlock(prefix, top_level, out);
  }

 private:
  static void CloseBlock(const std::string& prefix, bool blank_line,
                         std::string* out) {
    absl::SubstituteAndAppend(out, "$0}\n", prefix);
    if (blank_line) out->append("\n");
  }

  // Turns the ", " after the last entry of a "reserved" line into ";\n".
  static void ReplaceLastSeparator(std::string* out) {
    out->replace(out->size() - 2, 2, ";\n");
  }

  // Reserved names print as string literals.
  template <typename DescriptorT>
  static void AppendReservedNames(const DescriptorT& descriptor, int depth,
                                  std::string* out) {
    if (descriptor.reserved_name_count() == 0) return;
    absl::SubstituteAndAppend(out, "$0reserved ", Indent(depth));
    for (int i = 0; i < descriptor.reserved_name_count(); ++i) {
      absl::SubstituteAndAppend(out, "\"$0\", ",
                                absl::CEscape(descriptor.reserved_name(i)));
    }
    ReplaceLastSeparator(out);
  }

  const DebugStringOptions& options_;
};

}  // namespace

// ============================================================================
// FileDescriptor
// ============================================================================

std::string FileDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string FileDescriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  SchemaPrinter printer(options);
  std::string out;

  {
    Comments comments(*this, {FileDescriptorKest::kSyntaxFieldNumber}, options);
    comments.AppendLeading(0, &out);
    if (edition() >= EDITION_2023) {
      absl::SubstituteAndAppend(&out, "edition = \"$0\";\n",
                                internal::ShortEditionName(edition()));
    } else {
      absl::SubstituteAndAppend(&out, "syntax = \"$0\";\n",
                                edition() == EDITION_KEST3 ? "kest3" : "kest2");
    }
    comments.AppendTrailing(0, &out);
    out.append("\n");
  }

  absl::flat_hash_set<int> public_imports(
      public_dependencies_, public_dependencies_ + public_dependency_count_);
  absl::flat_hash_set<int> weak_imports(
      weak_dependencies_, weak_dependencies_ + weak_dependency_count_);
  for (int i = 0; i < dependency_count(); ++i) {
    // Pools that build lazily keep the import names; reading them does not
    // load the imported files.
    std::string name;
    if (dependencies_names_ != nullptr && dependencies_names_[i] != nullptr) {
      name = *dependencies_names_[i];
    } else if (dependency(i) != nullptr) {
      name = dependency(i)->name();
    }
    const char* format = public_imports.contains(i) ? "import public \"$0\";\n"
                         : weak_imports.contains(i) ? "import weak \"$0\";\n"
                                                    : "import \"$0\";\n";
    absl::SubstituteAndAppend(&out, format, absl::CEscape(name));
  }
  for (int i = 0; i < option_dependency_count(); ++i) {
    absl::SubstituteAndAppend(&out, "import option \"$0\";\n",
                              absl::CEscape(option_dependency_name(i)));
  }
  if (dependency_count() > 0 || option_dependency_count() > 0) {
    out.append("\n");
  }

  if (!package().empty()) {
    Comments comments(*this, {FileDescriptorKest::kPackageFieldNumber},
                      options);
    comments.AppendLeading(0, &out);
    absl::SubstituteAndAppend(&out, "package $0;\n", package());
    comments.AppendTrailing(0, &out);
    out.append("\n");
  }

  if (AppendOptionLines(*this, 0, &out)) out.append("\n");

  for (int i = 0; i < enum_type_count(); ++i) {
    printer.PrintEnum(*enum_type(i), 0, &out);
    out.append("\n");
  }

  // The types of top-level groups print with their extensions.
  absl::flat_hash_set<const Descriptor*> group_types;
  for (int i = 0; i < extension_count(); ++i) {
    if (const Descriptor* type =
            SchemaTextTypes::GroupBodyType(*extension(i))) {
      group_types.insert(type);
    }
  }
  for (int i = 0; i < message_type_count(); ++i) {
    if (group_types.contains(message_type(i))) continue;
    printer.PrintMessage(*message_type(i), 0, true, &out);
    out.append("\n");
  }

  for (int i = 0; i < service_count(); ++i) {
    printer.PrintService(*service(i), 0, &out);
    out.append("\n");
  }

  printer.PrintExtensionBlocks(*this, 0, &out);
  return out;
}

// ============================================================================
// The other kinds
// ============================================================================

std::string Descriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string Descriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  std::string out;
  SchemaPrinter(options).PrintMessage(*this, 0, true, &out);
  return out;
}

std::string FieldDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string FieldDescriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  std::string out;
  SchemaPrinter printer(options);
  if (is_extension()) {
    absl::SubstituteAndAppend(&out, "extend $0 {\n",
                              TypeReference(containing_type()));
    printer.PrintField(*this, 1, &out);
    out.append("}\n");
  } else {
    printer.PrintField(*this, 0, &out);
  }
  return out;
}

std::string OneofDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string OneofDescriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  std::string out;
  SchemaPrinter(options).PrintOneof(*this, 0, &out);
  return out;
}

std::string EnumDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string EnumDescriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  std::string out;
  SchemaPrinter(options).PrintEnum(*this, 0, &out);
  return out;
}

std::string EnumValueDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string EnumValueDescriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  std::string out;
  SchemaPrinter(options).PrintEnumValue(*this, 0, &out);
  return out;
}

std::string ServiceDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string ServiceDescriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  std::string out;
  SchemaPrinter(options).PrintService(*this, 0, &out);
  return out;
}

std::string MethodDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string MethodDescriptor::DebugStringWithOptions(
    const DebugStringOptions& options) const {
  std::string out;
  SchemaPrinter(options).PrintMethod(*this, 0, &out);
  return out;
}

}  // namespace kestrium
}  // namespace orvane
