/*
 * Checks the coded input and output streams against byte strings and values written out in the
 * tests or produced by a reference run. Reading tests mostly wrap one input in an
 * ArrayInputStream, repeat it with several block sizes, and sometimes read it again as a flat
 * array, so that results cannot depend on where chunks end. A coded stream borrows the raw stream
 * below it and settles the raw position in its destructor, which is why several tests close an
 * inner scope before looking at the raw stream or its target. A tag of 0 is ambiguous, so
 * EndedAtLimit() is checked after it to tell a proper end from bad data.
 */
#include "orvane/kestrium/io/coded_stream.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes ints so that values above 0x7f can be written without narrowing errors, and appends them
// one at a time so that a 0x00 byte is kept instead of ending the string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A cord made of separate chunks (the pieces must outlive it).
absl::Cord Fragmented(std::initializer_list<absl::string_view> pieces) {
  absl::Cord cord;
  for (absl::string_view piece : pieces) {
    // The releaser does nothing because the cord only refers to the characters and does not own
    // them. Callers here pass string literals, which live for the whole program.
    cord.Append(absl::MakeCordFromExternal(piece, [](absl::string_view) {}));
  }
  return cord;
}

// The result points into the string's own storage, so the string must stay alive and unmodified
// while a stream reads from it.
const uint8_t* U8(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Block sizes that put every varint, tag and fixed value across chunk
// boundaries at least once; -1 is a single chunk.
const int kBlockSizes[] = {1, 2, 3, 5, 7, 16, -1};

// ============================================================================
// Varints

struct VarintCase {
  std::string bytes;
  // When false, the decoder must refuse the bytes and the value field is not looked at.
  bool valid;
  // The full 64-bit result; the 32-bit read is compared with its low half.
  uint64_t value;
};

class CodedVarintTest : public ::testing::TestWithParam<VarintCase> {};

// Decodes one encoding with three different readers, building a new stream for each because the
// previous one has already consumed the input. The last pass skips the raw stream and decodes from
// a flat array.
TEST_P(CodedVarintTest, ReadsOverEveryChunkingAndFlat) {
  const VarintCase& c = GetParam();
  // One trailing byte tells a decoder that stops too late from one that
  // stops right.
  const std::string input = c.bytes + "\x2a";
  for (int block : kBlockSizes) {
    SCOPED_TRACE(block);
    {
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()),
                           block);
      CodedInputStream in(&raw);
      // No case expects 12345, so a read that reports success without storing anything is caught
      // by the comparison below.
      uint64_t v = 12345;
      ASSERT_EQ(in.ReadVarint64(&v), c.valid);
      if (c.valid) {
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(in.CurrentPosition(), static_cast<int>(c.bytes.size()));
        uint32_t next;
        // The trailing 0x2a has its top bit clear, so it is a complete one-byte varint. Getting 42
        // back proves that the first read stopped exactly at its last byte.
        ASSERT_TRUE(in.ReadVarint32(&next));
        EXPECT_EQ(next, 0x2au);
      }
    }
    {
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()),
                           block);
      CodedInputStream in(&raw);
      uint32_t v32;
      ASSERT_EQ(in.ReadVarint32(&v32), c.valid);
      if (c.valid) {
        // The low 32 bits, even for values wider than that.
        EXPECT_EQ(v32, static_cast<uint32_t>(c.value));
        EXPECT_EQ(in.CurrentPosition(), static_cast<int>(c.bytes.size()));
      }
    }
    {
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()),
                           block);
      CodedInputStream in(&raw);
      int size;
      // A size has to fit in an int as well as decode. INT_MAX is accepted, while 1 << 31 decodes
      // well as a varint but must be refused here.
      EXPECT_EQ(in.ReadVarintSizeAsInt(&size),
                c.valid && c.value <= static_cast<uint64_t>(INT_MAX));
    }
  }
  CodedInputStream flat(U8(input), static_cast<int>(input.size()));
  uint64_t v;
  ASSERT_EQ(flat.ReadVarint64(&v), c.valid);
  if (c.valid) {
    EXPECT_EQ(v, c.value);
  }
}

// Each byte carries seven bits, lowest group first, and a set top bit means another byte follows.
// So 0xac 0x02 is 0x2c + (2 << 7) = 44 + 256 = 300, and a fifth byte of 0x08 adds 8 << 28 = 2^31.
// The cases around 2^31 and 2^32 sit on both sides of what an int and a uint32_t can hold; 2^32
// must read as 0 through the 32-bit reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodedVarintTest,
    ::testing::Values(
        VarintCase{Bytes({0x00}), true, 0}, VarintCase{Bytes({0x7f}), true, 127},
        VarintCase{Bytes({0x80, 0x01}), true, 128},
        VarintCase{Bytes({0xac, 0x02}), true, 300},
        VarintCase{Bytes({0xff, 0xff, 0xff, 0xff, 0x07}), true, INT_MAX},
        VarintCase{Bytes({0x80, 0x80, 0x80, 0x80, 0x08}), true, 1ull << 31},
        VarintCase{Bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), true, UINT32_MAX},
        VarintCase{Bytes({0x80, 0x80, 0x80, 0x80, 0x10}), true, 1ull << 32},
        // Non-minimal encodings are accepted.
        VarintCase{Bytes({0x81, 0x80, 0x80, 0x00}), true, 1},
        // -1 as a sign-extended int32: ten bytes.
        VarintCase{Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0x01}),
                   true, UINT64_MAX},
        VarintCase{Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                          0x01}),
                   true, 1ull << 63},
        // An 11th byte makes it malformed.
        VarintCase{Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0x01}),
                   false, 0}));

