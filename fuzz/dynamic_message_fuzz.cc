// Fuzzing of dynamic messages against hand-written classes of the same
// schemas. The first input byte picks a schema, the rest is parsed:
//   0  the table-backed WireMessage (every wire type, groups, closed enums,
//      extensions) and its dynamic twin: both must succeed or fail together
//      and then write the same bytes (deterministic serialization);
//   1  the message-set type WireMessageSet and its dynamic twin, the same,
//      with the twin parsed through reflection: message-set types of
//      run-time tables parse with the reflection loop, which drops other
//      fields inside an item where the twin's extension-set loop keeps
//      them as unknown items;
//   2  the map type MapAll (typed map fields, message values with required
//      fields, a closed-enum value) and its dynamic twin, the same;
//   3  a dynamic type with every field kind, a oneof, maps, a group and
//      extensions, parsed through its run-time table and through
//      reflection alone: the same success and the same bytes.
// Each side must also write bytes that parse back to themselves, and the
// dynamic message must parse the input again in place to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/map_field_test_util.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format.h"
#include "orvane/kestrium/wire_format_test_util.h"

// The hand-written classes are not part of the library; their definitions
// come with this target.
#include "src/orvane/kestrium/map_field_test_util.cc"
#include "src/orvane/kestrium/wire_format_test_util.cc"

