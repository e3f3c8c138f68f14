// Printing the constant parse table of a generated message class.
//
// Every generated class has a static member `_table_`, the table the
// table-driven parser ("orvane/kestrium/generated_message_tctable_impl.h")
// runs on. `ParseFunctionGenerator` prints its declaration (for the class
// body in the header) and its definition (for the source file) from the
// description of the parse-table builder
// ("orvane/kestrium/generated_message_tctable_gen.h"), built with the options
// generated code always uses: presence weight 0.5 for every field, no lazy
// fields, no inlined strings, and direct subtables for message fields that
// are not implicitly weak. A generated table and the run-time table of the
// same type therefore differ only where those options differ from the
// run-time ones.
//
// The generator knows nothing of the class layout or of how the back end
// names things: the message generator passes the has-bit index of every
// field and a few naming callbacks (`ParseTableNames`). Byte offsets are
// never computed here; the printed table spells them with
// `KESTRIUM_FIELD_OFFSET`, so the text does not depend on the machine that
// runs the compiler.
//
//   ParseTableNames names = ...;
//   ParseFunctionGenerator gen(descriptor, /*lite=*/false, has_bits, names);
//   std::string error;
//   if (!gen.Validate(&error)) return Fail(error);
//   gen.GenerateDeclaration(header_printer);   // inside the class body
//   gen.GenerateDefinition(source_printer);    // at namespace scope
//
// Layout and table depend on each other: a field with a fast slot of its own
// is stored among the hot fields, and has-bits follow the storage order,
// while only fields with a has-bit below 32 can have a fast slot. The back end
// therefore asks `FieldsWithFastSlots` first (has-bits in field-number
// order), lays the message out with that answer, assigns has-bits along the
// layout and only then builds the `ParseFunctionGenerator` from the final
// has-bits. A field that loses its slot in the final table parses through
// the mini parser; the layout is not revisited.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_PARSE_FUNCTION_GENERATOR_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_PARSE_FUNCTION_GENERATOR_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/generated_message_tctable_gen.h"
#include "orvane/kestrium/io/printer.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// How the message generator names what the printed table refers to. Every
// callback must be set unless its comment says otherwise; each returns C++
// text that is valid in the source file at the namespace of the message.
struct ParseTableNames {
  // The class as written in the definition `CLASS::_table_` and inside
  // `KESTRIUM_FIELD_OFFSET(CLASS, ...)`, e.g. "Outer_Inner".
  std::string class_name;
  // The member path of a field inside the class, as `KESTRIUM_FIELD_OFFSET`
  // takes it: "_impl_.name_", or "_impl_.kind_.name_" for a oneof member.
  std::function<std::string(const FieldDescriptor*)> field_member;
  // Member paths of the has-bit words, the extension set and the oneof case
  // array (used only when the message has them).
  std::string has_bits_member = "_impl_._has_bits_";
  std::string extensions_member = "_impl_._extensions_";
  std::string oneof_case_member = "_impl_._oneof_case_";
  // An expression of type `const ClassData*` for the class's own class data,
  // e.g. "&Foo_class_data_" (full) or "Foo_class_data_.base()" (lite).
  std::string class_data;
  // The qualified class of a message type, e.g. "::pkg::Sub"; its table is
  // taken with `TcParser::GetTable<CLASS>()`.
  std::function<std::string(const Descriptor*)> qualified_class_name;
  // The address of a message type's default instance, e.g.
  // "&::pkg::_Sub_default_instance_".
  std::function<std::string(const Descriptor*)> default_instance_address;
  // The validation data array of a closed enum, e.g.
  // "::pkg::Color_internal_data_".
  std::function<std::string(const EnumDescriptor*)> enum_data;
  // Optional. Whether a message field knows its type only through a weak
  // pointer to the type's default instance; unset means never.
  std::function<bool(const FieldDescriptor*)> is_implicit_weak;
  // The address of that pointer, e.g. "&::pkg::_Sub_default_instance_ptr_";
  // needed only when `is_implicit_weak` can return true.
  std::function<std::string(const Descriptor*)> weak_default_instance_pointer;
  // Optional. Whether a singular string field is stored as a `MicroString`;
  // unset means never.
  std::function<bool(const FieldDescriptor*)> is_micro_string;
};

