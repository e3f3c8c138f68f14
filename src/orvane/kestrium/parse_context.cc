/*
 * Supplies a wire-format parser with bytes from a flat buffer or a chunked stream, so that a field
 * may be read up to 16 slop bytes past `buffer_end_` before a new buffer is needed. `InitFrom`
 * sets up the first buffer; when parsing crosses its end, `DoneFallback` calls `NextBuffer`, which
 * bridges two buffers by joining their bytes in the patch buffer `buffer_`. `limit_` is counted
 * from `buffer_end_`, so whoever moves `buffer_end_` must adjust `limit_` and `limit_end_` too.
 * Strings, cords, arrays and UTF-8 checks that span buffers are read piece by piece, and the
 * unknown-field and packed parsers at the end build on those reads. A null pointer reports failure
 * to the caller.
 */
#include "orvane/kestrium/parse_context.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/utf8_validity_internal.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

// One unsigned comparison covers both ends: a `p` below `begin` wraps to a huge difference and
// fails. The far end is included, so a pointer just past the last byte still counts as inside.
bool InRange(const char* p, const char* begin, size_t size) {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(begin) <=
         size;
}

// Whether the fields at `begin + overrun` provably end the message within
// the 16 bytes at `begin`: a 0 tag, or an end-group tag that closes the
// outermost group being parsed. Anything that cannot be decided from these
// bytes alone counts as "not provably".
bool ParseEndsInSlopRegion(const char* begin, int overrun, int depth) {
  const char* ptr = begin + overrun;
  const char* end = begin + EpsCopyInputStream::kSlopBytes;
  while (ptr < end) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    // Bytes from `end` on are leftovers in the patch buffer, so a tag that runs into them decides
    // nothing.
    if (ptr == nullptr || ptr > end) return false;
    if (tag == 0) return true;
    switch (tag & 7) {
      case 0: {
        uint64_t value;
        ptr = VarintParse(ptr, &value);
        if (ptr == nullptr) return false;
        break;
      }
      case 1:
        ptr += 8;
        break;
      case 2: {
        const int size = ReadSize(&ptr);
        // A payload that reaches past the 16 bytes hides whatever follows it, so the answer is no.
        if (ptr == nullptr || size > end - ptr) return false;
        ptr += size;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        // With `depth` 0, the first end-group tag without a start-group tag in these bytes drops
        // the count to -1 and ends the parse. With `depth` 1 it takes two such tags.
        if (--depth < 0) return true;
        break;
      case 5:
        ptr += 4;
        break;
      default:
        return false;
    }
  }
  // The fields used up the 16 bytes without a terminator, so more input has to be pulled.
  return false;
}

// Validates UTF-8 that arrives in pieces, carrying an unfinished character
// (at most 3 bytes) from one piece to the next.
class Utf8Checker {
 public:
  // Feeds the next `n` bytes; false once the input is known to be invalid.
  bool Feed(const char* p, size_t n) {
    // Complete the held character first. If the piece before ended in E2, a three-byte lead,
    // `want` is 3 - 1 = 2; a piece of one byte leaves `pending_` at 2 and the next byte completes
    // it.
    if (pending_ > 0) {
      const size_t want = static_cast<size_t>(SequenceLength(buf_[0])) -
                          static_cast<size_t>(pending_);
      const size_t take = std::min(want, n);
      std::memcpy(buf_ + pending_, p, take);
      pending_ += static_cast<int>(take);
      p += take;
      n -= take;
      if (take < want) return true;  // still unfinished
      if (!utf8scan_IsValid(buf_, static_cast<size_t>(pending_))) {
        // `pending_` is left as it is here, so a checker that has returned false must not be fed
        // again.
        return false;
      }
      pending_ = 0;
    }
    const size_t prefix = utf8scan_ValidPrefix(p, n);
    if (prefix == n) return true;
    const size_t rest = n - prefix;
    const int length = SequenceLength(p[prefix]);
    // Only a lead byte whose character is cut off by the end of the piece
    // may still turn out valid.
    if (length == 0 || rest >= static_cast<size_t>(length)) return false;
    // The held bytes are not fully checked yet: E2 41 at the end of a piece is kept as well, and
    // is rejected when a third byte arrives or, at the end of input, because `Finished` is false.
    std::memcpy(buf_, p + prefix, rest);
    pending_ = static_cast<int>(rest);
    return true;
  }

