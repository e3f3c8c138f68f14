/*
 * Tests the default behaviour of the back end interface and its shared helpers. A scripted
 * generator returns prepared answers and logs its calls, which shows how far `GenerateAll` got,
 * and a context that implements nothing but `Open` exposes the inherited defaults. Operations that
 * stop the process are checked with death tests, which run the statement in a child process so
 * that the test can carry on. The helper tests are mostly small tables of input and expected
 * output, with the edge cases listed beside the ordinary ones.
 */
#include "orvane/kestrium/compiler/code_generator.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/feature_resolver.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/common.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Answers each file with a scripted result and error text.
class ScriptedGenerator : public CodeGenerator {
 public:
  // Result and text are independent, so a case can script contradictory answers such as success
  // with an error text.
  struct Answer {
    bool result;
    std::string error;
  };
  explicit ScriptedGenerator(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)) {}

  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    // Logs "name|parameter", for example "a.kest|p=1", so that tests can check both the number of
    // calls and what was passed on.
    calls_.push_back(file->name() + "|" + parameter);
    // `at` throws for a file without a scripted answer, so an unexpected call cannot go unnoticed.
    const Answer& answer = answers_.at(file->name());
    *error = answer.error;
    return answer.result;
  }

  // Mutable because `Generate` is const but has to record its calls.
  mutable std::vector<std::string> calls_;

 private:
  std::map<std::string, Answer> answers_;
};

// Overrides just the pure virtual `Open`, leaving the base class defaults in place for testing.
// The null stream does no harm, as `ScriptedGenerator` never opens one.
class MinimalContext : public GeneratorContext {
 public:
  io::ZeroCopyOutputStream* Open(const std::string& filename) override {
    return nullptr;
  }
};

class GenerateAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.kest", "b.kest", "c.kest"}) {
      FileDescriptorKest file;
      file.set_name(name);
      files_.push_back(pool_.BuildFile(file));
      // Stops the setup at a file that failed to build, before a null descriptor can reach
      // `GenerateAll`.
      ASSERT_NE(files_.back(), nullptr);
    }
  }

  // Has to live as long as `files_`, which holds plain pointers to the descriptors built in this
  // pool.
  DescriptorPool pool_;
  std::vector<const FileDescriptor*> files_;
  MinimalContext context_;
};

