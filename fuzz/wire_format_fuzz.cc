// Fuzzing of the reflection wire format against the table-driven parser:
// arbitrary bytes are parsed into a table-backed full message through its
// table and through reflection (`WireFormat`), from a flat array and from a
// stream of 1-byte buffers. Both must succeed or fail together and, when
// they succeed, re-serialize to the same bytes, which parse back to
// themselves. A message-set type is parsed both ways too; there the two
// paths treat other fields inside an item differently (the extension set
// keeps them, reflection drops them), so each path is only checked to be
// stable on its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format.h"
#include "orvane/kestrium/wire_format_test_util.h"

// The test messages are not part of the library; their definitions come
// with this target.
#include "src/orvane/kestrium/wire_format_test_util.cc"

namespace {

namespace _ks = ::orvane::kestrium;
using ::orvane::kestrium::internal::WireFormat;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool ParseWithReflection(absl::string_view input, _ks::Message* message,
                         int buffer_size) {
  _ks::io::ArrayInputStream raw(input.data(), static_cast<int>(input.size()),
                                buffer_size);
  _ks::io::CodedInputStream coded(&raw);
  return WireFormat::ParseAndMergePartial(&coded, message) &&
         coded.EndedAtLimit();
}

template <typename Msg>
std::string CheckStable(const Msg& msg) {
  const std::string encoded = msg.SerializeAsString();
  Check(encoded.size() == msg.ByteSizeLong());
  Msg again;
  Check(again.ParsePartialFromString(encoded));
  Check(again.SerializeAsString() == encoded);
  Msg again_reflection;
  Check(ParseWithReflection(encoded, &again_reflection, -1));
  Check(again_reflection.SerializeAsString() == encoded);
  return encoded;
}

template <typename Msg>
void Exercise(absl::string_view input, bool compare) {
  Msg by_table;
  const bool table_ok = by_table.ParsePartialFromString(input);
  Msg by_reflection;
  const bool reflection_ok = ParseWithReflection(input, &by_reflection, -1);
  Msg by_reflection_chunks;
  Check(ParseWithReflection(input, &by_reflection_chunks, 1) ==
        reflection_ok);
  if (compare) Check(table_ok == reflection_ok);
  if (table_ok) {
    const std::string encoded = CheckStable(by_table);
    if (compare) Check(by_reflection.SerializeAsString() == encoded);
  }
  if (reflection_ok) {
    const std::string encoded = CheckStable(by_reflection);
    Check(by_reflection_chunks.SerializeAsString() == encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 is logged; keep it quiet.
  _ks::ScopedLogCapture capture;
  ::kestrium_wire_test::InitWireTestMessages();
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  Exercise<::kestrium_wire_test::WireMessage>(input, true);
  Exercise<::kestrium_wire_test::WireMessageSet>(input, false);
  return 0;
}
