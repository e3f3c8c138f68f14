#include "orvane/kestrium/io/tokenizer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

// ============================================================================
// Character classes
//
// Each byte's classes are bits in one table entry, so every class test is a
// load and a mask. No locale is consulted.

enum : uint16_t {
  kWhitespaceBit = 1 << 0,          // space \n \t \r \v \f
  kWhitespaceNoNewlineBit = 1 << 1, // the same without \n
  kUnprintableBit = 1 << 2,         // bytes 1 to 31
  kDigitBit = 1 << 3,
  kOctalDigitBit = 1 << 4,
  kHexDigitBit = 1 << 5,
  kLetterBit = 1 << 6,              // a-z A-Z _
  kEscapeBit = 1 << 7,              // a b f n r t v \ ? ' "
  kBlockCommentBodyBit = 1 << 8,    // not 0 * / \n
  kStringBodyBit = 1 << 9,          // not 0 \n \ ' "
};

constexpr std::array<uint16_t, 256> MakeClassTable() {
  std::array<uint16_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    uint16_t bits = 0;
    const bool newline = c == '\n';
    const bool blank =
        c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    if (blank || newline) bits |= kWhitespaceBit;
    if (blank) bits |= kWhitespaceNoNewlineBit;
    if (c >= 1 && c <= 31) bits |= kUnprintableBit;
    if (c >= '0' && c <= '9') bits |= kDigitBit | kHexDigitBit;
    if (c >= '0' && c <= '7') bits |= kOctalDigitBit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHexDigitBit;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      bits |= kLetterBit;
    }
    if (c == 'a' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' ||
        c == 'v' || c == '\\' || c == '?' || c == '\'' || c == '"') {
      bits |= kEscapeBit;
    }
    if (c != 0 && c != '*' && c != '/' && c != '\n') {
      bits |= kBlockCommentBodyBit;
    }
    if (c != 0 && c != '\n' && c != '\\' && c != '\'' && c != '"') {
      bits |= kStringBodyBit;
    }
    table[c] = bits;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kClassTable = MakeClassTable();

inline bool HasClass(char c, uint16_t mask) {
  return (kClassTable[static_cast<unsigned char>(c)] & mask) != 0;
}

// A class of bytes for the consuming templates. `kLayout` says whether the
// class may contain '\t' or '\n', which move the column other than by one.
// No class contains the byte 0, which is also the "end of input" byte.
template <uint16_t kMask, bool kHasLayout>
struct CharClass {
  static constexpr bool kLayout = kHasLayout;
  static bool InClass(char c) { return HasClass(c, kMask); }
};

using Whitespace = CharClass<kWhitespaceBit, true>;
using WhitespaceNoNewline = CharClass<kWhitespaceNoNewlineBit, true>;
using Unprintable = CharClass<kUnprintableBit, true>;
using Digit = CharClass<kDigitBit, false>;
using OctalDigit = CharClass<kOctalDigitBit, false>;
using HexDigit = CharClass<kHexDigitBit, false>;
using Letter = CharClass<kLetterBit, false>;
using Alphanumeric = CharClass<kLetterBit | kDigitBit, false>;
using Escape = CharClass<kEscapeBit, false>;
using BlockCommentBody = CharClass<kBlockCommentBodyBit, true>;
using StringBody = CharClass<kStringBodyBit, true>;

constexpr int kTabWidth = 8;

// The column after a byte `c` that stands at `column` (for any byte but
// '\n', which starts a new line).
inline int ColumnAfter(char c, int column) {
  return c == '\t' ? column + kTabWidth - column % kTabWidth : column + 1;
}

// 0-9 for digits, 10-35 for letters of either case, 36 for anything else.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

char TranslateEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
    case '?':
    case '\'':
    case '"':
      return c;
    default:
      // An invalid escape, already reported by the tokenizer.
      return '?';
  }
}

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsHeadSurrogate(uint32_t code) { return code >= 0xD800 && code < 0xDC00; }
bool IsTrailSurrogate(uint32_t code) {
  return code >= 0xDC00 && code < 0xE000;
}

