/* The validator's kernels: a portable one, and on x86-64 an SSSE3 and an AVX2
 * one. Each computes the same thing as utf8scan_ValidPrefix for any range;
 * utf8scan.c picks one at run time, and the tests and the fuzz target call
 * every kernel the processor can run directly against the reference walk.
 *
 * Everything here is static, so each includer gets its own private copy and
 * no symbol leaves the libraries. Not installed.
 *
 * All kernels share one shape: establish how far the input is certainly
 * valid, stopping at a sequence boundary, and let the per-sequence walk
 * finish from there. Bulk steps (ASCII skips, vector blocks) only ever pass
 * over bytes that the walk would also accept, so every kernel returns what a
 * plain byte-by-byte walk returns.
 */
#ifndef ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_INTERNAL_H_
#define ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* ------------------------------------------------------------------------
 * Portable building blocks */

/* Loads through memcpy: unaligned word loads fault on some ARM cores. */
static inline uint32_t utf8scan_Load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

static inline uint64_t utf8scan_Load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

#define UTF8SCAN_HIGH_BITS64 UINT64_C(0x8080808080808080)

/* The `n` < 16 bytes at `p` as two words of a zero-filled 16-byte buffer,
 * reading only those bytes: overlapping loads, shifted into place, instead of
 * a byte loop or a call to memcpy. */
static inline void utf8scan_LoadShort(const unsigned char* p, size_t n,
                                      uint64_t w[2]) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (n >= 8) {
    w[0] = utf8scan_Load64(p);
    w[1] = n == 8 ? 0 : utf8scan_Load64(p + n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    w[0] = (uint64_t)utf8scan_Load32(p) |
           ((uint64_t)utf8scan_Load32(p + n - 4) << (8 * (n - 4)));
    w[1] = 0;
  } else if (n > 0) {
    w[0] = (uint64_t)p[0] | ((uint64_t)p[n / 2] << (8 * (n / 2))) |
           ((uint64_t)p[n - 1] << (8 * (n - 1)));
    w[1] = 0;
  } else {
    w[0] = w[1] = 0;
  }
#else
  unsigned char buf[16] = {0};
  if (n > 0) memcpy(buf, p, n);
  w[0] = utf8scan_Load64(buf);
  w[1] = utf8scan_Load64(buf + 8);
#endif
}

/* Whether all `n` <= 16 bytes at `p` are below 0x80, with at most two word
 * loads from each end (they overlap when n < 16). */
static inline int utf8scan_ShortIsAscii(const unsigned char* p, size_t n) {
  uint64_t bits;
  if (n >= 8) {
    bits = utf8scan_Load64(p) | utf8scan_Load64(p + n - 8);
  } else if (n >= 4) {
    bits = utf8scan_Load32(p) | utf8scan_Load32(p + n - 4);
  } else {
    bits = n == 0 ? 0 : (uint64_t)(p[0] | p[n / 2] | p[n - 1]);
  }
  return (bits & UTF8SCAN_HIGH_BITS64) == 0;
}

/* Number of leading bytes below 0x80 in [p, end): 16 bytes per step while
 * they last, then 8, then single bytes. */
