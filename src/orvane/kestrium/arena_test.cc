#include "orvane/kestrium/arena.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/serial_arena.h"
#include "orvane/kestrium/thread_safe_arena.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using internal::SerialArena;
using internal::StringBlock;
using internal::ThreadSafeArena;

constexpr size_t kHeader = SerialArena::kBlockHeaderSize;

// Arena-aware type in the shape of a generated message: private arena
// constructors reachable through the arena's helper only.
class FakeMessage {
 public:
  ~FakeMessage() = default;
  Arena* arena() const { return arena_; }
  int value() const { return value_; }

 private:
  friend class Arena;
  template <typename T>
  friend class Arena::InternalHelper;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  explicit FakeMessage(Arena* arena) : arena_(arena) {}
  FakeMessage(Arena* arena, const FakeMessage& from)
      : arena_(arena), value_(from.value_ + 1) {}
  FakeMessage(Arena* arena, int value) : arena_(arena), value_(value) {}

  Arena* arena_;
  int value_ = 0;
};

// Appends its id to a log when destroyed.
struct Recorder {
  Recorder(std::vector<int>* log, int id) : log(log), id(id) {}
  ~Recorder() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};

struct alignas(64) OverAligned {
  char bytes[64];
};

// Counts what a policy arena allocates and frees.
struct BlockCounter {
  static std::atomic<int> live_blocks;
  static std::atomic<int64_t> live_bytes;
  static std::vector<size_t>* sizes;

  static void* Alloc(size_t n) {
    ++live_blocks;
    live_bytes += static_cast<int64_t>(n);
    if (sizes != nullptr) sizes->push_back(n);
    return ::operator new(n);
  }
  static void Dealloc(void* p, size_t n) {
    --live_blocks;
    live_bytes -= static_cast<int64_t>(n);
    ::operator delete(p);
  }
};
std::atomic<int> BlockCounter::live_blocks{0};
std::atomic<int64_t> BlockCounter::live_bytes{0};
std::vector<size_t>* BlockCounter::sizes = nullptr;

ArenaSettings CountingSettings() {
  ArenaSettings settings;
  settings.block_alloc = &BlockCounter::Alloc;
  settings.block_dealloc = &BlockCounter::Dealloc;
  return settings;
}

// Sizes of the blocks an arena takes while `n` bytes at a time are
// allocated `count` times, in the order they are taken.
std::vector<uint64_t> BlockSizesFor(Arena& arena, size_t n, int count) {
  std::vector<uint64_t> sizes;
  uint64_t before = arena.SpaceAllocated();
  for (int i = 0; i < count; ++i) {
    (void)arena.AllocateAligned(n);
    uint64_t now = arena.SpaceAllocated();
    if (now != before) sizes.push_back(now - before);
    before = now;
  }
  return sizes;
}

// ============================================================================
// Blocks
// ============================================================================

TEST(ArenaTest, BlocksDoubleFromStartToMaxSize) {
  Arena arena;
  EXPECT_EQ(arena.SpaceAllocated(), 0u);
  EXPECT_EQ(arena.SpaceUsed(), 0u);
  // Enough 8-byte allocations to go well past the maximum block size.
  std::vector<uint64_t> sizes = BlockSizesFor(arena, 8, 140000 / 8);
  ASSERT_GE(sizes.size(), 10u);
  EXPECT_THAT(std::vector<uint64_t>(sizes.begin(), sizes.begin() + 8),
              ElementsAre(256, 512, 1024, 2048, 4096, 8192, 16384, 32768));
  for (size_t i = 8; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 32768u);
}

