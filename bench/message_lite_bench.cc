// Throughput of the message frame and the table-driven parser on the test
// message of message_lite_test_util.h (a mix of every kind of field, most on
// fast entries): parsing from a flat array and from a stream of 1-byte buffers,
// onto the heap and onto an arena, and serializing to an array, a string and
// a stream of 1-byte buffers; beside memcpy of the same bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message_lite_test_util.h"

// The test messages are not part of the library; their definitions come
// with this benchmark.
#include "src/orvane/kestrium/message_lite_test_util.cc"

namespace {

using ::kestrium_test::TestChild;
using ::kestrium_test::TestMessage;
using ::orvane::kestrium::Arena;

// A message of about 2 KB with every kind of field.
const std::string& Wire() {
  static const std::string* wire = [] {
    TestMessage m;
    m.set_id(12345);
    m.set_big(int64_t{1} << 50);
    m.set_zig(-77);
    m.set_flag(true);
    m.set_fix32(7);
    m.set_dbl(3.25);
    m.set_name("a name of moderate length");
    m.set_data(std::string(200, 'd'));
    m.mutable_child()->set_value(9);
    m.mutable_child()->set_text("child text");
    for (int i = 0; i < 100; ++i) m.mutable_values()->Add(i * 1000 - 5000);
    for (int i = 0; i < 20; ++i) m.mutable_tags()->Add("tag number " + std::to_string(i));
    for (int i = 0; i < 20; ++i) {
      TestChild* c = m.mutable_children()->Add();
      c->set_value(i);
      c->set_text("element");
    }
    m.set_choice_int(3);
    m.set_color(kestrium_test::TEST_GREEN);
    for (int i = 0; i < 30; ++i) m.mutable_fixeds()->Add(uint64_t{1} << i);
    for (int i = 0; i < 30; ++i) m.mutable_sparse()->Add(i % 2 ? 5 : 100);
    m.mutable_grp()->set_value(1);
    m.set_far(99);
    return new std::string(m.SerializeAsString());
  }();
  return *wire;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& wire = Wire();
  std::vector<char> out(wire.size());
  for (auto _ : state) {
    std::memcpy(out.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_Memcpy);

// Arg 0: heap, 1: arena. The arena is reset every iteration, so both parse
// into a fresh message.
void BM_ParseFlat(benchmark::State& state) {
  const std::string& wire = Wire();
  Arena arena;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      TestMessage m;
      if (!m.ParseFromString(wire)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(&m);
    } else {
      auto* m = Arena::Create<TestMessage>(&arena);
      if (!m->ParseFromString(wire)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m);
      arena.Reset();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ParseFlat)->Arg(0)->Arg(1)->ArgNames({"arena"});

void BM_ParseStream1ByteChunks(benchmark::State& state) {
  const std::string& wire = Wire();
  Arena arena;
  for (auto _ : state) {
    ::orvane::kestrium::io::ArrayInputStream input(
        wire.data(), static_cast<int>(wire.size()), 1);
    if (state.range(0) == 0) {
      TestMessage m;
      if (!m.ParseFromZeroCopyStream(&input)) state.SkipWithError("failed");
      benchmark::DoNotOptimize(&m);
    } else {
      auto* m = Arena::Create<TestMessage>(&arena);
      if (!m->ParseFromZeroCopyStream(&input)) state.SkipWithError("failed");
      benchmark::DoNotOptimize(m);
      arena.Reset();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ParseStream1ByteChunks)->Arg(0)->Arg(1)->ArgNames({"arena"});

// Serialization from a message on the heap (0) or an arena (1).
TestMessage* Source(Arena* arena, int64_t on_arena) {
  TestMessage* m = on_arena ? Arena::Create<TestMessage>(arena)
                            : new TestMessage;
  m->ParseFromString(Wire());
  return m;
}

void BM_SerializeToArray(benchmark::State& state) {
  Arena arena;
  TestMessage* m = Source(&arena, state.range(0));
  std::vector<char> out(Wire().size());
  for (auto _ : state) {
    if (!m->SerializeToArray(out.data(), static_cast<int>(out.size()))) {
      state.SkipWithError("serialize failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  if (state.range(0) == 0) delete m;
}
BENCHMARK(BM_SerializeToArray)->Arg(0)->Arg(1)->ArgNames({"arena"});

void BM_SerializeToString(benchmark::State& state) {
  Arena arena;
  TestMessage* m = Source(&arena, state.range(0));
  std::string out;
  for (auto _ : state) {
    m->SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Wire().size()));
  if (state.range(0) == 0) delete m;
}
BENCHMARK(BM_SerializeToString)->Arg(0)->Arg(1)->ArgNames({"arena"});

void BM_SerializeStream1ByteChunks(benchmark::State& state) {
  Arena arena;
  TestMessage* m = Source(&arena, state.range(0));
  std::vector<char> out(Wire().size());
  for (auto _ : state) {
    ::orvane::kestrium::io::ArrayOutputStream output(
        out.data(), static_cast<int>(out.size()), 1);
    if (!m->SerializeToZeroCopyStream(&output)) {
      state.SkipWithError("serialize failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  if (state.range(0) == 0) delete m;
}
BENCHMARK(BM_SerializeStream1ByteChunks)->Arg(0)->Arg(1)->ArgNames({"arena"});

}  // namespace
