/*
 * Checks the wire-format parse context by running the same bytes through it both flat and cut into
 * chunks of many sizes, and expecting one result. Small encoders build the input, a stream cuts it
 * up, and RunParse ties them to a ParseContext, calls a parsing body and reduces the run to an
 * Outcome. Bodies that read single values share a pattern: Done refreshes the pointer at a seam, a
 * reader consumes a value and returns a new pointer or null, and a last Done brings the context to
 * its end. Other tests build the context themselves or call the buffer readers directly.
 */
#include "orvane/kestrium/parse_context.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

// ----------------------------------------------------------------------------
// Test input

// Hands out `data` in chunks of `chunk` bytes (the last may be shorter),
// with an empty chunk before each one when `with_empty` is set; counts
// `Next` calls and checks the `BackUp` contract.
class ChunkedStream : public io::ZeroCopyInputStream {
 public:
  ChunkedStream(absl::string_view data, int chunk, bool with_empty = false)
      : data_(data), chunk_(chunk), with_empty_(with_empty) {}

  bool Next(const void** data, int* size) override {
    ++next_calls_;
    // The flag flips on each call, so empty and real chunks alternate, and an empty chunk also
    // precedes the end of input. A reader must call again after size 0; only a false return means
    // the end.
    if (with_empty_ && !gave_empty_) {
      gave_empty_ = true;
      *data = data_.data() + pos_;
      *size = 0;
      // After an empty chunk BackUp(0) is still legal, but nothing larger.
      last_ = 0;
      return true;
    }
    gave_empty_ = false;
    if (pos_ >= data_.size()) {
      // With -1 even BackUp(0) fails its check, since there is no chunk to give back once the end
      // was reported.
      last_ = -1;
      return false;
    }
    // At least one byte remains here, so a positive chunk size gives a chunk that is not empty.
    // With 20 bytes left and chunks of 16, the calls give 16 and then 4.
    const size_t n = std::min(static_cast<size_t>(chunk_), data_.size() - pos_);
    *data = data_.data() + pos_;
    *size = static_cast<int>(n);
    pos_ += n;
    last_ = static_cast<int>(n);
    return true;
  }
  void BackUp(int count) override {
    // Together the two checks confine count to 0 through last_. A failed check returns from the
    // method, so pos_ cannot be moved before the last chunk.
    ASSERT_GE(last_, count) << "BackUp beyond the last chunk";
    ASSERT_GE(count, 0);
    pos_ -= static_cast<size_t>(count);
    // Forgetting the chunk makes a second BackUp fail unless Next comes in between.
    last_ = -1;
  }
  bool Skip(int count) override {
    last_ = -1;
    // A skip beyond the input stops at its end and returns false, so pos_ never passes
    // data_.size().
    const size_t n = std::min(static_cast<size_t>(count), data_.size() - pos_);
    pos_ += n;
    return n == static_cast<size_t>(count);
  }
  // BackUp lowers this count again, so after a parse it tells how many bytes the reader really
  // kept.
  int64_t ByteCount() const override { return static_cast<int64_t>(pos_); }

  int next_calls() const { return next_calls_; }

 private:
  // A view, not a copy: the caller's bytes must outlive the stream.
  absl::string_view data_;
  int chunk_;
  bool with_empty_;
  bool gave_empty_ = false;
  size_t pos_ = 0;
  // Size of the chunk that may still be backed up, or -1 when BackUp is not allowed at all.
  int last_ = -1;
  int next_calls_ = 0;
};

// Emits seven bits per byte, lowest first, with the high bit set on all bytes but the last. For
// 150 the first byte is 0x16 | 0x80 = 0x96 and the rest, 150 >> 7, is 0x01. The result is the
// shortest encoding, so longer forms have to be spelled out by hand in the tests.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// Field number in the upper bits, wire type in the low three: Tag(1, 0) is the byte 8, while
// Tag(2047, 0) is 16376 and takes two bytes.
std::string Tag(uint32_t number, int wire_type) {
  return Varint((static_cast<uint64_t>(number) << 3) | wire_type);
}
// The length counts payload bytes only, so Len(1, "") is the two bytes 0x0a 0x00.
std::string Len(uint32_t number, absl::string_view payload) {
  return Tag(number, 2) + Varint(payload.size()) + std::string(payload);
}
// A group carries no length; it ends only at an end tag (wire type 4) with the same field number.
std::string Group(uint32_t number, absl::string_view body) {
  return Tag(number, 3) + std::string(body) + Tag(number, 4);
}

// How the input is delivered. Chunk 0 means flat.
struct Delivery {
  int chunk;
  bool with_empty;
};
// Chunks of 1 put a seam inside every value longer than a byte. 16 and 17 lie at and just above
// the 16 slop bytes that the stream tests below deal with, and 33 just above twice that.
const Delivery kDeliveries[] = {{0, false},  {1, false},  {1, true},
                                {2, false},  {3, false},  {7, true},
                                {16, false}, {17, false}, {20, false},
                                {33, false}, {4096, false}};

// Also the source of the parameterized test names, so two entries of kDeliveries must not give the
// same text.
std::string DeliveryName(const Delivery& d) {
  if (d.chunk == 0) return "flat";
  return "chunks of " + std::to_string(d.chunk) +
         (d.with_empty ? " with empty ones" : "");
}

// Runs `body(ctx, ptr)` over `input` delivered as `d`, and reports whether
// the parse ended properly (on the limit for flat input, at the end of input
// for streams).
struct Outcome {
  bool ok;
  std::string out;
  // Output counts even when both runs failed, so two failures with different partial output are
  // unequal.
  bool operator==(const Outcome& o) const { return ok == o.ok && out == o.out; }
};

