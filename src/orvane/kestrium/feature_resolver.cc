/*
 * Works out which feature values hold for a schema in a given edition. `CompileDefaults` turns the
 * annotations on the feature definitions into a table of per-edition entries, each split into an
 * overridable and a fixed set. `Create` checks such a table and picks the entry for one edition,
 * and `MergeFeatures` then layers parent and child settings over it. A separate pass re-reads a
 * feature set as wire bytes and reports values used outside the editions they are valid in. The
 * table must be sorted strictly by edition, because lookups bisect it.
 */
#include "orvane/kestrium/feature_resolver.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_tables.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/text_format.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace {

using internal::ShortEditionName;
using Wire = internal::WireFormatLite;

// Failures in this file that come back as a status are built here, so they share the
// failed-precondition code and differ only in their message.
absl::Status Error(absl::string_view message) {
  return absl::FailedPreconditionError(message);
}

// Every core feature must end up with a value the runtime knows how to act
// on; an unknown value here means the defaults or the schema are broken.
absl::Status ValidateMergedFeatures(const FeatureSet& features) {
  struct Check {
    bool known;
    absl::string_view field;
    absl::string_view unknown_name;
  };
  // The rows are tested in order and only the first failure is reported. The `utf8_validation` row
  // lists the accepted values instead of excluding the unknown one, so any value besides `VERIFY`
  // and `NONE` is rejected too and reported under the unknown name.
  const Check checks[] = {
      {features.field_presence() != FeatureSet::FIELD_PRESENCE_UNKNOWN,
       "field_presence", "FIELD_PRESENCE_UNKNOWN"},
      {features.enum_type() != FeatureSet::ENUM_TYPE_UNKNOWN, "enum_type",
       "ENUM_TYPE_UNKNOWN"},
      {features.repeated_field_encoding() !=
           FeatureSet::REPEATED_FIELD_ENCODING_UNKNOWN,
       "repeated_field_encoding", "REPEATED_FIELD_ENCODING_UNKNOWN"},
      {features.utf8_validation() == FeatureSet::VERIFY ||
           features.utf8_validation() == FeatureSet::NONE,
       "utf8_validation", "UTF8_VALIDATION_UNKNOWN"},
      {features.message_encoding() != FeatureSet::MESSAGE_ENCODING_UNKNOWN,
       "message_encoding", "MESSAGE_ENCODING_UNKNOWN"},
      {features.json_format() != FeatureSet::JSON_FORMAT_UNKNOWN, "json_format",
       "JSON_FORMAT_UNKNOWN"},
      {features.enforce_naming_style() !=
           FeatureSet::ENFORCE_NAMING_STYLE_UNKNOWN,
       "enforce_naming_style", "ENFORCE_NAMING_STYLE_UNKNOWN"},
      {features.default_symbol_visibility() !=
           FeatureSet_VisibilityFeature_DefaultSymbolVisibility_DEFAULT_SYMBOL_VISIBILITY_UNKNOWN,
       "default_symbol_visibility",
       "VisibilityFeature::DEFAULT_SYMBOL_VISIBILITY_UNKNOWN"},
  };
  for (const Check& check : checks) {
    if (!check.known) {
      return Error(absl::StrCat("Feature field `", check.field,
                                "` must resolve to a known value, found ",
                                check.unknown_name));
    }
  }
  return absl::OkStatus();
}

// Enforces the order that the bisection in `GetEditionFeatureSetDefaults` depends on. An empty
// list passes; the lookup itself then fails.
absl::Status ValidateDefaultsEntries(const FeatureSetDefaults& defaults) {
  // `EDITION_UNKNOWN` doubles as the "no previous entry" marker. That is unambiguous because an
  // entry carrying it is rejected before it could be stored here.
  Edition previous = EDITION_UNKNOWN;
  for (const auto& entry : defaults.defaults()) {
    if (entry.edition() == EDITION_UNKNOWN) {
      return Error(absl::StrCat("Invalid edition ",
                                ShortEditionName(entry.edition()),
                                " specified."));
    }
    // Equality is refused as well, so an edition can own only one entry.
    if (previous != EDITION_UNKNOWN && entry.edition() <= previous) {
      return Error(absl::StrCat(
          "Feature set defaults are not strictly increasing.  Edition ",
          ShortEditionName(previous), " is greater than or equal to edition ",
          ShortEditionName(entry.edition()), "."));
    }
    previous = entry.edition();
  }
  return absl::OkStatus();
}

// Joins the two halves of an entry into the full set of values. The overridable half is merged
// last, so it wins if a feature is set in both; entries from `CompileDefaults` put each feature in
// just one half.
FeatureSet MergedEntry(const FeatureSetDefaults::FeatureSetEditionDefault& e) {
  FeatureSet merged = e.fixed_features();
  merged.MergeFrom(e.overridable_features());
  return merged;
}

}  // namespace

