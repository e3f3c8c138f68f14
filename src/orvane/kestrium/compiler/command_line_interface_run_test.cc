// Tests of CommandLineInterface::Run: the command line, the order of the
// checks, the inputs, the whole-file and edition checks, the directives and
// the free-field listing, plus the built kestc program end to end.

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/subprocess_test_util.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"

// Drives the compiler's command-line front end inside the test process and compares exit status,
// standard output and standard error with expected text. RunCli does the capturing by swapping
// descriptors 1 and 2, and the RunTest fixture wraps it with a scratch directory, placeholder
// expansion and a FakeGenerator whose answers a test can change between runs. Several tests are
// tables whose rows share one cli_, so state that survives a run can show up in the next; the
// error-format test depends on that. The last test spawns the built program instead and reads its
// streams back from files.
extern char** environ;

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using ::orvane::kestrium::compiler::test::ReadFile;
using ::orvane::kestrium::compiler::test::ScratchDir;
using ::orvane::kestrium::compiler::test::WriteFile;
using ::orvane::kestrium::test::ParseSchema;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The content of the open file `file` from its start.
std::string ReadAll(FILE* file) {
  std::string text;
  char buffer[4096];
  // The capture file shares its file position with the redirected descriptor, which stands at the
  // end after a run. pread takes its own offset, so that position neither matters nor moves.
  off_t offset = 0;
  ssize_t n;
  // Zero at the end of the file and -1 on an error both end the loop, so a failed read returns the
  // text gathered so far. A file of 5000 bytes takes reads of 4096, 904 and then 0.
  while ((n = pread(fileno(file), buffer, sizeof(buffer), offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Log lines of the library (e.g. the parser's notes on descriptor.kest) are
// not the driver's output.
std::string WithoutLogLines(absl::string_view text) {
  // The views point into the caller's text, which must stay alive until the join below copies them
  // into a new string.
  std::vector<absl::string_view> kept;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // Dropping a line also drops its line break, and the rest keeps its shape: "[kestrium
    // x\nerr\n" splits into three pieces, the last one empty, and joins back as "err\n".
    if (!absl::StartsWith(line, "[kestrium ")) kept.push_back(line);
  }
  return absl::StrJoin(kept, "\n");
}

// What a test sees of one run: the value Run returned and the complete text of both streams. Log
// lines are removed from err but not from out.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs `cli` on `args` (after the program name "kestc") with descriptors 1
// and 2 sent to temporary files.
RunResult RunCli(CommandLineInterface* cli,
                 const std::vector<std::string>& args) {
  // The entries point into the strings of args, which the caller keeps alive for the whole call.
  // No null pointer follows the last entry, unlike the argv of main, so the count passed to Run
  // marks the end.
  std::vector<const char*> argv = {"kestc"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // Text the test itself still has in the stdio buffers must leave before the switch, or it would
  // end up in the captured output.
  fflush(stdout);
  fflush(stderr);
  // tmpfile gives nameless files that vanish when closed, so a run leaves nothing to clean up.
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  // These duplicates are the way back to the real streams once descriptors 1 and 2 are replaced.
  int saved_out = dup(STDOUT_FILENO);
  int saved_err = dup(STDERR_FILENO);
  // Swapping the descriptors, not the FILE objects, also catches output that bypasses stdio and
  // writes straight to 1 or 2.
  dup2(fileno(out), STDOUT_FILENO);
  dup2(fileno(err), STDERR_FILENO);
  RunResult result;
  result.status = cli->Run(static_cast<int>(argv.size()), argv.data());
  // Output of the run may still sit in the stdio buffers. Flushing before the descriptors are
  // restored sends it to the capture files; afterwards it would go to the real streams and be
  // missing from the result.
  fflush(stdout);
  fflush(stderr);
  // dup2 closes the redirected descriptor and puts the saved one in its place. The saved copies
  // are then closed, since otherwise each call would leak two descriptors, and a table makes many
  // calls.
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  // Both files have to be read before fclose, which deletes them.
  result.out = ReadAll(out);
  result.err = WithoutLogLines(ReadAll(err));
  fclose(out);
  fclose(err);
  return result;
}

// Writes the files as one serialized FileDescriptorSet in the order given. Nothing is checked
// here, so a test can store a set the compiler will refuse.
void WriteSet(const std::string& path,
              const std::vector<FileDescriptorKest>& files) {
  FileDescriptorSet set;
  for (const FileDescriptorKest& file : files) *set.add_file() = file;
  WriteFile(path, set.SerializeAsString());
}

// Builds the expected listing line of one message. The name is padded to 35 columns and the ranges
// bring their own leading space: "p.A" with " 2-INF" gives the name, 32 spaces of padding and "
// free: 2-INF". Empty ranges leave nothing after the colon, and a name longer than 35 characters
// is not cut.
std::string FreeLine(absl::string_view name, absl::string_view ranges) {
  return absl::StrFormat("%-35s free:%s\n", name, ranges);
}

// A back end whose behaviour the test sets.
class FakeGenerator : public CodeGenerator {
 public:
  // Records the parameter before anything can fail, so a test can inspect it after a failing run
  // too. The word "fail" anywhere in the parameter makes the call report an error; otherwise it
  // opens one output named after the input, such as "a.kest.fake".
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    last_parameter = parameter;
    if (absl::StrContains(parameter, "fail")) {
      *error = "it broke";
      return false;
    }
    // The unique_ptr owns the stream, which is destroyed, and so finished, when the function
    // returns.
    std::unique_ptr<io::ZeroCopyOutputStream> stream(
        context->Open(absl::StrCat(file->name(), ".fake")));
    void* data;
    int size;
    // Next hands out a buffer and BackUp returns the whole of it, so the output is opened and used
    // but stays empty. Its existence is what the tests look for.
    if (stream != nullptr && stream->Next(&data, &size)) {
      stream->BackUp(size);
    }
    return true;
  }
  uint64_t GetSupportedFeatures() const override { return features; }
  // May contain a null pointer when a test puts one there, which the driver must report as an
  // unknown feature extension.
  std::vector<const FieldDescriptor*> FeatureExtensions() const override {
    return extensions;
  }
  Edition MinimumEdition() const override { return minimum; }
  Edition MaximumEdition() const override { return maximum; }

  // Claims both features by default, so tests not concerned with them pass the kest3 optional and
  // edition checks. BuiltInGeneratorChecks takes them away row by row.
  uint64_t features =
      FEATURE_KEST3_OPTIONAL | FEATURE_SUPPORTS_EDITIONS;
  // The default limits equal the compiler's own range. For a built-in generator that claims
  // edition support, a narrower range such as a minimum of 2023 is refused before any code is
  // generated.
  Edition minimum = EDITION_KEST2;
  Edition maximum = EDITION_2024;
  std::vector<const FieldDescriptor*> extensions;
  // Mutable because Generate is const. Holds the parameter of the latest call, including a call
  // that failed.
  mutable std::string last_parameter;
};

// Common setup for the in-process tests. GoogleTest builds a new fixture for each test, so the
// directory, the generator and the driver start fresh between tests, though not between the runs
// of one test.
class RunTest : public ::testing::Test {
 protected:
  // Registers the fake generator under an output flag and an option flag, allows plug-ins and
  // writes the small schema that many tests use as a valid input.
  RunTest() {
    cli_.RegisterGenerator("--fake_out", "--fake_opt", &generator_,
                           "Generate fake files.");
    // With plug-ins allowed, an unregistered "--foo_out" is taken as a plug-in directive. A driver
    // that never made this call answers "Unknown flag: --foo_out", which the no_plugins rows
    // check.
    cli_.AllowPlugins("kestc-");
    // Message A uses field number 1, so its free numbers are 2-INF. Tests expect that line
    // whenever this file is listed.
    WriteFile(dir_.File("a.kest"),
              "syntax = \"kest3\";\npackage p;\nmessage A { int32 x = 1; }\n");
  }

  // `args` with "$D" replaced by the scratch directory and "$P" by the test
  // plug-in.
  RunResult Run(std::vector<std::string> args) {
    // The vector is taken by value, so the expansion changes a copy and the tables keep their
    // readable placeholders.
    for (std::string& arg : args) arg = Expand(arg);
    return RunCli(&cli_, args);
  }
  // Used for arguments and for expected messages, so both name the same directory. StrReplaceAll
  // makes a single pass and does not look for placeholders inside text it has just inserted.
  std::string Expand(absl::string_view text) const {
    return absl::StrReplaceAll(
        text, {{"$D", dir_.path()}, {"$P", KESTRIUM_TEST_PLUGIN}});
  }

  ScratchDir dir_;
  FakeGenerator generator_;
  // Holds a pointer to generator_. Being declared last it is destroyed first, so the generator
  // outlives the driver.
  CommandLineInterface cli_;
};

// ============================================================================
// The command line: argv -> exit status, standard output, standard error.

struct FlagCase {
  // Arguments after the program name, still with their "$D" and "$P" placeholders. The default
  // values of the later members let a row stop after the fields it needs.
  std::vector<std::string> args;
  int status;
  // Standard error, exactly.
  std::string err = "";
  // Standard output starts with this; empty: there is none.
  std::string out_prefix = "";
  // The driver without plug-ins.
  bool no_plugins = false;
};

constexpr char kCongrats[] =
    "You seem to have passed an empty string as one of the arguments to "
    "kestc.  This is actually sort of hard to do.  Congrats.  Unfortunately "
    "it is not valid input so the program is going to die now.\n";
constexpr char kEmptyDir[] =
    "--kest_path passed empty directory name.  (Use \".\" for current "
    "directory.)\n";
// Just the first line of the help text, used as a prefix. HelpLayout checks the rest.
constexpr char kUsage[] = "Usage: kestc [OPTION] KEST_FILES\n";

// Runs many short command lines against exact messages. Rows without no_plugins share one driver,
// so a flag that outlived its run would disturb a later row, for instance by counting as passed
// twice.
TEST_F(RunTest, CommandLineTable) {
  // An argument file without lines adds no arguments, so naming it has the same effect as an empty
  // command line: usage text and status 0.
  WriteFile(dir_.File("empty.txt"), "");
  // One argument per line. This file supplies the whole command line, so "@$D/good.txt" alone is
  // enough to list a.kest.
  WriteFile(dir_.File("good.txt"),
            Expand("--print_free_field_numbers\n-I$D\n$D/a.kest\n"));
  // A file naming itself: its "@" line is an ordinary argument.
  WriteFile(dir_.File("self.txt"),
            Expand("--print_free_field_numbers\n-I$D\n@$D/self.txt\n"));
  // Asserted, not just expected, because the schema written next needs the directory.
  ASSERT_EQ(mkdir(dir_.File("x=y").c_str(), 0777), 0);
  // Message Q uses number 2, which leaves 1 and 3-INF free. That differs from the line for p.A and
  // shows that this a.kest was the one read.
  WriteFile(dir_.File("x=y/a.kest"),
            "syntax = \"kest3\";\npackage q;\nmessage Q { int32 x = 2; }\n");
  const std::string a_line = FreeLine("p.A", " 2-INF");

  // Several rows fix an order of events. "--help" before "--bogus=1" succeeds, so help ends
  // parsing before the unknown flag is seen. "--dependency_out" and "--descriptor_set_in" exclude
  // each other, and the one given second is named first in the message. Unused "_opt" flags are
  // reported together and in name order: bar before zed, although zed came first. The "only makes
  // sense" notes in the last row are warnings, so the status stays 0 and the listing still
  // appears.
  const FlagCase cases[] = {
      // Help and argument files.
      {{}, 0, "", kUsage},
      {{"@$D/empty.txt"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--help", "--bogus=1"}, 0, "", kUsage},
      {{"--notices"}, 0, "", "kestc contains"},
      {{"@$D/missing.txt"}, 1, "Failed to open argument file: $D/missing.txt\n"},
      {{"@$D"}, 1, "Failed to open argument file: $D\n"},
      {{"@$D/good.txt"}, 0, "", a_line},
      {{"@$D/self.txt"},
       1,
       "Could not make kest path relative: @$D/self.txt: No such file or "
       "directory\n"},
      // Values.
      {{"-I"}, 1, "Missing value for flag: -I\n"},
      {{"--kest_path", "-I."}, 1, "Missing value for flag: --kest_path\n"},
      {{"--decode"},
       1,
       "Missing value for flag: --decode\nTo decode an unknown message, use "
       "--decode_raw.\n"},
      {{""}, 1, kCongrats},
      {{"--bogus=1"}, 1, "Unknown flag: --bogus\n"},
      {{"-x", "y"}, 1, "Unknown flag: -x\n"},
      // The first failing argument ends the run.
      {{"--bogus=1", "--decode="}, 1, "Unknown flag: --bogus\n"},
      // Import path.
      {{"-I", "$D::$D"}, 1, kEmptyDir},
      {{"-Iv="}, 1, kEmptyDir},
      {{"-I$D/nope", "--fake_out=$D"},
       1,
       "$D/nope: warning: directory does not exist.\nMissing input file.\n"},
      // A directory named "x=y" is a disk path, not a mapping of "x".
      {{"-I$D/x=y", "--print_free_field_numbers", "$D/x=y/a.kest"},
       0,
       "",
       FreeLine("q.Q", " 1 3-INF")},
      // Flags given once.
      {{"--direct_dependencies=a", "--direct_dependencies", "b"},
       1,
       "--direct_dependencies may only be passed once. To specify multiple "
       "direct dependencies, pass them all as a single parameter separated "
       "by ':'.\n"},
      {{"--option_dependencies=a", "--option_dependencies=b"},
       1,
       "--option_dependencies may only be passed once. To specify multiple "
       "option dependencies, pass them all as a single parameter separated "
       "by ':'.\n"},
      {{"--descriptor_set_in=a", "--descriptor_set_in=b"},
       1,
       "--descriptor_set_in may only be passed once. To specify multiple "
       "descriptor sets, pass them all as a single parameter separated by "
       "':'.\n"},
      {{"--descriptor_set_in="},
       1,
       "--descriptor_set_in requires a non-empty value.\n"},
      {{"--dependency_out=d", "--descriptor_set_in=a"},
       1,
       "--descriptor_set_in cannot be used with --dependency_out.\n"},
      {{"--descriptor_set_in=a", "--dependency_out=d"},
       1,
       "--dependency_out cannot be used with --descriptor_set_in.\n"},
      {{"--dependency_out=d", "--dependency_out=e"},
       1,
       "--dependency_out may only be passed once.\n"},
      {{"--dependency_out="}, 1, "--dependency_out requires a non-empty value.\n"},
      {{"-oa", "--descriptor_set_out=b"},
       1,
       "--descriptor_set_out may only be passed once.\n"},
      {{"-o", "a", "-ob"}, 1, "-o may only be passed once.\n"},
      {{"--descriptor_set_out="},
       1,
       "--descriptor_set_out requires a non-empty value.\n"},
      {{"--decode_raw", "-oa"},
       1,
       "Cannot use --encode or --decode and generate descriptors at the same "
       "time.\n"},
      {{"--include_imports", "--include_imports"},
       1,
       "--include_imports may only be passed once.\n"},
      {{"--include_source_info", "--include_source_info"},
       1,
       "--include_source_info may only be passed once.\n"},
      {{"--retain_options", "--retain_options"},
       1,
       "--retain_options may only be passed once.\n"},
      {{"--fatal_warnings", "--fatal_warnings"},
       1,
       "--fatal_warnings may only be passed once.\n"},
      // Conversion modes.
      {{"--encode=A", "--decode=A"},
       1,
       "Only one of --encode and --decode can be specified.\n"},
      {{"--fake_out=$D", "--encode=A"},
       1,
       "Cannot use --encode and generate code or descriptors at the same "
       "time.\n"},
      {{"-oa", "--decode_raw"},
       1,
       "Cannot use --decode_raw and generate code or descriptors at the same "
       "time.\n"},
      {{"--encode="}, 1, "Type name for --encode cannot be blank.\n"},
      {{"--decode="},
       1,
       "Type name for --decode cannot be blank.\nTo decode an unknown "
       "message, use --decode_raw.\n"},
      {{"--decode_raw=x"}, 1, "--decode_raw does not take a parameter.\n"},
      {{"--error_format=xml"}, 1, "Unknown error format: xml\n"},
      {{"--decode_raw", "--print_free_field_numbers"},
       1,
       "Cannot use --print_free_field_numbers and use --encode, --decode or "
       "print other info at the same time.\n"},
      {{"-oa", "--print_free_field_numbers"},
       1,
       "Cannot use --print_free_field_numbers and generate code or "
       "descriptors at the same time.\n"},
      // Edition defaults.
      {{"--edition_defaults_out=a", "--edition_defaults_out=b"},
       1,
       "--edition_defaults_out may only be passed once.\n"},
      {{"--edition_defaults_out="},
       1,
       "--edition_defaults_out requires a non-empty value.\n"},
      {{"--encode=A", "--edition_defaults_out=a"},
       1,
       "Cannot use --encode or --decode and generate defaults at the same "
       "time.\n"},
      {{"--edition_defaults_minimum=2023", "--edition_defaults_minimum=2024"},
       1,
       "--edition_defaults_minimum may only be passed once.\n"},
      {{"--edition_defaults_maximum=2077"},
       1,
       "--edition_defaults_maximum unknown edition \"2077\".\n"},
      {{"--edition_defaults_maximum=UNKNOWN"},
       1,
       "--edition_defaults_maximum unknown edition \"UNKNOWN\".\n"},
      // Output directives and options.
      {{"--print_free_field_numbers", "--fake_out=$D"},
       1,
       "Cannot use --encode, --decode or print .kest info and generate code at "
       "the same time.\n"},
      {{"--fake_out="}, 1, "--fake_out requires a non-empty value.\n"},
      {{"--fake_out=p:"}, 1, "--fake_out requires a non-empty value.\n"},
      {{"--foo_out=p:"}, 1, "--foo_out requires a non-empty value.\n"},
      {{"--a.b_out=x"}, 1, "Unknown flag: --a.b_out\n"},
      {{"--zed_opt=x", "--bar_opt=y", "$D/a.kest"},
       1,
       "Unknown flag: --bar_opt\nUnknown flag: --zed_opt\n"},
      {{"--bar_opt=x", "--plugin=kestc-gen-bar=/bin/false", "-I$D",
        "$D/a.kest"},
       1,
       "Missing output directives.\n"},
      {{"--cpp_opt=x", "-I$D", "$D/a.kest"}, 1, "Missing output directives.\n"},
      {{"--plugin=x"}, 1, "This compiler does not support plugins.\n", "", true},
      {{"--foo_out=x"}, 1, "Unknown flag: --foo_out\n", "", true},
      {{"--foo_opt=x"}, 1, "Unknown flag: --foo_opt\n", "", true},
      // Mode checks, in their order.
      {{"--fake_out=$D"}, 1, "Missing input file.\n"},
      {{"$D/a.kest"}, 1, "Missing output directives.\n"},
      {{"--decode_raw", "$D/a.kest"},
       1,
       "When using --decode_raw, no input files should be given.\n"},
      {{"--decode_raw", "--descriptor_set_in=x"},
       1,
       "When using --decode_raw, no input files should be given.\n"},
      {{"--encode=A"}, 1, "Missing input file.\n"},
      {{"--decode=A"}, 1, "Missing input file.\n"},
      {{"--print_free_field_numbers"}, 1, "Missing input file.\n"},
      {{"--decode_raw", "--dependency_out=d"},
       1,
       "Can only use --dependency_out=FILE when generating code.\n"},
      {{"--deterministic_output", "--decode=A", "$D/a.kest"},
       1,
       "Can only use --deterministic_output with --encode.\n"},
      {{"--dependency_out=d", "--fake_out=$D", "a", "b"},
       1,
       "Can only process one input file when using --dependency_out=FILE.\n"},
      {{"--include_imports", "--include_source_info", "--retain_options",
        "--print_free_field_numbers", "-I$D", "$D/a.kest"},
       0,
       "--include_imports only makes sense when combined with "
       "--descriptor_set_out.\n"
       "--include_source_info only makes sense when combined with "
       "--descriptor_set_out.\n"
       "--retain_options only makes sense when combined with "
       "--descriptor_set_out.\n",
       a_line},
  };
  for (const FlagCase& c : cases) {
    // Shows the arguments before expansion, which makes a failing row easy to find in the table.
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    RunResult result;
    // A driver with neither plug-ins nor registered generators. It is run through RunCli directly,
    // so the placeholders are expanded here instead of by the fixture's Run.
    if (c.no_plugins) {
      CommandLineInterface plain;
      std::vector<std::string> args;
      for (const std::string& arg : c.args) args.push_back(Expand(arg));
      result = RunCli(&plain, args);
    } else {
      result = Run(c.args);
    }
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, Expand(c.err));
    // Needs its own branch because an empty prefix matches everything; without it, unexpected
    // output would pass.
    if (c.out_prefix.empty()) {
      EXPECT_THAT(result.out, IsEmpty());
    } else {
      EXPECT_THAT(result.out, StartsWith(Expand(c.out_prefix)));
    }
  }
}

TEST_F(RunTest, VersionAndCodegenTrace) {
  // This text is printed above the library's own version line. The program test at the end sees
  // the library line first.
  cli_.SetVersionInfo("kestc for tests");
  RunResult result = Run({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "kestc for tests\nlibkestc 33.0\n");

  // The trace switch never overrides a value the environment already has.
  test::ScopedEnv env("KESTC_CODEGEN_TRACE", "no");
  // The trace flag comes first so that it is read before --version can end the run. The driver
  // runs in this process, so a change it made to the environment would be visible to the getenv
  // below.
  Run({"--enable_codegen_trace", "--version"});
  EXPECT_STREQ(getenv("KESTC_CODEGEN_TRACE"), "no");
}

TEST_F(RunTest, HelpLayout) {
  // Must live until the last run of cli_ in this test, since the driver is given its address.
  FakeGenerator long_name;
  // Chosen to overflow the flag column. With its indent and "=OUT_DIR" it is 32 characters wide,
  // more than the 30 before the description, so a single space follows it. "  --fake_out=OUT_DIR"
  // has 20 and is padded with 10. This registration has no option flag.
  cli_.RegisterGenerator("--a_very_long_name_out", &long_name, "Long one.");
  RunResult result = Run({"--help"});
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> lines = absl::StrSplit(result.out, '\n');
  // The first line must match in full; the checks below deal with the layout of what follows.
  EXPECT_EQ(lines[0], "Usage: kestc [OPTION] KEST_FILES");
  // Generator lines in flag-name order: the description in column 31, or
  // right after the flag when it is too long.
  EXPECT_THAT(result.out,
              HasSubstr("  --a_very_long_name_out=OUT_DIR Long one.\n"
                        "  --fake_out=OUT_DIR          Generate fake "
                        "files.\n"));
  // The flag and its indent take 11 characters, so 19 spaces bring the description to column 31.
  EXPECT_THAT(result.out, HasSubstr("  --notices                   Show notice "
                                    "file and exit.\n"));
  EXPECT_THAT(result.out, HasSubstr("  --plugin=EXECUTABLE"));
  EXPECT_THAT(result.out, HasSubstr("NAME=PATH"));
  EXPECT_THAT(result.out, HasSubstr("PATH"));
  // Every flag of the summary has an entry; @<filename> comes last.
  for (absl::string_view flag :
       {"--kest_path", "--version", "--help", "--encode", "--decode",
        "--decode_raw", "--deterministic_output", "--descriptor_set_in",
        "--descriptor_set_out", "--include_imports", "--include_source_info",
        "--retain_options", "--dependency_out", "--error_format",
        "--fatal_warnings", "--print_free_field_numbers",
        "--enable_codegen_trace", "--direct_dependencies",
        "--direct_dependencies_violation_msg", "--option_dependencies",
        "--option_dependencies_violation_msg", "--disallow_services",
        "--experimental_allow_kest3_optional", "--experimental_editions",
        "--edition_defaults_out", "--edition_defaults_minimum",
        "--edition_defaults_maximum", "--notices"}) {
    // StrCat turns the view into a std::string for the matcher, and the streamed flag tells which
    // entry is missing.
    EXPECT_THAT(result.out, HasSubstr(absl::StrCat(flag))) << flag;
  }
  // The two leading spaces tie the match to an indented entry, not to a mention of @<filename>
  // inside a description.
  size_t at = result.out.find("  @<filename>");
  ASSERT_NE(at, std::string::npos);
  // Compares positions in the text: the argument-file entry must come after the generator lines.
  EXPECT_GT(at, result.out.find("--fake_out=OUT_DIR"));
  // Descriptions start in column 31 (after a flag too long for its column,
  // on the next line) and no line runs past 80 columns.
  for (size_t i = 2; i < lines.size(); ++i) {
    // Starts at index 2, which leaves out the usage line and the line after it.
    const std::string& line = lines[i];
    // Generator lines may put their description right after the flag, so they were matched
    // literally above. Empty lines include the piece that the split yields after the final line
    // break.
    if (line.empty() || absl::StrContains(line, "=OUT_DIR")) continue;
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 80u);
    ASSERT_GT(line.size(), 2u);
    EXPECT_EQ(line.substr(0, 2), "  ");
    // Looks past the two-space indent for the next pair of spaces, which separates a flag from its
    // description. npos means the line has no such gap.
    size_t gap = line.find("  ", 2);
    // A character at index 2 means the line starts an entry rather than continuing one. Without a
    // gap the flag fills its line, so the description has to start on the next.
    if (line[2] != ' ' && gap == std::string::npos) {
      // A flag alone on its line.
      ASSERT_LT(i + 1, lines.size());
      // Index 30 counts from zero and is therefore column 31.
      EXPECT_EQ(lines[i + 1].find_first_not_of(' '), 30u);
    } else {
      // A continuation line is searched from its start, an entry line from its gap. For "
      // --notices" the gap is at 11 and the next character that is not a space is at 30.
      EXPECT_EQ(line.find_first_not_of(' ', line[2] == ' ' ? 0 : gap), 30u);
    }
  }

  // Without plug-ins there is no --plugin entry.
  CommandLineInterface plain;
  EXPECT_THAT(RunCli(&plain, {"-h"}).out, Not(HasSubstr("--plugin")));
}

// ============================================================================
// Inputs

TEST_F(RunTest, DescriptorSetInputs) {
  // Both sets contain an a.kest with a different message, so the name printed in the listing tells
  // which set supplied the file.
  WriteSet(dir_.File("s1"),
           {ParseSchema("a.kest", "syntax = \"kest3\"; package p; "
                                  "message First { int32 x = 1; }")});
  WriteSet(dir_.File("s2"),
           {ParseSchema("a.kest", "syntax = \"kest3\"; package p; "
                                  "message Second { int32 x = 1; }"),
            ParseSchema("b.kest", "syntax = \"kest3\"; package p; "
                                  "message B { int32 x = 2; }"),
            ParseSchema("svc.kest", "syntax = \"kest3\"; package s; "
                                    "message M {} service S { rpc R(M) "
                                    "returns (M); }")});
  // Serves two failure rows: as a descriptor set that cannot be parsed, and as a regular file used
  // like a directory in "$D/junk/x".
  WriteFile(dir_.File("junk"), "\xff\xff\xff");

  // First occurrence wins, in command-line order; no import path needed.
  RunResult result = Run({"--descriptor_set_in=$D/s1:$D/s2",
                          "--print_free_field_numbers", "a.kest", "b.kest"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The listing follows the order of the inputs. B uses number 2 alone, so 1 and 3-INF are free.
  EXPECT_EQ(result.out, FreeLine("p.First", " 2-INF") + FreeLine("p.B", " 1 3-INF"));
  // The same two sets in the opposite order must now give Second, which rules out a fixed
  // preference for one set.
  result = Run({"--descriptor_set_in=$D/s2:$D/s1", "--print_free_field_numbers",
                "a.kest"});
  EXPECT_EQ(result.out, FreeLine("p.Second", " 2-INF"));

  // A disk schema importing a file only the set has.
  ASSERT_EQ(mkdir(dir_.File("src").c_str(), 0777), 0);
  // b.kest does not exist on disk, so the import can be resolved only through the descriptor set.
  WriteFile(dir_.File("src/c.kest"),
            "syntax = \"kest3\";\npackage c;\nimport \"b.kest\";\n"
            "message C { p.B b = 3; }\n");
  // Both sources are needed at once: -I to find c.kest and the set to find its import. Field 3 is
  // taken, which leaves 1-2 and 4-INF.
  result = Run({"--descriptor_set_in=$D/s2", "-I$D/src",
                "--print_free_field_numbers", "$D/src/c.kest"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, FreeLine("c.C", " 1-2 4-INF"));

  // These rows share status 1 and an empty standard output, so a row holds just its arguments and
  // its message.
  struct Failure {
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {{"--descriptor_set_in=$D/none", "a.kest"},
       "$D/none: No such file or directory\n"},
      // The system's own reason, not always the missing-file one.
      {{"--descriptor_set_in=$D/junk/x", "a.kest"},
       "$D/junk/x: Not a directory\n"},
      {{"--descriptor_set_in=$D/junk", "a.kest"}, "$D/junk: Unable to parse.\n"},
      {{"--descriptor_set_in=$D/s1", "c.kest"},
       "Could not find file in descriptor database: c.kest: No such file or "
       "directory\n"},
      {{"--descriptor_set_in=$D/s2", "--disallow_services", "svc.kest"},
       "svc.kest: This file contains services, but --disallow_services was "
       "used.\n"},
  };
  for (const Failure& f : failures) {
    std::vector<std::string> args = f.args;
    // Gives the run something to do. Without a directive it could end with "Missing output
    // directives." before the inputs are looked at.
    args.push_back("--print_free_field_numbers");
    SCOPED_TRACE(absl::StrJoin(args, " "));
    result = Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, Expand(f.err));
    // A failed run must not print part of a listing either.
    EXPECT_EQ(result.out, "");
  }
}

// Checks how a path given on the command line becomes a name relative to the import path, and
// which error appears when it cannot.
TEST_F(RunTest, InputMapping) {
  for (const char* sub : {"d1", "d2", "other"}) {
    ASSERT_EQ(mkdir(dir_.File(sub).c_str(), 0777), 0);
    // The three files have the same content, so successful rows share one expected line and the
    // rows differ just in how the path is mapped.
    WriteFile(dir_.File(absl::StrCat(sub, "/m.kest")),
              "syntax = \"kest3\";\npackage m;\nmessage M { int32 x = 1; }\n");
  }
  const std::string m_line = FreeLine("m.M", " 2-INF");
  // In the shadowing row, "$D/d2/m.kest" maps to "m.kest", but d1 comes first in the import path
  // and has a file of that name. Going on would compile a different file from the one named, so
  // the run must stop. "$D/other/m.kest" exists but lies under no import directory, while
  // "none.kest" exists nowhere; the two get different messages.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-I$D/d1", "$D/d1/m.kest"}, 0, ""},
      {{"-Iv=$D/d1", "$D/d1/m.kest"}, 0, ""},
      // A virtual name that is not a disk file here.
      {{"-I$D/d1", "m.kest"}, 0, ""},
      {{"-I$D/d1:$D/d2", "$D/d2/m.kest"},
       1,
       "$D/d2/m.kest: Input is shadowed in the --kest_path by "
       "\"$D/d1/m.kest\".  Either use the latter file as your input or "
       "reorder the --kest_path so that the former file's location comes "
       "first.\n"},
      {{"-I$D/d1", "$D/other/m.kest"},
       1,
       "$D/other/m.kest: File does not reside within any path specified using "
       "--kest_path (or -I).  You must specify a --kest_path which "
       "encompasses this file.  Note that the kest_path must be an exact "
       "prefix of the .kest file names -- kestc is too dumb to figure out "
       "when two paths (e.g. absolute and relative) are equivalent (it's "
       "harder than you think).\n"},
      {{"-I$D/d1", "none.kest"},
       1,
       "Could not make kest path relative: none.kest: No such file or "
       "directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--print_free_field_numbers");
    SCOPED_TRACE(absl::StrJoin(args, " "));
    RunResult result = Run(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, Expand(c.err));
    // Failing rows must leave standard output empty.
    EXPECT_EQ(result.out, c.status == 0 ? m_line : "");
  }
}

// Checks the declared dependency lists and the ban on services. The free-number listing serves as
// a directive that needs no output directory.
TEST_F(RunTest, DependencyChecksAndServices) {
  WriteFile(dir_.File("b.kest"),
            "syntax = \"kest3\";\npackage b;\nimport \"a.kest\";\n"
            "message B { p.A a = 1; }\n");
  // Nothing in o.kest uses the imported file, so both rows with this input also get the
  // unused-import warning. It does not affect the status: the row that declares a.kest still
  // returns 0.
  WriteFile(dir_.File("o.kest"),
            "edition = \"2024\";\npackage o;\nimport option \"a.kest\";\n"
            "message O { int32 x = 1; }\n");
  WriteFile(dir_.File("svc.kest"),
            "syntax = \"kest3\";\npackage s;\nmessage M {}\n"
            "service S { rpc R(M) returns (M); }\n");
  // An empty "--direct_dependencies=" is accepted and declares nothing, so the import of a.kest is
  // a violation. In the custom message "%%" is no escape: "%%s" keeps its first percent sign and
  // the "%s" after it becomes a.kest, giving "%a.kest", while "%d" and "%n" stay as they are.
  // Warnings name the disk path, whereas the dependency errors use the name relative to the import
  // path.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--direct_dependencies=a.kest", "$D/b.kest"}, 0, ""},
      {{"--direct_dependencies=z.kest", "$D/b.kest"},
       1,
       "b.kest: File is imported but not declared in --direct_dependencies: "
       "a.kest\n"},
      // The message is the user's text: only "%s" is replaced.
      {{"--direct_dependencies=", "--direct_dependencies_violation_msg=%s "
                                  "is not allowed (%d%n%%s)",
        "$D/b.kest"},
       1,
       "b.kest: a.kest is not allowed (%d%n%a.kest)\n"},
      {{"--option_dependencies=z.kest", "$D/o.kest"},
       1,
       "$D/o.kest:3:1: warning: Import a.kest is unused.\n"
       "o.kest: File is option imported but not declared in "
       "--option_dependencies: a.kest\n"},
      {{"--option_dependencies=a.kest",
        "--option_dependencies_violation_msg=bad %s", "$D/o.kest"},
       0,
       "$D/o.kest:3:1: warning: Import a.kest is unused.\n"},
      {{"$D/svc.kest"}, 0, ""},
      {{"--disallow_services", "$D/svc.kest"},
       1,
       "svc.kest: This file contains services, but --disallow_services was "
       "used.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Makes the scratch directory the import path, so "$D/b.kest" becomes "b.kest" in the messages
    // and its import is found next to it.
    args.push_back("-I$D");
    args.push_back("--print_free_field_numbers");
    SCOPED_TRACE(absl::StrJoin(args, " "));
    RunResult result = Run(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, Expand(c.err));
  }
}

TEST_F(RunTest, WholeFileChecks) {
  // The restricted options are each set on a kind of entity other than their target, while
  // "anywhere" has no target and must cause no error. Four fields fall in the reserved range:
  // 19000, 19999, the nested 19500 and the extension 19001. The numbers 18999 and 20000 lie just
  // outside and must pass.
  WriteFile(dir_.File("w.kest"), R"(syntax = "kest2";
package w;
import "orvane/kestrium/descriptor.kest";
extend orvane.kestrium.FileOptions {
  optional int32 on_msg = 50001 [targets = TARGET_TYPE_MESSAGE];
}
extend orvane.kestrium.MessageOptions {
  optional int32 on_file = 50001 [targets = TARGET_TYPE_FILE];
  optional int32 anywhere = 50002;
}
extend orvane.kestrium.FieldOptions { optional int32 f_opt = 50001 [targets = TARGET_TYPE_FILE]; }
extend orvane.kestrium.OneofOptions { optional int32 o_opt = 50001 [targets = TARGET_TYPE_FILE]; }
extend orvane.kestrium.ExtensionRangeOptions { optional int32 r_opt = 50001 [targets = TARGET_TYPE_FILE]; }
extend orvane.kestrium.EnumOptions { optional int32 e_opt = 50001 [targets = TARGET_TYPE_FILE]; }
extend orvane.kestrium.EnumValueOptions { optional int32 v_opt = 50001 [targets = TARGET_TYPE_FILE]; }
extend orvane.kestrium.ServiceOptions { optional int32 s_opt = 50001 [targets = TARGET_TYPE_FILE]; }
extend orvane.kestrium.MethodOptions { optional int32 m_opt = 50001 [targets = TARGET_TYPE_FILE]; }
option (on_msg) = 1;
message M {
  option (on_file) = 1;
  option (anywhere) = 1;
  optional int32 low = 18999 [(f_opt) = 1];
  optional int32 first = 19000;
  oneof o {
    option (o_opt) = 1;
    int32 last = 19999;
  }
  optional int32 high = 20000;
  extensions 100 to 200 [(r_opt) = 1];
  message N { optional int32 deep = 19500; }
  enum E {
    option (e_opt) = 1;
    ZERO = 0 [(v_opt) = 1];
  }
  extend M { optional int32 ext = 150; }
}
message X { extensions 19000 to 19010; }
extend X { optional int32 top_ext = 19001; }
service S {
  option (s_opt) = 1;
  rpc R(M) returns (M) { option (m_opt) = 1; }
}
)");
  // The second -I, joined from a literal and a build macro, is where the import of descriptor.kest
  // is found.
  RunResult result = Run({"-I$D", "-I" KESTRIUM_TEST_SRCDIR "/src",
                          "--print_free_field_numbers", "$D/w.kest"});
  EXPECT_EQ(result.status, 1);
  const std::string reserved =
      ": Field numbers 19000 through 19999 are reserved for the kestrium "
      "library implementation.\n";
  // Builds the expected line for one misplaced option, using the disk path of the file rather than
  // its import name.
  auto target = [&](absl::string_view option, absl::string_view type) {
    return absl::StrCat(dir_.File("w.kest"), ": Option w.", option,
                        " cannot be set on an entity of type `", type, "`.\n");
  };
  const std::string file = dir_.File("w.kest");
  // Matching the complete text proves that one run gathers the errors of the whole file instead of
  // stopping at the first, and fixes their order. Field errors come before those for the oneof,
  // the extension range and the enum, and the service and its method come last.
  EXPECT_EQ(result.err,
            absl::StrCat(target("on_msg", "file"), target("on_file", "message"),
                         target("f_opt", "field"), file, reserved, file,
                         reserved, target("o_opt", "oneof"),
                         target("r_opt", "extension range"), target("e_opt", "enum"),
                         target("v_opt", "enum entry"), file, reserved, file,
                         reserved, target("s_opt", "service"),
                         target("m_opt", "method")));
  // The file is refused before the listing starts, so nothing is printed.
  EXPECT_EQ(result.out, "");
}

TEST_F(RunTest, FeaturesAreCheckedAgainstTheirTargets) {
  // The same feature is set twice. On the message it is refused, on the field it is accepted, so
  // exactly one error line is expected.
  WriteFile(dir_.File("f.kest"),
            "edition = \"2023\";\npackage f;\n"
            "message M {\n  option features.field_presence = EXPLICIT;\n"
            "  int32 x = 1 [features.field_presence = IMPLICIT];\n}\n");
  RunResult result = Run({"-I$D", "-I" KESTRIUM_TEST_SRCDIR "/src",
                          "--print_free_field_numbers", "$D/f.kest"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            Expand("$D/f.kest: Option orvane.kestrium.FeatureSet.field_presence "
                   "cannot be set on an entity of type `message`.\n"));
}

// Files of editions past the latest the compiler knows never build: the
// pool's feature defaults end there, exempt prefixes or not.
TEST_F(RunTest, EditionsPastTheLatestAreRefused) {
  // Filled in directly as a descriptor and handed over through a set, so no schema text has to be
  // parsed for this edition.
  FileDescriptorKest late;
  late.set_name("late.kest");
  late.set_package("l");
  late.set_syntax("editions");
  late.set_edition(EDITION_99997_TEST_ONLY);
  // Differs from the first file in its name alone, which puts it under the prefix that is exempt
  // from the generator edition checks.
  FileDescriptorKest exempt = late;
  exempt.set_name("orvane/kestrium/late.kest");
  WriteSet(dir_.File("late.ks"), {late, exempt});

  for (const std::string name : {"late.kest", "orvane/kestrium/late.kest"}) {
    // --experimental_editions is passed to show that it does not lift this limit. Both names must
    // get the same message.
    RunResult result =
        Run({"--descriptor_set_in=$D/late.ks", "--experimental_editions",
             "--print_free_field_numbers", name});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, absl::StrCat(name,
                                       ": Edition 99997_TEST_ONLY is later "
                                       "than the maximum supported edition "
                                       "2024\n"));
  }
}

// ============================================================================
// Directives

TEST_F(RunTest, BuiltInGeneratorChecks) {
  // An optional field in kest3 is a feature a generator has to claim, so this input triggers the
  // check when the generator claims nothing.
  WriteFile(dir_.File("opt.kest"),
            "syntax = \"kest3\";\npackage o;\nmessage O { optional int32 x = "
            "1; }\n");
  WriteFile(dir_.File("ed.kest"),
            "edition = \"2023\";\npackage e;\nmessage E { int32 x = 1; }\n");
  ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir_.File("orvane").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir_.File("orvane/kestrium").c_str(), 0777), 0);
  // Same content as ed.kest above; just the path differs, so the different outcome comes from the
  // exemption for that directory.
  WriteFile(dir_.File("orvane/kestrium/ed.kest"),
            "edition = \"2023\";\npackage e;\nmessage E { int32 x = 1; }\n");
  // The text ends in "--fake_out: " with nothing after the colon: the explanation is printed on
  // its own and the directive's error message is empty.
  const std::string editions_text =
      "ed.kest: is an editions file, but code generator --fake_out hasn't "
      "been updated to support editions yet.  Please ask the owner of this "
      "code generator to add support or switch back to kest2/kest3.\n\n"
      "See the editions overview in the kestrium documentation for more "
      "information.\n--fake_out: \n";
  // Each row sets what the generator claims, the input to use and the one message expected. The
  // rows with EDITION_UNKNOWN limits do not claim edition support and get no complaint about their
  // range.
  struct Case {
    uint64_t features;
    Edition minimum, maximum;
    bool null_extension;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {CodeGenerator::FEATURE_SUPPORTS_EDITIONS, EDITION_2023, EDITION_2024,
       false, {"$D/a.kest"},
       "Built-in generator --fake_out specifies a minimum edition 2023 which "
       "is not the kestc minimum KEST2.\n"},
      {CodeGenerator::FEATURE_SUPPORTS_EDITIONS, EDITION_KEST2, EDITION_2023,
       false, {"$D/a.kest"},
       "Built-in generator --fake_out specifies a maximum edition 2023 which "
       "is not the kestc maximum 2024.\n"},
      {0, EDITION_KEST2, EDITION_2024, true, {"$D/a.kest"},
       "Built-in generator --fake_out specifies an unknown feature "
       "extension.\n"},
      {0, EDITION_UNKNOWN, EDITION_UNKNOWN, false, {"$D/opt.kest"},
       "opt.kest: is a kest3 file that contains optional fields, but code "
       "generator --fake_out hasn't been updated to support optional fields "
       "in kest3. Please ask the owner of this code generator to support "
       "kest3 optional.\n--fake_out: \n"},
      {CodeGenerator::FEATURE_KEST3_OPTIONAL, EDITION_UNKNOWN, EDITION_UNKNOWN,
       false, {"$D/ed.kest"}, editions_text},
      // The generator itself runs once the checks pass; its error is
      // prefixed with the flag.
      {CodeGenerator::FEATURE_KEST3_OPTIONAL, EDITION_UNKNOWN, EDITION_UNKNOWN,
       false, {"--experimental_editions", "--fake_opt=fail", "$D/ed.kest"},
       "--fake_out: ed.kest: it broke\n"},
      // The runtime's own schemas are exempt from the edition checks.
      {CodeGenerator::FEATURE_KEST3_OPTIONAL, EDITION_UNKNOWN, EDITION_UNKNOWN,
       false, {"--fake_opt=fail", "$D/orvane/kestrium/ed.kest"},
       "--fake_out: orvane/kestrium/ed.kest: it broke\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    // The driver was given the address of generator_, so changing its members is enough and it
    // need not be registered again.
    generator_.features = c.features;
    generator_.minimum = c.minimum;
    generator_.maximum = c.maximum;
    // Removes the null entry of an earlier row, which would otherwise fail the rows after it with
    // the wrong message.
    generator_.extensions.clear();
    if (c.null_extension) generator_.extensions.push_back(nullptr);
    std::vector<std::string> args = c.args;
    args.push_back("-I$D");
    // The text before the colon is the parameter handed to the generator and the rest is the
    // output directory. With "--fake_opt=fail" the generator receives "p,fail".
    args.push_back("--fake_out=p:$D/out");
    RunResult result = Run(args);
    // The last two rows fail as well, but inside the generator. Its "it broke" message is the
    // proof that the checks let the file through.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
  // The directive's parameter, then the accumulated --fake_opt values.
  EXPECT_EQ(generator_.last_parameter, "p,fail");
}

TEST_F(RunTest, PluginFailuresAndSharedContexts) {
  ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0777), 0);
  WriteFile(dir_.File("ed.kest"),
            "edition = \"2023\";\npackage e;\nmessage E { int32 x = 1; }\n");
  // Gives the plug-in program a second file name. The row that passes this path without "NAME="
  // must be able to use it as --sym_out.
  ASSERT_EQ(symlink(KESTRIUM_TEST_PLUGIN, dir_.File("kestc-gen-sym").c_str()),
            0);
  // Two names for one program, so that two separate directives can produce a file of the same
  // name.
  const std::vector<std::string> plugins = {"--plugin=kestc-gen-test=$P",
                                            "--plugin=kestc-gen-again=$P",
                                            "-I$D"};
  // The plug-in takes its behaviour from its parameter: "error=boom" makes it report "boom", and
  // "features=1" leaves it without edition support. The last row names the same directory twice
  // and both plug-ins write a.test.txt, so the second write is refused.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--test_out=error=boom:$D/out", "$D/a.kest"},
       "--test_out: a.kest: boom\n"},
      // Options of the plug-in follow the directive's own parameter.
      {{"--test_out=features=0:$D/out", "--test_opt=error=late", "$D/a.kest"},
       "--test_out: a.kest: late\n"},
      {{"--test_out=features=1:$D/out", "$D/ed.kest"},
       "ed.kest: is an editions file, but code generator kestc-gen-test "
       "hasn't been updated to support editions yet.  Please ask the owner "
       "of this code generator to add support or switch back to "
       "kest2/kest3.\n\nSee the editions overview in the kestrium "
       "documentation for more information.\n--test_out: \n"},
      // A --plugin path without a name is named by its last component.
      {{"--plugin=$D/kestc-gen-sym", "--sym_out=error=x:$D/out", "$D/a.kest"},
       "--sym_out: a.kest: x\n"},
      // Two directives with one location share their files.
      {{"--test_out=$D/out", "--again_out=$D/out", "$D/a.kest"},
       "a.test.txt: Tried to write the same file twice.\n"},
  };
  for (const Case& c : cases) {
    // The shared flags come first, so a row may add a --plugin of its own.
    std::vector<std::string> args = plugins;
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(absl::StrJoin(args, " "));
    RunResult result = Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, Expand(c.err));
    // Nothing reaches the disk when a directive fails.
    EXPECT_FALSE(test::FileExists(dir_.File("out/a.test.txt")));
  }
}

TEST_F(RunTest, DirectivesShareLocationsAndWriteOnlyWhenAllSucceed) {
  ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0777), 0);
  // The part both runs share: one named plug-in, the import path and the input. Each run adds its
  // own directives.
  const std::vector<std::string> common = {"--plugin=kestc-gen-test=$P", "-I$D",
                                           "$D/a.kest"};
  // A built-in back end and a plug-in into one location (given without its
  // "/"), the plug-in's options after its directive's parameter.
  std::vector<std::string> args = common;
  // One directory is written without and one with a trailing slash, and both must mean the same
  // place. "dump=req" makes the plug-in write out the request it received, and with "no_default"
  // its usual a.test.txt is not produced.
  args.insert(args.end(), {"--fake_out=$D/out", "--test_out=dump=req:$D/out/",
                           "--test_opt=no_default", "--test_opt=x=1"});
  RunResult result = Run(args);
  // Asserted with the error text attached, because the file checks below mean nothing after a
  // failed run.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(test::FileExists(dir_.File("out/a.kest.fake")));
  EXPECT_FALSE(test::FileExists(dir_.File("out/a.test.txt")));
  // The request shows the final parameter: the directive's own part first, then the --test_opt
  // values in the order given, joined by commas.
  EXPECT_THAT(ReadFile(dir_.File("out/req")),
              HasSubstr("parameter: \"dump=req,no_default,x=1\""));

  // The second directive fails: the first one's files are not written.
  ASSERT_EQ(unlink(dir_.File("out/a.kest.fake").c_str()), 0);
  args = common;
  // The built-in generator comes first and succeeds, then the plug-in fails, so the absence of the
  // first one's file shows that writing waits for the last directive.
  args.insert(args.end(), {"--fake_out=$D/out", "--test_out=error=no:$D/out"});
  result = Run(args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "--test_out: a.kest: no\n");
  EXPECT_FALSE(test::FileExists(dir_.File("out/a.kest.fake")));
}