static inline size_t utf8scan_AsciiRunLength(const unsigned char* p,
                                             const unsigned char* end) {
  const unsigned char* start = p;
  while (end - p >= 16) {
    if (((utf8scan_Load64(p) | utf8scan_Load64(p + 8)) &
         UTF8SCAN_HIGH_BITS64) != 0) {
      break;
    }
    p += 16;
  }
  /* Two 32-bit words at a time: one OR and one mask test per 8 bytes. */
  while (end - p >= 8) {
    if (((utf8scan_Load32(p) | utf8scan_Load32(p + 4)) & 0x80808080u) != 0) {
      break;
    }
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return (size_t)(p - start);
}

static inline int utf8scan_IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

/* Walks [p, end) sequence by sequence and returns how many bytes of complete,
 * well-formed sequences precede the first ill-formed one (all of them when
 * the whole range is valid). */
static inline size_t utf8scan_WalkSequences(const unsigned char* p,
                                            const unsigned char* end) {
  const unsigned char* start = p;
  while (p < end) {
    unsigned b1 = p[0];
    size_t left = (size_t)(end - p);
    if (b1 < 0x80) {
      /* Short ASCII runs (between words of accented text) go byte by byte;
       * long ones in whole words. */
      ++p;
      while (end - p >= 8 &&
             ((utf8scan_Load32(p) | utf8scan_Load32(p + 4)) & 0x80808080u) ==
                 0) {
        p += 8;
      }
      continue;
    }
    if (left >= 2 && b1 >= 0xC2 && b1 <= 0xDF && utf8scan_IsContinuation(p[1])) {
      p += 2;
      continue;
    }
    if (left < 3) break;
    if (!utf8scan_IsContinuation(p[1]) || !utf8scan_IsContinuation(p[2])) {
      break;
    }
    unsigned b2 = p[1];
    if ((b1 == 0xE0 && b2 >= 0xA0) || (b1 >= 0xE1 && b1 <= 0xEC) ||
        (b1 == 0xED && b2 <= 0x9F) || b1 == 0xEE || b1 == 0xEF) {
      p += 3;
      continue;
    }
    if (left == 3) break;
    if (!utf8scan_IsContinuation(p[3])) break;
    if ((b1 == 0xF0 && b2 >= 0x90) || (b1 >= 0xF1 && b1 <= 0xF3) ||
        (b1 == 0xF4 && b2 <= 0x8F)) {
      p += 4;
      continue;
    }
    break;
  }
  return (size_t)(p - start);
}

/* The portable kernel: ASCII skip, then the walk. */
static inline size_t utf8scan_ValidPrefixScalar(const char* data, size_t len) {
  const unsigned char* p = (const unsigned char*)data;
  const unsigned char* end = p + len;
  if (len <= 16 && utf8scan_ShortIsAscii(p, len)) return len;
  size_t ascii = utf8scan_AsciiRunLength(p, end);
  if (ascii == len) return len;
  return ascii + utf8scan_WalkSequences(p + ascii, end);
}

/* `pos` bytes from `p` are known to hold no error. A sequence that starts in
 * the last three of them may run past `pos`: returns the position of its lead
 * byte, so that the walk restarts there, or `pos` when `pos` already is a
 * sequence boundary. Continuation bytes are skipped on the way back; ASCII,
 * or a lead whose sequence ends before `pos`, means `pos` is a boundary. */
static inline size_t utf8scan_BackToBoundary(const unsigned char* p,
                                             size_t pos) {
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

/* ------------------------------------------------------------------------
 * x86-64 vector kernels
 *
 * The block check is the table-lookup method of Keiser and Lemire
 * ("Validating UTF-8 in less than one instruction per byte"): every byte is
 * judged from itself and the three bytes before it, so a block of bytes is
 * checked given the block before it. Vector code is compiled with target
 * attributes and only called after a run-time check of the processor, so the
 * libraries still run on any x86-64. */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UTF8SCAN_HAVE_X86_KERNELS 1
#include <immintrin.h>

/* Error classes of a two-byte window (previous byte, current byte). */
enum {
  kUtf8scanTooShort = 1 << 0,   /* lead byte not followed by a continuation */
  kUtf8scanTooLong = 1 << 1,    /* ASCII followed by a continuation */
  kUtf8scanOverlong3 = 1 << 2,  /* E0 followed by 80..9F */
  kUtf8scanTooLarge = 1 << 3,   /* above U+10FFFF */
  kUtf8scanSurrogate = 1 << 4,  /* ED followed by A0..BF */
  kUtf8scanOverlong2 = 1 << 5,  /* C0 or C1 lead */
  kUtf8scanTooLarge1000 = 1 << 6,
  kUtf8scanOverlong4 = 1 << 6,  /* F0 followed by 80..8F */
  kUtf8scanTwoConts = 1 << 7,   /* two continuations: fine only in 3/4-byte forms */
  kUtf8scanCarry = kUtf8scanTooShort | kUtf8scanTooLong | kUtf8scanTwoConts
};

/* Classes by the high nibble of the previous byte. */
static const unsigned char utf8scan_kByte1High[16] = {
    kUtf8scanTooLong, kUtf8scanTooLong, kUtf8scanTooLong, kUtf8scanTooLong,
    kUtf8scanTooLong, kUtf8scanTooLong, kUtf8scanTooLong, kUtf8scanTooLong,
    kUtf8scanTwoConts, kUtf8scanTwoConts, kUtf8scanTwoConts, kUtf8scanTwoConts,
    kUtf8scanTooShort | kUtf8scanOverlong2, kUtf8scanTooShort,
    kUtf8scanTooShort | kUtf8scanOverlong3 | kUtf8scanSurrogate,
    kUtf8scanTooShort | kUtf8scanTooLarge | kUtf8scanTooLarge1000 |
        kUtf8scanOverlong4};

/* Classes by the low nibble of the previous byte. */
static const unsigned char utf8scan_kByte1Low[16] = {
    kUtf8scanCarry | kUtf8scanOverlong3 | kUtf8scanOverlong2 |
        kUtf8scanOverlong4,
    kUtf8scanCarry | kUtf8scanOverlong2,
    kUtf8scanCarry,
    kUtf8scanCarry,
    kUtf8scanCarry | kUtf8scanTooLarge,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000 |
        kUtf8scanSurrogate,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000,
    kUtf8scanCarry | kUtf8scanTooLarge | kUtf8scanTooLarge1000};

/* Classes by the high nibble of the current byte. */
static const unsigned char utf8scan_kByte2High[16] = {
    kUtf8scanTooShort, kUtf8scanTooShort, kUtf8scanTooShort, kUtf8scanTooShort,
    kUtf8scanTooShort, kUtf8scanTooShort, kUtf8scanTooShort, kUtf8scanTooShort,
    kUtf8scanTooLong | kUtf8scanOverlong2 | kUtf8scanTwoConts |
        kUtf8scanOverlong3 | kUtf8scanTooLarge1000 | kUtf8scanOverlong4,
    kUtf8scanTooLong | kUtf8scanOverlong2 | kUtf8scanTwoConts |
        kUtf8scanOverlong3 | kUtf8scanTooLarge,
    kUtf8scanTooLong | kUtf8scanOverlong2 | kUtf8scanTwoConts |
        kUtf8scanSurrogate | kUtf8scanTooLarge,
    kUtf8scanTooLong | kUtf8scanOverlong2 | kUtf8scanTwoConts |
        kUtf8scanSurrogate | kUtf8scanTooLarge,
    kUtf8scanTooShort, kUtf8scanTooShort, kUtf8scanTooShort, kUtf8scanTooShort};

/* --- 16-byte blocks (SSSE3) --- */

#define UTF8SCAN_SSSE3 __attribute__((target("ssse3")))

UTF8SCAN_SSSE3 static inline __m128i utf8scan_Lookup16(const unsigned char* t,
                                                       __m128i index) {
  return _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)t), index);
}

