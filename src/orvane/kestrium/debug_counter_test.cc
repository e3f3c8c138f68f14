/*
 * Checks the assumption message and the counter report in death tests, which run the code in a
 * child process and match its exit and standard error.
 */
#include "orvane/kestrium/debug_counter.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

TEST(AssumptionDeathTest, NamesFileLineAndCondition) {
  EXPECT_DEATH(kestrium_assumption_failed("size > 0", "parse.cc", 42),
               "^parse\\.cc: 42: Assumption failed: 'size > 0'\n");
#ifndef NDEBUG
  // With NDEBUG a false condition is undefined behaviour, so this death is expected in debug
  // builds alone.
  int size = 0;
  EXPECT_DEATH(KESTRIUM_ASSUME(size > 0), "Assumption failed: 'size > 0'");
#endif
}

TEST(DebugCounterDeathTest, PrintsEveryCategoryAtExit) {
  // The counters are constructed inside the child, so std::exit there prints them. Fast is 1 + 1 =
  // 2 of 8, or 25.00%; Sizes has no Total and prints no percentages.
  EXPECT_EXIT(
      {
        static RealDebugCounter total("Fields.Total");
        static RealDebugCounter fast("Fields.Fast");
        static RealDebugCounter fast_again("Fields.Fast");  // summed
        static RealDebugCounter size_1("Sizes.1");
        static RealDebugCounter size_12("Sizes.12");
        for (int i = 0; i < 8; ++i) total.Inc();
        fast.Inc();
        fast_again.Inc();
        size_1.Inc();
        for (int i = 0; i < 3; ++i) size_12.Inc();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Kestrium debug counters:\n"
      "  Fields      :\n"
      "    Fast      :          2 \\(25\\.00%\\)\n"
      "    Total     :          8 \\(100\\.00%\\)\n"
      "  Sizes       :\n"
      "            1 :          1\n"
      "           12 :          3\n$");
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
