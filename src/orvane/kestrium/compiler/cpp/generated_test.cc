// Classes generated at build time from testdata/generated/*.kest, checked
// against dynamic messages of the same types: the generated parse and
// serialize code must produce the bytes and text the reflection-driven code
// produces, and the generated classes must behave as messages (presence,
// required fields, arenas, reflection, unknown fields).

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edition2023_types.ks.h"
#include "edition2024_types.ks.h"
#include "kest2_types.ks.h"
#include "kest3_types.ks.h"
#include "lite_types.ks.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/text_format.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace {

// Serialization with maps in key order, so two messages holding the same
// entries give the same bytes whatever their map's iteration order.
std::string Bytes(const MessageLite& message) {
  std::string out;
  {
    // The inner block destroys both streams before `out` is measured and returned, so neither
    // still holds or manages part of its buffer at that point.
    io::StringOutputStream stream(&out);
    io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    // The partial form matters because the initialization test passes messages with required
    // fields cleared. The check is an EXPECT because a fatal gtest assertion needs a function
    // returning void.
    EXPECT_TRUE(message.SerializePartialToCodedStream(&coded));
  }
  // Cross-checks the separate size computation against the bytes really written, for each message
  // that passes through this helper.
  EXPECT_EQ(out.size(), message.ByteSizeLong());
  return out;
}

// The text form used to compare a generated message with its dynamic twin. A failed print is
// recorded as a non-fatal failure and the string is still returned.
std::string Text(const Message& message) {
  std::string out;
  EXPECT_TRUE(TextFormat::PrintToString(message, &out));
  return out;
}

// Other tests depend on this exact content. The message must come out initialized, with one
// `r_inner`, two `rgrp` and the map keys "k" and "a", because the initialization test expects
// error paths with fixed indexes such as "r_inner[1].id".
void FillKest2(gentest2::Big* m) {
  m->set_id(7);
  m->set_i64(-1);
  // Above 2147483647, so the value would not survive a pass through a signed 32-bit integer.
  m->set_u32(4000000000u);
  m->set_u64(uint64_t{1} << 63);
  m->set_s32(-3);
  // Too wide for 32 bits, which would expose a truncated 64-bit path.
  m->set_s64(-(int64_t{1} << 40));
  m->set_f32(9);
  m->set_f64(10);
  m->set_sf32(-11);
  m->set_sf64(-12);
  m->set_fl(0.25f);
  m->set_db(1e300);
  // False is the non-default value here, since an empty message returns true, so this shows an
  // explicit false being kept.
  m->set_b(false);
  m->set_s("text");
  // The length is given because the data starts with a NUL, which would end a plain C string at
  // once.
  m->set_by(std::string("\0\xff", 2));
  m->set_color(gentest2::GREEN);
  m->mutable_inner()->set_id(1);
  m->mutable_inner()->set_note("inner");
  m->add_r_int(-1);
  m->add_r_int(2);
  m->add_r_packed(-300);
  m->add_r_packed(5);
  m->add_r_str("a");
  // An empty element still counts as an element and must come back from a round trip.
  m->add_r_str("");
  m->add_r_inner()->set_id(2);
  m->add_r_color(gentest2::BLUE);
  m->add_r_color(gentest2::RED);
  m->mutable_grp()->set_a(23);
  m->mutable_grp()->add_b("g");
  m->add_rgrp()->set_c(1);
  // The second group gives the initialization test an element at index 1 to break.
  m->add_rgrp()->set_c(2);
  (*m->mutable_inner_map())["k"].set_id(3);
  (*m->mutable_inner_map())["a"].set_id(4);
  m->SetExtension(gentest2::ext_int, 100);
  m->AddExtension(gentest2::ext_str, "x");
  // The second value is read back by index 1 after the arena test has copied, swapped and moved
  // the message.
  m->AddExtension(gentest2::ext_str, "y");
  m->MutableExtension(gentest2::ext_msg)->set_id(5);
  m->SetExtension(gentest2::ext_enum, gentest2::BLUE);
  m->AddExtension(gentest2::ext_packed, 1);
  m->AddExtension(gentest2::ext_packed, 2);
  m->MutableExtension(gentest2::extgrp)->set_g(6);
  m->AddExtension(gentest2::ext_msgs)->set_id(8);
  m->MutableExtension(gentest2::Scope::scoped)->set_id(9);
  m->SetExtension(gentest2::Scope::scoped_str, "s");
}