// In these inputs the last byte still has its continuation bit set, so the decoder must notice the
// end of the data itself. The nine-byte input is the longest of this kind, since a tenth byte
// could still have completed it.
TEST(CodedVarintEdgeTest, TruncatedAtEndOfInputFails) {
  for (const std::string& input :
       {Bytes({0x80}), Bytes({0xff, 0xff}),
        Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}) {
    for (int block : kBlockSizes) {
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()),
                           block);
      CodedInputStream in(&raw);
      uint64_t v64;
      EXPECT_FALSE(in.ReadVarint64(&v64));
    }
    CodedInputStream flat(U8(input), static_cast<int>(input.size()));
    uint32_t v32;
    EXPECT_FALSE(flat.ReadVarint32(&v32));
  }
}

TEST(CodedVarintEdgeTest, RoundTripsAndSizesAgree) {
  std::vector<uint64_t> values;
  // Takes both sides of each power of two, which covers the points where the encoding grows by a
  // byte: 127 needs one byte and 128 needs two. The loop stops at 2^63, so the largest value is
  // added separately.
  for (int bit = 0; bit < 64; ++bit) {
    values.push_back((1ull << bit) - 1);
    values.push_back(1ull << bit);
  }
  values.push_back(UINT64_MAX);
  std::string encoded;
  {
    // The scope ends before the string is read because the output stream's destructor gives back
    // the unused tail of the buffer. Without that, encoded could have extra bytes at its end.
    StringOutputStream raw(&encoded);
    CodedOutputStream out(&raw);
    for (uint64_t v : values) {
      const int64_t before = out.ByteCount();
      out.WriteVarint64(v);
      // Compares the bytes really written with the size computed in advance. Code that reserves
      // space from the computed size depends on the two being equal.
      EXPECT_EQ(static_cast<size_t>(out.ByteCount() - before),
                CodedOutputStream::VarintSize64(v))
          << v;
      if (v <= UINT32_MAX) {
        EXPECT_EQ(CodedOutputStream::VarintSize32(static_cast<uint32_t>(v)),
                  CodedOutputStream::VarintSize64(v));
      }
    }
  }
  // A negative int32 is widened to 64 bits first, which sets the upper bits, and 64 bits in groups
  // of seven take ten bytes.
  EXPECT_EQ(CodedOutputStream::VarintSize32SignExtended(-1), 10u);
  EXPECT_EQ(CodedOutputStream::VarintSize32SignExtended(1), 1u);
  for (int block : {1, 3, -1}) {
    ArrayInputStream raw(encoded.data(), static_cast<int>(encoded.size()),
                         block);
    CodedInputStream in(&raw);
    for (uint64_t v : values) {
      uint64_t read;
      ASSERT_TRUE(in.ReadVarint64(&read));
      EXPECT_EQ(read, v);
    }
    // After the last value nothing may be left over, so the next tag read has to meet the true end
    // of the input.
    EXPECT_EQ(in.ReadTag(), 0u);
    EXPECT_TRUE(in.EndedAtLimit());
  }
}

// ============================================================================
// Fixed-width values and raw bytes

TEST(CodedFixedTest, ReadsAcrossChunks) {
  // Holds a 2-byte, a 4-byte and an 8-byte value, lowest byte first, so 0x34 0x12 is 0x1234.
  // Together they use all 14 bytes, which is why one more fixed read must fail.
  const std::string input = Bytes({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xef,
                                   0xcd, 0xab, 0x90, 0x78, 0x56, 0x34, 0x12});
  for (int block : kBlockSizes) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    ASSERT_TRUE(in.ReadLittleEndian16(&v16));
    ASSERT_TRUE(in.ReadLittleEndian32(&v32));
    ASSERT_TRUE(in.ReadLittleEndian64(&v64));
    EXPECT_EQ(v16, 0x1234u);
    EXPECT_EQ(v32, 0x12345678u);
    EXPECT_EQ(v64, 0x1234567890abcdefull);
    EXPECT_FALSE(in.ReadLittleEndian32(&v32));
  }
}

TEST(CodedRawTest, ReadRawAndSkipAcrossChunks) {
  std::string input;
  for (int i = 0; i < 100; ++i) input.push_back(static_cast<char>(i));
  for (int block : kBlockSizes) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    char buffer[40];
    ASSERT_TRUE(in.ReadRaw(buffer, 40));
    EXPECT_EQ(std::string(buffer, 40), input.substr(0, 40));
    ASSERT_TRUE(in.Skip(50));
    EXPECT_EQ(in.CurrentPosition(), 90);
    // Negative sizes are refused without moving the position: the read below still finds its data
    // at offset 90.
    EXPECT_FALSE(in.ReadRaw(buffer, -1));
    EXPECT_FALSE(in.Skip(-1));
    // Only 10 bytes remain: both consume them and fail.
    EXPECT_FALSE(in.ReadRaw(buffer, 20));
    EXPECT_EQ(std::string(buffer, 10), input.substr(90, 10));
  }
}

