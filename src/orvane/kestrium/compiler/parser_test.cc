#include "orvane/kestrium/compiler/parser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ============================================================================
// Fixtures

// Records problems as "LINE:COLUMN: TEXT" (warnings with a "warning " prefix).
class RecordingCollector : public io::ErrorCollector {
 public:
  // Positions are kept exactly as passed in, zero-based, so "1:12" means the second line and the
  // thirteenth column. Changing the format here would break the expected strings throughout the
  // tests.
  void RecordError(int line, int column, absl::string_view message) override {
    messages.push_back(absl::StrCat(line, ":", column, ": ", message));
  }
  void RecordWarning(int line, int column, absl::string_view message) override {
    // Warnings go into the same list as errors, so an `ElementsAre` expectation also fixes where a
    // warning falls among the errors. The prefix is what tells the two apart, as in "warning
    // 10:17: ..." in `RangeErrors`.
    messages.push_back(
        absl::StrCat("warning ", line, ":", column, ": ", message));
  }
  // Kept in the order of reporting, which the `ElementsAre` expectations depend on.
  std::vector<std::string> messages;
};

// Outcome of one parse. `file` is filled even when `ok` is false, so tests can check what recovery
// kept. A `SourceLocationTable` filled during the parse is keyed by addresses of messages inside
// `file`, so a lookup has to use pointers into this object and not into a copy of it.
struct ParseResult {
  // Starts out false; `ParseText` overwrites it with the return value of `Parse`.
  bool ok = false;
  FileDescriptorKest file;
  std::vector<std::string> errors;
};

// Parses `text` as a file named "test.kest", a name that turns up again in the log text checked by
// `MissingSyntaxStatement`. With no `parser`, a fresh one with default settings is used. Passing
// one lets a test set its flags beforehand, read `syntax_identifier()` afterwards, or parse
// several texts with the same object. The location table is optional and is filled only when
// given.
ParseResult ParseText(absl::string_view text, Parser* parser = nullptr,
                      SourceLocationTable* table = nullptr) {
  ParseResult result;
  Parser local_parser;
  if (parser == nullptr) parser = &local_parser;
  RecordingCollector collector;
  io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  io::Tokenizer tokenizer(&input, &collector);
  // Both setters run on each call, because a reused parser still holds the pointers of the call
  // before. The collector is local to this function, and a null `table` has to replace one set
  // earlier.
  parser->SetErrorCollector(&collector);
  parser->SetSourceLocationTable(table);
  result.file.set_name("test.kest");
  result.ok = parser->Parse(&tokenizer, &result.file);
  // Copied out before the collector goes out of scope. The tokenizer reports to the same
  // collector, so lexical errors appear here next to the parser's own.
  result.errors = collector.messages;
  return result;
}

// A compact text rendering of the parsed content (source information
// aside), so that expectations read like the schema they come from.
class Dumper {
 public:
  // Walks the file by kind of element, not by position in the text: an option written last in a
  // message is still printed before its fields. Singular fields are printed when present and
  // repeated ones per element, so comparing the whole string also proves that nothing unexpected
  // was set.
  static std::string File(const FileDescriptorKest& f) {
    Dumper d;
    if (f.has_syntax()) d.Str("syntax", f.syntax());
    if (f.has_edition()) d.Int("edition", f.edition());
    if (f.has_package()) d.Str("package", f.package());
    for (const auto& dep : f.dependency()) d.Str("dependency", dep);
    // These are indexes into the dependency list and not file names. With imports "a.kest",
    // "b.kest" (public) and "c.kest" (weak), the dump shows `public_dependency: 1` and
    // `weak_dependency: 2`.
    for (int i : f.public_dependency()) d.Int("public_dependency", i);
    for (int i : f.weak_dependency()) d.Int("weak_dependency", i);
    for (const auto& dep : f.option_dependency()) {
      d.Str("option_dependency", dep);
    }
    if (f.has_options()) d.Options(f.options().uninterpreted_option());
    for (const auto& m : f.message_type()) d.Message("message_type", m);
    for (const auto& e : f.enum_type()) d.Enum(e);
    for (const auto& x : f.extension()) d.Field("extension", x);
    for (const auto& s : f.service()) {
      d.Open("service");
      d.Str("name", s.name());
      if (s.has_options()) d.Options(s.options().uninterpreted_option());
      for (const auto& m : s.method()) {
        d.Open("method");
        d.Str("name", m.name());
        d.Str("input_type", m.input_type());
        d.Str("output_type", m.output_type());
        // The streaming flags are tested by value, so a method without `stream` shows nothing for
        // that side.
        if (m.client_streaming()) d.Raw("client_streaming");
        if (m.server_streaming()) d.Raw("server_streaming");
        if (m.has_options()) d.Options(m.options().uninterpreted_option());
        d.Close();
      }
      d.Close();
    }
    return d.out_;
  }

  // Renders the body of one message without the surrounding `message_type { ... }`, for tests that
  // care about a single message and not about the file around it.
  static std::string Message(const DescriptorKest& m) {
    Dumper d;
    d.MessageBody(m);
    return d.out_;
  }

  // Renders one option without the `option { ... }` wrapper; `a = true` becomes `a =id:true`.
  static std::string Option(const UninterpretedOption& o) {
    Dumper d;
    d.OptionBody(o);
    return d.out_;
  }

 private:
  // Puts one space before an item unless the output is empty or has just opened a brace. `Open`
  // followed by `Raw("optional")` therefore gives `field {optional`, while the next item gets its
  // space.
  void Sep() {
    if (!out_.empty() && out_.back() != '{') out_ += ' ';
  }
  void Raw(absl::string_view text) {
    Sep();
    absl::StrAppend(&out_, text);
  }
  // The value is quoted but not escaped, so the dump shows what the descriptor stores. A bytes
  // default kept in escaped form appears with its backslashes, as in `default: "\001\n"`.
  void Str(absl::string_view key, absl::string_view value) {
    Sep();
    absl::StrAppend(&out_, key, ": \"", value, "\"");
  }
  void Int(absl::string_view key, int64_t value) {
    Sep();
    absl::StrAppend(&out_, key, ": ", value);
  }
  void Open(absl::string_view key) {
    Sep();
    absl::StrAppend(&out_, key, " {");
  }
  // The space before the brace is written unconditionally, hence `{name: "lower" }` in
  // expectations.
  void Close() { out_ += " }"; }

  // Takes a plain integer and falls back to "?", so an unexpected label shows up as a readable
  // mismatch in the dump.
  static const char* LabelName(int label) {
    switch (label) {
      case 1:
        return "optional";
      case 2:
        return "required";
      case 3:
        return "repeated";
    }
    return "?";
  }
  // The array index is the numeric value of the field type, so the order of the names matters:
  // index 9 is "string" and index 18 is "sint64". Index 0 holds a placeholder because type numbers
  // start at 1.
  static const char* TypeName(int type) {
    static const char* const kNames[] = {
        "?",        "double",   "float",   "int64",  "uint64",
        "int32",    "fixed64",  "fixed32", "bool",   "string",
        "group",    "message",  "bytes",   "uint32", "enum",
        "sfixed32", "sfixed64", "sint32",  "sint64"};
    // The bound matches the 19 entries above, indexes 0 to 18. A name added to the array needs
    // this limit raised as well.
    return type >= 0 && type <= 18 ? kNames[type] : "?";
  }

  // Joins the name parts with dots and puts extension parts in parentheses, so `(.foo.bar).baz`
  // reads as it was written. The tag before the value tells which field of the option holds it,
  // which is how tests distinguish `=id:inf`, an identifier, from `=dbl:-inf`, a number.
  void OptionBody(const UninterpretedOption& o) {
    std::vector<std::string> parts;
    for (const auto& p : o.name()) {
      parts.push_back(p.is_extension() ? absl::StrCat("(", p.name_part(), ")")
                                       : p.name_part());
    }
    Raw(absl::StrJoin(parts, "."));
    if (o.has_identifier_value())
      Raw(absl::StrCat("=id:", o.identifier_value()));
    if (o.has_positive_int_value()) {
      Raw(absl::StrCat("=pos:", o.positive_int_value()));
    }
    if (o.has_negative_int_value()) {
      Raw(absl::StrCat("=neg:", o.negative_int_value()));
    }
    // `StrCat` prints a double with six significant digits, so 18446744073709551616 appears as
    // `1.84467e+19`.
    if (o.has_double_value()) Raw(absl::StrCat("=dbl:", o.double_value()));
    if (o.has_string_value()) Raw(absl::StrCat("=str:", o.string_value()));
    if (o.has_aggregate_value()) {
      Raw(absl::StrCat("=agg:", o.aggregate_value()));
    }
  }

  void Options(const RepeatedPtrField<UninterpretedOption>& options) {
    for (const auto& o : options) {
      Open("option");
      OptionBody(o);
      Close();
    }
  }

