/*
 * Implements the slow paths, bookkeeping and teardown of arena allocation. A ThreadSafeArena gives
 * each thread its own SerialArena, which advances a pointer through a chain of blocks. The
 * creating thread uses the embedded first arena, while others are found through a registry of
 * chunks that grows at its head. Teardown has a fixed order: registered destructors run first,
 * then the string blocks are emptied, then the blocks are released. Allocation state belongs to
 * the owning thread, and the atomics let other threads read space counts meanwhile.
 */
#include "orvane/kestrium/arena.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/arena_allocation_policy.h"
#include "orvane/kestrium/arena_cleanup.h"
#include "orvane/kestrium/serial_arena.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"
#include "orvane/kestrium/thread_safe_arena.h"

#ifdef KESTRIUM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

// Stands in for "no block yet"; never written.
ArenaBlock kSentryArenaBlock;

// Its size must be 0: AllocateNewBlock passes it on as "no previous block", and the destructor and
// Reset take a zero size to mean that there is nothing to release.
ArenaBlock* SentryArenaBlock() { return &kSentryArenaBlock; }

void PoisonMemory(void* p, size_t n) {
#ifdef KESTRIUM_ASAN
  __asan_poison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void UnpoisonMemory(void* p, size_t n) {
#ifdef KESTRIUM_ASAN
  __asan_unpoison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Gets a block for a serial arena whose newest block has `last_size` bytes
// (0 for none) and that needs `min_bytes` after the block header.
SizedPtr AllocateBlock(const AllocationPolicy* policy_ptr, size_t last_size,
                       size_t min_bytes) {
  // Without a stored policy, the defaults of AllocationPolicy decide the sizes.
  AllocationPolicy policy;
  if (policy_ptr != nullptr) policy = *policy_ptr;
  size_t size;
  if (last_size != 0) {
    // Comparing with half the maximum avoids an overflow in the doubling. With a maximum of 1000,
    // a last block of 400 gives 800 and one of 600 gives 1000.
    size = last_size > policy.max_block_size / 2 ? policy.max_block_size
                                                 : 2 * last_size;
  } else {
    size = policy.start_block_size;
  }
  // Callers saturate oversized requests to the largest size_t, so they stop here instead of
  // wrapping around to a tiny block.
  KESTRIUM_CHECK(min_bytes <= std::numeric_limits<size_t>::max() -
                                  SerialArena::kBlockHeaderSize);
  // A single large request may exceed max_block_size, which limits growth but not the size of one
  // block.
  size = std::max(size, SerialArena::kBlockHeaderSize + min_bytes);
  void* mem = policy.block_alloc != nullptr ? policy.block_alloc(size)
                                            : ::operator new(size);
  return {mem, size};
}

// Releases blocks the way the arena's policy says.
class Deallocator {
 public:
  explicit Deallocator(const AllocationPolicy* policy)
      : dealloc_(policy != nullptr ? policy->block_dealloc : nullptr) {}

  // The policy's function, or null for the global operator delete.
  void (*function() const)(void*, size_t) { return dealloc_; }

  void operator()(SizedPtr mem) const {
    if (dealloc_ != nullptr) {
      dealloc_(mem.p, mem.n);
    } else {
      ::operator delete(mem.p);
    }
  }

 private:
  void (*dealloc_)(void*, size_t);
};

// Cleanup chunks must come from the same source as blocks, because ChunkList::Cleanup hands them
// to a Deallocator built from the same policy.
void* AllocateChunkMemory(const AllocationPolicy* policy, size_t size) {
  if (policy != nullptr && policy->block_alloc != nullptr) {
    return policy->block_alloc(size);
  }
  return ::operator new(size);
}

// The room an over-aligned request needs in an 8-aligned block, saturating.
size_t WithAlignmentPadding(size_t n, size_t alignment) {
  if (alignment <= kArenaAlignment) return n;
  // Memory that is already 8-aligned can miss a larger alignment by at most this much. For 24
  // bytes aligned to 64, the pad is 56 and the request becomes 80.
  size_t pad = alignment - kArenaAlignment;
  return n > std::numeric_limits<size_t>::max() - pad
             ? std::numeric_limits<size_t>::max()
             : n + pad;
}

}  // namespace

// ============================================================================
// Cleanup list
// ============================================================================

namespace cleanup {

// A header followed, in the same allocation, by an array of nodes filled from First() upwards.
// Chunks link from newest to oldest. Those behind the head are taken to be full, so a new chunk
// may be added only once the head has no room left.
struct ChunkList::Chunk {
  Chunk(Chunk* next_chunk, size_t chunk_size)
      : next(next_chunk), size(chunk_size) {}

  static constexpr size_t kHeaderSize =
      (sizeof(Chunk*) + sizeof(size_t) + alignof(CleanupNode) - 1) &
      ~(alignof(CleanupNode) - 1);

  CleanupNode* First() {
    return reinterpret_cast<CleanupNode*>(reinterpret_cast<char*>(this) +
                                          kHeaderSize);
  }
  // One past the last node that fits.
  CleanupNode* Last() {
    // The division rounds down, so trailing bytes too few for a whole node stay unused.
    return First() + (size - kHeaderSize) / sizeof(CleanupNode);
  }

  Chunk* const next;
  const size_t size;
};

void ChunkList::AddFallback(void* elem, void (*destructor)(void*),
                            SerialArena& arena) {
  // Chunk sizes double from kFirstChunkSize up to kMaxChunkSize, which keeps the number of chunks
  // small for long lists.
  size_t size = head_ == nullptr ? kFirstChunkSize
                                 : std::min(2 * head_->size, kMaxChunkSize);
  void* mem = AllocateChunkMemory(arena.policy(), size);
  // The chunk is not part of the block chain, so its bytes have to be added to the arena's total
  // here.
  arena.AddSpaceAllocated(size);
  head_ = new (mem) Chunk(head_, size);
  next_ = head_->First();
  limit_ = head_->Last();
  next_->elem = elem;
  next_->destructor = destructor;
  ++next_;
}

namespace {

// Runs the nodes in [first, last) from the last to the first, prefetching
// the objects a few nodes ahead.
void RunNodes(CleanupNode* first, CleanupNode* last) {
  // The first loop fetches the objects of the last eight nodes and the second stays eight ahead of
  // the destructor calls. With 20 nodes, the first covers 19 down to 12; running node 19 then
  // fetches 11, and running node 8 fetches 0.
  constexpr ptrdiff_t kPrefetchAhead = 8;
  for (CleanupNode* p = last; p != first && last - p < kPrefetchAhead;) {
    --p;
    __builtin_prefetch(p->elem);
  }
  for (CleanupNode* it = last; it != first;) {
    --it;
    if (it - first >= kPrefetchAhead) {
      __builtin_prefetch((it - kPrefetchAhead)->elem);
    }
    it->destructor(it->elem);
  }
}

}  // namespace

// Runs destructors in reverse order of registration, as C++ does for locals, so an object can
// still use those registered before it. The list ends up empty, which makes a second call
// harmless.
void ChunkList::Cleanup(const SerialArena& arena) {
  Deallocator dealloc(arena.policy());
  Chunk* chunk = head_;
  // The head chunk is filled up to next_, not to its end; going further would call destructors
  // from unwritten nodes.
  CleanupNode* end = next_;
  while (chunk != nullptr) {
    RunNodes(chunk->First(), end);
    // The link lives inside the chunk, so it must be read before the chunk is released.
    Chunk* next = chunk->next;
    dealloc({chunk, chunk->size});
    chunk = next;
    if (chunk != nullptr) end = chunk->Last();
  }
  *this = ChunkList();
}

// Lists the objects in the order in which Cleanup would destroy them, without running anything.
std::vector<void*> ChunkList::PeekForTesting() const {
  std::vector<void*> result;
  Chunk* chunk = head_;
  CleanupNode* end = next_;
  while (chunk != nullptr) {
    for (CleanupNode* it = end; it != chunk->First();) {
      --it;
      result.push_back(it->elem);
    }
    chunk = chunk->next;
    if (chunk != nullptr) end = chunk->Last();
  }
  return result;
}

}  // namespace cleanup

// ============================================================================
// StringBlock
// ============================================================================

StringBlock* StringBlock::Emplace(void* mem, size_t size, StringBlock* prev,
                                  bool heap_allocated) {
  // Each block records the size its successor should request: kMinSize after the first block, then
  // double the current size up to kMaxSize. Both sizes are narrowed to 16 bits, so kMaxSize must
  // fit in a uint16_t.
  size_t next_size =
      prev == nullptr ? kMinSize : std::min(2 * size, kMaxSize);
  return new (mem)
      StringBlock(prev, static_cast<uint16_t>(RoundedSize(size)),
                  static_cast<uint16_t>(next_size), heap_allocated);
}

// ============================================================================
// SerialArena
// ============================================================================

SerialArena::SerialArena(ThreadSafeArena& parent) : parent_(parent) {
  // Starting on the sentry means that no block is allocated until the first request arrives.
  Init(SentryArenaBlock(), 0);
}

SerialArena::SerialArena(ArenaBlock* block, size_t offset,
                         ThreadSafeArena& parent)
    : parent_(parent) {
  Init(block, offset);
}

// Places the SerialArena inside its own first block, right after the block header, and starts
// allocation behind it. The memory must hold at least the header plus kSerialArenaSize, and the
// object dies with that block.
SerialArena* SerialArena::New(SizedPtr mem, ThreadSafeArena& parent) {
  ArenaBlock* block = new (mem.p) ArenaBlock(nullptr, mem.n);
  return new (block->Pointer(kBlockHeaderSize))
      SerialArena(block, ThreadSafeArena::kSerialArenaSize, parent);
}

// Sets every field afresh and releases nothing. On reuse, the cleanup list, string blocks and old
// blocks must already have been dealt with, or they would be lost.
void SerialArena::Init(ArenaBlock* block, size_t offset) {
  head_.store(block, std::memory_order_relaxed);
  if (block->IsSentry()) {
    // Points one past the sentry, so that the fast path sees zero room and
    // no null arithmetic happens.
    set_ptr(block->Pointer(kBlockHeaderSize));
    limit_ = ptr();
    space_allocated_.store(0, std::memory_order_relaxed);
  } else {
    // The first `offset` bytes are already taken, by the SerialArena itself or by the stored
    // policy, and must not be handed out.
    set_ptr(block->Pointer(kBlockHeaderSize + offset));
    limit_ = block->Limit();
    space_allocated_.store(block->size, std::memory_order_relaxed);
  }
  prefetch_ptr_ = reinterpret_cast<uintptr_t>(ptr());
  space_used_.store(0, std::memory_order_relaxed);
  string_block_.store(nullptr, std::memory_order_relaxed);
  string_block_unused_.store(0, std::memory_order_relaxed);
  cleanup_list_ = cleanup::ChunkList();
  cached_blocks_ = nullptr;
  cached_block_length_ = 0;
}

const AllocationPolicy* SerialArena::policy() const {
  return parent_.policy();
}

void SerialArena::PrefetchForwards(const char* p) {
  size_t left = static_cast<size_t>(limit_ - p);
  uintptr_t target =
      reinterpret_cast<uintptr_t>(p) + std::min(left, kPrefetchDistance);
  // Resumes where the previous call stopped so that lines are not fetched twice, unless allocation
  // has already moved past that point.
  uintptr_t pos = std::max(prefetch_ptr_, reinterpret_cast<uintptr_t>(p));
  for (; pos < target; pos += kPrefetchStep) {
    // The second argument announces a write, since new objects are about to be built there.
    __builtin_prefetch(reinterpret_cast<const void*>(pos), 1);
  }
  // Once the end of the block is covered, park the position a full distance
  // beyond it so that the inline check stops calling here.
  prefetch_ptr_ = left <= kPrefetchDistance
                      ? reinterpret_cast<uintptr_t>(limit_) + kPrefetchDistance
                      : pos;
}

void SerialArena::AllocateNewBlock(size_t n) {
  ArenaBlock* old_head = head_.load(std::memory_order_relaxed);
  if (!old_head->IsSentry()) {
    // SpaceUsed measures just the head block through the pointer, so the old block's used bytes
    // are moved to the counter before the pointer leaves it. What was left free in that block is
    // not used for further bump allocation.
    AddSpaceUsed(static_cast<size_t>(ptr() - old_head->Pointer(kBlockHeaderSize)));
  }
  SizedPtr mem = AllocateBlock(policy(), old_head->size, n);
  AddSpaceAllocated(mem.n);
  // The old head becomes the next block even if it is the sentry, in which case the chain ends at
  // the sentry.
  ArenaBlock* block = new (mem.p) ArenaBlock(old_head, mem.n);
  set_ptr(block->Pointer(kBlockHeaderSize));
  limit_ = block->Limit();
  prefetch_ptr_ = reinterpret_cast<uintptr_t>(ptr());
  // Published last with release order: a thread that loads this head with acquire in SpaceUsed
  // also sees the block's header fields.
  head_.store(block, std::memory_order_release);
}

void* SerialArena::AllocateAlignedFallback(size_t n) {
  AllocateNewBlock(n);
  void* ret = nullptr;
  // Succeeds because the new block was sized for at least `n` bytes after its header.
  bool ok = MaybeAllocateAligned(n, &ret);
  KESTRIUM_DCHECK(ok);
  (void)ok;
  MaybePrefetchForwards(static_cast<char*>(ret) + n);
  return ret;
}

void* SerialArena::AllocateAlignedWithCleanupFallback(
    size_t n, size_t alignment, void (*destructor)(void*)) {
  // The padding leaves room to reach the alignment wherever the block starts, so the retry fits
  // and doesn't come back here for another block.
  AllocateNewBlock(WithAlignmentPadding(n, alignment));
  return AllocateAlignedWithCleanup(n, alignment, destructor);
}

// Starts a new string block and returns raw memory for one string. The caller must construct a
// string there, because FreeStringBlocks runs a destructor on each slot handed out.
void* SerialArena::AllocateFromStringBlockFallback() {
  StringBlock* sb = string_block_.load(std::memory_order_relaxed);
  // The old block is full by now, so its whole effective size goes to the counter; SpaceUsed looks
  // at the newest string block alone.
  if (sb != nullptr) AddSpaceUsed(sb->effective_size());

  const size_t size = StringBlock::NextSize(sb);
  const size_t rounded = StringBlock::RoundedSize(size);
  const size_t from_arena = AlignUpTo8(rounded);
  void* mem;
  StringBlock* new_sb;
  // If the head block lacks room, the string block comes from the heap instead of a new arena
  // block, so that the head's remaining space stays usable for smaller requests.
  if (MaybeAllocateAligned(from_arena, &mem)) {
    // The head block's used part already counts these bytes; strings are
    // counted as they are handed out.
    AddSpaceUsed(0 - from_arena);
    new_sb = StringBlock::Emplace(mem, size, sb, /*heap_allocated=*/false);
  } else {
    mem = ::operator new(rounded);
    new_sb = StringBlock::Emplace(mem, size, sb, /*heap_allocated=*/true);
    AddSpaceAllocated(rounded);
  }
  // Slots are handed out from the end downwards, so this is both the free byte count and the
  // offset of the newest string. With an effective size of 480 and 32-byte strings, it becomes 448
  // and the first string fills bytes 448 to 479.
  size_t unused = new_sb->effective_size() - sizeof(std::string);
  // Stored before the block pointer, whose release store makes this value visible to a reader that
  // acquires the new block. Otherwise the reader could subtract the old block's count from the new
  // size.
  string_block_unused_.store(unused, std::memory_order_relaxed);
  string_block_.store(new_sb, std::memory_order_release);
  return new_sb->AtOffset(unused);
}

// Destroys the strings in every block and releases the heap-allocated blocks. It must run before
// Free, because the other string blocks lie inside arena blocks.
void SerialArena::FreeStringBlocks() {
  StringBlock* sb = string_block_.load(std::memory_order_relaxed);
  if (sb == nullptr) return;
  // The newest block may be partly unused, so destruction starts at its lowest slot handed out;
  // older blocks are full and start at begin().
  char* first = sb->AtOffset(string_block_unused_.load(std::memory_order_relaxed));
  while (sb != nullptr) {
    for (char* slot = first; slot < sb->end(); slot += sizeof(std::string)) {
      reinterpret_cast<std::string*>(slot)->~basic_string();
    }
    StringBlock* next = sb->next();
    if (sb->heap_allocated()) ::operator delete(sb);
    sb = next;
    if (sb != nullptr) first = sb->begin();
  }
  string_block_.store(nullptr, std::memory_order_relaxed);
  string_block_unused_.store(0, std::memory_order_relaxed);
}

void SerialArena::ReturnArrayMemory(void* p, size_t size) {
  // Pieces under 16 bytes are not recycled; they stay unused until the arena is reset or
  // destroyed.
  if (size < 16) return;
  const size_t index = CachedListIndexOf(size);
  if (KESTRIUM_PREDICT_FALSE(index >= cached_block_length_)) {
    // No list for this size yet: the block itself becomes the new, larger
    // array of list heads. It always has room for more lists than `index`.
    CachedBlock** new_list = static_cast<CachedBlock**>(p);
    // With 8-byte pointers, a returned 64-byte array yields 8 list heads. If there were 4 before,
    // they are copied and entries 4 to 7 start out null. The cap must fit in a uint8_t because the
    // length is stored in one.
    const size_t new_size =
        std::min(size / sizeof(CachedBlock*), kMaxCachedBlockLists);
    KESTRIUM_DCHECK_GT(new_size, index);
    std::copy(cached_blocks_, cached_blocks_ + cached_block_length_,
              new_list);
    std::fill(new_list + cached_block_length_, new_list + new_size, nullptr);
    cached_blocks_ = new_list;
    cached_block_length_ = static_cast<uint8_t>(new_size);
    return;
  }
  CachedBlock* block = static_cast<CachedBlock*>(p);
  // Each list is a stack whose links are kept in the free memory itself, so recycling needs no
  // extra storage.
  block->next = cached_blocks_[index];
  cached_blocks_[index] = block;
  // Nothing but the link may be touched until the block is handed out again.
  PoisonMemory(reinterpret_cast<char*>(p) + sizeof(CachedBlock),
               size - sizeof(CachedBlock));
}

// Releases every block but the oldest, which is returned for the caller to handle: it may belong
// to the user, hold the stored policy or contain this very SerialArena. Nothing here may touch the
// members once that block is gone.
SizedPtr SerialArena::Free(void (*block_dealloc)(void*, size_t)) {
  ArenaBlock* block = head_.load(std::memory_order_relaxed);
  for (;;) {
    ArenaBlock* next = block->next;
    // A chain begun on the sentry ends there, so its real blocks are all released and the result
    // has size 0.
    if (next == nullptr) break;
    const size_t size = block->size;
    if (block_dealloc != nullptr) {
      block_dealloc(block, size);
    } else {
      ::operator delete(block);
    }
    block = next;
  }
  return {block, block->size};
}

uint64_t SerialArena::SpaceUsed() const {
  // Computed in size_t: the string-block correction may make parts of the
  // sum wrap, the total does not.
  size_t used = 0;
  const ArenaBlock* h = head_.load(std::memory_order_acquire);
  if (!h->IsSentry()) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(h) + kBlockHeaderSize;
    const size_t in_head =
        static_cast<size_t>(reinterpret_cast<uintptr_t>(ptr()) - start);
    // Another thread may switch blocks between the loads of head and pointer. The difference can
    // then be meaningless, even wrapped, so it is capped at the block size.
    used += std::min(in_head, h->size);
  }
  const StringBlock* sb = string_block_.load(std::memory_order_acquire);
  if (sb != nullptr) {
    used += sb->effective_size() -
            string_block_unused_.load(std::memory_order_relaxed);
  }
  used += space_used_.load(std::memory_order_relaxed);
  return used;
}

