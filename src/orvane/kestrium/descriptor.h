// Descriptors: the run-time description of schema files, and the pools that
// hold them.
//
// A built schema is a graph of immutable objects owned by a `DescriptorPool`:
// one `FileDescriptor` per schema file and, below it, `Descriptor` (message
// types), `FieldDescriptor` (fields and extensions), `OneofDescriptor`,
// `EnumDescriptor`, `EnumValueDescriptor`, `ServiceDescriptor` and
// `MethodDescriptor`. Everything that works on messages without generated
// code (reflection, dynamic messages, the text format, JSON, code generators)
// reads these objects.
//
// Use `DescriptorPool::generated_pool()` to reach the descriptors of the
// schemas compiled into the program, or build your own pool from
// `FileDescriptorKest` messages (`BuildFile`) or over a `DescriptorDatabase`
// that supplies files on demand.
//
// Thread safety: built descriptors never change (apart from parts that are
// filled once, under once-flags, on first use) and may be read from any
// thread. A pool with a fallback database, and the generated pool, lock their
// tables internally; any other pool must not be modified while it is read.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

// The descriptor messages (descriptor.ks.h).
enum Edition : int;
enum SymbolVisibility : int;
class Arena;
class FileDescriptorKest;
class DescriptorKest;
class DescriptorKest_ExtensionRange;
class FieldDescriptorKest;
class OneofDescriptorKest;
class EnumDescriptorKest;
class EnumValueDescriptorKest;
class ServiceDescriptorKest;
class MethodDescriptorKest;
class FileOptions;
class MessageOptions;
class FieldOptions;
class OneofOptions;
class EnumOptions;
class EnumValueOptions;
class ExtensionRangeOptions;
class ServiceOptions;
class MethodOptions;
class FeatureSet;
class FeatureSetDefaults;
class SourceCodeInfo;

class DescriptorDatabase;
class DescriptorPool;
class FileDescriptor;
class Descriptor;
class FieldDescriptor;
class OneofDescriptor;
class EnumDescriptor;
class EnumValueDescriptor;
class ServiceDescriptor;
class MethodDescriptor;
class FileDescriptorTables;

namespace internal {
class DescriptorBuilder;
class DescriptorTables;
class InternalFeatureHelper;
class SchemaTextTypes;
class Symbol;
}  // namespace internal

// Where an element was defined in its schema file. Lines and columns count
// from zero.
struct SourceLocation {
  int start_line = 0;
  int end_line = 0;
  int start_column = 0;
  int end_column = 0;

  // The comments attached to the element, as written (comment markers
  // removed).
  std::string leading_comments;
  std::string trailing_comments;
  std::vector<std::string> leading_detached_comments;
};

// What the `DebugStringWithOptions` functions print besides the schema's
// declarations.
struct DebugStringOptions {
  // Print the comments recorded in the file's source code information, as
  // "// " lines: detached comments (each followed by a blank line) and the
  // leading comment above an element, its trailing comment below the line
  // that opens it.
  bool include_comments = false;
};

namespace internal {

// A message type that a method names, resolved on first use in pools that
// build dependencies lazily and fixed at build time otherwise.
class KESTRIUM_EXPORT LazyDescriptor {
 public:
  // Resolved at build time.
  void Set(const Descriptor* descriptor) { descriptor_ = descriptor; }
  // Resolved on first `Get`: `name` is looked up in `file`'s pool, fully
  // qualified with a leading "." and otherwise relative to the `scope` given
  // to `Get`. `once` and `name` must live as long as the pool.
  void SetLazy(const std::string* name, absl::once_flag* once) {
    name_ = name;
    once_ = once;
  }
  const Descriptor* Get(const FileDescriptor* file,
                        absl::string_view scope) const;

 private:
  friend class orvane::kestrium::MethodDescriptor;
  friend class SchemaTextTypes;
  mutable const Descriptor* descriptor_ = nullptr;
  const std::string* name_ = nullptr;
  absl::once_flag* once_ = nullptr;
};

}  // namespace internal

// ============================================================================
// Descriptor (message types)
// ============================================================================

// Describes a message type. Owned by its pool.
class KESTRIUM_EXPORT Descriptor {
 public:
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The types whose representation the runtime knows specially; the rest are
  // WELLKNOWNTYPE_UNSPECIFIED.
  enum WellKnownType {
    WELLKNOWNTYPE_UNSPECIFIED = 0,
    WELLKNOWNTYPE_DOUBLEVALUE = 1,
    WELLKNOWNTYPE_FLOATVALUE = 2,
    WELLKNOWNTYPE_INT64VALUE = 3,
    WELLKNOWNTYPE_UINT64VALUE = 4,
    WELLKNOWNTYPE_INT32VALUE = 5,
    WELLKNOWNTYPE_UINT32VALUE = 6,
    WELLKNOWNTYPE_STRINGVALUE = 7,
    WELLKNOWNTYPE_BYTESVALUE = 8,
    WELLKNOWNTYPE_BOOLVALUE = 9,
    WELLKNOWNTYPE_ANY = 10,
    WELLKNOWNTYPE_FIELDMASK = 11,
    WELLKNOWNTYPE_DURATION = 12,
    WELLKNOWNTYPE_TIMESTAMP = 13,
    WELLKNOWNTYPE_VALUE = 14,
    WELLKNOWNTYPE_LISTVALUE = 15,
    WELLKNOWNTYPE_STRUCT = 16,
  };

  // A range of numbers reserved for extensions: [start, end).
  class KESTRIUM_EXPORT ExtensionRange {
   public:
    ExtensionRange(const ExtensionRange&) = delete;
    ExtensionRange& operator=(const ExtensionRange&) = delete;

    int start_number() const { return start_; }  // Inclusive.
    int end_number() const { return end_; }      // Exclusive.
    int index() const;
    const Descriptor* containing_type() const { return containing_type_; }
    const ExtensionRangeOptions& options() const { return *options_; }
    void CopyTo(DescriptorKest_ExtensionRange* out) const;

   private:
    friend class Descriptor;
    friend class DescriptorPool;
    friend class internal::DescriptorBuilder;
    friend class internal::DescriptorTables;
    friend class internal::InternalFeatureHelper;
    ExtensionRange() = default;

    int start_ = 0;
    int end_ = 0;
    const Descriptor* containing_type_ = nullptr;
    const ExtensionRangeOptions* options_ = nullptr;
    const FeatureSet* merged_features_ = nullptr;
    const FeatureSet* proto_features_ = nullptr;
  };