  // True if no character is left unfinished.
  bool Finished() const { return pending_ == 0; }

 private:
  // Length of a character by its lead byte, or 0 for a byte that cannot start a multi-byte one:
  // continuation bytes, C0, C1 and F5 upward. ASCII gives 0 too, but is not looked up here because
  // it belongs to the valid prefix.
  static int SequenceLength(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0xC2 && u <= 0xDF) return 2;
    if (u >= 0xE0 && u <= 0xEF) return 3;
    if (u >= 0xF0 && u <= 0xF4) return 4;
    return 0;
  }

  char buf_[4] = {};
  // While this is above 0, `buf_[0]` is a lead byte and `buf_` holds this many bytes of its
  // character.
  int pending_ = 0;
};

// Writes seven bits at a time, lowest first, with the top bit set on all bytes but the last: 300
// becomes AC 02. The caller provides room for up to 10 bytes and gets back the end of the output.
char* EncodeVarint(uint64_t value, char* p) {
  while (value >= 0x80) {
    *p++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  return p;
}

// Shifting instead of copying memory gives little-endian output on a host of either byte order.
char* EncodeFixed(uint64_t value, int bytes, char* p) {
  for (int i = 0; i < bytes; ++i) *p++ = static_cast<char>(value >> (8 * i));
  return p;
}

void AppendVarint(uint64_t value, std::string* s) {
  // 64 bits in groups of seven need at most 10 bytes.
  char buf[10];
  s->append(buf, static_cast<size_t>(EncodeVarint(value, buf) - buf));
}

// Appends a tag and a value in one go.
void AppendTagAndVarint(uint32_t tag, uint64_t value, std::string* s) {
  // Five bytes for a 32-bit tag plus ten for the value.
  char buf[15];
  char* p = EncodeVarint(tag, buf);
  p = EncodeVarint(value, p);
  s->append(buf, static_cast<size_t>(p - buf));
}

void AppendTagAndFixed(uint32_t tag, uint64_t value, int bytes,
                       std::string* s) {
  // Five bytes for the tag plus at most eight for the value.
  char buf[13];
  char* p = EncodeVarint(tag, buf);
  p = EncodeFixed(value, bytes, p);
  s->append(buf, static_cast<size_t>(p - buf));
}

// Keeps unknown fields of lite messages as wire bytes, or only skips them
// when there is no string.
class UnknownFieldLiteParserHelper {
 public:
  // The string is borrowed and must outlive the helper; null selects skipping.
  explicit UnknownFieldLiteParserHelper(std::string* unknown)
      : unknown_(unknown) {}

  void AddVarint(uint32_t number, uint64_t value) {
    if (unknown_ == nullptr) return;
    AppendTagAndVarint(number << 3, value, unknown_);
  }
  void AddFixed64(uint32_t number, uint64_t value) {
    if (unknown_ == nullptr) return;
    AppendTagAndFixed((number << 3) | 1, value, 8, unknown_);
  }
  void AddFixed32(uint32_t number, uint32_t value) {
    if (unknown_ == nullptr) return;
    AppendTagAndFixed((number << 3) | 5, value, 4, unknown_);
  }
  const char* ParseLengthDelimited(uint32_t number, const char* ptr,
                                   ParseContext* ctx) {
    const int size = ReadSize(&ptr);
    if (ptr == nullptr) return nullptr;
    // Even when nothing is kept, the payload must be stepped over so that parsing resumes at the
    // next tag.
    if (unknown_ == nullptr) return ctx->Skip(ptr, size);
    // The tag and size are written before the payload is read, so a failed read leaves a partial
    // record in the string.
    AppendTagAndVarint((number << 3) | 2, static_cast<uint32_t>(size),
                       unknown_);
    return ctx->AppendString(ptr, size, unknown_);
  }
  const char* ParseGroup(uint32_t number, const char* ptr, ParseContext* ctx) {
    const uint32_t start_tag = (number << 3) | 3;
    if (unknown_ != nullptr) AppendVarint(start_tag, unknown_);
    std::string* unknown = unknown_;
    // The group body goes through `UnknownGroupLiteParse`, which builds a new helper on the same
    // string, so nested groups recurse through here and append in wire order.
    ptr = ctx->ParseGroupInlined(ptr, start_tag, [unknown, ctx](const char* p) {
      return UnknownGroupLiteParse(unknown, p, ctx);
    });
    if (ptr != nullptr && unknown_ != nullptr) {
      // Wire type 3 opens a group and 4 closes it, so adding 1 gives the matching end tag: for
      // field 1, 11 and 12. It is left out if the body failed to parse.
      AppendVarint(start_tag + 1, unknown_);
    }
    return ptr;
  }

 private:
  std::string* unknown_;
};

}  // namespace

