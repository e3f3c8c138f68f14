// Option interpretation: uninterpreted options resolved by name and encoded
// into the options messages of each element.

#include "orvane/kestrium/any.h"
#include "orvane/kestrium/descriptor_builder_impl.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/text_format.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {

namespace internal {
namespace {

// Options are queued as one record per element. Interpreting a record walks each option name
// through descriptors, encodes the value as wire bytes, and reparses those bytes together with the
// options message. It takes two passes over the same record, plain first names before extension
// ones, so state in the record must survive between them. The record's OptionValueIndex catches a
// singular option set twice. option_paths_ collects old and new source paths as options succeed,
// and UpdateSourceCodeInfo applies them afterwards. The constant here is the path component that
// marks an uninterpreted option in those source paths.
constexpr int kUninterpretedOptionField = 999;

// Levels of an options message below which values already present are not
// looked for: nothing nested deeper parses as a message anyway.
constexpr int kMaxValueIndexDepth = 100;

using Wire = WireFormatLite;

// Appends what `write` puts on a coded stream to `out`.
template <typename Write>
void AppendWire(std::string* out, Write write) {
  // Declaration order matters: `coded` is destroyed before `stream` and hands back its unused
  // buffer space then. `out` is therefore complete only once this function returns, so `write`
  // must not look at it. Existing content of `out` is kept and appended to.
  io::StringOutputStream stream(out);
  io::CodedOutputStream coded(&stream);
  write(&coded);
}

// The short debug string of an options message (full in every build that
// interprets options).
std::string ShortDebugForm(const MessageLite& options) {
  return ShortFormat(static_cast<const Message&>(options));
}

// The short debug string of `options` with the wire-form `values` it is to
// take in: the values show as the unknown fields they are until they parse.
// What does not even read as unknown fields is shown escaped.
std::string UnparsedOptionsDebugString(const MessageLite& options,
                                       absl::string_view values) {
  // Works on a copy, because the caller reports a failure here and its options message must keep
  // the state it had before the failed parse.
  std::unique_ptr<Message> copy(
      static_cast<const Message&>(options).New());
  copy->CopyFrom(static_cast<const Message&>(options));
  UnknownFieldSet unknown;
  const bool read = unknown.ParseFromString(values);
  if (read) {
    copy->GetReflection()->MutableUnknownFields(copy.get())->MergeFrom(unknown);
  }
  std::string text = ShortFormat(*copy);
  if (!read) {
    absl::StrAppend(&text, text.empty() ? "" : " ", "\"",
                    absl::CEscape(values), "\"");
  }
  return text;
}

// Starts with a closing quote because callers prepend `Option "` and the name: for `(foo)` the
// text reads `Option "(foo)" unknown. ...`.
const char* const kUnknownOptionText =
    "\" unknown. Ensure that your kest definition file imports the kest "
    "which defines the option (i.e. via import option after edition 2024).";

}  // namespace

// ---------------------------------------------------------------------------
// OptionValueIndex

OptionValueIndex::OptionValueIndex(std::string bytes)
    : bytes_(std::move(bytes)) {
  // The root level starts with the whole buffer as its single span and is still unread. Parsing is
  // put off until Holds or Add first visits a level, so nested messages that no option name
  // reaches are not decoded.
  root_.spans.push_back(bytes_);
}

// Finds or creates the level for a field number. Several occurrences of the same field share one
// level, which then collects a span from each, just as repeated occurrences of a singular message
// merge when parsed.
OptionValueIndex::Level* OptionValueIndex::Child(Level* level, int number) {
  std::unique_ptr<Level>& child = level->children[number];
  if (child == nullptr) {
    child = std::make_unique<Level>();
    child->depth = level->depth + 1;
  }
  return child.get();
}

// Decodes one level only: it notes which field numbers occur and gives the payload of each
// length-delimited or group field to a child level, without knowing whether that payload really is
// a message. A string that is no message does little harm, since it is only decoded if an option
// name leads into it. The flag is set first, so a level that is too deep or damaged is not tried
// again.
void OptionValueIndex::Read(Level* level) {
  if (level->read) return;
  level->read = true;
  if (level->depth > kMaxValueIndexDepth) return;
  for (absl::string_view span : level->spans) {
    io::CodedInputStream input(reinterpret_cast<const uint8_t*>(span.data()),
                               static_cast<int>(span.size()));
    // A level that is not a well-formed message holds what was read before
    // the damage.
    while (true) {
      const uint32_t tag = input.ReadTag();
      if (tag == 0) break;
      const int number = Wire::GetTagFieldNumber(tag);
      const Wire::WireType wire_type = Wire::GetTagWireType(tag);
      const int start = input.CurrentPosition();
      if (wire_type == Wire::kLengthDelimited) {
        int length;
        // A field whose length or payload is cut off leaves the loop before its number is
        // inserted, so it does not count as present.
        if (!input.ReadVarintSizeAsInt(&length)) break;
        const int payload = input.CurrentPosition();
        if (!input.Skip(length)) break;
        Child(level, number)->spans.push_back(span.substr(payload, length));
      } else if (wire_type == Wire::kStartGroup) {
        if (!Wire::SkipField(&input, tag)) break;
        // SkipField has moved past the end tag, so that tag's size is taken off to get the end of
        // the content. For field 5 holding the bytes 2B 08 01 2C, start is 1, the position after
        // the skip is 4 and the end tag takes 1 byte: end is 3 and the span is 08 01.
        const int end =
            input.CurrentPosition() -
            static_cast<int>(io::CodedOutputStream::VarintSize32(
                Wire::MakeTag(number, Wire::kEndGroup)));
        Child(level, number)->spans.push_back(span.substr(start, end - start));
      } else if (!Wire::SkipField(&input, tag)) {
        break;
      }
      level->numbers.insert(number);
    }
  }
}

// Follows the path down level by level, reading each level on the way, and answers true only if
// the last number is present too. An empty path gives false. Unlike Add it uses find rather than
// Child, so asking does not create levels.
bool OptionValueIndex::Holds(const std::vector<int>& path) {
  Level* level = &root_;
  for (size_t i = 0; i < path.size(); ++i) {
    Read(level);
    if (!level->numbers.contains(path[i])) return false;
    if (i + 1 == path.size()) return true;
    auto it = level->children.find(path[i]);
    // The number is present but was never length-delimited, a group or added by an option, so
    // there is nothing beneath it to hold the rest of the path.
    if (it == level->children.end()) return false;
    level = it->second.get();
  }
  return false;
}

// Marks each number along the path as present, not just the last. After Add({7, 2}), Holds({7}) is
// true as well, so setting field 7 as a whole after setting 7.2 is reported as a duplicate, while
// Holds({7, 3}) stays false unless the original bytes had it.
void OptionValueIndex::Add(const std::vector<int>& path) {
  Level* level = &root_;
  for (int number : path) {
    Read(level);  // What the message held comes first.
    level->numbers.insert(number);
    level = Child(level, number);
  }
}

// ---------------------------------------------------------------------------
// Records

void DescriptorBuilder::Impl::QueueOptions(
    MessageLite* copy, RepeatedPtrField<UninterpretedOption>* uninterpreted,
    absl::string_view options_type, absl::string_view name_scope,
    absl::string_view element_name, std::vector<int> options_path) {
  // Only queues the work; names are resolved later by InterpretOptions. The scope and element name
  // are copied into strings, but `copy` and `uninterpreted` are kept as plain pointers and must
  // stay valid until both passes have run. `uninterpreted` is the list inside `copy`, which the
  // passes empty and refill.
  auto record = std::make_unique<OptionsToInterpret>();
  record->name_scope = std::string(name_scope);
  record->element_name = std::string(element_name);
  record->element_path = std::move(options_path);
  record->options = copy;
  record->uninterpreted = uninterpreted;
  record->options_type = options_type;
  options_to_interpret_.push_back(std::move(record));
}

const Descriptor* DescriptorBuilder::Impl::FindOptionsType(
    absl::string_view name) {
  // Symbols visible to this build win over the generated pool, so a build that has its own
  // definition of the options message interprets options against that one. The result can be null;
  // InterpretOptions accepts that, and any option then fails as unknown in InterpretSingleOption.
  Symbol symbol = FindSymbolNotEnforcingDeps(name);
  if (symbol.descriptor() != nullptr) return symbol.descriptor();
  if (pool_ != DescriptorPool::internal_generated_pool()) {
    return DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  }
  return nullptr;
}

Symbol DescriptorBuilder::Impl::FieldType(const FieldDescriptor* field) {
  // A lazily typed field resolves its type on first use; when that happens
  // inside this build, the pool looks it up under the lock the build holds.
  if (field->message_type() != nullptr) return Symbol(field->message_type());
  if (field->enum_type() != nullptr) return Symbol(field->enum_type());
  return Symbol();
}

// Extensions already stored in the options message, rather than written as uninterpreted options,
// also count as a use of the import that defines them. They are found by scanning the top-level
// tags of the serialized message: a number that is not a declared field is looked up as an
// extension, first in the builder's tables and then in the underlay.
void DescriptorBuilder::Impl::MarkExtensionImportsUsed(
    const Descriptor* options_type, const MessageLite& options) {
  if (unused_dependency_.empty()) return;
  const std::string bytes = options.SerializePartialAsString();
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int>(bytes.size()));
  while (true) {
    const uint32_t tag = input.ReadTag();
    if (tag == 0) break;
    const int number = Wire::GetTagFieldNumber(tag);
    if (options_type->FindFieldByNumber(number) == nullptr) {
      const FieldDescriptor* extension =
          tables_->FindExtension(options_type, number);
      if (extension == nullptr && pool_->InternalUnderlay() != nullptr) {
        extension = pool_->InternalUnderlay()->FindExtensionByNumber(
            options_type, number);
      }
      // Only the file that defines the extension is struck off; the remaining entries of the set
      // are left alone.
      if (extension != nullptr) unused_dependency_.erase(extension->file());
    }
    if (!Wire::SkipField(&input, tag)) break;
  }
}

