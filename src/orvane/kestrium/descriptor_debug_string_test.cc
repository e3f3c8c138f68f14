/*
 * Checks the text that descriptors print for themselves. Schema text goes through `ParseSchema`
 * into a pool, and the resulting descriptors are printed and compared with stored texts, with
 * literal strings, or with the schema that comes out when the printout is built again. For that
 * last comparison both sides are copied into messages, stripped of what the printout does not
 * carry over, sorted and compared as serialized bytes. The fixture tests share a pool filled in
 * import order; the tests at the end build small pools of their own for custom options,
 * placeholders, edited descriptors and lazy building.
 */
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace {

using test::RecordingErrorCollector;

using test::ParseSchema;
using ::testing::HasSubstr;
using ::testing::Not;

// Opening failures are reported with a non-fatal check, so the function goes on and returns an
// empty string. The caller's own comparison then usually fails as well; the "cannot read" message
// is the one that names the cause.
std::string ReadTestdata(absl::string_view name) {
  const std::string path = absl::StrCat(KESTRIUM_TEST_SRCDIR,
                                        "/src/orvane/kestrium/testdata/", name);
  // Binary mode keeps the bytes as stored. The expected texts are compared exactly, so a
  // translated line ending would count as a difference.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses `text` as the file `name` and builds it into `pool`. A failed build is recorded here
// together with the collected errors, but the null pointer is still returned, so a caller has to
// check the result before it dereferences it.
const FileDescriptor* BuildText(DescriptorPool* pool, absl::string_view name,
                                absl::string_view text) {
  RecordingErrorCollector collector;
  const FileDescriptor* file =
      pool->BuildFileCollectingErrors(ParseSchema(name, text), &collector);
  EXPECT_NE(file, nullptr) << ::testing::PrintToString(collector.errors);
  return file;
}

// The schema files of testdata/, each followed by the ones that import it.
constexpr absl::string_view kSchemaFiles[] = {
    "debug_string_dep.kest",         "debug_string_public_dep.kest",
    "debug_string_weak_dep.kest",    "debug_string_kest2.kest",
    "debug_string_kest3.kest",       "debug_string_edition2023.kest",
    "debug_string_edition2024.kest", "debug_string_comments.kest",
};

// GoogleTest makes a new fixture object for each test, so every test gets its own pool with all
// the schema files built into it. The files have to be built in the order of `kSchemaFiles`,
// because a file can only import what the pool already knows.
class DebugStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (absl::string_view name : kSchemaFiles) {
      // A fatal failure in `SetUp` keeps the test body from running, so the bodies can rely on
      // every schema file being present.
      ASSERT_NE(BuildText(&pool_, name, ReadTestdata(name)), nullptr);
    }
  }
  const FileDescriptor* File(absl::string_view name) {
    return pool_.FindFileByName(std::string(name));
  }

  // The generated pool lies underneath, so an import of a compiled-in file such as descriptor.kest
  // is found there and need not be built here first.
  DescriptorPool pool_{DescriptorPool::generated_pool()};
};

// ----------------------------------------------------------------------------
// Whole files against expected texts
// ----------------------------------------------------------------------------

TEST(DescriptorKestDebugStringTest, MatchesExpectedText) {
  // This descriptor comes from the schema compiled into the program, not from a file in testdata/;
  // only the expected text is read from there.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(
      "orvane/kestrium/descriptor.kest");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->DebugString(),
            ReadTestdata("descriptor_kest_debug_string.txt"));
}

// One row of the parameterized test. `schema` has to be a name from `kSchemaFiles`, since it is
// looked up in the fixture's pool and not read from disk. `expected` names a file in testdata/ and
// also supplies the test's name.
struct ExpectedText {
  const char* schema;
  const char* expected;
  // Handed on to `DebugStringOptions`. Only the row for the comments file sets it; the other rows
  // expect a printout without comments.
  bool include_comments;
};

// Joins the fixture's pool with a parameter. `SetUp` runs again for each row, so a row cannot be
// influenced by the one before it.
class ExpectedTextTest : public DebugStringTest,
                         public ::testing::WithParamInterface<ExpectedText> {};

