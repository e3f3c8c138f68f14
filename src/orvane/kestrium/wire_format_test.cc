/*
 * Checks that parsing through a message's table and parsing through reflection give the same
 * verdict and the same message for the same wire bytes, and that sizes, serialized output and
 * skipped fields agree with those bytes. Small builders assemble the input by hand, so the
 * expected bytes do not come from the serializer under test. Lists of named inputs, each with its
 * expected verdict, run through the parse paths; accepted input is compared by its serialized
 * form, which is then parsed again to show that it is stable. Field numbers and encodings in the
 * inputs must match the test message declarations, so change both together.
 */
#include "orvane/kestrium/wire_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/wire_format_lite.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/wire_format_test_util.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

using ::kestrium_wire_test::InitWireTestMessages;
using ::kestrium_wire_test::WireChild;
using ::kestrium_wire_test::WireMessage;
using ::kestrium_wire_test::WireMessageSet;
using ::kestrium_wire_test::WireSetItem;
using ::kestrium_wire_test::WireTestPool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Building wire bytes

std::string Varint(uint64_t v) {
  // Emits seven bits per byte, lowest group first, with the high bit set on every byte but the
  // last. For 300 the loop pushes 0xAC and leaves 2, giving AC 02. Zero skips the loop and still
  // yields one byte, and a negative number cast to uint64_t takes ten.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The key is the number shifted left by three with the wire type in the low bits, itself a varint.
// Numbers up to 15 fit in one byte; Tag(50, 0) is 400 and becomes 90 03. Neither argument is
// checked, which lets cases build malformed tags such as number 0 or wire type 6.
std::string Tag(int number, int wire_type) {
  return Varint((static_cast<uint64_t>(number) << 3) |
                static_cast<uint64_t>(wire_type));
}
std::string VarintField(int number, uint64_t v) {
  return Tag(number, 0) + Varint(v);
}
// The length counts payload bytes, not the tag or the length itself: LenField(51, "abc") is 9A 03
// 03 61 62 63. A plain literal ends at its first NUL on conversion to string_view, so callers with
// embedded zeros pass a std::string of explicit size.
std::string LenField(int number, absl::string_view bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + std::string(bytes);
}
// A group carries no length; it ends at an end-group tag with the same number. Cases that need a
// mismatched or absent end assemble the two tags by hand instead.
std::string GroupField(int number, absl::string_view body) {
  return Tag(number, 3) + std::string(body) + Tag(number, 4);
}
std::string Fixed64Field(int number, uint64_t v) {
  std::string out = Tag(number, 1);
  // Fixed-width values go out least significant byte first whatever the host's byte order, so
  // 0x0102030405060708 is written as 08 07 down to 01.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// A message-set item with the type id and the message in the given order.
std::string Item(uint64_t type_id, absl::string_view message,
                 bool message_first = false) {
  // Item(1000, m) starts 0B 10 E8 07 1A, followed by the length and bytes of m, and closes with
  // 0C. The type id is 64 bits wide here so that cases can send ids which do not fit in 32.
  const std::string id = VarintField(2, type_id);
  const std::string msg = LenField(3, message);
  return Tag(1, 3) + (message_first ? msg + id : id + msg) + Tag(1, 4);
}

// ---------------------------------------------------------------------------
// The two parse paths

class WireFormatTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the lookups in Field and the parsers find
  // the test types set up.
  static void SetUpTestSuite() { InitWireTestMessages(); }

  // Ordinary fields are found by short name in the message's own descriptor. Extensions are not
  // there, so they fall through to the pool and need the full name, such as
  // kestrium_wire_test.ext_int. A misspelled name aborts in the check instead of handing a null
  // descriptor to reflection.
  const FieldDescriptor* Field(const Message& m, const char* name) {
    const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    if (f == nullptr) f = WireTestPool()->FindExtensionByName(name);
    KESTRIUM_CHECK(f != nullptr) << name;
    return f;
  }
};

// Parses through the message's table (GenericFallback for what the table
// does not know).
bool ParseWithTable(absl::string_view bytes, Message* message) {
  return message->ParsePartialFromString(bytes);
}

// Parses through reflection only.
bool ParseWithReflection(absl::string_view bytes, Message* message) {
  // ParseAndMergePartial merges into what the message already holds, so it is emptied first to
  // match the replacing behavior of ParsePartialFromString.
  message->Clear();
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  io::CodedInputStream input(&raw);
  // ParseAndMergePartial also returns true when it stops at an end-group tag. The EndedAtLimit
  // test turns that into a failure here, so a stray end-group tag at top level is rejected, as the
  // agreement cases expect.
  return WireFormat::ParseAndMergePartial(&input, message) &&
         input.EndedAtLimit();
}

// ===========================================================================
// GenericFallback: the table path of full messages

TEST_F(WireFormatTest, TableKeepsUnknownFieldsInUnknownFieldSet) {
  const std::string bytes = VarintField(1, 7) +           // id
                            VarintField(50, 300) +        // unknown
                            LenField(51, "abc") +          // unknown
                            GroupField(52, VarintField(1, 9)) +  // unknown
                            Fixed64Field(53, 0x0102030405060708u) +
                            VarintField(8, 99);  // closed enum, unknown value
  WireMessage m;
  ASSERT_TRUE(ParseWithTable(bytes, &m));
  EXPECT_EQ(m._impl_.id_, 7);
  // The value 99 is not one the closed enum declares, so color stays unset and the number moves to
  // the unknown fields under its own field number, 8.
  EXPECT_FALSE(m.GetReflection()->HasField(m, Field(m, "color")));
  const UnknownFieldSet& unknown = m.GetUnknownFields();
  // Six fields were sent and only id was stored. The other five keep their arrival order, which
  // the indexes below depend on.
  ASSERT_EQ(unknown.field_count(), 5);
  EXPECT_EQ(unknown.field(0).number(), 50);
  EXPECT_EQ(unknown.field(0).varint(), 300u);
  EXPECT_EQ(unknown.field(1).length_delimited(), "abc");
  ASSERT_EQ(unknown.field(2).type(), UnknownField::UNKNOWN_GROUP);
  EXPECT_EQ(unknown.field(2).group().field(0).varint(), 9u);
  EXPECT_EQ(unknown.field(3).fixed64(), 0x0102030405060708u);
  EXPECT_EQ(unknown.field(4).number(), 8);
  EXPECT_EQ(unknown.field(4).varint(), 99u);
}

TEST_F(WireFormatTest, TableStoresExtensionsAndKeepsUnknownOnes) {
  const std::string bytes = VarintField(100, 5) +
                            LenField(101, VarintField(1, 6)) +
                            VarintField(102, 1) + VarintField(102, 2) +
                            VarintField(150, 8);  // in range, not declared
  WireMessage m;
  ASSERT_TRUE(ParseWithTable(bytes, &m));
  const Reflection* r = m.GetReflection();
  EXPECT_EQ(r->GetInt32(m, Field(m, "kestrium_wire_test.ext_int")), 5);
  const Message& child =
      r->GetMessage(m, Field(m, "kestrium_wire_test.ext_child"));
  EXPECT_EQ(child.GetReflection()->GetInt32(child, Field(child, "value")), 6);
  EXPECT_EQ(r->FieldSize(m, Field(m, "kestrium_wire_test.ext_values")), 2);
  // Number 150 lies in the extension range, but nothing declares it, so it ends up among the
  // unknown fields like any other unrecognized number.
  ASSERT_EQ(m.GetUnknownFields().field_count(), 1);
  EXPECT_EQ(m.GetUnknownFields().field(0).number(), 150);
}

TEST_F(WireFormatTest, TableMessageSetStoresKnownItemsAndKeepsOthers) {
  const std::string payload = VarintField(1, 42);
  // Writers may put the message before its type id. The parser then cannot know the type yet and
  // has to hold the bytes until the id arrives, so both orders are tried.
  for (bool message_first : {false, true}) {
    SCOPED_TRACE(message_first);
    WireMessageSet set;
    ASSERT_TRUE(ParseWithTable(
        Item(1000, payload, message_first) + Item(2000, "xyz", message_first),
        &set));
    const FieldDescriptor* item =
        WireTestPool()->FindExtensionByName("kestrium_wire_test.WireSetItem.item");
    ASSERT_NE(item, nullptr);
    const Message& stored = set.GetReflection()->GetMessage(set, item);
    // The cast is valid only because the stored item is an instance of the generated WireSetItem
    // class, not of a dynamically built message type.
    EXPECT_EQ(static_cast<const WireSetItem&>(stored)._impl_.n_, 42);
    // The content of an unrecognized item is not parsed: "xyz" would fail as a message, since 'z'
    // is a length-delimited tag with no length after it. It is kept as raw bytes under the type id
    // 2000.
    ASSERT_EQ(set.GetUnknownFields().field_count(), 1);
    EXPECT_EQ(set.GetUnknownFields().field(0).number(), 2000);
    EXPECT_EQ(set.GetUnknownFields().field(0).length_delimited(), "xyz");
  }
}

// ===========================================================================
// Agreement: the table and reflection parse the same bytes the same way

// Nesting of `levels` sub-messages and groups: the group grp (10) of
// WireMessage, then WireChild.child (2) down to the innermost.
std::string Nested(int levels) {
  std::string inner = VarintField(1, 1);
  // The loop starts at 1 because the enclosing group counts as the first level. Nested(1) is the
  // group around a single value, and Nested(3) puts two length-delimited children inside the
  // group.
  for (int i = 1; i < levels; ++i) inner = LenField(2, inner);
  return GroupField(10, inner);
}

// Values of every field kind, each in its declared encoding.
std::string AllKinds() {
  // The fields below follow the order and encoding in which the serializer writes them, because
  // ValuesReadThroughReflectionMatchTheInput expects the output to equal this string byte for
  // byte. A new field has to go at its place in number order.
  std::string packed = Varint(3) + Varint(300) + Varint(1);
  return VarintField(1, 150) + LenField(2, "h\xC3\xA9llo") +
         LenField(3, "raw") + LenField(4, std::string("\0\xFF", 2)) +
         LenField(5, VarintField(1, 7) + LenField(2, VarintField(1, 8))) +
         VarintField(6, 1) + VarintField(6, static_cast<uint64_t>(-2)) +
         LenField(7, packed) + VarintField(8, 2) + VarintField(9, 1) +
         VarintField(9, 0) + GroupField(10, VarintField(1, 11)) +
         LenField(11, "a") + LenField(11, "b") +
         Fixed64Field(12, 0x1122334455667788u) +
         Fixed64Field(13, 0x3FF8000000000000u) +  // 1.5
         VarintField(14, 3) +                      // zigzag -2
         LenField(15, VarintField(1, 1)) + LenField(15, "") +
         VarintField(100, 9) + LenField(101, VarintField(1, 10)) +
         VarintField(102, 4) + VarintField(102, 5);
}

// One input with the verdict that the parsers have to share. When ok is false only the failure
// itself is compared, not what was stored before it.
struct AgreementCase {
  const char* name;
  std::string bytes;
  bool ok;
};

std::vector<AgreementCase> AgreementCases() {
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The same bytes go to
  // fields 2, 11, 3 and 4, so the differing verdicts come from the field declarations alone.
  const std::string bad_utf8 = "\xC3\x28";
  // Several failures depend on exact lengths. In the "shorter than its content" case the child
  // holds 08 AC 02 but declares two bytes, so its limit cuts the varint after AC. The packed case
  // does the same with a declared length of 1 in front of FF 01. Nesting is tested on both sides
  // of the limit, at 100 and 101 levels.
  std::vector<AgreementCase> cases = {
      {"all kinds", AllKinds(), true},
      {"empty", "", true},
      {"unpacked field sent packed", LenField(6, Varint(1) + Varint(2)), true},
      {"packed field sent unpacked", VarintField(7, 1) + VarintField(7, 2),
       true},
      {"closed enum out of range", VarintField(8, 99) + VarintField(1, 1),
       true},
      {"negative closed enum", VarintField(8, static_cast<uint64_t>(-1)), true},
      {"closed repeated enum, packed, mixed",
       LenField(9, Varint(1) + Varint(7) + Varint(2)), true},
      {"wrong wire type goes unknown", Fixed64Field(1, 5) + LenField(8, "x"),
       true},
      {"extension with a wrong wire type", LenField(100, "x"), true},
      {"undeclared extension number", VarintField(150, 1), true},
      {"utf8 invalid, VERIFY", LenField(2, bad_utf8), false},
      {"utf8 invalid, repeated VERIFY", LenField(11, bad_utf8), false},
      {"utf8 invalid, NONE", LenField(3, bad_utf8), true},
      {"utf8 invalid, bytes", LenField(4, bad_utf8), true},
      {"100 levels of nesting", Nested(100), true},
      {"101 levels of nesting", Nested(101), false},
      {"sub-message shorter than its content",
       Tag(5, 2) + Varint(2) + VarintField(1, 300), false},
      {"sub-message ending in an end-group tag",
       LenField(5, VarintField(1, 1) + Tag(3, 4)), false},
      {"sub-message length past the end", Tag(5, 2) + Varint(10) + "\x08",
       false},
      {"group closed by another number",
       Tag(10, 3) + VarintField(1, 1) + Tag(11, 4), false},
      {"group never closed", Tag(10, 3) + VarintField(1, 1), false},
      {"unknown group closed by another number",
       Tag(60, 3) + Tag(61, 4), false},
      {"stray end-group tag", VarintField(1, 1) + Tag(1, 4), false},
      {"wire type 6", Tag(1, 6) + "\x01", false},
      {"field number 0", Tag(0, 0) + "\x01", false},
      {"truncated varint", Tag(1, 0) + "\xFF", false},
      {"truncated fixed64", Tag(12, 1) + "\x01\x02", false},
      {"packed length past the end", Tag(7, 2) + Varint(5) + "\x01", false},
      {"packed varint cut by its length", Tag(7, 2) + Varint(1) + "\xFF\x01",
       false},
  };
  return cases;
}

// Runs each case through both paths, first with messages on the stack and then on an arena, and
// compares serialized bytes, which covers unknown fields as well as known ones.
TEST_F(WireFormatTest, TableAndReflectionAgree) {
  for (const AgreementCase& c : AgreementCases()) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture quiet;  // invalid UTF-8 is logged
    WireMessage by_table, by_reflection;
    EXPECT_EQ(ParseWithTable(c.bytes, &by_table), c.ok);
    EXPECT_EQ(ParseWithReflection(c.bytes, &by_reflection), c.ok);
    // A failed parse may leave a partly filled message, and nothing is claimed about its content.
    if (!c.ok) continue;
    const std::string out = by_table.SerializeAsString();
    EXPECT_EQ(out, by_reflection.SerializeAsString());
    // What was written parses back to the same bytes.
    WireMessage again;
    // The second parse takes the output, not the original input. The two can differ, for instance
    // when an unpacked field arrived packed, but from here on the bytes must stay the same.
    ASSERT_TRUE(ParseWithReflection(out, &again));
    EXPECT_EQ(again.SerializeAsString(), out);
    // On an arena, unknown fields and sub-messages included.
    Arena arena;
    // The arena owns both messages and frees them at the end of the iteration, so they are not
    // deleted here. It is created anew for each case, so nothing carries over.
    auto* table_on_arena = Arena::Create<WireMessage>(&arena);
    auto* reflection_on_arena = Arena::Create<WireMessage>(&arena);
    ASSERT_TRUE(ParseWithTable(c.bytes, table_on_arena));
    ASSERT_TRUE(ParseWithReflection(c.bytes, reflection_on_arena));
    EXPECT_EQ(table_on_arena->SerializeAsString(), out);
    EXPECT_EQ(reflection_on_arena->SerializeAsString(), out);
  }
}

