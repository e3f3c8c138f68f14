/*
 * Measures, writes, parses and skips messages in wire format through reflection, walking
 * descriptors at run time. ByteSize stores each message's size, and serialization reads those
 * stored sizes for the length prefixes of sub-messages, so sizing has to come first, with no
 * change to the message in between. Parsing runs over a ParseContext: the loop reads a tag, finds
 * the field, then stores the value or keeps it among the unknown fields. Entry points that take a
 * coded stream wrap it in an adapter and reuse that same parser. The Skip functions read the coded
 * stream directly.
 */
#include "orvane/kestrium/wire_format.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

using WFL = WireFormatLite;

// The largest number a field (and a message-set type id) can carry.
constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

// A tag is the field number shifted left by three, plus the wire type. The item is group 1, so its
// tags are 1*8+3 = 11 and 1*8+4 = 12; the type id is varint field 2 (16) and the message is
// length-delimited field 3 (26). All four are below 128 and take one byte, which the item size
// computations count on.
constexpr uint32_t kItemStartTag = WFL::kMessageSetItemStartTag;  // 11
constexpr uint32_t kItemEndTag = WFL::kMessageSetItemEndTag;      // 12
constexpr uint32_t kTypeIdTag = WFL::kMessageSetTypeIdTag;        // 16
constexpr uint32_t kMessageTag = WFL::kMessageSetMessageTag;      // 26

bool IsMessageSet(const Descriptor* descriptor) {
  return descriptor->options().message_set_wire_format();
}

bool IsMapEntry(const Descriptor* descriptor) {
  return descriptor->options().map_entry();
}

// The cast is sound only while both enums give the same number to the same type.
WFL::FieldType TypeOf(const FieldDescriptor* field) {
  return static_cast<WFL::FieldType>(field->type());
}

// Whether a repeated field of this type may arrive packed.
bool IsPackable(const FieldDescriptor* field) {
  // The result does not depend on whether the field was declared packed: ParseField uses it to
  // accept a packed payload for a repeated number, bool or enum either way. Strings, bytes,
  // messages and groups are ruled out because a length-delimited value of theirs is one element,
  // not a run of them.
  switch (field->type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return false;
    default:
      return field->is_repeated();
  }
}

// Whether `field` is written as a message-set item.
bool IsMessageSetItem(const FieldDescriptor* field) {
  return field->is_extension() &&
         IsMessageSet(field->containing_type()) &&
         field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
         !field->is_repeated();
}

// The fields serialization writes, in order: both fields of a map entry,
// otherwise the present fields in number order.
std::vector<const FieldDescriptor*> FieldsToWrite(const Message& message) {
  // Both fields of a map entry are listed even when they hold default values, so a key of 0 is
  // still written. ListFields would leave out fields that are not present. Sizing and writing both
  // take their list from here, which keeps the computed size and the bytes in step.
  const Descriptor* descriptor = message.GetDescriptor();
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<size_t>(descriptor->field_count()));
  if (IsMapEntry(descriptor)) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
      fields.push_back(descriptor->field(i));
    }
  } else {
    message.GetReflection()->ListFields(message, &fields);
  }
  return fields;
}

// How many values of `field` are written: the elements of a repeated field,
// 1 for a present singular field and for both fields of a map entry.
int ValueCount(const FieldDescriptor* field, const Message& message) {
  // Used by the single-field entry points, where the field may be absent. The whole-message walks
  // use ListedCount instead, since their list already holds only fields to be written.
  const Reflection* reflection = message.GetReflection();
  if (field->is_repeated()) return reflection->FieldSize(message, field);
  if (IsMapEntry(message.GetDescriptor())) return 1;
  return reflection->HasField(message, field) ? 1 : 0;
}

// Writes through a const message: the cached size is bookkeeping at an offset given by the class
// data, not part of the message's value. Sizes above INT_MAX are stored as INT_MAX, because the
// cache holds an int, while ByteSize still returns the full size_t.
void SetCachedSize(const Message& message, size_t size) {
  const auto* data = message.GetClassData();
  auto* cached = reinterpret_cast<CachedSize*>(
      reinterpret_cast<char*>(const_cast<Message*>(&message)) +
      data->cached_size_offset);
  cached->Set(size > static_cast<size_t>(INT_MAX) ? INT_MAX
                                                   : static_cast<int>(size));
}

// ---------------------------------------------------------------------------
// Repeated scalars, read from their container in one step

bool IsRepeatedScalar(const FieldDescriptor* field) {
  // True for numbers, bools and enums, which RawValues can read as one contiguous array. Strings
  // and messages go value by value through ValueSize and WriteValue.
  return field->is_repeated() &&
         field->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
         field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
}

// T must be the element type the container really has, since the cast is unchecked: int for enums,
// int32_t for sint32 and sfixed32. The span points into the message, so it holds only until the
// field is next changed.
template <typename T>
absl::Span<const T> RawValues(const Message& message,
                              const FieldDescriptor* field) {
  const auto* values = static_cast<const RepeatedField<T>*>(
      message.GetReflection()->GetRawRepeatedField(
          message, field, field->cpp_type(), nullptr));
  return absl::Span<const T>(values->data(),
                             static_cast<size_t>(values->size()));
}

// The values of a repeated scalar field without tags.
size_t RepeatedScalarDataSize(const FieldDescriptor* field,
                              const Message& message) {
  // For varint types the result depends on the values, so the array is scanned. For the
  // fixed-width types the count times the width is enough. The caller must have checked
  // IsRepeatedScalar; the default branch treats whatever is left as eight bytes wide, which then
  // means fixed64, sfixed64 or double.
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
      return WFL::Int32Size(RawValues<int32_t>(message, field));
    case FieldDescriptor::TYPE_INT64:
      return WFL::Int64Size(RawValues<int64_t>(message, field));
    case FieldDescriptor::TYPE_UINT32:
      return WFL::UInt32Size(RawValues<uint32_t>(message, field));
    case FieldDescriptor::TYPE_UINT64:
      return WFL::UInt64Size(RawValues<uint64_t>(message, field));
    case FieldDescriptor::TYPE_SINT32:
      return WFL::SInt32Size(RawValues<int32_t>(message, field));
    case FieldDescriptor::TYPE_SINT64:
      return WFL::SInt64Size(RawValues<int64_t>(message, field));
    case FieldDescriptor::TYPE_ENUM:
      return WFL::EnumSize(RawValues<int>(message, field));
    case FieldDescriptor::TYPE_BOOL:
      // A bool is written as the varint 0 or 1, one byte each, so the number of elements is also
      // the number of bytes.
      return RawValues<bool>(message, field).size();
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 4 * static_cast<size_t>(
                     message.GetReflection()->FieldSize(message, field));
    default:
      return 8 * static_cast<size_t>(
                     message.GetReflection()->FieldSize(message, field));
  }
}

// Writes every value of a repeated scalar field, each with its tag unless
// `packed`.
template <typename T, typename Write>
uint8_t* WriteScalars(const FieldDescriptor* field, const Message& message,
                      bool packed, uint8_t* target,
                      io::EpsCopyOutputStream* stream, Write write) {
  // The wire type is that of a single element, so it is used only for the unpacked form; a packed
  // field has one length-delimited tag, which SerializeField has already written. Space is
  // requested again on each pass, as one tag and one value can take up to 5 + 10 bytes and the
  // number of elements has no bound here.
  const auto wire_type = WFL::WireTypeForFieldType(TypeOf(field));
  for (const T value : RawValues<T>(message, field)) {
    target = stream->EnsureSpace(target);
    if (!packed) target = WFL::WriteTagToArray(field->number(), wire_type, target);
    target = write(value, target);
  }
  return target;
}

