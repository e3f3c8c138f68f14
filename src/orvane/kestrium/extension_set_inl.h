// The parsing machinery of the extension set, as templates over the
// container a message keeps its unknown fields in: lite messages keep raw
// bytes in a `std::string`; the full runtime instantiates the same code with
// its unknown-field set. Included by the files that define the parsing entry
// points of `ExtensionSet`; not for other users.

#ifndef ORVANE_KESTRIUM_EXTENSION_SET_INL_H_
#define ORVANE_KESTRIUM_EXTENSION_SET_INL_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/metadata_lite.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

// How parsing writes to a message's unknown fields of type `T`: a whole
// field read from the input (`Parse`, as `UnknownFieldParse`), a varint and
// a length-delimited value. Specialised for each unknown-field container.
template <typename T>
struct UnknownFieldWriter;

// Here an unknown field is kept as its wire bytes, appended to the string, so fields of different
// numbers stay in the order they were met and need no per-field objects.
template <>
struct UnknownFieldWriter<std::string> {
  // `tag` has been read already and `ptr` stands just behind it; like the other parse calls, this
  // returns the position after the field, or null on failure.
  static const char* Parse(uint32_t tag, std::string* unknown,
                           const char* ptr, ParseContext* ctx) {
    return UnknownFieldParse(tag, unknown, ptr, ctx);
  }
  // The callee must stay fully qualified. Inside this struct the plain name `WriteVarint` finds
  // this member first, and since the argument types fit, the call would recurse without end. The
  // same holds for `WriteLengthDelimited` below.
  static void WriteVarint(int number, uint64_t value, std::string* unknown) {
    ::orvane::kestrium::internal::WriteVarint(static_cast<uint32_t>(number),
                                              value, unknown);
  }
  static void WriteLengthDelimited(int number, absl::string_view value,
                                   std::string* unknown) {
    ::orvane::kestrium::internal::WriteLengthDelimited(
        static_cast<uint32_t>(number), value, unknown);
  }
};

namespace extension_set_detail {

// The largest field number the wire format can carry.
constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

// Tells whether a number may be stored as a value of the extension's enum. A null `func` marks an
// enum without a check, so any value passes; otherwise `arg` is handed back to `func` untouched,
// which lets one function serve many enums.
inline bool IsValidEnum(const ExtensionInfo& info, int value) {
  const ExtensionInfo::EnumValidityCheck& check = info.enum_validity_check;
  return check.func == nullptr || check.func(check.arg, value);
}

// Whether a field of `wire_type` is a value of the extension `info`; sets
// `*was_packed` for a packed payload of a repeated scalar extension.
inline bool WireTypeFits(const ExtensionInfo& info, int wire_type,
                         bool* was_packed) {
  using WFL = WireFormatLite;
  // The declared type fixes one wire type, and only repeated scalars have a second accepted form.
  // The declared `is_packed` plays no part, so either encoding can be read whatever the
  // declaration says.
  const int expected =
      WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(info.type));
  *was_packed = false;
  // This test must come before the packed one: a repeated string or message is length-delimited by
  // nature and has to leave here with `*was_packed` false.
  if (wire_type == expected) return true;
  // For example, a repeated int32 expects a varint; wire type 2 then means one payload holding
  // many varints. A singular int32 with wire type 2 falls through to false and ends up among the
  // unknown fields, as does a repeated group with wire type 2.
  if (info.is_repeated && wire_type == WFL::kLengthDelimited &&
      (expected == WFL::kVarint || expected == WFL::kFixed32 ||
       expected == WFL::kFixed64)) {
    *was_packed = true;
    return true;
  }
  return false;
}

}  // namespace extension_set_detail

// `Finder` is any `bool find(int number, ExtensionInfo* info)`.