// Agreement between two parsers would not reveal a mistake they share, so this test pins the
// decoded values themselves.
TEST_F(WireFormatTest, ValuesReadThroughReflectionMatchTheInput) {
  WireMessage m;
  ASSERT_TRUE(ParseWithReflection(AllKinds(), &m));
  EXPECT_EQ(m._impl_.id_, 150);
  EXPECT_EQ(m._impl_.name_.Get(), "h\xC3\xA9llo");
  EXPECT_EQ(m._impl_.data_.Get(), std::string("\0\xFF", 2));
  ASSERT_NE(m._impl_.child_, nullptr);
  ASSERT_NE(m._impl_.child_->_impl_.child_, nullptr);
  EXPECT_EQ(m._impl_.child_->_impl_.child_->_impl_.value_, 8);
  // The -2 was sent as a ten-byte varint, the sign-extended form of a negative int32, and must
  // narrow back to -2.
  EXPECT_THAT(m._impl_.values_, ElementsAre(1, -2));
  EXPECT_THAT(m._impl_.packed_, ElementsAre(3, 300, 1));
  EXPECT_EQ(m._impl_.color_, 2);
  EXPECT_THAT(m._impl_.colors_, ElementsAre(1, 0));
  ASSERT_NE(m._impl_.grp_, nullptr);
  EXPECT_EQ(m._impl_.grp_->_impl_.value_, 11);
  EXPECT_EQ(m._impl_.fix_, 0x1122334455667788u);
  EXPECT_EQ(m._impl_.dbl_, 1.5);
  // Zigzag maps the wire value 3 to (3 >> 1) ^ -(3 & 1), which is 1 ^ -1, or -2.
  EXPECT_EQ(m._impl_.zig_, -2);
  EXPECT_EQ(m._impl_.children_.size(), 2);
  // Every field in AllKinds is declared, extensions included, so anything left here would mean a
  // value was not recognized.
  EXPECT_TRUE(m.GetUnknownFields().empty());
  // Declared encodings come back unchanged.
  EXPECT_EQ(m.SerializeAsString(), AllKinds());
}

