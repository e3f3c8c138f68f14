// Helpers for descriptor tests: schema text to FileDescriptorKest.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_TEST_UTIL_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_TEST_UTIL_H_

#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.ks.h"

namespace orvane {
namespace kestrium {
namespace test {

// Parses `text` as the schema file `name`; fails the current test (and
// returns what was parsed) when the text has errors.
FileDescriptorKest ParseSchema(absl::string_view name, absl::string_view text);

}  // namespace test
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_TEST_UTIL_H_
