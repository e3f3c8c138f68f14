/*
 * Drives the tokenizer over short texts and compares what it yields with literal expectations:
 * tokens, errors, positions, sorted comments and decoded values. Most lexing checks go through
 * `Lex`, which feeds the text from a `ChunkedInputStream`, applies a bit mask of options through
 * `Configure` and turns each token into a string with `Render`, so a table row can be read as
 * plain text. The same rows run again at several chunk sizes, and a result that changes with the
 * chunk size points to a fault at a buffer boundary. Comment sorting has a table and parameterized
 * test of its own, while the static conversion helpers are called directly on literal token text.
 */
#include "orvane/kestrium/io/tokenizer.h"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Collects errors as "line:column: message".
class RecordingErrorCollector : public ErrorCollector {
 public:
  // Formats the message into a new string during the call, so no view of `message` is kept.
  // `RecordWarning` is not overridden, so a warning would leave no trace in `errors`.
  void RecordError(int line, int column, absl::string_view message) override {
    errors.push_back(absl::StrCat(line, ":", column, ": ", message));
  }
  // In the order reported; the tables rely on that order when one text gives several errors.
  std::vector<std::string> errors;
};

// Hands out `text` in chunks of `chunk_size` bytes (0: all at once), with an
// empty chunk before each one, so that every token and comment crosses
// buffer boundaries somewhere and empty buffers are exercised.
class ChunkedInputStream : public ZeroCopyInputStream {
 public:
  // `text` is kept as a view, so its bytes must outlive the stream.
  ChunkedInputStream(absl::string_view text, int chunk_size)
      : text_(text), chunk_size_(chunk_size) {}

  // Alternates between an empty chunk and a data chunk, starting with an empty one. Five bytes at
  // chunk size 2 come out with sizes 0, 2, 0, 2, 0, 1, and the next call returns false.
  bool Next(const void** data, int* size) override {
    // Flipped before use: the initial false becomes true, which makes the very first buffer an
    // empty one.
    empty_next_ = !empty_next_;
    if (empty_next_) {
      *data = text_.data();
      *size = 0;
      // Nothing was lent, so after an empty chunk only `BackUp(0)` passes the check there.
      last_ = 0;
      // Once the text is used up, the empty turn itself reports the end, so no empty chunk follows
      // the last data.
      return position_ < text_.size();
    }
    if (position_ >= text_.size()) return false;
    size_t n = text_.size() - position_;
    // The test for a positive size keeps 0 from capping `n` at 0, which would hand out empty
    // chunks for ever without moving `position_`.
    if (chunk_size_ > 0 && n > static_cast<size_t>(chunk_size_)) {
      n = chunk_size_;
    }
    *data = text_.data() + position_;
    *size = static_cast<int>(n);
    position_ += n;
    last_ = n;
    return true;
  }
  // Returns the last `count` bytes of the latest data chunk, which a later data turn hands out
  // again. A larger count fails the test and leaves the position alone, since the assertion
  // returns from the function.
  void BackUp(int count) override {
    ASSERT_LE(static_cast<size_t>(count), last_);
    position_ -= count;
    // Only one non-zero backup is accepted per chunk; a second one fails the assertion until
    // `Next` lends more data.
    last_ = 0;
  }
  // Skipping is not supported: the position stays put and the caller is told that it failed.
  bool Skip(int count) override { return false; }
  // Bytes lent so far less those backed up; empty chunks add nothing.
  int64_t ByteCount() const override { return position_; }

 private:
  absl::string_view text_;
  int chunk_size_;
  size_t position_ = 0;
  // Size of the latest chunk that may still be backed up.
  size_t last_ = 0;
  bool empty_next_ = false;
};

// Token kinds as one letter, for compact expectations.
char KindLetter(Tokenizer::TokenKind kind) {
  // There is no `default`, so a compiler that checks enum switches can point out a kind added
  // without a letter. The letters must stay distinct, because the tables tell kinds apart by
  // nothing else: 'S' is a string, so a symbol is 'Y', and 'I' is an identifier, so an integer is
  // 'N'.
  switch (kind) {
    case Tokenizer::kStart:
      return '^';
    case Tokenizer::kEnd:
      return '$';
    case Tokenizer::kIdentifier:
      return 'I';
    case Tokenizer::kInteger:
      return 'N';
    case Tokenizer::kFloat:
      return 'F';
    case Tokenizer::kString:
      return 'S';
    case Tokenizer::kSymbol:
      return 'Y';
    case Tokenizer::kWhitespace:
      return 'W';
    case Tokenizer::kNewline:
      return 'L';
  }
  return '?';
}

