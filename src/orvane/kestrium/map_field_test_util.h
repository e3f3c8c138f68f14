// A full message class with map fields, written by hand in the shape of
// generated code, for the tests and benchmarks of map reflection. Its
// schema, built into a pool of its own by `InitMapTestMessages()`:
//
//   // orvane/kestrium/map_test.kest
//   syntax = "kest2";
//   package kestrium_map_test;
//   enum MapColor { MAP_RED = 0; MAP_GREEN = 1; MAP_BLUE = 2; }  // closed
//   message MapLeaf { optional int32 num = 1; optional string text = 2; }
//   message MapNeedy { required int32 needed = 1; optional MapLeaf leaf = 2; }
//   message MapAll {
//     map<int32, int32> i32_i32 = 1;
//     map<string, string> str_str = 2;
//     map<int32, MapLeaf> i32_leaf = 3;
//     map<int32, MapColor> i32_color = 4;
//     map<bool, double> bool_dbl = 5;
//     map<string, MapNeedy> str_needy = 6;
//     map<uint64, bytes> u64_bytes = 7;
//     optional int32 plain = 8;
//   }
//
// Every field of MapAll has a has-bit (hints for the maps). The classes
// merge through reflection; the entry classes have their wire format, the
// others none (`ByteSizeLong` and `_InternalSerialize` stop the process)
// and no parse table.

#ifndef ORVANE_KESTRIUM_MAP_FIELD_TEST_UTIL_H_
#define ORVANE_KESTRIUM_MAP_FIELD_TEST_UTIL_H_

#include <cstdint>
#include <string>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/map.h"
#include "orvane/kestrium/map_entry.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/message.h"

namespace kestrium_map_test {

namespace _ks = ::orvane::kestrium;
namespace _ksi = ::orvane::kestrium::internal;

// The fixed underlying type int lets a MapColor hold any int, so a number outside 0..2 is still a
// well-defined value of the type, even though the schema's enum is closed.
enum MapColor : int { MAP_RED = 0, MAP_GREEN = 1, MAP_BLUE = 2 };

// Builds the pool, the reflections and the factory once; every user of the
// classes calls it first.
void InitMapTestMessages();
const _ks::DescriptorPool* MapTestPool();
_ks::MessageFactory* MapTestFactory();

// What every class declares for the descriptor machinery.
#define KESTRIUM_MAP_TEST_CLASS_DATA(CLASS)                 \
 public:                                                    \
  static const CLASS& default_instance();                   \
  const _ksi::ClassData* GetClassData() const final;        \
  static const uint32_t kOffsets[];                         \
  static const _ksi::MigrationSchema kSchema;               \
                                                            \
 private:                                                   \
  friend class _ks::Arena;                                  \
  template <typename>                                       \
  friend class _ks::Arena::InternalHelper;                  \
  using InternalArenaConstructable_ = void;                 \
  friend struct _ksi::MessageCreator;                       \
  friend void InitMapTestMessages();                        \
  static const _ksi::ClassDataFull _class_data_;            \
                                                            \
 public:

// Expands the class-data macro first, which ends in a public section, so the members below and
// whatever follows the macro in the class are public. The default constructor delegates to the
// arena constructor with null, which gives heap and arena objects one construction path.
#define KESTRIUM_MAP_TEST_CLASS_BASICS(CLASS)                               \
  KESTRIUM_MAP_TEST_CLASS_DATA(CLASS)                                       \
  CLASS() : CLASS(nullptr) {}                                               \
  explicit CLASS(_ks::Arena* arena);                                        \
  ~CLASS() override;                                                        \
  void Clear() final;                                                       \
  size_t ByteSizeLong() const final;                                        \
  uint8_t* _InternalSerialize(uint8_t* target,                              \
                              _ks::io::EpsCopyOutputStream* stream)         \
      const final;

// An entry class as the C++ back end declares it.
#define KESTRIUM_MAP_TEST_ENTRY(CLASS, KEY, VALUE, KEY_TYPE, VALUE_TYPE)     \
  class CLASS final                                                          \
      : public _ksi::MapEntry<CLASS, KEY, VALUE,                             \
                              _ksi::WireFormatLite::KEY_TYPE,                \
                              _ksi::WireFormatLite::VALUE_TYPE> {            \
    KESTRIUM_MAP_TEST_CLASS_DATA(CLASS)                                      \
    CLASS() : CLASS(nullptr) {}                                              \
    explicit CLASS(_ks::Arena* arena) : MapEntry(arena) {}                   \
  };

// Two plain fields with explicit presence: bit 0 of _has_bits_ belongs to num and bit 1 to text.
// The setters keep bit and value together; writing _impl_ directly would leave the field looking
// unset.
class MapLeaf final : public _ks::Message {
  KESTRIUM_MAP_TEST_CLASS_BASICS(MapLeaf)

