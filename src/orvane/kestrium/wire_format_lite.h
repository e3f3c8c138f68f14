// The binary wire format: wire types, tags, field encodings, sizes, writers,
// readers and skippers.
//
// A message is a sequence of fields. Each field starts with a tag, the
// varint (field_number << 3) | wire_type, followed by a payload:
//
//   wire type  name                payload
//   0          kVarint             base-128 varint
//   1          kFixed64            8 bytes, little-endian
//   2          kLengthDelimited    varint length (at most 2147483647), bytes
//   3          kStartGroup         fields up to the matching end-group tag
//   4          kEndGroup           none
//   5          kFixed32            4 bytes, little-endian
//
// Wire types 6 and 7 are invalid, as is field number 0 (a 0 tag marks the end
// of input). Field numbers run from 1 to 2^29 - 1.
//
// Field kinds map onto wire types as follows: int32, int64, uint32, uint64,
// bool and enum are varints (int32 and enum sign-extended, so negative values
// take 10 bytes); sint32 and sint64 are zigzag-encoded varints; fixed32,
// sfixed32 and float take 4 bytes; fixed64, sfixed64 and double take 8;
// strings, bytes and embedded messages are length-delimited; groups sit
// between start and end tags. A packed repeated field is one length-delimited
// record holding the elements' encodings without tags.
//
// `WireFormatLite` is the static helper class that generated code, the parser
// and the reflection-based serializer use to encode exactly this format.
// `FieldSkipper` and `CodedOutputStreamFieldSkipper` consume fields a parser
// does not know.
//
// Thread safety: everything here is stateless, except that the UTF-8 error
// line is rate-limited process-wide.

#ifndef ORVANE_KESTRIUM_WIRE_FORMAT_LITE_H_
#define ORVANE_KESTRIUM_WIRE_FORMAT_LITE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Static operations on the wire format. Not instantiable.
class KESTRIUM_EXPORT WireFormatLite {
 public:
  WireFormatLite() = delete;

  // ==========================================================================
  // Types

  // The 3-bit type in the low bits of a tag.
  enum WireType : int {
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
  };

  // The declared type of a field, numbered as in the schema messages.
  enum FieldType : int {
    TYPE_DOUBLE = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_UINT64 = 4,
    TYPE_INT32 = 5,
    TYPE_FIXED64 = 6,
    TYPE_FIXED32 = 7,
    TYPE_BOOL = 8,
    TYPE_STRING = 9,
    TYPE_GROUP = 10,
    TYPE_MESSAGE = 11,
    TYPE_BYTES = 12,
    TYPE_UINT32 = 13,
    TYPE_ENUM = 14,
    TYPE_SFIXED32 = 15,
    TYPE_SFIXED64 = 16,
    TYPE_SINT32 = 17,
    TYPE_SINT64 = 18,
    MAX_FIELD_TYPE = 18,
  };

  // The in-memory kind of a field's values.
  enum CppType : int {
    CPPTYPE_INT32 = 1,
    CPPTYPE_INT64 = 2,
    CPPTYPE_UINT32 = 3,
    CPPTYPE_UINT64 = 4,
    CPPTYPE_DOUBLE = 5,
    CPPTYPE_FLOAT = 6,
    CPPTYPE_BOOL = 7,
    CPPTYPE_ENUM = 8,
    CPPTYPE_STRING = 9,
    CPPTYPE_MESSAGE = 10,
    MAX_CPPTYPE = 10,
  };

  // Indexed by field type; entry 0 is unused (wire type -1, kind 0).
  static constexpr WireType kWireTypeForFieldType[MAX_FIELD_TYPE + 1] = {
      static_cast<WireType>(-1),  // unused
      kFixed64,                   // TYPE_DOUBLE
      kFixed32,                   // TYPE_FLOAT
      kVarint,                    // TYPE_INT64
      kVarint,                    // TYPE_UINT64
      kVarint,                    // TYPE_INT32
      kFixed64,                   // TYPE_FIXED64
      kFixed32,                   // TYPE_FIXED32
      kVarint,                    // TYPE_BOOL
      kLengthDelimited,           // TYPE_STRING
      kStartGroup,                // TYPE_GROUP
      kLengthDelimited,           // TYPE_MESSAGE
      kLengthDelimited,           // TYPE_BYTES
      kVarint,                    // TYPE_UINT32
      kVarint,                    // TYPE_ENUM
      kFixed32,                   // TYPE_SFIXED32
      kFixed64,                   // TYPE_SFIXED64
      kVarint,                    // TYPE_SINT32
      kVarint,                    // TYPE_SINT64
  };
  static constexpr CppType kFieldTypeToCppTypeMap[MAX_FIELD_TYPE + 1] = {
      static_cast<CppType>(0),  // unused
      CPPTYPE_DOUBLE,           // TYPE_DOUBLE
      CPPTYPE_FLOAT,            // TYPE_FLOAT
      CPPTYPE_INT64,            // TYPE_INT64
      CPPTYPE_UINT64,           // TYPE_UINT64
      CPPTYPE_INT32,            // TYPE_INT32
      CPPTYPE_UINT64,           // TYPE_FIXED64
      CPPTYPE_UINT32,           // TYPE_FIXED32
      CPPTYPE_BOOL,             // TYPE_BOOL
      CPPTYPE_STRING,           // TYPE_STRING
      CPPTYPE_MESSAGE,          // TYPE_GROUP
      CPPTYPE_MESSAGE,          // TYPE_MESSAGE
      CPPTYPE_STRING,           // TYPE_BYTES
      CPPTYPE_UINT32,           // TYPE_UINT32
      CPPTYPE_ENUM,             // TYPE_ENUM
      CPPTYPE_INT32,            // TYPE_SFIXED32
      CPPTYPE_INT64,            // TYPE_SFIXED64
      CPPTYPE_INT32,            // TYPE_SINT32
      CPPTYPE_INT64,            // TYPE_SINT64
  };

