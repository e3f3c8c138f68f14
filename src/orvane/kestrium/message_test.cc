/*
 * Exercises the whole-message operations of generated messages (copy, merge, swap, clone,
 * sub-message handover, required-field checks, space accounting) and then the factory that maps
 * descriptors to default instances. The fixture caches the reflection and descriptor of FullAll,
 * and tests fill messages by field name through them, reading back through typed accessors or
 * reflection. Several tests repeat their body with a null arena and a real one, because ownership
 * differs: heap messages are deleted by hand, arena messages go with their arena. The factory
 * tests use no fixture, so they call InitFullTestMessages themselves before looking up types.
 */
#include "orvane/kestrium/message.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/message_test_util.h"

#include "orvane/kestrium/port_def.inc"

namespace orvane {
namespace kestrium {
namespace {

using ::kestrium_full_test::FullAll;
using ::kestrium_full_test::FullChild;
using ::kestrium_full_test::FullImplicit;
using ::kestrium_full_test::InitFullTestMessages;

// Setting fields through reflection and reading some back through typed accessors checks that both
// views reach the same storage.
class MessageTest : public ::testing::Test {
 protected:
  // Runs before each fixture test, so the names passed to F() are looked up after the test
  // messages have been initialised.
  void SetUp() override {
    InitFullTestMessages();
    r_ = FullAll::default_instance().GetReflection();
    d_ = FullAll::default_instance().GetDescriptor();
  }
  // Looks among the fields of FullAll first and then among the extensions declared at file level
  // in the same file, so "ext_i32" works like "id". It cannot resolve fields of other message
  // types. The check is EXPECT rather than ASSERT because ASSERT needs a void function; an unknown
  // name therefore records a failure and still returns null.
  const FieldDescriptor* F(absl::string_view name) const {
    const FieldDescriptor* field = d_->FindFieldByName(name);
    if (field == nullptr) field = d_->file()->FindExtensionByName(name);
    EXPECT_NE(field, nullptr) << name;
    return field;
  }
  // Creates the sub-message if it is unset and otherwise returns the existing one, so repeated
  // calls reach the same object. The cast holds because "nested" has type FullAll itself, which
  // also lets calls be chained to build deeper levels.
  FullAll* Nested(FullAll* m) const {
    return static_cast<FullAll*>(r_->MutableMessage(m, F("nested")));
  }

