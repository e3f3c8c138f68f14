#include "orvane/kestrium/compiler/cpp/generator.h"

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the generator on `file`; the files it wrote, or an error text in
// `error`.
std::map<std::string, std::string> Generate(const FileDescriptor* file,
                                            const std::string& parameter,
                                            std::string* error = nullptr) {
  CppGenerator generator;
  CommandLineInterface::GeneratorContextImpl context({file});
  std::string text;
  bool ok = generator.Generate(file, parameter, &context, &text);
  if (error != nullptr) *error = text;
  if (!ok) return {};
  EXPECT_TRUE(text.empty()) << text;
  return context.files();
}

std::string ReadSource(const std::string& path) {
  std::ifstream in(absl::StrCat(KESTRIUM_TEST_SRCDIR, "/src/", path),
                   std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// ============================================================================
// The runtime's own schemas

// Lines of `text` without the byte-range swap blocks of the checked-in
// classes (a comment, `::std::swap_ranges(` and its three argument lines).
std::string WithoutRangeSwaps(absl::string_view text) {
  std::vector<std::string> out;
  std::vector<absl::string_view> lines = absl::StrSplit(text, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "  // The pointers and numbers, one block.") {
      i += 4;
      continue;
    }
    out.emplace_back(lines[i]);
  }
  return absl::StrJoin(out, "\n");
}

// Lines of `text` without member-by-member swaps.
std::string WithoutMemberSwaps(absl::string_view text) {
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (absl::StartsWith(line, "  swap(_impl_.") &&
        !absl::StartsWith(line, "  swap(_impl_._has_bits_")) {
      continue;
    }
    out.emplace_back(line);
  }
  return absl::StrJoin(out, "\n");
}

// The checked-in classes of the runtime's schemas were written by the
// stage-0 generator in the shape this back end prints. They differ only
// where this back end is deliberately different: the guard names the
// schema file (".kest" included), merging a message into itself is checked
// in every build, and numbers and pointers are swapped member by member
// instead of as one byte range across members.
TEST(CppGeneratorTest, RuntimeSchemasMatchTheCheckedInClasses) {
  struct Case {
    const char* schema;
    const char* old_guard;
  };
  const Case cases[] = {
      {"orvane/kestrium/descriptor.kest",
       "orvane_2fkestrium_2fdescriptor_2eks_2eh"},
      {"orvane/kestrium/cpp_features.kest",
       "orvane_2fkestrium_2fcpp_5ffeatures_2eks_2eh"},
      {"orvane/kestrium/compiler/plugin.kest",
       "orvane_2fkestrium_2fcompiler_2fplugin_2eks_2eh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const FileDescriptor* file =
        DescriptorPool::generated_pool()->FindFileByName(c.schema);
    ASSERT_NE(file, nullptr);
    std::string error;
    auto files = Generate(file, "dllexport_decl=KESTRIUM_EXPORT", &error);
    ASSERT_EQ(error, "");
    const std::string base = StripKest(c.schema);
    ASSERT_EQ(files.size(), 2u);
    const std::string guard = HeaderGuard(c.schema, ".ks.h");
    EXPECT_EQ(guard, IdentifierForm(absl::StrCat(c.schema, ".ks.h")));
    EXPECT_EQ(files[base + ".ks.h"],
              absl::StrReplaceAll(ReadSource(base + ".ks.h"),
                                  {{c.old_guard, guard}}));
    const std::string& source = files[base + ".ks.cc"];
    EXPECT_FALSE(absl::StrContains(source, "swap_ranges"));
    EXPECT_FALSE(absl::StrContains(source, "KESTRIUM_DCHECK(&from != _this)"));
    EXPECT_EQ(WithoutMemberSwaps(source),
              WithoutRangeSwaps(absl::StrReplaceAll(
                  ReadSource(base + ".ks.cc"),
                  {{"KESTRIUM_DCHECK(&from != _this)",
                    "KESTRIUM_CHECK(&from != _this)"}})));
  }
}

}  // namespace
}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
