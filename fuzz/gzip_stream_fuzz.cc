// Feeds arbitrary bytes through GzipInputStream in every format, over inner
// streams cut into small chunks, behind LimitingInputStream and
// ConcatenatingInputStream, reading with BackUp and Skip; and round-trips
// the bytes through GzipOutputStream. Checks the ByteCount bookkeeping and
// that the limiting stream leaves its inner stream at the limit.
//
// Input layout: 4 configuration bytes, then the data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvane/kestrium/io/gzip_stream.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

using ::orvane::kestrium::io::ArrayInputStream;
using ::orvane::kestrium::io::ConcatenatingInputStream;
using ::orvane::kestrium::io::GzipInputStream;
using ::orvane::kestrium::io::GzipOutputStream;
using ::orvane::kestrium::io::LimitingInputStream;
using ::orvane::kestrium::io::StringOutputStream;
using ::orvane::kestrium::io::ZeroCopyInputStream;

// Decompressed output is capped so that highly compressible inputs stay fast.
constexpr size_t kMaxOutput = 1 << 22;

void Check(bool condition) {
  if (!condition) abort();
}

// Reads `input` to its end, taking `piece` bytes of each chunk, backing up
// the rest and, every few chunks, skipping a little. Returns what was read.
std::string Drain(ZeroCopyInputStream* input, int piece, int skip) {
  std::string out;
  int64_t expected = input->ByteCount();
  const void* data;
  int size;
  for (int i = 0; out.size() < kMaxOutput && input->Next(&data, &size); ++i) {
    Check(size >= 0);
    const int n = size < piece ? size : piece;
    out.append(static_cast<const char*>(data), static_cast<size_t>(n));
    if (size > n) input->BackUp(size - n);
    expected += n;
    Check(input->ByteCount() == expected);
    if (skip > 0 && i % 3 == 2) {
      const bool skipped = input->Skip(skip);
      const int64_t now = input->ByteCount();
      Check(now >= expected && now <= expected + skip);
      Check(!skipped || now == expected + skip);
      out.append(static_cast<size_t>(now - expected), '?');
      expected = now;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  const uint8_t format_byte = bytes[0];
  const int inner_block = 1 + bytes[1] % 64;
  const int buffer_size = (bytes[2] & 0x80) ? 1 + bytes[2] % 32 : -1;
  const int piece = 1 + bytes[3] % 128;
  const int skip = (bytes[3] & 0x80) ? bytes[3] % 9 : 0;
  const char* data = reinterpret_cast<const char*>(bytes + 4);
  const int data_size = static_cast<int>(size - 4);

  // Plain decompression in the chosen format.
  const GzipInputStream::Format format =
      static_cast<GzipInputStream::Format>(format_byte % 3);
  {
    ArrayInputStream inner(data, data_size, inner_block);
    GzipInputStream gzip(&inner, format, buffer_size);
    Drain(&gzip, piece, skip);
  }

  // Behind a limit: the limiting stream reads at most its limit and leaves
  // its inner stream exactly there.
  {
    const int64_t limit = data_size == 0 ? 0 : format_byte % (data_size + 1);
    ArrayInputStream inner(data, data_size, inner_block);
    {
      LimitingInputStream limited(&inner, limit);
      GzipInputStream gzip(&limited, format, buffer_size);
      Drain(&gzip, piece, skip);
      Check(limited.ByteCount() <= limit);
    }
    Check(inner.ByteCount() <= limit);
    ArrayInputStream raw(data, data_size, inner_block);
    {
      LimitingInputStream limited(&raw, limit);
      Check(Drain(&limited, piece, 0) == std::string(data, limit));
    }
    Check(raw.ByteCount() == limit);
  }

  // Split in two and read back to back.
  {
    const int half = data_size / 2;
    ArrayInputStream first(data, half, inner_block);
    ArrayInputStream second(data + half, data_size - half, inner_block);
    ZeroCopyInputStream* parts[] = {&first, &second};
    ConcatenatingInputStream joined(parts, 2);
    GzipInputStream gzip(&joined, GzipInputStream::kAutoDetect, buffer_size);
    Drain(&gzip, piece, skip);
  }

  // Compress and decompress the bytes: they must come back unchanged.
  {
    std::string compressed;
    {
      StringOutputStream output(&compressed);
      GzipOutputStream::Options options;
      options.format = (format_byte & 0x40) ? GzipOutputStream::kZlib
                                            : GzipOutputStream::kGzip;
      options.level = format_byte % 10;
      options.buffer_bytes = buffer_size;
      GzipOutputStream gzip(&output, options);
      size_t pos = 0;
      while (pos < static_cast<size_t>(data_size)) {
        void* buffer;
        int n;
        Check(gzip.Next(&buffer, &n));
        const size_t take = std::min<size_t>(
            {static_cast<size_t>(n), static_cast<size_t>(piece),
             static_cast<size_t>(data_size) - pos});
        std::memcpy(buffer, data + pos, take);
        gzip.BackUp(n - static_cast<int>(take));
        pos += take;
        if (format_byte & 0x20 && pos % 7 == 0) Check(gzip.Flush());
      }
      Check(gzip.Close());
    }
    ArrayInputStream inner(compressed.data(),
                           static_cast<int>(compressed.size()), inner_block);
    GzipInputStream gzip(&inner, GzipInputStream::kAutoDetect, buffer_size);
    Check(Drain(&gzip, piece, 0) == std::string(data, data_size));
    Check(gzip.ZlibErrorCode() == Z_STREAM_END);
  }
  return 0;
}