template <typename Unknown, typename Finder>
const char* ExtensionSet::ParseFieldImpl(uint64_t tag, const char* ptr,
                                         const MessageLite* extendee,
                                         InternalMetadata* metadata,
                                         ParseContext* ctx, Finder& find) {
  // The number is compared with the limit while still 64 bits wide, before it is narrowed for
  // `find`. Narrowing first could turn an oversized number into one that is registered.
  const uint64_t number = tag >> 3;
  // `info` points into this local or is null, so it is valid only during this call. `found` is
  // filled once and then serves every element of a run below.
  ExtensionInfo found;
  const ExtensionInfo* info =
      number <= extension_set_detail::kMaxFieldNumber &&
              find(static_cast<int>(number), &found)
          ? &found
          : nullptr;
  bool was_packed = false;
  if (info == nullptr ||
      !extension_set_detail::WireTypeFits(*info, static_cast<int>(tag & 7),
                                          &was_packed)) {
    // An unregistered number and a wire type that does not fit are treated alike: the field is
    // kept, not rejected. The parse fails only if the field's own bytes are malformed.
    return UnknownFieldWriter<Unknown>::Parse(
        static_cast<uint32_t>(tag), metadata->mutable_unknown_fields<Unknown>(),
        ptr, ctx);
  }
  ptr = ParseFieldWithExtensionInfoImpl<Unknown>(
      static_cast<int>(number), was_packed, *info, metadata, ptr, ctx);
  // A singular value is done after one field; a repeated occurrence overwrites or merges when the
  // caller's loop meets the tag again. A packed payload holds its whole list, so there is no run
  // to follow either.
  if (!info->is_repeated || was_packed) return ptr;
  // Unpacked repeated values come in runs of the same tag: parse the run
  // here rather than looking the extension up again for every element.
  while (ptr != nullptr && !ctx->Done(&ptr)) {
    uint32_t next_tag;
    // The tag is read through `next` so that `ptr` stays in front of it. When the tag differs or
    // cannot be read, the loop leaves with `ptr` unmoved, and the caller reads the same tag again
    // and dispatches or fails on it.
    const char* next = ReadTag(ptr, &next_tag);
    if (next == nullptr || next_tag != tag) break;
    ptr = ParseFieldWithExtensionInfoImpl<Unknown>(
        static_cast<int>(number), false, *info, metadata, next, ctx);
  }
  return ptr;
}

