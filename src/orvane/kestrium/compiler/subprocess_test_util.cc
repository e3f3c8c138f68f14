/*
 * Provides the files, scripts, environment changes and stderr redirection that child-process tests
 * rely on. Scripts are plain files written into a scratch directory and then made executable, and
 * a capture keeps its file in a scratch directory of its own. The environment and descriptor 2
 * belong to the whole process, so overlapping guards must be destroyed in reverse order to bring
 * back the original state.
 */
#include "orvane/kestrium/compiler/subprocess_test_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace test {
namespace {

// A nonzero result from `remove` stops the nftw walk, leaving the remaining entries in place.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = absl::StrCat(::testing::TempDir(), "kestcXXXXXX");
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  char* real = realpath(pattern.c_str(), nullptr);
  path_ = real != nullptr ? real : pattern;
  free(real);
}

ScratchDir::~ScratchDir() {
  // FTW_DEPTH visits contents before their directory, which `remove` can delete only when empty;
  // FTW_PHYS keeps the walk from following symbolic links out of the tree.
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::File(absl::string_view name) const {
  return absl::StrCat(path_, "/", name);
}

void WriteFile(const std::string& path, absl::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check below also catches late write errors.
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string WriteScript(const ScratchDir& dir, absl::string_view name,
                        absl::string_view body) {
  std::string path = dir.File(name);
  WriteFile(path, absl::StrCat("#!/bin/sh\n", body, "\n"));
  EXPECT_EQ(chmod(path.c_str(), 0755), 0);
  return path;
}

std::string RunnablePath(const ScratchDir& dir, const std::string& program) {
#ifdef KESTRIUM_TEST_EMULATOR
  // Without a "/", rfind gives npos and npos + 1 wraps to 0, keeping the whole name.
  const std::string name = program.substr(program.rfind('/') + 1);
  return WriteScript(dir, absl::StrCat(name, ".emulated"),
                     absl::StrCat("exec ", KESTRIUM_TEST_EMULATOR, " '",
                                  program, "' \"$@\""));
#else
  (void)dir;
  return program;
#endif
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_value_ = old != nullptr;
  // Copied because the setenv or unsetenv below may invalidate `old`.
  if (had_value_) old_value_ = old;
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

CapturedStderr::CapturedStderr() {
  // Text buffered earlier must reach the old destination, not the capture file.
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  int fd = open(dir_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                0644);
  EXPECT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

CapturedStderr::~CapturedStderr() {
  fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
}

std::string CapturedStderr::Text() const {
  fflush(stderr);
  return ReadFile(dir_.File("stderr"));
}

}  // namespace test
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