  // A range of field numbers that may not be used: [start, end).
  struct ReservedRange {
    int start;  // Inclusive.
    int end;    // Exclusive.
  };

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  // The index of this type in its file's or its containing type's list.
  int index() const;
  const FileDescriptor* file() const { return file_; }
  // The type this one is nested in, or null for a top-level type.
  const Descriptor* containing_type() const { return containing_type_; }
  const MessageOptions& options() const { return *options_; }
  SymbolVisibility visibility_keyword() const;
  WellKnownType well_known_type() const {
    return static_cast<WellKnownType>(well_known_type_);
  }
  // True for a type that stands in for one the pool could not find (pools
  // that allow unknown dependencies).
  bool is_placeholder() const { return is_placeholder_; }
  bool is_unqualified_placeholder() const {
    return is_unqualified_placeholder_;
  }

  int field_count() const { return field_count_; }
  const FieldDescriptor* field(int index) const;
  // Oneofs: the real ones first, then the synthetic ones of kest3_optional
  // fields.
  int oneof_decl_count() const { return oneof_decl_count_; }
  int real_oneof_decl_count() const { return real_oneof_decl_count_; }
  const OneofDescriptor* oneof_decl(int index) const;
  int nested_type_count() const { return nested_type_count_; }
  const Descriptor* nested_type(int index) const;
  int enum_type_count() const { return enum_type_count_; }
  const EnumDescriptor* enum_type(int index) const;
  int extension_range_count() const { return extension_range_count_; }
  const ExtensionRange* extension_range(int index) const;
  // Extensions declared in this type's scope (whatever they extend).
  int extension_count() const { return extension_count_; }
  const FieldDescriptor* extension(int index) const;
  int reserved_range_count() const { return reserved_range_count_; }
  const ReservedRange* reserved_range(int index) const;
  int reserved_name_count() const { return reserved_name_count_; }
  const std::string& reserved_name(int index) const;

  // Lookups in this type only; exact and case-sensitive; never consult a
  // database. Each returns null when nothing matches.
  const FieldDescriptor* FindFieldByNumber(int number) const;
  const FieldDescriptor* FindFieldByName(absl::string_view name) const;
  const FieldDescriptor* FindFieldByLowercaseName(
      absl::string_view lowercase_name) const;
  const FieldDescriptor* FindFieldByCamelcaseName(
      absl::string_view camelcase_name) const;
  const OneofDescriptor* FindOneofByName(absl::string_view name) const;
  const Descriptor* FindNestedTypeByName(absl::string_view name) const;
  const EnumDescriptor* FindEnumTypeByName(absl::string_view name) const;
  // A value of an enum nested directly in this type.
  const EnumValueDescriptor* FindEnumValueByName(absl::string_view name) const;
  // Extensions declared in this type's scope.
  const FieldDescriptor* FindExtensionByName(absl::string_view name) const;
  const FieldDescriptor* FindExtensionByLowercaseName(
      absl::string_view name) const;
  const FieldDescriptor* FindExtensionByCamelcaseName(
      absl::string_view name) const;
  const ExtensionRange* FindExtensionRangeContainingNumber(int number) const;
  const ReservedRange* FindReservedRangeContainingNumber(int number) const;
  bool IsExtensionNumber(int number) const {
    return FindExtensionRangeContainingNumber(number) != nullptr;
  }
  bool IsReservedNumber(int number) const {
    return FindReservedRangeContainingNumber(number) != nullptr;
  }
  bool IsReservedName(absl::string_view name) const;

  // The key and value fields (numbers 1 and 2) of a map entry type; null for
  // other types.
  const FieldDescriptor* map_key() const;
  const FieldDescriptor* map_value() const;

  // Writes this type back as a message (see `FileDescriptor::CopyTo`).
  void CopyTo(DescriptorKest* out) const;
  // The type and everything nested in it as schema text (see
  // `FileDescriptor::DebugString`).
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  bool GetSourceLocation(SourceLocation* out_location) const;
  // The path of this type in its `FileDescriptorKest`, as used by
  // `SourceCodeInfo`.
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class FileDescriptor;
  friend class FieldDescriptor;
  friend class OneofDescriptor;
  friend class EnumDescriptor;
  friend class EnumValueDescriptor;
  friend class ServiceDescriptor;
  friend class MethodDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  Descriptor() = default;

  const std::string* all_names_ = nullptr;  // [name, full_name]
  const FileDescriptor* file_ = nullptr;
  const Descriptor* containing_type_ = nullptr;
  const MessageOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;

  FieldDescriptor* fields_ = nullptr;
  OneofDescriptor* oneof_decls_ = nullptr;
  Descriptor* nested_types_ = nullptr;
  EnumDescriptor* enum_types_ = nullptr;
  ExtensionRange* extension_ranges_ = nullptr;
  FieldDescriptor* extensions_ = nullptr;
  ReservedRange* reserved_ranges_ = nullptr;
  const std::string** reserved_names_ = nullptr;

  int field_count_ = 0;
  int oneof_decl_count_ = 0;
  int real_oneof_decl_count_ = 0;
  int nested_type_count_ = 0;
  int enum_type_count_ = 0;
  int extension_range_count_ = 0;
  int extension_count_ = 0;
  int reserved_range_count_ = 0;
  int reserved_name_count_ = 0;
  // Fields [0, sequential_field_limit_) are numbered 1, 2, 3, ... in order.
  uint16_t sequential_field_limit_ = 0;
  uint8_t well_known_type_ = WELLKNOWNTYPE_UNSPECIFIED;
  uint8_t visibility_ = 0;  // A SymbolVisibility.
  bool is_placeholder_ = false;
  bool is_unqualified_placeholder_ = false;
};

// ============================================================================
// FieldDescriptor
// ============================================================================

// Describes a field of a message type, or an extension. Owned by its pool.
class KESTRIUM_EXPORT FieldDescriptor {
 public:
  FieldDescriptor(const FieldDescriptor&) = delete;
  FieldDescriptor& operator=(const FieldDescriptor&) = delete;

  // The wire-level type; the numbers are those of FieldDescriptorKest.Type.
  enum Type {
    TYPE_DOUBLE = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_UINT64 = 4,
    TYPE_INT32 = 5,
    TYPE_FIXED64 = 6,
    TYPE_FIXED32 = 7,
    TYPE_BOOL = 8,
    TYPE_STRING = 9,
    TYPE_GROUP = 10,
    TYPE_MESSAGE = 11,
    TYPE_BYTES = 12,
    TYPE_UINT32 = 13,
    TYPE_ENUM = 14,
    TYPE_SFIXED32 = 15,
    TYPE_SFIXED64 = 16,
    TYPE_SINT32 = 17,
    TYPE_SINT64 = 18,
    MAX_TYPE = 18,
  };