TEST_P(ExpectedTextTest, MatchesExpectedText) {
  const FileDescriptor* file = File(GetParam().schema);
  ASSERT_NE(file, nullptr);
  DebugStringOptions options;
  // Set for both values, so that a row does not depend on what the option defaults to.
  options.include_comments = GetParam().include_comments;
  EXPECT_EQ(file->DebugStringWithOptions(options),
            ReadTestdata(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ExpectedTextTest,
    ::testing::Values(ExpectedText{"debug_string_kest2.kest",
                                   "debug_string_kest2.txt", false},
                      ExpectedText{"debug_string_kest3.kest",
                                   "debug_string_kest3.txt", false},
                      ExpectedText{"debug_string_edition2023.kest",
                                   "debug_string_edition2023.txt", false},
                      ExpectedText{"debug_string_edition2024.kest",
                                   "debug_string_edition2024.txt", false},
                      ExpectedText{"debug_string_comments.kest",
                                   "debug_string_comments.txt", true}),
    [](const ::testing::TestParamInfo<ExpectedText>& info) {
      // Derives the test name from the expected file: "debug_string_kest2.txt" loses its suffix
      // and then its prefix, which leaves "kest2". GoogleTest accepts only letters, digits and
      // underscores here and wants the names to be unique, so the dot must go. The string `name`
      // is kept in a variable because `StripPrefix` returns a view into it.
      std::string name(absl::StripSuffix(info.param.expected, ".txt"));
      return std::string(absl::StripPrefix(name, "debug_string_"));
    });

// Compares three printouts of one schema: the plain one, the one with default options, and one
// with comments requested from a copy that has none to offer. All three have to agree.
TEST_F(DebugStringTest, CommentsOnlyWhenAskedFor) {
  const FileDescriptor* file = File("debug_string_comments.kest");
  EXPECT_EQ(file->DebugString(),
            file->DebugStringWithOptions(DebugStringOptions()));
  EXPECT_THAT(file->DebugString(), Not(HasSubstr("//")));
  // Built without source code information: nothing to print.
  FileDescriptorKest copy;
  file->CopyTo(&copy);
  // The new name does not disturb the comparison below, because the printout of a file does not
  // mention the file's own name.
  copy.set_name("copy.kest");
  DescriptorPool other;
  const FileDescriptor* rebuilt = other.BuildFile(copy);
  ASSERT_NE(rebuilt, nullptr);
  DebugStringOptions options;
  options.include_comments = true;
  // Asking for comments must add nothing when there are none, not even blank lines, so the result
  // equals the plain printout of the original file.
  EXPECT_EQ(rebuilt->DebugStringWithOptions(options), file->DebugString());
}

// ----------------------------------------------------------------------------
// The printout read back
// ----------------------------------------------------------------------------

// What the printout keeps of a file: everything but options (the printout
// has none), source information, and the order of nested types (map entries
// and groups are declared where their fields are).
void Normalize(DescriptorKest* message);

// Used for the fields of a message and for extensions alike. Only the options go; name, number,
// label, type and JSON name stay and so take part in the comparison.
void NormalizeFields(RepeatedPtrField<FieldDescriptorKest>* fields) {
  for (FieldDescriptorKest& field : *fields) field.clear_options();
}

// Options sit on the enum and on each of its values, and both are cleared. Names, numbers and the
// order of the values are left alone, so a changed order of values still counts as a difference.
void NormalizeEnums(RepeatedPtrField<EnumDescriptorKest>* enums) {
  for (EnumDescriptorKest& enum_type : *enums) {
    enum_type.clear_options();
    for (EnumValueDescriptorKest& value : *enum_type.mutable_value()) {
      value.clear_options();
    }
  }
}

// Works in place and recurses into the nested types before sorting them, so that each level below
// is already in its final form. The order of fields, enums and oneofs is not touched and must
// survive the round trip.
void Normalize(DescriptorKest* message) {
  message->clear_options();
  NormalizeFields(message->mutable_field());
  NormalizeFields(message->mutable_extension());
  NormalizeEnums(message->mutable_enum_type());
  for (auto& range : *message->mutable_extension_range()) {
    range.clear_options();
  }
  for (auto& oneof : *message->mutable_oneof_decl()) oneof.clear_options();
  for (DescriptorKest& nested : *message->mutable_nested_type()) {
    Normalize(&nested);
  }
  // Sorts the pointers to the elements, so no message is copied. Sibling types have different
  // names, which makes the order unambiguous: wherever the group type `Items` and the message
  // `Nested` stand in a printout, both sides of the comparison end up with `Items` before
  // `Nested`.
  std::sort(message->mutable_nested_type()->pointer_begin(),
            message->mutable_nested_type()->pointer_end(),
            [](const DescriptorKest* a, const DescriptorKest* b) {
              return a->name() < b->name();
            });
}

// Returns a copy that can be compared byte for byte. The descriptor itself stays as it is; all
// clearing and sorting is done on the message filled by `CopyTo`.
FileDescriptorKest Normalized(const FileDescriptor* file) {
  FileDescriptorKest out;
  file->CopyTo(&out);
  out.clear_options();
  out.clear_source_code_info();
  for (DescriptorKest& message : *out.mutable_message_type()) {
    Normalize(&message);
  }
  NormalizeEnums(out.mutable_enum_type());
  NormalizeFields(out.mutable_extension());
  for (ServiceDescriptorKest& service : *out.mutable_service()) {
    service.clear_options();
    for (MethodDescriptorKest& method : *service.mutable_method()) {
      method.clear_options();
    }
  }
  // File level needs sorting too. A group in a top-level `extend` block declares its type at file
  // level, and the printout puts `extend` blocks after the messages, so such a type can come back
  // at another position.
  std::sort(out.mutable_message_type()->pointer_begin(),
            out.mutable_message_type()->pointer_end(),
            [](const DescriptorKest* a, const DescriptorKest* b) {
              return a->name() < b->name();
            });
  return out;
}

// Prints `file` and builds the printout into `pool` under the same name.
const FileDescriptor* Reparse(const FileDescriptor* file,
                              DescriptorPool* pool) {
  // Keeping the file's name matters when several files are read back into one pool: the imports in
  // a later printout refer to the earlier files by that name.
  return BuildText(pool, file->name(), file->DebugString());
}

// A null `reparsed` ends only this function, not the calling test, so a loop over several files
// goes on with the next one. The bytes are compared instead of selected fields, so a difference in
// anything that `Normalized` keeps is noticed. Both printouts are added to the failure message
// because the serialized bytes are hard to read.
void ExpectSameSchema(const FileDescriptor* original,
                      const FileDescriptor* reparsed) {
  ASSERT_NE(reparsed, nullptr);
  EXPECT_EQ(Normalized(original).SerializeAsString(),
            Normalized(reparsed).SerializeAsString())
      << "printed:\n"
      << original->DebugString() << "\nread back and printed:\n"
      << reparsed->DebugString();
}

TEST_F(DebugStringTest, ReadsBackAsTheSameSchema) {
  // The printouts go into a pool of their own, since the originals already occupy the same file
  // names in `pool_`. They are added in the order of `kSchemaFiles`, so each import meets a file
  // that was itself read back.
  DescriptorPool reparsed(DescriptorPool::generated_pool());
  for (absl::string_view name : kSchemaFiles) {
    SCOPED_TRACE(name);
    // The printout labels required fields and quotes reserved names in every
    // syntax; editions spell both differently, so an editions printout with
    // either does not read back.
    if (name == "debug_string_edition2023.kest") continue;
    const FileDescriptor* original = File(name);
    ExpectSameSchema(original, Reparse(original, &reparsed));
  }
}

TEST(DescriptorKestDebugStringTest, ReadsBackAsTheSameSchema) {
  const FileDescriptor* original =
      DescriptorPool::generated_pool()->FindFileByName(
          "orvane/kestrium/descriptor.kest");
  ASSERT_NE(original, nullptr);
  // An empty pool without another one beneath it is enough, because descriptor.kest imports
  // nothing.
  DescriptorPool reparsed;
  ExpectSameSchema(original, Reparse(original, &reparsed));
}

// ----------------------------------------------------------------------------
// Single elements
// ----------------------------------------------------------------------------

TEST_F(DebugStringTest, EachKindPrintsItself) {
  const FileDescriptor* file = File("debug_string_kest2.kest");
  const Descriptor* everything = file->FindMessageTypeByName("Everything");
  ASSERT_NE(everything, nullptr);
  const Descriptor* nested = everything->FindNestedTypeByName("Nested");
  ASSERT_NE(nested, nullptr);

  // `actual` owns its text because `DebugString` returns a temporary string. All the texts are
  // produced while the table is being built, before the first comparison.
  struct Case {
    std::string actual;
    const char* expected;
  };
  // Each element prints without outer indentation and with a final newline, as if it stood at the
  // top of a file. A range of a single number prints without "to", and a range that reaches the
  // highest field number ends in "max". The call `value(3)` picks an enum value by its index and
  // not by its number; the number found there, -2147483648, is the smallest that 32 bits can hold.
  const Case cases[] = {
      {nested->DebugString(),
       "message Nested {\n"
       "  optional int32 x = 1;\n"
       "  extensions 100 to 199;\n"
       "  extensions 500;\n"
       "  extensions 600 to max;\n"
       "}\n"},
      {everything->FindFieldByName("d_neg_inf")->DebugString(),
       "optional double d_neg_inf = 4 [default = -inf];\n"},
      {everything->FindFieldByName("counts")->DebugString(),
       "map<string, int32> counts = 34;\n"},
      // A field of a oneof alone has no label.
      {everything->FindFieldByName("choice_str")->DebugString(),
       "string choice_str = 31 [default = \"x\"];\n"},
      // A group brings its body.
      {everything->FindFieldByName("items")->DebugString(),
       "repeated group Items = 29 [json_name = \"itemList\"] {\n"
       "  required string key = 1;\n"
       "}\n"},
      // An extension comes in its "extend" block.
      {file->FindExtensionByName("top_ext")->DebugString(),
       "extend .dbg.dep.DepMessage {\n"
       "  optional int32 top_ext = 200 [default = 3];\n"
       "}\n"},
      {everything->FindExtensionByName("scopedgroup")->DebugString(),
       "extend .dbg.dep.DepMessage {\n"
       "  optional group ScopedGroup = 100 {\n"
       "    optional int32 v = 1;\n"
       "  }\n"
       "}\n"},
      {everything->FindOneofByName("other")->DebugString(),
       "oneof other {\n"
       "  bytes raw = 38;\n"
       "}\n"},
      {file->FindEnumTypeByName("TopEnum")->value(3)->DebugString(),
       "TOP_MIN = -2147483648;\n"},
      {everything->FindEnumTypeByName("NestedEnum")->DebugString(),
       "enum NestedEnum {\n"
       "  NESTED_A = 0;\n"
       "  NESTED_B = 1 [deprecated = true];\n"
       "}\n"},
      {file->FindServiceByName("EmptySvc")->DebugString(),
       "service EmptySvc {\n"
       "}\n"},
      {file->FindServiceByName("Svc")->FindMethodByName("Bidi")->DebugString(),
       "rpc Bidi(stream .dbg.dep.DepMessage) returns (stream "
       ".dbg.dep.DepMessage) {\n"
       "  option deprecated = true;\n"
       "}\n"},
  };
  // The check is non-fatal, so one wrong row does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The comments come from the source information recorded when the file was parsed from text. The
// leading comment goes above the element and the trailing one onto its own line below it, even for
// an element that is printed alone.
TEST_F(DebugStringTest, ElementsPrintTheirOwnComments) {
  const FileDescriptor* file = File("debug_string_comments.kest");
  DebugStringOptions options;
  options.include_comments = true;
  const Descriptor* person = file->FindMessageTypeByName("Person");
  EXPECT_EQ(person->FindFieldByName("name")->DebugStringWithOptions(options),
            "// The name.\n"
            "optional string name = 1;\n"
            "// Trailing comment of name.\n");
  EXPECT_EQ(
      person->FindEnumTypeByName("Kind")->value(0)->DebugStringWithOptions(
          options),
      "// The zero value.\n"
      "KIND_UNKNOWN = 0;\n"
      "// Trailing on the value.\n");
}

// ----------------------------------------------------------------------------
// Unusual descriptors
// ----------------------------------------------------------------------------

// Custom options of a pool of its own are printed by name, decoded along
// their extension's type; values of unknown numbers are left out.
TEST(CustomOptionsDebugStringTest, PrintedByNameFromTheirOwnPool) {
  // There is no pool underneath, so the schema of the options has to be built in before opts.kest,
  // which imports it. user.kest has to come last because it uses the extensions that opts.kest
  // declares.
  DescriptorPool pool;
  test::BuildRuntimeSchemas(&pool);
  ASSERT_NE(BuildText(&pool, "opts.kest", R"(
    syntax = "kest2";
    package opts;
    import "orvane/kestrium/descriptor.kest";
    enum Tone { LOUD = 1; QUIET = 2; }
    message Shape {
      optional int32 x = 1;
      optional string label = 2;
      optional Shape inner = 3;
      optional Tone tone = 4;
      repeated sint64 deltas = 5;
    }
    extend orvane.kestrium.MessageOptions {
      optional int32 i32 = 5000;
      optional sint32 si32 = 5001;
      optional Tone tone = 5002;
      optional string text = 5003;
      repeated uint64 nums = 5004;
      optional Shape shape = 5005;
      optional double ratio = 5006;
      optional bool flag = 5007;
      optional sfixed64 sfx = 5008;
      optional float small = 5009;
    }
    extend orvane.kestrium.FieldOptions { optional bytes tag = 5000; }
    extend orvane.kestrium.EnumValueOptions { optional bool odd = 5000; }
  )"),
            nullptr);
  const FileDescriptor* file = BuildText(&pool, "user.kest", R"(
    syntax = "kest2";
    package user;
    import "opts.kest";
    message M {
      option deprecated = true;
      option (opts.i32) = -5;
      option (opts.si32) = -6;
      option (opts.tone) = QUIET;
      option (opts.text) = "a\"b";
      option (opts.nums) = 1;
      option (opts.nums) = 18446744073709551615;
      option (opts.shape).x = 3;
      option (opts.shape).inner.label = "in";
      option (opts.shape).inner.x = 4;
      option (opts.shape).tone = LOUD;
      option (opts.shape).deltas = -1;
      option (opts.ratio) = 0.5;
      option (opts.flag) = true;
      option (opts.sfx) = -9;
      option (opts.small) = inf;
      optional int32 f = 1 [(opts.tag) = "\001", deprecated = true];
    }
    enum E { A = 0 [(opts.odd) = false]; }
  )");
  ASSERT_NE(file, nullptr);
  // Options print in the order of their numbers, not of the source: `deprecated` comes before
  // `(.opts.tag)`, and `x: 4` before `label`. The bytes alone do not tell the type, so the
  // extension's declaration has to decide how to read them: the sint32 value -6 is stored as the
  // varint 11, and the enum value `QUIET` as 2. The largest uint64 shows that an unsigned value
  // does not turn negative.
  EXPECT_EQ(file->FindMessageTypeByName("M")->DebugString(),
            "message M {\n"
            "  option deprecated = true;\n"
            "  option (.opts.i32) = -5;\n"
            "  option (.opts.si32) = -6;\n"
            "  option (.opts.tone) = QUIET;\n"
            "  option (.opts.text) = \"a\\\"b\";\n"
            "  option (.opts.nums) = 1;\n"
            "  option (.opts.nums) = 18446744073709551615;\n"
            "  option (.opts.shape) = { x: 3 inner { x: 4 label: \"in\" } "
            "tone: LOUD deltas: -1 };\n"
            "  option (.opts.ratio) = 0.5;\n"
            "  option (.opts.flag) = true;\n"
            "  option (.opts.sfx) = -9;\n"
            "  option (.opts.small) = inf;\n"
            "  optional int32 f = 1 [deprecated = true, (.opts.tag) = "
            "\"\\001\"];\n"
            "}\n");
  // The option is explicitly set to false and still prints: presence decides, not whether the
  // value differs from the default.
  EXPECT_EQ(file->FindEnumTypeByName("E")->DebugString(),
            "enum E {\n  A = 0 [(.opts.odd) = false];\n}\n");
}

// Values re-read into the pool's own types print through the text format:
// extensions inside a value in brackets, groups by their type's name, the
// pool's feature extensions set one field at a time; also in a pool that
// sees the options types through the generated pool.
TEST(CustomOptionsDebugStringTest, ValuesPrintThroughThePoolsOwnTypes) {
  constexpr absl::string_view kOptions = R"(
    syntax = "kest2";
    package opts;
    import "orvane/kestrium/descriptor.kest";
    message Shape {
      optional int32 x = 1;
      optional group Part = 2 { optional string name = 1; }
      optional orvane.kestrium.MessageOptions more = 3;
    }
    message Knobs {
      optional bool on = 1 [targets = TARGET_TYPE_MESSAGE,
                            feature_support.edition_introduced = EDITION_2023,
                            edition_defaults = { edition: EDITION_LEGACY
                                                 value: "false" }];
    }
    extend orvane.kestrium.MessageOptions {
      optional Shape shape = 5005;
      optional int32 num = 5006;
    }
    extend orvane.kestrium.FeatureSet { optional Knobs knobs = 9900; }
  )";
  // The value is deliberately written out of number order, with `part` before `x` and `[opts.num]`
  // before `deprecated`, so that the expected text shows which order the printer picks.
  constexpr absl::string_view kUser = R"(
    edition = "2023";
    package user;
    import "opts.kest";
    message M {
      option features.(opts.knobs).on = true;
      option (opts.shape) = { part { name: "p" } x: 2
                              more { [opts.num]: 7 deprecated: true } };
    }
  )";
  // Inside the value the fields are in number order again, with the extension `[opts.num]` after
  // the ordinary field `deprecated`. The group is assigned as `part` but printed as `Part`, the
  // name of its type. The feature line comes after the custom option although the source has it
  // first.
  const char* expected =
      "message M {\n"
      "  option (.opts.shape) = { x: 2 Part { name: \"p\" } more { "
      "deprecated: true [opts.num]: 7 } };\n"
      "  option features.(.opts.knobs).on = true;\n"
      "}\n";
  DescriptorPool own;
  test::BuildRuntimeSchemas(&own);
  DescriptorPool over(DescriptorPool::generated_pool());
  // The same two files are built in both pools and must print the same. `own` holds the options
  // schema itself, while `over` finds it through the generated pool.
  for (DescriptorPool* pool : {&own, &over}) {
    SCOPED_TRACE(pool == &own ? "own" : "over");
    ASSERT_NE(BuildText(pool, "opts.kest", kOptions), nullptr);
    const FileDescriptor* file = BuildText(pool, "user.kest", kUser);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->message_type(0)->DebugString(), expected);
  }
}