// ============================================================================
// Registry of serial arenas
// ============================================================================

// One chunk of an arena's registry: `capacity` pairs of (thread identity,
// serial arena), filled lock-free by claiming slots with an atomic counter
// that may overshoot the capacity for a moment.
class SerialArenaChunk {
 public:
  // The sentry: capacity 0, never written.
  constexpr SerialArenaChunk() : next_(nullptr), capacity_(0), size_(0) {}

  SerialArenaChunk(uint32_t capacity, SerialArenaChunk* next)
      : next_(next), capacity_(capacity), size_(0) {
    // Readers can see a slot as claimed before it is filled, so both arrays must start out null
    // rather than uninitialized.
    for (uint32_t i = 0; i < capacity; ++i) {
      new (&ids()[i]) std::atomic<void*>(nullptr);
      new (&arenas()[i]) std::atomic<SerialArena*>(nullptr);
    }
  }

  static constexpr size_t kHeaderSize =
      (sizeof(void*) + 2 * sizeof(uint32_t) + alignof(void*) - 1) &
      ~(alignof(void*) - 1);
  // Largest capacity whose chunk fits in 4096 bytes.
  static constexpr uint32_t kMaxCapacity = static_cast<uint32_t>(
      (4096 - kHeaderSize) /
      (sizeof(std::atomic<void*>) + sizeof(std::atomic<SerialArena*>)));

