#include "orvane/kestrium/compiler/retention.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Custom options of every kind of element, numbered 50000 + N for
// source-retention ones and 51000 + N for the others.
constexpr absl::string_view kOptions = R"(
    syntax = "kest2";
    package opts;
    import "orvane/kestrium/descriptor.kest";
    message Nested {
      optional int32 keep = 1;
      optional int32 drop = 2 [retention = RETENTION_SOURCE];
    }
    extend orvane.kestrium.FileOptions {
      optional int32 file_source = 50000 [retention = RETENTION_SOURCE];
      optional int32 file_runtime = 51000;
    }
    extend orvane.kestrium.MessageOptions {
      optional int32 message_source = 50001 [retention = RETENTION_SOURCE];
      optional Nested message_nested = 51001;
    }
    extend orvane.kestrium.FieldOptions {
      optional string field_source = 50002 [retention = RETENTION_SOURCE];
    }
    extend orvane.kestrium.OneofOptions {
      optional int32 oneof_source = 50003 [retention = RETENTION_SOURCE];
    }
    extend orvane.kestrium.EnumOptions {
      optional int32 enum_source = 50004 [retention = RETENTION_SOURCE];
      optional int32 enum_runtime = 51004;
    }
    extend orvane.kestrium.EnumValueOptions {
      optional int32 value_source = 50005 [retention = RETENTION_SOURCE];
    }
    extend orvane.kestrium.ServiceOptions {
      optional int32 service_source = 50006 [retention = RETENTION_SOURCE];
    }
    extend orvane.kestrium.MethodOptions {
      optional int32 method_source = 50007 [retention = RETENTION_SOURCE];
    }
    extend orvane.kestrium.ExtensionRangeOptions {
      optional int32 range_source = 50008 [retention = RETENTION_SOURCE];
    })";

constexpr absl::string_view kUser = R"(
    syntax = "kest2";
    package user;
    import "opts.kest";
    option (opts.file_source) = 1;
    option (opts.file_runtime) = 2;
    message M {
      option (opts.message_source) = 3;
      optional int32 a = 1 [deprecated = true, (opts.field_source) = "x"];
      optional int32 b = 2 [(opts.field_source) = "y"];
      oneof o {
        option (opts.oneof_source) = 4;
        int32 c = 3;
      }
      extensions 100 to 199 [(opts.range_source) = 5];
    }
    message N {
      option (opts.message_nested).keep = 6;
      option (opts.message_nested).drop = 7;
    }
    enum E {
      option (opts.enum_source) = 8;
      option (opts.enum_runtime) = 9;
      V = 0 [(opts.value_source) = 10];
    }
    service S {
      option (opts.service_source) = 11;
      rpc R(M) returns (M) { option (opts.method_source) = 12; }
    })";

// The numbers of the unknown fields of `options`: a generated options class
// keeps custom options as unknown fields.
template <typename Options>
std::vector<int> UnknownNumbers(const Options& options) {
  std::vector<int> numbers;
  const UnknownFieldSet& unknown = options.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) {
    numbers.push_back(unknown.field(i).number());
  }
  return numbers;
}

std::vector<std::string> LocationPaths(const FileDescriptorKest& file) {
  std::vector<std::string> paths;
  for (const SourceCodeInfo::Location& location :
       file.source_code_info().location()) {
    paths.push_back(absl::StrJoin(location.path(), ","));
  }
  return paths;
}

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::BuildRuntimeSchemas(&pool_);
    ASSERT_NE(pool_.BuildFile(test::ParseSchema("opts.kest", kOptions)),
              nullptr);
    user_ = pool_.BuildFile(test::ParseSchema("user.kest", kUser));
    ASSERT_NE(user_, nullptr);
    m_ = user_->FindMessageTypeByName("M");
  }

  DescriptorPool pool_;
  const FileDescriptor* user_ = nullptr;
  const Descriptor* m_ = nullptr;
};

