// Zero-copy streams over memory and over copying sources and sinks.
//
// This header offers the concrete zero-copy streams of the lite runtime:
//
//   ArrayInputStream / ArrayOutputStream   over a flat, caller-owned array
//   StringOutputStream                     appending to a caller's std::string
//   CopyingInputStreamAdaptor              a zero-copy view of a
//   CopyingOutputStreamAdaptor             `CopyingInputStream` / sink
//   LimitingInputStream                    at most N bytes of another stream
//   CordInputStream / CordOutputStream     over an `absl::Cord`
//
// File-descriptor, iostream and concatenating streams are in
// "zero_copy_stream_impl.h", compression streams in "gzip_stream.h".
//
// Every stream here is a single-thread object. None owns the memory or the
// streams it is given unless said otherwise.

#ifndef ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_IMPL_LITE_H_
#define ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_IMPL_LITE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/cord_buffer.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace io {

// ============================================================================
// Arrays

// A `ZeroCopyInputStream` over a flat array. The array must outlive the
// stream. `Next` hands out the array in blocks of `block_size` bytes; a block
// size of 0 or less returns the whole array in one block. Small blocks are
// mainly useful for testing code against chunk boundaries.
class KESTRIUM_EXPORT ArrayInputStream final : public ZeroCopyInputStream {
 public:
  ArrayInputStream(const void* data, int size, int block_size = -1);
  ~ArrayInputStream() override = default;

  // `BackUp` must directly follow a successful `Next`; two calls in a row
  // are refused.
  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

 private:
  const uint8_t* const data_;
  const int size_;
  const int block_size_;
  int position_ = 0;
  int last_returned_size_ = 0;  // 0 after anything but a successful Next
};

// A `ZeroCopyOutputStream` over a flat, writable array. The array must
// outlive the stream; `Next` fails once the array is full. A block size of 0
// or less hands out the whole array in one block.
class KESTRIUM_EXPORT ArrayOutputStream final : public ZeroCopyOutputStream {
 public:
  ArrayOutputStream(void* data, int size, int block_size = -1);
  ~ArrayOutputStream() override = default;

  bool Next(void** data, int* size) override;
  // Several `BackUp` calls in a row are allowed as long as their sum stays
  // within the last block.
  void BackUp(int count) override;
  int64_t ByteCount() const override;

 private:
  uint8_t* const data_;
  const int size_;
  const int block_size_;
  int position_ = 0;
  int last_returned_size_ = 0;
};

// ============================================================================
// Strings

// A `ZeroCopyOutputStream` that appends to a `std::string`, which must
// outlive the stream and is not owned.
//
// `Next` grows the string (to its capacity, else to twice its size, at least
// 16 bytes) and hands out the new tail, so the string's size includes bytes
// not yet written; once the last buffer has been filled or backed up, the
// string holds exactly the bytes written and the caller may read it. The
// stream keeps no state besides the pointer.
class KESTRIUM_EXPORT StringOutputStream final : public ZeroCopyOutputStream {
 public:
  // `target` must not be null.
  explicit StringOutputStream(std::string* target);
  ~StringOutputStream() override = default;

  // Always succeeds.
  bool Next(void** data, int* size) override;
  // Shrinks the string by `count`.
  void BackUp(int count) override;
  int64_t ByteCount() const override;

 private:
  static constexpr size_t kMinimumSize = 16;

  std::string* const target_;
};

// ============================================================================
// Copying adaptors

// Turns a `CopyingInputStream` into a `ZeroCopyInputStream` by reading into a
// buffer of `block_size` bytes (0 or less selects 8192), allocated on first
// use. Once the source reports an error, the adaptor stays failed.
//
// The source is not owned unless `SetOwnsCopyingStream(true)` is called.
// Bytes still backed up when the adaptor is destroyed are simply unread: a
// bounded read over an adaptor normally ends that way.
class KESTRIUM_EXPORT CopyingInputStreamAdaptor : public ZeroCopyInputStream {
 public:
  explicit CopyingInputStreamAdaptor(CopyingInputStream* copying_stream,
                                     int block_size = -1);
  ~CopyingInputStreamAdaptor() override;

  // With `value`, the adaptor deletes the source in its destructor.
  void SetOwnsCopyingStream(bool value) { owns_copying_stream_ = value; }

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

 private:
  static constexpr int kDefaultBlockSize = 8192;

  void AllocateBufferIfNeeded();
  // Frees the buffer at the end of the stream; nothing may be backed up.
  void FreeBuffer();

  CopyingInputStream* const copying_stream_;
  bool owns_copying_stream_ = false;
  bool failed_ = false;       // the source returned an error
  int64_t position_ = 0;      // bytes read from the source
  std::unique_ptr<uint8_t[]> buffer_;
  const int buffer_size_;
  int buffer_used_ = 0;       // bytes of `buffer_` filled by the last Read
  int backup_bytes_ = 0;      // tail bytes of `buffer_` given back
};

