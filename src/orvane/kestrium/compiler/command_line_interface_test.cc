/*
 * Exercises the compiler's in-memory output files, the requests it sends to plug-ins and the
 * handling of their answers. Streams are written through a context and destroyed, after which the
 * resulting file texts, metadata and error list are compared exactly. Further down, schemas are
 * parsed into a descriptor pool, turned into requests, and handed to small shell scripts that
 * record the request and play back a prepared answer. Schemas must be built in import order, and a
 * plug-in path must be registered on the interface object before generation is asked for. Many
 * expected values are byte offsets worked out by hand, so changing an input text usually means
 * recomputing them.
 */
#include "orvane/kestrium/compiler/command_line_interface.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/compiler/subprocess.h"
#include "orvane/kestrium/compiler/subprocess_test_util.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/text_format.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// Sets what the command line would have set.
class CommandLineInterfaceTester {
 public:
  // Replaces the whole list, so a second call drops the names given before. The request tests
  // depend on this list: a file that is generated but not listed here gets no source copy in the
  // request.
  static void SetInputFiles(CommandLineInterface* cli,
                            std::vector<std::string> files) {
    cli->input_files_ = std::move(files);
  }
  // Adds the entry or overwrites an earlier one for the same name, which lets a loop register a
  // fresh script under one name on each pass.
  static void SetPlugin(CommandLineInterface* cli, const std::string& name,
                        const std::string& path) {
    cli->plugins_[name] = path;
  }
  // The conversion step of --encode (`encode`) or --decode; an empty `type`
  // is --decode_raw.
  static bool EncodeOrDecode(CommandLineInterface* cli,
                             const DescriptorPool* pool, bool encode,
                             const std::string& type, bool deterministic) {
    // The three fields have to be in place before the call below, because only the pool is passed
    // along. They stay set on `cli` afterwards, so an object that is used again keeps the last
    // mode, type and determinism until the next call overwrites them.
    cli->mode_ = encode ? CommandLineInterface::RunMode::kEncode
                        : CommandLineInterface::RunMode::kDecode;
    cli->codec_type_ = type;
    cli->deterministic_output_ = deterministic;
    return cli->EncodeOrDecode(pool);
  }
};

// For command_line_interface_codec_test.cc.
bool EncodeOrDecodeForTest(CommandLineInterface* cli,
                           const DescriptorPool* pool, bool encode,
                           const std::string& type, bool deterministic) {
  // This wrapper sits outside the unnamed namespace below to have external linkage. The other test
  // file links against it by signature, so changing a parameter here means changing the
  // declaration there too.
  return CommandLineInterfaceTester::EncodeOrDecode(cli, pool, encode, type,
                                                    deterministic);
}

