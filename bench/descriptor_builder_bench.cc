// Cost of building descriptors: the runtime's own descriptor.kest (about
// 10 KB serialized, every element kind, options and features) built into a
// fresh pool, beside parsing the same bytes into a FileDescriptorKest (the
// step every build starts from); and merging feature sets, the per-element
// step of feature resolution. Then hostile shapes, whose cost must grow
// about linearly with their size: many fields sharing one number (each clash
// names the next free number), and many reserved and extension ranges
// (checked against each other and against every field). Last, a large
// generated schema (about 1 MiB of text) from text to a built
// `FileDescriptor`: parsing, building and both, with the file message on the
// heap and on an arena, each with the peak of live heap bytes during one
// iteration.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "bench/schema_text_gen.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/feature_resolver.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

// ===========================================================================
// Live heap bytes, through the global operator new and delete (the library's
// allocations, arenas included, go through them), counted only while a
// `PeakMeter` watches so that timing is not disturbed. The benchmarks run on
// one thread; the counters are atomics only so that a stray thread cannot
// make them undefined, and are updated without read-modify-write.

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void CountAlloc(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  const int64_t live = live_bytes.load(std::memory_order_relaxed) +
                       static_cast<int64_t>(malloc_usable_size(p));
  live_bytes.store(live, std::memory_order_relaxed);
  if (live > peak_bytes.load(std::memory_order_relaxed)) {
    peak_bytes.store(live, std::memory_order_relaxed);
  }
}

void* CountedAlloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  CountAlloc(p);
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    live_bytes.store(live_bytes.load(std::memory_order_relaxed) -
                         static_cast<int64_t>(malloc_usable_size(p)),
                     std::memory_order_relaxed);
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return CountedAlloc(size); }
void* operator new[](size_t size) { return CountedAlloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  CountAlloc(p);
  return p;
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  CountedFree(p);
}

namespace {

using ::orvane::kestrium::DescriptorPool;
using ::orvane::kestrium::FeatureResolver;
using ::orvane::kestrium::FeatureSet;
using ::orvane::kestrium::FileDescriptorKest;
using ::orvane::kestrium::DescriptorKest;
using ::orvane::kestrium::FieldDescriptorKest;

absl::string_view Wire() {
  return absl::string_view(
      descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest,
      sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest) -
          1);
}

