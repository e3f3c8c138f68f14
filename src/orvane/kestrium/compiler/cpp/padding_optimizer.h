// The storage order of a message's fields: grouped so that no padding is
// left between members.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_PADDING_OPTIMIZER_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_PADDING_OPTIMIZER_H_

#include <vector>

#include "absl/container/flat_hash_set.h"
#include "orvane/kestrium/compiler/cpp/field.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// Orders the fields that live directly in a message's `Impl_` (not members
// of real oneofs, not weak). Fields go by access class (hottest first), then
// by family (repeated, string, message, zero-initializable number, other
// number), then by falling alignment estimate, keeping declaration order
// among equals: members of one alignment are adjacent and a member never
// follows one of smaller alignment inside a family, so no padding is left
// between them. Without a profile the access classes are: repeated fields
// 5, fields with a fast-table slot of their own 4, every other field 3.
// Stateless.
class KESTRIUM_EXPORT PaddingOptimizer {
 public:
  // The access class of a field without profile data (0 to 5).
  static int AccessClass(const FieldGeneratorBase& field, bool has_fast_slot);

  // Reorders `fields` in place; `fast_slots` are the fields with a fast slot
  // of their own.
  void OptimizeLayout(
      std::vector<const FieldGeneratorBase*>& fields,
      const absl::flat_hash_set<const FieldDescriptor*>& fast_slots) const;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_PADDING_OPTIMIZER_H_
