// Number, bool and enum fields, singular and repeated.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/compiler/cpp/field_generators/generators.h"
#include "orvane/kestrium/generated_message_tctable_gen.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// ============================================================================
// Shared pieces

std::string FieldDeclarationComment(const FieldDescriptor* field) {
  // Message and enum fields print the full name of their type, and the rest print what type_name()
  // gives. FieldDefinitionComment makes no such distinction and uses type_name() throughout.
  std::string type;
  if (field->message_type() != nullptr) {
    type = field->message_type()->full_name();
  } else if (field->enum_type() != nullptr) {
    type = field->enum_type()->full_name();
  } else {
    type = field->type_name();
  }
  // The two leading spaces line the comment up with the members of the generated class body. An
  // int32 field `id` with the number 3 and the label text "optional" gives "  // optional int32 id
  // = 3;".
  return absl::StrCat("  // ", FieldDescriptor::LabelName(field->label()), " ",
                      type, " ", field->name(), " = ", field->number(), ";");
}

// The text has no indent because it heads the inline definitions, which stand outside the
// generated class.
std::string FieldDefinitionComment(const FieldDescriptor* field) {
  return absl::StrCat("// ", FieldDescriptor::LabelName(field->label()), " ",
                      field->type_name(), " ", field->name(), " = ",
                      field->number(), ";");
}

// RepeatedPrimitive and RepeatedString both call this, and both must have put "storage" in their
// variables first. mutable_$name$() sets the has bit before it hands out the pointer, because
// elements added through that pointer can no longer be noticed. _internal_mutable_$name$() leaves
// the bit alone, so code that goes through it, such as add_$name$() and the merging code, has to
// set the bit itself.
void GenerateRepeatedCommonInline(const Formatter& format) {
  format(
      "inline int $classname$::_internal_$name$_size() const {\n"
      "  return _internal_$name$().size();\n"
      "}\n"
      "inline int $classname$::$name$_size() const {\n"
      "  return _internal_$name$_size();\n"
      "}\n"
      "inline void $classname$::clear_$name$() {\n"
      "  $field_$.Clear();\n"
      "  $clear_hasbit$\n"
      "}\n"
      "inline const $storage$& $classname$::_internal_$name$() const {\n"
      "  return $field_$;\n"
      "}\n"
      "inline $storage$* $classname$::_internal_mutable_$name$() {\n"
      "  return &$field_$;\n"
      "}\n"
      "inline const $storage$& $classname$::$name$() const {\n"
      "  // @@kestc_insertion_point(field_list:$full_name$)\n"
      "  return _internal_$name$();\n"
      "}\n"
      "inline $storage$* $classname$::mutable_$name$() {\n"
      "  $set_hasbit$\n"
      "  // @@kestc_insertion_point(field_mutable_list:$full_name$)\n"
      "  return _internal_mutable_$name$();\n"
      "}");
}

// The result is spliced into method names such as Write$wfl$ToArray and $wfl$Size, so the spelling
// and capitals must match the WireFormatLite methods exactly: "UInt64", not "Uint64".
absl::string_view WireFormatLiteName(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      return "Double";
    case FieldDescriptor::TYPE_FLOAT:
      return "Float";
    case FieldDescriptor::TYPE_INT64:
      return "Int64";
    case FieldDescriptor::TYPE_UINT64:
      return "UInt64";
    case FieldDescriptor::TYPE_INT32:
      return "Int32";
    case FieldDescriptor::TYPE_FIXED64:
      return "Fixed64";
    case FieldDescriptor::TYPE_FIXED32:
      return "Fixed32";
    case FieldDescriptor::TYPE_BOOL:
      return "Bool";
    case FieldDescriptor::TYPE_STRING:
      return "String";
    case FieldDescriptor::TYPE_GROUP:
      return "Group";
    case FieldDescriptor::TYPE_MESSAGE:
      return "Message";
    case FieldDescriptor::TYPE_BYTES:
      return "Bytes";
    case FieldDescriptor::TYPE_UINT32:
      return "UInt32";
    case FieldDescriptor::TYPE_ENUM:
      return "Enum";
    case FieldDescriptor::TYPE_SFIXED32:
      return "SFixed32";
    case FieldDescriptor::TYPE_SFIXED64:
      return "SFixed64";
    case FieldDescriptor::TYPE_SINT32:
      return "SInt32";
    case FieldDescriptor::TYPE_SINT64:
      return "SInt64";
  }
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point at a type added later. This return is reached just for a value outside the listed cases.
  return "";
}