// The body gets a valid starting pointer, returns null on failure and may append to the output
// string. depth is the nesting budget handed to the context.
template <typename Body>
Outcome RunParse(absl::string_view input, const Delivery& d, Body body,
            int depth = 100) {
  Outcome result{false, ""};
  if (d.chunk == 0) {
    // Left unset because the context's constructor fills it in through &ptr.
    const char* ptr;
    ParseContext ctx(depth, false, &ptr, input);
    ptr = body(&ctx, ptr, &result.out);
    // A non-null pointer alone is not enough: a body that stops early, say on a stray end-group
    // tag, must count as failed too.
    result.ok = ptr != nullptr && ctx.EndedAtLimit();
  } else {
    // Declared before the context so that it is destroyed after it.
    ChunkedStream stream(input, d.chunk, d.with_empty);
    const char* ptr;
    ParseContext ctx(depth, false, &ptr, &stream);
    ptr = body(&ctx, ptr, &result.out);
    result.ok = ptr != nullptr && ctx.EndedAtEndOfStream();
  }
  return result;
}

// Appends the fields it walks over to out in re-encoded form, which lets a test compare them with
// the input.
const char* KeepUnknown(ParseContext* ctx, const char* ptr, std::string* out) {
  return UnknownGroupLiteParse(out, ptr, ctx);
}
// The null target makes the same parser validate the fields and drop them, so the output stays
// empty.
const char* SkipUnknown(ParseContext* ctx, const char* ptr, std::string*) {
  return UnknownGroupLiteParse(nullptr, ptr, ctx);
}

// ----------------------------------------------------------------------------
// Unknown fields, over every delivery

struct UnknownCase {
  const char* name;
  std::string input;
  bool ok;
  std::string reencoded;  // when ok
};

// Each failing case breaks one rule of the format, and the accepted ones give the exact bytes
// expected back. Those equal the input except where a varint was longer than needed: 0x80 0x80
// 0x00 is zero in three bytes and comes back as the single byte 0x00.
std::vector<UnknownCase> UnknownCases() {
  // Forty bytes are longer than many of the chunk sizes, so the value spans several seams there.
  // The case that claims 41 bytes is therefore exactly one byte short.
  const std::string long_bytes(40, 'x');
  // All 64 bits set: nine bytes carry 63 bits and the tenth adds the last one. One more
  // continuation byte makes the varint malformed, as the eleven-byte case shows.
  const std::string ten_byte_varint = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  // Inputs with a zero byte build that part with an explicit length, because a plain literal would
  // end at the zero. The length 0xf0 0xff 0xff 0xff 0x07 is 2147483632, one above the largest that
  // ReadSize accepts, and 0x80 0x80 0x80 0x80 0x08 is 2^31, which no longer fits an int.
  std::vector<UnknownCase> cases = {
      {"empty", "", true, ""},
      {"varint", Tag(1, 0) + Varint(150), true, Tag(1, 0) + Varint(150)},
      {"non-minimal varint is re-encoded", Tag(1, 0) + std::string("\x80\x80\x00", 3), true,
       Tag(1, 0) + Varint(0)},
      {"ten-byte varint", Tag(2, 0) + ten_byte_varint, true,
       Tag(2, 0) + ten_byte_varint},
      {"eleven-byte varint", Tag(2, 0) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",
       false, ""},
      {"fixed values", Tag(3, 1) + "12345678" + Tag(4, 5) + "abcd", true,
       Tag(3, 1) + "12345678" + Tag(4, 5) + "abcd"},
      {"length-delimited across seams",
       Len(5, long_bytes) + Len(6, "") + Tag(2047, 0) + Varint(1), true,
       Len(5, long_bytes) + Len(6, "") + Tag(2047, 0) + Varint(1)},
      {"nested groups", Group(7, Tag(1, 0) + Varint(1) + Group(8, Len(2, "ab"))),
       true, Group(7, Tag(1, 0) + Varint(1) + Group(8, Len(2, "ab")))},
      {"large field number", Tag(536870911, 0) + Varint(3), true,
       Tag(536870911, 0) + Varint(3)},
      {"wire type 6", Tag(1, 6) + "\x01", false, ""},
      {"wire type 7", Tag(1, 7) + "\x01", false, ""},
      {"field number 0", Tag(0, 0) + Varint(1), false, ""},
      {"field number 0 as fixed32", Tag(0, 5) + "abcd", false, ""},
      {"group closed by another number", Tag(7, 3) + Tag(8, 4), false, ""},
      {"group never closed", Tag(7, 3) + Tag(1, 0) + Varint(1), false, ""},
      {"stray end-group at top level", Tag(1, 0) + Varint(1) + Tag(9, 4), false,
       ""},
      {"0 tag in the middle", Tag(1, 0) + Varint(1) + std::string(1, '\0') +
                                  Tag(1, 0) + Varint(1),
       false, ""},
      {"length past the end", Tag(5, 2) + Varint(41) + long_bytes, false, ""},
      {"truncated varint", Tag(1, 0) + "\x80", false, ""},
      {"truncated fixed64", Tag(3, 1) + "1234", false, ""},
      {"length above the largest", Tag(5, 2) + "\xf0\xff\xff\xff\x07", false,
       ""},
      {"five-byte length with a high last byte", Tag(5, 2) + "\x80\x80\x80\x80\x08",
       false, ""},
  };
  return cases;
}

class UnknownFieldTest : public ::testing::TestWithParam<Delivery> {};