  // Borrowed from the default instance; the fixture does not free them.
  const Reflection* r_ = nullptr;
  const Descriptor* d_ = nullptr;
};

TEST_F(MessageTest, MetadataOfTheInstalledTypes) {
  FullAll m;
  Metadata metadata = m.GetMetadata();
  EXPECT_EQ(metadata.descriptor->full_name(), "kestrium_full_test.FullAll");
  EXPECT_EQ(metadata.reflection->descriptor(), metadata.descriptor);
  EXPECT_EQ(m.GetTypeName(), "kestrium_full_test.FullAll");
  EXPECT_EQ(FullChild().GetReflection(),
            FullChild::default_instance().GetReflection());
}

// The target starts with a field the source lacks (i64) and with a repeated field of its own, so
// leftovers from a mere merge would show: r_i32 must end as [1], not [8, 1].
TEST_F(MessageTest, CopyFromReplacesEverything) {
  Arena arena;
  // The null arena makes Create allocate on the heap, so one body covers both owners.
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    FullAll from;
    from.set_id(3);
    r_->AddInt32(&from, F("r_i32"), 1);
    r_->SetString(&from, F("o_str"), "o");
    from.mutable_child()->set_value(2);
    r_->SetInt32(&from, F("ext_i32"), 4);
    from.MutableUnknownFields()->AddVarint(500, 6);
    FullAll* to = Arena::Create<FullAll>(a);
    r_->SetInt64(to, F("i64"), 9);
    r_->AddInt32(to, F("r_i32"), 8);
    to->CopyFrom(from);
    EXPECT_FALSE(r_->HasField(*to, F("i64")));
    EXPECT_EQ(to->id(), 3);
    ASSERT_EQ(to->r_i32().size(), 1);
    EXPECT_EQ(to->r_i32().Get(0), 1);
    EXPECT_EQ(r_->GetString(*to, F("o_str")), "o");
    EXPECT_EQ(to->child().value(), 2);
    // Sub-messages made by the copy belong to the target's arena, not to the source's, which is
    // the heap here.
    EXPECT_EQ(to->child().GetArena(), a);
    EXPECT_EQ(r_->GetInt32(*to, F("ext_i32")), 4);
    EXPECT_EQ(to->GetUnknownFields().field_count(), 1);
    // An arena destroys its own objects; deleting one by hand would free it twice.
    if (a == nullptr) delete to;
  }
}

// The source is owned by the target. Clearing the target before reading would destroy the source,
// so its contents have to survive the clearing.
TEST_F(MessageTest, CopyFromADescendantGoesThroughATemporary) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    FullAll* m = Arena::Create<FullAll>(a);
    m->set_id(1);
    FullAll* nested = Nested(m);
    nested->set_id(2);
    r_->AddString(nested, F("r_str"), std::string(40, 'n'));
    Nested(nested)->set_id(3);
    // The nested pointer must not be used after this call, since the copy replaces the tree it
    // belonged to. Later checks go through m.
    m->CopyFrom(*nested);
    EXPECT_EQ(m->id(), 2);
    EXPECT_EQ(r_->GetRepeatedString(*m, F("r_str"), 0), std::string(40, 'n'));
    const auto& inner =
        static_cast<const FullAll&>(r_->GetMessage(*m, F("nested")));
    EXPECT_EQ(inner.id(), 3);
    // The chain of ids 1, 2, 3 moves up one level and becomes 2, 3, so the inner message is now
    // the last.
    EXPECT_FALSE(r_->HasField(inner, F("nested")));
    if (a == nullptr) delete m;
  }
}

// Singular values are overwritten (id 4 becomes 5), repeated ones appended ([1] and [2] give [1,
// 2]), and sub-messages merged field by field.
TEST_F(MessageTest, MergeFromAppendsOverwritesAndMergesSubMessages) {
  FullAll from;
  FullAll to;
  r_->AddInt32(&from, F("r_i32"), 2);
  r_->SetInt32(&from, F("id"), 5);
  from.mutable_child()->set_value(7);
  from.MutableUnknownFields()->AddVarint(500, 1);
  r_->AddInt32(&to, F("r_i32"), 1);
  r_->SetInt32(&to, F("id"), 4);
  to.mutable_child()->set_needed(3);
  to.MutableUnknownFields()->AddVarint(501, 1);
  to.MergeFrom(from);
  EXPECT_EQ(to.id(), 5);
  ASSERT_EQ(to.r_i32().size(), 2);
  EXPECT_EQ(to.r_i32().Get(1), 2);
  EXPECT_EQ(to.child().value(), 7);
  // The source child never set this field, so the target's own value stays beside the merged one.
  EXPECT_TRUE(to.child().has_needed());
  // Unknown fields are appended as well: 501 from the target and 500 from the source.
  EXPECT_EQ(to.GetUnknownFields().field_count(), 2);
}

