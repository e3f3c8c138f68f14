// RepeatedPtrField<T>: the storage of repeated string and message fields.
//
// A `RepeatedPtrField<T>` is an array of pointers to separately allocated
// elements. Generated messages use it for repeated `string` and `bytes`
// fields (`RepeatedPtrField<std::string>`) and for repeated message fields.
//
//   RepeatedPtrField<std::string> names;
//   *names.Add() = "a";
//   names.Add("b");
//   for (const std::string& name : names) ...
//
// Elements removed by `Clear` (and `RemoveLast`) are kept, cleared, and
// handed out again by the next `Add`, so a field that is filled and cleared
// repeatedly stops allocating.
//
// Ownership. A field constructed with an `Arena*` allocates the pointer array
// and its elements on that arena (strings come from the arena's string
// blocks) and never frees them; a heap field owns and deletes its elements.
// `AddAllocated` takes ownership of a heap object (on an arena field the
// arena deletes it); `ReleaseLast` and `ExtractSubrange` hand the caller heap
// objects, copying them off an arena. The `UnsafeArena...` forms skip those
// copies and ownership transfers; they are for callers that know both sides
// live on the same arena.
//
// Not thread-safe: a field belongs to one thread at a time, although const
// access from several threads is fine while nobody writes.
//
// This header provides the element handler for `std::string`; message element
// types get theirs from the message frame.

#ifndef ORVANE_KESTRIUM_REPEATED_PTR_FIELD_H_
#define ORVANE_KESTRIUM_REPEATED_PTR_FIELD_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

template <typename Element>
class RepeatedPtrField;

namespace internal {

template <typename Element>
class RepeatedPtrIterator;
template <typename Element>
class RepeatedPtrOverPtrsIterator;

// The element operations a RepeatedPtrField<T> needs, as static functions
// of GenericTypeHandler<T>:
//
//   static T* New(Arena* arena);               // a new empty element
//   static T* NewCopy(Arena* arena, const T&); // a new copy
//   static void Delete(T* value, Arena* arena);  // frees a heap element;
//                                                // nothing on an arena
//   static void Clear(T* value);               // empties, keeps capacity
//   static void Merge(const T& from, T* to);
//   static Arena* GetArena(const T* value);    // null for heap objects
//   static size_t SpaceUsedLong(const T& value);
//
// The handler for std::string is defined below; the message frame defines
// the one for message types.
template <typename T>
struct GenericTypeHandler;

template <>
struct KESTRIUM_EXPORT GenericTypeHandler<std::string> {
  using Type = std::string;

  static std::string* New(Arena* arena) {
    return Arena::Create<std::string>(arena);
  }
  static std::string* NewCopy(Arena* arena, const std::string& value) {
    return Arena::Create<std::string>(arena, value);
  }
  static std::string* NewMove(Arena* arena, std::string&& value) {
    return Arena::Create<std::string>(arena, std::move(value));
  }
  static void Delete(std::string* value, Arena* arena) {
    if (arena == nullptr) delete value;
  }
  static void Clear(std::string* value) { value->clear(); }
  static void Merge(const std::string& from, std::string* to) { *to = from; }
  // Strings do not know where they live; one handed to a field is always a
  // heap object that the caller gives up.
  static Arena* GetArena(const std::string*) { return nullptr; }
  static size_t SpaceUsedLong(const std::string& value) {
    return sizeof(value) + StringSpaceUsedExcludingSelfLong(value);
  }

