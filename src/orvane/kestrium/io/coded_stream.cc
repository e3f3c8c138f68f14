// Out-of-line parts of the coded streams: buffer refreshes, limits, the slow
// paths of the readers, and buffer switching for the output side.

#include "orvane/kestrium/io/coded_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "absl/strings/cord.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {

int CodedInputStream::default_recursion_limit_ = 100;
bool CodedOutputStream::default_serialization_deterministic_ = false;

namespace {

// Calls `Next` until it returns a non-empty buffer or fails.
bool NextNonEmpty(ZeroCopyInputStream* input, const void** data, int* size) {
  bool success;
  do {
    success = input->Next(data, size);
  } while (success && *size == 0);
  return success;
}

// Decodes a varint from a buffer that is known to hold its last byte, or at
// least 10 bytes. Keeps the low 32 bits. Returns the position after it, or
// null if it is longer than 10 bytes.
const uint8_t* DecodeVarint32FromBuffer(const uint8_t* ptr, uint32_t* value) {
  uint32_t b;
  uint32_t result = *ptr++ & 0x7Fu;  // the caller saw its continuation bit
  b = *ptr++;
  result |= (b & 0x7F) << 7;
  if (b < 0x80) goto done;
  b = *ptr++;
  result |= (b & 0x7F) << 14;
  if (b < 0x80) goto done;
  b = *ptr++;
  result |= (b & 0x7F) << 21;
  if (b < 0x80) goto done;
  b = *ptr++;
  result |= b << 28;
  if (b < 0x80) goto done;
  // The value is wider than 32 bits; drop the high bytes but still require
  // the encoding to end within 10 bytes.
  for (int i = 5; i < 10; ++i) {
    b = *ptr++;
    if (b < 0x80) goto done;
  }
  return nullptr;
done:
  *value = result;
  return ptr;
}

// Decodes a tag like DecodeVarint32FromBuffer, but a tag is at most 32 bits
// wide: a fifth byte above 0x0f (which includes a continuation bit) is
// malformed rather than truncated into a different field number.
const uint8_t* DecodeTagFromBuffer(const uint8_t* ptr, uint32_t* value) {
  uint32_t result = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    const uint32_t b = *ptr++;
    result |= (b & 0x7F) << shift;
    if (b < 0x80) {
      *value = result;
      return ptr;
    }
  }
  const uint32_t b = *ptr++;
  if (b > 0x0F) return nullptr;
  *value = result | (b << 28);
  return ptr;
}

// The same for 64-bit values.
const uint8_t* DecodeVarint64FromBuffer(const uint8_t* ptr, uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    const uint64_t b = *ptr++;
    result |= (b & 0x7F) << shift;
    if (b < 0x80) {
      *value = result;
      return ptr;
    }
  }
  return nullptr;
}

}  // namespace

// ============================================================================
// CodedInputStream: construction and buffers

CodedInputStream::CodedInputStream(ZeroCopyInputStream* input)
    : buffer_(nullptr),
      buffer_end_(nullptr),
      input_(input),
      total_bytes_read_(0),
      overflow_bytes_(0),
      last_tag_(0),
      legitimate_message_end_(false),
      aliasing_enabled_(false),
      force_eager_parsing_(false),
      current_limit_(INT_MAX),
      buffer_size_after_limit_(0),
      total_bytes_limit_(INT_MAX),
      recursion_budget_(default_recursion_limit_),
      recursion_limit_(default_recursion_limit_),
      extension_pool_(nullptr),
      extension_factory_(nullptr) {
  KESTRIUM_CHECK(input != nullptr);
  Refresh();
}

CodedInputStream::CodedInputStream(const uint8_t* buffer, int size)
    : buffer_(buffer),
      buffer_end_(buffer + size),
      input_(nullptr),
      total_bytes_read_(size),
      overflow_bytes_(0),
      last_tag_(0),
      legitimate_message_end_(false),
      aliasing_enabled_(false),
      force_eager_parsing_(false),
      current_limit_(size),
      buffer_size_after_limit_(0),
      total_bytes_limit_(INT_MAX),
      recursion_budget_(default_recursion_limit_),
      recursion_limit_(default_recursion_limit_),
      extension_pool_(nullptr),
      extension_factory_(nullptr) {
  KESTRIUM_CHECK_GE(size, 0);
}

