/*
 * Checks how feature sets are derived, merged and rejected, with exact error texts in most cases.
 * The first half works from the compiled-in defaults record: it looks up editions through `Create`
 * or the internal lookup function, then layers declared features over the result with
 * `MergeFeatures`. The second half goes the other way: a fixture builds schemas in a private pool,
 * passes feature definitions to `CompileDefaults`, and compares the result with the compiled-in
 * record or with an expected error. The last tests check features in use against the lifetimes
 * declared in that pool. Many error tests also pin which of several problems is reported first, so
 * reordering checks in the resolver can break them.
 */
#include "orvane/kestrium/feature_resolver.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Returns the defaults a resolver for `edition` starts from. The EXPECT does not stop the test, so
// a failed `Create` is recorded and an empty set is returned; the ternary keeps the caller from
// dereferencing an error status, which would abort the whole test binary.
FeatureSet DefaultsFor(Edition edition) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      edition, internal::GetCompiledFeatureSetDefaults());
  EXPECT_TRUE(resolver.ok()) << resolver.status();
  return resolver.ok() ? resolver->defaults() : FeatureSet();
}

// Pins the byte size and the edition range of the compiled-in record. A new feature, a new default
// or a longer encoding changes the size, so the constant has to be updated together with the
// record.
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

// One edition with the resolved values expected for it. `message_encoding` has no member because
// the test expects the same value, LENGTH_PREFIXED, in the listed editions.
struct EditionCase {
  Edition edition;
  FeatureSet::FieldPresence presence;
  FeatureSet::EnumType enum_type;
  FeatureSet::RepeatedFieldEncoding encoding;
  FeatureSet::Utf8Validation utf8;
  FeatureSet::JsonFormat json;
  FeatureSet::EnforceNamingStyle naming;
  // This and the next member are fields of the `ks.cpp` extension, so they show that extension
  // defaults are resolved along with the core ones.
  bool legacy_closed_enum;
  ks::CppFeatures::StringType string_type;
};

class EditionDefaultsTest : public ::testing::TestWithParam<EditionCase> {};

// Resolves the edition through `Create` with nothing merged on top, so a mismatch points at the
// defaults record or at the choice of its entry, not at merging.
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

// KEST2 takes its row from the LEGACY entry, since the record has no KEST2 entry. KEST3 differs
// from 2023 here only in presence, IMPLICIT against EXPLICIT; 2024 differs from 2023 in naming
// style and in the C++ string type, VIEW instead of STRING.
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

// `Create` checks the edition against the record's declared range before it looks for an entry.
// That matters at the lower end: LEGACY has an entry in the record, yet it is refused because the
// range starts at KEST2.
TEST(FeatureResolverCreateTest, RejectsEditionsOutsideTheRange) {
  const FeatureSetDefaults& d = internal::GetCompiledFeatureSetDefaults();
  // The cast makes an edition above the maximum, and the expected message prints it as the plain
  // number 1002.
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

// Three broken records, each made to fail at a different step of `Create`: the shape check, the
// check for known values, and the search for an entry.
TEST(FeatureResolverCreateTest, RejectsMalformedDefaults) {
  FeatureSetDefaults unordered = internal::GetCompiledFeatureSetDefaults();
  // The entries start as LEGACY, KEST3, 2023, 2024. Changing index 2 to KEST2 gives LEGACY, KEST3,
  // KEST2, 2024, so the pair KEST3, KEST2 is the first that does not increase.
  unordered.mutable_defaults(2)->set_edition(EDITION_KEST2);
  absl::StatusOr<FeatureResolver> r =
      FeatureResolver::Create(EDITION_2023, unordered);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Feature set defaults are not strictly increasing.  Edition KEST3 "
            "is greater than or equal to edition KEST2.");
  // The standalone check must give the same text as `Create`, so a bad record reads the same
  // whether a pool or a resolver turns it down.
  EXPECT_EQ(internal::ValidateFeatureSetDefaults(unordered).message(),
            r.status().message());

  // Entry 0 is the LEGACY one, which edition 2023 would not use. The failure shows that `Create`
  // checks entries beyond the one it selects, so a bad record is refused whatever edition is asked
  // for.
  FeatureSetDefaults unknown_value = internal::GetCompiledFeatureSetDefaults();
  unknown_value.mutable_defaults(0)
      ->mutable_fixed_features()
      ->set_utf8_validation(FeatureSet::UTF8_VALIDATION_UNKNOWN);
  r = FeatureResolver::Create(EDITION_2023, unknown_value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Feature field `utf8_validation` must resolve to a known value, "
            "found UTF8_VALIDATION_UNKNOWN");

  // The declared range covers KEST3, but the sole entry is the one for 2023. The range check
  // therefore passes and the failure comes from the lookup, which finds no entry at or below
  // KEST3.
  FeatureSetDefaults late_start;
  late_start.set_minimum_edition(EDITION_KEST2);
  late_start.set_maximum_edition(EDITION_2024);
  *late_start.add_defaults() =
      internal::GetCompiledFeatureSetDefaults().defaults(2);
  r = FeatureResolver::Create(EDITION_KEST3, late_start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "No valid default found for edition KEST3");
}