// ============================================================================
// Setup

SerialArena* ParseContext::CacheSerialArena(Arena* arena) {
  // The three cached fields describe one arena and must change together. `arena` is dereferenced,
  // so it must not be null.
  cached_serial_arena_ = arena->impl().GetSerialArena();
  cached_arena_ = arena;
  cached_arena_id_ = arena->impl().tag_and_id();
  return cached_serial_arena_;
}

// Over 16 bytes, input is parsed in place with `buffer_end_` 16 bytes before its end: for 100
// bytes it sits at offset 84 and `limit_` is 16. Shorter input is copied to the patch buffer,
// because reads may run past its end and the caller's memory may stop there.
const char* EpsCopyInputStream::InitFrom(absl::string_view flat) {
  zcis_ = nullptr;
  overall_limit_ = 0;
  const size_t size = flat.size();
  if (size > static_cast<size_t>(kSlopBytes)) {
    limit_ = kSlopBytes;
    limit_end_ = buffer_end_ = flat.data() + size - kSlopBytes;
    next_chunk_ = buffer_;
    if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
    return flat.data();
  }
  if (size > 0) std::memcpy(buffer_, flat.data(), size);
  limit_ = 0;
  limit_end_ = buffer_end_ = buffer_ + size;
  next_chunk_ = nullptr;
  if (aliasing_ == kOnPatch) {
    // The bytes now sit in `buffer_`, so the distance to the caller's copy is kept for
    // `AliasedPointer` to add back.
    aliasing_ = reinterpret_cast<uintptr_t>(flat.data()) -
                reinterpret_cast<uintptr_t>(buffer_);
  }
  return buffer_;
}

// Reads `overall_limit_`, so that must be set beforehand. An empty stream leaves `next_chunk_`
// null, which makes the next refill report the end of input.
const char* EpsCopyInputStream::InitFrom(io::ZeroCopyInputStream* stream) {
  zcis_ = stream;
  limit_ = INT_MAX;
  const void* data;
  if (overall_limit_ > 0 && StreamNext(&data)) {
    if (size_ > kSlopBytes) {
      const char* ptr = static_cast<const char*>(data);
      // `limit_` counts from `buffer_end_`, not from the start: a 100-byte buffer takes 84 off it.
      limit_ -= size_ - kSlopBytes;
      limit_end_ = buffer_end_ = ptr + size_ - kSlopBytes;
      next_chunk_ = buffer_;
      if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
      return ptr;
    }
    // A short first buffer goes to the end of the patch buffer, in the slop
    // position: the first `Done` moves it to the front and pulls more.
    limit_end_ = buffer_end_ = buffer_ + kSlopBytes;
    next_chunk_ = buffer_;
    char* ptr = buffer_ + kPatchBufferSize - size_;
    std::memcpy(ptr, data, static_cast<size_t>(size_));
    return ptr;
  }
  overall_limit_ = 0;
  next_chunk_ = nullptr;
  size_ = 0;
  limit_end_ = buffer_end_ = buffer_;
  return buffer_;
}

const char* EpsCopyInputStream::InitFrom(io::ZeroCopyInputStream* stream,
                                         int limit) {
  // A limit of -1 leaves `overall_limit_` as it was; other negative values become 0, so nothing is
  // pulled.
  if (limit == -1) return InitFrom(stream);
  if (limit < 0) limit = 0;
  overall_limit_ = limit;
  const char* ptr = InitFrom(stream);
  limit_ = limit - static_cast<int>(buffer_end_ - ptr);
  // When the limit falls inside the first buffer, `limit_` is negative. With limit 50 and a
  // 100-byte buffer it is 50 - 84 = -34, which puts `limit_end_` 50 bytes after `ptr`.
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return ptr;
}

