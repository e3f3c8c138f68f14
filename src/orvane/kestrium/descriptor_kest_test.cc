// Tests of the generated classes of descriptor.kest and cpp_features.kest:
// byte-exact parsing and serialization, required fields, nesting limits,
// copies, swaps and arenas, enum helpers, and the embedded file
// descriptions.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lets the tests write wire data in readable groups: the spaces are dropped, so "0a 01 61" becomes
// three bytes. Everything else must be pairs of hex digits.
std::string Bytes(absl::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  return absl::HexStringToBytes(compact);
}

// The result is in lower case and without spaces, and the expected strings in the tests are
// written the same way.
std::string Hex(absl::string_view bytes) {
  return absl::BytesToHexString(bytes);
}

// The unknown fields in their wire form, as hex.
std::string Hex(const UnknownFieldSet& unknown) {
  std::string bytes;
  EXPECT_TRUE(unknown.SerializeToString(&bytes));
  return Hex(bytes);
}

// Writes seven bits at a time, the lowest first, and sets the high bit on every byte but the last.
// The cast to char keeps only the low eight bits. The tag of field 999, 999 << 3 | 2 = 7994,
// becomes ba 3e: 7994 has 0x3a in its low seven bits, which gives 0xba, and 62 or 0x3e remains.
// Zero skips the loop and still writes one byte.
void AppendVarint(uint32_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// A length-delimited field `number` holding `payload`.
std::string Submessage(int number, absl::string_view payload) {
  std::string out;
  // The low three bits of a tag are the wire type, and 2 stands for length-delimited.
  // `Submessage(1, "x")` therefore gives 0a 01 78: tag, length, payload. Strings and messages
  // share this form, so the function serves for both.
  AppendVarint(static_cast<uint32_t>(number) << 3 | 2, &out);
  AppendVarint(static_cast<uint32_t>(payload.size()), &out);
  out.append(payload.data(), payload.size());
  return out;
}

// The embedded description is a character array, and `sizeof` counts the terminating zero that is
// not part of the message; hence the 1 taken off. The explicit length also keeps the view from
// ending at a zero byte inside the data.
absl::string_view DescriptorBytes() {
  return absl::string_view(
      descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest,
      sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest) -
          1);
}

absl::string_view CppFeaturesBytes() {
  return absl::string_view(
      descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest,
      sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest) -
          1);
}

// ==========================================================================
// Wire form

TEST(DescriptorKestTest, UnknownEnumValueIsKeptAsUnknownField) {
  FieldDescriptorKest field;
  // The input holds name = "a" (0a 01 61), field 5 with the value 99 (28 63), and number = 5 (18
  // 05). The unknown value stands in the middle, so the test also shows that parsing goes on after
  // it.
  ASSERT_TRUE(field.ParseFromString(Bytes("0a 01 61 28 63 18 05")));
  EXPECT_EQ(field.name(), "a");
  EXPECT_TRUE(field.has_number());
  EXPECT_EQ(field.number(), 5);
  // 99 is not a Type: the field stays unset and keeps its default.
  EXPECT_FALSE(field.has_type());
  EXPECT_EQ(field.type(), FieldDescriptorKest::TYPE_DOUBLE);
  EXPECT_EQ(Hex(field.unknown_fields()), "2863");
  // Known fields in number order, unknown fields last.
  EXPECT_EQ(Hex(field.SerializeAsString()), "0a016118052863");
}

// Both inputs describe one location with the path 1, 2. The first repeats the tag 08 for each
// element, the second puts both elements behind one length (0a 02 01 02). A parser has to accept
// either form, while the output is always the packed one here.
TEST(DescriptorKestTest, PackedAndUnpackedPathsSerializePacked) {
  for (absl::string_view input : {"0a 04 08 01 08 02", "0a 04 0a 02 01 02"}) {
    SCOPED_TRACE(input);
    SourceCodeInfo info;
    ASSERT_TRUE(info.ParseFromString(Bytes(input)));
    ASSERT_EQ(info.location_size(), 1);
    EXPECT_THAT(info.location(0).path(), ElementsAre(1, 2));
    EXPECT_EQ(Hex(info.SerializeAsString()), "0a040a020102");
  }
}

TEST(DescriptorKestTest, FieldsAreWrittenInNumberOrder) {
  // `edition` (3) is declared before `value` (2).
  FieldOptions::EditionDefault edition_default;
  edition_default.set_edition(EDITION_2023);
  edition_default.set_value("x");
  // `edition` was set first and is declared first, but `value` is written first: 12 01 78 is field
  // 2, and 18 e8 07 is field 3 with 1000, the number of `EDITION_2023`. Together they make the six
  // bytes that the size check expects.
  EXPECT_EQ(Hex(edition_default.SerializeAsString()), "12017818e807");
  EXPECT_EQ(edition_default.ByteSizeLong(), 6u);
}

TEST(DescriptorKestTest, EmptyRepeatedPackedFieldWritesNothing) {
  SourceCodeInfo::Location location;
  location.add_span(7);
  // Adding and then clearing leaves a field that was in use but is empty now. It must not write a
  // tag with length zero; only `leading_comments` (1a 01 63) may appear.
  location.clear_span();
  location.set_leading_comments("c");
  EXPECT_EQ(Hex(location.SerializeAsString()), "1a0163");
}

// A negative number is treated as a 64-bit value in two's complement, and 64 bits in groups of
// seven need ten bytes.
TEST(DescriptorKestTest, NegativeValuesUseTenByteVarints) {
  UninterpretedOption option;
  option.set_negative_int_value(-1);
  EXPECT_EQ(Hex(option.SerializeAsString()), "28ffffffffffffffffff01");
  FieldDescriptorKest field;
  field.set_oneof_index(-2);
  // `oneof_index` has only 32 bits, yet -2 is sign-extended to 64 before it is written: after the
  // tag 48 come fe, eight times ff, and 01. Written from 32 bits it would take five bytes.
  EXPECT_EQ(Hex(field.SerializeAsString()), "48feffffffffffffffff01");
  FieldDescriptorKest parsed;
  ASSERT_TRUE(parsed.ParseFromString(field.SerializeAsString()));
  EXPECT_EQ(parsed.oneof_index(), -2);
}

