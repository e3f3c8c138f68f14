// Throughput of the table-driven parser and the serializer by kind of
// payload: messages dominated by small varints, fixed64 values, strings of 8
// bytes and of 1 KiB, packed int32, nested messages, and maps of int32 to
// int32 and of string to string. Each is parsed from a flat array onto the
// heap and onto an arena, and serialized to an array; a memcpy of the same
// bytes is the baseline. The messages are the hand-written ones of
// message_lite_test_util.h, whose tables use the fast entries the back end
// chooses.
//
// Arguments: workload index, then 0 for the heap or 1 for an arena. The
// parse benchmarks also report `allocs`, the calls of the global operator
// new per parsed message (arena blocks included).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/message_lite_test_util.h"

// The test messages are not part of the library; their definitions come
// with this benchmark.
#include "src/orvane/kestrium/message_lite_test_util.cc"

// Counts the calls of the global operator new, for the allocations per
// parse.
std::atomic<int64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using ::kestrium_test::TestChild;
using ::kestrium_test::TestMapMessage;
using ::kestrium_test::TestMessage;
using ::orvane::kestrium::Arena;
using ::orvane::kestrium::MessageLite;

struct Workload {
  const char* name;
  // A message of the workload's shape (TestMessage or TestMapMessage).
  std::unique_ptr<MessageLite> prototype;
  std::string wire;
};

std::vector<Workload>* MakeWorkloads() {
  auto* all = new std::vector<Workload>;
  const auto add = [all](const char* name, MessageLite* m) {
    all->push_back(Workload{name, std::unique_ptr<MessageLite>(m),
                            m->SerializeAsString()});
  };
  {
    auto* m = new TestMessage;
    m->set_id(1);  // required
    for (int i = 0; i < 2000; ++i) m->mutable_values()->Add(i % 128);
    add("small_varints", m);
  }
  {
    auto* m = new TestMessage;
    m->set_id(1);  // required
    for (int i = 0; i < 2000; ++i) {
      m->mutable_fixeds()->Add(uint64_t{0x0123456789ABCDEF} * i);
    }
    add("packed_fixed64", m);
  }
  {
    auto* m = new TestMessage;
    m->set_id(1);  // required
    for (int i = 0; i < 1000; ++i) m->mutable_tags()->Add("eight by");
    add("strings_8", m);
  }
  {
    auto* m = new TestMessage;
    m->set_id(1);  // required
    for (int i = 0; i < 64; ++i) m->mutable_tags()->Add(std::string(1024, 's'));
    add("strings_1k", m);
  }
  {
    auto* m = new TestMessage;
    m->set_id(1);  // required
    for (int i = 0; i < 2000; ++i) m->mutable_packed()->Add(i * 37 - 20000);
    add("packed_int32", m);
  }
  {
    auto* m = new TestMessage;
    m->set_id(1);  // required
    for (int i = 0; i < 200; ++i) {
      TestChild* c = m->mutable_children()->Add();
      c->set_value(i);
      c->mutable_child()->set_value(i + 1);
      c->mutable_child()->set_text("leaf");
    }
    add("nested", m);
  }
  {
    auto* m = new TestMapMessage;
    for (int i = 0; i < 1000; ++i) (*m->mutable_ints())[i * 7] = i;
    add("map_int32_int32", m);
  }
  {
    auto* m = new TestMapMessage;
    for (int i = 0; i < 300; ++i) {
      (*m->mutable_strs())["key" + std::to_string(100000 + i)] =
          "a value of 16 by";
    }
    add("map_string_string", m);
  }
  return all;
}

const std::vector<Workload>& Workloads() {
  static const std::vector<Workload>* all = MakeWorkloads();
  return *all;
}

void SetLabel(benchmark::State& state) {
  const Workload& w = Workloads()[static_cast<size_t>(state.range(0))];
  state.SetLabel(std::string(w.name) + (state.range(1) ? "/arena" : "/heap"));
}

void BM_Memcpy(benchmark::State& state) {
  const Workload& w = Workloads()[static_cast<size_t>(state.range(0))];
  std::vector<char> out(w.wire.size());
  for (auto _ : state) {
    std::memcpy(out.data(), w.wire.data(), w.wire.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.wire.size()));
  state.SetLabel(w.name);
}

void BM_Parse(benchmark::State& state) {
  const Workload& w = Workloads()[static_cast<size_t>(state.range(0))];
  Arena arena;
  const int64_t allocations = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (state.range(1) == 0) {
      std::unique_ptr<MessageLite> m(w.prototype->New());
      if (!m->ParseFromString(w.wire)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m.get());
    } else {
      MessageLite* m = w.prototype->New(&arena);
      if (!m->ParseFromString(w.wire)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m);
      arena.Reset();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.wire.size()));
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) -
                          allocations),
      benchmark::Counter::kAvgIterations);
  SetLabel(state);
}

void BM_Serialize(benchmark::State& state) {
  const Workload& w = Workloads()[static_cast<size_t>(state.range(0))];
  Arena arena;
  MessageLite* m = state.range(1) ? w.prototype->New(&arena)
                                  : w.prototype->New();
  m->ParseFromString(w.wire);
  std::vector<char> out(w.wire.size());
  for (auto _ : state) {
    if (!m->SerializeToArray(out.data(), static_cast<int>(out.size()))) {
      state.SkipWithError("serialize failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  SetLabel(state);
  if (state.range(1) == 0) delete m;
}

void AllWorkloads(benchmark::internal::Benchmark* b) {
  for (int64_t i = 0; i < 8; ++i) {
    b->Args({i, 0});
    b->Args({i, 1});
  }
}

void EachWorkload(benchmark::internal::Benchmark* b) {
  for (int64_t i = 0; i < 8; ++i) b->Args({i, 0});
}

BENCHMARK(BM_Memcpy)->Apply(EachWorkload);
BENCHMARK(BM_Parse)->Apply(AllWorkloads);
BENCHMARK(BM_Serialize)->Apply(AllWorkloads);

}  // namespace
