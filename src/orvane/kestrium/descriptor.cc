// Descriptor objects, the pool's tables and lookups, lazy loading from a
// fallback database, placeholders and the generated pool.

#include "orvane/kestrium/descriptor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_builder.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/descriptor_names_internal.h"
#include "orvane/kestrium/descriptor_tables.h"
#include "orvane/kestrium/feature_resolver.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/stubs/common.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {

using internal::Symbol;

// ============================================================================
// Constant tables
// ============================================================================

const char* const FieldDescriptor::kTypeToName[MAX_TYPE + 1] = {
    "ERROR",  "double", "float",   "int64",    "uint64",   "int32",  "fixed64",
    "fixed32", "bool",  "string",  "group",    "message",  "bytes",  "uint32",
    "enum",   "sfixed32", "sfixed64", "sint32", "sint64",
};

// Laid out by enumerator value, with the error name in slot 0. The bound is MAX_CPPTYPE + 1, so an
// enumerator added without a name here leaves a null pointer at the end instead of failing to
// compile.
const char* const FieldDescriptor::kCppTypeToName[MAX_CPPTYPE + 1] = {
    "ERROR", "int32", "int64", "uint32", "uint64", "double",
    "float", "bool",  "enum",  "string", "message",
};

const char* const FieldDescriptor::kLabelToName[MAX_LABEL + 1] = {
    "ERROR", "optional", "required", "repeated"};

// Maps a declared type to the C++ type that holds it. Several share one: TYPE_INT32, TYPE_SFIXED32
// and TYPE_SINT32 become CPPTYPE_INT32, groups are messages and bytes are strings. A type added at
// the end of the enum needs a row here, or it reads as 0, the error value.
const FieldDescriptor::CppType
    FieldDescriptor::kTypeToCppTypeMap[MAX_TYPE + 1] = {
        static_cast<CppType>(0),  // 0 is reserved for errors
        CPPTYPE_DOUBLE,   // TYPE_DOUBLE
        CPPTYPE_FLOAT,    // TYPE_FLOAT
        CPPTYPE_INT64,    // TYPE_INT64
        CPPTYPE_UINT64,   // TYPE_UINT64
        CPPTYPE_INT32,    // TYPE_INT32
        CPPTYPE_UINT64,   // TYPE_FIXED64
        CPPTYPE_UINT32,   // TYPE_FIXED32
        CPPTYPE_BOOL,     // TYPE_BOOL
        CPPTYPE_STRING,   // TYPE_STRING
        CPPTYPE_MESSAGE,  // TYPE_GROUP
        CPPTYPE_MESSAGE,  // TYPE_MESSAGE
        CPPTYPE_STRING,   // TYPE_BYTES
        CPPTYPE_UINT32,   // TYPE_UINT32
        CPPTYPE_ENUM,     // TYPE_ENUM
        CPPTYPE_INT32,    // TYPE_SFIXED32
        CPPTYPE_INT64,    // TYPE_SFIXED64
        CPPTYPE_INT32,    // TYPE_SINT32
        CPPTYPE_INT64,    // TYPE_SINT64
};

namespace {

// Names under which the generated pool must know the runtime's own schemas; generated_pool() stops
// the process when either cannot be found.
constexpr absl::string_view kDescriptorFileName =
    "orvane/kestrium/descriptor.kest";
constexpr absl::string_view kCppFeaturesFileName =
    "orvane/kestrium/cpp_features.kest";

// A shared empty string for functions that return a reference and have nothing to point at, such
// as Symbol::full_name on a null symbol. It is not freed, so references stay valid during static
// destruction.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}

const FeatureSet& FeaturesOrDefault(const FeatureSet* features) {
  return features != nullptr ? *features : FeatureSet::default_instance();
}

// A feature set that serializes to zero bytes states nothing, so it counts as absent and the
// CopyTo methods do not write it back.
bool HasFeatures(const FeatureSet* features) {
  return features != nullptr && features->ByteSizeLong() > 0;
}

// The scope of `full_name`: everything before its last ".", or "".
absl::string_view ScopeOf(absl::string_view full_name) {
  // For "pkg.Outer.Inner" the last dot gives "pkg.Outer". For "pkg" there is no dot and the scope
  // is empty, which is what ends the outward search in FindTypeFromScope.
  size_t dot = full_name.rfind('.');
  return dot == absl::string_view::npos ? absl::string_view()
                                        : full_name.substr(0, dot);
}

absl::string_view StripLeadingDot(absl::string_view name) {
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  return name;
}

// The type `name` names when seen from `scope`: with a leading "." the name
// is fully qualified; otherwise it is tried in `scope` and then in each
// enclosing scope, innermost first. `find` looks one full name up.
template <typename Find>
Symbol FindTypeFromScope(absl::string_view name, absl::string_view scope,
                         Find find) {
  // Only messages and enums count as types. A field or package of the same name in an inner scope
  // is passed over and the search goes on outwards, rather than hiding the type.
  const auto is_type = [](const Symbol& symbol) {
    return symbol.type() == Symbol::MESSAGE || symbol.type() == Symbol::ENUM;
  };
  if (!name.empty() && name[0] == '.') {
    Symbol symbol = find(name.substr(1));
    return is_type(symbol) ? symbol : Symbol();
  }
  // With name "Inner" and scope "pkg.Outer" this tries "pkg.Outer.Inner", then "pkg.Inner", then
  // "Inner". The empty scope comes last, and a miss there ends the loop.
  for (;;) {
    Symbol symbol = find(scope.empty() ? std::string(name)
                                       : absl::StrCat(scope, ".", name));
    if (is_type(symbol)) return symbol;
    if (scope.empty()) return Symbol();
    scope = ScopeOf(scope);
  }
}

// The pools into which this thread is building a file, innermost first. A
// build runs under its pool's exclusive lock (when the pool has one) and can
// come back to the pool: an option's path may go through a lazily typed
// field, whose type is then looked up. Such lookups run under the lock already
// held. Lazily resolved parts are then computed without being cached, since
// what they find may still be rolled back with a build that fails.
struct BuildingPool {
  const DescriptorPool* pool;
  const BuildingPool* outer;
};
// Head of a list whose nodes live inside ScopedBuilding objects. Being thread-local it needs no
// lock, and it tells a lookup whether this thread already holds the pool's mutex through a build,
// in which case locking again would deadlock.
thread_local const BuildingPool* building_pools = nullptr;

// Walks the whole list, not just its head: the pool must be recognised even when a build in
// another pool has been entered since.
bool IsBuildingOnThisThread(const DescriptorPool* pool) {
  for (const BuildingPool* p = building_pools; p != nullptr; p = p->outer) {
    if (p->pool == pool) return true;
  }
  return false;
}

// Marks `pool` as being built by this thread for the object's lifetime. The list node is a member,
// so objects must be destroyed in reverse order of construction and on the thread that made them.
// Copying is off because the list points at the node of one particular object.
class ScopedBuilding {
 public:
  explicit ScopedBuilding(const DescriptorPool* pool)
      : entry_{pool, building_pools} {
    building_pools = &entry_;
  }
  ScopedBuilding(const ScopedBuilding&) = delete;
  ScopedBuilding& operator=(const ScopedBuilding&) = delete;
  ~ScopedBuilding() { building_pools = entry_.outer; }

 private:
  BuildingPool entry_;
};

// A dotted name of identifier components ([A-Za-z0-9_]+, separated by single
// dots), with an optional leading ".".
bool IsValidQualifiedName(absl::string_view name) {
  return internal::IsValidDottedName(StripLeadingDot(name));
}

// Copies `options` (when it is not the default instance) and the declared
// features into `proto`'s options.
template <typename OptionsT, typename ProtoT>
void CopyOptionsTo(const OptionsT& options, const FeatureSet* proto_features,
                   ProtoT* proto) {
  // Nothing is written when the options are the shared default instance and no features were
  // declared, so an element without options does not gain an empty options message. The comparison
  // is by address: options that merely equal the default are still copied.
  const bool has_features = HasFeatures(proto_features);
  if (&options == &OptionsT::default_instance() && !has_features) return;
  *proto->mutable_options() = options;
  // Comes after the options have been copied, so that the declared features replace any the copy
  // carries.
  if (has_features) *proto->mutable_options()->mutable_features() = *proto_features;
}

// Compares enumerator numbers, so it rests on later editions having larger values than
// EDITION_2023 and on kest2 and kest3 having smaller ones.
bool IsEditionOrLater(const FileDescriptor* file) {
  return static_cast<int>(file->edition()) >= static_cast<int>(EDITION_2023);
}

}  // namespace

// ============================================================================
// Derived names
// ============================================================================