  static constexpr size_t AllocSize(uint32_t capacity) {
    return kHeaderSize + capacity * (sizeof(std::atomic<void*>) +
                                     sizeof(std::atomic<SerialArena*>));
  }

  // Capacity of the chunk that follows one of `capacity` (0: the sentry).
  static uint32_t NextCapacity(uint32_t capacity) {
    if (capacity == 0) return 4;
    // With 8-byte pointers the capacities run 4, 20, 84 and then 255, the limit that keeps a chunk
    // within 4096 bytes.
    return std::min<uint32_t>(kMaxCapacity, 4 * (capacity + 1));
  }

  bool IsSentry() const { return capacity_ == 0; }
  SerialArenaChunk* next() const { return next_; }
  uint32_t capacity() const { return capacity_; }
  // Entries published so far (some may still have a null arena).
  uint32_t size() const {
    // The counter can briefly exceed the capacity while inserts fail, and an unclamped value would
    // send readers past the arrays.
    return std::min(capacity_, size_.load(std::memory_order_acquire));
  }

  std::atomic<void*>* ids() {
    return reinterpret_cast<std::atomic<void*>*>(
        reinterpret_cast<char*>(this) + kHeaderSize);
  }
  std::atomic<SerialArena*>* arenas() {
    return reinterpret_cast<std::atomic<SerialArena*>*>(ids() + capacity_);
  }

