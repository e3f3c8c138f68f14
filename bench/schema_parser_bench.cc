// Throughput of the schema parser: generated schema text of about 1 MiB
// (messages with documented fields of every kind, options, maps, oneofs,
// nested enums and services) to a filled `FileDescriptorKest` with source
// information. Baselines: a memcpy of the same bytes, and the tokenizer
// alone (the share of the time spent reading tokens).

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

// A lower bound, not an exact size. The generator tests it only before starting a message, so the
// text ends on a complete message and runs over by at most the last message and its service.
constexpr size_t kTargetSize = 1 << 20;

// Builds the text on the first call and hands the same string to every later caller, so all
// benchmarks here work on identical bytes. Each benchmark calls it ahead of its timing loop, which
// keeps generation out of the measurements. The string is deliberately held by pointer and not
// deleted, so no destructor runs at exit.
const std::string& SchemaText() {
  static const std::string* const text = [] {
    auto* s = new std::string;
    absl::StrAppend(s, "syntax = \"kest2\";\n\npackage bench.schema;\n\n",
                    "import \"bench/common.kest\";\n",
                    "option java_package = \"com.example.bench\";\n",
                    "option optimize_for = SPEED;\n\n");
    static const char* const kTypes[] = {"int32",  "int64",  "uint32",
                                         "string", "bytes",  "double",
                                         "bool",   "sint64", "fixed32"};
    for (int m = 0; s->size() < kTargetSize; ++m) {
      absl::StrAppend(s, "// Message number ", m,
                      " of the benchmark schema.\n// It has a bit of "
                      "everything.\nmessage Message",
                      m, " {\n", "  option deprecated = false;\n",
                      "  enum Kind {\n    KIND_UNKNOWN = 0;\n",
                      "    KIND_FIRST = 1 [deprecated = true];\n",
                      "    KIND_SECOND = 2;\n  }\n");
      // Twelve fields walk through all nine types, since f % 9 takes every value from 0 to 8.
      // Labels and options run on different cycles: 3, 6, 9 and 12 are repeated, while 1, 5 and 9
      // carry options. For example, f = 9 gives "repeated int32 field_9 = 9 [deprecated = true,
      // (bench.opt) = 9];".
      for (int f = 1; f <= 12; ++f) {
        absl::StrAppend(s, "  // Field ", f, " carries a value.\n",
                        f % 3 == 0 ? "  repeated " : "  optional ",
                        kTypes[f % 9], " field_", f, " = ", f);
        if (f % 4 == 1) {
          // The text never declares bench.opt, nor is the imported file supplied. That is enough
          // here because the benchmarks stop at the parser and do not resolve names.
          absl::StrAppend(s, " [deprecated = true, (bench.opt) = ", f, "]");
        }
        absl::StrAppend(s, ";  // trailing\n");
      }
      // Numbers 20 to 23 stay clear of fields 1 to 12, of the reserved 30 to 40 and 50, and of
      // extensions 100 to 199. Keep new fields out of those ranges. The map's value type is the
      // enclosing message, so each message refers only to itself.
      absl::StrAppend(s, "  optional Kind kind = 20 [default = KIND_FIRST];\n",
                      "  map<string, Message", m, "> children = 21;\n",
                      "  oneof choice {\n    string name = 22;\n",
                      "    int64 id = 23;\n  }\n", "  extensions 100 to 199;\n",
                      "  reserved 30 to 40, 50;\n}\n\n");
      // True for m = 0 as well, so even a very small target size yields one service.
      if (m % 10 == 0) {
        absl::StrAppend(s, "/* A service every ten messages. */\n",
                        "service Service", m, " {\n", "  rpc Get(Message", m,
                        ") returns (Message", m, ");\n  rpc Watch(Message", m,
                        ") returns (stream Message", m,
                        ") { option deprecated = true; }\n}\n\n");
      }
    }
    return s;
  }();
  return *text;
}

class NullCollector : public io::ErrorCollector {
 public:
  // Drops position and text and keeps only the count, so no time goes into storing or printing
  // messages.
  void RecordError(int, int, absl::string_view) override { ++errors; }
  int errors = 0;
};

void BM_ParseSchema(benchmark::State& state) {
  const std::string& text = SchemaText();
  int messages = 0;
  for (auto _ : state) {
    // Input, tokenizer and parser are made anew each time because a parse consumes the stream.
    // Their setup and teardown, and the freeing of the filled file, are therefore part of the
    // measured time.
    NullCollector errors;
    io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    io::Tokenizer tokenizer(&input, &errors);
    Parser parser;
    parser.SetErrorCollector(&errors);
    FileDescriptorKest file;
    file.set_name("bench.kest");
    // The error count is checked as well as the result, so a run that recorded an error is not
    // reported as a valid timing.
    if (!parser.Parse(&tokenizer, &file) || errors.errors != 0) {
      state.SkipWithError("parse failed");
      return;
    }
    messages = file.message_type_size();
    benchmark::DoNotOptimize(file);
  }
  // Counts input bytes, not the size of the result, which makes the rates of all benchmarks here
  // directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["messages"] = messages;
}
BENCHMARK(BM_ParseSchema)->Unit(benchmark::kMillisecond);

// The same with a location table, as the importer uses it.
void BM_ParseSchemaWithLocationTable(benchmark::State& state) {
  const std::string& text = SchemaText();
  for (auto _ : state) {
    NullCollector errors;
    io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    io::Tokenizer tokenizer(&input, &errors);
    Parser parser;
    // A new table per parse, so filling and destroying it count towards the time.
    SourceLocationTable table;
    parser.SetErrorCollector(&errors);
    parser.SetSourceLocationTable(&table);
    FileDescriptorKest file;
    file.set_name("bench.kest");
    if (!parser.Parse(&tokenizer, &file)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseSchemaWithLocationTable)->Unit(benchmark::kMillisecond);

// The file on an arena: no per-object frees, as when a caller parses many
// schemas into one arena.
void BM_ParseSchemaOnArena(benchmark::State& state) {
  const std::string& text = SchemaText();
  for (auto _ : state) {
    NullCollector errors;
    io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    io::Tokenizer tokenizer(&input, &errors);
    Parser parser;
    parser.SetErrorCollector(&errors);
    Arena arena;
    // The arena owns the file, so there is no delete; its memory goes when the arena ends with the
    // iteration, still inside the timed loop.
    FileDescriptorKest* file = Arena::Create<FileDescriptorKest>(&arena);
    file->set_name("bench.kest");
    if (!parser.Parse(&tokenizer, file)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseSchemaOnArena)->Unit(benchmark::kMillisecond);

void BM_TokenizeOnly(benchmark::State& state) {
  const std::string& text = SchemaText();
  for (auto _ : state) {
    NullCollector errors;
    io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    io::Tokenizer tokenizer(&input, &errors);
    std::string trailing, leading;
    std::vector<std::string> detached;
    // The loop has no body: each call advances one token and returns false at the end of input.
    // Comments are requested too, so their collection is included in the figure.
    while (tokenizer.NextWithComments(&trailing, &detached, &leading)) {
    }
    benchmark::DoNotOptimize(tokenizer.CurrentToken());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizeOnly)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const std::string& text = SchemaText();
  // Allocated once at full size, so the loop times the copy alone.
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&copy[0], text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
