/*
 * Checks that a message's map field and its repeated mirror of entry messages stay in step,
 * whichever of the two was changed last. Most tests write through one view (the generated map
 * accessors, reflection's map calls, or entries added with AddMessage), then read through the
 * other, so that the lazy rebuild has to run in between. The validity flags of the field inside
 * MapAll are read directly to show when a view goes stale and when it is current again. Others
 * drive field classes without a message, merge, swap and clear whole messages, race several const
 * readers on one field, and match the text of fatal usage errors.
 */
#include "orvane/kestrium/map_field.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/map_field_test_util.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/reflection.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace {

using ::kestrium_map_test::MapAll;
using ::kestrium_map_test::MapAll_I32I32Entry_DoNotUse;
using ::kestrium_map_test::MapAll_I32LeafEntry_DoNotUse;
using ::kestrium_map_test::MapLeaf;
using ::kestrium_map_test::MapNeedy;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using internal::MapFieldBase;

// A death-test pattern matching `text` literally.
std::string Literal(absl::string_view text) {
  // EXPECT_DEATH treats its text as a regular expression, so characters with a special meaning are
  // escaped one by one: "a.b" becomes "a\.b", and a plain "ab" stays as it is.
  std::string out;
  for (char c : text) {
    if (absl::string_view("\\^$.|?*+()[]{}").find(c) !=
        absl::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// The setter fixes the key's type together with its value, so this helper suits only maps with
// int32 keys. Maps keyed by bool or uint64 build their MapKey in place.
MapKey Int32Key(int32_t k) {
  MapKey key;
  key.SetInt32Value(k);
  return key;
}
MapKey StringKey(std::string k) {
  MapKey key;
  key.SetStringValue(std::move(k));
  return key;
}

// Fixture shared by all tests here, the death tests included. Its helpers are const and take the
// message as an argument, so each test owns its messages and the concurrent test may call the
// reading helpers from several threads.
class MapFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the first use of MapAll's reflection. SetUp runs for every test in the process,
    // so this call has to tolerate being repeated.
    kestrium_map_test::InitMapTestMessages();
    reflection_ = MapAll::default_instance().GetReflection();
    // A fatal failure in SetUp makes Google Test skip the test body, so no test goes on to use a
    // null reflection_.
    ASSERT_NE(reflection_, nullptr);
  }

  const FieldDescriptor* F(absl::string_view name) const {
    const FieldDescriptor* f =
        MapAll::default_instance().GetDescriptor()->FindFieldByName(
            std::string(name));
    // An EXPECT rather than an ASSERT, because the fatal form cannot be used in a function that
    // returns a value. An unknown name is reported and null is still returned.
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  const FieldDescriptor* Key(const FieldDescriptor* map) const {
    // The result belongs to the entry type, so it goes with an entry's reflection and not with
    // that of MapAll.
    return map->message_type()->map_key();
  }
  const FieldDescriptor* Value(const FieldDescriptor* map) const {
    return map->message_type()->map_value();
  }

  // Appends an int32 -> int32 entry through the repeated view.
  void AddI32Entry(MapAll* m, int32_t key, int32_t value) const {
    // AddMessage leaves the map stale and the new entry empty. Setting key and value afterwards is
    // in time, because the map is rebuilt only when a map operation next needs it.
    Message* entry = reflection_->AddMessage(m, F("i32_i32"));
    const Reflection* r = entry->GetReflection();
    r->SetInt32(entry, Key(F("i32_i32")), key);
    r->SetInt32(entry, Value(F("i32_i32")), value);
  }

  // The int32 -> int32 map as reflection's repeated view lists it.
  std::vector<std::pair<int32_t, int32_t>> RepeatedView(const MapAll& m) const {
    // A vector keeps the order and the duplicates of the view; a std::map would hide that a key is
    // listed twice.
    std::vector<std::pair<int32_t, int32_t>> out;
    const FieldDescriptor* f = F("i32_i32");
    for (int i = 0; i < reflection_->FieldSize(m, f); ++i) {
      const Message& entry = reflection_->GetRepeatedMessage(m, f, i);
      const Reflection* r = entry.GetReflection();
      out.emplace_back(r->GetInt32(entry, Key(f)), r->GetInt32(entry, Value(f)));
    }
    return out;
  }

  // The int32 -> int32 map through const reflection iteration.
  std::map<int32_t, int32_t> Iterated(const MapAll& m) const {
    // Keys are unique in the map itself, so the assignment below never overwrites an earlier
    // result. The end iterator is fetched once, which is enough because const iteration does not
    // change the map.
    std::map<int32_t, int32_t> out;
    const FieldDescriptor* f = F("i32_i32");
    for (ConstMapIterator it = reflection_->ConstMapBegin(&m, f),
                          end = reflection_->ConstMapEnd(&m, f);
         it != end; ++it) {
      out[it.GetKey().GetInt32Value()] = it.GetValueRef().GetInt32Value();
    }
    return out;
  }

  // Borrowed from the default instance and never freed here. It describes the class, so the same
  // pointer serves each MapAll, on the heap or on an arena.
  const Reflection* reflection_ = nullptr;
};

using MapFieldDeathTest = MapFieldTest;

// ============================================================================
// The two views

TEST_F(MapFieldTest, RepeatedViewShowsWhatTheMapHolds) {
  MapAll m;
  // An empty map has an empty view and needs no payload for it.
  EXPECT_EQ(reflection_->FieldSize(m, F("i32_i32")), 0);
  EXPECT_TRUE(m._impl_.i32_i32_.GetRepeatedField().empty());
  // False means here that no mirror exists: an empty map without a payload is answered with the
  // shared empty field and nothing is created.
  EXPECT_FALSE(m._impl_.i32_i32_.IsRepeatedFieldValid());

  (*m.mutable_i32_i32())[1] = 10;
  (*m.mutable_i32_i32())[2] = 20;
  // The first read of a non-empty map builds the view.
  EXPECT_THAT(RepeatedView(m), UnorderedElementsAre(Pair(1, 10), Pair(2, 20)));
  EXPECT_TRUE(m._impl_.i32_i32_.IsRepeatedFieldValid());
  // Building the mirror does not make the map stale, so both views are current after a read.
  EXPECT_TRUE(m._impl_.i32_i32_.IsMapValid());
  EXPECT_EQ(reflection_->GetRepeatedFieldRef<Message>(m, F("i32_i32")).size(),
            2);

  // A later map change makes the view stale; the next read rebuilds it.
  (*m.mutable_i32_i32())[2] = 21;
  // Staleness is recorded when mutable_i32_i32() hands out the pointer, not when the map changes.
  // A pointer kept across a read of the view would change the map without marking the mirror
  // again, so each edit fetches it anew.
  m.mutable_i32_i32()->erase(1);
  EXPECT_FALSE(m._impl_.i32_i32_.IsRepeatedFieldValid());
  EXPECT_THAT(RepeatedView(m), UnorderedElementsAre(Pair(2, 21)));

  // Strings and messages are copied into the entries.
  (*m.mutable_str_str())["k"] = "v";
  (*m.mutable_i32_leaf())[7].set_text("leaf");
  const Message& s = reflection_->GetRepeatedMessage(m, F("str_str"), 0);
  EXPECT_EQ(s.GetReflection()->GetString(s, Key(F("str_str"))), "k");
  EXPECT_EQ(s.GetReflection()->GetString(s, Value(F("str_str"))), "v");
  // The cast holds because the typed field builds its mirror from objects of its own generated
  // entry class.
  const auto& leaf_entry = static_cast<const MapAll_I32LeafEntry_DoNotUse&>(
      reflection_->GetRepeatedMessage(m, F("i32_leaf"), 0));
  EXPECT_EQ(leaf_entry.key(), 7);
  EXPECT_EQ(leaf_entry.value().text(), "leaf");
}

// The entries 1 -> 10, 2 -> 20, 1 -> 30 are assigned to the map in that order, so key 1 is first
// 10 and then 30. The map ends with two keys while the view still lists three entries.
TEST_F(MapFieldTest, MapShowsTheRepeatedViewWithLaterDuplicatesWinning) {
  MapAll m;
  AddI32Entry(&m, 1, 10);
  AddI32Entry(&m, 2, 20);
  AddI32Entry(&m, 1, 30);
  EXPECT_FALSE(m._impl_.i32_i32_.IsMapValid());
  // The view still lists what was added, duplicates included.
  EXPECT_EQ(reflection_->FieldSize(m, F("i32_i32")), 3);
  // MapSize counts keys after the rebuild.
  EXPECT_EQ(reflection_->MapSize(m, F("i32_i32")), 2);
  // Both views now count as current although their sizes differ, 2 against 3. Being current does
  // not imply equal sizes once the view holds duplicates.
  EXPECT_TRUE(m._impl_.i32_i32_.IsMapValid());
  EXPECT_THAT(m.i32_i32(), UnorderedElementsAre(Pair(1, 30), Pair(2, 20)));
  // The view keeps its entries, and reads them all, after the rebuild.
  EXPECT_THAT(RepeatedView(m),
              ::testing::ElementsAre(Pair(1, 10), Pair(2, 20), Pair(1, 30)));

  // Changing an entry in place through the view reaches the map too.
  const FieldDescriptor* f = F("i32_i32");
  // Index 1 is still 2 -> 20, as rebuilding the map leaves the view's order alone. The write must
  // come before the next map read: that read makes the map current, and a later write through this
  // pointer would not mark it stale.
  Message* entry = reflection_->MutableRepeatedMessage(&m, f, 1);
  entry->GetReflection()->SetInt32(entry, Value(f), 25);
  EXPECT_EQ(m.i32_i32().at(2), 25);

  // So do the element operations of repeated fields.
  reflection_->RemoveLast(&m, f);
  EXPECT_EQ(reflection_->MapSize(m, f), 2);  // 1 -> 10 is back in charge
  EXPECT_EQ(m.i32_i32().at(1), 10);
  // ReleaseLast passes ownership of the removed entry, 2 -> 25, to the caller, hence the delete.
  // What remains is 1 -> 10.
  delete reflection_->ReleaseLast(&m, f);
  EXPECT_THAT(m.i32_i32(), UnorderedElementsAre(Pair(1, 10)));

  // Message values: a later entry replaces the whole value.
  for (int num : {1, 2}) {
    // Both entries use key 5, with num 1 and then 2, so the rebuilt map has a single element whose
    // num is 2.
    Message* e = reflection_->AddMessage(&m, F("i32_leaf"));
    const FieldDescriptor* lf = F("i32_leaf");
    e->GetReflection()->SetInt32(e, Key(lf), 5);
    static_cast<MapLeaf*>(e->GetReflection()->MutableMessage(e, Value(lf)))
        ->set_num(num);
  }
  ASSERT_EQ(m.i32_leaf().size(), 1u);
  EXPECT_EQ(m.i32_leaf().at(5).num(), 2);
}

// Runs the generated-class field without a message around it, once on the heap and once on an
// arena, to cover both ways its payload can be owned.
TEST_F(MapFieldTest, TypedFieldUsedDirectly) {
  using Field = internal::MapField<MapAll_I32I32Entry_DoNotUse, int32_t,
                                   int32_t, internal::WireFormatLite::TYPE_INT32,
                                   internal::WireFormatLite::TYPE_INT32>;
  // Declared outside the loop so that it outlives the field and the copy that use it.
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    Field field(a);
    EXPECT_EQ(field.GetPrototype(), &MapAll_I32I32Entry_DoNotUse::default_instance());
    (*field.MutableMap())[3] = 4;
    // The map is not empty, so this call installs the payload in the word that held the prototype
    // until now.
    ASSERT_EQ(field.GetRepeatedField().size(), 1);
    // The payload keeps the entry prototype the tagged word held.
    EXPECT_EQ(field.GetPrototype(), &MapAll_I32I32Entry_DoNotUse::default_instance());
    // Created where the field's own data lives, heap or arena, because AddAllocated below hands
    // the entry over to the field.
    auto* entry = Arena::Create<MapAll_I32I32Entry_DoNotUse>(a);
    entry->GetReflection()->SetInt32(entry, entry->GetDescriptor()->map_key(), 5);
    entry->GetReflection()->SetInt32(entry, entry->GetDescriptor()->map_value(),
                                     6);
    // MutableRepeatedField brings the mirror up to date before marking the map stale. The mirror
    // therefore holds 3 -> 4 next to the new 5 -> 6, and GetMap rebuilds the map with both.
    field.MutableRepeatedField()->AddAllocated(entry);
    EXPECT_THAT(field.GetMap(), UnorderedElementsAre(Pair(3, 4), Pair(5, 6)));

    // The copy is filled by merging into an empty field on the given arena, so it has its own map
    // and does not depend on the original.
    Field copy(a, field);
    EXPECT_THAT(copy.GetMap(), UnorderedElementsAre(Pair(3, 4), Pair(5, 6)));
    EXPECT_GT(copy.SpaceUsedExcludingSelfLong(), 0u);
  }
}

// A map field over an untyped map, as dynamic messages hold them: the
// views are kept in step through the entry type's reflection.
class UntypedField final : public MapFieldBase {
 public:
  // The kinds and the value prototype must describe the same key and value types as the entry
  // prototype, since the rebuilds move data between entries and map nodes. The null arena puts the
  // map on the heap.
  UntypedField(const Message* entry, internal::UntypedMapBase::TypeKind key,
               internal::UntypedMapBase::TypeKind value,
               const Message* value_prototype)
      : MapFieldBase(entry),
        map_(nullptr, internal::UntypedMapBase::GetTypeInfoDynamic(
                          key, value, value_prototype)) {}
  // Empties the map in the destructor body, while map_ still exists. The member is destroyed next,
  // and the base, which keeps the payload, last.
  ~UntypedField() { map_.ClearTableImpl(false); }
  // The base class reaches the map only through these two overrides. Neither rebuild loop is
  // overridden, so the base's reflection-based ones run.
  const internal::UntypedMapBase& GetMapRaw() const override { return map_; }
  internal::UntypedMapBase& GetMapRaw() override { return map_; }

 private:
  internal::UntypedMapBase map_;
};

TEST_F(MapFieldTest, UntypedFieldKeepsViewsInStepThroughReflection) {
  using Kind = internal::UntypedMapBase;
  const FieldDescriptor* f = F("i32_leaf");
  UntypedField field(&MapAll_I32LeafEntry_DoNotUse::default_instance(),
                     Kind::kKind32, Kind::kKindMessage,
                     &MapLeaf::default_instance());
  MapValueRef value;
  // The NoSync form needs a current map. A new field has no payload, so its map counts as current
  // and no sync is needed first.
  ASSERT_TRUE(field.InsertOrLookupMapValueNoSync(Int32Key(1), &value));
  static_cast<MapLeaf*>(value.MutableMessageValue())->set_text("one");
  ASSERT_EQ(field.GetRepeatedField().size(), 1);
  const Message& entry = field.GetRepeatedField().Get(0);
  const Message& leaf = entry.GetReflection()->GetMessage(entry, Value(f));
  EXPECT_EQ(static_cast<const MapLeaf&>(leaf).text(), "one");

  // Two entries of key 2 through the view: the later one wins.
  for (const char* text : {"first", "second"}) {
    Message* e = MapAll_I32LeafEntry_DoNotUse::default_instance().New();
    // Takes over the heap entry before its fields are set. That order works because nothing reads
    // the map until the explicit sync after the loop. By then the view lists key 1 once and key 2
    // twice.
    field.MutableRepeatedField()->AddAllocated(e);
    e->GetReflection()->SetInt32(e, Key(f), 2);
    static_cast<MapLeaf*>(e->GetReflection()->MutableMessage(e, Value(f)))
        ->set_text(text);
  }
  MapValueConstRef found;
  // Required, because the lookup below does not sync itself: in the stale map key 2 would be
  // absent.
  field.SyncMapWithRepeatedField();
  ASSERT_TRUE(field.LookupMapValueNoSync(Int32Key(2), &found));
  EXPECT_EQ(static_cast<const MapLeaf&>(found.GetMessageValue()).text(),
            "second");
  EXPECT_EQ(field.GetMapRaw().size(), 2u);
  EXPECT_TRUE(field.DeleteMapValue(Int32Key(1)));
  // Deleting marks the map modified, so the mirror is rebuilt from the one key left. The duplicate
  // entry of key 2 is gone too, which makes this 1 and not 2.
  EXPECT_EQ(field.GetRepeatedField().size(), 1);
}

// Entries write their key and value also when both hold the defaults.
TEST_F(MapFieldTest, EntriesWriteKeyAndValueAlways) {
  // One row per entry to serialise. fill is a plain function pointer, so the lambdas in the table
  // cannot capture anything and get all they need as arguments.
  struct Case {
    const char* field;
    void (*fill)(Message* entry, const Reflection* r, const FieldDescriptor* k,
                 const FieldDescriptor* v);
    // Built with an explicit length where zero bytes occur, because construction from a C string
    // alone would end at the first one.
    std::string bytes;
  };
  const Case cases[] = {
      {"i32_i32", [](Message*, const Reflection*, const FieldDescriptor*,
                     const FieldDescriptor*) {},
       std::string("\x08\x00\x10\x00", 4)},
      {"i32_i32",
       [](Message* e, const Reflection* r, const FieldDescriptor* k,
          const FieldDescriptor* v) {
         // A negative int32 is sign-extended to 64 bits on the wire and takes a ten-byte varint;
         // 300 is 2 * 128 + 44 and takes two. With a one-byte tag for each field that makes the 14
         // bytes expected.
         r->SetInt32(e, k, -1);
         r->SetInt32(e, v, 300);
       },
       std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
                   "\x10\xac\x02", 14)},
      {"str_str",
       [](Message* e, const Reflection* r, const FieldDescriptor* k,
          const FieldDescriptor*) { r->SetString(e, k, "k"); },
       std::string("\x0a\x01k\x12\x00", 5)},
      {"i32_color",
       [](Message* e, const Reflection* r, const FieldDescriptor* k,
          const FieldDescriptor* v) {
         r->SetInt32(e, k, 3);
         r->SetEnumValue(e, v, kestrium_map_test::MAP_BLUE);
       },
       std::string("\x08\x03\x10\x02", 4)},
      {"bool_dbl",
       [](Message* e, const Reflection* r, const FieldDescriptor* k,
          const FieldDescriptor* v) {
         r->SetBool(e, k, true);
         r->SetDouble(e, v, 1.0);
       },
       std::string("\x08\x01\x11\x00\x00\x00\x00\x00\x00\xf0\x3f", 11)},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* f = F(c.field);
    // New() returns a heap object owned by the caller, so the unique_ptr frees it at the end of
    // each round.
    std::unique_ptr<Message> entry(
        reflection_->GetMessageFactory()->GetPrototype(f->message_type())->New());
    c.fill(entry.get(), entry->GetReflection(), Key(f), Value(f));
    EXPECT_EQ(entry->SerializeAsString(), c.bytes) << c.field;
  }
}

