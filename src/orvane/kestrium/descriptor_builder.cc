#include "orvane/kestrium/descriptor_builder.h"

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

namespace orvane {
namespace kestrium {

using ErrorLocation = DescriptorPool::ErrorCollector::ErrorLocation;
using internal::Symbol;

// ===========================================================================
// DeferredValidation

DescriptorPool::DeferredValidation::DeferredValidation(
    const DescriptorPool* pool, ErrorCollector* error_collector)
    : pool_(pool), error_collector_(error_collector) {}

DescriptorPool::DeferredValidation::~DeferredValidation() {
  KESTRIUM_CHECK(entries_.empty())
      << "DeferredValidation destroyed with unvalidated features";
}

void DescriptorPool::DeferredValidation::Add(const FileDescriptor* file,
                                             const std::string* element_name,
                                             const FeatureSet* declared) {
  entries_.push_back({file, element_name, declared});
}

bool DescriptorPool::DeferredValidation::Validate() {
  if (entries_.empty()) return true;
  std::vector<Entry> entries;
  entries.swap(entries_);
  // Runs with the pool's mutex (if any) held by the caller, so the pool's
  // own definition is read from its tables directly. A pool without the
  // descriptor schema uses the generated pool's definition through that
  // pool's (locking) lookups.
  const Descriptor* feature_set =
      pool_->InternalFindSymbol("orvane.kestrium.FeatureSet", nullptr, false)
          .descriptor();
  const bool own_definition = feature_set != nullptr;
  if (feature_set == nullptr &&
      pool_ != DescriptorPool::internal_generated_pool()) {
    feature_set = DescriptorPool::generated_pool()->FindMessageTypeByName(
        "orvane.kestrium.FeatureSet");
  }
  bool ok = true;
  for (const Entry& entry : entries) {
    FeatureResolver::ValidationResults results =
        own_definition
            ? internal::ValidateFeatureLifetimesLocked(
                  entry.file->edition(), *entry.declared, feature_set)
            : FeatureResolver::ValidateFeatureLifetimes(
                  entry.file->edition(), *entry.declared, feature_set);
    for (const std::string& error : results.errors) {
      ok = false;
      if (error_collector_ != nullptr) {
        error_collector_->RecordError(entry.file->name(), *entry.element_name,
                                      nullptr, ErrorLocation::NAME, error);
      } else {
        KESTRIUM_LOG(ERROR) << *entry.element_name << ": " << error;
      }
    }
    for (const std::string& warning : results.warnings) {
      if (error_collector_ != nullptr) {
        error_collector_->RecordWarning(entry.file->name(), *entry.element_name,
                                        nullptr, ErrorLocation::NAME, warning);
      } else {
        KESTRIUM_LOG(WARNING) << *entry.element_name << ": " << warning;
      }
    }
  }
  return ok;
}

namespace internal {
namespace {

// ===========================================================================
// Helpers independent of the build state

constexpr int kPackageNameLimit = 511;
constexpr int kPackageDepthLimit = 100;
constexpr int kNestingBudget = 32;
constexpr int kMaxFieldsPerMessage = 65535;
constexpr int kNameTableLimit = 65535;
constexpr int kUninterpretedOptionField = 999;

bool IsIdentifier(absl::string_view name) {
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  return true;
}

// The enclosing scope of a full name ("" at the top).
absl::string_view ParentScope(absl::string_view full_name) {
  size_t dot = full_name.rfind('.');
  return dot == absl::string_view::npos ? absl::string_view()
                                        : full_name.substr(0, dot);
}

std::string Scoped(absl::string_view scope, absl::string_view name) {
  return scope.empty() ? std::string(name) : absl::StrCat(scope, ".", name);
}

bool IsLite(const FileDescriptor* file) {
  return file != nullptr &&
         file->options().optimize_for() == FileOptions::LITE_RUNTIME;
}


// Removes a leading copy of the enum's name from a value name, comparing
// case-insensitively and ignoring underscores, along with the underscores
// that follow it. A name that would become empty is kept whole.
std::string StripEnumPrefix(absl::string_view enum_name,
                            absl::string_view value_name) {
  std::string prefix;
  for (char c : enum_name) {
    if (c != '_') {
      prefix.push_back(absl::ascii_tolower(static_cast<unsigned char>(c)));
    }
  }
  size_t i = 0;
  size_t matched = 0;
  for (; i < value_name.size() && matched < prefix.size(); ++i) {
    const char c = value_name[i];
    if (c == '_') continue;
    if (absl::ascii_tolower(static_cast<unsigned char>(c)) != prefix[matched]) {
      return std::string(value_name);
    }
    ++matched;
  }
  if (matched < prefix.size()) return std::string(value_name);
  while (i < value_name.size() && value_name[i] == '_') ++i;
  if (i == value_name.size()) return std::string(value_name);
  return std::string(value_name.substr(i));
}

// "FOO_BAR" and "FooBar" both become "FooBar": every word starts upper case
// and continues lower case, underscores only separate words.
std::string EnumValueToPascalCase(absl::string_view name) {
  std::string result;
  result.reserve(name.size());
  bool next_upper = true;
  for (char c : name) {
    if (c == '_') {
      next_upper = true;
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    result.push_back(next_upper ? absl::ascii_toupper(u)
                                : absl::ascii_tolower(u));
    next_upper = false;
  }
  return result;
}

// Letters, digits and "_" in words joined by single dots, each word starting
// with a non-digit. `name` carries no leading dot.
bool IsQualifiedName(absl::string_view name) {
  if (name.empty()) return false;
  bool word_start = true;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (word_start) return false;
      word_start = true;
    } else if (absl::ascii_isalpha(u) || c == '_') {
      word_start = false;
    } else if (absl::ascii_isdigit(u)) {
      if (word_start) return false;
    } else {
      return false;
    }
  }
  return !word_start;
}

// Whether `name` is the name written for a scalar field type in schemas
// ("int32", "string"); message, group and enum are not scalar.
bool IsScalarTypeName(absl::string_view name) {
  for (int t = 1; t <= FieldDescriptor::MAX_TYPE; ++t) {
    const auto type = static_cast<FieldDescriptor::Type>(t);
    if (type == FieldDescriptor::TYPE_MESSAGE ||
        type == FieldDescriptor::TYPE_GROUP ||
        type == FieldDescriptor::TYPE_ENUM) {
      continue;
    }
    if (name == FieldDescriptor::TypeName(type)) return true;
  }
  return false;
}

// A leading or trailing "_", or one followed by anything but a letter.
bool HasStyleViolatingUnderscores(absl::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '_' || name.back() == '_') return true;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '_' &&
        !absl::ascii_isalpha(static_cast<unsigned char>(name[i + 1]))) {
      return true;
    }
  }
  return false;
}

// The naming styles the builder can enforce; each returns the reason a name
// breaks the style, or null when it follows it.
const char* LowerSnakeCaseViolation(absl::string_view name) {
  for (char c : name) {
    if (!absl::ascii_islower(static_cast<unsigned char>(c)) &&
        !absl::ascii_isdigit(static_cast<unsigned char>(c)) && c != '_' &&
        c != '.') {
      return "should be lower_snake_case";
    }
  }
  if (name.empty() ||
      !absl::ascii_islower(static_cast<unsigned char>(name[0]))) {
    return "should begin with a lower case letter";
  }
  if (HasStyleViolatingUnderscores(name)) {
    return "contains style violating underscores";
  }
  return nullptr;
}

const char* TitleCaseViolation(absl::string_view name) {
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) {
      return "should be TitleCase";
    }
  }
  if (name.empty() ||
      !absl::ascii_isupper(static_cast<unsigned char>(name[0]))) {
    return "should begin with a capital letter";
  }
  return nullptr;
}

const char* UpperSnakeCaseViolation(absl::string_view name) {
  for (char c : name) {
    if (!absl::ascii_isupper(static_cast<unsigned char>(c)) &&
        !absl::ascii_isdigit(static_cast<unsigned char>(c)) && c != '_') {
      return "should be UPPER_SNAKE_CASE";
    }
  }
  if (name.empty() ||
      !absl::ascii_isupper(static_cast<unsigned char>(name[0]))) {
    return "should begin with an upper case letter";
  }
  if (HasStyleViolatingUnderscores(name)) {
    return "contains style violating underscores";
  }
  return nullptr;
}

// The nine option messages that every syntax may extend, under both of the
// packages they are known by.
bool IsOptionMessage(absl::string_view full_name) {
  static constexpr absl::string_view kOptionMessages[] = {
      "FileOptions",    "MessageOptions", "FieldOptions",
      "OneofOptions",   "EnumOptions",    "EnumValueOptions",
      "ServiceOptions", "MethodOptions",  "ExtensionRangeOptions"};
  absl::string_view local;
  if (absl::ConsumePrefix(&full_name, "orvane.kestrium.") ||
      absl::ConsumePrefix(&full_name, "kest2.")) {
    local = full_name;
  } else {
    return false;
  }
  for (absl::string_view m : kOptionMessages) {
    if (local == m) return true;
  }
  return false;
}

// The well-known types, by full name.
int WellKnownTypeOf(absl::string_view full_name) {
  static constexpr struct {
    absl::string_view name;
    Descriptor::WellKnownType type;
  } kTypes[] = {
      {"orvane.kestrium.DoubleValue", Descriptor::WELLKNOWNTYPE_DOUBLEVALUE},
      {"orvane.kestrium.FloatValue", Descriptor::WELLKNOWNTYPE_FLOATVALUE},
      {"orvane.kestrium.Int64Value", Descriptor::WELLKNOWNTYPE_INT64VALUE},
      {"orvane.kestrium.UInt64Value", Descriptor::WELLKNOWNTYPE_UINT64VALUE},
      {"orvane.kestrium.Int32Value", Descriptor::WELLKNOWNTYPE_INT32VALUE},
      {"orvane.kestrium.UInt32Value", Descriptor::WELLKNOWNTYPE_UINT32VALUE},
      {"orvane.kestrium.StringValue", Descriptor::WELLKNOWNTYPE_STRINGVALUE},
      {"orvane.kestrium.BytesValue", Descriptor::WELLKNOWNTYPE_BYTESVALUE},
      {"orvane.kestrium.BoolValue", Descriptor::WELLKNOWNTYPE_BOOLVALUE},
      {"orvane.kestrium.Any", Descriptor::WELLKNOWNTYPE_ANY},
      {"orvane.kestrium.FieldMask", Descriptor::WELLKNOWNTYPE_FIELDMASK},
      {"orvane.kestrium.Duration", Descriptor::WELLKNOWNTYPE_DURATION},
      {"orvane.kestrium.Timestamp", Descriptor::WELLKNOWNTYPE_TIMESTAMP},
      {"orvane.kestrium.Value", Descriptor::WELLKNOWNTYPE_VALUE},
      {"orvane.kestrium.ListValue", Descriptor::WELLKNOWNTYPE_LISTVALUE},
      {"orvane.kestrium.Struct", Descriptor::WELLKNOWNTYPE_STRUCT},
  };
  if (!absl::StartsWith(full_name, "orvane.kestrium.")) {
    return Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
  }
  for (const auto& t : kTypes) {
    if (t.name == full_name) return t.type;
  }
  return Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
}

// Base-0 integer conversion of a default value, the whole text consumed.
template <typename T>
bool ParseIntegerDefault(const std::string& text, T* out) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  if (std::numeric_limits<T>::is_signed) {
    long long v = std::strtoll(begin, &end, 0);
    if (errno == ERANGE || v < std::numeric_limits<T>::min() ||
        v > std::numeric_limits<T>::max()) {
      return false;
    }
    *out = static_cast<T>(v);
  } else {
    // strtoull accepts a leading "-" and wraps; an unsigned default may not
    // be negative.
    if (text.find('-') != std::string::npos) return false;
    unsigned long long v = std::strtoull(begin, &end, 0);
    if (errno == ERANGE || v > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(v);
  }
  return end == begin + text.size();
}

bool ParseDoubleDefault(const std::string& text, double* out) {
  if (text == "inf") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-inf") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text.empty()) return false;
  char* end = nullptr;
  *out = io::NoLocaleStrtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Wire-format writing for interpreted option values.
void AppendVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}
void AppendTag(int number, int wire_type, std::string* out) {
  AppendVarint((static_cast<uint64_t>(number) << 3) | wire_type, out);
}
void AppendFixed32(uint32_t value, std::string* out) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}
void AppendFixed64(uint64_t value, std::string* out) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

// The options message type of each element kind, as named in the pool.
template <typename OptionsT>
struct OptionsTypeName;
#define KESTRIUM_OPTIONS_NAME(T)                                      \
  template <>                                                         \
  struct OptionsTypeName<T> {                                         \
    static constexpr absl::string_view kName = "orvane.kestrium." #T; \
  };
KESTRIUM_OPTIONS_NAME(FileOptions)
KESTRIUM_OPTIONS_NAME(MessageOptions)
KESTRIUM_OPTIONS_NAME(FieldOptions)
KESTRIUM_OPTIONS_NAME(OneofOptions)
KESTRIUM_OPTIONS_NAME(EnumOptions)
KESTRIUM_OPTIONS_NAME(EnumValueOptions)
KESTRIUM_OPTIONS_NAME(ExtensionRangeOptions)
KESTRIUM_OPTIONS_NAME(ServiceOptions)
KESTRIUM_OPTIONS_NAME(MethodOptions)
#undef KESTRIUM_OPTIONS_NAME

}  // namespace

// ===========================================================================
// The builder

class DescriptorBuilder::Impl {
 public:
  Impl(DescriptorPool* pool, DescriptorPool::ErrorCollector* error_collector,
       DescriptorPool::DeferredValidation* deferred)
      : pool_(pool),
        tables_(pool->InternalTables()),
        error_collector_(error_collector),
        deferred_(deferred) {}

  const FileDescriptor* Build(const FileDescriptorKest& proto);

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
    // Paths (field numbers) of singular options set so far.
    std::vector<std::vector<int>> set_paths;
    // Index in the written list of each option left for the second pass.
    std::vector<int> deferred_indices;
    // Per repeated option field, how many values were set.
    absl::flat_hash_map<const FieldDescriptor*, int> repeated_counts;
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

  // ---- names and symbols ----------------------------------------------------
  const std::string* AllocateNames(absl::string_view name,
                                   absl::string_view full_name);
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
  int NextFreeFieldNumber(const Descriptor* message,
                          const std::vector<int>& taken_extra);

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
  bool InterpretOptions(OptionsToInterpret* record, bool extensions_pass);
  bool InterpretSingleOption(OptionsToInterpret* record,
                             const UninterpretedOption& option,
                             const std::vector<int>& src_path);
  bool EncodeOptionValue(const OptionsToInterpret& record,
                         const UninterpretedOption& option,
                         const FieldDescriptor* field,
                         const std::string& option_name, std::string* out);
  // The seam for option values written in text format ({ ... }).
  bool InterpretAggregateOption(const OptionsToInterpret& record,
                                const UninterpretedOption& option,
                                const FieldDescriptor* field,
                                const std::string& name, std::string* out);
  const Descriptor* FindOptionsType(absl::string_view name);
  void UpdateSourceCodeInfo();

  // ---- features -------------------------------------------------------------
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
  DescriptorPool::DeferredValidation* deferred_;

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
  absl::optional<FeatureResolver> feature_resolver_;
  int nesting_budget_ = kNestingBudget;
  std::string undefine_resolved_name_;
  const FileDescriptor* possible_undeclared_dependency_ = nullptr;
  std::string possible_undeclared_dependency_name_;
  // Source path of each interpreted option -> its new path.
  std::vector<std::pair<std::vector<int>, std::vector<int>>> option_paths_;
  SourceCodeInfo* source_code_info_ = nullptr;
  // Elements with declared features, queued for lifetime checks once the
  // build has succeeded.
  std::vector<std::pair<const std::string*, const FeatureSet*>> validations_;
};

// ---------------------------------------------------------------------------
// Errors

void DescriptorBuilder::Impl::AddError(absl::string_view element_name,
                                       const MessageLite& /*descriptor*/,
                                       ErrorLocation location,
                                       absl::string_view message) {
  if (error_collector_ == nullptr) {
    if (!had_errors_) {
      KESTRIUM_LOG(ERROR) << "Invalid kest descriptor for file \"" << filename_
                          << "\":";
    }
    KESTRIUM_LOG(ERROR) << "  " << element_name << ": " << message;
  } else {
    // The collector's descriptor parameter takes full messages; the
    // descriptor messages of this runtime are lite, so none is passed.
    error_collector_->RecordError(filename_, element_name, nullptr, location,
                                  message);
  }
  had_errors_ = true;
}

void DescriptorBuilder::Impl::AddWarning(absl::string_view element_name,
                                         const MessageLite& /*descriptor*/,
                                         ErrorLocation location,
                                         absl::string_view message) {
  if (error_collector_ == nullptr) {
    KESTRIUM_LOG(WARNING) << element_name << ": " << message;
  } else {
    error_collector_->RecordWarning(filename_, element_name, nullptr, location,
                                    message);
  }
}

void DescriptorBuilder::Impl::AddNotDefinedError(
    absl::string_view element_name, const MessageLite& descriptor,
    ErrorLocation location, absl::string_view undefined_symbol) {
  if (possible_undeclared_dependency_ == nullptr &&
      undefine_resolved_name_.empty()) {
    AddError(element_name, descriptor, location,
             absl::StrCat("\"", undefined_symbol, "\" is not defined."));
  } else if (possible_undeclared_dependency_ != nullptr) {
    AddError(element_name, descriptor, location,
             absl::StrCat("\"", possible_undeclared_dependency_name_,
                          "\" seems to be defined in \"",
                          possible_undeclared_dependency_->name(),
                          "\", which is not imported by \"", filename_,
                          "\".  To use it here, please add the necessary "
                          "import."));
  } else {
    AddError(element_name, descriptor, location,
             absl::StrCat("\"", undefined_symbol, "\" is resolved to \"",
                          undefine_resolved_name_,
                          "\", which is not defined. The innermost scope is "
                          "searched first in name resolution. Consider using a "
                          "leading '.'(i.e., \".",
                          undefined_symbol,
                          "\") to start from the outermost scope."));
  }
}