// Stores one value, or one packed payload, of an extension that was already looked up. `ptr`
// stands behind the tag, and the wire type must have been matched against `info` beforehand,
// because the switches below go by the declared type alone. Returns the position after the value,
// or null if it is malformed.
template <typename Unknown>
const char* ExtensionSet::ParseFieldWithExtensionInfoImpl(
    int number, bool was_packed, const ExtensionInfo& info,
    InternalMetadata* metadata, const char* ptr, ParseContext* ctx) {
  const auto type = static_cast<WireFormatLite::FieldType>(info.type);
  if (was_packed) {
    // The element container is obtained before any payload byte is read, so an empty payload is
    // accepted and adds no element. `info.is_packed` passes on the declared form, not the form
    // just met; serialization follows the declaration.
    void* field = MutableRawRepeatedField(number, info.type, info.is_packed,
                                          info.descriptor);
    switch (type) {
      case WireFormatLite::TYPE_INT32:
        return PackedInt32Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_INT64:
        return PackedInt64Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_UINT32:
        return PackedUInt32Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_UINT64:
        return PackedUInt64Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_SINT32:
        return PackedSInt32Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_SINT64:
        return PackedSInt64Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_BOOL:
        return PackedBoolParser(field, ptr, ctx);
      case WireFormatLite::TYPE_FIXED32:
        return PackedFixed32Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_SFIXED32:
        return PackedSFixed32Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_FIXED64:
        return PackedFixed64Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_SFIXED64:
        return PackedSFixed64Parser(field, ptr, ctx);
      case WireFormatLite::TYPE_FLOAT:
        return PackedFloatParser(field, ptr, ctx);
      case WireFormatLite::TYPE_DOUBLE:
        return PackedDoubleParser(field, ptr, ctx);
      case WireFormatLite::TYPE_ENUM: {
        auto* values = static_cast<RepeatedField<int>*>(field);
        // Values that fail validation keep their place among the unknown
        // fields, as varints with the extension's number.
        return ctx->ReadPackedVarint(ptr, [&](uint64_t raw) {
          // Only the low 32 bits count: a raw value of 2^32 + 1 is checked and stored as 1.
          const int value = static_cast<int>(raw);
          if (extension_set_detail::IsValidEnum(info, value)) {
            values->Add(value);
          } else {
            // Widening through `int64_t` sign-extends, so a rejected -1 is written as the ten-byte
            // varint that negative enum values have on the wire, not as a five-byte positive
            // number.
            UnknownFieldWriter<Unknown>::WriteVarint(
                number, static_cast<uint64_t>(static_cast<int64_t>(value)),
                metadata->mutable_unknown_fields<Unknown>());
          }
        });
      }
      // `ParseFieldImpl` cannot get here: `WireTypeFits` reports a packed payload only for types
      // whose own wire type is a varint or a fixed width. Arriving with one of these types means a
      // caller passed `was_packed` wrongly.
      case WireFormatLite::TYPE_STRING:
      case WireFormatLite::TYPE_BYTES:
      case WireFormatLite::TYPE_GROUP:
      case WireFormatLite::TYPE_MESSAGE:
        KESTRIUM_LOG(FATAL) << "Non-primitive types can't be packed.";
        return nullptr;
    }
    return nullptr;
  }

  // From here on exactly one value is read. Repeated extensions append it and singular ones
  // replace or merge into what is there.
  switch (type) {
// Every varint type is first read as 64 bits and then converted, because a negative int32 also
// takes ten bytes on the wire. The setter is named by the in-memory type, so SINT32 shares `Int32`
// with INT32, while `info.type` still records the declared encoding.
#define KESTRIUM_HANDLE_VARINT(UPPER, CAMEL, CONVERT)                       \
  case WireFormatLite::TYPE_##UPPER: {                                                 \
    uint64_t raw;                                                           \
    ptr = VarintParse(ptr, &raw);                                           \
    if (ptr == nullptr) return nullptr;                                     \
    if (info.is_repeated) {                                                 \
      Add##CAMEL(number, info.type, info.is_packed, CONVERT(raw),           \
                 info.descriptor);                                          \
    } else {                                                                \
      Set##CAMEL(number, info.type, CONVERT(raw), info.descriptor);         \
    }                                                                       \
    return ptr;                                                             \
  }
// Keeping the low 32 bits undoes sign extension: -5 arrives as 0xFFFFFFFFFFFFFFFB, is cut to
// 0xFFFFFFFB and reads as -5 again.
#define KESTRIUM_TO_INT32(raw) static_cast<int32_t>(raw)
#define KESTRIUM_TO_INT64(raw) static_cast<int64_t>(raw)
#define KESTRIUM_TO_UINT32(raw) static_cast<uint32_t>(raw)
#define KESTRIUM_TO_UINT64(raw) (raw)
// ZigZag maps small magnitudes to small varints: raw 1 becomes -1, 2 becomes 1 and 3 becomes -2.
// Using the plain int32 conversion here would give wrong values without any parse error.
#define KESTRIUM_TO_SINT32(raw) WireFormatLite::ZigZagDecode32(static_cast<uint32_t>(raw))
#define KESTRIUM_TO_SINT64(raw) WireFormatLite::ZigZagDecode64(raw)
// The test is made on all 64 bits. Cutting to 32 bits first would turn a raw 2^32 into false.
#define KESTRIUM_TO_BOOL(raw) ((raw) != 0)
    KESTRIUM_HANDLE_VARINT(INT32, Int32, KESTRIUM_TO_INT32)
    KESTRIUM_HANDLE_VARINT(INT64, Int64, KESTRIUM_TO_INT64)
    KESTRIUM_HANDLE_VARINT(UINT32, UInt32, KESTRIUM_TO_UINT32)
    KESTRIUM_HANDLE_VARINT(UINT64, UInt64, KESTRIUM_TO_UINT64)
    KESTRIUM_HANDLE_VARINT(SINT32, Int32, KESTRIUM_TO_SINT32)
    KESTRIUM_HANDLE_VARINT(SINT64, Int64, KESTRIUM_TO_SINT64)
    KESTRIUM_HANDLE_VARINT(BOOL, Bool, KESTRIUM_TO_BOOL)
