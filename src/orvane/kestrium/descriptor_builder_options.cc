// Option interpretation: uninterpreted options resolved by name and encoded
// into the options messages of each element.

#include "orvane/kestrium/descriptor_builder_impl.h"

namespace orvane {
namespace kestrium {

namespace internal {
namespace {

constexpr int kUninterpretedOptionField = 999;

// Wire-format writing for interpreted option values.
void AppendVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}
void AppendTag(int number, int wire_type, std::string* out) {
  AppendVarint((static_cast<uint64_t>(number) << 3) | wire_type, out);
}
void AppendFixed32(uint32_t value, std::string* out) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}
void AppendFixed64(uint64_t value, std::string* out) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

const Descriptor* DescriptorBuilder::Impl::FindOptionsType(
    absl::string_view name) {
  Symbol symbol = FindSymbolNotEnforcingDeps(name);
  if (symbol.descriptor() != nullptr) return symbol.descriptor();
  if (pool_ != DescriptorPool::internal_generated_pool()) {
    return DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  }
  return nullptr;
}

bool DescriptorBuilder::Impl::InterpretOptions(OptionsToInterpret* record,
                                               bool extensions_pass) {
  // Take the list out of the copy; options left for the second pass go back
  // into it.
  RepeatedPtrField<UninterpretedOption> pending;
  pending.Swap(record->uninterpreted);
  std::vector<int> indices;
  if (extensions_pass) {
    indices.swap(record->deferred_indices);
  } else {
    for (int i = 0; i < pending.size(); ++i) indices.push_back(i);
  }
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
    if (!InterpretSingleOption(record, option, src_path)) {
      // Keep the remaining options uninterpreted.
      for (int j = i + 1; j < pending.size(); ++j) {
        if (!extensions_pass) *record->uninterpreted->Add() = pending.Get(j);
      }
      return false;
    }
  }
  return true;
}

bool DescriptorBuilder::Impl::InterpretSingleOption(
    OptionsToInterpret* record, const UninterpretedOption& option,
    const std::vector<int>& src_path) {
  const std::string& element = record->element_name;
  if (option.name_size() == 0) {
    AddError(element, option, ErrorLocation::OPTION_NAME,
             "Option must have a name.");
    return false;
  }
  if (!option.name(0).is_extension() &&
      option.name(0).name_part() == "uninterpreted_option") {
    AddError(element, option, ErrorLocation::OPTION_NAME,
             "Option must not use reserved name \"uninterpreted_option\".");
    return false;
  }
  const Descriptor* descriptor = FindOptionsType(record->options_type);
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
        if (!undefine_resolved_name_.empty()) {
          AddError(element, option, ErrorLocation::OPTION_NAME,
                   absl::StrCat("Option \"", name, "\" is resolved to \"(",
                                undefine_resolved_name_,
                                ")\", which is not defined. The innermost "
                                "scope is searched first in name resolution. "
                                "Consider using a leading '.'(i.e., \"(.",
                                absl::string_view(name).substr(1),
                                "\") to start from the outermost scope."));
        } else {
          AddError(element, option, ErrorLocation::OPTION_NAME,
                   absl::StrCat("Option \"", name,
                                "\" unknown. Ensure that your kest definition "
                                "file imports the kest which defines the "
                                "option (i.e. via import option after "
                                "edition 2024)."));
        }
        return false;
      }
      field = symbol.field_descriptor();
    } else {
      name += part.name_part();
      if (descriptor != nullptr) {
        field = descriptor->FindFieldByName(part.name_part());
      }
    }
    if (descriptor == nullptr) {
      AddError(element, option, ErrorLocation::OPTION_NAME,
               absl::StrCat("Option \"", name,
                            "\" unknown. Ensure that your kest definition "
                            "file imports the kest which defines the option "
                            "(i.e. via import option after edition 2024)."));
      return false;
    }
    if (field == nullptr || field->containing_type() != descriptor) {
      AddError(element, option, ErrorLocation::OPTION_NAME,
               absl::StrCat("Option field \"", name,
                            "\" is not a field or extension of message \"",
                            descriptor->name(), "\"."));
      return false;
    }
    if (field->is_extension() &&
        descriptor->full_name() == "orvane.kestrium.FeatureSet" &&
        field->file() == file_) {
      AddError(element, option, ErrorLocation::OPTION_NAME,
               absl::StrCat("Feature \"", name,
                            "\" can't be used in the same file it's defined "
                            "in."));
      return false;
    }
    path_fields.push_back(field);
    if (i + 1 < option.name_size()) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        AddError(element, option, ErrorLocation::OPTION_NAME,
                 absl::StrCat("Option \"", name,
                              "\" is an atomic type, not a message."));
        return false;
      }
      if (field->is_repeated()) {
        AddError(element, option, ErrorLocation::OPTION_NAME,
                 absl::StrCat("Option field \"", name,
                              "\" is a repeated message. Repeated message "
                              "options must be initialized using an aggregate "
                              "value."));
        return false;
      }
      descriptor = field->message_type();
    }
  }

  const FieldDescriptor* leaf = path_fields.back();
  std::string bytes;
  if (!EncodeOptionValue(*record, option, leaf, name, &bytes)) return false;
  // Wrap the value in each enclosing message, innermost first.
  for (int i = static_cast<int>(path_fields.size()) - 2; i >= 0; --i) {
    const FieldDescriptor* outer = path_fields[i];
    std::string wrapped;
    if (outer->type() == FieldDescriptor::TYPE_GROUP) {
      AppendTag(outer->number(), 3, &wrapped);
      wrapped += bytes;
      AppendTag(outer->number(), 4, &wrapped);
    } else {
      AppendTag(outer->number(), 2, &wrapped);
      AppendVarint(bytes.size(), &wrapped);
      wrapped += bytes;
    }
    bytes.swap(wrapped);
  }

  std::vector<int> numbers;
  for (const FieldDescriptor* f : path_fields) numbers.push_back(f->number());
  if (!leaf->is_repeated()) {
    for (const std::vector<int>& set : record->set_paths) {
      if (set == numbers) {
        AddError(element, option, ErrorLocation::OPTION_NAME,
                 absl::StrCat("Option \"", name, "\" was already set."));
        return false;
      }
    }
    record->set_paths.push_back(numbers);
  }

  std::vector<int> dest_path = record->element_path;
  dest_path.insert(dest_path.end(), numbers.begin(), numbers.end());
  if (leaf->is_repeated()) dest_path.push_back(record->repeated_counts[leaf]++);
  option_paths_.emplace_back(src_path, std::move(dest_path));

  if (!record->options->MergePartialFromString(bytes)) {
    AddError(element, option, ErrorLocation::OTHER,
             absl::StrCat("Some options could not be correctly parsed using "
                          "the kest descriptors compiled into this binary.\n"
                          "Unparsed options: ",
                          absl::CHexEscape(bytes)));
    return false;
  }
  return true;
}