TEST_P(UnknownFieldTest, KeepsAndSkipsLikeFlatInput) {
  for (const UnknownCase& c : UnknownCases()) {
    SCOPED_TRACE(c.name);
    const Outcome kept = RunParse(c.input, GetParam(), KeepUnknown);
    EXPECT_EQ(kept.ok, c.ok);
    // For malformed input only the verdict is fixed; how much was kept before the error is left
    // open.
    if (c.ok) {
      EXPECT_EQ(kept.out, c.reencoded);
    }
    // Dropping the fields must reach the same verdict as keeping them, so discarding cannot relax
    // validation.
    const Outcome skipped = RunParse(c.input, GetParam(), SkipUnknown);
    EXPECT_EQ(skipped.ok, c.ok);
    EXPECT_EQ(skipped.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(AllDeliveries, UnknownFieldTest,
                         ::testing::ValuesIn(kDeliveries),
                         [](const ::testing::TestParamInfo<Delivery>& info) {
                           std::string n = DeliveryName(info.param);
                           // Test names may hold only letters, digits and underscores, so "chunks
                           // of 1 with empty ones" becomes "chunks_of_1_with_empty_ones". The cast
                           // matters because isalnum is undefined for negative char values.
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// A longer input with values of every size lands on every alignment of the
// seams; every delivery must give the same bytes as flat input.
TEST(UnknownFieldSeamTest, EveryOffsetAgrees) {
  std::string input;
  // Field numbers 1 to 20 give tags of one and two bytes, since 16 << 3 is already 128. The
  // varints run from one byte to nine (bit 59) and the strings from 0 to 36 bytes, so the offsets
  // keep shifting against a fixed chunk size.
  for (int i = 0; i < 60; ++i) {
    input += Tag(1 + i % 20, 0) + Varint(uint64_t{1} << (i % 64));
    input += Len(3, std::string(static_cast<size_t>(i % 37), 'a' + i % 26));
    if (i % 5 == 0) input += Group(4, Tag(2, 5) + "wxyz");
    if (i % 7 == 0) input += Tag(6, 1) + "ABCDEFGH";
  }
  const Outcome flat = RunParse(input, {0, false}, KeepUnknown);
  ASSERT_TRUE(flat.ok);
  // Holds because the encoders write only shortest forms; a padded varint in the input would break
  // this equality.
  EXPECT_EQ(flat.out, input);
  for (int chunk = 1; chunk <= 40; ++chunk) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(RunParse(input, {chunk, false}, KeepUnknown), flat);
  }
}

// ----------------------------------------------------------------------------
// Depth

// A message whose field 1 is a nested message of the same type and whose
// field 2 is a group of the same type.
struct Nested {
  int depth_seen = 0;
  std::unique_ptr<Nested> child;

  // Parses fields until the context reports the end of this level, recursing through the context
  // for children so that it can apply limits and the depth budget. Returns null on malformed
  // input, and otherwise the position after the last byte consumed.
  const char* _InternalParse(const char* ptr, ParseContext* ctx) {
    while (!ctx->Done(&ptr)) {
      uint32_t tag;
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      // A zero tag or an end-group tag stops this level without being an error here. It is
      // recorded in the context, so whoever started the level can tell this ending from reaching a
      // limit.
      if (tag == 0 || (tag & 7) == 4) {
        ctx->SetLastTag(tag);
        return ptr;
      }
      // 10 is field 1 with wire type 2 (1 * 8 + 2) and 19 is field 2 with wire type 3 (2 * 8 + 3).
      if (tag == 10 || tag == 19) {
        // A repeated child replaces the earlier one, so only the last is kept. The tests look at
        // the parse result, not at the tree.
        child = std::make_unique<Nested>();
        ptr = tag == 10 ? ctx->ParseMessage(child.get(), ptr)
                        : ctx->ParseGroup(child.get(), ptr, tag);
      } else {
        ptr = UnknownFieldParse(tag, nullptr, ptr, ctx);
      }
      if (ptr == nullptr) return nullptr;
    }
    // Done may have set ptr to null on an overrun, so this return can report failure too.
    return ptr;
  }
};

// Builds from the inside out, starting with an empty message: two levels give 0x0a 0x02 0x0a 0x00.
// The top-level message is not counted.
std::string NestedMessages(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s = Len(1, s);
  return s;
}
// The number picks the code path in Nested: 2 recurses through ParseGroup, while any number it
// does not know goes to UnknownFieldParse.
std::string NestedGroups(int levels, uint32_t number) {
  std::string s;
  for (int i = 0; i < levels; ++i) s = Group(number, s);
  return s;
}

const char* ParseNested(ParseContext* ctx, const char* ptr, std::string*) {
  Nested top;
  return top._InternalParse(ptr, ctx);
}

// RunParse's default budget of 100 covers exactly 100 levels below the top message. Known
// messages, known groups and unknown groups must all draw on it, or deep input of one kind could
// exhaust the stack.
TEST(ParseContextDepthTest, HundredLevelsParseAndOneMoreFails) {
  struct {
    const char* name;
    std::string ok_input;
    std::string too_deep;
  } cases[] = {
      {"messages", NestedMessages(100), NestedMessages(101)},
      {"groups", NestedGroups(100, 2), NestedGroups(101, 2)},
      {"unknown groups", NestedGroups(100, 5), NestedGroups(101, 5)},
  };
  for (const auto& c : cases) {
    for (const Delivery& d : {Delivery{0, false}, Delivery{3, false}}) {
      SCOPED_TRACE(std::string(c.name) + " " + DeliveryName(d));
      EXPECT_TRUE(RunParse(c.ok_input, d, ParseNested).ok);
      EXPECT_FALSE(RunParse(c.too_deep, d, ParseNested).ok);
    }
  }
}

TEST(ParseContextDepthTest, BudgetIsRestoredAfterEachSubmessage) {
  std::string input;
  // Each of the 300 siblings nests three levels under a budget of 5, so a budget not given back
  // would run out on the second sibling.
  for (int i = 0; i < 300; ++i) input += NestedMessages(3);
  const char* ptr;
  ParseContext ctx(5, false, &ptr, input);
  Nested top;
  ptr = top._InternalParse(ptr, &ctx);
  ASSERT_NE(ptr, nullptr);
  EXPECT_TRUE(ctx.EndedAtLimit());
  // The full budget must be back at the end, which also catches a slow leak or a surplus.
  EXPECT_EQ(ctx.depth(), 5);
}

// ----------------------------------------------------------------------------
// Limits and lengths

TEST(ParseContextLimitTest, SubmessageLengthPastEnclosingLimitFails) {
  // The outer message claims 3 bytes; its submessage claims 5.
  const std::string input = Len(1, Len(1, "abcde").substr(0, 3)) + "cde" +
                            Tag(2, 0) + Varint(1);
  // After the inner length come "a", "cde" and two more bytes, six in all. The claimed five bytes
  // do exist in the input, so only the outer limit can make this fail.
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(DeliveryName(d));
    EXPECT_FALSE(RunParse(input, d, ParseNested).ok);
  }
}

TEST(ParseContextLimitTest, RefusedLimitFailsOnPop) {
  const std::string input(40, '\0');
  const char* ptr;
  ParseContext ctx(100, false, &ptr, input);
  // Limits nest and are popped in reverse order, each with the token its push returned.
  auto inner = ctx.PushLimit(ptr, 10);
  auto refused = ctx.PushLimit(ptr, 11);  // past the 10 bytes in force
  // The refused push leaves the limit of 10 in force, and the refusal shows up only when its token
  // is popped. Callers therefore have to check the result of PopLimit.
  EXPECT_EQ(ctx.BytesUntilLimit(ptr), 10);
  EXPECT_FALSE(ctx.PopLimit(refused));
  EXPECT_TRUE(ctx.PopLimit(inner));
  // Popping the accepted limit brings back the outer one, here the whole 40-byte input.
  EXPECT_EQ(ctx.BytesUntilLimit(ptr), 40);
}

// The largest accepted length is 2147483631, which is 16 below the largest int. Anything above it,
// any value past 31 bits and any sixth byte yield a null pointer.
TEST(ParseContextLimitTest, ReadSizeBounds) {
  struct {
    std::string bytes;
    int expected;  // -1: malformed
  } cases[] = {
      {std::string(1, '\0'), 0},
      {"\x7f", 127},
      {"\x80\x01", 128},
      {"\xef\xff\xff\xff\x07", 2147483631},
      {"\xf0\xff\xff\xff\x07", -1},
      {"\xff\xff\xff\xff\x07", -1},
      {"\x80\x80\x80\x80\x08", -1},
      {"\x80\x80\x80\x80\x80\x01", -1},
  };
  for (const auto& c : cases) {
    // The zero bytes behind the value leave the reader room to look ahead, and they end a varint
    // whose last byte still has its continuation bit set.
    std::string buf = c.bytes + std::string(16, '\0');
    const char* p = buf.data();
    const int size = ReadSize(&p);
    if (c.expected < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(size, c.expected);
      // On success the pointer must stand right behind the length, not inside the padding.
      EXPECT_EQ(p, buf.data() + c.bytes.size());
    }
  }
}

// Reads each encoding with both widths. In the tenth byte only the lowest bit fits: 0x02 is
// dropped and gives 0, while 0x03 sets bit 63.
TEST(ParseContextLimitTest, VarintReaders) {
  struct {
    std::string bytes;
    uint64_t value;  // of the 64-bit read
    bool ok;
  } cases[] = {
      {std::string(1, '\0'), 0, true},
      {"\x96\x01", 150, true},
      {"\xff\xff\xff\xff\x0f", 0xffffffff, true},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", ~uint64_t{0}, true},
      // The tenth byte contributes only bit 63.
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 0, true},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x03", uint64_t{1} << 63, true},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 0, false},
  };
  for (const auto& c : cases) {
    std::string buf = c.bytes + std::string(16, '\0');
    const char* p = buf.data();
    const uint64_t v = ReadVarint64(&p);
    EXPECT_EQ(p != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    // Starts over on the same bytes, since the 64-bit read moved the pointer or set it to null.
    p = buf.data();
    const uint32_t v32 = ReadVarint32(&p);
    if (c.ok) {
      // The 32-bit reader consumes long varints too and keeps the low 32 bits, so ten bytes of all
      // ones read as 0xffffffff.
      EXPECT_EQ(v32, static_cast<uint32_t>(c.value));
    }
  }
  // Zigzag maps n to (n >> 1) ^ -(n & 1): 1 becomes -1, 4294967294 becomes 2147483647 and 3
  // becomes -2.
  std::string z = Varint(1) + Varint(4294967294u) + Varint(3) +
                  std::string(16, '\0');
  const char* p = z.data();
  EXPECT_EQ(ReadVarintZigZag32(&p), -1);
  EXPECT_EQ(ReadVarintZigZag32(&p), 2147483647);
  EXPECT_EQ(ReadVarintZigZag64(&p), -2);
}

TEST(ParseContextLimitTest, TagReader) {
  // Four tags in a row: 8, then 2 + (1 << 7) = 130, then 1 << 28 in five bytes. The last has the
  // continuation bit on its fifth byte, which no valid tag may have.
  std::string buf = "\x08" "\x82\x01" "\x80\x80\x80\x80\x01" "\x80\x80\x80\x80\x80";
  buf += std::string(16, '\0');
  const char* p = buf.data();
  uint32_t tag;
  p = ReadTag(p, &tag);
  EXPECT_EQ(tag, 8u);
  p = ReadTag(p, &tag);
  EXPECT_EQ(tag, 130u);
  p = ReadTag(p, &tag);
  EXPECT_EQ(tag, 1u << 28);
  EXPECT_EQ(ReadTag(p, &tag), nullptr);
}

// ----------------------------------------------------------------------------
// Strings

const char* ReadOneString(ParseContext* ctx, const char* ptr,
                          std::string* out) {
  // The result is ignored on purpose: the call is there to move ptr onto readable bytes, and an
  // input that has already ended fails in the reads below.
  ctx->Done(&ptr);
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  ptr = ctx->ReadString(ptr, size, out);
  if (ptr == nullptr) return nullptr;
  // Takes the context to its end so that RunParse can ask how the parse ended. It may also turn
  // ptr to null if the string ran past a limit.
  ctx->Done(&ptr);
  return ptr;
}

TEST(ParseContextStringTest, ReadsAcrossSeams) {
  // The lengths sit just around 16 and 32 bytes, then go well past them; 1000 also needs a
  // two-byte length.
  for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1000}) {
    std::string value;
    for (int i = 0; i < n; ++i) value.push_back(static_cast<char>('a' + i % 26));
    const std::string input = Varint(static_cast<uint64_t>(n)) + value;
    for (const Delivery& d : kDeliveries) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + DeliveryName(d));
      const Outcome o = RunParse(input, d, ReadOneString);
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(o.out, value);
      // Dropping the last byte leaves the length one too large, which must fail. With n = 0 the
      // dropped byte would be the length itself, so that case is left out.
      if (n > 0) {
        EXPECT_FALSE(RunParse(input.substr(0, input.size() - 1), d, ReadOneString).ok);
      }
    }
  }
}

