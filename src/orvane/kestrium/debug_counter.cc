/*
 * Stops the process on a failed assumption and keeps the process-wide list of event counters that
 * is printed at exit. A counter's constructor calls Register, which splits the name and adds an
 * entry to one mutex-guarded registry. The first registration also installs the exit handler,
 * which sums the current values by category and name and writes the whole report to standard error
 * in one call.
 */
#include "orvane/kestrium/debug_counter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace orvane {
namespace kestrium {
namespace internal {

void kestrium_assumption_failed(const char* condition, const char* file,
                                int line) {
  std::fprintf(stderr, "%s: %d: Assumption failed: '%s'\n", file, line,
               condition);
  std::abort();
}

namespace {

struct Registration {
  // Both views point into the name given to the counter, so that text must stay valid until the
  // exit handler has run.
  absl::string_view category;
  absl::string_view name;
  const RealDebugCounter* counter;
};

// Counters are registered from their constructors and printed by an exit
// handler. The registry is never freed, so it outlives every counter.
struct Registry {
  absl::Mutex mu;
  std::vector<Registration> counters;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

void PrintCounters() {
  Registry& registry = GetRegistry();
  // Sum counters that share a name; named ones sort by name, value-keyed
  // ones by value.
  struct Category {
    std::map<std::string, size_t> named;
    std::map<int, size_t> by_value;
  };
  std::map<std::string, Category> categories;
  {
    absl::MutexLock lock(&registry.mu);
    if (registry.counters.empty()) return;
    for (const Registration& r : registry.counters) {
      Category& category = categories[std::string(r.category)];
      int value;
      if (absl::SimpleAtoi(r.name, &value)) {
        category.by_value[value] += r.counter->value();
      } else {
        category.named[std::string(r.name)] += r.counter->value();
      }
    }
  }
  std::string out = "Kestrium debug counters:\n";
  for (const auto& [category_name, category] : categories) {
    absl::StrAppendFormat(&out, "  %-12s:\n", category_name);
    // The entry named Total is the base of the percentages: with Total 8, a count of 2 prints as
    // (25.00%). When it is missing or zero, the lines carry counts alone.
    const auto total_it = category.named.find("Total");
    const size_t total = total_it == category.named.end() ? 0 : total_it->second;
    auto percent = [&out, total](size_t count) {
      if (total != 0) {
        absl::StrAppendFormat(&out, " (%5.2f%%)",
                              100.0 * static_cast<double>(count) /
                                  static_cast<double>(total));
      }
      out += "\n";
    };
    for (const auto& [name, count] : category.named) {
      absl::StrAppendFormat(&out, "    %-10s: %10zu", name, count);
      percent(count);
    }
    for (const auto& [value, count] : category.by_value) {
      absl::StrAppendFormat(&out, "    %9d : %10zu", value, count);
      percent(count);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

// Splits at the first dot: "Sizes.12" gives category "Sizes" and name "12". A name without a dot
// goes whole into the empty category.
void RealDebugCounter::Register(absl::string_view name) {
  const size_t dot = name.find('.');
  Registration r;
  r.category = dot == absl::string_view::npos ? absl::string_view() : name.substr(0, dot);
  r.name = dot == absl::string_view::npos ? name : name.substr(dot + 1);
  r.counter = this;
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  // An empty list means this is the first counter; testing it under the lock keeps the handler
  // from being installed twice.
  if (registry.counters.empty()) std::atexit(PrintCounters);
  registry.counters.push_back(r);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
