/*
 * Runs the lite zero-copy streams over small in-memory data and compares the bytes, chunk sizes
 * and byte counts they report. Bulk tests push pattern bytes through in pieces of several sizes;
 * position tests call Next, BackUp and Skip by hand, where order matters because a BackUp refers
 * to the Next before it. The copying adaptors sit on a fake source and sink that record calls,
 * which shows what was buffered and what went through. Where a destructor does part of the work,
 * the stream lives in an inner scope and is checked after it. Death tests match the text of the
 * failed condition, member names included.
 */
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream_test_util.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

using ::orvane::kestrium::io::test::PatternBytes;
using ::orvane::kestrium::io::test::ReadInPieces;
using ::orvane::kestrium::io::test::WriteInPieces;
using ::testing::ElementsAreArray;

// Sizes of the chunks `Next` returns until it fails.
std::vector<int> ChunkSizes(ZeroCopyInputStream* input) {
  std::vector<int> sizes;
  const void* data;
  int size;
  while (input->Next(&data, &size)) sizes.push_back(size);
  // The stream is used up here, so a caller can go on to check its final ByteCount or that further
  // calls fail.
  return sizes;
}

// ============================================================================
// Arrays

struct ArrayBlockCase {
  // At most 10, the length of the pattern data, and within the 16-byte output array.
  int size;
  int block_size;
  // Expected sizes in call order; empty when the very first Next must fail.
  std::vector<int> chunks;
};

// One table serves both array streams, since they must cut an array alike. With size 10 and block
// 3, blocks start at 0, 3, 6 and 9, and the last is cut to the 1 byte left.
TEST(ArrayInputStreamTest, BlocksFollowBlockSize) {
  const ArrayBlockCase cases[] = {
      {10, -1, {10}},        {10, 0, {10}},  {10, -7, {10}},
      {10, 3, {3, 3, 3, 1}}, {10, 10, {10}}, {10, 64, {10}},
      {0, -1, {}},           {0, 4, {}},
  };
  const std::string data = PatternBytes(10);
  for (const ArrayBlockCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.block_size);
    ArrayInputStream input(data.data(), c.size, c.block_size);
    EXPECT_THAT(ChunkSizes(&input), ElementsAreArray(c.chunks));
    EXPECT_EQ(input.ByteCount(), c.size);

    // Left uninitialized on purpose: the blocks are counted but their contents are not read.
    char out[16];
    ArrayOutputStream output(out, c.size, c.block_size);
    std::vector<int> out_chunks;
    void* buffer;
    int size;
    while (output.Next(&buffer, &size)) out_chunks.push_back(size);
    EXPECT_THAT(out_chunks, ElementsAreArray(c.chunks));
  }
}

// Positions with blocks of 4: Next ends at 4, BackUp(1) returns to 3, the second Next ends at 7
// and Skip(2) at 9.
TEST(ArrayInputStreamTest, BackUpAndSkip) {
  const std::string data = PatternBytes(10);
  ArrayInputStream input(data.data(), 10, 4);
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  input.BackUp(1);
  EXPECT_EQ(input.ByteCount(), 3);
  ASSERT_TRUE(input.Next(&chunk, &size));  // the backed-up byte, then more
  // A full block counted from position 3, not just the returned byte: blocks are not aligned to
  // multiples of the block size.
  EXPECT_EQ(size, 4);
  EXPECT_EQ(static_cast<const char*>(chunk)[0], data[3]);
  EXPECT_TRUE(input.Skip(2));
  EXPECT_EQ(input.ByteCount(), 9);
  EXPECT_FALSE(input.Skip(2));  // one byte left: stops at the end
  EXPECT_EQ(input.ByteCount(), 10);
  EXPECT_FALSE(input.Next(&chunk, &size));
}