TEST_F(MapFieldTest, ParserWriteKeepsEntriesOfTheRepeatedView) {
  MapAll m;
  // At this point the entry exists only in the mirror. MutableMapForParse has to rebuild the map
  // from it before marking the map modified; otherwise 1 -> 10 would be lost when the mirror is
  // next rebuilt.
  AddI32Entry(&m, 1, 10);
  // What the table parser does for a wrapped map field before it inserts.
  internal::UntypedMapBase* map = m._impl_.i32_i32_.MutableMapForParse();
  // The untyped map knows only the layout of its nodes, so key and value are copied in as raw
  // bytes, the value at the offset the layout gives. The null arena matches m, which is not on
  // one.
  internal::NodeBase* node = map->NewNode(nullptr);
  const int32_t key = 2, value = 20;
  std::memcpy(node->GetVoidKey(), &key, sizeof(key));
  std::memcpy(node->GetVoidValue(map->layout().value_offset), &value,
              sizeof(value));
  // No further marking is needed after the insert: the map was already marked modified when it was
  // handed out, so the next read of the view lists both entries.
  map->InsertReplacing(node);
  EXPECT_THAT(RepeatedView(m), UnorderedElementsAre(Pair(1, 10), Pair(2, 20)));
}

// ============================================================================
// Reflection map accessors

