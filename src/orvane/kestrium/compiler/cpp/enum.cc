/*
 * Prints the C++ text for one schema enum in three passes that must agree: the type and helper
 * declarations for the header, aliases and forwarders for an enclosing class, and tables and
 * function bodies for the source. The names they build on are computed once, at construction, and
 * shared choices come from the same predicates, so what one pass declares another defines or
 * forwards to. The class aliases refer to the namespace-scope names, so the definition has to come
 * earlier in the generated header. The generated lookups use two tables, one sorted by number and
 * one in declaration order.
 */
#include "orvane/kestrium/compiler/cpp/enum.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/generated_message_tctable_gen.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

EnumGenerator::EnumGenerator(const EnumDescriptor* descriptor,
                             const Options& options)
    : descriptor_(descriptor),
      options_(options),
      classname_(ClassName(descriptor)),
      prefix_(EnumValuePrefix(descriptor)) {}

namespace {

// Starts from the first value, so the enum must have at least one. Numbers may be negative and in
// any order: 3, -1, 2 gives -1.
int32_t MinValue(const EnumDescriptor* e) {
  int32_t v = e->value(0)->number();
  for (int i = 1; i < e->value_count(); ++i)
    v = std::min(v, e->value(i)->number());
  return v;
}

// The same scan for the largest number, with the same need for a first value: 3, -1, 2 gives 3.
int32_t MaxValue(const EnumDescriptor* e) {
  int32_t v = e->value(0)->number();
  for (int i = 1; i < e->value_count(); ++i)
    v = std::max(v, e->value(i)->number());
  return v;
}

}  // namespace

// Asked by all three Generate methods, so a lite file gets no declaration, no forwarder and no
// body for the descriptor function. Testing it in only one of them would leave a call to something
// undeclared or undefined.
bool EnumGenerator::HasDescriptor() const {
  return GetOptimizeFor(descriptor_->file(), options_) !=
         FileOptions::LITE_RUNTIME;
}

// Decides the return type in the declaration, the class forwarder and the definition alike, and
// also which of the two function bodies is printed.
bool EnumGenerator::NameReturnsView() const {
  return internal::InternalFeatureHelper::GetFeatures(*descriptor_)
      .GetExtension(ks::cpp)
      .enum_name_uses_string_view();
}

// The generated constant is the expression max + 1. A largest value of 5 gives 6, while INT32_MAX
// + 1 would overflow in a constant expression and the generated header would not compile.
bool EnumGenerator::HasArraySize() const {
  return MaxValue(descriptor_) < INT32_MAX;
}

// The enum is printed first because the bounds are cast to it and the helper signatures take it as
// a parameter type.
void EnumGenerator::GenerateDefinition(io::Printer* printer) const {
  Formatter format(printer, CommonVars(options_));
  format.Set("classname", classname_);
  format.Set("prefix", prefix_);
  format.Set("short_name", descriptor_->name());
  format.Set("export", ExportMacroName(descriptor_->file()));
  format.Set("min", Int32ToCpp(MinValue(descriptor_)));
  format.Set("max", Int32ToCpp(MaxValue(descriptor_)));
  format.Set("name_type",
             NameReturnsView() ? "::absl::string_view" : "const std::string&");
  format("enum $classname$ : int {");
  // Values keep their declaration order, and repeated numbers are printed too, since C++ lets
  // several enumerators share one number.
  for (int i = 0; i < descriptor_->value_count(); ++i) {
    const EnumValueDescriptor* v = descriptor_->value(i);
    format.Raw(absl::StrCat("  ", PrefixedEnumValueName(v), " = ",
                            Int32ToCpp(v->number()), ","));
  }
  // For a closed enum the list simply ends after its last value; the comma left there is legal in
  // a C++ enumerator list.
  if (!descriptor_->is_closed()) {
    format(
        "  $classname$_$prefix$INT_MIN_SENTINEL_DO_NOT_USE_ =\n"
        "      std::numeric_limits<::int32_t>::min(),\n"
        "  $classname$_$prefix$INT_MAX_SENTINEL_DO_NOT_USE_ =\n"
        "      std::numeric_limits<::int32_t>::max(),");
  }
  // The validation data is declared here, not kept local to the source, because the extension
  // generator names it in the type traits of extensions whose enum is treated as closed.
  format(
      "};\n"
      "\n"
      "$export$ extern const ::uint32_t $classname$_internal_data_[];\n"
      "inline constexpr $classname$ $prefix$$short_name$_MIN =\n"
      "    static_cast<$classname$>($min$);\n"
      "inline constexpr $classname$ $prefix$$short_name$_MAX =\n"
      "    static_cast<$classname$>($max$);");
  if (HasArraySize()) {
    format("inline constexpr int $prefix$$short_name$_ARRAYSIZE = $max$ + 1;");
  }
  int32_t first, last;
  // The call fills first and last, which are used only when it returns true; two comparisons then
  // decide validity and the body can be inline. GenerateMethods repeats the call and prints a body
  // in the opposite case, so changing one side alone yields a duplicate or a missing definition.
  if (internal::GetEnumValidationRange(descriptor_, first, last)) {
    format.Set("first", Int32ToCpp(first));
    format.Set("last", Int32ToCpp(last));
    format(
        "inline bool $classname$_IsValid(int value) {\n"
        "  return $first$ <= value && value <= $last$;\n"
        "}");
  } else {
    format("$export$ bool $classname$_IsValid(int value);");
  }
  if (HasDescriptor()) {
    format(
        "// The enum's descriptor in the generated pool (built on first use).\n"
        "$export$ const ::orvane::kestrium::EnumDescriptor* "
        "$classname$_descriptor();");
  }
  format(
      "// The name of `value`; the empty string for a number that is not a "
      "value.\n"
      "$export$ $name_type$ $classname$_Name($classname$ value);\n"
      "// The value named `name`; false (leaving `*value` alone) for any other "
      "text.\n"
      "$export$ bool $classname$_Parse(::absl::string_view name, $classname$* "
      "value);\n");
}

