// The parts of the extension set that need descriptors: the parse entry
// points of full messages, whose unknown fields live in an
// `UnknownFieldSet`, and the finder that looks extensions up in a
// descriptor pool.

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/extension_set_inl.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Unknown fields of full messages. A null set (fields that are checked
// and dropped) is accepted by `Parse` and skips the field.
template <>
struct UnknownFieldWriter<UnknownFieldSet> {
  static const char* Parse(uint32_t tag, UnknownFieldSet* unknown,
                           const char* ptr, ParseContext* ctx) {
    if (unknown == nullptr) {
      return UnknownFieldParse(tag, static_cast<std::string*>(nullptr), ptr,
                               ctx);
    }
    return UnknownFieldParse(tag, unknown, ptr, ctx);
  }
  static void WriteVarint(int number, uint64_t value,
                          UnknownFieldSet* unknown) {
    unknown->AddVarint(number, value);
  }
  static void WriteLengthDelimited(int number, absl::string_view value,
                                   UnknownFieldSet* unknown) {
    unknown->AddLengthDelimited(number, value);
  }
};

namespace {

// A closed enum's value check for extensions found in a pool.
bool EnumDescriptorHasValue(const void* arg, int value) {
  return static_cast<const EnumDescriptor*>(arg)->FindValueByNumber(value) !=
         nullptr;
}

// Runs `fn(finder)` with the finder that fits the parse: the context's pool
// when the caller gave an extension registry, the generated registry
// otherwise.
template <typename Fn>
const char* WithFinder(const Message* extendee, ParseContext* ctx, Fn fn) {
  const ParseContext::Data& data = ctx->data();
  if (data.pool == nullptr) {
    GeneratedExtensionFinder finder(extendee);
    auto find = [&finder](int number, ExtensionInfo* info) {
      return finder.Find(number, info);
    };
    return fn(find);
  }
  DescriptorPoolExtensionFinder finder(
      data.pool,
      data.factory != nullptr ? data.factory
                              : MessageFactory::generated_factory(),
      extendee->GetDescriptor());
  auto find = [&finder](int number, ExtensionInfo* info) {
    return finder.Find(number, info);
  };
  return fn(find);
}

}  // namespace

bool DescriptorPoolExtensionFinder::Find(int number, ExtensionInfo* output) {
  if (containing_type_ == nullptr) return false;
  const FieldDescriptor* extension =
      pool_->FindExtensionByNumber(containing_type_, number);
  if (extension == nullptr) return false;

  *output = ExtensionInfo();
  output->number = number;
  output->type = static_cast<FieldType>(extension->type());
  output->is_repeated = extension->is_repeated();
  output->is_packed = extension->is_packed();
  output->descriptor = extension;
  if (extension->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    const Message* prototype =
        factory_ == nullptr ? nullptr
                            : factory_->GetPrototype(extension->message_type());
    if (prototype == nullptr) {
      KESTRIUM_LOG(ERROR)
          << "Extension factory's GetPrototype() returned nullptr; extension: "
          << extension->full_name();
      return false;
    }
    output->message_info = {prototype, prototype->GetClassData()->tc_table};
  } else if (extension->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    output->enum_validity_check.func =
        extension->legacy_enum_field_treated_as_closed()
            ? &EnumDescriptorHasValue
            : nullptr;
    output->enum_validity_check.arg = extension->enum_type();
  }
  return true;
}

const char* ExtensionSet::ParseField(uint64_t tag, const char* ptr,
                                     const Message* extendee,
                                     InternalMetadata* metadata,
                                     ParseContext* ctx) {
  return WithFinder(extendee, ctx, [&](auto& find) {
    return ParseFieldImpl<UnknownFieldSet>(tag, ptr, extendee, metadata, ctx,
                                           find);
  });
}

const char* ExtensionSet::ParseMessageSetItem(const char* ptr,
                                              const Message* extendee,
                                              InternalMetadata* metadata,
                                              ParseContext* ctx) {
  return WithFinder(extendee, ctx, [&](auto& find) {
    return ParseMessageSetItemImpl<UnknownFieldSet>(ptr, extendee, metadata,
                                                    ctx, find);
  });
}

const char* ExtensionSet::ParseMessageSet(const char* ptr,
                                          const Message* extendee,
                                          InternalMetadata* metadata,
                                          ParseContext* ctx) {
  return WithFinder(extendee, ctx, [&](auto& find) {
    return ParseMessageSetImpl<UnknownFieldSet>(ptr, extendee, metadata, ctx,
                                                find);
  });
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