uint8_t* WriteRepeatedScalars(const FieldDescriptor* field,
                              const Message& message, bool packed,
                              uint8_t* target,
                              io::EpsCopyOutputStream* stream) {
// Each case picks the C++ element type of the container together with the writer for the wire
// encoding. The two can differ for the same element type: int32, sint32 and sfixed32 all hold
// int32_t but are written as a plain varint, a zigzag varint and four fixed bytes. The element
// type has to match what RawValues casts to.
#define KESTRIUM_WRITE(TYPE, CTYPE, WRITER)                                  \
  case FieldDescriptor::TYPE:                                                \
    return WriteScalars<CTYPE>(field, message, packed, target, stream,       \
                               [](CTYPE v, uint8_t* t) {                     \
                                 return WFL::WRITER(v, t);                   \
                               });
  switch (field->type()) {
    KESTRIUM_WRITE(TYPE_INT32, int32_t, WriteInt32NoTagToArray)
    KESTRIUM_WRITE(TYPE_INT64, int64_t, WriteInt64NoTagToArray)
    KESTRIUM_WRITE(TYPE_UINT32, uint32_t, WriteUInt32NoTagToArray)
    KESTRIUM_WRITE(TYPE_UINT64, uint64_t, WriteUInt64NoTagToArray)
    KESTRIUM_WRITE(TYPE_SINT32, int32_t, WriteSInt32NoTagToArray)
    KESTRIUM_WRITE(TYPE_SINT64, int64_t, WriteSInt64NoTagToArray)
    KESTRIUM_WRITE(TYPE_ENUM, int, WriteEnumNoTagToArray)
    KESTRIUM_WRITE(TYPE_BOOL, bool, WriteBoolNoTagToArray)
    KESTRIUM_WRITE(TYPE_FIXED32, uint32_t, WriteFixed32NoTagToArray)
    KESTRIUM_WRITE(TYPE_SFIXED32, int32_t, WriteSFixed32NoTagToArray)
    KESTRIUM_WRITE(TYPE_FLOAT, float, WriteFloatNoTagToArray)
    KESTRIUM_WRITE(TYPE_FIXED64, uint64_t, WriteFixed64NoTagToArray)
    KESTRIUM_WRITE(TYPE_SFIXED64, int64_t, WriteSFixed64NoTagToArray)
    KESTRIUM_WRITE(TYPE_DOUBLE, double, WriteDoubleNoTagToArray)
    default:
      break;
  }
#undef KESTRIUM_WRITE
  // Reached only for strings, bytes, messages and groups, which SerializeField keeps away by
  // asking IsRepeatedScalar first. The return after it gives the function a value on this path
  // too.
  KESTRIUM_LOG(FATAL) << "Not a scalar field: " << field->full_name();
  return target;
}

// ---------------------------------------------------------------------------
// Map entries in key order

// Orders map entry messages by their key field (field 1): integers
// numerically, false before true, strings by bytes.
class MapKeyLess {
 public:
  explicit MapKeyLess(const FieldDescriptor* key) : key_(key) {}

  // Both messages must be entries of the same map, since one key descriptor reads both. The result
  // is a strict ordering, as the sort requires: equal keys give false in both directions. For
  // bools, only a false key against a true key gives true.
  bool operator()(const Message* a, const Message* b) const {
    const Reflection* ra = a->GetReflection();
    const Reflection* rb = b->GetReflection();
    switch (key_->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return ra->GetInt32(*a, key_) < rb->GetInt32(*b, key_);
      case FieldDescriptor::CPPTYPE_INT64:
        return ra->GetInt64(*a, key_) < rb->GetInt64(*b, key_);
      case FieldDescriptor::CPPTYPE_UINT32:
        return ra->GetUInt32(*a, key_) < rb->GetUInt32(*b, key_);
      case FieldDescriptor::CPPTYPE_UINT64:
        return ra->GetUInt64(*a, key_) < rb->GetUInt64(*b, key_);
      case FieldDescriptor::CPPTYPE_BOOL:
        return !ra->GetBool(*a, key_) && rb->GetBool(*b, key_);
      case FieldDescriptor::CPPTYPE_STRING: {
        // Each side gets its own scratch string, because GetStringReference may build its result
        // there. With a shared one, the second read could overwrite the first before the
        // comparison.
        std::string sa, sb;
        return ra->GetStringReference(*a, key_, &sa) <
               rb->GetStringReference(*b, key_, &sb);
      }
      default:
        KESTRIUM_LOG(FATAL) << "Invalid map key type: " << key_->full_name();
        return false;
    }
  }

 private:
  const FieldDescriptor* key_;
};

// Returns pointers to the entries inside the message, so nothing is copied and the result is good
// only while the map field stays unchanged. The stable sort keeps entries with equal keys in field
// order, so the one that came last is still written last and still wins when parsed.
std::vector<const Message*> SortedMapEntries(const FieldDescriptor* field,
                                             const Message& message) {
  const Reflection* reflection = message.GetReflection();
  const int count = reflection->FieldSize(message, field);
  std::vector<const Message*> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    entries.push_back(&reflection->GetRepeatedMessage(message, field, i));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   MapKeyLess(field->message_type()->map_key()));
  return entries;
}

// ---------------------------------------------------------------------------
// One value

size_t ValueSize(const FieldDescriptor* field, const Message& message,
                 int index) {
  // Gives the encoded size of one value without its tag, but with the length prefix where the type
  // has one. The index is read only for repeated fields. Strings of 5 bytes give 1 + 5 = 6, while
  // a fixed32 gives 4 whatever it holds. ByteSizeLong on a sub-message also has it measured anew
  // at each call.
  const Reflection* r = message.GetReflection();
  const bool rep = field->is_repeated();
#define KESTRIUM_GET(NAME) \
  (rep ? r->GetRepeated##NAME(message, field, index) : r->Get##NAME(message, field))
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
      return WFL::Int32Size(KESTRIUM_GET(Int32));
    case FieldDescriptor::TYPE_INT64:
      return WFL::Int64Size(KESTRIUM_GET(Int64));
    case FieldDescriptor::TYPE_UINT32:
      return WFL::UInt32Size(KESTRIUM_GET(UInt32));
    case FieldDescriptor::TYPE_UINT64:
      return WFL::UInt64Size(KESTRIUM_GET(UInt64));
    case FieldDescriptor::TYPE_SINT32:
      return WFL::SInt32Size(KESTRIUM_GET(Int32));
    case FieldDescriptor::TYPE_SINT64:
      return WFL::SInt64Size(KESTRIUM_GET(Int64));
    case FieldDescriptor::TYPE_ENUM:
      return WFL::EnumSize(KESTRIUM_GET(EnumValue));
    case FieldDescriptor::TYPE_BOOL:
      return 1;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 4;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 8;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      std::string scratch;
      const std::string& value =
          rep ? r->GetRepeatedStringReference(message, field, index, &scratch)
              : r->GetStringReference(message, field, &scratch);
      return WFL::LengthDelimitedSize(value.size());
    }
    // A group has no length prefix, so only its body counts here; its tags belong to the TagSize
    // term in FieldSize.
    case FieldDescriptor::TYPE_GROUP:
      return KESTRIUM_GET(Message).ByteSizeLong();
    case FieldDescriptor::TYPE_MESSAGE:
      return WFL::LengthDelimitedSize(KESTRIUM_GET(Message).ByteSizeLong());
  }
#undef KESTRIUM_GET
  return 0;
}

