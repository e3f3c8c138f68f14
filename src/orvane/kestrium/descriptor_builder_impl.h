// Private to the descriptor builder. The build state of one file
// (`DescriptorBuilder::Impl`) and the helpers its parts share; the parts live
// in descriptor_builder.cc (symbols, elements, defaults and cross-links),
// descriptor_builder_options.cc (option interpretation),
// descriptor_builder_features.cc (feature resolution),
// descriptor_builder_validation.cc (the rules checked on a finished file) and
// descriptor_builder_plan.cc (planning the storage of a file).

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_BUILDER_IMPL_H__
#define ORVANE_KESTRIUM_DESCRIPTOR_BUILDER_IMPL_H__

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "absl/strings/substitute.h"
#include "absl/types/optional.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_names_internal.h"
#include "orvane/kestrium/descriptor_tables.h"
#include "orvane/kestrium/feature_resolver.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/descriptor_builder.h"

namespace orvane {
namespace kestrium {
namespace internal {

using ErrorLocation = DescriptorPool::ErrorCollector::ErrorLocation;

constexpr int kNestingBudget = 32;
// How deeply builds from a fallback database may nest.
constexpr int kMaxBuildDepth = 100;

inline bool IsIdentifier(absl::string_view name) {
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  return true;
}

// The enclosing scope of a full name ("" at the top).
inline absl::string_view ParentScope(absl::string_view full_name) {
  size_t dot = full_name.rfind('.');
  return dot == absl::string_view::npos ? absl::string_view()
                                        : full_name.substr(0, dot);
}

inline std::string Scoped(absl::string_view scope, absl::string_view name) {
  return scope.empty() ? std::string(name) : absl::StrCat(scope, ".", name);
}

// Appends the full name of `name` in `scope` to `out`.
inline void AppendScoped(absl::string_view scope, absl::string_view name,
                         std::string* out) {
  if (scope.empty()) {
    out->append(name.data(), name.size());
  } else {
    absl::StrAppend(out, scope, ".", name);
  }
}

// ===========================================================================
// Option values already set

// The values an options message holds, by path of field numbers (a value
// nested in message fields has the numbers of the enclosing fields first),
// for telling whether an option is set twice. The message's own bytes are
// read lazily, one level at a time and only along the paths asked for;
// values added later are recorded by path.
class OptionValueIndex {
 public:
  // `bytes`: the serialized options message.
  explicit OptionValueIndex(std::string bytes);
  OptionValueIndex(const OptionValueIndex&) = delete;
  OptionValueIndex& operator=(const OptionValueIndex&) = delete;

  // Whether a value lies at `path` (not empty).
  bool Holds(const std::vector<int>& path);
  // Records a value at `path` (not empty).
  void Add(const std::vector<int>& path);

 private:
  struct Level {
    int depth = 0;
    bool read = false;  // `spans` have been read into `numbers`, `children`.
    std::vector<absl::string_view> spans;  // The level's bytes, in pieces.
    absl::flat_hash_set<int> numbers;      // Field numbers present.
    absl::flat_hash_map<int, std::unique_ptr<Level>> children;
  };
  static Level* Child(Level* level, int number);
  static void Read(Level* level);

  std::string bytes_;
  Level root_;
};

// ===========================================================================
// The builder

class DescriptorBuilder::Impl {
  // Resolves the extensions and `Any` types of aggregate option values.
  class AggregateOptionFinder;

 public:
  Impl(DescriptorPool* pool, DescriptorPool::ErrorCollector* error_collector)
      : pool_(pool),
        tables_(pool->InternalTables()),
        error_collector_(error_collector) {}

  const FileDescriptor* Build(const FileDescriptorKest& proto);
  // As `Build`, taking over `proto`'s source code info instead of copying
  // it (see `DescriptorBuilder::BuildFile`).
  const FileDescriptor* BuildTakingSourceInfo(
      FileDescriptorKest* proto, std::unique_ptr<Arena>* proto_arena);

 private:
  // How a name lookup treats symbols that are not types.
  enum ResolveMode { LOOKUP_ALL, LOOKUP_TYPES };

  // One element's options, kept for interpretation once every element of
  // the file exists.
  struct OptionsToInterpret {
    std::string name_scope;
    std::string element_name;
    std::vector<int> element_path;  // Path of the options field.
    MessageLite* options;  // The pool-owned copy that becomes the options.
    RepeatedPtrField<UninterpretedOption>* uninterpreted;  // In `options`.
    absl::string_view options_type;  // Full name of the options message.
    // The values the options hold, for the "already set" check; made when
    // the first pass finds options to interpret.
    std::unique_ptr<OptionValueIndex> values;
    // Index in the written list of each option left for the second pass.
    std::vector<int> deferred_indices;
    // Per repeated option (by path of field numbers), how many values were
    // set.
    absl::flat_hash_map<std::vector<int>, int> repeated_counts;
  };

