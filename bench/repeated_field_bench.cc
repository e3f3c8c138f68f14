// Repeated field containers.
//
//   * RepeatedField<int32_t>::Add of 1M values, on the heap and on an arena,
//     against std::vector<int32_t>::push_back and a memcpy of the same
//     bytes (the floor for producing the array).
//   * RepeatedPtrField<std::string>: filling a fresh field, and refilling a
//     field after Clear, which reuses the cleared strings and allocates
//     nothing; std::vector<std::string> as the baseline.
//
// Throughput is reported in bytes of element data produced.

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"

namespace {

using orvane::kestrium::Arena;
using orvane::kestrium::RepeatedField;
using orvane::kestrium::RepeatedPtrField;

constexpr int kValues = 1 << 20;

// Keep freed memory in the C library's free lists instead of returning it to
// the kernel: otherwise every growth step of a megabyte-sized array is a
// fresh mapping and page faults dominate whichever benchmark runs first.
const bool kHeapTuned = [] {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return true;
}();

void BM_RepeatedFieldAdd(benchmark::State& state) {
  const bool on_arena = state.range(0) != 0;
  for (auto _ : state) {
    Arena arena;
    RepeatedField<int32_t> field(on_arena ? &arena : nullptr);
    for (int i = 0; i < kValues; ++i) field.Add(i);
    benchmark::DoNotOptimize(field.data());
  }
  state.SetBytesProcessed(state.iterations() * kValues * sizeof(int32_t));
  state.SetLabel(on_arena ? "arena" : "heap");
}
BENCHMARK(BM_RepeatedFieldAdd)->Arg(0)->Arg(1);

void BM_RepeatedFieldAddReserved(benchmark::State& state) {
  for (auto _ : state) {
    RepeatedField<int32_t> field;
    field.Reserve(kValues);
    for (int i = 0; i < kValues; ++i) field.AddAlreadyReserved(i);
    benchmark::DoNotOptimize(field.data());
  }
  state.SetBytesProcessed(state.iterations() * kValues * sizeof(int32_t));
}
BENCHMARK(BM_RepeatedFieldAddReserved);

void BM_VectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int32_t> values;
    for (int i = 0; i < kValues; ++i) values.push_back(i);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(state.iterations() * kValues * sizeof(int32_t));
}
BENCHMARK(BM_VectorPushBack);

void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<int32_t> source(kValues);
  for (int i = 0; i < kValues; ++i) source[i] = i;
  for (auto _ : state) {
    std::vector<int32_t> copy(kValues);
    std::memcpy(copy.data(), source.data(), kValues * sizeof(int32_t));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * kValues * sizeof(int32_t));
}
BENCHMARK(BM_MemcpyBaseline);

constexpr int kStrings = 10000;

// Values of the benchmark's length; 16 fits libstdc++'s inline buffer, 64
// does not.
std::string StringValue(const benchmark::State& state) {
  return std::string(static_cast<size_t>(state.range(1)), 's');
}

void BM_RepeatedPtrFieldAddFresh(benchmark::State& state) {
  const bool on_arena = state.range(0) != 0;
  const std::string value = StringValue(state);
  for (auto _ : state) {
    Arena arena;
    RepeatedPtrField<std::string> field(on_arena ? &arena : nullptr);
    for (int i = 0; i < kStrings; ++i) field.Add(value);
    benchmark::DoNotOptimize(field.Mutable(0));
  }
  state.SetBytesProcessed(state.iterations() * kStrings * value.size());
  state.SetLabel(on_arena ? "arena" : "heap");
}
BENCHMARK(BM_RepeatedPtrFieldAddFresh)->ArgsProduct({{0, 1}, {16, 64}});

// Clear and refill the same field: the cleared strings (and their buffers)
// are reused, so the steady state allocates nothing.
void BM_RepeatedPtrFieldClearReuse(benchmark::State& state) {
  const bool on_arena = state.range(0) != 0;
  const std::string value = StringValue(state);
  Arena arena;
  RepeatedPtrField<std::string> field(on_arena ? &arena : nullptr);
  for (auto _ : state) {
    field.Clear();
    for (int i = 0; i < kStrings; ++i) field.Add()->assign(value);
    benchmark::DoNotOptimize(field.Mutable(0));
  }
  state.SetBytesProcessed(state.iterations() * kStrings * value.size());
  state.SetLabel(on_arena ? "arena" : "heap");
}
BENCHMARK(BM_RepeatedPtrFieldClearReuse)->ArgsProduct({{0, 1}, {16, 64}});

void BM_VectorOfStringsClearReuse(benchmark::State& state) {
  const std::string value = StringValue(state);
  std::vector<std::string> values;
  for (auto _ : state) {
    values.clear();
    for (int i = 0; i < kStrings; ++i) values.push_back(value);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(state.iterations() * kStrings * value.size());
}
BENCHMARK(BM_VectorOfStringsClearReuse)->ArgsProduct({{0}, {16, 64}});

}  // namespace
