// Arena allocation for messages and their fields.
//
// An `Arena` hands out memory from large blocks that it gets from the heap
// (or from a user-supplied allocator and initial block) and releases it all
// at once when the arena is destroyed or `Reset`. Objects are never freed
// one by one. This makes allocating many small objects, and then dropping
// them together, much cheaper than `new` and `delete`.
//
//   Arena arena;
//   MyMessage* m = Arena::Create<MyMessage>(&arena);
//   std::string* s = Arena::Create<std::string>(&arena, "text");
//   // ... no delete: everything dies with `arena`.
//
// Every creation helper also accepts a null arena and then allocates on the
// heap, so code can be written once for both cases.
//
// Messages constructed on an arena get the arena passed to their constructor
// and register no destructor: they and their fields leave their memory to the
// arena. Other objects with non-trivial destructors are registered for
// cleanup; cleanups run newest first when the arena is reset or destroyed,
// before any memory is released.
//
// Thread safety: allocation, creation and cleanup registration may run on
// any number of threads concurrently and take no lock once a thread has
// allocated from the arena; each thread allocates from its own part. `Reset`
// and destruction must not overlap with any other use of the arena.

#ifndef ORVANE_KESTRIUM_ARENA_H_
#define ORVANE_KESTRIUM_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "orvane/kestrium/arena_allocation_policy.h"
#include "orvane/kestrium/arena_cleanup.h"
#include "orvane/kestrium/serial_arena.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"
#include "orvane/kestrium/thread_safe_arena.h"

namespace orvane {
namespace kestrium {

// Settings of an arena. Defaults give an arena that starts with a 256-byte
// block, doubles each further block up to 32 KiB and uses the global
// operator new and delete.
struct ArenaSettings {
  // Size of the first block the arena allocates itself.
  size_t start_block_size = internal::AllocationPolicy::kDefaultStartBlockSize;
  // Blocks grow up to this size (larger ones are made only for requests
  // that need them).
  size_t max_block_size = internal::AllocationPolicy::kDefaultMaxBlockSize;
  // Optional memory to use first. The caller keeps ownership and must keep
  // it alive as long as the arena; it is never freed by the arena. It is
  // aligned up to 8 bytes internally, which may cost a few of its bytes.
  char* initial_block = nullptr;
  size_t initial_block_size = 0;
  // Block allocation: must return 8-byte-aligned memory of at least the
  // given size. Null means the global operator new. Set both functions or
  // neither: memory from one is always released with the other.
  void* (*block_alloc)(size_t) = nullptr;
  // Releases a block from `block_alloc` (pointer and size). Null means the
  // global operator delete.
  void (*block_dealloc)(void*, size_t) = nullptr;
};

// A region allocator for messages, strings and plain objects. See the file
// comment. Not copyable or movable.
class KESTRIUM_EXPORT Arena final {
 public:
  // An arena that allocates nothing until first used.
  Arena() = default;

  // Uses `initial_block` (`initial_block_size` bytes, owned by the caller,
  // alive longer than the arena) as its first block. A null or too small
  // block (8 bytes or fewer after aligning it to 8) is ignored.
  Arena(char* initial_block, size_t initial_block_size)
      : impl_(initial_block, initial_block_size) {}

  explicit Arena(const ArenaSettings& settings)
      : impl_(settings.initial_block, settings.initial_block_size,
              PolicyOf(settings)) {}

  // Runs all cleanups, newest first, then frees every block except a
  // user-supplied initial block.
  ~Arena() = default;

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // ==========================================================================
  // Creating objects
  // ==========================================================================

  // Creates a `T` on `arena`, or with `new` when `arena` is null.
  //
  // Arena-aware types (messages, which declare `InternalArenaConstructable_`)
  // are constructed as T(arena, args...) and, if they also declare
  // `DestructorSkippable_`, register no cleanup. Other types are constructed
  // as T(args...); on an arena their destructor is registered for cleanup
  // unless it is trivial. `std::string` comes from the arena's string blocks,
  // which destroy their strings without a cleanup entry each.
  template <typename T, typename... Args>
  KESTRIUM_NODISCARD static T* Create(Arena* arena, Args&&... args);

  // Allocates uninitialised room for `num_elements` objects of a trivial
  // type `T` on `arena`, or with `new T[]` when `arena` is null (the caller
  // then owns the array and releases it with `delete[]`). An element count
  // whose byte size does not fit in size_t stops the process.
  template <typename T>
  KESTRIUM_NODISCARD static T* CreateArray(Arena* arena, size_t num_elements);