  // Type-erased forms for RepeatedPtrFieldBase.
  static void* NewErased(Arena* arena) { return New(arena); }
  static void* NewCopyErased(Arena* arena, const void* from) {
    return NewCopy(arena, *static_cast<const std::string*>(from));
  }
  static void MergeErased(const void* from, void* to) {
    *static_cast<std::string*>(to) = *static_cast<const std::string*>(from);
  }
  static void DeleteErased(void* value, Arena* arena) {
    Delete(static_cast<std::string*>(value), arena);
  }
};

// ============================================================================
// RepeatedPtrFieldBase
// ============================================================================

// The type-erased core of RepeatedPtrField<T>: an array of `void*` element
// pointers with the arena. Everything that does not depend on the element
// type lives here, out of line; element operations come in as handler
// functions, so the same code serves strings and every message type.
//
// Layout (four words): the tagged word, the current size, the capacity
// (stored minus one, so that zero-initialisation is an empty field) and the
// arena. The tagged word is
//   * null: no element allocated;
//   * a pointer without bit 0: exactly one element, stored in the word;
//   * a pointer with bit 0: one past the address of a `Rep`, an 8-byte
//     header (capacity, allocated size) followed by the element pointers.
// Always: size() <= allocated_size() <= Capacity(). The elements between
// the size and the allocated size are cleared objects kept for reuse.
class KESTRIUM_EXPORT RepeatedPtrFieldBase {
 public:
  constexpr RepeatedPtrFieldBase()
      : tagged_rep_or_elem_(nullptr),
        current_size_(0),
        capacity_proxy_(0),
        arena_(nullptr) {}
  explicit RepeatedPtrFieldBase(Arena* arena)
      : tagged_rep_or_elem_(nullptr),
        current_size_(0),
        capacity_proxy_(0),
        arena_(arena) {}

  RepeatedPtrFieldBase(const RepeatedPtrFieldBase&) = delete;
  RepeatedPtrFieldBase& operator=(const RepeatedPtrFieldBase&) = delete;

  // The owner destroys the elements (Destroy<Handler>()) before this runs.
  ~RepeatedPtrFieldBase() = default;

  bool empty() const { return current_size_ == 0; }
  int size() const { return current_size_; }
  // Pointer slots available without reallocating (1 before any rep exists).
  int Capacity() const { return capacity_proxy_ + 1; }
  // Elements allocated: those in use plus cleared ones kept for reuse.
  int allocated_size() const {
    return using_element() ? (tagged_rep_or_elem_ != nullptr ? 1 : 0)
                           : rep()->allocated_size;
  }
  Arena* GetArena() const { return arena_; }

  // The element pointers; valid until the field changes.
  void* const* elements() const {
    return using_element() ? &tagged_rep_or_elem_ : rep()->elements();
  }
  void** mutable_elements() {
    return using_element() ? &tagged_rep_or_elem_ : rep()->elements();
  }
  void* element_at(int index) const {
    KESTRIUM_DCHECK_GE(index, 0);
    KESTRIUM_DCHECK_LT(index, current_size_);
    return elements()[index];
  }

  // ---- Adding -------------------------------------------------------------

  // Returns a cleared element kept for reuse, or a new one made by
  // `factory(arena)`, and appends it.
  void* AddInternal(void* (*factory)(Arena*)) {
    if (KESTRIUM_PREDICT_TRUE(!using_element())) {
      Rep* r = rep();
      if (current_size_ < r->allocated_size) {
        return r->elements()[current_size_++];
      }
    } else if (current_size_ == 0 && tagged_rep_or_elem_ != nullptr) {
      current_size_ = 1;
      return tagged_rep_or_elem_;
    }
    return AddOutOfLine(factory);
  }

  // Appends `value`, which must already be owned by this field's arena (or
  // be a heap object for a heap field). A cleared element that has to make
  // room is deleted with `delete_fn(element, arena)`.
  void UnsafeArenaAddAllocatedInternal(void* value,
                                       void (*delete_fn)(void*, Arena*));

  // Whether cleared elements are kept for reuse by the next `AddInternal`.
  bool HasClearedElements() const { return current_size_ < allocated_size(); }

  // Appends `value`, a new element owned like the field's others (made on
  // the field's arena, or on the heap for a heap field), to a field without
  // cleared elements. The field grows exactly as `AddInternal` would grow
  // it; a free slot is filled inline.
  void AddNewElement(void* value) {
    KESTRIUM_DCHECK(!HasClearedElements());
    if (KESTRIUM_PREDICT_TRUE(!using_element())) {
      Rep* r = rep();
      if (KESTRIUM_PREDICT_TRUE(r->allocated_size < r->capacity)) {
        r->elements()[r->allocated_size++] = value;
        ++current_size_;
        return;
      }
    }
    UnsafeArenaAddAllocatedInternal(value, nullptr);
  }