// Appends `code` in UTF-8. Lone surrogates are encoded like any other code
// point below 0x10000; a value beyond the Unicode range is kept as the text
// of a `\U` escape so that nothing is silently lost.
void AppendUtf8(uint32_t code, std::string* output) {
  char bytes[4];
  int length;
  if (code <= 0x7F) {
    bytes[0] = static_cast<char>(code);
    length = 1;
  } else if (code <= 0x7FF) {
    bytes[0] = static_cast<char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    length = 2;
  } else if (code <= 0xFFFF) {
    bytes[0] = static_cast<char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    length = 3;
  } else if (code <= kMaxCodePoint) {
    bytes[0] = static_cast<char>(0xF0 | (code >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
    length = 4;
  } else {
    absl::StrAppend(output, "\\U", absl::Hex(code, absl::kZeroPad8));
    return;
  }
  output->append(bytes, static_cast<size_t>(length));
}

// Reads the `count` bytes at `p` (all before `end`) as hex digits by their
// digit values. False if fewer than `count` bytes remain or a 0 byte comes
// first.
bool ReadHexDigits(const char* p, const char* end, int count, uint32_t* code) {
  if (end - p < count) return false;
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] == '\0') return false;
    value = (value << 4) + static_cast<uint32_t>(DigitValue(p[i]));
  }
  *code = value;
  return true;
}

// Decodes the code point of the `\u` or `\U` escape whose letter is at `p`,
// combining a `\u` head surrogate with a directly following `\u` trail
// surrogate. Returns the position after the escape(s), or `p` itself if too
// few digits follow.
const char* FetchUnicodePoint(const char* p, const char* end, uint32_t* code) {
  const int length = *p == 'u' ? 4 : 8;
  const char* next = p + 1;
  if (!ReadHexDigits(next, end, length, code)) return p;
  next += length;
  if (IsHeadSurrogate(*code) && end - next >= 6 && next[0] == '\\' &&
      next[1] == 'u') {
    bool all_hex = true;
    for (int i = 2; i < 6; ++i) all_hex &= HasClass(next[i], kHexDigitBit);
    uint32_t trail = 0;
    if (all_hex && ReadHexDigits(next + 2, end, 4, &trail) &&
        IsTrailSurrogate(trail)) {
      *code = 0x10000 + ((*code - 0xD800) << 10) + (trail - 0xDC00);
      next += 6;
    }
  }
  return next;
}

}  // namespace

ErrorCollector::~ErrorCollector() = default;

// ============================================================================
// Comment collection for NextWithComments

// Gathers the comments between two tokens and hands each one to the trailing
// target, the detached list or (at the end) the leading target.
class Tokenizer::CommentCollector {
 public:
  CommentCollector(std::string* prev_trailing_comments,
                   std::vector<std::string>* detached_comments,
                   std::string* next_leading_comments, std::string* buffer)
      : prev_trailing_comments_(prev_trailing_comments),
        detached_comments_(detached_comments),
        next_leading_comments_(next_leading_comments),
        buffer_(buffer) {
    buffer_->clear();
    if (prev_trailing_comments_ != nullptr) prev_trailing_comments_->clear();
    if (detached_comments_ != nullptr) detached_comments_->clear();
    if (next_leading_comments_ != nullptr) next_leading_comments_->clear();
  }

  // A comment still buffered at the end leads the next token.
  ~CommentCollector() {
    if (next_leading_comments_ != nullptr && has_comment_) {
      buffer_->swap(*next_leading_comments_);
    }
  }

  CommentCollector(const CommentCollector&) = delete;
  CommentCollector& operator=(const CommentCollector&) = delete;

  // Where to read a line comment; consecutive line comments form one block.
  std::string* GetBufferForLineComment() {
    if (has_comment_ && !is_line_comment_) Flush();
    has_comment_ = true;
    is_line_comment_ = true;
    return buffer_;
  }

  // Where to read a block comment; it always stands alone.
  std::string* GetBufferForBlockComment() {
    if (has_comment_) Flush();
    has_comment_ = true;
    is_line_comment_ = false;
    return buffer_;
  }

  // Hands the buffered comment to the trailing target if it may still attach
  // to the previous token, else to the detached list.
  void Flush() {
    if (!has_comment_) return;
    if (can_attach_to_prev_) {
      if (prev_trailing_comments_ != nullptr) {
        prev_trailing_comments_->append(*buffer_);
      }
      has_trailing_comment_ = true;
      can_attach_to_prev_ = false;
    } else if (detached_comments_ != nullptr) {
      detached_comments_->push_back(*buffer_);
    }
    buffer_->clear();
    has_comment_ = false;
    ++num_comments_;
  }

  void DetachFromPrev() { can_attach_to_prev_ = false; }

