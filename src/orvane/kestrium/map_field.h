// Map fields of full messages, and typed access to maps through reflection.
//
// A full (descriptor-backed) message keeps each map field in a
// `internal::MapFieldBase`: the map itself (a `Map<Key, T>` in generated
// classes) and, created only when reflection asks for it, a mirror of the
// map as a repeated field of entry messages (key as field 1, value as field
// 2), which is what the field looks like on the wire and to the repeated
// accessors of `Reflection`. The two views are kept consistent lazily:
//
//   * map modified: the map is current, the mirror stale;
//   * repeated modified: the mirror is current, the map stale (rebuilt from
//     the entries on the next map operation; a later entry of a key wins);
//   * clean: both are current.
//
// A field without a mirror has a current map.
//
// Reflection users reach the contents through `MapKey`, `MapValueConstRef`,
// `MapValueRef`, `MapIterator` and `ConstMapIterator`:
//
//   MapKey key;
//   key.SetStringValue("apples");
//   MapValueRef value;
//   reflection->InsertOrLookupMapValue(&msg, field, key, &value);
//   value.SetInt32Value(3);
//   for (ConstMapIterator it = reflection->ConstMapBegin(&msg, field);
//        it != reflection->ConstMapEnd(&msg, field); ++it) {
//     ... it.GetKey().GetStringValue() ... it.GetValueRef().GetInt32Value()
//   }
//
// Using a key or value reference as the wrong C++ type is a programming
// error: the process stops with a "Kestrium map usage error" naming the
// method, the expected and the actual type.
//
// Thread safety: const reads of one message may run on several threads at
// once, also when they have to bring a stale view up to date (the mirror is
// installed with a compare-and-swap and rebuilt under its own mutex). All
// other operations need exclusive access, as for any message field.

#ifndef ORVANE_KESTRIUM_MAP_FIELD_H_
#define ORVANE_KESTRIUM_MAP_FIELD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/map.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {

class Message;
class MapIterator;
class ConstMapIterator;
template <typename Element>
class RepeatedPtrField;

namespace internal {
struct ClassData;
class MapFieldBase;
class MapIteratorBase;

// Stops the process with the map usage error of `method` (a type was used
// as `expected` but holds `actual`).
[[noreturn]] KESTRIUM_EXPORT void ReportMapTypeMismatch(
    const char* method, FieldDescriptor::CppType expected,
    FieldDescriptor::CppType actual);
}  // namespace internal

// ============================================================================
// MapKey
// ============================================================================

// A key of any map key type (int32, int64, uint32, uint64, bool, string),
// for the map accessors of `Reflection`. A key holds no type until one of
// its setters runs; every getter requires the type it names.
class KESTRIUM_EXPORT MapKey {
 public:
  MapKey() : type_(0) { val_.uint64_value = 0; }
  MapKey(const MapKey& other) : MapKey() { CopyFrom(other); }
  MapKey& operator=(const MapKey& other) {
    CopyFrom(other);
    return *this;
  }

  // The type of the stored key; a key that was never set stops the
  // process.
  FieldDescriptor::CppType type() const;

  void SetInt64Value(int64_t value) {
    SetType(FieldDescriptor::CPPTYPE_INT64);
    val_.int64_value = value;
  }
  void SetUInt64Value(uint64_t value) {
    SetType(FieldDescriptor::CPPTYPE_UINT64);
    val_.uint64_value = value;
  }
  void SetInt32Value(int32_t value) {
    SetType(FieldDescriptor::CPPTYPE_INT32);
    val_.int32_value = value;
  }
  void SetUInt32Value(uint32_t value) {
    SetType(FieldDescriptor::CPPTYPE_UINT32);
    val_.uint32_value = value;
  }
  void SetBoolValue(bool value) {
    SetType(FieldDescriptor::CPPTYPE_BOOL);
    val_.bool_value = value;
  }
  void SetStringValue(std::string value) {
    SetType(FieldDescriptor::CPPTYPE_STRING);
    string_value_ = std::move(value);
  }