namespace {

using ::orvane::kestrium::compiler::test::CapturedStderr;
using ::orvane::kestrium::compiler::test::ReadFile;
using ::orvane::kestrium::compiler::test::ScratchDir;
using ::orvane::kestrium::compiler::test::WriteFile;
using ::orvane::kestrium::compiler::test::WriteScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Context = CommandLineInterface::GeneratorContextImpl;

// Writes `content` through a stream of the context and destroys it.
void Write(io::ZeroCopyOutputStream* raw, absl::string_view content) {
  // Taking ownership here matters because a context applies a write, or records its error, when
  // the stream is destroyed. Once this function returns, the caller can look at the files and
  // errors.
  std::unique_ptr<io::ZeroCopyOutputStream> stream(raw);
  ASSERT_NE(stream, nullptr);
  void* data;
  int size;
  // Small pieces, so that several buffers and a BackUp are involved.
  while (!content.empty()) {
    ASSERT_TRUE(stream->Next(&data, &size));
    // At most 7 bytes go into a buffer and the rest is handed back. Ten bytes of content therefore
    // take two rounds, of 7 and 3. The `BackUp` has to come before the next `Next` or the
    // destruction, otherwise the unused tail of the buffer would count as written.
    size_t n = std::min<size_t>({static_cast<size_t>(size), content.size(), 7});
    memcpy(data, content.data(), n);
    stream->BackUp(size - static_cast<int>(n));
    content.remove_prefix(n);
  }
}

GeneratedCodeInfo::Annotation Annotation(int begin, int end,
                                         const std::string& source) {
  GeneratedCodeInfo::Annotation annotation;
  annotation.set_begin(begin);
  annotation.set_end(end);
  annotation.set_source_file(source);
  return annotation;
}

// The order of the list is kept, and the tests compare annotations by position, so callers list
// them in the order they appear in the text.
GeneratedCodeInfo Info(std::vector<GeneratedCodeInfo::Annotation> list) {
  GeneratedCodeInfo info;
  for (auto& annotation : list) *info.add_annotation() = annotation;
  return info;
}

// "source:begin-end" per annotation, for readable comparisons.
std::vector<std::string> Ranges(const GeneratedCodeInfo& info) {
  std::vector<std::string> ranges;
  for (const auto& a : info.annotation()) {
    ranges.push_back(absl::StrCat(a.source_file(), ":", a.begin(), "-",
                                  a.end()));
  }
  return ranges;
}

// The text each annotation of `info` covers in `file`.
std::vector<std::string> Covered(const std::string& file,
                                 const GeneratedCodeInfo& info) {
  std::vector<std::string> texts;
  for (const auto& a : info.annotation()) {
    // Offsets are bytes and `end` is exclusive, so 16-22 yields six characters. A `begin` beyond
    // the end of the file makes `substr` throw `std::out_of_range` instead of producing a readable
    // mismatch.
    texts.push_back(file.substr(a.begin(), a.end() - a.begin()));
  }
  return texts;
}

// First the three ways of writing that must work, including an append to a name that does not
// exist yet, which creates the file. Then each way that must fail, where the context has to keep
// the files it already had.
TEST(MemoryOutputStreamTest, CloseRules) {
  Context context({});
  Write(context.Open("a"), "first");
  Write(context.OpenForAppend("a"), "+more");
  Write(context.OpenForAppend("new"), "appended to nothing");
  EXPECT_FALSE(context.had_error());
  EXPECT_EQ(context.files().at("a"), "first+more");
  EXPECT_EQ(context.files().at("new"), "appended to nothing");

  struct Case {
    // The opener takes the context as an argument because each case runs on a fresh one. An error
    // left by one case would otherwise show up in the error list of the next.
    std::function<io::ZeroCopyOutputStream*(Context*)> open;
    std::string error;
  };
  const Case cases[] = {
      {[](Context* c) { return c->Open("a"); },
       "a: Tried to write the same file twice."},
      {[](Context* c) { return c->OpenForInsert("missing", "p"); },
       "missing: Tried to insert into file that doesn't exist."},
      {[](Context* c) { return c->OpenForInsert("a", "p"); },
       "a: insertion point \"p\" not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Context failing({});
    // This write is expected to succeed and comes before the capture starts, so the captured text
    // belongs to the failing write alone.
    Write(failing.Open("a"), "first");
    CapturedStderr captured;
    Write(c.open(&failing), "x");
    EXPECT_TRUE(failing.had_error());
    EXPECT_THAT(failing.errors(), ElementsAre(c.error));
    EXPECT_EQ(captured.Text(), c.error + "\n");
    // A refused write must leave no trace: the old content is not overwritten or extended, and the
    // missing file is not created as a side effect.
    EXPECT_EQ(failing.files().at("a"), "first");
    EXPECT_EQ(failing.files().count("missing"), 0u);
  }
}

TEST(MemoryOutputStreamTest, InsertionPoints) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<const char*> inserts;
    const char* expected;
  };
  // The text goes directly in front of the marker comment and the marker stays behind it, so a
  // later insertion lands after an earlier one. The marker's leading blanks are put before every
  // inserted line, and a missing final newline is added: "x = 1;\ny = 2;" at two blanks becomes "
  // x = 1;\n  y = 2;\n". An empty insertion changes nothing. When code precedes the comment on its
  // line there is no indent, and the added newline moves the comment to a line of its own.
  const Case cases[] = {
      {"line comment, indented",
       "class A {\n  // @@kestc_insertion_point(p)\n};\n",
       {"x = 1;\ny = 2;", ""},
       "class A {\n  x = 1;\n  y = 2;\n  // @@kestc_insertion_point(p)\n};\n"},
      {"in insertion order, empty lines indented too",
       "\t// @@kestc_insertion_point(p)\n",
       {"a\n", "\nb\n"},
       "\ta\n\t\n\tb\n\t// @@kestc_insertion_point(p)\n"},
      {"inline block comment after code",
       "int x; /* @@kestc_insertion_point(p) */ int y;\n",
       {"int z;"},
       "int x; int z;\n/* @@kestc_insertion_point(p) */ int y;\n"},
      {"first line, no indent, first marker only",
       "// @@kestc_insertion_point(p)\n// @@kestc_insertion_point(p)\n",
       {"a"},
       "a\n// @@kestc_insertion_point(p)\n// @@kestc_insertion_point(p)\n"},
      {"marker names are exact",
       "// @@kestc_insertion_point(pp)\n// @@kestc_insertion_point(p)\n",
       {"a"},
       "// @@kestc_insertion_point(pp)\na\n// @@kestc_insertion_point(p)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context context({});
    Write(context.Open("f"), c.file);
    // One stream per piece, each closed before the next is opened, so the second piece has to find
    // the marker again in text the first one has already changed.
    for (const char* insert : c.inserts) {
      Write(context.OpenForInsert("f", "p"), insert);
    }
    EXPECT_FALSE(context.had_error());
    EXPECT_EQ(context.files().at("f"), c.expected);
    // No annotations anywhere: no meta file appears.
    EXPECT_EQ(context.files().size(), 1u);
  }
}

// Indenting every inserted line by a huge blank run would grow the file
// without bound: refused before anything is allocated.
TEST(MemoryOutputStreamTest, InsertionBeyondTwoGigabytesIsRefused) {
  Context context({});
  // The marker is indented by 2^20 blanks and 2100 lines are inserted. Indenting them all would
  // add 2100 * 1,048,576 = 2,202,009,600 bytes, above the limit of 2,147,483,648. Both inputs are
  // small on their own, so the limit has to be computed from the product; with fewer than 2048
  // lines the indentation alone would no longer reach it.
  const std::string file =
      std::string(1 << 20, ' ') + "// @@kestc_insertion_point(p)\n";
  Write(context.Open("f"), file);
  CapturedStderr captured;
  Write(context.OpenForInsert("f", "p"), std::string(2100, '\n'));
  EXPECT_TRUE(context.had_error());
  EXPECT_THAT(context.errors(),
              ElementsAre("f: insertion at \"p\" would make the file larger "
                          "than 2 GiB."));
  // The refusal is complete: not even a part of the insertion may be left in the file.
  EXPECT_EQ(context.files().at("f"), file);
}

// A file with annotations before, around and after an indented insertion
// point; the inserted text brings its own. Each annotation must still cover
// the same text afterwards, whichever form the meta file has.
TEST(MemoryOutputStreamTest, AnnotationsFollowTheText) {
  const std::string file =
      "class A {\n"
      "  int before;\n"  // 16-22
      "  // @@kestc_insertion_point(p)\n"
      "  int after;\n"  // 62-67
      "};\n";
  GeneratedCodeInfo existing =
      Info({Annotation(0, 0, "class"), Annotation(16, 22, "before"),
            Annotation(62, 67, "after")});
  // The file is 72 bytes long, so this annotation becomes 0-71 and leaves out the final newline.
  // It spans the insertion point, so its end has to move while its start stays.
  existing.mutable_annotation(0)->set_end(static_cast<int>(file.size()) - 1);
  const std::string chunk = "int x;\nint yy;";
  GeneratedCodeInfo chunk_info =
      Info({Annotation(4, 5, "x"), Annotation(11, 13, "yy")});

  // All four combinations run: both companion names, each stored as binary and as text. An
  // existing companion has to be updated in the form it already had, since its other readers
  // expect that form.
  for (bool text_form : {false, true}) {
    for (const char* meta_suffix : {".ks.meta", ".meta"}) {
      SCOPED_TRACE(absl::StrCat(meta_suffix, text_form ? " text" : " binary"));
      Context context({});
      Write(context.Open("a.h"), file);
      std::string meta;
      if (text_form) {
        ASSERT_TRUE(TextFormat::PrintToString(existing, &meta));
      } else {
        meta = existing.SerializeAsString();
      }
      std::string meta_name = absl::StrCat("a.h", meta_suffix);
      Write(context.Open(meta_name), meta);
      Write(context.OpenForInsertWithGeneratedCodeInfo("a.h", "p", chunk_info),
            chunk);
      ASSERT_FALSE(context.had_error());

      const std::string& result = context.files().at("a.h");
      GeneratedCodeInfo updated;
      const std::string& stored = context.files().at(meta_name);
      if (text_form) {
        ASSERT_TRUE(TextFormat::ParseFromString(stored, &updated));
        // Parsing back proves the content, while this shows that the stored bytes really are still
        // text.
        EXPECT_THAT(stored, HasSubstr("annotation {"));
      } else {
        ASSERT_TRUE(updated.ParseFromString(stored));
      }
      // The chunk is 14 bytes, plus one for the added newline and two blanks on each of its two
      // lines, so everything behind byte 24 moves by 19: 71 becomes 90 and 62 becomes 81. Within
      // the chunk, "x" moves from 4 to 24 + 2 + 4 = 30, past one indent, and "yy" from 11 to 24 +
      // 4 + 11 = 39, past two. "before" lies ahead of the insertion and keeps its place.
      EXPECT_THAT(Ranges(updated),
                  ElementsAre("class:0-90", "before:16-22", "x:30-31",
                              "yy:39-41", "after:81-86"));
      EXPECT_THAT(Covered(result, updated),
                  ElementsAre(result.substr(0, result.size() - 1), "before",
                              "x", "yy", "after"));
      // Only the back end's ".ks.meta" is ever created; a missing ".meta"
      // stays missing.
      EXPECT_EQ(context.files().count("a.h.ks.meta"), 1u);
      EXPECT_EQ(context.files().count("a.h.meta"),
                std::string(meta_suffix) == ".meta" ? 1u : 0u);
    }
  }
}

// The plain insertion has no annotations and so must not create a companion. It still counts for
// offsets: "x\n" is 2 bytes and "plain\n" another 6, so "abc" starts at 8 and its annotation 0-3
// is stored as 8-11.
TEST(MemoryOutputStreamTest, MetaFileCreatedOnlyForAnnotatedInsertions) {
  Context context({});
  Write(context.Open("f"), "x\n/* @@kestc_insertion_point(p) */\n");
  Write(context.OpenForInsert("f", "p"), "plain");
  EXPECT_EQ(context.files().count("f.ks.meta"), 0u);
  Write(context.OpenForInsertWithGeneratedCodeInfo(
            "f", "p", Info({Annotation(0, 3, "s")})),
        "abc");
  GeneratedCodeInfo created;
  ASSERT_TRUE(created.ParseFromString(context.files().at("f.ks.meta")));
  EXPECT_THAT(Ranges(created), ElementsAre("s:8-11"));
  EXPECT_EQ(context.files().at("f").substr(8, 3), "abc");
}

// Annotations a plug-in sends may carry fields this version does not know;
// a text-format meta file must stay readable for the next insertion.
TEST(MemoryOutputStreamTest, TextMetaStaysReadable) {
  Context context({});
  Write(context.Open("f"), "// @@kestc_insertion_point(p)\n");
  Write(context.Open("f.ks.meta"), "annotation { begin: 0 end: 2 }\n");
  GeneratedCodeInfo info = Info({Annotation(0, 1, "s")});
  // Field 99 stands for one that the compiled schema lacks. Text format prints such a field by
  // number, and its parser does not take that back, so the field must not reach the stored text.
  info.mutable_annotation(0)->GetReflection()->MutableUnknownFields(
      info.mutable_annotation(0))->AddVarint(99, 1);
  // The second pass is the real check, because it has to parse the companion that the first pass
  // wrote.
  for (int i = 0; i < 2; ++i) {
    Write(context.OpenForInsertWithGeneratedCodeInfo("f", "p", info), "a");
  }
  EXPECT_THAT(context.errors(), IsEmpty());
  GeneratedCodeInfo updated;
  ASSERT_TRUE(
      TextFormat::ParseFromString(context.files().at("f.ks.meta"), &updated));
  // Each pass puts "a\n" at the front of the file, in front of the marker but behind earlier
  // insertions. The original 0-2 annotation on the slashes therefore moves to 2-4 and then 4-6,
  // and the second "a" is found at 2-3. That annotation names no source, hence the bare colon.
  EXPECT_THAT(Ranges(updated), ElementsAre("s:0-1", "s:2-3", ":4-6"));
}

TEST(MemoryOutputStreamTest, UnparseableMetaIsReportedAndKept) {
  Context context({});
  Write(context.Open("f"), "// @@kestc_insertion_point(p)\n");
  Write(context.Open("f.ks.meta"), "\xff not a message {");
  CapturedStderr captured;
  Write(context.OpenForInsertWithGeneratedCodeInfo(
            "f", "p", Info({Annotation(0, 1, "s")})),
        "a");
  EXPECT_THAT(context.errors(),
              ElementsAre("f.ks.meta: Could not parse metadata as wire or "
                          "text format."));
  // A broken companion does not cancel the insertion: the text is still inserted, while the
  // companion keeps its bytes exactly so that nothing in it is lost. The failure is visible
  // through the context's error list.
  EXPECT_EQ(context.files().at("f.ks.meta"), "\xff not a message {");
  EXPECT_EQ(context.files().at("f"), "a\n// @@kestc_insertion_point(p)\n");
}

// ============================================================================
// Responses

CodeGeneratorResponse::File Chunk(const std::string& name,
                                  const std::string& insertion_point,
                                  const std::string& content) {
  CodeGeneratorResponse::File chunk;
  // An empty argument leaves the field unset instead of setting it to an empty string. A chunk
  // without a name is how a response continues the chunk before it, so passing "" here asks for a
  // continuation.
  if (!name.empty()) chunk.set_name(name);
  if (!insertion_point.empty()) chunk.set_insertion_point(insertion_point);
  chunk.set_content(content);
  return chunk;
}

TEST(GenerateCodeFromResponseTest, Chunks) {
  CommandLineInterface cli;
  CodeGeneratorResponse response;
  *response.add_file() = Chunk("a", "", "// @@kestc_insertion_point(p)\n");
  *response.add_file() = Chunk("", "", "more a\n");
  *response.add_file() = Chunk("b", "", "b");
  *response.add_file() = Chunk("a", "p", "inserted");
  *response.add_file() = Chunk("", "", " and continued");
  Context context({});
  std::string error;
  ASSERT_TRUE(cli.GenerateCodeFromResponse(response, &context, "kestc-gen-x",
                                           &error));
  // Chunks without a name go to the stream that is still open. "more a" thus extends the first
  // file, and " and continued" joins "inserted" on one line, because the newline is added only
  // when the insertion closes. Had the insertion been closed after each chunk, the two parts would
  // stand on separate lines.
  EXPECT_FALSE(context.had_error());
  EXPECT_EQ(context.files().at("a"),
            "inserted and continued\n// @@kestc_insertion_point(p)\nmore a\n");
  EXPECT_EQ(context.files().at("b"), "b");

  // The same name again fails the context when its stream closes.
  CodeGeneratorResponse twice;
  *twice.add_file() = Chunk("a", "", "1");
  *twice.add_file() = Chunk("a", "", "2");
  Context twice_context({});
  CapturedStderr captured;
  // The call returns true although the second "a" is refused. The return value covers the shape of
  // the response, while write errors are kept in the context, so a caller has to look at both.
  EXPECT_TRUE(cli.GenerateCodeFromResponse(twice, &twice_context, "p", &error));
  EXPECT_THAT(twice_context.errors(),
              ElementsAre("a: Tried to write the same file twice."));

  CodeGeneratorResponse nameless;
  *nameless.add_file() = Chunk("", "", "orphan");
  Context nameless_context({});
  // A continuation with nothing before it has no file to go to, so this one is reported through
  // the return value and `error`, and the context stays empty.
  EXPECT_FALSE(cli.GenerateCodeFromResponse(nameless, &nameless_context,
                                            "kestc-gen-x", &error));
  EXPECT_EQ(error,
            "kestc-gen-x: First file chunk returned by plugin did not specify "
            "a file name.");
  EXPECT_THAT(nameless_context.files(), IsEmpty());

  // A response without files is a valid answer, not a failure.
  Context empty_context({});
  EXPECT_TRUE(cli.GenerateCodeFromResponse(CodeGeneratorResponse(),
                                           &empty_context, "p", &error));
}

TEST(PluginNameForFlagTest, OnlyPlainNamesArePlugins) {
  CommandLineInterface cli;
  std::string name, error;
  // Before a prefix has been allowed, even a well-formed plug-in flag is just an unknown flag.
  EXPECT_FALSE(cli.PluginNameForFlag("--foo_out", &name, &error))
      << "plug-ins not allowed";
  EXPECT_EQ(error, "Unknown flag: --foo_out");

  cli.AllowPlugins("kestc-");
  for (const char* flag : {"--foo_out", "--foo_opt", "--Foo_9_bar_out"}) {
    SCOPED_TRACE(flag);
    EXPECT_TRUE(cli.PluginNameForFlag(flag, &name, &error));
    // The 6 is the two leading dashes plus the four characters of "_out" or "_opt". "--foo_out"
    // has 9 characters, so 3 remain and the name is "kestc-gen-foo". Underscores, digits and
    // capitals in the middle are kept as they are.
    EXPECT_EQ(name, absl::StrCat("kestc-gen-",
                                 absl::string_view(flag).substr(
                                     2, strlen(flag) - 6)));
  }
  // The name ends up as the name of a program to run, so separators, dots, blanks, hyphens and
  // non-ASCII bytes are turned down, as are an empty name, a single leading dash and a flag
  // without the suffix. The error repeats the flag exactly as given.
  for (const char* flag :
       {"--../x_out", "--a/b_out", "--./x_opt", "--a.b_out", "--_out",
        "--x y_out", "--foo", "-foo_out", "--foo-bar_out", "--a\xc3\xa9_out"}) {
    SCOPED_TRACE(flag);
    EXPECT_FALSE(cli.PluginNameForFlag(flag, &name, &error));
    EXPECT_EQ(error, absl::StrCat("Unknown flag: ", flag));
  }
}

// ============================================================================
// Requests

class ErrorRecorder : public io::ErrorCollector {
 public:
  void RecordError(int line, int column, absl::string_view message) override {
    // Any complaint from the tokenizer or parser fails the test with its position. The failure is
    // not fatal, so `BuildSchema` goes on and may report a second one from the pool.
    ADD_FAILURE() << line << ":" << column << ": " << message;
  }
};

const FileDescriptor* BuildSchema(DescriptorPool* pool, const std::string& name,
                                  absl::string_view text) {
  io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  ErrorRecorder errors;
  io::Tokenizer tokenizer(&input, &errors);
  Parser parser;
  parser.SetErrorCollector(&errors);
  FileDescriptorKest file;
  EXPECT_TRUE(parser.Parse(&tokenizer, &file));
  // The schema text does not contain its own file name, so it is set after parsing. It has to
  // equal the string other schemas write in their import, since that is how the pool finds it.
  file.set_name(name);
  // Imports are looked up in the pool, so everything `text` imports must have been built there by
  // an earlier call.
  const FileDescriptor* built = pool->BuildFile(file);
  EXPECT_NE(built, nullptr) << name;
  return built;
}

class RequestTest : public ::testing::Test {
 protected:
  // The order of these calls follows the imports: base before mid, and both before top. The
  // imports overlap on purpose, with base.kest reachable along three paths, so that a request
  // listing a file twice or too late is noticed.
  void SetUp() override {
    BuildSchema(&pool_, "base.kest",
                "syntax = \"kest2\"; message Base { optional int32 base_id = 1; }");
    BuildSchema(&pool_, "mid.kest",
                "syntax = \"kest2\"; import \"base.kest\"; "
                "message Mid { optional Base base = 1; }");
    BuildSchema(&pool_, "other.kest",
                "syntax = \"kest2\"; message Other { optional int32 x = 1; }");
    // Top imports mid (which imports base) and base again.
    top_ = BuildSchema(&pool_, "top.kest",
                       "syntax = \"kest2\"; import \"mid.kest\"; "
                       "import \"base.kest\"; "
                       "message Top { optional Mid mid_field = 1; }");
    second_ = BuildSchema(&pool_, "second.kest",
                          "syntax = \"kest2\"; import \"other.kest\"; "
                          "import \"base.kest\"; "
                          "message Second { optional Other other_field = 1; }");
    CommandLineInterfaceTester::SetInputFiles(&cli_,
                                              {"top.kest", "second.kest"});
  }

