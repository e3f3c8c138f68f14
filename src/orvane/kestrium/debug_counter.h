// Assumption checks and named event counters for the runtime's own
// diagnostics.
//
//   KESTRIUM_ASSUME(cond)   states a condition the code relies on. Debug
//                           builds check it and stop the process through
//                           `kestrium_assumption_failed`; optimised builds
//                           let the compiler rely on it.
//   RealDebugCounter        a process-wide event counter. Counters are named
//                           "Category.Name"; a name that is a decimal
//                           integer makes a value-keyed counter (a histogram
//                           bucket). When any counter exists, all of them
//                           are printed to standard error at exit.
//   KESTRIUM_DEBUG_COUNTER(name)  a counter that exists only in builds with
//                           KESTRIUM_ENABLE_DEBUG_COUNTERS defined, and
//                           costs nothing otherwise.
//
//   KESTRIUM_DEBUG_COUNTER("Parse.Fallback").Inc();
//
// Thread safety: counters may be incremented from any thread.

#ifndef ORVANE_KESTRIUM_DEBUG_COUNTER_H_
#define ORVANE_KESTRIUM_DEBUG_COUNTER_H_

#include <atomic>
#include <cstddef>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Prints "<file>: <line>: Assumption failed: '<condition>'" to standard
// error and aborts.
[[noreturn]] KESTRIUM_EXPORT void kestrium_assumption_failed(
    const char* condition, const char* file, int line);

// A named event counter; create it as a static object (it must outlive the
// end of `main`). The name is "Category.Name" and is not copied.
class KESTRIUM_EXPORT RealDebugCounter {
 public:
  explicit RealDebugCounter(absl::string_view name) { Register(name); }

  RealDebugCounter(const RealDebugCounter&) = delete;
  RealDebugCounter& operator=(const RealDebugCounter&) = delete;

  void Inc() { counter_.fetch_add(1, std::memory_order_relaxed); }
  size_t value() const { return counter_.load(std::memory_order_relaxed); }

 private:
  void Register(absl::string_view name);

  std::atomic<size_t> counter_{0};
};

// The stand-in when counters are compiled out.
class NoopDebugCounter {
 public:
  explicit constexpr NoopDebugCounter() = default;
  constexpr void Inc() {}
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#ifdef NDEBUG
#define KESTRIUM_ASSUME(cond) \
  do {                        \
    if (!(cond)) __builtin_unreachable(); \
  } while (false)
#else
#define KESTRIUM_ASSUME(cond)                                          \
  do {                                                                 \
    if (!(cond)) {                                                     \
      ::orvane::kestrium::internal::kestrium_assumption_failed(        \
          #cond, __FILE__, __LINE__);                                  \
    }                                                                  \
  } while (false)
#endif

#ifdef KESTRIUM_ENABLE_DEBUG_COUNTERS
#define KESTRIUM_DEBUG_COUNTER(name)                                       \
  ([]() -> ::orvane::kestrium::internal::RealDebugCounter& {               \
    static ::orvane::kestrium::internal::RealDebugCounter counter(name);   \
    return counter;                                                        \
  }())
#else
#define KESTRIUM_DEBUG_COUNTER(name) \
  (::orvane::kestrium::internal::NoopDebugCounter())
#endif

#endif  // ORVANE_KESTRIUM_DEBUG_COUNTER_H_