  static CppType FieldTypeToCppType(FieldType type) {
    return kFieldTypeToCppTypeMap[type];
  }
  static WireType WireTypeForFieldType(FieldType type) {
    return kWireTypeForFieldType[type];
  }

  // ==========================================================================
  // Constants

  static constexpr int kTagTypeBits = 3;
  static constexpr uint32_t kTagTypeMask = (1u << kTagTypeBits) - 1;

  static constexpr int kFixed32Size = 4;
  static constexpr int kFixed64Size = 8;
  static constexpr int kSFixed32Size = 4;
  static constexpr int kSFixed64Size = 8;
  static constexpr int kFloatSize = 4;
  static constexpr int kDoubleSize = 8;
  static constexpr int kBoolSize = 1;

  // Message sets: each extension is an item group (field 1) holding the
  // type id (field 2, varint) and the message (field 3, length-delimited).
  static constexpr int kMessageSetItemNumber = 1;
  static constexpr int kMessageSetTypeIdNumber = 2;
  static constexpr int kMessageSetMessageNumber = 3;
  static constexpr int kMessageSetItemStartTag = 11;
  static constexpr int kMessageSetItemEndTag = 12;
  static constexpr int kMessageSetTypeIdTag = 16;
  static constexpr int kMessageSetMessageTag = 26;
  // The four one-byte tags of one item.
  static constexpr int kMessageSetItemTagsSize = 4;

  // The longest string, bytes or message the format can hold.
  static constexpr size_t kInt32MaxSize =
      static_cast<size_t>(std::numeric_limits<int32_t>::max());

  // ==========================================================================
  // Tags

  static constexpr uint32_t MakeTag(int field_number, WireType type) {
    return (static_cast<uint32_t>(field_number) << kTagTypeBits) |
           static_cast<uint32_t>(type);
  }
  static WireType GetTagWireType(uint32_t tag) {
    return static_cast<WireType>(tag & kTagTypeMask);
  }
  static int GetTagFieldNumber(uint32_t tag) {
    return static_cast<int>(tag >> kTagTypeBits);
  }

  // The bytes taken by the tag(s) of one field of `type`: twice the tag for
  // groups (start and end).
  static size_t TagSize(int field_number, FieldType type) {
    const size_t size = io::CodedOutputStream::VarintSize32(
        static_cast<uint32_t>(field_number) << kTagTypeBits);
    return type == TYPE_GROUP ? 2 * size : size;
  }

  // ==========================================================================
  // Value encodings