// The first BackUp resets the size of the last block to 0, so a second one is refused even though
// 2 + 1 bytes would fit in the 8 handed out.
TEST(ArrayInputStreamDeathTest, BackUpTwiceIsRefused) {
  const char data[8] = {};
  ArrayInputStream input(data, 8);
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  input.BackUp(2);
  // The statement runs in a child process, so the parent's stream is unchanged and can be used for
  // the next check.
  EXPECT_DEATH(input.BackUp(1), "last_returned_size_ > 0");
  EXPECT_DEATH(input.Skip(-1), "count >= 0");
}

// Unlike the input stream, this one keeps count of what remains of the block: 6 - 2 - 3 leaves 1,
// so another 2 is too much.
TEST(ArrayOutputStreamTest, BackUpTwiceWithinLastBlock) {
  char out[10];
  ArrayOutputStream output(out, 10, 6);
  void* buffer;
  int size;
  ASSERT_TRUE(output.Next(&buffer, &size));
  ASSERT_EQ(size, 6);
  output.BackUp(2);
  output.BackUp(3);
  EXPECT_EQ(output.ByteCount(), 1);
  EXPECT_DEATH(output.BackUp(2), "count <= last_returned_size_");
  // The fatal BackUp(2) happened in a child process, so here the stream still stands at 1 and
  // lends bytes 1 to 6.
  ASSERT_TRUE(output.Next(&buffer, &size));
  EXPECT_EQ(buffer, out + 1);
  EXPECT_EQ(size, 6);
}

// ============================================================================
// Strings

TEST(StringOutputStreamTest, GrowsAndBacksUp) {
  std::string target;
  StringOutputStream output(&target);
  void* buffer;
  int size;
  ASSERT_TRUE(output.Next(&buffer, &size));
  // The exact size depends on the capacity the library gives an empty string, so just the lower
  // bound is checked.
  EXPECT_GE(size, 16);
  EXPECT_EQ(target.size(), static_cast<size_t>(size));
  // Giving back the whole buffer must undo the growth completely, leaving no padding in the
  // string.
  output.BackUp(size);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(output.ByteCount(), 0);

  // Existing content is kept; each buffer continues where the last ended.
  target = "head";
  // Assigning to the string between calls is allowed because the stream holds nothing but the
  // pointer; it picks up the new end at the next call.
  const std::string data = PatternBytes(100000);
  ASSERT_TRUE(WriteInPieces(&output, data, 777));
  EXPECT_EQ(target, "head" + data);

  // Growth is geometric: few Next calls for a large output.
  std::string big;
  StringOutputStream big_output(&big);
  int calls = 0;
  // With no BackUp, each buffer counts as written in full, so the string's size grows by the whole
  // block per call.
  while (big.size() < (1u << 20)) {
    ASSERT_TRUE(big_output.Next(&buffer, &size));
    ++calls;
  }
  // Doubling from 16 bytes reaches 2^20 in 17 calls; the bound leaves some room, while growth by a
  // fixed small step would exceed it by far.
  EXPECT_LT(calls, 25);
}

TEST(StringOutputStreamDeathTest, Contract) {
  EXPECT_DEATH(StringOutputStream(nullptr), "target_ != nullptr");
  std::string target = "ab";
  StringOutputStream output(&target);
  // The bound is the string's whole length, so 3 is refused for the 2 bytes of "ab". The
  // parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(output.BackUp(3),
               "static_cast<size_t>\\(count\\) <= target_->size\\(\\)");
}

// ============================================================================
// Copying adaptors

