// The map accessors of Reflection, and the repeated view of map fields that
// the repeated-message accessors work on.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {

using internal::MapFieldBase;

namespace {

// The map field at `offset` in `message`, for accessors that checked the
// field already.
const MapFieldBase* MapAt(const Message& message, uint32_t offset) {
  // The offset must come from `GetFieldOffset`, which strips the split flag; the raw table word
  // could still carry bit 31 and point far outside the object.
  return reinterpret_cast<const MapFieldBase*>(
      reinterpret_cast<const char*>(&message) + offset);
}
MapFieldBase* MapAt(Message* message, uint32_t offset) {
  return reinterpret_cast<MapFieldBase*>(reinterpret_cast<char*>(message) +
                                         offset);
}

}  // namespace

// `CheckField` runs first, so the map test sees a field that has already passed the general check.
// `method` is only text for the fatal message, so each public accessor passes its own name.
void Reflection::CheckMapField(const FieldDescriptor* field,
                               const char* method) const {
  CheckField(field, method);
  if (!field->is_map()) {
    KESTRIUM_LOG(FATAL) << "Kestrium reflection usage error:\n"
                           "  Method      : orvane::kestrium::Reflection::"
                        << method << "\n  Message type: "
                        << descriptor_->full_name() << "\n  Field       : "
                        << field->full_name()
                        << "\n  Problem     : Field is not a map field.";
    std::abort();  // not reached
  }
}

// Hands out the map field as it stands, without syncing its two views. A caller that reads the map
// form directly has to sync first, as `MapSize` does.
const MapFieldBase* Reflection::GetMapData(const Message& message,
                                           const FieldDescriptor* field) const {
  CheckMapField(field, "GetMapData");
  return MapAt(message, schema_.GetFieldOffset(field));
}

MapFieldBase* Reflection::MutableMapData(Message* message,
                                         const FieldDescriptor* field) const {
  CheckMapField(field, "MutableMapData");
  // The caller may add entries: the hint bit must say so.
  SetHasBit(message, field);
  return MapAt(message, schema_.GetFieldOffset(field));
}

// Does no checking of its own, so callers must pass a repeated message field that belongs to this
// type. Map fields need their own branch because their storage is a `MapFieldBase`, and casting
// that to a `RepeatedPtrField` would read the wrong object.
const RepeatedPtrField<Message>& Reflection::GetRepeatedMessages(
    const Message& message, const FieldDescriptor* field) const {
  const char* base = reinterpret_cast<const char*>(&message);
  if (field->is_map()) {
    return MapAt(message, schema_.GetFieldOffset(field))->GetRepeatedField();
  }
  return *reinterpret_cast<const RepeatedPtrField<Message>*>(
      base + schema_.GetFieldOffset(field));
}

// Unlike `MutableMapData`, this leaves the has bit alone.
RepeatedPtrField<Message>* Reflection::MutableRepeatedMessages(
    Message* message, const FieldDescriptor* field) const {
  char* base = reinterpret_cast<char*>(message);
  if (field->is_map()) {
    return MapAt(message, schema_.GetFieldOffset(field))
        ->MutableRepeatedField();
  }
  return reinterpret_cast<RepeatedPtrField<Message>*>(
      base + schema_.GetFieldOffset(field));
}

bool Reflection::LookupMapValue(const Message& message,
                                const FieldDescriptor* field,
                                const MapKey& key,
                                MapValueConstRef* val) const {
  CheckMapField(field, "LookupMapValue");
  const MapFieldBase* map = MapAt(message, schema_.GetFieldOffset(field));
  // Entries may so far exist only in the repeated view, for example those appended by
  // `AddParsedMapEntry`. Without the sync, the `NoSync` lookup would miss them.
  map->SyncMapWithRepeatedField();
  return map->LookupMapValueNoSync(key, val);
}

bool Reflection::InsertOrLookupMapValue(Message* message,
                                        const FieldDescriptor* field,
                                        const MapKey& key,
                                        MapValueRef* val) const {
  CheckMapField(field, "InsertOrLookupMapValue");
  // Set before the outcome is known, so the bit is also set when the key was already there and
  // nothing is inserted.
  SetHasBit(message, field);
  MapFieldBase* map = MapAt(message, schema_.GetFieldOffset(field));
  map->SyncMapWithRepeatedField();
  return map->InsertOrLookupMapValueNoSync(key, val);
}

