#include "orvane/kestrium/feature_resolver.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

FeatureSet DefaultsFor(Edition edition) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      edition, internal::GetCompiledFeatureSetDefaults());
  EXPECT_TRUE(resolver.ok()) << resolver.status();
  return resolver.ok() ? resolver->defaults() : FeatureSet();
}

TEST(CompiledInDefaultsTest, SerializedFormIsCompact) {
  // Every entry carries the C++ extension in both sets, and the whole record
  // is what gets embedded in generated code and in edition-default files.
  EXPECT_EQ(
      internal::GetCompiledFeatureSetDefaults().SerializeAsString().size(),
      154u);
  EXPECT_EQ(internal::GetCompiledFeatureSetDefaults().minimum_edition(),
            EDITION_KEST2);
  EXPECT_EQ(internal::GetCompiledFeatureSetDefaults().maximum_edition(),
            EDITION_2024);
}

struct EditionCase {
  Edition edition;
  FeatureSet::FieldPresence presence;
  FeatureSet::EnumType enum_type;
  FeatureSet::RepeatedFieldEncoding encoding;
  FeatureSet::Utf8Validation utf8;
  FeatureSet::JsonFormat json;
  FeatureSet::EnforceNamingStyle naming;
  bool legacy_closed_enum;
  ks::CppFeatures::StringType string_type;
};

class EditionDefaultsTest : public ::testing::TestWithParam<EditionCase> {};

TEST_P(EditionDefaultsTest, ResolvesTheEditionsBehaviour) {
  const EditionCase& c = GetParam();
  FeatureSet f = DefaultsFor(c.edition);
  EXPECT_EQ(f.field_presence(), c.presence);
  EXPECT_EQ(f.enum_type(), c.enum_type);
  EXPECT_EQ(f.repeated_field_encoding(), c.encoding);
  EXPECT_EQ(f.utf8_validation(), c.utf8);
  EXPECT_EQ(f.message_encoding(), FeatureSet::LENGTH_PREFIXED);
  EXPECT_EQ(f.json_format(), c.json);
  EXPECT_EQ(f.enforce_naming_style(), c.naming);
  EXPECT_EQ(f.GetExtension(ks::cpp).legacy_closed_enum(), c.legacy_closed_enum);
  EXPECT_EQ(f.GetExtension(ks::cpp).string_type(), c.string_type);
}

INSTANTIATE_TEST_SUITE_P(
    Editions, EditionDefaultsTest,
    ::testing::Values(
        EditionCase{EDITION_KEST2, FeatureSet::EXPLICIT, FeatureSet::CLOSED,
                    FeatureSet::EXPANDED, FeatureSet::NONE,
                    FeatureSet::LEGACY_BEST_EFFORT, FeatureSet::STYLE_LEGACY,
                    true, ks::CppFeatures::STRING},
        EditionCase{EDITION_KEST3, FeatureSet::IMPLICIT, FeatureSet::OPEN,
                    FeatureSet::PACKED, FeatureSet::VERIFY, FeatureSet::ALLOW,
                    FeatureSet::STYLE_LEGACY, false, ks::CppFeatures::STRING},
        EditionCase{EDITION_2023, FeatureSet::EXPLICIT, FeatureSet::OPEN,
                    FeatureSet::PACKED, FeatureSet::VERIFY, FeatureSet::ALLOW,
                    FeatureSet::STYLE_LEGACY, false, ks::CppFeatures::STRING},
        EditionCase{EDITION_2024, FeatureSet::EXPLICIT, FeatureSet::OPEN,
                    FeatureSet::PACKED, FeatureSet::VERIFY, FeatureSet::ALLOW,
                    FeatureSet::STYLE2024, false, ks::CppFeatures::VIEW}));

TEST(FeatureResolverCreateTest, RejectsEditionsOutsideTheRange) {
  const FeatureSetDefaults& d = internal::GetCompiledFeatureSetDefaults();
  absl::StatusOr<FeatureResolver> later =
      FeatureResolver::Create(static_cast<Edition>(1002), d);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.status().message(),
            "Edition 1002 is later than the maximum supported edition 2024");
  absl::StatusOr<FeatureResolver> earlier =
      FeatureResolver::Create(EDITION_LEGACY, d);
  ASSERT_FALSE(earlier.ok());
  EXPECT_EQ(
      earlier.status().message(),
      "Edition LEGACY is earlier than the minimum supported edition KEST2");
}