  static uint32_t ZigZagEncode32(int32_t n) {
    // Left shift of the unsigned value: no overflow for negative n.
    return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
  }
  static int32_t ZigZagDecode32(uint32_t n) {
    return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1));
  }
  static uint64_t ZigZagEncode64(int64_t n) {
    return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
  }
  static int64_t ZigZagDecode64(uint64_t n) {
    return static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1));
  }

  static uint32_t EncodeFloat(float value) { return BitCast<uint32_t>(value); }
  static float DecodeFloat(uint32_t value) { return BitCast<float>(value); }
  static uint64_t EncodeDouble(double value) {
    return BitCast<uint64_t>(value);
  }
  static double DecodeDouble(uint64_t value) { return BitCast<double>(value); }

  // ==========================================================================
  // Sizes of single values (payload only, no tag)

  static size_t Int32Size(int32_t value) {
    return io::CodedOutputStream::VarintSize32SignExtended(value);
  }
  static size_t Int64Size(int64_t value) {
    return io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(value));
  }
  static size_t UInt32Size(uint32_t value) {
    return io::CodedOutputStream::VarintSize32(value);
  }
  static size_t UInt64Size(uint64_t value) {
    return io::CodedOutputStream::VarintSize64(value);
  }
  static size_t SInt32Size(int32_t value) {
    return io::CodedOutputStream::VarintSize32(ZigZagEncode32(value));
  }
  static size_t SInt64Size(int64_t value) {
    return io::CodedOutputStream::VarintSize64(ZigZagEncode64(value));
  }
  static size_t EnumSize(int value) {
    return io::CodedOutputStream::VarintSize32SignExtended(value);
  }
  // A length prefix plus `length` bytes.
  static size_t LengthDelimitedSize(size_t length) {
    return io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(length)) +
           length;
  }
  static size_t StringSize(absl::string_view value) {
    return LengthDelimitedSize(value.size());
  }
  static size_t BytesSize(absl::string_view value) {
    return LengthDelimitedSize(value.size());
  }
  // A group's body; its tags are counted by `TagSize(n, TYPE_GROUP)`.
  // `MessageType` is any message class with `ByteSizeLong()`.
  template <typename MessageType>
  static size_t GroupSize(const MessageType& value) {
    return value.ByteSizeLong();
  }
  // An embedded message: its length prefix plus its body.
  template <typename MessageType>
  static size_t MessageSize(const MessageType& value) {
    return LengthDelimitedSize(value.ByteSizeLong());
  }

  // ==========================================================================
  // Sizes of repeated values: the sum of the elements' encodings. Any
  // contiguous container of the element type converts (`RepeatedField`,
  // `std::vector`, arrays).

  static size_t Int32Size(absl::Span<const int32_t> values);
  static size_t Int64Size(absl::Span<const int64_t> values);
  static size_t UInt32Size(absl::Span<const uint32_t> values);
  static size_t UInt64Size(absl::Span<const uint64_t> values);
  static size_t SInt32Size(absl::Span<const int32_t> values);
  static size_t SInt64Size(absl::Span<const int64_t> values);
  static size_t EnumSize(absl::Span<const int> values);

  // The size of a packed field: 0 for no elements, else `tag_size` plus the
  // length prefix plus the payload. The payload size is stored in
  // `*cached_size` for the serializer to write as the length; for an empty
  // field 0 is stored, and only if the cached size is not already 0 (so the
  // shared default instance is never written). `CachedSize` is any holder
  // with `int Get() const` and `void Set(int)`.
  template <typename CachedSize>
  static size_t Int32SizeWithPackedTagSize(absl::Span<const int32_t> values,
                                           size_t tag_size,
                                           CachedSize* cached_size) {
    return PackedSize(values.empty() ? 0 : Int32Size(values), values.empty(),
                      tag_size, cached_size);
  }
  template <typename CachedSize>
  static size_t Int64SizeWithPackedTagSize(absl::Span<const int64_t> values,
                                           size_t tag_size,
                                           CachedSize* cached_size) {
    return PackedSize(values.empty() ? 0 : Int64Size(values), values.empty(),
                      tag_size, cached_size);
  }
  template <typename CachedSize>
  static size_t UInt32SizeWithPackedTagSize(absl::Span<const uint32_t> values,
                                            size_t tag_size,
                                            CachedSize* cached_size) {
    return PackedSize(values.empty() ? 0 : UInt32Size(values), values.empty(),
                      tag_size, cached_size);
  }
  template <typename CachedSize>
  static size_t UInt64SizeWithPackedTagSize(absl::Span<const uint64_t> values,
                                            size_t tag_size,
                                            CachedSize* cached_size) {
    return PackedSize(values.empty() ? 0 : UInt64Size(values), values.empty(),
                      tag_size, cached_size);
  }
  template <typename CachedSize>
  static size_t SInt32SizeWithPackedTagSize(absl::Span<const int32_t> values,
                                            size_t tag_size,
                                            CachedSize* cached_size) {
    return PackedSize(values.empty() ? 0 : SInt32Size(values), values.empty(),
                      tag_size, cached_size);
  }
  template <typename CachedSize>
  static size_t SInt64SizeWithPackedTagSize(absl::Span<const int64_t> values,
                                            size_t tag_size,
                                            CachedSize* cached_size) {
    return PackedSize(values.empty() ? 0 : SInt64Size(values), values.empty(),
                      tag_size, cached_size);
  }
  template <typename CachedSize>
  static size_t EnumSizeWithPackedTagSize(absl::Span<const int> values,
                                          size_t tag_size,
                                          CachedSize* cached_size) {
    return PackedSize(values.empty() ? 0 : EnumSize(values), values.empty(),
                      tag_size, cached_size);
  }

  // ==========================================================================
  // Writing through a CodedOutputStream: tag, then value. Writers never fail
  // by themselves; output errors are sticky in the stream.

  static void WriteTag(int field_number, WireType type,
                       io::CodedOutputStream* output) {
    output->WriteTag(MakeTag(field_number, type));
  }

  // Values without tags, as in packed payloads.
  static void WriteInt32NoTag(int32_t value, io::CodedOutputStream* output) {
    output->WriteVarint32SignExtended(value);
  }
  static void WriteInt64NoTag(int64_t value, io::CodedOutputStream* output) {
    output->WriteVarint64(static_cast<uint64_t>(value));
  }
  static void WriteUInt32NoTag(uint32_t value, io::CodedOutputStream* output) {
    output->WriteVarint32(value);
  }
  static void WriteUInt64NoTag(uint64_t value, io::CodedOutputStream* output) {
    output->WriteVarint64(value);
  }
  static void WriteSInt32NoTag(int32_t value, io::CodedOutputStream* output) {
    output->WriteVarint32(ZigZagEncode32(value));
  }
  static void WriteSInt64NoTag(int64_t value, io::CodedOutputStream* output) {
    output->WriteVarint64(ZigZagEncode64(value));
  }
  static void WriteFixed32NoTag(uint32_t value, io::CodedOutputStream* output) {
    output->WriteLittleEndian32(value);
  }
  static void WriteFixed64NoTag(uint64_t value, io::CodedOutputStream* output) {
    output->WriteLittleEndian64(value);
  }
  static void WriteSFixed32NoTag(int32_t value, io::CodedOutputStream* output) {
    output->WriteLittleEndian32(static_cast<uint32_t>(value));
  }
  static void WriteSFixed64NoTag(int64_t value, io::CodedOutputStream* output) {
    output->WriteLittleEndian64(static_cast<uint64_t>(value));
  }
  static void WriteFloatNoTag(float value, io::CodedOutputStream* output) {
    output->WriteLittleEndian32(EncodeFloat(value));
  }
  static void WriteDoubleNoTag(double value, io::CodedOutputStream* output) {
    output->WriteLittleEndian64(EncodeDouble(value));
  }
  static void WriteBoolNoTag(bool value, io::CodedOutputStream* output) {
    output->WriteVarint32(value ? 1 : 0);
  }
  static void WriteEnumNoTag(int value, io::CodedOutputStream* output) {
    output->WriteVarint32SignExtended(value);
  }

  // Packed payloads of fixed-width elements: the in-memory bytes, which on
  // little-endian machines are the wire bytes.
  static void WriteFloatArray(const float* a, int n,
                              io::CodedOutputStream* output);
  static void WriteDoubleArray(const double* a, int n,
                               io::CodedOutputStream* output);
  static void WriteFixed32Array(const uint32_t* a, int n,
                                io::CodedOutputStream* output);
  static void WriteFixed64Array(const uint64_t* a, int n,
                                io::CodedOutputStream* output);
  static void WriteSFixed32Array(const int32_t* a, int n,
                                 io::CodedOutputStream* output);
  static void WriteSFixed64Array(const int64_t* a, int n,
                                 io::CodedOutputStream* output);
  static void WriteBoolArray(const bool* a, int n,
                             io::CodedOutputStream* output);

  // Tagged fields.
  static void WriteInt32(int field_number, int32_t value,
                         io::CodedOutputStream* output);
  static void WriteInt64(int field_number, int64_t value,
                         io::CodedOutputStream* output);
  static void WriteUInt32(int field_number, uint32_t value,
                          io::CodedOutputStream* output);
  static void WriteUInt64(int field_number, uint64_t value,
                          io::CodedOutputStream* output);
  static void WriteSInt32(int field_number, int32_t value,
                          io::CodedOutputStream* output);
  static void WriteSInt64(int field_number, int64_t value,
                          io::CodedOutputStream* output);
  static void WriteFixed32(int field_number, uint32_t value,
                           io::CodedOutputStream* output);
  static void WriteFixed64(int field_number, uint64_t value,
                           io::CodedOutputStream* output);
  static void WriteSFixed32(int field_number, int32_t value,
                            io::CodedOutputStream* output);
  static void WriteSFixed64(int field_number, int64_t value,
                            io::CodedOutputStream* output);
  static void WriteFloat(int field_number, float value,
                         io::CodedOutputStream* output);
  static void WriteDouble(int field_number, double value,
                          io::CodedOutputStream* output);
  static void WriteBool(int field_number, bool value,
                        io::CodedOutputStream* output);
  static void WriteEnum(int field_number, int value,
                        io::CodedOutputStream* output);

  // Tag, length, bytes. A value longer than 2147483647 bytes is a fatal
  // error ("value.size() <= kInt32MaxSize").
  static void WriteString(int field_number, absl::string_view value,
                          io::CodedOutputStream* output);
  static void WriteBytes(int field_number, absl::string_view value,
                         io::CodedOutputStream* output);
  // The same, but the bytes are referenced instead of copied when the
  // output supports and enables aliasing; they must then outlive it.
  static void WriteStringMaybeAliased(int field_number,
                                      absl::string_view value,
                                      io::CodedOutputStream* output);
  static void WriteBytesMaybeAliased(int field_number, absl::string_view value,
                                     io::CodedOutputStream* output);

  // Groups and embedded messages. `MessageType` is any message class with
  // `int GetCachedSize() const` and
  // `uint8_t* _InternalSerialize(uint8_t*, io::EpsCopyOutputStream*) const`;
  // the message's sizes must have been computed (`ByteSizeLong`) beforehand.
  template <typename MessageType>
  static void WriteGroup(int field_number, const MessageType& value,
                         io::CodedOutputStream* output) {
    WriteTag(field_number, kStartGroup, output);
    WriteSubMessageMaybeToArray(value.GetCachedSize(), value, output);
    WriteTag(field_number, kEndGroup, output);
  }
  // Tag, the cached size as the length, body.
  template <typename MessageType>
  static void WriteMessage(int field_number, const MessageType& value,
                           io::CodedOutputStream* output) {
    WriteTag(field_number, kLengthDelimited, output);
    const int size = value.GetCachedSize();
    output->WriteVarint32(static_cast<uint32_t>(size));
    WriteSubMessageMaybeToArray(size, value, output);
  }
  // The forms used inside generated serializers that may run on arrays.
  template <typename MessageType>
  static void WriteGroupMaybeToArray(int field_number, const MessageType& value,
                                     io::CodedOutputStream* output) {
    WriteGroup(field_number, value, output);
  }
  template <typename MessageType>
  static void WriteMessageMaybeToArray(int field_number,
                                       const MessageType& value,
                                       io::CodedOutputStream* output) {
    WriteMessage(field_number, value, output);
  }
  // Only the body of `value`, which is `size` bytes long.
  template <typename MessageType>
  static void WriteSubMessageMaybeToArray(int size, const MessageType& value,
                                          io::CodedOutputStream* output) {
    KESTRIUM_DCHECK_GE(size, 0);
    output->SetCur(value._InternalSerialize(output->Cur(), output->EpsCopy()));
  }

  // ==========================================================================
  // Writing into an EpsCopyOutputStream: each takes and returns the write
  // pointer. The `...ToArray` forms assume the caller has ensured space
  // (`EnsureSpace` leaves room for any tag plus any value).

  static uint8_t* WriteTagToArray(int field_number, WireType type,
                                  uint8_t* target) {
    return io::CodedOutputStream::WriteTagToArray(MakeTag(field_number, type),
                                                  target);
  }
  static uint8_t* WriteInt32NoTagToArray(int32_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint32SignExtendedToArray(value,
                                                                   target);
  }
  static uint8_t* WriteInt64NoTagToArray(int64_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint64ToArray(
        static_cast<uint64_t>(value), target);
  }
  static uint8_t* WriteUInt32NoTagToArray(uint32_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint32ToArray(value, target);
  }
  static uint8_t* WriteUInt64NoTagToArray(uint64_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint64ToArray(value, target);
  }
  static uint8_t* WriteSInt32NoTagToArray(int32_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint32ToArray(ZigZagEncode32(value),
                                                       target);
  }
  static uint8_t* WriteSInt64NoTagToArray(int64_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteVarint64ToArray(ZigZagEncode64(value),
                                                       target);
  }
  static uint8_t* WriteFixed32NoTagToArray(uint32_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteLittleEndian32ToArray(value, target);
  }
  static uint8_t* WriteFixed64NoTagToArray(uint64_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteLittleEndian64ToArray(value, target);
  }
  static uint8_t* WriteSFixed32NoTagToArray(int32_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteLittleEndian32ToArray(
        static_cast<uint32_t>(value), target);
  }
  static uint8_t* WriteSFixed64NoTagToArray(int64_t value, uint8_t* target) {
    return io::CodedOutputStream::WriteLittleEndian64ToArray(
        static_cast<uint64_t>(value), target);
  }
  static uint8_t* WriteFloatNoTagToArray(float value, uint8_t* target) {
    return io::CodedOutputStream::WriteLittleEndian32ToArray(
        EncodeFloat(value), target);
  }
  static uint8_t* WriteDoubleNoTagToArray(double value, uint8_t* target) {
    return io::CodedOutputStream::WriteLittleEndian64ToArray(
        EncodeDouble(value), target);
  }
  static uint8_t* WriteBoolNoTagToArray(bool value, uint8_t* target) {
    *target = value ? 1 : 0;
    return target + 1;
  }
  static uint8_t* WriteEnumNoTagToArray(int value, uint8_t* target) {
    return WriteInt32NoTagToArray(value, target);
  }

  static uint8_t* WriteInt32ToArray(int field_number, int32_t value,
                                    uint8_t* target) {
    return WriteInt32NoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }
  static uint8_t* WriteInt64ToArray(int field_number, int64_t value,
                                    uint8_t* target) {
    return WriteInt64NoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }
  static uint8_t* WriteUInt32ToArray(int field_number, uint32_t value,
                                     uint8_t* target) {
    return WriteUInt32NoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }
  static uint8_t* WriteUInt64ToArray(int field_number, uint64_t value,
                                     uint8_t* target) {
    return WriteUInt64NoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }
  static uint8_t* WriteSInt32ToArray(int field_number, int32_t value,
                                     uint8_t* target) {
    return WriteSInt32NoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }
  static uint8_t* WriteSInt64ToArray(int field_number, int64_t value,
                                     uint8_t* target) {
    return WriteSInt64NoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }
  static uint8_t* WriteFixed32ToArray(int field_number, uint32_t value,
                                      uint8_t* target) {
    return WriteFixed32NoTagToArray(
        value, WriteTagToArray(field_number, kFixed32, target));
  }
  static uint8_t* WriteFixed64ToArray(int field_number, uint64_t value,
                                      uint8_t* target) {
    return WriteFixed64NoTagToArray(
        value, WriteTagToArray(field_number, kFixed64, target));
  }
  static uint8_t* WriteSFixed32ToArray(int field_number, int32_t value,
                                       uint8_t* target) {
    return WriteSFixed32NoTagToArray(
        value, WriteTagToArray(field_number, kFixed32, target));
  }
  static uint8_t* WriteSFixed64ToArray(int field_number, int64_t value,
                                       uint8_t* target) {
    return WriteSFixed64NoTagToArray(
        value, WriteTagToArray(field_number, kFixed64, target));
  }
  static uint8_t* WriteFloatToArray(int field_number, float value,
                                    uint8_t* target) {
    return WriteFloatNoTagToArray(
        value, WriteTagToArray(field_number, kFixed32, target));
  }
  static uint8_t* WriteDoubleToArray(int field_number, double value,
                                     uint8_t* target) {
    return WriteDoubleNoTagToArray(
        value, WriteTagToArray(field_number, kFixed64, target));
  }
  static uint8_t* WriteBoolToArray(int field_number, bool value,
                                   uint8_t* target) {
    return WriteBoolNoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }
  static uint8_t* WriteEnumToArray(int field_number, int value,
                                   uint8_t* target) {
    return WriteEnumNoTagToArray(
        value, WriteTagToArray(field_number, kVarint, target));
  }

  // Start tag, body, end tag.
  template <typename MessageType>
  static uint8_t* InternalWriteGroup(int field_number, const MessageType& value,
                                     uint8_t* target,
                                     io::EpsCopyOutputStream* stream) {
    target = stream->EnsureSpace(target);
    target = WriteTagToArray(field_number, kStartGroup, target);
    target = value._InternalSerialize(target, stream);
    target = stream->EnsureSpace(target);
    return WriteTagToArray(field_number, kEndGroup, target);
  }
  // Tag, `cached_size` as the length, body.
  template <typename MessageType>
  static uint8_t* InternalWriteMessage(int field_number,
                                       const MessageType& value,
                                       int cached_size, uint8_t* target,
                                       io::EpsCopyOutputStream* stream) {
    target = stream->EnsureSpace(target);
    target = WriteTagToArray(field_number, kLengthDelimited, target);
    target = io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(cached_size), target);
    return value._InternalSerialize(target, stream);
  }

  // ==========================================================================
  // Reading

  // Reads one value of declared type `DeclaredType` into `*value`, whose type
  // must be the field's in-memory type (int32_t, int64_t, uint32_t,
  // uint64_t, float, double, bool, or int for enums).
  template <typename CType, FieldType DeclaredType>
  static bool ReadPrimitive(io::CodedInputStream* input, CType* value);

  // Reads a packed payload: a length, then values until the length is used
  // up. `Repeated` is any container with `Add(CType)`. Fails if the payload
  // does not end exactly at its length.
  template <typename CType, FieldType DeclaredType, typename Repeated>
  static bool ReadPackedPrimitive(io::CodedInputStream* input,
                                  Repeated* values);

  // A length (failing above 2147483647), then that many bytes.
  static bool ReadString(io::CodedInputStream* input, std::string* value);
  static bool ReadBytes(io::CodedInputStream* input, std::string* value);

  // ==========================================================================
  // Skipping

  // Skips the field whose tag was just read. Fails for field number 0, wire
  // types 4, 6 and 7, truncated or malformed payloads, lengths above
  // 2147483647, an exhausted recursion budget, and groups that do not end
  // with their own end tag.
  static bool SkipField(io::CodedInputStream* input, uint32_t tag);
  // Skips fields up to a 0 tag (the end of input or of a limit) or an
  // end-group tag; both count as success.
  static bool SkipMessage(io::CodedInputStream* input);

  // The same, copying each skipped field (tag included) to `output`.
  static bool SkipField(io::CodedInputStream* input, uint32_t tag,
                        io::CodedOutputStream* output);
  static bool SkipMessage(io::CodedInputStream* input,
                          io::CodedOutputStream* output);

  // ==========================================================================
  // UTF-8

  enum Operation {
    kParsing = 0,
    kSerializing = 1,
  };

  // Returns whether the `size` bytes at `data` are valid UTF-8. If not, logs
  // an error line naming `field_name` (if not empty) and the operation; the
  // line is rate-limited so that bad input cannot flood the log.
  static bool VerifyUtf8String(const char* data, int size, Operation op,
                               absl::string_view field_name);

 private:
  template <typename To, typename From>
  static To BitCast(From from) {
    static_assert(sizeof(To) == sizeof(From), "sizes must match");
    To to;
    std::memcpy(&to, &from, sizeof(to));
    return to;
  }

  template <typename CachedSize>
  static size_t PackedSize(size_t payload, bool empty, size_t tag_size,
                           CachedSize* cached_size) {
    if (empty) {
      if (cached_size->Get() != 0) cached_size->Set(0);
      return 0;
    }
    cached_size->Set(static_cast<int>(payload));
    return tag_size + LengthDelimitedSize(payload);
  }
};

