// The lexer of the schema language and the text format.
//
// `Tokenizer` turns the bytes of a `ZeroCopyInputStream` into tokens:
// identifiers, integers, floats, quoted strings and single-byte symbols. It
// tracks zero-based line and column numbers (a tab advances the column to the
// next multiple of 8), reports lexical errors to an `ErrorCollector` and keeps
// going after each one, so that a single pass finds as many problems as it
// can. `NextWithComments` also collects the comments around each token and
// decides which ones trail the previous token, lead the next one, or stand
// detached between them.
//
// The schema parser uses the default options; the text-format parser selects
// shell-style comments and allows an `f` suffix on floats:
//
//   io::ArrayInputStream input(text.data(), text.size());
//   MyErrorCollector errors;
//   io::Tokenizer tokenizer(&input, &errors);
//   while (tokenizer.Next()) {
//     const io::Tokenizer::Token& token = tokenizer.CurrentToken();
//     ...
//   }
//
// The static helpers `ParseInteger`, `ParseFloat` and `ParseStringAppend`
// convert the text of a token into its value.
//
// Thread safety: a `Tokenizer` is a single-thread object. The static helpers
// are reentrant.

#ifndef ORVANE_KESTRIUM_IO_TOKENIZER_H_
#define ORVANE_KESTRIUM_IO_TOKENIZER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace io {

// ============================================================================
// ErrorCollector

// Receives the problems found while reading text. Lines and columns are zero
// based. The tokenizer only calls `RecordError`; parsers built on it may also
// report warnings.
class KESTRIUM_EXPORT ErrorCollector {
 public:
  ErrorCollector() = default;
  virtual ~ErrorCollector();

  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

  // Records an error at the given position.
  virtual void RecordError(int line, int column, absl::string_view message) = 0;

  // Records a warning at the given position. The default ignores it.
  virtual void RecordWarning(int /*line*/, int /*column*/,
                             absl::string_view /*message*/) {}
};

// ============================================================================
// Tokenizer

// Reads tokens from a stream. See the file comment for an example.
//
// Both the stream and the error collector are borrowed and must outlive the
// tokenizer. On destruction the tokenizer backs the stream up, so that it
// stands just after the last byte the tokenizer consumed.
class KESTRIUM_EXPORT Tokenizer {
 public:
  // What a token is. The numbering is part of the interface.
  enum TokenKind {
    kStart = 0,       // Before the first call of `Next`; never returned.
    kEnd = 1,         // End of input; the text is empty.
    kIdentifier = 2,  // A letter or '_' followed by letters, digits and '_'.
    kInteger = 3,     // Decimal, octal (leading 0) or hex (0x / 0X) digits.
                      // May be too large for any integer type; check with
                      // `ParseInteger`.
    kFloat = 4,       // A number with a decimal point, an exponent or (when
                      // allowed) an 'f' / 'F' suffix.
    kString = 5,      // A quoted string. The text keeps the quotes and the
                      // escapes; decode it with `ParseStringAppend`.
    kSymbol = 6,      // Any other single byte, such as '{' or '='.
    kWhitespace = 7,  // A run of whitespace; only with `report_whitespace`.
    kNewline = 8,     // One '\n'; only with `report_newlines`.
  };
  // The same enumeration under the name some callers use.
  using TokenType = TokenKind;

  // A token and where it stands in the input.
  struct Token {
    TokenKind kind = kStart;
    // The exact bytes of the token as they appear in the input.
    std::string text;
    // Zero-based position of the first byte, and the column just after the
    // last one (on the token's last line: 0 for a `kNewline` token). Only a
    // `kNewline` token, or a string when multi-line strings are allowed,
    // spans lines.
    int line = 0;
    int column = 0;
    int end_column = 0;
  };

  // Which bytes start a comment.
  enum CommentStyle {
    // "// line" and "/* block */" comments; a lone '/' is a symbol.
    kCppComments,
    // "# line" comments only; '/' is always a symbol.
    kShellComments,
  };

  // Creates a tokenizer over `input` that reports to `error_collector`;
  // neither may be null. Reads the first buffer of `input`; nothing is
  // reported before the first `Next`.
  Tokenizer(ZeroCopyInputStream* input, ErrorCollector* error_collector);
  ~Tokenizer();

  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The token read by the last `Next`, or a `kStart` token before the first.
  // The reference stays valid for the tokenizer's life; the token it refers
  // to is overwritten by each `Next`.
  const Token& CurrentToken() const { return current_; }

  // The token before the current one. Meaningful after the first `Next`;
  // the same reference rules apply.
  const Token& PreviousToken() const { return previous_; }

  // Reads the next token into `CurrentToken()`, moving the old one to
  // `PreviousToken()`. Returns false at the end of the input (the current
  // token is then `kEnd`); every later call returns false again. A stream
  // read failure counts as the end of the input.
  bool Next();

  // Like `Next`, and also sorts the comments between the current token and
  // the next one:
  //
  //   - `prev_trailing_comments` receives a comment that starts on the line
  //     of the current token;
  //   - `next_leading_comments` receives the comment block that ends on the
  //     line just before the next token (or on its line);
  //   - `detached_comments` receives, in order, the comment blocks in
  //     between that belong to neither (blocks are separated by blank lines).
  //
  // For example, reading after the ';' in
  //
  //   a;  // trailing for a
  //   // detached
  //
  //   // leading for b
  //   b
  //
  // fills all three. The text of a comment excludes its "//" or "/*" and
  // "*/", and a block comment loses the leading blanks and one '*' of each
  // continuation line. A comment directly before ')', '}' or ']' leads
  // nothing. Any pointer may be null; each non-null target is cleared first.
  //
  // On the first call, a UTF-8 byte-order mark at the start of the input is
  // skipped; input that starts with 0xEF but no complete mark is an error and
  // the result is false.
  bool NextWithComments(std::string* prev_trailing_comments,
                        std::vector<std::string>* detached_comments,
                        std::string* next_leading_comments);

