// MicroString: a one-word string for singular fields read as string views.
//
// A `MicroString` stores short values in the field itself and longer ones
// behind a single pointer, choosing the cheapest of several forms:
//
//   * inline: the size and the characters live in the field's own bytes (the
//     word minus its first byte, plus any extra inline bytes that follow
//     the field; see `MicroStringExtra`);
//   * micro rep: a small buffer (up to 254 characters) with a two-byte
//     header (size, capacity) in front of the characters;
//   * large rep: a record {characters, size, kind} that either aliases
//     caller-owned characters, points at a shared unowned default, sits in
//     front of a `std::string` adopted from the caller, or heads an owned
//     buffer of any size.
//
// Because a field may be followed by extra inline bytes, every operation
// that writes takes the field's inline capacity (`kInlineCapacity` for a
// bare field). Like `ArenaStringPtr`, the field does not record its arena:
// callers pass the owning message's arena (null on the heap) to every call
// and must always pass the same one. Arena storage is never freed by the
// field; heap storage is freed by `Destroy()`.
//
// Not thread-safe: a field belongs to one thread at a time.

#ifndef ORVANE_KESTRIUM_MICRO_STRING_H_
#define ORVANE_KESTRIUM_MICRO_STRING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

#if !defined(KESTRIUM_LITTLE_ENDIAN)
#error "MicroString keeps its inline header in the word's low byte"
#endif

// A one-word string. See the file comment.
class KESTRIUM_EXPORT MicroString {
 public:
  // The record of the large forms.
  struct LargeRep {
    const char* payload;
    uint32_t size;
    // kAlias, kUnowned, kString, or (3 and up) the capacity of an owned
    // buffer that follows the record.
    uint32_t kind;
  };
  enum LargeRepKind : uint32_t {
    kAlias = 0,
    kUnowned = 1,
    kString = 2,
    kOwnedMin = 3,
  };

  // A shared immutable value (typically a field's default) that fields point
  // at without owning it. It must outlive every field that refers to it.
  struct UnownedPayload {
    LargeRep rep;
  };

  // Inline characters of a bare field: the word minus its header byte.
  static constexpr size_t kInlineCapacity = sizeof(uintptr_t) - 1;
  // The inline size has six bits.
  static constexpr size_t kMaxInlineCapacity = 63;
  // Largest capacity of a micro rep (its header bytes are 8-bit).
  static constexpr size_t kMaxMicroRepCapacity = 254;
  // `SetString` adopts the `std::string` only for values longer than this
  // (or than the inline capacity); shorter ones are copied.
  static constexpr size_t kMaxCopiedStringSize = 32;

  // An empty field.
  constexpr MicroString() : buf_{} {}
  explicit MicroString(Arena* /*arena*/) : MicroString() {}
  // A copy of `other` for a message on `arena`; unowned defaults are shared.
  MicroString(Arena* arena, const MicroString& other,
              size_t inline_capacity = kInlineCapacity)
      : MicroString() {
    InitCopy(arena, other, inline_capacity);
  }
  MicroString(const MicroString&) = delete;
  MicroString& operator=(const MicroString&) = delete;

  // The current value.
  absl::string_view Get() const {
    const uintptr_t w = word();
    if ((w & kTagMask) == kInline) {
      return absl::string_view(inline_chars(),
                               static_cast<uint8_t>(buf_[0]) >> 2);
    }
    if ((w & kMicroBit) != 0) {
      const char* chars = reinterpret_cast<const char*>(w);
      return absl::string_view(chars, static_cast<uint8_t>(chars[-2]));
    }
    const LargeRep* r = large_rep();
    return absl::string_view(r->payload, r->size);
  }
  size_t size() const { return Get().size(); }
  bool empty() const { return size() == 0; }

  // Copies `value` into the field, reusing the current storage when it has
  // room; `value` may point into the field's own value.
  void Set(absl::string_view value, Arena* arena,
           size_t inline_capacity = kInlineCapacity) {
    SetImpl(value, arena, inline_capacity);
  }
  void SetImpl(absl::string_view value, Arena* arena, size_t inline_capacity);

  // Makes the field refer to `value`'s characters without copying them (the
  // caller keeps them alive and unchanged while the field uses them). Values
  // that fit inline are copied.
  void SetAlias(absl::string_view value, Arena* arena,
                size_t inline_capacity = kInlineCapacity);

  // Takes the value of `value`: short values are copied, longer ones adopt
  // the string's buffer.
  void SetString(std::string&& value, Arena* arena,
                 size_t inline_capacity = kInlineCapacity);

  // Internal, for the parser: makes the value `size` uninitialised bytes
  // long and returns where they go, so that input can be copied straight
  // into the field. The current storage is reused when it has room;
  // otherwise the field gets inline characters, a micro rep or an owned
  // buffer, whichever is smallest. The caller writes all `size` bytes (or
  // clears the field). `size` is at most `kMaxPreparedSize`.
  char* PrepareForOverwrite(size_t size, Arena* arena,
                            size_t inline_capacity = kInlineCapacity);
  static constexpr size_t kMaxPreparedSize =
      std::numeric_limits<uint32_t>::max() / 2;

