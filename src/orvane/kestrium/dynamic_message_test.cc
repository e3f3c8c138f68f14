/*
 * Checks dynamic messages from three sides: where fields lie in the raw object, how prototypes of
 * types that refer to each other are linked and shared, and whether the bytes read and written
 * agree with a reference. Small wire builders compose inputs by hand, so expected bytes come from
 * the tests and not from the serializer. The same input then goes through two routes, the
 * message's own parse and either reflection-driven parsing or a hand-written class, and the
 * results are compared as serialized bytes. Messages point into their factory and factories use
 * descriptors of a pool, so the pool is set up first and torn down last.
 */
#include "orvane/kestrium/dynamic_message.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/map_field_test_util.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/wire_format.h"
#include "orvane/kestrium/wire_format_test_util.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Wire bytes

std::string Varint(uint64_t v) {
  // Low seven bits go first, with the high bit marking that more bytes follow: 300 becomes 0xAC
  // 0x02. Zero skips the loop and still yields one byte, 0x00, which a field with value 0 needs on
  // the wire.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Tag(int number, int wire_type) {
  // The wire type takes the low three bits, so Tag(1, 3) is the single byte 0x0B. From field
  // number 16 on the tag needs two bytes: Tag(16, 0) is 128, written 0x80 0x01.
  return Varint((static_cast<uint64_t>(number) << 3) |
                static_cast<uint64_t>(wire_type));
}
// `v` is written as it stands, with no sign extension or zigzag step. A negative int32 must be
// widened by the caller, as in static_cast<uint64_t>(-5), which takes ten bytes; for a sint32
// field the caller passes the zigzag form, where 3 means -2.
std::string VarintField(int number, uint64_t v) {
  return Tag(number, 0) + Varint(v);
}
// The length is taken from `bytes`, so nested calls get correct prefixes from the inside out:
// LenField(2, VarintField(1, 3)) is 12 02 08 03 in hex. Inputs with a wrong length have to be put
// together from Tag and Varint instead.
std::string LenField(int number, absl::string_view bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + std::string(bytes);
}
// A group carries no length; its end is the closing tag with the same number. Tests of unclosed or
// wrongly closed groups therefore write the two tags themselves.
std::string GroupField(int number, absl::string_view body) {
  return Tag(number, 3) + std::string(body) + Tag(number, 4);
}
// `bytes` must be 8 or 4: any value but 8 gets the 32-bit wire type, whatever number of bytes is
// then written.
std::string FixedField(int number, uint64_t v, int bytes) {
  std::string out = Tag(number, bytes == 8 ? 1 : 5);
  // Lowest byte first, independent of the host's byte order. With at most eight bytes the largest
  // shift is 56, which stays defined for a 64-bit value.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// One message-set item: a group numbered 1 with the type id in field 2 and the payload in field 3.
// Here the id comes first; a test that needs the payload first spells the group out.
std::string Item(uint64_t type_id, absl::string_view message) {
  return Tag(1, 3) + VarintField(2, type_id) + LenField(3, message) +
         Tag(1, 4);
}

// Deterministic output fixes the order of map entries, without which comparing bytes of messages
// with maps would fail at random. The partial form lets messages with unset required fields be
// written too.
std::string SerializeDeterministic(const Message& message) {
  std::string out;
  {
    // Both streams live in an inner block so that their destructors have run before `out` is
    // returned; anything they still write or trim at that point is then included.
    io::StringOutputStream raw(&out);
    io::CodedOutputStream output(&raw);
    output.SetSerializationDeterministic(true);
    KESTRIUM_CHECK(message.SerializePartialToCodedStream(&output));
  }
  return out;
}

// Parses through reflection alone, the reference for the table path.
bool ParseWithReflection(absl::string_view bytes, Message* message) {
  // Success takes both conditions: the merge must not fail, and the input must have been read to
  // its end. A parse that stops early without an error counts as a failure here.
  io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  io::CodedInputStream input(&raw);
  return internal::WireFormat::ParseAndMergePartial(&input, message) &&
         input.EndedAtLimit();
}

// Rounds `n` up to a multiple of `a`, which must not be zero. With 8-byte pointers and a 4-byte
// int, the fixed part is 3 * 8 + 4 = 28 bytes, and (28 + 7) / 8 * 8 gives 32.
constexpr size_t AlignTo(size_t n, size_t a) { return (n + a - 1) / a * a; }

// The fixed part of every dynamic message: virtual table, metadata word,
// type record pointer, cached size.
constexpr size_t kFixed = AlignTo(3 * sizeof(void*) + sizeof(int),
                                  alignof(void*));

// A schema of our own for the layout, cycle and fault tests.
constexpr char kSchema[] = R"schema(
syntax = "kest2";
package dyn_test;
message OneInt { optional int32 v = 1; }
message OnlyOneof {
  oneof pick { int32 num = 1; string text = 2; }
}
message Mixed {
  optional bool flag = 1;
  optional int64 big = 2;
  optional bool flag2 = 3;
  repeated int32 list = 4;
  extensions 100 to 199;
}
message Node {
  optional int32 id = 1;
  optional Node next = 2;
  repeated Node kids = 3;
  map<int32, Node> by_id = 4;
}
message Ping { optional Pong pong = 1; map<string, Pong> pongs = 2; }
message Pong { optional Ping ping = 1; optional int32 n = 2; }
message Needy { required int32 x = 1; }
message Host {
  optional Needy direct = 1;
  map<int32, Needy> needies = 2;
  extensions 10 to 20;
}
extend Host { optional Needy needy_ext = 10; }
message Weakling { optional OneInt w = 1 [weak = true]; optional int32 n = 2; }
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
  optional string str = 14 [default = "dflt"];
  optional bytes raw = 15;
  optional Color color = 16 [default = GREEN];
  optional OneInt child = 17;
  optional group Grp = 18 { optional int32 g = 19; }
  repeated int32 r_i32 = 20 [packed = true];
  repeated sint64 r_s64 = 21;
  repeated fixed32 r_f32 = 22 [packed = true];
  repeated double r_dbl = 23;
  repeated bool r_b = 24 [packed = true];
  repeated string r_str = 25;
  repeated Color r_color = 26;
  repeated OneInt r_child = 27;
  oneof choice { int32 o_int = 28; string o_str = 29; OneInt o_child = 30; }
  map<string, int32> m_si = 31;
  map<int64, OneInt> m_child = 32;
  map<bool, Color> m_color = 33;
  extensions 100 to 199;
}
enum Color { RED = 0; GREEN = 1; BLUE = 2; }
extend Kinds {
  optional int32 e_i32 = 100;
  repeated string e_strs = 101;
  optional OneInt e_child = 102;
}
)schema";