// Starts from a valid record and spoils one property at a time, so each message can be tied to a
// single cause.
TEST(FeatureSetDefaultsTest, ValidateChecksRangeAndEntries) {
  FeatureSetDefaults d = internal::GetCompiledFeatureSetDefaults();
  EXPECT_TRUE(internal::ValidateFeatureSetDefaults(d).ok());
  d.set_minimum_edition(EDITION_2024);
  d.set_maximum_edition(EDITION_2023);
  EXPECT_EQ(internal::ValidateFeatureSetDefaults(d).message(),
            "Invalid edition range 2024 to 2023.");
  // Restores the valid record; otherwise the reversed range set above would still be there and
  // could hide the entry error.
  d = internal::GetCompiledFeatureSetDefaults();
  // UNKNOWN sorts below LEGACY, so this also breaks the increasing order of the entries. The
  // expected text shows that an unknown edition is reported ahead of the ordering problem.
  d.mutable_defaults(1)->set_edition(EDITION_UNKNOWN);
  EXPECT_EQ(internal::ValidateFeatureSetDefaults(d).message(),
            "Invalid edition UNKNOWN specified.");
}

// Calls the lookup without `Create`, and so without the range check. Editions outside the record's
// range can be asked for here: one past the end takes the last entry, one before the first entry
// is an error.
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
  // This edition lies below LEGACY, the first entry, so there is nothing to fall back to.
  EXPECT_EQ(internal::GetEditionFeatureSetDefaults(EDITION_1_TEST_ONLY, d)
                .status()
                .message(),
            "No valid default found for edition 1_TEST_ONLY");
}

// Follows features down two levels, file and then field, the way a schema build would: the merged
// result of one level is the parent of the next. The edition defaults lie beneath both.
TEST(MergeFeaturesTest, ChildOverParentOverDefaults) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      EDITION_2023, internal::GetCompiledFeatureSetDefaults());
  ASSERT_TRUE(resolver.ok());

  FeatureSet file_declared;
  file_declared.set_field_presence(FeatureSet::IMPLICIT);
  file_declared.MutableExtension(ks::cpp)->set_string_type(
      ks::CppFeatures::CORD);
  // A file has no parent, so an empty set is passed and the file's declarations land directly on
  // the defaults for 2023.
  absl::StatusOr<FeatureSet> file =
      resolver->MergeFeatures(FeatureSet(), file_declared);
  ASSERT_TRUE(file.ok()) << file.status();

  FeatureSet field_declared;
  field_declared.set_field_presence(FeatureSet::EXPLICIT);
  field_declared.set_enum_type(FeatureSet::CLOSED);
  // The parent must be the file's merged set, not `file_declared`, as `MergeFeatures` expects a
  // resolved parent.
  absl::StatusOr<FeatureSet> field =
      resolver->MergeFeatures(*file, field_declared);
  ASSERT_TRUE(field.ok()) << field.status();

  // Presence goes from EXPLICIT in the defaults to IMPLICIT in the file and back to EXPLICIT in
  // the field. The field has to declare the value to undo the file's choice, even though it equals
  // the default.
  EXPECT_EQ(field->field_presence(), FeatureSet::EXPLICIT);  // child wins
  EXPECT_EQ(field->enum_type(), FeatureSet::CLOSED);
  EXPECT_EQ(field->utf8_validation(), FeatureSet::VERIFY);  // defaults
  // The extension merges field by field: the parent's string type survives
  // next to the defaults' other C++ features.
  EXPECT_EQ(field->GetExtension(ks::cpp).string_type(), ks::CppFeatures::CORD);
  EXPECT_FALSE(field->GetExtension(ks::cpp).legacy_closed_enum());
  // `legacy_closed_enum` reads as false when unset too, so the presence check is what proves that
  // the value came from the defaults and outlived the merge of an extension that sets just
  // `string_type`.
  EXPECT_TRUE(field->GetExtension(ks::cpp).has_legacy_closed_enum());
}

