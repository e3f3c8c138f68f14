// Throughput of reading length-delimited values into a MicroString field:
// straight into the field's storage (`ReadMicroStringFallback`), against
// collecting the bytes in a temporary string and handing it to the field,
// beside a memcpy of the same bytes. Flat input and streams of 256-byte
// buffers; a fresh field per value, as when parsing into new messages.

#include <cstdint>
#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/parse_context.h"

namespace {

using orvane::kestrium::internal::MicroString;
using orvane::kestrium::internal::ParseContext;
using orvane::kestrium::internal::ReadSize;

// Builds a length-delimited value without a tag: the size as a varint, seven bits per byte with
// the lowest first, then that many 's' bytes. A size of 4096 gives the prefix 0x80 0x20, and 100
// gives the single byte 0x64. The loop tests for the last byte inside its body, so a size of 0
// still writes one prefix byte.
std::string Input(size_t size) {
  std::string in;
  for (uint64_t v = size; ; v >>= 7) {
    if (v < 0x80) {
      in.push_back(static_cast<char>(v));
      break;
    }
    in.push_back(static_cast<char>(v | 0x80));
  }
  in.append(size, 's');
  return in;
}

// Runs `read(ctx, ptr, size, field)` on one value per iteration.
template <typename Read>
void Run(benchmark::State& state, const Read& read) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  const std::string in = Input(size);
  for (auto _ : state) {
    // Made anew in each iteration, so no value can reuse storage left behind by the one before it.
    MicroString field;
    const char* ptr;
    bool ok;
    if (block == 0) {
      ParseContext ctx(100, false, &ptr, absl::string_view(in));
      const int n = ReadSize(&ptr);
      ok = read(&ctx, ptr, n, &field) != nullptr;
    } else {
      orvane::kestrium::io::ArrayInputStream stream(
          in.data(), static_cast<int>(in.size()), block);
      ParseContext ctx(100, false, &ptr, &stream);
      // Done gets the address of ptr and may move it, so on the stream path it has to come before
      // ReadSize decodes the prefix. The flat path reads from ptr directly.
      ctx.Done(&ptr);
      const int n = ReadSize(&ptr);
      ok = read(&ctx, ptr, n, &field) != nullptr;
    }
    if (!ok) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(field.Get().data());
    // Must come after the Get above, which still looks at the field's bytes.
    field.Destroy();
  }
  // Only the value's bytes are counted; the length prefix is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string in = Input(static_cast<size_t>(state.range(0)));
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&out[0], in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_ReadIntoField(benchmark::State& state) {
  Run(state, [](ParseContext* ctx, const char* ptr, int n, MicroString* f) {
    return ctx->ReadMicroStringFallback(ptr, n, f, nullptr,
                                        MicroString::kInlineCapacity);
  });
}

void BM_ReadThroughString(benchmark::State& state) {
  // The string is new for each value, so the cost of allocating it belongs to what is measured. On
  // a failed read the field stays untouched and the null goes back to Run, which reports it.
  Run(state, [](ParseContext* ctx, const char* ptr, int n, MicroString* f) {
    std::string value;
    ptr = ctx->ReadString(ptr, n, &value);
    if (ptr != nullptr) f->SetString(std::move(value), nullptr);
    return ptr;
  });
}

// The pairs are range(0), the value size, and range(1), the stream buffer size, where 0 selects
// flat input. With its prefix the 100-byte value is 101 bytes long, so 16-byte buffers split it
// into seven pieces.
#define KESTRIUM_SIZES                                           \
  ArgNames({"size", "block"})                                    \
      ->Args({100, 0})                                           \
      ->Args({100, 16})                                          \
      ->Args({4096, 0})                                          \
      ->Args({4096, 256})                                        \
      ->Args({1 << 20, 0})                                       \
      ->Args({1 << 20, 256})

BENCHMARK(BM_Memcpy)->ArgName("size")->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ReadIntoField)->KESTRIUM_SIZES;
BENCHMARK(BM_ReadThroughString)->KESTRIUM_SIZES;

#undef KESTRIUM_SIZES

}  // namespace
