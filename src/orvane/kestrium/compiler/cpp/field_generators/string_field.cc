// String and bytes fields held as std::string, singular and repeated.

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "orvane/kestrium/compiler/cpp/field_generators/generators.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

std::string StringCardKind(const FieldDescriptor* field) {
  // The choice rests on whether UTF-8 is to be validated, not on the declared type: a string field
  // without validation gets the same kind as a bytes field.
  return field->requires_utf8_validation() ? "::_fl::kUtf8String"
                                           : "::_fl::kBytes";
}

// Generates code for one string in an ArenaStringPtr. The constructor prepares the fragments that
// depend on the default, so one set of templates serves fields with and without one. `view_`
// narrows the public accessors and oneof membership swaps in bodies that look at the case. The
// private accessors keep the same signatures in all variants, which lets the merging, size and
// serializing code below ignore the difference.
class SingularString : public FieldGeneratorBase {
 public:
  SingularString(const FieldDescriptor* field, const Options& options,
                 MessageSCCAnalyzer* scc)
      : FieldGeneratorBase(field, options, scc),
        view_(field->cpp_string_type() ==
              FieldDescriptor::CppStringType::kView) {
    vars_["wfl"] = std::string(WireFormatLiteName(field));
    // A non-empty default lives in a LazyString member of the class; the
    // field holds a default pointer until it is written, and the getter
    // answers the default for it.
    const std::string member = vars_["field_"];
    // A default declared as the empty string is treated as no default, so no LazyString is
    // generated for it.
    has_default_ =
        field->has_default_value() && !field->default_value_string().empty();
    // The same name is used for the declaration in the class, the definition in
    // GenerateStaticMembers and the uses in the accessors, so it is built once here.
    const std::string lazy = absl::StrCat(
        "_i_give_permission_to_break_this_code_default_", name_, "_");
    vars_["lazy_default"] = lazy;
    // Used by the public clear_$name$(), which may run on a field that was never written. Compare
    // "chunk_clear" below.
    vars_["clear_to_default"] =
        has_default_
            ? absl::StrCat(member, ".ClearToDefault(", lazy, ", GetArena())")
            : absl::StrCat(member, ".ClearToEmpty()");
    // The line has its own indent and line end, so "$get_default$" can stand right before the
    // return statement and vanish without leaving a blank line.
    vars_["get_default"] =
        has_default_ ? absl::StrCat("  if (", member, ".IsDefault()) return ",
                                    lazy, ".get();\n")
                     : "";
    // The trailing comma belongs to the text, so the templates expand to Mutable(lazy, GetArena())
    // with a default and to Mutable(GetArena()) without.
    vars_["mutable_default"] = has_default_ ? absl::StrCat(lazy, ", ") : "";
    // With a default, a null result from Release() means that the field held no string of its own.
    // The caller is then given a new string with the default text rather than null. The caller
    // owns the result.
    vars_["release_default"] =
        has_default_ ? absl::StrCat("  std::string* released = ", member,
                                    ".Release();\n"
                                    "  if (released == nullptr) released = new "
                                    "std::string(",
                                    lazy,
                                    ".get());\n"
                                    "  return released;")
                     : absl::StrCat("  return ", member, ".Release();");
    // GenerateClearingCode emits this inside a has bit test, so the field has been written. That
    // allows ClearNonDefaultToEmpty(), where the public clear_$name$() has to use ClearToEmpty().
    vars_["chunk_clear"] =
        has_default_
            ? absl::StrCat(member, ".ClearToDefault(", lazy, ", GetArena())")
            : absl::StrCat(member, ".ClearNonDefaultToEmpty()");
  }