  int64_t GetInt64Value() const {
    Check("MapKey::GetInt64Value", FieldDescriptor::CPPTYPE_INT64);
    return val_.int64_value;
  }
  uint64_t GetUInt64Value() const {
    Check("MapKey::GetUInt64Value", FieldDescriptor::CPPTYPE_UINT64);
    return val_.uint64_value;
  }
  int32_t GetInt32Value() const {
    Check("MapKey::GetInt32Value", FieldDescriptor::CPPTYPE_INT32);
    return val_.int32_value;
  }
  uint32_t GetUInt32Value() const {
    Check("MapKey::GetUInt32Value", FieldDescriptor::CPPTYPE_UINT32);
    return val_.uint32_value;
  }
  bool GetBoolValue() const {
    Check("MapKey::GetBoolValue", FieldDescriptor::CPPTYPE_BOOL);
    return val_.bool_value;
  }
  const std::string& GetStringValue() const {
    Check("MapKey::GetStringValue", FieldDescriptor::CPPTYPE_STRING);
    return string_value_;
  }

  // Keys of the same type compare by value (strings by bytes, false before
  // true); comparing keys of different types stops the process.
  bool operator<(const MapKey& other) const;
  bool operator==(const MapKey& other) const;
  bool operator!=(const MapKey& other) const { return !(*this == other); }

 private:
  friend class internal::MapFieldBase;
  friend class internal::MapIteratorBase;

  void SetType(FieldDescriptor::CppType type) { type_ = type; }
  void Check(const char* method, FieldDescriptor::CppType expected) const {
    if (type() != expected) {
      internal::ReportMapTypeMismatch(method, expected, type());
    }
  }
  void CopyFrom(const MapKey& other);

  // FieldDescriptor::CppType, or 0 before a setter ran.
  int type_;
  union {
    int64_t int64_value;
    uint64_t uint64_value;
    int32_t int32_value;
    uint32_t uint32_value;
    bool bool_value;
  } val_;
  std::string string_value_;
};

// ============================================================================
// Value references
// ============================================================================

// A read-only reference to a value inside a map, of the map's value type.
// It stays valid while the entry exists and the map is not rebuilt. A
// reference that was never pointed at a value stops the process on use.
class KESTRIUM_EXPORT MapValueConstRef {
 public:
  MapValueConstRef() : data_(nullptr), type_(0) {}

  // The C++ type of the value; an unset reference stops the process.
  FieldDescriptor::CppType type() const;

  int64_t GetInt64Value() const {
    return *static_cast<const int64_t*>(
        Get("MapValueConstRef::GetInt64Value", FieldDescriptor::CPPTYPE_INT64));
  }
  uint64_t GetUInt64Value() const {
    return *static_cast<const uint64_t*>(Get(
        "MapValueConstRef::GetUInt64Value", FieldDescriptor::CPPTYPE_UINT64));
  }
  int32_t GetInt32Value() const {
    return *static_cast<const int32_t*>(
        Get("MapValueConstRef::GetInt32Value", FieldDescriptor::CPPTYPE_INT32));
  }
  uint32_t GetUInt32Value() const {
    return *static_cast<const uint32_t*>(Get(
        "MapValueConstRef::GetUInt32Value", FieldDescriptor::CPPTYPE_UINT32));
  }
  bool GetBoolValue() const {
    return *static_cast<const bool*>(
        Get("MapValueConstRef::GetBoolValue", FieldDescriptor::CPPTYPE_BOOL));
  }
  // The number of an enum value (closed enums hold only defined numbers).
  int GetEnumValue() const {
    return *static_cast<const int32_t*>(
        Get("MapValueConstRef::GetEnumValue", FieldDescriptor::CPPTYPE_ENUM));
  }
  const std::string& GetStringValue() const {
    return *static_cast<const std::string*>(Get(
        "MapValueConstRef::GetStringValue", FieldDescriptor::CPPTYPE_STRING));
  }
  float GetFloatValue() const {
    return *static_cast<const float*>(
        Get("MapValueConstRef::GetFloatValue", FieldDescriptor::CPPTYPE_FLOAT));
  }
  double GetDoubleValue() const {
    return *static_cast<const double*>(Get(
        "MapValueConstRef::GetDoubleValue", FieldDescriptor::CPPTYPE_DOUBLE));
  }
  const Message& GetMessageValue() const;

 protected:
  friend class internal::MapFieldBase;
  friend class internal::MapIteratorBase;