  // The number of comments seen, flushed or still buffered.
  int num_comments() const { return num_comments_ + (has_comment_ ? 1 : 0); }

  // Makes the only comment a detached one: it was neither clearly after the
  // previous token nor clearly before the next.
  void MaybeDetachComment() {
    if (has_trailing_comment_ && prev_trailing_comments_ != nullptr) {
      if (detached_comments_ != nullptr) {
        detached_comments_->insert(detached_comments_->begin(),
                                   *prev_trailing_comments_);
      }
      prev_trailing_comments_->clear();
    }
    Flush();
  }

 private:
  std::string* const prev_trailing_comments_;
  std::vector<std::string>* const detached_comments_;
  std::string* const next_leading_comments_;
  std::string* const buffer_;

  int num_comments_ = 0;
  bool has_trailing_comment_ = false;
  bool has_comment_ = false;
  bool is_line_comment_ = false;
  bool can_attach_to_prev_ = true;
};

// ============================================================================
// Reading bytes

Tokenizer::Tokenizer(ZeroCopyInputStream* input,
                     ErrorCollector* error_collector)
    : input_(input), error_collector_(error_collector) {
  KESTRIUM_CHECK(input != nullptr);
  KESTRIUM_CHECK(error_collector != nullptr);
  previous_ = current_;
  Refresh();
}

Tokenizer::~Tokenizer() {
  // Give the unread rest of the last buffer back to the stream.
  if (buffer_pos_ < buffer_size_) input_->BackUp(buffer_size_ - buffer_pos_);
}

inline void Tokenizer::NextChar() {
  KESTRIUM_DCHECK(!read_error_);
  if (current_char_ == '\n') {
    ++line_;
    column_ = 0;
  } else {
    column_ = ColumnAfter(current_char_, column_);
  }
  if (KESTRIUM_PREDICT_TRUE(++buffer_pos_ < buffer_size_)) {
    current_char_ = buffer_[buffer_pos_];
  } else {
    Refresh();
  }
}

// Out of line: it runs once per buffer, not per byte.
KESTRIUM_NOINLINE inline void Tokenizer::Refresh() {
  if (read_error_) {
    current_char_ = 0;
    return;
  }
  // Save what the recording has not taken yet: the buffer goes away.
  if (record_target_ != nullptr && record_start_ < buffer_size_) {
    record_target_->append(buffer_ + record_start_,
                           static_cast<size_t>(buffer_size_ - record_start_));
  }
  record_start_ = 0;

  buffer_ = nullptr;
  buffer_pos_ = 0;
  buffer_size_ = 0;
  const void* data = nullptr;
  int size = 0;
  do {
    if (!input_->Next(&data, &size)) {
      read_error_ = true;
      current_char_ = 0;
      return;
    }
  } while (size <= 0);
  buffer_ = static_cast<const char*>(data);
  buffer_size_ = size;
  current_char_ = buffer_[0];
}

inline void Tokenizer::RecordTo(std::string* target) {
  record_target_ = target;
  record_start_ = buffer_pos_;
}

inline void Tokenizer::StopRecording() {
  if (buffer_pos_ > record_start_) {
    record_target_->append(buffer_ + record_start_,
                           static_cast<size_t>(buffer_pos_ - record_start_));
  }
  record_target_ = nullptr;
  record_start_ = -1;
}

inline void Tokenizer::StartToken() {
  current_.kind = kStart;
  current_.text.clear();
  current_.line = line_;
  current_.column = column_;
  RecordTo(&current_.text);
}

inline void Tokenizer::EndToken() {
  StopRecording();
  current_.end_column = column_;
}

inline void Tokenizer::AdvanceToken() {
  // Copying into the existing capacity is cheaper than a swap for short
  // texts, and once both texts have grown it never allocates.
  previous_.text.assign(current_.text);
  previous_.kind = current_.kind;
  previous_.line = current_.line;
  previous_.column = current_.column;
  previous_.end_column = current_.end_column;
}

inline void Tokenizer::AddError(absl::string_view message) {
  had_errors_ = true;
  error_collector_->RecordError(line_, column_, message);
}

template <typename CharClass>
inline bool Tokenizer::LookingAt() const {
  return CharClass::InClass(current_char_);
}

template <typename CharClass>
inline bool Tokenizer::TryConsumeOne() {
  if (!CharClass::InClass(current_char_)) return false;
  NextChar();
  return true;
}

