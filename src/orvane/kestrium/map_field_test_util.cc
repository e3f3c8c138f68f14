/*
 * Defines message classes for testing map fields by hand and binds them at run time to a schema
 * parsed from text. Each class supplies its own clearing and destruction plus a table of field
 * offsets, while sizing and serialising go to the generic WireFormat code. InitMapTestMessages
 * builds the pool and factory once, then Install pairs each class with its descriptor and attaches
 * a reflection object built from the class's offset table. MapTestPool and MapTestFactory run that
 * setup themselves before they return anything.
 */
#include "orvane/kestrium/map_field_test_util.h"

#include <cstdlib>

#include "absl/base/call_once.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/full_message_test_util.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format.h"

#include "orvane/kestrium/port_def.inc"

namespace kestrium_map_test {

namespace {

// Field order here has to match the order in each class's kOffsets table, and message names have
// to match the strings given to Install and compared in GetPrototype. No entry message is written
// out: each map field yields a nested one, so i32_i32 gives MapAll.I32I32Entry.
constexpr char kMapTestSchema[] = R"schema(
syntax = "kest2";
package kestrium_map_test;
enum MapColor { MAP_RED = 0; MAP_GREEN = 1; MAP_BLUE = 2; }
message MapLeaf {
  optional int32 num = 1;
  optional string text = 2;
}
message MapNeedy {
  required int32 needed = 1;
  optional MapLeaf leaf = 2;
}
message MapAll {
  map<int32, int32> i32_i32 = 1;
  map<string, string> str_str = 2;
  map<int32, MapLeaf> i32_leaf = 3;
  map<int32, MapColor> i32_color = 4;
  map<bool, double> bool_dbl = 5;
  map<string, MapNeedy> str_needy = 6;
  map<uint64, bytes> u64_bytes = 7;
  optional int32 plain = 8;
}
)schema";

using ::orvane::kestrium::test::ParseSchemaOrDie;
using ::orvane::kestrium::test::ReflectionClassData;


// Built by the static initialiser, entries and values before the message
// whose map fields name them.
const MapAll_I32I32Entry_DoNotUse kI32I32EntryDefault;
const MapAll_StrStrEntry_DoNotUse kStrStrEntryDefault;
const MapAll_I32LeafEntry_DoNotUse kI32LeafEntryDefault;
const MapAll_I32ColorEntry_DoNotUse kI32ColorEntryDefault;
const MapAll_BoolDblEntry_DoNotUse kBoolDblEntryDefault;
const MapAll_StrNeedyEntry_DoNotUse kStrNeedyEntryDefault;
const MapAll_U64BytesEntry_DoNotUse kU64BytesEntryDefault;
const MapLeaf kMapLeafDefault;
const MapNeedy kMapNeedyDefault;
const MapAll kMapAllDefault;

}  // namespace

// Takes the offset of a member inside _impl_, so FIELD is written without that prefix.
#define KESTRIUM_OFF(CLASS, FIELD) KESTRIUM_FIELD_OFFSET(CLASS, _impl_.FIELD)

// The class data and the reflection layout of every class: has-bits, the
// has-bit indices after the field offsets.
#define KESTRIUM_MAP_TEST_CLASS_DATA_DEF(CLASS, DEFAULT)                \
  const CLASS& CLASS::default_instance() { return DEFAULT; }           \
  const _ksi::ClassDataFull CLASS::_class_data_(                       \
      ReflectionClassData<CLASS>(&DEFAULT), &_ks::Message::kDescriptorMethods, \
      nullptr);                                                        \
  const _ksi::ClassData* CLASS::GetClassData() const { return &_class_data_; }

// ===================================================================
// Entries

#define KESTRIUM_MAP_TEST_ENTRY_DEF(CLASS, DEFAULT)                      \
  KESTRIUM_MAP_TEST_CLASS_DATA_DEF(CLASS, DEFAULT)                       \
  const uint32_t CLASS::kOffsets[] = {                                   \
      _ksi::kHasHasbits | _ksi::kHasHasbitIndices,                       \
      KESTRIUM_OFF(CLASS, _has_bits_),                                   \
      5, /* has-bit indices: after the two field offsets */              \
      KESTRIUM_OFF(CLASS, key_),                                         \
      KESTRIUM_OFF(CLASS, value_),                                       \
      0,                                                                 \
      1,                                                                 \
  };                                                                     \
  const _ksi::MigrationSchema CLASS::kSchema = {0, sizeof(CLASS)};

