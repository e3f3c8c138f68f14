// Map fields. A full message holds a map in a `MapField` (the map plus the
// repeated view reflection reads), a lite message in a `MapFieldLite`; both
// expose the `Map<K, V>` through NAME() and mutable_NAME().

#include <memory>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/compiler/cpp/field_generators/generators.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

// The C++ type a key or value is held as in the map.
std::string MapCppType(const FieldDescriptor* field) {
  // The result is used twice, as a template argument of the public `Map` and of the storage type,
  // so both name the same C++ type. An enum value keeps its own enum class here and becomes an int
  // at the wire helpers. Numbers and bools take the default branch, where an int32 gives
  // "::int32_t".
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return "std::string";
    case FieldDescriptor::CPPTYPE_ENUM:
      return QualifiedClassName(field->enum_type());
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return QualifiedClassName(field->message_type());
    default:
      return std::string(ScalarCppType(field));
  }
}

// Built from the declared type and not the C++ type, because several encodings can share one C++
// type. A field of type `int32` gives `::_ksi::WireFormatLite::TYPE_INT32`.
std::string WireTypeConstant(const FieldDescriptor* field) {
  return absl::StrCat("::_ksi::WireFormatLite::TYPE_",
                      absl::AsciiStrToUpper(field->type_name()));
}

// The constructor turns the key and value of the entry message into template variables, and the
// Generate methods print code from them. Full and lite maps differ in the storage type and in the
// constant initializer; the accessors, size, merge and serialization text are the same for both.
class MapFieldGenerator : public FieldGeneratorBase {
 public:
  MapFieldGenerator(const FieldDescriptor* field, const Options& options,
                    MessageSCCAnalyzer* scc)
      : FieldGeneratorBase(field, options, scc),
        lite_(GetOptimizeFor(field->file(), options) ==
              FileOptions::LITE_RUNTIME) {
    // A map field is described as a field whose message type is a synthetic entry with a key and a
    // value. The field passed in must therefore be a map, or there is no key or value to read
    // here.
    const Descriptor* entry = field->message_type();
    const FieldDescriptor* key = entry->map_key();
    const FieldDescriptor* value = entry->map_value();
    const std::string k = MapCppType(key);
    const std::string v = MapCppType(value);
    vars_["key_type"] = k;
    vars_["value_type"] = v;
    // With an int32 key and a string value this is `::orvane::kestrium::Map<::int32_t,
    // std::string>`, the type users see in the accessors.
    vars_["map"] = absl::StrCat("::orvane::kestrium::Map<", k, ", ", v, ">");
    // The wire helpers take enums as int.
    const bool enum_value = value->cpp_type() == FieldDescriptor::CPPTYPE_ENUM;
    vars_["funcs"] = absl::StrCat(
        "::_ksi::MapEntryFuncs<", WireTypeConstant(key), ", ", k, ", ",
        WireTypeConstant(value), ", ", enum_value ? "int" : v, ">");
    // Two spellings are needed because the plain loop of the generated serializer walks references
    // and the sorted loop walks pointers. The cast must agree with the `int` given to
    // `MapEntryFuncs` above.
    vars_["wire_value"] =
        enum_value ? "static_cast<int>(entry.second)" : "entry.second";
    vars_["wire_sorted_value"] =
        enum_value ? "static_cast<int>(entry->second)" : "entry->second";
    if (lite_) {
      storage_ = absl::StrCat("::orvane::kestrium::internal::MapFieldLite<", k,
                              ", ", v, ">");
    } else {
      // A full map also carries the entry class and both wire types in its type, while the lite
      // form needs just the key and value types.
      storage_ =
          absl::StrCat("::orvane::kestrium::internal::MapField<",
                       QualifiedClassName(entry), ", ", k, ", ", v, ", ",
                       "::orvane::kestrium::internal::WireFormatLite::TYPE_",
                       absl::AsciiStrToUpper(key->type_name()), ", ",
                       "::orvane::kestrium::internal::WireFormatLite::TYPE_",
                       absl::AsciiStrToUpper(value->type_name()), ">");
    }
    entry_instance_ =
        absl::StrCat("&", QualifiedDefaultInstanceName(entry), "._instance");
  }

  // Grouped with the repeated fields, as a map may hold many entries.
  FieldFamily Family() const override { return FieldFamily::kRepeated; }
  bool UsesArena() const override { return true; }
  std::string StorageType() const override { return storage_; }
  std::string ConstexprInit() const override {
    // The repeated view of a full map starts from the entry's default
    // instance, whose address is a constant.
    if (lite_) return absl::StrCat(member_, "{}");
    return absl::StrCat(member_, "{::_ksi::ConstantInitialized{}, ",
                        entry_instance_, "}");
  }
  // Unlike the constant form, this passes no entry instance: the arena is the sole argument for
  // full and lite storage alike.
  std::string ArenaInit() const override {
    return absl::StrCat(member_, "{arena}");
  }

  void GenerateAccessorDeclarations(const Formatter& format) const override {
    // The printed text switches between private and public and must end in public, since whatever
    // is printed next in the class inherits that access.
    format.Raw(FieldDeclarationComment(field_));
    format(
        "  $deprecated$int $name$_size() const;\n"
        " private:\n"
        "  int _internal_$name$_size() const;\n"
        "\n"
        " public:\n"
        "  $deprecated$void clear_$name$();\n"
        "  $deprecated$const $map$& $name$() const;\n"
        "  $deprecated$$map$* mutable_$name$();\n"
        "\n"
        " private:\n"
        "  const $map$& _internal_$name$() const;\n"
        "  $map$* _internal_mutable_$name$();\n"
        "\n"
        " public:\n");
  }

