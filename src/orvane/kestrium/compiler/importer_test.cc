/*
 * Tests how schema files are found by virtual name, parsed on demand and built into a pool, and
 * which errors each failure leaves behind. The disk tests share a fixture that gives them a fresh
 * directory: they write files there, map directories into a `DiskSourceTree`, and then query the
 * tree directly or through a database or an `Importer`. The chain test uses a tree held in memory
 * instead. Problems end up as flat strings in a recording collector, so a test can check file,
 * position, wording and order at once. Trees and collectors are declared before the database or
 * importer that borrows them, and so are destroyed after it.
 */
#include "orvane/kestrium/compiler/importer.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records every problem as "file:line:column: message".
class RecordingErrorCollector : public MultiFileErrorCollector {
 public:
  // Positions are printed as received, zero-based, so an expected string such as "main.kest:3:2:
  // ..." means the fourth line and third column, and ":-1:0:" means no position.
  void RecordError(absl::string_view filename, int line, int column,
                   absl::string_view message) override {
    errors.push_back(absl::StrCat(filename, ":", line, ":", column, ": ",
                                  message));
  }
  void RecordWarning(absl::string_view filename, int line, int column,
                     absl::string_view message) override {
    warnings.push_back(absl::StrCat(filename, ":", line, ":", column, ": ",
                                    message));
  }
  // Kept in order of arrival; several tests compare the whole list, so a change in reporting order
  // fails them too.
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// A fresh directory per test, with helpers to fill it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = absl::StrCat(::testing::TempDir(), "importerXXXXXX");
    // `mkdtemp` overwrites the trailing X characters in place, so it needs a writable buffer and
    // not a literal. `root_` is set only once the directory exists.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Permissions are restored first because a test may have taken them away. The quotes keep a
    // temporary path with spaces in one piece for the shell, and `&&` lets a failing chmod fail
    // the assertion as well.
    ASSERT_EQ(system(absl::StrCat("chmod -R u+rwx '", root_, "' && rm -rf '",
                                  root_, "'")
                         .c_str()),
              0);
  }

  // Writes `contents` to `root_/relative`, creating directories.
  void WriteFile(const std::string& relative, const std::string& contents) {
    std::string path = root_;
    std::vector<std::string> parts = absl::StrSplit(relative, '/');
    // Stops before the last part, which is the file name: "src/a/b.kest" creates "src" and then
    // "src/a". A name without a slash creates no directory.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      absl::StrAppend(&path, "/", parts[i]);
      // The result is ignored because the directory often exists already from an earlier call. If
      // it is really missing, the write below creates no file.
      mkdir(path.c_str(), 0755);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so code under test sees the full contents as soon as the helper returns.
    std::ofstream(absl::StrCat(path, "/", parts.back())) << contents;
  }
  // Joins the text without cleaning it, so paths like "b/.//y.kest" reach the code under test
  // exactly as the test wrote them.
  std::string Path(absl::string_view relative) const {
    return absl::StrCat(root_, "/", relative);
  }

  std::string root_;
};

// ============================================================================
// DiskSourceTree

using DiskSourceTreeTest = TempDirTest;

constexpr char kRejected[] =
    "Backslashes, consecutive slashes, \".\", or \"..\" are not allowed in "
    "the virtual path";