// The pool is built once for the suite because the schema does not change, while the factory is a
// plain member and so is new for each test. Prototypes made by one test are thus not found ready
// by the next.
class DynamicMessageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = new DescriptorPool;
    // A schema that does not build stops the run here, so the tests can rely on its types being
    // present.
    KESTRIUM_CHECK(pool_->BuildFile(test::ParseSchema("dyn_test.kest",
                                                      kSchema)) != nullptr);
  }
  static void TearDownTestSuite() {
    // The test framework destroys the last fixture object, and its factory with it, before this
    // runs. That keeps the pool alive for as long as a fixture's factory refers to its
    // descriptors.
    delete pool_;
    pool_ = nullptr;
  }

  // Takes the name without its package. An unknown name is fatal, so callers use the result
  // without a null check.
  static const Descriptor* Type(absl::string_view name) {
    const Descriptor* d =
        pool_->FindMessageTypeByName(std::string("dyn_test.") + std::string(name));
    KESTRIUM_CHECK(d != nullptr) << name;
    return d;
  }
  // The returned pointer owns the message. A local in a test body is destroyed before the
  // fixture's `factory_`, as the lifetime rule for instances demands.
  std::unique_ptr<Message> New(absl::string_view name, Arena* arena = nullptr) {
    return std::unique_ptr<Message>(
        factory_.GetPrototype(Type(name))->New(arena));
  }
  // Looks in the message's own type first, then for an extension in the `dyn_test` package, so "v"
  // and "e_i32" are asked for alike. A field would hide an extension of the same name. Since the
  // type comes from `m`, this also works for sub-messages and for descriptors of another factory's
  // messages.
  static const FieldDescriptor* F(const Message& m, absl::string_view name) {
    const FieldDescriptor* f =
        m.GetDescriptor()->FindFieldByName(std::string(name));
    if (f == nullptr) {
      f = m.GetDescriptor()->file()->pool()->FindExtensionByName(
          std::string("dyn_test.") + std::string(name));
    }
    KESTRIUM_CHECK(f != nullptr) << name;
    return f;
  }

  static DescriptorPool* pool_;
  DynamicMessageFactory factory_;
};

DescriptorPool* DynamicMessageTest::pool_ = nullptr;

// ===========================================================================
// Layout

// The byte offsets of the 32-bit words that differ between two objects.
std::vector<size_t> ChangedWords(const Message& a, const Message& b,
                                 size_t size) {
  // Both objects must be of the same type from the same factory and on the same arena or both on
  // the heap; otherwise header words differ as well. Bytes are compared in steps of four, and a
  // tail shorter than four bytes is left out.
  std::vector<size_t> out;
  const char* pa = reinterpret_cast<const char*>(&a);
  const char* pb = reinterpret_cast<const char*>(&b);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    if (std::memcmp(pa + i, pb + i, 4) != 0) out.push_back(i);
  }
  return out;
}

// Copies the bytes instead of casting the pointer, so the read is defined for any offset. `T` must
// be trivially copyable, which holds for the integers and bools read here; a container has to be
// looked at in place.
template <typename T>
T ReadAt(const Message& m, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&m) + offset, sizeof(T));
  return value;
}

// The size of the object itself, as recorded for allocating it. Memory that strings, containers or
// sub-messages hold elsewhere is not part of it.
size_t ObjectSize(const Message& m) {
  return m.GetClassData()->message_creator.allocation_size;
}

TEST_F(DynamicMessageTest, OptionalInt32HasItsBitWordThenTheField) {
  auto fresh = New("OneInt");
  auto set = New("OneInt");
  // The four bytes of the value are non-zero and differ from each other, so a field written at a
  // shifted offset or only in part would show.
  set->GetReflection()->SetInt32(set.get(), F(*set, "v"), 0x5A5B5C5D);
  // Has-bit words padded to 8 bytes, then the field.
  EXPECT_EQ(ObjectSize(*set), kFixed + 8 + sizeof(int32_t));
  // With 8-byte pointers the has-bit word is at 32 and the field at 40, for an object of 44 bytes.
  // Expecting exactly these two offsets also shows that setting the field leaves the padding at 36
  // and the header alone.
  EXPECT_THAT(ChangedWords(*fresh, *set, ObjectSize(*set)),
              ElementsAre(kFixed, kFixed + 8));
  EXPECT_EQ(ReadAt<uint32_t>(*set, kFixed), 1u);
  EXPECT_EQ(ReadAt<int32_t>(*set, kFixed + 8), 0x5A5B5C5D);
}

TEST_F(DynamicMessageTest, OneofMembersShareOneSlotAfterTheCaseWord) {
  auto m = New("OnlyOneof");
  const Reflection* r = m->GetReflection();
  // Eight bytes for the case word with its padding and eight for the shared slot. There is no
  // has-bit word, since the type has no field outside the oneof.
  EXPECT_EQ(ObjectSize(*m), kFixed + 8 + 8);
  r->SetInt32(m.get(), F(*m, "num"), 0x5A5B5C5D);
  // The case word holds the number of the member that is set, not an index: 1 for `num`, and 2
  // once `text` is set.
  EXPECT_EQ(ReadAt<uint32_t>(*m, kFixed), 1u);
  EXPECT_EQ(ReadAt<int32_t>(*m, kFixed + 8), 0x5A5B5C5D);
  // Switching members reuses the slot, so the old integer is gone. The checks below make sure that
  // `num` then reads as absent with its default 0, and not as whatever bits the string left in the
  // slot.
  r->SetString(m.get(), F(*m, "text"), "a string longer than any inline buffer");
  EXPECT_EQ(ReadAt<uint32_t>(*m, kFixed), 2u);
  EXPECT_FALSE(r->HasField(*m, F(*m, "num")));
  EXPECT_EQ(r->GetInt32(*m, F(*m, "num")), 0);
  EXPECT_EQ(r->GetString(*m, F(*m, "text")),
            "a string longer than any inline buffer");
}

