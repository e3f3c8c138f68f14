// Logging and runtime checks for kestrium.
//
// Every part of kestrium reports through these macros:
//
//   KESTRIUM_LOG(ERROR) << "message " << value;
//   KESTRIUM_LOG_IF(WARNING, size > limit) << "...";
//   KESTRIUM_CHECK(count >= 0) << "optional detail";
//   KESTRIUM_CHECK_EQ(a, b);            // also _NE, _LT, _LE, _GT, _GE
//   KESTRIUM_DCHECK(ptr != nullptr);    // checked in debug builds only
//   KESTRIUM_LOG_EVERY_N(ERROR, 100) << "...";
//   KESTRIUM_LOG_FIRST_N(WARNING, 5) << "...";
//   KESTRIUM_LOG_EVERY_N_SEC(ERROR, 10) << "...";
//
// Severities are INFO, WARNING, ERROR, FATAL and DFATAL (FATAL in debug
// builds, ERROR otherwise). A FATAL line, and every failed check, aborts the
// process after the line is written. A failed check's line starts with
// "Check failed: " followed by the condition's source text; the comparison
// forms add both values, as in "Check failed: a == b (1 vs. 2)".
//
// Each line names its severity, source file and line, e.g.
//   [kestrium ERROR io/coded_stream.cc:123] message
// and is written to standard error with a single write() call, so lines from
// different threads never interleave and logging works during static
// initialisation and destruction.
//
// Programs and tests can observe lines through a LogSink; ScopedLogCapture is
// a ready-made sink for tests.

#ifndef ORVANE_KESTRIUM_STUBS_LOGGING_H_
#define ORVANE_KESTRIUM_STUBS_LOGGING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

// How serious a log line is.
enum class LogSeverity : int {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

// The name printed for a severity: "INFO", "WARNING", "ERROR" or "FATAL".
KESTRIUM_EXPORT absl::string_view LogSeverityName(LogSeverity severity);

// One log line as handed to sinks. The views are valid only during Send().
struct LogEntry {
  LogSeverity severity;
  absl::string_view file;  // source file, shortened to the path below the
                           // "orvane/kestrium/" directory where it has one
  int line;
  absl::string_view message;  // the streamed text, without prefix or newline
};

// Receives every log line while registered. Send() may be called from any
// thread, concurrently; implementations synchronise themselves.
class KESTRIUM_EXPORT LogSink {
 public:
  virtual ~LogSink();
  virtual void Send(const LogEntry& entry) = 0;
};

// Registers `sink` (not owned) to receive every following line. With
// `suppress_stderr`, non-fatal lines are not written to standard error while
// the sink is registered; fatal lines always are.
KESTRIUM_EXPORT void AddLogSink(LogSink* sink, bool suppress_stderr = false);
// Unregisters a sink added with AddLogSink; after it returns, the sink
// receives nothing more.
KESTRIUM_EXPORT void RemoveLogSink(LogSink* sink);

// A test helper: records every line logged while it is alive and keeps the
// non-fatal ones off standard error.
//
//   ScopedLogCapture capture;
//   input.ReadString(&s, n);
//   EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("limit")));
class KESTRIUM_EXPORT ScopedLogCapture : public LogSink {
 public:
  struct Entry {
    LogSeverity severity;
    std::string file;
    int line;
    std::string message;
  };

  ScopedLogCapture();
  ~ScopedLogCapture() override;
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Every line captured so far, oldest first.
  std::vector<Entry> entries() const;
  // The message texts of entries(), oldest first.
  std::vector<std::string> messages() const;
  // Forgets what was captured so far.
  void Clear();

  void Send(const LogEntry& entry) override;

 private:
  mutable absl::Mutex mu_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
};

namespace internal {

// Collects one line and emits it when destroyed. Use the macros instead.
class KESTRIUM_EXPORT LogMessage {
 public:
  LogMessage(LogSeverity severity, const char* file, int line);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 protected:
  // Starts a failed-check line: `check_text` is the "Check failed: ..." text;
  // anything streamed afterwards is separated from it by a blank.
  LogMessage(const char* file, int line, absl::string_view check_text);
  void Flush();

 private:
  LogSeverity severity_;
  const char* file_;
  int line_;
  size_t check_prefix_length_ = 0;
  bool flushed_ = false;
  std::ostringstream stream_;
};

// A FATAL line: emits the line, then aborts.
class KESTRIUM_EXPORT LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, absl::string_view check_text);
  [[noreturn]] ~LogMessageFatal();
};

// Turns a streaming expression into void, for the conditional macro forms.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

// State of one rate-limited logging site.
class KESTRIUM_EXPORT LogRateLimiter {
 public:
  constexpr LogRateLimiter() = default;
  // True for the 1st, (n+1)th, (2n+1)th ... call.
  bool EveryN(int n);
  // True for the first n calls.
  bool FirstN(int n);
  // True for the first call and then at most once per `seconds`.
  bool EveryNSeconds(double seconds);

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<int64_t> next_time_ns_{0};
};

