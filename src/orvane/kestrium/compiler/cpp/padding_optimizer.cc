#include "orvane/kestrium/compiler/cpp/padding_optimizer.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

int PaddingOptimizer::AccessClass(const FieldGeneratorBase& field,
                                  bool has_fast_slot) {
  // Repeated fields are class 5, or 4 with a fast slot; the rest take the
  // frequency class that applies without a profile (3), raised to 4 for a
  // field with a fast slot.
  if (field.field()->is_repeated()) return has_fast_slot ? 4 : 5;
  return has_fast_slot ? 4 : 3;
}

void PaddingOptimizer::OptimizeLayout(
    std::vector<const FieldGeneratorBase*>& fields,
    const absl::flat_hash_set<const FieldDescriptor*>& fast_slots) const {
  auto key = [&](const FieldGeneratorBase* f) {
    return std::make_tuple(-AccessClass(*f, fast_slots.contains(f->field())),
                           static_cast<int>(f->Family()),
                           -f->AlignmentEstimate(), f->field()->index());
  };
  std::stable_sort(
      fields.begin(), fields.end(),
      [&](const FieldGeneratorBase* a, const FieldGeneratorBase* b) {
        return key(a) < key(b);
      });
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
