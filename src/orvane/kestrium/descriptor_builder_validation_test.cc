// The rule texts of descriptor building and validation, one row per rule:
// a schema in, the exact errors out, each as
// "file:element: LOCATION: message".

#include <functional>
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
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/descriptor_test_util.h"

namespace orvane {
namespace kestrium {
namespace {

using test::EmbeddedFile;
using test::RecordingErrorCollector;

// One row of the tables below, filled by position in braces, so the order of these members is part
// of the row format and a new member would shift what the rows mean. The two steps that a row can
// leave out, the dependency and the edit, are switched off with nullptr. The name and the text are
// read for each row without a null check and have to be present.
struct Rule {
  // Becomes the last part of the test's name through the generator at the end of each table.
  // GoogleTest wants such names to be unique within one table and made of letters, digits and
  // underscores, so a copied row needs a new name before the suite can register.
  const char* name;
  // Built first as "dep.kest" when set.
  const char* dep;
  // Parsed as "v.kest".
  const char* text;
  // Applied to the parsed file: for what the schema language cannot say.
  void (*edit)(FileDescriptorKest*);
  // The full list in the order in which the pool reports it, since the test compares whole
  // vectors. In "v.kest:M.a: TYPE: ..." the file is v.kest, the element is M.a and the location is
  // TYPE. An element need not be a full symbol name: import rules put the imported file there, and
  // rules about the file as a whole repeat the file name, as in "v.kest:v.kest: OTHER: ...".
  std::vector<std::string> errors;
};

// Runs one row per test. GoogleTest makes a new fixture object for each parameter, so each row
// starts with its own pool. That is what lets the rows reuse "v.kest", "dep.kest" and names such
// as M and E without meeting symbols left behind by another row.
class RuleTest : public ::testing::TestWithParam<Rule> {
 protected:
  // Fills the pool before the test body runs. The row OptionResolvedInInnerScope relies on this:
  // it imports orvane/kestrium/descriptor.kest and extends MessageOptions without naming a
  // dependency, so those schemas have to be in the pool already, or its import would be reported
  // as not loaded.
  void SetUp() override {
    test::BuildRuntimeSchemas(&pool_);
  }
  // Shared by the steps of one test: it receives the runtime schemas, then "dep.kest" if the row
  // has one, then the attempt at "v.kest". Both builds must go through the same pool, because the
  // import and "already defined in file" rules look at what it already holds.
  DescriptorPool pool_;
};

// Takes a row through build dependency, parse, edit, build and compare. The build under test is
// expected to fail, so a row for a schema that should be accepted does not fit here and needs a
// test of its own, like the ones after the tables.
TEST_P(RuleTest, ReportsExactly) {
  const Rule& rule = GetParam();
  if (rule.dep != nullptr) {
    // A collector of its own for the dependency, so that nothing reported while building it can
    // slip into the list that is compared with the row's errors.
    RecordingErrorCollector dep_errors(/*with_file=*/true);
    // An assertion rather than an expectation, because it has to end the test at once. If
    // "dep.kest" did not build, "v.kest" would fail for the missing import instead of the rule
    // under test, and the comparison would show a misleading difference. The collected errors are
    // printed to tell why the dependency was refused.
    ASSERT_NE(pool_.BuildFileCollectingErrors(
                  test::ParseSchema("dep.kest", rule.dep), &dep_errors),
              nullptr)
        << absl::StrJoin(dep_errors.errors, "\n");
  }
  // Parsing gives a plain schema message, not a built descriptor, so it can still be changed
  // freely. Rows with an edit start from a text that the parser can read and break one thing in
  // the message afterwards.
  FileDescriptorKest file = test::ParseSchema("v.kest", rule.text);
  // Has to sit between parsing and building: the change must be in the message when the pool
  // checks it. In UnrecognizedSyntax, for example, the text says kest2, the edit turns it into
  // kest4, and the pool then complains about kest4.
  if (rule.edit != nullptr) rule.edit(&file);
  // Asking for the file name gives the recorded strings the "v.kest:" in front that the rows spell
  // out. It also shows that an error is laid to the file being built and not to the dependency.
  RecordingErrorCollector errors(/*with_file=*/true);
  // A broken rule must make the build return null, not just leave a message. This is an
  // expectation, not an assertion, so the comparison below still runs and shows the recorded texts
  // when the build succeeds by mistake.
  EXPECT_EQ(pool_.BuildFileCollectingErrors(file, &errors), nullptr);
  // Compares the vectors as a whole, so a missing, additional or reordered message fails the row
  // as surely as a changed word does. Utf8ValidationOnNonString depends on this: of its four
  // fields only a and m may be reported, and a message for s or v would fail the test.
  EXPECT_EQ(errors.errors, rule.errors);
}

// Shorthand for the edits: the first top-level message of the parsed file, open to changes. The
// text must declare at least one message. Enums are kept in a list of their own, so in a text such
// as "enum E { A = 0; } message M { ... }" the index 0 still means M.
DescriptorKest* M(FileDescriptorKest* file) {
  // The pointer leads into the file's own message and the file keeps ownership, so what an edit
  // changes through it is what the pool gets to see.
  return file->mutable_message_type(0);
}
// A field of the first message by its position in the declaration, counted from 0, not by its
// field number. Members of a oneof are counted along with the others: in "oneof o { int32 a = 1; }
// optional int32 b = 2; optional int32 c = 3;" the index 2 is c, whose number is 3. The index must
// exist, and it stops fitting the text once an edit has swapped fields.
FieldDescriptorKest* F(FileDescriptorKest* file, int i = 0) {
  return M(file)->mutable_field(i);
}

// One segment of 512 letters without a dot, so the depth rule has nothing to object to and the
// length is the one thing wrong. It lives at namespace scope because the edits are plain function
// pointers: a lambda that captured a local string could not be stored in a row.
const std::string kLongPackage(512, 'p');

// The length is given because the constructor that takes only a pointer would stop at the NUL and
// keep just "v". The 7 counts v, the NUL, the dot and the four letters of kest. The row joins its
// expected text from std::string pieces for the same reason, so the NUL survives there too.
const std::string kNulName("v\0.kest", 7);
// Made of letters only, so it is a valid identifier and the row gets the length error alone. The
// expected element is the full name, "M." followed by all 70000 letters.
const std::string kLongName(70000, 'a');

// Returns a package name of 102 segments joined by 101 dots. At 1 + 101 * 2 = 203 characters it is
// far shorter than kLongPackage, and the row expects the depth error without one about length. The
// row calls this twice, once in the edit and once for the expected text, and both calls give the
// same string.
std::string DeepPackage() {
  // Starts with a bare segment so that the name does not begin with a dot, which would leave an
  // empty first segment.
  std::string package = "p";
  for (int i = 0; i < 101; ++i) package += ".p";
  return package;
}

// Structure of a file: names, imports, numbers, ranges and symbols.
INSTANTIATE_TEST_SUITE_P(
    Building, RuleTest,
    ::testing::ValuesIn(std::vector<Rule>{
        {"UnrecognizedSyntax", nullptr, "syntax = \"kest2\";",
         [](FileDescriptorKest* f) { f->set_syntax("kest4"); },
         {"v.kest:v.kest: OTHER: Unrecognized syntax: kest4",
          "v.kest:v.kest: EDITIONS: Edition UNKNOWN is earlier than the "
          "minimum supported edition KEST2"}},
        {"PackageTooLong", nullptr, "syntax = \"kest2\";",
         [](FileDescriptorKest* f) { f->set_package(kLongPackage); },
         {"v.kest:" + kLongPackage + ": NAME: Package name is too long"}},
        {"PackageTooDeep", nullptr, "syntax = \"kest2\";",
         [](FileDescriptorKest* f) { f->set_package(DeepPackage()); },
         {"v.kest:" + DeepPackage() + ": NAME: Exceeds Maximum Package Depth"}},
        {"NulInFileName", nullptr, "syntax = \"kest2\";",
         [](FileDescriptorKest* f) { f->set_name(kNulName); },
         {kNulName + ":" + kNulName + ": NAME: \"" + kNulName +
          "\" contains null character."}},
        {"ImportListedTwice", "syntax = \"kest2\";",
         "syntax = \"kest2\"; import \"dep.kest\";",
         [](FileDescriptorKest* f) { f->add_dependency("dep.kest"); },
         {"v.kest:dep.kest: IMPORT: Import \"dep.kest\" was listed twice."}},
        {"ImportNotLoaded", nullptr, "syntax = \"kest2\"; import \"no.kest\";",
         nullptr,
         {"v.kest:no.kest: IMPORT: Import \"no.kest\" has not been loaded."}},
        {"PublicImportIndex", nullptr, "syntax = \"kest2\";",
         [](FileDescriptorKest* f) { f->add_public_dependency(0); },
         {"v.kest:v.kest: OTHER: Invalid public dependency index."}},
        {"WeakImportIndex", nullptr, "syntax = \"kest2\";",
         [](FileDescriptorKest* f) { f->add_weak_dependency(-1); },
         {"v.kest:v.kest: OTHER: Invalid weak dependency index."}},
        {"ReservedRangesOverlap", nullptr,
         "syntax = \"kest2\"; message M { reserved 1 to 5; reserved 3 to 7; }",
         nullptr,
         {"v.kest:M: NUMBER: Reserved range 3 to 7 overlaps with "
          "already-defined range 1 to 5."}},
        {"ReservedNameTwice", nullptr,
         "syntax = \"kest2\"; message M { reserved \"a\", \"a\"; }", nullptr,
         {"v.kest:a: NAME: Field name \"a\" is reserved multiple times."}},
        {"ExtensionRangeIncludesField", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 5; extensions 1 "
         "to 10; }",
         nullptr,
         {"v.kest:M.a: NUMBER: Extension range 1 to 10 includes field \"a\" "
          "(5)."}},
        {"ExtensionRangesOverlap", nullptr,
         "syntax = \"kest2\"; message M { extensions 1 to 10; extensions 5 to "
         "20; }",
         nullptr,
         {"v.kest:M: NUMBER: Extension range 5 to 20 overlaps with "
          "already-defined range 1 to 10."}},
        {"ExtensionRangeStart", nullptr,
         "syntax = \"kest2\"; message M { extensions 1 to 5; }",
         [](FileDescriptorKest* f) {
           // The parsed range runs from 1 up to an end of 6, which is not part of it. Moving the
           // start to 0 keeps the start below the end, so the rule about positive numbers is the
           // one that fires and the rule about order stays silent.
           M(f)->mutable_extension_range(0)->set_start(0);
         },
         {"v.kest:M: NUMBER: Extension numbers must be positive integers."}},
        {"ExtensionRangeEnd", nullptr,
         "syntax = \"kest2\"; message M { extensions 10 to 20; }",
         [](FileDescriptorKest* f) {
           // The end of an extension range is not part of the range, so "10 to 20" is stored as 10
           // and 21. Setting the end to 10 leaves nothing between start and end, which makes
           // equality the boundary case of this rule.
           M(f)->mutable_extension_range(0)->set_end(10);
         },
         {"v.kest:M: NUMBER: Extension range end number must be greater than "
          "start number."}},
        {"ExtensionRangeTooLarge", nullptr,
         "syntax = \"kest2\"; message M { extensions 10 to 20; }",
         [](FileDescriptorKest* f) {
           // Because the end is not part of the range, 536870913 makes 536870912 the last number,
           // one above the largest allowed number 536870911. An end of 536870912 would still
           // describe a range that stops at the limit.
           M(f)->mutable_extension_range(0)->set_end(536870913);
         },
         {"v.kest:M: NUMBER: Extension numbers cannot be greater than "
          "536870911."}},
        {"ReservedStart", nullptr,
         "syntax = \"kest2\"; message M { reserved 1 to 5; }",
         [](FileDescriptorKest* f) {
           // The same boundary as for extension ranges, checked with a text of its own: 0 is the
           // nearest number that is not positive, and the end stays above it, so no second error
           // joins in.
           M(f)->mutable_reserved_range(0)->set_start(0);
         },
         {"v.kest:M: NUMBER: Reserved numbers must be positive integers."}},
        {"ReservedEnd", nullptr,
         "syntax = \"kest2\"; message M { reserved 5 to 9; }",
         [](FileDescriptorKest* f) {
           // Reserved ranges of messages also leave their end out. With start and end both at 5
           // the range holds no number, and the rule demands an end that is greater than the
           // start.
           M(f)->mutable_reserved_range(0)->set_end(5);
         },
         {"v.kest:M: NUMBER: Reserved range end number must be greater than "
          "start number."}},
        {"EnumReservedEnd", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; reserved 5 to 9; }",
         [](FileDescriptorKest* f) {
           // Here the end goes below the start, 4 against 5, while the message rows above set the
           // two equal. Keep that difference when changing the row: it does not say what happens
           // to an enum range whose start and end are the same.
           f->mutable_enum_type(0)->mutable_reserved_range(0)->set_end(4);
         },
         {"v.kest:E: NUMBER: Reserved range end number must be greater than "
          "start number."}},
        {"EnumReservedRangesOverlap", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; reserved 1 to 5; reserved 5 to "
         "9; }",
         nullptr,
         {"v.kest:E: NUMBER: Reserved range 5 to 9 overlaps with "
          "already-defined range 1 to 5."}},
        {"EnumValueUsesReservedNumber", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; B = 3; reserved 2 to 4; }",
         nullptr,
         {"v.kest:B: NUMBER: Enum value \"B\" uses reserved number 3."}},
        {"EnumValueReservedName", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; reserved \"A\"; }", nullptr,
         {"v.kest:A: NAME: Enum value \"A\" is reserved."}},
        {"EnumReservedNameTwice", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; reserved \"X\", \"X\"; }",
         nullptr,
         {"v.kest:X: NAME: Enum value \"X\" is reserved multiple times."}},
        {"NameTooLong", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_name(kLongName); },
         {"v.kest:M." + kLongName + ": NAME: Name too long."}},
        {"TooManyFields", nullptr, "syntax = \"kest2\"; message M {}",
         [](FileDescriptorKest* f) {
           // Adds one field more than the limit of 65535. Counting starts at 1 because the index
           // is also the field number, and 0 would bring in the error about positive numbers. The
           // numbers pass through 19000 on the way, which is accepted, as FieldNumbersTest shows.
           for (int i = 1; i <= 65536; ++i) {
             FieldDescriptorKest* field = M(f)->add_field();
             // The index makes the names f1 to f65536 distinct. Equal names would add "already
             // defined" errors to the single one that the row expects.
             field->set_name(absl::StrCat("f", i));
             field->set_number(i);
             // These fields do not come from the parser, so type and label have to be set by hand.
             // A bool needs no type name, and so there is nothing to resolve for any of the 65536
             // fields.
             field->set_type(FieldDescriptorKest::TYPE_BOOL);
             field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
           }
         },
         {"v.kest:M: TYPE: 65536 fields in M exceeds the limit of 65535"}},
        {"Kest3OptionalOutsideKest3", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_kest3_optional(true); },
         {"v.kest:M.a: TYPE: The [kest3_optional=true] option may only be set "
          "on kest3fields, not M.a"}},
        {"RequiredExtension", nullptr,
         "syntax = \"kest2\"; message M { extensions 100 to 200; }\n"
         "extend M { required int32 x = 100; }",
         nullptr, {"v.kest:x: TYPE: The extension x cannot be required."}},
        {"RepeatedDefault", nullptr,
         "syntax = \"kest2\"; message M { repeated int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_default_value("1"); },
         {"v.kest:M.a: DEFAULT_VALUE: Repeated fields can't have default "
          "values."}},
        {"BoolDefault", nullptr,
         "syntax = \"kest2\"; message M { optional bool b = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_default_value("yes"); },
         {"v.kest:M.b: DEFAULT_VALUE: Boolean default must be true or "
          "false."}},
        {"BytesDefaultEscaping", nullptr,
         "syntax = \"kest2\"; message M { optional bytes b = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_default_value("\\x"); },
         {"v.kest:M.b: DEFAULT_VALUE: Invalid escaping in default value."}},
        {"MessageDefault", nullptr,
         "syntax = \"kest2\"; message M { optional M m = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_default_value("x"); },
         {"v.kest:M.m: DEFAULT_VALUE: Messages can't have default values."}},
        {"NumberNotPositive", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_number(0); },
         {"v.kest:M.a: NUMBER: Field numbers must be positive integers.",
          "v.kest:M: NUMBER: Suggested field numbers for M: 1"}},
        {"SuggestionsSkipTheRuntimesNumbers", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; optional "
         "int32 b = 2; optional int32 c = 3; optional int32 d = 4; reserved "
         "1 to 18999; }",
         [](FileDescriptorKest* f) {
           // Gives all four fields the number 0, so three kinds of message come in a fixed order.
           // First each field is told that its number is not positive, then b, c and d are told
           // that a already uses 0, and last comes one suggestion for the message. With 1 to 18999
           // reserved, the next available number is 19000, but the suggestions pass over 19000 to
           // 19999 and begin at 20000. They stop at three numbers although four fields need one.
           for (int i = 0; i < 4; ++i) F(f, i)->set_number(0);
         },
         {"v.kest:M.a: NUMBER: Field numbers must be positive integers.",
          "v.kest:M.b: NUMBER: Field numbers must be positive integers.",
          "v.kest:M.c: NUMBER: Field numbers must be positive integers.",
          "v.kest:M.d: NUMBER: Field numbers must be positive integers.",
          "v.kest:M.b: NUMBER: Field number 0 has already been used in \"M\" "
          "by field \"a\". Next available field number is 19000.",
          "v.kest:M.c: NUMBER: Field number 0 has already been used in \"M\" "
          "by field \"a\". Next available field number is 19000.",
          "v.kest:M.d: NUMBER: Field number 0 has already been used in \"M\" "
          "by field \"a\". Next available field number is 19000.",
          "v.kest:M: NUMBER: Suggested field numbers for M: 20000, 20001, "
          "20002"}},
        {"NulInSymbolName", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_name(std::string("a\0b", 3)); },
         {"v.kest:" + std::string("M.a\0b", 5) +
              ": NAME: \"" + std::string("a\0b", 3) +
              "\" is not a valid identifier.",
          "v.kest:" + std::string("M.a\0b", 5) + ": NAME: \"" +
              std::string("M.a\0b", 5) + "\" contains null character."}},
        {"ExtendeeMissing", nullptr,
         "syntax = \"kest2\"; message M { extensions 100 to 200; }\n"
         "extend M { optional int32 x = 100; }",
         [](FileDescriptorKest* f) { f->mutable_extension(0)->clear_extendee(); },
         {"v.kest:x: EXTENDEE: FieldDescriptorKest.extendee not set for "
          "extension field."}},
        {"OneofIndexOnExtension", nullptr,
         "syntax = \"kest2\"; message M { extensions 100 to 200; }\n"
         "extend M { optional int32 x = 100; }",
         [](FileDescriptorKest* f) {
           // M declares no oneof, so the index 0 points at nothing. The row still expects just the
           // message that extensions may not have an index, and not the out-of-range message that
           // OneofIndexOutOfRange gets for an ordinary field.
           f->mutable_extension(0)->set_oneof_index(0);
         },
         {"v.kest:x: TYPE: FieldDescriptorKest.oneof_index should not be set "
          "for extensions."}},
        {"ExtendeeOnField", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_extendee("M"); },
         {"v.kest:M.a: EXTENDEE: FieldDescriptorKest.extendee set for "
          "non-extension field.",
          "v.kest:M.a: NUMBER: \"M\" does not declare 1 as an extension "
          "number."}},
        {"OneofIndexOutOfRange", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_oneof_index(2); },
         {"v.kest:M.a: TYPE: FieldDescriptorKest.oneof_index 2 is out of "
          "range for type \"M\"."}},
        {"MissingName", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_name(""); },
         {"v.kest:M.: NAME: Missing name."}},
        {"InvalidIdentifier", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_name("a-b"); },
         {"v.kest:M.a-b: NAME: \"a-b\" is not a valid identifier."}},
        {"AlreadyDefinedAtTopLevel", nullptr,
         "syntax = \"kest2\"; message A {} enum A { X = 0; }", nullptr,
         {"v.kest:A: NAME: \"A\" is already defined."}},
        {"AlreadyDefinedInAnotherFile", "syntax = \"kest2\"; message A {}",
         "syntax = \"kest2\"; message A {}", nullptr,
         {"v.kest:A: NAME: \"A\" is already defined in file \"dep.kest\"."}},
        {"PackageNamesAnotherSymbol", "syntax = \"kest2\"; message foo {}",
         "syntax = \"kest2\"; package foo.bar;", nullptr,
         {"v.kest:foo: NAME: \"foo\" is already defined (as something other "
          "than a package) in file \"dep.kest\"."}},
        {"NotAType", nullptr,
         "syntax = \"kest2\"; message M { optional M.a b = 1; optional int32 "
         "a = 2; }",
         nullptr, {"v.kest:M.b: TYPE: \"M.a\" is not a type."}},
        {"NotAnEnumType", nullptr,
         "syntax = \"kest2\"; message M { optional M b = 1; }",
         [](FileDescriptorKest* f) {
           // The type name still says M and resolves without trouble, but to a message. The error
           // therefore comes from the declared kind disagreeing with what was found, not from a
           // failed lookup.
           F(f)->set_type(FieldDescriptorKest::TYPE_ENUM);
         },
         {"v.kest:M.b: TYPE: \"M\" is not an enum type."}},
        {"MissingTypeName", nullptr,
         "syntax = \"kest2\"; message M { optional M b = 1; }",
         [](FileDescriptorKest* f) {
           // Sets the kind while the next line removes the name, so the field claims to be a
           // message without saying which one. PrimitiveWithTypeName covers the opposite mismatch,
           // a name on a type that needs none.
           F(f)->set_type(FieldDescriptorKest::TYPE_MESSAGE);
           F(f)->clear_type_name();
         },
         {"v.kest:M.b: TYPE: Field with message or enum type missing "
          "type_name."}},
        {"PrimitiveWithTypeName", nullptr,
         "syntax = \"kest2\"; message M { optional int32 b = 1; }",
         [](FileDescriptorKest* f) { F(f)->set_type_name("M"); },
         {"v.kest:M.b: TYPE: Field with primitive type has type_name."}},
        {"EnumDefaultNotIdentifier", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; } message M { optional E e = 1; "
         "}",
         [](FileDescriptorKest* f) { F(f)->set_default_value("a-b"); },
         {"v.kest:M.e: DEFAULT_VALUE: Default value for an enum field must be "
          "an identifier."}},
        {"EnumDefaultNotAValue", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; } message M { optional E e = 1 "
         "[default = B]; }",
         nullptr,
         {"v.kest:M.e: DEFAULT_VALUE: Enum type \"E\" has no value named "
          "\"B\"."}},
        {"OneofMemberNotOptional", nullptr,
         "syntax = \"kest2\"; message M { oneof o { int32 a = 1; } }",
         [](FileDescriptorKest* f) {
           // Leaves the oneof index from the parse in place, so a is still a member of o and only
           // its label breaks the rule.
           F(f)->set_label(FieldDescriptorKest::LABEL_REPEATED);
         },
         {"v.kest:M.a: NAME: Fields of oneofs must themselves have label "
          "LABEL_OPTIONAL."}},
        {"NoFieldNumberLeft", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; optional "
         "int32 b = 1; reserved 2 to max; }",
         nullptr,
         {"v.kest:M.b: NUMBER: Field number 1 has already been used in \"M\" "
          "by field \"a\". There are no available field numbers."}},
        {"ExtensionNumberTwiceInOneFile", nullptr,
         "syntax = \"kest2\"; message M { extensions 100 to 200; }\n"
         "extend M { optional int32 x = 100; optional int32 y = 100; }",
         nullptr,
         {"v.kest:y: NUMBER: Extension number 100 has already been used in "
          "\"M\" by extension \"x\"."}},
        {"OneofNotConsecutive", nullptr,
         "syntax = \"kest2\"; message M { oneof o { int32 a = 1; } optional "
         "int32 b = 2; optional int32 c = 3; }",
         [](FileDescriptorKest* f) { F(f, 2)->set_oneof_index(0); },
         {"v.kest:M: TYPE: Fields in the same oneof must be defined "
          "consecutively. \"b\" cannot be defined before the completion of "
          "the \"o\" oneof definition."}},
        {"EmptyOneof", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) { M(f)->add_oneof_decl()->set_name("o"); },
         {"v.kest:M.o: NAME: Oneof must have at least one field."}},
        {"Kest3OptionalSharesItsOneof", nullptr,
         "syntax = \"kest3\"; message M { optional int32 a = 1; int32 b = 2; "
         "}",
         [](FileDescriptorKest* f) { F(f, 1)->set_oneof_index(0); },
         {"v.kest:M: OTHER: Fields with kest3_optional set must be a member "
          "of a one-field oneof"}},
        {"SyntheticOneofFirst", nullptr,
         "syntax = \"kest3\"; message M { optional int32 a = 1; oneof o { "
         "int32 b = 2; } }",
         [](FileDescriptorKest* f) {
           // The synthetic oneof of `a` moves before `o`.
           M(f)->mutable_oneof_decl()->SwapElements(0, 1);
           // The indexes have to follow the swapped declarations. Before the edit a pointed at 1,
           // its synthetic oneof, and b pointed at 0, which was o. Now the synthetic one is 0 and
           // o is 1, so without these two lines the fields would trade oneofs and the row would
           // test something else.
           F(f, 0)->set_oneof_index(0);
           F(f, 1)->set_oneof_index(1);
           // Comes last because the two calls above find a and b by position. After this swap
           // position 0 is b and position 1 is a, so setting the indexes afterwards would give
           // them to the wrong fields.
           M(f)->mutable_field()->SwapElements(0, 1);
         },
         {"v.kest:M: OTHER: Synthetic oneofs must be after all other "
          "oneofs"}},
        {"MethodTypeUndefined", nullptr,
         "syntax = \"kest2\"; message M {} service S { rpc F(Nope) returns "
         "(M); }",
         nullptr, {"v.kest:S.F: INPUT_TYPE: \"Nope\" is not defined."}},
        {"MethodTypeNotAMessage", nullptr,
         "syntax = \"kest2\"; enum E { A = 0; } service S { rpc F(E) returns "
         "(E); }",
         nullptr,
         {"v.kest:S.F: INPUT_TYPE: \"E\" is not a message type.",
          "v.kest:S.F: OUTPUT_TYPE: \"E\" is not a message type."}},
        {"OptionResolvedInInnerScope", nullptr,
         "syntax = \"kest2\"; package p;\n"
         "import \"orvane/kestrium/descriptor.kest\";\n"
         "message Sub { extensions 100 to 200; }\n"
         "extend orvane.kestrium.MessageOptions { optional Sub sub = 5000; }\n"
         "message x {}\n"
         "message M { option (sub).(x.y) = 1; }",
         nullptr,
         {"v.kest:p.M: OPTION_NAME: Option \"(sub).(x.y)\" is resolved to "
          "\"(p.x.y)\", which is not defined. The innermost scope is searched "
          "first in name resolution. Consider using a leading '.'(i.e., "
          "\"(.x.y)\") to start from the outermost scope."}},
    }),
    [](const ::testing::TestParamInfo<Rule>& info) {
      // Without this function GoogleTest would number the rows. With it a failure reads
      // Building/RuleTest.ReportsExactly/PackageTooLong, which can also be used as a filter and
      // does not change when rows are added above.
      return std::string(info.param.name);
    });

