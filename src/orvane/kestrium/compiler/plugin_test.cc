/*
 * Tests the generator runner at three levels: `RunGeneratorOnRequest` in this process,
 * `PluginMain` in a forked child, and a separate test plug-in program started with `execv`. The
 * levels share the request from `TwoFileRequest`, which the cases alter to provoke one outcome
 * each. `RecordingGenerator` turns what the context tells it into output text, so checking the
 * response also checks what the generator was given. `RunInChild` connects a child's standard
 * streams to files and returns its exit status and output as an `Outcome`.
 */
#include "orvane/kestrium/compiler/plugin.h"
#include "orvane/kestrium/compiler/subprocess_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/text_format.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Each `Next` lends a buffer of the stream's choosing, which may be larger than the text left.
// `BackUp` returns the unused end, which would otherwise count as written: 9 bytes put into a
// 16-byte buffer give back 7. If `Next` fails, the loop stops early and the tests see truncated
// content.
void Write(io::ZeroCopyOutputStream* out, absl::string_view text) {
  void* data;
  int size;
  while (!text.empty() && out->Next(&data, &size)) {
    const int n = std::min(size, static_cast<int>(text.size()));
    memcpy(data, text.data(), n);
    text.remove_prefix(n);
    out->BackUp(size - n);
  }
}

// A request for b.kest, which imports a.kest; descriptor.kest comes first
// as the driver sends it.
CodeGeneratorRequest TwoFileRequest() {
  CodeGeneratorRequest request;
  *request.add_kest_file() = ::orvane::kestrium::test::DescriptorKestFile();
  *request.add_kest_file() = ::orvane::kestrium::test::ParseSchema("a.kest", R"(
      syntax = "kest3";
      package p;
      message A { int32 x = 1; })");
  *request.add_kest_file() = ::orvane::kestrium::test::ParseSchema("b.kest", R"(
      syntax = "kest3";
      package p;
      import "a.kest";
      message B { A a = 1; })");
  // Deliberately the reverse of the build order above, so the tests can tell that output follows
  // `file_to_generate` and not `kest_file`.
  request.add_file_to_generate("b.kest");
  request.add_file_to_generate("a.kest");
  request.set_parameter("k=v");
  request.mutable_compiler_version()->set_major(6);
  request.mutable_compiler_version()->set_minor(33);
  request.mutable_compiler_version()->set_patch(1);
  request.mutable_compiler_version()->set_suffix("-rc2");
  return request;
}

// Writes what it sees, through every kind of stream the context offers; a
// failure for one file can be scripted.
class RecordingGenerator : public CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    std::vector<const FileDescriptor*> parsed;
    context->ListParsedFiles(&parsed);
    Version version;
    context->GetCompilerVersion(&version);
    // Gives a line such as "b.kest k=v 6.33.1-rc2 [b.kest;a.kest;] -": the file, the parameter,
    // the version, the parsed files and a sign for the C++ features.
    std::string seen = absl::StrCat(file->name(), " ", parameter, " ",
                                    version.major(), ".", version.minor(), ".",
                                    version.patch(), version.suffix(), " [");
    for (const FileDescriptor* f : parsed)
      absl::StrAppend(&seen, f->name(), ";");
    // Whether the pool has the C++ features among its defaults.
    absl::StrAppend(&seen, "] ",
                    file->pool()->ResolvesFeaturesForImpl(1000) ? "+" : "-");

    // Two streams open at once, destroyed in the reverse order.
    std::unique_ptr<io::ZeroCopyOutputStream> first(
        context->Open(file->name() + ".out"));
    // Opening this stream adds a second chunk to the response before anything is written to the
    // first. The write through `first` below therefore lands in the right place only if growing
    // the list does not move the first chunk's content.
    std::unique_ptr<io::ZeroCopyOutputStream> second(
        context->OpenForInsert(file->name() + ".out", "point"));
    Write(first.get(), seen);
    Write(second.get(), "inserted\n");
    second.reset();
    first.reset();
    GeneratedCodeInfo info;
    info.add_annotation()->set_end(3);
    std::unique_ptr<io::ZeroCopyOutputStream> third(
        context->OpenForInsertWithGeneratedCodeInfo(file->name() + ".out",
                                                    "point", info));
    Write(third.get(), "abc\n");
    EXPECT_EQ(context->OpenForAppend(file->name() + ".out"), nullptr);

    // The scripted outcome comes after the three chunks are written, so a file that fails still
    // leaves its output in the response. The error is set whatever the result, which allows the
    // odd pair of true with an error text.
    if (file->name() == fail_file_) {
      *error = fail_error_;
      return fail_result_;
    }
    return true;
  }

  uint64_t GetSupportedFeatures() const override { return 3; }
  Edition MinimumEdition() const override { return EDITION_KEST2; }
  Edition MaximumEdition() const override { return EDITION_2023; }
  std::vector<const FieldDescriptor*> FeatureExtensions() const override {
    return extensions_;
  }

  std::string fail_file_;
  // With this default, setting `fail_error_` alone gives a generator that returns true and still
  // reports an error.
  bool fail_result_ = true;
  std::string fail_error_;
  // Empty unless a test fills it, and then the pool's defaults lack the C++ features and the
  // recorded line ends in "-".
  std::vector<const FieldDescriptor*> extensions_;
};

