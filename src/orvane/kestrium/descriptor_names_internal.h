// Name rules shared by the schema parser, the descriptor builder and the
// descriptor databases. Internal to kestrium.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_NAMES_INTERNAL_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_NAMES_INTERNAL_H_

#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/string_view.h"

namespace orvane {
namespace kestrium {
namespace internal {

// The nested type name the schema parser gives the entry of map field
// `field_name`: "foo_bar" -> "FooBarEntry".
inline std::string MapEntryName(absl::string_view field_name) {
  std::string result;
  result.reserve(field_name.size() + 5);
  bool capitalize_next = true;
  for (char c : field_name) {
    if (c == '_') {
      capitalize_next = true;
    } else if (capitalize_next) {
      result.push_back(absl::ascii_toupper(static_cast<unsigned char>(c)));
      capitalize_next = false;
    } else {
      result.push_back(c);
    }
  }
  result.append("Entry");
  return result;
}

// Whether `name` is identifier components of [A-Za-z0-9_] separated by
// single dots (no leading, trailing or doubled dot).
inline bool IsValidDottedName(absl::string_view name) {
  if (name.empty()) return false;
  bool last_was_dot = true;
  for (char c : name) {
    if (c == '.') {
      if (last_was_dot) return false;
      last_was_dot = true;
    } else if (absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
               c == '_') {
      last_was_dot = false;
    } else {
      return false;
    }
  }
  return !last_was_dot;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_NAMES_INTERNAL_H_