  // Claims a slot for (id, serial); false if the chunk is full.
  bool TryInsert(void* id, SerialArena* serial) {
    if (IsSentry()) return false;
    // The atomic increment gives each thread a slot of its own, so the two stores below need no
    // lock.
    uint32_t index = size_.fetch_add(1, std::memory_order_relaxed);
    if (index >= capacity_) {
      // Undoes the overshoot, so that repeated failures cannot push the counter up until it wraps
      // and hands out used slots.
      size_.store(capacity_, std::memory_order_relaxed);
      return false;
    }
    ids()[index].store(id, std::memory_order_relaxed);
    // Release order makes the SerialArena's contents visible to a thread that acquires this
    // pointer during a walk.
    arenas()[index].store(serial, std::memory_order_release);
    return true;
  }

 private:
  SerialArenaChunk* const next_;
  const uint32_t capacity_;
  std::atomic<uint32_t> size_;
};

static_assert(sizeof(SerialArenaChunk) <= SerialArenaChunk::kHeaderSize,
              "entries start after the chunk header");

namespace {
SerialArenaChunk kSentrySerialArenaChunk;
}  // namespace

SerialArenaChunk* ThreadSafeArena::SentrySerialArenaChunk() {
  return &kSentrySerialArenaChunk;
}

SerialArenaChunk* ThreadSafeArena::NewSerialArenaChunk(uint32_t capacity,
                                                       void* id,
                                                       SerialArena* serial,
                                                       SerialArenaChunk* next) {
  void* mem = ::operator new(SerialArenaChunk::AllocSize(capacity));
  SerialArenaChunk* chunk = new (mem) SerialArenaChunk(capacity, next);
  // Cannot fail, because the chunk has free slots and no other thread knows of it yet.
  bool inserted = chunk->TryInsert(id, serial);
  KESTRIUM_DCHECK(inserted);
  (void)inserted;
  return chunk;
}

