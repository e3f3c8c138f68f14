// Text format printing and parsing throughput on the hand-written full test
// message (message_test_util.h): a message with one value of every field
// kind, and a message of about 1 MB of repeated scalars, strings and
// sub-messages. Bytes are bytes of text. `DebugString` runs beside a plain
// printer, a memcpy of the same text is the baseline, and parses report
// heap allocations per parsed field value. Map fields (map_field_test_util.h)
// are printed in key order and parsed entry by entry.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/map_field_test_util.h"
#include "orvane/kestrium/message_test_util.h"
#include "orvane/kestrium/text_format.h"

// The test classes are not part of the library.
#include "src/orvane/kestrium/map_field_test_util.cc"
#include "src/orvane/kestrium/message_test_util.cc"

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using ::kestrium_full_test::FullAll;
using ::orvane::kestrium::TextFormat;

// One value of every kind.
const char kSmallText[] =
    "id: 7 i64: -3 u32: 4 u64: 5 flt: 0.1 dbl: 1e-300 flag: true "
    "str: \"hello world\" raw: \"\\377\\000bytes\" color: FULL_RED "
    "child { value: 1 needed: 2 } r_i32: [1, -1] r_i64: [2] r_u32: [3] "
    "r_u64: [4] r_flt: [-0.5] r_dbl: [6.25] r_bool: [true, false] "
    "r_str: [\"x\", \"yy\"] r_color: [FULL_BLUE] r_child { needed: 1 } "
    "o_str: \"oneof\" inlined: \"in\" micro: \"mi\" "
    "nested { id: 8 nested { id: 9 } } [kestrium_full_test.ext_i32]: 1 "
    "[kestrium_full_test.ext_r_child] { needed: 6 }";

// About 1 MB of text: blocks of scalars, strings and sub-messages.
std::string LargeText() {
  std::string text = "id: 1 ";
  for (int i = 0; text.size() < (1 << 20); ++i) {
    absl::StrAppend(&text, "r_i32: ", i * 7919, " r_i64: ", -i * 104729LL,
                    " r_dbl: ", i * 0.37, " r_str: \"string value ", i,
                    "\" r_bool: ", (i & 1) ? "true" : "false",
                    " r_child { value: ", i, " needed: 1 }\n");
  }
  return text;
}

struct Fixture {
  Fixture() {
    kestrium_full_test::InitFullTestMessages();
    TextFormat::Parser parser;
    parser.ParseFromString(kSmallText, &small);
    large_text = LargeText();
    parser.ParseFromString(large_text, &large);
    TextFormat::PrintToString(small, &small_printed);
    TextFormat::PrintToString(large, &large_printed);
  }
  FullAll small;
  FullAll large;
  std::string large_text;
  std::string small_printed;
  std::string large_printed;
};

const Fixture& F() {
  static const Fixture* fixture = new Fixture;
  return *fixture;
}

const FullAll& Message(int64_t which) {
  return which == 0 ? F().small : F().large;
}
const std::string& Printed(int64_t which) {
  return which == 0 ? F().small_printed : F().large_printed;
}

// Counts field values in text form: one per "name:" or "name {".
int64_t CountValues(const FullAll& msg) {
  std::string text;
  TextFormat::Printer printer;
  printer.SetUseShortRepeatedPrimitives(false);
  printer.PrintToString(msg, &text);
  int64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

void BM_Print(benchmark::State& state) {
  const FullAll& msg = Message(state.range(0));
  TextFormat::Printer printer;
  std::string out;
  for (auto _ : state) {
    printer.PrintToString(msg, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_Print)->Arg(0)->Arg(1);

void BM_PrintSingleLine(benchmark::State& state) {
  const FullAll& msg = Message(state.range(0));
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  for (auto _ : state) {
    printer.PrintToString(msg, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_PrintSingleLine)->Arg(0)->Arg(1);

void BM_DebugString(benchmark::State& state) {
  const FullAll& msg = Message(state.range(0));
  size_t size = 0;
  for (auto _ : state) {
    std::string out = msg.DebugString();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DebugString)->Arg(0)->Arg(1);

void BM_Parse(benchmark::State& state) {
  const std::string& text = Printed(state.range(0));
  const int64_t values = CountValues(Message(state.range(0)));
  TextFormat::Parser parser;
  FullAll msg;
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load(std::memory_order_relaxed);
    parser.ParseFromString(text, &msg);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(&msg);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["allocs_per_field"] = benchmark::Counter(
      static_cast<double>(allocations) /
      static_cast<double>(values * state.iterations()));
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

// descriptor.kest's own descriptor (as the generated pool holds it),
// printed and parsed through the descriptor classes.
const ::orvane::kestrium::FileDescriptorKest& DescriptorKest() {
  static const auto* kest = [] {
    auto* out = new ::orvane::kestrium::FileDescriptorKest;
    ::orvane::kestrium::DescriptorPool::generated_pool()
        ->FindFileByName("orvane/kestrium/descriptor.kest")
        ->CopyTo(out);
    return out;
  }();
  return *kest;
}

void BM_PrintDescriptorKest(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    TextFormat::PrintToString(DescriptorKest(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_PrintDescriptorKest);

void BM_ParseDescriptorKest(benchmark::State& state) {
  std::string text;
  TextFormat::PrintToString(DescriptorKest(), &text);
  TextFormat::Parser parser;
  ::orvane::kestrium::FileDescriptorKest msg;
  for (auto _ : state) {
    if (!parser.ParseFromString(text, &msg)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(&msg);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseDescriptorKest);

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::string& text = Printed(state.range(0));
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&copy[0], text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_MemcpyBaseline)->Arg(0)->Arg(1);

// A map of 20000 string keys and one of 20000 int32 keys with message
// values, inserted in scrambled order, as printed text.
std::string MapText() {
  kestrium_map_test::InitMapTestMessages();
  kestrium_map_test::MapAll msg;
  for (int i = 0; i < 20000; ++i) {
    const int key = (i * 7919) % 20000;
    (*msg.mutable_str_str())[absl::StrCat("key", key)] = absl::StrCat(i);
    (*msg.mutable_i32_leaf())[key].set_num(i);
  }
  std::string text;
  TextFormat::PrintToString(msg, &text);
  return text;
}

const std::string& Maps() {
  static const std::string* text = new std::string(MapText());
  return *text;
}

void BM_PrintMap(benchmark::State& state) {
  kestrium_map_test::MapAll msg;
  TextFormat::ParseFromString(Maps(), &msg);
  TextFormat::Printer printer;
  std::string out;
  for (auto _ : state) {
    printer.PrintToString(msg, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_PrintMap);

void BM_ParseMap(benchmark::State& state) {
  const std::string& text = Maps();
  TextFormat::Parser parser;
  for (auto _ : state) {
    kestrium_map_test::MapAll msg;
    parser.ParseFromString(text, &msg);
    benchmark::DoNotOptimize(&msg);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseMap);

}  // namespace