namespace internal {

std::string ToLowercaseName(absl::string_view name) {
  return absl::AsciiStrToLower(name);
}

namespace {
// Removes "_" and upper-cases the letter after each removed "_".
std::string CapitalizeAfterUnderscores(absl::string_view name) {
  std::string result;
  result.reserve(name.size());
  // The flag stays set across a run of underscores and is dropped at the end of the name, so
  // "foo__bar_" gives "fooBar".
  bool capitalize_next = false;
  for (char c : name) {
    if (c == '_') {
      capitalize_next = true;
    } else if (capitalize_next) {
      result.push_back(absl::ascii_toupper(static_cast<unsigned char>(c)));
      capitalize_next = false;
    } else {
      result.push_back(c);
    }
  }
  return result;
}
}  // namespace

// Differs from the JSON name only in lowering the first letter: "Foo_bar" gives "fooBar" here and
// "FooBar" from ToJsonName. A name made of underscores alone yields an empty string, hence the
// check before result[0] is touched.
std::string ToCamelcaseName(absl::string_view name) {
  std::string result = CapitalizeAfterUnderscores(name);
  if (!result.empty()) {
    result[0] = absl::ascii_tolower(static_cast<unsigned char>(result[0]));
  }
  return result;
}

// Leaves the case of the first character alone, while a leading underscore raises the letter after
// it: "_foo" becomes "Foo".
std::string ToJsonName(absl::string_view name) {
  return CapitalizeAfterUnderscores(name);
}

// ============================================================================
// Symbol
// ============================================================================

const std::string& Symbol::full_name() const {
  // A package has no descriptor of its own, so its name comes from the file or from the
  // sub-package record. A null symbol falls out of the switch to the shared empty string, so the
  // reference is valid for it too.
  switch (type_) {
    case MESSAGE:
      return descriptor()->full_name();
    case FIELD:
      return field_descriptor()->full_name();
    case ONEOF:
      return oneof_descriptor()->full_name();
    case ENUM:
      return enum_descriptor()->full_name();
    case ENUM_VALUE:
      return enum_value_descriptor()->full_name();
    case SERVICE:
      return service_descriptor()->full_name();
    case METHOD:
      return method_descriptor()->full_name();
    case FULL_PACKAGE:
      return package_file_descriptor()->package();
    case SUB_PACKAGE:
      return *sub_package_symbol()->name;
    case NULL_SYMBOL:
      break;
  }
  return EmptyString();
}

// For a package this gives the one file recorded with the symbol, though others may declare the
// same package. A null symbol gives null, which FindFileContainingSymbol passes on as "not found".
const FileDescriptor* Symbol::GetFile() const {
  switch (type_) {
    case MESSAGE:
      return descriptor()->file();
    case FIELD:
      return field_descriptor()->file();
    case ONEOF:
      return oneof_descriptor()->file();
    case ENUM:
      return enum_descriptor()->file();
    case ENUM_VALUE:
      return enum_value_descriptor()->file();
    case SERVICE:
      return service_descriptor()->file();
    case METHOD:
      return method_descriptor()->file();
    case FULL_PACKAGE:
      return package_file_descriptor();
    case SUB_PACKAGE:
      return sub_package_symbol()->file;
    case NULL_SYMBOL:
      break;
  }
  return nullptr;
}

// ============================================================================
// DescriptorTables
// ============================================================================

DescriptorTables::DescriptorTables() = default;

DescriptorTables::~DescriptorTables() {
  // Newest first, so nothing refers to freed storage while it is destroyed.
  for (auto it = allocations_.rbegin(); it != allocations_.rend(); ++it) {
    it->destroy(it->ptr);
  }
}

Symbol DescriptorTables::FindSymbol(absl::string_view full_name) const {
  auto it = symbols_by_name_.find(full_name);
  return it == symbols_by_name_.end() ? Symbol() : it->second;
}

// Refuses a name already taken and leaves the first symbol in place. A new name is logged only
// while a checkpoint is open, since without one there is nothing to roll back to. The log holds a
// view, so the text behind `full_name` must outlive the entry.
bool DescriptorTables::AddSymbol(absl::string_view full_name, Symbol symbol) {
  if (!symbols_by_name_.try_emplace(full_name, symbol).second) return false;
  if (!checkpoints_.empty()) symbols_after_checkpoint_.push_back(full_name);
  return true;
}

const FileDescriptor* DescriptorTables::FindFile(absl::string_view name) const {
  auto it = files_by_name_.find(name);
  return it == files_by_name_.end() ? nullptr : it->second;
}

// Returns false for a second file of the same name and keeps the first. The key views the
// descriptor's own name, so the file must stay allocated while it is listed.
bool DescriptorTables::AddFile(const FileDescriptor* file) {
  absl::string_view name = file->name();
  if (!files_by_name_.try_emplace(name, file).second) return false;
  if (!checkpoints_.empty()) files_after_checkpoint_.push_back(name);
  return true;
}

const FieldDescriptor* DescriptorTables::FindExtension(
    const Descriptor* extendee, int number) const {
  auto it = extensions_.find(ExtensionKey(extendee, number));
  return it == extensions_.end() ? nullptr : it->second;
}

// The key pairs the extended message with the number, so different messages may use the same
// number, but a second extension of one message under that number is refused.
bool DescriptorTables::AddExtension(const FieldDescriptor* field) {
  ExtensionKey key(field->containing_type(), field->number());
  if (!extensions_.try_emplace(key, field).second) return false;
  if (!checkpoints_.empty()) extensions_after_checkpoint_.push_back(key);
  return true;
}

void DescriptorTables::FindAllExtensions(
    const Descriptor* extendee,
    std::vector<const FieldDescriptor*>* out) const {
  // Keys are ordered by extendee first and number second, so the entries of one extendee are
  // adjacent: the walk starts at number 0 and stops at the next extendee. Results are appended in
  // increasing number order, and `out` is not cleared.
  for (auto it = extensions_.lower_bound(ExtensionKey(extendee, 0));
       it != extensions_.end() && it->first.first == extendee; ++it) {
    out->push_back(it->second);
  }
}

// Records the current lengths of the change logs and of the allocation list. Checkpoints nest: if
// 3 symbols are logged when an inner one is added, rolling it back erases the symbols from index 3
// on and leaves the outer one's three.
void DescriptorTables::AddCheckpoint() {
  checkpoints_.push_back(CheckPoint{
      symbols_after_checkpoint_.size(), files_after_checkpoint_.size(),
      extensions_after_checkpoint_.size(),
      feature_sets_after_checkpoint_.size(), allocations_.size()});
}

// Accepts the work done since the last checkpoint. While an outer checkpoint is still open the
// logs are kept, so that rolling back the outer one undoes the accepted inner work as well.
void DescriptorTables::ClearLastCheckpoint() {
  KESTRIUM_CHECK(!checkpoints_.empty());
  checkpoints_.pop_back();
  if (checkpoints_.empty()) {
    // Nothing left to roll back to.
    symbols_after_checkpoint_.clear();
    files_after_checkpoint_.clear();
    extensions_after_checkpoint_.clear();
    feature_sets_after_checkpoint_.clear();
  }
}

// Undoes what was added since the last checkpoint by erasing the keys in the tail of each log,
// then cutting the logs back to their recorded lengths. An open checkpoint is required, and it is
// removed as well, so another attempt needs a new AddCheckpoint call.
void DescriptorTables::RollbackToLastCheckpoint() {
  KESTRIUM_CHECK(!checkpoints_.empty());
  const CheckPoint& cp = checkpoints_.back();
  for (size_t i = cp.pending_symbols_before;
       i < symbols_after_checkpoint_.size(); ++i) {
    symbols_by_name_.erase(symbols_after_checkpoint_[i]);
  }
  for (size_t i = cp.pending_files_before; i < files_after_checkpoint_.size();
       ++i) {
    files_by_name_.erase(files_after_checkpoint_[i]);
  }
  for (size_t i = cp.pending_extensions_before;
       i < extensions_after_checkpoint_.size(); ++i) {
    extensions_.erase(extensions_after_checkpoint_[i]);
  }
  for (size_t i = cp.pending_feature_sets_before;
       i < feature_sets_after_checkpoint_.size(); ++i) {
    feature_sets_.erase(feature_sets_after_checkpoint_[i]);
  }
  symbols_after_checkpoint_.resize(cp.pending_symbols_before);
  files_after_checkpoint_.resize(cp.pending_files_before);
  extensions_after_checkpoint_.resize(cp.pending_extensions_before);
  feature_sets_after_checkpoint_.resize(cp.pending_feature_sets_before);
  // The keys erased above point into these allocations: free them last.
  while (allocations_.size() > cp.allocations_before) {
    allocations_.back().destroy(allocations_.back().ptr);
    allocations_.pop_back();
  }
  checkpoints_.pop_back();
}

// The copy belongs to the tables and keeps its address until they are destroyed or a rollback
// frees it, so descriptors can hold bare pointers to such strings.
const std::string* DescriptorTables::AllocateString(absl::string_view value) {
  std::string* result = AllocateMessage<std::string>();
  result->assign(value.data(), value.size());
  return result;
}

FileDescriptorTables* DescriptorTables::AllocateFileTables() {
  return AllocateMessage<FileDescriptorTables>();
}

// Returns null when the layout overflows or the memory cannot be had. Otherwise the allocation
// list owns the file, so rollback and the destructor free its block like any other entry.
FileAllocation* DescriptorTables::AllocateFile(const FileAllocationPlan& plan) {
  std::unique_ptr<FileAllocation> file = FileAllocation::Create(plan);
  if (file == nullptr) return nullptr;
  FileAllocation* result = file.release();
  allocations_.push_back(
      {result, [](void* p) { delete static_cast<FileAllocation*>(p); }});
  return result;
}

// Grows the log along with the table, because AddSymbol writes to both while a checkpoint is open.
void DescriptorTables::ReserveSymbols(size_t n) {
  symbols_by_name_.reserve(symbols_by_name_.size() + n);
  if (!checkpoints_.empty()) {
    symbols_after_checkpoint_.reserve(symbols_after_checkpoint_.size() + n);
  }
}

// ---------------------------------------------------------------------------
// FileAllocation

namespace {

// Adds `n` objects of `size` bytes aligned to `align` at `*offset`; false,
// leaving `*offset` alone, when the end would not fit in size_t.
bool AddToLayout(uint64_t n, size_t size, size_t align, size_t* offset) {
  // With offset 13, alignment 8 and 2 objects of 24 bytes, the start is rounded up to 16 and the
  // new offset is 16 + 48 = 64. Both steps are tested before they are computed, as an unsigned
  // wrap would give a block too small for its objects.
  const size_t max = std::numeric_limits<size_t>::max();
  size_t start = *offset;
  if (start % align != 0) {
    if (start > max - align) return false;
    start += align - start % align;
  }
  if (n > (max - start) / size) return false;
  *offset = start + static_cast<size_t>(n) * size;
  return true;
}

template <size_t... I>
constexpr std::array<size_t, kFileStorageKinds> SizesOf(
    std::index_sequence<I...>) {
  // One sizeof per entry of FileStorageTypes, in tuple order. Index i must mean the same kind here
  // as in plan.count(i), begin_[i] and used_[i].
  return {sizeof(std::tuple_element_t<I, FileStorageTypes>)...};
}
template <size_t... I>
constexpr std::array<size_t, kFileStorageKinds> AlignmentsOf(
    std::index_sequence<I...>) {
  return {alignof(std::tuple_element_t<I, FileStorageTypes>)...};
}

}  // namespace

ArenaSettings FileAllocation::ArenaSettingsForFiles() {
  // Source information is the bulk of a large file's messages: let blocks
  // grow beyond the default cap so that they stay few.
  ArenaSettings settings;
  settings.start_block_size = 4096;
  settings.max_block_size = 1 << 20;
  return settings;
}

// Lays the objects of a file out in one block, so that they are allocated and freed together. Only
// space is set aside: no constructor runs here, and the destructor goes by `used_`, not by the
// planned counts. Null means overflow or no memory.
std::unique_ptr<FileAllocation> FileAllocation::Create(
    const FileAllocationPlan& plan) {
  constexpr auto kSizes =
      SizesOf(std::make_index_sequence<kFileStorageKinds>());
  constexpr auto kAlignments =
      AlignmentsOf(std::make_index_sequence<kFileStorageKinds>());
  // Each kind's objects follow the previous kind's, at their alignment.
  std::array<size_t, kFileStorageKinds> offsets{};
  size_t total = 0;
  for (size_t i = 0; i < kFileStorageKinds; ++i) {
    static_assert(alignof(std::max_align_t) >= 8, "");
    // Plain operator new aligns the block only for ordinary types, so a kind with a stricter
    // alignment could end up misplaced at any offset.
    KESTRIUM_DCHECK_LE(kAlignments[i], alignof(std::max_align_t));
    if (!AddToLayout(plan.count(i), kSizes[i], kAlignments[i], &total)) {
      return nullptr;
    }
    // `total` is now the end of this kind, so subtracting its size gives its start. The total from
    // before the call would miss padding inserted for alignment.
    offsets[i] = total - static_cast<size_t>(plan.count(i)) * kSizes[i];
  }
  std::unique_ptr<FileAllocation> file(new FileAllocation());
  if (total > 0) {
    file->block_ = static_cast<char*>(::operator new(total, std::nothrow));
    if (file->block_ == nullptr) return nullptr;
  }
  for (size_t i = 0; i < kFileStorageKinds; ++i) {
    file->begin_[i] = file->block_ + offsets[i];
    file->planned_[i] = static_cast<size_t>(plan.count(i));
  }
  return file;
}

template <size_t I>
void FileAllocation::Destroy() {
  using T = std::tuple_element_t<I, FileStorageTypes>;
  // Kinds with trivial destructors need no walk. For the others only the first `used_[I]` slots
  // hold objects; slots that were planned but not filled are raw memory and must not be destroyed.
  if (!std::is_trivially_destructible<T>::value) {
    T* array = reinterpret_cast<T*>(begin_[I]);
    // Newest first, as they were made.
    for (size_t i = used_[I]; i > 0; --i) array[i - 1].~T();
  }
}

template <size_t... I>
void FileAllocation::DestroyAll(std::index_sequence<I...>) {
  // Kinds in reverse order, so that the file tables and strings go before
  // the descriptors that point at them.
  (Destroy<kFileStorageKinds - 1 - I>(), ...);
}

FileAllocation::~FileAllocation() {
  DestroyAll(std::make_index_sequence<kFileStorageKinds>());
  ::operator delete(block_);
}


// Equal feature sets share one object, found by their serialized bytes, so many descriptors can
// point at a single copy. The pointer stays valid while the table grows because the set sits
// behind a unique_ptr; a rollback drops sets first interned after the checkpoint.
const FeatureSet* DescriptorTables::InternFeatureSet(FeatureSet&& features) {
  std::string key = features.SerializeAsString();
  auto it = feature_sets_.find(key);
  if (it != feature_sets_.end()) return it->second.get();
  auto owned = std::make_unique<FeatureSet>(std::move(features));
  const FeatureSet* result = owned.get();
  // The log takes its own copy of the key, so this must come before the key is moved into the map.
  if (!checkpoints_.empty()) feature_sets_after_checkpoint_.push_back(key);
  feature_sets_.emplace(std::move(key), std::move(owned));
  return result;
}

}  // namespace internal

// ============================================================================
// FileDescriptorTables
// ============================================================================

struct FileDescriptorTables::UnknownValue {
  // The strings and the descriptor that points at them share one heap object, so `all_names_`
  // stays valid however the map moves its entries.
  std::string names[2];
  EnumValueDescriptor value;
};

FileDescriptorTables::FileDescriptorTables() = default;
FileDescriptorTables::~FileDescriptorTables() = default;

void FileDescriptorTables::Reserve(size_t symbols, size_t fields,
                                   size_t enum_values) {
  symbols_by_parent_.reserve(symbols_by_parent_.size() + symbols);
  fields_by_number_.reserve(fields_by_number_.size() + fields);
  enum_values_by_number_.reserve(enum_values_by_number_.size() + enum_values);
}

// Placeholder files share this one table. Name lookups in it find nothing, but values for unknown
// enum numbers can still be created in it; sharing works for those because their key includes the
// parent enum.
const FileDescriptorTables& FileDescriptorTables::GetEmptyInstance() {
  static const FileDescriptorTables* empty = new FileDescriptorTables();
  return *empty;
}

// The parent is only an address in the key, so files, messages, enums and services can all use the
// one table.
Symbol FileDescriptorTables::FindNestedSymbol(const void* parent,
                                              absl::string_view name) const {
  auto it = symbols_by_parent_.find(ParentNameKey(parent, name));
  return it == symbols_by_parent_.end() ? Symbol() : it->second;
}

// Returns false and keeps the existing entry when the parent already has a member of that name.
// The kind of symbol is not part of the key, so a field and a nested type of one message cannot
// share a name.
bool FileDescriptorTables::AddAliasUnderParent(const void* parent,
                                               absl::string_view name,
                                               Symbol symbol) {
  return symbols_by_parent_.try_emplace(ParentNameKey(parent, name), symbol)
      .second;
}

// Keyed by the containing type, which for an extension is the message it extends. A lookup by
// number can therefore yield an extension, and Descriptor::FindFieldByNumber filters those out.
bool FileDescriptorTables::AddFieldByNumber(FieldDescriptor* field) {
  return fields_by_number_
      .try_emplace(ParentNumberKey(field->containing_type(), field->number()),
                   field)
      .second;
}

const FieldDescriptor* FileDescriptorTables::FindFieldByNumber(
    const Descriptor* parent, int number) const {
  auto it = fields_by_number_.find(ParentNumberKey(parent, number));
  return it == fields_by_number_.end() ? nullptr : it->second;
}

// When several values of an enum share a number, the first one added is kept and later ones are
// refused, so the order of these calls decides which alias FindEnumValueByNumber returns.
bool FileDescriptorTables::AddEnumValueByNumber(EnumValueDescriptor* value) {
  return enum_values_by_number_
      .try_emplace(ParentNumberKey(value->type(), value->number()), value)
      .second;
}

const EnumValueDescriptor* FileDescriptorTables::FindEnumValueByNumber(
    const EnumDescriptor* parent, int number) const {
  auto it = enum_values_by_number_.find(ParentNumberKey(parent, number));
  return it == enum_values_by_number_.end() ? nullptr : it->second;
}

