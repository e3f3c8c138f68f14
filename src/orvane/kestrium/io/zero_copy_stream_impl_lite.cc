/*
 * Implements streams that lend the caller pointers into memory: Next hands over a chunk and BackUp
 * returns its unused tail. The array, string and cord streams work on their own storage, while the
 * two copying adaptors put a buffer in front of a plain read or write interface. A chunk counts as
 * consumed or written as soon as Next returns it, so a writer must back up what it did not fill
 * before the result is used. BackUp has to follow the Next it refers to, with no other read or
 * write in between. The limiting stream wraps another input stream and hides what lies past a byte
 * limit.
 */
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/cord_buffer.h"
#include "absl/types/span.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {

namespace {
// Chunk sizes are passed as int while strings and cords count in size_t, so larger pieces are cut
// to this size.
constexpr int kMaxInt = std::numeric_limits<int>::max();
}  // namespace

// ============================================================================
// ArrayInputStream

ArrayInputStream::ArrayInputStream(const void* data, int size, int block_size)
    : data_(static_cast<const uint8_t*>(data)),
      size_(size),
      block_size_(block_size > 0 ? block_size : size) {}

// Returns at most block_size_ bytes per call, so 10 bytes with a block size of 4 come out as 4, 4
// and 2. Without a positive block size the whole array is one chunk.
bool ArrayInputStream::Next(const void** data, int* size) {
  if (position_ < size_) {
    last_returned_size_ = std::min(block_size_, size_ - position_);
    *data = data_ + position_;
    *size = last_returned_size_;
    position_ += last_returned_size_;
    return true;
  }
  // Nothing left: a BackUp now would be a caller bug.
  last_returned_size_ = 0;
  return false;
}

void ArrayInputStream::BackUp(int count) {
  KESTRIUM_CHECK_GT(last_returned_size_, 0)
      << "BackUp() can only be called after a successful Next().";
  KESTRIUM_CHECK_LE(count, last_returned_size_);
  KESTRIUM_CHECK_GE(count, 0);
  position_ -= count;
  last_returned_size_ = 0;  // a second BackUp in a row is refused
}

bool ArrayInputStream::Skip(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  last_returned_size_ = 0;
  // Comparing with the remaining length avoids the int overflow that position_ + count could
  // cause. A skip that is too long still moves to the end before it reports failure.
  if (count > size_ - position_) {
    position_ = size_;
    return false;
  }
  position_ += count;
  return true;
}

int64_t ArrayInputStream::ByteCount() const { return position_; }

// ============================================================================
// ArrayOutputStream

ArrayOutputStream::ArrayOutputStream(void* data, int size, int block_size)
    : data_(static_cast<uint8_t*>(data)),
      size_(size),
      block_size_(block_size > 0 ? block_size : size) {}

bool ArrayOutputStream::Next(void** data, int* size) {
  if (position_ < size_) {
    last_returned_size_ = std::min(block_size_, size_ - position_);
    *data = data_ + position_;
    *size = last_returned_size_;
    position_ += last_returned_size_;
    return true;
  }
  last_returned_size_ = 0;
  return false;
}

// Unlike the input version, this lowers last_returned_size_ by count instead of clearing it, so
// several calls may follow one Next as long as their sum stays within that chunk. After a failed
// Next only a count of 0 passes.
void ArrayOutputStream::BackUp(int count) {
  KESTRIUM_CHECK_LE(count, last_returned_size_)
      << "BackUp() can not exceed the size of the last Next() call.";
  KESTRIUM_CHECK_GE(count, 0);
  position_ -= count;
  last_returned_size_ -= count;
}

int64_t ArrayOutputStream::ByteCount() const { return position_; }

// ============================================================================
// StringOutputStream

StringOutputStream::StringOutputStream(std::string* target) : target_(target) {
  KESTRIUM_CHECK(target_ != nullptr);
}

// Grows the string first and lends out the new tail. Growing may reallocate, which invalidates
// pointers from earlier calls.
bool StringOutputStream::Next(void** data, int* size) {
  const size_t old_size = target_->size();
  const size_t max_size = target_->max_size();
  KESTRIUM_CHECK_LT(old_size, max_size) << "string cannot grow any further";

  // Use the spare capacity if there is some, else double the size. Either
  // way the handed-out size must fit an int.
  size_t new_size;
  if (old_size < target_->capacity()) {
    new_size = target_->capacity();
  } else {
    // Testing against half of max_size keeps the doubling from overflowing. A full string of 100
    // bytes asks for 200, so the caller gets 100 new bytes unless kMinimumSize raises that.
    new_size = old_size > max_size / 2 ? max_size : old_size * 2;
  }
  new_size = std::min(new_size, old_size + static_cast<size_t>(kMaxInt));
  // Doubling an empty string without capacity would give 0, so the minimum size provides the first
  // chunk. The cap to max_size comes last so that the minimum cannot exceed it.
  new_size = std::max(new_size, kMinimumSize);
  new_size = std::min(new_size, max_size);

  // The new bytes become part of the string at once, filled with zeros. Those the caller neither
  // overwrites nor backs up stay in the result.
  target_->resize(new_size);
  *data = &(*target_)[old_size];
  *size = static_cast<int>(new_size - old_size);
  return true;
}

