#include "orvane/kestrium/io/zero_copy_stream_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {

namespace {

// Closes `fd`. On Linux (Android included) the descriptor is released even
// when close() reports EINTR, and retrying could close a descriptor that
// another thread has just been given, so there an interrupted close counts as
// done; elsewhere the call is retried.
int CloseDescriptor(int fd) {
#if defined(__linux__)
  int result = close(fd);
  if (result < 0 && errno == EINTR) return 0;
  return result;
#else
  int result;
  do {
    result = close(fd);
  } while (result < 0 && errno == EINTR);
  return result;
#endif
}

}  // namespace

// ============================================================================
// FileInputStream

FileInputStream::FileInputStream(int file_descriptor, int block_size)
    : copying_input_(file_descriptor), impl_(&copying_input_, block_size) {}

bool FileInputStream::Close() { return copying_input_.Close(); }

bool FileInputStream::Next(const void** data, int* size) {
  return impl_.Next(data, size);
}

void FileInputStream::BackUp(int count) { impl_.BackUp(count); }

bool FileInputStream::Skip(int count) { return impl_.Skip(count); }

int64_t FileInputStream::ByteCount() const { return impl_.ByteCount(); }

FileInputStream::CopyingFileInputStream::CopyingFileInputStream(
    int file_descriptor)
    : file_(file_descriptor) {
  // The adaptor expects every read to block until data or the end arrives.
  const int flags = fcntl(file_, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) != 0) {
    fcntl(file_, F_SETFL, flags & ~O_NONBLOCK);
  }
}

FileInputStream::CopyingFileInputStream::~CopyingFileInputStream() {
  if (close_on_delete_ && !is_closed_) {
    if (!Close()) {
      KESTRIUM_LOG(ERROR) << "close() failed: " << strerror(errno_);
    }
  }
}

bool FileInputStream::CopyingFileInputStream::Close() {
  KESTRIUM_CHECK(!is_closed_);
  is_closed_ = true;
  if (CloseDescriptor(file_) != 0) {
    errno_ = errno;
    return false;
  }
  return true;
}

int FileInputStream::CopyingFileInputStream::Read(void* buffer, int size) {
  KESTRIUM_CHECK(!is_closed_);
  ssize_t result;
  do {
    result = read(file_, buffer, static_cast<size_t>(size));
  } while (result < 0 && errno == EINTR);
  if (result < 0) errno_ = errno;
  return static_cast<int>(result);
}

int FileInputStream::CopyingFileInputStream::Skip(int count) {
  KESTRIUM_CHECK(!is_closed_);

  if (!previous_seek_failed_) {
    // Seeking succeeds past the end of a file and means nothing on devices,
    // so seek only within a regular file's current size.
    struct stat st;
    const off_t position = lseek(file_, 0, SEEK_CUR);
    if (position != static_cast<off_t>(-1) && fstat(file_, &st) == 0 &&
        S_ISREG(st.st_mode)) {
      const int64_t available =
          std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - position);
      const int n = static_cast<int>(std::min<int64_t>(count, available));
      if (lseek(file_, n, SEEK_CUR) != static_cast<off_t>(-1)) return n;
    }
    // Pipes, sockets, terminals and devices: read and discard from now on.
    previous_seek_failed_ = true;
  }
  return CopyingInputStream::Skip(count);
}

// ============================================================================
// FileOutputStream

FileOutputStream::FileOutputStream(int file_descriptor, int block_size)
    : CopyingOutputStreamAdaptor(&copying_output_, block_size),
      copying_output_(file_descriptor) {}

FileOutputStream::~FileOutputStream() {
  // Flush while the descriptor stream still exists; the base destructor then
  // finds the buffer empty (or failed) and writes nothing.
  Flush();
}

bool FileOutputStream::Close() {
  const bool flush_succeeded = Flush();
  const bool close_succeeded = copying_output_.Close();
  return flush_succeeded && close_succeeded;
}

FileOutputStream::CopyingFileOutputStream::CopyingFileOutputStream(
    int file_descriptor)
    : file_(file_descriptor) {}