// Pulls the next non-empty buffer and records its length in `size_`. `overall_limit_` may drop
// below 0, since a stream buffer can reach past the limit.
bool EpsCopyInputStream::StreamNext(const void** data) {
  int buffer_size;
  while (zcis_->Next(data, &buffer_size)) {
    KESTRIUM_CHECK(buffer_size >= 0);
    overall_limit_ -= buffer_size;
    if (buffer_size > 0) {
      size_ = buffer_size;
      return true;
    }
  }
  // After a failed `Next` nothing may be handed back.
  size_ = 0;
  return false;
}

// Undoes the part of `StreamNext`'s accounting that covers the returned bytes, so they can be
// pulled and counted again.
void EpsCopyInputStream::StreamBackUp(int count) {
  zcis_->BackUp(count);
  overall_limit_ += count;
}

// Returns the bytes after `ptr` to the stream and reports how many. With a 100-byte last buffer
// and `ptr` 3 bytes past `buffer_end_` in the patch buffer, 97 go back. Bytes of an earlier buffer
// cannot be returned.
int EpsCopyInputStream::BackUp(const char* ptr) {
  if (zcis_ == nullptr || ptr == nullptr) return 0;
  int count;
  if (next_chunk_ != nullptr && next_chunk_ != buffer_) {
    // The patch buffer holds the first bytes of the stream's last buffer,
    // which starts at `buffer_end_`.
    count = size_ - (std::max)(0, static_cast<int>(ptr - buffer_end_));
  } else {
    // The stream's last buffer ends where the bytes held end.
    count = (std::min)(size_, BytesAvailable(ptr));
  }
  // Makes a second call return 0 instead of handing the same bytes back twice.
  size_ = 0;
  if (count <= 0) return 0;
  StreamBackUp(count);
  return count;
}

// ============================================================================
// Moving between buffers

std::pair<const char*, bool> EpsCopyInputStream::DoneFallback(int overrun,
                                                              int depth) {
  // Past the limit, or further into the slop than any field read may go.
  if (KESTRIUM_PREDICT_FALSE(overrun > limit_ || overrun > kSlopBytes)) {
    return {nullptr, true};
  }
  // `overrun` is how far the parse position lies past `buffer_end_`. The result pairs the new
  // position with a done flag; null with true means an error.
  KESTRIUM_DCHECK(overrun >= 0 && limit_ > 0);
  const char* ptr;
  do {
    const char* p = NextBuffer(overrun, depth);
    if (p == nullptr) {
      // End of input: fine only exactly at the end.
      if (KESTRIUM_PREDICT_FALSE(overrun != 0)) return {nullptr, true};
      limit_end_ = buffer_end_;
      SetEndOfStream();
      return {buffer_end_, true};
    }
    // `p` is the old `buffer_end_` position in its new place, so the limit shrinks by the distance
    // from there to the new `buffer_end_`.
    limit_ -= static_cast<int>(buffer_end_ - p);
    ptr = p + overrun;
    // A short stream buffer may not cover the overrun. With an overrun of 5 and 3 new bytes,
    // `buffer_end_` advances by 3, the overrun becomes 2 and the loop pulls again.
    overrun = static_cast<int>(ptr - buffer_end_);
  } while (overrun >= 0);
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return {ptr, false};
}

// Steps to the next buffer from exactly `buffer_end_`. The depth of -1 turns off the look for an
// end of message, so more input is pulled even if the slop bytes hold a terminator.
const char* EpsCopyInputStream::Next() {
  const char* p = NextBuffer(0, -1);
  if (p == nullptr) return nullptr;
  limit_ -= static_cast<int>(buffer_end_ - p);
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return p;
}

