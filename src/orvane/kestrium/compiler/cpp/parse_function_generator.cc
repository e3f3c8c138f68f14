/*
 * Turns the parse-table description that `TailCallTableInfo` computes for one message into the C++
 * source text of its constant `_table_`. Per-field options are built first, in field-number order,
 * and the constructor feeds them to `info_` once; the printing methods then read that same result,
 * so sizes, indices and entries agree. The declaration and the definition share `TableArgs`, which
 * keeps their template arguments identical. The definition prints a header and then five arrays in
 * a fixed order, because the generated initializer is positional. `Validate` has to be called by
 * the owner before printing, since no printing method checks the table limits itself.
 */
#include "orvane/kestrium/compiler/cpp/parse_function_generator.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

namespace {

using internal::TailCallTableInfo;
using internal::TcParseFunction;
using FastFieldInfo = TailCallTableInfo::FastFieldInfo;

// Every field weighs the same in generated tables: no profile is used.
constexpr float kPresenceWeight = 0.5f;

// Descriptor order is declaration order, so fields declared with numbers 5, 1, 3 come back as 1,
// 3, 5. Numbers are unique within a message, so the unstable sort still gives one fixed result and
// the output is reproducible.
std::vector<const FieldDescriptor*> FieldsByNumber(
    const Descriptor* descriptor) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<size_t>(descriptor->field_count()));
  for (int i = 0; i < descriptor->field_count(); ++i) {
    fields.push_back(descriptor->field(i));
  }
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  return fields;
}

// An int32 as C++ text; the smallest value has no literal of its own.
std::string Int32Text(int32_t value) {
  // The text has no outer parentheses: it fits between the commas of an initializer, as `AuxEntry`
  // uses it, but not inside a larger expression.
  if (value == INT32_MIN) return "-2147483647 - 1";
  return absl::StrCat(value);
}

// A string literal of `bytes`: letters, digits and a few safe marks as they
// are, everything else (quotes, backslashes, '?', '$', control bytes) as a
// three-digit octal escape, so no escape can swallow a following digit and
// no trigraph can form.
std::string CharLiteral(const uint8_t* bytes, size_t size) {
  std::string out = "\"";
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = bytes[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      // Two bits, then three, then three, highest first: '$' is 36, giving the digits 0, 4, 4 and
      // the text \044. Escaping '$' matters because the literal passes through `Print`, which
      // reads '$' as the start of a variable.
      out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
      out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (c & 7)));
    }
  }
  out.push_back('"');
  return out;
}

std::string FunctionText(TcParseFunction func) {
  const absl::string_view name = internal::TcParseFunctionName(func);
  // A function without a name would yield generated code that does not compile, so generation
  // stops here instead.
  KESTRIUM_CHECK(!name.empty()) << "parse function " << static_cast<int>(func);
  return absl::StrCat("::_ksi::TcParser::", name);
}

// Call this only for map fields, since it reads the value field of the entry type. True means that
// parsed values must be checked against the enum's declared numbers.
bool MapValueIsClosedEnum(const FieldDescriptor* map_field) {
  const FieldDescriptor* value = map_field->message_type()->map_value();
  return value->type() == FieldDescriptor::TYPE_ENUM &&
         !::orvane::kestrium::internal::cpp::HasPreservingUnknownEnumSemantics(value);
}

}  // namespace

// ============================================================================
// Field options

std::vector<TailCallTableInfo::FieldOptions> GeneratedTableFieldOptions(
    const Descriptor* descriptor, const std::vector<int>& has_bit_indices,
    const ParseTableNames& names) {
  // The result is in field-number order while `has_bit_indices` is indexed by declaration order,
  // hence the lookup through `field->index()`. With b = 2 declared before a = 1 and has-bits {0,
  // 1}, the first option is a with has-bit 1 and the second is b with has-bit 0.
  std::vector<TailCallTableInfo::FieldOptions> out;
  for (const FieldDescriptor* field : FieldsByNumber(descriptor)) {
    const size_t index = static_cast<size_t>(field->index());
    const bool weak =
        names.is_implicit_weak != nullptr && names.is_implicit_weak(field);
    TailCallTableInfo::FieldOptions options = {};
    options.field = field;
    // A vector that is too short means no has-bit for the fields beyond its end, so an empty
    // vector describes a message without has-bits.
    options.hasbit_idx =
        index < has_bit_indices.size() ? has_bit_indices[index] : -1;
    if (options.hasbit_idx < 0) options.hasbit_idx = -1;
    options.presence_weight = kPresenceWeight;
    options.lazy_opt = 0;
    options.string_inlined = false;
    options.implicit_weak = weak;
    // A direct table entry names the sub-message's class in the output, whereas an implicitly weak
    // field goes through the weak default pointer, so the two exclude each other.
    options.direct_table = !weak;
    options.split = false;
    options.inlined_string_index = 0;
    // The callback is optional, and it is never asked about repeated fields.
    options.micro_string = !field->is_repeated() &&
                           names.is_micro_string != nullptr &&
                           names.is_micro_string(field);
    out.push_back(options);
  }
  return out;
}