// Looks under a shared lock first, so requests for a number seen before do not block one another.
// Another thread may insert the same key between the two locks; operator[] then finds the filled
// slot and the null test skips construction, so an enum has one descriptor per number.
const EnumValueDescriptor*
FileDescriptorTables::FindEnumValueByNumberCreatingIfUnknown(
    const EnumDescriptor* parent, int number) const {
  const ParentNumberKey key(parent, number);
  {
    absl::ReaderMutexLock lock(&unknown_values_mu_);
    auto it = unknown_enum_values_.find(key);
    if (it != unknown_enum_values_.end()) return &it->second->value;
  }
  absl::MutexLock lock(&unknown_values_mu_);
  auto& slot = unknown_enum_values_[key];
  if (slot == nullptr) {
    slot = std::make_unique<UnknownValue>();
    // For number 7 of enum pkg.Color the names are "UNKNOWN_ENUM_VALUE_Color_7" and
    // "pkg.Color.UNKNOWN_ENUM_VALUE_Color_7". The full name includes the enum here, unlike that of
    // a placeholder's value, which is a sibling of its enum.
    slot->names[0] =
        absl::StrFormat("UNKNOWN_ENUM_VALUE_%s_%d", parent->name(), number);
    slot->names[1] = absl::StrCat(parent->full_name(), ".", slot->names[0]);
    EnumValueDescriptor& value = slot->value;
    value.all_names_ = slot->names;
    value.number_ = number;
    value.type_ = parent;
    value.options_ = &EnumValueOptions::default_instance();
    value.merged_features_ = parent->merged_features_;
    value.proto_features_ = &FeatureSet::default_instance();
  }
  return &slot->value;
}

// Fills both derived-name tables in one pass over the fields by number. It must run only through
// name_tables_once_, as it writes to tables that the finders read without a lock.
void FileDescriptorTables::BuildNameTables() const {
  // The parent of a field in these tables is its containing type; that of
  // an extension its scope (a message, or the file).
  auto key_parent = [](const FieldDescriptor* field) -> const void* {
    if (!field->is_extension()) return field->containing_type();
    if (field->extension_scope_ != nullptr) return field->extension_scope_;
    return field->file();
  };
  // Among fields whose derived names collide, the one declared first wins,
  // whatever order the hash table yields them in.
  auto earlier = [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->index() < b->index();
  };
  auto insert = [&](absl::flat_hash_map<ParentNameKey, const FieldDescriptor*>&
                        table,
                    const void* parent, absl::string_view name,
                    const FieldDescriptor* field) {
    // An existing entry is replaced only by a field with a lower index. Fields foo_bar (index 0)
    // and fooBar (index 1) both have the camelcase name "fooBar", and the lookup gives foo_bar in
    // whichever order they are visited.
    auto result = table.try_emplace(ParentNameKey(parent, name), field);
    if (!result.second && earlier(field, result.first->second)) {
      result.first->second = field;
    }
  };
  for (const auto& entry : fields_by_number_) {
    const FieldDescriptor* field = entry.second;
    const void* parent = key_parent(field);
    insert(fields_by_lowercase_name_, parent, field->lowercase_name(), field);
    insert(fields_by_camelcase_name_, parent, field->camelcase_name(), field);
  }
}

// The tables are made on the first derived-name lookup, so files that see none do not pay for
// them. Concurrent first callers wait in call_once for the finished tables. Fields must have been
// added by then, as later ones would not be found.
const FieldDescriptor* FileDescriptorTables::FindFieldByLowercaseName(
    const void* parent, absl::string_view lowercase_name) const {
  absl::call_once(name_tables_once_, [this] { BuildNameTables(); });
  auto it =
      fields_by_lowercase_name_.find(ParentNameKey(parent, lowercase_name));
  return it == fields_by_lowercase_name_.end() ? nullptr : it->second;
}

const FieldDescriptor* FileDescriptorTables::FindFieldByCamelcaseName(
    const void* parent, absl::string_view camelcase_name) const {
  absl::call_once(name_tables_once_, [this] { BuildNameTables(); });
  auto it =
      fields_by_camelcase_name_.find(ParentNameKey(parent, camelcase_name));
  return it == fields_by_camelcase_name_.end() ? nullptr : it->second;
}

// Indexes the locations by path on first use. The index keeps pointers into the `info` of that
// first call and does not look at later ones, so callers must pass the same object each time and
// keep it alive.
const SourceCodeInfo_Location* FileDescriptorTables::GetSourceLocation(
    const std::vector<int>& path, const SourceCodeInfo* info) const {
  if (info == nullptr) return nullptr;
  absl::call_once(locations_once_, [this, info] {
    for (int i = 0; i < info->location_size(); ++i) {
      const SourceCodeInfo_Location& location = info->location(i);
      std::vector<int> key(location.path().begin(), location.path().end());
      // When a path is listed more than once, the first location is kept.
      locations_by_path_.try_emplace(std::move(key), &location);
    }
  });
  auto it = locations_by_path_.find(path);
  return it == locations_by_path_.end() ? nullptr : it->second;
}

// ============================================================================
// Indices
// ============================================================================

int Descriptor::index() const {
  // Siblings are stored in one array, so the index is the distance from its start: the parent's
  // array for a nested type, the file's for a top-level one.
  return containing_type_ != nullptr
             ? static_cast<int>(this - containing_type_->nested_types_)
             : static_cast<int>(this - file_->message_types_);
}

int Descriptor::ExtensionRange::index() const {
  return static_cast<int>(this - containing_type_->extension_ranges_);
}

// Fields and extensions sit in different arrays, so the right base must be picked first. An
// extension declared in a message is measured from that scope, not from the message it extends.
int FieldDescriptor::index() const {
  if (!is_extension_) return static_cast<int>(this - containing_type_->fields_);
  return extension_scope_ != nullptr
             ? static_cast<int>(this - extension_scope_->extensions_)
             : static_cast<int>(this - file_->extensions_);
}

int OneofDescriptor::index() const {
  return static_cast<int>(this - containing_type_->oneof_decls_);
}

int EnumDescriptor::index() const {
  return containing_type_ != nullptr
             ? static_cast<int>(this - containing_type_->enum_types_)
             : static_cast<int>(this - file_->enum_types_);
}

// Gives -1 when the value lies outside the enum's array; EnumValueDescriptor::GetSourceLocation
// relies on that to give up before it builds a path.
int EnumValueDescriptor::index() const {
  // Values made for unknown numbers are not in the enum's list.
  const EnumValueDescriptor* first = type_->values_;
  if (this < first || this >= first + type_->value_count_) return -1;
  return static_cast<int>(this - first);
}

int ServiceDescriptor::index() const {
  return static_cast<int>(this - file_->services_);
}

int MethodDescriptor::index() const {
  return static_cast<int>(this - service_->methods_);
}

// ============================================================================
// Descriptor
// ============================================================================

SymbolVisibility Descriptor::visibility_keyword() const {
  return static_cast<SymbolVisibility>(visibility_);
}

// Fields numbered 1, 2, 3 and so on in declaration order are reached by index, without hashing.
// With a limit of 3, number 2 is field(1) and number 7 goes to the table. An extension found there
// is not a field of this message, so it becomes null.
const FieldDescriptor* Descriptor::FindFieldByNumber(int number) const {
  if (number >= 1 && number <= sequential_field_limit_) {
    return field(number - 1);
  }
  const FieldDescriptor* result =
      file_->tables_->FindFieldByNumber(this, number);
  return result == nullptr || result->is_extension() ? nullptr : result;
}

// Extensions declared inside the message share the table with its fields. They are dropped here,
// while FindExtensionByName keeps only them.
const FieldDescriptor* Descriptor::FindFieldByName(
    absl::string_view name) const {
  const FieldDescriptor* result =
      file_->tables_->FindNestedSymbol(this, name).field_descriptor();
  return result == nullptr || result->is_extension() ? nullptr : result;
}

// The argument is compared as given, so it must be in lower case already. The first derived-name
// lookup in a file builds the tables.
const FieldDescriptor* Descriptor::FindFieldByLowercaseName(
    absl::string_view lowercase_name) const {
  const FieldDescriptor* result =
      file_->tables_->FindFieldByLowercaseName(this, lowercase_name);
  return result == nullptr || result->is_extension() ? nullptr : result;
}

const FieldDescriptor* Descriptor::FindFieldByCamelcaseName(
    absl::string_view camelcase_name) const {
  const FieldDescriptor* result =
      file_->tables_->FindFieldByCamelcaseName(this, camelcase_name);
  return result == nullptr || result->is_extension() ? nullptr : result;
}

const OneofDescriptor* Descriptor::FindOneofByName(
    absl::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).oneof_descriptor();
}

const Descriptor* Descriptor::FindNestedTypeByName(
    absl::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).descriptor();
}

const EnumDescriptor* Descriptor::FindEnumTypeByName(
    absl::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).enum_descriptor();
}

// Looks directly under the message, because enum values are siblings of their enum: value RED of
// enum Color in message M is named M.RED.
const EnumValueDescriptor* Descriptor::FindEnumValueByName(
    absl::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).enum_value_descriptor();
}

const FieldDescriptor* Descriptor::FindExtensionByName(
    absl::string_view name) const {
  const FieldDescriptor* result =
      file_->tables_->FindNestedSymbol(this, name).field_descriptor();
  return result != nullptr && result->is_extension() ? result : nullptr;
}

const FieldDescriptor* Descriptor::FindExtensionByLowercaseName(
    absl::string_view name) const {
  const FieldDescriptor* result =
      file_->tables_->FindFieldByLowercaseName(this, name);
  return result != nullptr && result->is_extension() ? result : nullptr;
}

const FieldDescriptor* Descriptor::FindExtensionByCamelcaseName(
    absl::string_view name) const {
  const FieldDescriptor* result =
      file_->tables_->FindFieldByCamelcaseName(this, name);
  return result != nullptr && result->is_extension() ? result : nullptr;
}

// The end is exclusive: a range with start 100 and end 200 holds 199 but not 200. The scan is
// linear and stops at the first match.
const Descriptor::ExtensionRange*
Descriptor::FindExtensionRangeContainingNumber(int number) const {
  for (int i = 0; i < extension_range_count_; ++i) {
    const ExtensionRange* range = extension_range(i);
    if (number >= range->start_ && number < range->end_) return range;
  }
  return nullptr;
}

// The end is exclusive here too, unlike in an enum's reserved ranges, where the end itself is
// reserved.
const Descriptor::ReservedRange* Descriptor::FindReservedRangeContainingNumber(
    int number) const {
  for (int i = 0; i < reserved_range_count_; ++i) {
    const ReservedRange* range = reserved_range(i);
    if (number >= range->start && number < range->end) return range;
  }
  return nullptr;
}

bool Descriptor::IsReservedName(absl::string_view name) const {
  for (int i = 0; i < reserved_name_count_; ++i) {
    if (reserved_name(i) == name) return true;
  }
  return false;
}

// Only a map entry has a key and a value, and other messages give null. The entry's fields are
// told apart by number: 1 is the key, 2 the value.
const FieldDescriptor* Descriptor::map_key() const {
  if (!options().map_entry()) return nullptr;
  return FindFieldByNumber(1);
}

const FieldDescriptor* Descriptor::map_value() const {
  if (!options().map_entry()) return nullptr;
  return FindFieldByNumber(2);
}

void Descriptor::ExtensionRange::CopyTo(
    DescriptorKest_ExtensionRange* out) const {
  out->set_start(start_);
  out->set_end(end_);
  CopyOptionsTo(*options_, proto_features_, out);
}

// Rebuilds the schema message, keeping declaration order so that positions, such as a field's
// oneof index, still fit the copy. Elements are appended, so `out` should start empty. A JSON name
// is written only for fields marked as having one; CopyJsonNameTo writes the rest.
void Descriptor::CopyTo(DescriptorKest* out) const {
  out->set_name(name());
  for (int i = 0; i < field_count(); ++i) field(i)->CopyTo(out->add_field());
  for (int i = 0; i < oneof_decl_count(); ++i) {
    oneof_decl(i)->CopyTo(out->add_oneof_decl());
  }
  for (int i = 0; i < nested_type_count(); ++i) {
    nested_type(i)->CopyTo(out->add_nested_type());
  }
  for (int i = 0; i < enum_type_count(); ++i) {
    enum_type(i)->CopyTo(out->add_enum_type());
  }
  for (int i = 0; i < extension_range_count(); ++i) {
    extension_range(i)->CopyTo(out->add_extension_range());
  }
  for (int i = 0; i < extension_count(); ++i) {
    extension(i)->CopyTo(out->add_extension());
  }
  for (int i = 0; i < reserved_range_count(); ++i) {
    DescriptorKest_ReservedRange* range = out->add_reserved_range();
    range->set_start(reserved_range(i)->start);
    range->set_end(reserved_range(i)->end);
  }
  for (int i = 0; i < reserved_name_count(); ++i) {
    out->add_reserved_name(reserved_name(i));
  }
  CopyOptionsTo(*options_, proto_features_, out);
  if (visibility_ != 0) out->set_visibility(visibility_keyword());
}

// A path alternates field numbers of the schema messages with positions in their lists. The second
// message nested in the file's first message has the path message_type, 0, nested_type, 1. The
// parent's part must be written first, which the recursion does before anything is pushed here.
void Descriptor::GetLocationPath(std::vector<int>* output) const {
  if (containing_type_ != nullptr) {
    containing_type_->GetLocationPath(output);
    output->push_back(DescriptorKest::kNestedTypeFieldNumber);
  } else {
    output->push_back(FileDescriptorKest::kMessageTypeFieldNumber);
  }
  output->push_back(index());
}

bool Descriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file_->GetSourceLocation(path, out_location);
}

// ============================================================================
// FieldDescriptor
// ============================================================================

bool FieldDescriptor::is_required() const {
  // Until features are merged only the declared label is known. Afterwards the features decide, so
  // a field can be required without carrying the label.
  if (merged_features_ == nullptr) return label_ == LABEL_REQUIRED;
  return merged_features_->field_presence() ==
         FeatureSet_FieldPresence_LEGACY_REQUIRED;
}

bool FieldDescriptor::is_packed() const {
  if (!is_repeated()) return false;
  // Strings, bytes, messages and groups cannot be packed whatever the features say; for the other
  // types the encoding feature decides.
  switch (type()) {
    case TYPE_STRING:
    case TYPE_GROUP:
    case TYPE_MESSAGE:
    case TYPE_BYTES:
      return false;
    default:
      return FeaturesOrDefault(merged_features_).repeated_field_encoding() ==
             FeatureSet_RepeatedFieldEncoding_PACKED;
  }
}