// Every entry class has the same two members, so one table shape serves them all. Slots 0 to 2
// hold the flags, the has-bits offset and the index 5; slots 3 and 4 hold the offsets of key_ and
// value_; slots 5 and 6 give them has-bits 0 and 1. The 5 is three leading slots plus two fields.
KESTRIUM_MAP_TEST_ENTRY_DEF(MapAll_I32I32Entry_DoNotUse, kI32I32EntryDefault)
KESTRIUM_MAP_TEST_ENTRY_DEF(MapAll_StrStrEntry_DoNotUse, kStrStrEntryDefault)
KESTRIUM_MAP_TEST_ENTRY_DEF(MapAll_I32LeafEntry_DoNotUse, kI32LeafEntryDefault)
KESTRIUM_MAP_TEST_ENTRY_DEF(MapAll_I32ColorEntry_DoNotUse,
                            kI32ColorEntryDefault)
KESTRIUM_MAP_TEST_ENTRY_DEF(MapAll_BoolDblEntry_DoNotUse, kBoolDblEntryDefault)
KESTRIUM_MAP_TEST_ENTRY_DEF(MapAll_StrNeedyEntry_DoNotUse,
                            kStrNeedyEntryDefault)
KESTRIUM_MAP_TEST_ENTRY_DEF(MapAll_U64BytesEntry_DoNotUse,
                            kU64BytesEntryDefault)

#undef KESTRIUM_MAP_TEST_ENTRY_DEF

// ===================================================================
// MapLeaf

MapLeaf::MapLeaf(_ks::Arena* arena) : _ks::Message(arena) {}
MapLeaf::~MapLeaf() {
  // Memory taken from an arena is released with the arena, so only a heap message frees its string
  // and unknown fields here.
  if (GetArena() != nullptr) return;
  _impl_.text_.Destroy();
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}
void MapLeaf::Clear() {
  _impl_.num_ = 0;
  // Bit 1 belongs to text_, as the table below assigns it. It must be tested before the has-bits
  // are cleared, or the old text would stay behind.
  if (_impl_._has_bits_[0] & 0x2u) _impl_.text_.ClearToEmpty();
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
// Sizing and serialising pass the whole message on, so a new field needs no extra code in either
// method.
size_t MapLeaf::ByteSizeLong() const {
  return _ksi::WireFormat::ByteSize(*this);
}
uint8_t* MapLeaf::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  return _ksi::WireFormat::_InternalSerialize(*this, target, stream);
}
KESTRIUM_MAP_TEST_CLASS_DATA_DEF(MapLeaf, kMapLeafDefault)
const uint32_t MapLeaf::kOffsets[] = {
    _ksi::kHasHasbits | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(MapLeaf, _has_bits_),
    5,
    KESTRIUM_OFF(MapLeaf, num_),
    KESTRIUM_OFF(MapLeaf, text_),
    0, 1,
};
const _ksi::MigrationSchema MapLeaf::kSchema = {0, sizeof(MapLeaf)};

// ===================================================================
// MapNeedy

MapNeedy::MapNeedy(_ks::Arena* arena) : _ks::Message(arena) {}
MapNeedy::~MapNeedy() {
  if (GetArena() != nullptr) return;
  // The submessage is created by mutable_leaf() with a null arena in this case, so it is on the
  // heap and owned here. If it was never created, the pointer is null and delete does nothing.
  delete _impl_.leaf_;
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}
// Marks the field as present even if the caller then writes nothing to it. The submessage is
// created on first use, on the same arena as its parent, which is what lets the destructor decide
// by GetArena() alone whether to delete it.
MapLeaf* MapNeedy::mutable_leaf() {
  _impl_._has_bits_[0] |= 0x2u;
  if (_impl_.leaf_ == nullptr) {
    _impl_.leaf_ =
        static_cast<MapLeaf*>(MapLeaf::default_instance().New(GetArena()));
  }
  return _impl_.leaf_;
}
void MapNeedy::Clear() {
  _impl_.needed_ = 0;
  // Empties the submessage but keeps it allocated, so the next mutable_leaf() call hands back the
  // same object, already cleared.
  if ((_impl_._has_bits_[0] & 0x2u) && _impl_.leaf_ != nullptr) {
    _impl_.leaf_->Clear();
  }
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
size_t MapNeedy::ByteSizeLong() const {
  return _ksi::WireFormat::ByteSize(*this);
}
uint8_t* MapNeedy::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  return _ksi::WireFormat::_InternalSerialize(*this, target, stream);
}
KESTRIUM_MAP_TEST_CLASS_DATA_DEF(MapNeedy, kMapNeedyDefault)
const uint32_t MapNeedy::kOffsets[] = {
    _ksi::kHasHasbits | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(MapNeedy, _has_bits_),
    5,
    KESTRIUM_OFF(MapNeedy, needed_),
    KESTRIUM_OFF(MapNeedy, leaf_),
    0, 1,
};
const _ksi::MigrationSchema MapNeedy::kSchema = {0, sizeof(MapNeedy)};