void StringOutputStream::BackUp(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  KESTRIUM_CHECK(target_ != nullptr);
  KESTRIUM_CHECK(static_cast<size_t>(count) <= target_->size());
  target_->resize(target_->size() - static_cast<size_t>(count));
}

// Includes whatever the target string held before this stream was attached.
int64_t StringOutputStream::ByteCount() const {
  return static_cast<int64_t>(target_->size());
}

// ============================================================================
// CopyingInputStreamAdaptor

CopyingInputStreamAdaptor::CopyingInputStreamAdaptor(
    CopyingInputStream* copying_stream, int block_size)
    : copying_stream_(copying_stream),
      buffer_size_(block_size > 0 ? block_size : kDefaultBlockSize) {}

CopyingInputStreamAdaptor::~CopyingInputStreamAdaptor() {
  if (owns_copying_stream_) delete copying_stream_;
  // `buffer_` goes with the object; any backed-up bytes are simply unread.
}

// Serves backed-up bytes before it reads again, because Read overwrites the buffer from its start.
// With 100 bytes read and 30 backed up, the next call returns the 30 bytes at offset 70.
bool CopyingInputStreamAdaptor::Next(const void** data, int* size) {
  if (failed_) return false;

  AllocateBufferIfNeeded();

  if (backup_bytes_ > 0) {
    // Hand out the bytes given back earlier.
    *data = buffer_.get() + buffer_used_ - backup_bytes_;
    *size = backup_bytes_;
    backup_bytes_ = 0;
    return true;
  }

  const int bytes = copying_stream_->Read(buffer_.get(), buffer_size_);
  if (bytes <= 0) {
    // Only a negative result is remembered as a failure. After a result of 0, a later Next calls
    // Read again.
    if (bytes < 0) failed_ = true;
    FreeBuffer();
    return false;
  }
  KESTRIUM_DCHECK_LE(bytes, buffer_size_);
  buffer_used_ = bytes;
  position_ += bytes;
  *data = buffer_.get();
  *size = bytes;
  return true;
}

// Only records how many bytes at the end of the buffer are to be returned again. A second call
// after a nonzero one is refused, and so is a call after a failed Next, which has released the
// buffer.
void CopyingInputStreamAdaptor::BackUp(int count) {
  KESTRIUM_CHECK(backup_bytes_ == 0 && buffer_ != nullptr)
      << "BackUp() can only be called after Next().";
  KESTRIUM_CHECK_LE(count, buffer_used_)
      << "Can't back up over more bytes than were returned by the last call "
         "to Next().";
  KESTRIUM_CHECK_GE(count, 0) << "Parameter to BackUp() can't be negative.";
  backup_bytes_ = count;
}

bool CopyingInputStreamAdaptor::Skip(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  if (failed_) return false;

  if (backup_bytes_ >= count) {
    // The backed-up bytes cover the whole skip.
    backup_bytes_ -= count;
    return true;
  }

  // The backed-up bytes were already read from the copying stream, so it must skip only the rest:
  // with 30 backed up, a skip of 100 passes on 70.
  count -= backup_bytes_;
  backup_bytes_ = 0;
  const int skipped = copying_stream_->Skip(count);
  position_ += skipped;
  return skipped == count;
}

// position_ counts everything taken from the copying stream, including backed-up bytes the caller
// has yet to consume again, hence the subtraction.
int64_t CopyingInputStreamAdaptor::ByteCount() const {
  return position_ - backup_bytes_;
}

void CopyingInputStreamAdaptor::AllocateBufferIfNeeded() {
  if (buffer_ == nullptr) {
    buffer_.reset(new uint8_t[static_cast<size_t>(buffer_size_)]);
  }
}

void CopyingInputStreamAdaptor::FreeBuffer() {
  KESTRIUM_CHECK_EQ(backup_bytes_, 0);
  buffer_used_ = 0;
  buffer_.reset();
}

// ============================================================================
// CopyingOutputStreamAdaptor

