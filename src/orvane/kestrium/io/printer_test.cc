/*
 * Drives a template printer with small bodies and compares the exact text, and for some tests the
 * recorded annotation ranges, with literal expectations. Two helpers build a fresh string stream
 * and printer, run the body and destroy both before the result is handed back, so runs share no
 * printer state; the stream failure test builds its own printer over a fixed buffer instead.
 * Tables of format strings cover Print, Emit and the fatal errors, while single tests cover what
 * needs several calls in order, such as nested scopes or annotating after printing. Misuse of
 * Print, Annotate and Outdent is expected to die only without NDEBUG and so has two branches,
 * whereas the fatal table expects death in either build mode.
 */
#include "orvane/kestrium/io/printer.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Sub = Printer::Sub;
using AnnotationRecord = Printer::AnnotationRecord;

// Runs `body` on a fresh printer and returns everything it wrote.
std::string Printed(const std::function<void(Printer&)>& body,
                    Printer::Options options = Printer::Options()) {
  // `out` is declared outside the inner block and read only after the printer, then the stream,
  // have been destroyed. Whatever either one holds back until its destructor runs has therefore
  // reached the string.
  std::string out;
  {
    StringOutputStream stream(&out);
    Printer printer(&stream, options);
    body(printer);
  }
  return out;
}

// Output and annotations of one run, with the annotations as the
// `GeneratedCodeInfo` a back end would store.
struct Annotated {
  std::string text;
  // Offsets in here are byte positions in `text`, so the two members only make sense as a pair
  // from the same run.
  GeneratedCodeInfo info;

  // The annotated text of annotation `i`.
  std::string RangeText(int i) const {
    // Ranges are half open: begin 2 and end 7 give five bytes, and equal ends give an empty
    // string. A begin past the end of `text` would make `substr` throw, and an end below begin
    // would turn into a huge count and return the rest of the text.
    const auto& a = info.annotation(i);
    return text.substr(a.begin(), a.end() - a.begin());
  }
};

// The collector and the stream hold pointers into `result`, so `result` has to be declared first.
// The collector also has to outlive the printer, which reports ranges to it while the body runs.
Annotated PrintAnnotated(const std::function<void(Printer&)>& body) {
  Annotated result;
  AnnotationKestCollector<GeneratedCodeInfo> collector(&result.info);
  {
    StringOutputStream stream(&result.text);
    Printer printer(&stream, '$', &collector);
    body(printer);
  }
  return result;
}

// ============================================================================
// Print

struct PrintCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and use
  // only characters that are valid in a test name.
  const char* name;
  const char* format;
  std::map<std::string, std::string> vars;
  const char* expected;
};

class PrintCaseTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintCaseTest, Prints) {
  const PrintCase& c = GetParam();
  EXPECT_EQ(Printed([&](Printer& p) { p.Print(c.vars, c.format); }),
            c.expected);
}