// Returns where the old `buffer_end_` position now lies, or null when the input is used up. It
// moves `buffer_end_` but not `limit_`, which the caller must adjust.
const char* EpsCopyInputStream::NextBuffer(int overrun, int depth) {
  if (next_chunk_ == nullptr) return nullptr;
  if (next_chunk_ != buffer_) {
    // The patch buffer already holds this buffer's first 16 bytes; read the
    // rest in place.
    KESTRIUM_DCHECK(size_ > kSlopBytes);
    const char* res = next_chunk_;
    buffer_end_ = next_chunk_ + size_ - kSlopBytes;
    next_chunk_ = buffer_;
    if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
    return res;
  }
  // Move the slop bytes to the front of the patch buffer and put the start
  // of the next stream buffer behind them.
  std::memmove(buffer_, buffer_end_, kSlopBytes);
  // Looking for a terminator first avoids asking the stream for data beyond the end of the
  // message.
  if (overall_limit_ > 0 &&
      (depth < 0 || !ParseEndsInSlopRegion(buffer_, overrun, depth))) {
    const void* data;
    if (StreamNext(&data)) {
      if (size_ > kSlopBytes) {
        std::memcpy(buffer_ + kSlopBytes, data, kSlopBytes);
        // Marks that the rest of this buffer is to be read in place. The first 16 bytes are copied
        // so that a field can run across the seam.
        next_chunk_ = static_cast<const char*>(data);
        buffer_end_ = buffer_ + kSlopBytes;
      } else {
        std::memcpy(buffer_ + kSlopBytes, data, static_cast<size_t>(size_));
        next_chunk_ = buffer_;
        buffer_end_ = buffer_ + size_;
      }
      if (aliasing_ >= kNoDelta) aliasing_ = kOnPatch;
      return buffer_;
    }
    overall_limit_ = 0;
  }
  // The input ends with the slop bytes now at the front of the patch buffer.
  if (aliasing_ == kNoDelta && zcis_ == nullptr) {
    // `buffer_end_` still points into the flat input, where the moved bytes came from, so the
    // delta must be taken before it is reassigned below.
    aliasing_ = reinterpret_cast<uintptr_t>(buffer_end_) -
                reinterpret_cast<uintptr_t>(buffer_);
  } else if (aliasing_ >= kNoDelta) {
    aliasing_ = kOnPatch;
  }
  // Null makes the next call report the end of input.
  next_chunk_ = nullptr;
  buffer_end_ = buffer_ + kSlopBytes;
  return buffer_;
}

// ============================================================================
// Runs of bytes

const char* EpsCopyInputStream::ReadStringFallback(const char* ptr, int size,
                                                   std::string* s) {
  s->clear();
  return AppendStringFallback(ptr, size, s);
}

const char* EpsCopyInputStream::AppendStringFallback(const char* ptr, int size,
                                                     std::string* s) {
  if (size < 0 || size > BytesUntilLimit(ptr)) return nullptr;
  // Flat input holds every byte up to the limit, so reserving is safe there.
  // A stream may end long before a forged length, so its string only grows
  // as the bytes arrive.
  if (zcis_ == nullptr) {
    // The cap also keeps a very large length from being reserved in one step; the string grows
    // past it as needed.
    s->reserve(s->size() + static_cast<size_t>((std::min)(
                               size, kMaxStringBytesToReserve)));
  }
  return AppendSize(ptr, size, [s](const char* p, int n) {
    s->append(p, static_cast<size_t>(n));
  });
}

const char* EpsCopyInputStream::ReadMicroStringFallback(
    const char* ptr, int size, MicroString* str, Arena* arena,
    size_t inline_capacity) {
  // The limit is checked before storage is prepared, so an impossible length allocates nothing.
  if (size < 0 || size > BytesUntilLimit(ptr)) {
    str->Clear();
    return nullptr;
  }
  if (size > kMaxStringBytesToReserve) {
    // Too large to trust the length with one allocation: the string grows
    // with the bytes that actually arrive.
    std::string value;
    ptr = AppendStringFallback(ptr, size, &value);
    if (ptr == nullptr) {
      str->Clear();
      return nullptr;
    }
    str->SetString(std::move(value), arena, inline_capacity);
    return ptr;
  }
  char* dst = str->PrepareForOverwrite(static_cast<size_t>(size), arena,
                                       inline_capacity);
  if (size <= BytesAvailable(ptr)) {
    if (size != 0) std::memcpy(dst, ptr, static_cast<size_t>(size));
    return ptr + size;
  }
  // `dst` is captured by reference so that it moves on from piece to piece.
  ptr = AppendSize(ptr, size, [&dst](const char* p, int n) {
    std::memcpy(dst, p, static_cast<size_t>(n));
    dst += n;
  });
  // The input ended early and part of the prepared storage was not filled, so the value is
  // dropped.
  if (ptr == nullptr) str->Clear();
  return ptr;
}