// ---------------------------------------------------------------------------
// Interpretation

bool DescriptorBuilder::Impl::InterpretOptions(OptionsToInterpret* record,
                                               bool extensions_pass) {
  // Runs one pass over a record. The first pass handles names that begin with a plain field and
  // defers those that begin with an extension; the second handles the deferred ones. It stops at
  // the first option that fails, before anything from this pass has been merged into the options
  // message.
  const Descriptor* options_type = FindOptionsType(record->options_type);
  if (options_type != nullptr &&
      options_type->FindFieldByName("uninterpreted_option") == nullptr) {
    AddError(record->element_name, *record->options, ErrorLocation::OPTION_NAME,
             "No field named \"uninterpreted_option\" in the Options kest.");
    return false;
  }
  // Take the list out of the copy; options left for the second pass go back
  // into it.
  RepeatedPtrField<UninterpretedOption> pending;
  // Swapping leaves the list inside the options message empty, so interpreted options no longer
  // appear when that message is serialized below. Whatever is deferred is added back one by one.
  pending.Swap(record->uninterpreted);
  std::vector<int> indices;
  if (extensions_pass) {
    // An option's index in the original list is part of its source path, and deferring changes its
    // position. For the options a, (x), b the first pass handles indices 0 and 2 and stores 1 for
    // (x). In the second pass (x) is the only entry, at position 0, but its path still has to end
    // in 1.
    indices.swap(record->deferred_indices);
  } else {
    if (options_type != nullptr) {
      MarkExtensionImportsUsed(options_type, *record->options);
    }
    if (!pending.empty()) {
      // Everything the element's options held before interpretation.
      record->values = std::make_unique<OptionValueIndex>(
          record->options->SerializePartialAsString());
    }
    for (int i = 0; i < pending.size(); ++i) indices.push_back(i);
  }
  if (pending.empty()) return true;

  std::string values;  // Wire form of the options interpreted in this pass.
  for (int i = 0; i < pending.size(); ++i) {
    const UninterpretedOption& option = pending.Get(i);
    const int index = i < static_cast<int>(indices.size()) ? indices[i] : i;
    if (!extensions_pass && option.name_size() > 0 &&
        option.name(0).is_extension()) {
      *record->uninterpreted->Add() = option;
      record->deferred_indices.push_back(index);
      continue;
    }
    std::vector<int> src_path = record->element_path;
    src_path.push_back(kUninterpretedOptionField);
    src_path.push_back(index);
    if (!InterpretSingleOption(record, options_type, option, src_path,
                               &values)) {
      return false;
    }
  }
  // Happens in a first pass that deferred every option. The message is unchanged, so no reparse is
  // needed.
  if (values.empty()) return true;

  // Back through the wire, so that the values land in the fields and
  // extensions this binary knows.
  std::string unparsed = record->options->SerializePartialAsString();
  // Parsing the joined bytes merges the two halves: repeated fields gain elements, and submessages
  // set piece by piece, as by foo.a and foo.b, become one message. The partial forms are used
  // because required fields may be unset. Deferred options are part of the serialized half and so
  // come back with the merge below.
  unparsed += values;
  std::unique_ptr<MessageLite> attempt(record->options->New());
  // Parsed into a separate message first, so that on failure the options are intact and can be
  // shown next to the result of the attempt.
  if (!attempt->ParsePartialFromString(unparsed)) {
    AddError(record->element_name, *record->options, ErrorLocation::OTHER,
             absl::StrCat("Some options could not be correctly parsed using "
                          "the kest descriptors compiled into this binary.\n"
                          "Unparsed options: ",
                          UnparsedOptionsDebugString(*record->options, values),
                          "\nParsing attempt:  ",
                          ShortDebugForm(*attempt)));
    return false;
  }
  // The same bytes have just been parsed into `attempt`, so clearing first loses nothing, and
  // clearing is what keeps the repeated fields from being doubled by the merge.
  record->options->Clear();
  record->options->MergePartialFromString(unparsed);
  return true;
}

