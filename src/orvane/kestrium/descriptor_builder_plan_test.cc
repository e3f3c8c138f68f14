// A file's planned storage: the block laid out from counts, its refusal of
// sizes beyond memory, the fatal stop on an allocation beyond the plan, and
// builds of files that use every kind of planned storage, in each mode of
// pool, that must fit their plan (a miscount stops the process) and roll
// back cleanly.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_tables.h"
#include "orvane/kestrium/descriptor_test_util.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

using ::testing::IsEmpty;

TEST(FileAllocationTest, HandsOutWhatWasPlannedValueInitialised) {
  FileAllocationPlan plan;
  plan.Add<int>(3);
  plan.Add<std::string>(2);
  plan.Add<const std::string*>(1);
  plan.Add<FieldDescriptor>(2);
  std::unique_ptr<FileAllocation> file = FileAllocation::Create(plan);
  ASSERT_NE(file, nullptr);

  int* ints = file->AllocateArray<int>(2);
  int* more = file->AllocateArray<int>(1);
  EXPECT_EQ(more, ints + 2);  // One run per kind.
  EXPECT_EQ(ints[0], 0);
  EXPECT_EQ(ints[1], 0);
  EXPECT_EQ(*more, 0);
  const std::string* text = file->AllocateString(std::string(100, 'x'));
  EXPECT_EQ(*text, std::string(100, 'x'));
  std::string* empty = file->AllocateArray<std::string>(1);
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_EQ(*file->AllocateArray<const std::string*>(1), nullptr);
  FieldDescriptor* fields = file->AllocateArray<FieldDescriptor>(2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fields) % alignof(FieldDescriptor),
            0u);
  EXPECT_EQ(fields[1].number(), 0);
  // Nothing asked for gives null without using the plan.
  EXPECT_EQ(file->AllocateArray<Descriptor>(0), nullptr);
}

TEST(FileAllocationTest, RefusesASizeBeyondMemory) {
  // Counts saturate rather than wrap, and a total that does not fit in
  // size_t is refused instead of allocated short.
  FileAllocationPlan saturated;
  for (int i = 0; i < 4; ++i) {
    saturated.Add<int>(std::numeric_limits<int64_t>::max());
  }
  EXPECT_EQ(saturated.count(FileStorageIndex<int, FileStorageTypes>::value),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(FileAllocation::Create(saturated), nullptr);

  // Each kind's bytes fit alone (just over half of size_t's range each);
  // their sum does not.
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  FileAllocationPlan large;
  large.Add<Descriptor>(static_cast<int64_t>(kMax / sizeof(Descriptor) / 2 + 1));
  large.Add<FieldDescriptor>(
      static_cast<int64_t>(kMax / sizeof(FieldDescriptor) / 2 + 1));
  EXPECT_EQ(FileAllocation::Create(large), nullptr);
}

TEST(FileAllocationDeathTest, AllocationBeyondThePlanStopsTheProcess) {
  FileAllocationPlan plan;
  plan.Add<int>(2);
  plan.Add<std::string>(1);
  std::unique_ptr<FileAllocation> file = FileAllocation::Create(plan);
  ASSERT_NE(file, nullptr);
  file->AllocateArray<int>(1);
  EXPECT_DEATH(file->AllocateArray<int>(2), "allocation beyond the file's plan");
  file->AllocateArray<std::string>(1);
  EXPECT_DEATH(file->AllocateArray<std::string>(1),
               "allocation beyond the file's plan");
  // A kind that was not planned at all.
  EXPECT_DEATH(file->AllocateArray<Descriptor>(1),
               "allocation beyond the file's plan");
}

// ===========================================================================
// Builds against their plans

class Collector : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(absl::string_view, absl::string_view element,
                   const Message*, ErrorLocation,
                   absl::string_view message) override {
    errors.push_back(absl::StrCat(element, ": ", message));
  }
  std::vector<std::string> errors;
};

constexpr absl::string_view kDep = R"(
  syntax = "kest2";
  package a.dep;
  message Base { extensions 100 to 200; }
  enum Mood { HAPPY = 0; SAD = 1; })";

constexpr absl::string_view kPub = R"(
  syntax = "kest2";
  package a.pub;
  message P {})";