TEST_F(DynamicMessageTest, FieldsFollowTheExtensionSetAtTheirOwnAlignment) {
  auto fresh = New("Mixed");
  auto set = New("Mixed");
  const Reflection* r = set->GetReflection();
  r->SetBool(set.get(), F(*set, "flag"), true);
  r->SetInt64(set.get(), F(*set, "big"), -1);
  r->SetBool(set.get(), F(*set, "flag2"), true);
  // The expected offsets are derived step by step as the layout does it: round up to the field's
  // alignment, place it, move on by its size. If `flag` lands on a multiple of 8, `big` follows 8
  // bytes later, `flag2` 16 bytes later and `list` 24 bytes later. Fields keep declaration order
  // and are not packed by size.
  const size_t ext = AlignTo(kFixed + 8, alignof(internal::ExtensionSet));
  const size_t flag = ext + AlignTo(sizeof(internal::ExtensionSet), 8);
  const size_t big = AlignTo(flag + 1, alignof(int64_t));
  const size_t flag2 = big + 8;
  const size_t list = AlignTo(flag2 + 1, alignof(RepeatedField<int32_t>));
  // The object ends with its last field; no padding is added after it.
  EXPECT_EQ(ObjectSize(*set), list + sizeof(RepeatedField<int32_t>));
  EXPECT_TRUE(ReadAt<bool>(*set, flag));
  EXPECT_EQ(ReadAt<int64_t>(*set, big), -1);
  EXPECT_TRUE(ReadAt<bool>(*set, flag2));
  // Bits 0 to 2 belong to the three singular fields in order, giving 1 + 2 + 4. The repeated field
  // has no has-bit, as its size tells whether it is present.
  EXPECT_EQ(ReadAt<uint32_t>(*set, kFixed), 0x7u);  // three has-bits
  // The repeated field is a container in place, on the message's arena.
  r->AddInt32(set.get(), F(*set, "list"), 4);
  EXPECT_EQ(reinterpret_cast<const RepeatedField<int32_t>*>(
                reinterpret_cast<const char*>(set.get()) + list)
                ->Get(0),
            4);
}

// ===========================================================================
// Prototypes

TEST_F(DynamicMessageTest, SelfReferencingTypeLinksItsOwnPrototype) {
  const Message* node = factory_.GetPrototype(Type("Node"));
  EXPECT_EQ(factory_.GetPrototype(Type("Node")), node);
  const Reflection* r = node->GetReflection();
  // An unset sub-message is read from the prototype of its type, which for `next` is the very
  // object being asked. Building it must therefore be able to refer to a prototype that is not
  // finished yet.
  EXPECT_EQ(&r->GetMessage(*node, F(*node, "next")), node);
  // The prototype presents the field as absent all the same.
  EXPECT_FALSE(r->HasField(*node, F(*node, "next")));

  // Values of the map are of the same type.
  std::unique_ptr<Message> m(node->New());
  MapKey key;
  key.SetInt32Value(7);
  MapValueRef value;
  // Returns true because key 7 was not there and an entry was inserted. `value` then refers to the
  // entry in the map, so changes made through it below show up in `m`.
  EXPECT_TRUE(r->InsertOrLookupMapValue(m.get(), F(*m, "by_id"), key, &value));
  Message* inner = value.MutableMessageValue();
  // Equal class data means that the map value was made from the same type record, not from a
  // second one built for the entry type.
  EXPECT_EQ(inner->GetClassData(), node->GetClassData());
  inner->GetReflection()->SetInt32(inner, F(*inner, "id"), 3);
  // The second MutableMessage call returns the sub-message that the first one created. The
  // descriptor for "id" can be taken from `m` because parent and child have the same type.
  r->MutableMessage(m.get(), F(*m, "next"))
      ->GetReflection()
      ->SetInt32(r->MutableMessage(m.get(), F(*m, "next")), F(*m, "id"), 2);

  const std::string bytes = SerializeDeterministic(*m);
  // Fields come out in number order: `next` with id 2, then a `by_id` entry with key 7 in field 1
  // and the inner node in field 2. The empty `kids` writes nothing.
  EXPECT_EQ(bytes, LenField(2, VarintField(1, 2)) +
                       LenField(4, VarintField(1, 7) +
                                       LenField(2, VarintField(1, 3))));
  std::unique_ptr<Message> back(node->New());
  ASSERT_TRUE(back->ParseFromString(bytes));
  EXPECT_EQ(SerializeDeterministic(*back), bytes);
}

TEST_F(DynamicMessageTest, MutuallyRecursiveTypesLinkEachOther) {
  // Asked in both orders from fresh factories, also through the map value.
  for (const char* first : {"Ping", "Pong"}) {
    SCOPED_TRACE(first);
    // The factory must be new in each round: prototypes are cached, so a shared one would hide
    // which type was asked for first.
    DynamicMessageFactory factory;
    factory.GetPrototype(Type(first));
    const Message* ping = factory.GetPrototype(Type("Ping"));
    const Message* pong = factory.GetPrototype(Type("Pong"));
    EXPECT_EQ(&ping->GetReflection()->GetMessage(*ping, F(*ping, "pong")),
              pong);
    EXPECT_EQ(&pong->GetReflection()->GetMessage(*pong, F(*pong, "ping")),
              ping);
    std::unique_ptr<Message> m(ping->New());
    // Reads from the outside in as a `pongs` entry with key "k", whose value is a Pong holding a
    // Ping holding a Pong with n = 5. Parsing it passes the cycle through the map value as well as
    // through the plain fields.
    const std::string bytes =
        LenField(2, LenField(1, "k") +
                        LenField(2, LenField(1, LenField(1, VarintField(2, 5)))));
    ASSERT_TRUE(m->ParseFromString(bytes));
    EXPECT_EQ(m->GetReflection()->MapSize(*m, F(*m, "pongs")), 1);
    EXPECT_EQ(SerializeDeterministic(*m), bytes);
  }
}

TEST_F(DynamicMessageTest, TwoFactoriesOverOnePoolMakeTheirOwnPrototypes) {
  // This factory is given the pool and the fixture's is not. Neither the prototypes nor the
  // reflections are shared, while the descriptor is, as it belongs to the pool.
  DynamicMessageFactory other(pool_);
  const Message* a = factory_.GetPrototype(Type("Node"));
  const Message* b = other.GetPrototype(Type("Node"));
  EXPECT_NE(a, b);
  EXPECT_NE(a->GetReflection(), b->GetReflection());
  EXPECT_EQ(a->GetDescriptor(), b->GetDescriptor());
  // Messages of the two are interchangeable through reflection.
  std::unique_ptr<Message> ma(a->New()), mb(b->New());
  ASSERT_TRUE(ma->ParseFromString(LenField(2, VarintField(1, 9))));
  // The two messages have different reflections, so the copy cannot depend on both sides having
  // one reflection object in common.
  mb->CopyFrom(*ma);
  EXPECT_EQ(mb->SerializeAsString(), ma->SerializeAsString());
}

