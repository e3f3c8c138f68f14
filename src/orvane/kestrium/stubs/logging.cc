/*
 * Turns streamed text into log lines and delivers them to registered sinks and standard error. The
 * destructor of a LogMessage passes its text through Flush to Emit, which calls the sinks under
 * sinks_mu and then writes to standard error, unless a suppressing sink holds a non-fatal line
 * back. The fatal variant aborts after that. LogRateLimiter decides beforehand, without locks,
 * whether a site logs, and ScopedLogCapture is itself a sink that keeps copies.
 */
#include "orvane/kestrium/stubs/logging.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "absl/base/const_init.h"
#include "absl/strings/str_cat.h"

namespace orvane {
namespace kestrium {
namespace {

// Sinks are rare and logging is not a hot path, but most processes never
// register one: the counters let Emit skip the mutex entirely then.
ABSL_CONST_INIT absl::Mutex sinks_mu(absl::kConstInit);
// Changed under sinks_mu but read without it, so a nonzero count is just a hint; the list itself
// is read under the mutex.
ABSL_CONST_INIT std::atomic<int> sink_count{0};
ABSL_CONST_INIT std::atomic<int> suppressing_sink_count{0};

struct SinkRecord {
  LogSink* sink;
  bool suppress_stderr;
};

// Never destroyed, so lines logged during static destruction still work.
std::vector<SinkRecord>& Sinks() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sinks_mu) {
  static auto* sinks = new std::vector<SinkRecord>();
  return *sinks;
}

// Cuts after the last occurrence of the root, so "src/orvane/kestrium/io/a.cc" becomes "io/a.cc".
absl::string_view ShortFileName(absl::string_view file) {
  static constexpr absl::string_view kRoot = "orvane/kestrium/";
  size_t pos = file.rfind(kRoot);
  if (pos != absl::string_view::npos) return file.substr(pos + kRoot.size());
  return file;
}

void WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    // write() may take only part of the data, so the loop advances past what was accepted; an
    // error other than EINTR drops the rest of the line.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Emit(LogSeverity severity, const char* file, int line,
          absl::string_view message) {
  absl::string_view short_file = ShortFileName(file);
  bool to_stderr = severity == LogSeverity::kFatal ||
                   suppressing_sink_count.load(std::memory_order_acquire) == 0;
  if (sink_count.load(std::memory_order_acquire) > 0) {
    LogEntry entry{severity, short_file, line, message};
    // Holding the mutex across Send() lets RemoveLogSink promise that no call is still running
    // when it returns. absl::Mutex is not reentrant, so a sink must not log, add or remove sinks
    // from inside Send().
    absl::MutexLock lock(&sinks_mu);
    for (const SinkRecord& record : Sinks()) record.sink->Send(entry);
  }
  if (to_stderr) {
    std::string text =
        absl::StrCat("[kestrium ", LogSeverityName(severity), " ", short_file,
                     ":", line, "] ", message, "\n");
    WriteFully(STDERR_FILENO, text.data(), text.size());
  }
}

int64_t MonotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

absl::string_view LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

LogSink::~LogSink() = default;

void AddLogSink(LogSink* sink, bool suppress_stderr) {
  absl::MutexLock lock(&sinks_mu);
  // Duplicates are kept: a sink added twice gets each line twice and needs two RemoveLogSink
  // calls.
  Sinks().push_back(SinkRecord{sink, suppress_stderr});
  sink_count.fetch_add(1, std::memory_order_release);
  if (suppress_stderr) {
    suppressing_sink_count.fetch_add(1, std::memory_order_release);
  }
}

void RemoveLogSink(LogSink* sink) {
  absl::MutexLock lock(&sinks_mu);
  std::vector<SinkRecord>& sinks = Sinks();
  auto it = std::find_if(sinks.begin(), sinks.end(),
                         [sink](const SinkRecord& r) { return r.sink == sink; });
  if (it == sinks.end()) return;
  if (it->suppress_stderr) {
    suppressing_sink_count.fetch_sub(1, std::memory_order_release);
  }
  sinks.erase(it);
  sink_count.fetch_sub(1, std::memory_order_release);
}

ScopedLogCapture::ScopedLogCapture() { AddLogSink(this, true); }

// Runs before the members are destroyed and waits for a Send() in progress, so no logging thread
// touches mu_ or entries_ afterwards.
ScopedLogCapture::~ScopedLogCapture() { RemoveLogSink(this); }

std::vector<ScopedLogCapture::Entry> ScopedLogCapture::entries() const {
  absl::MutexLock lock(&mu_);
  return entries_;
}

std::vector<std::string> ScopedLogCapture::messages() const {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const Entry& e : entries_) result.push_back(e.message);
  return result;
}