// An UNKNOWN value that is set explicitly counts as set, so it replaces the good default during
// the merge and is caught by the check afterwards. With two such values, the order of that check
// decides which one is named.
TEST(MergeFeaturesTest, ReportsTheFirstUnknownValue) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      EDITION_2023, internal::GetCompiledFeatureSetDefaults());
  ASSERT_TRUE(resolver.ok());
  FeatureSet child;
  child.set_default_symbol_visibility(
      FeatureSet_VisibilityFeature_DefaultSymbolVisibility_DEFAULT_SYMBOL_VISIBILITY_UNKNOWN);
  // Set after the visibility feature but reported before it: the order of the checks counts, not
  // the order of the setter calls.
  child.set_json_format(FeatureSet::JSON_FORMAT_UNKNOWN);
  absl::StatusOr<FeatureSet> merged =
      resolver->MergeFeatures(FeatureSet(), child);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.status().message(),
            "Feature field `json_format` must resolve to a known value, found "
            "JSON_FORMAT_UNKNOWN");
  // With the child's value gone, the 2023 default, ALLOW, fills `json_format` again and the
  // visibility error comes to light.
  child.clear_json_format();
  merged = resolver->MergeFeatures(FeatureSet(), child);
  ASSERT_FALSE(merged.ok());
  EXPECT_THAT(
      merged.status().message(),
      HasSubstr("found VisibilityFeature::DEFAULT_SYMBOL_VISIBILITY_UNKNOWN"));
}

// A core feature to spoil and the exact message expected for it. `set` is a plain function
// pointer, so the lambdas in the table must not capture anything.
struct UnknownValueCase {
  void (*set)(FeatureSet*);
  const char* error;
};

class MergeUnknownValueTest
    : public ::testing::TestWithParam<UnknownValueCase> {};

// Applies one bad value over the 2023 defaults. The other core features keep known values, so the
// message can name just the spoiled one and is compared in full.
TEST_P(MergeUnknownValueTest, NamesTheFeature) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      EDITION_2023, internal::GetCompiledFeatureSetDefaults());
  ASSERT_TRUE(resolver.ok());
  FeatureSet child;
  GetParam().set(&child);
  absl::StatusOr<FeatureSet> merged =
      resolver->MergeFeatures(FeatureSet(), child);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.status().message(), GetParam().error);
}

// The rows cover the core features one by one, since a feature left out of the resolver's check
// would let an UNKNOWN value through unnoticed. A new core feature needs a row of its own here.
INSTANTIATE_TEST_SUITE_P(
    CoreFeatures, MergeUnknownValueTest,
    ::testing::Values(
        UnknownValueCase{
            [](FeatureSet* f) {
              f->set_field_presence(FeatureSet::FIELD_PRESENCE_UNKNOWN);
            },
            "Feature field `field_presence` must resolve to a known value, "
            "found FIELD_PRESENCE_UNKNOWN"},
        UnknownValueCase{
            [](FeatureSet* f) {
              f->set_enum_type(FeatureSet::ENUM_TYPE_UNKNOWN);
            },
            "Feature field `enum_type` must resolve to a known value, found "
            "ENUM_TYPE_UNKNOWN"},
        UnknownValueCase{
            [](FeatureSet* f) {
              f->set_repeated_field_encoding(
                  FeatureSet::REPEATED_FIELD_ENCODING_UNKNOWN);
            },
            "Feature field `repeated_field_encoding` must resolve to a known "
            "value, found REPEATED_FIELD_ENCODING_UNKNOWN"},
        UnknownValueCase{
            [](FeatureSet* f) {
              f->set_utf8_validation(FeatureSet::UTF8_VALIDATION_UNKNOWN);
            },
            "Feature field `utf8_validation` must resolve to a known value, "
            "found UTF8_VALIDATION_UNKNOWN"},
        UnknownValueCase{
            [](FeatureSet* f) {
              f->set_message_encoding(FeatureSet::MESSAGE_ENCODING_UNKNOWN);
            },
            "Feature field `message_encoding` must resolve to a known value, "
            "found MESSAGE_ENCODING_UNKNOWN"},
        UnknownValueCase{
            [](FeatureSet* f) {
              f->set_json_format(FeatureSet::JSON_FORMAT_UNKNOWN);
            },
            "Feature field `json_format` must resolve to a known value, found "
            "JSON_FORMAT_UNKNOWN"},
        UnknownValueCase{
            [](FeatureSet* f) {
              f->set_enforce_naming_style(
                  FeatureSet::ENFORCE_NAMING_STYLE_UNKNOWN);
            },
            "Feature field `enforce_naming_style` must resolve to a known "
            "value, found ENFORCE_NAMING_STYLE_UNKNOWN"},
        UnknownValueCase{
            [](FeatureSet* f) {
              // The visibility enum is nested in `VisibilityFeature`, and the expected message
              // carries that name as a prefix, unlike the bare value names in the other rows.
              f->set_default_symbol_visibility(
                  FeatureSet_VisibilityFeature_DefaultSymbolVisibility_DEFAULT_SYMBOL_VISIBILITY_UNKNOWN);
            },
            "Feature field `default_symbol_visibility` must resolve to a "
            "known value, found "
            "VisibilityFeature::DEFAULT_SYMBOL_VISIBILITY_UNKNOWN"}));