// Gives the encoded size of one value without its tag, or 0 when the size depends on the value.
// The byte size generators take 0 to mean that the size has to be worked out at run time.
int FixedSize(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 8;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 4;
    // A bool is a varint of 0 or 1, which takes one byte, so it counts as fixed although its wire
    // type is not.
    case FieldDescriptor::TYPE_BOOL:
      return 1;
    default:
      return 0;
  }
}

std::string CardinalityText(const FieldGeneratorBase& generator) {
  // Repeated has to be tested first. Repeated fields can carry a has bit too, and with the tests
  // swapped such a field would be reported as optional.
  if (generator.field()->is_repeated()) return "::_fl::kFcRepeated";
  if (generator.has_bit_index() >= 0) return "::_fl::kFcOptional";
  return "::_fl::kFcSingular";
}

namespace {

// ============================================================================
// Values

std::string FloatingLiteral(double value, bool is_float) {
  // C++ has no literal for NaN, so the numeric_limits expression is written instead. The sign and
  // payload of the NaN are not kept.
  if (std::isnan(value)) {
    return is_float ? "std::numeric_limits<float>::quiet_NaN()"
                    : "std::numeric_limits<double>::quiet_NaN()";
  }
  if (std::isinf(value)) {
    std::string inf = is_float ? "std::numeric_limits<float>::infinity()"
                               : "std::numeric_limits<double>::infinity()";
    // The sign goes in front of the expression, so a float of minus infinity becomes
    // "-std::numeric_limits<float>::infinity()".
    return value < 0 ? absl::StrCat("-", inf) : inf;
  }
  // A float is narrowed before printing so that its digits are those of a float. Printed as a
  // double, the float nearest 0.1 would come out as 0.10000000149011612.
  std::string text = is_float ? io::SimpleFtoa(static_cast<float>(value))
                              : io::SimpleDtoa(value);
  // Text without a point or exponent would be an integer literal. "5" becomes "5.0" and then
  // "5.0f" for a float, since "5f" is not valid C++. "1e+20" already has an exponent and gets no
  // ".0". The suffix also matters for "-0", which as an integer would lose its sign.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  if (is_float) text += "f";
  return text;
}

}  // namespace