bool DescriptorBuilder::Impl::InterpretSingleOption(
    OptionsToInterpret* record, const Descriptor* options_type,
    const UninterpretedOption& option, const std::vector<int>& src_path,
    std::string* values) {
  // Resolves the name part by part to a chain of fields, encodes the value for the last one,
  // checks for duplicates, records the source path, and finally appends the value wrapped in its
  // enclosing messages to `values`. `values` is touched only at the very end, so a failing option
  // adds no bytes.
  const std::string& element = record->element_name;
  auto name_error = [&](absl::string_view message) {
    AddError(element, option, ErrorLocation::OPTION_NAME, message);
    return false;
  };
  if (option.name_size() == 0) return name_error("Option must have a name.");
  if (!option.name(0).is_extension() &&
      option.name(0).name_part() == "uninterpreted_option") {
    return name_error(
        "Option must not use reserved name \"uninterpreted_option\".");
  }
  const Descriptor* descriptor = options_type;
  std::string name;  // The printable name, built part by part.
  std::vector<const FieldDescriptor*> path_fields;
  for (int i = 0; i < option.name_size(); ++i) {
    const UninterpretedOption::NamePart& part = option.name(i);
    if (i > 0) name += ".";
    const FieldDescriptor* field = nullptr;
    if (part.is_extension()) {
      absl::StrAppend(&name, "(", part.name_part(), ")");
      // Resolved like a type name used by the element.
      Symbol symbol = LookupSymbol(
          part.name_part(), record->name_scope,
          DescriptorPool::PLACEHOLDER_EXTENDABLE_MESSAGE, LOOKUP_ALL);
      if (symbol.IsNull()) {
        // The name did match in an inner scope, but what it resolved to there is undefined. Naming
        // that result tells the user why an outer definition was not picked up.
        if (!undefine_resolved_name_.empty()) {
          return name_error(absl::StrCat(
              "Option \"", name, "\" is resolved to \"(",
              undefine_resolved_name_,
              ")\", which is not defined. The innermost scope is searched "
              "first in name resolution. Consider using a leading '.'(i.e., "
              "\"(.",
              part.name_part(), ")\") to start from the outermost scope."));
        }
        return name_error(absl::StrCat("Option \"", name, kUnknownOptionText));
      }
      // Null if the name belongs to something other than a field, such as a message. That case
      // falls through to the error about not being a field or extension.
      field = symbol.field_descriptor();
    } else {
      name += part.name_part();
      if (descriptor != nullptr) {
        field = descriptor->FindFieldByName(part.name_part());
      }
    }
    // Possible only for the first part, when the options type was not found; for later parts
    // `descriptor` comes from a type that was checked. It stands after the extension lookup so
    // that the more precise message about scopes is given first.
    if (descriptor == nullptr) {
      return name_error(absl::StrCat("Option \"", name, kUnknownOptionText));
    }
    // For an extension, containing_type() is the message it extends, so this one test covers both
    // kinds of field. The comparison is by pointer: an extension of a same-named message from
    // another pool does not match.
    if (field == nullptr || field->containing_type() != descriptor) {
      return name_error(absl::StrCat(
          "Option field \"", name,
          "\" is not a field or extension of message \"", descriptor->name(),
          "\"."));
    }
    if (field->is_extension() &&
        descriptor->full_name() == "orvane.kestrium.FeatureSet" &&
        field->file() == file_) {
      return name_error(absl::StrCat(
          "Feature \"", name, "\" can't be used in the same file it's defined "
                              "in."));
    }
    path_fields.push_back(field);
    // Every part before the last must be a singular message. In foo.bar.baz, foo and bar are
    // checked here but baz is not. A repeated message is refused because the name cannot say which
    // element to set.
    if (i + 1 < option.name_size()) {
      const Symbol type = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE
                              ? FieldType(field)
                              : Symbol();
      if (type.descriptor() == nullptr) {
        return name_error(absl::StrCat("Option \"", name,
                                       "\" is an atomic type, not a message."));
      }
      if (field->is_repeated()) {
        return name_error(absl::StrCat(
            "Option field \"", name,
            "\" is a repeated message. Repeated message options must be "
            "initialized using an aggregate value."));
      }
      descriptor = type.descriptor();
    }
  }

  const FieldDescriptor* leaf = path_fields.back();
  std::string value;
  // Encoding comes before the duplicate check, so an option that is both badly typed and set twice
  // is reported for its value.
  if (!EncodeOptionValue(*record, option, leaf, name, &value)) return false;

  std::vector<int> numbers;
  numbers.reserve(path_fields.size());
  for (const FieldDescriptor* f : path_fields) numbers.push_back(f->number());
  // A repeated leaf may be set any number of times, each time adding an element. For a singular
  // leaf the check must come before Add, which would otherwise make every option look already set.
  if (!leaf->is_repeated() && record->values->Holds(numbers)) {
    return name_error(absl::StrCat("Option \"", name, "\" was already set."));
  }
  record->values->Add(numbers);

  std::vector<int> dest_path = record->element_path;
  dest_path.insert(dest_path.end(), numbers.begin(), numbers.end());
  if (leaf->is_repeated()) {
    // The count is per field path and lives in the record, so numbering goes on across both
    // passes. With element path {8} and a repeated field 50, the first setting gets the new path
    // {8, 50, 0} and the second {8, 50, 1}. A singular field gets {8, 50} with no index.
    const int count = record->repeated_counts[numbers]++;
    dest_path.push_back(count);
  }
  option_paths_.emplace(src_path, std::move(dest_path));

  // The value inside each enclosing message, outermost first. The lengths
  // are computed innermost first, so that deep names cost no copying.
  const size_t enclosing = path_fields.size() - 1;
  // Take a.b.c = 5 with field numbers 1, 2 and 3. The value is 18 05, so lengths[1] is 2; adding
  // b's tag and length byte gives lengths[0] = 4. The bytes written are 0A 04 12 02 18 05.
  std::vector<size_t> lengths(enclosing);
  size_t length = value.size();
  for (size_t i = enclosing; i-- > 0;) {
    lengths[i] = length;
    const uint32_t tag_size = static_cast<uint32_t>(
        io::CodedOutputStream::VarintSize32(Wire::MakeTag(
            path_fields[i]->number(), Wire::kLengthDelimited)));
    // A group has a start and an end tag but no length. Both tags take the same space, since the
    // wire type only fills the low three bits and does not change a tag's size, so tag_size holds
    // for either form.
    length += path_fields[i]->type() == FieldDescriptor::TYPE_GROUP
                  ? 2 * tag_size
                  : tag_size + io::CodedOutputStream::VarintSize64(length);
  }
  AppendWire(values, [&](io::CodedOutputStream* out) {
    for (size_t i = 0; i < enclosing; ++i) {
      const int number = path_fields[i]->number();
      if (path_fields[i]->type() == FieldDescriptor::TYPE_GROUP) {
        Wire::WriteTag(number, Wire::kStartGroup, out);
      } else {
        Wire::WriteTag(number, Wire::kLengthDelimited, out);
        out->WriteVarint64(lengths[i]);
      }
    }
    out->WriteRaw(value.data(), static_cast<int>(value.size()));
    // End tags go innermost first, so that groups close in the reverse of the order in which they
    // were opened. Length-delimited levels need no closing bytes.
    for (size_t i = enclosing; i-- > 0;) {
      if (path_fields[i]->type() == FieldDescriptor::TYPE_GROUP) {
        Wire::WriteTag(path_fields[i]->number(), Wire::kEndGroup, out);
      }
    }
  });
  return true;
}