// Who owns a sub-message handed to `set_allocated_child`, for every pairing
// of message and sub-message owners. The same object is stored when both
// share an owner or when an arena message is given a heap sub-message (the
// arena adopts it; the caller's pointer stays usable); otherwise a copy.
TEST_F(MessageTest, SetAllocatedAdoptsHeapSubMessagesAndCopiesArenaOnes) {
  enum Owner { kHeap, kSameArena, kOtherArena };
  struct Case {
    bool message_on_arena;
    Owner sub;
    bool adopted;
  };
  // A heap message has no arena to share, so the pairing of false with kSameArena has no row.
  const Case cases[] = {
      {false, kHeap, true},       {false, kOtherArena, false},
      {true, kHeap, true},        {true, kSameArena, true},
      {true, kOtherArena, false},
  };
  for (const Case& c : cases) {
    // Labels a failure with the case, for example "1/2" for an arena message given a sub-message
    // from the other arena.
    SCOPED_TRACE(absl::StrCat(c.message_on_arena, "/", c.sub));
    Arena arena;
    Arena other;
    Arena* message_arena = c.message_on_arena ? &arena : nullptr;
    FullAll* m = Arena::Create<FullAll>(message_arena);
    Arena* sub_arena = c.sub == kHeap        ? nullptr
                       : c.sub == kSameArena ? &arena
                                             : &other;
    FullChild* s = Arena::Create<FullChild>(sub_arena);
    s->set_value(1);
    m->set_allocated_child(s);
    EXPECT_TRUE(m->has_child());
    EXPECT_EQ(&m->child() == s, c.adopted);
    // An adopted object stays where it was made; copies are made on the
    // message's arena.
    EXPECT_EQ(m->child().GetArena(), c.adopted ? sub_arena : message_arena);
    EXPECT_EQ(m->child().value(), 1);
    // Writing through the caller's pointer after the handover: into the
    // stored object when adopted, into the caller's own object otherwise.
    s->set_value(2);
    EXPECT_EQ(m->child().value(), c.adopted ? 2 : 1);
    if (!c.adopted && sub_arena == nullptr) delete s;
    // Passing null clears the field. After this the test does not touch s again, since an adopted
    // object belonged to the message.
    m->set_allocated_child(nullptr);
    EXPECT_FALSE(m->has_child());
    if (message_arena == nullptr) delete m;
  }
}

// The caller can delete the result whichever way the message was allocated, which is what lets
// unique_ptr hold it in both rounds.
TEST_F(MessageTest, ReleaseHandsOutAHeapSubMessage) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    FullAll* m = Arena::Create<FullAll>(a);
    // Releasing an unset field yields null and does not create a sub-message.
    EXPECT_EQ(m->release_child(), nullptr);
    FullChild* stored = m->mutable_child();
    stored->set_value(5);
    std::unique_ptr<FullChild> released(m->release_child());
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(released->GetArena(), nullptr);
    EXPECT_EQ(released->value(), 5);
    // A heap message gives up the stored object itself. An arena message cannot, because the arena
    // keeps ownership, so the caller gets a heap copy at another address.
    EXPECT_EQ(released.get() == stored, a == nullptr);
    EXPECT_FALSE(m->has_child());
    if (a == nullptr) delete m;
  }
}

TEST_F(MessageTest, CloneDuplicateAndGenericSwapAcrossArenas) {
  Arena arena;
  FullAll heap;
  heap.set_id(1);
  r_->AddString(&heap, F("r_str"), std::string(40, 'h'));
  FullAll* on_arena = Arena::Create<FullAll>(&arena);
  on_arena->set_id(2);
  on_arena->mutable_child()->set_value(3);

  // The first argument picks the owner of the clone, independently of where the source lives. Null
  // means the heap, so the caller must delete the result.
  std::unique_ptr<MessageLite> clone(
      internal::CloneSlow(nullptr, *on_arena));
  EXPECT_EQ(clone->GetArena(), nullptr);
  EXPECT_EQ(static_cast<FullAll&>(*clone).child().value(), 3);
  // Owned by the arena, so it is not wrapped in a unique_ptr.
  auto* arena_clone =
      static_cast<FullAll*>(internal::CloneSlow(&arena, heap));
  EXPECT_EQ(arena_clone->GetArena(), &arena);
  EXPECT_EQ(r_->GetRepeatedString(*arena_clone, F("r_str"), 0),
            std::string(40, 'h'));
  // Strings are cloned by the same name; this one also belongs to the arena and is not deleted
  // here.
  std::string* str = internal::CloneSlow(&arena, std::string(30, 's'));
  EXPECT_EQ(*str, std::string(30, 's'));

  EXPECT_EQ(internal::DuplicateIfNonNullInternal(nullptr), nullptr);
  // The duplicate is on the heap even though its source is on an arena.
  std::unique_ptr<MessageLite> dup(
      internal::DuplicateIfNonNullInternal(on_arena));
  EXPECT_EQ(dup->GetArena(), nullptr);
  EXPECT_EQ(static_cast<FullAll&>(*dup).id(), 2);

  // The two messages have different owners, so sub-messages cannot simply trade pointers. Contents
  // change places while each message keeps its arena: heap goes from id 1 to id 2 and gains a
  // child that must itself be on the heap.
  internal::GenericSwap(&heap, on_arena);
  EXPECT_EQ(heap.id(), 2);
  EXPECT_EQ(heap.child().value(), 3);
  EXPECT_EQ(heap.child().GetArena(), nullptr);
  EXPECT_EQ(r_->FieldSize(heap, F("r_str")), 0);
  EXPECT_EQ(on_arena->id(), 1);
  EXPECT_FALSE(on_arena->has_child());
  EXPECT_EQ(r_->GetRepeatedString(*on_arena, F("r_str"), 0),
            std::string(40, 'h'));
}

