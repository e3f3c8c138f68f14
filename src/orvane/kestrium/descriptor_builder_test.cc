/*
 * Checks how a DescriptorPool turns schema files into linked descriptors, what it reports on the
 * way, and what a failed build leaves behind. Schema text goes through ParseSchema to a
 * FileDescriptorKest, or a test fills in that message by hand, and the pool builds it while a
 * RecordingErrorCollector keeps the messages as strings. Most expectations compare whole lists in
 * order, so they pin the wording and the order of the builder's checks. Within one fixture test
 * the pool is shared, so a file built earlier can be imported later; the database tests make their
 * own pool and load files on lookup.
 */
#include "orvane/kestrium/descriptor_builder.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/descriptor_tables.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::EmbeddedFile;
using test::ParseSchema;
using test::RecordingErrorCollector;

// A pool that holds the runtime's own schemas, as a compiler's pool does,
// so that options and features resolve against them.
class BuilderTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the pool starts with just these
  // runtime schemas. That is why file names such as "bad.kest" and short message names can recur
  // from test to test without clashing.
  void SetUp() override {
    test::BuildRuntimeSchemas(&pool_);
  }

  // Clears both lists first, so what they hold afterwards belongs to this call alone. Tests that
  // call pool_.BuildFileCollectingErrors directly skip this step; there the messages add up until
  // the test clears them itself. A failed build gives null, and the reasons are then in errors_.
  const FileDescriptor* Build(absl::string_view name, absl::string_view text) {
    errors_.errors.clear();
    errors_.warnings.clear();
    return pool_.BuildFileCollectingErrors(ParseSchema(name, text), &errors_);
  }

  // Builds a file that must fail and returns its errors.
  std::vector<std::string> Errors(absl::string_view text) {
    // The fixed file name shows up in expected messages, so it cannot be changed here alone. Using
    // it many times in one test works because a failed build takes its file out of the pool again.
    // This has to be an EXPECT, as the ASSERT macros need a function that returns void.
    EXPECT_EQ(Build("bad.kest", text), nullptr);
    return errors_.errors;
  }

  DescriptorPool pool_;
  // Entries read "element: LOCATION: text", for example "M.n: TYPE: ...". Errors and warnings go
  // to separate lists, so a test can show that a rule warns without failing the build.
  RecordingErrorCollector errors_;
};

// Type names in the text are relative and get resolved from the inside out: the field type Inner,
// used within pkg.Outer, must link to pkg.Outer.Inner. The checks below compare descriptor
// pointers, not names, so they also show that one descriptor per type is shared by its users.
TEST_F(BuilderTest, BuildsAndLinksAFile) {
  const FileDescriptor* file = Build("pkg/a.kest", R"(
    syntax = "kest2";
    package pkg;
    message Outer {
      message Inner { optional int32 x = 1; }
      enum Kind { A = 1; B = 2; }
      optional Inner inner = 1;
      optional Kind kind = 2;
      optional Kind kind_b = 3 [default = B];
      repeated string names = 4;
      optional int64 hex = 5 [default = 0x10];
      optional bytes raw = 6 [default = "a\001"];
      oneof choice { int32 i = 7; string s = 8; }
      extensions 100 to 199;
    }
    extend Outer { optional int32 ext = 100; }
    service Svc { rpc Call(Outer) returns (Outer.Inner); }
  )");
  // Stops the test on failure, since the lines below dereference the result, and prints the
  // collected errors, which would otherwise be lost.
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  EXPECT_EQ(file->edition(), EDITION_KEST2);
  const Descriptor* outer = pool_.FindMessageTypeByName("pkg.Outer");
  ASSERT_NE(outer, nullptr);
  const Descriptor* inner = pool_.FindMessageTypeByName("pkg.Outer.Inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->containing_type(), outer);
  EXPECT_EQ(outer->FindFieldByName("inner")->message_type(), inner);
  const EnumDescriptor* kind = outer->FindEnumTypeByName("Kind");
  ASSERT_NE(kind, nullptr);
  // Enum values are siblings of their enum.
  EXPECT_EQ(kind->value(0)->full_name(), "pkg.Outer.A");
  // With no default written, the field takes the first value listed in the enum, here A, whose
  // number is 1 and not 0. kind_b names B as its default and must get that one.
  EXPECT_EQ(outer->FindFieldByName("kind")->default_value_enum(),
            kind->value(0));
  EXPECT_EQ(outer->FindFieldByName("kind_b")->default_value_enum(),
            kind->value(1));
  EXPECT_EQ(outer->FindFieldByName("hex")->default_value_int64(), 16);
  // The schema is a raw string, so the parser receives the backslash and digits as written and the
  // builder unescapes them. The C++ literal here is unescaped by the compiler, and both must end
  // as two bytes, 'a' and 0x01.
  EXPECT_EQ(outer->FindFieldByName("raw")->default_value_string(),
            std::string("a\001"));
  // Number 7 is field i, the first of the two fields in choice. The link is checked from both
  // ends: the field points at its oneof, and the oneof counts i and s.
  EXPECT_EQ(outer->FindFieldByNumber(7)->containing_oneof(),
            outer->oneof_decl(0));
  EXPECT_EQ(outer->oneof_decl(0)->field_count(), 2);
  // The extension takes its name from where it is declared, the package, and not from the type it
  // extends, so it is "pkg.ext". Lookup by number goes the other way and needs the extendee,
  // because the number 100 has a meaning just within pkg.Outer.
  const FieldDescriptor* ext = pool_.FindExtensionByName("pkg.ext");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->containing_type(), outer);
  EXPECT_EQ(pool_.FindExtensionByNumber(outer, 100), ext);
  const MethodDescriptor* call = pool_.FindMethodByName("pkg.Svc.Call");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->input_type(), outer);
  EXPECT_EQ(call->output_type(), inner);
}

TEST_F(BuilderTest, SameFileTwiceIsTheSameDescriptor) {
  constexpr absl::string_view kText =
      "syntax = \"kest2\"; package p; message M { optional int32 a = 1; }";
  const FileDescriptor* first = Build("same.kest", kText);
  ASSERT_NE(first, nullptr);
  // The parser's source information would make the messages differ.
  FileDescriptorKest proto = ParseSchema("same.kest", kText);
  proto.clear_source_code_info();
  // An equal file under a known name is not an error: the pool hands back the descriptor it
  // already has. The next build uses the same name with other contents and must be refused.
  EXPECT_EQ(pool_.BuildFile(proto), first);
  EXPECT_EQ(Build("same.kest", "syntax = \"kest2\"; message X {}"), nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("same.kest: OTHER: A file with this name is already "
                          "in the pool."));
}

// Good and E are correct in themselves; the file fails on the unresolved type Missing. By then
// names have been entered in the pool's tables, so the whole file has to be taken back, not just
// the bad message.
TEST_F(BuilderTest, FailedBuildLeavesNoTrace) {
  EXPECT_EQ(Build("r.kest", R"(
    syntax = "kest2";
    package roll;
    message Good { optional int32 a = 1; }
    enum E { ONE = 1; }
    message Bad { optional Missing m = 1; }
  )"),
            nullptr);
  // Looks for leftovers of different kinds: a message, an enum value (a sibling of its enum, hence
  // "roll.ONE"), the file itself and the package name. Any one left behind would make the
  // corrected file below fail or link to a half-built descriptor.
  EXPECT_EQ(pool_.FindMessageTypeByName("roll.Good"), nullptr);
  EXPECT_EQ(pool_.FindEnumValueByName("roll.ONE"), nullptr);
  EXPECT_EQ(pool_.FindFileByName("r.kest"), nullptr);
  EXPECT_EQ(pool_.FindFileContainingSymbol("roll"), nullptr);
  // The names are free again.
  const FileDescriptor* fixed = Build("r.kest", R"(
    syntax = "kest2";
    package roll;
    message Good { optional int32 a = 1; }
    enum E { ONE = 1; }
  )");
  // Success under the same file name, package and type names is the stronger check, as it would
  // fail on a stale entry that the lookups above did not ask for.
  ASSERT_NE(fixed, nullptr) << absl::StrJoin(errors_.errors, "\n");
  EXPECT_NE(pool_.FindMessageTypeByName("roll.Good"), nullptr);
}

// One schema and the full list of errors it must give. The name becomes part of the test's name,
// so it must be unique within its list and use just letters, digits and underscores. The text is
// built as "bad.kest", which is the file name to expect in messages.
struct ErrorCase {
  const char* name;
  const char* text;
  std::vector<std::string> errors;
};

class BuilderErrorTest : public BuilderTest,
                         public ::testing::WithParamInterface<ErrorCase> {};

// Compares whole vectors, so an extra error, a missing one or a change of order fails as surely as
// a change of wording.
TEST_P(BuilderErrorTest, ReportsExactly) {
  EXPECT_EQ(Errors(GetParam().text), GetParam().errors);
}

