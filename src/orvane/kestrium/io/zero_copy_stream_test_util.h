// Helpers shared by the zero-copy stream tests: drive any stream through its
// Next/BackUp protocol in caller-chosen pieces and check ByteCount at every
// step.

#ifndef ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_TEST_UTIL_H_
#define ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace test {

// `n` bytes that are neither constant nor random, so they compress somewhat
// and any misplaced byte shows.
inline std::string PatternBytes(size_t n) {
  std::string out(n, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    out[i] = static_cast<char>((i % 7 == 0) ? (state >> 24) : ('a' + i % 13));
  }
  return out;
}

// Writes `data` in pieces of at most `piece` bytes: each piece takes one
// `Next` buffer and gives back what it does not fill. Returns false as soon
// as the stream fails. Checks ByteCount after every piece.
inline bool WriteInPieces(ZeroCopyOutputStream* output, absl::string_view data,
                          int piece) {
  const int64_t start = output->ByteCount();
  size_t written = 0;
  while (written < data.size()) {
    void* buffer;
    int size;
    if (!output->Next(&buffer, &size)) return false;
    const size_t n = std::min<size_t>(
        {static_cast<size_t>(size), static_cast<size_t>(piece),
         data.size() - written});
    if (n > 0) std::memcpy(buffer, data.data() + written, n);
    written += n;
    if (static_cast<size_t>(size) > n) {
      output->BackUp(size - static_cast<int>(n));
    }
    EXPECT_EQ(output->ByteCount() - start, static_cast<int64_t>(written));
  }
  return true;
}

// Reads until `Next` fails, taking at most `piece` bytes of each chunk and
// giving the rest back. Checks ByteCount after every step.
inline std::string ReadInPieces(ZeroCopyInputStream* input, int piece) {
  const int64_t start = input->ByteCount();
  std::string out;
  const void* data;
  int size;
  while (input->Next(&data, &size)) {
    const int n = std::min(size, piece);
    out.append(static_cast<const char*>(data), static_cast<size_t>(n));
    if (size > n) input->BackUp(size - n);
    EXPECT_EQ(input->ByteCount() - start, static_cast<int64_t>(out.size()));
  }
  return out;
}

}  // namespace test
}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_ZERO_COPY_STREAM_TEST_UTIL_H_
