// The reflection wire format (WireFormat) beside the table-driven parser, in
// MB/s of encoded input, on the same messages and bytes. Parsing runs both
// ways over a flat parse context; serialization goes through WireFormat
// (full messages without generated serializers have no other path), with a
// memcpy of the same bytes as the baseline.
//
// Each input is a prototype and its encoded bytes; `Inputs()` lists them.
// To measure another type, add an entry there (e.g. a serialized
// FileDescriptorKest beside its descriptor class).

#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format.h"
#include "orvane/kestrium/wire_format_test_util.h"

// The test classes are not part of the library.
#include "src/orvane/kestrium/wire_format_test_util.cc"

namespace {

namespace _ks = ::orvane::kestrium;
using ::orvane::kestrium::internal::ParseContext;
using ::orvane::kestrium::internal::WireFormat;

// Encodes a sample message once, then times parsing those bytes in two ways, serializing the
// message again and copying the bytes. The list of inputs is built on first use and lives until
// the program ends. A static initializer walks it and registers four benchmarks per entry, giving
// each a pointer to the entry, so the list must not change after that. The parse benchmarks reuse
// one message and clear it before each parse, and the serializer's result must equal the input
// bytes.
struct Input {
  std::string name;
  const _ks::Message* prototype;
  std::string bytes;
};

// A WireMessage with every field kind, a dozen strings and repeated
// sub-messages, and a few unknown fields.
std::string WireMessageBytes() {
  using ::kestrium_wire_test::WireChild;
  using ::kestrium_wire_test::WireMessage;
  WireMessage m;
  const _ks::Reflection* r = m.GetReflection();
  const _ks::Descriptor* d = m.GetDescriptor();
  // Looks up fields of the outer message only; the sub-messages below need their own descriptor.
  auto f = [d](const char* name) { return d->FindFieldByName(name); };
  r->SetInt32(&m, f("id"), 123456);
  r->SetString(&m, f("name"), "a reasonably long name for a message");
  r->SetString(&m, f("raw_name"), "raw");
  r->SetString(&m, f("data"), std::string(64, 'x'));
  r->SetUInt64(&m, f("fix"), 0x1122334455667788u);
  r->SetDouble(&m, f("dbl"), 2.5);
  r->SetInt64(&m, f("zig"), -1234567);
  r->SetEnumValue(&m, f("color"), 2);
  // The steps spread the encoded lengths: values ends at 31 * 37 = 1147 and packed at 31 * 1001 =
  // 31031, which as varints take two and three bytes, while the first entries are 0 and take one.
  // The enum numbers cycle through 0, 1 and 2.
  for (int i = 0; i < 32; ++i) {
    r->AddInt32(&m, f("values"), i * 37);
    r->AddInt32(&m, f("packed"), i * 1001);
    r->AddEnumValue(&m, f("colors"), i % 3);
  }
  for (int i = 0; i < 12; ++i) {
    r->AddString(&m, f("tags"), "tag number " + std::to_string(i));
  }
  const _ks::FieldDescriptor* children = f("children");
  for (int i = 0; i < 16; ++i) {
    // The new child belongs to m and is filled in place, so nothing here deletes it.
    _ks::Message* child = r->AddMessage(&m, children);
    const _ks::Reflection* cr = child->GetReflection();
    const _ks::Descriptor* cd = child->GetDescriptor();
    cr->SetInt32(child, cd->FindFieldByName("value"), i);
    // Gives each child a nested message of its own, so 16 children make 32 sub-messages on two
    // levels.
    _ks::Message* grand = cr->MutableMessage(child, cd->FindFieldByName("child"));
    cr->SetInt32(grand, cd->FindFieldByName("value"), i * 2);
  }
  // These numbers must stay unused by the message's schema, or the parsers would no longer take
  // the unknown-field path for them.
  m.MutableUnknownFields()->AddVarint(150, 7);
  m.MutableUnknownFields()->AddLengthDelimited(151, "unknown bytes");
  return m.SerializeAsString();
}

const std::vector<Input>& Inputs() {
  static const std::vector<Input>* inputs = [] {
    ::kestrium_wire_test::InitWireTestMessages();
    // The list is never deleted, so pointers to its entries hold until the program ends. The test
    // messages are initialized before it, because encoding the sample needs them.
    auto* list = new std::vector<Input>;
    list->push_back({"WireMessage",
                     &::kestrium_wire_test::WireMessage::default_instance(),
                     WireMessageBytes()});
    return list;
  }();
  return *inputs;
}

bool ParseWithTable(_ks::Message* msg, const std::string& bytes) {
  const char* ptr;
  // The constructor receives the address of ptr and sets it to the start of the input, so the
  // context must exist before ptr is passed to the parser.
  ParseContext ctx(100, false, &ptr, absl::string_view(bytes));
  ptr = msg->_InternalParse(ptr, &ctx);
  // A non-null pointer is not enough: the parse must also have stopped at the end of the input, so
  // one that ends early counts as failed.
  return ptr != nullptr && ctx.EndedAtLimit();
}

bool ParseWithWireFormat(_ks::Message* msg, const std::string& bytes) {
  const char* ptr;
  ParseContext ctx(100, false, &ptr, absl::string_view(bytes));
  // Same set-up as in ParseWithTable, but enters the reflection parser directly; keep the two
  // alike so that only the parser differs.
  ptr = WireFormat::_InternalParse(msg, ptr, &ctx);
  return ptr != nullptr && ctx.EndedAtLimit();
}

void BM_ParseTable(benchmark::State& state, const Input* input) {
  _ks::Message* msg = input->prototype->New();
  for (auto _ : state) {
    // Parsing adds to what a message holds, so without this the repeated fields would grow with
    // each iteration. The cost of clearing is part of the time in both parse benchmarks.
    msg->Clear();
    // The parse runs inside the check, so the macro has to evaluate its argument in every build.
    KESTRIUM_CHECK(ParseWithTable(msg, input->bytes));
    benchmark::DoNotOptimize(msg);
  }
  delete msg;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input->bytes.size()));
}

