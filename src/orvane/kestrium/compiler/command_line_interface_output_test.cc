// The driver's outputs: directories, zip/jar/srcjar archives, dependency
// files, descriptor sets, edition defaults, and the output-name check of the
// generator context.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/importer.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/compiler/subprocess_test_util.h"
#include "orvane/kestrium/compiler/zip_writer.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/feature_resolver.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// Sets the per-run state the command line would set and calls the writers.
class CommandLineInterfaceOutputTester {
 public:
  using ContextMap = CommandLineInterface::GeneratorContextMap;

  // The three names share one type, so their order matters: set, defaults, dependency. An empty
  // set or defaults name means that output was not asked for, and GenerateDependencyManifestFile
  // then leaves it out of the rule's targets.
  static void SetOutputs(CommandLineInterface* cli, std::string set,
                         std::string defaults, std::string dependency) {
    cli->descriptor_set_out_name_ = std::move(set);
    cli->edition_defaults_out_name_ = std::move(defaults);
    cli->dependency_out_name_ = std::move(dependency);
  }
  // Takes three adjacent bools in the order imports, source info, retained options; swapping two
  // compiles without complaint and tests the wrong flag.
  static void SetSetFlags(CommandLineInterface* cli, bool imports,
                          bool source_info, bool retain_options) {
    cli->imports_in_descriptor_set_ = imports;
    cli->source_info_in_descriptor_set_ = source_info;
    cli->retain_options_in_descriptor_set_ = retain_options;
  }
  // EDITION_UNKNOWN for either bound makes WriteEditionDefaults use its own default for that bound
  // alone.
  static void SetEditionRange(CommandLineInterface* cli, Edition minimum,
                              Edition maximum) {
    cli->edition_defaults_minimum_ = minimum;
    cli->edition_defaults_maximum_ = maximum;
  }
  // `tree` may be null: the writer checks for that and reports the first schema it cannot place on
  // disk.
  static bool DependencyFile(CommandLineInterface* cli,
                             const std::vector<const FileDescriptor*>& files,
                             const ContextMap& contexts, DiskSourceTree* tree) {
    return cli->GenerateDependencyManifestFile(files, contexts, tree);
  }
  static bool DescriptorSet(CommandLineInterface* cli,
                            const std::vector<const FileDescriptor*>& files) {
    return cli->WriteDescriptorSet(files);
  }
  static bool EditionDefaults(CommandLineInterface* cli,
                              const DescriptorPool& pool) {
    return cli->WriteEditionDefaults(pool);
  }
};

namespace {

using ::orvane::kestrium::compiler::test::CapturedStderr;
using ::orvane::kestrium::compiler::test::FileExists;
using ::orvane::kestrium::compiler::test::ReadFile;
using ::orvane::kestrium::compiler::test::ScratchDir;
using ::orvane::kestrium::compiler::test::WriteFile;
using ::orvane::kestrium::test::BuildRuntimeSchemas;
using ::orvane::kestrium::test::ParseSchema;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Context = CommandLineInterface::GeneratorContextImpl;
using Tester = CommandLineInterfaceOutputTester;

// Writes `content` through `raw` in one piece and destroys the stream.
void Put(io::ZeroCopyOutputStream* raw, absl::string_view content) {
  // Put owns the stream from here on, so it is destroyed on return, including when an ASSERT
  // leaves early. Such a return ends Put but not the calling test, which carries on with its own
  // checks.
  std::unique_ptr<io::ZeroCopyOutputStream> stream(raw);
  ASSERT_NE(stream, nullptr);
  // With empty content the loop is skipped, and the stream is destroyed without a single Next
  // call. The tests with empty files rely on the context recording the name even so.
  while (!content.empty()) {
    void* data;
    int size;
    ASSERT_TRUE(stream->Next(&data, &size));
    size_t n = std::min(static_cast<size_t>(size), content.size());
    memcpy(data, content.data(), n);
    // Next hands out a whole buffer, so the unused tail has to be given back or it would count as
    // content. With the 4096-byte buffer of DiscardingOutputStream, "plain" uses 5 bytes and
    // returns 4091, leaving a ByteCount of 5. A completely filled buffer gives back 0.
    stream->BackUp(size - static_cast<int>(n));
    content.remove_prefix(n);
  }
}

std::unique_ptr<Context> ContextWith(
    const std::vector<std::pair<std::string, std::string>>& files) {
  // The context is told of no schema files; the tests here need just the outputs it collects. The
  // order of `files` does not matter to the writers, which walk the context's map in name order.
  auto context = std::make_unique<Context>(std::vector<const FileDescriptor*>{});
  for (const auto& [name, content] : files) Put(context->Open(name), content);
  return context;
}

// The expected bytes of a stored archive, laid out field by field.
class ExpectedZip {
 public:
  // Appends the entry to the local part and to the directory at once, so the two cannot disagree.
  // Call it in the order the writer emits entries, which is byte order of the names. The caller
  // passes the checksum, so that a published value can be used instead of one computed by the code
  // under test.
  void Add(const std::string& name, const std::string& content,
           uint32_t crc) {
    // Must be read before the local header is appended, since the directory points at the header's
    // first byte. A local header takes 30 bytes, so after "check.txt" with 9 bytes of content the
    // next entry starts at 30 + 9 + 9 = 48.
    uint32_t offset = static_cast<uint32_t>(bytes_.size());
    U32(&bytes_, 0x04034b50);
    U16(&bytes_, 10);  // version needed
    U16(&bytes_, 0);   // flags
    U16(&bytes_, 0);   // stored
    U16(&bytes_, 0);   // time
    // The date packs years since 1980 from bit 9 up, the month from bit 5 and the day from bit 0:
    // (0 << 9) | (1 << 5) | 1 = 33. A constant date keeps archive bytes equal from run to run.
    U16(&bytes_, 33);  // 1980-01-01
    U32(&bytes_, crc);
    // The compressed size comes first and the plain size second; they are equal because entries
    // are stored, not deflated.
    U32(&bytes_, static_cast<uint32_t>(content.size()));
    U32(&bytes_, static_cast<uint32_t>(content.size()));
    U16(&bytes_, static_cast<uint16_t>(name.size()));
    U16(&bytes_, 0);
    bytes_ += name;
    bytes_ += content;

    // The directory record repeats the local fields and adds some of its own, 46 bytes before the
    // name. It is collected separately because the directory follows the last entry's content.
    U32(&directory_, 0x02014b50);
    U16(&directory_, 10);  // made by
    U16(&directory_, 10);  // needed
    U16(&directory_, 0);
    U16(&directory_, 0);
    U16(&directory_, 0);
    U16(&directory_, 33);
    U32(&directory_, crc);
    U32(&directory_, static_cast<uint32_t>(content.size()));
    U32(&directory_, static_cast<uint32_t>(content.size()));
    U16(&directory_, static_cast<uint16_t>(name.size()));
    U16(&directory_, 0);  // extra
    U16(&directory_, 0);  // comment
    U16(&directory_, 0);  // disk
    U16(&directory_, 0);  // internal attributes
    U32(&directory_, 0);  // external attributes
    U32(&directory_, offset);
    directory_ += name;
    ++count_;
  }

