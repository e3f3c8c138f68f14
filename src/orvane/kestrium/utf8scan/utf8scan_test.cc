#include "orvane/kestrium/utf8scan/utf8scan.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/utf8scan/utf8scan_reference.h"

namespace {

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  size_t prefix;
};

std::string Ascii(size_t n) { return std::string(n, 'a'); }

const Case kCases[] = {
    {"empty", "", true, 0},
    {"ascii_7", Ascii(7), true, 7},
    {"ascii_8", Ascii(8), true, 8},
    {"ascii_37", Ascii(37), true, 37},
    {"truncated_two_byte", "ab\xC3", false, 2},
    {"euro", "\xE2\x82\xAC", true, 3},
    {"euro_truncated", "\xE2\x82", false, 0},
    {"overlong_c0", "\xC0\x80", false, 0},
    {"overlong_c1", "\xC1\xBF", false, 0},
    {"overlong_e0", std::string("\xE0\x80\x80", 3), false, 0},
    {"overlong_f0", std::string("\xF0\x80\x80\x80", 4), false, 0},
    {"surrogate", "\xED\xA0\x80", false, 0},
    {"below_surrogates", "\xED\x9F\xBF", true, 3},
    {"max_code_point", "\xF4\x8F\xBF\xBF", true, 4},
    {"above_max", "\xF4\x90\x80\x80", false, 0},
    {"lead_f5", "\xF5\x80\x80\x80", false, 0},
    {"lead_ff", "\xFF", false, 0},
    {"lone_continuation_first", "\x80" "abc", false, 0},
    {"lone_continuation_after_seq", "\xC3\xA9\xBF", false, 2},
    {"non_ascii_in_first_8", "abc\xC3\xA9xyz!", true, 9},
    {"bad_in_first_8", "abc\xFFxyzw", false, 3},
    {"bad_after_long_ascii", Ascii(40) + "\xC3(" + Ascii(3), false, 40},
    {"good_after_long_ascii", Ascii(40) + "\xF0\x9F\x98\x80" + Ascii(20), true,
     64},
    {"four_byte_truncated_at_end", Ascii(5) + "\xF0\x9F\x98", false, 5},
    {"three_bytes_left_bad_four", "\xF0\x9F\x98" "a", false, 0},
    {"mixed_then_bad", "\xC3\xA9" + Ascii(20) + "\xE2\x82\xAC\xE2\x28\xA1",
     false, 25},
    {"nul_bytes", std::string("a\0b\0", 4), true, 4},
};

class Utf8ScanTest : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8ScanTest, MatchesExpectedAndReference) {
  const Case& c = GetParam();
  // A heap copy of exactly the bytes, so ASan catches reads past the end.
  std::unique_ptr<char[]> exact(new char[c.bytes.size() + 1]);
  std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
  const char* data = exact.get();
  EXPECT_EQ(utf8scan_IsValid(data, c.bytes.size()), c.valid ? 1 : 0);
  EXPECT_EQ(utf8scan_ValidPrefix(data, c.bytes.size()), c.prefix);
  EXPECT_EQ(utf8scan_reference_IsValid(data, c.bytes.size()), c.valid ? 1 : 0);
  EXPECT_EQ(utf8scan_reference_ValidPrefix(data, c.bytes.size()), c.prefix);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ScanTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(Utf8ScanTest, EmptyRangeTouchesNoMemory) {
  EXPECT_EQ(utf8scan_IsValid(nullptr, 0), 1);
  EXPECT_EQ(utf8scan_ValidPrefix(nullptr, 0), 0u);
}

// Random strings built from valid and invalid pieces at every offset and
// length agree with the reference walk.
TEST(Utf8ScanTest, AgreesWithReferenceOnRandomInput) {
  static const char* const kPieces[] = {
      "a", "0123456789abcdef", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF", "\x80", "\xC0\x80", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xE2\x82", "\xFF", "\xC3"};
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s;
    int pieces = rng() % 12;
    for (int i = 0; i < pieces; ++i) {
      // Mostly valid pieces, so invalid bytes show up at varied depths.
      size_t idx = rng() % 10 < 8 ? rng() % 7 : 7 + rng() % 7;
      s += kPieces[idx];
    }
    for (size_t start = 0; start <= s.size() && start < 4; ++start) {
      const char* p = s.data() + start;
      size_t n = s.size() - start;
      ASSERT_EQ(utf8scan_ValidPrefix(p, n), utf8scan_reference_ValidPrefix(p, n))
          << "input #" << iter;
      ASSERT_EQ(utf8scan_IsValid(p, n), utf8scan_reference_IsValid(p, n));
    }
  }
}

