// Plug-in transport and insertion costs.
//
// BM_PluginRequest / BM_PluginResponse / BM_PluginRoundTrip: one child
// process per iteration (a /bin/sh script), fed and drained by Subprocess:
// a large request and an empty answer, a small request and a large answer,
// and a pass-through plug-in (cat) where both are large. Bytes processed
// count the large direction(s); BM_Memcpy copies the same sizes as a
// baseline. Wall time counts, since the child works in parallel.
// BM_Insertions: 1000 insertions of a 100-byte annotated chunk
// into a 1 MB file, with and without a ".ks.meta" of 10000 annotations.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/compiler/subprocess.h"
#include "orvane/kestrium/descriptor.ks.h"

namespace {

using ::orvane::kestrium::GeneratedCodeInfo;
using ::orvane::kestrium::compiler::CodeGeneratorResponse;
using ::orvane::kestrium::compiler::CommandLineInterface;
using ::orvane::kestrium::compiler::Subprocess;

// A directory with the benchmark's scripts, made once per process.
class Scripts {
 public:
  // mkdtemp replaces the trailing X's in place, so it needs a writable buffer rather than a
  // literal. Its result points into that buffer, and dir_ takes a copy before the local string
  // goes away.
  Scripts() {
    std::string pattern = "/tmp/kestc_benchXXXXXX";
    dir_ = mkdtemp(&pattern[0]);
  }
  // Writes a shell script and returns its full path; a second call with the same name replaces the
  // first script. The temporary stream closes the file at the end of its statement, so the script
  // is complete and no longer open for writing when it is made executable and later run.
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = absl::StrCat(dir_, "/", name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // Stores data for a script to read, byte for byte and without the execute bit. It shares the
  // directory with Write, so the names given to the two must differ.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = absl::StrCat(dir_, "/", name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string dir_;
};

// Creates the directory on first use and keeps the object for the whole process, so paths handed
// out earlier stay usable.
Scripts& GetScripts() {
  static Scripts* scripts = new Scripts;
  return *scripts;
}

// Builds a message whose size comes from one file's content; 0 bytes gives a message with no file
// at all. The benchmarks use this type for requests as well as answers, so that what a
// pass-through child echoes parses as a response.
CodeGeneratorResponse MessageOfSize(size_t bytes) {
  CodeGeneratorResponse message;
  if (bytes > 0) message.add_file()->set_content(std::string(bytes, 'c'));
  return message;
}

// Covers the whole life of one child: start, send the request, read and parse the answer, clean
// up. The program is a full path from Scripts::Write, so it is started with ExactPath. Communicate
// reports failure through its result and puts the reason in error.
void RunOnce(benchmark::State& state, const std::string& program,
             const CodeGeneratorResponse& request) {
  Subprocess child;
  child.Start(program, Subprocess::ExactPath);
  CodeGeneratorResponse response;
  std::string error;
  if (!child.Communicate(request, &response, &error)) {
    state.SkipWithError(error.c_str());
  }
  benchmark::DoNotOptimize(response);
}

void BM_PluginRequest(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  // With exec the shell turns into cat instead of waiting for it as a second process. Nothing
  // reaches standard output, and empty output parses as an empty response.
  std::string program = GetScripts().Write("drain", "exec /bin/cat >/dev/null");
  CodeGeneratorResponse request = MessageOfSize(size);
  for (auto _ : state) RunOnce(state, program, request);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

void BM_PluginResponse(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  // The size is part of the name, so each argument has its own data file and script: answer1048576
  // and answer1048576.sh for 1 MiB.
  std::string answer = GetScripts().File(
      absl::StrCat("answer", size), MessageOfSize(size).SerializeAsString());
  // The first cat reads the request to its end before the second one sends the prepared answer, so
  // the two directions do not overlap. Only the second can use exec, as the shell is still needed
  // after the first.
  std::string program = GetScripts().Write(
      absl::StrCat("answer", size, ".sh"),
      absl::StrCat("/bin/cat >/dev/null; exec /bin/cat '", answer, "'"));
  CodeGeneratorResponse request = MessageOfSize(16);
  for (auto _ : state) RunOnce(state, program, request);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

void BM_PluginRoundTrip(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  // cat sends back what it reads while it is still reading. With large messages it stalls once its
  // output is not drained, so this case depends on Communicate serving both directions together.
  std::string program = GetScripts().Write("echo", "exec /bin/cat");
  CodeGeneratorResponse request = MessageOfSize(size);
  for (auto _ : state) RunOnce(state, program, request);
  // Both ways.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(size));
}

void BM_Memcpy(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<char> from(size, 'c'), to(size);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

// Writes content into a new output of the context through the buffers that Next lends. The unused
// tail of a buffer is handed back with BackUp: with 100 bytes left and a buffer of 1024, 924 go
// back. The stream is destroyed on return, before the caller touches the context again.
void Put(CommandLineInterface::GeneratorContextImpl* context,
         const std::string& name, const std::string& content) {
  std::unique_ptr<orvane::kestrium::io::ZeroCopyOutputStream> stream(
      context->Open(name));
  void* data;
  int size;
  size_t written = 0;
  while (written < content.size() && stream->Next(&data, &size)) {
    size_t n = std::min(static_cast<size_t>(size), content.size() - written);
    memcpy(data, content.data() + written, n);
    written += n;
    stream->BackUp(size - static_cast<int>(n));
  }
}

void BM_Insertions(benchmark::State& state) {
  const bool with_meta = state.range(0) != 0;
  // Each line is 64 bytes with its newline, so 8192 lines come before the insertion point and as
  // many after it.
  std::string line(63, 'x');
  line += '\n';
  std::string file;
  while (file.size() < (1 << 19)) file += line;
  file += "  // @@kestc_insertion_point(p)\n";
  while (file.size() < (1 << 20)) file += line;
  GeneratedCodeInfo meta;
  // Annotations of ten bytes, one every 100 bytes, in ascending order and without overlap. The
  // last one ends at 999910, inside the file.
  for (int i = 0; i < 10000; ++i) {
    auto* annotation = meta.add_annotation();
    annotation->set_begin(i * 100);
    annotation->set_end(i * 100 + 10);
    annotation->set_source_file("a.kest");
  }
  const std::string meta_bytes = meta.SerializeAsString();
  std::string chunk;
  while (chunk.size() < 100) chunk += "int field;\n";
  GeneratedCodeInfo chunk_info;
  auto* annotation = chunk_info.add_annotation();
  // The range 4 to 9 covers the word "field" in the first "int field;" line of the chunk.
  annotation->set_begin(4);
  annotation->set_end(9);

  for (auto _ : state) {
    // Insertions change the file, so each iteration starts from a new context; otherwise later
    // iterations would work on an ever larger file. Filling it is kept out of the timing.
    state.PauseTiming();
    CommandLineInterface::GeneratorContextImpl context({});
    Put(&context, "a.h", file);
    // The metadata belongs to "a.h" by its name, the file name plus ".ks.meta", and has to be in
    // place before the first insertion.
    if (with_meta) Put(&context, "a.h.ks.meta", meta_bytes);
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      // The stream is destroyed at the end of each round, so one insertion is finished before the
      // next is opened.
      std::unique_ptr<orvane::kestrium::io::ZeroCopyOutputStream> stream(
          context.OpenForInsertWithGeneratedCodeInfo(
              "a.h", "p", with_meta ? chunk_info : GeneratedCodeInfo()));
      void* data;
      int size;
      stream->Next(&data, &size);
      size_t n = std::min(static_cast<size_t>(size), chunk.size());
      memcpy(data, chunk.data(), n);
      stream->BackUp(size - static_cast<int>(n));
    }
    benchmark::DoNotOptimize(context.files());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  // Each insertion is credited with the size of the original file, so the byte rate shows how fast
  // the file is passed over per insertion, not how much text is inserted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1000 *
                          static_cast<int64_t>(file.size()));
}

BENCHMARK(BM_PluginRequest)->Arg(1 << 20)->Arg(32 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginResponse)->Arg(1 << 20)->Arg(32 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginRoundTrip)->Arg(1 << 20)->Arg(32 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_Insertions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