// The middle file's answer varies while its neighbours succeed without text. Three calls mean that
// c.kest was reached, two that the loop stopped at b.kest.
TEST_F(GenerateAllTest, StopsAtTheFirstErrorText) {
  struct Case {
    const char* name;
    ScriptedGenerator::Answer b;
    bool result;
    const char* error;
    size_t calls;
  };
  const Case cases[] = {
      {"all succeed", {true, ""}, true, "", 3},
      {"false without text", {false, ""}, false,
       "b.kest: Code generator returned false but provided no error "
       "description.",
       2},
      {"false with text", {false, "bad"}, false, "b.kest: bad", 2},
      {"true with text", {true, "odd"}, true, "b.kest: odd", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGenerator generator(
        {{"a.kest", {true, ""}}, {"b.kest", c.b}, {"c.kest", {true, ""}}});
    std::string error;
    EXPECT_EQ(generator.GenerateAll(files_, "p=1", &context_, &error),
              c.result);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(generator.calls_.size(), c.calls);
    EXPECT_EQ(generator.calls_[0], "a.kest|p=1");
  }

  // With no scripted answers, any call to `Generate` would throw, so this also shows that an empty
  // file list calls nothing.
  ScriptedGenerator generator({});
  std::string error;
  EXPECT_TRUE(generator.GenerateAll({}, "", &context_, &error));
  EXPECT_EQ(error, "");
}

TEST_F(GenerateAllTest, InterfaceDefaults) {
  ScriptedGenerator generator({});
  EXPECT_EQ(generator.GetSupportedFeatures(), 0u);
  EXPECT_TRUE(generator.HasGenerateAll());
  EXPECT_TRUE(generator.FeatureExtensions().empty());
  EXPECT_EQ(generator.MinimumEdition(), EDITION_UNKNOWN);
  EXPECT_EQ(generator.MaximumEdition(), EDITION_UNKNOWN);

  EXPECT_EQ(context_.OpenForAppend("x"), nullptr);
  Version version;
  // A leftover suffix shows that `GetCompilerVersion` overwrites the field instead of leaving it
  // alone.
  version.set_suffix("stale");
  context_.GetCompilerVersion(&version);
  EXPECT_EQ(version.major(), 6);
  EXPECT_EQ(version.minor(), 33);
  EXPECT_EQ(version.patch(), 0);
  EXPECT_EQ(version.suffix(), "");

  EXPECT_DEATH(context_.OpenForInsert("x", "y"),
               HasSubstr("This GeneratorContext does not support insertion."));
  // Expects the message of `OpenForInsert`, because the variant with annotations forwards to it by
  // default.
  EXPECT_DEATH(context_.OpenForInsertWithGeneratedCodeInfo(
                   "x", "y", GeneratedCodeInfo()),
               HasSubstr("This GeneratorContext does not support insertion."));
  std::vector<const FileDescriptor*> parsed;
  EXPECT_DEATH(context_.ListParsedFiles(&parsed),
               HasSubstr("This GeneratorContext does not support "
                         "ListParsedFiles"));
}

TEST(CodeGeneratorTest, InsertionWithInfoFallsBackToOpenForInsert) {
  // Overrides the plain insertion alone, so `opened` can be filled only if the annotated call is
  // forwarded to the override with both names intact.
  class InsertingContext : public MinimalContext {
   public:
    io::ZeroCopyOutputStream* OpenForInsert(
        const std::string& filename,
        const std::string& insertion_point) override {
      opened = filename + "@" + insertion_point;
      return nullptr;
    }
    std::string opened;
  };
  InsertingContext context;
  context.OpenForInsertWithGeneratedCodeInfo("f.h", "includes",
                                             GeneratedCodeInfo());
  EXPECT_EQ(context.opened, "f.h@includes");
}

TEST(CodeGeneratorTest, BuildFeatureSetDefaults) {
  // Declares the C++ feature extension as its own, so its defaults should equal the set compiled
  // into the runtime.
  class CppLike : public ScriptedGenerator {
   public:
    CppLike() : ScriptedGenerator({}) {}
    std::vector<const FieldDescriptor*> FeatureExtensions() const override {
      return {DescriptorPool::generated_pool()->FindExtensionByName("ks.cpp")};
    }
  };
  CppLike cpp;
  // A failed lookup would give null, so this is checked before the extension is used to build the
  // defaults.
  ASSERT_NE(cpp.FeatureExtensions()[0], nullptr);
  absl::StatusOr<FeatureSetDefaults> defaults = cpp.BuildFeatureSetDefaults();
  ASSERT_TRUE(defaults.ok()) << defaults.status();
  // Compares the serialised bytes, which covers all entries and their features at once.
  EXPECT_EQ(defaults->SerializeAsString(),
            internal::GetCompiledFeatureSetDefaults().SerializeAsString());
  EXPECT_EQ(defaults->minimum_edition(), EDITION_KEST2);
  EXPECT_EQ(defaults->maximum_edition(), EDITION_2024);

  ScriptedGenerator plain({});
  defaults = plain.BuildFeatureSetDefaults();
  ASSERT_TRUE(defaults.ok()) << defaults.status();
  // Without this, an empty list would let the loop below pass while checking nothing.
  ASSERT_GT(defaults->defaults_size(), 0);
  for (const auto& entry : defaults->defaults()) {
    // A back end that names no extensions must not pick up the C++ features, though the generated
    // pool knows them.
    EXPECT_FALSE(entry.fixed_features().HasExtension(ks::cpp));
    EXPECT_FALSE(entry.overridable_features().HasExtension(ks::cpp));
  }

  // A feature extension that is no message of features is an error.
  class Broken : public ScriptedGenerator {
   public:
    Broken() : ScriptedGenerator({}) {}
    // Returns an ordinary field of another message, which extends nothing, so compiling the
    // defaults has to fail with a status rather than stop the process.
    std::vector<const FieldDescriptor*> FeatureExtensions() const override {
      return {DescriptorPool::generated_pool()
                  ->FindMessageTypeByName("orvane.kestrium.FieldOptions")
                  ->FindFieldByName("ctype")};
    }
  };
  EXPECT_FALSE(Broken().BuildFeatureSetDefaults().ok());
}

// ============================================================================
// Helpers

TEST(CodeGeneratorTest, ParseGeneratorParameter) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"", {}},
      {",,", {}},
      {"a=1,,b,c=x=y", {{"a", "1"}, {"b", ""}, {"c", "x=y"}}},
      {"k=1,k=2,=v,e=", {{"k", "1"}, {"k", "2"}, {"", "v"}, {"e", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with an entry already present, to prove that parsing appends and does not clear the
    // output.
    std::vector<std::pair<std::string, std::string>> output = {{"kept", ""}};
    ParseGeneratorParameter(c.text, &output);
    // Guards the access to the first element, which would be undefined on an empty vector.
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output[0].first, "kept");
    output.erase(output.begin());
    // With the first entry removed, the rest must match in order, repeated keys included:
    // "k=1,k=2" stays two entries, and "=v" keeps its empty key.
    EXPECT_EQ(output, c.expected);
  }
}

