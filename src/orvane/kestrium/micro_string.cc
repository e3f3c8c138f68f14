/*
 * Decodes the field's word, picks a form for each new value and releases the storage the word used
 * to refer to. The low two bits drive it: 00 is inline, a set second bit is a micro rep, and 01 is
 * a record whose `kind` settles the rest. Copied values go through `SetImpl`, which first tries
 * the current storage, and otherwise writes the new value before the old block is freed, since the
 * source may lie in that block. The arena argument alone tells `FreeStorage` whether a block is on
 * the heap.
 */
#include "orvane/kestrium/micro_string.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {

// The record of an adopted std::string, followed by the string.
struct MicroString::StringRep {
  // Must stay the first member: a `LargeRep*` taken from the word is cast to `StringRep*` and
  // back.
  LargeRep rep;
  std::string str;

  // Readers use only the record, never `str`, so this must follow every change to the string,
  // which may move its buffer or alter its length.
  void Refresh() {
    rep.payload = str.data();
    rep.size = static_cast<uint32_t>(str.size());
  }
};

namespace {

// Adding 7 and clearing the low three bits rounds up: 13 gives 20, then 16, while 16 stays 16.
constexpr size_t RoundUpTo8(size_t n) { return (n + 7) & ~size_t{7}; }

// Raw storage for the out-of-line forms: 8-byte aligned, from the arena or
// the heap. Every heap block is released with the matching FreeBlock.
void* AllocateBlock(Arena* arena, size_t n) {
  if (arena != nullptr) return arena->AllocateAligned(RoundUpTo8(n));
  return ::operator new(n);
}
void FreeBlock(void* p) { ::operator delete(p); }

}  // namespace

// ---- Reading ---------------------------------------------------------------

MicroString::Form MicroString::form() const {
  // The order of tests matters: `large_rep()` may be followed only once the inline and micro forms
  // are ruled out. Kinds of 3 and up are buffer capacities, so they fall to the default case.
  const uintptr_t w = word();
  if ((w & kTagMask) == kInline) return Form::kInline;
  if ((w & kMicroBit) != 0) return Form::kMicroRep;
  switch (large_rep()->kind) {
    case kAlias:
      return Form::kAlias;
    case kUnowned:
      return Form::kUnowned;
    case kString:
      return Form::kString;
    default:
      return Form::kOwned;
  }
}

size_t MicroString::Capacity(size_t inline_capacity) const {
  switch (form()) {
    case Form::kInline:
      return inline_capacity;
    case Form::kMicroRep:
      // The capacity byte sits just before the characters. Without the unsigned cast, 254 would
      // read as a negative number where `char` is signed.
      return static_cast<uint8_t>(reinterpret_cast<const char*>(word())[-1]);
    case Form::kAlias:
    case Form::kUnowned:
      return 0;
    case Form::kString:
      return reinterpret_cast<const StringRep*>(large_rep())->str.capacity();
    case Form::kOwned:
      return large_rep()->kind;
  }
  return 0;
}

size_t MicroString::SpaceUsedExcludingSelfLong() const {
  switch (form()) {
    case Form::kInline:
    case Form::kUnowned:
      return 0;
    case Form::kMicroRep:
      // Gives back the size of the block: a capacity of 14 plus the 2 header bytes is 16.
      return Capacity() + kMicroHeaderSize;
    case Form::kAlias:
      // Only the record counts; the characters belong to the caller.
      return sizeof(LargeRep);
    case Form::kString: {
      const StringRep* r = reinterpret_cast<const StringRep*>(large_rep());
      return sizeof(StringRep) + StringSpaceUsedExcludingSelfLong(r->str);
    }
    case Form::kOwned:
      return large_rep()->kind + sizeof(LargeRep);
  }
  return 0;
}

// ---- Storage management ----------------------------------------------------

void MicroString::FreeStorage(uintptr_t w, Arena* arena) {
  // Takes a saved word rather than reading the field, so callers can overwrite the field first and
  // free the old block afterwards.
  if ((w & kTagMask) == kInline || arena != nullptr) return;
  if ((w & kMicroBit) != 0) {
    // The word points at the characters, so step back over the header to the address the allocator
    // returned.
    FreeBlock(reinterpret_cast<char*>(w) - kMicroHeaderSize);
    return;
  }
  LargeRep* r = reinterpret_cast<LargeRep*>(w - kLargeTag);
  switch (r->kind) {
    case kUnowned:
      return;  // shared; never ours to free
    case kString:
      // The block is raw memory, so the string's destructor has to be run by hand before the block
      // is released; otherwise its own buffer would leak.
      reinterpret_cast<StringRep*>(r)->~StringRep();
      FreeBlock(r);
      return;
    default:  // alias record or owned buffer
      FreeBlock(r);
      return;
  }
}

