#include "orvane/kestrium/utf8_validity_internal.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

// Exactly `s`'s bytes on the heap, so ASan catches a read past either end.
std::unique_ptr<char[]> Exact(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() + (s.empty() ? 1 : 0)]);
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

// Every length around the inline limit, with each byte in turn replaced by
// bytes that make the string invalid, valid multi-byte text, or keep it
// ASCII: the inline check and utf8scan_IsValid always agree.
TEST(IsValidUtf8Test, AgreesWithValidatorAroundTheInlineLimit) {
  static const char* const kInserts[] = {"\x80", "\xFF", "\xC3", "\xC3\xA9",
                                         "\xE2\x82\xAC", "\x7F", ""};
  for (size_t n = 0; n <= 20; ++n) {
    const std::string ascii(n, 'k');
    auto exact = Exact(ascii);
    EXPECT_TRUE(IsValidUtf8(exact.get(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      for (const char* insert : kInserts) {
        std::string s = ascii;
        s.replace(at, std::strlen(insert), insert);
        s.resize(n, 'k');
        auto bytes = Exact(s);
        EXPECT_EQ(IsValidUtf8(bytes.get(), n), utf8scan_IsValid(bytes.get(), n) != 0)
            << "length " << n << ", insert at " << at;
      }
    }
  }
  EXPECT_FALSE(IsValidUtf8("abcdefgh\xC0\x80", 10));
  EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9", 5));
  EXPECT_TRUE(IsValidUtf8(nullptr, 0));
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
