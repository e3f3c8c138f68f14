// Tests of the message frame and the table-driven parser, driven through the
// hand-written messages of message_lite_test_util.h.

#include "orvane/kestrium/message_lite.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/extension_set_test_util.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/inlined_string_field.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message_lite_test_util.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/common.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace {

using ::kestrium_test::TestChild;
using ::kestrium_test::TestMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using internal::TcParser;
namespace fl = internal::field_layout;

// ============================================================================
// Wire encoding helpers
// ============================================================================

std::string Varint(uint64_t v) {
  // Emits the value seven bits at a time, lowest group first, with the top bit set on each byte
  // that has a successor. For 300 the first byte is the low eight bits of 300 | 0x80, which is
  // 0xAC, and then 300 >> 7 leaves 2, giving AC 02. Zero skips the loop and still yields one zero
  // byte; ~0 takes ten bytes.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The number is widened to 64 bits before the shift so that no high bit of a large field number is
// lost. Numbers up to 15 give one byte, 16 to 2047 two bytes: Tag(1000, 0) is the varint of 8000,
// the bytes C0 3E.
std::string Tag(uint32_t number, uint32_t wire_type) {
  return Varint(uint64_t{number} << 3 | wire_type);
}
// Writes v exactly as given. Zigzag and sign extension are the caller's job, so a negative int32
// has to be passed through int64_t first, as AllFieldsWire() does for -7, to get the ten bytes the
// serializer writes.
std::string VarintField(uint32_t number, uint64_t v) {
  return Tag(number, 0) + Varint(v);
}
// The length counts bytes and may itself take more than one byte. Nothing is checked about the
// content, so the result can be nested as a submessage body, a packed payload or a deliberately
// broken string.
std::string LenField(uint32_t number, const std::string& bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + bytes;
}
// Wire type 5 carries four bytes with the lowest first, whatever the byte order of the machine:
// 0xDEADBEEF becomes EF BE AD DE after the tag.
std::string Fixed32Field(uint32_t number, uint32_t v) {
  std::string out = Tag(number, 5);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// Has no tag, so the same bytes serve both after Tag(n, 1) and as an element inside a packed
// LenField.
std::string Fixed64Bytes(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A message with every field set, and its canonical encoding (fields in
// number order, as the message writes them).
void FillAll(TestMessage* m) {
  // Each value here has its counterpart in AllFieldsWire(), so the two must be changed together.
  // The repeated fields are appended to, so filling a message that already holds elements would no
  // longer give those bytes.
  m->set_id(-7);
  m->set_big(int64_t{1} << 40);
  m->set_zig(-3);
  m->set_flag(true);
  m->set_fix32(0xDEADBEEF);
  m->set_dbl(2.5);
  m->set_name("h\xC3\xA9llo");
  // The explicit length 2 is needed because the value begins with a zero byte; built from the bare
  // literal, the string would be empty.
  m->set_data(std::string("\0\xFF", 2));
  m->mutable_child()->set_value(5);
  m->mutable_child()->mutable_child()->set_text("deep");
  m->mutable_values()->Add(1);
  m->mutable_values()->Add(-1);
  m->mutable_tags()->Add("a");
  m->mutable_tags()->Add("bc");
  m->mutable_children()->Add()->set_value(10);
  m->mutable_children()->Add()->set_text("x");
  // Fields 13 to 15 are members of one oneof, so a filled message carries just this one and the
  // expected wire has neither 13 nor 15.
  m->set_choice_str("pick");
  m->set_color(kestrium_test::TEST_BLUE);
  m->mutable_fixeds()->Add(1);
  m->mutable_fixeds()->Add(~uint64_t{0});
  // The elements go in as 100 and then 1, not in ascending order, so a parser or serializer that
  // sorted or deduplicated them would be noticed.
  m->mutable_sparse()->Add(kestrium_test::SPARSE_C);
  m->mutable_sparse()->Add(kestrium_test::SPARSE_A);
  m->mutable_grp()->set_value(42);
  m->mutable_packed()->Add(-1);
  m->mutable_packed()->Add(300);
  // Bit 63 is the only one set, so the value needs a full ten-byte varint whose last byte is 1,
  // behind a two-byte tag.
  m->set_far(uint64_t{1} << 63);
}

// Spells the encoding out with the helpers above and calls no serializer, so a comparison with it
// checks the writer independently. Field 10 is written element by element, while 17, 18 and 20 are
// packed into one length-delimited payload; a swap of the two forms would still parse but would
// not compare equal.
std::string AllFieldsWire() {
  std::string w;
  // A negative int32 is sign-extended to 64 bits on the wire, so -7 takes ten bytes rather than
  // five. With its tag, field 1 fills the first 11 bytes of the result, which later tests use to
  // place a buffer seam inside it.
  w += VarintField(1, static_cast<uint64_t>(int64_t{-7}));
  w += VarintField(2, uint64_t{1} << 40);
  w += VarintField(3, 5);  // zigzag(-3)
  w += VarintField(4, 1);
  w += Fixed32Field(5, 0xDEADBEEF);
  double d = 2.5;
  uint64_t bits;
  // Copies the bit pattern rather than converting the number: 2.5 becomes 0x4004000000000000,
  // which Fixed64Bytes then writes lowest byte first.
  std::memcpy(&bits, &d, 8);
  w += Tag(6, 1) + Fixed64Bytes(bits);
  w += LenField(7, "h\xC3\xA9llo");
  w += LenField(8, std::string("\0\xFF", 2));
  // Lengths nest from the inside out: the text field is 6 bytes, the child around it 8, and with
  // the 2 bytes of value the body of field 9 is 10 bytes long.
  w += LenField(9, VarintField(1, 5) + LenField(2, LenField(3, "deep")));
  w += VarintField(10, 1);
  w += VarintField(10, static_cast<uint64_t>(int64_t{-1}));
  w += LenField(11, "a") + LenField(11, "bc");
  w += LenField(12, VarintField(1, 10)) + LenField(12, LenField(3, "x"));
  w += LenField(14, "pick");
  w += VarintField(16, 2);
  w += LenField(17, Fixed64Bytes(1) + Fixed64Bytes(~uint64_t{0}));
  w += LenField(18, Varint(100) + Varint(1));
  // A group has no length prefix. Its end is marked by a tag of wire type 4 with the same field
  // number, so both tags here must name 19.
  w += Tag(19, 3) + VarintField(1, 42) + Tag(19, 4);
  w += LenField(20, Varint(~uint64_t{0}) + Varint(300));
  w += VarintField(1000, uint64_t{1} << 63);
  return w;
}

// A ZeroCopyInputStream over `data` that hands out chunks ending at the
// given split points.
class SplitInputStream final : public io::ZeroCopyInputStream {
 public:
  // Split points must not lie beyond the end of data, since a chunk ends at the next point past
  // the current position. Points at or behind the position are skipped, so 0 and duplicates do no
  // harm and no empty chunk is handed out.
  SplitInputStream(const std::string& data, std::vector<size_t> splits)
      : data_(data), splits_(std::move(splits)) {
    // The end of the data serves as the final split point, so an empty list gives one chunk with
    // everything in it.
    splits_.push_back(data_.size());
  }
  bool Next(const void** data, int* size) override {
    while (next_ < splits_.size() && splits_[next_] <= pos_) ++next_;
    // Empty data ends the stream at the first call, with the caller's pointer and size left as
    // they were.
    if (pos_ >= data_.size()) return false;
    const size_t end = next_ < splits_.size() ? splits_[next_] : data_.size();
    *data = data_.data() + pos_;
    *size = static_cast<int>(end - pos_);
    pos_ = end;
    return true;
  }
  // next_ needs no rewinding, because Next() moves it only past points that pos_ has reached. With
  // a split at 5, the first chunk leaves pos_ at 5 and next_ still on that point; after BackUp(2)
  // the next chunk is bytes 3 and 4, ending at the same split.
  void BackUp(int count) override { pos_ -= static_cast<size_t>(count); }
  bool Skip(int count) override {
    // Clamped to the end, so a skip past the data leaves the stream exhausted instead of moving
    // pos_ out of range, where the size computed by Next() would make no sense.
    pos_ = std::min(data_.size(), pos_ + static_cast<size_t>(count));
    return pos_ < data_.size();
  }
  // Bytes returned through BackUp() are not counted, because pos_ has already been moved back over
  // them.
  int64_t ByteCount() const override { return static_cast<int64_t>(pos_); }

 private:
  // Held by reference, so the string must outlive the stream; passing a temporary would leave this
  // dangling as soon as the constructor call ends.
  const std::string& data_;
  std::vector<size_t> splits_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// ============================================================================
// Round trips
// ============================================================================

class RoundTripTest : public ::testing::TestWithParam<bool> {
 protected:
  // On the heap the fixture owns one message at a time: a second call destroys the first, so an
  // earlier pointer must not be used after it. On the arena both stay alive until the fixture goes
  // away. Tests that run in both modes have to follow the stricter heap rule.
  TestMessage* NewMessage() {
    if (GetParam()) return Arena::Create<TestMessage>(&arena_);
    heap_.reset(new TestMessage);
    return heap_.get();
  }
  Arena arena_;
  std::unique_ptr<TestMessage> heap_;
};

TEST_P(RoundTripTest, SerializesEveryFieldCanonicallyAndParsesItBack) {
  TestMessage* m = NewMessage();
  FillAll(m);
  const std::string wire = AllFieldsWire();
  EXPECT_EQ(m->SerializeAsString(), wire);
  EXPECT_EQ(m->ByteSizeLong(), wire.size());

  // From here on m must not be touched, since in the heap run this call has just deleted it. The
  // expected bytes come from AllFieldsWire(), so nothing of m is still needed.
  TestMessage* parsed = NewMessage();
  ASSERT_TRUE(parsed->ParseFromString(wire));
  EXPECT_EQ(parsed->id(), -7);
  EXPECT_EQ(parsed->big(), int64_t{1} << 40);
  EXPECT_EQ(parsed->zig(), -3);
  EXPECT_TRUE(parsed->flag());
  EXPECT_EQ(parsed->fix32(), 0xDEADBEEFu);
  EXPECT_EQ(parsed->dbl(), 2.5);
  EXPECT_EQ(parsed->name(), "h\xC3\xA9llo");
  EXPECT_EQ(parsed->data(), std::string("\0\xFF", 2));
  EXPECT_EQ(parsed->child().value(), 5);
  EXPECT_EQ(parsed->child().child().text(), "deep");
  EXPECT_THAT(parsed->values(), ElementsAre(1, -1));
  EXPECT_THAT(parsed->tags(), ElementsAre("a", "bc"));
  ASSERT_EQ(parsed->children().size(), 2);
  EXPECT_EQ(parsed->children().Get(0).value(), 10);
  EXPECT_EQ(parsed->children().Get(1).text(), "x");
  EXPECT_EQ(parsed->choice_case(), TestMessage::kChoiceStr);
  EXPECT_EQ(parsed->choice_str(), "pick");
  EXPECT_EQ(parsed->color(), kestrium_test::TEST_BLUE);
  EXPECT_THAT(parsed->fixeds(), ElementsAre(1u, ~uint64_t{0}));
  EXPECT_THAT(parsed->sparse(), ElementsAre(100, 1));
  EXPECT_THAT(parsed->packed(), ElementsAre(-1, 300));
  EXPECT_EQ(parsed->grp().value(), 42);
  EXPECT_EQ(parsed->far(), uint64_t{1} << 63);
  // Each field of the wire must have been recognised: a field with a missing or wrong table entry
  // would land here as raw bytes and could still be written back, so the byte comparison below
  // would not be enough to catch it.
  EXPECT_TRUE(parsed->unknown_fields().empty());
  EXPECT_EQ(parsed->SerializeAsString(), wire);
  if (GetParam()) {
    EXPECT_EQ(parsed->GetArena(), &arena_);
    // The child must live on the parent's arena as well. A child made on the heap would have no
    // owner, since messages on an arena do not free their parts one by one.
    EXPECT_EQ(parsed->child().GetArena(), &arena_);
  }
}

TEST_P(RoundTripTest, EverySerializerWritesTheSameBytes) {
  TestMessage* m = NewMessage();
  FillAll(m);
  const std::string wire = AllFieldsWire();

  // The existing content shows that AppendToString adds to the string rather than replacing it;
  // the cord further down is seeded in the same way.
  std::string appended = "prefix";
  ASSERT_TRUE(m->AppendToString(&appended));
  EXPECT_EQ(appended, "prefix" + wire);

  std::vector<char> array(wire.size());
  ASSERT_TRUE(m->SerializeToArray(array.data(), static_cast<int>(array.size())));
  EXPECT_EQ(std::string(array.begin(), array.end()), wire);

  EXPECT_EQ(std::string(m->SerializeAsCord()), wire);
  absl::Cord cord("head");
  ASSERT_TRUE(m->AppendToString(&cord));
  EXPECT_EQ(std::string(cord), "head" + wire);

  std::string streamed;
  {
    io::StringOutputStream out(&streamed);
    ASSERT_TRUE(m->SerializeToZeroCopyStream(&out));
  }
  EXPECT_EQ(streamed, wire);

  std::string coded;
  {
    // The block destroys both streams, the coded one first, before the string is compared, so the
    // check does not depend on bytes still sitting in a stream buffer.
    io::StringOutputStream out(&coded);
    io::CodedOutputStream cos(&out);
    ASSERT_TRUE(m->SerializeToCodedStream(&cos));
  }
  EXPECT_EQ(coded, wire);

  std::ostringstream os;
  ASSERT_TRUE(m->SerializeToOstream(&os));
  EXPECT_EQ(os.str(), wire);

  // Called for its effect, with the result dropped: the serializer below works from sizes cached
  // in the message, so they have to be current. Leaving this out would make the test rely on
  // whichever earlier call last computed them.
  m->ByteSizeLong();
  std::vector<uint8_t> cached(wire.size());
  // The return value is one past the last byte written, which proves that exactly wire.size()
  // bytes were produced.
  EXPECT_EQ(m->SerializeWithCachedSizesToArray(cached.data()),
            cached.data() + cached.size());
  EXPECT_EQ(std::string(cached.begin(), cached.end()), wire);
}

// One message is parsed into again and again without an explicit Clear(). That works because the
// Parse calls clear it first; if one of them merged instead, the repeated fields would double and
// check() would fail.
TEST_P(RoundTripTest, EveryParserReadsTheSameMessage) {
  const std::string wire = AllFieldsWire();
  auto check = [&](TestMessage* m) { EXPECT_EQ(m->SerializeAsString(), wire); };

  TestMessage* m = NewMessage();
  ASSERT_TRUE(m->ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  check(m);
  ASSERT_TRUE(m->ParseFromString(absl::Cord(wire)));
  check(m);
  // The cut after 7 bytes falls inside the ten-byte varint of field 1, which occupies bytes 1 to
  // 10, so the parser has to join a value across two fragments right at the start.
  ASSERT_TRUE(m->ParseFromString(absl::MakeFragmentedCord(
      std::vector<std::string>{wire.substr(0, 7), wire.substr(7)})));
  check(m);
  // Blocks of 3 bytes spread the first field over four buffers, so a value may need several
  // refills and not just one.
  io::ArrayInputStream array_input(wire.data(), static_cast<int>(wire.size()),
                                   3);
  ASSERT_TRUE(m->ParseFromZeroCopyStream(&array_input));
  check(m);
  std::istringstream is(wire);
  ASSERT_TRUE(m->ParseFromIstream(&is));
  check(m);
  io::ArrayInputStream coded_raw(wire.data(), static_cast<int>(wire.size()), 5);
  io::CodedInputStream coded(&coded_raw);
  ASSERT_TRUE(m->ParseFromCodedStream(&coded));
  // The parse must have stopped because the input ran out, not at a zero or end-group tag that
  // would also have ended a coded-stream parse with success.
  EXPECT_TRUE(coded.EndedAtLimit());
  check(m);
}

// The wire-format helpers write any message through its cached sizes.
TEST(WireFormatLiteTest, WritesMessagesAndGroupsOfGeneratedTypes) {
  TestChild child;
  child.set_value(3);
  child.mutable_child()->set_text("in");
  // Takes 8 bytes: 2 for the value and 6 for the nested child with its text. MessageSize is
  // therefore 9, one length byte plus the body, and GroupSize is 8; neither counts the tags. The
  // literal 1 below holds while the body stays under 128 bytes.
  const std::string body = child.SerializeAsString();
  EXPECT_EQ(internal::WireFormatLite::MessageSize(child), 1 + body.size());
  EXPECT_EQ(internal::WireFormatLite::GroupSize(child), body.size());
  std::string out;
  {
    io::StringOutputStream raw(&out);
    io::CodedOutputStream output(&raw);
    // child must not change between the size calls above and these writes, because the writers
    // take the lengths from the sizes cached then.
    internal::WireFormatLite::WriteMessage(9, child, &output);
    internal::WireFormatLite::WriteGroup(19, child, &output);
  }
  EXPECT_EQ(out, LenField(9, body) + Tag(19, 3) + body + Tag(19, 4));
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, RoundTripTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Arena" : "Heap";
                         });

// Flat cords of up to 512 bytes are parsed as bytes, longer ones through a
// cord stream; both must agree.
TEST(CordParseTest, SmallAndLargeFlatCordsGiveTheSameMessage) {
  for (size_t size : {512u, 513u}) {
    std::string wire = VarintField(1, 1);
    // The 3 bytes deducted are the tag of field 8 and its two-byte length, so for 512 the string
    // gets 512 - 2 - 3 = 507 characters and the wire comes out at exactly the boundary. The
    // assertion below guards this arithmetic.
    wire += LenField(8, std::string(size - wire.size() - 3, 'z'));
    ASSERT_EQ(wire.size(), size);
    TestMessage m;
    ASSERT_TRUE(m.ParseFromString(absl::Cord(wire))) << size;
    EXPECT_EQ(m.SerializeAsString(), wire) << size;
  }
}

// ============================================================================
// Field semantics, on fast entries and through the mini parser
// ============================================================================

struct FieldCase {
  // Becomes the suffix of the test name, so it has to be unique among the cases and made of
  // letters and digits.
  const char* name;
  std::string wire;
  // The canonical re-encoding.
  std::string expected;
};

class FieldSemanticsTest : public ::testing::TestWithParam<FieldCase> {};

// The partial parse is needed because many cases leave out the required field 1, which
// ParseFromString would refuse. Equality of the re-encoding covers both the values read and the
// unknown fields kept, since both are written back.
TEST_P(FieldSemanticsTest, ParsesAndReencodes) {
  const FieldCase& c = GetParam();
  TestMessage m;
  ASSERT_TRUE(m.ParsePartialFromString(c.wire));
  EXPECT_EQ(m.SerializeAsString(), c.expected);
}

std::vector<FieldCase> FieldCases() {
  // Nine FF bytes supply 63 set bits, so the tenth byte is shifted by 63 and its lowest bit alone
  // still fits. Ending in 02 therefore gives 0x7FFFFFFFFFFFFFFF, and ending in 03 gives all 64
  // bits set.
  const std::string nine_ff(9, '\xFF');
  // The expected text lists known fields in number order and then unknown ones in input order. So
  // the enum values 0, 3, 2, 130 of field 16 come back as 2, 3, 130: 2 is the last valid one, and
  // the rejected ones follow. In the overlong tag, 88 00 decodes to 8, which is field 1 as a
  // varint, and the shortest tag is written back.
  return {
      // Packed and unpacked encodings of one repeated field, in one input.
      {"PackedAndUnpackedMix",
       VarintField(10, 1) + LenField(10, Varint(2) + Varint(3)) +
           VarintField(10, 4),
       VarintField(10, 1) + VarintField(10, 2) + VarintField(10, 3) +
           VarintField(10, 4)},
      // A packed field accepts its unpacked form too.
      {"PackedFixedUnpacked", Tag(17, 1) + Fixed64Bytes(7),
       LenField(17, Fixed64Bytes(7))},
      {"BoolTwoIsTrue", VarintField(4, 2), VarintField(4, 1)},
      // The tenth byte of a varint contributes only bit 63.
      {"TenthByteEvenLeavesBit63Clear", Tag(2, 0) + nine_ff + "\x02",
       VarintField(2, 0x7FFFFFFFFFFFFFFFu)},
      {"TenthByteOddSetsBit63", Tag(2, 0) + nine_ff + "\x03",
       VarintField(2, ~uint64_t{0})},
      // A 64-bit value into a 32-bit field keeps the low bits.
      {"Int32KeepsLowBits", VarintField(1, 0x100000005u), VarintField(1, 5)},
      // Later occurrences of a singular field win; messages merge.
      {"LastScalarWins", VarintField(1, 1) + VarintField(1, 2),
       VarintField(1, 2)},
      {"SubmessagesMerge",
       LenField(9, VarintField(1, 1)) + LenField(9, LenField(3, "t")),
       LenField(9, VarintField(1, 1) + LenField(3, "t"))},
      // A wire type that does not match the field is an unknown field.
      {"WrongWireTypeIsUnknown", Fixed32Field(1, 9), Fixed32Field(1, 9)},
      {"WrongWireTypeOnStringIsUnknown", VarintField(7, 3),
       VarintField(7, 3)},
      // Oneof: the last member wins; the same message member merges.
      {"OneofLastMemberWins",
       VarintField(13, 1) + LenField(15, VarintField(1, 2)) +
           LenField(14, "s"),
       LenField(14, "s")},
      {"OneofMessageMemberMerges",
       LenField(15, VarintField(1, 2)) + LenField(15, LenField(3, "t")),
       LenField(15, VarintField(1, 2) + LenField(3, "t"))},
      // Closed enums: invalid values become unknown varint fields, in
      // input order with the other unknown fields.
      {"ClosedEnumOutOfRange",
       VarintField(16, 1) + VarintField(16, 7) + VarintField(500, 1),
       VarintField(16, 1) + VarintField(16, 7) + VarintField(500, 1)},
      {"ClosedEnumNegativeIsSignExtended", VarintField(16, ~uint64_t{0}),
       VarintField(16, ~uint64_t{0})},
      {"PackedSparseEnumDropsInvalid",
       LenField(18, Varint(5) + Varint(6) + Varint(100)),
       LenField(18, Varint(5) + Varint(100)) + VarintField(18, 6)},
      // Field numbers above 32 are found through the lookup table.
      {"LookupTableField", VarintField(1000, 3), VarintField(1000, 3)},
      {"NeighboursOfLookupFieldAreUnknown",
       VarintField(999, 1) + VarintField(1001, 2),
       VarintField(999, 1) + VarintField(1001, 2)},
      {"GroupRoundTrip", Tag(19, 3) + VarintField(1, 4) + Tag(19, 4),
       Tag(19, 3) + VarintField(1, 4) + Tag(19, 4)},
      {"UnknownGroupKept",
       Tag(40, 3) + VarintField(1, 4) + LenField(2, "q") + Tag(40, 4),
       Tag(40, 3) + VarintField(1, 4) + LenField(2, "q") + Tag(40, 4)},
      {"BytesAcceptInvalidUtf8", LenField(8, "\xC0\x80"),
       LenField(8, "\xC0\x80")},
      // Values longer than one byte leave the inline path of the fast
      // entries; an int32 of -1 is sign-extended to ten bytes.
      {"MultiByteVarints",
       VarintField(1, 300) + VarintField(2, uint64_t{1} << 62) +
           VarintField(1000, 1u << 20),
       VarintField(1, 300) + VarintField(2, uint64_t{1} << 62) +
           VarintField(1000, 1u << 20)},
      {"NegativeInt32", VarintField(1, 0xFFFFFFFFu),
       VarintField(1, ~uint64_t{0})},
      {"ZigZagExtremes", VarintField(3, 0xFFFFFFFFu), VarintField(3, 0xFFFFFFFFu)},
      // A tag in a longer encoding than needed misses the fast entry and
      // is decoded by the mini parser.
      {"OverlongTag", std::string("\x88\x00", 2) + Varint(9),
       VarintField(1, 9)},
      // Repeated runs are interrupted by other fields and resume.
      {"RepeatedRunsInterleaved",
       VarintField(10, 1) + VarintField(10, 2) + VarintField(1, 5) +
           VarintField(10, 3) + LenField(11, "x") + LenField(11, "y") +
           VarintField(2, 1) + LenField(11, "z"),
       VarintField(1, 5) + VarintField(2, 1) + VarintField(10, 1) +
           VarintField(10, 2) + VarintField(10, 3) + LenField(11, "x") +
           LenField(11, "y") + LenField(11, "z")},
      {"RepeatedMessagesRun",
       LenField(12, VarintField(1, 1)) + LenField(12, "") +
           LenField(12, LenField(2, VarintField(1, 3))),
       LenField(12, VarintField(1, 1)) + LenField(12, "") +
           LenField(12, LenField(2, VarintField(1, 3)))},
      {"LongStringLength", LenField(8, std::string(300, 'q')),
       LenField(8, std::string(300, 'q'))},
      // Closed enum 0..2 on its fast entry: 0 and 2 are taken, 3 and a
      // multi-byte value are not.
      {"SmallEnumRange",
       VarintField(16, 0) + VarintField(16, 3) + VarintField(16, 2) +
           VarintField(16, 130),
       VarintField(16, 2) + VarintField(16, 3) + VarintField(16, 130)},
      // A packed closed enum also takes single unpacked elements.
      {"PackedEnumUnpackedElements",
       VarintField(18, 5) + VarintField(18, 6) + LenField(18, Varint(1)),
       LenField(18, Varint(5) + Varint(1)) + VarintField(18, 6)},
      {"PackedFixedTwice",
       LenField(17, Fixed64Bytes(1)) + LenField(17, Fixed64Bytes(2)),
       LenField(17, Fixed64Bytes(1) + Fixed64Bytes(2))},
  };
}

// FieldCases() returns by value, and ValuesIn keeps its own copies, so the references the tests
// get from GetParam() stay good for the whole run.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldSemanticsTest, ::testing::ValuesIn(FieldCases()),
    [](const ::testing::TestParamInfo<FieldCase>& info) {
      return std::string(info.param.name);
    });

// Covers what the re-encoding cannot show: whether has_color() stays false after a rejected value,
// and whether an earlier valid value survives a later bad one.
TEST(FieldSemanticsTest, RejectedEnumLeavesFieldAndPresenceUntouched) {
  TestMessage m;
  ASSERT_TRUE(m.ParsePartialFromString(VarintField(16, 9)));
  EXPECT_FALSE(m.has_color());
  // Merging does not clear, so the rejected 9 of the first parse is still among the unknown fields
  // and the rejected 3 is appended after it, while the valid 1 in between sets the field.
  ASSERT_TRUE(m.MergePartialFromString(VarintField(16, 1) + VarintField(16, 3)));
  EXPECT_TRUE(m.has_color());
  EXPECT_EQ(m.color(), kestrium_test::TEST_GREEN);
  EXPECT_EQ(m.unknown_fields(), VarintField(16, 9) + VarintField(16, 3));
}

// Unknown pieces stand before, between and after known fields. Number 2047 with type 5 gives the
// tag 16381, which still fits two bytes, whereas 5000 needs three, so tags of different lengths
// are copied through. The empty submessage 9 is written back too, because being present is enough.
TEST(FieldSemanticsTest, UnknownFieldsAreKeptAsBytesInOrder) {
  const std::string unknown_a = VarintField(21, 300);
  const std::string unknown_b = LenField(33, "zz") + Fixed32Field(2047, 1);
  const std::string unknown_c = Tag(5000, 1) + Fixed64Bytes(9);
  TestMessage m;
  ASSERT_TRUE(m.ParseFromString(unknown_a + VarintField(1, 1) + unknown_b +
                                LenField(9, "") + unknown_c));
  EXPECT_EQ(m.unknown_fields(), unknown_a + unknown_b + unknown_c);
  EXPECT_EQ(m.SerializeAsString(),
            VarintField(1, 1) + LenField(9, "") + unknown_a + unknown_b +
                unknown_c);
}

TEST(FieldSemanticsTest, OneofMemberChangeOnArenaKeepsNewMember) {
  Arena arena;
  auto* m = Arena::Create<TestMessage>(&arena);
  // Member 15 is set, displaced by 14 and set again. The displaced objects belong to the arena, so
  // the parser has to switch members without freeing them, and the final value must be 3 rather
  // than the earlier 2.
  ASSERT_TRUE(m->ParsePartialFromString(LenField(15, VarintField(1, 2)) +
                                        LenField(14, "s") +
                                        LenField(15, VarintField(1, 3))));
  EXPECT_EQ(m->choice_case(), TestMessage::kChoiceMsg);
  EXPECT_EQ(m->choice_msg().value(), 3);
}

struct BadInputCase {
  const char* name;
  std::string wire;
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

// The wire is tried flat and then with one byte per buffer, because bounds and lengths are checked
// on different paths in the two cases. A message is made afresh for each attempt so that the first
// failure leaves nothing for the second.
TEST_P(BadInputTest, FailsWithoutCrashing) {
  // Takes up the lines that rejected input logs, such as those for invalid UTF-8, for as long as
  // the test body runs.
  ScopedLogCapture capture;
  TestMessage m;
  EXPECT_FALSE(m.ParsePartialFromString(GetParam().wire));
  // The same bytes through a stream of single bytes fail too.
  std::vector<size_t> splits;
  for (size_t i = 1; i < GetParam().wire.size(); ++i) splits.push_back(i);
  SplitInputStream input(GetParam().wire, splits);
  TestMessage n;
  EXPECT_FALSE(n.ParsePartialFromZeroCopyStream(&input));
}

// How some rows fail: ten 80 bytes never end the varint; a fifth length byte of 08 sets bit 31,
// since 8 << 28 is 2^31; 2147483632 is INT_MAX - 15. In the submessage row the length is 1, so the
// body is just the tag 08 and its value lies outside. C0 80 is an overlong zero and ED A0 80 a
// surrogate, both invalid in UTF-8. Seven bytes cannot hold a packed fixed64.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::ValuesIn(std::vector<BadInputCase>{
        {"TruncatedVarint", Tag(1, 0) + "\x80"},
        {"ElevenByteVarint", Tag(2, 0) + std::string(10, '\xFF') + "\x01"},
        {"TenthByteContinues", Tag(2, 0) + std::string(10, '\x80')},
        {"SixByteTag", std::string(5, '\x80') + "\x01"},
        {"LengthPastEnd", Tag(8, 2) + Varint(5) + "abc"},
        {"LengthTooLarge", Tag(8, 2) + Varint(2147483632u)},
        {"FifthLengthByteTooLarge", Tag(8, 2) + "\xFF\xFF\xFF\xFF\x08"},
        {"SubmessageFieldPastItsLimit", Tag(9, 2) + "\x01\x08\x01"},
        {"InvalidUtf8String", LenField(7, "\xC0\x80")},
        {"InvalidUtf8RepeatedString", LenField(11, "ok") + LenField(11, "\xFF")},
        {"InvalidUtf8OneofString", LenField(14, "\xED\xA0\x80")},
        {"GroupEndedByOtherNumber", Tag(19, 3) + VarintField(1, 4) + Tag(20, 4)},
        {"GroupNeverEnded", Tag(19, 3) + VarintField(1, 4)},
        {"StrayEndGroup", VarintField(1, 1) + Tag(19, 4)},
        {"ZeroTag", VarintField(1, 1) + std::string(1, '\0') +
                        VarintField(2, 1)},
        {"WireType6", Tag(30, 6)},
        {"WireType7", Tag(3, 7)},
        {"PackedFixedNotMultiple", LenField(17, "1234567")},
        {"PackedVarintTruncated", LenField(10, "\x80")},
        {"TruncatedFixed", Tag(5, 5) + "ab"},
    }),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      return std::string(info.param.name);
    });

TEST(Utf8Test, InvalidStringLogsMessageAndFieldName) {
  ScopedLogCapture capture;
  TestMessage m;
  // Partial, so that the missing required field 1 cannot be the reason for the failure; the bad
  // string has to be.
  EXPECT_FALSE(m.ParsePartialFromString(LenField(14, "\xC0\x80")));
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_THAT(capture.messages().back(),
              HasSubstr("'kestrium_test.TestMessage.choice_str' contains "
                        "invalid UTF-8 data when parsing"));
}

// ============================================================================
// Map fields
// ============================================================================

using ::kestrium_test::TestMapMessage;

// The entry message of a map field: key as field 1, value as field 2.
std::string Entry(uint32_t number, const std::string& body) {
  // Adds nothing of its own, so the caller decides which of key and value appear, in what order
  // and how often. The tests below depend on being able to build incomplete and reversed entries.
  return LenField(number, body);
}

class MapParseTest : public ::testing::TestWithParam<bool> {
 protected:
  // In contrast to RoundTripTest, heap messages are collected rather than replaced, so pointers
  // from earlier calls stay valid until the test ends.
  TestMapMessage* NewMessage() {
    if (GetParam()) return Arena::Create<TestMapMessage>(&arena_);
    heap_.emplace_back(new TestMapMessage);
    return heap_.back().get();
  }
  Arena arena_;
  std::vector<std::unique_ptr<TestMapMessage>> heap_;
};

INSTANTIATE_TEST_SUITE_P(HeapAndArena, MapParseTest, ::testing::Bool());

TEST_P(MapParseTest, EntriesOfEveryMapRoundTrip) {
  TestMapMessage* m = NewMessage();
  (*m->mutable_ints())[1] = -2;
  (*m->mutable_ints())[3] = 4;
  (*m->mutable_strs())["k\xC3\xA9y"] = "v";
  (*m->mutable_strs())[std::string(40, 'l')] = std::string(300, 'w');
  (*m->mutable_children())[5].set_value(6);
  (*m->mutable_children())[7].mutable_child()->set_text("deep");
  (*m->mutable_colors())[8] = kestrium_test::TEST_BLUE;
  // Taken from the serializer instead of spelled by hand, so the test assumes no order among the
  // entries of a map; it checks the contents after parsing and compares just the size of the
  // bytes.
  const std::string wire = m->SerializeAsString();

  TestMapMessage* parsed = NewMessage();
  ASSERT_TRUE(parsed->ParseFromString(wire));
  EXPECT_EQ(parsed->ints().size(), 2u);
  EXPECT_EQ(parsed->ints().at(1), -2);
  EXPECT_EQ(parsed->ints().at(3), 4);
  EXPECT_EQ(parsed->strs().at("k\xC3\xA9y"), "v");
  EXPECT_EQ(parsed->strs().at(std::string(40, 'l')), std::string(300, 'w'));
  EXPECT_EQ(parsed->children().at(5).value(), 6);
  EXPECT_EQ(parsed->children().at(7).child().text(), "deep");
  EXPECT_EQ(parsed->colors().at(8), kestrium_test::TEST_BLUE);
  EXPECT_TRUE(parsed->unknown_fields().empty());
  EXPECT_EQ(parsed->ByteSizeLong(), wire.size());

  // The same bytes through a stream of single bytes.
  std::vector<size_t> every_byte;
  // Cuts after each byte, so keys, values and entry lengths all arrive in pieces; the
  // 300-character value then has to be gathered from 300 buffers.
  for (size_t i = 1; i < wire.size(); ++i) every_byte.push_back(i);
  SplitInputStream input(wire, every_byte);
  TestMapMessage* streamed = NewMessage();
  ASSERT_TRUE(streamed->ParseFromZeroCopyStream(&input));
  EXPECT_EQ(streamed->strs().at(std::string(40, 'l')), std::string(300, 'w'));
  EXPECT_EQ(streamed->children().at(7).child().text(), "deep");
}

TEST_P(MapParseTest, EntryFieldsInAnyOrderRepeatedOrMissing) {
  TestMapMessage* m = NewMessage();
  // The first entry ends up with key 2, because the later key wins and the extra field 9 and the
  // fixed32 key are dropped. Together with the entry lacking a value and the one lacking a key,
  // the int map becomes 2 to 10, 3 to 0 and 0 to 4.
  const std::string wire =
      // Value before key; the key repeated (the last wins); an unknown
      // field and a key of the wrong wire type are skipped.
      Entry(1, VarintField(2, 10) + VarintField(1, 1) + VarintField(1, 2) +
                   LenField(9, "skip") + Fixed32Field(1, 77)) +
      // Missing value, missing key, empty entry.
      Entry(1, VarintField(1, 3)) + Entry(1, VarintField(2, 4)) +
      Entry(2, LenField(1, "only key")) + Entry(2, LenField(2, "only value")) +
      Entry(3, VarintField(1, 9)) + Entry(4, "");
  ASSERT_TRUE(m->ParseFromString(wire));
  EXPECT_EQ(m->ints().size(), 3u);
  EXPECT_EQ(m->ints().at(2), 10);
  EXPECT_EQ(m->ints().at(3), 0);
  EXPECT_EQ(m->ints().at(0), 4);
  EXPECT_EQ(m->strs().at("only key"), "");
  EXPECT_EQ(m->strs().at(""), "only value");
  // at(9) itself requires that the entry exists. Its message was never mentioned in the input, so
  // it is a default one without a value.
  EXPECT_FALSE(m->children().at(9).has_value());
  EXPECT_EQ(m->colors().at(0), kestrium_test::TEST_RED);
}

TEST_P(MapParseTest, DuplicateKeysReplaceTheWholeEntry) {
  TestMapMessage* m = NewMessage();
  ASSERT_TRUE(m->ParseFromString(
      Entry(1, VarintField(1, 1) + VarintField(2, 1)) +
      Entry(1, VarintField(1, 1) + VarintField(2, 2)) +
      Entry(2, LenField(1, "k") + LenField(2, "first")) +
      Entry(2, LenField(1, "k") + LenField(2, "second")) +
      Entry(3, VarintField(1, 1) + LenField(2, VarintField(1, 5))) +
      Entry(3, VarintField(1, 1) + LenField(2, LenField(3, "t")))));
  EXPECT_EQ(m->ints().size(), 1u);
  EXPECT_EQ(m->ints().at(1), 2);
  EXPECT_EQ(m->strs().at("k"), "second");
  // The second entry replaced the first: nothing of it is merged in.
  EXPECT_FALSE(m->children().at(1).has_value());
  EXPECT_EQ(m->children().at(1).text(), "t");
  // Parsing into a map that has entries replaces them too.
  ASSERT_TRUE(m->MergeFromString(Entry(1, VarintField(1, 1) + VarintField(2, 3))));
  EXPECT_EQ(m->ints().at(1), 3);
}

// Entries of an int32 map, in the short form (key, then value, nothing
// else) and in forms just off it; each gives what the full entry parse
// gives: the low 32 bits of long varints, defaults for missing fields,
// skipped extras, and failure for values cut off by the entry's end.
TEST_P(MapParseTest, Int32EntriesNearTheShortForm) {
  // Larger than 32 bits on purpose: 2^35 is a multiple of 2^32, so truncation leaves 7, and wide +
  // 1 leaves 8. A short path that gave up on long varints or kept other bits would show up in the
  // third case.
  const uint64_t wide = (uint64_t{1} << 35) + 7;
  struct Case {
    std::string body;
    bool ok;
    int32_t key;
    int32_t value;
  };
  const Case cases[] = {
      {VarintField(1, 1) + VarintField(2, 2), true, 1, 2},
      {VarintField(1, 300) + VarintField(2, ~uint64_t{0}), true, 300, -1},
      {VarintField(1, wide) + VarintField(2, wide + 1), true, 7, 8},
      {VarintField(1, 1) + VarintField(2, 2) + VarintField(3, 3), true, 1, 2},
      {VarintField(1, 1) + VarintField(2, 2) + VarintField(2, 5), true, 1, 5},
      {VarintField(1, 4), true, 4, 0},
      {VarintField(1, 4) + Fixed32Field(2, 9), true, 4, 0},
      {VarintField(2, 6), true, 0, 6},
      {VarintField(1, 1) + Tag(2, 0) + "\x80", false, 0, 0},
      {Tag(1, 0) + "\x80", false, 0, 0},
  };
  for (const Case& c : cases) {
    // The trailing field matters most for the truncated bodies. Tag(30, 0) is F0 01, so a value
    // that ends in 80 would be completed by those bytes if the parser looked beyond the end of the
    // entry; it must fail in both runs.
    for (const std::string& after : {std::string(), VarintField(30, 1)}) {
      TestMapMessage* m = NewMessage();
      const std::string wire = Entry(1, c.body) + after;
      // The message comes from a NewMessage() call in this iteration, so an entry from an earlier
      // case cannot satisfy the size check below.
      ASSERT_EQ(m->ParseFromString(wire), c.ok) << testing::PrintToString(wire);
      if (!c.ok) {
        EXPECT_TRUE(m->ints().empty());
        continue;
      }
      ASSERT_EQ(m->ints().size(), 1u);
      EXPECT_EQ(m->ints().at(c.key), c.value);
    }
  }
}

TEST_P(MapParseTest, UnknownClosedEnumValueKeepsTheEntryAsUnknownField) {
  TestMapMessage* m = NewMessage();
  // The valid values are 0 to 2, so 3 is refused. This entry is already in key-then-value order,
  // which is why it is expected back unchanged, whereas the negative one below has value before
  // key and gets turned round.
  const std::string bad = Entry(4, VarintField(1, 5) + VarintField(2, 3));
  const std::string negative =
      Entry(4, VarintField(2, ~uint64_t{0}) + VarintField(1, 6));
  const std::string unknown = VarintField(20, 1);
  ASSERT_TRUE(m->ParseFromString(
      bad + Entry(4, VarintField(1, 7) + VarintField(2, 1)) + unknown +
      negative));
  EXPECT_EQ(m->colors().size(), 1u);
  EXPECT_EQ(m->colors().at(7), kestrium_test::TEST_GREEN);
  // Rewritten in canonical form (key, then value as an int32), in input
  // order with the other unknown fields.
  EXPECT_EQ(m->unknown_fields(),
            bad + unknown +
                Entry(4, VarintField(1, 6) + VarintField(2, ~uint64_t{0})));
}

TEST_P(MapParseTest, InvalidUtf8InStringMapsFailAndNameTheField) {
  for (const std::string& entry :
       {LenField(1, "\xC0\x80"), LenField(1, "k") + LenField(2, "\xFF"),
        LenField(1, "\xFF") + LenField(2, "v")}) {
    ScopedLogCapture capture;
    TestMapMessage* m = NewMessage();
    // In the second case the key is good and the value alone is bad. The entry must still not
    // appear in the map, so it may be added only once both halves have been checked.
    EXPECT_FALSE(m->ParseFromString(Entry(2, entry)));
    EXPECT_TRUE(m->strs().empty());
    // The line is rate-limited process-wide, so earlier tests may have used
    // up its burst.
    ASSERT_LE(capture.messages().size(), 1u);
    for (const std::string& line : capture.messages()) {
      EXPECT_THAT(line,
                  HasSubstr("'kestrium_test.TestMapMessage.strs' contains "
                            "invalid UTF-8 data when parsing"));
    }
  }
}

// Entries that fail to parse: the node they were parsed into is released
// (the leak checker of the sanitizer build watches the heap runs), and the
// map keeps what it had.
TEST_P(MapParseTest, FailedEntriesLeaveNothingBehind) {
  // Strings of 100 characters are too long for the buffer inside std::string, so an abandoned node
  // would lose heap memory. The rows break off at different stages: a value longer than its entry,
  // a cut varint, a child whose last tag has no value, an invalid wire type two messages down, an
  // entry of 3 bytes with 1 present, an end-group tag and a zero tag.
  const std::string cases[] = {
      Entry(2, LenField(1, std::string(100, 'k')) + Tag(2, 2) + Varint(50)),
      Entry(2, LenField(1, std::string(100, 'k')) + Tag(2, 0) + "\x80"),
      Entry(3, VarintField(1, 1) +
                   LenField(2, LenField(3, std::string(100, 'c')) + "\x08")),
      Entry(3, VarintField(1, 1) +
                   LenField(2, LenField(2, LenField(3, "x") + Tag(1, 7)))),
      Entry(1, VarintField(1, 1)) + Tag(1, 2) + Varint(3) + "\x08",
      Entry(2, LenField(1, "k") + Tag(5, 4)),
      Entry(2, LenField(1, "k") + std::string(1, '\0')),
  };
  // The int entry set up front has to survive, hence a merge and not a parse, which would clear
  // it. One case carries a complete entry for key 1 without a value before the broken one; it
  // replaces the 1 by 0, so the size is compared and not the value.
  for (const std::string& wire : cases) {
    TestMapMessage* m = NewMessage();
    (*m->mutable_ints())[1] = 1;
    EXPECT_FALSE(m->MergeFromString(wire));
    EXPECT_TRUE(m->strs().empty());
    EXPECT_TRUE(m->children().empty());
    EXPECT_EQ(m->ints().size(), 1u);
  }
}

// A map entry must be length-delimited. With another wire type the field is neither an error nor
// an entry, and its bytes are kept as they came.
TEST(MapFallbackTest, WrongWireTypeKeepsTheFieldUnknown) {
  TestMapMessage m;
  const std::string wire = VarintField(1, 5) + Fixed32Field(3, 1);
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_TRUE(m.ints().empty());
  EXPECT_EQ(m.unknown_fields(), wire);
}

TEST(MapFallbackTest, UnsupportedMapInformationSendsEntriesToTheFallback) {
  // A copy, so that the change below does not reach the static table that the other tests parse
  // with. The copy works on its own because the header finds the other parts by offsets from
  // itself.
  auto table = TestMapMessage::_table_;
  // Replaces the map description of field 1 with a default-constructed one, which the map parser
  // takes to mean that it cannot handle the field.
  table.aux_entries[0] = internal::FieldAux(internal::MapAuxInfo{});
  const std::string wire = Entry(1, VarintField(1, 1) + VarintField(2, 2));
  const char* ptr;
  // The context sets ptr to the start of the input through the address it is given, so it has to
  // be constructed before ptr is first read. The number is the nesting budget. Later tests that
  // call ParseLoop or TestMiniParse directly start in the same way.
  internal::ParseContext ctx(100, false, &ptr, absl::string_view(wire));
  TestMapMessage m;
  // Calls the loop below the public parse functions, because those would use the message's own
  // table. As a result nothing clears the message, and the caller judges success by the returned
  // pointer being non-null.
  ptr = TcParser::ParseLoop(&m, ptr, &ctx, &table.header);
  ASSERT_NE(ptr, nullptr);
  EXPECT_TRUE(m.ints().empty());
  EXPECT_EQ(m.unknown_fields(), wire);
}

// ============================================================================
// Limits
// ============================================================================

// `levels` nested messages below the top-level message.
std::string Nested(int levels) {
  // The outermost message is field 9 and the remaining levels - 1 are field 2 of the one around
  // it. Nested(1) is thus an empty child, and Nested(3) puts two more inside it.
  std::string inner;
  for (int i = 1; i < levels; ++i) inner = LenField(2, inner);
  return LenField(9, inner);
}

TEST(LimitsTest, DepthLimitIsOneHundredNestedMessages) {
  TestMessage m;
  EXPECT_TRUE(m.ParsePartialFromString(Nested(100)));
  EXPECT_FALSE(m.ParsePartialFromString(Nested(101)));
  // Groups count against the same budget.
  std::string groups = VarintField(1, 1);
  // Field 40 is unknown, so these groups are being skipped and stored rather than parsed into
  // anything; they must be counted all the same, or hostile depth could pass through the fallback.
  // The second check adds one more group to make 101.
  for (int i = 0; i < 100; ++i) groups = Tag(40, 3) + groups + Tag(40, 4);
  EXPECT_TRUE(m.ParsePartialFromString(groups));
  EXPECT_FALSE(m.ParsePartialFromString(Tag(40, 3) + groups + Tag(40, 4)));
}

TEST(LimitsTest, CodedStreamBudgetAndTotalBytesLimitApply) {
  const std::string wire = Nested(10);
  {
    io::CodedInputStream input(reinterpret_cast<const uint8_t*>(wire.data()),
                               static_cast<int>(wire.size()));
    // One less than the ten levels in the input. The block below repeats the parse with exactly
    // ten, which fixes the boundary from both sides.
    input.SetMaxRecursionDepth(9);
    TestMessage m;
    EXPECT_FALSE(m.ParsePartialFromCodedStream(&input));
  }
  {
    io::CodedInputStream input(reinterpret_cast<const uint8_t*>(wire.data()),
                               static_cast<int>(wire.size()));
    input.SetMaxRecursionDepth(10);
    TestMessage m;
    EXPECT_TRUE(m.ParsePartialFromCodedStream(&input));
  }
  {
    ScopedLogCapture capture;
    io::ArrayInputStream raw(wire.data(), static_cast<int>(wire.size()));
    io::CodedInputStream input(&raw);
    // One byte short of the input, so the data itself is complete and the limit is the one
    // possible reason for the failure.
    input.SetTotalBytesLimit(static_cast<int>(wire.size()) - 1);
    TestMessage m;
    EXPECT_FALSE(m.ParsePartialFromCodedStream(&input));
  }
}

TEST(LimitsTest, BoundedStreamReadsExactlyItsBound) {
  const std::string first = VarintField(1, 1) + LenField(7, "abc");
  const std::string rest = VarintField(1, 2);
  const std::string wire = first + rest;
  io::ArrayInputStream input(wire.data(), static_cast<int>(wire.size()));
  TestMessage m;
  // The bound is 7 bytes, 2 for the id and 5 for the name, while the array stream may hand out all
  // 9 at once. The parser must therefore return the surplus with BackUp(), or the second read
  // would find nothing.
  ASSERT_TRUE(m.ParseFromBoundedZeroCopyStream(&input,
                                               static_cast<int>(first.size())));
  EXPECT_EQ(m.id(), 1);
  EXPECT_EQ(m.name(), "abc");
  // The bytes after the bound are left in the stream.
  EXPECT_EQ(input.ByteCount(), static_cast<int64_t>(first.size()));
  ASSERT_TRUE(m.MergeFromBoundedZeroCopyStream(&input,
                                               static_cast<int>(rest.size())));
  EXPECT_EQ(m.id(), 2);

  io::ArrayInputStream short_input(first.data(),
                                   static_cast<int>(first.size()));
  // The stream ends one byte before the bound. All fields in it are whole, yet the call must
  // report failure, because the promised number of bytes did not arrive.
  EXPECT_FALSE(m.ParseFromBoundedZeroCopyStream(
      &short_input, static_cast<int>(first.size()) + 1));
}

TEST(LimitsTest, ZeroTagEndsCodedStreamParseButNotFlatParse) {
  // The bytes are 08 01 00 08 02. Flat input has to be one whole message, so the zero tag is an
  // error there. On a coded stream it ends the parse after byte 3, leaving the id at 1 and the
  // last two bytes unread.
  const std::string wire = VarintField(1, 1) + std::string(1, '\0') +
                           VarintField(1, 2);
  TestMessage m;
  EXPECT_FALSE(m.ParseFromString(wire));

  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(wire.data()),
                             static_cast<int>(wire.size()));
  // Success here does not mean that the input was used up. A caller who needs that has to look at
  // the last tag or the position, as the checks below do.
  ASSERT_TRUE(m.ParseFromCodedStream(&input));
  EXPECT_EQ(m.id(), 1);
  EXPECT_TRUE(input.LastTagEquals(0));
  EXPECT_EQ(input.CurrentPosition(), 3);

  // An end-group tag likewise, so that callers can parse group bodies.
  const std::string body = VarintField(1, 5) + Tag(7, 4) + VarintField(1, 6);
  io::CodedInputStream group_input(
      reinterpret_cast<const uint8_t*>(body.data()),
      static_cast<int>(body.size()));
  ASSERT_TRUE(m.ParseFromCodedStream(&group_input));
  EXPECT_EQ(m.id(), 5);
  // Tag(7, 4) is 60 and so encodes as one byte, which is why its first character can stand for the
  // whole tag value. With a number of 16 or more this shortcut would give the wrong value.
  EXPECT_TRUE(group_input.LastTagEquals(Tag(7, 4)[0]));
}

