/*
 * Tests extension storage, parsing, merging, message sets and registration, mostly by comparing
 * exact wire bytes. Inputs are assembled by small builders that do not use the library's own
 * encoder, so a shared encoding mistake cannot hide. The `kestrium_test` messages supply
 * registered extensions, and bare numbers in the inputs refer to those registrations. `FillAll`
 * and `ExpectAll` are a matching pair: whatever copies, swaps or reparses a filled message is
 * checked by the second against the values set by the first. The storage tests work on bare sets
 * and read their internal state through a peer class.
 */
#include "orvane/kestrium/extension_set.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/extension_set_test_util.h"
#include "orvane/kestrium/message_lite_test_util.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Reads the storage state of a set.
class ExtensionSetTestPeer {
 public:
  // Tells the map mode from the flat array. The tests read the flat capacity below only while this
  // is false.
  static bool IsLarge(const ExtensionSet& set) { return set.is_large(); }
  static int FlatCapacity(const ExtensionSet& set) {
    return set.flat_capacity_;
  }
};

namespace {

using ::kestrium_test::TestChild;
using ::kestrium_test::TestExtendee;
using ::kestrium_test::TestMessage;
using ::kestrium_test::TestMessageSet;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace kt = ::kestrium_test;
using WFL = WireFormatLite;

// ============================================================================
// Wire-format builders
// ============================================================================

std::string Varint(uint64_t value) {
  // Emits seven bits per byte, lowest first, with the top bit set on all but the last. 300 gives
  // 0xAC 0x02: the low seven bits are 0x2C, marked to 0xAC, and 300 >> 7 is 2. Zero skips the loop
  // and still yields one byte.
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
// The number sits above three bits of wire type: `Tag(10, 0)` is the single byte 80, while
// `Tag(150, 3)` is 1203 and takes two bytes. Nothing is validated, which lets tests build bad
// tags.
std::string Tag(uint32_t number, int wire_type) {
  return Varint((uint64_t{number} << 3) | static_cast<uint32_t>(wire_type));
}
// A negative argument would be sign-extended to 64 bits and take ten bytes, as negative int32
// values do on the wire.
std::string VarintField(uint32_t number, uint64_t value) {
  return Tag(number, 0) + Varint(value);
}
// The length is taken from `bytes`, so a string literal with a zero byte inside would be cut at
// that byte; such data must be passed as a `std::string` with its size.
std::string LengthDelimited(uint32_t number, absl::string_view bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + std::string(bytes);
}
std::string Fixed32Field(uint32_t number, uint32_t value) {
  // Wire type 5 is four bytes, lowest first: 7 becomes 07 00 00 00. Shifting builds this order on
  // any host.
  std::string out = Tag(number, 5);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}
// A message-set item with its fields in the given order.
std::string Item(const std::vector<std::string>& fields) {
  // A message-set item is a group with number 1. The fields are joined as given, so callers can
  // swap, repeat, nest or leave out parts.
  std::string out = Tag(1, 3);
  for (const std::string& f : fields) out += f;
  return out + Tag(1, 4);
}

// The field numbers of a serialized message, in order (no groups).
std::vector<uint32_t> FieldNumbers(absl::string_view bytes) {
  // Walks the top level by tag and steps over each value without decoding it. It is meant for
  // well-formed serializer output and does not check for truncation.
  std::vector<uint32_t> numbers;
  size_t i = 0;
  // Reads one varint at `i` and moves `i` behind it; both the tag loop and the skipping below
  // depend on that side effect.
  auto varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0; i < bytes.size(); shift += 7) {
      const uint8_t b = static_cast<uint8_t>(bytes[i++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) break;
    }
    return v;
  };
  while (i < bytes.size()) {
    const uint64_t tag = varint();
    numbers.push_back(static_cast<uint32_t>(tag >> 3));
    switch (tag & 7) {
      case 0: varint(); break;
      case 1: i += 8; break;
      // `varint()` moves `i` past the length bytes, and the length is then added, so `i` lands
      // behind the payload.
      case 2: i += varint(); break;
      case 5: i += 4; break;
      // Group tags have no length to skip by, so the walk cannot go on. The failure is recorded
      // without ending the test, and the numbers found so far are returned.
      default: ADD_FAILURE() << "unexpected wire type"; return numbers;
    }
  }
  return numbers;
}

// Fills every extension of TestExtendee with non-default values.
void FillAll(TestExtendee* m) {
  // The values are picked to show encoding mistakes: negative numbers need sign extension or
  // ZigZag, and all-ones unsigned values must not turn negative. Any change here needs the same
  // change in `ExpectAll` and, if an extension is added, in the count of 28 in
  // `EveryKindRoundTrips`.
  m->SetExtension(kt::opt_int32, -5);
  m->SetExtension(kt::opt_int64, -(int64_t{1} << 40));
  m->SetExtension(kt::opt_uint32, 0xFFFFFFFFu);
  m->SetExtension(kt::opt_uint64, ~uint64_t{0});
  m->SetExtension(kt::opt_sint32, -7);
  m->SetExtension(kt::opt_sint64, int64_t{-9});
  m->SetExtension(kt::opt_fixed32, 0x12345678u);
  m->SetExtension(kt::opt_fixed64, uint64_t{0x1122334455667788});
  m->SetExtension(kt::opt_sfixed32, -3);
  m->SetExtension(kt::opt_sfixed64, int64_t{-4});
  // 1.5 and -2.25 have exact binary forms, so they can be compared with plain equality after a
  // round trip.
  m->SetExtension(kt::opt_float, 1.5f);
  m->SetExtension(kt::opt_double, -2.25);
  m->SetExtension(kt::opt_bool, true);
  m->SetExtension(kt::opt_enum, kt::SPARSE_C);
  m->SetExtension(kt::opt_string, "text");
  // The explicit size keeps the leading zero byte; without it the string would be empty.
  m->SetExtension(kt::opt_bytes, std::string("\0\xff", 2));
  m->MutableExtension(kt::opt_child)->set_value(11);
  m->MutableExtension(kt::opt_group)->set_value(12);
  // Repeated extensions are filled in both declared forms, packed and unpacked, and with elements
  // of different encoded sizes, such as 300, which needs two bytes.
  for (int v : {1, -2, 300}) m->AddExtension(kt::rep_int32, v);
  for (int v : {4, -5}) m->AddExtension(kt::packed_int32, v);
  for (int64_t v : {int64_t{-1}, int64_t{1} << 50}) {
    m->AddExtension(kt::packed_sint64, v);
  }
  for (uint32_t v : {7u, 8u}) m->AddExtension(kt::rep_fixed32, v);
  for (double v : {0.5, -1e300}) m->AddExtension(kt::packed_double, v);
  for (bool v : {true, false}) m->AddExtension(kt::rep_bool, v);
  for (kt::TestSparse v : {kt::SPARSE_A, kt::SPARSE_C}) {
    m->AddExtension(kt::packed_enum, v);
  }
  m->AddExtension(kt::rep_string, "x");
  *m->AddExtension(kt::rep_string) = "yz";
  // The two children set different fields, so elements that were mixed up or merged into one would
  // be noticed.
  m->AddExtension(kt::rep_child)->set_value(21);
  m->AddExtension(kt::rep_child)->set_text("22");
  m->AddExtension(kt::rep_group)->set_value(23);
}

// Expects exactly the values and element order that `FillAll` sets.
void ExpectAll(const TestExtendee& m) {
  EXPECT_EQ(m.GetExtension(kt::opt_int32), -5);
  EXPECT_EQ(m.GetExtension(kt::opt_int64), -(int64_t{1} << 40));
  EXPECT_EQ(m.GetExtension(kt::opt_uint32), 0xFFFFFFFFu);
  EXPECT_EQ(m.GetExtension(kt::opt_uint64), ~uint64_t{0});
  EXPECT_EQ(m.GetExtension(kt::opt_sint32), -7);
  EXPECT_EQ(m.GetExtension(kt::opt_sint64), -9);
  EXPECT_EQ(m.GetExtension(kt::opt_fixed32), 0x12345678u);
  EXPECT_EQ(m.GetExtension(kt::opt_fixed64), uint64_t{0x1122334455667788});
  EXPECT_EQ(m.GetExtension(kt::opt_sfixed32), -3);
  EXPECT_EQ(m.GetExtension(kt::opt_sfixed64), -4);
  EXPECT_EQ(m.GetExtension(kt::opt_float), 1.5f);
  EXPECT_EQ(m.GetExtension(kt::opt_double), -2.25);
  EXPECT_TRUE(m.GetExtension(kt::opt_bool));
  EXPECT_EQ(m.GetExtension(kt::opt_enum), kt::SPARSE_C);
  EXPECT_EQ(m.GetExtension(kt::opt_string), "text");
  EXPECT_EQ(m.GetExtension(kt::opt_bytes), std::string("\0\xff", 2));
  EXPECT_EQ(m.GetExtension(kt::opt_child).value(), 11);
  EXPECT_EQ(m.GetExtension(kt::opt_group).value(), 12);
  EXPECT_THAT(m.GetRepeatedExtension(kt::rep_int32), ElementsAre(1, -2, 300));
  EXPECT_THAT(m.GetRepeatedExtension(kt::packed_int32), ElementsAre(4, -5));
  EXPECT_THAT(m.GetRepeatedExtension(kt::packed_sint64),
              ElementsAre(-1, int64_t{1} << 50));
  EXPECT_THAT(m.GetRepeatedExtension(kt::rep_fixed32), ElementsAre(7u, 8u));
  EXPECT_THAT(m.GetRepeatedExtension(kt::packed_double),
              ElementsAre(0.5, -1e300));
  EXPECT_THAT(m.GetRepeatedExtension(kt::rep_bool), ElementsAre(true, false));
  EXPECT_THAT(m.GetRepeatedExtension(kt::packed_enum),
              ElementsAre(kt::SPARSE_A, kt::SPARSE_C));
  EXPECT_THAT(m.GetRepeatedExtension(kt::rep_string), ElementsAre("x", "yz"));
  // The size is asserted before the elements are read, because an index past the end would be
  // invalid. A failed assertion leaves only this function; the calling test goes on.
  ASSERT_EQ(m.ExtensionSize(kt::rep_child), 2);
  EXPECT_EQ(m.GetExtension(kt::rep_child, 0).value(), 21);
  EXPECT_EQ(m.GetExtension(kt::rep_child, 1).text(), "22");
  ASSERT_EQ(m.ExtensionSize(kt::rep_group), 1);
  EXPECT_EQ(m.GetExtension(kt::rep_group, 0).value(), 23);
}

// ============================================================================
// Values of every kind
// ============================================================================

class ExtensionSetArenaTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the storage: true puts messages on the arena, and a null arena means the
  // heap. Each test of this suite runs once in each mode.
  Arena* arena() { return GetParam() ? &arena_ : nullptr; }
  TestExtendee* NewExtendee() { return Arena::Create<TestExtendee>(arena()); }
  // Only heap messages are deleted. Those on the arena are freed together with it when the fixture
  // is destroyed, and deleting them here would free them twice.
  void Delete(TestExtendee* m) {
    if (arena() == nullptr) delete m;
  }

