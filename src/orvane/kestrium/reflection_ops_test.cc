/*
 * Exercises the reflection-based whole-message operations on a full test message and on a
 * hand-written class without reflection. The fixture prepares the test messages before each test.
 * One test separates the two halves of the initialization check, another follows copying and
 * clearing through known and unknown fields, and the last expects misuse to end the process with a
 * given text.
 */
#include "orvane/kestrium/reflection_ops.h"

#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/message_test_util.h"

#include "orvane/kestrium/port_def.inc"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

using ::kestrium_full_test::FullAll;
using ::kestrium_full_test::InitFullTestMessages;

// A full class that no descriptor table or pool knows: it has neither
// descriptor nor reflection.
class Unreflected final : public Message {
 public:
  Unreflected() : Message(nullptr) {}
  explicit Unreflected(Arena* arena) : Message(arena) {}
  ~Unreflected() override {
    // Only an instance without an arena frees its unknown fields here.
    if (GetArena() == nullptr) _internal_metadata_.Delete<UnknownFieldSet>();
  }
  void Clear() final {}
  size_t ByteSizeLong() const final { return 0; }
  const ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream*) const final {
    return target;
  }
  struct Impl_ {
    CachedSize _cached_size_;
  } _impl_;
};

const Unreflected kUnreflectedDefault;
// Defined after the class because the creator, `sizeof` and the field offset need the complete
// type.
const ClassDataFull kUnreflectedClassData(
    ClassData(&kUnreflectedDefault, nullptr, nullptr, nullptr, nullptr,
              MessageCreator(&MessageCreator::NewInstance<Unreflected>,
                             sizeof(Unreflected), alignof(Unreflected)),
              KESTRIUM_FIELD_OFFSET(Unreflected, _impl_._cached_size_),
              /*is_lite=*/false),
    &Message::kDescriptorMethods, nullptr);
const ClassData* Unreflected::GetClassData() const {
  return &kUnreflectedClassData;
}

class ReflectionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitFullTestMessages(); }
};
using ReflectionOpsDeathTest = ReflectionOpsTest;

// Required fields of the message itself and of its descendants are checked
// separately.
TEST_F(ReflectionOpsTest, IsInitializedChecksFieldsAndDescendantsApart) {
  FullAll m;
  m.mutable_child();  // misses its required `needed`
  struct Case {
    bool check_fields;
    bool check_descendants;
    bool without_id;
    bool with_id;
  };
  // The child always lacks `needed`, so checking descendants fails with or without the id;
  // checking fields alone depends only on the id.
  const Case cases[] = {
      {false, false, true, true},
      {true, false, false, true},
      {false, true, false, false},
      {true, true, false, false},
  };
  for (const Case& c : cases) {
    // Labels a failure with the flags as a two-bit number: fields without descendants gives 1 * 2
    // + 0 = 2.
    SCOPED_TRACE(c.check_fields * 2 + c.check_descendants);
    // The previous round set the id, so each round starts over; clearing drops the child too,
    // hence its re-creation.
    m.Clear();
    m.mutable_child();
    EXPECT_EQ(ReflectionOps::IsInitialized(m, c.check_fields,
                                           c.check_descendants),
              c.without_id);
    m.set_id(1);
    EXPECT_EQ(ReflectionOps::IsInitialized(m, c.check_fields,
                                           c.check_descendants),
              c.with_id);
  }
  m.mutable_child()->set_needed(1);
  EXPECT_TRUE(ReflectionOps::IsInitialized(m));
}

TEST_F(ReflectionOpsTest, CopyOfItselfKeepsTheMessage) {
  FullAll m;
  m.set_id(4);
  m.MutableUnknownFields()->AddVarint(500, 1);
  // Clearing before merging would wipe the source here, so the id and the unknown field survive
  // only if Copy returns early.
  ReflectionOps::Copy(m, &m);
  EXPECT_EQ(m.id(), 4);
  EXPECT_EQ(m.GetUnknownFields().field_count(), 1);
  FullAll to;
  to.mutable_child()->set_value(1);
  // `m` has no child, so the one set in `to` disappears only because Copy clears first; a plain
  // merge would keep it.
  ReflectionOps::Copy(m, &to);
  EXPECT_FALSE(to.has_child());
  EXPECT_EQ(to.id(), 4);
  ReflectionOps::Clear(&to);
  EXPECT_FALSE(to.has_id());
  EXPECT_EQ(to.GetUnknownFields().field_count(), 0);
}

TEST_F(ReflectionOpsDeathTest, MisuseStopsWithItsText) {
  FullAll m;
  EXPECT_DEATH(ReflectionOps::Merge(m, &m), "&from != to");
  Unreflected unreflected;
  // The pattern is a regular expression, so the parentheses and the dot are escaped.
  EXPECT_DEATH(ReflectionOps::Clear(&unreflected),
               "Message does not support reflection \\(type unknown\\)\\.");
  EXPECT_DEATH(ReflectionOps::DiscardUnknownFields(&unreflected),
               "Message does not support reflection \\(type unknown\\)\\.");
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#include "orvane/kestrium/port_undef.inc"
