// The tables behind a DescriptorPool: symbols, files, extensions, the
// per-file lookup tables, checkpoints and the storage of built descriptors.
//
// Internal to the descriptor pool and the descriptor builder; applications
// use the lookups of descriptor.h. Nothing here locks: the pool serialises
// access under its own mutex where it has one.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_TABLES_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_TABLES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class SourceCodeInfo_Location;

namespace internal {

// A prefix of a package ("a" and "a.b" for package "a.b.c"), with the file
// that first declared it.
struct SubpackageSymbol {
  const std::string* name;
  const FileDescriptor* file;
};

// One entry of the symbol table: a tagged pointer to a descriptor.
class KESTRIUM_EXPORT Symbol {
 public:
  enum Type : uint8_t {
    NULL_SYMBOL,
    MESSAGE,
    FIELD,
    ONEOF,
    ENUM,
    ENUM_VALUE,
    SERVICE,
    METHOD,
    FULL_PACKAGE,  // The complete package of a file; points at the file.
    SUB_PACKAGE,   // A proper prefix of a package.
  };

  Symbol() = default;
  explicit Symbol(const Descriptor* d) : type_(MESSAGE), ptr_(d) {}
  explicit Symbol(const FieldDescriptor* d) : type_(FIELD), ptr_(d) {}
  explicit Symbol(const OneofDescriptor* d) : type_(ONEOF), ptr_(d) {}
  explicit Symbol(const EnumDescriptor* d) : type_(ENUM), ptr_(d) {}
  explicit Symbol(const EnumValueDescriptor* d) : type_(ENUM_VALUE), ptr_(d) {}
  explicit Symbol(const ServiceDescriptor* d) : type_(SERVICE), ptr_(d) {}
  explicit Symbol(const MethodDescriptor* d) : type_(METHOD), ptr_(d) {}
  explicit Symbol(const SubpackageSymbol* d) : type_(SUB_PACKAGE), ptr_(d) {}
  // The package symbol of `file` (its full name is file->package()).
  static Symbol Package(const FileDescriptor* file) {
    Symbol s;
    s.type_ = FULL_PACKAGE;
    s.ptr_ = file;
    return s;
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == NULL_SYMBOL; }
  bool IsPackage() const {
    return type_ == FULL_PACKAGE || type_ == SUB_PACKAGE;
  }
  // Messages and enums: what a field's type may name.
  bool IsType() const { return type_ == MESSAGE || type_ == ENUM; }
  // Symbols under which others are nested.
  bool IsAggregate() const {
    return type_ == MESSAGE || type_ == ENUM || type_ == SERVICE ||
           IsPackage();
  }

  const Descriptor* descriptor() const {
    return type_ == MESSAGE ? static_cast<const Descriptor*>(ptr_) : nullptr;
  }
  const FieldDescriptor* field_descriptor() const {
    return type_ == FIELD ? static_cast<const FieldDescriptor*>(ptr_)
                          : nullptr;
  }
  const OneofDescriptor* oneof_descriptor() const {
    return type_ == ONEOF ? static_cast<const OneofDescriptor*>(ptr_)
                          : nullptr;
  }
  const EnumDescriptor* enum_descriptor() const {
    return type_ == ENUM ? static_cast<const EnumDescriptor*>(ptr_) : nullptr;
  }
  const EnumValueDescriptor* enum_value_descriptor() const {
    return type_ == ENUM_VALUE ? static_cast<const EnumValueDescriptor*>(ptr_)
                               : nullptr;
  }
  const ServiceDescriptor* service_descriptor() const {
    return type_ == SERVICE ? static_cast<const ServiceDescriptor*>(ptr_)
                            : nullptr;
  }
  const MethodDescriptor* method_descriptor() const {
    return type_ == METHOD ? static_cast<const MethodDescriptor*>(ptr_)
                           : nullptr;
  }
  // The file whose package this is (FULL_PACKAGE only).
  const FileDescriptor* package_file_descriptor() const {
    return type_ == FULL_PACKAGE ? static_cast<const FileDescriptor*>(ptr_)
                                 : nullptr;
  }
  const SubpackageSymbol* sub_package_symbol() const {
    return type_ == SUB_PACKAGE ? static_cast<const SubpackageSymbol*>(ptr_)
                                : nullptr;
  }

  // The full name; storage lives as long as the pool.
  const std::string& full_name() const;
  // The file that defines the symbol (for packages: the file that first
  // declared them); null for the null symbol.
  const FileDescriptor* GetFile() const;

  friend bool operator==(const Symbol& a, const Symbol& b) {
    return a.type_ == b.type_ && a.ptr_ == b.ptr_;
  }

