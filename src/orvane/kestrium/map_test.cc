/*
 * Tests the hash map from two sides: the typed Map interface, and the untyped one that parsing
 * uses, which works on raw nodes. Both act on the same table, so many tests write through one and
 * check through the other. Untyped insertion has a fixed order: NewNode makes a node, the caller
 * writes key and value in place, then InsertReplacing or DiscardNode takes the node over. Many
 * cases run once on the heap and once on an arena, since copying, moving and swapping depend on
 * who owns the memory. The last tests write single map entries as wire bytes and read them back.
 */
#include "orvane/kestrium/map.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/map_field_lite.h"
#include "orvane/kestrium/map_type_handler.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/message_lite_test_util.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Reaches the table state the public interface hides.
struct MapTestPeer {
  // Equals the bucket count when the map holds no entries, which the tests use to tell a cleared
  // table from a used one.
  static map_index_t FirstUsedBucket(const UntypedMapBase& map) {
    return map.first_used_bucket();
  }
  // The address of the bucket array identifies a table: the same pointer before and after an
  // operation shows that the table was kept or handed over, and not rebuilt.
  static NodeBase* const* Buckets(const UntypedMapBase& map) {
    return map.buckets();
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Base = UntypedMapBase;
// The frame's hand-written message in generated shape: an int32 `value`
// (field 1) and bytes `text` (field 3).
using ::kestrium_test::TestChild;

// Gives a reference to the base of the same map, not a copy, so a node inserted through it shows
// up in the typed map at once.
template <typename K, typename V>
UntypedMapBase& U(Map<K, V>& map) {
  return MapAccess::Untyped(map);
}
// Keeps const maps const, and also accepts a temporary map, which the overload above cannot bind.
template <typename K, typename V>
const UntypedMapBase& U(const Map<K, V>& map) {
  return MapAccess::Untyped(map);
}

// Longer than any inline string buffer, so that the characters live on the
// heap and leaks show under AddressSanitizer.
std::string Long(absl::string_view s) {
  return std::string(s) + std::string(40, '.');
}

// ============================================================================
// Growth and shrinking
// ============================================================================

// Default instances of messages hold map fields that are constant
// initialised.
KESTRIUM_CONSTINIT MapFieldLite<std::string, int32_t> constant_field;

TEST(MapTest, EmptyMapUsesSharedTable) {
  // The field is usable straight from constant initialisation; no constructor has to run first.
  EXPECT_EQ(constant_field.size(), 0);
  EXPECT_EQ(MapTestPeer::Buckets(MapAccess::Untyped(constant_field.GetMap())),
            kGlobalEmptyTable);
  Map<int32_t, int32_t> map;
  // An empty map reports one bucket, that of the shared table, with the first used bucket one past
  // it, so a walk has nothing to visit.
  EXPECT_EQ(U(map).bucket_count(), 1u);
  EXPECT_EQ(MapTestPeer::FirstUsedBucket(U(map)), 1u);
  EXPECT_EQ(MapTestPeer::Buckets(U(map)), kGlobalEmptyTable);
  EXPECT_TRUE(map.find(7) == map.end());
  EXPECT_EQ(map.erase(7), 0u);
  map.clear();  // never writes into the shared table
  // The table is shared by empty maps, so an entry left in it would appear in all of them.
  EXPECT_EQ(kGlobalEmptyTable[0], nullptr);
  EXPECT_TRUE(map.begin() == map.end());
}

// The bucket count after each insertion, for typed and parser-style
// insertion alike.
TEST(MapTest, GrowthSequence) {
  // The two maps get the same keys in the same order, so a difference in the counts can only come
  // from the way of inserting.
  Map<int32_t, int32_t> typed;
  Map<int32_t, int32_t> untyped;
  std::vector<uint32_t> typed_counts, untyped_counts;
  for (int i = 1; i <= 25; ++i) {
    typed[i] = i;
    typed_counts.push_back(U(typed).bucket_count());
    // The prototype is null because the value is not a message. The node is not yet in the map;
    // the key must be written before it is inserted, since the key decides the bucket.
    NodeBase* node = U(untyped).NewNode(nullptr);
    *static_cast<int32_t*>(node->GetVoidKey()) = i;
    // True means that the key was new. From here on the map owns the node.
    EXPECT_TRUE(U(untyped).InsertReplacing(node));
    untyped_counts.push_back(U(untyped).bucket_count());
  }
  // Tables of 4 and 8 buckets may fill up completely, while larger ones grow beyond three
  // quarters: 16 buckets take 12 entries and the 13th moves to 32, which take 24 before the 25th
  // moves to 64.
  const std::vector<uint32_t> expected = {
      4,  4,  4,  4,                                   // 1..4
      8,  8,  8,  8,                                   // 5..8
      16, 16, 16, 16,                                  // 9..12
      32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32,  // 13..24
      64};                                             // 25
  EXPECT_EQ(typed_counts, expected);
  EXPECT_EQ(untyped_counts, expected);
}

TEST(MapTest, ShrinksOnInsertionAfterErasure) {
  struct Case {
    int fill;         // entries inserted first
    int keep;         // entries left after erasure
    uint32_t before;  // bucket count after filling (kept by erasure)
    uint32_t after;   // bucket count after one more insertion
  };
  // Here s is the size that the insertion leads to, keep + 1, and k is how often the bucket count
  // is halved. For {9, 2}, nine entries need 16 buckets; seven are erased, the next insertion
  // makes s = 3, which is not above the low cutoff, and 16 >> 1 gives 8. With one entry more kept,
  // s = 4 and the table stays.
  const Case cases[] = {
      {25, 0, 64, 4},   // s = 1: k = 4, 64 >> 4
      {9, 2, 16, 8},    // s = 3 <= 3: k = 1
      {9, 3, 16, 16},   // s = 4 > low cutoff 3: no change
      {5, 0, 8, 4},     // s = 1 <= 2: k = 1
      {5, 3, 8, 8},     // s = 4 > low cutoff 2: no change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fill " << c.fill << " keep " << c.keep);
    Map<int32_t, std::string> map;
    for (int i = 0; i < c.fill; ++i) map[i] = Long("v");
    ASSERT_EQ(U(map).bucket_count(), c.before);
    // Erases from keep upwards, so exactly the keys 0 to keep - 1 remain for the check at the end.
    for (int i = c.keep; i < c.fill; ++i) ASSERT_EQ(map.erase(i), 1u);
    EXPECT_EQ(U(map).bucket_count(), c.before) << "erasure never shrinks";
    // Key 1000 lies outside the filled range, so this is a real insertion; touching a present key
    // would not resize the table.
    map[1000] = Long("new");
    EXPECT_EQ(U(map).bucket_count(), c.after);
    // Every entry survives the move to the new table.
    EXPECT_EQ(map.size(), static_cast<size_t>(c.keep + 1));
    for (int i = 0; i < c.keep; ++i) EXPECT_EQ(map.at(i), Long("v"));
    EXPECT_EQ(map.at(1000), Long("new"));
  }
}

// ============================================================================
// Layouts
// ============================================================================

template <typename K, typename V>
TypeInfo TypedLayout() {
  // The layout follows from the types alone, so an empty map is enough to read it.
  Map<K, V> map;
  return U(map).layout();
}

// One pair of kinds with the layout the typed map reports, and the C++ sizes from which the test
// works out the expected layout on its own.
struct LayoutCase {
  Base::TypeKind key_kind;
  Base::TypeKind value_kind;
  TypeInfo typed;
  size_t key_size;
  size_t value_size;
  size_t value_align;
};

template <typename K, typename V>
LayoutCase MakeCase(Base::TypeKind key_kind, Base::TypeKind value_kind) {
  return {key_kind,  value_kind, TypedLayout<K, V>(),
          sizeof(K), sizeof(V),  alignof(V)};
}

// Adds seven cases for one key type, one for each value kind. Signedness plays no part in a kind:
// int32_t stands for kKind32, and both int64_t and uint64_t are used for kKind64.
template <typename K>
void AddKeyCases(Base::TypeKind key_kind, std::vector<LayoutCase>* cases) {
  cases->push_back(MakeCase<K, bool>(key_kind, Base::kKindBool));
  cases->push_back(MakeCase<K, int32_t>(key_kind, Base::kKind32));
  cases->push_back(MakeCase<K, uint64_t>(key_kind, Base::kKind64));
  cases->push_back(MakeCase<K, float>(key_kind, Base::kKindFloat));
  cases->push_back(MakeCase<K, double>(key_kind, Base::kKindDouble));
  cases->push_back(MakeCase<K, std::string>(key_kind, Base::kKindString));
  cases->push_back(MakeCase<K, TestChild>(key_kind, Base::kKindMessage));
}

// Rounds n up to a multiple of a. AlignUp(9, 8) is 16 / 8 * 8 = 16, and AlignUp(16, 8) is 23 / 8 *
// 8 = 16, so a multiple stays as it is.
size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

TEST(MapTest, DynamicLayoutMatchesTypedLayoutForEveryKindPair) {
  std::vector<LayoutCase> cases;
  AddKeyCases<bool>(Base::kKindBool, &cases);
  AddKeyCases<int32_t>(Base::kKind32, &cases);
  AddKeyCases<int64_t>(Base::kKind64, &cases);
  AddKeyCases<std::string>(Base::kKindString, &cases);
  // Four key types times seven value kinds. The count keeps the loop from passing on a list that
  // is too short.
  ASSERT_EQ(cases.size(), 28u);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kinds " << int{c.key_kind} << "/"
                                    << int{c.value_kind});
    // The prototype is passed for every pair to keep the loop uniform; the scalar calls further
    // down do with null.
    const TypeInfo dynamic = Base::GetTypeInfoDynamic(
        c.key_kind, c.value_kind, &TestChild::default_instance());
    // The key sits right after the 8-byte chain pointer; the value at its
    // own alignment after the key; the node is a multiple of 8.
    const size_t value_offset = AlignUp(8 + c.key_size, c.value_align);
    EXPECT_EQ(dynamic.value_offset, value_offset);
    EXPECT_EQ(dynamic.node_size, AlignUp(value_offset + c.value_size, 8));
    EXPECT_EQ(dynamic.key_kind(), c.key_kind);
    EXPECT_EQ(dynamic.value_kind(), c.value_kind);
    // A node may be written through one view and read through the other, so a different size or
    // offset would make one of them look for the value at the wrong address.
    EXPECT_EQ(dynamic.node_size, c.typed.node_size);
    EXPECT_EQ(dynamic.value_offset, c.typed.value_offset);
    EXPECT_EQ(dynamic.kinds, c.typed.kinds);
  }
  // Fixed points that hold on every platform.
  const TypeInfo i32 = Base::GetTypeInfoDynamic(Base::kKind32, Base::kKind32,
                                                nullptr);
  EXPECT_EQ(i32.node_size, 16);
  EXPECT_EQ(i32.value_offset, 12);
  // Key kind and value kind share this number; the same kind on both sides gives the same hex
  // digit twice.
  EXPECT_EQ(i32.kinds, 0x11);
  const TypeInfo bool_double = Base::GetTypeInfoDynamic(
      Base::kKindBool, Base::kKindDouble, nullptr);
  // The one-byte key ends at 8 + 1 = 9, which is rounded up to 16 for the double; 16 + 8 = 24 is a
  // multiple of 8 already.
  EXPECT_EQ(bool_double.value_offset, 16);
  EXPECT_EQ(bool_double.node_size, 24);
}

