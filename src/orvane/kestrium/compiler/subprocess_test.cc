#include "orvane/kestrium/compiler/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/subprocess_test_util.h"
#include "orvane/kestrium/descriptor.ks.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using ::orvane::kestrium::compiler::test::CapturedStderr;
using ::orvane::kestrium::compiler::test::FileExists;
using ::orvane::kestrium::compiler::test::ScopedEnv;
using ::orvane::kestrium::compiler::test::ScratchDir;
using ::orvane::kestrium::compiler::test::WriteFile;
using ::orvane::kestrium::compiler::test::WriteScript;
using ::testing::HasSubstr;

constexpr char kNotFoundTail[] =
    ": program not found or is not executable\n"
    "Please specify a program using absolute path or make sure the program "
    "is available in your PATH system variable\n";

// Any message will do as request and response; a file description with a
// long name makes large ones.
FileDescriptorKest MessageOfSize(size_t name_size) {
  FileDescriptorKest message;
  message.set_name(std::string(name_size, 'n'));
  message.set_package("pkg");
  return message;
}

struct RunResult {
  bool ok;
  std::string error;
  FileDescriptorKest output;
};

RunResult RunChild(const std::string& program, Subprocess::SearchMode mode,
              const FileDescriptorKest& input) {
  RunResult result;
  Subprocess child;
  child.Start(program, mode);
  result.ok = child.Communicate(input, &result.output, &result.error);
  return result;
}

// Every way a child can end.
TEST(SubprocessTest, Outcomes) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* body;
    size_t request_size;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"echo", "exec cat", 100, true, ""},
      {"status", "cat >/dev/null; exit 3", 100, false,
       "Plugin failed with status code 3."},
      {"signal", "kill -9 $$", 100, false, "Plugin killed by signal 9."},
      {"garbage", "cat >/dev/null; printf '\\377\\001'", 100, false,
       "Plugin output is unparseable: \\377\\001"},
      // Exits without reading a request larger than a pipe holds: the
      // broken pipe ends the writing, the empty answer is a valid message.
      {"no_reading", "exit 0", 1 << 20, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = WriteScript(dir, c.name, c.body);
    FileDescriptorKest request = MessageOfSize(c.request_size);
    RunResult result = RunChild(program, Subprocess::ExactPath, request);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.error, c.error);
    if (c.ok && std::string(c.name) == "echo") {
      EXPECT_EQ(result.output.SerializeAsString(), request.SerializeAsString());
    }
  }
}

TEST(SubprocessTest, MissingProgramPrintsTheNotFoundLinesAndFails) {
  ScratchDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  for (auto [program, mode] :
       {std::pair<std::string, Subprocess::SearchMode>{
            dir.File("absent"), Subprocess::ExactPath},
        {"kestc-gen-absent", Subprocess::PathLookup},
        // A file that is there but not executable is not run either.
        {"not_executable", Subprocess::PathLookup}}) {
    SCOPED_TRACE(program);
    WriteFile(dir.File("not_executable"), "#!/bin/sh\nexit 0\n");
    CapturedStderr captured;
    RunResult result = RunChild(program, mode, MessageOfSize(10));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Plugin failed with status code 1.");
    EXPECT_EQ(captured.Text(), program + kNotFoundTail);
  }
}

// A plug-in may answer in full before it reads anything; both sides are
// larger than a pipe buffers, so writing and reading must interleave.
TEST(SubprocessTest, LargeAnswerBeforeLargeRequest) {
  ScratchDir dir;
  FileDescriptorKest answer = MessageOfSize(4 << 20);
  WriteFile(dir.File("answer"), answer.SerializeAsString());
  std::string program = WriteScript(
      dir, "answer_first",
      absl::StrCat("cat '", dir.File("answer"), "'; cat > '",
                   dir.File("request"), "'"));
  FileDescriptorKest request = MessageOfSize(3 << 20);
  RunResult result = RunChild(program, Subprocess::ExactPath, request);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.output.name().size(), answer.name().size());
  EXPECT_EQ(test::ReadFile(dir.File("request")), request.SerializeAsString());
}

