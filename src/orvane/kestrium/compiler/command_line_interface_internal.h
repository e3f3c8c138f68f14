// Helpers shared by the files of the schema compiler's driver
// (command_line_interface*.cc). Internal to kestrium.

#ifndef ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_INTERNAL_H_
#define ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_INTERNAL_H_

#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"

namespace orvane {
namespace kestrium {

class FileDescriptor;

namespace compiler {
namespace cli_internal {

// Writes `line` and a newline to standard error in one call (retried when
// interrupted), so lines never interleave with other output.
void PrintErrorLine(absl::string_view line);

// Appends `file` to `output` after everything it imports and option-imports,
// skipping files already in `seen`, so every file comes after its
// dependencies and each once.
void AddWithDependencies(const FileDescriptor* file,
                         absl::flat_hash_set<const FileDescriptor*>* seen,
                         std::vector<const FileDescriptor*>* output);

}  // namespace cli_internal
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_INTERNAL_H_
