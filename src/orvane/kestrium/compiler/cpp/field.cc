/*
 * Holds what the field generators have in common and picks the generator for a field. The base
 * class fills a table of printer variables at construction and adds the has-bit ones once the
 * message layout has assigned an index; formatters get a copy of the table, so the index must be
 * set before they are made. The factory tests the unsupported and special cases before it switches
 * on the field's C++ type, and reports an unsupported field as an error status instead of a
 * generator.
 */
#include "orvane/kestrium/compiler/cpp/field.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "orvane/kestrium/compiler/cpp/field_generators/generators.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

FieldGeneratorBase::FieldGeneratorBase(const FieldDescriptor* field,
                                       const Options& options,
                                       MessageSCCAnalyzer* scc)
    : field_(field),
      options_(options),
      scc_(scc),
      name_(FieldName(field)),
      member_(absl::StrCat(FieldName(field), "_")) {
  vars_["classname"] = ClassName(field->containing_type());
  vars_["name"] = name_;
  vars_["member"] = member_;
  vars_["field_"] = absl::StrCat("_impl_.", member_);
  vars_["full_name"] = field->full_name();
  vars_["kname"] = field->name();
  vars_["number"] = absl::StrCat(field->number());
  vars_["camel"] = UnderscoresToCamelCase(field->name(), true);
  vars_["tag_size"] = absl::StrCat(TagSize(field->number()));
  // A oneof member lives inside the union, so its path is replaced: field foo in oneof kind
  // changes from _impl_.foo_ to _impl_.kind_.foo_. Templates that use the path then need no oneof
  // case of their own.
  if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
    vars_["oneof_name"] = oneof->name();
    vars_["oneof_index"] = absl::StrCat(oneof->index());
    vars_["case_constant"] = OneofCaseConstantName(field);
    vars_["field_"] = absl::StrCat("_impl_.", oneof->name(), "_.", member_);
  }
  // The trailing space is part of the value, so a template can put the variable directly before a
  // declaration and print nothing extra when the field is not deprecated.
  vars_["deprecated"] = field->options().deprecated() ? "[[deprecated]] " : "";
}

FieldGeneratorBase::~FieldGeneratorBase() = default;

int FieldGeneratorBase::AlignmentEstimate() const {
  // Must precede the switch: a repeated bool is stored as a container, not as a single byte.
  if (field_->is_repeated()) return 8;
  switch (field_->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      return 4;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_STRING:
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return 8;
    case FieldDescriptor::CPPTYPE_BOOL:
      return 1;
  }
  KESTRIUM_LOG(FATAL) << "Unknown alignment size for field "
                      << field_->full_name() << ".";
  return 0;
}

// Index 37 gives word 1 and mask 0x00000020u, because 37 / 32 is 1 and 37 % 32 is 5. The index is
// stored first because has_mask() reads it.
void FieldGeneratorBase::SetHasBitIndex(int index) {
  has_bit_index_ = index;
  // Without a has-bit the variables stay undefined, and has_mask() would fail its check.
  if (index < 0) return;
  std::string word = absl::StrCat(index / 32);
  vars_["has_word"] = word;
  vars_["has_mask"] = has_mask();
  vars_["set_hasbit"] =
      absl::StrCat("_impl_._has_bits_[", word, "] |= ", has_mask(), ";");
  vars_["clear_hasbit"] =
      absl::StrCat("_impl_._has_bits_[", word, "] &= ~", has_mask(), ";");
}

std::string FieldGeneratorBase::has_mask() const {
  // A negative index would give a negative shift count, which is undefined behaviour. The unsigned
  // 1u lets bit 31 be formed as 0x80000000u.
  KESTRIUM_CHECK_GE(has_bit_index_, 0) << field_->full_name();
  return absl::StrFormat("0x%08xu", 1u << (has_bit_index_ % 32));
}

// The object text is put directly in front of the accessor name, so it must bring its own
// punctuation: "from." gives from._internal_x(). The bit is tested first, so the accessor runs
// only when the bit is set.
std::string FieldGeneratorBase::PresenceCondition(
    absl::string_view bits, absl::string_view object) const {
  std::string cond = absl::StrCat("(", bits, " & ", has_mask(), ") != 0");
  if (GetFieldHasbitMode(field_) == HasbitMode::kHintHasbit &&
      !field_->is_repeated()) {
    // A hint bit only says the field may hold a non-default value.
    switch (field_->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        absl::StrAppend(&cond, " && !", object, "_internal_", name_,
                        "().empty()");
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // Comparing bits keeps negative zero: -0.0 != 0 is false, but its bits are 0x80000000, so
        // the field still counts as present. Doubles are treated the same way.
        absl::StrAppend(&cond, " && ::absl::bit_cast<::uint32_t>(", object,
                        "_internal_", name_, "()) != 0");
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        absl::StrAppend(&cond, " && ::absl::bit_cast<::uint64_t>(", object,
                        "_internal_", name_, "()) != 0");
        break;
      default:
        absl::StrAppend(&cond, " && ", object, "_internal_", name_, "() != 0");
        break;
    }
  }
  return cond;
}