namespace internal {

// Expects entries that already passed `ValidateDefaultsEntries`; the order is not checked again
// here. The edition needs no entry of its own, since it takes the values of the nearest earlier
// one.
absl::StatusOr<FeatureSet> GetEditionFeatureSetDefaults(
    Edition edition, const FeatureSetDefaults& defaults) {
  // Entries are strictly increasing by edition: bisect for the last entry
  // whose edition is not above the wanted one.
  const auto& entries = defaults.defaults();
  // Finds the first entry above the wanted edition. With entries for LEGACY, KEST3, 2023 and 2024,
  // asking for 2023 yields the 2024 entry, and the step back below lands on 2023. Asking for 2024
  // yields `end()`, and the step back lands on the last entry.
  auto it = std::upper_bound(
      entries.begin(), entries.end(), edition,
      [](Edition e, const FeatureSetDefaults::FeatureSetEditionDefault& d) {
        return e < d.edition();
      });
  // Either the list is empty or its first entry is already later than `edition`. This has to be
  // ruled out before the decrement, which would otherwise move in front of the first element.
  if (it == entries.begin()) {
    return Error(absl::StrCat("No valid default found for edition ",
                              ShortEditionName(edition)));
  }
  --it;
  return MergedEntry(*it);
}

// Checks only the shape of the table: the edition range and the order of the entries. Whether each
// entry resolves to known feature values is checked in `FeatureResolver::Create`.
absl::Status ValidateFeatureSetDefaults(const FeatureSetDefaults& defaults) {
  if (defaults.minimum_edition() > defaults.maximum_edition()) {
    return Error(
        absl::StrCat("Invalid edition range ",
                     ShortEditionName(defaults.minimum_edition()), " to ",
                     ShortEditionName(defaults.maximum_edition()), "."));
  }
  return ValidateDefaultsEntries(defaults);
}

const FeatureSetDefaults& GetCompiledFeatureSetDefaults() {
  // Exactly what `CompileDefaults` yields for the runtime's own feature
  // definitions and `ks.cpp` over EDITION_KEST2..EDITION_2024 (the tests
  // check this). Every entry carries the `ks.cpp` message in both sets, empty
  // or not, as compilation does.
  static const FeatureSetDefaults* const kDefaults = [] {
    // Built on the first call by the initializer of a function-local static, which the language
    // runs once even with concurrent callers. The object is never deleted, so the returned
    // reference stays valid until the process ends.
    auto* d = new FeatureSetDefaults;
    struct Core {
      FeatureSet::FieldPresence presence;
      FeatureSet::EnumType enum_type;
      FeatureSet::RepeatedFieldEncoding encoding;
      FeatureSet::Utf8Validation utf8;
      FeatureSet::MessageEncoding message;
      FeatureSet::JsonFormat json;
      FeatureSet::EnforceNamingStyle naming;
      FeatureSet_VisibilityFeature_DefaultSymbolVisibility visibility;
      bool legacy_closed_enum;
      ks::CppFeatures::StringType string_type;
      bool enum_name_uses_string_view;
    };
    // Which features are overridable in an entry (introduced by then) is a
    // bit mask over the field order: core features 0..7, C++ features 0..2.
    struct Entry {
      // Rows must be listed in ascending edition order, since the result is bisected like any
      // other defaults table. The values inside `Core` are positional and must follow its field
      // order.
      Edition edition;
      Core values;
      unsigned overridable_core;  // bit i: core feature i is overridable
      unsigned overridable_cpp;   // bit i: C++ feature i is overridable
    };
    const auto kExplicit = FeatureSet::EXPLICIT;
    const auto kVis =
        FeatureSet_VisibilityFeature_DefaultSymbolVisibility_EXPORT_ALL;
    const Entry entries[] = {
        {EDITION_LEGACY,
         {kExplicit, FeatureSet::CLOSED, FeatureSet::EXPANDED, FeatureSet::NONE,
          FeatureSet::LENGTH_PREFIXED, FeatureSet::LEGACY_BEST_EFFORT,
          FeatureSet::STYLE_LEGACY, kVis, true, ks::CppFeatures::STRING, false},
         0u,
         0u},
        {EDITION_KEST3,
         {FeatureSet::IMPLICIT, FeatureSet::OPEN, FeatureSet::PACKED,
          FeatureSet::VERIFY, FeatureSet::LENGTH_PREFIXED, FeatureSet::ALLOW,
          FeatureSet::STYLE_LEGACY, kVis, false, ks::CppFeatures::STRING,
          false},
         0u,
         0u},
        {EDITION_2023,
         {kExplicit, FeatureSet::OPEN, FeatureSet::PACKED, FeatureSet::VERIFY,
          FeatureSet::LENGTH_PREFIXED, FeatureSet::ALLOW,
          FeatureSet::STYLE_LEGACY, kVis, false, ks::CppFeatures::STRING,
          false},
         0x3fu,
         0x3u},
        {EDITION_2024,
         {kExplicit, FeatureSet::OPEN, FeatureSet::PACKED, FeatureSet::VERIFY,
          FeatureSet::LENGTH_PREFIXED, FeatureSet::ALLOW, FeatureSet::STYLE2024,
          FeatureSet_VisibilityFeature_DefaultSymbolVisibility_EXPORT_TOP_LEVEL,
          false, ks::CppFeatures::VIEW, true},
         0xffu,
         0x7u},
    };
    for (const Entry& e : entries) {
      auto* out = d->add_defaults();
      out->set_edition(e.edition);
      FeatureSet* over = out->mutable_overridable_features();
      FeatureSet* fixed = out->mutable_fixed_features();
      // Selects the half of the entry that receives core feature `i`. The 2023 mask 0x3f has bits
      // 0 to 5 set, so `core(5)` is the overridable set while `core(6)` and `core(7)` are the
      // fixed one. In 2024 the mask 0xff makes all eight overridable, and in the two earliest
      // entries a zero mask makes them all fixed.
      auto core = [&](int i) {
        return (e.overridable_core >> i) & 1u ? over : fixed;
      };
      const Core& c = e.values;
      // The index passed to `core` must match the feature's bit in `overridable_core`. Swapping
      // two indices would keep the merged values intact but could move a feature into the wrong
      // half.
      core(0)->set_field_presence(c.presence);
      core(1)->set_enum_type(c.enum_type);
      core(2)->set_repeated_field_encoding(c.encoding);
      core(3)->set_utf8_validation(c.utf8);
      core(4)->set_message_encoding(c.message);
      core(5)->set_json_format(c.json);
      core(6)->set_enforce_naming_style(c.naming);
      core(7)->set_default_symbol_visibility(c.visibility);
      ks::CppFeatures* over_cpp = over->MutableExtension(ks::cpp);
      ks::CppFeatures* fixed_cpp = fixed->MutableExtension(ks::cpp);
      // Same selection for the C++ features. The 2023 mask 0x3 leaves
      // `enum_name_uses_string_view`, index 2, in the fixed half, and the 2024 mask 0x7 makes it
      // overridable.
      auto cpp = [&](int i) {
        return (e.overridable_cpp >> i) & 1u ? over_cpp : fixed_cpp;
      };
      cpp(0)->set_legacy_closed_enum(c.legacy_closed_enum);
      cpp(1)->set_string_type(c.string_type);
      cpp(2)->set_enum_name_uses_string_view(c.enum_name_uses_string_view);
    }
    // No row is labelled `EDITION_KEST2`; a lookup for it falls back to the `EDITION_LEGACY` row.
    // The range here is what `Create` tests an edition against, independently of which rows exist.
    d->set_minimum_edition(EDITION_KEST2);
    d->set_maximum_edition(EDITION_2024);
    return d;
  }();
  return *kDefaults;
}

}  // namespace internal

