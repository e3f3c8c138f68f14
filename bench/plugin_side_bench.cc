// What the plug-in side and source-retention stripping cost per schema file.
//
// The data is descriptor.kest (the largest schema the runtime has) as a
// FileDescriptorKest. BM_StripThroughPool strips a copy through a pool that
// built descriptor.kest itself, which re-reads the message as a dynamic
// message of that pool (what the driver does for each input file);
// BM_StripDirectly strips through the generated pool, which walks the
// generated classes only. BM_Copy is the copy both include, the baseline.
// BM_RunGeneratorOnRequest runs a request holding descriptor.kest through a
// generator that writes nothing: the plug-in's pool build and lookups.
// Bytes are the serialized size of the file.

#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/plugin.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/compiler/retention.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"

namespace {

namespace ks = ::orvane::kestrium;
namespace ksc = ::orvane::kestrium::compiler;

const ks::FileDescriptorKest& File() {
  static const ks::FileDescriptorKest* const file = [] {
    auto* out = new ks::FileDescriptorKest;
    ks::FileDescriptorKest::descriptor()->file()->CopyTo(out);
    return out;
  }();
  return *file;
}

const ks::DescriptorPool& OwnPool() {
  static ks::DescriptorPool* const pool = [] {
    auto* p = new ks::DescriptorPool;
    p->BuildFile(File());
    return p;
  }();
  return *pool;
}

void Strip(benchmark::State& state, const ks::DescriptorPool& pool) {
  const ks::FileDescriptorKest& file = File();
  for (auto _ : state) {
    ks::FileDescriptorKest copy = file;
    ksc::StripSourceRetentionOptions(pool, copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(file.ByteSizeLong()));
}

void BM_StripThroughPool(benchmark::State& state) { Strip(state, OwnPool()); }
BENCHMARK(BM_StripThroughPool);

void BM_StripDirectly(benchmark::State& state) {
  Strip(state, *ks::DescriptorPool::generated_pool());
}
BENCHMARK(BM_StripDirectly);

void BM_Copy(benchmark::State& state) {
  const ks::FileDescriptorKest& file = File();
  for (auto _ : state) {
    ks::FileDescriptorKest copy = file;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(file.ByteSizeLong()));
}
BENCHMARK(BM_Copy);

class SilentGenerator : public ksc::CodeGenerator {
 public:
  bool Generate(const ks::FileDescriptor* file, const std::string& parameter,
                ksc::GeneratorContext* context,
                std::string* error) const override {
    return true;
  }
};

void BM_RunGeneratorOnRequest(benchmark::State& state) {
  ksc::CodeGeneratorRequest request;
  *request.add_kest_file() = File();
  request.add_file_to_generate(File().name());
  SilentGenerator generator;
  for (auto _ : state) {
    ksc::CodeGeneratorResponse response;
    std::string error;
    benchmark::DoNotOptimize(
        ksc::RunGeneratorOnRequest(request, generator, &response, &error));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(File().ByteSizeLong()));
}
BENCHMARK(BM_RunGeneratorOnRequest);

}  // namespace
