/* A plain, obviously correct UTF-8 validator: one well-formed sequence at a
 * time, following the Unicode table of well-formed byte sequences literally.
 *
 * This is the yardstick for utf8scan_IsValid and utf8scan_ValidPrefix, whose
 * fast paths must agree with it on every input; tests, the differential fuzz
 * target and benchmarks use it. It is not part of any library.
 */
#ifndef ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_REFERENCE_H_
#define ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_REFERENCE_H_

#include <stddef.h>

/* Length of the well-formed sequence starting at s[0], or 0 if none does. */
static inline size_t utf8scan_reference_SequenceLength(const unsigned char* s,
                                                       size_t left) {
  unsigned b1 = s[0];
  if (b1 < 0x80) return 1;
  if (b1 >= 0xC2 && b1 <= 0xDF) {
    return left >= 2 && s[1] >= 0x80 && s[1] <= 0xBF ? 2 : 0;
  }
  if (b1 >= 0xE0 && b1 <= 0xEF) {
    unsigned lo = b1 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b1 == 0xED ? 0x9F : 0xBF;
    if (left < 3) return 0;
    return s[1] >= lo && s[1] <= hi && s[2] >= 0x80 && s[2] <= 0xBF ? 3 : 0;
  }
  if (b1 >= 0xF0 && b1 <= 0xF4) {
    unsigned lo = b1 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b1 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4) return 0;
    return s[1] >= lo && s[1] <= hi && s[2] >= 0x80 && s[2] <= 0xBF &&
                   s[3] >= 0x80 && s[3] <= 0xBF
               ? 4
               : 0;
  }
  return 0;
}

static inline size_t utf8scan_reference_ValidPrefix(const char* data,
                                                    size_t len) {
  const unsigned char* s = (const unsigned char*)data;
  size_t pos = 0;
  while (pos < len) {
    size_t n = utf8scan_reference_SequenceLength(s + pos, len - pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

static inline int utf8scan_reference_IsValid(const char* data, size_t len) {
  return utf8scan_reference_ValidPrefix(data, len) == len;
}

#endif  /* ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_REFERENCE_H_ */