// ==========================================================================
// Extensions

TEST(DescriptorKestTest, CppFeaturesExtensionParsesIntoTheExtensionSet) {
  FeatureSet features;
  // The tag c2 3e is field 1000 with wire type 2, as 1000 << 3 | 2 is 8002. The two bytes inside,
  // 08 01, set `legacy_closed_enum` to true. The extension is recognized because cpp_features is
  // linked into this program.
  ASSERT_TRUE(features.ParseFromString(Bytes("c2 3e 02 08 01")));
  EXPECT_TRUE(features.HasExtension(ks::cpp));
  EXPECT_TRUE(features.GetExtension(ks::cpp).legacy_closed_enum());
  EXPECT_TRUE(features.unknown_fields().empty());
  EXPECT_EQ(Hex(features.SerializeAsString()), "c23e020801");
}

// The counterpart of the previous test: ca 3e is field 1001, which no linked extension claims. The
// bytes have to survive as unknown data and be written back unchanged.
TEST(DescriptorKestTest, UnregisteredExtensionNumberStaysUnknown) {
  FeatureSet features;
  ASSERT_TRUE(features.ParseFromString(Bytes("ca 3e 02 08 01")));
  EXPECT_FALSE(features.HasExtension(ks::cpp));
  EXPECT_EQ(Hex(features.unknown_fields()), "ca3e020801");
  EXPECT_EQ(Hex(features.SerializeAsString()), "ca3e020801");
}

TEST(DescriptorKestTest, ExtensionsAreWrittenBetweenFieldsByNumber) {
  // FieldOptions: fields up to 999 (uninterpreted_option), extensions from
  // 1000. FeatureSet: fields 1 to 8, extensions from 1000.
  FeatureSet features;
  // Set before the ordinary field on purpose, so that the order of the output cannot come from the
  // order of the calls.
  features.MutableExtension(ks::cpp)->set_string_type(ks::CppFeatures::VIEW);
  features.set_field_presence(FeatureSet::IMPLICIT);
  // First 08 02, which is `field_presence` with IMPLICIT, then the extension c2 3e 02 with 10 01
  // inside, which is `string_type` with VIEW.
  EXPECT_EQ(Hex(features.SerializeAsString()), "0802c23e021001");

  FeatureSet copy(features);
  EXPECT_EQ(copy.GetExtension(ks::cpp).string_type(), ks::CppFeatures::VIEW);
  copy.ClearExtension(ks::cpp);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "0802");
  EXPECT_EQ(features.ExtensionSize(ks::cpp), 0);  // singular
  // The addresses are compared: an absent extension reads as the shared default instance of its
  // type, without creating anything in the message that is read.
  EXPECT_EQ(&FeatureSet::default_instance().GetExtension(ks::cpp),
            &ks::CppFeatures::default_instance());
}

// ==========================================================================
// Required fields

// A set holding one file whose options hold an uninterpreted option whose
// name part has `name_part` but lacks `is_extension`.
std::string FileSetWithIncompleteNamePart() {
  // Built from the inside out, because each enclosing level needs the finished payload to write
  // its length. The numbers are those of the enclosing fields: 2 for `name`, 999 for
  // `uninterpreted_option`, 8 for the file's `options`, 1 for `file`.
  const std::string name_part = Submessage(1, "x");
  const std::string option = Submessage(2, name_part);
  const std::string options = Submessage(999, option);
  const std::string file = Submessage(1, "f") + Submessage(8, options);
  return Submessage(1, file);
}

// The same bytes are parsed twice. The partial parse accepts them and leaves the gap to be found
// by `IsInitialized`, whose answer depends on messages four levels further down; the strict parse
// fails because of the gap.
TEST(DescriptorKestTest, MissingRequiredFieldIsReportedWithItsPath) {
  const std::string bytes = FileSetWithIncompleteNamePart();
  FileDescriptorSet set;
  ASSERT_TRUE(set.ParsePartialFromString(bytes));
  EXPECT_FALSE(set.IsInitialized());
  EXPECT_EQ(set.InitializationErrorString(),
            "file[0].options.uninterpreted_option[0].name[0].is_extension");
  EXPECT_FALSE(set.file(0).IsInitialized());
  EXPECT_FALSE(set.file(0).options().IsInitialized());
  // Everything above the name part parsed.
  EXPECT_EQ(set.file(0).name(), "f");
  EXPECT_EQ(set.file(0).options().uninterpreted_option(0).name(0).name_part(),
            "x");

  // Opened only now, so that the log holds nothing but the message of the strict parse.
  ScopedLogCapture capture;
  FileDescriptorSet strict;
  EXPECT_FALSE(strict.ParseFromString(bytes));
  EXPECT_THAT(capture.messages(),
              ElementsAre("Can't parse message of type "
                          "\"orvane.kestrium.FileDescriptorSet\" because it "
                          "is missing required fields: "
                          "file[0].options.uninterpreted_option[0].name[0]."
                          "is_extension"));

  // Completing the name part makes the whole set initialized.
  set.mutable_file(0)
      ->mutable_options()
      ->mutable_uninterpreted_option(0)
      ->mutable_name(0)
      ->set_is_extension(false);
  // The gap was the only one, so filling it has to change the answer at the top. The result must
  // therefore be computed afresh and not remembered from the first check.
  EXPECT_TRUE(set.IsInitialized());
  EXPECT_EQ(set.InitializationErrorString(), "");
}

