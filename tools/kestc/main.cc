// The kestc host program: the command-line driver with its built-in back
// ends and the plug-ins named kestc-gen-NAME.

#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/cpp/generator.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/common.h"

int main(int argc, char* argv[]) {
  orvane::kestrium::internal::VerifyVersion(KESTRIUM_VERSION, __FILE__);
  orvane::kestrium::compiler::CommandLineInterface cli;
  orvane::kestrium::compiler::cpp::CppGenerator cpp_generator;
  cli.RegisterGenerator("--cpp_out", "--cpp_opt", &cpp_generator,
                        "Generate C++ header and source.");
  cli.AllowPlugins("kestc-");
  return cli.Run(argc, argv);
}