// ---------------------------------------------------------------------------
// Names and symbols

const std::string* DescriptorBuilder::Impl::AllocateNames(
    absl::string_view name, absl::string_view full_name) {
  std::string* names = tables_->AllocateArray<std::string>(2);
  names[0] = std::string(name);
  names[1] = std::string(full_name);
  return names;
}

void DescriptorBuilder::Impl::ValidateSymbolName(absl::string_view name,
                                                 absl::string_view full_name,
                                                 const MessageLite& proto) {
  if (name.empty()) {
    AddError(full_name, proto, ErrorLocation::NAME, "Missing name.");
  } else if (!IsIdentifier(name)) {
    AddError(full_name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", name, "\" is not a valid identifier."));
  }
}

bool DescriptorBuilder::Impl::AddSymbol(const std::string& full_name,
                                        const void* parent,
                                        const std::string& name,
                                        const MessageLite& proto,
                                        Symbol symbol) {
  // A null parent means the symbol is in the file's top scope.
  if (parent == nullptr) parent = file_;
  if (full_name.find('\0') != std::string::npos) {
    AddError(full_name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", full_name, "\" contains null character."));
    return false;
  }
  if (tables_->AddSymbol(full_name, symbol)) {
    if (!file_tables_->AddAliasUnderParent(parent, name, symbol)) {
      // Only enum values and their aliases can clash here; the symbol table
      // has caught every other case.
      if (symbol.type() != Symbol::ENUM_VALUE) {
        KESTRIUM_LOG(DFATAL) << "\"" << full_name
                             << "\" not previously defined in symbols_by_name_,"
                                " but was defined in symbols_by_parent_.";
      }
      return false;
    }
    return true;
  }
  const FileDescriptor* other_file = tables_->FindSymbol(full_name).GetFile();
  if (other_file == file_) {
    absl::string_view scope = ParentScope(full_name);
    if (scope.empty()) {
      AddError(full_name, proto, ErrorLocation::NAME,
               absl::StrCat("\"", full_name, "\" is already defined."));
    } else {
      AddError(full_name, proto, ErrorLocation::NAME,
               absl::StrCat("\"", full_name.substr(scope.size() + 1),
                            "\" is already defined in \"", scope, "\"."));
    }
  } else {
    AddError(full_name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", full_name, "\" is already defined in file \"",
                          other_file == nullptr ? "null" : other_file->name(),
                          "\"."));
  }
  return false;
}

void DescriptorBuilder::Impl::AddPackage(absl::string_view name,
                                         const MessageLite& proto,
                                         const FileDescriptor* file) {
  if (name.find('\0') != absl::string_view::npos) {
    AddError(name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", name, "\" contains null character."));
    return;
  }
  Symbol existing = tables_->FindSymbol(name);
  if (existing.IsNull()) {
    Symbol symbol;
    if (name == file->package()) {
      symbol = Symbol::Package(file);
    } else {
      auto* sub = tables_->AllocateArray<SubpackageSymbol>(1);
      sub->name = tables_->AllocateString(name);
      sub->file = file;
      symbol = Symbol(sub);
    }
    const std::string& key = symbol.full_name();
    tables_->AddSymbol(key, symbol);
    // Add the parent package too, validating each component.
    absl::string_view parent = ParentScope(name);
    if (parent.empty()) {
      ValidateSymbolName(name, name, proto);
    } else {
      AddPackage(parent, proto, file);
      ValidateSymbolName(name.substr(parent.size() + 1), name, proto);
    }
  } else if (!existing.IsPackage()) {
    const FileDescriptor* other = existing.GetFile();
    AddError(name, proto, ErrorLocation::NAME,
             absl::StrCat("\"", name,
                          "\" is already defined (as something other than a "
                          "package) in file \"",
                          other == nullptr ? "null" : other->name(), "\"."));
  }
}

// ---------------------------------------------------------------------------
// Lookups

Symbol DescriptorBuilder::Impl::FindSymbolNotEnforcingDeps(
    absl::string_view name, bool build_it) {
  // The pool's tables, then the underlay, then (when `build_it`) the
  // fallback database.
  return pool_->InternalFindSymbol(name, deferred_, build_it);
}

bool DescriptorBuilder::Impl::IsInPackage(const FileDescriptor* file,
                                          absl::string_view package) {
  return absl::StartsWith(file->package(), package) &&
         (file->package().size() == package.size() ||
          file->package()[package.size()] == '.');
}

Symbol DescriptorBuilder::Impl::FindSymbol(absl::string_view name,
                                           bool build_it) {
  Symbol result = FindSymbolNotEnforcingDeps(name, build_it);
  if (result.IsNull()) return result;
  if (!pool_->enforce_dependencies()) return result;

  const FileDescriptor* file = result.GetFile();
  if (file == file_ || dependencies_.contains(file)) {
    unused_dependency_.erase(file);
    return result;
  }
  if (result.IsPackage()) {
    // A package may be spread over several files: it is visible when any
    // visible file (or option import) declares it.
    if (IsInPackage(file_, name)) return result;
    for (const FileDescriptor* dep : dependencies_) {
      if (dep != nullptr && IsInPackage(dep, name)) return result;
    }
    for (const FileDescriptor* dep : option_dependencies_) {
      if (dep != nullptr && IsInPackage(dep, name)) return result;
    }
  }
  if (result.type() == Symbol::FIELD &&
      result.field_descriptor()->is_extension() &&
      option_dependencies_.contains(file)) {
    return result;
  }
  possible_undeclared_dependency_ = file;
  possible_undeclared_dependency_name_ = std::string(name);
  return Symbol();
}

Symbol DescriptorBuilder::Impl::LookupSymbolNoPlaceholder(
    absl::string_view name, absl::string_view relative_to, ResolveMode mode,
    bool build_it) {
  possible_undeclared_dependency_ = nullptr;
  undefine_resolved_name_.clear();

  if (!name.empty() && name[0] == '.') {
    return FindSymbol(name.substr(1), build_it);
  }

  // Look the first component up in each enclosing scope, innermost first;
  // then the rest of the name inside whatever the first component named.
  size_t dot = name.find('.');
  absl::string_view first_part =
      dot == absl::string_view::npos ? name : name.substr(0, dot);
  std::string scope_to_try(relative_to);
  while (true) {
    size_t cut = scope_to_try.rfind('.');
    if (cut == std::string::npos) return FindSymbol(name, build_it);
    scope_to_try.erase(cut);
    const size_t old_size = scope_to_try.size();
    absl::StrAppend(&scope_to_try, ".", first_part);
    Symbol result = FindSymbol(scope_to_try, build_it);
    if (!result.IsNull()) {
      if (first_part.size() < name.size()) {
        if (result.IsAggregate()) {
          scope_to_try.append(name.data() + first_part.size(),
                              name.size() - first_part.size());
          result = FindSymbol(scope_to_try, build_it);
          if (result.IsNull()) undefine_resolved_name_ = scope_to_try;
          return result;
        }
        // Not something with members: keep looking outward.
      } else if (mode != LOOKUP_TYPES || result.IsType()) {
        return result;
      }
    }
    scope_to_try.erase(old_size);
  }
}

Symbol DescriptorBuilder::Impl::LookupSymbol(
    absl::string_view name, absl::string_view relative_to,
    DescriptorPool::PlaceholderType placeholder_type, ResolveMode mode,
    bool build_it) {
  Symbol result = LookupSymbolNoPlaceholder(name, relative_to, mode, build_it);
  if (result.IsNull() && pool_->allow_unknown_dependencies()) {
    result = pool_->InternalNewPlaceholder(name, placeholder_type);
  }
  return result;
}

void DescriptorBuilder::Impl::RecordPublicDependencies(
    const FileDescriptor* file) {
  if (file == nullptr || !dependencies_.insert(file).second) return;
  for (int i = 0; file != nullptr && i < file->public_dependency_count(); ++i) {
    RecordPublicDependencies(file->public_dependency(i));
  }
}

// ---------------------------------------------------------------------------
// Options

template <typename OptionsT>
const OptionsT* DescriptorBuilder::Impl::AllocateOptions(
    const OptionsT& original, absl::string_view name_scope,
    absl::string_view element_name, std::vector<int> options_path,
    const MessageLite& /*proto*/, bool has_options) {
  if (!has_options) return DefaultOptions<OptionsT>();
  if (!original.IsInitialized()) {
    AddError(element_name, original, ErrorLocation::OPTION_NAME,
             "Uninterpreted option is missing name or value.");
    return DefaultOptions<OptionsT>();
  }
  OptionsT* copy = tables_->AllocateMessage<OptionsT>();
  // Through the wire so that extension values already present in serialized
  // form are kept as they are.
  copy->ParsePartialFromString(original.SerializePartialAsString());
  auto record = std::make_unique<OptionsToInterpret>();
  record->name_scope = std::string(name_scope);
  record->element_name = std::string(element_name);
  record->element_path = std::move(options_path);
  record->options = copy;
  record->uninterpreted = copy->mutable_uninterpreted_option();
  record->options_type = OptionsTypeName<OptionsT>::kName;
  options_to_interpret_.push_back(std::move(record));
  return copy;
}

const Descriptor* DescriptorBuilder::Impl::FindOptionsType(
    absl::string_view name) {
  Symbol symbol = FindSymbolNotEnforcingDeps(name);
  if (symbol.descriptor() != nullptr) return symbol.descriptor();
  if (pool_ != DescriptorPool::internal_generated_pool()) {
    return DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  }
  return nullptr;
}

bool DescriptorBuilder::Impl::InterpretOptions(OptionsToInterpret* record,
                                               bool extensions_pass) {
  // Take the list out of the copy; options left for the second pass go back
  // into it.
  RepeatedPtrField<UninterpretedOption> pending;
  pending.Swap(record->uninterpreted);
  std::vector<int> indices;
  if (extensions_pass) {
    indices.swap(record->deferred_indices);
  } else {
    for (int i = 0; i < pending.size(); ++i) indices.push_back(i);
  }
  for (int i = 0; i < pending.size(); ++i) {
    const UninterpretedOption& option = pending.Get(i);
    const int index = i < static_cast<int>(indices.size()) ? indices[i] : i;
    if (!extensions_pass && option.name_size() > 0 &&
        option.name(0).is_extension()) {
      *record->uninterpreted->Add() = option;
      record->deferred_indices.push_back(index);
      continue;
    }
    std::vector<int> src_path = record->element_path;
    src_path.push_back(kUninterpretedOptionField);
    src_path.push_back(index);
    if (!InterpretSingleOption(record, option, src_path)) {
      // Keep the remaining options uninterpreted.
      for (int j = i + 1; j < pending.size(); ++j) {
        if (!extensions_pass) *record->uninterpreted->Add() = pending.Get(j);
      }
      return false;
    }
  }
  return true;
}

bool DescriptorBuilder::Impl::InterpretSingleOption(
    OptionsToInterpret* record, const UninterpretedOption& option,
    const std::vector<int>& src_path) {
  const std::string& element = record->element_name;
  if (option.name_size() == 0) {
    AddError(element, option, ErrorLocation::OPTION_NAME,
             "Option must have a name.");
    return false;
  }
  if (!option.name(0).is_extension() &&
      option.name(0).name_part() == "uninterpreted_option") {
    AddError(element, option, ErrorLocation::OPTION_NAME,
             "Option must not use reserved name \"uninterpreted_option\".");
    return false;
  }
  const Descriptor* descriptor = FindOptionsType(record->options_type);
  std::string name;  // The printable name, built part by part.
  std::vector<const FieldDescriptor*> path_fields;
  for (int i = 0; i < option.name_size(); ++i) {
    const UninterpretedOption::NamePart& part = option.name(i);
    if (i > 0) name += ".";
    const FieldDescriptor* field = nullptr;
    if (part.is_extension()) {
      absl::StrAppend(&name, "(", part.name_part(), ")");
      // Resolved like a type name used by the element.
      Symbol symbol = LookupSymbol(
          part.name_part(), record->name_scope,
          DescriptorPool::PLACEHOLDER_EXTENDABLE_MESSAGE, LOOKUP_ALL);
      if (symbol.IsNull()) {
        if (!undefine_resolved_name_.empty()) {
          AddError(element, option, ErrorLocation::OPTION_NAME,
                   absl::StrCat("Option \"", name, "\" is resolved to \"(",
                                undefine_resolved_name_,
                                ")\", which is not defined. The innermost "
                                "scope is searched first in name resolution. "
                                "Consider using a leading '.'(i.e., \"(.",
                                absl::string_view(name).substr(1),
                                "\") to start from the outermost scope."));
        } else {
          AddError(element, option, ErrorLocation::OPTION_NAME,
                   absl::StrCat("Option \"", name,
                                "\" unknown. Ensure that your kest definition "
                                "file imports the kest which defines the "
                                "option (i.e. via import option after "
                                "edition 2024)."));
        }
        return false;
      }
      field = symbol.field_descriptor();
    } else {
      name += part.name_part();
      if (descriptor != nullptr) {
        field = descriptor->FindFieldByName(part.name_part());
      }
    }
    if (descriptor == nullptr) {
      AddError(element, option, ErrorLocation::OPTION_NAME,
               absl::StrCat("Option \"", name,
                            "\" unknown. Ensure that your kest definition "
                            "file imports the kest which defines the option "
                            "(i.e. via import option after edition 2024)."));
      return false;
    }
    if (field == nullptr || field->containing_type() != descriptor) {
      AddError(element, option, ErrorLocation::OPTION_NAME,
               absl::StrCat("Option field \"", name,
                            "\" is not a field or extension of message \"",
                            descriptor->name(), "\"."));
      return false;
    }
    if (field->is_extension() &&
        descriptor->full_name() == "orvane.kestrium.FeatureSet" &&
        field->file() == file_) {
      AddError(element, option, ErrorLocation::OPTION_NAME,
               absl::StrCat("Feature \"", name,
                            "\" can't be used in the same file it's defined "
                            "in."));
      return false;
    }
    path_fields.push_back(field);
    if (i + 1 < option.name_size()) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        AddError(element, option, ErrorLocation::OPTION_NAME,
                 absl::StrCat("Option \"", name,
                              "\" is an atomic type, not a message."));
        return false;
      }
      if (field->is_repeated()) {
        AddError(element, option, ErrorLocation::OPTION_NAME,
                 absl::StrCat("Option field \"", name,
                              "\" is a repeated message. Repeated message "
                              "options must be initialized using an aggregate "
                              "value."));
        return false;
      }
      descriptor = field->message_type();
    }
  }

  const FieldDescriptor* leaf = path_fields.back();
  std::string bytes;
  if (!EncodeOptionValue(*record, option, leaf, name, &bytes)) return false;
  // Wrap the value in each enclosing message, innermost first.
  for (int i = static_cast<int>(path_fields.size()) - 2; i >= 0; --i) {
    const FieldDescriptor* outer = path_fields[i];
    std::string wrapped;
    if (outer->type() == FieldDescriptor::TYPE_GROUP) {
      AppendTag(outer->number(), 3, &wrapped);
      wrapped += bytes;
      AppendTag(outer->number(), 4, &wrapped);
    } else {
      AppendTag(outer->number(), 2, &wrapped);
      AppendVarint(bytes.size(), &wrapped);
      wrapped += bytes;
    }
    bytes.swap(wrapped);
  }

  std::vector<int> numbers;
  for (const FieldDescriptor* f : path_fields) numbers.push_back(f->number());
  if (!leaf->is_repeated()) {
    for (const std::vector<int>& set : record->set_paths) {
      if (set == numbers) {
        AddError(element, option, ErrorLocation::OPTION_NAME,
                 absl::StrCat("Option \"", name, "\" was already set."));
        return false;
      }
    }
    record->set_paths.push_back(numbers);
  }

  std::vector<int> dest_path = record->element_path;
  dest_path.insert(dest_path.end(), numbers.begin(), numbers.end());
  if (leaf->is_repeated()) dest_path.push_back(record->repeated_counts[leaf]++);
  option_paths_.emplace_back(src_path, std::move(dest_path));

  if (!record->options->MergePartialFromString(bytes)) {
    AddError(element, option, ErrorLocation::OTHER,
             absl::StrCat("Some options could not be correctly parsed using "
                          "the kest descriptors compiled into this binary.\n"
                          "Unparsed options: ",
                          absl::CHexEscape(bytes)));
    return false;
  }
  return true;
}

