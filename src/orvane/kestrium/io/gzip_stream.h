// Zero-copy streams that decompress and compress with zlib.
//
// `GzipInputStream` inflates gzip or zlib data read from another zero-copy
// stream; `GzipOutputStream` deflates into another zero-copy stream. They
// speak the standard gzip (RFC 1952) and zlib (RFC 1950) framings around
// deflate data (RFC 1951):
//
//   FileInputStream file(fd);
//   GzipInputStream gzip(&file);   // detects gzip or zlib
//   ... read from `gzip` ...
//
// Several gzip members written one after another (as `cat a.gz b.gz`
// produces) read as one stream.
//
// These streams are part of the full runtime only (libkestrium links zlib).
// Each is a single-thread object and does not own the stream it wraps.

#ifndef ORVANE_KESTRIUM_IO_GZIP_STREAM_H_
#define ORVANE_KESTRIUM_IO_GZIP_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include <zlib.h>

#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace io {

// ============================================================================
// GzipInputStream

// A `ZeroCopyInputStream` that decompresses the data read from `sub_stream`,
// which must outlive it.
//
// `Next` returns false at the end of the compressed data or on an error; the
// two are told apart by `ZlibErrorCode`: Z_STREAM_END after the last member
// ended cleanly, Z_BUF_ERROR if the input stopped in the middle of a member,
// and zlib's error code (with `ZlibErrorMessage`) for damaged data. Once an
// error occurred the stream refuses further work.
class KESTRIUM_EXPORT GzipInputStream final : public ZeroCopyInputStream {
 public:
  // The framing of the compressed data.
  enum Format {
    // Either gzip or zlib, recognised by the header.
    kAutoDetect = 0,
    // A gzip header and trailer (RFC 1952).
    kGzip = 1,
    // A zlib header and trailer (RFC 1950).
    kZlib = 2,
  };

  // `buffer_size` is the size of the decompression buffer; 0 or less selects
  // 65536 bytes.
  explicit GzipInputStream(ZeroCopyInputStream* sub_stream,
                           Format format = kAutoDetect,
                           int buffer_size = -1);
  ~GzipInputStream() override;

  // zlib's message for the last error, or null if none.
  const char* ZlibErrorMessage() const { return zcontext_.msg; }
  // zlib's result code of the last inflate step (Z_OK, Z_STREAM_END, ...).
  int ZlibErrorCode() const { return zerror_; }

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  // Decompressed bytes handed out so far (backed-up bytes not counted).
  int64_t ByteCount() const override;

 private:
  static constexpr int kDefaultBufferSize = 65536;

  // Starts inflating a member: initialises the zlib stream.
  int InitInflate();
  // Frees zlib's state, if it has any.
  void EndInflate();
  // Pulls input if needed and inflates once into the whole output buffer.
  int Inflate(int flush);
  // Hands out the bytes between the current position and zlib's output end.
  void DoNextOutput(const void** data, int* size);

  const Format format_;
  ZeroCopyInputStream* const sub_stream_;

  z_stream zcontext_;
  int zerror_;

  bool zlib_initialized_ = false;

  const size_t output_buffer_length_;
  std::unique_ptr<Bytef[]> output_buffer_;
  // Start of the bytes not yet handed out.
  Bytef* output_position_;
  // Decompressed bytes of the members already finished.
  int64_t byte_count_ = 0;
};

// ============================================================================
// GzipOutputStream

// A `ZeroCopyOutputStream` that compresses what is written into it and writes
// the result to `sub_stream`, which must outlive it.
//
// Call `Close` when done: only then is the end of the compressed data
// written, and only its result tells whether all of it reached the inner
// stream. The destructor closes too, but cannot report failure.
class KESTRIUM_EXPORT GzipOutputStream final : public ZeroCopyOutputStream {
 public:
  // The framing of the compressed data.
  enum Format {
    // A gzip header and trailer (RFC 1952).
    kGzip = 1,
    // A zlib header and trailer (RFC 1950).
    kZlib = 2,
  };

  struct Options {
    // The framing; gzip by default.
    Format format = kGzip;
    // The size of the buffer handed out by Next; 0 or less selects 65536.
    int buffer_bytes = kDefaultBufferSize;
    // Compression level, 0 (none) to 9 (smallest), or -1 for zlib's default.
    int level = Z_DEFAULT_COMPRESSION;
    // zlib's compression strategy (Z_DEFAULT_STRATEGY, Z_FILTERED,
    // Z_HUFFMAN_ONLY, Z_RLE or Z_FIXED).
    int strategy = Z_DEFAULT_STRATEGY;
  };

  // Writes gzip with default options.
  explicit GzipOutputStream(ZeroCopyOutputStream* sub_stream);
  GzipOutputStream(ZeroCopyOutputStream* sub_stream, const Options& options);
  // Closes the stream (see Close).
  ~GzipOutputStream() override;

  // zlib's message for the last error, or null if none.
  const char* ZlibErrorMessage() const { return zcontext_.msg; }
  // zlib's result code of the last deflate step.
  int ZlibErrorCode() const { return zerror_; }

  // Compresses everything written so far and writes it to the inner stream
  // with a full flush, so that a reader can decompress it all without
  // waiting for more. Frequent flushing hurts compression. True on success,
  // including when there was nothing to flush.
  bool Flush();

  // Writes the rest of the compressed data and the trailer and finishes the
  // stream. True only if all of it was written to the inner stream and zlib
  // finished cleanly. After Close, nothing more may be written.
  bool Close();

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  // Uncompressed bytes written so far.
  int64_t ByteCount() const override;

 private:
  static constexpr int kDefaultBufferSize = 65536;

  void Init(ZeroCopyOutputStream* sub_stream, const Options& options);
  // Runs deflate with `flush`, getting inner buffers as needed.
  int Deflate(int flush);

  ZeroCopyOutputStream* sub_stream_;
  // The inner stream's current buffer and its size.
  void* sub_data_ = nullptr;
  int sub_data_size_ = 0;

  z_stream zcontext_;
  int zerror_;
  size_t input_buffer_length_ = 0;
  std::unique_ptr<Bytef[]> input_buffer_;
  bool closed_ = false;
  bool close_result_ = false;  // what the first Close returned
};

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_GZIP_STREAM_H_