// Logs the invalid-UTF-8 line for a string field of `message_name` (may be
// empty) named `field_name` (may be empty) during `operation` ("parsing" or
// "serializing"). Rate-limited process-wide. Used by every UTF-8 check of
// the runtime, so all of them report the same way.
KESTRIUM_EXPORT void PrintUtf8ErrorLog(absl::string_view message_name,
                                       absl::string_view field_name,
                                       const char* operation);

// ============================================================================
// Field skippers
// ============================================================================

// Consumes fields a parser does not know. This one discards them.
class KESTRIUM_EXPORT FieldSkipper {
 public:
  FieldSkipper() = default;
  virtual ~FieldSkipper() = default;

  // Skips the field whose tag was just read; see `WireFormatLite::SkipField`.
  virtual bool SkipField(io::CodedInputStream* input, uint32_t tag);
  // Skips fields to the end of the message or group.
  virtual bool SkipMessage(io::CodedInputStream* input);
  // Called for an enum value that was read for a known field but is not a
  // known enumerator. Does nothing here.
  virtual void SkipUnknownEnum(int field_number, int value);
};

// A skipper that copies every skipped field, in wire form, to a
// `CodedOutputStream` (not owned): the unknown fields of lite messages.
class KESTRIUM_EXPORT CodedOutputStreamFieldSkipper : public FieldSkipper {
 public:
  explicit CodedOutputStreamFieldSkipper(io::CodedOutputStream* unknown_fields)
      : unknown_fields_(unknown_fields) {}
  ~CodedOutputStreamFieldSkipper() override = default;

