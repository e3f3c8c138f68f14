/*
 * Builds the C++ text for one extension's identifier object: its header declaration, its source
 * definition and the statement that registers it. The declaration and definition share one helper
 * for the leading template arguments, so both name the same type, and only the definition adds the
 * constructor arguments. Whether the extension is declared inside a message decides the
 * indentation, the storage keyword and how the name is qualified in each piece.
 */
#include "orvane/kestrium/compiler/cpp/extension.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "orvane/kestrium/compiler/cpp/field_generators/generators.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

ExtensionGenerator::ExtensionGenerator(const FieldDescriptor* descriptor)
    : descriptor_(descriptor), name_(ExtensionName(descriptor)) {}

// Returns the first two template arguments, the extended class and the type traits, ending in a
// comma. Callers append the field type and the packed flag straight after it.
std::string ExtensionGenerator::IdentifierType() const {
  const bool repeated = descriptor_->is_repeated();
  std::string traits;
  switch (descriptor_->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      traits = absl::StrCat(
          repeated ? "RepeatedMessageTypeTraits<" : "MessageTypeTraits<",
          QualifiedClassName(descriptor_->message_type()), ">");
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Closed enums validate values against the enum's data; open ones
      // accept every value.
      const EnumDescriptor* e = descriptor_->enum_type();
      // Closedness is asked of the field, not of the enum, so the answer can depend on the field
      // that uses the enum.
      traits = absl::StrCat(
          repeated ? "RepeatedEnumTypeTraits<" : "EnumTypeTraits<",
          QualifiedClassName(e), ", ",
          descriptor_->legacy_enum_field_treated_as_closed()
              ? absl::StrCat(QualifiedClassName(e), "_internal_data_")
              : "nullptr",
          ">");
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      traits = repeated ? "RepeatedStringTypeTraits" : "StringTypeTraits";
      break;
    default:
      traits = absl::StrCat(
          repeated ? "RepeatedPrimitiveTypeTraits<" : "PrimitiveTypeTraits<",
          ScalarCppType(descriptor_), ">");
      break;
  }
  return absl::StrCat(QualifiedClassName(descriptor_->containing_type()),
                      ", ::orvane::kestrium::internal::", traits, ",");
}

// The result is placed right after the field-number constant in the constructor call, hence the
// leading comma. An empty result leaves the number as the sole argument.
std::string ExtensionGenerator::DefaultArgument() const {
  // Tested first, so that the default value is read only for singular fields that are not
  // messages.
  if (descriptor_->is_repeated() ||
      descriptor_->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    return "";
  }
  if (descriptor_->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    // The identifier keeps the default as a LazyString (text and size).
    const std::string& value = descriptor_->default_value_string();
    // The size counts the raw bytes before escaping. A default of a, a zero byte and b is passed
    // as size 3, however long its escaped literal is, so the zero byte does not end the text.
    return absl::StrCat(", \"", OctalEscape(value), "\", ", value.size());
  }
  if (descriptor_->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    return absl::StrCat(", static_cast<",
                        QualifiedClassName(descriptor_->enum_type()), ">(",
                        DefaultValueLiteral(descriptor_), ")");
  }
  return absl::StrCat(", ", DefaultValueLiteral(descriptor_));
}

void ExtensionGenerator::GenerateDeclaration(io::Printer* printer) const {
  const std::string constant = absl::StrCat(
      "k", UnderscoresToCamelCase(descriptor_->name(), true), "FieldNumber");
  const std::string indent = IsScoped() ? "  " : "";
  // A class member is declared static; at namespace scope extern keeps the header from defining
  // the object in every source that includes it.
  const std::string qualifier =
      IsScoped()
          ? "static"
          : absl::StrCat(ExportMacroName(descriptor_->file()), " extern");
  std::string text = absl::StrCat(
      indent, "static const int ", constant, " = ", descriptor_->number(),
      ";\n", indent, qualifier,
      " ::orvane::kestrium::internal::ExtensionIdentifier<\n", indent, "    ",
      IdentifierType(), " ", descriptor_->type(), ",\n", indent, "    ",
      descriptor_->is_packed() ? "true" : "false", ">\n", indent, "    ", name_,
      ";\n\n");
  printer->WriteRaw(text);
}

// The template arguments must be the same as in GenerateDeclaration, otherwise the definition
// would not match the declared object.
void ExtensionGenerator::GenerateDefinition(io::Printer* printer) const {
  const std::string constant = absl::StrCat(
      "k", UnderscoresToCamelCase(descriptor_->name(), true), "FieldNumber");
  std::string scope;
  if (IsScoped()) {
    // The unqualified class name is enough because the definition is printed inside the file's
    // namespace.
    scope = absl::StrCat(ClassName(descriptor_->extension_scope()), "::");
  }
  std::string text = absl::StrCat(
      "KESTRIUM_CONSTINIT\n"
      "    ::orvane::kestrium::internal::ExtensionIdentifier<\n"
      "        ",
      IdentifierType(), "\n        ", descriptor_->type(), ", ",
      descriptor_->is_packed() ? "true" : "false", ">\n        ", scope, name_,
      "(", scope, constant, DefaultArgument(), ");\n");
  printer->WriteRaw(text);
}

// The name is qualified by the file's namespace or by the enclosing class, rather than left
// relative as in GenerateDefinition.
std::string ExtensionGenerator::RegistrationStatement() const {
  std::string scope = Namespace(descriptor_->file());
  if (IsScoped()) {
    scope = absl::StrCat(QualifiedClassName(descriptor_->extension_scope()));
  }
  return absl::StrCat("  ", scope, "::", name_, ".Register();");
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
