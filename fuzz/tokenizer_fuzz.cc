// Fuzzing of the tokenizer and of the conversions of its token texts.
//
// The first input byte selects the options, the comment-collecting mode and
// the chunk size in which the stream lends the rest; the remaining bytes are
// the text. Besides "no crash, no hang, no out-of-bounds read", the target
// checks that the tokenizer's output is consistent: identifiers pass
// `IsIdentifier`, every non-end token has text, positions never go back, and
// printed doubles read back exactly.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/charconv.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

using ::orvane::kestrium::io::ArrayInputStream;
using ::orvane::kestrium::io::ErrorCollector;
using ::orvane::kestrium::io::NoLocaleStrtod;
using ::orvane::kestrium::io::SafeDoubleToFloat;
using ::orvane::kestrium::io::SimpleDtoa;
using ::orvane::kestrium::io::SimpleFtoa;
using ::orvane::kestrium::io::Tokenizer;

class CountingErrorCollector : public ErrorCollector {
 public:
  void RecordError(int line, int column, absl::string_view message) override {
    if (line < 0 || column < 0 || message.empty()) std::abort();
    ++errors;
  }
  size_t errors = 0;
};

void CheckToken(const Tokenizer::Token& token) {
  if (token.kind != Tokenizer::kEnd && token.text.empty()) std::abort();
  switch (token.kind) {
    case Tokenizer::kIdentifier:
      if (!Tokenizer::IsIdentifier(token.text)) std::abort();
      break;
    case Tokenizer::kInteger: {
      uint64_t value = 0;
      Tokenizer::ParseInteger(token.text, UINT64_MAX, &value);
      break;
    }
    case Tokenizer::kFloat: {
      const double value = Tokenizer::ParseFloat(token.text);
      if (std::isfinite(value)) {
        const std::string text = SimpleDtoa(value);
        if (NoLocaleStrtod(text.c_str(), nullptr) != value) std::abort();
        const float f = SafeDoubleToFloat(value);
        const std::string ftext = SimpleFtoa(f);
        float parsed = 0;
        absl::from_chars(ftext.data(), ftext.data() + ftext.size(), parsed);
        if (std::isfinite(f) && parsed != f) std::abort();
      }
      break;
    }
    case Tokenizer::kString: {
      std::string value;
      Tokenizer::ParseStringAppend(token.text, &value);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;

  // An exact-size heap copy, so ASan sees any read past the end.
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(text.get(), data, size);

  static const int kChunkSizes[] = {-1, 1, 3, 64};
  ArrayInputStream input(text.get(), static_cast<int>(size),
                         kChunkSizes[(flags >> 6) & 3]);
  CountingErrorCollector errors;
  {
    Tokenizer tokenizer(&input, &errors);
    tokenizer.SetAllowFloatSuffix(flags & 1);
    if (flags & 2) tokenizer.SetCommentStyle(Tokenizer::kShellComments);
    tokenizer.SetRequireSpaceAfterNumber(!(flags & 4));
    tokenizer.SetAllowMultilineStrings(flags & 8);
    const bool with_comments = flags & 16;
    if (!with_comments) {
      tokenizer.set_report_whitespace(flags & 32);
      if ((flags & 32) && (flags & 1)) tokenizer.set_report_newlines(true);
    }

    std::string trailing, leading;
    std::vector<std::string> detached;
    size_t tokens = 0;
    int last_line = 0;
    while (with_comments
               ? tokenizer.NextWithComments(&trailing, &detached, &leading)
               : tokenizer.Next()) {
      const Tokenizer::Token& token = tokenizer.CurrentToken();
      CheckToken(token);
      if (token.line < last_line) std::abort();
      last_line = token.line;
      // Every token consumes at least one byte.
      if (++tokens > size) std::abort();
    }
    CheckToken(tokenizer.CurrentToken());
  }
  // The tokenizer never reports more than a few errors per byte.
  if (errors.errors > 2 * size + 2) std::abort();
  return 0;
}
