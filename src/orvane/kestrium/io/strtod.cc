#include "orvane/kestrium/io/strtod.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>  // NOLINT(build/c++11)

#include "absl/strings/charconv.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

// The largest float, and the midpoint between it and 2^128: doubles up to
// the midpoint round to the largest float, anything beyond to infinity.
constexpr double kMaxFloat = std::numeric_limits<float>::max();
constexpr double kFloatRoundingLimit = 3.4028235677973366e38;

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' ||
         c == 'E';
}

// Prints `value` with "%.*g" (in the current locale) into a buffer of `N`
// bytes; the widest result, "-1.2345678901234567e-308", fits either size.
template <size_t N>
std::string PrintG(int precision, double value) {
  char buffer[N];
  int length = std::snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) >= sizeof(buffer)) length = N - 1;
  return std::string(buffer, static_cast<size_t>(length));
}

// True if the C library reads the whole of `text` back as exactly `value`,
// without reporting a range error. `text` is read in the locale that printed
// it, so the radix character matches.
bool StrtofRoundTrips(const std::string& text, float value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const float parsed = std::strtof(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && parsed == value;
}

}  // namespace

namespace internal {

double NoLocaleStrtodRange(const char* first, const char* last,
                           const char** end) {
  // `from_chars` would read "0x1p3" as a hexadecimal float; only decimal and
  // scientific forms are numbers here, so stop such a text after its "0".
  const char* stop = last;
  const char* digits = (first != last && *first == '-') ? first + 1 : first;
  if (last - digits >= 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X')) {
    stop = digits + 1;
  }

  double value = 0.0;
  const absl::from_chars_result result =
      absl::from_chars(first, stop, value, absl::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // On overflow the conversion yields the largest finite double; report
    // infinity as `strtod` does. Underflow keeps the converted value.
    if (value > 1.0) {
      value = std::numeric_limits<double>::infinity();
    } else if (value < -1.0) {
      value = -std::numeric_limits<double>::infinity();
    }
  }
  if (end != nullptr) *end = result.ptr;
  return value;
}

void FixRadixPoint(std::string* buffer) {
  if (buffer->find('.') != std::string::npos) return;
  size_t radix = 0;
  while (radix < buffer->size() && IsNumberByte((*buffer)[radix])) ++radix;
  if (radix == buffer->size()) return;
  size_t after = radix + 1;
  while (after < buffer->size() && !IsNumberByte((*buffer)[after])) ++after;
  buffer->replace(radix, after - radix, ".");
}

}  // namespace internal

double NoLocaleStrtod(const char* text, char** end) {
  const char* parsed_end = nullptr;
  const double value = internal::NoLocaleStrtodRange(
      text, text + std::strlen(text), &parsed_end);
  if (end != nullptr) *end = const_cast<char*>(parsed_end);
  return value;
}

float SafeDoubleToFloat(double value) {
  // Converting a double outside the float range is undefined behaviour, so
  // the clamping is done here explicitly. NaN fails both comparisons.
  if (value > kMaxFloat) {
    return value <= kFloatRoundingLimit ? std::numeric_limits<float>::max()
                                        : std::numeric_limits<float>::infinity();
  }
  if (value < -kMaxFloat) {
    return value >= -kFloatRoundingLimit
               ? -std::numeric_limits<float>::max()
               : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

std::string SimpleDtoa(double value) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::isnan(value)) return "nan";

  // The radix point is fixed before the round-trip test: the test reads with
  // `.`, so testing the locale's text would reject the short form in every
  // locale whose radix is not `.`.
  std::string text = PrintG<32>(15, value);
  internal::FixRadixPoint(&text);
  const char* end = nullptr;
  if (internal::NoLocaleStrtodRange(text.data(), text.data() + text.size(),
                                    &end) != value ||
      end != text.data() + text.size()) {
    text = PrintG<32>(17, value);
    internal::FixRadixPoint(&text);
  }
  return text;
}

std::string SimpleFtoa(float value) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::isnan(value)) return "nan";

  std::string text = PrintG<24>(6, value);
  if (!StrtofRoundTrips(text, value)) text = PrintG<24>(9, value);
  internal::FixRadixPoint(&text);
  return text;
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
