// Cost of building descriptors: the runtime's own descriptor.kest (about
// 10 KB serialized, every element kind, options and features) built into a
// fresh pool, beside parsing the same bytes into a FileDescriptorKest (the
// step every build starts from); and merging feature sets, the per-element
// step of feature resolution.

#include <string>

#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/feature_resolver.h"

namespace {

using ::orvane::kestrium::DescriptorPool;
using ::orvane::kestrium::FeatureResolver;
using ::orvane::kestrium::FeatureSet;
using ::orvane::kestrium::FileDescriptorKest;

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

}  // namespace
