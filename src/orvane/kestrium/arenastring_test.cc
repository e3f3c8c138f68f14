/*
 * Checks a one-word string field whose pointer carries a tag telling who owns the value: a shared
 * default, a heap string, or a mutable or immutable arena string. The parameterised tests run
 * their bodies twice, with a null arena and with the fixture's arena, and compare the tag with the
 * one that storage should produce. Many checks compare addresses rather than text, because that is
 * what tells a shared default from an owned string, or reuse from replacement. Heap values have to
 * be destroyed or deleted by the tests, while arena values are left to their arena.
 */
#include "orvane/kestrium/arenastring.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_util.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

using Type = TaggedStringPtr::Type;

// The second value is the text's length, 4 + 1 + 7 = 12, and has to change along with the text.
KESTRIUM_CONSTINIT LazyString kLazyDefault{"lazy default", 12};

// A field of a message on the heap or on an arena; the fixture frees heap
// values the way the owning message's destructor would.
class ArenaStringPtrTest : public ::testing::TestWithParam<bool> {
 protected:
  ~ArenaStringPtrTest() override {
    // Frees the value in heap mode, including when a test leaves the field at its default. In
    // arena mode the string belongs to `arena_`, so destroying it here as well would free it
    // twice.
    if (arena() == nullptr) field_.Destroy();
  }

  Arena* arena() { return GetParam() ? &arena_ : nullptr; }
  // The tag an owned mutable value has on this fixture's storage.
  Type MutableTag() {
    return arena() != nullptr ? TaggedStringPtr::kMutableArena
                              : TaggedStringPtr::kAllocated;
  }

  Arena arena_;
  ArenaStringPtr field_;
};

// The parameter is false for heap and true for arena, and the lambda turns it into the end of the
// test name, as in HeapAndArena/ArenaStringPtrTest.MutableForms/Arena.
INSTANTIATE_TEST_SUITE_P(HeapAndArena, ArenaStringPtrTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Arena" : "Heap";
                         });

TEST(ArenaStringPtrLayoutTest, OneWord) {
  EXPECT_EQ(sizeof(ArenaStringPtr), sizeof(void*));
  EXPECT_EQ(sizeof(TaggedStringPtr), sizeof(void*));
}

TEST(ArenaStringPtrLayoutTest, ConstantInitialisedFieldIsTheEmptyDefault) {
  static KESTRIUM_CONSTINIT ArenaStringPtr field{ConstantInitialized{}};
  EXPECT_TRUE(field.IsDefault());
  EXPECT_EQ(&field.Get(), &GetEmptyString());
}

TEST_P(ArenaStringPtrTest, FreshFieldHoldsTheSharedEmptyDefault) {
  EXPECT_TRUE(field_.IsDefault());
  EXPECT_EQ(&field_.Get(), &GetEmptyStringAlreadyInited());
  // Releasing a default gives null, so the caller gets nothing to delete and the shared string
  // stays untouched.
  EXPECT_EQ(field_.Release(), nullptr);
}

TEST_P(ArenaStringPtrTest, SetMakesOneOwnedStringThenAssignsInPlace) {
  // Replaces the shared default with an owned string. The calls that follow pass an rvalue, a view
  // and a moved string, and must all write into that same object, as the address check shows.
  field_.Set("first value that is long enough to allocate", arena());
  EXPECT_EQ(field_.tagged_ptr().type(), MutableTag());
  const std::string* owned = &field_.Get();
  field_.Set(std::string("second"), arena());
  field_.Set(absl::string_view("third"), arena());
  std::string moved = "fourth";
  field_.Set(std::move(moved), arena());
  EXPECT_EQ(&field_.Get(), owned);
  EXPECT_EQ(field_.Get(), "fourth");
  // A value taken from the field itself.
  field_.Set(absl::string_view(field_.Get()).substr(1), arena());
  // The source view pointed into the field's own buffer, so the assignment had to cope with
  // overlap: "fourth" without its first character is "ourth".
  EXPECT_EQ(field_.Get(), "ourth");
  // The length is passed explicitly because the first byte is zero; read as a C string, the value
  // would end at length 0.
  field_.SetBytes("\0\1", 2, arena());
  EXPECT_EQ(field_.Get(), std::string("\0\1", 2));
}

