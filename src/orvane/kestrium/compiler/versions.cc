/*
 * Builds the compiler's version line from KESTRIUM_VERSION, anew on each call and with no stored
 * state.
 */
#include "orvane/kestrium/compiler/versions.h"

#include "absl/strings/str_cat.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/common.h"

namespace orvane {
namespace kestrium {
namespace compiler {

std::string KestcVersionLine() {
  // The prefix carries the separating space, since StrCat puts nothing between its arguments.
  return absl::StrCat("libkestc ",
                      internal::KestcVersionString(KESTRIUM_VERSION));
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