TEST_F(WireFormatTest, ClosedEnumValuesOutOfRangeAreWrittenAfterKnownFields) {
  WireMessage m;
  ASSERT_TRUE(ParseWithReflection(
      VarintField(8, 99) + VarintField(1, 1) +
          LenField(9, Varint(1) + Varint(7) + Varint(2)) +
          VarintField(8, static_cast<uint64_t>(-3)),
      &m));
  EXPECT_FALSE(m.GetReflection()->HasField(m, Field(m, "color")));
  // The 7 came in the middle of a packed run. It is taken out without disturbing its neighbors and
  // later written as a separate varint of field 9.
  EXPECT_THAT(m._impl_.colors_, ElementsAre(1, 2));
  // Known fields first, then the rejected values in arrival order; the
  // negative one sign-extended to ten bytes.
  EXPECT_EQ(m.SerializeAsString(),
            VarintField(1, 1) + VarintField(9, 1) + VarintField(9, 2) +
                VarintField(8, 99) + VarintField(9, 7) +
                VarintField(8, static_cast<uint64_t>(-3)));
}

TEST_F(WireFormatTest, GroupEndsAreReportedToTheCodedStream) {
  // The message ends at an end-group tag, which the caller checks.
  const std::string bytes = VarintField(1, 3) + Tag(7, 4) + "tail";
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  io::CodedInputStream input(&raw);
  WireMessage m;
  ASSERT_TRUE(WireFormat::ParseAndMergePartial(&input, &m));
  EXPECT_TRUE(input.LastTagEquals(WireFormatLite::MakeTag(
      7, WireFormatLite::kEndGroup)));
  EXPECT_EQ(m._impl_.id_, 3);
  // The four bytes after the tag must still be unread: the parser consumes the end-group tag and
  // nothing beyond it, so an enclosing parser can continue from there.
  std::string rest;
  ASSERT_TRUE(input.ReadString(&rest, 4));
  EXPECT_EQ(rest, "tail");
}

