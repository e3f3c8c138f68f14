// Wire helpers for the entries of map fields.
//
// On the wire a map field is a repeated field of entry messages with the key
// as field 1 and the value as field 2. `MapTypeHandler<kType, Type>` sizes,
// writes and reads one key or value of declared type `kType` held in memory
// as `Type`; `MapEntryFuncs` sizes and writes whole entries. Generated code
// and the runtime use them to serialize map fields; entry parsing goes
// through these readers as well.
//
//   using Funcs = MapEntryFuncs<WireFormatLite::TYPE_STRING, std::string,
//                               WireFormatLite::TYPE_INT32, int32_t>;
//   size_t n = Funcs::ByteSizeLong(key, value);   // entry without its tag
//   ptr = Funcs::InternalSerialize(field_number, key, value, ptr, stream);
//
// Message values: `ByteSize` computes (and caches) the message's size,
// `GetCachedSize` and `Write` use the cached size, as every serializer does.
//
// Readers work on a `ParseContext` and, like every parse function, rely on
// its slop bytes: fixed-width and varint reads may look up to 10 bytes
// ahead of `ptr`. They return the position after the value, or null on
// malformed input.

#ifndef ORVANE_KESTRIUM_MAP_TYPE_HANDLER_H_
#define ORVANE_KESTRIUM_MAP_TYPE_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "absl/base/internal/endian.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

// The wire helpers of one declared type. Only the specialisations below
// exist; see the file comment for what each provides:
//   static constexpr WireFormatLite::WireType kWireType;
//   static size_t ByteSize(const Type& value);       // payload, no tag
//   static size_t GetCachedSize(const Type& value);  // the same, cached
//   static uint8_t* Write(int field, const Type& value, uint8_t* ptr,
//                         io::EpsCopyOutputStream* stream);
//   static const char* Read(const char* ptr, ParseContext* ctx, Type* value);
template <WireFormatLite::FieldType kType, typename Type>
struct MapTypeHandler;

namespace map_internal {

using WFL = WireFormatLite;

// Varint types: `Wire` is the unsigned form written, `Encode` and `Decode`
// map it to the in-memory type.
template <typename Type, typename Derived>
struct VarintHandler {
  static constexpr WFL::WireType kWireType = WFL::kVarint;
  static size_t GetCachedSize(const Type& value) {
    return Derived::ByteSize(value);
  }
  static uint8_t* Write(int field, const Type& value, uint8_t* ptr,
                        io::EpsCopyOutputStream* stream) {
    ptr = stream->EnsureSpace(ptr);
    ptr = WFL::WriteTagToArray(field, kWireType, ptr);
    return io::CodedOutputStream::WriteVarint64ToArray(Derived::Encode(value),
                                                       ptr);
  }
  static const char* Read(const char* ptr, ParseContext*, Type* value) {
    uint64_t raw;
    ptr = VarintParse(ptr, &raw);
    if (ptr == nullptr) return nullptr;
    *value = Derived::Decode(raw);
    return ptr;
  }
};

// Fixed-width types stored as `Type`, written as `Bits` (uint32_t or
// uint64_t) little-endian.
template <typename Type, typename Bits>
struct FixedHandler {
  static constexpr WFL::WireType kWireType =
      sizeof(Bits) == 4 ? WFL::kFixed32 : WFL::kFixed64;
  static constexpr size_t ByteSize(const Type&) { return sizeof(Bits); }
  static constexpr size_t GetCachedSize(const Type&) { return sizeof(Bits); }
  static uint8_t* Write(int field, const Type& value, uint8_t* ptr,
                        io::EpsCopyOutputStream* stream) {
    ptr = stream->EnsureSpace(ptr);
    ptr = WFL::WriteTagToArray(field, kWireType, ptr);
    Bits bits;
    static_assert(sizeof(bits) == sizeof(value), "fixed width");
    std::memcpy(&bits, &value, sizeof(bits));
    if constexpr (sizeof(Bits) == 4) {
      return io::CodedOutputStream::WriteLittleEndian32ToArray(bits, ptr);
    } else {
      return io::CodedOutputStream::WriteLittleEndian64ToArray(bits, ptr);
    }
  }
  static const char* Read(const char* ptr, ParseContext*, Type* value) {
    const Bits bits = absl::little_endian::ToHost(UnalignedLoad<Bits>(ptr));
    std::memcpy(value, &bits, sizeof(bits));
    return ptr + sizeof(Bits);
  }
};

// Length-delimited strings and bytes.
struct StringHandler {
  static constexpr WFL::WireType kWireType = WFL::kLengthDelimited;
  static size_t ByteSize(const std::string& value) {
    return WFL::LengthDelimitedSize(value.size());
  }
  static size_t GetCachedSize(const std::string& value) {
    return ByteSize(value);
  }
  static uint8_t* Write(int field, const std::string& value, uint8_t* ptr,
                        io::EpsCopyOutputStream* stream) {
    return stream->WriteString(static_cast<uint32_t>(field), value, ptr);
  }
  static const char* Read(const char* ptr, ParseContext* ctx,
                          std::string* value) {
    const int size = ReadSize(&ptr);
    if (ptr == nullptr) return nullptr;
    return ctx->ReadString(ptr, size, value);
  }
};

}  // namespace map_internal

