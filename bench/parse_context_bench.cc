// Throughput of the parse context: skipping and keeping unknown fields over
// flat input and over streams of small and large buffers, packed varint
// decoding, and long strings read across buffers, each beside a memcpy of
// the same bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/parse_context.h"

namespace {

using orvane::kestrium::internal::ParseContext;
using orvane::kestrium::internal::ReadSize;
using orvane::kestrium::internal::UnknownGroupLiteParse;

// Writes the low seven bits first and sets the top bit on every byte but the last: 300 becomes
// 0xAC 0x02. Values below 0x80, zero included, skip the loop and take one byte.
void AppendVarint(uint64_t v, std::string* s) {
  while (v >= 0x80) {
    s->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s->push_back(static_cast<char>(v));
}

// About 1 MiB of typical fields: small and large varints, fixed values,
// short strings and an occasional group.
const std::string& Fields() {
  // Built on the first call and never destroyed, so the returned reference stays valid for the
  // whole process. The benchmarks fetch it before their timed loops, which keeps the building out
  // of the results.
  static const std::string* fields = [] {
    auto* s = new std::string;
    for (uint64_t i = 0; s->size() < (1 << 20); ++i) {
      // Field numbers 1 to 15 with wire type 0. The largest tag is 15 << 3 = 120, so each of these
      // tags fits in one byte.
      AppendVarint((1 + i % 15) << 3, s);
      // The product wraps modulo 2^64 and is then shifted right by 0 to 63 bits, which spreads the
      // varints over lengths from one to ten bytes.
      AppendVarint(i * 0x9E3779B97F4A7C15ull >> (i % 64), s);
      // The tag of field 17 with wire type 1 is 137, which needs two varint bytes: 0x89, then 1 (9
      // + 128 = 137). The eight characters below are its fixed 64-bit value.
      s->push_back(static_cast<char>((17 << 3) | 1 | 0x80));
      s->push_back(1);
      s->append("12345678");
      // Field 3 as a string of 0 to 39 bytes. The length stays below 0x80 and so takes one byte,
      // and every fortieth string is empty.
      AppendVarint((3 << 3) | 2, s);
      AppendVarint(i % 40, s);
      s->append(i % 40, 'x');
      // 0x23 opens group 4, 0x08 0x01 is field 1 with the value 1, and 0x24 closes the group. None
      // of the bytes is zero, so append takes the whole literal.
      if (i % 16 == 0) s->append("\x23\x08\x01\x24");  // group 4
    }
    return s;
  }();
  return *fields;
}

// 1 MiB of packed varints of mixed sizes, length-prefixed.
const std::string& Packed() {
  static const std::string* packed = [] {
    std::string payload;
    for (uint64_t i = 0; payload.size() < (1 << 20); ++i) {
      AppendVarint((i * 2654435761u) >> (i % 32), &payload);
    }
    // The prefix can only be written once the payload is complete, because the last varint may
    // carry it past 1 MiB.
    auto* s = new std::string;
    AppendVarint(payload.size(), s);
    s->append(payload);
    return s;
  }();
  return *packed;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& in = Fields();
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&out[0], in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Memcpy);

// state.range(0): 0 skips the fields, 1 keeps them as bytes.
// state.range(1): stream buffer size, 0 for flat input.
void BM_UnknownFields(benchmark::State& state) {
  const std::string& in = Fields();
  const bool keep = state.range(0) != 0;
  const int block = static_cast<int>(state.range(1));
  std::string kept;
  // Reserved once and only cleared in each pass, so that keeping the fields does not grow the
  // string from empty every time.
  kept.reserve(in.size());
  for (auto _ : state) {
    kept.clear();
    const char* ptr;
    bool ok;
    if (block == 0) {
      ParseContext ctx(100, false, &ptr, in);
      ptr = UnknownGroupLiteParse(keep ? &kept : nullptr, ptr, &ctx);
      // A non-null pointer alone does not show that all the input was consumed, so the context is
      // also asked where it stopped: at the limit for flat input, at the end of the stream below.
      ok = ptr != nullptr && ctx.EndedAtLimit();
    } else {
      orvane::kestrium::io::ArrayInputStream stream(
          in.data(), static_cast<int>(in.size()), block);
      ParseContext ctx(100, false, &ptr, &stream);
      ptr = UnknownGroupLiteParse(keep ? &kept : nullptr, ptr, &ctx);
      ok = ptr != nullptr && ctx.EndedAtEndOfStream();
    }
    if (!ok) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_UnknownFields)
    ->ArgNames({"keep", "block"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 64})
    ->Args({0, 4096})
    ->Args({1, 4096});

void BM_PackedVarint(benchmark::State& state) {
  const std::string& in = Packed();
  const int block = static_cast<int>(state.range(0));
  std::vector<uint64_t> values;
  for (auto _ : state) {
    values.clear();
    const char* ptr;
    // Appends to the vector declared outside the loop. Clearing a vector keeps its capacity, so
    // passes after the first do not reallocate.
    auto add = [&values](uint64_t v) { values.push_back(v); };
    if (block == 0) {
      ParseContext ctx(100, false, &ptr, in);
      // ReadPackedVarint gets ptr while it is still at the length prefix; there is no separate
      // ReadSize as in BM_LongString.
      ptr = ctx.ReadPackedVarint(ptr, add);
    } else {
      orvane::kestrium::io::ArrayInputStream stream(
          in.data(), static_cast<int>(in.size()), block);
      ParseContext ctx(100, false, &ptr, &stream);
      ctx.Done(&ptr);
      ptr = ctx.ReadPackedVarint(ptr, add);
    }
    if (ptr == nullptr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_PackedVarint)->ArgName("block")->Arg(0)->Arg(4096);

void BM_LongString(benchmark::State& state) {
  std::string in;
  // The prefix is 0x80 0x80 0x40, which makes the input 1048579 bytes: 4097 buffers of 256 bytes,
  // or 17 of 65536.
  AppendVarint(1 << 20, &in);
  in.append(1 << 20, 's');
  const int block = static_cast<int>(state.range(0));
  // Lives across iterations, so a later read can reuse the capacity that an earlier one left in
  // it.
  std::string value;
  for (auto _ : state) {
    const char* ptr;
    orvane::kestrium::io::ArrayInputStream stream(
        in.data(), static_cast<int>(in.size()), block);
    ParseContext ctx(100, false, &ptr, &stream);
    ctx.Done(&ptr);
    const int size = ReadSize(&ptr);
    ptr = ctx.ReadString(ptr, size, &value);
    if (ptr == nullptr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_LongString)->ArgName("block")->Arg(256)->Arg(65536);

}  // namespace