// ---------------------------------------------------------------------------
// Against the feature definitions of a pool.

class FeatureDefinitionsTest : public ::testing::Test {
 protected:
  // Loads the runtime's own schemas into the pool, which the test schemas need for their import of
  // `descriptor.kest`. The fixture is created anew for each test, so tests can reuse file names
  // and extension numbers without clashing. A fatal failure here keeps the test body from running
  // with a null descriptor.
  void SetUp() override {
    test::BuildRuntimeSchemas(&pool_);
    feature_set_ = pool_.FindMessageTypeByName("orvane.kestrium.FeatureSet");
    ASSERT_NE(feature_set_, nullptr);
  }

  // Parses and builds a schema in the fixture's pool. The result is null when the pool rejects the
  // file, so callers assert on it before they look up names; the pool owns the descriptor.
  const FileDescriptor* BuildText(absl::string_view name,
                                  absl::string_view text) {
    return pool_.BuildFile(test::ParseSchema(name, text));
  }

  DescriptorPool pool_;
  // Points into `pool_` and is valid only as long as the pool. It must come from this same pool,
  // because the extensions under test are defined against this pool's `FeatureSet`.
  const Descriptor* feature_set_ = nullptr;
};

// Ties the compiled-in record to the schema definitions by comparing serialized bytes. Changing a
// feature's default or lifetime in the schemas without changing the record to match makes this
// fail.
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
  // The three entries are those for LEGACY, KEST3 and 2023; the 2024 entry lies above the
  // requested maximum.
  ASSERT_EQ(compiled->defaults_size(), 3);
  EXPECT_EQ(compiled->defaults(2).edition(), EDITION_2023);
  // No extension was passed this time, so the result must not mention `ks.cpp`: the defaults cover
  // the extensions handed to the call, not those the pool happens to know.
  EXPECT_FALSE(
      compiled->defaults(2).overridable_features().HasExtension(ks::cpp));
}

// The generated pool's definitions have classes: their defaults are read by
// the text parser, and give the compiled-in defaults too.
TEST(GeneratedFeatureDefinitionsTest, CompileToTheRuntimesOwnDefaults) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const Descriptor* feature_set =
      pool->FindMessageTypeByName("orvane.kestrium.FeatureSet");
  const FieldDescriptor* cpp = pool->FindExtensionByName("ks.cpp");
  ASSERT_NE(feature_set, nullptr);
  ASSERT_NE(cpp, nullptr);
  absl::StatusOr<FeatureSetDefaults> compiled =
      FeatureResolver::CompileDefaults(feature_set, {cpp}, EDITION_KEST2,
                                       EDITION_2024);
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  EXPECT_EQ(compiled->SerializeAsString(),
            internal::GetCompiledFeatureSetDefaults().SerializeAsString());
}

