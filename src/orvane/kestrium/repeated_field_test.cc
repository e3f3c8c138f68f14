#include "orvane/kestrium/repeated_field.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Capacities seen while adding elements one at a time, each recorded when it
// changes.
template <typename T>
std::vector<int> GrowthSequence(RepeatedField<T>& field, int count) {
  std::vector<int> capacities;
  for (int i = 0; i < count; ++i) {
    field.Add(T{});
    if (capacities.empty() || capacities.back() != field.Capacity()) {
      capacities.push_back(field.Capacity());
    }
  }
  return capacities;
}

TEST(RepeatedFieldTest, LayoutIsOnePointerAndTwoInts) {
  EXPECT_EQ(sizeof(RepeatedField<int32_t>), sizeof(void*) + 2 * sizeof(int));
  EXPECT_EQ(sizeof(RepeatedField<double>), sizeof(void*) + 2 * sizeof(int));
}

// Growth doubles the bytes of header plus elements, so every element size
// has its own capacity sequence; heap and arena fields grow alike.
TEST(RepeatedFieldTest, CapacityGrowsByBytes) {
  for (bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena ? "arena" : "heap");
    Arena arena;
    Arena* a = on_arena ? &arena : nullptr;
    RepeatedField<int32_t> i32(a);
    EXPECT_EQ(i32.Capacity(), 0);
    EXPECT_THAT(GrowthSequence(i32, 62), ElementsAre(2, 6, 14, 30, 62));
    RepeatedField<int64_t> i64(a);
    EXPECT_THAT(GrowthSequence(i64, 15), ElementsAre(1, 3, 7, 15));
    RepeatedField<bool> b(a);
    EXPECT_THAT(GrowthSequence(b, 24), ElementsAre(8, 24));
    RepeatedField<double> d(a);
    EXPECT_THAT(GrowthSequence(d, 7), ElementsAre(1, 3, 7));
  }
}

TEST(RepeatedFieldTest, GrowthCapacityRule) {
  struct Case {
    int capacity;
    int new_size;
    size_t element_size;
    int expected;
  };
  const Case cases[] = {
      {0, 1, 4, 2},   {0, 1, 8, 1},     {0, 1, 1, 8},
      {0, 1, 16, 1},  {2, 3, 4, 6},     {8, 9, 1, 24},
      {6, 100, 4, 100},  // a big Reserve goes straight to the request
      {internal::kMaxDoublingCapacity, internal::kMaxDoublingCapacity + 1, 4,
       2 * internal::kMaxDoublingCapacity + 2},
      {internal::kMaxDoublingCapacity + 1, internal::kMaxDoublingCapacity + 2,
       4, std::numeric_limits<int>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::RepeatedFieldGrowthCapacity(c.capacity, c.new_size,
                                                    c.element_size),
              c.expected)
        << c.capacity << " " << c.new_size << " " << c.element_size;
  }
}

TEST(RepeatedFieldTest, BasicOperations) {
  RepeatedField<int> f;
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.data(), nullptr);
  for (int i = 0; i < 10; ++i) f.Add(i);
  EXPECT_EQ(f.size(), 10);
  f.Set(3, 33);
  *f.Mutable(4) = 44;
  f[5] = 55;
  EXPECT_THAT(f, ElementsAre(0, 1, 2, 33, 44, 55, 6, 7, 8, 9));
  f.RemoveLast();
  f.SwapElements(0, 1);
  EXPECT_THAT(f, ElementsAre(1, 0, 2, 33, 44, 55, 6, 7, 8));

  int out[2];
  f.ExtractSubrange(2, 2, out);
  EXPECT_THAT(out, ElementsAre(2, 33));
  EXPECT_THAT(f, ElementsAre(1, 0, 44, 55, 6, 7, 8));
  auto it = f.erase(f.begin() + 1, f.begin() + 3);
  EXPECT_EQ(*it, 55);
  EXPECT_THAT(f, ElementsAre(1, 55, 6, 7, 8));

  const int capacity = f.Capacity();
  f.Truncate(2);
  EXPECT_THAT(f, ElementsAre(1, 55));
  f.Resize(4, 9);
  EXPECT_THAT(f, ElementsAre(1, 55, 9, 9));
  f.Clear();
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.Capacity(), capacity);

  const std::vector<int> values = {5, 6, 7};
  f.Assign(values.begin(), values.end());
  EXPECT_THAT(f, ElementsAreArray(values));
  RepeatedField<int> from_range(values.begin(), values.end());
  EXPECT_THAT(from_range, ElementsAreArray(values));
}