CopyingOutputStreamAdaptor::CopyingOutputStreamAdaptor(
    CopyingOutputStream* copying_stream, int block_size)
    : copying_stream_(copying_stream),
      buffer_size_(block_size > 0 ? block_size : kDefaultBlockSize) {}

// The result of this last write is dropped, so callers that need it must call Flush first. The
// copying stream must still be alive here; a derived class that holds it as a member has to flush
// in its own destructor, since its members are destroyed before this runs.
CopyingOutputStreamAdaptor::~CopyingOutputStreamAdaptor() {
  WriteBuffer();
  if (owns_copying_stream_) delete copying_stream_;
}

bool CopyingOutputStreamAdaptor::Flush() { return WriteBuffer(); }

bool CopyingOutputStreamAdaptor::Next(void** data, int* size) {
  // A failed adaptor hands out nothing more: the bytes would be lost.
  if (failed_) return false;
  if (buffer_used_ == buffer_size_) {
    if (!WriteBuffer()) return false;
  }

  AllocateBufferIfNeeded();

  *data = buffer_.get() + buffer_used_;
  *size = buffer_size_ - buffer_used_;
  // Claims the whole rest of the buffer as written; BackUp corrects it. In a buffer of 100 with 20
  // used, the caller gets 80, and BackUp(50) leaves 50 used.
  buffer_used_ = buffer_size_;
  return true;
}

// A count of 0 writes the buffer out instead of leaving it full. A write error cannot be returned
// from here; it shows up as a failure of the next call to Next or Flush.
void CopyingOutputStreamAdaptor::BackUp(int count) {
  if (count == 0) {
    Flush();
    return;
  }
  KESTRIUM_CHECK_GE(count, 0);
  KESTRIUM_CHECK_EQ(buffer_used_, buffer_size_)
      << "BackUp() can only be called after Next().";
  KESTRIUM_CHECK_LE(count, buffer_used_)
      << "Can't back up over more bytes than were returned by the last call "
         "to Next().";
  buffer_used_ -= count;
}

int64_t CopyingOutputStreamAdaptor::ByteCount() const {
  return position_ + buffer_used_;
}

// Copies the data in both branches' sense of ownership: nothing refers to `data` after the return,
// provided the copying stream's Write does not keep it.
bool CopyingOutputStreamAdaptor::WriteAliasedRaw(const void* data, int size) {
  if (size >= buffer_size_) {
    // Large writes skip the buffer.
    if (!Flush()) return false;
    if (!copying_stream_->Write(data, size)) {
      failed_ = true;
      return false;
    }
    position_ += size;
    return true;
  }

  const uint8_t* in = static_cast<const uint8_t*>(data);
  void* out;
  int out_size;
  // Fills the buffer in turns, with Next flushing it when full. With a buffer of 8 holding 5
  // bytes, a write of 6 copies 3, flushes 8, copies the other 3 and backs up 5.
  while (true) {
    if (!Next(&out, &out_size)) return false;
    if (size <= out_size) {
      std::memcpy(out, in, static_cast<size_t>(size));
      // BackUp(0) would flush; nothing to give back in that case.
      if (size < out_size) BackUp(out_size - size);
      return true;
    }
    std::memcpy(out, in, static_cast<size_t>(out_size));
    in += out_size;
    size -= out_size;
  }
}

bool CopyingOutputStreamAdaptor::WriteCord(const absl::Cord& cord) {
  for (absl::string_view chunk : cord.Chunks()) {
    // A chunk of a cord never exceeds what an int can count in practice, but
    // split anyway so that the size always fits.
    while (!chunk.empty()) {
      const size_t n = std::min(chunk.size(), static_cast<size_t>(kMaxInt));
      if (!WriteAliasedRaw(chunk.data(), static_cast<int>(n))) return false;
      chunk.remove_prefix(n);
    }
  }
  return true;
}

// Hands all buffered bytes to the copying stream and moves their count from buffer_used_ to
// position_, so ByteCount stays the same across a successful flush.
bool CopyingOutputStreamAdaptor::WriteBuffer() {
  if (failed_) return false;
  if (buffer_used_ == 0) return true;

  if (copying_stream_->Write(buffer_.get(), buffer_used_)) {
    position_ += buffer_used_;
    buffer_used_ = 0;
    return true;
  }
  // A failure is lasting: the buffered bytes are dropped, ByteCount falls back to what was written
  // successfully, and later calls to Next and Flush return false.
  failed_ = true;
  FreeBuffer();
  return false;
}

void CopyingOutputStreamAdaptor::AllocateBufferIfNeeded() {
  if (buffer_ == nullptr) {
    buffer_.reset(new uint8_t[static_cast<size_t>(buffer_size_)]);
  }
}

