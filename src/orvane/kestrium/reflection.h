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
//
// Both work through `internal::RepeatedFieldAccessor`, the type-erased
// operations on one kind of repeated storage that
// `Reflection::RepeatedFieldAccessor(field)` hands out: one shared,
// stateless object per C++ type, so a reference is two pointers.

#ifndef ORVANE_KESTRIUM_REFLECTION_H_
#define ORVANE_KESTRIUM_REFLECTION_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>

#include "orvane/kestrium/message.h"

namespace orvane {
namespace kestrium {
namespace internal {

// ============================================================================
// RepeatedFieldAccessor
// ============================================================================

// The operations on the storage of one kind of repeated field, without its
// static type. `data` is the field's storage as
// `Reflection::GetRawRepeatedField` returns it; values are passed as
// pointers to the element's C++ type (`int32_t` also for enums,
// `std::string`, `Message`). The objects are stateless singletons owned by
// the library: never delete one. Thread safety as for the field itself.
class KESTRIUM_EXPORT RepeatedFieldAccessor {
 public:
  using Field = void;
  using Value = void;

  virtual bool IsEmpty(const Field* data) const = 0;
  virtual int Size(const Field* data) const = 0;
  // A pointer to element `index`: for scalars a copy placed in
  // `*scratch_space` (of the element's C++ type), for strings and messages
  // the element itself (`scratch_space` may be null then).
  virtual const Value* Get(const Field* data, int index,
                           Value* scratch_space) const = 0;
  virtual void Clear(Field* data) const = 0;
  // Element `index` (which must exist) becomes a copy of `*value`.
  virtual void Set(Field* data, int index, const Value* value) const = 0;
  // Appends a copy of `*value`.
  virtual void Add(Field* data, const Value* value) const = 0;
  virtual void RemoveLast(Field* data) const = 0;
  virtual void SwapElements(Field* data, int index1, int index2) const = 0;
  // Exchanges the elements with `other_data`, a field of the same element
  // type handled by `other_accessor` (which must be this accessor). Across
  // arenas the elements are copied so that each side stays on its own.
  virtual void Swap(Field* data, const RepeatedFieldAccessor* other_accessor,
                    Field* other_data) const = 0;

 protected:
  ~RepeatedFieldAccessor() = default;
};

// How a `RepeatedFieldRef<T>` passes values of `T` to the accessor, and
// which fields hold elements of `T`.
template <typename T, typename Enable = void>
struct RefTypeTraits {
  static_assert(std::is_arithmetic<T>::value, "not a repeated field type");
  using GetType = T;
  static constexpr FieldDescriptor::CppType kCppType =
      std::is_same<T, int32_t>::value    ? FieldDescriptor::CPPTYPE_INT32
      : std::is_same<T, int64_t>::value  ? FieldDescriptor::CPPTYPE_INT64
      : std::is_same<T, uint32_t>::value ? FieldDescriptor::CPPTYPE_UINT32
      : std::is_same<T, uint64_t>::value ? FieldDescriptor::CPPTYPE_UINT64
      : std::is_same<T, float>::value    ? FieldDescriptor::CPPTYPE_FLOAT
      : std::is_same<T, double>::value   ? FieldDescriptor::CPPTYPE_DOUBLE
                                         : FieldDescriptor::CPPTYPE_BOOL;
  static bool Matches(const FieldDescriptor* field) {
    return field->cpp_type() == kCppType ||
           (kCppType == FieldDescriptor::CPPTYPE_INT32 &&
            field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM);
  }
  static T Get(const RepeatedFieldAccessor* accessor, const void* data,
               int index) {
    T scratch;
    return *static_cast<const T*>(accessor->Get(data, index, &scratch));
  }
  static void Set(const RepeatedFieldAccessor* accessor, void* data, int index,
                  const T& value) {
    accessor->Set(data, index, &value);
  }
  static void Add(const RepeatedFieldAccessor* accessor, void* data,
                  const T& value) {
    accessor->Add(data, &value);
  }
};

template <typename T>
struct RefTypeTraits<T, typename std::enable_if<std::is_enum<T>::value>::type> {
  using GetType = T;
  static constexpr FieldDescriptor::CppType kCppType =
      FieldDescriptor::CPPTYPE_ENUM;
  static bool Matches(const FieldDescriptor* field) {
    return field->cpp_type() == kCppType;
  }
  static T Get(const RepeatedFieldAccessor* accessor, const void* data,
               int index) {
    int32_t scratch;
    return static_cast<T>(
        *static_cast<const int32_t*>(accessor->Get(data, index, &scratch)));
  }
  static void Set(const RepeatedFieldAccessor* accessor, void* data, int index,
                  T value) {
    const int32_t number = static_cast<int32_t>(value);
    accessor->Set(data, index, &number);
  }
  static void Add(const RepeatedFieldAccessor* accessor, void* data, T value) {
    const int32_t number = static_cast<int32_t>(value);
    accessor->Add(data, &number);
  }
};

template <>
struct RefTypeTraits<std::string> {
  // A copy: the storage need not hold a `std::string`.
  using GetType = std::string;
  static constexpr FieldDescriptor::CppType kCppType =
      FieldDescriptor::CPPTYPE_STRING;
  static bool Matches(const FieldDescriptor* field) {
    return field->cpp_type() == kCppType;
  }
  static std::string Get(const RepeatedFieldAccessor* accessor,
                         const void* data, int index) {
    std::string scratch;
    return *static_cast<const std::string*>(
        accessor->Get(data, index, &scratch));
  }
  static void Set(const RepeatedFieldAccessor* accessor, void* data, int index,
                  const std::string& value) {
    accessor->Set(data, index, &value);
  }
  static void Add(const RepeatedFieldAccessor* accessor, void* data,
                  const std::string& value) {
    accessor->Add(data, &value);
  }
};

template <typename T>
struct RefTypeTraits<
    T, typename std::enable_if<std::is_base_of<Message, T>::value>::type> {
  using GetType = const T&;
  static constexpr FieldDescriptor::CppType kCppType =
      FieldDescriptor::CPPTYPE_MESSAGE;
  static bool Matches(const FieldDescriptor* field) {
    if (field->cpp_type() != kCppType) return false;
    if constexpr (std::is_same<T, Message>::value) {
      return true;
    } else {
      return T::default_instance().GetDescriptor() == field->message_type();
    }
  }
  static const T& Get(const RepeatedFieldAccessor* accessor, const void* data,
                      int index) {
    return *static_cast<const T*>(
        static_cast<const Message*>(accessor->Get(data, index, nullptr)));
  }
  static void Set(const RepeatedFieldAccessor* accessor, void* data, int index,
                  const T& value) {
    accessor->Set(data, index, static_cast<const Message*>(&value));
  }
  static void Add(const RepeatedFieldAccessor* accessor, void* data,
                  const T& value) {
    accessor->Add(data, static_cast<const Message*>(&value));
  }
};

// Stops the process for a `T` that does not fit `field`.
[[noreturn]] KESTRIUM_EXPORT void ReportRepeatedFieldRefMismatch();

template <typename T>
void CheckRepeatedFieldRefType(const FieldDescriptor* field) {
  if (!RefTypeTraits<T>::Matches(field)) ReportRepeatedFieldRefMismatch();
}

}  // namespace internal

// ============================================================================
// RepeatedFieldRef
// ============================================================================

// A read-only view of a repeated field's elements. `Get` returns values for
// scalars, enums and strings and references for messages.
template <typename T>
class RepeatedFieldRef {
  using Traits = internal::RefTypeTraits<T>;

