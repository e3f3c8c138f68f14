/*
 * Checks the number conversions against tables of exact results, then sends random bit patterns
 * through formatting and back. Finite values must survive the round trip bit for value, and the
 * parser must also stop at the right byte. The last test changes LC_NUMERIC, which is shared by
 * the whole process, so it restores the saved locale on both of its exits.
 */
#include "orvane/kestrium/io/strtod.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "absl/strings/charconv.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kFloatInf = std::numeric_limits<float>::infinity();

TEST(NoLocaleStrtodTest, ParsesPrefix) {
  struct Case {
    const char* text;
    double value;
    size_t consumed;
  };
  // An exponent counts only with digits after it, so "1e+" consumes 1 byte and leaves "e+".
  // Hexadecimal text stops after its zero: "-0x1p3" gives -0.0 and consumes 2.
  const Case cases[] = {
      {"1.5", 1.5, 3},
      {"-2.5e3x", -2500.0, 6},
      {".5", 0.5, 2},
      {"1.", 1.0, 2},
      {"1e", 1.0, 1},
      {"1e+", 1.0, 1},
      {"7f", 7.0, 1},
      {"inf", kInf, 3},
      {"-infinity", -kInf, 9},
      // Forms `strtod` accepts but that are not numbers here.
      {"+1", 0.0, 0},
      {" 1", 0.0, 0},
      {"0x10", 0.0, 1},
      {"-0x1p3", -0.0, 2},
      {"", 0.0, 0},
      {"x", 0.0, 0},
      // Out of range.
      {"1e400", kInf, 5},
      {"-1e400", -kInf, 6},
      {"1e-400", 0.0, 6},
      {"4.9406564584124654e-324", 4.9406564584124654e-324, 23},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    const double value = NoLocaleStrtod(c.text, &end);
    EXPECT_EQ(value, c.value) << c.text;
    // 0.0 == -0.0 holds, so the line above cannot catch a lost sign.
    EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
  // NaN differs from itself and would fail the table's EXPECT_EQ. This call also covers a null
  // `end`.
  EXPECT_TRUE(std::isnan(NoLocaleStrtod("nan", nullptr)));
}

TEST(SafeDoubleToFloatTest, Clamps) {
  // Halfway between the largest float, 2^128 - 2^104, and 2^128. The midpoint itself must still
  // give the largest float, and the next double up must give infinity.
  const double kMidpoint = 3.4028235677973366e38;
  struct Case {
    double value;
    float expected;
  };
  const Case cases[] = {
      {1.5, 1.5f},
      {0.1, 0.1f},
      {3.40282350e38, kFloatMax},
      {3.4028234663852886e38, kFloatMax},
      {kMidpoint, kFloatMax},
      {std::nextafter(kMidpoint, kInf), kFloatInf},
      {1e39, kFloatInf},
      {std::numeric_limits<double>::max(), kFloatInf},
      {kInf, kFloatInf},
      {1e-50, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeDoubleToFloat(c.value), c.expected) << c.value;
    EXPECT_EQ(SafeDoubleToFloat(-c.value), -c.expected) << -c.value;
  }
  EXPECT_TRUE(std::isnan(SafeDoubleToFloat(std::nan(""))));
}

TEST(SimpleDtoaTest, ShortestForms) {
  struct Case {
    double value;
    const char* text;
  };
  // 1.0 / 3 needs 17 digits because its 15-digit form reads back as another double. The smallest
  // subnormal gets by with 15, since its neighbours are so far apart. The sign of a NaN is
  // dropped.
  const Case cases[] = {
      {0.1, "0.1"},
      {1e30, "1e+30"},
      {-0.0, "-0"},
      {0.0, "0"},
      {100.0, "100"},
      {1.0 / 3, "0.33333333333333331"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(SimpleDtoa(c.value), c.text) << c.text;
}

TEST(SimpleFtoaTest, ShortestForms) {
  struct Case {
    float value;
    const char* text;
  };
  // 16777216 has eight digits: six would print 1.67772e+07, which reads back as 16777200, so the
  // nine-digit form is used.
  const Case cases[] = {
      {0.1f, "0.1"},
      {-1.5f, "-1.5"},
      {16777216.0f, "16777216"},
      {1.0f / 3, "0.333333343"},
      {kFloatMax, "3.40282347e+38"},
      {std::numeric_limits<float>::min(), "1.17549435e-38"},
      {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
      {-0.0f, "-0"},
      {kFloatInf, "inf"},
      {-kFloatInf, "-inf"},
      {std::nanf(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(SimpleFtoa(c.value), c.text) << c.text;
}

TEST(SimpleDtoaTest, RoundTripsRandomValues) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double d;
    // Random bits, unlike random values, spread over the whole exponent range and include
    // subnormals. The low half of the same bits serves as the float.
    std::memcpy(&d, &bits, sizeof(d));
    uint32_t bits32 = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &bits32, sizeof(f));

    // Infinities and NaN are left to the tables; NaN could never pass the equality check.
    if (std::isfinite(d)) {
      const std::string text = SimpleDtoa(d);
      char* end = nullptr;
      ASSERT_EQ(NoLocaleStrtod(text.c_str(), &end), d) << text;
      ASSERT_EQ(*end, '\0') << text;
    }
    if (std::isfinite(f)) {
      const std::string text = SimpleFtoa(f);
      float parsed = 0;
      // Parses straight to float, as going through double would round twice.
      const auto result =
          absl::from_chars(text.data(), text.data() + text.size(), parsed);
      ASSERT_EQ(parsed, f) << text;
      ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    }
  }
}

TEST(FixRadixPointTest, ReplacesLocaleRadix) {
  struct Case {
    absl::string_view in;
    absl::string_view out;
  };
  // The two-byte case splits its literal because "\xab5" would be read as one hex escape. "1e+30"
  // must stay whole: neither its exponent letter nor its sign is a radix character.
  const Case cases[] = {
      {"1,5", "1.5"},
      {"-1,5e+30", "-1.5e+30"},
      {"1\xd9\xab" "5", "1.5"},  // A two-byte radix character.
      {"1.5", "1.5"},
      {"15", "15"},
      {"1e+30", "1e+30"},
      {"-0", "-0"},
  };
  for (const Case& c : cases) {
    std::string text(c.in);
    internal::FixRadixPoint(&text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// Runs the conversions under a locale whose radix character is not '.'.
// Skipped where no such locale is installed.
TEST(LocaleTest, ConversionsIgnoreTheLocale) {
  // Copied into a string because later setlocale calls may overwrite the returned buffer.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  bool found = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
                           "fr_FR.utf8", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
    // A null result means the locale is not installed and leaves the current one in place.
    if (std::setlocale(LC_NUMERIC, name) != nullptr &&
        std::strcmp(std::localeconv()->decimal_point, ".") != 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    // Needed even here: a listed locale may have been set and then rejected for using '.'.
    // GTEST_SKIP returns, so this must come first.
    std::setlocale(LC_NUMERIC, saved.c_str());
    GTEST_SKIP() << "no locale with a radix other than '.' is installed";
  }

  // EXPECT rather than ASSERT lets a failure still reach the restoring call at the end.
  EXPECT_EQ(NoLocaleStrtod("1.5", nullptr), 1.5);
  EXPECT_EQ(SimpleDtoa(0.1), "0.1");
  EXPECT_EQ(SimpleDtoa(1.5e30), "1.5e+30");
  EXPECT_EQ(SimpleDtoa(1.0 / 3), "0.33333333333333331");
  EXPECT_EQ(SimpleFtoa(0.1f), "0.1");
  EXPECT_EQ(SimpleFtoa(2.5f), "2.5");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
