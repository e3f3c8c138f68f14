// Coded streams: the primitive encodings of the wire format over zero-copy
// streams.
//
// This header offers three classes:
//
//   CodedInputStream      reads base-128 varints, little-endian fixed-width
//                         integers, tags and raw byte runs from a
//                         `ZeroCopyInputStream` or a flat array, and enforces
//                         the safety limits of parsing: nested byte limits, a
//                         total byte limit and a recursion budget.
//   EpsCopyOutputStream   the buffer manager under all serialization. It
//                         guarantees `kSlopBytes` (16) writable bytes past the
//                         nominal end of the current buffer, so that small
//                         values can be written after a single space check.
//   CodedOutputStream     a stream object over an `EpsCopyOutputStream` for
//                         callers that prefer one call per value.
//
// The encodings:
//
//   varint    the value's bits in groups of 7, least significant group
//             first; every byte but the last has its high bit set. A 64-bit
//             value takes 1 to 10 bytes; a negative 32-bit value that is
//             sign-extended to 64 bits always takes 10.
//   fixed     4 or 8 bytes, little-endian.
//   tag       (field number << 3) | wire type, as a varint.
//
// Typical use:
//
//   io::ArrayInputStream raw(data, size);
//   io::CodedInputStream input(&raw);
//   uint32_t tag = input.ReadTag();          // 0 at the end of input
//
//   std::string out;
//   {
//     io::StringOutputStream raw_out(&out);
//     io::CodedOutputStream output(&raw_out);
//     output.WriteTag(8);
//     output.WriteVarint64(150);
//   }  // the destructor hands the unused tail back: out is "\x08\x96\x01"
//
// Thread safety: coded streams are single-thread objects. The two process
// defaults (`CodedInputStream::default_recursion_limit_` and
// `CodedOutputStream::default_serialization_deterministic_`) are plain
// variables meant to be set once at start-up, before streams are made.

#ifndef ORVANE_KESTRIUM_IO_CODED_STREAM_H_
#define ORVANE_KESTRIUM_IO_CODED_STREAM_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/base/config.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
class Cord;
ABSL_NAMESPACE_END
}  // namespace absl

namespace orvane {
namespace kestrium {

class DescriptorPool;
class MessageFactory;

namespace io {

// ============================================================================
// CodedInputStream
// ============================================================================

// Reads the primitive encodings of the wire format.
//
// A `CodedInputStream` reads either from a `ZeroCopyInputStream` (not owned;
// on destruction every byte that was pulled but not consumed is handed back
// with `BackUp`, so the stream stands right after the last byte read) or
// from a flat array (not owned; it must outlive the coded stream).
//
// Every read returns false on failure: the end of input, a limit reached, or
// a malformed encoding. After a failure the position is unspecified and the
// stream is good only for inspection.
//
// Limits. `PushLimit(n)` hides everything beyond the next `n` bytes until
// the matching `PopLimit`; limits nest and a nested limit never extends an
// outer one. Reading at a limit (or at the true end of input) makes
// `ReadTag` return 0 with `EndedAtLimit()` true, which is how an embedded
// message's end is found. The total bytes limit (`SetTotalBytesLimit`) caps
// the bytes read from the start; reaching it logs an error line and fails.
//
// Positions and limits are signed 32-bit counts from the stream's start:
// at most 2147483647 bytes can be read through one `CodedInputStream`.
class KESTRIUM_EXPORT CodedInputStream {
 public:
  // An opaque token returned by `PushLimit`, to be passed to `PopLimit`.
  using Limit = int;

  // Reads from `input`, which must outlive this object. One buffer is pulled
  // from `input` at once.
  explicit CodedInputStream(ZeroCopyInputStream* input);
  // Reads the `size` bytes at `buffer`, which must outlive this object.
  CodedInputStream(const uint8_t* buffer, int size);

  CodedInputStream(const CodedInputStream&) = delete;
  CodedInputStream& operator=(const CodedInputStream&) = delete;

  // Hands unconsumed bytes back to the underlying stream, if any.
  ~CodedInputStream();

  // True when reading from a flat array rather than a stream.
  bool IsFlat() const { return input_ == nullptr; }

  // Hands every unconsumed byte back to the underlying stream and empties
  // the buffer; the position is unchanged. Use it before reading the
  // underlying stream directly. Must not be called on a flat stream.
  void BackUpInputToCurrentPosition();

  // ---------------------------------------------------------------------
  // Raw bytes

  // Skips `count` bytes. Fails for negative counts, at the end of input or
  // at a limit (in the last two cases after skipping what there was).
  bool Skip(int count);

  // Sets `*data` and `*size` to the unread part of the current buffer
  // (refreshing it once if it is empty) without consuming it; combine with
  // `Skip` to consume. Returns false at the end of input or at a limit.
  bool GetDirectBufferPointer(const void** data, int* size);

  // Like `GetDirectBufferPointer` but never refreshes: the result may be
  // empty.
  void GetDirectBufferPointerInline(const void** data, int* size) {
    *data = buffer_;
    *size = static_cast<int>(buffer_end_ - buffer_);
  }

  // Copies the next `size` bytes into `buffer`. Fails for a negative size or
  // when input ends first (the bytes that were there are consumed).
  bool ReadRaw(void* buffer, int size);