  // The C++ type that holds a value of the field.
  enum CppType {
    CPPTYPE_INT32 = 1,
    CPPTYPE_INT64 = 2,
    CPPTYPE_UINT32 = 3,
    CPPTYPE_UINT64 = 4,
    CPPTYPE_DOUBLE = 5,
    CPPTYPE_FLOAT = 6,
    CPPTYPE_BOOL = 7,
    CPPTYPE_ENUM = 8,
    CPPTYPE_STRING = 9,
    CPPTYPE_MESSAGE = 10,
    MAX_CPPTYPE = 10,
  };

  enum Label {
    LABEL_OPTIONAL = 1,
    LABEL_REQUIRED = 2,
    LABEL_REPEATED = 3,
    MAX_LABEL = 3,
  };

  // How a string or bytes field is held in C++.
  enum class CppStringType {
    kView = 1,
    kCord = 2,
    kString = 3,
  };

  static constexpr int kMaxNumber = (1 << 29) - 1;
  // Numbers reserved for the implementation. The pool accepts them; the
  // compiler rejects them.
  static constexpr int kFirstReservedNumber = 19000;
  static constexpr int kLastReservedNumber = 19999;

  static const char* const kTypeToName[MAX_TYPE + 1];
  static const char* const kCppTypeToName[MAX_CPPTYPE + 1];
  static const char* const kLabelToName[MAX_LABEL + 1];
  static const CppType kTypeToCppTypeMap[MAX_TYPE + 1];

  static CppType TypeToCppType(Type type) { return kTypeToCppTypeMap[type]; }
  static const char* TypeName(Type type) { return kTypeToName[type]; }
  static const char* CppTypeName(CppType cpp_type) {
    return kCppTypeToName[cpp_type];
  }
  static const char* LabelName(Label label) { return kLabelToName[label]; }

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  // The name in ASCII lower case.
  const std::string& lowercase_name() const { return all_names_[2]; }
  // The name with "_" removed, each letter after a "_" upper-cased and the
  // first letter lower-cased: foo_bar and Foo_bar give fooBar.
  const std::string& camelcase_name() const { return all_names_[3]; }
  // The JSON name given in the schema, or else the name with "_" removed and
  // each letter after a "_" upper-cased (Foo_bar gives FooBar).
  const std::string& json_name() const { return all_names_[4]; }
  bool has_json_name() const { return has_json_name_; }
  const FileDescriptor* file() const { return file_; }
  int number() const { return number_; }
  // In a pool that builds dependencies lazily, a field whose schema names a
  // type without saying whether it is a message or an enum learns its type
  // when the name is first resolved (here or in `message_type()`).
  Type type() const {
    return lazy_kind_ ? LazyKindType() : static_cast<Type>(type_);
  }
  const char* type_name() const { return kTypeToName[type()]; }
  CppType cpp_type() const { return kTypeToCppTypeMap[type()]; }
  const char* cpp_type_name() const { return kCppTypeToName[cpp_type()]; }
  Label label() const { return static_cast<Label>(label_); }
  // The index in the containing type's field list, or, for an extension, in
  // its scope's (message or file) extension list.
  int index() const;

  bool is_extension() const { return is_extension_; }
  bool is_repeated() const { return label_ == LABEL_REPEATED; }
  // A kest3 field declared `optional` (it sits alone in a synthetic oneof).
  bool kest3_optional() const { return kest3_optional_; }
  bool is_required() const;
  bool is_packed() const;
  bool requires_utf8_validation() const;
  bool has_presence() const;
  bool has_optional_keyword() const;
  bool legacy_enum_field_treated_as_closed() const;
  bool has_legacy_kest_ctype() const { return legacy_ctype_ >= 0; }
  // The recorded `ctype` option (a FieldOptions_CType); only meaningful when
  // `has_legacy_kest_ctype()`.
  int legacy_kest_ctype() const { return legacy_ctype_; }
  bool is_map() const { return type() == TYPE_MESSAGE && is_map_message_type(); }
  bool is_map_message_type() const;
  CppStringType cpp_string_type() const {
    return static_cast<CppStringType>(cpp_string_type_);
  }
  // The C++ representation a string or bytes field takes, from its features.
  CppStringType CalculateCppStringType() const;

  // For a field: its message type. For an extension: the extended type.
  const Descriptor* containing_type() const { return containing_type_; }
  // The oneof the field belongs to (real or synthetic), or null.
  const OneofDescriptor* containing_oneof() const { return containing_oneof_; }
  const OneofDescriptor* real_containing_oneof() const;
  int index_in_oneof() const;
  // For an extension declared inside a message: that message. Null for
  // fields and for extensions declared at file level.
  const Descriptor* extension_scope() const;

  // The field's message type (message, group and map fields) or enum type
  // (enum fields); null otherwise. In pools that build lazily the type is
  // looked up on the first call; a name that does not resolve to a type of
  // the field's kind then gives null (and an error line), or a placeholder
  // in pools that allow unknown dependencies.
  const Descriptor* message_type() const;
  const EnumDescriptor* enum_type() const;

  // Default values; each may be called only for a field of that C++ type.
  bool has_default_value() const { return has_default_value_; }
  int32_t default_value_int32() const;
  int64_t default_value_int64() const;
  uint32_t default_value_uint32() const;
  uint64_t default_value_uint64() const;
  float default_value_float() const;
  double default_value_double() const;
  bool default_value_bool() const;
  const EnumValueDescriptor* default_value_enum() const;
  const std::string& default_value_string() const;
  // The explicit default as text (fatal "No default value" without one):
  // numbers in decimal (floating point in the shortest form that reads back),
  // "true"/"false", the enum value's name; strings and bytes C-escaped and,
  // when `quote_string_type`, in double quotes (unquoted strings are raw).
  std::string DefaultValueAsString(bool quote_string_type) const;

  // The name under which the text format and JSON print an extension: the
  // message type's full name for a message-set extension, else full_name().
  const std::string& PrintableNameForExtension() const;
  // The type as the debug printout writes it.
  std::string FieldTypeNameDebugString() const;

  const FieldOptions& options() const { return *options_; }

  void CopyTo(FieldDescriptorKest* out) const;
  // The field's declaration as schema text (see
  // `FileDescriptor::DebugString`); an extension inside an "extend" block,
  // a group with its body.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  // Writes only the JSON name.
  void CopyJsonNameTo(FieldDescriptorKest* out) const;
  bool GetSourceLocation(SourceLocation* out_location) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class FileDescriptor;
  friend class Descriptor;
  friend class OneofDescriptor;
  friend class EnumDescriptor;
  friend class EnumValueDescriptor;
  friend class ServiceDescriptor;
  friend class MethodDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  friend class internal::SchemaTextTypes;
  FieldDescriptor() = default;

