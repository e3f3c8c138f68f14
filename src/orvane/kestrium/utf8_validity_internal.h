// The runtime's UTF-8 check for string values.
//
// Most checked strings are short ASCII (names, keys, identifiers), for which
// a call into the validator costs more than the check itself. IsValidUtf8
// settles ASCII strings of up to 16 bytes inline, with at most two word loads
// from each end, and hands everything else to utf8scan_IsValid; the answer is
// always utf8scan_IsValid's.

#ifndef ORVANE_KESTRIUM_UTF8_VALIDITY_INTERNAL_H_
#define ORVANE_KESTRIUM_UTF8_VALIDITY_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvane/kestrium/utf8scan/utf8scan.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Returns whether the `size` bytes at `data` are well-formed UTF-8. Reads
// only those bytes; an empty range is valid.
inline bool IsValidUtf8(const char* data, size_t size) {
  if (size <= 16) {
    // Two loads from the two ends cover all bytes (overlapping when the
    // string is shorter than two words); memcpy keeps them safe on cores that
    // fault on unaligned word loads.
    uint64_t bits;
    if (size >= 8) {
      uint64_t a, b;
      std::memcpy(&a, data, 8);
      std::memcpy(&b, data + size - 8, 8);
      bits = a | b;
    } else if (size >= 4) {
      uint32_t a, b;
      std::memcpy(&a, data, 4);
      std::memcpy(&b, data + size - 4, 4);
      bits = a | b;
    } else if (size > 0) {
      bits = static_cast<unsigned char>(data[0]) |
             static_cast<unsigned char>(data[size / 2]) |
             static_cast<unsigned char>(data[size - 1]);
    } else {
      return true;
    }
    if ((bits & 0x8080808080808080u) == 0) return true;
  }
  return utf8scan_IsValid(data, size) != 0;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_UTF8_VALIDITY_INTERNAL_H_