// The first name part has neither required field and the second lacks only `is_extension`, so
// three entries are expected. They are grouped by element and ordered by field inside each
// element.
TEST(DescriptorKestTest, BothMissingPartsAreListedInFieldOrder) {
  UninterpretedOption option;
  option.add_name();
  option.add_name()->set_name_part("y");
  EXPECT_EQ(option.InitializationErrorString(),
            "name[0].name_part, name[0].is_extension, name[1].is_extension");
}

// A null `is_initialized` entry tells the runtime that there is nothing to check, neither in the
// type nor in anything it contains.
TEST(DescriptorKestTest, TypesWithoutRequiredFieldsHaveNoCheck) {
  EXPECT_EQ(SourceCodeInfo_Location::default_instance()
                .GetClassData()
                ->is_initialized,
            nullptr);
  EXPECT_EQ(GeneratedCodeInfo::default_instance().GetClassData()->is_initialized,
            nullptr);
  EXPECT_EQ(ks::CppFeatures::default_instance().GetClassData()->is_initialized,
            nullptr);
  EXPECT_NE(UninterpretedOption_NamePart::default_instance()
                .GetClassData()
                ->is_initialized,
            nullptr);
  // The set has no required field of its own, but through files, options and uninterpreted options
  // it can contain a `NamePart`, which has two. The check is therefore needed here as well.
  EXPECT_NE(FileDescriptorSet::default_instance().GetClassData()->is_initialized,
            nullptr);
}

// ==========================================================================
// Nesting

std::string NestedTypes(int levels) {
  std::string bytes;
  // Wraps the previous result in field 3, `nested_type`, once per round. Two levels give 1a 02 1a
  // 00: the inner message is empty and has length 0, the outer one holds those two bytes.
  for (int i = 0; i < levels; ++i) bytes = Submessage(3, bytes);
  return bytes;
}