// The coded stream takes whole blocks from the raw stream but may use only part of one. Three
// skipped bytes and a one-byte varint ('x' is 0x78, below 0x80) make 4, so the raw stream must
// stand at 4 for whoever reads it next. With blocks of 10, that means 6 bytes are returned.
TEST(CodedRawTest, DestructorHandsUnreadBytesBack) {
  const std::string input(64, 'x');
  for (int block : {1, 10, -1}) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    {
      CodedInputStream in(&raw);
      ASSERT_TRUE(in.Skip(3));
      // Bytes hidden behind a limit go back too.
      in.PushLimit(2);
      uint32_t v;
      ASSERT_TRUE(in.ReadVarint32(&v));
    }
    EXPECT_EQ(raw.ByteCount(), 4);
  }
}

// ============================================================================
// Strings and cords

TEST(CodedStringTest, ReadStringAcrossChunks) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input.push_back(static_cast<char>('a' + i % 26));
  for (int block : kBlockSizes) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    // The old text must be replaced, not appended to.
    std::string s = "previous contents";
    ASSERT_TRUE(in.ReadString(&s, 3));
    EXPECT_EQ(s, "abc");
    ASSERT_TRUE(in.ReadString(&s, 900));
    EXPECT_EQ(s, input.substr(3, 900));
    EXPECT_FALSE(in.ReadString(&s, -1));
    // 903 of the 1000 bytes are used by now, so only 97 are left for a request of 200.
    EXPECT_FALSE(in.ReadString(&s, 200));
  }
}

TEST(CodedStringTest, ForgedLengthDoesNotReserveMemory) {
  const std::string input(100, 'x');
  ArrayInputStream raw(input.data(), static_cast<int>(input.size()), 10);
  CodedInputStream in(&raw);
  std::string s;
  EXPECT_FALSE(in.ReadString(&s, INT_MAX));
  // Only what arrived was stored; no 2 GiB reservation happened.
  EXPECT_EQ(s.size(), 100u);
  // The bound leaves room for the string's own growth steps as chunks are appended, yet is tiny
  // beside the length that was asked for.
  EXPECT_LT(s.capacity(), 4096u);
}

TEST(CodedStringTest, ReservationUnderALimitIsBounded) {
  // A total bytes limit far beyond the data lets the length "fit", yet the
  // advance reservation stays at the bound, and the read fails cleanly.
  const std::string input(64, 'x');
  ArrayInputStream raw(input.data(), static_cast<int>(input.size()), 8);
  CodedInputStream in(&raw);
  in.SetTotalBytesLimit(INT_MAX - 1);
  std::string s;
  ScopedLogCapture capture;
  // 1 << 30 is below the total limit of INT_MAX - 1, so the limit alone would not stop a huge
  // reservation. Only the fixed bound on reserved bytes can.
  EXPECT_FALSE(in.ReadString(&s, 1 << 30));
  EXPECT_LE(s.capacity(),
            static_cast<size_t>(CodedInputStream::kMaxReservedStringBytes) +
                64);
  EXPECT_EQ(s.size(), 64u);
}

TEST(CodedCordTest, SmallAndLargeCordsFromStreamsAndArrays) {
  std::string input;
  // The pattern repeats only after 256 bytes, so a cord that starts a few bytes off or joins
  // chunks in the wrong order does not match.
  for (int i = 0; i < 3000; ++i) input.push_back(static_cast<char>(i * 7));
  // Size 0 matters too: nothing is read, but the cord's earlier contents must still be cleared.
  // The largest case needs 5 + 2000 + 4 bytes, which the 3000 bytes of input cover.
  for (int size : {0, 10, 511, 512, 2000}) {
    SCOPED_TRACE(size);
    for (int block : {1, 100, -1}) {
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()),
                           block);
      CodedInputStream in(&raw);
      // Moves off the start of the data, so that with blocks of 100 or a single chunk the cord
      // begins in the middle of a chunk.
      ASSERT_TRUE(in.Skip(5));
      absl::Cord cord("stale");
      ASSERT_TRUE(in.ReadCord(&cord, size));
      EXPECT_EQ(std::string(cord), input.substr(5, size));
      EXPECT_EQ(in.CurrentPosition(), 5 + size);
      uint32_t next;
      // Reads on with an ordinary call to show that the stream's buffer and position are still
      // right after the cord was taken.
      ASSERT_TRUE(in.ReadLittleEndian32(&next));
      uint32_t expected;
      std::memcpy(&expected, input.data() + 5 + size, 4);
      EXPECT_EQ(next, expected);
    }
    CodedInputStream flat(U8(input), static_cast<int>(input.size()));
    absl::Cord cord;
    ASSERT_TRUE(flat.ReadCord(&cord, size));
    EXPECT_EQ(std::string(cord), input.substr(0, size));
  }
}

