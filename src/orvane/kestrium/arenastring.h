// ArenaStringPtr: the storage of singular string and bytes fields.
//
// A generated message keeps each singular `string` or `bytes` field in one
// `ArenaStringPtr`: a single tagged pointer to a `std::string`. An unset
// field points at a shared default (the process-wide empty string, or a
// `LazyString` default value) and costs no allocation. The first write makes
// the field its own string, on the message's arena (from the arena's string
// blocks) or on the heap.
//
// The field does not record its arena: every operation that may allocate
// takes the owning message's arena (null for a heap message), and callers
// must always pass the same one. Heap strings are freed by `Destroy()`, which
// the owning message calls from its destructor; arena strings die with the
// arena.
//
// Not thread-safe: a field belongs to one thread at a time.

#ifndef ORVANE_KESTRIUM_ARENASTRING_H_
#define ORVANE_KESTRIUM_ARENASTRING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// ============================================================================
// TaggedStringPtr
// ============================================================================

// A `std::string*` whose low two bits say who owns the string and whether it
// may be written:
//
//   tag 0  kDefault         a shared immutable default; never written, never
//                           freed
//   tag 1  kFixedSizeArena  owned by an arena, immutable
//   tag 2  kAllocated       a heap string owned by the field, mutable
//   tag 3  kMutableArena    owned by an arena, mutable
//
// Bit 1 means mutable, bit 0 means arena-owned.
class KESTRIUM_EXPORT TaggedStringPtr {
 public:
  enum Type : uintptr_t {
    kDefault = 0,
    kFixedSizeArena = 1,
    kAllocated = 2,
    kMutableArena = 3,
  };

  TaggedStringPtr() = default;
  // A default pointing at `default_value`; usable in constant expressions.
  constexpr explicit TaggedStringPtr(
      ExplicitlyConstructedArenaString* default_value)
      : ptr_(default_value) {}

  void SetDefault(const std::string* value) {
    Set(const_cast<std::string*>(value), kDefault);
  }
  std::string* SetFixedSizeArena(std::string* value) {
    return Set(value, kFixedSizeArena);
  }
  std::string* SetAllocated(std::string* value) {
    return Set(value, kAllocated);
  }
  std::string* SetMutableArena(std::string* value) {
    return Set(value, kMutableArena);
  }

  Type type() const { return static_cast<Type>(as_int() & kMask); }
  bool IsDefault() const { return type() == kDefault; }
  bool IsMutable() const { return (as_int() & kMutableBit) != 0; }
  bool IsArena() const { return (as_int() & kArenaBit) != 0; }
  bool IsAllocated() const { return type() == kAllocated; }

  // The string, whatever its tag.
  std::string* Get() const {
    return reinterpret_cast<std::string*>(as_int() & ~kMask);
  }
  // The string if the field owns it on the heap, else null.
  std::string* GetIfAllocated() const {
    return IsAllocated() ? Get() : nullptr;
  }

  // A new mutable copy of the current value: on `arena` (tag 3) or, for a
  // null arena, on the heap (tag 2).
  TaggedStringPtr ForceCopy(Arena* arena) const;

 private:
  static constexpr uintptr_t kMask = 3;
  static constexpr uintptr_t kMutableBit = 2;
  static constexpr uintptr_t kArenaBit = 1;

  std::string* Set(std::string* p, Type tag) {
    ptr_ = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) | tag);
    return p;
  }
  uintptr_t as_int() const { return reinterpret_cast<uintptr_t>(ptr_); }

  void* ptr_;
};

static_assert(alignof(std::string) >= 4,
              "TaggedStringPtr needs two free low bits in string pointers");

// ============================================================================
// ArenaStringPtr
// ============================================================================

// A singular string field. See the file comment. In every method, `arena` is
// the owning message's arena (null on the heap).
struct KESTRIUM_EXPORT ArenaStringPtr {
  // A field holding the empty default.
  ArenaStringPtr() {
    InitKestriumDefaults();
    InitDefault();
  }
  // The form used by constant-initialised default instances.
  constexpr explicit ArenaStringPtr(ConstantInitialized)
      : tagged_ptr_(&fixed_address_empty_string) {}
  // A constant-initialised field whose default is `default_value`.
  constexpr ArenaStringPtr(ExplicitlyConstructedArenaString* default_value,
                           ConstantInitialized)
      : tagged_ptr_(default_value) {}
  explicit ArenaStringPtr(Arena* /*arena*/) : ArenaStringPtr() {}
  // A field of a message on `arena` whose default is `default_value`.
  ArenaStringPtr(Arena* /*arena*/, const LazyString& default_value) {
    InitKestriumDefaults();
    tagged_ptr_.SetDefault(&default_value.get());
  }
  // A copy of `rhs` for a message on `arena`: defaults are shared, anything
  // else is copied.
  ArenaStringPtr(Arena* arena, const ArenaStringPtr& rhs) {
    if (rhs.IsDefault()) {
      tagged_ptr_ = rhs.tagged_ptr_;
    } else {
      tagged_ptr_ = rhs.tagged_ptr_.ForceCopy(arena);
    }
  }

