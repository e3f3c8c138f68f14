#include "orvane/kestrium/io/gzip_stream.h"

#include <zlib.h>

#include <cstring>
#include <memory>

#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {

namespace {

// Window bits: 15 is deflate's largest window; +16 asks zlib for a gzip
// header and trailer, +32 for automatic detection of gzip or zlib.
constexpr int kMaxWindowBits = 15;

int WindowBitsFor(GzipInputStream::Format format) {
  switch (format) {
    case GzipInputStream::kGzip:
      return kMaxWindowBits + 16;
    case GzipInputStream::kZlib:
      return kMaxWindowBits;
    case GzipInputStream::kAutoDetect:
    default:
      return kMaxWindowBits + 32;
  }
}

void ResetZStream(z_stream* z) {
  std::memset(z, 0, sizeof(*z));
  z->zalloc = Z_NULL;
  z->zfree = Z_NULL;
  z->opaque = Z_NULL;
}

}  // namespace

// ============================================================================
// GzipInputStream

GzipInputStream::GzipInputStream(ZeroCopyInputStream* sub_stream,
                                 Format format, int buffer_size)
    : format_(format),
      sub_stream_(sub_stream),
      zerror_(Z_OK),
      output_buffer_length_(static_cast<size_t>(
          buffer_size > 0 ? buffer_size : kDefaultBufferSize)),
      output_buffer_(new Bytef[output_buffer_length_]) {
  ResetZStream(&zcontext_);
  // No bytes produced yet: Next starts by pulling input and inflating into
  // the whole buffer.
  zcontext_.next_out = output_buffer_.get();
  zcontext_.avail_out = static_cast<uInt>(output_buffer_length_);
  output_position_ = output_buffer_.get();
}

GzipInputStream::~GzipInputStream() { EndInflate(); }

int GzipInputStream::InitInflate() {
  const int error =
      inflateInit2_(&zcontext_, WindowBitsFor(format_), ZLIB_VERSION,
                    static_cast<int>(sizeof(z_stream)));
  zlib_initialized_ = (error == Z_OK);
  return error;
}

void GzipInputStream::EndInflate() {
  if (zlib_initialized_) {
    inflateEnd(&zcontext_);
    zlib_initialized_ = false;
  }
}

int GzipInputStream::Inflate(int flush) {
  if (zerror_ == Z_OK && zcontext_.avail_out == 0) {
    // The last step filled the buffer: zlib may hold more output for the
    // same input, so inflate again before pulling new input.
  } else if (zcontext_.avail_in == 0) {
    const void* in;
    int in_size;
    if (!sub_stream_->Next(&in, &in_size)) {
      // The input ended. That is the normal end unless a member has begun
      // and not yet finished, i.e. the data was cut short.
      const bool truncated = zlib_initialized_ && zcontext_.total_in > 0;
      zcontext_.next_out = nullptr;
      zcontext_.avail_out = 0;
      return truncated ? Z_BUF_ERROR : Z_STREAM_END;
    }
    zcontext_.next_in =
        static_cast<Bytef*>(const_cast<void*>(in));  // zlib does not write it
    zcontext_.avail_in = static_cast<uInt>(in_size);
    if (!zlib_initialized_) {
      const int error = InitInflate();
      if (error != Z_OK) return error;
    }
  }
  zcontext_.next_out = output_buffer_.get();
  zcontext_.avail_out = static_cast<uInt>(output_buffer_length_);
  output_position_ = output_buffer_.get();
  return inflate(&zcontext_, flush);
}

void GzipInputStream::DoNextOutput(const void** data, int* size) {
  *data = output_position_;
  *size = static_cast<int>(zcontext_.next_out - output_position_);
  output_position_ = zcontext_.next_out;
}

bool GzipInputStream::Next(const void** data, int* size) {
  const bool ok =
      zerror_ == Z_OK || zerror_ == Z_STREAM_END || zerror_ == Z_BUF_ERROR;
  if (!ok || zcontext_.next_out == nullptr) return false;

  if (zcontext_.next_out != output_position_) {
    // Bytes decompressed earlier are still waiting (e.g. after BackUp).
    DoNextOutput(data, size);
    return true;
  }

  if (zerror_ == Z_STREAM_END) {
    // A member ended and more input may follow: another member, which reads
    // as a continuation of the same stream.
    zerror_ = inflateEnd(&zcontext_);
    zlib_initialized_ = false;
    byte_count_ += static_cast<int64_t>(zcontext_.total_out);
    if (zerror_ != Z_OK) return false;
    zerror_ = InitInflate();
    if (zerror_ != Z_OK) return false;
  }

  zerror_ = Inflate(Z_NO_FLUSH);
  // A cleared output pointer means the input ended.
  if (zcontext_.next_out == nullptr) return false;
  if (zerror_ != Z_OK && zerror_ != Z_STREAM_END && zerror_ != Z_BUF_ERROR) {
    return false;
  }
  DoNextOutput(data, size);
  return true;
}

void GzipInputStream::BackUp(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  KESTRIUM_CHECK_LE(count, output_position_ - output_buffer_.get());
  output_position_ -= count;
}

bool GzipInputStream::Skip(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  const void* data;
  int size = 0;
  bool ok = Next(&data, &size);
  while (ok && size < count) {
    count -= size;
    ok = Next(&data, &size);
  }
  // Return the part of the last chunk that lies beyond the skip.
  if (ok && size > count) BackUp(size - count);
  return ok;
}