// A message that only claims a size, to reach the 2 GiB line without
// allocating.
class ClaimedSizeMessage final : public MessageLite {
 public:
  // Needed for the prototype and the local objects in the tests; these sit outside an arena, so
  // the base class gets none.
  ClaimedSizeMessage() = default;
  explicit ClaimedSizeMessage(Arena* arena) : MessageLite(arena) {}
  void Clear() override {}
  size_t ByteSizeLong() const override { return size; }
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream*) const override {
    // The size check has to come before any writing. Should a serializer get this far with a
    // claimed 2 GiB, the target it holds would be far too small, so arriving here already fails
    // the test.
    ADD_FAILURE() << "nothing may be written";
    return target;
  }
  size_t size = 0;
  // Not read by the class itself. Its offset goes into the class data as the place of the cached
  // size, so every message type with class data has to provide such a member.
  int cached = 0;
};

const ClaimedSizeMessage kClaimedPrototype;

// The template argument is the length of the type name with its terminating zero: 19 characters
// plus 1. A renamed type needs a new number here, and the same goes for the other class data in
// this program. The kMemcpy creator makes new messages by copying the prototype's bytes, which
// suits a type without owned memory.
const internal::ClassDataLite<20> kClaimedClassData = {
    internal::ClassData(
        &kClaimedPrototype, nullptr, nullptr, nullptr,
        [](MessageLite&, const MessageLite&) {},
        internal::MessageCreator(internal::MessageCreator::kMemcpy,
                                 sizeof(ClaimedSizeMessage),
                                 alignof(ClaimedSizeMessage)),
        static_cast<uint32_t>(KESTRIUM_FIELD_OFFSET(ClaimedSizeMessage, cached)),
        true),
    "kestrium_test.Claim"};