// Delimiters are paired from the left: in "cost: $$$n$$$" the first two make a literal `$`, then
// `$n$` becomes 5, and the last two make another `$`. For a value with several lines, the spaces
// in front of the variable are repeated: `  $body$` with "a;\nb;" puts two spaces before `b;` as
// well.
INSTANTIATE_TEST_SUITE_P(
    Substitution, PrintCaseTest,
    ::testing::Values(
        PrintCase{"Plain", "int $name$ = $value$;\n",
                  {{"name", "x"}, {"value", "1"}},
                  "int x = 1;\n"},
        PrintCase{"DoubledDelimiter", "cost: $$$n$$$\n", {{"n", "5"}},
                  "cost: $5$\n"},
        PrintCase{"SpacesAroundEmptyValueVanish", "f($ a $);", {{"a", ""}},
                  "f();"},
        PrintCase{"SpacesAroundValueStay", "f($ a $);", {{"a", "1"}},
                  "f( 1 );"},
        PrintCase{"LeadingSpacesOfLaterLinesIndent", "a {\n  b;\n}\n", {},
                  "a {\n  b;\n}\n"},
        PrintCase{"FirstLineKeepsItsSpaces", "  a\n", {}, "  a\n"},
        PrintCase{"NoTrailingNewlineAdded", "a", {}, "a"},
        PrintCase{"ValueWithNewlinesIsIndented", "x {\n  $body$\n}",
                  {{"body", "a;\nb;"}}, "x {\n  a;\n  b;\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrinterTest, PrintWithArgumentPairsAndCustomDelimiter) {
  // Names and values alternate in the argument list, and values may be C strings or std::string.
  // With `@` as the delimiter, `@@` is what yields a literal `@`.
  EXPECT_EQ(Printed([](Printer& p) {
              p.Print("@a@ @@ @b@\n", "a", "1", "b", std::string("2"));
            },
                    Printer::Options('@', nullptr)),
            "1 @ 2\n");
}

TEST(PrinterTest, IndentAppliesToLineStartsOnly) {
  EXPECT_EQ(Printed([](Printer& p) {
              p.Print("a {\n");
              p.Indent();
              // The empty middle line gets no spaces, and `c;` leaves its line open. The following
              // " d;" continues that line, so it keeps its own single space and receives no
              // indentation.
              p.Print("b;\n\nc;");
              p.Print(" d;\n");
              p.Indent();
              // Raw text skips substitution but not indentation: at two levels both `e` and `f`
              // get four spaces.
              p.WriteRaw("e\nf\n");
              p.Outdent();
              p.Outdent();
              p.Print("}\n");
            }),
            "a {\n  b;\n\n  c; d;\n    e\n    f\n}\n");
}

TEST(PrinterTest, SpacesPerIndentOption) {
  Printer::Options options;
  options.spaces_per_indent = 4;
  EXPECT_EQ(Printed(
                [](Printer& p) {
                  p.Indent();
                  p.Print("x\n");
                },
                options),
            "    x\n");
}

TEST(PrinterTest, OutdentBelowZeroIsIgnoredOrFatalInDebug) {
  auto body = [](Printer& p) {
    p.Indent();
    p.Outdent();
    // The first Outdent() matches the Indent() above; this second one has nothing left to undo.
    // With NDEBUG the level stays at zero and `x` is printed at column 0.
    p.Outdent();
    p.Print("x\n");
  };
#ifdef NDEBUG
  EXPECT_EQ(Printed(body), "x\n");
#else
  // The body runs in a child process, so its death does not end the test program.
  EXPECT_DEATH(Printed(body), HasSubstr("Outdent() without matching Indent()"));
#endif
}

TEST(PrinterTest, PrintChecksAreDebugOnly) {
  auto undefined = [](Printer& p) { p.Print("a $missing$ b\n"); };
  auto unclosed = [](Printer& p) { p.Print("a $c\n"); };
#ifdef NDEBUG
  // The offending variables are skipped.
  EXPECT_EQ(Printed(undefined), "a  b\n");
  // Only the delimiter and the name are dropped; the newline that ended the unclosed name is still
  // printed.
  EXPECT_EQ(Printed(unclosed), "a \n");
#else
  EXPECT_DEATH(Printed(undefined), HasSubstr("undefined variable: \"missing\""));
  EXPECT_DEATH(Printed(unclosed), HasSubstr("unclosed variable name: `c`"));
#endif
}

// ============================================================================
// Emit

struct EmitCase {
  const char* name;
  const char* format;
  const char* expected;
};

class EmitRawStringTest : public ::testing::TestWithParam<EmitCase> {};

TEST_P(EmitRawStringTest, Prints) {
  const EmitCase& c = GetParam();
  EXPECT_EQ(Printed([&](Printer& p) {
              p.Print("{\n");
              p.Indent();
              // `empty` is a string and `nothing` a callback that writes nothing. Both are offered
              // to each format because a line holding only one of them must vanish completely. The
              // surrounding braces and Indent() show that a format's own indentation is replaced
              // by the current one, and whether its last line was ended.
              p.Emit({{"x", "X"}, {"empty", ""}, {"nothing", [] {}}}, c.format);
              p.Outdent();
              p.Print("}\n");
            }),
            c.expected);
}

// A format starting with a newline is treated as a raw string: that newline goes, and the common
// indentation is removed. With "\n#if X\n    a;\n#endif\n" the `#` lines at column 0 do not count,
// so four spaces are removed from `a;` and each line then gets the current two. "a $x$ b" has no
// leading newline, so no final newline is added either and the closing brace lands on the same
// line. A note behind code leaves the two spaces before it, while a note on its own line takes the
// line with it.
INSTANTIATE_TEST_SUITE_P(
    RawStrings, EmitRawStringTest,
    ::testing::Values(
        EmitCase{"IndentOfFirstLineRemoved",
                 R"cc(
                   a $x$;
                     b;
                 )cc",
                 "{\n  a X;\n    b;\n}\n"},
        EmitCase{"HashLinesNotMeasured", "\n#if X\n    a;\n#endif\n",
                 "{\n  #if X\n  a;\n  #endif\n}\n"},
        EmitCase{"BlankLeadingLinesNotMeasured", "\n\n    a;\n", "{\n\n  a;\n}\n"},
        EmitCase{"IgnoredComments",
                 "\n    a;  //~ a note\n    //~ a line of notes\n    b;\n",
                 "{\n  a;  \n  b;\n}\n"},
        EmitCase{"EmptyTemplateLineIsABlankLine", "\n    a;\n\n    b;\n",
                 "{\n  a;\n\n  b;\n}\n"},
        EmitCase{"LineOfSilentCallbackLeavesNoBlankLine",
                 "\n    a;\n    $nothing$\n    $empty$\n    b;\n",
                 "{\n  a;\n  b;\n}\n"},
        EmitCase{"TrailingEmptyLinesDropped", "\n    a;\n\n\n    ",
                 "{\n  a;\n}\n"},
        EmitCase{"AlwaysEndsWithNewline", "\n    a;", "{\n  a;\n}\n"},
        EmitCase{"OnlyNotesPrintsNothing", "\n    //~ nothing here\n", "{\n}\n"},
        EmitCase{"NotARawString", "a $x$ b", "{\n  a X b}\n"},
        EmitCase{"DoubledDelimiter", "\n    $$$x$$$\n", "{\n  $X$\n}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrinterTest, CallbacksPrintAtTheirLinesIndentation) {
  // The inner template loses its own indentation and takes that of `$fields$`, which stands two
  // columns right of `class`, so both fields get two spaces. The callback's output already ends
  // with a newline, and the one after `$fields$` must not add a blank line.
  EXPECT_EQ(Printed([](Printer& p) {
              p.Emit({{"fields",
                       [&] {
                         p.Emit(R"cc(
                           int a;
                           int b;
                         )cc");
                       }},
                      {"name", "Foo"}},
                     R"cc(
                       class $name$ {
                        public:
                         $fields$
                       };
                     )cc");
            }),
            "class Foo {\n public:\n  int a;\n  int b;\n};\n");
}

TEST(PrinterTest, TrimmedNamesAndSubstitutionKinds) {
  EXPECT_EQ(Printed([](Printer& p) {
              // Spaces inside the delimiters are not part of the name: they are printed around `v`
              // but dropped around the empty `e`. An int is printed in decimal, and a char as the
              // character, not its code.
              p.Emit({{"e", ""}, {"v", "v"}, {"n", 42}, {"c", 'c'}},
                     "[$ e $][$ v $][$n$$c$]");
            }),
            "[][ v ][42c]");
}

// An empty function name removes the next pair of parentheses by matching, not by the first
// closing one: `(a(b));` becomes `a(b);`. A suffix swallows the same text following the variable,
// so `$stmt$;` gives `s();` with one semicolon, while in `$stmt$,` the comma stays.
TEST(PrinterTest, ConsumeAfterAndParenthesisDropping) {
  struct Case {
    const char* format;
    std::string wrap;
    const char* expected;
  };
  const Case cases[] = {
      {"$wrap$(a(b));", "", "a(b);"},
      {"$wrap$(a(b));", "f", "f(a(b));"},
      {"$wrap$ (x)", "", " x"},
      // A pending pair whose enclosing parentheses close first is forgotten,
      // not applied to later code.
      {"g($wrap$)(y);", "", "g()(y);"},
      {"$stmt$;\n$stmt$,\n", "", "s();\ns();,\n"},
  };
  for (const Case& c : cases) {
    // Names the format in the failure message, since the rows share one assertion.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Printed([&](Printer& p) {
                // Both definitions are passed for each row although a format uses only one of
                // them; an unused definition is not an error.
                p.Emit({Sub("wrap", c.wrap).ConditionalFunctionCall(),
                        Sub("stmt", [&] { p.Print("s();"); }).WithSuffix(";")},
                       c.format);
              }),
              c.expected);
  }
}

