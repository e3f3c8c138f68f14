// Throughput of the tokenizer over generated schema text and text-format
// text, against a memcpy of the same bytes. The "allocs_per_token" counter
// counts heap allocations made while tokenizing (after the first pass has
// grown the token buffers); it should be 0.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

std::atomic<int64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC's
// new/delete pairing check does not know that these replace the standard
// pair, so it is silenced for them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace orvane {
namespace kestrium {
namespace io {
namespace {

constexpr size_t kTargetSize = 1 << 20;

// Schema text: messages with documented fields, options, enums and block
// comments, about 1 MiB.
const std::string& SchemaText() {
  static const std::string* text = [] {
    auto* out = new std::string;
    out->append("syntax = \"kest3\";\n\npackage bench.schema;\n\n");
    for (int m = 0; out->size() < kTargetSize; ++m) {
      absl::StrAppend(out, "/* Message number ", m,
                      ".\n * Holds a few fields of every kind.\n */\n",
                      "message Message", m, " {\n");
      for (int f = 1; f <= 12; ++f) {
        absl::StrAppend(out, "  // Field ", f, " of message ", m, ".\n",
                        "  optional int64 field_", f, " = ", f,
                        " [default = ", m * 1000 + f,
                        ", json_name = \"fieldName", f, "\"];\n");
      }
      absl::StrAppend(out, "  repeated double ratio = 13 [default = 0.25e-3];\n",
                      "  map<string, bytes> extra = 14;  // trailing\n",
                      "}\n\nenum Kind", m, " {\n  KIND", m,
                      "_UNSPECIFIED = 0;\n  KIND", m, "_ONE = 0x1;\n}\n\n");
    }
    return out;
  }();
  return *text;
}

// Text-format text: nested messages, numbers, floats with suffixes, strings
// with escapes and shell comments, about 1 MiB.
const std::string& TextFormatText() {
  static const std::string* text = [] {
    auto* out = new std::string;
    for (int i = 0; out->size() < kTargetSize; ++i) {
      absl::StrAppend(out, "# record ", i, "\n", "record {\n  id: ", i,
                      "\n  name: \"name \\\"", i, "\\\" \\x41\\u00e9\"\n",
                      "  score: ", i, ".5f\n  weight: -1.25e", i % 30,
                      "\n  tags: [\"a\", \"b\", 'c']\n",
                      "  kind: KIND_ONE\n  nested < flag: true value: 0x",
                      i % 4096, " >\n}\n");
    }
    return out;
  }();
  return *text;
}

void Configure(bool text_format, Tokenizer* tokenizer) {
  if (text_format) {
    tokenizer->SetCommentStyle(Tokenizer::kShellComments);
    tokenizer->SetAllowFloatSuffix(true);
  }
}

// Tokenizes `text` with Next (or NextWithComments); block_size 0 lends the
// whole text in one buffer, like an in-memory parse; 8192 is a file stream's
// buffer size.
void RunTokenizer(benchmark::State& state, const std::string& text,
                  bool text_format, bool with_comments) {
  const int block_size = static_cast<int>(state.range(0));
  std::string trailing, leading;
  std::vector<std::string> detached;
  int64_t tokens = 0;
  int64_t allocations = 0;
  bool warm = false;
  for (auto _ : state) {
    ArrayInputStream input(text.data(), static_cast<int>(text.size()),
                           block_size > 0 ? block_size : -1);
    struct NullCollector : ErrorCollector {
      void RecordError(int, int, absl::string_view) override { ++errors; }
      int errors = 0;
    } errors;
    Tokenizer tokenizer(&input, &errors);
    Configure(text_format, &tokenizer);
    const int64_t before = g_allocations.load(std::memory_order_relaxed);
    int64_t count = 0;
    if (with_comments) {
      while (tokenizer.NextWithComments(&trailing, &detached, &leading)) {
        ++count;
      }
    } else {
      while (tokenizer.Next()) ++count;
    }
    if (warm) {
      allocations += g_allocations.load(std::memory_order_relaxed) - before;
      tokens += count;
    }
    warm = true;
    benchmark::DoNotOptimize(count);
    if (errors.errors != 0) state.SkipWithError("unexpected tokenizer error");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["allocs_per_token"] =
      tokens == 0 ? 0.0
                  : static_cast<double>(allocations) /
                        static_cast<double>(tokens);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& text = SchemaText();
  std::vector<char> copy(text.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Memcpy);

void BM_Schema_Next(benchmark::State& state) {
  RunTokenizer(state, SchemaText(), false, false);
}
BENCHMARK(BM_Schema_Next)->Arg(0)->Arg(8192);

void BM_Schema_NextWithComments(benchmark::State& state) {
  RunTokenizer(state, SchemaText(), false, true);
}
BENCHMARK(BM_Schema_NextWithComments)->Arg(0)->Arg(8192);

void BM_TextFormat_Next(benchmark::State& state) {
  RunTokenizer(state, TextFormatText(), true, false);
}
BENCHMARK(BM_TextFormat_Next)->Arg(0)->Arg(8192);

// Decoding every string token of the text-format input.
void BM_TextFormat_ParseStrings(benchmark::State& state) {
  const std::string& text = TextFormatText();
  std::vector<std::string> strings;
  {
    ArrayInputStream input(text.data(), static_cast<int>(text.size()));
    struct NullCollector : ErrorCollector {
      void RecordError(int, int, absl::string_view) override {}
    } errors;
    Tokenizer tokenizer(&input, &errors);
    Configure(true, &tokenizer);
    while (tokenizer.Next()) {
      if (tokenizer.CurrentToken().kind == Tokenizer::kString) {
        strings.push_back(tokenizer.CurrentToken().text);
      }
    }
  }
  int64_t bytes = 0;
  for (const std::string& s : strings) bytes += static_cast<int64_t>(s.size());
  std::string out;
  for (auto _ : state) {
    for (const std::string& s : strings) {
      out.clear();
      Tokenizer::ParseStringAppend(s, &out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_TextFormat_ParseStrings);

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
