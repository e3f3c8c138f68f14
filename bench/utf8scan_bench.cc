// Throughput of the UTF-8 validator on ASCII, mixed and CJK text, beside
// memcpy of the same bytes and the plain reference walk; and of each kernel
// called directly.

#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/utf8_validity_internal.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"
#include "orvane/kestrium/utf8scan/utf8scan_internal.h"
#include "orvane/kestrium/utf8scan/utf8scan_reference.h"

namespace {

// Builds text of three kinds (0 ASCII, 1 mixed, 2 CJK) at a requested size and times several
// validators and a memcpy over it. A benchmark takes the kind and size from its range arguments,
// fetches the text through Input before the timed loop, and reports the bytes of the text it
// really got. Input holds one string per kind, shared by the benchmarks, and rebuilds it when its
// length differs from the size asked for. The texts are valid UTF-8, so a validator has to walk
// them to the end and the rates describe full scans.
std::string MakeAscii(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Mostly ASCII words with accented letters, symbols and emoji mixed in, as in
// typical user-visible text.
std::string MakeMixed(size_t n) {
  // A hex escape swallows all hex digits after it, so the character that follows must not be one:
  // the space after \xA9 and the v after \xAF end theirs. The pieces hold sequences of one, two,
  // three and four bytes.
  static const char* const kPieces[] = {"hello ", "caf\xC3\xA9 ", "\xE2\x82\xAC",
                                        "world ", "\xF0\x9F\x98\x80", "na\xC3\xAFve ",
                                        "\xE6\x97\xA5\xE6\x9C\xAC ", "text "};
  std::string s;
  // Appends whole pieces until n is reached; the next loop drops bytes until the text fits and
  // ends on a whole character. For n = 256 the cut falls after the first byte of a three-byte
  // character, so 255 bytes remain.
  for (size_t i = 0; s.size() < n; ++i) s += kPieces[i % 8];
  while (s.size() > n || !utf8scan_IsValid(s.data(), s.size())) s.pop_back();
  return s;
}

// Text that is almost entirely multi-byte (CJK).
std::string MakeCjk(size_t n) {
  // Adds whole three-byte characters only, so n = 16 gives 15 bytes.
  std::string s;
  while (s.size() + 3 <= n) s += "\xE4\xB8\xAD";
  return s;
}

// The reference points into the cache: a later call for the same kind with another size overwrites
// the string behind it.
const std::string& Input(int kind, size_t n) {
  static std::vector<std::string>* cache = new std::vector<std::string>(3);
  std::string& s = (*cache)[kind];
  if (s.size() != n) s = kind == 0 ? MakeAscii(n) : kind == 1 ? MakeMixed(n) : MakeCjk(n);
  return s;
}

void SetLabel(benchmark::State& state, int kind) {
  state.SetLabel(kind == 0 ? "ascii" : kind == 1 ? "mixed" : "cjk");
}

void BM_IsValid(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  const std::string& s = Input(kind, state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(utf8scan_IsValid(s.data(), s.size()));
  }
  // Uses the real length, which can be a few bytes below range(1) for mixed and CJK text.
  state.SetBytesProcessed(state.iterations() * s.size());
  SetLabel(state, kind);
}

void BM_ValidPrefix(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  const std::string& s = Input(kind, state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(utf8scan_ValidPrefix(s.data(), s.size()));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
  SetLabel(state, kind);
}

void BM_Reference(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  const std::string& s = Input(kind, state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(utf8scan_reference_IsValid(s.data(), s.size()));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
  SetLabel(state, kind);
}

// Each kernel on its own: 0 portable, 1 SSSE3, 2 AVX2 (skipped where the
// processor lacks it).
void BM_Kernel(benchmark::State& state) {
  // Stays null when the argument names a kernel that is not built in or that the processor cannot
  // run.
  size_t (*kernel)(const char*, size_t) = nullptr;
  const char* name = "scalar";
  switch (state.range(0)) {
    case 0:
      kernel = utf8scan_ValidPrefixScalar;
      break;
#if defined(UTF8SCAN_HAVE_X86_KERNELS)
    case 1:
      name = "ssse3";
      // The processor check has to come before the kernel is chosen, since running unsupported
      // instructions would end the program.
      if (utf8scan_CpuHasSsse3()) kernel = utf8scan_ValidPrefixSsse3;
      break;
    case 2:
      name = "avx2";
      if (utf8scan_CpuHasAvx2()) kernel = utf8scan_ValidPrefixAvx2;
      break;
#endif
  }
  // SkipWithError only marks the run, so the return is needed to keep the null pointer from being
  // called.
  if (kernel == nullptr) {
    state.SkipWithError("kernel not available here");
    return;
  }
  int kind = static_cast<int>(state.range(1));
  const std::string& s = Input(kind, state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(kernel(s.data(), s.size()));
  state.SetBytesProcessed(state.iterations() * s.size());
  state.SetLabel(std::string(name) + "/" +
                 (kind == 0 ? "ascii" : kind == 1 ? "mixed" : "cjk"));
}

// The runtime's inline check for string fields, on short inputs (where it
// decides ASCII without a call) and beyond.
void BM_InlineCheck(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  const std::string& s = Input(kind, state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvane::kestrium::internal::IsValidUtf8(s.data(), s.size()));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
  SetLabel(state, kind);
}

void BM_Memcpy(benchmark::State& state) {
  // Reads only range(1); the first argument fills the place that holds the kind elsewhere.
  const std::string& s = Input(0, state.range(1));
  std::string dst(s.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&dst[0], s.data(), s.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}

void Args(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1, 2}) {
    for (int size : {16, 256, 64 << 10, 1 << 20}) b->Args({kind, size});
  }
}

BENCHMARK(BM_IsValid)->Apply(Args);
BENCHMARK(BM_ValidPrefix)->Apply(Args);
BENCHMARK(BM_Reference)->Apply(Args);
BENCHMARK(BM_InlineCheck)->ArgsProduct({{0, 1}, {8, 16, 256}});
// Argument order is kernel, kind, size: 3 * 3 * 2 = 18 runs.
BENCHMARK(BM_Kernel)->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {16, 64 << 10}});
BENCHMARK(BM_Memcpy)
    ->Args({0, 16})
    ->Args({0, 256})
    ->Args({0, 64 << 10})
    ->Args({0, 1 << 20});

}  // namespace