inline bool Tokenizer::TryConsume(char c) {
  if (current_char_ != c || (c == '\0' && read_error_)) return false;
  NextChar();
  return true;
}

template <typename CharClass>
void Tokenizer::ConsumeZeroOrMore() {
  // Runs are scanned a buffer at a time with the position kept in locals;
  // `current_char_` always equals `buffer_[buffer_pos_]` while input remains.
  while (CharClass::InClass(current_char_)) {
    const char* p = buffer_ + buffer_pos_;
    const char* const end = buffer_ + buffer_size_;
    int line = line_;
    int column = column_;
    do {
      if (CharClass::kLayout && *p == '\n') {
        ++line;
        column = 0;
      } else if (CharClass::kLayout) {
        column = ColumnAfter(*p, column);
      } else {
        ++column;
      }
      ++p;
    } while (p < end && CharClass::InClass(*p));
    line_ = line;
    column_ = column;
    buffer_pos_ = static_cast<int>(p - buffer_);
    if (p < end) {
      current_char_ = *p;
      return;
    }
    Refresh();
  }
}

template <typename CharClass>
void Tokenizer::ConsumeOneOrMore(absl::string_view error) {
  if (!CharClass::InClass(current_char_)) {
    AddError(error);
  } else {
    ConsumeZeroOrMore<CharClass>();
  }
}

// ============================================================================
// Token bodies

inline Tokenizer::TokenKind Tokenizer::ConsumeNumber(bool started_with_zero,
                                              bool started_with_dot) {
  bool is_float = false;
  if (started_with_zero && (TryConsume('x') || TryConsume('X'))) {
    ConsumeOneOrMore<HexDigit>("\"0x\" must be followed by hex digits.");
  } else if (started_with_zero && LookingAt<Digit>()) {
    ConsumeZeroOrMore<OctalDigit>();
    if (LookingAt<Digit>()) {
      AddError("Numbers starting with leading zero must be in octal.");
      ConsumeZeroOrMore<Digit>();
    }
  } else {
    if (started_with_dot) {
      is_float = true;
      ConsumeZeroOrMore<Digit>();
    } else {
      ConsumeZeroOrMore<Digit>();
      if (TryConsume('.')) {
        is_float = true;
        ConsumeZeroOrMore<Digit>();
      }
    }
    if (TryConsume('e') || TryConsume('E')) {
      is_float = true;
      if (!TryConsume('-')) TryConsume('+');
      ConsumeOneOrMore<Digit>("\"e\" must be followed by exponent.");
    }
    if (allow_float_suffix_ && (TryConsume('f') || TryConsume('F'))) {
      is_float = true;
    }
  }

  if (LookingAt<Letter>() && require_space_after_number_) {
    AddError("Need space between number and identifier.");
  } else if (current_char_ == '.') {
    if (is_float) {
      AddError(
          "Already saw decimal point or exponent; can't have another one.");
    } else {
      AddError("Hex and octal numbers must be integers.");
    }
  }
  return is_float ? kFloat : kInteger;
}

inline void Tokenizer::ConsumeString(char delimiter) {
  while (true) {
    ConsumeZeroOrMore<StringBody>();
    switch (current_char_) {
      case '\0':
        AddError("Unexpected end of string.");
        return;

      case '\n':
        if (!allow_multiline_strings_) {
          AddError("Multiline strings are not allowed. Did you miss a \"?.");
          return;
        }
        NextChar();
        break;

      case '\\': {
        NextChar();
        if (TryConsumeOne<Escape>() || TryConsumeOne<OctalDigit>()) {
          // Further octal digits are ordinary bytes of the string.
        } else if (TryConsume('x') || TryConsume('X')) {
          if (!TryConsumeOne<HexDigit>()) {
            AddError("Expected hex digits for escape sequence.");
          }
        } else if (TryConsume('u')) {
          if (!TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>() ||
              !TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>()) {
            AddError("Expected four hex digits for \\u escape sequence.");
          }
        } else if (TryConsume('U')) {
          // Code points are at most 0x10ffff, so the escape is \U000xxxxx
          // or \U0010xxxx.
          if (!TryConsume('0') || !TryConsume('0') ||
              !(TryConsume('0') || TryConsume('1')) ||
              !TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>() ||
              !TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>() ||
              !TryConsumeOne<HexDigit>()) {
            AddError(
                "Expected eight hex digits up to 10ffff for \\U escape "
                "sequence");
          }
        } else {
          AddError("Invalid escape sequence in string literal.");
        }
        break;
      }

      default:
        // One of the two quotes.
        const bool closing = current_char_ == delimiter;
        NextChar();
        if (closing) return;
        break;
    }
  }
}

