// The runtime's knowledge of `orvane.kestrium.Any`: its full name, the two
// type-URL prefixes it accepts, splitting a type URL and finding the two
// fields of an `Any` through its descriptor.
//
// An `Any` names its payload's type by a URL made of a prefix ending in "/"
// and the payload's full message name, e.g.
// "type.kestrium.dev/pkg.Message". Packing uses the default prefix; readers
// (the text format among them) also accept the alternate one.

#ifndef ORVANE_KESTRIUM_ANY_H_
#define ORVANE_KESTRIUM_ANY_H_

#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class Descriptor;
class FieldDescriptor;
class Message;

namespace internal {

// The full name of the `Any` type.
inline constexpr char kAnyFullTypeName[] = "orvane.kestrium.Any";
// The prefix written when packing.
inline constexpr char kTypeKestriumDevPrefix[] = "type.kestrium.dev/";
// The other prefix readers accept.
inline constexpr char kTypeOrvaneDevPrefix[] = "type.orvane.dev/";

// Splits `type_url` at its last "/": `url_prefix` receives everything up to
// and including it, `full_type_name` everything after it. False (outputs
// untouched) when there is no "/" or it is the last character.
KESTRIUM_EXPORT bool ParseAnyTypeUrl(absl::string_view type_url,
                                     std::string* url_prefix,
                                     std::string* full_type_name);
KESTRIUM_EXPORT bool ParseAnyTypeUrl(absl::string_view type_url,
                                     std::string* full_type_name);

// For a message of type `orvane.kestrium.Any`, the `type_url` (number 1,
// string) and `value` (number 2, bytes) fields. False for any other
// message, or when the fields are missing or of other types.
KESTRIUM_EXPORT bool GetAnyFieldDescriptors(
    const Message& message, const FieldDescriptor** type_url_field,
    const FieldDescriptor** value_field);
// The same for a descriptor.
KESTRIUM_EXPORT bool GetAnyFieldDescriptors(
    const Descriptor* descriptor, const FieldDescriptor** type_url_field,
    const FieldDescriptor** value_field);

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_ANY_H_
