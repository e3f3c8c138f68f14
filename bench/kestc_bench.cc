// The kestc driver in process.
//
// Schema compilation: `Run` on a generated schema of about 1 MiB (messages
// with fields of every kind, enums, options, maps, oneofs, services and
// comments) to --descriptor_set_out, with and without
// --include_source_info, in MB/s of schema text; and the three phases of
// that work measured apart, on the same text: parsing (compiler::Parser
// with a location table, as the importer runs it, with and without keeping
// source code info), building (the pool) and writing (copying the
// descriptors out, serializing the set, writing the file).
//
// Conversion: --decode_raw, --decode and --encode of a message of about
// 10 MB through the driver's conversion step, with descriptors 0 and 1 on
// files; bytes are those of the input.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "bench/schema_text_gen.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/text_format.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// Reaches the driver's conversion step, as `Run` calls it.
class CommandLineInterfaceTester {
 public:
  static bool EncodeOrDecode(CommandLineInterface* cli,
                             const DescriptorPool* pool, bool encode,
                             const std::string& type) {
    cli->mode_ = encode ? CommandLineInterface::RunMode::kEncode
                        : CommandLineInterface::RunMode::kDecode;
    cli->codec_type_ = type;
    return cli->EncodeOrDecode(pool);
  }
};

namespace {

constexpr size_t kSchemaSize = 1 << 20;
constexpr size_t kMessageSize = 10 << 20;

// A scratch directory for the run, removed at exit.
const std::string& ScratchDir() {
  static const std::string* const dir = [] {
    char name[] = "/tmp/kestc_bench.XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    auto* path = new std::string(name);
    atexit([] {
      std::string command = absl::StrCat("rm -rf '", ScratchDir(), "'");
      if (system(command.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", ScratchDir().c_str());
      }
    });
    return path;
  }();
  return *dir;
}

std::string ScratchFile(absl::string_view name) {
  return absl::StrCat(ScratchDir(), "/", name);
}

void WriteFileOrDie(const std::string& path, absl::string_view content) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr ||
      fwrite(content.data(), 1, content.size(), file) != content.size() ||
      fclose(file) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    abort();
  }
}

// ============================================================================
// Schema compilation

const std::string& SchemaText() {
  static const std::string* const text = [] {
    auto* s = new std::string(kestrium_bench::GenerateSchemaText(kSchemaSize));
    WriteFileOrDie(ScratchFile("bench.kest"), *s);
    return s;
  }();
  return *text;
}

void SetSchemaBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(SchemaText().size()));
}

// kestc -I DIR --descriptor_set_out=OUT [--include_source_info] bench.kest
void BM_RunDescriptorSetOut(benchmark::State& state) {
  SchemaText();
  const bool source_info = state.range(0) != 0;
  const std::string include = absl::StrCat("-I", ScratchDir());
  const std::string out =
      absl::StrCat("--descriptor_set_out=", ScratchFile("bench.kestset"));
  std::vector<const char*> argv = {"kestc", include.c_str(), out.c_str()};
  if (source_info) argv.push_back("--include_source_info");
  argv.push_back("bench.kest");
  CommandLineInterface cli;
  for (auto _ : state) {
    if (cli.Run(static_cast<int>(argv.size()), argv.data()) != 0) {
      state.SkipWithError("kestc failed");
      return;
    }
  }
  SetSchemaBytes(state);
}
BENCHMARK(BM_RunDescriptorSetOut)
    ->ArgName("source_info")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

class CountingCollector : public io::ErrorCollector {
 public:
  void RecordError(int, int, absl::string_view) override { ++errors; }
  int errors = 0;
};

bool ParseSchemaText(FileDescriptorKest* file,
                     bool keep_source_code_info = true) {
  const std::string& text = SchemaText();
  CountingCollector errors;
  io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  io::Tokenizer tokenizer(&input, &errors);
  Parser parser;
  SourceLocationTable table;
  parser.SetErrorCollector(&errors);
  parser.SetSourceLocationTable(&table);
  parser.SetKeepSourceCodeInfo(keep_source_code_info);
  file->set_name("bench.kest");
  return parser.Parse(&tokenizer, file) && errors.errors == 0;
}

// Phase 1: the text to a FileDescriptorKest, keeping its source code info
// or not (as kestc does when nothing it writes needs it).
void BM_PhaseParse(benchmark::State& state) {
  SchemaText();
  const bool source_info = state.range(0) != 0;
  for (auto _ : state) {
    FileDescriptorKest file;
    if (!ParseSchemaText(&file, source_info)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(file);
  }
  SetSchemaBytes(state);
}
BENCHMARK(BM_PhaseParse)
    ->ArgName("source_info")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// Phase 2: the parsed file into a fresh pool.
void BM_PhaseBuild(benchmark::State& state) {
  FileDescriptorKest file;
  if (!ParseSchemaText(&file)) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    DescriptorPool pool;
    if (pool.BuildFile(file) == nullptr) {
      state.SkipWithError("build failed");
      return;
    }
  }
  SetSchemaBytes(state);
}
BENCHMARK(BM_PhaseBuild)->Unit(benchmark::kMillisecond);