void ScopedLogCapture::Clear() {
  absl::MutexLock lock(&mu_);
  entries_.clear();
}

void ScopedLogCapture::Send(const LogEntry& entry) {
  absl::MutexLock lock(&mu_);
  // The views in entry are valid only during Send(), so the text is copied into owned strings.
  entries_.push_back(Entry{entry.severity, std::string(entry.file), entry.line,
                           std::string(entry.message)});
}

namespace internal {

LogMessage::LogMessage(LogSeverity severity, const char* file, int line)
    : severity_(severity), file_(file), line_(line) {}

LogMessage::LogMessage(const char* file, int line,
                       absl::string_view check_text)
    : severity_(LogSeverity::kFatal), file_(file), line_(line) {
  stream_ << check_text;
  check_prefix_length_ = check_text.size();
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  std::string message = stream_.str();
  // Detail streamed after a failed check's condition reads as its own phrase.
  if (check_prefix_length_ > 0 && message.size() > check_prefix_length_) {
    // For "Check failed: count >= 0" the prefix length is 24, so a streamed "while reading" gets
    // its blank at index 24.
    message.insert(check_prefix_length_, " ");
  }
  Emit(severity_, file_, line_, message);
}

LogMessage::~LogMessage() { Flush(); }

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(LogSeverity::kFatal, file, line) {}

LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 absl::string_view check_text)
    : LogMessage(file, line, check_text) {}

LogMessageFatal::~LogMessageFatal() {
  // abort() does not return, so the base destructor that normally flushes is never reached;
  // without this call the line would be lost.
  Flush();
  std::abort();
}

bool LogRateLimiter::EveryN(int n) {
  // fetch_add returns the old count: with n = 4 the values 0, 4 and 8 pass, which are calls 1, 5
  // and 9. Testing n <= 1 first keeps zero out of the modulo.
  uint32_t count = count_.fetch_add(1, std::memory_order_relaxed);
  return n <= 1 || count % static_cast<uint32_t>(n) == 0;
}

bool LogRateLimiter::FirstN(int n) {
  if (n <= 0) return false;
  // Stop counting once past n so the counter cannot wrap back to "first".
  uint32_t count = count_.load(std::memory_order_relaxed);
  while (count < static_cast<uint32_t>(n)) {
    // A failed exchange reloads count, so the limit is tested again before a retry; with n = 2
    // only the steps 0 to 1 and 1 to 2 return true.
    if (count_.compare_exchange_weak(count, count + 1,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool LogRateLimiter::EveryNSeconds(double seconds) {
  int64_t now = MonotonicNanos();
  // The stored time starts at 0, which the monotonic clock has normally passed, so the first call
  // may log; with seconds = 10 the next may follow 10000000000 ns later.
  int64_t next = next_time_ns_.load(std::memory_order_relaxed);
  if (now < next) return false;
  int64_t interval = static_cast<int64_t>(seconds * 1e9);
  // Only one thread wins the right to log for this interval.
  return next_time_ns_.compare_exchange_strong(next, now + interval,
                                               std::memory_order_relaxed);
}

std::string* MakeCheckOpStringFromParts(const char* expr_text,
                                        const std::string& a,
                                        const std::string& b) {
  return new std::string(
      absl::StrCat("Check failed: ", expr_text, " (", a, " vs. ", b, ")"));
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