  Arena arena_;
};

// Sends one value of each kind through memory, bytes and back, in heap and arena mode. The set is
// checked before serializing, so a failing setter can be told from a failing parser.
TEST_P(ExtensionSetArenaTest, EveryKindRoundTrips) {
  TestExtendee* m = NewExtendee();
  FillAll(m);
  ExpectAll(*m);
  // `FillAll` sets 18 singular and 10 repeated extensions. A repeated one counts once, however
  // many elements it has.
  EXPECT_EQ(m->extensions().NumExtensions(), 28);

  const std::string bytes = m->SerializeAsString();
  ASSERT_FALSE(bytes.empty());
  TestExtendee* parsed = NewExtendee();
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  ExpectAll(*parsed);
  // Leftover unknown fields would mean that a value was not recognised on parsing, even though the
  // bytes would still come out again.
  EXPECT_TRUE(parsed->unknown_fields().empty());
  EXPECT_EQ(parsed->SerializeAsString(), bytes);
  // The computed size has to match the real output; a packed payload or submessage with a wrong
  // length would show up here.
  EXPECT_EQ(parsed->ByteSizeLong(), bytes.size());
  Delete(parsed);
  Delete(m);
}

// Reading must neither fail nor create anything. The expected 42, `SPARSE_B` and "hello" are the
// defaults of the extensions themselves, not zero values.
TEST_P(ExtensionSetArenaTest, AbsentExtensionsReadAsDefaults) {
  TestExtendee* m = NewExtendee();
  EXPECT_FALSE(m->HasExtension(kt::opt_int32));
  EXPECT_EQ(m->GetExtension(kt::opt_int32), 42);
  EXPECT_EQ(m->GetExtension(kt::opt_enum), kt::SPARSE_B);
  EXPECT_EQ(m->GetExtension(kt::opt_string), "hello");
  // Comparing addresses shows that an absent message reads as the shared default instance and that
  // no new object was made.
  EXPECT_EQ(&m->GetExtension(kt::opt_child), &TestChild::default_instance());
  EXPECT_TRUE(m->GetRepeatedExtension(kt::rep_string).empty());
  EXPECT_EQ(m->ExtensionSize(kt::rep_int32), 0);
  // Still empty after all the reads above, so no getter has inserted an entry.
  EXPECT_TRUE(m->extensions().IsEmpty());
  EXPECT_EQ(m->ByteSizeLong(), 0u);
  Delete(m);
}