  // Builds the archive in a copy, so it can be called at any point, even with no entries added.
  // The end record is 4 + 4 * 2 + 2 * 4 + 2 = 22 bytes.
  std::string Bytes() const {
    std::string out = bytes_ + directory_;
    U32(&out, 0x06054b50);
    U16(&out, 0);
    U16(&out, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single-file archive.
    U16(&out, count_);
    U16(&out, count_);
    U32(&out, static_cast<uint32_t>(directory_.size()));
    // The directory starts right after the local part, so that part's size is its offset. For the
    // three entries of the name-order test the local part is 48 + 80 + 35 = 163 bytes and the
    // directory 3 * 46 + 21 = 159.
    U32(&out, static_cast<uint32_t>(bytes_.size()));
    U16(&out, 0);
    return out;
  }

 private:
  // Low byte first, as the zip format demands on every host, whatever the machine's own byte
  // order.
  static void U16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v & 0xff));
    out->push_back(static_cast<char>(v >> 8));
  }
  // Low half first, so 0x04034b50 becomes the bytes 50 4b 03 04, the familiar "PK" start of an
  // archive.
  static void U32(std::string* out, uint32_t v) {
    U16(out, static_cast<uint16_t>(v));
    U16(out, static_cast<uint16_t>(v >> 16));
  }

  std::string bytes_;
  std::string directory_;
  // As wide as the format's own count field, which is where the limit of 65535 entries comes from.
  uint16_t count_ = 0;
};

// Contents with well-known CRC-32 values.
constexpr char kCheck[] = "123456789";  // 0xCBF43926
constexpr char kFox[] = "The quick brown fox jumps over the lazy dog";
constexpr uint32_t kCheckCrc = 0xCBF43926;
constexpr uint32_t kFoxCrc = 0x414FA339;
// Written out again instead of shared with the writer, so a change to the writer's manifest text
// fails these tests until it is repeated here. The blank line at the end is part of the expected
// bytes.
constexpr char kManifest[] =
    "Manifest-Version: 1.0\nCreated-By: 1.6.0 (kestc)\n\n";

// ============================================================================
// Directories

TEST(DirectoryOutputTest, WritesNestedNamesInsideTheDirectory) {
  ScratchDir dir;
  // WriteAllToDisk creates the directories inside a file's name but not the output location
  // itself, so that has to exist beforehand.
  ASSERT_EQ(mkdir(dir.File("out").c_str(), 0777), 0);
  auto context = ContextWith({{"top.txt", "top"},
                              {"a/b/c.txt", kFox},
                              {"a/empty", ""},
                              {"a/b/d.txt", kCheck}});
  // Twice: existing directories are fine and files are replaced whole.
  for (int round = 0; round < 2; ++round) {
    // Writing leaves the context's map untouched, which is why the same context can be written
    // again. In the second round mkdir fails with EEXIST, which the writer accepts, and opening
    // truncates the old files.
    ASSERT_TRUE(context->WriteAllToDisk(dir.File("out/")));
    EXPECT_EQ(ReadFile(dir.File("out/top.txt")), "top");
    EXPECT_EQ(ReadFile(dir.File("out/a/b/c.txt")), kFox);
    EXPECT_EQ(ReadFile(dir.File("out/a/b/d.txt")), kCheck);
    EXPECT_TRUE(FileExists(dir.File("out/a/empty")));
    EXPECT_EQ(ReadFile(dir.File("out/a/empty")), "");
  }
  EXPECT_THAT(context->errors(), IsEmpty());
}