  void SetValue(void* data, FieldDescriptor::CppType type) {
    data_ = data;
    type_ = type;
  }
  const void* Get(const char* method, FieldDescriptor::CppType expected) const {
    if (type() != expected) {
      internal::ReportMapTypeMismatch(method, expected, type());
    }
    return data_;
  }
  void* Mutable(const char* method, FieldDescriptor::CppType expected) const {
    return const_cast<void*>(Get(method, expected));
  }

  // The value in its map node: the scalar, the std::string, or the message
  // object itself.
  void* data_;
  // FieldDescriptor::CppType, or 0 while unset.
  int type_;
};

// A reference to a value inside a map that may change it. Obtained from
// `Reflection::InsertOrLookupMapValue` or a `MapIterator`, which have
// already marked the map as modified.
class KESTRIUM_EXPORT MapValueRef final : public MapValueConstRef {
 public:
  MapValueRef() = default;

  void SetInt64Value(int64_t value) {
    *static_cast<int64_t*>(
        Mutable("MapValueRef::SetInt64Value", FieldDescriptor::CPPTYPE_INT64)) =
        value;
  }
  void SetUInt64Value(uint64_t value) {
    *static_cast<uint64_t*>(Mutable("MapValueRef::SetUInt64Value",
                                    FieldDescriptor::CPPTYPE_UINT64)) = value;
  }
  void SetInt32Value(int32_t value) {
    *static_cast<int32_t*>(
        Mutable("MapValueRef::SetInt32Value", FieldDescriptor::CPPTYPE_INT32)) =
        value;
  }
  void SetUInt32Value(uint32_t value) {
    *static_cast<uint32_t*>(Mutable("MapValueRef::SetUInt32Value",
                                    FieldDescriptor::CPPTYPE_UINT32)) = value;
  }
  void SetBoolValue(bool value) {
    *static_cast<bool*>(
        Mutable("MapValueRef::SetBoolValue", FieldDescriptor::CPPTYPE_BOOL)) =
        value;
  }
  // Stores the number as it is: callers keep closed enums to their values.
  void SetEnumValue(int value) {
    *static_cast<int32_t*>(
        Mutable("MapValueRef::SetEnumValue", FieldDescriptor::CPPTYPE_ENUM)) =
        value;
  }
  void SetStringValue(absl::string_view value) {
    static_cast<std::string*>(Mutable("MapValueRef::SetStringValue",
                                      FieldDescriptor::CPPTYPE_STRING))
        ->assign(value.data(), value.size());
  }
  void SetFloatValue(float value) {
    *static_cast<float*>(
        Mutable("MapValueRef::SetFloatValue", FieldDescriptor::CPPTYPE_FLOAT)) =
        value;
  }
  void SetDoubleValue(double value) {
    *static_cast<double*>(Mutable("MapValueRef::SetDoubleValue",
                                  FieldDescriptor::CPPTYPE_DOUBLE)) = value;
  }
  Message* MutableMessageValue() const;
};

namespace internal {

// ============================================================================
// MapFieldBase
// ============================================================================

// The map field of a full message. See the file comment.
//
// Derived classes hold the map (`MapField` below for generated classes)
// and hand it out through `GetMapRaw`; this base keeps one word that is the
// entry type's prototype or, once reflection needed the repeated mirror, a
// pointer to the payload (mirror, mutex, state; bit 0 set). The payload
// lives on the map's arena when it has one and is freed with the field
// otherwise.
class KESTRIUM_EXPORT MapFieldBase {
 public:
  // Which view is current.
  enum State : int {
    kStateMapModified = 0,       // the map is current, the mirror stale
    kStateRepeatedModified = 1,  // the mirror is current, the map stale
    kStateClean = 2,             // both are current
  };

  MapFieldBase(const MapFieldBase&) = delete;
  MapFieldBase& operator=(const MapFieldBase&) = delete;

  // The map without synchronisation (see SyncMapWithRepeatedField).
  virtual const UntypedMapBase& GetMapRaw() const = 0;
  virtual UntypedMapBase& GetMapRaw() = 0;

  // The map, made current and marked modified, for code that fills it
  // through its untyped view: the table-driven parser, before it adds the
  // entries of a field wrapped for reflection. Virtual, so that the lite
  // runtime can call it without linking the full one.
  virtual UntypedMapBase* MutableMapForParse();