const internal::ClassData* ClaimedSizeMessage::GetClassData() const {
  return kClaimedClassData.base();
}

TEST(LimitsTest, MessagesOver2GiBAreRefusedWithTheSizeLine) {
  ClaimedSizeMessage m;
  // One more than INT_MAX, that is 2147483648, the smallest size that must be refused. The
  // addition is done in size_t, where it cannot overflow.
  m.size = size_t{INT_MAX} + 1;
  {
    ScopedLogCapture capture;
    std::string out = "keep";
    EXPECT_FALSE(m.AppendToString(&out));
    EXPECT_EQ(out, "keep");
    // Offers 4 bytes, which is far less than the claimed size. The size line is still the expected
    // outcome, so the 2 GiB limit is tested before the room in the array.
    EXPECT_FALSE(m.SerializeToArray(&out[0], 4));
    EXPECT_TRUE(m.SerializeAsString().empty());
    EXPECT_THAT(capture.messages(),
                ::testing::Each(
                    "kestrium_test.Claim exceeded maximum kestrium size of "
                    "2GB: 2147483648"));
    // Three refused calls, one line apiece. The count is needed because the matcher above would
    // also accept an empty list.
    EXPECT_EQ(capture.messages().size(), 3u);
  }
  {
    ScopedLogCapture capture;
    absl::Cord cord;
    // Appending to a cord reports the limit in different words and without the type name, so its
    // line is checked separately.
    EXPECT_FALSE(m.AppendToString(&cord));
    EXPECT_THAT(capture.messages(),
                ElementsAre("Exceeded maximum kestrium size of 2GB: "
                            "2147483648"));
  }
}