#undef KESTRIUM_TO_INT32
#undef KESTRIUM_TO_INT64
#undef KESTRIUM_TO_UINT32
#undef KESTRIUM_TO_UINT64
#undef KESTRIUM_TO_SINT32
#undef KESTRIUM_TO_SINT64
#undef KESTRIUM_TO_BOOL
#undef KESTRIUM_HANDLE_VARINT
    case WireFormatLite::TYPE_ENUM: {
      uint64_t raw;
      ptr = VarintParse(ptr, &raw);
      if (ptr == nullptr) return nullptr;
      // Singular and unpacked enum values follow the same rule as packed ones: cut to 32 bits,
      // check, then store or divert. A rejected singular value leaves an earlier accepted one in
      // place.
      const int value = static_cast<int>(raw);
      if (!extension_set_detail::IsValidEnum(info, value)) {
        // A closed enum value this build does not know stays unknown.
        UnknownFieldWriter<Unknown>::WriteVarint(
            number, static_cast<uint64_t>(static_cast<int64_t>(value)),
            metadata->mutable_unknown_fields<Unknown>());
      } else if (info.is_repeated) {
        AddEnum(number, info.type, info.is_packed, value, info.descriptor);
      } else {
        SetEnum(number, info.type, value, info.descriptor);
      }
      return ptr;
    }
// The value is loaded without assuming alignment, since a field can start at any byte. Integers
// and floating-point types share the macro because the wire carries their bit patterns as they
// are.
#define KESTRIUM_HANDLE_FIXED(UPPER, CAMEL, TYPE)                           \
  case WireFormatLite::TYPE_##UPPER: {                                                 \
    const TYPE value = UnalignedLoad<TYPE>(ptr);                            \
    ptr += sizeof(TYPE);                                                    \
    if (info.is_repeated) {                                                 \
      Add##CAMEL(number, info.type, info.is_packed, value, info.descriptor); \
    } else {                                                                \
      Set##CAMEL(number, info.type, value, info.descriptor);                \
    }                                                                       \
    return ptr;                                                             \
  }
    KESTRIUM_HANDLE_FIXED(FIXED32, UInt32, uint32_t)
    KESTRIUM_HANDLE_FIXED(FIXED64, UInt64, uint64_t)
    KESTRIUM_HANDLE_FIXED(SFIXED32, Int32, int32_t)
    KESTRIUM_HANDLE_FIXED(SFIXED64, Int64, int64_t)
    KESTRIUM_HANDLE_FIXED(FLOAT, Float, float)
    KESTRIUM_HANDLE_FIXED(DOUBLE, Double, double)