// The limit counts the messages below the outermost one, so an input of 100 levels is still
// accepted and one of 101 is refused.
TEST(DescriptorKestTest, NestingIsLimitedTo100Levels) {
  DescriptorKest ok;
  ASSERT_TRUE(ok.ParseFromString(NestedTypes(100)));
  const DescriptorKest* level = &ok;
  int depth = 0;
  // Follows the only nested type at each level and stops at the innermost message, which has none.
  // Counting the steps shows that nothing was dropped on the way down.
  while (level->nested_type_size() == 1) {
    level = &level->nested_type(0);
    ++depth;
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(ok.SerializeAsString(), NestedTypes(100));

  DescriptorKest too_deep;
  EXPECT_FALSE(too_deep.ParseFromString(NestedTypes(101)));
}

// ==========================================================================
// The embedded file descriptions

struct Counts {
  // Totals over a whole file, nested types included. Extensions are not part of `fields`.
  int messages = 0;
  int fields = 0;
  int enums = 0;
  int values = 0;
};

// Adds one message and, by recursion, everything nested in it to the running totals in `counts`.
void CountMessage(const DescriptorKest& message, Counts* counts) {
  ++counts->messages;
  counts->fields += message.field_size();
  counts->enums += message.enum_type_size();
  for (const auto& e : message.enum_type()) counts->values += e.value_size();
  for (const auto& nested : message.nested_type()) CountMessage(nested, counts);
}

Counts CountFile(const FileDescriptorKest& file) {
  Counts counts;
  // An assignment, so it has to come before the loop over the messages, which adds the nested
  // enums to the same total.
  counts.enums = file.enum_type_size();
  for (const auto& e : file.enum_type()) counts.values += e.value_size();
  for (const auto& message : file.message_type()) CountMessage(message, &counts);
  return counts;
}

// Pins the contents of the compiled-in schema. The totals have to be adjusted whenever
// descriptor.kest gains or loses a message, field, enum or value.
TEST(DescriptorKestTest, EmbeddedDescriptorOfDescriptorKest) {
  FileDescriptorKest file;
  ASSERT_TRUE(file.ParseFromString(DescriptorBytes()));
  EXPECT_TRUE(file.unknown_fields().empty());
  EXPECT_EQ(file.name(), "orvane/kestrium/descriptor.kest");
  EXPECT_EQ(file.package(), "orvane.kestrium");
  EXPECT_EQ(file.dependency_size(), 0);
  EXPECT_EQ(file.message_type_size(), 23);
  EXPECT_EQ(file.message_type(0).name(), "FileDescriptorSet");
  EXPECT_EQ(file.message_type(22).name(), "GeneratedCodeInfo");
  const Counts counts = CountFile(file);
  // 23 of these are top-level, so 11 are nested types.
  EXPECT_EQ(counts.messages, 34);
  EXPECT_EQ(counts.fields, 175);
  EXPECT_EQ(counts.enums, 20);
  EXPECT_EQ(counts.values, 93);
  EXPECT_TRUE(file.options().cc_enable_arenas());
  EXPECT_EQ(file.options().java_package(), "com.orvane.kestrium");
  // A full round trip writes the same bytes.
  EXPECT_EQ(file.SerializeAsString(), DescriptorBytes());
}

TEST(DescriptorKestTest, EmbeddedDescriptorOfCppFeatures) {
  FileDescriptorKest file;
  ASSERT_TRUE(file.ParseFromString(CppFeaturesBytes()));
  EXPECT_EQ(file.name(), "orvane/kestrium/cpp_features.kest");
  EXPECT_EQ(file.package(), "ks");
  EXPECT_THAT(file.dependency(), ElementsAre("orvane/kestrium/descriptor.kest"));
  const Counts counts = CountFile(file);
  EXPECT_EQ(counts.messages, 1);
  // These are the fields of `CppFeatures` itself. The extension `cpp` is declared at file level,
  // is not included in the count, and is checked separately below.
  EXPECT_EQ(counts.fields, 3);
  EXPECT_EQ(counts.enums, 1);
  EXPECT_EQ(counts.values, 4);
  ASSERT_EQ(file.extension_size(), 1);
  EXPECT_EQ(file.extension(0).name(), "cpp");
  EXPECT_EQ(file.extension(0).number(), 1000);
  EXPECT_EQ(file.extension(0).extendee(), ".orvane.kestrium.FeatureSet");
  // Equal bytes are only possible if the embedded data is already in the order and encoding that
  // the serializer uses, such as ascending field numbers.
  EXPECT_EQ(file.SerializeAsString(), CppFeaturesBytes());
}

// ==========================================================================
// Defaults, copies, swaps and arenas

TEST(DescriptorKestTest, ExplicitAndEnumDefaults) {
  // Reading an unset field yields its declared default while the has-method still says false:
  // `optimize_for` reads as SPEED without being present.
  const FileOptions& options = FileOptions::default_instance();
  EXPECT_TRUE(options.cc_enable_arenas());
  EXPECT_EQ(options.optimize_for(), FileOptions::SPEED);
  EXPECT_FALSE(options.has_optimize_for());
  EXPECT_EQ(FieldDescriptorKest::default_instance().label(),
            FieldDescriptorKest::LABEL_OPTIONAL);
  EXPECT_EQ(ExtensionRangeOptions::default_instance().verification(),
            ExtensionRangeOptions::UNVERIFIED);
  EXPECT_EQ(FieldOptions::default_instance().ctype(), FieldOptions::STRING);
  EXPECT_EQ(FileDescriptorKest::default_instance().edition(), EDITION_UNKNOWN);

  // Clear restores the declared defaults, not zeros.
  FileOptions changed;
  // Each value differs from its default, so a `Clear` that skipped a field would be noticed.
  // `cc_enable_arenas` has the default true, so a `Clear` that merely zeroed the memory would be
  // noticed too.
  changed.set_cc_enable_arenas(false);
  changed.set_optimize_for(FileOptions::LITE_RUNTIME);
  changed.set_java_package("p");
  changed.Clear();
  EXPECT_TRUE(changed.cc_enable_arenas());
  EXPECT_EQ(changed.optimize_for(), FileOptions::SPEED);
  EXPECT_FALSE(changed.has_java_package());
  EXPECT_EQ(changed.ByteSizeLong(), 0u);
}

TEST(DescriptorKestTest, CopyMergeAndClearKeepBytes) {
  FileDescriptorKest original;
  ASSERT_TRUE(original.ParseFromString(DescriptorBytes()));
  FileDescriptorKest copy(original);
  EXPECT_EQ(copy.SerializeAsString(), DescriptorBytes());

  // Merging appends repeated fields and overwrites singular ones.
  FileDescriptorKest merged;
  merged.set_name("other");
  merged.add_dependency("d");
  // Both messages have a name, so the merged-in one wins. descriptor.kest has no dependencies, so
  // the list keeps just the "d" added before.
  merged.MergeFrom(original);
  EXPECT_EQ(merged.name(), "orvane/kestrium/descriptor.kest");
  EXPECT_THAT(merged.dependency(), ElementsAre("d"));
  EXPECT_EQ(merged.message_type_size(), 23);

  copy.Clear();
  EXPECT_EQ(copy.ByteSizeLong(), 0u);
  EXPECT_FALSE(copy.has_options());
  EXPECT_EQ(copy.SerializeAsString(), "");
}

TEST(DescriptorKestTest, ArenaMessagesAndSwapsAcrossArenas) {
  Arena arena;
  auto* on_arena = Arena::Create<FileDescriptorKest>(&arena);
  ASSERT_EQ(on_arena->GetArena(), &arena);
  ASSERT_TRUE(on_arena->ParseFromString(DescriptorBytes()));
  EXPECT_EQ(on_arena->message_type(3).GetArena(), &arena);
  EXPECT_EQ(on_arena->SerializeAsString(), DescriptorBytes());

  FileDescriptorKest on_heap;
  on_heap.set_name("heap");
  // The two messages do not share an arena, so exchanging their internal pointers would leave each
  // holding memory that belongs to the other side. The contents have to change places while each
  // object stays where it lives.
  on_heap.Swap(on_arena);
  EXPECT_EQ(on_arena->name(), "heap");
  EXPECT_EQ(on_arena->message_type_size(), 0);
  EXPECT_EQ(on_heap.SerializeAsString(), DescriptorBytes());

  // A submessage released from an arena message is a heap copy the caller
  // owns.
  FileOptions* released = Arena::Create<FileDescriptorKest>(&arena, on_heap)
                              ->release_options();
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(released->GetArena(), nullptr);
  EXPECT_EQ(released->java_package(), "com.orvane.kestrium");
  delete released;
}

// Goes through the combinations of where the message lives and where the new sub-message lives.
// Tests on identity (`&message->options()` against the pointer passed in) show whether the object
// was adopted or copied.
TEST(DescriptorKestTest, SetAllocatedAdoptsOrCopiesBySubmessageArena) {
  Arena arena;
  auto* message = Arena::Create<DescriptorKest>(&arena);
  // A heap sub-message joins the arena message as it is: the caller's
  // pointer stays valid (the arena deletes the object when it dies).
  auto* options = new MessageOptions;
  message->set_allocated_options(options);
  EXPECT_EQ(&message->options(), options);
  options->set_deprecated(true);
  EXPECT_TRUE(message->options().deprecated());
  // Replacing it does not free the adopted object.
  message->set_allocated_options(new MessageOptions);
  // Reading through the old pointer is allowed because the arena has taken over the object and
  // keeps it until the arena itself is destroyed at the end of the test.
  EXPECT_TRUE(options->deprecated());

  // A sub-message on another arena stays there; the message keeps a copy
  // on its own arena.
  Arena other;
  auto* foreign = Arena::Create<MessageOptions>(&other);
  foreign->set_map_entry(true);
  // `foreign` remains the property of `other`. Keeping the bare pointer would leave `message` with
  // a dangling one if `other` were destroyed first, which a copy avoids.
  message->set_allocated_options(foreign);
  EXPECT_NE(&message->options(), foreign);
  EXPECT_EQ(message->options().GetArena(), &arena);
  EXPECT_TRUE(message->options().map_entry());

  // A heap message takes a heap sub-message as it is and an arena one as a
  // heap copy.
  DescriptorKest heap;
  auto* own = new MessageOptions;
  heap.set_allocated_options(own);
  EXPECT_EQ(&heap.options(), own);
  // Replaces `own`, which belonged to the heap message. There is no arena here to keep it alive,
  // so the test does not read `own` after this point.
  heap.set_allocated_options(foreign);
  EXPECT_NE(&heap.options(), foreign);
  EXPECT_EQ(heap.options().GetArena(), nullptr);
  EXPECT_TRUE(heap.options().map_entry());
  EXPECT_TRUE(foreign->map_entry());
}

// Both objects are on the heap, that is, on no arena, which counts as the same one. The move can
// then exchange contents, and `a` ends up with what `b` had before: no name.
TEST(DescriptorKestTest, MoveAssignmentSwapsOnTheSameArena) {
  DescriptorKest a;
  a.set_name("a");
  a.add_field()->set_name("f");
  DescriptorKest b;
  b = std::move(a);
  EXPECT_EQ(b.name(), "a");
  EXPECT_EQ(b.field(0).name(), "f");
  EXPECT_FALSE(a.has_name());
}

// ==========================================================================
// Enums

TEST(DescriptorKestTest, EnumHelpers) {
  struct Case {
    int value;
    bool valid;
    absl::string_view name;
  };
  // Edition is sparse (checked through its validation data); Type is dense.
  const Case kEditions[] = {
      {0, true, "EDITION_UNKNOWN"},   {900, true, "EDITION_LEGACY"},
      {998, true, "EDITION_KEST2"},   {1001, true, "EDITION_2024"},
      {1, true, "EDITION_1_TEST_ONLY"},
      {99999, true, "EDITION_99999_TEST_ONLY"},
      {2147483647, true, "EDITION_MAX"},
      {3, false, ""},                 {999 - 2, false, ""},
      {-1, false, ""},                {100000, false, ""},
  };
  // For an invalid number the name is empty, so parsing back is tried for valid rows alone. The
  // invalid numbers lie in gaps (3, and 997 just below `EDITION_KEST2`), below the range (-1), and
  // right after a valid value (100000).
  for (const Case& c : kEditions) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Edition_IsValid(c.value), c.valid);
    EXPECT_EQ(Edition_Name(static_cast<Edition>(c.value)), c.name);
    if (c.valid) {
      Edition parsed;
      ASSERT_TRUE(Edition_Parse(c.name, &parsed));
      EXPECT_EQ(parsed, c.value);
    }
  }
  EXPECT_EQ(Edition_MIN, EDITION_UNKNOWN);
  EXPECT_EQ(Edition_MAX, EDITION_MAX);

  // The numbers of `Type` run from 1 to 18, so 0 and 19 are the nearest values outside.
  // `Type_ARRAYSIZE` is the highest number plus one, which makes an array of that size indexable
  // by any valid type.
  EXPECT_FALSE(FieldDescriptorKest::Type_IsValid(0));
  EXPECT_TRUE(FieldDescriptorKest::Type_IsValid(18));
  EXPECT_FALSE(FieldDescriptorKest::Type_IsValid(19));
  EXPECT_EQ(FieldDescriptorKest::Type_MIN, FieldDescriptorKest::TYPE_DOUBLE);
  EXPECT_EQ(FieldDescriptorKest::Type_ARRAYSIZE, 19);
  EXPECT_EQ(FieldDescriptorKest_Type_Type_MAX, FieldDescriptorKest_Type_TYPE_SINT64);

  // Starts from a value other than the default, so that the check below can tell an untouched
  // output argument from one that was reset by the failed parse.
  FieldDescriptorKest::Label label = FieldDescriptorKest::LABEL_REQUIRED;
  EXPECT_FALSE(FieldDescriptorKest::Label_Parse("LABEL_SOMETIMES", &label));
  EXPECT_EQ(label, FieldDescriptorKest::LABEL_REQUIRED);
  EXPECT_EQ(FieldDescriptorKest::Label_Name(FieldDescriptorKest::LABEL_REPEATED),
            "LABEL_REPEATED");

  // Utf8Validation has no value 1.
  EXPECT_FALSE(FeatureSet::Utf8Validation_IsValid(1));
  EXPECT_TRUE(FeatureSet::Utf8Validation_IsValid(2));
  EXPECT_TRUE(FeatureSet::Utf8Validation_IsValid(3));
  EXPECT_EQ(ks::CppFeatures::StringType_Name(ks::CppFeatures::VIEW), "VIEW");
}

