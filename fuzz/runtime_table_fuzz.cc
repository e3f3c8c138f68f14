// Fuzzing of run-time parse tables against generated ones: arbitrary bytes
// are parsed into a full message type with a hand-written table in the
// generated shape, once through that table and once through a table built
// at run time from the type's reflection. Both must succeed or fail
// together and, when they succeed, serialize to the same bytes. A
// message-set type, whose run-time table parses through reflection, must
// agree with the reflection wire format.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format.h"
#include "orvane/kestrium/wire_format_test_util.h"

// The test messages are not part of the library; their definitions come
// with this target.
#include "src/orvane/kestrium/wire_format_test_util.cc"

namespace {

namespace _ks = ::orvane::kestrium;
using ::orvane::kestrium::internal::ParseContext;
using ::orvane::kestrium::internal::TcParser;
using ::orvane::kestrium::internal::TcParseTableBase;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool ParseWith(const TcParseTableBase* table, absl::string_view bytes,
               _ks::Message* message) {
  const char* ptr;
  ParseContext ctx(100, false, &ptr, bytes);
  ptr = TcParser::ParseLoop(message, ptr, &ctx, table);
  return ptr != nullptr && ctx.EndedAtLimit();
}

// Built once, kept for the process (the reflections live as long).
template <typename Msg>
const TcParseTableBase* RuntimeTable() {
  static const TcParseTableBase* table =
      Msg::default_instance().GetReflection()->CreateTcParseTable();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 is logged; keep it quiet.
  _ks::ScopedLogCapture capture;
  ::kestrium_wire_test::InitWireTestMessages();
  const absl::string_view input(reinterpret_cast<const char*>(data), size);

  using ::kestrium_wire_test::WireMessage;
  WireMessage by_generated, by_runtime;
  const bool generated_ok = ParseWith(
      _ks::internal::GetTcParseTable(WireMessage::default_instance()), input,
      &by_generated);
  const bool runtime_ok =
      ParseWith(RuntimeTable<WireMessage>(), input, &by_runtime);
  Check(generated_ok == runtime_ok);
  if (runtime_ok) {
    Check(by_runtime.SerializeAsString() == by_generated.SerializeAsString());
  }

  using ::kestrium_wire_test::WireMessageSet;
  WireMessageSet set_by_runtime, set_by_reflection;
  const bool set_runtime_ok =
      ParseWith(RuntimeTable<WireMessageSet>(), input, &set_by_runtime);
  _ks::io::ArrayInputStream raw(input.data(), static_cast<int>(input.size()));
  _ks::io::CodedInputStream coded(&raw);
  const bool set_reflection_ok =
      _ks::internal::WireFormat::ParseAndMergePartial(&coded,
                                                      &set_by_reflection) &&
      coded.EndedAtLimit();
  Check(set_runtime_ok == set_reflection_ok);
  if (set_runtime_ok) {
    Check(set_by_runtime.SerializeAsString() ==
          set_by_reflection.SerializeAsString());
  }
  return 0;
}