// Writes the declared default as C++ source, or the type's zero when none is declared. The same
// text ends up in member initialisers, in clear_$name$() and in the getter of an unset oneof
// member, so these agree on the value. Enum defaults come out as plain numbers.
std::string DefaultValueLiteral(const FieldDescriptor* field) {
  const bool has = field->has_default_value();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return Int32ToCpp(has ? field->default_value_int32() : 0);
    case FieldDescriptor::CPPTYPE_UINT32:
      // The suffix keeps the literal unsigned: 4294967295 without it would take a wider signed
      // type.
      return absl::StrCat(has ? field->default_value_uint32() : 0u, "u");
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = has ? field->default_value_int64() : 0;
      // C++ has no negative literals: -9223372036854775808 is a minus applied to
      // 9223372036854775808, which does not fit a signed 64-bit integer. The lowest value is
      // therefore written as a subtraction whose two parts both fit.
      if (v == std::numeric_limits<int64_t>::min()) {
        return "::int64_t{-9223372036854775807 - 1}";
      }
      return absl::StrCat("::int64_t{", v, "}");
    }
    case FieldDescriptor::CPPTYPE_UINT64:
      // Without the "u" a value above 9223372036854775807 would fit no signed 64-bit type. The
      // braces fix the type of the expression as 64 bits wide even for a small number.
      return absl::StrCat("::uint64_t{",
                          has ? field->default_value_uint64() : 0u, "u}");
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return FloatingLiteral(has ? field->default_value_double() : 0.0, false);
    case FieldDescriptor::CPPTYPE_FLOAT:
      // The float is widened to double for the call, which loses nothing, and FloatingLiteral
      // narrows it back to the same value.
      return FloatingLiteral(has ? field->default_value_float() : 0.0, true);
    case FieldDescriptor::CPPTYPE_BOOL:
      return has && field->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM: {
      // An enum field without a declared default falls back to the first value listed in the enum,
      // whose number may be other than 0. If the first value has the number 1, the literal is "1".
      const EnumValueDescriptor* v =
          has ? field->default_value_enum() : field->enum_type()->value(0);
      return Int32ToCpp(v->number());
    }
    default:
      break;
  }
  // String and message fields end up here, so callers must pass number, bool or enum fields only.
  // The return after the fatal log gives the function a value on this path.
  KESTRIUM_LOG(FATAL) << "not a number field: " << field->full_name();
  return "";
}

namespace {

// Tells whether the default is represented by all zero bytes, which is a stricter question than
// whether it compares equal to zero.
bool ScalarDefaultIsZero(const FieldDescriptor* field) {
  // Enums are handled before the shortcut below, because an enum without a declared default takes
  // its first value, and that may not be zero.
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    const EnumValueDescriptor* v = field->has_default_value()
                                       ? field->default_value_enum()
                                       : field->enum_type()->value(0);
    return v->number() == 0;
  }
  if (!field->has_default_value()) return true;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return field->default_value_int32() == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return field->default_value_uint32() == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return field->default_value_int64() == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return field->default_value_uint64() == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = field->default_value_double();
      // -0.0 == 0 is true, yet its sign bit is set and its bytes are not all zero. The signbit
      // test makes a default of -0.0 count as non-zero, here and in the float case.
      return v == 0 && !std::signbit(v);
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float v = field->default_value_float();
      return v == 0 && !std::signbit(v);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return !field->default_value_bool();
    default:
      return false;
  }
}

}  // namespace

// Enums have no entry and give an empty string. Callers deal with them first, using the enum's
// class name for the public type and int for the storage.
absl::string_view ScalarCppType(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return "::int32_t";
    case FieldDescriptor::CPPTYPE_INT64:
      return "::int64_t";
    case FieldDescriptor::CPPTYPE_UINT32:
      return "::uint32_t";
    case FieldDescriptor::CPPTYPE_UINT64:
      return "::uint64_t";
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return "double";
    case FieldDescriptor::CPPTYPE_FLOAT:
      return "float";
    case FieldDescriptor::CPPTYPE_BOOL:
      return "bool";
    default:
      return "";
  }
}