void BM_ParseOnly(benchmark::State& state) {
  const absl::string_view wire = Wire();
  for (auto _ : state) {
    FileDescriptorKest proto;
    benchmark::DoNotOptimize(proto.ParseFromString(wire));
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_ParseOnly);

void BM_BuildDescriptorKest(benchmark::State& state) {
  const absl::string_view wire = Wire();
  FileDescriptorKest proto;
  proto.ParseFromString(wire);
  for (auto _ : state) {
    DescriptorPool pool;
    benchmark::DoNotOptimize(pool.BuildFile(proto));
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_BuildDescriptorKest);

void BM_MergeFeatures(benchmark::State& state) {
  absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
      ::orvane::kestrium::EDITION_2023,
      ::orvane::kestrium::internal::GetCompiledFeatureSetDefaults());
  FeatureSet parent = resolver->defaults();
  FeatureSet child;
  child.set_field_presence(FeatureSet::IMPLICIT);
  child.MutableExtension(ks::cpp)->set_string_type(ks::CppFeatures::CORD);
  for (auto _ : state) {
    benchmark::DoNotOptimize(resolver->MergeFeatures(parent, child));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeFeatures);

// ---------------------------------------------------------------------------
// Hostile shapes. Each builds (and fails) one file of state.range(0) elements;
// items are elements, so items per second stay flat when the cost is linear.

class SilentCollector : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(absl::string_view, absl::string_view,
                   const ::orvane::kestrium::Message*, ErrorLocation,
                   absl::string_view) override {}
};

void AddInt32Field(DescriptorKest* message, int index, int number) {
  FieldDescriptorKest* field = message->add_field();
  field->set_name(absl::StrCat("f", index));
  field->set_number(number);
  field->set_type(FieldDescriptorKest::TYPE_INT32);
  field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
}

void BuildHostile(benchmark::State& state, const FileDescriptorKest& file) {
  for (auto _ : state) {
    DescriptorPool pool;
    SilentCollector errors;
    benchmark::DoNotOptimize(pool.BuildFileCollectingErrors(file, &errors));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every field numbered 1: one clash error per field after the first.
void BM_BuildFieldNumberClashes(benchmark::State& state) {
  FileDescriptorKest file;
  file.set_name("clashes.kest");
  DescriptorKest* message = file.add_message_type();
  message->set_name("M");
  for (int i = 0; i < state.range(0); ++i) AddInt32Field(message, i, 1);
  BuildHostile(state, file);
}
BENCHMARK(BM_BuildFieldNumberClashes)->RangeMultiplier(4)->Range(1 << 10, 1 << 16);

// As many disjoint reserved ranges and extension ranges as fields, none
// overlapping: no errors from the ranges, only the work of checking them.
void BM_BuildManyRanges(benchmark::State& state) {
  FileDescriptorKest file;
  file.set_name("ranges.kest");
  DescriptorKest* message = file.add_message_type();
  message->set_name("M");
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    auto* reserved = message->add_reserved_range();
    reserved->set_start(3 * i + 1);
    reserved->set_end(3 * i + 2);
    auto* extensions = message->add_extension_range();
    extensions->set_start(3 * i + 2);
    extensions->set_end(3 * i + 3);
    AddInt32Field(message, i, 3 * i + 3);
  }
  // One clash so that the build fails and the pool is rolled back.
  AddInt32Field(message, n, 3);
  BuildHostile(state, file);
}
BENCHMARK(BM_BuildManyRanges)->RangeMultiplier(4)->Range(1 << 10, 1 << 16);

// A type with as many one-number extension ranges as extensions of it in
// the same file: each extension's number is looked up among the ranges. The
// file is valid, so the validation rules run too.
void BM_BuildManyExtensions(benchmark::State& state) {
  FileDescriptorKest file;
  file.set_name("extensions.kest");
  DescriptorKest* message = file.add_message_type();
  message->set_name("M");
  for (int i = 0; i < state.range(0); ++i) {
    auto* range = message->add_extension_range();
    range->set_start(2 * i + 1);
    range->set_end(2 * i + 2);
    FieldDescriptorKest* extension = file.add_extension();
    extension->set_name(absl::StrCat("x", i));
    extension->set_number(2 * i + 1);
    extension->set_extendee(".M");
    extension->set_type(FieldDescriptorKest::TYPE_INT32);
    extension->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  }
  BuildHostile(state, file);
}
BENCHMARK(BM_BuildManyExtensions)->RangeMultiplier(4)->Range(1 << 10, 1 << 16);

// ===========================================================================
// A large generated schema, from text to a built file.

using ::orvane::kestrium::Arena;
using ::orvane::kestrium::FileDescriptor;
using ::orvane::kestrium::compiler::Parser;
namespace io = ::orvane::kestrium::io;

constexpr size_t kLargeSchemaSize = 1 << 20;

const std::string& LargeSchemaText() {
  static const std::string* const text =
      new std::string(kestrium_bench::GenerateSchemaText(kLargeSchemaSize));
  return *text;
}

class CountingCollector : public io::ErrorCollector {
 public:
  void RecordError(int, int, absl::string_view) override { ++errors; }
  int errors = 0;
};

class BuildErrorCounter : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(absl::string_view, absl::string_view element,
                   const ::orvane::kestrium::Message*, ErrorLocation,
                   absl::string_view message) override {
    if (errors++ == 0) first = absl::StrCat(element, ": ", message);
  }
  int errors = 0;
  std::string first;
};

// Parses the large schema into `file`, which holds only its name.
bool ParseLargeSchema(FileDescriptorKest* file) {
  const std::string& text = LargeSchemaText();
  CountingCollector errors;
  io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  io::Tokenizer tokenizer(&input, &errors);
  Parser parser;
  parser.SetErrorCollector(&errors);
  return parser.Parse(&tokenizer, file) && errors.errors == 0;
}

// Builds `file` into `pool`; on failure, the first error goes to `*error`.
bool BuildLarge(DescriptorPool* pool, const FileDescriptorKest& file,
                std::string* error) {
  BuildErrorCounter errors;
  const FileDescriptor* built = pool->BuildFileCollectingErrors(file, &errors);
  benchmark::DoNotOptimize(built);
  if (built != nullptr && errors.errors == 0) return true;
  *error = absl::StrCat("build failed: ", errors.first);
  return false;
}

// The peak of live heap bytes during the first iteration, above the level
// at its start, in MiB (the iterations all do the same).
class PeakMeter {
 public:
  void Start() {
    if (done_) return;
    live_bytes.store(0, std::memory_order_relaxed);
    peak_bytes.store(0, std::memory_order_relaxed);
    counting.store(true, std::memory_order_relaxed);
  }
  void Stop() {
    if (done_) return;
    counting.store(false, std::memory_order_relaxed);
    peak_ = peak_bytes.load(std::memory_order_relaxed);
    done_ = true;
  }
  void Report(benchmark::State& state) const {
    state.counters["peak_MiB"] =
        static_cast<double>(peak_) / (1024.0 * 1024.0);
  }

 private:
  bool done_ = false;
  int64_t peak_ = 0;
};

void SetSchemaBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(LargeSchemaText().size()));
}