CodedInputStream::~CodedInputStream() {
  if (input_ != nullptr) BackUpInputToCurrentPosition();
}

void CodedInputStream::BackUpInputToCurrentPosition() {
  KESTRIUM_CHECK(input_ != nullptr);
  const int backup_bytes = BufferSize() + buffer_size_after_limit_;
  if (backup_bytes + overflow_bytes_ > 0) {
    input_->BackUp(backup_bytes + overflow_bytes_);
    total_bytes_read_ -= backup_bytes;
    buffer_end_ = buffer_;
    buffer_size_after_limit_ = 0;
    overflow_bytes_ = 0;
  }
}

bool CodedInputStream::Refresh() {
  KESTRIUM_DCHECK_EQ(BufferSize(), 0);
  if (buffer_size_after_limit_ > 0 || overflow_bytes_ > 0 ||
      total_bytes_read_ == std::min(current_limit_, total_bytes_limit_)) {
    // A limit stops us; it is an error only if it is the total bytes limit.
    if (total_bytes_read_ - buffer_size_after_limit_ >= total_bytes_limit_ &&
        total_bytes_limit_ != current_limit_) {
      PrintTotalBytesLimitError();
    }
    return false;
  }
  if (input_ == nullptr) return false;

  const void* void_buffer;
  int buffer_size;
  if (!NextNonEmpty(input_, &void_buffer, &buffer_size)) {
    buffer_ = nullptr;
    buffer_end_ = nullptr;
    return false;
  }
  KESTRIUM_CHECK_GE(buffer_size, 0);
  buffer_ = static_cast<const uint8_t*>(void_buffer);
  buffer_end_ = buffer_ + buffer_size;

  if (total_bytes_read_ <= INT_MAX - buffer_size) {
    total_bytes_read_ += buffer_size;
  } else {
    // Positions are 32-bit: cut the buffer at 2147483647 and remember the
    // rest so it can be handed back.
    overflow_bytes_ = total_bytes_read_ - (INT_MAX - buffer_size);
    buffer_end_ -= overflow_bytes_;
    total_bytes_read_ = INT_MAX;
  }
  RecomputeBufferLimits();
  return true;
}

void CodedInputStream::RecomputeBufferLimits() {
  buffer_end_ += buffer_size_after_limit_;
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  if (closest_limit < total_bytes_read_) {
    buffer_size_after_limit_ = total_bytes_read_ - closest_limit;
    buffer_end_ -= buffer_size_after_limit_;
  } else {
    buffer_size_after_limit_ = 0;
  }
}

void CodedInputStream::PrintTotalBytesLimitError() {
  KESTRIUM_LOG(ERROR)
      << "A protocol message was rejected because it was too big (more than "
      << total_bytes_limit_
      << " bytes).  To increase the limit (or to disable these warnings), see "
         "CodedInputStream::SetTotalBytesLimit() in "
         "third_party/kestrium/io/coded_stream.h.";
}

// ============================================================================
// CodedInputStream: limits and recursion

CodedInputStream::Limit CodedInputStream::PushLimit(int byte_limit) {
  const int current_position = CurrentPosition();
  const Limit old_limit = current_limit_;
  if (byte_limit < 0 || byte_limit > INT_MAX - current_position) {
    return RefusedLimitToken(old_limit);
  }
  const int new_limit = current_position + byte_limit;
  if (new_limit > current_limit_) {
    // A nested limit never extends an outer one. The outer limit stays in
    // force, and the token records that the embedded data cannot be whole.
    return RefusedLimitToken(old_limit);
  }
  current_limit_ = new_limit;
  RecomputeBufferLimits();
  return new_limit > total_bytes_limit_ ? RefusedLimitToken(old_limit)
                                        : old_limit;
}

void CodedInputStream::PopLimit(Limit limit) {
  current_limit_ = LimitFromToken(limit);
  RecomputeBufferLimits();
  // The end of the inner data is not the end of the outer data.
  legitimate_message_end_ = false;
}

int CodedInputStream::BytesUntilLimit() const {
  if (current_limit_ == INT_MAX) return -1;
  return current_limit_ - CurrentPosition();
}