  // Grows the pointer array, if needed, as `AddInternal` does before it
  // makes a new element, so that code creating the element itself (and
  // then calling AddNewElement) allocates in the same order.
  void MakeRoomForNewElement() {
    KESTRIUM_DCHECK(!HasClearedElements());
    if (tagged_rep_or_elem_ == nullptr || current_size_ < Capacity()) return;
    KESTRIUM_CHECK_LT(current_size_, kMaxRepeatedCapacity)
        << "repeated field is full";
    InternalExtend(1);
  }

  // For code that appends runs of new elements (see AddNewElement) with the
  // counts in locals: the free pointer slots after the elements in use, or
  // null with `*count` 0 when the field has no pointer array yet. The field
  // must have no cleared elements. Filled slots count once passed to
  // `CommitNewElements`; nothing else may touch the field in between.
  void** NewElementSlots(int* count) {
    KESTRIUM_DCHECK(!HasClearedElements());
    if (using_element()) {
      *count = 0;
      return nullptr;
    }
    Rep* r = rep();
    *count = r->capacity - r->allocated_size;
    return r->elements() + r->allocated_size;
  }
  // Counts the first `n` slots from NewElementSlots as elements in use.
  void CommitNewElements(int n) {
    if (n == 0) return;
    current_size_ += n;
    rep()->allocated_size += n;
  }

  // Makes room for `extra` more pointers beyond the capacity and returns the
  // first free slot (at allocated_size()).
  void** InternalExtend(int extra);

  // Makes room for at least `new_size` pointers.
  void Reserve(int new_size) {
    const int capacity = Capacity();
    if (new_size > capacity) InternalExtend(new_size - capacity);
  }

  // Appends copies of `from`'s elements: cleared elements kept for reuse are
  // filled with `merge(from_element, element)`, the rest are created with
  // `copy(arena, from_element)`. `from` may be this field.
  void MergeFromInternal(const RepeatedPtrFieldBase& from,
                         void (*merge)(const void*, void*),
                         void* (*copy)(Arena*, const void*));

  // ---- Removing -----------------------------------------------------------

  // Removes the last element from the field without destroying it and
  // returns it; the last cleared element (if any) takes its slot. The
  // object stays owned by whoever owned it (the arena, or now the caller).
  void* UnsafeArenaReleaseLastInternal();

  // Removes `count` pointers starting at `start`, moving the later ones
  // (cleared elements included) down. The removed objects are not touched.
  void CloseGap(int start, int count);

  void SwapElements(int index1, int index2) {
    void** e = mutable_elements();
    std::swap(e[index1], e[index2]);
  }

  // Exchanges contents (everything but the arena); the caller guarantees
  // that both fields use the same arena.
  void InternalSwap(RepeatedPtrFieldBase* other) {
    std::swap(tagged_rep_or_elem_, other->tagged_rep_or_elem_);
    std::swap(current_size_, other->current_size_);
    std::swap(capacity_proxy_, other->capacity_proxy_);
  }

  // Bytes of the pointer array (not of the elements).
  size_t RepSpaceUsedLong() const;

  // ---- Typed helpers, for RepeatedPtrField<T> and its friends --------------

  template <typename Handler>
  typename Handler::Type* Add() {
    return static_cast<typename Handler::Type*>(AddInternal(
        [](Arena* arena) -> void* { return Handler::New(arena); }));
  }

  template <typename Handler>
  void Clear() {
    const int n = current_size_;
    if (n == 0) return;
    void** e = mutable_elements();
    for (int i = 0; i < n; ++i) {
      Handler::Clear(static_cast<typename Handler::Type*>(e[i]));
    }
    current_size_ = 0;
  }

  template <typename Handler>
  void RemoveLast() {
    KESTRIUM_DCHECK_GT(current_size_, 0);
    Handler::Clear(static_cast<typename Handler::Type*>(
        mutable_elements()[--current_size_]));
  }

  // Deletes every allocated element (heap fields only) and the pointer
  // array; the field is empty afterwards. On an arena nothing is freed.
  template <typename Handler>
  void Destroy() {
    if (arena_ != nullptr) return;
    const int n = allocated_size();
    void** e = mutable_elements();
    for (int i = 0; i < n; ++i) {
      Handler::Delete(static_cast<typename Handler::Type*>(e[i]), nullptr);
    }
    FreeRep();
  }