// A message whose serializer writes `written` bytes although its size says
// `size`, as one that changed between the two would.
class MiscountingMessage final : public MessageLite {
 public:
  MiscountingMessage() = default;
  void Clear() override {}
  size_t ByteSizeLong() const override { return size; }
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream* stream) const override {
    // Ignores size altogether: the stream is handed as many bytes as written says, and it is up to
    // the stream to stop at the end of the buffer reserved from size.
    const std::string bytes(written, 'w');
    return stream->WriteRaw(bytes.data(), static_cast<int>(bytes.size()),
                            target);
  }
  size_t size = 0;
  size_t written = 0;
  int cached = 0;
};

const MiscountingMessage kMiscountingPrototype;

const internal::ClassDataLite<20> kMiscountingClassData = {
    internal::ClassData(
        &kMiscountingPrototype, nullptr, nullptr, nullptr,
        [](MessageLite&, const MessageLite&) {},
        internal::MessageCreator(internal::MessageCreator::kMemcpy,
                                 sizeof(MiscountingMessage),
                                 alignof(MiscountingMessage)),
        static_cast<uint32_t>(KESTRIUM_FIELD_OFFSET(MiscountingMessage, cached)),
        true),
    "kestrium_test.Count"};

const internal::ClassData* MiscountingMessage::GetClassData() const {
  return kMiscountingClassData.base();
}

// Strings grow without zero-filling before the serializer writes; bytes a
// miscounting message leaves unwritten still come out as zeros, and an
// overrun fails without writing past the string. Debug builds stop at a
// short write instead.
TEST(LimitsDeathTest, AppendedBytesAreWrittenOrZeroed) {
  // Rows give the claimed size, the bytes really written, the result and what must follow the
  // prefix. In the last row 9 bytes are offered for 6 places: the call fails, and the string keeps
  // its six reserved bytes as zeros.
  struct Case {
    size_t size;
    size_t written;
    bool ok;
    std::string appended;
  };
  const Case cases[] = {
      {6, 6, true, "wwwwww"},
      {6, 2, true, std::string("ww") + std::string(4, '\0')},
      {6, 0, true, std::string(6, '\0')},
      {6, 9, false, std::string(6, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    MiscountingMessage m;
    m.size = c.size;
    m.written = c.written;
    std::string out = "prefix";
    bool ok = true;
    if (c.written >= c.size) {
      ok = m.AppendPartialToString(&out);
    } else {
      // In a release build the statement runs in this process, so ok and out are set and checked
      // below. In a debug build it runs in a child process that dies, so here both keep their old
      // values.
      EXPECT_DEBUG_DEATH(ok = m.AppendPartialToString(&out),
                         "end == target \\+ size");
#ifndef NDEBUG
      // Nothing was appended in this process, so comparing out with the expected bytes would fail
      // for no reason.
      continue;
#endif
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, "prefix" + c.appended);
  }
}

// Appending to the same string again and again, across its capacity
// growths, keeps everything appended before.
TEST(RoundTripGrowthTest, RepeatedAppendsKeepEarlierBytes) {
  TestMessage m;
  FillAll(&m);
  const std::string wire = AllFieldsWire();
  std::string out;
  std::string expected;
  // Forty rounds make the string outgrow its capacity several times. Comparing after each one, and
  // not just at the end, shows at which growth earlier bytes were damaged.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(m.AppendToString(&out));
    expected += wire;
    ASSERT_EQ(out, expected);
  }
  // Replaces the content, whereas the calls above added to it; the long string left from the loop
  // must shrink to a single message.
  ASSERT_TRUE(m.SerializeToString(&out));
  EXPECT_EQ(out, wire);
}

TEST(LimitsTest, SerializeToArrayRefusesSmallBufferAndWritesNothing) {
  TestMessage m;
  FillAll(&m);
  const std::string wire = AllFieldsWire();
  // The 8 extra characters lie past the size passed in below. They stay '#' unless the serializer
  // writes beyond the limit it was given.
  std::vector<char> buffer(wire.size() + 8, '#');
  // One byte too small. The refusal has to come before the first write, so even the part that
  // would have fitted must still be '#'.
  EXPECT_FALSE(m.SerializeToArray(buffer.data(),
                                  static_cast<int>(wire.size()) - 1));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
            std::string(buffer.size(), '#'));
  ASSERT_TRUE(m.SerializeToArray(buffer.data(), static_cast<int>(wire.size())));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + wire.size()), wire);
  EXPECT_EQ(std::string(buffer.begin() + wire.size(), buffer.end()),
            std::string(8, '#'));
}

// ============================================================================
// Required fields
// ============================================================================

TEST(RequiredTest, MissingRequiredFieldFailsOnlyFullParses) {
  const std::string wire = VarintField(2, 5);
  {
    ScopedLogCapture capture;
    TestMessage m;
    EXPECT_FALSE(m.ParseFromString(wire));
    EXPECT_EQ(m.big(), 5);  // everything was parsed
    // Merging into the message from the failed parse fails again, because the required field 1 is
    // still missing from the whole, not just from this input.
    EXPECT_FALSE(m.MergeFromString(wire));
    io::ArrayInputStream input(wire.data(), static_cast<int>(wire.size()));
    EXPECT_FALSE(m.ParseFromZeroCopyStream(&input));
    EXPECT_THAT(capture.messages(),
                ::testing::Each(
                    "Can't parse message of type \"kestrium_test.TestMessage\" "
                    "because it is missing required fields: (cannot determine "
                    "missing fields for lite message)"));
    // One line per refused call, and it guards the matcher above against passing on an empty list.
    // The block then ends so that the capture below starts with no lines.
    EXPECT_EQ(capture.messages().size(), 3u);
  }
  ScopedLogCapture capture;
  TestMessage m;
  EXPECT_TRUE(m.ParsePartialFromString(wire));
  // The second input sets field 2 to 5 once more, so the bytes written below are the same as after
  // a single parse.
  EXPECT_TRUE(m.MergePartialFromString(wire));
  EXPECT_FALSE(m.IsInitialized());
  // Writing does not check required fields.
  EXPECT_EQ(m.SerializeAsString(), wire);
  EXPECT_TRUE(capture.messages().empty());
}

// ============================================================================
// Streams split anywhere
// ============================================================================

TEST(SplitInputTest, EverySplitPointParsesLikeFlatInput) {
  // Two additions to the full message: an unknown string of 40 bytes, and a second value for field
  // 8, which replaces the first and at 300 bytes has a two-byte length. Both have to be gathered
  // correctly wherever the seam falls.
  std::string wire = AllFieldsWire() + LenField(60, std::string(40, 'u')) +
                     LenField(8, std::string(300, 'b'));
  TestMessage flat;
  ASSERT_TRUE(flat.ParseFromString(wire));
  const std::string expected = flat.SerializeAsString();
  // Splits at 0 and at the very end leave the input in one chunk, so the loop also covers the
  // undivided stream.
  for (size_t split = 0; split <= wire.size(); ++split) {
    SplitInputStream input(wire, {split});
    TestMessage m;
    ASSERT_TRUE(m.ParseFromZeroCopyStream(&input)) << "split at " << split;
    ASSERT_EQ(m.SerializeAsString(), expected) << "split at " << split;
  }
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < wire.size(); ++i) every_byte.push_back(i);
  SplitInputStream input(wire, every_byte);
  TestMessage m;
  ASSERT_TRUE(m.ParseFromZeroCopyStream(&input));
  EXPECT_EQ(m.SerializeAsString(), expected);
}

// ============================================================================
// Stack use
// ============================================================================

// A million fields parse with the same stack as one: the loop never recurses
// per field. Run on a thread with a small stack to show it.
TEST(StackTest, MillionFieldsParseOnASmallStack) {
  // The wire is 2,000,000 bytes for 1,000,000 fields. The thread below has 524,288 bytes of stack,
  // about half a byte per field, so even the smallest frame kept per field would overflow it.
  std::string wire;
  for (int i = 0; i < 500000; ++i) {
    wire += VarintField(1, 1);
    wire += VarintField(2, 2);
  }
  // Thread functions take a single void pointer and the lambda cannot capture, so input and result
  // travel in this struct. It lives on the test's own stack, which is fine because the test waits
  // for the thread.
  struct Job {
    const std::string* wire;
    bool ok;
  } job{&wire, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  TestMessage m;
                  j->ok = m.ParseFromString(*j->wire) && m.big() == 2;
                  return nullptr;
                },
                &job),
            0);
  // Must come before job.ok is read: the join makes the thread's write visible here and ensures
  // that the thread is done with job and wire.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
}

// ============================================================================
// Basics of MessageLite
// ============================================================================

TEST(MessageLiteTest, TypeNamesCreationAndMerging) {
  TestMessage m;
  EXPECT_EQ(m.GetTypeName(), "kestrium_test.TestMessage");
  EXPECT_EQ(TestChild().GetTypeName(), "kestrium_test.TestChild");
  EXPECT_TRUE(absl::StartsWith(m.DebugString(), "MessageLite at 0x"));
  EXPECT_EQ(m.InitializationErrorString(),
            "(cannot determine missing fields for lite message)");

  FillAll(&m);
  Arena arena;
  // The copy belongs to the arena and must not be deleted, in contrast to the one from New()
  // below, which has no arena and is therefore put into a unique_ptr.
  MessageLite* copy = MessageLite::CopyConstruct(&arena, m);
  EXPECT_EQ(copy->GetArena(), &arena);
  EXPECT_EQ(copy->SerializeAsString(), m.SerializeAsString());

  std::unique_ptr<MessageLite> fresh(m.New());
  fresh->CheckTypeAndMergeFrom(m);
  EXPECT_EQ(fresh->SerializeAsString(), m.SerializeAsString());
  // The cast gives the same object for the right type and null for another one. It goes by the
  // type of the object, since the pointer passed in is a plain MessageLite in both calls.
  EXPECT_EQ(DynamicCastMessage<TestMessage>(fresh.get()), fresh.get());
  EXPECT_EQ(DynamicCastMessage<TestChild>(fresh.get()), nullptr);

  // The memcpy creator copies the prototype and sets the arena.
  MessageLite* claimed = kClaimedPrototype.New(&arena);
  EXPECT_EQ(claimed->GetArena(), &arena);
  EXPECT_EQ(claimed->GetTypeName(), "kestrium_test.Claim");
}

TEST(MessageLiteTest, PlainMemoryCreatorsCopyOrZeroThePrototype) {
  ClaimedSizeMessage prototype;
  // A size other than the default tells the two creators apart: the copying one brings the 5
  // along, the zeroing one leaves 0.
  prototype.size = 5;
  Arena arena;
  const internal::MessageCreator copy(internal::MessageCreator::kMemcpy,
                                      sizeof(ClaimedSizeMessage),
                                      alignof(ClaimedSizeMessage));
  const internal::MessageCreator zero(internal::MessageCreator::kZeroInit,
                                      sizeof(ClaimedSizeMessage),
                                      alignof(ClaimedSizeMessage));
  MessageLite* copied = copy.New(&prototype, &arena);
  MessageLite* zeroed = zero.New(&prototype, &arena);
  EXPECT_EQ(copied->ByteSizeLong(), 5u);
  EXPECT_EQ(zeroed->ByteSizeLong(), 0u);
  EXPECT_EQ(copied->GetArena(), &arena);
  EXPECT_EQ(zeroed->GetArena(), &arena);
  // The call goes through the virtual GetClassData(), so a zeroed message must still have been
  // given a working vtable pointer; bare zeroed memory would crash here.
  EXPECT_EQ(zeroed->GetTypeName(), "kestrium_test.Claim");
}

// A message that counts its destructions, for the shutdown registry.
int shutdown_message_destructions = 0;

class ShutdownMessage final : public MessageLite {
 public:
  ShutdownMessage() = default;
  ~ShutdownMessage() override {
    ++shutdown_message_destructions;
    // Frees the unknown fields. This type has to do so itself, because the bytes added by
    // AddUnknownBytes() are kept outside the object.
    _internal_metadata_.Delete<std::string>();
  }
  void Clear() override {}
  size_t ByteSizeLong() const override { return 0; }
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream*) const override {
    return target;
  }
  // Creates the string on first use. The 100 bytes used below are too many for the string's own
  // buffer, so a destructor that was never run would also show up as lost heap memory.
  void AddUnknownBytes(size_t n) {
    _internal_metadata_.mutable_unknown_fields<std::string>()->append(n, 'u');
  }
  int cached_size = 0;
};

// Raw bytes instead of an object, so no destructor is registered for it at program exit. The
// message is built here by hand, and the shutdown registry is the one place that destroys it.
alignas(ShutdownMessage) unsigned char shutdown_storage[sizeof(ShutdownMessage)];

// The prototype pointer refers to the raw storage above and may be formed before any object exists
// there, but it must not be used until ShutdownDestroysMessageOnce() has built one.
const internal::ClassDataLite<23> kShutdownClassData = {
    internal::ClassData(
        reinterpret_cast<const ShutdownMessage*>(shutdown_storage), nullptr,
        nullptr, nullptr, [](MessageLite&, const MessageLite&) {},
        internal::MessageCreator(
            [](const void*, void* mem, Arena*) -> MessageLite* {
              return ::new (mem) ShutdownMessage();
            },
            sizeof(ShutdownMessage), alignof(ShutdownMessage)),
        static_cast<uint32_t>(
            KESTRIUM_FIELD_OFFSET(ShutdownMessage, cached_size)),
        true),
    "kestrium_test.Shutdown"};

const internal::ClassData* ShutdownMessage::GetClassData() const {
  return kShutdownClassData.base();
}

// Builds a default instance in place (with an unknown field that owns heap
// memory), registers it, shuts down twice and exits 0 if it was destroyed
// exactly once, at the first shutdown.
void ShutdownDestroysMessageOnce() {
  // Registration comes after construction, because the registry will run the destructor on this
  // address. The state is then sampled before, between and after the two shutdowns, so an early, a
  // missing and a repeated destruction all lead to exit code 1.
  auto* m = ::new (static_cast<void*>(shutdown_storage)) ShutdownMessage();
  m->AddUnknownBytes(100);
  internal::OnShutdownDestroyMessage(m);
  const bool alive_before = shutdown_message_destructions == 0;
  ShutdownKestriumLibrary();
  const bool once = shutdown_message_destructions == 1;
  ShutdownKestriumLibrary();
  // Leaves without running exit handlers or static destructors, which might otherwise touch what
  // the shutdown has released; the exit code then reflects these three checks alone.
  std::_Exit(alive_before && once && shutdown_message_destructions == 1 ? 0
                                                                        : 1);
}

// Shutdown is once per process, so it runs in a child process.
TEST(MessageLiteDeathTest, ShutdownDestroysRegisteredDefaultInstances) {
  EXPECT_EXIT(ShutdownDestroysMessageOnce(), ::testing::ExitedWithCode(0), "");
}