  // True once the tokenizer has reported any error to its collector. Parsers
  // use it to fail a parse on lexical errors they did not see themselves.
  bool had_errors() const { return had_errors_; }

  // --------------------------------------------------------------------------
  // Converting token text

  // Converts the text of a `kInteger` token (decimal, octal with a leading 0,
  // or hex with 0x / 0X) to its value. Returns false, leaving `*output`
  // untouched, if the text is not a well-formed integer or its value exceeds
  // `max_value`.
  static bool ParseInteger(absl::string_view text, uint64_t max_value,
                           uint64_t* output);

  // Converts the text of a `kFloat` token. Also accepts the incomplete forms
  // the tokenizer returns after reporting an error, such as "1e" and "1e+".
  // Returns false if `text` is not such a token.
  static bool TryParseFloat(absl::string_view text, double* result);

  // As `TryParseFloat`, returning the value (for token text the tokenizer
  // already accepted).
  static double ParseFloat(absl::string_view text);

  // Appends the content of a `kString` token's text to `output`: the quotes
  // are dropped and escapes decoded (`\n`, octal `\123`, hex `\x7f`, `\u` and
  // `\U` code points written as UTF-8, with `\u` surrogate pairs combined).
  // Only the bytes of `text` are read; the text need not end with its closing
  // quote.
  static void ParseStringAppend(absl::string_view text, std::string* output);

  // As `ParseStringAppend`, into a new string.
  static std::string ParseString(absl::string_view text) {
    std::string result;
    ParseStringAppend(text, &result);
    return result;
  }

  // True if `text` is a valid identifier: non-empty, starting with a letter
  // or '_' and continuing with letters, digits and '_'.
  static bool IsIdentifier(absl::string_view text);

  // --------------------------------------------------------------------------
  // Options

  // Whether an 'f' or 'F' directly after a decimal number is consumed and
  // makes the token a `kFloat`. Default false.
  void SetAllowFloatSuffix(bool value) { allow_float_suffix_ = value; }

  // Which comments are recognised. Default `kCppComments`.
  void SetCommentStyle(CommentStyle style) { comment_style_ = style; }

  // Whether a letter or '_' directly after a number is an error, as in
  // "123abc". Default true.
  void SetRequireSpaceAfterNumber(bool value) {
    require_space_after_number_ = value;
  }

  // Whether a raw newline may appear inside a quoted string. Default false.
  void SetAllowMultilineStrings(bool value) {
    allow_multiline_strings_ = value;
  }

  // Whether runs of whitespace are returned as `kWhitespace` tokens. Default
  // false. Turning it off also turns off `report_newlines`.
  void set_report_whitespace(bool value) {
    report_whitespace_ = value;
    report_newlines_ &= value;
  }
  bool report_whitespace() const { return report_whitespace_; }

  // Whether each '\n' is returned as a `kNewline` token of its own (other
  // whitespace then comes as `kWhitespace` tokens). Default false. Turning it
  // on also turns on `report_whitespace`.
  void set_report_newlines(bool value) {
    report_newlines_ = value;
    report_whitespace_ |= value;
  }
  bool report_newlines() const { return report_newlines_; }

 private:
  enum CommentStart { kLineComment, kBlockComment, kSlashNotComment, kNoComment };
  class CommentCollector;

  // Reading bytes.
  void NextChar();
  void Refresh();
  void RecordTo(std::string* target);
  void StopRecording();
  void StartToken();
  void EndToken();
  void AdvanceToken();
  void AddError(absl::string_view message);

  // Consuming classes of bytes.
  template <typename CharClass>
  bool LookingAt() const;
  template <typename CharClass>
  bool TryConsumeOne();
  bool TryConsume(char c);
  template <typename CharClass>
  void ConsumeZeroOrMore();
  template <typename CharClass>
  void ConsumeOneOrMore(absl::string_view error);

  // Token bodies.
  TokenKind ConsumeNumber(bool started_with_zero, bool started_with_dot);
  void ConsumeString(char delimiter);
  void ConsumeLineComment(std::string* content);
  void ConsumeBlockComment(std::string* content);
  CommentStart TryConsumeCommentStart();
  void MakeSlashToken();
  bool TryConsumeWhitespace();
  bool TryConsumeNewline();

  Token current_;
  Token previous_;

  ZeroCopyInputStream* const input_;
  ErrorCollector* const error_collector_;

  char current_char_ = 0;         // 0 once the input is exhausted.
  const char* buffer_ = nullptr;  // Lent by `input_`.
  int buffer_size_ = 0;
  int buffer_pos_ = 0;
  bool read_error_ = false;  // `input_->Next` failed; never cleared.
  bool had_errors_ = false;  // an error was reported; never cleared.

  int line_ = 0;
  int column_ = 0;

  // While recording, consumed bytes from `record_start_` on are appended to
  // `record_target_` in whole spans.
  std::string* record_target_ = nullptr;
  int record_start_ = -1;

  // Buffer of the comment being collected by `NextWithComments`; a member so
  // that its capacity is reused from call to call.
  std::string comment_buffer_;

  bool allow_float_suffix_ = false;
  CommentStyle comment_style_ = kCppComments;
  bool require_space_after_number_ = true;
  bool allow_multiline_strings_ = false;
  bool report_whitespace_ = false;
  bool report_newlines_ = false;
};

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_TOKENIZER_H_