void CopyingOutputStreamAdaptor::FreeBuffer() {
  buffer_used_ = 0;
  buffer_.reset();
}

// ============================================================================
// LimitingInputStream

LimitingInputStream::LimitingInputStream(ZeroCopyInputStream* input,
                                         int64_t limit)
    : input_(input), limit_(limit), prior_bytes_read_(input->ByteCount()) {}

LimitingInputStream::~LimitingInputStream() {
  // Give back what the inner stream read past the limit. Only Next can make
  // the limit negative, and everything else leaves it untouched while it is,
  // so this BackUp still directly follows the inner Next.
  if (limit_ < 0) input_->BackUp(static_cast<int>(-limit_));
}

// Lets limit_ go negative to record the overshoot. With a limit of 10 and an inner chunk of 16,
// limit_ becomes -6 and the caller sees 10 bytes.
bool LimitingInputStream::Next(const void** data, int* size) {
  if (limit_ <= 0) return false;
  if (!input_->Next(data, size)) return false;

  limit_ -= *size;
  if (limit_ < 0) {
    // The chunk reaches past the limit: hide the excess.
    *size += static_cast<int>(limit_);
  }
  return true;
}

// After an overshoot the inner stream must take back the hidden bytes too. With limit_ at -6,
// BackUp(4) backs the inner stream up by 10 and leaves a limit of 4.
void LimitingInputStream::BackUp(int count) {
  if (limit_ < 0) {
    input_->BackUp(count - static_cast<int>(limit_));
    limit_ = count;
  } else {
    input_->BackUp(count);
    limit_ += count;
  }
}

bool LimitingInputStream::Skip(int count) {
  if (count > limit_) {
    if (limit_ < 0) return false;
    input_->Skip(static_cast<int>(limit_));
    limit_ = 0;
    return false;
  }
  // The inner Skip reports only success or failure, so the byte count before the call is needed to
  // work out a partial skip.
  const int64_t before = input_->ByteCount();
  if (!input_->Skip(count)) {
    // The inner stream ended early; account for what it did skip.
    limit_ -= input_->ByteCount() - before;
    return false;
  }
  limit_ -= count;
  return true;
}

// While limit_ is negative, the inner count includes hidden bytes; adding limit_ removes them.
// Bytes read before this object was created are left out as well.
int64_t LimitingInputStream::ByteCount() const {
  if (limit_ < 0) {
    return input_->ByteCount() + limit_ - prior_bytes_read_;
  }
  return input_->ByteCount() - prior_bytes_read_;
}

bool LimitingInputStream::ReadCord(absl::Cord* cord, int count) {
  if (count <= 0) return true;
  // With a negative limit the caller already has every byte up to the limit;
  // keeping the overshoot lets the destructor still return it.
  if (limit_ < 0) return false;
  if (count > limit_) {
    input_->ReadCord(cord, static_cast<int>(limit_));
    limit_ = 0;
    return false;
  }
  const int64_t before = input_->ByteCount();
  if (!input_->ReadCord(cord, count)) {
    limit_ -= input_->ByteCount() - before;
    return false;
  }
  limit_ -= count;
  return true;
}

// ============================================================================
// CordInputStream

CordInputStream::CordInputStream(const absl::Cord* cord)
    : it_(cord->char_begin()),
      length_(cord->size()),
      bytes_remaining_(cord->size()) {}

// Moves the iterator past the last chunk handed out. Next leaves it at the chunk's start so that
// BackUp can simply shrink handed_out_; each method that reads must therefore call this first.
void CordInputStream::Commit() {
  if (handed_out_ > 0) {
    absl::Cord::Advance(&it_, handed_out_);
    bytes_remaining_ -= handed_out_;
    handed_out_ = 0;
  }
}

bool CordInputStream::Next(const void** data, int* size) {
  Commit();
  if (bytes_remaining_ == 0) return false;
  const absl::string_view chunk = absl::Cord::ChunkRemaining(it_);
  handed_out_ = std::min(chunk.size(), static_cast<size_t>(kMaxInt));
  *data = chunk.data();
  *size = static_cast<int>(handed_out_);
  return true;
}

void CordInputStream::BackUp(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  KESTRIUM_CHECK_LE(static_cast<size_t>(count), handed_out_);
  handed_out_ -= static_cast<size_t>(count);
}

bool CordInputStream::Skip(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  Commit();
  const size_t n = std::min(static_cast<size_t>(count), bytes_remaining_);
  if (n > 0) absl::Cord::Advance(&it_, n);
  bytes_remaining_ -= n;
  return n == static_cast<size_t>(count);
}