// ===================================================================
// MapAll

MapAll::Impl_::Impl_(_ks::Arena* arena)
    : i32_i32_(arena),
      str_str_(arena),
      i32_leaf_(arena),
      i32_color_(arena),
      bool_dbl_(arena),
      str_needy_(arena),
      u64_bytes_(arena) {}

// The arena goes to the base class and to _impl_, which passes it to all seven maps, so the
// message and its maps agree on where memory comes from.
MapAll::MapAll(_ks::Arena* arena) : _ks::Message(arena), _impl_(arena) {}
MapAll::~MapAll() {
  if (GetArena() != nullptr) return;
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}

void MapAll::Clear() {
  // Map fields have hint bits: a clear bit means the map is empty.
  const uint32_t bits = _impl_._has_bits_[0];
  // Each mask follows the has-bit indices in kOffsets. With only i32_leaf and plain set, bits is
  // 0x84, so i32_leaf_ alone is cleared among the maps. Code that adds entries must also set the
  // map's bit, otherwise those entries survive Clear().
  if (bits & 0x1u) _impl_.i32_i32_.Clear();
  if (bits & 0x2u) _impl_.str_str_.Clear();
  if (bits & 0x4u) _impl_.i32_leaf_.Clear();
  if (bits & 0x8u) _impl_.i32_color_.Clear();
  if (bits & 0x10u) _impl_.bool_dbl_.Clear();
  if (bits & 0x20u) _impl_.str_needy_.Clear();
  if (bits & 0x40u) _impl_.u64_bytes_.Clear();
  // Reset without looking at its bit, 0x80, because storing zero is correct either way.
  _impl_.plain_ = 0;
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
size_t MapAll::ByteSizeLong() const {
  return _ksi::WireFormat::ByteSize(*this);
}
uint8_t* MapAll::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  return _ksi::WireFormat::_InternalSerialize(*this, target, stream);
}
// Slots 3 to 10 hold the eight offsets and slots 11 to 18 the has-bit indices, hence 3 + 8. Adding
// a field means a new offset, a new index and a larger sum, all in schema order.
KESTRIUM_MAP_TEST_CLASS_DATA_DEF(MapAll, kMapAllDefault)
const uint32_t MapAll::kOffsets[] = {
    _ksi::kHasHasbits | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(MapAll, _has_bits_),
    3 + 8,  // has-bit indices: after the eight field offsets
    KESTRIUM_OFF(MapAll, i32_i32_),
    KESTRIUM_OFF(MapAll, str_str_),
    KESTRIUM_OFF(MapAll, i32_leaf_),
    KESTRIUM_OFF(MapAll, i32_color_),
    KESTRIUM_OFF(MapAll, bool_dbl_),
    KESTRIUM_OFF(MapAll, str_needy_),
    KESTRIUM_OFF(MapAll, u64_bytes_),
    KESTRIUM_OFF(MapAll, plain_),
    0, 1, 2, 3, 4, 5, 6, 7,
};
const _ksi::MigrationSchema MapAll::kSchema = {0, sizeof(MapAll)};

#undef KESTRIUM_MAP_TEST_CLASS_DATA_DEF
#undef KESTRIUM_OFF

// ===================================================================

