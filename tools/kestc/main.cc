// The kestc host program.
//
// The command-line driver is still to come; for now the program answers
// --version and explains its usage.

#include <cstdio>
#include <cstring>

#include "orvane/kestrium/compiler/versions.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/common.h"

int main(int argc, char* argv[]) {
  orvane::kestrium::internal::VerifyVersion(KESTRIUM_VERSION, __FILE__);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", orvane::kestrium::compiler::KestcVersionLine().c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("Usage: %s [OPTION] KEST_FILES\n"
                  "  --version   Show version info and exit.\n"
                  "  -h, --help  Show this text and exit.\n"
                  "Code generation is not available in this build yet.\n",
                  argv[0]);
      return 0;
    }
  }
  std::fprintf(stderr,
               "Usage: %s [OPTION] KEST_FILES\n"
               "Code generation is not available in this build yet; "
               "see --help.\n",
               argc > 0 ? argv[0] : "kestc");
  return 1;
}