TEST(PrinterTest, ScopesAndLookup) {
  Printed([](Printer& p) {
    std::map<std::string, std::string> outer = {{"a", "outer"}, {"b", "B"}};
    // The map is passed by pointer and has to stay alive as long as the scope object, which is why
    // `outer` is declared before `s1`.
    auto s1 = p.WithVars(&outer);
    EXPECT_EQ(p.LookupVar("a"), "outer");
    {
      // The scope lasts as long as the returned object. An inner scope hides only the names it
      // defines, so `b` is still found in the outer map, and `a` is "outer" again once the block
      // ends.
      auto s2 = p.WithVars({{"a", "inner"}});
      EXPECT_EQ(p.LookupVar("a"), "inner");
      EXPECT_EQ(p.LookupVar("b"), "B");
      p.Emit({{"a", "emit"}}, "$a$ $b$;");
    }
    EXPECT_EQ(p.LookupVar("a"), "outer");
    // Callbacks are refused in WithVars(), so this form has to permit them explicitly. LookupVar()
    // returns a string and cannot represent a callback, so it dies with a message different from
    // the one for an unknown name.
    auto s3 = p.WithDefs({Sub("cb", [] {})}, /*allow_callbacks=*/true);
    EXPECT_DEATH(p.LookupVar("cb"), HasSubstr("could not find cb; found "
                                              "callback instead"));
    EXPECT_DEATH(p.LookupVar("zz"), HasSubstr("could not find zz"));
  });
  EXPECT_EQ(Printed([](Printer& p) {
              absl::flat_hash_map<std::string, std::string> vars = {
                  {"a", "1"}};
              // Variables of a scope reach Emit() and Print() alike, without being passed to
              // either call.
              auto scope = p.WithVars(&vars);
              p.Emit("$a$;");
              p.Print("$a$;");
            }),
            "1;1;");
}

TEST(PrinterTest, CodegenTraceLine) {
  Printer::Options options;
  options.enable_codegen_trace = true;
  options.comment_start = "#";
  int line = 0;
  const std::string out = Printed(
      [&](Printer& p) {
        p.Print("x");
        // The Emit() call must stay on the very next line, because the trace reports the line of
        // the call and the expectation is computed from here. `line` is captured by reference and
        // read only after the run.
        line = __LINE__ + 1;
        p.Emit("y\n");
        p.Print("z\n");
      },
      options);
  // The unfinished `x` line is ended first so that the trace comment starts on a line of its own.
  // Neither Print() call leaves a trace.
  EXPECT_EQ(out, absl::StrCat("x\n# @", __FILE__, ":", line, "\ny\nz\n"));
  options.enable_codegen_trace = false;
  EXPECT_EQ(Printed([](Printer& p) { p.Emit("y\n"); }, options), "y\n");
}

TEST(PrinterTest, StreamFailureStopsOutput) {
  char buffer[8];
  // The stream lives outside the block so that its byte count can be read after the printer has
  // been destroyed and has returned any space it did not use.
  ArrayOutputStream stream(buffer, sizeof(buffer));
  {
    Printer p(&stream);
    // Seven of the eight bytes are used, so there is no failure yet.
    p.Print("0123456");
    EXPECT_FALSE(p.failed());
    // One byte is left: `7` is still written, then the stream has no more room and the printer is
    // marked as failed.
    p.Print("789");
    EXPECT_TRUE(p.failed());
    p.Indent();
    // Failure is permanent: later calls may still be made, but their text is discarded and the
    // buffer stays as it was.
    p.Print("\nmore\n");
    EXPECT_TRUE(p.failed());
  }
  // The buffer is full and has no terminating zero, so the length must be given.
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), "01234567");
  EXPECT_EQ(stream.ByteCount(), 8);
}

// ============================================================================
// Annotations

TEST(PrinterTest, StartEndAndSubstitutionAnnotations) {
  Annotated out = PrintAnnotated([](Printer& p) {
    p.Indent();
    // Annotations are recorded when their range closes, not when it opens. `name` is therefore
    // number 0, the callback `body` number 1, and the range between the `cls` markers, which
    // encloses both, number 2.
    p.Emit(
        {Sub("name", "Foo").AnnotatedAs(AnnotationRecord(
             "a.kest", {4, 0}, GeneratedCodeInfo::Annotation::SET)),
         Sub("body", [&] { p.Emit("int x;\n"); })
             .AnnotatedAs(AnnotationRecord("a.kest", {4, 0, 2, 0})),
         Sub("cls", "").AnnotatedAs(AnnotationRecord("b.kest"))},
        R"cc(
          $_start$cls$ class $name$ {
            $body$
          };$_end$cls$
        )cc");
  });
  // The space after `$_start$cls$` in the template is not printed, so `class` follows the
  // indentation directly.
  EXPECT_EQ(out.text, "  class Foo {\n    int x;\n  };\n");
  ASSERT_EQ(out.info.annotation_size(), 3);
  EXPECT_EQ(out.RangeText(0), "Foo");
  EXPECT_THAT(out.info.annotation(0).path(), ElementsAre(4, 0));
  EXPECT_EQ(out.info.annotation(0).source_file(), "a.kest");
  EXPECT_EQ(out.info.annotation(0).semantic(),
            GeneratedCodeInfo::Annotation::SET);
  // The callback's range starts after its indentation.
  EXPECT_EQ(out.RangeText(1), "int x;\n");
  // The record for `body` was built without a semantic, and it must stay unset rather than take a
  // default.
  EXPECT_FALSE(out.info.annotation(1).has_semantic());
  EXPECT_EQ(out.RangeText(2), "class Foo {\n    int x;\n  };");
  EXPECT_EQ(out.info.annotation(2).source_file(), "b.kest");
  EXPECT_EQ(out.info.annotation(2).path_size(), 0);
}

TEST(PrinterTest, EndMarkerLineAddsNoNewlineAndWithAnnotations) {
  std::map<std::string, AnnotationRecord> records = {
      {"m", AnnotationRecord("m.kest", {4, 1})}};
  Annotated out = PrintAnnotated([&](Printer& p) {
    // Supplies records without any variable named `m`; the markers need only the record. `records`
    // is passed by pointer and must outlive the scope.
    auto scope = p.WithAnnotations(&records);
    // The newline after the end marker is dropped because the marker is alone on its line;
    // otherwise a blank line would appear before `c`. The range still covers the newline after
    // `b`.
    p.Emit("$_start$m$a\nb\n$_end$m$\nc\n");
  });
  EXPECT_EQ(out.text, "a\nb\nc\n");
  ASSERT_EQ(out.info.annotation_size(), 1);
  EXPECT_EQ(out.RangeText(0), "a\nb\n");
  EXPECT_THAT(out.info.annotation(0).path(), ElementsAre(4, 1));
}

TEST(PrinterTest, AnnotateRangesOfPrint) {
  Annotated out = PrintAnnotated([](Printer& p) {
    p.Indent();
    p.Print("$empty$$type$ $name$;\n", "empty", "", "type", "int", "name",
            "x");
    // Names refer to the variables of the preceding Print(). The range runs from the start of the
    // first to the end of the second: `type` starts at 2 and `name` ends at 7 in "  int x;",
    // giving "int x".
    p.Annotate("type", "name", "f.kest", {4, 0, 2, 1});
    p.Annotate("empty", "empty", "f.kest");
    // Reversed ranges are not reported.
    p.Annotate("name", "type", "f.kest");
  });
  EXPECT_EQ(out.text, "  int x;\n");
  ASSERT_EQ(out.info.annotation_size(), 2);
  EXPECT_EQ(out.RangeText(0), "int x");
  EXPECT_THAT(out.info.annotation(0).path(), ElementsAre(4, 0, 2, 1));
  // An empty value at the start of a line moves with the indentation.
  EXPECT_EQ(out.info.annotation(1).begin(), 2);
  EXPECT_EQ(out.info.annotation(1).end(), 2);
}

TEST(PrinterTest, AnnotateChecksAreDebugOnly) {
  auto body = [](Printer& p) {
    // Using `$a$` twice leaves two possible positions, so the name no longer identifies one range.
    p.Print("$a$ $a$\n", "a", "x");
    p.Annotate("a", "a", "f.kest");
  };
#ifdef NDEBUG
  EXPECT_EQ(PrintAnnotated(body).info.annotation_size(), 0);
#else
  EXPECT_DEATH(PrintAnnotated(body),
               HasSubstr("variable used for annotation used multiple times: "
                         "a (0..1)"));
  EXPECT_DEATH(PrintAnnotated([](Printer& p) {
                 p.Print("x\n");
                 p.Annotate("nope", "nope", "f.kest");
               }),
               HasSubstr("undefined variable in annotation: nope"));
#endif
}