// A prototype whose class data claims a value too large for a node.
class HugeMessage final : public MessageLite {
 public:
  void Clear() override {}
  size_t ByteSizeLong() const override { return 0; }
  const ClassData* GetClassData() const override {
    // The class data claims 70000 bytes, more than 16 bits can count (65535), although the object
    // itself is small. Layout computation goes by the claim.
    static const ClassDataLite<5> data = {
        ClassData(this, nullptr, nullptr, nullptr, nullptr,
                  MessageCreator(MessageCreator::kZeroInit, 70000, 8), 0,
                  true),
        "Huge"};
    return data.base();
  }
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream*) const override {
    return target;
  }
};

TEST(MapDeathTest, LayoutOverflowIsFatal) {
  HugeMessage huge;
  // The process must stop while the layout is computed, before a node of that size is allocated.
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      Base::GetTypeInfoDynamic(Base::kKind32, Base::kKindMessage, &huge),
      "value == static_cast<T>\\(value\\)");
}

// ============================================================================
// Insertion semantics
// ============================================================================

TEST(MapTest, InsertReplacingReplacesWhileTypedInsertionKeeps) {
  // The second pass owns an arena made by new. The map lives in the inner block so that it is
  // destroyed before its arena is deleted.
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    SCOPED_TRACE(arena == nullptr ? "heap" : "arena");
    {
      Map<std::string, std::string> map(arena);
      map[Long("k")] = Long("first");

      // Typed insertion of a present key leaves the entry alone.
      auto [it, inserted] = map.try_emplace(Long("k"), Long("second"));
      // On a present key the iterator points at the old entry, so the caller sees the value that
      // was kept and not the one offered.
      EXPECT_FALSE(inserted);
      EXPECT_EQ(it->second, Long("first"));
      EXPECT_FALSE(map.insert({Long("k"), Long("third")}).second);
      EXPECT_FALSE(map.emplace(Long("k"), Long("fourth")).second);
      EXPECT_EQ(map.at(Long("k")), Long("first"));

      // The parser's insertion replaces the whole entry.
      NodeBase* node = U(map).NewNode(nullptr);
      *static_cast<std::string*>(node->GetVoidKey()) = Long("k");
      *static_cast<std::string*>(
          node->GetVoidValue(U(map).layout().value_offset)) = Long("parsed");
      // False reports that the key was present, but the new node has still gone in and taken the
      // place of the old one; the size stays 1.
      EXPECT_FALSE(U(map).InsertReplacing(node));
      EXPECT_EQ(map.size(), 1u);
      EXPECT_EQ(map.at(Long("k")), Long("parsed"));
      // The key string now belongs to the new node, so reading it shows that nothing still points
      // into the replaced entry.
      EXPECT_EQ(map.find(Long("k"))->first, Long("k"));
    }
    // In the heap pass this deletes null, which does nothing.
    delete arena;
  }
}