 private:
  Type type_ = NULL_SYMBOL;
  const void* ptr_ = nullptr;
};

// Derived field names.
KESTRIUM_EXPORT std::string ToLowercaseName(absl::string_view name);
KESTRIUM_EXPORT std::string ToCamelcaseName(absl::string_view name);
KESTRIUM_EXPORT std::string ToJsonName(absl::string_view name);

// ---------------------------------------------------------------------------
// A file's storage

// The kinds of object a file's storage holds, in the order of their blocks.
using FileStorageTypes =
    std::tuple<FileDescriptor, Descriptor, FieldDescriptor, OneofDescriptor,
               EnumDescriptor, EnumValueDescriptor, ServiceDescriptor,
               MethodDescriptor, Descriptor::ExtensionRange,
               FileDescriptorTables, std::string, const std::string*,
               const FileDescriptor*, SubpackageSymbol, absl::once_flag,
               Descriptor::ReservedRange, EnumDescriptor::ReservedRange, int>;

template <typename T, typename Tuple>
struct FileStorageIndex;
template <typename T, typename... Ts>
struct FileStorageIndex<T, std::tuple<T, Ts...>>
    : std::integral_constant<size_t, 0> {};
template <typename T, typename U, typename... Ts>
struct FileStorageIndex<T, std::tuple<U, Ts...>>
    : std::integral_constant<
          size_t, 1 + FileStorageIndex<T, std::tuple<Ts...>>::value> {};

constexpr size_t kFileStorageKinds = std::tuple_size<FileStorageTypes>::value;

// How many objects of each kind one file needs: counted over the file's
// message before the build, so that all of it is allocated at once. Counts
// saturate instead of wrapping; a total that does not fit in memory is
// refused by `FileAllocation::Create`.
class FileAllocationPlan {
 public:
  template <typename T>
  void Add(int64_t n) {
    KESTRIUM_DCHECK_GE(n, 0);
    uint64_t& count = counts_[FileStorageIndex<T, FileStorageTypes>::value];
    const uint64_t add = n < 0 ? 0 : static_cast<uint64_t>(n);
    count = add > UINT64_MAX - count ? UINT64_MAX : count + add;
  }
  uint64_t count(size_t kind) const { return counts_[kind]; }

 private:
  std::array<uint64_t, kFileStorageKinds> counts_{};
};

// The storage of one file: a single block holding every descriptor array,
// name string and small table of the file, laid out from a plan, and an
// arena for the file's messages (options and source information). Objects
// are constructed as they are handed out and destroyed with the allocation;
// handing out more of a kind than was planned is a fatal error.
class KESTRIUM_EXPORT FileAllocation {
 public:
  // Null when the plan's total size does not fit in memory.
  static std::unique_ptr<FileAllocation> Create(const FileAllocationPlan& plan);
  ~FileAllocation();
  FileAllocation(const FileAllocation&) = delete;
  FileAllocation& operator=(const FileAllocation&) = delete;

  // `n` value-initialised objects of type T; null when `n` is 0.
  template <typename T>
  T* AllocateArray(int n);
  // A copy of `value`.
  const std::string* AllocateString(absl::string_view value) {
    std::string* s = AllocateArray<std::string>(1);
    s->assign(value.data(), value.size());
    return s;
  }
  // Where the file's messages live.
  Arena* arena() { return &arena_; }

 private:
  FileAllocation() : arena_(ArenaSettingsForFiles()) {}
  static ArenaSettings ArenaSettingsForFiles();
  template <size_t... I>
  void DestroyAll(std::index_sequence<I...>);
  template <size_t I>
  void Destroy();

  char* block_ = nullptr;
  std::array<char*, kFileStorageKinds> begin_{};
  std::array<size_t, kFileStorageKinds> planned_{};
  std::array<size_t, kFileStorageKinds> used_{};
  Arena arena_;
};

// The tables of one pool. Every descriptor, string and message the builder
// allocates comes from here, so a rollback frees what a failed build made.
class KESTRIUM_EXPORT DescriptorTables {
 public:
  DescriptorTables();
  ~DescriptorTables();
  DescriptorTables(const DescriptorTables&) = delete;
  DescriptorTables& operator=(const DescriptorTables&) = delete;

  // ---- Symbols, files, extensions --------------------------------------
  Symbol FindSymbol(absl::string_view full_name) const;
  // Adds `symbol` under `full_name`, which must be storage that lives as
  // long as the tables (a descriptor's own name, or an allocated string).
  // False, leaving the table alone, when the name is taken.
  bool AddSymbol(absl::string_view full_name, Symbol symbol);

  const FileDescriptor* FindFile(absl::string_view name) const;
  // False when a file of that name exists.
  bool AddFile(const FileDescriptor* file);