// "I(foo)@0:0-3"
std::string Render(const Tokenizer::Token& token, bool with_position) {
  // `absl::StrCat` does not take a `char`, hence the one-byte string around the letter.
  std::string out = absl::StrCat(std::string(1, KindLetter(token.kind)), "(",
                                 token.text, ")");
  // Only the starting line is printed, while the end column belongs to the token's last line. A
  // newline token at column 2 therefore renders as `L(\n)@0:2-0`.
  if (with_position) {
    absl::StrAppend(&out, "@", token.line, ":", token.column, "-",
                    token.end_column);
  }
  return out;
}

// Bits to be combined with `|` in a table row. Each stands for a departure from the tokenizer's
// defaults, so `kNone` tests the defaults; `kNoSpaceAfterNumber` is the one that switches a
// default-true setting off.
enum Option : unsigned {
  kNone = 0,
  kFloatSuffix = 1 << 0,
  kShell = 1 << 1,
  kNoSpaceAfterNumber = 1 << 2,
  kMultiline = 1 << 3,
  kWhitespaceTokens = 1 << 4,
  kNewlineTokens = 1 << 5,
};

// Must run before the first `Next`, so that the whole text is read under the same options.
void Configure(unsigned options, Tokenizer* tokenizer) {
  tokenizer->SetAllowFloatSuffix(options & kFloatSuffix);
  if (options & kShell) tokenizer->SetCommentStyle(Tokenizer::kShellComments);
  tokenizer->SetRequireSpaceAfterNumber(!(options & kNoSpaceAfterNumber));
  tokenizer->SetAllowMultilineStrings(options & kMultiline);
  // Has to come before the newline setting. With `kNewlineTokens` alone this passes false, and
  // `set_report_whitespace(false)` also clears newline reporting; in the other order the newline
  // tokens would be lost.
  tokenizer->set_report_whitespace(options & kWhitespaceTokens);
  if (options & kNewlineTokens) tokenizer->set_report_newlines(true);
}

// What one pass over a text produced, already rendered, so it holds no reference to the tokenizer
// or its stream.
struct Lexed {
  std::vector<std::string> tokens;  // Including the final kEnd token.
  std::vector<std::string> errors;
};

// Lexes the whole of `text` and returns its rendered tokens and errors. The tokenizer lives in an
// inner block, so its destructor has backed up the stream, through the check in `BackUp`, before
// the errors are copied.
Lexed Lex(absl::string_view text, unsigned options, int chunk_size,
          bool with_position) {
  ChunkedInputStream input(text, chunk_size);
  RecordingErrorCollector errors;
  Lexed result;
  {
    Tokenizer tokenizer(&input, &errors);
    Configure(options, &tokenizer);
    while (tokenizer.Next()) {
      result.tokens.push_back(Render(tokenizer.CurrentToken(), with_position));
      // A runaway tokenizer would otherwise fill memory.
      if (result.tokens.size() > text.size() + 1) break;
    }
    // `Next` returned false for the end token, so the loop did not store it; this adds the closing
    // `$()`.
    result.tokens.push_back(Render(tokenizer.CurrentToken(), with_position));
  }
  result.errors = errors.errors;
  return result;
}

// ============================================================================
// Token tables, run at several chunk sizes.

struct LexCase {
  // Becomes part of the test name, so it must be unique in the table and hold only letters, digits
  // or underscores.
  const char* name;
  absl::string_view text;
  // A combination of `Option` bits.
  unsigned options;
  std::vector<std::string> tokens;
  std::vector<std::string> errors;
};