TEST(MapTest, UntypedLookupSeesTypedKeysOfEitherSign) {
  Map<int32_t, int64_t> signed_map;
  signed_map[-5] = 1;
  signed_map[7] = 2;
  // The untyped lookup takes the address of the raw key bits, so -5 is passed as 4294967291, the
  // same 32 bits. Lookup has to hash and compare bits without regard to sign, or it would miss the
  // entry.
  const uint32_t bits = static_cast<uint32_t>(-5);
  Base::NodeAndBucket found = U(signed_map).FindKey(&bits);
  ASSERT_NE(found.node, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(found.node->GetVoidKey()), -5);

  Map<uint64_t, bool> unsigned_map;
  // The key written below is the largest uint64_t, with all bits set. No value is written on
  // purpose.
  NodeBase* node = U(unsigned_map).NewNode(nullptr);
  *static_cast<uint64_t*>(node->GetVoidKey()) = ~uint64_t{0};
  ASSERT_TRUE(U(unsigned_map).InsertReplacing(node));
  EXPECT_TRUE(unsigned_map.contains(~uint64_t{0}));
  // The value reads false although the test never stored it, so NewNode must hand out scalar
  // values zeroed.
  EXPECT_FALSE(unsigned_map.at(~uint64_t{0}));
}

TEST(MapTest, DiscardedNodesAreReleased) {
  // A node abandoned half-way (as by a failed entry parse) must not leak,
  // on the heap or on an arena.
  Arena arena;
  // The arena is declared outside the loop, so it outlives each map placed on it.
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    Map<std::string, TestChild> map(a);
    // Given a prototype, NewNode returns a node whose string key and message value are already
    // constructed; they are assigned to below, not built in place.
    NodeBase* node = U(map).NewNode(&TestChild::default_instance());
    *static_cast<std::string*>(node->GetVoidKey()) = Long("key");
    // The value is found by the offset in the map's layout; the node itself does not record its
    // types.
    auto* value = static_cast<TestChild*>(
        node->GetVoidValue(U(map).layout().value_offset));
    EXPECT_EQ(value->GetArena(), a);
    value->set_text(Long("partial"));
    // The node was never inserted, so the map's destructor does not know of it. This call has to
    // release the key, the message and its long text on the heap.
    U(map).DiscardNode(node);
    EXPECT_TRUE(map.empty());
  }
}