TEST(ParseContextStringTest, ForgedLengthOnAStreamReservesNothingBig) {
  // Claims 1 GiB, delivers 100 bytes.
  const std::string input = Varint(1u << 30) + std::string(100, 'x');
  for (int chunk : {1, 50, 4096}) {
    ChunkedStream stream(input, chunk);
    const char* ptr;
    ParseContext ctx(100, false, &ptr, &stream);
    ASSERT_FALSE(ctx.Done(&ptr));
    std::string s;
    // 1 << 30 is within what ReadSize accepts, so the rejection has to come from ReadString when
    // the stream runs dry.
    const int size = ReadSize(&ptr);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(ctx.ReadString(ptr, size, &s), nullptr);
    // The string may grow only with bytes that really arrive. Reserving the claimed size up front
    // would let a few bytes of input demand a gigabyte.
    EXPECT_LT(s.capacity(), 4096u);
  }
}

TEST(ParseContextStringTest, LengthPastAPushedLimitFailsBeforeReading) {
  const std::string input = Varint(30) + std::string(30, 'x');
  const char* ptr;
  ParseContext ctx(100, false, &ptr, input);
  // The 10 bytes count from before the length byte, so 9 are left for a payload that claims 30.
  auto token = ctx.PushLimit(ptr, 10);
  const int size = ReadSize(&ptr);
  // Bytes still in the buffer may be read, but the parse then fails.
  std::string s;
  const char* after = ctx.ReadString(ptr, size, &s);
  if (after != nullptr) {
    // All 30 bytes lie in the flat buffer, so the read itself may succeed. Done then finds the
    // pointer beyond the limit, reports the end and sets the pointer to null.
    EXPECT_TRUE(ctx.Done(&after));
  }
  EXPECT_EQ(after, nullptr);
  // Starts again from the same position to hold Skip to the same rule.
  after = ctx.Skip(ptr, size);
  if (after != nullptr) {
    EXPECT_TRUE(ctx.Done(&after));
  }
  EXPECT_EQ(after, nullptr);
  absl::Cord cord;
  // ReadCord has to refuse at once, without leaving the overrun for a later Done to find.
  EXPECT_EQ(ctx.ReadCord(ptr, size, &cord), nullptr);
  (void)ctx.PopLimit(token);
}