int64_t GzipInputStream::ByteCount() const {
  int64_t count = byte_count_ + static_cast<int64_t>(zcontext_.total_out);
  if (zcontext_.next_out != nullptr && output_position_ != nullptr) {
    // zlib's total already includes the bytes not yet handed out.
    count -= zcontext_.next_out - output_position_;
  }
  return count;
}

// ============================================================================
// GzipOutputStream

GzipOutputStream::GzipOutputStream(ZeroCopyOutputStream* sub_stream) {
  Init(sub_stream, Options());
}

GzipOutputStream::GzipOutputStream(ZeroCopyOutputStream* sub_stream,
                                   const Options& options) {
  Init(sub_stream, options);
}

void GzipOutputStream::Init(ZeroCopyOutputStream* sub_stream,
                            const Options& options) {
  sub_stream_ = sub_stream;
  sub_data_ = nullptr;
  sub_data_size_ = 0;

  input_buffer_length_ = static_cast<size_t>(
      options.buffer_bytes > 0 ? options.buffer_bytes : kDefaultBufferSize);
  input_buffer_.reset(new Bytef[input_buffer_length_]);

  ResetZStream(&zcontext_);
  int window_bits = kMaxWindowBits;
  if (options.format == kGzip) window_bits += 16;
  constexpr int kMemoryLevel = 8;  // zlib's default
  zerror_ = deflateInit2_(&zcontext_, options.level, Z_DEFLATED, window_bits,
                          kMemoryLevel, options.strategy, ZLIB_VERSION,
                          static_cast<int>(sizeof(z_stream)));
}

GzipOutputStream::~GzipOutputStream() { Close(); }

int GzipOutputStream::Deflate(int flush) {
  int error = Z_OK;
  do {
    if (sub_data_ == nullptr || zcontext_.avail_out == 0) {
      if (!sub_stream_->Next(&sub_data_, &sub_data_size_)) {
        // The inner stream is out of room. Leave zlib no output space so that
        // nothing mistakes this for a flush that had nothing to do.
        sub_data_ = nullptr;
        sub_data_size_ = 0;
        zcontext_.next_out = nullptr;
        zcontext_.avail_out = 0;
        return Z_BUF_ERROR;
      }
      KESTRIUM_CHECK(sub_data_size_ > 0);
      zcontext_.next_out = static_cast<Bytef*>(sub_data_);
      zcontext_.avail_out = static_cast<uInt>(sub_data_size_);
    }
    error = deflate(&zcontext_, flush);
  } while (error == Z_OK && zcontext_.avail_out == 0);

  if (flush == Z_FULL_FLUSH || flush == Z_FINISH) {
    // Everything is in the inner stream's buffer now; give back the rest.
    sub_stream_->BackUp(static_cast<int>(zcontext_.avail_out));
    sub_data_ = nullptr;
    sub_data_size_ = 0;
  }
  return error;
}

bool GzipOutputStream::Next(void** data, int* size) {
  if (closed_) return false;
  if (zerror_ != Z_OK && zerror_ != Z_BUF_ERROR) return false;
  if (zcontext_.avail_in != 0) {
    zerror_ = Deflate(Z_NO_FLUSH);
    if (zerror_ != Z_OK) return false;
  }
  // deflate stops early only when out of output room, and Deflate loops
  // until there is room left, so all input has been consumed here.
  KESTRIUM_DCHECK_EQ(zcontext_.avail_in, 0u);
  zcontext_.next_in = input_buffer_.get();
  zcontext_.avail_in = static_cast<uInt>(input_buffer_length_);
  *data = input_buffer_.get();
  *size = static_cast<int>(input_buffer_length_);
  return true;
}

void GzipOutputStream::BackUp(int count) {
  KESTRIUM_CHECK_GE(count, 0);
  KESTRIUM_CHECK(zcontext_.avail_in >= static_cast<uInt>(count));
  zcontext_.avail_in -= static_cast<uInt>(count);
}

int64_t GzipOutputStream::ByteCount() const {
  return static_cast<int64_t>(zcontext_.total_in) + zcontext_.avail_in;
}

bool GzipOutputStream::Flush() {
  if (closed_) return false;
  if (zerror_ != Z_OK && zerror_ != Z_BUF_ERROR) return false;
  zerror_ = Deflate(Z_FULL_FLUSH);
  // Z_BUF_ERROR with all input consumed and output room left means there
  // was nothing to flush.
  return zerror_ == Z_OK ||
         (zerror_ == Z_BUF_ERROR && zcontext_.avail_in == 0 &&
          zcontext_.avail_out != 0);
}

bool GzipOutputStream::Close() {
  if (closed_) return close_result_;
  closed_ = true;

  bool finished = false;
  if (zerror_ == Z_OK || zerror_ == Z_BUF_ERROR) {
    do {
      zerror_ = Deflate(Z_FINISH);
    } while (zerror_ == Z_OK);
    finished = (zerror_ == Z_STREAM_END);
  }
  // Always release zlib's state, also after an error. (On a stream whose
  // initialisation failed this is a harmless no-op.)
  const int end_result = deflateEnd(&zcontext_);
  if (zerror_ == Z_STREAM_END || zerror_ == Z_OK) zerror_ = end_result;
  close_result_ = finished && end_result == Z_OK;
  return close_result_;
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