TEST_P(ArenaStringPtrTest, MutableForms) {
  std::string* s = field_.Mutable(arena());
  EXPECT_TRUE(s->empty());
  EXPECT_EQ(field_.tagged_ptr().type(), MutableTag());
  EXPECT_EQ(field_.Mutable(arena()), s);
  EXPECT_EQ(field_.MutableNoCopy(arena()), s);

  // A local field is outside the fixture's cleanup, so the heap case destroys it by hand at the
  // end.
  ArenaStringPtr lazy;
  EXPECT_EQ(*lazy.Mutable(kLazyDefault, arena()), "lazy default");
  if (arena() == nullptr) lazy.Destroy();
}

// An immutable arena value (tag 1) becomes mutable by copying: only a
// default starts over from an empty string.
TEST_P(ArenaStringPtrTest, MutableOnImmutableArenaValueKeepsTheValue) {
  // This arena dies when the test body ends, before the fixture's destructor runs. `Mutable` must
  // therefore have replaced the field's pointer by then, in heap mode too, where the fixture
  // destroys whatever the field holds.
  Arena owner;
  TaggedStringPtr immutable;
  std::string* original =
      immutable.SetFixedSizeArena(Arena::Create<std::string>(&owner, "kept"));
  field_.UnsafeSetTaggedPointer(immutable);
  EXPECT_FALSE(field_.IsDefault());

  std::string* s = field_.Mutable(arena());
  EXPECT_EQ(*s, "kept");
  // A new address together with the unchanged original proves a copy rather than a change of tag.
  EXPECT_NE(s, original);
  EXPECT_EQ(*original, "kept");
  EXPECT_EQ(field_.tagged_ptr().type(), MutableTag());
}

// Builds a tagged pointer of each owned kind by hand, places it in a field and releases it. The
// released string must be deletable whichever tag it came from.
TEST(ArenaStringPtrReleaseTest, ReleaseByTag) {
  Arena arena;
  struct Case {
    const char* name;
    Type type;
  };
  // Forty characters exceed the inline buffer of the common standard libraries, so the text sits
  // in an allocation of its own.
  const std::string value(40, 'v');
  for (const Case& c : {Case{"heap", TaggedStringPtr::kAllocated},
                        Case{"arena mutable", TaggedStringPtr::kMutableArena},
                        Case{"arena immutable", TaggedStringPtr::kFixedSizeArena}}) {
    SCOPED_TRACE(c.name);
    TaggedStringPtr p;
    std::string* held;
    switch (c.type) {
      case TaggedStringPtr::kAllocated:
        held = p.SetAllocated(new std::string(value));
        break;
      case TaggedStringPtr::kMutableArena:
        held = p.SetMutableArena(Arena::Create<std::string>(&arena, value));
        break;
      default:
        held = p.SetFixedSizeArena(Arena::Create<std::string>(&arena, value));
        break;
    }
    // Needs no `Destroy`, because `Release` leaves the field at its default.
    ArenaStringPtr field;
    field.UnsafeSetTaggedPointer(p);
    std::string* released = field.Release();
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(*released, value);
    EXPECT_TRUE(field.IsDefault());
    EXPECT_EQ(&field.Get(), &GetEmptyStringAlreadyInited());
    // A heap string is handed over as is; a mutable arena string is moved
    // out (the arena keeps the empty shell); an immutable one is copied.
    EXPECT_EQ(released == held, c.type == TaggedStringPtr::kAllocated);
    if (c.type == TaggedStringPtr::kMutableArena) {
      EXPECT_TRUE(held->empty());
    }
    if (c.type == TaggedStringPtr::kFixedSizeArena) {
      EXPECT_EQ(*held, value);
    }
    delete released;
  }
}

TEST_P(ArenaStringPtrTest, SetAllocatedTakesTheHeapString) {
  // Gives the field an earlier value, so that `SetAllocated` has something to replace.
  field_.Set("old", arena());
  auto* value = new std::string("given");
  field_.SetAllocated(value, arena());
  EXPECT_EQ(&field_.Get(), value);
  EXPECT_EQ(field_.tagged_ptr().type(), MutableTag());
  // On an arena, the arena deletes it (checked by the sanitizer run).
  field_.SetAllocated(nullptr, arena());
  EXPECT_TRUE(field_.IsDefault());
  if (arena() != nullptr) {
    // Stays set when the test ends. The fixture destroys nothing in arena mode, so freeing this
    // string is up to the arena.
    field_.SetAllocated(new std::string("owned by the arena"), arena());
  }
}

