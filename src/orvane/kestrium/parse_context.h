// The parse-side buffer manager and the helpers every message parser shares.
//
// This header offers:
//
//   EpsCopyInputStream  hands out the input of a parse as one pointer that
//                       may always be read 16 bytes (`kSlopBytes`) past the
//                       current buffer's nominal end. Flat arrays are read in
//                       place; the buffers of a `ZeroCopyInputStream` are
//                       read in place too, and only the seams between them go
//                       through a 32-byte patch buffer. It also tracks nested
//                       byte limits (`PushLimit` / `PopLimit`) and how the
//                       parse ended (on a limit, at the end of input, or on a
//                       terminating tag).
//   ParseContext        adds the recursion budget (100 levels unless said
//                       otherwise), group tracking and the generic readers
//                       of submessages, groups, strings and packed payloads.
//   internal::...       inline varint, tag and length readers over raw
//                       pointers, the unknown-field parsers of lite messages
//                       and the exported packed-field parsers.
//
// The reading protocol. A parser holds `const char* ptr` and, before each
// field, asks `ctx->Done(&ptr)`. When that returns false, up to 16 bytes at
// `ptr` may be read without any further check: enough for a tag and a varint
// or fixed value. Values that can be longer (strings, packed payloads) go
// through the `ParseContext` readers, which cross buffer seams themselves.
// Every reader returns the position after what it consumed, or null when the
// input is malformed; null propagates up and fails the whole parse.
//
//   const char* ptr;
//   internal::ParseContext ctx(/*depth=*/100, /*aliasing=*/false, &ptr, bytes);
//   while (!ctx.Done(&ptr)) {
//     uint32_t tag;
//     ptr = internal::ReadTag(ptr, &tag);
//     if (ptr == nullptr) return false;
//     if (tag == 0 || (tag & 7) == 4) { ctx.SetLastTag(tag); break; }
//     ptr = internal::UnknownFieldParse(tag, &unknown, ptr, &ctx);
//     if (ptr == nullptr) return false;
//   }
//   bool ok = ptr != nullptr && ctx.EndedAtLimit();
//
// Sizes are signed 32-bit counts: no single input may exceed 2147483647
// bytes, and a length prefix above 2147483631 (`kMaxLength`) is malformed.
//
// Thread safety: a context is a single-thread object used for one parse.

#ifndef ORVANE_KESTRIUM_PARSE_CONTEXT_H_
#define ORVANE_KESTRIUM_PARSE_CONTEXT_H_

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
class Cord;
ABSL_NAMESPACE_END
}  // namespace absl

namespace orvane {
namespace kestrium {

class Arena;
class DescriptorPool;
class MessageFactory;

namespace internal {

struct ArenaStringPtr;
class MicroString;

// ============================================================================
// Raw readers
// ============================================================================

// Loads a `T` from possibly unaligned memory.
template <typename T>
inline T UnalignedLoad(const char* p) {
  T result;
  std::memcpy(&result, p, sizeof(T));
  return result;
}

// Decodes a varint of up to 10 bytes at `p` into `*out` (keeping the low
// bits for a 32-bit `T`). Returns the position after it, or null if the 10th
// byte still has its continuation bit. Reads at most 10 bytes.
template <typename T>
const char* VarintParse(const char* p, T* out);

// Decodes a tag (at most 5 bytes) at `p`. Returns the position after it, or
// null if the 5th byte still has its continuation bit. A single 0 byte reads
// as tag 0.
inline const char* ReadTag(const char* p, uint32_t* out);

// Reads a varint at `*p`, keeping the low 32 bits; advances `*p`, or sets it
// to null on a malformed varint (the result is then 0).
inline uint32_t ReadVarint32(const char** p);
// Reads a varint of up to 10 bytes at `*p`; advances `*p`, or sets it to null
// on a malformed varint.
inline uint64_t ReadVarint64(const char** p);
// Read a zigzag-encoded varint (sint32 / sint64) at `*p`, as above.
inline int32_t ReadVarintZigZag32(const char** p);
inline int64_t ReadVarintZigZag64(const char** p);

// The largest valid length prefix: lengths leave room for the slop bytes in
// signed 32-bit arithmetic.
constexpr int kMaxLength = INT_MAX - 16;

// Reads a length prefix at `*pp`: a varint of at most 5 bytes whose 5th byte
// is below 8 and whose value is at most `kMaxLength`. Advances `*pp`, or
// sets it to null when the length is malformed (the result is then 0).
inline int ReadSize(const char** pp);

// ============================================================================
// EpsCopyInputStream
// ============================================================================

// The parse-side buffer manager. See the file comment for the protocol.
//
// The input is one of: a flat array (`InitFrom(absl::string_view)`, not
// owned, must outlive the parse), a `ZeroCopyInputStream` (not owned), or a
// stream of which at most `limit` bytes are read. Arrays and stream buffers
// longer than 16 bytes are read in place. Shorter ones, and the last 16 bytes
// of every buffer, are copied to the patch buffer, so that 16 bytes past the
// position are always readable.
//
// Limits. `PushLimit(ptr, n)` makes the parse end `n` bytes after `ptr`: at
// that point `Done` returns true and `EndedAtLimit()` holds. `PopLimit`
// restores the enclosing limit. A pushed limit never reaches past the
// enclosing one.
//
// How a parse ended is kept as "last tag minus 1": 0 after ending on a limit,
// 1 after the end of input, otherwise the terminating tag (0 or an end-group
// tag) minus 1, recorded with `SetLastTag`.
class KESTRIUM_EXPORT EpsCopyInputStream {
 public:
  // Bytes that may always be read past the buffer's nominal end.
  static constexpr int kSlopBytes = 16;
  // Size of the patch buffer that carries the seams between buffers.
  static constexpr int kPatchBufferSize = 2 * kSlopBytes;
  // The largest capacity reserved for a string before its bytes are there.
  static constexpr int kMaxStringBytesToReserve = 50000000;
  // Cords below this size are copied out of the stream rather than shared.
  static constexpr int kMaxCordBytesToCopy = 512;