// Writes one value of `field` (the element at `index` of a repeated field),
// without a tag for packed fields. `entry` overrides the message value
// (sorted map entries).
uint8_t* WriteValue(const FieldDescriptor* field, const Message& message,
                    int index, const Message* entry, bool with_tag,
                    uint8_t* target, io::EpsCopyOutputStream* stream) {
  // Sub-messages are written with the size cached by an earlier sizing pass, so that pass must
  // have run on the unchanged message; a stale size would give a length prefix that does not match
  // the bytes behind it. When an entry is passed, the index is not used for the value, which is
  // why the sorted map loop can pass 0 every time.
  const Reflection* r = message.GetReflection();
  const bool rep = field->is_repeated();
  const int number = field->number();
  target = stream->EnsureSpace(target);
  // Strings, messages and groups are written with their tags below.
  if (with_tag && field->type() != FieldDescriptor::TYPE_STRING &&
      field->type() != FieldDescriptor::TYPE_BYTES &&
      field->type() != FieldDescriptor::TYPE_GROUP &&
      field->type() != FieldDescriptor::TYPE_MESSAGE) {
    target = WFL::WriteTagToArray(
        number, WFL::WireTypeForFieldType(TypeOf(field)), target);
  }
#define KESTRIUM_GET(NAME) \
  (rep ? r->GetRepeated##NAME(message, field, index) : r->Get##NAME(message, field))
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
      return WFL::WriteInt32NoTagToArray(KESTRIUM_GET(Int32), target);
    case FieldDescriptor::TYPE_INT64:
      return WFL::WriteInt64NoTagToArray(KESTRIUM_GET(Int64), target);
    case FieldDescriptor::TYPE_UINT32:
      return WFL::WriteUInt32NoTagToArray(KESTRIUM_GET(UInt32), target);
    case FieldDescriptor::TYPE_UINT64:
      return WFL::WriteUInt64NoTagToArray(KESTRIUM_GET(UInt64), target);
    case FieldDescriptor::TYPE_SINT32:
      return WFL::WriteSInt32NoTagToArray(KESTRIUM_GET(Int32), target);
    case FieldDescriptor::TYPE_SINT64:
      return WFL::WriteSInt64NoTagToArray(KESTRIUM_GET(Int64), target);
    case FieldDescriptor::TYPE_ENUM:
      return WFL::WriteEnumNoTagToArray(KESTRIUM_GET(EnumValue), target);
    case FieldDescriptor::TYPE_BOOL:
      return WFL::WriteBoolNoTagToArray(KESTRIUM_GET(Bool), target);
    case FieldDescriptor::TYPE_FIXED32:
      return WFL::WriteFixed32NoTagToArray(KESTRIUM_GET(UInt32), target);
    case FieldDescriptor::TYPE_SFIXED32:
      return WFL::WriteSFixed32NoTagToArray(KESTRIUM_GET(Int32), target);
    case FieldDescriptor::TYPE_FLOAT:
      return WFL::WriteFloatNoTagToArray(KESTRIUM_GET(Float), target);
    case FieldDescriptor::TYPE_FIXED64:
      return WFL::WriteFixed64NoTagToArray(KESTRIUM_GET(UInt64), target);
    case FieldDescriptor::TYPE_SFIXED64:
      return WFL::WriteSFixed64NoTagToArray(KESTRIUM_GET(Int64), target);
    case FieldDescriptor::TYPE_DOUBLE:
      return WFL::WriteDoubleNoTagToArray(KESTRIUM_GET(Double), target);
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      // The scratch string must outlive the reference, which may point into it, so it is declared
      // in the same block as the write.
      std::string scratch;
      const std::string& value =
          rep ? r->GetRepeatedStringReference(message, field, index, &scratch)
              : r->GetStringReference(message, field, &scratch);
      if (field->requires_utf8_validation()) {
        // Invalid text is reported but still written: serialization keeps
        // whatever the message holds.
        WFL::VerifyUtf8String(value.data(), static_cast<int>(value.size()),
                              WFL::kSerializing, field->full_name());
      }
      return stream->WriteString(static_cast<uint32_t>(number), value,
                                 target);
    }
    case FieldDescriptor::TYPE_GROUP: {
      const Message& sub = entry != nullptr ? *entry : KESTRIUM_GET(Message);
      // A group is delimited by its start and end tags, so unlike the message case below it needs
      // no cached size.
      return WFL::InternalWriteGroup(number, sub, target, stream);
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      const Message& sub = entry != nullptr ? *entry : KESTRIUM_GET(Message);
      return WFL::InternalWriteMessage(number, sub, sub.GetCachedSize(),
                                       target, stream);
    }
  }
#undef KESTRIUM_GET
  return target;
}

}  // namespace

// ===========================================================================
// Sizes

namespace {

// The data size of `count` values of `field`.
size_t DataSize(const FieldDescriptor* field, const Message& message,
                int count) {
  // An empty field gives 0 at once. For repeated scalars the count is used only for this test, as
  // the container is then measured whole.
  if (count == 0) return 0;
  if (IsRepeatedScalar(field)) return RepeatedScalarDataSize(field, message);
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += ValueSize(field, message, i);
  return size;
}

// The size of `field` with `count` values, tags included.
size_t FieldSize(const FieldDescriptor* field, const Message& message,
                 int count) {
  // Checked before the count, in the same order as in SerializeField, so that the size and the
  // bytes follow the same path for an item.
  if (IsMessageSetItem(field)) {
    return WireFormat::MessageSetItemByteSize(field, message);
  }
  if (count == 0) return 0;
  const size_t data_size = DataSize(field, message, count);
  // A packed field has one tag and one length for all its values. Field 4 with the int32 values 1,
  // 300 and 70000 has 1 + 2 + 3 = 6 data bytes, so it takes 1 + 1 + 6 = 8 bytes packed and 6 + 3 *
  // 1 = 9 bytes unpacked. TYPE_INT32 is passed just to get the size of a single tag.
  if (field->is_packed()) {
    return WFL::TagSize(field->number(), WFL::TYPE_INT32) +
           WFL::LengthDelimitedSize(data_size);
  }
  return data_size +
         static_cast<size_t>(count) * WFL::TagSize(field->number(),
                                                   TypeOf(field));
}

// The value count of a field that `FieldsToWrite` returned: present.
int ListedCount(const FieldDescriptor* field, const Message& message) {
  // A singular field counts as 1 without asking for presence again: ListFields returned it, or it
  // belongs to a map entry, whose two fields are both written.
  return field->is_repeated()
             ? message.GetReflection()->FieldSize(message, field)
             : 1;
}

}  // namespace

// Adds up the known fields and the unknown ones, then stores the total in the message.
// Sub-messages are measured on the way through ByteSizeLong, so a single call at the root prepares
// the whole tree for _InternalSerialize.
size_t WireFormat::ByteSize(const Message& message) {
  size_t size = 0;
  for (const FieldDescriptor* field : FieldsToWrite(message)) {
    size += FieldSize(field, message, ListedCount(field, message));
  }
  const UnknownFieldSet& unknown =
      message.GetReflection()->GetUnknownFields(message);
  // Unknown entries of a message set are written back as items with start, type id and end tags,
  // so they take more bytes than the same entries in an ordinary message. This choice must match
  // the one at the end of _InternalSerialize.
  size += IsMessageSet(message.GetDescriptor())
              ? ComputeUnknownMessageSetItemsSize(unknown)
              : ComputeUnknownFieldsSize(unknown);
  SetCachedSize(message, size);
  return size;
}

// Unlike ByteSize, this leaves the cached size of the message itself alone. An absent ordinary
// field gives 0.
size_t WireFormat::FieldByteSize(const FieldDescriptor* field,
                                 const Message& message) {
  return FieldSize(field, message, ValueCount(field, message));
}

// Leaves out the field's tags, and for a packed field the length in front of the payload. Lengths
// that belong to single strings or messages are still included.
size_t WireFormat::FieldDataOnlyByteSize(const FieldDescriptor* field,
                                         const Message& message) {
  return DataSize(field, message, ValueCount(field, message));
}

size_t WireFormat::MessageSetItemByteSize(const FieldDescriptor* field,
                                          const Message& message) {
  // With type id 1000 and a 5-byte message this gives 2 + 1 + 2 + 1 + (1 + 5) = 12: two group
  // tags, the type id's tag, a two-byte varint for 1000, the message's tag, and the length with
  // its bytes.
  const Message& sub = message.GetReflection()->GetMessage(message, field);
  // Start and end tags, the type id's tag and value, the message's tag,
  // length and bytes.
  return 2 + 1 +
         io::CodedOutputStream::VarintSize32(
             static_cast<uint32_t>(field->number())) +
         1 + WFL::LengthDelimitedSize(sub.ByteSizeLong());
}

