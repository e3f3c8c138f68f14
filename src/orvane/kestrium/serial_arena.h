// Internal: the single-thread allocation state of an arena.
//
// A `SerialArena` bump-allocates from a list of `ArenaBlock`s that only its
// own thread writes. It also keeps the thread's cleanup list, its blocks of
// arena strings (`StringBlock`) and free lists of array memory given back by
// growing containers. `ThreadSafeArena` owns one per thread that allocates.
//
// Fields read by other threads (for accounting) are relaxed atomics; every
// other field is touched only by the owning thread, or while the arena is
// being reset or destroyed, which callers must not overlap with allocation.

#ifndef ORVANE_KESTRIUM_SERIAL_ARENA_H_
#define ORVANE_KESTRIUM_SERIAL_ARENA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/kestrium/arena_allocation_policy.h"
#include "orvane/kestrium/arena_cleanup.h"
#include "orvane/kestrium/stubs/port.h"

#ifdef KESTRIUM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace orvane {
namespace kestrium {
namespace internal {

class ThreadSafeArena;

// Every allocation from an arena is aligned to this.
inline constexpr size_t kArenaAlignment = 8;

inline constexpr size_t AlignUpTo8(size_t n) {
  return (n + kArenaAlignment - 1) & ~(kArenaAlignment - 1);
}

// Rounds up to 8 but saturates instead of wrapping, so a huge request stays
// huge and is refused by the block sizing check.
inline size_t AlignUpTo8Saturating(size_t n) {
  size_t r = AlignUpTo8(n);
  return r < n ? ~(kArenaAlignment - 1) : r;
}

inline char* AlignPointerUp(char* p, size_t alignment) {
  uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return p + (((v + alignment - 1) & ~(alignment - 1)) - v);
}

// A pointer with the size of the memory it points to.
struct SizedPtr {
  void* p;
  size_t n;
};

// The header at the start of every arena block. The blocks of one serial
// arena form a list, newest first. A static sentry block of size 0 stands in
// for "no block yet".
struct ArenaBlock {
  constexpr ArenaBlock() : next(nullptr), size(0) {}
  ArenaBlock(ArenaBlock* next_block, size_t block_size)
      : next(next_block), size(block_size) {}

  char* Pointer(size_t offset) { return reinterpret_cast<char*>(this) + offset; }
  // End of the usable part: the block size rounded down to 8.
  char* Limit() { return Pointer(size & ~(kArenaAlignment - 1)); }
  bool IsSentry() const { return size == 0; }

  ArenaBlock* const next;
  const size_t size;
};

// A block of `std::string` slots. The header is followed by a whole number
// of slots; slots are handed out from the end of the block towards its
// start, and every slot beyond the unused boundary holds a live string.
class StringBlock {
 public:
  // Nominal size of the first block, and the cap on later ones.
  static constexpr size_t kMinSize = 256;
  static constexpr size_t kMaxSize = 8192;

  // Bytes taken by the header (padded so that slots are aligned).
  static constexpr size_t kHeaderSize =
      (sizeof(void*) + 2 * sizeof(uint16_t) + sizeof(bool) +
       alignof(std::string) - 1) &
      ~(alignof(std::string) - 1);

  // The nominal size of the block that follows `prev` (null for the first).
  static size_t NextSize(const StringBlock* prev) {
    return prev == nullptr ? kMinSize : prev->next_size_;
  }
  // The bytes actually used for a block of nominal size `size`: the header
  // plus as many whole slots as fit.
  static constexpr size_t RoundedSize(size_t size) {
    return kHeaderSize +
           (size - kHeaderSize) / sizeof(std::string) * sizeof(std::string);
  }

  // Builds a block of nominal size `size` in `mem` (RoundedSize(size) bytes)
  // in front of `prev`.
  static StringBlock* Emplace(void* mem, size_t size, StringBlock* prev,
                              bool heap_allocated);

  StringBlock* next() const { return next_; }
  size_t allocated_size() const { return allocated_size_; }
  bool heap_allocated() const { return heap_allocated_; }
  // Bytes available for slots.
  size_t effective_size() const { return allocated_size_ - kHeaderSize; }
  // The start of the slot area.
  char* begin() {
    return reinterpret_cast<char*>(this) + kHeaderSize;
  }
  char* AtOffset(size_t offset) { return begin() + offset; }
  char* end() { return reinterpret_cast<char*>(this) + allocated_size_; }

 private:
  StringBlock(StringBlock* next, uint16_t allocated_size, uint16_t next_size,
              bool heap_allocated)
      : next_(next),
        allocated_size_(allocated_size),
        next_size_(next_size),
        heap_allocated_(heap_allocated) {}