  template <typename Handler>
  void MergeFrom(const RepeatedPtrFieldBase& from) {
    MergeFromInternal(
        from,
        [](const void* src, void* dst) {
          Handler::Merge(*static_cast<const typename Handler::Type*>(src),
                         static_cast<typename Handler::Type*>(dst));
        },
        [](Arena* arena, const void* src) -> void* {
          return Handler::NewCopy(
              arena, *static_cast<const typename Handler::Type*>(src));
        });
  }

  template <typename Handler>
  void CopyFrom(const RepeatedPtrFieldBase& from) {
    if (&from == this) return;
    Clear<Handler>();
    MergeFrom<Handler>(from);
  }

  // Exchanges contents with `other`. With different arenas the elements are
  // copied so that each side's memory stays in its own arena.
  template <typename Handler>
  void Swap(RepeatedPtrFieldBase* other) {
    if (this == other) return;
    if (arena_ == other->arena_) {
      InternalSwap(other);
      return;
    }
    RepeatedPtrFieldBase temp(other->arena_);
    temp.MergeFrom<Handler>(*this);
    Clear<Handler>();
    MergeFrom<Handler>(*other);
    other->InternalSwap(&temp);
    temp.Destroy<Handler>();
  }

  template <typename Handler>
  void UnsafeArenaAddAllocated(typename Handler::Type* value) {
    UnsafeArenaAddAllocatedInternal(value, [](void* e, Arena* arena) {
      Handler::Delete(static_cast<typename Handler::Type*>(e), arena);
    });
  }

  // Takes ownership of `value`: a heap object given to an arena field is
  // handed to the arena; an object on another arena (or an arena object
  // given to a heap field) is copied, the original staying where it is.
  template <typename Handler>
  void AddAllocated(typename Handler::Type* value) {
    KESTRIUM_DCHECK(value != nullptr);
    Arena* value_arena = Handler::GetArena(value);
    if (value_arena == arena_) {
      UnsafeArenaAddAllocated<Handler>(value);
    } else if (value_arena == nullptr) {
      arena_->Own(value);
      UnsafeArenaAddAllocated<Handler>(value);
    } else {
      UnsafeArenaAddAllocated<Handler>(Handler::NewCopy(arena_, *value));
    }
  }

  template <typename Handler>
  typename Handler::Type* UnsafeArenaReleaseLast() {
    return static_cast<typename Handler::Type*>(
        UnsafeArenaReleaseLastInternal());
  }

  // Removes the last element and returns it as a heap object that the
  // caller owns (a copy when the field is on an arena).
  template <typename Handler>
  typename Handler::Type* ReleaseLast() {
    typename Handler::Type* result = UnsafeArenaReleaseLast<Handler>();
    if (arena_ != nullptr) return Handler::NewCopy(nullptr, *result);
    return result;
  }

  template <typename Handler>
  size_t SpaceUsedExcludingSelfLong() const {
    size_t bytes = RepSpaceUsedLong();
    const int n = allocated_size();
    void* const* e = elements();
    for (int i = 0; i < n; ++i) {
      bytes += Handler::SpaceUsedLong(
          *static_cast<const typename Handler::Type*>(e[i]));
    }
    return bytes;
  }

 private:
  template <typename Element>
  friend class ::orvane::kestrium::RepeatedPtrField;

  // The pointer array. Allocated 8-byte aligned; the tagged word points one
  // byte past it.
  struct Rep {
    int capacity;
    int allocated_size;
    void** elements() {
      return reinterpret_cast<void**>(reinterpret_cast<char*>(this) +
                                      kRepeatedHeaderSize);
    }
  };
  static_assert(sizeof(Rep) == kRepeatedHeaderSize, "");
  static constexpr uintptr_t kRepTag = 1;

  bool using_element() const {
    return (reinterpret_cast<uintptr_t>(tagged_rep_or_elem_) & kRepTag) == 0;
  }
  Rep* rep() const {
    KESTRIUM_DCHECK(!using_element());
    return reinterpret_cast<Rep*>(
        reinterpret_cast<uintptr_t>(tagged_rep_or_elem_) - kRepTag);
  }
  static size_t RepBytes(int capacity);

  KESTRIUM_NOINLINE void* AddOutOfLine(void* (*factory)(Arena*));
  // Frees the pointer array of a heap field and forgets all elements.
  void FreeRep();