inline void Tokenizer::ConsumeLineComment(std::string* content) {
  if (content != nullptr) RecordTo(content);
  while (!read_error_) {
    const char* const p = buffer_ + buffer_pos_;
    const size_t left = static_cast<size_t>(buffer_size_ - buffer_pos_);
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', left));
    if (newline != nullptr) {
      // The newline resets the column, so the bytes before it need no
      // column bookkeeping.
      buffer_pos_ = static_cast<int>(newline - buffer_);
      current_char_ = '\n';
      NextChar();
      break;
    }
    // No newline in this buffer: the comment may end with the input, where
    // the column matters for the end token.
    for (const char* q = p; q < p + left; ++q) column_ = ColumnAfter(*q, column_);
    buffer_pos_ = buffer_size_;
    Refresh();
  }
  if (content != nullptr) StopRecording();
}

inline void Tokenizer::ConsumeBlockComment(std::string* content) {
  const int start_line = line_;
  const int start_column = column_ - 2;

  if (content != nullptr) RecordTo(content);
  while (true) {
    ConsumeZeroOrMore<BlockCommentBody>();
    if (TryConsume('\n')) {
      if (content != nullptr) StopRecording();
      // Drop the blanks and one '*' that open a continuation line.
      ConsumeZeroOrMore<WhitespaceNoNewline>();
      if (TryConsume('*') && TryConsume('/')) break;  // The comment ends.
      if (content != nullptr) RecordTo(content);
    } else if (TryConsume('*') && TryConsume('/')) {
      if (content != nullptr) {
        StopRecording();
        content->erase(content->size() - 2);  // The "*/".
      }
      break;
    } else if (TryConsume('/') && current_char_ == '*') {
      // The '*' stays: it may close the comment with a following '/'.
      AddError(
          "\"/*\" inside block comment.  Block comments cannot be nested.");
    } else if (read_error_) {
      AddError("End-of-file inside block comment.");
      error_collector_->RecordError(start_line, start_column,
                                    "  Comment started here.");
      if (content != nullptr) StopRecording();
      break;
    } else if (current_char_ == '\0') {
      NextChar();  // A 0 byte inside the comment is part of it.
    }
  }
}

inline Tokenizer::CommentStart Tokenizer::TryConsumeCommentStart() {
  if (comment_style_ == kCppComments && TryConsume('/')) {
    if (TryConsume('/')) return kLineComment;
    if (TryConsume('*')) return kBlockComment;
    return kSlashNotComment;
  }
  if (comment_style_ == kShellComments && TryConsume('#')) return kLineComment;
  return kNoComment;
}

inline void Tokenizer::MakeSlashToken() {
  current_.kind = kSymbol;
  current_.text.assign("/");
  current_.line = line_;
  current_.column = column_ - 1;
  current_.end_column = column_;
}

inline bool Tokenizer::TryConsumeWhitespace() {
  if (report_newlines_) {
    // Newlines are tokens of their own: take only the blanks.
    if (!LookingAt<WhitespaceNoNewline>()) return false;
    ConsumeZeroOrMore<WhitespaceNoNewline>();
    current_.kind = kWhitespace;
    return true;
  }
  if (!LookingAt<Whitespace>()) return false;
  ConsumeZeroOrMore<Whitespace>();
  current_.kind = kWhitespace;
  return report_whitespace_;
}

inline bool Tokenizer::TryConsumeNewline() {
  if (!report_whitespace_ || !report_newlines_) return false;
  if (!TryConsume('\n')) return false;
  current_.kind = kNewline;
  return true;
}

// ============================================================================
// Next and NextWithComments