size_t WireFormat::ComputeUnknownFieldsSize(
    const UnknownFieldSet& unknown_fields) {
  return static_cast<size_t>(unknown_fields.ByteSize());
}

size_t WireFormat::ComputeUnknownMessageSetItemsSize(
    const UnknownFieldSet& unknown_fields) {
  // Only length-delimited entries can stand as items, since an item carries a message payload. The
  // rest are passed over here and in InternalSerializeUnknownMessageSetItemsToArray; the two
  // conditions must stay alike or the size would not match the output.
  size_t size = 0;
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    if (field.type() != UnknownField::UNKNOWN_LENGTH_DELIMITED) continue;
    size += 2 + 1 +
            io::CodedOutputStream::VarintSize32(
                static_cast<uint32_t>(field.number())) +
            1 + WFL::LengthDelimitedSize(field.length_delimited().size());
  }
  return size;
}

// ===========================================================================
// Serialization

namespace {

// Writes a whole field and takes the first form that fits: message-set item, map entries in key
// order, packed or unpacked scalars, then value by value. The count comes from the caller, and
// zero writes nothing for an ordinary field, so an empty packed field leaves no tag behind, just
// as FieldSize counts none.
uint8_t* SerializeField(const FieldDescriptor* field, const Message& message,
                        int count, uint8_t* target,
                        io::EpsCopyOutputStream* stream) {
  if (IsMessageSetItem(field)) {
    return WireFormat::InternalSerializeMessageSetItem(field, message, target,
                                                       stream);
  }
  if (count == 0) return target;

  // Map order can differ between equal maps, so the entries are sorted when the stream asks for
  // deterministic output. A single entry needs no sorting and takes the loop at the end. Sorting
  // allocates a vector of pointers, which the ordinary path avoids.
  if (field->is_map() && count > 1 && stream->IsSerializationDeterministic()) {
    for (const Message* entry : SortedMapEntries(field, message)) {
      target = WriteValue(field, message, 0, entry, true, target, stream);
    }
    return target;
  }

  const bool packed = field->is_packed();
  if (packed) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteTagToArray(field->number(), WFL::kLengthDelimited,
                                  target);
    // The payload length is computed afresh from the values rather than read from a cache, so it
    // has to agree byte for byte with what WriteRepeatedScalars emits next. A reader would
    // otherwise end the payload at the wrong place.
    target = io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(DataSize(field, message, count)), target);
  }
  if (IsRepeatedScalar(field)) {
    return WriteRepeatedScalars(field, message, packed, target, stream);
  }
  // Handles singular fields of any type, with a count of 1, and repeated strings, messages, groups
  // and map entries. None of these is packed, so each value carries its tag.
  for (int i = 0; i < count; ++i) {
    target = WriteValue(field, message, i, nullptr, true, target, stream);
  }
  return target;
}

}  // namespace

// Known fields are written first, in the order FieldsToWrite gives, and unknown fields follow as a
// block, so a message parsed with unknown fields can come out in a different field order than it
// came in. The sizes cached by ByteSize must still be current.
uint8_t* WireFormat::_InternalSerialize(const Message& message,
                                        uint8_t* target,
                                        io::EpsCopyOutputStream* stream) {
  for (const FieldDescriptor* field : FieldsToWrite(message)) {
    target = SerializeField(field, message, ListedCount(field, message),
                            target, stream);
  }
  const UnknownFieldSet& unknown =
      message.GetReflection()->GetUnknownFields(message);
  if (IsMessageSet(message.GetDescriptor())) {
    return InternalSerializeUnknownMessageSetItemsToArray(unknown, target,
                                                          stream);
  }
  return InternalSerializeUnknownFieldsToArray(unknown, target, stream);
}

uint8_t* WireFormat::InternalSerializeField(const FieldDescriptor* field,
                                            const Message& message,
                                            uint8_t* target,
                                            io::EpsCopyOutputStream* stream) {
  return SerializeField(field, message, ValueCount(field, message), target,
                        stream);
}

// Writes tag 11, tag 16 with the field number as type id, tag 26 with length and message, then tag
// 12. The type id goes first so that a reader knows the type when the message bytes arrive and
// need not buffer them.
uint8_t* WireFormat::InternalSerializeMessageSetItem(
    const FieldDescriptor* field, const Message& message, uint8_t* target,
    io::EpsCopyOutputStream* stream) {
  const Message& sub = message.GetReflection()->GetMessage(message, field);
  target = stream->EnsureSpace(target);
  target = io::CodedOutputStream::WriteTagToArray(kItemStartTag, target);
  target = io::CodedOutputStream::WriteTagToArray(kTypeIdTag, target);
  target = io::CodedOutputStream::WriteVarint32ToArray(
      static_cast<uint32_t>(field->number()), target);
  target = WFL::InternalWriteMessage(3, sub, sub.GetCachedSize(), target,
                                     stream);
  // Writing the sub-message may have used up the space requested earlier, so the end tag asks for
  // its own.
  target = stream->EnsureSpace(target);
  return io::CodedOutputStream::WriteTagToArray(kItemEndTag, target);
}

uint8_t* WireFormat::InternalSerializeUnknownFieldsToArray(
    const UnknownFieldSet& unknown_fields, uint8_t* target,
    io::EpsCopyOutputStream* stream) {
  return unknown_fields.InternalSerialize(target, stream);
}

uint8_t* WireFormat::InternalSerializeUnknownMessageSetItemsToArray(
    const UnknownFieldSet& unknown_fields, uint8_t* target,
    io::EpsCopyOutputStream* stream) {
  // Turns each length-delimited unknown entry back into an item, with its field number as the type
  // id. This reverses ParseMessageSetMessage, which stores an item of unknown type under that
  // number, so such items survive being parsed and written again.
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    if (field.type() != UnknownField::UNKNOWN_LENGTH_DELIMITED) continue;
    target = stream->EnsureSpace(target);
    target = io::CodedOutputStream::WriteTagToArray(kItemStartTag, target);
    target = io::CodedOutputStream::WriteTagToArray(kTypeIdTag, target);
    target = io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(field.number()), target);
    target = stream->WriteString(3, field.length_delimited(), target);
    target = stream->EnsureSpace(target);
    target = io::CodedOutputStream::WriteTagToArray(kItemEndTag, target);
  }
  return target;
}

// ===========================================================================
// Parsing over a parse context

namespace {

// Lets the parse context's sub-message helpers (which call
// `_InternalParse` on what they are given) parse through reflection.
struct ReflectionParser {
  // Not owned. The message has to outlive the parse call that gets this object.
  Message* message;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) {
    return WireFormat::_InternalParse(message, ptr, ctx);
  }
};

// The extension or field of `number`, as the parse sees it: fields of the
// type, then extensions from the context's pool when the caller gave one,
// otherwise those the message's reflection knows.
const FieldDescriptor* FindField(const Message& message, int number,
                                 const ParseContext* ctx) {
  // Numbers outside both the declared fields and the extension ranges give null, which sends the
  // value to the unknown fields. When the context has a pool, it alone decides about extensions:
  // one it does not know stays unknown even if the message's reflection would have found it.
  const Descriptor* descriptor = message.GetDescriptor();
  const FieldDescriptor* field = descriptor->FindFieldByNumber(number);
  if (field != nullptr || !descriptor->IsExtensionNumber(number)) {
    return field;
  }
  if (ctx->data().pool != nullptr) {
    return ctx->data().pool->FindExtensionByNumber(descriptor, number);
  }
  return message.GetReflection()->FindKnownExtensionByNumber(number);
}

// The factory sub-messages of `message` are made with.
MessageFactory* FactoryFor(const Message& message, const ParseContext* ctx) {
  // The context's factory counts only together with a pool. With one of the two absent, the
  // message's own factory is used.
  if (ctx->data().pool != nullptr && ctx->data().factory != nullptr) {
    return ctx->data().factory;
  }
  return message.GetReflection()->GetMessageFactory();
}

