/*
 * Checks the tagged word with `std::string` as the unknown-field type: its size, when a container
 * appears, and what survives clearing, merging, swapping and deletion. Heap and arena messages go
 * through the same calls, and the arena pointer has to come back unchanged at each stage.
 * Containers made with a null arena are released explicitly before a test ends.
 */
#include "orvane/kestrium/metadata_lite.h"

#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

// One instance for the whole process, so comparing addresses shows that the accessor returned the
// default itself.
const std::string& EmptyString() {
  static const std::string* empty = new std::string;
  return *empty;
}

TEST(InternalMetadataTest, IsOneWord) {
  EXPECT_EQ(sizeof(InternalMetadata), sizeof(void*));
  EXPECT_EQ(alignof(InternalMetadata), alignof(void*));
}

TEST(InternalMetadataTest, ContainerIsMadeOnFirstNeedAndKeepsTheArena) {
  for (bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena);
    Arena arena;
    Arena* a = on_arena ? &arena : nullptr;
    InternalMetadata metadata(a);
    EXPECT_FALSE(metadata.have_unknown_fields());
    EXPECT_EQ(metadata.arena(), a);
    EXPECT_EQ(&metadata.unknown_fields<std::string>(&EmptyString),
              &EmptyString());

    metadata.mutable_unknown_fields<std::string>()->append("\x08\x01");
    EXPECT_TRUE(metadata.have_unknown_fields());
    EXPECT_EQ(metadata.raw() & 1, 1);
    EXPECT_EQ(metadata.arena(), a);
    EXPECT_EQ(metadata.unknown_fields<std::string>(&EmptyString), "\x08\x01");

    metadata.Clear<std::string>();
    EXPECT_TRUE(metadata.have_unknown_fields());
    EXPECT_EQ(metadata.unknown_fields<std::string>(&EmptyString), "");

    // Deletion turns the word back into a plain arena pointer, so the tag is clear and `arena()`
    // reads the word directly.
    EXPECT_EQ(metadata.DeleteReturnArena<std::string>(), a);
    EXPECT_FALSE(metadata.have_unknown_fields());
    EXPECT_EQ(metadata.arena(), a);
  }
}

TEST(InternalMetadataTest, MergeAppendsAndSwapExchangesAcrossArenas) {
  Arena arena;
  InternalMetadata heap(nullptr), on_arena(&arena), empty(nullptr);
  heap.mutable_unknown_fields<std::string>()->assign("heap");
  on_arena.mutable_unknown_fields<std::string>()->assign("arena");

  on_arena.MergeFrom<std::string>(heap);
  // An empty source returns before `mutable_unknown_fields`, so merging it makes no container on
  // either side.
  on_arena.MergeFrom<std::string>(empty);
  EXPECT_EQ(on_arena.unknown_fields<std::string>(&EmptyString), "arenaheap");
  EXPECT_FALSE(empty.have_unknown_fields());

  // The contents move, not the words, so each container stays with the arena or heap that made it.
  heap.Swap<std::string>(&on_arena);
  EXPECT_EQ(heap.unknown_fields<std::string>(&EmptyString), "arenaheap");
  EXPECT_EQ(on_arena.unknown_fields<std::string>(&EmptyString), "heap");
  EXPECT_EQ(heap.arena(), nullptr);
  EXPECT_EQ(on_arena.arena(), &arena);

  InternalMetadata other(nullptr);
  other.Swap<std::string>(&empty);  // neither has fields: nothing is made
  EXPECT_FALSE(other.have_unknown_fields());

  heap.Delete<std::string>();
  on_arena.Delete<std::string>();
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