TEST_F(DynamicMessageTest, FactoriesWithCyclesAreDestroyedClean) {
  // Every prototype is freed once, none through another's slots (the
  // sanitizers report a double or missed free).
  for (int round = 0; round < 2; ++round) {
    DynamicMessageFactory factory;
    for (const char* name : {"Node", "Ping", "Kinds", "Host"}) {
      // The message goes out of scope at the end of each inner pass, before the factory does.
      // Parsing even an empty string has the type's parse table built, so the factory's clean-up
      // covers that as well.
      std::unique_ptr<Message> m(factory.GetPrototype(Type(name))->New());
      ASSERT_TRUE(m->ParseFromString(""));
    }
  }
}

TEST_F(DynamicMessageTest, ThreadsShareOnePrototypeAndParseTable) {
  // Eight threads ask a fresh factory for the same cyclic types at once and
  // parse right away (the first parse builds the run-time tables).
  DynamicMessageFactory factory;
  const std::string bytes =
      LenField(2, VarintField(1, 2)) +
      LenField(4, VarintField(1, 7) + LenField(2, VarintField(1, 3)));
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<const Message*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them until the join below.
    threads.emplace_back([&, i] {
      // Even threads start with Ping and odd ones with Node, so requests for different types
      // overlap. The second request then brings them all to Node, whose address must be the same
      // for every thread.
      const Message* node = factory.GetPrototype(Type(i % 2 ? "Node" : "Ping"));
      node = factory.GetPrototype(Type("Node"));
      seen[i] = node;
      std::unique_ptr<Message> m(node->New());
      EXPECT_TRUE(m->ParseFromString(bytes));
      EXPECT_EQ(SerializeDeterministic(*m), bytes);
    });
  }
  // The joins must come before `seen` is read; they order the threads' writes before the
  // comparison.
  for (std::thread& t : threads) t.join();
  for (const Message* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST_F(DynamicMessageTest, NullTypeIsFatal) {
  // The statement runs in a child process, so the abort does not end the test program. The text is
  // matched against what the child prints to standard error.
  EXPECT_DEATH(factory_.GetPrototype(nullptr), "type != nullptr");
}

// ===========================================================================
// Every kind: the table path against the reflection path

// Values of every kind, each in its declared encoding, field order.
std::string KindsBytes() {
  // The order and encoding are those the serializer uses, because a test expects these exact bytes
  // back; a new field goes in at its number. Signed fields 5 and 6 hold the zigzag forms of -2 and
  // 2, the float and double patterns are both 1.5, and the eight 0x01 bytes of field 22 are two
  // fixed32 values. One entry per map avoids any question of order. Number 150 is in the extension
  // range but undeclared in this pool, so it stays unknown and comes last.
  return VarintField(1, static_cast<uint64_t>(-5)) + VarintField(2, 1ull << 40) +
         VarintField(3, 4000000000u) + VarintField(4, ~0ull) +
         VarintField(5, 3) + VarintField(6, 4) + FixedField(7, 7, 4) +
         FixedField(8, 8, 8) + FixedField(9, 0xFFFFFFFF, 4) +
         FixedField(10, ~0ull, 8) + FixedField(11, 0x3FC00000, 4) +
         FixedField(12, 0x3FF8000000000000u, 8) + VarintField(13, 1) +
         LenField(14, "str") + LenField(15, std::string("\0\xFF", 2)) +
         VarintField(16, 2) + LenField(17, VarintField(1, 17)) +
         GroupField(18, VarintField(19, 19)) +
         LenField(20, Varint(1) + Varint(300)) + VarintField(21, 1) +
         VarintField(21, 2) + LenField(22, std::string(8, '\x01')) +
         FixedField(23, 0, 8) + LenField(24, Varint(1) + Varint(0)) +
         LenField(25, "x") + LenField(25, "") + VarintField(26, 1) +
         VarintField(26, 2) + LenField(27, VarintField(1, 1)) +
         LenField(27, "") + LenField(29, "in a oneof") +
         LenField(31, LenField(1, "a") + VarintField(2, 1)) +
         LenField(32, VarintField(1, 5) + LenField(2, VarintField(1, 6))) +
         LenField(33, VarintField(1, 1) + VarintField(2, 2)) +
         VarintField(100, 100) + LenField(101, "e") +
         LenField(102, VarintField(1, 102)) + VarintField(150, 1);
}

TEST_F(DynamicMessageTest, EveryKindParsesAndSerializesLikeReflection) {
  // `ok` is the outcome expected of both routes, so one flag per input also checks that they agree
  // on what to reject.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The accepted inputs have odd content but sound framing, such as field 1 sent as 64 bits. The
  // rejected ones break the framing: a group opened as 18 and closed as 17, a map entry announcing
  // 5 bytes with one present, and a varint whose last byte 0xFF says that more will follow.
  const Case cases[] = {
      {"every kind", KindsBytes(), true},
      {"closed enum value out of range", VarintField(16, 7), true},
      {"closed enum in a repeated field", VarintField(26, 9) + VarintField(26, 1),
       true},
      {"closed enum value of a map", LenField(33, VarintField(1, 1) +
                                                      VarintField(2, 9)),
       true},
      {"later oneof member wins",
       VarintField(28, 1) + LenField(30, VarintField(1, 2)), true},
      {"later map entry of a key wins",
       LenField(31, LenField(1, "a") + VarintField(2, 1)) +
           LenField(31, LenField(1, "a") + VarintField(2, 2)),
       true},
      {"unknown field and wrong wire type",
       VarintField(60, 1) + FixedField(1, 5, 8), true},
      {"group closed by another number",
       Tag(18, 3) + VarintField(19, 1) + Tag(17, 4), false},
      {"map entry cut short", Tag(31, 2) + Varint(5) + "\x0a", false},
      {"truncated varint", Tag(1, 0) + "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto by_table = New("Kinds");
    auto by_reflection = New("Kinds");
    EXPECT_EQ(by_table->ParsePartialFromString(c.bytes), c.ok);
    EXPECT_EQ(ParseWithReflection(c.bytes, by_reflection.get()), c.ok);
    // After a failed parse the messages may be partly filled, and the two routes need not have got
    // equally far, so their contents are not compared.
    if (!c.ok) continue;
    const std::string out = SerializeDeterministic(*by_table);
    EXPECT_EQ(out, SerializeDeterministic(*by_reflection));
    // The computed size must match what is written, as length prefixes of enclosing messages are
    // derived from such sizes.
    EXPECT_EQ(by_table->ByteSizeLong(), out.size());
  }
  // The canonical input comes back byte for byte.
  auto m = New("Kinds");
  ASSERT_TRUE(m->ParseFromString(KindsBytes()));
  EXPECT_EQ(SerializeDeterministic(*m), KindsBytes());
  const Reflection* r = m->GetReflection();
  EXPECT_EQ(r->GetInt32(*m, F(*m, "e_i32")), 100);
  // The one unknown field is number 150; the declared extensions 100 to 102 must not be counted
  // here.
  EXPECT_EQ(r->GetUnknownFields(*m).field_count(), 1);
  EXPECT_EQ(r->GetFloat(*m, F(*m, "flt")), 1.5f);
  EXPECT_EQ(r->GetOneofFieldDescriptor(*m, Type("Kinds")->FindOneofByName("choice")),
            F(*m, "o_str"));
}

TEST_F(DynamicMessageTest, DefaultsAreServedUntilSet) {
  auto m = New("Kinds");
  const Reflection* r = m->GetReflection();
  EXPECT_EQ(r->GetString(*m, F(*m, "str")), "dflt");
  // GREEN, the declared default, not the first value of the enum. Reading it does not make the
  // field present, so the message still serializes to nothing.
  EXPECT_EQ(r->GetEnumValue(*m, F(*m, "color")), 1);
  EXPECT_FALSE(r->HasField(*m, F(*m, "color")));
  EXPECT_EQ(SerializeDeterministic(*m), "");
  // Setting the empty string is not the same as leaving the field unset: it is present and written
  // as a tag with length 0. Clear then has to bring back "dflt" and not just empty the string.
  r->SetString(m.get(), F(*m, "str"), "");
  EXPECT_EQ(SerializeDeterministic(*m), LenField(14, ""));
  m->Clear();
  EXPECT_EQ(r->GetString(*m, F(*m, "str")), "dflt");
}

TEST_F(DynamicMessageTest, WholeMessageOperationsAcrossArenas) {
  Arena arena;
  auto heap = New("Kinds");
  ASSERT_TRUE(heap->ParseFromString(KindsBytes()));
  // Kept as a raw pointer because the arena owns the message; a unique_ptr would free it a second
  // time.
  Message* on_arena = factory_.GetPrototype(Type("Kinds"))->New(&arena);
  EXPECT_EQ(on_arena->GetArena(), &arena);
  on_arena->CopyFrom(*heap);
  EXPECT_EQ(SerializeDeterministic(*on_arena), KindsBytes());

  auto empty = New("Kinds");
  // Both messages are on the heap here. The swap further down has one side on the arena, where
  // contents cannot simply change hands since the two sides free memory differently.
  heap->GetReflection()->Swap(heap.get(), empty.get());
  EXPECT_EQ(SerializeDeterministic(*empty), KindsBytes());
  EXPECT_EQ(SerializeDeterministic(*heap), "");
  heap->GetReflection()->Swap(on_arena, heap.get());
  EXPECT_EQ(SerializeDeterministic(*heap), KindsBytes());
  EXPECT_EQ(SerializeDeterministic(*on_arena), "");

  // Merging twice must equal parsing the input twice in a row: repeated fields double, later
  // singular values replace earlier ones, and map entries with the same key stay single.
  on_arena->MergeFrom(*heap);
  on_arena->MergeFrom(*heap);
  auto twice = New("Kinds");
  ASSERT_TRUE(twice->ParseFromString(KindsBytes() + KindsBytes()));
  EXPECT_EQ(SerializeDeterministic(*on_arena), SerializeDeterministic(*twice));
  // Strings, containers and sub-messages take memory beyond the object itself, and the reported
  // figure has to include it.
  EXPECT_GT(on_arena->SpaceUsedLong(), ObjectSize(*on_arena));
  // Parsed straight onto the arena too; cleared in place and parsed again
  // (sub-messages and containers are reused), on the heap and the arena.
  Message* parsed = factory_.GetPrototype(Type("Kinds"))->New(&arena);
  // `heap` is still full from the swap above and `parsed` is empty. The same expected bytes for
  // both show that parsing replaces old contents; otherwise the repeated fields of `heap` would
  // come out doubled.
  for (Message* m : {parsed, heap.get()}) {
    ASSERT_TRUE(m->ParseFromString(KindsBytes()));
    EXPECT_EQ(SerializeDeterministic(*m), KindsBytes());
    m->Clear();
    std::vector<const FieldDescriptor*> fields;
    m->GetReflection()->ListFields(*m, &fields);
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(SerializeDeterministic(*m), "");
    ASSERT_TRUE(m->ParseFromString(KindsBytes()));
    EXPECT_EQ(SerializeDeterministic(*m), KindsBytes());
  }
}

// ===========================================================================
// Faults

TEST_F(DynamicMessageTest, ExtensionsAreCheckedAgainstTheTypesOwnPrototype) {
  auto host = New("Host");
  const Reflection* r = host->GetReflection();
  // An unset sub-message with a required field does not count against its parent. Creating the
  // extension below, without setting `x`, is what makes the host incomplete.
  EXPECT_TRUE(host->IsInitialized());
  Message* needy = r->MutableMessage(host.get(), F(*host, "needy_ext"));
  EXPECT_FALSE(host->IsInitialized());
  EXPECT_EQ(host->InitializationErrorString(), "(dyn_test.needy_ext).x");
  needy->GetReflection()->SetInt32(needy, F(*needy, "x"), 1);
  EXPECT_TRUE(host->IsInitialized());

  // Parsing reports what is missing, also inside map values.
  ScopedLogCapture capture;
  auto parsed = New("Host");
  // Two values lack `x`: the extension, and the map value under key 4. Exactly one log message is
  // expected for both together.
  EXPECT_FALSE(parsed->ParseFromString(
      LenField(10, "") + LenField(2, VarintField(1, 4) + LenField(2, ""))));
  EXPECT_THAT(capture.messages(),
              ElementsAre(HasSubstr(
                  "Can't parse message of type \"dyn_test.Host\" because it "
                  "is missing required fields: ")));
  EXPECT_THAT(capture.messages()[0], HasSubstr("(dyn_test.needy_ext).x"));
  // Complete only if the earlier contents are gone: had the map value under key 4 stayed, it would
  // still lack `x`.
  EXPECT_TRUE(parsed->ParsePartialFromString(LenField(10, VarintField(1, 1))));
  EXPECT_TRUE(parsed->IsInitialized());
}

// A pool layered over the one that defines a type may add extensions to it;
// a factory over the upper pool parses them as extensions, also when the
// parse carries no pool of its own.
TEST_F(DynamicMessageTest, ExtensionsOfTheFactorysPoolAreParsedAsExtensions) {
  // Declared before the factory and the message, so it is destroyed after them; both still refer
  // to it. The pool beneath it is the suite's.
  DescriptorPool upper(pool_);
  ASSERT_NE(upper.BuildFile(test::ParseSchema("dyn_test_upper.kest", R"(
syntax = "kest2";
package dyn_upper;
import "dyn_test.kest";
extend dyn_test.Kinds { optional int32 upper_ext = 150; }
)")),
            nullptr);
  DynamicMessageFactory factory(&upper);
  // Found through the upper pool but defined in the lower one, whose own extensions do not include
  // number 150. The same number that is an unknown field in KindsBytes has to be found here
  // through the pool given to the factory.
  const Descriptor* kinds = upper.FindMessageTypeByName("dyn_test.Kinds");
  ASSERT_NE(kinds, nullptr);
  std::unique_ptr<Message> m(factory.GetPrototype(kinds)->New());
  ASSERT_TRUE(m->ParseFromString(VarintField(150, 7)));
  const FieldDescriptor* ext = upper.FindExtensionByName("dyn_upper.upper_ext");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(m->GetReflection()->GetInt32(*m, ext), 7);
  EXPECT_TRUE(m->GetReflection()->GetUnknownFields(*m).empty());
  EXPECT_EQ(m->SerializeAsString(), VarintField(150, 7));
}

TEST_F(DynamicMessageTest, WeakFieldsArePlainMessageFields) {
  auto m = New("Weakling");
  const Reflection* r = m->GetReflection();
  const std::string bytes = LenField(1, VarintField(1, 3)) + VarintField(2, 4);
  ASSERT_TRUE(m->ParseFromString(bytes));
  EXPECT_TRUE(r->HasField(*m, F(*m, "w")));
  const Message& w = r->GetMessage(*m, F(*m, "w"));
  EXPECT_EQ(w.GetReflection()->GetInt32(w, F(w, "v")), 3);
  EXPECT_EQ(SerializeDeterministic(*m), bytes);
  const Message* prototype = factory_.GetPrototype(Type("Weakling"));
  // The default of a weak field is the ordinary prototype of its type, the same object this
  // factory hands out when asked directly.
  EXPECT_EQ(&r->GetMessage(*prototype, F(*m, "w")),
            factory_.GetPrototype(Type("OneInt")));
}

// ===========================================================================
// Delegation and the generated factory

TEST_F(DynamicMessageTest, DelegationHandsOutGeneratedClassesWhenAsked) {
  const Descriptor* type = FileDescriptorKest::descriptor();
  ASSERT_NE(type, nullptr);
  DynamicMessageFactory dynamic;
  // Without delegation a type gets a dynamic prototype even though a generated class exists for
  // it.
  const Message* own = dynamic.GetPrototype(type);
  EXPECT_TRUE(own->GetClassData()->is_dynamic);
  EXPECT_NE(own, &FileDescriptorKest::default_instance());

  DynamicMessageFactory delegating;
  // Must come before the first request, since a prototype that has been handed out is not replaced
  // later.
  delegating.SetDelegateToGeneratedFactory(true);
  EXPECT_EQ(delegating.GetPrototype(type),
            &FileDescriptorKest::default_instance());
  // Types of other pools stay dynamic.
  EXPECT_TRUE(delegating.GetPrototype(Type("Node"))->GetClassData()->is_dynamic);

  // A dynamic descriptor of the descriptor schema reads what the generated
  // class writes.
  FileDescriptorKest file = test::DescriptorKestFile();
  const std::string bytes = file.SerializeAsString();
  std::unique_ptr<Message> m(own->New());
  ASSERT_TRUE(m->ParseFromString(bytes));
  EXPECT_EQ(m->SerializeAsString(), bytes);
}

TEST_F(DynamicMessageTest, GeneratedFactoryMakesDynamicPrototypesForClasslessTypes) {
  // A file of the generated pool that no generated code registered.
  static const std::string* const encoded = [] {
    FileDescriptorKest file = test::ParseSchema("dyn_test_classless.kest", R"(
syntax = "kest2";
package dyn_test_classless;
import "orvane/kestrium/descriptor.kest";
message Option {
  optional int32 n = 1;
  optional orvane.kestrium.FileOptions file_options = 2;
  optional Option again = 3;
}
)");
    return new std::string(file.SerializeAsString());
  }();
  DescriptorPool::InternalAddGeneratedFile(encoded->data(),
                                           static_cast<int>(encoded->size()));
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(
      "dyn_test_classless.Option");
  ASSERT_NE(type, nullptr);
  // No class was registered for the type, so there is nothing to return. The check is repeated
  // after the dynamic prototype exists, to show that making one does not register it as a
  // generated class.
  EXPECT_EQ(MessageFactory::TryGetGeneratedPrototype(type), nullptr);
  MessageFactory* generated = MessageFactory::generated_factory();
  const Message* prototype = generated->GetPrototype(type);
  ASSERT_NE(prototype, nullptr);
  EXPECT_TRUE(prototype->GetClassData()->is_dynamic);
  EXPECT_EQ(generated->GetPrototype(type), prototype);
  EXPECT_EQ(MessageFactory::TryGetGeneratedPrototype(type), nullptr);
  // Sub-messages of generated types use their generated classes.
  const Reflection* r = prototype->GetReflection();
  // The type mixes both kinds: `file_options` has a generated class and uses its default instance,
  // while `again` has none and points back to this dynamic prototype.
  EXPECT_EQ(&r->GetMessage(*prototype, type->FindFieldByName("file_options")),
            &FileOptions::default_instance());
  EXPECT_EQ(&r->GetMessage(*prototype, type->FindFieldByName("again")),
            prototype);
  // Types of other pools get nothing from the generated factory.
  EXPECT_EQ(generated->GetPrototype(Type("Node")), nullptr);
}

// ===========================================================================
// Twins: dynamic messages against hand-written classes of the same schema

class DynamicTwinTest : public ::testing::Test {
 protected:
  // Both test schemas are set up here once, before a test asks for their pools or classes.
  static void SetUpTestSuite() {
    ::kestrium_wire_test::InitWireTestMessages();
    ::kestrium_map_test::InitMapTestMessages();
  }
  // The descriptor is looked up in the pool of the hand-written class, so both twins work from one
  // schema. A wrong name is fatal.
  const Message* Prototype(const DescriptorPool* pool, const char* name) {
    const Descriptor* d = pool->FindMessageTypeByName(name);
    KESTRIUM_CHECK(d != nullptr) << name;
    return factory_.GetPrototype(d);
  }
  // Made without a pool, so extensions are looked up in the pool of the type itself. The known
  // extension numbers of the wire schema depend on that.
  DynamicMessageFactory factory_;
};

TEST_F(DynamicTwinTest, WireMessageBytesMatchTheHandWrittenClass) {
  using ::kestrium_wire_test::WireMessage;
  // The bytes 03 AC 02 01: three values in four bytes, so an element count taken from the byte
  // length would be wrong.
  const std::string packed = Varint(3) + Varint(300) + Varint(1);
  const std::string all =
      VarintField(1, 150) + LenField(2, "h\xC3\xA9llo") + LenField(3, "raw") +
      LenField(4, std::string("\0\xFF", 2)) +
      LenField(5, VarintField(1, 7) + LenField(2, VarintField(1, 8))) +
      VarintField(6, 1) + VarintField(6, static_cast<uint64_t>(-2)) +
      LenField(7, packed) + VarintField(8, 2) + VarintField(9, 1) +
      GroupField(10, VarintField(1, 11)) + LenField(11, "a") +
      FixedField(12, 0x1122334455667788u, 8) +
      FixedField(13, 0x3FF8000000000000u, 8) + VarintField(14, 3) +
      LenField(15, VarintField(1, 1)) + LenField(15, "") + VarintField(100, 9) +
      LenField(101, VarintField(1, 10)) + VarintField(102, 4) +
      VarintField(102, 5);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // In the rejected inputs, 0xC3 opens a two-byte character but 0x28 cannot continue it, the group
  // ends with the input and not with its closing tag, and the sub-message announces 10 bytes where
  // one is left.
  const Case cases[] = {
      {"every field and the known extensions", all, true},
      {"unknown extension number and unknown field",
       VarintField(150, 1) + VarintField(60, 2) + VarintField(1, 1), true},
      {"closed enum values out of range",
       VarintField(8, 99) + LenField(9, Varint(1) + Varint(7)), true},
      {"unpacked sent packed, packed sent unpacked",
       LenField(6, Varint(1) + Varint(2)) + VarintField(7, 3), true},
      {"extension with a wrong wire type", LenField(100, "x"), true},
      {"invalid UTF-8 in a checked string", LenField(2, "\xC3\x28"), false},
      {"group never closed", Tag(10, 3) + VarintField(1, 1), false},
      {"sub-message past the end", Tag(5, 2) + Varint(10) + "\x08", false},
  };
  const Message* dynamic = Prototype(::kestrium_wire_test::WireTestPool(),
                                     "kestrium_wire_test.WireMessage");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures per case, so that expected complaints about bad strings stay out of the test
    // output.
    ScopedLogCapture quiet;  // invalid UTF-8 is logged
    WireMessage twin;
    std::unique_ptr<Message> m(dynamic->New());
    EXPECT_EQ(twin.ParsePartialFromString(c.bytes), c.ok);
    EXPECT_EQ(m->ParsePartialFromString(c.bytes), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->SerializeAsString(), twin.SerializeAsString());
    // Compared apart from the bytes because a field can be written back identically whether it was
    // understood or kept as unknown.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(),
              twin.GetReflection()->GetUnknownFields(twin).field_count());
  }
  // Known extensions are extensions, not unknown fields.
  std::unique_ptr<Message> m(dynamic->New());
  ASSERT_TRUE(m->ParseFromString(VarintField(100, 9) + VarintField(150, 1)));
  std::vector<const FieldDescriptor*> fields;
  m->GetReflection()->ListFields(*m, &fields);
  // Extension 100 is listed as a field and number 150 is not, so the list has one element and the
  // unknown set the other.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->full_name(), "kestrium_wire_test.ext_int");
  EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1);
}