TEST(CodedCordTest, CordPastALimitReadsUpToItAndFails) {
  const std::string input(2000, 'q');
  ArrayInputStream raw(input.data(), static_cast<int>(input.size()), 100);
  CodedInputStream in(&raw);
  const CodedInputStream::Limit limit = in.PushLimit(700);
  absl::Cord cord;
  // A failed read still keeps what it could get: 700 of the 1000 bytes, ending exactly at the
  // limit and not at a chunk boundary beyond it.
  EXPECT_FALSE(in.ReadCord(&cord, 1000));
  EXPECT_EQ(cord.size(), 700u);
  EXPECT_EQ(in.BytesUntilLimit(), 0);
  in.PopLimit(limit);
  EXPECT_EQ(in.CurrentPosition(), 700);
  absl::Cord negative("x");
  // A negative size fails and also empties the destination, so the caller is not left with old
  // data.
  EXPECT_FALSE(in.ReadCord(&negative, -1));
  EXPECT_TRUE(negative.empty());
}

// ============================================================================
// Tags

TEST(CodedTagTest, TagsAndTheEndOfInput) {
  // Tag 8 (1 byte), tag 130 (2 bytes: field 16, wire type 2), a 0 byte.
  const std::string input = Bytes({0x08, 0x82, 0x01, 0x00});
  for (int block : kBlockSizes) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    EXPECT_EQ(in.ReadTag(), 8u);
    EXPECT_TRUE(in.LastTagEquals(8));
    EXPECT_EQ(in.ReadTag(), 130u);
    // A literal 0 is not a legitimate end.
    EXPECT_EQ(in.ReadTag(), 0u);
    EXPECT_FALSE(in.EndedAtLimit());
    // The true end of input is.
    EXPECT_EQ(in.ReadTag(), 0u);
    EXPECT_TRUE(in.EndedAtLimit());
  }
}

TEST(CodedTagTest, MalformedTagsReadAsZero) {
  for (const std::string& input :
       {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
               0x01}),
        // Wider than 32 bits: 2^32 + 2^28 must not read as 2^28.
        Bytes({0x80, 0x80, 0x80, 0x80, 0x11})}) {
    for (int block : {1, -1}) {
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()),
                           block);
      CodedInputStream in(&raw);
      // Both inputs give 0 although bytes were present. The caller learns that this is an error
      // only from EndedAtLimit() being false.
      EXPECT_EQ(in.ReadTag(), 0u);
      EXPECT_FALSE(in.EndedAtLimit());
    }
  }
}

TEST(CodedTagTest, ExpectNextTag) {
  const std::string input = Bytes({0x08, 0x82, 0x01, 0x10});
  CodedInputStream in(U8(input), static_cast<int>(input.size()));
  // A mismatch consumes nothing, so the next call can still match 0x08 at the same place.
  EXPECT_FALSE(in.ExpectNextTag(0x10));
  EXPECT_TRUE(in.ExpectNextTag(0x08));
  EXPECT_FALSE(in.ExpectNextTag(0x83));
  // The value 0x82 is 130, which is encoded as the two bytes 0x82 0x01; a match moves past both.
  EXPECT_TRUE(in.ExpectNextTag(0x82));
  // This static form works on a bare pointer and leaves the stream alone. It returns the position
  // after the tag, or null when the tag differs.
  EXPECT_EQ(CodedInputStream::ExpectTagFromArray(U8(input) + 3, 0x10),
            U8(input) + 4);
  EXPECT_EQ(CodedInputStream::ExpectTagFromArray(U8(input) + 3, 0x11),
            nullptr);
  EXPECT_FALSE(in.ExpectEndOfInput());
  EXPECT_TRUE(in.ExpectNextTag(0x10));
  // Succeeds only once the last byte is gone, and also marks the end as legitimate, so
  // EndedAtLimit() holds without a tag read.
  EXPECT_TRUE(in.ExpectEndOfInput());
  EXPECT_TRUE(in.EndedAtLimit());
}

// ============================================================================
// Limits

TEST(CodedLimitTest, NestedLimits) {
  const std::string input(30, '\x01');
  for (int block : kBlockSizes) {
    SCOPED_TRACE(block);
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    // -1 means that no limit is set, which differs from 0, where a limit has been reached.
    EXPECT_EQ(in.BytesUntilLimit(), -1);
    const CodedInputStream::Limit outer = in.PushLimit(10);
    ASSERT_TRUE(in.Skip(2));
    // The outer limit lies at position 10 and this one at 2 + 3 = 5. Limits are counted from the
    // current position and must be popped in reverse order, each with the value its push returned.
    const CodedInputStream::Limit inner = in.PushLimit(3);
    EXPECT_EQ(in.BytesUntilLimit(), 3);
    ASSERT_TRUE(in.Skip(3));
    // At the inner limit: a legitimate end, and no more bytes.
    EXPECT_EQ(in.ReadTag(), 0u);
    EXPECT_TRUE(in.EndedAtLimit());
    EXPECT_FALSE(in.Skip(1));
    EXPECT_TRUE(in.CheckEntireMessageConsumedAndPopLimit(inner));
    // Popping also clears the ended state; otherwise the outer data would seem finished although
    // 10 - 5 = 5 bytes of it remain.
    EXPECT_FALSE(in.EndedAtLimit());
    EXPECT_EQ(in.BytesUntilLimit(), 5);
    // Skipping past the outer limit stops at it.
    EXPECT_FALSE(in.Skip(6));
    EXPECT_EQ(in.CurrentPosition(), 10);
    in.PopLimit(outer);
    EXPECT_EQ(in.BytesUntilLimit(), -1);
    EXPECT_TRUE(in.Skip(20));
  }
}