namespace {

bool IsClosedEnum(const FieldDescriptor* field) {
  // The type is tested first, so the question of closedness is put to enum fields alone. A true
  // answer adds a value check to the setters, calls for an aux entry and selects one of the
  // validated card kinds.
  return field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
         field->legacy_enum_field_treated_as_closed();
}

// The type card's kind part ("Int32", "EnumRange", "OpenEnum", ...).
std::string CardKindName(const FieldDescriptor* field) {
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    // An open enum accepts every number, so its card needs no validation data, in line with
    // NeedsAux().
    if (!IsClosedEnum(field)) return "OpenEnum";
    // The bounds are thrown away, as the name depends only on whether a range exists.
    // GenerateAuxEntry makes the same call and must come to the same answer: "EnumRange" goes with
    // a pair of bounds, "Enum" with a pointer to the enum's data.
    int32_t first, last;
    return internal::GetEnumValidationRange(field->enum_type(), first, last)
               ? "EnumRange"
               : "Enum";
  }
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL:
      return "Bool";
    case FieldDescriptor::TYPE_UINT32:
      return "UInt32";
    case FieldDescriptor::TYPE_FIXED32:
      return "Fixed32";
    case FieldDescriptor::TYPE_UINT64:
      return "UInt64";
    case FieldDescriptor::TYPE_FIXED64:
      return "Fixed64";
    case FieldDescriptor::TYPE_INT32:
      return "Int32";
    case FieldDescriptor::TYPE_SFIXED32:
      return "SFixed32";
    case FieldDescriptor::TYPE_INT64:
      return "Int64";
    case FieldDescriptor::TYPE_SFIXED64:
      return "SFixed64";
    case FieldDescriptor::TYPE_SINT32:
      return "SInt32";
    case FieldDescriptor::TYPE_SINT64:
      return "SInt64";
    case FieldDescriptor::TYPE_FLOAT:
      return "Float";
    case FieldDescriptor::TYPE_DOUBLE:
      return "Double";
    default:
      return "";
  }
}

// ============================================================================
// Singular

class SingularPrimitive : public FieldGeneratorBase {
 public:
  // Fills the template variables used by the methods below. RepeatedPrimitive runs this
  // constructor first and relies on "type", "wfl" and "check" from it.
  SingularPrimitive(const FieldDescriptor* field, const Options& options,
                    MessageSCCAnalyzer* scc)
      : FieldGeneratorBase(field, options, scc) {
    const bool is_enum = field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM;
    vars_["type"] = is_enum ? QualifiedClassName(field->enum_type())
                            : std::string(ScalarCppType(field));
    vars_["default"] = DefaultValueLiteral(field);
    vars_["wfl"] = std::string(WireFormatLiteName(field));
    // Enum values are stored as int, so reading one needs a cast to the enum type. The text is
    // built from vars_["field_"] at this point, so the base constructor must already have filled
    // that entry.
    vars_["get"] = is_enum ? absl::StrCat("static_cast<", vars_["type"], ">(",
                                          vars_["field_"], ")")
                           : vars_["field_"];
    // The getter of a oneof member returns this when another member is set. It returns the enum
    // type, to which a bare number does not convert implicitly. "default" stays uncast, as it is
    // assigned to the int member.
    vars_["typed_default"] = is_enum
                                 ? absl::StrCat("static_cast<", vars_["type"],
                                                ">(", vars_["default"], ")")
                                 : vars_["default"];
    // The text carries its own indent and line end, so templates can write "$check$" right before
    // a statement and no blank line appears when there is nothing to check.
    vars_["check"] = IsClosedEnum(field)
                         ? absl::StrCat("  KESTRIUM_DCHECK(", vars_["type"],
                                        "_IsValid(value));\n")
                         : "";
  }

  FieldFamily Family() const override {
    // The family follows from the default: an int32 without one is zero-initializable, while an
    // int32 with a default of 5 falls into kOther.
    return IsZeroInitializable() ? FieldFamily::kZeroInitializable
                                 : FieldFamily::kOther;
  }
  bool IsZeroInitializable() const override {
    return ScalarDefaultIsZero(field_);
  }
  bool IsPlainMember() const override { return true; }