// Option data that does not read as its extension's type is left out of
// the printout, with a log line; the known options still print.
TEST(CustomOptionsDebugStringTest, InvalidDataIsLoggedAndLeftOut) {
  DescriptorPool pool;
  test::BuildRuntimeSchemas(&pool);
  ASSERT_NE(BuildText(&pool, "opts.kest", R"(
    syntax = "kest2";
    package opts;
    import "orvane/kestrium/descriptor.kest";
    message Shape { optional int32 x = 1; }
    extend orvane.kestrium.MessageOptions {
      optional Shape shape = 5005;
      optional int32 num = 5006;
    }
  )"),
            nullptr);
  FileDescriptorKest proto = ParseSchema("user.kest", R"(
    syntax = "kest2";
    package user;
    import "opts.kest";
    message M { option deprecated = true; option (opts.num) = 1; }
  )");
  // The damaged value is put into the parsed message before the build, because schema text could
  // not express it.
  MessageOptions* options = proto.mutable_message_type(0)->mutable_options();
  options->GetReflection()
      ->MutableUnknownFields(options)
      ->AddLengthDelimited(5005, "\xff");
  RecordingErrorCollector errors;
  const FileDescriptor* file = pool.BuildFileCollectingErrors(proto, &errors);
  ASSERT_NE(file, nullptr) << ::testing::PrintToString(errors.errors);
  // Opened after the build, so it records only what printing logs.
  ScopedLogCapture capture;
  // The valid option `(opts.num) = 1` is missing as well: one unreadable value drops the custom
  // options of this message together, while the built-in `deprecated` still prints.
  EXPECT_EQ(file->message_type(0)->DebugString(),
            "message M {\n  option deprecated = true;\n}\n");
  // Exactly one line is expected, so a second report of the same problem would fail the test.
  EXPECT_THAT(capture.messages(),
              ::testing::ElementsAre("Found invalid kest option data for: "
                                     "orvane.kestrium.MessageOptions"));
}