// A pool's own feature types have no class: their defaults are read by the
// text parser into dynamic messages, in every form it takes for the kind.
TEST_F(FeatureDefinitionsTest, ReadsDefaultsOfThePoolsOwnTypes) {
  // Both features are introduced in 2023 and have a LEGACY default for the editions before that.
  // The texts deliberately vary in form: an enum value by number ("0") and by name ("HIGH"), and a
  // bool as "t" and as "False".
  ASSERT_NE(BuildText("tf.kest", R"(
    syntax = "kest2";
    package tf;
    import "orvane/kestrium/descriptor.kest";
    enum Level { LOW = 0; HIGH = 1; }
    message F {
      optional Level l = 1 [
        targets = TARGET_TYPE_FIELD,
        feature_support.edition_introduced = EDITION_2023,
        edition_defaults = { edition: EDITION_LEGACY value: "0" },
        edition_defaults = { edition: EDITION_2024 value: "HIGH" }
      ];
      optional bool b = 2 [
        targets = TARGET_TYPE_FIELD,
        feature_support.edition_introduced = EDITION_2023,
        edition_defaults = { edition: EDITION_LEGACY value: "t" },
        edition_defaults = { edition: EDITION_2023 value: "False" }
      ];
    }
    extend orvane.kestrium.FeatureSet { optional F tf = 9989; }
  )"),
            nullptr);
  const FieldDescriptor* tf = pool_.FindExtensionByName("tf.tf");
  ASSERT_NE(tf, nullptr);
  absl::StatusOr<FeatureSetDefaults> compiled =
      FeatureResolver::CompileDefaults(feature_set_, {tf}, EDITION_KEST2,
                                       EDITION_2024);
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  // The wire tag of extension 9989 as a length-delimited field: 9989 * 8 + 2 = 79914, which is AA
  // F0 04 as a varint. A payload length and the payload follow it.
  const std::string tag("\xaa\xf0\x04", 3);
  // The expected tail of both sets for one edition. In the payloads, 08 is the tag of `l` and 10
  // that of `b`, so `04 08 01 10 00` is four bytes holding HIGH and false. Before 2023 the
  // features cannot be overridden, so their values sit in the fixed set and the overridable
  // message is empty (length 00); from 2023 on it is the reverse. The explicit string lengths are
  // needed because the bytes include NULs, which would cut a plain literal short.
  struct Expected {
    Edition edition;
    std::string overridable;
    std::string fixed;
  } expected[] = {
      {EDITION_LEGACY, tag + std::string("\x00", 1),
       tag + std::string("\x04\x08\x00\x10\x01", 5)},
      {EDITION_2023, tag + std::string("\x04\x08\x00\x10\x00", 5),
       tag + std::string("\x00", 1)},
      {EDITION_2024, tag + std::string("\x04\x08\x01\x10\x00", 5),
       tag + std::string("\x00", 1)},
  };
  // Entries are found by edition, not by index, because the core features add entries of their
  // own, such as the one for KEST3.
  for (const Expected& e : expected) {
    const FeatureSetDefaults_FeatureSetEditionDefault* entry = nullptr;
    for (const auto& d : compiled->defaults()) {
      if (d.edition() == e.edition) entry = &d;
    }
    ASSERT_NE(entry, nullptr) << e.edition;
    // Just the end is compared: the core features have lower field numbers and are written first,
    // so the extension's bytes come last and the test does not depend on the core defaults.
    EXPECT_THAT(entry->overridable_features().SerializeAsString(),
                ::testing::EndsWith(e.overridable))
        << e.edition;
    EXPECT_THAT(entry->fixed_features().SerializeAsString(),
                ::testing::EndsWith(e.fixed))
        << e.edition;
  }
}

// Covers mistakes in the extension itself and in the fields of its message type. The schema builds
// without error, since these are rules of feature resolution and not of the schema language.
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
  // Two rows also fix an order of checks. `repeated_ext` uses a type whose own field is repeated,
  // and `elsewhere` uses a type whose field has no target, yet in both the fault of the extension
  // is reported before its fields are looked at.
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
  // Extensions are compiled one at a time, so an error from one cannot mask that of another.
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
  // A null descriptor stands for a pool that lacks the definition, and must lead to a status
  // instead of a crash.
  EXPECT_EQ(
      FeatureResolver::CompileDefaults(nullptr, {}, EDITION_KEST2, EDITION_2024)
          .status()
          .message(),
      "Unable to find definition of orvane.kestrium.FeatureSet in "
      "descriptor pool.");
}

// Feature definitions written as schema text: each row defines the feature
// message cf.F, extending FeatureSet as cf.ext, and names the first problem
// CompileDefaults must find in it.
struct EditionDefault {
  const char* field;
  Edition edition;
  const char* value;
};

// One faulty definition of `cf.F` and the exact error it must cause. A definition should break a
// single rule, or the order of the checks decides which message appears.
struct DefinitionCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made up of
  // characters that GoogleTest accepts there.
  const char* name;
  const char* schema;  // Declarations before cf.F, e.g. enums.
  const char* fields;  // The body of cf.F.
  // The `edition_defaults` of the fields; when empty, every field gets an
  // EDITION_LEGACY default ("false", or the enum's first value).
  std::vector<EditionDefault> defaults;
  const char* error;
};