  // What a lazily typed field's type name resolves to.
  struct LazyType {
    bool found = true;
    const Descriptor* message_type = nullptr;
    const EnumDescriptor* enum_type = nullptr;
    const EnumValueDescriptor* default_value = nullptr;
  };
  LazyType ResolveLazyType() const;
  void TypeOnceInit() const;
  Type LazyKindType() const;
  Type KindOf(const LazyType& resolved) const;
  static void TypeOnceInitThunk(const FieldDescriptor* field);

  // [name, full_name, lowercase_name, camelcase_name, json_name]
  const std::string* all_names_ = nullptr;
  const FileDescriptor* file_ = nullptr;
  const Descriptor* containing_type_ = nullptr;
  const OneofDescriptor* containing_oneof_ = nullptr;
  const Descriptor* extension_scope_ = nullptr;
  mutable const Descriptor* message_type_ = nullptr;
  mutable const EnumDescriptor* enum_type_ = nullptr;
  const FieldOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;

  // Lazily built pools only: the type's name and, for enums, the default
  // value's name, resolved once under `type_once_`.
  absl::once_flag* type_once_ = nullptr;
  const std::string* lazy_type_name_ = nullptr;
  const std::string* lazy_default_value_enum_name_ = nullptr;

  union {
    int32_t default_value_int32_;
    int64_t default_value_int64_ = 0;
    uint32_t default_value_uint32_;
    uint64_t default_value_uint64_;
    float default_value_float_;
    double default_value_double_;
    bool default_value_bool_;
    mutable const EnumValueDescriptor* default_value_enum_;
    const std::string* default_value_string_;
  };

  int number_ = 0;
  int legacy_ctype_ = -1;  // A FieldOptions_CType, or -1 when not set.
  // Fixed at build time, except for a field with `lazy_kind_`, whose type is
  // set once under `type_once_`.
  mutable uint8_t type_ = 0;
  uint8_t label_ = 0;
  uint8_t cpp_string_type_ = static_cast<uint8_t>(CppStringType::kString);
  bool is_extension_ = false;
  bool kest3_optional_ = false;
  bool has_default_value_ = false;
  bool has_json_name_ = false;
  // Lazily built pools only: the schema gave a type name but no type, and the
  // type was not known when the file was built, so whether the field is a
  // message (or group) or an enum field is decided on first resolution.
  bool lazy_kind_ = false;
};

// ============================================================================
// OneofDescriptor
// ============================================================================

// Describes a oneof. Its fields are consecutive in the containing type's
// field list.
class KESTRIUM_EXPORT OneofDescriptor {
 public:
  OneofDescriptor(const OneofDescriptor&) = delete;
  OneofDescriptor& operator=(const OneofDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const Descriptor* containing_type() const { return containing_type_; }
  const FileDescriptor* file() const;
  // A synthetic oneof holds exactly one kest3_optional field.
  bool is_synthetic() const;
  int field_count() const { return field_count_; }
  const FieldDescriptor* field(int index) const;
  const OneofOptions& options() const { return *options_; }

  void CopyTo(OneofDescriptorKest* out) const;
  // The oneof and its fields as schema text (see
  // `FileDescriptor::DebugString`).
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  bool GetSourceLocation(SourceLocation* out_location) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class FileDescriptor;
  friend class Descriptor;
  friend class FieldDescriptor;
  friend class EnumDescriptor;
  friend class EnumValueDescriptor;
  friend class ServiceDescriptor;
  friend class MethodDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  OneofDescriptor() = default;

  const std::string* all_names_ = nullptr;
  const Descriptor* containing_type_ = nullptr;
  const FieldDescriptor* fields_ = nullptr;
  const OneofOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;
  int field_count_ = 0;
};

// ============================================================================
// EnumDescriptor, EnumValueDescriptor
// ============================================================================

// Describes an enum type.
class KESTRIUM_EXPORT EnumDescriptor {
 public:
  EnumDescriptor(const EnumDescriptor&) = delete;
  EnumDescriptor& operator=(const EnumDescriptor&) = delete;

  // A range of reserved values; both ends inclusive.
  struct ReservedRange {
    int start;
    int end;
  };

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const FileDescriptor* file() const { return file_; }
  const Descriptor* containing_type() const { return containing_type_; }
  const EnumOptions& options() const { return *options_; }
  SymbolVisibility visibility_keyword() const;
  bool is_placeholder() const { return is_placeholder_; }
  bool is_unqualified_placeholder() const {
    return is_unqualified_placeholder_;
  }
  // Closed enums keep unknown numbers out of enum fields.
  bool is_closed() const;

  int value_count() const { return value_count_; }
  const EnumValueDescriptor* value(int index) const;
  int reserved_range_count() const { return reserved_range_count_; }
  const ReservedRange* reserved_range(int index) const;
  int reserved_name_count() const { return reserved_name_count_; }
  const std::string& reserved_name(int index) const;

  const EnumValueDescriptor* FindValueByName(absl::string_view name) const;
  // The first declared value with this number, or null.
  const EnumValueDescriptor* FindValueByNumber(int number) const;
  // As `FindValueByNumber`, but an unknown number yields a value named
  // "UNKNOWN_ENUM_VALUE_<enum name>_<number>", created on first request and
  // the same object on every later call. Thread-safe.
  const EnumValueDescriptor* FindValueByNumberCreatingIfUnknown(
      int number) const;
  const ReservedRange* FindReservedRangeContainingNumber(int number) const;
  bool IsReservedNumber(int number) const {
    return FindReservedRangeContainingNumber(number) != nullptr;
  }
  bool IsReservedName(absl::string_view name) const;

  void CopyTo(EnumDescriptorKest* out) const;
  // The enum and its values as schema text (see
  // `FileDescriptor::DebugString`).
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  bool GetSourceLocation(SourceLocation* out_location) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class FileDescriptor;
  friend class Descriptor;
  friend class FieldDescriptor;
  friend class OneofDescriptor;
  friend class EnumValueDescriptor;
  friend class ServiceDescriptor;
  friend class MethodDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  EnumDescriptor() = default;