  FieldFamily Family() const override { return FieldFamily::kString; }
  bool UsesArena() const override { return true; }
  std::string StorageType() const override {
    return "::orvane::kestrium::internal::ArenaStringPtr";
  }
  std::string ConstexprInit() const override {
    // The member starts out at the shared empty string even when the field has a default. The
    // getter makes up for that by testing IsDefault() and answering the LazyString.
    return absl::StrCat(member_,
                        "(\n          &::_ksi::fixed_address_empty_string,\n"
                        "          ::_ksi::ConstantInitialized())");
  }
  std::string ArenaInit() const override {
    return absl::StrCat(member_, "(arena)");
  }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    format.Raw(FieldDeclarationComment(field_));
    // The view branch comes before the oneof branch because GenerateViewAccessorDeclarations deals
    // with oneof members itself.
    if (view_) {
      GenerateViewAccessorDeclarations(format);
      return;
    }
    if (oneof() != nullptr) {
      // Besides the usual accessors a oneof member gets a has_$name$() without a presence test and
      // a private set_has_$name$(), which the setters use when they switch the case.
      format(
          "  $deprecated$bool has_$name$() const;\n"
          "  $deprecated$void clear_$name$();\n"
          "  $deprecated$const std::string& $name$() const;\n"
          "  template <typename Arg_ = const std::string&, typename... "
          "Args_>\n"
          "  $deprecated$void set_$name$(Arg_&& arg, Args_... args);\n"
          "  $deprecated$std::string* mutable_$name$();\n"
          "  $deprecated$[[nodiscard]] std::string* release_$name$();\n"
          "  $deprecated$void set_allocated_$name$(std::string* value);\n"
          "\n"
          " private:\n"
          "  const std::string& _internal_$name$() const;\n"
          "  void _internal_set_$name$(const std::string& value);\n"
          "  std::string* _internal_mutable_$name$();\n"
          "  void set_has_$name$();\n"
          "\n"
          " public:\n");
      if (has_default_) {
        // This is only the declaration of the static member; GenerateStaticMembers has to emit the
        // definition under the same condition.
        format(
            " private:\n"
            "  static ::orvane::kestrium::internal::LazyString "
            "$lazy_default$;\n"
            "\n"
            " public:\n");
      }
      return;
    }
    if (field_->has_presence())
      format("  $deprecated$bool has_$name$() const;");
    // The extra arguments of set_$name$() are passed on to the string field, which allows forms
    // such as a pointer with a length. release_$name$() is marked nodiscard because the caller
    // becomes the owner of the string, and dropping the pointer would leak it.
    format(
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$const std::string& $name$() const;\n"
        "  template <typename Arg_ = const std::string&, typename... Args_>\n"
        "  $deprecated$void set_$name$(Arg_&& arg, Args_... args);\n"
        "  $deprecated$std::string* mutable_$name$();\n"
        "  $deprecated$[[nodiscard]] std::string* release_$name$();\n"
        "  $deprecated$void set_allocated_$name$(std::string* value);\n"
        "\n"
        " private:\n"
        "  const std::string& _internal_$name$() const;\n"
        "  void _internal_set_$name$(const std::string& value);\n"
        "  std::string* _internal_mutable_$name$();\n"
        "\n"
        " public:\n");
    if (has_default_) {
      format(
          " private:\n"
          "  static ::orvane::kestrium::internal::LazyString $lazy_default$;\n"
          "\n"
          " public:\n");
    }
  }

  // A field held as a string and read as a view: no mutable, release or
  // set_allocated accessors; the private accessors are those of standard
  // strings, so the generated methods treat both alike.
  void GenerateViewAccessorDeclarations(const Formatter& format) const {
    if (field_->has_presence() || oneof() != nullptr) {
      format("  $deprecated$bool has_$name$() const;");
    }
    // This block leaves the private section open on purpose. The set_has_$name$() and LazyString
    // declarations that may follow belong there too, and the "public:" at the end closes it for
    // all cases.
    format(
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$::absl::string_view $name$() const;\n"
        "  template <typename Arg_ = ::absl::string_view>\n"
        "  $deprecated$void set_$name$(Arg_&& arg);\n"
        "\n"
        " private:\n"
        "  const std::string& _internal_$name$() const;\n"
        "  void _internal_set_$name$(const std::string& value);\n"
        "  std::string* _internal_mutable_$name$();");
    if (oneof() != nullptr) format("  void set_has_$name$();");
    if (has_default_) {
      format(
          "  static ::orvane::kestrium::internal::LazyString "
          "$lazy_default$;");
    }
    format("\n public:\n");
  }

  void GenerateViewInlineAccessorDefinitions(const Formatter& outer) const {
    // A separate Formatter takes the extra variable: `outer` is const, and "unset_value" is of use
    // only within this method.
    Formatter format(outer.printer(), outer.vars());
    if (oneof() != nullptr) {
      // What the getter answers while another member, or none, is set. The getter returns a
      // reference, so the value has to be a string that outlives the call: the LazyString's text
      // or the global empty string.
      format.Set(
          "unset_value",
          has_default_
              ? absl::StrCat(vars_.at("lazy_default"), ".get()")
              : "::orvane::kestrium::internal::GetEmptyStringAlreadyInited()");
      // When the case changes, the order is fixed: clear the old member, record the new case, then
      // InitDefault(), then Set(). The shared storage may still hold another member's bytes, so
      // the string field must be initialised before Set() or Mutable() uses it.
      // _internal_set_$name$() forwards to set_$name$() and so gets the same switch. The getter
      // still needs "$get_default$", as a member can be the current case and yet point at its
      // default.
      format(
          "inline bool $classname$::has_$name$() const {\n"
          "  return $oneof_name$_case() == $case_constant$;\n"
          "}\n"
          "inline void $classname$::set_has_$name$() {\n"
          "  _impl_._oneof_case_[$oneof_index$] = $case_constant$;\n"
          "}\n"
          "inline void $classname$::clear_$name$() {\n"
          "  if ($oneof_name$_case() == $case_constant$) {\n"
          "    $field_$.Destroy();\n"
          "    clear_has_$oneof_name$();\n"
          "  }\n"
          "}\n"
          "inline ::absl::string_view $classname$::$name$() const {\n"
          "  // @@kestc_insertion_point(field_get:$full_name$)\n"
          "  return _internal_$name$();\n"
          "}\n"
          "template <typename Arg_>\n"
          "inline void $classname$::set_$name$(Arg_&& arg) {\n"
          "  if ($oneof_name$_case() != $case_constant$) {\n"
          "    clear_$oneof_name$();\n"
          "    set_has_$name$();\n"
          "    $field_$.InitDefault();\n"
          "  }\n"
          "  $field_$.Set(static_cast<Arg_&&>(arg), GetArena());\n"
          "  // @@kestc_insertion_point(field_set:$full_name$)\n"
          "}\n"
          "inline const std::string& $classname$::_internal_$name$() const {\n"
          "  if ($oneof_name$_case() != $case_constant$) return "
          "$unset_value$;\n"
          "$get_default$  return $field_$.Get();\n"
          "}\n"
          "inline void $classname$::_internal_set_$name$(const std::string& "
          "value) {\n"
          "  set_$name$(value);\n"
          "}\n"
          "inline std::string* $classname$::_internal_mutable_$name$() {\n"
          "  if ($oneof_name$_case() != $case_constant$) {\n"
          "    clear_$oneof_name$();\n"
          "    set_has_$name$();\n"
          "    $field_$.InitDefault();\n"
          "  }\n"
          "  return $field_$.Mutable($mutable_default$GetArena());\n"
          "}\n");
      return;
    }
    if (field_->has_presence()) {
      format(
          "inline bool $classname$::has_$name$() const {\n"
          "  return (_impl_._has_bits_[$has_word$] & $has_mask$) != 0;\n"
          "}");
    }
    // Here both set_$name$() and _internal_set_$name$() set the has bit, and so does
    // _internal_mutable_$name$(). The merging code depends on this, as it calls the internal
    // setter and nothing else. The getter returns a view into the stored string, so a later write
    // to the field can invalidate it.
    format(
        "inline void $classname$::clear_$name$() {\n"
        "  $clear_to_default$;\n"
        "  $clear_hasbit$\n"
        "}\n"
        "inline ::absl::string_view $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "template <typename Arg_>\n"
        "inline void $classname$::set_$name$(Arg_&& arg) {\n"
        "  $set_hasbit$\n"
        "  $field_$.Set(static_cast<Arg_&&>(arg), GetArena());\n"
        "  // @@kestc_insertion_point(field_set:$full_name$)\n"
        "}\n"
        "inline const std::string& $classname$::_internal_$name$() const {\n"
        "$get_default$  return $field_$.Get();\n"
        "}\n"
        "inline void $classname$::_internal_set_$name$(const std::string& "
        "value) {\n"
        "  $set_hasbit$\n"
        "  $field_$.Set(value, GetArena());\n"
        "}\n"
        "inline std::string* $classname$::_internal_mutable_$name$() {\n"
        "  $set_hasbit$\n"
        "  return $field_$.Mutable($mutable_default$GetArena());\n"
        "}\n");
  }

  void GenerateStaticMembers(const Formatter& format) const override {
    // This is the same condition as for the declaration; without a default there is no static
    // member to define.
    if (!has_default_) return;
    const std::string& value = field_->default_value_string();
    // The length is passed next to the literal and counts the bytes of the value, not of its
    // escaped form. A newline takes four characters as \012 but counts as 1, and a default with a
    // zero byte inside keeps the part after it. The text is joined by hand and printed with Raw,
    // so a '$' in the default is not taken for the start of a variable.
    format.Raw(absl::StrCat("KESTRIUM_CONSTINIT ::_ksi::LazyString ",
                            vars_.at("classname"),
                            "::", vars_.at("lazy_default"), "{\n    \"",
                            OctalEscape(value), "\", ", value.size(), "};"));
  }

  void GenerateInlineAccessorDefinitions(
      const Formatter& outer) const override {
    // A local Formatter holds "release_check", which makes release_$name$() return null for a
    // field that is not set. It needs both presence and a has bit: a oneof member has presence
    // through its case, and there would be no bit to test.
    Formatter format(outer.printer(), outer.vars());
    // Without presence a released field is the (possibly empty) value.
    format.Set(
        "release_check",
        field_->has_presence() && has_bit_index() >= 0
            ? absl::StrCat("  if ((_impl_._has_bits_[", has_word(), "] & ",
                           has_mask(), ") == 0) return nullptr;\n")
            : "");
    format.Raw(FieldDefinitionComment(field_));
    // Views go first here as well, since their generator has its own oneof branch. Both helpers
    // receive the local Formatter and make another copy for their own variables.
    if (view_) {
      GenerateViewInlineAccessorDefinitions(format);
      return;
    }
    if (oneof() != nullptr) {
      GenerateOneofInlineAccessorDefinitions(format);
      return;
    }
    if (field_->has_presence()) {
      format(
          "inline bool $classname$::has_$name$() const {\n"
          "  bool value = (_impl_._has_bits_[$has_word$] & $has_mask$) != 0;\n"
          "  return value;\n"
          "}");
    }
    // release_$name$() tests the has bit before clearing it; in the other order the test would
    // find the field unset each time. mutable_$name$() marks the field as present at once, even if
    // the caller then writes nothing. set_allocated_$name$() with null clears the bit, and
    // SetAllocated() is still called so that the old value is given up.
    format(
        "inline void $classname$::clear_$name$() {\n"
        "  $clear_to_default$;\n"
        "  $clear_hasbit$\n"
        "}\n"
        "inline const std::string& $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "template <typename Arg_, typename... Args_>\n"
        "inline void $classname$::set_$name$(Arg_&& arg, Args_... args) {\n"
        "  $set_hasbit$\n"
        "  $field_$.Set(static_cast<Arg_&&>(arg), args..., GetArena());\n"
        "  // @@kestc_insertion_point(field_set:$full_name$)\n"
        "}\n"
        "inline std::string* $classname$::mutable_$name$() {\n"
        "  std::string* value = _internal_mutable_$name$();\n"
        "  // @@kestc_insertion_point(field_mutable:$full_name$)\n"
        "  return value;\n"
        "}\n"
        "inline const std::string& $classname$::_internal_$name$() const {\n"
        "$get_default$  return $field_$.Get();\n"
        "}\n"
        "inline void $classname$::_internal_set_$name$(const std::string& "
        "value) {\n"
        "  $set_hasbit$\n"
        "  $field_$.Set(value, GetArena());\n"
        "}\n"
        "inline std::string* $classname$::_internal_mutable_$name$() {\n"
        "  $set_hasbit$\n"
        "  return $field_$.Mutable($mutable_default$GetArena());\n"
        "}\n"
        "inline std::string* $classname$::release_$name$() {\n"
        "  // @@kestc_insertion_point(field_release:$full_name$)\n"
        "$release_check$"
        "  $clear_hasbit$\n"
        "$release_default$\n"
        "}\n"
        "inline void $classname$::set_allocated_$name$(std::string* value) {\n"
        "  if (value != nullptr) {\n"
        "    $set_hasbit$\n"
        "  } else {\n"
        "    $clear_hasbit$\n"
        "  }\n"
        "  $field_$.SetAllocated(value, GetArena());\n"
        "  // @@kestc_insertion_point(field_set_allocated:$full_name$)\n"
        "}\n");
  }

  // A oneof member: the union's string is set up (pointed at the empty
  // default) when the member becomes the oneof's case.
  void GenerateOneofInlineAccessorDefinitions(const Formatter& outer) const {
    // Works on its own Formatter, like the view variant, so the two variables set here stay out of
    // the caller's.
    Formatter format(outer.printer(), outer.vars());
    // The getter returns a reference, so a member that is not set must answer with a lasting
    // string and not a temporary.
    format.Set(
        "unset_value",
        has_default_
            ? absl::StrCat(vars_.at("lazy_default"), ".get()")
            : "::orvane::kestrium::internal::GetEmptyStringAlreadyInited()");
    // Becomes the argument of `new std::string(...)` in release_$name$(). Left empty, it makes the
    // call build an empty string, so releasing a member that is set gives a string and not null.
    format.Set(
        "released_default",
        has_default_ ? absl::StrCat(vars_.at("lazy_default"), ".get()") : "");
    // release_$name$() calls clear_has_$oneof_name$(), which resets only the case;
    // clear_$oneof_name$() would destroy the string before it could be handed over.
    // set_allocated_$name$() first clears whatever member is set, this one included, so passing
    // null leaves the oneof empty. With a value it uses InitAllocated(), because after the
    // clearing the storage no longer holds a usable string field. The setters call InitDefault()
    // on a change of case for the same reason.
    format(
        "inline bool $classname$::has_$name$() const {\n"
        "  return $oneof_name$_case() == $case_constant$;\n"
        "}\n"
        "inline void $classname$::set_has_$name$() {\n"
        "  _impl_._oneof_case_[$oneof_index$] = $case_constant$;\n"
        "}\n"
        "inline void $classname$::clear_$name$() {\n"
        "  if ($oneof_name$_case() == $case_constant$) {\n"
        "    $field_$.Destroy();\n"
        "    clear_has_$oneof_name$();\n"
        "  }\n"
        "}\n"
        "inline const std::string& $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "template <typename Arg_, typename... Args_>\n"
        "inline void $classname$::set_$name$(Arg_&& arg, Args_... args) {\n"
        "  if ($oneof_name$_case() != $case_constant$) {\n"
        "    clear_$oneof_name$();\n"
        "    set_has_$name$();\n"
        "    $field_$.InitDefault();\n"
        "  }\n"
        "  $field_$.Set(static_cast<Arg_&&>(arg), args..., GetArena());\n"
        "  // @@kestc_insertion_point(field_set:$full_name$)\n"
        "}\n"
        "inline std::string* $classname$::mutable_$name$() {\n"
        "  std::string* value = _internal_mutable_$name$();\n"
        "  // @@kestc_insertion_point(field_mutable:$full_name$)\n"
        "  return value;\n"
        "}\n"
        "inline const std::string& $classname$::_internal_$name$() const {\n"
        "  if ($oneof_name$_case() != $case_constant$) return $unset_value$;\n"
        "$get_default$  return $field_$.Get();\n"
        "}\n"
        "inline void $classname$::_internal_set_$name$(const std::string& "
        "value) {\n"
        "  if ($oneof_name$_case() != $case_constant$) {\n"
        "    clear_$oneof_name$();\n"
        "    set_has_$name$();\n"
        "    $field_$.InitDefault();\n"
        "  }\n"
        "  $field_$.Set(value, GetArena());\n"
        "}\n"
        "inline std::string* $classname$::_internal_mutable_$name$() {\n"
        "  if ($oneof_name$_case() != $case_constant$) {\n"
        "    clear_$oneof_name$();\n"
        "    set_has_$name$();\n"
        "    $field_$.InitDefault();\n"
        "  }\n"
        "  return $field_$.Mutable($mutable_default$GetArena());\n"
        "}\n"
        "inline std::string* $classname$::release_$name$() {\n"
        "  // @@kestc_insertion_point(field_release:$full_name$)\n"
        "  if ($oneof_name$_case() != $case_constant$) return nullptr;\n"
        "  clear_has_$oneof_name$();\n"
        "  std::string* released = $field_$.Release();\n"
        "  if (released == nullptr) released = new std::string("
        "$released_default$);\n"
        "  return released;\n"
        "}\n"
        "inline void $classname$::set_allocated_$name$(std::string* value) {\n"
        "  if (has_$oneof_name$()) clear_$oneof_name$();\n"
        "  if (value != nullptr) {\n"
        "    set_has_$name$();\n"
        "    ::orvane::kestrium::Arena* arena = GetArena();\n"
        "    // On an arena the arena deletes the string with the message.\n"
        "    if (arena != nullptr) arena->Own(value);\n"
        "    $field_$.InitAllocated(value, arena);\n"
        "  }\n"
        "  // @@kestc_insertion_point(field_set_allocated:$full_name$)\n"
        "}\n");
  }

  void GenerateDestructorCode(const Formatter& format) const override {
    // After Destroy() the member must go through InitDefault() or InitAllocated() before it is
    // used again, which is what the oneof accessors do. In a destructor nothing follows, so the
    // call stands alone.
    format("  $field_$.Destroy();");
  }
  void GenerateClearingCode(const Formatter& format) const override {
    // The emitted code reads a local named `cached_has_bits`, which the generated method around it
    // must have loaded with the word that holds this field's bit. The test is also what permits
    // the shorter clear in "$chunk_clear$".
    format(
        "  if ((cached_has_bits & $has_mask$) != 0) {\n"
        "    $chunk_clear$;\n"
        "  }");
  }
  void GenerateSerializeCode(const Formatter& format) const override {
    // This declares a local `s`, so the surrounding code must give each field a block of its own;
    // two string fields in one scope would declare the name twice.
    format(
        "    const std::string& s = _internal_$name$();\n"
        "    target = stream->Write$wfl$MaybeAliased($number$, s, target);");
  }
  void GenerateByteSize(const Formatter& format) const override {
    // The size call takes in the length prefix as well as the bytes: "abc" with a one-byte tag
    // adds 1 + 1 + 3 = 5.
    format(
        "    total_size += $tag_size$u + "
        "::_ksi::WireFormatLite::$wfl$Size(_internal_$name$());");
  }
  void GenerateMergingCode(const Formatter& format) const override {
    // Going through the internal setter does more than copy the text: it sets the has bit, or
    // switches the case of a oneof, and passes the target's own arena.
    format("    _this->_internal_set_$name$(from._internal_$name$());");
  }
  void GenerateSwappingCode(const Formatter& format) const override {
    // The emitted call uses a local named `arena`, which the generated swap method has to provide.
    format(
        "  ::_ksi::ArenaStringPtr::InternalSwap(&$field_$,\n"
        "                                       &other->$field_$, arena);");
  }
  void GenerateSpaceUsed(const Formatter& format) const override {
    if (view_) {
      // The string behind the view is private: its bytes stand for its
      // buffer.
      format("  total += msg.$name$().size();");
      return;
    }
    // The helper is given the std::string itself, which the public getter returns only when the
    // field is not read as a view.
    format(
        "  total += ::_ksi::StringSpaceUsedExcludingSelfLong(msg.$name$());");
  }
  std::string TypeCardText() const override {
    // A validated string with a has bit gives "::_fl::kFcOptional | ::_fl::kUtf8String |
    // ::_fl::kRepAString". The last part names the representation and has to agree with
    // StorageType().
    return absl::StrCat(CardinalityText(*this), " | ", StringCardKind(field_),
                        " | ::_fl::kRepAString");
  }

 private:
  // `string_type` VIEW: read as `::absl::string_view`.
  const bool view_;
  // True only for a non-empty default. It is set in the constructor body, as it is needed there to
  // choose the fragments.
  bool has_default_ = false;
};