// Several cases sit one step past a limit. 536870912 is 2^29, one more than the largest field
// number, and 2147483648 is 2^31, one more than an int32 holds. Suggested numbers follow from the
// schema: EnumAlias uses 1, 1 and 2, so the next free value is 3. Where a case lists two errors,
// the second is a consequence or hint tied to the first, or a separate fault found in the same
// pass, and both must appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderErrorTest,
    ::testing::ValuesIn(std::vector<ErrorCase>{
        {"NumberTooLarge",
         "syntax = \"kest2\"; package pkg; message M { optional int32 a = "
         "536870912; }",
         {"pkg.M.a: NUMBER: Field numbers cannot be greater than 536870911.",
          "pkg.M: NUMBER: Suggested field numbers for pkg.M: 1"}},
        {"NumberClash",
         "syntax = \"kest2\"; package pkg; message M { optional int32 a = 1; "
         "optional int32 b = 1; }",
         {"pkg.M.b: NUMBER: Field number 1 has already been used in \"pkg.M\" "
          "by field \"a\". Next available field number is 2."}},
        {"ResolvedToInnerScope",
         "syntax = \"kest2\"; package pkg; message Bar { message Baz {} }\n"
         "message Foo { message Bar {} optional Bar.Baz f = 1; }",
         {"pkg.Foo.f: TYPE: \"Bar.Baz\" is resolved to \"pkg.Foo.Bar.Baz\", "
          "which is not defined. The innermost scope is searched first in "
          "name resolution. Consider using a leading '.'(i.e., \".Bar.Baz\") "
          "to start from the outermost scope."}},
        {"EnumValueScoping",
         "syntax = \"kest2\"; package pkg; enum A { FOO = 1; } enum B { FOO = "
         "2; }",
         {"pkg.FOO: NAME: \"FOO\" is already defined in \"pkg\".",
          "pkg.FOO: NAME: Note that enum values use C++ scoping rules, meaning "
          "that enum values are siblings of their type, not children of it.  "
          "Therefore, \"FOO\" must be unique within the global scope, not just "
          "within "
          "\"B\"."}},
        {"RangeOverlap",
         "syntax = \"kest2\"; package pkg; message M { extensions 10 to 19; "
         "reserved 15 to 25; }",
         {"pkg.M: NUMBER: Extension range 10 to 19 overlaps with reserved "
          "range 15 to 25."}},
        {"UndefinedType",
         "syntax = \"kest2\"; message M { optional Nope n = 1; }",
         {"M.n: TYPE: \"Nope\" is not defined."}},
        {"NotAMessage",
         "syntax = \"kest2\"; enum E { X = 0; } message M { extend E { "
         "optional int32 y = 5; } }",
         {"M.y: EXTENDEE: \"E\" is not a message type."}},
        {"NotAnExtensionNumber",
         "syntax = \"kest2\"; message M { extensions 10 to 20; } extend M { "
         "optional int32 y = 5; }",
         {"y: NUMBER: \"M\" does not declare 5 as an extension number."}},
        {"EmptyEnumAndOneofOrder",
         "syntax = \"kest2\"; enum E {} message M { oneof o { int32 a = 1; } "
         "optional int32 b = 2; oneof p { int32 c = 3; } }",
         {"E: NAME: Enums must contain at least one value."}},
        {"ReservedUse",
         "syntax = \"kest2\"; message M { reserved 3; reserved \"old\"; "
         "optional int32 old = 3; }",
         {"M.old: NUMBER: Field \"old\" uses reserved number 3.",
          "M.old: NAME: Field name \"old\" is reserved."}},
        {"Kest3FeaturesRejected",
         "syntax = \"kest3\"; option features.field_presence = IMPLICIT;",
         {"bad.kest: EDITIONS: Features are only valid under editions."}},
        {"Int32OptionRange",
         "syntax = \"kest2\"; import \"orvane/kestrium/descriptor.kest\";\n"
         "extend orvane.kestrium.MessageOptions { optional int32 small = "
         "5000; optional bool flag = 5001; }\n"
         "message M { option (small) = 2147483648; }",
         {"M: OPTION_VALUE: Value out of range, -2147483648 to 2147483647, for "
          "int32 option \"(small)\"."}},
        {"BoolOptionAsNumber",
         "syntax = \"kest2\"; import \"orvane/kestrium/descriptor.kest\";\n"
         "extend orvane.kestrium.MessageOptions { optional bool flag = 5001; "
         "}\n"
         "message M { option (flag) = 1; }",
         {"M: OPTION_VALUE: Value must be identifier for boolean option "
          "\"(flag)\"."}},
        {"OptionSetTwice",
         "syntax = \"kest2\"; message M { option deprecated = true; option "
         "deprecated = false; }",
         {"M: OPTION_NAME: Option \"deprecated\" was already set."}},
        {"OpenEnumStartsAtZero",
         "syntax = \"kest3\"; enum E { ONE = 1; }",
         {"ONE: NUMBER: The first enum value must be zero for open enums."}},
        {"EnumAlias",
         "syntax = \"kest2\"; enum E { A = 1; B = 1; C = 2; }",
         {"B: NUMBER: \"B\" uses the same enum value as \"A\". If this is "
          "intended, set 'option allow_alias = true;' to the enum definition. "
          "The next available enum value is 3."}},
        {"EditionsRejectLegacySyntax",
         "edition = \"2023\"; message M { repeated int32 a = 1 [packed = "
         "true]; int32 b = 2 [features.field_presence = IMPLICIT, default = "
         "3]; }",
         {"M.a: NAME: Field option packed is not allowed under editions.  Use "
          "the repeated_field_encoding feature to control this behavior.",
          "M.b: NAME: Implicit presence fields can't specify defaults."}},
        {"MapEntryClash",
         "syntax = \"kest3\"; message M { map<string, int32> foo = 1; "
         "message FooEntry {} }",
         {"M.FooEntry: NAME: \"FooEntry\" is already defined in \"M\".",
          "M: NAME: Expanded map entry type FooEntry conflicts with an "
          "existing nested message type."}},
        {"ImportsItself",
         "syntax = \"kest2\"; import \"bad.kest\";",
         {"bad.kest: IMPORT: File recursively imports itself: bad.kest -> "
          "bad.kest"}},
        {"UnknownOption",
         "syntax = \"kest2\"; package p; option (nope) = 1;",
         {"bad.kest: OPTION_NAME: Option \"(nope)\" unknown. Ensure that your "
          "kest definition file imports the kest which defines the option "
          "(i.e. via import option after edition 2024)."}},
    }),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      // Supplies the last part of the test name, so that a failure reads
      // ReportsExactly/NumberClash and not a bare index. GoogleTest refuses two equal names within
      // one instantiation.
      return std::string(info.param.name);
    });

// Rules checked once a file is built and linked.
INSTANTIATE_TEST_SUITE_P(
    ValidationRules, BuilderErrorTest,
    ::testing::ValuesIn(std::vector<ErrorCase>{
        {"MapKeyTypes",
         "syntax = \"kest2\"; enum E { Z = 0; } message M {\n"
         "map<float, int32> f = 1; map<bytes, int32> b = 2; map<E, int32> e "
         "= 3; }",
         {"M.f: TYPE: Key in map fields cannot be float/double, bytes or "
          "message types.",
          "M.b: TYPE: Key in map fields cannot be float/double, bytes or "
          "message types.",
          "M.e: TYPE: Key in map fields cannot be enum types."}},
        {"MapEnumValueNotStartingAtZero",
         "syntax = \"kest2\"; enum E { ONE = 1; } message M { map<int32, E> "
         "m = 1; }",
         {"M.m: TYPE: Enum value in map must define 0 as the first value."}},
        {"EnumValueNamesCollideAfterPrefixAndCase",
         "syntax = \"kest2\"; enum Foo { FOO_BAR = 1; FooBar = 2; BAR_BAZ = "
         "3; bar_baz = 4; }",
         {"FooBar: NAME: Enum name FooBar has the same name as FOO_BAR if you "
          "ignore case and strip out the enum name prefix (if any). (If you "
          "are using allow_alias, please assign the same number to each enum "
          "value name.)",
          "bar_baz: NAME: Enum name bar_baz has the same name as BAR_BAZ if "
          "you ignore case and strip out the enum name prefix (if any). (If "
          "you are using allow_alias, please assign the same number to each "
          "enum value name.)"}},
        {"LiteServiceWithGenericServices",
         "syntax = \"kest2\"; option optimize_for = LITE_RUNTIME; option "
         "java_generic_services = true; service S {}",
         {"S: NAME: Files with optimize_for = LITE_RUNTIME cannot define "
          "services unless you set both options cc_generic_services and "
          "java_generic_services to false."}},
        {"JavaMultipleFilesInEdition2024",
         "edition = \"2024\"; option java_multiple_files = true;",
         {"bad.kest: OPTION_NAME: The file option `java_multiple_files` is not "
          "supported in editions 2024 and above, which defaults to the feature "
          "value of `nest_in_file_class = NO` (equivalent to "
          "`java_multiple_files = true`)."}},
    }),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      return std::string(info.param.name);
    });