// Whether sub-messages of message-typed `field` can be made. A factory that
// has no prototype for the type of an extension leaves the field unknown:
// the error is logged, the input is not at fault.
bool CanMakeSubMessage(const FieldDescriptor* field, const Message& message,
                       const ParseContext* ctx) {
  // Has to be asked before NewSubMessage, which does no such check of its own. Fields declared in
  // the type itself pass at once; only an extension can name a type for which the factory has no
  // prototype.
  if (!field->is_extension()) return true;
  MessageFactory* factory = FactoryFor(message, ctx);
  if (factory != nullptr &&
      factory->GetPrototype(field->message_type()) != nullptr) {
    return true;
  }
  KESTRIUM_LOG(ERROR)
      << "Extension factory's GetPrototype() returned nullptr; extension: "
      << field->full_name();
  return false;
}

// Adds an element for a repeated field. For a singular one it returns the message already there,
// so a field that occurs twice on the wire is merged into one sub-message. The factory is given
// just for extensions; ordinary fields pass null. The returned message belongs to its parent.
Message* NewSubMessage(const FieldDescriptor* field, Message* message,
                       const ParseContext* ctx) {
  const Reflection* r = message->GetReflection();
  MessageFactory* factory = field->is_extension() ? FactoryFor(*message, ctx)
                                                  : nullptr;
  return field->is_repeated() ? r->AddMessage(message, field, factory)
                              : r->MutableMessage(message, field, factory);
}

// Parses one entry of map `field` into a temporary entry message and hands
// it to the map: a later entry of a key wins, and an entry whose value is a
// number its closed enum does not define goes whole to the unknown fields,
// as the table parser keeps it.
const char* ParseMapEntry(const FieldDescriptor* field, uint32_t tag,
                          Message* message, const Reflection* r,
                          const char* ptr, ParseContext* ctx) {
  const Message* prototype =
      r->GetMessageFactory()->GetPrototype(field->message_type());
  if (prototype == nullptr) {
    KESTRIUM_LOG(ERROR) << "No prototype for the entries of map field "
                        << field->full_name() << "; the entry stays unknown";
    return UnknownFieldParse(tag, r->MutableUnknownFields(message), ptr, ctx);
  }
  // The temporary entry is freed on every path. The map is touched only after the entry has parsed
  // completely, so a malformed entry adds nothing to it.
  std::unique_ptr<Message> entry(prototype->New());
  ReflectionParser sub{entry.get()};
  ptr = ctx->ParseMessage(&sub, ptr);
  if (ptr == nullptr) return nullptr;
  AddParsedMapEntry(message, field, *entry);
  return ptr;
}

// Stores a value read for `field`: closed enums keep values they do not
// define in the unknown fields, sign-extended.
void StoreVarint(const FieldDescriptor* field, Message* message,
                 const Reflection* r, uint64_t raw) {
  // Narrow types keep the low 32 bits of the varint, so a negative int32 sent as ten bytes comes
  // back unchanged. Zigzag types undo their mapping: raw 3 becomes -2 and raw 4 becomes 2. A bool
  // is true for any nonzero raw value, so 2 counts as true. Repeated fields append, singular ones
  // overwrite, so the last value wins.
  const bool rep = field->is_repeated();
  switch (field->type()) {
#define KESTRIUM_STORE(TYPE, NAME, VALUE)            \
  case FieldDescriptor::TYPE:                        \
    if (rep) {                                       \
      r->Add##NAME(message, field, VALUE);           \
    } else {                                         \
      r->Set##NAME(message, field, VALUE);           \
    }                                                \
    return;
    KESTRIUM_STORE(TYPE_INT32, Int32, static_cast<int32_t>(raw))
    KESTRIUM_STORE(TYPE_INT64, Int64, static_cast<int64_t>(raw))
    KESTRIUM_STORE(TYPE_UINT32, UInt32, static_cast<uint32_t>(raw))
    KESTRIUM_STORE(TYPE_UINT64, UInt64, raw)
    KESTRIUM_STORE(TYPE_SINT32, Int32,
                   WFL::ZigZagDecode32(static_cast<uint32_t>(raw)))
    KESTRIUM_STORE(TYPE_SINT64, Int64, WFL::ZigZagDecode64(raw))
    KESTRIUM_STORE(TYPE_BOOL, Bool, raw != 0)
#undef KESTRIUM_STORE
    case FieldDescriptor::TYPE_ENUM: {
      // The value is first cut to 32 bits and, if a closed enum does not define it, widened with
      // its sign. An undefined -1 is thus kept as the 64-bit varint with all bits set, the same
      // form a negative enum value has on the wire, while an undefined 7 is kept as 7.
      const int value = static_cast<int>(raw);
      if (field->legacy_enum_field_treated_as_closed() &&
          field->enum_type()->FindValueByNumber(value) == nullptr) {
        r->MutableUnknownFields(message)->AddVarint(
            field->number(), static_cast<uint64_t>(static_cast<int64_t>(value)));
      } else if (rep) {
        r->AddEnumValue(message, field, value);
      } else {
        r->SetEnumValue(message, field, value);
      }
      return;
    }
    default:
      KESTRIUM_LOG(FATAL) << "Not a varint field: " << field->full_name();
  }
}

// Copies with memcpy because the input pointer may have any alignment, so reading it through a T
// pointer would be undefined behavior.
template <typename T>
T LoadLittleEndian(const char* ptr) {
  T value;
  std::memcpy(&value, ptr, sizeof(T));
  return value;
}

// Stores a fixed-width value read at `ptr` (which has the bytes).
void StoreFixed(const FieldDescriptor* field, Message* message,
                const Reflection* r, const char* ptr) {
  // Reads straight from the buffer with no bounds check and does not advance the pointer: the
  // caller vouches for the bytes and then adds FixedWidth. Both must agree on the width of each
  // type.
  const bool rep = field->is_repeated();
  switch (field->type()) {
#define KESTRIUM_STORE(TYPE, NAME, CTYPE)                   \
  case FieldDescriptor::TYPE: {                             \
    const CTYPE value = LoadLittleEndian<CTYPE>(ptr);       \
    if (rep) {                                              \
      r->Add##NAME(message, field, value);                  \
    } else {                                                \
      r->Set##NAME(message, field, value);                  \
    }                                                       \
    return;                                                 \
  }
    KESTRIUM_STORE(TYPE_FIXED32, UInt32, uint32_t)
    KESTRIUM_STORE(TYPE_SFIXED32, Int32, int32_t)
    KESTRIUM_STORE(TYPE_FLOAT, Float, float)
    KESTRIUM_STORE(TYPE_FIXED64, UInt64, uint64_t)
    KESTRIUM_STORE(TYPE_SFIXED64, Int64, int64_t)
    KESTRIUM_STORE(TYPE_DOUBLE, Double, double)
#undef KESTRIUM_STORE
    default:
      KESTRIUM_LOG(FATAL) << "Not a fixed-width field: "
                          << field->full_name();
  }
}

// Meant for fixed-width types alone; any type not listed counts as 8. ParseValue gets here only
// after the length-delimited, group and varint types have returned.
size_t FixedWidth(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 4;
    default:
      return 8;
  }
}

// The writing counterpart of RawValues, with the same demand: T must be the container's real
// element type, because the cast cannot check it.
template <typename T>
RepeatedField<T>* MutableValues(const FieldDescriptor* field, Message* message,
                                const Reflection* r) {
  return static_cast<RepeatedField<T>*>(
      r->MutableRawRepeatedField(message, field, field->cpp_type(), nullptr));
}