  const std::string* all_names_ = nullptr;
  const FileDescriptor* file_ = nullptr;
  const Descriptor* containing_type_ = nullptr;
  const EnumOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;
  EnumValueDescriptor* values_ = nullptr;
  ReservedRange* reserved_ranges_ = nullptr;
  const std::string** reserved_names_ = nullptr;
  int value_count_ = 0;
  int reserved_range_count_ = 0;
  int reserved_name_count_ = 0;
  // Values [0, sequential_value_limit_) are numbered value(0)->number() + i.
  int sequential_value_limit_ = 0;
  uint8_t visibility_ = 0;  // A SymbolVisibility.
  bool is_placeholder_ = false;
  bool is_unqualified_placeholder_ = false;
};

// Describes one value of an enum. Its full name is that of a sibling of the
// enum: value FOO of enum pkg.Msg.Color is pkg.Msg.FOO.
class KESTRIUM_EXPORT EnumValueDescriptor {
 public:
  EnumValueDescriptor(const EnumValueDescriptor&) = delete;
  EnumValueDescriptor& operator=(const EnumValueDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  int number() const { return number_; }
  const EnumDescriptor* type() const { return type_; }
  const FileDescriptor* file() const { return type_->file(); }
  const EnumValueOptions& options() const { return *options_; }

  void CopyTo(EnumValueDescriptorKest* out) const;
  // The value's line as schema text, "NAME = number;".
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  bool GetSourceLocation(SourceLocation* out_location) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class FileDescriptor;
  friend class Descriptor;
  friend class FieldDescriptor;
  friend class OneofDescriptor;
  friend class EnumDescriptor;
  friend class ServiceDescriptor;
  friend class MethodDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  EnumValueDescriptor() = default;

  const std::string* all_names_ = nullptr;
  const EnumDescriptor* type_ = nullptr;
  const EnumValueOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;
  int number_ = 0;
};

// ============================================================================
// ServiceDescriptor, MethodDescriptor
// ============================================================================

class KESTRIUM_EXPORT ServiceDescriptor {
 public:
  ServiceDescriptor(const ServiceDescriptor&) = delete;
  ServiceDescriptor& operator=(const ServiceDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const FileDescriptor* file() const { return file_; }
  const ServiceOptions& options() const { return *options_; }
  int method_count() const { return method_count_; }
  const MethodDescriptor* method(int index) const;
  const MethodDescriptor* FindMethodByName(absl::string_view name) const;

  void CopyTo(ServiceDescriptorKest* out) const;
  // The service and its methods as schema text (see
  // `FileDescriptor::DebugString`).
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  bool GetSourceLocation(SourceLocation* out_location) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class FileDescriptor;
  friend class Descriptor;
  friend class FieldDescriptor;
  friend class OneofDescriptor;
  friend class EnumDescriptor;
  friend class EnumValueDescriptor;
  friend class MethodDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  ServiceDescriptor() = default;

  const std::string* all_names_ = nullptr;
  const FileDescriptor* file_ = nullptr;
  const ServiceOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;
  MethodDescriptor* methods_ = nullptr;
  int method_count_ = 0;
};

class KESTRIUM_EXPORT MethodDescriptor {
 public:
  MethodDescriptor(const MethodDescriptor&) = delete;
  MethodDescriptor& operator=(const MethodDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const FileDescriptor* file() const { return service_->file(); }
  const ServiceDescriptor* service() const { return service_; }
  // Resolved on first use in pools that build lazily, like
  // `FieldDescriptor::message_type()`: null (with an error line) when the
  // name does not resolve to a message type.
  const Descriptor* input_type() const {
    return input_type_.Get(file(), service_->full_name());
  }
  const Descriptor* output_type() const {
    return output_type_.Get(file(), service_->full_name());
  }
  bool client_streaming() const { return client_streaming_; }
  bool server_streaming() const { return server_streaming_; }
  const MethodOptions& options() const { return *options_; }

  void CopyTo(MethodDescriptorKest* out) const;
  // The method's "rpc" line as schema text (see
  // `FileDescriptor::DebugString`).
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  bool GetSourceLocation(SourceLocation* out_location) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class FileDescriptor;
  friend class Descriptor;
  friend class FieldDescriptor;
  friend class OneofDescriptor;
  friend class EnumDescriptor;
  friend class EnumValueDescriptor;
  friend class ServiceDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  friend class internal::SchemaTextTypes;
  MethodDescriptor() = default;

  const std::string* all_names_ = nullptr;
  const ServiceDescriptor* service_ = nullptr;
  internal::LazyDescriptor input_type_;
  internal::LazyDescriptor output_type_;
  const MethodOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;
  bool client_streaming_ = false;
  bool server_streaming_ = false;
};

// ============================================================================
// FileDescriptor
// ============================================================================

// Describes one schema file.
class KESTRIUM_EXPORT FileDescriptor {
 public:
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  const std::string& name() const { return *name_; }
  const std::string& package() const { return *package_; }
  const DescriptorPool* pool() const { return pool_; }
  // EDITION_KEST2 for files without a syntax or with syntax "kest2",
  // EDITION_KEST3 for "kest3", the edition otherwise.
  Edition edition() const { return edition_; }
  bool is_placeholder() const { return is_placeholder_; }

  // All imports, in declaration order. In pools that build lazily an import
  // is looked up on the first call; one that cannot be found is null.
  int dependency_count() const { return dependency_count_; }
  const FileDescriptor* dependency(int index) const;
  int public_dependency_count() const { return public_dependency_count_; }
  const FileDescriptor* public_dependency(int index) const;
  int weak_dependency_count() const { return weak_dependency_count_; }
  const FileDescriptor* weak_dependency(int index) const;
  // Option imports are kept by name only.
  int option_dependency_count() const { return option_dependency_count_; }
  const std::string& option_dependency_name(int index) const;

  int message_type_count() const { return message_type_count_; }
  const Descriptor* message_type(int index) const;
  int enum_type_count() const { return enum_type_count_; }
  const EnumDescriptor* enum_type(int index) const;
  int service_count() const { return service_count_; }
  const ServiceDescriptor* service(int index) const;
  int extension_count() const { return extension_count_; }
  const FieldDescriptor* extension(int index) const;
  const FileOptions& options() const { return *options_; }

  // Top-level elements of this file only.
  const Descriptor* FindMessageTypeByName(absl::string_view name) const;
  const EnumDescriptor* FindEnumTypeByName(absl::string_view name) const;
  const EnumValueDescriptor* FindEnumValueByName(absl::string_view name) const;
  const ServiceDescriptor* FindServiceByName(absl::string_view name) const;
  const FieldDescriptor* FindExtensionByName(absl::string_view name) const;
  const FieldDescriptor* FindExtensionByLowercaseName(
      absl::string_view name) const;
  const FieldDescriptor* FindExtensionByCamelcaseName(
      absl::string_view name) const;

  // Writes the file back as a message: names fully qualified with a leading
  // ".", declared features into the options' `features`, JSON names only
  // where the schema gave them. Source code information is not copied.
  void CopyTo(FileDescriptorKest* out) const;
  // Name, package, syntax or edition, and options only.
  void CopyHeadingTo(FileDescriptorKest* out) const;
  void CopySourceCodeInfoTo(FileDescriptorKest* out) const;
  // Writes the JSON name of every field and extension into `out`, which must
  // have the shape of this file (fatal otherwise).
  void CopyJsonNameTo(FileDescriptorKest* out) const;

