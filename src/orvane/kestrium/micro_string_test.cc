#include "orvane/kestrium/micro_string.h"

#include <cstddef>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

using Form = MicroString::Form;

constexpr size_t kInline = MicroString::kInlineCapacity;
constexpr size_t kRecord = sizeof(MicroString::LargeRep);

// The micro rep capacity for a value of `n` bytes: the two header bytes and
// the characters in whole 8-byte units, at most 254.
size_t MicroRepCapacity(size_t n) {
  size_t capacity = ((n + 2 + 7) & ~size_t{7}) - 2;
  return capacity < 254 ? capacity : 254;
}
// The capacity of an owned buffer for `n` bytes: the record and the
// characters rounded up to 8, minus the record.
size_t OwnedCapacity(size_t n) { return ((n + kRecord + 7) & ~size_t{7}) - kRecord; }

class MicroStringTest : public ::testing::TestWithParam<bool> {
 protected:
  ~MicroStringTest() override {
    if (arena() == nullptr) str_.Destroy();
  }
  Arena* arena() { return GetParam() ? &arena_ : nullptr; }

  Arena arena_;
  MicroString str_;
};

INSTANTIATE_TEST_SUITE_P(HeapAndArena, MicroStringTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Arena" : "Heap";
                         });

TEST(MicroStringLayoutTest, OneWordWithTheRestInline) {
  EXPECT_EQ(sizeof(MicroString), sizeof(void*));
  EXPECT_EQ(kInline, sizeof(void*) - 1);
  MicroString s;
  EXPECT_EQ(s.form(), Form::kInline);
  EXPECT_EQ(s.Capacity(), kInline);
  EXPECT_EQ(s.Get(), "");
}

