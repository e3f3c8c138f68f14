/*
 * Checks that a message class without fields keeps, sizes, serializes, merges, copies and swaps
 * its unknown fields. The single test runs once on the heap and once on an arena, and compares the
 * message's bytes with those its UnknownFieldSet writes by itself.
 */
#include "orvane/kestrium/generated_message_bases.h"

#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/unknown_field_set.h"

#include "orvane/kestrium/port_def.inc"

namespace orvane {
namespace kestrium {
namespace {

// A field-less message in the generated shape.
class Empty final : public internal::ZeroFieldsBase {
 public:
  Empty() : ZeroFieldsBase(nullptr) {}
  explicit Empty(Arena* arena) : ZeroFieldsBase(arena) {}
  const internal::ClassData* GetClassData() const final;
  void CopyFrom(const Empty& from) { CopyImpl(*this, from); }
  void Swap(Empty* other) { InternalSwap(other); }
  static constexpr auto kMerge = &ZeroFieldsBase::MergeImpl;
  static uint32_t CachedSizeOffset() {
    return KESTRIUM_FIELD_OFFSET(Empty, _cached_size_);
  }

 private:
  friend class Arena;
  template <typename>
  friend class Arena::InternalHelper;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;
};

const Empty kEmptyDefault;

const internal::ClassDataFull kEmptyClassData(
    internal::ClassData(
        &kEmptyDefault, nullptr, nullptr, nullptr, Empty::kMerge,
        internal::MessageCreator(&internal::MessageCreator::NewInstance<Empty>,
                                 sizeof(Empty), alignof(Empty)),
        Empty::CachedSizeOffset(), /*is_lite=*/false),
    &Message::kDescriptorMethods, nullptr);
const internal::ClassData* Empty::GetClassData() const {
  return &kEmptyClassData;
}

void AddSome(Empty* m) {
  // Varint 150 in field 1 takes three bytes (08 96 01) and "ab" in field 2 takes four (12 02 61
  // 62), so the expected size is 7.
  m->MutableUnknownFields()->AddVarint(1, 150);
  m->MutableUnknownFields()->AddLengthDelimited(2, "ab");
}

TEST(ZeroFieldsBaseTest, UnknownFieldsAreTheWholeMessage) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    Empty* m = Arena::Create<Empty>(a);
    EXPECT_EQ(m->SerializeAsString(), "");
    AddSome(m);
    std::string expected;
    ASSERT_TRUE(m->GetUnknownFields().SerializeToString(&expected));
    EXPECT_EQ(m->ByteSizeLong(), expected.size());
    EXPECT_EQ(m->GetCachedSize(), static_cast<int>(expected.size()));
    EXPECT_EQ(m->SerializeAsString(), expected);

    Empty other;
    other.CheckTypeAndMergeFrom(*m);
    other.CheckTypeAndMergeFrom(*m);
    // Merging appends: two merges of two fields give four. CopyFrom below replaces them, which
    // brings the count back to two.
    EXPECT_EQ(other.GetUnknownFields().field_count(), 4);
    other.CopyFrom(*m);
    EXPECT_EQ(other.SerializeAsString(), expected);

    Empty blank;
    // blank has no arena, so in the second round this swap crosses between an arena and the heap.
    blank.Swap(m);
    EXPECT_EQ(blank.SerializeAsString(), expected);
    EXPECT_EQ(m->SerializeAsString(), "");

    blank.Clear();
    EXPECT_EQ(blank.ByteSizeLong(), 0u);
    // The arena frees its own message.
    if (a == nullptr) delete m;
  }
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane

#include "orvane/kestrium/port_undef.inc"