// Prints the `_table_` member of one generated class. Construction builds the
// table description; the object is then only read and may print the
// declaration and the definition any number of times. `names` is copied.
class KESTRIUM_EXPORT ParseFunctionGenerator {
 public:
  // `has_bit_indices` holds the has-bit index of every field of `descriptor`,
  // indexed by `FieldDescriptor::index()`, -1 for a field without one.
  // `lite` is true when the class derives from `MessageLite` only.
  ParseFunctionGenerator(const Descriptor* descriptor, bool lite,
                         std::vector<int> has_bit_indices,
                         ParseTableNames names);

  // Whether the table can be printed: false, with a text naming the message,
  // when the type has more field entries, aux entries or lookup entries than
  // the table's 16-bit counts and indices can hold.
  bool Validate(std::string* error) const;

  // The template arguments of the table's type: TABLE_SIZE_LOG2,
  // FIELD_ENTRIES, AUX_ENTRIES, NAME_TABLE_SIZE, FIELD_LOOKUP_SIZE, e.g.
  // "2, 3, 1, 0, 2".
  std::string TableArgs() const;

  // Prints the static member declaration, for the private part of the class
  // body.
  void GenerateDeclaration(io::Printer* printer) const;

  // Prints the definition `CLASS::_table_ = {...};` at namespace scope of the
  // source file (where the `_ksi` and `_fl` aliases are defined). Must only
  // be called after `Validate` succeeded.
  void GenerateDefinition(io::Printer* printer) const;

  // The description the table is printed from.
  const internal::TailCallTableInfo& table_info() const { return info_; }

 private:
  std::string FieldOffset(const FieldDescriptor* field) const;
  std::string FieldComment(const FieldDescriptor* field) const;
  std::string HasIndex(const internal::TailCallTableInfo::FieldEntryInfo&
                           entry) const;
  std::string AuxEntry(const internal::TailCallTableInfo::AuxEntry& aux) const;
  void GenerateFastEntries(io::Printer* printer) const;
  void GenerateLookup(io::Printer* printer) const;
  void GenerateFieldEntries(io::Printer* printer) const;
  void GenerateAuxEntries(io::Printer* printer) const;
  void GenerateFieldNames(io::Printer* printer) const;

  const Descriptor* descriptor_;
  bool lite_;
  std::vector<int> has_bit_indices_;
  ParseTableNames names_;
  bool has_has_bits_ = false;
  internal::TailCallTableInfo info_;
};

// The table options of every field of `descriptor`, by ascending number, as
// generated code builds its table: has-bits from `has_bit_indices` (indexed by
// `FieldDescriptor::index()`), weight 0.5, no lazy fields, no inlined strings,
// direct subtables unless the field is implicitly weak. `names` supplies only
// the optional `is_implicit_weak` and `is_micro_string` callbacks.
KESTRIUM_EXPORT std::vector<internal::TailCallTableInfo::FieldOptions>
GeneratedTableFieldOptions(const Descriptor* descriptor,
                           const std::vector<int>& has_bit_indices,
                           const ParseTableNames& names);

// The first pass of laying out a message: the fields that get a fast slot of
// their own when every field with a has-bit gets one in field-number order.
// The message generator stores these fields among the hot ones. `names`
// supplies only the optional `is_implicit_weak` and `is_micro_string`
// callbacks.
KESTRIUM_EXPORT absl::flat_hash_set<const FieldDescriptor*>
FieldsWithFastSlots(const Descriptor* descriptor, bool lite,
                    const ParseTableNames& names);

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_PARSE_FUNCTION_GENERATOR_H_