// Combines the pool fixture with the table. Each row runs with a pool of its own, which is why
// they can all define `cf.kest` and use extension number 9990.
class FeatureDefinitionRuleTest
    : public FeatureDefinitionsTest,
      public ::testing::WithParamInterface<DefinitionCase> {};

// Works in three stages: parse the assembled text, add the defaults to the parsed file, then build
// it and compile. Adding the defaults afterwards keeps the rows short and lets most of them share
// the standard LEGACY default.
TEST_P(FeatureDefinitionRuleTest, RejectsTheDefinition) {
  const DefinitionCase& c = GetParam();
  const std::string text = absl::StrCat(
      "syntax = \"kest2\"; package cf; import "
      "\"orvane/kestrium/descriptor.kest\";\n",
      c.schema, "\nmessage F {\n", c.fields,
      "\n}\nextend orvane.kestrium.FeatureSet { optional F ext = 9990; }\n");
  FileDescriptorKest file = test::ParseSchema("cf.kest", text);
  // `c.schema` is placed ahead of `message F`, so F is the last top-level message even if a row
  // declares others.
  DescriptorKest* message = file.mutable_message_type(
      file.message_type_size() - 1);
  std::vector<FieldDescriptorKest*> fields;
  for (auto& field : *message->mutable_field()) fields.push_back(&field);
  for (FieldDescriptorKest* field : fields) {
    auto* options = field->mutable_options();
    bool any = false;
    // Attaches the entries meant for this field in table order. When a row lists defaults, a field
    // it does not name gets none.
    for (const EditionDefault& d : c.defaults) {
      if (field->name() != d.field) continue;
      auto* entry = options->add_edition_defaults();
      entry->set_edition(d.edition);
      entry->set_value(d.value);
      any = true;
    }
    if (!any && c.defaults.empty()) {
      auto* entry = options->add_edition_defaults();
      entry->set_edition(EDITION_LEGACY);
      // The parser leaves `type_name` empty for scalar fields, so these get "false" and enum
      // fields get "LOW"; an enum used without explicit defaults must therefore have a value of
      // that name. The int32 of `NotEnumOrBool` gets "false" as well, which does no harm as its
      // type is reported first.
      entry->set_value(field->type_name().empty() ? "false" : "LOW");
    }
  }
  // The pool has to accept the definition; otherwise the row would be testing the schema builder
  // and never reach `CompileDefaults`.
  ASSERT_NE(pool_.BuildFile(file), nullptr);
  const FieldDescriptor* ext = pool_.FindExtensionByName("cf.ext");
  ASSERT_NE(ext, nullptr);
  absl::StatusOr<FeatureSetDefaults> compiled =
      FeatureResolver::CompileDefaults(feature_set_, {ext}, EDITION_KEST2,
                                       EDITION_2024);
  ASSERT_FALSE(compiled.ok());
  EXPECT_EQ(compiled.status().message(), c.error);
}

// The usual options of a valid feature field, without brackets, so that a row can append more
// options after a comma. It relies on adjacent string literals being joined and expands to
// literals only.
#define FIELD_2023 \
  "targets = TARGET_TYPE_FIELD, feature_support.edition_introduced = " \
  "EDITION_2023"
// For rows in which something must happen in 2023, before the feature exists. In
// `DefaultBeforeIntroduced` the LEGACY default is accepted although it precedes 2024, but the one
// for 2023 is not: LEGACY is the exception to the rule.
#define FIELD_2024 \
  "targets = TARGET_TYPE_FIELD, feature_support.edition_introduced = " \
  "EDITION_2024"
// Puts the options on HIGH and leaves LOW plain, so LOW can serve as the default while HIGH
// carries the lifetime under test. A value's lifetime must fit within its feature's: a HIGH
// introduced in 2023 is rejected for a feature introduced in 2024.
#define LEVELS(value_options) \
  "enum Level { LOW = 0; HIGH = 1 [" value_options "]; }"