  void* tagged_rep_or_elem_;
  int current_size_;
  int capacity_proxy_;
  Arena* arena_;
};

// ============================================================================
// Iterators
// ============================================================================

// A random-access iterator over the elements (`Element` may be const).
template <typename Element>
class RepeatedPtrIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = typename std::remove_const<Element>::type;
  using difference_type = ptrdiff_t;
  using pointer = Element*;
  using reference = Element&;

  RepeatedPtrIterator() : it_(nullptr) {}
  explicit RepeatedPtrIterator(void* const* it) : it_(it) {}
  // Non-const to const conversion.
  template <typename Other,
            typename = std::enable_if_t<std::is_convertible<Other*, Element*>::value>>
  RepeatedPtrIterator(const RepeatedPtrIterator<Other>& other)
      : it_(other.it_) {}

  reference operator*() const { return *static_cast<Element*>(*it_); }
  pointer operator->() const { return &(operator*()); }
  reference operator[](difference_type d) const { return *(*this + d); }

  RepeatedPtrIterator& operator++() { ++it_; return *this; }
  RepeatedPtrIterator operator++(int) { return RepeatedPtrIterator(it_++); }
  RepeatedPtrIterator& operator--() { --it_; return *this; }
  RepeatedPtrIterator operator--(int) { return RepeatedPtrIterator(it_--); }
  RepeatedPtrIterator& operator+=(difference_type d) { it_ += d; return *this; }
  RepeatedPtrIterator& operator-=(difference_type d) { it_ -= d; return *this; }
  friend RepeatedPtrIterator operator+(RepeatedPtrIterator it, difference_type d) {
    return it += d;
  }
  friend RepeatedPtrIterator operator+(difference_type d, RepeatedPtrIterator it) {
    return it += d;
  }
  friend RepeatedPtrIterator operator-(RepeatedPtrIterator it, difference_type d) {
    return it -= d;
  }
  friend difference_type operator-(RepeatedPtrIterator a, RepeatedPtrIterator b) {
    return a.it_ - b.it_;
  }
  friend bool operator==(RepeatedPtrIterator a, RepeatedPtrIterator b) { return a.it_ == b.it_; }
  friend bool operator!=(RepeatedPtrIterator a, RepeatedPtrIterator b) { return a.it_ != b.it_; }
  friend bool operator<(RepeatedPtrIterator a, RepeatedPtrIterator b) { return a.it_ < b.it_; }
  friend bool operator<=(RepeatedPtrIterator a, RepeatedPtrIterator b) { return a.it_ <= b.it_; }
  friend bool operator>(RepeatedPtrIterator a, RepeatedPtrIterator b) { return a.it_ > b.it_; }
  friend bool operator>=(RepeatedPtrIterator a, RepeatedPtrIterator b) { return a.it_ >= b.it_; }

  void* const* raw() const { return it_; }

 private:
  template <typename Other>
  friend class RepeatedPtrIterator;

  void* const* it_;
};