  // Replaces `*buffer` with the next `size` bytes. Memory is reserved in
  // advance only up to what the closest limit allows and never more than
  // `kMaxReservedStringBytes`; beyond that the string grows as bytes
  // actually arrive, so a forged length cannot force a large allocation.
  bool ReadString(std::string* buffer, int size);

  // Replaces `*output` with the next `size` bytes. From 512 bytes on, a
  // stream's own `ReadCord` is used, so the cord may share the stream's
  // memory. A request that runs past the closest limit reads up to the limit
  // and fails.
  bool ReadCord(absl::Cord* output, int size);

  // The largest capacity `ReadString` reserves before the bytes are there.
  static constexpr int kMaxReservedStringBytes = 50000000;

  // ---------------------------------------------------------------------
  // Fixed-width and varint values

  bool ReadLittleEndian16(uint16_t* value);
  bool ReadLittleEndian32(uint32_t* value);
  bool ReadLittleEndian64(uint64_t* value);

  // Decode a little-endian value from `buffer` (which must hold enough
  // bytes) and return the position after it.
  static const uint8_t* ReadLittleEndian16FromArray(const uint8_t* buffer,
                                                    uint16_t* value);
  static const uint8_t* ReadLittleEndian32FromArray(const uint8_t* buffer,
                                                    uint32_t* value);
  static const uint8_t* ReadLittleEndian64FromArray(const uint8_t* buffer,
                                                    uint64_t* value);

  // Reads a varint of up to 10 bytes and keeps its low 32 bits (so the
  // 10-byte encoding of a negative int32 reads back as that int32).
  bool ReadVarint32(uint32_t* value);
  // Reads a varint of up to 10 bytes.
  bool ReadVarint64(uint64_t* value);
  // Reads a varint length; fails if it exceeds 2147483647.
  bool ReadVarintSizeAsInt(int* value);

  // ---------------------------------------------------------------------
  // Tags

  // Reads a tag and remembers it for `LastTagEquals`. Returns 0 at the end
  // of input, at a limit (then `EndedAtLimit()` is true), for a literal 0
  // byte, and for a malformed tag.
  uint32_t ReadTag() { return last_tag_ = ReadTagNoLastTag(); }
  // Like `ReadTag` but does not remember the tag.
  uint32_t ReadTagNoLastTag();

  // If the next bytes are the varint encoding of `expected`, consumes them
  // and returns true; otherwise consumes nothing. Only tags of one or two
  // bytes are ever matched; use it where the expected tag is likely.
  bool ExpectNextTag(uint32_t expected);
  // The same over a raw buffer: returns the position after the tag, or null
  // if `buffer` does not start with it. `buffer` must hold at least as many
  // bytes as the tag's encoding.
  static const uint8_t* ExpectTagFromArray(const uint8_t* buffer,
                                           uint32_t expected);

  // True if the buffer is exhausted at a limit or at the end of a flat
  // array; then the stream behaves as if a 0 tag had been read.
  bool ExpectEndOfInput();

  // Whether the last `ReadTag` returned `expected`. Used after an embedded
  // group to check its end tag.
  bool LastTagEquals(uint32_t expected) const { return last_tag_ == expected; }
  // Whether the last `ReadTag` returned 0 because the input ended at a limit
  // or at its true end (not because of a 0 byte, a malformed tag or the
  // total bytes limit).
  bool EndedAtLimit() const { return legitimate_message_end_; }

  // Overwrites what `LastTagEquals` compares against; used by parsers that
  // read tags through other means.
  void SetLastTag(uint32_t tag) { last_tag_ = tag; }
  // Records that the input ended legitimately, as if `ReadTag` had hit the
  // end of input.
  void SetConsumed() { legitimate_message_end_ = true; }

  // ---------------------------------------------------------------------
  // Limits

  // Limits reading to the next `byte_limit` bytes. The limit takes effect
  // only if it is not negative and lies within the limit already in force;
  // otherwise the outer limit stays, and the returned token makes the
  // matching `CheckEntireMessageConsumedAndPopLimit` fail. A limit that
  // reaches past the total bytes limit is set, but marked the same way.
  Limit PushLimit(int byte_limit);
  // Restores the limit in force before the `PushLimit` that returned
  // `limit`, and clears `EndedAtLimit()`. Limits must be popped in reverse
  // order of pushing.
  void PopLimit(Limit limit);
  // The bytes left before the current limit, or -1 if there is none.
  int BytesUntilLimit() const;
  // The number of bytes read since the stream was made.
  int CurrentPosition() const {
    return total_bytes_read_ - (BufferSize() + buffer_size_after_limit_);
  }

  // Caps the total number of bytes read from the start at the larger of
  // `total_bytes_limit` and the current position. Reading into the limit
  // logs an error line and fails.
  void SetTotalBytesLimit(int total_bytes_limit);
  // The bytes left before the total bytes limit, or -1 if there is none.
  int BytesUntilTotalBytesLimit() const;

  // ---------------------------------------------------------------------
  // Recursion budget (nesting depth of embedded messages and groups)

  // Sets the recursion limit and moves the budget by the difference, so the
  // depth already used stays charged.
  void SetMaxRecursionDepth(int limit);
  // The nesting levels still allowed.
  int RecursionBudget() const { return recursion_budget_; }
  // The process default, `default_recursion_limit_`.
  static int GetDefaultRecursionLimit() { return default_recursion_limit_; }