  // Undoes one `PushLimit`. It holds the distance between the enclosing
  // limit and the pushed one.
  class LimitToken {
   public:
    LimitToken() = default;

   private:
    friend class EpsCopyInputStream;
    LimitToken(int delta, bool refused) : delta_(delta), refused_(refused) {}
    int delta_ = 0;
    // The pushed limit reached past the enclosing one and was cut back to
    // it; popping it fails the parse.
    bool refused_ = false;
  };

  // With `enable_aliasing`, parsers may keep views into the input instead of
  // copying (`AliasedPointer`); the input must then outlive them.
  explicit EpsCopyInputStream(bool enable_aliasing)
      : aliasing_(enable_aliasing ? kOnPatch : kNoAliasing) {}

  EpsCopyInputStream(const EpsCopyInputStream&) = delete;
  EpsCopyInputStream& operator=(const EpsCopyInputStream&) = delete;

  // ---------------------------------------------------------------------
  // Setup. Each returns the first position to parse from.

  // Parses the bytes of `flat`, which must outlive the parse. The parse ends
  // on a limit exactly at the end of `flat`.
  const char* InitFrom(absl::string_view flat);
  // Parses `stream` up to its end (or 2147483647 bytes). The parse ends at
  // the end of input.
  const char* InitFrom(io::ZeroCopyInputStream* stream);
  // Parses at most `limit` bytes of `stream` (all of it for -1). The parse
  // ends on a limit exactly after `limit` bytes, or at an earlier end of
  // input. Hand unread bytes back afterwards with `BackUp`.
  const char* InitFrom(io::ZeroCopyInputStream* stream, int limit);

  // Hands the bytes pulled from the stream but not parsed (from `ptr` on)
  // back to the stream and returns how many. Only the rest of the current
  // stream buffer can be returned. Does nothing for flat input.
  int BackUp(const char* ptr);

  // ---------------------------------------------------------------------
  // Ending

  // True when the parse must stop at `*ptr`: at a limit, at the end of
  // input, or on failure (then `*ptr` is null). When it returns false, `*ptr`
  // may have moved into a new buffer and 16 bytes there are readable.
  //
  // `group_depth` is only used when it is 0 or more (parsing on behalf of a
  // `CodedInputStream`): then no new stream buffer is pulled when the rest
  // of the parse provably ends within the bytes already held.
  bool DoneWithCheck(const char** ptr, int group_depth) {
    if (KESTRIUM_PREDICT_TRUE(*ptr < limit_end_)) return false;
    const int overrun = static_cast<int>(*ptr - buffer_end_);
    if (overrun == limit_) {
      // Ending on the limit; reading past the true end of input is still a
      // failure.
      if (overrun > 0 && next_chunk_ == nullptr) *ptr = nullptr;
      return true;
    }
    std::pair<const char*, bool> res = DoneFallback(overrun, group_depth);
    *ptr = res.first;
    return res.second;
  }

  // Records the tag (0 or an end-group tag) that ended the current message.
  void SetLastTag(uint32_t tag) { last_tag_minus_1_ = tag - 1; }
  // Records that the input ended.
  void SetEndOfStream() { last_tag_minus_1_ = 1; }
  // The parse of the current (sub)message ended on its limit.
  bool EndedAtLimit() const { return last_tag_minus_1_ == 0; }
  // The parse ended at the end of the input.
  bool EndedAtEndOfStream() const { return last_tag_minus_1_ == 1; }
  // The tag recorded with `SetLastTag`; 1 after ending on a limit and 2
  // after the end of input (neither is a valid tag).
  uint32_t LastTag() const { return last_tag_minus_1_ + 1; }
  // Checks that the group started by `start_tag` ended with its end-group
  // tag, and resets the ending for the enclosing message.
  KESTRIUM_NODISCARD bool ConsumeEndGroup(uint32_t start_tag) {
    const bool matched = last_tag_minus_1_ == start_tag;
    last_tag_minus_1_ = 0;
    return matched;
  }

