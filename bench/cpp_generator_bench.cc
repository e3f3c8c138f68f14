// The C++ back end's speed: `CppGenerator::Generate` on descriptor.kest (the
// largest of the runtime's schemas, about 1.3 MB of header and source), on a
// synthetic schema of 100 messages of 20 fields each, and on one of 100
// messages of 10 map fields and a group each (every map brings an entry
// class and its table). Bytes processed
// are the bytes of generated text; BM_CopyOutput copies the same bytes into
// a fresh string as a floor for writing them at all.

#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/cpp/generator.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

using ::orvane::kestrium::DescriptorPool;
using ::orvane::kestrium::FileDescriptor;
using ::orvane::kestrium::FileDescriptorKest;
using ::orvane::kestrium::compiler::CommandLineInterface;
using ::orvane::kestrium::compiler::cpp::CppGenerator;

// Generates `file` once; the total size of the generated text.
size_t GenerateOnce(const FileDescriptor* file) {
  CppGenerator generator;
  CommandLineInterface::GeneratorContextImpl context({file});
  std::string error;
  if (!generator.Generate(file, "dllexport_decl=KESTRIUM_EXPORT", &context,
                          &error)) {
    return 0;
  }
  size_t total = 0;
  for (const auto& entry : context.files()) total += entry.second.size();
  return total;
}

void RunGenerator(benchmark::State& state, const FileDescriptor* file) {
  if (file == nullptr) {
    state.SkipWithError("no schema");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = GenerateOnce(file);
    benchmark::DoNotOptimize(bytes);
  }
  if (bytes == 0) state.SkipWithError("generation failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_GenerateDescriptorKest(benchmark::State& state) {
  RunGenerator(state, DescriptorPool::generated_pool()->FindFileByName(
                          "orvane/kestrium/descriptor.kest"));
}
BENCHMARK(BM_GenerateDescriptorKest)->Unit(benchmark::kMillisecond);

// Parse errors of the synthetic schema are a bug of the benchmark.
class FailingCollector : public ::orvane::kestrium::io::ErrorCollector {
 public:
  void RecordError(int line, int column, absl::string_view message) override {
    failed = true;
  }
  bool failed = false;
};

const FileDescriptor* BuildText(DescriptorPool* pool, const std::string& text) {
  ::orvane::kestrium::io::ArrayInputStream input(text.data(),
                                                 static_cast<int>(text.size()));
  FailingCollector errors;
  ::orvane::kestrium::io::Tokenizer tokenizer(&input, &errors);
  ::orvane::kestrium::compiler::Parser parser;
  FileDescriptorKest kest;
  if (!parser.Parse(&tokenizer, &kest) || errors.failed) return nullptr;
  kest.set_name("bench.kest");
  return pool->BuildFile(kest);
}

// 100 messages, each with 20 fields of the generated families.
const FileDescriptor* HundredMessages(DescriptorPool* pool) {
  std::string text = "syntax = \"kest2\";\npackage bench;\n";
  for (int m = 0; m < 100; ++m) {
    absl::StrAppend(&text, "message M", m, " {\n");
    for (int f = 1; f <= 20; ++f) {
      const char* type = f % 4 == 0   ? "string"
                         : f % 4 == 1 ? "int32"
                         : f % 4 == 2 ? "double"
                                      : (m > 0 ? nullptr : "bool");
      if (type == nullptr) {
        absl::StrAppend(&text, "  optional M", m - 1, " f", f, " = ", f, ";\n");
      } else {
        absl::StrAppend(&text, "  ", f % 5 == 0 ? "repeated" : "optional", " ",
                        type, " f", f, " = ", f, ";\n");
      }
    }
    absl::StrAppend(&text, "}\n");
  }
  return BuildText(pool, text);
}

// 100 messages, each with 10 maps of assorted key and value kinds and a
// group.
const FileDescriptor* HundredMapMessages(DescriptorPool* pool) {
  static const char* const kMaps[] = {
      "int32, int32",    "string, string", "int64, double", "uint32, bytes",
      "bool, float",     "sint64, sint32", "fixed32, Leaf", "string, Leaf",
      "sfixed64, int64", "uint64, string"};
  std::string text =
      "syntax = \"kest2\";\npackage bench;\n"
      "message Leaf { optional int32 x = 1; }\n";
  for (int m = 0; m < 100; ++m) {
    absl::StrAppend(&text, "message M", m, " {\n");
    for (int f = 0; f < 10; ++f) {
      absl::StrAppend(&text, "  map<", kMaps[f], "> m", f, " = ", f + 1, ";\n");
    }
    absl::StrAppend(
        &text, "  optional group G = 11 { optional int32 y = 12; }\n", "}\n");
  }
  return BuildText(pool, text);
}

void BM_GenerateHundredMessages(benchmark::State& state) {
  static DescriptorPool* pool = new DescriptorPool;
  static const FileDescriptor* file = HundredMessages(pool);
  RunGenerator(state, file);
}
BENCHMARK(BM_GenerateHundredMessages)->Unit(benchmark::kMillisecond);

void BM_GenerateHundredMapMessages(benchmark::State& state) {
  static DescriptorPool* pool = new DescriptorPool;
  static const FileDescriptor* file = HundredMapMessages(pool);
  RunGenerator(state, file);
}
BENCHMARK(BM_GenerateHundredMapMessages)->Unit(benchmark::kMillisecond);

void BM_CopyOutput(benchmark::State& state) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(
      "orvane/kestrium/descriptor.kest");
  const std::string text(GenerateOnce(file), 'x');
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyOutput)->Unit(benchmark::kMillisecond);

}  // namespace