  // Type-erased creation used by generated code: a default-constructed
  // message `T` on `arena` (with `new` for a null arena).
  template <typename T>
  static void* DefaultConstruct(Arena* arena);

  // Type-erased creation used by generated code: a copy of the message `T`
  // at `from`, constructed on `arena` (with `new` for a null arena).
  template <typename T>
  static void* CopyConstruct(Arena* arena, const void* from);

  // ==========================================================================
  // Ownership of outside objects
  // ==========================================================================

  // Makes the arena delete the heap object `object` when it dies. Null is
  // ignored.
  template <typename T>
  void Own(T* object) {
    if (object != nullptr) {
      impl_.AddCleanup(object, &internal::cleanup::arena_delete_object<T>);
    }
  }

  // Makes the arena run `object`'s destructor (but not free its memory) when
  // it dies; for objects placed in arena memory by other means. Null is
  // ignored.
  template <typename T>
  void OwnDestructor(T* object) {
    if (object != nullptr) {
      impl_.AddCleanup(object, &internal::cleanup::arena_destruct_object<T>);
    }
  }

  // Makes the arena call `destruct(object)` when it dies.
  void OwnCustomDestructor(void* object, void (*destruct)(void*)) {
    impl_.AddCleanup(object, destruct);
  }

  // ==========================================================================
  // Raw memory
  // ==========================================================================

  // `n` bytes, 8-byte aligned. The memory lives until the arena is reset or
  // destroyed.
  void* Allocate(size_t n) {
    return impl_.AllocateAligned(internal::AlignUpTo8Saturating(n));
  }

  // `n` bytes aligned to `alignment` (a power of two; at least 8 is always
  // given). The memory lives until the arena is reset or destroyed.
  void* AllocateAligned(size_t n, size_t alignment = 8) {
    if (KESTRIUM_PREDICT_TRUE(alignment <= internal::kArenaAlignment)) {
      return impl_.AllocateAligned(internal::AlignUpTo8Saturating(n));
    }
    return AllocateAlignedSlow(n, alignment);
  }

  // `n` bytes, 8-byte aligned, for the element storage of a container.
  // Memory given back with ReturnArrayMemory may be reused here.
  void* AllocateForArray(size_t n) {
    return impl_.AllocateForArray(internal::AlignUpTo8Saturating(n));
  }

  // Tells the arena that the `size` bytes at `p`, earlier returned by
  // AllocateForArray or AllocateAligned on this arena, are no longer used,
  // so that later array allocations by the same thread may reuse them. The
  // memory is kept only when the calling thread has already allocated from
  // this arena (its memory otherwise simply stays idle until the arena
  // dies).
  void ReturnArrayMemory(void* p, size_t size) {
    impl_.ReturnArrayMemory(p, size);
  }

  // `n` bytes aligned to `alignment`, with `destructor(ptr)` registered to
  // run on them when the arena dies.
  void* AllocateAlignedWithCleanup(size_t n, size_t alignment,
                                   void (*destructor)(void*)) {
    return impl_.AllocateAlignedWithCleanup(
        internal::AlignUpTo8Saturating(n),
        alignment < internal::kArenaAlignment ? internal::kArenaAlignment
                                              : alignment,
        destructor);
  }

  // ==========================================================================
  // Accounting and reuse
  // ==========================================================================

  // Bytes obtained for this arena: blocks (including a user initial block),
  // heap string blocks and cleanup chunks. Approximate while other threads
  // allocate.
  uint64_t SpaceAllocated() const { return impl_.SpaceAllocated(); }

  // Bytes handed out to callers. Approximate while other threads allocate.
  uint64_t SpaceUsed() const { return impl_.SpaceUsed(); }

  // Destroys everything on the arena (cleanups newest first), frees its
  // blocks (a user initial block and a block that holds the settings are
  // kept for reuse) and gives it a new identity. Returns SpaceAllocated()
  // as it was before. Every object created on the arena is invalid
  // afterwards. Must not overlap with any other use of the arena.
  uint64_t Reset() { return impl_.Reset(); }

  // ==========================================================================
  // Type traits
  // ==========================================================================