// `out` must have room for `size` bytes. On failure it may already hold the first pieces.
const char* EpsCopyInputStream::ReadArray(const char* ptr, int size,
                                          void* out) {
  if (size < 0) return nullptr;
  char* dst = static_cast<char*>(out);
  if (size <= BytesAvailable(ptr)) {
    std::memcpy(dst, ptr, static_cast<size_t>(size));
    return ptr + size;
  }
  if (size > BytesUntilLimit(ptr)) return nullptr;
  return AppendSize(ptr, size, [&dst](const char* p, int n) {
    std::memcpy(dst, p, static_cast<size_t>(n));
    dst += n;
  });
}

const char* EpsCopyInputStream::ReadCord(const char* ptr, int size,
                                         absl::Cord* cord) {
  if (size < 0 || size > BytesUntilLimit(ptr)) return nullptr;
  if (size <= BytesAvailable(ptr)) {
    *cord = absl::string_view(ptr, static_cast<size_t>(size));
    return ptr + size;
  }
  // Flat input has no stream to ask, and a small value is cheaper to copy in pieces than to hand
  // back and read again.
  if (zcis_ == nullptr || size < kMaxCordBytesToCopy) {
    cord->Clear();
    return AppendSize(ptr, size, [cord](const char* p, int n) {
      cord->Append(absl::string_view(p, static_cast<size_t>(n)));
    });
  }
  return ReadCordFromStream(ptr, size, cord);
}

const char* EpsCopyInputStream::ReadCordFromStream(const char* ptr, int size,
                                                   absl::Cord* cord) {
  // Only called when the value reaches past the bytes held.
  if (next_chunk_ == nullptr) return nullptr;
  // Taken before bytes are handed back and `buffer_end_` moves, since the limit can no longer be
  // worked out from `ptr` afterwards.
  const int64_t until_limit = BytesUntilLimit(ptr);
  cord->Clear();
  int remaining = size;
  if (!InRange(ptr, buffer_, kPatchBufferSize)) {
    // Reading a stream buffer in place: hand its unread tail back.
    StreamBackUp(static_cast<int>(buffer_end_ + kSlopBytes - ptr));
  } else if (next_chunk_ == buffer_) {
    // Everything pulled so far is in the patch buffer: take it as it is.
    const int held = BytesAvailable(ptr);
    cord->Append(absl::string_view(ptr, static_cast<size_t>(held)));
    remaining -= held;
  } else if (ptr < buffer_end_) {
    // The bytes before `buffer_end_` belong to an earlier stream buffer
    // that can no longer be handed back; the stream's last buffer can.
    const int earlier = static_cast<int>(buffer_end_ - ptr);
    cord->Append(absl::string_view(ptr, static_cast<size_t>(earlier)));
    remaining -= earlier;
    StreamBackUp(size_);
  } else {
    // `ptr` is inside the copied start of the stream's last buffer: with `size_` 100 and `ptr` 4
    // bytes past `buffer_end_`, 96 bytes go back.
    StreamBackUp(size_ - static_cast<int>(ptr - buffer_end_));
  }
  // What was pulled is now handed back or copied to the cord, so a later `BackUp` must not return
  // it again, even if this read fails.
  size_ = 0;
  if (remaining > overall_limit_) return nullptr;
  absl::Cord tail;
  const bool ok = zcis_->ReadCord(&tail, remaining);
  // The stream's own read bypasses `StreamNext`, so its bytes are counted here.
  overall_limit_ -= remaining;
  if (!ok) return nullptr;
  cord->Append(std::move(tail));
  return ResumeFromStream(until_limit - size);
}

// Starts afresh at the stream's current position, after bytes were read around the buffers. The
// old `limit_` is useless by then, so it is rebuilt from the distance to the limit: 4000 bytes
// left and a new 100-byte buffer give 4000 - 84 = 3916.
const char* EpsCopyInputStream::ResumeFromStream(int64_t bytes_until_limit) {
  const void* data;
  const char* ptr;
  if (overall_limit_ > 0 && StreamNext(&data)) {
    if (size_ > kSlopBytes) {
      ptr = static_cast<const char*>(data);
      buffer_end_ = ptr + size_ - kSlopBytes;
      if (aliasing_ != kNoAliasing) aliasing_ = kNoDelta;
    } else {
      // Same slop position as in `InitFrom`: a 5-byte buffer starts 11 bytes past `buffer_end_`,
      // so the next refill moves it to the front.
      char* dst = buffer_ + kPatchBufferSize - size_;
      std::memcpy(dst, data, static_cast<size_t>(size_));
      ptr = dst;
      buffer_end_ = buffer_ + kSlopBytes;
      if (aliasing_ >= kNoDelta) aliasing_ = kOnPatch;
    }
    next_chunk_ = buffer_;
  } else {
    overall_limit_ = 0;
    next_chunk_ = nullptr;
    ptr = buffer_end_ = buffer_;
  }
  // The parse position moved forward, so the limit only comes closer and
  // still fits in 32 bits.
  const int64_t limit = bytes_until_limit + (ptr - buffer_end_);
  KESTRIUM_DCHECK(limit >= 0 && limit <= INT_MAX);
  limit_ = static_cast<int>(limit);
  limit_end_ = buffer_end_ + (std::min)(0, limit_);
  return ptr;
}

