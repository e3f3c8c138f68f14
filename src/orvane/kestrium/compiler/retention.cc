#include "orvane/kestrium/compiler/retention.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

// A path from the root message: field numbers, each repeated field's
// followed by the element's index (as in SourceCodeInfo.Location.path).
using Path = std::vector<int>;

// Whether `type` is one of the options messages of descriptor.kest, which
// are dropped once stripping leaves them empty.
bool IsDescriptorOptions(const Descriptor& type) {
  return type.file()->name() == DescriptorKest::descriptor()->file()->name() &&
         absl::EndsWith(type.name(), "Options");
}

// Clears every source-retention field of `message` and below, appending the
// path of each cleared field to `stripped`. `path` is `message`'s own path
// on entry and on return.
void StripMessage(Message& message, Path& path, std::vector<Path>& stripped) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    path.push_back(field->number());
    if (field->options().retention() == FieldOptions::RETENTION_SOURCE) {
      reflection->ClearField(&message, field);
      stripped.push_back(path);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        const int size = reflection->FieldSize(message, field);
        for (int i = 0; i < size; ++i) {
          path.push_back(i);
          StripMessage(*reflection->MutableRepeatedMessage(&message, field, i),
                       path, stripped);
          path.pop_back();
        }
      } else {
        Message* sub = reflection->MutableMessage(&message, field);
        const bool was_empty = sub->ByteSizeLong() == 0;
        StripMessage(*sub, path, stripped);
        if (!was_empty && sub->ByteSizeLong() == 0 &&
            IsDescriptorOptions(*field->message_type())) {
          // An options message that held only source-retention options.
          reflection->ClearField(&message, field);
          stripped.push_back(path);
        }
      }
    }
    path.pop_back();
  }
}

// Strips `message` directly: only the fields its own type knows are seen
// (custom options of other pools stay unknown fields and are kept).
std::vector<Path> StripDirectly(Message& message) {
  std::vector<Path> stripped;
  Path path;
  StripMessage(message, path, stripped);
  return stripped;
}

constexpr char kNotFullyStripped[] =
    "Failed to fully strip source-retention options";

// Strips `message`, through a dynamic copy of the same type of `pool` when
// `pool` has one (so that `pool`'s custom options are known fields), else
// directly. Returns the paths of what was removed.
std::vector<Path> Strip(const DescriptorPool& pool, Message& message) {
  const Descriptor* type =
      &pool == DescriptorPool::generated_pool()
          ? nullptr
          : pool.FindMessageTypeByName(message.GetDescriptor()->full_name());
  if (type == nullptr) return StripDirectly(message);

  DynamicMessageFactory factory;
  std::unique_ptr<Message> dynamic(factory.GetPrototype(type)->New());
  std::string bytes;
  if (!message.SerializePartialToString(&bytes)) {
    KESTRIUM_LOG_EVERY_N_SEC(WARNING, 1) << kNotFullyStripped;
    return StripDirectly(message);
  }
  if (!dynamic->ParsePartialFromString(bytes)) {
    KESTRIUM_LOG_EVERY_N_SEC(WARNING, 1) << kNotFullyStripped;
    return StripDirectly(message);
  }
  std::vector<Path> stripped = StripDirectly(*dynamic);
  if (!dynamic->SerializePartialToString(&bytes)) {
    KESTRIUM_LOG_EVERY_N_SEC(WARNING, 1) << kNotFullyStripped;
    return StripDirectly(message);
  }
  // Parsed into a fresh object first, so that `message` is left whole when
  // the bytes do not parse.
  std::unique_ptr<Message> back(message.New());
  if (!back->ParsePartialFromString(bytes)) {
    KESTRIUM_LOG_EVERY_N_SEC(WARNING, 1) << kNotFullyStripped;
    return StripDirectly(message);
  }
  message.CopyFrom(*back);
  return stripped;
}

bool StartsWith(const RepeatedField<int32_t>& path, const Path& prefix) {
  if (static_cast<size_t>(path.size()) < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path.Get(static_cast<int>(i)) != prefix[i]) return false;
  }
  return true;
}