bool FieldDescriptor::requires_utf8_validation() const {
  return type() == TYPE_STRING &&
         FeaturesOrDefault(merged_features_).utf8_validation() ==
             FeatureSet_Utf8Validation_VERIFY;
}

// Repeated fields are ruled out first. Extensions, oneof members and messages then have presence
// whatever their features are, so IMPLICIT can turn it off only for the singular fields that
// remain.
bool FieldDescriptor::has_presence() const {
  if (is_repeated()) return false;
  return is_extension() || containing_oneof_ != nullptr ||
         cpp_type() == CPPTYPE_MESSAGE ||
         FeaturesOrDefault(merged_features_).field_presence() !=
             FeatureSet_FieldPresence_IMPLICIT;
}

// The flag comes first because a kest3 optional field sits in a synthetic oneof, which the second
// test would reject. That test covers plain singular fields of kest2 files and leaves out required
// fields and oneof members.
bool FieldDescriptor::has_optional_keyword() const {
  return kest3_optional_ ||
         (file_->edition() == EDITION_KEST2 && !is_repeated() &&
          !is_required() && containing_oneof_ == nullptr);
}

// The C++ feature can make the field closed even when its enum is open; without it the enum's own
// setting decides. An enum type that did not resolve counts as not closed.
bool FieldDescriptor::legacy_enum_field_treated_as_closed() const {
  if (type() != TYPE_ENUM) return false;
  if (FeaturesOrDefault(merged_features_)
          .GetExtension(ks::cpp)
          .legacy_closed_enum()) {
    return true;
  }
  const EnumDescriptor* enum_type = this->enum_type();
  return enum_type != nullptr && enum_type->is_closed();
}

bool FieldDescriptor::is_map_message_type() const {
  const Descriptor* type = message_type();
  return type != nullptr && type->options().map_entry();
}

FieldDescriptor::CppStringType FieldDescriptor::CalculateCppStringType()
    const {
  // These fields have the CORD feature but report kString. The check must come before the switch,
  // which would return kCord for them.
  if (internal::cpp::IsStringFieldWithPrivatizedAccessors(*this)) {
    return CppStringType::kString;
  }
  switch (FeaturesOrDefault(merged_features_)
              .GetExtension(ks::cpp)
              .string_type()) {
    case ks::CppFeatures_StringType_VIEW:
      return CppStringType::kView;
    case ks::CppFeatures_StringType_CORD:
      return CppStringType::kCord;
    default:
      return CppStringType::kString;
  }
}

const OneofDescriptor* FieldDescriptor::real_containing_oneof() const {
  return containing_oneof_ != nullptr && !containing_oneof_->is_synthetic()
             ? containing_oneof_
             : nullptr;
}

// Position among the oneof's members, which is not the same as index(). The distance is taken from
// the first member, so the members of a oneof must lie next to one another in the field array. A
// field outside any oneof stops the process.
int FieldDescriptor::index_in_oneof() const {
  KESTRIUM_CHECK(containing_oneof_ != nullptr);
  return static_cast<int>(this - containing_oneof_->fields_);
}

const Descriptor* FieldDescriptor::extension_scope() const {
  KESTRIUM_CHECK(is_extension_) << "extension_scope() of a non-extension";
  return extension_scope_;
}

void FieldDescriptor::TypeOnceInitThunk(const FieldDescriptor* field) {
  field->TypeOnceInit();
}

// Looks the type up and returns the outcome without storing it. TypeOnceInit stores one such
// outcome for good; while this thread builds in the pool, the accessors call this function afresh
// each time.
FieldDescriptor::LazyType FieldDescriptor::ResolveLazyType() const {
  LazyType resolved;
  const bool expecting_enum = type_ == TYPE_ENUM;
  // The search starts in the scope that holds the field, so for pkg.M.f a relative name is first
  // tried inside pkg.M.
  Symbol result = file_->pool()->CrossLinkOnDemandHelper(
      *lazy_type_name_, ScopeOf(full_name()), expecting_enum);
  // A name that is missing, or names the other kind of type than the one
  // the schema declared, leaves the type null: the file came from outside
  // and was not validated when it was built. Without a declared kind either
  // kind is taken.
  if ((!expecting_enum || lazy_kind_) && result.type() == Symbol::MESSAGE) {
    resolved.message_type = result.descriptor();
  } else if ((expecting_enum || lazy_kind_) &&
             result.type() == Symbol::ENUM) {
    resolved.enum_type = result.enum_descriptor();
    // The default is kept as text until its enum is known. When no name was given, or the enum has
    // no such value, the first value is used; an enum without values leaves the default null.
    if (lazy_default_value_enum_name_ != nullptr) {
      resolved.default_value =
          resolved.enum_type->FindValueByName(*lazy_default_value_enum_name_);
    }
    if (resolved.default_value == nullptr &&
        resolved.enum_type->value_count() > 0) {
      resolved.default_value = resolved.enum_type->value(0);
    }
  } else {
    resolved.found = false;
  }
  return resolved;
}

// Runs under the field's once-flag, so these plain writes are complete before the accessors read
// them. On failure nothing is written: the error is logged, the members keep what they held, and
// the lookup is not tried again.
void FieldDescriptor::TypeOnceInit() const {
  LazyType resolved = ResolveLazyType();
  if (!resolved.found) {
    KESTRIUM_LOG(ERROR) << "The type \"" << *lazy_type_name_ << "\" of field "
                        << full_name() << " could not be resolved to "
                        << (type_ == TYPE_ENUM ? "an enum" : "a message")
                        << " type.";
    return;
  }
  message_type_ = resolved.message_type;
  enum_type_ = resolved.enum_type;
  default_value_enum_ = resolved.default_value;
  if (lazy_kind_) type_ = KindOf(resolved);
}

// The type of a field with `lazy_kind_` once its type name has resolved to
// `resolved`: an enum field, or a message field that is a group when its
// features ask for delimited encoding (map entries never are).
FieldDescriptor::Type FieldDescriptor::KindOf(const LazyType& resolved) const {
  if (resolved.enum_type != nullptr) return TYPE_ENUM;
  if (resolved.message_type != nullptr &&
      merged_features_->message_encoding() == FeatureSet::DELIMITED &&
      !resolved.message_type->options().map_entry() &&
      !(containing_type_ != nullptr &&
        containing_type_->options().map_entry())) {
    return TYPE_GROUP;
  }
  // Also the answer when the type was not found.
  return TYPE_MESSAGE;
}

FieldDescriptor::Type FieldDescriptor::LazyKindType() const {
  if (IsBuildingOnThisThread(file_->pool())) {
    // Not cached: the build may still be rolled back.
    return KindOf(ResolveLazyType());
  }
  absl::call_once(*type_once_, &FieldDescriptor::TypeOnceInitThunk, this);
  return static_cast<Type>(type_);
}

// Without type_once_ the type needs no lookup. Otherwise the first call may load files and take
// the pool's lock, so callers must not hold that lock unless this thread is building in the pool.
// Null is possible when the type could not be found.
const Descriptor* FieldDescriptor::message_type() const {
  if (type_once_ != nullptr) {
    if (IsBuildingOnThisThread(file_->pool())) {
      return ResolveLazyType().message_type;
    }
    absl::call_once(*type_once_, &FieldDescriptor::TypeOnceInitThunk, this);
  }
  return message_type_;
}

// Uses the same once-flag as message_type(), so whichever is called first settles both pointers
// and the default value.
const EnumDescriptor* FieldDescriptor::enum_type() const {
  if (type_once_ != nullptr) {
    if (IsBuildingOnThisThread(file_->pool())) {
      return ResolveLazyType().enum_type;
    }
    absl::call_once(*type_once_, &FieldDescriptor::TypeOnceInitThunk, this);
  }
  return enum_type_;
}

const EnumValueDescriptor* FieldDescriptor::default_value_enum() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_ENUM);
  if (type_once_ != nullptr) {
    if (IsBuildingOnThisThread(file_->pool())) {
      return ResolveLazyType().default_value;
    }
    absl::call_once(*type_once_, &FieldDescriptor::TypeOnceInitThunk, this);
  }
  return default_value_enum_;
}

// This and the typed getters below check the C++ type before reading, because the default is held
// in a member chosen by type and another member says nothing about this field.
int32_t FieldDescriptor::default_value_int32() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_INT32);
  return default_value_int32_;
}
int64_t FieldDescriptor::default_value_int64() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_INT64);
  return default_value_int64_;
}
uint32_t FieldDescriptor::default_value_uint32() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_UINT32);
  return default_value_uint32_;
}
uint64_t FieldDescriptor::default_value_uint64() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_UINT64);
  return default_value_uint64_;
}
float FieldDescriptor::default_value_float() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_FLOAT);
  return default_value_float_;
}
double FieldDescriptor::default_value_double() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_DOUBLE);
  return default_value_double_;
}
bool FieldDescriptor::default_value_bool() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_BOOL);
  return default_value_bool_;
}
// A null pointer means an empty default, so a field without one needs no string of its own.
const std::string& FieldDescriptor::default_value_string() const {
  KESTRIUM_CHECK_EQ(cpp_type(), CPPTYPE_STRING);
  return default_value_string_ != nullptr ? *default_value_string_
                                          : EmptyString();
}

// Stops the process when the field has no explicit default, so callers must test for one first.
// With quoting, strings and bytes are both escaped. Without it bytes are still escaped but text is
// returned raw, which is the form CopyTo writes.
std::string FieldDescriptor::DefaultValueAsString(
    bool quote_string_type) const {
  if (!has_default_value_) KESTRIUM_LOG(FATAL) << "No default value";
  switch (cpp_type()) {
    case CPPTYPE_INT32:
      return absl::StrCat(default_value_int32_);
    case CPPTYPE_INT64:
      return absl::StrCat(default_value_int64_);
    case CPPTYPE_UINT32:
      return absl::StrCat(default_value_uint32_);
    case CPPTYPE_UINT64:
      return absl::StrCat(default_value_uint64_);
    case CPPTYPE_FLOAT:
      return io::SimpleFtoa(default_value_float_);
    case CPPTYPE_DOUBLE:
      return io::SimpleDtoa(default_value_double_);
    case CPPTYPE_BOOL:
      return default_value_bool_ ? "true" : "false";
    case CPPTYPE_STRING: {
      const std::string& value = default_value_string();
      if (quote_string_type) return absl::StrCat("\"", absl::CEscape(value), "\"");
      return type() == TYPE_BYTES ? absl::CEscape(value) : value;
    }
    case CPPTYPE_ENUM: {
      const EnumValueDescriptor* value = default_value_enum();
      return value != nullptr ? value->name() : std::string();
    }
    case CPPTYPE_MESSAGE:
      break;
  }
  KESTRIUM_LOG(FATAL) << "Messages can't have default values!";
  return std::string();
}

// An optional message-set extension declared inside its own message type is printed under that
// type's name: pkg.M.ext of type pkg.M gives pkg.M. FindExtensionByPrintableName reverses this
// with matching conditions, so the two must change together.
const std::string& FieldDescriptor::PrintableNameForExtension() const {
  if (is_extension_ && containing_type_ != nullptr &&
      containing_type_->options().message_set_wire_format() &&
      type() == TYPE_MESSAGE && label() == LABEL_OPTIONAL &&
      message_type() == extension_scope_ && extension_scope_ != nullptr) {
    return message_type()->full_name();
  }
  return full_name();
}

std::string FieldDescriptor::FieldTypeNameDebugString() const {
  switch (type()) {
    case TYPE_MESSAGE:
      return absl::StrCat(".", message_type()->full_name());
    case TYPE_ENUM:
      return absl::StrCat(".", enum_type()->full_name());
    case TYPE_GROUP:
      // From edition 2023 on a group is named by its type, like a message; in older files it is
      // spelled with the type keyword instead.
      if (IsEditionOrLater(file_)) {
        return absl::StrCat(".", message_type()->full_name());
      }
      return kTypeToName[type()];
    default:
      return kTypeToName[type()];
  }
}

void FieldDescriptor::CopyTo(FieldDescriptorKest* out) const {
  out->set_name(name());
  out->set_number(number());
  if (has_json_name_) out->set_json_name(json_name());
  if (kest3_optional_) out->set_kest3_optional(true);

  // From edition 2023 on, required and group are matters of features, not of label and type. A
  // required field therefore goes out as LABEL_OPTIONAL and a group as TYPE_MESSAGE.
  const bool editions = IsEditionOrLater(file_);
  Label label = this->label();
  if (editions && label == LABEL_REQUIRED) label = LABEL_OPTIONAL;
  out->set_label(static_cast<FieldDescriptorKest_Label>(label));
  Type type = this->type();
  if (editions && type == TYPE_GROUP) type = TYPE_MESSAGE;
  out->set_type(static_cast<FieldDescriptorKest_Type>(type));

  if (is_extension_) {
    const Descriptor* extendee = containing_type_;
    // A leading dot marks a name as fully qualified. A placeholder made from a relative name has
    // no known scope, so adding the dot would change what the name refers to.
    if (extendee->is_unqualified_placeholder()) {
      out->set_extendee(extendee->full_name());
    } else {
      out->set_extendee(absl::StrCat(".", extendee->full_name()));
    }
  }

  if (type_once_ != nullptr) {
    // Not resolved yet, perhaps: write the names as they were given rather
    // than loading files (which may need the pool's lock).
    out->set_type_name(*lazy_type_name_);
  } else if (cpp_type() == CPPTYPE_MESSAGE) {
    if (message_type_->is_placeholder()) {
      // A placeholder may stand for a message or an enum.
      out->clear_type();
    }
    if (message_type_->is_unqualified_placeholder()) {
      out->set_type_name(message_type_->full_name());
    } else {
      out->set_type_name(absl::StrCat(".", message_type_->full_name()));
    }
  } else if (cpp_type() == CPPTYPE_ENUM) {
    if (enum_type_->is_unqualified_placeholder()) {
      out->set_type_name(enum_type_->full_name());
    } else {
      out->set_type_name(absl::StrCat(".", enum_type_->full_name()));
    }
  }

  if (has_default_value_) {
    // A lazy enum default is written by its stored name. DefaultValueAsString would resolve the
    // type, and would print the first value if the enum lacked that name.
    if (cpp_type() == CPPTYPE_ENUM && type_once_ != nullptr &&
        lazy_default_value_enum_name_ != nullptr) {
      out->set_default_value(*lazy_default_value_enum_name_);
    } else {
      out->set_default_value(DefaultValueAsString(false));
    }
  }

  if (containing_oneof_ != nullptr && !is_extension_) {
    out->set_oneof_index(containing_oneof_->index());
  }

  const bool has_features = HasFeatures(proto_features_);
  // CopyOptionsTo is not enough here: a legacy ctype is held outside the options and also calls
  // for an options message. It is set after the copy, which would otherwise overwrite it.
  if (&options() != &FieldOptions::default_instance() || has_features ||
      has_legacy_kest_ctype()) {
    FieldOptions* options = out->mutable_options();
    *options = this->options();
    if (has_legacy_kest_ctype()) {
      options->set_ctype(static_cast<FieldOptions_CType>(legacy_ctype_));
    }
    if (has_features) *options->mutable_features() = *proto_features_;
  }
}