/* Nonzero lanes mark bytes of `input` that cannot be where they are, given
 * the three bytes before them (the last three of `prev_input`). */
UTF8SCAN_SSSE3 static inline __m128i utf8scan_BlockErrors16(
    __m128i input, __m128i prev_input) {
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  __m128i prev1 = _mm_alignr_epi8(input, prev_input, 15);
  __m128i byte_1_high = utf8scan_Lookup16(
      utf8scan_kByte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble));
  __m128i byte_1_low =
      utf8scan_Lookup16(utf8scan_kByte1Low, _mm_and_si128(prev1, low_nibble));
  __m128i byte_2_high = utf8scan_Lookup16(
      utf8scan_kByte2High, _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble));
  __m128i special =
      _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
  /* A continuation two or three bytes after a 3- or 4-byte lead is required
   * exactly where the lookup flagged "two continuations". */
  __m128i prev2 = _mm_alignr_epi8(input, prev_input, 14);
  __m128i prev3 = _mm_alignr_epi8(input, prev_input, 13);
  __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8((char)(0xE0 - 0x80)));
  __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8((char)(0xF0 - 0x80)));
  __m128i must23 =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8((char)0x80));
  return _mm_xor_si128(must23, special);
}

UTF8SCAN_SSSE3 static inline int utf8scan_AnyNonzero16(__m128i v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
}