  static std::vector<std::string> Names(
      const RepeatedPtrField<FileDescriptorKest>& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.name());
    return names;
  }

  // `top_` and `second_` point at descriptors built in this pool, so the pool has to live as long
  // as they are used. Tests may add more schemas to it, but under names not taken here.
  DescriptorPool pool_;
  CommandLineInterface cli_;
  const FileDescriptor* top_ = nullptr;
  const FileDescriptor* second_ = nullptr;
};

TEST_F(RequestTest, OrderAndContent) {
  CodeGeneratorRequest request =
      cli_.CreateCodeGeneratorRequest({top_, second_}, "a=1", true, false);
  EXPECT_THAT(request.file_to_generate(), ElementsAre("top.kest", "second.kest"));
  EXPECT_EQ(request.parameter(), "a=1");
  // Every file comes after its imports and appears once. Walking top.kest gives base, mid and top;
  // second.kest then adds only other.kest and itself, because base.kest has already been listed.
  // The indexes used below rely on this order.
  EXPECT_THAT(Names(request.kest_file()),
              ElementsAre("base.kest", "mid.kest", "top.kest", "other.kest",
                          "second.kest"));
  EXPECT_THAT(Names(request.source_file_descriptors()),
              ElementsAre("top.kest", "second.kest"));
  // The version is spelled out in numbers, so raising the compiler's version means changing these
  // lines as well.
  EXPECT_EQ(request.compiler_version().major(), 6);
  EXPECT_EQ(request.compiler_version().minor(), 33);
  EXPECT_EQ(request.compiler_version().patch(), 0);
  EXPECT_EQ(request.compiler_version().suffix(), "");

  // Dependencies and files to generate carry JSON names here.
  EXPECT_EQ(request.kest_file(0).message_type(0).field(0).json_name(),
            "baseId");
  EXPECT_EQ(request.kest_file(2).message_type(0).field(0).json_name(),
            "midField");
  EXPECT_TRUE(request.kest_file(2).has_source_code_info());

  // The request round-trips through the wire format.
  CodeGeneratorRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(parsed.kest_file_size(), 5);
}