TEST_F(DiskSourceTreeTest, MapsVirtualNamesToDiskFiles) {
  WriteFile("src/a/b.kest", "");
  WriteFile("src/b.kest", "");
  // One file name containing a backslash, not a path. It sits beside src/a/b.kest so that treating
  // the backslash as a separator would yield the wrong disk path and be noticed.
  WriteFile("src/a\\b.kest", "");
  // Lies outside the mapped "src" directory and really exists, so a resolved "../secret.kest"
  // would open. The rejection cases therefore cannot pass just because the target is absent.
  WriteFile("secret.kest", "");

  struct Case {
    std::string virtual_path;  // of the single mapping
    std::string virtual_file;
    std::string disk_file;     // relative to the root; empty: fails
    std::string error;         // the last error on failure
  };
  // With prefix "x" on "src", "x/b.kest" loses "x/" and becomes "src/b.kest", while "xy/b.kest"
  // shares only a letter, not a whole segment, and finds nothing. The names holding a NUL are
  // built with an explicit length (4 + 1 + 7 = 12 and 6 + 1 + 1 = 8), because a plain literal
  // conversion would stop at the NUL.
  const Case cases[] = {
      {"", "a/b.kest", "src/a/b.kest", ""},
      {"", "a\\b.kest", "src/a\\b.kest", ""},
      {"x", "x/b.kest", "src/b.kest", ""},
      {"x/", "x/b.kest", "src/b.kest", ""},
      // The prefix itself names the directory, which is not a file.
      {"x", "x", "", "File not found."},
      {"x", "xy/b.kest", "", "File not found."},
      {"", "missing.kest", "", "File not found."},
      // Names that are not canonical are rejected before any mapping, so
      // none can climb out of the mapped directory.
      {"", "a//b.kest", "", kRejected},
      {"", "./b.kest", "", kRejected},
      {"", "a/./b.kest", "", kRejected},
      {"", "../secret.kest", "", kRejected},
      {"", "a/../../secret.kest", "", kRejected},
      {"x", "x/../secret.kest", "", kRejected},
      {"", "..", "", kRejected},
      {"", "/etc/passwd", "", "File not found."},
      // A NUL byte would cut the path short at the system call.
      {"", std::string("a/..\0/b.kest", 12), "", "File not found."},
      {"", std::string("b.kest\0x", 8), "", "File not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("mapping \"", c.virtual_path, "\", file ",
                              c.virtual_file));
    // A new tree for each case keeps an error message of one case from satisfying the next.
    DiskSourceTree tree;
    tree.MapPath(c.virtual_path, Path("src"));
    std::string disk_file;
    bool ok = tree.VirtualFileToDiskFile(c.virtual_file, &disk_file);
    EXPECT_EQ(ok, !c.disk_file.empty());
    if (ok) {
      EXPECT_EQ(disk_file, Path(c.disk_file));
    } else {
      // Read before the `Open` below, which may replace the message.
      EXPECT_EQ(tree.GetLastErrorMessage(), c.error);
    }
    // `Open` hands over ownership of a raw pointer, so it is wrapped at once. It must succeed for
    // exactly the names that `VirtualFileToDiskFile` accepts.
    std::unique_ptr<io::ZeroCopyInputStream> stream(tree.Open(c.virtual_file));
    EXPECT_EQ(stream != nullptr, ok);
  }
}

TEST_F(DiskSourceTreeTest, DirectoryIsNotAFile) {
  WriteFile("src/a/b.kest", "");
  DiskSourceTree tree;
  tree.MapPath("x", Path("src/a"));
  EXPECT_EQ(tree.GetLastErrorMessage(), "");
  std::string virtual_file, shadowing_file;
  // The disk path equals the mapping's own directory, so its virtual name is the bare prefix "x".
  // A mapping does cover it, hence `kCannotOpen` and not `kNoMapping`. Opening "x" by virtual name
  // says "File not found." instead, as the table in the test above shows.
  EXPECT_EQ(tree.DiskFileToVirtualFile(Path("src/a"), &virtual_file,
                                       &shadowing_file),
            DiskSourceTree::kCannotOpen);
  EXPECT_EQ(virtual_file, "x");
  EXPECT_EQ(tree.GetLastErrorMessage(), "Input file is a directory.");
}