// ============================================================================
// Typed API
// ============================================================================

TEST(MapTest, ContainerOperations) {
  Map<std::string, int32_t> map;
  EXPECT_TRUE(map.empty());
  map["one"] = 1;
  map[std::string("two")] = 2;
  EXPECT_TRUE(map.insert({"three", 3}).second);
  EXPECT_TRUE(map.emplace("four", 4).second);
  EXPECT_TRUE(map.try_emplace("five", 5).second);
  // "one" is already there, so only "six" is added: 5 + 1 = 6 entries, and the 100 is dropped.
  map.insert({{"six", 6}, {"one", 100}});
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(map.at("one"), 1);
  EXPECT_EQ(map["absent"], 0);  // inserted with its default
  EXPECT_EQ(map.size(), 7u);

  // A string_view works as a lookup key without the caller building a std::string.
  EXPECT_TRUE(map.contains(absl::string_view("two")));
  EXPECT_EQ(map.count("two"), 1u);
  EXPECT_EQ(map.count("zero"), 0u);
  auto range = map.equal_range("three");
  ASSERT_TRUE(range.first != map.end());
  // Keys are unique, so the range of a present key spans one entry; for an absent key both ends
  // are end().
  EXPECT_EQ(std::distance(range.first, range.second), 1);
  EXPECT_TRUE(map.equal_range("zero").first == map.end());

  // The earlier operator[] inserted "absent", so the first erasure removes it and the second finds
  // nothing.
  EXPECT_EQ(map.erase("absent"), 1u);
  EXPECT_EQ(map.erase("absent"), 0u);
  auto it = map.find("two");
  ASSERT_TRUE(it != map.end());
  it->second = 22;
  EXPECT_EQ(map.at("two"), 22);
  // Invalidates the iterator, so it is not used again below.
  map.erase(it);
  EXPECT_FALSE(map.contains("two"));

  const Map<std::string, int32_t>& cmap = map;
  EXPECT_EQ(cmap.at("four"), 4);
  EXPECT_TRUE(cmap.find("two") == cmap.end());
  // The order of iteration is not fixed, so the contents are compared without regard to it.
  EXPECT_THAT(cmap, UnorderedElementsAre(Pair("one", 1), Pair("three", 3),
                                         Pair("four", 4), Pair("five", 5),
                                         Pair("six", 6)));
}

TEST(MapTest, CopyAndMove) {
  Arena arena;
  Map<int32_t, std::string> heap;
  for (int i = 0; i < 20; ++i) heap[i] = Long(std::to_string(i));
  // Copies into a std::map, which is sorted, so that two hash maps compare equal by contents even
  // if they iterate differently.
  auto contents = [](const Map<int32_t, std::string>& m) {
    std::map<int32_t, std::string> out;
    for (const auto& entry : m) out.emplace(entry.first, entry.second);
    return out;
  };
  const std::map<int32_t, std::string> expected = contents(heap);

  Map<int32_t, std::string> copy(heap);
  const std::pair<const int32_t, std::string> first = *heap.begin();
  EXPECT_EQ(first.second, heap.begin()->second);
  // An entry taken from an iterator can be inserted as it is; its key is present in the copy, so
  // nothing changes.
  EXPECT_FALSE(copy.insert(*heap.begin()).second);
  EXPECT_EQ(contents(copy), expected);
  Map<int32_t, std::string>* on_arena =
      Arena::Create<Map<int32_t, std::string>>(&arena);
  *on_arena = heap;
  EXPECT_EQ(contents(*on_arena), expected);

  // Moving a heap map takes its table; moving an arena map copies.
  NodeBase* const* table = MapTestPeer::Buckets(U(copy));
  Map<int32_t, std::string> moved(std::move(copy));
  EXPECT_EQ(MapTestPeer::Buckets(U(moved)), table);
  EXPECT_EQ(contents(moved), expected);
  // The nodes belong to the arena, so a heap map may not adopt them: it would free memory it does
  // not own, or outlive it.
  Map<int32_t, std::string> from_arena(std::move(*on_arena));
  EXPECT_EQ(contents(from_arena), expected);
  EXPECT_EQ(U(from_arena).arena(), nullptr);

  // Assignment across arenas copies; the target keeps its arena.
  Map<int32_t, std::string> target(&arena);
  // Key 99 is outside 0..19, so the comparison below fails if an old entry survives the
  // assignment.
  target[99] = "old";
  target = std::move(moved);
  EXPECT_EQ(contents(target), expected);
  EXPECT_EQ(U(target).arena(), &arena);
  const Map<int32_t, std::string>& alias = target;
  // The alias is const, so this picks copy assignment with source and target the same object.
  // Clearing the target before copying would lose everything.
  target = alias;  // self-assignment keeps everything
  EXPECT_EQ(contents(target), expected);
}