bool Reflection::DeleteMapValue(Message* message, const FieldDescriptor* field,
                                const MapKey& key) const {
  CheckMapField(field, "DeleteMapValue");
  // No has bit is touched here, so a set bit does not prove that the map still has entries.
  return MapAt(message, schema_.GetFieldOffset(field))->DeleteMapValue(key);
}

bool Reflection::ContainsMapKey(const Message& message,
                                const FieldDescriptor* field,
                                const MapKey& key) const {
  CheckMapField(field, "ContainsMapKey");
  return MapAt(message, schema_.GetFieldOffset(field))->ContainsMapKey(key);
}

MapIterator Reflection::MapBegin(Message* message,
                                 const FieldDescriptor* field) const {
  // `MutableMapData` checks the field again, but checking here makes a usage error name `MapBegin`
  // and stops before an iterator is built on a field that is not a map.
  CheckMapField(field, "MapBegin");
  MapIterator it(message, field);
  // Goes through the mutable accessor, so merely starting a mutable iteration sets the has bit.
  // `MapEnd` uses the const accessor and does not.
  MutableMapData(message, field)->MapBegin(&it);
  return it;
}

MapIterator Reflection::MapEnd(Message* message,
                               const FieldDescriptor* field) const {
  CheckMapField(field, "MapEnd");
  MapIterator it(message, field);
  GetMapData(*message, field)->MapEnd(&it);
  return it;
}

ConstMapIterator Reflection::ConstMapBegin(const Message* message,
                                           const FieldDescriptor* field) const {
  CheckMapField(field, "ConstMapBegin");
  ConstMapIterator it(message, field);
  GetMapData(*message, field)->ConstMapBegin(&it);
  return it;
}

ConstMapIterator Reflection::ConstMapEnd(const Message* message,
                                         const FieldDescriptor* field) const {
  CheckMapField(field, "ConstMapEnd");
  ConstMapIterator it(message, field);
  GetMapData(*message, field)->ConstMapEnd(&it);
  return it;
}

int Reflection::MapSize(const Message& message,
                        const FieldDescriptor* field) const {
  CheckMapField(field, "MapSize");
  const MapFieldBase* map = MapAt(message, schema_.GetFieldOffset(field));
  // Duplicates in the repeated view collapse in the sync: two appended entries with key 5 count as
  // one.
  map->SyncMapWithRepeatedField();
  return static_cast<int>(map->GetMapRaw().size());
}

// ============================================================================
// Entries from the reflection-driven parser