// ============================================================================
// Output of a run

TEST_F(RunTest, FreeFieldNumbers) {
  // M uses 1, 2 and 5, reserves 10 to 19 and gives 100 to max to extensions, which leaves 3-4, 6-9
  // and 20-99. Full reserves everything and so has no free range. Next takes 536870911, the
  // highest field number, so its range ends one below that instead of at INF.
  WriteFile(dir_.File("free.kest"), R"(syntax = "kest2";
package f;
message M {
  optional int32 a = 1;
  optional int32 b = 2;
  optional int32 e = 5;
  reserved 10 to 19;
  extensions 100 to max;
  message Inner {
    optional int32 x = 3;
    message Deepest {}
  }
  message Full { reserved 1 to max; }
}
message Next { optional int32 y = 536870911; }
)");
  RunResult result =
      Run({"-I$D", "--print_free_field_numbers", "$D/free.kest"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Nested messages are listed before the message that contains them: Deepest, Inner, Full and
  // then M.
  EXPECT_EQ(result.out, FreeLine("f.M.Inner.Deepest", " 1-INF") +
                            FreeLine("f.M.Inner", " 1-2 4-INF") +
                            FreeLine("f.M.Full", "") +
                            FreeLine("f.M", " 3-4 6-9 20-99") +
                            FreeLine("f.Next", " 1-536870910"));
}

TEST_F(RunTest, ErrorFormatsWarningsAndFatalWarnings) {
  WriteFile(dir_.File("bad.kest"),
            "syntax = \"kest3\";\npackage b;\nmessage B { int32 = 1; }\n");
  WriteFile(dir_.File("unused.kest"),
            "syntax = \"kest3\";\npackage u;\nimport \"a.kest\";\n"
            "message U {}\n");
  // No format is given, so this also shows that the gcc style is the default.
  RunResult gcc = Run({"-I$D", "--print_free_field_numbers", "$D/bad.kest"});
  EXPECT_EQ(gcc.status, 1);
  EXPECT_THAT(gcc.err, StartsWith(Expand("$D/bad.kest:3:19: ")));
  RunResult msvs = Run({"-I$D", "--error_format=msvs",
                        "--print_free_field_numbers", "$D/bad.kest"});
  EXPECT_EQ(msvs.status, 1);
  EXPECT_THAT(msvs.err,
              StartsWith(Expand("$D/bad.kest(3) : error in column=19: ")));
  // Skips the position in both texts and compares the remainder. "column=19: " is 11 characters
  // long and "3:19: " is 6, so what is left is the message itself, which must not depend on the
  // format.
  EXPECT_EQ(msvs.err.substr(msvs.err.find("column=19: ") + 11),
            gcc.err.substr(gcc.err.find("3:19: ") + 6));

  // An unused import of an input is a warning; it fails the run only with
  // --fatal_warnings. The error format is kept from the run before.
  RunResult warned =
      Run({"-I$D", "--print_free_field_numbers", "$D/unused.kest"});
  // The warning is printed, yet the run succeeds and the listing below is complete.
  EXPECT_EQ(warned.status, 0);
  EXPECT_THAT(warned.err,
              StartsWith(Expand("$D/unused.kest(3) : warning in column=1: ")));
  EXPECT_EQ(warned.out, FreeLine("u.U", " 1-INF"));
  // Puts the format back. The driver keeps it from run to run, and --version makes this a run that
  // needs no input.
  Run({"--error_format=gcc", "--version"});
  RunResult fatal = Run({"-I$D", "--fatal_warnings",
                         "--print_free_field_numbers", "$D/unused.kest"});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_THAT(fatal.err, StartsWith(Expand("$D/unused.kest:3:1: warning: ")));
  // With --fatal_warnings the run stops before the listing.
  EXPECT_EQ(fatal.out, "");
}

TEST_F(RunTest, RunsAgainInOneProcess) {
  // Includes --fatal_warnings on purpose: the flag is refused when passed twice, so the second use
  // of these arguments would fail if it outlived the first run.
  const std::vector<std::string> args = {"-I$D", "--fatal_warnings",
                                         "--print_free_field_numbers",
                                         "$D/a.kest"};
  RunResult first = Run(args);
  // A failing run in between, on a file that does not exist, must leave nothing behind that
  // affects the next one.
  RunResult failed = Run({"-I$D", "--print_free_field_numbers", "$D/no.kest"});
  RunResult again = Run(args);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  // The same arguments must give the same output, whatever happened in the run between them.
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(again.out, FreeLine("p.A", " 2-INF"));
  // Standard output is still usable by the program.
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

// ============================================================================
// The kestc program

TEST(KestcProgram, StatusesAndStreams) {
  // This test uses no fixture, so it needs its own scratch directory and schema, and it builds
  // paths directly instead of through placeholders.
  ScratchDir dir;
  WriteFile(dir.File("a.kest"),
            "syntax = \"kest3\";\npackage p;\nmessage A { int32 x = 1; }\n");
  // Standard output is compared by its start and standard error in full. Field order differs from
  // the tables above: the output comes before the error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err;
  } cases[] = {
      {{}, 0, "Usage: ", ""},
      {{"--help"}, 0, "Usage: ", ""},
      {{"--version"}, 0, "libkestc 33.0\n", ""},
      {{"--notices"}, 0, "kestc contains", ""},
      {{"--bogus=1"}, 1, "", "Unknown flag: --bogus\n"},
      {{"-I" + dir.path(), "--print_free_field_numbers", dir.File("a.kest")},
       0,
       FreeLine("p.A", " 2-INF"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    // The same two files serve all rows; O_TRUNC empties them at each start, so no text of an
    // earlier row remains.
    std::string out_path = dir.File("stdout");
    std::string err_path = dir.File("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its standard input the child sees the end of input at once and cannot wait
    // for a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn takes char* entries but does not change the strings, so casting const away is
    // harmless here.
    std::vector<char*> argv = {const_cast<char*>(KESTRIUM_KESTC)};
    for (const std::string& arg : c.args) {
      // Points into the strings of the table row, which outlive the spawn.
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // The new program finds the end of its arguments by this null pointer, so it has to be the
    // last entry.
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns the error number itself and 0 on success. KESTRIUM_KESTC is used as a
    // path, with no search through PATH, and the child gets the environment of the test.
    ASSERT_EQ(posix_spawn(&pid, KESTRIUM_KESTC, &actions, nullptr, argv.data(),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    int wait_status;
    // Waiting must come before the files are read, since the child may still be writing until it
    // exits.
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    // The exit status is meaningful only after a normal exit. A child killed by a signal fails the
    // test here.
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), c.status);
    std::string out = ReadFile(out_path);
    // As in the command-line table, an empty prefix means that there must be no output at all.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, StartsWith(c.out_prefix));
    }
    EXPECT_EQ(WithoutLogLines(ReadFile(err_path)), c.err);
  }
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