TEST_F(WireFormatTest, ParseAndMergeFieldTakesOneField) {
  // The tag of field 6 is passed as an argument and is therefore absent from the buffer, which
  // begins at the payload length 2. The trailing 08 01 is a complete field 1 that the first call
  // must not touch.
  const std::string bytes = Varint(2) + Varint(5) + Varint(6) + "\x08\x01";
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  io::CodedInputStream input(&raw);
  WireMessage m;
  // A packed payload for the unpacked field 6, then the next tag is left.
  ASSERT_TRUE(WireFormat::ParseAndMergeField(
      WireFormatLite::MakeTag(6, WireFormatLite::kLengthDelimited),
      Field(m, "values"), &m, &input));
  EXPECT_THAT(m._impl_.values_, ElementsAre(5, 6));
  // Reading the tag here also consumes it, which leaves the stream at the value 01, the position
  // the next call needs when it is given tag 8.
  EXPECT_EQ(input.ReadTag(), 8u);
  // Without a field the value is kept as unknown.
  ASSERT_TRUE(WireFormat::ParseAndMergeField(8, nullptr, &m, &input));
  EXPECT_EQ(m.GetUnknownFields().field(0).varint(), 1u);
}

// The shared reflection table (whose only fast entry is the reflection
// loop), and a table whose every field goes to the reflection fallback:
// both parse like WireFormat.
TEST_F(WireFormatTest, ReflectionLoopAndFallbackParseLikeWireFormat) {
  // The offsets are taken from the table's own type, so they follow its layout if the template
  // arguments change. The one fast entry is MiniParse and the fallback is ReflectionFallback, so
  // fields reach reflection without any generated field entry. The initializers are positional and
  // must keep the order of the header's members.
  static const TcParseTable<0, 0, 0, 0, 2> kFallbackTable = {
      {0, 0, 0, 0, offsetof(decltype(kFallbackTable), field_lookup_table),
       0xFFFFFFFFu, offsetof(decltype(kFallbackTable), field_entries), 0, 0,
       offsetof(decltype(kFallbackTable), aux_entries),
       &WireMessage::_class_data_, nullptr, &TcParser::ReflectionFallback},
      {{&TcParser::MiniParse, {}}},
      {65535, 65535},
      {},
      {},
      {0},
  };
  for (const AgreementCase& c : AgreementCases()) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture quiet;
    WireMessage reference;
    // The result is ignored because TableAndReflectionAgree already checks the verdict; the
    // reference is read only for cases that are expected to parse.
    ParseWithReflection(c.bytes, &reference);
    for (const TcParseTableBase* table :
         {WireFormat::ReflectionParseTable(), &kFallbackTable.header}) {
      WireMessage m;
      const char* ptr;
      // Constructing the context sets ptr to the start of the input, so it must come before
      // ParseLoop, which reads ptr. With 100 passed here the case of 100 nested levels has to
      // succeed and the one of 101 has to fail.
      ParseContext ctx(100, false, &ptr, absl::string_view(c.bytes));
      ptr = TcParser::ParseLoop(&m, ptr, &ctx, table);
      // A null pointer reports a parse error. A non-null one is not enough, since the loop can
      // also stop at an end-group tag, so the end of input is checked too.
      EXPECT_EQ(ptr != nullptr && ctx.EndedAtLimit(), c.ok);
      if (c.ok) {
        EXPECT_EQ(m.SerializeAsString(), reference.SerializeAsString());
      }
    }
  }
  // The fallback hands out the full unknown-field operations.
  EXPECT_EQ(&TcParser::GetUnknownFieldOps(&kFallbackTable.header),
            &TcParser::GetUnknownFieldOps(WireMessage::table()));
}