 public:
  using GetType = typename Traits::GetType;

  bool empty() const { return data_ == nullptr || accessor_->IsEmpty(data_); }
  int size() const { return data_ == nullptr ? 0 : accessor_->Size(data_); }
  GetType Get(int index) const { return Traits::Get(accessor_, data_, index); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = GetType;

    reference operator*() const { return ref_->Get(index_); }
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
    iterator(const RepeatedFieldRef* ref, int index)
        : ref_(ref), index_(index) {}
    const RepeatedFieldRef* ref_;
    int index_;
  };

  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  friend class Reflection;
  template <typename U>
  friend class MutableRepeatedFieldRef;
  RepeatedFieldRef(const void* data,
                   const internal::RepeatedFieldAccessor* accessor)
      : data_(data), accessor_(accessor) {}
  // Null for an absent repeated extension.
  const void* data_;
  const internal::RepeatedFieldAccessor* accessor_;
};

// A view of a repeated field that can also change it. Values are copied in
// (`Set`, `Add`); for message fields the copies are made on the message's
// arena with the class of the field's elements (of the value, for the first
// element of a field that never had one).
template <typename T>
class MutableRepeatedFieldRef {
  using Traits = internal::RefTypeTraits<T>;

 public:
  using GetType = typename Traits::GetType;

  bool empty() const { return accessor_->IsEmpty(data_); }
  int size() const { return accessor_->Size(data_); }
  GetType Get(int index) const { return Traits::Get(accessor_, data_, index); }
  void Set(int index, const T& value) const {
    Traits::Set(accessor_, data_, index, value);
  }
  void Add(const T& value) const { Traits::Add(accessor_, data_, value); }
  void RemoveLast() const { accessor_->RemoveLast(data_); }
  void SwapElements(int index1, int index2) const {
    accessor_->SwapElements(data_, index1, index2);
  }
  void Clear() const { accessor_->Clear(data_); }

  // Exchanges the elements with another field of the same element type.
  void Swap(const MutableRepeatedFieldRef& other) const {
    accessor_->Swap(data_, other.accessor_, other.data_);
  }
  // Appends copies of `other`'s elements (which may be this field).
  template <typename Ref>
  void MergeFrom(const Ref& other) const {
    const int n = other.size();
    for (int i = 0; i < n; ++i) Add(other.Get(i));
  }
  // Makes this field a copy of `other` (nothing when it is this field).
  template <typename Ref>
  void CopyFrom(const Ref& other) const {
    if (other.data_ == data_) return;
    Clear();
    MergeFrom(other);
  }

 private:
  friend class Reflection;
  template <typename U>
  friend class MutableRepeatedFieldRef;
  MutableRepeatedFieldRef(void* data,
                          const internal::RepeatedFieldAccessor* accessor)
      : data_(data), accessor_(accessor) {}
  void* data_;
  const internal::RepeatedFieldAccessor* accessor_;
};

// ============================================================================
// Implementation details

template <typename T>
RepeatedFieldRef<T> Reflection::GetRepeatedFieldRef(
    const Message& message, const FieldDescriptor* field) const {
  internal::CheckRepeatedFieldRefType<T>(field);
  // The raw access checks the field first, with the usage-error text.
  const void* data =
      GetRawRepeatedField(message, field, field->cpp_type(), nullptr);
  return RepeatedFieldRef<T>(data, RepeatedFieldAccessor(field));
}

template <typename T>
MutableRepeatedFieldRef<T> Reflection::GetMutableRepeatedFieldRef(
    Message* message, const FieldDescriptor* field) const {
  internal::CheckRepeatedFieldRefType<T>(field);
  void* data =
      MutableRawRepeatedField(message, field, field->cpp_type(), nullptr);
  return MutableRepeatedFieldRef<T>(data, RepeatedFieldAccessor(field));
}

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_REFLECTION_H_