  // The entry type's prototype (kept in the payload once there is one).
  const Message* GetPrototype() const;
  Arena* arena() const { return GetMapRaw().arena(); }

  // ---- Views ---------------------------------------------------------------

  // Makes the map current: when the repeated mirror was modified, the map
  // is rebuilt from its entries (later entries of a key win). Safe to call
  // from several readers of a const message at once.
  void SyncMapWithRepeatedField() const {
    if (KESTRIUM_PREDICT_FALSE(!IsMapValid())) SyncMapWithRepeatedFieldSlow();
  }
  // Makes the repeated mirror current, creating it on first use (except for
  // an empty map without one, whose mirror is the shared empty field).
  // Safe to call from several readers of a const message at once.
  void SyncRepeatedFieldWithMap() const;

  // The mirror, current. Without a payload and with an empty map, a shared
  // empty field; a non-empty map gets its payload and a rebuilt mirror.
  const RepeatedPtrField<Message>& GetRepeatedField() const;
  // The mirror, current, for the caller to change: the map becomes stale.
  RepeatedPtrField<Message>* MutableRepeatedField();

  // Marks the map as modified (the mirror becomes stale), when a mirror
  // exists.
  void SetMapDirty();
  // Marks the mirror as modified (the map becomes stale); creates the
  // payload when there is none.
  void SetRepeatedDirty();

  // Whether the map is current: no payload, or the mirror was not the last
  // one modified.
  bool IsMapValid() const {
    const ReflectionPayloadState* p = maybe_payload_state();
    return p == nullptr ||
           p->state.load(std::memory_order_acquire) != kStateRepeatedModified;
  }
  // Whether a mirror exists and is current.
  bool IsRepeatedFieldValid() const {
    const ReflectionPayloadState* p = maybe_payload_state();
    return p != nullptr &&
           p->state.load(std::memory_order_acquire) != kStateMapModified;
  }

  // ---- Map operations --------------------------------------------------------
  // The NoSync forms expect a current map (the Reflection accessors sync
  // first); the rest sync themselves.

  // The value of `key`, inserted in its default state (zero, false, empty,
  // or a new message of the value type) when absent. Returns whether it
  // was inserted. Marks the map modified.
  bool InsertOrLookupMapValueNoSync(const MapKey& key, MapValueRef* value);
  // Points `value` at the value of `key`; false when absent.
  bool LookupMapValueNoSync(const MapKey& key, MapValueConstRef* value) const;
  bool ContainsMapKey(const MapKey& key) const;
  // Erases `key`; returns whether it was present.
  bool DeleteMapValue(const MapKey& key);
  // Empties the map (without syncing first) and marks it modified.
  void ClearMapNoSync();
  // Empties both views.
  void Clear();
  // Number of entries the repeated view lists, without syncing: the
  // mirror's when it is current (keys may repeat there, also after the map
  // was rebuilt from it), else the map's. `GetMapRaw().size()` of a current
  // map is the number of keys.
  int size() const;

  // Points iterators at the first entry or the end; the map is made
  // current first. `MapBegin` also marks it modified (values may change).
  void MapBegin(MapIterator* it) const;
  void MapEnd(MapIterator* it) const;
  void ConstMapBegin(ConstMapIterator* it) const;
  void ConstMapEnd(ConstMapIterator* it) const;

  // ---- Whole-field operations ----------------------------------------------

  // Makes both maps current, then copies `other`'s entries in (values of
  // equal keys are replaced, message values copied). Both fields must hold
  // maps of one type.
  void MergeFrom(const MapFieldBase& other);
  // Exchanges the contents; across arenas the entries are copied.
  void Swap(MapFieldBase* other);
  // Exchanges contents and payloads; both must be on one arena.
  void InternalSwap(MapFieldBase* other);
  // Exchanges the payload words only (the caller swaps the maps).
  static void SwapPayload(MapFieldBase& lhs, MapFieldBase& rhs);

  size_t SpaceUsedExcludingSelfLong() const;

 protected:
  explicit constexpr MapFieldBase(const Message* entry_prototype)
      : payload_or_prototype_(entry_prototype) {}
  ~MapFieldBase();