// Builds a trial table to learn which fields get a fast slot of their own, so it needs no has-bit
// indices from the caller. Has-bits are numbered provisionally in field-number order; the indices
// are used for this table alone and are not returned.
absl::flat_hash_set<const FieldDescriptor*> FieldsWithFastSlots(
    const Descriptor* descriptor, bool lite, const ParseTableNames& names) {
  std::vector<int> has_bits(static_cast<size_t>(descriptor->field_count()), -1);
  int next = 0;
  for (const FieldDescriptor* field : FieldsByNumber(descriptor)) {
    if (::orvane::kestrium::internal::cpp::HasHasbitWithoutProfile(field)) {
      // Stored by declaration index, counted by field number: if number 1 has index 2, number 4
      // index 0 and number 7 index 1, and only 1 and 7 have has-bits, the vector becomes {-1, 1,
      // 0}.
      has_bits[static_cast<size_t>(field->index())] = next++;
    }
  }
  const TailCallTableInfo info(
      descriptor, {/*lite_runtime=*/lite, /*for_codegen=*/true},
      GeneratedTableFieldOptions(descriptor, has_bits, names));
  absl::flat_hash_set<const FieldDescriptor*> out;
  for (const FastFieldInfo& slot : info.fast_entries) {
    // Empty slots and slots for non-field handlers carry no field of their own, so they are passed
    // over.
    if (slot.kind == FastFieldInfo::Kind::kField) out.insert(slot.field.field);
  }
  return out;
}

// ============================================================================
// ParseFunctionGenerator

ParseFunctionGenerator::ParseFunctionGenerator(const Descriptor* descriptor,
                                               bool lite,
                                               std::vector<int> has_bit_indices,
                                               ParseTableNames names)
    : descriptor_(descriptor),
      lite_(lite),
      has_bit_indices_(std::move(has_bit_indices)),
      names_(std::move(names)),
      has_has_bits_(std::any_of(has_bit_indices_.begin(),
                                has_bit_indices_.end(),
                                [](int i) { return i >= 0; })),
      info_(descriptor, {/*lite_runtime=*/lite, /*for_codegen=*/true},
            GeneratedTableFieldOptions(descriptor, has_bit_indices_,
                                       names_)) {}

// `error` is written only on failure and must then be non-null.
bool ParseFunctionGenerator::Validate(std::string* error) const {
  if (!info_.exceeds_table_limits) return true;
  *error = absl::StrCat(
      "Message ", descriptor_->full_name(), " has ",
      info_.field_entries.size(), " field entries and ",
      info_.aux_entries.size(),
      " aux entries, more than a parse table can index (at most 65535 of "
      "each, and of the lookup entries for field numbers above 32).");
  return false;
}

// The order here is the parameter order of `TcParseTable`. Names of 24 bytes give a size of 25,
// while no names give 0, which matches the empty initializer printed by `GenerateFieldNames`.
std::string ParseFunctionGenerator::TableArgs() const {
  // A string literal initialises the name array, so it needs room for the
  // terminating zero.
  const size_t name_size =
      info_.field_name_data.empty() ? 0 : info_.field_name_data.size() + 1;
  return absl::StrCat(info_.table_size_log2, ", ", info_.field_entries.size(),
                      ", ", info_.aux_entries.size(), ", ", name_size, ", ",
                      info_.lookup.size16());
}

void ParseFunctionGenerator::GenerateDeclaration(io::Printer* printer) const {
  printer->Print(absl::StrCat(
      "static const ::orvane::kestrium::internal::TcParseTable<", TableArgs(),
      ">\n    _table_;\n"));
}

// The offset is left as a macro call for the C++ compiler to evaluate, so the generator needs the
// member's name but not the layout of the class.
std::string ParseFunctionGenerator::FieldOffset(
    const FieldDescriptor* field) const {
  return absl::StrCat("KESTRIUM_FIELD_OFFSET(", names_.class_name, ", ",
                      names_.field_member(field), ")");
}

