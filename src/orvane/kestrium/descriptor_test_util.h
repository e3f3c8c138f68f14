// Helpers for descriptor tests: schema text and embedded descriptors to
// FileDescriptorKest, and an error collector that records what a build
// reports.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_TEST_UTIL_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_TEST_UTIL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"

namespace orvane {
namespace kestrium {
namespace test {

// Parses `text` as the schema file `name`; fails the current test (and
// returns what was parsed) when the text has errors.
FileDescriptorKest ParseSchema(absl::string_view name, absl::string_view text);

// Parses an embedded serialized descriptor (a string literal: the array ends
// with a NUL that is not part of the serialized file); fails the current test
// when it does not parse.
FileDescriptorKest ParseEmbeddedFile(const char* bytes, size_t size);
template <size_t N>
FileDescriptorKest EmbeddedFile(const char (&bytes)[N]) {
  return ParseEmbeddedFile(bytes, N - 1);
}

// The runtime's own schemas, descriptor.kest and cpp_features.kest, as the
// library embeds them.
FileDescriptorKest DescriptorKestFile();
FileDescriptorKest CppFeaturesKestFile();

// Builds both into `pool`, as a compiler's pool holds them, so that options
// and features resolve against them; fails the current test when either
// does not build.
void BuildRuntimeSchemas(DescriptorPool* pool);

// Records errors and warnings as "element: LOCATION: message" lines, or with
// `with_file` as "file:element: LOCATION: message".
class RecordingErrorCollector : public DescriptorPool::ErrorCollector {
 public:
  explicit RecordingErrorCollector(bool with_file = false)
      : with_file_(with_file) {}

  void RecordError(absl::string_view filename, absl::string_view element_name,
                   const Message* descriptor, ErrorLocation location,
                   absl::string_view message) override;
  void RecordWarning(absl::string_view filename,
                     absl::string_view element_name, const Message* descriptor,
                     ErrorLocation location,
                     absl::string_view message) override;

  std::vector<std::string> errors;
  std::vector<std::string> warnings;

 private:
  std::string Line(absl::string_view filename, absl::string_view element_name,
                   ErrorLocation location, absl::string_view message) const;

  bool with_file_;
};

}  // namespace test
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_TEST_UTIL_H_