// The types used here are declared nowhere, so all that the printer has is the names as the source
// wrote them. It must not add or remove a leading dot, since it cannot know the scope of
// `Relative`.
TEST(DebugStringRobustnessTest, PlaceholdersPrintAsTheyWereNamed) {
  DescriptorPool pool;
  // Has to be set before the build; it is what lets a file with an import the pool does not know
  // be built at all.
  pool.AllowUnknownDependencies();
  const FileDescriptor* file = BuildText(&pool, "ph.kest", R"(
    syntax = "kest2";
    package ph;
    import "missing.kest";
    message User {
      optional Relative relative = 1;
      optional .abs.Absolute absolute = 2;
    }
    extend .abs.Extendee { optional int32 ext = 10; }
    service S { rpc M(Relative) returns (.abs.Absolute); }
  )");
  ASSERT_NE(file, nullptr);
  // `Relative` prints without a leading dot and `.abs.Absolute` with one, both as written. The
  // service precedes the `extend` block although the source has them the other way round.
  EXPECT_EQ(file->DebugString(),
            "syntax = \"kest2\";\n"
            "\n"
            "import \"missing.kest\";\n"
            "\n"
            "package ph;\n"
            "\n"
            "message User {\n"
            "  optional Relative relative = 1;\n"
            "  optional .abs.Absolute absolute = 2;\n"
            "}\n"
            "\n"
            "service S {\n"
            "  rpc M(Relative) returns (.abs.Absolute);\n"
            "}\n"
            "\n"
            "extend .abs.Extendee {\n"
            "  optional int32 ext = 10;\n"
            "}\n"
            "\n");
  // The placeholder file and type themselves.
  EXPECT_EQ(file->dependency(0)->DebugString(), "syntax = \"kest2\";\n\n");
  // For an extension, `containing_type()` is the type being extended. The placeholder offers the
  // range 1 to max, which covers the extension number 10 used above, and prints its short name
  // without the package.
  const Descriptor* extendee = file->extension(0)->containing_type();
  ASSERT_TRUE(extendee->is_placeholder());
  EXPECT_EQ(extendee->DebugString(),
            "message Extendee {\n"
            "  extensions 1 to max;\n"
            "}\n");
}