#undef KESTRIUM_HANDLE_FIXED
    case WireFormatLite::TYPE_STRING:
    case WireFormatLite::TYPE_BYTES: {
      // `ReadSize` reports a bad length by setting `ptr` to null, so `ptr` has to be checked
      // before `size` is used.
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return nullptr;
      std::string* value =
          info.is_repeated ? AddString(number, info.type, info.descriptor)
                           : MutableString(number, info.type, info.descriptor);
      return ctx->ReadString(ptr, size, value);
    }
    case WireFormatLite::TYPE_GROUP: {
      // A repeated group gets a new element for each occurrence; a singular one is parsed into the
      // existing message, so fields set earlier survive unless they are overwritten.
      MessageLite* value =
          info.is_repeated
              ? AddMessage(number, info.type, *info.message_info.prototype,
                           info.descriptor)
              : MutableMessage(number, info.type, *info.message_info.prototype,
                               info.descriptor);
      // A group has no length and ends at the end tag with its own number. Extension 107 starts
      // with tag 107 * 8 + 3 = 859, and only 860 closes it.
      const uint32_t start_tag =
          WireFormatLite::MakeTag(number, WireFormatLite::kStartGroup);
      return ctx->ParseGroup(value, ptr, start_tag);
    }
    case WireFormatLite::TYPE_MESSAGE: {
      MessageLite* value =
          info.is_repeated
              ? AddMessage(number, info.type, *info.message_info.prototype,
                           info.descriptor)
              : MutableMessage(number, info.type, *info.message_info.prototype,
                               info.descriptor);
      return ctx->ParseMessage(value, ptr);
    }
  }
  // A type without a case above cannot be stored, so it fails the parse.
  return nullptr;
}