  // Name and number are printed even when unset, so a field that failed to parse still shows. Type
  // and type name are printed only when present: a primitive has just the first, a named type just
  // the second, since the parser cannot tell a message from an enum, and a group has both.
  void Field(absl::string_view key, const FieldDescriptorKest& f) {
    Open(key);
    if (f.has_label()) Raw(LabelName(f.label()));
    if (f.has_type()) Raw(TypeName(f.type()));
    if (f.has_type_name()) Str("type_name", f.type_name());
    Str("name", f.name());
    Int("number", f.number());
    if (f.has_extendee()) Str("extendee", f.extendee());
    if (f.has_default_value()) Str("default", f.default_value());
    if (f.has_json_name()) Str("json_name", f.json_name());
    if (f.has_oneof_index()) Int("oneof_index", f.oneof_index());
    if (f.kest3_optional()) Raw("kest3_optional");
    if (f.has_options()) Options(f.options().uninterpreted_option());
    Close();
  }

  // Shared by `Message(m)`, which dumps a single message, and by the private overload, which wraps
  // the body in a key. Fields declared inside a oneof come out in the field list with their
  // `oneof_index`; the oneof entry itself carries just its name and options.
  void MessageBody(const DescriptorKest& m) {
    Str("name", m.name());
    if (m.has_visibility()) Int("visibility", m.visibility());
    if (m.has_options()) {
      // `map_entry` is a real field of the options, set by the parser on the entry types it
      // generates. Other options stay uninterpreted and are printed by `Options`.
      if (m.options().has_map_entry()) Raw("map_entry");
      Options(m.options().uninterpreted_option());
    }
    for (const auto& f : m.field()) Field("field", f);
    for (const auto& o : m.oneof_decl()) {
      Open("oneof");
      Str("name", o.name());
      if (o.has_options()) Options(o.options().uninterpreted_option());
      Close();
    }
    for (const auto& r : m.extension_range()) {
      Open("extensions");
      Int("start", r.start());
      Int("end", r.end());
      if (r.has_options()) Options(r.options().uninterpreted_option());
      Close();
    }
    for (const auto& r : m.reserved_range()) {
      Open("reserved");
      Int("start", r.start());
      Int("end", r.end());
      Close();
    }
    for (const auto& n : m.reserved_name()) Str("reserved_name", n);
    for (const auto& x : m.extension()) Field("extension", x);
    for (const auto& n : m.nested_type()) Message("nested_type", n);
    for (const auto& e : m.enum_type()) Enum(e);
  }

  // Calls `MessageBody`, which calls back here for nested types, so the dump follows the nesting
  // of the schema to any depth.
  void Message(absl::string_view key, const DescriptorKest& m) {
    Open(key);
    MessageBody(m);
    Close();
  }

  // The reserved ranges printed here have inclusive ends, unlike those of messages: `reserved 3`
  // in an enum is stored as 3 to 3, while `reserved 10` in a message is stored as 10 to 11.
  void Enum(const EnumDescriptorKest& e) {
    Open("enum_type");
    Str("name", e.name());
    if (e.has_visibility()) Int("visibility", e.visibility());
    if (e.has_options()) Options(e.options().uninterpreted_option());
    for (const auto& v : e.value()) {
      Open("value");
      Str("name", v.name());
      Int("number", v.number());
      if (v.has_options()) Options(v.options().uninterpreted_option());
      Close();
    }
    for (const auto& r : e.reserved_range()) {
      Open("reserved");
      Int("start", r.start());
      Int("end", r.end());
      Close();
    }
    for (const auto& n : e.reserved_name()) Str("reserved_name", n);
    Close();
  }

  std::string out_;
};

// ============================================================================
// Whole files

TEST(ParserTest, Kest2FileWithEveryElementKind) {
  // Covers the kest2 constructs in one valid file. Elements are written in mixed order on purpose
  // for the dump: the oneof follows the extend block and the message option comes last, yet the
  // expected text groups them by kind.
  ParseResult r = ParseText(R"(
    syntax = "kest2";
    package foo.bar;
    import "a.kest";
    import public "b.kest";
    import weak "c.kest";
    option java_package = "x.y";
    message M {
      optional int32 a = 1;
      required string b = 2 [default = "hi", json_name = "B"];
      repeated .foo.Other c = 3;
      optional double d = 4 [default = -inf, deprecated = true];
      enum E { E0 = 0; E1 = -1; }
      message N { optional bytes e = 1 [default = "\001\n"]; }
      extensions 100 to 199, 300;
      extensions 1000 to max;
      reserved 10, 20 to 30;
      reserved "x", "y";
      extend M { optional M ext = 150; }
      oneof choice {
        int64 o1 = 5;
        string o2 = 6;
      }
      option message_set_wire_format = false;
    }
    enum Top { option allow_alias = true; A = 0; B = 0; reserved 5 to max; }
    extend M { repeated sint64 top_ext = 160; }
    service S {
      rpc Plain(M) returns (M);
      rpc Both(stream M) returns (stream .foo.bar.M) { option deprecated = true; }
    }
  )");
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.errors, IsEmpty());
  // Message ranges are stored with an exclusive end: `100 to 199` ends at 200, a lone `300` at
  // 301, and `max` at 536870912, one more than the highest field number. The enum's `5 to max` has
  // an inclusive end, 2147483647. `default` and `json_name` fill their own descriptor fields,
  // while `deprecated` stays an uninterpreted option. The oneof members carry an optional label
  // although none may be written there.
  EXPECT_EQ(
      Dumper::File(r.file),
      "syntax: \"kest2\" package: \"foo.bar\" dependency: \"a.kest\" "
      "dependency: \"b.kest\" dependency: \"c.kest\" public_dependency: 1 "
      "weak_dependency: 2 option {java_package =str:x.y } "
      "message_type {name: \"M\" option {message_set_wire_format =id:false } "
      "field {optional int32 name: \"a\" number: 1 } "
      "field {required string name: \"b\" number: 2 default: \"hi\" "
      "json_name: \"B\" } "
      "field {repeated type_name: \".foo.Other\" name: \"c\" number: 3 } "
      "field {optional double name: \"d\" number: 4 default: \"-inf\" "
      "option {deprecated =id:true } } "
      "field {optional int64 name: \"o1\" number: 5 oneof_index: 0 } "
      "field {optional string name: \"o2\" number: 6 oneof_index: 0 } "
      "oneof {name: \"choice\" } "
      "extensions {start: 100 end: 200 } extensions {start: 300 end: 301 } "
      "extensions {start: 1000 end: 536870912 } "
      "reserved {start: 10 end: 11 } reserved {start: 20 end: 31 } "
      "reserved_name: \"x\" reserved_name: \"y\" "
      "extension {optional type_name: \"M\" name: \"ext\" number: 150 "
      "extendee: \"M\" } "
      "nested_type {name: \"N\" field {optional bytes name: \"e\" number: 1 "
      "default: \"\\001\\n\" } } "
      "enum_type {name: \"E\" value {name: \"E0\" number: 0 } "
      "value {name: \"E1\" number: -1 } } } "
      "enum_type {name: \"Top\" option {allow_alias =id:true } "
      "value {name: \"A\" number: 0 } value {name: \"B\" number: 0 } "
      "reserved {start: 5 end: 2147483647 } } "
      "extension {repeated sint64 name: \"top_ext\" number: 160 "
      "extendee: \"M\" } "
      "service {name: \"S\" method {name: \"Plain\" input_type: \"M\" "
      "output_type: \"M\" } method {name: \"Both\" input_type: \"M\" "
      "output_type: \".foo.bar.M\" client_streaming server_streaming "
      "option {deprecated =id:true } } }");
}

TEST(ParserTest, EveryPrimitiveTypeKeyword) {
  // Each primitive field is numbered like its type's own numeric value, so the loop can compare
  // the two directly. Numbers 10, 11 and 14 are missing because group, message and enum are not
  // primitive keywords. That leaves 15 primitives, followed by two fields with named types.
  ParseResult r = ParseText(R"(syntax = "kest2"; message M {
      optional double f1 = 1;  optional float f2 = 2;  optional int64 f3 = 3;
      optional uint64 f4 = 4;  optional int32 f5 = 5;  optional fixed64 f6 = 6;
      optional fixed32 f7 = 7; optional bool f8 = 8;   optional string f9 = 9;
      optional bytes f12 = 12; optional uint32 f13 = 13;
      optional sfixed32 f15 = 15; optional sfixed64 f16 = 16;
      optional sint32 f17 = 17;   optional sint64 f18 = 18;
      optional Named f19 = 19;    optional map f20 = 20;
    })");
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  const DescriptorKest& m = r.file.message_type(0);
  ASSERT_EQ(m.field_size(), 17);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(static_cast<int>(m.field(i).type()), m.field(i).number())
        << m.field(i).name();
    EXPECT_FALSE(m.field(i).has_type_name());
  }
  // A named type sets `type_name` and leaves `type` unset, as resolving it is the pool's job.
  // `map` not followed by `<` is treated as an ordinary type name.
  EXPECT_FALSE(m.field(15).has_type());
  EXPECT_EQ(m.field(15).type_name(), "Named");
  EXPECT_EQ(m.field(16).type_name(), "map");
}