TEST(CodedLimitTest, LimitBeyondOuterKeepsOuterAndReportsFailure) {
  const std::string input(30, '\x01');
  for (int block : {1, -1}) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    const CodedInputStream::Limit outer = in.PushLimit(10);
    // Asks for position 20 while only 10 bytes are allowed. The outer limit stays in force, so
    // embedded data cannot read beyond the data that contains it.
    const CodedInputStream::Limit inner = in.PushLimit(20);
    EXPECT_EQ(in.BytesUntilLimit(), 10);
    ASSERT_TRUE(in.Skip(10));
    EXPECT_EQ(in.ReadTag(), 0u);
    EXPECT_TRUE(in.EndedAtLimit());
    // The data ended at the outer limit, not at the length it claimed.
    EXPECT_FALSE(in.CheckEntireMessageConsumedAndPopLimit(inner));
    EXPECT_EQ(in.BytesUntilLimit(), 0);
    in.PopLimit(outer);
    EXPECT_EQ(in.BytesUntilLimit(), -1);
    // Negative lengths are refused the same way.
    const CodedInputStream::Limit negative = in.PushLimit(-1);
    EXPECT_EQ(in.BytesUntilLimit(), -1);
    EXPECT_FALSE(in.CheckEntireMessageConsumedAndPopLimit(negative));
  }
}

// Follows the steps of a parser for an embedded message: read a length, push it as a limit, read
// tag and value pairs, then pop. For "exact", the length 2 covers tag 8 and value 1, and the next
// tag read ends at the limit. In "input ends first", 5 bytes are promised but 2 arrive, so the end
// comes before the limit and the result is false.
TEST(CodedLimitTest, EmbeddedDataMustEndAtItsOwnLimit) {
  struct Case {
    const char* name;
    std::string input;  // a length, then the embedded data
    bool whole;
  };
  const Case cases[] = {
      {"exact", Bytes({0x02, 0x08, 0x01}), true},
      {"empty", Bytes({0x00}), true},
      {"input ends first", Bytes({0x05, 0x08, 0x01}), false},
      {"zero tag inside", Bytes({0x03, 0x08, 0x01, 0x00}), false},
      {"length unreadable", Bytes({0x80}), false},
      {"length too large", Bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int block : {1, -1}) {
      ArrayInputStream raw(c.input.data(), static_cast<int>(c.input.size()),
                           block);
      CodedInputStream in(&raw);
      const int budget = in.RecursionBudget();
      const CodedInputStream::Limit limit = in.ReadLengthAndPushLimit();
      in.IncrementRecursionDepth();
      // Stops at a zero tag or an unreadable value without judging why; the pop below decides
      // whether the data was whole.
      while (true) {
        const uint32_t tag = in.ReadTag();
        if (tag == 0) break;
        uint64_t v;
        if (!in.ReadVarint64(&v)) break;
      }
      EXPECT_EQ(in.DecrementRecursionDepthAndPopLimit(limit), c.whole);
      // The depth must be restored after failures too, or bad input would use up the budget of the
      // data around it.
      EXPECT_EQ(in.RecursionBudget(), budget);
    }
  }
}

TEST(CodedLimitTest, FlatInputHasItsSizeAsLimit) {
  const std::string input = Bytes({0x08, 0x01});
  CodedInputStream in(U8(input), 2);
  EXPECT_EQ(in.BytesUntilLimit(), 2);
  // Charges one recursion level and pushes the limit in a single call, returning the old limit for
  // the later pop and the budget that is left.
  const auto [limit, budget] = in.IncrementRecursionDepthAndPushLimit(2);
  EXPECT_EQ(budget, CodedInputStream::GetDefaultRecursionLimit() - 1);
  EXPECT_EQ(in.ReadTag(), 8u);
  EXPECT_EQ(in.ReadTag(), 1u);
  EXPECT_EQ(in.ReadTag(), 0u);
  EXPECT_TRUE(in.DecrementRecursionDepthAndPopLimit(limit));
  // With the pushed limit gone, the end of the array still counts as a limit, so this is a
  // legitimate end.
  EXPECT_EQ(in.ReadTag(), 0u);
  EXPECT_TRUE(in.EndedAtLimit());
}

// ============================================================================
// Total bytes limit

constexpr char kTotalBytesLimitText[] =
    "A protocol message was rejected because it was too big (more than 5 "
    "bytes).  To increase the limit (or to disable these warnings), see "
    "CodedInputStream::SetTotalBytesLimit() in "
    "third_party/kestrium/io/coded_stream.h.";