TEST_P(ExtensionSetArenaTest, ClearedExtensionReadsAbsentAndKeepsStorage) {
  TestExtendee* m = NewExtendee();
  m->SetExtension(kt::opt_string, "abc");
  m->MutableExtension(kt::opt_child)->set_value(3);
  m->SetExtension(kt::opt_int32, 7);
  m->AddExtension(kt::rep_int32, 1);
  // The addresses are taken while the values are set, to be compared with what the set hands out
  // after clearing.
  const std::string* string_storage = m->MutableExtension(kt::opt_string);
  const TestChild* child_storage = m->MutableExtension(kt::opt_child);

  m->ClearExtension(kt::opt_string);
  m->ClearExtension(kt::opt_child);
  m->ClearExtension(kt::opt_int32);
  m->ClearExtension(kt::rep_int32);
  EXPECT_FALSE(m->HasExtension(kt::opt_string));
  EXPECT_FALSE(m->HasExtension(kt::opt_child));
  EXPECT_FALSE(m->HasExtension(kt::opt_int32));
  EXPECT_EQ(m->GetExtension(kt::opt_int32), 42);
  EXPECT_EQ(m->GetExtension(kt::opt_string), "hello");
  EXPECT_FALSE(m->GetExtension(kt::opt_child).has_value());
  // A cleared extension keeps its entry, so the two queries differ: `NumExtensions` counts only
  // present values and gives 0, while `IsEmpty` asks for entries and is false.
  EXPECT_EQ(m->extensions().NumExtensions(), 0);
  EXPECT_FALSE(m->extensions().IsEmpty());
  EXPECT_EQ(m->SerializeAsString(), "");

  // Setting again reuses the storage.
  EXPECT_EQ(m->MutableExtension(kt::opt_string), string_storage);
  // The string object is the old one, but its "abc" is gone, and it restarts empty and not from
  // the default "hello".
  EXPECT_EQ(*string_storage, "");
  EXPECT_EQ(m->MutableExtension(kt::opt_child), child_storage);
  EXPECT_TRUE(m->HasExtension(kt::opt_child));
  // The string and the child are present again; the int32 and the repeated int32 are still
  // cleared.
  EXPECT_EQ(m->extensions().NumExtensions(), 2);
  Delete(m);
}

// Follows one message extension through taking over, copying, releasing and clearing. The
// expectations are the same in both modes, so callers need not know where a set keeps its values.
TEST_P(ExtensionSetArenaTest, MessageOwnership) {
  TestExtendee* m = NewExtendee();
  Arena other_arena;

  // A heap message is taken over (by the arena, for an arena set).
  auto* heap_child = new TestChild();
  heap_child->set_value(1);
  m->SetAllocatedExtension(kt::opt_child, heap_child);
  // The same address shows that the heap message was adopted and not copied, even when the set
  // lives on an arena. The test must therefore not delete `heap_child`.
  EXPECT_EQ(&m->GetExtension(kt::opt_child), heap_child);

  // A message on another arena is copied onto the set's own.
  TestChild* foreign = Arena::Create<TestChild>(&other_arena);
  foreign->set_value(2);
  m->SetAllocatedExtension(kt::opt_child, foreign);
  // The set cannot keep a pointer to an object whose arena may be destroyed first, so it holds a
  // copy; `foreign` stays with `other_arena`.
  EXPECT_NE(&m->GetExtension(kt::opt_child), foreign);
  EXPECT_EQ(m->GetExtension(kt::opt_child).value(), 2);
  EXPECT_EQ(m->GetExtension(kt::opt_child).GetArena(), arena());

  // Release hands out a heap message the caller owns and drops the entry.
  TestChild* released = m->ReleaseExtension(kt::opt_child);
  ASSERT_NE(released, nullptr);
  // A null arena means the caller may delete the message. For an arena set this takes a heap copy,
  // since an object on an arena cannot be given away.
  EXPECT_EQ(released->GetArena(), nullptr);
  EXPECT_EQ(released->value(), 2);
  EXPECT_FALSE(m->HasExtension(kt::opt_child));
  // A second release finds nothing and returns null, so the caller cannot come to own the message
  // twice.
  EXPECT_EQ(m->ReleaseExtension(kt::opt_child), nullptr);
  delete released;

  // A cleared message is absent: nothing to release.
  m->MutableExtension(kt::opt_child)->set_value(5);
  m->ClearExtension(kt::opt_child);
  EXPECT_EQ(m->ReleaseExtension(kt::opt_child), nullptr);

  // Null clears.
  m->MutableExtension(kt::opt_child);
  m->SetAllocatedExtension(kt::opt_child, nullptr);
  EXPECT_FALSE(m->HasExtension(kt::opt_child));
  Delete(m);
}