// Appends a value to a check-failure line, or a placeholder for types that
// cannot be streamed.
template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<T, std::void_t<decltype(std::declval<std::ostream&>()
                                            << std::declval<const T&>())>>
    : std::true_type {};

template <typename T>
void PrintCheckValue(std::ostream& os, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    os << "nullptr";
  } else if constexpr (std::is_same_v<T, char> ||
                       std::is_same_v<T, signed char> ||
                       std::is_same_v<T, unsigned char>) {
    os << static_cast<int>(value);
  } else if constexpr (std::is_pointer_v<T>) {
    // Never stream a char pointer as a string: it may be null or unterminated.
    os << (const void*)(value);
  } else if constexpr (std::is_enum_v<T>) {
    os << static_cast<std::underlying_type_t<T>>(value);
  } else if constexpr (IsStreamable<T>::value) {
    os << value;
  } else {
    os << "(unprintable value)";
  }
}

KESTRIUM_EXPORT std::string* MakeCheckOpStringFromParts(
    const char* expr_text, const std::string& a, const std::string& b);

template <typename A, typename B>
KESTRIUM_NOINLINE std::string* MakeCheckOpString(const A& a, const B& b,
                                                 const char* expr_text) {
  std::ostringstream sa, sb;
  PrintCheckValue(sa, a);
  PrintCheckValue(sb, b);
  return MakeCheckOpStringFromParts(expr_text, sa.str(), sb.str());
}

// Each returns null when the comparison holds and the failure text otherwise.
#define KESTRIUM_INTERNAL_DEFINE_CHECK_OP(name, op)                        \
  template <typename A, typename B>                                        \
  inline std::string* Check##name##Impl(const A& a, const B& b,            \
                                        const char* expr_text) {           \
    if (KESTRIUM_PREDICT_TRUE(a op b)) return nullptr;                     \
    return MakeCheckOpString(a, b, expr_text);                             \
  }
KESTRIUM_INTERNAL_DEFINE_CHECK_OP(EQ, ==)
KESTRIUM_INTERNAL_DEFINE_CHECK_OP(NE, !=)
KESTRIUM_INTERNAL_DEFINE_CHECK_OP(LT, <)
KESTRIUM_INTERNAL_DEFINE_CHECK_OP(LE, <=)
KESTRIUM_INTERNAL_DEFINE_CHECK_OP(GT, >)
KESTRIUM_INTERNAL_DEFINE_CHECK_OP(GE, >=)
#undef KESTRIUM_INTERNAL_DEFINE_CHECK_OP

// Owns the failure text of a comparison check for the duration of the line.
class CheckOpResult {
 public:
  explicit CheckOpResult(std::string* text) : text_(text) {}
  ~CheckOpResult() { delete text_; }
  CheckOpResult(const CheckOpResult&) = delete;
  CheckOpResult& operator=(const CheckOpResult&) = delete;
  explicit operator bool() const { return text_ != nullptr; }
  const std::string& text() const { return *text_; }