TEST(ParseContextStringTest, CordsMatchFlatInputAndStreamPosition) {
  for (int n : {5, 40, 511, 512, 3000}) {
    std::string value;
    // Since 7 is odd, the bytes run through all 256 values, zero included, before they repeat. A
    // cord that stopped at a zero byte or shifted its data would show.
    for (int i = 0; i < n; ++i) value.push_back(static_cast<char>(i * 7));
    const std::string tail = Tag(1, 0) + Varint(5);
    const std::string input = Varint(static_cast<uint64_t>(n)) + value + tail;
    for (const Delivery& d : kDeliveries) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + DeliveryName(d));
      // The fields behind the cord are appended to its bytes, so the expected output is value +
      // tail. A context left at the wrong stream position after the cord would garble the tail.
      const Outcome o = RunParse(
          input, d, [](ParseContext* ctx, const char* ptr, std::string* out) {
            ctx->Done(&ptr);
            const int size = ReadSize(&ptr);
            absl::Cord cord;
            ptr = ctx->ReadCord(ptr, size, &cord);
            if (ptr == nullptr) return ptr;
            *out = std::string(cord);
            // What follows the cord still parses.
            return UnknownGroupLiteParse(out, ptr, ctx);
          });
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(o.out, value + tail);
    }
  }
}

// ----------------------------------------------------------------------------
// UTF-8 across seams

