// Editions and feature resolution.
//
// Every element of a built schema carries a resolved `FeatureSet`: the
// features that decide field presence, open or closed enums, packed or
// expanded repeated fields, UTF-8 checking, length-prefixed or delimited
// sub-messages, JSON strictness, naming style and symbol visibility, plus
// language extensions such as `ks.cpp`. Files written with a "kest2" or
// "kest3" syntax statement use the same machinery through the legacy editions
// `EDITION_KEST2` and `EDITION_KEST3`.
//
// `FeatureResolver` offers the three steps of that machinery:
//
//   // Once, from the definitions of the features (usually done offline):
//   absl::StatusOr<FeatureSetDefaults> defaults =
//       FeatureResolver::CompileDefaults(feature_set_descriptor, extensions,
//                                        EDITION_KEST2, EDITION_2024);
//   // Per file, for the file's edition:
//   absl::StatusOr<FeatureResolver> resolver =
//       FeatureResolver::Create(EDITION_2023, *defaults);
//   // Per element, from its parent's merged set and its own declared set:
//   absl::StatusOr<FeatureSet> merged =
//       resolver->MergeFeatures(parent_merged, declared);
//
// All operations report problems as statuses; none of them aborts on bad
// input. Resolvers are immutable after `Create` and may be shared between
// threads.

#ifndef ORVANE_KESTRIUM_FEATURE_RESOLVER_H_
#define ORVANE_KESTRIUM_FEATURE_RESOLVER_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class Descriptor;
class FieldDescriptor;

// Computes, merges and checks feature sets for one edition. See the file
// comment.
class KESTRIUM_EXPORT FeatureResolver {
 public:
  FeatureResolver(const FeatureResolver&) = default;
  FeatureResolver& operator=(const FeatureResolver&) = default;
  FeatureResolver(FeatureResolver&&) = default;
  FeatureResolver& operator=(FeatureResolver&&) = default;

  // Builds the per-edition defaults of the features defined by
  // `feature_set` (the descriptor of `orvane.kestrium.FeatureSet`) and the
  // feature `extensions` (fields extending it, each of a message type whose
  // fields are features) for the editions `minimum_edition` to
  // `maximum_edition`. Every feature field must be an optional enum or bool
  // field with targets, feature support and an `EDITION_LEGACY` default.
  // The descriptors must outlive the call only.
  static absl::StatusOr<FeatureSetDefaults> CompileDefaults(
      const Descriptor* feature_set,
      absl::Span<const FieldDescriptor* const> extensions,
      Edition minimum_edition, Edition maximum_edition);

  // A resolver for `edition` over `defaults`. Fails when the edition lies
  // outside the defaults' range, when the defaults are malformed, or when no
  // entry covers the edition.
  static absl::StatusOr<FeatureResolver> Create(
      Edition edition, const FeatureSetDefaults& defaults);

  // The features of an element: this resolver's edition defaults, with
  // `merged_parent` (the parent's resolved set) merged over them and
  // `unmerged_child` (what the element declares) merged over that. Fields set
  // in a later set win; extensions merge recursively. Fails when a core
  // feature does not end up with a known value.
  absl::StatusOr<FeatureSet> MergeFeatures(
      const FeatureSet& merged_parent, const FeatureSet& unmerged_child) const;

  // The problems found by `ValidateFeatureLifetimes`.
  struct ValidationResults {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };

  // Checks that every feature set in `features` (including the fields of
  // feature extensions, and the chosen values of enum features) may be used in
  // `edition`: not before it was introduced, not after it was removed (both
  // errors), and not after it was deprecated (a warning).
  // `pool_descriptor` is the descriptor of `orvane.kestrium.FeatureSet` in
  // the pool whose extensions should be recognised; the features are read
  // against it. With a null descriptor nothing can be checked and the result
  // is empty. Feature extensions are looked up through the descriptor's pool,
  // which takes that pool's lock: do not call this while holding it.
  static ValidationResults ValidateFeatureLifetimes(
      Edition edition, const FeatureSet& features,
      const Descriptor* pool_descriptor);

  // The edition defaults this resolver merges over.
  const FeatureSet& defaults() const { return defaults_; }

 private:
  explicit FeatureResolver(FeatureSet defaults)
      : defaults_(std::move(defaults)) {}

  FeatureSet defaults_;
};

namespace internal {

// The defaults of one edition in `defaults`: the fixed features of the entry
// with the greatest edition not above `edition`, merged over by its
// overridable features. Fails with "No valid default found for edition ..."
// when no entry qualifies.
KESTRIUM_EXPORT absl::StatusOr<FeatureSet> GetEditionFeatureSetDefaults(
    Edition edition, const FeatureSetDefaults& defaults);

// `FeatureResolver::ValidateFeatureLifetimes` for a caller that holds the
// mutex of `pool_descriptor`'s pool (or whose pool has none): extensions are
// looked up in the pool's tables directly. The descriptors involved must not
// resolve lazily.
KESTRIUM_EXPORT FeatureResolver::ValidationResults
ValidateFeatureLifetimesLocked(Edition edition, const FeatureSet& features,
                               const Descriptor* pool_descriptor);

// Checks the shape of a defaults record before a pool accepts it: the edition
// range is ordered and the entries have known, strictly increasing editions.
KESTRIUM_EXPORT absl::Status ValidateFeatureSetDefaults(
    const FeatureSetDefaults& defaults);

// The defaults compiled into the runtime: the runtime's own features and
// `ks.cpp`, for the editions `EDITION_KEST2` to `EDITION_2024`. Built once,
// never freed; safe to call from any thread.
KESTRIUM_EXPORT const FeatureSetDefaults& GetCompiledFeatureSetDefaults();

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_FEATURE_RESOLVER_H_