TEST(ArenaTest, LargeRequestsGetTheirOwnSizeOfBlock) {
  Arena arena;
  // The first block is larger than 256 when the first request needs it.
  (void)arena.AllocateAligned(1000);
  EXPECT_EQ(arena.SpaceAllocated(), 1000 + kHeader);
  // The next block doubles the previous one, or fits the request.
  (void)arena.AllocateAligned(100000);
  EXPECT_EQ(arena.SpaceAllocated(), 1000 + kHeader + 100000 + kHeader);
  (void)arena.AllocateAligned(8);
  // Full 100000-byte block: the next one is capped at the maximum.
  (void)arena.AllocateAligned(100000 - 8);
  EXPECT_EQ(arena.SpaceAllocated(),
            1000 + kHeader + 100000 + kHeader + 32768 + 100000 - 8 + kHeader);
}

TEST(ArenaTest, PolicyBlockSizes) {
  std::vector<size_t> sizes;
  BlockCounter::sizes = &sizes;
  {
    ArenaSettings settings = CountingSettings();
    settings.start_block_size = 1024;
    settings.max_block_size = 4096;
    Arena arena(settings);
    // The first block is taken at once, to hold the stored policy.
    EXPECT_EQ(arena.SpaceAllocated(), 1024u);
    EXPECT_EQ(arena.SpaceUsed(), 0u);
    (void)BlockSizesFor(arena, 8, 20000 / 8);
    EXPECT_THAT(sizes, ElementsAre(1024, 2048, 4096, 4096, 4096, 4096, 4096));
    EXPECT_EQ(arena.SpaceUsed(), 20000u);
  }
  BlockCounter::sizes = nullptr;
  EXPECT_EQ(BlockCounter::live_blocks.load(), 0);
  EXPECT_EQ(BlockCounter::live_bytes.load(), 0);
}

TEST(ArenaTest, AllocationsAreAlignedAndDisjoint) {
  Arena arena;
  struct Range {
    uintptr_t begin, end;
  };
  std::vector<Range> ranges;
  for (size_t n : {1, 7, 8, 9, 15, 16, 24, 100, 255, 256, 257, 4000}) {
    for (size_t alignment : {1, 8, 16, 64, 256}) {
      char* p = static_cast<char*>(arena.AllocateAligned(n, alignment));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % std::max<size_t>(alignment, 8),
                0u)
          << n << " " << alignment;
      std::memset(p, 0x5a, n);
      ranges.push_back({reinterpret_cast<uintptr_t>(p),
                        reinterpret_cast<uintptr_t>(p) + n});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i - 1].end, ranges[i].begin);
  }
}

TEST(ArenaDeathTest, HugeRequestsStopTheProcess) {
  Arena arena;
  EXPECT_DEATH((void)arena.AllocateAligned(std::numeric_limits<size_t>::max() - 4),
               "min_bytes <= std::numeric_limits<size_t>::max\\(\\) - "
               "SerialArena::kBlockHeaderSize");
  EXPECT_DEATH((void)Arena::CreateArray<uint64_t>(
                   &arena, std::numeric_limits<size_t>::max() / 4),
               "num_elements <= \\(std::numeric_limits<size_t>::max\\(\\) "
               "& ~7\\) / sizeof\\(T\\) Requested size is too large to fit "
               "into size_t.");
}

// ============================================================================
// Initial blocks
// ============================================================================

TEST(ArenaTest, InitialBlockIsUsedFirstAndKeptByReset) {
  alignas(8) char buffer[1024];
  {
    Arena arena(buffer, sizeof(buffer));
    EXPECT_EQ(arena.SpaceAllocated(), sizeof(buffer));
    EXPECT_EQ(arena.SpaceUsed(), 0u);
    char* p = static_cast<char*>(arena.AllocateAligned(16));
    EXPECT_EQ(p, buffer + kHeader);
    (void)arena.AllocateAligned(2000);  // spills into a heap block
    EXPECT_GT(arena.SpaceAllocated(), sizeof(buffer));
    arena.Reset();
    EXPECT_EQ(arena.SpaceAllocated(), sizeof(buffer));
    EXPECT_EQ(arena.SpaceUsed(), 0u);
    EXPECT_EQ(arena.AllocateAligned(8), buffer + kHeader);
  }
}