void FieldDescriptor::CopyJsonNameTo(FieldDescriptorKest* out) const {
  out->set_json_name(json_name());
}

// An extension is located by where it is declared, not by the message it extends. In the file the
// path is just the extension field and the index; in a message, that message's path comes first.
void FieldDescriptor::GetLocationPath(std::vector<int>* output) const {
  if (is_extension_) {
    if (extension_scope_ == nullptr) {
      output->push_back(FileDescriptorKest::kExtensionFieldNumber);
    } else {
      extension_scope_->GetLocationPath(output);
      output->push_back(DescriptorKest::kExtensionFieldNumber);
    }
  } else {
    containing_type_->GetLocationPath(output);
    output->push_back(DescriptorKest::kFieldFieldNumber);
  }
  output->push_back(index());
}

bool FieldDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file_->GetSourceLocation(path, out_location);
}

// ============================================================================
// OneofDescriptor
// ============================================================================

const FileDescriptor* OneofDescriptor::file() const {
  return containing_type_->file();
}

// Such a oneof has exactly one member, and that member carries the kest3 optional flag. The count
// is tested first, so fields_[0] is read only when it exists.
bool OneofDescriptor::is_synthetic() const {
  return field_count_ == 1 && fields_[0].kest3_optional_;
}

void OneofDescriptor::CopyTo(OneofDescriptorKest* out) const {
  out->set_name(name());
  CopyOptionsTo(*options_, proto_features_, out);
}

void OneofDescriptor::GetLocationPath(std::vector<int>* output) const {
  containing_type_->GetLocationPath(output);
  output->push_back(DescriptorKest::kOneofDeclFieldNumber);
  output->push_back(index());
}

bool OneofDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file()->GetSourceLocation(path, out_location);
}

// ============================================================================
// EnumDescriptor, EnumValueDescriptor
// ============================================================================

SymbolVisibility EnumDescriptor::visibility_keyword() const {
  return static_cast<SymbolVisibility>(visibility_);
}

bool EnumDescriptor::is_closed() const {
  return FeaturesOrDefault(merged_features_).enum_type() ==
         FeatureSet_EnumType_CLOSED;
}

// Searches with the enum itself as parent, although the full name of a value belongs to the scope
// around the enum.
const EnumValueDescriptor* EnumDescriptor::FindValueByName(
    absl::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).enum_value_descriptor();
}

const EnumValueDescriptor* EnumDescriptor::FindValueByNumber(
    int number) const {
  // Values numbered consecutively from the first are reached by offset. With first number 5 and
  // limit 4, number 7 gives offset 2 and so values_[2], while 9 gives offset 4 and goes to the
  // table. The count is tested because values_[0] is read.
  if (value_count_ > 0) {
    // 64-bit arithmetic: the distance between two int32 numbers may not fit.
    const int64_t offset =
        static_cast<int64_t>(number) - static_cast<int64_t>(values_[0].number_);
    if (offset >= 0 && offset < sequential_value_limit_) {
      return values_ + offset;
    }
  }
  return file_->tables_->FindEnumValueByNumber(this, number);
}

// Gives a descriptor for any number, making one when the enum lacks it. Such a value belongs to
// the file's tables, has index() -1, and is still not found by FindValueByNumber.
const EnumValueDescriptor* EnumDescriptor::FindValueByNumberCreatingIfUnknown(
    int number) const {
  const EnumValueDescriptor* result = FindValueByNumber(number);
  if (result != nullptr) return result;
  return file_->tables_->FindEnumValueByNumberCreatingIfUnknown(this, number);
}

// Both ends are inclusive, so a range from 5 to 7 holds 7, and a range can reach the largest int.
const EnumDescriptor::ReservedRange*
EnumDescriptor::FindReservedRangeContainingNumber(int number) const {
  for (int i = 0; i < reserved_range_count_; ++i) {
    const ReservedRange* range = reserved_range(i);
    if (number >= range->start && number <= range->end) return range;
  }
  return nullptr;
}

bool EnumDescriptor::IsReservedName(absl::string_view name) const {
  for (int i = 0; i < reserved_name_count_; ++i) {
    if (reserved_name(i) == name) return true;
  }
  return false;
}

void EnumDescriptor::CopyTo(EnumDescriptorKest* out) const {
  out->set_name(name());
  for (int i = 0; i < value_count(); ++i) value(i)->CopyTo(out->add_value());
  for (int i = 0; i < reserved_range_count(); ++i) {
    EnumDescriptorKest_EnumReservedRange* range = out->add_reserved_range();
    range->set_start(reserved_range(i)->start);
    range->set_end(reserved_range(i)->end);
  }
  for (int i = 0; i < reserved_name_count(); ++i) {
    out->add_reserved_name(reserved_name(i));
  }
  CopyOptionsTo(*options_, proto_features_, out);
  if (visibility_ != 0) out->set_visibility(visibility_keyword());
}

void EnumDescriptor::GetLocationPath(std::vector<int>* output) const {
  if (containing_type_ != nullptr) {
    containing_type_->GetLocationPath(output);
    output->push_back(DescriptorKest::kEnumTypeFieldNumber);
  } else {
    output->push_back(FileDescriptorKest::kEnumTypeFieldNumber);
  }
  output->push_back(index());
}

bool EnumDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file_->GetSourceLocation(path, out_location);
}

void EnumValueDescriptor::CopyTo(EnumValueDescriptorKest* out) const {
  out->set_name(name());
  out->set_number(number());
  CopyOptionsTo(*options_, proto_features_, out);
}

void EnumValueDescriptor::GetLocationPath(std::vector<int>* output) const {
  type_->GetLocationPath(output);
  output->push_back(EnumDescriptorKest::kValueFieldNumber);
  output->push_back(index());
}

bool EnumValueDescriptor::GetSourceLocation(
    SourceLocation* out_location) const {
  // A value made for an unknown number has no place in the schema, and its -1 must not end up in a
  // path.
  if (index() < 0) return false;
  std::vector<int> path;
  GetLocationPath(&path);
  return file()->GetSourceLocation(path, out_location);
}

// ============================================================================
// ServiceDescriptor, MethodDescriptor
// ============================================================================

const MethodDescriptor* ServiceDescriptor::FindMethodByName(
    absl::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).method_descriptor();
}

void ServiceDescriptor::CopyTo(ServiceDescriptorKest* out) const {
  out->set_name(name());
  for (int i = 0; i < method_count(); ++i) method(i)->CopyTo(out->add_method());
  CopyOptionsTo(*options_, proto_features_, out);
}

void ServiceDescriptor::GetLocationPath(std::vector<int>* output) const {
  output->push_back(FileDescriptorKest::kServiceFieldNumber);
  output->push_back(index());
}

bool ServiceDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file_->GetSourceLocation(path, out_location);
}

namespace internal {

// A null once_ means there is nothing left to resolve. Otherwise the first call outside a build
// fixes the result and later calls ignore `scope`, so callers should pass the same one each time.
// While this thread builds in the pool, each call looks the name up again.
const Descriptor* LazyDescriptor::Get(const FileDescriptor* file,
                                      absl::string_view scope) const {
  if (once_ != nullptr && IsBuildingOnThisThread(file->pool())) {
    return file->pool()
        ->CrossLinkOnDemandHelper(*name_, scope, false)
        .descriptor();
  }
  if (once_ != nullptr) {
    absl::call_once(*once_, [this, file, scope] {
      Symbol result =
          file->pool()->CrossLinkOnDemandHelper(*name_, scope, false);
      descriptor_ = result.descriptor();
      if (descriptor_ == nullptr) {
        KESTRIUM_LOG(ERROR) << "The message type \"" << *name_
                            << "\" could not be resolved.";
      }
    });
  }
  return descriptor_;
}

}  // namespace internal

void MethodDescriptor::CopyTo(MethodDescriptorKest* out) const {
  out->set_name(name());
  // Types not resolved yet keep the names they were given; resolving them
  // here could need the pool's lock.
  auto type_name = [](const internal::LazyDescriptor& lazy,
                      const FileDescriptor* file) -> std::string {
    if (lazy.once_ != nullptr) return *lazy.name_;
    // With once_ null, Get returns the stored descriptor at once, so the empty scope is not used
    // for any lookup.
    const Descriptor* type = lazy.Get(file, absl::string_view());
    return type->is_unqualified_placeholder()
               ? type->full_name()
               : absl::StrCat(".", type->full_name());
  };
  out->set_input_type(type_name(input_type_, file()));
  out->set_output_type(type_name(output_type_, file()));
  CopyOptionsTo(*options_, proto_features_, out);
  if (client_streaming_) out->set_client_streaming(true);
  if (server_streaming_) out->set_server_streaming(true);
}

void MethodDescriptor::GetLocationPath(std::vector<int>* output) const {
  service_->GetLocationPath(output);
  output->push_back(ServiceDescriptorKest::kMethodFieldNumber);
  output->push_back(index());
}

bool MethodDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file()->GetSourceLocation(path, out_location);
}

// ============================================================================
// FileDescriptor
// ============================================================================

void FileDescriptor::DependenciesOnceInitThunk(const FileDescriptor* file) {
  file->DependenciesOnceInit();
}

// Fills the imports that were left null, which may load their files through the pool. One that
// cannot be found stays null, and dependency() then returns null for it.
void FileDescriptor::DependenciesOnceInit() const {
  for (int i = 0; i < dependency_count_; ++i) {
    if (dependencies_[i] == nullptr && dependencies_names_[i] != nullptr) {
      dependencies_[i] = pool_->FindFileByName(*dependencies_names_[i]);
    }
  }
}

// Outside a build the first call fills the missing entries of the whole list, not just this one. A
// build on this thread looks the name up directly instead: waiting for the once-flag could
// deadlock if the thread running it needs the lock this one holds.
const FileDescriptor* FileDescriptor::dependency(int index) const {
  if (dependencies_once_ != nullptr && dependencies_names_ != nullptr &&
      dependencies_names_[index] != nullptr && IsBuildingOnThisThread(pool_)) {
    // The entry may be being filled by another thread's once-init.
    return pool_->FindFileByName(*dependencies_names_[index]);
  }
  if (dependencies_once_ != nullptr) {
    absl::call_once(*dependencies_once_,
                    &FileDescriptor::DependenciesOnceInitThunk, this);
  }
  return dependencies_[index];
}

// The list holds positions among the dependencies, not files: with public_dependencies_[0] equal
// to 2, the result is dependency(2).
const FileDescriptor* FileDescriptor::public_dependency(int index) const {
  return dependency(public_dependencies_[index]);
}

const FileDescriptor* FileDescriptor::weak_dependency(int index) const {
  return dependency(weak_dependencies_[index]);
}

const Descriptor* FileDescriptor::FindMessageTypeByName(
    absl::string_view name) const {
  return tables_->FindNestedSymbol(this, name).descriptor();
}

const EnumDescriptor* FileDescriptor::FindEnumTypeByName(
    absl::string_view name) const {
  return tables_->FindNestedSymbol(this, name).enum_descriptor();
}

const EnumValueDescriptor* FileDescriptor::FindEnumValueByName(
    absl::string_view name) const {
  return tables_->FindNestedSymbol(this, name).enum_value_descriptor();
}

const ServiceDescriptor* FileDescriptor::FindServiceByName(
    absl::string_view name) const {
  return tables_->FindNestedSymbol(this, name).service_descriptor();
}

const FieldDescriptor* FileDescriptor::FindExtensionByName(
    absl::string_view name) const {
  const FieldDescriptor* result =
      tables_->FindNestedSymbol(this, name).field_descriptor();
  return result != nullptr && result->is_extension() ? result : nullptr;
}

const FieldDescriptor* FileDescriptor::FindExtensionByLowercaseName(
    absl::string_view name) const {
  const FieldDescriptor* result = tables_->FindFieldByLowercaseName(this, name);
  return result != nullptr && result->is_extension() ? result : nullptr;
}

const FieldDescriptor* FileDescriptor::FindExtensionByCamelcaseName(
    absl::string_view name) const {
  const FieldDescriptor* result = tables_->FindFieldByCamelcaseName(this, name);
  return result != nullptr && result->is_extension() ? result : nullptr;
}

// A kest2 file gets neither syntax nor edition, kest3 gets the syntax alone, and from edition 2023
// on both are written.
void FileDescriptor::CopyHeadingTo(FileDescriptorKest* out) const {
  out->set_name(name());
  if (!package().empty()) out->set_package(package());
  if (edition_ == EDITION_KEST3) {
    out->set_syntax("kest3");
  } else if (IsEditionOrLater(this)) {
    out->set_syntax("editions");
    out->set_edition(edition_);
  }
  CopyOptionsTo(*options_, proto_features_, out);
}