// Visits registered arenas from newest to oldest. The first arena is not in the registry, so
// callers handle it separately.
template <typename Fn>
void ThreadSafeArena::WalkSerialArenas(Fn fn) const {
  for (SerialArenaChunk* chunk = head_.load(std::memory_order_acquire);
       !chunk->IsSentry(); chunk = chunk->next()) {
    for (uint32_t i = chunk->size(); i > 0; --i) {
      SerialArena* serial =
          chunk->arenas()[i - 1].load(std::memory_order_acquire);
      // A null entry is a slot claimed by a thread that has not stored its arena yet.
      if (serial != nullptr) fn(serial);
    }
  }
}

void ThreadSafeArena::AddSerialArena(void* id, SerialArena* serial) {
  SerialArenaChunk* head = head_.load(std::memory_order_acquire);
  if (head->TryInsert(id, serial)) return;

  // Inserting into an existing chunk is lock-free; the mutex is for growth, so that two threads
  // finding the same full chunk don't both add one.
  absl::MutexLock lock(&mutex_);
  // Another thread may have added a chunk meanwhile. The acquire load
  // (rather than relying on the mutex alone) keeps the chunk's contents
  // visibly ordered for checkers that do not see inside the mutex.
  SerialArenaChunk* current = head_.load(std::memory_order_acquire);
  // If the head is unchanged, it was already found full and another attempt would be pointless.
  if (current != head && current->TryInsert(id, serial)) return;
  SerialArenaChunk* chunk = NewSerialArenaChunk(
      SerialArenaChunk::NextCapacity(current->capacity()), id, serial,
      current);
  head_.store(chunk, std::memory_order_release);
}

