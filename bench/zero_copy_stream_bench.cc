// Throughput of the zero-copy streams: writing and reading flat arrays,
// strings and cords in pieces of a given size, the copying adaptors over an
// in-memory source and sink, and the gzip streams. memcpy of the same bytes
// is the baseline.

#include <algorithm>
#include <cstring>
#include <string>

#include "absl/strings/cord.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/io/gzip_stream.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

using ::orvane::kestrium::io::ArrayInputStream;
using ::orvane::kestrium::io::ArrayOutputStream;
using ::orvane::kestrium::io::CopyingInputStream;
using ::orvane::kestrium::io::CopyingInputStreamAdaptor;
using ::orvane::kestrium::io::CopyingOutputStream;
using ::orvane::kestrium::io::CopyingOutputStreamAdaptor;
using ::orvane::kestrium::io::CordInputStream;
using ::orvane::kestrium::io::CordOutputStream;
using ::orvane::kestrium::io::GzipInputStream;
using ::orvane::kestrium::io::GzipOutputStream;
using ::orvane::kestrium::io::StringOutputStream;
using ::orvane::kestrium::io::ZeroCopyInputStream;
using ::orvane::kestrium::io::ZeroCopyOutputStream;

// Moves the same 1 MiB of payload through each stream and reports payload bytes per second. Output
// benchmarks send it through WritePieces, which fills the buffers a stream lends; input benchmarks
// drain a stream with ReadAll into a sink of kTotal bytes. Streams keep a position, so each
// iteration builds new ones and their set-up is part of the time. The cord and the compressed text
// that are read back are prepared before the loop.
constexpr int kTotal = 1 << 20;

// Text-like bytes that compress about as well as typical serialized data.
const std::string& Payload() {
  static const std::string* const payload = [] {
    auto* s = new std::string;
    // A fixed start value gives the same bytes in each run; the unsigned arithmetic below wraps
    // modulo 2^32.
    uint32_t state = 1;
    while (s->size() < static_cast<size_t>(kTotal)) {
      state = state * 1103515245u + 12345u;
      // About one byte in seven is the top byte of the state, the others are letters from a to w
      // chosen by position. For the first byte the state is 1103527590; its upper half, 16838,
      // leaves 3 when divided by 7, so the byte is 'a' + 0.
      s->push_back(static_cast<char>((state >> 16) % 7 == 0 ? state >> 24
                                                            : 'a' + s->size() % 23));
    }
    return s;
  }();
  return *payload;
}

// Writes the payload in pieces of `piece` bytes, as a serializer does.
void WritePieces(ZeroCopyOutputStream* output, int piece) {
  const std::string& data = Payload();
  size_t pos = 0;
  void* buffer = nullptr;
  int size = 0;
  while (pos < data.size()) {
    // Asks for a new buffer only when the last one is used up. A lent buffer of size 0 leads to a
    // copy of 0 bytes and another request. On failure size is 0, so there is nothing to give back.
    if (size == 0 && !output->Next(&buffer, &size)) return;
    // Limited by the room left, the piece size and the data left: with pieces of 64 bytes, a
    // buffer of 8192 would take 128 copies.
    const size_t n = std::min<size_t>(
        {static_cast<size_t>(size), static_cast<size_t>(piece),
         data.size() - pos});
    std::memcpy(buffer, data.data() + pos, n);
    buffer = static_cast<char*>(buffer) + n;
    size -= static_cast<int>(n);
    pos += n;
  }
  // Returns the unused tail of the last buffer; otherwise the stream would count those bytes as
  // written.
  if (size > 0) output->BackUp(size);
}

// Reads everything into `sink` (kTotal bytes), as a parser copying its input
// out would, so the result compares with the memcpy baseline.
size_t ReadAll(ZeroCopyInputStream* input, char* sink) {
  size_t total = 0;
  const void* data;
  int size;
  while (input->Next(&data, &size)) {
    // Caps the copy at the room left in the sink. Once kTotal bytes are stored, n is 0 and further
    // data is passed over until the stream ends.
    const size_t n =
        std::min(static_cast<size_t>(size), static_cast<size_t>(kTotal) - total);
    std::memcpy(sink + total, data, n);
    total += n;
  }
  benchmark::ClobberMemory();
  return total;
}

