// RepeatedField<T>: the storage of repeated scalar fields.
//
// Generated messages hold their repeated numeric, bool and enum fields (enums
// as `int`) in a `RepeatedField<T>`; `absl::Cord` elements are supported too.
// It behaves like a small `std::vector<T>` that knows its arena:
//
//   RepeatedField<int32_t> values;
//   values.Add(1);
//   values.Add(2);
//   for (int32_t v : values) ...
//
// A field constructed with an `Arena*` takes all its memory from that arena
// and never frees it; a field without one owns heap memory. The arena of a
// field never changes. Cross-arena `Swap` copies, so each side keeps its
// memory in its own arena.
//
// Growth doubles the bytes of the allocation (an 8-byte header plus the
// elements), so element arrays stay near powers of two and match the arena's
// size classes for recycled array memory.
//
// Not thread-safe: a field belongs to one thread at a time, although const
// access from several threads is fine while nobody writes.
//
// For repeated strings and messages see "orvane/kestrium/repeated_ptr_field.h".

#ifndef ORVANE_KESTRIUM_REPEATED_FIELD_H_
#define ORVANE_KESTRIUM_REPEATED_FIELD_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "absl/base/config.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
class Cord;
ABSL_NAMESPACE_END
}  // namespace absl

namespace orvane {
namespace kestrium {
namespace internal {

// ============================================================================
// Array memory shared by the repeated containers
// ============================================================================

// Bytes of the header in front of every element array. It holds the arena
// (null for heap arrays) and keeps 8-byte elements aligned.
inline constexpr size_t kRepeatedHeaderSize = 8;

// The largest capacity of any repeated container.
inline constexpr int kMaxRepeatedCapacity = std::numeric_limits<int>::max();

// Past this capacity, doubling would overflow `int`, so growth jumps
// straight to kMaxRepeatedCapacity.
inline constexpr int kMaxDoublingCapacity =
    (kMaxRepeatedCapacity - static_cast<int>(kRepeatedHeaderSize)) / 2;

// The bytes of an array of `header_size` bytes followed by `num_elements`
// elements of `element_size` bytes, rounded up to 8. A count whose byte size
// does not fit in `size_t` is fatal ("Requested size is too large to fit into
// size_t."), on the heap as on an arena.
KESTRIUM_EXPORT size_t RepeatedArrayBytes(size_t header_size,
                                          size_t element_size,
                                          size_t num_elements);

// Allocates `bytes` (from RepeatedArrayBytes) of array memory on `arena`
// (through its recycled array blocks) or, for a null arena, on the heap.
KESTRIUM_EXPORT void* AllocateRepeatedArray(Arena* arena, size_t bytes);

// Releases array memory from AllocateRepeatedArray. Heap memory is deleted;
// arena memory is offered back to the arena for reuse by later arrays.
KESTRIUM_EXPORT void FreeRepeatedArray(Arena* arena, void* p, size_t bytes);

// The capacity that RepeatedField<T> grows to, from capacity `capacity`, to
// hold `new_size` elements of `element_size` bytes: at least a 16-byte
// allocation, then about twice the bytes of the previous one.
constexpr int RepeatedFieldGrowthCapacity(int capacity, int new_size,
                                          size_t element_size) {
  const size_t lower = (16 - kRepeatedHeaderSize) / element_size;
  const int lower_clamp = lower > 0 ? static_cast<int>(lower) : 1;
  if (new_size < lower_clamp) return lower_clamp;
  if (capacity > kMaxDoublingCapacity) return kMaxRepeatedCapacity;
  const int doubled =
      2 * capacity + static_cast<int>(kRepeatedHeaderSize / element_size);
  return std::max(new_size, doubled);
}

// Gives arena-created fields of trivially destructible elements the marker
// that lets the arena skip their destructor. Fields of cords keep theirs: it
// releases the cords' own memory.
template <bool kSkippable>
struct RepeatedFieldDestructorMarker {};
template <>
struct RepeatedFieldDestructorMarker<true> {
  using DestructorSkippable_ = void;
};

template <typename T>
inline constexpr bool kIsRepeatedFieldElement =
    std::is_arithmetic<T>::value || std::is_enum<T>::value ||
    std::is_same<T, absl::Cord>::value;

}  // namespace internal

// ============================================================================
// RepeatedField
// ============================================================================

// A growable array of scalar elements (or `absl::Cord`s), arena-aware.
//
// Layout (one pointer and two `int`s): the first word is either the element
// pointer with bit 2 set (the long form), or the arena pointer with bit 2
// clear (the short form, which holds no elements). In the long form the
// element array is preceded by an 8-byte header holding the arena, and the
// other two words are the size and the capacity; in the short form both are
// zero.
template <typename Element>
class RepeatedField final
    : private internal::RepeatedFieldDestructorMarker<
          std::is_trivially_destructible<Element>::value> {
  static_assert(internal::kIsRepeatedFieldElement<Element>,
                "RepeatedField holds numbers, bools, enums or absl::Cord; use "
                "RepeatedPtrField for strings and messages");
  static_assert(alignof(Element) <= internal::kRepeatedHeaderSize,
                "elements must fit the header's alignment");

 public:
  using value_type = Element;
  using size_type = int;
  using difference_type = ptrdiff_t;
  using reference = Element&;
  using const_reference = const Element&;
  using pointer = Element*;
  using const_pointer = const Element*;
  using iterator = Element*;
  using const_iterator = const Element*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // An empty heap field.
  constexpr RepeatedField() : tagged_(0), current_size_(0), total_size_(0) {}
  // The form used by constant-initialised default instances.
  constexpr explicit RepeatedField(internal::ConstantInitialized)
      : RepeatedField() {}
  // An empty field that allocates from `arena` (the heap if null).
  explicit RepeatedField(Arena* arena)
      : tagged_(reinterpret_cast<uintptr_t>(arena)),
        current_size_(0),
        total_size_(0) {}
  // A copy of `rhs` on `arena`.
  RepeatedField(Arena* arena, const RepeatedField& rhs) : RepeatedField(arena) {
    MergeFrom(rhs);
  }
  // Takes `rhs`'s elements when it is on `arena`, else copies them.
  RepeatedField(Arena* arena, RepeatedField&& rhs) : RepeatedField(arena) {
    if (arena == rhs.GetArena()) {
      InternalSwap(&rhs);
    } else {
      MergeFrom(rhs);
    }
  }
  template <typename Iter,
            typename = typename std::iterator_traits<Iter>::iterator_category>
  RepeatedField(Iter begin, Iter end) : RepeatedField() {
    Add(begin, end);
  }

  RepeatedField(const RepeatedField& rhs) : RepeatedField() { MergeFrom(rhs); }
  RepeatedField& operator=(const RepeatedField& rhs) {
    if (this != &rhs) CopyFrom(rhs);
    return *this;
  }
  // A heap field; steals `rhs`'s array when `rhs` is on the heap too.
  RepeatedField(RepeatedField&& rhs) noexcept
      : RepeatedField(nullptr, std::move(rhs)) {}
  // Steals when both fields share an arena, copies otherwise.
  RepeatedField& operator=(RepeatedField&& rhs) noexcept {
    if (this != &rhs) {
      if (GetArena() == rhs.GetArena()) {
        InternalSwap(&rhs);
      } else {
        CopyFrom(rhs);
      }
    }
    return *this;
  }

  ~RepeatedField();

  bool empty() const { return current_size_ == 0; }
  int size() const { return current_size_; }
  // Elements that fit without reallocating.
  int Capacity() const { return total_size_; }

  const Element& Get(int index) const {
    KESTRIUM_DCHECK_GE(index, 0);
    KESTRIUM_DCHECK_LT(index, current_size_);
    return unsafe_elements()[index];
  }
  Element* Mutable(int index) {
    KESTRIUM_DCHECK_GE(index, 0);
    KESTRIUM_DCHECK_LT(index, current_size_);
    return &unsafe_elements()[index];
  }
  const Element& operator[](int index) const { return Get(index); }
  Element& operator[](int index) { return *Mutable(index); }
  // Like operator[], but an index out of range is fatal in every build.
  const Element& at(int index) const {
    KESTRIUM_CHECK(index >= 0 && index < current_size_) << "index " << index;
    return unsafe_elements()[index];
  }
  Element& at(int index) {
    KESTRIUM_CHECK(index >= 0 && index < current_size_) << "index " << index;
    return unsafe_elements()[index];
  }
  void Set(int index, Element value) { *Mutable(index) = std::move(value); }

  // Appends `value` (which may be an element of this field).
  void Add(Element value) {
    const int size = current_size_;
    if (KESTRIUM_PREDICT_FALSE(size == total_size_)) GrowByOne();
    ::new (static_cast<void*>(unsafe_elements() + size))
        Element(std::move(value));
    current_size_ = size + 1;
  }
  // Appends a value-initialised element and returns it.
  Element* Add() {
    const int size = current_size_;
    if (KESTRIUM_PREDICT_FALSE(size == total_size_)) GrowByOne();
    Element* e = ::new (static_cast<void*>(unsafe_elements() + size)) Element();
    current_size_ = size + 1;
    return e;
  }
  // Appends the elements of [begin, end).
  template <typename Iter>
  void Add(Iter begin, Iter end);

  // Appends without checking the capacity; the caller reserved room first.
  void AddAlreadyReserved(Element value) {
    KESTRIUM_DCHECK_LT(current_size_, total_size_);
    ::new (static_cast<void*>(unsafe_elements() + current_size_))
        Element(std::move(value));
    ++current_size_;
  }
  // Extends the size by `n` (reserved beforehand) and returns the first new
  // element. For numbers and bools the new elements are uninitialised: the
  // caller writes them (parsers fill them straight from the input).
  Element* AddNAlreadyReserved(int n);

  // Removes the last element; the field must not be empty.
  void RemoveLast() {
    KESTRIUM_DCHECK_GT(current_size_, 0);
    --current_size_;
    unsafe_elements()[current_size_].~Element();
  }
  // Copies the `num` elements starting at `start` into `elements` (unless it
  // is null) and removes them from the field.
  void ExtractSubrange(int start, int num, Element* elements);

  // Removes all elements; the memory is kept.
  void Clear() { Truncate(0); }
  // Shrinks the field to `new_size` (at most size()).
  void Truncate(int new_size);
  // Grows the field to `new_size` elements, filling with `value`, or
  // shrinks it. `new_size` must not be negative.
  void Resize(int new_size, const Element& value);
  // Makes room for at least `new_size` elements.
  void Reserve(int new_size) {
    if (new_size > total_size_) Grow(current_size_, new_size);
  }

  // Appends copies of `other`'s elements (`other` may be this field).
  void MergeFrom(const RepeatedField& other);
  // Replaces the contents with a copy of `other`'s.
  void CopyFrom(const RepeatedField& other) {
    if (&other == this) return;
    Clear();
    MergeFrom(other);
  }
  // Replaces the contents with the elements of [begin, end).
  template <typename Iter>
  void Assign(Iter begin, Iter end) {
    Clear();
    Add(begin, end);
  }

  // Exchanges the contents of two fields. Fields on the same arena (or both
  // on the heap) exchange their arrays; otherwise the elements are copied so
  // that each field's memory stays in its own arena.
  void Swap(RepeatedField* other);
  // Exchanges arrays; both fields must be on the same arena.
  void UnsafeArenaSwap(RepeatedField* other) {
    if (this == other) return;
    KESTRIUM_DCHECK(GetArena() == other->GetArena());
    InternalSwap(other);
  }
  // Exchanges the two fields' words; used by generated InternalSwap, whose
  // callers guarantee a shared arena.
  void InternalSwap(RepeatedField* other) {
    std::swap(tagged_, other->tagged_);
    std::swap(current_size_, other->current_size_);
    std::swap(total_size_, other->total_size_);
  }
  void SwapElements(int index1, int index2) {
    using std::swap;
    swap(*Mutable(index1), *Mutable(index2));
  }

  // The elements, or null while the field never held any.
  Element* mutable_data() { return is_long() ? unsafe_elements() : nullptr; }
  const Element* data() const {
    return is_long() ? unsafe_elements() : nullptr;
  }

  iterator begin() { return mutable_data(); }
  const_iterator begin() const { return data(); }
  const_iterator cbegin() const { return data(); }
  iterator end() { return begin() + current_size_; }
  const_iterator end() const { return begin() + current_size_; }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // Removes one element or a range; returns the iterator after the removed
  // elements.
  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last);