// Long valid text with one byte overwritten at a random place: covers the
// block-wise scan of long inputs, errors in every position of a block and
// sequences that straddle blocks.
TEST(Utf8ScanTest, AgreesWithReferenceOnLongTextWithOneError) {
  static const char* const kValid[] = {"a", "\xC3\xA9", "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                                       "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
  std::mt19937 rng(99);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    size_t target = 64 + rng() % 400;
    while (s.size() < target) s += kValid[rng() % 7];
    ASSERT_EQ(utf8scan_ValidPrefix(s.data(), s.size()), s.size());
    if (iter % 4 != 0) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    for (size_t start = 0; start < 3; ++start) {
      const char* p = s.data() + start;
      size_t n = s.size() - start;
      ASSERT_EQ(utf8scan_ValidPrefix(p, n), utf8scan_reference_ValidPrefix(p, n))
          << "input #" << iter;
      ASSERT_EQ(utf8scan_IsValid(p, n), utf8scan_reference_IsValid(p, n));
      // Every truncation point of the tail, to end inside sequences.
      for (size_t cut = 1; cut <= 4 && cut < n; ++cut) {
        ASSERT_EQ(utf8scan_ValidPrefix(p, n - cut),
                  utf8scan_reference_ValidPrefix(p, n - cut));
      }
    }
  }
}

// Every 1-, 2-, 3- and 4-byte sequence (the last with a fixed continuation
// tail after the first two bytes) is judged like the reference.
TEST(Utf8ScanTest, ExhaustiveShortSequences) {
  for (int b1 = 0; b1 < 256; ++b1) {
    for (int b2 = 0; b2 < 256; ++b2) {
      for (int tail : {0x41, 0x80, 0xBF, 0xC0}) {
        const char s[4] = {static_cast<char>(b1), static_cast<char>(b2),
                           static_cast<char>(tail), static_cast<char>(0x80)};
        for (size_t n = 1; n <= 4; ++n) {
          ASSERT_EQ(utf8scan_ValidPrefix(s, n),
                    utf8scan_reference_ValidPrefix(s, n))
              << b1 << " " << b2 << " " << tail << " n=" << n;
        }
      }
    }
  }
}

// The same windows inside long non-ASCII text, at two alignments, so that
// the block-wise scan judges each of them too.
TEST(Utf8ScanTest, ExhaustiveWindowsInsideLongText) {
  std::string lead;
  for (int i = 0; i < 31; ++i) lead += "\xC3\xA9";
  for (size_t pad : {0, 1}) {
    std::string s = lead + std::string(pad, 'a') + "????";
    size_t at = s.size() - 4;
    for (int i = 0; i < 10; ++i) s += "\xC3\xA9";
    for (int b1 = 0x80; b1 < 256; ++b1) {
      for (int b2 = 0; b2 < 256; ++b2) {
        for (int tail : {0x41, 0x80}) {
          s[at] = static_cast<char>(b1);
          s[at + 1] = static_cast<char>(b2);
          s[at + 2] = static_cast<char>(tail);
          s[at + 3] = static_cast<char>(0x80);
          ASSERT_EQ(utf8scan_ValidPrefix(s.data(), s.size()),
                    utf8scan_reference_ValidPrefix(s.data(), s.size()))
              << b1 << " " << b2 << " " << tail << " pad=" << pad;
        }
      }
    }
  }
}

}  // namespace