bool Tokenizer::Next() {
  AdvanceToken();

  while (!read_error_) {
    if (report_whitespace_) {
      StartToken();
      const bool report_token = TryConsumeWhitespace() || TryConsumeNewline();
      EndToken();
      if (report_token) return true;
    } else {
      // Unreported whitespace is skipped without recording it.
      ConsumeZeroOrMore<Whitespace>();
    }

    switch (TryConsumeCommentStart()) {
      case kLineComment:
        ConsumeLineComment(nullptr);
        continue;
      case kBlockComment:
        ConsumeBlockComment(nullptr);
        continue;
      case kSlashNotComment:
        MakeSlashToken();
        return true;
      case kNoComment:
        break;
    }

    if (read_error_) break;

    if (LookingAt<Unprintable>() || current_char_ == '\0') {
      AddError("Invalid control characters encountered in text.");
      NextChar();
      // Skip the rest of the run. A 0 byte is consumed only while input
      // remains: it is also what `current_char_` holds at the end.
      while (TryConsumeOne<Unprintable>() ||
             (!read_error_ && TryConsume('\0'))) {
      }
      continue;
    }

    StartToken();
    if (TryConsumeOne<Letter>()) {
      ConsumeZeroOrMore<Alphanumeric>();
      current_.kind = kIdentifier;
    } else if (TryConsume('0')) {
      current_.kind = ConsumeNumber(true, false);
    } else if (TryConsume('.')) {
      if (TryConsumeOne<Digit>()) {
        if (previous_.kind == kIdentifier &&
            current_.line == previous_.line &&
            current_.column == previous_.end_column) {
          // "foo.5" is not an identifier followed by a float.
          had_errors_ = true;
          error_collector_->RecordError(
              line_, column_ - 2,
              "Need space between identifier and decimal point.");
        }
        current_.kind = ConsumeNumber(false, true);
      } else {
        current_.kind = kSymbol;
      }
    } else if (TryConsumeOne<Digit>()) {
      current_.kind = ConsumeNumber(false, false);
    } else if (current_char_ == '"' || current_char_ == '\'') {
      const char delimiter = current_char_;
      NextChar();
      ConsumeString(delimiter);
      current_.kind = kString;
    } else {
      if (static_cast<unsigned char>(current_char_) >= 0x80) {
        AddError(absl::StrCat("Interpreting non ascii codepoint ",
                              static_cast<unsigned char>(current_char_), "."));
      }
      NextChar();
      current_.kind = kSymbol;
    }
    EndToken();
    return true;
  }

  current_.kind = kEnd;
  current_.text.clear();
  current_.line = line_;
  current_.column = column_;
  current_.end_column = column_;
  return false;
}

bool Tokenizer::NextWithComments(std::string* prev_trailing_comments,
                                 std::vector<std::string>* detached_comments,
                                 std::string* next_leading_comments) {
  CommentCollector collector(prev_trailing_comments, detached_comments,
                             next_leading_comments, &comment_buffer_);

  int prev_line = line_;
  int trailing_comment_end_line = -1;

  if (current_.kind == kStart) {
    // A UTF-8 byte-order mark may open the input; nothing else is accepted.
    if (TryConsume('\xEF')) {
      if (!TryConsume('\xBB') || !TryConsume('\xBF')) {
        AddError(
            "Kest file starts with 0xEF but not UTF-8 BOM. Only UTF-8 is "
            "accepted for kest file.");
        AdvanceToken();
        current_.kind = kEnd;
        current_.text.clear();
        current_.line = line_;
        current_.column = column_;
        current_.end_column = column_;
        return false;
      }
    }
    collector.DetachFromPrev();
    prev_line = -1;
  } else {
    // A comment that starts on the line of the previous token trails it.
    ConsumeZeroOrMore<WhitespaceNoNewline>();
    switch (TryConsumeCommentStart()) {
      case kLineComment:
        trailing_comment_end_line = line_;
        ConsumeLineComment(collector.GetBufferForLineComment());
        collector.Flush();
        break;
      case kBlockComment:
        ConsumeBlockComment(collector.GetBufferForBlockComment());
        trailing_comment_end_line = line_;
        ConsumeZeroOrMore<WhitespaceNoNewline>();
        collector.Flush();
        break;
      case kSlashNotComment:
        AdvanceToken();
        MakeSlashToken();
        return true;
      case kNoComment:
        if (!TryConsume('\n')) {
          // The next token is on the same line: no comments in between.
          return Next();
        }
        break;
    }
  }

  // The following lines: comment blocks separated by blank lines.
  bool more_lines = true;
  while (more_lines) {
    ConsumeZeroOrMore<WhitespaceNoNewline>();
    switch (TryConsumeCommentStart()) {
      case kLineComment:
        ConsumeLineComment(collector.GetBufferForLineComment());
        break;
      case kBlockComment:
        ConsumeBlockComment(collector.GetBufferForBlockComment());
        // The rest of the comment's line is part of it.
        ConsumeZeroOrMore<WhitespaceNoNewline>();
        TryConsume('\n');
        break;
      case kSlashNotComment:
        AdvanceToken();
        MakeSlashToken();
        return true;
      case kNoComment:
        if (TryConsume('\n')) {
          // A blank line ends a block and keeps what follows from
          // attaching to the previous token.
          collector.Flush();
          collector.DetachFromPrev();
        } else {
          more_lines = false;
        }
        break;
    }
  }

  const bool result = Next();
  if (!result || current_.text == "}" || current_.text == "]" ||
      current_.text == ")") {
    // A comment right before a closing bracket leads nothing.
    collector.Flush();
  }
  if (!result) return false;

  if ((current_.line == prev_line ||
       current_.line == trailing_comment_end_line) &&
      collector.num_comments() == 1) {
    // A lone comment between two tokens on one line, or right after a
    // trailing comment's line, belongs to neither token.
    collector.MaybeDetachComment();
  }
  return true;
}

