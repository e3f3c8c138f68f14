// Constructors of the field generator families, and pieces several families
// share. Internal to the C++ back end; `MakeFieldGenerator` (field.h) picks
// the family.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_FIELD_GENERATORS_GENERATORS_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_FIELD_GENERATORS_GENERATORS_H_

#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/cpp/field.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

std::unique_ptr<FieldGeneratorBase> MakeSingularPrimitiveGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeRepeatedPrimitiveGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeSingularEnumGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeRepeatedEnumGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeSingularStringGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeMicroStringGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeRepeatedStringGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeSingularMessageGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);
std::unique_ptr<FieldGeneratorBase> MakeRepeatedMessageGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);

// A map field (`field->is_map()`), in full or lite form by its file.
std::unique_ptr<FieldGeneratorBase> MakeMapGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc);

// The comment line that heads a field's declarations ("// optional int32 x =
// 1;", message and enum types by full name).
std::string FieldDeclarationComment(const FieldDescriptor* field);
// The comment line that heads a field's inline definitions (type by its
// keyword).
std::string FieldDefinitionComment(const FieldDescriptor* field);

// The size, clear, list and mutable-list accessors every repeated family
// defines alike (the formatter's `storage` variable is the container type).
void GenerateRepeatedCommonInline(const Formatter& format);

// The `WireFormatLite` name part of the field's type ("Int32", "Bytes").
absl::string_view WireFormatLiteName(const FieldDescriptor* field);
// The fixed encoded size of one value of the field's type, or 0 for
// varints and length-delimited types.
int FixedSize(const FieldDescriptor* field);

// The default of a number, bool or enum field as a C++ literal (enums as
// their number).
std::string DefaultValueLiteral(const FieldDescriptor* field);
// The C++ type of a number or bool field ("::int32_t", "double", ...).
absl::string_view ScalarCppType(const FieldDescriptor* field);

// The cardinality of the field's type card: "::_fl::kFcRepeated",
// "::_fl::kFcOptional" (with a has-bit) or "::_fl::kFcSingular".
std::string CardinalityText(const FieldGeneratorBase& generator);

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_FIELD_GENERATORS_GENERATORS_H_