// A source that serves `data` in reads of at most `max_read` bytes and, if
// `fail_at` is set, reports an error once that many bytes have been served.
class FakeSource : public CopyingInputStream {
 public:
  // A negative `fail_at` means no error. `destroyed`, if given, is set by the destructor and must
  // outlive the source.
  FakeSource(std::string data, int max_read, int fail_at = -1,
             bool* destroyed = nullptr)
      : data_(std::move(data)),
        max_read_(max_read),
        fail_at_(fail_at),
        destroyed_(destroyed) {}
  ~FakeSource() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  int Read(void* buffer, int size) override {
    // Counts failed and empty reads too, so a test can prove that the source was not asked again.
    ++reads_;
    // Tested before a read and not used to shorten one: with reads of 100 and `fail_at` 200, two
    // reads succeed and the third returns -1. If `fail_at` falls inside a read, that read is still
    // served whole.
    if (fail_at_ >= 0 && pos_ >= static_cast<size_t>(fail_at_)) return -1;
    // The smallest of the room offered, the read limit and the data left. `pos_` cannot pass the
    // end, so the subtraction does not wrap; at the end it gives 0, which signals end of stream.
    const size_t n = std::min<size_t>(
        {static_cast<size_t>(size), static_cast<size_t>(max_read_),
         data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

  int reads() const { return reads_; }
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  int max_read_;
  int fail_at_;
  bool* destroyed_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// The source serves at most 3000 bytes per call, so blocks above that see short reads, while
// blocks of 1 and 100 fill the buffer each time.
TEST(CopyingInputStreamAdaptorTest, ReadsInBlocks) {
  const std::string data = PatternBytes(50000);
  for (int block : {-1, 0, 1, 100, 8192, 100000}) {
    for (int piece : {1, 333, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << block << "/" << piece);
      FakeSource source(data, 3000);
      CopyingInputStreamAdaptor input(&source, block);
      EXPECT_EQ(ReadInPieces(&input, piece), data);
    }
  }
}

// The source would serve everything at once, so the block size alone sets the chunks: 20000 - 2 *
// 8192 = 3616.
TEST(CopyingInputStreamAdaptorTest, DefaultBlockSizeIs8192) {
  const std::string data = PatternBytes(20000);
  FakeSource source(data, 1 << 20);
  CopyingInputStreamAdaptor input(&source);
  EXPECT_THAT(ChunkSizes(&input), ElementsAreArray({8192, 8192, 3616}));
}

// Next reads 1000 and BackUp(600) leaves the position at 400. Skip(100) moves it to 500, with 500
// bytes still held in the buffer.
TEST(CopyingInputStreamAdaptorTest, SkipUsesBackedUpBytesFirst) {
  const std::string data = PatternBytes(10000);
  FakeSource source(data, 1 << 20);
  CopyingInputStreamAdaptor input(&source, 1000);
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  input.BackUp(600);
  EXPECT_TRUE(input.Skip(100));  // within the backed-up bytes
  EXPECT_EQ(input.ByteCount(), 500);
  // The read count is still that of the first Next, so the short skip did not touch the source.
  EXPECT_EQ(source.reads(), 1);
  EXPECT_TRUE(input.Skip(2000));  // 500 backed up + 1500 from the source
  EXPECT_EQ(input.ByteCount(), 2500);
  ASSERT_TRUE(input.Next(&chunk, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(chunk), 10),
            data.substr(2500, 10));
  // A skip past the end still consumes what is left, so the position ends at 10000 although the
  // call fails.
  EXPECT_FALSE(input.Skip(100000));
  EXPECT_EQ(input.ByteCount(), 10000);
}

TEST(CopyingInputStreamAdaptorTest, ErrorIsSticky) {
  FakeSource source(PatternBytes(1000), 100, /*fail_at=*/200);
  CopyingInputStreamAdaptor input(&source);
  EXPECT_THAT(ChunkSizes(&input), ElementsAreArray({100, 100}));
  // Three by now: two reads of 100 bytes and the one that returned the error.
  const int reads = source.reads();
  const void* chunk;
  int size;
  EXPECT_FALSE(input.Next(&chunk, &size));
  EXPECT_FALSE(input.Skip(1));
  EXPECT_EQ(source.reads(), reads);  // the source is not asked again
  EXPECT_EQ(input.ByteCount(), 200);
}

TEST(CopyingInputStreamAdaptorTest, DestroyedWithBytesBackedUp) {
  // The normal end of a bounded read: the reader gives back the unread tail
  // and goes away.
  bool destroyed = false;
  // Allocated with new because the adaptor is to delete it; the flag outlives both and shows
  // whether that happened.
  auto* source = new FakeSource(PatternBytes(100), 100, -1, &destroyed);
  {
    CopyingInputStreamAdaptor input(source);
    input.SetOwnsCopyingStream(true);
    const void* chunk;
    int size;
    ASSERT_TRUE(input.Next(&chunk, &size));
    input.BackUp(40);
  }
  EXPECT_TRUE(destroyed);
}

// Each call breaks a different rule: no Next has been made yet (refused even for a count of 0),
// more than the 100 bytes read, and a negative count.
TEST(CopyingInputStreamAdaptorDeathTest, BackUpContract) {
  FakeSource source(PatternBytes(100), 100);
  CopyingInputStreamAdaptor input(&source);
  EXPECT_DEATH(input.BackUp(0), "backup_bytes_ == 0 && buffer_ != nullptr");
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  EXPECT_DEATH(input.BackUp(101), "count <= buffer_used_");
  EXPECT_DEATH(input.BackUp(-1), "count >= 0");
}

// Records every Write; fails once `fail_after` writes have succeeded.
class FakeSink : public CopyingOutputStream {
 public:
  // A negative `fail_after` means the sink accepts everything; 0 would refuse the first write.
  explicit FakeSink(int fail_after = -1) : fail_after_(fail_after) {}
  bool Write(const void* buffer, int size) override {
    if (fail_after_ >= 0 && static_cast<int>(writes.size()) >= fail_after_) {
      return false;
    }
    // Copies the bytes, since the caller's buffer may be reused after Write returns. Refused
    // writes are not recorded.
    writes.emplace_back(static_cast<const char*>(buffer),
                        static_cast<size_t>(size));
    return true;
  }
  std::string All() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }
  // One entry per accepted call, so tests can check where writes were split as well as their
  // joined contents.
  std::vector<std::string> writes;

 private:
  int fail_after_;
};

TEST(CopyingOutputStreamAdaptorTest, WritesInBlocks) {
  const std::string data = PatternBytes(50000);
  for (int block : {-1, 1, 100, 8192}) {
    for (int piece : {1, 333, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << block << "/" << piece);
      FakeSink sink;
      {
        CopyingOutputStreamAdaptor output(&sink, block);
        ASSERT_TRUE(WriteInPieces(&output, data, piece));
      }
      // Checked after the scope ends because the last, partly filled buffer may reach the sink
      // only when the adaptor is destroyed.
      EXPECT_EQ(sink.All(), data);
      const size_t block_size = block > 0 ? block : 8192;
      for (const std::string& w : sink.writes) {
        EXPECT_LE(w.size(), block_size);
      }
    }
  }
}

// BackUp(90) keeps 10 bytes of the 100-byte buffer and writes nothing; the next buffer is the
// remaining 90. BackUp(0) then sends all 100 bytes in a single write, without a call to Flush.
TEST(CopyingOutputStreamAdaptorTest, BackUpZeroFlushes) {
  FakeSink sink;
  CopyingOutputStreamAdaptor output(&sink, 100);
  void* buffer;
  int size;
  ASSERT_TRUE(output.Next(&buffer, &size));
  std::memset(buffer, 'x', 10);
  output.BackUp(90);
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_TRUE(output.Next(&buffer, &size));  // the rest of the same buffer
  EXPECT_EQ(size, 90);
  std::memset(buffer, 'y', 90);
  output.BackUp(0);
  EXPECT_THAT(sink.writes,
              ElementsAreArray({std::string(10, 'x') + std::string(90, 'y')}));
  EXPECT_EQ(output.ByteCount(), 100);
}

// With a block size of 100, the 30-byte write is buffered and the 250-byte one goes straight to
// the sink.
TEST(CopyingOutputStreamAdaptorTest, AliasedWritesOfABlockSkipTheBuffer) {
  FakeSink sink;
  CopyingOutputStreamAdaptor output(&sink, 100);
  EXPECT_TRUE(output.SupportsAliasing());
  const std::string small(30, 's'), large(250, 'L');
  ASSERT_TRUE(output.WriteAliasedRaw(small.data(), 30));
  EXPECT_TRUE(sink.writes.empty());  // buffered
  ASSERT_TRUE(output.WriteAliasedRaw(large.data(), 250));
  // The buffered bytes have to be written before the large block to keep the order, and the large
  // block arrives as one write rather than in pieces of 100.
  EXPECT_THAT(sink.writes, ElementsAreArray({small, large}));
  ASSERT_TRUE(output.WriteAliasedRaw(small.data(), 30));
  // 30 + 250 + 30: the last 30 are still in the buffer but already count.
  EXPECT_EQ(output.ByteCount(), 310);

  // A cord goes chunk by chunk through the same path.
  const absl::Cord cord = absl::MakeFragmentedCord(
      std::vector<std::string>{"abc", std::string(150, 'c'), "de"});
  ASSERT_TRUE(output.WriteCord(cord));
  // Needed before comparing, because the trailing "de" is smaller than a block and is still in the
  // buffer.
  ASSERT_TRUE(output.Flush());
  EXPECT_EQ(sink.All(), small + large + small + std::string(cord));
}

// Of 25 bytes in blocks of 10, the first block is accepted and the second refused, so the count
// stays at 10 and the refused bytes are dropped.
TEST(CopyingOutputStreamAdaptorTest, FailureIsSticky) {
  FakeSink sink(/*fail_after=*/1);
  CopyingOutputStreamAdaptor output(&sink, 10);
  const std::string data = PatternBytes(25);
  EXPECT_FALSE(WriteInPieces(&output, data, 100));
  EXPECT_EQ(output.ByteCount(), 10);
  void* buffer;
  int size;
  EXPECT_FALSE(output.Next(&buffer, &size));
  EXPECT_FALSE(output.Flush());
  // 20 bytes reach the block size, so the direct path has to report the failure as well.
  EXPECT_FALSE(output.WriteAliasedRaw(data.data(), 20));
  EXPECT_THAT(sink.writes, ElementsAreArray({data.substr(0, 10)}));
}

// ============================================================================
// LimitingInputStream

struct LimitCase {
  int inner_block;  // chunk size of the inner stream
  int64_t limit;
  int piece;        // how much the reader takes of each chunk
};

// With inner blocks of 7 and a limit of 10, the second chunk covers bytes 7 to 13: the reader sees
// 3 of them and 4 must go back. With a limit of 14 the chunk ends exactly at the limit and there
// is no excess.
TEST(LimitingInputStreamTest, LeavesInnerStreamAtTheLimit) {
  const LimitCase cases[] = {
      {-1, 10, 1 << 20},  // one big inner chunk, cut down
      {-1, 10, 3},        {7, 10, 1 << 20}, {7, 14, 5}, {1, 10, 1},
      {-1, 0, 1 << 20},   {-1, 100, 1 << 20},  // limit beyond the data
      {16, 1000, 4},
  };
  const std::string data = PatternBytes(64);
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inner_block << "/" << c.limit << "/"
                                    << c.piece);
    const size_t expected = std::min<size_t>(c.limit, data.size());
    ArrayInputStream inner(data.data(), static_cast<int>(data.size()),
                           c.inner_block);
    {
      LimitingInputStream limited(&inner, c.limit);
      EXPECT_EQ(ReadInPieces(&limited, c.piece), data.substr(0, expected));
    }
    // Valid only after the limiting stream is gone, since its destructor returns the excess.
    EXPECT_EQ(inner.ByteCount(), static_cast<int64_t>(expected));
    // Reading on from the inner stream shows that no byte was lost or delivered twice at the
    // boundary.
    EXPECT_EQ(ReadInPieces(&inner, 1 << 20), data.substr(expected));
  }
}

// The inner stream starts at 5, so a limit of 20 ends at inner position 25. After Skip(12), 8
// bytes are left and Skip(9) fails.
TEST(LimitingInputStreamTest, StartsCountingAtConstruction) {
  const std::string data = PatternBytes(64);
  ArrayInputStream inner(data.data(), 64, 8);
  ASSERT_TRUE(inner.Skip(5));
  LimitingInputStream limited(&inner, 20);
  EXPECT_EQ(limited.ByteCount(), 0);
  EXPECT_TRUE(limited.Skip(12));
  EXPECT_EQ(limited.ByteCount(), 12);
  EXPECT_FALSE(limited.Skip(9));  // one past the limit: stops at the limit
  EXPECT_EQ(limited.ByteCount(), 20);
  // The limiting stream is still alive here, so the skip itself must not move the inner stream
  // past the limit.
  EXPECT_EQ(inner.ByteCount(), 25);
}

TEST(LimitingInputStreamTest, ReadCordStopsAtTheLimit) {
  const std::string data = PatternBytes(64);
  ArrayInputStream inner(data.data(), 64, 8);
  {
    LimitingInputStream limited(&inner, 20);
    absl::Cord cord;
    EXPECT_TRUE(limited.ReadCord(&cord, 15));
    // Only 5 bytes are left under the limit: they are appended, and the result is false because 15
    // were asked for.
    EXPECT_FALSE(limited.ReadCord(&cord, 15));
    EXPECT_EQ(std::string(cord), data.substr(0, 20));
    EXPECT_EQ(limited.ByteCount(), 20);
  }
  EXPECT_EQ(inner.ByteCount(), 20);
}

TEST(LimitingInputStreamTest, ReadCordWithOvershootKeepsItForTheDestructor) {
  // The inner chunk reaches past the limit; a ReadCord now must neither read
  // further nor lose track of the excess.
  const std::string data = PatternBytes(64);
  ArrayInputStream inner(data.data(), 64, 32);
  {
    LimitingInputStream limited(&inner, 10);
    const void* chunk;
    int size;
    // The inner stream lends 32 bytes and the caller sees 10, so the remaining limit becomes 10 -
    // 32 = -22.
    ASSERT_TRUE(limited.Next(&chunk, &size));
    EXPECT_EQ(size, 10);
    absl::Cord cord;
    // Passing this on to the inner stream would break the later give-back, because
    // ArrayInputStream accepts a BackUp only directly after a successful Next. Skip below has the
    // same constraint.
    EXPECT_FALSE(limited.ReadCord(&cord, 5));
    EXPECT_TRUE(cord.empty());
    EXPECT_FALSE(limited.Skip(5));
    EXPECT_EQ(limited.ByteCount(), 10);
  }
  EXPECT_EQ(inner.ByteCount(), 10);
}

// After Next the inner stream is at 32, 22 past the limit. BackUp(4) has to return 4 + 22 = 26
// bytes in one call, as the array stream refuses a second BackUp, which puts it at 6.
TEST(LimitingInputStreamTest, BackUpAcrossTheOvershoot) {
  const std::string data = PatternBytes(64);
  ArrayInputStream inner(data.data(), 64, 32);
  {
    LimitingInputStream limited(&inner, 10);
    const void* chunk;
    int size;
    ASSERT_TRUE(limited.Next(&chunk, &size));
    limited.BackUp(4);
    EXPECT_EQ(limited.ByteCount(), 6);
    EXPECT_EQ(inner.ByteCount(), 6);
    ASSERT_TRUE(limited.Next(&chunk, &size));
    // The inner stream lends another 32 bytes from position 6, cut to the 4 left; the destructor
    // returns the other 28, ending at 10.
    EXPECT_EQ(size, 4);
    EXPECT_EQ(static_cast<const char*>(chunk)[0], data[6]);
  }
  EXPECT_EQ(inner.ByteCount(), 10);
}

// ============================================================================
// Cords

absl::Cord FragmentedCord(const std::string& data, size_t fragment) {
  // `fragment` must not be 0, or the loop would not advance. The last part may be shorter, and
  // each part becomes a chunk of its own.
  std::vector<std::string> parts;
  for (size_t i = 0; i < data.size(); i += fragment) {
    parts.push_back(data.substr(i, fragment));
  }
  return absl::MakeFragmentedCord(parts);
}

TEST(CordInputStreamTest, ReadsAllChunks) {
  const std::string data = PatternBytes(10000);
  for (size_t fragment : {1, 100, 4000, 10000}) {
    for (int piece : {1, 77, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << fragment << "/" << piece);
      const absl::Cord cord = FragmentedCord(data, fragment);
      CordInputStream input(&cord);
      EXPECT_EQ(ReadInPieces(&input, piece), data);
      EXPECT_EQ(input.ByteCount(), 10000);
    }
  }
  // An empty cord has no chunks, so the first Next must fail instead of returning a chunk of size
  // 0.
  const absl::Cord empty;
  CordInputStream input(&empty);
  EXPECT_TRUE(ChunkSizes(&input).empty());
}

TEST(CordInputStreamTest, SkipAndReadCordAcrossChunks) {
  const std::string data = PatternBytes(1000);
  const absl::Cord cord = FragmentedCord(data, 64);
  CordInputStream input(&cord);
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  // Leaves the position at 10 whatever size the first chunk had, so Skip(100) ends at 110, beyond
  // the first 64-byte fragment.
  input.BackUp(size - 10);
  EXPECT_TRUE(input.Skip(100));
  EXPECT_EQ(input.ByteCount(), 110);
  absl::Cord out("prefix");
  EXPECT_TRUE(input.ReadCord(&out, 300));
  EXPECT_EQ(std::string(out), "prefix" + data.substr(110, 300));
  EXPECT_EQ(input.ByteCount(), 410);
  ASSERT_TRUE(input.Next(&chunk, &size));
  EXPECT_EQ(static_cast<const char*>(chunk)[0], data[410]);
  // Gives the whole chunk back, so the position is 410 again and 590 bytes remain.
  input.BackUp(size);
  EXPECT_FALSE(input.ReadCord(&out, 1000));  // only 590 left: all appended
  EXPECT_EQ(out.size(), 6 + 300 + 590);
  EXPECT_FALSE(input.Skip(1));
  EXPECT_EQ(input.ByteCount(), 1000);
}

TEST(CordOutputStreamTest, WritesAndConsumes) {
  const std::string data = PatternBytes(100000);
  // No hint, a hint far too small, an exact one, and one larger than the output, whose unused room
  // must not show up in the result.
  for (size_t hint : {0, 10, 100000, 300000}) {
    for (int piece : {1, 1000, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << hint << "/" << piece);
      CordOutputStream output(hint);
      ASSERT_TRUE(WriteInPieces(&output, data, piece));
      EXPECT_EQ(std::string(output.Consume()), data);
      // Consume resets the stream, so the count starts again from 0.
      EXPECT_EQ(output.ByteCount(), 0);
    }
  }
}

TEST(CordOutputStreamTest, BufferSizesFollowTheHintThenDouble) {
  CordOutputStream output(1000);
  void* buffer;
  int size;
  ASSERT_TRUE(output.Next(&buffer, &size));
  EXPECT_GE(size, 1000);
  // Holds the bytes written before the coming Next. Without a BackUp, buffers count as full, so
  // the first size is also the first total.
  int64_t previous = size;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(output.Next(&buffer, &size));
    // At least min(written, the cord library's largest block).
    EXPECT_GE(size, std::min<int64_t>(previous, 4000)) << i;
    previous = output.ByteCount();
  }
  EXPECT_GT(previous, 100000);  // grew geometrically
}