// Parses the inside of one message-set item, after its start tag. An item pairs a type id with
// message bytes, and the two may come in either order. With the id first, the message is parsed
// straight from the input; with the message first, its bytes are copied and parsed once the id is
// known. An item that ends with only one of the two stores nothing for it.
template <typename Unknown, typename Finder>
const char* ExtensionSet::ParseMessageSetItemImpl(const char* ptr,
                                                  const MessageLite* extendee,
                                                  InternalMetadata* metadata,
                                                  ParseContext* ctx,
                                                  Finder& find) {
  // `kHasType` and `kHasPayload` each mean that one half was seen and the other is awaited;
  // `kDone` means the pair was used. The first id and the first message win.
  enum State { kNoTag, kHasType, kHasPayload, kDone };
  State state = kNoTag;
  uint64_t type_id = 0;
  std::string payload;
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // The end tag is recorded, not judged: this loop does not know which start tag opened the
    // item, so matching the two is left to the caller.
    if (tag == 0 || (tag & 7) == WireFormatLite::kEndGroup) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    if (tag == WireFormatLite::kMessageSetTypeIdTag) {
      // The id is read in full 64 bits so that the range check sees it whole. An id of 2^32 + 1000
      // would otherwise pass as 1000.
      uint64_t id;
      ptr = VarintParse(ptr, &id);
      if (ptr == nullptr) return nullptr;
      if (state == kHasType || state == kDone) continue;  // a later duplicate
      // No field can carry such a number; storing it would make bytes that
      // no parser accepts.
      if (id == 0 || id > extension_set_detail::kMaxFieldNumber) {
        return nullptr;
      }
      type_id = id;
      if (state == kNoTag) {
        state = kHasType;
        continue;
      }
      // The message came first: parse the kept bytes now.
      state = kDone;
      const int number = static_cast<int>(type_id);
      ExtensionInfo found;
      const ExtensionInfo* info = find(number, &found) ? &found : nullptr;
      // The kept bytes can only be parsed as a message. Otherwise they are stored length-delimited
      // under the type id, which is the form the id-first order produces for an unregistered type.
      if (info == nullptr || info->type != WireFormatLite::TYPE_MESSAGE) {
        UnknownFieldWriter<Unknown>::WriteLengthDelimited(
            number, payload, metadata->mutable_unknown_fields<Unknown>());
        continue;
      }
      // The kept bytes are parsed in a context of their own, so the nesting limit must be checked
      // here and handed down reduced by one. Without that, items nested inside kept payloads could
      // recurse past the limit.
      if (ctx->depth() <= 0) return nullptr;
      MessageLite* value =
          info->is_repeated
              ? AddMessage(number, info->type, *info->message_info.prototype,
                           info->descriptor)
              : MutableMessage(number, info->type,
                               *info->message_info.prototype,
                               info->descriptor);
      const char* p;
      // `p` has no value until this constructor points it at the start of the payload. `payload`
      // must outlive `payload_ctx`, which reads from it.
      ParseContext payload_ctx(ctx->depth() - 1, false, &p,
                               absl::string_view(payload));
      // Carries over the descriptor pool and factory, so extensions inside the payload are looked
      // up in the same place as those outside.
      payload_ctx.data() = ctx->data();
      p = value->_InternalParse(p, &payload_ctx);
      // Success also requires that the payload was used up exactly. A stray end-group tag inside
      // it would stop the message's parser early without a null result.
      if (p == nullptr || !payload_ctx.EndedAtLimit()) return nullptr;
      continue;
    }
    if (tag == WireFormatLite::kMessageSetMessageTag) {
      // With the id known, the message field is read as if it were an ordinary length-delimited
      // field of that number: id 1000 gives the tag 1000 * 8 + 2 = 8002. `ptr` already stands at
      // the length, just where `ParseFieldImpl` expects it, and lookup and unknown-field handling
      // come with that call.
      if (state == kHasType) {
        ptr = ParseFieldImpl<Unknown>(
            WireFormatLite::MakeTag(static_cast<int>(type_id), WireFormatLite::kLengthDelimited),
            ptr, extendee, metadata, ctx, find);
        if (ptr == nullptr) return nullptr;
        state = kDone;
        continue;
      }
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return nullptr;
      // Without an id the type of these bytes is unknown, so they are copied out of the input
      // buffer, which may have moved on by the time the id arrives.
      if (state == kNoTag) {
        ptr = ctx->ReadString(ptr, size, &payload);
        state = kHasPayload;
      } else {
        ptr = ctx->Skip(ptr, size);  // a later duplicate
      }
      if (ptr == nullptr) return nullptr;
      continue;
    }
    if (tag == WireFormatLite::kMessageSetItemStartTag) {
      // An item inside an item means nothing. Kept with the message's
      // unknown fields it would read as an item of the message itself the
      // next time the bytes are parsed, so it is checked and skipped.
      ptr = UnknownFieldParse(tag, static_cast<std::string*>(nullptr), ptr,
                              ctx);
    } else {
      // Any other field in an item is handled as a field of the message set itself and does not
      // change `state`.
      ptr = ParseFieldImpl<Unknown>(tag, ptr, extendee, metadata, ctx, find);
    }
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

// Parses a whole message set: items go through `ParseMessageSetItemImpl`, and other fields are
// accepted as plain extensions or unknown fields. Stops at the end of the input or at an end-group
// tag.
template <typename Unknown, typename Finder>
const char* ExtensionSet::ParseMessageSetImpl(const char* ptr,
                                              const MessageLite* extendee,
                                              InternalMetadata* metadata,
                                              ParseContext* ctx, Finder& find) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == WireFormatLite::kMessageSetItemStartTag) {
      // `ParseGroupInlined` gets the start tag and runs the lambda on the item's contents, so a
      // missing or foreign end tag fails the parse. The captured pointers and `find` are used only
      // during this call.
      ptr = ctx->ParseGroupInlined(
          ptr, tag, [this, extendee, metadata, ctx, &find](const char* p) {
            return ParseMessageSetItemImpl<Unknown>(p, extendee, metadata, ctx,
                                                    find);
          });
    } else if (tag == 0 || (tag & 7) == WireFormatLite::kEndGroup) {
      // This tag closes a group outside the message set, so it is left on record for whoever
      // opened that group.
      ctx->SetLastTag(tag);
      return ptr;
    } else {
      ptr = ParseFieldImpl<Unknown>(tag, ptr, extendee, metadata, ctx, find);
    }
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_EXTENSION_SET_INL_H_