TEST(ArenaTest, TooSmallInitialBlockIsIgnored) {
  alignas(8) char buffer[kHeader + 8];
  for (size_t size : {size_t{0}, kHeader}) {
    Arena arena(buffer, size);
    char* p = static_cast<char*>(arena.AllocateAligned(8));
    EXPECT_TRUE(p < buffer || p >= buffer + sizeof(buffer)) << size;
    EXPECT_EQ(arena.SpaceAllocated(), 256u) << size;
  }
  Arena null_block(nullptr, 4096);
  EXPECT_EQ(null_block.SpaceAllocated(), 0u);
  // One byte more than the header is accepted (with no room in it).
  Arena tiny(buffer, kHeader + 1);
  EXPECT_EQ(tiny.SpaceAllocated(), kHeader + 1);
}

TEST(ArenaTest, MisalignedInitialBlockIsAlignedUp) {
  alignas(8) char buffer[512];
  for (size_t skew = 1; skew < 8; ++skew) {
    Arena arena(buffer + skew, sizeof(buffer) - skew);
    // The block starts at the next multiple of 8 and shrinks by the skip.
    EXPECT_EQ(arena.SpaceAllocated(), sizeof(buffer) - 8) << skew;
    char* p = static_cast<char*>(arena.AllocateAligned(8));
    EXPECT_EQ(p, buffer + 8 + kHeader) << skew;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  }
}

TEST(ArenaTest, PolicyArenaWithInitialBlock) {
  const size_t policy_size = ThreadSafeArena::kAllocPolicySize;
  alignas(8) char buffer[512];
  {
    ArenaSettings settings = CountingSettings();
    settings.initial_block = buffer;
    settings.initial_block_size = sizeof(buffer);
    Arena arena(settings);
    EXPECT_EQ(BlockCounter::live_blocks.load(), 0);
    EXPECT_EQ(arena.SpaceAllocated(), sizeof(buffer));
    EXPECT_EQ(arena.SpaceUsed(), 0u);
    // The policy copy sits right after the header.
    EXPECT_EQ(arena.AllocateAligned(8), buffer + kHeader + policy_size);
    (void)arena.AllocateAligned(1000);
    EXPECT_EQ(BlockCounter::live_blocks.load(), 1);
    // The second block doubles the first.
    EXPECT_EQ(arena.Reset(), sizeof(buffer) + 2 * sizeof(buffer));
    EXPECT_EQ(BlockCounter::live_blocks.load(), 0);
    EXPECT_EQ(arena.SpaceAllocated(), sizeof(buffer));
    EXPECT_EQ(arena.AllocateAligned(8), buffer + kHeader + policy_size);
  }
  EXPECT_EQ(BlockCounter::live_blocks.load(), 0);

  // A block that cannot hold the header and the policy is replaced by one
  // from the policy.
  {
    ArenaSettings settings = CountingSettings();
    settings.initial_block = buffer;
    settings.initial_block_size = kHeader + policy_size - 1;
    settings.start_block_size = 8;
    Arena arena(settings);
    EXPECT_EQ(BlockCounter::live_blocks.load(), 1);
    EXPECT_EQ(arena.SpaceAllocated(), kHeader + policy_size);
    char* p = static_cast<char*>(arena.AllocateAligned(8));
    EXPECT_TRUE(p < buffer || p >= buffer + sizeof(buffer));
  }
  EXPECT_EQ(BlockCounter::live_blocks.load(), 0);
  EXPECT_EQ(BlockCounter::live_bytes.load(), 0);
}

// ============================================================================
// Cleanups and object creation
// ============================================================================

TEST(ArenaTest, CleanupsRunNewestFirst) {
  std::vector<int> log;
  std::vector<int> expected;
  {
    Arena arena;
    // Enough objects to span several cleanup chunks.
    for (int i = 0; i < 300; ++i) {
      Recorder* r = Arena::Create<Recorder>(&arena, &log, i);
      EXPECT_EQ(arena.impl().PeekCleanupListForTesting().front(), r);
      expected.insert(expected.begin(), i);
    }
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, expected);
}