// These helpers take a bare field number: 118 is `rep_child` and 117 is `rep_string`.
TEST_P(ExtensionSetArenaTest, RepeatedHelpers) {
  TestExtendee* m = NewExtendee();
  for (int i = 0; i < 3; ++i) m->AddExtension(kt::rep_child)->set_value(i);
  ExtensionSet& set = m->extensions();
  // The children hold 0, 1, 2 and become 2, 1, 0, so the last element, released next, has the
  // value 0.
  set.SwapElements(118, 0, 2);
  EXPECT_EQ(m->GetExtension(kt::rep_child, 0).value(), 2);
  MessageLite* last = set.ReleaseLast(118);
  EXPECT_EQ(static_cast<TestChild*>(last)->value(), 0);
  // As with singular messages, a released element belongs to the caller and is on the heap in both
  // modes.
  EXPECT_EQ(last->GetArena(), nullptr);
  delete last;
  // Drops the child with value 1 and leaves only the one with value 2. Unlike `ReleaseLast`, this
  // hands nothing back.
  set.RemoveLast(118);
  EXPECT_EQ(m->ExtensionSize(kt::rep_child), 1);

  m->AddExtension(kt::rep_string, "a");
  m->AddExtension(kt::rep_string, "b");
  set.SwapElements(117, 0, 1);
  EXPECT_THAT(m->GetRepeatedExtension(kt::rep_string), ElementsAre("b", "a"));
  set.RemoveLast(117);
  EXPECT_THAT(m->GetRepeatedExtension(kt::rep_string), ElementsAre("b"));
  Delete(m);
}

// `Bool()` yields false and true, and the name function turns them into readable "Heap" and
// "Arena" suffixes.
INSTANTIATE_TEST_SUITE_P(HeapAndArena, ExtensionSetArenaTest,
                         ::testing::Bool(), [](const auto& info) {
                           return info.param ? "Arena" : "Heap";
                         });

// ============================================================================
// Parsing
// ============================================================================

// Packed and unpacked encodings are both accepted for repeated scalars, in
// any mix, whatever the declaration says; serialization uses the declared
// form.
TEST(ExtensionSetParseTest, PackedAndUnpackedEncodingsAreBothAccepted) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<int32_t> unpacked_values;  // rep_int32 (110)
    std::vector<int32_t> packed_values;    // packed_int32 (111)
  };
  // The payload is 01 AC 02 02. The two-byte 300 in the middle makes sure elements are split by
  // varint ends and not by byte count.
  const std::string packed_payload = Varint(1) + Varint(300) + Varint(2);
  const Case cases[] = {
      {"packed payload into unpacked",
       LengthDelimited(110, packed_payload), {1, 300, 2}, {}},
      {"unpacked values into packed",
       VarintField(111, 5) + VarintField(111, 6), {}, {5, 6}},
      {"mixed, appended in order",
       VarintField(110, 9) + LengthDelimited(110, packed_payload) +
           VarintField(111, 7) + LengthDelimited(111, Varint(8)),
       {9, 1, 300, 2}, {7, 8}},
      {"empty packed payload", LengthDelimited(110, ""), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestExtendee m;
    ASSERT_TRUE(m.ParseFromString(c.input));
    EXPECT_THAT(m.GetRepeatedExtension(kt::rep_int32),
                ::testing::ElementsAreArray(c.unpacked_values));
    EXPECT_THAT(m.GetRepeatedExtension(kt::packed_int32),
                ::testing::ElementsAreArray(c.packed_values));
    // Accepting the other encoding must not leave a copy of the field among the unknown fields, or
    // it would be written twice.
    EXPECT_TRUE(m.unknown_fields().empty());
    std::string expected;
    // The expected output is rebuilt from the values, not from the input: 110 gets one tag per
    // element and 111 one payload for all.
    for (int32_t v : c.unpacked_values) expected += VarintField(110, v);
    // An empty packed field is left out altogether, so the last case is expected to serialize to
    // nothing.
    if (!c.packed_values.empty()) {
      std::string payload;
      for (int32_t v : c.packed_values) payload += Varint(v);
      expected += LengthDelimited(111, payload);
    }
    EXPECT_EQ(m.SerializeAsString(), expected);
  }
}

TEST(ExtensionSetParseTest, UnknownNumbersAndWrongWireTypesStayUnknown) {
  // Each input is well formed but is no value of a registered extension. The payload for 10 shows
  // that packing is accepted for repeated scalars only.
  const std::string inputs[] = {
      VarintField(150, 3),                 // in a range, not registered
      VarintField(5, 3),                   // outside the ranges
      Fixed32Field(10, 7),                 // int32 as fixed32
      LengthDelimited(10, Varint(1)),      // singular int32 as a payload
      VarintField(106, 1),                 // message as a varint
      Fixed32Field(102, 1),                // bool as fixed32
      VarintField(117, 1),                 // repeated string as a varint
      Tag(150, 3) + VarintField(1, 2) + Tag(150, 4),  // unknown group
  };
  for (const std::string& input : inputs) {
    TestExtendee m;
    ASSERT_TRUE(m.ParseFromString(input)) << absl::CEscape(input);
    EXPECT_EQ(m.extensions().NumExtensions(), 0);
    // The bytes are kept exactly, so a program that does not know a field can still pass it on
    // unchanged.
    EXPECT_EQ(m.unknown_fields(), input);
    EXPECT_EQ(m.SerializeAsString(), input);
  }
}

// Covers the three ways an enum arrives: singular, packed and unpacked repeated. A value outside
// the enum must be neither stored nor lost.
TEST(ExtensionSetParseTest, InvalidClosedEnumValuesGoToUnknownFields) {
  TestExtendee m;
  // 1 and 100 are values of the enum and 7 is not, so the payload has to be split: good elements
  // are kept in order around the rejected one.
  const std::string packed = Varint(1) + Varint(7) + Varint(100);
  ASSERT_TRUE(m.ParseFromString(VarintField(103, 5) + VarintField(103, 6) +
                                LengthDelimited(116, packed) +
                                VarintField(116, 9)));
  // The rejected 6 came later than the valid 5 but does not replace it.
  EXPECT_EQ(m.GetExtension(kt::opt_enum), kt::SPARSE_B);
  EXPECT_THAT(m.GetRepeatedExtension(kt::packed_enum),
              ElementsAre(kt::SPARSE_A, kt::SPARSE_C));
  // The 7 leaves its payload and is kept as a single varint field with the number 116. The
  // rejected values appear in the order they were parsed.
  EXPECT_EQ(m.unknown_fields(), VarintField(103, 6) + VarintField(116, 7) +
                                    VarintField(116, 9));
}