  std::string StorageType() const override {
    // Enums are kept as int rather than as their own type. Getters therefore cast through "get",
    // while setters rely on the implicit conversion from enum to int.
    if (field_->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) return "int";
    return std::string(ScalarCppType(field_));
  }
  std::string ConstexprInit() const override {
    // The default is part of the initialiser, so a member `x_` with the default 7 gives "x_{7}".
    return absl::StrCat(member_, "{", DefaultValueLiteral(field_), "}");
  }
  // A plain number allocates nothing, so construction on an arena is no different.
  std::string ArenaInit() const override { return ConstexprInit(); }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    format.Raw(FieldDeclarationComment(field_));
    if (oneof() != nullptr) {
      // A oneof member has has_$name$() without any presence test, plus a private set_has_$name$()
      // that records it as the current case. The block ends by going back to "public:", because
      // the declarations of the next field follow directly.
      format(
          "  $deprecated$bool has_$name$() const;\n"
          "  $deprecated$void clear_$name$();\n"
          "  $deprecated$$type$ $name$() const;\n"
          "  $deprecated$void set_$name$($type$ value);\n"
          "\n"
          " private:\n"
          "  $type$ _internal_$name$() const;\n"
          "  void _internal_set_$name$($type$ value);\n"
          "  void set_has_$name$();\n"
          "\n"
          " public:\n");
      return;
    }
    if (field_->has_presence())
      format("  $deprecated$bool has_$name$() const;");
    format(
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$$type$ $name$() const;\n"
        "  $deprecated$void set_$name$($type$ value);\n"
        "\n"
        " private:\n"
        "  $type$ _internal_$name$() const;\n"
        "  void _internal_set_$name$($type$ value);\n"
        "\n"
        " public:\n");
  }

  void GenerateInlineAccessorDefinitions(
      const Formatter& format) const override {
    format.Raw(FieldDefinitionComment(field_));
    if (oneof() != nullptr) {
      // The members share storage, so each access looks at the case first. The getter answers the
      // default rather than read bytes of another member, and clear_$name$() does nothing unless
      // this member is set. The setter clears the oneof before it records the new case: the other
      // way round, the clearing would wipe out the case just set. Setting a member that is already
      // current skips both steps and overwrites the value.
      format(
          "inline bool $classname$::has_$name$() const {\n"
          "  return $oneof_name$_case() == $case_constant$;\n"
          "}\n"
          "inline void $classname$::set_has_$name$() {\n"
          "  _impl_._oneof_case_[$oneof_index$] = $case_constant$;\n"
          "}\n"
          "inline void $classname$::clear_$name$() {\n"
          "  if ($oneof_name$_case() == $case_constant$) {\n"
          "    $field_$ = $default$;\n"
          "    clear_has_$oneof_name$();\n"
          "  }\n"
          "}\n"
          "inline $type$ $classname$::$name$() const {\n"
          "  // @@kestc_insertion_point(field_get:$full_name$)\n"
          "  return _internal_$name$();\n"
          "}\n"
          "inline void $classname$::set_$name$($type$ value) {\n"
          "  _internal_set_$name$(value);\n"
          "  // @@kestc_insertion_point(field_set:$full_name$)\n"
          "}\n"
          "inline $type$ $classname$::_internal_$name$() const {\n"
          "  if ($oneof_name$_case() == $case_constant$) return $get$;\n"
          "  return $typed_default$;\n"
          "}\n"
          "inline void $classname$::_internal_set_$name$($type$ value) {\n"
          "$check$  if ($oneof_name$_case() != $case_constant$) {\n"
          "    clear_$oneof_name$();\n"
          "    set_has_$name$();\n"
          "  }\n"
          "  $field_$ = value;\n"
          "}\n");
      return;
    }
    if (field_->has_presence()) {
      format(
          "inline bool $classname$::has_$name$() const {\n"
          "  bool value = (_impl_._has_bits_[$has_word$] & $has_mask$) != 0;\n"
          "  return value;\n"
          "}");
    }
    // _internal_set_$name$() stores the value without touching the has bit; set_$name$() adds
    // that. Code that calls the internal setter directly has to set the bit itself. This differs
    // from string fields, where the internal setter marks the field as present.
    format(
        "inline void $classname$::clear_$name$() {\n"
        "  $field_$ = $default$;\n"
        "  $clear_hasbit$\n"
        "}\n"
        "inline $type$ $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "inline void $classname$::set_$name$($type$ value) {\n"
        "  _internal_set_$name$(value);\n"
        "  $set_hasbit$\n"
        "  // @@kestc_insertion_point(field_set:$full_name$)\n"
        "}\n"
        "inline $type$ $classname$::_internal_$name$() const {\n"
        "  return $get$;\n"
        "}\n"
        "inline void $classname$::_internal_set_$name$($type$ value) {\n"
        "$check$  $field_$ = value;\n"
        "}\n");
  }

  void GenerateClearingCode(const Formatter& format) const override {
    // Only the value is put back; the has bit is not part of the emitted line.
    format("  $field_$ = $default$;");
  }

  void GenerateSerializeCode(const Formatter& format) const override {
    // Space is reserved first because Write$wfl$ToArray writes straight to `target`. The emitted
    // code has no presence test, so it writes the field whenever it runs.
    format(
        "    target = stream->EnsureSpace(target);\n"
        "    target = ::_ksi::WireFormatLite::Write$wfl$ToArray(\n"
        "        $number$, _internal_$name$(), target);");
  }

  void GenerateByteSize(const Formatter& format) const override {
    // For a fixed size the tag and value are added up now and emitted as one constant. With a
    // one-byte tag a double gives "total_size += 9u;" and a bool 2u. The other types need a size
    // call on the actual value.
    int fixed = FixedSize(field_);
    if (fixed != 0) {
      format("    total_size += " +
             absl::StrCat(TagSize(field_->number()) + fixed) + "u;");
    } else {
      format(
          "    total_size += $tag_size$u + "
          "::_ksi::WireFormatLite::$wfl$Size(_internal_$name$());");
    }
  }

  void GenerateMergingCode(const Formatter& format) const override {
    // The raw member is copied with neither a presence test nor a has bit update, so both are left
    // to the code around it.
    format("    _this->$field_$ = from.$field_$;");
  }

  std::string TypeCardText() const override {
    // An int32 field with a has bit gives "::_fl::kFcOptional | ::_fl::kInt32".
    return absl::StrCat(CardinalityText(*this), " | ::_fl::k",
                        CardKindName(field_));
  }

  bool NeedsAux() const override { return IsClosedEnum(field_); }
  void GenerateAuxEntry(const Formatter& format) const override {
    int32_t first, last;
    // Both forms have to match the kind chosen by CardKindName. This should be called only when
    // NeedsAux() is true, since a number field has no enum type to look at.
    if (internal::GetEnumValidationRange(field_->enum_type(), first, last)) {
      format.Raw(absl::StrCat("    {", Int32ToCpp(first), ", ",
                              Int32ToCpp(last), "},"));
    } else {
      format("    {::_ksi::FieldAuxEnumData{}, $type$_internal_data_},");
    }
  }
};