TEST_F(DiskSourceTreeTest, OnlyRegularFilesAreRead) {
  // A FIFO without a writer would block a plain open; /dev/null is a
  // device that reads as empty.
  ASSERT_EQ(mkfifo(Path("fifo.kest").c_str(), 0644), 0);
  struct Case {
    std::string virtual_path, disk_dir, file;
  };
  const Case cases[] = {{"", root_, "fifo.kest"}, {"dev", "/dev", "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DiskSourceTree tree;
    tree.MapPath(c.virtual_path, c.disk_dir);
    std::string virtual_file, shadowing_file;
    EXPECT_EQ(tree.DiskFileToVirtualFile(
                  absl::StrCat(c.disk_dir, "/", c.file), &virtual_file,
                  &shadowing_file),
              DiskSourceTree::kCannotOpen);
    EXPECT_EQ(tree.GetLastErrorMessage(), "Input file is not a regular file.");
    // With an empty prefix the separator must be left out: "/fifo.kest" would be an absolute name
    // and fail for a different reason than the one tested.
    std::string name = c.virtual_path.empty()
                           ? c.file
                           : absl::StrCat(c.virtual_path, "/", c.file);
    EXPECT_EQ(std::unique_ptr<io::ZeroCopyInputStream>(tree.Open(name)),
              nullptr);
    // Also covers the null output argument, which callers may pass when they only want to know
    // whether the file opens.
    EXPECT_FALSE(tree.VirtualFileToDiskFile(name, nullptr));
  }
}

TEST_F(DiskSourceTreeTest, DiskPathIsCanonicalized) {
  WriteFile("src/a.kest", "");
  // With a null buffer `getcwd` allocates the result, which is why it is released with `free`
  // below. The working directory belongs to the whole process, so it has to be put back before
  // other tests run.
  char* old_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  DiskSourceTree tree;
  tree.MapPath("", "./src/");
  tree.MapPath("cwd", ".");
  std::string disk_file;
  EXPECT_TRUE(tree.VirtualFileToDiskFile("a.kest", &disk_file));
  // The stored prefix is "src/"; the mapping appends its own separator.
  EXPECT_EQ(disk_file, "src//a.kest");
  // A mapping of "." adds no "./" in front: "cwd/src/a.kest" becomes plain "src/a.kest".
  EXPECT_TRUE(tree.VirtualFileToDiskFile("cwd/src/a.kest", &disk_file));
  EXPECT_EQ(disk_file, "src/a.kest");
  ASSERT_EQ(chdir(old_cwd), 0);
  free(old_cwd);
}

TEST_F(DiskSourceTreeTest, EarlierMappingsShadowLaterOnes) {
  WriteFile("a/x.kest", "in a");
  WriteFile("b/x.kest", "in b");
  WriteFile("b/y.kest", "");
  WriteFile("c/z.kest", "");
  DiskSourceTree tree;
  tree.MapPath("", Path("a"));
  tree.MapPath("", Path("b"));

  struct Case {
    std::string disk_file;
    DiskSourceTree::DiskFileMappingResult result;
    std::string virtual_file;
    std::string shadowing_file;
  };
  // b/x.kest gets the name "x.kest" from the second mapping, but the first mapping already holds
  // a/x.kest under that name, so it is shadowed. "b/.//y.kest" is cleaned up before matching and
  // still gives "y.kest". "a/../c/z.kest" begins with the text of a mapped directory yet is
  // covered by no mapping.
  const Case cases[] = {
      {"b/x.kest", DiskSourceTree::kShadowed, "x.kest", Path("a/x.kest")},
      {"a/x.kest", DiskSourceTree::kSuccess, "x.kest", ""},
      {"b/y.kest", DiskSourceTree::kSuccess, "y.kest", ""},
      {"b/.//y.kest", DiskSourceTree::kSuccess, "y.kest", ""},
      {"b/missing.kest", DiskSourceTree::kCannotOpen, "missing.kest", ""},
      {"c/z.kest", DiskSourceTree::kNoMapping, "", "unchanged"},
      {"a/../c/z.kest", DiskSourceTree::kNoMapping, "", "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk_file);
    std::string virtual_file;
    // The marker value tells an output that was cleared (empty) from one that was left alone, as
    // happens for `kNoMapping`.
    std::string shadowing_file = "unchanged";
    EXPECT_EQ(tree.DiskFileToVirtualFile(Path(c.disk_file), &virtual_file,
                                         &shadowing_file),
              c.result);
    EXPECT_EQ(virtual_file, c.virtual_file);
    EXPECT_EQ(shadowing_file, c.shadowing_file);
  }

  // Opening the virtual name reads the earlier mapping's file.
  std::unique_ptr<io::ZeroCopyInputStream> stream(tree.Open("x.kest"));
  ASSERT_NE(stream, nullptr);
  const void* data;
  int size;
  // The four bytes are expected in the first chunk. The data belongs to the stream, so it is
  // copied into a string while the stream is alive.
  ASSERT_TRUE(stream->Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "in a");
}

// A file that exists but may not be read ends the lookup with an error naming it. The readable
// b/x.kest must not silently take its place.
TEST_F(DiskSourceTreeTest, UnreadableFileStopsTheSearch) {
  WriteFile("a/x.kest", "");
  WriteFile("b/x.kest", "");
  ASSERT_EQ(chmod(Path("a/x.kest").c_str(), 0), 0);
  // `mkdtemp` creates the directory for its owner alone. Without this the unprivileged child below
  // could not enter it and would fail for the wrong reason.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  // Returns a bool and makes no gtest expectations, because it may run in a child process from
  // which only the exit status comes back.
  auto check = [this] {
    DiskSourceTree tree;
    tree.MapPath("", Path("a"));
    tree.MapPath("", Path("b"));
    std::unique_ptr<io::ZeroCopyInputStream> stream(tree.Open("x.kest"));
    return stream == nullptr &&
           tree.GetLastErrorMessage() ==
               absl::StrCat("Read access is denied for file: ",
                            Path("a/x.kest"));
  };
  // Any other user can check in this process. Root forks a child that drops the group first, since
  // it could no longer do so after giving up the user id. Exit status 2 means the drop failed and
  // 1 means the check did.
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Permissions do not bind root: check as an unprivileged user.
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ============================================================================
// SourceTreeDescriptorDatabase

using SourceTreeDatabaseTest = TempDirTest;

TEST_F(SourceTreeDatabaseTest, ParsesFilesAndReportsProblems) {
  WriteFile("good.kest", "syntax = \"kest3\";\npackage p;\nmessage M {}\n");
  WriteFile("bad_syntax.kest", "syntax = \"kest3\";\nmessage M {\n  int32;\n}\n");
  WriteFile("bad_token.kest", "syntax = \"kest3\";\nmessage M { string s = 1 [default = \"\\x\"]; }\n");
  DiskSourceTree tree;
  tree.MapPath("", root_);

  SourceTreeDescriptorDatabase database(&tree);
  RecordingErrorCollector errors;
  database.SetErrorCollector(&errors);

  FileDescriptorKest file;
  ASSERT_TRUE(database.FindFileByName("good.kest", &file));
  EXPECT_EQ(file.name(), "good.kest");
  EXPECT_EQ(file.package(), "p");
  ASSERT_EQ(file.message_type_size(), 1);
  EXPECT_THAT(errors.errors, IsEmpty());

  FileDescriptorKest missing;
  EXPECT_FALSE(database.FindFileByName("missing.kest", &missing));
  EXPECT_THAT(errors.errors,
              ElementsAre("missing.kest:-1:0: File not found."));
  // Emptied so that the count of exactly one error below covers the syntax error alone.
  errors.errors.clear();

  FileDescriptorKest bad;
  EXPECT_FALSE(database.FindFileByName("bad_syntax.kest", &bad));
  ASSERT_EQ(errors.errors.size(), 1u);
  EXPECT_THAT(errors.errors[0], HasSubstr("bad_syntax.kest:2:7: "));

  // Lexical errors fail the file even when nobody listens for them.
  SourceTreeDescriptorDatabase silent(&tree);
  FileDescriptorKest token;
  EXPECT_FALSE(silent.FindFileByName("bad_token.kest", &token));
  FileDescriptorKest symbol;
  EXPECT_FALSE(silent.FindFileContainingSymbol("p.M", &symbol));
  EXPECT_FALSE(silent.FindFileContainingExtension("p.M", 1, &symbol));
}

TEST_F(SourceTreeDatabaseTest, MissingFileIsServedByTheFallback) {
  // Nothing is written to the directory, so each lookup misses the tree and goes on to the
  // fallback.
  DiskSourceTree tree;
  tree.MapPath("", root_);
  SimpleDescriptorDatabase fallback;
  FileDescriptorKest known;
  known.set_name("known.kest");
  known.set_package("fallback");
  ASSERT_TRUE(fallback.Add(known));

  SourceTreeDescriptorDatabase database(&tree, &fallback);
  RecordingErrorCollector errors;
  database.SetErrorCollector(&errors);
  FileDescriptorKest file;
  ASSERT_TRUE(database.FindFileByName("known.kest", &file));
  EXPECT_EQ(file.package(), "fallback");
  EXPECT_THAT(errors.errors, IsEmpty());
  // Neither source has this file. Just one error is reported, with the tree's message, and the
  // earlier hit on "known.kest" left none.
  EXPECT_FALSE(database.FindFileByName("unknown.kest", &file));
  EXPECT_THAT(errors.errors,
              ElementsAre("unknown.kest:-1:0: File not found."));
}

// ============================================================================
// Importer

using ImporterTest = TempDirTest;

TEST_F(ImporterTest, ImportsAlongThePath) {
  // The import is written from the virtual root, not relative to app/. It is found only because
  // the second mapping is searched after the first has no lib/base.kest.
  WriteFile("first/app/main.kest",
            "syntax = \"kest3\";\npackage app;\nimport \"lib/base.kest\";\n"
            "message Order { lib.Item item = 1; }\n");
  WriteFile("second/lib/base.kest",
            "syntax = \"kest3\";\npackage lib;\nmessage Item { string id = 1; }\n");
  DiskSourceTree tree;
  tree.MapPath("", Path("first"));
  tree.MapPath("", Path("second"));
  RecordingErrorCollector errors;
  Importer importer(&tree, &errors);

  const FileDescriptor* file = importer.Import("app/main.kest");
  ASSERT_NE(file, nullptr) << ::testing::PrintToString(errors.errors);
  EXPECT_THAT(errors.errors, IsEmpty());
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "lib/base.kest");
  // Pointer equality shows that the dependency was built into the importer's own pool, once, and
  // not as a separate copy.
  EXPECT_EQ(importer.pool()->FindMessageTypeByName("lib.Item"),
            file->dependency(0)->message_type(0));
  // A second import returns the same descriptors without parsing again.
  EXPECT_EQ(importer.Import("app/main.kest"), file);
}

TEST_F(ImporterTest, ReportsProblemsAtTheirPositions) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"missing import",
       {{"main.kest", "syntax = \"kest3\";\nimport \"gone.kest\";\n"}},
       {"gone.kest:-1:0: File not found.",
        "main.kest:1:0: Import \"gone.kest\" was not found or had errors."}},
      {"unknown type",
       {{"main.kest",
         "syntax = \"kest3\";\npackage p;\nmessage M {\n  Missing m = 1;\n}\n"}},
       {"main.kest:3:2: \"Missing\" is not defined."}},
      {"duplicate number",
       {{"main.kest", "syntax = \"kest3\";\npackage p;\nmessage M {\n"
                      "  int32 a = 1;\n  int32 b = 1;\n}\n"}},
       {"main.kest:4:12: Field number 1 has already been used in \"p.M\" by "
        "field \"a\". Next available field number is 2."}},
      {"import cycle",
       {{"a.kest", "syntax = \"kest3\";\nimport \"b.kest\";\n"},
        {"b.kest", "syntax = \"kest3\";\nimport \"a.kest\";\n"}},
       {"a.kest:1:0: File recursively imports itself: a.kest -> b.kest -> "
        "a.kest",
        "b.kest:1:0: Import \"a.kest\" was not found or had errors.",
        "a.kest:1:0: Import \"b.kest\" was not found or had errors."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse names such as main.kest, so each starts in an empty directory. gtest has already
    // called `SetUp` once and will call `TearDown` after the body, so swapping in this order keeps
    // the calls paired.
    TearDown();
    SetUp();
    for (const auto& file : c.files) WriteFile(file.first, file.second);
    DiskSourceTree tree;
    tree.MapPath("", root_);
    RecordingErrorCollector errors;
    Importer importer(&tree, &errors);
    // The first file listed in a case is the one imported; the others are reached only through its
    // imports.
    EXPECT_EQ(importer.Import(c.files[0].first), nullptr);
    EXPECT_EQ(errors.errors, c.errors);
    // A failed file leaves nothing behind in the pool.
    EXPECT_EQ(importer.pool()->FindMessageTypeByName("p.M"), nullptr);
  }
}

// Files held in memory, by virtual name.
class InMemorySourceTree : public SourceTree {
 public:
  io::ZeroCopyInputStream* Open(absl::string_view filename) override {
    auto it = files_.find(std::string(filename));
    // No message is set here, so callers see the inherited "File not found.".
    if (it == files_.end()) return nullptr;
    // The stream reads straight from the stored string without copying it, so the tree must
    // outlive the stream and the entry must not be replaced while it is being read.
    return new io::ArrayInputStream(it->second.data(),
                                    static_cast<int>(it->second.size()));
  }
  void Add(std::string name, std::string contents) {
    files_[std::move(name)] = std::move(contents);
  }

 private:
  std::map<std::string, std::string> files_;
};

TEST(ImporterChainTest, LongImportChainsFailWithoutExhaustingTheStack) {
  // f0.kest imports f1.kest, which imports f2.kest, and so on.
  InMemorySourceTree tree;
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    std::string text = "syntax = \"kest3\";\npackage p;\n";
    // The last file imports nothing, which ends the chain. In the others the import is the third
    // line, hence position 2:0 in the errors below.
    if (i + 1 < kFiles) absl::StrAppend(&text, "import \"f", i + 1, ".kest\";\n");
    absl::StrAppend(&text, "message M", i, " {}\n");
    tree.Add(absl::StrCat("f", i, ".kest"), std::move(text));
  }
  RecordingErrorCollector errors;
  Importer importer(&tree, &errors);
  EXPECT_EQ(importer.Import("f0.kest"), nullptr);
  ASSERT_GE(errors.errors.size(), 2u);
  // f0.kest is level 1, so f99.kest is level 100 and its import of f100.kest would be level 101.
  // The failure then travels back up, with f98.kest next.
  EXPECT_EQ(errors.errors[0],
            "f99.kest:2:0: Import \"f100.kest\" is nested too deeply: files "
            "may import each other at most 100 levels deep.");
  EXPECT_EQ(errors.errors[1],
            "f98.kest:2:0: Import \"f99.kest\" was not found or had errors.");
  // f50.kest lies above the break and is valid by itself, but its import failed, so it must not
  // stay in the pool.
  EXPECT_EQ(importer.pool()->FindMessageTypeByName("p.M50"), nullptr);
  // The end of the chain, within the limit, imports fine.
  ASSERT_NE(importer.Import("f9950.kest"), nullptr);
  // From f9950.kest to f9999.kest is 50 files, half the limit. It also shows that the earlier
  // failure does not spoil later imports from the same importer.
  EXPECT_NE(importer.pool()->FindMessageTypeByName("p.M9999"), nullptr);
}

TEST_F(ImporterTest, UnusedImportOfDirectInputIsReported) {
  // Declares nothing, so main.kest cannot possibly use it.
  WriteFile("dep.kest", "syntax = \"kest3\";\npackage d;\n");
  WriteFile("main.kest", "syntax = \"kest3\";\nimport \"dep.kest\";\n");
  DiskSourceTree tree;
  tree.MapPath("", root_);
  RecordingErrorCollector errors;
  Importer importer(&tree, &errors);
  // Has to come before `Import`, since unused imports are reported while the file is built. The
  // flag keeps its default of false, so the result is a warning and the import still succeeds.
  importer.AddDirectInputFile("main.kest");
  ASSERT_NE(importer.Import("main.kest"), nullptr);
  ASSERT_EQ(errors.warnings.size(), 1u);
  EXPECT_THAT(errors.warnings[0], HasSubstr("main.kest:1:0: "));
  EXPECT_THAT(errors.warnings[0], HasSubstr("dep.kest"));
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