TEST_F(DynamicTwinTest, MessageSetBytesMatchTheHandWrittenClass) {
  using ::kestrium_wire_test::WireMessageSet;
  const std::string payload = VarintField(1, 42);
  // Besides a plain known item: an unknown id ahead of a known one, a payload that arrives before
  // its type id and has to be held until the id is read, and an item with neither.
  const std::string cases[] = {
      Item(1000, payload),
      Item(3000, "abc") + Item(1000, payload),
      Tag(1, 3) + LenField(3, payload) + VarintField(2, 1000) + Tag(1, 4),
      Tag(1, 3) + Tag(1, 4),
  };
  const Message* dynamic = Prototype(::kestrium_wire_test::WireTestPool(),
                                     "kestrium_wire_test.WireMessageSet");
  for (const std::string& bytes : cases) {
    WireMessageSet twin;
    std::unique_ptr<Message> m(dynamic->New());
    ASSERT_TRUE(twin.ParseFromString(bytes));
    ASSERT_TRUE(m->ParseFromString(bytes));
    EXPECT_EQ(m->SerializeAsString(), twin.SerializeAsString());
  }
  // Type id 0 is rejected, unlike an item with no id at all, which the last case above accepts.
  // The temporary message lives until the end of the whole expression.
  EXPECT_FALSE(std::unique_ptr<Message>(dynamic->New())
                   ->ParseFromString(Item(0, payload)));
  // A known item is an extension of the dynamic type, made by its factory.
  std::unique_ptr<Message> m(dynamic->New());
  ASSERT_TRUE(m->ParseFromString(Item(1000, payload) + Item(3000, "abc")));
  std::vector<const FieldDescriptor*> fields;
  m->GetReflection()->ListFields(*m, &fields);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->full_name(), "kestrium_wire_test.WireSetItem.item");
  const Message& item = m->GetReflection()->GetMessage(*m, fields[0]);
  // The item's message must come from the dynamic factory as well, and not from the hand-written
  // class that exists for the same type.
  EXPECT_TRUE(item.GetClassData()->is_dynamic);
  EXPECT_EQ(item.SerializeAsString(), payload);
  EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1);
}