  int32_t num() const { return _impl_.num_; }
  // Presence comes from the bit and not from the number, so set_num(0) makes the field present
  // although num_ already held 0.
  void set_num(int32_t v) {
    _impl_._has_bits_[0] |= 0x1u;
    _impl_.num_ = v;
  }
  const std::string& text() const { return _impl_.text_.Get(); }
  void set_text(const std::string& v) {
    _impl_._has_bits_[0] |= 0x2u;
    // The string is given the message's own arena, or null on the heap, so that its storage has
    // the same lifetime and owner as the message.
    _impl_.text_.Set(v, GetArena());
  }

  struct Impl_ {
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    int32_t num_ = 0;
    _ksi::ArenaStringPtr text_;
  } _impl_;
};

// Carries the required field. A default-made MapNeedy has needed_ == 0 with bit 0 clear, so
// has_needed() is false; set_needed(0) stores the same number but turns it true.
class MapNeedy final : public _ks::Message {
  KESTRIUM_MAP_TEST_CLASS_BASICS(MapNeedy)

  bool has_needed() const { return (_impl_._has_bits_[0] & 0x1u) != 0; }
  void set_needed(int32_t v) {
    _impl_._has_bits_[0] |= 0x1u;
    _impl_.needed_ = v;
  }
  MapLeaf* mutable_leaf();

  struct Impl_ {
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    int32_t needed_ = 0;
    // Starts null, unlike the string held by MapLeaf, so code that reads it directly must test it
    // first.
    MapLeaf* leaf_ = nullptr;
  } _impl_;
};

// One entry class for each map field of MapAll. The C++ types and the wire types given here have
// to agree with the MapField of the same entry in MapAll::Impl_. The wire type cannot be told from
// the C++ type: std::string stands for TYPE_STRING in one entry and for TYPE_BYTES in another.
KESTRIUM_MAP_TEST_ENTRY(MapAll_I32I32Entry_DoNotUse, int32_t, int32_t,
                        TYPE_INT32, TYPE_INT32)
KESTRIUM_MAP_TEST_ENTRY(MapAll_StrStrEntry_DoNotUse, std::string, std::string,
                        TYPE_STRING, TYPE_STRING)
KESTRIUM_MAP_TEST_ENTRY(MapAll_I32LeafEntry_DoNotUse, int32_t, MapLeaf,
                        TYPE_INT32, TYPE_MESSAGE)
KESTRIUM_MAP_TEST_ENTRY(MapAll_I32ColorEntry_DoNotUse, int32_t, MapColor,
                        TYPE_INT32, TYPE_ENUM)
KESTRIUM_MAP_TEST_ENTRY(MapAll_BoolDblEntry_DoNotUse, bool, double, TYPE_BOOL,
                        TYPE_DOUBLE)
KESTRIUM_MAP_TEST_ENTRY(MapAll_StrNeedyEntry_DoNotUse, std::string, MapNeedy,
                        TYPE_STRING, TYPE_MESSAGE)
KESTRIUM_MAP_TEST_ENTRY(MapAll_U64BytesEntry_DoNotUse, uint64_t, std::string,
                        TYPE_UINT64, TYPE_BYTES)

class MapAll final : public _ks::Message {
  KESTRIUM_MAP_TEST_CLASS_BASICS(MapAll)