TEST_P(ArenaStringPtrTest, Clearing) {
  field_.ClearToEmpty();  // a default stays as it is
  EXPECT_TRUE(field_.IsDefault());
  field_.ClearToDefault(kLazyDefault, arena());
  EXPECT_TRUE(field_.IsDefault());

  field_.Set(std::string(50, 'c'), arena());
  const std::string* owned = &field_.Get();
  // Recorded to show that clearing empties the string in place and keeps its buffer for reuse.
  const size_t capacity = owned->capacity();
  field_.ClearToEmpty();
  EXPECT_EQ(&field_.Get(), owned);
  EXPECT_TRUE(owned->empty());
  EXPECT_EQ(owned->capacity(), capacity);
  field_.ClearToDefault(kLazyDefault, arena());
  EXPECT_EQ(&field_.Get(), owned);
  EXPECT_EQ(field_.Get(), "lazy default");
  // The field has owned a string since the `Set` above, so it is not at its default here.
  field_.ClearNonDefaultToEmpty();
  EXPECT_EQ(field_.Get(), "");
}

TEST_P(ArenaStringPtrTest, CopyConstructionSharesDefaultsAndCopiesValues) {
  // Shares the default and owns nothing, which is why it is never destroyed, unlike `copy` below.
  ArenaStringPtr copy_of_default(arena(), field_);
  EXPECT_TRUE(copy_of_default.IsDefault());

  field_.Set("value", arena());
  ArenaStringPtr copy(arena(), field_);
  EXPECT_EQ(copy.Get(), "value");
  EXPECT_NE(&copy.Get(), &field_.Get());
  EXPECT_EQ(copy.tagged_ptr().type(), MutableTag());
  if (arena() == nullptr) copy.Destroy();
}

TEST(ArenaStringPtrTest, ForceCopyTagsByArena) {
  Arena arena;
  TaggedStringPtr p;
  std::string source = "source";
  // Even a value tagged as a default is duplicated by `ForceCopy`; the arena argument decides the
  // new tag.
  p.SetDefault(&source);
  TaggedStringPtr heap_copy = p.ForceCopy(nullptr);
  TaggedStringPtr arena_copy = p.ForceCopy(&arena);
  EXPECT_EQ(heap_copy.type(), TaggedStringPtr::kAllocated);
  EXPECT_EQ(arena_copy.type(), TaggedStringPtr::kMutableArena);
  EXPECT_EQ(*heap_copy.Get(), "source");
  EXPECT_EQ(*arena_copy.Get(), "source");
  delete heap_copy.GetIfAllocated();
}

TEST(DefaultsTest, InitialisationIsPublished) {
  InitKestriumDefaults();
  EXPECT_TRUE(init_kestrium_defaults_state.load(std::memory_order_acquire));
  EXPECT_TRUE(GetEmptyString().empty());
  EXPECT_EQ(&GetEmptyString(), &fixed_address_empty_string.get());
}

// Every thread that races to build a LazyString sees the one built value.
TEST(DefaultsTest, LazyStringBuildsOnceAcrossThreads) {
  // A separate LazyString, so that no other test can have built it before the threads start.
  static KESTRIUM_CONSTINIT LazyString lazy{"built once", 10};
  // Sized up front so that each thread writes its own element without a lock; the joins below make
  // the results safe to read.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &lazy.get(); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "built once");
}

TEST(DefaultsTest, StringSpaceUsed) {
  std::string small;
  EXPECT_EQ(StringSpaceUsedExcludingSelfLong(small), 0u);
  std::string big(1000, 'b');
  // The extra byte is the terminating zero, which `capacity` leaves out. A string that fits inside
  // the object counts as 0, as above.
  EXPECT_EQ(StringSpaceUsedExcludingSelfLong(big), big.capacity() + 1);
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
