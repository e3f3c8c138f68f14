// Tests of the generated classes of descriptor.kest and cpp_features.kest:
// byte-exact parsing and serialization, required fields, nesting limits,
// copies, swaps and arenas, enum helpers, and the embedded file
// descriptions.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Bytes(absl::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  return absl::HexStringToBytes(compact);
}

std::string Hex(absl::string_view bytes) {
  return absl::BytesToHexString(bytes);
}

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
  AppendVarint(static_cast<uint32_t>(number) << 3 | 2, &out);
  AppendVarint(static_cast<uint32_t>(payload.size()), &out);
  out.append(payload.data(), payload.size());
  return out;
}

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
  EXPECT_EQ(Hex(edition_default.SerializeAsString()), "12017818e807");
  EXPECT_EQ(edition_default.ByteSizeLong(), 6u);
}

TEST(DescriptorKestTest, EmptyRepeatedPackedFieldWritesNothing) {
  SourceCodeInfo::Location location;
  location.add_span(7);
  location.clear_span();
  location.set_leading_comments("c");
  EXPECT_EQ(Hex(location.SerializeAsString()), "1a0163");
}

TEST(DescriptorKestTest, NegativeValuesUseTenByteVarints) {
  UninterpretedOption option;
  option.set_negative_int_value(-1);
  EXPECT_EQ(Hex(option.SerializeAsString()), "28ffffffffffffffffff01");
  FieldDescriptorKest field;
  field.set_oneof_index(-2);
  EXPECT_EQ(Hex(field.SerializeAsString()), "48feffffffffffffffff01");
  FieldDescriptorKest parsed;
  ASSERT_TRUE(parsed.ParseFromString(field.SerializeAsString()));
  EXPECT_EQ(parsed.oneof_index(), -2);
}

// ==========================================================================
// Extensions

TEST(DescriptorKestTest, CppFeaturesExtensionParsesIntoTheExtensionSet) {
  FeatureSet features;
  ASSERT_TRUE(features.ParseFromString(Bytes("c2 3e 02 08 01")));
  EXPECT_TRUE(features.HasExtension(ks::cpp));
  EXPECT_TRUE(features.GetExtension(ks::cpp).legacy_closed_enum());
  EXPECT_TRUE(features.unknown_fields().empty());
  EXPECT_EQ(Hex(features.SerializeAsString()), "c23e020801");
}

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
  features.MutableExtension(ks::cpp)->set_string_type(ks::CppFeatures::VIEW);
  features.set_field_presence(FeatureSet::IMPLICIT);
  EXPECT_EQ(Hex(features.SerializeAsString()), "0802c23e021001");

  FeatureSet copy(features);
  EXPECT_EQ(copy.GetExtension(ks::cpp).string_type(), ks::CppFeatures::VIEW);
  copy.ClearExtension(ks::cpp);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "0802");
  EXPECT_EQ(features.ExtensionSize(ks::cpp), 0);  // singular
  EXPECT_EQ(&FeatureSet::default_instance().GetExtension(ks::cpp),
            &ks::CppFeatures::default_instance());
}

// ==========================================================================
// Required fields

// A set holding one file whose options hold an uninterpreted option whose
// name part has `name_part` but lacks `is_extension`.
std::string FileSetWithIncompleteNamePart() {
  const std::string name_part = Submessage(1, "x");
  const std::string option = Submessage(2, name_part);
  const std::string options = Submessage(999, option);
  const std::string file = Submessage(1, "f") + Submessage(8, options);
  return Submessage(1, file);
}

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
  EXPECT_TRUE(set.IsInitialized());
  EXPECT_EQ(set.InitializationErrorString(), "");
}

TEST(DescriptorKestTest, BothMissingPartsAreListedInFieldOrder) {
  UninterpretedOption option;
  option.add_name();
  option.add_name()->set_name_part("y");
  EXPECT_EQ(option.InitializationErrorString(),
            "name[0].name_part, name[0].is_extension, name[1].is_extension");
}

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
  EXPECT_NE(FileDescriptorSet::default_instance().GetClassData()->is_initialized,
            nullptr);
}

// ==========================================================================
// Nesting

std::string NestedTypes(int levels) {
  std::string bytes;
  for (int i = 0; i < levels; ++i) bytes = Submessage(3, bytes);
  return bytes;
}

TEST(DescriptorKestTest, NestingIsLimitedTo100Levels) {
  DescriptorKest ok;
  ASSERT_TRUE(ok.ParseFromString(NestedTypes(100)));
  const DescriptorKest* level = &ok;
  int depth = 0;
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
  int messages = 0;
  int fields = 0;
  int enums = 0;
  int values = 0;
};

void CountMessage(const DescriptorKest& message, Counts* counts) {
  ++counts->messages;
  counts->fields += message.field_size();
  counts->enums += message.enum_type_size();
  for (const auto& e : message.enum_type()) counts->values += e.value_size();
  for (const auto& nested : message.nested_type()) CountMessage(nested, counts);
}

Counts CountFile(const FileDescriptorKest& file) {
  Counts counts;
  counts.enums = file.enum_type_size();
  for (const auto& e : file.enum_type()) counts.values += e.value_size();
  for (const auto& message : file.message_type()) CountMessage(message, &counts);
  return counts;
}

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
  EXPECT_EQ(counts.fields, 3);
  EXPECT_EQ(counts.enums, 1);
  EXPECT_EQ(counts.values, 4);
  ASSERT_EQ(file.extension_size(), 1);
  EXPECT_EQ(file.extension(0).name(), "cpp");
  EXPECT_EQ(file.extension(0).number(), 1000);
  EXPECT_EQ(file.extension(0).extendee(), ".orvane.kestrium.FeatureSet");
  EXPECT_EQ(file.SerializeAsString(), CppFeaturesBytes());
}

// ==========================================================================
// Defaults, copies, swaps and arenas

TEST(DescriptorKestTest, ExplicitAndEnumDefaults) {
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

  // Adopting a heap submessage into an arena message.
  auto* adopted = Arena::Create<DescriptorKest>(&arena);
  auto* options = new MessageOptions;
  options->set_deprecated(true);
  adopted->set_allocated_options(options);
  EXPECT_TRUE(adopted->has_options());
  EXPECT_TRUE(adopted->options().deprecated());
  EXPECT_EQ(adopted->options().GetArena(), &arena);
}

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

  EXPECT_FALSE(FieldDescriptorKest::Type_IsValid(0));
  EXPECT_TRUE(FieldDescriptorKest::Type_IsValid(18));
  EXPECT_FALSE(FieldDescriptorKest::Type_IsValid(19));
  EXPECT_EQ(FieldDescriptorKest::Type_MIN, FieldDescriptorKest::TYPE_DOUBLE);
  EXPECT_EQ(FieldDescriptorKest::Type_ARRAYSIZE, 19);
  EXPECT_EQ(FieldDescriptorKest_Type_Type_MAX, FieldDescriptorKest_Type_TYPE_SINT64);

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
  ASSERT_TRUE(options.ParseFromString(Bytes("98 01 04 98 01 2a 98 01 01")));
  EXPECT_THAT(options.targets(), ElementsAre(FieldOptions::TARGET_TYPE_FIELD,
                                             FieldOptions::TARGET_TYPE_FILE));
  EXPECT_EQ(Hex(options.unknown_fields()), "98012a");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