  // Charges one nesting level; returns false if the budget is exhausted
  // (the caller then fails the parse).
  bool IncrementRecursionDepth() { return --recursion_budget_ >= 0; }
  // Gives one nesting level back.
  void DecrementRecursionDepth() {
    if (recursion_budget_ < recursion_limit_) ++recursion_budget_;
  }

  // Pushes a limit of `byte_limit` bytes and charges one nesting level.
  // Returns the limit token and the budget left; the caller fails the parse
  // if the budget is negative (and still pops the limit).
  std::pair<Limit, int> IncrementRecursionDepthAndPushLimit(int byte_limit);
  // Reads a varint length and pushes it as a limit. If the length cannot be
  // read, a zero-byte limit is pushed and the token makes the matching
  // `CheckEntireMessageConsumedAndPopLimit` fail.
  Limit ReadLengthAndPushLimit();
  // Pops `limit` and gives one nesting level back. Returns true only if the
  // embedded message ended exactly at the limit that was pushed.
  bool DecrementRecursionDepthAndPopLimit(Limit limit);
  // Pops `limit`. Returns true only if the embedded message ended exactly at
  // the limit that was pushed.
  bool CheckEntireMessageConsumedAndPopLimit(Limit limit);

  // ---------------------------------------------------------------------
  // Options

  // With aliasing enabled, parsers may keep views into the input instead of
  // copying strings. The input must then outlive the parsed values.
  void EnableAliasing(bool enabled) { aliasing_enabled_ = enabled; }
  bool aliasing_enabled() const { return aliasing_enabled_; }

  // Asks lazily parsed fields to be parsed at once.
  void set_force_eager_parsing(bool value) { force_eager_parsing_ = value; }
  bool force_eager_parsing() const { return force_eager_parsing_; }

  // Where reflection-based parsing looks up extensions; both null by
  // default. Neither is owned.
  void SetExtensionRegistry(const DescriptorPool* pool,
                            MessageFactory* factory) {
    extension_pool_ = pool;
    extension_factory_ = factory;
  }
  const DescriptorPool* GetExtensionPool() const { return extension_pool_; }
  MessageFactory* GetExtensionFactory() const { return extension_factory_; }

  // The recursion limit given to every new stream (100 unless changed at
  // start-up).
  static int default_recursion_limit_;

 private:
  static constexpr int kMaxVarintBytes = 10;
  static constexpr int kMaxVarint32Bytes = 5;
  static constexpr int kReadCordCopyThreshold = 512;

  int BufferSize() const { return static_cast<int>(buffer_end_ - buffer_); }
  void Advance(int amount) { buffer_ += amount; }

  // Pulls the next buffer from the stream. Returns false when no more input
  // may be read (end of stream, a limit, the total bytes limit).
  bool Refresh();
  // Re-derives `buffer_end_` and `buffer_size_after_limit_` from the limits.
  void RecomputeBufferLimits();
  void PrintTotalBytesLimitError();

  // The out-of-line halves of the inline readers.
  int64_t ReadVarint32Fallback(uint32_t first_byte_or_zero);
  std::pair<uint64_t, bool> ReadVarint64Fallback();
  bool ReadVarint64Slow(uint64_t* value);
  int ReadVarintSizeAsIntFallback();
  bool ReadLittleEndian16Fallback(uint16_t* value);
  bool ReadLittleEndian32Fallback(uint32_t* value);
  bool ReadLittleEndian64Fallback(uint64_t* value);
  uint32_t ReadTagFallback(uint32_t first_byte_or_zero);
  uint32_t ReadTagSlow();
  bool ReadStringFallback(std::string* buffer, int size);
  bool SkipFallback(int count, int original_buffer_size);

  // Tokens of limits that were refused (or reach past the total bytes
  // limit) are the bitwise complement of the outer limit: limits are never
  // negative, so the sign tells the two kinds apart.
  static Limit RefusedLimitToken(Limit old_limit) { return ~old_limit; }
  static Limit LimitFromToken(Limit token) {
    return token < 0 ? ~token : token;
  }

  const uint8_t* buffer_;
  const uint8_t* buffer_end_;  // end of the readable part of the buffer
  ZeroCopyInputStream* input_;
  // Bytes pulled from `input_` so far: the position of the true end of the
  // current buffer.
  int total_bytes_read_;
  // Bytes of the current buffer cut off because they lie beyond
  // 2147483647; handed back to the stream on destruction.
  int overflow_bytes_;
  uint32_t last_tag_;
  bool legitimate_message_end_;
  bool aliasing_enabled_;
  bool force_eager_parsing_;
  int current_limit_;  // a position; INT_MAX means none
  // Bytes of the current buffer beyond the closest limit, hidden from
  // readers.
  int buffer_size_after_limit_;
  int total_bytes_limit_;  // a position
  int recursion_budget_;
  int recursion_limit_;
  const DescriptorPool* extension_pool_;
  MessageFactory* extension_factory_;
};

// ============================================================================
// EpsCopyOutputStream
// ============================================================================

// The buffer manager under all serialization.
//
// Every write operation takes the current write pointer and returns the new
// one; the object itself only remembers where the current buffer ends. After
// `EnsureSpace(ptr)` at least `kSlopBytes` (16) bytes may be written at the
// returned pointer without further checks, enough for a tag and any varint
// or fixed value. The bytes beyond a buffer's nominal end are the slop
// region; when the stream hands out buffers of 16 bytes or less, writes go
// to an internal 32-byte patch buffer and are copied out later, so the
// guarantee holds for any buffer sizes.
//
// Two modes:
//   stream mode  over a `ZeroCopyOutputStream` (not owned). Call `Trim`
//                when done to hand the unused tail of the last buffer back
//                to the stream.
//   array mode   over a flat array of exactly the size to be written (the
//                caller has computed it). There is no slop past the array.
//
// Errors are sticky: once the stream fails to deliver a buffer, `HadError()`
// is true and every later write lands harmlessly in the patch buffer, so
// serializers check for failure once at the end.
class KESTRIUM_EXPORT EpsCopyOutputStream {
 public:
  static constexpr int kSlopBytes = 16;