// With the prefix Foo removed and case ignored, all three names come down to "bar". FOO_BAR and
// BAR share the number 1 and draw no complaint, while FooBar has the number 2 and so collides with
// FOO_BAR. The legacy conflicts option turns what is an error in the validation cases above into a
// warning, and allow_alias is needed for the two values numbered 1.
TEST_F(BuilderTest, EnumValueNameCollisionIsAWarningUnderLegacyConflicts) {
  ASSERT_NE(Build("legacy_enum.kest",
                  "syntax = \"kest2\"; enum Foo { option "
                  "deprecated_legacy_json_field_conflicts = true; option "
                  "allow_alias = true; FOO_BAR = 1; BAR = 1; FooBar = 2; }"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  // ElementsAre with a single matcher also states that there is exactly one warning, so a report
  // about BAR would fail the test.
  EXPECT_THAT(errors_.warnings,
              ElementsAre(HasSubstr("FooBar: NAME: Enum name FooBar has the "
                                    "same name as FOO_BAR")));
}

// Builds one lite and one full file, then tries imports and extensions in both directions. A lite
// file may import a full one but not extend its types; a full file may not import a lite one at
// all.
TEST_F(BuilderTest, LiteFilesAndTheFilesUsingThem) {
  ASSERT_NE(Build("lite.kest",
                  "syntax = \"kest2\"; package lite; option optimize_for = "
                  "LITE_RUNTIME; message L { extensions 10 to 20; }"),
            nullptr);
  ASSERT_NE(Build("full.kest",
                  "syntax = \"kest2\"; package full; message F { extensions 10 "
                  "to 20; }"),
            nullptr);
  // A lite file may extend lite types, and import only what it needs.
  EXPECT_NE(Build("lite_ext.kest",
                  "syntax = \"kest2\"; option optimize_for = LITE_RUNTIME; "
                  "import \"lite.kest\"; extend lite.L { optional int32 a = "
                  "10; }"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  // Both lite.kest and lite_ext.kest are lite, yet one error is expected, for the first of them in
  // import order. The use of lite.L in the message adds no error of its own.
  EXPECT_THAT(
      Errors("syntax = \"kest2\"; import \"full.kest\"; import \"lite.kest\";\n"
             "import \"lite_ext.kest\"; message U { optional lite.L l = 1; }"),
      ElementsAre("lite.kest: IMPORT: Files that do not use optimize_for = "
                  "LITE_RUNTIME cannot import files which do use this "
                  "option.  This file is not lite, but it imports "
                  "\"lite.kest\" which is."));
  // The import of full.kest is accepted here; the error is on the extension field b. Its number 11
  // lies within F's range of 10 to 20, so the number is not what gets refused.
  EXPECT_THAT(
      Errors("syntax = \"kest2\"; option optimize_for = LITE_RUNTIME; import "
             "\"full.kest\"; extend full.F { optional int32 b = 11; }"),
      ElementsAre("b: EXTENDEE: Extensions to non-lite types can only be "
                  "declared in non-lite files.  Note that you cannot extend a "
                  "non-lite type to contain a lite type, but the reverse is "
                  "allowed."));
}

// Adds a declaration to the first extension range of the first message
// (aggregate option values are not read from schema text yet).
ExtensionRangeOptions::Declaration* Declare(FileDescriptorKest* file,
                                            int range, int number) {
  // Works on message 0 alone, so the schema must already hold a message with an extension range at
  // the given zero-based index. The returned declaration lives inside the file message: what a
  // caller sets on it is part of the file when that is built.
  auto* declaration = file->mutable_message_type(0)
                          ->mutable_extension_range(range)
                          ->mutable_options()
                          ->add_declaration();
  declaration->set_number(number);
  return declaration;
}

// Fills the range 10 to 20 with five declarations. The first is correct, the next three break
// rules, and the last is marked reserved and needs neither name nor type. They are put in before
// the build, as the checks run on the descriptor message.
TEST_F(BuilderTest, ExtensionRangeDeclarationsAreWellFormed) {
  FileDescriptorKest file = ParseSchema(
      "bad.kest", "syntax = \"kest2\"; message M { extensions 10 to 20; }");
  Declare(&file, 0, 10)->set_full_name(".a.b");
  file.mutable_message_type(0)
      ->mutable_extension_range(0)
      ->mutable_options()
      ->mutable_declaration(0)
      ->set_type("int32");
  // Breaks two rules at once: 25 lies outside the range, and "a.c" lacks the leading dot. Both are
  // reported, which shows that checking goes on after the first fault in a declaration.
  auto* outside = Declare(&file, 0, 25);
  outside->set_full_name("a.c");
  outside->set_type("int32");
  // Repeats the number 10 and the name ".a.b" of the first declaration, and gives a type with an
  // empty part between its two dots. That makes three errors from one declaration.
  auto* twice = Declare(&file, 0, 10);
  twice->set_full_name(".a.b");
  twice->set_type(".x..y");
  // Has a type but no full_name, so the pair is incomplete. The error calls it "#3" because
  // declarations are counted from zero, in the order they were added.
  Declare(&file, 0, 12)->set_type("int32");
  Declare(&file, 0, 13)->set_reserved(true);
  EXPECT_EQ(pool_.BuildFileCollectingErrors(file, &errors_), nullptr);
  EXPECT_THAT(
      errors_.errors,
      ElementsAre(
          "M: NUMBER: Extension declaration number 25 is not in the extension "
          "range.",
          "a.c: NAME: \"a.c\" must have a leading dot to indicate the "
          "fully-qualified scope.",
          "M: NUMBER: Extension declaration number 10 is declared multiple "
          "times.",
          ".a.b: NAME: Extension field name \".a.b\" is declared multiple "
          "times.",
          ".a.b: NAME: \".x..y\" contains invalid identifiers.",
          "M: EXTENDEE: Extension declaration #3 should have both "
          "\"full_name\" and \"type\" set."));

  // Declarations cannot be combined with turning verification off; the
  // declarations themselves are then not looked at.
  FileDescriptorKest unverified = ParseSchema(
      "bad.kest",
      "syntax = \"kest2\"; message M { extensions 10 to 20 [verification = "
      "UNVERIFIED]; }");
  // The number 30 is outside 10 to 20, and neither name nor type is set, so looking at this
  // declaration would add errors to the list expected below.
  Declare(&unverified, 0, 30);
  // Needed because the next line calls the pool directly, which adds to the list and does not
  // empty it as Build does.
  errors_.errors.clear();
  EXPECT_EQ(pool_.BuildFileCollectingErrors(unverified, &errors_), nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("M: EXTENDEE: Cannot mark the extension range as "
                          "UNVERIFIED when it has extension(s) declared."));
}

// Sets up three ranges that differ in how strict they are: 10 to 19 has declarations, 20 to 29 has
// none but is marked DECLARATION, and 30 to 39 has no options. One file then follows the
// declarations and another breaks them.
TEST_F(BuilderTest, ExtensionsMatchTheirDeclarations) {
  pool_.EnforceExtensionDeclarations(ExtDeclEnforcementLevel::kAllExtensions);
  FileDescriptorKest decl = ParseSchema("decl.kest", R"(
    syntax = "kest2";
    package d;
    message M {
      extensions 10 to 19;
      extensions 20 to 29 [verification = DECLARATION];
      extensions 30 to 39;
    })");
  Declare(&decl, 0, 10)->set_full_name(".d.ten");
  decl.mutable_message_type(0)
      ->mutable_extension_range(0)
      ->mutable_options()
      ->mutable_declaration(0)
      ->set_type("int32");
  Declare(&decl, 0, 11)->set_reserved(true);
  auto* twelve = Declare(&decl, 0, 12);
  twelve->set_full_name(".d.twelve");
  twelve->set_type(".d.M");
  twelve->set_repeated(true);
  // The names .d.ten and .d.twelve are not defined yet when this file is built, and it must still
  // succeed. A declaration is compared with an extension when a file that declares the extension
  // is built.
  ASSERT_NE(pool_.BuildFileCollectingErrors(decl, &errors_), nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  // Declared as written, and numbers in a range without options: accepted.
  EXPECT_NE(Build("good.kest",
                  "syntax = \"kest2\"; package d; import \"decl.kest\"; extend "
                  "M { optional int32 ten = 10; optional string free = 30; }"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  // The same fields now sit in package e, so ten has the right number and type but the full name
  // .e.ten. Field twelve differs in name, type and repetition and gets three errors. Thirteen
  // fails since its range has declarations for other numbers, and twenty since its range is marked
  // DECLARATION though it has none.
  EXPECT_THAT(
      Errors("syntax = \"kest2\"; package e; import \"decl.kest\"; extend d.M "
             "{\n"
             "optional int32 ten = 10; optional int32 eleven = 11;\n"
             "optional string twelve = 12; optional int32 thirteen = 13;\n"
             "optional int32 twenty = 20; }"),
      ElementsAre(
          "e.ten: EXTENDEE: \"d.M\" extension field 10 is expected to have "
          "field name \".d.ten\", not \".e.ten\".",
          "e.eleven: EXTENDEE: Cannot use number 11 for extension field "
          "e.eleven, as it is reserved in the extension declarations for "
          "message d.M.",
          "e.twelve: EXTENDEE: \"d.M\" extension field 12 is expected to have "
          "field name \".d.twelve\", not \".e.twelve\".",
          "e.twelve: EXTENDEE: \"d.M\" extension field 12 is expected to be "
          "type \".d.M\", not \"string\".",
          "e.twelve: EXTENDEE: \"d.M\" extension field 12 is expected to be "
          "repeated.",
          "e.thirteen: EXTENDEE: Missing extension declaration for field "
          "e.thirteen with number 13 in extendee message d.M. An extension "
          "range must declare for all extension fields if its verification "
          "state is DECLARATION or there's any declaration in the range "
          "already. Otherwise, consider splitting up the range.",
          "e.twenty: EXTENDEE: Missing extension declaration for field "
          "e.twenty with number 20 in extendee message d.M. An extension "
          "range must declare for all extension fields if its verification "
          "state is DECLARATION or there's any declaration in the range "
          "already. Otherwise, consider splitting up the range."));
}

// The schema parser only writes well-formed map entries; entries changed
// after parsing, as a hand-made descriptor would carry them, are rejected.
TEST_F(BuilderTest, MapEntriesMustBeWellFormed) {
  // A plain function pointer is enough for mutate, as the lambdas below capture nothing. Each one
  // gets message M, whose field 0 is the map field and whose nested type 0 is the generated entry,
  // with the key at index 0 and the value at index 1.
  struct Case {
    const char* name;
    void (*mutate)(DescriptorKest* message);
  };
  const Case cases[] = {
      {"not repeated",
       [](DescriptorKest* m) {
         m->mutable_field(0)->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
       }},
      {"renamed entry",
       [](DescriptorKest* m) {
         // Changes the entry's name and the field's reference to it together. If just the entry
         // were renamed, the field would fail on an undefined type and the test would not reach
         // the rule about the name.
         m->mutable_nested_type(0)->set_name("Pairs");
         m->mutable_field(0)->set_type_name("Pairs");
       }},
      {"key numbered 3",
       [](DescriptorKest* m) {
         m->mutable_nested_type(0)->mutable_field(0)->set_number(3);
       }},
      {"value renamed",
       [](DescriptorKest* m) {
         m->mutable_nested_type(0)->mutable_field(1)->set_name("val");
       }},
      {"third field",
       [](DescriptorKest* m) {
         // The extra field is given a name, number, label and type, so that it is a proper field
         // by itself and what gets rejected is the entry having three.
         auto* extra = m->mutable_nested_type(0)->add_field();
         extra->set_name("extra");
         extra->set_number(3);
         extra->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
         extra->set_type(FieldDescriptorKest::TYPE_INT32);
       }},
      {"nested enum",
       [](DescriptorKest* m) {
         // The enum gets a value because an empty enum is an error in its own right, which would
         // add to the list expected below.
         auto* e = m->mutable_nested_type(0)->add_enum_type();
         e->set_name("E");
         e->add_value()->set_name("E_ZERO");
       }},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failure output from the loop body; without it the identical
    // expectation would not show which change went wrong.
    SCOPED_TRACE(c.name);
    FileDescriptorKest file = ParseSchema(
        "bad.kest",
        "syntax = \"kest2\"; message M { map<int32, string> my_pairs = 1; }");
    // Confirms the layout the mutations rely on: my_pairs gives an entry type called MyPairsEntry
    // at index 0. If this did not hold, the lambdas would change something else.
    ASSERT_EQ(file.message_type(0).nested_type(0).name(), "MyPairsEntry");
    c.mutate(file.mutable_message_type(0));
    EXPECT_EQ(pool_.BuildFileCollectingErrors(file, &errors_), nullptr);
    EXPECT_THAT(errors_.errors,
                ElementsAre("M.my_pairs: TYPE: map_entry should not be set "
                            "explicitly. Use map<KeyType, ValueType> "
                            "instead."));
    errors_.errors.clear();
  }
}

TEST_F(BuilderTest, NamingStyleWhenThePoolEnforcesIt) {
  // Holds one breach of style per element, mixed with names that are fine, such as the field c and
  // the enum Colour. The message Legacy has a bad field name too but opts out through its own
  // feature, so it must not appear in the errors.
  constexpr absl::string_view kSchema = R"(
    edition = "2024";
    package my_pkg.v1;
    message foo {
      int32 fooBar = 1;
      int32 foo_1 = 2;
      oneof Choice { int32 c = 3; }
    }
    enum Colour { red = 0; COLOUR_2 = 1; }
    service my_service { rpc get(foo) returns (foo); }
    message Legacy {
      option features.enforce_naming_style = STYLE_LEGACY;
      int32 badName = 1;
    })";
  // Not checked unless the pool asks for it.
  ASSERT_NE(Build("style_off.kest",
                  absl::StrReplaceAll(kSchema, {{"my_pkg.v1", "off"}})),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  // The schema built without complaint a moment ago. It was built under the package "off", so its
  // types do not clash with those of the second build, which keeps my_pkg.v1.
  pool_.EnforceNamingStyle(true);
  // A std::string and not a literal, so that the expected texts below can be joined to it with +.
  const std::string opt_out =
      " (feature.enforce_naming_style = STYLE_LEGACY can be used to opt out "
      "of this check)";
  // The order to expect is foo with its fields and then its oneof, next the enum values, then the
  // service and its method. foo_1 and COLOUR_2 have the right case but an underscore directly
  // before a digit, which gets a message of its own.
  EXPECT_THAT(
      Errors(kSchema),
      ElementsAre(
          "my_pkg.v1.foo: NAME: Message name foo should begin with a capital "
          "letter" + opt_out,
          "my_pkg.v1.foo.fooBar: NAME: Field name fooBar should be "
          "lower_snake_case" + opt_out,
          "my_pkg.v1.foo.foo_1: NAME: Field name foo_1 contains style "
          "violating underscores" + opt_out,
          "my_pkg.v1.foo.Choice: NAME: Oneof name Choice should be "
          "lower_snake_case" + opt_out,
          "my_pkg.v1.red: NAME: Enum value name red should be "
          "UPPER_SNAKE_CASE" + opt_out,
          "my_pkg.v1.COLOUR_2: NAME: Enum value name COLOUR_2 contains style "
          "violating underscores" + opt_out,
          "my_pkg.v1.my_service: NAME: Service name my_service should be "
          "TitleCase" + opt_out,
          "my_pkg.v1.my_service.get: NAME: Method name get should begin with "
          "a capital letter" + opt_out));
  // Packages follow the field style, dots included.
  EXPECT_THAT(Errors("edition = \"2024\"; package My.pkg_;"),
              ElementsAre("My.pkg_: NAME: Package name My.pkg_ should be "
                          "lower_snake_case" + opt_out));
}

// A file with both kinds of fault must list the unused import first. The second argument to
// AddDirectInputFile is what turns the import report from a warning into an error; the default is
// tested further down in ImportsAndVisibility.
TEST_F(BuilderTest, UnusedImportsAreReportedBeforeNamingStyle) {
  ASSERT_NE(Build("unused_dep.kest", "edition = \"2024\"; package dep;"),
            nullptr);
  pool_.EnforceNamingStyle(true);
  pool_.AddDirectInputFile("styled.kest", /*unused_import_is_error=*/true);
  EXPECT_EQ(Build("styled.kest",
                  "edition = \"2024\"; import \"unused_dep.kest\"; message "
                  "bad {}"),
            nullptr);
  EXPECT_THAT(
      errors_.errors,
      ElementsAre("unused_dep.kest: IMPORT: Import unused_dep.kest is unused.",
                  HasSubstr("bad: NAME: Message name bad should begin with a "
                            "capital letter")));
}

// Tests visibility from outside a file and then, under STRICT, within one. In the STRICT schema
// A.B is written before A.E, but the error for the enum comes first. The enum Ns.Ok is accepted
// because its parent is local and reserves 1 to max.
TEST_F(BuilderTest, SymbolVisibilityWhenThePoolEnforcesIt) {
  pool_.EnforceSymbolVisibility(true);
  // Covers the ways a symbol gets its visibility in edition 2024: Pub and Hidden are marked, Outer
  // is unmarked at top level and so exported, and Inner and Kind are unmarked but nested and so
  // local. Hidden has an extension range so that it can be the target of an extend.
  ASSERT_NE(Build("lib.kest", R"(
    edition = "2024";
    package lib;
    export message Pub {}
    local message Hidden { extensions 1 to 10; }
    message Outer {
      message Inner {}
      enum Kind { KIND_ZERO = 0; }
    })"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  const std::string tail = " and cannot be accessed outside its own file";
  // Fields a and b are accepted, which leaves c, d, e and the extension. The messages tell an
  // explicit 'local' from a default one. The number 5 for x is within Hidden's range 1 to 10, so
  // the one fault there is visibility.
  EXPECT_THAT(
      Errors(R"(
        edition = "2024";
        import "lib.kest";
        message U {
          lib.Pub a = 1;
          lib.Outer b = 2;
          lib.Hidden c = 3;
          lib.Outer.Inner d = 4;
          lib.Outer.Kind e = 5;
        }
        extend lib.Hidden { int32 x = 5; })"),
      ElementsAre(
          "U.c: TYPE: Symbol \"lib.Hidden\", defined in \"lib.kest\"  is not "
          "visible from \"bad.kest\". It is explicitly marked 'local'" + tail,
          "U.d: TYPE: Symbol \"lib.Outer.Inner\", defined in \"lib.kest\"  is "
          "not visible from \"bad.kest\". It defaulted to local from "
          "file-level 'option features.default_symbol_visibility = "
          "'EXPORT_TOP_LEVEL';" + tail,
          "U.e: TYPE: Symbol \"lib.Outer.Kind\", defined in \"lib.kest\"  is "
          "not visible from \"bad.kest\". It defaulted to local from "
          "file-level 'option features.default_symbol_visibility = "
          "'EXPORT_TOP_LEVEL';" + tail,
          "x: EXTENDEE: Symbol \"lib.Hidden\", defined in \"lib.kest\" target "
          "of extend is not visible from \"bad.kest\". It is explicitly "
          "marked 'local'" + tail));

  // Under STRICT nothing nested may be exported, except an enum alone in a
  // local message that reserves every field number.
  EXPECT_THAT(
      Errors(R"(
        edition = "2024";
        package s;
        option features.default_symbol_visibility = STRICT;
        message A {
          export message B {}
          export enum E { E_ZERO = 0; }
        }
        local message Ns {
          export enum Ok { OK_ZERO = 0; }
          reserved 1 to max;
        })"),
      ElementsAre(
          "s.A.E: INPUT_TYPE: \"s.A.E\" is a nested enum and cannot be marked "
          "`export` with STRICT default_symbol_visibility. It must be moved to "
          "top-level, ideally in its own file in order to be `export`. For "
          "C++ namespacing of enums in a messages use: `local message "
          "<OuterNamespace> { export enum E {...} reserved 1 to max; }`",
          "s.A.B: INPUT_TYPE: \"s.A.B\" is a nested message and cannot be "
          "`export` with STRICT default_symbol_visibility. It must be moved to "
          "top-level, ideally in its own file in order to be `export`."));
}

// A file with messages nested `depth` levels deep (the schema parser has a
// limit of its own, so the message is made directly).
FileDescriptorKest Nested(absl::string_view name, int depth) {
  // The outermost message counts as a level, so a depth of 31 gives M0 to M30. The package name
  // contains the depth, which keeps depth31.M0 and depth32.M0 apart when both files go to one
  // pool.
  FileDescriptorKest file;
  file.set_name(std::string(name));
  file.set_package(absl::StrCat("depth", depth));
  DescriptorKest* message = file.add_message_type();
  message->set_name("M0");
  // Moves the pointer one level inward on each pass, so the new message always goes into the one
  // made just before.
  for (int i = 1; i < depth; ++i) {
    message = message->add_nested_type();
    message->set_name(absl::StrCat("M", i));
  }
  return file;
}

// Pins the limit from both sides: 31 levels build and 32 do not.
TEST_F(BuilderTest, NestingLimit) {
  EXPECT_NE(
      pool_.BuildFileCollectingErrors(Nested("deep31.kest", 31), &errors_),
      nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  EXPECT_EQ(
      pool_.BuildFileCollectingErrors(Nested("deep32.kest", 32), &errors_),
      nullptr);
  // The list was not cleared between the two builds, so a size of one also shows that the first
  // build reported nothing. It must be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(errors_.errors.size(), 1u);
  EXPECT_THAT(errors_.errors[0],
              HasSubstr("OTHER: Reached maximum recursion limit for nested "
                        "messages."));
}

TEST_F(BuilderTest, DefaultValuesThatDoNotConvert) {
  // The schema as written is correct; the bad defaults are put into the parsed message afterwards.
  // Field inf keeps its default from the text and must draw no error.
  FileDescriptorKest proto = ParseSchema("d.kest", R"(
    syntax = "kest2";
    message D {
      optional bool b = 1;
      optional int32 i = 2;
      optional uint32 u = 3;
      optional bytes raw = 4;
      repeated int32 r = 5;
      optional double inf = 6 [default = inf];
    }
  )");
  // Indexes count from zero while field numbers start at 1, so field 0 is b. The values fail for
  // different reasons: a wrong word, a trailing letter after 12, a minus sign on an unsigned type,
  // a hex escape without digits, and a default on a repeated field, where "1" would be a fine
  // int32.
  DescriptorKest* d = proto.mutable_message_type(0);
  d->mutable_field(0)->set_default_value("yes");
  d->mutable_field(1)->set_default_value("12x");
  d->mutable_field(2)->set_default_value("-1");
  // In C++ this is two characters, a backslash and an x.
  d->mutable_field(3)->set_default_value("\\x");
  d->mutable_field(4)->set_default_value("1");
  EXPECT_EQ(pool_.BuildFileCollectingErrors(proto, &errors_), nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("D.b: DEFAULT_VALUE: Boolean default must be true or "
                          "false.",
                          "D.i: DEFAULT_VALUE: Couldn't parse default value "
                          "\"12x\".",
                          "D.u: DEFAULT_VALUE: Couldn't parse default value "
                          "\"-1\".",
                          "D.raw: DEFAULT_VALUE: Invalid escaping in default "
                          "value.",
                          "D.r: DEFAULT_VALUE: Repeated fields can't have "
                          "default values."));
}

// The file has just a name and an edition, so the edition itself is what fails. The error must
// name the largest edition that the pool has feature defaults for.
TEST_F(BuilderTest, EditionOutsideTheDefaults) {
  FileDescriptorKest proto;
  proto.set_name("future.kest");
  proto.set_edition(EDITION_99997_TEST_ONLY);
  EXPECT_EQ(pool_.BuildFileCollectingErrors(proto, &errors_), nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("future.kest: EDITIONS: Edition 99997_TEST_ONLY is "
                          "later than the maximum supported edition 2024"));
}

TEST(BuilderPlaceholderTest, UnknownNamesBecomePlaceholders) {
  // Uses a bare pool without the runtime schemas, since nothing here resolves options. Unknown
  // dependencies must be allowed before the build, or the missing import and types would be
  // errors.
  DescriptorPool pool;
  pool.AllowUnknownDependencies();
  RecordingErrorCollector errors;
  const FileDescriptor* file =
      pool.BuildFileCollectingErrors(ParseSchema("p.kest", R"(
        syntax = "kest2";
        package p;
        import "nowhere.kest";
        message M {
          optional other.Thing thing = 1;
          optional .abs.Kind kind = 2;
        }
        extend far.Base { optional int32 ext = 7; }
      )"),
                                     &errors);
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors.errors, "\n");
  // The missing import still takes its place in the dependency list as a placeholder file, so code
  // that walks dependencies finds a descriptor there and not null.
  ASSERT_NE(file->dependency(0), nullptr);
  EXPECT_TRUE(file->dependency(0)->is_placeholder());
  const Descriptor* m = file->message_type(0);
  ASSERT_NE(m->field(0)->message_type(), nullptr);
  EXPECT_TRUE(m->field(0)->message_type()->is_placeholder());
  // Written without a leading dot, "other.Thing" might mean p.other.Thing or a type in an outer
  // scope. With nothing to resolve it against, the placeholder is marked as unqualified.
  EXPECT_TRUE(m->field(0)->message_type()->is_unqualified_placeholder());
  // A name with a leading dot gives a qualified placeholder.
  ASSERT_NE(m->field(1)->message_type(), nullptr);
  // The leading dot is dropped from the full name. The schema does not say whether Kind is a
  // message or an enum, and the field ends up with a message placeholder.
  EXPECT_EQ(m->field(1)->message_type()->full_name(), "abs.Kind");
  EXPECT_FALSE(m->field(1)->message_type()->is_unqualified_placeholder());
  // The extendee placeholder accepts every extension number.
  EXPECT_TRUE(file->extension(0)->containing_type()->is_placeholder());
}

TEST_F(BuilderTest, ImportsAndVisibility) {
  ASSERT_NE(Build("dep.kest", "syntax = \"kest2\"; package dep; message D {}"),
            nullptr);
  ASSERT_NE(
      Build("pub.kest", "syntax = \"kest2\"; import public \"dep.kest\";"),
      nullptr);
  // Visible through the public import.
  EXPECT_NE(Build("use.kest",
                  "syntax = \"kest2\"; import \"pub.kest\"; message U1 { "
                  "optional dep.D d = 1; }"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  // dep.D is in the pool from an earlier build, but bad.kest imports nothing. The builder finds
  // the symbol all the same and uses it to name the file that should be imported, where a plain
  // "is not defined" would help less.
  EXPECT_THAT(
      Errors("syntax = \"kest2\"; message U2 { optional dep.D d = 1; }"),
      ElementsAre("U2.d: TYPE: \"dep.D\" seems to be defined in "
                  "\"dep.kest\", which is not imported by "
                  "\"bad.kest\".  To use it here, please add the "
                  "necessary import."));
  EXPECT_THAT(Errors("syntax = \"kest2\"; import \"missing.kest\";"),
              ElementsAre("missing.kest: IMPORT: Import \"missing.kest\" has "
                          "not been loaded."));
  // Unused imports of direct input files are warnings by default.
  pool_.AddDirectInputFile("unused.kest");
  // The file must still build, since the report goes to the warnings list. In
  // UnusedImportsAreReportedBeforeNamingStyle the same kind of report is asked for as an error.
  ASSERT_NE(Build("unused.kest", "syntax = \"kest2\"; import \"dep.kest\";"),
            nullptr);
  EXPECT_THAT(errors_.warnings,
              ElementsAre("dep.kest: IMPORT: Import dep.kest is unused."));
}

// Features the build resolves for every element, as the runtime reads them.
const FeatureSet& Features(const FieldDescriptor* field) {
  return internal::InternalFeatureHelper::GetFeatures(*field);
}

TEST_F(BuilderTest, LegacyEditionsResolveTheirBehaviour) {
  // No features are written in this schema. They have to come from the syntax, and from older
  // keywords that stand for a feature: required, group and packed.
  const FileDescriptor* k2 = Build("k2.kest", R"(
    syntax = "kest2";
    package k2;
    message M {
      optional int32 a = 1;
      required int32 r = 2;
      optional group G = 3 { optional int32 x = 1; }
      repeated int32 packed = 4 [packed = true];
    }
  )");
  ASSERT_NE(k2, nullptr) << absl::StrJoin(errors_.errors, "\n");
  const Descriptor* m = k2->message_type(0);
  // Field a uses no such keyword, so it shows the plain kest2 defaults. Set against these, the
  // later checks show what one keyword changes.
  const FeatureSet& a = Features(m->FindFieldByName("a"));
  EXPECT_EQ(a.field_presence(), FeatureSet::EXPLICIT);
  EXPECT_EQ(a.enum_type(), FeatureSet::CLOSED);
  EXPECT_EQ(a.repeated_field_encoding(), FeatureSet::EXPANDED);
  EXPECT_EQ(a.utf8_validation(), FeatureSet::NONE);
  EXPECT_EQ(a.json_format(), FeatureSet::LEGACY_BEST_EFFORT);
  EXPECT_EQ(Features(m->FindFieldByName("r")).field_presence(),
            FeatureSet::LEGACY_REQUIRED);
  EXPECT_TRUE(m->FindFieldByName("r")->is_required());
  // The group is declared as G, and the field it creates has the lower-case name g.
  const FieldDescriptor* g = m->FindFieldByName("g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(Features(g).message_encoding(), FeatureSet::DELIMITED);
  EXPECT_EQ(g->type(), FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(Features(m->FindFieldByName("packed")).repeated_field_encoding(),
            FeatureSet::PACKED);

  const FileDescriptor* k3 = Build("k3.kest", R"(
    syntax = "kest3";
    package k3;
    message M { int32 a = 1; repeated int32 e = 2 [packed = false]; }
  )");
  ASSERT_NE(k3, nullptr) << absl::StrJoin(errors_.errors, "\n");
  // All five kest3 defaults read here differ from the kest2 ones above. Lists are packed without
  // being asked, so the second field needs packed = false to come out as EXPANDED.
  const FeatureSet& b = Features(k3->message_type(0)->field(0));
  EXPECT_EQ(b.field_presence(), FeatureSet::IMPLICIT);
  EXPECT_EQ(b.enum_type(), FeatureSet::OPEN);
  EXPECT_EQ(b.repeated_field_encoding(), FeatureSet::PACKED);
  EXPECT_EQ(b.utf8_validation(), FeatureSet::VERIFY);
  EXPECT_EQ(b.json_format(), FeatureSet::ALLOW);
  EXPECT_EQ(Features(k3->message_type(0)->field(1)).repeated_field_encoding(),
            FeatureSet::EXPANDED);
}

TEST_F(BuilderTest, EditionFeaturesInheritAndShapeFields) {
  // Sets presence on the file, enum type and message encoding on M, and overrides on single
  // fields, so that inheritance can be followed over three levels. The cpp_features import is
  // needed for the (ks.cpp) option to resolve.
  const FileDescriptor* file = Build("e.kest", R"(
    edition = "2023";
    package e;
    import "orvane/kestrium/cpp_features.kest";
    option features.field_presence = IMPLICIT;
    message Sub { int32 x = 1; }
    message M {
      option features.enum_type = CLOSED;
      option features.message_encoding = DELIMITED;
      int32 plain = 1;
      int32 explicit = 2 [features.field_presence = EXPLICIT];
      Sub delimited = 3;
      map<string, Sub> by_name = 4;
      string s = 5 [features.(ks.cpp).string_type = CORD];
    }
  )");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  const Descriptor* m = file->FindMessageTypeByName("M");
  // From the file, through the message, to the field.
  EXPECT_EQ(Features(m->FindFieldByName("plain")).field_presence(),
            FeatureSet::IMPLICIT);
  EXPECT_EQ(Features(m->FindFieldByName("plain")).enum_type(),
            FeatureSet::CLOSED);
  EXPECT_EQ(Features(m->FindFieldByName("explicit")).field_presence(),
            FeatureSet::EXPLICIT);
  // The schema gives the type as Sub, but the DELIMITED encoding inherited from M makes the field
  // report TYPE_GROUP. The map field inherits the same encoding and must stay TYPE_MESSAGE.
  EXPECT_EQ(m->FindFieldByName("delimited")->type(),
            FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(m->FindFieldByName("by_name")->type(),
            FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(
      Features(m->FindFieldByName("s")).GetExtension(ks::cpp).string_type(),
      ks::CppFeatures::CORD);
  // The options keep no features once they are resolved.
  EXPECT_FALSE(m->options().has_features());
  EXPECT_FALSE(file->options().has_features());
  // Although the options no longer carry features, what was written on the file can still be read
  // here. This is the file's own setting, as opposed to the merged set that Features returns for a
  // field.
  EXPECT_EQ(internal::InternalFeatureHelper::GetUnresolvedFeatures(*file)
                .field_presence(),
            FeatureSet::IMPLICIT);
}

// STYLE2024 is a known value and the file is otherwise correct, so the one fault is its use under
// edition 2023. The build must still give null although the check runs after it.
TEST_F(BuilderTest, FeatureLifetimesAreCheckedAfterTheBuild) {
  EXPECT_EQ(Build("naming.kest", R"(
    edition = "2023";
    option features.enforce_naming_style = STYLE2024;
  )"),
            nullptr);
  EXPECT_THAT(errors_.errors,
              ElementsAre("naming.kest: NAME: Feature "
                          "orvane.kestrium.FeatureSet.enforce_naming_style "
                          "wasn't introduced until edition 2024 and can't be "
                          "used in edition 2023"));
}

// Like FailedBuildLeavesNoTrace, but the failure comes later, when the descriptors are already
// finished. The rollback must cover that stage too, or a refused file would stay visible to
// lookups.
TEST_F(BuilderTest, FileFailingFeatureLifetimesIsRolledBack) {
  constexpr absl::string_view kLate = R"(
    edition = "2023";
    package late;
    option features.enforce_naming_style = STYLE2024;
    message L {}
  )";
  EXPECT_EQ(Build("late.kest", kLate), nullptr);
  ASSERT_EQ(errors_.errors.size(), 1u);
  EXPECT_EQ(pool_.FindFileByName("late.kest"), nullptr);
  EXPECT_EQ(pool_.FindMessageTypeByName("late.L"), nullptr);
  EXPECT_EQ(pool_.FindFileContainingSymbol("late"), nullptr);
  // The same file fails the same way again; a fixed one takes the name.
  EXPECT_EQ(Build("late.kest", kLate), nullptr);
  // One entry, because Build cleared the list before the second try. An error saying that the file
  // is already in the pool would show that the first try had left something behind.
  EXPECT_THAT(errors_.errors,
              ElementsAre(HasSubstr("wasn't introduced until edition 2024")));
  ASSERT_NE(Build("late.kest", "edition = \"2023\"; package late; message L {}"),
            nullptr)
      << absl::StrJoin(errors_.errors, "\n");
  EXPECT_NE(pool_.FindMessageTypeByName("late.L"), nullptr);
}

TEST(BuilderDatabaseTest, FeaturesOfFilesLoadedOnDemand) {
  // Files built from a database are built and validated under the pool's
  // lock; the lifetime check must not take it again.
  SimpleDescriptorDatabase database;
  // This pool does not go through the fixture's SetUp, so descriptor.kest has to come from the
  // database like the other files.
  ASSERT_TRUE(database.Add(test::DescriptorKestFile()));
  ASSERT_TRUE(database.Add(ParseSchema("good.kest", R"(
    edition = "2023";
    package good;
    option features.field_presence = IMPLICIT;
    message G { int32 a = 1; }
  )")));
  ASSERT_TRUE(database.Add(ParseSchema("late.kest", R"(
    edition = "2023";
    package late;
    option features.enforce_naming_style = STYLE2024;
    message L {}
  )")));
  RecordingErrorCollector errors;
  DescriptorPool pool(&database, &errors);
  // Nothing has been built yet at this point; the lookup finds the file that defines good.G in the
  // database and builds it first.
  const Descriptor* g = pool.FindMessageTypeByName("good.G");
  ASSERT_NE(g, nullptr) << absl::StrJoin(errors.errors, "\n");
  EXPECT_EQ(Features(g->field(0)).field_presence(), FeatureSet::IMPLICIT);
  EXPECT_EQ(pool.FindMessageTypeByName("late.L"), nullptr);
  EXPECT_THAT(errors.errors,
              ElementsAre(HasSubstr("late.kest: NAME: Feature "
                                    "orvane.kestrium.FeatureSet.enforce_naming_"
                                    "style wasn't introduced until edition "
                                    "2024")));
  // The failed file was taken back: later lookups try it again and fail
  // again, and find nothing of it in the pool.
  EXPECT_FALSE(pool.InternalIsFileLoaded("late.kest"));
  EXPECT_EQ(pool.FindFileByName("late.kest"), nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("late.L"), nullptr);
  // One error from the first lookup of late.L and one from each of the two lookups after it. A
  // smaller count would mean that the failure had been remembered and the file not tried again.
  EXPECT_EQ(errors.errors.size(), 3u);
  for (const std::string& error : errors.errors) {
    EXPECT_THAT(error, HasSubstr("wasn't introduced until edition 2024"));
  }
}

// A database of `count` files, each importing the next:
// chain0.kest -> chain1.kest -> ...
void AddImportChain(SimpleDescriptorDatabase* database, int count) {
  for (int i = 0; i < count; ++i) {
    FileDescriptorKest file;
    file.set_name(absl::StrCat("chain", i, ".kest"));
    file.set_package("chain");
    // The files share a package, so the message names carry the index to stay distinct.
    file.add_message_type()->set_name(absl::StrCat("M", i));
    // The last file gets no import and so ends the chain. A count of 3 gives chain0 -> chain1 ->
    // chain2.
    if (i + 1 < count) file.add_dependency(absl::StrCat("chain", i + 1, ".kest"));
    // On failure this ASSERT leaves just this function, and the calling test goes on.
    ASSERT_TRUE(database->Add(file));
  }
}

TEST(BuilderDatabaseTest, LongImportChainsFailWithoutExhaustingTheStack) {
  SimpleDescriptorDatabase database;
  // Far longer than the limit, so building chain0 has to stop partway and cannot simply recurse to
  // the end.
  AddImportChain(&database, 10000);
  RecordingErrorCollector errors;
  DescriptorPool pool(&database, &errors);
  EXPECT_EQ(pool.FindFileByName("chain0.kest"), nullptr);
  ASSERT_FALSE(errors.errors.empty());
  // chain0 to chain99 are 100 files being loaded inside one another, and chain100 is the first one
  // refused. Its error comes first because it is found at the deepest point. The importers then
  // fail on the way back out, from chain99 to chain1, which is why chain1 is last.
  EXPECT_EQ(errors.errors[0],
            "chain100.kest: IMPORT: Import \"chain100.kest\" is nested too "
            "deeply: files may import each other at most 100 levels deep.");
  EXPECT_EQ(errors.errors[1],
            "chain99.kest: IMPORT: Import \"chain99.kest\" was not found or "
            "had errors.");
  EXPECT_EQ(errors.errors.back(),
            "chain1.kest: IMPORT: Import \"chain1.kest\" was not found or "
            "had errors.");
  // Nothing of the chain stays half-built.
  for (int i : {0, 1, 50, 99, 100, 101}) {
    // The indexes lie around the limit: 99 is the last file let in, 100 the one refused and 101
    // one that was not reached.
    EXPECT_FALSE(pool.InternalIsFileLoaded(absl::StrCat("chain", i, ".kest")))
        << i;
  }
  // Placed after the checks on the error list, because a lookup by symbol may load from the
  // database and add errors.
  EXPECT_EQ(pool.FindMessageTypeByName("chain.M0"), nullptr);
  // A chain within the limit builds, and then serves as a base for more.
  const FileDescriptor* tail = pool.FindFileByName("chain9901.kest");
  // chain9901 to chain9999 are 99 files and fit within the limit. Loading chain9850 next adds 51
  // files and meets chain9901, which is already built. The chain is 150 files long in total, but
  // the limit applies to files being loaded at the moment.
  ASSERT_NE(tail, nullptr) << absl::StrJoin(errors.errors, "\n");
  EXPECT_EQ(pool.FindFileByName("chain9850.kest")->dependency(0)->name(),
            "chain9851.kest");
}

// Many ranges and fields, placed by a fixed pseudo-random sequence so that
// some overlap: the builder reports exactly what comparing every pair would,
// in the same order.
TEST_F(BuilderTest, RangeOverlapsMatchPairwiseComparison) {
  uint32_t seed = 12345;
  // A linear congruential generator; unsigned arithmetic wraps modulo 2^32, so the sequence is the
  // same on each platform. The low bits of such a generator repeat quickly, hence the shift.
  // Results run from 0 to limit - 1. Adding or moving a call changes the ranges that come after
  // it.
  auto next = [&](int limit) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(limit));
  };
  struct Range {
    int start, end;  // [start, end)
  };
  std::vector<Range> reserved, extensions, enum_reserved;  // enum: inclusive
  std::vector<int> numbers, values;
  FileDescriptorKest file;
  file.set_name("ranges.kest");
  DescriptorKest* m = file.add_message_type();
  m->set_name("M");
  for (int i = 0; i < 150; ++i) {
    // Starts lie in 1 to 20000, and the end is exclusive and 1 to 40 above the start, so no range
    // is empty. The end is set in a second statement, which fixes the order of the two calls to
    // next.
    Range r{1 + next(20000), 0};
    r.end = r.start + 1 + next(40);
    reserved.push_back(r);
    auto* range = m->add_reserved_range();
    range->set_start(r.start);
    range->set_end(r.end);
  }
  for (int i = 0; i < 150; ++i) {
    Range r{1 + next(20000), 0};
    r.end = r.start + 1 + next(40);
    extensions.push_back(r);
    auto* range = m->add_extension_range();
    range->set_start(r.start);
    range->set_end(r.end);
  }
  for (int i = 0; i < 300; ++i) {
    // Runs from 1 in steps of 67 up to 20034. Since no number repeats, clash errors cannot mix
    // with the range errors being tested.
    const int number = 1 + i * 67;  // Distinct.
    numbers.push_back(number);
    FieldDescriptorKest* field = m->add_field();
    field->set_name(absl::StrCat("f", i));
    field->set_number(number);
    field->set_type(FieldDescriptorKest::TYPE_INT32);
    field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  }
  EnumDescriptorKest* e = file.add_enum_type();
  e->set_name("E");
  for (int i = 0; i < 150; ++i) {
    // Enum ranges include their end, so adding 0 to 39 again gives 1 to 40 numbers. Starts go from
    // -10000 to 9999, which brings in negative values.
    Range r{next(20000) - 10000, 0};
    r.end = r.start + next(40);
    enum_reserved.push_back(r);
    auto* range = e->add_reserved_range();
    range->set_start(r.start);
    range->set_end(r.end);
  }
  for (int i = 0; i < 300; ++i) {
    // The first value is -10000, not zero. The file sets no syntax or edition, and the expected
    // list has no complaint about an open enum.
    const int number = i * 67 - 10000;
    values.push_back(number);
    auto* value = e->add_value();
    value->set_name(absl::StrCat("V", i));
    value->set_number(number);
  }

  // Rebuilds the expected errors by comparing pairs directly. The order of the loops is part of
  // the test, because the final comparison is of whole lists and must match the order in which the
  // builder reports.
  std::vector<std::string> expected;
  // For half-open ranges, touching is not overlapping: with [10, 12) and [12, 15), a.end > b.start
  // is 12 > 12, which is false.
  auto overlap = [](const Range& a, const Range& b) {
    return a.end > b.start && b.end > a.start;
  };
  for (size_t i = 0; i < reserved.size(); ++i) {
    for (size_t j = i + 1; j < reserved.size(); ++j) {
      if (!overlap(reserved[i], reserved[j])) continue;
      // The later range j is the one reported, against the earlier range i. The text shows
      // inclusive ends, so [5, 9) is written as "5 to 8".
      expected.push_back(absl::StrCat(
          "M: NUMBER: Reserved range ", reserved[j].start, " to ",
          reserved[j].end - 1, " overlaps with already-defined range ",
          reserved[i].start, " to ", reserved[i].end - 1, "."));
    }
  }
  for (size_t k = 0; k < numbers.size(); ++k) {
    // Treats a field as a range that holds one number, so the same overlap test serves. For one
    // field, hits in extension ranges come before hits in reserved ranges.
    const Range field{numbers[k], numbers[k] + 1};
    for (const Range& x : extensions) {
      if (!overlap(field, x)) continue;
      expected.push_back(absl::StrCat("M.f", k, ": NUMBER: Extension range ",
                                      x.start, " to ", x.end - 1,
                                      " includes field \"f", k, "\" (",
                                      numbers[k], ")."));
    }
    for (const Range& r : reserved) {
      if (!overlap(field, r)) continue;
      expected.push_back(absl::StrCat("M.f", k, ": NUMBER: Field \"f", k,
                                      "\" uses reserved number ", numbers[k],
                                      "."));
    }
  }
  // For each extension range, overlaps with reserved ranges come first and then those with later
  // extension ranges. Swapping the two inner loops would give the same errors in an order that
  // does not match.
  for (size_t i = 0; i < extensions.size(); ++i) {
    for (const Range& r : reserved) {
      if (!overlap(extensions[i], r)) continue;
      expected.push_back(absl::StrCat(
          "M: NUMBER: Extension range ", extensions[i].start, " to ",
          extensions[i].end - 1, " overlaps with reserved range ", r.start,
          " to ", r.end - 1, "."));
    }
    for (size_t j = i + 1; j < extensions.size(); ++j) {
      if (!overlap(extensions[i], extensions[j])) continue;
      expected.push_back(absl::StrCat(
          "M: NUMBER: Extension range ", extensions[j].start, " to ",
          extensions[j].end - 1, " overlaps with already-defined range ",
          extensions[i].start, " to ", extensions[i].end - 1, "."));
    }
  }
  // With inclusive ends a shared endpoint counts, so 5 to 9 and 9 to 12 overlap. This is why the
  // enum part cannot use the helper above, and why its messages print the end without subtracting
  // 1.
  auto overlap_inclusive = [](const Range& a, const Range& b) {
    return a.end >= b.start && b.end >= a.start;
  };
  for (size_t i = 0; i < enum_reserved.size(); ++i) {
    for (size_t j = i + 1; j < enum_reserved.size(); ++j) {
      if (!overlap_inclusive(enum_reserved[i], enum_reserved[j])) continue;
      expected.push_back(absl::StrCat(
          "E: NUMBER: Reserved range ", enum_reserved[j].start, " to ",
          enum_reserved[j].end, " overlaps with already-defined range ",
          enum_reserved[i].start, " to ", enum_reserved[i].end, "."));
    }
  }
  for (size_t k = 0; k < values.size(); ++k) {
    for (const Range& r : enum_reserved) {
      if (!overlap_inclusive(Range{values[k], values[k]}, r)) continue;
      expected.push_back(absl::StrCat("V", k, ": NUMBER: Enum value \"V", k,
                                      "\" uses reserved number ", values[k],
                                      "."));
    }
  }
  // Guards against a hollow pass: if a change to the sequence removed the overlaps, two nearly
  // empty lists could still compare equal.
  ASSERT_GT(expected.size(), 20u);  // The sequence does make overlaps.

  errors_.errors.clear();
  EXPECT_EQ(pool_.BuildFileCollectingErrors(file, &errors_), nullptr);
  EXPECT_EQ(errors_.errors, expected);
}

TEST_F(BuilderTest, ManyNumberClashesNameTheNextFreeNumber) {
  FileDescriptorKest file;
  file.set_name("clash.kest");
  DescriptorKest* m = file.add_message_type();
  m->set_name("M");
  // Message ranges exclude their end, so 2 to 5 are reserved and 6 to 9 are for extensions, with
  // no gap or overlap between them. Together with the used number 1, this makes 10 the first free
  // number.
  m->add_reserved_range()->set_start(2);
  m->mutable_reserved_range(0)->set_end(6);
  m->add_extension_range()->set_start(6);
  m->mutable_extension_range(0)->set_end(10);
  constexpr int kFields = 20000;
  for (int i = 0; i < kFields; ++i) {
    FieldDescriptorKest* field = m->add_field();
    field->set_name(absl::StrCat("f", i));
    field->set_number(1);
    field->set_type(FieldDescriptorKest::TYPE_INT32);
    field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  }
  errors_.errors.clear();
  EXPECT_EQ(pool_.BuildFileCollectingErrors(file, &errors_), nullptr);
  // f0 takes the number 1, and each of the 19999 fields after it clashes with f0.
  ASSERT_EQ(errors_.errors.size(), static_cast<size_t>(kFields - 1));
  EXPECT_EQ(errors_.errors.back(),
            absl::StrCat("M.f", kFields - 1,
                         ": NUMBER: Field number 1 has already been used in "
                         "\"M\" by field \"f0\". Next available field "
                         "number is 10."));
}

TEST_F(BuilderTest, CustomOptions) {
  // Uses a message option set in two parts, a repeated one, an enum and a zigzag-coded integer,
  // next to the built-in deprecated. descriptor.kest is imported since the file extends
  // MessageOptions.
  const FileDescriptor* file = Build("opts.kest", R"(
    syntax = "kest2";
    package o;
    import "orvane/kestrium/descriptor.kest";
    message Nested { optional int32 bar = 1; optional string name = 2; }
    enum Color { RED = 1; GREEN = 2; }
    extend orvane.kestrium.MessageOptions {
      optional Nested nested = 5000;
      repeated int32 tags = 5001;
      optional Color color = 5002;
      optional sint64 delta = 5003;
    }
    message M {
      option (nested).bar = 7;
      option (nested).name = "n";
      option (tags) = 1;
      option (tags) = 2;
      option (color) = GREEN;
      option (delta) = -2;
      option deprecated = true;
    }
  )");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  const MessageOptions& options = file->FindMessageTypeByName("M")->options();
  EXPECT_TRUE(options.deprecated());
  // Options are parsed in a raw, uninterpreted form first. None may be left once the build has
  // turned them into real fields.
  EXPECT_EQ(options.uninterpreted_option_size(), 0);
  // The custom options are kept in wire form: nested {bar: 7, name: "n"}
  // merged into one value, tags 1 and 2 in order, GREEN, zigzag -2.
  const std::string bytes = options.SerializeAsString();
  // The tag is 5000 * 8 + 2 = 40002, which as a varint is c2 b8 02. A length of 2 follows, then 08
  // 07 for bar = 7. The name comes as a second record with the same tag and a length of 3; a
  // reader merges the two into one Nested.
  EXPECT_THAT(bytes, HasSubstr(std::string("\xc2\xb8\x02\x02\x08\x07", 6)));
  EXPECT_THAT(bytes, HasSubstr(std::string("\xc2\xb8\x02\x03\x12\x01n", 7)));
  // The tag is 5001 * 8 = 40008, or c8 b8 02. It appears before each value, so the list is not
  // packed, and the two records must be adjacent and in the order written.
  EXPECT_THAT(bytes,
              HasSubstr(std::string("\xc8\xb8\x02\x01\xc8\xb8\x02\x02", 8)));
  EXPECT_THAT(bytes, HasSubstr(std::string("\xd0\xb8\x02\x02", 4)));
  // Zigzag coding maps 0, -1, 1, -2 to 0, 1, 2, 3, so -2 is stored as the byte 03 after the tag
  // for 5003.
  EXPECT_THAT(bytes, HasSubstr(std::string("\xd8\xb8\x02\x03", 4)));
}

TEST_F(BuilderTest, SourceLocationsFollowInterpretedOptions) {
  // Parsed with source information: the location of the uninterpreted
  // option (message 0, options, uninterpreted_option 0) moves to the path of
  // the field it set (options, deprecated = 3); locations inside the
  // option's name are dropped.
  const FileDescriptor* file = Build(
      "loc.kest",
      "syntax = \"kest2\";\nmessage L {\n  option deprecated = true;\n}\n");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  FileDescriptorKest out;
  file->CopySourceCodeInfoTo(&out);
  bool found_new = false;
  for (const auto& location : out.source_code_info().location()) {
    std::vector<int> path(location.path().begin(), location.path().end());
    // The path 4, 0, 7 leads to the options of message 0, and 999 is the uninterpreted_option
    // field. The length check must come first, as it guards the reads of path[2] and path[3].
    EXPECT_FALSE(path.size() >= 4 && path[0] == 4 && path[2] == 7 &&
                 path[3] == 999)
        << "uninterpreted path left behind";
    if (path == std::vector<int>{4, 0, 7, 3}) {
      found_new = true;
      ASSERT_GE(location.span_size(), 3);
      EXPECT_EQ(location.span(0), 2);  // The option's line.
    }
  }
  // Without the flag, the loop would also pass if the location had been dropped and not moved.
  EXPECT_TRUE(found_new);
}

// Enum values are siblings of their enum, so a search for CIRCLE in package o does find o.CIRCLE.
// It belongs to Shape while the option wants a Color, and that is the case in which the message
// gains its last sentence.
TEST_F(BuilderTest, SiblingEnumValueInOption) {
  EXPECT_THAT(
      Errors(R"(
    syntax = "kest2";
    package o;
    import "orvane/kestrium/descriptor.kest";
    enum Color { RED = 1; }
    enum Shape { CIRCLE = 1; }
    extend orvane.kestrium.FileOptions { optional Color color = 5002; }
    option (color) = CIRCLE;
  )"),
      ElementsAre("bad.kest: OPTION_VALUE: Enum type \"o.Color\" has no "
                  "value named \"CIRCLE\" for option \"(color)\". This "
                  "appears to be a value from a sibling type."));
}

TEST_F(BuilderTest, JsonNamesAndDerivedNames) {
  const FileDescriptor* file = Build("j.kest", R"(
    syntax = "kest3";
    message M { int32 foo_bar = 1; int32 Foo_baz = 2; int32 x = 3 [json_name = "y"]; }
  )");
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  const Descriptor* m = file->message_type(0);
  // The two derived names agree for foo_bar but not for Foo_baz: the JSON name keeps the leading
  // capital and gives FooBaz, while the camel-case name lowers it and gives fooBaz.
  EXPECT_EQ(m->field(0)->json_name(), "fooBar");
  EXPECT_EQ(m->field(0)->camelcase_name(), "fooBar");
  EXPECT_EQ(m->field(1)->json_name(), "FooBaz");
  EXPECT_EQ(m->field(1)->camelcase_name(), "fooBaz");
  EXPECT_EQ(m->field(2)->json_name(), "y");
  EXPECT_TRUE(m->field(2)->has_json_name());
  // foo_bar turns into fooBar by default, which is just what the second field is called, so both
  // would use one JSON key.
  EXPECT_THAT(
      Errors("syntax = \"kest3\"; message J { int32 foo_bar = 1; int32 fooBar "
             "= 2; }"),
      ElementsAre("J: NAME: The default JSON name of field \"fooBar\" "
                  "(\"fooBar\") conflicts with the default JSON name of field "
                  "\"foo_bar\"."));
  // Types with the legacy JSON behaviour only get a warning.
  EXPECT_NE(Build("legacy_json.kest",
                  "syntax = \"kest2\"; message K { optional int32 foo_bar = "
                  "1; optional int32 fooBar = 2; }"),
            nullptr);
  // The same pair of fields builds under kest2, whose JSON format is LEGACY_BEST_EFFORT where
  // kest3 has ALLOW.
  EXPECT_THAT(errors_.warnings,
              ElementsAre(HasSubstr("K: NAME: The default JSON name of field "
                                    "\"fooBar\"")));
}

TEST_F(BuilderTest, NoCollectorLogsTheErrors) {
  // Has to exist before the build, so that the messages logged during it are caught.
  ScopedLogCapture capture;
  EXPECT_EQ(
      pool_.BuildFile(ParseSchema(
          "log.kest", "syntax = \"kest2\"; message M { optional X x = 1; }")),
      nullptr);
  // BuildFile takes no collector, so the errors go to the log: a heading that names the file, then
  // one indented line per error. These lines leave out the kind, so there is no "TYPE" as in the
  // collected form.
  EXPECT_THAT(capture.messages(),
              ElementsAre("Invalid kest descriptor for file \"log.kest\":",
                          "  M.x: \"X\" is not defined."));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