TEST(DescriptorKestTest, RepeatedClosedEnumRejectsUnknownValues) {
  // targets = 19: TARGET_TYPE_FIELD (4), then 42 (unknown), then
  // TARGET_TYPE_FILE (1).
  FieldOptions options;
  // The tag 98 01 is 19 << 3 with wire type 0, repeated before each of the three values. The
  // unknown 42 stands between two known ones, so the known values must close up without leaving a
  // gap.
  ASSERT_TRUE(options.ParseFromString(Bytes("98 01 04 98 01 2a 98 01 01")));
  EXPECT_THAT(options.targets(), ElementsAre(FieldOptions::TARGET_TYPE_FIELD,
                                             FieldOptions::TARGET_TYPE_FILE));
  // Tag and value are kept together, so the number 42 is not lost when the message is written
  // again.
  EXPECT_EQ(Hex(options.unknown_fields()), "98012a");
}


// ==========================================================================
// The classes as full messages: descriptors, reflection, unknown fields

// Every generated class of a file, through its descriptor table.
std::vector<const Message*> Prototypes(const internal::DescriptorTable& table) {
  // The table stores a pointer to an array of default instances and its length; the pair of
  // pointers copies exactly that many entries.
  return std::vector<const Message*>(
      table.default_instances, table.default_instances + table.num_messages);
}