// Sets exactly 40 top-level fields, a number the reflection test checks: 16 singular scalars, 3
// `opt_` fields, 6 repeated fields, `c_node`, 13 maps and `nested`. A field added here changes
// that count.
void FillKest3(gentest3::All* m) {
  m->set_i32(-1);
  m->set_i64(int64_t{1} << 50);
  m->set_u32(1);
  // All 64 bits set, the largest value and a ten-byte varint.
  m->set_u64(~uint64_t{0});
  m->set_s32(-2);
  m->set_s64(-3);
  m->set_f32(4);
  m->set_f64(5);
  m->set_sf32(-6);
  m->set_sf64(-7);
  m->set_fl(-0.5f);
  m->set_db(2.5);
  m->set_b(true);
  // Valid UTF-8, five bytes in all. The "t" is no hex digit, so it ends the escape before it.
  m->set_s("\xc3\xa9t\xc3\xa9");
  m->set_by(std::string("\0b", 2));
  m->set_open(static_cast<gentest3::Open>(77));  // unknown value, kept
  m->set_opt_i32(0);  // explicit presence: zero is still written
  m->set_opt_s("");
  m->set_opt_open(gentest3::OPEN_ZERO);
  m->add_r_i64(-9);
  m->add_r_i64(9);
  m->add_r_db(0.5);
  m->add_r_open(gentest3::OPEN_TWO);
  // A negative number in an open enum must stay in the repeated field instead of moving to the
  // unknown fields. The reflection test reads it back as -5.
  m->add_r_open(static_cast<gentest3::Open>(-5));
  m->add_r_by("b1");
  m->add_r_s32(-1);
  m->add_r_s32(1);
  m->add_r_node()->mutable_left()->set_value(3);
  // Selects `c_node` in the `choice` oneof. The reflection test expects this member first and
  // later switches away from it.
  m->mutable_c_node()->add_children()->set_value(4);
  (*m->mutable_m_i32())[-1] = "neg";
  (*m->mutable_m_i32())[1] = "pos";
  (*m->mutable_m_i64())[int64_t{1} << 40] = -1;
  (*m->mutable_m_u32())[7] = true;
  (*m->mutable_m_u64())[~uint64_t{0}] = 1.5;
  (*m->mutable_m_s32())[-2] = std::string("\0", 1);
  (*m->mutable_m_s64())[-3] = 2.5f;
  (*m->mutable_m_f32())[4] = gentest3::OPEN_ONE;
  (*m->mutable_m_f64())[5].set_value(5);
  (*m->mutable_m_sf32())[-6] = 6;
  (*m->mutable_m_sf64())[-7] = 7;
  (*m->mutable_m_bool())[true] = "t";
  (*m->mutable_m_bool())[false] = "f";
  // This reference into the map is used only before `m_str` is touched again, so no later
  // insertion into that map can affect it.
  gentest3::Node& node = (*m->mutable_m_str())["n"];
  node.set_value(1);
  (*node.mutable_by_id())[2].set_value(2);
  (*m->mutable_m_open())["z"] = static_cast<gentest3::Open>(99);
  m->mutable_nested()->mutable_deeper()->set_name("deep");
  m->mutable_nested()->mutable_deeper()->mutable_back()->set_i32(1);
  m->mutable_nested()->set_kind(gentest3::All::Nested::KIND_B);
}

// `delimited.id` is required, so it must be set here for the message to count as initialized. The
// initialization test clears it again.
void Fill2023(gentest23::Holder* m) {
  m->mutable_delimited()->set_id(1);
  m->mutable_delimited()->set_label("d");
  m->add_items()->set_id(2);
  m->add_items()->set_id(3);
  m->set_closed(gentest23::C_TWO);
  m->add_closed_list(gentest23::C_ONE);
  m->add_closed_list(gentest23::C_TWO);
  // Must not be zero: with implicit presence a zero would not be written, and the round trip would
  // not cover this field.
  m->set_implicit(5);
  m->add_expanded(6);
  m->add_expanded(7);
  (*m->mutable_items_by_name())["i"].set_id(8);
  // These bytes are not valid UTF-8, so the field has to carry them through parsing, printing and
  // serializing without rejecting or changing them.
  m->set_unchecked("\xff\xfe");
}

