// `ExtensionGenerator`: the identifier object of one extension field.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_EXTENSION_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_EXTENSION_H_

#include <string>

#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/io/printer.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// Generates the `ExtensionIdentifier<EXTENDEE, TYPE_TRAITS, FIELD_TYPE,
// PACKED>` of one extension: at namespace scope for file-level extensions,
// as a static member of the message that declares it otherwise. The
// identifier is constant-initialised with the field number (and the default
// of singular numbers and enums) and registered by the file's static
// initializer. The descriptor must outlive the generator.
class ExtensionGenerator {
 public:
  explicit ExtensionGenerator(const FieldDescriptor* descriptor);

  // The declaration (header; inside the scope's class for scoped ones).
  void GenerateDeclaration(io::Printer* printer) const;
  // The definition (source, namespace scope).
  void GenerateDefinition(io::Printer* printer) const;
  // The statement that registers the identifier.
  std::string RegistrationStatement() const;

  bool IsScoped() const { return descriptor_->extension_scope() != nullptr; }

 private:
  std::string IdentifierType() const;
  // ", DEFAULT" for singular numbers and enums, ", TEXT, SIZE" for
  // singular strings; empty otherwise.
  std::string DefaultArgument() const;

  const FieldDescriptor* const descriptor_;
  const std::string name_;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_EXTENSION_H_