TEST(PrinterTest, AnnotationsFromDescriptors) {
  FileDescriptorKest file;
  file.set_name("d.kest");
  // With A in front, B has index 1, so the expected paths show that the message index is really
  // taken from the descriptor.
  file.add_message_type()->set_name("A");
  auto* b = file.add_message_type();
  b->set_name("B");
  b->add_field()->set_name("f");
  b->mutable_field(0)->set_number(1);
  b->mutable_field(0)->set_type(FieldDescriptorKest::TYPE_INT32);
  b->mutable_field(0)->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  // The pool owns the descriptors it builds and must outlive their use in the body below.
  DescriptorPool pool;
  const FileDescriptor* built = pool.BuildFile(file);
  // BuildFile() returns null for an invalid file; the assertion leaves the test before the pointer
  // is used.
  ASSERT_NE(built, nullptr);
  const Descriptor* message = built->message_type(1);
  Annotated out = PrintAnnotated([&](Printer& p) {
    p.Print("class $name$;\n", "name", message->name());
    // The source file and the path both come from the descriptor: 4, 1 for B, extended by 2, 0 for
    // its first field.
    p.Annotate("name", message);
    p.Emit({Sub("field", "f").AnnotatedAs(AnnotationRecord(message->field(0)))},
           "int $field$;\n");
  });
  ASSERT_EQ(out.info.annotation_size(), 2);
  EXPECT_EQ(out.RangeText(0), "B");
  EXPECT_EQ(out.info.annotation(0).source_file(), "d.kest");
  EXPECT_THAT(out.info.annotation(0).path(), ElementsAre(4, 1));
  EXPECT_EQ(out.RangeText(1), "f");
  EXPECT_THAT(out.info.annotation(1).path(), ElementsAre(4, 1, 2, 0));
}

// ============================================================================
// Positional formatting

TEST(PrinterTest, PositionalArgumentsAndBraceAnnotations) {
  GeneratedCodeInfo::Annotation annotation;
  annotation.set_source_file("p.kest");
  annotation.add_path(4);
  annotation.add_path(7);
  annotation.set_begin(1000);  // replaced by the printed range
  const std::vector<std::string> args = {"int", annotation.SerializeAsString(),
                                         "x"};
  const std::map<std::string, std::string> vars = {{"v", "V"}};
  Annotated out = PrintAnnotated([&](Printer& p) {
    // `$1$` prints "int" and may be repeated later. `${2$` opens a range and uses argument 2 as a
    // serialized annotation without printing it, `$3$` prints "x" inside the range, and `$}$`
    // closes it. Named variables such as `$v$` can be mixed in and do not count as arguments.
    p.PrintPositional(args, vars, "$1$ ${2$$3$$}$ = $1$($v$);\n");
  });
  EXPECT_EQ(out.text, "int x = int(V);\n");
  ASSERT_EQ(out.info.annotation_size(), 1);
  EXPECT_EQ(out.RangeText(0), "x");
  EXPECT_EQ(out.info.annotation(0).source_file(), "p.kest");
  EXPECT_THAT(out.info.annotation(0).path(), ElementsAre(4, 7));

  // Bytes that are no annotation are left out.
  const std::vector<std::string> bad = {"\xff"};
  EXPECT_EQ(PrintAnnotated([&](Printer& p) {
              p.PrintPositional(bad, vars, "${1$a$}$");
            })
                .info.annotation_size(),
            0);
}

// ============================================================================
// Template errors

struct FatalCase {
  const char* name;
  std::function<void(Printer&)> body;
  const char* message;
};

class PrinterFatalTest : public ::testing::TestWithParam<FatalCase> {};

// There is no NDEBUG branch here, so each row must die in optimized builds too. The annotating
// helper is used so that rows with markers run with a collector attached.
TEST_P(PrinterFatalTest, Dies) {
  EXPECT_DEATH(PrintAnnotated(GetParam().body),
               HasSubstr(GetParam().message));
}

// Being at namespace scope, these can be used by the lambdas below without a capture.
const std::vector<std::string> kTwoArgs = {"a", "b"};
const std::map<std::string, std::string> kNoVars;