// Counts the classes in two independent ways: through the tables of the generated code, and by
// walking the message types in the pool. For each class it also checks that class, descriptor and
// factory lead to one another.
TEST(DescriptorClassesTest, EveryClassHasThePoolsDescriptorAndAReflection) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  int count = 0;
  for (const internal::DescriptorTable* table :
       {&descriptor_table_orvane_2fkestrium_2fdescriptor_2ekest,
        &descriptor_table_orvane_2fkestrium_2fcpp_5ffeatures_2ekest}) {
    const FileDescriptor* file = pool->FindFileByName(table->filename);
    ASSERT_NE(file, nullptr);
    for (const Message* prototype : Prototypes(*table)) {
      SCOPED_TRACE(prototype->GetTypeName());
      ++count;
      const Descriptor* type = prototype->GetDescriptor();
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(type, pool->FindMessageTypeByName(prototype->GetTypeName()));
      EXPECT_EQ(type->file(), file);
      ASSERT_NE(prototype->GetReflection(), nullptr);
      // The factory has to return the very instance from the table and not an equal one, since
      // generated code relies on a single prototype per type.
      EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(type),
                prototype);
    }
  }
  // Every message type of both files has its class.
  int types = 0;
  std::vector<const Descriptor*> pending;
  for (const char* name : {"orvane/kestrium/descriptor.kest",
                           "orvane/kestrium/cpp_features.kest"}) {
    const FileDescriptor* file = pool->FindFileByName(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      pending.push_back(file->message_type(i));
    }
  }
  // Walks the types with an explicit stack. The current entry is removed before its nested types
  // are added, because both operations work on the end of the same vector.
  while (!pending.empty()) {
    const Descriptor* type = pending.back();
    pending.pop_back();
    ++types;
    for (int i = 0; i < type->nested_type_count(); ++i) {
      pending.push_back(type->nested_type(i));
    }
  }
  // Since each class was matched with its own descriptor above, equal totals mean that no message
  // type is left without a class.
  EXPECT_EQ(count, types);
  EXPECT_EQ(FieldDescriptorKest::descriptor(),
            pool->FindMessageTypeByName("orvane.kestrium.FieldDescriptorKest"));
  EXPECT_EQ(FeatureSet::VisibilityFeature::GetDescriptor()->full_name(),
            "orvane.kestrium.FeatureSet.VisibilityFeature");
}

TEST(DescriptorClassesTest, EnumDescriptorsAreThePoolsEnums) {
  // Top-level, nested and doubly nested enums of both files, in the
  // different places of the descriptor array.
  const struct {
    const EnumDescriptor* descriptor;
    const char* name;
  } kCases[] = {
      {Edition_descriptor(), "orvane.kestrium.Edition"},
      {SymbolVisibility_descriptor(), "orvane.kestrium.SymbolVisibility"},
      {FieldDescriptorKest::Type_descriptor(),
       "orvane.kestrium.FieldDescriptorKest.Type"},
      {FieldDescriptorKest_Label_descriptor(),
       "orvane.kestrium.FieldDescriptorKest.Label"},
      {ExtensionRangeOptions_VerificationState_descriptor(),
       "orvane.kestrium.ExtensionRangeOptions.VerificationState"},
      {FieldOptions_OptionTargetType_descriptor(),
       "orvane.kestrium.FieldOptions.OptionTargetType"},
      {FeatureSet_VisibilityFeature_DefaultSymbolVisibility_descriptor(),
       "orvane.kestrium.FeatureSet.VisibilityFeature.DefaultSymbolVisibility"},
      {FeatureSet_Utf8Validation_descriptor(),
       "orvane.kestrium.FeatureSet.Utf8Validation"},
      {GeneratedCodeInfo_Annotation_Semantic_descriptor(),
       "orvane.kestrium.GeneratedCodeInfo.Annotation.Semantic"},
      {ks::CppFeatures_StringType_descriptor(), "ks.CppFeatures.StringType"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.descriptor, nullptr);
    // Compares pointers, not names. An accessor that picked the neighbouring entry of the
    // descriptor array would return a valid enum, but the wrong one.
    EXPECT_EQ(c.descriptor,
              DescriptorPool::generated_pool()->FindEnumTypeByName(c.name));
  }
}

