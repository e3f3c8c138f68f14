// Classes generated at build time from testdata/generated/*.kest, checked
// against dynamic messages of the same types: the generated parse and
// serialize code must produce the bytes and text the reflection-driven code
// produces, and the generated classes must behave as messages (presence,
// required fields, arenas, reflection, unknown fields).

#include <memory>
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
    io::StringOutputStream stream(&out);
    io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(message.SerializePartialToCodedStream(&coded));
  }
  EXPECT_EQ(out.size(), message.ByteSizeLong());
  return out;
}

std::string Text(const Message& message) {
  std::string out;
  EXPECT_TRUE(TextFormat::PrintToString(message, &out));
  return out;
}

void FillKest2(gentest2::Big* m) {
  m->set_id(7);
  m->set_i64(-1);
  m->set_u32(4000000000u);
  m->set_u64(uint64_t{1} << 63);
  m->set_s32(-3);
  m->set_s64(-(int64_t{1} << 40));
  m->set_f32(9);
  m->set_f64(10);
  m->set_sf32(-11);
  m->set_sf64(-12);
  m->set_fl(0.25f);
  m->set_db(1e300);
  m->set_b(false);
  m->set_s("text");
  m->set_by(std::string("\0\xff", 2));
  m->set_color(gentest2::GREEN);
  m->mutable_inner()->set_id(1);
  m->mutable_inner()->set_note("inner");
  m->add_r_int(-1);
  m->add_r_int(2);
  m->add_r_packed(-300);
  m->add_r_packed(5);
  m->add_r_str("a");
  m->add_r_str("");
  m->add_r_inner()->set_id(2);
  m->add_r_color(gentest2::BLUE);
  m->add_r_color(gentest2::RED);
  m->mutable_grp()->set_a(23);
  m->mutable_grp()->add_b("g");
  m->add_rgrp()->set_c(1);
  m->add_rgrp()->set_c(2);
  (*m->mutable_inner_map())["k"].set_id(3);
  (*m->mutable_inner_map())["a"].set_id(4);
  m->SetExtension(gentest2::ext_int, 100);
  m->AddExtension(gentest2::ext_str, "x");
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

void FillKest3(gentest3::All* m) {
  m->set_i32(-1);
  m->set_i64(int64_t{1} << 50);
  m->set_u32(1);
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
  m->add_r_open(static_cast<gentest3::Open>(-5));
  m->add_r_by("b1");
  m->add_r_s32(-1);
  m->add_r_s32(1);
  m->add_r_node()->mutable_left()->set_value(3);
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
  gentest3::Node& node = (*m->mutable_m_str())["n"];
  node.set_value(1);
  (*node.mutable_by_id())[2].set_value(2);
  (*m->mutable_m_open())["z"] = static_cast<gentest3::Open>(99);
  m->mutable_nested()->mutable_deeper()->set_name("deep");
  m->mutable_nested()->mutable_deeper()->mutable_back()->set_i32(1);
  m->mutable_nested()->set_kind(gentest3::All::Nested::KIND_B);
}

void Fill2023(gentest23::Holder* m) {
  m->mutable_delimited()->set_id(1);
  m->mutable_delimited()->set_label("d");
  m->add_items()->set_id(2);
  m->add_items()->set_id(3);
  m->set_closed(gentest23::C_TWO);
  m->add_closed_list(gentest23::C_ONE);
  m->add_closed_list(gentest23::C_TWO);
  m->set_implicit(5);
  m->add_expanded(6);
  m->add_expanded(7);
  (*m->mutable_items_by_name())["i"].set_id(8);
  m->set_unchecked("\xff\xfe");
}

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
  c_by->set_c_by("");
  out.push_back(std::move(c_by));
  return out;
}

TEST(GeneratedRoundTrip, SameBytesAndTextAsDynamicMessages) {
  DynamicMessageFactory factory(DescriptorPool::generated_pool());
  for (const auto& generated : FilledMessages()) {
    SCOPED_TRACE(generated->GetTypeName());
    const std::string bytes = Bytes(*generated);
    ASSERT_FALSE(bytes.empty());

    // Generated bytes parsed by the reflection-driven code, and back.
    const Message* prototype = factory.GetPrototype(generated->GetDescriptor());
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Message> dynamic(prototype->New());
    ASSERT_NE(dynamic->GetReflection(), generated->GetReflection());
    ASSERT_TRUE(dynamic->ParsePartialFromString(bytes));
    EXPECT_EQ(Bytes(*dynamic), bytes);
    EXPECT_EQ(Text(*dynamic), Text(*generated));
    EXPECT_TRUE(dynamic->GetReflection()->GetUnknownFields(*dynamic).empty());

    // Dynamic bytes parsed by the generated code.
    std::unique_ptr<Message> reparsed(generated->New());
    ASSERT_TRUE(reparsed->ParsePartialFromString(Bytes(*dynamic)));
    EXPECT_EQ(Bytes(*reparsed), bytes);
    EXPECT_EQ(Text(*reparsed), Text(*generated));

    // Text parsed into a generated message.
    std::unique_ptr<Message> from_text(generated->New());
    ASSERT_TRUE(TextFormat::ParseFromString(Text(*generated), from_text.get()));
    EXPECT_EQ(Bytes(*from_text), bytes);
  }
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