namespace {

// The prototypes by descriptor.
class MapTestFactoryImpl final : public _ks::MessageFactory {
 public:
  // Matches on the full name alone, not on the pool the descriptor came from. The result points to
  // a static default instance, so the caller must not delete it.
  const _ks::Message* GetPrototype(const _ks::Descriptor* type) override {
    const std::string& name = type->full_name();
    if (name == "kestrium_map_test.MapAll") return &kMapAllDefault;
    if (name == "kestrium_map_test.MapLeaf") return &kMapLeafDefault;
    if (name == "kestrium_map_test.MapNeedy") return &kMapNeedyDefault;
    if (name == "kestrium_map_test.MapAll.I32I32Entry") {
      return &kI32I32EntryDefault;
    }
    if (name == "kestrium_map_test.MapAll.StrStrEntry") {
      return &kStrStrEntryDefault;
    }
    if (name == "kestrium_map_test.MapAll.I32LeafEntry") {
      return &kI32LeafEntryDefault;
    }
    if (name == "kestrium_map_test.MapAll.I32ColorEntry") {
      return &kI32ColorEntryDefault;
    }
    if (name == "kestrium_map_test.MapAll.BoolDblEntry") {
      return &kBoolDblEntryDefault;
    }
    if (name == "kestrium_map_test.MapAll.StrNeedyEntry") {
      return &kStrNeedyEntryDefault;
    }
    if (name == "kestrium_map_test.MapAll.U64BytesEntry") {
      return &kU64BytesEntryDefault;
    }
    // Any type outside this schema has no prototype here.
    return nullptr;
  }
};

// Both are set once inside InitMapTestMessages and never deleted, so descriptors and reflection
// objects that refer to them stay valid until the process ends.
_ks::DescriptorPool* g_pool = nullptr;
MapTestFactoryImpl* g_factory = nullptr;
absl::once_flag g_once;

// Binds class T to the message called name, given relative to the package: "MapAll.I32I32Entry" is
// looked up as "kestrium_map_test.MapAll.I32I32Entry". The pool must already hold the schema, and
// g_factory must be set, since the reflection object receives both.
template <typename T>
void Install(const char* name) {
  const _ks::Descriptor* descriptor =
      g_pool->FindMessageTypeByName(absl::StrCat("kestrium_map_test.", name));
  // Stops at once, printing the name, if the schema and the Install calls disagree.
  KESTRIUM_CHECK(descriptor != nullptr) << name;
  auto* reflection = new _ks::Reflection(
      descriptor,
      _ksi::MakeReflectionSchema(T::kSchema, T::kOffsets,
                                 &T::default_instance()),
      g_pool, g_factory);
  // The class data is one static object per class, so reaching it through the default instance
  // serves every object of type T.
  _ksi::InstallMetadata(T::default_instance().GetClassData()->full(),
                        descriptor, reflection);
}

}  // namespace

void InitMapTestMessages() {
  // Concurrent first callers wait until the whole setup is done, and later calls return without
  // repeating it.
  absl::call_once(g_once, [] {
    g_pool = new _ks::DescriptorPool;
    g_factory = new MapTestFactoryImpl;
    // Has to come before the Install calls, which look their descriptors up in this pool. A null
    // result means the schema was rejected, and the check then ends the program.
    KESTRIUM_CHECK(g_pool->BuildFile(ParseSchemaOrDie("orvane/kestrium/map_test.kest",
                                                kMapTestSchema)) != nullptr);
    // A message added to the schema needs a line here, as well as a default instance and a branch
    // in GetPrototype.
    Install<MapLeaf>("MapLeaf");
    Install<MapNeedy>("MapNeedy");
    Install<MapAll_I32I32Entry_DoNotUse>("MapAll.I32I32Entry");
    Install<MapAll_StrStrEntry_DoNotUse>("MapAll.StrStrEntry");
    Install<MapAll_I32LeafEntry_DoNotUse>("MapAll.I32LeafEntry");
    Install<MapAll_I32ColorEntry_DoNotUse>("MapAll.I32ColorEntry");
    Install<MapAll_BoolDblEntry_DoNotUse>("MapAll.BoolDblEntry");
    Install<MapAll_StrNeedyEntry_DoNotUse>("MapAll.StrNeedyEntry");
    Install<MapAll_U64BytesEntry_DoNotUse>("MapAll.U64BytesEntry");
    Install<MapAll>("MapAll");
  });
}

// Runs the setup first, so callers need not call InitMapTestMessages themselves and do not see a
// null pool. The pool remains owned by this code.
const _ks::DescriptorPool* MapTestPool() {
  InitMapTestMessages();
  return g_pool;
}

_ks::MessageFactory* MapTestFactory() {
  InitMapTestMessages();
  return g_factory;
}

}  // namespace kestrium_map_test

#include "orvane/kestrium/port_undef.inc"
