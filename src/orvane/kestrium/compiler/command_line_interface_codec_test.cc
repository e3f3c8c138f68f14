// The driver's conversion modes, run on descriptors 0 and 1 redirected to
// files and pipes.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/subprocess_test_util.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/message.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// The conversion step with what --encode (`encode`), --decode or, with an
// empty `type`, --decode_raw set (command_line_interface_test.cc, where the
// driver's tester lives).
bool EncodeOrDecodeForTest(CommandLineInterface* cli,
                           const DescriptorPool* pool, bool encode,
                           const std::string& type, bool deterministic);

namespace {

using ::orvane::kestrium::compiler::test::CapturedStderr;
using ::orvane::kestrium::compiler::test::ReadFile;
using ::orvane::kestrium::compiler::test::ScratchDir;
using ::orvane::kestrium::compiler::test::WriteFile;
using ::testing::HasSubstr;

constexpr absl::string_view kSchema = R"(
  syntax = "kest2";
  package t;
  message Req {
    required int32 a = 1;
    optional int32 b = 2;
    optional Req child = 3;
    repeated int32 r = 4;
  }
  message WithMap {
    map<int32, string> m = 1;
  }
)";

// Puts `fd` on `target` for its lifetime and restores what was there.
class ScopedRedirect {
 public:
  ScopedRedirect(int fd, int target) : target_(target) {
    fflush(stdout);
    saved_ = dup(target);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(fd, target), target);
    close(fd);
  }
  ~ScopedRedirect() {
    fflush(stdout);
    dup2(saved_, target_);
    close(saved_);
  }
  ScopedRedirect(const ScopedRedirect&) = delete;
  ScopedRedirect& operator=(const ScopedRedirect&) = delete;

 private:
  int target_;
  int saved_ = -1;
};

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(pool_.BuildFile(::orvane::kestrium::test::ParseSchema(
                  "t.kest", kSchema)),
              nullptr);
  }

  struct Result {
    bool ok;
    std::string out;
    std::string err;
  };

  // Runs one conversion with `input` on descriptor 0 and a file on 1 (or
  // `out_fd` when given, which it takes over).
  Result Convert(bool encode, const std::string& type, absl::string_view input,
                 bool deterministic = false, int out_fd = -1) {
    return ConvertFrom(InputFd(input), encode, type, deterministic, out_fd);
  }

  Result ConvertFrom(int in_fd, bool encode, const std::string& type,
                     bool deterministic, int out_fd) {
    return WithStdio(in_fd, out_fd, [&] {
      return EncodeOrDecodeForTest(&cli_, &pool_, encode, type, deterministic);
    });
  }

  // Runs `body` with descriptor 0 on `in_fd` and 1 on `out_fd` (both taken
  // over), or on the file "out" when `out_fd` is negative, and collects
  // what it wrote.
  Result WithStdio(int in_fd, int out_fd, absl::FunctionRef<bool()> body) {
    const bool to_file = out_fd < 0;
    if (to_file) {
      out_fd = open(dir_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                    0644);
    }
    Result result;
    {
      CapturedStderr err;
      ScopedRedirect in(in_fd, STDIN_FILENO);
      ScopedRedirect out(out_fd, STDOUT_FILENO);
      result.ok = body();
      // Flushed, not closed: the run left both descriptors usable.
      EXPECT_TRUE(IsOpen(STDIN_FILENO));
      EXPECT_TRUE(IsOpen(STDOUT_FILENO));
      result.err = err.Text();
    }
    if (to_file) result.out = ReadFile(dir_.File("out"));
    return result;
  }

  int InputFd(absl::string_view input) {
    WriteFile(dir_.File("in"), input);
    return open(dir_.File("in").c_str(), O_RDONLY);
  }

  ScratchDir dir_;
  DescriptorPool pool_;
  CommandLineInterface cli_;
};

constexpr char kMissingA[] =
    "warning:  Input message is missing required fields:  a\n";

