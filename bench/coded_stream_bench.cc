// Throughput of the coded streams: varints, tags, fixed-width values, raw
// copies (beside memcpy of the same bytes), and serializing a mixed record
// into a string stream and into an array.
//
// Every benchmark also reports "allocs", the heap allocations per iteration:
// the coded streams themselves allocate nothing, so outside of string growth
// it must read 0.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace {

// Running count of successful and failed calls to the replaced operator new below, for the whole
// process. It only goes up: deletes leave it alone, so a temporary that is allocated and freed
// again still shows. AllocationCounter turns it into a figure per iteration by taking the
// difference of two readings.
std::atomic<int64_t> g_allocations{0};

}  // namespace

// The replacements below pair malloc with free on purpose; GCC cannot see
// that they replace the global pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The default array and nothrow forms of new end up in this one, so strings, vectors and plain new
// are all counted, while direct malloc calls are not. Relaxed order is enough because the counter
// guards no other data.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one. Real exhaustion aborts rather than throwing std::bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace orvane {
namespace kestrium {
namespace io {
namespace {

using internal::WireFormatLite;

// Counts allocations between construction and Report().
class AllocationCounter {
 public:
  // The starting level is taken here, so construct the counter after the inputs and buffers are
  // set up, or their allocations are charged to the loop.
  AllocationCounter() : start_(g_allocations.load()) {}
  // Call this after the timing loop: kAvgIterations divides the difference by the iteration count.
  // One allocation in each iteration reads as 1, and a single one in the whole run as a small
  // fraction.
  void Report(benchmark::State& state) {
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - start_),
        benchmark::Counter::kAvgIterations);
  }

 private:
  int64_t start_;
};

// Values whose varints take 1 to 10 bytes, in a fixed shuffled mix.
std::vector<uint64_t> MixedValues(size_t n) {
  std::vector<uint64_t> values(n);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top five bits (0 to 31) choose the length, so 1 and 2 bytes come up slightly more often
    // than the rest: four of the 32 patterns each, against three.
    const int bytes = static_cast<int>((state >> 59) % 10) + 1;
    const uint64_t bits = state >> 7;
    // A varint holds 7 bits per byte, so the mask caps the length and the OR sets the lowest bit
    // that needs the last byte. For bytes = 3 the mask keeps 21 bits and bit 14 is set, giving
    // 16384 to 2097151. One byte needs no forced bit, as 0 to 127 all fit. Ten bytes are handled
    // apart by setting bit 63, since a shift by 70 would be undefined.
    values[i] = bytes == 10 ? (bits | (1ull << 63))
                            : (bits & ((1ull << (7 * bytes)) - 1)) |
                                  (bytes > 1 ? 1ull << (7 * (bytes - 1)) : 0);
  }
  return values;
}

std::string EncodeVarints(const std::vector<uint64_t>& values) {
  std::string out;
  {
    // The inner scope destroys the coded stream, then the string stream under it, before `out` is
    // returned, so neither is still working on the string when the caller gets it.
    StringOutputStream raw(&out);
    CodedOutputStream coded(&raw);
    for (uint64_t v : values) coded.WriteVarint64(v);
  }
  return out;
}

constexpr size_t kValues = 4096;