// A packed payload of varints of `field`, appended to its container in one
// step unless values must be checked (closed enums).
const char* ParsePackedVarints(const FieldDescriptor* field, Message* message,
                               const Reflection* r, const char* ptr,
                               ParseContext* ctx) {
// Each case finds the container once and has the callback append to it directly, which saves a
// reflection call per value. The conversions must stay the same as in StoreVarint, so that a field
// reads alike whether it arrives packed or not.
#define KESTRIUM_PACKED(TYPE, CTYPE, CONVERT)                          \
  case FieldDescriptor::TYPE: {                                        \
    RepeatedField<CTYPE>* out = MutableValues<CTYPE>(field, message, r); \
    return ctx->ReadPackedVarint(                                      \
        ptr, [out](uint64_t raw) { out->Add(CONVERT); });              \
  }
  switch (field->type()) {
    KESTRIUM_PACKED(TYPE_INT32, int32_t, static_cast<int32_t>(raw))
    KESTRIUM_PACKED(TYPE_INT64, int64_t, static_cast<int64_t>(raw))
    KESTRIUM_PACKED(TYPE_UINT32, uint32_t, static_cast<uint32_t>(raw))
    KESTRIUM_PACKED(TYPE_UINT64, uint64_t, raw)
    KESTRIUM_PACKED(TYPE_SINT32, int32_t,
                    WFL::ZigZagDecode32(static_cast<uint32_t>(raw)))
    KESTRIUM_PACKED(TYPE_SINT64, int64_t, WFL::ZigZagDecode64(raw))
    KESTRIUM_PACKED(TYPE_BOOL, bool, raw != 0)
    default:
      break;
  }
#undef KESTRIUM_PACKED
  // An open enum accepts any number, so its values can go straight into the container. A closed
  // one falls through to StoreVarint, which checks every value and may split one payload: defined
  // values go to the field, the others to the unknown fields.
  if (field->type() == FieldDescriptor::TYPE_ENUM &&
      !field->legacy_enum_field_treated_as_closed()) {
    RepeatedField<int>* out = MutableValues<int>(field, message, r);
    return ctx->ReadPackedVarint(
        ptr, [out](uint64_t raw) { out->Add(static_cast<int>(raw)); });
  }
  return ctx->ReadPackedVarint(ptr, [field, message, r](uint64_t raw) {
    StoreVarint(field, message, r, raw);
  });
}

// A packed payload of fixed-width values of `field`.
template <typename T>
const char* ParsePackedFixed(const FieldDescriptor* field, Message* message,
                             const Reflection* r, const char* ptr,
                             ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  // The values are collected in a local container and merged into the field only once the whole
  // payload has been read, so a failed read leaves the field as it was.
  RepeatedField<T> values;
  ptr = ctx->ReadPackedFixed(ptr, size, &values);
  if (ptr == nullptr) return nullptr;
  MutableValues<T>(field, message, r)->MergeFrom(values);
  return ptr;
}

// A packed payload of `field` at `ptr` (length first).
const char* ParsePacked(const FieldDescriptor* field, Message* message,
                        const Reflection* r, const char* ptr,
                        ParseContext* ctx) {
  // The fixed-width types are listed with their container element types; everything else
  // IsPackable lets through is a varint type and goes to the default branch.
  switch (field->type()) {
    case FieldDescriptor::TYPE_FIXED32:
      return ParsePackedFixed<uint32_t>(field, message, r, ptr, ctx);
    case FieldDescriptor::TYPE_SFIXED32:
      return ParsePackedFixed<int32_t>(field, message, r, ptr, ctx);
    case FieldDescriptor::TYPE_FLOAT:
      return ParsePackedFixed<float>(field, message, r, ptr, ctx);
    case FieldDescriptor::TYPE_FIXED64:
      return ParsePackedFixed<uint64_t>(field, message, r, ptr, ctx);
    case FieldDescriptor::TYPE_SFIXED64:
      return ParsePackedFixed<int64_t>(field, message, r, ptr, ctx);
    case FieldDescriptor::TYPE_DOUBLE:
      return ParsePackedFixed<double>(field, message, r, ptr, ctx);
    default:
      return ParsePackedVarints(field, message, r, ptr, ctx);
  }
}

// One value of `field` in its own wire type at `ptr` (after the tag).
const char* ParseValue(const FieldDescriptor* field, uint32_t tag,
                       Message* message, const Reflection* r, const char* ptr,
                       ParseContext* ctx) {
  // The caller has already matched the wire type. Types with a length or an end tag return from
  // inside the switch; what leaves it is a varint or a fixed-width number. A null pointer means
  // malformed input, and each level hands it up to end the parse.
  switch (field->type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return nullptr;
      std::string value;
      ptr = ctx->ReadString(ptr, size, &value);
      if (ptr == nullptr) return nullptr;
      // Invalid text fails the parse here, whereas WriteValue only reports it. The check comes
      // before the string is stored, so the rejected text never reaches the field.
      if (field->requires_utf8_validation() &&
          !VerifyUTF8(value, field->full_name().c_str())) {
        return nullptr;
      }
      if (field->is_repeated()) {
        r->AddString(message, field, std::move(value));
      } else {
        r->SetString(message, field, std::move(value));
      }
      return ptr;
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      if (!CanMakeSubMessage(field, *message, ctx)) {
        return UnknownFieldParse(tag, r->MutableUnknownFields(message), ptr,
                                 ctx);
      }
      // Map entries do not go through NewSubMessage: a key that is already present must be
      // replaced rather than added a second time, so the entry is parsed apart and then handed to
      // the map.
      if (field->is_map()) {
        return ParseMapEntry(field, tag, message, r, ptr, ctx);
      }
      ReflectionParser sub{NewSubMessage(field, message, ctx)};
      // Charges a level of depth; the sub-message must end at its length.
      return ctx->ParseMessage(&sub, ptr);
    }
    case FieldDescriptor::TYPE_GROUP: {
      if (!CanMakeSubMessage(field, *message, ctx)) {
        return UnknownFieldParse(tag, r->MutableUnknownFields(message), ptr,
                                 ctx);
      }
      ReflectionParser sub{NewSubMessage(field, message, ctx)};
      // Charges a level of depth; the group must end with its own end tag.
      return ctx->ParseGroup(&sub, ptr, tag);
    }
    default:
      break;
  }
  if (WFL::WireTypeForFieldType(TypeOf(field)) == WFL::kVarint) {
    uint64_t raw;
    ptr = VarintParse(ptr, &raw);
    if (ptr == nullptr) return nullptr;
    StoreVarint(field, message, r, raw);
    return ptr;
  }
  // The context guarantees the bytes of a fixed-width value after a tag.
  StoreFixed(field, message, r, ptr);
  return ptr + FixedWidth(field);
}

// Chooses by the wire type in the tag, not by the declaration. For a repeated int32 field 4, tag
// 32 brings one value and tag 34 a packed payload, and both are accepted. Tag 37 is a fixed32,
// which does not fit the type, so the value is kept among the unknown fields instead of failing
// the parse.
const char* ParseField(const FieldDescriptor* field, uint32_t tag,
                       Message* message, const Reflection* r, const char* ptr,
                       ParseContext* ctx) {
  if (field == nullptr) {
    return UnknownFieldParse(tag, r->MutableUnknownFields(message), ptr, ctx);
  }
  const uint32_t wire_type = tag & 7;
  if (wire_type ==
      static_cast<uint32_t>(WFL::WireTypeForFieldType(TypeOf(field)))) {
    return ParseValue(field, tag, message, r, ptr, ctx);
  }
  if (wire_type == WFL::kLengthDelimited && IsPackable(field)) {
    return ParsePacked(field, message, r, ptr, ctx);
  }
  return UnknownFieldParse(tag, r->MutableUnknownFields(message), ptr, ctx);
}

