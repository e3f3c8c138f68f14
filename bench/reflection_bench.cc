// Reflection accessors beside the generated ones, per value kind, on the
// hand-written full test message (message_test_util.h). Items are accessor
// calls: the time per item is the cost of one get, set or add.

#include <string>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/message_test_util.h"

// The test classes are not part of the library.
#include "src/orvane/kestrium/message_test_util.cc"

namespace {

using ::kestrium_full_test::FullAll;
using ::orvane::kestrium::FieldDescriptor;
using ::orvane::kestrium::Reflection;

struct Setup {
  Setup() {
    kestrium_full_test::InitFullTestMessages();
    reflection = FullAll::default_instance().GetReflection();
    const auto* d = FullAll::default_instance().GetDescriptor();
    id = d->FindFieldByName("id");
    dbl = d->FindFieldByName("dbl");
    str = d->FindFieldByName("str");
    r_i32 = d->FindFieldByName("r_i32");
    child = d->FindFieldByName("child");
    o_int = d->FindFieldByName("o_int");
  }
  const Reflection* reflection;
  const FieldDescriptor* id;
  const FieldDescriptor* dbl;
  const FieldDescriptor* str;
  const FieldDescriptor* r_i32;
  const FieldDescriptor* child;
  const FieldDescriptor* o_int;
};

const Setup& S() {
  static const Setup* setup = new Setup;
  return *setup;
}

void BM_GeneratedSetGetInt32(benchmark::State& state) {
  FullAll m;
  int32_t i = 0;
  for (auto _ : state) {
    m.set_id(++i);
    benchmark::DoNotOptimize(m.id());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_GeneratedSetGetInt32);

void BM_ReflectionSetGetInt32(benchmark::State& state) {
  const Setup& s = S();
  FullAll m;
  int32_t i = 0;
  for (auto _ : state) {
    s.reflection->SetInt32(&m, s.id, ++i);
    benchmark::DoNotOptimize(s.reflection->GetInt32(m, s.id));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReflectionSetGetInt32);

void BM_ReflectionSetGetDouble(benchmark::State& state) {
  const Setup& s = S();
  FullAll m;
  double d = 0;
  for (auto _ : state) {
    s.reflection->SetDouble(&m, s.dbl, d += 1);
    benchmark::DoNotOptimize(s.reflection->GetDouble(m, s.dbl));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReflectionSetGetDouble);

void BM_ReflectionOneofSetGetInt32(benchmark::State& state) {
  const Setup& s = S();
  FullAll m;
  int32_t i = 0;
  for (auto _ : state) {
    s.reflection->SetInt32(&m, s.o_int, ++i);
    benchmark::DoNotOptimize(s.reflection->GetInt32(m, s.o_int));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReflectionOneofSetGetInt32);

void BM_ReflectionSetGetString(benchmark::State& state) {
  const Setup& s = S();
  FullAll m;
  const std::string value(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    s.reflection->SetString(&m, s.str, value);
    benchmark::DoNotOptimize(s.reflection->GetStringView(m, s.str));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReflectionSetGetString)->Arg(8)->Arg(64);

void BM_ReflectionAddInt32(benchmark::State& state) {
  const Setup& s = S();
  FullAll m;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) s.reflection->AddInt32(&m, s.r_i32, i);
    m.Clear();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReflectionAddInt32);

void BM_ReflectionGetMessage(benchmark::State& state) {
  const Setup& s = S();
  FullAll m;
  m.mutable_child()->set_value(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&s.reflection->GetMessage(m, s.child));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReflectionGetMessage);

}  // namespace
