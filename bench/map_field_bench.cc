// Map fields through reflection beside the typed map, and the
// synchronisation of the two views of a map field, on the hand-written full
// message of map_field_test_util.h.
//
//   * Insert: N distinct keys into an empty map<int32, int32> or
//     map<string, string> field, through Reflection::InsertOrLookupMapValue
//     and through Map<K, V>::operator[] (the baseline).
//   * Lookup: N successful finds in a field holding the N keys, through
//     Reflection::LookupMapValue and Map<K, V>::find.
//   * Sync: rebuilding the repeated view of N entries from the map, and the
//     map from a modified repeated view, for N = 1k and 100k.
//
// Items are entries; bytes are the key and value bytes handled.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/map_field_test_util.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/repeated_ptr_field.h"

// The test classes are not part of the library.
#include "src/orvane/kestrium/map_field_test_util.cc"

namespace {

using ::kestrium_map_test::MapAll;
using ::orvane::kestrium::FieldDescriptor;
using ::orvane::kestrium::MapKey;
using ::orvane::kestrium::MapValueConstRef;
using ::orvane::kestrium::MapValueRef;
using ::orvane::kestrium::Reflection;

struct Setup {
  Setup() {
    kestrium_map_test::InitMapTestMessages();
    reflection = MapAll::default_instance().GetReflection();
    const auto* d = MapAll::default_instance().GetDescriptor();
    i32_i32 = d->FindFieldByName("i32_i32");
    str_str = d->FindFieldByName("str_str");
  }
  const Reflection* reflection;
  const FieldDescriptor* i32_i32;
  const FieldDescriptor* str_str;
};

const Setup& S() {
  static const Setup* setup = new Setup;
  return *setup;
}

std::vector<int32_t> IntKeys(int n) {
  std::vector<int32_t> keys;
  std::mt19937 rng(42);
  for (int i = 0; i < n; ++i) keys.push_back(static_cast<int32_t>(rng()));
  return keys;
}

// 16-byte keys: inline in the string, so that copies stay cheap.
std::vector<std::string> StringKeys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "key-%011d", i * 7919);
    keys.emplace_back(buf);
  }
  return keys;
}

void Finish(benchmark::State& state, int n, size_t entry_bytes) {
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n *
                          static_cast<int64_t>(entry_bytes));
}

// ---- Insert ------------------------------------------------------------------

void BM_Insert_Int32_Reflection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int32_t> keys = IntKeys(n);
  MapKey key;
  MapValueRef value;
  for (auto _ : state) {
    MapAll m;
    for (int32_t k : keys) {
      key.SetInt32Value(k);
      S().reflection->InsertOrLookupMapValue(&m, S().i32_i32, key, &value);
      value.SetInt32Value(k);
    }
    benchmark::DoNotOptimize(m);
  }
  Finish(state, n, 8);
}

void BM_Insert_Int32_Map(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int32_t> keys = IntKeys(n);
  for (auto _ : state) {
    MapAll m;
    auto& map = *m.mutable_i32_i32();
    for (int32_t k : keys) map[k] = k;
    benchmark::DoNotOptimize(m);
  }
  Finish(state, n, 8);
}

void BM_Insert_String_Reflection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = StringKeys(n);
  MapKey key;
  MapValueRef value;
  for (auto _ : state) {
    MapAll m;
    for (const std::string& k : keys) {
      key.SetStringValue(k);
      S().reflection->InsertOrLookupMapValue(&m, S().str_str, key, &value);
      value.SetStringValue(k);
    }
    benchmark::DoNotOptimize(m);
  }
  Finish(state, n, 30);
}

void BM_Insert_String_Map(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = StringKeys(n);
  for (auto _ : state) {
    MapAll m;
    auto& map = *m.mutable_str_str();
    for (const std::string& k : keys) map[k] = k;
    benchmark::DoNotOptimize(m);
  }
  Finish(state, n, 30);
}

// ---- Lookup ------------------------------------------------------------------

void BM_Lookup_Int32_Reflection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int32_t> keys = IntKeys(n);
  MapAll m;
  for (int32_t k : keys) (*m.mutable_i32_i32())[k] = k;
  MapKey key;
  MapValueConstRef value;
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t k : keys) {
      key.SetInt32Value(k);
      S().reflection->LookupMapValue(m, S().i32_i32, key, &value);
      sum += value.GetInt32Value();
    }
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n, 8);
}

void BM_Lookup_Int32_Map(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int32_t> keys = IntKeys(n);
  MapAll m;
  for (int32_t k : keys) (*m.mutable_i32_i32())[k] = k;
  const auto& map = m.i32_i32();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t k : keys) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n, 8);
}

void BM_Lookup_String_Reflection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = StringKeys(n);
  MapAll m;
  for (const std::string& k : keys) (*m.mutable_str_str())[k] = k;
  MapKey key;
  MapValueConstRef value;
  for (auto _ : state) {
    size_t sum = 0;
    for (const std::string& k : keys) {
      key.SetStringValue(k);
      S().reflection->LookupMapValue(m, S().str_str, key, &value);
      sum += value.GetStringValue().size();
    }
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n, 30);
}

void BM_Lookup_String_Map(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = StringKeys(n);
  MapAll m;
  for (const std::string& k : keys) (*m.mutable_str_str())[k] = k;
  const auto& map = m.str_str();
  for (auto _ : state) {
    size_t sum = 0;
    for (const std::string& k : keys) sum += map.find(k)->second.size();
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n, 30);
}

// ---- Sync ----------------------------------------------------------------------

// The repeated view rebuilt from a modified map of N entries.
void BM_Sync_RepeatedFromMap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MapAll m;
  for (int32_t k : IntKeys(n)) (*m.mutable_i32_i32())[k] = k;
  for (auto _ : state) {
    m.mutable_i32_i32();  // marks the view stale
    benchmark::DoNotOptimize(
        S().reflection->FieldSize(m, S().i32_i32) +
        S().reflection->GetRepeatedMessage(m, S().i32_i32, 0).GetCachedSize());
  }
  Finish(state, n, 8);
}

// The map rebuilt from a modified repeated view of N entries.
void BM_Sync_MapFromRepeated(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MapAll m;
  for (int32_t k : IntKeys(n)) (*m.mutable_i32_i32())[k] = k;
  for (auto _ : state) {
    // Marks the map stale (the view is current already).
    S().reflection->MutableRepeatedMessage(&m, S().i32_i32, 0);
    benchmark::DoNotOptimize(S().reflection->MapSize(m, S().i32_i32));
  }
  Finish(state, n, 8);
}

BENCHMARK(BM_Insert_Int32_Map)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Insert_Int32_Reflection)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Insert_String_Map)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Insert_String_Reflection)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Lookup_Int32_Map)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Lookup_Int32_Reflection)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Lookup_String_Map)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Lookup_String_Reflection)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_Sync_RepeatedFromMap)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Sync_MapFromRepeated)->Arg(1000)->Arg(100000);

}  // namespace