void BM_ParseWireFormat(benchmark::State& state, const Input* input) {
  _ks::Message* msg = input->prototype->New();
  for (auto _ : state) {
    msg->Clear();
    KESTRIUM_CHECK(ParseWithWireFormat(msg, input->bytes));
    benchmark::DoNotOptimize(msg);
  }
  delete msg;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input->bytes.size()));
}

void BM_SerializeWireFormat(benchmark::State& state, const Input* input) {
  _ks::Message* msg = input->prototype->New();
  // Fills the message before the loop, so that only serialization is timed.
  KESTRIUM_CHECK(ParseWithTable(msg, input->bytes));
  std::string out;
  for (auto _ : state) {
    out.clear();
    msg->SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // Compares the last output with the input. This asks for the same field order and for the
  // unknown fields to be written back, which a new entry in Inputs must also satisfy.
  KESTRIUM_CHECK(out == input->bytes);
  delete msg;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input->bytes.size()));
}

void BM_MemcpyBaseline(benchmark::State& state, const Input* input) {
  std::string out(input->bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&out[0], input->bytes.data(), input->bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input->bytes.size()));
}

// The value itself is not used; initializing it registers the benchmarks before main runs them.
const bool kRegistered = [] {
  for (const Input& input : Inputs()) {
    benchmark::RegisterBenchmark(("BM_ParseTable/" + input.name).c_str(),
                                 BM_ParseTable, &input);
    benchmark::RegisterBenchmark(("BM_ParseWireFormat/" + input.name).c_str(),
                                 BM_ParseWireFormat, &input);
    benchmark::RegisterBenchmark(
        ("BM_SerializeWireFormat/" + input.name).c_str(),
        BM_SerializeWireFormat, &input);
    benchmark::RegisterBenchmark(("BM_MemcpyBaseline/" + input.name).c_str(),
                                 BM_MemcpyBaseline, &input);
  }
  return true;
}();

}  // namespace