  void GenerateInlineAccessorDefinitions(
      const Formatter& format) const override {
    // The printed `mutable_` accessor sets the has-bit before handing out the map, even if the
    // caller then adds nothing. A set bit therefore doesn't prove that there are entries, which is
    // why the serialize and merge code test for emptiness instead.
    format.Raw(FieldDefinitionComment(field_));
    format(
        "inline int $classname$::_internal_$name$_size() const {\n"
        "  return static_cast<int>(_internal_$name$().size());\n"
        "}\n"
        "inline int $classname$::$name$_size() const {\n"
        "  return _internal_$name$_size();\n"
        "}\n"
        "inline void $classname$::clear_$name$() {\n"
        "  $field_$.Clear();\n"
        "  $clear_hasbit$\n"
        "}\n"
        "inline const $map$& $classname$::_internal_$name$() const {\n"
        "  return $field_$.GetMap();\n"
        "}\n"
        "inline const $map$& $classname$::$name$() const {\n"
        "  // @@kestc_insertion_point(field_map:$full_name$)\n"
        "  return _internal_$name$();\n"
        "}\n"
        "inline $map$* $classname$::_internal_mutable_$name$() {\n"
        "  return $field_$.MutableMap();\n"
        "}\n"
        "inline $map$* $classname$::mutable_$name$() {\n"
        "  $set_hasbit$\n"
        "  // @@kestc_insertion_point(field_mutable_map:$full_name$)\n"
        "  return _internal_mutable_$name$();\n"
        "}");
  }

  void GenerateClearingCode(const Formatter& format) const override {
    format("  $field_$.Clear();");
  }

  // Entries in the map's order, or by ascending key when the stream asks
  // for a deterministic encoding.
  void GenerateSerializeCode(const Formatter& format) const override {
    // Sorting is skipped for a single entry, which has one possible order. Otherwise pointers are
    // sorted, so no entry is copied and the map itself is left alone. Keys are unique in a map, so
    // comparing keys alone settles the order: keys 3, 1, 2 are written as 1, 2, 3. Both loops must
    // write the same bytes for an entry.
    format(
        "  if (!_internal_$name$().empty()) {\n"
        "    using Funcs = $funcs$;\n"
        "    const auto& field = _internal_$name$();\n"
        "    if (stream->IsSerializationDeterministic() && field.size() > 1) "
        "{\n"
        "      std::vector<const $map$::value_type*> sorted;\n"
        "      sorted.reserve(field.size());\n"
        "      for (const auto& entry : field) sorted.push_back(&entry);\n"
        "      std::sort(sorted.begin(), sorted.end(),\n"
        "                [](const $map$::value_type* a,\n"
        "                   const $map$::value_type* b) {\n"
        "                  return a->first < b->first;\n"
        "                });\n"
        "      for (const auto* entry : sorted) {\n"
        "        target = Funcs::InternalSerialize($number$, entry->first,\n"
        "                                          $wire_sorted_value$, "
        "target, stream);\n"
        "      }\n"
        "    } else {\n"
        "      for (const auto& entry : field) {\n"
        "        target = Funcs::InternalSerialize($number$, entry.first,\n"
        "                                          $wire_value$, target, "
        "stream);\n"
        "      }\n"
        "    }\n"
        "  }");
  }
  void GenerateByteSize(const Formatter& format) const override {
    // Tags are counted once per entry up front, then the loop adds each length prefix and payload.
    // Two entries of 5 payload bytes with a 1-byte tag give 2 * 1 + 2 * (1 + 5) = 14. The helper
    // and value expression must match those of the serializer, or the computed size would differ
    // from the bytes written.
    format(
        "  total_size += $tag_size$u * static_cast<::size_t>(\n"
        "      _internal_$name$_size());\n"
        "  for (const auto& entry : _internal_$name$()) {\n"
        "    total_size += ::_ksi::WireFormatLite::LengthDelimitedSize(\n"
        "        $funcs$::ByteSizeLong(entry.first, $wire_value$));\n"
        "  }");
  }
  void GenerateMergingCode(const Formatter& format) const override {
    // An empty source is skipped whole, so merging it can't set the target's has-bit.
    format(
        "  if (!from._internal_$name$().empty()) {\n"
        "    _this->$field_$.MergeFrom(from.$field_$);\n"
        "    _this->$set_hasbit$\n"
        "  }");
  }
  void GenerateSwappingCode(const Formatter& format) const override {
    // Exchanges the map contents alone; this statement doesn't touch the has-bits.
    format("  $field_$.InternalSwap(&other->$field_$);");
  }
  void GenerateSpaceUsed(const Formatter& format) const override {
    // The map object is a direct member of the message, so its own size is left out and just the
    // memory it holds elsewhere is added.
    format(
        "  total += ::_ksi::MapAccess::Untyped(msg.$name$())\n"
        "               .SpaceUsedExcludingSelfLong();");
  }
  std::string TypeCardText() const override {
    // The cardinality is fixed here and not taken from `CardinalityText`, so a has-bit doesn't
    // change the card.
    return "::_fl::kFcRepeated | ::_fl::kMap";
  }

 private:
  const bool lite_;
  // Both strings are built once in the constructor, where the descriptors of the key, value and
  // entry are at hand.
  std::string storage_;
  std::string entry_instance_;
};

}  // namespace

std::unique_ptr<FieldGeneratorBase> MakeMapGenerator(
    const FieldDescriptor* field, const Options& options,
    MessageSCCAnalyzer* scc) {
  // The constructor reads the entry's key and value at once, so the caller must already know that
  // the field is a map.
  return std::make_unique<MapFieldGenerator>(field, options, scc);
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
