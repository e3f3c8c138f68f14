// The word in every message that holds its arena or its unknown fields.
//
// `InternalMetadata` is a tagged pointer. With bit 0 clear it is the
// message's arena (null on the heap) and the message has no unknown fields.
// With bit 0 set it points (bit cleared) to a container holding the arena
// and the unknown fields, made on first need: on the message's arena (its
// destructor registered with the arena) or on the heap.
//
// The unknown-field type is a template parameter of every accessor: lite
// messages keep raw wire bytes in a `std::string`, full messages an
// `UnknownFieldSet`. The type is fixed per message class, so one word serves
// both runtimes.
//
// Generated code and the runtime use this class; applications use the
// unknown-field accessors of the message classes instead.

#ifndef ORVANE_KESTRIUM_METADATA_LITE_H_
#define ORVANE_KESTRIUM_METADATA_LITE_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Thread safety: as the message that holds it.
class InternalMetadata {
 public:
  constexpr InternalMetadata() : ptr_(0) {}
  explicit InternalMetadata(Arena* arena)
      : ptr_(reinterpret_cast<intptr_t>(arena)) {}

  InternalMetadata(const InternalMetadata&) = delete;
  InternalMetadata& operator=(const InternalMetadata&) = delete;

  // Frees a heap container; for the destructor of heap messages (an arena
  // frees its containers itself). `T` is the unknown-field type.
  template <typename T>
  void Delete() {
    if (have_unknown_fields()) DeleteOutOfLine<T>();
  }

  // The same, returning the message's arena (null on the heap), for
  // destructors that need to know where the message lived.
  template <typename T>
  Arena* DeleteReturnArena() {
    if (have_unknown_fields()) return DeleteOutOfLine<T>();
    return PtrValue<Arena>();
  }

  // The arena of the message, or null on the heap.
  Arena* arena() const {
    if (KESTRIUM_PREDICT_FALSE(have_unknown_fields())) {
      return PtrValue<ContainerBase>()->arena;
    }
    return PtrValue<Arena>();
  }

  // Whether the unknown-field container exists (it may still be empty).
  bool have_unknown_fields() const { return (ptr_ & kTagBit) != 0; }

  // The unknown fields, or `default_instance()` (an empty value) if there
  // are none.
  template <typename T>
  const T& unknown_fields(const T& (*default_instance)()) const {
    if (KESTRIUM_PREDICT_FALSE(have_unknown_fields())) {
      return PtrValue<Container<T>>()->unknown_fields;
    }
    return default_instance();
  }

  // The unknown fields, creating the container if needed.
  template <typename T>
  T* mutable_unknown_fields() {
    if (KESTRIUM_PREDICT_TRUE(have_unknown_fields())) {
      return &PtrValue<Container<T>>()->unknown_fields;
    }
    return MutableUnknownFieldsOutOfLine<T>();
  }

  // Exchanges the unknown fields of two messages (possibly on different
  // arenas; the arenas themselves stay).
  template <typename T>
  void Swap(InternalMetadata* other) {
    if (!have_unknown_fields() && !other->have_unknown_fields()) return;
    DoSwap(mutable_unknown_fields<T>(), other->mutable_unknown_fields<T>());
  }

  // Exchanges the words themselves; both messages must be on the same arena.
  void InternalSwap(InternalMetadata* other) { std::swap(ptr_, other->ptr_); }

  // Appends `other`'s unknown fields to this one's.
  template <typename T>
  void MergeFrom(const InternalMetadata& other) {
    if (other.have_unknown_fields()) {
      DoMergeFrom(mutable_unknown_fields<T>(),
                  other.PtrValue<Container<T>>()->unknown_fields);
    }
  }

  // Empties the unknown fields (the container stays).
  template <typename T>
  void Clear() {
    if (have_unknown_fields()) DoClear(mutable_unknown_fields<T>());
  }

  // The raw word, for tests and layout checks.
  intptr_t raw() const { return ptr_; }

 private:
  static constexpr intptr_t kTagBit = 1;

  struct ContainerBase {
    Arena* arena;
  };

  template <typename T>
  struct Container : ContainerBase {
    Container() { arena = nullptr; }
    T unknown_fields;
  };

  template <typename U>
  U* PtrValue() const {
    return reinterpret_cast<U*>(ptr_ & ~kTagBit);
  }

  template <typename T>
  KESTRIUM_NOINLINE Arena* DeleteOutOfLine() {
    Container<T>* container = PtrValue<Container<T>>();
    Arena* a = container->arena;
    if (a == nullptr) delete container;
    ptr_ = reinterpret_cast<intptr_t>(a);
    return a;
  }

  template <typename T>
  KESTRIUM_NOINLINE T* MutableUnknownFieldsOutOfLine() {
    Arena* a = PtrValue<Arena>();
    Container<T>* container = Arena::Create<Container<T>>(a);
    container->arena = a;
    ptr_ = reinterpret_cast<intptr_t>(container) | kTagBit;
    return &container->unknown_fields;
  }

  // `std::string` holds lite unknown fields; other types (the full
  // runtime's `UnknownFieldSet`) offer `Swap`, `MergeFrom` and `Clear`.
  template <typename T>
  static void DoSwap(T* a, T* b) {
    if constexpr (std::is_same<T, std::string>::value) {
      a->swap(*b);
    } else {
      a->Swap(b);
    }
  }
  template <typename T>
  static void DoMergeFrom(T* to, const T& from) {
    if constexpr (std::is_same<T, std::string>::value) {
      to->append(from);
    } else {
      to->MergeFrom(from);
    }
  }
  template <typename T>
  static void DoClear(T* value) {
    if constexpr (std::is_same<T, std::string>::value) {
      value->clear();
    } else {
      value->Clear();
    }
  }

  intptr_t ptr_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_METADATA_LITE_H_