// Map contents through reflection, in key order, as text.
std::string MapContents(const Message& m) {
  // Gives one text form to messages of different classes, such as "name[1:3,4:0,]" for an int32
  // map. It uses reflection alone, so the twin and the dynamic message are read by the same code.
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::string out;
  for (const FieldDescriptor* field : fields) {
    if (!field->is_map()) continue;
    // The repeated view, entries serialized deterministically and sorted.
    std::vector<std::string> entries;
    for (int i = 0; i < r->FieldSize(m, field); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, field, i);
      const Reflection* er = entry.GetReflection();
      std::string key, value;
      const FieldDescriptor* k = entry.GetDescriptor()->map_key();
      const FieldDescriptor* v = entry.GetDescriptor()->map_value();
      // The cases cover the key types of the tested maps. What falls to the default is read as a
      // string, so a map with another integer key type needs its own case.
      switch (k->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: key = std::to_string(er->GetInt32(entry, k)); break;
        case FieldDescriptor::CPPTYPE_UINT64: key = std::to_string(er->GetUInt64(entry, k)); break;
        case FieldDescriptor::CPPTYPE_BOOL: key = er->GetBool(entry, k) ? "true" : "false"; break;
        default: key = er->GetString(entry, k); break;
      }
      switch (v->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: value = std::to_string(er->GetInt32(entry, v)); break;
        case FieldDescriptor::CPPTYPE_ENUM: value = std::to_string(er->GetEnumValue(entry, v)); break;
        case FieldDescriptor::CPPTYPE_DOUBLE: value = std::to_string(er->GetDouble(entry, v)); break;
        case FieldDescriptor::CPPTYPE_STRING: value = er->GetString(entry, v); break;
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          const Message& sub = er->GetMessage(entry, v);
          // The prefix tells an empty message from one with contents; the fields that are set
          // follow it. A sub-message whose int32 field `n` is 3 becomes "{...}n=3;".
          value = internal::WireFormat::ByteSize(sub) == 0 ? "{}" : "{...}";
          std::vector<const FieldDescriptor*> sub_fields;
          sub.GetReflection()->ListFields(sub, &sub_fields);
          for (const FieldDescriptor* sf : sub_fields) {
            value += sf->name() + "=";
            if (sf->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
              value += std::to_string(sub.GetReflection()->GetInt32(sub, sf));
            } else if (sf->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
              value += sub.GetReflection()->GetString(sub, sf);
            } else {
              // Nested messages and other types are only marked as present. Their contents are
              // covered by the byte comparison in the test.
              value += "msg";
            }
            value += ";";
          }
          break;
        }
        default: value = "?"; break;
      }
      entries.push_back(key + ":" + value);
    }
    // The order of entries in a map may differ between two equal messages. Sorting is by text, so
    // key 10 comes before key 2, which is enough as long as both sides are treated alike.
    std::sort(entries.begin(), entries.end());
    out += field->name() + "[";
    for (const std::string& e : entries) out += e + ",";
    out += "]";
  }
  return out;
}