// Invalid text is reported through `valid` while the returned pointer still steps past the value;
// null means that the bytes could not be read. On null, `valid` is not set.
const char* EpsCopyInputStream::VerifyUTF8(const char* ptr, int size,
                                           bool* valid) {
  if (size < 0) return nullptr;
  if (size <= BytesAvailable(ptr)) {
    // All in one piece: nothing to carry across seams.
    *valid = IsValidUtf8(ptr, static_cast<size_t>(size));
    return ptr + size;
  }
  if (size > BytesUntilLimit(ptr)) return nullptr;
  Utf8Checker checker;
  bool ok = true;
  auto check = [&checker, &ok](const char* p, int n) {
    // After a failure the remaining pieces are passed over unchecked, because the position must
    // still reach the end of the value.
    if (ok) ok = checker.Feed(p, static_cast<size_t>(n));
  };
  const char* res = AppendSize(ptr, size, check);
  if (res == nullptr) return nullptr;
  *valid = ok && checker.Finished();
  return res;
}

// Maps a parse position to the same byte in memory that outlives the patch buffer, or null if
// there is none and the caller has to copy. In-place positions map to themselves.
const char* EpsCopyInputStream::AliasedPointer(const char* ptr) const {
  if (aliasing_ == kNoAliasing) return nullptr;
  if (!InRange(ptr, buffer_, kPatchBufferSize)) {
    return aliasing_ == kNoDelta ? ptr : nullptr;
  }
  // Values above `kNoDelta` are real distances; at or below it, patch buffer bytes have no known
  // origin.
  if (aliasing_ <= kNoDelta) return nullptr;
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(ptr) +
                                       aliasing_);
}

// ============================================================================
// Free helpers

const char* ReadArenaString(const char* ptr, ArenaStringPtr* field,
                            Arena* arena, ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  return ctx->ReadString(ptr, size, field->MutableNoCopy(arena));
}

// Wire type 0 leaves the low three bits empty: field 2 with value 300 is written as 10 AC 02.
void WriteVarint(uint32_t number, uint64_t value, std::string* s) {
  AppendTagAndVarint(number << 3, value, s);
}

void WriteLengthDelimited(uint32_t number, absl::string_view value,
                          std::string* s) {
  AppendTagAndVarint((number << 3) | 2, value.size(), s);
  s->append(value.data(), value.size());
}

const char* InlineGreedyStringParser(std::string* s, const char* ptr,
                                     ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  return ctx->ReadString(ptr, size, s);
}

bool VerifyUTF8(absl::string_view value, const char* field_name) {
  return WireFormatLite::VerifyUtf8String(
      value.data(), static_cast<int>(value.size()), WireFormatLite::kParsing,
      field_name == nullptr ? absl::string_view() : field_name);
}

// `FieldParser` picks the helper method by the tag's wire type. With a null `unknown` the field is
// skipped.
const char* UnknownFieldParse(uint32_t tag, std::string* unknown,
                              const char* ptr, ParseContext* ctx) {
  UnknownFieldLiteParserHelper helper(unknown);
  return FieldParser(tag, helper, ptr, ctx);
}

// Handles a run of fields rather than one; the helper's `ParseGroup` comes back here for nested
// groups.
const char* UnknownGroupLiteParse(std::string* unknown, const char* ptr,
                                  ParseContext* ctx) {
  UnknownFieldLiteParserHelper helper(unknown);
  return WireFormatParser(helper, ptr, ctx);
}

// ============================================================================
// Packed parsers