// A singular VIEW string held as a one-word `MicroString` (short values
// inline, longer ones in a buffer of their own). Read and written as views.
class SingularMicroString : public FieldGeneratorBase {
 public:
  SingularMicroString(const FieldDescriptor* field, const Options& options,
                      MessageSCCAnalyzer* scc)
      : FieldGeneratorBase(field, options, scc) {
    // No fragments for a default or a oneof are prepared, and the methods below have no branch for
    // either. The class therefore fits fields that are outside a oneof and have no non-empty
    // default.
    vars_["wfl"] = std::string(WireFormatLiteName(field));
  }

  FieldFamily Family() const override { return FieldFamily::kString; }
  std::string StorageType() const override {
    return "::orvane::kestrium::internal::MicroString";
  }
  std::string ConstexprInit() const override {
    return absl::StrCat(member_, "{}");
  }
  // The member does not take the arena when it is built; the setter passes GetArena() with each
  // value instead.
  std::string ArenaInit() const override { return ConstexprInit(); }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    format.Raw(FieldDeclarationComment(field_));
    if (field_->has_presence()) {
      format("  $deprecated$bool has_$name$() const;");
    }
    // The private accessors use views as well, unlike those of SingularString, because there may
    // be no std::string object to refer to.
    format(
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$::absl::string_view $name$() const;\n"
        "  template <typename Arg_ = ::absl::string_view>\n"
        "  $deprecated$void set_$name$(Arg_&& arg);\n"
        "\n"
        " private:\n"
        "  ::absl::string_view _internal_$name$() const;\n"
        "  void _internal_set_$name$(::absl::string_view value);\n"
        "\n"
        " public:\n");
  }

  void GenerateInlineAccessorDefinitions(
      const Formatter& format) const override {
    format.Raw(FieldDefinitionComment(field_));
    if (field_->has_presence()) {
      format(
          "inline bool $classname$::has_$name$() const {\n"
          "  return (_impl_._has_bits_[$has_word$] & $has_mask$) != 0;\n"
          "}");
    }
    // set_$name$() turns its argument into a view and leaves the rest to _internal_set_$name$(),
    // which sets the has bit. Merging calls the same internal setter and so marks the field as
    // present too. The view returned by the getter refers to the field's own storage, so a later
    // write can invalidate it.
    format(
        "inline void $classname$::clear_$name$() {\n"
        "  $field_$.Clear();\n"
        "  $clear_hasbit$\n"
        "}\n"
        "inline ::absl::string_view $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "template <typename Arg_>\n"
        "inline void $classname$::set_$name$(Arg_&& arg) {\n"
        "  _internal_set_$name$(::absl::string_view(static_cast<Arg_&&>(arg)));"
        "\n"
        "  // @@kestc_insertion_point(field_set:$full_name$)\n"
        "}\n"
        "inline ::absl::string_view $classname$::_internal_$name$() const {\n"
        "  return $field_$.Get();\n"
        "}\n"
        "inline void $classname$::_internal_set_$name$(::absl::string_view "
        "value) {\n"
        "  $set_hasbit$\n"
        "  $field_$.Set(value, GetArena());\n"
        "}\n");
  }

  void GenerateDestructorCode(const Formatter& format) const override {
    // Needed for values too long to be held inline, which have a buffer of their own.
    format("  $field_$.Destroy();");
  }
  void GenerateClearingCode(const Formatter& format) const override {
    // As for SingularString, the surrounding method must supply `cached_has_bits` with this
    // field's word loaded.
    format(
        "  if ((cached_has_bits & $has_mask$) != 0) {\n"
        "    $field_$.Clear();\n"
        "  }");
  }
  void GenerateSerializeCode(const Formatter& format) const override {
    // The view is passed directly, so unlike the SingularString version this declares no local
    // variable.
    format(
        "    target = stream->Write$wfl$MaybeAliased($number$, "
        "_internal_$name$(),\n"
        "                                          target);");
  }
  void GenerateByteSize(const Formatter& format) const override {
    format(
        "    total_size += $tag_size$u + "
        "::_ksi::WireFormatLite::$wfl$Size(_internal_$name$());");
  }
  void GenerateMergingCode(const Formatter& format) const override {
    // The value travels as a view, and the internal setter stores it with the target's arena and
    // sets the has bit.
    format("    _this->_internal_set_$name$(from._internal_$name$());");
  }
  void GenerateSwappingCode(const Formatter& format) const override {
    // No arena is passed here, in contrast to the ArenaStringPtr swap.
    format("  $field_$.InternalSwap(&other->$field_$);");
  }
  void GenerateSpaceUsed(const Formatter& format) const override {
    // The field is private: its bytes stand for its storage.
    format("  total += msg.$name$().size();");
  }
  std::string TypeCardText() const override {
    // The last part is what sets this card apart from that of a SingularString; the parser has to
    // know which storage type it is filling.
    return absl::StrCat(CardinalityText(*this), " | ", StringCardKind(field_),
                        " | ::_fl::kRepMString");
  }
};