  // The file as schema text, for people to read: the syntax or edition
  // line, imports, package, then enums, messages, services and extensions
  // (grouped by the type they extend), nested content indented by two
  // spaces per level. A message lists its fields and oneofs, nested types,
  // enums, extension ranges, extensions and reserved numbers and names, in
  // that order. Fields show label, type (fully qualified), name, number, an
  // explicit default and an explicit JSON name; map fields print as
  // map<K, V> and groups with their bodies. Option values print as
  // "option name = value;" lines or bracketed after the element, custom
  // options by their extension's full name, declared features as
  // "features.name = value". It is not guaranteed to parse back into the
  // same file.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;

  // The location recorded for `path` in the file's source code information;
  // false when there is none.
  bool GetSourceLocation(const std::vector<int>& path,
                         SourceLocation* out_location) const;
  bool GetSourceLocation(SourceLocation* out_location) const;

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::InternalFeatureHelper;
  friend class Descriptor;
  friend class FieldDescriptor;
  friend class OneofDescriptor;
  friend class EnumDescriptor;
  friend class EnumValueDescriptor;
  friend class ServiceDescriptor;
  friend class MethodDescriptor;
  friend class DescriptorPool;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  FileDescriptor() = default;

  void DependenciesOnceInit() const;
  static void DependenciesOnceInitThunk(const FileDescriptor* file);

  const std::string* name_ = nullptr;
  const std::string* package_ = nullptr;
  const DescriptorPool* pool_ = nullptr;
  const FileDescriptorTables* tables_ = nullptr;
  const FileOptions* options_ = nullptr;
  const FeatureSet* merged_features_ = nullptr;
  const FeatureSet* proto_features_ = nullptr;
  const SourceCodeInfo* source_code_info_ = nullptr;

  // Lazily built pools keep the import names (`dependencies_names_`, one per
  // import) and fill `dependencies_` under `dependencies_once_`.
  mutable const FileDescriptor** dependencies_ = nullptr;
  const std::string** dependencies_names_ = nullptr;
  absl::once_flag* dependencies_once_ = nullptr;
  int* public_dependencies_ = nullptr;
  int* weak_dependencies_ = nullptr;
  const std::string** option_dependencies_ = nullptr;

  Descriptor* message_types_ = nullptr;
  EnumDescriptor* enum_types_ = nullptr;
  ServiceDescriptor* services_ = nullptr;
  FieldDescriptor* extensions_ = nullptr;

  Edition edition_ = static_cast<Edition>(0);
  int dependency_count_ = 0;
  int public_dependency_count_ = 0;
  int weak_dependency_count_ = 0;
  int option_dependency_count_ = 0;
  int message_type_count_ = 0;
  int enum_type_count_ = 0;
  int service_count_ = 0;
  int extension_count_ = 0;
  bool finished_building_ = false;
  bool is_placeholder_ = false;
};

// ============================================================================
// DescriptorPool
// ============================================================================

// Which extensions must match a declaration in their extension range.
enum class ExtDeclEnforcementLevel : uint8_t {
  kNoEnforcement = 0,
  // All files except orvane/kestrium/descriptor.kest.
  kCustomExtensions = 1,
  kAllExtensions = 2,
};

// Owns built descriptors and finds them by name. See the file comment for
// thread safety. Descriptors live as long as their pool.
class KESTRIUM_EXPORT DescriptorPool {
 public:
  using ErrorCollector = DescriptorPoolErrorCollector;
  // The pool's tables (descriptor_tables.h; builder support only).
  using Tables = internal::DescriptorTables;
  // Feature lifetimes checked after a build (descriptor_builder.h).
  class DeferredValidation;

  // The kinds of placeholder `InternalNewPlaceholder` makes.
  enum PlaceholderType {
    PLACEHOLDER_MESSAGE,
    PLACEHOLDER_ENUM,
    // A message with one extension range covering every field number.
    PLACEHOLDER_EXTENDABLE_MESSAGE,
  };

  // An empty pool, filled by `BuildFile`.
  DescriptorPool();
  // A pool that loads files from `fallback_database` on demand (neither is
  // owned; both must outlive the pool). Errors met while building such files
  // go to `error_collector` when one is given. Such a pool locks its tables
  // and may be used from several threads; it must not be given files through
  // `BuildFile`.
  explicit DescriptorPool(DescriptorDatabase* fallback_database,
                          ErrorCollector* error_collector = nullptr);
  // A pool that searches `underlay` (not owned) after its own tables.
  explicit DescriptorPool(const DescriptorPool* underlay);
  ~DescriptorPool();

  DescriptorPool(const DescriptorPool&) = delete;
  DescriptorPool& operator=(const DescriptorPool&) = delete;

  // The pool of every schema compiled into the program. Each generated file
  // adds its serialized description at static initialisation
  // (`internal::AddDescriptors`); the pool builds a file's descriptors on
  // first use and lives until shutdown.
  static const DescriptorPool* generated_pool();

  // Lookups by full name (no leading "."). Each returns null when nothing of
  // that kind is found; pools with a database may load files meanwhile.
  const FileDescriptor* FindFileByName(absl::string_view name) const;
  // The file that defines the symbol (of any kind, packages included).
  const FileDescriptor* FindFileContainingSymbol(
      absl::string_view symbol_name) const;
  const Descriptor* FindMessageTypeByName(absl::string_view name) const;
  // Fields only; null for an extension's name.
  const FieldDescriptor* FindFieldByName(absl::string_view name) const;
  // Extensions only.
  const FieldDescriptor* FindExtensionByName(absl::string_view name) const;
  const OneofDescriptor* FindOneofByName(absl::string_view name) const;
  const EnumDescriptor* FindEnumTypeByName(absl::string_view name) const;
  const EnumValueDescriptor* FindEnumValueByName(absl::string_view name) const;
  const ServiceDescriptor* FindServiceByName(absl::string_view name) const;
  const MethodDescriptor* FindMethodByName(absl::string_view name) const;

  // The extension of `extendee` with that number; null at once when the
  // extendee has no extension ranges.
  const FieldDescriptor* FindExtensionByNumber(const Descriptor* extendee,
                                               int number) const;
  // The extension of `extendee` named `printable_name` as the text format
  // prints it (see `FieldDescriptor::PrintableNameForExtension`).
  const FieldDescriptor* FindExtensionByPrintableName(
      const Descriptor* extendee, absl::string_view printable_name) const;
  // Appends every extension of `extendee` known to the pool (after loading
  // all the database knows of) to `out`.
  void FindAllExtensions(const Descriptor* extendee,
                         std::vector<const FieldDescriptor*>* out) const;