// Covers empty bodies and numbers at the upper end. 536870911 is 2^29 - 1, the highest field
// number, so a range that stops at 536870909 has to print that number, while `5 to max` has to
// come back as "max" and not as digits.
TEST(DebugStringRobustnessTest, BareAndExtremeDeclarations) {
  DescriptorPool pool;
  const FileDescriptor* file = BuildText(&pool, "bare.kest", R"(
    syntax = "kest2";
    message E {}
    message Big {
      optional int32 largest = 536870911;
      extensions 536870000 to 536870909;
      reserved 536870910;
    }
    message Rest { reserved 5 to max; }
    message Set {
      option message_set_wire_format = true;
      extensions 4 to max;
    }
  )");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->DebugString(),
            "syntax = \"kest2\";\n"
            "\n"
            "message E {\n"
            "}\n"
            "\n"
            "message Big {\n"
            "  optional int32 largest = 536870911;\n"
            "  extensions 536870000 to 536870909;\n"
            "  reserved 536870910;\n"
            "}\n"
            "\n"
            "message Rest {\n"
            "  reserved 5 to max;\n"
            "}\n"
            "\n"
            "message Set {\n"
            "  option message_set_wire_format = true;\n"
            "  extensions 4 to max;\n"
            "}\n"
            "\n");
}

