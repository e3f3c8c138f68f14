/*
 * Checks that a weakly linked message acts as a plain byte buffer: what is parsed in comes back
 * from data() and from serialization unchanged, whether the input is flat or arrives in chunks.
 * Further tests cover merging, clearing and the default instance, then drive a ParseContext by
 * hand to show that parsing as a submessage stops at the length prefix.
 */
#include "orvane/kestrium/implicit_weak_message.h"

#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/parse_context.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

// Bytes that are not valid fields at all: a weak message keeps them anyway.
const std::string& Payload() {
  // The explicit length 4 keeps the trailing zero byte, which a plain literal would lose. The
  // payload is 4 + 7 + 100 + 4 = 115 bytes.
  static const std::string* payload = new std::string(
      std::string("\x08\x80\x80\x00", 4) +  // a non-minimal varint
      "\x12\x03" "abc" "\x0f\xff" + std::string(100, '\x07') + "tail");
  return *payload;
}

TEST(ImplicitWeakMessageTest, KeepsTheBytesVerbatim) {
  ImplicitWeakMessage flat;
  ASSERT_TRUE(flat.ParseFromString(Payload()));
  EXPECT_EQ(flat.data(), Payload());
  EXPECT_EQ(flat.ByteSizeLong(), Payload().size());
  EXPECT_EQ(flat.GetCachedSize(), static_cast<int>(Payload().size()));
  EXPECT_EQ(flat.SerializeAsString(), Payload());

  // Blocks of 1 to 17 bytes split the 115-byte payload across several reads; 1000 delivers it in
  // one.
  for (int block : {1, 7, 16, 17, 1000}) {
    io::ArrayInputStream input(Payload().data(),
                               static_cast<int>(Payload().size()), block);
    ImplicitWeakMessage streamed;
    ASSERT_TRUE(streamed.ParseFromZeroCopyStream(&input)) << block;
    EXPECT_EQ(streamed.SerializeAsString(), Payload()) << block;
  }

  ImplicitWeakMessage empty;
  EXPECT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.SerializeAsString(), "");
}

TEST(ImplicitWeakMessageTest, MergeAppendsAndClearEmpties) {
  ImplicitWeakMessage a, b;
  ASSERT_TRUE(a.ParseFromString("\x08\x01"));
  // MergeFromString appends where ParseFromString would clear first, so `a` ends with both byte
  // pairs.
  ASSERT_TRUE(a.MergeFromString("\x10\x02"));
  EXPECT_EQ(a.data(), "\x08\x01\x10\x02");
  ASSERT_TRUE(b.ParseFromString("\x18\x03"));
  b.CheckTypeAndMergeFrom(a);
  EXPECT_EQ(b.data(), "\x18\x03\x08\x01\x10\x02");
  b.Clear();
  EXPECT_EQ(b.ByteSizeLong(), 0u);
  EXPECT_EQ(ImplicitWeakMessage::default_instance().data(), "");
  EXPECT_EQ(ImplicitWeakMessage::default_instance().ByteSizeLong(), 0u);
}

TEST(ImplicitWeakMessageTest, AsASubmessageTakesOnlyItsLength) {
  // 0x0a is the tag of field 1, length-delimited, and 0x04 its length. The last two bytes belong
  // to the outer message and must be left unread.
  const std::string input = "\x0a\x04" "\x08\x01\x10\x02" "\x18\x03";
  const char* ptr;
  ParseContext ctx(100, false, &ptr, input);
  ASSERT_FALSE(ctx.Done(&ptr));
  uint32_t tag;
  ptr = ReadTag(ptr, &tag);
  Arena arena;
  auto* weak = Arena::Create<ImplicitWeakMessage>(&arena);
  ptr = ctx.ParseMessage(weak, ptr);
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(weak->data(), "\x08\x01\x10\x02");
  EXPECT_EQ(weak->GetArena(), &arena);
  std::string rest;
  ptr = UnknownGroupLiteParse(&rest, ptr, &ctx);
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(rest, "\x18\x03");
  // Too short an input for the submessage length fails.
  ImplicitWeakMessage truncated;
  const char* p2;
  // The prefix promises 9 bytes but only 2 follow.
  const std::string cut = "\x0a\x09" "\x08\x01";
  ParseContext ctx2(100, false, &p2, cut);
  ASSERT_FALSE(ctx2.Done(&p2));
  p2 = ReadTag(p2, &tag);
  EXPECT_EQ(ctx2.ParseMessage(&truncated, p2), nullptr);
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