TEST(MapTest, IterationVisitsEveryEntryOnce) {
  Map<uint64_t, int32_t> map;
  std::vector<uint64_t> keys;
  for (uint64_t i = 0; i < 1000; ++i) {
    // The multiplier is odd, so multiplication modulo 2^64 maps different i to different keys: the
    // 1000 keys are distinct and spread over the whole range.
    const uint64_t key = i * 0x9E3779B97F4A7C15u;
    keys.push_back(key);
    map[key] = static_cast<int32_t>(i);
  }
  std::vector<uint64_t> seen;
  for (const auto& entry : map) seen.push_back(entry.first);
  // Both lists are sorted, so a skipped or repeated entry shows up while the order of the walk
  // does not matter.
  std::sort(seen.begin(), seen.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(seen, keys);

  // Erasing through iterators while walking visits the rest exactly once.
  size_t visited = 0;
  for (auto it = map.begin(); it != map.end();) {
    ++visited;
    // After an erasure the old iterator is dead, so the walk goes on from the one erase returns.
    // Of the values 0 to 999 the 500 even ones go.
    it = (it->second % 2 == 0) ? map.erase(it) : std::next(it);
  }
  EXPECT_EQ(visited, 1000u);
  EXPECT_EQ(map.size(), 500u);
  for (const auto& entry : map) EXPECT_EQ(entry.second % 2, 1);
  // Range erase.
  map.erase(map.begin(), map.end());
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.begin() == map.end());
}

// Lists the keys in the order of the walk, unsorted, because the order itself is what the callers
// compare.
std::vector<int32_t> IterationOrder(const Map<int32_t, int32_t>& map) {
  std::vector<int32_t> order;
  for (const auto& entry : map) order.push_back(entry.first);
  return order;
}

// Touching or re-inserting keys that are already present neither resizes the
// table nor moves entries, so the order of iteration stays as it was.
TEST(MapTest, IterationOrderSurvivesInsertsOfExistingKeys) {
  Map<int32_t, int32_t> map;
  for (int32_t i = 0; i < 100; ++i) map[i * 7] = i;
  const std::vector<int32_t> before = IterationOrder(map);
  for (int32_t i = 0; i < 100; ++i) {
    map[i * 7] += 1;
    // The offered value -1 differs from every stored one, so an overwrite could not go unnoticed.
    EXPECT_FALSE(map.insert({i * 7, -1}).second);
    EXPECT_FALSE(map.try_emplace(i * 7, -1).second);
  }
  EXPECT_EQ(IterationOrder(map), before);
  // Key 7 was stored with i = 1 and raised once by the loop; the rejected insertions added
  // nothing.
  EXPECT_EQ(map.at(7), 2);
}

// The bucket of a key depends on the address of the bucket array, so maps
// holding the same keys, inserted in the same order, do not all iterate in
// the same order: callers cannot come to rely on one.
TEST(MapTest, IterationOrderDependsOnTheTable) {
  std::vector<std::vector<int32_t>> orders;
  // The maps are all alive at the same time, so their bucket arrays have different addresses. Made
  // one after another, they could be given the same memory again.
  std::vector<Map<int32_t, int32_t>> maps(16);
  for (Map<int32_t, int32_t>& map : maps) {
    for (int32_t i = 0; i < 64; ++i) map[i] = i;
    orders.push_back(IterationOrder(map));
  }
  std::sort(orders.begin(), orders.end());
  // Sorting brings equal orders together and unique leaves one of each. Two distinct orders among
  // the sixteen are enough; the test does not ask that all differ.
  orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
  EXPECT_GT(orders.size(), 1u);
}

TEST(MapTest, ClearKeepsTheTable) {
  for (bool on_arena : {false, true}) {
    Arena arena;
    Map<std::string, std::string> map(on_arena ? &arena : nullptr);
    // Thirty entries are more than the 24 that 32 buckets take, so the table is well beyond its
    // smallest size and keeping it can be told from starting anew.
    for (int i = 0; i < 30; ++i) map[Long(std::to_string(i))] = Long("v");
    NodeBase* const* table = MapTestPeer::Buckets(U(map));
    const uint32_t buckets = U(map).bucket_count();
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.begin() == map.end());
    EXPECT_EQ(MapTestPeer::Buckets(U(map)), table);
    EXPECT_EQ(U(map).bucket_count(), buckets);
    EXPECT_EQ(MapTestPeer::FirstUsedBucket(U(map)), buckets);
    // The buckets must have been emptied along with the entries; a pointer left behind would be
    // followed by this lookup.
    EXPECT_FALSE(map.contains(Long("3")));
    map[Long("again")] = "x";
    // With a single entry the order is certain, so the ordered matcher will do.
    EXPECT_THAT(map, ElementsAre(Pair(Long("again"), "x")));
  }
}

// ============================================================================
// Merge and swap
// ============================================================================

TEST(MapTest, UntypedMergeReplacesEqualKeys) {
  Map<std::string, std::string> to, from;
  to[Long("a")] = Long("to-a");
  to[Long("b")] = Long("to-b");
  from[Long("b")] = Long("from-b");
  from[Long("c")] = Long("from-c");
  // Only "b" is in both maps, and there the source wins; "a" stays and "c" is added.
  U(to).UntypedMergeFrom(U(from));
  EXPECT_THAT(to, UnorderedElementsAre(Pair(Long("a"), Long("to-a")),
                                       Pair(Long("b"), Long("from-b")),
                                       Pair(Long("c"), Long("from-c"))));
  // Merging copies the nodes, so the source keeps its entries.
  EXPECT_EQ(from.size(), 2u);
  // The temporary binds to the const overload of U and lives until the end of the statement. An
  // empty source changes nothing.
  U(to).UntypedMergeFrom(U(Map<std::string, std::string>()));
  EXPECT_EQ(to.size(), 3u);
}