// Arguments that are elements of the field itself must survive the
// reallocation that the call causes.
TEST(RepeatedFieldTest, SelfReferencesSurviveGrowth) {
  RepeatedField<int64_t> f;
  f.Add(7);
  ASSERT_EQ(f.size(), f.Capacity());
  f.Add(f[0]);
  f.Resize(f.Capacity() + 1, f[1]);
  for (int64_t v : f) EXPECT_EQ(v, 7);

  RepeatedField<int> g;
  for (int i = 0; i < 3; ++i) g.Add(i);
  g.MergeFrom(g);
  EXPECT_THAT(g, ElementsAre(0, 1, 2, 0, 1, 2));
  g.CopyFrom(g);
  EXPECT_EQ(g.size(), 6);
}

TEST(RepeatedFieldTest, ReserveAndAddAlreadyReserved) {
  RepeatedField<uint32_t> f;
  f.Reserve(100);
  EXPECT_EQ(f.Capacity(), 100);
  f.Reserve(-1);  // never shrinks
  f.Reserve(10);
  EXPECT_EQ(f.Capacity(), 100);
  uint32_t* p = f.AddNAlreadyReserved(3);
  p[0] = 1;
  p[1] = 2;
  p[2] = 3;
  f.AddAlreadyReserved(4);
  EXPECT_THAT(f, ElementsAre(1, 2, 3, 4));
}

TEST(RepeatedFieldTest, ArenaFieldKeepsArenaInArrayHeader) {
  Arena arena;
  RepeatedField<int> f(&arena);
  EXPECT_EQ(f.GetArena(), &arena);  // short form
  const uint64_t before = arena.SpaceUsed();
  f.Add(1);
  EXPECT_EQ(f.GetArena(), &arena);  // long form: read from the header
  EXPECT_GT(arena.SpaceUsed(), before);

  auto* created = Arena::Create<RepeatedField<int>>(&arena);
  EXPECT_EQ(created->GetArena(), &arena);
  created->Add(2);

  RepeatedField<int> heap;
  heap.Add(1);
  EXPECT_EQ(heap.GetArena(), nullptr);
}

// An arena field that grows gives its old arrays back to the arena, and a
// later array of the same size class reuses one. (The first array given
// back may become the arena's table of free lists instead, so look at the
// second.)
TEST(RepeatedFieldTest, ArenaRecyclesOldArrays) {
  Arena arena;
  RepeatedField<int> f(&arena);
  for (int i = 0; i < 3; ++i) f.Add(i);
  ASSERT_EQ(f.Capacity(), 6);  // 32 bytes with the header
  const int* old_elements = f.data();
  for (int i = 0; i < 4; ++i) f.Add(i);  // regrows to 14
  ASSERT_NE(f.data(), old_elements);
  RepeatedField<int> g(&arena);
  g.Reserve(6);
  EXPECT_EQ(g.data(), old_elements);
}

TEST(RepeatedFieldTest, SwapSameArenaExchangesArrays) {
  for (bool on_arena : {false, true}) {
    Arena arena;
    Arena* a = on_arena ? &arena : nullptr;
    RepeatedField<int> x(a), y(a);
    x.Add(1);
    y.Add(2);
    y.Add(3);
    const int* x_data = x.data();
    const int* y_data = y.data();
    x.Swap(&y);
    EXPECT_THAT(x, ElementsAre(2, 3));
    EXPECT_THAT(y, ElementsAre(1));
    EXPECT_EQ(x.data(), y_data);
    EXPECT_EQ(y.data(), x_data);
  }
}