// The rows go from the shape of the message and its fields, through the order of lifetimes, to the
// text of the defaults. Equal editions matter in `DeprecatedAfterRemoved`: deprecation and removal
// are both in 2024, and that already counts as too late, so deprecation has to come strictly
// before removal. A deprecation and its warning text must be given together, and two rows check
// the halves separately. The number 7 fails because `Level` has just 0 and 1, not because numbers
// are refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, FeatureDefinitionRuleTest,
    ::testing::ValuesIn(std::vector<DefinitionCase>{
        {"NestedExtensions", "",
         "optional bool b = 1 [" FIELD_2023 "]; extensions 100 to 200;",
         {},
         "Nested extensions in feature extension cf.ext are not supported."},
        {"Required", "", "required bool b = 1 [" FIELD_2023 "];", {},
         "Feature field cf.F.b is an unsupported required field."},
        {"NotEnumOrBool", "", "optional int32 i = 1 [" FIELD_2023 "];", {},
         "Feature field cf.F.i is not an enum or boolean."},
        {"NoFeatureSupport", "",
         "optional bool b = 1 [targets = TARGET_TYPE_FIELD];", {},
         "Feature field cf.F.b has no feature support specified."},
        {"NoEditionIntroduced", "",
         "optional bool b = 1 [targets = TARGET_TYPE_FIELD, "
         "feature_support.edition_removed = EDITION_2024];",
         {},
         "Feature field cf.F.b does not specify the edition it was introduced "
         "in."},
        {"InAOneof", "", "oneof o { bool b = 1 [" FIELD_2023 "]; }", {},
         "Type cf.F contains unsupported oneof feature fields."},
        {"DeprecatedBeforeIntroduced", "",
         "optional bool b = 1 [" FIELD_2024
         ", feature_support.edition_deprecated = EDITION_2023, "
         "feature_support.deprecation_warning = \"w\"];",
         {},
         "Feature cf.F.b was deprecated before it was introduced."},
        {"DeprecatedWithoutWarning", "",
         "optional bool b = 1 [" FIELD_2023
         ", feature_support.edition_deprecated = EDITION_2024];",
         {},
         "Feature cf.F.b is deprecated but does not specify a deprecation "
         "warning."},
        {"WarningWithoutDeprecation", "",
         "optional bool b = 1 [" FIELD_2023
         ", feature_support.deprecation_warning = \"w\"];",
         {},
         "Feature cf.F.b specifies a deprecation warning but is not marked "
         "deprecated in any edition."},
        {"DeprecatedAfterRemoved", "",
         "optional bool b = 1 [" FIELD_2023
         ", feature_support.edition_deprecated = EDITION_2024, "
         "feature_support.deprecation_warning = \"w\", "
         "feature_support.edition_removed = EDITION_2024];",
         {},
         "Feature cf.F.b was deprecated after it was removed."},
        {"RemovedBeforeIntroduced", "",
         "optional bool b = 1 [" FIELD_2024
         ", feature_support.edition_removed = EDITION_2023];",
         {},
         "Feature cf.F.b was removed before it was introduced."},
        {"DefaultBeforeIntroduced", "",
         "optional bool b = 1 [" FIELD_2024 "];",
         {{"b", EDITION_LEGACY, "false"}, {"b", EDITION_2023, "true"}},
         "Feature field cf.F.b has a default specified for edition 2023, "
         "before it was introduced."},
        {"NoLegacyDefault", "", "optional bool b = 1 [" FIELD_2023 "];",
         {{"b", EDITION_2023, "true"}},
         "Feature field cf.F.b has no default specified for EDITION_LEGACY, "
         "before it was introduced."},
        {"ValueIntroducedBeforeFeature",
         LEVELS("feature_support.edition_introduced = EDITION_2023"),
         "optional Level l = 1 [" FIELD_2024 "];", {},
         "Feature value cf.HIGH was introduced before feature cf.F.l was."},
        {"ValueRemovedAfterFeature",
         LEVELS("feature_support.edition_introduced = EDITION_2023, "
                "feature_support.edition_removed = EDITION_99997_TEST_ONLY"),
         "optional Level l = 1 [" FIELD_2023
         ", feature_support.edition_removed = EDITION_2024];",
         {},
         "Feature value cf.HIGH was removed after feature cf.F.l was."},
        {"ValueDeprecatedAfterFeature",
         LEVELS("feature_support.edition_introduced = EDITION_2023, "
                "feature_support.edition_deprecated = EDITION_2024, "
                "feature_support.deprecation_warning = \"v\""),
         "optional Level l = 1 [" FIELD_2023
         ", feature_support.edition_deprecated = EDITION_2023, "
         "feature_support.deprecation_warning = \"w\"];",
         {},
         "Feature value cf.HIGH was deprecated after feature cf.F.l was."},
        {"UnparsableDefault", "", "optional bool b = 1 [" FIELD_2023 "];",
         {{"b", EDITION_LEGACY, "maybe"}},
         "Parsing error in edition_defaults for feature field cf.F.b. Could "
         "not parse: maybe"},
        // The whole text must be one value of the field's kind.
        {"TrailingTextInDefault", "", "optional bool b = 1 [" FIELD_2023 "];",
         {{"b", EDITION_LEGACY, "true false"}},
         "Parsing error in edition_defaults for feature field cf.F.b. Could "
         "not parse: true false"},
        {"UnknownNumberOfAClosedEnum", "enum Level { LOW = 0; HIGH = 1; }",
         "optional Level l = 1 [" FIELD_2023 "];",
         {{"l", EDITION_LEGACY, "7"}},
         "Parsing error in edition_defaults for feature field cf.F.l. Could "
         "not parse: 7"},
        {"IntroducedBeforeLegacy", "",
         "optional bool b = 1 [targets = TARGET_TYPE_FIELD, "
         "feature_support.edition_introduced = EDITION_1_TEST_ONLY];",
         {},
         "Minimum edition KEST2 is not EDITION_LEGACY"},
    }),
    [](const ::testing::TestParamInfo<DefinitionCase>& info) {
      // Names each test after its row instead of its index, so a failure shows the broken rule and
      // inserting a row does not rename the others.
      return std::string(info.param.name);
    });