TEST(RunGeneratorOnRequestTest, AnswersWithTheChunksFeaturesAndEditions) {
  RecordingGenerator generator;
  CodeGeneratorResponse response;
  std::string error;
  ASSERT_TRUE(
      RunGeneratorOnRequest(TwoFileRequest(), generator, &response, &error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(response.has_error());
  EXPECT_EQ(response.supported_features(), 3u);
  EXPECT_EQ(response.minimum_edition(), EDITION_KEST2);
  EXPECT_EQ(response.maximum_edition(), EDITION_2023);

  // Per file, in the request's order: the file, an insertion and an
  // annotated insertion, in the order they were opened.
  ASSERT_EQ(response.file_size(), 6);
  // Three chunks per file put b.kest at indexes 0 to 2 and a.kest at 3 to 5.
  const CodeGeneratorResponse_File& file = response.file(0);
  EXPECT_EQ(file.name(), "b.kest.out");
  EXPECT_FALSE(file.has_insertion_point());
  EXPECT_EQ(file.content(), "b.kest k=v 6.33.1-rc2 [b.kest;a.kest;] -");
  EXPECT_FALSE(file.has_generated_code_info());
  EXPECT_EQ(response.file(1).name(), "b.kest.out");
  EXPECT_EQ(response.file(1).insertion_point(), "point");
  EXPECT_EQ(response.file(1).content(), "inserted\n");
  EXPECT_FALSE(response.file(1).has_generated_code_info());
  EXPECT_EQ(response.file(2).content(), "abc\n");
  ASSERT_EQ(response.file(2).generated_code_info().annotation_size(), 1);
  EXPECT_EQ(response.file(2).generated_code_info().annotation(0).end(), 3);
  // The list in brackets is the same as for b.kest: the context reports all files to generate, not
  // just the current one.
  EXPECT_EQ(response.file(3).content(),
            "a.kest k=v 6.33.1-rc2 [b.kest;a.kest;] -");
}

TEST(RunGeneratorOnRequestTest, WithoutAVersionTheContextReportsZeros) {
  CodeGeneratorRequest request = TwoFileRequest();
  request.clear_compiler_version();
  request.clear_parameter();
  // Drops a.kest, the last name added, so that b.kest is the one file generated and listed. a.kest
  // stays in `kest_file`, because b.kest imports it.
  request.mutable_file_to_generate()->RemoveLast();
  RecordingGenerator generator;
  CodeGeneratorResponse response;
  std::string error;
  ASSERT_TRUE(RunGeneratorOnRequest(request, generator, &response, &error));
  // The two spaces after "b.kest" surround the empty parameter, and the unset suffix adds nothing
  // after 0.0.0.
  EXPECT_EQ(response.file(0).content(), "b.kest  0.0.0 [b.kest;] -");
}

TEST(RunGeneratorOnRequestTest, PoolHasTheGeneratorsFeatureDefaults) {
  const CodeGeneratorRequest request = TwoFileRequest();
  RecordingGenerator generator;
  // The generator names the C++ feature extension as its own; the "+" at the end of the output
  // shows that it got into the defaults of the pool that the files were built in.
  generator.extensions_ = {ks::CppFeatures::descriptor()->file()->extension(0)};
  CodeGeneratorResponse response;
  std::string error;
  ASSERT_TRUE(RunGeneratorOnRequest(request, generator, &response, &error))
      << error;
  EXPECT_THAT(response.file(0).content(), testing::EndsWith(" +"));
}

// What the generator's outcome turns into: the runner succeeds and the
// response carries the problem.
TEST(RunGeneratorOnRequestTest, GeneratorFailuresGoToTheResponse) {
  struct Case {
    bool result;
    std::string error;
    std::string expected;  // the response's error; empty: none
  };
  // The expected texts start with "a.kest: ", which `RunGeneratorOnRequest` does not add. They
  // come from the inherited `GenerateAll`, including the one for a missing description, as the
  // runner's own fallback text has no such prefix. b.kest is generated first and succeeds in all
  // four cases.
  const Case cases[] = {
      {true, "", ""},
      {false, "",
       "a.kest: Code generator returned false but provided no "
       "error description."},
      {false, "bad input", "a.kest: bad input"},
      {true, "also bad", "a.kest: also bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    RecordingGenerator generator;
    generator.fail_file_ = "a.kest";
    generator.fail_result_ = c.result;
    generator.fail_error_ = c.error;
    CodeGeneratorResponse response;
    std::string error;
    ASSERT_TRUE(
        RunGeneratorOnRequest(TwoFileRequest(), generator, &response, &error));
    // The runner's own error string stays empty, since the result is true and the problem is in
    // the response.
    EXPECT_EQ(error, "");
    EXPECT_EQ(response.has_error(), !c.expected.empty());
    EXPECT_EQ(response.error(), c.expected);
    // The features and editions are always there.
    EXPECT_EQ(response.supported_features(), 3u);
    EXPECT_EQ(response.maximum_edition(), EDITION_2023);
  }
}

// A generator that gets as far as `GenerateAll` must not be called.
class UnreachableGenerator : public RecordingGenerator {
 public:
  // Replaces `GenerateAll`, the one entry point the runner uses to generate, so the test notices a
  // call even if no file would have been reached. Returning true lets the run finish after the
  // failure is recorded.
  bool GenerateAll(const std::vector<const FileDescriptor*>& files,
                   const std::string& parameter, GeneratorContext* context,
                   std::string* error) const override {
    ADD_FAILURE() << "generator called";
    return true;
  }
};

TEST(RunGeneratorOnRequestTest, RequestsThatCannotBeRunFail) {
  struct Case {
    const char* name;
    std::function<void(CodeGeneratorRequest*, RecordingGenerator*)> change;
    std::string expected;
  };
  // Each case alters a request or generator that would otherwise run. `DeleteSubrange(1, 1)`
  // removes a.kest, because index 0 of `kest_file` is descriptor.kest; b.kest then has an import
  // that the pool cannot find.
  const Case cases[] = {
      {"missing descriptor",
       [](CodeGeneratorRequest* request, RecordingGenerator*) {
         request->add_file_to_generate("c.kest");
       },
       "kestc asked plugin to generate a file but did not provide a "
       "descriptor for the file: c.kest"},
      {"feature defaults",
       [](CodeGeneratorRequest*, RecordingGenerator* generator) {
         // Not an extension of FeatureSet.
         generator->extensions_ = {
             FileOptions::descriptor()->FindFieldByName("java_package")};
       },
       "error generating feature defaults: "},
      {"file that does not build",
       [](CodeGeneratorRequest* request, RecordingGenerator*) {
         // b.kest without the a.kest it imports.
         request->mutable_kest_file()->DeleteSubrange(1, 1);
       },
       "kestc sent a file that does not build: b.kest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeGeneratorRequest request = TwoFileRequest();
    UnreachableGenerator generator;
    c.change(&request, &generator);
    CodeGeneratorResponse response;
    std::string error;
    ScopedLogCapture capture;  // the pool logs the build problems
    EXPECT_FALSE(RunGeneratorOnRequest(request, generator, &response, &error));
    // A prefix match, because the feature case expects just the fixed start of the message,
    // without the reason that follows it.
    EXPECT_THAT(error, StartsWith(c.expected));
    // All three failures return before the context exists, so no chunk can have been added.
    EXPECT_EQ(response.file_size(), 0);
  }
}

// ===========================================================================
// PluginMain, run in a child process whose standard streams are files.

struct Outcome {
  int status = -1;  // the exit status; -1 when the child did not exit
  std::string out;
  std::string err;
};

// Returns an empty string for a file that cannot be opened, so a child that failed before creating
// its output reads as one that wrote nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `child` (which returns an exit status) in a child process with
// `input` on standard input and standard output and error going to files;
// with `close_stdout` standard output is closed instead.
Outcome RunInChild(const std::string& input, bool close_stdout,
                   const std::function<int()>& child) {
  // Named after this process, so that test programs of several builds may
  // run at once.
  const std::string base =
      absl::StrCat(::testing::TempDir(), "/plugin_test_", getpid());
  const std::string in_path = base + "_in";
  const std::string out_path = base + "_out";
  const std::string err_path = base + "_err";
  {
    // The inner block closes the stream, and so flushes it, before the fork. Otherwise the child
    // could read an incomplete input file.
    std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
    in << input;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 100 marks a failure of this setup, apart from the 0 and 1 that `PluginMain` returns.
    // It uses `_exit` like the normal path below.
    if (in < 0 || out < 0 || err < 0) _exit(100);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Closed after the `dup2` calls, so the output file exists but descriptor 1 is invalid and a
    // write to it fails.
    if (close_stdout) close(STDOUT_FILENO);
    // `_exit` skips the exit handlers and stream flushing that the child inherited from the test
    // program; running them here would repeat the parent's work. Output that `child` leaves in a
    // buffer is lost.
    _exit(child());
  }
  Outcome outcome;
  int status = 0;
  // A failed fork or a child killed by a signal leaves the status at -1, which no test expects.
  // Waiting first also ensures the output files are complete when they are read.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  }
  outcome.out = ReadFile(out_path);
  outcome.err = ReadFile(err_path);
  for (const std::string& path : {in_path, out_path, err_path}) {
    unlink(path.c_str());
  }
  return outcome;
}

// Takes `args` by value because `argv` needs writable characters. Capturing them by reference
// works, since `RunInChild` calls the lambda before it returns.
Outcome RunPluginMain(std::vector<std::string> args, const std::string& input,
                      bool close_stdout = false) {
  return RunInChild(input, close_stdout, [&args] {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // Ends the array with a null pointer, as for a real `main`; `argc` is taken from `args` and
    // does not count it.
    argv.push_back(nullptr);
    RecordingGenerator generator;
    // Generating a.kest reports "refused", so a request has to leave that file out to get a
    // response without an error.
    generator.fail_file_ = "a.kest";
    generator.fail_error_ = "refused";
    return PluginMain(static_cast<int>(args.size()), argv.data(), &generator);
  });
}

TEST(PluginMainTest, WritesTheResponseToStandardOutput) {
  CodeGeneratorRequest request = TwoFileRequest();
  // Removes a.kest, for which the generator in `RunPluginMain` would report an error.
  request.mutable_file_to_generate()->RemoveLast();
  const Outcome outcome =
      RunPluginMain({"kestc-gen-x"}, request.SerializeAsString());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  CodeGeneratorResponse response;
  ASSERT_TRUE(response.ParseFromString(outcome.out));
  EXPECT_FALSE(response.has_error());
  ASSERT_EQ(response.file_size(), 3);
  EXPECT_EQ(response.file(0).content(), "b.kest k=v 6.33.1-rc2 [b.kest;] -");
  EXPECT_EQ(response.supported_features(), 3u);
}

// Keeps a.kest in the request. Status 0 tells the caller to read the response, where the error is,
// so standard error must stay silent.
TEST(PluginMainTest, GeneratorErrorsAreAnsweredWithStatusZero) {
  const Outcome outcome =
      RunPluginMain({"kestc-gen-x"}, TwoFileRequest().SerializeAsString());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  CodeGeneratorResponse response;
  ASSERT_TRUE(response.ParseFromString(outcome.out));
  EXPECT_EQ(response.error(), "a.kest: refused");
}

TEST(PluginMainTest, FailuresPrintOneLineAndExitWithOne) {
  CodeGeneratorRequest missing = TwoFileRequest();
  missing.add_file_to_generate("c.kest");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool close_stdout;
    std::string err;
  };
  // The first case has no input at all: the option is refused before anything is read, and just
  // the first extra argument is named. In the last one the generator's "refused" would have been
  // an answer with status 0, but the response cannot be written, so the status is 1.
  const Case cases[] = {
      {{"prog", "--help", "more"}, "", false, "prog: Unknown option: --help\n"},
      {{"prog"},
       "\xff\xff\xff",
       false,
       "prog: kestc sent unparseable request to plugin.\n"},
      {{"prog"},
       missing.SerializeAsString(),
       false,
       "prog: kestc asked plugin to generate a file but did not provide a "
       "descriptor for the file: c.kest\n"},
      {{"prog"},
       TwoFileRequest().SerializeAsString(),
       true,
       "prog: Error writing to stdout.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome outcome = RunPluginMain(c.args, c.input, c.close_stdout);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

// ===========================================================================
// The test plug-in program that the driver's tests run.

// The path that starts the test plug-in from a child process (through the
// emulator when the build runs under one).
const char* TestPluginPath() {
  // Both are static, so the path is prepared once and the returned pointer stays valid for later
  // calls. `dir` is declared first because `path` is made from it; it is also destroyed last.
  static const test::ScratchDir dir;
  static const std::string path = test::RunnablePath(dir, KESTRIUM_TEST_PLUGIN);
  return path.c_str();
}

Outcome RunTestPlugin(const std::string& input) {
  // Fetched before the fork, so that the scratch directory is set up in this process and not anew
  // in each child.
  const char* path = TestPluginPath();
  return RunInChild(input, false, [path] {
    char* argv[] = {const_cast<char*>(path), nullptr};
    execv(path, argv);
    // Reached when `execv` fails, as a successful call does not return. 127 is the status shells
    // use for a command that was not found.
    return 127;
  });
}

TEST(TestPluginTest, AnswersWhatItsParameterAsks) {
  // Commas separate the entries of the parameter, so a comma inside a text is written as the octal
  // escape \054: "one\054two\n" becomes "one,two" and a newline in x.txt.
  CodeGeneratorRequest request = TwoFileRequest();
  request.set_parameter(
      "file=x.txt:one\\054two\\n,file=:more,annotate=0-2,annotate=1-3,"
      "insert=x.txt@p:abc,insert=y.txt@q:z,dump=seen.txt,features=3,"
      "min_edition=998,max_edition=1001");
  const Outcome outcome = RunTestPlugin(request.SerializeAsString());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  CodeGeneratorResponse response;
  ASSERT_TRUE(response.ParseFromString(outcome.out));
  EXPECT_FALSE(response.has_error());
  EXPECT_EQ(response.supported_features(), 3u);
  EXPECT_EQ(response.minimum_edition(), 998);
  EXPECT_EQ(response.maximum_edition(), 1001);

  // Flattens each chunk to "name@insertion point=content/number of annotations", so that one
  // comparison covers the whole list: "x.txt@p=abc/2" is "abc" inserted into x.txt at p with two
  // annotations.
  std::vector<std::string> chunks;
  for (const CodeGeneratorResponse_File& file : response.file()) {
    chunks.push_back(absl::StrCat(
        file.name(), "@", file.insertion_point(), "=", file.content(), "/",
        file.generated_code_info().annotation_size()));
  }
  // Seven chunks: one .test.txt for each of the two files, two from `file=`, two from `insert=`
  // and the dump.
  ASSERT_EQ(chunks.size(), 7u);
  chunks.pop_back();  // the dump, below
  EXPECT_THAT(
      chunks,
      ElementsAre("b.test.txt@=// b.kest\n// @@kestc_insertion_point(test)\n/0",
                  "a.test.txt@=// a.kest\n// @@kestc_insertion_point(test)\n/0",
                  "x.txt@=one,two\n/0", "@=more/0", "x.txt@p=abc/2",
                  "y.txt@q=z/0"));
  // Chunk 4 is the insertion into x.txt. Both annotations went to it and none to the later y.txt;
  // this second one comes from "annotate=1-3", hence begin 1 and end 3.
  const GeneratedCodeInfo::Annotation& second =
      response.file(4).generated_code_info().annotation(1);
  EXPECT_THAT(second.path(), ElementsAre(4, 1));
  EXPECT_EQ(second.source_file(), "b.kest");
  EXPECT_EQ(second.begin(), 1);
  EXPECT_EQ(second.end(), 3);

  // The dump: what the plug-in's pool holds, imports first.
  EXPECT_EQ(response.file(6).name(), "seen.txt");
  CodeGeneratorRequest seen;
  // The dump is itself a `CodeGeneratorRequest` in text format, so it can be compared field by
  // field with what was sent.
  ASSERT_TRUE(TextFormat::ParseFromString(response.file(6).content(), &seen));
  EXPECT_THAT(seen.file_to_generate(), ElementsAre("b.kest", "a.kest"));
  EXPECT_EQ(seen.parameter(), request.parameter());
  EXPECT_EQ(seen.compiler_version().patch(), 1);
  EXPECT_EQ(seen.compiler_version().suffix(), "-rc2");
  std::vector<std::string> names;
  for (const FileDescriptorKest& file : seen.kest_file()) {
    names.push_back(file.name());
  }
  // a.kest comes before b.kest here, the reverse of `file_to_generate` above, because b.kest
  // imports it.
  EXPECT_THAT(names, ElementsAre("a.kest", "b.kest"));
}

TEST(TestPluginTest, ErrorsAndExits) {
  struct Case {
    std::string parameter;
    int status;
    std::string error;
  };
  // The errors name b.kest, the first file in the request's order. "exit=3" ends the program with
  // that status instead of an answer.
  const Case cases[] = {
      {"error=no\\054 thanks", 0, "b.kest: no, thanks"},
      {"fail", 0,
       "b.kest: Code generator returned false but provided no error "
       "description."},
      {"exit=3", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    CodeGeneratorRequest request = TwoFileRequest();
    request.set_parameter(c.parameter);
    const Outcome outcome = RunTestPlugin(request.SerializeAsString());
    EXPECT_EQ(outcome.status, c.status);
    // A nonzero status comes without a response to parse, so `error` is not used for that case.
    if (c.status != 0) continue;
    CodeGeneratorResponse response;
    ASSERT_TRUE(response.ParseFromString(outcome.out));
    EXPECT_EQ(response.error(), c.error);
  }
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