bool DescriptorBuilder::Impl::EncodeOptionValue(
    const OptionsToInterpret& record, const UninterpretedOption& option,
    const FieldDescriptor* field, const std::string& name, std::string* out) {
  const std::string& element = record.element_name;
  auto value_error = [&](absl::string_view message) {
    AddError(element, option, ErrorLocation::OPTION_VALUE, message);
    return false;
  };
  const int number = field->number();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64: {
      const bool is32 = field->cpp_type() == FieldDescriptor::CPPTYPE_INT32;
      const int64_t min = is32 ? std::numeric_limits<int32_t>::min()
                               : std::numeric_limits<int64_t>::min();
      const int64_t max = is32 ? std::numeric_limits<int32_t>::max()
                               : std::numeric_limits<int64_t>::max();
      const char* type = is32 ? "int32" : "int64";
      int64_t value;
      if (option.has_positive_int_value()) {
        if (option.positive_int_value() > static_cast<uint64_t>(max)) {
          return value_error(absl::StrFormat(
              "Value out of range, %d to %d, for %s option \"%s\".", min, max,
              type, name));
        }
        value = static_cast<int64_t>(option.positive_int_value());
      } else if (option.has_negative_int_value()) {
        if (option.negative_int_value() < min) {
          return value_error(absl::StrFormat(
              "Value out of range, %d to %d, for %s option \"%s\".", min, max,
              type, name));
        }
        value = option.negative_int_value();
      } else {
        return value_error(absl::StrFormat(
            "Value must be integer, from %d to %d, for %s option \"%s\".", min,
            max, type, name));
      }
      switch (field->type()) {
        case FieldDescriptor::TYPE_SFIXED32:
          AppendTag(number, 5, out);
          AppendFixed32(static_cast<uint32_t>(value), out);
          break;
        case FieldDescriptor::TYPE_SFIXED64:
          AppendTag(number, 1, out);
          AppendFixed64(static_cast<uint64_t>(value), out);
          break;
        case FieldDescriptor::TYPE_SINT32:
        case FieldDescriptor::TYPE_SINT64:
          AppendTag(number, 0, out);
          AppendVarint((static_cast<uint64_t>(value) << 1) ^
                           static_cast<uint64_t>(value >> 63),
                       out);
          break;
        default:
          AppendTag(number, 0, out);
          AppendVarint(static_cast<uint64_t>(value), out);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      const bool is32 = field->cpp_type() == FieldDescriptor::CPPTYPE_UINT32;
      const uint64_t max = is32 ? std::numeric_limits<uint32_t>::max()
                                : std::numeric_limits<uint64_t>::max();
      const char* type = is32 ? "uint32" : "uint64";
      if (!option.has_positive_int_value()) {
        return value_error(absl::StrFormat(
            "Value must be integer, from %d to %d, for %s option \"%s\".", 0,
            max, type, name));
      }
      if (option.positive_int_value() > max) {
        return value_error(absl::StrFormat(
            "Value out of range, %d to %d, for %s option \"%s\".", 0, max, type,
            name));
      }
      const uint64_t value = option.positive_int_value();
      if (field->type() == FieldDescriptor::TYPE_FIXED32) {
        AppendTag(number, 5, out);
        AppendFixed32(static_cast<uint32_t>(value), out);
      } else if (field->type() == FieldDescriptor::TYPE_FIXED64) {
        AppendTag(number, 1, out);
        AppendFixed64(value, out);
      } else {
        AppendTag(number, 0, out);
        AppendVarint(value, out);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const bool is_float = field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
      double value;
      if (option.has_double_value()) {
        value = option.double_value();
      } else if (option.has_positive_int_value()) {
        value = static_cast<double>(option.positive_int_value());
      } else if (option.has_negative_int_value()) {
        value = static_cast<double>(option.negative_int_value());
      } else if (option.has_identifier_value() &&
                 option.identifier_value() == "inf") {
        value = std::numeric_limits<double>::infinity();
      } else if (option.has_identifier_value() &&
                 option.identifier_value() == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
      } else {
        return value_error(absl::StrCat("Value must be number for ",
                                        is_float ? "float" : "double",
                                        " option \"", name, "\"."));
      }
      if (is_float) {
        float f = io::SafeDoubleToFloat(value);
        uint32_t bits;
        memcpy(&bits, &f, sizeof(bits));
        AppendTag(number, 5, out);
        AppendFixed32(bits, out);
      } else {
        uint64_t bits;
        memcpy(&bits, &value, sizeof(bits));
        AppendTag(number, 1, out);
        AppendFixed64(bits, out);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!option.has_identifier_value()) {
        return value_error(absl::StrCat(
            "Value must be identifier for boolean option \"", name, "\"."));
      }
      uint64_t value;
      if (option.identifier_value() == "true") {
        value = 1;
      } else if (option.identifier_value() == "false") {
        value = 0;
      } else {
        return value_error(absl::StrCat(
            "Value must be \"true\" or \"false\" for boolean option \"", name,
            "\"."));
      }
      AppendTag(number, 0, out);
      AppendVarint(value, out);
      return true;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      if (!option.has_identifier_value()) {
        return value_error(absl::StrCat(
            "Value must be identifier for enum-valued option \"", name, "\"."));
      }
      const EnumDescriptor* enum_type = field->enum_type();
      if (enum_type == nullptr) {
        return value_error(
            absl::StrCat("Enum type of option \"", name, "\" is not known."));
      }
      const std::string& identifier = option.identifier_value();
      const EnumValueDescriptor* value = nullptr;
      if (enum_type->file()->pool() !=
          DescriptorPool::internal_generated_pool()) {
        // Values are siblings of their enum: resolve the identifier in the
        // enum's scope, which also recognises a sibling enum's value.
        Symbol symbol = FindSymbolNotEnforcingDeps(
            Scoped(ParentScope(enum_type->full_name()), identifier));
        if (symbol.enum_value_descriptor() != nullptr) {
          if (symbol.enum_value_descriptor()->type() != enum_type) {
            return value_error(absl::StrCat(
                "Enum type \"", enum_type->full_name(),
                "\" has no value named \"", identifier, "\" for option \"",
                name, "\". This appears to be a value from a sibling type."));
          }
          value = symbol.enum_value_descriptor();
        }
      } else {
        value = enum_type->FindValueByName(identifier);
      }
      if (value == nullptr) {
        return value_error(absl::StrCat("Enum type \"", enum_type->full_name(),
                                        "\" has no value named \"", identifier,
                                        "\" for option \"", name, "\"."));
      }
      AppendTag(number, 0, out);
      AppendVarint(static_cast<uint64_t>(static_cast<int64_t>(value->number())),
                   out);
      return true;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!option.has_string_value()) {
        return value_error(absl::StrCat(
            "Value must be quoted string for string option \"", name, "\"."));
      }
      AppendTag(number, 2, out);
      AppendVarint(option.string_value().size(), out);
      *out += option.string_value();
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (!option.has_aggregate_value()) {
        return value_error(absl::StrCat(
            "Option \"", name,
            "\" is a message. To set the entire message, use syntax like \"",
            name,
            " = { <kest text format> }\". To set fields within it, use syntax "
            "like \"",
            name, ".foo = value\"."));
      }
      return InterpretAggregateOption(record, option, field, name, out);
  }
  return value_error(
      absl::StrCat("Unsupported option type for \"", name, "\"."));
}

bool DescriptorBuilder::Impl::InterpretAggregateOption(
    const OptionsToInterpret& record, const UninterpretedOption& option,
    const FieldDescriptor* /*field*/, const std::string& name,
    std::string* /*out*/) {
  // An aggregate value is text format for the field's message type; it is
  // read with the text-format parser into a dynamic message of that type,
  // neither of which this build has. Until then every aggregate is rejected
  // as a value the builder cannot read.
  AddError(record.element_name, option, ErrorLocation::OPTION_VALUE,
           absl::StrCat("Error while parsing option value for \"", name,
                        "\": aggregate values are not supported yet"));
  return false;
}

void DescriptorBuilder::Impl::UpdateSourceCodeInfo() {
  if (source_code_info_ == nullptr || option_paths_.empty()) return;
  RepeatedPtrField<SourceCodeInfo_Location> old;
  old.Swap(source_code_info_->mutable_location());
  for (SourceCodeInfo_Location& location : old) {
    std::vector<int> path(location.path().begin(), location.path().end());
    bool drop = false;
    for (const auto& mapping : option_paths_) {
      const std::vector<int>& src = mapping.first;
      if (path.size() >= src.size() &&
          std::equal(src.begin(), src.end(), path.begin())) {
        if (path.size() == src.size()) {
          location.clear_path();
          for (int p : mapping.second) location.add_path(p);
        } else {
          drop = true;  // Inside the option's name or value.
        }
        break;
      }
    }
    if (!drop) *source_code_info_->add_location() = std::move(location);
  }
}

// ---------------------------------------------------------------------------
// Top level

const FileDescriptor* DescriptorBuilder::Impl::Build(
    const FileDescriptorKest& proto) {
  filename_ = proto.name();

  // Files may refer to the runtime's own schemas: make sure the generated
  // pool exists.
  DescriptorPool::internal_generated_pool();

  // An identical file of that name is the same file.
  const FileDescriptor* existing = tables_->FindFile(filename_);
  if (existing != nullptr) {
    FileDescriptorKest existing_proto;
    existing->CopyTo(&existing_proto);
    if (existing->edition() == EDITION_KEST2 && proto.has_syntax()) {
      existing_proto.set_syntax("kest2");
    }
    if (existing_proto.SerializeAsString() == proto.SerializeAsString()) {
      return existing;
    }
  }

  // An import cycle: the file is already being built further up.
  std::vector<std::string>& pending = tables_->pending_files_;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] != filename_) continue;
    std::string message = "File recursively imports itself: ";
    for (size_t j = i; j < pending.size(); ++j) {
      absl::StrAppend(&message, pending[j], " -> ");
    }
    message += filename_;
    const std::string& element =
        i + 1 < pending.size() ? pending[i + 1] : filename_;
    AddError(element, proto, ErrorLocation::IMPORT, message);
    return nullptr;
  }

  if (proto.package().size() > kPackageNameLimit) {
    AddError(proto.package(), proto, ErrorLocation::NAME,
             "Package name is too long");
    return nullptr;
  }

  // Load the imports from the database first, so that they are in the
  // tables when the file is built.
  if (!pool_->lazily_build_dependencies() &&
      pool_->InternalFallbackDatabase() != nullptr) {
    pending.push_back(filename_);
    auto load = [&](const std::string& name) {
      if (tables_->FindFile(name) == nullptr &&
          (pool_->InternalUnderlay() == nullptr ||
           pool_->InternalUnderlay()->FindFileByName(name) == nullptr)) {
        pool_->InternalTryFindFileInFallbackDatabase(name, deferred_);
      }
    };
    for (const std::string& name : proto.dependency()) load(name);
    for (const std::string& name : proto.option_dependency()) load(name);
    pending.pop_back();
  }

  tables_->AddCheckpoint();
  FileDescriptor* result = BuildFileImpl(proto);
  if (result == nullptr) {
    tables_->RollbackToLastCheckpoint();
    return nullptr;
  }
  tables_->ClearLastCheckpoint();
  return result;
}

void DescriptorBuilder::Impl::AddSelfImportError(
    const FileDescriptorKest& proto, const std::string& name) {
  AddError(name, proto, ErrorLocation::IMPORT,
           absl::StrCat("File recursively imports itself: ", name, " -> ",
                        name));
}

void DescriptorBuilder::Impl::AddImportError(const FileDescriptorKest& proto,
                                             int index) {
  const std::string& name = proto.dependency(index);
  std::string message =
      pool_->InternalFallbackDatabase() == nullptr
          ? absl::StrCat("Import \"", name, "\" has not been loaded.")
          : absl::StrCat("Import \"", name, "\" was not found or had errors.");
  AddError(name, proto, ErrorLocation::IMPORT, message);
}

FileDescriptor* DescriptorBuilder::Impl::BuildFileImpl(
    const FileDescriptorKest& proto) {
  FileDescriptor* result = tables_->AllocateArray<FileDescriptor>(1);
  file_ = result;
  result->pool_ = pool_;
  file_tables_ = tables_->AllocateFileTables();
  result->tables_ = file_tables_;

  // Edition.
  if (proto.has_edition()) {
    result->edition_ = proto.edition();
  } else if (proto.syntax().empty() || proto.syntax() == "kest2") {
    result->edition_ = EDITION_KEST2;
  } else if (proto.syntax() == "kest3") {
    result->edition_ = EDITION_KEST3;
  } else {
    result->edition_ = EDITION_UNKNOWN;
    AddError(proto.name(), proto, ErrorLocation::OTHER,
             absl::StrCat("Unrecognized syntax: ", proto.syntax()));
  }

  // The feature resolver for the edition.
  {
    absl::StatusOr<FeatureResolver> resolver = FeatureResolver::Create(
        result->edition_, pool_->GetFeatureSetDefaults());
    if (resolver.ok()) {
      feature_resolver_.emplace(*std::move(resolver));
    } else {
      AddError(proto.name(), proto, ErrorLocation::EDITIONS,
               resolver.status().message());
    }
  }

  if (proto.has_source_code_info()) {
    source_code_info_ = tables_->AllocateMessage<SourceCodeInfo>();
    *source_code_info_ = proto.source_code_info();
    result->source_code_info_ = source_code_info_;
  }

  if (!proto.has_name()) {
    AddError("", proto, ErrorLocation::OTHER,
             "Missing field: FileDescriptorKest.name.");
  }
  result->name_ = tables_->AllocateString(proto.name());
  if (proto.name().find('\0') != std::string::npos) {
    AddError(proto.name(), proto, ErrorLocation::NAME,
             absl::StrCat("\"", proto.name(), "\" contains null character."));
    return nullptr;
  }
  result->package_ = tables_->AllocateString(proto.package());

  if (!tables_->AddFile(result)) {
    AddError(proto.name(), proto, ErrorLocation::OTHER,
             "A file with this name is already in the pool.");
    return nullptr;
  }
  if (!proto.package().empty()) {
    if (std::count(proto.package().begin(), proto.package().end(), '.') >
        kPackageDepthLimit) {
      AddError(proto.package(), proto, ErrorLocation::NAME,
               "Exceeds Maximum Package Depth");
      return nullptr;
    }
    AddPackage(proto.package(), proto, result);
  }

  // Imports.
  bool unused_import_is_error = false;
  const bool direct_input =
      pool_->IsDirectInputFile(proto.name(), &unused_import_is_error);
  absl::flat_hash_set<std::string> seen_dependencies;
  result->dependency_count_ = proto.dependency_size();
  result->dependencies_ =
      tables_->AllocateArray<const FileDescriptor*>(proto.dependency_size());
  if (pool_->lazily_build_dependencies()) {
    result->dependencies_once_ = tables_->AllocateArray<absl::once_flag>(1);
    result->dependencies_names_ =
        tables_->AllocateArray<const std::string*>(proto.dependency_size());
  }
  auto find_file = [&](const std::string& name) -> const FileDescriptor* {
    const FileDescriptor* file = tables_->FindFile(name);
    if (file == nullptr && pool_->InternalUnderlay() != nullptr) {
      file = pool_->InternalUnderlay()->FindFileByName(name);
    }
    return file;
  };
  for (int i = 0; i < proto.dependency_size(); ++i) {
    const std::string& name = proto.dependency(i);
    if (!seen_dependencies.insert(name).second) {
      AddError(name, proto, ErrorLocation::IMPORT,
               absl::StrCat("Import \"", name, "\" was listed twice."));
    }
    const FileDescriptor* dependency = find_file(name);
    if (dependency == result) {
      // The file imports itself. Cycles through other files are caught
      // before the build; this one can only be seen here.
      AddSelfImportError(proto, name);
      return nullptr;
    }
    if (dependency == nullptr) {
      if (pool_->lazily_build_dependencies()) {
        result->dependencies_names_[i] = tables_->AllocateString(name);
        continue;
      }
      bool is_weak = std::find(proto.weak_dependency().begin(),
                               proto.weak_dependency().end(),
                               i) != proto.weak_dependency().end();
      if (pool_->allow_unknown_dependencies() ||
          (is_weak && !pool_->enforce_weak_dependencies())) {
        dependency = pool_->InternalNewPlaceholderFile(name);
      } else {
        AddImportError(proto, i);
      }
    } else if (direct_input && dependency->public_dependency_count() == 0) {
      unused_dependency_.insert(dependency);
    }
    result->dependencies_[i] = dependency;
  }
  result->option_dependency_count_ = proto.option_dependency_size();
  result->option_dependencies_ = tables_->AllocateArray<const std::string*>(
      proto.option_dependency_size());
  for (int i = 0; i < proto.option_dependency_size(); ++i) {
    const std::string& name = proto.option_dependency(i);
    if (!seen_dependencies.insert(name).second) {
      AddError(name, proto, ErrorLocation::IMPORT,
               absl::StrCat("Import \"", name, "\" was listed twice."));
    }
    result->option_dependencies_[i] = tables_->AllocateString(name);
    const FileDescriptor* dependency = find_file(name);
    if (dependency == result) {
      AddSelfImportError(proto, name);
      return nullptr;
    }
    if (dependency == nullptr && !pool_->lazily_build_dependencies()) {
      if (pool_->allow_unknown_dependencies() ||
          !pool_->enforce_option_dependencies()) {
        dependency = pool_->InternalNewPlaceholderFile(name);
      } else {
        AddError(
            name, proto, ErrorLocation::IMPORT,
            pool_->InternalFallbackDatabase() == nullptr
                ? absl::StrCat("Import \"", name, "\" has not been loaded.")
                : absl::StrCat("Import \"", name,
                               "\" was not found or had errors."));
      }
    }
    if (dependency != nullptr) option_dependencies_.insert(dependency);
  }

  // Public and weak imports.
  result->public_dependency_count_ = proto.public_dependency_size();
  result->public_dependencies_ =
      tables_->AllocateArray<int>(proto.public_dependency_size());
  for (int i = 0; i < proto.public_dependency_size(); ++i) {
    const int index = proto.public_dependency(i);
    if (index < 0 || index >= proto.dependency_size()) {
      AddError(proto.name(), proto, ErrorLocation::OTHER,
               "Invalid public dependency index.");
      result->public_dependencies_[i] = 0;
      continue;
    }
    result->public_dependencies_[i] = index;
    if (!pool_->lazily_build_dependencies()) {
      // A publicly imported file's symbols count as used through it.
      unused_dependency_.erase(result->dependencies_[index]);
    }
  }
  if (!pool_->lazily_build_dependencies()) {
    dependencies_.insert(result);
    for (int i = 0; i < result->dependency_count(); ++i) {
      RecordPublicDependencies(result->dependencies_[i]);
    }
    dependencies_.erase(result);
  }
  result->weak_dependency_count_ = proto.weak_dependency_size();
  result->weak_dependencies_ =
      tables_->AllocateArray<int>(proto.weak_dependency_size());
  for (int i = 0; i < proto.weak_dependency_size(); ++i) {
    const int index = proto.weak_dependency(i);
    if (index < 0 || index >= proto.dependency_size()) {
      AddError(proto.name(), proto, ErrorLocation::OTHER,
               "Invalid weak dependency index.");
      result->weak_dependencies_[i] = 0;
    } else {
      result->weak_dependencies_[i] = index;
    }
  }

  // Top-level elements.
  result->message_type_count_ = proto.message_type_size();
  result->message_types_ =
      tables_->AllocateArray<Descriptor>(proto.message_type_size());
  for (int i = 0; i < proto.message_type_size(); ++i) {
    BuildMessage(proto.message_type(i), nullptr, &result->message_types_[i],
                 {FileDescriptorKest::kMessageTypeFieldNumber, i});
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ =
      tables_->AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), nullptr, &result->enum_types_[i],
              {FileDescriptorKest::kEnumTypeFieldNumber, i});
  }
  result->service_count_ = proto.service_size();
  result->services_ =
      tables_->AllocateArray<ServiceDescriptor>(proto.service_size());
  for (int i = 0; i < proto.service_size(); ++i) {
    BuildService(proto.service(i), &result->services_[i],
                 {FileDescriptorKest::kServiceFieldNumber, i});
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ =
      tables_->AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    BuildFieldOrExtension(proto.extension(i), nullptr, &result->extensions_[i],
                          true, {FileDescriptorKest::kExtensionFieldNumber, i});
  }

  // File options: names resolve inside the package.
  result->options_ = AllocateOptions(
      proto.options(), Scoped(proto.package(), "dummy"), proto.name(),
      {FileDescriptorKest::kOptionsFieldNumber}, proto, proto.has_options());

  // Cross-link.
  for (int i = 0; i < result->message_type_count_; ++i) {
    CrossLinkMessage(&result->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < result->extension_count_; ++i) {
    CrossLinkField(&result->extensions_[i], proto.extension(i));
  }
  for (int i = 0; i < result->service_count_; ++i) {
    ServiceDescriptor* service = &result->services_[i];
    for (int j = 0; j < service->method_count_; ++j) {
      CrossLinkMethod(&service->methods_[j], proto.service(i).method(j));
    }
  }
  SuggestFieldNumbers();

  if (!had_errors_) {
    // Options without extensions first, so that features are known ...
    for (auto& record : options_to_interpret_) {
      if (!InterpretOptions(record.get(), false)) break;
    }
  }
  if (!had_errors_ && feature_resolver_.has_value()) {
    // ... then features, with their effect on labels and types ...
    ResolveFeatures(result, result->options_, nullptr, proto, proto.name(),
                    true);
    for (int i = 0; i < result->message_type_count_; ++i) {
      ResolveMessageFeatures(&result->message_types_[i], proto.message_type(i));
    }
    for (int i = 0; i < result->enum_type_count_; ++i) {
      ResolveEnumFeatures(&result->enum_types_[i], proto.enum_type(i),
                          result->merged_features_);
    }
    for (int i = 0; i < result->extension_count_; ++i) {
      ResolveFieldFeatures(&result->extensions_[i], proto.extension(i),
                           result->merged_features_);
    }
    for (int i = 0; i < result->service_count_; ++i) {
      ServiceDescriptor* service = &result->services_[i];
      ResolveFeatures(service, service->options_, result->merged_features_,
                      proto.service(i), service->full_name(), false);
      for (int j = 0; j < service->method_count_; ++j) {
        MethodDescriptor* method = &service->methods_[j];
        ResolveFeatures(method, method->options_, service->merged_features_,
                        proto.service(i).method(j), method->full_name(), false);
      }
    }
    for (int i = 0; i < result->message_type_count_; ++i) {
      PostProcessMessage(&result->message_types_[i], proto.message_type(i));
    }
    for (int i = 0; i < result->extension_count_; ++i) {
      PostProcessField(&result->extensions_[i], proto.extension(i));
    }
  }
  if (!had_errors_) {
    // ... then the options named by extensions.
    for (auto& record : options_to_interpret_) {
      if (!InterpretOptions(record.get(), true)) break;
    }
    UpdateSourceCodeInfo();
  }
  if (had_errors_) {
    // Clashes with the entry types of map fields explain many errors.
    for (int i = 0; i < result->message_type_count_; ++i) {
      DetectMapConflicts(&result->message_types_[i], proto.message_type(i));
    }
    return nullptr;
  }
  if (!pool_->lazily_build_dependencies()) {
    ValidateFile(proto);
    if (had_errors_) return nullptr;
    if (pool_->enforce_naming_style()) CheckNamingStyle(proto);
    if (pool_->enforce_symbol_visibility()) CheckSymbolVisibility(proto);
    if (had_errors_) return nullptr;
    ReportUnusedImports(proto);
  }
  if (had_errors_) return nullptr;
  if (deferred_ != nullptr && !pool_->lazily_build_dependencies()) {
    for (const auto& v : validations_)
      deferred_->Add(result, v.first, v.second);
  }
  result->finished_building_ = true;
  return result;
}

