// Option interpretation and feature resolution while a file is built: the
// rules and their exact error texts, as tables of schema text and errors.

#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::EmbeddedFile;
using test::RecordingErrorCollector;

// A pool holding the runtime's own schemas, as a compiler's pool does, and
// a dependency with custom options for the files under test.
class OptionsTest : public ::testing::Test {
 protected:
  // The order matters: descriptor.kest goes in first because both custom schemas import it. Each
  // ASSERT aborts the fixture on a null result, so a test body never runs against a pool that
  // lacks one of its dependencies.
  void SetUp() override {
    ASSERT_NE(pool_.BuildFile(test::DescriptorKestFile()), nullptr);
    ASSERT_NE(pool_.BuildFile(test::CppFeaturesKestFile()), nullptr);
    // One extension of MessageOptions per scalar kind, plus message, repeated and group forms,
    // numbered from 5000 upward. The encoding tests depend on these numbers, so renumbering an
    // extension changes the expected bytes. Color and Shape are separate enums in one package,
    // which lets CIRCLE be a visible name that is still no value of Color. The group Grp is
    // addressed in options by its lowercase field name, grp.
    ASSERT_NE(pool_.BuildFile(test::ParseSchema("custom.kest", R"(
      syntax = "kest2";
      package custom;
      import "orvane/kestrium/descriptor.kest";
      message Nested {
        optional int32 bar = 1;
        optional string name = 2;
        optional Nested deeper = 3;
        optional group Grp = 4 { optional int32 g = 1; }
      }
      enum Color { RED = 1; GREEN = 2; }
      enum Shape { CIRCLE = 1; }
      extend orvane.kestrium.MessageOptions {
        optional int32 i32 = 5000;
        optional int64 i64 = 5001;
        optional uint32 u32 = 5002;
        optional uint64 u64 = 5003;
        optional float f = 5004;
        optional double d = 5005;
        optional bool flag = 5006;
        optional Color color = 5007;
        optional string s = 5008;
        optional Nested nested = 5009;
        repeated Nested nested_list = 5010;
        repeated int32 tags = 5011;
        optional sint32 si32 = 5012;
        optional sfixed32 sf32 = 5013;
        optional fixed64 fx64 = 5014;
        optional bytes raw = 5015;
        optional sint64 si64 = 5016;
      }
      extend orvane.kestrium.FileOptions { optional int32 file_opt = 5000; }
    )")),
              nullptr);
    // Features whose lifetimes meet at edition 2024. The field old is usable in 2023 and removed
    // in 2024. The field level is usable from 2023, but its value HIGH starts in 2024, so level =
    // HIGH in a 2023 file is rejected for the value and not for the field.
    ASSERT_NE(pool_.BuildFile(test::ParseSchema("custom_features.kest", R"(
      syntax = "kest2";
      package cf;
      import "orvane/kestrium/descriptor.kest";
      enum Level {
        LOW = 0;
        HIGH = 1 [feature_support.edition_introduced = EDITION_2024];
      }
      message Custom {
        optional bool old = 1 [
          targets = TARGET_TYPE_FIELD,
          feature_support.edition_introduced = EDITION_2023,
          feature_support.edition_removed = EDITION_2024
        ];
        optional Level level = 2 [
          targets = TARGET_TYPE_FIELD,
          feature_support.edition_introduced = EDITION_2023
        ];
      }
      extend orvane.kestrium.FeatureSet { optional Custom custom = 9995; }
    )")),
              nullptr);
  }

  // Clears both lists first, because the tests compare whole lists and may build several times.
  // After a call, errors_ therefore describes that build alone. A null result means that the build
  // failed; warnings by themselves leave the result non-null.
  const FileDescriptor* Build(const FileDescriptorKest& file) {
    errors_.errors.clear();
    errors_.warnings.clear();
    return pool_.BuildFileCollectingErrors(file, &errors_);
  }
  // Takes the text first and the name second, the reverse of ParseSchema, and both are strings, so
  // a swapped call would still compile. The default name t.kest is what file-level errors carry as
  // their element.
  const FileDescriptor* Build(absl::string_view text,
                              absl::string_view name = "t.kest") {
    return Build(test::ParseSchema(name, text));
  }

  // Built without an underlay, so the options types that the custom schemas extend are this pool's
  // own copies. AggregateOptionsTest differs here, as its pool sits over the generated one.
  DescriptorPool pool_;
  RecordingErrorCollector errors_;
};

// ===========================================================================
// Rules of option interpretation, each with its exact error

struct RuleCase {
  // Becomes the last part of the test's name through the lambda given to each instantiation, so it
  // must be made of letters and digits and be unique within its table.
  const char* name;
  const char* text;  // Imports custom.kest where it needs custom options.
  // The complete list in the order reported. In EveryElementReports the plain options of field a,
  // enum E and the file fail, and the custom options on M do not appear, since custom options are
  // interpreted in a later pass. ExtensionPassReportsEveryElement has no bad plain option and so
  // shows the errors of that pass, one for M and one for N, although M holds two bad options.
  std::vector<std::string> errors;  // "element: LOCATION: text"
};

// Shares one test body between four tables: names, values, several failing elements, and features.
// A new rule needs just a new row in the table that fits it.
class OptionRuleTest : public OptionsTest,
                       public ::testing::WithParamInterface<RuleCase> {};

TEST_P(OptionRuleTest, ReportsExactly) {
  // Every row must make the build fail as a whole. A rule that merely recorded an error and still
  // returned a file would be caught here, before the texts are compared.
  EXPECT_EQ(Build(GetParam().text), nullptr);
  // Compares for equality and not for containment, so an extra follow-on error fails the test as
  // well. The location is part of the text: a bad feature value on the file is reported at
  // EDITIONS, while the same fault on an enum is reported at NAME.
  EXPECT_EQ(errors_.errors, GetParam().errors);
}

// A macro and not a constant, because the rows join it to their own text by literal concatenation.
// It puts the file in package p, which is why these rows expect p.M where rows without it expect
// plain M.
#define CUSTOM "syntax = \"kest2\"; package p; import \"custom.kest\";\n"

// Faults in the path of an option name, all reported at OPTION_NAME. In the two inner-scope rows,
// message custom {} makes p.custom hide the package custom. The lookup binds to the first match of
// the leading name and does not back out when flag is missing there. A leading dot avoids this for
// its own part of the path alone, so (.custom.nested).(custom.flag) still fails on the second
// part.
INSTANTIATE_TEST_SUITE_P(
    Names, OptionRuleTest,
    ::testing::ValuesIn(std::vector<RuleCase>{
        {"ReservedName",
         "syntax = \"kest2\"; message M { option uninterpreted_option = 1; }",
         {"M: OPTION_NAME: Option must not use reserved name "
          "\"uninterpreted_option\"."}},
        {"ResolvedToInnerScope",
         CUSTOM "message custom {} message M { option (custom.flag) = true; }",
         {"p.M: OPTION_NAME: Option \"(custom.flag)\" is resolved to "
          "\"(p.custom.flag)\", which is not defined. The innermost scope "
          "is searched first in name resolution. Consider using a leading "
          "'.'(i.e., \"(.custom.flag)\") to start from the outermost "
          "scope."}},
        {"ResolvedToInnerScopeInLaterPart",
         CUSTOM "message custom {}\n"
                "message M { option (.custom.nested).(custom.flag) = 1; }",
         {"p.M: OPTION_NAME: Option \"(.custom.nested).(custom.flag)\" is "
          "resolved to \"(p.custom.flag)\", which is not defined. The "
          "innermost scope is searched first in name resolution. Consider "
          "using a leading '.'(i.e., \"(.custom.flag)\") to start from the "
          "outermost scope."}},
        {"PlainNameNotAField",
         "syntax = \"kest2\"; message M { option nope = 1; }",
         {"M: OPTION_NAME: Option field \"nope\" is not a field or extension "
          "of message \"MessageOptions\"."}},
        {"ExtensionOfAnotherOptionsMessage",
         CUSTOM "message M { option (custom.file_opt) = 1; }",
         {"p.M: OPTION_NAME: Option field \"(custom.file_opt)\" is not a "
          "field or extension of message \"MessageOptions\"."}},
        {"SymbolNotAnExtension",
         CUSTOM "message M { option (custom.Nested) = 1; }",
         {"p.M: OPTION_NAME: Option field \"(custom.Nested)\" is not a field "
          "or extension of message \"MessageOptions\"."}},
        {"FieldOfNestedMessageMissing",
         CUSTOM "message M { option (custom.nested).nope = 1; }",
         {"p.M: OPTION_NAME: Option field \"(custom.nested).nope\" is not a "
          "field or extension of message \"Nested\"."}},
        {"AtomicTypeInTheMiddle",
         "syntax = \"kest2\"; message M { option deprecated.x = true; }",
         {"M: OPTION_NAME: Option \"deprecated\" is an atomic type, not a "
          "message."}},
        {"RepeatedMessageInTheMiddle",
         CUSTOM "message M { option (custom.nested_list).bar = 1; }",
         {"p.M: OPTION_NAME: Option field \"(custom.nested_list)\" is a "
          "repeated message. Repeated message options must be initialized "
          "using an aggregate value."}},
        {"FeatureDefinedInTheSameFile",
         "edition = \"2023\"; package p; import "
         "\"orvane/kestrium/descriptor.kest\";\n"
         "message MyFeatures { bool on = 1; }\n"
         "extend orvane.kestrium.FeatureSet { MyFeatures mine = 9999; }\n"
         "option features.(mine).on = true;",
         {"t.kest: OPTION_NAME: Feature \"features.(mine)\" can't be used in "
          "the same file it's defined in."}},
        {"CustomOptionSetTwice",
         CUSTOM "message M { option (custom.flag) = true; option (custom.flag) "
                "= false; }",
         {"p.M: OPTION_NAME: Option \"(custom.flag)\" was already set."}},
        {"NestedOptionSetTwice",
         CUSTOM "message M { option (custom.nested).deeper.bar = 1; option "
                "(custom.nested).deeper.bar = 2; }",
         {"p.M: OPTION_NAME: Option \"(custom.nested).deeper.bar\" was "
          "already set."}},
        {"GroupMemberSetTwice",
         CUSTOM "message M { option (custom.nested).grp.g = 1; option "
                "(custom.nested).grp.g = 2; }",
         {"p.M: OPTION_NAME: Option \"(custom.nested).grp.g\" was already "
          "set."}},
    }),
    [](const ::testing::TestParamInfo<RuleCase>& info) {
      // Names each test after its row, so that a failure shows the broken rule and not an index
      // into the table.
      return std::string(info.param.name);
    });

// Faults in the value, all reported at OPTION_VALUE. The numbers sit one step outside each range:
// -2147483649 for int32, 9223372036854775808 (2 to the 63rd) for int64 and 4294967296 (2 to the
// 32nd) for uint32. A negative number for an unsigned option gets the "must be integer" text and
// not the range text, since no negative value is accepted there at all. For a bool, the identifier
// yes and the number 1 lead to two different errors.
INSTANTIATE_TEST_SUITE_P(
    Values, OptionRuleTest,
    ::testing::ValuesIn(std::vector<RuleCase>{
        {"Int32BelowRange",
         CUSTOM "message M { option (custom.i32) = -2147483649; }",
         {"p.M: OPTION_VALUE: Value out of range, -2147483648 to 2147483647, "
          "for int32 option \"(custom.i32)\"."}},
        {"Int32NotInteger", CUSTOM "message M { option (custom.i32) = 1.5; }",
         {"p.M: OPTION_VALUE: Value must be integer, from -2147483648 to "
          "2147483647, for int32 option \"(custom.i32)\"."}},
        {"Int64AboveRange",
         CUSTOM "message M { option (custom.i64) = 9223372036854775808; }",
         {"p.M: OPTION_VALUE: Value out of range, -9223372036854775808 to "
          "9223372036854775807, for int64 option \"(custom.i64)\"."}},
        {"Int64NotInteger", CUSTOM "message M { option (custom.i64) = \"1\"; }",
         {"p.M: OPTION_VALUE: Value must be integer, from "
          "-9223372036854775808 to 9223372036854775807, for int64 option "
          "\"(custom.i64)\"."}},
        {"Uint32AboveRange",
         CUSTOM "message M { option (custom.u32) = 4294967296; }",
         {"p.M: OPTION_VALUE: Value out of range, 0 to 4294967295, for uint32 "
          "option \"(custom.u32)\"."}},
        {"Uint32Negative", CUSTOM "message M { option (custom.u32) = -1; }",
         {"p.M: OPTION_VALUE: Value must be integer, from 0 to 4294967295, "
          "for uint32 option \"(custom.u32)\"."}},
        {"Uint64Negative", CUSTOM "message M { option (custom.u64) = -1; }",
         {"p.M: OPTION_VALUE: Value must be integer, from 0 to "
          "18446744073709551615, for uint64 option \"(custom.u64)\"."}},
        {"FloatNotNumber", CUSTOM "message M { option (custom.f) = \"x\"; }",
         {"p.M: OPTION_VALUE: Value must be number for float option "
          "\"(custom.f)\"."}},
        {"DoubleNotNumber", CUSTOM "message M { option (custom.d) = pi; }",
         {"p.M: OPTION_VALUE: Value must be number for double option "
          "\"(custom.d)\"."}},
        {"BoolOtherIdentifier",
         CUSTOM "message M { option (custom.flag) = yes; }",
         {"p.M: OPTION_VALUE: Value must be \"true\" or \"false\" for boolean "
          "option \"(custom.flag)\"."}},
        {"EnumNotIdentifier",
         "syntax = \"kest2\"; option optimize_for = 1;",
         {"t.kest: OPTION_VALUE: Value must be identifier for enum-valued "
          "option \"optimize_for\"."}},
        {"EnumNoSuchValue", "syntax = \"kest2\"; option optimize_for = FAST;",
         {"t.kest: OPTION_VALUE: Enum type "
          "\"orvane.kestrium.FileOptions.OptimizeMode\" has no value named "
          "\"FAST\" for option \"optimize_for\"."}},
        {"CustomEnumSiblingValue",
         CUSTOM "message M { option (custom.color) = CIRCLE; }",
         {"p.M: OPTION_VALUE: Enum type \"custom.Color\" has no value named "
          "\"CIRCLE\" for option \"(custom.color)\". This appears to be a "
          "value from a sibling type."}},
        {"StringNotQuoted",
         "syntax = \"kest2\"; option java_package = foo;",
         {"t.kest: OPTION_VALUE: Value must be quoted string for string "
          "option \"java_package\"."}},
        {"BytesNotQuoted", CUSTOM "message M { option (custom.raw) = 1; }",
         {"p.M: OPTION_VALUE: Value must be quoted string for string option "
          "\"(custom.raw)\"."}},
        {"MessageWithoutAggregate",
         CUSTOM "message M { option (custom.nested) = 1; }",
         {"p.M: OPTION_VALUE: Option \"(custom.nested)\" is a message. To set "
          "the entire message, use syntax like \"(custom.nested) = { <kest "
          "text format> }\". To set fields within it, use syntax like "
          "\"(custom.nested).foo = value\"."}},
    }),
    [](const ::testing::TestParamInfo<RuleCase>& info) {
      return std::string(info.param.name);
    });

// One element's failure stops that element only: every element's bad
// option is reported in the same build.
INSTANTIATE_TEST_SUITE_P(
    Elements, OptionRuleTest,
    ::testing::ValuesIn(std::vector<RuleCase>{
        {"EveryElementReports",
         CUSTOM "option optimize_for = FAST;\n"
                "message M {\n"
                "  option (custom.i32) = \"x\";\n"
                "  option (custom.nope) = 1;\n"
                "  optional int32 a = 1 [deprecated = 1];\n"
                "}\n"
                "enum E { option deprecated = maybe; Z = 0; }\n",
         {"p.M.a: OPTION_VALUE: Value must be identifier for boolean option "
          "\"deprecated\".",
          "p.E: OPTION_VALUE: Value must be \"true\" or \"false\" for boolean "
          "option \"deprecated\".",
          "t.kest: OPTION_VALUE: Enum type "
          "\"orvane.kestrium.FileOptions.OptimizeMode\" has no value named "
          "\"FAST\" for option \"optimize_for\"."}},
        {"ExtensionPassReportsEveryElement",
         CUSTOM "message M { option (custom.i32) = \"x\"; option "
                "(custom.nope) = 1; }\n"
                "message N { option (custom.flag) = 1; }\n",
         {"p.M: OPTION_VALUE: Value must be integer, from -2147483648 to "
          "2147483647, for int32 option \"(custom.i32)\".",
          "p.N: OPTION_VALUE: Value must be identifier for boolean option "
          "\"(custom.flag)\"."}},
    }),
    [](const ::testing::TestParamInfo<RuleCase>& info) {
      return std::string(info.param.name);
    });

// Rules of feature resolution met while a file is built.
INSTANTIATE_TEST_SUITE_P(
    Features, OptionRuleTest,
    ::testing::ValuesIn(std::vector<RuleCase>{
        {"FeaturesOnAnElementOfALegacyFile",
         "syntax = \"kest2\"; message M { option features.enum_type = OPEN; "
         "}",
         {"M: NAME: Features are only valid under editions."}},
        {"UnknownValueOnTheFile",
         "edition = \"2023\"; option features.field_presence = "
         "FIELD_PRESENCE_UNKNOWN;",
         {"t.kest: EDITIONS: Feature field `field_presence` must resolve to a "
          "known value, found FIELD_PRESENCE_UNKNOWN"}},
        {"UnknownValueOnAnElement",
         "edition = \"2023\"; message M { enum E { option features.enum_type "
         "= ENUM_TYPE_UNKNOWN; Z = 0; } }",
         {"M.E: NAME: Feature field `enum_type` must resolve to a known "
          "value, found ENUM_TYPE_UNKNOWN"}},
        {"FeatureRemovedBeforeTheEdition",
         "edition = \"2024\"; import \"custom_features.kest\"; message M { "
         "int32 a = 1 [features.(cf.custom).old = true]; }",
         {"M.a: NAME: Feature cf.Custom.old has been removed in edition 2024 "
          "and can't be used in edition 2024"}},
        {"FeatureValueNotYetIntroduced",
         "edition = \"2023\"; import \"custom_features.kest\"; message M { "
         "int32 a = 1 [features.(cf.custom).level = HIGH]; }",
         {"M.a: NAME: Feature cf.HIGH wasn't introduced until edition 2024 "
          "and can't be used in edition 2023"}},
    }),
    [](const ::testing::TestParamInfo<RuleCase>& info) {
      return std::string(info.param.name);
    });

#undef CUSTOM

// ===========================================================================
// Values as written to the options message

struct EncodingCase {
  const char* option;  // Set on message p.M.
  // Starts with the tag, which is the field number times eight plus the wire type, as a varint.
  // For i32 that is 5000 * 8 + 0 = 40000, or c0 b8 02. The length is passed to std::string
  // explicitly because several values contain zero bytes, at which a plain literal would be cut
  // off. Change the length together with the bytes.
  std::string bytes;   // The serialized MessageOptions.
};

// Covers the success side of the rules above: each row sets a single option, and the bytes show
// which wire type and conversion were chosen for it.
class OptionEncodingTest
    : public OptionsTest,
      public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(OptionEncodingTest, WritesTheWireForm) {
  // The option is spliced between "option " and the closing semicolon, so a row gives name and
  // value without either.
  const FileDescriptor* file = Build(absl::StrCat(
      "syntax = \"kest2\"; package p; import \"custom.kest\";\n"
      "message M { option ",
      GetParam().option, "; }"));
  // Prints the collected errors on failure, since a null file alone would not tell which rule
  // rejected the option.
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  const MessageOptions& options = file->message_type(0)->options();
  // An interpreted option leaves the uninterpreted list. An entry left behind would also be
  // serialized and would spoil the byte comparison below.
  EXPECT_EQ(options.uninterpreted_option_size(), 0);
  // The custom extensions are read back as bytes, so the check needs no generated accessors for
  // them.
  EXPECT_EQ(options.SerializeAsString(), GetParam().bytes);
}

// The same number is stored differently by type. For -2, sint32 uses zigzag and gives 03, sfixed32
// gives fe ff ff ff in little-endian order, and double gives eight bytes ending in c0. The
// smallest sint64 maps by zigzag to the largest unsigned value, hence nine ff bytes and 01. In the
// float row, 1.5 is 0x3fc00000 with its bytes reversed.
INSTANTIATE_TEST_SUITE_P(
    Types, OptionEncodingTest,
    ::testing::Values(
        // Negative varints are sign-extended to ten bytes.
        EncodingCase{"(custom.i32) = -1",
                     std::string("\xc0\xb8\x02\xff\xff\xff\xff\xff\xff\xff\xff"
                                 "\xff\x01",
                                 13)},
        EncodingCase{"(custom.i64) = -9223372036854775808",
                     std::string("\xc8\xb8\x02\x80\x80\x80\x80\x80\x80\x80\x80"
                                 "\x80\x01",
                                 13)},
        EncodingCase{"(custom.u32) = 4294967295",
                     std::string("\xd0\xb8\x02\xff\xff\xff\xff\x0f", 8)},
        EncodingCase{"(custom.u64) = 18446744073709551615",
                     std::string("\xd8\xb8\x02\xff\xff\xff\xff\xff\xff\xff\xff"
                                 "\xff\x01",
                                 13)},
        EncodingCase{"(custom.f) = 1.5",
                     std::string("\xe5\xb8\x02\x00\x00\xc0\x3f", 7)},
        EncodingCase{"(custom.d) = inf",
                     std::string("\xe9\xb8\x02\x00\x00\x00\x00\x00\x00\xf0\x7f",
                                 11)},
        // An integer is converted for a floating-point option.
        EncodingCase{"(custom.d) = -2",
                     std::string("\xe9\xb8\x02\x00\x00\x00\x00\x00\x00\x00\xc0",
                                 11)},
        EncodingCase{"(custom.flag) = true",
                     std::string("\xf0\xb8\x02\x01", 4)},
        EncodingCase{"(custom.color) = GREEN",
                     std::string("\xf8\xb8\x02\x02", 4)},
        EncodingCase{"(custom.s) = \"hi\"",
                     std::string("\x82\xb9\x02\x02hi", 6)},
        EncodingCase{"(custom.si32) = -2", std::string("\xa0\xb9\x02\x03", 4)},
        EncodingCase{"(custom.sf32) = -2",
                     std::string("\xad\xb9\x02\xfe\xff\xff\xff", 7)},
        EncodingCase{"(custom.fx64) = 1",
                     std::string("\xb1\xb9\x02\x01\x00\x00\x00\x00\x00\x00\x00",
                                 11)},
        EncodingCase{"(custom.si64) = -9223372036854775808",
                     std::string("\xc0\xb9\x02\xff\xff\xff\xff\xff\xff\xff\xff"
                                 "\xff\x01",
                                 13)},
        // Enclosing messages are length-delimited, groups start and end.
        EncodingCase{"(custom.nested).deeper.bar = 7",
                     std::string("\x8a\xb9\x02\x04\x1a\x02\x08\x07", 8)},
        EncodingCase{"(custom.nested).grp.g = 3",
                     std::string("\x8a\xb9\x02\x04\x23\x08\x03\x24", 8)}));

// ===========================================================================
// Options as the descriptor messages carry them

// The file's message options, after `edit` changed them.
template <typename Edit>
FileDescriptorKest WithMessageOptions(absl::string_view text, Edit edit,
                                      absl::string_view name = "t.kest") {
  // Parsing leaves the options uninterpreted, so `edit` sees the state that a build starts from
  // and can create combinations that schema text cannot express.
  FileDescriptorKest file = test::ParseSchema(name, text);
  // The text must declare at least one message, and the first one is edited. A message without
  // options, such as message O {}, gets an empty options message here, which `edit` then fills.
  edit(file.mutable_message_type(0)->mutable_options());
  return file;
}

// Feeds the builder option entries that schema text would not produce, by damaging a parsed one in
// two ways. The two faults have distinct errors: an incomplete name part, and a name with no
// parts.
TEST_F(OptionsTest, MalformedUninterpretedOptions) {
  const char* text =
      "syntax = \"kest2\"; package p; message M { option deprecated = true; "
      "}";
  EXPECT_EQ(Build(WithMessageOptions(text,
                                     [](MessageOptions* o) {
                                       // The name part still exists but has lost its text, so the
                                       // entry is incomplete. It is rejected for that, and no
                                       // lookup of an option named "" takes place.
                                       o->mutable_uninterpreted_option(0)
                                           ->mutable_name(0)
                                           ->clear_name_part();
                                     })),
            nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("p.M.p.M: OPTION_NAME: Uninterpreted option is "
                          "missing name or value."));

  EXPECT_EQ(Build(WithMessageOptions(text,
                                     [](MessageOptions* o) {
                                       // Removes all name parts at once. No part is incomplete any
                                       // more, so the first check passes and the one for an empty
                                       // name has to catch it.
                                       o->mutable_uninterpreted_option(0)
                                           ->clear_name();
                                     })),
            nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("p.M: OPTION_NAME: Option must have a name."));
}

// Three builds share the text and the name t.kest. That works because the first two fail and leave
// no file or message p.M behind; the build that succeeds must come last.
TEST_F(OptionsTest, AlreadySetCountsWhatTheOptionsHold) {
  // A field set directly, and an extension value kept in wire form.
  const char* text =
      "syntax = \"kest2\"; package p; import \"custom.kest\";\n"
      "message M { option deprecated = false; option (custom.nested).bar = 2; "
      "}";
  // The options now hold deprecated = true while the text still asks for false. The clash is about
  // the field being present, and the value held plays no part in it.
  EXPECT_EQ(Build(WithMessageOptions(
                text, [](MessageOptions* o) { o->set_deprecated(true); })),
            nullptr);
  EXPECT_THAT(errors_.errors, ElementsAre("p.M: OPTION_NAME: Option "
                                          "\"deprecated\" was already set."));

  // Field 5009 (tag 8a b9 02) with two bytes of content: 08 01, which is bar = 1.
  const std::string nested_bar("\x8a\xb9\x02\x02\x08\x01", 6);
  // The same field 5009 with three bytes of content: 12 01 and the letter n, which is name = "n".
  const std::string nested_name("\x8a\xb9\x02\x03\x12\x01n", 7);
  EXPECT_EQ(Build(WithMessageOptions(text,
                                     [&](MessageOptions* o) {
                                       // The generated MessageOptions does not know the extension,
                                       // so the merged bytes stay in the message in wire form. The
                                       // builder has to look inside them to see that bar is
                                       // already set.
                                       o->MergePartialFromString(nested_bar);
                                       // Drops the entry for deprecated, which comes first in the
                                       // text, and leaves (custom.nested).bar = 2 as the single
                                       // option to interpret.
                                       o->mutable_uninterpreted_option()
                                           ->DeleteSubrange(0, 1);
                                     })),
            nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("p.M: OPTION_NAME: Option \"(custom.nested).bar\" "
                          "was already set."));

  // Another field of the same message is no clash; both values stay.
  const FileDescriptor* file = Build(WithMessageOptions(
      text, [&](MessageOptions* o) {
        // This time the held message has name set and bar unset, so setting bar adds to the same
        // nested message without touching the value already there.
        o->MergePartialFromString(nested_name);
        o->mutable_uninterpreted_option()->DeleteSubrange(0, 1);
      }));
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  // The two values stay as separate records of field 5009, the held one first. That is valid for a
  // singular message field, because a parser merges repeated records, giving name = "n" and bar =
  // 2.
  EXPECT_EQ(file->message_type(0)->options().SerializeAsString(),
            nested_name + std::string("\x8a\xb9\x02\x02\x08\x02", 6));
}

TEST_F(OptionsTest, UnusedImportsIncludeOptionImports) {
  for (const char* name : {"unused.kest", "used.kest", "held.kest"}) {
    // Must run before the builds, since the names registered here are the files whose unused
    // imports get reported. With false the report is a warning, and the first build below still
    // succeeds.
    pool_.AddDirectInputFile(name, false);
  }
  // Nothing in the file refers to custom.kest, and the warning names the import as its element,
  // not the importing file.
  ASSERT_NE(Build("edition = \"2024\"; import option \"custom.kest\";\n"
                  "message M {}",
                  "unused.kest"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  EXPECT_THAT(errors_.warnings, ElementsAre("custom.kest: IMPORT: Import "
                                            "custom.kest is unused."));

  // Setting (custom.flag) is the sole use of the import, so interpreting an option has to count as
  // a use.
  ASSERT_NE(Build("edition = \"2024\"; import option \"custom.kest\";\n"
                  "message N { option (custom.flag) = true; }",
                  "used.kest"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  // The warning of the first build is gone because Build clears the list, so this checks the
  // second file alone.
  EXPECT_THAT(errors_.warnings, IsEmpty());

  // An extension value the options already hold uses its import.
  const FileDescriptor* file = Build(WithMessageOptions(
      "syntax = \"kest2\"; import \"custom.kest\"; message O {}",
      [](MessageOptions* o) {
        // Field 5006 (tag f0 b8 02) with value 1, which is flag = true. There is no uninterpreted
        // option in this file, so the import can be found in use just by matching the held field
        // number to its extension.
        o->MergePartialFromString(std::string("\xf0\xb8\x02\x01", 4));
      },
      "held.kest"));
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  EXPECT_THAT(errors_.warnings, IsEmpty());
}

// Feature effects applied once features are resolved.
TEST_F(OptionsTest, FeaturesShapeLabelsAndStringTypes) {
  // Both settings act on something other than the options message they are written in: field r
  // changes its label through a feature, and field c changes a feature through the ctype option.
  const FileDescriptor* file = Build(R"(
    edition = "2023";
    package p;
    message M {
      int32 r = 1 [features.field_presence = LEGACY_REQUIRED];
      string c = 2 [ctype = CORD];
    }
  )");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  const Descriptor* m = file->message_type(0);
  // The field is written without a label. Being required comes from the resolved LEGACY_REQUIRED
  // presence alone.
  EXPECT_TRUE(m->FindFieldByName("r")->is_required());
  const FieldDescriptor* c = m->FindFieldByName("c");
  // Reads the resolved features and not those written on the field, as the text sets no feature on
  // c. The value CORD can come from ctype alone.
  EXPECT_EQ(internal::InternalFeatureHelper::GetFeatures(*c)
                .GetExtension(ks::cpp)
                .string_type(),
            ks::CppFeatures::CORD);
  // The option is recorded on the descriptor, not kept in its options.
  EXPECT_FALSE(c->options().has_ctype());
}

// Lifetime checks after the build: warnings reach the collector as
// warnings, at the element that declared the feature.
TEST_F(OptionsTest, DeprecatedFeaturesWarn) {
  // The file must build in spite of the deprecated feature. The warning is then read from the
  // warnings list and names the field p.M.a, where the feature was set, and not the file.
  ASSERT_NE(Build(R"(
    edition = "2023";
    package p;
    import "orvane/kestrium/cpp_features.kest";
    message M { int32 a = 1 [features.(ks.cpp).legacy_closed_enum = true]; }
  )"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  EXPECT_THAT(
      errors_.warnings,
      ElementsAre("p.M.a: NAME: Feature ks.CppFeatures.legacy_closed_enum has "
                  "been deprecated in edition 2023: The legacy closed enum "
                  "behavior in C++ is deprecated and is scheduled to be "
                  "removed in edition 2025.  See "
                  "https://kestrium.orvane.dev/editions/"
                  "features#legacy_closed_enum for more information"));
}

// `text` without the markers that open debug strings.
std::string WithoutMarkers(const std::string& text) {
  // Removes each run of letters and dots followed by /debug, more letters and at least one space.
  // Expected texts can then be written without the marker, whatever its exact wording, while the
  // rest of the string is still compared exactly.
  return std::regex_replace(text, std::regex("[a-z.]+/debug[a-z]+ +"), "");
}

// Pools whose own options messages do not match the runtime's.
TEST(OwnOptionsTypesTest, MismatchesAreReported) {
  // Starts empty and never receives the runtime's descriptor.kest, so that own.kest can define the
  // options types itself.
  DescriptorPool pool;
  // MessageOptions lacks the uninterpreted_option field, which the builder needs in order to find
  // the options to interpret. FileOptions has that field, but declares features (number 50) as a
  // string where the runtime's class has a message. Each difference triggers one of the two errors
  // below.
  ASSERT_NE(pool.BuildFile(test::ParseSchema("own.kest", R"(
    syntax = "kest2";
    package orvane.kestrium;
    message UninterpretedOption {}
    message MessageOptions { optional bool deprecated = 3; }
    message FileOptions {
      optional string features = 50;
      repeated UninterpretedOption uninterpreted_option = 999;
    }
  )")),
            nullptr);
  // Shared by both builds. They call the pool directly without the clearing done by the fixtures'
  // Build, so the list has to be emptied by hand between them.
  RecordingErrorCollector errors;
  EXPECT_EQ(pool.BuildFileCollectingErrors(
                test::ParseSchema("m.kest", "syntax = \"kest2\";\n"
                                            "message M { option deprecated = "
                                            "true; }"),
                &errors),
            nullptr);
  EXPECT_THAT(errors.errors,
              ElementsAre("M: OPTION_NAME: No field named "
                          "\"uninterpreted_option\" in the Options kest."));

  // A string where the runtime's options hold a message.
  errors.errors.clear();
  // The value is the single byte 07, chosen to be invalid as a message: read as a tag it means
  // field 0 with wire type 7. The option is interpreted against the pool's string field without
  // complaint, and the failure comes when the bytes are parsed into the runtime's options class.
  EXPECT_EQ(pool.BuildFileCollectingErrors(
                test::ParseSchema("f.kest", "syntax = \"kest2\";\n"
                                            "option features = \"\\007\";"),
                &errors),
            nullptr);
  // Both messages show in their short debug forms (values redacted).
  ASSERT_EQ(errors.errors.size(), 1u);
  // Field 50 is shown by number because the pool's own view of it does not exist in the runtime's
  // class. The second line shows how far parsing got: features was opened as a message and stayed
  // empty.
  EXPECT_EQ(WithoutMarkers(errors.errors[0]),
            "f.kest: OTHER: Some options could not be correctly parsed using "
            "the kest descriptors compiled into this binary.\n"
            "Unparsed options: 50: UNKNOWN_STRING [REDACTED]\n"
            "Parsing attempt:  features { }");
}

// ===========================================================================
// Aggregate values

// Aggregate values are read into the classes of the runtime's own schemas:
// the pool under test sits over the generated pool, so that its options of
// those types are made with the generated classes.
class AggregateOptionsTest : public ::testing::Test {
 protected:
  // With the generated pool underneath, the import of descriptor.kest in agg.kest is satisfied
  // from there. Building a copy in this pool would give it types of its own and defeat the purpose
  // of the fixture.
  AggregateOptionsTest() : pool_(DescriptorPool::generated_pool()) {}
  void SetUp() override {
    // The extensions use the schema types of the runtime as option values. NamePart is among them
    // because it has required fields, which the test of missing fields needs. The package agg is
    // also that of the files built later, so those can write (shape) without a prefix.
    ASSERT_NE(pool_.BuildFile(test::ParseSchema("agg.kest", R"(
      syntax = "kest2";
      package agg;
      import "orvane/kestrium/descriptor.kest";
      extend orvane.kestrium.MessageOptions {
        optional orvane.kestrium.DescriptorKest shape = 6000;
        repeated orvane.kestrium.EnumValueDescriptorKest values = 6001;
        optional int32 marker = 6002;
        repeated orvane.kestrium.UninterpretedOption.NamePart parts = 6004;
      }
    )")),
              nullptr);
  }
  // Adds the syntax, package and import lines, so callers pass just the body. Elements are
  // therefore named agg.M in errors.
  const FileDescriptor* Build(absl::string_view text) {
    errors_.errors.clear();
    // A fresh name for each call (t1.kest, t2.kest and so on) keeps a build from meeting a file
    // that an earlier call left in the pool.
    return pool_.BuildFileCollectingErrors(
        test::ParseSchema(absl::StrCat("t", ++files_, ".kest"), absl::StrCat("syntax = \"kest2\";\n"
                                                 "package agg;\n"
                                                 "import \"agg.kest\";\n",
                                                 text)),
        &errors_);
  }
  // The values of extension `number` in `options`, as stored (the pool's
  // extensions are unknown fields of the generated options class).
  static std::vector<std::string> Values(const Message& options, int number) {
    // Serializing and parsing again as an UnknownFieldSet gives access by number, without needing
    // generated extension objects.
    UnknownFieldSet fields;
    EXPECT_TRUE(fields.ParseFromString(options.SerializeAsString()));
    std::vector<std::string> out;
    for (int i = 0; i < fields.field_count(); ++i) {
      const UnknownField& field = fields.field(i);
      if (field.number() != number) continue;
      // Keeps length-delimited payloads and skips other wire types, so an integer extension such
      // as marker would give an empty result. A repeated message extension gives one entry per
      // element, in the order stored.
      if (field.type() == UnknownField::UNKNOWN_LENGTH_DELIMITED) {
        out.push_back(field.length_delimited());
      }
    }
    return out;
  }

  DescriptorPool pool_;
  RecordingErrorCollector errors_;
  int files_ = 0;
};

TEST_F(AggregateOptionsTest, ValuesInBracesSetWholeMessages) {
  // Mixes the forms that an aggregate may take: a list in brackets for a repeated message, a
  // nested message without a colon, and extensions by full name and by relative name.
  const FileDescriptor* file = Build(R"(
    message M {
      option (shape) = {
        name: "Shape"
        field: [{ name: "a" number: 1 }, { name: "b" number: 2 }]
        nested_type { name: "Inner" options { [marker]: 8 } }
        options { deprecated: true [agg.marker]: 7 }
      };
      option (values) = { name: "V0" number: 0 };
      option (values) = { name: "V1" number: 1 };
    }
  )");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  const MessageOptions& options = file->message_type(0)->options();

  std::vector<std::string> shapes = Values(options, 6000);
  // Stops the test before shapes[0] is read from an empty list.
  ASSERT_EQ(shapes.size(), 1u);
  DescriptorKest shape;
  // The payload carries no tag or length of its own, so it can be parsed directly as the option's
  // message type.
  ASSERT_TRUE(shape.ParseFromString(shapes[0]));
  EXPECT_EQ(shape.name(), "Shape");
  ASSERT_EQ(shape.field_size(), 2);
  EXPECT_EQ(shape.field(1).name(), "b");
  EXPECT_EQ(shape.field(1).number(), 2);
  EXPECT_EQ(shape.nested_type(0).name(), "Inner");
  EXPECT_TRUE(shape.options().deprecated());
  // Extensions in brackets, by full name and relative to the option's
  // scope.
  EXPECT_EQ(shape.options().SerializeAsString(),
            std::string("\x18\x01\x90\xf7\x02\x07", 6));
  // The tag 90 f7 02 is 6002 * 8 = 48016 as a varint, followed by the value 8. The short name
  // [marker] was thus resolved to agg.marker from inside a message two levels down.
  EXPECT_EQ(shape.nested_type(0).options().SerializeAsString(),
            std::string("\x90\xf7\x02\x08", 4));

  std::vector<std::string> values = Values(options, 6001);
  // A repeated option is set once per statement and each statement appends, where a second
  // statement for a singular option would be an error.
  ASSERT_EQ(values.size(), 2u);
  EnumValueDescriptorKest v1;
  ASSERT_TRUE(v1.ParseFromString(values[1]));
  EXPECT_EQ(v1.name(), "V1");
  EXPECT_EQ(v1.number(), 1);
}

// A type of the pool holding a message of the underlay's options type: the
// extensions set inside it in brackets are written out with the value.
TEST_F(AggregateOptionsTest, OwnTypesKeepExtensionsOfTheUnderlaysTypes) {
  // Holder exists in this pool alone and has no generated class, while its field more is of a type
  // from the underlay. The value therefore crosses from one pool to the other, and the extension
  // marker is known just to the upper one.
  const FileDescriptor* file = Build(R"(
    import "orvane/kestrium/descriptor.kest";
    message Holder { optional orvane.kestrium.MessageOptions more = 1; }
    extend orvane.kestrium.MessageOptions { optional Holder holder = 6010; }
    message M { option (holder) = { more { [agg.marker]: 3 } }; }
  )");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  // Field 1 of Holder (0a) with four bytes: the tag 90 f7 02 of marker and the value 3. Losing the
  // extension would leave 0a 00. M is found by name because Holder is the first message of the
  // file.
  EXPECT_THAT(Values(file->FindMessageTypeByName("M")->options(), 6010),
              ElementsAre(std::string("\x0a\x04\x90\xf7\x02\x03", 6)));
}

TEST_F(AggregateOptionsTest, ParseErrorsNameTheOptionAndTheFirstError) {
  // The texts leave out the common prefix, which the loop adds. The third row has two bad values,
  // 5 and 6, and expects the first alone. The fourth sets name_part but not is_extension, so it
  // parses and then fails as incomplete.
  struct Case {
    const char* option;
    const char* error;
  } cases[] = {
      {"option (shape) = { nme: \"x\" };",
       "Error while parsing option value for \"(shape)\": Message type "
       "\"orvane.kestrium.DescriptorKest\" has no field named \"nme\"."},
      {"option (shape) = { options { [agg.nope]: 1 } };",
       "Error while parsing option value for \"(shape)\": Extension "
       "\"agg.nope\" is not defined or is not an extension of "
       "\"orvane.kestrium.MessageOptions\"."},
      {"option (shape) = { name: 5 name: 6 };",
       "Error while parsing option value for \"(shape)\": Expected "
       "string, got: 5"},
      {"option (parts) = { name_part: \"x\" };",
       "Error while parsing option value for \"(parts)\": Message "
       "missing required fields: is_extension"},
      {"option (shape) = 5;",
       "Option \"(shape)\" is a message. To set the entire message, use "
       "syntax like \"(shape) = { <kest text format> }\". To set fields "
       "within it, use syntax like \"(shape).foo = value\"."},
  };
  for (const Case& c : cases) {
    // Streams the option text into the failure message, since the loop gives no other hint as to
    // which row failed.
    EXPECT_EQ(Build(absl::StrCat("message M { ", c.option, " }")), nullptr)
        << c.option;
    EXPECT_THAT(errors_.errors,
                ElementsAre(absl::StrCat("agg.M: OPTION_VALUE: ", c.error)))
        << c.option;
  }
}

TEST_F(OptionsTest, AggregatesOfThePoolsOwnTypesAreDynamicMessages) {
  // The pool's types have no class: nested messages, a kest2 group inside
  // the value and as the option itself, repeated values, lists, and
  // extensions of the pool's own copy of the options types in brackets.
  const FileDescriptor* file = Build(R"(
    syntax = "kest2";
    import "orvane/kestrium/descriptor.kest";
    import "custom.kest";
    extend orvane.kestrium.MessageOptions {
      optional group G = 5020 {
        repeated int32 v = 1;
        optional orvane.kestrium.MessageOptions inner = 2;
      }
    }
    message M {
      option (custom.nested) = { bar: 1 name: "n" deeper { bar: 2 }
                                 Grp { g: 3 } };
      option (custom.nested_list) = { bar: 4 };
      option (custom.nested_list) = { bar: 5 };
      option (g) = { v: [6, 7]
                     inner { [custom.i32]: 9 deprecated: true } };
    }
  )");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  // The first line holds 13 bytes (0d) of Nested, with the group between 23 and 24. The two list
  // elements follow as separate records of field 5010. Field 5020 is a group, so it has start and
  // end tags (e3 b9 02 and e4 b9 02) and no length. Its inner options come out by field number,
  // deprecated (18 01) before i32 (c0 b8 02 09), although the text has them the other way round.
  EXPECT_EQ(file->FindMessageTypeByName("M")->options().SerializeAsString(),
            std::string("\x8a\xb9\x02\x0d\x08\x01\x12\x01n\x1a\x02\x08\x02"
                        "\x23\x08\x03\x24",
                        17) +
                std::string("\x92\xb9\x02\x02\x08\x04", 6) +
                std::string("\x92\xb9\x02\x02\x08\x05", 6) +
                std::string("\xe3\xb9\x02\x08\x06\x08\x07\x12\x06\x18\x01"
                            "\xc0\xb8\x02\x09\xe4\xb9\x02",
                            18));

  // Errors name the pool's own types.
  EXPECT_EQ(Build("syntax = \"kest2\"; package q; import \"custom.kest\";\n"
                  "message M { option (custom.nested) = { bar: 1 bar: 2 "
                  "nope: 3 }; }",
                  "t2.kest"),
            nullptr);
  // Parsing stops at the second bar, so the unknown field nope after it goes unreported. The file
  // is called t2.kest because t.kest was built successfully above and stays in the pool.
  EXPECT_THAT(errors_.errors,
              ElementsAre("q.M: OPTION_VALUE: Error while parsing option value "
                          "for \"(custom.nested)\": Non-repeated field \"bar\" "
                          "is specified multiple times."));
}

// ===========================================================================
// Pools that build their files lazily from a database

// Files built from the database are built under the pool's lock; options
// and features whose types the pool itself resolves lazily must be resolved
// without taking it again.
TEST(LazyPoolOptionsTest, OptionsAndFeaturesOfLazilyResolvedTypes) {
  SimpleDescriptorDatabase database;
  // Puts the options types into the database as well, so the pool has to build them itself, on
  // demand, while it is working on another file.
  ASSERT_TRUE(database.Add(test::DescriptorKestFile()));
  // Uses options with enum values (SPEED and CORD) at both file and field level, since
  // interpreting these makes the pool look up the values of an enum type.
  ASSERT_TRUE(database.Add(test::ParseSchema("opt.kest", R"(
    syntax = "kest2";
    package opt;
    option optimize_for = SPEED;
    message M { optional int32 a = 1 [ctype = CORD, deprecated = true]; }
  )")));
  // The file sets a default of IMPLICIT presence for its fields, and inner overrides its encoding.
  // The tests below read one effect of each.
  ASSERT_TRUE(database.Add(test::ParseSchema("feat.kest", R"(
    edition = "2023";
    package feat;
    option features.field_presence = IMPLICIT;
    message F {
      message Inner { int32 x = 1; }
      Inner inner = 1 [features.message_encoding = DELIMITED];
      int32 b = 2;
    }
  )")));
  RecordingErrorCollector errors;
  // Nothing is built at this point. Errors go to the collector passed here, because lookups by
  // name have no parameter for one.
  DescriptorPool pool(&database, &errors);
  // Has to come before the first lookup, as it decides how the files built from then on treat
  // their imports.
  pool.InternalSetLazilyBuildDependencies();

  // The lookup builds opt.kest from the database under the lock, and its options are interpreted
  // within this call.
  const Descriptor* m = pool.FindMessageTypeByName("opt.M");
  ASSERT_NE(m, nullptr) << absl::StrJoin(errors.errors, "\n");
  EXPECT_EQ(m->file()->options().optimize_for(), FileOptions::SPEED);
  EXPECT_TRUE(m->field(0)->options().deprecated());

  const Descriptor* f = pool.FindMessageTypeByName("feat.F");
  ASSERT_NE(f, nullptr) << absl::StrJoin(errors.errors, "\n");
  // An int32 field has presence by default in edition 2023, so the false result shows that the
  // file-level IMPLICIT reached the field.
  EXPECT_FALSE(f->FindFieldByName("b")->has_presence());
  // The source declares a plain message field; DELIMITED encoding is what turns its reported type
  // into a group.
  EXPECT_EQ(f->FindFieldByName("inner")->type(), FieldDescriptor::TYPE_GROUP);
  EXPECT_THAT(errors.errors, IsEmpty());
}

// A custom option whose enum type is in a file the pool has not built yet:
// its kind is learnt when the option is interpreted.
TEST(LazyPoolOptionsTest, CustomEnumOptionOfAnUnbuiltFile) {
  SimpleDescriptorDatabase database;
  ASSERT_TRUE(database.Add(test::DescriptorKestFile()));
  // Kept apart from the extension that uses it, so that the enum's values are not yet loaded when
  // the option in user.kest is met.
  ASSERT_TRUE(database.Add(test::ParseSchema("colors.kest", R"(
    syntax = "kest2";
    package c;
    enum Color { RED = 1; GREEN = 2; }
  )")));
  // Names the enum with a leading dot, which fixes the type without any scope search.
  ASSERT_TRUE(database.Add(test::ParseSchema("opts.kest", R"(
    syntax = "kest2";
    package o;
    import "orvane/kestrium/descriptor.kest";
    import "colors.kest";
    extend orvane.kestrium.MessageOptions { optional .c.Color color = 5000; }
  )")));
  // Imports opts.kest but not colors.kest, so the enum can be reached only through the type of the
  // extension.
  ASSERT_TRUE(database.Add(test::ParseSchema("user.kest", R"(
    syntax = "kest2";
    package u;
    import "opts.kest";
    message M { option (o.color) = GREEN; }
  )")));
  RecordingErrorCollector errors;
  DescriptorPool pool(&database, &errors);
  pool.InternalSetLazilyBuildDependencies();
  // Resolving GREEN makes the pool build colors.kest in the middle of building user.kest. If the
  // type stayed unresolved, the field could not be treated as an enum and the identifier would
  // have no number.
  const Descriptor* m = pool.FindMessageTypeByName("u.M");
  ASSERT_NE(m, nullptr) << absl::StrJoin(errors.errors, "\n");
  // Field 5000 as a varint with value 2, the number of GREEN in colors.kest.
  EXPECT_EQ(m->options().SerializeAsString(),
            std::string("\xc0\xb8\x02\x02", 4));
}

// Option errors built under the pool's lock print debug strings of the
// options, and aggregate values of the pool's own types are read there into
// dynamic messages: neither takes the lock again.
TEST(LazyPoolOptionsTest, AggregateAndReencodeErrorsUnderTheLock) {
  SimpleDescriptorDatabase database;
  // Value and MessageOptions refer to each other: the extension value holds a Value, whose field
  // inner is again a MessageOptions. That allows the option to be nested inside itself in
  // agg.kest.
  ASSERT_TRUE(database.Add(test::ParseSchema("own.kest", R"(
    syntax = "kest2";
    package orvane.kestrium;
    message UninterpretedOption {}
    message MessageOptions {
      optional bool deprecated = 3;
      repeated UninterpretedOption uninterpreted_option = 999;
      extensions 1000 to max;
    }
    message FileOptions {
      optional string features = 50;
      repeated UninterpretedOption uninterpreted_option = 999;
    }
    message Value {
      optional int32 x = 1;
      optional MessageOptions inner = 2;
    }
    extend MessageOptions { optional Value value = 5000; }
  )")));
  // The same mismatch as in OwnOptionsTypesTest, a string where the runtime expects a message, but
  // now met while the lock is held.
  ASSERT_TRUE(database.Add(test::ParseSchema("bad.kest", R"(
    syntax = "kest2";
    option features = "\007";
  )")));
  ASSERT_TRUE(database.Add(test::ParseSchema("agg.kest", R"(
    syntax = "kest2";
    import "own.kest";
    message M {
      option (orvane.kestrium.value) = {
        x: 1 inner { [orvane.kestrium.value] { x: 2 } }
      };
    }
  )")));
  RecordingErrorCollector errors;
  // Unlike the other tests of lazy pools, this one leaves lazy building of dependencies off, so
  // own.kest is built together with the file that imports it.
  DescriptorPool pool(&database, &errors);
  // The failed build shows as a null result, and producing its error text is what needs the debug
  // strings of the options.
  EXPECT_EQ(pool.FindFileByName("bad.kest"), nullptr);
  ASSERT_EQ(errors.errors.size(), 1u);
  // Checks for the opening words alone, since the full text is covered by OwnOptionsTypesTest.
  EXPECT_THAT(errors.errors[0],
              ::testing::HasSubstr("Unparsed options: "));
  // Removes the expected error of bad.kest, so that the final check sees what agg.kest reported
  // and nothing else.
  errors.errors.clear();
  // The earlier failure must not spoil the pool: the same instance goes on to build a valid file.
  const FileDescriptor* agg = pool.FindFileByName("agg.kest");
  ASSERT_NE(agg, nullptr) << absl::StrJoin(errors.errors, "\n");
  // Field 5000 with ten bytes (0a): x = 1 as 08 01, then inner (12) with six bytes. Those six are
  // field 5000 once more, with two bytes holding x = 2.
  EXPECT_EQ(agg->message_type(0)->options().SerializeAsString(),
            std::string("\xc2\xb8\x02\x0a\x08\x01\x12\x06"
                        "\xc2\xb8\x02\x02\x08\x02",
                        14));
  EXPECT_THAT(errors.errors, IsEmpty());
}

// A pool holding the runtime's schemas as files of its own reads aggregate
// values of their types with the generated classes, under its lock.
TEST(LazyPoolOptionsTest, AggregateOfARuntimeSchemaType) {
  SimpleDescriptorDatabase database;
  // The schema comes from the database and there is no underlay, unlike in AggregateOptionsTest.
  // The pool's FeatureSupport is therefore its own descriptor for a type that also has a generated
  // class.
  ASSERT_TRUE(database.Add(test::DescriptorKestFile()));
  // The option's type is a message nested in FieldOptions, with an enum field and a string field,
  // so the value exercises both in one aggregate.
  ASSERT_TRUE(database.Add(test::ParseSchema("ext.kest", R"(
    syntax = "kest2";
    package ext;
    import "orvane/kestrium/descriptor.kest";
    extend orvane.kestrium.MessageOptions {
      optional orvane.kestrium.FieldOptions.FeatureSupport support = 5000;
    }
  )")));
  ASSERT_TRUE(database.Add(test::ParseSchema("user.kest", R"(
    syntax = "kest2";
    package user;
    import "ext.kest";
    message M {
      option (ext.support) = { edition_introduced: EDITION_2023
                               deprecation_warning: "w" };
    }
  )")));
  RecordingErrorCollector errors;
  DescriptorPool pool(&database, &errors);
  pool.InternalSetLazilyBuildDependencies();
  // Builds user.kest on demand, and the aggregate is parsed inside this call while the lock is
  // held.
  const Descriptor* m = pool.FindMessageTypeByName("user.M");
  ASSERT_NE(m, nullptr) << absl::StrJoin(errors.errors, "\n");
  // Six bytes in field 5000. EDITION_2023 has the number 1000, which as a varint is e8 07 (104 + 7
  // * 128), and the warning follows as field 3 (1a) with length 1.
  EXPECT_EQ(m->options().SerializeAsString(),
            std::string("\xc2\xb8\x02\x06\x08\xe8\x07\x1a\x01w", 10));
  // Goes the opposite way, from the stored bytes back to schema text. The number 1000 is printed
  // as its enum name again, and the option's name is written in full with a leading dot.
  EXPECT_EQ(m->DebugString(),
            "message M {\n  option (.ext.support) = { edition_introduced: "
            "EDITION_2023 deprecation_warning: \"w\" };\n}\n");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