void MicroString::SetInline(absl::string_view value) {
  // memmove: the value may be the field's own inline characters.
  std::memmove(inline_chars(), value.data(), value.size());
  // Shifting by two leaves the tag bits 00, which marks the inline form. Five characters give 20,
  // and the limit of 63 gives 252, which still fits the byte.
  buf_[0] = static_cast<char>(value.size() << 2);
}

// On false the field is untouched, so the caller can still read the old value. On success the form
// does not change: a short value written over a long one stays out of line, keeping the larger
// buffer.
bool MicroString::TryReuse(absl::string_view value, size_t inline_capacity) {
  const size_t n = value.size();
  const uintptr_t w = word();
  if ((w & kTagMask) == kInline) {
    if (n > inline_capacity) return false;
    SetInline(value);
    return true;
  }
  if ((w & kMicroBit) != 0) {
    char* chars = reinterpret_cast<char*>(w);
    if (n > static_cast<uint8_t>(chars[-1])) return false;
    // The value may overlap the buffer, hence memmove. The zero test avoids passing an empty
    // view's pointer, which may be null.
    if (n != 0) std::memmove(chars, value.data(), n);
    chars[-2] = static_cast<char>(n);
    return true;
  }
  LargeRep* r = large_rep();
  switch (r->kind) {
    case kAlias:
    case kUnowned:
      return false;  // no storage of our own
    case kString: {
      StringRep* s = reinterpret_cast<StringRep*>(r);
      if (n > s->str.capacity()) return false;
      s->str.assign(value.data(), n);
      s->Refresh();
      return true;
    }
    default: {
      if (n > r->kind) return false;
      char* payload = reinterpret_cast<char*>(r + 1);
      if (n != 0) std::memmove(payload, value.data(), n);
      r->size = static_cast<uint32_t>(n);
      return true;
    }
  }
}

void MicroString::SetImpl(absl::string_view value, Arena* arena,
                          size_t inline_capacity) {
  KESTRIUM_DCHECK_LE(inline_capacity, kMaxInlineCapacity);
  if (TryReuse(value, inline_capacity)) return;

  const uintptr_t old = word();
  const size_t n = value.size();
  // Reached when the old form is an alias or a shared payload, or has less room than the inline
  // bytes. `SetInline` overwrites the word, so freeing relies on the copy in `old`.
  if (n <= inline_capacity) {
    // Copy first: `value` may live in the old storage.
    SetInline(value);
    FreeStorage(old, arena);
    return;
  }
  uintptr_t new_word;
  if (n > kMaxMicroRepCapacity) {
    // Leaves room for the record and the rounding, so `bytes`, and the capacity derived from it,
    // fit in 32 bits.
    KESTRIUM_CHECK_LE(n, size_t{std::numeric_limits<uint32_t>::max()} -
                             sizeof(LargeRep) - 7)
        << "string too large";
    const size_t bytes = RoundUpTo8(n + sizeof(LargeRep));
    LargeRep* r = static_cast<LargeRep*>(AllocateBlock(arena, bytes));
    char* payload = reinterpret_cast<char*>(r + 1);
    std::memcpy(payload, value.data(), n);
    r->payload = payload;
    r->size = static_cast<uint32_t>(n);
    // Rounding slack becomes usable capacity. With a 16-byte record, 300 characters need 316
    // bytes, rounded to 320, so `kind` is 304. Values here exceed 254, so this can't collide with
    // the small kinds.
    r->kind = static_cast<uint32_t>(bytes - sizeof(LargeRep));
    new_word = reinterpret_cast<uintptr_t>(r) + kLargeTag;
  } else {
    // The header and the characters, in whole 8-byte units.
    const size_t bytes = (n + kMicroHeaderSize + 7) & ~size_t{7};
    // Ten characters need 12 bytes, rounded to 16, which gives a capacity of 14. At 254 the block
    // is 256 bytes and the capacity still fits its byte.
    const size_t capacity =
        std::min(kMaxMicroRepCapacity, bytes - kMicroHeaderSize);
    char* block = static_cast<char*>(AllocateBlock(arena, bytes));
    char* chars = block + kMicroHeaderSize;
    std::memcpy(chars, value.data(), n);
    block[0] = static_cast<char>(n);
    block[1] = static_cast<char>(capacity);
    // The block is 8-byte aligned, so an address two bytes in has low bits 10, which is the micro
    // tag without any further marking.
    new_word = reinterpret_cast<uintptr_t>(chars);
  }
  FreeStorage(old, arena);
  set_word(new_word);
}