TEST(ArenaTest, ResetRunsCleanupsAndRenewsTheArena) {
  std::vector<int> log;
  Arena arena;
  (void)Arena::Create<Recorder>(&arena, &log, 1);
  (void)Arena::Create<Recorder>(&arena, &log, 2);
  for (int i = 0; i < 100; ++i) (void)arena.AllocateAligned(64);
  const uint64_t allocated = arena.SpaceAllocated();
  const uint64_t id = arena.impl().tag_and_id();
  EXPECT_EQ(arena.Reset(), allocated);
  EXPECT_THAT(log, ElementsAre(2, 1));
  EXPECT_NE(arena.impl().tag_and_id(), id);
  EXPECT_EQ(arena.SpaceAllocated(), 0u);
  EXPECT_EQ(arena.SpaceUsed(), 0u);
  EXPECT_TRUE(arena.impl().PeekCleanupListForTesting().empty());
  // Usable again, and Reset of a fresh arena is harmless. Cleanup chunks
  // count as allocated space.
  (void)Arena::Create<Recorder>(&arena, &log, 3);
  EXPECT_EQ(arena.Reset(), 256u + internal::cleanup::ChunkList::kFirstChunkSize);
  EXPECT_EQ(arena.Reset(), 0u);
  EXPECT_THAT(log, ElementsAre(2, 1, 3));
  // Repeated use and Reset frees every block each time (the leak checker
  // sees any that is lost).
  for (int i = 0; i < 100; ++i) {
    (void)arena.AllocateAligned(100);
    EXPECT_EQ(arena.Reset(), 256u);
  }
}

TEST(ArenaTest, CreateChoosesConstructionAndCleanup) {
  Arena arena;
  // Arena-aware types get the arena and register no cleanup.
  FakeMessage* m = Arena::Create<FakeMessage>(&arena, 7);
  EXPECT_EQ(m->arena(), &arena);
  EXPECT_EQ(m->value(), 7);
  FakeMessage* copy =
      static_cast<FakeMessage*>(Arena::CopyConstruct<FakeMessage>(&arena, m));
  EXPECT_EQ(copy->arena(), &arena);
  EXPECT_EQ(copy->value(), 8);
  EXPECT_EQ(static_cast<FakeMessage*>(
                Arena::DefaultConstruct<FakeMessage>(&arena))
                ->arena(),
            &arena);
  // Trivial types and strings need no cleanup node either.
  int* i = Arena::Create<int>(&arena, 5);
  EXPECT_EQ(*i, 5);
  std::string* s = Arena::Create<std::string>(&arena, 100, 'x');
  EXPECT_EQ(*s, std::string(100, 'x'));
  EXPECT_TRUE(arena.impl().PeekCleanupListForTesting().empty());
  // Non-trivial destructors are registered.
  auto* v = Arena::Create<std::vector<int>>(&arena, 50, 1);
  EXPECT_THAT(arena.impl().PeekCleanupListForTesting(), ElementsAre(v));
  // Over-aligned types are aligned.
  OverAligned* o = Arena::Create<OverAligned>(&arena);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 64, 0u);

  // Without an arena, everything comes from the heap.
  std::unique_ptr<FakeMessage> heap(Arena::Create<FakeMessage>(nullptr, 3));
  EXPECT_EQ(heap->arena(), nullptr);
  std::unique_ptr<std::string> heap_string(
      Arena::Create<std::string>(nullptr, "abc"));
  EXPECT_EQ(*heap_string, "abc");
  std::unique_ptr<int[]> heap_array(Arena::CreateArray<int>(nullptr, 10));
}