// A random-access iterator over the element pointers themselves
// (`*it` is an `Element*`), for algorithms that reorder elements cheaply.
template <typename Element>
class RepeatedPtrOverPtrsIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Element*;
  using difference_type = ptrdiff_t;
  using pointer = Element**;
  using reference = Element*&;

  RepeatedPtrOverPtrsIterator() : it_(nullptr) {}
  explicit RepeatedPtrOverPtrsIterator(void** it) : it_(it) {}

  // The slots hold `void*`; they are read and written as `Element*` through
  // this cast, which is how the field itself stores them.
  reference operator*() const { return *reinterpret_cast<Element**>(it_); }
  pointer operator->() const { return &(operator*()); }
  reference operator[](difference_type d) const { return *(*this + d); }

  RepeatedPtrOverPtrsIterator& operator++() { ++it_; return *this; }
  RepeatedPtrOverPtrsIterator operator++(int) { return RepeatedPtrOverPtrsIterator(it_++); }
  RepeatedPtrOverPtrsIterator& operator--() { --it_; return *this; }
  RepeatedPtrOverPtrsIterator operator--(int) { return RepeatedPtrOverPtrsIterator(it_--); }
  RepeatedPtrOverPtrsIterator& operator+=(difference_type d) { it_ += d; return *this; }
  RepeatedPtrOverPtrsIterator& operator-=(difference_type d) { it_ -= d; return *this; }
  friend RepeatedPtrOverPtrsIterator operator+(RepeatedPtrOverPtrsIterator it, difference_type d) {
    return it += d;
  }
  friend RepeatedPtrOverPtrsIterator operator-(RepeatedPtrOverPtrsIterator it, difference_type d) {
    return it -= d;
  }
  friend difference_type operator-(RepeatedPtrOverPtrsIterator a, RepeatedPtrOverPtrsIterator b) {
    return a.it_ - b.it_;
  }
  friend bool operator==(RepeatedPtrOverPtrsIterator a, RepeatedPtrOverPtrsIterator b) { return a.it_ == b.it_; }
  friend bool operator!=(RepeatedPtrOverPtrsIterator a, RepeatedPtrOverPtrsIterator b) { return a.it_ != b.it_; }
  friend bool operator<(RepeatedPtrOverPtrsIterator a, RepeatedPtrOverPtrsIterator b) { return a.it_ < b.it_; }
  friend bool operator<=(RepeatedPtrOverPtrsIterator a, RepeatedPtrOverPtrsIterator b) { return a.it_ <= b.it_; }
  friend bool operator>(RepeatedPtrOverPtrsIterator a, RepeatedPtrOverPtrsIterator b) { return a.it_ > b.it_; }
  friend bool operator>=(RepeatedPtrOverPtrsIterator a, RepeatedPtrOverPtrsIterator b) { return a.it_ >= b.it_; }

 private:
  void** it_;
};

}  // namespace internal

// ============================================================================
// RepeatedPtrField
// ============================================================================

// A growable array of separately allocated `Element`s (strings or
// messages), arena-aware. See the file comment for ownership rules.
template <typename Element>
class RepeatedPtrField final : private internal::RepeatedPtrFieldBase {
  using TypeHandler = internal::GenericTypeHandler<Element>;
  using Base = internal::RepeatedPtrFieldBase;

 public:
  using value_type = Element;
  using size_type = int;
  using difference_type = ptrdiff_t;
  using reference = Element&;
  using const_reference = const Element&;
  using pointer = Element*;
  using const_pointer = const Element*;
  using iterator = internal::RepeatedPtrIterator<Element>;
  using const_iterator = internal::RepeatedPtrIterator<const Element>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using pointer_iterator = internal::RepeatedPtrOverPtrsIterator<Element>;
  using const_pointer_iterator =
      internal::RepeatedPtrOverPtrsIterator<const Element>;

  // An empty heap field.
  constexpr RepeatedPtrField() : Base() {}
  // The form used by constant-initialised default instances.
  constexpr explicit RepeatedPtrField(internal::ConstantInitialized)
      : Base() {}
  // An empty field that allocates from `arena` (the heap if null).
  explicit RepeatedPtrField(Arena* arena) : Base(arena) {}
  // A copy of `rhs` on `arena`.
  RepeatedPtrField(Arena* arena, const RepeatedPtrField& rhs) : Base(arena) {
    MergeFrom(rhs);
  }
  // Takes `rhs`'s elements when it is on `arena`, else copies them.
  RepeatedPtrField(Arena* arena, RepeatedPtrField&& rhs) : Base(arena) {
    if (arena == rhs.GetArena()) {
      InternalSwap(&rhs);
    } else {
      MergeFrom(rhs);
    }
  }
  template <typename Iter,
            typename = typename std::iterator_traits<Iter>::iterator_category>
  RepeatedPtrField(Iter begin, Iter end) : Base() {
    Add(begin, end);
  }

  RepeatedPtrField(const RepeatedPtrField& rhs) : Base() { MergeFrom(rhs); }
  RepeatedPtrField& operator=(const RepeatedPtrField& rhs) {
    if (this != &rhs) CopyFrom(rhs);
    return *this;
  }
  // A heap field; steals `rhs`'s elements when `rhs` is on the heap too.
  RepeatedPtrField(RepeatedPtrField&& rhs) noexcept
      : RepeatedPtrField(nullptr, std::move(rhs)) {}
  // Steals when both fields share an arena, copies otherwise.
  RepeatedPtrField& operator=(RepeatedPtrField&& rhs) noexcept {
    if (this != &rhs) {
      if (GetArena() == rhs.GetArena()) {
        InternalSwap(&rhs);
      } else {
        CopyFrom(rhs);
      }
    }
    return *this;
  }