TEST(ParserTest, Kest3LabelsAndSyntheticOneofs) {
  ParseResult r = ParseText(R"(syntax = "kest3";
    message M {
      int32 plain = 1;
      optional int32 x = 2;
      optional int32 _y = 3;
      int32 _x = 4;
      oneof real { int32 r = 5; }
      repeated int32 list = 6;
    })");
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  // An explicit `optional` gets a oneof of its own, placed after the declared ones: `real` keeps
  // index 0, `x` gets 1 and `_y` gets 2. The generated names must not clash with fields. `_x` and
  // `_y` are both field names here, so the oneofs become `X_x` and `X_y`. The unlabelled `plain`
  // has the same optional label in the descriptor, but neither a oneof nor the `kest3_optional`
  // mark.
  EXPECT_EQ(Dumper::Message(r.file.message_type(0)),
            "name: \"M\" "
            "field {optional int32 name: \"plain\" number: 1 } "
            "field {optional int32 name: \"x\" number: 2 oneof_index: 1 "
            "kest3_optional } "
            "field {optional int32 name: \"_y\" number: 3 oneof_index: 2 "
            "kest3_optional } "
            "field {optional int32 name: \"_x\" number: 4 } "
            "field {optional int32 name: \"r\" number: 5 oneof_index: 0 } "
            "field {repeated int32 name: \"list\" number: 6 } "
            "oneof {name: \"real\" } oneof {name: \"X_x\" } "
            "oneof {name: \"X_y\" }");
}

TEST(ParserTest, EditionsFile) {
  ParseResult r = ParseText(R"(edition = "2024";
    import option "opt.kest";
    export message M {
      int32 a = 1;
      local enum E { V = 0; reserved BAD; }
      reserved foo, bar;
    }
    local enum Top { T = 0; }
  )");
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  // An edition file stores the syntax "editions" along with the edition's number, 1001 for "2024".
  // `export` is stored as visibility 2 and `local` as 1. An option import goes to its own list and
  // does not appear under `dependency`. Reserved names are written as bare identifiers, but stored
  // like quoted ones.
  EXPECT_EQ(Dumper::File(r.file),
            "syntax: \"editions\" edition: 1001 "
            "option_dependency: \"opt.kest\" "
            "message_type {name: \"M\" visibility: 2 "
            "field {optional int32 name: \"a\" number: 1 } "
            "reserved_name: \"foo\" reserved_name: \"bar\" "
            "enum_type {name: \"E\" visibility: 1 value {name: \"V\" "
            "number: 0 } reserved_name: \"BAD\" } } "
            "enum_type {name: \"Top\" visibility: 1 value {name: \"T\" "
            "number: 0 } }");
}

// ============================================================================
// The syntax statement

struct SyntaxCase {
  // The complete input; most rows hold nothing but the statement under test.
  const char* text;
  // Also the expected presence of source code info: the test checks that a file has it exactly
  // when the statement was accepted.
  bool ok;
  const char* syntax;  // syntax_identifier() afterwards
  int edition;         // the file's edition, -1 when unset
  const char* error;   // the single error expected, or ""
};

class SyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

// Runs one row of the table below. The parser is created here and passed in, because
// `syntax_identifier()` has to be read from it after the parse.
TEST_P(SyntaxTest, Statement) {
  const SyntaxCase& c = GetParam();
  Parser parser;
  ParseResult r = ParseText(c.text, &parser);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(parser.syntax_identifier(), c.syntax);
  if (c.edition < 0) {
    EXPECT_FALSE(r.file.has_edition());
  } else {
    EXPECT_EQ(static_cast<int>(r.file.edition()), c.edition);
  }
  if (*c.error == '\0') {
    EXPECT_THAT(r.errors, IsEmpty());
  } else {
    // A row with an error expects exactly that one message, so a follow-up error caused by the
    // same statement would fail the test.
    EXPECT_THAT(r.errors, ElementsAre(c.error));
  }
  // A failed syntax statement stops the parse and drops the locations.
  EXPECT_EQ(r.file.has_source_code_info(), c.ok);
}

// Adjacent string tokens are joined, so `'kes' "t3"` reads as "kest3". An unknown syntax such as
// "kest9" still ends up in `syntax_identifier()`, whereas a rejected edition leaves it empty.
// Columns point at the value, 9 after `syntax = ` and 10 after `edition = `. A missing semicolon
// is reported where the text ends: `syntax = "kest2"` is 16 characters long, hence 0:16.
INSTANTIATE_TEST_SUITE_P(
    Parser, SyntaxTest,
    ::testing::Values(
        SyntaxCase{"syntax = \"kest2\";", true, "kest2", -1, ""},
        SyntaxCase{"syntax = 'kes' \"t3\";", true, "kest3", -1, ""},
        SyntaxCase{"edition = \"2023\";", true, "editions", 1000, ""},
        SyntaxCase{"edition = \"LEGACY\";", true, "editions", 900, ""},
        SyntaxCase{"edition = \"KEST2\";", false, "", -1,
                   "0:10: Unknown edition \"KEST2\"."},
        SyntaxCase{"edition = \"2025\";", false, "", -1,
                   "0:10: Unknown edition \"2025\"."},
        SyntaxCase{"syntax = \"kest9\";", false, "kest9", -1,
                   "0:9: Unrecognized syntax identifier \"kest9\".  This "
                   "parser only recognizes \"kest2\" and \"kest3\"."},
        SyntaxCase{"syntax = kest2;", false, "", -1,
                   "0:9: Expected syntax identifier."},
        SyntaxCase{"syntax = \"kest2\"", false, "", -1,
                   "0:16: Expected \";\"."}));

TEST(ParserTest, MissingSyntaxStatement) {
  {
    // A missing statement is not an error by default. It goes to the log and not to the collector,
    // which is why the log is captured here. The file is then read as kest2, but its `syntax`
    // field stays unset.
    ScopedLogCapture capture;
    ParseResult r = ParseText("message M {}");
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.file.has_syntax());
    EXPECT_THAT(
        capture.messages(),
        ElementsAre("No edition or syntax specified for the kest file: "
                    "test.kest. Please use 'edition = \"YYYY\";'  to specify "
                    "a valid edition version. (Defaulted to \"syntax = "
                    "\"kest2\";\".)"));
  }
  Parser parser;
  // With this flag the same text fails at its first token.
  parser.SetRequireSyntaxStatement(true);
  ParseResult r = ParseText("message M {}", &parser);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.errors,
              ElementsAre("0:0: File must begin with a syntax statement, e.g. "
                          "'syntax = \"kest2\";'."));
  // The parse ends at the missing statement, so the message after it never reaches the file.
  EXPECT_EQ(r.file.message_type_size(), 0);
}

TEST(ParserTest, StopAfterSyntaxStatement) {
  Parser parser;
  // In this mode any identifier is accepted and the rest is left unread: "kest9" passes, and so
  // does the unfinished `message {`, which would be an error in a full parse.
  parser.SetStopAfterSyntaxStatement(true);
  ParseResult r = ParseText("syntax = \"kest9\"; message {", &parser);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(parser.syntax_identifier(), "kest9");
  EXPECT_EQ(r.file.message_type_size(), 0);
  EXPECT_FALSE(r.file.has_source_code_info());

  ScopedLogCapture capture;
  // Without a statement there is no identifier to report. The parse still succeeds and, unlike a
  // normal one, logs nothing about the assumed default.
  r = ParseText("message {", &parser);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(parser.syntax_identifier(), "");
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(ParserTest, ReusedParserStartsFromCleanState) {
  Parser parser;
  // The first file puts the parser into edition 2024 mode. The second one uses a weak import and a
  // message called `export`, both of which depend on that mode being gone.
  ParseResult first = ParseText("edition = \"2024\"; message M {}", &parser);
  ASSERT_TRUE(first.ok) << absl::StrJoin(first.errors, "\n");
  // Edition 2024 rules (no weak imports, visibility keywords) must not
  // follow the parser into a kest2 file.
  ParseResult second = ParseText(
      "syntax = \"kest2\"; import weak \"w.kest\"; message export {}", &parser);
  EXPECT_TRUE(second.ok) << absl::StrJoin(second.errors, "\n");
  EXPECT_EQ(second.file.weak_dependency_size(), 1);
  EXPECT_EQ(second.file.message_type(0).name(), "export");
  EXPECT_FALSE(second.file.has_edition());
}

TEST(ParserTest, TokenizerErrorFailsTheParse) {
  // The tokenizer reports the bad escape and still yields a string token;
  // the parser itself finds nothing wrong.
  ParseResult r = ParseText(
      "syntax = \"kest2\"; message M { optional string s = 1 "
      "[default = \"\\q\"]; }");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("Invalid escape sequence")));
  EXPECT_EQ(r.file.message_type(0).field(0).name(), "s");
}

// ============================================================================
// Fields, defaults, maps, groups

