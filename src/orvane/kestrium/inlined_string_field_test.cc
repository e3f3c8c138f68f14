/*
 * Exercises the embedded string field by address as well as by value, because a move and a copy
 * yield equal text and only the buffer pointer tells them apart. The fixture gives each test an
 * empty field and a zeroed donation word, and destroys the embedded string afterwards.
 */
#include "orvane/kestrium/inlined_string_field.h"

#include <cstdint>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

KESTRIUM_CONSTINIT LazyString kDefault{"inlined default", 15};

// A field with the donation arguments a message would pass.
class InlinedStringFieldTest : public ::testing::Test {
 protected:
  // The field's own destructor leaves the string alive, so without this call a long value's heap
  // buffer would leak.
  ~InlinedStringFieldTest() override { field_.Destruct(); }

  InlinedStringField field_;
  uint32_t donating_states_ = 0;
};

TEST_F(InlinedStringFieldTest, DonationArgumentsDoNotChangeBehaviour) {
  Arena arena;
  for (bool donated : {false, true}) {
    // The cast gives both list elements the type Arena*; a bare nullptr would make the list's type
    // impossible to deduce. With the outer loop this covers four combinations.
    for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
      std::string* embedded =
          field_.Mutable(a, donated, &donating_states_, 1u, nullptr);
      EXPECT_EQ(embedded, field_.UnsafeMutablePointer());
      EXPECT_EQ(field_.Mutable(kDefault, a, donated, &donating_states_, 1u,
                               nullptr),
                embedded);
      field_.Set("value", a, donated, &donating_states_, 1u, nullptr);
      EXPECT_EQ(&field_.Get(), embedded);
      EXPECT_EQ(field_.Get(), "value");
    }
  }
  EXPECT_EQ(donating_states_, 0u);
}

TEST_F(InlinedStringFieldTest, SetMovesIntoTheEmbeddedString) {
  // 100 characters exceed the usual small-string storage, so the text sits in a heap buffer whose
  // address survives a move. A short string would live inside the object and change address.
  std::string value(100, 'v');
  const char* buffer = value.data();
  field_.Set(std::move(value), nullptr, false, &donating_states_, 1u, nullptr);
  EXPECT_EQ(field_.Get().data(), buffer);
}

// Releasing moves the buffer out, except for a donated string of an arena
// message, which is copied.
TEST_F(InlinedStringFieldTest, ReleaseMovesUnlessDonatedOnArena) {
  Arena arena;
  struct Case {
    Arena* arena;
    bool donated;
    bool moves;
  };
  for (const Case& c : {Case{nullptr, false, true}, Case{nullptr, true, true},
                        Case{&arena, false, true}, Case{&arena, true, false}}) {
    // Refilled on each pass because Release leaves the field empty.
    field_.Set(std::string(100, 'r'), c.arena, c.donated, &donating_states_,
               1u, nullptr);
    // Taken before the release: a copy is made while this buffer is still allocated, so its
    // address must differ.
    const char* buffer = field_.Get().data();
    std::string* released = field_.Release(c.arena, c.donated);
    EXPECT_EQ(*released, std::string(100, 'r'));
    EXPECT_EQ(released->data() == buffer, c.moves);
    EXPECT_TRUE(field_.Get().empty());
    delete released;
  }
}

TEST_F(InlinedStringFieldTest, SetAllocatedAndClear) {
  field_.SetAllocated(nullptr, new std::string("given"), nullptr, false,
                      &donating_states_, 1u, nullptr);
  EXPECT_EQ(field_.Get(), "given");
  field_.ClearToDefault(kDefault, nullptr, false);
  EXPECT_EQ(field_.Get(), "inlined default");
  // A null value empties the field; it does not bring back the default set just above.
  field_.SetAllocated(nullptr, nullptr, nullptr, false, &donating_states_, 1u,
                      nullptr);
  EXPECT_TRUE(field_.Get().empty());

  InlinedStringField other(std::string("other"));
  InlinedStringField::InternalSwap(&field_, false, &other, false, nullptr);
  EXPECT_EQ(field_.Get(), "other");
  EXPECT_TRUE(other.Get().empty());
  // A local field has no fixture to end its string, so the test must do it.
  other.Destruct();
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
