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

#include "absl/strings/str_cat.h"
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
    WriteFile(dir_.File("in"), input);
    int in_fd = open(dir_.File("in").c_str(), O_RDONLY);
    return ConvertFrom(in_fd, encode, type, deterministic, out_fd);
  }

  Result ConvertFrom(int in_fd, bool encode, const std::string& type,
                     bool deterministic, int out_fd) {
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
      result.ok =
          EncodeOrDecodeForTest(&cli_, &pool_, encode, type, deterministic);
      // Flushed, not closed: the run left both descriptors usable.
      EXPECT_TRUE(IsOpen(STDIN_FILENO));
      EXPECT_TRUE(IsOpen(STDOUT_FILENO));
      result.err = err.Text();
    }
    if (to_file) result.out = ReadFile(dir_.File("out"));
    return result;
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

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