TEST_F(MapFieldTest, InsertLookupDeleteAndIterate) {
  MapAll m;
  const FieldDescriptor* f = F("i32_i32");
  MapValueRef value;
  EXPECT_TRUE(reflection_->InsertOrLookupMapValue(&m, f, Int32Key(1), &value));
  EXPECT_EQ(value.GetInt32Value(), 0);  // inserted in its default state
  value.SetInt32Value(11);
  // A key that is present is only looked up. The call returns false and points value at the stored
  // 11 without resetting it to 0.
  EXPECT_FALSE(reflection_->InsertOrLookupMapValue(&m, f, Int32Key(1), &value));
  EXPECT_EQ(value.GetInt32Value(), 11);
  // The same reference is pointed at another entry here, so the write of 22 goes to key 2 and
  // leaves key 1 at 11.
  ASSERT_TRUE(reflection_->InsertOrLookupMapValue(&m, f, Int32Key(2), &value));
  value.SetInt32Value(22);
  EXPECT_THAT(m.i32_i32(), UnorderedElementsAre(Pair(1, 11), Pair(2, 22)));

  MapValueConstRef found;
  EXPECT_TRUE(reflection_->LookupMapValue(m, f, Int32Key(2), &found));
  EXPECT_EQ(found.GetInt32Value(), 22);
  EXPECT_FALSE(reflection_->LookupMapValue(m, f, Int32Key(3), &found));
  EXPECT_TRUE(reflection_->ContainsMapKey(m, f, Int32Key(1)));
  EXPECT_EQ(Iterated(m), (std::map<int32_t, int32_t>{{1, 11}, {2, 22}}));

  // Mutable iteration changes values in place.
  for (MapIterator it = reflection_->MapBegin(&m, f),
                   end = reflection_->MapEnd(&m, f);
       it != end; ++it) {
    // MapBegin has already marked the map modified, so writing through the reference is enough.
    // Only values change, no entries are added or removed, and the iteration and end stay valid.
    it.MutableValueRef()->SetInt32Value(it.GetValueRef().GetInt32Value() + 1);
  }
  EXPECT_THAT(m.i32_i32(), UnorderedElementsAre(Pair(1, 12), Pair(2, 23)));

  EXPECT_TRUE(reflection_->DeleteMapValue(&m, f, Int32Key(1)));
  EXPECT_FALSE(reflection_->DeleteMapValue(&m, f, Int32Key(1)));
  EXPECT_EQ(reflection_->MapSize(m, f), 1);
  EXPECT_THAT(RepeatedView(m), UnorderedElementsAre(Pair(2, 23)));
}