TEST(FeatureResolverCreateTest, RejectsMalformedDefaults) {
  FeatureSetDefaults unordered = internal::GetCompiledFeatureSetDefaults();
  unordered.mutable_defaults(2)->set_edition(EDITION_KEST2);
  absl::StatusOr<FeatureResolver> r =
      FeatureResolver::Create(EDITION_2023, unordered);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Feature set defaults are not strictly increasing.  Edition KEST3 "
            "is greater than or equal to edition KEST2.");
  EXPECT_EQ(internal::ValidateFeatureSetDefaults(unordered).message(),
            r.status().message());

  FeatureSetDefaults unknown_value = internal::GetCompiledFeatureSetDefaults();
  unknown_value.mutable_defaults(0)
      ->mutable_fixed_features()
      ->set_utf8_validation(FeatureSet::UTF8_VALIDATION_UNKNOWN);
  r = FeatureResolver::Create(EDITION_2023, unknown_value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Feature field `utf8_validation` must resolve to a known value, "
            "found UTF8_VALIDATION_UNKNOWN");

  FeatureSetDefaults late_start;
  late_start.set_minimum_edition(EDITION_KEST2);
  late_start.set_maximum_edition(EDITION_2024);
  *late_start.add_defaults() =
      internal::GetCompiledFeatureSetDefaults().defaults(2);
  r = FeatureResolver::Create(EDITION_KEST3, late_start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "No valid default found for edition KEST3");
}

TEST(FeatureSetDefaultsTest, ValidateChecksRangeAndEntries) {
  FeatureSetDefaults d = internal::GetCompiledFeatureSetDefaults();
  EXPECT_TRUE(internal::ValidateFeatureSetDefaults(d).ok());
  d.set_minimum_edition(EDITION_2024);
  d.set_maximum_edition(EDITION_2023);
  EXPECT_EQ(internal::ValidateFeatureSetDefaults(d).message(),
            "Invalid edition range 2024 to 2023.");
  d = internal::GetCompiledFeatureSetDefaults();
  d.mutable_defaults(1)->set_edition(EDITION_UNKNOWN);
  EXPECT_EQ(internal::ValidateFeatureSetDefaults(d).message(),
            "Invalid edition UNKNOWN specified.");
}

TEST(GetEditionFeatureSetDefaultsTest, PicksTheLatestEntryNotAbove) {
  const FeatureSetDefaults& d = internal::GetCompiledFeatureSetDefaults();
  // KEST2 has no entry of its own: it falls back to LEGACY.
  absl::StatusOr<FeatureSet> kest2 =
      internal::GetEditionFeatureSetDefaults(EDITION_KEST2, d);
  ASSERT_TRUE(kest2.ok());
  EXPECT_EQ(kest2->enum_type(), FeatureSet::CLOSED);
  // A test edition past every entry takes the last one.
  absl::StatusOr<FeatureSet> far =
      internal::GetEditionFeatureSetDefaults(EDITION_99999_TEST_ONLY, d);
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far->enforce_naming_style(), FeatureSet::STYLE2024);
  EXPECT_EQ(internal::GetEditionFeatureSetDefaults(EDITION_1_TEST_ONLY, d)
                .status()
                .message(),
            "No valid default found for edition 1_TEST_ONLY");
}