TEST(DirectoryOutputTest, ReportsWhatCouldNotBeWritten) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.File("out").c_str(), 0777), 0);
  // An ordinary file where a case below needs a directory.
  WriteFile(dir.File("out/plain"), "");
  ASSERT_EQ(mkdir(dir.File("out/taken").c_str(), 0777), 0);
  const std::string out = dir.File("out/");
  struct Case {
    std::string location;
    std::string file;
    std::string error;
  };
  // Each case stops at a different point. A missing location is caught by the access check. For
  // "plain/x", mkdir reports EEXIST because a file of that name is there, which passes, and the
  // open then fails. "taken" needs no directory made and fails on opening a directory for writing.
  std::vector<Case> cases = {
      {dir.File("missing/"), "x",
       dir.File("missing/") + ": No such file or directory"},
      {out, "plain/x", out + "plain/x: Not a directory"},
      {out, "taken", out + "taken: Is a directory"},
  };
  // This device opens normally and refuses the data with ENOSPC, which is the way to reach the
  // write step. It does not exist on every system, hence the check.
  if (FileExists("/dev/full")) {
    cases.push_back(
        {"/dev/", "full", "/dev/full: write: No space left on device"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto context = ContextWith({{c.file, "data"}});
    CapturedStderr captured;
    EXPECT_FALSE(context->WriteAllToDisk(c.location));
    EXPECT_THAT(context->errors(), ElementsAre(c.error));
    // The error is both recorded in the context and printed, and the two must agree.
    EXPECT_EQ(captured.Text(), c.error + "\n");
  }
}

TEST(DirectoryOutputTest, SaysWhichDirectoryCouldNotBeCreated) {
  ScratchDir dir;
  // A component longer than any file system allows fails even for root.
  const std::string long_part(300, 'd');
  // "sub" is created before the 300-character component is tried, so the failure comes midway
  // through the walk.
  const std::string name = absl::StrCat("sub/", long_part, "/x");
  auto context = ContextWith({{name, "data"}});
  CapturedStderr captured;
  EXPECT_FALSE(context->WriteAllToDisk(dir.path() + "/"));
  EXPECT_THAT(context->errors(),
              ElementsAre(absl::StrCat(name, ": while trying to create "
                                       "directory ",
                                       dir.File("sub/" + long_part),
                                       ": File name too long")));
  // Directories made before a failure stay behind; the writer does not roll back.
  EXPECT_TRUE(FileExists(dir.File("sub")));
}

// ============================================================================
// Archives

TEST(ArchiveOutputTest, ZipHoldsEveryFileStoredInNameOrder) {
  ScratchDir dir;
  // Deliberately given out of name order; the expected archive below is sorted.
  auto context =
      ContextWith({{"empty", ""}, {"dir/fox", kFox}, {"check.txt", kCheck}});
  ASSERT_TRUE(context->WriteAllToZip(dir.File("out.zip")));
  ExpectedZip expected;
  expected.Add("check.txt", kCheck, kCheckCrc);
  expected.Add("dir/fox", kFox, kFoxCrc);
  // The CRC-32 of no bytes is 0.
  expected.Add("empty", "", 0);
  EXPECT_EQ(ReadFile(dir.File("out.zip")), expected.Bytes());
}

TEST(ArchiveOutputTest, EmptyArchiveIsTheEndRecordAlone) {
  ScratchDir dir;
  auto context = ContextWith({});
  // WriteAllToZip pays no attention to the extension and adds no manifest itself; that takes a
  // separate AddJarManifest call, so nothing but the end record is left.
  ASSERT_TRUE(context->WriteAllToZip(dir.File("out.srcjar")));
  std::string bytes = ReadFile(dir.File("out.srcjar"));
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_EQ(bytes, ExpectedZip().Bytes());
}

TEST(ArchiveOutputTest, JarGetsAManifestUnlessOneWasGenerated) {
  ScratchDir dir;
  {
    auto context = ContextWith({{"a/B.java", kCheck}});
    // Has to come before WriteAllToZip, which writes whatever the map holds at that moment.
    context->AddJarManifest();
    ASSERT_TRUE(context->WriteAllToZip(dir.File("added.jar")));
    ExpectedZip expected;
    // The manifest comes first because names compare by byte and upper-case 'M' is below
    // lower-case 'a'. No published checksum exists for this text, so ZipCrc32 supplies it, while
    // the entry after it still uses a fixed value.
    expected.Add("META-INF/MANIFEST.MF", kManifest, ZipCrc32(kManifest));
    expected.Add("a/B.java", kCheck, kCheckCrc);
    EXPECT_EQ(ReadFile(dir.File("added.jar")), expected.Bytes());
  }
  {
    auto context =
        ContextWith({{"META-INF/MANIFEST.MF", kFox}, {"a/B.java", kCheck}});
    // AddJarManifest uses try_emplace, so a manifest the generator wrote itself is kept with its
    // content.
    context->AddJarManifest();
    ASSERT_TRUE(context->WriteAllToZip(dir.File("kept.jar")));
    ExpectedZip expected;
    expected.Add("META-INF/MANIFEST.MF", kFox, kFoxCrc);
    expected.Add("a/B.java", kCheck, kCheckCrc);
    EXPECT_EQ(ReadFile(dir.File("kept.jar")), expected.Bytes());
  }
}

TEST(ArchiveOutputTest, ReportsOpenWriteAndSizeFailures) {
  ScratchDir dir;
  {
    auto context = ContextWith({{"x", "data"}});
    CapturedStderr captured;
    EXPECT_FALSE(context->WriteAllToZip(dir.File("missing/out.zip")));
    EXPECT_THAT(context->errors(),
                ElementsAre(dir.File("missing/out.zip") +
                            ": No such file or directory"));
  }
  if (FileExists("/dev/full")) {
    auto context = ContextWith({{"x", "data"}});
    CapturedStderr captured;
    // Opening succeeds and the four bytes of content are buffered, so the failure may not show
    // until the stream is flushed on closing. Unlike the directory writer, this one puts no
    // "write: " before the system text.
    EXPECT_FALSE(context->WriteAllToZip("/dev/full"));
    EXPECT_THAT(context->errors(),
                ElementsAre("/dev/full: No space left on device"));
  }
  {
    // One entry more than the format can count.
    std::vector<std::pair<std::string, std::string>> files;
    // The bound is inclusive, giving 65536 entries against a 16-bit maximum of 65535. Empty
    // contents keep the test small, so it is the count and not the size that breaks the limit.
    for (int i = 0; i <= 65535; ++i) files.emplace_back(absl::StrCat(i), "");
    auto context = ContextWith(files);
    CapturedStderr captured;
    EXPECT_FALSE(context->WriteAllToZip(dir.File("big.zip")));
    // This failure comes from the writer and not from the stream, so its own message is reported
    // in place of an errno text.
    EXPECT_THAT(context->errors(),
                ElementsAre(dir.File("big.zip") +
                            ": too large for the zip format."));
  }
}

// ============================================================================
// Output names

// Opens every name of its parameter (separated by "|") with each kind of
// stream and writes to it.
class OpeningGenerator : public CodeGenerator {
 public:
  // The names arrive here as a list; Generate does not read its parameter.
  explicit OpeningGenerator(std::vector<std::string> names)
      : names_(std::move(names)) {}
  // Ignores the schema, so a test may pass null, and returns true even when names were refused. A
  // refusal can thus be seen in the context alone.
  bool Generate(const FileDescriptor*, const std::string&,
                GeneratorContext* context, std::string*) const override {
    for (const std::string& name : names_) {
      // A refused name still yields a usable stream that discards its bytes, so Put's null check
      // passes and the later calls are reached.
      Put(context->Open(name), "plain");
      Put(context->OpenForAppend(name), "append");
      Put(context->OpenForInsert(name, "p"), "insert");
      Put(context->OpenForInsertWithGeneratedCodeInfo(name, "p",
                                                      GeneratedCodeInfo()),
          "insert");
    }
    return true;
  }

 private:
  std::vector<std::string> names_;
};

// The names fall into groups: empty, absolute, with a backslash, with "." or ".." as a whole
// component, with an empty component, and with control characters. Backslashes matter because
// WriteAllToDisk also splits names at them when it creates directories.
const char* const kBadNames[] = {
    "",      "/abs",   "a\\b",    "a/../b", "..",   "../up", "a/..",
    ".",     "./a",    "a/./b",   "a//b",   "a/",   "tab\tname",
    "cr\rx", "lf\nx",  "del\x7f", "\x01",
};

std::vector<std::string> BadNames() {
  std::vector<std::string> names(std::begin(kBadNames), std::end(kBadNames));
  // The length is needed: without it the string would end at the embedded NUL and become plain
  // "nul", losing the character under test.
  names.push_back(std::string("nul\0x", 5));
  return names;
}

TEST(OutputNameTest, BuiltInGeneratorCannotOpenUnsafeNames) {
  for (const std::string& name : BadNames()) {
    SCOPED_TRACE(absl::CEscape(name));
    // A fresh context for each name, since one refusal marks the context as failed from then on.
    Context context({});
    OpeningGenerator generator({name});
    CapturedStderr captured;
    std::string error;
    EXPECT_TRUE(generator.Generate(nullptr, "", &context, &error));
    EXPECT_TRUE(context.had_error());
    EXPECT_THAT(context.files(), IsEmpty());
    // The name is escaped in the message, so a line break or tab in it cannot split the line. For
    // the empty name the line begins with the colon.
    const std::string line =
        absl::StrCat(absl::CEscape(name), ": invalid output file name.");
    // Exactly one line for each of the four ways of opening. The insertions add no complaint about
    // a missing file or insertion point, so the name has to be checked before those are looked up.
    EXPECT_THAT(context.errors(), ElementsAre(line, line, line, line));
    EXPECT_EQ(captured.Text(), absl::StrCat(line, "\n", line, "\n", line, "\n",
                                            line, "\n"));

    // Nothing of the failed context reaches the disk.
    ScratchDir dir;
    // Both writers return at once for a failed context, before opening anything, which is why not
    // even an empty archive appears.
    EXPECT_FALSE(context.WriteAllToDisk(dir.path() + "/"));
    EXPECT_FALSE(context.WriteAllToZip(dir.File("out.zip")));
    EXPECT_FALSE(FileExists(dir.File("out.zip")));
  }
}

TEST(OutputNameTest, PluginResponseCannotNameUnsafeFiles) {
  CommandLineInterface cli;
  for (const std::string& name : BadNames()) {
    SCOPED_TRACE(absl::CEscape(name));
    CodeGeneratorResponse response;
    // A valid file ahead of the bad ones shows that refusing a name leaves earlier output in the
    // context alone.
    CodeGeneratorResponse::File* good = response.add_file();
    good->set_name("good.txt");
    good->set_content("// @@kestc_insertion_point(p)\n");
    CodeGeneratorResponse::File* bad = response.add_file();
    bad->set_name(name);
    bad->set_content("bad");
    // The bad name is tried a second time as the target of an insertion, which is opened by
    // another route than a new file.
    CodeGeneratorResponse::File* insert = response.add_file();
    insert->set_name(name);
    insert->set_insertion_point("p");
    insert->set_content("bad");
    Context context({});
    CapturedStderr captured;
    std::string error;
    // An empty name is a continuation chunk of good.txt, not a file name.
    cli.GenerateCodeFromResponse(response, &context, "kestc-gen-x", &error);
    // For the empty name the call just has to return; the checks below describe refused names and
    // do not apply to it.
    if (name.empty()) continue;
    EXPECT_TRUE(context.had_error());
    // The text meant for insertion point "p" must not land in good.txt, although that file has a
    // point of that name.
    EXPECT_THAT(context.files(),
                ElementsAre(std::make_pair(std::string("good.txt"),
                                           std::string("// @@kestc_insertion_"
                                                       "point(p)\n"))));
    const std::string line =
        absl::StrCat(absl::CEscape(name), ": invalid output file name.");
    // One line for the plain file and one for the insertion.
    EXPECT_THAT(context.errors(), ElementsAre(line, line));
  }
}

TEST(OutputNameTest, OrdinaryNamesAreAccepted) {
  Context context({});
  // Dots are refused only when they form a whole component, so "a..b", "..x" and "x." pass, as do
  // blanks and bytes above 0x7f. Each name is judged alone: "a" and "a/b/c.txt" are both accepted,
  // though a disk could not hold the two together. This test does not write them out.
  for (const char* name : {"a", "a/b/c.txt", ".hidden", "a..b/c", "..x",
                           "x.", "with space", "unicode-\xc3\xa9"}) {
    Put(context.Open(name), "// @@kestc_insertion_point(p)\n");
  }
  EXPECT_FALSE(context.had_error());
  EXPECT_EQ(context.files().size(), 8u);
}

// ============================================================================
// Dependency files

class DependencyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.File("src").c_str(), 0777), 0);
    WriteFile(dir_.File("src/dep.kest"), "syntax = \"kest3\";\nmessage D {}\n");
    WriteFile(dir_.File("src/main.kest"),
              "syntax = \"kest3\";\nimport \"dep.kest\";\n"
              "message M { D d = 1; }\n");
    // Maps the empty virtual prefix, so the schema known as "dep.kest" resolves to src/dep.kest
    // under the scratch directory, the path the rules must show.
    tree_.MapPath("", dir_.File("src"));
    importer_ = std::make_unique<Importer>(&tree_, &errors_);
    const FileDescriptor* main = importer_->Import("main.kest");
    ASSERT_NE(main, nullptr);
    // Only main.kest is an input; dep.kest can reach the dependency file only through the import
    // walk.
    parsed_ = {main};
  }

  // The dependency file the outputs give, "" with `ok` false on failure.
  std::string Generate(const Tester::ContextMap& contexts,
                       const std::string& set, const std::string& defaults,
                       bool* ok) {
    // A new driver for each call, so outputs named in one case cannot leak into the next.
    CommandLineInterface cli;
    Tester::SetOutputs(&cli, set, defaults, dir_.File("deps"));
    *ok = Tester::DependencyFile(&cli, parsed_, contexts, &tree_);
    return ReadFile(dir_.File("deps"));
  }

  struct NoErrors : MultiFileErrorCollector {
    // Any complaint about a schema fails the test, since the schemas used here are meant to be
    // valid.
    void RecordError(absl::string_view file, int line, int column,
                     absl::string_view message) override {
      ADD_FAILURE() << file << ":" << line << ":" << column << ": " << message;
    }
  };

  ScratchDir dir_;
  DiskSourceTree tree_;
  NoErrors errors_;
  // Owns the descriptors that `parsed_` points to and holds pointers to `tree_` and `errors_`.
  // Being declared after those two, it is destroyed before them.
  std::unique_ptr<Importer> importer_;
  std::vector<const FileDescriptor*> parsed_;
};