TEST(RepeatedFieldTest, SwapAcrossArenasKeepsMemoryInPlace) {
  Arena arena1, arena2;
  struct Case {
    Arena* a;
    Arena* b;
  };
  for (const Case& c : {Case{&arena1, &arena2}, Case{&arena1, nullptr},
                        Case{nullptr, &arena2}}) {
    RepeatedField<int> x(c.a), y(c.b);
    for (int i = 0; i < 5; ++i) x.Add(i);
    y.Add(100);
    x.Swap(&y);
    EXPECT_THAT(x, ElementsAre(100));
    EXPECT_THAT(y, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(x.GetArena(), c.a);
    EXPECT_EQ(y.GetArena(), c.b);
    // Swapping back restores both.
    y.Swap(&x);
    EXPECT_THAT(x, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(y.GetArena(), c.b);
  }
}

TEST(RepeatedFieldTest, CopyAndMoveRespectArenas) {
  Arena arena;
  RepeatedField<int> on_arena(&arena);
  on_arena.Add(1);
  on_arena.Add(2);

  RepeatedField<int> copy(on_arena);
  EXPECT_EQ(copy.GetArena(), nullptr);
  EXPECT_THAT(copy, ElementsAre(1, 2));

  // Moving off an arena copies; moving a heap field steals its array.
  RepeatedField<int> moved(std::move(on_arena));
  EXPECT_EQ(moved.GetArena(), nullptr);
  EXPECT_THAT(moved, ElementsAre(1, 2));
  const int* data = moved.data();
  RepeatedField<int> stolen(std::move(moved));
  EXPECT_EQ(stolen.data(), data);

  RepeatedField<int> arena_copy(&arena, stolen);
  EXPECT_EQ(arena_copy.GetArena(), &arena);
  EXPECT_THAT(arena_copy, ElementsAre(1, 2));
  RepeatedField<int> assigned(&arena);
  assigned = std::move(stolen);  // different arenas: copies
  EXPECT_EQ(assigned.GetArena(), &arena);
  EXPECT_THAT(assigned, ElementsAre(1, 2));
}

TEST(RepeatedFieldTest, SpaceUsedCountsHeaderAndCapacity) {
  RepeatedField<int64_t> f;
  EXPECT_EQ(f.SpaceUsedExcludingSelfLong(), 0u);
  f.Reserve(3);
  EXPECT_EQ(f.SpaceUsedExcludingSelfLong(),
            internal::kRepeatedHeaderSize + 3 * sizeof(int64_t));
}

TEST(RepeatedFieldTest, CordElements) {
  const std::string long_value(100, 'x');
  RepeatedField<absl::Cord> heap;
  for (int i = 0; i < 20; ++i) heap.Add(absl::Cord(long_value));
  heap.Truncate(10);
  EXPECT_EQ(heap.size(), 10);
  EXPECT_EQ(heap.Get(9), long_value);

  Arena arena;
  // The arena runs the destructor of a field of cords: the cords' trees are
  // heap memory.
  auto* on_arena = Arena::Create<RepeatedField<absl::Cord>>(&arena);
  on_arena->MergeFrom(heap);
  heap.Swap(on_arena);
  EXPECT_EQ(on_arena->size(), 10);
  EXPECT_EQ(heap.GetArena(), nullptr);
}

TEST(RepeatedFieldDeathTest, ArrayBytesThatWrapAreFatal) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  EXPECT_EQ(internal::RepeatedArrayBytes(8, 4, 3), 24u);
  EXPECT_DEATH(internal::RepeatedArrayBytes(8, 8, kMax / 8 + 1),
               "Requested size is too large to fit into size_t.");
  // The elements fit but adding the header would wrap.
  EXPECT_DEATH(internal::RepeatedArrayBytes(8, 8, (kMax & ~size_t{7}) / 8),
               "Requested size is too large to fit into size_t.");
}

// With a 32-bit size_t, a capacity that fits in `int` can still have a byte
// size that wraps; growth must stop the process instead of allocating short.
TEST(RepeatedFieldDeathTest, ReserveWhoseByteSizeWrapsIsFatal) {
  const size_t wrapping = std::numeric_limits<size_t>::max() / sizeof(int64_t) + 1;
  if (wrapping > static_cast<size_t>(std::numeric_limits<int>::max())) {
    GTEST_SKIP() << "size_t is too wide for an int capacity to wrap";
  }
  for (bool on_arena : {false, true}) {
    EXPECT_DEATH(
        {
          Arena arena;
          RepeatedField<int64_t> f(on_arena ? &arena : nullptr);
          f.Reserve(static_cast<int>(wrapping));
        },
        "Requested size is too large to fit into size_t.");
  }
}

TEST(RepeatedFieldDeathTest, ContractViolations) {
  RepeatedField<int> f;
  f.Add(1);
  EXPECT_DEATH(f.Truncate(2), "new_size >= 0 && new_size <= current_size_");
  EXPECT_DEATH(f.at(1), "Check failed");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