  // ---- errors ---------------------------------------------------------------
  void AddError(absl::string_view element_name, const MessageLite& descriptor,
                ErrorLocation location, absl::string_view message);
  void AddWarning(absl::string_view element_name, const MessageLite& descriptor,
                  ErrorLocation location, absl::string_view message);
  void AddNotDefinedError(absl::string_view element_name,
                          const MessageLite& descriptor, ErrorLocation location,
                          absl::string_view undefined_symbol);
  void AddImportError(const FileDescriptorKest& proto, int index);
  void AddSelfImportError(const FileDescriptorKest& proto,
                          const std::string& name);
  void AddTooDeepError(const FileDescriptorKest& proto,
                       const std::string& name);
  // Checks the lifetimes of the features declared in `file`; false (with
  // the errors reported) when one fails.
  bool ValidateFeatureLifetimes(const FileDescriptor* file);

  // ---- storage --------------------------------------------------------------
  // Plans the file's storage and allocates it (`alloc_`); false when its
  // size does not fit in memory.
  bool AllocateFileStorage(const FileDescriptorKest& proto);

  // ---- names and symbols ----------------------------------------------------
  // The name and full name of an element declared in `scope`.
  const std::string* AllocateNames(absl::string_view name,
                                   absl::string_view scope);
  void ValidateSymbolName(absl::string_view name, absl::string_view full_name,
                          const MessageLite& proto);
  bool AddSymbol(const std::string& full_name, const void* parent,
                 const std::string& name, const MessageLite& proto,
                 Symbol symbol);
  void AddPackage(absl::string_view name, const MessageLite& proto,
                  const FileDescriptor* file);

  // ---- lookups --------------------------------------------------------------
  Symbol FindSymbolNotEnforcingDeps(absl::string_view name,
                                    bool build_it = true);
  Symbol FindSymbol(absl::string_view name, bool build_it = true);
  Symbol LookupSymbolNoPlaceholder(absl::string_view name,
                                   absl::string_view relative_to,
                                   ResolveMode mode, bool build_it = true);
  Symbol LookupSymbol(absl::string_view name, absl::string_view relative_to,
                      DescriptorPool::PlaceholderType placeholder_type,
                      ResolveMode mode, bool build_it = true);
  bool IsInPackage(const FileDescriptor* file, absl::string_view package);
  void RecordPublicDependencies(const FileDescriptor* file);

  // ---- element builds -------------------------------------------------------
  FileDescriptor* BuildFileImpl(const FileDescriptorKest& proto);
  void BuildMessage(const DescriptorKest& proto, const Descriptor* parent,
                    Descriptor* result, std::vector<int> path);
  void BuildFieldOrExtension(const FieldDescriptorKest& proto,
                             Descriptor* parent, FieldDescriptor* result,
                             bool is_extension, std::vector<int> path);
  void BuildOneof(const OneofDescriptorKest& proto, Descriptor* parent,
                  OneofDescriptor* result, std::vector<int> path);
  void BuildExtensionRange(const DescriptorKest::ExtensionRange& proto,
                           const Descriptor* parent,
                           Descriptor::ExtensionRange* result,
                           std::vector<int> path);
  void BuildEnum(const EnumDescriptorKest& proto, const Descriptor* parent,
                 EnumDescriptor* result, std::vector<int> path);
  void BuildEnumValue(const EnumValueDescriptorKest& proto,
                      const EnumDescriptor* parent, EnumValueDescriptor* result,
                      std::vector<int> path);
  void BuildService(const ServiceDescriptorKest& proto,
                    ServiceDescriptor* result, std::vector<int> path);
  void BuildMethod(const MethodDescriptorKest& proto,
                   const ServiceDescriptor* parent, MethodDescriptor* result,
                   std::vector<int> path);
  void CheckMessageRanges(const DescriptorKest& proto, Descriptor* result);
  void CheckEnumRanges(const EnumDescriptorKest& proto, EnumDescriptor* result);
  void CheckJsonNames(const DescriptorKest& proto, const Descriptor* message);
  void ParseDefaultValue(const FieldDescriptorKest& proto,
                         FieldDescriptor* result);

