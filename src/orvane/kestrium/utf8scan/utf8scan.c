/* UTF-8 validation: an ASCII skip followed by a per-sequence walk.
 *
 * Most strings on the wire are ASCII, so both entry points first skip the
 * leading ASCII run in bulk, then walk the rest sequence by sequence. The walk
 * also skips later ASCII runs in bulk; the bulk steps only ever pass over
 * bytes below 0x80, which the per-sequence test would accept one at a time,
 * so results are those of a plain byte-by-byte walk.
 */
#include "orvane/kestrium/utf8scan/utf8scan.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* Loads through memcpy: unaligned word loads fault on some ARM cores. */
static inline uint32_t LoadWord32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

/* Number of leading bytes below 0x80 in [p, end). */
static inline size_t AsciiRunLength(const unsigned char* p,
                                    const unsigned char* end) {
  const unsigned char* start = p;
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128((const __m128i*)p);
    int mask = _mm_movemask_epi8(v);
    if (mask != 0) return (size_t)(p - start) + (size_t)__builtin_ctz(mask);
    p += 16;
  }
#endif
  /* Two 32-bit words at a time: one OR and one mask test per 8 bytes. */
  while (end - p >= 8) {
    if (((LoadWord32(p) | LoadWord32(p + 4)) & 0x80808080u) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return (size_t)(p - start);
}

static inline int IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

/* Walks [p, end) sequence by sequence and returns how many bytes of complete,
 * well-formed sequences precede the first ill-formed one (all of them when the
 * whole range is valid). */
static size_t WalkSequences(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
  while (p < end) {
    unsigned b1 = p[0];
    size_t left = (size_t)(end - p);
    if (b1 < 0x80) {
      p += AsciiRunLength(p, end);
      continue;
    }
    if (left >= 2 && b1 >= 0xC2 && b1 <= 0xDF && IsContinuation(p[1])) {
      p += 2;
      continue;
    }
    if (left < 3) break;
    if (!IsContinuation(p[1]) || !IsContinuation(p[2])) break;
    unsigned b2 = p[1];
    if ((b1 == 0xE0 && b2 >= 0xA0) || (b1 >= 0xE1 && b1 <= 0xEC) ||
        (b1 == 0xED && b2 <= 0x9F) || b1 == 0xEE || b1 == 0xEF) {
      p += 3;
      continue;
    }
    if (left == 3) break;
    if (!IsContinuation(p[3])) break;
    if ((b1 == 0xF0 && b2 >= 0x90) || (b1 >= 0xF1 && b1 <= 0xF3) ||
        (b1 == 0xF4 && b2 <= 0x8F)) {
      p += 4;
      continue;
    }
    break;
  }
  return (size_t)(p - start);
}

size_t utf8scan_ValidPrefix(const char* data, size_t len) {
  if (len == 0) return 0;
  const unsigned char* p = (const unsigned char*)data;
  const unsigned char* end = p + len;
  size_t ascii = AsciiRunLength(p, end);
  if (ascii == len) return len;
  return ascii + WalkSequences(p + ascii, end);
}

int utf8scan_IsValid(const char* data, size_t len) {
  return utf8scan_ValidPrefix(data, len) == len;
}