  bool SkipField(io::CodedInputStream* input, uint32_t tag) override;
  bool SkipMessage(io::CodedInputStream* input) override;
  // Records the value as a varint field (sign-extended to 64 bits).
  void SkipUnknownEnum(int field_number, int value) override;

 private:
  io::CodedOutputStream* unknown_fields_;
};

// ============================================================================
// Inline and template definitions
// ============================================================================

template <typename CType, WireFormatLite::FieldType DeclaredType>
inline bool WireFormatLite::ReadPrimitive(io::CodedInputStream* input,
                                          CType* value) {
  if constexpr (DeclaredType == TYPE_INT32 || DeclaredType == TYPE_SINT32 ||
                DeclaredType == TYPE_SFIXED32) {
    static_assert(std::is_same<CType, int32_t>::value, "int32_t expected");
  } else if constexpr (DeclaredType == TYPE_INT64 ||
                       DeclaredType == TYPE_SINT64 ||
                       DeclaredType == TYPE_SFIXED64) {
    static_assert(std::is_same<CType, int64_t>::value, "int64_t expected");
  } else if constexpr (DeclaredType == TYPE_UINT32 ||
                       DeclaredType == TYPE_FIXED32) {
    static_assert(std::is_same<CType, uint32_t>::value, "uint32_t expected");
  } else if constexpr (DeclaredType == TYPE_UINT64 ||
                       DeclaredType == TYPE_FIXED64) {
    static_assert(std::is_same<CType, uint64_t>::value, "uint64_t expected");
  } else if constexpr (DeclaredType == TYPE_FLOAT) {
    static_assert(std::is_same<CType, float>::value, "float expected");
  } else if constexpr (DeclaredType == TYPE_DOUBLE) {
    static_assert(std::is_same<CType, double>::value, "double expected");
  } else if constexpr (DeclaredType == TYPE_BOOL) {
    static_assert(std::is_same<CType, bool>::value, "bool expected");
  } else if constexpr (DeclaredType == TYPE_ENUM) {
    static_assert(std::is_same<CType, int>::value, "int expected");
  } else {
    static_assert(DeclaredType == TYPE_BOOL,
                  "not a primitive field type");
  }

  if constexpr (DeclaredType == TYPE_INT32 || DeclaredType == TYPE_ENUM) {
    uint32_t temp;
    if (!input->ReadVarint32(&temp)) return false;
    *value = static_cast<CType>(temp);
  } else if constexpr (DeclaredType == TYPE_UINT32) {
    return input->ReadVarint32(value);
  } else if constexpr (DeclaredType == TYPE_INT64) {
    uint64_t temp;
    if (!input->ReadVarint64(&temp)) return false;
    *value = static_cast<int64_t>(temp);
  } else if constexpr (DeclaredType == TYPE_UINT64) {
    return input->ReadVarint64(value);
  } else if constexpr (DeclaredType == TYPE_SINT32) {
    uint32_t temp;
    if (!input->ReadVarint32(&temp)) return false;
    *value = ZigZagDecode32(temp);
  } else if constexpr (DeclaredType == TYPE_SINT64) {
    uint64_t temp;
    if (!input->ReadVarint64(&temp)) return false;
    *value = ZigZagDecode64(temp);
  } else if constexpr (DeclaredType == TYPE_FIXED32) {
    return input->ReadLittleEndian32(value);
  } else if constexpr (DeclaredType == TYPE_FIXED64) {
    return input->ReadLittleEndian64(value);
  } else if constexpr (DeclaredType == TYPE_SFIXED32) {
    uint32_t temp;
    if (!input->ReadLittleEndian32(&temp)) return false;
    *value = static_cast<int32_t>(temp);
  } else if constexpr (DeclaredType == TYPE_SFIXED64) {
    uint64_t temp;
    if (!input->ReadLittleEndian64(&temp)) return false;
    *value = static_cast<int64_t>(temp);
  } else if constexpr (DeclaredType == TYPE_FLOAT) {
    uint32_t temp;
    if (!input->ReadLittleEndian32(&temp)) return false;
    *value = DecodeFloat(temp);
  } else if constexpr (DeclaredType == TYPE_DOUBLE) {
    uint64_t temp;
    if (!input->ReadLittleEndian64(&temp)) return false;
    *value = DecodeDouble(temp);
  } else if constexpr (DeclaredType == TYPE_BOOL) {
    // Any nonzero varint reads as true.
    uint64_t temp;
    if (!input->ReadVarint64(&temp)) return false;
    *value = temp != 0;
  }
  return true;
}

