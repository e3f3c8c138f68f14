// Option interpretation and feature resolution while a file is built: the
// rules and their exact error texts, as tables of schema text and errors.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/descriptor_test_util.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records "element: LOCATION: message" lines.
class RecordingErrors : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(absl::string_view /*filename*/,
                   absl::string_view element_name, const Message*,
                   ErrorLocation location, absl::string_view message) override {
    errors.push_back(absl::StrCat(element_name, ": ",
                                  ErrorLocationName(location), ": ", message));
  }
  void RecordWarning(absl::string_view /*filename*/,
                     absl::string_view element_name, const Message*,
                     ErrorLocation location,
                     absl::string_view message) override {
    warnings.push_back(absl::StrCat(
        element_name, ": ", ErrorLocationName(location), ": ", message));
  }
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The embedded descriptors are string literals: the array ends with a NUL
// that is not part of the serialized file.
template <size_t N>
FileDescriptorKest EmbeddedFile(const char (&bytes)[N]) {
  FileDescriptorKest file;
  EXPECT_TRUE(file.ParseFromArray(bytes, static_cast<int>(N - 1)));
  return file;
}

FileDescriptorKest DescriptorFile() {
  return EmbeddedFile(
      descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest);
}

FileDescriptorKest CppFeaturesFile() {
  return EmbeddedFile(
      descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest);
}

// ===========================================================================
// Pools that build their files lazily from a database

// Files built from the database are built under the pool's lock; options
// and features whose types the pool itself resolves lazily must be resolved
// without taking it again.
TEST(LazyPoolOptionsTest, OptionsAndFeaturesOfLazilyResolvedTypes) {
  SimpleDescriptorDatabase database;
  ASSERT_TRUE(database.Add(DescriptorFile()));
  ASSERT_TRUE(database.Add(test::ParseSchema("opt.kest", R"(
    syntax = "kest2";
    package opt;
    option optimize_for = SPEED;
    message M { optional int32 a = 1 [ctype = CORD, deprecated = true]; }
  )")));
  ASSERT_TRUE(database.Add(test::ParseSchema("feat.kest", R"(
    edition = "2023";
    package feat;
    option features.field_presence = IMPLICIT;
    message F {
      message Inner { int32 x = 1; }
      Inner inner = 1 [features.message_encoding = DELIMITED];
      int32 b = 2;
    }
  )")));
  RecordingErrors errors;
  DescriptorPool pool(&database, &errors);
  pool.InternalSetLazilyBuildDependencies();

  const Descriptor* m = pool.FindMessageTypeByName("opt.M");
  ASSERT_NE(m, nullptr) << absl::StrJoin(errors.errors, "\n");
  EXPECT_EQ(m->file()->options().optimize_for(), FileOptions::SPEED);
  EXPECT_TRUE(m->field(0)->options().deprecated());

  const Descriptor* f = pool.FindMessageTypeByName("feat.F");
  ASSERT_NE(f, nullptr) << absl::StrJoin(errors.errors, "\n");
  EXPECT_FALSE(f->FindFieldByName("b")->has_presence());
  EXPECT_EQ(f->FindFieldByName("inner")->type(), FieldDescriptor::TYPE_GROUP);
  EXPECT_THAT(errors.errors, IsEmpty());
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