// The third argument decides whether the files to generate carry JSON names, and dependencies have
// them even when it is false. The fourth strips both source info and JSON names from those files
// and wins over the third, which is true in the second request here.
TEST_F(RequestTest, ParameterJsonNamesAndBootstrap) {
  CodeGeneratorRequest plain =
      cli_.CreateCodeGeneratorRequest({top_}, "", false, false);
  EXPECT_FALSE(plain.has_parameter());
  EXPECT_THAT(Names(plain.kest_file()),
              ElementsAre("base.kest", "mid.kest", "top.kest"));
  const FileDescriptorKest& top = plain.kest_file(2);
  EXPECT_FALSE(top.message_type(0).field(0).has_json_name());
  EXPECT_TRUE(top.has_source_code_info());
  // Dependencies keep theirs either way.
  EXPECT_TRUE(plain.kest_file(0).message_type(0).field(0).has_json_name());

  CodeGeneratorRequest bootstrap =
      cli_.CreateCodeGeneratorRequest({top_}, "bootstrap,foo", true, true);
  EXPECT_EQ(bootstrap.parameter(), "bootstrap,foo");
  const FileDescriptorKest& top_bootstrap = bootstrap.kest_file(2);
  EXPECT_FALSE(top_bootstrap.has_source_code_info());
  EXPECT_FALSE(top_bootstrap.message_type(0).field(0).has_json_name());
  // The untouched copy keeps everything.
  EXPECT_TRUE(bootstrap.source_file_descriptors(0).has_source_code_info());
  EXPECT_TRUE(bootstrap.source_file_descriptors(0)
                  .message_type(0)
                  .field(0)
                  .has_json_name());
}

