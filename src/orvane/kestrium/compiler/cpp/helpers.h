// Names, variables and per-schema facts shared by the parts of the C++ back
// end: how schema names become C++ names (with the keyword and reserved-name
// rules), the per-message and per-file global names, the printer variables
// every C++ printer starts with, the optimization mode of a file, has-bit
// modes, and `MessageSCCAnalyzer` for questions that follow message
// references through cycles.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_HELPERS_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_HELPERS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/cpp/options.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/printer.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// ============================================================================
// Names

// Every ASCII letter or digit of `text` kept, every other byte as "_" and two
// lower-case hex digits ("/" -> "_2f").
KESTRIUM_EXPORT std::string IdentifierForm(absl::string_view text);

// `name` without "_" and other separators, each letter after one (and after
// a digit) upper-cased; the first letter too when `cap_first_letter`.
KESTRIUM_EXPORT std::string UnderscoresToCamelCase(absl::string_view name,
                                                   bool cap_first_letter);

// Whether `name` is one of the C++ keywords and macro-like words that
// generated names must avoid.
KESTRIUM_EXPORT bool IsCppKeyword(absl::string_view name);

// The namespace of a package ("a::b::c", components keyword-checked; empty
// for no package) and its qualified form ("::a::b::c", or "" for none).
KESTRIUM_EXPORT std::string NamespaceOf(const FileDescriptor* file);
KESTRIUM_EXPORT std::string Namespace(const FileDescriptor* file);

// Class names: nested types joined to their parent's class name by "_", map
// entries with "_DoNotUse", keyword and reserved type names with "_".
KESTRIUM_EXPORT std::string ClassName(const Descriptor* descriptor);
KESTRIUM_EXPORT std::string ClassName(const EnumDescriptor* enum_descriptor);
// "::" + namespace + "::" + class name.
KESTRIUM_EXPORT std::string QualifiedClassName(const Descriptor* descriptor);
KESTRIUM_EXPORT std::string QualifiedClassName(
    const EnumDescriptor* enum_descriptor);

// The C++ name of a field's accessors: lower-case, keyword-checked, and
// reserved member names with "_" ("descriptor" stays when the message sets
// `no_standard_descriptor_accessor`).
KESTRIUM_EXPORT std::string FieldName(const FieldDescriptor* field);
// The name of an extension identifier.
KESTRIUM_EXPORT std::string ExtensionName(const FieldDescriptor* extension);
// A value's own C++ name (keyword-checked), and with its enum's prefix
// (nested enums: the enum's class name + "_").
KESTRIUM_EXPORT std::string EnumValueName(const EnumValueDescriptor* value);
KESTRIUM_EXPORT std::string EnumValuePrefix(
    const EnumDescriptor* enum_descriptor);
KESTRIUM_EXPORT std::string PrefixedEnumValueName(
    const EnumValueDescriptor* value);
// "k" + the field name in CamelCase.
KESTRIUM_EXPORT std::string OneofCaseConstantName(const FieldDescriptor* field);
// "k" + the field name in CamelCase + "FieldNumber".
KESTRIUM_EXPORT std::string FieldNumberConstantName(
    const FieldDescriptor* field);

// Per-message globals.
KESTRIUM_EXPORT std::string DefaultInstanceType(const Descriptor* descriptor,
                                                bool split = false);
KESTRIUM_EXPORT std::string DefaultInstanceName(const Descriptor* descriptor,
                                                bool split = false);
KESTRIUM_EXPORT std::string QualifiedDefaultInstanceName(
    const Descriptor* descriptor);
KESTRIUM_EXPORT std::string ClassDataType(const Descriptor* descriptor,
                                          bool lite);
KESTRIUM_EXPORT std::string ClassDataName(const Descriptor* descriptor);

// Per-file globals.
KESTRIUM_EXPORT std::string DescriptorTableName(const FileDescriptor* file);
KESTRIUM_EXPORT std::string SerializedDescriptorName(
    const FileDescriptor* file);
KESTRIUM_EXPORT std::string TableStructName(const FileDescriptor* file);
KESTRIUM_EXPORT std::string ExportMacroName(const FileDescriptor* file);

// The include guard of a header named `filename` + `suffix` (".ks.h" or
// ".kest.h"): the identifier form of that name. A guard whose identifier
// form would start with a digit is not a valid macro name; it gets the
// prefix "K" so that every file name gives a usable guard.
KESTRIUM_EXPORT std::string HeaderGuard(absl::string_view filename,
                                        absl::string_view suffix);

// A C string literal's body for `bytes`: printable ASCII as is, everything
// else (and '"', '\\', '?') as three-digit octal escapes. Octal escapes
// never swallow a following digit (they stop after three) and an escaped
// '?' can form no trigraph.
KESTRIUM_EXPORT std::string OctalEscape(absl::string_view bytes);

