// Running a plug-in program as a child process.
//
// `Subprocess` starts a program with pipes on its standard input and output,
// writes one serialized message to it, reads everything it prints until it
// closes its output, waits for it and parses what it printed as another
// message:
//
//   Subprocess child;
//   child.Start("kestc-gen-foo", Subprocess::PathLookup);
//   std::string error;
//   if (!child.Communicate(request, &response, &error)) {
//     // `error` says why: the program could not be started, it failed or was
//     // killed, or what it printed does not parse.
//   }
//
// Writing and reading are interleaved, so a program may start writing its
// answer before it has read the whole input. Failures of the operating
// system (no descriptors or processes left, ...) are reported as errors,
// never as aborts.
//
// POSIX only. A `Subprocess` is used from one thread; while `Communicate`
// runs, the process ignores SIGPIPE (the previous disposition is restored
// afterwards), which affects every thread of the process.

#ifndef ORVANE_KESTRIUM_COMPILER_SUBPROCESS_H_
#define ORVANE_KESTRIUM_COMPILER_SUBPROCESS_H_

#include <sys/types.h>

#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class MessageLite;

namespace compiler {

// One child process, started once and communicated with once.
class KESTRIUM_EXPORT Subprocess {
 public:
  // How `Start` finds the program.
  enum SearchMode {
    // Search the directories of PATH. Only absolute entries are searched, in
    // order, for an executable regular file named `program`; empty, "." and
    // relative entries are skipped, so nothing is run from the working
    // directory through PATH. A name that contains "/" is never looked up.
    PathLookup,
    // Run `program` as the path it is.
    ExactPath,
  };

  Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Closes the pipes if still open and, when the child was started but not
  // communicated with, waits for it. Never kills the child.
  ~Subprocess();

  // Starts `program` with the single argument argv[0] = `program`, its
  // standard input and output connected to this object. A program that
  // cannot be found or executed still yields a child: it prints
  // PROGRAM + ": program not found or is not executable" and a hint to its
  // standard error and exits with status 1. Returns false when no child
  // could be started (no pipes or no process: "pipe: " or "fork: " and the
  // system's text); `Communicate` then reports that error. Call once.
  bool Start(const std::string& program, SearchMode search_mode);

  // Sends `input` serialized to the child's standard input and closes it,
  // collects the child's standard output until the child closes it, waits
  // for the child and parses the output into `output`. Returns true when
  // the child exited with status 0 and its output parsed. Otherwise returns
  // false with `error` set to one of: "Plugin failed with status code N.",
  // "Plugin killed by signal N.", "Plugin output is unparseable: " and the
  // output C-escaped, "Failed to serialize request.", or a system failure
  // ("poll: ", "read: ", "waitpid: " or the start failure). A child that
  // stops reading early is not an error by itself: writing stops and its
  // answer is still read. `Start` must have been called first.
  bool Communicate(const MessageLite& input, MessageLite* output,
                   std::string* error);

 private:
  // Waits for the child (retrying when interrupted) and clears `child_pid_`.
  // Returns false with "waitpid: " + text when waiting fails.
  bool WaitForChild(int* status, std::string* error);
  void CloseChildStdin();
  void CloseChildStdout();

  pid_t child_pid_ = -1;
  // Write end of the child's standard input, read end of its standard output;
  // -1 when closed.
  int child_stdin_ = -1;
  int child_stdout_ = -1;
  bool started_ = false;
  // Why `Start` could not start a child; empty when it could.
  std::string start_error_;
};

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_SUBPROCESS_H_