struct Case {
  const char* name;
  bool encode;
  const char* type;  // Empty: --decode_raw.
  std::string input;
  bool ok;
  std::string out;
  std::string err;  // Exact, or a part of it with `err_part`.
  bool err_part = false;
};

TEST_F(CodecTest, Conversions) {
  const Case cases[] = {
      {"encode", true, "t.Req", "a: 1 b: 150", true, "\x08\x01\x10\x96\x01",
       ""},
      {"encode nested", true, "t.Req", "a: 1 child { a: 2 }", true,
       std::string("\x08\x01\x1a\x02\x08\x02", 6), ""},
      {"decode", false, "t.Req", "\x08\x01\x10\x96\x01", true,
       "a: 1\nb: 150\n", ""},
      {"encode missing required", true, "t.Req", "b: 5", true, "\x10\x05",
       kMissingA},
      {"decode missing required", false, "t.Req", "\x10\x05", true, "b: 5\n",
       kMissingA},
      {"nested missing required", true, "t.Req", "a: 1 child { }", true,
       std::string("\x08\x01\x1a\x00", 4),
       "warning:  Input message is missing required fields:  child.a\n"},
      {"decode_raw", false, "", "\x08\x96\x01", true, "1: 150\n", ""},
      {"decode_raw nested", false, "", "\x1a\x02\x08\x02", true,
       "3 {\n  1: 2\n}\n", ""},
      // Empty input is an empty message; only the missing-field warning
      // shows that `a` is required.
      {"encode empty", true, "t.Req", "", true, "", kMissingA},
      {"decode empty", false, "t.Req", "", true, "", kMissingA},
      {"decode_raw empty", false, "", "", true, "", ""},
      {"encode unknown type", true, "t.Nope", "a: 1", false, "",
       "Type not defined: t.Nope\n"},
      {"decode unknown type", false, "Req", "", false, "",
       "Type not defined: Req\n"},
      {"bad text", true, "t.Req", "a: x", false, "",
       "Failed to parse input.\n", true},
      {"unknown field in text", true, "t.Req", "a: 1 zz: 2", false, "",
       "Failed to parse input.\n", true},
      {"truncated binary", false, "t.Req", "\x08", false, "",
       "Failed to parse input.\n"},
      {"truncated raw", false, "", "\x1a\x05\x08", false, "",
       "Failed to parse input.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Convert(c.encode, c.type, c.input);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.out, c.out);
    if (c.err_part) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(CodecTest, ParseErrorsAreReportedUnderInput) {
  Result r = Convert(true, "t.Req", "a: 1\nb: x");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.err, ::testing::StartsWith("input:2:4: "));
  EXPECT_THAT(r.err, ::testing::EndsWith("\nFailed to parse input.\n"));
}

TEST_F(CodecTest, EncodeNestingIsLimitedTo100) {
  auto nest = [](int depth) {
    std::string text = "a: 1 ";
    for (int i = 0; i < depth; ++i) absl::StrAppend(&text, "child { a: 1 ");
    for (int i = 0; i < depth; ++i) absl::StrAppend(&text, "} ");
    return text;
  };
  Result ok = Convert(true, "t.Req", nest(100));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.err, "");
  EXPECT_FALSE(ok.out.empty());

  Result deep = Convert(true, "t.Req", nest(101));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.out, "");
  EXPECT_THAT(deep.err,
              HasSubstr("Message is too deep, the parser exceeded the "
                        "configured recursion limit of 100.\n"
                        "Failed to parse input.\n"));
}