  // Stream mode. `*pp` receives the first write pointer; the first
  // `EnsureSpace` pulls a buffer.
  EpsCopyOutputStream(ZeroCopyOutputStream* stream, bool deterministic,
                      uint8_t** pp)
      : end_(buffer_),
        buffer_end_(buffer_),
        stream_(stream),
        is_serialization_deterministic_(deterministic) {
    *pp = buffer_;
  }

  // Array mode over the `size` bytes at `data`; the first write pointer is
  // `data`.
  EpsCopyOutputStream(void* data, int size, bool deterministic)
      : end_(static_cast<uint8_t*>(data) + size),
        buffer_end_(nullptr),
        stream_(nullptr),
        is_serialization_deterministic_(deterministic) {}

  // Stream mode starting in a buffer of `size` bytes at `data` that the
  // caller has already obtained from `stream`.
  EpsCopyOutputStream(void* data, int size, ZeroCopyOutputStream* stream,
                      bool deterministic, uint8_t** pp)
      : stream_(stream), is_serialization_deterministic_(deterministic) {
    *pp = SetInitialBuffer(data, size);
  }

  EpsCopyOutputStream(const EpsCopyOutputStream&) = delete;
  EpsCopyOutputStream& operator=(const EpsCopyOutputStream&) = delete;

  // Flushes what was written up to `ptr`, hands the unused tail of the
  // current buffer back to the stream and returns the pointer to continue
  // with (a new buffer is pulled on the next `EnsureSpace`). Does nothing
  // after an error.
  uint8_t* Trim(uint8_t* ptr);

  // Makes sure `kSlopBytes` bytes may be written at the returned pointer.
  KESTRIUM_NODISCARD uint8_t* EnsureSpace(uint8_t* ptr) {
    if (KESTRIUM_PREDICT_FALSE(ptr >= end_)) return EnsureSpaceFallback(ptr);
    return ptr;
  }

  // Copies `size` bytes, across buffers if needed.
  uint8_t* WriteRaw(const void* data, int size, uint8_t* ptr) {
    if (KESTRIUM_PREDICT_FALSE(end_ - ptr < size)) {
      return WriteRawFallback(data, size, ptr);
    }
    // Empty views may carry a null pointer, which memcpy must not see.
    if (KESTRIUM_PREDICT_TRUE(size > 0)) {
      std::memcpy(ptr, data, static_cast<size_t>(size));
    }
    return ptr + size;
  }

  // Writes `size` bytes that stay alive and unchanged until the stream is
  // done with them: small runs are copied, larger ones are handed to the
  // stream's `WriteAliasedRaw`. Only for streams that support aliasing.
  uint8_t* WriteAliasedRaw(const void* data, int size, uint8_t* ptr);
  // `WriteAliasedRaw` when aliasing is enabled, `WriteRaw` otherwise.
  uint8_t* WriteRawPossiblyAliased(const void* data, int size, uint8_t* ptr) {
    if (aliasing_enabled_) return WriteAliasedRaw(data, size, ptr);
    return WriteRaw(data, size, ptr);
  }

  // Writes every byte of `cord`. With a stream, cords of 512 bytes or more
  // (or that do not fit the room left) go to the stream's `WriteCord`, which
  // may share the cord's memory.
  uint8_t* WriteCord(const absl::Cord& cord, uint8_t* ptr);

  // A length-delimited field: tag (wire type 2), length, bytes. The caller
  // has checked that `s` is at most 2147483647 bytes long.
  uint8_t* WriteString(uint32_t field_number, absl::string_view s,
                       uint8_t* ptr) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(s.size());
    if (KESTRIUM_PREDICT_FALSE(size >= 128 ||
                               end_ - ptr + 16 - TagSize(field_number << 3) -
                                       1 <
                                   size)) {
      return WriteStringOutline(field_number, s, ptr);
    }
    ptr = UnsafeVarint((field_number << 3) | 2, ptr);
    *ptr++ = static_cast<uint8_t>(size);
    CopyShort(ptr, s.data(), static_cast<size_t>(size));
    return ptr + size;
  }
  uint8_t* WriteBytes(uint32_t field_number, absl::string_view s,
                      uint8_t* ptr) {
    return WriteString(field_number, s, ptr);
  }
  // Like `WriteString`, but the bytes go through `WriteRawPossiblyAliased`.
  uint8_t* WriteStringMaybeAliased(uint32_t field_number, absl::string_view s,
                                   uint8_t* ptr) {
    if (aliasing_enabled_) {
      return WriteStringMaybeAliasedOutline(field_number, s, ptr);
    }
    return WriteString(field_number, s, ptr);
  }
  uint8_t* WriteBytesMaybeAliased(uint32_t field_number, absl::string_view s,
                                  uint8_t* ptr) {
    return WriteStringMaybeAliased(field_number, s, ptr);
  }