// The two children set different fields, so overwriting and merging give different results: a
// replaced child would have lost its value 1.
TEST(ExtensionSetParseTest, SingularValuesOverwriteAndMessagesMerge) {
  TestChild first;
  first.set_value(1);
  TestChild second;
  second.set_text("t");
  TestExtendee m;
  ASSERT_TRUE(m.ParseFromString(
      VarintField(10, 1) + VarintField(10, 2) +
      LengthDelimited(106, first.SerializeAsString()) +
      LengthDelimited(106, second.SerializeAsString()) +
      LengthDelimited(104, "a") + LengthDelimited(104, "bc")));
  EXPECT_EQ(m.GetExtension(kt::opt_int32), 2);
  EXPECT_EQ(m.GetExtension(kt::opt_child).value(), 1);
  EXPECT_EQ(m.GetExtension(kt::opt_child).text(), "t");
  EXPECT_EQ(m.GetExtension(kt::opt_string), "bc");
}

TEST(ExtensionSetParseTest, MalformedExtensionValuesFail) {
  // Each input starts with the tag of a registered extension, so the failure comes from reading
  // the value and not from the unknown-field path.
  const std::string cases[] = {
      Tag(10, 0) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",  // long varint
      Tag(17, 1) + "\x01\x02",                  // truncated fixed64
      Tag(104, 2) + Varint(10) + "abc",         // truncated string
      Tag(106, 2) + Varint(2) + Tag(1, 0),      // submessage cut short
      Tag(107, 3) + VarintField(1, 1),          // group without its end
      Tag(107, 3) + VarintField(1, 1) + Tag(108, 4),  // wrong end tag
      Tag(111, 2) + Varint(3) + "\x80\x80",     // packed varint cut short
      Tag(113, 2) + Varint(3) + "abc",          // packed fixed32, bad length
  };
  for (const std::string& input : cases) {
    TestExtendee m;
    EXPECT_FALSE(m.ParseFromString(input)) << absl::CEscape(input);
  }
}

// The two groups numbered 119 follow each other directly and are read as one run. The second is
// empty but still counts as an element, and both of its tags are written again.
TEST(ExtensionSetParseTest, GroupsRoundTrip) {
  TestExtendee m;
  const std::string input =
      Tag(107, 3) + VarintField(1, 4) + Tag(107, 4) + Tag(119, 3) +
      VarintField(1, 5) + Tag(119, 4) + Tag(119, 3) + Tag(119, 4);
  ASSERT_TRUE(m.ParseFromString(input));
  EXPECT_EQ(m.GetExtension(kt::opt_group).value(), 4);
  ASSERT_EQ(m.ExtensionSize(kt::rep_group), 2);
  EXPECT_EQ(m.GetExtension(kt::rep_group, 0).value(), 5);
  EXPECT_EQ(m.SerializeAsString(), input);
}

TEST(ExtensionSetParseTest, RequiredFieldsOfMessageExtensionsAreChecked) {
  TestExtendee m;
  // Only `big` is set, which leaves the required `id` missing inside the extension; the extendee
  // must notice this through its extension set.
  m.MutableExtension(kt::opt_required)->set_big(1);
  EXPECT_FALSE(m.IsInitialized());
  // The partial form skips the check for required fields, which is how bytes of an incomplete
  // message can be made at all.
  const std::string bytes = m.SerializePartialAsString();
  {
    // Captures the expected error so that its text can be checked. The inner block ends the
    // capture before the rest of the test runs.
    ScopedLogCapture capture;
    TestExtendee parsed;
    EXPECT_FALSE(parsed.ParseFromString(bytes));
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_THAT(capture.messages()[0],
                HasSubstr("kestrium_test.TestExtendee\" because it is "
                          "missing required fields"));
    // The same bytes parse when required fields are not enforced, so the failure above was not
    // caused by the encoding.
    EXPECT_TRUE(parsed.ParsePartialFromString(bytes));
  }
  m.MutableExtension(kt::opt_required)->set_id(1);
  EXPECT_TRUE(m.IsInitialized());
}

// ============================================================================
// Storage
// ============================================================================

TEST(ExtensionSetStorageTest, FlatArrayUpTo256ThenMap) {
  // A bare set with null descriptors is enough here, since only numbers and storage matter.
  ExtensionSet set;
  int expected_capacity = 0;
  for (int number = 1; number <= 300; ++number) {
    set.SetInt32(number, WFL::TYPE_INT32, number * 3, nullptr);
    if (number <= ExtensionSet::kMaximumFlatCapacity) {
      // The expected capacity grows only when the array is full: 1, then 4 at the 2nd number, 16
      // at the 5th, 64 at the 17th and 256 at the 65th. The 257th number switches to the map.
      if (number > expected_capacity) {
        expected_capacity = expected_capacity == 0 ? 1 : expected_capacity * 4;
      }
      ASSERT_FALSE(ExtensionSetTestPeer::IsLarge(set)) << number;
      ASSERT_EQ(ExtensionSetTestPeer::FlatCapacity(set), expected_capacity)
          << number;
    } else {
      ASSERT_TRUE(ExtensionSetTestPeer::IsLarge(set)) << number;
    }
  }
  // Numbers inserted out of order keep the order, in both modes.
  ExtensionSet reverse;
  // Counting down puts each new number in front of all existing ones, the opposite of the
  // appending done above.
  for (int number = 300; number >= 1; --number) {
    reverse.SetInt32(number, WFL::TYPE_INT32, number * 3, nullptr);
  }
  for (const ExtensionSet* s : {&set, &reverse}) {
    EXPECT_EQ(s->NumExtensions(), 300);
    for (int number = 1; number <= 300; ++number) {
      ASSERT_EQ(s->GetInt32(number, 0), number * 3);
    }
  }

  // Clearing works on the map mode too: entries read as absent, whatever storage is kept.
  set.Clear();
  EXPECT_EQ(set.NumExtensions(), 0);
  EXPECT_FALSE(set.Has(1));
  EXPECT_FALSE(set.Has(300));
  // 5 held 15 before the clear, so getting the passed default shows that the old value is not
  // read.
  EXPECT_EQ(set.GetInt32(5, -1), -1);
  EXPECT_EQ(set.ByteSize(), 0u);
  // Setting one number again must bring back only that one and not the other 299.
  set.SetInt32(300, WFL::TYPE_INT32, 1, nullptr);
  EXPECT_EQ(set.NumExtensions(), 1);
  EXPECT_EQ(set.GetInt32(300, 0), 1);
}

