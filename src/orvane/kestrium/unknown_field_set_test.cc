/*
 * Exercises the set through its public interface: encoding and parsing by several routes,
 * rejecting malformed bytes, deleting, merging, measuring and living in message metadata. Each
 * test builds its own sets. Two of them start from FillAllTypes, whose five top-level fields sit
 * at indexes 0 to 4 under numbers 1 to 5, and Numbers reduces a set to its top-level field numbers
 * so that order can be compared directly.
 */
#include "orvane/kestrium/unknown_field_set.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/metadata_lite.h"

namespace orvane {
namespace kestrium {
namespace {

std::vector<int> Numbers(const UnknownFieldSet& set) {
  std::vector<int> numbers;
  for (int i = 0; i < set.field_count(); ++i) {
    numbers.push_back(set.field(i).number());
  }
  return numbers;
}

// A set with one field of every type, a nested group included.
void FillAllTypes(UnknownFieldSet* set) {
  // 150 needs two varint bytes: its low seven bits, 22, with the continuation bit give 0x96, and
  // then 0x01 follows.
  set->AddVarint(1, 150);
  set->AddFixed32(2, 0xdeadbeef);
  set->AddFixed64(3, 0x0123456789abcdefULL);
  set->AddLengthDelimited(4, "hello");
  UnknownFieldSet* group = set->AddGroup(5);
  // All 64 bits set makes the longest varint, ten bytes.
  group->AddVarint(6, ~uint64_t{0});
  // A length of 300 needs a two-byte prefix, so the string field takes 1 + 2 + 300 = 303 bytes and
  // group 7 around it 305.
  group->AddGroup(7)->AddLengthDelimited(8, std::string(300, 'z'));
}

TEST(UnknownFieldSetTest, SerializeParseRoundTripKeepsOrderAndValues) {
  UnknownFieldSet set;
  FillAllTypes(&set);
  set.AddVarint(1, 7);  // numbers may repeat
  std::string bytes;
  ASSERT_TRUE(set.SerializeToString(&bytes));
  // By hand: 3 + 5 + 9 + 7 for fields 1 to 4, 2 + 11 + 305 for group 5 and 2 for the repeated
  // field 1, 344 bytes in all.
  EXPECT_EQ(bytes.size(), set.ByteSize());
  // The start of the encoding, written out by hand.
  EXPECT_EQ(bytes.substr(0, 8),
            std::string("\x08\x96\x01\x15\xef\xbe\xad\xde", 8));

  // Flat, through a coded stream, and through a stream of tiny buffers.
  UnknownFieldSet flat, coded, streamed;
  ASSERT_TRUE(flat.ParseFromString(bytes));
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int>(bytes.size()));
  ASSERT_TRUE(coded.ParseFromCodedStream(&input));
  // Blocks of 3 bytes split the 9-byte fixed64 field and both longer payloads across buffers.
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()), 3);
  ASSERT_TRUE(streamed.ParseFromZeroCopyStream(&raw));
  for (const UnknownFieldSet* parsed : {&flat, &coded, &streamed}) {
    std::string again;
    ASSERT_TRUE(parsed->SerializeToString(&again));
    EXPECT_EQ(again, bytes);
    EXPECT_THAT(Numbers(*parsed), ::testing::ElementsAre(1, 2, 3, 4, 5, 1));
    // Walks group 5 at index 4, group 7 at index 1 inside it, then the string at index 0.
    EXPECT_EQ(parsed->field(4).group().field(1).group().field(0)
                  .length_delimited(),
              std::string(300, 'z'));
  }

  absl::Cord cord;
  ASSERT_TRUE(set.SerializeToCord(&cord));
  EXPECT_EQ(std::string(cord), bytes);
  std::string via_coded;
  {
    // The inner scope destroys both streams before via_coded is compared.
    io::StringOutputStream out(&via_coded);
    io::CodedOutputStream coded_out(&out);
    ASSERT_TRUE(set.SerializeToCodedStream(&coded_out));
  }
  EXPECT_EQ(via_coded, bytes);
}

TEST(UnknownFieldSetTest, MalformedInputFails) {
  // Explicit lengths keep the zero byte that would otherwise end the literal, and "abc" is a
  // separate literal because its letters would be read as more hex digits of \x05.
  const std::string inputs[] = {
      std::string("\x0e\x01", 2),          // wire type 6
      std::string("\x0f\x01", 2),          // wire type 7
      std::string("\x00\x01", 2),          // 0 tag, then more bytes
      std::string("\x02\x01", 2),          // field number 0
      std::string("\x0b\x14", 2),          // group 1 closed by number 2
      std::string("\x0b\x08\x01", 3),      // group never closed
      std::string("\x12\x05" "abc", 5),    // length past the end
      std::string("\x0c", 1),              // stray end-group
  };
  for (const std::string& input : inputs) {
    UnknownFieldSet set;
    EXPECT_FALSE(set.ParseFromString(input)) << testing::PrintToString(input);
  }
  // Through a coded stream a stray end-group tag ends the fields and is
  // left for the caller to check; a malformed field leaves the set as it
  // was.
  UnknownFieldSet set;
  set.AddVarint(9, 9);
  const std::string ended = std::string("\x08\x01\x0c", 3);
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(ended.data()), 3);
  ASSERT_TRUE(set.MergeFromCodedStream(&input));
  // 0x0c is number 1 with wire type 4, an end-group tag with no open group.
  EXPECT_TRUE(input.LastTagEquals(0x0c));
  EXPECT_THAT(Numbers(set), ::testing::ElementsAre(9, 1));
  // Field 1 is well formed here and only the next tag, of wire type 6, is bad, so the check below
  // shows that nothing is kept from a partly good input.
  io::CodedInputStream bad(reinterpret_cast<const uint8_t*>("\x08\x01\x0e"), 3);
  EXPECT_FALSE(set.MergeFromCodedStream(&bad));
  EXPECT_THAT(Numbers(set), ::testing::ElementsAre(9, 1));
}