  // Points the field at the shared `payload`.
  void SetUnowned(const UnownedPayload& payload, Arena* arena);

  // Empties the field; owned storage is kept for reuse.
  void Clear() {
    if ((word() & kTagMask) == kInline) {
      buf_[0] = 0;
    } else {
      ClearSlow();
    }
  }

  // Resets the field to the default `payload`. On an arena the default is
  // copied into the current storage when it has room (so arena memory is
  // reused); otherwise the field points at the payload.
  void ClearToDefault(const UnownedPayload& payload, Arena* arena,
                      size_t inline_capacity = kInlineCapacity);
  // Resets the field to the value of `default_value`, a prototype from
  // MakeDefaultValuePrototype (or another field): shared payloads are
  // treated as above, anything else is copied.
  void ClearToDefault(const MicroString& default_value, Arena* arena,
                      size_t inline_capacity = kInlineCapacity);

  // Frees heap storage; for fields of heap messages only. The field is
  // empty afterwards.
  void Destroy() {
    if ((word() & kTagMask) != kInline) DestroySlow();
  }

  // Characters the current storage holds without reallocating.
  size_t Capacity(size_t inline_capacity = kInlineCapacity) const;
  // Bytes of storage outside the field.
  size_t SpaceUsedExcludingSelfLong() const;

  // Exchanges two fields with the same inline capacity, of messages on the
  // same arena.
  void InternalSwap(MicroString* other,
                    size_t inline_capacity = kInlineCapacity);

  // Builds a shared default value: an empty value gives the inline empty
  // field, anything else a heap payload (holding a copy of the characters)
  // that fields share and never free. Release it with
  // DestroyDefaultValuePrototype once no field refers to it.
  static MicroString MakeDefaultValuePrototype(absl::string_view value);
  static void DestroyDefaultValuePrototype(MicroString& prototype);

  // Internal: how the value is stored, for tests and memory accounting.
  enum class Form { kInline, kMicroRep, kAlias, kUnowned, kString, kOwned };
  Form form() const;

 private:
  static constexpr uintptr_t kTagMask = 3;
  static constexpr uintptr_t kInline = 0;
  static constexpr uintptr_t kMicroBit = 2;
  static constexpr uintptr_t kLargeTag = 1;
  // Bytes in front of a micro rep's characters: size, then capacity.
  static constexpr size_t kMicroHeaderSize = 2;

  struct StringRep;
  struct FromWord {};

  MicroString(FromWord, uintptr_t w) : buf_{} { set_word(w); }

  uintptr_t word() const {
    uintptr_t w;
    std::memcpy(&w, buf_, sizeof(w));
    return w;
  }
  void set_word(uintptr_t w) { std::memcpy(buf_, &w, sizeof(w)); }
  // The inline characters. Taken from `this` rather than `buf_`, because
  // they may run on into the bytes that follow the field.
  const char* inline_chars() const {
    return reinterpret_cast<const char*>(this) + 1;
  }
  char* inline_chars() { return reinterpret_cast<char*>(this) + 1; }
  LargeRep* large_rep() const {
    return reinterpret_cast<LargeRep*>(word() - kLargeTag);
  }

  void InitCopy(Arena* arena, const MicroString& other, size_t inline_capacity);
  // Frees the current storage if it is on the heap (arena storage and
  // shared payloads are never freed). Does not change the field.
  static void FreeStorage(uintptr_t w, Arena* arena);
  // Tries to copy `value` into the current storage; false if it has no
  // room.
  bool TryReuse(absl::string_view value, size_t inline_capacity);
  void SetInline(absl::string_view value);
  void ClearSlow();
  void DestroySlow();

  // The word; inline fields continue into the bytes that follow it.
  alignas(uintptr_t) char buf_[sizeof(uintptr_t)];
};

static_assert(sizeof(MicroString) == sizeof(void*), "");

// A MicroString followed by `kExtraBytes` more inline bytes, for fields that
// reserve room for longer inline values. Its operations pass the larger
// inline capacity automatically.
template <size_t kExtraBytes>
class MicroStringExtra {
 public:
  static constexpr size_t kInlineCapacity =
      MicroString::kInlineCapacity + kExtraBytes;
  static_assert(kInlineCapacity <= MicroString::kMaxInlineCapacity,
                "inline sizes have six bits");

  constexpr MicroStringExtra() : extra_{} {}

  absl::string_view Get() const { return str_.Get(); }
  void Set(absl::string_view value, Arena* arena) {
    str_.SetImpl(value, arena, kInlineCapacity);
  }
  void SetAlias(absl::string_view value, Arena* arena) {
    str_.SetAlias(value, arena, kInlineCapacity);
  }
  void SetString(std::string&& value, Arena* arena) {
    str_.SetString(std::move(value), arena, kInlineCapacity);
  }
  void Clear() { str_.Clear(); }
  void Destroy() { str_.Destroy(); }
  size_t Capacity() const { return str_.Capacity(kInlineCapacity); }
  MicroString::Form form() const { return str_.form(); }

 private:
  MicroString str_;
  // Continues the inline storage of `str_`.
  char extra_[kExtraBytes];
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MICRO_STRING_H_
