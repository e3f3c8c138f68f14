// Writing the driver's outputs: directories, zip/jar/srcjar archives,
// dependency files, descriptor sets and edition defaults.
//
// Placeholder while the writers are built: every entry point stops the
// program with a fatal error instead of pretending to write.

#include <string>
#include <vector>

#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {

bool CommandLineInterface::GeneratorContextImpl::WriteAllToDisk(
    const std::string&) {
  KESTRIUM_LOG(FATAL) << "directory output is not built yet";
  return false;
}

bool CommandLineInterface::GeneratorContextImpl::WriteAllToZip(
    const std::string&) {
  KESTRIUM_LOG(FATAL) << "archive output is not built yet";
  return false;
}

void CommandLineInterface::GeneratorContextImpl::AddJarManifest() {
  KESTRIUM_LOG(FATAL) << "jar output is not built yet";
}

void CommandLineInterface::GeneratorContextImpl::GetOutputFilenames(
    const std::string&, std::vector<std::string>*) const {
  KESTRIUM_LOG(FATAL) << "dependency output is not built yet";
}

bool CommandLineInterface::GenerateDependencyManifestFile(
    const std::vector<const FileDescriptor*>&, const GeneratorContextMap&,
    DiskSourceTree*) {
  KESTRIUM_LOG(FATAL) << "dependency output is not built yet";
  return false;
}

bool CommandLineInterface::WriteDescriptorSet(
    const std::vector<const FileDescriptor*>&) {
  KESTRIUM_LOG(FATAL) << "descriptor set output is not built yet";
  return false;
}

bool CommandLineInterface::WriteEditionDefaults(const DescriptorPool&) {
  KESTRIUM_LOG(FATAL) << "edition defaults output is not built yet";
  return false;
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
