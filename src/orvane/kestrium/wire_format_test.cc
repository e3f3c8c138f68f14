#include "orvane/kestrium/wire_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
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
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Tag(int number, int wire_type) {
  return Varint((static_cast<uint64_t>(number) << 3) |
                static_cast<uint64_t>(wire_type));
}
std::string VarintField(int number, uint64_t v) {
  return Tag(number, 0) + Varint(v);
}
std::string LenField(int number, absl::string_view bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + std::string(bytes);
}
std::string GroupField(int number, absl::string_view body) {
  return Tag(number, 3) + std::string(body) + Tag(number, 4);
}
std::string Fixed64Field(int number, uint64_t v) {
  std::string out = Tag(number, 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// A message-set item with the type id and the message in the given order.
std::string Item(uint64_t type_id, absl::string_view message,
                 bool message_first = false) {
  const std::string id = VarintField(2, type_id);
  const std::string msg = LenField(3, message);
  return Tag(1, 3) + (message_first ? msg + id : id + msg) + Tag(1, 4);
}

// ---------------------------------------------------------------------------
// The two parse paths

class WireFormatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitWireTestMessages(); }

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
  message->Clear();
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  io::CodedInputStream input(&raw);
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
  EXPECT_FALSE(m.GetReflection()->HasField(m, Field(m, "color")));
  const UnknownFieldSet& unknown = m.GetUnknownFields();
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
  ASSERT_EQ(m.GetUnknownFields().field_count(), 1);
  EXPECT_EQ(m.GetUnknownFields().field(0).number(), 150);
}

TEST_F(WireFormatTest, TableMessageSetStoresKnownItemsAndKeepsOthers) {
  const std::string payload = VarintField(1, 42);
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
    EXPECT_EQ(static_cast<const WireSetItem&>(stored)._impl_.n_, 42);
    ASSERT_EQ(set.GetUnknownFields().field_count(), 1);
    EXPECT_EQ(set.GetUnknownFields().field(0).number(), 2000);
    EXPECT_EQ(set.GetUnknownFields().field(0).length_delimited(), "xyz");
  }
}

TEST_F(WireFormatTest, TableAndReflectionAgreeOnUnknownFieldsAndExtensions) {
  const std::string bytes = VarintField(1, 7) + VarintField(50, 300) +
                            VarintField(100, 5) + LenField(51, "abc") +
                            LenField(101, VarintField(1, 6)) +
                            VarintField(8, 99);
  WireMessage by_table, by_reflection;
  ASSERT_TRUE(ParseWithTable(bytes, &by_table));
  ASSERT_TRUE(ParseWithReflection(bytes, &by_reflection));
  EXPECT_EQ(by_table.SerializeAsString(), by_reflection.SerializeAsString());
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
