/*
 * Fills borrowed stream buffers piecemeal, carrying the unfilled part over from one append to the
 * next until destruction.
 */
#include "orvane/kestrium/io/zero_copy_sink.h"

#include <algorithm>
#include <cstring>

namespace orvane {
namespace kestrium {
namespace io {
namespace zc_sink_internal {

ZeroCopyStreamByteSink::~ZeroCopyStreamByteSink() {
  // Next is called only once the buffer is used up, so after a failure the size is still zero and
  // no BackUp follows the failed Next.
  if (buffer_size_ > 0) stream_->BackUp(static_cast<int>(buffer_size_));
}

void ZeroCopyStreamByteSink::Append(const char* bytes, size_t len) {
  while (!failed_ && len > 0) {
    if (buffer_size_ == 0) {
      int size;
      if (!stream_->Next(&buffer_, &size)) {
        failed_ = true;
        return;
      }
      buffer_size_ = static_cast<size_t>(size);
      continue;  // the stream may hand out an empty buffer
    }
    const size_t n = std::min(len, buffer_size_);
    std::memcpy(buffer_, bytes, n);
    buffer_ = static_cast<char*>(buffer_) + n;
    buffer_size_ -= n;
    bytes += n;
    len -= n;
    bytes_written_ += n;
  }
}

}  // namespace zc_sink_internal
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