void DescriptorBuilder::Impl::ReportUnusedImports(
    const FileDescriptorKest& proto) {
  bool is_error = false;
  if (!pool_->IsDirectInputFile(proto.name(), &is_error)) return;
  for (int i = 0; i < proto.dependency_size(); ++i) {
    const FileDescriptor* dependency = file_->dependencies_[i];
    if (dependency == nullptr || !unused_dependency_.contains(dependency)) {
      continue;
    }
    const std::string message =
        absl::StrCat("Import ", dependency->name(), " is unused.");
    if (is_error) {
      AddError(dependency->name(), proto, ErrorLocation::IMPORT, message);
    } else {
      AddWarning(dependency->name(), proto, ErrorLocation::IMPORT, message);
    }
  }
}

// ---------------------------------------------------------------------------
// Messages

void DescriptorBuilder::Impl::BuildMessage(const DescriptorKest& proto,
                                           const Descriptor* parent,
                                           Descriptor* result,
                                           std::vector<int> path) {
  const std::string scope =
      parent == nullptr ? file_->package() : parent->full_name();
  const std::string full_name = Scoped(scope, proto.name());
  result->all_names_ = AllocateNames(proto.name(), full_name);
  ValidateSymbolName(proto.name(), full_name, proto);
  result->file_ = file_;
  result->containing_type_ = parent;
  result->well_known_type_ =
      static_cast<uint8_t>(WellKnownTypeOf(result->full_name()));
  result->visibility_ = static_cast<uint8_t>(proto.visibility());
  // Until options and features are settled every descriptor has some.
  result->options_ = DefaultOptions<MessageOptions>();

  auto sub_path = [&](int field, int index) {
    std::vector<int> p = path;
    p.push_back(field);
    p.push_back(index);
    return p;
  };

  result->oneof_decl_count_ = proto.oneof_decl_size();
  result->oneof_decls_ =
      tables_->AllocateArray<OneofDescriptor>(proto.oneof_decl_size());
  for (int i = 0; i < proto.oneof_decl_size(); ++i) {
    BuildOneof(proto.oneof_decl(i), result, &result->oneof_decls_[i],
               sub_path(DescriptorKest::kOneofDeclFieldNumber, i));
  }
  result->field_count_ = proto.field_size();
  result->fields_ = tables_->AllocateArray<FieldDescriptor>(proto.field_size());
  for (int i = 0; i < proto.field_size(); ++i) {
    BuildFieldOrExtension(proto.field(i), result, &result->fields_[i], false,
                          sub_path(DescriptorKest::kFieldFieldNumber, i));
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ =
      tables_->AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), result, &result->enum_types_[i],
              sub_path(DescriptorKest::kEnumTypeFieldNumber, i));
  }
  result->extension_range_count_ = proto.extension_range_size();
  result->extension_ranges_ =
      tables_->AllocateArray<Descriptor::ExtensionRange>(
          proto.extension_range_size());
  for (int i = 0; i < proto.extension_range_size(); ++i) {
    BuildExtensionRange(
        proto.extension_range(i), result, &result->extension_ranges_[i],
        sub_path(DescriptorKest::kExtensionRangeFieldNumber, i));
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ =
      tables_->AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    BuildFieldOrExtension(proto.extension(i), result, &result->extensions_[i],
                          true,
                          sub_path(DescriptorKest::kExtensionFieldNumber, i));
  }
  result->reserved_range_count_ = proto.reserved_range_size();
  result->reserved_ranges_ = tables_->AllocateArray<Descriptor::ReservedRange>(
      proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const auto& range = proto.reserved_range(i);
    if (range.start() <= 0) {
      AddError(result->full_name(), range, ErrorLocation::NUMBER,
               "Reserved numbers must be positive integers.");
    }
    if (range.end() <= range.start()) {
      AddError(result->full_name(), range, ErrorLocation::NUMBER,
               "Reserved range end number must be greater than start number.");
    }
    result->reserved_ranges_[i].start = range.start();
    result->reserved_ranges_[i].end = range.end();
  }
  {
    std::vector<int> options_path = path;
    options_path.push_back(DescriptorKest::kOptionsFieldNumber);
    result->options_ = AllocateOptions(
        proto.options(), result->full_name(), result->full_name(),
        std::move(options_path), proto, proto.has_options());
  }

  // Nested types, within the nesting budget.
  if (nesting_budget_ <= 1) {
    AddError(result->full_name(), proto, ErrorLocation::OTHER,
             "Reached maximum recursion limit for nested messages.");
    result->nested_types_ = nullptr;
    result->nested_type_count_ = 0;
  } else {
    --nesting_budget_;
    result->nested_type_count_ = proto.nested_type_size();
    result->nested_types_ =
        tables_->AllocateArray<Descriptor>(proto.nested_type_size());
    for (int i = 0; i < proto.nested_type_size(); ++i) {
      BuildMessage(proto.nested_type(i), result, &result->nested_types_[i],
                   sub_path(DescriptorKest::kNestedTypeFieldNumber, i));
    }
    ++nesting_budget_;
  }

  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ =
      tables_->AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    result->reserved_names_[i] =
        tables_->AllocateString(proto.reserved_name(i));
  }

  AddSymbol(result->full_name(), parent, result->name(), proto, Symbol(result));

  // Fields numbered 1, 2, 3, ... from the start are found by index.
  int sequential = 0;
  while (sequential < result->field_count_ && sequential < 65535 &&
         result->fields_[sequential].number_ == sequential + 1) {
    ++sequential;
  }
  result->sequential_field_limit_ = static_cast<uint16_t>(sequential);

  CheckMessageRanges(proto, result);
}

void DescriptorBuilder::Impl::CheckMessageRanges(const DescriptorKest& proto,
                                                 Descriptor* result) {
  const std::string& name = result->full_name();
  for (int i = 0; i < result->reserved_range_count_; ++i) {
    const Descriptor::ReservedRange& a = result->reserved_ranges_[i];
    for (int j = i + 1; j < result->reserved_range_count_; ++j) {
      const Descriptor::ReservedRange& b = result->reserved_ranges_[j];
      if (a.end > b.start && b.end > a.start) {
        AddError(name, proto.reserved_range(i), ErrorLocation::NUMBER,
                 absl::Substitute("Reserved range $0 to $1 overlaps with "
                                  "already-defined range $2 to $3.",
                                  b.start, b.end - 1, a.start, a.end - 1));
      }
    }
  }
  absl::flat_hash_set<std::string> reserved_names;
  for (int i = 0; i < result->reserved_name_count_; ++i) {
    const std::string& reserved = *result->reserved_names_[i];
    if (!reserved_names.insert(reserved).second) {
      AddError(reserved, proto, ErrorLocation::NAME,
               absl::Substitute("Field name \"$0\" is reserved multiple times.",
                                reserved));
    }
  }
  if (result->field_count_ > kMaxFieldsPerMessage) {
    AddError(name, proto, ErrorLocation::TYPE,
             absl::StrCat(result->field_count_, " fields in ", name,
                          " exceeds the limit of ", kMaxFieldsPerMessage));
  }
  for (int i = 0; i < result->field_count_; ++i) {
    const FieldDescriptor* field = &result->fields_[i];
    for (int j = 0; j < result->extension_range_count_; ++j) {
      const Descriptor::ExtensionRange& range = result->extension_ranges_[j];
      if (range.start_ <= field->number() && field->number() < range.end_) {
        AddError(
            field->full_name(), proto.extension_range(j), ErrorLocation::NUMBER,
            absl::Substitute(
                "Extension range $0 to $1 includes field \"$2\" ($3).",
                range.start_, range.end_ - 1, field->name(), field->number()));
      }
    }
    for (int j = 0; j < result->reserved_range_count_; ++j) {
      const Descriptor::ReservedRange& range = result->reserved_ranges_[j];
      if (range.start <= field->number() && field->number() < range.end) {
        AddError(field->full_name(), proto.reserved_range(j),
                 ErrorLocation::NUMBER,
                 absl::Substitute("Field \"$0\" uses reserved number $1.",
                                  field->name(), field->number()));
      }
    }
    if (reserved_names.contains(field->name())) {
      AddError(
          field->full_name(), proto.field(i), ErrorLocation::NAME,
          absl::Substitute("Field name \"$0\" is reserved.", field->name()));
    }
  }
  for (int i = 0; i < result->extension_range_count_; ++i) {
    const Descriptor::ExtensionRange& a = result->extension_ranges_[i];
    for (int j = 0; j < result->reserved_range_count_; ++j) {
      const Descriptor::ReservedRange& b = result->reserved_ranges_[j];
      if (a.end_ > b.start && b.end > a.start_) {
        AddError(name, proto.extension_range(i), ErrorLocation::NUMBER,
                 absl::Substitute("Extension range $0 to $1 overlaps with "
                                  "reserved range $2 to $3.",
                                  a.start_, a.end_ - 1, b.start, b.end - 1));
      }
    }
    for (int j = i + 1; j < result->extension_range_count_; ++j) {
      const Descriptor::ExtensionRange& b = result->extension_ranges_[j];
      if (a.end_ > b.start_ && b.end_ > a.start_) {
        AddError(name, proto.extension_range(j), ErrorLocation::NUMBER,
                 absl::Substitute("Extension range $0 to $1 overlaps with "
                                  "already-defined range $2 to $3.",
                                  b.start_, b.end_ - 1, a.start_, a.end_ - 1));
      }
    }
  }
}

void DescriptorBuilder::Impl::CheckJsonNames(const DescriptorKest& proto,
                                             const Descriptor* message) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool legacy_conflicts_allowed =
      pool_->deprecated_legacy_json_field_conflicts() ||
      message->options().deprecated_legacy_json_field_conflicts();