/* Nonzero lanes where the last three bytes of `input` start a sequence that
 * would need more bytes than the block has left: that sequence is cut off if
 * the block ends the input, or is followed by ASCII. */
UTF8SCAN_SSSE3 static inline __m128i utf8scan_Unfinished16(__m128i input) {
  return _mm_subs_epu8(
      input, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                           (char)(0xF0 - 1), (char)(0xE0 - 1),
                           (char)(0xC0 - 1)));
}

/* Checks [pos, len) in 16-byte blocks, the first of them preceded by
 * `prev_input`; a last partial block is padded with zeros (a zero after an
 * unfinished sequence is an error, so a sequence cut off by the end is
 * caught too). Returns `len` if all of it is valid, or else a sequence
 * boundary from which the walk must finish: the blocks before it passed. */
UTF8SCAN_SSSE3 static inline size_t utf8scan_Ssse3Tail(const unsigned char* p,
                                                       size_t pos, size_t len,
                                                       __m128i prev_input) {
  while (len - pos > 16) {
    __m128i input = _mm_loadu_si128((const __m128i*)(p + pos));
    if (_mm_movemask_epi8(_mm_or_si128(input, prev_input)) != 0 &&
        utf8scan_AnyNonzero16(utf8scan_BlockErrors16(input, prev_input))) {
      return utf8scan_BackToBoundary(p, pos);
    }
    prev_input = input;
    pos += 16;
  }
  /* The last 0..16 bytes. */
  const size_t rest = len - pos;
  __m128i input;
  if (rest == 16) {
    input = _mm_loadu_si128((const __m128i*)(p + pos));
  } else {
    uint64_t w[2];
    utf8scan_LoadShort(p + pos, rest, w);
    input = _mm_set_epi64x((long long)w[1], (long long)w[0]);
  }
  if (_mm_movemask_epi8(_mm_or_si128(input, prev_input)) == 0) return len;
  __m128i errors = utf8scan_BlockErrors16(input, prev_input);
  if (rest == 16) errors = _mm_or_si128(errors, utf8scan_Unfinished16(input));
  return utf8scan_AnyNonzero16(errors) ? utf8scan_BackToBoundary(p, pos) : len;
}

/* The SSSE3 kernel: 64 bytes per step (a single OR and mask test when they
 * are ASCII), then 16-byte blocks and a padded last block. */
UTF8SCAN_SSSE3 static inline size_t utf8scan_Ssse3Scan(const unsigned char* p,
                                                       size_t len) {
  size_t pos = 0;
  __m128i prev_input = _mm_setzero_si128();
  while (len - pos >= 64) {
    __m128i a = _mm_loadu_si128((const __m128i*)(p + pos));
    __m128i b = _mm_loadu_si128((const __m128i*)(p + pos + 16));
    __m128i c = _mm_loadu_si128((const __m128i*)(p + pos + 32));
    __m128i d = _mm_loadu_si128((const __m128i*)(p + pos + 48));
    __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    __m128i errors;
    if (_mm_movemask_epi8(any) == 0) {
      /* ASCII: only a sequence left unfinished before it can be wrong. */
      errors = utf8scan_Unfinished16(prev_input);
    } else {
      errors = _mm_or_si128(
          _mm_or_si128(utf8scan_BlockErrors16(a, prev_input),
                       utf8scan_BlockErrors16(b, a)),
          _mm_or_si128(utf8scan_BlockErrors16(c, b),
                       utf8scan_BlockErrors16(d, c)));
    }
    if (utf8scan_AnyNonzero16(errors)) return utf8scan_BackToBoundary(p, pos);
    prev_input = d;
    pos += 64;
  }
  return utf8scan_Ssse3Tail(p, pos, len, prev_input);
}