TEST_F(RequestTest, OptionImportsComeBeforeTheirUser) {
  const FileDescriptor* user = BuildSchema(
      &pool_, "user.kest",
      "edition = \"2024\"; import \"mid.kest\"; import option \"other.kest\"; "
      "message User { Mid mid = 1; }");
  ASSERT_EQ(user->option_dependency_count(), 1);
  // user.kest is generated but was never put on the input list, which is what separates the two
  // lists checked below. second.kest adds only itself, since other.kest and base.kest are already
  // in the request.
  CodeGeneratorRequest request =
      cli_.CreateCodeGeneratorRequest({user, second_}, "", false, false);
  EXPECT_THAT(Names(request.kest_file()),
              ElementsAre("base.kest", "mid.kest", "other.kest", "user.kest",
                          "second.kest"));
  // Only command-line inputs get a source copy.
  EXPECT_THAT(Names(request.source_file_descriptors()),
              ElementsAre("second.kest"));
}

// Options of source retention are for the compiler only: gone from what a
// back end generates from (with their source locations, and an options
// message they alone filled), kept in the source copy.
TEST(RequestRetentionTest, SourceRetentionOptionsAreStrippedFromInputs) {
  DescriptorPool pool;
  ::orvane::kestrium::test::BuildRuntimeSchemas(&pool);
  // The schema imports descriptor.kest, which therefore has to be in the pool already. Field `a`
  // has one option of each kind and must keep a single one, while `b` has only the
  // source-retention option and must end up with no options message at all.
  const FileDescriptor* file = pool.BuildFile(::orvane::kestrium::test::ParseSchema(
      "opts.kest", R"(
        syntax = "kest2";
        import "orvane/kestrium/descriptor.kest";
        extend orvane.kestrium.FieldOptions {
          optional int32 source_only = 50001 [retention = RETENTION_SOURCE];
          optional int32 kept = 50002;
        }
        message M {
          optional int32 a = 1 [(source_only) = 3, (kept) = 4];
          optional int32 b = 2 [(source_only) = 5];
        }
      )"));
  ASSERT_NE(file, nullptr);
  CommandLineInterface cli;
  CommandLineInterfaceTester::SetInputFiles(&cli, {"opts.kest"});
  CodeGeneratorRequest request =
      cli.CreateCodeGeneratorRequest({file}, "", false, false);
  ASSERT_EQ(request.kest_file_size(), 2);
  ASSERT_EQ(request.source_file_descriptors_size(), 1);

  auto option_count = [](const FieldDescriptorKest& field) {
    const FieldOptions& options = field.options();
    // The two options are extensions declared only in this test's schema, so the compiled
    // `FieldOptions` does not know them and holds them as unknown fields. Counting those counts
    // the options.
    return options.GetReflection()->GetUnknownFields(options).field_count();
  };
  // Locations inside field b's options: message 0, field 1, options.
  auto locations_in_b_options = [](const FileDescriptorKest& kest) {
    const std::vector<int> prefix = {4, 0, 2, 1, 8};
    int count = 0;
    for (const auto& location : kest.source_code_info().location()) {
      // The length is tested first because `std::equal` reads five elements of the path without
      // knowing where it ends. Longer paths count as well, since they point at something inside
      // the options.
      if (location.path_size() >= 5 &&
          std::equal(prefix.begin(), prefix.end(), location.path().begin())) {
        ++count;
      }
    }
    return count;
  };
  const FileDescriptorKest& stripped = request.kest_file(1);
  const FileDescriptorKest& source = request.source_file_descriptors(0);
  EXPECT_EQ(option_count(stripped.message_type(0).field(0)), 1);
  EXPECT_FALSE(stripped.message_type(0).field(1).has_options());
  EXPECT_EQ(locations_in_b_options(stripped), 0);
  EXPECT_EQ(option_count(source.message_type(0).field(0)), 2);
  EXPECT_TRUE(source.message_type(0).field(1).has_options());
  EXPECT_GT(locations_in_b_options(source), 0);
  // descriptor.kest is a dependency, not an input: as it is.
  EXPECT_EQ(request.kest_file(0).name(), "orvane/kestrium/descriptor.kest");
}

// ============================================================================
// Plug-ins

class PluginTest : public RequestTest {
 protected:
  // A plug-in that saves its request and answers `response`.
  std::string AnsweringPlugin(const std::string& name,
                              const CodeGeneratorResponse& response) {
    WriteFile(dir_.File(name + ".response"), response.SerializeAsString());
    // The script reads its whole input into "<name>.request" before it prints anything, so the
    // request is complete once the plug-in has finished. The answer is fixed when this function is
    // called: a response changed later needs another call, which overwrites the earlier files of
    // that name.
    return WriteScript(dir_, name,
                       absl::StrCat("cat > '", dir_.File(name + ".request"),
                                    "'; cat '", dir_.File(name + ".response"),
                                    "'"));
  }

  CodeGeneratorRequest SavedRequest(const std::string& name) {
    CodeGeneratorRequest request;
    // Works only after the plug-in called `name` has run, and returns its latest request. Running
    // the same name again replaces the saved one.
    EXPECT_TRUE(request.ParseFromString(ReadFile(dir_.File(name + ".request"))));
    return request;
  }

  ScratchDir dir_;
};

TEST_F(PluginTest, RunsThePluginAndAppliesItsAnswer) {
  CodeGeneratorResponse response;
  *response.add_file() = Chunk("out.txt", "", "generated");
  std::string path = AnsweringPlugin("kestc-gen-test", response);
  CommandLineInterfaceTester::SetPlugin(&cli_, "kestc-gen-test", path);

  Context context({top_});
  std::string error;
  ASSERT_TRUE(cli_.GeneratePluginOutput({top_}, "kestc-gen-test", "p=1",
                                        &context, &error))
      << error;
  EXPECT_EQ(context.files().at("out.txt"), "generated");
  CodeGeneratorRequest request = SavedRequest("kestc-gen-test");
  EXPECT_EQ(request.parameter(), "p=1");
  EXPECT_THAT(request.file_to_generate(), ElementsAre("top.kest"));
  // An ordinary plug-in gets JSON names; a stand-alone form of a built-in
  // back end does not, and "bootstrap" among the pieces drops source info.
  EXPECT_TRUE(request.kest_file(2).message_type(0).field(0).has_json_name());

  // The same answer is replayed under another name, so any difference in the two requests comes
  // from the plug-in's name and its parameter.
  std::string cpp = AnsweringPlugin("kestc-gen-cpp", response);
  CommandLineInterfaceTester::SetPlugin(&cli_, "kestc-gen-cpp", cpp);
  Context cpp_context({top_});
  ASSERT_TRUE(cli_.GeneratePluginOutput({top_}, "kestc-gen-cpp",
                                        "x,bootstrap", &cpp_context, &error))
      << error;
  request = SavedRequest("kestc-gen-cpp");
  EXPECT_FALSE(request.kest_file(2).message_type(0).field(0).has_json_name());
  EXPECT_FALSE(request.kest_file(2).has_source_code_info());
}

TEST_F(PluginTest, Failures) {
  struct Case {
    const char* name;
    const char* body;  // empty: answer `response`
    std::string response_error;
    bool nameless_chunk;
    std::string error;
  };
  // Most scripts drain their input before misbehaving. The "signal" script kills its own shell,
  // whose process id is `$$`, without reading, so the sender may find the pipe closed and must
  // still name the signal. An error set in the answer is passed on word for word, whereas the
  // other messages start with the plug-in's name.
  const Case cases[] = {
      {"status", "cat >/dev/null; exit 3", "", false,
       "kestc-gen-f: Plugin failed with status code 3."},
      {"signal", "kill -9 $$", "", false,
       "kestc-gen-f: Plugin killed by signal 9."},
      {"garbage", "cat >/dev/null; printf 'junk'", "", false,
       "kestc-gen-f: Plugin output is unparseable: junk"},
      {"answer error", "", "bad parameter", false, "bad parameter"},
      {"nameless", "", "", true,
       "kestc-gen-f: First file chunk returned by plugin did not specify a "
       "file name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (*c.body != '\0') {
      path = WriteScript(dir_, "kestc-gen-f", c.body);
    } else {
      CodeGeneratorResponse response;
      response.set_error(c.response_error);
      if (c.nameless_chunk) *response.add_file() = Chunk("", "", "x");
      path = AnsweringPlugin("kestc-gen-f", response);
    }
    CommandLineInterfaceTester::SetPlugin(&cli_, "kestc-gen-f", path);
    Context context({top_});
    std::string error;
    EXPECT_FALSE(
        cli_.GeneratePluginOutput({top_}, "kestc-gen-f", "", &context, &error));
    EXPECT_EQ(error, c.error);
  }

  // Not given with --plugin: searched on PATH, where it is not.
  test::ScopedEnv path("PATH", dir_.path().c_str());
  CapturedStderr captured;
  Context context({top_});
  std::string error;
  EXPECT_FALSE(cli_.GeneratePluginOutput({top_}, "kestc-gen-nowhere", "",
                                         &context, &error));
  EXPECT_EQ(error, "kestc-gen-nowhere: Plugin failed with status code 1.");
  EXPECT_THAT(captured.Text(),
              HasSubstr("kestc-gen-nowhere: program not found or is not "
                        "executable\n"));
}

TEST_F(PluginTest, AnnouncedSupportIsChecked) {
  // The optional field sits in a nested message, so looking only at the fields of top-level
  // messages would miss it.
  const FileDescriptor* kest3 = BuildSchema(
      &pool_, "opt3.kest",
      "syntax = \"kest3\"; message M { message N { optional int32 x = 1; } }");
  CommandLineInterfaceTester::SetInputFiles(&cli_, {"opt3.kest"});
  CodeGeneratorResponse response;
  std::string path = AnsweringPlugin("kestc-gen-old", response);
  CommandLineInterfaceTester::SetPlugin(&cli_, "kestc-gen-old", path);

  Context context({kest3});
  std::string error = "unchanged";
  CapturedStderr captured;
  // An empty answer announces no features. The refusal is seen in the return value and on stderr,
  // where the message names the file as well as the plug-in.
  EXPECT_FALSE(
      cli_.GeneratePluginOutput({kest3}, "kestc-gen-old", "", &context, &error));
  EXPECT_EQ(captured.Text(),
            "opt3.kest: is a kest3 file that contains optional fields, but "
            "code generator kestc-gen-old hasn't been updated to support "
            "optional fields in kest3. Please ask the owner of this code "
            "generator to support kest3 optional.\n");

  // The answer is otherwise the same, so the feature bit alone turns the refusal into success.
  response.set_supported_features(CodeGenerator::FEATURE_KEST3_OPTIONAL);
  path = AnsweringPlugin("kestc-gen-new", response);
  CommandLineInterfaceTester::SetPlugin(&cli_, "kestc-gen-new", path);
  Context new_context({kest3});
  EXPECT_TRUE(cli_.GeneratePluginOutput({kest3}, "kestc-gen-new", "",
                                        &new_context, &error));
}

TEST_F(PluginTest, AnnouncedEditionsAreChecked) {
  const FileDescriptor* file = BuildSchema(
      &pool_, "ed.kest", "edition = \"2023\"; message E { int32 x = 1; }");
  struct Case {
    const char* name;
    uint64_t features;
    Edition minimum, maximum;
    std::string lines;
  };
  const uint64_t kEditions = CodeGenerator::FEATURE_SUPPORTS_EDITIONS;
  // The file uses edition 2023. A range starting at 2024 makes the file too old, one ending at
  // KEST3 makes it too new, and KEST2 to 2024 contains it. Without the feature bit the plug-in is
  // refused for not supporting editions at all.
  const Case cases[] = {
      {"no editions", 0, EDITION_UNKNOWN, EDITION_UNKNOWN,
       "ed.kest: is an editions file, but code generator kestc-gen-e hasn't "
       "been updated to support editions yet.  Please ask the owner of this "
       "code generator to add support or switch back to kest2/kest3.\n\n"},
      {"too old", kEditions, EDITION_2024, EDITION_2024,
       "ed.kest: is a file using edition 2023, which isn't supported by code "
       "generator kestc-gen-e.  Please upgrade your file to at least edition "
       "2024.\n"},
      {"too new", kEditions, EDITION_KEST2, EDITION_KEST3,
       "ed.kest: is a file using edition 2023, which isn't supported by code "
       "generator kestc-gen-e.  Please ask the owner of this code generator "
       "to add support or switch back to a maximum of edition KEST3.\n"},
      {"supported", kEditions, EDITION_KEST2, EDITION_2024, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeGeneratorResponse response;
    response.set_supported_features(c.features);
    response.set_minimum_edition(c.minimum);
    response.set_maximum_edition(c.maximum);
    CommandLineInterfaceTester::SetPlugin(
        &cli_, "kestc-gen-e", AnsweringPlugin("kestc-gen-e", response));
    Context context({file});
    std::string error;
    CapturedStderr captured;
    // A row without expected lines is the one that must succeed. In the others the details go to
    // stderr while `error` stays empty, and the prefix match leaves room for more output after the
    // expected lines.
    EXPECT_EQ(cli_.GeneratePluginOutput({file}, "kestc-gen-e", "", &context,
                                        &error),
              c.lines.empty());
    EXPECT_EQ(error, "");
    EXPECT_THAT(captured.Text(), ::testing::StartsWith(c.lines));
  }
}

// The whole path with a plug-in built on PluginMain: its default file, a
// text-format ".meta" companion it writes, and an annotated insertion into
// the file it generated earlier in the same answer.
TEST_F(PluginTest, InsertionFromAPluginMainPlugin) {
  {
    // Under user-mode emulation without a handler for the program's binary
    // format the test plug-in cannot start.
    Subprocess probe;
    probe.Start(KESTRIUM_TEST_PLUGIN, Subprocess::ExactPath);
    CodeGeneratorResponse response;
    std::string error;
    CapturedStderr quiet;
    if (!probe.Communicate(CodeGeneratorRequest(), &response, &error)) {
      GTEST_SKIP() << "the test plug-in cannot run here: " << error;
    }
  }
  CommandLineInterfaceTester::SetPlugin(&cli_, "kestc-gen-test",
                                        KESTRIUM_TEST_PLUGIN);
  // The doubled backslash puts a backslash and an "n" into the parameter, and the output below
  // shows them turned into a line break. `annotate=4-5` counts from the start of the inserted
  // text, where it covers the "1" of "x = 1;". The companion has to exist before the insertion
  // closes, since a missing ".meta" is not created.
  const std::string parameter =
      "file=top.test.txt.meta:annotation { begin: 0 end: 2 source_file: "
      "\"h\" },annotate=4-5,insert=top.test.txt@test:x = 1;\\ny = 2;";
  Context context({top_});
  std::string error;
  ASSERT_TRUE(cli_.GeneratePluginOutput({top_}, "kestc-gen-test", parameter,
                                        &context, &error))
      << error;
  ASSERT_FALSE(context.had_error());
  const std::string& file = context.files().at("top.test.txt");
  EXPECT_EQ(file,
            "// top.kest\nx = 1;\ny = 2;\n// @@kestc_insertion_point(test)\n");

  GeneratedCodeInfo created;
  ASSERT_TRUE(created.ParseFromString(context.files().at("top.test.txt.ks.meta")));
  // "// top.kest\n" is 12 bytes long and the marker has no indent, so 4-5 in the inserted text
  // becomes 16-17 in the file.
  EXPECT_THAT(Ranges(created), ElementsAre("top.kest:16-17"));
  EXPECT_THAT(Covered(file, created), ElementsAre("1"));

  GeneratedCodeInfo companion;
  ASSERT_TRUE(TextFormat::ParseFromString(
      context.files().at("top.test.txt.meta"), &companion));
  // The companion keeps its text form and its own entry, which lies ahead of the insertion and
  // does not move. The new annotation goes into both metadata files.
  EXPECT_THAT(Ranges(companion), ElementsAre("h:0-2", "top.kest:16-17"));
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