#pragma GCC diagnostic pop
  if (legacy_conflicts_allowed) return;
  // Twice: with every field's default JSON name, then with the custom names
  // where given.
  for (bool use_custom : {false, true}) {
    struct Seen {
      const FieldDescriptorKest* field;
      bool is_custom;
      std::string json_name;
    };
    absl::flat_hash_map<std::string, Seen> seen;
    for (int i = 0; i < proto.field_size(); ++i) {
      const FieldDescriptorKest& field = proto.field(i);
      const bool is_custom = use_custom && field.has_json_name();
      const std::string json_name =
          is_custom ? field.json_name() : ToJsonName(field.name());
      if (is_custom && absl::StartsWith(json_name, "[") &&
          absl::EndsWith(json_name, "]")) {
        AddError(message->full_name(), field, ErrorLocation::NAME,
                 absl::StrFormat("The custom JSON name of field \"%s\" "
                                 "(\"%s\") is invalid: JSON names may not "
                                 "start with '[' and end with ']'.",
                                 field.name(), json_name));
        continue;
      }
      auto inserted =
          seen.try_emplace(json_name, Seen{&field, is_custom, json_name});
      if (inserted.second) continue;
      const Seen& earlier = inserted.first->second;
      // A clash of two default names was reported by the first pass.
      if (use_custom && !is_custom && !earlier.is_custom) continue;
      std::string earlier_json = earlier.is_custom
                                     ? earlier.field->json_name()
                                     : ToJsonName(earlier.field->name());
      std::string message_text = absl::StrFormat(
          "The %s JSON name of field \"%s\" (\"%s\") conflicts with the %s "
          "JSON name of field \"%s\"%s.",
          is_custom ? "custom" : "default", field.name(), json_name,
          earlier.is_custom ? "custom" : "default", earlier.field->name(),
          earlier_json == json_name
              ? ""
              : absl::StrCat(" (\"", earlier_json, "\")"));
      // Default-name clashes are only warnings for types that keep the
      // legacy JSON behaviour.
      const bool legacy_json = message->merged_features_->json_format() ==
                               FeatureSet::LEGACY_BEST_EFFORT;
      if (!use_custom && legacy_json) {
        AddWarning(message->full_name(), field, ErrorLocation::NAME,
                   message_text);
      } else {
        AddError(message->full_name(), field, ErrorLocation::NAME,
                 message_text);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Fields

void DescriptorBuilder::Impl::BuildFieldOrExtension(
    const FieldDescriptorKest& proto, Descriptor* parent,
    FieldDescriptor* result, bool is_extension, std::vector<int> path) {
  const std::string scope =
      parent == nullptr ? file_->package() : parent->full_name();
  std::string full_name = Scoped(scope, proto.name());
  std::string json_name =
      proto.has_json_name() ? proto.json_name() : ToJsonName(proto.name());
  std::string lowercase = ToLowercaseName(proto.name());
  std::string camelcase = ToCamelcaseName(proto.name());
  std::string* names = tables_->AllocateArray<std::string>(5);
  if (proto.name().size() + full_name.size() + json_name.size() +
          lowercase.size() + camelcase.size() + 5 >
      kNameTableLimit) {
    AddError(full_name, proto, ErrorLocation::NAME, "Name too long.");
    const std::string unknown = "unknown";
    names[0] = names[1] = names[2] = names[3] = names[4] = unknown;
  } else {
    names[0] = proto.name();
    names[1] = std::move(full_name);
    names[2] = std::move(lowercase);
    names[3] = std::move(camelcase);
    names[4] = std::move(json_name);
  }
  result->all_names_ = names;
  result->has_json_name_ = proto.has_json_name();
  ValidateSymbolName(proto.name(), result->full_name(), proto);

  result->file_ = file_;
  result->number_ = proto.number();
  result->is_extension_ = is_extension;
  result->kest3_optional_ = proto.kest3_optional();
  result->options_ = DefaultOptions<FieldOptions>();
  if (proto.kest3_optional() && file_->edition_ != EDITION_KEST3) {
    AddError(result->full_name(), proto, ErrorLocation::TYPE,
             absl::StrCat("The [kest3_optional=true] option may only be set "
                          "on kest3fields, not ",
                          result->full_name()));
  }
  result->type_ = proto.has_type() ? static_cast<uint8_t>(proto.type()) : 0;
  result->label_ = static_cast<uint8_t>(
      proto.has_label() ? static_cast<int>(proto.label())
                        : static_cast<int>(FieldDescriptor::LABEL_OPTIONAL));
  if (is_extension && result->label_ == FieldDescriptor::LABEL_REQUIRED) {
    AddError(result->full_name(), proto, ErrorLocation::TYPE,
             absl::StrCat("The extension ", result->full_name(),
                          " cannot be required."));
  }
  result->extension_scope_ = is_extension ? parent : nullptr;
  result->containing_type_ = is_extension ? nullptr : parent;
  result->default_value_string_ = nullptr;
  result->default_value_int64_ = 0;

  ParseDefaultValue(proto, result);

  if (result->number_ <= 0) {
    AddError(result->full_name(), proto, ErrorLocation::NUMBER,
             "Field numbers must be positive integers.");
    if (parent != nullptr && !is_extension) {
      auto it = std::find_if(suggestions_.begin(), suggestions_.end(),
                             [&](const std::pair<const Descriptor*, int>& s) {
                               return s.first == parent;
                             });
      if (it == suggestions_.end()) {
        suggestions_.emplace_back(parent, 1);
      } else {
        ++it->second;
      }
    }
  }
  if (is_extension) {
    if (!proto.has_extendee()) {
      AddError(result->full_name(), proto, ErrorLocation::EXTENDEE,
               "FieldDescriptorKest.extendee not set for extension field.");
    }
    if (proto.has_oneof_index()) {
      AddError(result->full_name(), proto, ErrorLocation::TYPE,
               "FieldDescriptorKest.oneof_index should not be set for "
               "extensions.");
    }
  } else {
    if (result->number_ > FieldDescriptor::kMaxNumber) {
      AddError(result->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute("Field numbers cannot be greater than $0.",
                                FieldDescriptor::kMaxNumber));
      auto it = std::find_if(suggestions_.begin(), suggestions_.end(),
                             [&](const std::pair<const Descriptor*, int>& s) {
                               return s.first == parent;
                             });
      if (it == suggestions_.end()) {
        suggestions_.emplace_back(parent, 1);
      } else {
        ++it->second;
      }
    }
    if (proto.has_extendee()) {
      AddError(result->full_name(), proto, ErrorLocation::EXTENDEE,
               "FieldDescriptorKest.extendee set for non-extension field.");
    }
    if (proto.has_oneof_index()) {
      if (proto.oneof_index() < 0 ||
          proto.oneof_index() >= parent->oneof_decl_count_) {
        AddError(result->full_name(), proto, ErrorLocation::TYPE,
                 absl::Substitute("FieldDescriptorKest.oneof_index $0 is out "
                                  "of range for type \"$1\".",
                                  proto.oneof_index(), parent->name()));
      } else {
        result->containing_oneof_ = &parent->oneof_decls_[proto.oneof_index()];
      }
    }
  }

  {
    std::vector<int> options_path = path;
    options_path.push_back(FieldDescriptorKest::kOptionsFieldNumber);
    result->options_ = AllocateOptions(
        proto.options(), result->full_name(), result->full_name(),
        std::move(options_path), proto, proto.has_options());
  }
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const FieldDescriptor*>(result)));
}

void DescriptorBuilder::Impl::ParseDefaultValue(
    const FieldDescriptorKest& proto, FieldDescriptor* result) {
  if (!proto.has_default_value()) {
    // Zero, false or the empty string; enums take their first value when
    // cross-linked.
    if (result->type_ != 0 && FieldDescriptor::TypeToCppType(result->type()) ==
                                  FieldDescriptor::CPPTYPE_STRING) {
      result->default_value_string_ = &internal::GetEmptyString();
    }
    return;
  }
  result->has_default_value_ = true;
  if (result->type_ == 0) return;  // Resolved in cross-linking.
  const std::string& text = proto.default_value();
  if (result->label_ == FieldDescriptor::LABEL_REPEATED) {
    AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
             "Repeated fields can't have default values.");
    return;
  }
  bool ok = true;
  switch (FieldDescriptor::TypeToCppType(result->type())) {
    case FieldDescriptor::CPPTYPE_INT32:
      ok = ParseIntegerDefault(text, &result->default_value_int32_);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      ok = ParseIntegerDefault(text, &result->default_value_int64_);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      ok = ParseIntegerDefault(text, &result->default_value_uint32_);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      ok = ParseIntegerDefault(text, &result->default_value_uint64_);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      ok = ParseDoubleDefault(text, &result->default_value_double_);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double value;
      ok = ParseDoubleDefault(text, &value);
      result->default_value_float_ = io::SafeDoubleToFloat(value);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text == "true") {
        result->default_value_bool_ = true;
      } else if (text == "false") {
        result->default_value_bool_ = false;
      } else {
        AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                 "Boolean default must be true or false.");
      }
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      if (result->type() == FieldDescriptor::TYPE_BYTES) {
        std::string unescaped;
        if (!absl::CUnescape(text, &unescaped)) {
          AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                   "Invalid escaping in default value.");
          unescaped.clear();
        }
        result->default_value_string_ = tables_->AllocateString(unescaped);
      } else {
        result->default_value_string_ = tables_->AllocateString(text);
      }
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      return;  // Resolved in cross-linking.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
               "Messages can't have default values.");
      result->has_default_value_ = false;
      return;
  }
  if (!ok) {
    AddError(result->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
             absl::StrCat("Couldn't parse default value \"", text, "\"."));
  }
}

void DescriptorBuilder::Impl::BuildOneof(const OneofDescriptorKest& proto,
                                         Descriptor* parent,
                                         OneofDescriptor* result,
                                         std::vector<int> path) {
  const std::string full_name = Scoped(parent->full_name(), proto.name());
  result->all_names_ = AllocateNames(proto.name(), full_name);
  ValidateSymbolName(proto.name(), full_name, proto);
  result->containing_type_ = parent;
  result->field_count_ = 0;
  result->fields_ = nullptr;
  path.push_back(OneofDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const OneofDescriptor*>(result)));
}

void DescriptorBuilder::Impl::BuildExtensionRange(
    const DescriptorKest::ExtensionRange& proto, const Descriptor* parent,
    Descriptor::ExtensionRange* result, std::vector<int> path) {
  result->start_ = proto.start();
  result->end_ = proto.end();
  result->containing_type_ = parent;
  if (result->start_ <= 0) {
    AddError(parent->full_name(), proto, ErrorLocation::NUMBER,
             "Extension numbers must be positive integers.");
  }
  if (result->end_ <= result->start_) {
    AddError(parent->full_name(), proto, ErrorLocation::NUMBER,
             "Extension range end number must be greater than start number.");
  }
  path.push_back(DescriptorKest::ExtensionRange::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), parent->full_name(), parent->full_name(),
                      std::move(path), proto, proto.has_options());
}

// ---------------------------------------------------------------------------
// Enums

void DescriptorBuilder::Impl::BuildEnum(const EnumDescriptorKest& proto,
                                        const Descriptor* parent,
                                        EnumDescriptor* result,
                                        std::vector<int> path) {
  const std::string scope =
      parent == nullptr ? file_->package() : parent->full_name();
  const std::string full_name = Scoped(scope, proto.name());
  result->all_names_ = AllocateNames(proto.name(), full_name);
  ValidateSymbolName(proto.name(), full_name, proto);
  result->file_ = file_;
  result->containing_type_ = parent;
  result->visibility_ = static_cast<uint8_t>(proto.visibility());
  result->options_ = DefaultOptions<EnumOptions>();

  if (proto.value_size() == 0) {
    AddError(result->full_name(), proto, ErrorLocation::NAME,
             "Enums must contain at least one value.");
  }
  result->value_count_ = proto.value_size();
  result->values_ =
      tables_->AllocateArray<EnumValueDescriptor>(proto.value_size());
  for (int i = 0; i < proto.value_size(); ++i) {
    std::vector<int> p = path;
    p.push_back(EnumDescriptorKest::kValueFieldNumber);
    p.push_back(i);
    BuildEnumValue(proto.value(i), result, &result->values_[i], std::move(p));
  }
  result->reserved_range_count_ = proto.reserved_range_size();
  result->reserved_ranges_ =
      tables_->AllocateArray<EnumDescriptor::ReservedRange>(
          proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const auto& range = proto.reserved_range(i);
    if (range.end() < range.start()) {
      AddError(result->full_name(), range, ErrorLocation::NUMBER,
               "Reserved range end number must be greater than start number.");
    }
    result->reserved_ranges_[i].start = range.start();
    result->reserved_ranges_[i].end = range.end();
  }
  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ =
      tables_->AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    result->reserved_names_[i] =
        tables_->AllocateString(proto.reserved_name(i));
  }
  {
    std::vector<int> options_path = path;
    options_path.push_back(EnumDescriptorKest::kOptionsFieldNumber);
    result->options_ = AllocateOptions(
        proto.options(), result->full_name(), result->full_name(),
        std::move(options_path), proto, proto.has_options());
  }
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const EnumDescriptor*>(result)));

  int sequential = 0;
  if (result->value_count_ > 0) {
    sequential = 1;
    while (sequential < result->value_count_ &&
           static_cast<int64_t>(result->values_[sequential].number_) ==
               static_cast<int64_t>(result->values_[0].number_) + sequential) {
      ++sequential;
    }
  }
  result->sequential_value_limit_ = sequential;
  CheckEnumRanges(proto, result);
}

void DescriptorBuilder::Impl::CheckEnumRanges(const EnumDescriptorKest& proto,
                                              EnumDescriptor* result) {
  for (int i = 0; i < result->reserved_range_count_; ++i) {
    const auto& a = result->reserved_ranges_[i];
    for (int j = i + 1; j < result->reserved_range_count_; ++j) {
      const auto& b = result->reserved_ranges_[j];
      if (a.end >= b.start && b.end >= a.start) {
        AddError(result->full_name(), proto.reserved_range(i),
                 ErrorLocation::NUMBER,
                 absl::Substitute("Reserved range $0 to $1 overlaps with "
                                  "already-defined range $2 to $3.",
                                  b.start, b.end, a.start, a.end));
      }
    }
  }
  absl::flat_hash_set<std::string> reserved_names;
  for (int i = 0; i < result->reserved_name_count_; ++i) {
    const std::string& reserved = *result->reserved_names_[i];
    if (!reserved_names.insert(reserved).second) {
      AddError(reserved, proto, ErrorLocation::NAME,
               absl::Substitute("Enum value \"$0\" is reserved multiple times.",
                                reserved));
    }
  }
  for (int i = 0; i < result->value_count_; ++i) {
    const EnumValueDescriptor* value = &result->values_[i];
    for (int j = 0; j < result->reserved_range_count_; ++j) {
      const auto& range = result->reserved_ranges_[j];
      if (range.start <= value->number() && value->number() <= range.end) {
        AddError(value->full_name(), proto.reserved_range(j),
                 ErrorLocation::NUMBER,
                 absl::Substitute("Enum value \"$0\" uses reserved number $1.",
                                  value->name(), value->number()));
      }
    }
    if (reserved_names.contains(value->name())) {
      AddError(
          value->full_name(), proto.value(i), ErrorLocation::NAME,
          absl::Substitute("Enum value \"$0\" is reserved.", value->name()));
    }
  }
}

void DescriptorBuilder::Impl::BuildEnumValue(
    const EnumValueDescriptorKest& proto, const EnumDescriptor* parent,
    EnumValueDescriptor* result, std::vector<int> path) {
  // Enum values are siblings of their enum: their full name is in the
  // enum's parent scope.
  const std::string scope(ParentScope(parent->full_name()));
  const std::string full_name = Scoped(scope, proto.name());
  result->all_names_ = AllocateNames(proto.name(), full_name);
  ValidateSymbolName(proto.name(), full_name, proto);
  result->number_ = proto.number();
  result->type_ = parent;
  path.push_back(EnumValueDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());

  // The value is a symbol of the enum's scope (its parent type or the
  // file), and also a child of the enum for lookups within one enum.
  const Symbol symbol(static_cast<const EnumValueDescriptor*>(result));
  const bool added_to_outer_scope =
      AddSymbol(result->full_name(), parent->containing_type(), result->name(),
                proto, symbol);
  const bool added_to_inner_scope =
      file_tables_->AddAliasUnderParent(parent, result->name(), symbol);
  if (added_to_inner_scope && !added_to_outer_scope) {
    const std::string outer_scope =
        parent->containing_type() == nullptr
            ? std::string("the global scope")
            : absl::StrCat("\"", parent->containing_type()->full_name(), "\"");
    AddError(
        result->full_name(), proto, ErrorLocation::NAME,
        absl::StrCat("Note that enum values use C++ scoping rules, "
                     "meaning that enum values are siblings of their "
                     "type, not children of it.  Therefore, \"",
                     result->name(), "\" must be unique within ", outer_scope,
                     ", not just within \"", parent->name(), "\"."));
  }
  file_tables_->AddEnumValueByNumber(result);
}

// ---------------------------------------------------------------------------
// Services

void DescriptorBuilder::Impl::BuildService(const ServiceDescriptorKest& proto,
                                           ServiceDescriptor* result,
                                           std::vector<int> path) {
  const std::string full_name = Scoped(file_->package(), proto.name());
  result->all_names_ = AllocateNames(proto.name(), full_name);
  ValidateSymbolName(proto.name(), full_name, proto);
  result->file_ = file_;
  result->options_ = DefaultOptions<ServiceOptions>();
  result->method_count_ = proto.method_size();
  result->methods_ =
      tables_->AllocateArray<MethodDescriptor>(proto.method_size());
  for (int i = 0; i < proto.method_size(); ++i) {
    std::vector<int> p = path;
    p.push_back(ServiceDescriptorKest::kMethodFieldNumber);
    p.push_back(i);
    BuildMethod(proto.method(i), result, &result->methods_[i], std::move(p));
  }
  path.push_back(ServiceDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());
  AddSymbol(result->full_name(), nullptr, result->name(), proto,
            Symbol(static_cast<const ServiceDescriptor*>(result)));
}

void DescriptorBuilder::Impl::BuildMethod(const MethodDescriptorKest& proto,
                                          const ServiceDescriptor* parent,
                                          MethodDescriptor* result,
                                          std::vector<int> path) {
  const std::string full_name = Scoped(parent->full_name(), proto.name());
  result->all_names_ = AllocateNames(proto.name(), full_name);
  ValidateSymbolName(proto.name(), full_name, proto);
  result->service_ = parent;
  result->client_streaming_ = proto.client_streaming();
  result->server_streaming_ = proto.server_streaming();
  path.push_back(MethodDescriptorKest::kOptionsFieldNumber);
  result->options_ =
      AllocateOptions(proto.options(), full_name, full_name, std::move(path),
                      proto, proto.has_options());
  AddSymbol(result->full_name(), parent, result->name(), proto,
            Symbol(static_cast<const MethodDescriptor*>(result)));
}

// ---------------------------------------------------------------------------
// Cross-linking