  const FieldDescriptor* FindExtension(const Descriptor* extendee,
                                       int number) const;
  // Registers an extension under (containing_type(), number()); false when
  // that pair is taken.
  bool AddExtension(const FieldDescriptor* field);
  // Appends the extensions of `extendee`, in number order.
  void FindAllExtensions(const Descriptor* extendee,
                         std::vector<const FieldDescriptor*>* out) const;

  // ---- Names the fallback database does not have ------------------------
  bool IsKnownBadSymbol(absl::string_view name) const {
    return known_bad_symbols_.contains(name);
  }
  bool IsKnownBadFile(absl::string_view name) const {
    return known_bad_files_.contains(name);
  }
  void AddKnownBadSymbol(absl::string_view name) {
    known_bad_symbols_.emplace(name);
  }
  void AddKnownBadFile(absl::string_view name) {
    known_bad_files_.emplace(name);
  }
  bool KnownBadEmpty() const {
    return known_bad_symbols_.empty() && known_bad_files_.empty();
  }
  void ClearKnownBad() {
    known_bad_symbols_.clear();
    known_bad_files_.clear();
  }
  // True the first time it is called for `extendee`: its extensions are
  // then to be loaded from the database.
  bool MarkExtendeeLoaded(const Descriptor* extendee) {
    return extensions_loaded_from_db_.insert(extendee).second;
  }

  // Files being built, outermost first, for import-cycle detection.
  std::vector<std::string> pending_files_;
  // How many builds are under way: builds from a fallback database nest.
  int build_depth_ = 0;

  // ---- Checkpoints -------------------------------------------------------
  // Records the state of every table; checkpoints nest.
  void AddCheckpoint();
  // Forgets the last checkpoint, keeping everything added since.
  void ClearLastCheckpoint();
  // Removes every symbol, file, extension, feature set and allocation added
  // since the last checkpoint, and forgets it.
  void RollbackToLastCheckpoint();

  // ---- Storage -----------------------------------------------------------
  // `n` value-initialised objects of type T, freed with the tables (or by a
  // rollback).
  template <typename T>
  T* AllocateArray(int n) {
    KESTRIUM_CHECK_GE(n, 0);
    if (n == 0) return nullptr;
    T* array = new T[static_cast<size_t>(n)]();
    allocations_.push_back(
        {array, [](void* p) { delete[] static_cast<T*>(p); }});
    return array;
  }
  // A copy of `value`, freed with the tables.
  const std::string* AllocateString(absl::string_view value);
  // A default-constructed message, freed with the tables.
  template <typename MessageT>
  MessageT* AllocateMessage() {
    MessageT* message = new MessageT();
    allocations_.push_back(
        {message, [](void* p) { delete static_cast<MessageT*>(p); }});
    return message;
  }
  // The per-file lookup tables of a new file.
  FileDescriptorTables* AllocateFileTables();
  // The storage of a file to be built, after `plan`; freed with the tables
  // or by a rollback. Null when the planned size does not fit in memory.
  FileAllocation* AllocateFile(const FileAllocationPlan& plan);
  // Makes room for `n` more symbols, so that a file's symbols go in without
  // rehashing.
  void ReserveSymbols(size_t n);

  // One shared copy of every distinct feature set.
  const FeatureSet* InternFeatureSet(FeatureSet&& features);

 private:
  friend class FileAllocation;
  // Constructs `n` value-initialised objects at `p`: descriptor types are
  // constructed only by their friends.
  template <typename T>
  static T* ConstructArray(void* p, size_t n) {
    T* array = static_cast<T*>(p);
    for (size_t i = 0; i < n; ++i) new (array + i) T();
    return array;
  }

  struct Allocation {
    void* ptr;
    void (*destroy)(void*);
  };
  struct CheckPoint {
    size_t pending_symbols_before;
    size_t pending_files_before;
    size_t pending_extensions_before;
    size_t pending_feature_sets_before;
    size_t allocations_before;
  };
  using ExtensionKey = std::pair<const Descriptor*, int>;

  absl::flat_hash_map<absl::string_view, Symbol> symbols_by_name_;
  absl::flat_hash_map<absl::string_view, const FileDescriptor*> files_by_name_;
  absl::btree_map<ExtensionKey, const FieldDescriptor*> extensions_;
  absl::flat_hash_set<std::string> known_bad_symbols_;
  absl::flat_hash_set<std::string> known_bad_files_;
  absl::flat_hash_set<const Descriptor*> extensions_loaded_from_db_;
  absl::flat_hash_map<std::string, std::unique_ptr<FeatureSet>> feature_sets_;