TEST(ParseContextUtf8Test, AgreesWithWholeValueCheckForEveryChunking) {
  const std::string values[] = {
      "plain ascii text that is long enough to cross seams",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xe2\x82\xac \xf0\x9f\x98\x80\xf0\x9f\x98\x80 "
      "\xe4\xb8\xad\xe6\x96\x87",
      "ok then a lone continuation \x80 byte",
      "truncated at the end \xe2\x82",
      "overlong \xc0\xaf inside",
      "surrogate \xed\xa0\x80 inside",
      "bad second byte \xe2\x28\xa1 of three",
      "above the range \xf4\x90\x80\x80 of code points",
      std::string(20, 'a') + "\xf0\x9f\x98",
  };
  for (const std::string& value : values) {
    // The check over the whole contiguous value is the reference; the chunked check has to reach
    // the same verdict wherever a seam splits a character.
    const bool expected = utf8scan_IsValid(value.data(), value.size()) != 0;
    const std::string input = Varint(value.size()) + value;
    for (const Delivery& d : kDeliveries) {
      SCOPED_TRACE(DeliveryName(d) + ": " + value);
      // Starts with the wrong answer, so a reader that never writes the flag fails the test.
      bool valid = !expected;
      const Outcome o = RunParse(
          input, d,
          [&valid](ParseContext* ctx, const char* ptr, std::string*) {
            ctx->Done(&ptr);
            const int size = ReadSize(&ptr);
            ptr = ctx->VerifyUTF8(ptr, size, &valid);
            if (ptr != nullptr) ctx->Done(&ptr);
            return ptr;
          });
      // Bad UTF-8 is reported through the flag alone; the parse goes on and must still end
      // properly.
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(valid, expected);
    }
  }
}

TEST(ParseContextUtf8Test, WholeValueCheckLogsTheFieldName) {
  ScopedLogCapture capture;
  EXPECT_TRUE(VerifyUTF8("caf\xc3\xa9", "pkg.Msg.name"));
  // Checked before the failing call, because the capture keeps collecting and would no longer show
  // that valid text logs nothing.
  EXPECT_TRUE(capture.messages().empty());
  // 0xc0 0x80 is zero spelled in two bytes, an overlong form that UTF-8 forbids.
  EXPECT_FALSE(VerifyUTF8("\xc0\x80", "pkg.Msg.name"));
  EXPECT_THAT(capture.messages(),
              ::testing::ElementsAre(::testing::HasSubstr(
                  "'pkg.Msg.name' contains invalid UTF-8 data when parsing")));
}

// ----------------------------------------------------------------------------
// Writers and string readers

TEST(ParseContextHelpersTest, WritersEncodeTagAndValue) {
  std::string s;
  WriteVarint(5, 300, &s);
  WriteLengthDelimited(2047, "ab", &s);
  // Tag 5 * 8 + 0 is 0x28 and 300 is 0xac 0x02; tag 2047 * 8 + 2 = 16378 is 0xfa 0x7f, followed by
  // the length 2. The literal is split before "ab" because a and b are hex digits and would be
  // read as part of the escape.
  EXPECT_EQ(s, "\x28\xac\x02" "\xfa\x7f\x02" "ab");
}

TEST(ParseContextHelpersTest, StringReadersFillTheirTargets) {
  const std::string input = Varint(3) + "abc" + Varint(20) + std::string(20, 'q');
  for (const Delivery& d : {Delivery{0, false}, Delivery{1, false}}) {
    SCOPED_TRACE(DeliveryName(d));
    // Declared before the field that is filled with its help, so it is destroyed after it.
    Arena arena;
    ArenaStringPtr field;
    field.InitDefault();
    std::string greedy;
    const Outcome o = RunParse(
        input, d, [&](ParseContext* ctx, const char* ptr, std::string*) {
          ctx->Done(&ptr);
          ptr = ReadArenaString(ptr, &field, &arena, ctx);
          if (ptr == nullptr) return ptr;
          // With one-byte chunks the next length lies in a later chunk, so the pointer must be
          // refreshed between the two strings.
          ctx->Done(&ptr);
          ptr = InlineGreedyStringParser(&greedy, ptr, ctx);
          if (ptr != nullptr) ctx->Done(&ptr);
          return ptr;
        });
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(field.Get(), "abc");
    EXPECT_EQ(greedy, std::string(20, 'q'));
  }
}

// ----------------------------------------------------------------------------
// Packed payloads

TEST(ParseContextPackedTest, VarintsStraddlingSeams) {
  std::vector<uint64_t> values;
  std::string payload;
  for (int i = 0; i < 80; ++i) {
    // Steps of 5 modulo 64 reach every bit position within 64 values, so the encodings run from
    // one byte (i = 0) to ten (i = 51, bit 63). Adding i gives the low bits varied content.
    const uint64_t v = (uint64_t{1} << ((i * 5) % 64)) + static_cast<uint64_t>(i);
    values.push_back(v);
    payload += Varint(v);
  }
  const std::string input = Varint(payload.size()) + payload;
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(DeliveryName(d));
    std::vector<uint64_t> got;
    const Outcome o = RunParse(
        input, d, [&got](ParseContext* ctx, const char* ptr, std::string*) {
          ctx->Done(&ptr);
          ptr = ctx->ReadPackedVarint(ptr,
                                      [&got](uint64_t v) { got.push_back(v); });
          if (ptr != nullptr) ctx->Done(&ptr);
          return ptr;
        });
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(got, values);
  }
}