bool DescriptorBuilder::Impl::EncodeOptionValue(
    const OptionsToInterpret& record, const UninterpretedOption& option,
    const FieldDescriptor* field, const std::string& name, std::string* out) {
  // Checks that the kind of literal written in the option suits the field's type, then appends tag
  // and value to `out`. Each error path returns before anything is appended. The tag here is the
  // leaf's own; InterpretSingleOption adds the enclosing ones.
  const std::string& element = record.element_name;
  auto value_error = [&](absl::string_view message) {
    AddError(element, option, ErrorLocation::OPTION_VALUE, message);
    return false;
  };
  const int number = field->number();
  FieldDescriptor::CppType cpp_type = field->cpp_type();
  if (cpp_type == FieldDescriptor::CPPTYPE_MESSAGE &&
      field->type() == FieldDescriptor::TYPE_MESSAGE &&
      field->type_once_ != nullptr &&
      FieldType(field).enum_descriptor() != nullptr) {
    // A lazily typed field whose kind was not known when its file was
    // built.
    cpp_type = FieldDescriptor::CPPTYPE_ENUM;
  }
  switch (cpp_type) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64: {
      const bool is32 = field->cpp_type() == FieldDescriptor::CPPTYPE_INT32;
      const int64_t min = is32 ? std::numeric_limits<int32_t>::min()
                               : std::numeric_limits<int64_t>::min();
      const int64_t max = is32 ? std::numeric_limits<int32_t>::max()
                               : std::numeric_limits<int64_t>::max();
      const char* type = is32 ? "int32" : "int64";
      int64_t value;
      if (option.has_positive_int_value()) {
        // Compared as unsigned, so that the cast below cannot overflow. 2147483648 is refused for
        // an int32 option, and 9223372036854775808 for an int64 one.
        if (option.positive_int_value() > static_cast<uint64_t>(max)) {
          return value_error(absl::StrFormat(
              "Value out of range, %d to %d, for %s option \"%s\".", min, max,
              type, name));
        }
        value = static_cast<int64_t>(option.positive_int_value());
      } else if (option.has_negative_int_value()) {
        if (option.negative_int_value() < min) {
          return value_error(absl::StrFormat(
              "Value out of range, %d to %d, for %s option \"%s\".", min, max,
              type, name));
        }
        value = option.negative_int_value();
      } else {
        return value_error(absl::StrFormat(
            "Value must be integer, from %d to %d, for %s option \"%s\".", min,
            max, type, name));
      }
      AppendWire(out, [&](io::CodedOutputStream* o) {
        switch (field->type()) {
          case FieldDescriptor::TYPE_SFIXED32:
            Wire::WriteSFixed32(number, static_cast<int32_t>(value), o);
            break;
          case FieldDescriptor::TYPE_SFIXED64:
            Wire::WriteSFixed64(number, value, o);
            break;
          case FieldDescriptor::TYPE_SINT32:
            Wire::WriteSInt32(number, static_cast<int32_t>(value), o);
            break;
          case FieldDescriptor::TYPE_SINT64:
            Wire::WriteSInt64(number, value, o);
            break;
          default:
            // Covers the plain varint types of both widths. A negative 32-bit value is written
            // sign-extended to 64 bits, so -1 takes ten varint bytes, which is also how the wire
            // format represents a negative int32.
            Wire::WriteInt64(number, value, o);
        }
      });
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      const bool is32 = field->cpp_type() == FieldDescriptor::CPPTYPE_UINT32;
      const uint64_t max = is32 ? std::numeric_limits<uint32_t>::max()
                                : std::numeric_limits<uint64_t>::max();
      const char* type = is32 ? "uint32" : "uint64";
      // A negative literal is stored in a different member, so -1 ends up here with the message
      // about a required integer instead of the one about range.
      if (!option.has_positive_int_value()) {
        return value_error(absl::StrFormat(
            "Value must be integer, from %d to %d, for %s option \"%s\".", 0,
            max, type, name));
      }
      if (option.positive_int_value() > max) {
        return value_error(absl::StrFormat(
            "Value out of range, %d to %d, for %s option \"%s\".", 0, max, type,
            name));
      }
      const uint64_t value = option.positive_int_value();
      AppendWire(out, [&](io::CodedOutputStream* o) {
        switch (field->type()) {
          case FieldDescriptor::TYPE_FIXED32:
            Wire::WriteFixed32(number, static_cast<uint32_t>(value), o);
            break;
          case FieldDescriptor::TYPE_FIXED64:
            Wire::WriteFixed64(number, value, o);
            break;
          default:
            Wire::WriteUInt64(number, value, o);
        }
      });
      return true;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const bool is_float = field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
      double value;
      if (option.has_double_value()) {
        value = option.double_value();
      } else if (option.has_positive_int_value()) {
        // Integer literals are accepted for floating-point options, so `= 3` works like `= 3.0`.
        // Above 2^53 the conversion may round: 9007199254740993 becomes 9007199254740992.
        value = static_cast<double>(option.positive_int_value());
      } else if (option.has_negative_int_value()) {
        value = static_cast<double>(option.negative_int_value());
      } else if (option.has_identifier_value() &&
                 option.identifier_value() == "inf") {
        value = std::numeric_limits<double>::infinity();
      } else if (option.has_identifier_value() &&
                 option.identifier_value() == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
      } else {
        return value_error(absl::StrCat("Value must be number for ",
                                        is_float ? "float" : "double",
                                        " option \"", name, "\"."));
      }
      AppendWire(out, [&](io::CodedOutputStream* o) {
        if (is_float) {
          // Narrowing goes through the helper because a plain cast of a double beyond the range of
          // float is undefined in C++.
          Wire::WriteFloat(number, io::SafeDoubleToFloat(value), o);
        } else {
          Wire::WriteDouble(number, value, o);
        }
      });
      return true;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      // Only a bare true or false is accepted, with exact case. A quoted "true" is a string value
      // and 1 is an integer value, so both are refused here.
      if (!option.has_identifier_value()) {
        return value_error(absl::StrCat(
            "Value must be identifier for boolean option \"", name, "\"."));
      }
      bool value;
      if (option.identifier_value() == "true") {
        value = true;
      } else if (option.identifier_value() == "false") {
        value = false;
      } else {
        return value_error(absl::StrCat(
            "Value must be \"true\" or \"false\" for boolean option \"", name,
            "\"."));
      }
      AppendWire(out, [&](io::CodedOutputStream* o) {
        Wire::WriteBool(number, value, o);
      });
      return true;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      if (!option.has_identifier_value()) {
        return value_error(absl::StrCat(
            "Value must be identifier for enum-valued option \"", name, "\"."));
      }
      // Goes through FieldType so that a lazily typed field resolves now. The result can still be
      // null if the type is not an enum the build knows.
      const EnumDescriptor* enum_type = FieldType(field).enum_descriptor();
      if (enum_type == nullptr) {
        return value_error(
            absl::StrCat("Enum type of option \"", name, "\" is not known."));
      }
      const std::string& identifier = option.identifier_value();
      const EnumValueDescriptor* value = nullptr;
      if (enum_type->file()->pool() !=
          DescriptorPool::internal_generated_pool()) {
        // Values are siblings of their enum: resolve the identifier in the
        // enum's scope, which also recognises a sibling enum's value.
        Symbol symbol = FindSymbolNotEnforcingDeps(
            Scoped(ParentScope(enum_type->full_name()), identifier));
        if (symbol.enum_value_descriptor() != nullptr) {
          if (symbol.enum_value_descriptor()->type() != enum_type) {
            return value_error(absl::StrCat(
                "Enum type \"", enum_type->full_name(),
                "\" has no value named \"", identifier, "\" for option \"",
                name, "\". This appears to be a value from a sibling type."));
          }
          value = symbol.enum_value_descriptor();
        }
      } else {
        value = enum_type->FindValueByName(identifier);
      }
      if (value == nullptr) {
        return value_error(absl::StrCat("Enum type \"", enum_type->full_name(),
                                        "\" has no value named \"", identifier,
                                        "\" for option \"", name, "\"."));
      }
      AppendWire(out, [&](io::CodedOutputStream* o) {
        Wire::WriteEnum(number, value->number(), o);
      });
      return true;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!option.has_string_value()) {
        return value_error(absl::StrCat(
            "Value must be quoted string for string option \"", name, "\"."));
      }
      AppendWire(out, [&](io::CodedOutputStream* o) {
        // String and bytes fields have the same wire form, a tag, a length and the raw bytes, so
        // one writer serves both.
        Wire::WriteBytes(number, option.string_value(), o);
      });
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (!option.has_aggregate_value()) {
        return value_error(absl::StrCat(
            "Option \"", name,
            "\" is a message. To set the entire message, use syntax like \"",
            name,
            " = { <kest text format> }\". To set fields within it, use syntax "
            "like \"",
            name, ".foo = value\"."));
      }
      return InterpretAggregateOption(record, option, field, name, out);
  }
  return value_error(
      absl::StrCat("Unsupported option type for \"", name, "\"."));
}

