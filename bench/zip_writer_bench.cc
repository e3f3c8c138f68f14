// Throughput of the zip writer: its CRC-32 beside zlib's crc32 and memcpy
// of the same bytes, and writing a stored archive of 1000 files of 4 KiB
// beside copying the same contents.

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/compiler/zip_writer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

using ::orvane::kestrium::compiler::ZipArchiveWriter;
using ::orvane::kestrium::compiler::ZipCrc32;
using ::orvane::kestrium::io::ArrayOutputStream;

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
  std::string archive(files.total + kFiles * 200 + 1024, '\0');
  for (auto _ : state) {
    ArrayOutputStream out(&archive[0], static_cast<int>(archive.size()));
    ZipArchiveWriter writer(&out);
    for (int i = 0; i < kFiles; ++i) {
      if (!writer.Write(files.names[i], files.contents[i])) {
        state.SkipWithError("Write failed");
      }
    }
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

}  // namespace