  // Detects the markers that arena-aware classes declare (privately, with a
  // friend declaration for this helper):
  //   using InternalArenaConstructable_ = void;  // has T(Arena*, ...)
  //   using DestructorSkippable_ = void;         // no cleanup needed
  template <typename T>
  class InternalHelper {
   private:
    template <typename U>
    static char ArenaConstructable(const typename U::InternalArenaConstructable_*);
    template <typename U>
    static long ArenaConstructable(...);

    template <typename U>
    static char DestructorSkippable(const typename U::DestructorSkippable_*);
    template <typename U>
    static long DestructorSkippable(...);

   public:
    using is_arena_constructable = std::integral_constant<
        bool, sizeof(ArenaConstructable<T>(nullptr)) == sizeof(char)>;
    using is_destructor_skippable = std::integral_constant<
        bool, sizeof(DestructorSkippable<T>(nullptr)) == sizeof(char) ||
                  std::is_trivially_destructible<T>::value>;

   private:
    friend class Arena;

    template <typename... Args>
    static T* Construct(void* ptr, Args&&... args) {
      return new (ptr) T(std::forward<Args>(args)...);
    }
    template <typename... Args>
    static T* New(Args&&... args) {
      return new T(std::forward<Args>(args)...);
    }
  };

  // True for arena-aware types, constructed as T(arena, args...).
  template <typename T>
  struct is_arena_constructable
      : InternalHelper<T>::is_arena_constructable {};

  // True for types whose destruction an arena may skip.
  template <typename T>
  struct is_destructor_skippable
      : InternalHelper<T>::is_destructor_skippable {};

  // Internal: the arena's state.
  internal::ThreadSafeArena& impl() { return impl_; }

 private:
  static internal::AllocationPolicy PolicyOf(const ArenaSettings& settings) {
    internal::AllocationPolicy policy;
    policy.start_block_size = settings.start_block_size;
    policy.max_block_size = settings.max_block_size;
    policy.block_alloc = settings.block_alloc;
    policy.block_dealloc = settings.block_dealloc;
    return policy;
  }

  void* AllocateAlignedSlow(size_t n, size_t alignment);

  template <typename T, typename... Args>
  T* DoCreate(Args&&... args);

  internal::ThreadSafeArena impl_;
};

// ============================================================================
// Implementation details
// ============================================================================

template <typename T, typename... Args>
T* Arena::DoCreate(Args&&... args) {
  void* mem;
  if constexpr (is_destructor_skippable<T>::value) {
    mem = AllocateAligned(sizeof(T), alignof(T));
  } else {
    mem = AllocateAlignedWithCleanup(
        sizeof(T), alignof(T), &internal::cleanup::arena_destruct_object<T>);
  }
  return InternalHelper<T>::Construct(mem, std::forward<Args>(args)...);
}

template <typename T, typename... Args>
T* Arena::Create(Arena* arena, Args&&... args) {
  if constexpr (is_arena_constructable<T>::value) {
    if (arena == nullptr) {
      return InternalHelper<T>::New(nullptr, std::forward<Args>(args)...);
    }
    return arena->DoCreate<T>(arena, std::forward<Args>(args)...);
  } else {
    if (arena == nullptr) {
      return new T(std::forward<Args>(args)...);
    }
    if constexpr (std::is_same<T, std::string>::value) {
      return new (arena->impl_.AllocateFromStringBlock())
          std::string(std::forward<Args>(args)...);
    } else {
      return arena->DoCreate<T>(std::forward<Args>(args)...);
    }
  }
}

template <typename T>
T* Arena::CreateArray(Arena* arena, size_t num_elements) {
  static_assert(std::is_trivially_default_constructible<T>::value &&
                    std::is_trivially_destructible<T>::value,
                "CreateArray needs a trivial element type");
  KESTRIUM_CHECK(num_elements <=
                 (std::numeric_limits<size_t>::max() & ~7) / sizeof(T))
      << "Requested size is too large to fit into size_t.";
  if (arena == nullptr) {
    return new T[num_elements];
  }
  const size_t n = sizeof(T) * num_elements;
  if constexpr (alignof(T) <= internal::kArenaAlignment) {
    return static_cast<T*>(arena->AllocateForArray(n));
  } else {
    return static_cast<T*>(arena->AllocateAligned(n, alignof(T)));
  }
}

template <typename T>
void* Arena::DefaultConstruct(Arena* arena) {
  return Create<T>(arena);
}

template <typename T>
void* Arena::CopyConstruct(Arena* arena, const void* from) {
  return Create<T>(arena, *static_cast<const T*>(from));
}

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_ARENA_H_