void CodedInputStream::SetTotalBytesLimit(int total_bytes_limit) {
  total_bytes_limit_ = std::max(CurrentPosition(), total_bytes_limit);
  RecomputeBufferLimits();
}

int CodedInputStream::BytesUntilTotalBytesLimit() const {
  if (total_bytes_limit_ == INT_MAX) return -1;
  return total_bytes_limit_ - CurrentPosition();
}

void CodedInputStream::SetMaxRecursionDepth(int limit) {
  recursion_budget_ += limit - recursion_limit_;
  recursion_limit_ = limit;
}

std::pair<CodedInputStream::Limit, int>
CodedInputStream::IncrementRecursionDepthAndPushLimit(int byte_limit) {
  const Limit limit = PushLimit(byte_limit);
  return {limit, --recursion_budget_};
}

CodedInputStream::Limit CodedInputStream::ReadLengthAndPushLimit() {
  int length;
  if (KESTRIUM_PREDICT_FALSE(!ReadVarintSizeAsInt(&length))) {
    // Hide everything, so the embedded parse stops at once, and make the
    // pop report failure.
    const Limit old_limit = current_limit_;
    current_limit_ = CurrentPosition();
    RecomputeBufferLimits();
    return RefusedLimitToken(old_limit);
  }
  return PushLimit(length);
}

bool CodedInputStream::CheckEntireMessageConsumedAndPopLimit(Limit limit) {
  // The data ended at a limit (or the end of input); it is whole only if that
  // is the limit that was pushed for it.
  const bool result = legitimate_message_end_ && limit >= 0 &&
                      CurrentPosition() == current_limit_;
  PopLimit(limit);
  return result;
}

bool CodedInputStream::DecrementRecursionDepthAndPopLimit(Limit limit) {
  const bool result = CheckEntireMessageConsumedAndPopLimit(limit);
  DecrementRecursionDepth();
  return result;
}

// ============================================================================
// CodedInputStream: raw bytes

bool CodedInputStream::Skip(int count) {
  if (count < 0) return false;
  const int original_buffer_size = BufferSize();
  if (count <= original_buffer_size) {
    Advance(count);
    return true;
  }
  return SkipFallback(count, original_buffer_size);
}

bool CodedInputStream::SkipFallback(int count, int original_buffer_size) {
  if (buffer_size_after_limit_ > 0) {
    // A limit lies inside the current buffer: we cannot get past it.
    Advance(original_buffer_size);
    return false;
  }
  count -= original_buffer_size;
  buffer_ = nullptr;
  buffer_end_ = buffer_;

  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  const int bytes_until_limit = closest_limit - total_bytes_read_;
  if (bytes_until_limit < count) {
    // Skip up to the limit, then fail.
    if (bytes_until_limit > 0 && input_ != nullptr) {
      const int64_t before = input_->ByteCount();
      input_->Skip(bytes_until_limit);
      total_bytes_read_ += static_cast<int>(input_->ByteCount() - before);
    }
    return false;
  }
  const int64_t before = input_->ByteCount();
  if (!input_->Skip(count)) {
    total_bytes_read_ += static_cast<int>(input_->ByteCount() - before);
    return false;
  }
  total_bytes_read_ += count;
  return true;
}

bool CodedInputStream::GetDirectBufferPointer(const void** data, int* size) {
  if (BufferSize() == 0 && !Refresh()) return false;
  *data = buffer_;
  *size = BufferSize();
  return true;
}

bool CodedInputStream::ReadRaw(void* buffer, int size) {
  if (size < 0) return false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int current_buffer_size;
  while ((current_buffer_size = BufferSize()) < size) {
    if (current_buffer_size > 0) {
      std::memcpy(out, buffer_, static_cast<size_t>(current_buffer_size));
      out += current_buffer_size;
      size -= current_buffer_size;
      Advance(current_buffer_size);
    }
    if (!Refresh()) return false;
  }
  if (size > 0) std::memcpy(out, buffer_, static_cast<size_t>(size));
  Advance(size);
  return true;
}

bool CodedInputStream::ReadString(std::string* buffer, int size) {
  if (size < 0) return false;
  if (BufferSize() >= size) {
    buffer->assign(reinterpret_cast<const char*>(buffer_),
                   static_cast<size_t>(size));
    Advance(size);
    return true;
  }
  return ReadStringFallback(buffer, size);
}

