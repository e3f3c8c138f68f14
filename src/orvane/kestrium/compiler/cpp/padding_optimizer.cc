#include "orvane/kestrium/compiler/cpp/padding_optimizer.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

int PaddingOptimizer::AccessClass(const FieldGeneratorBase& field) {
  // Repeated fields are class 5; the rest take the frequency class that
  // applies without a profile. Fields with a fast-table slot of their own
  // would be raised to 4; the tables printed today send every field through
  // the mini parser, so no field has one.
  return field.field()->is_repeated() ? 5 : 3;
}

void PaddingOptimizer::OptimizeLayout(
    std::vector<const FieldGeneratorBase*>& fields) const {
  auto key = [](const FieldGeneratorBase* f) {
    return std::make_tuple(-AccessClass(*f), static_cast<int>(f->Family()),
                           -f->AlignmentEstimate(), f->field()->index());
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const FieldGeneratorBase* a,
                       const FieldGeneratorBase* b) { return key(a) < key(b); });
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