// Rules checked on a built file: syntax, editions, options and features.
INSTANTIATE_TEST_SUITE_P(
    Validation, RuleTest,
    ::testing::ValuesIn(std::vector<Rule>{
        {"RequiredPresenceByDefault", nullptr,
         "edition = \"2023\"; option features.field_presence = "
         "LEGACY_REQUIRED;",
         nullptr,
         {"v.kest:v.kest: EDITIONS: Required presence can't be specified by "
          "default."}},
        {"JavaStringCheckUtf8UnderEditions", nullptr,
         "edition = \"2023\"; option java_string_check_utf8 = true;", nullptr,
         {"v.kest:v.kest: EDITIONS: File option java_string_check_utf8 is not "
          "allowed under editions. Use the (ks.java).utf8_validation feature "
          "to control this behavior."}},
        {"WeakImportIn2024", "syntax = \"kest2\";",
         "edition = \"2024\"; import \"dep.kest\";",
         [](FileDescriptorKest* f) { f->add_weak_dependency(0); },
         {"v.kest:weak: IMPORT: weak imports are not allowed under edition "
          "2024 and beyond."}},
        {"OptionImportBefore2024", "syntax = \"kest2\";",
         "edition = \"2023\";",
         [](FileDescriptorKest* f) { f->add_option_dependency("dep.kest"); },
         {"v.kest:option: IMPORT: option imports are not supported before "
          "edition 2024."}},
        {"Kest3ExtensionOfAMessage",
         "syntax = \"kest2\"; message D { extensions 100 to 200; }",
         "syntax = \"kest3\"; import \"dep.kest\"; extend D { int32 x = 100; "
         "}",
         nullptr,
         {"v.kest:x: EXTENDEE: Extensions in kest3 are only allowed for "
          "defining options."}},
        {"Kest3Required", nullptr,
         "syntax = \"kest3\"; message M { int32 a = 1; }",
         [](FileDescriptorKest* f) {
           // The label is set after parsing, so the text itself stays ordinary kest3.
           // RequiredLabelUnderEditions makes the same change to an edition 2023 file and expects
           // other words and the location NAME instead of TYPE.
           F(f)->set_label(FieldDescriptorKest::LABEL_REQUIRED);
         },
         {"v.kest:M.a: TYPE: Required fields are not allowed in kest3."}},
        {"Kest3ClosedEnum", "syntax = \"kest2\"; enum D { A = 0; }",
         "syntax = \"kest3\"; import \"dep.kest\"; message M { D d = 1; }",
         nullptr,
         {"v.kest:M.d: TYPE: Enum type \"D\" is not an open enum, but is used "
          "in \"M\" which is a kest3 message type."}},
        {"Kest3Group", nullptr,
         "syntax = \"kest3\"; message M { message G {} G g = 1; }",
         [](FileDescriptorKest* f) {
           // The nested message G gives the field a type name that resolves, so turning the field
           // into a group leaves the kest3 rule as the only one broken.
           F(f)->set_type(FieldDescriptorKest::TYPE_GROUP);
         },
         {"v.kest:M.g: TYPE: Groups are not supported in kest3 syntax."}},
        {"Kest3ExtensionRange", nullptr, "syntax = \"kest3\"; message M {}",
         [](FileDescriptorKest* f) {
           // The range is well formed, so the structural rules of the first table have no
           // objection: it starts at 1, ends at 2 and thus holds the single number 1, and M has no
           // field that it could include. What remains is that kest3 does not allow the range at
           // all.
           auto* range = M(f)->add_extension_range();
           range->set_start(1);
           range->set_end(2);
         },
         {"v.kest:M: NUMBER: Extension ranges are not allowed in kest3."}},
        {"Kest3MessageSet", nullptr,
         "syntax = \"kest3\"; message M { option message_set_wire_format = "
         "true; }",
         nullptr, {"v.kest:M: NAME: MessageSet is not supported in kest3."}},
        {"RequiredLabelUnderEditions", nullptr,
         "edition = \"2023\"; message M { int32 a = 1; }",
         [](FileDescriptorKest* f) {
           // Edition files express this through features.field_presence = LEGACY_REQUIRED, so the
           // old label has to be put in by an edit. The two spaces after "editions." in the
           // expected text belong to the message.
           F(f)->set_label(FieldDescriptorKest::LABEL_REQUIRED);
         },
         {"v.kest:M.a: NAME: Required label is not allowed under editions.  "
          "Use the feature field_presence = LEGACY_REQUIRED to control this "
          "behavior."}},
        {"GroupTypeUnderEditions", nullptr,
         "edition = \"2023\"; message M { message G {} G g = 1; }",
         [](FileDescriptorKest* f) {
           // The counterpart of Kest3Group for editions: the same change to the same message body,
           // but the error has the location NAME and points to the message_encoding feature.
           F(f)->set_type(FieldDescriptorKest::TYPE_GROUP);
         },
         {"v.kest:M.g: NAME: Group types are not allowed under editions.  Use "
          "the feature message_encoding = DELIMITED to control this "
          "behavior."}},
        {"ImplicitClosedEnum", nullptr,
         "edition = \"2023\"; enum E { option features.enum_type = CLOSED; A "
         "= 0; }\n"
         "message M { E e = 1 [features.field_presence = IMPLICIT]; }",
         nullptr,
         {"v.kest:M.e: NAME: Implicit presence enum fields must always be "
          "open."}},
        {"RequiredExtensionUnderEditions", nullptr,
         "edition = \"2023\"; message M { extensions 100 to 200; }\n"
         "extend M { int32 x = 100 [features.field_presence = "
         "LEGACY_REQUIRED]; }",
         nullptr, {"v.kest:x: NAME: Extensions can't be required."}},
        {"OneofFieldPresence", nullptr,
         "edition = \"2023\"; message M { oneof o { int32 a = 1 "
         "[features.field_presence = EXPLICIT]; } }",
         nullptr,
         {"v.kest:M.a: NAME: Oneof fields can't specify field presence."}},
        {"RepeatedFieldPresence", nullptr,
         "edition = \"2023\"; message M { repeated int32 a = 1 "
         "[features.field_presence = EXPLICIT]; }",
         nullptr,
         {"v.kest:M.a: NAME: Repeated fields can't specify field presence."}},
        {"ExtensionFieldPresence", nullptr,
         "edition = \"2023\"; message M { extensions 100 to 200; }\n"
         "extend M { int32 x = 100 [features.field_presence = EXPLICIT]; }",
         nullptr,
         {"v.kest:x: NAME: Extensions can't specify field presence."}},
        {"MessageImplicitPresence", nullptr,
         "edition = \"2023\"; message M { M m = 1 [features.field_presence = "
         "IMPLICIT]; }",
         nullptr,
         {"v.kest:M.m: NAME: Message fields can't specify implicit "
          "presence."}},
        {"SingularRepeatedEncoding", nullptr,
         "edition = \"2023\"; message M { int32 a = 1 "
         "[features.repeated_field_encoding = EXPANDED]; }",
         nullptr,
         {"v.kest:M.a: NAME: Only repeated fields can specify repeated field "
          "encoding."}},
        {"Utf8ValidationOnNonString", nullptr,
         "edition = \"2023\"; message M { int32 a = 1 "
         "[features.utf8_validation = NONE];\n"
         "map<int32, int64> m = 2 [features.utf8_validation = NONE];\n"
         "map<string, int32> s = 3 [features.utf8_validation = NONE];\n"
         "map<int32, string> v = 4 [features.utf8_validation = NONE]; }",
         nullptr,
         {"v.kest:M.a: NAME: Only string fields can specify utf8 validation.",
          "v.kest:M.m: NAME: Only string fields can specify utf8 "
          "validation."}},
        {"PackedEncodingOnStrings", nullptr,
         "edition = \"2023\"; message M { repeated string s = 1 "
         "[features.repeated_field_encoding = PACKED]; }",
         nullptr,
         {"v.kest:M.s: NAME: Only repeated primitive fields can specify "
          "PACKED repeated field encoding."}},
        {"MessageEncodingOnScalar", nullptr,
         "edition = \"2023\"; message M { int32 a = 1 "
         "[features.message_encoding = DELIMITED]; }",
         nullptr,
         {"v.kest:M.a: NAME: Only message fields can specify message "
          "encoding."}},
        {"CtypeIn2024", nullptr,
         "edition = \"2024\"; message M { string s = 1 [ctype = CORD]; }",
         nullptr,
         {"v.kest:M.s: TYPE: ctype option is not allowed under edition 2024 "
          "and beyond. Use the feature string_type = VIEW|CORD|STRING|... "
          "instead."}},
        {"LazyScalar", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1 [lazy = "
         "true]; }",
         nullptr,
         {"v.kest:M.a: TYPE: [lazy = true] can only be specified for "
          "submessage fields."}},
        {"PackedSingular", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1 [packed = "
         "true]; }",
         nullptr,
         {"v.kest:M.a: TYPE: [packed = true] can only be specified for "
          "repeated primitive fields."}},
        {"MessageSetField", nullptr,
         "syntax = \"kest2\"; message M { option message_set_wire_format = "
         "true; extensions 4 to max; optional int32 a = 1; }",
         nullptr,
         {"v.kest:M.a: NAME: MessageSets cannot have fields, only "
          "extensions."}},
        {"MessageSetScalarExtension", nullptr,
         "syntax = \"kest2\"; message M { option message_set_wire_format = "
         "true; extensions 4 to max; }\n"
         "extend M { optional int32 x = 100; }",
         nullptr,
         {"v.kest:x: TYPE: Extensions of MessageSets must be optional "
          "messages."}},
        {"LiteExtensionOfFullType",
         "syntax = \"kest2\"; message D { extensions 100 to 200; }",
         "syntax = \"kest2\"; import \"dep.kest\"; option optimize_for = "
         "LITE_RUNTIME;\n"
         "extend D { optional int32 x = 100; }",
         nullptr,
         {"v.kest:x: EXTENDEE: Extensions to non-lite types can only be "
          "declared in non-lite files.  Note that you cannot extend a "
          "non-lite type to contain a lite type, but the reverse is "
          "allowed."}},
        {"ExplicitMapEntry", nullptr,
         "syntax = \"kest2\"; message M { message FooEntry { optional int32 "
         "key = 1; optional int32 value = 2; }\n"
         "optional FooEntry foo = 1; }",
         [](FileDescriptorKest* f) {
           // The text already gives FooEntry the look of an expanded map: the name fits the field
           // foo, and key and value have the numbers 1 and 2. Until this option is set it is an
           // ordinary nested message, so the option is what turns the schema into an error.
           M(f)->mutable_nested_type(0)->mutable_options()->set_map_entry(
               true);
         },
         {"v.kest:M.foo: TYPE: map_entry should not be set explicitly. Use "
          "map<KeyType, ValueType> instead."}},
        {"JstypeOnNon64BitFields", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1 [jstype = "
         "JS_NORMAL]; optional string b = 2 [jstype = JS_STRING]; optional "
         "int64 c = 3 [jstype = JS_NUMBER]; }",
         nullptr,
         {"v.kest:M.a: TYPE: jstype is only allowed on int64, uint64, sint64, "
          "fixed64 or sfixed64 fields.",
          "v.kest:M.b: TYPE: jstype is only allowed on int64, uint64, sint64, "
          "fixed64 or sfixed64 fields."}},
        {"JsonNameOnExtension", nullptr,
         "syntax = \"kest2\"; message M { extensions 100 to 200; }\n"
         "extend M { optional int32 x = 100 [json_name = \"y\"]; }",
         nullptr,
         {"v.kest:x: OPTION_NAME: option json_name is not allowed on "
          "extension fields."}},
        {"JsonNameWithNul", nullptr,
         "syntax = \"kest2\"; message M { optional int32 a = 1; }",
         [](FileDescriptorKest* f) {
           // The explicit length 3 keeps the NUL and the b behind it. Built from the pointer alone
           // the name would be just "a", and the rule would have nothing to find.
           F(f)->set_json_name(std::string("a\0b", 3));
         },
         {"v.kest:M.a: OPTION_NAME: json_name cannot have embedded null "
          "characters."}},
        {"BracketedJsonName", nullptr,
         "syntax = \"kest3\"; message M { int32 a = 1 [json_name = \"[x]\"]; "
         "}",
         nullptr,
         {"v.kest:M: NAME: The custom JSON name of field \"a\" (\"[x]\") is "
          "invalid: JSON names may not start with '[' and end with ']'."}},
        {"DefaultJsonNamesConflict", nullptr,
         "syntax = \"kest3\"; message M { int32 foo_bar = 1; int32 fooBar = "
         "2; }",
         nullptr,
         {"v.kest:M: NAME: The default JSON name of field \"fooBar\" "
          "(\"fooBar\") conflicts with the default JSON name of field "
          "\"foo_bar\"."}},
        {"CustomJsonNamesConflict", nullptr,
         "syntax = \"kest3\"; message M { int32 a = 1 [json_name = \"x\"]; "
         "int32 b = 2 [json_name = \"x\"]; }",
         nullptr,
         {"v.kest:M: NAME: The custom JSON name of field \"b\" (\"x\") "
          "conflicts with the custom JSON name of field \"a\"."}},
        {"CustomJsonNameMeetsADefaultOne", nullptr,
         "syntax = \"kest3\"; message M { int32 x = 1; int32 b = 2 "
         "[json_name = \"x\"]; }",
         nullptr,
         {"v.kest:M: NAME: The custom JSON name of field \"b\" (\"x\") "
          "conflicts with the default JSON name of field \"x\"."}},
        {"MapEntryNameTakenByField", nullptr,
         "syntax = \"kest3\"; message M { map<string, int32> foo = 1; int32 "
         "FooEntry = 2; }",
         nullptr,
         {"v.kest:M.FooEntry: NAME: \"FooEntry\" is already defined in "
          "\"M\".",
          "v.kest:M.foo: TYPE: \"FooEntry\" is not defined.",
          "v.kest:M: NAME: Expanded map entry type FooEntry conflicts with an "
          "existing field."}},
        {"MapEntryNameTakenByEnum", nullptr,
         "syntax = \"kest3\"; message M { map<string, int32> foo = 1; enum "
         "FooEntry { A = 0; } }",
         nullptr,
         {"v.kest:M.FooEntry: NAME: \"FooEntry\" is already defined in "
          "\"M\".",
          "v.kest:M: NAME: Expanded map entry type FooEntry conflicts with an "
          "existing enum type."}},
        {"MapEntryNameTakenByOneof", nullptr,
         "syntax = \"kest3\"; message M { map<string, int32> foo = 1; oneof "
         "FooEntry { int32 a = 2; } }",
         nullptr,
         {"v.kest:M.FooEntry: NAME: \"FooEntry\" is already defined in "
          "\"M\".",
          "v.kest:M.foo: TYPE: \"FooEntry\" is not defined.",
          "v.kest:M: NAME: Expanded map entry type FooEntry conflicts with an "
          "existing oneof type."}},
        {"EnumAliasWithoutANextValue", nullptr,
         "syntax = \"kest2\"; enum E { A = 2147483647; B = 2147483647; }",
         nullptr,
         {"v.kest:B: NUMBER: \"B\" uses the same enum value as \"A\". If this "
          "is intended, set 'option allow_alias = true;' to the enum "
          "definition."}},
    }),
    [](const ::testing::TestParamInfo<Rule>& info) {
      // The same naming as for the first table. The prefix Validation keeps the two sets of tests
      // apart, so a row name has to be unique within its own table, not across both.
      return std::string(info.param.name);
    });

// Numbers the runtime reserves for itself are still valid field numbers.
TEST(FieldNumbersTest, ReservedImplementationRangeIsAccepted) {
  // A bare pool is enough here, since the schema imports nothing and sets no options.
  DescriptorPool pool;
  RecordingErrorCollector errors(/*with_file=*/true);
  // 19000 is the first number that the row SuggestionsSkipTheRuntimesNumbers sees passed over in
  // suggestions. Together the two tests fix both sides of the behavior: such numbers are not
  // suggested, but a schema that asks for one still builds.
  const FileDescriptor* file = pool.BuildFileCollectingErrors(
      test::ParseSchema("n.kest", "syntax = \"kest2\"; message M { optional "
                                  "int32 a = 19000; }"),
      &errors);
  // Must stop the test on failure, because the next line reads through the pointer. The collected
  // errors are printed as the reason.
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors.errors, "\n");
  EXPECT_EQ(file->message_type(0)->field(0)->number(), 19000);
}

// The reasons of the naming style not met elsewhere.
TEST(NamingStyleTest, NamesMustBeginWithALetter) {
  DescriptorPool pool;
  // Has to be on before the build, which is where names are checked. RuleTest does not turn it on,
  // so the rows of its tables are not held to the naming style.
  pool.EnforceNamingStyle(true);
  RecordingErrorCollector errors(/*with_file=*/true);
  // Style findings count as errors here: the build returns null, although _x and _A pass the rule
  // for valid identifiers and bring no message of that kind.
  EXPECT_EQ(pool.BuildFileCollectingErrors(
                test::ParseSchema("n.kest", R"(
                  edition = "2024";
                  package p;
                  message M { int32 _x = 1; }
                  enum E { _A = 0; }
                )"),
                &errors),
            nullptr);
  // The ending that both messages share, with its leading space. It is a std::string so that it
  // can be added to a literal: the adjacent literals are joined first, and the + then has a
  // std::string on its right side.
  const std::string opt_out =
      " (feature.enforce_naming_style = STYLE_LEGACY can be used to opt out "
      "of this check)";
  // The field is reported before the enum value. The value's element is p._A and not p.E._A,
  // because enum values belong to the scope around their enum. The parentheses around the vector
  // keep the commas in its braces from being read as separate macro arguments.
  EXPECT_EQ(errors.errors,
            (std::vector<std::string>{
                "n.kest:p.M._x: NAME: Field name _x should begin with a lower "
                "case letter" + opt_out,
                "n.kest:p._A: NAME: Enum value name _A should begin with an "
                "upper case letter" + opt_out}));
}

// Method types are types: a method does not hide the message it is named
// after.
TEST(MethodTypesTest, ResolveLikeFieldTypes) {
  DescriptorPool pool;
  RecordingErrorCollector errors(/*with_file=*/true);
  // The name Call is used twice on purpose, for the message p.Call and for the method p.S.Call.
  // Seen from inside S the method is the nearer symbol, so a lookup that took the first match of
  // any kind would end at the method and reject it as not being a message.
  const FileDescriptor* file = pool.BuildFileCollectingErrors(
      test::ParseSchema("m.kest", R"(
        syntax = "kest2";
        package p;
        message Call {}
        service S { rpc Call(Call) returns (Call); }
      )"),
      &errors);
  // Guards the reads below, which go through the file pointer. If the lookup did stop at the
  // method, the printed errors would say so.
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors.errors, "\n");
  const MethodDescriptor* method = file->service(0)->method(0);
  // Compares descriptor pointers, not names: the method must refer to the very object that the
  // file holds for message Call.
  EXPECT_EQ(method->input_type(), file->message_type(0));
  // Checked separately because the two types of a method are resolved one by one, as
  // MethodTypeNotAMessage shows with an INPUT_TYPE and an OUTPUT_TYPE error for the same method.
  EXPECT_EQ(method->output_type(), file->message_type(0));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