/* Ranges of at most 16 bytes: one block, without the set-up of the loops. */
UTF8SCAN_SSSE3 static inline size_t utf8scan_Ssse3Short(const unsigned char* p,
                                                        size_t len) {
  __m128i input, errors;
  if (len == 16) {
    input = _mm_loadu_si128((const __m128i*)p);
    if (_mm_movemask_epi8(input) == 0) return len;
    errors = _mm_or_si128(utf8scan_BlockErrors16(input, _mm_setzero_si128()),
                          utf8scan_Unfinished16(input));
  } else {
    uint64_t w[2];
    utf8scan_LoadShort(p, len, w);
    if (((w[0] | w[1]) & UTF8SCAN_HIGH_BITS64) == 0) return len;
    input = _mm_set_epi64x((long long)w[1], (long long)w[0]);
    errors = utf8scan_BlockErrors16(input, _mm_setzero_si128());
  }
  if (!utf8scan_AnyNonzero16(errors)) return len;
  return utf8scan_WalkSequences(p, p + len);
}

/* Longer ranges; kept out of line so that short ones skip its set-up. */
UTF8SCAN_SSSE3 __attribute__((noinline)) static size_t utf8scan_Ssse3Long(
    const unsigned char* p, size_t len) {
  size_t pos = utf8scan_Ssse3Scan(p, len);
  if (pos == len) return len;
  return pos + utf8scan_WalkSequences(p + pos, p + len);
}

UTF8SCAN_SSSE3 static inline size_t utf8scan_ValidPrefixSsse3(const char* data,
                                                              size_t len) {
  const unsigned char* p = (const unsigned char*)data;
  return len <= 16 ? utf8scan_Ssse3Short(p, len) : utf8scan_Ssse3Long(p, len);
}

/* --- 32-byte blocks (AVX2) --- */

#define UTF8SCAN_AVX2 __attribute__((target("avx2")))

UTF8SCAN_AVX2 static inline __m256i utf8scan_Lookup32(const unsigned char* t,
                                                      __m256i index) {
  return _mm256_shuffle_epi8(
      _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)t)), index);
}

/* The 32-byte form of utf8scan_BlockErrors16. The bytes before each lane
 * come from across the 128-bit lane boundary, hence the permute. */
UTF8SCAN_AVX2 static inline __m256i utf8scan_BlockErrors32(
    __m256i input, __m256i prev_input) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  __m256i shifted = _mm256_permute2x128_si256(prev_input, input, 0x21);
  __m256i prev1 = _mm256_alignr_epi8(input, shifted, 15);
  __m256i byte_1_high = utf8scan_Lookup32(
      utf8scan_kByte1High,
      _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
  __m256i byte_1_low = utf8scan_Lookup32(utf8scan_kByte1Low,
                                         _mm256_and_si256(prev1, low_nibble));
  __m256i byte_2_high = utf8scan_Lookup32(
      utf8scan_kByte2High,
      _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
  __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low),
                                     byte_2_high);
  __m256i prev2 = _mm256_alignr_epi8(input, shifted, 14);
  __m256i prev3 = _mm256_alignr_epi8(input, shifted, 13);
  __m256i third =
      _mm256_subs_epu8(prev2, _mm256_set1_epi8((char)(0xE0 - 0x80)));
  __m256i fourth =
      _mm256_subs_epu8(prev3, _mm256_set1_epi8((char)(0xF0 - 0x80)));
  __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                    _mm256_set1_epi8((char)0x80));
  return _mm256_xor_si256(must23, special);
}