TEST_F(DependencyFileTest, NamesEveryOutputAndEverySchemaOnDisk) {
  // dep.kest precedes main.kest because dependencies come first. Schemas are joined by a
  // backslash, a line break and a blank, whereas targets have the blank before the backslash.
  const std::string schemas = absl::StrCat(" ", dir_.File("src/dep.kest"),
                                           "\\\n ", dir_.File("src/main.kest"));
  struct Case {
    const char* what;
    std::vector<std::string> locations;  // "" stands for none.
    std::string set;
    std::string defaults;
    std::string rule;  // Before the schemas.
  };
  // Targets are listed in order of location, then descriptor set, then edition defaults. In the
  // last case "./gen.zip" is inserted second but sorts before "out/", as '.' is below 'o'. The
  // leading "./" is dropped from the target, and an archive is named itself instead of its
  // entries.
  const Case cases[] = {
      {"directory", {"./out/"}, "", "", "out/a.h \\\nout/sub/b.h:"},
      {"archive", {"gen.jar"}, "", "", "gen.jar:"},
      {"descriptor set", {}, "set.ks", "", "set.ks:"},
      {"edition defaults", {}, "", "ed.ks", "ed.ks:"},
      {"everything",
       {"out/", "./gen.zip"},
       "set.ks",
       "ed.ks",
       "gen.zip \\\nout/a.h \\\nout/sub/b.h \\\nset.ks \\\ned.ks:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tester::ContextMap contexts;
    for (const std::string& location : c.locations) {
      // Nothing is written at these locations; the dependency writer just asks the contexts for
      // their names.
      contexts[location] = ContextWith({{"sub/b.h", "b"}, {"a.h", "a"}});
    }
    bool ok;
    EXPECT_EQ(Generate(contexts, c.set, c.defaults, &ok), c.rule + schemas);
    EXPECT_TRUE(ok);
  }
}

TEST_F(DependencyFileTest, WithoutOutputsTheFileIsEmpty) {
  // Old content shows that the file is really truncated and not merely left alone when there is
  // nothing to say.
  WriteFile(dir_.File("deps"), "stale");
  bool ok;
  EXPECT_EQ(Generate({}, "", "", &ok), "");
  EXPECT_TRUE(ok);
}

TEST_F(DependencyFileTest, EscapesWhatMakeWouldMisread) {
  DiskSourceTree tree;
  const std::string odd = dir_.File("my dir#1$");
  ASSERT_EQ(mkdir(odd.c_str(), 0777), 0);
  WriteFile(odd + "/x.kest", "syntax = \"kest3\";\n");
  tree.MapPath("", odd);
  Importer importer(&tree, &errors_);
  const FileDescriptor* file = importer.Import("x.kest");
  ASSERT_NE(file, nullptr);

  Tester::ContextMap contexts;
  contexts["out/"] = ContextWith({{"a b#c$d.h", ""}});
  CommandLineInterface cli;
  Tester::SetOutputs(&cli, "", "", dir_.File("deps"));
  ASSERT_TRUE(Tester::DependencyFile(&cli, {file}, contexts, &tree));
  // The scratch path is expected unquoted, so it must not contain any of those characters itself.
  EXPECT_EQ(ReadFile(dir_.File("deps")),
            absl::StrCat("out/a\\ b\\#c$$d.h: ", dir_.path(),
                         "/my\\ dir\\#1$$/x.kest"));
}

TEST_F(DependencyFileTest, RefusesLineBreaksAndUnknownPaths) {
  for (const char* name : {"set\n.ks", "set\r.ks"}) {
    SCOPED_TRACE(absl::CEscape(name));
    CapturedStderr captured;
    bool ok;
    // The whole rule is built in memory before the file is opened, so a refused name leaves no
    // file at all rather than a partial one.
    EXPECT_EQ(Generate({}, name, "", &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(FileExists(dir_.File("deps")));
    EXPECT_EQ(captured.Text(),
              absl::StrCat(absl::CEscape(name),
                           ": cannot be written to a dependency file: it "
                           "contains a line break.\n"));
  }

  CommandLineInterface cli;
  Tester::SetOutputs(&cli, "set.ks", "", dir_.File("deps"));
  CapturedStderr captured;
  EXPECT_FALSE(Tester::DependencyFile(&cli, parsed_, {}, nullptr));
  // dep.kest is named although main.kest was passed: dependencies are resolved first and the
  // writer stops at the first failure.
  EXPECT_EQ(captured.Text(), "Unable to identify path for file dep.kest\n");
  EXPECT_FALSE(FileExists(dir_.File("deps")));
}

TEST_F(DependencyFileTest, ReportsAFileThatCannotBeCreated) {
  CommandLineInterface cli;
  Tester::SetOutputs(&cli, "set.ks", "", dir_.File("missing/deps"));
  CapturedStderr captured;
  // The tree is valid here, so the rule is built and the failure comes from opening the file; its
  // directory is not created.
  EXPECT_FALSE(Tester::DependencyFile(&cli, parsed_, {}, &tree_));
  EXPECT_EQ(captured.Text(), absl::StrCat(dir_.File("missing/deps"),
                                          ": No such file or directory\n"));
}

// ============================================================================
// Descriptor sets

class DescriptorSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: dep.kest imports descriptor.kest and extends its FileOptions, so the pool
    // needs that schema before dep.kest can be built.
    BuildRuntimeSchemas(&pool_);
    dep_ = pool_.BuildFile(ParseSchema("dep.kest", R"schema(
      syntax = "kest3";
      import "orvane/kestrium/descriptor.kest";
      extend orvane.kestrium.FileOptions {
        string source_tag = 50001 [retention = RETENTION_SOURCE];
        string kept_tag = 50002;
      }
      message D { int32 some_value = 1; }
    )schema"));
    ASSERT_NE(dep_, nullptr);
    // Sets both options from dep.kest, which therefore has to be in the pool already. The values
    // "gone" and "kept" say what should become of them when source-retention options are stripped.
    main_ = pool_.BuildFile(ParseSchema("main.kest", R"schema(
      syntax = "kest3";
      import "dep.kest";
      option (source_tag) = "gone";
      option (kept_tag) = "kept";
      message M { D inner_value = 1; }
    )schema"));
    ASSERT_NE(main_, nullptr);
  }

  // Writes a set with main.kest as the sole input and parses it back. Every call overwrites the
  // same file, so `bytes` is the way to keep the raw content for comparing runs.
  FileDescriptorSet Write(bool imports, bool source_info, bool retain,
                          std::string* bytes = nullptr) {
    CommandLineInterface cli;
    Tester::SetOutputs(&cli, dir_.File("set.ks"), "", "");
    Tester::SetSetFlags(&cli, imports, source_info, retain);
    EXPECT_TRUE(Tester::DescriptorSet(&cli, {main_}));
    std::string content = ReadFile(dir_.File("set.ks"));
    FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromString(content));
    if (bytes != nullptr) *bytes = std::move(content);
    return set;
  }

  static std::vector<std::string> Names(const FileDescriptorSet& set) {
    std::vector<std::string> names;
    for (const auto& file : set.file()) names.push_back(file.name());
    return names;
  }

  ScratchDir dir_;
  DescriptorPool pool_;
  const FileDescriptor* dep_ = nullptr;
  const FileDescriptor* main_ = nullptr;
};

TEST_F(DescriptorSetTest, EachFlagChangesOnlyWhatItNames) {
  {
    FileDescriptorSet set = Write(false, false, false);
    // With imports off, dep.kest counts as already written, so the walk stops there and does not
    // reach descriptor.kest behind it.
    EXPECT_THAT(Names(set), ElementsAre("main.kest"));
    const FileDescriptorKest& file = set.file(0);
    EXPECT_FALSE(file.has_source_code_info());
    // JSON names always; the source-retention option is stripped.
    EXPECT_EQ(file.message_type(0).field(0).json_name(), "innerValue");
    // The options are extensions defined in a pool built at run time, so there are no generated
    // accessors for them. String values appear unchanged in serialized bytes, which makes a
    // substring search enough.
    const std::string options = file.options().SerializeAsString();
    EXPECT_THAT(options, HasSubstr("kept"));
    EXPECT_THAT(options, ::testing::Not(HasSubstr("gone")));
  }
  {
    FileDescriptorSet set = Write(true, false, false);
    EXPECT_THAT(Names(set),
                ElementsAre("orvane/kestrium/descriptor.kest", "dep.kest",
                            "main.kest"));
    // Index 1 is dep.kest, so JSON names are filled in for imports as well as inputs.
    EXPECT_EQ(set.file(1).message_type(0).field(0).json_name(), "someValue");
  }
  {
    FileDescriptorSet set = Write(false, true, false);
    ASSERT_EQ(set.file_size(), 1);
    EXPECT_TRUE(set.file(0).has_source_code_info());
    EXPECT_GT(set.file(0).source_code_info().location_size(), 0);
  }
  {
    FileDescriptorSet set = Write(false, false, true);
    ASSERT_EQ(set.file_size(), 1);
    EXPECT_THAT(set.file(0).options().SerializeAsString(), HasSubstr("gone"));
    // Retaining source options must not bring source locations along; separate flags control the
    // two.
    EXPECT_FALSE(set.file(0).has_source_code_info());
  }
}

TEST_F(DescriptorSetTest, BytesAreStableAcrossRuns) {
  std::string first, second;
  // Imports and source info are both on to put as much as possible into the set being compared.
  Write(true, true, false, &first);
  Write(true, true, false, &second);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST_F(DescriptorSetTest, InputsComeAfterTheInputsTheyImport) {
  CommandLineInterface cli;
  Tester::SetOutputs(&cli, dir_.File("set.ks"), "", "");
  // main.kest named first: dep.kest, also an input, still comes first.
  ASSERT_TRUE(Tester::DescriptorSet(&cli, {main_, dep_}));
  FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(ReadFile(dir_.File("set.ks"))));
  // The flags are left at their defaults. descriptor.kest, which dep.kest imports, is absent
  // because imports are not included unless asked for.
  EXPECT_THAT(Names(set), ElementsAre("dep.kest", "main.kest"));
}

TEST_F(DescriptorSetTest, ReportsOpenAndWriteFailures) {
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir_.File("missing/set.ks"),
       dir_.File("missing/set.ks") + ": No such file or directory"}};
  if (FileExists("/dev/full")) {
    // Here the message is the path and the system text alone, without the "write: " that the
    // directory writer adds.
    cases.push_back({"/dev/full", "/dev/full: No space left on device"});
  }
  for (const Case& c : cases) {
    CommandLineInterface cli;
    Tester::SetOutputs(&cli, c.path, "", "");
    CapturedStderr captured;
    EXPECT_FALSE(Tester::DescriptorSet(&cli, {main_}));
    EXPECT_EQ(captured.Text(), c.error + "\n");
  }
}

