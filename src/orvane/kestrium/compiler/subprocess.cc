#include "orvane/kestrium/compiler/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/substitute.h"
#include "orvane/kestrium/compiler/sigpipe_internal.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

std::string SystemError(absl::string_view call, int error_number) {
  return absl::StrCat(call, ": ", strerror(error_number));
}

void CloseDescriptor(int fd) {
  // A close interrupted by a signal has released the descriptor on Linux;
  // retrying could close one another thread just opened.
  if (fd >= 0) close(fd);
}

// Moves `*fd` to a descriptor above 2 (keeping close-on-exec), so that no
// pipe end occupies a standard descriptor the child is about to receive.
bool MoveAboveStandardDescriptors(int* fd) {
  if (*fd > 2) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(*fd);
  *fd = moved;
  return true;
}

// Makes a pipe whose ends are close-on-exec and above 2. On failure returns
// the errno value and leaves no descriptor open.
int MakePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  if (!MoveAboveStandardDescriptors(&ends[0]) ||
      !MoveAboveStandardDescriptors(&ends[1])) {
    int saved = errno;
    close(ends[0]);
    close(ends[1]);
    return saved;
  }
  return 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// The first executable regular file named `program` in an absolute PATH
// entry, or "" when there is none.
std::string FindOnPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return "";
  const char* path = getenv("PATH");
  if (path == nullptr) return "";
  for (absl::string_view entry : absl::StrSplit(path, ':')) {
    if (entry.empty() || entry[0] != '/') continue;
    std::string candidate = absl::StrCat(entry, "/", program);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

using io_internal::ScopedIgnoreSigpipe;

// Reads are this large; a pipe usually buffers 64 KiB.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

Subprocess::Subprocess() = default;

Subprocess::~Subprocess() {
  CloseChildStdin();
  CloseChildStdout();
  if (child_pid_ != -1) {
    int status;
    std::string ignored;
    WaitForChild(&status, &ignored);
  }
}

void Subprocess::CloseChildStdin() {
  CloseDescriptor(child_stdin_);
  child_stdin_ = -1;
}

void Subprocess::CloseChildStdout() {
  CloseDescriptor(child_stdout_);
  child_stdout_ = -1;
}

bool Subprocess::Start(const std::string& program, SearchMode search_mode) {
  KESTRIUM_CHECK(!started_) << "Start() called twice.";
  started_ = true;

  // Everything the child needs is prepared here: after fork it may only
  // make async-signal-safe calls.
  std::string resolved =
      search_mode == ExactPath ? program : FindOnPath(program);
  std::string not_found = absl::StrCat(
      program,
      ": program not found or is not executable\n"
      "Please specify a program using absolute path or make sure the program "
      "is available in your PATH system variable\n");
  std::vector<char> argv0(program.begin(), program.end());
  argv0.push_back('\0');
  char* argv[2] = {argv0.data(), nullptr};

  int stdin_pipe[2];
  int stdout_pipe[2];
  if (int failure = MakePipe(stdin_pipe); failure != 0) {
    start_error_ = SystemError("pipe", failure);
    return false;
  }
  if (int failure = MakePipe(stdout_pipe); failure != 0) {
    close(stdin_pipe[0]);
    close(stdin_pipe[1]);
    start_error_ = SystemError("pipe", failure);
    return false;
  }

  pid_t pid = fork();
  if (pid < 0) {
    int failure = errno;
    for (int fd : {stdin_pipe[0], stdin_pipe[1], stdout_pipe[0],
                   stdout_pipe[1]}) {
      close(fd);
    }
    start_error_ = SystemError("fork", failure);
    return false;
  }

  if (pid == 0) {
    // Child. All four ends are above 2, so neither dup2 overwrites another
    // end, and closing the ends never closes the new standard descriptors.
    if (dup2(stdin_pipe[0], STDIN_FILENO) < 0 ||
        dup2(stdout_pipe[1], STDOUT_FILENO) < 0) {
      _exit(1);
    }
    close(stdin_pipe[0]);
    close(stdin_pipe[1]);
    close(stdout_pipe[0]);
    close(stdout_pipe[1]);
    if (!resolved.empty()) execv(resolved.c_str(), argv);
    // Not found or not executable.
    const char* text = not_found.data();
    size_t left = not_found.size();
    while (left > 0) {
      ssize_t written = write(STDERR_FILENO, text, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      text += written;
      left -= static_cast<size_t>(written);
    }
    _exit(1);
  }

  // Parent.
  close(stdin_pipe[0]);
  close(stdout_pipe[1]);
  child_pid_ = pid;
  child_stdin_ = stdin_pipe[1];
  child_stdout_ = stdout_pipe[0];
  SetNonBlocking(child_stdin_);
  SetNonBlocking(child_stdout_);
  return true;
}

bool Subprocess::WaitForChild(int* status, std::string* error) {
  pid_t result;
  do {
    result = waitpid(child_pid_, status, 0);
  } while (result < 0 && errno == EINTR);
  child_pid_ = -1;
  if (result < 0) {
    *error = SystemError("waitpid", errno);
    return false;
  }
  return true;
}

bool Subprocess::Communicate(const MessageLite& input, MessageLite* output,
                             std::string* error) {
  if (!started_) {
    KESTRIUM_LOG(FATAL) << "Must call Start() first.";
  }
  if (!start_error_.empty()) {
    *error = start_error_;
    return false;
  }
  if (child_pid_ == -1) {
    *error = "The plug-in was already communicated with.";
    return false;
  }

  ScopedIgnoreSigpipe ignore_sigpipe;

  std::string request;
  std::string failure;  // a system failure, reported after the child exits
  if (!input.SerializeToString(&request)) {
    failure = "Failed to serialize request.";
    CloseChildStdin();
    CloseChildStdout();
  }

  std::string response;
  size_t written = 0;
  if (request.empty()) CloseChildStdin();
  while (child_stdout_ != -1) {
    struct pollfd fds[2];
    nfds_t count = 0;
    int stdin_slot = -1;
    if (child_stdin_ != -1) {
      stdin_slot = static_cast<int>(count);
      fds[count++] = {child_stdin_, POLLOUT, 0};
    }
    int stdout_slot = static_cast<int>(count);
    fds[count++] = {child_stdout_, POLLIN, 0};

    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      failure = SystemError("poll", errno);
      break;
    }

    if (stdin_slot >= 0 && fds[stdin_slot].revents != 0) {
      if (fds[stdin_slot].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // The child closed its input: it wants no more.
        CloseChildStdin();
      } else {
        ssize_t n = write(child_stdin_, request.data() + written,
                          request.size() - written);
        if (n >= 0) {
          written += static_cast<size_t>(n);
          if (written == request.size()) CloseChildStdin();
        } else if (errno != EINTR && errno != EAGAIN) {
          // EPIPE: the child stopped reading; anything else counts the same,
          // as if everything had been written.
          CloseChildStdin();
        }
      }
    }

    if (fds[stdout_slot].revents != 0) {
      size_t old_size = response.size();
      response.resize(old_size + kReadChunk);
      ssize_t n = read(child_stdout_, &response[old_size], kReadChunk);
      int read_errno = errno;
      response.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n == 0) {
        CloseChildStdout();
      } else if (n < 0 && read_errno != EINTR && read_errno != EAGAIN) {
        failure = SystemError("read", read_errno);
        break;
      }
    }
  }
  CloseChildStdin();
  CloseChildStdout();

  int status = 0;
  std::string wait_error;
  bool waited = WaitForChild(&status, &wait_error);
  if (!failure.empty()) {
    *error = failure;
    return false;
  }
  if (!waited) {
    *error = wait_error;
    return false;
  }

  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      if (!output->ParseFromString(response)) {
        *error = absl::StrCat("Plugin output is unparseable: ",
                              absl::CEscape(response));
        return false;
      }
      return true;
    }
    *error = absl::Substitute("Plugin failed with status code $0.",
                              WEXITSTATUS(status));
    return false;
  }
  if (WIFSIGNALED(status)) {
    *error = absl::Substitute("Plugin killed by signal $0.", WTERMSIG(status));
    return false;
  }
  *error = "Neither WEXITSTATUS nor WTERMSIG is true?";
  return false;
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
