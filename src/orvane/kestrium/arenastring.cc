/*
 * Carries out the writes, releases and clears of a string field by branching on the ownership tag
 * in its pointer. A value whose tag has the mutable bit is changed in place; otherwise the pointer
 * is redirected, either to a string built by NewString or to a shared default. Since the tag also
 * decides what Destroy() frees, each path must store a tag that matches how the string was
 * obtained.
 */
#include "orvane/kestrium/arenastring.h"

#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

// A new mutable string built from `args`: from the arena's string blocks
// (tag 3), or on the heap (tag 2) for a null arena.
template <typename... Args>
TaggedStringPtr NewString(Arena* arena, Args&&... args) {
  // The defaulted constructor leaves the pointer uninitialised, so both branches must set it
  // before the return.
  TaggedStringPtr result;
  if (arena == nullptr) {
    result.SetAllocated(new std::string(std::forward<Args>(args)...));
  } else {
    result.SetMutableArena(
        Arena::Create<std::string>(arena, std::forward<Args>(args)...));
  }
  return result;
}

}  // namespace

TaggedStringPtr TaggedStringPtr::ForceCopy(Arena* arena) const {
  return NewString(arena, *Get());
}

void ArenaStringPtr::Set(absl::string_view value, Arena* arena) {
  if (tagged_ptr_.IsMutable()) {
    tagged_ptr_.Get()->assign(value.data(), value.size());
  } else {
    // Overwriting the pointer leaks nothing: a non-mutable tag is 0 (shared) or 1 (arena-owned),
    // never a heap string of the field's own.
    tagged_ptr_ = NewString(arena, value.data(), value.size());
  }
}

void ArenaStringPtr::Set(const std::string& value, Arena* arena) {
  if (tagged_ptr_.IsMutable()) {
    std::string* s = tagged_ptr_.Get();
    if (s != &value) *s = value;
  } else {
    tagged_ptr_ = NewString(arena, value);
  }
}

void ArenaStringPtr::Set(std::string&& value, Arena* arena) {
  if (tagged_ptr_.IsMutable()) {
    std::string* s = tagged_ptr_.Get();
    // Moving a string onto itself could lose its contents, so that case is skipped.
    if (s != &value) *s = std::move(value);
  } else {
    tagged_ptr_ = NewString(arena, std::move(value));
  }
}

std::string* ArenaStringPtr::MutableSlow(Arena* arena,
                                         const LazyString* default_value) {
  // Mutable() has already returned for tags 2 and 3, so only 0 and 1 get here.
  if (tagged_ptr_.IsDefault()) {
    tagged_ptr_ = default_value != nullptr
                      ? NewString(arena, default_value->get())
                      : NewString(arena);
  } else {
    // An immutable arena value: the mutable string must start out with the
    // same contents, so copy it (the old one stays with the arena).
    tagged_ptr_ = tagged_ptr_.ForceCopy(arena);
  }
  return tagged_ptr_.Get();
}

std::string* ArenaStringPtr::MutableNoCopy(Arena* arena) {
  if (tagged_ptr_.IsMutable()) return tagged_ptr_.Get();
  tagged_ptr_ = NewString(arena);
  return tagged_ptr_.Get();
}

std::string* ArenaStringPtr::Release() {
  std::string* released;
  switch (tagged_ptr_.type()) {
    case TaggedStringPtr::kDefault:
      return nullptr;
    case TaggedStringPtr::kAllocated:
      released = tagged_ptr_.Get();
      break;
    case TaggedStringPtr::kMutableArena:
      // The arena keeps the (now empty) original.
      released = new std::string(std::move(*tagged_ptr_.Get()));
      break;
    case TaggedStringPtr::kFixedSizeArena:
    default:
      // An immutable string may not be altered, so it is copied rather than moved from.
      released = new std::string(*tagged_ptr_.Get());
      break;
  }
  // No Destroy() here: under tag 2 the caller now owns that very string.
  InitDefault();
  return released;
}

void ArenaStringPtr::SetAllocated(std::string* value, Arena* arena) {
  // Must come before the pointer is overwritten, while the old tag still tells whether there is a
  // heap string to delete.
  Destroy();
  if (value == nullptr) {
    InitDefault();
  } else if (arena != nullptr) {
    arena->Own(value);
    // Tag 3, although the string came from the heap: the arena will delete it, and tag 2 would
    // make Destroy() delete it too.
    tagged_ptr_.SetMutableArena(value);
  } else {
    tagged_ptr_.SetAllocated(value);
  }
}

void ArenaStringPtr::ClearToEmpty() {
  if (tagged_ptr_.IsMutable()) {
    tagged_ptr_.Get()->clear();
  } else if (!tagged_ptr_.IsDefault()) {
    // Tag 1 only: the string can't be cleared in place, so the field lets go of it and the arena
    // keeps it.
    InitDefault();
  }
}

void ArenaStringPtr::ClearNonDefaultToEmpty() {
  KESTRIUM_DCHECK(!tagged_ptr_.IsDefault());
  if (tagged_ptr_.IsMutable()) {
    tagged_ptr_.Get()->clear();
  } else {
    InitDefault();
  }
}

void ArenaStringPtr::ClearToDefault(const LazyString& default_value,
                                    Arena* arena) {
  (void)arena;
  if (tagged_ptr_.IsMutable()) {
    tagged_ptr_.Get()->assign(default_value.get());
  } else if (!tagged_ptr_.IsDefault()) {
    // Sharing the default needs no allocation, which is why the arena goes unused.
    tagged_ptr_.SetDefault(&default_value.get());
  }
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