TEST(MapTest, MergeIntoItselfLeavesTheMapUnchanged) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    SCOPED_TRACE(a == nullptr ? "heap" : "arena");
    Map<int32_t, TestChild> map(a);
    // Enough entries that the copies, were they inserted while walking,
    // would make the table grow under the walk.
    for (int i = 0; i < 12; ++i) {
      map[i].set_value(i);
      map[i].set_text(Long(std::to_string(i)));
    }
    // Twelve entries are as many as 16 buckets take, so one extra insertion would grow the table.
    // Source and target are the same map, and each key gets replaced by a copy of its own entry.
    U(map).UntypedMergeFrom(U(map));
    EXPECT_EQ(map.size(), 12u);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(map.at(i).value(), i);
      EXPECT_EQ(map.at(i).text(), Long(std::to_string(i)));
      EXPECT_EQ(map.at(i).GetArena(), a);
    }
    MapFieldLite<int32_t, TestChild> field(a);
    field.MutableMap()->insert(map.begin(), map.end());
    // Repeats the self-merge through the typed field, which takes a different path from the
    // untyped call above.
    field.MergeFrom(field);
    EXPECT_EQ(field.size(), 12);
    EXPECT_EQ(field.GetMap().at(5).text(), Long("5"));
  }
}

TEST(MapTest, TypedMergeCopiesValues) {
  Arena arena;
  MapFieldLite<std::string, TestChild> to(&arena);
  MapFieldLite<std::string, TestChild> from;
  (*to.MutableMap())["kept"].set_value(1);
  TestChild& overwritten = (*to.MutableMap())["both"];
  overwritten.set_value(2);
  overwritten.set_text("old text");
  (*from.MutableMap())["both"].set_value(3);
  (*from.MutableMap())["new"].set_text(Long("new"));
  // The source is on the heap and the target on an arena, so the values have to be copied; sharing
  // them would tie the arena's map to the life of the source.
  to.MergeFrom(from);
  const auto& m = to.GetMap();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("kept").value(), 1);
  // The value was cleared first, then merged: the old text is gone.
  EXPECT_EQ(m.at("both").value(), 3);
  // A plain merge of messages would have kept the text, since the source never set it.
  EXPECT_EQ(m.at("both").text(), "");
  EXPECT_EQ(m.at("new").text(), Long("new"));
  EXPECT_EQ(m.at("new").GetArena(), &arena);
}

TEST(MapFieldLiteTest, FieldOperations) {
  Arena arena;
  MapFieldLite<int32_t, std::string> a(&arena), b(&arena);
  (*a.MutableMap())[1] = Long("one");
  (*b.MutableMap())[2] = Long("two");
  (*b.MutableMap())[3] = Long("three");
  // The first argument is the arena of the new field and not that of b, so this copy lives on the
  // heap although b does not.
  MapFieldLite<int32_t, std::string> copy(nullptr, b);
  EXPECT_EQ(copy.size(), 2);
  EXPECT_EQ(copy.GetMap().at(3), Long("three"));
  // The field reports just what its map uses and adds nothing of its own.
  EXPECT_EQ(copy.SpaceUsedExcludingSelfLong(),
            MapAccess::Untyped(copy.GetMap()).SpaceUsedExcludingSelfLong());

  // Both fields are on the same arena, so contents can change sides without a copy. Afterwards a
  // holds keys 2 and 3, and b holds key 1.
  a.InternalSwap(&b);
  EXPECT_EQ(a.size(), 2);
  EXPECT_EQ(b.GetMap().at(1), Long("one"));
  copy.Swap(&b);  // heap with arena: entries copied both ways
  EXPECT_EQ(copy.GetMap().at(1), Long("one"));
  // Before the swap copy held two entries and b one, so b now has the two.
  EXPECT_EQ(b.size(), 2);
  b.Clear();
  EXPECT_EQ(b.size(), 0);
}

TEST(MapTest, SwapOnOneArenaExchangesTables) {
  Arena arena;
  Map<int32_t, std::string> a(&arena), b(&arena);
  for (int i = 0; i < 10; ++i) a[i] = Long("a");
  b[100] = Long("b");
  NodeBase* const* table_a = MapTestPeer::Buckets(U(a));
  NodeBase* const* table_b = MapTestPeer::Buckets(U(b));
  a.swap(b);
  // The tables themselves have changed places, so no entry was copied and pointers to values stay
  // valid.
  EXPECT_EQ(MapTestPeer::Buckets(U(a)), table_b);
  EXPECT_EQ(MapTestPeer::Buckets(U(b)), table_a);
  EXPECT_THAT(a, ElementsAre(Pair(100, Long("b"))));
  EXPECT_EQ(b.size(), 10u);
}