// The arena test reads back `name`, the second tag and `next().name()` from a copy, so those
// values must match what it expects.
void Fill2024(gentest24::Views* m) {
  m->set_name("name");
  m->set_data(std::string("\0d", 2));
  m->add_tags("t1");
  m->add_tags("t2");
  m->set_plain("plain");
  m->mutable_next()->set_name("next");
}

// One filled message of each generated schema.
std::vector<std::unique_ptr<Message>> FilledMessages() {
  std::vector<std::unique_ptr<Message>> out;
  // Each message is filled through its concrete type before the move, since the vector sees it
  // only as a `Message`.
  auto k2 = std::make_unique<gentest2::Big>();
  FillKest2(k2.get());
  out.push_back(std::move(k2));
  auto k3 = std::make_unique<gentest3::All>();
  FillKest3(k3.get());
  out.push_back(std::move(k3));
  auto e23 = std::make_unique<gentest23::Holder>();
  Fill2023(e23.get());
  out.push_back(std::move(e23));
  auto e24 = std::make_unique<gentest24::Views>();
  Fill2024(e24.get());
  out.push_back(std::move(e24));
  // Each oneof member in turn.
  auto c_int = std::make_unique<gentest3::All>();
  c_int->set_c_int(-30);
  out.push_back(std::move(c_int));
  auto c_str = std::make_unique<gentest3::All>();
  c_str->set_c_str("thirty-one");
  out.push_back(std::move(c_str));
  auto c_open = std::make_unique<gentest3::All>();
  c_open->set_c_open(static_cast<gentest3::Open>(33));
  out.push_back(std::move(c_open));
  auto c_by = std::make_unique<gentest3::All>();
  // An empty value still selects the oneof member, so a tag and a zero length are written. The
  // round-trip test relies on that, as it requires non-empty bytes.
  c_by->set_c_by("");
  out.push_back(std::move(c_by));
  return out;
}

TEST(GeneratedRoundTrip, SameBytesAndTextAsDynamicMessages) {
  // Built over the generated pool, so dynamic messages share descriptors with the generated
  // classes. It is declared outside the loop to outlive the messages made from its prototypes.
  DynamicMessageFactory factory(DescriptorPool::generated_pool());
  for (const auto& generated : FilledMessages()) {
    SCOPED_TRACE(generated->GetTypeName());
    const std::string bytes = Bytes(*generated);
    // Two empty messages would agree on everything below, so an unfilled one must fail here.
    ASSERT_FALSE(bytes.empty());

    // Generated bytes parsed by the reflection-driven code, and back.
    const Message* prototype = factory.GetPrototype(generated->GetDescriptor());
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Message> dynamic(prototype->New());
    // Shows that the factory did not hand back the generated class; otherwise the comparisons
    // would set the generated code against itself.
    ASSERT_NE(dynamic->GetReflection(), generated->GetReflection());
    ASSERT_TRUE(dynamic->ParsePartialFromString(bytes));
    EXPECT_EQ(Bytes(*dynamic), bytes);
    EXPECT_EQ(Text(*dynamic), Text(*generated));
    // An unknown field here would mean the generated code wrote a tag or wire type that the
    // descriptor does not explain. The byte comparison alone could miss that, since unknown fields
    // are written back too.
    EXPECT_TRUE(dynamic->GetReflection()->GetUnknownFields(*dynamic).empty());

    // Dynamic bytes parsed by the generated code.
    std::unique_ptr<Message> reparsed(generated->New());
    ASSERT_TRUE(reparsed->ParsePartialFromString(Bytes(*dynamic)));
    EXPECT_EQ(Bytes(*reparsed), bytes);
    EXPECT_EQ(Text(*reparsed), Text(*generated));

    // Text parsed into a generated message.
    std::unique_ptr<Message> from_text(generated->New());
    // Enum numbers without a name, such as 77, and bytes that need escaping must also survive the
    // text form.
    ASSERT_TRUE(TextFormat::ParseFromString(Text(*generated), from_text.get()));
    EXPECT_EQ(Bytes(*from_text), bytes);
  }
}


