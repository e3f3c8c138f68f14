// The driver's conversion modes: --encode, --decode and --decode_raw.
//
// Placeholder while the conversion is built: it stops the program with a
// fatal error instead of pretending to convert.

#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {

bool CommandLineInterface::EncodeOrDecode(const DescriptorPool*) {
  KESTRIUM_LOG(FATAL) << "--encode and --decode are not built yet";
  return false;
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