// Covers string, bool, int32 and uint64 keys with string, double, enum, bytes and message values:
// first written through map references, then carried over to a second message entry by entry.
TEST_F(MapFieldTest, EveryKeyAndValueKind) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    MapAll* m = Arena::Create<MapAll>(a);
    MapValueRef v;
    // v is pointed at a value of another type by each insert, so the setter that follows has to
    // match the field just named; any other setter would stop the process.
    reflection_->InsertOrLookupMapValue(m, F("str_str"), StringKey("a"), &v);
    v.SetStringValue("alpha");
    MapKey t;
    t.SetBoolValue(true);
    reflection_->InsertOrLookupMapValue(m, F("bool_dbl"), t, &v);
    v.SetDoubleValue(2.5);
    reflection_->InsertOrLookupMapValue(m, F("i32_color"), Int32Key(4), &v);
    v.SetEnumValue(kestrium_map_test::MAP_BLUE);
    MapKey big;
    // Lies above the 32-bit range, so a key cut to 32 bits anywhere on the way would turn into 0
    // and the lookups below would miss it.
    big.SetUInt64Value(uint64_t{1} << 40);
    reflection_->InsertOrLookupMapValue(m, F("u64_bytes"), big, &v);
    // Bytes values share the string accessors. The explicit length keeps the leading zero byte.
    v.SetStringValue(std::string("\0\1", 2));
    reflection_->InsertOrLookupMapValue(m, F("i32_leaf"), Int32Key(9), &v);
    static_cast<MapLeaf*>(v.MutableMessageValue())->set_num(99);

    EXPECT_EQ(m->str_str().at("a"), "alpha");
    EXPECT_EQ(m->bool_dbl().at(true), 2.5);
    EXPECT_EQ(m->i32_color().at(4), kestrium_map_test::MAP_BLUE);
    EXPECT_EQ(m->u64_bytes().at(uint64_t{1} << 40), std::string("\0\1", 2));
    EXPECT_EQ(m->i32_leaf().at(9).num(), 99);

    // Through the repeated view and back, every kind survives.
    MapAll* copy = Arena::Create<MapAll>(a);
    for (const char* name :
         {"str_str", "bool_dbl", "i32_color", "u64_bytes", "i32_leaf"}) {
      const FieldDescriptor* f = F(name);
      // Fatal, because the copy below reads entry 0.
      ASSERT_EQ(reflection_->FieldSize(*m, f), 1) << name;
      // Adding to the view leaves the map of copy stale, so the typed reads after the loop make it
      // rebuild from these entries.
      reflection_->AddMessage(copy, f)->CopyFrom(
          reflection_->GetRepeatedMessage(*m, f, 0));
    }
    EXPECT_EQ(copy->str_str().at("a"), "alpha");
    EXPECT_EQ(copy->bool_dbl().at(true), 2.5);
    EXPECT_EQ(copy->i32_color().at(4), kestrium_map_test::MAP_BLUE);
    EXPECT_EQ(copy->u64_bytes().at(uint64_t{1} << 40), std::string("\0\1", 2));
    EXPECT_EQ(copy->i32_leaf().at(9).num(), 99);

    MapValueConstRef c;
    ASSERT_TRUE(reflection_->LookupMapValue(*copy, F("i32_leaf"), Int32Key(9),
                                            &c));
    EXPECT_EQ(static_cast<const MapLeaf&>(c.GetMessageValue()).num(), 99);
    // Only the heap round deletes; in the other round both messages belong to the arena and are
    // freed with it.
    if (a == nullptr) {
      delete m;
      delete copy;
    }
  }
}