// The message of an item, type id known, at `ptr` (its length first) or,
// for a buffered message, in `*buffered`.
const char* ParseMessageSetMessage(Message* message, uint64_t type_id,
                                   const char* ptr,
                                   const std::string* buffered,
                                   ParseContext* ctx) {
  // Serves both orders of an item. With the type id first, the message is parsed in place from the
  // input; with the message first, its bytes were buffered and are parsed from there. The cast to
  // int cannot overflow, as the caller admits only ids from 1 to 2^29 - 1.
  const Reflection* r = message->GetReflection();
  const int number = static_cast<int>(type_id);
  const FieldDescriptor* field = FindField(*message, number, ctx);
  if (field != nullptr && field->is_extension() &&
      field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
      !CanMakeSubMessage(field, *message, ctx)) {
    // An extension whose message cannot be made is treated like an unknown type id, so its bytes
    // are kept rather than lost.
    field = nullptr;
  }
  if (field == nullptr) {
    // Kept whole, as a length-delimited field numbered by the type id.
    if (buffered != nullptr) {
      // The input pointer is returned unmoved, because the buffered bytes were already consumed
      // when they were read.
      r->MutableUnknownFields(message)->AddLengthDelimited(number, *buffered);
      return ptr;
    }
    const int size = ReadSize(&ptr);
    if (ptr == nullptr) return nullptr;
    return ctx->ReadString(
        ptr, size, r->MutableUnknownFields(message)->AddLengthDelimited(number));
  }
  // An item carries exactly one message payload, so a field that is repeated or of another type
  // cannot receive it, and the parse fails.
  if (field->is_repeated() ||
      field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    KESTRIUM_LOG(ERROR) << "Extensions of MessageSets must be optional "
                           "messages.";
    return nullptr;
  }
  ReflectionParser sub{NewSubMessage(field, message, ctx)};
  if (buffered == nullptr) return ctx->ParseMessage(&sub, ptr);
  // The buffered bytes, one level deeper, within their own length.
  if (ctx->depth() <= 0) return nullptr;
  const char* p;
  // The buffer gets a context of its own with one level less, so nesting is still bounded on this
  // path, as it is when the message is parsed in place. The pool and factory are copied over below
  // so that extensions inside are looked up in the same way.
  ParseContext inner(ctx->depth() - 1, false, &p, absl::string_view(*buffered));
  inner.data() = ctx->data();
  p = sub._InternalParse(p, &inner);
  // The nested parse must use up the buffer exactly. If it stopped early, at a zero or end-group
  // tag, the item is malformed.
  if (p == nullptr || !inner.EndedAtLimit()) return nullptr;
  return ptr;
}

// The fields of one item after its start tag, up to the end tag (recorded
// as the last tag).
const char* ParseMessageSetItem(Message* message, const char* ptr,
                                ParseContext* ctx) {
  // With the type id first the states run kNothing, kHasTypeId, kDone; with the message first they
  // run kNothing, kHasMessage, kDone. The message is parsed on the step into kDone, when both
  // parts are known, so an item adds at most one message.
  enum State { kNothing, kHasTypeId, kHasMessage, kDone };
  State state = kNothing;
  uint64_t type_id = 0;
  std::string buffered;
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr || tag == 0) return nullptr;
    if (tag == kItemEndTag) {
      // The end tag is only recorded here. The caller checks it through ConsumeEndGroup after it
      // has left the group level. The state is not looked at, so an item with just one of its two
      // parts ends normally and adds nothing.
      ctx->SetLastTag(tag);
      return ptr;
    }
    if (tag == kTypeIdTag) {
      uint64_t id;
      ptr = VarintParse(ptr, &id);
      if (ptr == nullptr) return nullptr;
      // The first type id counts. A later one has been read, so the pointer is past it, but its
      // value is ignored.
      if (state == kHasTypeId || state == kDone) continue;  // a later one
      // No field carries such a number; keeping it would make bytes that
      // no parser accepts.
      if (id == 0 || id > kMaxFieldNumber) return nullptr;
      type_id = id;
      if (state == kNothing) {
        state = kHasTypeId;
        continue;
      }
      state = kDone;
      ptr = ParseMessageSetMessage(message, type_id, ptr, &buffered, ctx);
      if (ptr == nullptr) return nullptr;
      continue;
    }
    if (tag == kMessageTag) {
      if (state == kHasTypeId) {
        state = kDone;
        ptr = ParseMessageSetMessage(message, type_id, ptr, nullptr, ctx);
      } else {
        const int size = ReadSize(&ptr);
        if (ptr == nullptr) return nullptr;
        // Without a type id the message's type is unknown, so its bytes wait in the buffer. In the
        // other states a message has already been taken, and this one is skipped by its length.
        if (state == kNothing) {
          // Read only as far as the bytes exist.
          ptr = ctx->ReadString(ptr, size, &buffered);
          state = kHasMessage;
        } else {
          ptr = ctx->Skip(ptr, size);  // a later message is dropped
        }
      }
      if (ptr == nullptr) return nullptr;
      continue;
    }
    // Anything else in an item is checked and dropped.
    if ((tag & 7) == WFL::kEndGroup) return nullptr;
    // The typed null selects the form of the call that takes a string, where other calls pass an
    // unknown field set. With no destination, the field is parsed to move past it and its bytes
    // are not kept.
    ptr = UnknownFieldParse(tag, static_cast<std::string*>(nullptr), ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  // The input ended inside the item.
  return nullptr;
}

// One field of `msg`, whose type is `descriptor` and reflection `r`.
const char* ParseFieldOf(Message* msg, const Descriptor* descriptor,
                         const Reflection* r, uint32_t tag, const char* ptr,
                         ParseContext* ctx) {
  const int number = static_cast<int>(tag >> 3);
  const FieldDescriptor* field = FindField(*msg, number, ctx);
  // Tag 11 is read as an item only when the type is a message set and no field 1 was found. The
  // item uses up one level of depth like any group: EnterGroup and ExitGroup must stay paired, and
  // ConsumeEndGroup then demands the matching end tag, 12.
  if (field == nullptr && tag == kItemStartTag && IsMessageSet(descriptor)) {
    if (!ctx->EnterGroup()) return nullptr;
    ptr = ParseMessageSetItem(msg, ptr, ctx);
    ctx->ExitGroup();
    if (ptr == nullptr || !ctx->ConsumeEndGroup(kItemStartTag)) return nullptr;
    return ptr;
  }
  return ParseField(field, tag, msg, r, ptr, ctx);
}

}  // namespace

const char* WireFormat::_InternalParseField(Message* msg, uint32_t tag,
                                            const char* ptr,
                                            ParseContext* ctx) {
  const Metadata metadata = msg->GetMetadata();
  return ParseFieldOf(msg, metadata.descriptor, metadata.reflection, tag, ptr,
                      ctx);
}