  // Heap or arena bytes used by the array, excluding the field object.
  size_t SpaceUsedExcludingSelfLong() const {
    return total_size_ > 0 ? internal::RepeatedArrayBytes(
                                 internal::kRepeatedHeaderSize,
                                 sizeof(Element), total_size_)
                           : 0;
  }
  int SpaceUsedExcludingSelf() const {
    return static_cast<int>(SpaceUsedExcludingSelfLong());
  }

  // The arena the field allocates from; null for the heap.
  Arena* GetArena() const {
    if (is_long()) {
      Arena* arena;
      std::memcpy(&arena,
                  reinterpret_cast<const char*>(unsafe_elements()) -
                      internal::kRepeatedHeaderSize,
                  sizeof(arena));
      return arena;
    }
    return reinterpret_cast<Arena*>(tagged_ & ~kTagMask);
  }

 private:
  template <typename T>
  friend class Arena::InternalHelper;
  using InternalArenaConstructable_ = void;

  static constexpr uintptr_t kLongFormBit = 4;
  static constexpr uintptr_t kTagMask = 7;
  static constexpr bool kTrivial = std::is_trivially_copyable<Element>::value &&
                                   std::is_trivially_destructible<Element>::value;

  bool is_long() const { return (tagged_ & kLongFormBit) != 0; }
  Element* unsafe_elements() const {
    return reinterpret_cast<Element*>(tagged_ & ~kTagMask);
  }
  static size_t ArrayBytes(int capacity) {
    return internal::RepeatedArrayBytes(internal::kRepeatedHeaderSize,
                                        sizeof(Element),
                                        static_cast<size_t>(capacity));
  }