  // Points the field at the empty default, forgetting (not freeing) its
  // current value.
  void InitDefault() { tagged_ptr_.SetDefault(&GetEmptyStringAlreadyInited()); }
  // Points the field at the shared immutable `default_value`.
  void InitExternal(const std::string* default_value) {
    tagged_ptr_.SetDefault(default_value);
  }
  // Makes the field own `value`: a heap string, or one owned by `arena`.
  void InitAllocated(std::string* value, Arena* arena) {
    if (arena != nullptr) {
      tagged_ptr_.SetMutableArena(value);
    } else {
      tagged_ptr_.SetAllocated(value);
    }
  }

  // Sets the value. A mutable string is assigned in place (and keeps its
  // capacity); otherwise a new string is made on `arena` or the heap.
  void Set(absl::string_view value, Arena* arena);
  void Set(const std::string& value, Arena* arena);
  void Set(std::string&& value, Arena* arena);
  void Set(const char* s, Arena* arena) { Set(absl::string_view(s), arena); }
  void Set(const char* s, size_t n, Arena* arena) {
    Set(absl::string_view(s, n), arena);
  }
  // The same for bytes fields.
  void SetBytes(absl::string_view value, Arena* arena) { Set(value, arena); }
  void SetBytes(const std::string& value, Arena* arena) { Set(value, arena); }
  void SetBytes(std::string&& value, Arena* arena) {
    Set(std::move(value), arena);
  }
  void SetBytes(const char* s, Arena* arena) { Set(s, arena); }
  void SetBytes(const void* p, size_t n, Arena* arena) {
    Set(absl::string_view(static_cast<const char*>(p), n), arena);
  }

  // The current value.
  const std::string& Get() const { return *tagged_ptr_.Get(); }

  // A mutable string holding the current value. An unset field gets a new
  // empty string; an immutable arena value is copied first.
  std::string* Mutable(Arena* arena) {
    if (KESTRIUM_PREDICT_TRUE(tagged_ptr_.IsMutable())) {
      return tagged_ptr_.Get();
    }
    return MutableSlow(arena, nullptr);
  }
  // As Mutable(arena), but an unset field's new string is a copy of
  // `default_value`.
  std::string* Mutable(const LazyString& default_value, Arena* arena) {
    if (KESTRIUM_PREDICT_TRUE(tagged_ptr_.IsMutable())) {
      return tagged_ptr_.Get();
    }
    return MutableSlow(arena, &default_value);
  }
  // A mutable string whose contents the caller is about to replace: the
  // current string if it is mutable, else a new empty one (no copy).
  std::string* MutableNoCopy(Arena* arena);

  // Hands the value to the caller as a heap string (a copy or a move when
  // the value is on an arena) and resets the field to the empty default.
  // Returns null if the field holds a default.
  KESTRIUM_NODISCARD std::string* Release();

  // Replaces the value with the heap string `value`, taking ownership (on an
  // arena, the arena deletes it when it dies). A null `value` resets the
  // field to the empty default. The old heap value is freed.
  void SetAllocated(std::string* value, Arena* arena);

  // Frees a heap value; arena and default values are left alone. The field
  // must not be used afterwards except to be re-initialised.
  void Destroy() { delete tagged_ptr_.GetIfAllocated(); }

  // Empties a value the field owns, keeping its capacity; a default is left
  // as it is and an immutable arena value is replaced by the empty default.
  void ClearToEmpty();
  // As ClearToEmpty, for a field known not to hold a default.
  void ClearNonDefaultToEmpty();
  // Gives a value the field owns the value of `default_value`; a default is
  // left as it is and an immutable arena value is replaced by the default.
  void ClearToDefault(const LazyString& default_value, Arena* arena);

  // Exchanges two fields of messages on the same `arena`.
  static void InternalSwap(ArenaStringPtr* rhs, ArenaStringPtr* lhs,
                           Arena* arena) {
    (void)arena;
    std::swap(rhs->tagged_ptr_, lhs->tagged_ptr_);
  }

  // True while the field points at a shared default.
  bool IsDefault() const { return tagged_ptr_.IsDefault(); }

  // The string, which the caller knows to be mutable.
  std::string* UnsafeMutablePointer() {
    KESTRIUM_DCHECK(tagged_ptr_.IsMutable());
    return tagged_ptr_.Get();
  }
  const std::string* UnsafeGetPointer() const { return tagged_ptr_.Get(); }

  // The tagged pointer itself, for code that builds values directly (for
  // example an immutable arena string, tag 1). Setting it forgets the old
  // value without freeing it.
  TaggedStringPtr tagged_ptr() const { return tagged_ptr_; }
  void UnsafeSetTaggedPointer(TaggedStringPtr value) { tagged_ptr_ = value; }

 private:
  std::string* MutableSlow(Arena* arena, const LazyString* default_value);

  TaggedStringPtr tagged_ptr_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_ARENASTRING_H_