// Builds a resolver for one edition, or returns the first problem found. The supported range is
// tested before the table, so an edition out of range gets that error even if the entries are
// malformed too.
absl::StatusOr<FeatureResolver> FeatureResolver::Create(
    Edition edition, const FeatureSetDefaults& defaults) {
  if (edition < defaults.minimum_edition()) {
    return Error(absl::StrCat("Edition ", ShortEditionName(edition),
                              " is earlier than the minimum supported edition ",
                              ShortEditionName(defaults.minimum_edition())));
  }
  if (edition > defaults.maximum_edition()) {
    return Error(absl::StrCat("Edition ", ShortEditionName(edition),
                              " is later than the maximum supported edition ",
                              ShortEditionName(defaults.maximum_edition())));
  }
  // Has to come before the lookup below, which gives meaningless results on an unsorted table.
  absl::Status status = ValidateDefaultsEntries(defaults);
  if (!status.ok()) return status;
  // Every entry is checked, not just the one about to be used, so a broken table fails for each
  // edition in range and not only for the edition whose entry is broken.
  for (const auto& entry : defaults.defaults()) {
    status = ValidateMergedFeatures(MergedEntry(entry));
    if (!status.ok()) return status;
  }
  absl::StatusOr<FeatureSet> edition_defaults =
      internal::GetEditionFeatureSetDefaults(edition, defaults);
  if (!edition_defaults.ok()) return edition_defaults.status();
  return FeatureResolver(*std::move(edition_defaults));
}

// Layers three sets, each overriding the fields that the next one sets: edition defaults, then the
// parent's features, then the child's own. With a default of `EXPLICIT` presence, a parent that
// sets `IMPLICIT` and a child that says nothing, the result is `IMPLICIT`. The resolver itself is
// unchanged, so one instance can serve a whole tree of descriptors.
absl::StatusOr<FeatureSet> FeatureResolver::MergeFeatures(
    const FeatureSet& merged_parent, const FeatureSet& unmerged_child) const {
  FeatureSet merged = defaults_;
  merged.MergeFrom(merged_parent);
  merged.MergeFrom(unmerged_child);
  // Checked after all three layers are in place, because a child may explicitly set a feature to
  // its unknown value and so undo a valid inherited one.
  absl::Status status = ValidateMergedFeatures(merged);
  if (!status.ok()) return status;
  return merged;
}