void DescriptorBuilder::Impl::CrossLinkMessage(Descriptor* message,
                                               const DescriptorKest& proto) {
  for (int i = 0; i < message->nested_type_count_; ++i) {
    CrossLinkMessage(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->field_count_; ++i) {
    CrossLinkField(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    CrossLinkField(&message->extensions_[i], proto.extension(i));
  }

  // Oneof members must be consecutive; count them.
  for (int i = 0; i < message->field_count_; ++i) {
    const FieldDescriptor* field = &message->fields_[i];
    if (field->containing_oneof_ == nullptr) continue;
    OneofDescriptor* oneof =
        const_cast<OneofDescriptor*>(field->containing_oneof_);
    if (oneof->field_count_ == 0) {
      oneof->fields_ = field;
    } else if (oneof->fields_ + oneof->field_count_ != field) {
      AddError(message->full_name(), proto.field(i), ErrorLocation::TYPE,
               absl::Substitute("Fields in the same oneof must be defined "
                                "consecutively. \"$0\" cannot be defined "
                                "before the completion of the \"$1\" oneof "
                                "definition.",
                                oneof->fields_[oneof->field_count_].name(),
                                oneof->name()));
    }
    ++oneof->field_count_;
  }
  int first_synthetic = -1;
  for (int i = 0; i < message->oneof_decl_count_; ++i) {
    OneofDescriptor* oneof = &message->oneof_decls_[i];
    if (oneof->field_count_ == 0) {
      AddError(oneof->full_name(), proto.oneof_decl(i), ErrorLocation::NAME,
               "Oneof must have at least one field.");
      continue;
    }
    bool synthetic = false;
    for (int j = 0; j < oneof->field_count_; ++j) {
      if (oneof->fields_[j].kest3_optional_) {
        if (oneof->field_count_ != 1) {
          AddError(message->full_name(), proto.oneof_decl(i),
                   ErrorLocation::OTHER,
                   "Fields with kest3_optional set must be a member of a "
                   "one-field oneof");
        }
        synthetic = true;
      }
    }
    if (synthetic) {
      if (first_synthetic == -1) first_synthetic = i;
    } else if (first_synthetic != -1) {
      AddError(message->full_name(), proto.oneof_decl(i), ErrorLocation::OTHER,
               "Synthetic oneofs must be after all other oneofs");
    }
  }
  message->real_oneof_decl_count_ =
      first_synthetic == -1 ? message->oneof_decl_count_ : first_synthetic;
}

void DescriptorBuilder::Impl::CrossLinkField(FieldDescriptor* field,
                                             const FieldDescriptorKest& proto) {
  if (proto.has_extendee()) {
    Symbol extendee = LookupSymbol(
        proto.extendee(), field->full_name(),
        DescriptorPool::PLACEHOLDER_EXTENDABLE_MESSAGE, LOOKUP_ALL);
    if (extendee.IsNull()) {
      AddNotDefinedError(field->full_name(), proto, ErrorLocation::EXTENDEE,
                         proto.extendee());
      return;
    }
    if (extendee.type() != Symbol::MESSAGE) {
      AddError(
          field->full_name(), proto, ErrorLocation::EXTENDEE,
          absl::StrCat("\"", proto.extendee(), "\" is not a message type."));
      return;
    }
    field->containing_type_ = extendee.descriptor();
    if (!field->containing_type_->IsExtensionNumber(field->number())) {
      AddError(field->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute("\"$0\" does not declare $1 as an extension "
                                "number.",
                                field->containing_type()->full_name(),
                                field->number()));
    }
  }

  CrossLinkFieldType(field, proto);

  if (field->containing_oneof_ != nullptr &&
      field->label_ != FieldDescriptor::LABEL_OPTIONAL) {
    AddError(field->full_name(), proto, ErrorLocation::NAME,
             "Fields of oneofs must themselves have label LABEL_OPTIONAL.");
  }

  if (field->containing_type_ == nullptr) return;
  if (!file_tables_->AddFieldByNumber(field)) {
    const FieldDescriptor* other = file_tables_->FindFieldByNumber(
        field->containing_type(), field->number());
    const std::string containing_name = field->containing_type()->full_name();
    if (field->is_extension()) {
      AddError(field->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute("Extension number $0 has already been used in "
                                "\"$1\" by extension \"$2\".",
                                field->number(), containing_name,
                                other == nullptr ? "" : other->full_name()));
    } else {
      const int next = NextFreeFieldNumber(field->containing_type(), {});
      AddError(field->full_name(), proto, ErrorLocation::NUMBER,
               absl::Substitute(
                   "Field number $0 has already been used in \"$1\" by field "
                   "\"$2\". $3.",
                   field->number(), containing_name,
                   other == nullptr ? "" : other->name(),
                   next <= FieldDescriptor::kMaxNumber
                       ? absl::StrCat("Next available field number is ", next)
                       : std::string("There are no available field numbers")));
    }
    return;
  }
  if (field->is_extension() && !tables_->AddExtension(field)) {
    const FieldDescriptor* other =
        tables_->FindExtension(field->containing_type(), field->number());
    AddWarning(
        field->full_name(), proto, ErrorLocation::NUMBER,
        absl::Substitute("Extension number $0 has already been used in "
                         "\"$1\" by extension \"$2\" defined in $3.",
                         field->number(), field->containing_type()->full_name(),
                         other->full_name(), other->file()->name()));
  }
}

void DescriptorBuilder::Impl::CrossLinkFieldType(
    FieldDescriptor* field, const FieldDescriptorKest& proto) {
  if (!proto.has_type_name()) {
    if (field->type_ == FieldDescriptor::TYPE_MESSAGE ||
        field->type_ == FieldDescriptor::TYPE_GROUP ||
        field->type_ == FieldDescriptor::TYPE_ENUM || field->type_ == 0) {
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               "Field with message or enum type missing type_name.");
    }
    return;
  }
  if (field->type_ != 0 && field->type_ != FieldDescriptor::TYPE_MESSAGE &&
      field->type_ != FieldDescriptor::TYPE_GROUP &&
      field->type_ != FieldDescriptor::TYPE_ENUM) {
    AddError(field->full_name(), proto, ErrorLocation::TYPE,
             "Field with primitive type has type_name.");
    return;
  }

  if (pool_->lazily_build_dependencies()) {
    // Stored by name and resolved on first use. Without a declared type the
    // kind of the type is unknown until then; leave it as message, which the
    // lazy resolution corrects.
    field->type_once_ = tables_->AllocateArray<absl::once_flag>(1);
    // Names are resolved relative to the field's scope at first use, so
    // keep them fully qualified when they are not already.
    Symbol found = LookupSymbolNoPlaceholder(proto.type_name(),
                                             field->full_name(), LOOKUP_TYPES,
                                             /*build_it=*/false);
    field->lazy_type_name_ = tables_->AllocateString(
        found.IsNull() ? proto.type_name()
                       : absl::StrCat(".", found.full_name()));
    if (field->type_ == 0) {
      field->type_ = found.enum_descriptor() != nullptr
                         ? FieldDescriptor::TYPE_ENUM
                         : FieldDescriptor::TYPE_MESSAGE;
    }
    if (proto.has_default_value() &&
        field->type_ == FieldDescriptor::TYPE_ENUM) {
      field->lazy_default_value_enum_name_ =
          tables_->AllocateString(proto.default_value());
    }
    return;
  }

  const bool expecting_enum = field->type_ == FieldDescriptor::TYPE_ENUM;
  Symbol type =
      LookupSymbol(proto.type_name(), field->full_name(),
                   expecting_enum ? DescriptorPool::PLACEHOLDER_ENUM
                                  : DescriptorPool::PLACEHOLDER_MESSAGE,
                   LOOKUP_TYPES);
  if (type.IsNull()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool weak = field->options().weak();
#pragma GCC diagnostic pop
    if (weak) {
      type = FindSymbolNotEnforcingDeps("orvane.kestrium.Empty");
    }
    if (type.IsNull()) {
      AddNotDefinedError(field->full_name(), proto, ErrorLocation::TYPE,
                         proto.type_name());
      return;
    }
  }
  if (field->type_ == 0) {
    if (type.type() == Symbol::MESSAGE) {
      field->type_ = FieldDescriptor::TYPE_MESSAGE;
    } else if (type.type() == Symbol::ENUM) {
      field->type_ = FieldDescriptor::TYPE_ENUM;
    } else {
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               absl::StrCat("\"", proto.type_name(), "\" is not a type."));
      return;
    }
  }
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    field->message_type_ = type.descriptor();
    if (field->message_type_ == nullptr) {
      AddError(
          field->full_name(), proto, ErrorLocation::TYPE,
          absl::StrCat("\"", proto.type_name(), "\" is not a message type."));
      return;
    }
    if (field->has_default_value_) {
      AddError(field->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
               "Messages can't have default values.");
    }
  } else {
    field->enum_type_ = type.enum_descriptor();
    if (field->enum_type_ == nullptr) {
      AddError(
          field->full_name(), proto, ErrorLocation::TYPE,
          absl::StrCat("\"", proto.type_name(), "\" is not an enum type."));
      return;
    }
    if (field->enum_type_->is_placeholder()) {
      // A placeholder has one value; take it.
      field->default_value_enum_ = field->enum_type_->value(0);
      field->has_default_value_ = false;
    } else if (field->has_default_value_) {
      const std::string& text = proto.default_value();
      if (!IsIdentifier(text) || text.empty()) {
        AddError(field->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                 "Default value for an enum field must be an identifier.");
      } else {
        const EnumValueDescriptor* value =
            field->enum_type_->FindValueByName(text);
        if (value == nullptr) {
          AddError(field->full_name(), proto, ErrorLocation::DEFAULT_VALUE,
                   absl::StrCat("Enum type \"", field->enum_type_->full_name(),
                                "\" has no value named \"", text, "\"."));
        }
        field->default_value_enum_ = value;
      }
    } else if (field->enum_type_->value_count() > 0) {
      field->default_value_enum_ = field->enum_type_->value(0);
    } else {
      field->default_value_enum_ = nullptr;
    }
  }
}

void DescriptorBuilder::Impl::CrossLinkMethod(
    MethodDescriptor* method, const MethodDescriptorKest& proto) {
  if (pool_->lazily_build_dependencies()) {
    method->input_type_.SetLazy(tables_->AllocateString(proto.input_type()),
                                tables_->AllocateArray<absl::once_flag>(1));
    method->output_type_.SetLazy(tables_->AllocateString(proto.output_type()),
                                 tables_->AllocateArray<absl::once_flag>(1));
    return;
  }
  struct Side {
    const std::string& name;
    internal::LazyDescriptor* target;
    ErrorLocation location;
  };
  const Side sides[] = {
      {proto.input_type(), &method->input_type_, ErrorLocation::INPUT_TYPE},
      {proto.output_type(), &method->output_type_, ErrorLocation::OUTPUT_TYPE},
  };
  for (const Side& side : sides) {
    Symbol type = LookupSymbol(side.name, method->full_name(),
                               DescriptorPool::PLACEHOLDER_MESSAGE, LOOKUP_ALL);
    if (type.IsNull()) {
      AddNotDefinedError(method->full_name(), proto, side.location, side.name);
    } else if (type.type() != Symbol::MESSAGE) {
      AddError(method->full_name(), proto, side.location,
               absl::StrCat("\"", side.name, "\" is not a message type."));
    } else {
      side.target->Set(type.descriptor());
    }
  }
}

int DescriptorBuilder::Impl::NextFreeFieldNumber(
    const Descriptor* message, const std::vector<int>& taken_extra) {
  // Candidates are tried in order; the set of numbers that are taken is
  // small (the message's fields), ranges are checked directly.
  absl::flat_hash_set<int> taken(taken_extra.begin(), taken_extra.end());
  for (int i = 0; i < message->field_count_; ++i) {
    taken.insert(message->fields_[i].number_);
  }
  int64_t candidate = 1;
  while (candidate <= FieldDescriptor::kMaxNumber) {
    const int n = static_cast<int>(candidate);
    if (taken.contains(n)) {
      ++candidate;
      continue;
    }
    bool moved = false;
    for (int i = 0; i < message->extension_range_count_; ++i) {
      const auto& r = message->extension_ranges_[i];
      if (r.start_ <= n && n < r.end_) {
        candidate = r.end_;
        moved = true;
      }
    }
    for (int i = 0; i < message->reserved_range_count_; ++i) {
      const auto& r = message->reserved_ranges_[i];
      if (r.start <= n && n < r.end) {
        candidate = r.end;
        moved = true;
      }
    }
    if (!moved) return n;
  }
  return FieldDescriptor::kMaxNumber + 1;
}

void DescriptorBuilder::Impl::SuggestFieldNumbers() {
  for (const auto& entry : suggestions_) {
    const Descriptor* message = entry.first;
    std::vector<int> taken;
    for (int i = 0; i < message->extension_count_; ++i) {
      taken.push_back(message->extensions_[i].number_);
    }
    for (int n = FieldDescriptor::kFirstReservedNumber;
         n <= FieldDescriptor::kLastReservedNumber; ++n) {
      taken.push_back(n);
    }
    std::vector<int> suggested;
    const int wanted = std::min(entry.second, 3);
    while (static_cast<int>(suggested.size()) < wanted) {
      const int next = NextFreeFieldNumber(message, taken);
      if (next > FieldDescriptor::kMaxNumber) break;
      suggested.push_back(next);
      taken.push_back(next);
    }
    AddError(message->full_name(), DescriptorKest::default_instance(),
             ErrorLocation::NUMBER,
             absl::StrCat("Suggested field numbers for ", message->full_name(),
                          ": ", absl::StrJoin(suggested, ", ")));
  }
}

// ---------------------------------------------------------------------------
// Features

template <typename DescriptorT, typename OptionsT>
void DescriptorBuilder::Impl::ResolveFeatures(DescriptorT* descriptor,
                                              const OptionsT* options,
                                              const FeatureSet* parent,
                                              const MessageLite& proto,
                                              absl::string_view element_name,
                                              bool is_file, FeatureSet extra) {
  // The declared features leave the options message for the descriptor.
  FeatureSet declared;
  if (options != nullptr && options->has_features()) {
    OptionsT* mutable_options = const_cast<OptionsT*>(options);
    declared = mutable_options->features();
    mutable_options->clear_features();
    if (file_->edition_ < EDITION_2023) {
      AddError(element_name, proto,
               is_file ? ErrorLocation::EDITIONS : ErrorLocation::NAME,
               "Features are only valid under editions.");
    }
  }
  // What the schema wrote is the element's declared set; features inferred
  // from legacy syntax take part in merging only.
  const bool has_declared = declared.ByteSizeLong() > 0;
  descriptor->proto_features_ = tables_->InternFeatureSet(FeatureSet(declared));
  declared.MergeFrom(extra);
  if (declared.ByteSizeLong() == 0 && !is_file) {
    descriptor->merged_features_ = parent;
    return;
  }
  static const FeatureSet kEmpty;
  absl::StatusOr<FeatureSet> merged = feature_resolver_->MergeFeatures(
      parent == nullptr ? kEmpty : *parent, declared);
  if (!merged.ok()) {
    AddError(element_name, proto,
             is_file ? ErrorLocation::EDITIONS : ErrorLocation::NAME,
             merged.status().message());
    descriptor->merged_features_ = parent == nullptr ? &kEmpty : parent;
    return;
  }
  descriptor->merged_features_ = tables_->InternFeatureSet(*std::move(merged));
  if (has_declared) {
    validations_.emplace_back(tables_->AllocateString(element_name),
                              descriptor->proto_features_);
  }
}