  ~RepeatedPtrField() { Base::template Destroy<TypeHandler>(); }

  bool empty() const { return Base::empty(); }
  int size() const { return Base::size(); }
  // Pointer slots available without reallocating.
  int Capacity() const { return Base::Capacity(); }
  // Cleared elements kept for reuse by Add.
  int ClearedCount() const { return allocated_size() - size(); }

  const Element& Get(int index) const {
    return *static_cast<const Element*>(element_at(index));
  }
  Element* Mutable(int index) { return static_cast<Element*>(element_at(index)); }
  const Element& operator[](int index) const { return Get(index); }
  Element& operator[](int index) { return *Mutable(index); }
  // Like operator[], but an index out of range is fatal in every build.
  const Element& at(int index) const {
    KESTRIUM_CHECK(index >= 0 && index < size()) << "index " << index;
    return Get(index);
  }
  Element& at(int index) {
    KESTRIUM_CHECK(index >= 0 && index < size()) << "index " << index;
    return *Mutable(index);
  }

  // Appends an empty element (a cleared one when available) and returns it.
  Element* Add() { return Base::template Add<TypeHandler>(); }
  void Add(const Element& value) { *Add() = value; }
  void Add(Element&& value) { *Add() = std::move(value); }
  // Appends copies of the elements of [begin, end).
  template <typename Iter>
  void Add(Iter begin, Iter end) {
    using Category = typename std::iterator_traits<Iter>::iterator_category;
    if constexpr (std::is_base_of<std::forward_iterator_tag, Category>::value) {
      const auto count = std::distance(begin, end);
      if (count <= 0) return;
      KESTRIUM_CHECK_LE(count, static_cast<decltype(count)>(
                                   internal::kMaxRepeatedCapacity - size()))
          << "repeated field is full";
      Reserve(size() + static_cast<int>(count));
    }
    for (; begin != end; ++begin) *Add() = *begin;
  }

  // Removes the last element (kept, cleared, for reuse).
  void RemoveLast() { Base::template RemoveLast<TypeHandler>(); }
  // Removes and destroys the `num` elements starting at `start`.
  void DeleteSubrange(int start, int num);
  // Removes all elements; they are kept, cleared, for reuse.
  void Clear() { Base::template Clear<TypeHandler>(); }
  // Appends copies of `other`'s elements (`other` may be this field).
  void MergeFrom(const RepeatedPtrField& other) {
    Base::template MergeFrom<TypeHandler>(other);
  }
  // Replaces the contents with a copy of `other`'s.
  void CopyFrom(const RepeatedPtrField& other) {
    Base::template CopyFrom<TypeHandler>(other);
  }
  template <typename Iter>
  void Assign(Iter begin, Iter end) {
    Clear();
    Add(begin, end);
  }
  // Makes room for at least `new_size` element pointers.
  void Reserve(int new_size) { Base::Reserve(new_size); }

  // Exchanges contents. Fields on the same arena (or both on the heap)
  // exchange their arrays; otherwise the elements are copied so that each
  // field's memory stays in its own arena.
  void Swap(RepeatedPtrField* other) {
    Base::template Swap<TypeHandler>(other);
  }
  // Exchanges arrays; both fields must be on the same arena.
  void UnsafeArenaSwap(RepeatedPtrField* other) {
    if (this == other) return;
    KESTRIUM_DCHECK(GetArena() == other->GetArena());
    InternalSwap(other);
  }
  void InternalSwap(RepeatedPtrField* other) { Base::InternalSwap(other); }
  void SwapElements(int index1, int index2) {
    KESTRIUM_DCHECK(index1 >= 0 && index1 < size());
    KESTRIUM_DCHECK(index2 >= 0 && index2 < size());
    Base::SwapElements(index1, index2);
  }