// Everything printed here stands for something GenerateDefinition printed at namespace scope. With
// class name Outer_Kind, short name Kind and prefix Outer_Kind_, the class gets Kind as an alias
// of Outer_Kind and Kind_MIN set from Outer_Kind_Kind_MIN.
void EnumGenerator::GenerateSymbolImports(io::Printer* printer) const {
  Formatter format(printer, CommonVars(options_));
  format.Set("classname", classname_);
  format.Set("prefix", prefix_);
  format.Set("short_name", descriptor_->name());
  format.Set("name_type",
             NameReturnsView() ? "::absl::string_view" : "const std::string&");
  format("  using $short_name$ = $classname$;");
  for (int i = 0; i < descriptor_->value_count(); ++i) {
    const EnumValueDescriptor* v = descriptor_->value(i);
    // The constant has the unprefixed name, and its initializer is the prefixed enumerator, so
    // both spellings denote the same value.
    format.Raw(absl::StrCat("  static constexpr ", descriptor_->name(), " ",
                            EnumValueName(v), " = ", PrefixedEnumValueName(v),
                            ";"));
  }
  format(
      "  static inline bool $short_name$_IsValid(int value) {\n"
      "    return $classname$_IsValid(value);\n"
      "  }\n"
      "  static constexpr $short_name$ $short_name$_MIN = "
      "$prefix$$short_name$_MIN;\n"
      "  static constexpr $short_name$ $short_name$_MAX = "
      "$prefix$$short_name$_MAX;");
  // Guarded like the namespace-scope constant, which is missing when the largest value is
  // INT32_MAX.
  if (HasArraySize()) {
    format(
        "  static constexpr int $short_name$_ARRAYSIZE = "
        "$prefix$$short_name$_ARRAYSIZE;");
  }
  if (HasDescriptor()) {
    format(
        "  static inline const ::orvane::kestrium::EnumDescriptor* "
        "$short_name$_descriptor() {\n"
        "    return $classname$_descriptor();\n"
        "  }");
  }
  format(
      "  static inline $name_type$ $short_name$_Name($short_name$ "
      "value) {\n"
      "    return $classname$_Name(value);\n"
      "  }\n"
      "  static inline bool $short_name$_Parse(::absl::string_view name, "
      "$short_name$* value) {\n"
      "    return $classname$_Parse(name, value);\n"
      "  }\n");
}

