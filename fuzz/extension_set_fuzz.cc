// Fuzzing of extension parsing: arbitrary bytes are parsed into an extendee
// with registered extensions of every kind and into a message-set type, from
// a flat array, from a stream of 1-byte buffers and onto an arena. The parses
// must agree; whatever parsed must serialize to its computed size and parse
// back to the same encoding; merging and swapping across arenas must keep
// the encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/extension_set_test_util.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"

// The test messages and extensions are not part of the library; their
// definitions come with this target.
#include "src/orvane/kestrium/message_lite_test_util.cc"
#include "src/orvane/kestrium/extension_set_test_util.cc"

namespace {

using ::orvane::kestrium::Arena;

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename Msg>
void Exercise(absl::string_view input) {
  Msg flat;
  const bool flat_ok = flat.ParsePartialFromString(input);

  ::orvane::kestrium::io::ArrayInputStream chunks(
      input.data(), static_cast<int>(input.size()), 1);
  Msg streamed;
  Check(streamed.ParsePartialFromZeroCopyStream(&chunks) == flat_ok);

  Arena arena;
  auto* on_arena = Arena::Create<Msg>(&arena);
  Check(on_arena->ParsePartialFromString(input) == flat_ok);

  // Failed parses keep what they read; it must still serialize.
  const std::string encoded = flat.SerializeAsString();
  Check(encoded.size() == flat.ByteSizeLong());
  if (!flat_ok) return;
  Check(streamed.SerializeAsString() == encoded);
  Check(on_arena->SerializeAsString() == encoded);

  Msg reparsed;
  Check(reparsed.ParsePartialFromString(encoded));
  Check(reparsed.SerializeAsString() == encoded);

  // A copy on another arena, by merging, then swapped with the heap copy.
  Arena other;
  auto* merged = Arena::Create<Msg>(&other);
  merged->CheckTypeAndMergeFrom(*on_arena);
  Check(merged->SerializeAsString() == encoded);
  if constexpr (std::is_same<Msg, ::kestrium_test::TestExtendee>::value) {
    Msg empty;
    merged->Swap(&empty);
    Check(empty.SerializeAsString() == encoded);
    Check(merged->SerializeAsString().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Message sets log invalid items when they serialize; keep it quiet.
  ::orvane::kestrium::ScopedLogCapture capture;
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  Exercise<::kestrium_test::TestExtendee>(input);
  Exercise<::kestrium_test::TestMessageSet>(input);
  return 0;
}