TEST(MessageLiteDeathTest, MergingOtherTypesStops) {
  TestMessage m;
  TestChild c;
  // A failed type check ends the process rather than throwing, so it is observed in a child
  // process, and m is unchanged for the second check. The pattern also requires both type names,
  // which tells the reader which two types were mixed up.
  EXPECT_DEATH(m.CheckTypeAndMergeFrom(c),
               "data == other_data.*Invalid call to CheckTypeAndMergeFrom "
               "between types kestrium_test.TestMessage and "
               "kestrium_test.TestChild");
  EXPECT_DEATH(DownCastMessage<TestChild>(m),
               "Cannot downcast kestrium_test.TestMessage to "
               "kestrium_test.TestChild");
}

// ============================================================================
// Tables
// ============================================================================

TEST(TableTest, FieldLookupFindsEveryEntryAndNothingElse) {
  const internal::TcParseTableBase* table = &TestMessage::_table_.header;
  std::vector<uint32_t> numbers;
  // Field entries are stored in ascending order of number, so position i in this list is also the
  // index of the entry: 1 to 20 sit at 0 to 19, and 1000 at 20.
  for (uint32_t n = 1; n <= 20; ++n) numbers.push_back(n);
  numbers.push_back(1000);
  for (size_t i = 0; i < numbers.size(); ++i) {
    const auto* entry = TcParser::FindFieldEntry(table, numbers[i]);
    ASSERT_EQ(entry, table->field_entries_begin() + i) << numbers[i];
    EXPECT_EQ(TcParser::FieldNumber(table, entry), numbers[i]);
  }
  // Misses are probed at 0, on both sides of 32, where the lookup changes method, directly beside
  // 1000, within and behind the block of numbers around it, and at 0x1FFFFFFF, the largest field
  // number there is.
  for (uint32_t n : {0u, 21u, 32u, 33u, 999u, 1001u, 1015u, 1016u, 5000u,
                     0x1FFFFFFFu}) {
    EXPECT_EQ(TcParser::FindFieldEntry(table, n), nullptr) << n;
  }
  EXPECT_EQ(TcParser::MessageName(table), "kestrium_test.TestMessage");
  EXPECT_EQ(TcParser::FieldName(table, TcParser::FindFieldEntry(table, 14)),
            "choice_str");
  // The table stores names for some of its fields; for one without a name the answer is an empty
  // string, not an error.
  EXPECT_EQ(TcParser::FieldName(table, TcParser::FindFieldEntry(table, 1)), "");
}

TEST(TableTest, DiscardingFallbackSkipsUnknownFields) {
  auto table = TestChild::_table_;
  // The copy of the table differs from the original in this one pointer, so whatever is dropped
  // below is dropped by the fallback.
  table.header.fallback = &TcParser::DiscardEverythingFallback;
  // The unknown string and the empty unknown group stand between the two known fields. If the
  // fallback stopped too early or too late, the text behind them would be misread.
  const std::string wire = VarintField(1, 4) + LenField(7, "gone") +
                           Tag(40, 3) + Tag(40, 4) + LenField(3, "kept");
  const char* ptr;
  internal::ParseContext ctx(100, false, &ptr, absl::string_view(wire));
  TestChild m;
  ptr = TcParser::ParseLoop(&m, ptr, &ctx, &table.header);
  ASSERT_NE(ptr, nullptr);
  EXPECT_TRUE(ctx.EndedAtLimit());
  EXPECT_EQ(m.value(), 4);
  EXPECT_EQ(m.text(), "kept");
  EXPECT_TRUE(m.unknown_fields().empty());
}

// A message whose fields all live in a separately allocated split part,
// shared with the default instance until the first write.
class SplitMessage final : public MessageLite {
 public:
  struct Split {
    int32_t a;
    internal::ArenaStringPtr s;
    RepeatedField<int32_t> r;
  };

  // Starts on the shared default part without allocating. Reads through split_ work at once,
  // whereas a write must first give the message a part of its own.
  SplitMessage() : split_(&kDefaultSplit) {}
  explicit SplitMessage(Arena* arena) : MessageLite(arena), split_(&kDefaultSplit) {}
  ~SplitMessage() override {
    // The part is freed just when it belongs to this message: the shared default must stay, and on
    // an arena the memory goes with the arena. The string and the repeated field are torn down
    // first, because the raw operator delete releases the bytes without running destructors.
    if (split_ != &kDefaultSplit && GetArena() == nullptr) {
      split_->s.Destroy();
      split_->r.~RepeatedField<int32_t>();
      ::operator delete(split_);
    }
    _internal_metadata_.Delete<std::string>();
  }
  void Clear() override {}
  size_t ByteSizeLong() const override { return 0; }
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream*) const override {
    return target;
  }

  static Split kDefaultSplit;
  static const internal::TcParseTable<0, 3, 3, 0, 2> kTable;
  uint32_t has_bits = 0;
  int cached_size = 0;
  // While this equals &kDefaultSplit the target is shared by all messages still in that state, so
  // nothing may be written through it.
  Split* split_;
};

// Constant-initialized string and empty repeated field without an arena. The parser copies this
// part on the first write, and the copy must not inherit the missing arena when the message has
// one.
SplitMessage::Split SplitMessage::kDefaultSplit = {
    0, internal::ArenaStringPtr(internal::ConstantInitialized()), {}};
const SplitMessage kSplitPrototype;

const internal::ClassDataLite<20> kSplitClassData = {
    internal::ClassData(
        &kSplitPrototype, &SplitMessage::kTable.header, nullptr, nullptr,
        [](MessageLite&, const MessageLite&) {},
        internal::MessageCreator(
            [](const void*, void* mem, Arena* arena) -> MessageLite* {
              return ::new (mem) SplitMessage(arena);
            },
            sizeof(SplitMessage), alignof(SplitMessage)),
        static_cast<uint32_t>(KESTRIUM_FIELD_OFFSET(SplitMessage, cached_size)),
        true),
    "kestrium_test.Split"};

const internal::ClassData* SplitMessage::GetClassData() const {
  return kSplitClassData.base();
}

// Offsets of the entries are relative to the split part, not to the message; auxiliary entries 1
// and 2 give the place of the split_ pointer and the size to allocate. Has-bits stay in the
// message, at bits 0 and 1, and -1 marks the repeated field as having none. In 0xFFFFFFF8 the
// three clear low bits stand for the fields 1 to 3. The single fast entry leads straight to the
// mini parser.
const internal::TcParseTable<0, 3, 3, 0, 2> SplitMessage::kTable = {
    {static_cast<uint16_t>(KESTRIUM_FIELD_OFFSET(SplitMessage, has_bits)), 0,
     3, 0, offsetof(decltype(kTable), field_lookup_table), 0xFFFFFFF8u,
     offsetof(decltype(kTable), field_entries), 3, 3,
     offsetof(decltype(kTable), aux_entries), kSplitClassData.base(), nullptr,
     &TcParser::GenericFallbackLite},
    {{&TcParser::MiniParse, {}}},
    {65535, 65535},
    {
        {static_cast<uint32_t>(offsetof(SplitMessage::Split, a)),
         static_cast<int32_t>(KESTRIUM_FIELD_OFFSET(SplitMessage, has_bits) * 8),
         0, fl::kFcOptional | fl::kInt32 | fl::kSplitTrue},
        {static_cast<uint32_t>(offsetof(SplitMessage::Split, s)),
         static_cast<int32_t>(KESTRIUM_FIELD_OFFSET(SplitMessage, has_bits) * 8 + 1),
         0, fl::kFcOptional | fl::kBytes | fl::kRepAString | fl::kSplitTrue},
        {static_cast<uint32_t>(offsetof(SplitMessage::Split, r)), -1, 0,
         fl::kFcRepeated | fl::kInt32 | fl::kSplitTrue},
    },
    {internal::FieldAux(),
     internal::FieldAux(internal::FieldAuxOffset(),
                        KESTRIUM_FIELD_OFFSET(SplitMessage, split_)),
     internal::FieldAux(internal::FieldAuxOffset(),
                        static_cast<uint32_t>(sizeof(SplitMessage::Split)))},
    {0},
};

TEST(SplitTest, FirstWriteCopiesTheDefaultPartAndLeavesItAlone) {
  // Field 3 comes once unpacked and once as a packed payload, so both ways of adding to the split
  // repeated field are used and must end up in the same copy.
  const std::string wire = VarintField(1, 7) + LenField(2, "split") +
                           VarintField(3, 1) + LenField(3, Varint(2));
  for (bool on_arena : {false, true}) {
    Arena arena;
    SplitMessage* m = on_arena ? static_cast<SplitMessage*>(
                                     kSplitPrototype.New(&arena))
                               : new SplitMessage;
    ASSERT_TRUE(m->ParsePartialFromString(wire));
    ASSERT_NE(m->split_, &SplitMessage::kDefaultSplit);
    EXPECT_EQ(m->split_->a, 7);
    EXPECT_EQ(m->split_->s.Get(), "split");
    EXPECT_THAT(m->split_->r, ElementsAre(1, 2));
    // The copied part's repeated field allocates from the message's arena
    // (under the leak checker a heap buffer here would be reported).
    EXPECT_EQ(m->split_->r.GetArena(), on_arena ? &arena : nullptr);
    // Bit 0 for field 1 and bit 1 for field 2; the repeated field contributes nothing, as its
    // entry has no has-bit.
    EXPECT_EQ(m->has_bits, 3u);
    EXPECT_EQ(SplitMessage::kDefaultSplit.a, 0);
    EXPECT_EQ(SplitMessage::kDefaultSplit.s.Get(), "");
    EXPECT_TRUE(SplitMessage::kDefaultSplit.r.empty());
    EXPECT_EQ(SplitMessage::kDefaultSplit.r.GetArena(), nullptr);
    // Split cards dispatch to the split forms of the field functions.
    const char* ptr;
    internal::ParseContext ctx(100, false, &ptr, absl::string_view(wire));
    // Parses the first field once more, which just stores 7 again, and reports the function chosen
    // for it. The template argument true marks the split form; an ordinary varint field gets the
    // false one.
    EXPECT_EQ(TcParser::TestMiniParse(m, ptr, &ctx, &SplitMessage::kTable.header)
                  .called_func,
              &TcParser::MpVarint<true>);
    if (!on_arena) delete m;
  }
}

// ============================================================================
// String representations of the mini parser
// ============================================================================

// Values of every size, flat and one byte per buffer, on the heap and on an
// arena, through the mini parser into a MicroString and an inlined string.
using ::kestrium_test::TestStringReps;

// Two independent switches: where the message lives and how the input arrives. All four
// combinations are run, because the string types choose their storage by the first and their way
// of reading by the second.
struct StringRepParam {
  bool on_arena;
  bool chunked;  // the input arrives one byte per buffer
};

class StringRepTest : public ::testing::TestWithParam<StringRepParam> {
 protected:
  // Made through the default instance's New(), where a null arena means the heap. The fixture
  // keeps no list of these messages, so each test has to pass its own to Delete().
  TestStringReps* NewMessage() {
    return static_cast<TestStringReps*>(
        TestStringReps::default_instance().New(GetParam().on_arena ? &arena_ : nullptr));
  }
  // Flat input goes directly to the parser; otherwise the wire is cut after each byte. The stream
  // refers to wire, which is fine because the parse finishes before this function returns.
  bool Parse(TestStringReps* m, const std::string& wire) {
    if (!GetParam().chunked) return m->ParsePartialFromString(wire);
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < wire.size(); ++i) every_byte.push_back(i);
    SplitInputStream input(wire, every_byte);
    return m->ParsePartialFromZeroCopyStream(&input);
  }
  void Delete(TestStringReps* m) {
    // A message on the arena must not be deleted; its memory is released together with arena_.
    if (!GetParam().on_arena) delete m;
  }
  Arena arena_;
};

TEST_P(StringRepTest, ValuesOfEverySizeLandInTheirFields) {
  using Form = internal::MicroString::Form;
  // The sizes sit on both sides of each change of form: the inline capacity and one more, then
  // this capacity and one more. 70000 is added as a value that no small buffer can hold.
  const size_t micro_max = internal::MicroString::kMaxMicroRepCapacity;
  const struct {
    size_t size;
    Form form;
  } cases[] = {
      {0, Form::kInline},
      {internal::MicroString::kInlineCapacity, Form::kInline},
      {internal::MicroString::kInlineCapacity + 1, Form::kMicroRep},
      {micro_max, Form::kMicroRep},
      {micro_max + 1, Form::kOwned},
      {70000, Form::kOwned},
  };
  for (const auto& c : cases) {
    std::string value(c.size, 'v');
    // Runs through the alphabet, so a piece copied to the wrong place changes the value; a string
    // of one repeated letter would hide that.
    for (size_t i = 0; i < value.size(); ++i) value[i] = 'a' + i % 26;
    TestStringReps* m = NewMessage();
    m->donated = 1;  // donation state does not change what is read
    ASSERT_TRUE(Parse(m, LenField(1, value) + LenField(2, value) +
                             LenField(3, value) + LenField(4, value)))
        << c.size;
    EXPECT_EQ(m->micro.Get(), value);
    EXPECT_EQ(m->micro.form(), c.form) << c.size;
    EXPECT_EQ(m->micro_utf8.Get(), value);
    EXPECT_EQ(m->inlined.Get(), value);
    EXPECT_EQ(m->inlined_utf8.Get(), value);
    // Bits 0 to 3, one for each of the four fields; with size 0 they are set as well, because an
    // empty value on the wire still counts as present.
    EXPECT_EQ(m->has_bits, 0xFu);
    EXPECT_EQ(m->donated, 1u);
    Delete(m);
  }
}

TEST_P(StringRepTest, LaterOccurrencesReplaceTheValue) {
  // Growing, shrinking into the storage held, and growing past it.
  const std::string sizes[] = {std::string(300, 'a'), std::string(10, 'b'),
                               std::string(2, 'c'), std::string(400, 'd'),
                               std::string(100, 'e')};
  TestStringReps* m = NewMessage();
  std::string wire;
  for (const std::string& v : sizes) {
    // The wire grows with the loop, so round three parses the values of 300, 10 and 2 characters
    // in a row and must end with the last. The message is kept between rounds, so each parse also
    // starts from storage left by the one before.
    wire += LenField(1, v) + LenField(3, v);
    ASSERT_TRUE(Parse(m, wire));
    EXPECT_EQ(m->micro.Get(), v);
    EXPECT_EQ(m->inlined.Get(), v);
  }
  Delete(m);
}

TEST_P(StringRepTest, InvalidUtf8FailsOnlyCheckedFields) {
  const std::string bad = "\xC0\x80";
  for (uint32_t number : {1, 2, 3, 4}) {
    ScopedLogCapture capture;
    TestStringReps* m = NewMessage();
    // Fields 2 and 4 are the strings whose UTF-8 is checked. The other two hold the same bytes in
    // the same two representations without a check, and must accept them.
    const bool checked = number == 2 || number == 4;
    EXPECT_EQ(Parse(m, LenField(number, bad)), !checked) << number;
    Delete(m);
  }
}