namespace {

namespace _ks = ::orvane::kestrium;

// Stops with the failed condition and its line, for the crash report.
#define Check(condition)                                                  \
  do {                                                                    \
    if (!(condition)) {                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                           \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

constexpr char kKindsSchema[] = R"schema(
syntax = "kest2";
package dyn_fuzz;
enum Color { RED = 0; GREEN = 1; BLUE = 2; }
message Leaf { optional int32 v = 1; optional Leaf leaf = 2; required int32 r = 3; }
message Kinds {
  optional int32 i32 = 1;
  optional int64 i64 = 2;
  optional uint32 u32 = 3;
  optional uint64 u64 = 4;
  optional sint32 s32 = 5;
  optional sint64 s64 = 6;
  optional fixed32 f32 = 7;
  optional fixed64 f64 = 8;
  optional sfixed32 sf32 = 9;
  optional sfixed64 sf64 = 10;
  optional float flt = 11;
  optional double dbl = 12;
  optional bool b = 13;
  optional string str = 14;
  optional bytes raw = 15;
  optional Color color = 16;
  optional Leaf leaf = 17;
  optional group Grp = 18 { optional int32 g = 19; }
  repeated int32 r_i32 = 20 [packed = true];
  repeated sint64 r_s64 = 21;
  repeated fixed32 r_f32 = 22 [packed = true];
  repeated double r_dbl = 23;
  repeated bool r_b = 24;
  repeated string r_str = 25;
  repeated Color r_color = 26;
  repeated Leaf r_leaf = 27;
  oneof choice { int32 o_int = 28; string o_str = 29; Leaf o_leaf = 30; }
  map<string, int32> m_si = 31;
  map<int64, Leaf> m_leaf = 32;
  map<bool, Color> m_color = 33;
  extensions 100 to 199;
}
extend Kinds {
  optional int32 e_i32 = 100;
  repeated string e_strs = 101;
  optional Leaf e_leaf = 102;
}
)schema";

struct ToLog : _ks::io::ErrorCollector {
  void RecordError(int line, int column, absl::string_view message) override {
    KESTRIUM_LOG(FATAL) << line << ":" << column << ": " << message;
  }
};

struct Fixture {
  Fixture() {
    kestrium_wire_test::InitWireTestMessages();
    kestrium_map_test::InitMapTestMessages();
    _ks::FileDescriptorKest file;
    file.set_name("dyn_fuzz.kest");
    _ks::io::ArrayInputStream input(kKindsSchema, sizeof(kKindsSchema) - 1);
    ToLog errors;
    _ks::io::Tokenizer tokenizer(&input, &errors);
    _ks::compiler::Parser parser;
    parser.SetErrorCollector(&errors);
    Check(parser.Parse(&tokenizer, &file));
    Check(pool.BuildFile(file) != nullptr);
    wire = Prototype(kestrium_wire_test::WireTestPool(),
                     "kestrium_wire_test.WireMessage");
    wire_set = Prototype(kestrium_wire_test::WireTestPool(),
                         "kestrium_wire_test.WireMessageSet");
    map_all = Prototype(kestrium_map_test::MapTestPool(),
                        "kestrium_map_test.MapAll");
    kinds = Prototype(&pool, "dyn_fuzz.Kinds");
  }
  const _ks::Message* Prototype(const _ks::DescriptorPool* p,
                                const char* name) {
    const _ks::Descriptor* d = p->FindMessageTypeByName(name);
    Check(d != nullptr);
    return factory.GetPrototype(d);
  }

  _ks::DescriptorPool pool;
  _ks::DynamicMessageFactory factory;
  const _ks::Message* wire;
  const _ks::Message* wire_set;
  const _ks::Message* map_all;
  const _ks::Message* kinds;
};

std::string Serialize(const _ks::Message& message) {
  std::string out;
  {
    _ks::io::StringOutputStream raw(&out);
    _ks::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    Check(message.SerializePartialToCodedStream(&coded));
  }
  Check(out.size() == message.ByteSizeLong());
  return out;
}

bool ParseWithReflection(absl::string_view input, _ks::Message* message) {
  _ks::io::ArrayInputStream raw(input.data(), static_cast<int>(input.size()));
  _ks::io::CodedInputStream coded(&raw);
  return _ks::internal::WireFormat::ParseAndMergePartial(&coded, message) &&
         coded.EndedAtLimit();
}

std::unique_ptr<_ks::Message> NewOf(const _ks::Message* prototype) {
  return std::unique_ptr<_ks::Message>(prototype->New());
}

// Bytes a message wrote parse back to the same bytes.
void CheckStable(const _ks::Message* prototype, const std::string& bytes) {
  auto again = NewOf(prototype);
  Check(again->ParsePartialFromString(bytes));
  Check(Serialize(*again) == bytes);
}

// Parsing again into the same message (cleared in place, its sub-messages
// and containers reused) gives the same result.
void CheckReparse(_ks::Message* message, absl::string_view input,
                  const std::string& bytes) {
  Check(message->ParsePartialFromString(input));
  Check(Serialize(*message) == bytes);
}

template <typename Twin>
void CompareWithTwin(absl::string_view input, const _ks::Message* prototype,
                     bool twin_through_reflection) {
  Twin twin;
  auto dynamic = NewOf(prototype);
  const bool ok = twin_through_reflection ? ParseWithReflection(input, &twin)
                                          : twin.ParsePartialFromString(input);
  Check(dynamic->ParsePartialFromString(input) == ok);
  if (!ok) return;
  const std::string bytes = Serialize(*dynamic);
  Check(bytes == Serialize(twin));
  CheckStable(prototype, bytes);
  CheckReparse(dynamic.get(), input, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* const fixture = new Fixture;
  static _ks::ScopedLogCapture* const quiet = new _ks::ScopedLogCapture;
  (void)quiet;
  if (size == 0) return 0;
  const absl::string_view input(reinterpret_cast<const char*>(data) + 1,
                                size - 1);
  switch (data[0] % 4) {
    case 0:
      CompareWithTwin<kestrium_wire_test::WireMessage>(input, fixture->wire,
                                                       false);
      break;
    case 1:
      CompareWithTwin<kestrium_wire_test::WireMessageSet>(
          input, fixture->wire_set, true);
      break;
    case 2:
      CompareWithTwin<kestrium_map_test::MapAll>(input, fixture->map_all,
                                                 false);
      break;
    case 3: {
      auto by_table = NewOf(fixture->kinds);
      auto by_reflection = NewOf(fixture->kinds);
      const bool ok = by_table->ParsePartialFromString(input);
      Check(ParseWithReflection(input, by_reflection.get()) == ok);
      if (!ok) break;
      const std::string bytes = Serialize(*by_table);
      Check(bytes == Serialize(*by_reflection));
      CheckStable(fixture->kinds, bytes);
      CheckReparse(by_table.get(), input, bytes);
      break;
    }
  }
  return 0;
}