  StringBlock* const next_;
  const uint16_t allocated_size_;
  const uint16_t next_size_;
  const bool heap_allocated_;
};

// The allocation state of one thread on one arena. The first serial arena of
// an arena is embedded in the arena itself; any other lives inside its own
// first block, right after the block header.
class KESTRIUM_EXPORT SerialArena {
 public:
  // Bytes taken by the header at the start of every block.
  static constexpr size_t kBlockHeaderSize = AlignUpTo8(sizeof(ArenaBlock));

  // Array memory handed back by containers is kept in up to this many free
  // lists, list i holding blocks of [2^(i+4), 2^(i+5)) bytes.
  static constexpr size_t kMaxCachedBlockLists = 64;

  // Starts on the sentry block: nothing allocated yet.
  explicit SerialArena(ThreadSafeArena& parent);
  // Starts in `block`, allocating `offset` bytes after its header.
  SerialArena(ArenaBlock* block, size_t offset, ThreadSafeArena& parent);

  SerialArena(const SerialArena&) = delete;
  SerialArena& operator=(const SerialArena&) = delete;

  // Builds a serial arena inside the fresh block `mem`; its first
  // allocation starts right after the serial arena object.
  static SerialArena* New(SizedPtr mem, ThreadSafeArena& parent);

  // Restarts in `block` (which may be the sentry), forgetting everything
  // else: blocks, strings, cleanups and cached arrays must already be freed.
  void Init(ArenaBlock* block, size_t offset);

  // `n` must be a multiple of 8.
  KESTRIUM_ALWAYS_INLINE void* AllocateAligned(size_t n) {
    char* ret = ptr();
    if (KESTRIUM_PREDICT_FALSE(n > static_cast<size_t>(limit_ - ret))) {
      return AllocateAlignedFallback(n);
    }
    set_ptr(ret + n);
    MaybePrefetchForwards(ret + n);
    return ret;
  }

  // Like AllocateAligned, but first tries the blocks given back with
  // ReturnArrayMemory.
  KESTRIUM_ALWAYS_INLINE void* AllocateForArray(size_t n) {
    if (n > 15) {
      size_t index = CachedListIndexFor(n);
      if (index < cached_block_length_) {
        CachedBlock*& head = cached_blocks_[index];
        if (head != nullptr) {
          CachedBlock* block = head;
          head = block->next;
#ifdef KESTRIUM_ASAN
          __asan_unpoison_memory_region(block, n);
#endif
          return block;
        }
      }
    }
    return AllocateAligned(n);
  }

  // Tries to allocate from the head block only; false if it has no room.
  bool MaybeAllocateAligned(size_t n, void** out) {
    char* ret = ptr();
    if (n > static_cast<size_t>(limit_ - ret)) return false;
    set_ptr(ret + n);
    *out = ret;
    return true;
  }

  // Allocates `n` bytes (`n` a multiple of 8) aligned to `alignment` (a
  // power of two) and registers `destructor` to run on them.
  KESTRIUM_ALWAYS_INLINE void* AllocateAlignedWithCleanup(
      size_t n, size_t alignment, void (*destructor)(void*)) {
    char* p = ptr();
    char* ret = AlignPointerUp(p, alignment);
    size_t available = static_cast<size_t>(limit_ - p);
    size_t pad = static_cast<size_t>(ret - p);
    if (KESTRIUM_PREDICT_FALSE(n > available || pad > available - n)) {
      return AllocateAlignedWithCleanupFallback(n, alignment, destructor);
    }
    set_ptr(ret + n);
    MaybePrefetchForwards(ret + n);
    AddCleanup(ret, destructor);
    return ret;
  }

  void AddCleanup(void* elem, void (*destructor)(void*)) {
    cleanup_list_.Add(elem, destructor, *this);
  }

  // A slot for one `std::string`; the caller constructs the string in it
  // right away (the slot is destroyed as a string when the arena dies).
  KESTRIUM_ALWAYS_INLINE void* AllocateFromStringBlock() {
    size_t unused = string_block_unused_.load(std::memory_order_relaxed);
    if (KESTRIUM_PREDICT_TRUE(unused != 0)) {
      unused -= sizeof(std::string);
      string_block_unused_.store(unused, std::memory_order_relaxed);
      return string_block_.load(std::memory_order_relaxed)->AtOffset(unused);
    }
    return AllocateFromStringBlockFallback();
  }

  // Keeps `size` bytes at `p` (array memory from this arena that a container
  // no longer uses) for later AllocateForArray calls. Blocks under 16 bytes
  // are left alone.
  void ReturnArrayMemory(void* p, size_t size);