void BM_Memcpy(benchmark::State& state) {
  std::string out(kTotal, '\0');
  for (auto _ : state) {
    std::memcpy(&out[0], Payload().data(), kTotal);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_Memcpy);

void BM_ArrayOutputStream(benchmark::State& state) {
  std::string out(kTotal, '\0');
  for (auto _ : state) {
    // The array has exactly the payload's size, so the write fits with no room to spare.
    ArrayOutputStream output(&out[0], kTotal);
    WritePieces(&output, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ArrayOutputStream)->Arg(kTotal);

// range(0): 1 appends to a fresh string each time (growth, allocation and
// page faults included), 0 reuses one whose capacity is already there.
void BM_StringOutputStream(benchmark::State& state) {
  // Lives across iterations, so its capacity is there from the second one on.
  std::string reused;
  for (auto _ : state) {
    std::string fresh;
    std::string* out = state.range(0) ? &fresh : &reused;
    // The stream appends to its target, so the reused string must be emptied first; clearing it
    // keeps its capacity.
    out->clear();
    StringOutputStream output(out);
    WritePieces(&output, kTotal);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_StringOutputStream)->ArgName("fresh")->Arg(0)->Arg(1);

void BM_CordOutputStream(benchmark::State& state) {
  for (auto _ : state) {
    CordOutputStream output(static_cast<size_t>(state.range(0)));
    WritePieces(&output, kTotal);
    // Takes the finished cord out of the stream. Its destruction at the end of the iteration is
    // timed too.
    absl::Cord cord = output.Consume();
    benchmark::DoNotOptimize(cord);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
// Without a size hint, and with the exact size as hint.
BENCHMARK(BM_CordOutputStream)->Arg(0)->Arg(kTotal);

void BM_ArrayInputStream(benchmark::State& state) {
  std::string sink(kTotal, '\0');
  for (auto _ : state) {
    ArrayInputStream input(Payload().data(), kTotal,
                           static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(ReadAll(&input, &sink[0]));
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
// Block size in range(0).
BENCHMARK(BM_ArrayInputStream)->Arg(4096)->Arg(kTotal);

void BM_CordInputStream(benchmark::State& state) {
  CordOutputStream output;
  WritePieces(&output, kTotal);
  // The input streams below work on a pointer to this cord, so it has to outlive them.
  const absl::Cord cord = output.Consume();
  std::string sink(kTotal, '\0');
  for (auto _ : state) {
    CordInputStream input(&cord);
    benchmark::DoNotOptimize(ReadAll(&input, &sink[0]));
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CordInputStream);

// An in-memory source and sink, so that the adaptors' own cost shows.
class MemorySource : public CopyingInputStream {
 public:
  int Read(void* buffer, int size) override {
    // Near the end the request is cut to what is left: at position 1048000 a request for 8192
    // bytes yields 576. At kTotal the result is 0, which tells the adaptor that the source has
    // ended.
    const int n = std::min(size, kTotal - pos_);
    std::memcpy(buffer, Payload().data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }

 private:
  int pos_ = 0;
};

// Writes into a string owned by the caller and never grows it, so the string must already be large
// enough for all the bytes written.
class MemorySink : public CopyingOutputStream {
 public:
  explicit MemorySink(std::string* out) : out_(out) {}
  bool Write(const void* buffer, int size) override {
    std::memcpy(&(*out_)[pos_], buffer, static_cast<size_t>(size));
    pos_ += static_cast<size_t>(size);
    return true;
  }

 private:
  std::string* out_;
  size_t pos_ = 0;
};

void BM_CopyingOutputStreamAdaptor(benchmark::State& state) {
  std::string out(kTotal, '\0');
  for (auto _ : state) {
    MemorySink sink(&out);
    CopyingOutputStreamAdaptor output(&sink);
    WritePieces(&output, static_cast<int>(state.range(0)));
    // Hands the bytes still held in the adaptor's buffer to the sink, so that the whole payload is
    // in out and the last copy is timed.
    output.Flush();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CopyingOutputStreamAdaptor)->Arg(64)->Arg(kTotal);

void BM_CopyingInputStreamAdaptor(benchmark::State& state) {
  std::string sink(kTotal, '\0');
  for (auto _ : state) {
    // The source cannot be rewound, so each iteration needs a new one.
    MemorySource source;
    CopyingInputStreamAdaptor input(&source);
    benchmark::DoNotOptimize(ReadAll(&input, &sink[0]));
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CopyingInputStreamAdaptor);

// Compression level in range(0).
void BM_GzipOutputStream(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    StringOutputStream string_output(&out);
    GzipOutputStream::Options options;
    options.level = static_cast<int>(state.range(0));
    GzipOutputStream gzip(&string_output, options);
    WritePieces(&gzip, kTotal);
    // Finishes the compressed data; it must come before the size of out is used for the ratio.
    gzip.Close();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  // Taken from the last iteration: an output of 524288 bytes would give 2.0.
  state.counters["ratio"] = static_cast<double>(kTotal) / out.size();
}
BENCHMARK(BM_GzipOutputStream)->Arg(1)->Arg(-1);

void BM_GzipInputStream(benchmark::State& state) {
  std::string compressed;
  {
    StringOutputStream string_output(&compressed);
    GzipOutputStream gzip(&string_output);
    WritePieces(&gzip, kTotal);
    // Completes the compressed data, and the end of the block then destroys both streams before
    // compressed is read.
    gzip.Close();
  }
  std::string sink(kTotal, '\0');
  for (auto _ : state) {
    ArrayInputStream input(compressed.data(),
                           static_cast<int>(compressed.size()));
    GzipInputStream gzip(&input);
    benchmark::DoNotOptimize(ReadAll(&gzip, &sink[0]));
  }
  state.SetBytesProcessed(state.iterations() * kTotal);  // uncompressed bytes
}
BENCHMARK(BM_GzipInputStream);

}  // namespace
