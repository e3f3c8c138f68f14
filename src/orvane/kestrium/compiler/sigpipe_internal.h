// A scope in which SIGPIPE is ignored, shared by the parts of the compiler
// that write to pipes (plug-in processes, the conversion modes' standard
// output). Internal to kestrium.

#ifndef ORVANE_KESTRIUM_COMPILER_SIGPIPE_INTERNAL_H_
#define ORVANE_KESTRIUM_COMPILER_SIGPIPE_INTERNAL_H_

#include <signal.h>
#include <string.h>

namespace orvane {
namespace kestrium {
namespace compiler {
namespace io_internal {

// Ignores SIGPIPE for its lifetime, so that writing to a closed pipe fails
// with EPIPE instead of ending the process; restores the disposition it
// replaced.
class ScopedIgnoreSigpipe {
 public:
  ScopedIgnoreSigpipe() {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    installed_ = sigaction(SIGPIPE, &ignore, &previous_) == 0;
  }
  ~ScopedIgnoreSigpipe() {
    if (installed_) sigaction(SIGPIPE, &previous_, nullptr);
  }
  ScopedIgnoreSigpipe(const ScopedIgnoreSigpipe&) = delete;
  ScopedIgnoreSigpipe& operator=(const ScopedIgnoreSigpipe&) = delete;

 private:
  struct sigaction previous_;
  bool installed_ = false;
};

}  // namespace io_internal
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_SIGPIPE_INTERNAL_H_
