// Throughput of the descriptor classes on the embedded file description of
// descriptor.kest (a FileDescriptorKest of about 10 KB with every field kind
// the schema classes use): parsing onto the heap and onto an arena, byte
// size, serializing, copying; beside memcpy of the same bytes.

#include <cstring>
#include <string>

#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.ks.h"

namespace {

using ::orvane::kestrium::Arena;
using ::orvane::kestrium::FileDescriptorKest;

// The benchmarks share one input, the view from Wire(), which copies nothing and leaves out the
// array's last byte through the - 1. Parsing that fills a message for the size, serialize and copy
// runs happens before their loops and so is not timed. Rates are all computed from the input
// length, which lets them be set directly against the memcpy figure.
absl::string_view Wire() {
  return absl::string_view(
      descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest,
      sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest) -
          1);
}

void BM_Memcpy(benchmark::State& state) {
  const absl::string_view wire = Wire();
  std::string out(wire.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&out[0], wire.data(), wire.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the copied bytes count as observed, so the compiler cannot drop the repeated identical
    // memcpy as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_Memcpy);

void BM_ParseHeap(benchmark::State& state) {
  const absl::string_view wire = Wire();
  for (auto _ : state) {
    FileDescriptorKest file;
    benchmark::DoNotOptimize(file.ParseFromString(wire));
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_ParseHeap);

void BM_ParseReused(benchmark::State& state) {
  const absl::string_view wire = Wire();
  // One message takes every parse, so its construction and destruction stay outside the timing,
  // unlike in BM_ParseHeap.
  FileDescriptorKest file;
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.ParseFromString(wire));
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_ParseReused);

void BM_ParseArena(benchmark::State& state) {
  const absl::string_view wire = Wire();
  for (auto _ : state) {
    // Building and destroying the arena is part of each timed iteration; the message on it needs
    // no delete of its own.
    Arena arena;
    auto* file = Arena::Create<FileDescriptorKest>(&arena);
    benchmark::DoNotOptimize(file->ParseFromString(wire));
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_ParseArena);

void BM_ByteSize(benchmark::State& state) {
  FileDescriptorKest file;
  file.ParseFromString(Wire());
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.ByteSizeLong());
  }
  state.SetBytesProcessed(state.iterations() * Wire().size());
}
BENCHMARK(BM_ByteSize);

void BM_Serialize(benchmark::State& state) {
  FileDescriptorKest file;
  file.ParseFromString(Wire());
  // Kept across iterations so that its buffer can be reused.
  std::string out;
  for (auto _ : state) {
    file.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * Wire().size());
}
BENCHMARK(BM_Serialize);

void BM_Copy(benchmark::State& state) {
  FileDescriptorKest file;
  file.ParseFromString(Wire());
  for (auto _ : state) {
    // The copy dies at the end of the iteration, so its destructor is timed too.
    FileDescriptorKest copy(file);
    benchmark::DoNotOptimize(&copy);
  }
  state.SetBytesProcessed(state.iterations() * Wire().size());
}
BENCHMARK(BM_Copy);

}  // namespace
