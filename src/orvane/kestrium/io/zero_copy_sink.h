// A byte sink that appends straight into the buffers of a zero-copy output
// stream.
//
// Printers that produce text piece by piece (the JSON printer, for one)
// write through this sink instead of building a string first.

#ifndef ORVANE_KESTRIUM_IO_ZERO_COPY_SINK_H_
#define ORVANE_KESTRIUM_IO_ZERO_COPY_SINK_H_

#include <cstddef>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace zc_sink_internal {

// Copies appended bytes into buffers obtained from `stream` (not owned; it
// must outlive the sink). When the stream fails to hand out a buffer, the
// sink becomes failed: it drops the rest of that append and ignores every
// later one. The destructor gives the unused tail of the last buffer back
// to the stream, so the stream holds exactly the bytes appended.
class KESTRIUM_EXPORT ZeroCopyStreamByteSink {
 public:
  explicit ZeroCopyStreamByteSink(ZeroCopyOutputStream* stream)
      : stream_(stream) {}
  ~ZeroCopyStreamByteSink();

  ZeroCopyStreamByteSink(const ZeroCopyStreamByteSink&) = delete;
  ZeroCopyStreamByteSink& operator=(const ZeroCopyStreamByteSink&) = delete;

  void Append(const char* bytes, size_t len);
  void Write(absl::string_view bytes) { Append(bytes.data(), bytes.size()); }

  // Bytes copied into the stream so far.
  size_t bytes_written() const { return bytes_written_; }
  // Whether the stream failed to hand out a buffer.
  bool failed() const { return failed_; }

 private:
  ZeroCopyOutputStream* const stream_;
  void* buffer_ = nullptr;
  size_t buffer_size_ = 0;  // bytes left in `buffer_`
  size_t bytes_written_ = 0;
  bool failed_ = false;
};

}  // namespace zc_sink_internal
}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_ZERO_COPY_SINK_H_