// ===========================================================================
// Message sets

struct ItemCase {
  // The message-set counterpart of AgreementCase, with the same meaning of ok.
  const char* name;
  std::string bytes;
  bool ok;
};

TEST_F(WireFormatTest, MessageSetItemsAgree) {
  const std::string payload = VarintField(1, 42);
  // The type id bounds are tried from just outside: field numbers end at 2^29 - 1, so 1 << 29 is
  // the first id past them, 1 << 31 the first past INT32_MAX, and 1 << 40 would become 0 if cut to
  // 32 bits. Several faults appear in both orders, because a message before its type id is
  // buffered while one after it can be parsed directly. The first type id and the first message of
  // an item win.
  const ItemCase cases[] = {
      {"type id first", Item(1000, payload), true},
      {"message first", Item(1000, payload, true), true},
      {"unknown type id, both orders",
       Item(3000, "abc") + Item(3001, "def", true), true},
      {"later type id ignored",
       Tag(1, 3) + VarintField(2, 1000) + VarintField(2, 5) +
           LenField(3, payload) + Tag(1, 4),
       true},
      {"later message dropped",
       Tag(1, 3) + VarintField(2, 1000) + LenField(3, payload) +
           LenField(3, VarintField(1, 1)) + Tag(1, 4),
       true},
      {"empty item", Tag(1, 3) + Tag(1, 4), true},
      {"type id 0", Item(0, payload), false},
      {"type id 0, message first", Item(0, payload, true), false},
      {"type id past the largest field number", Item(uint64_t{1} << 29, ""),
       false},
      {"type id past INT32_MAX", Item(uint64_t{1} << 31, "", true), false},
      {"type id past 32 bits", Item(uint64_t{1} << 40, ""), false},
      {"buffered message past the end",
       Tag(1, 3) + Tag(3, 2) + Varint(100) + "ab", false},
      {"message past the end after the type id",
       Tag(1, 3) + VarintField(2, 1000) + Tag(3, 2) + Varint(100) + "ab",
       false},
      {"bad message", Item(1000, Tag(1, 7)), false},
      {"bad buffered message", Item(1000, Tag(1, 7), true), false},
      {"item ended by another end tag",
       Tag(1, 3) + VarintField(2, 1000) + Tag(2, 4), false},
      {"item never ended", Tag(1, 3) + VarintField(2, 1000), false},
      {"0 tag in an item", Tag(1, 3) + std::string(1, '\0') + Tag(1, 4),
       false},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Three paths are compared here: the message's own table, WireFormat's reflection parser, and
    // the shared reflection table driven through ParseLoop.
    WireMessageSet by_table, by_reflection, by_reflection_table;
    EXPECT_EQ(ParseWithTable(c.bytes, &by_table), c.ok);
    EXPECT_EQ(ParseWithReflection(c.bytes, &by_reflection), c.ok);
    const char* ptr;
    ParseContext ctx(100, false, &ptr, absl::string_view(c.bytes));
    ptr = TcParser::ParseLoop(&by_reflection_table, ptr, &ctx,
                              WireFormat::ReflectionParseTable());
    EXPECT_EQ(ptr != nullptr && ctx.EndedAtLimit(), c.ok);
    if (!c.ok) continue;
    const std::string out = by_table.SerializeAsString();
    EXPECT_EQ(out, by_reflection.SerializeAsString());
    EXPECT_EQ(out, by_reflection_table.SerializeAsString());
    WireMessageSet again;
    ASSERT_TRUE(ParseWithTable(out, &again));
    EXPECT_EQ(again.SerializeAsString(), out);
  }
}