// Builds one missing required field at each kind of position: top level, singular child, repeated
// elements, nested message and extension.
TEST_F(MessageTest, InitializationErrorsNameEveryMissingPath) {
  FullAll m;
  EXPECT_FALSE(m.IsInitialized());
  m.mutable_child();
  r_->AddMessage(&m, F("r_child"));
  // Element 1 is complete, so its index must be absent from the list while 0 and 2 are reported.
  static_cast<FullChild*>(r_->AddMessage(&m, F("r_child")))->set_needed(1);
  r_->AddMessage(&m, F("r_child"));
  r_->MutableMessage(&m, F("ext_child"));
  Nested(&m);
  std::vector<std::string> errors;
  m.FindInitializationErrors(&errors);
  // The comparison is exact, order included: the message's own missing field first, then those in
  // its sub-messages, with the extension last and its full name in parentheses.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "id", "child.needed", "r_child[0].needed",
                        "r_child[2].needed", "nested.id",
                        "(kestrium_full_test.ext_child).needed"}));
  EXPECT_EQ(m.InitializationErrorString(),
            "id, child.needed, r_child[0].needed, r_child[2].needed, "
            "nested.id, (kestrium_full_test.ext_child).needed");
  // The frame's generic entry point gives the same list.
  EXPECT_EQ(static_cast<const MessageLite&>(m).InitializationErrorString(),
            m.InitializationErrorString());

  m.set_id(1);
  m.mutable_child()->set_needed(1);
  // Element 1 was already given its value when it was added.
  for (int i : {0, 2}) {
    static_cast<FullChild*>(r_->MutableRepeatedMessage(&m, F("r_child"), i))
        ->set_needed(1);
  }
  static_cast<FullChild*>(r_->MutableMessage(&m, F("ext_child")))
      ->set_needed(1);
  // One gap is left, nested.id, and it alone must keep the whole message uninitialised.
  EXPECT_FALSE(m.IsInitialized());
  Nested(&m)->set_id(1);
  EXPECT_TRUE(m.IsInitialized());
  EXPECT_EQ(m.InitializationErrorString(), "");
}

// Puts an unknown field in the message itself, a singular child, a repeated element and an
// extension, so a walk that skipped one kind of sub-message would leave something behind.
TEST_F(MessageTest, DiscardUnknownFieldsReachesSubMessages) {
  FullAll m;
  m.MutableUnknownFields()->AddVarint(500, 1);
  m.mutable_child()->MutableUnknownFields()->AddFixed32(501, 2);
  static_cast<FullChild*>(r_->AddMessage(&m, F("r_child")))
      ->MutableUnknownFields()
      ->AddVarint(502, 3);
  static_cast<FullChild*>(r_->MutableMessage(&m, F("ext_child")))
      ->MutableUnknownFields()
      ->AddVarint(503, 3);
  m.DiscardUnknownFields();
  EXPECT_TRUE(m.GetUnknownFields().empty());
  EXPECT_TRUE(m.child().GetUnknownFields().empty());
  EXPECT_TRUE(r_->GetRepeatedMessage(m, F("r_child"), 0)
                  .GetUnknownFields()
                  .empty());
  EXPECT_TRUE(r_->GetMessage(m, F("ext_child")).GetUnknownFields().empty());
}