template <typename CType, WireFormatLite::FieldType DeclaredType,
          typename Repeated>
inline bool WireFormatLite::ReadPackedPrimitive(io::CodedInputStream* input,
                                                Repeated* values) {
  int length;
  if (!input->ReadVarintSizeAsInt(&length)) return false;
  const io::CodedInputStream::Limit limit = input->PushLimit(length);
  // A refused limit (longer than the data in force) fails at the end; read
  // nothing beyond what the outer limit allows meanwhile.
  while (input->BytesUntilLimit() > 0) {
    CType value;
    if (!ReadPrimitive<CType, DeclaredType>(input, &value)) {
      input->PopLimit(limit);
      return false;
    }
    values->Add(value);
  }
  // The payload must end exactly at its length: ask the stream whether it
  // stands at the pushed limit.
  const bool at_end = input->ExpectEndOfInput();
  return input->CheckEntireMessageConsumedAndPopLimit(limit) && at_end;
}

inline bool WireFormatLite::ReadString(io::CodedInputStream* input,
                                       std::string* value) {
  return ReadBytes(input, value);
}

inline bool WireFormatLite::ReadBytes(io::CodedInputStream* input,
                                      std::string* value) {
  int length;
  return input->ReadVarintSizeAsInt(&length) &&
         input->ReadString(value, length);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_WIRE_FORMAT_LITE_H_