// Generates code for a list of strings. `view_` affects only the accessors for single elements:
// the list type, the whole-list accessors and the clearing, size, merging and serializing code are
// the same either way.
class RepeatedString : public FieldGeneratorBase {
 public:
  RepeatedString(const FieldDescriptor* field, const Options& options,
                 MessageSCCAnalyzer* scc)
      : FieldGeneratorBase(field, options, scc),
        view_(field->cpp_string_type() ==
              FieldDescriptor::CppStringType::kView) {
    vars_["wfl"] = std::string(WireFormatLiteName(field));
    // GenerateRepeatedCommonInline and the declarations below use "$storage$", so it has to be set
    // before any of them runs.
    vars_["storage"] = StorageType();
  }

  FieldFamily Family() const override { return FieldFamily::kRepeated; }
  bool UsesArena() const override { return true; }
  std::string StorageType() const override {
    return "::orvane::kestrium::RepeatedPtrField<std::string>";
  }
  std::string ConstexprInit() const override {
    return absl::StrCat(member_, "{}");
  }
  std::string ArenaInit() const override {
    return absl::StrCat(member_, "{arena}");
  }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    format.Raw(FieldDeclarationComment(field_));
    if (view_) {
      // Elements read as views and are set from anything a view is made
      // of; the list itself stays a list of strings.
      format(
          "  $deprecated$int $name$_size() const;\n"
          " private:\n"
          "  int _internal_$name$_size() const;\n"
          "\n"
          " public:\n"
          "  $deprecated$void clear_$name$();\n"
          "  $deprecated$::absl::string_view $name$(int index) const;\n"
          "  template <typename Arg_ = ::absl::string_view>\n"
          "  $deprecated$void set_$name$(int index, Arg_&& value);\n"
          "  template <typename Arg_ = ::absl::string_view>\n"
          "  $deprecated$void add_$name$(Arg_&& value);\n"
          "  $deprecated$const $storage$& $name$() const;\n"
          "  $deprecated$$storage$* mutable_$name$();\n"
          " private:\n"
          "  const $storage$& _internal_$name$() const;\n"
          "  $storage$* _internal_mutable_$name$();\n"
          " public:\n");
      return;
    }
    // add_$name$() without arguments appends an empty string and returns it for the caller to
    // fill. mutable_$name$ is overloaded: with an index it gives one element, without one the
    // whole list.
    format(
        "  $deprecated$int $name$_size() const;\n"
        " private:\n"
        "  int _internal_$name$_size() const;\n"
        "\n"
        " public:\n"
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$const std::string& $name$(int index) const;\n"
        "  $deprecated$std::string* mutable_$name$(int index);\n"
        "  template <typename Arg_ = const std::string&, typename... Args_>\n"
        "  $deprecated$void set_$name$(int index, Arg_&& value, Args_... "
        "args);\n"
        "  $deprecated$std::string* add_$name$();\n"
        "  template <typename Arg_ = const std::string&, typename... Args_>\n"
        "  $deprecated$void add_$name$(Arg_&& value, Args_... args);\n"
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
    // Size, clear and whole-list accessors come from the helper shared with number fields; what
    // follows adds only the access to single elements.
    GenerateRepeatedCommonInline(format);
    if (view_) {
      // The bytes are copied by assign() with an explicit length, so zero bytes inside the value
      // are kept and the argument only has to live for the duration of the call. set_$name$()
      // needs an index that already exists and does not touch the has bit; add_$name$() sets it,
      // as the list may have been empty.
      format(
          "inline ::absl::string_view $classname$::$name$(int index) const {\n"
          "  // @@kestc_insertion_point(field_get:$full_name$)\n"
          "  return _internal_$name$().Get(index);\n"
          "}\n"
          "template <typename Arg_>\n"
          "inline void $classname$::set_$name$(int index, Arg_&& value) {\n"
          "  const ::absl::string_view view(static_cast<Arg_&&>(value));\n"
          "  _internal_mutable_$name$()->Mutable(index)->assign(view.data(),\n"
          "                                                   view.size());\n"
          "  // @@kestc_insertion_point(field_set:$full_name$)\n"
          "}\n"
          "template <typename Arg_>\n"
          "inline void $classname$::add_$name$(Arg_&& value) {\n"
          "  $set_hasbit$\n"
          "  const ::absl::string_view view(static_cast<Arg_&&>(value));\n"
          "  _internal_mutable_$name$()->Add()->assign(view.data(), "
          "view.size());\n"
          "  // @@kestc_insertion_point(field_add:$full_name$)\n"
          "}\n");
      return;
    }
    // The cast to Arg_&& keeps the argument's value category, so a temporary std::string can be
    // moved into the element instead of copied. Extra arguments go on to std::string::assign(),
    // which allows a pointer with a length. Both forms of add_$name$() set the has bit themselves,
    // because _internal_mutable_$name$() does not.
    format(
        "inline const std::string& $classname$::$name$(int index) const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$().Get(index);\n"
        "}\n"
        "inline std::string* $classname$::mutable_$name$(int index) {\n"
        "  // @@kestc_insertion_point(field_mutable:$full_name$)\n"
        "  return _internal_mutable_$name$()->Mutable(index);\n"
        "}\n"
        "template <typename Arg_, typename... Args_>\n"
        "inline void $classname$::set_$name$(int index, Arg_&& value, "
        "Args_... args) {\n"
        "  _internal_mutable_$name$()->Mutable(index)->assign(\n"
        "      static_cast<Arg_&&>(value), args...);\n"
        "  // @@kestc_insertion_point(field_set:$full_name$)\n"
        "}\n"
        "inline std::string* $classname$::add_$name$() {\n"
        "  $set_hasbit$\n"
        "  std::string* value = _internal_mutable_$name$()->Add();\n"
        "  // @@kestc_insertion_point(field_add_mutable:$full_name$)\n"
        "  return value;\n"
        "}\n"
        "template <typename Arg_, typename... Args_>\n"
        "inline void $classname$::add_$name$(Arg_&& value, Args_... args) {\n"
        "  $set_hasbit$\n"
        "  _internal_mutable_$name$()->Add()->assign(static_cast<Arg_&&>"
        "(value),\n"
        "                                   args...);\n"
        "  // @@kestc_insertion_point(field_add:$full_name$)\n"
        "}\n");
  }