  // Builds `file` into the pool; null when it has errors, which are logged.
  // Building the same message twice returns the same file. Fatal on a pool
  // with a fallback database.
  const FileDescriptor* BuildFile(const FileDescriptorKest& file);
  // As `BuildFile`, reporting problems to `error_collector` (not owned).
  const FileDescriptor* BuildFileCollectingErrors(
      const FileDescriptorKest& file, ErrorCollector* error_collector);

  // Switches; set them before the pool is used.
  // Imports and the types of fields and methods are resolved on first use.
  void InternalSetLazilyBuildDependencies() {
    lazily_build_dependencies_ = true;
    enforce_dependencies_ = false;
  }
  // Symbols of files that are not imported are accepted.
  void InternalDontEnforceDependencies() { enforce_dependencies_ = false; }
  // Unknown imports and types become placeholders instead of errors.
  void AllowUnknownDependencies() { allow_unknown_ = true; }
  // A missing weak import is an error instead of a placeholder.
  void EnforceWeakDependencies(bool enforce) { enforce_weak_ = enforce; }
  // A missing option import is an error instead of a placeholder.
  void EnforceOptionDependencies(bool enforce) {
    enforce_option_dependencies_ = enforce;
  }
  void EnforceExtensionDeclarations(ExtDeclEnforcementLevel level) {
    enforce_extension_declarations_ = level;
  }
  // Fields of one message whose JSON names clash are accepted, as they were
  // before JSON names had to be unique, and in kest2 files enum value names
  // that clash once the enum's prefix and case are ignored are only warned
  // about. For old schemas only.
  void UseDeprecatedLegacyJsonFieldConflicts() {
    deprecated_legacy_json_field_conflicts_ = true;
  }
  void EnforceNamingStyle(bool enforce) { enforce_naming_style_ = enforce; }
  void EnforceSymbolVisibility(bool enforce) {
    enforce_symbol_visibility_ = enforce;
  }
  // Builds from the database run through `dispatcher`, e.g. to run them on
  // a thread with a large stack. The dispatcher must run the build it is
  // given before returning.
  void SetRecursiveBuildDispatcher(
      std::function<void(absl::FunctionRef<void()>)> dispatcher) {
    dispatcher_ = std::move(dispatcher);
  }

  bool lazily_build_dependencies() const { return lazily_build_dependencies_; }
  bool enforce_dependencies() const { return enforce_dependencies_; }
  bool allow_unknown_dependencies() const { return allow_unknown_; }
  bool enforce_weak_dependencies() const { return enforce_weak_; }
  bool enforce_option_dependencies() const {
    return enforce_option_dependencies_;
  }
  bool deprecated_legacy_json_field_conflicts() const {
    return deprecated_legacy_json_field_conflicts_;
  }
  bool enforce_naming_style() const { return enforce_naming_style_; }
  bool enforce_symbol_visibility() const { return enforce_symbol_visibility_; }
  // Whether `field`'s declaration is checked against its extension range.
  bool ShouldEnforceExtensionDeclaration(const FieldDescriptor* field) const;

  // Files whose unused imports are reported while they are built; as errors
  // when `unused_import_is_error`, else as warnings.
  void AddDirectInputFile(absl::string_view file_name,
                          bool unused_import_is_error = false);
  bool IsDirectInputFile(absl::string_view file_name,
                         bool* unused_import_is_error) const;
  void ClearDirectInputFiles();

  // Replaces the feature defaults used for every edition. Fails once the
  // pool has started building, and for defaults whose editions are invalid
  // or not strictly increasing.
  absl::Status SetFeatureSetDefaults(const FeatureSetDefaults& defaults);
  // The pool's defaults: those set, or the compiled-in ones.
  const FeatureSetDefaults& GetFeatureSetDefaults() const;
  // Whether the defaults resolve the feature extension with this number
  // (e.g. 1000 for the C++ features).
  bool ResolvesFeaturesForImpl(int extension_number) const;

  // Whether the file is in this pool's own tables (no database access).
  bool InternalIsFileLoaded(absl::string_view file_name) const;
  // True when a proper prefix of `name` (cut at a ".") is a built symbol
  // other than a package, in this pool or an underlay: then `name`, if it
  // existed, would be known already.
  bool IsSubSymbolOfBuiltType(absl::string_view name) const;

  // The generated pool without forcing the runtime's own schemas, and its
  // database. For generated code and the reflection machinery.
  static DescriptorPool* internal_generated_pool();
  static DescriptorDatabase* internal_generated_database();
  // Registers one serialized FileDescriptorKest (not copied; must live for
  // the whole process) with the generated database. Called for each
  // generated file by `internal::AddDescriptors` at static initialisation,
  // after the files it imports. Bytes already registered are skipped; fatal
  // when the bytes are rejected.
  static void InternalAddGeneratedFile(const void* encoded_file_descriptor,
                                       int size);

  // Builder support (used by the descriptor builder; not for applications).
  // The tables and their lock state.
  Tables* InternalTables() const { return tables_.get(); }
  DescriptorDatabase* InternalFallbackDatabase() const {
    return fallback_database_;
  }
  const DescriptorPool* InternalUnderlay() const { return underlay_; }
  absl::Mutex* InternalMutex() const { return mutex_; }
  ErrorCollector* InternalDefaultErrorCollector() const {
    return default_error_collector_;
  }
  // Loads `name` from the fallback database into this pool; the pool's
  // mutex, if any, must be held exclusively. Null when the database does not
  // have it or it fails to build.
  const FileDescriptor* InternalTryFindFileInFallbackDatabase(
      absl::string_view name) const;
  // Loads the file that defines `name` from the fallback database (mutex
  // held exclusively). False when there is none or it fails to build.
  bool InternalTryFindSymbolInFallbackDatabase(
      absl::string_view name) const;
  // Finds a symbol through this pool's tables, the underlay and, when
  // `build_it`, the database (mutex held exclusively).
  internal::Symbol InternalFindSymbol(absl::string_view name,
                                      bool build_it) const;
  // A placeholder type for the unresolvable `name` (a leading "." makes it
  // qualified), in a placeholder file of its own; the null symbol when the
  // name is not a valid qualified name. Mutex held exclusively.
  internal::Symbol InternalNewPlaceholder(absl::string_view name,
                                          PlaceholderType type) const;
  // An empty placeholder file (edition kest2) named `name`, not added to the
  // file table. Mutex held exclusively.
  const FileDescriptor* InternalNewPlaceholderFile(
      absl::string_view name) const;
  // Marks the pool as having built a file, which freezes its feature
  // defaults.
  void InternalMarkBuildStarted() { build_started_ = true; }

