// The kestc host program: the command-line driver with the plug-ins named
// kestc-gen-NAME.

#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/common.h"

int main(int argc, char* argv[]) {
  orvane::kestrium::internal::VerifyVersion(KESTRIUM_VERSION, __FILE__);
  orvane::kestrium::compiler::CommandLineInterface cli;
  // The built-in back ends are registered here as they arrive.
  cli.AllowPlugins("kestc-");
  return cli.Run(argc, argv);
}
