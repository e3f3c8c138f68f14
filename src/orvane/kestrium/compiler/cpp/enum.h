// `EnumGenerator`: the C++ enum of one schema enum, its helpers, and the
// aliases inside an enclosing message class.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_ENUM_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_ENUM_H_

#include <string>

#include "orvane/kestrium/compiler/cpp/options.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/io/printer.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// Generates one enum. Stateless apart from the descriptor and options it
// refers to (both must outlive it).
//
// Names: CLASS is the enum's class name; PREFIX is empty for a top-level
// enum and CLASS + "_" for a nested one. Values are PREFIX + name; open
// enums add the sentinels CLASS_PREFIXINT_MIN_SENTINEL_DO_NOT_USE_ and
// ..._INT_MAX_SENTINEL_DO_NOT_USE_ so that every int32 is representable;
// PREFIX + NAME + "_MIN", "_MAX" and "_ARRAYSIZE" (= max + 1) bound the
// values. `_ARRAYSIZE` is left out when the largest value is INT32_MAX: it
// would not fit an int.
class EnumGenerator {
 public:
  EnumGenerator(const EnumDescriptor* descriptor, const Options& options);

  // Header, namespace scope: the enum and its helper declarations.
  void GenerateDefinition(io::Printer* printer) const;
  // Header, inside the enclosing class: the alias, value constants and
  // forwarding helpers.
  void GenerateSymbolImports(io::Printer* printer) const;
  // Source: validation data, `_IsValid` (when not inline), `_descriptor`,
  // `_Name` and `_Parse`. `index_in_file` is the enum's position in the
  // file's enum descriptor array.
  void GenerateMethods(io::Printer* printer, int index_in_file) const;

  // Whether `_descriptor()` is defined (not in LITE_RUNTIME files).
  bool HasDescriptor() const;
  // Whether `_ARRAYSIZE` is defined.
  bool HasArraySize() const;
  // Whether `_Name` returns an `absl::string_view` (the enum's
  // `enum_name_uses_string_view` feature) instead of a `const std::string&`.
  bool NameReturnsView() const;

 private:
  const EnumDescriptor* const descriptor_;
  const Options& options_;
  const std::string classname_;
  const std::string prefix_;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_ENUM_H_