TEST(MergeFeaturesTest, ChildOverParentOverDefaults) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      EDITION_2023, internal::GetCompiledFeatureSetDefaults());
  ASSERT_TRUE(resolver.ok());

  FeatureSet file_declared;
  file_declared.set_field_presence(FeatureSet::IMPLICIT);
  file_declared.MutableExtension(ks::cpp)->set_string_type(
      ks::CppFeatures::CORD);
  absl::StatusOr<FeatureSet> file =
      resolver->MergeFeatures(FeatureSet(), file_declared);
  ASSERT_TRUE(file.ok()) << file.status();

  FeatureSet field_declared;
  field_declared.set_field_presence(FeatureSet::EXPLICIT);
  field_declared.set_enum_type(FeatureSet::CLOSED);
  absl::StatusOr<FeatureSet> field =
      resolver->MergeFeatures(*file, field_declared);
  ASSERT_TRUE(field.ok()) << field.status();

  EXPECT_EQ(field->field_presence(), FeatureSet::EXPLICIT);  // child wins
  EXPECT_EQ(field->enum_type(), FeatureSet::CLOSED);
  EXPECT_EQ(field->utf8_validation(), FeatureSet::VERIFY);  // defaults
  // The extension merges field by field: the parent's string type survives
  // next to the defaults' other C++ features.
  EXPECT_EQ(field->GetExtension(ks::cpp).string_type(), ks::CppFeatures::CORD);
  EXPECT_FALSE(field->GetExtension(ks::cpp).legacy_closed_enum());
  EXPECT_TRUE(field->GetExtension(ks::cpp).has_legacy_closed_enum());
}

TEST(MergeFeaturesTest, ReportsTheFirstUnknownValue) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      EDITION_2023, internal::GetCompiledFeatureSetDefaults());
  ASSERT_TRUE(resolver.ok());
  FeatureSet child;
  child.set_default_symbol_visibility(
      FeatureSet_VisibilityFeature_DefaultSymbolVisibility_DEFAULT_SYMBOL_VISIBILITY_UNKNOWN);
  child.set_json_format(FeatureSet::JSON_FORMAT_UNKNOWN);
  absl::StatusOr<FeatureSet> merged =
      resolver->MergeFeatures(FeatureSet(), child);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.status().message(),
            "Feature field `json_format` must resolve to a known value, found "
            "JSON_FORMAT_UNKNOWN");
  child.clear_json_format();
  merged = resolver->MergeFeatures(FeatureSet(), child);
  ASSERT_FALSE(merged.ok());
  EXPECT_THAT(
      merged.status().message(),
      HasSubstr("found VisibilityFeature::DEFAULT_SYMBOL_VISIBILITY_UNKNOWN"));
}

// ---------------------------------------------------------------------------
// Against the feature definitions of a pool.

template <size_t N>
FileDescriptorKest EmbeddedFile(const char (&bytes)[N]) {
  FileDescriptorKest file;
  // The literal's terminating NUL is not part of the file.
  EXPECT_TRUE(file.ParseFromArray(bytes, static_cast<int>(N - 1)));
  return file;
}

class NoErrors : public io::ErrorCollector {
 public:
  void RecordError(int line, int column, absl::string_view message) override {
    ADD_FAILURE() << line << ":" << column << ": " << message;
  }
};

class FeatureDefinitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(
        pool_.BuildFile(EmbeddedFile(
            descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest)),
        nullptr);
    ASSERT_NE(
        pool_.BuildFile(EmbeddedFile(
            descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest)),
        nullptr);
    feature_set_ = pool_.FindMessageTypeByName("orvane.kestrium.FeatureSet");
    ASSERT_NE(feature_set_, nullptr);
  }

  const FileDescriptor* BuildText(absl::string_view name,
                                  absl::string_view text) {
    io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    NoErrors errors;
    io::Tokenizer tokenizer(&input, &errors);
    FileDescriptorKest file;
    compiler::Parser parser;
    parser.SetErrorCollector(&errors);
    EXPECT_TRUE(parser.Parse(&tokenizer, &file));
    file.set_name(std::string(name));
    return pool_.BuildFile(file);
  }

  DescriptorPool pool_;
  const Descriptor* feature_set_ = nullptr;
};

TEST_F(FeatureDefinitionsTest, CompilesTheRuntimesOwnDefaults) {
  const FieldDescriptor* cpp = pool_.FindExtensionByName("ks.cpp");
  ASSERT_NE(cpp, nullptr);
  absl::StatusOr<FeatureSetDefaults> compiled =
      FeatureResolver::CompileDefaults(feature_set_, {cpp}, EDITION_KEST2,
                                       EDITION_2024);
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  EXPECT_EQ(compiled->SerializeAsString(),
            internal::GetCompiledFeatureSetDefaults().SerializeAsString());

  // A narrower range keeps the entries up to its maximum only.
  compiled = FeatureResolver::CompileDefaults(feature_set_, {}, EDITION_KEST2,
                                              EDITION_2023);
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  ASSERT_EQ(compiled->defaults_size(), 3);
  EXPECT_EQ(compiled->defaults(2).edition(), EDITION_2023);
  EXPECT_FALSE(
      compiled->defaults(2).overridable_features().HasExtension(ks::cpp));
}