#undef FIELD_2023
#undef FIELD_2024
#undef LEVELS

// Faults in the call itself, not in a definition: a null entry among the extensions, and a minimum
// edition below LEGACY. UNKNOWN to 2024 is a correctly ordered range, so the second error comes
// from the lower bound alone.
TEST_F(FeatureDefinitionsTest, RejectsBadArguments) {
  EXPECT_EQ(FeatureResolver::CompileDefaults(feature_set_, {nullptr},
                                             EDITION_KEST2, EDITION_2024)
                .status()
                .message(),
            "Unknown extension of orvane.kestrium.FeatureSet.");
  EXPECT_EQ(FeatureResolver::CompileDefaults(feature_set_, {}, EDITION_UNKNOWN,
                                             EDITION_2024)
                .status()
                .message(),
            "Minimum edition UNKNOWN is earlier than the oldest valid edition "
            "LEGACY");
}

// Validation must report a number the enum does not define, instead of skipping it for lack of a
// lifetime to check.
TEST_F(FeatureDefinitionsTest, UnknownValuesOfUsedFeatures) {
  FeatureSet features;
  // field_presence = 99, which the enum does not know.
  ASSERT_TRUE(features.MergeFromString(std::string("\x08\x63", 2)));
  FeatureResolver::ValidationResults results =
      FeatureResolver::ValidateFeatureLifetimes(EDITION_2023, features,
                                                feature_set_);
  EXPECT_THAT(results.errors,
              ElementsAre("Feature orvane.kestrium.FeatureSet.field_presence "
                          "has no known value 99"));
}

// Uses one feature too early and one that is already deprecated, and expects the first as an error
// and the second as a warning in the same result.
TEST_F(FeatureDefinitionsTest, LifetimesOfUsedFeatures) {
  FeatureSet features;
  features.set_enforce_naming_style(FeatureSet::STYLE2024);
  features.MutableExtension(ks::cpp)->set_legacy_closed_enum(true);
  FeatureResolver::ValidationResults results =
      FeatureResolver::ValidateFeatureLifetimes(EDITION_2023, features,
                                                feature_set_);
  // Exactly one error is expected, although both the feature and its chosen value STYLE2024 are
  // looked at in an edition before 2024.
  EXPECT_THAT(results.errors,
              ElementsAre("Feature "
                          "orvane.kestrium.FeatureSet.enforce_naming_style "
                          "wasn't introduced until edition 2024 and can't be "
                          "used in edition 2023"));
  ASSERT_EQ(results.warnings.size(), 1u);
  // The feature counts as deprecated from its deprecation edition onwards: 2023 is the edition
  // checked here and the one named in the warning. The text after the colon comes from the
  // feature's definition.
  EXPECT_THAT(results.warnings[0],
              HasSubstr("Feature ks.CppFeatures.legacy_closed_enum has been "
                        "deprecated in edition 2023: The legacy closed enum "
                        "behavior in C++ is deprecated"));

  // The same features one edition later. An introduction edition is inclusive, so the naming style
  // is now allowed, and `legacy_closed_enum` is still no error in 2024.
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