struct DefaultCase {
  // Inserted in front of the field name, so it can be a primitive, a named type or the word
  // `group`.
  const char* type;
  const char* value;
  // An error does not imply null. An out-of-range integer stores "0" and a negative unsigned value
  // stores its digits without the sign, while a token of the wrong kind leaves the default unset.
  const char* stored;  // the default_value afterwards, or null when unset
  const char* error;   // the error expected, or ""
};

class DefaultTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultTest, Assignment) {
  const DefaultCase& c = GetParam();
  ParseResult r =
      ParseText(absl::StrCat("syntax = \"kest2\";\nmessage M { optional ",
                             c.type, " f = 1 [default = ", c.value, "]; }"));
  const FieldDescriptorKest& field = r.file.message_type(0).field(0);
  if (c.stored == nullptr) {
    EXPECT_FALSE(field.has_default_value()) << field.default_value();
  } else {
    EXPECT_EQ(field.default_value(), c.stored);
  }
  if (*c.error == '\0') {
    EXPECT_TRUE(r.ok);
    EXPECT_THAT(r.errors, IsEmpty());
  } else {
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.errors, ElementsAre(HasSubstr(c.error)));
  }
}

// Integers are rewritten in decimal, so `0x10` becomes "16", and limits depend on the sign:
// -2147483648 fits an int32 while 2147483648 does not. String defaults are stored as raw text, but
// bytes defaults are stored escaped, so the two bytes of a UTF-8 letter turn into `\303\251`.
// `Enum` takes any identifier, since the type is not resolved yet. In the `group` row the bad
// default ends the field before its lower-case name and absent body are checked, so a single error
// is expected.
INSTANTIATE_TEST_SUITE_P(
    Parser, DefaultTest,
    ::testing::Values(
        DefaultCase{"int32", "-2147483648", "-2147483648", ""},
        DefaultCase{"int32", "0x10", "16", ""},
        DefaultCase{"int32", "2147483648", "0", "Integer out of range."},
        DefaultCase{"sint64", "-9223372036854775808", "-9223372036854775808",
                    ""},
        DefaultCase{"sfixed64", "9223372036854775808", "0",
                    "Integer out of range."},
        DefaultCase{"uint32", "4294967295", "4294967295", ""},
        DefaultCase{"fixed32", "4294967296", "0", "Integer out of range."},
        DefaultCase{"uint32", "-1", "1",
                    "1:45: Unsigned field can't have negative default value."},
        DefaultCase{"fixed64", "18446744073709551615", "18446744073709551615",
                    ""},
        DefaultCase{"int32", "x", nullptr,
                    "Expected integer for field default"},
        DefaultCase{"double", "-1.5e3", "-1500", ""},
        DefaultCase{"float", "0.1", "0.1", ""},
        DefaultCase{"double", "nan", "nan", ""},
        DefaultCase{"double", "10", "10", ""},
        DefaultCase{"double", "\"x\"", nullptr, "Expected number."},
        DefaultCase{"bool", "true", "true", ""},
        DefaultCase{"bool", "1", nullptr, "Expected \"true\" or \"false\"."},
        DefaultCase{"string", "'a' \"b\\n\"", "ab\n", ""},
        DefaultCase{"bytes", "\"\\0\\t'\\\"\\\\\xc3\xa9\"",
                    "\\000\\t\\'\\\"\\\\\\303\\251", ""},
        DefaultCase{"bytes", "1", nullptr, "Expected string."},
        DefaultCase{"Enum", "FOO", "FOO", ""},
        DefaultCase{"group", "1", nullptr,
                    "Messages can't have default values."}));

TEST(ParserTest, DefaultAndJsonNameErrors) {
  ParseResult r = ParseText(R"(syntax = "kest2";
message M {
  optional int32 a = 1 [default = 1, default = 2];
  optional int32 b = 2 [json_name = "x", json_name = "y"];
  optional int32 c = 3 [json_name = 1];
  optional M d = 4 [default = 1] { }
  optional group G = 5 [default = 1] { }
})");
  EXPECT_FALSE(r.ok);
  // A repeated `default` or `json_name` is reported, but parsing goes on. The default on `d` draws
  // no complaint because `M` is unresolved and could be an enum; the error at 5:33 is the brace,
  // as a body may follow only a group. For the group `G` the type is known to be a message, so its
  // default is rejected at once.
  EXPECT_THAT(r.errors,
              ElementsAre("2:37: Already set option \"default\".",
                          "3:41: Already set option \"json_name\".",
                          "4:36: Expected string for JSON name.",
                          "5:33: Expected \";\".",
                          "6:34: Messages can't have default values."));
  const DescriptorKest& m = r.file.message_type(0);
  // The second value replaces the first even though it was reported.
  EXPECT_EQ(m.field(0).default_value(), "2");
  EXPECT_EQ(m.field(1).json_name(), "y");
}

TEST(ParserTest, MapFieldsGenerateEntryTypes) {
  ParseResult r = ParseText(R"(syntax = "kest3";
    message M {
      map<string, .pkg.Value> my_map = 1 [features.utf8_validation = NONE,
                                           enforce_utf8 = false, deprecated = true];
      map<int32, string> m2 = 2 [enforce_utf8 = true];
    })");
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  // The entry type's name is the field name in camel case plus "Entry": `my_map` gives
  // `MyMapEntry`. Options stay on the map field, and some are copied to the entry's fields.
  // `features.*` goes to both key and value. `enforce_utf8` goes to string fields only, so the
  // first map has it on its key and the second on its value. `deprecated` is not copied.
  EXPECT_EQ(
      Dumper::Message(r.file.message_type(0)),
      "name: \"M\" "
      "field {repeated type_name: \"MyMapEntry\" name: \"my_map\" number: 1 "
      "option {features.utf8_validation =id:NONE } "
      "option {enforce_utf8 =id:false } option {deprecated =id:true } } "
      "field {repeated type_name: \"M2Entry\" name: \"m2\" number: 2 "
      "option {enforce_utf8 =id:true } } "
      "nested_type {name: \"MyMapEntry\" map_entry "
      "field {optional string name: \"key\" number: 1 "
      "option {features.utf8_validation =id:NONE } "
      "option {enforce_utf8 =id:false } } "
      "field {optional type_name: \".pkg.Value\" name: \"value\" number: 2 "
      "option {features.utf8_validation =id:NONE } } } "
      "nested_type {name: \"M2Entry\" map_entry "
      "field {optional int32 name: \"key\" number: 1 } "
      "field {optional string name: \"value\" number: 2 "
      "option {enforce_utf8 =id:true } } }");
}

TEST(ParserTest, MapFieldErrors) {
  // The map_entry error is reported at the option's name, found through the
  // location table.
  SourceLocationTable table;
  ParseResult r = ParseText(R"(syntax = "kest2";
message M {
  repeated map<string, int32> a = 1;
  oneof o { map<string, int32> b = 2; }
  extend M { map<int32, int32> c = 3; }
  map<string int32> d = 4;
  message N { option map_entry = true; }
})",
                            nullptr, &table);
  EXPECT_FALSE(r.ok);
  // Each bad map is reported once and the parser carries on with the next statement. For
  // `map<string int32>` the position is that of `int32`, the token found where the comma was
  // expected.
  EXPECT_THAT(
      r.errors,
      ElementsAre(
          "2:14: Field labels (required/optional/repeated) are not allowed "
          "on map fields.",
          "3:15: Map fields are not allowed in oneofs.",
          "4:16: Map fields are not allowed to be extensions.",
          "5:13: Expected \",\".",
          "6:21: map_entry should not be set explicitly. Use "
          "map<KeyType, ValueType> instead."));
}

TEST(ParserTest, Groups) {
  ParseResult r = ParseText(R"(syntax = "kest2";
message M {
  optional group MyGroup = 1 { optional int32 a = 2; }
  repeated group lower = 3 { }
  optional group Bodyless = 4;
})");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.errors,
              ElementsAre("3:17: Group names must start with a capital letter.",
                          "4:29: Missing group body."));
  // The field's name is the group's name in lower case, while `type_name` and the nested message
  // keep the spelling as written. Both faulty groups still yield a field and a nested type, so the
  // field's type name has a message to refer to.
  EXPECT_EQ(Dumper::Message(r.file.message_type(0)),
            "name: \"M\" "
            "field {optional group type_name: \"MyGroup\" name: \"mygroup\" "
            "number: 1 } "
            "field {repeated group type_name: \"lower\" name: \"lower\" "
            "number: 3 } "
            "field {optional group type_name: \"Bodyless\" name: \"bodyless\" "
            "number: 4 } "
            "nested_type {name: \"MyGroup\" field {optional int32 name: \"a\" "
            "number: 2 } } "
            "nested_type {name: \"lower\" } nested_type {name: \"Bodyless\" }");
}

