// The storage order of a message's fields: grouped so that no padding is
// left between members.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_PADDING_OPTIMIZER_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_PADDING_OPTIMIZER_H_

#include <vector>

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
// between them. Without a profile every field has the same access class;
// stateless.
class KESTRIUM_EXPORT PaddingOptimizer {
 public:
  // The access class of a field without profile data (0 to 5).
  static int AccessClass(const FieldGeneratorBase& field);

  // Reorders `fields` in place.
  void OptimizeLayout(std::vector<const FieldGeneratorBase*>& fields) const;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_PADDING_OPTIMIZER_H_