// Finds what an aggregate value names in brackets with the builder's own
// resolution, relative to the option's scope. The finder's default rules
// would ask the pool, whose lock the build already holds; the builder's
// lookups read its tables directly.
class DescriptorBuilder::Impl::AggregateOptionFinder
    : public TextFormat::Finder {
 public:
  AggregateOptionFinder(DescriptorBuilder::Impl* builder,
                        absl::string_view scope)
      : builder_(builder), scope_(scope) {}

  // Returns null unless the name is an extension of exactly the message being filled, so an
  // extension of some other message cannot be used in brackets here.
  const FieldDescriptor* FindExtension(Message* message,
                                       const std::string& name) const override {
    const Descriptor* extendee = message->GetDescriptor();
    Symbol symbol = builder_->LookupSymbolNoPlaceholder(
        name, scope_, DescriptorBuilder::Impl::LOOKUP_ALL);
    if (const FieldDescriptor* field = symbol.field_descriptor()) {
      return field->is_extension() && field->containing_type() == extendee
                 ? field
                 : nullptr;
    }
    if (const Descriptor* type = symbol.descriptor()) {
      // A message-set extension is named by its message type.
      if (!extendee->options().message_set_wire_format()) return nullptr;
      // Looks for an extension declared inside the message type itself that extends the container
      // and carries that same type as a singular message. The first match is taken.
      for (int i = 0; i < type->extension_count(); ++i) {
        const FieldDescriptor* extension = type->extension(i);
        if (extension->containing_type() == extendee &&
            extension->type() == FieldDescriptor::TYPE_MESSAGE &&
            !extension->is_repeated() && extension->message_type() == type) {
          return extension;
        }
      }
    }
    return nullptr;
  }

  const FieldDescriptor* FindExtensionByNumber(const Descriptor* descriptor,
                                               int number) const override {
    const FieldDescriptor* extension =
        builder_->tables_->FindExtension(descriptor, number);
    const DescriptorPool* underlay = builder_->pool_->InternalUnderlay();
    if (extension == nullptr && underlay != nullptr) {
      extension = underlay->FindExtensionByNumber(descriptor, number);
    }
    return extension;
  }

  const Descriptor* FindAnyType(const Message& /*message*/,
                                const std::string& prefix,
                                const std::string& name) const override {
    // Type URLs with any other prefix are not resolved, whatever type name follows the prefix.
    if (prefix != kTypeKestriumDevPrefix && prefix != kTypeOrvaneDevPrefix) {
      return nullptr;
    }
    return builder_->FindSymbol(name).descriptor();
  }

 private:
  DescriptorBuilder::Impl* builder_;
  std::string scope_;
};