  // ---------------------------------------------------------------------
  // Limits

  // Makes the parse end `limit` bytes after `ptr` (`limit` >= 0). A limit
  // that reaches past the enclosing limit is cut back to it and the returned
  // token makes `PopLimit` fail.
  LimitToken PushLimit(const char* ptr, int limit) {
    KESTRIUM_DCHECK(limit >= 0 && limit <= INT_MAX - kSlopBytes);
    // `ptr` is at most 16 bytes past `buffer_end_` (and never more than a
    // buffer before it), so the sum is computed in 64 bits and compared
    // before it is narrowed.
    const int64_t wanted =
        static_cast<int64_t>(limit) + (ptr - buffer_end_);
    const int old_limit = limit_;
    const bool refused = wanted > old_limit;
    limit_ = refused ? old_limit : static_cast<int>(wanted);
    limit_end_ = buffer_end_ + (std::min)(0, limit_);
    return LimitToken(old_limit - limit_, refused);
  }

  // Restores the limit in force before the `PushLimit` that returned
  // `token`. Returns false (the parse must fail) if the parse did not end
  // on the popped limit, or if that limit had been refused.
  KESTRIUM_NODISCARD bool PopLimit(LimitToken token) {
    limit_ += token.delta_;
    limit_end_ = buffer_end_ + (std::min)(0, limit_);
    return !token.refused_ && last_tag_minus_1_ == 0;
  }

  // The bytes between `ptr` and the current limit (may exceed what the
  // input holds for streams).
  int64_t BytesUntilLimit(const char* ptr) const {
    return static_cast<int64_t>(limit_) + (buffer_end_ - ptr);
  }

  // The bytes from `ptr` to the point where `Done` has to look further (the
  // end of the current buffer or the limit, whichever comes first). Before
  // that point `Done` returns false and does nothing else, so a parser may
  // consume that many bytes (and read 16 more) without asking.
  int64_t BytesUntilDoneCheck(const char* ptr) const {
    return limit_end_ - ptr;
  }

  // Whether `ptr` is before the current limit.
  bool DataAvailable(const char* ptr) const {
    return BytesUntilLimit(ptr) > 0;
  }

  // ---------------------------------------------------------------------
  // Reading runs of bytes. Each returns the position after the bytes, or
  // null when they run past the end of input or the current limit.