// The size of the varint tag of field `number`.
KESTRIUM_EXPORT int TagSize(int number);

// An int32 as a C++ literal ("(-2147483647 - 1)" for the minimum).
KESTRIUM_EXPORT std::string Int32ToCpp(int32_t value);

// ============================================================================
// Files and modes

// The optimization mode a file is generated in. `warning` (optional)
// receives the text to print when a CODE_SIZE request cannot be honoured.
KESTRIUM_EXPORT FileOptions::OptimizeMode GetOptimizeFor(
    const FileDescriptor* file, const Options& options,
    std::string* warning = nullptr);

// Whether the file defines extensions of the option types and uses them
// itself (such files cannot be generated in CODE_SIZE mode).
KESTRIUM_EXPORT bool HasCustomOptionsUsedInSameFile(const FileDescriptor* file);

// The printer variables every C++ printer starts with.
KESTRIUM_EXPORT absl::flat_hash_map<std::string, std::string> CommonVars(
    const Options& options);

// The runtime header `path` as the include line's quoted name.
KESTRIUM_EXPORT std::string RuntimeInclude(const Options& options,
                                           absl::string_view path);

// Messages of a file in pre-order over nesting (a message before the types
// nested in it), enums as file enums then each message's, extensions as file
// extensions then each message's.
KESTRIUM_EXPORT std::vector<const Descriptor*> FlattenMessagesInFile(
    const FileDescriptor* file);
KESTRIUM_EXPORT std::vector<const EnumDescriptor*> FlattenEnumsInFile(
    const FileDescriptor* file);
KESTRIUM_EXPORT std::vector<const FieldDescriptor*> FlattenExtensionsInFile(
    const FileDescriptor* file);

// Has-bit mode of a field (shared with the parse-table builder).
enum class HasbitMode { kNone = 0, kTrueHasbit = 1, kHintHasbit = 2 };
KESTRIUM_EXPORT HasbitMode GetFieldHasbitMode(const FieldDescriptor* field);
inline bool HasHasbit(const FieldDescriptor* field) {
  return GetFieldHasbitMode(field) != HasbitMode::kNone;
}

// ============================================================================
// MessageSCCAnalyzer

// Groups the message types reachable from a message into strongly connected
// components (types that reach each other through message fields and
// extensions) and answers questions that must look through cycles: whether
// a type can be uninitialized (a required field, or an extension range, in
// the type or anywhere below it). Results are cached per component; the
// analyzer must not outlive the descriptors it was asked about.
class KESTRIUM_EXPORT MessageSCCAnalyzer {
 public:
  struct SCC {
    std::vector<const Descriptor*> descriptors;
    std::vector<const SCC*> children;
  };

  MessageSCCAnalyzer() = default;
  MessageSCCAnalyzer(const MessageSCCAnalyzer&) = delete;
  MessageSCCAnalyzer& operator=(const MessageSCCAnalyzer&) = delete;

  // The component of `descriptor`.
  const SCC* GetSCC(const Descriptor* descriptor);
  // Whether a message of this type may fail `IsInitialized`.
  bool HasRequiredFields(const Descriptor* descriptor);

 private:
  struct NodeData {
    const SCC* scc = nullptr;
    int index = 0;
    int lowlink = 0;
  };
  NodeData DFS(const Descriptor* descriptor);

  std::vector<std::unique_ptr<SCC>> garbage_;
  std::vector<const Descriptor*> stack_;
  absl::flat_hash_map<const Descriptor*, NodeData> cache_;
  absl::flat_hash_map<const SCC*, bool> required_;
  int index_ = 0;
};

// ============================================================================
// Printing

// Prints templates with `$name$` variables through an `io::Printer`: the
// formatter's own variables (a copy made at construction, extended with
// `Set`) are looked up first. Not thread-safe; the printer must outlive it.
class KESTRIUM_EXPORT Formatter {
 public:
  using Vars = absl::flat_hash_map<std::string, std::string>;

  Formatter(io::Printer* printer, Vars vars)
      : printer_(printer), vars_(std::move(vars)) {}

  void Set(absl::string_view key, absl::string_view value) {
    vars_[std::string(key)] = std::string(value);
  }
  void Set(absl::string_view key, int64_t value);
  const Vars& vars() const { return vars_; }

  // Prints `text` and a newline.
  void operator()(absl::string_view text) const;
  // Prints `text` as it is (no variables) and a newline.
  void Raw(absl::string_view text) const;
  io::Printer* printer() const { return printer_; }

 private:
  io::Printer* printer_;
  Vars vars_;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_HELPERS_H_