namespace {

// Keeps the text of the first error of an aggregate value's parse; warnings
// are dropped.
class AggregateErrorCollector : public io::ErrorCollector {
 public:
  void RecordError(int /*line*/, int /*column*/,
                   absl::string_view message) override {
    // The first message is kept because later ones often just follow from it. A separate flag is
    // used instead of testing error_, so an empty first message is not overwritten by a later one.
    if (!has_error_) error_ = std::string(message);
    has_error_ = true;
  }
  void RecordWarning(int, int, absl::string_view) override {}
  const std::string& error() const { return error_; }

 private:
  bool has_error_ = false;
  std::string error_;
};

// Whether `type` is laid out on the wire like `generated` (same fields by
// name, number, label and kind, message fields recursively, enum fields
// with the same values); options are not compared. `seen` holds the pairs
// already being compared (types may be recursive).
bool SameWireShape(const Descriptor* type, const Descriptor* generated,
                   absl::flat_hash_set<const Descriptor*>* seen) {
  if (type->full_name() != generated->full_name()) return false;
  // A type met before counts as equal for now, which is what ends the recursion for types that
  // contain themselves. A real difference still makes the comparison that is under way return
  // false, and that result is passed up through every caller.
  if (!seen->insert(type).second) return true;
  // Equal counts, together with finding each field of `type` by number in `generated`, mean that
  // neither side has a field the other lacks. Declaration order may differ.
  if (type->field_count() != generated->field_count()) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* a = type->field(i);
    const FieldDescriptor* b = generated->FindFieldByNumber(a->number());
    if (b == nullptr || a->name() != b->name() || a->type() != b->type() ||
        a->is_repeated() != b->is_repeated() ||
        a->is_required() != b->is_required()) {
      return false;
    }
    // type() was found equal above, so if `a` has a message type `b` has one as well; the same
    // goes for the enum case below.
    if (a->message_type() != nullptr &&
        !SameWireShape(a->message_type(), b->message_type(), seen)) {
      return false;
    }
    if (a->enum_type() != nullptr) {
      const EnumDescriptor* ea = a->enum_type();
      const EnumDescriptor* eb = b->enum_type();
      if (ea->full_name() != eb->full_name() ||
          ea->value_count() != eb->value_count()) {
        return false;
      }
      for (int j = 0; j < ea->value_count(); ++j) {
        const EnumValueDescriptor* value = eb->FindValueByName(ea->value(j)->name());
        if (value == nullptr || value->number() != ea->value(j)->number()) {
          return false;
        }
      }
    }
  }
  return true;
}

