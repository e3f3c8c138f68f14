// Typed views of repeated fields through reflection.
//
// `RepeatedFieldRef<T>` reads and `MutableRepeatedFieldRef<T>` reads and
// writes one repeated field of a message without knowing its class:
//
//   RepeatedFieldRef<int32_t> ids =
//       reflection->GetRepeatedFieldRef<int32_t>(msg, field);
//   for (int id : ids) ...
//
// `T` is the field's C++ type: `int32_t`, `int64_t`, `uint32_t`, `uint64_t`,
// `float`, `double`, `bool`, `std::string`, an enum type or `int32_t` for
// enum fields, and `Message` or the generated class for message fields. A
// `T` that does not fit the field stops the process. A reference stays valid
// as long as the message.

#ifndef ORVANE_KESTRIUM_REFLECTION_H_
#define ORVANE_KESTRIUM_REFLECTION_H_

#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>

#include "orvane/kestrium/message.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"

namespace orvane {
namespace kestrium {
namespace internal {

// How elements of C++ type `T` are stored and which field types hold them.
template <typename T, typename Enable = void>
struct RefTypeTraits {
  using Container = RepeatedField<T>;
  static constexpr FieldDescriptor::CppType kCppType =
      std::is_same<T, int32_t>::value    ? FieldDescriptor::CPPTYPE_INT32
      : std::is_same<T, int64_t>::value  ? FieldDescriptor::CPPTYPE_INT64
      : std::is_same<T, uint32_t>::value ? FieldDescriptor::CPPTYPE_UINT32
      : std::is_same<T, uint64_t>::value ? FieldDescriptor::CPPTYPE_UINT64
      : std::is_same<T, float>::value    ? FieldDescriptor::CPPTYPE_FLOAT
      : std::is_same<T, double>::value   ? FieldDescriptor::CPPTYPE_DOUBLE
                                         : FieldDescriptor::CPPTYPE_BOOL;
  static_assert(std::is_arithmetic<T>::value, "not a repeated field type");
  static const T& Get(const Container& c, int i) { return c.Get(i); }
  static bool Matches(const FieldDescriptor* field) {
    return field->cpp_type() == kCppType ||
           (kCppType == FieldDescriptor::CPPTYPE_INT32 &&
            field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM);
  }
};

template <typename T>
struct RefTypeTraits<T, typename std::enable_if<std::is_enum<T>::value>::type> {
  using Container = RepeatedField<int>;
  static constexpr FieldDescriptor::CppType kCppType =
      FieldDescriptor::CPPTYPE_ENUM;
  static T Get(const Container& c, int i) { return static_cast<T>(c.Get(i)); }
  static bool Matches(const FieldDescriptor* field) {
    return field->cpp_type() == kCppType;
  }
};

template <>
struct RefTypeTraits<std::string> {
  using Container = RepeatedPtrField<std::string>;
  static constexpr FieldDescriptor::CppType kCppType =
      FieldDescriptor::CPPTYPE_STRING;
  static const std::string& Get(const Container& c, int i) { return c.Get(i); }
  static bool Matches(const FieldDescriptor* field) {
    return field->cpp_type() == kCppType;
  }
};

template <typename T>
struct RefTypeTraits<
    T, typename std::enable_if<std::is_base_of<Message, T>::value>::type> {
  using Container = RepeatedPtrField<Message>;
  static constexpr FieldDescriptor::CppType kCppType =
      FieldDescriptor::CPPTYPE_MESSAGE;
  static const T& Get(const Container& c, int i) {
    return static_cast<const T&>(c.Get(i));
  }
  static bool Matches(const FieldDescriptor* field) {
    if (field->cpp_type() != kCppType) return false;
    if constexpr (std::is_same<T, Message>::value) {
      return true;
    } else {
      return T::default_instance().GetDescriptor() == field->message_type();
    }
  }
};

// Stops the process for a `T` that does not fit `field`.
[[noreturn]] KESTRIUM_EXPORT void ReportRepeatedFieldRefMismatch();

template <typename T>
void CheckRepeatedFieldRefType(const FieldDescriptor* field) {
  if (!RefTypeTraits<T>::Matches(field)) ReportRepeatedFieldRefMismatch();
}

}  // namespace internal

// A read-only view of a repeated field's elements.
template <typename T>
class RepeatedFieldRef {
  using Traits = internal::RefTypeTraits<T>;
  using Container = typename Traits::Container;

 public:
  int size() const { return container_ == nullptr ? 0 : container_->size(); }
  bool empty() const { return size() == 0; }
  decltype(auto) Get(int index) const { return Traits::Get(*container_, index); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = decltype(Traits::Get(std::declval<const Container&>(), 0));

    reference operator*() const { return Traits::Get(*container_, index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const iterator& other) const {
      return index_ == other.index_;
    }
    bool operator!=(const iterator& other) const { return !(*this == other); }

   private:
    friend class RepeatedFieldRef;
    iterator(const Container* container, int index)
        : container_(container), index_(index) {}
    const Container* container_;
    int index_;
  };

  iterator begin() const { return iterator(container_, 0); }
  iterator end() const { return iterator(container_, size()); }

 private:
  friend class Reflection;
  explicit RepeatedFieldRef(const Container* container)
      : container_(container) {}
  // Null for an absent repeated extension.
  const Container* container_;
};

// A view of a repeated field that can also change it. Scalars, enums and
// strings; for message fields use the `Reflection` accessors.
template <typename T>
class MutableRepeatedFieldRef {
  using Traits = internal::RefTypeTraits<T>;
  using Container = typename Traits::Container;
  static_assert(!std::is_base_of<Message, T>::value,
                "message elements are changed through Reflection");

 public:
  int size() const { return container_->size(); }
  bool empty() const { return size() == 0; }
  T Get(int index) const { return Traits::Get(*container_, index); }
  void Set(int index, const T& value) const {
    Store(container_->Mutable(index), value);
  }
  void Add(const T& value) const { Store(container_->Add(), value); }
  void RemoveLast() const { container_->RemoveLast(); }
  void SwapElements(int index1, int index2) const {
    container_->SwapElements(index1, index2);
  }
  void Clear() const { container_->Clear(); }

 private:
  friend class Reflection;
  explicit MutableRepeatedFieldRef(Container* container)
      : container_(container) {}
  template <typename E>
  static void Store(E* slot, const T& value) {
    *slot = static_cast<E>(value);
  }
  Container* container_;
};

// ============================================================================
// Implementation details

template <typename T>
RepeatedFieldRef<T> Reflection::GetRepeatedFieldRef(
    const Message& message, const FieldDescriptor* field) const {
  internal::CheckRepeatedFieldRefType<T>(field);
  using Container = typename internal::RefTypeTraits<T>::Container;
  return RepeatedFieldRef<T>(static_cast<const Container*>(
      GetRawRepeatedField(message, field, field->cpp_type(), nullptr)));
}

template <typename T>
MutableRepeatedFieldRef<T> Reflection::GetMutableRepeatedFieldRef(
    Message* message, const FieldDescriptor* field) const {
  internal::CheckRepeatedFieldRefType<T>(field);
  using Container = typename internal::RefTypeTraits<T>::Container;
  return MutableRepeatedFieldRef<T>(static_cast<Container*>(
      MutableRawRepeatedField(message, field, field->cpp_type(), nullptr)));
}

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_REFLECTION_H_