namespace internal {
namespace {

// Writes seven bits per byte, lowest group first, with the high bit set on all but the last byte.
// 300 becomes AC 02; zero still produces one byte, 00.
void AppendVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, and the OR overwrites bit 7 with the continuation flag.
    // Nothing is lost, because the shift by 7 brings that bit round again in the next byte.
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Shifting instead of copying memory gives little-endian output on any host: the 32-bit value
// 0x01020304 is written as 04 03 02 01.
template <typename T>
void AppendFixed(T value, std::string* out) {
  char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
  }
  out->append(bytes, sizeof(T));
}

// Appends the key of `entry` as field 1 in its declared wire form.
void AppendEntryKey(const Message& entry, const FieldDescriptor* key,
                    std::string* out) {
  const Reflection* r = entry.GetReflection();
  // The cast relies on both enums numbering the field types alike.
  const auto wire = WireFormatLite::WireTypeForFieldType(
      static_cast<WireFormatLite::FieldType>(key->type()));
  // The tag is the field number shifted left by three, plus the wire type: 08 for a varint key, 0A
  // for a string key.
  AppendVarint(1u << 3 | static_cast<uint32_t>(wire), out);
  // Switches on the declared type, not the C++ type: int32, sint32 and sfixed32 share a getter but
  // differ on the wire.
  switch (key->type()) {
    case FieldDescriptor::TYPE_INT32:
      // Widened through `int64_t` so that a negative key is sign-extended, as the wire format
      // requires: -1 takes ten bytes, not five.
      AppendVarint(static_cast<uint64_t>(int64_t{r->GetInt32(entry, key)}),
                   out);
      break;
    case FieldDescriptor::TYPE_INT64:
      AppendVarint(static_cast<uint64_t>(r->GetInt64(entry, key)), out);
      break;
    case FieldDescriptor::TYPE_UINT32:
      AppendVarint(r->GetUInt32(entry, key), out);
      break;
    case FieldDescriptor::TYPE_UINT64:
      AppendVarint(r->GetUInt64(entry, key), out);
      break;
    case FieldDescriptor::TYPE_SINT32:
      // ZigZag keeps small negative numbers short: -1 becomes 1 and -2 becomes 3.
      AppendVarint(WireFormatLite::ZigZagEncode32(r->GetInt32(entry, key)),
                   out);
      break;
    case FieldDescriptor::TYPE_SINT64:
      AppendVarint(WireFormatLite::ZigZagEncode64(r->GetInt64(entry, key)),
                   out);
      break;
    case FieldDescriptor::TYPE_FIXED32:
      AppendFixed<uint32_t>(r->GetUInt32(entry, key), out);
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      AppendFixed<uint32_t>(static_cast<uint32_t>(r->GetInt32(entry, key)),
                            out);
      break;
    case FieldDescriptor::TYPE_FIXED64:
      AppendFixed<uint64_t>(r->GetUInt64(entry, key), out);
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      AppendFixed<uint64_t>(static_cast<uint64_t>(r->GetInt64(entry, key)),
                            out);
      break;
    case FieldDescriptor::TYPE_BOOL:
      AppendVarint(r->GetBool(entry, key) ? 1 : 0, out);
      break;
    default: {  // string, bytes
      const std::string s = r->GetString(entry, key);
      AppendVarint(s.size(), out);
      out->append(s);
      break;
    }
  }
}

}  // namespace

// An entry either joins the map field or, when its closed enum value is unknown, is re-encoded
// into the unknown fields of `message`. In the second case the map does not change, so an earlier
// entry with the same key keeps its value.
void AddParsedMapEntry(Message* message, const FieldDescriptor* field,
                       const Message& entry) {
  const Reflection* reflection = message->GetReflection();
  const Reflection* entry_reflection = entry.GetReflection();
  const FieldDescriptor* key = field->message_type()->map_key();
  const FieldDescriptor* value = field->message_type()->map_value();
  if (value->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
      value->legacy_enum_field_treated_as_closed() &&
      !entry_reflection->HasField(entry, value)) {
    // A number the closed enum does not define sits in the entry's unknown
    // fields; the last one is the entry's value.
    const UnknownFieldSet& unknown = entry_reflection->GetUnknownFields(entry);
    const UnknownField* number = nullptr;
    // There is no early exit on a match, so with 7 followed by 9 the result is 9.
    for (int i = 0; i < unknown.field_count(); ++i) {
      const UnknownField& f = unknown.field(i);
      if (f.number() == 2 && f.type() == UnknownField::UNKNOWN_VARINT) {
        number = &f;
      }
    }
    // With no such number the entry simply lacks a value; it falls through and is appended like
    // any other.
    if (number != nullptr) {
      std::string bytes;
      AppendEntryKey(entry, key, &bytes);
      AppendVarint(2u << 3, &bytes);
      // Cut to 32 bits as an enum number, then sign-extended: a parsed 4294967295 becomes -1 and
      // is written in ten bytes.
      AppendVarint(static_cast<uint64_t>(int64_t{
                       static_cast<int32_t>(number->varint())}),
                   &bytes);
      // Stored under the map field's own number, the bytes have the form of a normal map entry. An
      // int32 key 5 with the unknown number 7 gives 08 05 10 07.
      reflection->MutableUnknownFields(message)->AddLengthDelimited(
          field->number(), bytes);
      return;
    }
  }
  // Appended to the repeated view, where a later entry of a key wins when
  // the map is rebuilt.
  reflection->AddMessage(message, field)->CopyFrom(entry);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