TEST_F(RetentionTest, FileLosesSourceOptionsAndTheirLocations) {
  FileDescriptorKest original;
  user_->CopyTo(&original);
  user_->CopySourceCodeInfoTo(&original);
  const FileDescriptorKest stripped = StripSourceRetentionOptions(*user_, true);

  EXPECT_THAT(UnknownNumbers(stripped.options()), ElementsAre(51000));
  const DescriptorKest& m = stripped.message_type(0);
  EXPECT_FALSE(m.has_options());  // it held only a source option
  EXPECT_TRUE(m.field(0).options().deprecated());
  EXPECT_THAT(UnknownNumbers(m.field(0).options()), IsEmpty());
  EXPECT_FALSE(m.field(1).has_options());
  EXPECT_FALSE(m.oneof_decl(0).has_options());
  EXPECT_FALSE(m.extension_range(0).has_options());
  // Inside a kept custom option, its own source field goes.
  const MessageOptions& n_options = stripped.message_type(1).options();
  ASSERT_THAT(UnknownNumbers(n_options), ElementsAre(51001));
  EXPECT_EQ(n_options.unknown_fields().field(0).length_delimited(),
            std::string("\x08\x06", 2));
  EXPECT_THAT(UnknownNumbers(stripped.enum_type(0).options()),
              ElementsAre(51004));
  EXPECT_FALSE(stripped.enum_type(0).value(0).has_options());
  EXPECT_FALSE(stripped.service(0).has_options());
  EXPECT_FALSE(stripped.service(0).method(0).has_options());

  // Exactly the locations at or below what was removed are gone; the
  // others keep their order.
  const std::vector<std::string> removed_prefixes = {
      "8,50000",         // file_source
      "4,0,7",           // M's options
      "4,0,2,0,8,50002", // a's field_source
      "4,0,2,1,8",       // b's options
      "4,0,8,0,2",       // o's options
      "4,0,5,0,3",       // the extension range's options
      "4,1,7,51001,2",   // drop inside message_nested
      "5,0,3,50004",     // enum_source
      "5,0,2,0,3",       // V's options
      "6,0,3",           // S's options
      "6,0,2,0,4",       // R's options
  };
  std::vector<std::string> expected;
  std::vector<std::string> seen_removed;
  for (const std::string& path : LocationPaths(original)) {
    bool inside = false;
    for (const std::string& prefix : removed_prefixes) {
      if (path == prefix || absl::StartsWith(path, prefix + ",")) {
        inside = true;
        seen_removed.push_back(prefix);
      }
    }
    if (!inside) expected.push_back(path);
  }
  // The fixture has locations for each of them, so the test sees them go.
  for (const std::string& prefix : removed_prefixes) {
    EXPECT_THAT(seen_removed, testing::Contains(prefix));
  }
  EXPECT_EQ(LocationPaths(stripped), expected);

  // Without source code info there is none afterwards.
  EXPECT_FALSE(StripSourceRetentionOptions(*user_).has_source_code_info());
}

TEST_F(RetentionTest, InPlaceFormUsesThePoolsTypes) {
  FileDescriptorKest file;
  user_->CopyTo(&file);
  FileDescriptorKest through_generated = file;

  StripSourceRetentionOptions(pool_, file);
  EXPECT_THAT(UnknownNumbers(file.options()), ElementsAre(51000));
  EXPECT_FALSE(file.message_type(0).has_options());

  // The generated pool does not know the user's options: they stay.
  StripSourceRetentionOptions(*DescriptorPool::generated_pool(),
                              through_generated);
  EXPECT_THAT(UnknownNumbers(through_generated.options()),
              ElementsAre(50000, 51000));
  EXPECT_TRUE(through_generated.message_type(0).has_options());
}

TEST_F(RetentionTest, ElementForms) {
  const DescriptorKest m = StripSourceRetentionOptions(*m_);
  EXPECT_EQ(m.name(), "M");
  EXPECT_FALSE(m.has_options());
  EXPECT_FALSE(m.field(1).has_options());
  EXPECT_FALSE(m.extension_range(0).has_options());

  const DescriptorKest_ExtensionRange range =
      StripSourceRetentionOptions(*m_, *m_->extension_range(0));
  EXPECT_EQ(range.start(), 100);
  EXPECT_FALSE(range.has_options());

  const FieldDescriptorKest a = StripSourceRetentionOptions(*m_->field(0));
  EXPECT_TRUE(a.options().deprecated());
  EXPECT_THAT(UnknownNumbers(a.options()), IsEmpty());
  EXPECT_FALSE(StripSourceRetentionOptions(*m_->oneof_decl(0)).has_options());

  const EnumDescriptorKest e =
      StripSourceRetentionOptions(*user_->FindEnumTypeByName("E"));
  EXPECT_THAT(UnknownNumbers(e.options()), ElementsAre(51004));
  EXPECT_FALSE(e.value(0).has_options());
}