 private:
  friend class internal::DescriptorBuilder;
  friend class internal::DescriptorTables;
  friend class internal::LazyDescriptor;
  friend class FieldDescriptor;
  friend class FileDescriptor;
  friend class EnumDescriptor;

  internal::Symbol FindSymbol(absl::string_view name) const;
  bool IsSubSymbolOfBuiltTypeLocked(absl::string_view name) const;
  internal::Symbol FindSymbolLocked(absl::string_view name) const;
  const FileDescriptor* FindFileLocked(absl::string_view name) const;
  // Builds `file`, a message fetched from the fallback database that the
  // caller discards afterwards, so its source code info is taken over (see
  // `internal::DescriptorBuilder::BuildFile`; `arena` is null or holds the
  // arena `file` lives on).
  const FileDescriptor* BuildFileFromDatabase(
      FileDescriptorKest& file, std::unique_ptr<Arena>* arena = nullptr) const;
  bool TryFindExtensionInFallbackDatabase(const Descriptor* containing_type,
                                          int field_number) const;
  // Looks up a type named in a lazily built file: `name` with a leading "."
  // is fully qualified; otherwise it is tried in `scope`, then in each
  // enclosing scope. Only messages and enums are accepted. In pools that
  // allow unknown dependencies a name that is not found gives a placeholder.
  internal::Symbol CrossLinkOnDemandHelper(absl::string_view name,
                                           absl::string_view scope,
                                           bool expecting_enum) const;
  // Gives message fields of lazily built `file` whose resolved encoding is
  // DELIMITED the group type an eager build gives them; the builder cannot,
  // as it does not look their types up.
  void MarkLazyDelimitedFields(const FileDescriptor* file) const;

  absl::Mutex* const mutex_;
  DescriptorDatabase* const fallback_database_;
  ErrorCollector* const default_error_collector_;
  const DescriptorPool* const underlay_;
  std::function<void(absl::FunctionRef<void()>)> dispatcher_;
  std::unique_ptr<Tables> tables_;
  std::unique_ptr<FeatureSetDefaults> feature_set_defaults_spec_;
  // File name -> unused imports are errors.
  absl::flat_hash_map<std::string, bool> direct_input_files_;

  bool enforce_dependencies_ = true;
  bool lazily_build_dependencies_ = false;
  bool allow_unknown_ = false;
  bool enforce_weak_ = false;
  bool enforce_option_dependencies_ = false;
  bool deprecated_legacy_json_field_conflicts_ = false;
  bool enforce_naming_style_ = false;
  bool enforce_symbol_visibility_ = false;
  bool build_started_ = false;
  ExtDeclEnforcementLevel enforce_extension_declarations_ =
      ExtDeclEnforcementLevel::kNoEnforcement;
};

// ============================================================================
// C++ helpers over descriptors (reflection, the parse-table builder and the
// C++ generator use them).
// ============================================================================

namespace internal {

// Access to the resolved (merged) and declared features of any descriptor.
class KESTRIUM_EXPORT InternalFeatureHelper {
 public:
  template <typename DescriptorT>
  static const FeatureSet& GetFeatures(const DescriptorT& desc) {
    return *desc.merged_features_;
  }
  template <typename DescriptorT>
  static const FeatureSet& GetUnresolvedFeatures(const DescriptorT& desc) {
    return *desc.proto_features_;
  }
};

// How an edition is named in messages: the value name without its "EDITION_"
// prefix ("2023", "KEST2", "LEGACY"), or the number for a value without a
// name.
KESTRIUM_EXPORT std::string ShortEditionName(Edition edition);

namespace cpp {

// An enum field whose enum is not treated as closed.
KESTRIUM_EXPORT bool HasPreservingUnknownEnumSemantics(
    const FieldDescriptor* field);
// 0: no has-bit; 1: a true has-bit; 2: a hint has-bit.
KESTRIUM_EXPORT int GetFieldHasbitModeWithoutProfile(
    const FieldDescriptor* field);
KESTRIUM_EXPORT bool HasHasbitWithoutProfile(const FieldDescriptor* field);
// 0: strict UTF-8 checking; 2: none.
KESTRIUM_EXPORT int GetUtf8CheckMode(const FieldDescriptor* field,
                                     bool is_lite);
// A group field written like a legacy group: named as its type in lower
// case, with the type declared beside the field.
KESTRIUM_EXPORT bool IsGroupLike(const FieldDescriptor& field);
// Files whose descriptors are built on first use even in the generated pool.
KESTRIUM_EXPORT bool IsLazilyInitializedFile(absl::string_view filename);
// A string field held as a cord behind private accessors.
KESTRIUM_EXPORT bool IsStringFieldWithPrivatizedAccessors(
    const FieldDescriptor& field);

}  // namespace cpp

}  // namespace internal

// ============================================================================
// Inline definitions
// ============================================================================

inline const FieldDescriptor* Descriptor::field(int index) const {
  return fields_ + index;
}
inline const OneofDescriptor* Descriptor::oneof_decl(int index) const {
  return oneof_decls_ + index;
}
inline const Descriptor* Descriptor::nested_type(int index) const {
  return nested_types_ + index;
}
inline const EnumDescriptor* Descriptor::enum_type(int index) const {
  return enum_types_ + index;
}
inline const Descriptor::ExtensionRange* Descriptor::extension_range(
    int index) const {
  return extension_ranges_ + index;
}
inline const FieldDescriptor* Descriptor::extension(int index) const {
  return extensions_ + index;
}
inline const Descriptor::ReservedRange* Descriptor::reserved_range(
    int index) const {
  return reserved_ranges_ + index;
}
inline const std::string& Descriptor::reserved_name(int index) const {
  return *reserved_names_[index];
}
inline const FieldDescriptor* OneofDescriptor::field(int index) const {
  return fields_ + index;
}
inline const EnumValueDescriptor* EnumDescriptor::value(int index) const {
  return values_ + index;
}
inline const EnumDescriptor::ReservedRange* EnumDescriptor::reserved_range(
    int index) const {
  return reserved_ranges_ + index;
}
inline const std::string& EnumDescriptor::reserved_name(int index) const {
  return *reserved_names_[index];
}
inline const MethodDescriptor* ServiceDescriptor::method(int index) const {
  return methods_ + index;
}
inline const Descriptor* FileDescriptor::message_type(int index) const {
  return message_types_ + index;
}
inline const EnumDescriptor* FileDescriptor::enum_type(int index) const {
  return enum_types_ + index;
}
inline const ServiceDescriptor* FileDescriptor::service(int index) const {
  return services_ + index;
}
inline const FieldDescriptor* FileDescriptor::extension(int index) const {
  return extensions_ + index;
}
inline const std::string& FileDescriptor::option_dependency_name(
    int index) const {
  return *option_dependencies_[index];
}

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_H_