#define KESTRIUM_MAP_VARINT_HANDLER(TYPE, CTYPE, SIZE_EXPR, ENCODE, DECODE) \
  template <>                                                              \
  struct MapTypeHandler<WireFormatLite::TYPE, CTYPE>                       \
      : map_internal::VarintHandler<                                       \
            CTYPE, MapTypeHandler<WireFormatLite::TYPE, CTYPE>> {          \
    static size_t ByteSize([[maybe_unused]] const CTYPE& value) {          \
      return SIZE_EXPR;                                                    \
    }                                                                      \
    static uint64_t Encode(CTYPE value) { return ENCODE; }                 \
    static CTYPE Decode(uint64_t raw) { return DECODE; }                   \
  }

// int32 and enum values are sign-extended to 64 bits on the wire.
KESTRIUM_MAP_VARINT_HANDLER(TYPE_INT32, int32_t,
                            WireFormatLite::Int32Size(value),
                            static_cast<uint64_t>(static_cast<int64_t>(value)),
                            static_cast<int32_t>(raw));
KESTRIUM_MAP_VARINT_HANDLER(TYPE_INT64, int64_t,
                            WireFormatLite::Int64Size(value),
                            static_cast<uint64_t>(value),
                            static_cast<int64_t>(raw));
KESTRIUM_MAP_VARINT_HANDLER(TYPE_UINT32, uint32_t,
                            WireFormatLite::UInt32Size(value), value,
                            static_cast<uint32_t>(raw));
KESTRIUM_MAP_VARINT_HANDLER(TYPE_UINT64, uint64_t,
                            WireFormatLite::UInt64Size(value), value, raw);
KESTRIUM_MAP_VARINT_HANDLER(TYPE_SINT32, int32_t,
                            WireFormatLite::SInt32Size(value),
                            WireFormatLite::ZigZagEncode32(value),
                            WireFormatLite::ZigZagDecode32(
                                static_cast<uint32_t>(raw)));
KESTRIUM_MAP_VARINT_HANDLER(TYPE_SINT64, int64_t,
                            WireFormatLite::SInt64Size(value),
                            WireFormatLite::ZigZagEncode64(value),
                            WireFormatLite::ZigZagDecode64(raw));
KESTRIUM_MAP_VARINT_HANDLER(TYPE_BOOL, bool, 1, value ? 1 : 0, raw != 0);
KESTRIUM_MAP_VARINT_HANDLER(TYPE_ENUM, int, WireFormatLite::EnumSize(value),
                            static_cast<uint64_t>(static_cast<int64_t>(value)),
                            static_cast<int>(static_cast<int32_t>(raw)));

#undef KESTRIUM_MAP_VARINT_HANDLER