// ============================================================================
// Edition defaults

TEST(EditionDefaultsTest, CoversTheDefaultOrTheGivenRange) {
  DescriptorPool pool;
  BuildRuntimeSchemas(&pool);
  ScratchDir dir;
  struct Case {
    Edition minimum, maximum;        // As given; UNKNOWN means not given.
    Edition want_minimum, want_maximum;
  };
  // Covers neither bound given, both given and just the minimum given, since each bound falls back
  // by itself.
  const Case cases[] = {
      {EDITION_UNKNOWN, EDITION_UNKNOWN, EDITION_KEST2, EDITION_2024},
      {EDITION_2023, EDITION_2023, EDITION_2023, EDITION_2023},
      {EDITION_KEST3, EDITION_UNKNOWN, EDITION_KEST3, EDITION_2024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.minimum));
    CommandLineInterface cli;
    Tester::SetOutputs(&cli, "", dir.File("defaults"), "");
    Tester::SetEditionRange(&cli, c.minimum, c.maximum);
    ASSERT_TRUE(Tester::EditionDefaults(&cli, pool));
    FeatureSetDefaults defaults;
    ASSERT_TRUE(defaults.ParseFromString(ReadFile(dir.File("defaults"))));
    EXPECT_EQ(defaults.minimum_edition(), c.want_minimum);
    EXPECT_EQ(defaults.maximum_edition(), c.want_maximum);
    ASSERT_GT(defaults.defaults_size(), 0);
    // The pool's feature extensions (cpp_features.kest) are compiled in: the
    // defaults say more than those of the bare FeatureSet.
    absl::StatusOr<FeatureSetDefaults> bare = FeatureResolver::CompileDefaults(
        pool.FindMessageTypeByName("orvane.kestrium.FeatureSet"), {},
        c.want_minimum, c.want_maximum);
    ASSERT_TRUE(bare.ok()) << bare.status();
    // Both sides cover the same editions, so the extra bytes must come from the extensions.
    EXPECT_GT(defaults.ByteSizeLong(), bare->ByteSizeLong());
  }
}