constexpr absl::string_view kWeak = R"(
  syntax = "kest2";
  package a.weak;
  message W {})";

// Every kind of storage a build takes from its plan: package prefixes,
// imports of each kind, nested types, oneofs, groups, maps, extension and
// reserved ranges, reserved names, string, bytes and enum defaults,
// extensions in every scope, services and options throughout.
constexpr absl::string_view kRich = R"(
  syntax = "kest2";
  package a.b.c;
  import "dep.kest";
  import public "pub.kest";
  import weak "weak.kest";
  option java_package = "com.example.rich";
  // A message of every kind of member.
  message Outer {
    option deprecated = true;
    message Inner {
      message Deepest { optional int32 x = 1; }
      optional Deepest d = 1;
    }
    enum Kind {
      option allow_alias = true;
      K0 = 0;
      K1 = 1;
      K_ONE = 1 [deprecated = true];
      reserved 10 to 20, 30;
      reserved "K_OLD";
    }
    optional string s = 1 [default = "hello, world of defaults"];
    optional bytes b = 2 [default = "\001\x02abc"];
    optional Kind k = 3 [default = K1];
    optional a.dep.Mood mood = 4 [default = SAD];
    optional a.dep.Base base = 5 [deprecated = true];
    optional a.pub.P p = 6;
    repeated Inner inner = 7;
    oneof choice {
      int32 i = 8;
      string t = 9 [default = "oneof default"];
    }
    optional group G = 10 { optional int32 g = 1; }
    map<string, Inner> m = 11;
    optional a.weak.W w = 12 [weak = true];
    extensions 1000 to 2000 [verification = UNVERIFIED];
    reserved 500 to 600;
    reserved "old", "older";
    extend a.dep.Base { optional int32 ext_in_scope = 101; }
  }
  extend Outer { optional string top_ext = 1000 [default = "x"]; }
  extend a.dep.Base { optional Outer.Kind kind_ext = 102 [default = K0]; }
  enum Top {
    option deprecated = true;
    T0 = 0;
    T1 = 1 [deprecated = true];
  }
  service S {
    option deprecated = true;
    rpc Get(Outer) returns (Outer.Inner) { option deprecated = true; }
    rpc Put(stream Outer) returns (stream a.pub.P);
  })";

enum class PoolMode { kPlain, kAllowUnknown, kLazy };

class PlannedBuildTest : public ::testing::TestWithParam<PoolMode> {
 protected:
  void SetUp() override {
    if (GetParam() == PoolMode::kAllowUnknown) pool_.AllowUnknownDependencies();
    if (GetParam() == PoolMode::kLazy) {
      pool_.InternalSetLazilyBuildDependencies();
    }
    for (const auto& file : {std::make_pair("dep.kest", kDep),
                             std::make_pair("pub.kest", kPub),
                             std::make_pair("weak.kest", kWeak)}) {
      ASSERT_NE(pool_.BuildFileCollectingErrors(
                    test::ParseSchema(file.first, file.second), &errors_),
                nullptr)
          << absl::StrJoin(errors_.errors, "\n");
    }
  }

  DescriptorPool pool_;
  Collector errors_;
};

