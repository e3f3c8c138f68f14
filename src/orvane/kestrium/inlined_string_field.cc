/*
 * Passes values between the embedded string and heap strings; the embedded object itself never
 * changes hands, only its contents do. The two-argument Release copies only when an arena is given
 * and the flag is set, and otherwise defers to the plain one.
 */
#include "orvane/kestrium/inlined_string_field.h"

#include <string>
#include <utility>

namespace orvane {
namespace kestrium {
namespace internal {

void InlinedStringField::SetAllocated(const std::string* default_value,
                                      std::string* value, Arena* arena,
                                      bool donated, uint32_t* donating_states,
                                      uint32_t mask, MessageLite* msg) {
  if (value == nullptr) {
    get_mutable()->clear();
    return;
  }
  *get_mutable() = std::move(*value);
  delete value;
}

std::string* InlinedStringField::Release() {
  std::string* released = new std::string(std::move(*get_mutable()));
  // A moved-from string has an unspecified value, so only this call guarantees an empty field.
  get_mutable()->clear();
  return released;
}

std::string* InlinedStringField::Release(Arena* arena, bool donated) {
  if (arena != nullptr && donated) {
    std::string* released = new std::string(str_);
    get_mutable()->clear();
    return released;
  }
  return Release();
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