template <>
struct MapTypeHandler<WireFormatLite::TYPE_FIXED32, uint32_t>
    : map_internal::FixedHandler<uint32_t, uint32_t> {};
template <>
struct MapTypeHandler<WireFormatLite::TYPE_FIXED64, uint64_t>
    : map_internal::FixedHandler<uint64_t, uint64_t> {};
template <>
struct MapTypeHandler<WireFormatLite::TYPE_SFIXED32, int32_t>
    : map_internal::FixedHandler<int32_t, uint32_t> {};
template <>
struct MapTypeHandler<WireFormatLite::TYPE_SFIXED64, int64_t>
    : map_internal::FixedHandler<int64_t, uint64_t> {};
template <>
struct MapTypeHandler<WireFormatLite::TYPE_FLOAT, float>
    : map_internal::FixedHandler<float, uint32_t> {};
template <>
struct MapTypeHandler<WireFormatLite::TYPE_DOUBLE, double>
    : map_internal::FixedHandler<double, uint64_t> {};

template <>
struct MapTypeHandler<WireFormatLite::TYPE_STRING, std::string>
    : map_internal::StringHandler {};
template <>
struct MapTypeHandler<WireFormatLite::TYPE_BYTES, std::string>
    : map_internal::StringHandler {};

// Message values (any generated message type).
template <typename Type>
struct MapTypeHandler<WireFormatLite::TYPE_MESSAGE, Type> {
  static constexpr WireFormatLite::WireType kWireType =
      WireFormatLite::kLengthDelimited;
  static size_t ByteSize(const Type& value) {
    return WireFormatLite::MessageSize(value);
  }
  static size_t GetCachedSize(const Type& value) {
    return WireFormatLite::LengthDelimitedSize(
        static_cast<size_t>(value.GetCachedSize()));
  }
  static uint8_t* Write(int field, const Type& value, uint8_t* ptr,
                        io::EpsCopyOutputStream* stream) {
    return WireFormatLite::InternalWriteMessage(
        field, value, value.GetCachedSize(), ptr, stream);
  }
  static const char* Read(const char* ptr, ParseContext* ctx, Type* value) {
    return ctx->ParseMessage(value, ptr);
  }
};

// ============================================================================
// Whole entries
// ============================================================================

// Sizes and writes the entry message (key as field 1, value as field 2) of
// a map field whose key is declared `kKeyType` (held as `Key`) and whose
// value is declared `kValueType` (held as `Value`).
template <WireFormatLite::FieldType kKeyType, typename Key,
          WireFormatLite::FieldType kValueType, typename Value>
struct MapEntryFuncs {
  using KeyHandler = MapTypeHandler<kKeyType, Key>;
  using ValueHandler = MapTypeHandler<kValueType, Value>;

  // Tags of fields 1 and 2 take one byte each.
  static constexpr size_t kTagsSize = 2;

  // The size of the entry's body (without its tag and length); computes and
  // caches the sizes of message values.
  static size_t ByteSizeLong(const Key& key, const Value& value) {
    return kTagsSize + KeyHandler::ByteSize(key) + ValueHandler::ByteSize(value);
  }

  // The same from the sizes cached by the last `ByteSizeLong`.
  static size_t GetCachedSize(const Key& key, const Value& value) {
    return kTagsSize + KeyHandler::GetCachedSize(key) +
           ValueHandler::GetCachedSize(value);
  }

  // Writes the entry as field `field_number` of the enclosing message: tag,
  // length, key, value. Message values must have cached sizes.
  static uint8_t* InternalSerialize(int field_number, const Key& key,
                                    const Value& value, uint8_t* ptr,
                                    io::EpsCopyOutputStream* stream) {
    ptr = stream->EnsureSpace(ptr);
    ptr = WireFormatLite::WriteTagToArray(
        field_number, WireFormatLite::kLengthDelimited, ptr);
    ptr = io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(GetCachedSize(key, value)), ptr);
    ptr = KeyHandler::Write(1, key, ptr, stream);
    return ValueHandler::Write(2, value, ptr, stream);
  }
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MAP_TYPE_HANDLER_H_