namespace {

// Shared body of the packed varint parsers. `object` is untyped, so `T` must match the element
// type of the field behind it; a wrong pair compiles. The length prefix is left for
// `ReadPackedVarint`, and values are appended to those already present.
template <typename T, typename Convert>
const char* PackedVarintInto(void* object, const char* ptr, ParseContext* ctx,
                             Convert convert) {
  auto* field = static_cast<RepeatedField<T>*>(object);
  return ctx->ReadPackedVarint(
      ptr, [field, convert](uint64_t value) { field->Add(convert(value)); });
}

// Unlike the varint version, this reads the length prefix itself and passes the size on. The same
// rule on matching `T` to `object` applies.
template <typename T>
const char* PackedFixedInto(void* object, const char* ptr, ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  return ctx->ReadPackedFixed(ptr, size, static_cast<RepeatedField<T>*>(object));
}

}  // namespace

// Keeps the low 32 bits, which restores negative values sent as 64-bit varints: 0xFFFFFFFFFFFFFFFF
// becomes -1.
const char* PackedInt32Parser(void* object, const char* ptr,
                              ParseContext* ctx) {
  return PackedVarintInto<int32_t>(
      object, ptr, ctx, [](uint64_t v) { return static_cast<int32_t>(v); });
}
const char* PackedUInt32Parser(void* object, const char* ptr,
                               ParseContext* ctx) {
  return PackedVarintInto<uint32_t>(
      object, ptr, ctx, [](uint64_t v) { return static_cast<uint32_t>(v); });
}
const char* PackedInt64Parser(void* object, const char* ptr,
                              ParseContext* ctx) {
  return PackedVarintInto<int64_t>(
      object, ptr, ctx, [](uint64_t v) { return static_cast<int64_t>(v); });
}
const char* PackedUInt64Parser(void* object, const char* ptr,
                               ParseContext* ctx) {
  return PackedVarintInto<uint64_t>(object, ptr, ctx,
                                    [](uint64_t v) { return v; });
}
// Cuts to 32 bits before undoing the zigzag order, in which 1 stands for -1, 2 for 1 and 3 for -2.
const char* PackedSInt32Parser(void* object, const char* ptr,
                               ParseContext* ctx) {
  return PackedVarintInto<int32_t>(object, ptr, ctx, [](uint64_t v) {
    return WireFormatLite::ZigZagDecode32(static_cast<uint32_t>(v));
  });
}
const char* PackedSInt64Parser(void* object, const char* ptr,
                               ParseContext* ctx) {
  return PackedVarintInto<int64_t>(object, ptr, ctx, [](uint64_t v) {
    return WireFormatLite::ZigZagDecode64(v);
  });
}
// Stores each number without checking that the enum defines it.
const char* PackedEnumParser(void* object, const char* ptr,
                             ParseContext* ctx) {
  return PackedVarintInto<int>(
      object, ptr, ctx, [](uint64_t v) { return static_cast<int>(v); });
}
// Compares the full 64 bits with 0, so 2 or 0x100000000 also gives true, where a cut to 32 bits
// would lose the latter.
const char* PackedBoolParser(void* object, const char* ptr,
                             ParseContext* ctx) {
  return PackedVarintInto<bool>(object, ptr, ctx,
                                [](uint64_t v) { return v != 0; });
}
const char* PackedFixed32Parser(void* object, const char* ptr,
                                ParseContext* ctx) {
  return PackedFixedInto<uint32_t>(object, ptr, ctx);
}
const char* PackedSFixed32Parser(void* object, const char* ptr,
                                 ParseContext* ctx) {
  return PackedFixedInto<int32_t>(object, ptr, ctx);
}
const char* PackedFixed64Parser(void* object, const char* ptr,
                                ParseContext* ctx) {
  return PackedFixedInto<uint64_t>(object, ptr, ctx);
}
const char* PackedSFixed64Parser(void* object, const char* ptr,
                                 ParseContext* ctx) {
  return PackedFixedInto<int64_t>(object, ptr, ctx);
}
const char* PackedFloatParser(void* object, const char* ptr,
                              ParseContext* ctx) {
  return PackedFixedInto<float>(object, ptr, ctx);
}
const char* PackedDoubleParser(void* object, const char* ptr,
                               ParseContext* ctx) {
  return PackedFixedInto<double>(object, ptr, ctx);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
