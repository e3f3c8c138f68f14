#include "orvane/kestrium/repeated_ptr_field.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;

using StringField = RepeatedPtrField<std::string>;

// Heap and arena fields share every behaviour below; the fixture runs each
// test on both.
class RepeatedPtrFieldTest : public ::testing::TestWithParam<bool> {
 protected:
  Arena* arena() { return GetParam() ? &arena_ : nullptr; }

  Arena arena_;
};

INSTANTIATE_TEST_SUITE_P(HeapAndArena, RepeatedPtrFieldTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Arena" : "Heap";
                         });

TEST(RepeatedPtrFieldLayoutTest, FourWords) {
  EXPECT_EQ(sizeof(internal::RepeatedPtrFieldBase),
            2 * sizeof(void*) + 2 * sizeof(int));
  EXPECT_EQ(sizeof(StringField), sizeof(internal::RepeatedPtrFieldBase));
}

// One element lives in the tagged word; the second creates a pointer array
// of capacity 2, which then grows to 2c + 2.
TEST_P(RepeatedPtrFieldTest, CapacitySequence) {
  StringField f(arena());
  EXPECT_EQ(f.Capacity(), 1);
  f.Add("a");
  EXPECT_EQ(f.Capacity(), 1);
  EXPECT_EQ(f.SpaceUsedExcludingSelfLong(),
            internal::GenericTypeHandler<std::string>::SpaceUsedLong(f[0]));
  std::vector<int> capacities = {f.Capacity()};
  for (int i = 1; i < 30; ++i) {
    f.Add(std::to_string(i));
    if (capacities.back() != f.Capacity()) capacities.push_back(f.Capacity());
  }
  EXPECT_THAT(capacities, ElementsAre(1, 2, 6, 14, 30));
  EXPECT_EQ(f[29], "29");
  f.Reserve(100);
  EXPECT_EQ(f.Capacity(), 100);
}

TEST_P(RepeatedPtrFieldTest, ClearKeepsElementsForReuse) {
  StringField f(arena());
  std::string* first = f.Add();
  first->assign(100, 'x');
  std::string* second = f.Add();
  f.Clear();
  EXPECT_EQ(f.size(), 0);
  EXPECT_EQ(f.ClearedCount(), 2);
  std::string* again = f.Add();
  EXPECT_EQ(again, first);
  EXPECT_TRUE(again->empty());
  EXPECT_GE(again->capacity(), 100u);  // cleared, capacity kept
  f.Add("y");
  EXPECT_EQ(&f[1], second);
  EXPECT_EQ(f.ClearedCount(), 0);

  // The single-element form reuses too.
  StringField g(arena());
  std::string* only = g.Add();
  g.RemoveLast();
  EXPECT_EQ(g.Add(), only);
}

TEST_P(RepeatedPtrFieldTest, MergeFromReusesClearedElements) {
  StringField from;
  for (const char* s : {"a", "b", "c"}) from.Add(s);
  StringField f(arena());
  std::string* kept = f.Add();
  f.Clear();
  f.MergeFrom(from);
  EXPECT_THAT(f, ElementsAre("a", "b", "c"));
  EXPECT_EQ(&f[0], kept);
  f.MergeFrom(f);
  EXPECT_THAT(f, ElementsAre("a", "b", "c", "a", "b", "c"));
  f.CopyFrom(from);
  EXPECT_THAT(f, ElementsAre("a", "b", "c"));
  EXPECT_EQ(f.ClearedCount(), 3);
}

TEST_P(RepeatedPtrFieldTest, RemovingElements) {
  StringField f(arena());
  for (const char* s : {"0", "1", "2", "3", "4", "5"}) f.Add(s);
  f.DeleteSubrange(1, 2);
  EXPECT_THAT(f, ElementsAre("0", "3", "4", "5"));
  auto it = f.erase(f.begin() + 2);
  EXPECT_EQ(*it, "5");
  EXPECT_THAT(f, ElementsAre("0", "3", "5"));
  f.SwapElements(0, 2);
  EXPECT_THAT(f, ElementsAre("5", "3", "0"));

  std::string* extracted[2];
  f.ExtractSubrange(0, 2, extracted);
  EXPECT_THAT(f, ElementsAre("0"));
  EXPECT_EQ(*extracted[0], "5");
  EXPECT_EQ(*extracted[1], "3");
  // Extracted elements are heap objects the caller owns, on any field.
  delete extracted[0];
  delete extracted[1];

  // Removing the only element of the single-element form.
  StringField g(arena());
  g.Add("x");
  g.DeleteSubrange(0, 1);
  EXPECT_TRUE(g.empty());
  EXPECT_EQ(g.ClearedCount(), 0);
}

TEST_P(RepeatedPtrFieldTest, ReleaseLastHandsOverHeapObjects) {
  StringField f(arena());
  for (const char* s : {"a", "b", "c"}) f.Add(s);
  std::string* last = &f[2];
  std::string* released = f.ReleaseLast();
  EXPECT_EQ(*released, "c");
  // A heap field hands over the element itself, an arena field a copy.
  EXPECT_EQ(released == last, arena() == nullptr);
  delete released;

  // A cleared element fills the hole that the released one leaves.
  std::string* b = &f[1];
  f.RemoveLast();
  ASSERT_EQ(f.ClearedCount(), 1);
  std::string* unsafe = f.UnsafeArenaReleaseLast();
  EXPECT_EQ(*unsafe, "a");
  EXPECT_EQ(f.size(), 0);
  EXPECT_EQ(f.ClearedCount(), 1);
  EXPECT_EQ(f.Add(), b);
  if (arena() == nullptr) delete unsafe;
}

