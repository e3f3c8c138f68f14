// The descriptor classes as full messages.
//
// BM_FirstGetDescriptor is the process's true first `GetDescriptor()` of a
// descriptor class: it builds the generated pool (descriptor.kest and
// cpp_features.kest) and gives every class of both files its reflection. It
// can run once per process only (one iteration, registered first so that no
// other benchmark has touched the descriptors before it). BM_AssignFromScratch
// repeats the same work on fresh objects: a new pool built from the two
// files' embedded bytes, then one `ReflectionSchema` and `Reflection` per
// class from the files' descriptor tables, as descriptor assignment does.
//
// The parse and serialize benchmarks run on a FileDescriptorSet holding both
// embedded file descriptions (about 11 KB). They use nothing but the
// generated accessors, so the same three functions built against the
// earlier lite shape of the classes give the figures before the switch.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/message.h"

namespace {

namespace ks = ::orvane::kestrium;
namespace ksi = ::orvane::kestrium::internal;

void BM_FirstGetDescriptor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ks::FileDescriptorKest::GetDescriptor());
  }
}
BENCHMARK(BM_FirstGetDescriptor)->Iterations(1)->Unit(benchmark::kMicrosecond);

const ksi::DescriptorTable* const kTables[] = {
    &descriptor_table_orvane_2fkestrium_2fdescriptor_2ekest,
    &descriptor_table_orvane_2fkestrium_2fcpp_5ffeatures_2ekest,
};

// Builds `table`'s file into `pool` and one reflection per class, in the
// order descriptor assignment walks the file.
void AssignInto(const ksi::DescriptorTable& table, ks::DescriptorPool* pool,
                std::vector<std::unique_ptr<ks::Reflection>>* out) {
  ks::FileDescriptorKest proto;
  proto.ParseFromArray(table.descriptor, table.size);
  const ks::FileDescriptor* file = pool->BuildFile(proto);
  int index = 0;
  std::vector<const ks::Descriptor*> order;
  struct Walk {
    static void Message(const ks::Descriptor* d,
                        std::vector<const ks::Descriptor*>* order) {
      for (int i = 0; i < d->nested_type_count(); ++i) {
        Message(d->nested_type(i), order);
      }
      order->push_back(d);
    }
  };
  for (int i = 0; i < file->message_type_count(); ++i) {
    Walk::Message(file->message_type(i), &order);
  }
  for (const ks::Descriptor* d : order) {
    const ks::Message* prototype = table.default_instances[index];
    out->push_back(std::make_unique<ks::Reflection>(
        d,
        ksi::MakeReflectionSchema(table.schemas[index], table.offsets,
                                  prototype),
        pool, nullptr));
    ++index;
  }
}

void BM_AssignFromScratch(benchmark::State& state) {
  for (auto _ : state) {
    ks::DescriptorPool pool;
    std::vector<std::unique_ptr<ks::Reflection>> reflections;
    for (const ksi::DescriptorTable* table : kTables) {
      AssignInto(*table, &pool, &reflections);
    }
    benchmark::DoNotOptimize(reflections.data());
  }
}
BENCHMARK(BM_AssignFromScratch)->Unit(benchmark::kMicrosecond);

// Later calls: the loaded metadata of the class data.
void BM_GetDescriptorAgain(benchmark::State& state) {
  ks::FieldDescriptorKest::GetDescriptor();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ks::FieldDescriptorKest::GetDescriptor());
  }
}
BENCHMARK(BM_GetDescriptorAgain);

// ---------------------------------------------------------------------------
// Parse and serialize

const std::string& SetBytes() {
  static const std::string* bytes = [] {
    ks::FileDescriptorSet set;
    set.add_file()->ParseFromArray(
        descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest,
        sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest) -
            1);
    set.add_file()->ParseFromArray(
        descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest,
        sizeof(
            descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest) -
            1);
    return new std::string(set.SerializeAsString());
  }();
  return *bytes;
}

void BM_SetParseHeap(benchmark::State& state) {
  const std::string& wire = SetBytes();
  for (auto _ : state) {
    ks::FileDescriptorSet set;
    benchmark::DoNotOptimize(set.ParseFromString(wire));
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_SetParseHeap);

void BM_SetParseArena(benchmark::State& state) {
  const std::string& wire = SetBytes();
  for (auto _ : state) {
    ks::Arena arena;
    auto* set = ks::Arena::Create<ks::FileDescriptorSet>(&arena);
    benchmark::DoNotOptimize(set->ParseFromString(wire));
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_SetParseArena);

void BM_SetSerialize(benchmark::State& state) {
  const std::string& wire = SetBytes();
  ks::FileDescriptorSet set;
  set.ParseFromString(wire);
  std::string out;
  for (auto _ : state) {
    set.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_SetSerialize);

}  // namespace