// Removes the locations inside stripped elements, keeping the others in
// order.
void RemoveLocations(const std::vector<Path>& stripped,
                     SourceCodeInfo& source_code_info) {
  if (stripped.empty()) return;
  auto* locations = source_code_info.mutable_location();
  int kept = 0;
  for (int i = 0; i < locations->size(); ++i) {
    bool inside = false;
    for (const Path& prefix : stripped) {
      if (StartsWith(locations->Get(i).path(), prefix)) {
        inside = true;
        break;
      }
    }
    if (inside) continue;
    if (kept != i) locations->SwapElements(kept, i);
    ++kept;
  }
  locations->DeleteSubrange(kept, locations->size() - kept);
}

template <typename Kest, typename Element>
Kest StrippedCopy(const Element& element) {
  Kest copy;
  element.CopyTo(&copy);
  Strip(*element.file()->pool(), copy);
  return copy;
}

template <typename Options>
Options StrippedOptions(const Options& options, const DescriptorPool& pool) {
  Options copy = options;
  Strip(pool, copy);
  return copy;
}

}  // namespace

void StripSourceRetentionOptions(const DescriptorPool& pool,
                                 FileDescriptorKest& file_kest) {
  const std::vector<Path> stripped = Strip(pool, file_kest);
  if (file_kest.has_source_code_info()) {
    RemoveLocations(stripped, *file_kest.mutable_source_code_info());
  }
}

FileDescriptorKest StripSourceRetentionOptions(const FileDescriptor& file,
                                               bool include_source_code_info) {
  FileDescriptorKest copy;
  file.CopyTo(&copy);
  if (include_source_code_info) file.CopySourceCodeInfoTo(&copy);
  StripSourceRetentionOptions(*file.pool(), copy);
  return copy;
}

DescriptorKest StripSourceRetentionOptions(const Descriptor& message) {
  return StrippedCopy<DescriptorKest>(message);
}

DescriptorKest_ExtensionRange StripSourceRetentionOptions(
    const Descriptor& message, const Descriptor::ExtensionRange& range) {
  DescriptorKest_ExtensionRange copy;
  range.CopyTo(&copy);
  Strip(*message.file()->pool(), copy);
  return copy;
}

EnumDescriptorKest StripSourceRetentionOptions(const EnumDescriptor& enm) {
  return StrippedCopy<EnumDescriptorKest>(enm);
}

FieldDescriptorKest StripSourceRetentionOptions(const FieldDescriptor& field) {
  return StrippedCopy<FieldDescriptorKest>(field);
}

OneofDescriptorKest StripSourceRetentionOptions(const OneofDescriptor& oneof) {
  return StrippedCopy<OneofDescriptorKest>(oneof);
}

FileOptions StripLocalSourceRetentionOptions(const FileDescriptor& file) {
  return StrippedOptions(file.options(), *file.pool());
}

MessageOptions StripLocalSourceRetentionOptions(const Descriptor& message) {
  return StrippedOptions(message.options(), *message.file()->pool());
}

ExtensionRangeOptions StripLocalSourceRetentionOptions(
    const Descriptor& message, const Descriptor::ExtensionRange& range) {
  return StrippedOptions(range.options(), *message.file()->pool());
}

EnumOptions StripLocalSourceRetentionOptions(const EnumDescriptor& enm) {
  return StrippedOptions(enm.options(), *enm.file()->pool());
}

EnumValueOptions StripLocalSourceRetentionOptions(
    const EnumValueDescriptor& value) {
  return StrippedOptions(value.options(), *value.file()->pool());
}

FieldOptions StripLocalSourceRetentionOptions(const FieldDescriptor& field) {
  return StrippedOptions(field.options(), *field.file()->pool());
}

OneofOptions StripLocalSourceRetentionOptions(const OneofDescriptor& oneof) {
  return StrippedOptions(oneof.options(), *oneof.file()->pool());
}

ServiceOptions StripLocalSourceRetentionOptions(
    const ServiceDescriptor& service) {
  return StrippedOptions(service.options(), *service.file()->pool());
}

MethodOptions StripLocalSourceRetentionOptions(const MethodDescriptor& method) {
  return StrippedOptions(method.options(), *method.file()->pool());
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