  std::vector<Allocation> allocations_;
  std::vector<CheckPoint> checkpoints_;
  // What was added since the oldest checkpoint (empty without one).
  std::vector<absl::string_view> symbols_after_checkpoint_;
  std::vector<absl::string_view> files_after_checkpoint_;
  std::vector<ExtensionKey> extensions_after_checkpoint_;
  std::vector<std::string> feature_sets_after_checkpoint_;
};

template <typename T>
T* FileAllocation::AllocateArray(int n) {
  KESTRIUM_CHECK_GE(n, 0);
  if (n == 0) return nullptr;
  constexpr size_t kind = FileStorageIndex<T, FileStorageTypes>::value;
  // A build that asks for more than it planned would write past its block.
  KESTRIUM_CHECK_LE(static_cast<size_t>(n), planned_[kind] - used_[kind])
      << "allocation beyond the file's plan";
  T* array = DescriptorTables::ConstructArray<T>(
      begin_[kind] + used_[kind] * sizeof(T), static_cast<size_t>(n));
  used_[kind] += static_cast<size_t>(n);
  return array;
}

}  // namespace internal

// The lookup tables of one file: children by (parent, name), fields by
// (message, number), enum values by (enum, number), and the tables filled
// on first use (lowercase and camel-case names, source locations, values
// made for unknown enum numbers).
class KESTRIUM_EXPORT FileDescriptorTables {
 public:
  FileDescriptorTables();
  ~FileDescriptorTables();
  FileDescriptorTables(const FileDescriptorTables&) = delete;
  FileDescriptorTables& operator=(const FileDescriptorTables&) = delete;

  // Tables with nothing in them, for files that have no tables of their own.
  static const FileDescriptorTables& GetEmptyInstance();

  // Makes room for a file's children, fields and enum values, so that they
  // go in without rehashing.
  void Reserve(size_t symbols, size_t fields, size_t enum_values);

  // `parent` is the descriptor (or file) the child is declared in.
  internal::Symbol FindNestedSymbol(const void* parent,
                                    absl::string_view name) const;
  // `name` must live as long as the pool. False when taken.
  bool AddAliasUnderParent(const void* parent, absl::string_view name,
                           internal::Symbol symbol);

  // Keyed by (containing_type(), number()); extensions included. False when
  // taken.
  bool AddFieldByNumber(FieldDescriptor* field);
  const FieldDescriptor* FindFieldByNumber(const Descriptor* parent,
                                           int number) const;
  // Keyed by (type(), number()); the first value of a number wins (aliases
  // return false).
  bool AddEnumValueByNumber(EnumValueDescriptor* value);
  const EnumValueDescriptor* FindEnumValueByNumber(
      const EnumDescriptor* parent, int number) const;
  const EnumValueDescriptor* FindEnumValueByNumberCreatingIfUnknown(
      const EnumDescriptor* parent, int number) const;

  // By the key parent of the field: the containing type for fields, the
  // extension scope (or the file) for extensions.
  const FieldDescriptor* FindFieldByLowercaseName(
      const void* parent, absl::string_view lowercase_name) const;
  const FieldDescriptor* FindFieldByCamelcaseName(
      const void* parent, absl::string_view camelcase_name) const;

  // The source location of `path` in `info`, or null.
  const SourceCodeInfo_Location* GetSourceLocation(
      const std::vector<int>& path, const SourceCodeInfo* info) const;

 private:
  using ParentNameKey = std::pair<const void*, absl::string_view>;
  using ParentNumberKey = std::pair<const void*, int>;

  void BuildNameTables() const;

  absl::flat_hash_map<ParentNameKey, internal::Symbol> symbols_by_parent_;
  absl::flat_hash_map<ParentNumberKey, const FieldDescriptor*>
      fields_by_number_;
  absl::flat_hash_map<ParentNumberKey, const EnumValueDescriptor*>
      enum_values_by_number_;

  mutable absl::once_flag name_tables_once_;
  mutable absl::flat_hash_map<ParentNameKey, const FieldDescriptor*>
      fields_by_lowercase_name_;
  mutable absl::flat_hash_map<ParentNameKey, const FieldDescriptor*>
      fields_by_camelcase_name_;

  mutable absl::once_flag locations_once_;
  mutable absl::flat_hash_map<std::vector<int>, const SourceCodeInfo_Location*>
      locations_by_path_;

  // Values made for unknown numbers, guarded by their own mutex since
  // lookups may run on any thread.
  struct UnknownValue;
  mutable absl::Mutex unknown_values_mu_;
  mutable absl::flat_hash_map<ParentNumberKey, std::unique_ptr<UnknownValue>>
      unknown_enum_values_ ABSL_GUARDED_BY(unknown_values_mu_);
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_TABLES_H_