TEST_P(RepeatedPtrFieldTest, AddAllocatedTakesOwnership) {
  StringField f(arena());
  // Heap strings given to an arena field are deleted by the arena (the
  // sanitizer run checks that nothing leaks).
  f.AddAllocated(new std::string("a"));
  f.AddAllocated(new std::string("b"));
  f.Add("c");
  f.RemoveLast();  // a cleared element at the insertion point
  f.AddAllocated(new std::string("d"));
  EXPECT_THAT(f, ElementsAre("a", "b", "d"));
  EXPECT_EQ(f.ClearedCount(), 1);
  // When the array is full, the cleared element gives way.
  while (f.size() + f.ClearedCount() < f.Capacity()) f.Add("e");
  f.RemoveLast();
  const int capacity = f.Capacity();
  f.AddAllocated(new std::string("f"));
  EXPECT_EQ(f.Capacity(), capacity);
  EXPECT_EQ(f[f.size() - 1], "f");
}

TEST_P(RepeatedPtrFieldTest, SwapAcrossArenasKeepsOwnership) {
  Arena other_arena;
  for (Arena* other : {static_cast<Arena*>(nullptr), &other_arena}) {
    StringField x(arena()), y(other);
    x.Add("x1");
    x.Add("x2");
    y.Add("y1");
    x.Swap(&y);
    EXPECT_THAT(x, ElementsAre("y1"));
    EXPECT_THAT(y, ElementsAre("x1", "x2"));
    EXPECT_EQ(x.GetArena(), arena());
    EXPECT_EQ(y.GetArena(), other);
  }
  // The same arena exchanges the arrays.
  StringField a(arena()), b(arena());
  a.Add("a");
  std::string* a_element = &a[0];
  a.Swap(&b);
  EXPECT_EQ(&b[0], a_element);
  EXPECT_TRUE(a.empty());
}

TEST_P(RepeatedPtrFieldTest, CopyAndMove) {
  StringField f(arena());
  f.Add("a");
  f.Add("b");
  StringField copy(f);
  EXPECT_THAT(copy, ElementsAre("a", "b"));
  std::string* first = &f[0];
  StringField moved(std::move(f));
  EXPECT_THAT(moved, ElementsAre("a", "b"));
  // A heap field's elements move with it; an arena field's are copied.
  EXPECT_EQ(&moved[0] == first, arena() == nullptr);
  StringField on_arena(arena(), moved);
  EXPECT_EQ(on_arena.GetArena(), arena());
  EXPECT_THAT(on_arena, ElementsAre("a", "b"));
}

TEST(RepeatedPtrFieldIteratorTest, IteratorsAndAlgorithms) {
  StringField f;
  for (const char* s : {"c", "a", "b"}) f.Add(s);
  std::sort(f.begin(), f.end());
  EXPECT_THAT(f, ElementsAre("a", "b", "c"));
  std::reverse(f.pointer_begin(), f.pointer_end());
  EXPECT_THAT(f, ElementsAre("c", "b", "a"));
  const StringField& cf = f;
  StringField::const_iterator it = f.begin();  // non-const to const
  EXPECT_EQ(it, cf.begin());
  EXPECT_EQ(cf.end() - cf.begin(), 3);
  EXPECT_EQ(*(cf.rbegin()), "a");
  const std::vector<std::string> values(cf.begin(), cf.end());
  StringField from_range(values.begin(), values.end());
  EXPECT_THAT(from_range, ElementsAre("c", "b", "a"));
}

TEST(RepeatedPtrFieldArenaTest, ArenaStringsComeFromStringBlocks) {
  Arena arena;
  auto* f = Arena::Create<StringField>(&arena);
  EXPECT_EQ(f->GetArena(), &arena);
  f->Add(std::string(200, 'z'));  // the string's own buffer is heap memory
  f->Add("short");
  // Nothing is registered for cleanup: the string blocks destroy their
  // strings, and the field itself needs no destructor.
  EXPECT_TRUE(arena.impl().PeekCleanupListForTesting().empty());
}

TEST(RepeatedPtrFieldDeathTest, ReserveWhoseByteSizeWrapsIsFatal) {
  const size_t wrapping = std::numeric_limits<size_t>::max() / sizeof(void*) + 1;
  if (wrapping > static_cast<size_t>(std::numeric_limits<int>::max())) {
    GTEST_SKIP() << "size_t is too wide for an int capacity to wrap";
  }
  for (bool on_arena : {false, true}) {
    EXPECT_DEATH(
        {
          Arena arena;
          StringField f(on_arena ? &arena : nullptr);
          f.Add("a");
          f.Add("b");
          f.Reserve(static_cast<int>(wrapping));
        },
        "Requested size is too large to fit into size_t.");
  }
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