TEST(CodedTotalBytesLimitTest, ReachingItLogsAndFails) {
  const std::string input(20, '\x01');
  for (int block : {1, 4, -1}) {
    SCOPED_TRACE(block);
    // Made anew for each block size, so messages from an earlier round cannot be counted here.
    ScopedLogCapture capture;
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    in.SetTotalBytesLimit(5);
    EXPECT_EQ(in.BytesUntilTotalBytesLimit(), 5);
    char buffer[10];
    // The first 5 bytes are delivered before the failure, which leaves the position exactly at the
    // limit.
    EXPECT_FALSE(in.ReadRaw(buffer, 10));
    EXPECT_EQ(in.CurrentPosition(), 5);
    EXPECT_THAT(capture.messages(), ElementsAre(kTotalBytesLimitText));
    // Clearing here lets the next check prove that the tag read logs its own message.
    capture.Clear();
    // Reading a tag there is not a legitimate end either.
    EXPECT_EQ(in.ReadTag(), 0u);
    EXPECT_FALSE(in.EndedAtLimit());
    EXPECT_THAT(capture.messages(), ElementsAre(kTotalBytesLimitText));
    EXPECT_EQ(capture.entries()[0].severity, LogSeverity::kError);
  }
}

TEST(CodedTotalBytesLimitTest, EqualToTheCurrentLimitEndsLegitimately) {
  const std::string input(20, '\x01');
  ScopedLogCapture capture;
  ArrayInputStream raw(input.data(), static_cast<int>(input.size()), 3);
  CodedInputStream in(&raw);
  in.SetTotalBytesLimit(5);
  // Both limits now lie at position 5. The pushed limit decides, so reaching it is a normal end
  // and nothing is logged.
  const CodedInputStream::Limit limit = in.PushLimit(5);
  ASSERT_TRUE(in.Skip(5));
  EXPECT_EQ(in.ReadTag(), 0u);
  EXPECT_TRUE(in.EndedAtLimit());
  EXPECT_TRUE(in.CheckEntireMessageConsumedAndPopLimit(limit));
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(CodedTotalBytesLimitTest, NeverSetBehindTheReader) {
  const std::string input(20, '\x01');
  ArrayInputStream raw(input.data(), static_cast<int>(input.size()));
  CodedInputStream in(&raw);
  ASSERT_TRUE(in.Skip(8));
  // The reader is already at 8, so a limit of 4 is raised to the current position. That leaves 0
  // bytes and makes the message name 8 instead of 4.
  in.SetTotalBytesLimit(4);
  EXPECT_EQ(in.BytesUntilTotalBytesLimit(), 0);
  ScopedLogCapture capture;
  uint32_t v;
  EXPECT_FALSE(in.ReadVarint32(&v));
  EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("more than 8 bytes")));
}

// ============================================================================
// Recursion budget

TEST(CodedRecursionTest, BudgetFollowsTheLimit) {
  CodedInputStream in(nullptr, 0);
  EXPECT_EQ(in.RecursionBudget(), 100);
  EXPECT_TRUE(in.IncrementRecursionDepth());
  EXPECT_TRUE(in.IncrementRecursionDepth());
  // The two levels already used stay charged.
  in.SetMaxRecursionDepth(3);
  // Lowering the maximum to 3 with two levels in use leaves 3 - 2 = 1, so one more level succeeds
  // and the next is refused.
  EXPECT_EQ(in.RecursionBudget(), 1);
  EXPECT_TRUE(in.IncrementRecursionDepth());
  EXPECT_FALSE(in.IncrementRecursionDepth());
  // Decrements far outnumber the levels entered, and the budget must still stop at the maximum of
  // 3.
  for (int i = 0; i < 10; ++i) in.DecrementRecursionDepth();
  EXPECT_EQ(in.RecursionBudget(), 3);
}

// ============================================================================
// Output

// Writes one of everything the output side can write.
void WriteEverything(CodedOutputStream* out, const std::string& big,
                     const absl::Cord& cord) {
  out->WriteTag(8);
  out->WriteVarint32(150);
  out->WriteVarint64(UINT64_MAX);
  out->WriteVarint32SignExtended(-2);
  out->WriteLittleEndian16(0xbeef);
  out->WriteLittleEndian32(0xdeadbeef);
  out->WriteLittleEndian64(0x0123456789abcdefull);
  out->WriteRaw("abc", 3);
  out->WriteString(big);
  out->WriteCord(cord);
  // Writes straight into the buffer manager.
  EpsCopyOutputStream* eps = out->EpsCopy();
  // The position is now held in ptr, outside the stream, until SetCur() returns it. Writing
  // through out in between would use an outdated position. Each call may move to another buffer,
  // so its returned pointer has to replace the old one.
  uint8_t* ptr = eps->EnsureSpace(out->Cur());
  ptr = eps->WriteString(3, "short", ptr);
  ptr = eps->WriteString(4, big, ptr);
  ptr = eps->WriteCordOutline(cord, ptr);
  out->SetCur(ptr);
  // Shows that ordinary writes carry on correctly after SetCur(). The values take 1, 3 or 4 bytes,
  // 156 in total, so small buffers run out at many different offsets.
  for (int i = 0; i < 40; ++i) out->WriteVarint32(static_cast<uint32_t>(i) << 20);
}