TEST_F(MapFieldTest, WholeMessageOperations) {
  MapAll a;
  (*a.mutable_i32_i32())[1] = 10;
  (*a.mutable_i32_i32())[2] = 20;
  MapAll b;
  (*b.mutable_i32_i32())[2] = 200;
  // Before the new entry is appended, the mirror is built from the map, so it holds 2 -> 200 and
  // then 3 -> 300. A merge that read the stale map would miss key 3.
  AddI32Entry(&b, 3, 300);  // b's map is stale

  // Merge map to map: b's values replace a's for equal keys.
  a.MergeFrom(b);
  EXPECT_THAT(a.i32_i32(),
              UnorderedElementsAre(Pair(1, 10), Pair(2, 200), Pair(3, 300)));
  EXPECT_THAT(RepeatedView(a), UnorderedElementsAre(Pair(1, 10), Pair(2, 200),
                                                    Pair(3, 300)));

  // Swap within the heap and across arenas.
  reflection_->Swap(&a, &b);
  EXPECT_THAT(a.i32_i32(), UnorderedElementsAre(Pair(2, 200), Pair(3, 300)));
  EXPECT_EQ(b.i32_i32().size(), 3u);
  Arena arena;
  MapAll* on_arena = Arena::Create<MapAll>(&arena);
  // The content to be swapped is present only in the repeated view, so the swap has to bring the
  // map up to date before it copies entries between heap and arena.
  AddI32Entry(on_arena, 7, 70);
  reflection_->Swap(&a, on_arena);
  EXPECT_THAT(a.i32_i32(), UnorderedElementsAre(Pair(7, 70)));
  EXPECT_THAT(RepeatedView(*on_arena),
              UnorderedElementsAre(Pair(2, 200), Pair(3, 300)));

  // Copy, space and clearing.
  MapAll c;
  c.CopyFrom(b);
  EXPECT_THAT(c.i32_i32(), UnorderedElementsAre(Pair(1, 10), Pair(2, 200),
                                               Pair(3, 300)));
  // sizeof covers the message object alone, so a larger result shows that memory held outside it
  // is counted.
  EXPECT_GT(reflection_->SpaceUsedLong(c), sizeof(MapAll));
  std::vector<const FieldDescriptor*> listed;
  reflection_->ListFields(c, &listed);
  EXPECT_THAT(listed, ::testing::ElementsAre(F("i32_i32")));
  reflection_->ClearField(&c, F("i32_i32"));
  EXPECT_EQ(reflection_->MapSize(c, F("i32_i32")), 0);
  EXPECT_EQ(reflection_->FieldSize(c, F("i32_i32")), 0);
  // Filled again because ClearField has just emptied it; Clear would otherwise have nothing to
  // remove.
  c.CopyFrom(b);
  c.Clear();
  EXPECT_TRUE(c.i32_i32().empty());
  EXPECT_TRUE(RepeatedView(c).empty());
}