TEST(ParserTest, LabelRulesBySyntax) {
  ParseResult r = ParseText(R"(syntax = "kest2";
message M { int32 a = 1; oneof o { optional int32 b = 2; } })");
  EXPECT_THAT(r.errors,
              ElementsAre("1:12: Expected \"required\", \"optional\", or "
                          "\"repeated\".",
                          "1:35: Fields in oneofs must not have labels "
                          "(required / optional / repeated)."));
  // A missing label is reported and then treated as optional, so the field is still complete
  // enough for the rest of the parse.
  EXPECT_EQ(r.file.message_type(0).field(0).label(),
            FieldDescriptorKest::LABEL_OPTIONAL);
  // The forbidden label does not detach the field from its oneof.
  EXPECT_EQ(r.file.message_type(0).field(1).oneof_index(), 0);

  // Editions reverse the rule: a field without a label is normal there, while `optional`,
  // `required` and group syntax are errors whose texts name the feature to use.
  r = ParseText(R"(edition = "2023";
message M {
  optional int32 a = 1;
  required int32 b = 2;
  group G = 3 {}
})");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(
      r.errors,
      ElementsAre("2:2: Label \"optional\" is not supported in editions. By "
                  "default, all singular fields have presence unless "
                  "features.field_presence is set.",
                  "3:2: Label \"required\" is not supported in editions, use "
                  "features.field_presence = LEGACY_REQUIRED.",
                  "4:2: Group syntax is no longer supported in editions. To "
                  "get group behavior you can specify "
                  "features.message_encoding = DELIMITED on a message field."));
  // The label is stored in spite of the error, so the file reflects what was written.
  EXPECT_EQ(r.file.message_type(0).field(1).label(),
            FieldDescriptorKest::LABEL_REQUIRED);
}

// ============================================================================
// Ranges

TEST(ParserTest, RangesWithMax) {
  ParseResult r = ParseText(R"(syntax = "kest2";
    message Plain { extensions 5 to max; reserved 7 to max; }
    message Set {
      extensions 5 to max;
      reserved 7 to max;
      option message_set_wire_format = true;
    }
    message Edge { extensions 536870911; reserved 2147483646; }
    enum E { Z = 0; reserved -2147483648 to -5, 3, 9 to max; })");
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  const auto& f = r.file;
  // The end is exclusive, so `max` becomes 536870911 + 1 for an ordinary message.
  EXPECT_EQ(f.message_type(0).extension_range(0).end(), 536870912);
  EXPECT_EQ(f.message_type(0).reserved_range(0).end(), 536870912);
  // `message_set_wire_format` raises the limit to 2147483647. In the text the option follows the
  // ranges, so `max` cannot be settled when the range is read; it has to wait until the whole body
  // is known.
  EXPECT_EQ(f.message_type(1).extension_range(0).end(), 2147483647);
  EXPECT_EQ(f.message_type(1).reserved_range(0).end(), 2147483647);
  // The highest values that can be written: 536870911 ends at 536870912, and the reserved
  // 2147483646 ends at 2147483647, the largest int.
  EXPECT_EQ(f.message_type(2).extension_range(0).end(), 536870912);
  EXPECT_EQ(f.message_type(2).reserved_range(0).end(), 2147483647);
  // Enum ranges may be negative and their ends are inclusive: a lone 3 is stored as 3 to 3 and
  // `-2147483648 to -5` ends at -5.
  const auto& e = f.enum_type(0);
  ASSERT_EQ(e.reserved_range_size(), 3);
  EXPECT_EQ(e.reserved_range(0).start(), -2147483648);
  EXPECT_EQ(e.reserved_range(0).end(), -5);
  EXPECT_EQ(e.reserved_range(1).start(), 3);
  EXPECT_EQ(e.reserved_range(1).end(), 3);
  EXPECT_EQ(e.reserved_range(2).end(), 2147483647);
}

TEST(ParserTest, RangeErrors) {
  // A range touching the largest int would store an exclusive end beyond
  // it; both kinds of range reject it.
  ParseResult r = ParseText(R"(syntax = "kest2";
message M {
  extensions 2147483647;
  extensions 1 to 2147483647;
  reserved 2147483647;
  reserved 3 to 2147483647;
  reserved 2147483648;
  reserved;
  reserved 1, x;
  extensions 1 to;
  reserved "ok", "not ok";
}
enum E { A = 0; reserved "x", 1; reserved max; }
)");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(
      r.errors,
      ElementsAre(
          "2:23: Field number out of bounds.",
          "3:28: Field number out of bounds.",
          "4:21: Field number out of bounds.",
          "5:26: Field number out of bounds.", "6:11: Integer out of range.",
          "7:10: Expected field name or number range.",
          "8:14: Expected field number range.", "9:17: Expected integer.",
          "warning 10:17: Reserved name \"not ok\" is not a valid "
          "identifier.",
          "12:30: Expected enum value string literal.",
          "12:42: Reserved names must be string literals. (Only "
          "editions supports identifiers.)"));
  // Checks the ranges that were kept: a rejected number must not leave an end above the exclusive
  // limit of field numbers in the descriptor.
  for (const auto& range : r.file.message_type(0).reserved_range()) {
    EXPECT_LE(range.end(), 536870912);
  }
}

TEST(ParserTest, ReservedNameFormsBySyntax) {
  // The syntax decides how a reserved name is written: a quoted string in kest2 and kest3, a bare
  // identifier in editions. Both texts put the name at column 39, so the two errors share their
  // position.
  ParseResult r = ParseText("syntax = \"kest3\"; message M { reserved foo; }");
  EXPECT_THAT(r.errors, ElementsAre("0:39: Reserved names must be string "
                                    "literals. (Only editions supports "
                                    "identifiers.)"));
  r = ParseText("edition = \"2023\"; message M { reserved \"foo\"; }");
  EXPECT_THAT(r.errors, ElementsAre("0:39: Reserved names must be identifiers "
                                    "in editions, not string literals."));
}

TEST(ParserTest, ExtensionRangeOptionsApplyToEveryRange) {
  SourceLocationTable table;
  // The bracketed options are written once after two ranges and must appear on both. The table is
  // passed in so that copying the recorded positions is exercised as well.
  ParseResult r = ParseText(R"(syntax = "kest2";
message M { extensions 10, 20 to 30 [(decl) = { a: 1 }, verification = UNVERIFIED]; })",
                            nullptr, &table);
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  const DescriptorKest& m = r.file.message_type(0);
  ASSERT_EQ(m.extension_range_size(), 2);
  for (const auto& range : m.extension_range()) {
    ASSERT_EQ(range.options().uninterpreted_option_size(), 2);
    // A block value is kept as its tokens joined by single spaces, without the outer braces: `{ a:
    // 1 }` becomes `a : 1`.
    EXPECT_EQ(Dumper::Option(range.options().uninterpreted_option(0)),
              "(decl) =agg:a : 1");
  }
  // Each range has the locations of the options, with its own index.
  std::vector<std::string> option_paths;
  for (const auto& loc : r.file.source_code_info().location()) {
    // Selects the locations of single options inside an extension range. The path 4,0,5,1,3,999,0
    // reads as message 0, its extension range 1, that range's options, and uninterpreted option 0
    // in them. The length of 7 leaves out the locations of the ranges themselves.
    if (loc.path_size() == 7 && loc.path(4) == 3) {
      option_paths.push_back(absl::StrJoin(loc.path(), ","));
    }
  }
  EXPECT_THAT(option_paths, ElementsAre("4,0,5,0,3,999,0", "4,0,5,0,3,999,1",
                                        "4,0,5,1,3,999,0", "4,0,5,1,3,999,1"));
}

// ============================================================================
// Options

struct OptionCase {
  const char* text;   // the option statement after "option "
  const char* dump;   // Dumper::Option of the result, or "" on error
  const char* error;  // the error expected, or ""
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, Statement) {
  const OptionCase& c = GetParam();
  ParseResult r =
      ParseText(absl::StrCat("syntax = \"kest2\";\noption ", c.text));
  if (*c.error == '\0') {
    EXPECT_TRUE(r.ok);
    EXPECT_THAT(r.errors, IsEmpty());
    // Asserted before element 0 is read, so that a parse which stored no option fails here instead
    // of reading past the end of the list.
    ASSERT_EQ(r.file.options().uninterpreted_option_size(), 1);
    EXPECT_EQ(Dumper::Option(r.file.options().uninterpreted_option(0)), c.dump);
  } else {
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.errors, ElementsAre(c.error));
  }
}

