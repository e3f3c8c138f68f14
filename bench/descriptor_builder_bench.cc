// Cost of building descriptors: the runtime's own descriptor.kest (about
// 10 KB serialized, every element kind, options and features) built into a
// fresh pool, beside parsing the same bytes into a FileDescriptorKest (the
// step every build starts from); and merging feature sets, the per-element
// step of feature resolution. Then hostile shapes, whose cost must grow
// about linearly with their size: many fields sharing one number (each clash
// names the next free number), and many reserved and extension ranges
// (checked against each other and against every field).

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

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

}  // namespace