void DescriptorBuilder::Impl::ResolveMessageFeatures(
    Descriptor* message, const DescriptorKest& proto) {
  const FeatureSet* parent = message->containing_type_ == nullptr
                                 ? file_->merged_features_
                                 : message->containing_type_->merged_features_;
  ResolveFeatures(message, message->options_, parent, proto,
                  message->full_name(), false);
  const FeatureSet* features = message->merged_features_;
  for (int i = 0; i < message->oneof_decl_count_; ++i) {
    OneofDescriptor* oneof = &message->oneof_decls_[i];
    ResolveFeatures(oneof, oneof->options_, features, proto.oneof_decl(i),
                    oneof->full_name(), false);
  }
  for (int i = 0; i < message->nested_type_count_; ++i) {
    ResolveMessageFeatures(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    ResolveEnumFeatures(&message->enum_types_[i], proto.enum_type(i), features);
  }
  for (int i = 0; i < message->extension_range_count_; ++i) {
    Descriptor::ExtensionRange* range = &message->extension_ranges_[i];
    ResolveFeatures(range, range->options_, features, proto.extension_range(i),
                    message->full_name(), false);
  }
  for (int i = 0; i < message->field_count_; ++i) {
    FieldDescriptor* field = &message->fields_[i];
    const FeatureSet* field_parent =
        field->containing_oneof_ != nullptr
            ? field->containing_oneof_->merged_features_
            : features;
    ResolveFieldFeatures(field, proto.field(i), field_parent);
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    ResolveFieldFeatures(&message->extensions_[i], proto.extension(i),
                         features);
  }
}

void DescriptorBuilder::Impl::ResolveEnumFeatures(
    EnumDescriptor* e, const EnumDescriptorKest& proto,
    const FeatureSet* parent) {
  ResolveFeatures(e, e->options_, parent, proto, e->full_name(), false);
  for (int i = 0; i < e->value_count_; ++i) {
    EnumValueDescriptor* value = &e->values_[i];
    ResolveFeatures(value, value->options_, e->merged_features_, proto.value(i),
                    value->full_name(), false);
  }
}

void DescriptorBuilder::Impl::ResolveFieldFeatures(
    FieldDescriptor* field, const FieldDescriptorKest& proto,
    const FeatureSet* parent) {
  // Legacy files express some features through labels, types and options.
  FeatureSet inferred;
  const FieldOptions& options = *field->options_;
  if (file_->edition_ == EDITION_KEST2 || file_->edition_ == EDITION_KEST3) {
    if (field->label_ == FieldDescriptor::LABEL_REQUIRED) {
      inferred.set_field_presence(FeatureSet::LEGACY_REQUIRED);
    }
    if (field->type_ == FieldDescriptor::TYPE_GROUP) {
      inferred.set_message_encoding(FeatureSet::DELIMITED);
    }
    if (options.has_packed()) {
      if (options.packed()) {
        inferred.set_repeated_field_encoding(FeatureSet::PACKED);
      } else if (file_->edition_ == EDITION_KEST3) {
        inferred.set_repeated_field_encoding(FeatureSet::EXPANDED);
      }
    }
  }
  if (options.has_ctype() && options.ctype() == FieldOptions::CORD &&
      !(options.has_features() &&
        options.features().GetExtension(ks::cpp).has_string_type())) {
    inferred.MutableExtension(ks::cpp)->set_string_type(ks::CppFeatures::CORD);
  }
  ResolveFeatures(field, field->options_, parent, proto, field->full_name(),
                  false, std::move(inferred));
}

void DescriptorBuilder::Impl::PostProcessField(
    FieldDescriptor* field, const FieldDescriptorKest& /*proto*/) {
  const FeatureSet& features = *field->merged_features_;
  if (features.field_presence() == FeatureSet::LEGACY_REQUIRED &&
      field->label_ == FieldDescriptor::LABEL_OPTIONAL) {
    field->label_ = FieldDescriptor::LABEL_REQUIRED;
  }
  if (field->type_ == FieldDescriptor::TYPE_MESSAGE &&
      features.message_encoding() == FeatureSet::DELIMITED &&
      field->message_type_ != nullptr &&
      !field->message_type_->options().map_entry() &&
      !(field->containing_type_ != nullptr &&
        field->containing_type_->options().map_entry())) {
    field->type_ = FieldDescriptor::TYPE_GROUP;
  }
  if (field->type_ == FieldDescriptor::TYPE_STRING ||
      field->type_ == FieldDescriptor::TYPE_BYTES) {
    field->cpp_string_type_ =
        static_cast<uint8_t>(field->CalculateCppStringType());
  }
  if (field->options_->has_ctype()) {
    field->legacy_ctype_ = field->options_->ctype();
    const_cast<FieldOptions*>(field->options_)->clear_ctype();
  }
}

void DescriptorBuilder::Impl::PostProcessMessage(Descriptor* message,
                                                 const DescriptorKest& proto) {
  // Needs the interpreted options and the resolved JSON format.
  CheckJsonNames(proto, message);
  for (int i = 0; i < message->nested_type_count_; ++i) {
    PostProcessMessage(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->field_count_; ++i) {
    PostProcessField(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    PostProcessField(&message->extensions_[i], proto.extension(i));
  }
}

// ---------------------------------------------------------------------------
// Validation of the finished file against its syntax or edition

void DescriptorBuilder::Impl::ValidateFile(const FileDescriptorKest& proto) {
  const Edition edition = file_->edition_;
  if (edition >= EDITION_2023) {
    if (file_->merged_features_->field_presence() ==
        FeatureSet::LEGACY_REQUIRED) {
      AddError(proto.name(), proto, ErrorLocation::EDITIONS,
               "Required presence can't be specified by default.");
    }
    if (file_->options_->has_java_string_check_utf8()) {
      AddError(proto.name(), proto, ErrorLocation::EDITIONS,
               "File option java_string_check_utf8 is not allowed under "
               "editions. Use the (ks.java).utf8_validation feature to control "
               "this behavior.");
    }
  }
  if (!IsLite(file_)) {
    for (int i = 0; i < file_->dependency_count(); ++i) {
      if (IsLite(file_->dependency(i))) {
        AddError(file_->dependency(i)->name(), proto, ErrorLocation::IMPORT,
                 absl::StrCat("Files that do not use optimize_for = "
                              "LITE_RUNTIME cannot import files which do use "
                              "this option.  This file is not lite, but it "
                              "imports \"",
                              file_->dependency(i)->name(), "\" which is."));
        break;
      }
    }
  }
  if (edition <= EDITION_2023 && proto.option_dependency_size() > 0) {
    AddError("option", proto, ErrorLocation::IMPORT,
             "option imports are not supported before edition 2024.");
  }
  if (edition >= EDITION_2024 && file_->options_->has_java_multiple_files()) {
    AddError(proto.name(), proto, ErrorLocation::OPTION_NAME,
             "The file option `java_multiple_files` is not supported in "
             "editions 2024 and above, which defaults to the feature value of "
             "`nest_in_file_class = NO` (equivalent to `java_multiple_files = "
             "true`).");
  }
  if (edition >= EDITION_2024 && proto.weak_dependency_size() > 0) {
    AddError("weak", proto, ErrorLocation::IMPORT,
             "weak imports are not allowed under edition 2024 and beyond.");
  }
  for (int i = 0; i < file_->message_type_count_; ++i) {
    ValidateMessage(&file_->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < file_->enum_type_count_; ++i) {
    ValidateEnum(&file_->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < file_->extension_count_; ++i) {
    ValidateField(&file_->extensions_[i], proto.extension(i));
  }
  for (int i = 0; i < file_->service_count(); ++i) {
    ValidateService(file_->service(i), proto.service(i));
  }
}

void DescriptorBuilder::Impl::ValidateMessage(const Descriptor* message,
                                              const DescriptorKest& proto) {
  const int max_extension = message->options().message_set_wire_format()
                                ? std::numeric_limits<int32_t>::max()
                                : FieldDescriptor::kMaxNumber;
  for (int i = 0; i < message->extension_range_count_; ++i) {
    const auto& range = message->extension_ranges_[i];
    if (static_cast<int64_t>(range.end_) >
        static_cast<int64_t>(max_extension) + 1) {
      AddError(message->full_name(), proto.extension_range(i),
               ErrorLocation::NUMBER,
               absl::Substitute("Extension numbers cannot be greater than $0.",
                                max_extension));
    }
  }
  ValidateExtensionRangeDeclarations(message, proto);
  if (file_->edition_ == EDITION_KEST3) {
    if (message->extension_range_count_ > 0) {
      AddError(message->full_name(), proto.extension_range(0),
               ErrorLocation::NUMBER,
               "Extension ranges are not allowed in kest3.");
    }
    if (message->options().message_set_wire_format()) {
      AddError(message->full_name(), proto, ErrorLocation::NAME,
               "MessageSet is not supported in kest3.");
    }
  }
  for (int i = 0; i < message->nested_type_count_; ++i) {
    ValidateMessage(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    ValidateEnum(&message->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < message->field_count_; ++i) {
    ValidateField(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    ValidateField(&message->extensions_[i], proto.extension(i));
  }
}

void DescriptorBuilder::Impl::ValidateField(const FieldDescriptor* field,
                                            const FieldDescriptorKest& proto) {
  const std::string& name = field->full_name();
  const FieldOptions& options = field->options();
  const FeatureSet& declared = *field->proto_features_;
  const FeatureSet& merged = *field->merged_features_;
  const bool is_message = field->type_ == FieldDescriptor::TYPE_MESSAGE ||
                          field->type_ == FieldDescriptor::TYPE_GROUP;
  const bool is_primitive = field->type_ != FieldDescriptor::TYPE_STRING &&
                            field->type_ != FieldDescriptor::TYPE_BYTES &&
                            !is_message;

  if (file_->edition_ == EDITION_KEST3) {
    if (field->is_extension_) {
      if (!IsOptionMessage(field->containing_type()->full_name())) {
        AddError(name, proto, ErrorLocation::EXTENDEE,
                 "Extensions in kest3 are only allowed for defining options.");
      }
    }
    if (field->label_ == FieldDescriptor::LABEL_REQUIRED) {
      AddError(name, proto, ErrorLocation::TYPE,
               "Required fields are not allowed in kest3.");
    }
    if (field->has_default_value_) {
      AddError(name, proto, ErrorLocation::DEFAULT_VALUE,
               "Explicit default values are not allowed in kest3.");
    }
    if (field->type_ == FieldDescriptor::TYPE_ENUM &&
        field->enum_type_ != nullptr && field->enum_type_->is_closed() &&
        field->containing_type_ != nullptr) {
      AddError(name, proto, ErrorLocation::TYPE,
               absl::StrCat("Enum type \"", field->enum_type_->full_name(),
                            "\" is not an open enum, but is used in \"",
                            field->containing_type_->full_name(),
                            "\" which is a kest3 message type."));
    }
    if (field->type_ == FieldDescriptor::TYPE_GROUP) {
      AddError(name, proto, ErrorLocation::TYPE,
               "Groups are not supported in kest3 syntax.");
    }
  }

  if (file_->edition_ >= EDITION_2023) {
    if (proto.label() == FieldDescriptorKest::LABEL_REQUIRED) {
      AddError(name, proto, ErrorLocation::NAME,
               "Required label is not allowed under editions.  Use the feature "
               "field_presence = LEGACY_REQUIRED to control this behavior.");
    }
    if (proto.type() == FieldDescriptorKest::TYPE_GROUP) {
      AddError(name, proto, ErrorLocation::NAME,
               "Group types are not allowed under editions.  Use the feature "
               "message_encoding = DELIMITED to control this behavior.");
    }
    if (options.has_packed()) {
      AddError(name, proto, ErrorLocation::NAME,
               "Field option packed is not allowed under editions.  Use the "
               "repeated_field_encoding feature to control this behavior.");
    }
    const bool implicit = !field->is_repeated() &&
                          field->containing_oneof_ == nullptr &&
                          !field->is_extension_ && !is_message &&
                          merged.field_presence() == FeatureSet::IMPLICIT;
    if (implicit && field->has_default_value_) {
      AddError(name, proto, ErrorLocation::NAME,
               "Implicit presence fields can't specify defaults.");
    }
    if (implicit && field->type_ == FieldDescriptor::TYPE_ENUM &&
        field->enum_type_ != nullptr && field->enum_type_->is_closed()) {
      AddError(name, proto, ErrorLocation::NAME,
               "Implicit presence enum fields must always be open.");
    }
    if (field->is_extension_ &&
        merged.field_presence() == FeatureSet::LEGACY_REQUIRED) {
      AddError(name, proto, ErrorLocation::NAME,
               "Extensions can't be required.");
    }
    const bool in_map_entry = field->containing_type_ != nullptr &&
                              field->containing_type_->options().map_entry();
    if (!in_map_entry) {
      if (declared.has_field_presence()) {
        if (field->containing_oneof_ != nullptr) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Oneof fields can't specify field presence.");
        } else if (field->is_repeated()) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Repeated fields can't specify field presence.");
        } else if (field->is_extension_ &&
                   declared.field_presence() != FeatureSet::LEGACY_REQUIRED) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Extensions can't specify field presence.");
        } else if (is_message &&
                   declared.field_presence() == FeatureSet::IMPLICIT) {
          AddError(name, proto, ErrorLocation::NAME,
                   "Message fields can't specify implicit presence.");
        }
      }
      if (!field->is_repeated() && declared.has_repeated_field_encoding()) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only repeated fields can specify repeated field encoding.");
      }
      if (field->type_ != FieldDescriptor::TYPE_STRING && !field->is_map() &&
          declared.has_utf8_validation()) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only string fields can specify utf8 validation.");
      }
      if ((!field->is_repeated() || !is_primitive) &&
          declared.repeated_field_encoding() == FeatureSet::PACKED) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only repeated primitive fields can specify PACKED repeated "
                 "field encoding.");
      }
      if ((!is_message || (field->message_type_ != nullptr &&
                           field->message_type_->options().map_entry())) &&
          declared.has_message_encoding()) {
        AddError(name, proto, ErrorLocation::NAME,
                 "Only message fields can specify message encoding.");
      }
    }
  }
  if (file_->edition_ >= EDITION_2024 && field->has_legacy_kest_ctype()) {
    AddError(name, proto, ErrorLocation::TYPE,
             "ctype option is not allowed under edition 2024 and beyond. Use "
             "the feature string_type = VIEW|CORD|STRING|... instead.");
  }
  if ((options.lazy() || options.unverified_lazy()) &&
      field->type_ != FieldDescriptor::TYPE_MESSAGE) {
    AddError(name, proto, ErrorLocation::TYPE,
             "[lazy = true] can only be specified for submessage fields.");
  }
  if (options.has_packed() && options.packed() &&
      (!field->is_repeated() || !is_primitive)) {
    AddError(name, proto, ErrorLocation::TYPE,
             "[packed = true] can only be specified for repeated primitive "
             "fields.");
  }
  if (field->is_extension_ && IsLite(file_) &&
      field->containing_type_ != nullptr &&
      !IsLite(field->containing_type_->file())) {
    AddError(name, proto, ErrorLocation::EXTENDEE,
             "Extensions to non-lite types can only be declared in non-lite "
             "files.  Note that you cannot extend a non-lite type to contain "
             "a lite type, but the reverse is allowed.");
  }
  if (field->type_ == FieldDescriptor::TYPE_MESSAGE &&
      field->message_type_ != nullptr &&
      field->message_type_->options().map_entry()) {
    ValidateMapEntry(field, proto);
  }
  if (options.has_jstype()) {
    const int t = field->type_;
    const bool is64 = t == FieldDescriptor::TYPE_INT64 ||
                      t == FieldDescriptor::TYPE_UINT64 ||
                      t == FieldDescriptor::TYPE_FIXED64 ||
                      t == FieldDescriptor::TYPE_SFIXED64 ||
                      t == FieldDescriptor::TYPE_SINT64;
    if (!is64 && options.jstype() != FieldOptions::JS_NORMAL) {
      AddError(name, proto, ErrorLocation::TYPE,
               "jstype is only allowed on int64, uint64, sint64, fixed64 or "
               "sfixed64 fields.");
    } else if (is64 && options.jstype() >= 3) {
      AddError(name, proto, ErrorLocation::TYPE,
               absl::StrCat("Illegal jstype for int64, uint64, sint64, "
                            "fixed64 or sfixed64 field: ",
                            static_cast<int>(options.jstype())));
    }
  }
  if (field->is_extension_ && field->has_json_name_ &&
      field->json_name() != ToJsonName(field->name())) {
    AddError(name, proto, ErrorLocation::OPTION_NAME,
             "option json_name is not allowed on extension fields.");
  }
  if (field->has_json_name_ &&
      field->json_name().find('\0') != std::string::npos) {
    AddError(name, proto, ErrorLocation::OPTION_NAME,
             "json_name cannot have embedded null characters.");
  }
  if (field->containing_type_ != nullptr &&
      field->containing_type_->options().message_set_wire_format()) {
    if (!field->is_extension_) {
      AddError(name, proto, ErrorLocation::NAME,
               "MessageSets cannot have fields, only extensions.");
    } else if (field->is_repeated() ||
               field->label_ == FieldDescriptor::LABEL_REQUIRED ||
               field->type_ != FieldDescriptor::TYPE_MESSAGE) {
      AddError(name, proto, ErrorLocation::TYPE,
               "Extensions of MessageSets must be optional messages.");
    }
  }
  if (field->is_extension_ && field->containing_type_ != nullptr &&
      !IsOptionMessage(field->containing_type_->full_name()) &&
      pool_->ShouldEnforceExtensionDeclaration(field)) {
    ValidateExtensionDeclaration(field, proto);
  }
}

void DescriptorBuilder::Impl::ValidateMapEntry(
    const FieldDescriptor* field, const FieldDescriptorKest& proto) {
  const Descriptor* entry = field->message_type_;
  const Descriptor* scope =
      field->is_extension_ ? field->extension_scope() : field->containing_type_;
  bool well_formed = field->is_repeated() && entry->extension_count() == 0 &&
                     entry->extension_range_count() == 0 &&
                     entry->nested_type_count() == 0 &&
                     entry->enum_type_count() == 0 &&
                     entry->field_count() == 2 &&
                     entry->name() == internal::MapEntryName(field->name()) &&
                     entry->containing_type() == scope && scope != nullptr;
  const FieldDescriptor* key = well_formed ? entry->field(0) : nullptr;
  const FieldDescriptor* value = well_formed ? entry->field(1) : nullptr;
  if (well_formed) {
    well_formed = key->label() == FieldDescriptor::LABEL_OPTIONAL &&
                  key->name() == "key" && key->number() == 1 &&
                  value->label() == FieldDescriptor::LABEL_OPTIONAL &&
                  value->name() == "value" && value->number() == 2;
  }
  if (!well_formed) {
    AddError(field->full_name(), proto, ErrorLocation::TYPE,
             "map_entry should not be set explicitly. Use map<KeyType, "
             "ValueType> instead.");
    return;
  }
  switch (key->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_BYTES:
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               "Key in map fields cannot be float/double, bytes or message "
               "types.");
      break;
    case FieldDescriptor::TYPE_ENUM:
      AddError(field->full_name(), proto, ErrorLocation::TYPE,
               "Key in map fields cannot be enum types.");
      break;
    default:
      break;
  }
  if (value->type() == FieldDescriptor::TYPE_ENUM &&
      value->enum_type() != nullptr && value->enum_type()->value_count() > 0 &&
      value->enum_type()->value(0)->number() != 0) {
    AddError(field->full_name(), proto, ErrorLocation::TYPE,
             "Enum value in map must define 0 as the first value.");
  }
}

void DescriptorBuilder::Impl::ValidateExtensionDeclaration(
    const FieldDescriptor* field, const FieldDescriptorKest& proto) {
  const Descriptor* extendee = field->containing_type_;
  const Descriptor::ExtensionRange* range = nullptr;
  for (int i = 0; i < extendee->extension_range_count(); ++i) {
    const Descriptor::ExtensionRange* r = extendee->extension_range(i);
    if (r->start_number() <= field->number() &&
        field->number() < r->end_number()) {
      range = r;
      break;
    }
  }
  if (range == nullptr ||
      &range->options() == DefaultOptions<ExtensionRangeOptions>()) {
    return;
  }
  const ExtensionRangeOptions& options = range->options();
  const std::string& name = field->full_name();
  for (const auto& declaration : options.declaration()) {
    if (declaration.number() != field->number()) continue;
    if (declaration.reserved()) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("Cannot use number $0 for extension field $1, "
                                "as it is reserved in the extension "
                                "declarations for message $2.",
                                field->number(), name, extendee->full_name()));
      return;
    }
    const std::string expected_name = absl::StrCat(".", name);
    if (declaration.has_full_name() &&
        declaration.full_name() != expected_name) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("\"$0\" extension field $1 is expected to "
                                "have field name \"$2\", not \"$3\".",
                                extendee->full_name(), field->number(),
                                declaration.full_name(), expected_name));
    }
    std::string type_name;
    if (field->type_ == FieldDescriptor::TYPE_MESSAGE ||
        field->type_ == FieldDescriptor::TYPE_GROUP) {
      type_name = field->message_type_ != nullptr
                      ? absl::StrCat(".", field->message_type_->full_name())
                      : std::string();
    } else if (field->type_ == FieldDescriptor::TYPE_ENUM) {
      type_name = field->enum_type_ != nullptr
                      ? absl::StrCat(".", field->enum_type_->full_name())
                      : std::string();
    } else {
      type_name = FieldDescriptor::TypeName(field->type());
    }
    if (declaration.has_type() && declaration.type() != type_name) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("\"$0\" extension field $1 is expected to "
                                "be type \"$2\", not \"$3\".",
                                extendee->full_name(), field->number(),
                                declaration.type(), type_name));
    }
    if (declaration.repeated() != field->is_repeated()) {
      AddError(name, proto, ErrorLocation::EXTENDEE,
               absl::Substitute("\"$0\" extension field $1 is expected to "
                                "be $2.",
                                extendee->full_name(), field->number(),
                                declaration.repeated() ? "repeated"
                                                       : "optional"));
    }
    return;
  }
  if (options.verification() == ExtensionRangeOptions::DECLARATION ||
      options.declaration_size() > 0) {
    AddError(name, proto, ErrorLocation::EXTENDEE,
             absl::Substitute(
                 "Missing extension declaration for field $0 with number $1 "
                 "in extendee message $2. An extension range must declare for "
                 "all extension fields if its verification state is "
                 "DECLARATION or there's any declaration in the range "
                 "already. Otherwise, consider splitting up the range.",
                 name, field->number(), extendee->full_name()));
  }
}