std::string ParseFunctionGenerator::FieldComment(
    const FieldDescriptor* field) const {
  return absl::StrCat("// ", field->name(), " = ", field->number());
}

std::string ParseFunctionGenerator::HasIndex(
    const TailCallTableInfo::FieldEntryInfo& entry) const {
  // This test comes first because members of a real oneof record presence in the case word, not in
  // a has-bit. Synthetic oneofs are not real ones, so their fields go on to the has-bit cases.
  if (const OneofDescriptor* oneof = entry.field->real_containing_oneof()) {
    return absl::StrCat("KESTRIUM_FIELD_OFFSET(", names_.class_name, ", ",
                        names_.oneof_case_member, "[", oneof->index(), "])");
  }
  // A message without has-bits leaves the index 0; cards without a has-bit
  // never read it.
  if (!has_has_bits_) return "0";
  if (entry.hasbit_idx < 0) return "-1";
  // The index counts bits from the start of the object: with the has-bits at byte 16, has-bit 3
  // becomes 8 * 16 + 3 = 131.
  return absl::StrCat("8 * KESTRIUM_FIELD_OFFSET(", names_.class_name, ", ",
                      names_.has_bits_member, ") + ", entry.hasbit_idx);
}

// Gives one braced initializer for each aux entry. Even a kind with nothing to say returns "{}",
// because fields refer to aux entries by position and a skipped one would shift all that follow.
std::string ParseFunctionGenerator::AuxEntry(
    const TailCallTableInfo::AuxEntry& aux) const {
  switch (aux.kind) {
    case TailCallTableInfo::kAuxNothing:
      return "{}";
    case TailCallTableInfo::kAuxDefaultInstance:
      return absl::StrCat(
          "{::_ksi::FieldAuxDefaultMessage{}, ",
          names_.default_instance_address(aux.field->message_type()), "}");
    case TailCallTableInfo::kAuxTable:
      return absl::StrCat(
          "{::_ksi::TcParser::GetTable<",
          names_.qualified_class_name(aux.field->message_type()), ">()}");
    case TailCallTableInfo::kAuxWeakDefault:
      // This callback may be left null as long as no field is implicitly weak; the check names the
      // field instead of calling a null function.
      KESTRIUM_CHECK(names_.weak_default_instance_pointer != nullptr)
          << aux.field->full_name()
          << " is implicitly weak, but no weak default pointer is named";
      return absl::StrCat(
          "{", names_.weak_default_instance_pointer(aux.field->message_type()),
          "}");
    case TailCallTableInfo::kAuxVerifyFn:
    case TailCallTableInfo::kAuxSelfVerifyFn:
      // This runtime verifies nothing ahead of parsing: no function.
      return "{}";
    case TailCallTableInfo::kAuxEnumRange:
      // A range from the smallest int32 to 5 prints as {-2147483647 - 1, 5}.
      return absl::StrCat("{", Int32Text(aux.enum_first), ", ",
                          Int32Text(aux.enum_last), "}");
    case TailCallTableInfo::kAuxEnumData:
      return absl::StrCat("{::_ksi::FieldAuxEnumData{}, ",
                          names_.enum_data(aux.field->enum_type()), "}");
    case TailCallTableInfo::kAuxNumber:
      return absl::StrCat("{::_ksi::FieldAuxNumber{}, ", aux.number, "u}");
    case TailCallTableInfo::kAuxMapInfo: {
      const Descriptor* entry = aux.field->message_type();
      const bool utf8 =
          ::orvane::kestrium::internal::cpp::GetUtf8CheckMode(aux.field, lite_) ==
          internal::kUtf8Strict;
      // Key type, value type, supported, lite map, fail on UTF-8, log UTF-8,
      // validated enum value, reserved, node info. Full classes keep maps in
      // a `MapField` wrapped for reflection, lite ones in a `MapFieldLite`.
      return absl::StrCat("{::_ksi::MapAuxInfo{", entry->map_key()->type(),
                          ", ", entry->map_value()->type(), ", 1, ",
                          lite_ ? 1 : 0, ", ", utf8 ? 1 : 0, ", 0, ",
                          MapValueIsClosedEnum(aux.field) ? 1 : 0,
                          ", 0, 0}}");
    }
    case TailCallTableInfo::kAuxDonatedOffset:
    case TailCallTableInfo::kAuxSplitOffset:
    case TailCallTableInfo::kAuxSplitSize:
      break;
  }
  // Generated tables have neither inlined strings nor split parts.
  KESTRIUM_LOG(FATAL) << "aux entry kind " << static_cast<int>(aux.kind)
                      << " in the table of " << descriptor_->full_name();
  // Not reached after the fatal log; it gives every path a return value.
  return {};
}