  iterator begin() { return iterator(mutable_elements()); }
  const_iterator begin() const { return const_iterator(elements()); }
  const_iterator cbegin() const { return begin(); }
  iterator end() { return begin() + size(); }
  const_iterator end() const { return begin() + size(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  pointer_iterator pointer_begin() { return pointer_iterator(mutable_elements()); }
  pointer_iterator pointer_end() { return pointer_begin() + size(); }

  // Removes one element or a range (destroying them); returns the iterator
  // after the removed elements.
  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const int start = static_cast<int>(first - cbegin());
    DeleteSubrange(start, static_cast<int>(last - first));
    return begin() + start;
  }

  // ---- Ownership transfer ---------------------------------------------------

  // Appends `value` and takes ownership of it (see the file comment).
  void AddAllocated(Element* value) {
    Base::template AddAllocated<TypeHandler>(value);
  }
  // Appends `value` without ownership checks: it must live on this field's
  // arena (or on the heap for a heap field).
  void UnsafeArenaAddAllocated(Element* value) {
    Base::template UnsafeArenaAddAllocated<TypeHandler>(value);
  }
  // Removes the last element and returns it as a heap object owned by the
  // caller (a heap copy when the field is on an arena).
  KESTRIUM_NODISCARD Element* ReleaseLast() {
    return Base::template ReleaseLast<TypeHandler>();
  }
  // Removes the last element and returns it as is; it stays owned by the
  // field's arena (or becomes the caller's for a heap field).
  KESTRIUM_NODISCARD Element* UnsafeArenaReleaseLast() {
    return Base::template UnsafeArenaReleaseLast<TypeHandler>();
  }
  // Removes the `num` elements at `start`. With a non-null `elements` they
  // are stored there as heap objects owned by the caller (copies when the
  // field is on an arena); with null they are destroyed.
  void ExtractSubrange(int start, int num, Element** elements);
  // Removes the `num` elements at `start` into `elements` as they are (still
  // owned by the field's arena, if any); with null they are destroyed.
  void UnsafeArenaExtractSubrange(int start, int num, Element** elements);

  // Heap or arena bytes used by the array and the elements.
  size_t SpaceUsedExcludingSelfLong() const {
    return Base::template SpaceUsedExcludingSelfLong<TypeHandler>();
  }
  int SpaceUsedExcludingSelf() const {
    return static_cast<int>(SpaceUsedExcludingSelfLong());
  }

  // The arena the field allocates from; null for the heap.
  Arena* GetArena() const { return Base::GetArena(); }

  // Internal: the type-erased core, for parsers and reflection.
  internal::RepeatedPtrFieldBase& InternalBase() { return *this; }
  const internal::RepeatedPtrFieldBase& InternalBase() const { return *this; }

 private:
  template <typename T>
  friend class Arena::InternalHelper;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  void CheckRange(int start, int num) const {
    KESTRIUM_CHECK(start >= 0 && num >= 0 && num <= size() - start)
        << "start " << start << " num " << num << " size " << size();
  }
};

// ============================================================================
// Implementation details
// ============================================================================

template <typename Element>
void RepeatedPtrField<Element>::DeleteSubrange(int start, int num) {
  CheckRange(start, num);
  if (num == 0) return;
  void** e = mutable_elements();
  for (int i = 0; i < num; ++i) {
    TypeHandler::Delete(static_cast<Element*>(e[start + i]), GetArena());
  }
  CloseGap(start, num);
}

template <typename Element>
void RepeatedPtrField<Element>::ExtractSubrange(int start, int num,
                                                Element** elements) {
  CheckRange(start, num);
  if (num == 0) return;
  if (elements == nullptr) {
    DeleteSubrange(start, num);
    return;
  }
  void** e = mutable_elements();
  Arena* arena = GetArena();
  for (int i = 0; i < num; ++i) {
    Element* element = static_cast<Element*>(e[start + i]);
    elements[i] =
        arena == nullptr ? element : TypeHandler::NewCopy(nullptr, *element);
  }
  CloseGap(start, num);
}

template <typename Element>
void RepeatedPtrField<Element>::UnsafeArenaExtractSubrange(int start, int num,
                                                           Element** elements) {
  CheckRange(start, num);
  if (num == 0) return;
  if (elements == nullptr) {
    DeleteSubrange(start, num);
    return;
  }
  void** e = mutable_elements();
  for (int i = 0; i < num; ++i) elements[i] = static_cast<Element*>(e[start + i]);
  CloseGap(start, num);
}

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_REPEATED_PTR_FIELD_H_