  // ---- cross-linking --------------------------------------------------------
  void CrossLinkMessage(Descriptor* message, const DescriptorKest& proto);
  void CrossLinkField(FieldDescriptor* field, const FieldDescriptorKest& proto);
  void CrossLinkMethod(MethodDescriptor* method,
                       const MethodDescriptorKest& proto);
  void CrossLinkFieldType(FieldDescriptor* field,
                          const FieldDescriptorKest& proto);
  void SuggestFieldNumbers();
  void RequestFieldNumberSuggestion(const Descriptor* message);
  // The smallest `count` positive numbers free in `message`: no field's
  // number and in no extension or reserved range; for suggestions also no
  // extension's number and outside the numbers reserved for the runtime.
  std::vector<int> FreeFieldNumbers(const Descriptor* message,
                                    bool for_suggestions, int count);
  // The first of those (not for suggestions), or one past the largest field
  // number when there is none.
  int NextFreeFieldNumber(const Descriptor* message);
  // The extension range of `extendee` that holds `number`, or null; found
  // through an index built on first use, so that many extensions of a type
  // with many ranges stay cheap. (With overlapping ranges, any one of those
  // holding the number.)
  const Descriptor::ExtensionRange* FindExtensionRange(
      const Descriptor* extendee, int number);
  // The first declaration of `number` in `range`'s options, or null.
  const ExtensionRangeOptions::Declaration* FindDeclaration(
      const Descriptor::ExtensionRange* range, int number);

  // ---- options --------------------------------------------------------------
  template <typename OptionsT>
  const OptionsT* AllocateOptions(const OptionsT& original,
                                  absl::string_view name_scope,
                                  absl::string_view element_name,
                                  std::vector<int> options_path,
                                  const MessageLite& proto, bool has_options);
  template <typename OptionsT>
  const OptionsT* DefaultOptions() {
    return &OptionsT::default_instance();
  }
  // Queues `copy` (the pool-owned copy of an element's options, of the
  // options message named `options_type`) for interpretation.
  void QueueOptions(MessageLite* copy,
                    RepeatedPtrField<UninterpretedOption>* uninterpreted,
                    absl::string_view options_type,
                    absl::string_view name_scope,
                    absl::string_view element_name,
                    std::vector<int> options_path);
  // One pass over a record: the options not named by an extension first
  // (`extensions_pass` false), then the rest. Stops at the record's first
  // failing option.
  bool InterpretOptions(OptionsToInterpret* record, bool extensions_pass);
  // Appends the option's value, in wire form, to `values`.
  bool InterpretSingleOption(OptionsToInterpret* record,
                             const Descriptor* options_type,
                             const UninterpretedOption& option,
                             const std::vector<int>& src_path,
                             std::string* values);
  bool EncodeOptionValue(const OptionsToInterpret& record,
                         const UninterpretedOption& option,
                         const FieldDescriptor* field,
                         const std::string& option_name, std::string* out);
  // An option value written in text format ({ ... }), read by the text
  // parser into the field's message type and appended to `out` as that
  // field's wire form.
  bool InterpretAggregateOption(const OptionsToInterpret& record,
                                const UninterpretedOption& option,
                                const FieldDescriptor* field,
                                const std::string& name, std::string* out);
  const Descriptor* FindOptionsType(absl::string_view name);
  // Extension values the options already hold count their files as used.
  void MarkExtensionImportsUsed(const Descriptor* options_type,
                                const MessageLite& options);
  // The message or enum type of `field` (null when it cannot be resolved).
  // Fields of a lazily building pool resolve their type on first use
  // through the pool's lock, which the build holds: for those the stored
  // name is looked up through the builder instead.
  Symbol FieldType(const FieldDescriptor* field);
  void UpdateSourceCodeInfo();

  // ---- features -------------------------------------------------------------
  void ResolveFileFeatures(FileDescriptor* result,
                           const FileDescriptorKest& proto);
  template <typename DescriptorT, typename OptionsT>
  void ResolveFeatures(DescriptorT* descriptor, const OptionsT* options,
                       const FeatureSet* parent, const MessageLite& proto,
                       absl::string_view element_name, bool is_file,
                       FeatureSet extra = FeatureSet());
  void ResolveMessageFeatures(Descriptor* message, const DescriptorKest& proto);
  void ResolveEnumFeatures(EnumDescriptor* e, const EnumDescriptorKest& proto,
                           const FeatureSet* parent);
  void ResolveFieldFeatures(FieldDescriptor* field,
                            const FieldDescriptorKest& proto,
                            const FeatureSet* parent);
  void PostProcessField(FieldDescriptor* field,
                        const FieldDescriptorKest& proto);
  void PostProcessMessage(Descriptor* message, const DescriptorKest& proto);
  void ReportUnusedImports(const FileDescriptorKest& proto);