bool DescriptorBuilder::Impl::EncodeOptionValue(
    const OptionsToInterpret& record, const UninterpretedOption& option,
    const FieldDescriptor* field, const std::string& name, std::string* out) {
  const std::string& element = record.element_name;
  auto value_error = [&](absl::string_view message) {
    AddError(element, option, ErrorLocation::OPTION_VALUE, message);
    return false;
  };
  const int number = field->number();
  switch (field->cpp_type()) {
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
      switch (field->type()) {
        case FieldDescriptor::TYPE_SFIXED32:
          AppendTag(number, 5, out);
          AppendFixed32(static_cast<uint32_t>(value), out);
          break;
        case FieldDescriptor::TYPE_SFIXED64:
          AppendTag(number, 1, out);
          AppendFixed64(static_cast<uint64_t>(value), out);
          break;
        case FieldDescriptor::TYPE_SINT32:
        case FieldDescriptor::TYPE_SINT64:
          AppendTag(number, 0, out);
          AppendVarint((static_cast<uint64_t>(value) << 1) ^
                           static_cast<uint64_t>(value >> 63),
                       out);
          break;
        default:
          AppendTag(number, 0, out);
          AppendVarint(static_cast<uint64_t>(value), out);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      const bool is32 = field->cpp_type() == FieldDescriptor::CPPTYPE_UINT32;
      const uint64_t max = is32 ? std::numeric_limits<uint32_t>::max()
                                : std::numeric_limits<uint64_t>::max();
      const char* type = is32 ? "uint32" : "uint64";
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
      if (field->type() == FieldDescriptor::TYPE_FIXED32) {
        AppendTag(number, 5, out);
        AppendFixed32(static_cast<uint32_t>(value), out);
      } else if (field->type() == FieldDescriptor::TYPE_FIXED64) {
        AppendTag(number, 1, out);
        AppendFixed64(value, out);
      } else {
        AppendTag(number, 0, out);
        AppendVarint(value, out);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const bool is_float = field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
      double value;
      if (option.has_double_value()) {
        value = option.double_value();
      } else if (option.has_positive_int_value()) {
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
      if (is_float) {
        float f = io::SafeDoubleToFloat(value);
        uint32_t bits;
        memcpy(&bits, &f, sizeof(bits));
        AppendTag(number, 5, out);
        AppendFixed32(bits, out);
      } else {
        uint64_t bits;
        memcpy(&bits, &value, sizeof(bits));
        AppendTag(number, 1, out);
        AppendFixed64(bits, out);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!option.has_identifier_value()) {
        return value_error(absl::StrCat(
            "Value must be identifier for boolean option \"", name, "\"."));
      }
      uint64_t value;
      if (option.identifier_value() == "true") {
        value = 1;
      } else if (option.identifier_value() == "false") {
        value = 0;
      } else {
        return value_error(absl::StrCat(
            "Value must be \"true\" or \"false\" for boolean option \"", name,
            "\"."));
      }
      AppendTag(number, 0, out);
      AppendVarint(value, out);
      return true;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      if (!option.has_identifier_value()) {
        return value_error(absl::StrCat(
            "Value must be identifier for enum-valued option \"", name, "\"."));
      }
      const EnumDescriptor* enum_type = field->enum_type();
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
      AppendTag(number, 0, out);
      AppendVarint(static_cast<uint64_t>(static_cast<int64_t>(value->number())),
                   out);
      return true;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!option.has_string_value()) {
        return value_error(absl::StrCat(
            "Value must be quoted string for string option \"", name, "\"."));
      }
      AppendTag(number, 2, out);
      AppendVarint(option.string_value().size(), out);
      *out += option.string_value();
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

bool DescriptorBuilder::Impl::InterpretAggregateOption(
    const OptionsToInterpret& record, const UninterpretedOption& option,
    const FieldDescriptor* /*field*/, const std::string& name,
    std::string* /*out*/) {
  // An aggregate value is text format for the field's message type; it is
  // read with the text-format parser into a dynamic message of that type,
  // neither of which this build has. Until then every aggregate is rejected
  // as a value the builder cannot read.
  AddError(record.element_name, option, ErrorLocation::OPTION_VALUE,
           absl::StrCat("Error while parsing option value for \"", name,
                        "\": aggregate values are not supported yet"));
  return false;
}

void DescriptorBuilder::Impl::UpdateSourceCodeInfo() {
  if (source_code_info_ == nullptr || option_paths_.empty()) return;
  // Each location takes the mapping whose source path is a prefix of its
  // path, the first one listed when several are. Source paths end in
  // (uninterpreted_option, index) and are indexed by path, so a location
  // costs a probe only where its path could hold one; the locations are
  // edited and compacted in place.
  absl::flat_hash_map<std::vector<int>, size_t> by_source;
  size_t min_length = std::numeric_limits<size_t>::max();
  size_t max_length = 0;
  for (size_t i = 0; i < option_paths_.size(); ++i) {
    const std::vector<int>& src = option_paths_[i].first;
    by_source.try_emplace(src, i);
    min_length = std::min(min_length, src.size());
    max_length = std::max(max_length, src.size());
  }
  RepeatedPtrField<SourceCodeInfo_Location>* locations =
      source_code_info_->mutable_location();
  std::vector<int> prefix;
  int kept = 0;
  for (int i = 0; i < locations->size(); ++i) {
    SourceCodeInfo_Location* location = locations->Mutable(i);
    const auto& path = location->path();
    const size_t path_size = static_cast<size_t>(path.size());
    size_t match = option_paths_.size();
    size_t match_length = 0;
    for (size_t length = std::max<size_t>(min_length, 2);
         length <= max_length && length <= path_size; ++length) {
      if (path[static_cast<int>(length) - 2] != kUninterpretedOptionField) {
        continue;
      }
      prefix.assign(path.begin(), path.begin() + length);
      auto it = by_source.find(prefix);
      if (it != by_source.end() && it->second < match) {
        match = it->second;
        match_length = length;
      }
    }
    if (match < option_paths_.size()) {
      if (match_length < path_size) continue;  // In the option's name or value.
      location->clear_path();
      for (int p : option_paths_[match].second) location->add_path(p);
    }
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
