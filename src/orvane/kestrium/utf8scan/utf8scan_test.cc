#include "orvane/kestrium/utf8scan/utf8scan.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/kestrium/utf8scan/utf8scan_internal.h"
#include "orvane/kestrium/utf8scan/utf8scan_reference.h"

namespace {

// The exported entry point and, called directly, every kernel this processor
// can run: each must agree with the reference on every input.
struct Kernel {
  const char* name;
  size_t (*valid_prefix)(const char* data, size_t len);
};

const std::vector<Kernel>& Kernels() {
  static const std::vector<Kernel>* kernels = [] {
    auto* k = new std::vector<Kernel>{
        {"exported", utf8scan_ValidPrefix},
        {"scalar", utf8scan_ValidPrefixScalar},
    };
#if defined(UTF8SCAN_HAVE_X86_KERNELS)
    if (utf8scan_CpuHasSsse3()) k->push_back({"ssse3", utf8scan_ValidPrefixSsse3});
    if (utf8scan_CpuHasAvx2()) k->push_back({"avx2", utf8scan_ValidPrefixAvx2});
#endif
    return k;
  }();
  return *kernels;
}

// Checks every kernel and utf8scan_IsValid against the reference on the
// `n` bytes at `p`; returns false (after a failure message naming the
// kernel) on the first disagreement.
::testing::AssertionResult AgreesWithReference(const char* p, size_t n) {
  const size_t expected = utf8scan_reference_ValidPrefix(p, n);
  for (const Kernel& k : Kernels()) {
    const size_t got = k.valid_prefix(p, n);
    if (got != expected) {
      return ::testing::AssertionFailure()
             << k.name << ": prefix " << got << ", reference " << expected
             << " (length " << n << ")";
    }
  }
  if (utf8scan_IsValid(p, n) != (expected == n ? 1 : 0)) {
    return ::testing::AssertionFailure() << "IsValid disagrees (length " << n
                                         << ")";
  }
  return ::testing::AssertionSuccess();
}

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
  for (const Kernel& k : Kernels()) {
    EXPECT_EQ(k.valid_prefix(data, c.bytes.size()), c.prefix) << k.name;
  }
  EXPECT_EQ(utf8scan_reference_IsValid(data, c.bytes.size()), c.valid ? 1 : 0);
  EXPECT_EQ(utf8scan_reference_ValidPrefix(data, c.bytes.size()), c.prefix);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ScanTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(Utf8ScanTest, EmptyRangeTouchesNoMemory) {
  EXPECT_EQ(utf8scan_IsValid(nullptr, 0), 1);
  for (const Kernel& k : Kernels()) {
    EXPECT_EQ(k.valid_prefix(nullptr, 0), 0u) << k.name;
  }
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
      ASSERT_TRUE(AgreesWithReference(s.data() + start, s.size() - start))
          << "input #" << iter;
    }
  }
}

// Long valid text with one byte overwritten at a random place: covers the
// block-wise scans of long inputs, errors in every position of a block and
// sequences that straddle blocks. Long ASCII runs among the pieces reach the
// kernels' ASCII steps.
TEST(Utf8ScanTest, AgreesWithReferenceOnLongTextWithOneError) {
  static const char* const kValid[] = {
      "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
      "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  std::mt19937 rng(99);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    size_t target = 64 + rng() % 700;
    // Every third text is mostly ASCII.
    const size_t kinds = iter % 3 == 0 ? 8 : 7;
    while (s.size() < target) {
      s += kValid[iter % 3 == 0 && rng() % 2 ? 7 : rng() % kinds];
    }
    ASSERT_EQ(utf8scan_ValidPrefix(s.data(), s.size()), s.size());
    if (iter % 4 != 0) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    for (size_t start = 0; start < 3; ++start) {
      const char* p = s.data() + start;
      size_t n = s.size() - start;
      // Every truncation point of the tail too, to end inside sequences.
      for (size_t cut = 0; cut <= 4 && cut < n; ++cut) {
        ASSERT_TRUE(AgreesWithReference(p, n - cut)) << "input #" << iter;
      }
    }
  }
}

// A sequence cut off by ASCII (or by the end), and a complete one, at every
// position of a long ASCII text: the kernels' ASCII steps must notice a
// sequence left unfinished just before them, and accept a finished one.
TEST(Utf8ScanTest, SequenceBeforeAsciiAtEveryPosition) {
  static const char* const kPieces[] = {
      "\xC3",         "\xE2",     "\xE2\x82",     "\xF0",        "\xF0\x9F",
      "\xF0\x9F\x98", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const char* piece : kPieces) {
    for (size_t at = 0; at < 300; ++at) {
      std::string s = Ascii(at) + piece + Ascii(300 - at);
      for (size_t end : {s.size(), at + std::strlen(piece)}) {
        std::unique_ptr<char[]> exact(new char[end]);
        std::memcpy(exact.get(), s.data(), end);
        ASSERT_TRUE(AgreesWithReference(exact.get(), end))
            << "piece of " << std::strlen(piece) << " bytes at " << at;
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
          ASSERT_TRUE(AgreesWithReference(s, n))
              << b1 << " " << b2 << " " << tail << " n=" << n;
        }
      }
    }
  }
}

// The same windows inside long non-ASCII text, placed across the edges of
// 16-byte blocks, of the halves of 32-byte blocks, of 64-byte steps and in
// the padded last block, so that every block-wise scan judges each of them.
TEST(Utf8ScanTest, ExhaustiveWindowsInsideLongText) {
  std::string text;
  for (int i = 0; i < 75; ++i) text += "\xC3\xA9";  // 150 bytes
  for (size_t at : {0, 14, 31, 46, 63, 127, 142, 146}) {
    // Overwrite 4 bytes from `at` on; the bytes before `at` stay valid when
    // `at` is even, and an odd `at` starts the window after a lead byte.
    std::string s = text;
    for (int b1 = 0x80; b1 < 256; ++b1) {
      for (int b2 = 0; b2 < 256; ++b2) {
        for (int tail : {0x41, 0x80}) {
          s[at] = static_cast<char>(b1);
          s[at + 1] = static_cast<char>(b2);
          s[at + 2] = static_cast<char>(tail);
          s[at + 3] = static_cast<char>(0x80);
          ASSERT_TRUE(AgreesWithReference(s.data(), s.size()))
              << b1 << " " << b2 << " " << tail << " at=" << at;
        }
      }
    }
  }
}

}  // namespace