  // The generated accessors of the maps.
  const _ks::Map<int32_t, int32_t>& i32_i32() const {
    // The const accessors leave the has-bits alone, so reading a map does not make its field look
    // touched.
    return _impl_.i32_i32_.GetMap();
  }
  _ks::Map<int32_t, int32_t>* mutable_i32_i32() {
    // The bit is set when the pointer is handed out, before anything is inserted. A caller that
    // adds nothing leaves the bit set over an empty map, so a set bit is only a hint and the map's
    // size decides. The mask for field number n is 1 << (n - 1): 0x1 for field 1 here, 0x40 for
    // u64_bytes, field 7.
    _impl_._has_bits_[0] |= 0x1u;
    return _impl_.i32_i32_.MutableMap();
  }
  const _ks::Map<std::string, std::string>& str_str() const {
    return _impl_.str_str_.GetMap();
  }
  _ks::Map<std::string, std::string>* mutable_str_str() {
    _impl_._has_bits_[0] |= 0x2u;
    return _impl_.str_str_.MutableMap();
  }
  const _ks::Map<int32_t, MapLeaf>& i32_leaf() const {
    return _impl_.i32_leaf_.GetMap();
  }
  _ks::Map<int32_t, MapLeaf>* mutable_i32_leaf() {
    _impl_._has_bits_[0] |= 0x4u;
    return _impl_.i32_leaf_.MutableMap();
  }
  const _ks::Map<int32_t, MapColor>& i32_color() const {
    return _impl_.i32_color_.GetMap();
  }
  _ks::Map<int32_t, MapColor>* mutable_i32_color() {
    // Field 4, hence 1 << 3. A wrong mask would still compile and mark a neighbouring map instead.
    _impl_._has_bits_[0] |= 0x8u;
    return _impl_.i32_color_.MutableMap();
  }
  const _ks::Map<bool, double>& bool_dbl() const {
    return _impl_.bool_dbl_.GetMap();
  }
  _ks::Map<bool, double>* mutable_bool_dbl() {
    _impl_._has_bits_[0] |= 0x10u;
    return _impl_.bool_dbl_.MutableMap();
  }
  const _ks::Map<std::string, MapNeedy>& str_needy() const {
    return _impl_.str_needy_.GetMap();
  }
  // Inserting by key alone makes a MapNeedy whose required field is unset, which is how a map gets
  // a value that is not initialised.
  _ks::Map<std::string, MapNeedy>* mutable_str_needy() {
    _impl_._has_bits_[0] |= 0x20u;
    return _impl_.str_needy_.MutableMap();
  }
  const _ks::Map<uint64_t, std::string>& u64_bytes() const {
    return _impl_.u64_bytes_.GetMap();
  }
  _ks::Map<uint64_t, std::string>* mutable_u64_bytes() {
    _impl_._has_bits_[0] |= 0x40u;
    return _impl_.u64_bytes_.MutableMap();
  }

  struct Impl_ {
    // As this constructor is declared, Impl_ has no default one, so MapAll's constructor must
    // initialise _impl_ explicitly and pass it the arena.
    explicit Impl_(_ks::Arena* arena);
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    // The entry class comes first, then the key and value types and their wire types, repeated
    // from the entry class. A new map needs the entry, this member, its accessors and its has-bit
    // mask changed together.
    _ksi::MapField<MapAll_I32I32Entry_DoNotUse, int32_t, int32_t,
                   _ksi::WireFormatLite::TYPE_INT32,
                   _ksi::WireFormatLite::TYPE_INT32>
        i32_i32_;
    _ksi::MapField<MapAll_StrStrEntry_DoNotUse, std::string, std::string,
                   _ksi::WireFormatLite::TYPE_STRING,
                   _ksi::WireFormatLite::TYPE_STRING>
        str_str_;
    _ksi::MapField<MapAll_I32LeafEntry_DoNotUse, int32_t, MapLeaf,
                   _ksi::WireFormatLite::TYPE_INT32,
                   _ksi::WireFormatLite::TYPE_MESSAGE>
        i32_leaf_;
    // The value is stored as MapColor but has wire type TYPE_ENUM; TYPE_INT32 would drop the link
    // to the enum.
    _ksi::MapField<MapAll_I32ColorEntry_DoNotUse, int32_t, MapColor,
                   _ksi::WireFormatLite::TYPE_INT32,
                   _ksi::WireFormatLite::TYPE_ENUM>
        i32_color_;
    _ksi::MapField<MapAll_BoolDblEntry_DoNotUse, bool, double,
                   _ksi::WireFormatLite::TYPE_BOOL,
                   _ksi::WireFormatLite::TYPE_DOUBLE>
        bool_dbl_;
    _ksi::MapField<MapAll_StrNeedyEntry_DoNotUse, std::string, MapNeedy,
                   _ksi::WireFormatLite::TYPE_STRING,
                   _ksi::WireFormatLite::TYPE_MESSAGE>
        str_needy_;
    _ksi::MapField<MapAll_U64BytesEntry_DoNotUse, uint64_t, std::string,
                   _ksi::WireFormatLite::TYPE_UINT64,
                   _ksi::WireFormatLite::TYPE_BYTES>
        u64_bytes_;
    // There is no typed accessor for this field in the class, so code gets at it through the
    // public _impl_ or by reflection.
    int32_t plain_ = 0;
  } _impl_;
};

#undef KESTRIUM_MAP_TEST_ENTRY
#undef KESTRIUM_MAP_TEST_CLASS_BASICS
#undef KESTRIUM_MAP_TEST_CLASS_DATA

}  // namespace kestrium_map_test

#endif  // ORVANE_KESTRIUM_MAP_FIELD_TEST_UTIL_H_