// Source code info and derived JSON names are left out; CopySourceCodeInfoTo and CopyJsonNameTo
// add them to the finished copy.
void FileDescriptor::CopyTo(FileDescriptorKest* out) const {
  CopyHeadingTo(out);
  for (int i = 0; i < dependency_count_; ++i) {
    // Names, not dependency(i): that could load files in a lazy pool.
    if (dependencies_names_ != nullptr && dependencies_names_[i] != nullptr) {
      out->add_dependency(*dependencies_names_[i]);
    } else {
      out->add_dependency(dependencies_[i]->name());
    }
  }
  // These are positions in the dependency list just written, so that list must keep its order and
  // length, imports that have not been loaded included.
  for (int i = 0; i < public_dependency_count_; ++i) {
    out->add_public_dependency(public_dependencies_[i]);
  }
  for (int i = 0; i < weak_dependency_count_; ++i) {
    out->add_weak_dependency(weak_dependencies_[i]);
  }
  for (int i = 0; i < option_dependency_count_; ++i) {
    out->add_option_dependency(option_dependency_name(i));
  }
  for (int i = 0; i < message_type_count_; ++i) {
    message_type(i)->CopyTo(out->add_message_type());
  }
  for (int i = 0; i < enum_type_count_; ++i) {
    enum_type(i)->CopyTo(out->add_enum_type());
  }
  for (int i = 0; i < service_count_; ++i) {
    service(i)->CopyTo(out->add_service());
  }
  for (int i = 0; i < extension_count_; ++i) {
    extension(i)->CopyTo(out->add_extension());
  }
}

void FileDescriptor::CopySourceCodeInfoTo(FileDescriptorKest* out) const {
  if (source_code_info_ != nullptr &&
      source_code_info_ != &SourceCodeInfo::default_instance()) {
    *out->mutable_source_code_info() = *source_code_info_;
  }
}

namespace {

// `out` must have been copied from this message, since elements are matched by position alone. The
// sizes are compared before any element is touched, and a mismatch stops the process.
void CopyMessageJsonNames(const Descriptor* message, DescriptorKest* out) {
  if (out->field_size() != message->field_count() ||
      out->nested_type_size() != message->nested_type_count() ||
      out->extension_size() != message->extension_count()) {
    KESTRIUM_LOG(FATAL) << "Cannot copy json_name to a kest of a different size.";
  }
  for (int i = 0; i < message->field_count(); ++i) {
    message->field(i)->CopyJsonNameTo(out->mutable_field(i));
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CopyMessageJsonNames(message->nested_type(i), out->mutable_nested_type(i));
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    message->extension(i)->CopyJsonNameTo(out->mutable_extension(i));
  }
}

}  // namespace

void FileDescriptor::CopyJsonNameTo(FileDescriptorKest* out) const {
  if (out->message_type_size() != message_type_count_ ||
      out->extension_size() != extension_count_) {
    KESTRIUM_LOG(FATAL) << "Cannot copy json_name to a kest of a different size.";
  }
  for (int i = 0; i < message_type_count_; ++i) {
    CopyMessageJsonNames(message_type(i), out->mutable_message_type(i));
  }
  for (int i = 0; i < extension_count_; ++i) {
    extension(i)->CopyJsonNameTo(out->mutable_extension(i));
  }
}

bool FileDescriptor::GetSourceLocation(const std::vector<int>& path,
                                       SourceLocation* out_location) const {
  if (out_location == nullptr) return false;
  const SourceCodeInfo_Location* location =
      tables_->GetSourceLocation(path, source_code_info_);
  if (location == nullptr) return false;
  const int span_size = location->span_size();
  if (span_size != 3 && span_size != 4) return false;
  out_location->start_line = location->span(0);
  out_location->start_column = location->span(1);
  out_location->end_line = location->span(span_size == 3 ? 0 : 2);
  out_location->end_column = location->span(span_size - 1);
  out_location->leading_comments = location->leading_comments();
  out_location->trailing_comments = location->trailing_comments();
  out_location->leading_detached_comments.assign(
      location->leading_detached_comments().begin(),
      location->leading_detached_comments().end());
  return true;
}

bool FileDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  return GetSourceLocation(std::vector<int>(), out_location);
}

// ============================================================================
// DescriptorPool: construction and the generated pool
// ============================================================================

DescriptorPool::DescriptorPool()
    : mutex_(nullptr),
      fallback_database_(nullptr),
      default_error_collector_(nullptr),
      underlay_(nullptr),
      tables_(new Tables) {}

// Lookups in this pool can build files, so they need a mutex. The other two constructors leave it
// null and lookups then take no lock, so callers must not build in such a pool while other threads
// use it.
DescriptorPool::DescriptorPool(DescriptorDatabase* fallback_database,
                               ErrorCollector* error_collector)
    : mutex_(new absl::Mutex),
      fallback_database_(fallback_database),
      default_error_collector_(error_collector),
      underlay_(nullptr),
      tables_(new Tables) {}

// Names not found here are looked for in `underlay`, which must therefore outlive the use of this
// pool.
DescriptorPool::DescriptorPool(const DescriptorPool* underlay)
    : mutex_(nullptr),
      fallback_database_(nullptr),
      default_error_collector_(nullptr),
      underlay_(underlay),
      tables_(new Tables) {}

DescriptorPool::~DescriptorPool() { delete mutex_; }

namespace {

// The generated database and the bytes already added to it. Filled under the
// generated pool's mutex, except while it is created (before the pool
// exists).
struct GeneratedRegistry {
  EncodedDescriptorDatabase database;
  // Keyed by the address of the bytes, not their content: adding one array twice has no effect,
  // while two arrays with equal contents count as different files.
  absl::flat_hash_set<const void*> registered;
};

GeneratedRegistry* Registry() {
  static GeneratedRegistry* registry =
      internal::OnShutdownDelete(new GeneratedRegistry);
  return registry;
}

EncodedDescriptorDatabase* GeneratedDatabase() { return &Registry()->database; }

// Adds one file's bytes unless they are registered already.
void AddGeneratedFileLocked(const void* encoded_file_descriptor, int size) {
  // A file can arrive twice, through InternalAddGeneratedFile and as an import of a table. The
  // address is recorded only once the database has accepted the bytes.
  if (Registry()->registered.contains(encoded_file_descriptor)) return;
  KESTRIUM_CHECK(GeneratedDatabase()->Add(encoded_file_descriptor, size));
  Registry()->registered.insert(encoded_file_descriptor);
}

// Adds the bytes of `table`'s file after those of the files it imports.
// Only the bytes: the files are registered with the generated factory by
// `internal::AddDescriptors` at static initialisation. `in_progress` holds
// the tables whose imports are being added; meeting one again means an
// import cycle, which is cut there (the file is added when its own walk
// ends).
void AddGeneratedTableLocked(
    const internal::DescriptorTable* table,
    std::vector<const internal::DescriptorTable*>* in_progress) {
  if (table == nullptr ||
      Registry()->registered.contains(table->descriptor) ||
      std::find(in_progress->begin(), in_progress->end(), table) !=
          in_progress->end()) {
    return;
  }
  // Pushed before the imports are walked and popped afterwards, so the vector holds just the
  // current chain of imports. If A imports B and B imports A, the second visit to A returns at
  // once, B is added, and then A.
  in_progress->push_back(table);
  for (int i = 0; i < table->num_deps; ++i) {
    AddGeneratedTableLocked(table->deps[i], in_progress);
  }
  in_progress->pop_back();
  AddGeneratedFileLocked(table->descriptor, table->size);
}

}  // namespace

// The static initialiser makes concurrent first callers wait until the settings and the runtime's
// own bytes are in place. Files are not built here: their bytes go into the database, and lookups
// build from it on demand.
DescriptorPool* DescriptorPool::internal_generated_pool() {
  static DescriptorPool* pool = [] {
    auto* p = new DescriptorPool(GeneratedDatabase());
    p->InternalSetLazilyBuildDependencies();
    p->InternalDontEnforceDependencies();
    // The runtime's own schemas (cpp_features.kest imports descriptor.kest),
    // added before the pool is published. Their descriptor tables are
    // constant-initialised, so this works before any static initialiser
    // has run.
    std::vector<const internal::DescriptorTable*> in_progress;
    AddGeneratedTableLocked(
        &descriptor_table_orvane_2fkestrium_2fcpp_5ffeatures_2ekest,
        &in_progress);
    return internal::OnShutdownDelete(p);
  }();
  return pool;
}

const DescriptorPool* DescriptorPool::generated_pool() {
  DescriptorPool* pool = internal_generated_pool();
  // The runtime cannot describe anything without its own schemas.
  static const bool forced = [pool] {
    // Looking a file up also builds it, and the static makes that happen once per process.
    // internal_generated_pool() leaves this out, so registering bytes does not set off a build.
    KESTRIUM_CHECK(pool->FindFileByName(kDescriptorFileName) != nullptr);
    KESTRIUM_CHECK(pool->FindFileByName(kCppFeaturesFileName) != nullptr);
    return true;
  }();
  (void)forced;
  return pool;
}

// The pool is created first, so that the runtime's own schemas are in the database before the
// caller sees it.
DescriptorDatabase* DescriptorPool::internal_generated_database() {
  internal_generated_pool();
  return GeneratedDatabase();
}

void DescriptorPool::InternalAddGeneratedFile(
    const void* encoded_file_descriptor, int size) {
  DescriptorPool* pool = internal_generated_pool();
  // Lookups read the database under this mutex when they miss in the tables, so adding to it needs
  // the lock.
  absl::MutexLock lock(pool->mutex_);
  AddGeneratedFileLocked(encoded_file_descriptor, size);
}

// ============================================================================
// DescriptorPool: symbol lookup
// ============================================================================

Symbol DescriptorPool::FindSymbol(absl::string_view name) const {
  // A pool without a mutex has no fallback database either, so a miss goes straight to the
  // underlay.
  if (mutex_ == nullptr) {
    Symbol result = tables_->FindSymbol(name);
    if (result.IsNull() && underlay_ != nullptr) {
      result = underlay_->FindSymbol(name);
    }
    return result;
  }
  const bool reentered = IsBuildingOnThisThread(this);
  if (!reentered) {
    absl::ReaderMutexLock lock(mutex_);
    // A hit needs no change to the tables, so the shared lock is enough. This path is tried only
    // while no names are recorded as missing; otherwise the exclusive path below clears those
    // records first.
    if (tables_->KnownBadEmpty()) {
      Symbol result = tables_->FindSymbol(name);
      if (!result.IsNull()) return result;
    }
  }
  // The shared lock has been released before this one is taken, and another thread may have built
  // the symbol in between. FindSymbolLocked therefore starts with the tables again.
  absl::MutexLockMaybe lock(reentered ? nullptr : mutex_);
  // The database may have grown since names were recorded as missing.
  if (fallback_database_ != nullptr) tables_->ClearKnownBad();
  Symbol result = FindSymbolLocked(name);
  return result;
}

Symbol DescriptorPool::FindSymbolLocked(absl::string_view name) const {
  return InternalFindSymbol(name, /*build_it=*/true);
}

// Expects the exclusive lock if the pool has one. The order is own tables, underlay, fallback
// database, so a name already known does not cause a build. With `build_it` false this pool loads
// nothing itself.
Symbol DescriptorPool::InternalFindSymbol(absl::string_view name,
                                          bool build_it) const {
  Symbol result = tables_->FindSymbol(name);
  if (!result.IsNull()) return result;
  if (underlay_ != nullptr) {
    result = underlay_->FindSymbol(name);
    if (!result.IsNull()) return result;
  }
  if (build_it && InternalTryFindSymbolInFallbackDatabase(name)) {
    // A built file does not promise the symbol: the database may have named a file without it, and
    // this second lookup then gives null.
    result = tables_->FindSymbol(name);
  }
  return result;
}

bool DescriptorPool::IsSubSymbolOfBuiltType(absl::string_view name) const {
  if (mutex_ != nullptr && !IsBuildingOnThisThread(this)) {
    absl::ReaderMutexLock lock(mutex_);
    return IsSubSymbolOfBuiltTypeLocked(name);
  }
  return IsSubSymbolOfBuiltTypeLocked(name);
}

bool DescriptorPool::IsSubSymbolOfBuiltTypeLocked(
    absl::string_view name) const {
  // For "a.b.c" this tests "a" and then "a.b", but not the full name. Packages do not count,
  // because further files can add to them, whereas a built type is complete.
  for (size_t dot = name.find('.'); dot != absl::string_view::npos;
       dot = name.find('.', dot + 1)) {
    Symbol symbol = tables_->FindSymbol(name.substr(0, dot));
    if (!symbol.IsNull() && !symbol.IsPackage()) return true;
  }
  return underlay_ != nullptr && underlay_->IsSubSymbolOfBuiltType(name);
}

bool DescriptorPool::InternalTryFindSymbolInFallbackDatabase(
    absl::string_view name) const {
  if (fallback_database_ == nullptr) return false;
  // A name that failed before stops here until the records are cleared, so repeated requests
  // within one build do not query the database again.
  if (tables_->IsKnownBadSymbol(name)) return false;
  // A name below a built type would be known already if it existed.
  if (IsSubSymbolOfBuiltTypeLocked(name)) return false;

  FileDescriptorKest file_proto;
  if (!fallback_database_->FindFileContainingSymbol(name, &file_proto) ||
      // An answer naming a file already built is a false positive.
      tables_->FindFile(file_proto.name()) != nullptr ||
      BuildFileFromDatabase(file_proto) == nullptr) {
    tables_->AddKnownBadSymbol(name);
    return false;
  }
  return true;
}

