// Internal: the whole state of an `Arena`, usable from many threads.
//
// Each thread allocates from its own `SerialArena`. A thread finds it through
// a thread-local cache that remembers the lifecycle id of the arena it used
// last: when the id matches, allocation is a compare and a pointer bump with
// no lock and no shared write. Otherwise the thread looks itself up in the
// arena's registry of serial arenas (lock-free), or creates and registers a
// new serial arena; a mutex is taken only when the registry needs a new
// chunk.
//
// Lifecycle ids are unique across every arena the process ever had, and
// `Reset` takes a new one, so a stale cache entry can never match.

#ifndef ORVANE_KESTRIUM_THREAD_SAFE_ARENA_H_
#define ORVANE_KESTRIUM_THREAD_SAFE_ARENA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/arena_allocation_policy.h"
#include "orvane/kestrium/serial_arena.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

class SerialArenaChunk;

// The arena proper; `Arena` is a thin public face over one of these.
//
// Allocation, cleanup registration and string slots may run on any number of
// threads at once. Reset and destruction must not overlap with any other
// use; the accounting functions may, and are then approximate.
class KESTRIUM_EXPORT ThreadSafeArena {
 public:
  // Bytes a serial arena object takes at the start of its own first block.
  static constexpr size_t kSerialArenaSize = AlignUpTo8(sizeof(SerialArena));
  // Keeps the fields every thread reads apart from those one thread writes.
  static constexpr size_t kCacheLineSize = 64;
  // Bytes the stored copy of a non-default policy takes in the first block.
  static constexpr size_t kAllocPolicySize =
      AlignUpTo8(sizeof(AllocationPolicy));

  ThreadSafeArena();
  // Uses `mem` (if usable) as the first block; the user keeps ownership.
  ThreadSafeArena(char* mem, size_t size);
  // With a policy; `mem` may be null.
  ThreadSafeArena(void* mem, size_t size, const AllocationPolicy& policy);
  ~ThreadSafeArena();

  ThreadSafeArena(const ThreadSafeArena&) = delete;
  ThreadSafeArena& operator=(const ThreadSafeArena&) = delete;

  // Runs the cleanups, frees every block but a kept first block, takes a new
  // lifecycle id and returns the bytes allocated before.
  uint64_t Reset();

  uint64_t SpaceAllocated() const;
  uint64_t SpaceUsed() const;

  // `n` must be a multiple of 8.
  KESTRIUM_ALWAYS_INLINE void* AllocateAligned(size_t n) {
    SerialArena* arena;
    if (KESTRIUM_PREDICT_TRUE(GetSerialArenaFast(&arena))) {
      return arena->AllocateAligned(n);
    }
    return GetSerialArenaFallback(n)->AllocateAligned(n);
  }

  // `n` must be a multiple of 8.
  KESTRIUM_ALWAYS_INLINE void* AllocateForArray(size_t n) {
    SerialArena* arena;
    if (KESTRIUM_PREDICT_TRUE(GetSerialArenaFast(&arena))) {
      return arena->AllocateForArray(n);
    }
    return GetSerialArenaFallback(n)->AllocateForArray(n);
  }

  // Gives array memory back to the calling thread's serial arena, but only
  // when that thread's cache already points into this arena; otherwise the
  // memory simply stays unused until the arena dies.
  void ReturnArrayMemory(void* p, size_t size) {
    SerialArena* arena;
    if (KESTRIUM_PREDICT_TRUE(GetSerialArenaFast(&arena))) {
      arena->ReturnArrayMemory(p, size);
    }
  }

  // `n` must be a multiple of 8, `alignment` a power of two.
  KESTRIUM_ALWAYS_INLINE void* AllocateAlignedWithCleanup(
      size_t n, size_t alignment, void (*destructor)(void*)) {
    SerialArena* arena;
    if (KESTRIUM_PREDICT_TRUE(GetSerialArenaFast(&arena))) {
      return arena->AllocateAlignedWithCleanup(n, alignment, destructor);
    }
    return AllocateAlignedWithCleanupFallback(n, alignment, destructor);
  }

  void AddCleanup(void* elem, void (*destructor)(void*)) {
    SerialArena* arena;
    if (KESTRIUM_PREDICT_FALSE(!GetSerialArenaFast(&arena))) {
      arena = GetSerialArenaFallback(0);
    }
    arena->AddCleanup(elem, destructor);
  }

  // A slot for one `std::string`, which the caller constructs right away.
  KESTRIUM_ALWAYS_INLINE void* AllocateFromStringBlock() {
    SerialArena* arena;
    if (KESTRIUM_PREDICT_FALSE(!GetSerialArenaFast(&arena))) {
      arena = GetSerialArenaFallback(0);
    }
    return arena->AllocateFromStringBlock();
  }