// Merges into the message without clearing it first. The loop ends at the end of the data or at a
// tag that closes the message: 0 or an end-group tag. Such a tag is not judged here but recorded,
// so that the caller can tell whether it was the one expected. On failure, the fields read so far
// stay in the message.
const char* WireFormat::_InternalParse(Message* msg, const char* ptr,
                                       ParseContext* ctx) {
  const Metadata metadata = msg->GetMetadata();
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == 0 || (tag & 7) == WFL::kEndGroup) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    // The descriptor and reflection were fetched once before the loop and are passed down, which
    // spares a metadata call for each field.
    ptr = ParseFieldOf(msg, metadata.descriptor, metadata.reflection, tag,
                       ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

// ===========================================================================
// Parsing from a coded stream

namespace {

// The coded stream as a zero-copy stream, so that a parse context can read
// from it. `Next` hands out the coded stream's current buffer; the bytes
// are consumed from the coded stream when the next call (or the
// destruction) shows how many of them were used.
class CodedAsZeroCopyStream final : public io::ZeroCopyInputStream {
 public:
  explicit CodedAsZeroCopyStream(io::CodedInputStream* input)
      : input_(input) {}
  ~CodedAsZeroCopyStream() override { Commit(); }

  bool Next(const void** data, int* size) override {
    // The previous buffer has to be consumed first, since GetDirectBufferPointer looks at the
    // current position without moving it; without this step the same bytes would be handed out
    // again.
    Commit();
    if (!input_->GetDirectBufferPointer(data, size)) return false;
    pending_ = *size;
    return true;
  }
  // If 100 bytes were handed out and 30 come back, 70 stay pending, and the next Commit moves the
  // coded stream by those 70. The 30 were never consumed, so they remain for whoever reads next.
  void BackUp(int count) override { pending_ -= count; }
  bool Skip(int count) override {
    Commit();
    return input_->Skip(count);
  }
  int64_t ByteCount() const override { return 0; }

 private:
  void Commit() {
    // Clearing the count afterwards makes a second call harmless, for instance when the destructor
    // runs after a Skip.
    if (pending_ > 0) input_->Skip(pending_);
    pending_ = 0;
  }

  io::CodedInputStream* input_;
  int pending_ = 0;
};

// Runs `parse(ptr, ctx)` over the rest of `input` (to its current limit)
// and hands back what was not consumed. With `whole_message`, the parse
// ends the message: a 0 or end-group tag is reported to the stream as its
// last tag, the end of input as consumed.
template <typename Parse>
bool ParseFromCodedStream(io::CodedInputStream* input, bool whole_message,
                          Parse parse) {
  // Declared before the context, so it is destroyed after it; its destructor then moves the coded
  // stream past the bytes that were used. That makes the stream's position final only when this
  // function has returned.
  CodedAsZeroCopyStream zero_copy(input);
  const char* ptr;
  // The nesting still allowed by the coded stream becomes the context's depth, so a parse that
  // starts inside nested messages does not get a fresh allowance. The stream's extension pool and
  // factory are handed on below for the same reason.
  ParseContext ctx(input->RecursionBudget(), false, &ptr, &zero_copy);
  ctx.TrackCorrectEnding();
  ctx.data().pool = input->GetExtensionPool();
  ctx.data().factory = input->GetExtensionFactory();
  ptr = parse(ptr, &ctx);
  if (ptr == nullptr) return false;
  // Returns the bytes the context had taken but not used, which lowers the adapter's pending
  // count. It must happen before the adapter is destroyed, or the whole buffer would be consumed.
  ctx.BackUp(ptr);
  if (!whole_message) return true;
  if (ctx.EndedAtEndOfStream()) {
    input->SetConsumed();
    return true;
  }
  if (!ctx.EndedAtLimit()) {
    input->SetLastTag(ctx.LastTag());
    return true;
  }
  return false;
}

}  // namespace

bool WireFormat::ParseAndMergePartial(io::CodedInputStream* input,
                                      Message* message) {
  return ParseFromCodedStream(input, true,
                              [message](const char* ptr, ParseContext* ctx) {
                                return _InternalParse(message, ptr, ctx);
                              });
}

bool WireFormat::ParseAndMergeField(uint32_t tag, const FieldDescriptor* field,
                                    Message* message,
                                    io::CodedInputStream* input) {
  // These tags do not start a field, so there is no value to read. A null field is allowed:
  // ParseField then keeps the value among the unknown fields.
  if (tag == 0 || (tag & 7) == WFL::kEndGroup) return false;
  return ParseFromCodedStream(
      input, false, [&](const char* ptr, ParseContext* ctx) {
        return ParseField(field, tag, message, message->GetReflection(), ptr,
                          ctx);
      });
}

// Expects the item's start tag to have been read already and consumes the rest, including the end
// tag.
bool WireFormat::ParseAndMergeMessageSetItem(io::CodedInputStream* input,
                                             Message* message) {
  return ParseFromCodedStream(
      input, false, [message](const char* ptr, ParseContext* ctx) {
        // Every return in the lambda must have the same type for it to be deduced, so the nulls
        // are cast to const char*.
        if (!ctx->EnterGroup()) return static_cast<const char*>(nullptr);
        ptr = ParseMessageSetItem(message, ptr, ctx);
        ctx->ExitGroup();
        if (ptr == nullptr || !ctx->ConsumeEndGroup(kItemStartTag)) {
          return static_cast<const char*>(nullptr);
        }
        return ptr;
      });
}

// ===========================================================================
// Skipping

bool WireFormat::SkipField(io::CodedInputStream* input, uint32_t tag,
                           UnknownFieldSet* unknown_fields) {
  // A null set means the value is read past and dropped; otherwise it is kept under its number.
  // Field number 0 is not valid, so tags below 8 fail.
  const int number = static_cast<int>(tag >> 3);
  if (number == 0) return false;
  switch (tag & 7) {
    case WFL::kVarint: {
      uint64_t value;
      if (!input->ReadVarint64(&value)) return false;
      if (unknown_fields != nullptr) unknown_fields->AddVarint(number, value);
      return true;
    }
    case WFL::kFixed64: {
      uint64_t value;
      if (!input->ReadLittleEndian64(&value)) return false;
      if (unknown_fields != nullptr) unknown_fields->AddFixed64(number, value);
      return true;
    }
    case WFL::kLengthDelimited: {
      int size;
      if (!input->ReadVarintSizeAsInt(&size)) return false;
      // With nowhere to keep the value, the bytes are skipped without allocating a string for
      // them.
      if (unknown_fields == nullptr) return input->Skip(size);
      std::string value;
      if (!input->ReadString(&value, size)) return false;
      *unknown_fields->AddLengthDelimited(number) = std::move(value);
      return true;
    }
    case WFL::kStartGroup: {
      // The depth is lowered again even when raising it was refused, so the counter is back at its
      // old value on both paths.
      if (!input->IncrementRecursionDepth()) {
        input->DecrementRecursionDepth();
        return false;
      }
      UnknownFieldSet group;
      const bool ok =
          SkipMessage(input, unknown_fields != nullptr ? &group : nullptr);
      input->DecrementRecursionDepth();
      // SkipMessage also returns true at the end of the input or at another group's end tag, so
      // the last tag must be compared. For field 5 the group starts with tag 43 and must end with
      // 44.
      if (!ok || !input->LastTagEquals(WFL::MakeTag(number, WFL::kEndGroup))) {
        return false;
      }
      if (unknown_fields != nullptr) {
        // The group is collected in a local set and attached only after its end tag has matched,
        // so a broken group leaves nothing behind in the caller's set.
        unknown_fields->AddGroup(number)->MergeFromAndDestroy(&group);
      }
      return true;
    }
    case WFL::kFixed32: {
      uint32_t value;
      if (!input->ReadLittleEndian32(&value)) return false;
      if (unknown_fields != nullptr) unknown_fields->AddFixed32(number, value);
      return true;
    }
    default:  // an end-group tag here, or wire types 6 and 7
      return false;
  }
}

// Stops with true at tag 0 or at an end-group tag without deciding whether that ending is right.
// The caller knows which one it expects and checks the stream's last tag, as SkipField does for
// groups.
bool WireFormat::SkipMessage(io::CodedInputStream* input,
                             UnknownFieldSet* unknown_fields) {
  while (true) {
    const uint32_t tag = input->ReadTag();
    if (tag == 0) return true;
    if ((tag & 7) == WFL::kEndGroup) return true;
    if (!SkipField(input, tag, unknown_fields)) return false;
  }
}

bool WireFormat::SkipMessageSetField(io::CodedInputStream* input,
                                     int field_number,
                                     UnknownFieldSet* unknown_fields) {
  // Expects the input to stand at the length of the item's message, after the tag. The payload is
  // kept unparsed under the given number, the same form ParseMessageSetMessage uses for an unknown
  // type id.
  int size;
  if (!input->ReadVarintSizeAsInt(&size)) return false;
  if (unknown_fields == nullptr) return input->Skip(size);
  std::string value;
  if (!input->ReadString(&value, size)) return false;
  *unknown_fields->AddLengthDelimited(field_number) = std::move(value);
  return true;
}

bool UnknownFieldSetFieldSkipper::SkipField(io::CodedInputStream* input,
                                            uint32_t tag) {
  return WireFormat::SkipField(input, tag, unknown_fields_);
}

bool UnknownFieldSetFieldSkipper::SkipMessage(io::CodedInputStream* input) {
  return WireFormat::SkipMessage(input, unknown_fields_);
}

void UnknownFieldSetFieldSkipper::SkipUnknownEnum(int field_number,
                                                  int value) {
  // Widened with its sign as in StoreVarint, so a negative number is kept as the same 64-bit
  // varint on both paths: -1 becomes the value with all bits set.
  unknown_fields_->AddVarint(
      field_number, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