// Extensions are written in number order between the regular fields, in the
// flat and in the map mode.
TEST(ExtensionSetStorageTest, SerializesInNumberOrderAmongFields) {
  // The second round adds 300 extensions, which together with the five below exceeds 256 and
  // forces the map.
  for (int extra : {0, 300}) {
    SCOPED_TRACE(extra);
    TestExtendee m;
    for (int i = 0; i < extra; ++i) {
      m.extensions().SetInt32(1000 + i, WFL::TYPE_INT32, i, nullptr);
    }
    // The setters are called out of number order, and the regular fields 1 and 30 fall before and
    // between extensions, so the writer has to interleave the two sources.
    m.SetExtension(kt::opt_double, 1.0);   // 101
    m.SetExtension(kt::opt_int64, 2);      // 11
    m.set_b(3);                            // 30
    m.SetExtension(kt::opt_sfixed64, 4);   // 19
    m.set_a(5);                            // 1
    m.AddExtension(kt::packed_int32, 6);   // 111
    m.SetExtension(kt::opt_int32, 7);      // 10
    std::vector<uint32_t> numbers = FieldNumbers(m.SerializeAsString());
    // Two regular fields and five extensions, plus the extras. The extras start at 1000, so they
    // all follow the first seven numbers, and cutting to seven loses nothing of interest.
    ASSERT_EQ(numbers.size(), 7u + extra);
    numbers.resize(7);
    EXPECT_THAT(numbers, ElementsAre(1, 10, 11, 19, 30, 101, 111));
  }
}

// ============================================================================
// Merging and swapping
// ============================================================================

TEST(ExtensionSetMergeTest, MergeOverwritesAppendsAndMerges) {
  TestExtendee to;
  to.SetExtension(kt::opt_int32, 1);
  to.AddExtension(kt::rep_int32, 1);
  to.MutableExtension(kt::opt_child)->set_value(1);
  to.SetExtension(kt::opt_string, "old");
  TestExtendee from;
  from.SetExtension(kt::opt_int32, 2);
  from.AddExtension(kt::rep_int32, 2);
  from.MutableExtension(kt::opt_child)->set_text("t");
  from.SetExtension(kt::opt_string, "new");
  from.SetExtension(kt::opt_bool, true);
  from.SetExtension(kt::opt_uint64, 9);
  // The entry is still in the source set but marked cleared. Copying it would make an absent value
  // present in the target.
  from.ClearExtension(kt::opt_uint64);  // cleared ones are not merged

  to.MergeFrom(from);
  EXPECT_EQ(to.GetExtension(kt::opt_int32), 2);
  EXPECT_THAT(to.GetRepeatedExtension(kt::rep_int32), ElementsAre(1, 2));
  EXPECT_EQ(to.GetExtension(kt::opt_child).value(), 1);
  EXPECT_EQ(to.GetExtension(kt::opt_child).text(), "t");
  EXPECT_EQ(to.GetExtension(kt::opt_string), "new");
  EXPECT_TRUE(to.GetExtension(kt::opt_bool));
  EXPECT_FALSE(to.HasExtension(kt::opt_uint64));

  // Into an empty message, from every kind.
  TestExtendee all;
  FillAll(&all);
  TestExtendee empty;
  empty.MergeFrom(all);
  ExpectAll(empty);
}

// Pointers can be exchanged freely only between sets that share an arena or are both on the heap;
// otherwise values must be copied. The pairs cover two arenas, an arena with the heap in both
// directions, and one shared arena.
TEST(ExtensionSetMergeTest, SwapAndMergeAcrossArenas) {
  Arena arena1;
  Arena arena2;
  struct Pair {
    Arena* first;
    Arena* second;
  };
  for (Pair p : {Pair{&arena1, &arena2}, Pair{&arena1, nullptr},
                 Pair{nullptr, &arena2}, Pair{&arena1, &arena1}}) {
    TestExtendee* a = Arena::Create<TestExtendee>(p.first);
    TestExtendee* b = Arena::Create<TestExtendee>(p.second);
    FillAll(a);
    // `b` gets values that `FillAll` does not use: 99 instead of -5, and `opt_required`, which `a`
    // lacks. Either one left on the wrong side is then visible.
    b->SetExtension(kt::opt_int32, 99);
    b->MutableExtension(kt::opt_required)->set_id(3);

    a->Swap(b);
    // Checks content first and arenas further below, because a swap of raw pointers would pass
    // this check and still leave values on the wrong arena.
    ExpectAll(*b);
    EXPECT_EQ(a->GetExtension(kt::opt_int32), 99);
    EXPECT_EQ(a->GetExtension(kt::opt_required).id(), 3);
    EXPECT_FALSE(a->HasExtension(kt::opt_child));
    EXPECT_FALSE(b->HasExtension(kt::opt_required));
    // Each side's values live on its own arena.
    EXPECT_EQ(a->GetExtension(kt::opt_required).GetArena(), p.first);
    EXPECT_EQ(b->GetExtension(kt::opt_child).GetArena(), p.second);
    EXPECT_EQ(b->GetExtension(kt::rep_child, 0).GetArena(), p.second);

    // Merging into a third message on the first arena copies from `b`, whose values live on the
    // second.
    TestExtendee* c = Arena::Create<TestExtendee>(p.first);
    c->MergeFrom(*b);
    ExpectAll(*c);
    EXPECT_EQ(c->GetExtension(kt::opt_child).GetArena(), p.first);

    // Messages made without an arena belong to the test; the others go with their arena.
    if (p.first == nullptr) {
      delete a;
      delete c;
    }
    if (p.second == nullptr) delete b;
  }
}