const FileDescriptor* DescriptorPool::InternalTryFindFileInFallbackDatabase(
    absl::string_view name) const {
  if (fallback_database_ == nullptr) return nullptr;
  if (tables_->IsKnownBadFile(name)) return nullptr;
  // The message is parsed on an arena of its own: a large file's parts are
  // allocated in bulk and freed in bulk, and a file built from it keeps the
  // arena (and with it the source code info) instead of a copy.
  ArenaSettings settings;
  settings.start_block_size = 4096;
  settings.max_block_size = 1 << 20;
  auto arena = std::make_unique<Arena>(settings);
  FileDescriptorKest& file_proto =
      *Arena::Create<FileDescriptorKest>(arena.get());
  if (!fallback_database_->FindFileByName(name, &file_proto)) {
    tables_->AddKnownBadFile(name);
    return nullptr;
  }
  // Passing the arena by address lets the builder take it over. If it does not, the unique_ptr
  // frees the parsed message on return, so nothing may keep pointers into file_proto in that case.
  const FileDescriptor* result = BuildFileFromDatabase(file_proto, &arena);
  if (result == nullptr) tables_->AddKnownBadFile(name);
  return result;
}

bool DescriptorPool::TryFindExtensionInFallbackDatabase(
    const Descriptor* containing_type, int field_number) const {
  if (fallback_database_ == nullptr) return false;
  FileDescriptorKest file_proto;
  if (!fallback_database_->FindFileContainingExtension(
          containing_type->full_name(), field_number, &file_proto)) {
    return false;
  }
  // The extensions of a file already built are in the tables, where the caller has looked, so such
  // an answer brings nothing new.
  if (tables_->FindFile(file_proto.name()) != nullptr) return false;
  return BuildFileFromDatabase(file_proto) != nullptr;
}

const FileDescriptor* DescriptorPool::BuildFileFromDatabase(
    FileDescriptorKest& file_proto, std::unique_ptr<Arena>* arena) const {
  if (tables_->IsKnownBadFile(file_proto.name())) return nullptr;
  DescriptorPool* self = const_cast<DescriptorPool*>(this);
  const FileDescriptor* result = nullptr;
  // The marker is set inside the callable because it is thread-local and a dispatcher may run the
  // callable on another thread. `result` is captured by reference, so the dispatcher must have
  // finished the call before it returns.
  auto build = [&] {
    ScopedBuilding building(this);
    result = internal::DescriptorBuilder::BuildFile(
        self, &file_proto, arena, default_error_collector_);
  };
  if (dispatcher_) {
    dispatcher_(build);
  } else {
    build();
  }
  if (result == nullptr) {
    tables_->AddKnownBadFile(file_proto.name());
  } else if (lazily_build_dependencies_) {
    // Writes to the fields' types, so it must happen before the file is handed out and while the
    // caller's lock still keeps readers away.
    MarkLazyDelimitedFields(result);
  }
  return result;
}

void DescriptorPool::MarkLazyDelimitedFields(const FileDescriptor* file) const {
  // Types are looked up without loading anything into this pool: a map
  // entry is declared beside its field and so is built with it. A type not
  // built yet is taken to be an ordinary message, as it cannot be a map
  // entry of a valid schema. The underlay is asked through its own lookups,
  // which take its lock.
  const auto is_map_entry = [this](const FieldDescriptor& field) {
    // This pool's own FindSymbol cannot be used: the building marker is gone by now, so it would
    // try to take the mutex that the caller may still hold.
    Symbol type = FindTypeFromScope(
        *field.lazy_type_name_, ScopeOf(field.full_name()),
        [this](absl::string_view full_name) {
          Symbol symbol = tables_->FindSymbol(full_name);
          if (symbol.IsNull() && underlay_ != nullptr) {
            symbol = underlay_->FindSymbol(full_name);
          }
          return symbol;
        });
    return type.descriptor() != nullptr &&
           type.descriptor()->options().map_entry();
  };
  const auto mark = [&](FieldDescriptor* fields, int count) {
    for (int i = 0; i < count; ++i) {
      FieldDescriptor& field = fields[i];
      // Passes over fields that are linked already, those whose kind is settled later by KindOf,
      // those that are not delimited messages, and map entries or their members. The last test
      // does a lookup, so it runs only when the others have not decided.
      if (field.type_once_ == nullptr || field.lazy_kind_ ||
          field.type_ != FieldDescriptor::TYPE_MESSAGE ||
          field.merged_features_->message_encoding() !=
              FeatureSet::DELIMITED ||
          (field.containing_type_ != nullptr &&
           field.containing_type_->options().map_entry()) ||
          is_map_entry(field)) {
        continue;
      }
      field.type_ = FieldDescriptor::TYPE_GROUP;
    }
  };
  // A lambda cannot name itself, so it receives itself as `self` to go down into nested types.
  const auto mark_message = [&](const Descriptor* message, auto& self) -> void {
    mark(message->fields_, message->field_count_);
    mark(message->extensions_, message->extension_count_);
    for (int i = 0; i < message->nested_type_count_; ++i) {
      self(&message->nested_types_[i], self);
    }
  };
  mark(file->extensions_, file->extension_count_);
  for (int i = 0; i < file->message_type_count_; ++i) {
    mark_message(&file->message_types_[i], mark_message);
  }
}

// Locks for each FindSymbol attempt and again for a placeholder, so it must not be called with the
// mutex held except from a build on this thread. The result is null when the name is not found and
// the pool does not allow unknown types.
Symbol DescriptorPool::CrossLinkOnDemandHelper(absl::string_view name,
                                               absl::string_view scope,
                                               bool expecting_enum) const {
  Symbol result = FindTypeFromScope(
      name, scope, [this](absl::string_view full_name) {
        return FindSymbol(full_name);
      });
  if (result.IsNull() && allow_unknown_) {
    absl::MutexLockMaybe lock(IsBuildingOnThisThread(this) ? nullptr : mutex_);
    result = InternalNewPlaceholder(
        name, expecting_enum ? PLACEHOLDER_ENUM : PLACEHOLDER_MESSAGE);
  }
  return result;
}

// ============================================================================
// DescriptorPool: public lookups
// ============================================================================

const FileDescriptor* DescriptorPool::FindFileByName(
    absl::string_view name) const {
  // Follows the same steps as FindSymbol, and FindFileLocked repeats the table lookup in case
  // another thread built the file between the two locks.
  if (mutex_ == nullptr) {
    const FileDescriptor* result = tables_->FindFile(name);
    if (result == nullptr && underlay_ != nullptr) {
      result = underlay_->FindFileByName(name);
    }
    return result;
  }
  const bool reentered = IsBuildingOnThisThread(this);
  if (!reentered) {
    absl::ReaderMutexLock lock(mutex_);
    if (tables_->KnownBadEmpty()) {
      const FileDescriptor* result = tables_->FindFile(name);
      if (result != nullptr) return result;
    }
  }
  absl::MutexLockMaybe lock(reentered ? nullptr : mutex_);
  if (fallback_database_ != nullptr) tables_->ClearKnownBad();
  const FileDescriptor* result = FindFileLocked(name);
  return result;
}

const FileDescriptor* DescriptorPool::FindFileLocked(
    absl::string_view name) const {
  const FileDescriptor* result = tables_->FindFile(name);
  if (result != nullptr) return result;
  if (underlay_ != nullptr) {
    result = underlay_->FindFileByName(name);
    if (result != nullptr) return result;
  }
  return InternalTryFindFileInFallbackDatabase(name);
}

const FileDescriptor* DescriptorPool::FindFileContainingSymbol(
    absl::string_view symbol_name) const {
  return FindSymbol(symbol_name).GetFile();
}

const Descriptor* DescriptorPool::FindMessageTypeByName(
    absl::string_view name) const {
  return FindSymbol(name).descriptor();
}

const FieldDescriptor* DescriptorPool::FindFieldByName(
    absl::string_view name) const {
  const FieldDescriptor* field = FindSymbol(name).field_descriptor();
  return field != nullptr && !field->is_extension() ? field : nullptr;
}

const FieldDescriptor* DescriptorPool::FindExtensionByName(
    absl::string_view name) const {
  const FieldDescriptor* field = FindSymbol(name).field_descriptor();
  return field != nullptr && field->is_extension() ? field : nullptr;
}

const OneofDescriptor* DescriptorPool::FindOneofByName(
    absl::string_view name) const {
  return FindSymbol(name).oneof_descriptor();
}

const EnumDescriptor* DescriptorPool::FindEnumTypeByName(
    absl::string_view name) const {
  return FindSymbol(name).enum_descriptor();
}

const EnumValueDescriptor* DescriptorPool::FindEnumValueByName(
    absl::string_view name) const {
  return FindSymbol(name).enum_value_descriptor();
}

const ServiceDescriptor* DescriptorPool::FindServiceByName(
    absl::string_view name) const {
  return FindSymbol(name).service_descriptor();
}

const MethodDescriptor* DescriptorPool::FindMethodByName(
    absl::string_view name) const {
  return FindSymbol(name).method_descriptor();
}

const FieldDescriptor* DescriptorPool::FindExtensionByNumber(
    const Descriptor* extendee, int number) const {
  // A message without extension ranges has no extensions, so the answer needs neither a lock nor a
  // database query.
  if (extendee->extension_range_count() == 0) return nullptr;
  if (mutex_ == nullptr) {
    const FieldDescriptor* result = tables_->FindExtension(extendee, number);
    if (result == nullptr && underlay_ != nullptr) {
      result = underlay_->FindExtensionByNumber(extendee, number);
    }
    return result;
  }
  const bool reentered = IsBuildingOnThisThread(this);
  if (!reentered) {
    absl::ReaderMutexLock lock(mutex_);
    const FieldDescriptor* result = tables_->FindExtension(extendee, number);
    if (result != nullptr) return result;
  }
  absl::MutexLockMaybe lock(reentered ? nullptr : mutex_);
  // Looked up again because another thread may have built the extension's file after the shared
  // lock was released.
  const FieldDescriptor* result = tables_->FindExtension(extendee, number);
  if (result != nullptr) return result;
  if (underlay_ != nullptr) {
    result = underlay_->FindExtensionByNumber(extendee, number);
    if (result != nullptr) return result;
  }
  if (TryFindExtensionInFallbackDatabase(extendee, number)) {
    result = tables_->FindExtension(extendee, number);
  }
  return result;
}

const FieldDescriptor* DescriptorPool::FindExtensionByPrintableName(
    const Descriptor* extendee, absl::string_view printable_name) const {
  if (extendee->extension_range_count() == 0) return nullptr;
  const FieldDescriptor* result = FindExtensionByName(printable_name);
  // The name may belong to an extension of some other message, so the extendee is compared as
  // well.
  if (result != nullptr && result->containing_type() == extendee) {
    return result;
  }
  if (extendee->options().message_set_wire_format()) {
    // A message-set extension is printed under its message type's name.
    const Descriptor* type = FindMessageTypeByName(printable_name);
    if (type != nullptr) {
      // The counterpart of PrintableNameForExtension: among the extensions declared in `type`, it
      // looks for an optional field of that same type that extends `extendee`.
      for (int i = 0; i < type->extension_count(); ++i) {
        const FieldDescriptor* extension = type->extension(i);
        if (extension->containing_type() == extendee &&
            extension->type() == FieldDescriptor::TYPE_MESSAGE &&
            extension->label() == FieldDescriptor::LABEL_OPTIONAL &&
            extension->message_type() == type) {
          return extension;
        }
      }
    }
  }
  return nullptr;
}

void DescriptorPool::FindAllExtensions(
    const Descriptor* extendee,
    std::vector<const FieldDescriptor*>* out) const {
  if (mutex_ != nullptr) {
    absl::MutexLockMaybe lock(IsBuildingOnThisThread(this) ? nullptr : mutex_);
    // The database is asked for the extendee's numbers only when MarkExtendeeLoaded returns true,
    // and only numbers missing from the tables are loaded. Those builds are why the lock here is
    // exclusive from the start.
    if (fallback_database_ != nullptr && tables_->MarkExtendeeLoaded(extendee)) {
      std::vector<int> numbers;
      if (fallback_database_->FindAllExtensionNumbers(extendee->full_name(),
                                                      &numbers)) {
        for (int number : numbers) {
          if (tables_->FindExtension(extendee, number) == nullptr) {
            TryFindExtensionInFallbackDatabase(extendee, number);
          }
        }
      }
    }
    tables_->FindAllExtensions(extendee, out);
  } else {
    tables_->FindAllExtensions(extendee, out);
  }
  // Runs after this pool's lock is released and appends, so the pool's own extensions come first
  // in `out`.
  if (underlay_ != nullptr) underlay_->FindAllExtensions(extendee, out);
}

// Asks this pool's tables only: nothing is loaded and the underlay is not consulted.
bool DescriptorPool::InternalIsFileLoaded(absl::string_view file_name) const {
  if (mutex_ != nullptr && !IsBuildingOnThisThread(this)) {
    absl::ReaderMutexLock lock(mutex_);
    return tables_->FindFile(file_name) != nullptr;
  }
  return tables_->FindFile(file_name) != nullptr;
}

// ============================================================================
// DescriptorPool: building
// ============================================================================

const FileDescriptor* DescriptorPool::BuildFile(
    const FileDescriptorKest& file) {
  return BuildFileCollectingErrors(file, nullptr);
}