// The value's form decides where it is stored. 18446744073709551615 is the largest positive
// integer kept as one; the next number becomes a double, and so does the one below
// -9223372036854775808. `-0` counts as a negative integer. An unsigned `inf` is stored as an
// identifier because the option's type is unknown at this point, but after a minus sign only a
// number makes sense, so `-inf` is a double and `-foo` is an error at the identifier.
INSTANTIATE_TEST_SUITE_P(
    Parser, OptionTest,
    ::testing::Values(
        OptionCase{"a = true;", "a =id:true", ""},
        OptionCase{"a.b.c = X;", "a.b.c =id:X", ""},
        OptionCase{"(.foo.bar).baz = 1;", "(.foo.bar).baz =pos:1", ""},
        OptionCase{"(foo) = 18446744073709551615;",
                   "(foo) =pos:18446744073709551615", ""},
        OptionCase{"a = 18446744073709551616;", "a =dbl:1.84467e+19", ""},
        OptionCase{"a = -9223372036854775808;", "a =neg:-9223372036854775808",
                   ""},
        OptionCase{"a = -9223372036854775809;", "a =dbl:-9.22337e+18", ""},
        OptionCase{"a = -0;", "a =neg:0", ""},
        OptionCase{"a = 1.5;", "a =dbl:1.5", ""},
        OptionCase{"a = -inf;", "a =dbl:-inf", ""},
        OptionCase{"a = inf;", "a =id:inf", ""},
        OptionCase{"a = 'x' \"y\";", "a =str:xy", ""},
        OptionCase{"a = { b: [1, 2] c { d: \"e\" } };",
                   "a =agg:b : [ 1 , 2 ] c { d : \"e\" }", ""},
        OptionCase{"a = -foo;", "",
                   "1:12: Identifier after '-' symbol must be inf or nan."},
        OptionCase{"a = -\"x\";", "",
                   "1:12: Invalid '-' symbol before string."},
        OptionCase{"a = ;", "", "1:11: Expected option value."},
        OptionCase{
            "a = ", "",
            "1:11: Unexpected end of stream while parsing option value."},
        OptionCase{"a = { b: 1", "",
                   "1:17: Unexpected end of stream while parsing aggregate "
                   "value."},
        OptionCase{"(a.) = 1;", "", "1:10: Expected identifier."},
        OptionCase{"= 1;", "", "1:7: Expected identifier."},
        OptionCase{"a 1;", "", "1:9: Expected \"=\"."}));

TEST(ParserTest, NegativeNanOption) {
  ParseResult r = ParseText("syntax = \"kest2\"; option a = -nan;");
  ASSERT_TRUE(r.ok);
  // Checked with `isnan` and not through the table above, since NaN is unequal even to itself and
  // its printed form can vary.
  EXPECT_TRUE(
      std::isnan(r.file.options().uninterpreted_option(0).double_value()));
}

TEST(ParserTest, EnumAliasValidation) {
  ParseResult r = ParseText(R"(syntax = "kest2";
enum A { option allow_alias = false; X = 0; }
enum B { option allow_alias = true; X = 0; Y = 1; }
enum C { option allow_alias = true; X = 0; Y = 0; }
enum D { X = 0; Y = 0; })");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(
      r.errors,
      ElementsAre("2:0: \"A\" declares 'option allow_alias = false;' which has "
                  "no effect. Please remove the declaration.",
                  "3:0: \"B\" declares support for enum aliases but no enum "
                  "values share field numbers. Please remove the unnecessary "
                  "'option allow_alias = true;' declaration."));
  // The two reported enums are kept along with the others.
  EXPECT_EQ(r.file.enum_type_size(), 4);
}

// ============================================================================
// Imports, packages, visibility

TEST(ParserTest, ImportAndPackageRules) {
  ParseResult r = ParseText(R"(edition = "2024";
import option "o.kest";
import "late.kest";
import weak "w.kest";
package a.b;
package c;
import 5;
)");
  EXPECT_FALSE(r.ok);
  // An ordinary or weak import after an option import is an error at the token following `import`.
  // The weak import gets two errors at 3:7, one for its order and one because edition 2024 has no
  // weak imports. A second `package` is reported at the start of its statement.
  EXPECT_THAT(
      r.errors,
      ElementsAre("2:7: imports should precede any option imports to ensure "
                  "kest files can roundtrip.",
                  "3:7: imports should precede any option imports to ensure "
                  "kest files can roundtrip.",
                  "3:7: weak import is not supported in edition 2024 and "
                  "above. Consider using option import instead.",
                  "5:0: Multiple package definitions.",
                  "6:7: imports should precede any option imports to ensure "
                  "kest files can roundtrip.",
                  "6:7: Expected a string naming the file to import."));
  // The later package replaces the earlier one, and misplaced imports are still added to the
  // dependencies.
  EXPECT_EQ(r.file.package(), "c");
  EXPECT_THAT(r.file.dependency(), ElementsAre("late.kest", "w.kest"));

  r = ParseText("syntax = \"kest3\"; import option \"o.kest\";");
  EXPECT_THAT(r.errors,
              ElementsAre("0:25: option import is not supported before "
                          "edition 2024."));
  // Reported as unsupported, yet recorded in the file like a valid one.
  EXPECT_EQ(r.file.option_dependency_size(), 1);
}

TEST(ParserTest, VisibilityKeywords) {
  ParseResult r = ParseText(R"(edition = "2024";
export service S {}
message M { local int32 x = 1; }
)");
  // The error points at the token after the modifier: `service` at column 7, and `int32` at column
  // 18 in the message.
  EXPECT_THAT(r.errors,
              ElementsAre("1:7: 'local' and 'export' visibility modifiers are "
                          "valid only on 'message' and 'enum'",
                          "2:18: 'local' and 'export' visibility modifiers are "
                          "valid only on 'message' and 'enum'"));
  // Before edition 2024 the words are ordinary names.
  r = ParseText("edition = \"2023\"; export message M {}");
  // Here `export` is not a keyword, so the error is at that word itself, as for any unknown
  // statement.
  EXPECT_THAT(r.errors, ElementsAre("0:18: Expected top-level statement (e.g. "
                                    "\"message\")."));
}

// ============================================================================
// Recovery and limits

TEST(ParserTest, RecoveryReportsEveryProblemInOnePass) {
  ParseResult r = ParseText(R"(syntax = "kest2";
message A { optional int32 = 1; optional int32 ok = 2; }
}
message B { optional int32 x = ; }
message C { bad { { } } optional int32 y = 1; }
service S { rpc M(A) returns B; rpc N(A) returns (B); }
enum E { V; W = 1; }
message D { optional int32 z = 1
)");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(
      r.errors,
      ElementsAre(
          "1:27: Expected field name.",
          "2:0: Expected top-level statement (e.g. \"message\").",
          "2:0: Unmatched \"}\".", "3:31: Expected field number.",
          "4:12: Expected \"required\", \"optional\", or \"repeated\".",
          "4:16: Expected field name.", "5:29: Expected \"(\".",
          "6:10: Missing numeric value for enum constant.",
          "8:0: Expected \";\".",
          "8:0: Reached end of input in message definition (missing '}')."));
  ASSERT_EQ(r.file.message_type_size(), 4);
  // Index 0 is the field whose name was missing. A failed element keeps its place in the list, so
  // the good field after it has index 1; the same goes for `N` and `W` below.
  EXPECT_EQ(r.file.message_type(0).field(1).name(), "ok");
  // Skipping the bad statement in C keeps count of nested braces, so the
  // field after it is still read.
  ASSERT_EQ(r.file.message_type(2).field_size(), 2);
  EXPECT_EQ(r.file.message_type(2).field(1).name(), "y");
  EXPECT_EQ(r.file.service(0).method(1).name(), "N");
  EXPECT_EQ(r.file.enum_type(0).value(1).name(), "W");
  // Elements that failed at their first token get empty spans, never spans
  // that end before they start.
  for (const auto& loc : r.file.source_code_info().location()) {
    // A span has three numbers when it stays on one line (line, start column, end column) and four
    // otherwise, with the end line third. The end column is the last number in both forms.
    const int end_line = loc.span_size() == 4 ? loc.span(2) : loc.span(0);
    EXPECT_TRUE(end_line > loc.span(0) ||
                (end_line == loc.span(0) &&
                 loc.span(loc.span_size() - 1) >= loc.span(1)))
        << absl::StrJoin(loc.path(), ",") << ": "
        << absl::StrJoin(loc.span(), ",");
  }
}

TEST(ParserTest, UnterminatedBlocks) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"message M {",
       "1:11: Reached end of input in message definition (missing '}')."},
      {"enum E {",
       "1:8: Reached end of input in enum definition (missing '}')."},
      {"service S {",
       "1:11: Reached end of input in service definition (missing '}')."},
      {"service S { rpc A(B) returns (C) {",
       "1:34: Reached end of input in method options (missing '}')."},
      {"message M { oneof o {",
       "1:21: Reached end of input in oneof definition (missing '}')."},
      {"extend M {",
       "1:10: Reached end of input in extend definition (missing '}')."},
      // An empty extend block still attempts one field.
      {"extend M {}", "1:10: Expected type name."},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseText(absl::StrCat("syntax = \"kest2\";\n", c.text));
    EXPECT_FALSE(r.ok) << c.text;
    // `Contains` is used because an unfinished block may bring further errors, for instance when
    // an extend block first tries to read a field.
    EXPECT_THAT(r.errors, Contains(c.error)) << c.text;
  }
}