  // The out-of-line forms of the string writers.
  uint8_t* WriteStringOutline(uint32_t field_number, absl::string_view s,
                              uint8_t* ptr);
  uint8_t* WriteStringMaybeAliasedOutline(uint32_t field_number,
                                          absl::string_view s, uint8_t* ptr);
  // The cord's size as a varint, then the cord.
  uint8_t* WriteCordOutline(const absl::Cord& cord, uint8_t* ptr);

  // Whether an output error has occurred. Sticky.
  bool HadError() const { return had_error_; }

  // Turns aliasing on only if the stream supports it.
  void EnableAliasing(bool enabled);

  // The flag is only carried here: serializers of maps and unknown fields
  // consult it to choose a canonical order.
  void SetSerializationDeterministic(bool value) {
    is_serialization_deterministic_ = value;
  }
  bool IsSerializationDeterministic() const {
    return is_serialization_deterministic_;
  }

  // Passes over `count` bytes of output without writing them (their content
  // is whatever the buffers hold). Fails, entering the error state, if the
  // stream runs out; negative counts fail without effect.
  bool Skip(int count, uint8_t** pp);

  // Flushes, then hands out the rest of the stream's current buffer (pulling
  // a new one if none is left) for the caller to write directly; the caller
  // then consumes what it wrote with `Skip`.
  bool GetDirectBufferPointer(void** data, int* size, uint8_t** pp);

  // If at least `size` bytes remain in the stream's current buffer (not the
  // patch buffer), returns a pointer to them and advances `*pp` past them;
  // otherwise returns null and leaves `*pp` unchanged.
  uint8_t* GetDirectBufferForNBytesAndAdvance(int size, uint8_t** pp);

  // The stream's byte count as of `ptr`. Stream mode only.
  int64_t ByteCount(uint8_t* ptr) const;

  // Flushes and continues writing in the remaining part of the current
  // buffer.
  uint8_t* FlushAndResetBuffer(uint8_t* ptr);

  // ---------------------------------------------------------------------
  // Unchecked writers: the caller has made sure there is room.

  // A varint of an unsigned value.
  template <typename T>
  KESTRIUM_ALWAYS_INLINE static uint8_t* UnsafeVarint(T value, uint8_t* ptr) {
    static_assert(std::is_unsigned<T>::value,
                  "varints are written from unsigned values");
    while (value >= 0x80) {
      *ptr++ = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    *ptr++ = static_cast<uint8_t>(value);
    return ptr;
  }
  // A tag for `field_number` and `wire_type`.
  KESTRIUM_ALWAYS_INLINE static uint8_t* WriteTag(uint32_t field_number,
                                                  uint32_t wire_type,
                                                  uint8_t* ptr) {
    return UnsafeVarint((field_number << 3) | wire_type, ptr);
  }

 private:
  // The encoded size of a 32-bit varint.
  static int TagSize(uint32_t tag) {
    return static_cast<int>(
        (static_cast<uint32_t>(31 ^ __builtin_clz(tag | 1)) * 9 + 73) / 64);
  }
  // Copies the `n` (< 128) bytes of a short string. Runs of up to 16 bytes,
  // the common case of names and small values, take two overlapping loads
  // and stores instead of a library call; exactly `n` bytes are written.
  KESTRIUM_ALWAYS_INLINE static void CopyShort(uint8_t* dst, const char* src,
                                               size_t n) {
    if (KESTRIUM_PREDICT_FALSE(n > 16)) {
      std::memcpy(dst, src, n);
    } else if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
    } else if (n > 0) {
      // 1 to 3 bytes: the first, the middle and the last cover them all.
      const uint8_t first = static_cast<uint8_t>(src[0]);
      const uint8_t middle = static_cast<uint8_t>(src[n / 2]);
      const uint8_t last = static_cast<uint8_t>(src[n - 1]);
      dst[0] = first;
      dst[n / 2] = middle;
      dst[n - 1] = last;
    }
  }
  // Room left at `ptr`, counting the slop region.
  std::ptrdiff_t GetSize(uint8_t* ptr) const {
    return end_ + kSlopBytes - ptr;
  }

  friend class CodedOutputStream;  // starts in the buffer it pulls

  uint8_t* EnsureSpaceFallback(uint8_t* ptr);
  uint8_t* WriteRawFallback(const void* data, int size, uint8_t* ptr);
  // Moves to the next buffer and returns the new write pointer; `ptr`'s
  // overrun past `end_` is carried along by the caller.
  uint8_t* Next();
  // Moves finished bytes out of the patch buffer; returns the number of
  // unused bytes of the stream's current buffer, which then start at
  // `buffer_end_`.
  int Flush(uint8_t* ptr);
  uint8_t* SetInitialBuffer(void* data, int size);
  uint8_t* Error();