TEST(EditionDefaultsTest, ReportsAMissingFeatureSetAndABadRange) {
  ScratchDir dir;
  const std::string out = dir.File("defaults");
  {
    // An empty pool has no FeatureSet, so the lookup fails before any defaults are compiled.
    DescriptorPool empty;
    CommandLineInterface cli;
    Tester::SetOutputs(&cli, "", out, "");
    CapturedStderr captured;
    EXPECT_FALSE(Tester::EditionDefaults(&cli, empty));
    EXPECT_EQ(captured.Text(),
              out + ": Could not find FeatureSet in descriptor pool.  Please "
                    "make sure descriptor.kest is in your import path\n");
  }
  {
    DescriptorPool pool;
    BuildRuntimeSchemas(&pool);
    CommandLineInterface cli;
    Tester::SetOutputs(&cli, "", out, "");
    // The minimum lies after the maximum, which CompileDefaults rejects. Only the path prefix is
    // compared, as the rest of the text is the resolver's.
    Tester::SetEditionRange(&cli, EDITION_2024, EDITION_2023);
    CapturedStderr captured;
    EXPECT_FALSE(Tester::EditionDefaults(&cli, pool));
    EXPECT_THAT(captured.Text(), ::testing::StartsWith(out + ": "));
  }
  // Both failures happen before the output is opened, so no file may exist, not even an empty one.
  EXPECT_FALSE(FileExists(out));
}

