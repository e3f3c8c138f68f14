// Whole-message operations written once over reflection.
//
// `ReflectionOps` copies, merges, clears and checks messages of any type
// through their `Reflection`, so that classes without generated code for
// these operations (dynamic messages, mixed classes of one type) get them.
// Map fields are handled as their repeated entries.
//
// For the runtime's own use; applications call the `Message` methods.

#ifndef ORVANE_KESTRIUM_REFLECTION_OPS_H_
#define ORVANE_KESTRIUM_REFLECTION_OPS_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

class KESTRIUM_EXPORT ReflectionOps {
 public:
  // Clears `to`, then merges `from`; nothing when they are one object.
  static void Copy(const Message& from, Message* to);
  // Appends repeated fields, sets singular scalars, merges sub-messages,
  // appends unknown fields. Both must have the same descriptor and differ.
  static void Merge(const Message& from, Message* to);
  // Clears every field and the unknown fields.
  static void Clear(Message* message);
  // Required fields present (`check_fields`) and sub-messages initialized
  // (`check_descendants`).
  static bool IsInitialized(const Message& message, bool check_fields,
                            bool check_descendants);
  static bool IsInitialized(const Message& message) {
    return IsInitialized(message, true, true);
  }
  // Empties the unknown fields here and in every sub-message.
  static void DiscardUnknownFields(Message* message);
  // Appends `prefix` + the path of every missing required field.
  static void FindInitializationErrors(const Message& message,
                                       absl::string_view prefix,
                                       std::vector<std::string>* errors);
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_REFLECTION_OPS_H_