TEST_F(DynamicTwinTest, MapsMatchTheHandWrittenClass) {
  using ::kestrium_map_test::MapAll;
  // Entries may be incomplete: the one with only key 4 gets the default value, and the empty entry
  // of field 2 gets default key and value. The others include a repeated key, an enum value with
  // no name, and fields outside the maps.
  const std::string cases[] = {
      LenField(1, VarintField(1, 1) + VarintField(2, 2)) +
          LenField(1, VarintField(1, 1) + VarintField(2, 3)) +
          LenField(1, VarintField(1, 4)),
      LenField(2, LenField(1, "k") + LenField(2, "v")) + LenField(2, ""),
      LenField(3, VarintField(1, 5) +
                      LenField(2, VarintField(1, 6) + LenField(2, "six"))),
      LenField(4, VarintField(1, 1) + VarintField(2, 2)) +
          LenField(4, VarintField(1, 2) + VarintField(2, 9)),
      LenField(5, VarintField(1, 1) + FixedField(2, 0x3FF0000000000000u, 8)),
      LenField(6, LenField(1, "n") + LenField(2, VarintField(1, 1))),
      LenField(7, VarintField(1, ~0ull) + LenField(2, "bytes")) +
          VarintField(8, 8) + VarintField(99, 1),
  };
  const Message* dynamic = Prototype(::kestrium_map_test::MapTestPool(),
                                     "kestrium_map_test.MapAll");
  for (const std::string& bytes : cases) {
    MapAll twin;
    std::unique_ptr<Message> m(dynamic->New());
    ASSERT_TRUE(twin.ParseFromString(bytes));
    ASSERT_TRUE(m->ParseFromString(bytes));
    EXPECT_EQ(MapContents(*m), MapContents(twin));
    EXPECT_EQ(SerializeDeterministic(*m), SerializeDeterministic(twin));
    // Written and read again, the dynamic message keeps its contents.
    std::unique_ptr<Message> again(dynamic->New());
    ASSERT_TRUE(again->ParseFromString(SerializeDeterministic(*m)));
    EXPECT_EQ(MapContents(*again), MapContents(twin));
  }
  // An entry whose closed-enum value is undefined goes whole to the
  // unknown fields; a later entry of a key replaces the earlier one.
  const std::string undefined =
      LenField(4, VarintField(1, 2) + VarintField(2, 9));
  const std::string repeated_key =
      LenField(1, VarintField(1, 1) + VarintField(2, 2)) +
      LenField(1, VarintField(1, 1) + VarintField(2, 3));
  // The undefined entry is sent first but expected last, since unknown fields are written after
  // the known ones. For key 1 only the value 3 remains.
  std::unique_ptr<Message> m(dynamic->New());
  ASSERT_TRUE(m->ParseFromString(undefined + repeated_key));
  EXPECT_EQ(SerializeDeterministic(*m),
            LenField(1, VarintField(1, 1) + VarintField(2, 3)) + undefined);

  // A value missing its required field fails the parse in both.
  const std::string needy = LenField(6, LenField(1, "n") + LenField(2, ""));
  ScopedLogCapture quiet;
  MapAll twin;
  EXPECT_FALSE(twin.ParseFromString(needy));
  EXPECT_FALSE(std::unique_ptr<Message>(dynamic->New())->ParseFromString(needy));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