TEST_F(WireFormatTest, MessageSetSerializesItemsAndUnknownItems) {
  WireMessageSet set;
  // The input has the unknown item first and both messages ahead of their type ids, so the
  // expected output shows reordering on both counts.
  ASSERT_TRUE(ParseWithReflection(
      Item(3000, "abc", true) + Item(1000, VarintField(1, 42), true), &set));
  // Known items in number order as items, type id first, then the unknown
  // ones.
  EXPECT_EQ(set.SerializeAsString(),
            Item(1000, VarintField(1, 42)) + Item(3000, "abc"));
  EXPECT_EQ(WireFormat::ByteSize(set), set.SerializeAsString().size());
}

TEST_F(WireFormatTest, MessageSetItemFromCodedStream) {
  // Dropping the first byte removes the start-group tag 0B. ParseAndMergeMessageSetItem expects
  // its caller to have read that tag already.
  const std::string bytes = Item(1000, VarintField(1, 4), true).substr(1);
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  io::CodedInputStream input(&raw);
  WireMessageSet set;
  ASSERT_TRUE(WireFormat::ParseAndMergeMessageSetItem(&input, &set));
  // A tag of 0 here means the end of input, so the call must have consumed the item's closing
  // end-group tag itself.
  EXPECT_EQ(input.ReadTag(), 0u);
  EXPECT_EQ(set.SerializeAsString(), Item(1000, VarintField(1, 4)));
}

// ===========================================================================
// Extension lookup through a pool

// Knows the test types except WireChild and WireSetItem.
class NoSubMessagesFactory : public MessageFactory {
 public:
  const Message* GetPrototype(const Descriptor* type) override {
    if (type->name() == "WireChild" || type->name() == "WireSetItem") {
      // A null prototype tells the parser that the type cannot be created. The test below expects
      // a logged message and the field kept as unknown, not a parse failure.
      return nullptr;
    }
    return kestrium_wire_test::WireTestFactory()->GetPrototype(type);
  }
};