// `a` is not on an arena, while `b` is on the heap in one round and on an arena in the other, so
// the one-extension swap is run with and without a change of owner.
TEST(ExtensionSetMergeTest, SwapExtensionMovesOneExtension) {
  Arena arena;
  for (Arena* other_arena : {static_cast<Arena*>(nullptr), &arena}) {
    TestExtendee a;
    TestExtendee* b = Arena::Create<TestExtendee>(other_arena);
    a.MutableExtension(kt::opt_child)->set_value(1);
    a.SetExtension(kt::opt_int32, 5);
    b->SetExtension(kt::opt_int32, 6);
    const MessageLite* extendee = &TestExtendee::default_instance();

    // 106 is `opt_child`, which only `a` has. Swapping with an absent extension moves it, and the
    // message must end up on the receiver's arena.
    a.extensions().SwapExtension(extendee, &b->extensions(), 106);
    EXPECT_FALSE(a.HasExtension(kt::opt_child));
    EXPECT_EQ(b->GetExtension(kt::opt_child).value(), 1);
    EXPECT_EQ(b->GetExtension(kt::opt_child).GetArena(), other_arena);

    // 10 is `opt_int32`, present on both sides; 5 and 6 change places.
    a.extensions().SwapExtension(extendee, &b->extensions(), 10);
    EXPECT_EQ(a.GetExtension(kt::opt_int32), 6);
    EXPECT_EQ(b->GetExtension(kt::opt_int32), 5);
    if (other_arena == nullptr) delete b;
  }
}

// ============================================================================
// Message sets
// ============================================================================

TEST(ExtensionSetMessageSetTest, ItemsInEitherOrderParse) {
  TestChild child;
  child.set_value(7);
  const std::string payload = child.SerializeAsString();
  // The orders take different routes in the parser: with the id first the message is read in
  // place, otherwise its bytes are held until the id arrives. Both must give the same message.
  const std::string orders[] = {
      Item({VarintField(2, 1000), LengthDelimited(3, payload)}),
      Item({LengthDelimited(3, payload), VarintField(2, 1000)}),
      // Later duplicates are skipped; other fields are kept as unknown.
      Item({LengthDelimited(3, payload), VarintField(2, 1000),
            VarintField(2, 1001), LengthDelimited(3, "junk")}),
  };
  for (const std::string& input : orders) {
    TestMessageSet m;
    ASSERT_TRUE(m.ParseFromString(input));
    EXPECT_EQ(m.GetExtension(kt::set_child).value(), 7);
    EXPECT_FALSE(m.HasExtension(kt::set_message));
    EXPECT_TRUE(m.unknown_fields().empty());
    // Whatever the input order, the output has the type id first and no duplicates.
    EXPECT_EQ(m.SerializeAsString(), orders[0]);
  }
}

// Neither order may lose an item of unknown type. It is kept as a length-delimited field whose
// number is the type id, without the item group around it.
TEST(ExtensionSetMessageSetTest, UnregisteredTypeIdsStayUnknownUnderTheirNumber) {
  for (bool message_first : {false, true}) {
    const std::string fields[] = {VarintField(2, 5000),
                                  LengthDelimited(3, "\x08\x01")};
    TestMessageSet m;
    ASSERT_TRUE(m.ParseFromString(
        message_first ? Item({fields[1], fields[0]})
                      : Item({fields[0], fields[1]})));
    EXPECT_EQ(m.unknown_fields(), LengthDelimited(5000, "\x08\x01"));
    EXPECT_EQ(m.extensions().NumExtensions(), 0);
  }
}

TEST(ExtensionSetMessageSetTest, TypeIdsNoFieldCanCarryFailTheParse) {
  // 0 is no field number, 536870912 is 2^29 and so one above the largest, and all ones would look
  // like -1 if it were narrowed before the check.
  for (uint64_t type_id : {uint64_t{0}, uint64_t{536870912}, ~uint64_t{0}}) {
    for (bool message_first : {false, true}) {
      const std::string fields[] = {VarintField(2, type_id),
                                    LengthDelimited(3, "")};
      TestMessageSet m;
      EXPECT_FALSE(m.ParseFromString(
          message_first ? Item({fields[1], fields[0]})
                        : Item({fields[0], fields[1]})))
          << type_id;
      // The parse fails before anything is stored, in both orders.
      EXPECT_TRUE(m.unknown_fields().empty());
    }
  }
  // The largest field number is fine.
  TestMessageSet m;
  EXPECT_TRUE(m.ParseFromString(
      Item({VarintField(2, 536870911), LengthDelimited(3, "")})));
  // 2^29 - 1 is accepted, and since no extension is registered there, the item stays unknown. Its
  // empty message is kept as a field of length 0.
  EXPECT_EQ(m.unknown_fields(), LengthDelimited(536870911, ""));
}