INSTANTIATE_TEST_SUITE_P(
    Errors, PrinterFatalTest,
    ::testing::Values(
        FatalCase{"RepeatedVariable",
                  [](Printer& p) { p.Emit({{"a", 1}, {"a", 2}}, "$a$"); },
                  "repeated variable in Emit() or WithVars() call: \"a\""},
        FatalCase{"UndefinedVariable", [](Printer& p) { p.Emit("$nope$"); },
                  "undefined variable: \"nope\""},
        FatalCase{"CallbackInWithVars",
                  [](Printer& p) { auto s = p.WithVars({{"cb", [] {}}}); },
                  "callback arguments are not permitted in this position"},
        FatalCase{"RecursiveCallback",
                  [](Printer& p) {
                    // The inner Emit() finds `cb` in the definitions of the outer call, whose
                    // callback is still running; without the check this would recurse without end.
                    p.Emit({{"cb", [&] { p.Emit("$cb$"); }}}, "$cb$");
                  },
                  "recursive call encountered while evaluating \"cb\""},
        FatalCase{"CallbackWithSpaces",
                  [](Printer& p) { p.Emit({{"cb", [] {}}}, "$ cb$"); },
                  "substitution that resolves to callback cannot contain "
                  "whitespace"},
        FatalCase{"WrongNumberOfDelimiters",
                  [](Printer& p) { p.Emit("a$"); },
                  "wrong number of variable delimiters"},
        FatalCase{"UnclosedName", [](Printer& p) { p.Emit("a $b\n"); },
                  "unclosed variable name: `b`"},
        FatalCase{"EmptyName", [](Printer& p) { p.Emit("$ $"); },
                  "unexpected empty variable"},
        FatalCase{"MismatchedMarkers",
                  [](Printer& p) {
                    // Both names have records, so the mismatch between the markers is the only
                    // error. In the next row `a` is a plain variable without a record, which is
                    // not enough for a marker.
                    p.Emit({Sub("a", "").AnnotatedAs(AnnotationRecord("f")),
                            Sub("b", "").AnnotatedAs(AnnotationRecord("f"))},
                           "$_start$a$x$_end$b$");
                  },
                  "_start and _end variables must match, but got a and b, "
                  "respectively"},
        FatalCase{"UndefinedAnnotation",
                  [](Printer& p) { p.Emit({{"a", ""}}, "$_start$a$x$_end$a$"); },
                  "undefined annotation variable: \"a\""},
        FatalCase{"UnclosedStart",
                  [](Printer& p) {
                    p.Emit({Sub("a", "").AnnotatedAs(AnnotationRecord("f"))},
                           "$_start$a$x");
                  },
                  "annotation range was not closed; expected $_end$a$"},
        FatalCase{"UnusedArgs",
                  [](Printer& p) { p.PrintPositional(kTwoArgs, kNoVars, "$1$"); },
                  "unused args: $1$"},
        FatalCase{"ArgOutOfBounds",
                  [](Printer& p) {
                    // Two arguments are given, so the first two references are valid and the third
                    // is the one that fails. The message writes it with a brace although the
                    // format does not.
                    p.PrintPositional(kTwoArgs, kNoVars, "$1$$2$$3$");
                  },
                  "annotation ${3$ is out of bounds"},
        FatalCase{"ArgOutOfOrder",
                  [](Printer& p) { p.PrintPositional(kTwoArgs, kNoVars, "$2$$1$"); },
                  "annotation arg must be in correct order as given; expected "
                  "${1$ but got ${2$"},
        FatalCase{"TwoDigitArg",
                  [](Printer& p) { p.PrintPositional(kTwoArgs, kNoVars, "$12$"); },
                  "expected single-digit variable"},
        FatalCase{"BraceWithoutDigit",
                  [](Printer& p) { p.PrintPositional(kTwoArgs, kNoVars, "${x$"); },
                  "expected digit after {"},
        FatalCase{"UnexpectedBraceEnd",
                  [](Printer& p) {
                    // Both arguments are consumed first, so the stray `$}$` is reported and not an
                    // unused argument.
                    p.PrintPositional(kTwoArgs, kNoVars, "$1$$2$$}$");
                  },
                  "unexpected end of annotation"},
        FatalCase{"UnclosedBrace",
                  [](Printer& p) {
                    // `$2$` is printed inside the range opened by `${1$`, and the error appears
                    // when the format ends without `$}$`.
                    p.PrintPositional(kTwoArgs, kNoVars, "${1$$2$");
                  },
                  "annotation range was not closed; expected $}$: ${1$$2$"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
