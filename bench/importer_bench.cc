// Throughput of the importer: a chain of schema files on disk, each importing
// the one before, loaded into a fresh pool with source positions recorded
// (open, tokenize, parse, index, build). Baseline: reading the same files
// through the source tree without parsing them.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/compiler/importer.h"
#include "orvane/kestrium/descriptor.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

// Both benchmarks use one generated tree, f0.kest to f63.kest, which GetTree() writes on its first
// call and keeps for the rest of the process. BM_ImportChain asks only for the last file and
// reaches the others through the imports, while BM_ReadFilesOnly opens them one by one. Both count
// the same byte total per iteration, so their rates compare directly.
constexpr int kFiles = 64;
constexpr int kMessagesPerFile = 16;

// Drops the error details; a failed import still shows as the null result that BM_ImportChain
// checks.
class NullErrorCollector : public MultiFileErrorCollector {
 public:
  void RecordError(absl::string_view, int, int, absl::string_view) override {}
};

struct Tree {
  std::string root;
  int64_t bytes = 0;
};

const Tree& GetTree() {
  static const Tree* const tree = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        absl::StrCat(tmp != nullptr ? tmp : "/tmp", "/importerbenchXXXXXX");
    // mkdtemp overwrites the trailing X characters in place, so pattern holds the real directory
    // name afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    auto* t = new Tree{pattern};
    for (int i = 0; i < kFiles; ++i) {
      std::string text = absl::StrCat("syntax = \"kest3\";\npackage bench.f", i,
                                      ";\n");
      // f0 imports nothing and ends the chain; f1 imports f0.kest.
      if (i > 0) absl::StrAppend(&text, "import \"f", i - 1, ".kest\";\n");
      for (int m = 0; m < kMessagesPerFile; ++m) {
        absl::StrAppend(&text, "\n// Message ", m, " of file ", i,
                        ".\nmessage M", m, " {\n  string name = 1;\n"
                        "  repeated int64 values = 2;\n  map<string, int32> "
                        "counts = 3;\n");
        // Makes each import needed by a type reference: M3 in f5 gets a field of type bench.f4.M3.
        // In f0 the number 4 is left unused.
        if (i > 0) absl::StrAppend(&text, "  bench.f", i - 1, ".M", m,
                                   " previous = 4;\n");
        absl::StrAppend(&text, "  enum Kind { KIND_UNSPECIFIED = 0; KIND_A = 1; }"
                               "\n  Kind kind = 5;\n}\n");
      }
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before anything reads it.
      std::ofstream(absl::StrCat(t->root, "/f", i, ".kest")) << text;
      t->bytes += static_cast<int64_t>(text.size());
    }
    return t;
  }();
  return *tree;
}

void BM_ImportChain(benchmark::State& state) {
  const Tree& tree = GetTree();
  DiskSourceTree source_tree;
  source_tree.MapPath("", tree.root);
  NullErrorCollector errors;
  const std::string last = absl::StrCat("f", kFiles - 1, ".kest");
  for (auto _ : state) {
    // A new importer per iteration keeps files built in an earlier round from being reused.
    Importer importer(&source_tree, &errors);
    const FileDescriptor* file = importer.Import(last);
    // SkipWithError does not leave the loop by itself, hence the return.
    if (file == nullptr) {
      state.SkipWithError("import failed");
      return;
    }
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * tree.bytes);
}
BENCHMARK(BM_ImportChain);

void BM_ReadFilesOnly(benchmark::State& state) {
  const Tree& tree = GetTree();
  DiskSourceTree source_tree;
  source_tree.MapPath("", tree.root);
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      std::unique_ptr<io::ZeroCopyInputStream> input(
          source_tree.Open(absl::StrCat("f", i, ".kest")));
      // Next() lends one chunk at a time until it returns false; the contents are not examined.
      const void* data;
      int size;
      while (input->Next(&data, &size)) benchmark::DoNotOptimize(data);
    }
  }
  state.SetBytesProcessed(state.iterations() * tree.bytes);
}
BENCHMARK(BM_ReadFilesOnly);

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