// ============================================================================
// Initialization and unknown fields

TEST_F(MapFieldTest, IsInitializedChecksTheValuesOfAStaleMap) {
  MapAll m;
  const FieldDescriptor* f = F("str_needy");
  // Through the repeated view only: the map is stale.
  Message* entry = reflection_->AddMessage(&m, f);
  entry->GetReflection()->SetString(entry, Key(f), "x");
  // Called for its effect: it creates the value message, whose required field stays unset.
  entry->GetReflection()->MutableMessage(entry, Value(f));  // needed missing
  EXPECT_FALSE(m._impl_.str_needy_.IsMapValid());
  // The stale map is still empty, and checking it as it stands would give true. The right answer
  // needs the entry that is only in the view.
  EXPECT_FALSE(m.IsInitialized());

  // A later entry of the key replaces the incomplete value.
  entry = reflection_->AddMessage(&m, f);
  entry->GetReflection()->SetString(entry, Key(f), "x");
  static_cast<MapNeedy*>(entry->GetReflection()->MutableMessage(entry, Value(f)))
      ->set_needed(1);
  // The incomplete first entry is still listed in the view, but the rebuilt map keeps only the
  // later value of "x". The result follows the map.
  EXPECT_TRUE(m.IsInitialized());
  EXPECT_EQ(m.InitializationErrorString(), "");

  (*m.mutable_str_needy())["y"];
  // The subscript alone inserted "y" with a default value, which lacks the required field.
  EXPECT_FALSE(m.IsInitialized());
  std::vector<std::string> errors;
  m.FindInitializationErrors(&errors);
  // The index depends on the iteration order of the map, which is not fixed, so either 0 or 1 is
  // accepted.
  EXPECT_THAT(errors, ::testing::ElementsAre(::testing::MatchesRegex(
                          "str_needy\\[[01]\\]\\.value\\.needed")));
}