// The index must match the enum's slot in the file-level descriptor array, because the generated
// descriptor function returns that slot without checking it.
void EnumGenerator::GenerateMethods(io::Printer* printer,
                                    int index_in_file) const {
  const FileDescriptor* file = descriptor_->file();
  Formatter format(printer, CommonVars(options_));
  format.Set("classname", classname_);
  format.Set("full_name", descriptor_->full_name());
  format.Set("desc_table", DescriptorTableName(file));
  format.Set("enum_array", absl::StrCat("file_level_enum_descriptors_",
                                        IdentifierForm(file->name())));
  format.Set("index", index_in_file);
  format.Set("count", descriptor_->value_count());

  // Collects each number once, since aliases repeat numbers: insert reports true only the first
  // time. Values 2, 0, 2 become 2, 0 and, after the sort, 0, 2, which is what the validation data
  // is built from.
  std::vector<int32_t> sorted;
  absl::flat_hash_set<int32_t> seen;
  for (int i = 0; i < descriptor_->value_count(); ++i) {
    if (seen.insert(descriptor_->value(i)->number()).second) {
      sorted.push_back(descriptor_->value(i)->number());
    }
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> words;
  for (uint32_t w : internal::GenerateEnumData(sorted)) {
    words.push_back(absl::StrCat(w, "u"));
  }
  format(
      "KESTRIUM_CONSTINIT const ::uint32_t $classname$_internal_data_[] = {");
  format.Raw(absl::StrCat("    ", absl::StrJoin(words, ", "), "};"));
  int32_t first, last;
  // The exact opposite of the test in GenerateDefinition, so the function has one body, either
  // inline there or here over the data just printed.
  if (!internal::GetEnumValidationRange(descriptor_, first, last)) {
    format(
        "bool $classname$_IsValid(int value) {\n"
        "  return ::_ksi::ValidateEnum(value, $classname$_internal_data_);\n"
        "}");
  }
  if (HasDescriptor()) {
    // The assignment call comes before the array read because it is what fills the file's
    // descriptor array on first use.
    format(
        "const ::_ks::EnumDescriptor* $classname$_descriptor() {\n"
        "  ::_ksi::AssignDescriptors(&$desc_table$);\n"
        "  return $enum_array$[$index$];\n"
        "}");
  }
  // Names by number for _Name (the first value of each number); by
  // declaration for _Parse.
  std::vector<const EnumValueDescriptor*> by_number;
  for (int i = 0; i < descriptor_->value_count(); ++i) {
    by_number.push_back(descriptor_->value(i));
  }
  // The sort must be stable: values with equal numbers stay in declaration order, so the first
  // declared one leads its group and is the one kept below.
  std::stable_sort(
      by_number.begin(), by_number.end(),
      [](const EnumValueDescriptor* a, const EnumValueDescriptor* b) {
        return a->number() < b->number();
      });
  format(
      "namespace {\n"
      "// (number, index into the names) of $full_name$, by number.\n"
      "constexpr struct {\n"
      "  int number;\n"
      "  int name;\n"
      "} k$classname$ByNumber[] = {");
  // Drops the later aliases of a number. For ZERO = 0, ONE = 1, UNO = 1, NEG = -1 the rows are
  // {-1, 3}, {0, 0}, {1, 1}, so looking up the name of 1 gives ONE.
  absl::flat_hash_set<int32_t> printed;
  for (const EnumValueDescriptor* v : by_number) {
    if (!printed.insert(v->number()).second) continue;
    format.Raw(
        absl::StrCat("    {", Int32ToCpp(v->number()), ", ", v->index(), "},"));
  }
  format(
      "};\n"
      "// The names of $full_name$, in declaration order, and their numbers.\n"
      "constexpr struct {\n"
      "  ::absl::string_view name;\n"
      "  int number;\n"
      "} k$classname$Names[] = {");
  // Aliases stay in this table, so row i is value i and the indexes stored in the table above
  // point at the right name. Skipping a row here would shift the names after it.
  for (int i = 0; i < descriptor_->value_count(); ++i) {
    const EnumValueDescriptor* v = descriptor_->value(i);
    format.Raw(absl::StrCat("    {\"", v->name(), "\", ",
                            Int32ToCpp(v->number()), "},"));
  }
  format(
      "};\n"
      "}  // namespace\n");
  // Both bodies search the number table with std::lower_bound, which relies on its ascending
  // order, then compare the number found, because lower_bound may stop at the next larger one. The
  // view variant returns a view of a string literal and allocates nothing.
  if (NameReturnsView()) {
    format(
        "::absl::string_view $classname$_Name($classname$ value) {\n"
        "  const auto* begin = std::begin(k$classname$ByNumber);\n"
        "  const auto* end = std::end(k$classname$ByNumber);\n"
        "  const auto* it = std::lower_bound(\n"
        "      begin, end, static_cast<int>(value),\n"
        "      [](const auto& entry, int n) { return entry.number < n; });\n"
        "  if (it == end || it->number != static_cast<int>(value)) return {};\n"
        "  return k$classname$Names[it->name].name;\n"
        "}");
  } else {
    // A reference needs real strings to refer to, so the first call copies all the names into an
    // array indexed by declaration, like the names table. The array is never freed, which keeps
    // returned references valid during process shutdown.
    format(
        "const std::string& $classname$_Name($classname$ value) {\n"
        "  // Built once and kept for the life of the process.\n"
        "  static const std::string* const kStrings = [] {\n"
        "    auto* strings = new std::string[$count$];\n"
        "    for (int i = 0; i < $count$; ++i) {\n"
        "      strings[i] = std::string(k$classname$Names[i].name);\n"
        "    }\n"
        "    return strings;\n"
        "  }();\n"
        "  const auto* begin = std::begin(k$classname$ByNumber);\n"
        "  const auto* end = std::end(k$classname$ByNumber);\n"
        "  const auto* it = std::lower_bound(\n"
        "      begin, end, static_cast<int>(value),\n"
        "      [](const auto& entry, int n) { return entry.number < n; });\n"
        "  if (it == end || it->number != static_cast<int>(value)) {\n"
        "    return ::_ksi::GetEmptyString();\n"
        "  }\n"
        "  return kStrings[it->name];\n"
        "}");
  }
  // A linear scan with exact, case-sensitive comparison. Aliases match as well: in the example
  // above both ONE and UNO parse to 1.
  format(
      "bool $classname$_Parse(::absl::string_view name, $classname$* value) {\n"
      "  for (const auto& entry : k$classname$Names) {\n"
      "    if (entry.name == name) {\n"
      "      *value = static_cast<$classname$>(entry.number);\n"
      "      return true;\n"
      "    }\n"
      "  }\n"
      "  return false;\n"
      "}\n");
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