TEST(CodeGeneratorTest, FileNameHelpers) {
  EXPECT_EQ(StripKest("x.kest"), "x");
  EXPECT_EQ(StripKest("d/x.kestdevel"), "d/x");
  EXPECT_EQ(StripKest("x.txt"), "x.txt");
  // One suffix is removed per call, not all of them.
  EXPECT_EQ(StripKest("x.kest.kest"), "x.kest");
  EXPECT_EQ(StripKest(".kest"), "");

  EXPECT_TRUE(IsKnownFeatureKest("orvane/kestrium/cpp_features.kest"));
  EXPECT_TRUE(IsKnownFeatureKest("orvane/kestrium/java_features.kest"));
  EXPECT_FALSE(IsKnownFeatureKest("orvane/kestrium/descriptor.kest"));
  // The whole path has to match, so a known name below another directory is refused.
  EXPECT_FALSE(IsKnownFeatureKest("x/orvane/kestrium/cpp_features.kest"));

  for (const char* name :
       {"orvane/kestrium/descriptor.kest", "uks/x.kest",
        "com/orvane/kestrium/x.kest"}) {
    EXPECT_TRUE(CanSkipEditionCheck(name)) << name;
  }
  // Near misses: a directory name that continues without a slash, a prefix that is not at the
  // start, "uks" without its slash, a shorter path and the empty name.
  for (const char* name : {"orvane/kestriumx.kest", "a/uks/x.kest", "uks",
                           "com/orvane/x.kest", ""}) {
    EXPECT_FALSE(CanSkipEditionCheck(name)) << name;
  }
}

TEST(CodeGeneratorTest, ParseKestriumVersion) {
  Version v = ParseKestriumVersion("4.33.0-rc1");
  EXPECT_EQ(v.major(), 4);
  EXPECT_EQ(v.minor(), 33);
  EXPECT_EQ(v.patch(), 0);
  EXPECT_EQ(v.suffix(), "-rc1");
  // Reuses `v` after a version with a suffix, so the empty suffix checked below comes from the new
  // result. The numbers with two digits show that parts are split at the dots and not by position.
  v = ParseKestriumVersion("10.2.31");
  EXPECT_EQ(v.major(), 10);
  EXPECT_EQ(v.patch(), 31);
  EXPECT_EQ(v.suffix(), "");

  EXPECT_DEATH(ParseKestriumVersion(""), HasSubstr("version cannot be empty."));
  EXPECT_DEATH(ParseKestriumVersion("1.2.3-a-b"),
               HasSubstr("version cannot have more than one suffix annotated "
                         "by \"-\"."));
  // In order: too few parts, too many parts, a part that is no number, an empty part, and a signed
  // part that the integer parser alone would accept.
  for (const char* bad : {"1.2", "1.2.3.4", "1.x.3", "1..3", "1.+2.3"}) {
    EXPECT_DEATH(ParseKestriumVersion(bad),
                 HasSubstr("version string must provide major, minor and "
                           "micro numbers."))
        << bad;
  }
}

TEST(CodeGeneratorTest, VersionConstants) {
  // The C++ runtime version is the one this runtime reports.
  EXPECT_EQ(std::string(kKestriumCppVersionString),
            internal::VersionString(KESTRIUM_VERSION));
  const Version cpp = GetKestriumCppVersion();
  // Packs the parsed parts again, 6 * 1000000 + 33 * 1000 + 0 = 6033000, so the text constant and
  // the numeric one cannot drift apart unnoticed.
  EXPECT_EQ(cpp.major() * 1000000 + cpp.minor() * 1000 + cpp.patch(),
            KESTRIUM_VERSION);
  const Version java = GetKestriumJavaVersion();
  // The Java major number differs from the C++ and Python one, 4 against 6, so a mix-up of the
  // constants would show here.
  EXPECT_EQ(java.major(), 4);
  EXPECT_EQ(java.minor(), 33);
  EXPECT_EQ(java.suffix(), "");
  EXPECT_EQ(GetKestriumPythonVersion().major(), 6);
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