TEST_F(MapFieldTest, DiscardUnknownFieldsReachesValuesOfAStaleMap) {
  MapAll m;
  const FieldDescriptor* f = F("i32_leaf");
  Message* entry = reflection_->AddMessage(&m, f);
  entry->GetReflection()->SetInt32(entry, Key(f), 1);
  Message* leaf = entry->GetReflection()->MutableMessage(entry, Value(f));
  leaf->GetReflection()->MutableUnknownFields(leaf)->AddVarint(50, 5);
  // This one sits in the entry itself, beside key and value. The map has no place for it, so it
  // disappears once the view is rebuilt from the map.
  entry->GetReflection()->MutableUnknownFields(entry)->AddVarint(60, 6);

  // Cleaning the values is not enough: the map must also be marked modified, or the old entries
  // would still be served by the view with their unknown fields.
  m.DiscardUnknownFields();
  ASSERT_EQ(m.i32_leaf().size(), 1u);
  EXPECT_TRUE(m.i32_leaf().at(1).GetUnknownFields().empty());
  // The view is rebuilt from the cleaned map: no unknown fields return.
  const Message& rebuilt = reflection_->GetRepeatedMessage(m, f, 0);
  EXPECT_TRUE(rebuilt.GetReflection()->GetUnknownFields(rebuilt).empty());
  const Message& value =
      rebuilt.GetReflection()->GetMessage(rebuilt, Value(f));
  EXPECT_TRUE(value.GetReflection()->GetUnknownFields(value).empty());
}

TEST_F(MapFieldTest, ParsedEntryWithUnknownClosedEnumGoesWholeToUnknownFields) {
  MapAll m;
  const FieldDescriptor* f = F("i32_color");
  const Message* prototype =
      MapAll::default_instance().GetReflection()->GetMessageFactory()
          ->GetPrototype(f->message_type());
  std::unique_ptr<Message> entry(prototype->New());
  const Reflection* r = entry->GetReflection();
  // The key is set so that the test can see it travel with the undefined value into the unknown
  // fields instead of being dropped.
  r->SetInt32(entry.get(), Key(f), 5);
  // A number the closed enum does not define lands in the entry's unknown
  // fields, as the reflection-driven parser leaves it.
  r->SetEnumValue(entry.get(), Value(f), 7);
  internal::AddParsedMapEntry(&m, f, *entry);
  EXPECT_EQ(reflection_->MapSize(m, f), 0);
  const UnknownFieldSet& unknown = m.GetUnknownFields();
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 4);
  EXPECT_EQ(unknown.field(0).length_delimited(), std::string("\x08\x05\x10\x07"));

  // A defined value goes to the map; a later entry of its key wins.
  entry->Clear();
  // The entry can be reused because AddParsedMapEntry takes it by const reference. The Clear above
  // also removed the unknown number 7, which would otherwise still be there.
  r->SetInt32(entry.get(), Key(f), -1);
  r->SetEnumValue(entry.get(), Value(f), kestrium_map_test::MAP_GREEN);
  internal::AddParsedMapEntry(&m, f, *entry);
  // The key is still -1 from before, so the second call replaces green with blue under the same
  // key.
  r->SetEnumValue(entry.get(), Value(f), kestrium_map_test::MAP_BLUE);
  internal::AddParsedMapEntry(&m, f, *entry);
  EXPECT_THAT(m.i32_color(),
              UnorderedElementsAre(Pair(-1, kestrium_map_test::MAP_BLUE)));

  // Keys keep their declared wire form (a string key here).
  const FieldDescriptor* sf = F("str_needy");
  std::unique_ptr<Message> needy_entry(
      reflection_->GetMessageFactory()->GetPrototype(sf->message_type())->New());
  // Only the key is set. An entry without a value still adds its key, with the value in its
  // default state.
  needy_entry->GetReflection()->SetString(needy_entry.get(), Key(sf), "n");
  internal::AddParsedMapEntry(&m, sf, *needy_entry);
  EXPECT_EQ(m.str_needy().count("n"), 1u);
}

// ============================================================================
// Concurrency