// Goes through the setter instead of assigning the member, so the printed code relies on local
// names _this and from in the function around it.
void FieldGeneratorBase::GenerateOneofMergingCode(
    const Formatter& format) const {
  format("      _this->_internal_set_$name$(from._internal_$name$());");
}

void FieldGeneratorBase::GenerateSwappingCode(const Formatter& format) const {
  format("  swap($field_$, other->$field_$);");
}

Formatter FieldGeneratorBase::MakeFormatter(io::Printer* printer,
                                            const Formatter::Vars& vars) const {
  Formatter::Vars all = vars;
  // The field's own variables win when both maps have the same key. The caller's map is copied and
  // stays unchanged, so it can be reused for the next field.
  for (const auto& entry : vars_) all[entry.first] = entry.second;
  return Formatter(printer, std::move(all));
}

// The string type test comes before the calls that ask for the string representation and the
// string default, which make sense only for string fields.
bool IsMicroStringField(const FieldDescriptor* field, const Options& options) {
  return options.experimental_cpp_micro_string && !field->is_repeated() &&
         !field->is_extension() &&
         field->cpp_type() == FieldDescriptor::CPPTYPE_STRING &&
         field->real_containing_oneof() == nullptr &&
         !field->containing_type()->options().map_entry() &&
         field->cpp_string_type() == FieldDescriptor::CppStringType::kView &&
         field->default_value_string().empty();
}

// Returns an owned generator or an error; the caller must check the status before using the value.
absl::StatusOr<std::unique_ptr<FieldGeneratorBase>> MakeFieldGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  auto unsupported = [&](absl::string_view what) {
    return absl::UnimplementedError(
        absl::StrCat(field->full_name(), ": ", what,
                     " are not generated by the C++ back end yet."));
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool weak = field->options().weak();
#pragma GCC diagnostic pop
  if (weak) {
    return absl::UnimplementedError(absl::StrCat(
        field->full_name(),
        ": weak fields are not supported: the runtime has no weak field "
        "map."));
  }
  // Maps are settled before the switch, which looks only at the C++ type and would send them to
  // another family's generator.
  if (field->is_map()) {
    if (options.tables_through_mini_parser) {
      return unsupported("map fields parsed through the mini parser");
    }
    return MakeMapGenerator(field, options, scc);
  }
  // The key and value of a map entry are stored by the entry class itself
  // (strings always as standard strings), whatever string type the map's
  // features name.
  const bool in_map_entry = field->containing_type() != nullptr &&
                            field->containing_type()->options().map_entry();
  // `lazy` and `unverified_lazy` message fields are held and parsed
  // eagerly: the option allows deferring the parse, it does not require it.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (field->is_repeated()) {
        return MakeRepeatedMessageGenerator(field, options, scc);
      }
      return MakeSingularMessageGenerator(field, options, scc);
    case FieldDescriptor::CPPTYPE_STRING:
      // Has to come before the cord and micro string tests, so that a map entry's key or value is
      // not rejected or stored differently because of the string type its features name.
      if (in_map_entry) return MakeSingularStringGenerator(field, options, scc);
      if (field->cpp_string_type() == FieldDescriptor::CppStringType::kCord) {
        return unsupported("string fields held as cords");
      }
      // The predicate already excludes repeated fields, so testing it before the repeated case
      // takes nothing away from that case.
      if (IsMicroStringField(field, options)) {
        return MakeMicroStringGenerator(field, options, scc);
      }
      if (field->is_repeated()) {
        return MakeRepeatedStringGenerator(field, options, scc);
      }
      return MakeSingularStringGenerator(field, options, scc);
    case FieldDescriptor::CPPTYPE_ENUM:
      if (field->is_repeated()) {
        return MakeRepeatedEnumGenerator(field, options, scc);
      }
      return MakeSingularEnumGenerator(field, options, scc);
    // The numeric types and bool end up here, as every other C++ type has its own case above.
    default:
      if (field->is_repeated()) {
        return MakeRepeatedPrimitiveGenerator(field, options, scc);
      }
      return MakeSingularPrimitiveGenerator(field, options, scc);
  }
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
