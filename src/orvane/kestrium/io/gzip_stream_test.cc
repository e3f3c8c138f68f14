/*
 * Checks the gzip and zlib streams by compressing patterned data, decompressing it and comparing
 * bytes, counts and final zlib codes. Compress and Decompress drive the two stream classes over
 * in-memory array streams, while ZlibInflate and ZlibDeflate call zlib directly, so a mistake made
 * the same way on both sides of a round trip still shows. The block, buffer and piece sizes passed
 * to the helpers move the points where a stream has to refill or hand back a buffer. The remaining
 * tests fix the contract at the edges: damaged or cut input, an inner stream without room,
 * flushing, rejected options and calls after Close.
 */
#include "orvane/kestrium/io/gzip_stream.h"

#include <zlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/io/zero_copy_stream_test_util.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

using ::orvane::kestrium::io::test::PatternBytes;
using ::orvane::kestrium::io::test::ReadInPieces;
using ::orvane::kestrium::io::test::WriteInPieces;

// Larger than the biggest test data (300000 bytes), so as a piece size it moves the data in one
// piece.
constexpr int kBig = 1 << 20;

// Runs the data through GzipOutputStream and returns exactly the bytes it produced. A block or
// buffer size of -1 selects the default.
std::string Compress(const std::string& data,
                     GzipOutputStream::Format format = GzipOutputStream::kGzip,
                     int inner_block = -1, int buffer_bytes = -1,
                     int piece = kBig) {
  // An array stream gives the inner stream's block size a meaning.
  std::string room(data.size() + data.size() / 100 + 1000, '\0');
  // The room allows for data that does not shrink: 300000 bytes get 304000, and empty input still
  // gets 1000 for header and trailer.
  ArrayOutputStream array_output(&room[0], static_cast<int>(room.size()),
                                 inner_block);
  GzipOutputStream::Options options;
  options.format = format;
  options.buffer_bytes = buffer_bytes;
  {
    // The inner scope destroys the gzip stream before the inner byte count is read, so nothing can
    // still hold a piece of the array stream's buffer.
    GzipOutputStream gzip(&array_output, options);
    EXPECT_TRUE(WriteInPieces(&gzip, data, piece));
    // The outer stream counts uncompressed bytes; the compressed size comes from the array stream
    // further down.
    EXPECT_EQ(gzip.ByteCount(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(gzip.Close());
  }
  room.resize(static_cast<size_t>(array_output.ByteCount()));
  return room;
}

// Decompresses all of `compressed`; `error` receives the final zlib code.
std::string Decompress(const std::string& compressed,
                       GzipInputStream::Format format, int inner_block = -1,
                       int buffer_size = -1, int piece = kBig,
                       int* error = nullptr) {
  // The array stream reads straight from the caller's string, which therefore has to outlive this
  // call.
  ArrayInputStream input(compressed.data(),
                         static_cast<int>(compressed.size()), inner_block);
  GzipInputStream gzip(&input, format, buffer_size);
  std::string out = ReadInPieces(&gzip, piece);
  // The code is read after the stream has been drained, because it tells a proper end
  // (Z_STREAM_END) from a cut or damaged one.
  if (error != nullptr) *error = gzip.ZlibErrorCode();
  return out;
}

// zlib used directly, as the independent other side. Window bits 15 for
// zlib framing, 31 for gzip.
std::string ZlibInflate(const std::string& in, int window_bits) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream z = {};
  EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
  // One inflate call has to produce everything, so the output must fit in 20 times the input plus
  // 100 bytes. Data that compresses better than that would fail the Z_STREAM_END check rather than
  // loop for more.
  std::string out(in.size() * 20 + 100, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // The string was sized by estimate; total_out is the real length.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Produces input for GzipInputStream that GzipOutputStream had no part in. The window bits choose
// the framing as in ZlibInflate.
std::string ZlibDeflate(const std::string& in, int window_bits) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound needs the initialized stream, since the bound depends on its settings. With that
  // much room a single Z_FINISH call can complete.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// ============================================================================
// Round trips

struct FormatCase {
  GzipOutputStream::Format written;
  GzipInputStream::Format read;
  // Passed to the direct zlib helpers, so it has to name the same framing as the written format.
  int zlib_window_bits;
};

// Each written format is read back twice, once with the format named and once by detection.
const FormatCase kFormats[] = {
    {GzipOutputStream::kGzip, GzipInputStream::kGzip, 31},
    {GzipOutputStream::kGzip, GzipInputStream::kAutoDetect, 31},
    {GzipOutputStream::kZlib, GzipInputStream::kZlib, 15},
    {GzipOutputStream::kZlib, GzipInputStream::kAutoDetect, 15},
};

// Size 0 checks that an empty payload still makes a complete stream, and 300000 is more than the
// 65536-byte default buffer, so the streams must go through several buffers.
TEST(GzipStreamTest, RoundTripInEveryFormat) {
  for (const FormatCase& f : kFormats) {
    for (size_t size : {0, 1, 300000}) {
      SCOPED_TRACE(testing::Message() << f.written << "/" << f.read << "/"
                                      << size);
      const std::string data = PatternBytes(size);
      const std::string compressed = Compress(data, f.written);
      EXPECT_EQ(ZlibInflate(compressed, f.zlib_window_bits), data);
      int error;
      // Small pieces exercise BackUp and ByteCount inside ReadInPieces.
      EXPECT_EQ(Decompress(compressed, f.read, 1000, -1, 777, &error), data);
      EXPECT_EQ(error, Z_STREAM_END);
      EXPECT_EQ(Decompress(ZlibDeflate(data, f.zlib_window_bits), f.read),
                data);
    }
  }
}

// Buffer and piece sizes may change how often deflate is called but not what it emits. Comparing
// compressed bytes, not just decoded data, catches a stray flush at a buffer boundary.
TEST(GzipStreamTest, OneByteBuffersGiveTheSameBytes) {
  const std::string data = PatternBytes(20000);
  for (GzipOutputStream::Format format :
       {GzipOutputStream::kGzip, GzipOutputStream::kZlib}) {
    SCOPED_TRACE(format);
    const std::string reference = Compress(data, format);
    // 1-byte inner buffers, a 1-byte input buffer, 1-byte writes.
    EXPECT_EQ(Compress(data, format, /*inner_block=*/1), reference);
    EXPECT_EQ(Compress(data, format, -1, /*buffer_bytes=*/1), reference);
    EXPECT_EQ(Compress(data, format, 1, 1, /*piece=*/1), reference);
    // And back through 1-byte input chunks and a 1-byte output buffer.
    EXPECT_EQ(Decompress(reference, GzipInputStream::kAutoDetect,
                         /*inner_block=*/1, /*buffer_size=*/1, /*piece=*/1),
              data);
  }
}

// The gzip format lets members follow one another. The expected output is 70000 + 13 bytes, and
// the last member is empty, so the reader must also get past a member that yields no data.
TEST(GzipInputStreamTest, ConcatenatedMembersReadAsOneStream) {
  const std::string a = PatternBytes(70000), b = "second member";
  const std::string members = Compress(a) + Compress(b) + Compress("");
  // With 1-byte blocks, each header and trailer is split across many reads of the inner stream.
  for (int inner_block : {-1, 1, 100}) {
    SCOPED_TRACE(inner_block);
    int error;
    EXPECT_EQ(Decompress(members, GzipInputStream::kGzip, inner_block, 4096,
                         1000, &error),
              a + b);
    EXPECT_EQ(error, Z_STREAM_END);
  }
}

// ByteCount must describe the caller's position, not how much has been inflated: 1000 read less
// 300 returned is 700, and skipping 100000 gives 100700.
TEST(GzipInputStreamTest, ByteCountAndSkipAfterBackUp) {
  const std::string data = PatternBytes(200000);
  const std::string compressed = Compress(data);
  ArrayInputStream input(compressed.data(),
                         static_cast<int>(compressed.size()));
  GzipInputStream gzip(&input, GzipInputStream::kGzip, 1000);
  const void* chunk;
  int size;
  ASSERT_TRUE(gzip.Next(&chunk, &size));
  ASSERT_EQ(size, 1000);
  gzip.BackUp(300);
  EXPECT_EQ(gzip.ByteCount(), 700);
  EXPECT_TRUE(gzip.Skip(100000));
  EXPECT_EQ(gzip.ByteCount(), 100700);
  ASSERT_TRUE(gzip.Next(&chunk, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(chunk), 5),
            data.substr(100700, 5));
  // Returning the whole chunk must restore the count from before Next.
  gzip.BackUp(size);
  EXPECT_EQ(gzip.ByteCount(), 100700);
  // Only 99300 bytes remain, so the skip fails, yet it still consumes them and leaves the count at
  // the end.
  EXPECT_FALSE(gzip.Skip(100000));
  EXPECT_EQ(gzip.ByteCount(), 200000);
}

TEST(GzipInputStreamTest, BadInputEndsWithAnError) {
  const std::string data = PatternBytes(50000);
  const std::string gzip = Compress(data);
  const std::string zlib = Compress(data, GzipOutputStream::kZlib);
  std::string flipped = gzip;
  // Flips four bits in the middle of the file, well inside the deflate data.
  flipped[flipped.size() / 2] ^= 0x55;
  std::string bad_trailer = gzip;
  // A gzip member ends with a 4-byte CRC and a 4-byte length, so the sixth byte from the end
  // belongs to the CRC.
  bad_trailer[bad_trailer.size() - 6] ^= 1;  // the CRC

  struct Case {
    const char* name;
    std::string input;
    GzipInputStream::Format format;
    int error;
    bool output_is_prefix;  // damaged data may decode to garbage first
  };
  // Running out of input gives Z_BUF_ERROR, while wrong bytes give Z_DATA_ERROR. Empty input
  // counts as a clean end. Cutting 4 bytes removes the length field but leaves the CRC, so all
  // data may decode and the stream is still unfinished.
  const Case cases[] = {
      {"empty input", "", GzipInputStream::kAutoDetect, Z_STREAM_END, true},
      {"cut in the middle", gzip.substr(0, gzip.size() / 2),
       GzipInputStream::kGzip, Z_BUF_ERROR, true},
      {"cut before the trailer", gzip.substr(0, gzip.size() - 4),
       GzipInputStream::kGzip, Z_BUF_ERROR, true},
      {"header only", gzip.substr(0, 3), GzipInputStream::kAutoDetect,
       Z_BUF_ERROR, true},
      {"flipped bits", flipped, GzipInputStream::kGzip, Z_DATA_ERROR, false},
      {"bad checksum", bad_trailer, GzipInputStream::kGzip, Z_DATA_ERROR,
       true},
      {"not compressed", data.substr(0, 1000), GzipInputStream::kAutoDetect,
       Z_DATA_ERROR, true},
      {"gzip read as zlib", gzip, GzipInputStream::kZlib, Z_DATA_ERROR, true},
      {"zlib read as gzip", zlib, GzipInputStream::kGzip, Z_DATA_ERROR, true},
      {"trailing garbage", gzip + "garbage!", GzipInputStream::kGzip,
       Z_DATA_ERROR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayInputStream input(c.input.data(), static_cast<int>(c.input.size()),
                           4096);
    GzipInputStream stream(&input, c.format);
    const std::string out = ReadInPieces(&stream, kBig);
    if (c.output_is_prefix) {
      // An empty result passes too: the check is that no wrong bytes came out, not how many right
      // ones did.
      EXPECT_TRUE(out == data.substr(0, out.size()));
    }
    EXPECT_EQ(stream.ZlibErrorCode(), c.error);
    const void* chunk;
    int size;
    EXPECT_FALSE(stream.Next(&chunk, &size));  // and the stream stays ended
  }
}

// ============================================================================
// GzipOutputStream

TEST(GzipOutputStreamTest, FlushMakesEverythingSoFarReadable) {
  // Declared before the streams so that it is destroyed after them.
  std::string out;
  StringOutputStream output(&out);
  GzipOutputStream gzip(&output);
  // Flushes with no data must succeed and must not disturb the payload, which the exact comparison
  // below confirms.
  EXPECT_TRUE(gzip.Flush());  // nothing pending
  EXPECT_TRUE(gzip.Flush());  // and again
  const std::string data = PatternBytes(100000);
  ASSERT_TRUE(WriteInPieces(&gzip, data, 3000));
  ASSERT_TRUE(gzip.Flush());
  EXPECT_TRUE(gzip.Flush());

  // The stream has not ended, but all bytes so far can be decompressed.
  int error;
  EXPECT_EQ(Decompress(out, GzipInputStream::kGzip, -1, -1, kBig, &error),
            data);
  EXPECT_EQ(error, Z_BUF_ERROR);  // the member is unfinished

  // Writing goes on in the same member after a flush, so the final text is the old data followed
  // by the tail.
  ASSERT_TRUE(WriteInPieces(&gzip, "tail", 10));
  ASSERT_TRUE(gzip.Close());
  EXPECT_EQ(Decompress(out, GzipInputStream::kGzip, -1, -1, kBig, &error),
            data + "tail");
  EXPECT_EQ(error, Z_STREAM_END);
}

// The room runs out at different points: at once, inside the header, in the data, and at the last
// trailer byte. Close must report each of them.
TEST(GzipOutputStreamTest, CloseReportsAnInnerStreamOutOfRoom) {
  const std::string data = PatternBytes(20000);
  const size_t full_size = Compress(data).size();
  for (size_t room_size : {size_t{0}, size_t{5}, full_size / 2,
                           full_size - 1}) {
    SCOPED_TRACE(room_size);
    std::string room(room_size, '\0');
    ArrayOutputStream output(&room[0], static_cast<int>(room_size), 100);
    GzipOutputStream::Options options;
    options.buffer_bytes = 1000;
    GzipOutputStream gzip(&output, options);
    // The result is ignored because the compressor may hold output back, so a lack of room can
    // first show up in Close.
    WriteInPieces(&gzip, data, kBig);  // may or may not fail already
    EXPECT_FALSE(gzip.Close());
    EXPECT_FALSE(gzip.Close());  // and it stays that way
  }
  // A room of exactly the needed size must succeed, which shows that the failures above come from
  // missing space alone.
  std::string room(full_size, '\0');
  ArrayOutputStream output(&room[0], static_cast<int>(full_size), 100);
  GzipOutputStream gzip(&output);
  ASSERT_TRUE(WriteInPieces(&gzip, data, kBig));
  EXPECT_TRUE(gzip.Close());
  EXPECT_EQ(room, Compress(data));
}

TEST(GzipStreamTest, NonPositiveBufferSizesSelectTheDefault) {
  const std::string data = PatternBytes(200000);
  for (int buffer_size : {0, -1, -100}) {
    SCOPED_TRACE(buffer_size);
    std::string out;
    StringOutputStream output(&out);
    GzipOutputStream::Options options;
    options.buffer_bytes = buffer_size;
    GzipOutputStream gzip(&output, options);
    void* buffer;
    int size;
    // The first buffer offered shows the size in use. It is returned whole, so Close has no data
    // to compress.
    ASSERT_TRUE(gzip.Next(&buffer, &size));
    EXPECT_EQ(size, 65536);
    gzip.BackUp(size);
    ASSERT_TRUE(gzip.Close());

    const std::string compressed = Compress(data);
    ArrayInputStream input(compressed.data(),
                           static_cast<int>(compressed.size()));
    GzipInputStream in(&input, GzipInputStream::kGzip, buffer_size);
    const void* chunk;
    // 200000 bytes of payload are enough to fill the first output buffer, so its size equals the
    // default.
    ASSERT_TRUE(in.Next(&chunk, &size));
    EXPECT_EQ(size, 65536);
  }
}

TEST(GzipOutputStreamTest, BadOptionsFailCleanly) {
  std::string out;
  StringOutputStream output(&out);
  GzipOutputStream::Options options;
  // zlib accepts levels from -1 to 9, so setting up the compressor fails. The error has to be
  // visible right after construction and make later calls fail.
  options.level = 42;
  GzipOutputStream gzip(&output, options);
  EXPECT_NE(gzip.ZlibErrorCode(), Z_OK);
  void* buffer;
  int size;
  EXPECT_FALSE(gzip.Next(&buffer, &size));
  EXPECT_FALSE(gzip.Flush());
  EXPECT_FALSE(gzip.Close());
}

// After Close, Next and Flush fail, but a second Close repeats the first success rather than
// reporting an error. The output is still one readable gzip stream.
TEST(GzipOutputStreamTest, NothingIsWrittenAfterClose) {
  std::string out;
  StringOutputStream output(&out);
  GzipOutputStream gzip(&output);
  ASSERT_TRUE(WriteInPieces(&gzip, "abc", 10));
  ASSERT_TRUE(gzip.Close());
  void* buffer;
  int size;
  EXPECT_FALSE(gzip.Next(&buffer, &size));
  EXPECT_FALSE(gzip.Flush());
  EXPECT_TRUE(gzip.Close());  // the first result again
  EXPECT_EQ(ZlibInflate(out, 31), "abc");
}

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