TEST(ParseContextPackedTest, MalformedPayloadsFail) {
  const std::string cut_varint = "\x96\x01\x96";  // the last varint runs past
  // In the first two inputs the bytes behind the payload would complete the cut varint, so only a
  // reader that respects the payload's end rejects them. The third claims 40 bytes and delivers
  // 20; the fourth has no final varint byte at all.
  const std::string inputs[] = {
      Varint(3) + cut_varint + "\x01",
      Varint(40) + std::string(39, '\x01') + "\x81" + std::string(10, '\x01'),
      Varint(40) + std::string(20, '\x01'),  // payload past the end
      Varint(3) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
  };
  for (const std::string& input : inputs) {
    for (const Delivery& d : kDeliveries) {
      SCOPED_TRACE(DeliveryName(d));
      EXPECT_FALSE(RunParse(input, d, [](ParseContext* ctx, const char* ptr,
                                    std::string*) {
                     ctx->Done(&ptr);
                     ptr = ctx->ReadPackedVarint(ptr, [](uint64_t) {});
                     if (ptr != nullptr) ctx->Done(&ptr);
                     return ptr;
                   }).ok);
    }
  }
}

TEST(ParseContextPackedTest, FixedWidthAcrossSeams) {
  std::string payload;
  std::vector<uint32_t> fixed32;
  for (uint32_t i = 0; i < 37; ++i) {
    // All four bytes of an element equal i, so the payload is the same in either byte order and a
    // lost or shifted element is easy to spot.
    const uint32_t v = i * 0x01010101u;
    fixed32.push_back(v);
    payload.append(reinterpret_cast<const char*>(&v), 4);
  }
  const std::string input = Varint(payload.size()) + payload;
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(DeliveryName(d));
    RepeatedField<uint32_t> field;
    const Outcome o = RunParse(
        input, d, [&field](ParseContext* ctx, const char* ptr, std::string*) {
          ctx->Done(&ptr);
          ptr = PackedFixed32Parser(&field, ptr, ctx);
          if (ptr != nullptr) ctx->Done(&ptr);
          return ptr;
        });
    EXPECT_TRUE(o.ok);
    EXPECT_THAT(std::vector<uint32_t>(field.begin(), field.end()),
                ::testing::ElementsAreArray(fixed32));
    // A length that is not a whole number of elements fails.
    RepeatedField<uint64_t> wide;
    // The payload is 37 * 4 = 148 bytes, which is 18 elements of eight bytes with 4 left over.
    EXPECT_FALSE(RunParse(input, d, [&wide](ParseContext* ctx, const char* ptr,
                                       std::string*) {
                   ctx->Done(&ptr);
                   return PackedFixed64Parser(&wide, ptr, ctx);
                 }).ok);
  }
}

TEST(ParseContextPackedTest, ExportedParsersConvertValues) {
  const std::string payload = Varint(1) + Varint(2) + Varint(3) + Varint(0);
  // The parsers take the field as an untyped pointer, so each must be paired with a RepeatedField
  // of its own element type; the compiler cannot catch a mismatch.
  auto parse = [](auto parser, void* field, const std::string& body) {
    const std::string input = Varint(body.size()) + body;
    const char* ptr;
    ParseContext ctx(100, false, &ptr, input);
    ptr = parser(field, ptr, &ctx);
    // The pointer is tested again after Done, which can report the end and set it to null at the
    // same time.
    return ptr != nullptr && ctx.Done(&ptr) && ptr != nullptr &&
           ctx.EndedAtLimit();
  };
  RepeatedField<int32_t> sint32;
  // The same payload 1, 2, 3, 0 reads as -1, 1, -2, 0 in zigzag form, while the bool parser turns
  // every nonzero value into true.
  ASSERT_TRUE(parse(PackedSInt32Parser, &sint32, payload));
  EXPECT_THAT(std::vector<int32_t>(sint32.begin(), sint32.end()),
              ::testing::ElementsAre(-1, 1, -2, 0));
  RepeatedField<int64_t> sint64;
  ASSERT_TRUE(parse(PackedSInt64Parser, &sint64, payload));
  EXPECT_THAT(std::vector<int64_t>(sint64.begin(), sint64.end()),
              ::testing::ElementsAre(-1, 1, -2, 0));
  RepeatedField<bool> bools;
  ASSERT_TRUE(parse(PackedBoolParser, &bools, payload));
  EXPECT_THAT(std::vector<bool>(bools.begin(), bools.end()),
              ::testing::ElementsAre(true, true, true, false));
  RepeatedField<int32_t> int32s;
  // -1 travels as a ten-byte varint with all 64 bits set, and the parser keeps the low 32.
  ASSERT_TRUE(parse(PackedInt32Parser, &int32s, Varint(1) + Varint(~uint64_t{0})));
  EXPECT_THAT(std::vector<int32_t>(int32s.begin(), int32s.end()),
              ::testing::ElementsAre(1, -1));
  RepeatedField<double> doubles;
  const double d[2] = {1.5, -2.25};
  ASSERT_TRUE(parse(PackedDoubleParser, &doubles,
                    std::string(reinterpret_cast<const char*>(d), sizeof(d))));
  EXPECT_THAT(std::vector<double>(doubles.begin(), doubles.end()),
              ::testing::ElementsAre(1.5, -2.25));
}

// ----------------------------------------------------------------------------
// Streams: bounded parses, handing bytes back, ending inside the slop

