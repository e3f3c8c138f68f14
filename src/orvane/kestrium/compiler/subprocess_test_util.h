// Helpers for tests that run child processes: a scratch directory, small
// shell programs written into it, and capture of standard error.

#ifndef ORVANE_KESTRIUM_COMPILER_SUBPROCESS_TEST_UTIL_H_
#define ORVANE_KESTRIUM_COMPILER_SUBPROCESS_TEST_UTIL_H_

#include <string>

#include "absl/strings/string_view.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace test {

// A fresh directory under the test's temporary directory, removed with
// everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Absolute path, without a trailing "/".
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(absl::string_view name) const;

 private:
  std::string path_;
};

// Writes `content` to `path`; fails the current test when it cannot.
void WriteFile(const std::string& path, absl::string_view content);
// The content of `path`, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Writes an executable "/bin/sh" script with `body` into `dir` and returns
// its path.
std::string WriteScript(const ScratchDir& dir, absl::string_view name,
                        absl::string_view body);

// The path by which a child process starts `program`, a program of this
// build: the program itself, or, when the tests run under an emulator (the
// build's binary format is not the host's, so the host cannot execute it),
// a shell script in `dir` that starts it through the emulator.
std::string RunnablePath(const ScratchDir& dir, const std::string& program);

// Sets (or, with `unset`, removes) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_;
  std::string old_value_;
};

// Sends descriptor 2 (of this process and of children started meanwhile) to
// a file for its lifetime; `Text` returns what was written so far.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string Text() const;

 private:
  ScratchDir dir_;
  int saved_ = -1;
};

}  // namespace test
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_SUBPROCESS_TEST_UTIL_H_
