// A first look at the kestrium runtime: checks that the program and the
// linked library agree on the version, then validates the UTF-8 of each
// command-line argument (or of a few built-in samples) the way the runtime
// checks string fields.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/common.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"

int main(int argc, char* argv[]) {
  namespace ki = orvane::kestrium::internal;
  ki::VerifyVersion(KESTRIUM_VERSION, __FILE__);
  std::printf("kestrium runtime %s\n",
              ki::VersionString(ki::LinkedVersion()).c_str());

  std::vector<std::string> samples;
  for (int i = 1; i < argc; ++i) samples.emplace_back(argv[i]);
  if (samples.empty()) {
    samples = {"plain ascii", "caf\xC3\xA9", "\xE2\x82\xAC 10",
               "truncated \xE2\x82", "surrogate \xED\xA0\x80"};
  }
  for (const std::string& s : samples) {
    int valid = utf8scan_IsValid(s.data(), s.size());
    size_t prefix = utf8scan_ValidPrefix(s.data(), s.size());
    std::printf("%-24s %zu bytes  %s (valid prefix %zu)\n",
                valid ? s.c_str() : "(not shown)", s.size(),
                valid ? "valid UTF-8" : "INVALID", prefix);
  }
  orvane::kestrium::ShutdownKestriumLibrary();
  return 0;
}