// Builds `depth` blocks nested in each other, each opening on a line of its own: block i opens on
// line i + 1, after the syntax line. For depth 2 and "group" the result is message M0 with group
// G1 inside, followed by two closing braces.
std::string NestedMessages(int depth, absl::string_view keyword) {
  std::string text = "syntax = \"kest2\";\n";
  for (int i = 0; i < depth; ++i) {
    // The outermost block is a message even for "group", because a group is a field and needs a
    // message around it. The repeated field number 1 is no conflict, as each group sits in a
    // different message.
    if (keyword == "message" || i == 0) {
      absl::StrAppend(&text, "message M", i, " {\n");
    } else {
      absl::StrAppend(&text, "optional group G", i, " = 1 {\n");
    }
  }
  for (int i = 0; i < depth; ++i) text += "}\n";
  return text;
}

TEST(ParserTest, NestingLimit) {
  // 31 levels are accepted for both kinds of nesting; the next step up is rejected below.
  EXPECT_TRUE(ParseText(NestedMessages(31, "message")).ok);
  EXPECT_TRUE(ParseText(NestedMessages(31, "group")).ok);

  ParseResult r = ParseText(NestedMessages(32, "message"));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.errors,
              ElementsAre("32:0: Reached maximum recursion limit for nested "
                          "messages."));
  // Groups draw on the same budget, so crafted nesting is cut off instead
  // of exhausting the stack.
  r = ParseText(NestedMessages(100000, "group"));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("maximum recursion limit")));
}

// ============================================================================
// Source locations

std::string DumpLocations(const SourceCodeInfo& info) {
  // One line per location, in the order recorded: path, span, then the leading comment (L), the
  // trailing one (T) and detached ones (D). Comments are escaped so that their line breaks do not
  // split a line; the root's path is empty and prints as `[]`.
  std::vector<std::string> lines;
  for (const auto& loc : info.location()) {
    std::string line = absl::StrCat("[", absl::StrJoin(loc.path(), ","), "] ",
                                    absl::StrJoin(loc.span(), ","));
    if (loc.has_leading_comments()) {
      absl::StrAppend(&line, " L=", absl::CEscape(loc.leading_comments()));
    }
    if (loc.has_trailing_comments()) {
      absl::StrAppend(&line, " T=", absl::CEscape(loc.trailing_comments()));
    }
    for (const auto& c : loc.leading_detached_comments()) {
      absl::StrAppend(&line, " D=", absl::CEscape(c));
    }
    lines.push_back(line);
  }
  return absl::StrJoin(lines, "\n");
}

TEST(ParserTest, SourceLocationsAndComments) {
  ParseResult r = ParseText(R"(// detached
// lines

// syntax leads
syntax = "kest2";
package p;
// leads M
message M {  // trails M
  // leads a
  optional int32 a = 1 [default = 3];  // trails a

  // detached from b

  map<string, M> b = 2;
}
)");
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  // The root span starts at 4,0, the first token after the comments. A comment directly above an
  // element is its leading comment, one behind it on the same line is trailing, and one cut off by
  // a blank line is detached. The parts of a field follow it in the order they are read: label,
  // type, name, number, options. The map field has a type name location covering `map<string, M>`,
  // but none for a label, as none was written.
  EXPECT_EQ(DumpLocations(r.file.source_code_info()),
            "[] 4,0,14,1\n"
            "[12] 4,0,17 L= syntax leads\\n D= detached\\n lines\\n\n"
            "[2] 5,0,10\n"
            "[4,0] 7,0,14,1 L= leads M\\n T= trails M\\n\n"
            "[4,0,1] 7,8,9\n"
            "[4,0,2,0] 9,2,37 L= leads a\\n T= trails a\\n\n"
            "[4,0,2,0,4] 9,2,10\n"
            "[4,0,2,0,5] 9,11,16\n"
            "[4,0,2,0,1] 9,17,18\n"
            "[4,0,2,0,3] 9,21,22\n"
            "[4,0,2,0,8] 9,23,36\n"
            "[4,0,2,0,7] 9,34,35\n"
            "[4,0,2,1] 13,2,23 D= detached from b\\n\n"
            "[4,0,2,1,6] 13,2,16\n"
            "[4,0,2,1,1] 13,17,18\n"
            "[4,0,2,1,3] 13,21,22");
}

TEST(ParserTest, GroupAndExtensionLocations) {
  ParseResult r = ParseText(R"(syntax = "kest2";
extend Foo {
  optional group G = 1 { }
})");
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  // A group is recorded twice, as extension field [7,0] and as message [4,0], with the same span.
  // Its name serves both as the message's name and as the field's type name, so [4,0,1] and
  // [7,0,6] also share a span. The extendee's location, 1,7,10, lies outside the field's own span
  // because `Foo` is written once for the whole block.
  EXPECT_EQ(DumpLocations(r.file.source_code_info()),
            "[] 0,0,3,1\n"
            "[12] 0,0,17\n"
            "[7] 1,0,3,1\n"
            "[7,0] 2,2,26\n"
            "[7,0,2] 1,7,10\n"
            "[7,0,4] 2,2,10\n"
            "[7,0,5] 2,11,16\n"
            "[7,0,1] 2,17,18\n"
            "[7,0,3] 2,21,22\n"
            "[4,0] 2,2,26\n"
            "[4,0,1] 2,17,18\n"
            "[7,0,6] 2,17,18");
}

TEST(ParserTest, FileOnArenaReceivesItsLocations) {
  Arena arena;
  // The file lives on an arena, unlike in `ParseText`, so this sets up the tokenizer and parser by
  // hand.
  FileDescriptorKest* file = Arena::Create<FileDescriptorKest>(&arena);
  RecordingCollector collector;
  const std::string text = "syntax = \"kest3\";\nmessage M { int32 a = 1; }";
  io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  io::Tokenizer tokenizer(&input, &collector);
  Parser parser;
  ASSERT_TRUE(parser.Parse(&tokenizer, file));
  // The source information must belong to the same arena as the file that holds it.
  EXPECT_EQ(file->source_code_info().GetArena(), &arena);
  // The eight are the root, the syntax statement, the message and its name, then the field with
  // its type, name and number. The field has no label, so nothing is recorded for one.
  EXPECT_EQ(file->source_code_info().location_size(), 8);
  EXPECT_EQ(file->message_type(0).field(0).name(), "a");
}

TEST(ParserTest, SourceLocationTable) {
  SourceLocationTable table;
  ParseResult r = ParseText(R"(syntax = "kest2";
import "dep.kest";
message M {
  optional int32 f = 1 [default = 2, json_name = "x", (o) = 3];
}
service S { rpc R(M) returns (stream M); })",
                            nullptr, &table);
  ASSERT_TRUE(r.ok) << absl::StrJoin(r.errors, "\n");
  using EL = DescriptorPoolErrorCollector;
  // The table's keys are addresses, so these have to be references into `r.file`. Copies of the
  // field or method would never be found.
  const FieldDescriptorKest& field = r.file.message_type(0).field(0);
  const MethodDescriptorKest& method = r.file.service(0).method(0);
  struct Case {
    const MessageLite* descriptor;
    EL::ErrorLocation location;
    int line, column;
  };
  // Shows which token each part maps to. For the field itself, `OPTION_NAME` and `OPTION_VALUE`
  // are those of `json_name`, at columns 37 and 49. The option `(o)` is a message of its own and
  // so has its own entries, at 54 and 60. `OTHER` on the method is the `stream` keyword at column
  // 30.
  const Case cases[] = {
      {&r.file, EL::OTHER, 0, 0},
      {&r.file, EL::EDITIONS, 0, 0},
      {&r.file.message_type(0), EL::NAME, 2, 8},
      {&field, EL::TYPE, 3, 11},
      {&field, EL::NAME, 3, 17},
      {&field, EL::NUMBER, 3, 21},
      {&field, EL::DEFAULT_VALUE, 3, 34},
      {&field, EL::OPTION_NAME, 3, 37},
      {&field, EL::OPTION_VALUE, 3, 49},
      {&field.options().uninterpreted_option(0), EL::OPTION_NAME, 3, 54},
      {&field.options().uninterpreted_option(0), EL::OPTION_VALUE, 3, 60},
      {&method, EL::INPUT_TYPE, 5, 18},
      {&method, EL::OUTPUT_TYPE, 5, 37},
      {&method, EL::OTHER, 5, 30},
  };
  for (const Case& c : cases) {
    int line = 0, column = 0;
    EXPECT_TRUE(table.Find(c.descriptor, c.location, &line, &column))
        << EL::ErrorLocationName(c.location);
    EXPECT_EQ(line, c.line) << EL::ErrorLocationName(c.location);
    EXPECT_EQ(column, c.column) << EL::ErrorLocationName(c.location);
  }
  int line = 0, column = 0;
  EXPECT_TRUE(table.FindImport(&r.file, "dep.kest", &line, &column));
  EXPECT_EQ(line, 1);
  EXPECT_EQ(column, 0);
  // A failed lookup overwrites the outputs with -1 and 0, so a position from an earlier lookup
  // cannot be mistaken for a result.
  EXPECT_FALSE(table.FindImport(&r.file, "other.kest", &line, &column));
  EXPECT_EQ(line, -1);
  EXPECT_EQ(column, 0);
  EXPECT_FALSE(table.Find(&method, EL::EXTENDEE, &line, &column));
  EXPECT_EQ(line, -1);
  table.Clear();
  EXPECT_FALSE(table.Find(&r.file, EL::OTHER, &line, &column));
}

