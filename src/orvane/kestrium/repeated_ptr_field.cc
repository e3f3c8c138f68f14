/*
 * Grows, fills and shrinks the type-erased pointer array behind RepeatedPtrField. A field first
 * holds its single pointer in the tagged word and moves to a heap or arena array, through
 * InternalExtend, once it needs a second slot. Adding, merging and removing keep cleared spares
 * packed directly behind the elements in use. Element work arrives as function pointers, so the
 * code here handles just slots and counts.
 */
#include "orvane/kestrium/repeated_ptr_field.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {

size_t RepeatedPtrFieldBase::RepBytes(int capacity) {
  return RepeatedArrayBytes(kRepeatedHeaderSize, sizeof(void*),
                            static_cast<size_t>(capacity));
}

size_t RepeatedPtrFieldBase::RepSpaceUsedLong() const {
  return using_element() ? 0 : RepBytes(rep()->capacity);
}

// Counts `extra` from Capacity(), not from the size. Adding one at a time takes capacity from 1 to
// 2, 6 and 14, while extra 98 on capacity 2 gives exactly 100. Elements stay where they are;
// pointers into the old array become invalid.
void** RepeatedPtrFieldBase::InternalExtend(int extra) {
  KESTRIUM_DCHECK_GT(extra, 0);
  const int old_capacity = Capacity();
  int64_t new_capacity;
  if (using_element()) {
    new_capacity = std::max<int64_t>(2, int64_t{extra} + 1);
  } else if (old_capacity > kMaxDoublingCapacity) {
    new_capacity = kMaxRepeatedCapacity;
  } else {
    new_capacity = std::max<int64_t>(int64_t{old_capacity} + extra,
                                     2 * int64_t{old_capacity} + 2);
  }
  // Must precede the clamp below, which would otherwise yield an array shorter than requested.
  KESTRIUM_CHECK_LE(int64_t{old_capacity} + extra, int64_t{kMaxRepeatedCapacity})
      << "repeated field is full";
  new_capacity = std::min<int64_t>(new_capacity, kMaxRepeatedCapacity);

  Rep* new_rep = static_cast<Rep*>(AllocateRepeatedArray(
      arena_, RepBytes(static_cast<int>(new_capacity))));
  new_rep->capacity = static_cast<int>(new_capacity);
  if (using_element()) {
    // The element is carried over even if it is a cleared spare and the size is 0.
    if (tagged_rep_or_elem_ != nullptr) {
      new_rep->elements()[0] = tagged_rep_or_elem_;
      new_rep->allocated_size = 1;
    } else {
      new_rep->allocated_size = 0;
    }
  } else {
    Rep* old_rep = rep();
    new_rep->allocated_size = old_rep->allocated_size;
    if (old_rep->allocated_size > 0) {
      std::memcpy(new_rep->elements(), old_rep->elements(),
                  static_cast<size_t>(old_rep->allocated_size) * sizeof(void*));
    }
    FreeRepeatedArray(arena_, old_rep, RepBytes(old_rep->capacity));
  }
  tagged_rep_or_elem_ = reinterpret_cast<void*>(
      reinterpret_cast<uintptr_t>(new_rep) + kRepTag);
  capacity_proxy_ = new_rep->capacity - 1;
  return new_rep->elements() + new_rep->allocated_size;
}

void* RepeatedPtrFieldBase::AddOutOfLine(void* (*factory)(Arena*)) {
  // Every allocated element is in use here.
  KESTRIUM_DCHECK_EQ(current_size_, allocated_size());
  if (tagged_rep_or_elem_ == nullptr) {
    void* element = factory(arena_);
    tagged_rep_or_elem_ = element;
    current_size_ = 1;
    return element;
  }
  if (current_size_ == Capacity()) {
    KESTRIUM_CHECK_LT(current_size_, kMaxRepeatedCapacity)
        << "repeated field is full";
    // Growth comes before the factory call, the order MakeRoomForNewElement reproduces. A full
    // single-element field becomes an array here, so rep() is valid below.
    InternalExtend(1);
  }
  Rep* r = rep();
  void* element = factory(arena_);
  r->elements()[r->allocated_size++] = element;
  ++current_size_;
  return element;
}