TEST_P(StringRepTest, TruncatedValuesFailAndLeaveTheMicroStringEmpty) {
  for (size_t size : {size_t{2}, size_t{100}, size_t{1000}}) {
    const std::string wire =
        Tag(1, 2) + Varint(size + 1) + std::string(size, 'x');
    TestStringReps* m = NewMessage();
    EXPECT_FALSE(Parse(m, wire)) << size;
    // No partial value may remain: after the failure the field must read as empty instead of
    // showing the bytes that did arrive.
    EXPECT_TRUE(m->micro.Get().empty());
    EXPECT_FALSE(Parse(m, Tag(3, 2) + Varint(size + 1) + std::string(size, 'x')));
    Delete(m);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HeapAndArena, StringRepTest,
    ::testing::Values(StringRepParam{false, false}, StringRepParam{false, true},
                      StringRepParam{true, false}, StringRepParam{true, true}),
    [](const ::testing::TestParamInfo<StringRepParam>& info) {
      return std::string(info.param.on_arena ? "Arena" : "Heap") +
             (info.param.chunked ? "Chunked" : "Flat");
    });

// ============================================================================
// Extensions of TestMessage (range 100 to 199, between fields 20 and 1000)
// ============================================================================

class ExtensionRangeTest : public ::testing::TestWithParam<bool> {
 protected:
  // Keeps all heap messages, because the test below holds on to m while it makes further ones for
  // parsing.
  TestMessage* NewMessage() {
    if (GetParam()) return Arena::Create<TestMessage>(&arena_);
    heap_.push_back(std::make_unique<TestMessage>());
    return heap_.back().get();
  }
  Arena arena_;
  std::vector<std::unique_ptr<TestMessage>> heap_;
};

TEST_P(ExtensionRangeTest, ExtensionsSerializeBetweenFieldsInNumberOrder) {
  using kestrium_test::ext_child;
  using kestrium_test::ext_int32;
  using kestrium_test::ext_strings;
  // The extensions 100 to 102 lie between field 20 and field 1000, so the writer has to interrupt
  // its own fields for them. The setters below run in a different order to show that the output
  // follows the numbers.
  const std::string canonical =
      VarintField(1, 1) + LenField(20, Varint(5)) + VarintField(100, 9) +
      LenField(101, "a") + LenField(101, "b") +
      LenField(102, VarintField(1, 3)) + VarintField(1000, 4);
  TestMessage* m = NewMessage();
  m->set_far(4);
  m->AddExtension(ext_strings, "a");
  m->SetExtension(ext_int32, 9);
  m->set_id(1);
  m->MutableExtension(ext_child)->set_value(3);
  m->AddExtension(ext_strings, "b");
  m->mutable_packed()->Add(5);
  EXPECT_EQ(m->ByteSizeLong(), canonical.size());
  EXPECT_EQ(m->SerializeAsString(), canonical);

  // Any input order parses, flat or one byte per buffer, and writes back
  // canonically.
  const std::string shuffled =
      LenField(102, VarintField(1, 3)) + VarintField(1000, 4) +
      LenField(101, "a") + VarintField(1, 1) + VarintField(100, 9) +
      LenField(20, Varint(5)) + LenField(101, "b");
  for (bool chunked : {false, true}) {
    TestMessage* parsed = NewMessage();
    if (chunked) {
      std::vector<size_t> every_byte;
      for (size_t i = 1; i < shuffled.size(); ++i) every_byte.push_back(i);
      SplitInputStream input(shuffled, every_byte);
      ASSERT_TRUE(parsed->ParseFromZeroCopyStream(&input));
    } else {
      ASSERT_TRUE(parsed->ParseFromString(shuffled));
    }
    EXPECT_EQ(parsed->GetExtension(ext_int32), 9);
    EXPECT_EQ(parsed->ExtensionSize(ext_strings), 2);
    EXPECT_EQ(parsed->GetExtension(ext_child).value(), 3);
    EXPECT_TRUE(parsed->unknown_fields().empty());
    EXPECT_EQ(parsed->SerializeAsString(), canonical);
  }

  // Copies and merges carry the extensions; Clear drops them.
  TestMessage copy(*m);
  EXPECT_EQ(copy.SerializeAsString(), canonical);
  copy.MergeFrom(*m);
  // Repeated extensions are appended in a merge, so the two strings become four; singular ones
  // would just be replaced.
  EXPECT_EQ(copy.ExtensionSize(ext_strings), 4);
  copy.Clear();
  EXPECT_FALSE(copy.HasExtension(ext_int32));
  EXPECT_EQ(copy.SerializeAsString(), "");
}

TEST_P(ExtensionRangeTest, UnknownExtensionNumbersAndWireTypesStayUnknown) {
  // 150 and 199 are in the range but not registered; 100 is registered as
  // int32, so a length-delimited 100 is not its value.
  const std::string unknown =
      VarintField(150, 7) + LenField(199, "x") + LenField(100, "zz");
  // The valid value 9 for extension 100 comes before a length-delimited field with the same
  // number. The latter must neither overwrite the 9 nor make the parse fail; it ends up among the
  // unknown bytes, after 150 and 199.
  const std::string wire = VarintField(1, 1) + VarintField(150, 7) +
                           VarintField(100, 9) + LenField(199, "x") +
                           LenField(100, "zz");
  TestMessage* m = NewMessage();
  ASSERT_TRUE(m->ParseFromString(wire));
  EXPECT_EQ(m->GetExtension(kestrium_test::ext_int32), 9);
  EXPECT_EQ(m->unknown_fields(), unknown);
  EXPECT_EQ(m->SerializeAsString(),
            VarintField(1, 1) + VarintField(100, 9) + unknown);
  // The numbers reach the table's own fallback, which is the lite one.
  const char* ptr;
  const std::string one = VarintField(150, 7);
  internal::ParseContext ctx(100, false, &ptr, absl::string_view(one));
  // Dispatches the one field and reports which function got it. m already holds that field from
  // the parse above, which does not matter, as nothing but the function is checked.
  EXPECT_EQ(TcParser::TestMiniParse(m, ptr, &ctx, &TestMessage::_table_.header)
                .called_func,
            &TcParser::GenericFallbackLite);
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, ExtensionRangeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Arena" : "Heap";
                         });

TEST(TableTest, TestMiniParseReportsTheDispatch) {
  const internal::TcParseTableBase* table = &TestMessage::_table_.header;
  const std::string wire = VarintField(1000, 3);
  const char* ptr;
  internal::ParseContext ctx(100, false, &ptr, absl::string_view(wire));
  TestMessage m;
  const auto result = TcParser::TestMiniParse(&m, ptr, &ctx, table);
  // The tag is reported in decoded form, so it is 8000 and not the two bytes C0 3E from the wire.
  EXPECT_EQ(result.tag, (1000u << 3));
  EXPECT_EQ(result.found_entry, TcParser::FindFieldEntry(table, 1000));
  EXPECT_EQ(result.called_func, &TcParser::MpVarint<false>);
  // ptr was passed by value and still marks the start, so the distance covers the whole field,
  // three bytes in all.
  EXPECT_EQ(result.ptr, ptr + wire.size());
  EXPECT_EQ(m.far(), 3u);
}

TEST(TableTest, FastEntryDataNeverShiftsByTheNoHasbitMarker) {
  // 63 is the index that stands for no has-bit, and the mask has 32 bits, so shifting by 32 or
  // more would be undefined. Such indexes must give a mask of 0, which sets nothing when it is
  // combined with the has-bits; 31 is the last that gives a bit.
  EXPECT_EQ(internal::TcFieldData(8, 63, 0, 0).hasbit_mask(), 0u);
  EXPECT_EQ(internal::TcFieldData(8, 32, 0, 0).hasbit_mask(), 0u);
  EXPECT_EQ(internal::TcFieldData(8, 31, 0, 0).hasbit_mask(), 0x80000000u);
  // Four different values are packed into one word and read back, so overlapping parts or a wrong
  // shift would change at least one of them.
  const internal::TcFieldData data(0x1234, 5, 6, 0xBEEF);
  EXPECT_EQ(data.coded_tag(), 0x1234);
  EXPECT_EQ(data.hasbit_idx(), 5);
  EXPECT_EQ(data.aux_idx(), 6);
  EXPECT_EQ(data.offset(), 0xBEEF);
  const auto mini = internal::TcFieldData::MiniParse(0xABCDEF, 0x42);
  EXPECT_EQ(mini.tag(), 0xABCDEFu);
  EXPECT_EQ(mini.entry_offset(), 0x42u);
}

// The header locates its neighbours by stored or computed offsets, not by pointers. If the layout
// of the table type shifted without them, the parser would read the wrong entries, so each
// accessor is compared with the address of the real array.
TEST(TableTest, TableLayoutFollowsTheHeaderOffsets) {
  using Table = decltype(TestMessage::_table_);
  const auto& t = TestMessage::_table_;
  EXPECT_EQ(reinterpret_cast<const char*>(t.header.fast_entry(0)),
            reinterpret_cast<const char*>(&t.fast_entries[0]));
  EXPECT_EQ(t.header.field_entries_begin(), &t.field_entries[0]);
  EXPECT_EQ(t.header.field_aux(0u), &t.aux_entries[0]);
  EXPECT_EQ(t.header.name_data(), &t.field_names[0]);
  EXPECT_EQ(sizeof(internal::TcParseTableBase::FastFieldEntry), 16u);
  EXPECT_EQ(alignof(Table), 8u);
}

// Every field number that is not in the table reaches the fallback, whatever
// fast entry its tag bits select; the fields around it are unaffected.
TEST(FastEntryTest, UnknownNumbersOnEverySlotStayUnknown) {
  // The range passes the point where tags grow to three bytes, at 2048, and runs through all
  // values of the tag bits that choose a fast entry. Even numbers are sent as varints and odd ones
  // as strings, so the wire type bits differ too.
  for (uint32_t n = 21; n < 2100; ++n) {
    // Skip the field 1000 and the registered extensions 100 to 102; the
    // rest of the extension range is unknown too.
    if (n == 1000 || (n >= 100 && n <= 102)) continue;
    const std::string unknown =
        n % 2 == 0 ? VarintField(n, n) : LenField(n, "u");
    TestMessage m;
    ASSERT_TRUE(m.ParseFromString(VarintField(1, 1) + unknown +
                                  VarintField(1000, 2)))
        << n;
    EXPECT_EQ(m.unknown_fields(), unknown) << n;
    EXPECT_EQ(m.id(), 1);
    EXPECT_EQ(m.far(), 2u);
  }
}

// Long packed payloads reserve room per buffer: values come out the same
// from flat input and from streams split anywhere, and a payload that
// breaks off or runs past its length fails.
TEST(FastEntryTest, LongPackedPayloadsParseAcrossBuffers) {
  // Nonzero multiples of 7 become negative and take ten bytes, while the rest take two or three,
  // so a chunk size hits values at changing positions. The second, short payload must be appended
  // to the first and not replace it.
  std::string payload;
  std::string head;  // the first 20 values again
  std::vector<int32_t> expected;
  for (int i = 0; i < 300; ++i) {
    expected.push_back(i % 7 == 0 ? -i : i * 1000);
    payload += Varint(static_cast<uint64_t>(int64_t{expected.back()}));
    if (i == 19) head = payload;
  }
  expected.insert(expected.end(), expected.begin(), expected.begin() + 20);
  const std::string wire =
      VarintField(1, 1) + LenField(20, payload) + LenField(20, head);
  TestMessage flat;
  ASSERT_TRUE(flat.ParseFromString(wire));
  EXPECT_TRUE(std::equal(flat.packed().begin(), flat.packed().end(),
                         expected.begin(), expected.end()));
  // Chunks range from a single byte up to 100, so a buffer may hold less than one value, a few, or
  // a long stretch for which room can be reserved at once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{20}, size_t{100}}) {
    std::vector<size_t> splits;
    for (size_t i = chunk; i < wire.size(); i += chunk) splits.push_back(i);
    SplitInputStream input(wire, splits);
    TestMessage m;
    ASSERT_TRUE(m.ParseFromZeroCopyStream(&input)) << chunk;
    EXPECT_TRUE(std::equal(m.packed().begin(), m.packed().end(),
                           expected.begin(), expected.end()))
        << chunk;
  }
  TestMessage bad;
  // Forty bytes that all announce a successor: the length is right, but no value ever ends.
  EXPECT_FALSE(bad.ParseFromString(LenField(20, std::string(40, '\x80'))));
  // The payload has 1178 bytes but the length says 1000. That limit falls inside the three-byte
  // value 254000, so the last element is cut off and the field must be refused.
  EXPECT_FALSE(bad.ParseFromString(Tag(20, 2) + Varint(1000) + payload));
}

// Runs of a repeated field's elements: the fast entries take runs of
// two-byte elements (tag and a value below 128) several at a time, as far as
// the free capacity and the buffer allow, and fall back to the element-wise
// loop for longer values, other tags, seams and limits. Whatever the split
// of the input, the values, the capacity (as if added one at a time) and
// the outcome are those of the plain loop.
TEST(RunTest, RepeatedVarintRunsOfEveryShape) {
  std::vector<int32_t> values;
  std::string wire = VarintField(1, 1);
  // Records the value and writes its field together, so the list and the wire cannot drift apart.
  // Negative values are sign-extended to ten bytes.
  const auto add = [&](int32_t v) {
    values.push_back(v);
    wire += VarintField(10, static_cast<uint64_t>(int64_t{v}));
  };
  // Runs of 0 to 9 short elements, each ended by a long value, a value of
  // two bytes, or another field.
  for (int run = 0; run < 10; ++run) {
    for (int i = 0; i < run; ++i) add((run * 13 + i) % 128);
    // With run 3 the ending is -3, a ten-byte value; with run 4 it is 132, which takes two; with
    // run 5 another field interrupts, so the next run has to start afresh. Run 0 ends in a plain 0
    // and so joins the run that follows.
    switch (run % 3) {
      case 0: add(-run); break;
      case 1: add(128 + run); break;
      default: wire += VarintField(2, 7); break;
    }
  }
  for (int i = 0; i < 300; ++i) add(i % 128);  // long enough to grow often
  for (const int32_t start : {0, 3}) {  // into an empty and a filled field
    TestMessage base;
    for (int i = 0; i < start; ++i) base.mutable_values()->Add(-1);
    std::vector<int32_t> expected(static_cast<size_t>(start), -1);
    expected.insert(expected.end(), values.begin(), values.end());
    // The reference for the capacity: it starts as a copy of the same field and grows by single
    // additions. Taking several elements at once must not leave the field with a different
    // capacity.
    RepeatedField<int32_t> one_by_one = base.values();
    for (int32_t v : values) one_by_one.Add(v);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{17},
                         size_t{64}}) {
      std::vector<size_t> splits;
      // Chunk 0 means no cuts at all; the test for it in the condition also keeps the loop from
      // running forever with a step of 0.
      for (size_t i = chunk; chunk != 0 && i < wire.size(); i += chunk) {
        splits.push_back(i);
      }
      for (const bool on_arena : {false, true}) {
        Arena arena;
        TestMessage* m = on_arena ? Arena::Create<TestMessage>(&arena)
                                  : new TestMessage;
        // The field gets its starting elements in the message itself, so the fast path is also
        // tried on storage that is partly filled. This is why the input is merged below, since a
        // parse would throw them away.
        m->mutable_values()->CopyFrom(base.values());
        SplitInputStream input(wire, splits);
        ASSERT_TRUE(m->MergeFromBoundedZeroCopyStream(
            &input, static_cast<int>(wire.size())))
            << chunk;
        EXPECT_THAT(m->values(), ::testing::ElementsAreArray(expected))
            << chunk;
        EXPECT_EQ(m->values().Capacity(), one_by_one.Capacity()) << chunk;
        if (!on_arena) delete m;
      }
    }
  }
  // A run that ends in a truncated value fails, from flat input and from a
  // stream.
  const std::string run = VarintField(1, 1) + VarintField(10, 5) +
                          VarintField(10, 6) + VarintField(10, 7) +
                          VarintField(10, 8) + VarintField(10, 9) +
                          Tag(10, 0) + "\x80";
  TestMessage bad;
  EXPECT_FALSE(bad.ParseFromString(run));
  // The cut after byte 3 separates the first tag of field 10 from its value, so the run begins at
  // a seam and still has to end in the failure.
  SplitInputStream input(run, {3});
  EXPECT_FALSE(bad.ParseFromZeroCopyStream(&input));
}

// Repeated strings are made with their values when the field keeps no
// cleared elements, and reuse cleared elements otherwise; values split
// across buffers are read piecewise. The contents and capacities agree.
TEST(RunTest, RepeatedStringsIntoFreshAndClearedFields) {
  std::vector<std::string> values;
  std::string wire = VarintField(1, 1);
  for (int i = 0; i < 40; ++i) {
    // Each fifth string has 100 characters and the others 0 to 8, so long and short values
    // alternate and empty ones occur, for example at index 9.
    values.push_back(std::string(static_cast<size_t>(i % 5 == 0 ? 100 : i % 9),
                                 static_cast<char>('a' + i % 26)));
    wire += LenField(11, values.back());
  }
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{40}}) {
    std::vector<size_t> splits;
    for (size_t i = chunk; chunk != 0 && i < wire.size(); i += chunk) {
      splits.push_back(i);
    }
    for (const bool on_arena : {false, true}) {
      for (const int cleared : {0, 1, 25}) {
        Arena arena;
        TestMessage* m = on_arena ? Arena::Create<TestMessage>(&arena)
                                  : new TestMessage;
        // Clear() keeps the string objects for reuse, so this prepares 0, 1 or 25 of them. With 25
        // the first values reuse old strings and the rest need new ones, so the change falls in
        // the middle of the input.
        for (int i = 0; i < cleared; ++i) m->mutable_tags()->Add("old");
        m->mutable_tags()->Clear();
        SplitInputStream input(wire, splits);
        ASSERT_TRUE(m->ParseFromZeroCopyStream(&input));
        EXPECT_THAT(m->tags(), ::testing::ElementsAreArray(values))
            << chunk << " " << cleared;
        // Gets the same history of additions and clearing as the message's field, so both the
        // capacity and the number of leftover cleared elements can be compared with it.
        RepeatedPtrField<std::string> one_by_one;
        for (int i = 0; i < cleared; ++i) one_by_one.Add("old");
        one_by_one.Clear();
        for (const std::string& v : values) one_by_one.Add(v);
        EXPECT_EQ(m->tags().Capacity(), one_by_one.Capacity());
        EXPECT_EQ(m->tags().ClearedCount(), one_by_one.ClearedCount());
        if (!on_arena) delete m;
      }
    }
  }
}

// End-group entries: a group type's table holds a fast entry for the tag
// that ends it, which ends the loop and records the tag.
TEST(FastEntryTest, EndGroupEntriesEndTheLoopOnTheirTagOnly) {
  struct Case {
    uint32_t number;
    internal::TailCallParseFunc func;
  };
  // Number 2 has a one-byte end tag, 20, and number 19 a two-byte one, 156, so each of the two
  // functions is tried with a tag of the length it is meant for.
  for (const Case& c : {Case{2, &TcParser::FastEndG1},
                        Case{19, &TcParser::FastEndG2}}) {
    auto table = TestChild::_table_;
    const uint32_t end_tag = c.number << 3 | 4;
    // Fast entries hold the tag as its wire bytes read as a little-endian 16-bit number. For 156
    // that is 156 + 128 + 128 = 412, or 0x019C, which stands for the bytes 9C 01. The slot is
    // chosen from the same bits that the parser masks out of the input.
    const uint16_t coded = static_cast<uint16_t>(
        end_tag < 128 ? end_tag : end_tag + (end_tag & ~127u) + 128);
    auto& slot = table.fast_entries[(coded & table.header.fast_idx_mask) >> 3];
    slot = {c.func, internal::TcFieldData::NonField(coded, end_tag)};
    // The end tag's entry takes the slot of field 2 or 3, whose tags then
    // go to the mini parser.
    const std::string body = VarintField(1, 5) + LenField(3, "t") +
                             LenField(2, VarintField(1, 9));
    // A field follows the end tag. If the loop ran on, the value would become 7 instead of staying
    // at 5.
    const std::string wire = body + Tag(c.number, 4) + VarintField(1, 7);
    const char* ptr;
    internal::ParseContext ctx(100, false, &ptr, absl::string_view(wire));
    TestChild m;
    ptr = TcParser::ParseLoop(&m, ptr, &ctx, &table.header);
    ASSERT_NE(ptr, nullptr);
    // A returned pointer does not show why the loop stopped, so whoever parses the group compares
    // this tag with the number it opened.
    EXPECT_EQ(ctx.LastTag(), end_tag);
    EXPECT_EQ(m.value(), 5);
    EXPECT_EQ(m.text(), "t");
    EXPECT_EQ(m.child().value(), 9);
    // Another end-group tag reaches the fallback, which ends the loop on
    // it too; the enclosing group then sees the wrong tag.
    const std::string other = body + Tag(c.number + 1, 4);
    internal::ParseContext ctx2(100, false, &ptr, absl::string_view(other));
    TestChild n;
    ptr = TcParser::ParseLoop(&n, ptr, &ctx2, &table.header);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(ctx2.LastTag(), (c.number + 1) << 3 | 4);
  }
}