// Turns a `CopyingOutputStream` into a `ZeroCopyOutputStream` by collecting
// bytes in a buffer of `block_size` bytes (0 or less selects 8192), allocated
// on first use, and writing it to the sink when it is full, on `Flush`, on
// `BackUp(0)` and on destruction. Once a write fails the adaptor stays
// failed and drops what it held.
//
// The sink is not owned unless `SetOwnsCopyingStream(true)` is called.
class KESTRIUM_EXPORT CopyingOutputStreamAdaptor : public ZeroCopyOutputStream {
 public:
  explicit CopyingOutputStreamAdaptor(CopyingOutputStream* copying_stream,
                                      int block_size = -1);
  // Writes out the buffer (errors are lost: call `Flush` first to see them).
  ~CopyingOutputStreamAdaptor() override;

  // Writes the buffer to the sink. False if this or an earlier write failed.
  bool Flush();

  // With `value`, the adaptor deletes the sink in its destructor.
  void SetOwnsCopyingStream(bool value) { owns_copying_stream_ = value; }

  bool Next(void** data, int* size) override;
  // `BackUp(0)` flushes the buffer to the sink.
  void BackUp(int count) override;
  int64_t ByteCount() const override;
  // Writes of at least the block size go straight to the sink.
  bool WriteAliasedRaw(const void* data, int size) override;
  bool SupportsAliasing() const override { return true; }
  bool WriteCord(const absl::Cord& cord) override;

 private:
  static constexpr int kDefaultBlockSize = 8192;

  bool WriteBuffer();
  void AllocateBufferIfNeeded();
  void FreeBuffer();

  CopyingOutputStream* const copying_stream_;
  bool owns_copying_stream_ = false;
  bool failed_ = false;
  int64_t position_ = 0;  // bytes written to the sink
  std::unique_ptr<uint8_t[]> buffer_;
  const int buffer_size_;
  int buffer_used_ = 0;
};

// ============================================================================
// Limiting

// Reads at most `limit` bytes from another stream, which must outlive it.
//
// When the inner stream hands out a chunk that reaches past the limit, the
// caller sees the chunk cut at the limit; the destructor gives the excess
// back, so that afterwards the inner stream stands exactly at the limit (or
// where the caller stopped, if earlier). `ByteCount` counts from the inner
// stream's position at construction.
class KESTRIUM_EXPORT LimitingInputStream final : public ZeroCopyInputStream {
 public:
  LimitingInputStream(ZeroCopyInputStream* input, int64_t limit);
  ~LimitingInputStream() override;

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;
  bool ReadCord(absl::Cord* cord, int count) override;

 private:
  ZeroCopyInputStream* const input_;
  // Bytes left before the limit; negative when the inner stream has handed
  // out bytes past it (the overshoot, given back on destruction).
  int64_t limit_;
  const int64_t prior_bytes_read_;  // inner ByteCount at construction
};

// ============================================================================
// Cords

// A `ZeroCopyInputStream` over the chunks of an `absl::Cord`, which must
// outlive the stream and stay unchanged. `ReadCord` shares the cord's chunks
// instead of copying.
class KESTRIUM_EXPORT CordInputStream final : public ZeroCopyInputStream {
 public:
  explicit CordInputStream(const absl::Cord* cord);
  ~CordInputStream() override = default;

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;
  bool ReadCord(absl::Cord* cord, int count) override;

 private:
  // Moves the iterator past the bytes handed out by the last Next.
  void Commit();

  absl::Cord::CharIterator it_;
  const size_t length_;
  size_t bytes_remaining_;  // bytes at and after `it_`
  size_t handed_out_ = 0;   // bytes at `it_` lent out by the last Next
};

// A `ZeroCopyOutputStream` that builds an `absl::Cord`.
//
// Buffers come from the cord library: while fewer than `size_hint` bytes
// have been written, `Next` asks for the rest of the hint; after that it asks
// for as many bytes as written so far (at least 128), so buffer sizes double
// as the output grows. `WriteCord` appends without copying. `Consume`
// returns the result.
class KESTRIUM_EXPORT CordOutputStream final : public ZeroCopyOutputStream {
 public:
  explicit CordOutputStream(size_t size_hint = 0);
  // Appends to `cord`.
  explicit CordOutputStream(absl::Cord cord, size_t size_hint = 0);
  // Writes into `buffer` first (its bytes count as written).
  explicit CordOutputStream(absl::CordBuffer buffer, size_t size_hint = 0);
  // Appends to `cord`, writing into `buffer` first.
  CordOutputStream(absl::Cord cord, absl::CordBuffer buffer,
                   size_t size_hint = 0);
  ~CordOutputStream() override = default;

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;
  bool WriteCord(const absl::Cord& cord) override;

  // Finishes and returns the cord written so far, leaving the stream empty
  // (and ready to be written again).
  absl::Cord Consume();

 private:
  static constexpr size_t kMinBlockSize = 128;

  // Appends the current buffer's bytes to the cord.
  void FlushBuffer();

  absl::Cord cord_;
  size_t size_hint_;
  absl::CordBuffer buffer_;
  // Whether `buffer_` is in use (a default CordBuffer has inline room, so its
  // capacity cannot tell).
  bool has_buffer_ = false;
  size_t last_returned_size_ = 0;
};

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_IMPL_LITE_H_