void RepeatedPtrFieldBase::UnsafeArenaAddAllocatedInternal(
    void* value, void (*delete_fn)(void*, Arena*)) {
  if (tagged_rep_or_elem_ == nullptr) {
    tagged_rep_or_elem_ = value;
    current_size_ = 1;
    return;
  }
  const int allocated = allocated_size();
  if (allocated == Capacity()) {
    if (current_size_ < allocated) {
      // The array is full but holds a cleared element at the insertion
      // point: replace it rather than growing for a spare object.
      void** e = mutable_elements();
      // AddNewElement passes a null delete_fn, which is not reached here because it requires a
      // field without cleared elements.
      delete_fn(e[current_size_], arena_);
      e[current_size_++] = value;
      return;
    }
    KESTRIUM_CHECK_LT(current_size_, kMaxRepeatedCapacity)
        << "repeated field is full";
    InternalExtend(1);
  }
  Rep* r = rep();
  void** e = r->elements();
  // With A B in use and c d spare, the result is A B value d c.
  if (current_size_ < r->allocated_size) {
    // Keep the cleared elements after the ones in use.
    e[r->allocated_size] = e[current_size_];
  }
  e[current_size_++] = value;
  ++r->allocated_size;
}

void RepeatedPtrFieldBase::MergeFromInternal(
    const RepeatedPtrFieldBase& from, void (*merge)(const void*, void*),
    void* (*copy)(Arena*, const void*)) {
  const int n = from.current_size_;
  if (n == 0) return;
  KESTRIUM_CHECK_LE(n, kMaxRepeatedCapacity - current_size_)
      << "repeated field is full";
  const int size = current_size_;
  Reserve(size + n);
  // Read the source pointers only now: for a self-merge the array moved.
  void* const* src = from.elements();
  void** dst = mutable_elements() + size;
  const int allocated = allocated_size();
  // With size 2, 3 allocated and n 4, one spare is merged into and three elements are copied.
  const int reuse = std::min(n, allocated - size);
  for (int i = 0; i < reuse; ++i) merge(src[i], dst[i]);
  for (int i = reuse; i < n; ++i) dst[i] = copy(arena_, src[i]);
  current_size_ = size + n;
  // The single form keeps no count: a non-null word already means one allocated element. In an
  // array, spares left over stay counted.
  if (!using_element()) {
    rep()->allocated_size = std::max(allocated, current_size_);
  }
}

void* RepeatedPtrFieldBase::UnsafeArenaReleaseLastInternal() {
  KESTRIUM_DCHECK_GT(current_size_, 0);
  if (using_element()) {
    void* result = tagged_rep_or_elem_;
    tagged_rep_or_elem_ = nullptr;
    current_size_ = 0;
    return result;
  }
  Rep* r = rep();
  void** e = r->elements();
  void* result = e[--current_size_];
  --r->allocated_size;
  // Releasing C from A B C with spares d e leaves A B e d.
  if (current_size_ < r->allocated_size) {
    // Move the last cleared element into the hole.
    e[current_size_] = e[r->allocated_size];
  }
  return result;
}

// Deletes nothing: callers have already destroyed the elements or taken their pointers. With 6
// allocated, start 1 and count 2, the last 3 pointers move down.
void RepeatedPtrFieldBase::CloseGap(int start, int count) {
  if (count == 0) return;
  if (using_element()) {
    KESTRIUM_DCHECK(start == 0 && count == 1);
    tagged_rep_or_elem_ = nullptr;
    current_size_ = 0;
    return;
  }
  Rep* r = rep();
  void** e = r->elements();
  std::memmove(e + start, e + start + count,
               static_cast<size_t>(r->allocated_size - start - count) *
                   sizeof(void*));
  r->allocated_size -= count;
  current_size_ -= count;
}

// Destroy deletes the elements first, since their pointers are lost here.
void RepeatedPtrFieldBase::FreeRep() {
  if (!using_element()) {
    Rep* r = rep();
    FreeRepeatedArray(arena_, r, RepBytes(r->capacity));
  }
  tagged_rep_or_elem_ = nullptr;
  current_size_ = 0;
  capacity_proxy_ = 0;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
