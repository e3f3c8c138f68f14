// Throughput of extension fields: parsing and serializing an extendee whose
// values are all extensions (every kind, about 2 KB), beside memcpy of the
// same bytes; and the cost of finding and inserting extensions by number as
// a set grows through the flat array (up to 256) into the map.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/extension_set_test_util.h"
#include "orvane/kestrium/wire_format_lite.h"

// The test messages and extensions are not part of the library; their
// definitions come with this benchmark.
#include "src/orvane/kestrium/message_lite_test_util.cc"
#include "src/orvane/kestrium/extension_set_test_util.cc"

namespace {

namespace kt = ::kestrium_test;
using ::orvane::kestrium::Arena;
using ::orvane::kestrium::internal::ExtensionSet;
using ::orvane::kestrium::internal::WireFormatLite;

const std::string& Wire() {
  static const std::string* wire = [] {
    kt::TestExtendee m;
    m.set_a(1);
    m.set_b(2);
    m.SetExtension(kt::opt_int32, 12345);
    m.SetExtension(kt::opt_int64, int64_t{1} << 50);
    m.SetExtension(kt::opt_sint32, -77);
    m.SetExtension(kt::opt_fixed64, 99u);
    m.SetExtension(kt::opt_double, 3.25);
    m.SetExtension(kt::opt_bool, true);
    m.SetExtension(kt::opt_enum, kt::SPARSE_C);
    m.SetExtension(kt::opt_string, "a string of moderate length");
    m.SetExtension(kt::opt_bytes, std::string(200, 'd'));
    m.MutableExtension(kt::opt_child)->set_value(9);
    m.MutableExtension(kt::opt_group)->set_text("group text");
    for (int i = 0; i < 100; ++i) m.AddExtension(kt::rep_int32, i * 1000 - 5000);
    for (int i = 0; i < 100; ++i) m.AddExtension(kt::packed_int32, i * 7);
    for (int i = 0; i < 50; ++i) m.AddExtension(kt::packed_double, i * 0.5);
    for (int i = 0; i < 30; ++i) m.AddExtension(kt::packed_enum, kt::SPARSE_B);
    for (int i = 0; i < 20; ++i) {
      m.AddExtension(kt::rep_string, "string number " + std::to_string(i));
    }
    for (int i = 0; i < 20; ++i) {
      kt::TestChild* c = m.AddExtension(kt::rep_child);
      c->set_value(i);
      c->set_text("element");
    }
    return new std::string(m.SerializeAsString());
  }();
  return *wire;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& wire = Wire();
  std::vector<char> out(wire.size());
  for (auto _ : state) {
    std::memcpy(out.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_Memcpy);

// Arg 0: heap, 1: arena (reset every iteration).
void BM_ParseExtensions(benchmark::State& state) {
  const std::string& wire = Wire();
  Arena arena;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      kt::TestExtendee m;
      if (!m.ParseFromString(wire)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(&m);
    } else {
      auto* m = Arena::Create<kt::TestExtendee>(&arena);
      if (!m->ParseFromString(wire)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m);
      arena.Reset();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ParseExtensions)->Arg(0)->Arg(1)->ArgNames({"arena"});

void BM_SerializeExtensions(benchmark::State& state) {
  kt::TestExtendee m;
  m.ParseFromString(Wire());
  std::vector<char> out(Wire().size());
  for (auto _ : state) {
    if (!m.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
      state.SkipWithError("serialize failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_SerializeExtensions);

// Reads every extension of a set of N int32 extensions by number.
void BM_FindByNumber(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ExtensionSet set;
  for (int i = 1; i <= n; ++i) {
    set.SetInt32(i, WireFormatLite::TYPE_INT32, i, nullptr);
  }
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 1; i <= n; ++i) sum += set.GetInt32(i, 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_FindByNumber)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

// Builds a set of N int32 extensions in ascending order (growth included).
void BM_InsertAscending(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ExtensionSet set;
    for (int i = 1; i <= n; ++i) {
      set.SetInt32(i, WireFormatLite::TYPE_INT32, i, nullptr);
    }
    benchmark::DoNotOptimize(&set);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_InsertAscending)->Arg(4)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace
