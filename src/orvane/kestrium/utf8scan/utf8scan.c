/* UTF-8 validation: an ASCII skip followed by a per-sequence walk.
 *
 * Most strings on the wire are ASCII, so both entry points first skip the
 * leading ASCII run in bulk, then walk the rest sequence by sequence. The walk
 * also skips later ASCII runs in bulk; the bulk steps only ever pass over
 * bytes below 0x80, which the per-sequence test would accept one at a time,
 * so results are those of a plain byte-by-byte walk.
 *
 * On x86-64 processors with SSSE3, long non-ASCII text is first checked 16
 * bytes at a time with the table-lookup method of Keiser and Lemire
 * ("Validating UTF-8 in less than one instruction per byte"). The vector scan
 * only establishes how far the input is certainly valid, stopping at a
 * sequence boundary before the first block that may hold an error; the scalar
 * walk then finishes from there, so both paths give identical results.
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
      /* Short ASCII runs (between words of accented text) go byte by byte;
       * long ones in whole words. */
      ++p;
      while (end - p >= 8 &&
             ((LoadWord32(p) | LoadWord32(p + 4)) & 0x80808080u) == 0) {
        p += 8;
      }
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UTF8SCAN_HAVE_SSSE3_SCAN 1
#include <tmmintrin.h>

/* Error classes of a two-byte window (previous byte, current byte). */
enum {
  kTooShort = 1 << 0,   /* lead byte not followed by a continuation */
  kTooLong = 1 << 1,    /* ASCII followed by a continuation */
  kOverlong3 = 1 << 2,  /* E0 followed by 80..9F */
  kTooLarge = 1 << 3,   /* above U+10FFFF */
  kSurrogate = 1 << 4,  /* ED followed by A0..BF */
  kOverlong2 = 1 << 5,  /* C0 or C1 lead */
  kTooLarge1000 = 1 << 6,
  kOverlong4 = 1 << 6,  /* F0 followed by 80..8F */
  kTwoConts = 1 << 7,   /* two continuations: fine only inside 3/4-byte forms */
};
enum { kCarry = kTooShort | kTooLong | kTwoConts };

__attribute__((target("ssse3"))) static inline __m128i Prev(__m128i input,
                                                            __m128i prev,
                                                            int n) {
  switch (n) {
    case 1:
      return _mm_alignr_epi8(input, prev, 15);
    case 2:
      return _mm_alignr_epi8(input, prev, 14);
    default:
      return _mm_alignr_epi8(input, prev, 13);
  }
}

__attribute__((target("ssse3"))) static inline __m128i HighNibble(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

/* Nonzero lanes mark bytes that cannot be where they are, given the three
 * bytes before them. */
__attribute__((target("ssse3"))) static inline __m128i BlockErrors(
    __m128i input, __m128i prev_input) {
  const __m128i byte_1_high_table = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m128i byte_1_low_table = _mm_setr_epi8(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2,
      kCarry, kCarry, kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000);
  const __m128i byte_2_high_table = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 |
          kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort,
      kTooShort, kTooShort, kTooShort);

  __m128i prev1 = Prev(input, prev_input, 1);
  __m128i byte_1_high = _mm_shuffle_epi8(byte_1_high_table, HighNibble(prev1));
  __m128i byte_1_low = _mm_shuffle_epi8(
      byte_1_low_table, _mm_and_si128(prev1, _mm_set1_epi8(0x0F)));
  __m128i byte_2_high = _mm_shuffle_epi8(byte_2_high_table, HighNibble(input));
  __m128i special =
      _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);

  /* A continuation two or three bytes after a 3- or 4-byte lead is required
   * exactly where the lookup flagged "two continuations". */
  __m128i prev2 = Prev(input, prev_input, 2);
  __m128i prev3 = Prev(input, prev_input, 3);
  __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8((char)(0xE0 - 0x80)));
  __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8((char)(0xF0 - 0x80)));
  __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth),
                                 _mm_set1_epi8((char)0x80));
  return _mm_xor_si128(must23, special);
}

/* Returns a sequence boundary `pos` such that the first `pos` bytes are
 * certainly well-formed. */
__attribute__((target("ssse3"))) static size_t VectorScan(
    const unsigned char* p, size_t len) {
  size_t pos = 0;
  __m128i prev_input = _mm_setzero_si128();
  while (len - pos >= 16) {
    __m128i input = _mm_loadu_si128((const __m128i*)(p + pos));
    if (_mm_movemask_epi8(_mm_or_si128(input, prev_input)) == 0) {
      /* ASCII after ASCII: nothing can be wrong here. */
    } else if (_mm_movemask_epi8(_mm_cmpeq_epi8(
                   BlockErrors(input, prev_input), _mm_setzero_si128())) !=
               0xFFFF) {
      break;
    }
    prev_input = input;
    pos += 16;
  }
  /* A sequence that starts in the last three checked bytes may run past
   * `pos`: restart the scalar walk at its lead byte. Continuation bytes are
   * skipped on the way back; ASCII, or a lead whose sequence ends before
   * `pos`, means the checked part ends on a boundary. */
  for (size_t k = 1; k <= 3 && k <= pos; ++k) {
    unsigned b = p[pos - k];
    if (b < 0x80) break;
    if (b >= 0xC0) {
      size_t seq_len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (seq_len > k) pos -= k;
      break;
    }
  }
  return pos;
}

static int HaveSsse3(void) {
  static int cached = -1;
  int have = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (have < 0) {
    __builtin_cpu_init();
    have = __builtin_cpu_supports("ssse3") ? 1 : 0;
    __atomic_store_n(&cached, have, __ATOMIC_RELAXED);
  }
  return have;
}
#endif

/* Below this many bytes after the ASCII prefix the vector scan's set-up does
 * not pay off. */
enum { kVectorScanMinimum = 64 };

size_t utf8scan_ValidPrefix(const char* data, size_t len) {
  if (len == 0) return 0;
  const unsigned char* p = (const unsigned char*)data;
  const unsigned char* end = p + len;
  size_t ascii = AsciiRunLength(p, end);
  if (ascii == len) return len;
  p += ascii;
#if defined(UTF8SCAN_HAVE_SSSE3_SCAN)
  if ((size_t)(end - p) >= kVectorScanMinimum && HaveSsse3()) {
    size_t checked = VectorScan(p, (size_t)(end - p));
    ascii += checked;
    p += checked;
  }
#endif
  return ascii + WalkSequences(p, end);
}

int utf8scan_IsValid(const char* data, size_t len) {
  return utf8scan_ValidPrefix(data, len) == len;
}