TEST_F(WireFormatTest, PoolLookupWithoutPrototypeKeepsTheFieldUnknown) {
  // The extension that can be stored comes before the one that stays unknown. Unknown fields are
  // written last, so only this order lets the output equal the input.
  const std::string message_bytes =
      VarintField(100, 1) + LenField(101, VarintField(1, 2));
  const std::string set_bytes = Item(1000, VarintField(1, 3));
  NoSubMessagesFactory factory;
  for (bool through_table : {true, false}) {
    SCOPED_TRACE(through_table);
    // Created inside the loop so that each pass starts with no messages. The list checked at the
    // end is exact, both in number and in order: first the extension of m, then the item of set.
    ScopedLogCapture capture;
    WireMessage m;
    WireMessageSet set;
    for (auto [bytes, msg] : {std::pair<std::string, Message*>{message_bytes, &m},
                              {set_bytes, &set}}) {
      io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
      io::CodedInputStream input(&raw);
      // Sends extension lookups to the pool and the factory above. It has to be set before parsing
      // starts, and the factory must outlive the stream.
      input.SetExtensionRegistry(WireTestPool(), &factory);
      ASSERT_TRUE(through_table ? msg->MergePartialFromCodedStream(&input)
                                : WireFormat::ParseAndMergePartial(&input, msg));
    }
    // The scalar extension is found in the pool; the message extension and
    // the item have no prototype and stay unknown.
    EXPECT_EQ(m.GetReflection()->GetInt32(m, Field(m, "kestrium_wire_test.ext_int")),
              1);
    ASSERT_EQ(m.GetUnknownFields().field_count(), 1);
    EXPECT_EQ(m.GetUnknownFields().field(0).number(), 101);
    EXPECT_EQ(m.SerializeAsString(), message_bytes);
    ASSERT_EQ(set.GetUnknownFields().field_count(), 1);
    EXPECT_EQ(set.GetUnknownFields().field(0).number(), 1000);
    EXPECT_EQ(set.SerializeAsString(), set_bytes);
    EXPECT_THAT(
        capture.messages(),
        ElementsAre(HasSubstr("GetPrototype() returned nullptr; extension: "
                              "kestrium_wire_test.ext_child"),
                    HasSubstr("GetPrototype() returned nullptr; extension: "
                              "kestrium_wire_test.WireSetItem.item")));
  }
}

TEST_F(WireFormatTest, PoolFinderDescribesExtensions) {
  DescriptorPoolExtensionFinder finder(
      WireTestPool(), kestrium_wire_test::WireTestFactory(),
      WireMessage::default_instance().GetDescriptor());
  ExtensionInfo info;
  ASSERT_TRUE(finder.Find(102, &info));
  EXPECT_EQ(info.type, WireFormatLite::TYPE_INT32);
  EXPECT_TRUE(info.is_repeated);
  EXPECT_FALSE(info.is_packed);
  EXPECT_EQ(info.descriptor->name(), "ext_values");
  // The same info object is filled again, so values from the lookup of 102 must be checked before
  // this call.
  ASSERT_TRUE(finder.Find(101, &info));
  EXPECT_EQ(info.message_info.prototype, &WireChild::default_instance());
  EXPECT_EQ(info.message_info.tc_table, WireChild::table());
  // Lookups fail for 150, which no extension declares, and for 5, which is an ordinary field of
  // WireMessage and not an extension.
  EXPECT_FALSE(finder.Find(150, &info));
  EXPECT_FALSE(finder.Find(5, &info));
}

// ===========================================================================
// Sizes, skipping

TEST_F(WireFormatTest, SizesMatchTheWrittenBytes) {
  WireMessage m;
  // An undeclared enum value and an unknown group are added so that the totals include unknown
  // fields of more than one kind.
  ASSERT_TRUE(ParseWithReflection(AllKinds() + VarintField(8, 99) +
                                      GroupField(60, LenField(1, "x")),
                                  &m));
  const std::string out = m.SerializeAsString();
  EXPECT_EQ(WireFormat::ByteSize(m), out.size());
  // Cached sizes are read only after m has been serialized, when they have been computed for its
  // present content.
  EXPECT_EQ(m.GetCachedSize(), static_cast<int>(out.size()));
  EXPECT_EQ(m._impl_.child_->GetCachedSize(),
            static_cast<int>(m._impl_.child_->SerializeAsString().size()));
  // Adds up the present fields one at a time. Together with the unknown fields they must account
  // for each byte of the output, so a size counted twice or left out shows in the total.
  size_t fields = 0;
  std::vector<const FieldDescriptor*> present;
  m.GetReflection()->ListFields(m, &present);
  for (const FieldDescriptor* f : present) {
    fields += WireFormat::FieldByteSize(f, m);
  }
  EXPECT_EQ(fields + WireFormat::ComputeUnknownFieldsSize(m.GetUnknownFields()),
            out.size());
  // The packed field's payload: 3, 300 (two bytes) and 1.
  EXPECT_EQ(WireFormat::FieldDataOnlyByteSize(Field(m, "packed"), m), 4u);
  // Absent fields and extensions have no size.
  WireMessage empty;
  // The names cover packed, scalar and message fields as well as repeated and message extensions,
  // as each kind could wrongly count a tag or a length for a missing value.
  for (const char* name : {"packed", "id", "child", "kestrium_wire_test.ext_values",
                           "kestrium_wire_test.ext_child"}) {
    EXPECT_EQ(WireFormat::FieldByteSize(Field(empty, name), empty), 0u) << name;
    EXPECT_EQ(WireFormat::FieldDataOnlyByteSize(Field(empty, name), empty), 0u)
        << name;
  }
  // Deterministic output of a message without maps is the same.
  std::string deterministic;
  {
    // The inner scope matters: the coded stream flushes and gives back unused buffer space when it
    // is destroyed, so the string is complete only after the closing brace. It is declared after
    // raw and so is destroyed before it.
    io::StringOutputStream raw(&deterministic);
    io::CodedOutputStream output(&raw);
    output.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&output);
  }
  EXPECT_EQ(deterministic, out);
}