  uint8_t* end_;
  // In the patch buffer: where its bytes belong in the stream's buffer.
  // Null while writing directly into the stream's buffer.
  uint8_t* buffer_end_ = buffer_;
  uint8_t buffer_[2 * kSlopBytes];
  ZeroCopyOutputStream* stream_;
  bool had_error_ = false;
  bool aliasing_enabled_ = false;
  bool is_serialization_deterministic_;
};

// ============================================================================
// CodedOutputStream
// ============================================================================

// Writes the primitive encodings of the wire format to a
// `ZeroCopyOutputStream` (not owned), one call per value.
//
// Output errors are sticky and reported by `HasError()`; writes after an
// error are lost. The destructor (or `Trim`) hands the unused tail of the
// last buffer back to the stream, so the stream's byte count then equals the
// bytes written.
//
// The static `...ToArray` helpers write into memory the caller has sized.
class KESTRIUM_EXPORT CodedOutputStream {
 public:
  // Writes to `stream`. Pulls one buffer from it at once.
  explicit CodedOutputStream(ZeroCopyOutputStream* stream);

  CodedOutputStream(const CodedOutputStream&) = delete;
  CodedOutputStream& operator=(const CodedOutputStream&) = delete;

  ~CodedOutputStream();

  // Whether an output error has occurred.
  bool HasError() const { return impl_.HadError(); }

  // Hands the unused tail of the current buffer back to the stream.
  void Trim() { cur_ = impl_.Trim(cur_); }

  // Passes over `count` bytes of output (see `EpsCopyOutputStream::Skip`).
  bool Skip(int count) { return impl_.Skip(count, &cur_); }

  // Hands out the rest of the current buffer for direct writing; consume
  // what was written with `Skip`.
  bool GetDirectBufferPointer(void** data, int* size) {
    return impl_.GetDirectBufferPointer(data, size, &cur_);
  }

  // If `size` contiguous bytes are available, returns them and advances
  // past them; otherwise null.
  uint8_t* GetDirectBufferForNBytesAndAdvance(int size) {
    return impl_.GetDirectBufferForNBytesAndAdvance(size, &cur_);
  }

  // The bytes written through this object.
  int64_t ByteCount() const { return impl_.ByteCount(cur_) - start_count_; }

  // ---------------------------------------------------------------------
  // Writers

  void WriteRaw(const void* buffer, int size) {
    cur_ = impl_.WriteRaw(buffer, size, cur_);
  }
  // Like `WriteRaw`, but referenced rather than copied when aliasing is
  // enabled; the bytes must then outlive the stream's use of them.
  void WriteRawMaybeAliased(const void* data, int size) {
    cur_ = impl_.WriteRawPossiblyAliased(data, size, cur_);
  }
  void WriteString(absl::string_view str) {
    WriteRaw(str.data(), static_cast<int>(str.size()));
  }
  void WriteCord(const absl::Cord& cord) { cur_ = impl_.WriteCord(cord, cur_); }

