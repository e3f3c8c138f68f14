/*
 * Default bodies for the stream interfaces, built on the virtual calls that concrete streams
 * supply. The cord methods loop over Next, copy between chunks whose boundaries need not match,
 * and return the excess with BackUp. Skip does its work through Read instead.
 */
#include "orvane/kestrium/io/zero_copy_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/cord_buffer.h"
#include "absl/types/span.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {

bool ZeroCopyInputStream::ReadCord(absl::Cord* cord, int count) {
  if (count <= 0) return true;

  // The first buffer may reuse spare room at the cord's tail; it is asked for
  // with the whole count so that a small read needs one buffer only.
  absl::CordBuffer buffer = cord->GetAppendBuffer(static_cast<size_t>(count));
  absl::Span<char> out = buffer.available_up_to(static_cast<size_t>(count));

  const void* data;
  int size;
  while (count > 0) {
    if (!Next(&data, &size)) {
      // Bytes already copied sit in the local buffer, so it must be appended here too or they
      // would be lost.
      cord->Append(std::move(buffer));
      return false;
    }
    const char* in = static_cast<const char*>(data);
    const int take = std::min(size, count);
    int left = take;
    while (left > 0) {
      // One stream chunk may span several cord buffers. A full buffer is appended before its
      // replacement is sized by the count still outstanding.
      if (out.empty()) {
        cord->Append(std::move(buffer));
        buffer = absl::CordBuffer::CreateWithDefaultLimit(
            static_cast<size_t>(count));
        out = buffer.available_up_to(static_cast<size_t>(count));
      }
      const size_t n = std::min(static_cast<size_t>(left), out.size());
      std::memcpy(out.data(), in, n);
      buffer.IncreaseLengthBy(n);
      out.remove_prefix(n);
      in += n;
      left -= static_cast<int>(n);
      count -= static_cast<int>(n);
    }
    // Give back what was not needed only after copying: the chunk is
    // invalidated by BackUp.
    if (size > take) BackUp(size - take);
  }
  cord->Append(std::move(buffer));
  return true;
}

bool ZeroCopyOutputStream::WriteAliasedRaw(const void* /*data*/,
                                           int /*size*/) {
  KESTRIUM_LOG(DFATAL)
      << "This ZeroCopyOutputStream doesn't support aliasing. "
         "Reaching here usually means a ZeroCopyOutputStream "
         "implementation bug.";
  return false;
}

bool ZeroCopyOutputStream::WriteCord(const absl::Cord& cord) {
  // Returning early leaves the stream untouched, with no buffer requested.
  if (cord.empty()) return true;

  void* buffer;
  int buffer_size = 0;
  if (!Next(&buffer, &buffer_size)) return false;

  for (absl::string_view chunk : cord.Chunks()) {
    // With a 10-byte chunk and 4-byte buffers, two passes copy 4 bytes each, then the last 2 are
    // copied below, leaving 2 for the next chunk or BackUp. Empty buffers just cause another Next.
    while (chunk.size() > static_cast<size_t>(buffer_size)) {
      if (buffer_size > 0) {
        std::memcpy(buffer, chunk.data(), static_cast<size_t>(buffer_size));
        chunk.remove_prefix(static_cast<size_t>(buffer_size));
      }
      if (!Next(&buffer, &buffer_size)) return false;
    }
    if (!chunk.empty()) std::memcpy(buffer, chunk.data(), chunk.size());
    buffer = static_cast<char*>(buffer) + chunk.size();
    buffer_size -= static_cast<int>(chunk.size());
  }
  BackUp(buffer_size);
  return true;
}

int CopyingInputStream::Skip(int count) {
  constexpr int kScratchSize = 4096;
  char scratch[kScratchSize];
  int skipped = 0;
  while (skipped < count) {
    // The cap keeps Read from consuming bytes past the requested count: skipping 5000 asks for at
    // most 4096, then 904 if the first read was full.
    const int bytes = Read(scratch, std::min(kScratchSize, count - skipped));
    if (bytes <= 0) break;  // end of stream or error
    skipped += bytes;
  }
  return skipped;
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