TEST_F(FeatureDefinitionsTest, RejectsBadDefinitions) {
  ASSERT_NE(BuildText("custom.kest", R"(
    syntax = "kest2";
    package custom;
    import "orvane/kestrium/descriptor.kest";
    message Untargeted { optional bool flag = 1; }
    message Repeated { repeated bool flags = 1; }
    extend orvane.kestrium.FeatureSet {
      optional int32 scalar = 9990;
      optional Untargeted untargeted = 9991;
      repeated Repeated repeated_ext = 9992;
      optional Repeated repeated_field = 9993;
    }
    message NotFeatures { extensions 1 to 10; }
    extend NotFeatures { optional Untargeted elsewhere = 1; }
  )"),
            nullptr);
  struct Case {
    const char* extension;
    const char* error;
  };
  const Case cases[] = {
      {"custom.scalar",
       "FeatureSet extension custom.scalar is not of message type.  Feature "
       "extensions should always use messages to allow for evolution."},
      {"custom.untargeted",
       "Feature field custom.Untargeted.flag has no target specified."},
      {"custom.repeated_ext",
       "Only singular features extensions are supported.  Found repeated "
       "extension custom.repeated_ext"},
      {"custom.repeated_field",
       "Feature field custom.Repeated.flags is an unsupported repeated field."},
      {"custom.elsewhere",
       "Extension custom.elsewhere is not an extension of "
       "orvane.kestrium.FeatureSet."},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* extension = pool_.FindExtensionByName(c.extension);
    ASSERT_NE(extension, nullptr) << c.extension;
    absl::StatusOr<FeatureSetDefaults> compiled =
        FeatureResolver::CompileDefaults(feature_set_, {extension},
                                         EDITION_KEST2, EDITION_2024);
    ASSERT_FALSE(compiled.ok()) << c.extension;
    EXPECT_EQ(std::string(compiled.status().message()), c.error);
  }
  EXPECT_EQ(FeatureResolver::CompileDefaults(feature_set_, {}, EDITION_2024,
                                             EDITION_2023)
                .status()
                .message(),
            "Invalid edition range, edition 2024 is newer than edition 2023");
  EXPECT_EQ(
      FeatureResolver::CompileDefaults(nullptr, {}, EDITION_KEST2, EDITION_2024)
          .status()
          .message(),
      "Unable to find definition of orvane.kestrium.FeatureSet in "
      "descriptor pool.");
}

TEST_F(FeatureDefinitionsTest, LifetimesOfUsedFeatures) {
  FeatureSet features;
  features.set_enforce_naming_style(FeatureSet::STYLE2024);
  features.MutableExtension(ks::cpp)->set_legacy_closed_enum(true);
  FeatureResolver::ValidationResults results =
      FeatureResolver::ValidateFeatureLifetimes(EDITION_2023, features,
                                                feature_set_);
  EXPECT_THAT(results.errors,
              ElementsAre("Feature "
                          "orvane.kestrium.FeatureSet.enforce_naming_style "
                          "wasn't introduced until edition 2024 and can't be "
                          "used in edition 2023"));
  ASSERT_EQ(results.warnings.size(), 1u);
  EXPECT_THAT(results.warnings[0],
              HasSubstr("Feature ks.CppFeatures.legacy_closed_enum has been "
                        "deprecated in edition 2023: The legacy closed enum "
                        "behavior in C++ is deprecated"));

  results = FeatureResolver::ValidateFeatureLifetimes(EDITION_2024, features,
                                                      feature_set_);
  EXPECT_THAT(results.errors, IsEmpty());
  // Without the pool's definition nothing is known about the features.
  results = FeatureResolver::ValidateFeatureLifetimes(EDITION_2023, features,
                                                      nullptr);
  EXPECT_THAT(results.errors, IsEmpty());
  EXPECT_THAT(results.warnings, IsEmpty());
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