  // Destroys elements [from, to) of the array.
  void DestroyElements(int from, int to) {
    if (!kTrivial) {
      Element* e = unsafe_elements();
      for (int i = from; i < to; ++i) e[i].~Element();
    }
  }

  KESTRIUM_NOINLINE void GrowByOne() {
    KESTRIUM_CHECK_LT(current_size_, internal::kMaxRepeatedCapacity)
        << "repeated field is full";
    Grow(current_size_, current_size_ + 1);
  }
  // Reallocates for at least `new_size` elements, keeping the first
  // `current_size`.
  KESTRIUM_NOINLINE void Grow(int current_size, int new_size);

  uintptr_t tagged_;
  int current_size_;
  int total_size_;
};

// ============================================================================
// Implementation details
// ============================================================================

template <typename Element>
RepeatedField<Element>::~RepeatedField() {
  if (!is_long()) return;
  DestroyElements(0, current_size_);
  Arena* arena = GetArena();
  if (arena == nullptr) {
    internal::FreeRepeatedArray(nullptr,
                                reinterpret_cast<char*>(unsafe_elements()) -
                                    internal::kRepeatedHeaderSize,
                                ArrayBytes(total_size_));
  }
}

template <typename Element>
void RepeatedField<Element>::Grow(int current_size, int new_size) {
  Arena* arena = GetArena();
  const int old_capacity = total_size_;
  const int new_capacity = internal::RepeatedFieldGrowthCapacity(
      old_capacity, new_size, sizeof(Element));
  const size_t bytes = ArrayBytes(new_capacity);
  char* mem = static_cast<char*>(internal::AllocateRepeatedArray(arena, bytes));
  std::memcpy(mem, &arena, sizeof(arena));
  Element* new_elements =
      reinterpret_cast<Element*>(mem + internal::kRepeatedHeaderSize);
  if (old_capacity > 0) {
    Element* old_elements = unsafe_elements();
    if (kTrivial) {
      if (current_size > 0) {
        std::memcpy(static_cast<void*>(new_elements), old_elements,
                    static_cast<size_t>(current_size) * sizeof(Element));
      }
    } else {
      for (int i = 0; i < current_size; ++i) {
        ::new (static_cast<void*>(new_elements + i))
            Element(std::move(old_elements[i]));
        old_elements[i].~Element();
      }
    }
    internal::FreeRepeatedArray(arena,
                                reinterpret_cast<char*>(old_elements) -
                                    internal::kRepeatedHeaderSize,
                                ArrayBytes(old_capacity));
  }
  tagged_ = reinterpret_cast<uintptr_t>(new_elements) | kLongFormBit;
  total_size_ = new_capacity;
}

template <typename Element>
template <typename Iter>
void RepeatedField<Element>::Add(Iter begin, Iter end) {
  using Category = typename std::iterator_traits<Iter>::iterator_category;
  if constexpr (std::is_base_of<std::forward_iterator_tag, Category>::value) {
    const auto count = std::distance(begin, end);
    if (count <= 0) return;
    KESTRIUM_CHECK_LE(count, static_cast<decltype(count)>(
                                 internal::kMaxRepeatedCapacity - current_size_))
        << "repeated field is full";
    Reserve(current_size_ + static_cast<int>(count));
    Element* out = unsafe_elements() + current_size_;
    for (; begin != end; ++begin, ++out) {
      ::new (static_cast<void*>(out)) Element(*begin);
    }
    current_size_ += static_cast<int>(count);
  } else {
    for (; begin != end; ++begin) Add(*begin);
  }
}

template <typename Element>
Element* RepeatedField<Element>::AddNAlreadyReserved(int n) {
  KESTRIUM_DCHECK_GE(n, 0);
  KESTRIUM_DCHECK_LE(n, total_size_ - current_size_);
  if (n == 0) return is_long() ? unsafe_elements() + current_size_ : nullptr;
  Element* first = unsafe_elements() + current_size_;
  if (!kTrivial) {
    for (int i = 0; i < n; ++i) ::new (static_cast<void*>(first + i)) Element();
  }
  current_size_ += n;
  return first;
}

template <typename Element>
void RepeatedField<Element>::Truncate(int new_size) {
  KESTRIUM_CHECK(new_size >= 0 && new_size <= current_size_)
      << "new_size " << new_size << " size " << current_size_;
  if (new_size == current_size_) return;
  DestroyElements(new_size, current_size_);
  current_size_ = new_size;
}

template <typename Element>
void RepeatedField<Element>::Resize(int new_size, const Element& value) {
  KESTRIUM_CHECK_GE(new_size, 0);
  if (new_size <= current_size_) {
    Truncate(new_size);
    return;
  }
  if (new_size > total_size_) {
    // `value` may be one of our elements: copy it before reallocating.
    Element copy(value);
    Grow(current_size_, new_size);
    Element* e = unsafe_elements();
    for (int i = current_size_; i < new_size; ++i) {
      ::new (static_cast<void*>(e + i)) Element(copy);
    }
  } else {
    Element* e = unsafe_elements();
    for (int i = current_size_; i < new_size; ++i) {
      ::new (static_cast<void*>(e + i)) Element(value);
    }
  }
  current_size_ = new_size;
}

template <typename Element>
void RepeatedField<Element>::MergeFrom(const RepeatedField& other) {
  const int n = other.current_size_;
  if (n == 0) return;
  KESTRIUM_CHECK_LE(n, internal::kMaxRepeatedCapacity - current_size_)
      << "repeated field is full";
  const int size = current_size_;
  Reserve(size + n);
  // Read the source only after reserving: for a self-merge the array moved.
  const Element* src = other.unsafe_elements();
  Element* dst = unsafe_elements() + size;
  if (kTrivial) {
    std::memcpy(static_cast<void*>(dst), src,
                static_cast<size_t>(n) * sizeof(Element));
  } else {
    for (int i = 0; i < n; ++i) ::new (static_cast<void*>(dst + i)) Element(src[i]);
  }
  current_size_ = size + n;
}

template <typename Element>
void RepeatedField<Element>::Swap(RepeatedField* other) {
  if (this == other) return;
  if (GetArena() == other->GetArena()) {
    InternalSwap(other);
    return;
  }
  // Copy through a temporary on the other field's arena, so that each
  // field's memory stays where it came from.
  RepeatedField temp(other->GetArena());
  temp.MergeFrom(*this);
  CopyFrom(*other);
  other->InternalSwap(&temp);
}

template <typename Element>
void RepeatedField<Element>::ExtractSubrange(int start, int num,
                                             Element* elements) {
  KESTRIUM_CHECK(start >= 0 && num >= 0 && num <= current_size_ - start)
      << "start " << start << " num " << num << " size " << current_size_;
  if (num == 0) return;
  Element* e = unsafe_elements();
  if (elements != nullptr) {
    for (int i = 0; i < num; ++i) elements[i] = e[start + i];
  }
  std::move(e + start + num, e + current_size_, e + start);
  Truncate(current_size_ - num);
}

template <typename Element>
typename RepeatedField<Element>::iterator RepeatedField<Element>::erase(
    const_iterator first, const_iterator last) {
  const ptrdiff_t first_offset = first - cbegin();
  if (first != last) {
    Element* b = begin();
    iterator new_end = std::move(b + (last - cbegin()), end(), b + first_offset);
    Truncate(static_cast<int>(new_end - b));
  }
  return begin() + first_offset;
}

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_REPEATED_FIELD_H_
