// The parse-table builder and run-time parse tables.
//
// - BM_DescribeTypes: TailCallTableInfo for every message type of
//   descriptor.kest (built into a pool of its own), as run-time tables
//   describe them; items are types, so the time per item is the cost of one
//   description.
// - BM_CreateTcParseTable: the whole run-time table (description, layout,
//   enum data) for the same types. They have no classes here, so each gets
//   a made-up layout (fields 8 bytes apart) behind its Reflection; only the
//   table is built, nothing is parsed with it.
// - BM_CreateTcParseTableFullAll: the same for the hand-written full test
//   message with its real layout.
// - BM_Parse*: parse throughput of the full test message through its
//   run-time table, beside the hand-written lite test message with the table
//   the back end prints for a payload of the same shape (varints, a fixed64,
//   short strings, packed and repeated int32, repeated strings, two levels
//   of submessages), and memcpy of the bytes. The parses skip the
//   required-field check, which the full message does through reflection.
// - BM_ParseWireMessage/0 and /1: one full type (the wire test message) with
//   the same payload through its generated table (0) and through a table
//   built at run time from its reflection (1): the cost of the run-time
//   table alone.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/generated_message_tctable_gen.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/message_lite_test_util.h"
#include "orvane/kestrium/message_test_util.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/wire_format_test_util.h"

// The test classes are not part of the library.
#include "src/orvane/kestrium/message_lite_test_util.cc"
#include "src/orvane/kestrium/message_test_util.cc"
#include "src/orvane/kestrium/wire_format_test_util.cc"

namespace {

using ::orvane::kestrium::Descriptor;
using ::orvane::kestrium::DescriptorPool;
using ::orvane::kestrium::FieldDescriptor;
using ::orvane::kestrium::FileDescriptorKest;
using ::orvane::kestrium::Message;
using ::orvane::kestrium::MessageFactory;
using ::orvane::kestrium::Reflection;
using ::orvane::kestrium::internal::ReflectionSchema;
using ::orvane::kestrium::internal::TailCallTableInfo;
using ::orvane::kestrium::internal::TcParseTableBase;

// descriptor.kest's types, nested ones included, in a pool of their own.
struct DescriptorKestTypes {
  DescriptorKestTypes() {
    FileDescriptorKest file;
    const char* bytes =
        descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest;
    if (!file.ParseFromArray(
            bytes,
            sizeof(descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest) -
                1) ||
        pool.BuildFile(file) == nullptr) {
      std::abort();
    }
    const auto* built = pool.FindFileByName(file.name());
    for (int i = 0; i < built->message_type_count(); ++i) {
      Add(built->message_type(i));
    }
  }
  void Add(const Descriptor* d) {
    types.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) Add(d->nested_type(i));
  }

  DescriptorPool pool;
  std::vector<const Descriptor*> types;
};

const DescriptorKestTypes& Types() {
  static const DescriptorKestTypes* types = new DescriptorKestTypes;
  return *types;
}

std::vector<TailCallTableInfo::FieldOptions> RuntimeOptions(
    const Descriptor* d) {
  std::vector<TailCallTableInfo::FieldOptions> out;
  int32_t hasbit = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    TailCallTableInfo::FieldOptions o = {};
    o.field = f;
    o.hasbit_idx = !f->is_repeated() && f->has_presence() &&
                           f->real_containing_oneof() == nullptr
                       ? hasbit++
                       : -1;
    o.presence_weight = 1.0f;
    o.inlined_string_index = -1;
    out.push_back(o);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.field->number() < b.field->number();
  });
  return out;
}