// Eight threads read one stale map at once through const reflection; each
// sees the same contents, and the views are rebuilt once.
TEST_F(MapFieldTest, EightThreadsReadAStaleMap) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  // The two rounds race on different work: rebuilding the map from a modified mirror, and
  // installing a first payload and building the mirror from the map.
  for (bool map_stale : {true, false}) {
    MapAll m;
    std::map<int32_t, int32_t> expected;
    if (map_stale) {
      // The repeated view was modified: every key twice, the later wins.
      for (int k = 0; k < kKeys; ++k) AddI32Entry(&m, k, -k);
      // After both loops the view has 400 entries for 200 keys. Key 5, for example, is listed with
      // -5 and later with 15, and only 15 may be seen through the map.
      for (int k = 0; k < kKeys; ++k) AddI32Entry(&m, k, k * 3);
    } else {
      // No payload yet: the readers race to install it.
      for (int k = 0; k < kKeys; ++k) (*m.mutable_i32_i32())[k] = k * 3;
    }
    for (int k = 0; k < kKeys; ++k) expected[k] = k * 3;

    const MapAll& cm = m;
    const FieldDescriptor* f = F("i32_i32");
    std::atomic<int> ready{0};
    // Each thread writes only its own element, and the results are read after the joins, so no
    // lock is needed.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until all eight threads have counted themselves in, so that their first reads fall
        // as close together as possible.
        while (ready.load() < kThreads) {
        }
        int& bad = failures[t];
        // With eight threads each kind of reader runs twice, so equal and different operations
        // meet on the same field.
        switch (t % 4) {
          case 0:
            bad += reflection_->MapSize(cm, f) != kKeys;
            break;
          case 1: {
            MapValueConstRef v;
            for (int k = 0; k < kKeys; ++k) {
              // The short circuit matters: v is read only after a successful lookup, since using a
              // reference that was never set stops the process.
              bad += !reflection_->LookupMapValue(cm, f, Int32Key(k), &v) ||
                     v.GetInt32Value() != k * 3;
            }
            break;
          }
          case 2:
            bad += Iterated(cm) != expected;
            break;
          default: {
            // The repeated view, built from the map when that is current.
            std::map<int32_t, int32_t> seen;
            for (const auto& kv : RepeatedView(cm)) seen[kv.first] = kv.second;
            // With a stale map the view lists its own 400 entries, and the check is that they
            // cover 200 distinct keys. In the other round the view is built from the map and is
            // compared in full.
            bad += map_stale ? seen.size() != kKeys : seen != expected;
            break;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_THAT(failures, ::testing::Each(0)) << "map_stale=" << map_stale;
    // Counts keys and not entries, so it is 200 in both rounds, also where the view lists 400.
    EXPECT_EQ(m.i32_i32().size(), static_cast<size_t>(kKeys));
  }
}

// ============================================================================
// Usage errors

std::string MapTypeError(absl::string_view method, absl::string_view expected,
                         absl::string_view actual) {
  // Mirrors the wording of the fatal message, so a change to that text has to be made here as
  // well.
  return Literal(absl::StrCat("Kestrium map usage error:\n", method,
                              " type does not match\n  Expected : ", expected,
                              "\n  Actual   : ", actual));
}

// Google Test runs suites whose names end in DeathTest before the others, so these child processes
// start before the concurrency test has created threads.
TEST_F(MapFieldDeathTest, TypedAccessOfTheWrongTypeStops) {
  MapKey key = StringKey("s");
  // The statement runs in a child process, so stopping there leaves key and the rest of this test
  // untouched.
  EXPECT_DEATH(key.GetInt32Value(),
               MapTypeError("MapKey::GetInt32Value", "int32", "string"));
  EXPECT_DEATH(Int32Key(1).GetStringValue(),
               MapTypeError("MapKey::GetStringValue", "string", "int32"));
  EXPECT_DEATH(MapKey().type(),
               Literal("MapKey::type MapKey is not initialized. Call set "
                       "methods to initialize MapKey."));
  // The getter asks for the stored type before comparing it. An unset reference therefore stops in
  // type(), and the message names that method and not GetInt32Value.
  EXPECT_DEATH(MapValueConstRef().GetInt32Value(),
               Literal("MapValueConstRef::type MapValueConstRef is not "
                       "initialized."));

  MapAll m;
  MapValueRef value;
  reflection_->InsertOrLookupMapValue(&m, F("i32_i32"), Int32Key(1), &value);
  // Enum and int32 values are both stored as int32_t, so the write would fit in memory; only the
  // recorded type tells them apart.
  EXPECT_DEATH(value.SetEnumValue(1),
               MapTypeError("MapValueRef::SetEnumValue", "enum", "int32"));
  // The getter is inherited, so the error names MapValueConstRef although value is a MapValueRef.
  EXPECT_DEATH(value.GetMessageValue(),
               MapTypeError("MapValueConstRef::GetMessageValue", "message",
                            "int32"));
}

TEST_F(MapFieldDeathTest, MapAccessorsOnOtherFieldsStop) {
  MapAll m;
  // Builds the expected text for a given accessor. Message type and field are fixed, because each
  // check below uses the same non-map field of MapAll.
  auto error = [](absl::string_view method) {
    return Literal(absl::StrCat(
        "Kestrium reflection usage error:\n"
        "  Method      : orvane::kestrium::Reflection::",
        method,
        "\n  Message type: kestrium_map_test.MapAll\n"
        "  Field       : kestrium_map_test.MapAll.plain\n"
        "  Problem     : Field is not a map field."));
  };
  const FieldDescriptor* plain = F("plain");
  EXPECT_DEATH(reflection_->MapSize(m, plain), error("MapSize"));
  EXPECT_DEATH(reflection_->ContainsMapKey(m, plain, Int32Key(1)),
               error("ContainsMapKey"));
  MapValueRef v;
  EXPECT_DEATH(reflection_->InsertOrLookupMapValue(&m, plain, Int32Key(1), &v),
               error("InsertOrLookupMapValue"));
  EXPECT_DEATH(reflection_->ConstMapBegin(&m, plain), error("ConstMapBegin"));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