// Writes through reflection and reads through the generated accessors, and partly the other way
// round. Both have to use the same storage and the same has-bits for this to work.
TEST(DescriptorClassesTest, AccessorsByKindThroughReflection) {
  FieldDescriptorKest field;
  const Descriptor* type = field.GetDescriptor();
  const Reflection* r = field.GetReflection();
  auto f = [type](const char* name) { return type->FindFieldByName(name); };

  r->SetString(&field, f("name"), "id");
  r->SetInt32(&field, f("number"), 7);
  // By number here, and by value descriptor in the next call; the two ways of setting an enum are
  // both covered.
  r->SetEnumValue(&field, f("type"), FieldDescriptorKest::TYPE_SINT64);
  r->SetEnum(&field, f("label"),
             FieldDescriptorKest_Label_descriptor()->FindValueByName(
                 "LABEL_REPEATED"));
  r->SetBool(&field, f("kest3_optional"), true);
  // `MutableMessage` is called twice. The first call creates the sub-message and the second has to
  // return that same object, otherwise `packed` would be set on a message that `field` does not
  // hold.
  r->MutableMessage(&field, f("options"))->GetReflection()->SetBool(
      r->MutableMessage(&field, f("options")),
      FieldOptions::descriptor()->FindFieldByName("packed"), true);
  EXPECT_EQ(field.name(), "id");
  EXPECT_EQ(field.number(), 7);
  EXPECT_EQ(field.type(), FieldDescriptorKest::TYPE_SINT64);
  EXPECT_EQ(field.label(), FieldDescriptorKest::LABEL_REPEATED);
  EXPECT_TRUE(field.kest3_optional());
  EXPECT_TRUE(field.options().packed());
  EXPECT_EQ(r->GetString(field, f("name")), "id");
  EXPECT_EQ(r->GetEnum(field, f("type"))->name(), "TYPE_SINT64");
  // Unset fields read as their defaults and are absent.
  EXPECT_FALSE(r->HasField(field, f("json_name")));
  EXPECT_EQ(r->GetString(field, f("json_name")), "");

  // Present fields in number order, whatever order they were set in.
  std::vector<const FieldDescriptor*> present;
  r->ListFields(field, &present);
  std::vector<int> numbers;
  for (const FieldDescriptor* p : present) numbers.push_back(p->number());
  // The order of the calls above was 1, 3, 5, 4, 17, 8, so a list in order of setting would look
  // different.
  EXPECT_THAT(numbers, ElementsAre(1, 3, 4, 5, 8, 17));

  // Clearing through reflection clears the has-bit the class reads.
  r->ClearField(&field, f("number"));
  EXPECT_FALSE(field.has_number());

  // Wider kinds and repeated fields.
  UninterpretedOption option;
  const Reflection* ro = option.GetReflection();
  const Descriptor* ot = option.GetDescriptor();
  // 2^63 does not fit into a signed 64-bit integer, so a detour through a signed type would show.
  ro->SetUInt64(&option, ot->FindFieldByName("positive_int_value"),
                uint64_t{1} << 63);
  ro->SetInt64(&option, ot->FindFieldByName("negative_int_value"), -5);
  ro->SetDouble(&option, ot->FindFieldByName("double_value"), 0.5);
  // The length is given because the text begins with a zero byte; without it the string would end
  // there and be empty.
  ro->SetString(&option, ot->FindFieldByName("string_value"),
                std::string("\0\1", 2));
  Message* part = ro->AddMessage(&option, ot->FindFieldByName("name"));
  part->GetReflection()->SetString(
      part, part->GetDescriptor()->FindFieldByName("name_part"), "x");
  EXPECT_EQ(option.positive_int_value(), uint64_t{1} << 63);
  EXPECT_EQ(option.negative_int_value(), -5);
  EXPECT_EQ(option.double_value(), 0.5);
  EXPECT_EQ(option.string_value(), std::string("\0\1", 2));
  ASSERT_EQ(option.name_size(), 1);
  EXPECT_EQ(option.name(0).name_part(), "x");

  SourceCodeInfo::Location location;
  const FieldDescriptor* path =
      location.GetDescriptor()->FindFieldByName("path");
  location.GetReflection()->AddInt32(&location, path, 4);
  location.GetReflection()->AddInt32(&location, path, 2);
  // Index 1 is the second element, so the 2 added before becomes 9.
  location.GetReflection()->SetRepeatedInt32(&location, path, 1, 9);
  EXPECT_THAT(location.path(), ElementsAre(4, 9));
  // The packed field's cached size follows the reflection writes.
  EXPECT_EQ(Hex(location.SerializeAsString()), "0a020409");
}

TEST(DescriptorClassesTest, UnknownFieldsAreAnUnknownFieldSet) {
  // Field 99 (varint 5) and field 100 (length-delimited "ab") are unknown.
  FieldDescriptorKest field;
  ASSERT_TRUE(field.ParseFromString(Bytes("0a 01 61 98 06 05 a2 06 02 61 62")));
  const UnknownFieldSet& unknown =
      field.GetReflection()->GetUnknownFields(field);
  EXPECT_EQ(&unknown, &field.unknown_fields());
  ASSERT_EQ(unknown.field_count(), 2);
  EXPECT_EQ(unknown.field(0).number(), 99);
  EXPECT_EQ(unknown.field(0).varint(), 5u);
  EXPECT_EQ(unknown.field(1).number(), 100);
  EXPECT_EQ(unknown.field(1).length_delimited(), "ab");
  EXPECT_EQ(Hex(field.SerializeAsString()), "0a0161980605a206026162");

  // Copies and merges carry them; clearing drops them.
  FieldDescriptorKest copy(field);
  EXPECT_EQ(copy.unknown_fields().field_count(), 2);
  // Applied to the copy only. It now has three unknown fields while `field` still has two.
  copy.mutable_unknown_fields()->AddVarint(101, 1);
  field.MergeFrom(copy);
  // Merging appends and does not replace equal numbers: two fields of its own plus three from the
  // copy give five.
  EXPECT_EQ(field.unknown_fields().field_count(), 5);
  field.Clear();
  EXPECT_TRUE(field.unknown_fields().empty());

  // The field-less class keeps unknown fields too.
  FeatureSet::VisibilityFeature visibility;
  // This message type declares no fields, so even field 1 is unknown to it and has to be carried
  // along.
  ASSERT_TRUE(visibility.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(visibility.unknown_fields().field_count(), 1);
  EXPECT_EQ(Hex(visibility.SerializeAsString()), "0801");
}

TEST(DescriptorClassesTest, ExtensionsAreListedAndReadThroughReflection) {
  // FeatureSet field 1 (field_presence = EXPLICIT), then the ks.cpp
  // extension (1000) with legacy_closed_enum set.
  FeatureSet features;
  ASSERT_TRUE(features.ParseFromString(Bytes("08 01 c2 3e 02 08 01")));
  const Reflection* r = features.GetReflection();
  std::vector<const FieldDescriptor*> present;
  // Extensions are listed together with the ordinary fields in number order, here 1 and then 1000.
  r->ListFields(features, &present);
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0]->name(), "field_presence");
  EXPECT_EQ(present[1]->full_name(), "ks.cpp");
  const Message& cpp = r->GetMessage(features, present[1]);
  // The reflection and the typed accessor must refer to one object, so neither hands out a copy.
  EXPECT_EQ(&cpp, &features.GetExtension(ks::cpp));
  EXPECT_TRUE(cpp.GetReflection()->GetBool(
      cpp, cpp.GetDescriptor()->FindFieldByName("legacy_closed_enum")));
}

