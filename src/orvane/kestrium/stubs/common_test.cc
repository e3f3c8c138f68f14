/*
 * Tests version formatting, the check that headers and linked library agree, and library shutdown.
 * The formatting cases compare return values, while a version mismatch and the shutdown sequence
 * end the process and therefore run as death tests. The shutdown callbacks share the global vector
 * order, which ShutdownLifeCycle must allocate before it shuts the library down.
 */
#include "orvane/kestrium/stubs/common.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/runtime_version.h"

namespace orvane {
namespace kestrium {
namespace {

TEST(VersionTest, Strings) {
  // The number packs major * 1000000 + minor * 1000 + micro, so 6033000 splits into 6, 33 and 0;
  // KestcVersionString leaves out the major part.
  EXPECT_EQ(internal::VersionString(6033000), "6.33.0");
  EXPECT_EQ(internal::VersionString(3021012), "3.21.12");
  EXPECT_EQ(internal::KestcVersionString(6033000), "33.0");
  EXPECT_EQ(internal::KestcVersionString(6034002), "34.2");
  EXPECT_EQ(internal::LinkedVersion(), KESTRIUM_VERSION);
  EXPECT_EQ(KESTRIUM_VERSION, 6033000);
}

TEST(VersionTest, MatchingVersionPasses) {
  internal::VerifyVersion(KESTRIUM_VERSION, "here.cc");
}

TEST(VersionDeathTest, MismatchPrintsTheWholeMessage) {
  EXPECT_DEATH(
      internal::VerifyVersion(6032001, "foo.ks.cc"),
      "This program was compiled with Kestrium C\\+\\+ version 6\\.32\\.1, "
      "but the linked version is 6\\.33\\.0\\.  Please update your library\\.  "
      "If you compiled the program yourself, make sure thatyour headers are "
      "from the same version of Kestrium as your link-time library\\.  "
      "\\(Version verification failed in \"foo\\.ks\\.cc\"\\.\\)");
}

std::vector<int>* order = nullptr;
void RecordOne() { order->push_back(1); }
void RecordArg(const void* arg) {
  order->push_back(*static_cast<const int*>(arg));
}

// Registers three callbacks and a deletion, shuts down twice and exits 0 if
// the callbacks ran exactly once, newest first.
void ShutdownLifeCycle() {
  order = new std::vector<int>();
  static const int kTwo = 2;
  static const int kThree = 3;
  internal::OnShutdown(&RecordOne);
  internal::OnShutdownRun(&RecordArg, &kTwo);
  internal::OnShutdownRun(&RecordArg, &kThree);
  internal::OnShutdownDelete(new std::string("freed at shutdown"));
  ShutdownKestriumLibrary();
  ShutdownKestriumLibrary();
  // Registration order was 1, 2, 3, so newest first gives {3, 2, 1}; callbacks running again on
  // the second shutdown would append more entries and yield exit code 1.
  std::_Exit(*order == std::vector<int>({3, 2, 1}) ? 0 : 1);
}

// Shutdown is once per process, so the life cycle runs in a child process.
TEST(ShutdownDeathTest, CallbacksRunOnceNewestFirst) {
  EXPECT_EXIT(ShutdownLifeCycle(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