TEST(ArenaTest, TraitsFollowTheClassMarkers) {
  EXPECT_TRUE(Arena::is_arena_constructable<FakeMessage>::value);
  EXPECT_TRUE(Arena::is_destructor_skippable<FakeMessage>::value);
  EXPECT_FALSE(Arena::is_arena_constructable<std::string>::value);
  EXPECT_FALSE(Arena::is_destructor_skippable<std::string>::value);
  EXPECT_FALSE(Arena::is_arena_constructable<int>::value);
  EXPECT_TRUE(Arena::is_destructor_skippable<int>::value);
  EXPECT_FALSE(Arena::is_destructor_skippable<Recorder>::value);
}

void CountCall(void* counter) { ++*static_cast<int*>(counter); }

TEST(ArenaTest, OwnVariants) {
  std::vector<int> log;
  int custom_calls = 0;
  alignas(Recorder) char storage[sizeof(Recorder)];
  {
    Arena arena;
    arena.Own(new Recorder(&log, 1));
    arena.Own<Recorder>(nullptr);
    arena.OwnDestructor(new (storage) Recorder(&log, 2));
    arena.OwnCustomDestructor(&custom_calls, &CountCall);
  }
  EXPECT_THAT(log, ElementsAre(2, 1));
  EXPECT_EQ(custom_calls, 1);
}

// ============================================================================
// Strings
// ============================================================================

TEST(ArenaTest, StringsFillStringBlocksFromTheEnd) {
  Arena arena;
  const size_t slots_in_first =
      (StringBlock::kMinSize - StringBlock::kHeaderSize) / sizeof(std::string);
  std::vector<std::string*> strings;
  for (size_t i = 0; i <= slots_in_first; ++i) {
    strings.push_back(Arena::Create<std::string>(&arena));
  }
  for (size_t i = 1; i < slots_in_first; ++i) {
    EXPECT_EQ(reinterpret_cast<char*>(strings[i - 1]) -
                  reinterpret_cast<char*>(strings[i]),
              static_cast<ptrdiff_t>(sizeof(std::string)));
  }
  // The next string starts another block.
  EXPECT_NE(reinterpret_cast<char*>(strings[slots_in_first - 1]) -
                reinterpret_cast<char*>(strings[slots_in_first]),
            static_cast<ptrdiff_t>(sizeof(std::string)));
  EXPECT_EQ(arena.SpaceUsed(), (slots_in_first + 1) * sizeof(std::string));
  // Long strings own heap memory; the arena destroys them (checked by the
  // leak checker).
  for (std::string* s : strings) s->assign(100, 'y');
}

TEST(ArenaTest, StringBlocksComeFromTheHeapWhenTheBlockIsFull) {
  std::vector<size_t> sizes;
  BlockCounter::sizes = &sizes;
  {
    ArenaSettings settings = CountingSettings();
    settings.start_block_size = 64;
    settings.max_block_size = 64;
    Arena arena(settings);
    const uint64_t before = arena.SpaceAllocated();
    std::string* s = Arena::Create<std::string>(&arena, 50, 'z');
    EXPECT_EQ(*s, std::string(50, 'z'));
    // No arena block was taken for it: the string block is on the heap.
    EXPECT_EQ(sizes.size(), 1u);
    EXPECT_EQ(arena.SpaceAllocated(),
              before + StringBlock::RoundedSize(StringBlock::kMinSize));
    EXPECT_EQ(arena.SpaceUsed(), sizeof(std::string));
  }
  BlockCounter::sizes = nullptr;
  EXPECT_EQ(BlockCounter::live_blocks.load(), 0);
}

// ============================================================================
// Accounting
// ============================================================================

TEST(ArenaTest, SpaceUsedCountsWhatWasHandedOut) {
  Arena arena;
  size_t expected = 0;
  for (size_t n : {8, 16, 200, 300, 5000, 8, 24}) {
    (void)arena.Allocate(n);
    expected += internal::AlignUpTo8(n);
    EXPECT_EQ(arena.SpaceUsed(), expected);
  }
  (void)Arena::Create<std::string>(&arena);
  expected += sizeof(std::string);
  EXPECT_EQ(arena.SpaceUsed(), expected);
  EXPECT_GE(arena.SpaceAllocated(), arena.SpaceUsed());
}