// Unlike `SetImpl`, this frees the old storage before the caller writes anything, so the bytes to
// be copied in must not come from the field's previous value.
char* MicroString::PrepareForOverwrite(size_t size, Arena* arena,
                                       size_t inline_capacity) {
  KESTRIUM_DCHECK_LE(inline_capacity, kMaxInlineCapacity);
  KESTRIUM_CHECK_LE(size, kMaxPreparedSize) << "string too large";
  const uintptr_t old = word();
  // Reuse storage that has room.
  if ((old & kTagMask) == kInline) {
    if (size <= inline_capacity) {
      buf_[0] = static_cast<char>(size << 2);
      return inline_chars();
    }
  } else if ((old & kMicroBit) != 0) {
    char* chars = reinterpret_cast<char*>(old);
    if (size <= static_cast<uint8_t>(chars[-1])) {
      chars[-2] = static_cast<char>(size);
      return chars;
    }
  } else {
    LargeRep* r = large_rep();
    if (r->kind == kString) {
      StringRep* s = reinterpret_cast<StringRep*>(r);
      if (size <= s->str.capacity()) {
        // Within the capacity, so the string keeps its buffer; `Refresh` then records the new
        // length before the caller fills it.
        s->str.resize(size);
        s->Refresh();
        return &s->str[0];
      }
    } else if (r->kind >= kOwnedMin && size <= r->kind) {
      r->size = static_cast<uint32_t>(size);
      return reinterpret_cast<char*>(r + 1);
    }
  }
  // New storage of the smallest form that holds `size` bytes.
  char* dst;
  uintptr_t new_word;
  if (size <= inline_capacity) {
    FreeStorage(old, arena);
    buf_[0] = static_cast<char>(size << 2);
    return inline_chars();
  } else if (size <= kMaxMicroRepCapacity) {
    const size_t bytes = (size + kMicroHeaderSize + 7) & ~size_t{7};
    char* block = static_cast<char*>(AllocateBlock(arena, bytes));
    block[0] = static_cast<char>(size);
    block[1] = static_cast<char>(
        std::min(kMaxMicroRepCapacity, bytes - kMicroHeaderSize));
    dst = block + kMicroHeaderSize;
    new_word = reinterpret_cast<uintptr_t>(dst);
  } else {
    const size_t bytes = RoundUpTo8(size + sizeof(LargeRep));
    LargeRep* r = static_cast<LargeRep*>(AllocateBlock(arena, bytes));
    dst = reinterpret_cast<char*>(r + 1);
    r->payload = dst;
    r->size = static_cast<uint32_t>(size);
    r->kind = static_cast<uint32_t>(bytes - sizeof(LargeRep));
    new_word = reinterpret_cast<uintptr_t>(r) + kLargeTag;
  }
  FreeStorage(old, arena);
  set_word(new_word);
  return dst;
}

void MicroString::SetAlias(absl::string_view value, Arena* arena,
                           size_t inline_capacity) {
  if (value.size() <= inline_capacity) {
    SetImpl(value, arena, inline_capacity);
    return;
  }
  // No characters are allocated here, so the length only has to fit the 32-bit size.
  KESTRIUM_CHECK_LE(value.size(), size_t{std::numeric_limits<uint32_t>::max()})
      << "string too large";
  const uintptr_t old = word();
  LargeRep* r;
  if (form() == Form::kAlias) {
    // An existing alias record is simply pointed at the new characters, with no allocation.
    r = large_rep();
  } else {
    r = static_cast<LargeRep*>(AllocateBlock(arena, sizeof(LargeRep)));
    r->kind = kAlias;
    FreeStorage(old, arena);
    set_word(reinterpret_cast<uintptr_t>(r) + kLargeTag);
  }
  r->payload = value.data();
  r->size = static_cast<uint32_t>(value.size());
}

void MicroString::SetString(std::string&& value, Arena* arena,
                            size_t inline_capacity) {
  // With 63 inline bytes the limit is 63 instead of 32, so a value that fits inline never gets a
  // record.
  if (value.size() <= std::max(kMaxCopiedStringSize, inline_capacity)) {
    SetImpl(value, arena, inline_capacity);
    return;
  }
  KESTRIUM_CHECK_LE(value.size(), size_t{std::numeric_limits<uint32_t>::max()})
      << "string too large";
  if (form() == Form::kString) {
    StringRep* s = reinterpret_cast<StringRep*>(large_rep());
    // Moving into the string already held needs no new record and, on an arena, no second cleanup
    // registration.
    s->str = std::move(value);
    s->Refresh();
    return;
  }
  const uintptr_t old = word();
  void* mem;
  if (arena != nullptr) {
    // The string's destructor runs when the arena dies.
    mem = arena->AllocateAlignedWithCleanup(
        sizeof(StringRep), alignof(StringRep),
        +[](void* p) { static_cast<StringRep*>(p)->~StringRep(); });
  } else {
    mem = AllocateBlock(nullptr, sizeof(StringRep));
  }
  StringRep* s = static_cast<StringRep*>(mem);
  s->rep.kind = kString;
  ::new (static_cast<void*>(&s->str)) std::string(std::move(value));
  // The record's pointer and size are filled in only now, after the string is constructed, because
  // they describe its final buffer.
  s->Refresh();
  FreeStorage(old, arena);
  set_word(reinterpret_cast<uintptr_t>(s) + kLargeTag);
}