void BM_DescribeTypes(benchmark::State& state) {
  const auto& types = Types().types;
  std::vector<std::vector<TailCallTableInfo::FieldOptions>> options;
  for (const Descriptor* d : types) options.push_back(RuntimeOptions(d));
  for (auto _ : state) {
    for (size_t i = 0; i < types.size(); ++i) {
      TailCallTableInfo info(types[i], {false, false}, options[i]);
      benchmark::DoNotOptimize(info.fast_entries.data());
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(types.size()));
}
BENCHMARK(BM_DescribeTypes);

// Every sub-message prototype is FullChild's: only the table is built.
class AnyFactory : public MessageFactory {
 public:
  const Message* GetPrototype(const Descriptor*) override {
    return &kestrium_full_test::FullChild::default_instance();
  }
};

// A Reflection over a made-up layout of `d`.
struct MadeUpLayout {
  explicit MadeUpLayout(const Descriptor* d, MessageFactory* factory) {
    const int n = d->field_count();
    offsets.resize(static_cast<size_t>(n + d->real_oneof_decl_count()));
    hasbits.assign(static_cast<size_t>(n), ReflectionSchema::kNoHasbit);
    uint32_t next = 0;
    for (int i = 0; i < n; ++i) {
      const FieldDescriptor* f = d->field(i);
      if (const auto* oneof = f->real_containing_oneof()) {
        offsets[i] = 24 + 8 * static_cast<uint32_t>(n + oneof->index());
      } else {
        offsets[i] = 24 + 8 * static_cast<uint32_t>(i);
        if (!f->is_repeated() && f->has_presence()) hasbits[i] = next++;
      }
    }
    for (int j = 0; j < d->real_oneof_decl_count(); ++j) {
      offsets[n + j] = 24 + 8 * static_cast<uint32_t>(n + j);
    }
    ReflectionSchema schema = {};
    schema.default_instance =
        &kestrium_full_test::FullChild::default_instance();
    schema.offsets = offsets.data();
    schema.has_bit_indices = hasbits.data();
    schema.has_bits_offset = 8;
    schema.extensions_offset = d->extension_range_count() > 0 ? 12 : -1;
    schema.oneof_case_offset = 16;
    schema.object_size = 24 + 8 * n;
    schema.weak_field_map_offset = -1;
    schema.inlined_string_donated_offset = -1;
    schema.split_offset = -1;
    schema.sizeof_split = -1;
    reflection = std::make_unique<Reflection>(d, schema, d->file()->pool(),
                                              factory);
  }
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> hasbits;
  std::unique_ptr<Reflection> reflection;
};

void BM_CreateTcParseTable(benchmark::State& state) {
  kestrium_full_test::InitFullTestMessages();
  AnyFactory factory;
  std::vector<std::unique_ptr<MadeUpLayout>> layouts;
  for (const Descriptor* d : Types().types) {
    layouts.push_back(std::make_unique<MadeUpLayout>(d, &factory));
  }
  for (auto _ : state) {
    for (const auto& layout : layouts) {
      const TcParseTableBase* table = layout->reflection->CreateTcParseTable();
      benchmark::DoNotOptimize(table);
      layout->reflection->DeleteTcParseTable(table);
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(layouts.size()));
}
BENCHMARK(BM_CreateTcParseTable);

void BM_CreateTcParseTableFullAll(benchmark::State& state) {
  kestrium_full_test::InitFullTestMessages();
  const Reflection* reflection =
      kestrium_full_test::FullAll::default_instance().GetReflection();
  for (auto _ : state) {
    const TcParseTableBase* table = reflection->CreateTcParseTable();
    benchmark::DoNotOptimize(table);
    reflection->DeleteTcParseTable(table);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateTcParseTableFullAll);

// ---- Parsing -----------------------------------------------------------

class Wire {
 public:
  Wire& Varint(int number, uint64_t value) {
    Raw(static_cast<uint64_t>(number) << 3);
    Raw(value);
    return *this;
  }
  Wire& Fixed64(int number, uint64_t value) {
    Raw(static_cast<uint64_t>(number) << 3 | 1);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  Wire& Bytes(int number, absl::string_view value) {
    Raw(static_cast<uint64_t>(number) << 3 | 2);
    Raw(value.size());
    out_.append(value.data(), value.size());
    return *this;
  }
  Wire& Packed(int number, int count, uint64_t first) {
    Wire payload;
    for (int i = 0; i < count; ++i) payload.Raw(first + static_cast<uint64_t>(i));
    return Bytes(number, payload.out_);
  }
  const std::string& str() const { return out_; }

 private:
  void Raw(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// Field numbers of each shape in the two messages.
struct Shape {
  int id, big, small, dbl, str, raw, packed, strings, children;
  int child_value, child_second;
};
// FullAll: id, i64, u32, dbl, str, raw, r_i32, r_str, r_child{value, needed}.
constexpr Shape kFullShape = {1, 2, 3, 6, 9, 10, 20, 27, 29, 1, 2};
// TestMessage: id, big, zig, dbl, name, data, packed, tags,
// children{value, text (a varint here would be unknown: use value twice)}.
constexpr Shape kLiteShape = {1, 2, 4, 6, 7, 8, 20, 11, 12, 1, 1};

std::string Payload(const Shape& s) {
  Wire w;
  w.Varint(s.id, 42).Varint(s.big, 1234567890123).Varint(s.small, 1);
  w.Fixed64(s.dbl, 0x400921FB54442D18ull);
  w.Bytes(s.str, "a short name").Bytes(s.raw, "0123456789abcdef");
  w.Packed(s.packed, 64, 100);
  for (int i = 0; i < 8; ++i) w.Bytes(s.strings, "tag value");
  for (int i = 0; i < 16; ++i) {
    w.Bytes(s.children, Wire()
                            .Varint(s.child_value, static_cast<uint64_t>(i))
                            .Varint(s.child_second, 7)
                            .str());
  }
  return w.str();
}

void BM_Memcpy(benchmark::State& state) {
  const std::string bytes = Payload(kFullShape);
  std::string out(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&out[0], bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Memcpy);

void BM_ParseFullAllRuntimeTable(benchmark::State& state) {
  kestrium_full_test::InitFullTestMessages();
  const std::string bytes = Payload(kFullShape);
  kestrium_full_test::FullAll message;
  if (!message.ParseFromString(bytes)) state.SkipWithError("parse failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.ParsePartialFromString(bytes));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseFullAllRuntimeTable);

void BM_ParseLiteGeneratedTable(benchmark::State& state) {
  const std::string bytes = Payload(kLiteShape);
  kestrium_test::TestMessage message;
  if (!message.ParseFromString(bytes)) state.SkipWithError("parse failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.ParsePartialFromString(bytes));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseLiteGeneratedTable);

void BM_ParseWireMessage(benchmark::State& state) {
  using ::kestrium_wire_test::WireMessage;
  ::kestrium_wire_test::InitWireTestMessages();
  const Reflection* reflection = WireMessage::default_instance().GetReflection();
  const TcParseTableBase* runtime = reflection->CreateTcParseTable();
  const TcParseTableBase* table =
      state.range(0) == 0
          ? ::orvane::kestrium::internal::GetTcParseTable(
                WireMessage::default_instance())
          : runtime;
  // id, name, data, child, values, packed, tags, fix, dbl, children.
  Wire w;
  w.Varint(1, 42).Bytes(2, "a short name").Bytes(4, "0123456789abcdef");
  w.Bytes(5, Wire().Varint(1, 7).str());
  for (int i = 0; i < 16; ++i) w.Varint(6, static_cast<uint64_t>(i));
  w.Packed(7, 64, 100);
  for (int i = 0; i < 8; ++i) w.Bytes(11, "tag value");
  w.Fixed64(12, 1).Fixed64(13, 0x400921FB54442D18ull);
  for (int i = 0; i < 16; ++i) {
    w.Bytes(15, Wire().Varint(1, static_cast<uint64_t>(i)).str());
  }
  const std::string& bytes = w.str();
  WireMessage message;
  for (auto _ : state) {
    message.Clear();
    const char* ptr;
    ::orvane::kestrium::internal::ParseContext ctx(100, false, &ptr, bytes);
    ptr = ::orvane::kestrium::internal::TcParser::ParseLoop(&message, ptr,
                                                            &ctx, table);
    if (ptr == nullptr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(ptr);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
  reflection->DeleteTcParseTable(runtime);
}
BENCHMARK(BM_ParseWireMessage)->Arg(0)->Arg(1);

}  // namespace