bool CodedInputStream::ReadStringFallback(std::string* buffer, int size) {
  buffer->clear();
  // Reserve in advance only what a limit proves can arrive, and never more
  // than a bounded amount; past that the string grows with the data.
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  if (closest_limit != INT_MAX) {
    const int bytes_to_limit = closest_limit - CurrentPosition();
    if (size > 0 && size <= bytes_to_limit) {
      buffer->reserve(
          static_cast<size_t>(std::min(size, kMaxReservedStringBytes)));
    }
  }
  int current_buffer_size;
  while ((current_buffer_size = BufferSize()) < size) {
    if (current_buffer_size > 0) {
      buffer->append(reinterpret_cast<const char*>(buffer_),
                     static_cast<size_t>(current_buffer_size));
      size -= current_buffer_size;
      Advance(current_buffer_size);
    }
    if (!Refresh()) return false;
  }
  buffer->append(reinterpret_cast<const char*>(buffer_),
                 static_cast<size_t>(size));
  Advance(size);
  return true;
}

bool CodedInputStream::ReadCord(absl::Cord* output, int size) {
  if (size < 0) {
    output->Clear();
    return false;
  }
  if (input_ == nullptr) {
    // Flat input: copy what the buffer holds up to the limit.
    const int available = BufferSize();
    const int n = std::min(size, available);
    *output = absl::string_view(reinterpret_cast<const char*>(buffer_),
                                static_cast<size_t>(n));
    Advance(n);
    return n == size;
  }
  if (size < kReadCordCopyThreshold) {
    std::string bytes;
    const bool ok = ReadString(&bytes, size);
    *output = bytes;
    return ok;
  }
  // Large values: hand our position back to the stream and let it fill the
  // cord, so the cord can share the stream's memory.
  output->Clear();
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  const int available = closest_limit - CurrentPosition();
  const int request = std::min(size, available);
  BackUpInputToCurrentPosition();
  const int64_t before = input_->ByteCount();
  const bool ok = input_->ReadCord(output, request);
  total_bytes_read_ += static_cast<int>(input_->ByteCount() - before);
  return ok && request == size;
}

// ============================================================================
// CodedInputStream: varints and fixed values

int64_t CodedInputStream::ReadVarint32Fallback(uint32_t first_byte_or_zero) {
  const int buffer_size = BufferSize();
  if (buffer_size >= kMaxVarintBytes ||
      (buffer_size > 0 && !(buffer_end_[-1] & 0x80))) {
    KESTRIUM_DCHECK_NE(first_byte_or_zero, 0u);
    uint32_t value;
    const uint8_t* end = DecodeVarint32FromBuffer(buffer_, &value);
    if (end == nullptr) return -1;
    buffer_ = end;
    return value;
  }
  // The varint may straddle buffers: read it byte by byte.
  uint64_t value;
  if (!ReadVarint64Slow(&value)) return -1;
  return static_cast<uint32_t>(value);
}

std::pair<uint64_t, bool> CodedInputStream::ReadVarint64Fallback() {
  const int buffer_size = BufferSize();
  if (buffer_size >= kMaxVarintBytes ||
      (buffer_size > 0 && !(buffer_end_[-1] & 0x80))) {
    uint64_t value;
    const uint8_t* end = DecodeVarint64FromBuffer(buffer_, &value);
    if (end == nullptr) return {0, false};
    buffer_ = end;
    return {value, true};
  }
  uint64_t value;
  const bool ok = ReadVarint64Slow(&value);
  return {value, ok};
}

bool CodedInputStream::ReadVarint64Slow(uint64_t* value) {
  uint64_t result = 0;
  int count = 0;
  uint32_t b;
  do {
    if (count == kMaxVarintBytes) {
      *value = 0;
      return false;
    }
    while (buffer_ == buffer_end_) {
      if (!Refresh()) {
        *value = 0;
        return false;
      }
    }
    b = *buffer_;
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * count);
    Advance(1);
    ++count;
  } while (b & 0x80);
  *value = result;
  return true;
}

int CodedInputStream::ReadVarintSizeAsIntFallback() {
  const std::pair<uint64_t, bool> p = ReadVarint64Fallback();
  if (!p.second || p.first > static_cast<uint64_t>(INT_MAX)) return -1;
  return static_cast<int>(p.first);
}