// ============================================================================
// The runtime's own schema

// Compares what the parser reads from a schema with the linked descriptor
// the schema classes embed. The embedded form has resolved types (message or
// enum for named types) and fully qualified type names; options aside, the
// rest must agree.
class EmbeddedComparison {
 public:
  // Collects one text per mismatch and does not stop at the first, so a single run lists the
  // differences together.
  std::vector<std::string> differences;

  // Entry point, called once per comparison. The empty scope makes top-level names start with a
  // dot, and nested ones extend it: `.Outer`, then `.Outer.Inner`.
  void File(const FileDescriptorKest& parsed,
            const FileDescriptorKest& linked) {
    Eq("package", parsed.package(), linked.package());
    Messages("", parsed.message_type(), linked.message_type());
    Enums("", parsed.enum_type(), linked.enum_type());
    Fields("extension", parsed.extension(), linked.extension());
  }

 private:
  // Both values must have the same type, be comparable with `==` and be accepted by `StrCat`;
  // callers therefore cast enums to int and pass plain conditions as `true` against the result.
  template <typename T>
  void Eq(const std::string& what, const T& parsed, const T& linked) {
    if (!(parsed == linked)) {
      differences.push_back(
          absl::StrCat(what, ": parsed ", parsed, ", embedded ", linked));
    }
  }

  // Compares by position, so the same messages in a different order count as differences. Calls
  // itself for nested types.
  void Messages(const std::string& scope,
                const RepeatedPtrField<DescriptorKest>& parsed,
                const RepeatedPtrField<DescriptorKest>& linked) {
    Eq(scope + " message count", parsed.size(), linked.size());
    // A difference in size has just been recorded. Stopping at the shorter list keeps `Get` within
    // both; the other loops of this class do the same.
    for (int i = 0; i < std::min(parsed.size(), linked.size()); ++i) {
      const DescriptorKest& p = parsed.Get(i);
      const DescriptorKest& l = linked.Get(i);
      const std::string name = absl::StrCat(scope, ".", p.name());
      Eq(name + " name", p.name(), l.name());
      Fields(name, p.field(), l.field());
      Fields(name + " extension", p.extension(), l.extension());
      Messages(name, p.nested_type(), l.nested_type());
      Enums(name, p.enum_type(), l.enum_type());
      Eq(name + " oneofs", p.oneof_decl_size(), l.oneof_decl_size());
      Eq(name + " extension ranges", p.extension_range_size(),
         l.extension_range_size());
      for (int j = 0;
           j < std::min(p.extension_range_size(), l.extension_range_size());
           ++j) {
        Eq(name + " extension range start", p.extension_range(j).start(),
           l.extension_range(j).start());
        Eq(name + " extension range end", p.extension_range(j).end(),
           l.extension_range(j).end());
      }
      Eq(name + " reserved ranges", p.reserved_range_size(),
         l.reserved_range_size());
      for (int j = 0;
           j < std::min(p.reserved_range_size(), l.reserved_range_size());
           ++j) {
        Eq(name + " reserved start", p.reserved_range(j).start(),
           l.reserved_range(j).start());
        Eq(name + " reserved end", p.reserved_range(j).end(),
           l.reserved_range(j).end());
      }
      // Joined into one string so that a differing count, order or spelling shows up as a single
      // entry.
      Eq(name + " reserved names", absl::StrJoin(p.reserved_name(), ","),
         absl::StrJoin(l.reserved_name(), ","));
    }
  }

  // Used for the fields of a message as well as for extensions, both in messages and at file
  // level.
  void Fields(const std::string& scope,
              const RepeatedPtrField<FieldDescriptorKest>& parsed,
              const RepeatedPtrField<FieldDescriptorKest>& linked) {
    Eq(scope + " field count", parsed.size(), linked.size());
    for (int i = 0; i < std::min(parsed.size(), linked.size()); ++i) {
      const FieldDescriptorKest& p = parsed.Get(i);
      const FieldDescriptorKest& l = linked.Get(i);
      const std::string name = absl::StrCat(scope, ".", p.name());
      Eq(name + " name", p.name(), l.name());
      Eq(name + " number", p.number(), l.number());
      Eq(name + " label", static_cast<int>(p.label()),
         static_cast<int>(l.label()));
      // The parser sets a type for primitives and groups, which can be compared directly. For a
      // named type it is unset, and the embedded descriptor must have resolved it to a message or
      // an enum.
      if (p.has_type()) {
        Eq(name + " type", static_cast<int>(p.type()),
           static_cast<int>(l.type()));
      } else {
        const bool named = l.type() == FieldDescriptorKest::TYPE_MESSAGE ||
                           l.type() == FieldDescriptorKest::TYPE_ENUM;
        Eq(name + " named type", true, named);
        // The embedded name is fully qualified; the written one may be
        // relative to the scope.
        const std::string& written = p.type_name();
        const std::string& resolved = l.type_name();
        // Accepts an exact match, or a suffix that starts right after a dot. With
        // `.pkg.Outer.Inner` (16 characters), the written `Outer.Inner` (11) matches because the
        // character at index 16 - 11 - 1 = 4 is a dot. `ner` is refused, as index 12 is a letter.
        // The size test comes first and keeps that index from falling below zero.
        const bool matches =
            written == resolved ||
            (resolved.size() > written.size() &&
             absl::string_view(resolved).substr(resolved.size() -
                                                written.size()) == written &&
             resolved[resolved.size() - written.size() - 1] == '.');
        Eq(name + " type name " + written, true, matches);
      }
      Eq(name + " default", p.default_value(), l.default_value());
      // Compared apart from the text, because an explicit empty default and an absent one both
      // read as an empty string.
      Eq(name + " has default", p.has_default_value(), l.has_default_value());
      // Compares whether the field belongs to a oneof, not which one.
      Eq(name + " oneof index", p.has_oneof_index(), l.has_oneof_index());
    }
  }

  void Enums(const std::string& scope,
             const RepeatedPtrField<EnumDescriptorKest>& parsed,
             const RepeatedPtrField<EnumDescriptorKest>& linked) {
    Eq(scope + " enum count", parsed.size(), linked.size());
    for (int i = 0; i < std::min(parsed.size(), linked.size()); ++i) {
      const EnumDescriptorKest& p = parsed.Get(i);
      const EnumDescriptorKest& l = linked.Get(i);
      const std::string name = absl::StrCat(scope, ".", p.name());
      Eq(name + " name", p.name(), l.name());
      Eq(name + " value count", p.value_size(), l.value_size());
      // Values are matched by position too, so aliases that share a number are still told apart by
      // their names.
      for (int j = 0; j < std::min(p.value_size(), l.value_size()); ++j) {
        Eq(name + " value name", p.value(j).name(), l.value(j).name());
        Eq(name + " value number", p.value(j).number(), l.value(j).number());
      }
      Eq(name + " reserved ranges", p.reserved_range_size(),
         l.reserved_range_size());
    }
  }
};

TEST(ParserTest, DescriptorSchemaMatchesEmbeddedDescriptor) {
  // Reads the schema from the source tree, whose root is supplied by the build as
  // `KESTRIUM_TEST_SRCDIR`. The next check makes a wrong path fail clearly, before an empty text
  // is parsed.
  std::ifstream in(std::string(KESTRIUM_TEST_SRCDIR) +
                   "/src/orvane/kestrium/descriptor.kest");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();

  ScopedLogCapture capture;  // The file has no syntax statement.
  ParseResult parsed = ParseText(text.str());
  ASSERT_TRUE(parsed.ok) << absl::StrJoin(parsed.errors, "\n");

  // The array holds the serialized file descriptor followed by one extra byte, so the length
  // passed below is one less than its size.
  FileDescriptorKest embedded;
  ASSERT_TRUE(embedded.ParseFromArray(
      descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest,
      sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest) -
          1));
  // A lower bound on the content, so that the comparison cannot pass by finding two nearly empty
  // files equal.
  ASSERT_GT(embedded.message_type_size(), 20);

  EmbeddedComparison comparison;
  comparison.File(parsed.file, embedded);
  EXPECT_THAT(comparison.differences, IsEmpty());
}

TEST(ParserTest, ErrorLocationNames) {
  using EL = DescriptorPoolErrorCollector;
  EXPECT_EQ(EL::ErrorLocationName(EL::NAME), "NAME");
  EXPECT_EQ(EL::ErrorLocationName(EL::DEFAULT_VALUE), "DEFAULT_VALUE");
  EXPECT_EQ(EL::ErrorLocationName(EL::OTHER), "OTHER");
  // A number that matches no enumerator gives the fallback name.
  EXPECT_EQ(EL::ErrorLocationName(static_cast<EL::ErrorLocation>(12)),
            "UNKNOWN");
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