// A message-set type parses through the message-set loop of its table's only
// fast entry, with the lite fallback behind it.
TEST(MessageSetLoopTest, ItemsAndPlainFieldsReachTheExtensionSet) {
  using ::kestrium_test::TestMessageSet;
  const internal::TcParseTableBase* table = &TestMessageSet::_table_.header;
  ASSERT_EQ(table->fast_entry(0)->target(),
            &TcParser::MessageSetWireFormatParseLoopLite);
  ASSERT_EQ(table->fallback, &TcParser::GenericFallbackLite);
  // An item is a group with number 1 that holds the extension's number in field 2 and its message
  // in field 3.
  const auto item = [](const std::string& body) {
    return Tag(1, 3) + body + Tag(1, 4);
  };
  TestChild child;
  child.set_value(7);
  const std::string payload = child.SerializeAsString();
  // In the second row the message comes before the number, so it has to wait until the number is
  // known. Number 5000 is not registered, so that item is kept as unknown, while 1002 behind it is
  // read as an ordinary field. Rows that fail have their remaining columns ignored.
  const struct {
    std::string wire;
    bool ok;
    int child_value;  // of set_child; -1: absent
    int32_t int32_value;
    bool has_unknown;
  } cases[] = {
      {item(VarintField(2, 1000) + LenField(3, payload)), true, 7, 0, false},
      {item(LenField(3, payload) + VarintField(2, 1000)), true, 7, 0, false},
      {item(VarintField(2, 5000) + LenField(3, "\x08\x01")) +
           VarintField(1002, 5),
       true, -1, 5, true},
      // An item without a message sets nothing.
      {item(VarintField(2, 1000)) + LenField(40, "plain field"), true, -1, 0,
       true},
      // Failures: an item without its end tag, with another end tag, or
      // with a payload that does not parse; a stray end tag.
      {Tag(1, 3) + VarintField(2, 1000), false, -1, 0, false},
      {Tag(1, 3) + VarintField(2, 1000) + Tag(2, 4), false, -1, 0, false},
      {item(VarintField(2, 1000) + LenField(3, "\x08")), false, -1, 0, false},
      {VarintField(1002, 5) + Tag(7, 4), false, -1, 0, false},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    TestMessageSet m;
    ASSERT_EQ(m.ParseFromString(c.wire), c.ok) << absl::CEscape(c.wire);
    if (!c.ok) continue;
    EXPECT_EQ(m.HasExtension(kestrium_test::set_child), c.child_value >= 0);
    if (c.child_value >= 0) {
      EXPECT_EQ(m.GetExtension(kestrium_test::set_child).value(),
                c.child_value);
    }
    EXPECT_EQ(m.GetExtension(kestrium_test::set_int32), c.int32_value);
    EXPECT_EQ(!m.unknown_fields().empty(), c.has_unknown);
    // What the loop read serializes back to bytes it reads the same way.
    TestMessageSet again;
    // The second round starts from the serializer's own output, so it holds for input that was not
    // canonical, such as the item with its two fields reversed.
    ASSERT_TRUE(again.ParseFromString(m.SerializeAsString()));
    EXPECT_EQ(again.SerializeAsString(), m.SerializeAsString());
  }
}

// An offset that was cut to 16 bits would make the fast path write to a wrong place in the
// message, so 65535 must pass and 65536 must stop the program.
TEST(FastEntryTest, OffsetsBeyondSixteenBitsGetNoFastEntry) {
  static_assert(internal::FastEntryOffsetFits(65535), "");
  static_assert(!internal::FastEntryOffsetFits(65536), "");
  constexpr internal::TcFieldData data =
      internal::MakeFastFieldData(8, 1, 2, 65535);
  static_assert(data.offset() == 65535, "");
  // Volatile keeps the value from being folded into a constant, so the check is made when the
  // function runs and its message can be observed.
  volatile size_t offset = 65536;
  EXPECT_DEATH(internal::MakeFastFieldData(8, 1, 2, offset),
               "field offset 65536 does not fit the 16 bits of a fast entry");
}

TEST(HasBitConsistencyTest, ParsedMessagesAgreeAndCorruptionIsNamed) {
  const internal::TcParseTableBase* table = &TestMessage::_table_.header;
  TestMessage m;
  ASSERT_TRUE(m.ParseFromString(AllFieldsWire()));
  std::string error;
  // Passes the explanation along, so that a failure names the field that disagrees. The same call
  // is expected to fill error after the damage done below.
  EXPECT_TRUE(TcParser::CheckHasBitConsistency(&m, table, &error)) << error;
  TcParser::VerifyHasBitConsistency(&m, table);
  // Clearing the has-bits behind the parser's back leaves a non-empty
  // repeated field (10) whose has-bit says it is empty.
  uint32_t* has_bits = reinterpret_cast<uint32_t*>(
      reinterpret_cast<char*>(&m) + table->has_bits_offset);
  *has_bits = 0;
  EXPECT_FALSE(TcParser::CheckHasBitConsistency(&m, table, &error));
  EXPECT_THAT(error, HasSubstr("field 10 of kestrium_test.TestMessage"));
  EXPECT_EQ(TcParser::GetLazyEagerVerifyFn(), nullptr);
  m.Clear();
}

// ============================================================================
// Every fast family
// ============================================================================

// A message with one field per fast family that TestMessage does not use,
// and a table whose fast entries are those the back end chooses for them.
class FastMessage final : public MessageLite {
 public:
  FastMessage() : FastMessage(nullptr) {}
  // Each repeated field gets the arena too; without it, its elements would be allocated on the
  // heap while the destructor skips the clean-up of arena messages.
  explicit FastMessage(Arena* arena)
      : MessageLite(arena),
        rb(arena), pb(arena), rz(arena), pz(arena), rf32(arena),
        pf32(arena), re0(arena), pe1(arena), rev(arena), per(arena),
        rmd(arena), rgd(arena), rbytes(arena), us(arena), rf64(arena),
        pv64(arena) {}
  ~FastMessage() override {
    // A non-null result means that the message lives on an arena, which owns everything below, so
    // nothing may be freed here. On the heap the strings and the two child messages must be
    // released by hand; the repeated fields have destructors of their own.
    if (_internal_metadata_.DeleteReturnArena<std::string>() != nullptr) {
      return;
    }
    bm.Destroy();
    um.Destroy();
    us.Destroy();
    delete md;
    delete gd;
  }
  void Clear() override {}
  size_t ByteSizeLong() const override { return 0; }
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream*) const override {
    return target;
  }
  // Messages without unknown fields store none, so the shared empty string is returned for them.
  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(
        &internal::GetEmptyString);
  }

  // The arguments fit together with the initializer: 2 to the power of 5 is 32 fast entries, then
  // come 25 field entries and 5 auxiliary ones. The 55 bytes of names are 32 for the lengths, 18
  // for the type name, 2 each for "um" and "us" and 1 for the closing zero. A new field or name
  // means adjusting these numbers.
  static const internal::TcParseTable<5, 25, 5, 55, 2> kTable;

  // Bits 0 to 8 belong to fields 1 to 9, bit 9 to field 23 and bit 10 to the repeated field 10, so
  // 0x7FF means that all of them are set. The fast entries and the field entries both state these
  // numbers and have to agree.
  uint32_t has_bits = 0;
  int cached_size = 0;
  bool b = false;                           // 1  bool
  int64_t z64 = 0;                          // 2  sint64
  int32_t er1 = 0;                          // 3  closed enum 1..3
  int32_t ev = 0;                           // 4  closed enum {1, 5, 100}
  int32_t er = 0;                           // 5  closed enum -1..1
  internal::MicroString bm;                           // 6  bytes
  internal::MicroString um;                           // 7  string, UTF-8 checked
  TestChild* md = nullptr;                  // 8  message (default instance)
  TestChild* gd = nullptr;                  // 9  group (default instance)
  RepeatedField<bool> rb;                   // 10 repeated bool
  RepeatedField<bool> pb;                   // 11 packed bool
  RepeatedField<int64_t> rz;                // 12 repeated sint64
  RepeatedField<int32_t> pz;                // 13 packed sint32
  RepeatedField<uint32_t> rf32;             // 14 repeated fixed32
  RepeatedField<float> pf32;                // 15 packed float
  RepeatedField<int> re0;                   // 16 repeated closed enum 0..2
  RepeatedField<int> pe1;                   // 17 packed closed enum 1..3
  RepeatedField<int> rev;                   // 18 repeated {1, 5, 100}
  RepeatedField<int> per;                   // 19 packed -1..1
  RepeatedPtrField<TestChild> rmd;          // 20 repeated message
  RepeatedPtrField<TestChild> rgd;          // 21 repeated group
  RepeatedPtrField<std::string> rbytes;     // 22 repeated bytes
  internal::ArenaStringPtr us;              // 23 string, UTF-8 checked
  RepeatedField<uint64_t> rf64;             // 24 repeated fixed64
  RepeatedField<int64_t> pv64;              // 25 packed int64
};

const FastMessage kFastPrototype;

const internal::ClassDataLite<19> kFastClassData = {
    internal::ClassData(
        &kFastPrototype, &FastMessage::kTable.header, nullptr, nullptr,
        [](MessageLite&, const MessageLite&) {},
        internal::MessageCreator(
            [](const void*, void* mem, Arena* arena) -> MessageLite* {
              return ::new (mem) FastMessage(arena);
            },
            sizeof(FastMessage), alignof(FastMessage)),
        static_cast<uint32_t>(KESTRIUM_FIELD_OFFSET(FastMessage, cached_size)),
        true),
    "kestrium_test.Fast"};

const internal::ClassData* FastMessage::GetClassData() const {
  return kFastClassData.base();
}

// Gives the tag's wire bytes as a little-endian 16-bit number, for one-byte and two-byte tags.
// Adding the part above bit 6 a second time moves it up past the continuation bit, and 128 sets
// that bit: the tag 128 of field 16 becomes 384, or 0x0180, the bytes 80 01.
constexpr uint16_t FastCodedTag(uint32_t number, uint32_t wire_type) {
  const uint32_t tag = number << 3 | wire_type;
  return static_cast<uint16_t>(tag < 128 ? tag : tag + (tag & ~127u) + 128);
}

// The position in the list matters: bits 3 to 7 of the coded tag choose the slot, which for fields
// 1 to 25 equals the field number, so field 16 with 0x0180 lands in slot 16. The remaining slots
// go to the mini parser. A has-bit of 63 means that there is none.
#define KESTRIUM_FAST(func, number, wire, hasbit, aux, f)                  \
  {                                                                        \
    &TcParser::func, internal::MakeFastFieldData(                          \
                         FastCodedTag(number, wire), hasbit, aux,          \
                         KESTRIUM_FIELD_OFFSET(FastMessage, f))            \
  }
// Here the has-bit is counted in bits from the start of the message, hence the offset times 8, and
// -1 means none. The fast entry for the same field uses the bare index instead, so the two macros
// take the same small number but store it differently.
#define KESTRIUM_ENTRY(f, hasbit, aux, card)                               \
  {                                                                        \
    static_cast<uint32_t>(KESTRIUM_FIELD_OFFSET(FastMessage, f)),          \
        (hasbit) < 0 ? -1                                                  \
                     : static_cast<int32_t>(                               \
                           KESTRIUM_FIELD_OFFSET(FastMessage, has_bits) *  \
                               8 +                                         \
                           (hasbit)),                                      \
        aux, static_cast<uint16_t>(card)                                   \
  }

// Aux entries: 0 the default TestChild, 1 the data of {1, 5, 100}, 2 the
// range -1..1, 3 the range 1..3, 4 the range 0..2.
const internal::TcParseTable<5, 25, 5, 55, 2> FastMessage::kTable = {
    {static_cast<uint16_t>(KESTRIUM_FIELD_OFFSET(FastMessage, has_bits)), 0,
     25, 248, offsetof(decltype(kTable), field_lookup_table),
     ~((uint32_t{1} << 25) - 1), offsetof(decltype(kTable), field_entries), 25,
     5, offsetof(decltype(kTable), aux_entries), kFastClassData.base(),
     nullptr, &TcParser::GenericFallbackLite},
    {
        {&TcParser::MiniParse, {}},
        KESTRIUM_FAST(FastV8S1, 1, 0, 0, 0, b),
        KESTRIUM_FAST(FastZ64S1, 2, 0, 1, 0, z64),
        KESTRIUM_FAST(FastEr1S1, 3, 0, 2, 3, er1),
        KESTRIUM_FAST(FastEvS1, 4, 0, 3, 1, ev),
        KESTRIUM_FAST(FastErS1, 5, 0, 4, 2, er),
        KESTRIUM_FAST(FastBmS1, 6, 2, 5, 0, bm),
        KESTRIUM_FAST(FastUmS1, 7, 2, 6, 0, um),
        KESTRIUM_FAST(FastMdS1, 8, 2, 7, 0, md),
        KESTRIUM_FAST(FastGdS1, 9, 3, 8, 0, gd),
        KESTRIUM_FAST(FastV8R1, 10, 0, 10, 0, rb),
        KESTRIUM_FAST(FastV8P1, 11, 2, 63, 0, pb),
        KESTRIUM_FAST(FastZ64R1, 12, 0, 63, 0, rz),
        KESTRIUM_FAST(FastZ32P1, 13, 2, 63, 0, pz),
        KESTRIUM_FAST(FastF32R1, 14, 5, 63, 0, rf32),
        KESTRIUM_FAST(FastF32P1, 15, 2, 63, 0, pf32),
        KESTRIUM_FAST(FastEr0R2, 16, 0, 63, 2, re0),
        KESTRIUM_FAST(FastEr1P2, 17, 2, 63, 3, pe1),
        KESTRIUM_FAST(FastEvR2, 18, 0, 63, 1, rev),
        KESTRIUM_FAST(FastErP2, 19, 2, 63, 2, per),
        KESTRIUM_FAST(FastMdR2, 20, 2, 63, 0, rmd),
        KESTRIUM_FAST(FastGdR2, 21, 3, 63, 0, rgd),
        KESTRIUM_FAST(FastBR2, 22, 2, 63, 0, rbytes),
        KESTRIUM_FAST(FastUS2, 23, 2, 9, 0, us),
        KESTRIUM_FAST(FastF64R2, 24, 1, 63, 0, rf64),
        KESTRIUM_FAST(FastV64P2, 25, 2, 63, 0, pv64),
        {&TcParser::MiniParse, {}},
        {&TcParser::MiniParse, {}},
        {&TcParser::MiniParse, {}},
        {&TcParser::MiniParse, {}},
        {&TcParser::MiniParse, {}},
        {&TcParser::MiniParse, {}},
    },
    {65535, 65535},
    {
        KESTRIUM_ENTRY(b, 0, 0, fl::kFcOptional | fl::kBool),
        KESTRIUM_ENTRY(z64, 1, 0, fl::kFcOptional | fl::kSInt64),
        KESTRIUM_ENTRY(er1, 2, 3, fl::kFcOptional | fl::kEnumRange),
        KESTRIUM_ENTRY(ev, 3, 1, fl::kFcOptional | fl::kEnum),
        KESTRIUM_ENTRY(er, 4, 2, fl::kFcOptional | fl::kEnumRange),
        KESTRIUM_ENTRY(bm, 5, 0, fl::kFcOptional | fl::kBytes | fl::kRepMString),
        KESTRIUM_ENTRY(um, 6, 0,
                       fl::kFcOptional | fl::kUtf8String | fl::kRepMString),
        KESTRIUM_ENTRY(md, 7, 0, fl::kFcOptional | fl::kMessage | fl::kTvDefault),
        KESTRIUM_ENTRY(gd, 8, 0,
                       fl::kFcOptional | fl::kMessage | fl::kRepGroup |
                           fl::kTvDefault),
        KESTRIUM_ENTRY(rb, 10, 0, fl::kFcRepeated | fl::kBool),
        KESTRIUM_ENTRY(pb, -1, 0, fl::kFcRepeated | fl::kPackedBool),
        KESTRIUM_ENTRY(rz, -1, 0, fl::kFcRepeated | fl::kSInt64),
        KESTRIUM_ENTRY(pz, -1, 0, fl::kFcRepeated | fl::kPackedSInt32),
        KESTRIUM_ENTRY(rf32, -1, 0, fl::kFcRepeated | fl::kFixed32),
        KESTRIUM_ENTRY(pf32, -1, 0, fl::kFcRepeated | fl::kPackedFloat),
        KESTRIUM_ENTRY(re0, -1, 4, fl::kFcRepeated | fl::kEnumRange),
        KESTRIUM_ENTRY(pe1, -1, 3, fl::kFcRepeated | fl::kPackedEnumRange),
        KESTRIUM_ENTRY(rev, -1, 1, fl::kFcRepeated | fl::kEnum),
        KESTRIUM_ENTRY(per, -1, 2, fl::kFcRepeated | fl::kPackedEnumRange),
        KESTRIUM_ENTRY(rmd, -1, 0, fl::kFcRepeated | fl::kMessage | fl::kTvDefault),
        KESTRIUM_ENTRY(rgd, -1, 0,
                       fl::kFcRepeated | fl::kMessage | fl::kRepGroup |
                           fl::kTvDefault),
        KESTRIUM_ENTRY(rbytes, -1, 0,
                       fl::kFcRepeated | fl::kBytes | fl::kRepSString),
        KESTRIUM_ENTRY(us, 9, 0,
                       fl::kFcOptional | fl::kUtf8String | fl::kRepAString),
        KESTRIUM_ENTRY(rf64, -1, 0, fl::kFcRepeated | fl::kFixed64),
        KESTRIUM_ENTRY(pv64, -1, 0, fl::kFcRepeated | fl::kPackedInt64),
    },
    {
        internal::FieldAux(internal::FieldAuxDefaultMessage(),
                           &TestChild::default_instance()),
        internal::FieldAux(internal::FieldAuxEnumData(),
                           kestrium_test::TestSparse_internal_data_),
        internal::FieldAux(-1, 1),
        internal::FieldAux(1, 3),
        internal::FieldAux(0, 2),
    },
    // Name lengths: the message (18), then one byte per field entry (2 for
    // um, 2 for us), padded to 32 bytes; then the names.
    "\x12\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\0"
    "\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\0"
    "kestrium_test.Fast"
    "um"
    "us",
};