bool CodedInputStream::ReadLittleEndian16Fallback(uint16_t* value) {
  uint8_t bytes[sizeof(*value)];
  if (!ReadRaw(bytes, sizeof(bytes))) return false;
  ReadLittleEndian16FromArray(bytes, value);
  return true;
}

bool CodedInputStream::ReadLittleEndian32Fallback(uint32_t* value) {
  uint8_t bytes[sizeof(*value)];
  if (!ReadRaw(bytes, sizeof(bytes))) return false;
  ReadLittleEndian32FromArray(bytes, value);
  return true;
}

bool CodedInputStream::ReadLittleEndian64Fallback(uint64_t* value) {
  uint8_t bytes[sizeof(*value)];
  if (!ReadRaw(bytes, sizeof(bytes))) return false;
  ReadLittleEndian64FromArray(bytes, value);
  return true;
}

// ============================================================================
// CodedInputStream: tags

uint32_t CodedInputStream::ReadTagFallback(uint32_t first_byte_or_zero) {
  const int buffer_size = BufferSize();
  if (buffer_size >= kMaxVarintBytes ||
      (buffer_size > 0 && !(buffer_end_[-1] & 0x80))) {
    // The inline path took every one-byte tag, 0 included.
    KESTRIUM_DCHECK_NE(first_byte_or_zero, 0u);
    uint32_t tag;
    const uint8_t* end = DecodeTagFromBuffer(buffer_, &tag);
    if (end == nullptr) return 0;
    buffer_ = end;
    return tag;
  }
  // An empty buffer at a limit other than the total bytes limit ends the
  // data without any call to the stream.
  if (buffer_size == 0 &&
      (buffer_size_after_limit_ > 0 || total_bytes_read_ == current_limit_) &&
      total_bytes_read_ - buffer_size_after_limit_ < total_bytes_limit_) {
    legitimate_message_end_ = true;
    return 0;
  }
  return ReadTagSlow();
}

uint32_t CodedInputStream::ReadTagSlow() {
  if (buffer_ == buffer_end_) {
    if (!Refresh()) {
      // Input ended. That is legitimate, unless it is the total bytes limit
      // that stopped us and not also the current limit.
      const int current_position = total_bytes_read_ - buffer_size_after_limit_;
      legitimate_message_end_ = current_position < total_bytes_limit_ ||
                                current_limit_ == total_bytes_limit_;
      return 0;
    }
  }
  // Tags are at most 32 bits wide; anything wider is malformed.
  uint64_t result = 0;
  if (!ReadVarint64(&result) || result > UINT32_MAX) return 0;
  return static_cast<uint32_t>(result);
}

// ============================================================================
// EpsCopyOutputStream