TEST(CordOutputStreamTest, AppendsToExistingCordAndCords) {
  CordOutputStream output(absl::Cord("abc"));
  EXPECT_EQ(output.ByteCount(), 3);
  ASSERT_TRUE(WriteInPieces(&output, "def", 2));
  // The "def" written before may still be in the buffer and must be appended ahead of this cord,
  // or the order would change.
  const absl::Cord tail = FragmentedCord(PatternBytes(500), 50);
  ASSERT_TRUE(output.WriteCord(tail));
  ASSERT_TRUE(WriteInPieces(&output, "gh", 100));
  // The 3 bytes of the initial cord count as written, just like the later ones.
  EXPECT_EQ(output.ByteCount(), 3 + 3 + 500 + 2);
  EXPECT_EQ(std::string(output.Consume()),
            "abcdef" + PatternBytes(500) + "gh");

  absl::CordBuffer buffer = absl::CordBuffer::CreateWithDefaultLimit(64);
  std::memcpy(buffer.data(), "xy", 2);
  // Marks the two bytes as content; the length is what tells the stream where in the buffer to go
  // on writing.
  buffer.SetLength(2);
  // The result is the cord, then the buffer's content, then new bytes: "w", "xy", "z". The buffer
  // is moved because a CordBuffer cannot be copied.
  CordOutputStream with_buffer(absl::Cord("w"), std::move(buffer));
  ASSERT_TRUE(WriteInPieces(&with_buffer, "z", 1));
  EXPECT_EQ(std::string(with_buffer.Consume()), "wxyz");
}