#undef KESTRIUM_ENTRY
#undef KESTRIUM_FAST

// Without a tag, for the elements of a packed fixed32 or float payload; Fixed32Field writes the
// tagged form.
std::string Fixed32Bytes(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

class FastFamilyTest : public ::testing::TestWithParam<bool> {
 protected:
  // On the arena the message is made through the class data's creator, on the heap by plain new.
  // Heap messages are kept in the list, so the destructor runs for them and its clean-up is tested
  // as well.
  FastMessage* NewMessage() {
    if (GetParam()) return static_cast<FastMessage*>(kFastPrototype.New(&arena_));
    heap_.emplace_back(new FastMessage);
    return heap_.back().get();
  }
  Arena arena_;
  std::vector<std::unique_ptr<FastMessage>> heap_;
};

INSTANTIATE_TEST_SUITE_P(HeapAndArena, FastFamilyTest, ::testing::Bool());

TEST_P(FastFamilyTest, EveryFamilyParsesItsField) {
  float f = 1.5f;
  uint32_t float_bits;
  std::memcpy(&float_bits, &f, 4);
  const std::string long_bytes(40, 'm');
  // Values are picked to look different after conversion: a bool sent as 7 or 2 must read as true,
  // the zigzag value 0xFFFFFFFFFFFFFFFE is INT64_MAX, and the packed zigzag pair 1, 4 is -1, 2.
  // Repeated fields have at least two elements where possible, so that the step from one to the
  // next within a run is taken.
  const std::string wire =
      VarintField(1, 1) + VarintField(2, 3) /* zigzag -2 */ +
      VarintField(3, 3) + VarintField(4, 100) + VarintField(5, ~uint64_t{0}) +
      LenField(6, "abc") + LenField(7, long_bytes) +
      LenField(8, VarintField(1, 8)) +
      Tag(9, 3) + VarintField(1, 9) + Tag(9, 4) +
      VarintField(10, 1) + VarintField(10, 0) + VarintField(10, 7) +
      LenField(11, Varint(1) + Varint(0) + Varint(2)) +
      VarintField(12, 1) + VarintField(12, 0xFFFFFFFFFFFFFFFEu) +
      LenField(13, Varint(1) + Varint(4)) +
      Fixed32Field(14, 7) + Fixed32Field(14, 0xFFFFFFFF) +
      LenField(15, Fixed32Bytes(float_bits)) +
      VarintField(16, 0) + VarintField(16, 2) +
      LenField(17, Varint(1) + Varint(3)) +
      VarintField(18, 5) + VarintField(18, 1) +
      LenField(19, Varint(~uint64_t{0}) + Varint(1)) +
      LenField(20, VarintField(1, 20)) + LenField(20, "") +
      Tag(21, 3) + VarintField(1, 21) + Tag(21, 4) + Tag(21, 3) + Tag(21, 4) +
      LenField(22, "x") + LenField(22, std::string(200, 'y')) +
      LenField(23, "h\xC3\xA9") +
      Tag(24, 1) + Fixed64Bytes(24) + Tag(24, 1) + Fixed64Bytes(~uint64_t{0}) +
      LenField(25, Varint(uint64_t{1} << 40) + Varint(~uint64_t{0}));
  FastMessage* m = NewMessage();
  ASSERT_TRUE(m->ParseFromString(wire));
  EXPECT_TRUE(m->b);
  EXPECT_EQ(m->z64, -2);
  EXPECT_EQ(m->er1, 3);
  EXPECT_EQ(m->ev, 100);
  EXPECT_EQ(m->er, -1);
  EXPECT_EQ(m->bm.Get(), "abc");
  EXPECT_EQ(m->um.Get(), long_bytes);
  EXPECT_EQ(m->md->value(), 8);
  EXPECT_EQ(m->gd->value(), 9);
  EXPECT_THAT(m->rb, ElementsAre(true, false, true));
  EXPECT_THAT(m->pb, ElementsAre(true, false, true));
  EXPECT_THAT(m->rz, ElementsAre(-1, INT64_MAX));
  EXPECT_THAT(m->pz, ElementsAre(-1, 2));
  EXPECT_THAT(m->rf32, ElementsAre(7u, 0xFFFFFFFFu));
  EXPECT_THAT(m->pf32, ElementsAre(1.5f));
  EXPECT_THAT(m->re0, ElementsAre(0, 2));
  EXPECT_THAT(m->pe1, ElementsAre(1, 3));
  EXPECT_THAT(m->rev, ElementsAre(5, 1));
  EXPECT_THAT(m->per, ElementsAre(-1, 1));
  ASSERT_EQ(m->rmd.size(), 2);
  EXPECT_EQ(m->rmd.Get(0).value(), 20);
  // An empty message on the wire still adds an element; it is there, with no value set.
  EXPECT_FALSE(m->rmd.Get(1).has_value());
  ASSERT_EQ(m->rgd.size(), 2);
  EXPECT_EQ(m->rgd.Get(0).value(), 21);
  EXPECT_THAT(m->rbytes, ElementsAre("x", std::string(200, 'y')));
  EXPECT_EQ(m->us.Get(), "h\xC3\xA9");
  EXPECT_THAT(m->rf64, ElementsAre(24u, ~uint64_t{0}));
  EXPECT_THAT(m->pv64, ElementsAre(int64_t{1} << 40, -1));
  // Every singular field has its has-bit, and so has the repeated field
  // with one.
  EXPECT_EQ(m->has_bits, 0x7FFu);
  EXPECT_TRUE(m->unknown_fields().empty());
}

// Closed-enum values that fail the fast check: the field and its has-bit
// stay as they were and the value is kept as an unknown varint field, in
// input order with the other unknown fields.
TEST_P(FastFamilyTest, RejectedEnumValuesBecomeUnknownFieldsInOrder) {
  // Each value lies just outside what its field allows, for example 0 for the range 1 to 3 and 2
  // for -1 to 1. Values refused inside a packed payload are stored one by one as unpacked varint
  // fields, so 2, 0, 4 in field 17 leaves the element 2 and the unknown fields 0 and 4.
  const std::string wire =
      VarintField(3, 0) + VarintField(4, 6) + VarintField(5, 2) +
      VarintField(40, 1) + VarintField(16, 1) + VarintField(16, 3) +
      VarintField(16, 2) + LenField(17, Varint(2) + Varint(0) + Varint(4)) +
      VarintField(18, 100) + VarintField(18, 2) +
      LenField(19, Varint(0) + Varint(5));
  FastMessage* m = NewMessage();
  ASSERT_TRUE(m->ParseFromString(wire));
  EXPECT_EQ(m->has_bits, 0u);
  EXPECT_THAT(m->re0, ElementsAre(1, 2));
  EXPECT_THAT(m->pe1, ElementsAre(2));
  EXPECT_THAT(m->rev, ElementsAre(100));
  EXPECT_THAT(m->per, ElementsAre(0));
  EXPECT_EQ(m->unknown_fields(),
            VarintField(3, 0) + VarintField(4, 6) + VarintField(5, 2) +
                VarintField(40, 1) + VarintField(16, 3) + VarintField(17, 0) +
                VarintField(17, 4) + VarintField(18, 2) + VarintField(19, 5));
}

TEST_P(FastFamilyTest, OffPathValuesTakeTheMiniParser) {
  FastMessage* m = NewMessage();
  // A bool of 2, a multi-byte sint64, a MicroString read across the 16
  // readable bytes, a group ended by the wrong tag.
  ASSERT_TRUE(m->ParseFromString(VarintField(1, 2) +
                                 VarintField(2, uint64_t{1} << 40) +
                                 LenField(6, std::string(15, 'q'))));
  EXPECT_TRUE(m->b);
  // Zigzag halves an even number, so 2^40 on the wire reads as 2^39. The varint is six bytes long
  // and so needs more than the single-byte case.
  EXPECT_EQ(m->z64, int64_t{1} << 39);
  EXPECT_EQ(m->bm.Get(), std::string(15, 'q'));
  // Values on the fast entries replace earlier ones.
  ASSERT_TRUE(m->MergeFromString(VarintField(1, 0) + LenField(6, "z")));
  EXPECT_FALSE(m->b);
  EXPECT_EQ(m->bm.Get(), "z");
  // The group is opened as 9 and closed as 8. The loop inside stops at either number, so the
  // mismatch has to be caught by the code that opened the group; the line below does the same for
  // a repeated group.
  EXPECT_FALSE(m->ParseFromString(Tag(9, 3) + VarintField(1, 1) + Tag(8, 4)));
  EXPECT_FALSE(m->ParseFromString(Tag(21, 3) + VarintField(1, 1) + Tag(9, 4)));
}

TEST_P(FastFamilyTest, InvalidUtf8FailsOnlyCheckedStrings) {
  ScopedLogCapture capture;
  FastMessage* m = NewMessage();
  // Fields 6 and 22 are bytes and accept what is not valid UTF-8. Checking them first shows that
  // the failures below come from the field type and not from the content alone.
  EXPECT_TRUE(m->ParseFromString(LenField(6, "\xFF") + LenField(22, "\xFF")));
  for (const char* field : {"um", "us"}) {
    const std::string wire =
        LenField(std::string(field) == "um" ? 7 : 23, "ok\xC0\x80");
    EXPECT_FALSE(m->ParseFromString(wire)) << field;
  }
  // At most one line per failed parse, and perhaps none, because the log is rate-limited. The loop
  // therefore checks the text of those lines that did appear.
  ASSERT_LE(capture.messages().size(), 2u);
  for (const std::string& line : capture.messages()) {
    EXPECT_THAT(line, ::testing::ContainsRegex(
                          "'kestrium_test.Fast.u[ms]' contains invalid UTF-8"));
  }
}

struct CardCase {
  uint16_t card;
  const char* text;
};

TEST(TypeCardTest, RendersCardsAsGeneratedCodeSpellsThem) {
  // A card is a combination of flags, and its text must name the parts so that it could be pasted
  // into a table. Shared shorthands are expected in place of their bits: a packed or range form
  // has one name instead of a base type with modifiers.
  const CardCase cases[] = {
      {fl::kFcOptional | fl::kInt32, "::_fl::kFcOptional | ::_fl::kInt32"},
      {fl::kFcRepeated | fl::kPackedSInt64,
       "::_fl::kFcRepeated | ::_fl::kPackedSInt64"},
      {fl::kFcSingular | fl::kBool, "::_fl::kFcSingular | ::_fl::kBool"},
      {fl::kFcOneof | fl::kEnumRange, "::_fl::kFcOneof | ::_fl::kEnumRange"},
      {fl::kFcOptional | fl::kUtf8String | fl::kRepAString,
       "::_fl::kFcOptional | ::_fl::kUtf8String | ::_fl::kRepAString"},
      {fl::kFcRepeated | fl::kBytes | fl::kRepSString,
       "::_fl::kFcRepeated | ::_fl::kBytes | ::_fl::kRepSString"},
      {fl::kFcOptional | fl::kBytes | fl::kRepCord | fl::kSplitTrue,
       "::_fl::kFcOptional | ::_fl::kBytes | ::_fl::kRepCord | "
       "::_fl::kSplitTrue"},
      {fl::kFcOptional | fl::kMessage | fl::kTvTable,
       "::_fl::kFcOptional | ::_fl::kMessage | ::_fl::kTvTable"},
      {fl::kFcRepeated | fl::kMessage | fl::kRepGroup | fl::kTvDefault,
       "::_fl::kFcRepeated | ::_fl::kMessage | ::_fl::kRepGroup | "
       "::_fl::kTvDefault"},
      {fl::kFcOptional | fl::kMessage | fl::kRepLazy | fl::kTvLazy,
       "::_fl::kFcOptional | ::_fl::kMessage | ::_fl::kRepLazy | "
       "::_fl::kTvLazy"},
      {fl::kFcRepeated | fl::kMap, "::_fl::kFcRepeated | ::_fl::kMap"},
  };
  for (const CardCase& c : cases) {
    EXPECT_EQ(internal::TypeCardToString(c.card), c.text) << c.card;
  }
  // Varint storage with a UTF-8 check matches no named type, so there is no text to give, and the
  // function has to stop rather than print something that looks valid.
  EXPECT_DEATH(internal::TypeCardToString(fl::kFkVarint | fl::kRep32Bits |
                                          fl::kTvUtf8),
               "unknown type card");
}

// ============================================================================
// Closed enum data
// ============================================================================

TEST(EnumDataTest, ValidatesExactlyTheGivenValues) {
  // The seed is fixed, and the generator's sequence is laid down by the C++ standard, so a failing
  // set turns up again in the next run.
  std::mt19937 rng(7);
  const std::vector<std::vector<int32_t>> fixed = {
      {},
      {0, 1, 2, 3},
      {1, 5, 100},
      {-1, 0, 1},
      {INT32_MIN, -40000, -5, 7, 8, 9, 40, 41, 70, 100000, INT32_MAX},
      {40000, 40001, 40002},
  };
  std::vector<std::vector<int32_t>> sets = fixed;
  for (int round = 0; round < 30; ++round) {
    std::set<int32_t> values;
    const int count = static_cast<int>(rng() % 60);
    // Three densities take turns: up to 59 values spread over 100 numbers lie close together, over
    // 5000 they are scattered, and over the whole range they are far apart. This leads to
    // different mixtures of run, bitmap and sorted rest in the generated data.
    const int32_t spread = round % 3 == 0 ? 100 : (round % 3 == 1 ? 5000 : INT32_MAX);
    for (int i = 0; i < count; ++i) {
      // Centred around zero, so a spread of 100 gives -50 to 49. The surrounding std::set removes
      // duplicates and puts the values in ascending order, the order in which they are handed to
      // the generator.
      values.insert(static_cast<int32_t>(rng() % static_cast<uint32_t>(spread)) -
                    spread / 2);
    }
    sets.emplace_back(values.begin(), values.end());
  }
  for (const auto& values : sets) {
    const std::vector<uint32_t> data = internal::GenerateEnumData(values);
    const std::set<int32_t> valid(values.begin(), values.end());
    // Probes are 64 bits wide so that the neighbours of INT32_MIN and INT32_MAX can be formed
    // without overflow; those that fall outside int32 are skipped below. The neighbours matter
    // most, since mistakes at the ends of a run or bitmap show up there.
    std::set<int64_t> probes = {INT32_MIN, INT32_MAX, 0, -1, 1};
    for (int32_t v : values) {
      probes.insert(int64_t{v} - 1);
      probes.insert(v);
      probes.insert(int64_t{v} + 1);
    }
    for (int64_t p : probes) {
      if (p < INT32_MIN || p > INT32_MAX) continue;
      const int32_t v = static_cast<int32_t>(p);
      EXPECT_EQ(internal::ValidateEnum(v, data.data()), valid.count(v) == 1)
          << v;
    }
  }
  // A dense enum is one run; sparse values stay out of the bitmap.
  const std::vector<int32_t> dense = {3, 4, 5, 6};
  // The first word holds the start of the run in its low half and its length in the high half, so
  // 3 to 6 gives 3 and 4. The second word is 0, as nothing remains for the bitmap or the sorted
  // rest.
  EXPECT_EQ(internal::GenerateEnumData(dense),
            (std::vector<uint32_t>{3u | 4u << 16, 0}));
  const std::vector<int32_t> sparse = {1, 5, 100};
  // Compared with the data the test messages use, all four words of it, so the generator and the
  // hand-written table cannot come to differ unnoticed.
  EXPECT_EQ(internal::GenerateEnumData(sparse),
            std::vector<uint32_t>(kestrium_test::TestSparse_internal_data_,
                                  kestrium_test::TestSparse_internal_data_ + 4));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