TEST_F(CodecTest, DeterministicOutputWritesMapEntriesInKeyOrder) {
  std::string text;
  std::map<int, std::string> entries;
  // Enough keys that the map's own order is unlikely to be key order.
  for (int key : {7, 3, 41, 0, 19, 5, 2, 33, 12, 28, 1, 9}) {
    absl::StrAppend(&text, "m { key: ", key, " value: \"v", key, "\" } ");
    entries[key] = absl::StrCat("v", key);
  }
  std::string sorted;
  for (const auto& [key, value] : entries) {
    std::string entry = absl::StrCat(std::string(1, '\x08'),
                                     std::string(1, static_cast<char>(key)),
                                     "\x12", std::string(1, static_cast<char>(value.size())),
                                     value);
    absl::StrAppend(&sorted, "\x0a",
                    std::string(1, static_cast<char>(entry.size())), entry);
  }

  Result deterministic = Convert(true, "t.WithMap", text, true);
  ASSERT_TRUE(deterministic.ok);
  EXPECT_EQ(deterministic.out, sorted);

  // Without the flag the entries follow the map: the same entries, in an
  // order that is not promised.
  Result plain = Convert(true, "t.WithMap", text, false);
  ASSERT_TRUE(plain.ok);
  ASSERT_EQ(plain.out.size(), sorted.size());
  Result back = Convert(false, "t.WithMap", plain.out);
  Result back_sorted = Convert(false, "t.WithMap", sorted);
  ASSERT_TRUE(back.ok);
  // The text printer prints map entries in key order.
  EXPECT_EQ(back.out, back_sorted.out);
}

TEST_F(CodecTest, FailedWritesAreIoErrors) {
  for (bool encode : {true, false}) {
    SCOPED_TRACE(encode ? "encode" : "decode");
    const char* input = encode ? "a: 1" : "\x08\x01";
    {
      SCOPED_TRACE("full disk");
      int full = open("/dev/full", O_WRONLY);
      ASSERT_GE(full, 0);
      Result r = Convert(encode, "t.Req", input, false, full);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.err, "output: I/O error.\n");
    }
    {
      SCOPED_TRACE("closed pipe");
      struct sigaction before;
      ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      close(fds[0]);
      // Without SIGPIPE ignored during the write, this would end the test.
      Result r = Convert(encode, "t.Req", input, false, fds[1]);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.err, "output: I/O error.\n");
      struct sigaction after;
      ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
      EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
  }
}

TEST_F(CodecTest, UnreadableInputIsAParseFailure) {
  // Reading a directory fails (EISDIR): not an empty message.
  int in_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(in_fd, 0);
  Result r = ConvertFrom(in_fd, false, "", false, -1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to parse input.\n");
}

TEST_F(CodecTest, OutputOfALargeMessageGoesThroughAPipe) {
  // More than a pipe holds: the reader drains it while the driver writes.
  std::string text = "a: 1 ";
  for (int i = 0; i < 40000; ++i) absl::StrAppend(&text, "r: ", i, " ");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
  });
  Result r = Convert(true, "t.Req", text, false, fds[1]);
  // The redirection is undone: no write end is left open.
  reader.join();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_GT(received.size(), 65536u);
  Result back = Convert(false, "t.Req", received);
  EXPECT_TRUE(back.ok);
  EXPECT_THAT(back.out, HasSubstr("r: 39999\n"));
}

// The same through the command line, as kestc runs it.
class CodecRunTest : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    WriteFile(dir_.File("t.kest"), kSchema);
  }

  // kestc ARGS..., where "SCHEMA" stands for the schema file and "-I" for
  // the scratch directory as import path.
  Result Run(std::vector<std::string> args, absl::string_view input,
             int out_fd = -1) {
    std::vector<std::string> argv = {"kestc"};
    for (const std::string& arg : args) {
      if (arg == "SCHEMA") {
        argv.push_back(dir_.File("t.kest"));
      } else if (arg == "-I") {
        argv.push_back(absl::StrCat("-I", dir_.path()));
      } else {
        argv.push_back(absl::StrReplaceAll(arg, {{"DIR", dir_.path()}}));
      }
    }
    std::vector<const char*> raw;
    for (const std::string& arg : argv) raw.push_back(arg.c_str());
    return WithStdio(InputFd(input), out_fd, [&] {
      int status = cli_.Run(static_cast<int>(raw.size()), raw.data());
      EXPECT_TRUE(status == 0 || status == 1) << status;
      return status == 0;
    });
  }
};