TEST_F(MessageTest, SpaceUsedCountsWhatTheMessageOwns) {
  FullAll m;
  const size_t empty = m.SpaceUsedLong();
  // With no fields set, nothing is allocated outside the object, so the count is exactly its size.
  EXPECT_EQ(empty, sizeof(FullAll));
  for (int i = 0; i < 100; ++i) r_->AddInt32(&m, F("r_i32"), i);
  const size_t with_ints = m.SpaceUsedLong();
  // A lower bound, because a growing repeated field may reserve more room than its 100 elements
  // need.
  EXPECT_GE(with_ints, empty + 100 * sizeof(int32_t));
  r_->SetString(&m, F("raw"), std::string(1000, 'x'));
  EXPECT_GE(m.SpaceUsedLong(), with_ints + 1000);
  const size_t before_child = m.SpaceUsedLong();
  m.mutable_child();
  EXPECT_GE(m.SpaceUsedLong(), before_child + sizeof(FullChild));
}

using MessageDeathTest = MessageTest;

// Suites whose names end in DeathTest are run by googletest ahead of the others, which is why the
// fixture has this second name.
TEST_F(MessageDeathTest, CopyFromAnotherTypeStops) {
  FullAll m;
  FullImplicit other;
  EXPECT_DEATH(m.CopyFrom(other),
               "kestrium_full_test.FullAll: Tried to copy from a message with "
               "a different type. to: kestrium_full_test.FullAll, from: "
               "kestrium_full_test.FullImplicit");
  // The pattern is a regular expression, so the literal parentheses are escaped.
  EXPECT_DEATH(m.MergeFrom(other),
               "Tried to merge messages of different types \\(merge "
               "kestrium_full_test.FullImplicit to kestrium_full_test.FullAll\\)");
}

TEST_F(MessageDeathTest, CheckInitializedNamesTheMissingFields) {
  FullAll m;
  m.mutable_child();
  EXPECT_DEATH(m.CheckInitialized(),
               "Message of type \"kestrium_full_test.FullAll\" is missing "
               "required fields: id, child.needed");
  // The death check ran in a child process, so this process still has m and can go on to show that
  // a completed message passes and the call returns.
  m.set_id(1);
  m.mutable_child()->set_needed(2);
  m.CheckInitialized();
}

// ============================================================================
// The generated factory. The full test messages are registered as generated
// code is: their files are in the generated pool, and descriptors are
// assigned on first use.