// The prototype an aggregate value of `type` is parsed into: the generated
// class of the type, also for a pool's own copy of a generated schema of the
// same wire shape (a compiler's pool holds the runtime's schemas as files of
// its own); a dynamic message of `factory` for every other type. Dynamic
// messages take their fields' types from the descriptors at hand, and
// extensions in brackets are found by the builder's finder; the one pool
// lookup left, listing the extensions set when the value is serialized,
// runs on the building thread, which the pool lets through without taking
// its lock again.
const Message* AggregatePrototype(const Descriptor* type,
                                  DynamicMessageFactory* factory) {
  const DescriptorPool* generated_pool = DescriptorPool::generated_pool();
  if (type->file()->pool() != generated_pool) {
    const Descriptor* generated =
        generated_pool->FindMessageTypeByName(type->full_name());
    absl::flat_hash_set<const Descriptor*> seen;
    // Requires the same layout because the value is only carried across as bytes: it is filled
    // through the generated class, serialized, and then read as a value of `type`.
    if (generated == nullptr || !SameWireShape(type, generated, &seen)) {
      return factory->GetPrototype(type);
    }
    type = generated;
  }
  const Message* prototype =
      MessageFactory::generated_factory()->GetPrototype(type);
  return prototype != nullptr ? prototype : factory->GetPrototype(type);
}

}  // namespace