// ============================================================================
// ThreadSafeArena
// ============================================================================

__thread ThreadSafeArena::ThreadCache ThreadSafeArena::thread_cache_;

// Starts at 1 so that no lifecycle id is ever kNoLifeCycleId (0).
std::atomic<uint64_t> ThreadSafeArena::lifecycle_id_{1};

uint64_t ThreadSafeArena::GetNextLifeCycleId() {
  static_assert(kNoLifeCycleId == 0,
                "batches start at 256, so 0 is never handed out");
  // Each thread reserves ids in batches of 256 so that creating arenas
  // rarely touches the shared counter.
  constexpr uint64_t kPerThreadIds = 256;
  ThreadCache& tc = thread_cache();
  uint64_t id = tc.next_lifecycle_id;
  // An id with its low 8 bits clear means that the batch is used up, or that the thread never had
  // one. A counter value of 1 gives ids 256 to 511; the following 512 triggers the next
  // reservation.
  if (KESTRIUM_PREDICT_FALSE((id & (kPerThreadIds - 1)) == 0)) {
    id = lifecycle_id_.fetch_add(1, std::memory_order_relaxed) * kPerThreadIds;
  }
  tc.next_lifecycle_id = id + 1;
  return id;
}

ThreadSafeArena::ThreadSafeArena()
    : head_(SentrySerialArenaChunk()), first_arena_(*this) {
  Init();
}

// FirstBlock writes to alloc_policy_ while first_arena_ is being initialized, so alloc_policy_ has
// to be declared before first_arena_.
ThreadSafeArena::ThreadSafeArena(char* mem, size_t size)
    : head_(SentrySerialArenaChunk()),
      first_arena_(FirstBlock(mem, size), 0, *this) {
  Init();
}

ThreadSafeArena::ThreadSafeArena(void* mem, size_t size,
                                 const AllocationPolicy& policy)
    : head_(SentrySerialArenaChunk()), first_arena_(*this) {
  InitializeWithPolicy(mem, size, policy);
}