// Defaults come back from the accessors of an empty message, unset and
// unwritten, as the descriptor holds them (escapes in the printed literals
// included).
TEST(GeneratedDefaults, AccessorsReturnTheSchemaDefaults) {
  const gentest2::Big m;
  EXPECT_EQ(m.i64(), -7);
  EXPECT_EQ(m.fl(), 1.5f);
  EXPECT_EQ(m.db(), -2.25);
  EXPECT_TRUE(m.b());
  EXPECT_EQ(m.s(), "q?\"1");
  // Three bytes: 1, 0 and the character "2". An octal escape takes at most three digits, so the
  // final 2 stands alone.
  EXPECT_EQ(m.by(), std::string("\001\0002", 3));
  EXPECT_EQ(m.color(), gentest2::BLUE);
  EXPECT_EQ(m.GetExtension(gentest2::Scope::scoped_str), "dflt");
  EXPECT_FALSE(m.has_s());
  EXPECT_FALSE(m.HasExtension(gentest2::Scope::scoped_str));
  EXPECT_EQ(m.ByteSizeLong(), 0u);

  // The same through reflection over the generated and a dynamic message.
  DynamicMessageFactory factory(DescriptorPool::generated_pool());
  // The prototype itself serves as the empty message. It belongs to the factory and must not be
  // deleted.
  const Message* dynamic = factory.GetPrototype(m.GetDescriptor());
  for (const Message* message : {static_cast<const Message*>(&m), dynamic}) {
    const Reflection* r = message->GetReflection();
    const Descriptor* d = message->GetDescriptor();
    EXPECT_EQ(r->GetString(*message, d->FindFieldByName("s")), m.s());
    EXPECT_EQ(r->GetString(*message, d->FindFieldByName("by")), m.by());
    EXPECT_EQ(r->GetInt64(*message, d->FindFieldByName("i64")), -7);
    // 5 is the number of BLUE, the same default the typed accessor returned above.
    EXPECT_EQ(r->GetEnumValue(*message, d->FindFieldByName("color")), 5);
  }

  // Setting a field to its default still writes it under explicit presence;
  // implicit presence writes nothing for zero.
  gentest2::Big set;
  set.set_i64(-7);
  EXPECT_TRUE(set.has_i64());
  EXPECT_EQ(set.ByteSizeLong(), 11u);  // tag + ten-byte varint
  gentest23::Holder holder;
  holder.set_implicit(0);
  EXPECT_EQ(holder.ByteSizeLong(), 0u);
  gentest3::All all;
  all.set_i32(0);
  all.set_opt_i32(0);
  // Octal 210 001 is the varint 136, which is 17 << 3 with wire type 0, and the last byte is the
  // value zero. `i32` was set to zero as well but has no presence, so it leaves no bytes. The
  // explicit length keeps the trailing NUL.
  EXPECT_EQ(Bytes(all), std::string("\210\001\000", 3));  // opt_i32 only
}