bool DescriptorBuilder::Impl::InterpretAggregateOption(
    const OptionsToInterpret& record, const UninterpretedOption& option,
    const FieldDescriptor* field, const std::string& name, std::string* out) {
  // The factory outlives the value read with its prototypes. Its messages
  // know the extensions of the pool being built, also those of types the
  // pool sees through its underlay.
  DynamicMessageFactory factory(pool_);
  const Message* prototype =
      AggregatePrototype(field->message_type(), &factory);
  if (prototype == nullptr) {
    AddError(record.element_name, option, ErrorLocation::OPTION_VALUE,
             absl::StrCat("Could not create an instance of ",
                          field->full_name()));
    return false;
  }
  // Declared after the factory and therefore destroyed before it, as a message made from one of
  // its prototypes must be.
  std::unique_ptr<Message> value(prototype->New());
  AggregateOptionFinder finder(this, record.name_scope);
  AggregateErrorCollector collector;
  TextFormat::Parser parser;
  parser.SetFinder(&finder);
  parser.set_error_collector(&collector);
  // The aggregate's text is parsed into a real message, which validates field names and value
  // types in one go. Only the first error reaches the user, prefixed with the option's name.
  if (!parser.ParseFromString(option.aggregate_value(), value.get())) {
    AddError(record.element_name, option, ErrorLocation::OPTION_VALUE,
             absl::StrCat("Error while parsing option value for \"", name,
                          "\": ", collector.error()));
    return false;
  }
  const std::string serialized = value->SerializeAsString();
  const int number = field->number();
  AppendWire(out, [&](io::CodedOutputStream* o) {
    // An empty aggregate is still written, so the option counts as set: for field 5 that is 2A 00
    // as a message, or 2B 2C as a group.
    if (field->type() == FieldDescriptor::TYPE_GROUP) {
      Wire::WriteTag(number, Wire::kStartGroup, o);
      o->WriteRaw(serialized.data(), static_cast<int>(serialized.size()));
      Wire::WriteTag(number, Wire::kEndGroup, o);
    } else {
      Wire::WriteBytes(number, serialized, o);
    }
  });
  return true;
}

void DescriptorBuilder::Impl::UpdateSourceCodeInfo() {
  // Has to run after interpretation, since option_paths_ is filled by InterpretSingleOption. If no
  // option was interpreted, the locations already have their final paths.
  if (source_code_info_ == nullptr || option_paths_.empty()) return;
  // The path of an uninterpreted option ends with (999, index). A location
  // whose path is such an option's path takes the option's new path; one
  // inside the option (its name or value) is dropped. The locations are
  // edited and compacted in place.
  RepeatedPtrField<SourceCodeInfo_Location>* locations =
      source_code_info_->mutable_location();
  std::vector<int> prefix;
  int kept = 0;
  for (int i = 0; i < locations->size(); ++i) {
    SourceCodeInfo_Location* location = locations->Mutable(i);
    const auto& path = location->path();
    bool drop = false;
    // Tries each prefix that ends in (999, index). With {8, 999, 0} mapped to {8, 50}, a location
    // at {8, 999, 0} becomes {8, 50}, while one at {8, 999, 0, 2} lies inside the option and is
    // dropped. Starting at 2 keeps end - 2 from going negative.
    for (int end = 2; end <= path.size(); ++end) {
      if (path[end - 2] != kUninterpretedOptionField) continue;
      prefix.assign(path.begin(), path.begin() + end);
      auto it = option_paths_.find(prefix);
      // 999 can also turn up as an ordinary index or field number, so a prefix without an entry in
      // the map is passed over and the search goes on with longer ones.
      if (it == option_paths_.end()) continue;
      if (end == path.size()) {
        location->clear_path();
        for (int p : it->second) location->add_path(p);
      } else {
        drop = true;
      }
      // Needed after a rewrite: `path` refers to the location's own path, which has just been
      // replaced, so the loop must not continue over it.
      break;
    }
    if (drop) continue;
    // Swapping moves kept locations forward in their original order without copying them, and
    // pushes the dropped ones towards the end, where a single deletion removes them all.
    if (kept != i) locations->SwapElements(kept, i);
    ++kept;
  }
  if (kept < locations->size()) {
    locations->DeleteSubrange(kept, locations->size() - kept);
  }
}

}  // namespace internal

}  // namespace kestrium
}  // namespace orvane