/* The 32-byte form of utf8scan_Unfinished16. */
UTF8SCAN_AVX2 static inline __m256i utf8scan_Unfinished32(__m256i input) {
  return _mm256_subs_epu8(
      input,
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, (char)(0xF0 - 1), (char)(0xE0 - 1),
                       (char)(0xC0 - 1)));
}

/* The AVX2 kernel: ASCII 128 bytes per step, other text 64 bytes per step
 * with one error test, then the 16-byte tail of the SSSE3 kernel. */
UTF8SCAN_AVX2 static inline size_t utf8scan_Avx2Scan(const unsigned char* p,
                                                     size_t len) {
  size_t pos = 0;
  __m256i prev_input = _mm256_setzero_si256();
  while (len - pos >= 64) {
    __m256i a = _mm256_loadu_si256((const __m256i*)(p + pos));
    __m256i b = _mm256_loadu_si256((const __m256i*)(p + pos + 32));
    __m256i errors;
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      /* ASCII: only a sequence left unfinished before it can be wrong. */
      errors = utf8scan_Unfinished32(prev_input);
      if (!_mm256_testz_si256(errors, errors)) {
        return utf8scan_BackToBoundary(p, pos);
      }
      pos += 64;
      /* Long ASCII runs: 128 bytes per step, with no error check at all,
       * from a 32-byte boundary so that no load straddles two cache lines.
       * Stepping back onto bytes just found to be ASCII changes nothing. */
      pos -= (size_t)((uintptr_t)(p + pos) & 31);
      while (len - pos >= 128) {
        __m256i c = _mm256_or_si256(
            _mm256_or_si256(_mm256_loadu_si256((const __m256i*)(p + pos)),
                            _mm256_loadu_si256((const __m256i*)(p + pos + 32))),
            _mm256_or_si256(
                _mm256_loadu_si256((const __m256i*)(p + pos + 64)),
                _mm256_loadu_si256((const __m256i*)(p + pos + 96))));
        if (_mm256_movemask_epi8(c) != 0) break;
        pos += 128;
      }
      /* The last 32 bytes before `pos` are ASCII either way. */
      prev_input = _mm256_setzero_si256();
      continue;
    }
    errors = _mm256_or_si256(utf8scan_BlockErrors32(a, prev_input),
                             utf8scan_BlockErrors32(b, a));
    if (!_mm256_testz_si256(errors, errors)) {
      return utf8scan_BackToBoundary(p, pos);
    }
    prev_input = b;
    pos += 64;
  }
  return utf8scan_Ssse3Tail(p, pos, len,
                            _mm256_extracti128_si256(prev_input, 1));
}

UTF8SCAN_AVX2 __attribute__((noinline)) static size_t utf8scan_Avx2Long(
    const unsigned char* p, size_t len) {
  size_t pos = utf8scan_Avx2Scan(p, len);
  if (pos == len) return len;
  return pos + utf8scan_WalkSequences(p + pos, p + len);
}

/* Short ranges take the SSSE3 code: the same instructions, but its vector
 * constants come from memory instead of being built in registers. */
UTF8SCAN_SSSE3 static inline size_t utf8scan_ValidPrefixAvx2(const char* data,
                                                             size_t len) {
  const unsigned char* p = (const unsigned char*)data;
  return len <= 16 ? utf8scan_Ssse3Short(p, len) : utf8scan_Avx2Long(p, len);
}

/* Whether the processor (and the operating system, for the wider registers)
 * supports each vector kernel. */
static inline int utf8scan_CpuHasSsse3(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

static inline int utf8scan_CpuHasAvx2(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif /* x86-64 */

#endif /* ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_INTERNAL_H_ */