// PATH entries that are empty, "." or relative name the working directory:
// a program planted there is never run.
TEST(SubprocessTest, PathLookupSearchesOnlyAbsoluteEntries) {
  ScratchDir dir;
  ScratchDir bin;
  std::string marker = dir.File("planted_ran");
  WriteScript(dir, "kestc-gen-tool", absl::StrCat(": > '", marker, "'"));
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  WriteScript(dir, "sub/kestc-gen-tool", absl::StrCat(": > '", marker, "'"));

  std::string old_cwd(4096, '\0');
  ASSERT_NE(getcwd(&old_cwd[0], old_cwd.size()), nullptr);
  old_cwd.resize(strlen(old_cwd.c_str()));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  for (const char* path : std::vector<const char*>{".", "", ":", "sub", "./sub:.:", nullptr}) {
    SCOPED_TRACE(path == nullptr ? "(unset)" : path);
    ScopedEnv env("PATH", path);
    CapturedStderr captured;
    RunResult result =
        RunChild("kestc-gen-tool", Subprocess::PathLookup, MessageOfSize(10));
    EXPECT_EQ(result.error, "Plugin failed with status code 1.");
    EXPECT_THAT(captured.Text(), HasSubstr(kNotFoundTail));
    EXPECT_FALSE(FileExists(marker));
  }

  // The first absolute entry that holds an executable file wins, even after
  // skipped ones.
  WriteScript(bin, "kestc-gen-tool", "exec /bin/cat");
  std::string path = absl::StrCat(".:sub::/nonexistent:", bin.path(), ":",
                                  dir.path());
  ScopedEnv env("PATH", path.c_str());
  RunResult result =
      RunChild("kestc-gen-tool", Subprocess::PathLookup, MessageOfSize(10));
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_FALSE(FileExists(marker));
  // A name with a "/" is a path, which only ExactPath runs.
  CapturedStderr captured;
  result = RunChild("sub/kestc-gen-tool", Subprocess::PathLookup, MessageOfSize(10));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(FileExists(marker));

  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
}

// Descriptors at or above FD_SETSIZE are fine: waiting uses poll.
TEST(SubprocessTest, DescriptorsAboveFdSetSize) {
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlim_t wanted = FD_SETSIZE + 64;
  if (old_limit.rlim_max != RLIM_INFINITY && old_limit.rlim_max < wanted) {
    GTEST_SKIP() << "the hard descriptor limit is below FD_SETSIZE";
  }
  struct rlimit raised = old_limit;
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < wanted) {
    raised.rlim_cur = wanted;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  // Fill every descriptor below FD_SETSIZE, so the pipes land above it.
  std::vector<int> fillers;
  while (true) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    fillers.push_back(fd);
    if (fd >= FD_SETSIZE) break;
  }

  ScratchDir dir;
  std::string program = WriteScript(dir, "echo", "exec cat");
  FileDescriptorKest request = MessageOfSize(200000);
  RunResult result = RunChild(program, Subprocess::ExactPath, request);

  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.output.name(), request.name());
}

// A host that closed its standard input and output gets pipe ends at 0 and
// 1; the child still receives the request on its standard input and
// answers on its standard output.
TEST(SubprocessTest, HostWithoutStandardInputAndOutput) {
  ScratchDir dir;
  std::string program = WriteScript(dir, "echo", "exec cat");
  FileDescriptorKest request = MessageOfSize(100000);

  int saved_in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  RunResult result = RunChild(program, Subprocess::ExactPath, request);
  // Both standard descriptors are free again once the child is done.
  int next = open("/dev/null", O_RDONLY);
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);
  if (next > STDOUT_FILENO) close(next);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.output.name(), request.name());
  EXPECT_EQ(next, STDIN_FILENO);
}

// Running out of descriptors is an error of the run, not an abort.
TEST(SubprocessTest, NoDescriptorsLeft) {
  ScratchDir dir;
  std::string program = WriteScript(dir, "echo", "exec cat");

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit lowered = old_limit;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  // Leave room for the first pipe only, so the second one fails.
  for (int i = 0; i < 2 && !fillers.empty(); ++i) {
    close(fillers.back());
    fillers.pop_back();
  }

  Subprocess child;
  bool started = child.Start(program, Subprocess::ExactPath);
  FileDescriptorKest output;
  std::string error;
  bool ok = child.Communicate(MessageOfSize(10), &output, &error);

  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_FALSE(started);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, absl::StrCat("pipe: ", strerror(EMFILE)));
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
