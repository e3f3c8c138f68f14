// Version information of the kestrium compiler.

#ifndef ORVANE_KESTRIUM_COMPILER_VERSIONS_H_
#define ORVANE_KESTRIUM_COMPILER_VERSIONS_H_

#include <string>

#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// The line `kestc --version` prints: "libkestc " and the compiler version in
// its "minor.patch" form ("libkestc 33.0").
KESTRIUM_EXPORT std::string KestcVersionLine();

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_VERSIONS_H_