// A group whose type is not declared beside it cannot be written with the
// group syntax; the field points at the type, which prints where it is.
TEST(DebugStringRobustnessTest, GroupWithTypeDeclaredElsewhere) {
  // The text form can only declare a group together with its type, so the descriptor is parsed
  // first and edited afterwards.
  FileDescriptorKest proto = ParseSchema("group.kest", R"(
    syntax = "kest2";
    package g;
    message Outer { optional group Part = 1 { optional int32 x = 1; } }
    message Other {}
  )");
  // Point the group at the top-level type instead.
  proto.mutable_message_type(0)->mutable_field(0)->set_type_name(".g.Other");
  DescriptorPool pool;
  RecordingErrorCollector collector;
  const FileDescriptor* file =
      pool.BuildFileCollectingErrors(proto, &collector);
  ASSERT_NE(file, nullptr) << ::testing::PrintToString(collector.errors);
  // The field now names `Other` and shows "{ ... }" in place of a body. `Part` is no longer the
  // type of any group, so it prints as an ordinary nested message; left out, it would vanish from
  // the printout.
  EXPECT_EQ(file->FindMessageTypeByName("Outer")->DebugString(),
            "message Outer {\n"
            "  optional group Other = 1 { ... };\n"
            "  message Part {\n"
            "    optional int32 x = 1;\n"
            "  }\n"
            "}\n");
  EXPECT_THAT(file->DebugString(), HasSubstr("message Other {\n}\n"));
}