  // The rebuild loops, run under the payload mutex by the syncs: the map
  // cleared and filled from `repeated` (later entries of a key win), or the
  // entries of the map appended to the cleared `repeated`. These work
  // through the entry type's reflection; typed fields override them.
  virtual void RebuildMapFromRepeated(
      const RepeatedPtrField<Message>& repeated) const;
  virtual void RebuildRepeatedFromMap(
      RepeatedPtrField<Message>* repeated) const;

 private:
  // The part of the payload that readers test without locking; the full
  // payload (in map_field.cc) extends it.
  struct ReflectionPayloadState {
    std::atomic<State> state{kStateMapModified};
  };
  struct ReflectionPayload;

  static bool IsPayload(const void* word) {
    return (reinterpret_cast<uintptr_t>(word) & 1) != 0;
  }
  const ReflectionPayloadState* maybe_payload_state() const;
  ReflectionPayload* maybe_payload() const;
  // The payload, created and installed when there is none.
  ReflectionPayload& payload() const;
  void SyncMapWithRepeatedFieldSlow() const;

  mutable std::atomic<const void*> payload_or_prototype_;
};

inline const MapFieldBase::ReflectionPayloadState*
MapFieldBase::maybe_payload_state() const {
  const void* word = payload_or_prototype_.load(std::memory_order_acquire);
  if (!IsPayload(word)) return nullptr;
  return reinterpret_cast<const ReflectionPayloadState*>(
      reinterpret_cast<uintptr_t>(word) - 1);
}

// The repeated view's elements for the typed field (out of line, so that
// this header needs no complete Message).
KESTRIUM_EXPORT int RepeatedSize(const RepeatedPtrField<Message>& repeated);
KESTRIUM_EXPORT const Message& RepeatedElement(
    const RepeatedPtrField<Message>& repeated, int index);
// Appends a cleared element kept for reuse or a new instance of
// `entry_class` on the field's arena.
KESTRIUM_EXPORT Message* AddEntry(RepeatedPtrField<Message>* repeated,
                                  const ClassData* entry_class);
// Whether `message` is an object of the class of `class_data`.
KESTRIUM_EXPORT bool IsOfClass(const Message& message,
                               const ClassData* class_data);

// ============================================================================
// MapField
// ============================================================================

// The map field member of generated full classes:
//
//   ::_ksi::MapField<Foo_CountsEntry_DoNotUse, std::string, int32_t,
//                    ::_ksi::WireFormatLite::TYPE_STRING,
//                    ::_ksi::WireFormatLite::TYPE_INT32> counts_;
//
// `Entry` is the generated entry class (a `MapEntry`, map_entry.h); its
// default instance is the prototype of the repeated mirror. `GetMap` and
// `MutableMap` serve the generated `counts()` and `mutable_counts()`.
template <typename Entry, typename Key, typename T,
          WireFormatLite::FieldType kKeyFieldType,
          WireFormatLite::FieldType kValueFieldType>
class MapField final : public MapFieldBase {
 public:
  MapField() : MapFieldBase(&Entry::default_instance()), map_() {}
  // The field of a constant-initialised default instance; `prototype` is
  // the entry class's default instance (its address is a constant where
  // `Entry::default_instance()` is not).
  constexpr MapField(ConstantInitialized, const Message* prototype)
      : MapFieldBase(prototype), map_() {}
  explicit MapField(Arena* arena)
      : MapFieldBase(&Entry::default_instance()), map_(arena) {}
  // A copy of `from` on `arena` (the copy constructor of a message).
  MapField(Arena* arena, const MapField& from) : MapField(arena) {
    MergeFrom(from);
  }

  // The map, current.
  const Map<Key, T>& GetMap() const {
    SyncMapWithRepeatedField();
    return map_;
  }
  // The map, current, for the caller to change: the mirror becomes stale.
  Map<Key, T>* MutableMap() {
    SyncMapWithRepeatedField();
    SetMapDirty();
    return &map_;
  }

  const UntypedMapBase& GetMapRaw() const override {
    return MapAccess::Untyped(map_);
  }
  UntypedMapBase& GetMapRaw() override { return MapAccess::Untyped(map_); }