// Phase 3: the built file back out as a descriptor set on disk, with or
// without its source information.
void BM_PhaseWrite(benchmark::State& state) {
  const bool source_info = state.range(0) != 0;
  FileDescriptorKest parsed;
  DescriptorPool pool;
  const FileDescriptor* built = nullptr;
  if (!ParseSchemaText(&parsed) ||
      (built = pool.BuildFile(parsed)) == nullptr) {
    state.SkipWithError("parse or build failed");
    return;
  }
  const std::string path = ScratchFile("phase.kestset");
  int64_t written = 0;
  for (auto _ : state) {
    FileDescriptorSet set;
    FileDescriptorKest* file = set.add_file();
    built->CopyTo(file);
    if (source_info) built->CopySourceCodeInfoTo(file);
    std::string bytes;
    if (!set.SerializeToString(&bytes)) {
      state.SkipWithError("serialize failed");
      return;
    }
    WriteFileOrDie(path, bytes);
    written = static_cast<int64_t>(bytes.size());
  }
  SetSchemaBytes(state);
  state.counters["set_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_PhaseWrite)
    ->ArgName("source_info")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// ============================================================================
// Conversion

constexpr absl::string_view kMessageSchema = R"(
  syntax = "kest3";
  package bench.codec;
  message Item {
    int64 id = 1;
    string name = 2;
    repeated int32 values = 3;
    double score = 4;
    bool flag = 5;
    Item child = 6;
  }
  message Batch {
    repeated Item items = 1;
  }
)";

// The schema's pool and the message's text and binary form, each in a
// file.
struct CodecData {
  DescriptorPool pool;
  std::string text_path;
  std::string binary_path;
  size_t text_size = 0;
  size_t binary_size = 0;
};

const CodecData& Codec() {
  static const CodecData* const data = [] {
    auto* d = new CodecData;
    FileDescriptorKest file;
    {
      CountingCollector errors;
      io::ArrayInputStream input(kMessageSchema.data(),
                                 static_cast<int>(kMessageSchema.size()));
      io::Tokenizer tokenizer(&input, &errors);
      Parser parser;
      parser.SetErrorCollector(&errors);
      file.set_name("codec.kest");
      if (!parser.Parse(&tokenizer, &file) || errors.errors != 0) abort();
    }
    if (d->pool.BuildFile(file) == nullptr) abort();
    DynamicMessageFactory factory(&d->pool);
    const Descriptor* type = d->pool.FindMessageTypeByName("bench.codec.Batch");
    std::unique_ptr<Message> batch(factory.GetPrototype(type)->New());
    // Items are added a thousand at a time until the binary form reaches
    // its size.
    std::string text;
    for (int i = 0; batch->ByteSizeLong() < kMessageSize;) {
      std::string chunk;
      for (int end = i + 1000; i < end; ++i) {
        absl::StrAppend(&chunk, "items { id: ", 1000000 + i, " name: \"item ",
                        i, "\" values: [", i, ", ", i * 3, ", -", i % 100,
                        "] score: ", i, ".25 flag: ",
                        i % 2 ? "true" : "false", " child { id: ", i,
                        " name: \"child\" } }\n");
      }
      if (!TextFormat::MergeFromString(chunk, batch.get())) abort();
      text += chunk;
    }
    std::string binary = batch->SerializeAsString();
    d->text_size = text.size();
    d->binary_size = binary.size();
    d->text_path = ScratchFile("message.txt");
    d->binary_path = ScratchFile("message.bin");
    WriteFileOrDie(d->text_path, text);
    WriteFileOrDie(d->binary_path, binary);
    return d;
  }();
  return *data;
}

// Descriptor 0 on `input`, descriptor 1 on a scratch file, for its lifetime.
class Redirect {
 public:
  explicit Redirect(const std::string& input) {
    std::cout.flush();
    fflush(stdout);
    saved_in_ = dup(STDIN_FILENO);
    saved_out_ = dup(STDOUT_FILENO);
    int in = open(input.c_str(), O_RDONLY);
    int out = open(ScratchFile("codec.out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) abort();
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    close(in);
    close(out);
  }
  ~Redirect() {
    dup2(saved_in_, STDIN_FILENO);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_in_);
    close(saved_out_);
  }
  // Back to the start of the input, and an empty output.
  static void Rewind() {
    if (lseek(STDIN_FILENO, 0, SEEK_SET) != 0 ||
        ftruncate(STDOUT_FILENO, 0) != 0 ||
        lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
      abort();
    }
  }

 private:
  int saved_in_ = -1;
  int saved_out_ = -1;
};

void RunCodec(benchmark::State& state, bool encode, const std::string& type) {
  const CodecData& data = Codec();
  const std::string& input = encode ? data.text_path : data.binary_path;
  CommandLineInterface cli;
  bool ok = true;
  {
    Redirect redirect(input);
    for (auto _ : state) {
      Redirect::Rewind();
      if (!CommandLineInterfaceTester::EncodeOrDecode(&cli, &data.pool, encode,
                                                      type)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    state.SkipWithError("conversion failed");
    return;
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations()) *
      static_cast<int64_t>(encode ? data.text_size : data.binary_size));
  state.counters["binary_MB"] = static_cast<double>(data.binary_size) / 1e6;
}

void BM_DecodeRaw(benchmark::State& state) { RunCodec(state, false, ""); }
BENCHMARK(BM_DecodeRaw)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  RunCodec(state, false, "bench.codec.Batch");
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  RunCodec(state, true, "bench.codec.Batch");
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Baseline: reading the binary message from the file and writing it out
// again, the I/O every conversion does at least.
void BM_CopyBaseline(benchmark::State& state) {
  const CodecData& data = Codec();
  std::vector<char> buffer(8192);
  {
    Redirect redirect(data.binary_path);
    for (auto _ : state) {
      Redirect::Rewind();
      ssize_t n;
      while ((n = read(STDIN_FILENO, buffer.data(), buffer.size())) > 0) {
        if (write(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n)) != n) {
          abort();
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.binary_size));
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