  // The calling thread's serial arena, created if needed.
  SerialArena* GetSerialArena() {
    SerialArena* arena;
    if (KESTRIUM_PREDICT_FALSE(!GetSerialArenaFast(&arena))) {
      arena = GetSerialArenaFallback(0);
    }
    return arena;
  }

  // The objects registered for cleanup by the calling thread, newest first.
  std::vector<void*> PeekCleanupListForTesting();

  // Under AddressSanitizer, array memory given back with ReturnArrayMemory
  // stays poisoned until it is handed out again; this makes every block
  // fully addressable again (done before blocks are freed or reused).
  // Without the sanitizer it does nothing.
  void UnpoisonAllArenaBlocks() const;

  // The arena's current lifecycle id.
  uint64_t tag_and_id() const { return tag_and_id_; }

  // Takes the calling thread's next lifecycle id.
  static uint64_t GetNextLifeCycleId();

  // The registry chunk that ends every arena's list; it holds nothing.
  static SerialArenaChunk* SentrySerialArenaChunk();

  // A lifecycle id that no arena ever has; a thread's cache starts out with
  // it, so a fresh thread never takes the fast path by accident.
  static constexpr uint64_t kNoLifeCycleId = 0;

  // Per-thread cache: the batch of lifecycle ids reserved by the thread and
  // the serial arena it used last. All zero at thread start.
  struct ThreadCache {
    uint64_t next_lifecycle_id;
    uint64_t last_lifecycle_id_seen;
    SerialArena* last_serial_arena;
  };

  // The calling thread's cache; its address identifies the thread.
  static ThreadCache& thread_cache() { return thread_cache_; }

 private:
  friend class SerialArena;

  // Sets a fresh lifecycle id, makes the calling thread the first owner and
  // empties the registry.
  void Init();
  // Sets up a policy arena: the first block holds a copy of the policy.
  void InitializeWithPolicy(void* mem, size_t size,
                            const AllocationPolicy& policy);
  // The first block made from a user buffer, or the sentry if unusable.
  ArenaBlock* FirstBlock(void* buf, size_t size);
  // The same for a policy arena: a buffer that cannot hold the header and
  // the policy is replaced by a block from the policy.
  ArenaBlock* FirstBlock(void* buf, size_t size,
                         const AllocationPolicy& policy);

  KESTRIUM_ALWAYS_INLINE bool GetSerialArenaFast(SerialArena** arena) {
    ThreadCache& tc = thread_cache();
    if (KESTRIUM_PREDICT_TRUE(tc.last_lifecycle_id_seen == tag_and_id_)) {
      *arena = tc.last_serial_arena;
      return true;
    }
    return false;
  }

  void CacheSerialArena(SerialArena* serial) {
    ThreadCache& tc = thread_cache();
    tc.last_serial_arena = serial;
    tc.last_lifecycle_id_seen = tag_and_id_;
  }

  // Finds or creates the calling thread's serial arena; a new one gets room
  // for `n` more bytes in its first block.
  KESTRIUM_NOINLINE SerialArena* GetSerialArenaFallback(size_t n);
  // Registers `serial` for the thread identified by `id`.
  void AddSerialArena(void* id, SerialArena* serial);
  // A registry chunk with room for `capacity` entries, holding (id, serial)
  // as its only one, in front of `next`.
  static SerialArenaChunk* NewSerialArenaChunk(uint32_t capacity, void* id,
                                               SerialArena* serial,
                                               SerialArenaChunk* next);

  KESTRIUM_NOINLINE void* AllocateAlignedWithCleanupFallback(
      size_t n, size_t alignment, void (*destructor)(void*));

  // Runs every cleanup of every serial arena.
  void CleanupList();
  // Destroys arena strings and frees every block and registry chunk; the
  // first block is returned instead (the sentry block if there is none).
  SizedPtr Free();

  // Calls `fn` on every registered serial arena (not the first one), chunks
  // newest first, entries within a chunk last to first.
  template <typename Fn>
  void WalkSerialArenas(Fn fn) const;

  const AllocationPolicy* policy() const { return alloc_policy_.get(); }

  // Unique among all arenas, renewed by Reset.
  uint64_t tag_and_id_ = kNoLifeCycleId;
  TaggedAllocationPolicyPtr alloc_policy_;
  // Registry of the serial arenas of other threads, newest chunk first.
  std::atomic<SerialArenaChunk*> head_;
  // Serialises the creation of registry chunks.
  absl::Mutex mutex_;
  // Identity of the thread that created or last reset the arena.
  void* first_owner_ = nullptr;
  // On its own cache line: the first owner writes it on every allocation,
  // while every thread reads the fields above on every allocation.
  alignas(kCacheLineSize) SerialArena first_arena_;

  static __thread ThreadCache thread_cache_;
  // Counts batches of lifecycle ids handed to threads.
  static std::atomic<uint64_t> lifecycle_id_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_THREAD_SAFE_ARENA_H_