 private:
  // Typed rebuilds; entries of another class (added through reflection)
  // take the reflection-based path.
  void RebuildMapFromRepeated(
      const RepeatedPtrField<Message>& repeated) const override {
    const int n = RepeatedSize(repeated);
    for (int i = 0; i < n; ++i) {
      if (!IsEntry(RepeatedElement(repeated, i))) {
        MapFieldBase::RebuildMapFromRepeated(repeated);
        return;
      }
    }
    Map<Key, T>& map = const_cast<Map<Key, T>&>(map_);
    map.clear();
    for (int i = 0; i < n; ++i) {
      const Entry& entry = static_cast<const Entry&>(RepeatedElement(repeated, i));
      Entry::AssignValueTo(entry, &map[entry.key()]);
    }
  }
  void RebuildRepeatedFromMap(
      RepeatedPtrField<Message>* repeated) const override {
    const ClassData* entry_class = Entry::default_instance().GetClassData();
    for (const auto& kv : map_) {
      Entry* entry = static_cast<Entry*>(AddEntry(repeated, entry_class));
      entry->set_key(kv.first);
      entry->set_value(kv.second);
    }
  }
  static bool IsEntry(const Message& m) {
    return IsOfClass(m, Entry::default_instance().GetClassData());
  }

  Map<Key, T> map_;
};

// For parsers that fill map field `field` of `message` through reflection,
// one separately parsed entry message at a time: stores `entry`'s value
// under its key in the map (a later entry of a key replaces the earlier). When the value is a closed enum and
// `entry` kept its number among its unknown fields (the enum does not
// define it), the entry instead goes whole to `message`'s unknown fields, as
// the table-driven parser keeps it: a length-delimited field of the map's
// number holding the key (field 1) and the value (field 2, an int32).
KESTRIUM_EXPORT void AddParsedMapEntry(Message* message,
                                       const FieldDescriptor* field,
                                       const Message& entry);

// ============================================================================
// Iterators
// ============================================================================

// The shared part of `MapIterator` and `ConstMapIterator`: a position in
// the map of one map field, with the key and a reference to the value of
// the entry there. Moving it invalidates earlier `GetKey()` and
// `GetValueRef()` results.
class KESTRIUM_EXPORT MapIteratorBase {
 public:
  // An iterator over `field` of `message` (not yet positioned: use the
  // Reflection's MapBegin / MapEnd).
  MapIteratorBase(const Message* message, const FieldDescriptor* field);
  // An iterator over `map`, whose entries are of type `entry_descriptor`.
  MapIteratorBase(const MapFieldBase* map, const Descriptor* entry_descriptor);

  const MapKey& GetKey() const { return key_; }

  friend bool operator==(const MapIteratorBase& a, const MapIteratorBase& b) {
    return a.map_ == b.map_ && a.it_.Equals(b.it_);
  }
  friend bool operator!=(const MapIteratorBase& a, const MapIteratorBase& b) {
    return !(a == b);
  }

 protected:
  friend class MapFieldBase;

  void Advance() {
    it_.PlusPlus();
    Load();
  }
  // Positions at the first entry (or the end) of the current map.
  void SetBegin();
  void SetEnd();
  // Refreshes the key and the value reference from the current node.
  void Load();

  UntypedMapBase::UntypedMapIterator it_;
  const MapFieldBase* map_;
  FieldDescriptor::CppType key_type_;
  FieldDescriptor::CppType value_type_;
  MapKey key_;
  MapValueRef value_;
};

}  // namespace internal

// An iterator over a map field that may change the values it reaches.
class KESTRIUM_EXPORT MapIterator : public internal::MapIteratorBase {
 public:
  using MapIteratorBase::MapIteratorBase;

  MapIterator& operator++() {
    Advance();
    return *this;
  }
  MapIterator operator++(int) {
    MapIterator copy = *this;
    Advance();
    return copy;
  }
  const MapValueRef& GetValueRef() const { return value_; }
  MapValueRef* MutableValueRef() { return &value_; }
};

// A read-only iterator over a map field.
class KESTRIUM_EXPORT ConstMapIterator : public internal::MapIteratorBase {
 public:
  using MapIteratorBase::MapIteratorBase;

  ConstMapIterator& operator++() {
    Advance();
    return *this;
  }
  ConstMapIterator operator++(int) {
    ConstMapIterator copy = *this;
    Advance();
    return copy;
  }
  const MapValueConstRef& GetValueRef() const { return value_; }
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MAP_FIELD_H_
