// Throughput of the zip writer: its CRC-32 beside zlib's crc32 and memcpy
// of the same bytes, writing a stored archive of 1000 files of 4 KiB beside
// copying the same contents, and the compiler's whole archive output of
// 100 MB (100 files of 1 MiB, or 25600 of 4 KiB) from a generator context
// to a file, beside memcpy of the same bytes.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/zip_writer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

using ::orvane::kestrium::compiler::ZipArchiveWriter;
using ::orvane::kestrium::compiler::ZipCrc32;
using ::orvane::kestrium::io::ArrayOutputStream;

// Times checksums, archive writing and plain copies over pseudo-random contents that are the same
// in each run for a given size. A small set of files goes straight through the archive writer,
// while a large set is first stored in a generator context and then written to a file or to
// memory. Both sets sit in function-local statics shared by the benchmarks and are prepared before
// the timed loops. The context is replaced when another shape is asked for, so a reference to it
// holds only until then. Archive rates count contents without the headers.
std::string Noise(size_t size) {
  std::string s(size, '\0');
  uint32_t state = 1;
  for (char& c : s) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  return s;
}

void BM_ZipCrc32(benchmark::State& state) {
  const std::string data = Noise(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZipCrc32(data));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZipCrc32)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_ZlibCrc32(benchmark::State& state) {
  const std::string data = Noise(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The first argument is the checksum to continue from; 0 starts a new one.
    benchmark::DoNotOptimize(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Memcpy(benchmark::State& state) {
  const std::string data = Noise(static_cast<size_t>(state.range(0)));
  std::string target(data.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&target[0], data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);

constexpr int kFiles = 1000;
constexpr size_t kFileSize = 4096;

// names[i] belongs to contents[i], and total is the sum of the content sizes.
struct Files {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  size_t total = 0;
};

const Files& SampleFiles() {
  static const Files* const files = [] {
    auto* f = new Files;
    for (int i = 0; i < kFiles; ++i) {
      f->names.push_back(absl::StrCat("com/example/gen/File", i, ".java"));
      // Noise starts from the same state each time, so the files all hold the same bytes under
      // different names.
      f->contents.push_back(Noise(kFileSize));
      f->total += kFileSize;
    }
    return f;
  }();
  return *files;
}

// Bytes per second count file contents only.
void BM_WriteArchive(benchmark::State& state) {
  const Files& files = SampleFiles();
  // The buffer cannot grow, so it leaves 200 bytes per file for headers and 1024 for the end of
  // the archive. A plain zip entry takes 30 + 46 header bytes and its name twice; the longest name
  // here has 28 characters, which makes 132. A longer name pattern needs this checked again.
  std::string archive(files.total + kFiles * 200 + 1024, '\0');
  for (auto _ : state) {
    // A new stream and writer start again at the front of the same buffer, overwriting the last
    // archive.
    ArrayOutputStream out(&archive[0], static_cast<int>(archive.size()));
    ZipArchiveWriter writer(&out);
    for (int i = 0; i < kFiles; ++i) {
      if (!writer.Write(files.names[i], files.contents[i])) {
        state.SkipWithError("Write failed");
      }
    }
    // Has to follow the last Write, because the directory lists the entries written before it.
    if (!writer.WriteDirectory()) state.SkipWithError("WriteDirectory failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(files.total));
}
BENCHMARK(BM_WriteArchive);

// The floor: copying the same contents into one buffer.
void BM_CopyContents(benchmark::State& state) {
  const Files& files = SampleFiles();
  std::string target(files.total, '\0');
  for (auto _ : state) {
    char* p = &target[0];
    for (const std::string& c : files.contents) {
      std::memcpy(p, c.data(), c.size());
      p += c.size();
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(files.total));
}
BENCHMARK(BM_CopyContents);

// ---- Whole outputs of 100 MB ----

using Context =
    ::orvane::kestrium::compiler::CommandLineInterface::GeneratorContextImpl;

// A context holding `count` generated files of `size` bytes each. One shape
// is kept at a time, so only one set of 100 MB is resident.
Context& OutputOf(int count, size_t size) {
  static std::unique_ptr<Context> context;
  static int current_count = 0;
  static size_t current_size = 0;
  // The same shape as last time returns the stored context, so consecutive benchmarks can share
  // it.
  if (context == nullptr || current_count != count || current_size != size) {
    // Frees the old files before the new ones are made; assigning directly would keep both sets in
    // memory for a while.
    context.reset();
    context = std::make_unique<Context>(
        std::vector<const ::orvane::kestrium::FileDescriptor*>{});
    const std::string content = Noise(size);
    for (int i = 0; i < count; ++i) {
      // Spreads the files over 64 directories, while the running number keeps the names unique:
      // file 65 becomes com/example/gen/p1/File65.java. The stream is destroyed before the next
      // file is opened.
      std::unique_ptr<::orvane::kestrium::io::ZeroCopyOutputStream> stream(
          context->Open(absl::StrCat("com/example/gen/p", i % 64, "/File", i,
                                     ".java")));
      absl::string_view rest = content;
      while (!rest.empty()) {
        void* data;
        int n;
        stream->Next(&data, &n);
        size_t k = std::min(static_cast<size_t>(n), rest.size());
        std::memcpy(data, rest.data(), k);
        // Gives back what the copy did not use, so that the file ends at exactly size bytes. With
        // 1000 bytes left and a buffer of 1024, 24 go back; a full buffer gives back 0.
        stream->BackUp(n - static_cast<int>(k));
        rest.remove_prefix(k);
      }
    }
    // Recorded once the files are complete, so that the next call can compare its shape with this
    // one.
    current_count = count;
    current_size = size;
  }
  return *context;
}

int64_t ContentBytes(const Context& context) {
  int64_t total = 0;
  for (const auto& entry : context.files()) total += entry.second.size();
  return total;
}

// WriteAllToZip into /dev/null: CRC-32, headers, the stream's buffering and
// the system calls, without the file system's own cost.
void BM_ContextToZip(benchmark::State& state) {
  Context& context = OutputOf(static_cast<int>(state.range(0)),
                              static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    if (!context.WriteAllToZip("/dev/null")) {
      state.SkipWithError("WriteAllToZip failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * ContentBytes(context));
}
// Both shapes hold 104857600 bytes of content, so a difference in rate comes from the number of
// files.
BENCHMARK(BM_ContextToZip)
    ->Args({100, 1 << 20})
    ->Args({25600, 4096})
    ->Unit(benchmark::kMillisecond);

// The same archive into memory: the writer alone.
void BM_ContextFilesToZipInMemory(benchmark::State& state) {
  const Context& context = OutputOf(static_cast<int>(state.range(0)),
                                    static_cast<size_t>(state.range(1)));
  const int64_t total = ContentBytes(context);
  // Same allowance for headers as in BM_WriteArchive. With 25600 files this is 104857600 + 5120000
  // + 1024 = 109978624 bytes, which still fits the int size that the stream takes.
  std::string archive(static_cast<size_t>(total) + context.files().size() * 200 +
                          1024,
                      '\0');
  for (auto _ : state) {
    ArrayOutputStream out(&archive[0], static_cast<int>(archive.size()));
    ZipArchiveWriter writer(&out);
    for (const auto& [name, content] : context.files()) {
      if (!writer.Write(name, content)) state.SkipWithError("Write failed");
    }
    if (!writer.WriteDirectory()) state.SkipWithError("WriteDirectory failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_ContextFilesToZipInMemory)
    ->Args({100, 1 << 20})
    ->Args({25600, 4096})
    ->Unit(benchmark::kMillisecond);

// The floor: memcpy of the same contents into one buffer.
void BM_ContextFilesMemcpy(benchmark::State& state) {
  const Context& context = OutputOf(static_cast<int>(state.range(0)),
                                    static_cast<size_t>(state.range(1)));
  const int64_t total = ContentBytes(context);
  std::string target(static_cast<size_t>(total), '\0');
  for (auto _ : state) {
    // Starts again at the front for each pass; the target has exactly the summed size, so the
    // copies fill it without a gap.
    char* p = &target[0];
    for (const auto& entry : context.files()) {
      std::memcpy(p, entry.second.data(), entry.second.size());
      p += entry.second.size();
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_ContextFilesMemcpy)
    ->Args({100, 1 << 20})
    ->Args({25600, 4096})
    ->Unit(benchmark::kMillisecond);

}  // namespace
