/*
 * Splits an Any's type URL at its last slash and looks up the two Any fields by number. The
 * shorter overloads forward to the fuller ones, and outputs are written on success alone.
 */
#include "orvane/kestrium/any.h"

#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/message.h"

namespace orvane {
namespace kestrium {
namespace internal {

bool ParseAnyTypeUrl(absl::string_view type_url, std::string* url_prefix,
                     std::string* full_type_name) {
  // Searching from the end lets a prefix hold slashes of its own: "a/b/pkg.M" gives "a/b/" and
  // "pkg.M".
  const size_t slash = type_url.rfind('/');
  if (slash == absl::string_view::npos || slash + 1 == type_url.size()) {
    return false;
  }
  if (url_prefix != nullptr) {
    url_prefix->assign(type_url.data(), slash + 1);
  }
  full_type_name->assign(type_url.data() + slash + 1,
                         type_url.size() - slash - 1);
  return true;
}

bool ParseAnyTypeUrl(absl::string_view type_url, std::string* full_type_name) {
  return ParseAnyTypeUrl(type_url, nullptr, full_type_name);
}

bool GetAnyFieldDescriptors(const Descriptor* descriptor,
                            const FieldDescriptor** type_url_field,
                            const FieldDescriptor** value_field) {
  if (descriptor == nullptr || descriptor->full_name() != kAnyFullTypeName) {
    return false;
  }
  // A matching name doesn't prove the expected layout, since a descriptor can be built from
  // another definition with the same full name. Both fields are therefore checked for presence and
  // type before either output is set.
  const FieldDescriptor* url = descriptor->FindFieldByNumber(1);
  const FieldDescriptor* value = descriptor->FindFieldByNumber(2);
  if (url == nullptr || value == nullptr ||
      url->type() != FieldDescriptor::TYPE_STRING ||
      value->type() != FieldDescriptor::TYPE_BYTES) {
    return false;
  }
  *type_url_field = url;
  *value_field = value;
  return true;
}

bool GetAnyFieldDescriptors(const Message& message,
                            const FieldDescriptor** type_url_field,
                            const FieldDescriptor** value_field) {
  return GetAnyFieldDescriptors(message.GetDescriptor(), type_url_field,
                                value_field);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
