// The map container against absl::flat_hash_map.
//
//   * Insert: 1M distinct keys into a fresh map (on the heap and, for Map,
//     on an arena), growing from empty.
//   * Lookup: 1M successful finds in a map holding the 1M keys.
//
// For Map<int32_t, int32_t> and Map<std::string, std::string> (16-byte keys,
// so that they fit the inline buffer and the string copies stay cheap next
// to the table work). Throughput counts key and value bytes handled.

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/map.h"

namespace {

using orvane::kestrium::Arena;
using orvane::kestrium::Map;

// Both key vectors hold exactly this many keys, 1,048,576, and each byte total multiplies by it,
// so key sets and throughput figures change together.
constexpr int kEntries = 1 << 20;

// Freed memory stays in the C library's free lists, so that the first
// benchmark does not pay for page faults the others skip.
const bool kHeapTuned = [] {
  // glibc returns free memory at the top of the heap to the kernel once it exceeds this threshold,
  // here 1 GiB.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return true;
}();

// Builds the keys on the first call and returns the same vector afterwards; it is never freed. The
// fixed seed gives each run the same keys in the same order.
const std::vector<int32_t>& IntKeys() {
  static const std::vector<int32_t>* keys = [] {
    auto* v = new std::vector<int32_t>;
    std::mt19937 rng(42);
    absl::flat_hash_map<int32_t, bool> seen;
    while (v->size() < kEntries) {
      // The cast keeps all 32 bits of the generator's output, so negative keys occur too.
      const int32_t k = static_cast<int32_t>(rng());
      // A repeated draw is dropped, so the loop runs until there are kEntries distinct keys. With
      // duplicates the map would end up smaller than the key count the throughput assumes.
      if (seen.emplace(k, true).second) v->push_back(k);
    }
    return v;
  }();
  return *keys;
}

const std::vector<std::string>& StringKeys() {
  static const std::vector<std::string>* keys = [] {
    auto* v = new std::vector<std::string>;
    v->reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      char buf[16];
      // "key-" and 11 zero-padded digits make 15 characters, which with the terminator fill buf
      // exactly. The widening comes before the multiplication because the last product, 1048575 *
      // 7919 = 8303665425, does not fit in 32 bits.
      snprintf(buf, sizeof(buf), "key-%011llu",
               static_cast<unsigned long long>(i) * 7919);
      v->emplace_back(buf, 15);
    }
    return v;
  }();
  return *keys;
}

// ---- int32 -> int32 -----------------------------------------------------

void BM_MapInt32Insert(benchmark::State& state) {
  const bool on_arena = state.range(0) != 0;
  const auto& keys = IntKeys();
  for (auto _ : state) {
    // Declared before the map so that it is destroyed after it; a map on the arena must not
    // outlive its memory.
    Arena arena;
    Map<int32_t, int32_t> map(on_arena ? &arena : nullptr);
    for (int32_t k : keys) map[k] = k;
    benchmark::DoNotOptimize(map.size());
  }
  // An entry is a 4-byte key and a 4-byte value, so one iteration counts 1048576 * 8 = 8388608
  // bytes.
  state.SetBytesProcessed(state.iterations() * kEntries * 8);
  state.SetLabel(on_arena ? "arena" : "heap");
}
BENCHMARK(BM_MapInt32Insert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FlatHashMapInt32Insert(benchmark::State& state) {
  const auto& keys = IntKeys();
  for (auto _ : state) {
    // Constructed inside the loop, so growth from empty and destruction are both timed.
    absl::flat_hash_map<int32_t, int32_t> map;
    for (int32_t k : keys) map[k] = k;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetBytesProcessed(state.iterations() * kEntries * 8);
}
BENCHMARK(BM_FlatHashMapInt32Insert)->Unit(benchmark::kMillisecond);

void BM_MapInt32Lookup(benchmark::State& state) {
  const auto& keys = IntKeys();
  Map<int32_t, int32_t> map;
  // Filled before the loop, so only the finds are timed.
  for (int32_t k : keys) map[k] = k;
  for (auto _ : state) {
    // 64 bits wide because 2^20 values of magnitude up to 2^31 can add up to 2^51.
    int64_t sum = 0;
    // The result is dereferenced without an end check, which holds only because every key was
    // inserted above.
    for (int32_t k : keys) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kEntries * 8);
}
BENCHMARK(BM_MapInt32Lookup)->Unit(benchmark::kMillisecond);

void BM_FlatHashMapInt32Lookup(benchmark::State& state) {
  const auto& keys = IntKeys();
  absl::flat_hash_map<int32_t, int32_t> map;
  for (int32_t k : keys) map[k] = k;
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t k : keys) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kEntries * 8);
}
BENCHMARK(BM_FlatHashMapInt32Lookup)->Unit(benchmark::kMillisecond);

// ---- string -> string ---------------------------------------------------

void BM_MapStringInsert(benchmark::State& state) {
  const bool on_arena = state.range(0) != 0;
  const auto& keys = StringKeys();
  for (auto _ : state) {
    Arena arena;
    Map<std::string, std::string> map(on_arena ? &arena : nullptr);
    for (const std::string& k : keys) map[k] = k;
    benchmark::DoNotOptimize(map.size());
  }
  // 15 key characters plus 15 value characters per entry.
  state.SetBytesProcessed(state.iterations() * kEntries * 30);
  state.SetLabel(on_arena ? "arena" : "heap");
}
BENCHMARK(BM_MapStringInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FlatHashMapStringInsert(benchmark::State& state) {
  const auto& keys = StringKeys();
  for (auto _ : state) {
    absl::flat_hash_map<std::string, std::string> map;
    for (const std::string& k : keys) map[k] = k;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetBytesProcessed(state.iterations() * kEntries * 30);
}
BENCHMARK(BM_FlatHashMapStringInsert)->Unit(benchmark::kMillisecond);

void BM_MapStringLookup(benchmark::State& state) {
  const auto& keys = StringKeys();
  Map<std::string, std::string> map;
  for (const std::string& k : keys) map[k] = k;
  for (auto _ : state) {
    size_t sum = 0;
    // Adding up the sizes makes each find's result used, so the compiler cannot drop the lookups.
    for (const std::string& k : keys) sum += map.find(k)->second.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kEntries * 30);
}
BENCHMARK(BM_MapStringLookup)->Unit(benchmark::kMillisecond);

void BM_FlatHashMapStringLookup(benchmark::State& state) {
  const auto& keys = StringKeys();
  absl::flat_hash_map<std::string, std::string> map;
  for (const std::string& k : keys) map[k] = k;
  for (auto _ : state) {
    size_t sum = 0;
    for (const std::string& k : keys) sum += map.find(k)->second.size();
    benchmark::DoNotOptimize(sum);
  }
  // Counts the same 30 bytes per entry as the insert runs, although only the value's size is read
  // here.
  state.SetBytesProcessed(state.iterations() * kEntries * 30);
}
BENCHMARK(BM_FlatHashMapStringLookup)->Unit(benchmark::kMillisecond);

}  // namespace