// ============================================================================
// Repeated

class RepeatedPrimitive : public SingularPrimitive {
 public:
  RepeatedPrimitive(const FieldDescriptor* field, const Options& options,
                    MessageSCCAnalyzer* scc)
      : SingularPrimitive(field, options, scc) {
    // StorageType() is virtual, and here it already resolves to this class's version. Called from
    // the SingularPrimitive constructor it would have given the element type instead.
    vars_["storage"] = StorageType();
    const bool is_enum = field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM;
    vars_["get_index"] =
        is_enum ? absl::StrCat("static_cast<", vars_["type"], ">(_internal_",
                               name_, "().Get(index))")
                : absl::StrCat("_internal_", name_, "().Get(index)");
  }

  FieldFamily Family() const override { return FieldFamily::kRepeated; }
  // The member is a container object, not a bare number. Without this override the inherited
  // answer would follow the element default and could be true.
  bool IsZeroInitializable() const override { return false; }
  bool IsPlainMember() const override { return false; }
  bool UsesArena() const override { return true; }

  std::string StorageType() const override {
    if (field_->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      return "::orvane::kestrium::RepeatedField<int>";
    }
    return absl::StrCat("::orvane::kestrium::RepeatedField<",
                        ScalarCppType(field_), ">");
  }
  std::string ConstexprInit() const override {
    return absl::StrCat(member_, "{}");
  }
  std::string ArenaInit() const override {
    return absl::StrCat(member_, "{arena}");
  }
  void GenerateExtraMembers(const Formatter& format) const override {
    // In packed form the length comes before the elements. The byte size pass stores it in this
    // member and the serializer reads it back, so the elements need not be measured twice.
    if (field_->is_packed()) {
      format("    $ksi$::CachedSize _$name$_cached_byte_size_;");
    }
  }
  void ExtraConstexprInits(std::vector<std::string>* inits) const override {
    // The condition must be the same as in GenerateExtraMembers, or the constructor would
    // initialise a member that does not exist.
    if (field_->is_packed()) {
      inits->push_back(absl::StrCat("_", name_, "_cached_byte_size_{0}"));
    }
  }
  void ExtraArenaInits(std::vector<std::string>* inits) const override {
    ExtraConstexprInits(inits);
  }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    format.Raw(FieldDeclarationComment(field_));
    format(
        "  $deprecated$int $name$_size() const;\n"
        " private:\n"
        "  int _internal_$name$_size() const;\n"
        "\n"
        " public:\n"
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$$type$ $name$(int index) const;\n"
        "  $deprecated$void set_$name$(int index, $type$ value);\n"
        "  $deprecated$void add_$name$($type$ value);\n"
        "  $deprecated$const $storage$& $name$() const;\n"
        "  $deprecated$$storage$* mutable_$name$();\n"
        " private:\n"
        "  const $storage$& _internal_$name$() const;\n"
        "  $storage$* _internal_mutable_$name$();\n"
        " public:\n");
  }

  void GenerateInlineAccessorDefinitions(
      const Formatter& format) const override {
    format.Raw(FieldDefinitionComment(field_));
    GenerateRepeatedCommonInline(format);
    // set_$name$(index) replaces an element that must already exist, so it leaves the has bit
    // alone, while add_$name$() sets it. With a closed enum both check the value before it reaches
    // the list.
    format(
        "inline $type$ $classname$::$name$(int index) const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return $get_index$;\n"
        "}\n"
        "inline void $classname$::set_$name$(int index, $type$ value) {\n"
        "$check$  _internal_mutable_$name$()->Set(index, value);\n"
        "  // @@kestc_insertion_point(field_set:$full_name$)\n"
        "}\n"
        "inline void $classname$::add_$name$($type$ value) {\n"
        "$check$  $set_hasbit$\n"
        "  _internal_mutable_$name$()->Add(value);\n"
        "  // @@kestc_insertion_point(field_add:$full_name$)\n"
        "}\n");
  }

  void GenerateClearingCode(const Formatter& format) const override {
    format("  $field_$.Clear();");
  }

  void GenerateSerializeCode(const Formatter& format) const override {
    if (field_->is_packed()) {
      // The emitted code trusts the cached size, so the byte size code must have run since the
      // list last changed. An empty list writes nothing at all, not even a tag with length 0.
      // Three fixed32 values write the tag once, then the length 12, then the values without tags.
      // Space is reserved again for each element, as the list can be of any length.
      format(
          "  {\n"
          "    const int byte_size = _impl_._$name$_cached_byte_size_.Get();\n"
          "    if (byte_size > 0) {\n"
          "      target = stream->EnsureSpace(target);\n"
          "      target = ::_ksi::WireFormatLite::WriteTagToArray(\n"
          "          $number$, ::_ksi::WireFormatLite::kLengthDelimited, "
          "target);\n"
          "      target = ::_ks::io::CodedOutputStream::WriteVarint32ToArray(\n"
          "          static_cast<::uint32_t>(byte_size), target);\n"
          "      for (const auto value : _internal_$name$()) {\n"
          "        target = stream->EnsureSpace(target);\n"
          "        target = ::_ksi::WireFormatLite::Write$wfl$NoTagToArray("
          "value, target);\n"
          "      }\n"
          "    }\n"
          "  }");
    } else {
      // Unpacked elements each repeat the tag, and an empty list simply runs no iteration.
      format(
          "  for (const auto value : _internal_$name$()) {\n"
          "    target = stream->EnsureSpace(target);\n"
          "    target = ::_ksi::WireFormatLite::Write$wfl$ToArray($number$, "
          "value, target);\n"
          "  }");
    }
  }

  void GenerateByteSize(const Formatter& format) const override {
    int fixed = FixedSize(field_);
    if (field_->is_packed()) {
      if (fixed != 0) {
        // The size is stored before the test for zero, so a list that has become empty replaces an
        // older length with 0. Three floats store 12 and, with a one-byte tag, add 1 for the tag,
        // 1 for the length and 12 for the data, 14 in all.
        format(
            "  {\n"
            "    const ::size_t data_size = " +
            absl::StrCat(fixed) +
            "u * static_cast<::size_t>(_internal_$name$_size());\n"
            "    _impl_._$name$_cached_byte_size_.Set(static_cast<int>("
            "data_size));\n"
            "    if (data_size > 0) {\n"
            "      total_size += $tag_size$u + "
            "::_ksi::WireFormatLite::LengthDelimitedSize(data_size);\n"
            "    }\n"
            "  }");
      } else {
        // The helper is given the address of the cached size as well, because the serializer needs
        // the length that this call works out.
        format(
            "  total_size += "
            "::_ksi::WireFormatLite::$wfl$SizeWithPackedTagSize(\n"
            "      _internal_$name$(), $tag_size$, "
            "&_impl_._$name$_cached_byte_size_);");
      }
    } else if (fixed != 0) {
      // The constant covers tag and value, so three doubles with one-byte tags add 9u * 3 = 27.
      format(
          "  total_size += " + absl::StrCat(TagSize(field_->number()) + fixed) +
          "u * static_cast<::size_t>(_internal_$name$_size());");
    } else {
      format(
          "  total_size += $tag_size$u * "
          "static_cast<::size_t>(_internal_$name$_size()) +\n"
          "                ::_ksi::WireFormatLite::$wfl$Size(_internal_$name$()"
          ");");
    }
  }

  void GenerateMergingCode(const Formatter& format) const override {
    // An empty source leaves the target and its has bit as they were. Otherwise the source
    // elements are appended, and the bit is set separately because _internal_mutable_$name$() does
    // not do it.
    format(
        "  if (!from.$field_$.empty()) {\n"
        "    _this->_internal_mutable_$name$()->MergeFrom(from._internal_$name$"
        "());\n"
        "    _this->$set_hasbit$\n"
        "  }");
  }

  void GenerateSwappingCode(const Formatter& format) const override {
    format("  $field_$.InternalSwap(&other->$field_$);");
  }

  void GenerateSpaceUsed(const Formatter& format) const override {
    format("  total += msg.$name$().SpaceUsedExcludingSelfLong();");
  }

  std::string TypeCardText() const override {
    // A packed int32 list gives "::_fl::kFcRepeated | ::_fl::kPackedInt32", and an unpacked one
    // the same without "Packed".
    return absl::StrCat(CardinalityText(*this), " | ::_fl::k",
                        field_->is_packed() ? "Packed" : "",
                        CardKindName(field_));
  }
};

}  // namespace

std::unique_ptr<FieldGeneratorBase> MakeSingularPrimitiveGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<SingularPrimitive>(field, options, scc);
}
std::unique_ptr<FieldGeneratorBase> MakeRepeatedPrimitiveGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<RepeatedPrimitive>(field, options, scc);
}
// Enums share the class with numbers, whose methods branch on the field's C++ type, so both pairs
// of factories build the same objects.
std::unique_ptr<FieldGeneratorBase> MakeSingularEnumGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<SingularPrimitive>(field, options, scc);
}
std::unique_ptr<FieldGeneratorBase> MakeRepeatedEnumGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<RepeatedPrimitive>(field, options, scc);
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