// ============================================================================
// Converting token text

bool Tokenizer::ParseInteger(absl::string_view text, uint64_t max_value,
                             uint64_t* output) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return false;

  uint64_t base = 10;
  if (*p == '0') {
    if (end - p >= 2 && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
      if (p == end) return false;  // "0x" alone has no digits.
    } else {
      base = 8;
    }
  }

  // Leading zeros never overflow; skipping them keeps long zero-padded
  // texts exact.
  while (p < end && *p == '0') ++p;

  const uint64_t limit = UINT64_MAX / base + 1;
  uint64_t result = 0;
  for (; p < end; ++p) {
    const uint64_t digit = static_cast<uint64_t>(DigitValue(*p));
    if (digit >= base) return false;
    if (result >= limit) return false;
    result = result * base + digit;
    if (result < digit) return false;  // The addition wrapped.
  }

  if (result > max_value) return false;
  *output = result;
  return true;
}

bool Tokenizer::TryParseFloat(absl::string_view text, double* result) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = nullptr;
  *result = internal::NoLocaleStrtodRange(begin, end, &p);

  // The tokenizer returns "1e" and "1e+" after reporting a missing exponent;
  // they read as the number before the 'e'.
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '-' || *p == '+')) ++p;
  }
  if (p != end && (*p == 'f' || *p == 'F')) ++p;
  return p == end && begin != end && *begin != '-';
}

double Tokenizer::ParseFloat(absl::string_view text) {
  double result = 0;
  TryParseFloat(text, &result);
  return result;
}

void Tokenizer::ParseStringAppend(absl::string_view text,
                                  std::string* output) {
  if (text.empty()) return;
  if (output->capacity() - output->size() < text.size()) {
    output->reserve(output->size() + text.size());
  }

  const char quote = text[0];
  const char* p = text.data() + 1;
  const char* const end = text.data() + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '\\' && end - p >= 2 && p[1] != '\0') {
      ++p;  // The escape letter or digit.
      const char e = *p;
      if (HasClass(e, kOctalDigitBit)) {
        int code = e - '0';
        for (int i = 0; i < 2 && end - p >= 2 && HasClass(p[1], kOctalDigitBit);
             ++i) {
          code = code * 8 + (*++p - '0');
        }
        output->push_back(static_cast<char>(code & 0xFF));
      } else if (e == 'x' || e == 'X') {
        int code = 0;
        for (int i = 0; i < 2 && end - p >= 2 && HasClass(p[1], kHexDigitBit);
             ++i) {
          code = code * 16 + DigitValue(*++p);
        }
        output->push_back(static_cast<char>(code));
      } else if (e == 'u' || e == 'U') {
        uint32_t code = 0;
        const char* next = FetchUnicodePoint(p, end, &code);
        if (next == p) {
          // Too few digits: keep the letter, read on after it.
          output->push_back(e);
        } else {
          AppendUtf8(code, output);
          p = next - 1;
        }
      } else {
        output->push_back(TranslateEscape(e));
      }
      ++p;
    } else if (c == quote && p == end - 1) {
      ++p;  // The closing quote.
    } else {
      output->push_back(c);
      ++p;
    }
  }
}

bool Tokenizer::IsIdentifier(absl::string_view text) {
  if (text.empty() || !HasClass(text[0], kLetterBit)) return false;
  for (char c : text.substr(1)) {
    if (!HasClass(c, kLetterBit | kDigitBit)) return false;
  }
  return true;
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