TEST(CodedOutputTest, TinyBuffersGiveTheSameBytesAsOneBigBuffer) {
  std::string big;
  for (int i = 0; i < 1500; ++i) big.push_back(static_cast<char>(i * 13));
  absl::Cord cord = Fragmented({"cord ", "in ", "pieces"});
  cord.Append(absl::Cord(std::string(700, 'c')));

  std::string expected;
  {
    StringOutputStream raw(&expected);
    CodedOutputStream out(&raw);
    WriteEverything(&out, big, cord);
  }
  // The big string alone is written twice, 3000 bytes in all, so a shorter result would mean the
  // reference itself lost data.
  ASSERT_GT(expected.size(), 3000u);

  // Includes the sizes just below, at and just above 16 and 32, along with blocks too small for a
  // single fixed value.
  for (int block : {1, 2, 15, 16, 17, 31, 32, 33, 1000}) {
    SCOPED_TRACE(block);
    // The 100 spare bytes make sure the stream has an unused tail to give back.
    std::vector<char> buffer(expected.size() + 100, '\xee');
    ArrayOutputStream raw(buffer.data(), static_cast<int>(buffer.size()),
                          block);
    {
      CodedOutputStream out(&raw);
      WriteEverything(&out, big, cord);
      EXPECT_FALSE(out.HasError());
      EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(expected.size()));
    }
    // The destructor handed the unused tail back.
    EXPECT_EQ(raw.ByteCount(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(std::string(buffer.data(), expected.size()), expected);
  }
}

TEST(CodedOutputTest, ByteCountStartsAtZeroOnAUsedStream) {
  std::string s = "prefix";
  StringOutputStream raw(&s);
  {
    CodedOutputStream out(&raw);
    // Counting starts where this coded stream was attached, so the 6 bytes already in the string
    // are left out.
    EXPECT_EQ(out.ByteCount(), 0);
    out.WriteVarint32(300);
    EXPECT_EQ(out.ByteCount(), 2);
  }
  EXPECT_EQ(s, "prefix\xac\x02");
}

TEST(CodedOutputTest, ErrorsAreStickyAndHarmless) {
  for (int block : {1, 7, -1}) {
    char buffer[20];
    ArrayOutputStream raw(buffer, sizeof(buffer), block);
    CodedOutputStream out(&raw);
    // Five values of 4 bytes fill the 20-byte array exactly, which is not yet an error.
    for (int i = 0; i < 5; ++i) out.WriteLittleEndian32(0x01010101u * i);
    EXPECT_FALSE(out.HasError());
    // Over the end: lost, but no write past the array.
    out.WriteString(std::string(100, 'z'));
    out.WriteVarint64(UINT64_MAX);
    EXPECT_TRUE(out.HasError());
    // What was written before the failure is still there: value 0 begins at offset 0 and value 1
    // at offset 4.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[4], 1);
  }
}

TEST(CodedOutputTest, SkipAndDirectBuffers) {
  for (int block : {1, 5, 64, -1}) {
    SCOPED_TRACE(block);
    std::vector<char> buffer(200, '.');
    ArrayOutputStream raw(buffer.data(), static_cast<int>(buffer.size()),
                          block);
    {
      CodedOutputStream out(&raw);
      out.WriteRaw("ab", 2);
      // A negative skip is refused, and the writes and skips after it still work.
      EXPECT_FALSE(out.Skip(-1));
      ASSERT_TRUE(out.Skip(3));
      out.WriteRaw("cd", 2);
      void* data;
      int size;
      ASSERT_TRUE(out.GetDirectBufferPointer(&data, &size));
      ASSERT_GT(size, 0);
      static_cast<char*>(data)[0] = 'E';
      // Getting the pointer does not advance the stream. This skip claims the one byte just
      // stored; without it the next write would overwrite 'E'.
      ASSERT_TRUE(out.Skip(1));
      // Null means that two adjacent bytes are not available in the current buffer, as with blocks
      // of 1. The caller then writes by copying, and the output is the same.
      if (uint8_t* direct = out.GetDirectBufferForNBytesAndAdvance(2)) {
        direct[0] = 'F';
        direct[1] = 'G';
      } else {
        out.WriteRaw("FG", 2);
      }
      // 2 + 3 + 2 + 1 + 2 = 10 bytes, counting skipped ones. Those keep the dots the buffer was
      // filled with.
      EXPECT_EQ(out.ByteCount(), 10);
      EXPECT_FALSE(out.Skip(1000));
      EXPECT_TRUE(out.HasError());
    }
    EXPECT_EQ(std::string(buffer.data(), 10), "ab...cdEFG");
  }
}

TEST(CodedOutputTest, ArrayModeWritesExactlyAndHandsOutNoSlop) {
  uint8_t array[8];
  EpsCopyOutputStream eps(array, sizeof(array), false);
  uint8_t* ptr = array;
  // Nine bytes cannot fit in eight. The refusal leaves ptr unchanged, as the next call still
  // returns the start of the array.
  EXPECT_EQ(eps.GetDirectBufferForNBytesAndAdvance(9, &ptr), nullptr);
  uint8_t* direct = eps.GetDirectBufferForNBytesAndAdvance(2, &ptr);
  EXPECT_EQ(direct, array);
  ptr = eps.EnsureSpace(ptr);
  // Two bytes are already taken, so six more end exactly at the end of the array without an error.
  ptr = eps.WriteRaw("123456", 6, ptr);
  EXPECT_EQ(ptr, array + 8);
  EXPECT_FALSE(eps.HadError());
  // More than the array holds is an error, not an overflow.
  ptr = eps.WriteRaw("toolong", 7, ptr);
  EXPECT_TRUE(eps.HadError());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(array + 2), 6), "123456");
}

