// Small allocations from an arena against new/delete of the same sizes.
//
// Each iteration allocates kBatch objects of the benchmark's size. The arena
// is shared by all threads of a run and reset after each thread has taken
// kBytesPerReset bytes (all threads meet at a barrier around the reset), so
// the cost of getting and freeing blocks and of re-registering each thread
// is included. The heap baseline allocates the
// same batch with operator new and then deletes it.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/arena.h"

namespace {

using orvane::kestrium::Arena;

constexpr int kBatch = 1024;
// Bytes each thread allocates between resets: small enough that the blocks
// are reused often while the barrier around each reset stays rare.
constexpr size_t kBytesPerReset = 1024 * 1024;

// Keep freed blocks in the C library's free lists instead of handing them
// back to the kernel, so that the arena's blocks are recycled like the heap
// baseline's objects and neither side pays for page faults.
const bool kHeapTuned = [] {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return true;
}();

// A reusable barrier for a fixed number of threads.
class SpinBarrier {
 public:
  void Reset(int count) {
    count_ = count;
    waiting_.store(0);
    generation_.store(0);
  }

  void Wait() {
    const int generation = generation_.load(std::memory_order_acquire);
    if (waiting_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      waiting_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
      return;
    }
    while (generation_.load(std::memory_order_acquire) == generation) {
      std::this_thread::yield();
    }
  }

 private:
  int count_ = 1;
  std::atomic<int> waiting_{0};
  std::atomic<int> generation_{0};
};

Arena* shared_arena = nullptr;
SpinBarrier barrier;

void BM_ArenaAllocate(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Set up by the first thread before the loop, which no thread enters
  // before all have arrived.
  if (state.thread_index() == 0) {
    shared_arena = new Arena;
    barrier.Reset(state.threads());
  }
  // Every thread runs the same number of iterations, so all reach each
  // barrier.
  const int batches_per_reset =
      std::max<int>(1, static_cast<int>(kBytesPerReset / (kBatch * size)));
  int batches = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      void* p = shared_arena->AllocateAligned(size);
      benchmark::DoNotOptimize(p);
    }
    if (++batches == batches_per_reset) {
      batches = 0;
      barrier.Wait();
      if (state.thread_index() == 0) shared_arena->Reset();
      barrier.Wait();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch *
                          static_cast<int64_t>(size));
  // The framework lets no thread leave the loop before all have finished
  // it (and none enter it before all have arrived).
  if (state.thread_index() == 0) {
    delete shared_arena;
    shared_arena = nullptr;
  }
}

void BM_NewDelete(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> pointers(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pointers[i] = ::operator new(size);
      benchmark::DoNotOptimize(pointers[i]);
    }
    for (int i = 0; i < kBatch; ++i) ::operator delete(pointers[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch *
                          static_cast<int64_t>(size));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int size : {8, 16, 32, 64}) b->Arg(size);
}

BENCHMARK(BM_ArenaAllocate)
    ->Apply(Sizes)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_NewDelete)->Apply(Sizes)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