  void WriteLittleEndian16(uint16_t value) {
    cur_ = WriteLittleEndian16ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteLittleEndian32(uint32_t value) {
    cur_ = WriteLittleEndian32ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteLittleEndian64(uint64_t value) {
    cur_ = WriteLittleEndian64ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteVarint32(uint32_t value) {
    cur_ = WriteVarint32ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteVarint64(uint64_t value) {
    cur_ = WriteVarint64ToArray(value, impl_.EnsureSpace(cur_));
  }
  // A signed 32-bit value sign-extended to 64 bits (10 bytes if negative).
  void WriteVarint32SignExtended(int32_t value) {
    WriteVarint64(static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  void WriteTag(uint32_t value) { WriteVarint32(value); }

  // ---------------------------------------------------------------------
  // Array writers: each writes at `target` and returns the position after.

  static uint8_t* WriteRawToArray(const void* buffer, int size,
                                  uint8_t* target) {
    if (size > 0) std::memcpy(target, buffer, static_cast<size_t>(size));
    return target + size;
  }
  static uint8_t* WriteStringToArray(absl::string_view str, uint8_t* target) {
    return WriteRawToArray(str.data(), static_cast<int>(str.size()), target);
  }
  // The string's length as a varint, then its bytes.
  static uint8_t* WriteStringWithSizeToArray(absl::string_view str,
                                             uint8_t* target);
  // The cord's bytes, chunk by chunk.
  static uint8_t* WriteCordToArray(const absl::Cord& cord, uint8_t* target);

  static uint8_t* WriteLittleEndian16ToArray(uint16_t value, uint8_t* target);
  static uint8_t* WriteLittleEndian32ToArray(uint32_t value, uint8_t* target);
  static uint8_t* WriteLittleEndian64ToArray(uint64_t value, uint8_t* target);
  static uint8_t* WriteVarint32ToArray(uint32_t value, uint8_t* target) {
    return EpsCopyOutputStream::UnsafeVarint(value, target);
  }
  static uint8_t* WriteVarint64ToArray(uint64_t value, uint8_t* target) {
    return EpsCopyOutputStream::UnsafeVarint(value, target);
  }
  // Non-negative values as the 32-bit varint they equal (no 64-bit
  // shifts); negative ones always take 10 bytes, written as independent
  // byte stores instead of a loop of nine dependent shifts.
  static uint8_t* WriteVarint32SignExtendedToArray(int32_t value,
                                                   uint8_t* target) {
    if (KESTRIUM_PREDICT_TRUE(value >= 0)) {
      return WriteVarint32ToArray(static_cast<uint32_t>(value), target);
    }
    const uint32_t u = static_cast<uint32_t>(value);
    target[0] = static_cast<uint8_t>(u | 0x80);
    target[1] = static_cast<uint8_t>((u >> 7) | 0x80);
    target[2] = static_cast<uint8_t>((u >> 14) | 0x80);
    target[3] = static_cast<uint8_t>((u >> 21) | 0x80);
    // Bits 28 to 31, then three bits of the sign extension.
    target[4] = static_cast<uint8_t>((u >> 28) | 0xF0);
    // Bits 35 to 62 are all ones; bit 63 ends the varint.
    target[5] = 0xFF;
    target[6] = 0xFF;
    target[7] = 0xFF;
    target[8] = 0xFF;
    target[9] = 0x01;
    return target + 10;
  }
  static uint8_t* WriteTagToArray(uint32_t value, uint8_t* target) {
    return WriteVarint32ToArray(value, target);
  }

  // ---------------------------------------------------------------------
  // Sizes

  // The encoded size of a varint: the number of 7-bit groups up to the
  // highest set bit (1 for 0).
  static size_t VarintSize32(uint32_t value) {
    return (static_cast<uint32_t>(31 ^ __builtin_clz(value | 1)) * 9 + 73) /
           64;
  }
  static size_t VarintSize64(uint64_t value) {
    return (static_cast<uint32_t>(63 ^ __builtin_clzll(value | 1)) * 9 + 73) /
           64;
  }
  // 10 for negative values, which are written sign-extended.
  static size_t VarintSize32SignExtended(int32_t value) {
    return VarintSize64(static_cast<uint64_t>(static_cast<int64_t>(value)));
  }

  // ---------------------------------------------------------------------
  // Options

  // Referenced rather than copied writes of large byte runs; takes effect
  // only if the stream supports aliasing.
  void EnableAliasing(bool enabled) { impl_.EnableAliasing(enabled); }

  // Whether maps and unknown fields are written in a canonical order.
  // Starts at the process default.
  void SetSerializationDeterministic(bool value) {
    impl_.SetSerializationDeterministic(value);
  }
  bool IsSerializationDeterministic() const {
    return impl_.IsSerializationDeterministic();
  }

  static bool IsDefaultSerializationDeterministic() {
    return default_serialization_deterministic_;
  }
  // Makes deterministic serialization the process default. There is no way
  // back.
  static void SetDefaultSerializationDeterministic() {
    default_serialization_deterministic_ = true;
  }

  // The deterministic flag given to every new output stream (false unless
  // changed at start-up).
  static bool default_serialization_deterministic_;

  // ---------------------------------------------------------------------
  // For serializers that write through the underlying buffer manager: take
  // the current pointer with `Cur`, write through `EpsCopy`, and store the
  // new pointer back with `SetCur`.
  uint8_t* Cur() const { return cur_; }
  void SetCur(uint8_t* ptr) { cur_ = ptr; }
  EpsCopyOutputStream* EpsCopy() { return &impl_; }

 private:
  uint8_t* cur_ = nullptr;  // set by impl_'s constructor
  EpsCopyOutputStream impl_;
  int64_t start_count_;
};

// ============================================================================
// Inline definitions
// ============================================================================

inline const uint8_t* CodedInputStream::ReadLittleEndian16FromArray(
    const uint8_t* buffer, uint16_t* value) {
  *value = static_cast<uint16_t>(buffer[0] | (buffer[1] << 8));
  return buffer + sizeof(*value);
}

inline const uint8_t* CodedInputStream::ReadLittleEndian32FromArray(
    const uint8_t* buffer, uint32_t* value) {
#if defined(KESTRIUM_LITTLE_ENDIAN)
  std::memcpy(value, buffer, sizeof(*value));
#else
  *value = static_cast<uint32_t>(buffer[0]) |
           (static_cast<uint32_t>(buffer[1]) << 8) |
           (static_cast<uint32_t>(buffer[2]) << 16) |
           (static_cast<uint32_t>(buffer[3]) << 24);
#endif
  return buffer + sizeof(*value);
}

inline const uint8_t* CodedInputStream::ReadLittleEndian64FromArray(
    const uint8_t* buffer, uint64_t* value) {
#if defined(KESTRIUM_LITTLE_ENDIAN)
  std::memcpy(value, buffer, sizeof(*value));
#else
  uint32_t low, high;
  ReadLittleEndian32FromArray(buffer, &low);
  ReadLittleEndian32FromArray(buffer + 4, &high);
  *value = (static_cast<uint64_t>(high) << 32) | low;
#endif
  return buffer + sizeof(*value);
}

inline bool CodedInputStream::ReadLittleEndian16(uint16_t* value) {
  if (KESTRIUM_PREDICT_TRUE(BufferSize() >= 2)) {
    buffer_ = ReadLittleEndian16FromArray(buffer_, value);
    return true;
  }
  return ReadLittleEndian16Fallback(value);
}

inline bool CodedInputStream::ReadLittleEndian32(uint32_t* value) {
  if (KESTRIUM_PREDICT_TRUE(BufferSize() >= 4)) {
    buffer_ = ReadLittleEndian32FromArray(buffer_, value);
    return true;
  }
  return ReadLittleEndian32Fallback(value);
}

inline bool CodedInputStream::ReadLittleEndian64(uint64_t* value) {
  if (KESTRIUM_PREDICT_TRUE(BufferSize() >= 8)) {
    buffer_ = ReadLittleEndian64FromArray(buffer_, value);
    return true;
  }
  return ReadLittleEndian64Fallback(value);
}

inline bool CodedInputStream::ReadVarint32(uint32_t* value) {
  uint32_t first = 0;
  if (KESTRIUM_PREDICT_TRUE(buffer_ < buffer_end_)) {
    first = *buffer_;
    if (first < 0x80) {
      *value = first;
      Advance(1);
      return true;
    }
  }
  const int64_t result = ReadVarint32Fallback(first);
  *value = static_cast<uint32_t>(result);
  return result >= 0;
}

inline bool CodedInputStream::ReadVarint64(uint64_t* value) {
  if (KESTRIUM_PREDICT_TRUE(buffer_ < buffer_end_) && *buffer_ < 0x80) {
    *value = *buffer_;
    Advance(1);
    return true;
  }
  const std::pair<uint64_t, bool> p = ReadVarint64Fallback();
  *value = p.first;
  return p.second;
}

inline bool CodedInputStream::ReadVarintSizeAsInt(int* value) {
  if (KESTRIUM_PREDICT_TRUE(buffer_ < buffer_end_) && *buffer_ < 0x80) {
    *value = *buffer_;
    Advance(1);
    return true;
  }
  *value = ReadVarintSizeAsIntFallback();
  return *value >= 0;
}

inline uint32_t CodedInputStream::ReadTagNoLastTag() {
  uint32_t first = 0;
  if (KESTRIUM_PREDICT_TRUE(buffer_ < buffer_end_)) {
    first = *buffer_;
    if (first < 0x80) {
      Advance(1);
      return first;
    }
  }
  return ReadTagFallback(first);
}

inline bool CodedInputStream::ExpectNextTag(uint32_t expected) {
  if (expected < (1u << 7)) {
    if (KESTRIUM_PREDICT_TRUE(buffer_ < buffer_end_) && *buffer_ == expected) {
      Advance(1);
      return true;
    }
    return false;
  }
  if (expected < (1u << 14)) {
    if (KESTRIUM_PREDICT_TRUE(BufferSize() >= 2) &&
        buffer_[0] == static_cast<uint8_t>(expected | 0x80) &&
        buffer_[1] == static_cast<uint8_t>(expected >> 7)) {
      Advance(2);
      return true;
    }
    return false;
  }
  return false;
}

inline const uint8_t* CodedInputStream::ExpectTagFromArray(
    const uint8_t* buffer, uint32_t expected) {
  if (expected < (1u << 7)) {
    if (buffer[0] == expected) return buffer + 1;
  } else if (expected < (1u << 14)) {
    if (buffer[0] == static_cast<uint8_t>(expected | 0x80) &&
        buffer[1] == static_cast<uint8_t>(expected >> 7)) {
      return buffer + 2;
    }
  }
  return nullptr;
}

inline bool CodedInputStream::ExpectEndOfInput() {
  if (buffer_ == buffer_end_ &&
      (buffer_size_after_limit_ != 0 || total_bytes_read_ == current_limit_)) {
    last_tag_ = 0;
    legitimate_message_end_ = true;
    return true;
  }
  return false;
}

inline uint8_t* CodedOutputStream::WriteLittleEndian16ToArray(
    uint16_t value, uint8_t* target) {
  target[0] = static_cast<uint8_t>(value);
  target[1] = static_cast<uint8_t>(value >> 8);
  return target + sizeof(value);
}

inline uint8_t* CodedOutputStream::WriteLittleEndian32ToArray(
    uint32_t value, uint8_t* target) {
#if defined(KESTRIUM_LITTLE_ENDIAN)
  std::memcpy(target, &value, sizeof(value));
#else
  target[0] = static_cast<uint8_t>(value);
  target[1] = static_cast<uint8_t>(value >> 8);
  target[2] = static_cast<uint8_t>(value >> 16);
  target[3] = static_cast<uint8_t>(value >> 24);
#endif
  return target + sizeof(value);
}

inline uint8_t* CodedOutputStream::WriteLittleEndian64ToArray(
    uint64_t value, uint8_t* target) {
#if defined(KESTRIUM_LITTLE_ENDIAN)
  std::memcpy(target, &value, sizeof(value));
#else
  WriteLittleEndian32ToArray(static_cast<uint32_t>(value), target);
  WriteLittleEndian32ToArray(static_cast<uint32_t>(value >> 32), target + 4);
#endif
  return target + sizeof(value);
}

inline uint8_t* CodedOutputStream::WriteStringWithSizeToArray(
    absl::string_view str, uint8_t* target) {
  target = WriteVarint32ToArray(static_cast<uint32_t>(str.size()), target);
  return WriteStringToArray(str, target);
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_CODED_STREAM_H_
