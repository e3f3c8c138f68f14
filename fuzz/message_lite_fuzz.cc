// Fuzzing of the message frame and the table-driven parser: arbitrary bytes
// are parsed into the test messages of message_lite_test_util.h (the message
// with every kind of field and an extension range, the one with map fields,
// and the one with MicroString and inlined string fields) and into the
// message-set type of extension_set_test_util.h, from a
// flat array, from a stream of 1-byte buffers and onto an arena. All three
// parses must
// agree; whatever parsed must serialize, and its encoding must parse back to
// a message with the same encoding (for maps, whose order of entries is
// unspecified, the same size and entries).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/extension_set_test_util.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message_lite_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

// The test messages are not part of the library; their definitions come
// with this target.
#include "src/orvane/kestrium/extension_set_test_util.cc"
#include "src/orvane/kestrium/message_lite_test_util.cc"

namespace {

using ::kestrium_test::TestMapMessage;
using ::kestrium_test::TestMessageSet;
using ::kestrium_test::TestMessage;
using ::orvane::kestrium::Arena;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Two map messages hold the same entries.
template <typename MapType>
bool SameEntries(const MapType& a, const MapType& b) {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    auto it = b.find(entry.first);
    if (it == b.end()) return false;
    if constexpr (std::is_base_of<::orvane::kestrium::MessageLite,
                                  typename MapType::mapped_type>::value) {
      if (it->second.SerializeAsString() != entry.second.SerializeAsString()) {
        return false;
      }
    } else {
      if (!(it->second == entry.second)) return false;
    }
  }
  return true;
}

bool SameMaps(const TestMapMessage& a, const TestMapMessage& b) {
  return SameEntries(a.ints(), b.ints()) && SameEntries(a.strs(), b.strs()) &&
         SameEntries(a.children(), b.children()) &&
         SameEntries(a.colors(), b.colors()) &&
         a.unknown_fields() == b.unknown_fields();
}

void FuzzMaps(const uint8_t* data, size_t size) {
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  TestMapMessage flat;
  const bool flat_ok = flat.ParsePartialFromString(input);

  ::orvane::kestrium::io::ArrayInputStream chunks(data, static_cast<int>(size),
                                                  1);
  TestMapMessage streamed;
  Check(streamed.ParsePartialFromZeroCopyStream(&chunks) == flat_ok);

  Arena arena;
  auto* on_arena = Arena::Create<TestMapMessage>(&arena);
  Check(on_arena->ParsePartialFromString(input) == flat_ok);

  const std::string encoded = flat.SerializeAsString();
  Check(encoded.size() == flat.ByteSizeLong());
  if (!flat_ok) return;
  Check(SameMaps(flat, streamed));
  Check(SameMaps(flat, *on_arena));
  TestMapMessage reparsed;
  Check(reparsed.ParsePartialFromString(encoded));
  Check(SameMaps(flat, reparsed));
}

bool SameStrings(const ::kestrium_test::TestStringReps& a,
                 const ::kestrium_test::TestStringReps& b) {
  return a.micro.Get() == b.micro.Get() &&
         a.micro_utf8.Get() == b.micro_utf8.Get() &&
         a.inlined.Get() == b.inlined.Get() &&
         a.inlined_utf8.Get() == b.inlined_utf8.Get() &&
         a.has_bits == b.has_bits && a.unknown_fields() == b.unknown_fields();
}

// MicroString and inlined string values read straight into their storage;
// every input form must give the same fields (also after a failure).
void FuzzStringReps(const uint8_t* data, size_t size) {
  using ::kestrium_test::TestStringReps;
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  TestStringReps flat;
  const bool flat_ok = flat.ParsePartialFromString(input);

  ::orvane::kestrium::io::ArrayInputStream chunks(data, static_cast<int>(size),
                                                  1);
  TestStringReps streamed;
  Check(streamed.ParsePartialFromZeroCopyStream(&chunks) == flat_ok);

  Arena arena;
  auto* on_arena = static_cast<TestStringReps*>(
      TestStringReps::default_instance().New(&arena));
  Check(on_arena->ParsePartialFromString(input) == flat_ok);
  if (!flat_ok) return;
  Check(SameStrings(flat, streamed));
  Check(SameStrings(flat, *on_arena));
}

// Message-set items go through the table parser's message-set loop. Item
// order is kept, so encodings compare directly.
void FuzzMessageSet(const uint8_t* data, size_t size) {
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  TestMessageSet flat;
  const bool flat_ok = flat.ParsePartialFromString(input);

  ::orvane::kestrium::io::ArrayInputStream chunks(data, static_cast<int>(size),
                                                  1);
  TestMessageSet streamed;
  Check(streamed.ParsePartialFromZeroCopyStream(&chunks) == flat_ok);

  Arena arena;
  auto* on_arena = Arena::Create<TestMessageSet>(&arena);
  Check(on_arena->ParsePartialFromString(input) == flat_ok);

  const std::string encoded = flat.SerializeAsString();
  Check(encoded.size() == flat.ByteSizeLong());
  if (!flat_ok) return;
  Check(streamed.SerializeAsString() == encoded);
  Check(on_arena->SerializeAsString() == encoded);
  TestMessageSet reparsed;
  Check(reparsed.ParsePartialFromString(encoded));
  Check(reparsed.SerializeAsString() == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 is reported in the log; keep it quiet.
  ::orvane::kestrium::ScopedLogCapture capture;
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzMaps(data, size);
  FuzzMessageSet(data, size);
  FuzzStringReps(data, size);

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
