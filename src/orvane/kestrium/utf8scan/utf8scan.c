/* UTF-8 validation: the exported entry points.
 *
 * Each entry point jumps straight to its form in the fastest kernel the
 * processor supports (see utf8scan_internal.h): AVX2 or SSSE3 block checks on
 * x86-64, otherwise a word-wise ASCII skip and a per-sequence walk. The
 * kernel is chosen on the first call and kept; all kernels give the results
 * of a plain byte-by-byte walk.
 */
#include "orvane/kestrium/utf8scan/utf8scan.h"

#include "orvane/kestrium/utf8scan/utf8scan_internal.h"

typedef size_t (*PrefixFn)(const char* data, size_t len);
typedef int (*ValidFn)(const char* data, size_t len);

static int IsValidScalar(const char* data, size_t len) {
  return utf8scan_ValidPrefixScalar(data, len) == len;
}

#if defined(UTF8SCAN_HAVE_X86_KERNELS)
UTF8SCAN_SSSE3 static int IsValidSsse3(const char* data, size_t len) {
  return utf8scan_ValidPrefixSsse3(data, len) == len;
}

UTF8SCAN_SSSE3 static int IsValidAvx2(const char* data, size_t len) {
  return utf8scan_ValidPrefixAvx2(data, len) == len;
}
#endif

static size_t ChoosePrefix(const char* data, size_t len);
static int ChooseValid(const char* data, size_t len);

/* Each starts at its resolver, which stores the chosen kernel's function on
 * the first call; concurrent first calls only store the same value twice. */
static PrefixFn prefix_fn = ChoosePrefix;
static ValidFn valid_fn = ChooseValid;

static void Choose(void) {
  PrefixFn prefix = utf8scan_ValidPrefixScalar;
  ValidFn valid = IsValidScalar;
#if defined(UTF8SCAN_HAVE_X86_KERNELS)
  if (utf8scan_CpuHasAvx2()) {
    prefix = utf8scan_ValidPrefixAvx2;
    valid = IsValidAvx2;
  } else if (utf8scan_CpuHasSsse3()) {
    prefix = utf8scan_ValidPrefixSsse3;
    valid = IsValidSsse3;
  }
#endif
  __atomic_store_n(&prefix_fn, prefix, __ATOMIC_RELAXED);
  __atomic_store_n(&valid_fn, valid, __ATOMIC_RELAXED);
}

static size_t ChoosePrefix(const char* data, size_t len) {
  Choose();
  return __atomic_load_n(&prefix_fn, __ATOMIC_RELAXED)(data, len);
}

static int ChooseValid(const char* data, size_t len) {
  Choose();
  return __atomic_load_n(&valid_fn, __ATOMIC_RELAXED)(data, len);
}

size_t utf8scan_ValidPrefix(const char* data, size_t len) {
  return __atomic_load_n(&prefix_fn, __ATOMIC_RELAXED)(data, len);
}

int utf8scan_IsValid(const char* data, size_t len) {
  return __atomic_load_n(&valid_fn, __ATOMIC_RELAXED)(data, len);
}