  // ---- validation -----------------------------------------------------------
  void ValidateFile(const FileDescriptorKest& proto);
  void ValidateMessage(const Descriptor* message, const DescriptorKest& proto);
  void ValidateField(const FieldDescriptor* field,
                     const FieldDescriptorKest& proto);
  void ValidateEnum(const EnumDescriptor* e, const EnumDescriptorKest& proto);
  void ValidateService(const ServiceDescriptor* service,
                       const ServiceDescriptorKest& proto);
  void ValidateMapEntry(const FieldDescriptor* field,
                        const FieldDescriptorKest& proto);
  void ValidateExtensionDeclaration(const FieldDescriptor* field,
                                    const FieldDescriptorKest& proto);
  void ValidateExtensionRangeDeclarations(const Descriptor* message,
                                          const DescriptorKest& proto);
  void DetectMapConflicts(const Descriptor* message,
                          const DescriptorKest& proto);
  // Naming style, for the elements whose features ask for it.
  void CheckNamingStyle(const FileDescriptorKest& proto);
  void CheckMessageNamingStyle(const Descriptor* message,
                               const DescriptorKest& proto);
  void CheckEnumNamingStyle(const EnumDescriptor* e,
                            const EnumDescriptorKest& proto);
  void CheckNameStyle(const FeatureSet& features, absl::string_view kind,
                      absl::string_view name, absl::string_view element_name,
                      const MessageLite& proto,
                      const char* (*violation)(absl::string_view));
  // Symbol visibility: `export` under STRICT, and references to symbols
  // other files keep local.
  void CheckSymbolVisibility(const FileDescriptorKest& proto);
  void CheckMessageVisibility(const Descriptor* message,
                              const DescriptorKest& proto);
  void CheckReferenceVisibility(const FieldDescriptor* field,
                                const FieldDescriptorKest& proto);

  DescriptorPool* pool_;
  DescriptorTables* tables_;
  DescriptorPool::ErrorCollector* error_collector_;

  // The file's planned storage, and the table sizes the plan counted.
  FileAllocation* alloc_ = nullptr;
  size_t planned_children_ = 0;
  size_t planned_fields_ = 0;
  size_t planned_enum_values_ = 0;

  FileDescriptor* file_ = nullptr;
  FileDescriptorTables* file_tables_ = nullptr;
  std::string filename_;
  bool had_errors_ = false;
  absl::flat_hash_set<const FileDescriptor*> dependencies_;
  absl::flat_hash_set<const FileDescriptor*> option_dependencies_;
  absl::flat_hash_set<const FileDescriptor*> unused_dependency_;
  std::vector<std::unique_ptr<OptionsToInterpret>> options_to_interpret_;
  // Per message, how many field-number suggestions were asked for.
  std::vector<std::pair<const Descriptor*, int>> suggestions_;
  absl::flat_hash_map<const Descriptor*, int> next_free_field_number_;
  struct ExtensionRangeIndex {
    // (start, range index), sorted by start.
    std::vector<std::pair<int, int>> by_start;
    // For each prefix of `by_start`, the index of its range ending last.
    std::vector<int> ending_last;
  };
  absl::flat_hash_map<const Descriptor*, ExtensionRangeIndex>
      extension_range_indexes_;
  absl::flat_hash_map<const Descriptor::ExtensionRange*,
                      absl::flat_hash_map<int, int>>
      declaration_indexes_;
  absl::optional<FeatureResolver> feature_resolver_;
  int nesting_budget_ = kNestingBudget;
  std::string undefine_resolved_name_;
  const FileDescriptor* possible_undeclared_dependency_ = nullptr;
  std::string possible_undeclared_dependency_name_;
  // Source path of each interpreted option -> its new path.
  absl::flat_hash_map<std::vector<int>, std::vector<int>> option_paths_;
  SourceCodeInfo* source_code_info_ = nullptr;
  // The pool's empty feature set, once an element without features needed it.
  const FeatureSet* empty_features_ = nullptr;
  // The message being built when its source code info may be taken over
  // (it is the one `Build` reads); null when it must be copied.
  FileDescriptorKest* source_info_owner_ = nullptr;
  // Set when the file's source code info is the one in `source_info_owner_`,
  // on that message's arena.
  bool source_info_on_proto_arena_ = false;
  // Elements with declared features, queued for lifetime checks once the
  // build has succeeded.
  std::vector<std::pair<const std::string*, const FeatureSet*>> validations_;
};

// ---------------------------------------------------------------------------
// Errors

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_BUILDER_IMPL_H__
