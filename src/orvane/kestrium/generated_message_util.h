// Support for generated message code: the process-wide default values that
// every message and field container shares.
//
// Generated classes and the field containers point at these defaults instead
// of allocating their own empty values:
//
//   * `fixed_address_empty_string` is the one empty `std::string` that every
//     unset string field refers to. It is built on first use by
//     `InitKestriumDefaultsSlow()`; `GetEmptyString()` returns it (building
//     it if needed) and `GetEmptyStringAlreadyInited()` returns it when the
//     caller knows the defaults are ready.
//   * `LazyString` is a non-empty default value of a string field, built into
//     a `std::string` the first time anybody asks for it.
//
// It also has the helpers that generated accessors of message fields use to
// copy, duplicate, adopt and swap sub-messages across arenas (`CloneSlow`,
// `DuplicateIfNonNullInternal`, `GetOwnedMessageInternal`, `GenericSwap`).
//
// Most users never include this header directly; it is part of what
// generated code and the runtime's containers build on.

#ifndef ORVANE_KESTRIUM_GENERATED_MESSAGE_UTIL_H_
#define ORVANE_KESTRIUM_GENERATED_MESSAGE_UTIL_H_

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class Arena;
class MessageLite;

namespace internal {

// Tag type selecting the constexpr constructors that generated default
// instances use for constant initialisation. Such objects refer to the
// process-wide defaults below and never allocate.
struct ConstantInitialized {
  explicit ConstantInitialized() = default;
};

// Static storage for a `T` that is constructed and destroyed explicitly
// rather than by the language's static initialisation and destruction. The
// storage itself is constant-initialised, so its address can be taken in
// constant expressions (for example by constexpr field constructors) before
// the object exists.
template <typename T, size_t kMinAlign = 1>
class ExplicitlyConstructed {
 public:
  constexpr ExplicitlyConstructed() : storage_{} {}
  ExplicitlyConstructed(const ExplicitlyConstructed&) = delete;
  ExplicitlyConstructed& operator=(const ExplicitlyConstructed&) = delete;

  void DefaultConstruct() { ::new (static_cast<void*>(storage_)) T(); }

  template <typename... Args>
  void Construct(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }

  void Destruct() { get_mutable()->~T(); }

  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T* get_mutable() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  static constexpr size_t kAlign =
      alignof(T) > kMinAlign ? alignof(T) : kMinAlign;
  alignas(kAlign) char storage_[sizeof(T)];
};

// The storage of `fixed_address_empty_string`. It is 8-byte aligned so that a
// pointer to it has free low bits for tagging.
using ExplicitlyConstructedArenaString = ExplicitlyConstructed<std::string, 8>;

// The shared empty string. Valid once `init_kestrium_defaults_state` reads
// true; never written through.
KESTRIUM_EXPORT extern ExplicitlyConstructedArenaString
    fixed_address_empty_string;

// True once the process-wide defaults are ready. Published with release
// ordering by `InitKestriumDefaultsSlow()`; read it with acquire ordering
// (as `InitKestriumDefaults()` does) before touching any default.
KESTRIUM_EXPORT extern std::atomic<bool> init_kestrium_defaults_state;

// Builds the process-wide defaults exactly once (thread-safe) and registers
// their destruction with ShutdownKestriumLibrary(). Later calls return
// immediately.
KESTRIUM_EXPORT void InitKestriumDefaultsSlow();

// Makes sure the process-wide defaults are ready; one acquire load when they
// are.
inline void InitKestriumDefaults() {
  if (KESTRIUM_PREDICT_FALSE(
          !init_kestrium_defaults_state.load(std::memory_order_acquire))) {
    InitKestriumDefaultsSlow();
  }
}

// The shared empty string; the caller guarantees that the defaults are
// ready (for example because it holds a field that refers to it).
inline const std::string& GetEmptyStringAlreadyInited() {
  return fixed_address_empty_string.get();
}

// The shared empty string, building the defaults first if needed.
inline const std::string& GetEmptyString() {
  InitKestriumDefaults();
  return GetEmptyStringAlreadyInited();
}

// The heap bytes a `std::string` uses beyond its own object: none while the
// characters fit in the object itself, else its capacity plus the
// terminator.
KESTRIUM_EXPORT size_t StringSpaceUsedExcludingSelfLong(const std::string& str);

// A default value for a string field that is turned into a `std::string` only
// when first needed. Generated code defines one per string field with a
// non-empty default:
//
//   KESTRIUM_CONSTINIT LazyString kDefaultName{"hello", 5};
//   const std::string& value = kDefaultName.get();
//
// A LazyString must have static storage duration and must not be declared
// const or constexpr: the first `get()` builds the string inside the object.
// `get()` is thread-safe; the built string lives until the process ends.
class KESTRIUM_EXPORT LazyString {
 public:
  constexpr LazyString(const char* data, size_t size)
      : init_value_{data, size}, inited_(nullptr) {}
  LazyString(const LazyString&) = delete;
  LazyString& operator=(const LazyString&) = delete;

  // The value as a `std::string`, built on the first call.
  const std::string& get() const {
    const std::string* res = inited_.load(std::memory_order_acquire);
    if (KESTRIUM_PREDICT_FALSE(res == nullptr)) return Init();
    return *res;
  }

 private:
  struct InitValue {
    const char* data;
    size_t size;
  };

  // Builds the string under a process-wide mutex (once) and publishes it.
  const std::string& Init() const;

  union {
    // Valid until the string is built.
    mutable InitValue init_value_;
    // Holds the built string afterwards.
    alignas(std::string) mutable char string_buf_[sizeof(std::string)];
  };
  mutable std::atomic<const std::string*> inited_;
};

// ============================================================================
// Message elements across arenas
// ============================================================================

// A new copy of `value` on `arena` (or on the heap when `arena` is null): a
// new instance of `value`'s class, merged from `value` with the type check.
KESTRIUM_EXPORT MessageLite* CloneSlow(Arena* arena, const MessageLite& value);
// A new copy of `value` on `arena` (or on the heap).
KESTRIUM_EXPORT std::string* CloneSlow(Arena* arena, const std::string& value);

// Null stays null; otherwise a heap copy of `message` that the caller owns.
KESTRIUM_EXPORT MessageLite* DuplicateIfNonNullInternal(MessageLite* message);

// What a message on `message_arena` should store when a caller hands it
// `submessage` (which lives on `submessage_arena`, a different arena or the
// heap). A heap `submessage` given to a message on an arena is adopted: the
// arena deletes it when it dies, and the same object is returned, so the
// caller's pointer stays valid. Otherwise (the message is on the heap, or
// `submessage` is on another arena) a copy is made on `message_arena` and
// returned; `submessage` stays where it was and is not freed.
KESTRIUM_EXPORT MessageLite* GetOwnedMessageInternal(
    Arena* message_arena, MessageLite* submessage, Arena* submessage_arena);

// The typed form of `GetOwnedMessageInternal` for generated `set_allocated_*`.
template <typename T>
T* GetOwnedMessage(Arena* message_arena, T* submessage,
                   Arena* submessage_arena) {
  return static_cast<T*>(GetOwnedMessageInternal(
      message_arena, static_cast<MessageLite*>(submessage), submessage_arena));
}

// Exchanges the contents of two messages of one type that live on
// different arenas: a heap temporary takes a copy of `a`, then `a` becomes a
// copy of `b` and `b` a copy of the temporary. Each side's new contents are
// allocated on its own arena.
KESTRIUM_EXPORT void GenericSwap(MessageLite* a, MessageLite* b);

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_GENERATED_MESSAGE_UTIL_H_
