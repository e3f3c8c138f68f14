// Dynamic messages beside the generated classes of the same schema.
//
// The data is descriptor.kest's own serialized FileDescriptorKest (from its
// descriptor table). BM_Parse and BM_Serialize run on the generated class
// orvane.kestrium.FileDescriptorKest and on a dynamic message of the same
// descriptor (from the generated pool), so the pair shows what the run-time
// layout, the run-time parse table and serialization through reflection
// cost against generated code. memcpy of the same bytes is the baseline.
//
// BM_PrototypesOfDescriptorKest creates a fresh factory and the prototype
// of every message type of descriptor.kest (layouts, reflections and the
// cross-linked prototypes of the whole file); BM_FirstParseWithFreshFactory
// adds the first parse, which builds the run-time parse tables of the types
// it reaches.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/message.h"

namespace {

namespace ks = ::orvane::kestrium;

const std::string& Data() {
  static const std::string* const data = [] {
    const auto& table = descriptor_table_orvane_2fkestrium_2fdescriptor_2ekest;
    return new std::string(table.descriptor, table.size);
  }();
  return *data;
}

const ks::Descriptor* FileType() {
  return ks::FileDescriptorKest::descriptor();
}

// Every message type of descriptor.kest, nested ones included.
std::vector<const ks::Descriptor*> AllTypes() {
  std::vector<const ks::Descriptor*> out;
  struct Walk {
    static void Add(const ks::Descriptor* d,
                    std::vector<const ks::Descriptor*>* out) {
      out->push_back(d);
      for (int i = 0; i < d->nested_type_count(); ++i) {
        Add(d->nested_type(i), out);
      }
    }
  };
  const ks::FileDescriptor* file = FileType()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    Walk::Add(file->message_type(i), &out);
  }
  return out;
}

std::unique_ptr<ks::Message> NewMessage(bool dynamic,
                                        ks::DynamicMessageFactory* factory) {
  if (!dynamic) {
    return std::make_unique<ks::FileDescriptorKest>();
  }
  return std::unique_ptr<ks::Message>(
      factory->GetPrototype(FileType())->New());
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& data = Data();
  std::string out(data.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&out[0], data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Memcpy);

// Arg: 0 generated class, 1 dynamic message.
void BM_Parse(benchmark::State& state) {
  const std::string& data = Data();
  ks::DynamicMessageFactory factory;
  std::unique_ptr<ks::Message> message = NewMessage(state.range(0), &factory);
  if (!message->ParseFromString(data)) state.SkipWithError("parse failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(message->ParseFromString(data));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "dynamic" : "generated");
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

void BM_Serialize(benchmark::State& state) {
  const std::string& data = Data();
  ks::DynamicMessageFactory factory;
  std::unique_ptr<ks::Message> message = NewMessage(state.range(0), &factory);
  if (!message->ParseFromString(data)) state.SkipWithError("parse failed");
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(message->SerializeToString(&out));
  }
  if (out != data) state.SkipWithError("bytes differ from the input");
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "dynamic" : "generated");
}
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1);

void BM_PrototypesOfDescriptorKest(benchmark::State& state) {
  const std::vector<const ks::Descriptor*> types = AllTypes();
  for (auto _ : state) {
    ks::DynamicMessageFactory factory;
    for (const ks::Descriptor* type : types) {
      benchmark::DoNotOptimize(factory.GetPrototype(type));
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(types.size()));
  state.SetLabel(std::to_string(types.size()) + " types");
}
BENCHMARK(BM_PrototypesOfDescriptorKest)->Unit(benchmark::kMicrosecond);

void BM_FirstParseWithFreshFactory(benchmark::State& state) {
  const std::string& data = Data();
  for (auto _ : state) {
    ks::DynamicMessageFactory factory;
    std::unique_ptr<ks::Message> message(
        factory.GetPrototype(FileType())->New());
    benchmark::DoNotOptimize(message->ParseFromString(data));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_FirstParseWithFreshFactory)->Unit(benchmark::kMicrosecond);

}  // namespace