// Lexing goes on after an error, so rows with errors still list a full set of tokens. The error
// position is where the problem was noticed, which need not be the token's start: in "0x1.5" it is
// column 3, at the '.', and the rest comes back as a separate `.5`. An unterminated block comment
// gives two errors, first the end of input at 2:0 and then the start of the comment at 1:2. Texts
// with zero bytes carry an explicit length, because a view made from a bare literal would stop at
// the first one.
const LexCase kLexCases[] = {
    // Plain kinds.
    {"Kinds", "foo _x9 123 0x1F 017 1.5 .5 1. 1e5 1E-5 1.e+3 'a' \"b\" + \x7f",
     kNone,
     {"I(foo)", "I(_x9)", "N(123)", "N(0x1F)", "N(017)", "F(1.5)", "F(.5)",
      "F(1.)", "F(1e5)", "F(1E-5)", "F(1.e+3)", "S('a')", "S(\"b\")", "Y(+)",
      "Y(\x7f)", "$()"},
     {}},
    {"DotAlone", "a . b", kNone, {"I(a)", "Y(.)", "I(b)", "$()"}, {}},

    // Numbers glued to identifiers and to each other.
    {"IdentifierThenDecimalPoint",
     "foo.5",
     kNone,
     {"I(foo)", "F(.5)", "$()"},
     {"0:3: Need space between identifier and decimal point."}},
    {"IdentifierSpaceDecimalPoint", "foo .5", kNone,
     {"I(foo)", "F(.5)", "$()"}, {}},
    {"NumberThenIdentifier",
     "123abc",
     kNone,
     {"N(123)", "I(abc)", "$()"},
     {"0:3: Need space between number and identifier."}},
    {"NumberThenIdentifierAllowed", "123abc", kNoSpaceAfterNumber,
     {"N(123)", "I(abc)", "$()"}, {}},
    {"HexWithoutDigits",
     "0x",
     kNone,
     {"N(0x)", "$()"},
     {"0:2: \"0x\" must be followed by hex digits."}},
    {"OctalWithNine",
     "089",
     kNone,
     {"N(089)", "$()"},
     {"0:1: Numbers starting with leading zero must be in octal."}},
    {"SecondDecimalPoint",
     "1.5.3",
     kNone,
     {"F(1.5)", "F(.3)", "$()"},
     {"0:3: Already saw decimal point or exponent; can't have another one."}},
    {"HexWithDecimalPoint",
     "0x1.5",
     kNone,
     {"N(0x1)", "F(.5)", "$()"},
     {"0:3: Hex and octal numbers must be integers."}},
    {"OctalWithDecimalPoint",
     "017.5",
     kNone,
     {"N(017)", "F(.5)", "$()"},
     {"0:3: Hex and octal numbers must be integers."}},
    {"ExponentWithoutDigits",
     "1e 2e+",
     kNone,
     {"F(1e)", "F(2e+)", "$()"},
     {"0:2: \"e\" must be followed by exponent.",
      "0:6: \"e\" must be followed by exponent."}},
    {"SuffixNotAllowed",
     "1f",
     kNone,
     {"N(1)", "I(f)", "$()"},
     {"0:1: Need space between number and identifier."}},
    {"SuffixAllowed", "1f 1.5F 2e3f 0x1f", kFloatSuffix,
     {"F(1f)", "F(1.5F)", "F(2e3f)", "N(0x1f)", "$()"}, {}},

    // Bytes that are not tokens.
    {"ControlCharacters",
     "a\x01\x02\x03 b\x1f",
     kNone,
     {"I(a)", "I(b)", "$()"},
     {"0:1: Invalid control characters encountered in text.",
      "0:6: Invalid control characters encountered in text."}},
    {"ZeroBytes",
     absl::string_view("a\0\0b", 4),
     kNone,
     {"I(a)", "I(b)", "$()"},
     {"0:1: Invalid control characters encountered in text."}},
    {"NonAscii",
     "\xc3\xa9",
     kNone,
     {"Y(\xc3)", "Y(\xa9)", "$()"},
     {"0:0: Interpreting non ascii codepoint 195.",
      "0:1: Interpreting non ascii codepoint 169."}},

    // Strings.
    {"StringEscapes", R"('\a\b\f\n\r\t\v\\\?\'\"' "\1\12\x4\u00e9\U0010ffff")",
     kNone,
     {R"(S('\a\b\f\n\r\t\v\\\?\'\"'))", R"(S("\1\12\x4\u00e9\U0010ffff"))",
      "$()"},
     {}},
    {"OtherQuoteInside", R"("it's" 'say "hi"')", kNone,
     {R"(S("it's"))", R"(S('say "hi"'))", "$()"}, {}},
    {"UnterminatedString",
     "\"abc",
     kNone,
     {"S(\"abc)", "$()"},
     {"0:4: Unexpected end of string."}},
    {"NewlineInString",
     "\"a\nb",
     kNone,
     {"S(\"a)", "I(b)", "$()"},
     {"0:2: Multiline strings are not allowed. Did you miss a \"?."}},
    {"MultilineString", "\"a\nb\" c", kMultiline,
     {"S(\"a\nb\")", "I(c)", "$()"}, {}},
    {"BadEscapes",
     R"('\q' '\x' '\u12' '\U00200000' '\U00110000')",
     kNone,
     {R"(S('\q'))", R"(S('\x'))", R"(S('\u12'))", R"(S('\U00200000'))",
      R"(S('\U00110000'))", "$()"},
     {"0:2: Invalid escape sequence in string literal.",
      "0:8: Expected hex digits for escape sequence.",
      "0:15: Expected four hex digits for \\u escape sequence.",
      "0:22: Expected eight hex digits up to 10ffff for \\U escape sequence"}},

    // Comments.
    {"Comments", "a // line\nb /* block\n */ c /**/d//", kNone,
     {"I(a)", "I(b)", "I(c)", "I(d)", "$()"}, {}},
    {"LoneSlash", "a / b/c", kNone,
     {"I(a)", "Y(/)", "I(b)", "Y(/)", "I(c)", "$()"}, {}},
    {"NestedBlockComment",
     "/* a /* b */ c",
     kNone,
     {"I(c)", "$()"},
     {"0:6: \"/*\" inside block comment.  Block comments cannot be nested."}},
    {"UnterminatedBlockComment",
     "x\n  /* abc\n",
     kNone,
     {"I(x)", "$()"},
     {"2:0: End-of-file inside block comment.", "1:2:   Comment started here."}},
    {"ZeroByteInBlockComment", absl::string_view("/* \0 */x", 8), kNone,
     {"I(x)", "$()"}, {}},
    {"ShellComments", "a # c // d\n/b//", kShell,
     {"I(a)", "Y(/)", "I(b)", "Y(/)", "Y(/)", "$()"}, {}},

    // Whitespace and newline tokens.
    {"WhitespaceTokens", " a \n\t b", kWhitespaceTokens,
     {"W( )", "I(a)", "W( \n\t )", "I(b)", "$()"}, {}},
    {"NewlineTokens", "a \n\n\tb\n", kNewlineTokens,
     {"I(a)", "W( )", "L(\n)", "L(\n)", "W(\t)", "I(b)", "L(\n)", "$()"}, {}},
};

// The parameter pairs a table row with a chunk size.
class LexTest
    : public ::testing::TestWithParam<std::tuple<LexCase, int>> {};

// Both lists must match in length and order, so a row with no errors listed also fails on an
// unexpected one.
TEST_P(LexTest, TokensAndErrors) {
  const LexCase& c = std::get<0>(GetParam());
  const Lexed lexed = Lex(c.text, c.options, std::get<1>(GetParam()),
                          /*with_position=*/false);
  EXPECT_THAT(lexed.tokens, ElementsAreArray(c.tokens));
  EXPECT_THAT(lexed.errors, ElementsAreArray(c.errors));
}

// Runs each row at each chunk size. Size 0 delivers the text whole, and size 1 puts a buffer
// boundary between any two bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, LexTest,
    ::testing::Combine(::testing::ValuesIn(kLexCases),
                       ::testing::Values(0, 1, 2, 3)),
    [](const ::testing::TestParamInfo<LexTest::ParamType>& info) {
      // Yields names such as `Kinds_Chunk0`, so a failure shows the row and the chunk size at
      // once.
      return absl::StrCat(std::get<0>(info.param).name, "_Chunk",
                          std::get<1>(info.param));
    });

// ============================================================================
// Positions

struct PositionCase {
  absl::string_view text;
  unsigned options;
  std::vector<std::string> tokens;
};

// Only tokens are compared here, so the errors that non-ASCII bytes cause are not looked at. A tab
// that already stands on a multiple of 8 still moves on: after "abcdefgh" it goes from column 8 to
// 16. Inside a string it counts the same way: the quote ends at 1, the tab at 8 and the closing
// quote at 9, which gives `0-9`.
TEST(TokenizerTest, Positions) {
  const PositionCase cases[] = {
      // A tab moves to the next multiple of 8.
      {"abc\tb", kNone, {"I(abc)@0:0-3", "I(b)@0:8-9", "$()@0:9-9"}},
      {"abcdefgh\tb\t", kNone,
       {"I(abcdefgh)@0:0-8", "I(b)@0:16-17", "$()@0:24-24"}},
      {"\"\t\"x", kNone, {"S(\"\t\")@0:0-9", "I(x)@0:9-10", "$()@0:10-10"}},
      // Lines count from zero; the end token stands after the last byte.
      {"a\n  bc\n", kNone, {"I(a)@0:0-1", "I(bc)@1:2-4", "$()@2:0-0"}},
      // Multi-byte UTF-8 counts one column per byte.
      {"\xc3\xa9x", kNone, {"Y(\xc3)@0:0-1", "Y(\xa9)@0:1-2", "I(x)@0:2-3",
                           "$()@0:3-3"}},
      {"a / b", kNone, {"I(a)@0:0-1", "Y(/)@0:2-3", "I(b)@0:4-5", "$()@0:5-5"}},
      {"a// c\t", kNone, {"I(a)@0:0-1", "$()@0:8-8"}},
      {"a \n", kNewlineTokens,
       {"I(a)@0:0-1", "W( )@0:1-2", "L(\n)@0:2-0", "$()@1:0-0"}},
  };
  for (const PositionCase& c : cases) {
    for (int chunk : {0, 1}) {
      SCOPED_TRACE(absl::StrCat("text: \"", c.text, "\" chunk ", chunk));
      EXPECT_THAT(Lex(c.text, c.options, chunk, /*with_position=*/true).tokens,
                  ElementsAreArray(c.tokens));
    }
  }
}

// had_errors() reports every kind of error, including the one recorded at a
// position of its own ("foo.5"), and stays set.
TEST(TokenizerTest, HadErrorsFollowsReportedErrors) {
  struct Case {
    const char* text;
    bool had_errors;
  };
  const Case cases[] = {
      {"foo bar 12 \"ok\"", false}, {"foo.5", true}, {"0x", true},
      {"\"unterminated", true},      {"/* open", true}, {"08", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ArrayInputStream input(c.text, static_cast<int>(strlen(c.text)));
    RecordingErrorCollector errors;
    Tokenizer tokenizer(&input, &errors);
    // The constructor has already read a buffer, yet nothing may be reported before the first
    // `Next`.
    EXPECT_FALSE(tokenizer.had_errors());
    while (tokenizer.Next()) {
    }
    EXPECT_EQ(tokenizer.had_errors(), c.had_errors);
    // Ties the flag to the collector in both directions: set if and only if something was
    // recorded.
    EXPECT_EQ(tokenizer.had_errors(), !errors.errors.empty());
  }
}

TEST(TokenizerTest, PreviousTokenAndRepeatedEnd) {
  ArrayInputStream input("a b", 3);
  RecordingErrorCollector errors;
  Tokenizer tokenizer(&input, &errors);
  EXPECT_EQ(tokenizer.CurrentToken().kind, Tokenizer::kStart);

  ASSERT_TRUE(tokenizer.Next());
  ASSERT_TRUE(tokenizer.Next());
  EXPECT_EQ(tokenizer.PreviousToken().text, "a");
  EXPECT_EQ(tokenizer.CurrentToken().text, "b");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(tokenizer.Next());
    EXPECT_EQ(tokenizer.CurrentToken().kind, Tokenizer::kEnd);
  }
  // Each `Next` moves the current token to the previous one, even at the end. After the first
  // false the previous token is still "b"; from the second on it is the end token.
  EXPECT_EQ(tokenizer.PreviousToken().kind, Tokenizer::kEnd);
}

TEST(TokenizerTest, DestructorBacksUpToLastConsumedByte) {
  // The tokenizer looks one byte ahead; that byte is not consumed.
  for (int block : {-1, 2}) {
    ArrayInputStream input("foo bar baz", 11, block);
    RecordingErrorCollector errors;
    {
      Tokenizer tokenizer(&input, &errors);
      ASSERT_TRUE(tokenizer.Next());
      ASSERT_TRUE(tokenizer.Next());
      EXPECT_EQ(tokenizer.CurrentToken().text, "bar");
    }
    // "foo bar" is 7 bytes long. The count is read after the inner block because the backup
    // happens in the destructor; before it, the stream would still count bytes that were lent but
    // not consumed.
    EXPECT_EQ(input.ByteCount(), 7) << "block " << block;
  }
}

// Newline reporting cannot be on without whitespace reporting. Turning whitespace off clears both,
// and turning it back on does not restore newlines, since the setter combines the old value with
// `&=` and so can only clear it.
TEST(TokenizerTest, OptionCoupling) {
  ArrayInputStream input("", 0);
  RecordingErrorCollector errors;
  Tokenizer tokenizer(&input, &errors);
  tokenizer.set_report_newlines(true);
  EXPECT_TRUE(tokenizer.report_whitespace());
  tokenizer.set_report_whitespace(false);
  EXPECT_FALSE(tokenizer.report_newlines());
  tokenizer.set_report_whitespace(true);
  EXPECT_FALSE(tokenizer.report_newlines());
}

// ============================================================================
// Comments

struct CommentCase {
  const char* name;
  absl::string_view text;
  // NextWithComments is called until the current token is `after`, then
  // once more; that call's comments are checked.
  absl::string_view after;
  // This and the next two fields are the expected comment texts; an empty value means that the
  // target ends up empty.
  absl::string_view trailing;
  std::vector<std::string> detached;
  absl::string_view leading;
  // Text of the token that the checked call should reach. Empty means end of input, and the call
  // must then return false.
  absl::string_view next;
};

const CommentCase kCommentCases[] = {
    {"AllThree", "a; // t\n// d1\n\n// l\nb", ";", " t\n", {" d1\n"}, " l\n",
     "b"},
    {"BlockBetweenTokensOnOneLine", "a /* c */ b", "a", "", {" c "}, "", "b"},
    {"LineAfterTrailingLine", "a // t\n// n\nb", "a", " t\n", {}, " n\n", "b"},
    {"BlockThenLineComment", "a /* t */ // x\nb", "a", " t ", {}, " x\n",
     "b"},
    {"AfterMultiLineTrailing", "a /* t\n */ b", "a", "", {" t\n"}, "", "b"},
    {"TrailingBlock", "a; /* t */\nb", ";", " t ", {}, "", "b"},
    {"LineCommentsJoin", "a\n// l1\n// l2\nb", "a", "", {}, " l1\n l2\n", "b"},
    {"BlockContinuationLines", "a\n/* x\n * y\n   z */\nb", "a", "", {},
     " x\n y\nz ", "b"},
    {"BlockEndingOnOwnLine", "a\n/* x\n */\nb", "a", "", {}, " x\n", "b"},
    {"SeveralDetached", "a\n\n// d1\n\n/* d2 */\n\n// l\nb", "a", "",
     {" d1\n", " d2 "}, " l\n", "b"},
    {"BeforeClosingBraceTrails", "a\n// c\n}", "a", " c\n", {}, "", "}"},
    {"BeforeClosingBraceDetached", "a\n\n// c\n)", "a", "", {" c\n"}, "", ")"},
    {"AtEndOfInput", "a\n\n// c\n", "a", "", {" c\n"}, "", ""},
    {"NoComments", "a b", "a", "", {}, "", "b"},
    {"ShellStyle", "a # t\n# l\nb", "a", " t\n", {}, " l\n", "b"},
    {"FirstTokenLeading", "// l\nfoo", "", "", {}, " l\n", "foo"},
    {"FirstTokenDetached", "// d\n\nfoo", "", "", {" d\n"}, "", "foo"},
};

class CommentTest : public ::testing::TestWithParam<std::tuple<CommentCase, int>> {};

TEST_P(CommentTest, Sorts) {
  const CommentCase& c = std::get<0>(GetParam());
  ChunkedInputStream input(c.text, std::get<1>(GetParam()));
  RecordingErrorCollector errors;
  Tokenizer tokenizer(&input, &errors);
  // Rows have no option field; a '#' anywhere in the text selects shell comments, so a row meant
  // for C++ comments must not contain one.
  if (absl::StrContains(c.text, '#')) {
    tokenizer.SetCommentStyle(Tokenizer::kShellComments);
  }
  // The targets start out filled, so a call that leaves one uncleared shows up as "stale" in the
  // comparison.
  std::string trailing = "stale";
  std::vector<std::string> detached = {"stale"};
  std::string leading = "stale";
  if (!c.after.empty()) {
    // Stops at the first token whose text equals `after`, so that text must not occur earlier in
    // the row. If it never occurs, the assertion ends the test when the input runs out, where the
    // loop would otherwise spin on the end token.
    while (tokenizer.CurrentToken().text != c.after) {
      ASSERT_TRUE(tokenizer.NextWithComments(nullptr, nullptr, nullptr));
    }
  }
  const bool more = tokenizer.NextWithComments(&trailing, &detached, &leading);
  EXPECT_EQ(more, !c.next.empty());
  EXPECT_EQ(tokenizer.CurrentToken().text, c.next);
  EXPECT_EQ(trailing, c.trailing);
  EXPECT_THAT(detached, ElementsAreArray(c.detached));
  EXPECT_EQ(leading, c.leading);
  EXPECT_THAT(errors.errors, IsEmpty());
}

// Two sizes suffice to compare reading the text whole with a buffer boundary at each byte.
INSTANTIATE_TEST_SUITE_P(
    Table, CommentTest,
    ::testing::Combine(::testing::ValuesIn(kCommentCases),
                       ::testing::Values(0, 1)),
    [](const ::testing::TestParamInfo<CommentTest::ParamType>& info) {
      return absl::StrCat(std::get<0>(info.param).name, "_Chunk",
                          std::get<1>(info.param));
    });

// `NextWithComments` must consume a '/' to learn whether a comment starts there. When none does,
// the slash is itself the next token, with its own position and with "a" still as the previous
// token, and `b` has to wait for another call.
TEST(TokenizerCommentTest, LoneSlashReturnsAtOnceAndKeepsPreviousToken) {
  ArrayInputStream input("a /b", 4);
  RecordingErrorCollector errors;
  Tokenizer tokenizer(&input, &errors);
  ASSERT_TRUE(tokenizer.NextWithComments(nullptr, nullptr, nullptr));
  ASSERT_TRUE(tokenizer.NextWithComments(nullptr, nullptr, nullptr));
  EXPECT_EQ(Render(tokenizer.CurrentToken(), true), "Y(/)@0:2-3");
  EXPECT_EQ(tokenizer.PreviousToken().text, "a");
  ASSERT_TRUE(tokenizer.NextWithComments(nullptr, nullptr, nullptr));
  EXPECT_EQ(tokenizer.CurrentToken().text, "b");
  EXPECT_EQ(tokenizer.PreviousToken().text, "/");
}

TEST(TokenizerCommentTest, ByteOrderMark) {
  {
    // The literal is split because a hex escape takes as many hex digits as follow it, and the 'f'
    // of "foo" would become part of `\xBF`. The mark is skipped but its three bytes still count as
    // columns, so `foo` starts at 3.
    ArrayInputStream input("\xEF\xBB\xBF" "foo", 6);
    RecordingErrorCollector errors;
    Tokenizer tokenizer(&input, &errors);
    ASSERT_TRUE(tokenizer.NextWithComments(nullptr, nullptr, nullptr));
    EXPECT_EQ(Render(tokenizer.CurrentToken(), true), "I(foo)@0:3-6");
    EXPECT_THAT(errors.errors, IsEmpty());
  }
  struct Case {
    absl::string_view text;
    int column;
  };
  // The column is that of the first byte that fails to continue the mark: 1 after a lone 0xEF, 2
  // after 0xEF 0xBB. The first text holds a zero byte and so needs an explicit length.
  const Case cases[] = {{absl::string_view("\xEF\x00x", 3), 1},
                        {"\xEF\xBBx", 2},
                        {"\xEF", 1}};
  for (const Case& c : cases) {
    ArrayInputStream input(c.text.data(), static_cast<int>(c.text.size()), 1);
    RecordingErrorCollector errors;
    Tokenizer tokenizer(&input, &errors);
    EXPECT_FALSE(tokenizer.NextWithComments(nullptr, nullptr, nullptr));
    EXPECT_EQ(tokenizer.CurrentToken().kind, Tokenizer::kEnd);
    EXPECT_THAT(errors.errors,
                ElementsAre(absl::StrCat(
                    "0:", c.column,
                    ": Kest file starts with 0xEF but not UTF-8 BOM. Only "
                    "UTF-8 is accepted for kest file.")));
  }
}

// ============================================================================
// Converting token text

TEST(TokenizerParseTest, ParseInteger) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    absl::string_view text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  // The decimal rows around 2^64 overflow at different steps. For ...616 the product
  // 1844674407370955161 * 10 still fits and adding 6 overflows, while for ...620 the
  // multiplication itself does. Rows with many leading zeros show that the number of digits alone
  // must not decide. In octal, 1 and 21 sevens make 1 + 63 = 64 bits, the largest value that fits.
  const Case cases[] = {
      {"0", kMax, true, 0},
      {"123", kMax, true, 123},
      {"0x1F", kMax, true, 31},
      {"0XaBc", kMax, true, 0xabc},
      {"017", kMax, true, 15},
      {"0000000000000000000000001", kMax, true, 1},
      {"0x0000000000000000000000001", kMax, true, 1},
      {"18446744073709551615", kMax, true, kMax},
      {"18446744073709551616", kMax, false, 0},
      {"18446744073709551620", kMax, false, 0},
      {"99999999999999999999", kMax, false, 0},
      {"0xffffffffffffffff", kMax, true, kMax},
      {"0x10000000000000000", kMax, false, 0},
      {"01777777777777777777777", kMax, true, kMax},
      {"02000000000000000000000", kMax, false, 0},
      {"2147483647", 2147483647, true, 2147483647},
      {"2147483648", 2147483647, false, 0},
      {"089", kMax, false, 0},
      {"0x", kMax, false, 0},
      {"", kMax, false, 0},
      {"12a", kMax, false, 0},
      {"-1", kMax, false, 0},
  };
  for (const Case& c : cases) {
    // A marker that no row expects as its value, so a failed parse that still wrote to the output
    // is noticed.
    uint64_t value = 777;
    EXPECT_EQ(Tokenizer::ParseInteger(c.text, c.max, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 777) << c.text;
  }
}

TEST(TokenizerParseTest, ParseFloat) {
  struct Case {
    absl::string_view text;
    bool ok;
    double value;
  };
  // Rejected texts have an expected value too: the number read before the offending character is
  // still stored, so "1x" returns false and gives 1. `ParseFloat` returns that same value with no
  // sign of the failure. A value too large for a double becomes infinity and counts as success.
  const Case cases[] = {
      {"1.5", true, 1.5},       {".5", true, 0.5},      {"1.", true, 1.0},
      {"1e3", true, 1000.0},    {"1E-3", true, 1e-3},   {"1e", true, 1.0},
      {"1e+", true, 1.0},       {"2.5f", true, 2.5},    {"1F", true, 1.0},
      {"1e400", true, HUGE_VAL}, {"1x", false, 1.0},    {"-1.5", false, -1.5},
      {"", false, 0.0},         {"1ff", false, 1.0},
  };
  for (const Case& c : cases) {
    double value = 0;
    EXPECT_EQ(Tokenizer::TryParseFloat(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(Tokenizer::ParseFloat(c.text), c.value) << c.text;
  }
  // The text is read only within its bounds.
  const char digits[] = {'1', '.', '5', '7'};
  // The array has no terminating zero, and reading one byte too many would give 1.57.
  EXPECT_EQ(Tokenizer::ParseFloat(absl::string_view(digits, 3)), 1.5);
}

TEST(TokenizerParseTest, ParseStringAppend) {
  struct Case {
    absl::string_view text;
    absl::string_view expected;
  };
  const Case cases[] = {
      {R"("hello")", "hello"},
      {R"('it''s')", "it''s"},  // Only the last quote is dropped.
      {R"("\a\b\f\n\r\t\v\\\?\'\"")", "\a\b\f\n\r\t\v\\?'\""},
      {R"("\q")", "?"},
      {R"("\0\12\101\1234\777")", absl::string_view("\0\n\101S4\xff", 6)},
      {R"("\x\x4\x41\x414\X7e")", absl::string_view("\0\x04\x41\x41\x34~", 6)},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xed\xa0\xbd"},
      {R"("\ude00\ud83d")", "\xed\xb8\x80\xed\xa0\xbd"},
      {R"("\ud83dx\ude00")", "\xed\xa0\xbdx\xed\xb8\x80"},
      {R"("\U0001F600\U0010ffff")", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {R"("\U00110000")", R"(\U00110000)"},
      {R"("\u12")", "u12"},
      {R"("\U1234")", "U1234"},
      // Unterminated texts, as returned after an error.
      {R"("abc)", "abc"},
      {R"("abc\)", "abc\\"},
      {R"("abc\")", "abc\""},
      {R"(")", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The prefix shows that decoding appends and keeps what the string already held.
    std::string out = "pre:";
    Tokenizer::ParseStringAppend(c.text, &out);
    EXPECT_EQ(out, absl::StrCat("pre:", c.expected)) << c.text;
    EXPECT_EQ(Tokenizer::ParseString(c.text), c.expected) << c.text;
  }
}

TEST(TokenizerParseTest, ParseStringReadsOnlyTheGivenBytes) {
  // Escapes that would read on past the text are cut at its end, whatever
  // bytes follow it in memory.
  const std::string memory = R"("\u00e9\x41\101"tail)";
  struct Case {
    size_t length;
    absl::string_view expected;
  };
  const Case cases[] = {
      {2, "\\"},
      {4, "u0"},
      {7, "\xc3\xa9"},
      {9, absl::string_view("\xc3\xa9\0", 3)},
      {10, "\xc3\xa9\x04"},
      {11, "\xc3\xa9\x41"},
      {12, "\xc3\xa9\x41\\"},
      {13, "\xc3\xa9\x41\x01"},
  };
  for (const Case& c : cases) {
    // A heap copy of exactly `length` bytes lets AddressSanitizer catch any
    // read past the end.
    std::vector<char> bytes(memory.begin(), memory.begin() + c.length);
    EXPECT_EQ(Tokenizer::ParseString(absl::string_view(bytes.data(), c.length)),
              c.expected)
        << memory.substr(0, c.length);
  }
}

// Only ASCII letters count, so the UTF-8 bytes of an accented letter are refused, and a dotted
// name is not a single identifier.
TEST(TokenizerParseTest, IsIdentifier) {
  EXPECT_TRUE(Tokenizer::IsIdentifier("foo"));
  EXPECT_TRUE(Tokenizer::IsIdentifier("_"));
  EXPECT_TRUE(Tokenizer::IsIdentifier("Foo_9"));
  EXPECT_FALSE(Tokenizer::IsIdentifier(""));
  EXPECT_FALSE(Tokenizer::IsIdentifier("9foo"));
  EXPECT_FALSE(Tokenizer::IsIdentifier("foo.bar"));
  EXPECT_FALSE(Tokenizer::IsIdentifier("f\xc3\xa9"));
}

TEST(TokenizerParseTest, TokensParseBack) {
  // Every string token decodes to what the escapes say, whatever the
  // quote and however the input is chunked.
  const absl::string_view text = R"(42 0x2A 052 4.2e1 "a\"b" 'c\'d')";
  for (int chunk : {0, 1}) {
    ChunkedInputStream input(text, chunk);
    RecordingErrorCollector errors;
    Tokenizer tokenizer(&input, &errors);
    std::vector<std::string> values;
    while (tokenizer.Next()) {
      const Tokenizer::Token& token = tokenizer.CurrentToken();
      uint64_t n = 0;
      switch (token.kind) {
        case Tokenizer::kInteger:
          // With the largest limit, only malformed text or a value beyond 64 bits could fail here.
          ASSERT_TRUE(Tokenizer::ParseInteger(token.text, UINT64_MAX, &n));
          values.push_back(absl::StrCat(n));
          break;
        case Tokenizer::kFloat:
          values.push_back(absl::StrCat(Tokenizer::ParseFloat(token.text)));
          break;
        case Tokenizer::kString:
          values.push_back(Tokenizer::ParseString(token.text));
          break;
        default:
          // The end token does not arrive here, since `Next` returns false for it; any other kind
          // means the text was split wrongly.
          FAIL() << token.text;
      }
    }
    EXPECT_THAT(values, ElementsAre("42", "42", "42", "42", "a\"b", "c'd"));
    EXPECT_THAT(errors.errors, IsEmpty());
  }
}

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
