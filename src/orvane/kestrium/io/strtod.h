// Locale-independent conversions between floating-point numbers and text.
//
// The C library's `strtod` and `printf("%g")` follow the process locale, so a
// program that calls `setlocale(LC_NUMERIC, "de_DE")` would read "1.5" as 1
// and write 1.5 as "1,5". The schema language, the text format and JSON all
// need the same bytes in every locale; these functions provide them:
//
//   NoLocaleStrtod      text -> double, always with `.` as the radix point.
//   SafeDoubleToFloat   double -> float, clamping instead of undefined
//                       behaviour for out-of-range values.
//   SimpleDtoa          double -> shortest text that reads back exactly.
//   SimpleFtoa          float  -> shortest text that reads back exactly.
//
// All functions are reentrant and may be called from any thread.

#ifndef ORVANE_KESTRIUM_IO_STRTOD_H_
#define ORVANE_KESTRIUM_IO_STRTOD_H_

#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace io {

// Parses the longest prefix of the NUL-terminated `text` that forms a decimal
// or scientific floating-point number ("1", "-2.5", ".5", "1e-3", "inf",
// "nan"), independent of the C locale. Unlike `strtod`, leading blanks, a
// leading `+` and hexadecimal floats are not accepted.
//
// If `end` is not null it receives a pointer just past the parsed prefix
// (`text` itself when no number was found, in which case 0 is returned).
// A value too large in magnitude gives +/-infinity; a value too small keeps
// the (zero or subnormal) result of the conversion.
KESTRIUM_EXPORT double NoLocaleStrtod(const char* text, char** end);

// Converts `value` to float without undefined behaviour. Values in the float
// range, infinities and NaN convert as usual. A finite value beyond the
// largest float but not beyond the midpoint between it and 2^128 becomes the
// largest float (that is how it rounds); anything larger becomes infinity.
// The negative side mirrors this.
KESTRIUM_EXPORT float SafeDoubleToFloat(double value);

// Formats `value` as the shortest of "%.15g" and "%.17g" that converts back
// to exactly `value`, always with `.` as the radix point: 0.1 gives "0.1",
// 1e30 gives "1e+30", -0.0 gives "-0". Infinities give "inf" and "-inf",
// NaN gives "nan".
KESTRIUM_EXPORT std::string SimpleDtoa(double value);

// Formats `value` as the shortest of "%.6g" and "%.9g" that converts back to
// exactly `value`; otherwise as `SimpleDtoa`. 0.1f gives "0.1".
KESTRIUM_EXPORT std::string SimpleFtoa(float value);

namespace internal {

// Parses the longest floating-point prefix of [first, last) as
// `NoLocaleStrtod` does, without needing a terminating NUL. Sets `*end` to
// the end of the parsed prefix.
KESTRIUM_EXPORT double NoLocaleStrtodRange(const char* first,
                                           const char* last,
                                           const char** end);

// Rewrites a number printed with "%g" in the current locale so that its
// radix point is `.`: when `buffer` holds no `.`, the first byte that is not
// a digit, sign or exponent letter is taken as the locale's (possibly
// multi-byte) radix character and replaced by `.`. Text that already has a
// `.` or has no radix character is left alone.
KESTRIUM_EXPORT void FixRadixPoint(std::string* buffer);

}  // namespace internal

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_STRTOD_H_