TEST(ArenaTest, LifecycleIdsAreNeverShared) {
  std::set<uint64_t> ids;
  std::mutex mu;
  auto make_arenas = [&] {
    std::vector<uint64_t> local;
    for (int i = 0; i < 300; ++i) {
      Arena arena;
      local.push_back(arena.impl().tag_and_id());
      arena.Reset();
      local.push_back(arena.impl().tag_and_id());
    }
    std::lock_guard<std::mutex> lock(mu);
    for (uint64_t id : local) {
      EXPECT_NE(id, ThreadSafeArena::kNoLifeCycleId);
      EXPECT_TRUE(ids.insert(id).second) << id;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(make_arenas);
  make_arenas();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 5u * 600u);
}

// ============================================================================
// Cached array memory
// ============================================================================

TEST(ArenaTest, ReturnedArrayMemoryIsReusedBySizeClass) {
  Arena arena;
  // The first block handed back becomes the list heads; later ones of the
  // same size class serve requests up to their size.
  void* heads = arena.AllocateForArray(64);
  arena.ReturnArrayMemory(heads, 64);
  void* a = arena.AllocateForArray(32);
  void* b = arena.AllocateForArray(64);
  arena.ReturnArrayMemory(a, 32);
  arena.ReturnArrayMemory(b, 64);
  EXPECT_EQ(arena.AllocateForArray(48), b);
  EXPECT_EQ(arena.AllocateForArray(17), a);
  // A 32-byte block may not serve 33 bytes.
  arena.ReturnArrayMemory(a, 32);
  EXPECT_NE(arena.AllocateForArray(33), a);
  EXPECT_EQ(arena.AllocateForArray(32), a);
  // Blocks under 16 bytes are not kept.
  void* tiny = arena.AllocateForArray(8);
  arena.ReturnArrayMemory(tiny, 8);
  EXPECT_NE(arena.AllocateForArray(8), tiny);
}

TEST(ArenaTest, ReturningBlocksOfGrowingSizesKeepsOtherMemoryIntact) {
  // Blocks of every size class are handed back, smallest first, so that the
  // lists must grow at each new class. Every live allocation keeps its
  // contents throughout.
  Arena arena;
  struct Live {
    unsigned char* p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Live> live;
  std::set<void*> given;
  unsigned char fill = 1;
  for (size_t size = 16; size <= 16384; size *= 2) {
    for (size_t n : {size, size + size / 2}) {
      auto* keep = static_cast<unsigned char*>(arena.AllocateForArray(n));
      std::memset(keep, fill, n);
      live.push_back({keep, n, fill++});
      void* give = arena.AllocateForArray(n);
      arena.ReturnArrayMemory(give, n);
      given.insert(give);
    }
  }
  for (const Live& l : live) {
    for (size_t i = 0; i < l.n; ++i) {
      ASSERT_EQ(l.p[i], l.fill) << l.n;
    }
  }
  // Every size class kept at least one block (the larger one of each pair
  // never becomes the list heads), so each request is served from them.
  std::set<void*> served;
  for (size_t size = 16; size <= 16384; size *= 2) {
    void* p = arena.AllocateForArray(size);
    EXPECT_EQ(given.count(p), 1u) << size;
    EXPECT_TRUE(served.insert(p).second) << size;
    std::memset(p, 0, size);
  }
  for (const Live& l : live) {
    for (size_t i = 0; i < l.n; ++i) {
      ASSERT_EQ(l.p[i], l.fill) << l.n;
    }
  }
}

TEST(ArenaTest, ArrayMemoryIsKeptOnlyWhenTheThreadUsesThatArena) {
  Arena first;
  Arena second;
  void* block = first.AllocateForArray(64);
  (void)second.AllocateForArray(64);  // this thread now caches `second`
  first.ReturnArrayMemory(block, 64);
  first.ReturnArrayMemory(first.AllocateForArray(64), 64);  // list heads
  void* again = first.AllocateForArray(64);
  EXPECT_NE(again, block);
}

#ifdef KESTRIUM_ASAN
TEST(ArenaDeathTest, ReturnedArrayMemoryIsPoisonedUntilReused) {
  Arena arena;
  arena.ReturnArrayMemory(arena.AllocateForArray(64), 64);  // list heads
  auto* block = static_cast<char*>(arena.AllocateForArray(64));
  arena.ReturnArrayMemory(block, 64);
  EXPECT_DEATH(block[32] = 1, "use-after-poison");
  EXPECT_EQ(arena.AllocateForArray(64), block);
  block[63] = 1;  // addressable again
}
#endif

// ============================================================================
// Threads
// ============================================================================

TEST(ArenaTest, OtherThreadGetsItsOwnSerialArena) {
  Arena arena;
  (void)arena.AllocateAligned(8);
  EXPECT_EQ(arena.SpaceAllocated(), 256u);
  std::thread([&] {
    EXPECT_EQ(ThreadSafeArena::thread_cache().last_lifecycle_id_seen,
              ThreadSafeArena::kNoLifeCycleId);
    char* p = static_cast<char*>(arena.AllocateAligned(8));
    SerialArena* serial = arena.impl().GetSerialArena();
    // The serial arena lives in its own first block, and the thread's
    // first allocation comes right after it.
    EXPECT_EQ(reinterpret_cast<char*>(serial),
              reinterpret_cast<const char*>(serial->head()) + kHeader);
    EXPECT_EQ(p, reinterpret_cast<char*>(serial) +
                     ThreadSafeArena::kSerialArenaSize);
  }).join();
  // Its first block has room for the serial arena and the request.
  EXPECT_EQ(arena.SpaceAllocated(),
            256u + std::max<size_t>(
                       256, kHeader + ThreadSafeArena::kSerialArenaSize + 8));
  EXPECT_EQ(arena.SpaceUsed(), 16u);
}

TEST(ArenaTest, ManyThreadsAllocateConcurrently) {
  constexpr int kThreads = 32;  // more than the first two registry chunks
  constexpr int kRounds = 2;
  Arena arena;
  std::atomic<int> destroyed{0};
  struct Counted {
    explicit Counted(std::atomic<int>* c) : counter(c) {}
    ~Counted() { ++*counter; }
    std::atomic<int>* counter;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<uint64_t> total_bytes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Keep every thread alive until all have started, so that each has
        // a distinct identity.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        uint64_t bytes = 0;
        std::vector<std::pair<unsigned char*, size_t>> mine;
        for (int i = 0; i < 2000; ++i) {
          size_t n = 8 * (1 + (i * 7 + t) % 16);
          auto* p = static_cast<unsigned char*>(arena.AllocateAligned(n));
          std::memset(p, t + 1, n);
          mine.emplace_back(p, n);
          bytes += n;
          if (i % 50 == 0) {
            (void)Arena::Create<Counted>(&arena, &destroyed);
            bytes += internal::AlignUpTo8(sizeof(Counted));
          }
          if (i % 100 == 0) {
            Arena::Create<std::string>(&arena, 40, 's')->push_back('!');
            bytes += sizeof(std::string);
          }
        }
        for (auto& [p, n] : mine) {
          for (size_t k = 0; k < n; ++k) ASSERT_EQ(p[k], t + 1);
        }
        total_bytes += bytes;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(arena.SpaceUsed(), total_bytes.load());
    EXPECT_GE(arena.SpaceAllocated(), arena.SpaceUsed());
    arena.Reset();
    EXPECT_EQ(destroyed.load(), (round + 1) * kThreads * 40);
  }
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
