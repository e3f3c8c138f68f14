// Internal: the per-thread list of cleanup actions of an arena.
//
// Objects with non-trivial destructors that live on an arena register a
// (object, function) node here. Nodes are stored in chunks that grow from 64
// to 4096 bytes; when the arena is reset or destroyed the nodes run newest
// first, so objects die in the reverse order of their registration.

#ifndef ORVANE_KESTRIUM_ARENA_CLEANUP_H_
#define ORVANE_KESTRIUM_ARENA_CLEANUP_H_

#include <cstddef>
#include <vector>

#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

class SerialArena;

namespace cleanup {

// Runs the destructor of a `T` in place; used as a cleanup function.
template <typename T>
void arena_destruct_object(void* object) {
  reinterpret_cast<T*>(object)->~T();
}

// Deletes a heap `T`; used by `Arena::Own`.
template <typename T>
void arena_delete_object(void* object) {
  delete reinterpret_cast<T*>(object);
}

// One registered cleanup: `destructor(elem)` runs when the arena dies.
struct CleanupNode {
  void* elem;
  void (*destructor)(void*);
};

// A chunked list of cleanup nodes. Adding takes the fast path while the head
// chunk has room; new chunks come from the owning serial arena's policy and
// are counted in its allocated space.
class KESTRIUM_EXPORT ChunkList {
 public:
  static constexpr size_t kFirstChunkSize = 64;
  static constexpr size_t kMaxChunkSize = 4096;

  constexpr ChunkList() = default;

  // Appends a node; `arena` is the serial arena that owns this list.
  KESTRIUM_ALWAYS_INLINE void Add(void* elem, void (*destructor)(void*),
                                  SerialArena& arena) {
    if (KESTRIUM_PREDICT_TRUE(next_ < limit_)) {
      next_->elem = elem;
      next_->destructor = destructor;
      ++next_;
      return;
    }
    AddFallback(elem, destructor, arena);
  }

  // Runs every node newest first and frees the chunks. The list is empty
  // afterwards.
  void Cleanup(const SerialArena& arena);

  // The registered objects, newest first.
  std::vector<void*> PeekForTesting() const;

 private:
  struct Chunk;

  KESTRIUM_NOINLINE void AddFallback(void* elem, void (*destructor)(void*),
                                     SerialArena& arena);

  Chunk* head_ = nullptr;
  CleanupNode* next_ = nullptr;
  CleanupNode* limit_ = nullptr;
};

}  // namespace cleanup
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_ARENA_CLEANUP_H_
