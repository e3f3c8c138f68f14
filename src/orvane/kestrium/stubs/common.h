// Process-level services of the kestrium runtime: the version check and the
// shutdown registry.
//
// Version check. Versions are numbered major * 1000000 + minor * 1000 + patch
// (see "orvane/kestrium/runtime_version.h"). A program built against the
// runtime may call
//
//   orvane::kestrium::internal::VerifyVersion(KESTRIUM_VERSION, __FILE__);
//
// at start-up; any other version than the linked library's is fatal.
//
// Shutdown. The runtime allocates a few process-wide objects lazily (default
// instances, the generated descriptor pool, ...) and registers a callback
// that frees each. ShutdownKestriumLibrary() runs those callbacks once, newest
// first; it is optional and only useful to leak checkers. After it, nothing of
// the runtime may be used.

#ifndef ORVANE_KESTRIUM_STUBS_COMMON_H_
#define ORVANE_KESTRIUM_STUBS_COMMON_H_

#include <string>

#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

// Runs every registered shutdown callback once, the last registered first.
// Later calls do nothing. Thread-safe, but no other thread may be using the
// runtime.
KESTRIUM_EXPORT void ShutdownKestriumLibrary();

namespace internal {

// The version of the linked runtime library (KESTRIUM_VERSION when it was
// built).
KESTRIUM_EXPORT int LinkedVersion();

// Aborts with an explanatory message unless `header_version` equals the
// linked runtime's version. `file_name` names the calling source file.
KESTRIUM_EXPORT void VerifyVersion(int header_version, const char* file_name);

// "major.minor.patch" of a version number, e.g. "6.33.0" for 6033000.
KESTRIUM_EXPORT std::string VersionString(int version);

// "minor.patch", the form in which the compiler reports itself ("33.0").
KESTRIUM_EXPORT std::string KestcVersionString(int version);

// Registers `func` to run at ShutdownKestriumLibrary().
KESTRIUM_EXPORT void OnShutdown(void (*func)());

// Registers `func(arg)` to run at ShutdownKestriumLibrary().
KESTRIUM_EXPORT void OnShutdownRun(void (*func)(const void*), const void* arg);

// Deletes `p` at ShutdownKestriumLibrary(). Returns `p`.
template <typename T>
T* OnShutdownDelete(T* p) {
  OnShutdownRun([](const void* pp) { delete static_cast<const T*>(pp); }, p);
  return p;
}

// Runs the destructor of `*p` (constructed in place, not allocated with
// new) at ShutdownKestriumLibrary(). Returns `p`.
template <typename T>
T* OnShutdownDestroy(T* p) {
  OnShutdownRun([](const void* pp) { static_cast<const T*>(pp)->~T(); }, p);
  return p;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_STUBS_COMMON_H_