uint8_t* EpsCopyOutputStream::Error() {
  had_error_ = true;
  // Everything written from now on lands in the patch buffer and is lost.
  end_ = buffer_ + kSlopBytes;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::SetInitialBuffer(void* data, int size) {
  uint8_t* ptr = static_cast<uint8_t*>(data);
  if (size > kSlopBytes) {
    end_ = ptr + size - kSlopBytes;
    buffer_end_ = nullptr;
    return ptr;
  }
  // Too small to hold the slop region: write into the patch buffer and
  // copy out later.
  end_ = buffer_ + size;
  buffer_end_ = ptr;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::Next() {
  KESTRIUM_DCHECK(!had_error_);
  if (KESTRIUM_PREDICT_FALSE(stream_ == nullptr)) return Error();
  if (buffer_end_ != nullptr) {
    // We are in the patch buffer: its bytes up to end_ belong in the stream's
    // buffer at buffer_end_; the slop bytes after end_ go to the next one.
    std::memcpy(buffer_end_, buffer_, static_cast<size_t>(end_ - buffer_));
    void* data;
    int size;
    do {
      if (!stream_->Next(&data, &size)) return Error();
    } while (size == 0);
    uint8_t* ptr = static_cast<uint8_t*>(data);
    if (size > kSlopBytes) {
      std::memcpy(ptr, end_, kSlopBytes);
      end_ = ptr + size - kSlopBytes;
      buffer_end_ = nullptr;
      return ptr;
    }
    KESTRIUM_DCHECK_GT(size, 0);
    // Another tiny buffer: stay in the patch buffer.
    std::memmove(buffer_, end_, kSlopBytes);
    buffer_end_ = ptr;
    end_ = buffer_ + size;
    return buffer_;
  }
  // Writing directly: the last kSlopBytes of the stream's buffer continue in
  // the patch buffer, so the bytes already written past end_ carry over.
  std::memcpy(buffer_, end_, kSlopBytes);
  buffer_end_ = end_;
  end_ = buffer_ + kSlopBytes;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::EnsureSpaceFallback(uint8_t* ptr) {
  do {
    if (KESTRIUM_PREDICT_FALSE(had_error_)) return buffer_;
    const std::ptrdiff_t overrun = ptr - end_;
    KESTRIUM_DCHECK(overrun >= 0);
    KESTRIUM_DCHECK(overrun <= kSlopBytes);
    ptr = Next() + overrun;
  } while (ptr >= end_);
  KESTRIUM_DCHECK(ptr < end_);
  return ptr;
}

uint8_t* EpsCopyOutputStream::WriteRawFallback(const void* data, int size,
                                               uint8_t* ptr) {
  // Without a stream there is no slop past the array: the caller
  // under-sized it.
  if (stream_ == nullptr || had_error_) return Error();
  const uint8_t* in = static_cast<const uint8_t*>(data);
  std::ptrdiff_t s = GetSize(ptr);
  while (s < size) {
    std::memcpy(ptr, in, static_cast<size_t>(s));
    size -= static_cast<int>(s);
    in += s;
    ptr = EnsureSpaceFallback(ptr + s);
    if (had_error_) return ptr;
    s = GetSize(ptr);
  }
  if (size > 0) std::memcpy(ptr, in, static_cast<size_t>(size));
  return ptr + size;
}

int EpsCopyOutputStream::Flush(uint8_t* ptr) {
  KESTRIUM_DCHECK(!had_error_);
  while (buffer_end_ != nullptr && ptr > end_) {
    const std::ptrdiff_t overrun = ptr - end_;
    ptr = Next() + overrun;
    if (had_error_) return 0;
  }
  int unused;
  if (buffer_end_ != nullptr) {
    std::memcpy(buffer_end_, buffer_, static_cast<size_t>(ptr - buffer_));
    buffer_end_ += ptr - buffer_;
    unused = static_cast<int>(end_ - ptr);
  } else {
    unused = static_cast<int>(end_ + kSlopBytes - ptr);
    buffer_end_ = ptr;
  }
  return unused;
}

uint8_t* EpsCopyOutputStream::Trim(uint8_t* ptr) {
  if (had_error_ || stream_ == nullptr) return ptr;
  const int unused = Flush(ptr);
  if (had_error_) return buffer_;
  if (unused > 0) stream_->BackUp(unused);
  // Back to the state without a buffer: the next EnsureSpace pulls one.
  end_ = buffer_;
  buffer_end_ = buffer_;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::FlushAndResetBuffer(uint8_t* ptr) {
  if (had_error_ || stream_ == nullptr) return ptr;
  const int unused = Flush(ptr);
  if (had_error_) return buffer_;
  return SetInitialBuffer(buffer_end_, unused);
}

bool EpsCopyOutputStream::Skip(int count, uint8_t** pp) {
  if (count < 0) return false;
  if (had_error_ || stream_ == nullptr) {
    *pp = Error();
    return false;
  }
  int size = Flush(*pp);
  if (had_error_) {
    *pp = buffer_;
    return false;
  }
  void* data = buffer_end_;
  while (count > size) {
    count -= size;
    if (!stream_->Next(&data, &size)) {
      *pp = Error();
      return false;
    }
  }
  *pp = SetInitialBuffer(static_cast<uint8_t*>(data) + count, size - count);
  return true;
}

bool EpsCopyOutputStream::GetDirectBufferPointer(void** data, int* size,
                                                 uint8_t** pp) {
  if (had_error_ || stream_ == nullptr) {
    *pp = Error();
    return false;
  }
  *size = Flush(*pp);
  if (had_error_) {
    *pp = buffer_;
    return false;
  }
  if (*size == 0) {
    do {
      if (!stream_->Next(data, size)) {
        *pp = Error();
        return false;
      }
    } while (*size == 0);
  } else {
    *data = buffer_end_;
  }
  *pp = SetInitialBuffer(*data, *size);
  return true;
}

uint8_t* EpsCopyOutputStream::GetDirectBufferForNBytesAndAdvance(
    int size, uint8_t** pp) {
  // Bytes in the patch buffer are not the stream's memory.
  if (buffer_end_ != nullptr || had_error_) return nullptr;
  uint8_t* ptr = *pp;
  // Array mode has no slop past the array.
  const std::ptrdiff_t room =
      end_ - ptr + (stream_ != nullptr ? kSlopBytes : 0);
  if (size < 0 || room < size) return nullptr;
  *pp = ptr + size;
  return ptr;
}

int64_t EpsCopyOutputStream::ByteCount(uint8_t* ptr) const {
  KESTRIUM_DCHECK(stream_ != nullptr);
  // The stream counts its whole current buffer as written; subtract the room
  // still left in it.
  int64_t count = stream_->ByteCount() - (end_ - ptr);
  if (buffer_end_ == nullptr) count -= kSlopBytes;
  return count;
}

void EpsCopyOutputStream::EnableAliasing(bool enabled) {
  aliasing_enabled_ =
      enabled && stream_ != nullptr && stream_->SupportsAliasing();
}

uint8_t* EpsCopyOutputStream::WriteAliasedRaw(const void* data, int size,
                                              uint8_t* ptr) {
  if (stream_ == nullptr || size < GetSize(ptr)) {
    return WriteRaw(data, size, ptr);
  }
  ptr = Trim(ptr);
  if (had_error_) return buffer_;
  if (stream_->WriteAliasedRaw(data, size)) return ptr;
  return Error();
}

uint8_t* EpsCopyOutputStream::WriteCord(const absl::Cord& cord, uint8_t* ptr) {
  const size_t size = cord.size();
  if (stream_ == nullptr) {
    if (static_cast<std::ptrdiff_t>(size) > end_ - ptr) return Error();
    return CodedOutputStream::WriteCordToArray(cord, ptr);
  }
  if (size < 512 && static_cast<std::ptrdiff_t>(size) <= GetSize(ptr)) {
    return CodedOutputStream::WriteCordToArray(cord, ptr);
  }
  ptr = Trim(ptr);
  if (had_error_) return buffer_;
  if (stream_->WriteCord(cord)) return ptr;
  return Error();
}

uint8_t* EpsCopyOutputStream::WriteStringOutline(uint32_t field_number,
                                                 absl::string_view s,
                                                 uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = WriteTag(field_number, 2, ptr);
  ptr = UnsafeVarint(static_cast<uint32_t>(s.size()), ptr);
  return WriteRaw(s.data(), static_cast<int>(s.size()), ptr);
}

uint8_t* EpsCopyOutputStream::WriteStringMaybeAliasedOutline(
    uint32_t field_number, absl::string_view s, uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = WriteTag(field_number, 2, ptr);
  ptr = UnsafeVarint(static_cast<uint32_t>(s.size()), ptr);
  return WriteRawPossiblyAliased(s.data(), static_cast<int>(s.size()), ptr);
}

uint8_t* EpsCopyOutputStream::WriteCordOutline(const absl::Cord& cord,
                                               uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = UnsafeVarint(static_cast<uint32_t>(cord.size()), ptr);
  return WriteCord(cord, ptr);
}

// ============================================================================
// CodedOutputStream

CodedOutputStream::CodedOutputStream(ZeroCopyOutputStream* stream)
    : impl_(stream, IsDefaultSerializationDeterministic(), &cur_),
      start_count_(stream->ByteCount()) {
  void* data;
  int size;
  if (stream->Next(&data, &size) && size > 0) {
    cur_ = impl_.SetInitialBuffer(data, size);
  }
}

CodedOutputStream::~CodedOutputStream() { Trim(); }

uint8_t* CodedOutputStream::WriteCordToArray(const absl::Cord& cord,
                                             uint8_t* target) {
  for (absl::string_view chunk : cord.Chunks()) {
    std::memcpy(target, chunk.data(), chunk.size());
    target += chunk.size();
  }
  return target;
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