// ============================================================================
// Through Run

// Runs `args` (without the program name) on `cli`.
int RunWith(CommandLineInterface* cli, std::vector<std::string> args,
            std::string* err) {
  // Run expects the program name in argv[0]. `args` is a copy, so the caller's list is unaffected.
  args.insert(args.begin(), "kestc");
  std::vector<const char*> argv;
  // These pointers refer to the strings in `args`, which must not be changed until Run has
  // returned.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  CapturedStderr captured;
  int status = cli->Run(static_cast<int>(argv.size()), argv.data());
  *err = captured.Text();
  return status;
}

// A built-in back end that writes the files its parameter names
// ("a|b/c|...", each C-unescaped), each with its own name as content.
class NamingGenerator : public CodeGenerator {
 public:
  bool Generate(const FileDescriptor*, const std::string& parameter,
                GeneratorContext* context, std::string*) const override {
    for (absl::string_view piece : absl::StrSplit(parameter, '|')) {
      std::string name;
      // Lets a test pass characters that are awkward on a command line: the four characters a\tb
      // become 'a', a tab and 'b'. A piece that is not valid escaped text is used as it stands.
      if (!absl::CUnescape(piece, &name)) name = std::string(piece);
      // The content is the piece as given, before unescaping, so it equals the file name only when
      // there was nothing to unescape.
      Put(context->Open(name), piece);
    }
    return true;
  }
};

class RunOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.File("src").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0777), 0);
    WriteFile(dir_.File("src/dep.kest"), "syntax = \"kest3\";\nmessage D {}\n");
    WriteFile(dir_.File("src/main.kest"),
              "syntax = \"kest3\";\nimport \"dep.kest\";\n"
              "message M { D d = 1; }\n");
    cli_.RegisterGenerator("--names_out", &generator_, "Test output.");
    cli_.AllowPlugins("kestc-");
  }

  ScratchDir dir_;
  NamingGenerator generator_;
  // Keeps a pointer to `generator_`, which is declared earlier and so outlives it.
  CommandLineInterface cli_;
};

TEST_F(RunOutputTest, WritesEveryKindOfOutputAndItsDependencyFile) {
  const std::string out = dir_.File("out");
  const std::string jar = dir_.File("gen.jar");
  std::string err;
  // In each --names_out value the part before the colon is the generator's parameter and the part
  // after it the location. `out` has no slash at its end, yet the files must land inside that
  // directory.
  ASSERT_EQ(RunWith(&cli_,
                    {"-I" + dir_.File("src"), "--names_out=x/y.h|z.h:" + out,
                     "--names_out=p/Q.java:" + jar,
                     "--descriptor_set_out=" + dir_.File("set.ks"),
                     "--dependency_out=" + dir_.File("deps"), "main.kest"},
                    &err),
            0)
      << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFile(out + "/x/y.h"), "x/y.h");
  EXPECT_EQ(ReadFile(out + "/z.h"), "z.h");
  ExpectedZip expected;
  // The generator wrote no manifest, so Run itself has to add one for a .jar location.
  expected.Add("META-INF/MANIFEST.MF", kManifest, ZipCrc32(kManifest));
  expected.Add("p/Q.java", "p/Q.java", ZipCrc32("p/Q.java"));
  EXPECT_EQ(ReadFile(jar), expected.Bytes());
  FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(ReadFile(dir_.File("set.ks"))));
  ASSERT_EQ(set.file_size(), 1);
  EXPECT_EQ(set.file(0).name(), "main.kest");
  // The jar is listed before the directory because both lie in the same scratch directory and
  // "gen.jar" sorts before "out".
  EXPECT_EQ(ReadFile(dir_.File("deps")),
            absl::StrCat(jar, " \\\n", out, "/x/y.h \\\n", out, "/z.h \\\n",
                         dir_.File("set.ks"), ": ", dir_.File("src/dep.kest"),
                         "\\\n ", dir_.File("src/main.kest")));
}

TEST_F(RunOutputTest, BadNameFromAnyBackEndFailsTheRunAndWritesNothing) {
  const std::string out = dir_.File("out");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;
  };
  // The built-in cases name ok.h before the bad name, to show that a valid file of the same run is
  // held back too. In the plug-in case \072 is the octal escape of a colon; a literal one could be
  // taken for the separator before the location.
  std::vector<Case> cases = {
      {"built-in",
       {"--names_out=ok.h|a/../b|/abs:" + out},
       "a/../b: invalid output file name."},
      {"built-in, control character",
       {"--names_out=ok.h|a\\tb:" + out},
       "a\\tb: invalid output file name."},
      {"plug-in",
       {"--plugin=kestc-gen-test=" KESTRIUM_TEST_PLUGIN,
        "--test_out=file=..\\072x:" + out},
       "..: invalid output file name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-I" + dir_.File("src"), "main.kest",
                                     "--dependency_out=" + dir_.File("deps")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(RunWith(&cli_, args, &err), 1);
    // A substring check, because more may be printed: the first case also names "/abs", which is
    // refused with a line of its own.
    EXPECT_THAT(err, HasSubstr(c.line + "\n"));
    EXPECT_FALSE(FileExists(out + "/ok.h"));
    EXPECT_FALSE(FileExists(out + "/main.test.txt"));
    // A dependency file would tell make that the outputs exist, so a failed run must not leave
    // one.
    EXPECT_FALSE(FileExists(dir_.File("deps")));
  }
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