TEST(MapTest, SwapAcrossArenasCopiesAndKeepsArenas) {
  Arena arena1, arena2;
  struct Case {
    Arena* first;
    Arena* second;
  };
  // Covers heap with arena in both directions and two different arenas; one shared arena is the
  // case of the test above.
  for (const Case& c : {Case{nullptr, &arena1}, Case{&arena1, nullptr},
                        Case{&arena1, &arena2}}) {
    Map<std::string, TestChild> a(c.first), b(c.second);
    for (int i = 0; i < 6; ++i) a[Long("a" + std::to_string(i))].set_value(i);
    b[Long("b")].set_text(Long("text"));
    a.swap(b);
    // A map never changes its arena, so only the contents can cross over.
    EXPECT_EQ(U(a).arena(), c.first);
    EXPECT_EQ(U(b).arena(), c.second);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.at(Long("b")).text(), Long("text"));
    // The value must be allocated where its new map lives. One left on the other side would dangle
    // once that arena goes away.
    EXPECT_EQ(a.at(Long("b")).GetArena(), c.first);
    ASSERT_EQ(b.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      const TestChild& p = b.at(Long("a" + std::to_string(i)));
      EXPECT_EQ(p.value(), i);
      EXPECT_EQ(p.GetArena(), c.second);
    }
  }
}

// ============================================================================
// Message values
// ============================================================================

TEST(MapTest, MessageValuesLiveOnTheMapsArena) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    Map<int64_t, TestChild> map(a);
    TestChild& p = map[1];
    EXPECT_EQ(p.GetArena(), a);
    // The class data is shared with the default instance, so the value was built as a real
    // TestChild.
    EXPECT_EQ(p.GetClassData(), TestChild::default_instance().GetClassData());
    p.set_text(Long("one"));
    TestChild source;
    source.set_value(9);
    source.set_text(Long("nine"));
    // The source is a separate heap object; its fields are copied into a value on the map's own
    // arena.
    EXPECT_TRUE(map.try_emplace(9, source).second);
    EXPECT_EQ(map.at(9).text(), Long("nine"));
    EXPECT_EQ(map.at(9).value(), 9);
    EXPECT_EQ(map.erase(1), 1u);
    // Parser-style insertion builds the value from the prototype.
    NodeBase* node = U(map).NewNode(&TestChild::default_instance());
    *static_cast<int64_t*>(node->GetVoidKey()) = 9;
    // Key 9 is present, so the entry is replaced by one with a default message, which is why
    // value() falls from 9 to 0.
    EXPECT_FALSE(U(map).InsertReplacing(node));
    EXPECT_EQ(map.at(9).value(), 0);
    EXPECT_EQ(map.at(9).GetArena(), a);
  }
}

// ============================================================================
// Memory accounting
// ============================================================================

TEST(MapTest, SpaceUsedExcludingSelf) {
  Map<int32_t, int32_t> ints;
  for (int i = 0; i < 10; ++i) ints[i] = i;
  const TypeInfo int_layout = U(ints).layout();
  // Ten entries sit in 16 buckets. With 16-byte nodes and 8-byte pointers that makes 10 * 16 + 16
  // * 8 = 288 bytes.
  EXPECT_EQ(U(ints).SpaceUsedExcludingSelfLong(),
            10 * int_layout.node_size + 16 * sizeof(void*));

  Map<std::string, std::string> strings;
  strings["s"] = "t";  // inline buffers: nothing beyond the node
  const size_t base = U(strings).SpaceUsedExcludingSelfLong();
  // One entry leaves the table at its smallest size of 4 buckets.
  EXPECT_EQ(base, U(strings).layout().node_size + 4 * sizeof(void*));
  const std::string key = Long("key");
  std::string& value = strings[key];
  value = Long("value");
  // The stored key is measured, not the local one, because a copy may have another capacity.
  const std::string& stored_key = strings.find(key)->first;
  // The second entry fits the same 4 buckets, so only its node and two character buffers are
  // added, each with one byte for the terminating zero.
  EXPECT_EQ(U(strings).SpaceUsedExcludingSelfLong(),
            base + U(strings).layout().node_size + stored_key.capacity() + 1 +
                value.capacity() + 1);
}

// ============================================================================
// Entry wire helpers
// ============================================================================

// Serializes one entry with `Funcs` into a string of exactly its size.
template <typename Funcs, typename K, typename V>
std::string WriteEntry(int field, const K& key, const V& value) {
  const size_t body = Funcs::ByteSizeLong(key, value);
  // The leading 1 is the size of the entry's tag, which holds for field numbers 1 to 15 only; from
  // 16 on a tag takes two bytes and the buffer would be too small.
  const size_t total = 1 + io::CodedOutputStream::VarintSize32(
                               static_cast<uint32_t>(body)) +
                       body;
  std::string out(total, '\0');
  auto* target = reinterpret_cast<uint8_t*>(&out[0]);
  // The stream writes into a buffer of exactly the computed size, so there is no room to hide a
  // wrong size.
  io::EpsCopyOutputStream stream(target, static_cast<int>(total), false);
  uint8_t* end = Funcs::InternalSerialize(field, key, value, target, &stream);
  EXPECT_FALSE(stream.HadError());
  // Ties the two halves together: the serializer must write as many bytes as ByteSizeLong
  // promised.
  EXPECT_EQ(end, target + total);
  return out;
}

