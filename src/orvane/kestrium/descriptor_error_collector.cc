/*
 * Holds the out-of-line members of the error collector: the destructor and the bounds-checked
 * lookup of a location's name.
 */
#include "orvane/kestrium/descriptor_error_collector.h"

namespace orvane {
namespace kestrium {

DescriptorPoolErrorCollector::~DescriptorPoolErrorCollector() = default;

absl::string_view DescriptorPoolErrorCollector::ErrorLocationName(
    ErrorLocation location) {
  // Indexed by the enumerator's value, so the order has to follow the numbering in the header, 0
  // to 11.
  static constexpr absl::string_view kNames[] = {
      "NAME",          "NUMBER",     "TYPE",        "EXTENDEE",
      "DEFAULT_VALUE", "INPUT_TYPE", "OUTPUT_TYPE", "OPTION_NAME",
      "OPTION_VALUE",  "IMPORT",     "EDITIONS",    "OTHER",
  };
  const int index = static_cast<int>(location);
  if (index < 0 ||
      index >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "UNKNOWN";
  }
  return kNames[index];
}

}  // namespace kestrium
}  // namespace orvane