// A chunk still pending is part of bytes_remaining_, so handed_out_ is added to count it as
// consumed. After Next returns 40 of 100 bytes, this gives 100 - 100 + 40 = 40.
int64_t CordInputStream::ByteCount() const {
  return static_cast<int64_t>(length_ - bytes_remaining_ + handed_out_);
}

// Appends what is available even when fewer than `count` bytes remain, and then returns false.
bool CordInputStream::ReadCord(absl::Cord* cord, int count) {
  if (count <= 0) return true;
  Commit();
  const size_t n = std::min(static_cast<size_t>(count), bytes_remaining_);
  if (n > 0) cord->Append(absl::Cord::AdvanceAndRead(&it_, n));
  bytes_remaining_ -= n;
  return n == static_cast<size_t>(count);
}

// ============================================================================
// CordOutputStream

CordOutputStream::CordOutputStream(size_t size_hint) : size_hint_(size_hint) {}

CordOutputStream::CordOutputStream(absl::Cord cord, size_t size_hint)
    : cord_(std::move(cord)), size_hint_(size_hint) {}

CordOutputStream::CordOutputStream(absl::CordBuffer buffer, size_t size_hint)
    : size_hint_(size_hint), buffer_(std::move(buffer)), has_buffer_(true) {}

CordOutputStream::CordOutputStream(absl::Cord cord, absl::CordBuffer buffer,
                                   size_t size_hint)
    : cord_(std::move(cord)),
      size_hint_(size_hint),
      buffer_(std::move(buffer)),
      has_buffer_(true) {}

// Appends only the bytes within the buffer's length, so backed-up room never enters the cord.
// has_buffer_ marks the empty replacement as no real buffer, which makes Next obtain one.
void CordOutputStream::FlushBuffer() {
  if (buffer_.length() > 0) cord_.Append(std::move(buffer_));
  buffer_ = absl::CordBuffer();
  has_buffer_ = false;
}

bool CordOutputStream::Next(void** data, int* size) {
  if (!has_buffer_ || buffer_.length() == buffer_.capacity()) {
    // The buffer is full (or there is none yet): start the next one.
    FlushBuffer();
    const size_t written = cord_.size();
    // Aims for the size hint first and then roughly doubles the output. With a hint of 10000 and
    // 3000 bytes written it asks for 7000; once the hint is reached it asks for as much as is
    // already written, or kMinBlockSize if that is more.
    const size_t want = written < size_hint_
                            ? size_hint_ - written
                            : std::max(written, kMinBlockSize);
    // Reuses spare room at the cord's tail when there is some; its bytes
    // come back as the buffer's contents.
    buffer_ = cord_.GetAppendBuffer(want);
    if (buffer_.length() == 0 && want > absl::CordBuffer::kDefaultLimit) {
      // A fresh buffer: let large outputs grow past the small default size.
      buffer_ = absl::CordBuffer::CreateWithCustomLimit(
          absl::CordBuffer::kCustomLimit, want);
    }
    has_buffer_ = true;
  }
  absl::Span<char> span = buffer_.available();
  const size_t n = std::min(span.size(), static_cast<size_t>(kMaxInt));
  // The lent bytes count as content from here on, so they must be filled or backed up before the
  // buffer is appended to the cord.
  buffer_.IncreaseLengthBy(n);
  last_returned_size_ = n;
  *data = span.data();
  *size = static_cast<int>(n);
  return true;
}

void CordOutputStream::BackUp(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  KESTRIUM_CHECK_LE(static_cast<size_t>(count), last_returned_size_);
  buffer_.SetLength(buffer_.length() - static_cast<size_t>(count));
  last_returned_size_ -= static_cast<size_t>(count);
}

// Bytes that GetAppendBuffer moves from the cord's tail into the buffer leave one term and enter
// the other, so the sum is unaffected.
int64_t CordOutputStream::ByteCount() const {
  return static_cast<int64_t>(cord_.size() + buffer_.length());
}

// The buffer must go into the cord first to keep the bytes in order. Clearing last_returned_size_
// then refuses a BackUp into a chunk that is no longer in the buffer.
bool CordOutputStream::WriteCord(const absl::Cord& cord) {
  FlushBuffer();
  last_returned_size_ = 0;
  cord_.Append(cord);
  return true;
}

// Leaves an empty cord behind, so ByteCount restarts at 0 and further writes build a new cord.
absl::Cord CordOutputStream::Consume() {
  FlushBuffer();
  last_returned_size_ = 0;
  absl::Cord result = std::move(cord_);
  cord_ = absl::Cord();
  return result;
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