TEST(ParseContextStreamTest, BoundedParseHandsTheRestBack) {
  const std::string message = Tag(1, 0) + Varint(7) + Len(2, std::string(30, 'q'));
  const std::string input = message + "trailing bytes that belong to others";
  for (int chunk : {1, 5, 16, 17, 40, 1000}) {
    SCOPED_TRACE(chunk);
    ChunkedStream stream(input, chunk);
    const char* ptr;
    // The last argument bounds the parse to the 34 message bytes, though the stream holds 70.
    ParseContext ctx(100, false, &ptr, &stream,
                     static_cast<int>(message.size()));
    std::string out;
    ptr = UnknownGroupLiteParse(&out, ptr, &ctx);
    ASSERT_NE(ptr, nullptr);
    EXPECT_TRUE(ctx.EndedAtLimit());
    EXPECT_EQ(out, message);
    // Gives the unread bytes back to the stream. Only the latest chunk can be returned, so the
    // context must not have pulled a further one: with chunks of 5 it may stand at 35 but not at
    // 40. With chunks of 1000 all 36 trailing bytes go back.
    ctx.BackUp(ptr);
    EXPECT_EQ(stream.ByteCount(), static_cast<int64_t>(message.size()));
  }
}

TEST(ParseContextStreamTest, ProvableEndInSlopPullsNoFurtherBuffer) {
  // The message ends with an end-group tag (as a group parsed on behalf of a
  // coded stream does) inside the first buffer's last 16 bytes.
  std::string input = Tag(1, 0) + Varint(3) + Len(2, "0123456789") + Tag(1, 0) +
                      Varint(4) + Tag(3, 4) + "rest";
  ASSERT_EQ(input.size(), 21u);
  ChunkedStream stream(input, 21);
  const char* ptr;
  ParseContext ctx(100, false, &ptr, &stream);
  // Has to be switched on before parsing starts, since it affects how the parse tracks its end.
  ctx.TrackCorrectEnding();
  ptr = UnknownGroupLiteParse(nullptr, ptr, &ctx);
  ASSERT_NE(ptr, nullptr);
  // The end tag stays with the context so that the caller can match it to the group it opened.
  EXPECT_EQ(ctx.LastTag(), static_cast<uint32_t>(3 * 8 + 4));
  // The end tag lies at offset 16 of 21, within the first buffer. A second Next would report the
  // end and clear last_, and the BackUp below would then fail its check.
  EXPECT_EQ(stream.next_calls(), 1);
  EXPECT_EQ(ctx.BackUp(ptr), 4);  // "rest"
  EXPECT_EQ(stream.ByteCount(), 17);
}

TEST(ParseContextStreamTest, EmptyStreamEndsAtOnce) {
  // The stream first gives an empty chunk and only then reports its end, so the context meets both
  // before any data.
  ChunkedStream stream("", 1, true);
  const char* ptr;
  ParseContext ctx(100, false, &ptr, &stream);
  EXPECT_TRUE(ctx.Done(&ptr));
  // Having nothing to parse is a proper end, not an error, so the pointer must not be null.
  EXPECT_NE(ptr, nullptr);
  EXPECT_TRUE(ctx.EndedAtEndOfStream());
}

// ----------------------------------------------------------------------------
// Aliasing

TEST(ParseContextAliasingTest, PatchPositionsMapBackToTheCallersBytes) {
  // Lengths below, at and just above 16 bytes, and one well beyond it.
  for (size_t n : {size_t{5}, size_t{16}, size_t{17}, size_t{100}}) {
    std::string input(n, 'a');
    const char* ptr;
    // The second argument turns aliasing on; the other tests pass false.
    ParseContext ctx(100, true, &ptr, input);
    // Walk to the end one byte at a time, checking every position.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_FALSE(ctx.Done(&ptr));
      // ptr may point into a buffer of the context's own, yet the mapped address must be that of
      // the caller's byte i.
      EXPECT_EQ(ctx.AliasedPointer(ptr), input.data() + i) << n << " " << i;
      ++ptr;
    }
    EXPECT_TRUE(ctx.Done(&ptr));
  }
  const char* ptr;
  std::string input(30, 'b');
  ParseContext off(100, false, &ptr, input);
  // Without aliasing no position maps back, so callers must handle null.
  EXPECT_EQ(off.AliasedPointer(ptr), nullptr);
}

// The context hands out the calling thread's serial arena of each arena it
// is asked about, and looks again once an arena has been reset.
TEST(ParseContextArenaTest, SerialArenaIsTheThreadsOwnAndFollowsResets) {
  Arena a;
  Arena b;
  const char* ptr;
  ParseContext ctx(100, false, &ptr, absl::string_view());
  SerialArena* const first = ctx.SerialArenaOf(&a);
  EXPECT_EQ(first, a.impl().GetSerialArena());
  EXPECT_EQ(ctx.SerialArenaOf(&b), b.impl().GetSerialArena());
  // Asking about another arena in between must not leave the answer for the first one stale.
  EXPECT_EQ(ctx.SerialArenaOf(&a), first);
  // Taken as a baseline, so the check below measures only the 64 bytes allocated next.
  const uint64_t used = a.SpaceUsed();
  ctx.SerialArenaOf(&a)->AllocateAligned(64);
  EXPECT_EQ(a.SpaceUsed(), used + 64);

  a.Reset();
  // Asked for again rather than reusing first, since a serial arena obtained before the reset must
  // not be used after it. Exactly 64 bytes in use shows that the allocation landed in the arena's
  // new state.
  ctx.SerialArenaOf(&a)->AllocateAligned(64);
  EXPECT_EQ(a.SpaceUsed(), 64u);

  SerialArena* other = nullptr;
  std::thread([&] {
    const char* p;
    ParseContext thread_ctx(100, false, &p, absl::string_view());
    other = thread_ctx.SerialArenaOf(&a);
    EXPECT_EQ(other, a.impl().GetSerialArena());
  }).join();
  EXPECT_NE(other, ctx.SerialArenaOf(&a));
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
