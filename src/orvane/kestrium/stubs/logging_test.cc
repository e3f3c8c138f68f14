/*
 * Exercises the logging macros from the log statement to its output. The non-fatal cases install a
 * ScopedLogCapture, log, and compare what it recorded. Cases that abort run as death tests, where
 * the child's standard error is matched against a regular expression.
 */
#include "orvane/kestrium/stubs/logging.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(LoggingTest, CaptureRecordsSeverityFileLineAndText) {
  ScopedLogCapture capture;
  // The ERROR statement must stay directly below, since it is expected to report the line after
  // this one.
  int line = __LINE__ + 1;
  KESTRIUM_LOG(ERROR) << "value " << 42;
  KESTRIUM_LOG(WARNING) << "careful";
  KESTRIUM_LOG(INFO) << "fyi";
  std::vector<ScopedLogCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].severity, LogSeverity::kError);
  EXPECT_EQ(entries[0].message, "value 42");
  EXPECT_EQ(entries[0].line, line);
  EXPECT_EQ(entries[0].file, "stubs/logging_test.cc");
  EXPECT_EQ(entries[1].severity, LogSeverity::kWarning);
  EXPECT_EQ(entries[2].severity, LogSeverity::kInfo);
}

TEST(LoggingTest, LogIfEvaluatesStreamOnlyWhenTrue) {
  ScopedLogCapture capture;
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // The operand has a side effect, so the count shows that a false condition skips the stream
  // expression; the message "1" comes from the second statement.
  KESTRIUM_LOG_IF(ERROR, false) << count();
  KESTRIUM_LOG_IF(ERROR, true) << count();
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(capture.messages(), ElementsAre("1"));
}

TEST(LoggingTest, MacrosAreSingleStatements) {
  ScopedLogCapture capture;
  bool flag = false;
  // A dangling else must bind to the caller's if, not inside a macro.
  if (flag)
    KESTRIUM_LOG_IF(ERROR, true) << "wrong";
  else
    KESTRIUM_LOG(ERROR) << "right";
  if (flag)
    KESTRIUM_CHECK(true);
  else
    KESTRIUM_LOG(ERROR) << "also right";
  EXPECT_THAT(capture.messages(), ElementsAre("right", "also right"));
}

TEST(LoggingTest, RateLimitedForms) {
  ScopedLogCapture capture;
  for (int i = 0; i < 10; ++i) {
    // The static limiter belongs to this one macro use, so the three loops do not share counts.
    // Here i = 0, 4 and 8 pass.
    KESTRIUM_LOG_EVERY_N(ERROR, 4) << "every4 " << i;
  }
  for (int i = 0; i < 10; ++i) {
    KESTRIUM_LOG_FIRST_N(ERROR, 2) << "first2 " << i;
  }
  for (int i = 0; i < 10; ++i) {
    // The loop ends long before 3600 seconds are over, so just the first call logs.
    KESTRIUM_LOG_EVERY_N_SEC(ERROR, 3600) << "hourly " << i;
  }
  EXPECT_THAT(capture.messages(),
              ElementsAre("every4 0", "every4 4", "every4 8", "first2 0",
                          "first2 1", "hourly 0"));
}

TEST(LoggingTest, ConcurrentLinesAreAllDelivered) {
  ScopedLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) KESTRIUM_LOG(INFO) << "t" << t << " " << i;
    });
  }
  // Joining first ensures that the 4 * 100 lines have been sent before they are counted.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(capture.messages().size(), 400u);
}

TEST(LoggingTest, PassingChecksDoNotLog) {
  ScopedLogCapture capture;
  int n = 3;
  KESTRIUM_CHECK(n == 3) << "unused";
  KESTRIUM_CHECK_EQ(n, 3);
  KESTRIUM_CHECK_NE(n, 4);
  KESTRIUM_CHECK_LT(n, 4);
  KESTRIUM_CHECK_LE(n, 3);
  KESTRIUM_CHECK_GT(n, 2);
  KESTRIUM_CHECK_GE(n, 3);
  KESTRIUM_DCHECK(n == 3);
  KESTRIUM_DCHECK_EQ(n, 3);
  EXPECT_TRUE(capture.messages().empty());
}

using LoggingDeathTest = ::testing::Test;

TEST(LoggingDeathTest, FailedCheckNamesConditionFileAndLine) {
  int count = -1;
  // The pattern has a newline right after the condition, so a check without detail must add no
  // trailing blank.
  EXPECT_DEATH(KESTRIUM_CHECK(count >= 0),
               "\\[kestrium FATAL stubs/logging_test.cc:[0-9]+\\] "
               "Check failed: count >= 0\n");
  EXPECT_DEATH(KESTRIUM_CHECK(count >= 0) << "while reading",
               "Check failed: count >= 0 while reading");
}

TEST(LoggingDeathTest, FailedComparisonPrintsBothValues) {
  int a = 1, b = 2;
  EXPECT_DEATH(KESTRIUM_CHECK_EQ(a, b), "Check failed: a == b \\(1 vs. 2\\)");
  const char* p = nullptr;
  // The null char pointer is streamed as const void*, which libstdc++ prints as 0, while the
  // literal has type std::nullptr_t and prints as its name.
  EXPECT_DEATH(KESTRIUM_CHECK_NE(p, nullptr),
               "Check failed: p != nullptr \\(0 vs. nullptr\\)");
}

TEST(LoggingDeathTest, FatalAbortsEvenWhileCaptured) {
  // The capture keeps lesser severities off standard error, but Emit writes fatal lines there
  // regardless, and that is what the pattern sees.
  EXPECT_DEATH(
      {
        ScopedLogCapture capture;
        KESTRIUM_LOG(FATAL) << "the end";
      },
      "FATAL .*\\] the end");
}

#ifndef NDEBUG
// With NDEBUG defined the check is not evaluated and DFATAL becomes ERROR, so neither statement
// would abort.
TEST(LoggingDeathTest, DebugChecksAndDfatalAbortInDebugBuilds) {
  EXPECT_DEATH(KESTRIUM_DCHECK_GT(1, 2), "Check failed: 1 > 2");
  EXPECT_DEATH(KESTRIUM_LOG(DFATAL) << "debug only", "debug only");
}
#endif

}  // namespace
}  // namespace kestrium
}  // namespace orvane
