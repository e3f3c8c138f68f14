// Fuzzing of the message frame and the table-driven parser: arbitrary bytes
// are parsed into the test message of message_lite_test_util.h from a flat
// array, from a stream of 1-byte buffers and onto an arena. All three parses
// must agree; whatever parsed must serialize, and its encoding must parse
// back to a message with the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message_lite_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

// The test messages are not part of the library; their definitions come
// with this target.
#include "src/orvane/kestrium/message_lite_test_util.cc"

namespace {

using ::kestrium_test::TestMessage;
using ::orvane::kestrium::Arena;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 is reported in the log; keep it quiet.
  ::orvane::kestrium::ScopedLogCapture capture;
  const absl::string_view input(reinterpret_cast<const char*>(data), size);

  TestMessage flat;
  const bool flat_ok = flat.ParsePartialFromString(input);

  ::orvane::kestrium::io::ArrayInputStream chunks(data, static_cast<int>(size),
                                                  1);
  TestMessage streamed;
  const bool streamed_ok = streamed.ParsePartialFromZeroCopyStream(&chunks);
  Check(flat_ok == streamed_ok);

  Arena arena;
  auto* on_arena = Arena::Create<TestMessage>(&arena);
  const bool arena_ok = on_arena->ParsePartialFromString(input);
  Check(flat_ok == arena_ok);

  // Failed parses keep what they read; it must still serialize.
  const std::string encoded = flat.SerializeAsString();
  Check(encoded.size() == flat.ByteSizeLong());
  if (!flat_ok) return 0;
  Check(streamed.SerializeAsString() == encoded);
  Check(on_arena->SerializeAsString() == encoded);

  TestMessage reparsed;
  Check(reparsed.ParsePartialFromString(encoded));
  Check(reparsed.SerializeAsString() == encoded);
  return 0;
}