// Strings below 128 bytes take the inline writer, which copies up to 16
// bytes with overlapping loads and stores: every length must come out exact,
// and in array mode nothing may land past the array.
TEST(CodedOutputTest, ShortStringsAreWrittenExactlyUpToTheArrayEnd) {
  // The lengths lie around 4, 8 and 16, where a short copy would change its method, and at 127 and
  // 128, where the length prefix grows from one byte to two.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 127, 128}) {
    SCOPED_TRACE(n);
    std::string value;
    for (size_t i = 0; i < n; ++i) value.push_back(static_cast<char>('a' + i % 26));
    std::string expected = "\x0a";  // field 1, length-delimited
    expected += n < 128 ? std::string(1, static_cast<char>(n)) : "\x80\x01";
    expected += value;
    // The stream is told only about expected.size() bytes. The 16 '#' after them reveal a copy
    // that stores a full 16 bytes for a shorter string.
    std::vector<char> buffer(expected.size() + 16, '#');
    EpsCopyOutputStream eps(buffer.data(), static_cast<int>(expected.size()),
                            false);
    uint8_t* ptr = eps.EnsureSpace(reinterpret_cast<uint8_t*>(buffer.data()));
    ptr = eps.WriteString(1, value, ptr);
    EXPECT_FALSE(eps.HadError());
    EXPECT_EQ(ptr, reinterpret_cast<uint8_t*>(buffer.data()) + expected.size());
    EXPECT_EQ(std::string(buffer.data(), expected.size()), expected);
    EXPECT_EQ(std::string(buffer.data() + expected.size(), 16),
              std::string(16, '#'));
  }
}

// A sink that records which writes arrived aliased.
class RecordingSink : public CopyingOutputStream {
 public:
  // Copies the bytes at once, in order of arrival, so nothing depends on the caller's buffer
  // afterwards. It always reports success.
  bool Write(const void* buffer, int size) override {
    data.append(static_cast<const char*>(buffer), static_cast<size_t>(size));
    return true;
  }
  std::string data;
};

TEST(CodedOutputTest, AliasedWritesReachTheStreamInOrder) {
  RecordingSink sink;
  const std::string big(5000, 'B');
  {
    // At the end of the scope the coded stream is destroyed first and returns its unused space,
    // then the adaptor passes what it still holds to the sink. The sink's data is complete only
    // after both steps.
    CopyingOutputStreamAdaptor adaptor(&sink, 64);
    CodedOutputStream out(&adaptor);
    out.EnableAliasing(true);
    out.WriteRaw("head", 4);
    // With aliasing on, the stream may pass this memory along instead of copying it, so big must
    // stay unchanged until the scope ends. At 5000 bytes it is far larger than the adaptor's
    // 64-byte block and must still land between the buffered pieces.
    out.WriteRawMaybeAliased(big.data(), static_cast<int>(big.size()));
    out.WriteRawMaybeAliased("small", 5);
    out.WriteRaw("tail", 4);
    EXPECT_FALSE(out.HasError());
    EXPECT_EQ(out.ByteCount(), 4 + 5000 + 5 + 4);
  }
  EXPECT_EQ(sink.data, "head" + big + "smalltail");
}

TEST(CodedOutputTest, DeterministicDefault) {
  std::string s;
  StringOutputStream raw(&s);
  CodedOutputStream before(&raw);
  EXPECT_FALSE(before.IsSerializationDeterministic());
  before.SetSerializationDeterministic(true);
  EXPECT_TRUE(before.IsSerializationDeterministic());
  // Setting the flag on one stream must not change the default that other streams start with.
  EXPECT_FALSE(CodedOutputStream::IsDefaultSerializationDeterministic());
}

TEST(CodedOutputTest, ArrayHelpers) {
  uint8_t buffer[32];
  // The array helpers do no bounds checks of their own that a caller could see, so the buffer must
  // be large enough beforehand. They return the position after the last byte, and end - buffer is
  // the length written.
  uint8_t* end = CodedOutputStream::WriteStringWithSizeToArray("hey", buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), end - buffer),
            "\x03hey");
  end = CodedOutputStream::WriteCordToArray(
      Fragmented({"a", "bc"}), buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), end - buffer), "abc");
  end = CodedOutputStream::WriteVarint32SignExtendedToArray(-1, buffer);
  EXPECT_EQ(end - buffer, 10);
}

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