void ParseFunctionGenerator::GenerateDefinition(io::Printer* printer) const {
  const std::string& cls = names_.class_name;
  // The options went in by rising number, so the last entry is taken as the highest; changing the
  // order of `FieldsByNumber` would break this header value.
  const std::string max_number =
      info_.field_entries.empty()
          ? "0"
          : absl::StrCat(info_.field_entries.back().field->number());
  // The mask printed below relies on a non-zero power of two. Eight slots give (8 - 1) << 3 = 56,
  // and a single slot gives 0, which sends every tag to slot 0. The shift skips the three
  // wire-type bits of the tag.
  const size_t fast_count = info_.fast_entries.size();
  // The name data is found right after the aux entries: without any, the
  // aux offset points at the names.
  const std::string aux_offset =
      info_.aux_entries.empty()
          ? "offsetof(decltype(_table_), field_names),  // no aux entries"
          : "offsetof(decltype(_table_), aux_entries),";
  // Header values are positional, so their order must follow the runtime's header struct.
  // `aux_offset` may end in a line comment, so nothing but the newline can follow it.
  printer->Print(absl::StrCat(
      "KESTRIUM_CONSTINIT const ::_ksi::TcParseTable<", TableArgs(), ">\n",
      "    ", cls, "::_table_ = {\n",
      "  {\n",
      "    ",
      has_has_bits_ ? absl::StrCat("KESTRIUM_FIELD_OFFSET(", cls, ", ",
                                   names_.has_bits_member, "),")
                    : "0,",
      "  // has-bits offset\n",
      "    ",
      descriptor_->extension_range_count() > 0
          ? absl::StrCat("KESTRIUM_FIELD_OFFSET(", cls, ", ",
                         names_.extensions_member, "),")
          : "0,",
      "  // extension offset\n",
      "    ", max_number, ", ", (fast_count - 1) << 3,
      ",  // max field number, fast index mask\n",
      "    offsetof(decltype(_table_), field_lookup_table),\n",
      "    ", info_.lookup.skipmap32, "u,  // skip map\n",
      "    offsetof(decltype(_table_), field_entries),\n",
      "    ", info_.field_entries.size(), ",  // field entries\n",
      "    ", info_.aux_entries.size(), ",  // aux entries\n",
      "    ", aux_offset, "\n",
      "    ", names_.class_data, ",  // class data\n",
      "    nullptr,  // post-loop handler\n",
      "    ", FunctionText(info_.fallback), ",  // fallback\n",
      "  },\n"));
  // These five calls must stay in the member order of `TcParseTable`, and each prints its braces
  // even when its array is empty, or later arrays would initialize the wrong member.
  GenerateFastEntries(printer);
  GenerateLookup(printer);
  GenerateFieldEntries(printer);
  GenerateAuxEntries(printer);
  GenerateFieldNames(printer);
  printer->Print("};\n");
}

// A slot's position is the index the parser derives from the tag, so empty slots are printed too,
// with the mini parser as their function.
void ParseFunctionGenerator::GenerateFastEntries(io::Printer* printer) const {
  std::string out = "  // fast entries\n  {\n";
  for (size_t i = 0; i < info_.fast_entries.size(); ++i) {
    const FastFieldInfo& slot = info_.fast_entries[i];
    switch (slot.kind) {
      case FastFieldInfo::Kind::kEmpty:
        absl::StrAppend(&out, "    // ", i, ": empty\n",
                        "    {::_ksi::TcParser::MiniParse, {}},\n");
        break;
      case FastFieldInfo::Kind::kNonField:
        absl::StrAppend(&out, "    // ", i, ": ",
                        internal::TcParseFunctionName(slot.nonfield.func),
                        "\n", "    {", FunctionText(slot.nonfield.func),
                        ", ::_ksi::TcFieldData::NonField(",
                        slot.nonfield.coded_tag, ", ",
                        slot.nonfield.nonfield_info, ")},\n");
        break;
      case FastFieldInfo::Kind::kField:
        // The data word keeps the offset in 16 bits; a field beyond them
        // gets the mini parser here and is found through its field entry.
        absl::StrAppend(&out, "    // ", i, ": ", slot.field.field->name(),
                        " = ", slot.field.field->number(), "\n",
                        "    ::_ksi::FastEntryOrMiniParse(",
                        FunctionText(slot.field.func), ", ",
                        slot.field.coded_tag, ", ", slot.field.hasbit_idx,
                        ", ", slot.field.aux_idx, ",\n        ",
                        FieldOffset(slot.field.field), "),\n");
        break;
    }
  }
  out += "  },\n";
  printer->Print(out);
}