TEST_F(WireFormatTest, SkippingKeepsWhatItSkips) {
  // The fixed32 value contains zero bytes and needs an explicit length. The final tag closes a
  // group numbered 9 that was never opened, which makes SkipMessage stop there as if it were
  // inside that group.
  const std::string bytes = VarintField(1, 5) + GroupField(2, LenField(3, "ab")) +
                            Fixed64Field(4, 6) + Tag(5, 5) +
                            std::string("\x01\0\0\0", 4) +
                            Tag(9, 4);
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  io::CodedInputStream input(&raw);
  UnknownFieldSet unknown;
  UnknownFieldSetFieldSkipper skipper(&unknown);
  ASSERT_TRUE(skipper.SkipMessage(&input));
  EXPECT_TRUE(input.LastTagEquals(
      WireFormatLite::MakeTag(9, WireFormatLite::kEndGroup)));
  std::string again;
  ASSERT_TRUE(unknown.SerializeToString(&again));
  // The end-group tag takes one byte, since 9 * 8 + 4 is 76, and is not part of the kept fields,
  // so the comparison leaves it off.
  EXPECT_EQ(again, bytes.substr(0, bytes.size() - 1));
  // The enum value is sign-extended to 64 bits before it is stored, so -1 becomes all ones, the
  // same varint a serializer would write for it.
  skipper.SkipUnknownEnum(7, -1);
  EXPECT_EQ(unknown.field(unknown.field_count() - 1).varint(),
            ~uint64_t{0});

  // Malformed input fails: a group closed by another number, an end tag
  // where a field is expected.
  for (const std::string& bad :
       {Tag(2, 3) + Tag(3, 4), Tag(2, 3) + VarintField(1, 1)}) {
    // The second input opens a group and runs out of data before any end tag. The null argument
    // means the skipped fields are not kept, and malformed groups must be noticed all the same.
    io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bad.data()),
                            static_cast<int>(bad.size()));
    EXPECT_FALSE(WireFormat::SkipField(&in, in.ReadTag(), nullptr));
  }
  // The byte 0C is an end-group tag for field 1, which cannot start a field.
  io::CodedInputStream end_tag(reinterpret_cast<const uint8_t*>("\x0c"), 1);
  EXPECT_FALSE(WireFormat::SkipField(&end_tag, end_tag.ReadTag(), &unknown));

  // A message-set message is kept whole under the type id.
  const std::string item = Varint(3) + "xyz";
  // The input begins at the length prefix. The message tag is already behind the reader at this
  // point, and the type id 1234 is supplied separately.
  io::CodedInputStream set_input(reinterpret_cast<const uint8_t*>(item.data()),
                                 static_cast<int>(item.size()));
  UnknownFieldSet items;
  ASSERT_TRUE(WireFormat::SkipMessageSetField(&set_input, 1234, &items));
  EXPECT_EQ(items.field(0).number(), 1234);
  EXPECT_EQ(items.field(0).length_delimited(), "xyz");
  // The buffer has exactly the computed size, here ten bytes: two group tags, three for the type
  // id and five for the message. The end pointer checked below shows that the size calculation and
  // the writer agree.
  std::string written(WireFormat::ComputeUnknownMessageSetItemsSize(items), '\0');
  io::EpsCopyOutputStream stream(reinterpret_cast<uint8_t*>(&written[0]),
                                 static_cast<int>(written.size()), false);
  uint8_t* end = WireFormat::InternalSerializeUnknownMessageSetItemsToArray(
      items, reinterpret_cast<uint8_t*>(&written[0]), &stream);
  EXPECT_EQ(end, reinterpret_cast<uint8_t*>(&written[0]) + written.size());
  EXPECT_EQ(written, Item(1234, "xyz"));
}

TEST_F(WireFormatTest, GroupsInSkippedFieldsChargeTheRecursionBudget) {
  std::string deep;
  // Each pass wraps the previous string in another group, so the result is 101 nested groups made
  // of one-byte start and end tags, 202 bytes in all.
  for (int i = 0; i < 101; ++i) deep = Tag(1, 3) + deep + Tag(1, 4);
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(deep.data()),
                             static_cast<int>(deep.size()));
  UnknownFieldSet unknown;
  EXPECT_FALSE(WireFormat::SkipMessage(&input, &unknown));
  // Removing two bytes from each end strips the two outermost groups and leaves 99, which fits the
  // budget. The same shape passing here shows that depth was the cause of the failure above.
  const std::string ok = deep.substr(2, deep.size() - 4);
  io::CodedInputStream ok_input(reinterpret_cast<const uint8_t*>(ok.data()),
                                static_cast<int>(ok.size()));
  EXPECT_TRUE(WireFormat::SkipMessage(&ok_input, &unknown));
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
