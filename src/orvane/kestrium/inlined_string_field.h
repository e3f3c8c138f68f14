// InlinedStringField: a string field stored inside the message itself.
//
// An `InlinedStringField` embeds a `std::string` in the message object, so
// reading the field never follows a pointer and setting it never allocates
// a string object (only, for long values, the string's own buffer). It
// suits hot string fields that are nearly always set.
//
// The owner manages the embedded string's lifetime explicitly: the field is
// constructed with the message and must be destroyed with `Destruct()` by
// the message's destructor, or, for a message on an arena, by a cleanup the
// message registers with the arena.
//
// The mutating operations take the message's arena, a "donated" flag, the
// message's donation bit array, a mask and the message. They are the
// interface of a scheme in which an arena may take over a string's heap
// buffer; in this build that scheme is off, the extra arguments do not change
// behaviour, and the bit array is never written. The one visible effect of
// the flag is in `Release(arena, donated)`, which copies rather than moves a
// donated string of an arena message.
//
// Not thread-safe: a field belongs to one thread at a time.

#ifndef ORVANE_KESTRIUM_INLINED_STRING_FIELD_H_
#define ORVANE_KESTRIUM_INLINED_STRING_FIELD_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class MessageLite;

namespace internal {

// A string field embedded in its message. See the file comment.
class KESTRIUM_EXPORT InlinedStringField {
 public:
  // An empty field.
  InlinedStringField() { ::new (static_cast<void*>(&str_)) std::string(); }
  // A field holding `default_value`.
  explicit InlinedStringField(const std::string& default_value) {
    ::new (static_cast<void*>(&str_)) std::string(default_value);
  }
  explicit InlinedStringField(Arena* /*arena*/) : InlinedStringField() {}
  // A copy of `rhs` for a message on `arena`.
  InlinedStringField(Arena* /*arena*/, const InlinedStringField& rhs) {
    ::new (static_cast<void*>(&str_)) std::string(rhs.Get());
  }
  InlinedStringField(const InlinedStringField&) = delete;
  InlinedStringField& operator=(const InlinedStringField&) = delete;
  // Leaves the embedded string alone: see Destruct().
  ~InlinedStringField() {}

  // Destroys the embedded string. Must run exactly once, last.
  void Destruct() { get_mutable()->~basic_string(); }

  const std::string& Get() const { return str_; }

  void Set(absl::string_view value, Arena* arena, bool donated,
           uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    get_mutable()->assign(value.data(), value.size());
  }
  void Set(const std::string& value, Arena* arena, bool donated,
           uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    if (&value != &str_) *get_mutable() = value;
  }
  // Move-assigns `value` into the embedded string.
  void Set(std::string&& value, Arena* arena, bool donated,
           uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    if (&value != &str_) *get_mutable() = std::move(value);
  }
  void Set(const char* s, Arena* arena, bool donated,
           uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    get_mutable()->assign(s);
  }
  void Set(const char* s, size_t n, Arena* arena, bool donated,
           uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    get_mutable()->assign(s, n);
  }
  void SetBytes(absl::string_view value, Arena* arena, bool donated,
                uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    Set(value, arena, donated, donating_states, mask, msg);
  }
  void SetBytes(std::string&& value, Arena* arena, bool donated,
                uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    Set(std::move(value), arena, donated, donating_states, mask, msg);
  }
  void SetBytes(const void* p, size_t n, Arena* arena, bool donated,
                uint32_t* donating_states, uint32_t mask, MessageLite* msg) {
    get_mutable()->assign(static_cast<const char*>(p), n);
  }

  // The embedded string.
  std::string* Mutable(Arena* arena, bool donated, uint32_t* donating_states,
                       uint32_t mask, MessageLite* msg) {
    return get_mutable();
  }
  // The embedded string, which already holds the default value of an unset
  // field.
  std::string* Mutable(const LazyString& default_value, Arena* arena,
                       bool donated, uint32_t* donating_states, uint32_t mask,
                       MessageLite* msg) {
    return get_mutable();
  }
  std::string* MutableNoCopy(Arena* arena, bool donated,
                             uint32_t* donating_states, uint32_t mask,
                             MessageLite* msg) {
    return get_mutable();
  }

  // Moves the heap string `value` into the field and deletes it; a null
  // `value` clears the field.
  void SetAllocated(const std::string* default_value, std::string* value,
                    Arena* arena, bool donated, uint32_t* donating_states,
                    uint32_t mask, MessageLite* msg);

  // Moves the value into a new heap string owned by the caller and leaves
  // the field empty.
  KESTRIUM_NODISCARD std::string* Release();
  // As Release(), but copies when the message is on an arena and the string
  // is donated (its buffer then belongs to the arena).
  KESTRIUM_NODISCARD std::string* Release(Arena* arena, bool donated);

  void ClearToEmpty() { get_mutable()->clear(); }
  void ClearNonDefaultToEmpty() { get_mutable()->clear(); }
  // Assigns the default's value.
  void ClearToDefault(const LazyString& default_value, Arena* arena,
                      bool donated) {
    get_mutable()->assign(default_value.get());
  }

  // Exchanges the values of two fields of messages on the same arena.
  static void InternalSwap(InlinedStringField* lhs, bool lhs_donated,
                           InlinedStringField* rhs, bool rhs_donated,
                           Arena* arena) {
    lhs->get_mutable()->swap(*rhs->get_mutable());
  }

  // Heap bytes of the string's buffer.
  size_t SpaceUsedExcludingSelfLong() const {
    return StringSpaceUsedExcludingSelfLong(str_);
  }

  std::string* UnsafeMutablePointer() { return get_mutable(); }

 private:
  std::string* get_mutable() { return &str_; }

  // In a union so that its lifetime is managed by Destruct(), not by the
  // language.
  union {
    std::string str_;
  };
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_INLINED_STRING_FIELD_H_