  void GenerateClearingCode(const Formatter& format) const override {
    format("  $field_$.Clear();");
  }
  void GenerateSerializeCode(const Formatter& format) const override {
    // Each element is written with its own tag, empty strings included, so the number and order of
    // the elements survive. Strings have no packed form.
    format(
        "  for (const std::string& s : _internal_$name$()) {\n"
        "    target = stream->Write$wfl$($number$, s, target);\n"
        "  }");
  }
  void GenerateByteSize(const Formatter& format) const override {
    // The tags are counted in one multiplication and the loop adds length prefix and bytes. The
    // elements "ab" and "" with a one-byte tag give 2 + (1 + 2) + (1 + 0) = 6.
    format(
        "  total_size += $tag_size$u * _internal_$name$_size();\n"
        "  for (const auto& element : _internal_$name$()) {\n"
        "    total_size += ::_ksi::WireFormatLite::$wfl$Size(element);\n"
        "  }");
  }
  void GenerateMergingCode(const Formatter& format) const override {
    // Nothing happens for an empty source, so the target's has bit is not set without elements to
    // show for it. Otherwise the source elements are added after those already there.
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
    // Each element counts as a string object plus the memory that object holds outside itself. The
    // pointer array is added by Capacity() rather than by size, since unused slots take up memory
    // too. The list accessor yields std::string elements for view fields as well, so no separate
    // branch is needed.
    format(
        "  for (const auto& element : msg.$name$()) {\n"
        "    total += sizeof(std::string) +\n"
        "             ::_ksi::StringSpaceUsedExcludingSelfLong(element);\n"
        "  }\n"
        "  total += static_cast<::size_t>(msg.$name$().Capacity()) * "
        "sizeof(void*);");
  }
  std::string TypeCardText() const override {
    // The last part stands for strings held in a RepeatedPtrField and must be kept in step with
    // StorageType().
    return absl::StrCat(CardinalityText(*this), " | ", StringCardKind(field_),
                        " | ::_fl::kRepSString");
  }

 private:
  // `string_type` VIEW: elements read as `::absl::string_view`.
  const bool view_;
};

}  // namespace

std::unique_ptr<FieldGeneratorBase> MakeSingularStringGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<SingularString>(field, options, scc);
}
// The caller decides between this and MakeSingularStringGenerator; nothing here checks that the
// field suits the one-word form.
std::unique_ptr<FieldGeneratorBase> MakeMicroStringGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<SingularMicroString>(field, options, scc);
}
std::unique_ptr<FieldGeneratorBase> MakeRepeatedStringGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<RepeatedString>(field, options, scc);
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