namespace {

// ---------------------------------------------------------------------------
// Wire helpers. Defaults are assembled as wire bytes and parsed into
// `FeatureSet`, so that feature extensions unknown to this binary end up
// exactly where a parse of the same bytes would put them.

// Appends what `write` puts on a coded stream to `out`.
template <typename Write>
void AppendWire(std::string* out, Write write) {
  // The coded stream is declared last and therefore destroyed first, handing its buffered bytes
  // back while the string stream still exists. `out` should be read only after this function has
  // returned.
  io::StringOutputStream stream(out);
  io::CodedOutputStream coded(&stream);
  write(&coded);
}

// Reads one varint; false on truncation or overlong input.
bool ReadVarint(absl::string_view* in, uint64_t* value) {
  // Collects seven bits per byte, lowest group first. The bytes 0x96 0x01 give 0x16 + (1 << 7) =
  // 22 + 128 = 150. On failure `value` is left untouched, but the bytes already read have been
  // removed from `in`.
  uint64_t result = 0;
  // The shift runs from 0 to 63 in steps of seven, which allows ten bytes, the longest encoding of
  // a 64-bit value. If the tenth byte still has its continuation bit set, the loop ends and the
  // input counts as overlong.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in->empty()) return false;
    uint8_t byte = static_cast<uint8_t>((*in)[0]);
    in->remove_prefix(1);
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

// One field of a serialized message: its number, wire type and either the
// varint value or the payload of a length-delimited field. Groups and fixed
// fields are skipped by the reader; features never use them.
struct WireField {
  int number;
  int wire_type;
  // Written only for wire type 0. Callers reuse one `WireField` across reads, so for other types
  // this holds a stale value and `wire_type` must be tested first.
  uint64_t varint;
  // Written only for wire type 2. It is a view into the bytes being read, not a copy, so that
  // buffer must outlive its use.
  absl::string_view payload;
};

// Consumes one field from the front of `in`. A tag holds the field number above three bits of wire
// type: tag 0x0a is number 1 with type 2.
bool ReadField(absl::string_view* in, WireField* field) {
  uint64_t tag;
  // 536870911 is 2^29 - 1, the largest legal field number. Testing the range here also keeps the
  // narrowing to `int` below from losing bits.
  if (!ReadVarint(in, &tag) || (tag >> 3) == 0 || (tag >> 3) > 536870911) {
    return false;
  }
  field->number = static_cast<int>(tag >> 3);
  field->wire_type = static_cast<int>(tag & 7);
  switch (field->wire_type) {
    case 0:
      return ReadVarint(in, &field->varint);
    case 1:
      if (in->size() < 8) return false;
      in->remove_prefix(8);
      return true;
    case 2: {
      uint64_t size;
      // The size is compared as a 64-bit value before it is narrowed to `size_t`, so an oversized
      // length cannot wrap into one that seems to fit.
      if (!ReadVarint(in, &size) || size > in->size()) return false;
      field->payload = in->substr(0, static_cast<size_t>(size));
      in->remove_prefix(static_cast<size_t>(size));
      return true;
    }
    case 5:
      if (in->size() < 4) return false;
      in->remove_prefix(4);
      return true;
    // Wire types 3 and 4, which delimit groups, and the undefined 6 and 7 end up here. The caller
    // stops reading at that point.
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Checks of the feature definitions.

absl::Status ValidateFeatureSupport(const FieldOptions::FeatureSupport& support,
                                    absl::string_view name) {
  // Deprecation in the very edition of introduction is accepted; only an earlier one is an error.
  if (support.has_edition_deprecated() &&
      support.edition_deprecated() < support.edition_introduced()) {
    return Error(absl::StrCat("Feature ", name,
                              " was deprecated before it was introduced."));
  }
  // This check and the next one make the deprecation edition and its warning text come as a pair.
  // `CheckLifetime` appends that text to the warning it reports.
  if (support.has_edition_deprecated() && !support.has_deprecation_warning()) {
    return Error(absl::StrCat(
        "Feature ", name,
        " is deprecated but does not specify a deprecation warning."));
  }
  if (!support.has_edition_deprecated() && support.has_deprecation_warning()) {
    return Error(absl::StrCat("Feature ", name,
                              " specifies a deprecation warning but is not "
                              "marked deprecated in any edition."));
  }
  if (support.has_edition_removed()) {
    // Deprecation must come strictly before removal. If both named the same edition,
    // `CheckLifetime` would report the removal error and the deprecation warning could never
    // appear.
    if (support.has_edition_deprecated() &&
        support.edition_deprecated() >= support.edition_removed()) {
      return Error(absl::StrCat("Feature ", name,
                                " was deprecated after it was removed."));
    }
    if (support.edition_removed() < support.edition_introduced()) {
      return Error(absl::StrCat("Feature ", name,
                                " was removed before it was introduced."));
    }
  }
  return absl::OkStatus();
}

// Checks one feature definition, stopping at the first problem. The later steps build on the
// earlier ones: the introduction edition must be known to be present before defaults and enum
// values are compared with it.
absl::Status ValidateFeatureField(const FieldDescriptor& field) {
  const std::string& name = field.full_name();
  if (field.is_required()) {
    return Error(absl::StrCat("Feature field ", name,
                              " is an unsupported required field."));
  }
  if (field.is_repeated()) {
    return Error(absl::StrCat("Feature field ", name,
                              " is an unsupported repeated field."));
  }
  // `ParseDefaultValue` can turn only these two kinds into a varint, so any other type would have
  // no usable default.
  if (field.cpp_type() != FieldDescriptor::CPPTYPE_ENUM &&
      field.cpp_type() != FieldDescriptor::CPPTYPE_BOOL) {
    return Error(
        absl::StrCat("Feature field ", name, " is not an enum or boolean."));
  }
  const FieldOptions& options = field.options();
  if (options.targets_size() == 0) {
    return Error(
        absl::StrCat("Feature field ", name, " has no target specified."));
  }
  if (!options.has_feature_support()) {
    return Error(absl::StrCat("Feature field ", name,
                              " has no feature support specified."));
  }
  const FieldOptions::FeatureSupport& support = options.feature_support();
  if (!support.has_edition_introduced()) {
    return Error(absl::StrCat("Feature field ", name,
                              " does not specify the edition it was "
                              "introduced in."));
  }
  absl::Status status = ValidateFeatureSupport(support, name);
  if (!status.ok()) return status;

  // A default at `EDITION_LEGACY` is mandatory because `FillDefaults` picks the latest default not
  // after the edition in question. With one at the oldest edition, that search succeeds for every
  // entry being compiled.
  bool has_legacy_default = false;
  for (const auto& d : options.edition_defaults()) {
    if (d.edition() == EDITION_LEGACY) {
      has_legacy_default = true;
    } else if (d.edition() >= EDITION_2023 &&
               d.edition() < support.edition_introduced()) {
      // Defaults for the legacy editions (kest2, kest3) describe how those
      // files behave; they may predate the feature's introduction.
      return Error(absl::StrCat(
          "Feature field ", name, " has a default specified for edition ",
          ShortEditionName(d.edition()), ", before it was introduced."));
    }
  }
  if (!has_legacy_default) {
    return Error(absl::StrCat("Feature field ", name,
                              " has no default specified for EDITION_LEGACY, "
                              "before it was introduced."));
  }

  if (field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    const EnumDescriptor* type = field.enum_type();
    for (int i = 0; type != nullptr && i < type->value_count(); ++i) {
      const EnumValueDescriptor* value = type->value(i);
      // A value without support data of its own has nothing to compare and is limited only by the
      // lifetime of the feature.
      if (!value->options().has_feature_support()) continue;
      const FieldOptions::FeatureSupport& vs =
          value->options().feature_support();
      status = ValidateFeatureSupport(vs, value->full_name());
      if (!status.ok()) return status;
      // From here on the value's lifetime has to fit inside the feature's. Two editions are
      // compared only where the value states one; for a feature introduced in 2024, a value
      // introduced in 2023 is an error, while a value that gives no introduction edition passes.
      if (vs.has_edition_introduced() &&
          vs.edition_introduced() < support.edition_introduced()) {
        return Error(absl::StrCat("Feature value ", value->full_name(),
                                  " was introduced before feature ", name,
                                  " was."));
      }
      if (vs.has_edition_removed() && support.has_edition_removed() &&
          vs.edition_removed() > support.edition_removed()) {
        return Error(absl::StrCat("Feature value ", value->full_name(),
                                  " was removed after feature ", name,
                                  " was."));
      }
      if (vs.has_edition_deprecated() && support.has_edition_deprecated() &&
          vs.edition_deprecated() > support.edition_deprecated()) {
        return Error(absl::StrCat("Feature value ", value->full_name(),
                                  " was deprecated after feature ", name,
                                  " was."));
      }
    }
  }
  return absl::OkStatus();
}

absl::Status ValidateFeatureMessage(const Descriptor& message) {
  if (message.oneof_decl_count() > 0) {
    return Error(absl::StrCat("Type ", message.full_name(),
                              " contains unsupported oneof feature fields."));
  }
  for (int i = 0; i < message.field_count(); ++i) {
    absl::Status status = ValidateFeatureField(*message.field(i));
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

absl::Status ValidateExtension(const Descriptor& feature_set,
                               const FieldDescriptor* extension) {
  if (extension == nullptr) {
    return Error("Unknown extension of orvane.kestrium.FeatureSet.");
  }
  // Compares descriptor addresses, not names. An extension taken from another pool is refused even
  // if it extends a type of the same full name.
  if (extension->containing_type() != &feature_set) {
    return Error(absl::StrCat("Extension ", extension->full_name(),
                              " is not an extension of ",
                              feature_set.full_name(), "."));
  }
  if (extension->message_type() == nullptr) {
    return Error(absl::StrCat("FeatureSet extension ", extension->full_name(),
                              " is not of message type.  Feature extensions "
                              "should always use messages to allow for "
                              "evolution."));
  }
  if (extension->is_repeated()) {
    return Error(absl::StrCat(
        "Only singular features extensions are supported.  Found repeated "
        "extension ",
        extension->full_name()));
  }
  // Defaults and lifetimes are handled for the feature set and one level of extension messages
  // below it. Anything nested deeper would not be processed, so it is rejected up front.
  if (extension->message_type()->extension_count() > 0 ||
      extension->message_type()->extension_range_count() > 0) {
    return Error(absl::StrCat("Nested extensions in feature extension ",
                              extension->full_name(), " are not supported."));
  }
  return ValidateFeatureMessage(*extension->message_type());
}

// Gathers the editions at which some default or the split between overridable and fixed can
// change. The result is unsorted and may hold duplicates. Deprecation editions are left out
// because deprecation affects neither.
void CollectEditions(const Descriptor& message, Edition maximum,
                     std::vector<Edition>* editions) {
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldOptions& options = message.field(i)->options();
    const auto& support = options.feature_support();
    // Editions above the maximum are dropped, but there is no filter at the lower end: an entry
    // from before the minimum edition may be the one whose values that edition takes.
    auto keep = [&](Edition e) {
      if (e <= maximum) editions->push_back(e);
    };
    keep(support.edition_introduced());
    if (support.has_edition_removed()) keep(support.edition_removed());
    for (const auto& d : options.edition_defaults()) keep(d.edition());
  }
}

// Drops what the text parser reports; a failed default has its own error.
class SilentErrorCollector : public io::ErrorCollector {
 public:
  void RecordError(int, int, absl::string_view) override {}
  void RecordWarning(int, int, absl::string_view) override {}
};

// The value of an `edition_defaults` entry, as the varint it encodes to.
// The text is a text-format value of `field`, read by the text parser into
// `scratch` (a message of the field's type).
bool ParseDefaultValue(const FieldDescriptor& field, absl::string_view text,
                       Message* scratch, uint64_t* value) {
  SilentErrorCollector errors;
  TextFormat::Parser parser;
  parser.set_error_collector(&errors);
  // One scratch message serves all fields of a type in turn, so what the previous field left
  // behind is cleared first.
  scratch->Clear();
  if (!parser.ParseFieldValueFromString(text, &field, scratch)) return false;
  const Reflection* reflection = scratch->GetReflection();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      *value = reflection->GetBool(*scratch, &field) ? 1 : 0;
      return true;
    // Sign-extends through `int64_t`, as enum values are encoded on the wire: -1 becomes a varint
    // with all 64 bits set. `ValidateLifetimesOf` reverses this with the opposite casts.
    case FieldDescriptor::CPPTYPE_ENUM:
      *value = static_cast<uint64_t>(
          static_cast<int64_t>(reflection->GetEnumValue(*scratch, &field)));
      return true;
    default:
      return false;
  }
}

// Appends the default of every field of `message` at `edition` to the
// overridable or the fixed bytes.
absl::Status FillDefaults(const Descriptor& message, Edition edition,
                          std::string* overridable, std::string* fixed) {
  // The defaults are read into a message of `message`'s type: its
  // generated class, or a dynamic message for a type without one (a pool's
  // own copy of the feature types, or the feature extensions of a pool).
  // The factory outlives the message made from its prototype.
  DynamicMessageFactory factory;
  const Message* prototype = nullptr;
  // Generated classes can be used only for descriptors of the generated pool; for other pools
  // `prototype` stays null and the dynamic factory takes over.
  if (message.file()->pool() == DescriptorPool::generated_pool()) {
    prototype = MessageFactory::generated_factory()->GetPrototype(&message);
  }
  if (prototype == nullptr) prototype = factory.GetPrototype(&message);
  std::unique_ptr<Message> scratch(prototype->New());
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    const FieldOptions& options = field.options();
    const FieldOptions::EditionDefault* chosen = nullptr;
    // Finds the latest default that is not after `edition`; the order of the list does not matter.
    // With defaults at LEGACY, KEST3 and 2023, edition 2024 gets the one from 2023 and LEGACY gets
    // its own.
    for (const auto& d : options.edition_defaults()) {
      if (d.edition() <= edition &&
          (chosen == nullptr || d.edition() > chosen->edition())) {
        chosen = &d;
      }
    }
    if (chosen == nullptr) {
      return Error(absl::StrCat("No valid default found for edition ",
                                ShortEditionName(edition),
                                " in feature field ", field.full_name()));
    }
    uint64_t value;
    if (!ParseDefaultValue(field, chosen->value(), scratch.get(), &value)) {
      return Error(absl::StrCat(
          "Parsing error in edition_defaults for feature "
          "field ",
          field.full_name(), ". Could not parse: ", chosen->value()));
    }
    const auto& support = options.feature_support();
    // A feature can be overridden from its introduction up to, but not including, its removal. One
    // introduced in 2023 and removed in 2024 goes to the overridable bytes for 2023 and to the
    // fixed bytes for LEGACY, KEST3 and 2024, so it still has a value in every entry.
    bool live =
        support.edition_introduced() <= edition &&
        (!support.has_edition_removed() || edition < support.edition_removed());
    AppendWire(live ? overridable : fixed, [&](io::CodedOutputStream* out) {
      Wire::WriteUInt64(field.number(), value, out);
    });
  }
  return absl::OkStatus();
}

// Lifetime checks of one feature (or chosen enum value) against `edition`.
void CheckLifetime(const FieldOptions::FeatureSupport& support,
                   absl::string_view name, Edition edition,
                   FeatureResolver::ValidationResults* results) {
  // Using a feature too early or after its removal is an error, while using a deprecated one is
  // only a warning.
  if (support.has_edition_introduced() &&
      edition < support.edition_introduced()) {
    results->errors.push_back(absl::StrCat(
        "Feature ", name, " wasn't introduced until edition ",
        ShortEditionName(support.edition_introduced()),
        " and can't be used in edition ", ShortEditionName(edition)));
  }
  // The removal edition itself already counts as removed. A removed feature does not also produce
  // a deprecation warning, since that test is in the `else` branch.
  if (support.has_edition_removed() && edition >= support.edition_removed()) {
    results->errors.push_back(absl::StrCat(
        "Feature ", name, " has been removed in edition ",
        ShortEditionName(support.edition_removed()),
        " and can't be used in edition ", ShortEditionName(edition)));
  } else if (support.has_edition_deprecated() &&
             edition >= support.edition_deprecated()) {
    results->warnings.push_back(
        absl::StrCat("Feature ", name, " has been deprecated in edition ",
                     ShortEditionName(support.edition_deprecated()), ": ",
                     support.deprecation_warning()));
  }
}

void ValidateLifetimesOf(absl::string_view bytes, const Descriptor& message,
                         Edition edition, int depth, bool pool_locked,
                         FeatureResolver::ValidationResults* results) {
  // Field numbers are resolved against the pool that owns `message`, which is why the features
  // arrive as wire bytes: extensions this binary has no class for can still be looked up there.
  const DescriptorPool* pool = message.file()->pool();
  WireField wire;
  // Stops quietly at the end of the input or at a field that cannot be read; results gathered up
  // to then are kept.
  while (!bytes.empty() && ReadField(&bytes, &wire)) {
    const FieldDescriptor* field = message.FindFieldByNumber(wire.number);
    // Extensions are looked up only at depth 0, in the feature set itself. The message inside an
    // extension, at depth 1, is matched by its declared fields alone.
    if (field == nullptr && depth == 0) {
      // A caller that holds the pool's mutex cannot use its public lookups.
      field = pool_locked
                  ? pool->InternalTables()->FindExtension(&message, wire.number)
                  : pool->FindExtensionByNumber(&message, wire.number);
    }
    if (field == nullptr) continue;
    // An extension message is a container: its inner fields are checked by the recursive call, and
    // the container gets no lifetime check of its own. The depth test limits the recursion to one
    // level.
    if (field->is_extension() && field->message_type() != nullptr) {
      if (wire.wire_type == 2 && depth == 0) {
        ValidateLifetimesOf(wire.payload, *field->message_type(), edition,
                            depth + 1, pool_locked, results);
      }
      continue;
    }
    if (field->options().has_feature_support()) {
      CheckLifetime(field->options().feature_support(), field->full_name(),
                    edition, results);
    }
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
        wire.wire_type == 0 && field->enum_type() != nullptr) {
      // Undoes the sign extension of the wire form, so the varint with all bits set becomes -1
      // again before the enum lookup.
      const int number = static_cast<int>(static_cast<int64_t>(wire.varint));
      const EnumValueDescriptor* value =
          field->enum_type()->FindValueByNumber(number);
      // A number missing from this pool's enum is reported as an error, since without a descriptor
      // there is no lifetime to test.
      if (value == nullptr) {
        results->errors.push_back(absl::StrCat("Feature ", field->full_name(),
                                               " has no known value ", number));
      } else if (value->options().has_feature_support()) {
        CheckLifetime(value->options().feature_support(), value->full_name(),
                      edition, results);
      }
    }
  }
}

}  // namespace

// Produces a table with one entry per edition at which something changes, covering the feature set
// and the given extensions. Definitions are validated first, then editions collected, then each
// entry filled; the first failure ends the compilation without a partial result.
absl::StatusOr<FeatureSetDefaults> FeatureResolver::CompileDefaults(
    const Descriptor* feature_set,
    absl::Span<const FieldDescriptor* const> extensions,
    Edition minimum_edition, Edition maximum_edition) {
  if (minimum_edition > maximum_edition) {
    return Error(absl::StrCat(
        "Invalid edition range, edition ", ShortEditionName(minimum_edition),
        " is newer than edition ", ShortEditionName(maximum_edition)));
  }
  if (feature_set == nullptr) {
    return Error(
        "Unable to find definition of orvane.kestrium.FeatureSet in "
        "descriptor pool.");
  }
  absl::Status status = ValidateFeatureMessage(*feature_set);
  if (!status.ok()) return status;
  // Must finish for all extensions before the editions are collected, because the code below
  // dereferences each extension and its message type without further checks.
  for (const FieldDescriptor* extension : extensions) {
    status = ValidateExtension(*feature_set, extension);
    if (!status.ok()) return status;
  }

  std::vector<Edition> editions;
  CollectEditions(*feature_set, maximum_edition, &editions);
  for (const FieldDescriptor* extension : extensions) {
    CollectEditions(*extension->message_type(), maximum_edition, &editions);
  }
  // `std::unique` removes only adjacent duplicates, so the sort has to come first. Collected
  // editions 2023, LEGACY, 2023 become LEGACY, 2023, the strictly increasing order that readers of
  // the table require.
  std::sort(editions.begin(), editions.end());
  editions.erase(std::unique(editions.begin(), editions.end()), editions.end());

  if (minimum_edition < EDITION_LEGACY) {
    return Error(absl::StrCat("Minimum edition ",
                              ShortEditionName(minimum_edition),
                              " is earlier than the oldest valid edition ",
                              ShortEditionName(EDITION_LEGACY)));
  }
  // Each validated field contributes its `EDITION_LEGACY` default, so this fails when the feature
  // types have no fields at all, or when some annotation names an edition older than that one.
  if (editions.empty() || editions.front() != EDITION_LEGACY) {
    return Error(absl::StrCat("Minimum edition ",
                              ShortEditionName(minimum_edition),
                              " is not EDITION_LEGACY"));
  }

  FeatureSetDefaults defaults;
  for (Edition edition : editions) {
    std::string overridable, fixed;
    status = FillDefaults(*feature_set, edition, &overridable, &fixed);
    if (!status.ok()) return status;
    for (const FieldDescriptor* extension : extensions) {
      // Each extension gets its own pair of buffers, because its fields must be wrapped as a
      // nested message and not mixed with the feature set's own field numbers.
      std::string ext_overridable, ext_fixed;
      status = FillDefaults(*extension->message_type(), edition,
                            &ext_overridable, &ext_fixed);
      if (!status.ok()) return status;
      // Written even if the buffer is empty, so the extension is present in both halves of each
      // entry. The payload is a length-delimited field under the extension's number, the same form
      // a set extension message has on the wire.
      AppendWire(&overridable, [&](io::CodedOutputStream* out) {
        Wire::WriteBytes(extension->number(), ext_overridable, out);
      });
      AppendWire(&fixed, [&](io::CodedOutputStream* out) {
        Wire::WriteBytes(extension->number(), ext_fixed, out);
      });
    }
    auto* entry = defaults.add_defaults();
    entry->set_edition(edition);
    if (!entry->mutable_overridable_features()->ParseFromString(overridable) ||
        !entry->mutable_fixed_features()->ParseFromString(fixed)) {
      return Error(absl::StrCat("No valid default found for edition ",
                                ShortEditionName(edition)));
    }
  }
  defaults.set_minimum_edition(minimum_edition);
  defaults.set_maximum_edition(maximum_edition);
  return defaults;
}

// Checks every feature set in `features` against `edition` using the descriptors of the pool
// behind `pool_descriptor`. A null descriptor gives an empty result with neither errors nor
// warnings. The public pool lookups used here mean the caller must not hold the pool's mutex.
FeatureResolver::ValidationResults FeatureResolver::ValidateFeatureLifetimes(
    Edition edition, const FeatureSet& features,
    const Descriptor* pool_descriptor) {
  ValidationResults results;
  if (pool_descriptor == nullptr) return results;
  ValidateLifetimesOf(features.SerializePartialAsString(), *pool_descriptor,
                      edition, 0, /*pool_locked=*/false, &results);
  return results;
}

namespace internal {

// Counterpart for callers that already hold the pool's mutex: extensions are looked up directly in
// the internal tables. The checks and the handling of a null descriptor are otherwise the same.
FeatureResolver::ValidationResults ValidateFeatureLifetimesLocked(
    Edition edition, const FeatureSet& features,
    const Descriptor* pool_descriptor) {
  FeatureResolver::ValidationResults results;
  if (pool_descriptor == nullptr) return results;
  ValidateLifetimesOf(features.SerializePartialAsString(), *pool_descriptor,
                      edition, 0, /*pool_locked=*/true, &results);
  return results;
}

}  // namespace internal

}  // namespace kestrium
}  // namespace orvane
