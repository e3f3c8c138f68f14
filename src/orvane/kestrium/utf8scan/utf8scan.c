/* UTF-8 validation: the exported entry points.
 *
 * Short ASCII ranges, the most common string field, are settled here with
 * two word loads. Everything else goes to the fastest kernel the processor
 * supports (see utf8scan_internal.h): AVX2 or SSSE3 block checks on x86-64,
 * otherwise a word-wise ASCII skip and a per-sequence walk. The kernel is
 * chosen on the first call and kept; all kernels give the results of a plain
 * byte-by-byte walk.
 */
#include "orvane/kestrium/utf8scan/utf8scan.h"

#include "orvane/kestrium/utf8scan/utf8scan_internal.h"

typedef size_t (*Kernel)(const char* data, size_t len);

static size_t ChooseKernel(const char* data, size_t len);

/* Written once by ChooseKernel; a race between first calls only stores the
 * same value twice. */
static Kernel kernel = ChooseKernel;

static size_t ChooseKernel(const char* data, size_t len) {
  Kernel chosen = utf8scan_ValidPrefixScalar;
#if defined(UTF8SCAN_HAVE_X86_KERNELS)
  if (utf8scan_CpuHasAvx2()) {
    chosen = utf8scan_ValidPrefixAvx2;
  } else if (utf8scan_CpuHasSsse3()) {
    chosen = utf8scan_ValidPrefixSsse3;
  }
#endif
  __atomic_store_n(&kernel, chosen, __ATOMIC_RELAXED);
  return chosen(data, len);
}

size_t utf8scan_ValidPrefix(const char* data, size_t len) {
  if (len <= 16 && utf8scan_ShortIsAscii((const unsigned char*)data, len)) {
    return len;
  }
  return __atomic_load_n(&kernel, __ATOMIC_RELAXED)(data, len);
}

int utf8scan_IsValid(const char* data, size_t len) {
  if (len <= 16 && utf8scan_ShortIsAscii((const unsigned char*)data, len)) {
    return 1;
  }
  return __atomic_load_n(&kernel, __ATOMIC_RELAXED)(data, len) == len;
}