TEST_P(PlannedBuildTest, EveryKindOfStorageFitsThePlan) {
  const FileDescriptorKest proto = test::ParseSchema("rich.kest", kRich);
  const FileDescriptor* file = pool_.BuildFileCollectingErrors(proto, &errors_);
  ASSERT_NE(file, nullptr) << absl::StrJoin(errors_.errors, "\n");
  EXPECT_EQ(file->package(), "a.b.c");
  EXPECT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->public_dependency_count(), 1);
  EXPECT_EQ(file->weak_dependency_count(), 1);

  const Descriptor* outer = pool_.FindMessageTypeByName("a.b.c.Outer");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->nested_type(0)->nested_type(0)->full_name(),
            "a.b.c.Outer.Inner.Deepest");
  EXPECT_EQ(outer->FindFieldByName("s")->default_value_string(),
            "hello, world of defaults");
  EXPECT_EQ(outer->FindFieldByName("b")->default_value_string(),
            std::string("\001\002abc", 5));
  EXPECT_EQ(outer->FindFieldByName("k")->default_value_enum()->name(), "K1");
  EXPECT_EQ(outer->FindFieldByName("mood")->default_value_enum()->name(),
            "SAD");
  EXPECT_EQ(outer->FindFieldByName("t")->default_value_string(),
            "oneof default");
  EXPECT_EQ(outer->reserved_name_count(), 2);
  EXPECT_EQ(outer->reserved_name(1), "older");
  const EnumDescriptor* kind = outer->FindEnumTypeByName("Kind");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->reserved_name(0), "K_OLD");
  EXPECT_EQ(kind->reserved_range_count(), 2);
  EXPECT_TRUE(outer->options().deprecated());
  EXPECT_EQ(file->options().java_package(), "com.example.rich");
  const ServiceDescriptor* service = pool_.FindServiceByName("a.b.c.S");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->method(1)->output_type()->full_name(), "a.pub.P");
  EXPECT_NE(pool_.FindExtensionByName("a.b.c.kind_ext"), nullptr);
  EXPECT_NE(pool_.FindExtensionByName("a.b.c.Outer.ext_in_scope"), nullptr);
  // Source information lives with the file's messages.
  SourceLocation location;
  ASSERT_TRUE(outer->GetSourceLocation(&location));
  EXPECT_EQ(location.leading_comments, " A message of every kind of member.\n");
}

INSTANTIATE_TEST_SUITE_P(PoolModes, PlannedBuildTest,
                         ::testing::Values(PoolMode::kPlain,
                                           PoolMode::kAllowUnknown,
                                           PoolMode::kLazy));

TEST(PlannedRollbackTest, AFailedBuildLeavesNothingAndTheFileBuildsAfter) {
  DescriptorPool pool;
  Collector errors;
  for (const auto& file : {std::make_pair("dep.kest", kDep),
                           std::make_pair("pub.kest", kPub),
                           std::make_pair("weak.kest", kWeak)}) {
    ASSERT_NE(pool.BuildFileCollectingErrors(
                  test::ParseSchema(file.first, file.second), &errors),
              nullptr);
  }
  // The file with one undefined type at its very end: everything else is
  // built before the error, then rolled back.
  FileDescriptorKest broken = test::ParseSchema("rich.kest", kRich);
  FieldDescriptorKest* field = broken.add_extension();
  field->set_name("late");
  field->set_number(103);
  field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  field->set_type_name("a.dep.Missing");
  field->set_extendee("a.dep.Base");
  EXPECT_EQ(pool.BuildFileCollectingErrors(broken, &errors), nullptr);
  EXPECT_THAT(errors.errors,
              ::testing::ElementsAre(::testing::HasSubstr("a.dep.Missing")));
  EXPECT_EQ(pool.FindFileByName("rich.kest"), nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("a.b.c.Outer"), nullptr);
  EXPECT_EQ(pool.FindExtensionByName("a.b.c.kind_ext"), nullptr);
  const Descriptor* base = pool.FindMessageTypeByName("a.dep.Base");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(pool.FindExtensionByNumber(base, 101), nullptr);
  errors.errors.clear();
  EXPECT_NE(pool.BuildFileCollectingErrors(
                test::ParseSchema("rich.kest", kRich), &errors),
            nullptr)
      << absl::StrJoin(errors.errors, "\n");
}

// A build stops its nested types at the nesting limit; the plan counts no
// further, whatever the depth of the message.
TEST(PlannedBuildDepthTest, NestingBeyondTheLimitIsNotPlanned) {
  FileDescriptorKest proto;
  proto.set_name("deep.kest");
  DescriptorKest* message = proto.add_message_type();
  for (int depth = 0; depth < 200; ++depth) {
    message->set_name(absl::StrCat("M", depth));
    message = message->add_nested_type();
  }
  message->set_name("Last");
  DescriptorPool pool;
  Collector errors;
  EXPECT_EQ(pool.BuildFileCollectingErrors(proto, &errors), nullptr);
  EXPECT_THAT(errors.errors,
              ::testing::Contains(::testing::HasSubstr(
                  "Reached maximum recursion limit for nested messages.")));
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
