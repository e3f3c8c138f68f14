// Fuzzing of the descriptor classes: arbitrary bytes are parsed as a
// FileDescriptorSet, on the heap and on an arena. Both parses must agree;
// whatever parsed must serialize, its encoding must parse back to the same
// encoding, and a copy must serialize the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/stubs/logging.h"

namespace {

using ::orvane::kestrium::Arena;
using ::orvane::kestrium::FileDescriptorSet;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Missing required fields are reported in the log; keep it quiet.
  ::orvane::kestrium::ScopedLogCapture capture;
  const absl::string_view input(reinterpret_cast<const char*>(data), size);

  FileDescriptorSet heap;
  const bool heap_ok = heap.ParsePartialFromString(input);
  Arena arena;
  auto* on_arena = Arena::Create<FileDescriptorSet>(&arena);
  const bool arena_ok = on_arena->ParsePartialFromString(input);
  Check(heap_ok == arena_ok);
  if (!heap_ok) return 0;

  const std::string encoded = heap.SerializePartialAsString();
  Check(on_arena->SerializePartialAsString() == encoded);
  Check(heap.IsInitialized() == on_arena->IsInitialized());
  Check(heap.IsInitialized() == heap.InitializationErrorString().empty());

  FileDescriptorSet again;
  Check(again.ParsePartialFromString(encoded));
  Check(again.SerializePartialAsString() == encoded);

  FileDescriptorSet copy(*on_arena);
  Check(copy.SerializePartialAsString() == encoded);
  copy.Swap(on_arena);
  Check(on_arena->SerializePartialAsString() == encoded);
  return 0;
}
