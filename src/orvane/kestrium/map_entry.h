// MapEntry: the entry messages of map fields in full messages.
//
// A map field `map<K, V> counts = 3;` is, on the wire and to reflection, a
// repeated field of entry messages `CountsEntry { K key = 1; V value = 2; }`.
// Generated full classes declare one class per entry type on top of
// `MapEntry`, which holds the key and the value and implements the frame
// of a message:
//
//   class Foo_CountsEntry_DoNotUse final
//       : public ::_ksi::MapEntry<Foo_CountsEntry_DoNotUse, std::string,
//                                 int32_t, ::_ksi::WireFormatLite::TYPE_STRING,
//                                 ::_ksi::WireFormatLite::TYPE_INT32> {
//     ... constructors, default_instance(), GetClassData() ...
//   };
//
// Entry objects appear only in the repeated mirror of a map field
// (map_field.h); the map itself keeps keys and values in its nodes. An
// entry always writes both its key and its value, also when they hold
// their defaults.
//
// Storage, as reflection reads it: has-bits (key bit 0, value bit 1), the
// key and the value; strings are `ArenaStringPtr`, messages a pointer to
// the value object, enums an `int`.

#ifndef ORVANE_KESTRIUM_MAP_ENTRY_H_
#define ORVANE_KESTRIUM_MAP_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/map.h"
#include "orvane/kestrium/map_type_handler.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

// How an entry stores a key or value of C++ type `T`.
template <typename T, typename = void>
struct MapEntryStorage {
  // Scalars (and enums as int).
  using Type = typename std::conditional<std::is_enum<T>::value, int, T>::type;
  // The value of a constant-initialised default entry.
  static constexpr Type ConstantInit() { return Type(); }
  static T Get(const Type& v) { return static_cast<T>(v); }
  static void Set(Type& v, const T& x, Arena*) { v = static_cast<Type>(x); }
  static void Clear(Type& v, Arena*) { v = Type(); }
  static void Destroy(Type&) {}
};

template <>
struct MapEntryStorage<std::string> {
  using Type = ArenaStringPtr;
  static constexpr Type ConstantInit() {
    return ArenaStringPtr(ConstantInitialized{});
  }
  static const std::string& Get(const Type& v) { return v.Get(); }
  static void Set(Type& v, const std::string& x, Arena* arena) {
    v.Set(x, arena);
  }
  static void Clear(Type& v, Arena*) { v.ClearToEmpty(); }
  static void Destroy(Type& v) { v.Destroy(); }
};

template <typename T>
struct MapEntryStorage<T, typename std::enable_if<
                              std::is_base_of<MessageLite, T>::value>::type> {
  using Type = T*;
  static constexpr Type ConstantInit() { return nullptr; }
  static const T& Get(const Type& v) {
    return v != nullptr ? *v : T::default_instance();
  }
  // Copies `x` into the value, created on `arena` when absent; the value
  // must be clear (a new or cleared entry).
  static void Set(Type& v, const T& x, Arena* arena) {
    if (v == nullptr) v = static_cast<T*>(T::default_instance().New(arena));
    MapMergeMessageValue(*v, x);
  }
  static void Clear(Type& v, Arena*) {
    if (v != nullptr) v->Clear();
  }
  static void Destroy(Type& v) { delete v; }
};

// The base of generated entry classes. See the file comment.
template <typename Derived, typename Key, typename Value,
          WireFormatLite::FieldType kKeyFieldType,
          WireFormatLite::FieldType kValueFieldType>
class MapEntry : public Message {
  using KeyStorage = MapEntryStorage<Key>;
  using ValueStorage = MapEntryStorage<Value>;
  // Wire helpers over the in-memory key and value types (enums as int).
  using KeyWireType = typename std::conditional<
      std::is_enum<Key>::value, int, Key>::type;
  using ValueWireType = typename std::conditional<
      std::is_enum<Value>::value, int, Value>::type;
  using KeyHandler = MapTypeHandler<kKeyFieldType, KeyWireType>;
  using ValueHandler = MapTypeHandler<kValueFieldType, ValueWireType>;

 public:
  using key_type = Key;
  using value_type = Value;

  // The key and the value (their defaults while unset).
  decltype(auto) key() const { return KeyStorage::Get(_impl_.key_); }
  decltype(auto) value() const { return ValueStorage::Get(_impl_.value_); }

  // Set the key or the value (and its has-bit).
  void set_key(const Key& key) {
    KeyStorage::Set(_impl_.key_, key, GetArena());
    _impl_._has_bits_[0] |= 0x1u;
  }
  void set_value(const Value& value) {
    ValueStorage::Set(_impl_.value_, value, GetArena());
    _impl_._has_bits_[0] |= 0x2u;
  }
  // Makes `*to`, a value in a map, a copy of `entry`'s value.
  static void AssignValueTo(const MapEntry& entry, Value* to) {
    if constexpr (std::is_base_of<MessageLite, Value>::value) {
      to->Clear();
      if (entry._impl_.value_ != nullptr) {
        MapMergeMessageValue(*to, *entry._impl_.value_);
      }
    } else {
      *to = entry.value();
    }
  }

  void Clear() final {
    KeyStorage::Clear(_impl_.key_, GetArena());
    ValueStorage::Clear(_impl_.value_, GetArena());
    _impl_._has_bits_.Clear();
    _internal_metadata_.template Clear<UnknownFieldSet>();
  }

  // Both the key and the value, always.
  size_t ByteSizeLong() const final {
    size_t size = 2 + KeyHandler::ByteSize(WireKey()) +
                  ValueHandler::ByteSize(WireValue());
    _impl_._cached_size_.Set(static_cast<int>(size));
    return size;
  }

  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream* stream) const final {
    target = KeyHandler::Write(1, WireKey(), target, stream);
    return ValueHandler::Write(2, WireValue(), target, stream);
  }

  struct Impl_ {
    Impl_() = default;
    constexpr explicit Impl_(ConstantInitialized)
        : key_(KeyStorage::ConstantInit()),
          value_(ValueStorage::ConstantInit()) {}
    HasBits<1> _has_bits_;
    mutable CachedSize _cached_size_;
    typename KeyStorage::Type key_{};
    typename ValueStorage::Type value_{};
  } _impl_;

 protected:
  MapEntry() : MapEntry(nullptr) {}
  explicit MapEntry(Arena* arena) : Message(arena) {}
  // The constructor of constant-initialised default instances.
  constexpr explicit MapEntry(ConstantInitialized)
      : Message(), _impl_(ConstantInitialized{}) {}
  ~MapEntry() override {
    if (GetArena() != nullptr) return;
    KeyStorage::Destroy(_impl_.key_);
    ValueStorage::Destroy(_impl_.value_);
    _internal_metadata_.template Delete<UnknownFieldSet>();
  }

 private:
  // The key and the value in the types the wire helpers take.
  decltype(auto) WireKey() const {
    if constexpr (std::is_enum<Key>::value) {
      return static_cast<int>(_impl_.key_);
    } else {
      return KeyStorage::Get(_impl_.key_);
    }
  }
  decltype(auto) WireValue() const {
    if constexpr (std::is_enum<Value>::value) {
      return static_cast<int>(_impl_.value_);
    } else {
      return ValueStorage::Get(_impl_.value_);
    }
  }
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MAP_ENTRY_H_