TEST(UnknownFieldSetTest, DeepGroupNestingIsBounded) {
  std::string deep;
  // Each turn wraps the bytes in a start and an end tag of group 1, giving 101 nested levels.
  for (int i = 0; i < 101; ++i) deep = "\x0b" + deep + "\x0c";
  UnknownFieldSet set;
  EXPECT_FALSE(set.ParseFromString(deep));
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(deep.data()),
                             static_cast<int>(deep.size()));
  EXPECT_FALSE(set.ParseFromCodedStream(&input));
  // Without the outermost pair of tags 100 levels remain, which is still accepted.
  EXPECT_TRUE(set.ParseFromString(deep.substr(1, deep.size() - 2)));
}

TEST(UnknownFieldSetTest, DeletingKeepsTheOrderOfTheRest) {
  UnknownFieldSet set;
  for (int n : {5, 7, 5, 9}) set.AddLengthDelimited(n, std::to_string(n));
  set.DeleteByNumber(5);
  EXPECT_THAT(Numbers(set), ::testing::ElementsAre(7, 9));
  // The value must move along with its number when the list is compacted.
  EXPECT_EQ(set.field(1).length_delimited(), "9");

  UnknownFieldSet range;
  for (int n = 1; n <= 6; ++n) range.AddGroup(n)->AddVarint(1, n);
  // Removes indexes 1 to 3, which hold numbers 2, 3 and 4.
  range.DeleteSubrange(1, 3);
  EXPECT_THAT(Numbers(range), ::testing::ElementsAre(1, 5, 6));
  // A start equal to the field count is allowed as long as nothing is removed.
  range.DeleteSubrange(3, 0);
  EXPECT_EQ(range.field_count(), 3);
}

TEST(UnknownFieldSetTest, MergeCopiesDeeplyAndMovesOnDestroy) {
  UnknownFieldSet a, b;
  FillAllTypes(&a);
  b.AddVarint(10, 1);
  b.MergeFrom(a);
  // Changes a's string and group after the merge; b would show it if the two sets shared them.
  a.mutable_field(3)->set_length_delimited("changed");
  a.mutable_field(4)->mutable_group()->Clear();
  // Indexes in b are one higher than in a, because number 10 was added first.
  EXPECT_EQ(b.field(4).length_delimited(), "hello");
  EXPECT_EQ(b.field(5).group().field_count(), 2);

  b.MergeFrom(b);  // doubling itself
  EXPECT_EQ(b.field_count(), 12);

  UnknownFieldSet c;
  c.AddFixed32(20, 2);
  // c already holds a field, so this takes the appending path and not the swap: 1 + 12 = 13
  // fields.
  c.MergeFromAndDestroy(&b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.field_count(), 13);

  c.Swap(&b);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(b.field_count(), 13);

  // b is now 20, 10, 1, 2, 3, 4, ...: copy its field numbered 4.
  ASSERT_EQ(b.field(5).number(), 4);
  // It shares b's string without owning it, so it must not be read after b.Clear() below.
  UnknownField copy_source = b.field(5);  // a shallow view of b's field
  UnknownFieldSet d;
  d.AddField(copy_source);
  b.Clear();
  EXPECT_EQ(d.field(0).length_delimited(), "hello");
}

TEST(UnknownFieldSetTest, SpaceUsedGrowsWithContents) {
  UnknownFieldSet set;
  const size_t empty = set.SpaceUsedLong();
  // The first fields are stored inside the object, so an empty set uses nothing beyond its own
  // size.
  EXPECT_EQ(empty, sizeof(UnknownFieldSet));
  set.AddLengthDelimited(1, std::string(1000, 'x'));
  EXPECT_GE(set.SpaceUsedLong(), empty + 1000);
}

TEST(UnknownFieldSetTest, LivesInTheMetadataOfAMessage) {
  for (bool on_arena : {false, true}) {
    Arena arena;
    internal::InternalMetadata metadata(on_arena ? &arena : nullptr);
    // Nothing has been added yet, so the shared default instance is what gets read.
    EXPECT_TRUE(metadata
                    .unknown_fields<UnknownFieldSet>(
                        &UnknownFieldSet::default_instance)
                    .empty());
    UnknownFieldSet other;
    other.AddVarint(3, 4);
    UnknownFieldSet::MergeToInternalMetadata(other, &metadata);
    // Creating the set inside the metadata must not lose track of the arena.
    EXPECT_EQ(metadata.arena(), on_arena ? &arena : nullptr);
    EXPECT_EQ(metadata
                  .unknown_fields<UnknownFieldSet>(
                      &UnknownFieldSet::default_instance)
                  .field(0)
                  .varint(),
              4u);
    metadata.Delete<UnknownFieldSet>();
  }
}

TEST(UnknownFieldSetDeathTest, WrongTypeAccessIsFatal) {
  UnknownFieldSet set;
  set.AddVarint(1, 1);
  EXPECT_DEATH(set.field(0).length_delimited(), "Check failed");
  // Number 0 is refused before any field is built.
  EXPECT_DEATH(set.AddVarint(0, 1), "invalid field number 0");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