void ParseFunctionGenerator::GenerateLookup(io::Printer* printer) const {
  std::string out = "  // field lookup\n  {\n";
  for (const auto& block : info_.lookup.blocks) {
    // The table holds 16-bit words, so the block's first number is split into low and high halves:
    // 70000 prints as 4464, 1, since 70000 = 65536 + 4464. The count of groups follows, then two
    // words for each group.
    absl::StrAppend(&out, "    ", block.first_fnum & 0xFFFF, ", ",
                    block.first_fnum >> 16, ", ", block.entries.size(),
                    ",  // block from ", block.first_fnum, "\n");
    for (const auto& group : block.entries) {
      absl::StrAppend(&out, "    ", group.skipmap, ", ",
                      group.field_entry_index, ",\n");
    }
  }
  // Read as a block start, the two words form 0xFFFFFFFF, above any valid field number, so a
  // search ends here. They are printed even when there are no blocks.
  out += "    65535, 65535,  // end\n  },\n";
  printer->Print(out);
}

// Entries keep the order of `info_.field_entries`, since the lookup groups point into this array
// by index.
void ParseFunctionGenerator::GenerateFieldEntries(io::Printer* printer) const {
  std::string out = "  // field entries\n  {\n";
  for (const auto& entry : info_.field_entries) {
    absl::StrAppend(&out, "    ", FieldComment(entry.field), "\n", "    {",
                    FieldOffset(entry.field), ", ", HasIndex(entry), ", ",
                    entry.aux_idx, ",\n     (",
                    internal::TypeCardToString(entry.type_card), ")},\n");
  }
  out += "  },\n";
  printer->Print(out);
}

// The position in this array is the `aux_idx` that fast and field entries carry, so the order must
// not change.
void ParseFunctionGenerator::GenerateAuxEntries(io::Printer* printer) const {
  std::string out = "  // aux entries\n  {\n";
  for (const auto& aux : info_.aux_entries) {
    absl::StrAppend(&out, "    ", AuxEntry(aux), ",\n");
  }
  out += "  },\n";
  printer->Print(out);
}

void ParseFunctionGenerator::GenerateFieldNames(io::Printer* printer) const {
  const std::vector<uint8_t>& data = info_.field_name_data;
  if (data.empty()) {
    printer->Print("  // field names\n  {},\n");
    return;
  }
  // The length bytes (and their padding) first, then the message's name and
  // the checked fields' names back to back, one literal per line.
  const size_t header = (info_.field_entries.size() + 1 + 7) / 8 * 8;
  std::string out = "  // field names\n  {\n";
  // The header is rounded up to whole groups of eight: three fields need 4 length bytes and take
  // 8, eight fields need 9 and take 16. The literals have no commas between them, so the compiler
  // joins them into one string that initializes the array.
  for (size_t i = 0; i < header && i < data.size(); i += 8) {
    absl::StrAppend(&out, "    ",
                    CharLiteral(data.data() + i, std::min<size_t>(8, header - i)),
                    "\n");
  }
  size_t pos = header;
  // Byte 0 is the message name's length, byte 1 + i field i's.
  const size_t lengths = std::min(data.size(), info_.field_entries.size() + 1);
  for (size_t i = 0; i < lengths && pos < data.size(); ++i) {
    // Capping the length at the bytes left keeps the literal inside `data`. With lengths 5, 0, 3
    // the first literal covers five bytes, the zero prints nothing, and the next covers the three
    // bytes after the first five.
    const size_t n = std::min<size_t>(data[i], data.size() - pos);
    if (n == 0) continue;
    absl::StrAppend(&out, "    ", CharLiteral(data.data() + pos, n), "\n");
    pos += n;
  }
  // Bytes not covered by the lengths are still printed, so the string keeps the size that
  // `TableArgs` announced.
  if (pos < data.size()) {
    absl::StrAppend(&out, "    ",
                    CharLiteral(data.data() + pos, data.size() - pos), "\n");
  }
  out += "  },\n";
  printer->Print(out);
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