const FileDescriptor* DescriptorPool::BuildFileCollectingErrors(
    const FileDescriptorKest& file, ErrorCollector* error_collector) {
  // Files of a pool with a fallback database come in through lookups, so calling this on one stops
  // the process. No lock is taken below, so the caller must keep other threads out of the pool.
  if (fallback_database_ != nullptr) {
    KESTRIUM_LOG(FATAL)
        << "Cannot call BuildFile on a DescriptorPool that uses a "
           "DescriptorDatabase.  You must instead find a way to get your "
           "file into the underlying database.";
  }
  // Builds may refer to the runtime's own schemas.
  internal_generated_pool();
  tables_->ClearKnownBad();
  // Set before the build and left set even when it fails; from here on SetFeatureSetDefaults
  // refuses new defaults.
  build_started_ = true;
  const FileDescriptor* result;
  {
    ScopedBuilding building(this);
    result = internal::DescriptorBuilder::BuildFile(this, file,
                                                    error_collector);
  }
  if (result != nullptr && lazily_build_dependencies_) {
    MarkLazyDelimitedFields(result);
  }
  return result;
}

bool DescriptorPool::ShouldEnforceExtensionDeclaration(
    const FieldDescriptor* field) const {
  switch (enforce_extension_declarations_) {
    case ExtDeclEnforcementLevel::kNoEnforcement:
      return false;
    case ExtDeclEnforcementLevel::kAllExtensions:
      return true;
    case ExtDeclEnforcementLevel::kCustomExtensions:
      return field->file()->name() != kDescriptorFileName;
  }
  return false;
}

void DescriptorPool::AddDirectInputFile(absl::string_view file_name,
                                        bool unused_import_is_error) {
  direct_input_files_[std::string(file_name)] = unused_import_is_error;
}

// `unused_import_is_error` may be null, and is written only when the file is listed.
bool DescriptorPool::IsDirectInputFile(absl::string_view file_name,
                                       bool* unused_import_is_error) const {
  auto it = direct_input_files_.find(file_name);
  if (it == direct_input_files_.end()) return false;
  if (unused_import_is_error != nullptr) *unused_import_is_error = it->second;
  return true;
}

void DescriptorPool::ClearDirectInputFiles() { direct_input_files_.clear(); }

absl::Status DescriptorPool::SetFeatureSetDefaults(
    const FeatureSetDefaults& defaults) {
  if (build_started_) {
    return absl::FailedPreconditionError(
        "Feature set defaults can't be changed once the pool has started "
        "building.");
  }
  // Validated before it is stored, so a rejected spec leaves the previous defaults in force.
  absl::Status status = internal::ValidateFeatureSetDefaults(defaults);
  if (!status.ok()) return status;
  feature_set_defaults_spec_ = std::make_unique<FeatureSetDefaults>(defaults);
  return absl::OkStatus();
}

// The reference may point at the pool's own copy, which a later successful SetFeatureSetDefaults
// replaces.
const FeatureSetDefaults& DescriptorPool::GetFeatureSetDefaults() const {
  if (feature_set_defaults_spec_ != nullptr) return *feature_set_defaults_spec_;
  return internal::GetCompiledFeatureSetDefaults();
}

namespace {

// Whether the serialized message `bytes` has a field numbered `number` at
// its top level.
bool HasTopLevelField(const std::string& bytes, int number) {
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int>(bytes.size()));
  // A zero tag ends the loop. SkipField steps over the whole value, so field numbers inside nested
  // messages are not matched; data that cannot be skipped counts as not having the field.
  while (uint32_t tag = input.ReadTag()) {
    if (static_cast<int>(internal::WireFormatLite::GetTagFieldNumber(tag)) ==
        number) {
      return true;
    }
    if (!internal::WireFormatLite::SkipField(&input, tag)) return false;
  }
  return false;
}

}  // namespace

// Works on serialized bytes, so the extension is recognised by number alone and needs no C++ type.
// One edition that carries it, in either the overridable or the fixed part, is enough.
bool DescriptorPool::ResolvesFeaturesForImpl(int extension_number) const {
  for (const auto& edition_default : GetFeatureSetDefaults().defaults()) {
    if (HasTopLevelField(edition_default.overridable_features().SerializeAsString(),
                         extension_number) ||
        HasTopLevelField(edition_default.fixed_features().SerializeAsString(),
                         extension_number)) {
      return true;
    }
  }
  return false;
}

// ============================================================================
// DescriptorPool: placeholders
// ============================================================================

namespace {

// The resolved features of a kest2 file, for placeholders.
const FeatureSet* PlaceholderFeatures(const DescriptorPool* pool,
                                      internal::DescriptorTables* tables) {
  // If the pool's defaults give no result for kest2, an empty set is interned, so a placeholder
  // still has merged features to point at.
  absl::StatusOr<FeatureSet> defaults = internal::GetEditionFeatureSetDefaults(
      EDITION_KEST2, pool->GetFeatureSetDefaults());
  return tables->InternFeatureSet(defaults.ok() ? *std::move(defaults)
                                                : FeatureSet());
}

}  // namespace

const FileDescriptor* DescriptorPool::InternalNewPlaceholderFile(
    absl::string_view name) const {
  if (mutex_ != nullptr) mutex_->AssertHeld();
  // The file is allocated in the tables but not added to the index of files, so FindFileByName
  // does not find it there and several placeholders may bear the same name.
  FileDescriptor* file = tables_->AllocateArray<FileDescriptor>(1);
  file->name_ = tables_->AllocateString(name);
  file->package_ = &EmptyString();
  file->pool_ = this;
  file->tables_ = &FileDescriptorTables::GetEmptyInstance();
  file->options_ = &FileOptions::default_instance();
  file->merged_features_ = PlaceholderFeatures(this, tables_.get());
  file->proto_features_ = &FeatureSet::default_instance();
  file->edition_ = EDITION_KEST2;
  file->is_placeholder_ = true;
  file->finished_building_ = true;
  return file;
}

// Makes a type, and a file to hold it, for a name that could not be resolved. The symbol is not
// entered in the pool's tables, so another call with the same name makes another object.
Symbol DescriptorPool::InternalNewPlaceholder(absl::string_view name,
                                              PlaceholderType type) const {
  if (mutex_ != nullptr) mutex_->AssertHeld();
  if (!IsValidQualifiedName(name)) return Symbol();
  // For ".pkg.sub.Foo" the full name is "pkg.sub.Foo", the package "pkg.sub" and the short name
  // "Foo". A plain "Foo" has an empty package and counts as unqualified, so CopyTo later writes it
  // back without a dot.
  const bool unqualified = name[0] != '.';
  const absl::string_view full_name = StripLeadingDot(name);
  const absl::string_view package = ScopeOf(full_name);
  const absl::string_view short_name =
      package.empty() ? full_name : full_name.substr(package.size() + 1);

  FileDescriptor* file = const_cast<FileDescriptor*>(InternalNewPlaceholderFile(
      absl::StrCat(full_name, ".placeholder.kest")));
  file->package_ = tables_->AllocateString(package);
  const FeatureSet* features = file->merged_features_;

  std::string* names = tables_->AllocateArray<std::string>(2);
  names[0] = std::string(short_name);
  names[1] = std::string(full_name);

  if (type == PLACEHOLDER_ENUM) {
    EnumDescriptor* placeholder = tables_->AllocateArray<EnumDescriptor>(1);
    file->enum_type_count_ = 1;
    file->enum_types_ = placeholder;
    placeholder->all_names_ = names;
    placeholder->file_ = file;
    placeholder->options_ = &EnumOptions::default_instance();
    placeholder->merged_features_ = features;
    placeholder->proto_features_ = &FeatureSet::default_instance();
    placeholder->is_placeholder_ = true;
    placeholder->is_unqualified_placeholder_ = unqualified;

    std::string* value_names = tables_->AllocateArray<std::string>(2);
    value_names[0] = "PLACEHOLDER_VALUE";
    // Enum values are siblings of their enum.
    value_names[1] = package.empty() ? std::string("PLACEHOLDER_VALUE")
                                     : absl::StrCat(package, ".PLACEHOLDER_VALUE");
    // The enum gets one value, numbered 0, so that it has a first value to serve as a default. The
    // sequential limit of 1 lets FindValueByNumber(0) reach it by offset; the shared empty tables
    // have no entry for it.
    EnumValueDescriptor* value = tables_->AllocateArray<EnumValueDescriptor>(1);
    placeholder->value_count_ = 1;
    placeholder->values_ = value;
    placeholder->sequential_value_limit_ = 1;
    value->all_names_ = value_names;
    value->number_ = 0;
    value->type_ = placeholder;
    value->options_ = &EnumValueOptions::default_instance();
    value->merged_features_ = features;
    value->proto_features_ = &FeatureSet::default_instance();
    return Symbol(placeholder);
  }

  Descriptor* placeholder = tables_->AllocateArray<Descriptor>(1);
  file->message_type_count_ = 1;
  file->message_types_ = placeholder;
  placeholder->all_names_ = names;
  placeholder->file_ = file;
  placeholder->options_ = &MessageOptions::default_instance();
  placeholder->merged_features_ = features;
  placeholder->proto_features_ = &FeatureSet::default_instance();
  placeholder->is_placeholder_ = true;
  placeholder->is_unqualified_placeholder_ = unqualified;
  // The range covers field numbers from 1 up to kMaxNumber; its end is one higher because it is
  // exclusive.
  if (type == PLACEHOLDER_EXTENDABLE_MESSAGE) {
    Descriptor::ExtensionRange* range =
        tables_->AllocateArray<Descriptor::ExtensionRange>(1);
    placeholder->extension_range_count_ = 1;
    placeholder->extension_ranges_ = range;
    range->start_ = 1;
    range->end_ = FieldDescriptor::kMaxNumber + 1;
    range->containing_type_ = placeholder;
    range->options_ = &ExtensionRangeOptions::default_instance();
    range->merged_features_ = features;
    range->proto_features_ = &FeatureSet::default_instance();
  }
  return Symbol(placeholder);
}

// ============================================================================
// Helpers
// ============================================================================

namespace internal {

// EDITION_2023 gives "2023", and a value without a name is written as its number.
std::string ShortEditionName(Edition edition) {
  const std::string& name = Edition_Name(edition);
  if (name.empty()) return absl::StrCat(static_cast<int>(edition));
  return std::string(absl::StripPrefix(name, "EDITION_"));
}

namespace cpp {

// Also false for a field that is not an enum, so a false result does not by itself mean a closed
// enum.
bool HasPreservingUnknownEnumSemantics(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_ENUM &&
         !field->legacy_enum_field_treated_as_closed();
}

// HasHasbitWithoutProfile reads 0 as "no hasbit". Members of real oneofs, weak fields and
// extensions get 0 before anything else is tested. A kest3 optional field gets 1: its oneof is
// synthetic, so it passes the first test, and having a oneof keeps it out of the implicit-presence
// case.
int GetFieldHasbitModeWithoutProfile(const FieldDescriptor* field) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool weak = field->options().weak();
#pragma GCC diagnostic pop
  if (field->real_containing_oneof() != nullptr || weak ||
      field->is_extension()) {
    return 0;
  }
  if (field->is_repeated()) return 2;
  if (field->containing_oneof() == nullptr &&
      field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
      InternalFeatureHelper::GetFeatures(*field).field_presence() ==
          FeatureSet_FieldPresence_IMPLICIT) {
    return 2;
  }
  return 1;
}

bool HasHasbitWithoutProfile(const FieldDescriptor* field) {
  return GetFieldHasbitModeWithoutProfile(field) != 0;
}

// A map field counts as text when its key or its value is a string, and the features of the map
// field itself then decide. The result is 0 for text with verification on and 2 otherwise; the
// second parameter has no effect.
int GetUtf8CheckMode(const FieldDescriptor* field, bool /*is_lite*/) {
  bool is_string = field->type() == FieldDescriptor::TYPE_STRING;
  if (!is_string && field->is_map()) {
    const Descriptor* entry = field->message_type();
    const FieldDescriptor* key = entry->map_key();
    const FieldDescriptor* value = entry->map_value();
    is_string = (key != nullptr && key->type() == FieldDescriptor::TYPE_STRING) ||
                (value != nullptr &&
                 value->type() == FieldDescriptor::TYPE_STRING);
  }
  if (is_string && InternalFeatureHelper::GetFeatures(*field).utf8_validation() ==
                       FeatureSet_Utf8Validation_VERIFY) {
    return 0;
  }
  return 2;
}

// True for a delimited field shaped like an old-style group: named as its type in lower case and
// declared beside it. Field mygroup of type MyGroup in the same message passes; a field of that
// type named other does not.
bool IsGroupLike(const FieldDescriptor& field) {
  if (field.type() != FieldDescriptor::TYPE_GROUP) return false;
  const Descriptor* type = field.message_type();
  if (type == nullptr) return false;
  if (field.name() != absl::AsciiStrToLower(type->name())) return false;
  // Comparing scopes alone would not do: top-level declarations in two different files both have a
  // null scope and would look equal.
  if (type->file() != field.file()) return false;
  const Descriptor* scope = field.is_extension() ? field.extension_scope()
                                                 : field.containing_type();
  return type->containing_type() == scope;
}

bool IsLazilyInitializedFile(absl::string_view filename) {
  return filename == "orvane/kestrium/cpp_features.kest" ||
         filename == "third_party/kestrium/cpp_features.kest" ||
         filename == "orvane/kestrium/internal_options.kest" ||
         filename == "third_party/kestrium/internal_options.kest" ||
         filename == "net/kest2/kest/descriptor.kest" ||
         filename == "orvane/kestrium/descriptor.kest";
}

// Among fields with the CORD feature, these are the ones declared as string, repeated fields and
// extensions. A singular bytes field that is no extension does not qualify, so
// CalculateCppStringType reports it as kCord.
bool IsStringFieldWithPrivatizedAccessors(const FieldDescriptor& field) {
  if (field.cpp_type() != FieldDescriptor::CPPTYPE_STRING) return false;
  if (InternalFeatureHelper::GetFeatures(field)
          .GetExtension(ks::cpp)
          .string_type() != ks::CppFeatures_StringType_CORD) {
    return false;
  }
  return field.type() == FieldDescriptor::TYPE_STRING || field.is_repeated() ||
         field.is_extension();
}

}  // namespace cpp
}  // namespace internal

}  // namespace kestrium
}  // namespace orvane
