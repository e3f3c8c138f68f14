// Differential fuzzing of the UTF-8 validator against the plain reference
// walk: the exported functions and, called directly, every kernel this
// processor can run, on the whole input and on every short suffix (so that
// every alignment of the word- and block-sized steps is exercised).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "orvane/kestrium/utf8scan/utf8scan.h"
#include "orvane/kestrium/utf8scan/utf8scan_internal.h"
#include "orvane/kestrium/utf8scan/utf8scan_reference.h"

namespace {

using Kernel = size_t (*)(const char* data, size_t len);

struct Kernels {
  Kernel list[3];
  int count = 0;
  Kernels() {
    list[count++] = utf8scan_ValidPrefixScalar;
#if defined(UTF8SCAN_HAVE_X86_KERNELS)
    if (utf8scan_CpuHasSsse3()) list[count++] = utf8scan_ValidPrefixSsse3;
    if (utf8scan_CpuHasAvx2()) list[count++] = utf8scan_ValidPrefixAvx2;
#endif
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Kernels kernels;
  // An exact-size heap copy, so ASan sees any read past the end.
  std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  for (size_t skip = 0; skip < 8 && skip <= size; ++skip) {
    const char* p = buf.get() + skip;
    size_t n = size - skip;
    size_t prefix = utf8scan_ValidPrefix(p, n);
    if (prefix != utf8scan_reference_ValidPrefix(p, n)) std::abort();
    if (utf8scan_IsValid(p, n) != utf8scan_reference_IsValid(p, n)) std::abort();
    for (int k = 0; k < kernels.count; ++k) {
      if (kernels.list[k](p, n) != prefix) std::abort();
    }
    if (prefix > n) std::abort();
    if (!utf8scan_IsValid(p, prefix)) std::abort();
  }
  return 0;
}