// Eight threads race on the first use of the classes' descriptors: half ask
// the classes, half find the types in the pool and ask the generated
// factory. They must agree on every pointer. The race is run in a fresh
// process (the threadsafe death-test style re-runs this test alone), where
// no descriptor has been assigned yet.
TEST(GeneratedFactoryDeathTest, EightThreadsAgreeOnFirstUse) {
  // The style flag is global to the process, so it is saved here and put back at the end for the
  // death tests that follow.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (FullAll::default_instance().GetClassData()->full().reflection !=
            nullptr) {
          // Exit code 2 marks a run in which the race could not be tested, as against 1 for
          // disagreement. The outer check accepts just 0, so both fail the test.
          std::fprintf(stderr, "descriptors already assigned\n");
          std::exit(2);
        }
        InitFullTestMessages();
        constexpr int kThreads = 8;
        struct Seen {
          const Descriptor* descriptor = nullptr;
          const Reflection* reflection = nullptr;
          const Message* prototype = nullptr;
          const Message* child_prototype = nullptr;
        };
        std::vector<Seen> seen(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // The index is captured by value because the loop changes it while the threads run;
          // everything else is shared by reference.
          threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Spins until all eight threads have arrived, so they enter the lookups close
            // together. Without it the first thread could finish the assignment before the last
            // one had started.
            while (ready.load() < kThreads) {
            }
            MessageFactory* factory = MessageFactory::generated_factory();
            // Each thread writes to its own element of a vector that is not resized, so no lock is
            // needed; the joins make the results visible to the main thread.
            Seen& s = seen[i];
            if (i % 2 == 0) {
              s.descriptor = FullAll::default_instance().GetDescriptor();
              s.reflection = FullAll::default_instance().GetReflection();
            } else {
              s.descriptor =
                  DescriptorPool::generated_pool()->FindMessageTypeByName(
                      "kestrium_full_test.FullAll");
            }
            s.prototype = factory->GetPrototype(s.descriptor);
            // Odd threads obtain the reflection through the prototype they were given, so they
            // never ask the class by name. If the factory returned null, the reflection stays
            // null.
            if (i % 2 != 0 && s.prototype != nullptr) {
              s.reflection = s.prototype->GetReflection();
            }
            s.child_prototype = factory->GetPrototype(
                s.descriptor->FindFieldByName("child")->message_type());
          });
        }
        for (std::thread& t : threads) t.join();
        bool agree = seen[0].descriptor != nullptr &&
                     seen[0].descriptor->full_name() ==
                         "kestrium_full_test.FullAll";
        for (const Seen& s : seen) {
          // Element 0 comes from a thread that asked the class, so the odd elements are compared
          // with the other route. The order matters: a null reflection differs from a valid one in
          // element 0 and stops the chain before it is dereferenced.
          agree = agree && s.descriptor == seen[0].descriptor &&
                  s.reflection == seen[0].reflection &&
                  s.reflection->descriptor() == s.descriptor &&
                  s.prototype == &FullAll::default_instance() &&
                  s.child_prototype == &FullChild::default_instance();
        }
        std::exit(agree ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// Descriptor to prototype and class to descriptor must be inverse mappings, here checked for types
// from two different files.
TEST(GeneratedFactoryTest, PrototypesOfTheRegisteredTypes) {
  InitFullTestMessages();
  const Descriptor* all = FullAll::default_instance().GetDescriptor();
  EXPECT_EQ(all->file()->pool(), DescriptorPool::generated_pool());
  EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(all),
            &FullAll::default_instance());
  EXPECT_EQ(MessageFactory::TryGetGeneratedPrototype(all),
            &FullAll::default_instance());
  // The other file's type is assigned through its own table.
  const Descriptor* implicit =
      DescriptorPool::generated_pool()->FindMessageTypeByName(
          "kestrium_full_test.FullImplicit");
  ASSERT_NE(implicit, nullptr);
  EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(implicit),
            &FullImplicit::default_instance());
  EXPECT_EQ(FullImplicit().GetDescriptor(), implicit);
}

// The type is built at run time in a local pool, so no generated class stands behind it. Both
// lookups must report that with null instead of failing.
TEST(GeneratedFactoryTest, TypesOfOtherPoolsHaveNoGeneratedPrototype) {
  DescriptorPool pool;
  const FileDescriptor* file = pool.BuildFile(test::ParseSchema(
      "other.kest", "syntax = \"kest2\"; package other; message M {}"));
  ASSERT_NE(file, nullptr);
  const Descriptor* type = file->FindMessageTypeByName("M");
  EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(type), nullptr);
  EXPECT_EQ(MessageFactory::TryGetGeneratedPrototype(type), nullptr);
}

TEST(GeneratedFactoryDeathTest, SecondRegistrationOfAFileStops) {
  InitFullTestMessages();
  // The path is the one InitFullTestMessages has already registered, and it is what the expected
  // message names. The other entries are false, zero or null. Being static, the table stays valid
  // for the life of the process.
  static const internal::DescriptorTable duplicate = {
      false,   0,       nullptr, "orvane/kestrium/full_test.kest",
      nullptr, nullptr, 0,       0,
      nullptr, nullptr, nullptr, nullptr,
      nullptr};
  // The second registration is attempted in the child process, so the registry of this one is
  // unchanged for later tests.
  EXPECT_DEATH(MessageFactory::InternalRegisterGeneratedFile(&duplicate),
               "File is already registered: "
               "orvane/kestrium/full_test.kest");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane

#include "orvane/kestrium/port_undef.inc"