ArenaBlock* ThreadSafeArena::FirstBlock(void* buf, size_t size) {
  if (buf == nullptr) return SentryArenaBlock();
  // Blocks must be 8-byte aligned; a misaligned buffer loses its first
  // few bytes.
  char* p = static_cast<char*>(buf);
  char* aligned = AlignPointerUp(p, kArenaAlignment);
  const size_t skip = static_cast<size_t>(aligned - p);
  // A buffer with no room beyond the header is ignored, and the arena starts empty as if none had
  // been given.
  if (size <= skip || size - skip <= SerialArena::kBlockHeaderSize) {
    return SentryArenaBlock();
  }
  // Keeps the destructor and Reset from releasing memory that belongs to the caller.
  alloc_policy_.set_is_user_owned_initial_block(true);
  return new (aligned) ArenaBlock(nullptr, size - skip);
}

ArenaBlock* ThreadSafeArena::FirstBlock(void* buf, size_t size,
                                        const AllocationPolicy& policy) {
  if (buf != nullptr) {
    char* p = static_cast<char*>(buf);
    char* aligned = AlignPointerUp(p, kArenaAlignment);
    const size_t skip = static_cast<size_t>(aligned - p);
    // The buffer must also hold the policy copy. If it can't, a block from the policy's own
    // allocator is used and the user-owned flag stays unset, so the arena will release that block.
    if (size > skip &&
        size - skip >= SerialArena::kBlockHeaderSize + kAllocPolicySize) {
      alloc_policy_.set_is_user_owned_initial_block(true);
      return new (aligned) ArenaBlock(nullptr, size - skip);
    }
  }
  SizedPtr mem = AllocateBlock(&policy, 0, kAllocPolicySize);
  return new (mem.p) ArenaBlock(nullptr, mem.n);
}

void ThreadSafeArena::InitializeWithPolicy(void* mem, size_t size,
                                           const AllocationPolicy& policy) {
  // A default policy is not stored, so policy() stays null and no space is spent on a copy.
  if (policy.IsDefault()) {
    first_arena_.Init(FirstBlock(mem, size), 0);
    Init();
    return;
  }
  first_arena_.Init(FirstBlock(mem, size, policy), 0);
  void* p;
  // This must be the first allocation in the block: Reset expects the policy directly behind the
  // header and skips exactly kAllocPolicySize bytes to preserve it.
  if (!first_arena_.MaybeAllocateAligned(kAllocPolicySize, &p)) {
    KESTRIUM_LOG(FATAL) << "MaybeAllocateAligned cannot fail here.";
  }
  alloc_policy_.set_policy(new (p) AllocationPolicy(policy));
  Init();
}

void ThreadSafeArena::Init() {
  // A fresh id on every Init, including after Reset, keeps threads from matching a cached
  // SerialArena that has since been freed.
  tag_and_id_ = GetNextLifeCycleId();
  head_.store(SentrySerialArenaChunk(), std::memory_order_relaxed);
  // The address of a thread's cache serves as its identity; the calling thread becomes the owner
  // of the first arena.
  first_owner_ = &thread_cache();
  CacheSerialArena(&first_arena_);
}

ThreadSafeArena::~ThreadSafeArena() {
  // Destructors run before any memory is released, for all threads' arenas, since the registered
  // objects live in those blocks and may refer to one another.
  CleanupList();
  SizedPtr mem = Free();
  if (!alloc_policy_.is_user_owned_initial_block() && mem.n != 0) {
    // The stored policy lives in this very block; Deallocator copies the
    // function out of it first.
    Deallocator dealloc(policy());
    dealloc(mem);
  }
}

// Returns the bytes allocated before the reset. No other thread may be using the arena meanwhile,
// as its SerialArena is freed.
uint64_t ThreadSafeArena::Reset() {
  const uint64_t space_allocated = SpaceAllocated();
  CleanupList();
  SizedPtr mem = Free();
  const AllocationPolicy* stored = policy();
  // The oldest block is kept if the user owns it or the policy is stored in it; otherwise it is
  // released and the arena starts empty.
  if (alloc_policy_.is_user_owned_initial_block() || stored != nullptr) {
    // Rewrites just the header, leaving a chain of one block and the policy bytes behind the
    // header intact.
    ArenaBlock* block = new (mem.p) ArenaBlock(nullptr, mem.n);
    first_arena_.Init(block, stored != nullptr ? kAllocPolicySize : 0);
  } else {
    if (mem.n != 0) {
      Deallocator dealloc(nullptr);
      dealloc(mem);
    }
    first_arena_.Init(SentryArenaBlock(), 0);
  }
  Init();
  return space_allocated;
}

