// HasBits<N>: the presence bits of a generated message.
//
// Every generated message with fields that track presence keeps their bits
// in one `HasBits<N>` member, N 32-bit words for up to 32 * N fields. Bit I
// lives in word I / 32 under the mask 1 << (I % 32). The parse tables address
// these bits by their absolute bit number from the start of the message, so
// the words are plain `uint32_t`s laid out back to back.
//
// Generated code and the table-driven parser use this type; applications use
// the generated has_...() accessors instead.

#ifndef ORVANE_KESTRIUM_HAS_BITS_H_
#define ORVANE_KESTRIUM_HAS_BITS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

template <size_t N>
class HasBits {
 public:
  static_assert(N > 0, "a message without has-bits has no HasBits member");

  // All bits clear; usable in constant initialisation.
  constexpr HasBits() : has_bits_{} {}

  void Clear() { std::memset(has_bits_, 0, sizeof(has_bits_)); }

  uint32_t& operator[](int index) { return has_bits_[index]; }
  const uint32_t& operator[](int index) const { return has_bits_[index]; }

  bool operator==(const HasBits<N>& other) const {
    return std::memcmp(has_bits_, other.has_bits_, sizeof(has_bits_)) == 0;
  }
  bool operator!=(const HasBits<N>& other) const { return !(*this == other); }

  // Sets every bit that is set in `other`.
  void Or(const HasBits<N>& other) {
    for (size_t i = 0; i < N; ++i) has_bits_[i] |= other[static_cast<int>(i)];
  }

  // True when no bit is set.
  bool empty() const {
    for (size_t i = 0; i < N; ++i) {
      if (has_bits_[i] != 0) return false;
    }
    return true;
  }

 private:
  uint32_t has_bits_[N];
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_HAS_BITS_H_
