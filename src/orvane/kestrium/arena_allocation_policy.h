// Internal: how an arena obtains and sizes its blocks.
//
// `AllocationPolicy` holds the block sizes and the optional user allocation
// functions of one arena. An arena whose policy is the default stores none;
// otherwise a copy lives at the start of the arena's first block and the
// arena refers to it through a `TaggedAllocationPolicyPtr`, whose low bits
// carry per-arena flags.

#ifndef ORVANE_KESTRIUM_ARENA_ALLOCATION_POLICY_H_
#define ORVANE_KESTRIUM_ARENA_ALLOCATION_POLICY_H_

#include <cstddef>
#include <cstdint>

#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Block sizing and block memory functions of an arena.
struct AllocationPolicy {
  static constexpr size_t kDefaultStartBlockSize = 256;
  static constexpr size_t kDefaultMaxBlockSize = 32768;

  size_t start_block_size = kDefaultStartBlockSize;
  size_t max_block_size = kDefaultMaxBlockSize;
  // Returns at least the requested number of bytes, aligned to 8; null means
  // the global operator new.
  void* (*block_alloc)(size_t) = nullptr;
  // Releases memory from `block_alloc` given its size; null means the global
  // operator delete.
  void (*block_dealloc)(void*, size_t) = nullptr;

  bool IsDefault() const {
    return start_block_size == kDefaultStartBlockSize &&
           max_block_size == kDefaultMaxBlockSize && block_alloc == nullptr &&
           block_dealloc == nullptr;
  }
};

// A pointer to the stored policy (or null for the default policy) with flag
// bits in the low bits; the policy copy is 8-byte aligned.
class TaggedAllocationPolicyPtr {
 public:
  constexpr TaggedAllocationPolicyPtr() : policy_(0) {}

  explicit TaggedAllocationPolicyPtr(AllocationPolicy* policy)
      : policy_(reinterpret_cast<uintptr_t>(policy)) {}

  void set_policy(AllocationPolicy* policy) {
    policy_ = reinterpret_cast<uintptr_t>(policy) | (policy_ & kTagsMask);
  }

  AllocationPolicy* get() {
    return reinterpret_cast<AllocationPolicy*>(policy_ & kPtrMask);
  }
  const AllocationPolicy* get() const {
    return reinterpret_cast<const AllocationPolicy*>(policy_ & kPtrMask);
  }

  AllocationPolicy& operator*() { return *get(); }
  AllocationPolicy* operator->() { return get(); }

  // The first block was supplied by the user and must never be freed.
  bool is_user_owned_initial_block() const {
    return (policy_ & kUserOwnedInitialBlock) != 0;
  }
  void set_is_user_owned_initial_block(bool v) {
    policy_ = v ? (policy_ | kUserOwnedInitialBlock)
                : (policy_ & ~uintptr_t{kUserOwnedInitialBlock});
  }

 private:
  static constexpr uintptr_t kUserOwnedInitialBlock = 1;
  static constexpr uintptr_t kTagsMask = 7;
  static constexpr uintptr_t kPtrMask = ~kTagsMask;

  uintptr_t policy_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_ARENA_ALLOCATION_POLICY_H_