void BM_ReadVarint64Mixed(benchmark::State& state) {
  const std::string encoded = EncodeVarints(MixedValues(kValues));
  AllocationCounter allocs;
  for (auto _ : state) {
    // A new stream each iteration starts again at the first byte; its setup is part of the
    // measured time, spread over 4096 reads.
    CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    uint64_t sum = 0;
    for (size_t i = 0; i < kValues; ++i) {
      uint64_t v;
      // The result is not checked because the input holds exactly kValues well-formed varints.
      // Keep the loop count and the encoded count equal, or `v` may be summed without having been
      // set.
      in.ReadVarint64(&v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  allocs.Report(state);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(encoded.size()));
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadVarint64Mixed);

void BM_ReadVarint32OneByte(benchmark::State& state) {
  std::vector<uint64_t> values(kValues);
  // Values 0 to 127 take one byte each, so the input is 4096 bytes long and bytes per second equal
  // items per second.
  for (size_t i = 0; i < kValues; ++i) values[i] = i % 128;
  const std::string encoded = EncodeVarints(values);
  for (auto _ : state) {
    CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < kValues; ++i) {
      uint32_t v;
      in.ReadVarint32(&v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(encoded.size()));
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadVarint32OneByte);

// Over a stream of 4 KiB chunks rather than one flat array.
void BM_ReadVarint64MixedChunked(benchmark::State& state) {
  const std::string encoded = EncodeVarints(MixedValues(kValues));
  AllocationCounter allocs;
  for (auto _ : state) {
    // The mixed values average about five bytes, so the input spans several chunks, and a varint
    // may begin in one chunk and end in the next.
    ArrayInputStream raw(encoded.data(), static_cast<int>(encoded.size()),
                         4096);
    CodedInputStream in(&raw);
    uint64_t sum = 0;
    for (size_t i = 0; i < kValues; ++i) {
      uint64_t v;
      in.ReadVarint64(&v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  allocs.Report(state);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_ReadVarint64MixedChunked);

void BM_WriteVarint64Mixed(benchmark::State& state) {
  const std::vector<uint64_t> values = MixedValues(kValues);
  // Ten bytes is the longest 64-bit varint, so the array has room for any mix of values, with 64
  // bytes to spare.
  std::vector<uint8_t> buffer(kValues * 10 + 64);
  AllocationCounter allocs;
  int64_t bytes = 0;
  for (auto _ : state) {
    ArrayOutputStream raw(buffer.data(), static_cast<int>(buffer.size()));
    CodedOutputStream out(&raw);
    for (uint64_t v : values) out.WriteVarint64(v);
    // The count is taken from the stream while it is still alive, and summed over the iterations,
    // so it needs no multiplication at the end.
    bytes += out.ByteCount();
  }
  allocs.Report(state);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_WriteVarint64Mixed);

void BM_ReadTag(benchmark::State& state) {
  // Tags of fields 1..15 (one byte) and 16..2047 (two bytes), alternating.
  std::string encoded;
  {
    StringOutputStream raw(&encoded);
    CodedOutputStream out(&raw);
    for (size_t i = 0; i < kValues; ++i) {
      // Even i gives fields 1 to 15, odd i gives 17 to 2015. With the field number shifted left by
      // 3, field 15 becomes 120 and fits one byte, while field 17 becomes 136 and needs two. The
      // 4096 tags thus take 2048 + 4096 = 6144 bytes, with no field values between them.
      out.WriteTag(WireFormatLite::MakeTag(
          i % 2 == 0 ? 1 + static_cast<int>(i % 15) : 16 + static_cast<int>(i % 2000),
          WireFormatLite::kVarint));
    }
  }
  for (auto _ : state) {
    CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < kValues; ++i) sum += in.ReadTag();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(encoded.size()));
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadTag);

void BM_WriteTag(benchmark::State& state) {
  // Five bytes is the longest 32-bit varint. Fields 1 to 15 use only one byte each, so an
  // iteration writes 4096 bytes.
  std::vector<uint8_t> buffer(kValues * 5 + 64);
  int64_t bytes = 0;
  for (auto _ : state) {
    ArrayOutputStream raw(buffer.data(), static_cast<int>(buffer.size()));
    CodedOutputStream out(&raw);
    for (size_t i = 0; i < kValues; ++i) {
      out.WriteTag(WireFormatLite::MakeTag(1 + static_cast<int>(i % 15),
                                           WireFormatLite::kVarint));
    }
    bytes += out.ByteCount();
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_WriteTag);

// Any width other than 4 takes the 64-bit branch while the input is sized by kWidth, so only 4 and
// 8 keep the two in step.
template <int kWidth>
void BM_ReadFixed(benchmark::State& state) {
  const std::string encoded(kValues * kWidth, '\x5a');
  for (auto _ : state) {
    CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    uint64_t sum = 0;
    for (size_t i = 0; i < kValues; ++i) {
      if constexpr (kWidth == 4) {
        uint32_t v;
        in.ReadLittleEndian32(&v);
        sum += v;
      } else {
        uint64_t v;
        in.ReadLittleEndian64(&v);
        sum += v;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(encoded.size()));
}
BENCHMARK_TEMPLATE(BM_ReadFixed, 4);
BENCHMARK_TEMPLATE(BM_ReadFixed, 8);

template <int kWidth>
void BM_WriteFixed(benchmark::State& state) {
  std::vector<uint8_t> buffer(kValues * kWidth + 64);
  int64_t bytes = 0;
  for (auto _ : state) {
    ArrayOutputStream raw(buffer.data(), static_cast<int>(buffer.size()));
    CodedOutputStream out(&raw);
    for (size_t i = 0; i < kValues; ++i) {
      if constexpr (kWidth == 4) {
        out.WriteLittleEndian32(static_cast<uint32_t>(i));
      } else {
        out.WriteLittleEndian64(i);
      }
    }
    bytes += out.ByteCount();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK_TEMPLATE(BM_WriteFixed, 4);
BENCHMARK_TEMPLATE(BM_WriteFixed, 8);

// WriteRaw of 16 runs of N bytes through a CodedOutputStream over an array
// stream (stream setup included)...
constexpr int kRawRuns = 16;

void BM_WriteRaw(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string data(n, 'r');
  // All the runs land one after another: 16 KiB for n = 1024 and 1 MiB for n = 64 KiB, plus 64
  // spare bytes.
  std::vector<uint8_t> buffer(kRawRuns * n + 64);
  AllocationCounter allocs;
  for (auto _ : state) {
    ArrayOutputStream raw(buffer.data(), static_cast<int>(buffer.size()));
    CodedOutputStream out(&raw);
    for (int i = 0; i < kRawRuns; ++i) {
      out.WriteRaw(data.data(), static_cast<int>(n));
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  allocs.Report(state);
  state.SetBytesProcessed(state.iterations() * kRawRuns *
                          static_cast<int64_t>(n));
}
BENCHMARK(BM_WriteRaw)->Arg(1024)->Arg(64 * 1024);

// ...beside plain memcpy of the same bytes to the same places.
void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string data(n, 'r');
  std::vector<uint8_t> buffer(kRawRuns * n + 64);
  for (auto _ : state) {
    for (int i = 0; i < kRawRuns; ++i) {
      std::memcpy(buffer.data() + i * n, data.data(), n);
    }
    benchmark::DoNotOptimize(buffer.data());
    // Forces the copied bytes to count as observed, so the compiler cannot drop copies that the
    // next iteration overwrites.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRawRuns *
                          static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(64 * 1024);

// A record of mixed fields, written the way generated serializers write.
uint8_t* SerializeRecord(uint8_t* ptr, EpsCopyOutputStream* stream,
                         const std::string& name) {
  for (int i = 0; i < 16; ++i) {
    // The ToArray writers get only a pointer and cannot check for room, so each group needs this
    // call first, and its result must replace `ptr` because the buffer may change. The first group
    // takes at most 3 + 9 + 2 = 14 bytes and the second 9 + 2 = 11. The first bound relies on i *
    // 1000 not being negative, as a negative int32 takes a ten-byte varint.
    ptr = stream->EnsureSpace(ptr);
    ptr = WireFormatLite::WriteInt32ToArray(1, i * 1000, ptr);
    ptr = WireFormatLite::WriteFixed64ToArray(2, 0x0102030405060708ull, ptr);
    ptr = WireFormatLite::WriteSInt64ToArray(3, -i, ptr);
    ptr = stream->EnsureSpace(ptr);
    ptr = WireFormatLite::WriteDoubleToArray(4, 1.5, ptr);
    ptr = WireFormatLite::WriteBoolToArray(5, true, ptr);
    ptr = stream->WriteString(6, name, ptr);
  }
  return ptr;
}

// Finds the size by serializing once into a scratch string. Trim must come before size() is read,
// because until then the string can include space that was handed out but not written. For the
// 32-character name used below the record is 943 bytes, of which the 16 string fields take 16 * 34
// = 544.
size_t RecordSize(const std::string& name) {
  std::string out;
  StringOutputStream raw(&out);
  uint8_t* ptr;
  EpsCopyOutputStream stream(&raw, false, &ptr);
  ptr = SerializeRecord(ptr, &stream, name);
  stream.Trim(ptr);
  return out.size();
}

void BM_SerializeToStringOutputStream(benchmark::State& state) {
  const std::string name = "a field value of moderate length";
  std::string out;
  // RecordSize allocates, so it runs before the counter starts. Since clear() keeps the capacity,
  // later iterations can reuse this reservation.
  out.reserve(RecordSize(name) + 64);
  AllocationCounter allocs;
  for (auto _ : state) {
    out.clear();
    StringOutputStream raw(&out);
    uint8_t* ptr;
    EpsCopyOutputStream stream(&raw, false, &ptr);
    ptr = SerializeRecord(ptr, &stream, name);
    stream.Trim(ptr);
    benchmark::DoNotOptimize(out.data());
  }
  allocs.Report(state);
  // Every iteration writes the same record, so the length left by the last one stands for all of
  // them.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_SerializeToStringOutputStream);

void BM_SerializeToArray(benchmark::State& state) {
  const std::string name = "a field value of moderate length";
  const size_t size = RecordSize(name);
  // Exactly as long as the record, with no slack: the size is valid only while SerializeRecord
  // writes the same bytes for this name to either kind of stream.
  std::vector<uint8_t> buffer(size);
  AllocationCounter allocs;
  for (auto _ : state) {
    EpsCopyOutputStream stream(buffer.data(), static_cast<int>(size), false);
    uint8_t* end = SerializeRecord(buffer.data(), &stream, name);
    benchmark::DoNotOptimize(end);
  }
  allocs.Report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_SerializeToArray);

// Skipping the same record's fields, as parsers do with unknown fields.
void BM_SkipFields(benchmark::State& state) {
  std::string record;
  {
    StringOutputStream raw(&record);
    uint8_t* ptr;
    EpsCopyOutputStream stream(&raw, false, &ptr);
    ptr = SerializeRecord(ptr, &stream, "a field value of moderate length");
    stream.Trim(ptr);
  }
  for (auto _ : state) {
    CodedInputStream in(reinterpret_cast<const uint8_t*>(record.data()),
                        static_cast<int>(record.size()));
    // Walks 96 fields, 16 rounds of six, covering varint, 64-bit and length-delimited values.
    // Passing the result to DoNotOptimize keeps the call from being discarded.
    benchmark::DoNotOptimize(WireFormatLite::SkipMessage(&in));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_SkipFields);

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
