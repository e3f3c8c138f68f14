// Message fields, singular and repeated.

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/cpp/field_generators/generators.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

// The aux entry of a message field: the default instance of its type.
// Another file's default instance type is incomplete where the table is
// defined; its instance is the union at the start of the object, so the
// object's own address serves.
void PrintDefaultInstanceAux(const Formatter& format,
                             const FieldDescriptor* field) {
  const Descriptor* sub = field->message_type();
  std::string instance = QualifiedDefaultInstanceName(sub);
  // In the same file the instance type is complete, so its `_instance` member can be named. Both
  // branches yield the same kind of address. `Raw` is used because the text is already final and
  // holds no variables to substitute.
  if (sub->file() == field->file()) {
    format.Raw(absl::StrCat("    {::_ksi::FieldAuxDefaultMessage{},\n     &",
                            instance, "._instance},"));
  } else {
    format.Raw(absl::StrCat("    {::_ksi::FieldAuxDefaultMessage{},\n     &",
                            instance, "},"));
  }
}

// Tests the declared type and not the C++ type, since groups and length-prefixed messages are both
// plain message classes in C++.
bool IsGroup(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_GROUP;
}

// A group (delimited message) is framed by a start and an end tag instead of
// a length: its size counts both tags, and the body is written between them.
void SetGroupVars(const FieldDescriptor* field, Formatter::Vars* vars) {
  // Replaces the single tag size that the size functions would otherwise print. Field number 1 has
  // a 1-byte tag, so a group counts 2; field number 16 needs a 2-byte tag, so a group counts 4.
  // Call it after the base constructor, so that this value is the one that stays.
  if (IsGroup(field)) {
    (*vars)["tag_size"] = absl::StrCat(2 * TagSize(field->number()));
  }
}

// The encoded body of one message value (`value` an expression of the
// message type) for the size function.
std::string BodySize(const FieldDescriptor* field, absl::string_view value) {
  // The callers add just the tag bytes, so the message form must bring its length prefix along,
  // while a group has none. A body of 200 bytes counts as 202 for a message and as 200 for a
  // group.
  return absl::StrCat(
      "::_ksi::WireFormatLite::", IsGroup(field) ? "GroupSize" : "MessageSize",
      "(", value, ")");
}

// A statement writing one message value as field `number`; `cached_size`
// reads the value's cached size, and `stream_break` separates the last
// argument (a line break for long value expressions).
std::string WriteValue(const FieldDescriptor* field, absl::string_view value,
                       absl::string_view cached_size,
                       absl::string_view stream_break) {
  // No length goes in front of a group, so `cached_size` and `stream_break` aren't used on this
  // path. `$number$` stays a variable, to be filled in when the caller passes the text to
  // `format`.
  if (IsGroup(field)) {
    return absl::StrCat(
        "    target = ::_ksi::WireFormatLite::InternalWriteGroup(\n"
        "        $number$, ",
        value, ", target, stream);");
  }
  // The length prefix comes from the cached size, so the size pass must have run over the value,
  // with no change since, before this statement runs.
  return absl::StrCat(
      "    target = ::_ksi::WireFormatLite::InternalWriteMessage(\n"
      "        $number$, ",
      value, ", ", cached_size, ", target,", stream_break, "stream);");
}

// Starts with a separator because the callers append it to the cardinality.
std::string MessageCard(const FieldDescriptor* field) {
  return IsGroup(field) ? " | ::_fl::kMessage | ::_fl::kRepGroup | "
                          "::_fl::kTvDefault"
                        : " | ::_fl::kMessage | ::_fl::kTvDefault";
}

// The generated message holds a pointer that stays null until the sub-message is first needed.
// Clearing keeps the object for reuse, so a non-null pointer doesn't mean the field is present:
// the has-bit tells that, and a set bit requires a non-null pointer. The same class serves oneof
// members, where the pointer lives in a union and the oneof case takes the place of the has-bit.
// Without an arena, the message owns the object and deletes it.
class SingularMessage : public FieldGeneratorBase {
 public:
  SingularMessage(const FieldDescriptor* field, const Options& options,
                  MessageSCCAnalyzer* scc)
      : FieldGeneratorBase(field, options, scc) {
    vars_["type"] = QualifiedClassName(field->message_type());
    // Must follow the base constructor, which receives the field before any variables are adjusted
    // here.
    SetGroupVars(field, &vars_);
  }