void DescriptorBuilder::Impl::ValidateExtensionRangeDeclarations(
    const Descriptor* message, const DescriptorKest& proto) {
  absl::flat_hash_set<int> numbers;
  absl::flat_hash_set<std::string> full_names;
  for (int i = 0; i < message->extension_range_count(); ++i) {
    const Descriptor::ExtensionRange* range = message->extension_range(i);
    const ExtensionRangeOptions& options = range->options();
    const DescriptorKest::ExtensionRange& range_proto =
        proto.extension_range(i);
    if (options.declaration_size() == 0) continue;
    if (options.has_verification() &&
        options.verification() == ExtensionRangeOptions::UNVERIFIED) {
      AddError(message->full_name(), range_proto, ErrorLocation::EXTENDEE,
               "Cannot mark the extension range as UNVERIFIED when it has "
               "extension(s) declared.");
      continue;
    }
    for (int d = 0; d < options.declaration_size(); ++d) {
      const auto& declaration = options.declaration(d);
      if (declaration.number() < range->start_number() ||
          declaration.number() >= range->end_number()) {
        AddError(message->full_name(), range_proto, ErrorLocation::NUMBER,
                 absl::Substitute("Extension declaration number $0 is not in "
                                  "the extension range.",
                                  declaration.number()));
      }
      if (!numbers.insert(declaration.number()).second) {
        AddError(message->full_name(), range_proto, ErrorLocation::NUMBER,
                 absl::Substitute("Extension declaration number $0 is "
                                  "declared multiple times.",
                                  declaration.number()));
      }
      if (declaration.has_full_name() && declaration.has_type()) {
        const std::string& full_name = declaration.full_name();
        if (!full_names.insert(full_name).second) {
          AddError(full_name, range_proto, ErrorLocation::NAME,
                   absl::Substitute("Extension field name \"$0\" is declared "
                                    "multiple times.",
                                    full_name));
        }
        // Checks a fully qualified name as declared, leading dot included.
        auto check_qualified = [&](const std::string& written) {
          absl::string_view rest = written;
          if (!absl::ConsumePrefix(&rest, ".")) {
            AddError(full_name, range_proto, ErrorLocation::NAME,
                     absl::StrCat("\"", written,
                                  "\" must have a leading dot to indicate "
                                  "the fully-qualified scope."));
          } else if (!IsQualifiedName(rest)) {
            AddError(full_name, range_proto, ErrorLocation::NAME,
                     absl::StrCat("\"", written,
                                  "\" contains invalid identifiers."));
          }
        };
        check_qualified(full_name);
        if (!IsScalarTypeName(declaration.type())) {
          check_qualified(declaration.type());
        }
      } else if (declaration.has_full_name() != declaration.has_type() ||
                 !declaration.reserved()) {
        AddError(message->full_name(), range_proto, ErrorLocation::EXTENDEE,
                 absl::StrCat("Extension declaration #", d,
                              " should have both \"full_name\" and "
                              "\"type\" set."));
      }
    }
  }
}

void DescriptorBuilder::Impl::CheckNameStyle(
    const FeatureSet& features, absl::string_view kind, absl::string_view name,
    absl::string_view element_name, const MessageLite& proto,
    const char* (*violation)(absl::string_view)) {
  if (features.enforce_naming_style() != FeatureSet::STYLE2024) return;
  const char* reason = violation(name);
  if (reason == nullptr) return;
  AddError(element_name, proto, ErrorLocation::NAME,
           absl::StrCat(kind, " name ", name, " ", reason,
                        " (feature.enforce_naming_style = STYLE_LEGACY can be "
                        "used to opt out of this check)"));
}

void DescriptorBuilder::Impl::CheckNamingStyle(
    const FileDescriptorKest& proto) {
  if (!file_->package().empty()) {
    CheckNameStyle(*file_->merged_features_, "Package", file_->package(),
                   file_->package(), proto, LowerSnakeCaseViolation);
  }
  for (int i = 0; i < file_->message_type_count_; ++i) {
    CheckMessageNamingStyle(&file_->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < file_->enum_type_count_; ++i) {
    CheckEnumNamingStyle(&file_->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < file_->extension_count_; ++i) {
    const FieldDescriptor* field = &file_->extensions_[i];
    CheckNameStyle(*field->merged_features_, "Field", field->name(),
                   field->full_name(), proto.extension(i),
                   LowerSnakeCaseViolation);
  }
  for (int i = 0; i < file_->service_count(); ++i) {
    const ServiceDescriptor* service = file_->service(i);
    CheckNameStyle(*service->merged_features_, "Service", service->name(),
                   service->full_name(), proto.service(i), TitleCaseViolation);
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      CheckNameStyle(*method->merged_features_, "Method", method->name(),
                     method->full_name(), proto.service(i).method(m),
                     TitleCaseViolation);
    }
  }
}

void DescriptorBuilder::Impl::CheckMessageNamingStyle(
    const Descriptor* message, const DescriptorKest& proto) {
  CheckNameStyle(*message->merged_features_, "Message", message->name(),
                 message->full_name(), proto, TitleCaseViolation);
  for (int i = 0; i < message->field_count_; ++i) {
    const FieldDescriptor* field = &message->fields_[i];
    CheckNameStyle(*field->merged_features_, "Field", field->name(),
                   field->full_name(), proto.field(i), LowerSnakeCaseViolation);
  }
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    const OneofDescriptor* oneof = message->oneof_decl(i);
    // Synthetic oneofs are named by the schema parser, not by the author.
    if (oneof->is_synthetic()) continue;
    CheckNameStyle(*oneof->merged_features_, "Oneof", oneof->name(),
                   oneof->full_name(), proto.oneof_decl(i),
                   LowerSnakeCaseViolation);
  }
  for (int i = 0; i < message->nested_type_count_; ++i) {
    CheckMessageNamingStyle(&message->nested_types_[i], proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    CheckEnumNamingStyle(&message->enum_types_[i], proto.enum_type(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    const FieldDescriptor* field = &message->extensions_[i];
    CheckNameStyle(*field->merged_features_, "Field", field->name(),
                   field->full_name(), proto.extension(i),
                   LowerSnakeCaseViolation);
  }
}

void DescriptorBuilder::Impl::CheckEnumNamingStyle(
    const EnumDescriptor* e, const EnumDescriptorKest& proto) {
  CheckNameStyle(*e->merged_features_, "Enum", e->name(), e->full_name(),
                 proto, TitleCaseViolation);
  for (int i = 0; i < e->value_count_; ++i) {
    const EnumValueDescriptor* value = &e->values_[i];
    CheckNameStyle(*value->merged_features_, "Enum value", value->name(),
                   value->full_name(), proto.value(i), UpperSnakeCaseViolation);
  }
}

namespace {

FeatureSet::VisibilityFeature::DefaultSymbolVisibility FileDefaultVisibility(
    const FileDescriptor* file) {
  return internal::InternalFeatureHelper::GetFeatures(*file)
      .default_symbol_visibility();
}

// Whether a message or enum of `file`, nested in `parent` (null at the top)
// and written with `keyword`, may be used from other files.
bool IsExported(SymbolVisibility keyword, const FileDescriptor* file,
                const Descriptor* parent) {
  if (keyword == VISIBILITY_EXPORT) return true;
  if (keyword == VISIBILITY_LOCAL) return false;
  switch (FileDefaultVisibility(file)) {
    case FeatureSet::VisibilityFeature::EXPORT_TOP_LEVEL:
      return parent == nullptr;
    case FeatureSet::VisibilityFeature::LOCAL_ALL:
    case FeatureSet::VisibilityFeature::STRICT:
      return false;
    default:
      return true;
  }
}

// A local message that only wraps one exported enum (for C++ namespacing)
// and reserves every field number.
bool IsEnumNamespaceMessage(const Descriptor* message) {
  if (message == nullptr ||
      IsExported(message->visibility_keyword(), message->file(),
                 message->containing_type())) {
    return false;
  }
  return message->enum_type_count() == 1 && message->field_count() == 0 &&
         message->nested_type_count() == 0 &&
         message->extension_count() == 0 &&
         message->extension_range_count() == 0 &&
         message->oneof_decl_count() == 0 &&
         message->reserved_range_count() == 1 &&
         message->reserved_range(0)->start == 1 &&
         message->reserved_range(0)->end == FieldDescriptor::kMaxNumber + 1;
}

}  // namespace

void DescriptorBuilder::Impl::CheckSymbolVisibility(
    const FileDescriptorKest& proto) {
  for (int i = 0; i < file_->message_type_count_; ++i) {
    CheckMessageVisibility(&file_->message_types_[i], proto.message_type(i));
  }
  for (int i = 0; i < file_->extension_count_; ++i) {
    CheckReferenceVisibility(&file_->extensions_[i], proto.extension(i));
  }
}

void DescriptorBuilder::Impl::CheckMessageVisibility(
    const Descriptor* message, const DescriptorKest& proto) {
  const bool strict =
      FileDefaultVisibility(file_) == FeatureSet::VisibilityFeature::STRICT;
  if (strict && message->containing_type() != nullptr &&
      message->visibility_keyword() == VISIBILITY_EXPORT) {
    AddError(message->full_name(), proto, ErrorLocation::INPUT_TYPE,
             absl::StrCat("\"", message->full_name(),
                          "\" is a nested message and cannot be `export` with "
                          "STRICT default_symbol_visibility. It must be moved "
                          "to top-level, ideally in its own file in order to "
                          "be `export`."));
  }
  for (int i = 0; i < message->enum_type_count_; ++i) {
    const EnumDescriptor* e = &message->enum_types_[i];
    if (strict && e->visibility_keyword() == VISIBILITY_EXPORT &&
        !IsEnumNamespaceMessage(message)) {
      AddError(e->full_name(), proto.enum_type(i), ErrorLocation::INPUT_TYPE,
               absl::StrCat(
                   "\"", e->full_name(),
                   "\" is a nested enum and cannot be marked `export` with "
                   "STRICT default_symbol_visibility. It must be moved to "
                   "top-level, ideally in its own file in order to be "
                   "`export`. For C++ namespacing of enums in a messages use: "
                   "`local message <OuterNamespace> { export enum ",
                   e->name(), " {...} reserved 1 to max; }`"));
    }
  }
  for (int i = 0; i < message->field_count_; ++i) {
    CheckReferenceVisibility(&message->fields_[i], proto.field(i));
  }
  for (int i = 0; i < message->extension_count_; ++i) {
    CheckReferenceVisibility(&message->extensions_[i], proto.extension(i));
  }
  for (int i = 0; i < message->nested_type_count_; ++i) {
    CheckMessageVisibility(&message->nested_types_[i], proto.nested_type(i));
  }
}

void DescriptorBuilder::Impl::CheckReferenceVisibility(
    const FieldDescriptor* field, const FieldDescriptorKest& proto) {
  // Reports `full_name` of `file`, written with `keyword` and nested in
  // `parent`, when this file may not use it.
  auto check = [&](const std::string& full_name, const FileDescriptor* file,
                   bool placeholder, SymbolVisibility keyword,
                   const Descriptor* parent, absl::string_view usage,
                   ErrorLocation location) {
    if (placeholder || file == file_ || IsExported(keyword, file, parent)) {
      return;
    }
    const std::string reason =
        keyword == VISIBILITY_LOCAL
            ? std::string("It is explicitly marked 'local'")
            : absl::StrCat(
                  "It defaulted to local from file-level 'option "
                  "features.default_symbol_visibility = '",
                  FeatureSet::VisibilityFeature::DefaultSymbolVisibility_Name(
                      FileDefaultVisibility(file)),
                  "';");
    AddError(field->full_name(), proto, location,
             absl::StrCat("Symbol \"", full_name, "\", defined in \"",
                          file->name(), "\" ", usage, " is not visible from \"",
                          file_->name(), "\". ", reason,
                          " and cannot be accessed outside its own file"));
  };
  if (field->is_extension_ && field->containing_type_ != nullptr) {
    const Descriptor* extendee = field->containing_type_;
    check(extendee->full_name(), extendee->file(), extendee->is_placeholder(),
          extendee->visibility_keyword(), extendee->containing_type(),
          "target of extend", ErrorLocation::EXTENDEE);
  }
  if (field->message_type_ != nullptr) {
    const Descriptor* type = field->message_type_;
    check(type->full_name(), type->file(), type->is_placeholder(),
          type->visibility_keyword(), type->containing_type(), "",
          ErrorLocation::TYPE);
  } else if (field->enum_type_ != nullptr) {
    const EnumDescriptor* type = field->enum_type_;
    check(type->full_name(), type->file(), type->is_placeholder(),
          type->visibility_keyword(), type->containing_type(), "",
          ErrorLocation::TYPE);
  }
}

void DescriptorBuilder::Impl::ValidateService(
    const ServiceDescriptor* service, const ServiceDescriptorKest& proto) {
  if (IsLite(file_) && (file_->options().cc_generic_services() ||
                        file_->options().java_generic_services())) {
    AddError(service->full_name(), proto, ErrorLocation::NAME,
             "Files with optimize_for = LITE_RUNTIME cannot define services "
             "unless you set both options cc_generic_services and "
             "java_generic_services to false.");
  }
}

void DescriptorBuilder::Impl::DetectMapConflicts(const Descriptor* message,
                                                 const DescriptorKest& proto) {
  // Options may not be interpreted after errors: read map_entry as written.
  absl::flat_hash_map<std::string, const DescriptorKest*> seen_types;
  for (int i = 0;
       i < proto.nested_type_size() && i < message->nested_type_count_; ++i) {
    const DescriptorKest& nested = proto.nested_type(i);
    auto inserted = seen_types.try_emplace(nested.name(), &nested);
    if (!inserted.second && (inserted.first->second->options().map_entry() ||
                             nested.options().map_entry())) {
      AddError(message->full_name(), proto, ErrorLocation::NAME,
               absl::StrCat("Expanded map entry type ", nested.name(),
                            " conflicts with an existing nested message "
                            "type."));
      break;
    }
    DetectMapConflicts(&message->nested_types_[i], nested);
  }
  auto check = [&](const std::string& name, absl::string_view what) {
    auto it = seen_types.find(name);
    if (it != seen_types.end() && it->second->options().map_entry()) {
      AddError(message->full_name(), proto, ErrorLocation::NAME,
               absl::StrCat("Expanded map entry type ", it->second->name(),
                            " conflicts with an existing ", what, "."));
    }
  };
  for (const auto& field : proto.field()) check(field.name(), "field");
  for (const auto& e : proto.enum_type()) check(e.name(), "enum type");
  for (const auto& oneof : proto.oneof_decl())
    check(oneof.name(), "oneof type");
}

void DescriptorBuilder::Impl::ValidateEnum(const EnumDescriptor* e,
                                           const EnumDescriptorKest& proto) {
  if (!e->is_closed() && e->value_count_ > 0 && e->values_[0].number_ != 0) {
    AddError(e->values_[0].full_name(), proto.value(0), ErrorLocation::NUMBER,
             "The first enum value must be zero for open enums.");
  }
  if (!e->options().allow_alias()) {
    absl::flat_hash_map<int, const EnumValueDescriptor*> used;
    absl::flat_hash_set<int64_t> numbers;
    for (int i = 0; i < e->value_count_; ++i) {
      numbers.insert(e->values_[i].number_);
    }
    for (int i = 0; i < e->value_count_; ++i) {
      const EnumValueDescriptor* value = &e->values_[i];
      auto inserted = used.try_emplace(value->number(), value);
      if (inserted.second) continue;
      std::string message = absl::StrCat(
          "\"", value->full_name(), "\" uses the same enum value as \"",
          inserted.first->second->full_name(),
          "\". If this is intended, set 'option allow_alias = true;' to the "
          "enum definition.");
      int64_t next = static_cast<int64_t>(value->number()) + 1;
      while (numbers.contains(next)) ++next;
      if (next <= std::numeric_limits<int32_t>::max()) {
        absl::StrAppend(&message, " The next available enum value is ", next,
                        ".");
      }
      AddError(value->full_name(), proto.value(i), ErrorLocation::NUMBER,
               message);
    }
  }

  // Value names must stay distinct once the enum's name is stripped from
  // their front and case is ignored: generators for other languages derive
  // such names, and aliases (same number) may share one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool legacy_conflicts_allowed =
      e->options().deprecated_legacy_json_field_conflicts();
#pragma GCC diagnostic pop
  const bool warn_only =
      file_->edition_ == EDITION_KEST2 && legacy_conflicts_allowed;
  absl::flat_hash_map<std::string, const EnumValueDescriptor*> by_name;
  for (int i = 0; i < e->value_count_; ++i) {
    const EnumValueDescriptor* value = &e->values_[i];
    auto inserted = by_name.try_emplace(
        EnumValueToPascalCase(StripEnumPrefix(e->name(), value->name())),
        value);
    if (inserted.second ||
        inserted.first->second->number() == value->number()) {
      continue;
    }
    const std::string message = absl::StrCat(
        "Enum name ", value->name(), " has the same name as ",
        inserted.first->second->name(),
        " if you ignore case and strip out the enum name prefix (if any). "
        "(If you are using allow_alias, please assign the same number to each "
        "enum value name.)");
    if (warn_only) {
      AddWarning(value->full_name(), proto.value(i), ErrorLocation::NAME,
                 message);
    } else {
      AddError(value->full_name(), proto.value(i), ErrorLocation::NAME,
               message);
    }
  }
}

}  // namespace internal

// ===========================================================================
// Entry point

const FileDescriptor* internal::DescriptorBuilder::BuildFile(
    DescriptorPool* pool, const FileDescriptorKest& proto,
    DescriptorPool::ErrorCollector* error_collector,
    DescriptorPool::DeferredValidation* deferred) {
  Impl builder(pool, error_collector, deferred);
  return builder.Build(proto);
}

}  // namespace kestrium
}  // namespace orvane