void BM_LargeSchemaParse(benchmark::State& state) {
  LargeSchemaText();
  PeakMeter meter;
  for (auto _ : state) {
    meter.Start();
    {
      FileDescriptorKest file;
      file.set_name("bench/generated.kest");
      if (!ParseLargeSchema(&file)) {
        state.SkipWithError("parse failed");
        return;
      }
      meter.Stop();
    }
  }
  SetSchemaBytes(state);
  meter.Report(state);
}
BENCHMARK(BM_LargeSchemaParse)->Unit(benchmark::kMillisecond);

void BM_LargeSchemaParseOnArena(benchmark::State& state) {
  LargeSchemaText();
  PeakMeter meter;
  for (auto _ : state) {
    meter.Start();
    {
      Arena arena;
      auto* file = Arena::Create<FileDescriptorKest>(&arena);
      file->set_name("bench/generated.kest");
      if (!ParseLargeSchema(file)) {
        state.SkipWithError("parse failed");
        return;
      }
      meter.Stop();
    }
  }
  SetSchemaBytes(state);
  meter.Report(state);
}
BENCHMARK(BM_LargeSchemaParseOnArena)->Unit(benchmark::kMillisecond);

// Building only, from the parsed file; the bytes are still those of the text.
void BM_LargeSchemaBuild(benchmark::State& state) {
  FileDescriptorKest file;
  file.set_name("bench/generated.kest");
  if (!ParseLargeSchema(&file)) {
    state.SkipWithError("parse failed");
    return;
  }
  PeakMeter meter;
  for (auto _ : state) {
    meter.Start();
    {
      DescriptorPool pool;
      std::string error;
      if (!BuildLarge(&pool, file, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      meter.Stop();
    }
  }
  SetSchemaBytes(state);
  meter.Report(state);
  state.counters["messages"] = file.message_type_size();
}
BENCHMARK(BM_LargeSchemaBuild)->Unit(benchmark::kMillisecond);

void BM_LargeSchemaParseAndBuild(benchmark::State& state) {
  LargeSchemaText();
  PeakMeter meter;
  for (auto _ : state) {
    meter.Start();
    {
      DescriptorPool pool;
      FileDescriptorKest file;
      file.set_name("bench/generated.kest");
      std::string error = "parse failed";
      if (!ParseLargeSchema(&file) || !BuildLarge(&pool, file, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      meter.Stop();
    }
  }
  SetSchemaBytes(state);
  meter.Report(state);
}
BENCHMARK(BM_LargeSchemaParseAndBuild)->Unit(benchmark::kMillisecond);

void BM_LargeSchemaParseAndBuildOnArena(benchmark::State& state) {
  LargeSchemaText();
  PeakMeter meter;
  for (auto _ : state) {
    meter.Start();
    {
      DescriptorPool pool;
      Arena arena;
      auto* file = Arena::Create<FileDescriptorKest>(&arena);
      file->set_name("bench/generated.kest");
      std::string error = "parse failed";
      if (!ParseLargeSchema(file) || !BuildLarge(&pool, *file, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      meter.Stop();
    }
  }
  SetSchemaBytes(state);
  meter.Report(state);
}
BENCHMARK(BM_LargeSchemaParseAndBuildOnArena)->Unit(benchmark::kMillisecond);

}  // namespace
