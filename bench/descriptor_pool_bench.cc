// Lookup costs of built descriptors, on the runtime's own descriptor.kest in
// the generated pool (a pool with a database, so lookups take its shared
// lock) and in a plain pool (no lock): pool lookups by full name, field
// lookups by number (dense and sparse numbering) and by name, enum values
// by number, the types of lazily built fields once resolved, indexing the
// file in an encoded database, and a fresh database-backed pool loading the
// file on its first lookup.

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"

namespace {

using ::orvane::kestrium::Descriptor;
using ::orvane::kestrium::DescriptorPool;
using ::orvane::kestrium::EncodedDescriptorDatabase;
using ::orvane::kestrium::EnumDescriptor;
using ::orvane::kestrium::FieldDescriptor;
using ::orvane::kestrium::FileDescriptorKest;

absl::string_view Wire() {
  return absl::string_view(
      descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest,
      sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest) -
          1);
}

// Every message type's full name in the file, nested ones included.
void CollectNames(const Descriptor* message, std::vector<std::string>* out) {
  out->push_back(message->full_name());
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectNames(message->nested_type(i), out);
  }
}

std::vector<std::string> MessageNames(const DescriptorPool* pool) {
  const auto* file = pool->FindFileByName("orvane/kestrium/descriptor.kest");
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    CollectNames(file->message_type(i), &names);
  }
  return names;
}

// A plain pool holding descriptor.kest.
const DescriptorPool* PlainPool() {
  static const DescriptorPool* pool = [] {
    auto* p = new DescriptorPool;
    FileDescriptorKest file;
    file.ParseFromString(Wire());
    p->BuildFile(file);
    return p;
  }();
  return pool;
}

void FindMessageTypeByName(benchmark::State& state,
                           const DescriptorPool* pool) {
  const std::vector<std::string> names = MessageNames(pool);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool->FindMessageTypeByName(names[i]));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindMessageTypeByName_Locked(benchmark::State& state) {
  FindMessageTypeByName(state, DescriptorPool::generated_pool());
}
BENCHMARK(BM_FindMessageTypeByName_Locked);

void BM_FindMessageTypeByName_Unlocked(benchmark::State& state) {
  FindMessageTypeByName(state, PlainPool());
}
BENCHMARK(BM_FindMessageTypeByName_Unlocked);

// FieldDescriptorKest is numbered 1..11 and 17 out of order: mostly the
// hash table. FileOptions has sparse numbers.
void FindFieldByNumber(benchmark::State& state, const char* type_name) {
  const Descriptor* type =
      DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
  std::vector<int> numbers;
  for (int i = 0; i < type->field_count(); ++i) {
    numbers.push_back(type->field(i)->number());
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(type->FindFieldByNumber(numbers[i]));
    if (++i == numbers.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindFieldByNumber_Dense(benchmark::State& state) {
  // UninterpretedOption.NamePart: fields 1 and 2 in order.
  FindFieldByNumber(state, "orvane.kestrium.UninterpretedOption.NamePart");
}
BENCHMARK(BM_FindFieldByNumber_Dense);

void BM_FindFieldByNumber_Sparse(benchmark::State& state) {
  FindFieldByNumber(state, "orvane.kestrium.FileOptions");
}
BENCHMARK(BM_FindFieldByNumber_Sparse);

void BM_FindFieldByName(benchmark::State& state) {
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(
      "orvane.kestrium.FileOptions");
  std::vector<std::string> names;
  for (int i = 0; i < type->field_count(); ++i) {
    names.push_back(type->field(i)->name());
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(type->FindFieldByName(names[i]));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindFieldByName);

void BM_EnumFindValueByNumber(benchmark::State& state) {
  // FieldDescriptorKest.Type: values 1..18, one dense run.
  const EnumDescriptor* type = DescriptorPool::generated_pool()->FindEnumTypeByName(
      "orvane.kestrium.FieldDescriptorKest.Type");
  int number = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(type->FindValueByNumber(number));
    if (++number > 18) number = 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnumFindValueByNumber);

void BM_EnumFindValueByNumber_Sparse(benchmark::State& state) {
  // Edition: 0, 900, 998, 999, 1000, ...: the hash table.
  const EnumDescriptor* type =
      DescriptorPool::generated_pool()->FindEnumTypeByName("orvane.kestrium.Edition");
  std::vector<int> numbers;
  for (int i = 0; i < type->value_count(); ++i) {
    numbers.push_back(type->value(i)->number());
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(type->FindValueByNumber(numbers[i]));
    if (++i == numbers.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnumFindValueByNumber_Sparse);

// The message type of every message field of descriptor.kest in the
// generated pool, which builds lazily: after the first round each call is the
// once-flag check and a load.
void BM_LazyMessageTypeResolved(benchmark::State& state) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  std::vector<const FieldDescriptor*> fields;
  for (const std::string& name : MessageNames(pool)) {
    const Descriptor* message = pool->FindMessageTypeByName(name);
    for (int i = 0; i < message->field_count(); ++i) {
      if (message->field(i)->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        fields.push_back(message->field(i));
      }
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fields[i]->message_type());
    if (++i == fields.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LazyMessageTypeResolved);

// Indexing descriptor.kest in a new encoded database: one parse, every name
// checked, then inserted.
void BM_EncodedDatabaseAdd(benchmark::State& state) {
  const absl::string_view wire = Wire();
  for (auto _ : state) {
    EncodedDescriptorDatabase database;
    benchmark::DoNotOptimize(
        database.Add(wire.data(), static_cast<int>(wire.size())));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_EncodedDatabaseAdd);

// A new pool over an encoded database: the first lookup indexes nothing new
// but parses and builds the file (lazily, as the generated pool does).
void BM_LoadFromEncodedDatabase(benchmark::State& state) {
  const absl::string_view wire = Wire();
  EncodedDescriptorDatabase database;
  database.Add(wire.data(), static_cast<int>(wire.size()));
  for (auto _ : state) {
    DescriptorPool pool(&database);
    pool.InternalSetLazilyBuildDependencies();
    benchmark::DoNotOptimize(
        pool.FindMessageTypeByName("orvane.kestrium.FileDescriptorKest"));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_LoadFromEncodedDatabase);

}  // namespace