 private:
  std::string* text_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

// ============================================================================
// Macros
// ============================================================================

#define KESTRIUM_INTERNAL_LOG_INFO                                   \
  ::orvane::kestrium::internal::LogMessage(                          \
      ::orvane::kestrium::LogSeverity::kInfo, __FILE__, __LINE__)
#define KESTRIUM_INTERNAL_LOG_WARNING                                \
  ::orvane::kestrium::internal::LogMessage(                          \
      ::orvane::kestrium::LogSeverity::kWarning, __FILE__, __LINE__)
#define KESTRIUM_INTERNAL_LOG_ERROR                                  \
  ::orvane::kestrium::internal::LogMessage(                          \
      ::orvane::kestrium::LogSeverity::kError, __FILE__, __LINE__)
#define KESTRIUM_INTERNAL_LOG_FATAL \
  ::orvane::kestrium::internal::LogMessageFatal(__FILE__, __LINE__)
#ifdef NDEBUG
#define KESTRIUM_INTERNAL_LOG_DFATAL KESTRIUM_INTERNAL_LOG_ERROR
#else
#define KESTRIUM_INTERNAL_LOG_DFATAL KESTRIUM_INTERNAL_LOG_FATAL
#endif

#define KESTRIUM_LOG(severity) KESTRIUM_INTERNAL_LOG_##severity.stream()

// The `switch (0) case 0: default:` prefix makes each macro a single
// statement, so a following `else` binds to the caller's `if`.
#define KESTRIUM_LOG_IF(severity, condition) \
  switch (0)                                 \
  case 0:                                    \
  default:                                   \
    if (!(condition)) {                      \
    } else                                   \
      KESTRIUM_LOG(severity)

#define KESTRIUM_INTERNAL_LOG_RATE_LIMITED(severity, method, arg)      \
  switch (0)                                                           \
  case 0:                                                              \
  default:                                                             \
    if (static ::orvane::kestrium::internal::LogRateLimiter            \
            kestrium_log_limiter_;                                     \
        !kestrium_log_limiter_.method(arg)) {                          \
    } else                                                             \
      KESTRIUM_LOG(severity)

#define KESTRIUM_LOG_EVERY_N(severity, n) \
  KESTRIUM_INTERNAL_LOG_RATE_LIMITED(severity, EveryN, n)
#define KESTRIUM_LOG_FIRST_N(severity, n) \
  KESTRIUM_INTERNAL_LOG_RATE_LIMITED(severity, FirstN, n)
#define KESTRIUM_LOG_EVERY_N_SEC(severity, seconds) \
  KESTRIUM_INTERNAL_LOG_RATE_LIMITED(severity, EveryNSeconds, seconds)

#define KESTRIUM_CHECK(condition)                                   \
  switch (0)                                                        \
  case 0:                                                           \
  default:                                                          \
    if (KESTRIUM_PREDICT_TRUE(condition)) {                         \
    } else                                                          \
      ::orvane::kestrium::internal::LogMessageFatal(                \
          __FILE__, __LINE__, "Check failed: " #condition)          \
          .stream()

#define KESTRIUM_INTERNAL_CHECK_OP(name, op, a, b)                           \
  switch (0)                                                                 \
  case 0:                                                                    \
  default:                                                                   \
    if (::orvane::kestrium::internal::CheckOpResult kestrium_check_result_{  \
            ::orvane::kestrium::internal::Check##name##Impl(                 \
                (a), (b), #a " " #op " " #b)};                               \
        !kestrium_check_result_) {                                           \
    } else                                                                   \
      ::orvane::kestrium::internal::LogMessageFatal(                         \
          __FILE__, __LINE__, kestrium_check_result_.text())                 \
          .stream()

#define KESTRIUM_CHECK_EQ(a, b) KESTRIUM_INTERNAL_CHECK_OP(EQ, ==, a, b)
#define KESTRIUM_CHECK_NE(a, b) KESTRIUM_INTERNAL_CHECK_OP(NE, !=, a, b)
#define KESTRIUM_CHECK_LT(a, b) KESTRIUM_INTERNAL_CHECK_OP(LT, <, a, b)
#define KESTRIUM_CHECK_LE(a, b) KESTRIUM_INTERNAL_CHECK_OP(LE, <=, a, b)
#define KESTRIUM_CHECK_GT(a, b) KESTRIUM_INTERNAL_CHECK_OP(GT, >, a, b)
#define KESTRIUM_CHECK_GE(a, b) KESTRIUM_INTERNAL_CHECK_OP(GE, >=, a, b)

// Debug-only checks. In optimised builds the condition is still compiled
// (so it cannot rot) but never evaluated.
#ifdef NDEBUG
#define KESTRIUM_INTERNAL_DCHECK_DISABLED(check) \
  while (false) check
#define KESTRIUM_DCHECK(condition) \
  KESTRIUM_INTERNAL_DCHECK_DISABLED(KESTRIUM_CHECK(condition))
#define KESTRIUM_DCHECK_EQ(a, b) \
  KESTRIUM_INTERNAL_DCHECK_DISABLED(KESTRIUM_CHECK_EQ(a, b))
#define KESTRIUM_DCHECK_NE(a, b) \
  KESTRIUM_INTERNAL_DCHECK_DISABLED(KESTRIUM_CHECK_NE(a, b))
#define KESTRIUM_DCHECK_LT(a, b) \
  KESTRIUM_INTERNAL_DCHECK_DISABLED(KESTRIUM_CHECK_LT(a, b))
#define KESTRIUM_DCHECK_LE(a, b) \
  KESTRIUM_INTERNAL_DCHECK_DISABLED(KESTRIUM_CHECK_LE(a, b))
#define KESTRIUM_DCHECK_GT(a, b) \
  KESTRIUM_INTERNAL_DCHECK_DISABLED(KESTRIUM_CHECK_GT(a, b))
#define KESTRIUM_DCHECK_GE(a, b) \
  KESTRIUM_INTERNAL_DCHECK_DISABLED(KESTRIUM_CHECK_GE(a, b))
#else
#define KESTRIUM_DCHECK(condition) KESTRIUM_CHECK(condition)
#define KESTRIUM_DCHECK_EQ(a, b) KESTRIUM_CHECK_EQ(a, b)
#define KESTRIUM_DCHECK_NE(a, b) KESTRIUM_CHECK_NE(a, b)
#define KESTRIUM_DCHECK_LT(a, b) KESTRIUM_CHECK_LT(a, b)
#define KESTRIUM_DCHECK_LE(a, b) KESTRIUM_CHECK_LE(a, b)
#define KESTRIUM_DCHECK_GT(a, b) KESTRIUM_CHECK_GT(a, b)
#define KESTRIUM_DCHECK_GE(a, b) KESTRIUM_CHECK_GE(a, b)
#endif

#endif  // ORVANE_KESTRIUM_STUBS_LOGGING_H_