// Reads back an entry written by WriteEntry.
template <typename Funcs, typename K, typename V>
bool ReadEntry(absl::string_view bytes, K* key, V* value) {
  const char* ptr;
  // The constructor points ptr at the start of the input; before that it holds no value.
  ParseContext ctx(100, false, &ptr, bytes);
  uint32_t tag;
  // Reads the entry's own tag. Its field number is not compared with anything, so the caller may
  // have written any field.
  ptr = ReadTag(ptr, &tag);
  if (ptr == nullptr) return false;
  EpsCopyInputStream::LimitToken old;
  // Narrows the input to the length of the entry. The old limit is kept in old and must be handed
  // back when the entry is done.
  ptr = ctx.ReadSizeAndPushLimitAndDepth(ptr, &old);
  while (ptr != nullptr && !ctx.Done(&ptr)) {
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return false;
    // The whole tag is compared, wire type included, so a right field number with a wrong wire
    // type counts as a failure, as does an unknown field.
    if (tag == WireFormatLite::MakeTag(1, Funcs::KeyHandler::kWireType)) {
      ptr = Funcs::KeyHandler::Read(ptr, &ctx, key);
    } else if (tag ==
               WireFormatLite::MakeTag(2, Funcs::ValueHandler::kWireType)) {
      ptr = Funcs::ValueHandler::Read(ptr, &ctx, value);
    } else {
      return false;
    }
  }
  // The limit is popped only if the loop ended with a valid pointer; a null one means that a read
  // failed.
  return ptr != nullptr && ctx.PopLimitAndDepth(old);
}

TEST(MapTypeHandlerTest, EntriesRoundTrip) {
  using WFL = WireFormatLite;
  {
    using Funcs = MapEntryFuncs<WFL::TYPE_INT32, int32_t, WFL::TYPE_STRING,
                                std::string>;
    // The key is sign-extended to 64 bits before it is written, so -1 takes ten bytes: 1 + 10 for
    // the key and 1 + 1 + 1 for the value make 14.
    const std::string bytes = WriteEntry<Funcs>(5, int32_t{-1}, std::string("v"));
    // Tag 5/2, length 14, key -1 as a 10-byte varint, value "v".
    EXPECT_EQ(bytes, std::string("\x2A\x0E\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                 "\xFF\x01\x12\x01v",
                                 16));
    int32_t key = 0;
    std::string value;
    ASSERT_TRUE(ReadEntry<Funcs>(bytes, &key, &value));
    EXPECT_EQ(key, -1);
    EXPECT_EQ(value, "v");
  }
  {
    using Funcs =
        MapEntryFuncs<WFL::TYPE_SINT64, int64_t, WFL::TYPE_DOUBLE, double>;
    // Zigzag turns -2 into 3, so the key takes one byte. The length is 1 + 1 for the key and 1 + 8
    // for the double, 11 or 0x0B.
    const std::string bytes = WriteEntry<Funcs>(1, int64_t{-2}, 1.5);
    // Only the bytes up to the value's tag are compared, 0x11 for field 2 with 64-bit data; the
    // double itself is checked by reading it back.
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x0A\x0B\x08\x03\x11", 5));
    int64_t key = 0;
    double value = 0;
    ASSERT_TRUE(ReadEntry<Funcs>(bytes, &key, &value));
    EXPECT_EQ(key, -2);
    EXPECT_EQ(value, 1.5);
  }
  {
    using Funcs = MapEntryFuncs<WFL::TYPE_BOOL, bool, WFL::TYPE_SFIXED32,
                                int32_t>;
    // The value has a fixed four bytes in little-endian order, so -3 begins with 0xFD. The length
    // is 2 + 5 = 7.
    const std::string bytes = WriteEntry<Funcs>(2, true, int32_t{-3});
    EXPECT_EQ(bytes, std::string("\x12\x07\x08\x01\x15\xFD\xFF\xFF\xFF", 9));
    bool key = false;
    int32_t value = 0;
    ASSERT_TRUE(ReadEntry<Funcs>(bytes, &key, &value));
    EXPECT_TRUE(key);
    EXPECT_EQ(value, -3);
  }
  {
    using Funcs = MapEntryFuncs<WFL::TYPE_UINT64, uint64_t, WFL::TYPE_MESSAGE,
                                TestChild>;
    TestChild payload;
    payload.set_value(1);
    payload.set_text("ab");
    // 300 is 44 + 2 * 128, written as 0xAC 0x02. The expected literal is split before "ab", as the
    // compiler would otherwise read both letters as more hex digits of the escape.
    const std::string bytes = WriteEntry<Funcs>(3, uint64_t{300}, payload);
    // Key 300 takes two bytes; the value is {1: 1, 3: "ab"}.
    EXPECT_EQ(bytes, std::string("\x1A\x0B\x08\xAC\x02\x12\x06\x08\x01\x1A\x02"
                                 "ab",
                                 13));
    uint64_t key = 0;
    TestChild value;
    ASSERT_TRUE(ReadEntry<Funcs>(bytes, &key, &value));
    EXPECT_EQ(key, 300u);
    EXPECT_EQ(value.value(), 1);
    EXPECT_EQ(value.text(), "ab");
  }
}

// In the first input the entry has 3 bytes, of which the key's tag and length use two; the length
// asks for 9 where one is left. In the second the entry length is right, 1 + 10 = 11, so the
// failure can only come from the varint, which may not go on past ten bytes.
TEST(MapTypeHandlerTest, MalformedInputFails) {
  using WFL = WireFormatLite;
  using Funcs =
      MapEntryFuncs<WFL::TYPE_STRING, std::string, WFL::TYPE_INT64, int64_t>;
  std::string key;
  int64_t value;
  // Key length runs past the entry.
  EXPECT_FALSE(ReadEntry<Funcs>(std::string("\x0A\x03\x0A\x09xy", 6), &key,
                                &value));
  // A varint value whose tenth byte keeps its continuation bit.
  EXPECT_FALSE(ReadEntry<Funcs>(
      std::string("\x0A\x0B\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 13),
      &key, &value));
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