SerialArena* ThreadSafeArena::GetSerialArenaFallback(size_t n) {
  void* const id = &thread_cache();
  // The owner's arena is not in the registry, so a search there would miss it and create a second
  // one.
  if (id == first_owner_) {
    CacheSerialArena(&first_arena_);
    return &first_arena_;
  }
  SerialArena* serial = nullptr;
  for (SerialArenaChunk* chunk = head_.load(std::memory_order_acquire);
       serial == nullptr && !chunk->IsSentry(); chunk = chunk->next()) {
    const uint32_t size = chunk->size();
    for (uint32_t i = 0; i < size; ++i) {
      // Relaxed order is enough because a thread searches for its own id, which it stored itself.
      if (chunk->ids()[i].load(std::memory_order_relaxed) == id) {
        serial = chunk->arenas()[i].load(std::memory_order_relaxed);
        break;
      }
    }
  }
  if (serial == nullptr) {
    // The first block must hold the SerialArena as well as the pending request. The sum saturates
    // so that a huge `n` fails the check in AllocateBlock.
    const size_t need =
        n > std::numeric_limits<size_t>::max() - kSerialArenaSize
            ? std::numeric_limits<size_t>::max()
            : n + kSerialArenaSize;
    serial = SerialArena::New(AllocateBlock(policy(), 0, need), *this);
    AddSerialArena(id, serial);
  }
  CacheSerialArena(serial);
  return serial;
}

void* ThreadSafeArena::AllocateAlignedWithCleanupFallback(
    size_t n, size_t alignment, void (*destructor)(void*)) {
  return GetSerialArenaFallback(WithAlignmentPadding(n, alignment))
      ->AllocateAlignedWithCleanup(n, alignment, destructor);
}

void ThreadSafeArena::CleanupList() {
  WalkSerialArenas([](SerialArena* serial) { serial->CleanupList(); });
  first_arena_.CleanupList();
}

void ThreadSafeArena::UnpoisonAllArenaBlocks() const {
  auto unpoison = [](const SerialArena* serial) {
    for (const ArenaBlock* b = serial->head(); b != nullptr && !b->IsSentry();
         b = b->next) {
      UnpoisonMemory(const_cast<ArenaBlock*>(b), b->size);
    }
  };
  WalkSerialArenas(unpoison);
  unpoison(&first_arena_);
}

SizedPtr ThreadSafeArena::Free() {
  // Array memory given back to the arena may still be poisoned; the blocks
  // are about to be freed or reused.
  UnpoisonAllArenaBlocks();
  const Deallocator dealloc(policy());
  auto block_dealloc = dealloc.function();
  SerialArenaChunk* chunk = head_.load(std::memory_order_relaxed);
  while (!chunk->IsSentry()) {
    for (uint32_t i = chunk->size(); i > 0; --i) {
      SerialArena* serial =
          chunk->arenas()[i - 1].load(std::memory_order_relaxed);
      if (serial == nullptr) continue;
      serial->FreeStringBlocks();
      // The last block holds `serial` itself.
      dealloc(serial->Free(block_dealloc));
    }
    // Read before use of the freed chunk could occur; the serial arenas it listed are gone by this
    // point.
    SerialArenaChunk* next = chunk->next();
    ::operator delete(chunk);
    chunk = next;
  }
  head_.store(SentrySerialArenaChunk(), std::memory_order_relaxed);
  first_arena_.FreeStringBlocks();
  // The first arena's oldest block goes back to the caller, because the destructor and Reset treat
  // it differently.
  return first_arena_.Free(block_dealloc);
}

uint64_t ThreadSafeArena::SpaceAllocated() const {
  uint64_t total = first_arena_.SpaceAllocated();
  WalkSerialArenas(
      [&total](const SerialArena* serial) { total += serial->SpaceAllocated(); });
  return total;
}

uint64_t ThreadSafeArena::SpaceUsed() const {
  uint64_t total = first_arena_.SpaceUsed();
  WalkSerialArenas([&total](const SerialArena* serial) {
    // Each registered arena sits in its own first block and is counted as used there, so its size
    // is taken off to leave what was handed out.
    total += serial->SpaceUsed() - kSerialArenaSize;
  });
  return total - (policy() != nullptr ? kAllocPolicySize : 0);
}

// Covers the calling thread's arena, not those of other threads.
std::vector<void*> ThreadSafeArena::PeekCleanupListForTesting() {
  return GetSerialArena()->PeekCleanupListForTesting();
}

}  // namespace internal

// ============================================================================
// Arena
// ============================================================================

void* Arena::AllocateAlignedSlow(size_t n, size_t alignment) {
  // Over-allocates so that an aligned address with `n` bytes behind it lies within the result,
  // then moves up to it. Saturation in both steps keeps a huge `n` from wrapping into a small
  // request.
  char* p = static_cast<char*>(impl_.AllocateAligned(
      internal::AlignUpTo8Saturating(internal::WithAlignmentPadding(n, alignment))));
  return internal::AlignPointerUp(p, alignment);
}

}  // namespace kestrium
}  // namespace orvane