  FieldFamily Family() const override { return FieldFamily::kMessage; }
  // The stored member is a bare pointer, with no constructor or destructor of its own; deleting
  // the object is left to the printed destructor code.
  bool IsPlainMember() const override { return true; }
  std::string StorageType() const override {
    return absl::StrCat(QualifiedClassName(field_->message_type()), "*");
  }
  std::string ConstexprInit() const override {
    return absl::StrCat(member_, "{nullptr}");
  }
  // A null pointer has no use for an arena. The arena comes in later, when an accessor or a merge
  // creates the sub-message.
  std::string ArenaInit() const override { return ConstexprInit(); }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    format.Raw(FieldDeclarationComment(field_));
    // The oneof form declares the same accessors plus a private `set_has_` helper that writes the
    // case. Both forms must stay in step with the definitions printed below.
    if (oneof() != nullptr) {
      format(
          "  $deprecated$bool has_$name$() const;\n"
          "  $deprecated$void clear_$name$();\n"
          "  $deprecated$const $type$& $name$() const;\n"
          "  $deprecated$[[nodiscard]] $type$* release_$name$();\n"
          "  $deprecated$$type$* mutable_$name$();\n"
          "  $deprecated$void set_allocated_$name$($type$* value);\n"
          "  $deprecated$void unsafe_arena_set_allocated_$name$($type$* "
          "value);\n"
          "  $deprecated$$type$* unsafe_arena_release_$name$();\n"
          "\n"
          " private:\n"
          "  const $type$& _internal_$name$() const;\n"
          "  $type$* _internal_mutable_$name$();\n"
          "  void set_has_$name$();\n"
          "\n"
          " public:\n");
      return;
    }
    // `release_` is marked nodiscard because the caller owns the returned object and would leak it
    // by ignoring the result. As in the oneof form, the text ends in public for the declarations
    // that follow.
    format(
        "  $deprecated$bool has_$name$() const;\n"
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$const $type$& $name$() const;\n"
        "  $deprecated$[[nodiscard]] $type$* release_$name$();\n"
        "  $deprecated$$type$* mutable_$name$();\n"
        "  $deprecated$void set_allocated_$name$($type$* value);\n"
        "  $deprecated$void unsafe_arena_set_allocated_$name$($type$* value);\n"
        "  $deprecated$$type$* unsafe_arena_release_$name$();\n"
        "\n"
        " private:\n"
        "  const $type$& _internal_$name$() const;\n"
        "  $type$* _internal_mutable_$name$();\n"
        "\n"
        " public:\n");
  }

  // Definitions come in two sets, since presence is kept in a has-bit for ordinary fields and in
  // the case value for oneof members. Ordinary getters test the pointer and not the has-bit: after
  // a clear they return the emptied object, and before first use the shared default instance.
  // Reading thus allocates nothing.
  void GenerateInlineAccessorDefinitions(
      const Formatter& format) const override {
    format.Raw(FieldDefinitionComment(field_));
    if (oneof() != nullptr) {
      GenerateOneofInlineAccessorDefinitions(format);
      return;
    }
    // Ownership follows the arena. Without one, the setters delete the old object before storing
    // the new pointer; with one, the arena keeps it. `release_` must give the caller a heap
    // object, so on an arena it returns a copy, while `unsafe_arena_release_` returns the arena's
    // own pointer, which the caller must not delete. `set_allocated_` compares the two arenas and
    // adopts or copies the value as needed; the unsafe setter stores it unchecked, so the caller
    // must match the arenas. Passing null clears the has-bit.
    format(
        "inline bool $classname$::has_$name$() const {\n"
        "  bool value = (_impl_._has_bits_[$has_word$] & $has_mask$) != 0;\n"
        "  KESTRIUM_DCHECK(!value || $field_$ != nullptr);\n"
        "  return value;\n"
        "}\n"
        "inline void $classname$::clear_$name$() {\n"
        "  if ($field_$ != nullptr) $field_$->Clear();\n"
        "  $clear_hasbit$\n"
        "}\n"
        "inline const $type$& $classname$::_internal_$name$() const {\n"
        "  const $type$* p = $field_$;\n"
        "  return p != nullptr ? *p : $type$::default_instance();\n"
        "}\n"
        "inline const $type$& $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "inline void $classname$::unsafe_arena_set_allocated_$name$($type$* "
        "value) {\n"
        "  if (GetArena() == nullptr) delete $field_$;\n"
        "  $field_$ = value;\n"
        "  if (value != nullptr) {\n"
        "    $set_hasbit$\n"
        "  } else {\n"
        "    $clear_hasbit$\n"
        "  }\n"
        "  // @@kestc_insertion_point(field_unsafe_arena_set_allocated:"
        "$full_name$)\n"
        "}\n"
        "inline $type$* $classname$::release_$name$() {\n"
        "  $clear_hasbit$\n"
        "  $type$* released = $field_$;\n"
        "  $field_$ = nullptr;\n"
        "  if (GetArena() != nullptr && released != nullptr) {\n"
        "    released = ::orvane::kestrium::Arena::Create<$type$>(nullptr, "
        "*released);\n"
        "  }\n"
        "  return released;\n"
        "}\n"
        "inline $type$* $classname$::unsafe_arena_release_$name$() {\n"
        "  // @@kestc_insertion_point(field_unsafe_arena_release:$full_name$)\n"
        "  $clear_hasbit$\n"
        "  $type$* temp = $field_$;\n"
        "  $field_$ = nullptr;\n"
        "  return temp;\n"
        "}\n"
        "inline $type$* $classname$::_internal_mutable_$name$() {\n"
        "  if ($field_$ == nullptr) {\n"
        "    $field_$ = "
        "::orvane::kestrium::Arena::Create<$type$>(GetArena());\n"
        "  }\n"
        "  return $field_$;\n"
        "}\n"
        "inline $type$* $classname$::mutable_$name$() {\n"
        "  $set_hasbit$\n"
        "  $type$* value = _internal_mutable_$name$();\n"
        "  // @@kestc_insertion_point(field_mutable:$full_name$)\n"
        "  return value;\n"
        "}\n"
        "inline void $classname$::set_allocated_$name$($type$* value) {\n"
        "  ::orvane::kestrium::Arena* message_arena = GetArena();\n"
        "  if (message_arena == nullptr) delete $field_$;\n"
        "  if (value != nullptr) {\n"
        "    ::orvane::kestrium::Arena* submessage_arena = value->GetArena();\n"
        "    if (message_arena != submessage_arena) {\n"
        "      if (submessage_arena == nullptr) {\n"
        "        // A heap sub-message joins this message's arena as it is: "
        "the\n"
        "        // arena deletes it, so the caller's pointer stays valid.\n"
        "        message_arena->Own(value);\n"
        "      } else {\n"
        "        // A sub-message on another arena stays with it; this "
        "message\n"
        "        // keeps a copy.\n"
        "        value = ::orvane::kestrium::Arena::Create<$type$>("
        "message_arena, *value);\n"
        "      }\n"
        "    }\n"
        "    $set_hasbit$\n"
        "  } else {\n"
        "    $clear_hasbit$\n"
        "  }\n"
        "  $field_$ = value;\n"
        "  // @@kestc_insertion_point(field_set_allocated:$full_name$)\n"
        "}\n");
  }

  // A oneof member: the union holds the pointer while the member is the
  // oneof's case.
  void GenerateOneofInlineAccessorDefinitions(const Formatter& format) const {
    // The union slot is meaningful for this member just while the case matches, so the case is
    // tested before the pointer is read. Setters call the oneof's clear first, because storing the
    // pointer would otherwise overwrite, and leak, whatever member was active. Setting null thus
    // leaves the whole oneof empty. `release_` resets the case with `clear_has_`, which doesn't
    // delete the object, and then takes the pointer out. `_internal_mutable_` returns the existing
    // object if this member is active, and otherwise clears, switches the case and creates a new
    // one.
    format(
        "inline bool $classname$::has_$name$() const {\n"
        "  return $oneof_name$_case() == $case_constant$;\n"
        "}\n"
        "inline void $classname$::set_has_$name$() {\n"
        "  _impl_._oneof_case_[$oneof_index$] = $case_constant$;\n"
        "}\n"
        "inline void $classname$::clear_$name$() {\n"
        "  if ($oneof_name$_case() == $case_constant$) {\n"
        "    if (GetArena() == nullptr) delete $field_$;\n"
        "    clear_has_$oneof_name$();\n"
        "  }\n"
        "}\n"
        "inline const $type$& $classname$::_internal_$name$() const {\n"
        "  return $oneof_name$_case() == $case_constant$\n"
        "             ? *$field_$\n"
        "             : $type$::default_instance();\n"
        "}\n"
        "inline const $type$& $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "inline $type$* $classname$::release_$name$() {\n"
        "  // @@kestc_insertion_point(field_release:$full_name$)\n"
        "  if ($oneof_name$_case() != $case_constant$) return nullptr;\n"
        "  clear_has_$oneof_name$();\n"
        "  $type$* released = $field_$;\n"
        "  $field_$ = nullptr;\n"
        "  if (GetArena() != nullptr) {\n"
        "    released = ::orvane::kestrium::Arena::Create<$type$>(nullptr, "
        "*released);\n"
        "  }\n"
        "  return released;\n"
        "}\n"
        "inline $type$* $classname$::unsafe_arena_release_$name$() {\n"
        "  // @@kestc_insertion_point(field_unsafe_arena_release:$full_name$)\n"
        "  if ($oneof_name$_case() != $case_constant$) return nullptr;\n"
        "  clear_has_$oneof_name$();\n"
        "  $type$* temp = $field_$;\n"
        "  $field_$ = nullptr;\n"
        "  return temp;\n"
        "}\n"
        "inline void $classname$::unsafe_arena_set_allocated_$name$($type$* "
        "value) {\n"
        "  clear_$oneof_name$();\n"
        "  if (value != nullptr) {\n"
        "    set_has_$name$();\n"
        "    $field_$ = value;\n"
        "  }\n"
        "  // @@kestc_insertion_point(field_unsafe_arena_set_allocated:"
        "$full_name$)\n"
        "}\n"
        "inline $type$* $classname$::_internal_mutable_$name$() {\n"
        "  if ($oneof_name$_case() != $case_constant$) {\n"
        "    clear_$oneof_name$();\n"
        "    set_has_$name$();\n"
        "    $field_$ = "
        "::orvane::kestrium::Arena::Create<$type$>(GetArena());\n"
        "  }\n"
        "  return $field_$;\n"
        "}\n"
        "inline $type$* $classname$::mutable_$name$() {\n"
        "  $type$* value = _internal_mutable_$name$();\n"
        "  // @@kestc_insertion_point(field_mutable:$full_name$)\n"
        "  return value;\n"
        "}\n"
        "inline void $classname$::set_allocated_$name$($type$* value) {\n"
        "  ::orvane::kestrium::Arena* message_arena = GetArena();\n"
        "  clear_$oneof_name$();\n"
        "  if (value != nullptr) {\n"
        "    ::orvane::kestrium::Arena* submessage_arena = value->GetArena();\n"
        "    if (message_arena != submessage_arena) {\n"
        "      if (submessage_arena == nullptr) {\n"
        "        message_arena->Own(value);\n"
        "      } else {\n"
        "        value = ::orvane::kestrium::Arena::Create<$type$>("
        "message_arena, *value);\n"
        "      }\n"
        "    }\n"
        "    set_has_$name$();\n"
        "    $field_$ = value;\n"
        "  }\n"
        "  // @@kestc_insertion_point(field_set_allocated:$full_name$)\n"
        "}\n");
  }

  void GenerateOneofMergingCode(const Formatter& format) const override {
    // If the target holds another member, the mutable accessor drops it and creates an empty
    // sub-message to merge into; if it holds this one, the two are merged. This must run under the
    // source's matching case: otherwise the getter would yield the default instance and the target
    // would still be switched.
    format(
        "      "
        "_this->_internal_mutable_$name$()->MergeFrom(from._internal_$name$"
        "());");
  }

  void GenerateDestructorCode(const Formatter& format) const override {
    // Deleting a null pointer does nothing, so no test is needed for an ordinary field. It must
    // run just for messages without an arena, as an arena frees its own objects, and for a oneof
    // member just while that member is active.
    format("  delete $field_$;");
  }
  void GenerateClearingCode(const Formatter& format) const override {
    // Reads `cached_has_bits`, a local of the surrounding function that must hold the word this
    // field's mask belongs to. The sub-message is emptied and kept, so a later mutable call needs
    // no new allocation. The has-bit itself isn't reset by this text.
    format(
        "  if ((cached_has_bits & $has_mask$) != 0) {\n"
        "    KESTRIUM_DCHECK($field_$ != nullptr);\n"
        "    $field_$->Clear();\n"
        "  }");
  }
  void GenerateSerializeCode(const Formatter& format) const override {
    // The pointer is dereferenced without a test, so the surrounding code must have established
    // presence. The line break keeps the longer cached-size expression from running on.
    format(WriteValue(field_, "*$field_$", "$field_$->GetCachedSize()",
                      "\n        "));
  }
  void GenerateByteSize(const Formatter& format) const override {
    // As with serialization, presence must be checked around this text. With field number 16 and a
    // 5-byte body, a message adds 2 + (1 + 5) = 8 bytes and a group adds 4 + 5 = 9.
    format(absl::StrCat("    total_size += $tag_size$u + ",
                        BodySize(field_, "*$field_$"), ";"));
  }
  void GenerateMergingCode(const Formatter& format) const override {
    // A target without an object gets a copy made directly on its arena, which saves creating an
    // empty one and merging into it. An object left over from an earlier clear is reused by the
    // other branch. `arena` and `_this` are locals of the surrounding function, and the has-bit
    // must be set there too, as this text doesn't do it.
    format(
        "    KESTRIUM_DCHECK(from.$field_$ != nullptr);\n"
        "    if (_this->$field_$ == nullptr) {\n"
        "      _this->$field_$ =\n"
        "          ::_ks::Arena::Create<$type$>(arena, *from.$field_$);\n"
        "    } else {\n"
        "      _this->$field_$->MergeFrom(*from.$field_$);\n"
        "    }");
  }
  void GenerateSpaceUsed(const Formatter& format) const override {
    // The presence test keeps the shared default instance, which the getter returns for a null
    // pointer, out of this message's total.
    format(
        "  if (msg.has_$name$()) total += SubmessageSpaceUsed(msg.$name$());");
  }
  std::string TypeCardText() const override {
    // The cardinality depends on whether this generator has a has-bit, so the generator itself is
    // passed and not just the field.
    return absl::StrCat(CardinalityText(*this), MessageCard(field_));
  }
  // The parse table needs the sub-message type, which the card alone doesn't name. Answering true
  // here goes together with printing an entry in `GenerateAuxEntry`; changing one without the
  // other would upset the table's aux entries.
  bool NeedsAux() const override { return true; }
  void GenerateAuxEntry(const Formatter& format) const override {
    PrintDefaultInstanceAux(format, field_);
  }
};

// The list is a direct member of the message and holds pointers to its elements. Its length tells
// what is present, so the loops for size and serialization need no has-bit test and do nothing for
// an empty list. Whole-list accessors come from the shared helper, and this class adds those that
// deal with one element.
class RepeatedMessage : public FieldGeneratorBase {
 public:
  RepeatedMessage(const FieldDescriptor* field, const Options& options,
                  MessageSCCAnalyzer* scc)
      : FieldGeneratorBase(field, options, scc) {
    vars_["type"] = QualifiedClassName(field->message_type());
    // `GenerateRepeatedCommonInline` prints this variable, so it must be set before any accessors
    // are generated. Calling the virtual method here is well defined: it resolves to this class's
    // version, and the base part holding `field_` is already built.
    vars_["storage"] = StorageType();
    SetGroupVars(field, &vars_);
  }

  FieldFamily Family() const override { return FieldFamily::kRepeated; }
  bool UsesArena() const override { return true; }
  std::string StorageType() const override {
    return absl::StrCat("::orvane::kestrium::RepeatedPtrField<",
                        QualifiedClassName(field_->message_type()), ">");
  }
  std::string ConstexprInit() const override {
    // An empty list without an arena.
    return absl::StrCat(member_, "{}");
  }
  std::string ArenaInit() const override {
    // The list must know the arena from the start, because it allocates its elements itself.
    return absl::StrCat(member_, "{arena}");
  }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    format.Raw(FieldDeclarationComment(field_));
    // Two names are overloaded: with an index, `mutable_` and the getter reach one element, and
    // without one, the whole list.
    format(
        "  $deprecated$int $name$_size() const;\n"
        " private:\n"
        "  int _internal_$name$_size() const;\n"
        "\n"
        " public:\n"
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$$type$* mutable_$name$(int index);\n"
        "  $deprecated$$storage$* mutable_$name$();\n"
        " private:\n"
        "  const $storage$& _internal_$name$() const;\n"
        "  $storage$* _internal_mutable_$name$();\n"
        " public:\n"
        "  $deprecated$const $type$& $name$(int index) const;\n"
        "  $deprecated$$type$* add_$name$();\n"
        "  $deprecated$const $storage$& $name$() const;\n");
  }

  void GenerateInlineAccessorDefinitions(
      const Formatter& format) const override {
    format.Raw(FieldDefinitionComment(field_));
    // Supplies the size, clear and whole-list accessors, including the `_internal_` ones that the
    // element accessors below call.
    GenerateRepeatedCommonInline(format);
    // The index goes straight to the list, so callers must keep it from 0 to size - 1. `add_` sets
    // the has-bit because it may turn an empty list into a filled one; `mutable_` with an index
    // works on an element that already exists and leaves the bit alone.
    format(
        "inline const $type$& $classname$::$name$(int index) const {\n"
        "  // @@kestc_insertion_point(field_get:$full_name$)\n"
        "  return _internal_$name$().Get(index);\n"
        "}\n"
        "inline $type$* $classname$::mutable_$name$(int index) {\n"
        "  // @@kestc_insertion_point(field_mutable:$full_name$)\n"
        "  return _internal_mutable_$name$()->Mutable(index);\n"
        "}\n"
        "inline $type$* $classname$::add_$name$() {\n"
        "  $set_hasbit$\n"
        "  $type$* value = _internal_mutable_$name$()->Add();\n"
        "  // @@kestc_insertion_point(field_add:$full_name$)\n"
        "  return value;\n"
        "}\n");
  }

  void GenerateClearingCode(const Formatter& format) const override {
    // Empties the list in place; the has-bit isn't touched by this text.
    format("  $field_$.Clear();");
  }
  void GenerateSerializeCode(const Formatter& format) const override {
    // Elements are written in list order, each with its own tag. The value expression is short
    // here, so a space serves where the singular form breaks the line.
    format(absl::StrCat(
        "  for (const auto& element : _internal_$name$()) {\n",
        WriteValue(field_, "element", "element.GetCachedSize()", " "),
        "\n  }"));
  }
  void GenerateByteSize(const Formatter& format) const override {
    // Tags are multiplied out once and the loop adds the bodies. Three elements of 5 bytes under
    // field number 1 give 3 * 1 + 3 * (1 + 5) = 21; as groups they give 3 * 2 + 3 * 5 = 21.
    format(
        absl::StrCat("  total_size += $tag_size$u * _internal_$name$_size();\n"
                     "  for (const auto& element : _internal_$name$()) {\n"
                     "    total_size += ",
                     BodySize(field_, "element"), ";\n  }"));
  }
  void GenerateMergingCode(const Formatter& format) const override {
    // Source elements are added to the target's list and not merged one by one with those already
    // there. An empty source changes neither the list nor the has-bit.
    format(
        "  if (!from.$field_$.empty()) {\n"
        "    _this->_internal_mutable_$name$()->MergeFrom(from._internal_$name$"
        "());\n"
        "    _this->$set_hasbit$\n"
        "  }");
  }
  void GenerateSwappingCode(const Formatter& format) const override {
    // Swaps the lists as a whole, without copying elements through the public accessors.
    format("  $field_$.InternalSwap(&other->$field_$);");
  }
  void GenerateSpaceUsed(const Formatter& format) const override {
    // Counts the elements and then the pointer array behind them. The array is measured by
    // capacity, since reserved slots take memory too: 3 elements with room for 8 add 8 pointers,
    // or 64 bytes where a pointer has 8.
    format(
        "  for (const auto& element : msg.$name$()) {\n"
        "    total += SubmessageSpaceUsed(element);\n"
        "  }\n"
        "  total += static_cast<::size_t>(msg.$name$().Capacity()) * "
        "sizeof(void*);");
  }
  std::string TypeCardText() const override {
    // Shares the message flags with the singular form, so the two cards differ in cardinality
    // alone.
    return absl::StrCat(CardinalityText(*this), MessageCard(field_));
  }
  bool NeedsAux() const override { return true; }
  // One entry serves the whole list, as its elements share one type.
  void GenerateAuxEntry(const Formatter& format) const override {
    PrintDefaultInstanceAux(format, field_);
  }
};

}  // namespace

// Oneof members come through here as well; the class tells them apart itself when it prints the
// accessors.
std::unique_ptr<FieldGeneratorBase> MakeSingularMessageGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  return std::make_unique<SingularMessage>(field, options, scc);
}
std::unique_ptr<FieldGeneratorBase> MakeRepeatedMessageGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  // Nothing checks here that the field is repeated; choosing the right constructor is up to the
  // caller.
  return std::make_unique<RepeatedMessage>(field, options, scc);
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