// Records the descriptor message handed over with each problem, while it is
// valid (during the call): its type and its `name` field.
class DescriptorMessageCollector : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(absl::string_view, absl::string_view,
                   const Message* descriptor, ErrorLocation,
                   absl::string_view) override {
    // Turned into a string at once, because the pointer must not be used after the call returns.
    errors.push_back(Describe(descriptor));
  }
  void RecordWarning(absl::string_view, absl::string_view,
                     const Message* descriptor, ErrorLocation,
                     absl::string_view) override {
    warnings.push_back(Describe(descriptor));
  }

  std::vector<std::string> errors;
  std::vector<std::string> warnings;

 private:
  // Gives the full type name, a space and the value of the `name` field. For a type without such a
  // field the text ends after the space, and without a message it is "(none)".
  static std::string Describe(const Message* descriptor) {
    if (descriptor == nullptr) return "(none)";
    const FieldDescriptor* name =
        descriptor->GetDescriptor()->FindFieldByName("name");
    return absl::StrCat(
        descriptor->GetDescriptor()->full_name(), " ",
        name == nullptr ? ""
                        : descriptor->GetReflection()->GetString(*descriptor,
                                                                 name));
  }
};

// One collector serves two builds. The first must succeed with a warning, the second must fail
// with an error, and each has to hand over the message of the field at fault.
TEST(DescriptorClassesTest, ErrorCollectorsGetTheOffendingDescriptorMessage) {
  DescriptorPool pool;
  DescriptorMessageCollector collector;
  // kest2 types keep the legacy JSON behaviour: a JSON-name clash is only a
  // warning.
  EXPECT_NE(pool.BuildFileCollectingErrors(
                test::ParseSchema("warn.kest", R"(
                    syntax = "kest2";
                    message K { optional int32 foo_bar = 1;
                                optional int32 fooBar = 2; })"),
                &collector),
            nullptr);
  // `foo_bar` gets the JSON name "fooBar", the same as the second field. The problem is reported
  // on the later field, not on the one that had the name first.
  EXPECT_THAT(collector.warnings,
              ElementsAre("orvane.kestrium.FieldDescriptorKest fooBar"));
  EXPECT_EQ(pool.BuildFileCollectingErrors(
                test::ParseSchema("error.kest", R"(
                    syntax = "kest2";
                    message M { optional int32 a = 1; optional int32 b = 1; })"),
                &collector),
            nullptr);
  // Both fields use the number 1, and again the second one is the offender.
  EXPECT_THAT(collector.errors,
              ElementsAre("orvane.kestrium.FieldDescriptorKest b"));
}

// Whether this program can start itself again, as the death test below
// does to get a fresh process. Under user-mode emulation without a handler
// for the program's binary format, starting it fails.
bool CanRerunThisProgram() {
  // Runs the program once in a child process with arguments that make it do almost nothing, and
  // judges by the exit status.
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    // Sends the child's output away, so that a test list does not turn up in the middle of this
    // program's own output.
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    char program[] = "/proc/self/exe";
    char list[] = "--gtest_list_tests";
    // The filter excludes every test, so there is nothing left to list.
    char none[] = "--gtest_filter=-*";
    char* argv[] = {program, list, none, nullptr};
    execv(program, argv);
    // Reached only if `execv` failed, since it does not return on success. `_exit` leaves without
    // running exit handlers or flushing the output buffers copied from the parent, and the nonzero
    // code makes the parent return false.
    _exit(127);
  }
  int status = 0;
  // The test of `pid` comes first, so after a failed fork there is no waiting for a child that
  // does not exist.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  // `WEXITSTATUS` has a meaning only for a normal exit, so a child killed by a signal has to be
  // ruled out before.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a process of its own, the first descriptor request of a descriptor
// class builds the generated pool, which holds that very class's schema:
// building it must not ask the classes for their descriptors again (that
// would wait on itself). A hang is turned into a failure by the alarm.
TEST(DescriptorClassesDeathTest, FirstDescriptorRequestInAFreshProcess) {
  if (!CanRerunThisProgram()) {
    GTEST_SKIP() << "this program cannot start itself again here";
  }
  // In this style GoogleTest starts the program anew for the death test instead of merely forking.
  // A forked child would inherit a generated pool that earlier tests may already have built, and
  // the first request would no longer be the first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order inside the statement matters: the alarm is set before the first request, so a hang
  // ends after 30 seconds in a signal, which is not an exit with code 0. `std::_Exit` then ends
  // the process without running destructors, so the exit code reflects only the checks.
  EXPECT_EXIT(
      {
        alarm(30);
        const Descriptor* type = FileOptions::GetDescriptor();
        const bool ok =
            type != nullptr &&
            type == DescriptorPool::generated_pool()->FindMessageTypeByName(
                        "orvane.kestrium.FileOptions") &&
            FeatureSet::GetReflection() != nullptr &&
            Edition_descriptor() != nullptr;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