TEST_F(CodecRunTest, Modes) {
  struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool ok;
    std::string out;
    std::string err;
  };
  const RunCase cases[] = {
      {"encode", {"-I", "--encode=t.Req", "SCHEMA"}, "a: 1 b: 150", true,
       "\x08\x01\x10\x96\x01", ""},
      {"decode", {"-I", "--decode=t.Req", "SCHEMA"}, "\x08\x01\x10\x96\x01",
       true, "a: 1\nb: 150\n", ""},
      {"decode_raw", {"--decode_raw"}, "\x08\x96\x01", true, "1: 150\n", ""},
      {"missing required", {"-I", "--encode", "t.Req", "SCHEMA"}, "b: 5", true,
       "\x10\x05", kMissingA},
      {"unknown type", {"-I", "--decode=t.Nope", "SCHEMA"}, "", false, "",
       "Type not defined: t.Nope\n"},
      {"bad text", {"-I", "--encode=t.Req", "SCHEMA"}, "a: 1\n}", false, "",
       "input:2:1: Expected identifier, got: }\nFailed to parse input.\n"},
      {"bad binary", {"--decode_raw"}, "\x0a\x05", false, "",
       "Failed to parse input.\n"},
      {"empty encode", {"-I", "--encode=t.WithMap", "SCHEMA"}, "", true, "",
       ""},
      {"empty decode", {"-I", "--decode=t.WithMap", "SCHEMA"}, "", true, "",
       ""},
      {"deterministic map",
       {"-I", "--encode=t.WithMap", "--deterministic_output", "SCHEMA"},
       "m { key: 2 value: \"b\" } m { key: 1 value: \"a\" }", true,
       "\x0a\x05\x08\x01\x12\x01\x61\x0a\x05\x08\x02\x12\x01\x62", ""},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.args, c.input);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CodecRunTest, DecodesWithADescriptorSet) {
  Result set = Run({"-I", "--descriptor_set_out=DIR/t.kestset", "SCHEMA"}, "");
  ASSERT_TRUE(set.ok) << set.err;
  Result r = Run({"--descriptor_set_in=DIR/t.kestset", "--decode=t.Req",
                  "t.kest"},
                 "\x08\x07");
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "a: 7\n");
}

TEST_F(CodecRunTest, FailedOutputFailsTheRun) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Result r = Run({"--decode_raw"}, "\x08\x96\x01", full);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "output: I/O error.\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  r = Run({"-I", "--encode=t.Req", "SCHEMA"}, "a: 1", fds[1]);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "output: I/O error.\n");
}

TEST_F(CodecRunTest, RunsTwiceOnTheSameStandardStreams) {
  // One redirection for both runs: the first must leave descriptors 0 and
  // 1 open for the second, and 1 open for what the process writes after.
  WriteFile(dir_.File("in"), std::string("\x08\x96\x01\x10\x01", 5));
  int in_fd = open(dir_.File("in").c_str(), O_RDONLY);
  const char* const raw_argv[] = {"kestc", "--decode_raw"};
  const std::string schema = dir_.File("t.kest");
  const std::string include = absl::StrCat("-I", dir_.path());
  const char* const encode_argv[] = {"kestc", include.c_str(),
                                     "--encode=t.Req", schema.c_str()};
  Result r = WithStdio(in_fd, -1, [&] {
    // The first run reads all of the input; the second finds it at its end
    // and encodes an empty message (with the missing-field warning).
    bool ok = cli_.Run(2, raw_argv) == 0;
    ok = cli_.Run(4, encode_argv) == 0 && ok;
    ok = write(STDOUT_FILENO, "after", 5) == 5 && ok;
    return ok;
  });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "1: 150\n2: 1\nafter");
  EXPECT_EQ(r.err, kMissingA);
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