// Each case starts from a complete message, breaks one required field and expects the same error
// string from four messages: the original, a dynamic one, a fresh parse and a partial parse after
// a refused one.
TEST(GeneratedInitialization, MissingRequiredFieldsAreNamedByPath) {
  DynamicMessageFactory factory(DescriptorPool::generated_pool());
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so the cases must not
    // capture anything.
    void (*unset)(gentest2::Big*);
    // Null where the exact path is not pinned down. The error must then still be non-empty and
    // equal to the dynamic message's.
    const char* error;
  };
  const Case cases[] = {
      {"top level", [](gentest2::Big* m) { m->clear_id(); }, "id"},
      {"sub-message", [](gentest2::Big* m) { m->mutable_inner()->clear_id(); },
       "inner.id"},
      {"repeated", [](gentest2::Big* m) { m->add_r_inner(); }, "r_inner[1].id"},
      {"repeated group",
       [](gentest2::Big* m) { m->mutable_rgrp(1)->clear_c(); }, "rgrp[1].c"},
      {"map value",
       [](gentest2::Big* m) {
         // Leaves "k" as the only entry, so the broken one is at index 0 whatever the map's
         // iteration order.
         m->mutable_inner_map()->erase("a");
         (*m->mutable_inner_map())["k"].clear_id();
       },
       "inner_map[0].value.id"},
      {"extension",
       [](gentest2::Big* m) {
         m->MutableExtension(gentest2::ext_msg)->clear_id();
       },
       nullptr},
      {"scoped extension",
       [](gentest2::Big* m) {
         m->MutableExtension(gentest2::Scope::scoped)->clear_id();
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gentest2::Big m;
    FillKest2(&m);
    // Without this starting point, a field missing from the fill function could pass for the one
    // the case clears.
    ASSERT_TRUE(m.IsInitialized());
    c.unset(&m);
    EXPECT_FALSE(m.IsInitialized());
    const std::string error = m.InitializationErrorString();
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_THAT(error, testing::Not(testing::IsEmpty()));

    // The dynamic message of the same bytes finds the same field.
    std::unique_ptr<Message> dynamic(
        factory.GetPrototype(m.GetDescriptor())->New());
    // A complete parse would fail on the missing field, so the partial form is needed to reach the
    // error string.
    ASSERT_TRUE(dynamic->ParsePartialFromString(Bytes(m)));
    EXPECT_FALSE(dynamic->IsInitialized());
    EXPECT_EQ(dynamic->InitializationErrorString(), error);

    // A fresh message parsed from the bytes names the same field.
    gentest2::Big fresh;
    ASSERT_TRUE(fresh.ParsePartialFromString(Bytes(m)));
    EXPECT_EQ(fresh.InitializationErrorString(), error);

    // Complete parsing refuses; the partial form keeps everything.
    gentest2::Big parsed;
    EXPECT_FALSE(parsed.ParseFromString(Bytes(m)));
    // Parses into the object the refused attempt just used. The equal bytes below show that
    // nothing from that attempt is left over or doubled, repeated fields included.
    EXPECT_TRUE(parsed.ParsePartialFromString(Bytes(m)));
    EXPECT_EQ(Bytes(parsed), Bytes(m));
    EXPECT_FALSE(parsed.IsInitialized());
    EXPECT_EQ(parsed.InitializationErrorString(), error);
  }

  // Required through features, inside a delimited sub-message.
  gentest23::Holder holder;
  Fill2023(&holder);
  EXPECT_TRUE(holder.IsInitialized());
  holder.mutable_delimited()->clear_id();
  EXPECT_FALSE(holder.IsInitialized());
  EXPECT_EQ(holder.InitializationErrorString(), "delimited.id");
}

// Copies, moves and swaps between two arenas and the heap keep the content,
// and each message stays on the arena it was made on.
TEST(GeneratedArena, CopyMoveAndSwapAcrossArenas) {
  gentest3::All filled;
  FillKest3(&filled);
  const std::string bytes = Bytes(filled);
  // Messages created on these arenas are freed with them, so the raw pointers below are never
  // deleted.
  Arena arena1, arena2;

  auto* a = Arena::Create<gentest3::All>(&arena1);
  FillKest3(a);
  EXPECT_EQ(a->GetArena(), &arena1);
  // Sub-messages and map values must live on their parent's arena, not only the top-level object.
  EXPECT_EQ(a->nested().GetArena(), &arena1);
  EXPECT_EQ(a->m_str().at("n").GetArena(), &arena1);
  EXPECT_EQ(Bytes(*a), bytes);

  // A plain copy goes to the heap even when its source is on an arena.
  gentest3::All heap_copy(*a);
  EXPECT_EQ(heap_copy.GetArena(), nullptr);
  EXPECT_EQ(Bytes(heap_copy), bytes);

  auto* b = Arena::Create<gentest3::All>(&arena2, heap_copy);
  EXPECT_EQ(b->GetArena(), &arena2);
  EXPECT_EQ(Bytes(*b), bytes);

  // Move between arenas copies; on the heap it steals.
  gentest3::All moved(std::move(heap_copy));
  // `heap_copy` has been moved from and is not read again.
  EXPECT_EQ(Bytes(moved), bytes);
  *b = std::move(*a);
  // `b` keeps its own arena. Taking over `a`'s storage would leave it pointing into `arena1`,
  // whose lifetime is unrelated.
  EXPECT_EQ(b->GetArena(), &arena2);
  EXPECT_EQ(Bytes(*b), bytes);

  auto* c = Arena::Create<gentest3::All>(&arena1);
  // Only one oneof member is set, so these bytes differ from `bytes` and a swap that does nothing
  // would be noticed.
  c->set_c_str("other");
  const std::string other = Bytes(*c);
  c->Swap(b);
  EXPECT_EQ(Bytes(*c), bytes);
  EXPECT_EQ(Bytes(*b), other);
  EXPECT_EQ(c->GetArena(), &arena1);
  EXPECT_EQ(b->GetArena(), &arena2);
  // Both sides already hold the same content, so this checks that a swap between heap and arena
  // loses nothing on either side.
  moved.Swap(c);
  EXPECT_EQ(Bytes(moved), bytes);
  EXPECT_EQ(Bytes(*c), bytes);

  // Extensions and groups of kest2 survive the same trips.
  gentest2::Big big;
  FillKest2(&big);
  auto* big_on_arena = Arena::Create<gentest2::Big>(&arena1, big);
  gentest2::Big big_back;
  big_back.Swap(big_on_arena);
  EXPECT_EQ(Bytes(big_back), Bytes(big));
  // The swap handed the arena message the empty content of `big_back`.
  EXPECT_EQ(Bytes(*big_on_arena), "");
  gentest2::Big big_moved(std::move(big_back));
  EXPECT_EQ(Bytes(big_moved), Bytes(big));
  EXPECT_EQ(big_moved.GetExtension(gentest2::ext_str, 1), "y");

  // Views point into the message's own storage after a copy to an arena.
  gentest24::Views views;
  Fill2024(&views);
  auto* views_copy = Arena::Create<gentest24::Views>(&arena2, views);
  // Clearing the source first means that a copy still viewing the source's storage would not
  // return the expected strings below.
  views.Clear();
  EXPECT_EQ(views_copy->name(), "name");
  EXPECT_EQ(views_copy->tags(1), "t2");
  EXPECT_EQ(views_copy->next().name(), "next");
}

TEST(GeneratedReflection, ReflectionReadsAndWritesGeneratedFields) {
  gentest3::All m;
  FillKest3(&m);
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  ASSERT_EQ(d, gentest3::All::descriptor());
  ASSERT_EQ(r, gentest3::All::GetReflection());

  // ListFields over the generated class names what the dynamic one does.
  DynamicMessageFactory factory(DescriptorPool::generated_pool());
  std::unique_ptr<Message> dynamic(factory.GetPrototype(d)->New());
  ASSERT_TRUE(dynamic->ParseFromString(Bytes(m)));
  std::vector<const FieldDescriptor*> fields, dynamic_fields;
  r->ListFields(m, &fields);
  dynamic->GetReflection()->ListFields(*dynamic, &dynamic_fields);
  // Compares descriptor pointers, which works because both messages use descriptors from the
  // generated pool.
  EXPECT_EQ(fields, dynamic_fields);
  EXPECT_EQ(fields.size(), 40u);  // every field set but three oneof members

  auto field = [&](const char* name) {
    const FieldDescriptor* f = d->FindFieldByName(name);
    // A fatal assertion cannot be used in a lambda that returns a value, so a misspelt name is
    // reported here and null is returned.
    EXPECT_NE(f, nullptr) << name;
    return f;
  };
  EXPECT_EQ(r->GetInt32(m, field("i32")), -1);
  EXPECT_EQ(r->GetString(m, field("s")), m.s());
  // Read as a number because 77 has no named enum value.
  EXPECT_EQ(r->GetEnumValue(m, field("open")), 77);
  EXPECT_TRUE(r->HasField(m, field("opt_i32")));
  EXPECT_EQ(r->FieldSize(m, field("r_i64")), 2);
  EXPECT_EQ(r->GetRepeatedInt64(m, field("r_i64"), 1), 9);
  EXPECT_EQ(r->GetRepeatedEnumValue(m, field("r_open"), 1), -5);
  EXPECT_EQ(r->GetOneofFieldDescriptor(m, d->FindOneofByName("choice")),
            field("c_node"));

  // Writes through reflection land in the generated accessors.
  r->SetInt64(&m, field("i64"), 64);
  EXPECT_EQ(m.i64(), 64);
  r->ClearField(&m, field("opt_i32"));
  EXPECT_FALSE(m.has_opt_i32());
  r->AddString(&m, field("r_by"), "b2");
  EXPECT_EQ(m.r_by(1), "b2");
  r->SetRepeatedDouble(&m, field("r_db"), 0, -1);
  EXPECT_EQ(m.r_db(0), -1);
  // Setting another member of the oneof must also drop `c_node`, which was selected until now.
  r->SetString(&m, field("c_str"), "switch");
  EXPECT_EQ(m.choice_case(), gentest3::All::kCStr);
  // The cast holds because reflection over a generated message returns sub-messages of their
  // generated classes.
  static_cast<gentest3::All::Nested*>(r->MutableMessage(&m, field("nested")))
      ->set_kind(gentest3::All::Nested::KIND_A);
  EXPECT_EQ(m.nested().kind(), gentest3::All::Nested::KIND_A);
  static_cast<gentest3::Node*>(
      r->MutableRepeatedMessage(&m, field("r_node"), 0))
      ->set_value(11);
  EXPECT_EQ(m.r_node(0).value(), 11);

  // Maps read as repeated entries, and entries added there appear in the
  // map.
  const FieldDescriptor* map = field("m_i32");
  // The two entries are the keys -1 and 1 from the fill function.
  EXPECT_EQ(r->FieldSize(m, map), 2);
  Message* entry = r->AddMessage(&m, map);
  const Reflection* er = entry->GetReflection();
  er->SetInt32(entry, entry->GetDescriptor()->map_key(), 5);
  er->SetString(entry, entry->GetDescriptor()->map_value(), "five");
  // The entry was written through the repeated view, so the map must pick it up before this
  // lookup: 2 + 1 = 3 entries. The insertion after it goes the other way, and reflection must then
  // count 4.
  EXPECT_EQ(m.m_i32().at(5), "five");
  EXPECT_EQ(m.m_i32().size(), 3u);
  (*m.mutable_m_i32())[6] = "six";
  EXPECT_EQ(r->FieldSize(m, map), 4);

  // Extensions through reflection.
  gentest2::Big big;
  FillKest2(&big);
  // The lookup by full name works only if the generated source has registered its extensions with
  // the pool.
  const FieldDescriptor* ext =
      DescriptorPool::generated_pool()->FindExtensionByName("gentest2.ext_int");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(big.GetReflection()->GetInt32(big, ext), 100);
  big.GetReflection()->SetInt32(&big, ext, 101);
  EXPECT_EQ(big.GetExtension(gentest2::ext_int), 101);
  const FieldDescriptor* scoped =
      gentest2::Scope::descriptor()->FindExtensionByName("scoped");
  ASSERT_NE(scoped, nullptr);
  EXPECT_EQ(static_cast<const gentest2::Inner&>(
                big.GetReflection()->GetMessage(big, scoped))
                .id(),
            9);
}

// Raw field bytes: a tag and a value.
std::string Varint(uint64_t v) {
  // Takes seven bits at a time, lowest first, and sets the high bit on each byte but the last. For
  // 300 the low bits are 0x2c, giving 0xac, and 300 >> 7 leaves 0x02. The do-while lets zero still
  // produce one byte.
  std::string out;
  do {
    out.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return out;
}
std::string Tag(int number, int wire_type) {
  // The shift binds tighter than the `|`, so the wire type fills the low three bits. Numbers up to
  // 15 give a one-byte tag; 16 gives 128 and needs two bytes.
  return Varint(static_cast<uint64_t>(number) << 3 | wire_type);
}

TEST(GeneratedUnknownFields, KeptInOrderAcrossParseAndSerialize) {
  // Fields Node does not know, in no particular number order, of every wire
  // type, after one it knows.
  const std::string unknown = Tag(1000, 0) + Varint(300) +   //
                              Tag(7, 5) + "abcd" +           //
                              Tag(999, 2) + Varint(2) + "xy" +
                              Tag(6, 3) + Tag(1, 0) + Varint(1) + Tag(6, 4) +
                              Tag(5, 1) + "12345678";
  const std::string bytes = Tag(1, 0) + Varint(42) + unknown;
  gentest3::Node node;
  ASSERT_TRUE(node.ParseFromString(bytes));
  // The group above holds a field 1 of its own with value 1. It must stay inside the group and not
  // overwrite `value`.
  EXPECT_EQ(node.value(), 42);
  const UnknownFieldSet& fields = node.unknown_fields();
  // The group counts as one field together with its content.
  ASSERT_EQ(fields.field_count(), 5);
  const int numbers[] = {1000, 7, 999, 6, 5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fields.field(i).number(), numbers[i]);
  EXPECT_EQ(Bytes(node), bytes);
  gentest3::Node copy(node);
  EXPECT_EQ(Bytes(copy), bytes);

  // A closed enum's unknown value goes to the unknown fields and comes back
  // out where the dynamic message puts it too.
  DynamicMessageFactory factory(DescriptorPool::generated_pool());
  // Each input starts with `id` = 1, because the complete parse below refuses a `Big` without its
  // required field.
  const std::string closed_cases[] = {
      Tag(1, 0) + Varint(1) + Tag(16, 0) + Varint(3),  // Big.color
      // Big.r_color, one good and one unknown value.
      Tag(1, 0) + Varint(1) + Tag(22, 0) + Varint(5) + Tag(22, 0) + Varint(4),
  };
  for (const std::string& input : closed_cases) {
    gentest2::Big big;
    ASSERT_TRUE(big.ParseFromString(input));
    // Holds for both inputs, since `color` stays unset and falls back to its default.
    EXPECT_EQ(big.color(), gentest2::BLUE);
    // Tells the cases apart by length. The first is 2 + 2 + 1 = 5 bytes and expects no `r_color`;
    // the second is 2 + 3 + 3 = 8 bytes and expects the one good value.
    EXPECT_EQ(big.r_color_size(), static_cast<int>(input.size() > 6));
    EXPECT_EQ(big.unknown_fields().field_count(), 1);
    std::unique_ptr<Message> dynamic(
        factory.GetPrototype(big.GetDescriptor())->New());
    ASSERT_TRUE(dynamic->ParseFromString(input));
    EXPECT_EQ(Bytes(big), Bytes(*dynamic));
  }
  // Packed closed values: the unknown one is kept as its own field.
  gentest23::Holder holder;
  // Length 3 covers the values 1, 9 and 2, one byte each. Only 9 is not in the enum.
  const std::string packed = Tag(4, 2) + Varint(3) + Varint(1) + Varint(9) +
                             Varint(2);
  ASSERT_TRUE(holder.ParseFromString(packed));
  ASSERT_EQ(holder.closed_list_size(), 2);
  // The unknown value leaves no gap, so 2 moves up to index 1.
  EXPECT_EQ(holder.closed_list(1), gentest23::C_TWO);
  ASSERT_EQ(holder.unknown_fields().field_count(), 1);
  EXPECT_EQ(holder.unknown_fields().field(0).varint(), 9u);
  std::unique_ptr<Message> dynamic(
      factory.GetPrototype(holder.GetDescriptor())->New());
  ASSERT_TRUE(dynamic->ParseFromString(packed));
  // Compared with the dynamic message rather than the input, because 9 now leaves the packed run
  // and is written as a field of its own.
  EXPECT_EQ(Bytes(holder), Bytes(*dynamic));
}

TEST(GeneratedLite, RoundTripsThroughMessageLite) {
  static_assert(!std::is_base_of<Message, gentestlite::LiteMsg>::value,
                "lite classes carry no reflection");
  gentestlite::LiteMsg m;
  m.set_id(3);
  m.set_name("lite");
  m.add_kids()->set_text("kid");
  m.mutable_kids(0)->add_kids()->set_num(-1);
  (*m.mutable_counts())["a"] = 1;
  (*m.mutable_counts())["b"] = 2;
  m.set_num(int64_t{1} << 33);
  // From here the message is used through its base class, as code that knows only `MessageLite`
  // would use it.
  const MessageLite& lite = m;
  EXPECT_EQ(lite.GetTypeName(), "gentestlite.LiteMsg");
  EXPECT_TRUE(lite.IsInitialized());
  const std::string unknown = Tag(77, 0) + Varint(7);
  // The unknown field goes last, where serialization puts unknown fields, so the input can be
  // compared with the output directly.
  const std::string bytes = Bytes(lite) + unknown;

  std::unique_ptr<MessageLite> parsed(lite.New());
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  EXPECT_EQ(Bytes(*parsed), bytes);
  // `New()` on a `LiteMsg` makes another one, which is what allows this cast. The reference shares
  // the object that `parsed` owns.
  auto& typed = static_cast<gentestlite::LiteMsg&>(*parsed);
  EXPECT_EQ(typed.kids(0).kids(0).num(), -1);
  EXPECT_EQ(typed.counts().at("b"), 2);
  EXPECT_EQ(typed.pick_case(), gentestlite::LiteMsg::kNum);
  // Lite messages keep unknown fields as raw bytes, so a string comparison covers tag and value at
  // once.
  EXPECT_EQ(typed.unknown_fields(), unknown);

  Arena arena;
  auto* on_arena = Arena::Create<gentestlite::LiteMsg>(&arena);
  // Both sides must have the same concrete type. Merging into an empty message amounts to a copy,
  // here from the heap onto an arena, unknown bytes included.
  on_arena->CheckTypeAndMergeFrom(*parsed);
  EXPECT_EQ(Bytes(*on_arena), bytes);
  on_arena->Swap(&typed);
  EXPECT_EQ(Bytes(typed), bytes);
  // The source lives on an arena and the new message on the heap, so the content must end up in
  // storage that does not depend on `arena`.
  gentestlite::LiteMsg moved(std::move(*on_arena));
  EXPECT_EQ(Bytes(moved), bytes);
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