  // Replaces `*s` with the `size` bytes at `ptr`.
  KESTRIUM_NODISCARD const char* ReadString(const char* ptr, int size,
                                            std::string* s) {
    if (KESTRIUM_PREDICT_TRUE(size <= BytesAvailable(ptr))) {
      s->assign(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    return ReadStringFallback(ptr, size, s);
  }
  // Appends the `size` bytes at `ptr` to `*s`.
  KESTRIUM_NODISCARD const char* AppendString(const char* ptr, int size,
                                              std::string* s) {
    if (KESTRIUM_PREDICT_TRUE(size <= BytesAvailable(ptr))) {
      s->append(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    return AppendStringFallback(ptr, size, s);
  }
  // Replaces the value of `*str` (a field of a message on `arena`, with
  // `inline_capacity` inline characters) with the `size` bytes at `ptr`,
  // copying them straight into the field's storage. Values of more than
  // `kMaxStringBytesToReserve` bytes are collected in a string as they
  // arrive and then adopted. On failure the field is left empty.
  KESTRIUM_NODISCARD const char* ReadMicroStringFallback(
      const char* ptr, int size, MicroString* str, Arena* arena,
      size_t inline_capacity);
  // Replaces `*cord` with the `size` bytes at `ptr`. From a stream, values of
  // `kMaxCordBytesToCopy` bytes or more are read by the stream itself, so
  // they may share its memory.
  KESTRIUM_NODISCARD const char* ReadCord(const char* ptr, int size,
                                          absl::Cord* cord);
  // Copies the `size` bytes at `ptr` to `out`.
  KESTRIUM_NODISCARD const char* ReadArray(const char* ptr, int size,
                                           void* out);
  // Skips the `size` bytes at `ptr`.
  KESTRIUM_NODISCARD const char* Skip(const char* ptr, int size) {
    if (KESTRIUM_PREDICT_TRUE(size <= BytesAvailable(ptr))) {
      return ptr + size;
    }
    return AppendSize(ptr, size, [](const char*, int) {});
  }

  // Calls `append(const char*, int)` on every byte from `ptr` up to the
  // current limit, or up to the end of input if that comes first. Returns
  // the position after them, or null if `ptr` is already past the limit.
  template <typename A>
  KESTRIUM_NODISCARD const char* AppendUntilEnd(const char* ptr,
                                                const A& append);

  // Checks that the `size` bytes at `ptr` are valid UTF-8, across buffer
  // seams, and consumes them. Returns the position after them, or null when
  // the input ends first; `*valid` tells whether they were valid.
  KESTRIUM_NODISCARD const char* VerifyUTF8(const char* ptr, int size,
                                            bool* valid);

  // If `ptr` lies in a copy of the caller's flat input (aliasing enabled),
  // returns the matching position in the caller's memory; returns `ptr`
  // itself when it points into the caller's memory already, and null when
  // aliasing is off or the bytes came from a stream.
  const char* AliasedPointer(const char* ptr) const;

  // ---------------------------------------------------------------------
  // Packed payloads

  // Reads a length at `ptr` and decodes the varints of the payload that
  // follows, calling `add(uint64_t)` for each. The payload must end exactly
  // at its length and within the current limit.
  template <typename Add>
  KESTRIUM_NODISCARD const char* ReadPackedVarint(const char* ptr, Add add);

  // Reads `size` bytes of packed fixed-width values into `out`. Fails when
  // `size` is not a multiple of `sizeof(T)` or the bytes run out.
  template <typename T>
  KESTRIUM_NODISCARD const char* ReadPackedFixed(const char* ptr, int size,
                                                 RepeatedField<T>* out);

  // How many bytes can be read at `ptr` without moving to another buffer:
  // up to 16 bytes past the buffer end while more input may follow (the slop
  // region), up to the buffer end once the input is known to end there. Not
  // bounded by the current limit. Parsers use it to size work per buffer,
  // e.g. to reserve room for the in-buffer part of a packed payload.
  int BytesAvailable(const char* ptr) const {
    return static_cast<int>(buffer_end_ - ptr) +
           (next_chunk_ != nullptr ? kSlopBytes : 0);
  }

 protected:

  // Moves to the next buffer without any group-end scan. Returns the
  // position that corresponds to the old buffer end, or null at the end of
  // input.
  const char* Next();

  // Appends the `size` bytes at `ptr` by calls `append(const char*, int)`
  // that follow the buffers.
  template <typename A>
  const char* AppendSize(const char* ptr, int size, const A& append);

 private:
  // Aliasing states; larger values are the distance from the patch buffer
  // to the caller's copy of its bytes.
  static constexpr uintptr_t kNoAliasing = 0;
  static constexpr uintptr_t kOnPatch = 1;
  static constexpr uintptr_t kNoDelta = 2;

  std::pair<const char*, bool> DoneFallback(int overrun, int group_depth);
  const char* NextBuffer(int overrun, int group_depth);
  // Pulls the next non-empty stream buffer within the overall limit.
  bool StreamNext(const void** data);
  void StreamBackUp(int count);
  // Starts over on the stream's next buffer (after it read a cord), keeping
  // `bytes_until_limit` as the distance to the current limit.
  const char* ResumeFromStream(int64_t bytes_until_limit);
  const char* ReadStringFallback(const char* ptr, int size, std::string* s);
  const char* AppendStringFallback(const char* ptr, int size, std::string* s);
  const char* ReadCordFromStream(const char* ptr, int size, absl::Cord* cord);

  template <typename Add>
  static const char* ReadPackedVarintArray(const char* ptr, const char* end,
                                           Add& add);

  const char* limit_end_ = nullptr;   // buffer_end_ + min(limit_, 0)
  const char* buffer_end_ = nullptr;  // kSlopBytes before the data's end
  // The stream buffer to use next, `buffer_` (the next bytes go through the
  // patch buffer) or null (the input ends at `buffer_end_`).
  const char* next_chunk_ = nullptr;
  int size_ = 0;                      // size of the last stream buffer
  int limit_ = INT_MAX;               // relative to buffer_end_
  io::ZeroCopyInputStream* zcis_ = nullptr;
  char buffer_[kPatchBufferSize] = {};
  uintptr_t aliasing_ = kNoAliasing;

 protected:
  uint32_t last_tag_minus_1_ = 0;
  // Bytes that may still be pulled from the stream.
  int overall_limit_ = INT_MAX;
};

// ============================================================================
// ParseContext
// ============================================================================

// A parse in progress: the input, the recursion budget and group tracking.
//
// The recursion budget (`depth`) is charged one level per submessage or
// group; a parse nested deeper than the budget fails. The group depth is
// -32768 for top-level parses (end-group tags are then not tracked at the top
// level) or 0 after `TrackCorrectEnding()` (parsing on behalf of a
// `CodedInputStream`, which must learn how the parse ended).
class KESTRIUM_EXPORT ParseContext : public EpsCopyInputStream {
 public:
  // Extension lookup for full-runtime parses; both null unless the caller
  // gave an extension registry. Neither is owned.
  struct Data {
    const DescriptorPool* pool = nullptr;
    MessageFactory* factory = nullptr;
  };

  // Sets up a parse of `args` (see `EpsCopyInputStream::InitFrom`) and
  // stores the first position in `*start`.
  template <typename... T>
  ParseContext(int depth, bool aliasing, const char** start, T&&... args)
      : EpsCopyInputStream(aliasing), depth_(depth) {
    *start = InitFrom(std::forward<T>(args)...);
  }

  // True when the current message must stop at `*ptr`; see `DoneWithCheck`.
  bool Done(const char** ptr) { return DoneWithCheck(ptr, group_depth_); }

  // Tracks group ends from the top level on (see the class comment).
  void TrackCorrectEnding() { group_depth_ = 0; }

  int depth() const { return depth_; }
  int group_depth() const { return group_depth_; }
  Data& data() { return data_; }
  const Data& data() const { return data_; }

  // Parses a length-delimited submessage at `ptr` into `*msg` (any type with
  // `const char* _InternalParse(const char*, ParseContext*)`), charging one
  // level of depth. The submessage must end exactly at its length.
  template <typename T>
  KESTRIUM_NODISCARD const char* ParseMessage(T* msg, const char* ptr) {
    return ParseLengthDelimitedInlined(ptr, [msg, this](const char* p) {
      return msg->_InternalParse(p, this);
    });
  }

  // Parses the contents of a group started by `start_tag` into `*msg`,
  // charging one level of depth and one of group depth. The group must end
  // with its own end-group tag.
  template <typename T>
  KESTRIUM_NODISCARD const char* ParseGroup(T* msg, const char* ptr,
                                            uint32_t start_tag) {
    return ParseGroupInlined(ptr, start_tag, [msg, this](const char* p) {
      return msg->_InternalParse(p, this);
    });
  }

  // The same with any parser `func(const char*) -> const char*` of the
  // contents.
  template <typename Func>
  KESTRIUM_NODISCARD const char* ParseLengthDelimitedInlined(const char* ptr,
                                                             const Func& func) {
    LimitToken old;
    ptr = ReadSizeAndPushLimitAndDepth(ptr, &old);
    if (ptr == nullptr) return nullptr;
    ptr = func(ptr);
    ++depth_;
    if (!PopLimit(old)) return nullptr;
    return ptr;
  }
  template <typename Func>
  KESTRIUM_NODISCARD const char* ParseGroupInlined(const char* ptr,
                                                   uint32_t start_tag,
                                                   const Func& func) {
    if (!EnterGroup()) return nullptr;
    ptr = func(ptr);
    ExitGroup();
    if (ptr == nullptr || !ConsumeEndGroup(start_tag)) return nullptr;
    return ptr;
  }

  // Reads a length at `ptr`, charges one level of depth and pushes the
  // length as a limit. Returns null (charging nothing) when the length is
  // malformed, runs past the current limit, or the budget is used up. Undo
  // with `++depth` through `PopLimitAndDepth`.
  KESTRIUM_NODISCARD const char* ReadSizeAndPushLimitAndDepth(
      const char* ptr, LimitToken* old_limit) {
    const int size = ReadSize(&ptr);
    if (KESTRIUM_PREDICT_FALSE(ptr == nullptr || depth_ <= 0 ||
                               size > BytesUntilLimit(ptr))) {
      return nullptr;
    }
    --depth_;
    *old_limit = PushLimit(ptr, size);
    return ptr;
  }
  // Gives back the level charged by `ReadSizeAndPushLimitAndDepth` and pops
  // its limit; false if the submessage did not end on that limit.
  KESTRIUM_NODISCARD bool PopLimitAndDepth(LimitToken old_limit) {
    ++depth_;
    return PopLimit(old_limit);
  }

  // Charges one level of depth and one of group depth; false when the budget
  // is used up (nothing is charged then).
  KESTRIUM_NODISCARD bool EnterGroup() {
    if (KESTRIUM_PREDICT_FALSE(depth_ <= 0)) return false;
    --depth_;
    ++group_depth_;
    return true;
  }
  // Gives back what `EnterGroup` charged.
  void ExitGroup() {
    ++depth_;
    --group_depth_;
  }

  // The calling thread's serial arena on `arena`, looked up once per parse
  // and arena: the parser allocates the messages and strings of a parse
  // through it without a thread-local lookup each time. The entry is keyed
  // on the arena's lifecycle id as well, so an arena that was reset (or a
  // new arena at the same address) is looked up afresh. A context is used
  // by one thread only, which is what makes the cached serial arena that
  // thread's own.
  SerialArena* SerialArenaOf(Arena* arena) {
    const uint64_t id = arena->impl().tag_and_id();
    if (KESTRIUM_PREDICT_TRUE(arena == cached_arena_ &&
                              id == cached_arena_id_)) {
      return cached_serial_arena_;
    }
    return CacheSerialArena(arena);
  }

 private:
  KESTRIUM_NOINLINE SerialArena* CacheSerialArena(Arena* arena);

  int depth_;
  int group_depth_ = INT16_MIN;
  Data data_;
  Arena* cached_arena_ = nullptr;
  uint64_t cached_arena_id_ = 0;
  SerialArena* cached_serial_arena_ = nullptr;
};

// ============================================================================
// Generic field parsing
// ============================================================================

// Parses one field with tag `tag` (already consumed) at `ptr`, handing its
// value to `field_parser`, which provides:
//   void AddVarint(uint32_t number, uint64_t value);
//   void AddFixed64(uint32_t number, uint64_t value);
//   void AddFixed32(uint32_t number, uint32_t value);
//   const char* ParseLengthDelimited(uint32_t number, const char* ptr,
//                                    ParseContext* ctx);
//   const char* ParseGroup(uint32_t number, const char* ptr,
//                          ParseContext* ctx);
// Fails on field number 0, end-group tags and wire types 6 and 7.
template <typename T>
const char* FieldParser(uint64_t tag, T& field_parser, const char* ptr,
                        ParseContext* ctx);

// Parses fields with `FieldParser` until the limit, the end of input, or a 0
// or end-group tag (recorded with `SetLastTag`).
template <typename T>
const char* WireFormatParser(T& field_parser, const char* ptr,
                             ParseContext* ctx);

// Appends the unknown field with tag `tag` (already consumed) at `ptr` to
// `unknown` in wire form: varints re-encoded minimally, fixed values and
// length-delimited bytes copied, groups parsed recursively (one level of
// depth and group depth) up to their matching end tag. With a null
// `unknown` the field is only skipped. Fails on field number 0, on a stray
// end-group tag and on wire types 6 and 7.
KESTRIUM_EXPORT const char* UnknownFieldParse(uint32_t tag,
                                              std::string* unknown,
                                              const char* ptr,
                                              ParseContext* ctx);
// Parses the contents of a group as unknown fields into `unknown` (or only
// skips them, for null), up to an end-group or 0 tag, which is recorded as
// the terminating tag.
KESTRIUM_EXPORT const char* UnknownGroupLiteParse(std::string* unknown,
                                                  const char* ptr,
                                                  ParseContext* ctx);

// Append a varint field / a length-delimited field in wire form to `*s`.
KESTRIUM_EXPORT void WriteVarint(uint32_t number, uint64_t value,
                                 std::string* s);
KESTRIUM_EXPORT void WriteLengthDelimited(uint32_t number,
                                          absl::string_view value,
                                          std::string* s);

// Reads a length at `ptr` and replaces `*s` with the bytes that follow.
KESTRIUM_EXPORT const char* InlineGreedyStringParser(std::string* s,
                                                     const char* ptr,
                                                     ParseContext* ctx);

// Reads a length at `ptr` and the bytes that follow into the mutable string
// of `*field` (made on `arena`, or the heap for null).
KESTRIUM_EXPORT const char* ReadArenaString(const char* ptr,
                                            ArenaStringPtr* field,
                                            Arena* arena, ParseContext* ctx);

// Checks a complete string value. On failure logs the invalid-UTF-8 line for
// parsing, naming `field_name` (may be null), and returns false.
KESTRIUM_EXPORT bool VerifyUTF8(absl::string_view value,
                                const char* field_name);

// Packed-field parsers: each reads a length at `ptr` and appends the payload
// to `object`, a `RepeatedField` of the field's element type (`int` for
// enums, `bool` for bools).
KESTRIUM_EXPORT const char* PackedInt32Parser(void* object, const char* ptr,
                                              ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedUInt32Parser(void* object, const char* ptr,
                                               ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedInt64Parser(void* object, const char* ptr,
                                              ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedUInt64Parser(void* object, const char* ptr,
                                               ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedSInt32Parser(void* object, const char* ptr,
                                               ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedSInt64Parser(void* object, const char* ptr,
                                               ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedEnumParser(void* object, const char* ptr,
                                             ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedBoolParser(void* object, const char* ptr,
                                             ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedFixed32Parser(void* object, const char* ptr,
                                                ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedSFixed32Parser(void* object,
                                                 const char* ptr,
                                                 ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedFixed64Parser(void* object, const char* ptr,
                                                ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedSFixed64Parser(void* object,
                                                 const char* ptr,
                                                 ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedFloatParser(void* object, const char* ptr,
                                              ParseContext* ctx);
KESTRIUM_EXPORT const char* PackedDoubleParser(void* object, const char* ptr,
                                               ParseContext* ctx);

// ============================================================================
// Implementation details
// ============================================================================

template <typename T>
inline const char* VarintParse(const char* p, T* out) {
  static_assert(std::is_same<T, uint32_t>::value ||
                    std::is_same<T, uint64_t>::value,
                "varints decode into uint32_t or uint64_t");
  uint64_t res = static_cast<uint8_t>(p[0]);
  if (KESTRIUM_PREDICT_TRUE(res < 128)) {
    *out = static_cast<T>(res);
    return p + 1;
  }
  // Each byte adds its value at its shift; the continuation bit of the byte
  // before is cancelled by subtracting it at the same weight.
  for (int i = 1; i < 10; ++i) {
    const uint64_t byte = static_cast<uint8_t>(p[i]);
    res += (byte - 1) << (7 * i);
    if (byte < 128) {
      *out = static_cast<T>(res);
      return p + i + 1;
    }
  }
  *out = 0;
  return nullptr;
}

inline const char* ReadTag(const char* p, uint32_t* out) {
  uint32_t res = static_cast<uint8_t>(p[0]);
  if (res < 128) {
    *out = res;
    return p + 1;
  }
  uint32_t second = static_cast<uint8_t>(p[1]);
  res += (second - 1) << 7;
  if (second < 128) {
    *out = res;
    return p + 2;
  }
  for (int i = 2; i < 5; ++i) {
    const uint32_t byte = static_cast<uint8_t>(p[i]);
    res += (byte - 1) << (7 * i);
    if (byte < 128) {
      *out = res;
      return p + i + 1;
    }
  }
  *out = 0;
  return nullptr;
}

inline uint32_t ReadVarint32(const char** p) {
  uint32_t value;
  *p = VarintParse(*p, &value);
  return value;
}

inline uint64_t ReadVarint64(const char** p) {
  uint64_t value;
  *p = VarintParse(*p, &value);
  return value;
}

inline int32_t ReadVarintZigZag32(const char** p) {
  const uint32_t n = ReadVarint32(p);
  return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1));
}

inline int64_t ReadVarintZigZag64(const char** p) {
  const uint64_t n = ReadVarint64(p);
  return static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1));
}

inline int ReadSize(const char** pp) {
  const char* p = *pp;
  uint32_t res = static_cast<uint8_t>(p[0]);
  if (res < 128) {
    *pp = p + 1;
    return static_cast<int>(res);
  }
  for (int i = 1; i < 4; ++i) {
    const uint32_t byte = static_cast<uint8_t>(p[i]);
    res += (byte - 1) << (7 * i);
    if (byte < 128) {
      *pp = p + i + 1;
      return static_cast<int>(res);
    }
  }
  const uint32_t last = static_cast<uint8_t>(p[4]);
  if (last >= 8) {
    *pp = nullptr;
    return 0;
  }
  res += (last - 1) << 28;
  if (res > static_cast<uint32_t>(kMaxLength)) {
    *pp = nullptr;
    return 0;
  }
  *pp = p + 5;
  return static_cast<int>(res);
}

template <typename A>
const char* EpsCopyInputStream::AppendSize(const char* ptr, int size,
                                           const A& append) {
  int chunk_size = BytesAvailable(ptr);
  // Only a caller that read past the slop bytes without `Done` gets here
  // with a negative count.
  if (KESTRIUM_PREDICT_FALSE(chunk_size < 0)) return nullptr;
  do {
    KESTRIUM_DCHECK(size > chunk_size);
    // With no further input the bytes held are all there is.
    if (next_chunk_ == nullptr) return nullptr;
    append(ptr, chunk_size);
    ptr += chunk_size;
    size -= chunk_size;
    // The rest lies past the current limit.
    if (limit_ <= kSlopBytes) return nullptr;
    ptr = Next();
    if (ptr == nullptr) return nullptr;
    ptr += kSlopBytes;
    chunk_size = BytesAvailable(ptr);
  } while (size > chunk_size);
  append(ptr, size);
  return ptr + size;
}

template <typename A>
const char* EpsCopyInputStream::AppendUntilEnd(const char* ptr,
                                               const A& append) {
  if (ptr - buffer_end_ > limit_ || BytesAvailable(ptr) < 0) return nullptr;
  while (limit_ > kSlopBytes) {
    const int chunk_size = BytesAvailable(ptr);
    append(ptr, chunk_size);
    ptr += chunk_size;
    if (next_chunk_ == nullptr) return ptr;  // the input ends first
    ptr = Next() + kSlopBytes;
  }
  // The limit lies within the bytes held (unless the input ends before it).
  const char* end =
      buffer_end_ + (next_chunk_ == nullptr ? (std::min)(limit_, 0) : limit_);
  append(ptr, static_cast<int>(end - ptr));
  return end;
}

template <typename Add>
const char* EpsCopyInputStream::ReadPackedVarintArray(const char* ptr,
                                                      const char* end,
                                                      Add& add) {
  while (ptr < end) {
    uint64_t varint;
    ptr = VarintParse(ptr, &varint);
    if (ptr == nullptr) return nullptr;
    add(varint);
  }
  return ptr;
}

template <typename Add>
const char* EpsCopyInputStream::ReadPackedVarint(const char* ptr, Add add) {
  int size = ReadSize(&ptr);
  if (ptr == nullptr || size > BytesUntilLimit(ptr)) return nullptr;
  int chunk_size = static_cast<int>(buffer_end_ - ptr);
  while (size > chunk_size) {
    // Decode what starts before the buffer end; the last varint may run up
    // to 9 bytes into the slop region.
    ptr = ReadPackedVarintArray(ptr, buffer_end_, add);
    if (ptr == nullptr) return nullptr;
    const int overrun = static_cast<int>(ptr - buffer_end_);
    size -= overrun + chunk_size;
    if (size < 0) return nullptr;  // a varint ran past the payload
    // Past the buffer end there is no more input.
    if (next_chunk_ == nullptr) {
      return size == 0 && overrun == 0 ? ptr : nullptr;
    }
    if (overrun + size <= kSlopBytes) {
      // The rest lies within the slop bytes: decode it from a zero-padded
      // copy, so that a malformed last varint stops at the padding instead
      // of reading on.
      char tmp[kSlopBytes + 10] = {};
      std::memcpy(tmp, buffer_end_, kSlopBytes);
      const char* end = tmp + overrun + size;
      const char* res = ReadPackedVarintArray(tmp + overrun, end, add);
      if (res == nullptr || res != end) return nullptr;
      return buffer_end_ + (res - tmp);
    }
    if (next_chunk_ == nullptr || limit_ <= kSlopBytes) return nullptr;
    const char* p = Next();
    if (p == nullptr) return nullptr;
    ptr = p + overrun;
    chunk_size = static_cast<int>(buffer_end_ - ptr);
  }
  const char* end = ptr + size;
  ptr = ReadPackedVarintArray(ptr, end, add);
  return ptr == end ? ptr : nullptr;
}

template <typename T>
const char* EpsCopyInputStream::ReadPackedFixed(const char* ptr, int size,
                                                RepeatedField<T>* out) {
  constexpr int kElem = static_cast<int>(sizeof(T));
  if (size < 0 || size % kElem != 0 || size > BytesUntilLimit(ptr)) {
    return nullptr;
  }
  int nbytes = BytesAvailable(ptr);
  while (size > nbytes) {
    const int num = nbytes / kElem;
    const int block = num * kElem;
    if (num > 0) {
      out->Reserve(out->size() + num);
      std::memcpy(out->AddNAlreadyReserved(num), ptr,
                  static_cast<size_t>(block));
    }
    size -= block;
    if (next_chunk_ == nullptr || limit_ <= kSlopBytes) return nullptr;
    // The bytes of a partial element left before the seam reappear at the
    // start of the next buffer's view.
    const char* p = Next();
    if (p == nullptr) return nullptr;
    ptr = p + kSlopBytes - (nbytes - block);
    nbytes = BytesAvailable(ptr);
  }
  const int num = size / kElem;
  if (num > 0) {
    out->Reserve(out->size() + num);
    std::memcpy(out->AddNAlreadyReserved(num), ptr,
                static_cast<size_t>(size));
  }
  return ptr + size;
}

template <typename T>
const char* FieldParser(uint64_t tag, T& field_parser, const char* ptr,
                        ParseContext* ctx) {
  const uint32_t number = static_cast<uint32_t>(tag >> 3);
  if (KESTRIUM_PREDICT_FALSE(number == 0)) return nullptr;
  switch (tag & 7) {
    case 0: {  // varint
      uint64_t value;
      ptr = VarintParse(ptr, &value);
      if (ptr == nullptr) return nullptr;
      field_parser.AddVarint(number, value);
      return ptr;
    }
    case 1:  // fixed64
      field_parser.AddFixed64(number, UnalignedLoad<uint64_t>(ptr));
      return ptr + 8;
    case 2:  // length-delimited
      return field_parser.ParseLengthDelimited(number, ptr, ctx);
    case 3:  // start group
      return field_parser.ParseGroup(number, ptr, ctx);
    case 5:  // fixed32
      field_parser.AddFixed32(number, UnalignedLoad<uint32_t>(ptr));
      return ptr + 4;
    default:  // a stray end-group tag, or the invalid wire types 6 and 7
      return nullptr;
  }
}

template <typename T>
const char* WireFormatParser(T& field_parser, const char* ptr,
                             ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = FieldParser(tag, field_parser, ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_PARSE_CONTEXT_H_
