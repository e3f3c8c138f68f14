// Zero-copy streams over file descriptors and standard C++ streams, and a
// stream that reads several others in sequence.
//
//   FileInputStream / FileOutputStream          over a POSIX file descriptor
//   IstreamInputStream / OstreamOutputStream    over std::istream / ostream
//   ConcatenatingInputStream                    several streams in sequence
//
// The file streams do not open files: they are given a descriptor, which
// the caller keeps owning unless `SetCloseOnDelete(true)` is called. Errors
// of the system calls are kept (`GetErrno`) for the caller to inspect.
//
// Every stream here is a single-thread object.

#ifndef ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_IMPL_H_
#define ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_IMPL_H_

#include <cstdint>
#include <iosfwd>

#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace io {

// ============================================================================
// File descriptors

// A `ZeroCopyInputStream` that reads from a file descriptor through a buffer
// of `block_size` bytes (0 or less selects 8192).
//
// Construction puts the descriptor into blocking mode. Reads are retried
// when interrupted by a signal. `Skip` seeks on regular files (never past
// their end) and reads and discards elsewhere, e.g. on pipes.
class KESTRIUM_EXPORT FileInputStream final : public ZeroCopyInputStream {
 public:
  explicit FileInputStream(int file_descriptor, int block_size = -1);
  ~FileInputStream() override = default;

  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  // Closes the descriptor. Returns false (and keeps `errno`) if `close`
  // failed. May be called at most once.
  bool Close();

  // With `value`, the destructor closes the descriptor (unless `Close` was
  // called), logging an error if that fails.
  void SetCloseOnDelete(bool value) { copying_input_.SetCloseOnDelete(value); }

  // The `errno` of the last failed system call, or 0 if none failed.
  int GetErrno() const { return copying_input_.GetErrno(); }

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

 private:
  class KESTRIUM_EXPORT CopyingFileInputStream final
      : public CopyingInputStream {
   public:
    explicit CopyingFileInputStream(int file_descriptor);
    ~CopyingFileInputStream() override;

    bool Close();
    void SetCloseOnDelete(bool value) { close_on_delete_ = value; }
    int GetErrno() const { return errno_; }

    int Read(void* buffer, int size) override;
    int Skip(int count) override;

   private:
    const int file_;
    bool close_on_delete_ = false;
    bool is_closed_ = false;
    int errno_ = 0;  // errno of the last failed call
    // Once a seek fails (or cannot be trusted), Skip reads instead.
    bool previous_seek_failed_ = false;
  };

  CopyingFileInputStream copying_input_;
  CopyingInputStreamAdaptor impl_;
};

// A `ZeroCopyOutputStream` that writes to a file descriptor through a buffer
// of `block_size` bytes (0 or less selects 8192). Writes are retried when
// interrupted and continued after partial writes.
//
// Bytes reach the descriptor only when the buffer fills, on `Flush`, `Close`
// and destruction; call `Flush` or `Close` to learn whether writing worked.
class KESTRIUM_EXPORT FileOutputStream final
    : public CopyingOutputStreamAdaptor {
 public:
  explicit FileOutputStream(int file_descriptor, int block_size = -1);
  // Flushes; closes the descriptor if `SetCloseOnDelete(true)` was called.
  ~FileOutputStream() override;

  // Flushes and closes the descriptor; both are attempted, and the result is
  // true only if both succeeded. May be called at most once.
  bool Close();

  // With `value`, the destructor closes the descriptor (unless `Close` was
  // called), logging an error if that fails.
  void SetCloseOnDelete(bool value) {
    copying_output_.SetCloseOnDelete(value);
  }

  // The `errno` of the last failed system call, or 0 if none failed.
  int GetErrno() const { return copying_output_.GetErrno(); }

 private:
  class KESTRIUM_EXPORT CopyingFileOutputStream final
      : public CopyingOutputStream {
   public:
    explicit CopyingFileOutputStream(int file_descriptor);
    ~CopyingFileOutputStream() override;

    bool Close();
    void SetCloseOnDelete(bool value) { close_on_delete_ = value; }
    int GetErrno() const { return errno_; }

    bool Write(const void* buffer, int size) override;

   private:
    const int file_;
    bool close_on_delete_ = false;
    bool is_closed_ = false;
    int errno_ = 0;
  };

  CopyingFileOutputStream copying_output_;
};

// ============================================================================
// Standard C++ streams

// A `ZeroCopyInputStream` over a `std::istream`, which must outlive it and is
// not owned. A read error of the istream (other than reaching end-of-file)
// ends the stream with an error.
class KESTRIUM_EXPORT IstreamInputStream final : public ZeroCopyInputStream {
 public:
  explicit IstreamInputStream(std::istream* stream, int block_size = -1);
  ~IstreamInputStream() override = default;

  IstreamInputStream(const IstreamInputStream&) = delete;
  IstreamInputStream& operator=(const IstreamInputStream&) = delete;

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

 private:
  class KESTRIUM_EXPORT CopyingIstreamInputStream final
      : public CopyingInputStream {
   public:
    explicit CopyingIstreamInputStream(std::istream* input) : input_(input) {}
    int Read(void* buffer, int size) override;

   private:
    std::istream* const input_;
  };

  CopyingIstreamInputStream copying_input_;
  CopyingInputStreamAdaptor impl_;
};

// A `ZeroCopyOutputStream` over a `std::ostream`, which must outlive it and
// is not owned. The destructor flushes the buffered bytes into the ostream
// (it does not flush the ostream itself).
class KESTRIUM_EXPORT OstreamOutputStream final : public ZeroCopyOutputStream {
 public:
  explicit OstreamOutputStream(std::ostream* stream, int block_size = -1);
  ~OstreamOutputStream() override;

  OstreamOutputStream(const OstreamOutputStream&) = delete;
  OstreamOutputStream& operator=(const OstreamOutputStream&) = delete;

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;

 private:
  class KESTRIUM_EXPORT CopyingOstreamOutputStream final
      : public CopyingOutputStream {
   public:
    explicit CopyingOstreamOutputStream(std::ostream* output)
        : output_(output) {}
    bool Write(const void* buffer, int size) override;

   private:
    std::ostream* const output_;
  };

  CopyingOstreamOutputStream copying_output_;
  CopyingOutputStreamAdaptor impl_;
};

// ============================================================================
// Concatenation

// Reads several streams one after another as a single stream. The array of
// stream pointers and the streams must outlive this object.
class KESTRIUM_EXPORT ConcatenatingInputStream final
    : public ZeroCopyInputStream {
 public:
  ConcatenatingInputStream(ZeroCopyInputStream* const streams[], int count);
  ~ConcatenatingInputStream() override = default;

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

 private:
  ZeroCopyInputStream* const* streams_;  // the current stream first
  int stream_count_;                     // streams not yet finished
  int64_t bytes_retired_ = 0;            // bytes of the finished streams
};

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_IMPL_H_