// The form chosen for a fresh field by the length of the value.
TEST_P(MicroStringTest, FormBySize) {
  struct Case {
    size_t size;
    Form form;
    size_t capacity;
  };
  const Case cases[] = {
      {0, Form::kInline, kInline},
      {kInline, Form::kInline, kInline},
      {kInline + 1, Form::kMicroRep, MicroRepCapacity(kInline + 1)},
      {100, Form::kMicroRep, MicroRepCapacity(100)},
      {254, Form::kMicroRep, 254},
      {255, Form::kOwned, OwnedCapacity(255)},
      {300, Form::kOwned, OwnedCapacity(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MicroString s;
    const std::string value(c.size, 'm');
    s.Set(value, arena());
    EXPECT_EQ(s.form(), c.form);
    EXPECT_EQ(s.Capacity(), c.capacity);
    EXPECT_EQ(s.Get(), value);
    if (arena() == nullptr) s.Destroy();
  }
  // With 4-byte pointers these are the documented 3-byte inline limit and
  // a capacity of 6 for a 4-byte value.
  EXPECT_EQ(MicroRepCapacity(4), 6u);
}

TEST_P(MicroStringTest, StorageIsReusedWhenItHasRoom) {
  str_.Set(std::string(100, 'a'), arena());
  const char* data = str_.Get().data();
  const size_t capacity = str_.Capacity();
  str_.Set("b", arena());  // would fit inline, but the rep has room
  EXPECT_EQ(str_.form(), Form::kMicroRep);
  EXPECT_EQ(str_.Get().data(), data);
  str_.Set(std::string(capacity, 'c'), arena());
  EXPECT_EQ(str_.Get().data(), data);
  str_.Set(std::string(capacity + 1, 'd'), arena());  // grows
  EXPECT_NE(str_.Get().data(), data);
  EXPECT_EQ(str_.Get(), std::string(capacity + 1, 'd'));

  str_.Set(std::string(1000, 'e'), arena());
  EXPECT_EQ(str_.form(), Form::kOwned);
  data = str_.Get().data();
  str_.Set(std::string(500, 'f'), arena());
  EXPECT_EQ(str_.Get().data(), data);
  str_.Set(str_.Get().substr(10, 5), arena());  // from its own storage
  EXPECT_EQ(str_.Get(), "fffff");
  str_.Clear();
  EXPECT_EQ(str_.Get(), "");
  EXPECT_EQ(str_.form(), Form::kOwned);
}

TEST_P(MicroStringTest, AliasPointsAtTheCallersCharacters) {
  const std::string external(50, 'x');
  str_.SetAlias(external, arena());
  EXPECT_EQ(str_.form(), Form::kAlias);
  EXPECT_EQ(str_.Get().data(), external.data());
  EXPECT_EQ(str_.Capacity(), 0u);
  EXPECT_EQ(str_.SpaceUsedExcludingSelfLong(), kRecord);
  const std::string other(60, 'y');
  str_.SetAlias(other, arena());  // the record is reused
  EXPECT_EQ(str_.Get().data(), other.data());
  // A short alias is copied inline.
  MicroString s;
  s.SetAlias("ab", arena());
  EXPECT_EQ(s.form(), Form::kInline);
  // Clearing turns the alias record into an empty micro rep.
  str_.Clear();
  EXPECT_EQ(str_.form(), Form::kMicroRep);
  EXPECT_EQ(str_.Capacity(), kRecord - 2);
  str_.Set("fits", arena());
  EXPECT_EQ(str_.Get(), "fits");
}

TEST_P(MicroStringTest, SetStringAdoptsLongStrings) {
  std::string long_value(100, 'L');
  const char* buffer = long_value.data();
  str_.SetString(std::move(long_value), arena());
  EXPECT_EQ(str_.form(), Form::kString);
  EXPECT_EQ(str_.Get().data(), buffer);
  EXPECT_GE(str_.SpaceUsedExcludingSelfLong(), 100u);
  // A second long string moves into the existing string rep.
  std::string second(200, 'M');
  str_.SetString(std::move(second), arena());
  EXPECT_EQ(str_.form(), Form::kString);
  EXPECT_EQ(str_.Get(), std::string(200, 'M'));
  str_.Clear();
  EXPECT_EQ(str_.Get(), "");
  EXPECT_EQ(str_.form(), Form::kString);

  // Values up to 32 bytes are copied.
  MicroString s;
  s.SetString(std::string(32, 's'), arena());
  EXPECT_NE(s.form(), Form::kString);
  EXPECT_EQ(s.Get(), std::string(32, 's'));
  if (arena() == nullptr) s.Destroy();
}

TEST_P(MicroStringTest, UnownedDefaults) {
  MicroString prototype = MicroString::MakeDefaultValuePrototype("the default");
  EXPECT_EQ(prototype.form(), Form::kUnowned);
  EXPECT_EQ(prototype.Get(), "the default");
  EXPECT_EQ(MicroString::MakeDefaultValuePrototype("").form(), Form::kInline);

  // A fresh field points at the default; a copy shares it.
  str_.ClearToDefault(prototype, arena());
  EXPECT_EQ(str_.form(), Form::kUnowned);
  EXPECT_EQ(str_.Get().data(), prototype.Get().data());
  EXPECT_EQ(str_.SpaceUsedExcludingSelfLong(), 0u);
  MicroString copy(arena(), str_);
  EXPECT_EQ(copy.Get().data(), prototype.Get().data());

  // A field with storage of its own: on an arena the default is copied into
  // it (reusing arena memory), on the heap the storage is freed and the
  // field points at the default again.
  str_.Set(std::string(40, 'o'), arena());
  str_.ClearToDefault(prototype, arena());
  EXPECT_EQ(str_.Get(), "the default");
  EXPECT_EQ(str_.form(), arena() != nullptr ? Form::kMicroRep : Form::kUnowned);

  // Clearing an unowned field makes it the inline empty value.
  copy.Clear();
  EXPECT_EQ(copy.form(), Form::kInline);
  if (arena() == nullptr) {
    str_.Destroy();  // never frees the shared payload
    EXPECT_EQ(prototype.Get(), "the default");
  }
  MicroString::DestroyDefaultValuePrototype(prototype);
  EXPECT_EQ(prototype.form(), Form::kInline);
}

TEST_P(MicroStringTest, SpaceUsed) {
  str_.Set(std::string(kInline + 1, 'a'), arena());
  EXPECT_EQ(str_.SpaceUsedExcludingSelfLong(), str_.Capacity() + 2);
  str_.Set(std::string(400, 'b'), arena());
  EXPECT_EQ(str_.SpaceUsedExcludingSelfLong(), str_.Capacity() + kRecord);
}

TEST(MicroStringExtraTest, ExtraBytesWidenTheInlineForm) {
  MicroStringExtra<8> s;
  EXPECT_EQ(s.Capacity(), kInline + 8);
  const std::string value(kInline + 8, 'i');
  s.Set(value, nullptr);
  EXPECT_EQ(s.form(), Form::kInline);
  EXPECT_EQ(s.Get(), value);
  s.Set(value + "j", nullptr);
  EXPECT_EQ(s.form(), Form::kMicroRep);
  s.Destroy();
}

TEST(MicroStringSwapTest, SwapExchangesInlineBytesAndPointers) {
  MicroString a, b;
  a.Set("ab", nullptr);
  b.Set(std::string(20, 'b'), nullptr);
  a.InternalSwap(&b);
  EXPECT_EQ(a.Get(), std::string(20, 'b'));
  EXPECT_EQ(b.Get(), "ab");
  a.Destroy();
  b.Destroy();
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
