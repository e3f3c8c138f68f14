// Zero-copy byte streams.
//
// This header offers the two interfaces through which every byte the runtime
// reads or writes passes, `ZeroCopyInputStream` and `ZeroCopyOutputStream`,
// and the two simpler "copying" interfaces, `CopyingInputStream` and
// `CopyingOutputStream`, that are easy to implement over any read/write
// source and can be turned into zero-copy streams with the adaptors in
// "orvane/kestrium/io/zero_copy_stream_impl_lite.h".
//
// Unlike a classic read/write stream, a zero-copy stream lends buffers
// instead of copying into caller memory: an input stream hands out a pointer
// to bytes it already holds, an output stream hands out a pointer to memory
// the caller fills. For example, copying one stream into another needs no
// intermediate buffer:
//
//   const void* in_data;
//   int in_size;
//   while (input->Next(&in_data, &in_size)) {
//     ... write `in_size` bytes from `in_data` through output->Next() ...
//   }
//
// Concrete streams (arrays, strings, files, iostreams, gzip, cords) live in
// "zero_copy_stream_impl_lite.h", "zero_copy_stream_impl.h" and
// "gzip_stream.h".
//
// Thread safety: streams are single-thread objects; none takes a lock.
// Distinct streams may be used on distinct threads.

#ifndef ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_H_
#define ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_H_

#include <cstdint>

#include "absl/base/config.h"
#include "orvane/kestrium/stubs/port.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
class Cord;
ABSL_NAMESPACE_END
}  // namespace absl

namespace orvane {
namespace kestrium {
namespace io {

// ============================================================================
// ZeroCopyInputStream

// A stream of bytes read in chunks that the stream owns.
//
// The caller asks for the next chunk with `Next`, reads from it, and may give
// back an unread tail with `BackUp` so that the following `Next` returns
// those bytes again. A chunk stays valid until the next call of any non-const
// operation on the stream.
class KESTRIUM_EXPORT ZeroCopyInputStream {
 public:
  ZeroCopyInputStream() = default;
  virtual ~ZeroCopyInputStream() = default;

  ZeroCopyInputStream(const ZeroCopyInputStream&) = delete;
  ZeroCopyInputStream& operator=(const ZeroCopyInputStream&) = delete;

  // Obtains the next chunk of data. On success sets `*data` and `*size` and
  // returns true; the chunk may be empty (size 0), and callers that need
  // bytes simply call `Next` again. Returns false at the end of the stream or
  // on an error; the outputs are then unspecified.
  virtual bool Next(const void** data, int* size) = 0;

  // Returns the last `count` bytes of the chunk from the most recent `Next`
  // to the stream, so that the next `Next` hands them out again.
  // `count` must lie in [0, size of that chunk], and `BackUp` may be called
  // only directly after a successful `Next`.
  virtual void BackUp(int count) = 0;

  // Skips `count` (>= 0) bytes. Returns false if the end of the stream was
  // reached first; the stream then stands at its end.
  virtual bool Skip(int count) = 0;

  // The total number of bytes read so far. Bytes given back with `BackUp`
  // are not counted.
  virtual int64_t ByteCount() const = 0;

  // Appends the next `count` bytes of the stream to `cord`. A `count` of 0 or
  // less succeeds at once. If the stream ends early, the bytes read so far
  // are appended and the result is false.
  //
  // The default body copies chunks from `Next` into the cord's own buffers;
  // streams that already hold cords override it to append without copying.
  virtual bool ReadCord(absl::Cord* cord, int count);
};

// ============================================================================
// ZeroCopyOutputStream

// A stream of bytes written into buffers that the stream lends out.
//
// The caller asks for a buffer with `Next` and fills it; every byte of the
// buffer counts as written unless an unused tail is given back with `BackUp`
// before the next call.
class KESTRIUM_EXPORT ZeroCopyOutputStream {
 public:
  ZeroCopyOutputStream() = default;
  virtual ~ZeroCopyOutputStream() = default;

  ZeroCopyOutputStream(const ZeroCopyOutputStream&) = delete;
  ZeroCopyOutputStream& operator=(const ZeroCopyOutputStream&) = delete;

  // Obtains a buffer into which data can be written. On success sets `*data`
  // and `*size` and returns true; returns false on an error. A stream may
  // hand out an empty buffer only where its callers tolerate it (the coded
  // streams loop past empty buffers).
  virtual bool Next(void** data, int* size) = 0;

  // Gives back the last `count` bytes of the buffer from the most recent
  // `Next`; they are not written. `count` must lie in [0, size of that
  // buffer].
  virtual void BackUp(int count) = 0;

  // The total number of bytes written so far.
  virtual int64_t ByteCount() const = 0;

  // Writes `size` bytes from `data`, which the caller guarantees to stay
  // alive and unchanged until the stream is finished with them (the stream
  // may keep the pointer instead of copying). Only streams whose
  // `SupportsAliasing` returns true may be given aliased writes; the default
  // body reports a bug in debug builds and returns false.
  virtual bool WriteAliasedRaw(const void* data, int size);

  // Whether `WriteAliasedRaw` is supported.
  virtual bool SupportsAliasing() const { return false; }

  // Writes every byte of `cord`. The default body copies the cord's chunks
  // into `Next` buffers and gives back the unused tail of the last one.
  // Returns false if the stream failed.
  virtual bool WriteCord(const absl::Cord& cord);
};

// ============================================================================
// Copying streams

// A source that copies bytes into caller memory, such as a file descriptor
// or a socket. Much simpler to implement than `ZeroCopyInputStream`; wrap it
// in a `CopyingInputStreamAdaptor` to use it where a zero-copy stream is
// expected.
class KESTRIUM_EXPORT CopyingInputStream {
 public:
  CopyingInputStream() = default;
  virtual ~CopyingInputStream() = default;

  CopyingInputStream(const CopyingInputStream&) = delete;
  CopyingInputStream& operator=(const CopyingInputStream&) = delete;

  // Reads up to `size` bytes into `buffer`. Returns the number of bytes read
  // (which may be less than `size`), 0 at the end of the stream, or a
  // negative number on an error. Blocks until at least one byte is available
  // or the end or an error is reached.
  virtual int Read(void* buffer, int size) = 0;

  // Skips up to `count` bytes and returns the number actually skipped, which
  // is less than `count` only at the end of the stream or on an error. The
  // default body reads into a scratch buffer and discards the bytes.
  virtual int Skip(int count);
};

// A sink that copies bytes out of caller memory. Wrap it in a
// `CopyingOutputStreamAdaptor` to use it where a zero-copy stream is
// expected.
class KESTRIUM_EXPORT CopyingOutputStream {
 public:
  CopyingOutputStream() = default;
  virtual ~CopyingOutputStream() = default;

  CopyingOutputStream(const CopyingOutputStream&) = delete;
  CopyingOutputStream& operator=(const CopyingOutputStream&) = delete;

  // Writes all `size` bytes from `buffer`. Returns true only if every byte
  // was written; false on an error.
  virtual bool Write(const void* buffer, int size) = 0;
};

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_H_