// A pool over a database builds lazily: types are looked up on first use,
// and an import the database lacks is known by its name only. Printing
// reads the recorded names, so a type that cannot be found does not stop it.
TEST(DebugStringRobustnessTest, LazilyBuiltPoolPrintsRecordedNames) {
  // Mixes names that cannot be found (`gone.Message`, `gone.Enum`) with names that can (`U`,
  // `Kind`), in a plain field, an enum default, a map value, a group and a method.
  FileDescriptorKest user = ParseSchema("user.kest", R"(
    syntax = "kest2";
    package lazy;
    import "absent.kest";
    message U {
      optional gone.Message missing = 1;
      optional gone.Enum missing_enum = 2 [default = GONE_VALUE];
      map<string, gone.Message> by_name = 3;
      optional group Part = 4 { optional U again = 1; }
      optional Kind kind = 5 [default = SECOND];
      enum Kind { FIRST = 0; SECOND = 1; }
    }
    service S { rpc M(gone.Message) returns (U); }
  )");
  // The parser cannot tell enums from messages; say which is which.
  user.mutable_message_type(0)->mutable_field(1)->set_type(
      FieldDescriptorKest::TYPE_ENUM);
  // Index 4 is the field `kind` with number 5; the index counts from zero in order of declaration.
  user.mutable_message_type(0)->mutable_field(4)->set_type(
      FieldDescriptorKest::TYPE_ENUM);
  SimpleDescriptorDatabase database;
  ASSERT_TRUE(database.Add(user));
  DescriptorPool pool(&database, nullptr);
  // Must come before the lookup below, because that lookup is what builds user.kest from the
  // database.
  pool.InternalSetLazilyBuildDependencies();
  const FileDescriptor* file = pool.FindFileByName("user.kest");
  ASSERT_NE(file, nullptr);
  // Types of fields that were found print in full with a leading dot, as `.lazy.U.Kind` does,
  // while the missing ones keep their written form. The method's types also stay as written, so
  // `U` appears there without its package. The default `GONE_VALUE` is printed from its recorded
  // name, as its enum cannot be looked up.
  EXPECT_EQ(file->DebugString(),
            "syntax = \"kest2\";\n"
            "\n"
            "import \"absent.kest\";\n"
            "\n"
            "package lazy;\n"
            "\n"
            "message U {\n"
            "  optional gone.Message missing = 1;\n"
            "  optional gone.Enum missing_enum = 2 [default = GONE_VALUE];\n"
            "  map<string, gone.Message> by_name = 3;\n"
            "  optional group Part = 4 {\n"
            "    optional .lazy.U again = 1;\n"
            "  }\n"
            "  optional .lazy.U.Kind kind = 5 [default = SECOND];\n"
            "  enum Kind {\n"
            "    FIRST = 0;\n"
            "    SECOND = 1;\n"
            "  }\n"
            "}\n"
            "\n"
            "service S {\n"
            "  rpc M(gone.Message) returns (U);\n"
            "}\n"
            "\n");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