TEST_F(RetentionTest, LocalForms) {
  const EnumDescriptor* e = user_->FindEnumTypeByName("E");
  const ServiceDescriptor* s = user_->FindServiceByName("S");
  // The options of the element itself, empty or not, stay a message.
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(*user_)),
              ElementsAre(51000));
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(*m_)), IsEmpty());
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(
                  *m_, *m_->extension_range(0))),
              IsEmpty());
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(*e)),
              ElementsAre(51004));
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(*e->value(0))),
              IsEmpty());
  const FieldOptions a = StripLocalSourceRetentionOptions(*m_->field(0));
  EXPECT_TRUE(a.deprecated());
  EXPECT_THAT(UnknownNumbers(a), IsEmpty());
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(*m_->oneof_decl(0))),
              IsEmpty());
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(*s)), IsEmpty());
  EXPECT_THAT(UnknownNumbers(StripLocalSourceRetentionOptions(*s->method(0))),
              IsEmpty());
  // The originals are untouched.
  EXPECT_THAT(UnknownNumbers(m_->options()), ElementsAre(50001));

  // Nested elements are not visited: N's own options keep their inner
  // source field only in the full form.
  const Descriptor* n = user_->FindMessageTypeByName("N");
  const MessageOptions local = StripLocalSourceRetentionOptions(*n);
  EXPECT_EQ(local.unknown_fields().field(0).length_delimited(),
            std::string("\x08\x06", 2));
}

// Fields of the runtime's own options with source retention go without any
// pool's help; an options message they leave empty disappears.
TEST(RetentionGeneratedTest, RuntimeSourceFieldsAreStrippedDirectly) {
  FileDescriptorKest file;
  file.set_name("x.kest");
  DescriptorKest* message = file.add_message_type();
  message->set_name("X");
  ExtensionRangeOptions* options =
      message->add_extension_range()->mutable_options();
  options->add_declaration()->set_number(5);
  options->set_verification(ExtensionRangeOptions::DECLARATION);
  file.mutable_options()->mutable_features()->set_enforce_naming_style(
      FeatureSet::STYLE2024);
  file.mutable_options()->set_java_package("p");
  SourceCodeInfo::Location* inside = file.mutable_source_code_info()->add_location();
  inside->add_path(4);
  inside->add_path(0);
  inside->add_path(5);
  inside->add_path(0);
  inside->add_path(3);
  inside->add_path(2);
  SourceCodeInfo::Location* beside = file.mutable_source_code_info()->add_location();
  beside->add_path(4);
  beside->add_path(0);
  beside->add_path(5);
  beside->add_path(0);

  StripSourceRetentionOptions(*DescriptorPool::generated_pool(), file);
  EXPECT_FALSE(file.message_type(0).extension_range(0).has_options());
  // The features message is not one of the options messages: it stays,
  // emptied, beside the kept java_package.
  EXPECT_TRUE(file.options().has_features());
  EXPECT_FALSE(file.options().features().has_enforce_naming_style());
  EXPECT_EQ(file.options().java_package(), "p");
  EXPECT_EQ(LocationPaths(file), std::vector<std::string>{"4,0,5,0"});
}

// A pool whose FileDescriptorKest does not read the bytes of the real one:
// the copy through it fails, the warning is logged once, and the message is
// stripped directly.
TEST(RetentionGeneratedTest, FailedCopyWarnsAndStripsDirectly) {
  DescriptorPool odd;
  ASSERT_NE(odd.BuildFile(test::ParseSchema("odd.kest", R"(
                syntax = "kest2";
                package orvane.kestrium;
                message Sub { optional fixed64 x = 12; }
                message FileDescriptorKest { optional Sub name = 1; })")),
            nullptr);
  FileDescriptorKest file;
  file.set_name("a");  // 'a' reads as the tag of a fixed64 field 12
  ExtensionRangeOptions* options =
      file.add_message_type()->add_extension_range()->mutable_options();
  options->set_verification(ExtensionRangeOptions::DECLARATION);

  ScopedLogCapture capture;
  FileDescriptorKest again = file;
  StripSourceRetentionOptions(odd, file);
  StripSourceRetentionOptions(odd, again);
  EXPECT_THAT(capture.messages(),
              ElementsAre("Failed to fully strip source-retention options"));
  EXPECT_EQ(file.name(), "a");
  EXPECT_FALSE(file.message_type(0).extension_range(0).has_options());
  EXPECT_FALSE(again.message_type(0).extension_range(0).has_options());
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