void MicroString::SetUnowned(const UnownedPayload& payload, Arena* arena) {
  KESTRIUM_DCHECK_EQ(payload.rep.kind, static_cast<uint32_t>(kUnowned));
  FreeStorage(word(), arena);
  set_word(reinterpret_cast<uintptr_t>(&payload.rep) + kLargeTag);
}

void MicroString::ClearToDefault(const UnownedPayload& payload, Arena* arena,
                                 size_t inline_capacity) {
  const absl::string_view value(payload.rep.payload, payload.rep.size);
  // On the heap the reuse attempt is skipped: old storage is freed and the payload shared.
  if (arena != nullptr && TryReuse(value, inline_capacity)) return;
  SetUnowned(payload, arena);
}

void MicroString::ClearToDefault(const MicroString& default_value,
                                 Arena* arena, size_t inline_capacity) {
  if (default_value.form() == Form::kUnowned) {
    // The cast relies on `rep` being the first member of `UnownedPayload`.
    ClearToDefault(
        *reinterpret_cast<const UnownedPayload*>(default_value.large_rep()),
        arena, inline_capacity);
    return;
  }
  SetImpl(default_value.Get(), arena, inline_capacity);
}

void MicroString::InitCopy(Arena* arena, const MicroString& other,
                           size_t inline_capacity) {
  if (other.form() == Form::kUnowned) {
    // Overwriting the word without freeing is right only because the constructor has just made the
    // field empty. Sharing copies the pointer, not the characters.
    set_word(other.word());
  } else {
    SetImpl(other.Get(), arena, inline_capacity);
  }
}

void MicroString::ClearSlow() {
  const uintptr_t w = word();
  if ((w & kMicroBit) != 0) {
    reinterpret_cast<char*>(w)[-2] = 0;
    return;
  }
  LargeRep* r = large_rep();
  switch (r->kind) {
    case kAlias: {
      // Reuse the record as an empty micro rep.
      char* block = reinterpret_cast<char*>(r);
      block[0] = 0;
      block[1] = static_cast<char>(sizeof(LargeRep) - kMicroHeaderSize);
      set_word(reinterpret_cast<uintptr_t>(block + kMicroHeaderSize));
      return;
    }
    case kUnowned:
      // The payload is shared with other fields, so the field lets go of it instead of setting its
      // size to zero.
      set_word(kInline);
      return;
    case kString: {
      StringRep* s = reinterpret_cast<StringRep*>(r);
      s->str.clear();
      s->Refresh();
      return;
    }
    default:
      r->size = 0;
      return;
  }
}

void MicroString::DestroySlow() {
  // Null stands for the heap here, so calling this for a field on an arena would hand arena memory
  // to the heap deallocator. Resetting the word makes a second `Destroy()` do nothing.
  FreeStorage(word(), nullptr);
  set_word(kInline);
}

void MicroString::InternalSwap(MicroString* other, size_t inline_capacity) {
  // Inline characters may run past the word, so they are swapped too: an inline capacity of 15
  // means 16 bytes, the header included. Out-of-line storage just changes hands, which is why both
  // fields need the same arena.
  const size_t n = std::max(sizeof(uintptr_t), inline_capacity + 1);
  char* a = reinterpret_cast<char*>(this);
  char* b = reinterpret_cast<char*>(other);
  for (size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

MicroString MicroString::MakeDefaultValuePrototype(absl::string_view value) {
  if (value.empty()) return MicroString();
  KESTRIUM_CHECK_LE(value.size(), size_t{std::numeric_limits<uint32_t>::max()} -
                                      sizeof(UnownedPayload))
      << "string too large";
  // Record and characters share one block, so a single free releases both.
  char* mem = static_cast<char*>(
      AllocateBlock(nullptr, sizeof(UnownedPayload) + value.size()));
  UnownedPayload* payload = reinterpret_cast<UnownedPayload*>(mem);
  char* chars = mem + sizeof(UnownedPayload);
  std::memcpy(chars, value.data(), value.size());
  payload->rep.payload = chars;
  payload->rep.size = static_cast<uint32_t>(value.size());
  payload->rep.kind = kUnowned;
  return MicroString(FromWord(),
                     reinterpret_cast<uintptr_t>(payload) + kLargeTag);
}

void MicroString::DestroyDefaultValuePrototype(MicroString& prototype) {
  // An empty prototype is inline and owns no block. For the rest, the record's address is the
  // start of the block.
  if (prototype.form() == Form::kUnowned) FreeBlock(prototype.large_rep());
  prototype.set_word(kInline);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