  // Runs the cleanup list, newest first.
  void CleanupList() { cleanup_list_.Cleanup(*this); }
  // Destroys every string handed out and frees heap string blocks.
  void FreeStringBlocks();
  // Frees every block but the oldest, which is returned (the sentry if
  // there is none), with `block_dealloc` (null: the global operator
  // delete). For a serial arena made by New, the returned block holds the
  // serial arena itself, so nothing may touch it afterwards.
  SizedPtr Free(void (*block_dealloc)(void*, size_t));

  // Bytes handed out, approximate while the owning thread allocates.
  uint64_t SpaceUsed() const;
  // Bytes obtained from the heap or the user: blocks, heap string blocks
  // and cleanup chunks.
  uint64_t SpaceAllocated() const {
    return space_allocated_.load(std::memory_order_relaxed);
  }

  std::vector<void*> PeekCleanupListForTesting() const {
    return cleanup_list_.PeekForTesting();
  }

  ThreadSafeArena& parent() const { return parent_; }
  // The owning arena's stored policy, or null for the default one.
  const AllocationPolicy* policy() const;
  const ArenaBlock* head() const {
    return head_.load(std::memory_order_relaxed);
  }

  void AddSpaceAllocated(size_t n) {
    space_allocated_.store(
        space_allocated_.load(std::memory_order_relaxed) + n,
        std::memory_order_relaxed);
  }

  // The list that serves a request of `n` bytes (n > 15): every block on it
  // has at least `n` bytes.
  static size_t CachedListIndexFor(size_t n) { return Log2Floor(n - 1) - 3; }
  // The list that keeps a block of `size` bytes (size >= 16).
  static size_t CachedListIndexOf(size_t size) { return Log2Floor(size) - 4; }

 private:
  friend class ThreadSafeArena;

  struct CachedBlock {
    CachedBlock* next;
  };

  static size_t Log2Floor(size_t n) {
    return sizeof(size_t) * 8 - 1 -
           static_cast<size_t>(sizeof(size_t) == sizeof(unsigned long long)
                                   ? __builtin_clzll(n)
                                   : __builtin_clz(static_cast<unsigned>(n)));
  }

  char* ptr() const { return ptr_.load(std::memory_order_relaxed); }
  void set_ptr(char* p) { ptr_.store(p, std::memory_order_relaxed); }

  void AddSpaceUsed(size_t n) {
    space_used_.store(space_used_.load(std::memory_order_relaxed) + n,
                      std::memory_order_relaxed);
  }

  // Prefetches (for writing) up to 1024 bytes past `p` in 64-byte steps,
  // never beyond the head block.
  KESTRIUM_ALWAYS_INLINE void MaybePrefetchForwards(const char* p) {
    if (KESTRIUM_PREDICT_TRUE(
            static_cast<intptr_t>(prefetch_ptr_ -
                                  reinterpret_cast<uintptr_t>(p)) >=
            static_cast<intptr_t>(kPrefetchDistance))) {
      return;
    }
    PrefetchForwards(p);
  }
  void PrefetchForwards(const char* p);

  KESTRIUM_NOINLINE void* AllocateAlignedFallback(size_t n);
  KESTRIUM_NOINLINE void* AllocateAlignedWithCleanupFallback(
      size_t n, size_t alignment, void (*destructor)(void*));
  KESTRIUM_NOINLINE void* AllocateFromStringBlockFallback();
  // Retires the head block and starts a new one with room for `n` bytes.
  void AllocateNewBlock(size_t n);

  static constexpr size_t kPrefetchDistance = 1024;
  static constexpr size_t kPrefetchStep = 64;

  // Number of cached-block lists; the heads array lives in arena memory.
  uint8_t cached_block_length_ = 0;
  std::atomic<char*> ptr_{nullptr};
  std::atomic<ArenaBlock*> head_;
  // Address up to which the head block has been prefetched (kept as an
  // integer: once the whole block is done it points past the block's end).
  uintptr_t prefetch_ptr_ = 0;
  char* limit_ = nullptr;
  std::atomic<size_t> space_allocated_{0};
  std::atomic<StringBlock*> string_block_{nullptr};
  std::atomic<size_t> string_block_unused_{0};
  // Bytes used in retired blocks and retired string blocks.
  std::atomic<size_t> space_used_{0};
  ThreadSafeArena& parent_;
  cleanup::ChunkList cleanup_list_;
  CachedBlock** cached_blocks_ = nullptr;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_SERIAL_ARENA_H_
