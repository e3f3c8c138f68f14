/*
 * Compares and formats packed version numbers, and keeps the list of clean-up callbacks that run
 * at shutdown. Plain functions and functions with an argument share one list of function and
 * argument pairs, guarded by a mutex. Shutdown detaches that list under the lock and then runs it
 * unlocked, newest first.
 */
#include "orvane/kestrium/stubs/common.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

using ShutdownCallback = std::pair<void (*)(const void*), const void*>;

// Constant-initialized, so it is usable even when static initializers of other source files
// register callbacks before this one's have run.
ABSL_CONST_INIT absl::Mutex shutdown_mu(absl::kConstInit);
// Created on first registration; null again once the callbacks have run.
std::vector<ShutdownCallback>* shutdown_callbacks
    ABSL_GUARDED_BY(shutdown_mu) = nullptr;
bool shutdown_done ABSL_GUARDED_BY(shutdown_mu) = false;

// Undoes the cast made in `OnShutdown`: the argument is itself the function to call.
void RunPlainFunction(const void* func) {
  reinterpret_cast<void (*)()>(const_cast<void*>(func))();
}

}  // namespace

int LinkedVersion() { return KESTRIUM_VERSION; }

void VerifyVersion(int header_version, const char* file_name) {
  if (header_version == KESTRIUM_VERSION) return;
  KESTRIUM_LOG(FATAL)
      << "This program was compiled with Kestrium C++ version "
      << VersionString(header_version) << ", but the linked version is "
      << VersionString(KESTRIUM_VERSION)
      << ".  Please update your library.  If you compiled the program "
         "yourself, make sure thatyour headers are from the same version of "
         "Kestrium as your link-time library.  (Version verification failed "
         "in \""
      << file_name << "\".)";
}

// For 6033002: the division gives major 6, 6033 % 1000 gives minor 33, and the remainder gives
// patch 2.
std::string VersionString(int version) {
  int major = version / 1000000;
  int minor = (version / 1000) % 1000;
  int patch = version % 1000;
  return absl::StrFormat("%d.%d.%d", major, minor, patch);
}

std::string KestcVersionString(int version) {
  int minor = (version / 1000) % 1000;
  int patch = version % 1000;
  return absl::StrFormat("%d.%d", minor, patch);
}

void OnShutdownRun(void (*func)(const void*), const void* arg) {
  absl::MutexLock lock(&shutdown_mu);
  if (shutdown_callbacks == nullptr) {
    shutdown_callbacks = new std::vector<ShutdownCallback>();
  }
  shutdown_callbacks->emplace_back(func, arg);
}

void OnShutdown(void (*func)()) {
  OnShutdownRun(RunPlainFunction, reinterpret_cast<const void*>(func));
}

}  // namespace internal

void ShutdownKestriumLibrary() {
  std::vector<internal::ShutdownCallback>* callbacks;
  {
    absl::MutexLock lock(&internal::shutdown_mu);
    // A second caller returns at once, even if the first is still running callbacks.
    if (internal::shutdown_done) return;
    internal::shutdown_done = true;
    callbacks = internal::shutdown_callbacks;
    internal::shutdown_callbacks = nullptr;
  }
  if (callbacks == nullptr) return;
  // Run outside the lock: a callback may itself register or log.
  std::reverse(callbacks->begin(), callbacks->end());
  // Newest first, so an object is freed before those registered earlier, which it may depend on.
  for (const internal::ShutdownCallback& cb : *callbacks) cb.first(cb.second);
  delete callbacks;
}

}  // namespace kestrium
}  // namespace orvane