// ============================================================================
// Default ReadCord / WriteCord / WriteAliasedRaw

TEST(ZeroCopyStreamDefaultsTest, ReadCordCopiesAndGivesBackTheExcess) {
  const std::string data = PatternBytes(20000);
  for (int block : {1, 1000, 1 << 20}) {
    SCOPED_TRACE(block);
    ArrayInputStream input(data.data(), 20000, block);
    absl::Cord cord;
    // The base-class body, not an override.
    EXPECT_TRUE(input.ZeroCopyInputStream::ReadCord(&cord, 0));
    // With blocks of 1000 the 13th block ends at 13000, so 655 bytes must be given back; with one
    // big block it is 7655.
    EXPECT_TRUE(input.ZeroCopyInputStream::ReadCord(&cord, 12345));
    EXPECT_EQ(std::string(cord), data.substr(0, 12345));
    EXPECT_EQ(input.ByteCount(), 12345);
    // 7655 bytes are left, fewer than asked: they are all appended and the call still reports
    // failure.
    EXPECT_FALSE(input.ZeroCopyInputStream::ReadCord(&cord, 10000));
    EXPECT_EQ(std::string(cord), data);
  }
}

TEST(ZeroCopyStreamDefaultsTest, WriteCordCopiesIntoBuffers) {
  const std::string data = PatternBytes(5000);
  const absl::Cord cord = FragmentedCord(data, 300);
  for (int block : {1, 7, 1 << 20}) {
    SCOPED_TRACE(block);
    // Larger than the data, so that with one big block the unused 1000 bytes must be backed up for
    // the count to be 5000.
    std::string out(6000, '\0');
    ArrayOutputStream output(&out[0], 6000, block);
    ASSERT_TRUE(output.WriteCord(cord));
    EXPECT_EQ(output.ByteCount(), 5000);
    EXPECT_EQ(out.substr(0, 5000), data);

    // One byte short of the data, so the failure comes at the very last byte, whatever the block
    // size.
    ArrayOutputStream too_small(&out[0], 4999, block);
    EXPECT_FALSE(too_small.WriteCord(cord));
  }
}

TEST(ZeroCopyStreamDefaultsDeathTest, AliasingUnsupported) {
  std::string target;
  StringOutputStream output(&target);
  EXPECT_FALSE(output.SupportsAliasing());
  // Death is expected in debug builds only; in release builds the macro just runs the statement.
  EXPECT_DEBUG_DEATH(output.WriteAliasedRaw("x", 1),
                     "doesn't support aliasing");
}

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