// Fields of an item besides its type id and message are handled as fields
// of the message set, except nested items: kept as unknown fields they would
// turn into items (here one whose message does not parse) when the output is
// parsed again.
TEST(ExtensionSetMessageSetTest, NestedItemsAreSkipped) {
  // The nested item names a registered type, 1000, but its message byte is no complete field.
  // Parsing it at any time would fail, so it only goes unnoticed if it is dropped.
  const std::string nested =
      Item({VarintField(2, 1000), LengthDelimited(3, "\x01")});
  TestMessageSet m;
  // The nested item stands between the outer id and the outer message. The message must still be
  // paired with 984, so skipping must not disturb the state of the outer item.
  ASSERT_TRUE(m.ParseFromString(Item({VarintField(2, 984), nested,
                                      LengthDelimited(3, "\x08\x07"),
                                      VarintField(1002, 5)})));
  EXPECT_EQ(m.GetExtension(kt::set_int32), 5);
  EXPECT_FALSE(m.HasExtension(kt::set_child));
  // Only the outer item is kept, under its type id, because 984 is not registered; no trace of the
  // nested one remains.
  EXPECT_EQ(m.unknown_fields(), LengthDelimited(984, "\x08\x07"));
  ScopedLogCapture capture;  // set_int32 is not a valid item
  TestMessageSet again;
  ASSERT_TRUE(again.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(again.SerializeAsString(), m.SerializeAsString());
  // A nested item that is not closed still fails the parse.
  EXPECT_FALSE(m.ParseFromString(
      Item({VarintField(2, 984), Tag(1, 3) + VarintField(2, 5)})));
}

TEST(ExtensionSetMessageSetTest, BadItemsFail) {
  TestChild child;
  child.set_value(1);
  // The byte 0x08 is a tag whose value is missing. It is tried in both orders because held bytes
  // and bytes read in place are parsed by different code, and each has to report the failure.
  const std::string cases[] = {
      Tag(1, 3) + VarintField(2, 1000),                       // no end tag
      Tag(1, 3) + VarintField(2, 1000) + Tag(2, 4),           // wrong end tag
      Item({LengthDelimited(3, "\x08"), VarintField(2, 1000)}),  // bad payload
      Item({VarintField(2, 1000), LengthDelimited(3, "\x08")}),
  };
  for (const std::string& input : cases) {
    TestMessageSet m;
    EXPECT_FALSE(m.ParseFromString(input)) << absl::CEscape(input);
  }
}

TEST(ExtensionSetMessageSetTest, SerializesItemsAndInvalidExtensionsAsFields) {
  TestMessageSet m;
  m.MutableExtension(kt::set_child)->set_value(3);
  m.MutableExtension(kt::set_message)->set_id(4);
  // The expected bytes are built by hand from the two children: one item for each extension, in
  // number order, with the type id before the message.
  const std::string items =
      Item({VarintField(2, 1000),
            LengthDelimited(3, m.GetExtension(kt::set_child)
                                   .SerializeAsString())}) +
      Item({VarintField(2, 1001),
            LengthDelimited(3, m.GetExtension(kt::set_message)
                                   .SerializeAsString())});
  EXPECT_EQ(m.SerializeAsString(), items);
  EXPECT_EQ(m.ByteSizeLong(), items.size());

  // An int32 cannot be an item, because an item carries a message. It is still written, as an
  // ordinary field, and the problem is logged and does not fail the call.
  m.SetExtension(kt::set_int32, 5);
  ScopedLogCapture capture;
  EXPECT_EQ(m.SerializeAsString(), items + VarintField(1002, 5));
  // Only the presence of the message is checked, since serializing may log it more than once.
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("Invalid message set extension."));

  TestMessageSet parsed;
  // The mixed output can be read back: the parser takes items and plain extension fields in the
  // same message set.
  ASSERT_TRUE(parsed.ParseFromString(items + VarintField(1002, 5)));
  EXPECT_EQ(parsed.GetExtension(kt::set_message).id(), 4);
  EXPECT_EQ(parsed.GetExtension(kt::set_int32), 5);
}

// ============================================================================
// Registration
// ============================================================================

TEST(ExtensionSetRegistrationTest, ShouldRegisterAtThisTime) {
  // The list holds addresses of pointers, so there are two ways to be absent: the pointer found
  // there is null, as with `missing`, or the address itself is null, as in the last check.
  static const void* const linked = &TestChild::default_instance();
  static const void* const missing = nullptr;
  // The result is true when "everything listed is present" equals the flag. An empty list counts
  // as fully present, so it gives true for true and false for false; one missing entry turns both
  // answers round.
  EXPECT_TRUE(ExtensionSet::ShouldRegisterAtThisTime({}, true));
  EXPECT_FALSE(ExtensionSet::ShouldRegisterAtThisTime({}, false));
  EXPECT_TRUE(ExtensionSet::ShouldRegisterAtThisTime({&linked}, true));
  EXPECT_FALSE(
      ExtensionSet::ShouldRegisterAtThisTime({&linked, &missing}, true));
  EXPECT_TRUE(
      ExtensionSet::ShouldRegisterAtThisTime({&linked, &missing}, false));
  EXPECT_TRUE(ExtensionSet::ShouldRegisterAtThisTime({nullptr}, false));
}

// A death test runs its statement in a child process, so the failed registrations do not affect
// later tests in this one.
TEST(ExtensionSetRegistrationDeathTest, ConflictsAndMisuseAreFatal) {
  const MessageLite* extendee = &TestExtendee::default_instance();
  // `opt_int32` is registered already, so registering it again takes the same type and number
  // twice.
  EXPECT_DEATH(kt::opt_int32.Register(),
               "Multiple extension registrations for type "
               "\"kestrium_test.TestExtendee\", field number 10\\.");
  // The plain call is for types that need nothing more than their number. Enums, messages and
  // groups have calls of their own that take the extra data, and each call rejects types meant for
  // another.
  EXPECT_DEATH(ExtensionSet::RegisterExtension(extendee, 500,
                                               WFL::TYPE_ENUM, false, false),
               "Check failed: type != WireFormatLite::TYPE_ENUM");
  EXPECT_DEATH(ExtensionSet::RegisterExtension(
                   extendee, 500, WFL::TYPE_MESSAGE, false, false),
               "Check failed: type != WireFormatLite::TYPE_MESSAGE");
  EXPECT_DEATH(ExtensionSet::RegisterExtension(extendee, 500,
                                               WFL::TYPE_GROUP, false, false),
               "Check failed: type != WireFormatLite::TYPE_GROUP");
  EXPECT_DEATH(ExtensionSet::RegisterEnumExtension(
                   extendee, 500, WFL::TYPE_INT32, false, false, nullptr),
               "Check failed: type == WireFormatLite::TYPE_ENUM");
  EXPECT_DEATH(
      ExtensionSet::RegisterMessageExtension(
          extendee, 500, WFL::TYPE_INT32, false, false,
          &TestChild::default_instance(), nullptr, LazyAnnotation::kUndefined),
      "Check failed: type == WireFormatLite::TYPE_MESSAGE \\|\\| type == "
      "WireFormatLite::TYPE_GROUP");
}

// An accessor of another shape would misread the stored value.
TEST(ExtensionSetDeathTest, UsingAnExtensionWithAnotherTypeIsFatal) {
  // The entry is a singular int32. The first misuse differs only in being repeated, the second in
  // its type.
  ExtensionSet set;
  set.SetInt32(10, WFL::TYPE_INT32, 1, nullptr);
  EXPECT_DEATH(set.AddInt32(10, WFL::TYPE_INT32, false, 2, nullptr),
               "extension 10 used with another type");
  EXPECT_DEATH(set.MutableString(10, WFL::TYPE_STRING, nullptr),
               "extension 10 used with another type");
  // Number 11 was never set, so there is no list to index; the message names that case instead of
  // reading a value.
  EXPECT_DEATH(set.GetRepeatedInt32(11, 0),
               "Index out-of-bounds \\(field is empty\\)\\.");
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