FileOutputStream::CopyingFileOutputStream::~CopyingFileOutputStream() {
  if (close_on_delete_ && !is_closed_) {
    if (!Close()) {
      KESTRIUM_LOG(ERROR) << "close() failed: " << strerror(errno_);
    }
  }
}

bool FileOutputStream::CopyingFileOutputStream::Close() {
  KESTRIUM_CHECK(!is_closed_);
  is_closed_ = true;
  if (CloseDescriptor(file_) != 0) {
    errno_ = errno;
    return false;
  }
  return true;
}

bool FileOutputStream::CopyingFileOutputStream::Write(const void* buffer,
                                                      int size) {
  KESTRIUM_CHECK(!is_closed_);
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  int total_written = 0;
  while (total_written < size) {
    ssize_t bytes;
    do {
      bytes = write(file_, data + total_written,
                    static_cast<size_t>(size - total_written));
    } while (bytes < 0 && errno == EINTR);

    if (bytes <= 0) {
      // A write of 0 bytes would loop forever; treat it as a failure. It
      // sets no errno.
      if (bytes < 0) errno_ = errno;
      return false;
    }
    total_written += static_cast<int>(bytes);
  }
  return true;
}

// ============================================================================
// IstreamInputStream

IstreamInputStream::IstreamInputStream(std::istream* stream, int block_size)
    : copying_input_(stream), impl_(&copying_input_, block_size) {}

bool IstreamInputStream::Next(const void** data, int* size) {
  return impl_.Next(data, size);
}

void IstreamInputStream::BackUp(int count) { impl_.BackUp(count); }

bool IstreamInputStream::Skip(int count) { return impl_.Skip(count); }

int64_t IstreamInputStream::ByteCount() const { return impl_.ByteCount(); }

int IstreamInputStream::CopyingIstreamInputStream::Read(void* buffer,
                                                        int size) {
  input_->read(static_cast<char*>(buffer), size);
  const int result = static_cast<int>(input_->gcount());
  if (result == 0 && input_->fail() && !input_->eof()) return -1;
  return result;
}

// ============================================================================
// OstreamOutputStream

OstreamOutputStream::OstreamOutputStream(std::ostream* stream, int block_size)
    : copying_output_(stream), impl_(&copying_output_, block_size) {}

OstreamOutputStream::~OstreamOutputStream() { impl_.Flush(); }

bool OstreamOutputStream::Next(void** data, int* size) {
  return impl_.Next(data, size);
}

void OstreamOutputStream::BackUp(int count) { impl_.BackUp(count); }

int64_t OstreamOutputStream::ByteCount() const { return impl_.ByteCount(); }

bool OstreamOutputStream::CopyingOstreamOutputStream::Write(const void* buffer,
                                                            int size) {
  output_->write(static_cast<const char*>(buffer), size);
  return output_->good();
}

// ============================================================================
// ConcatenatingInputStream

ConcatenatingInputStream::ConcatenatingInputStream(
    ZeroCopyInputStream* const streams[], int count)
    : streams_(streams), stream_count_(count) {}

bool ConcatenatingInputStream::Next(const void** data, int* size) {
  while (stream_count_ > 0) {
    if (streams_[0]->Next(data, size)) return true;
    // That stream is done.
    bytes_retired_ += streams_[0]->ByteCount();
    ++streams_;
    --stream_count_;
  }
  return false;
}

void ConcatenatingInputStream::BackUp(int count) {
  if (stream_count_ > 0) {
    streams_[0]->BackUp(count);
  } else {
    KESTRIUM_LOG(DFATAL) << "Can't BackUp() after failed Next().";
  }
}

bool ConcatenatingInputStream::Skip(int count) {
  while (stream_count_ > 0) {
    // Skip as far as the current stream goes, then continue in the next one.
    const int64_t before = streams_[0]->ByteCount();
    if (streams_[0]->Skip(count)) return true;
    const int64_t after = streams_[0]->ByteCount();
    count -= static_cast<int>(after - before);
    bytes_retired_ += after;
    ++streams_;
    --stream_count_;
  }
  return false;
}

int64_t ConcatenatingInputStream::ByteCount() const {
  if (stream_count_ == 0) return bytes_retired_;
  return bytes_retired_ + streams_[0]->ByteCount();
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
