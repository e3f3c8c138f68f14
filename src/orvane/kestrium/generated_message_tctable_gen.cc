// The parse-table builder: TailCallTableInfo and its helpers.

#include "orvane/kestrium/generated_message_tctable_gen.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace fl = field_layout;

// ============================================================================
// Parse functions by number

namespace {

struct FunctionTable {
  absl::string_view names[kTcParseFunctionCount] = {};
  TailCallParseFunc addresses[kTcParseFunctionCount] = {};

  FunctionTable() {
#define KESTRIUM_TC_NAME(name, value) names[value] = #name;
    KESTRIUM_TC_PARSE_FUNCTIONS(KESTRIUM_TC_NAME)
#undef KESTRIUM_TC_NAME
#define KESTRIUM_TC_ADDRESS(name, value) addresses[value] = &TcParser::name;
    KESTRIUM_TC_PARSER_FUNCTIONS(KESTRIUM_TC_ADDRESS)
#undef KESTRIUM_TC_ADDRESS
  }
};

const FunctionTable& Functions() {
  static const FunctionTable* table = new FunctionTable;
  return *table;
}

}  // namespace

absl::string_view TcParseFunctionName(TcParseFunction func) {
  const int index = static_cast<int>(func);
  if (index <= 0 || index >= kTcParseFunctionCount) return {};
  return Functions().names[index];
}

TailCallParseFunc TcParseFunctionAddress(TcParseFunction func) {
  const int index = static_cast<int>(func);
  if (index <= 0 || index >= kTcParseFunctionCount) return nullptr;
  return Functions().addresses[index];
}

// ============================================================================
// Helpers

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool IsWeak(const FieldDescriptor* field) { return field->options().weak(); }
#pragma GCC diagnostic pop

bool IsMapEntry(const Descriptor* descriptor) {
  return descriptor->options().map_entry();
}

// The value field of a map entry type: its enum is read as open, whatever
// the enum's own semantics, because the map's entry handling validates it.
bool IsMapEntryValue(const FieldDescriptor* field) {
  return IsMapEntry(field->containing_type()) && field->number() == 2;
}

bool IsClosedEnum(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_ENUM &&
         !cpp::HasPreservingUnknownEnumSemantics(field);
}

bool IsGroupOrMessage(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_GROUP ||
         field->type() == FieldDescriptor::TYPE_MESSAGE;
}

bool IsSingularLazy(const FieldDescriptor* field,
                    const TailCallTableInfo::FieldOptions& options) {
  return field->type() == FieldDescriptor::TYPE_MESSAGE &&
         !field->is_repeated() && options.lazy_opt != 0;
}

bool IsStringOrBytes(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_STRING ||
         field->type() == FieldDescriptor::TYPE_BYTES;
}

uint32_t WireTypeOf(const FieldDescriptor* field) {
  if (field->is_packed()) return WireFormatLite::kLengthDelimited;
  return WireFormatLite::WireTypeForFieldType(
      static_cast<WireFormatLite::FieldType>(field->type()));
}

uint32_t RecodeTag(uint32_t tag) {
  if (tag < 128) return tag;
  // The two varint bytes, low byte first: (tag & 127) | 128, then tag >> 7.
  return tag + (tag & ~uint32_t{127}) + 128;
}

// A subtable that a parse is likely to follow: its aux entry is reserved
// among the first per-field entries.
bool IsHotSubtable(const TailCallTableInfo::FieldOptions& options) {
  const FieldDescriptor* field = options.field;
  return IsGroupOrMessage(field) && !field->is_map() && !IsWeak(field) &&
         !IsSingularLazy(field, options) && !options.implicit_weak &&
         options.direct_table &&
         static_cast<double>(options.presence_weight) >= 0.005;
}

// The kind part of a type card (no cardinality or split bit).
uint16_t KindCard(const FieldDescriptor* field,
                  const TailCallTableInfo::FieldOptions& options,
                  uint8_t utf8_check) {
  const bool packed = field->is_repeated() && field->is_packed();
  auto numeric = [packed](uint16_t card) {
    return static_cast<uint16_t>(packed ? card + 1 : card);
  };
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      return numeric(fl::kDouble);
    case FieldDescriptor::TYPE_FLOAT:
      return numeric(fl::kFloat);
    case FieldDescriptor::TYPE_INT64:
      return numeric(fl::kInt64);
    case FieldDescriptor::TYPE_UINT64:
      return numeric(fl::kUInt64);
    case FieldDescriptor::TYPE_INT32:
      return numeric(fl::kInt32);
    case FieldDescriptor::TYPE_FIXED64:
      return numeric(fl::kFixed64);
    case FieldDescriptor::TYPE_FIXED32:
      return numeric(fl::kFixed32);
    case FieldDescriptor::TYPE_UINT32:
      return numeric(fl::kUInt32);
    case FieldDescriptor::TYPE_SFIXED32:
      return numeric(fl::kSFixed32);
    case FieldDescriptor::TYPE_SFIXED64:
      return numeric(fl::kSFixed64);
    case FieldDescriptor::TYPE_SINT32:
      return numeric(fl::kSInt32);
    case FieldDescriptor::TYPE_SINT64:
      return numeric(fl::kSInt64);
    case FieldDescriptor::TYPE_BOOL:
      return numeric(fl::kBool);
    case FieldDescriptor::TYPE_ENUM: {
      if (!IsClosedEnum(field) || IsMapEntryValue(field)) {
        return numeric(fl::kOpenEnum);
      }
      int32_t first, last;
      return numeric(GetEnumValidationRange(field->enum_type(), first, last)
                         ? fl::kEnumRange
                         : fl::kEnum);
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      uint16_t card = field->type() == FieldDescriptor::TYPE_STRING &&
                              utf8_check == kUtf8Strict
                          ? fl::kUtf8String
                          : fl::kBytes;
      // The storage the caller names wins over the declared string type:
      // the parser writes the object the representation names.
      if (!field->is_repeated() && options.string_inlined) {
        // Inlined strings are read as `InlinedStringField`s only under this
        // representation; any other would write a different object over
        // the field.
        card |= fl::kRepIString;
      } else if (!field->is_repeated() && options.micro_string) {
        card |= fl::kRepMString;
      } else if (field->cpp_string_type() ==
                 FieldDescriptor::CppStringType::kCord) {
        card |= fl::kRepCord;
      } else if (field->is_repeated()) {
        card |= fl::kRepSString;
      } else {
        card |= fl::kRepAString;
      }
      return card;
    }
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE: {
      if (field->is_map()) return fl::kMap;
      if (IsSingularLazy(field, options)) {
        KESTRIUM_CHECK(options.lazy_opt == fl::kTvEager ||
                       options.lazy_opt == fl::kTvLazy)
            << "options.lazy_opt == field_layout::kTvEager || "
               "options.lazy_opt == field_layout::kTvLazy";
        return static_cast<uint16_t>(fl::kMessage | fl::kRepLazy |
                                     options.lazy_opt);
      }
      uint16_t card = fl::kMessage;
      if (field->type() == FieldDescriptor::TYPE_GROUP) card |= fl::kRepGroup;
      card |= options.implicit_weak  ? fl::kTvWeakPtr
              : options.direct_table ? fl::kTvTable
                                     : fl::kTvDefault;
      return card;
    }
  }
  return 0;
}

uint16_t CardinalityCard(const FieldDescriptor* field, int32_t hasbit_idx) {
  if (field->is_repeated()) return fl::kFcRepeated;
  if (hasbit_idx >= 0) return fl::kFcOptional;
  if (field->real_containing_oneof() != nullptr) return fl::kFcOneof;
  return fl::kFcSingular;
}

// The fast parse function of an eligible field, kNone when none fits.
TcParseFunction PickFastFunction(const FieldDescriptor* field,
                                 const TailCallTableInfo::FieldOptions& options,
                                 uint8_t utf8_check, bool for_codegen) {
  enum Family : int {
    kV8 = 1, kV32 = 7, kV64 = 13, kZ32 = 19, kZ64 = 25, kF32 = 31,
    kF64 = 37, kEv = 43, kEr = 49, kEr0 = 55, kEr1 = 61, kB = 67, kU = 71,
    kBi = 75, kUi = 77, kBc = 79, kUc = 83, kBm = 87, kUm = 89, kGd = 91,
    kGt = 95, kMd = 99, kMt = 103, kMl = 107,
  };
  const bool repeated = field->is_repeated();
  const bool packed = repeated && field->is_packed();
  const int two_byte = field->number() < 16 ? 0 : 1;
  // Families with S, R and P variants.
  auto srp = [&](int family) {
    return static_cast<TcParseFunction>(family + two_byte +
                                         (packed     ? 4
                                          : repeated ? 2
                                                     : 0));
  };
  // Families with S and R variants.
  auto sr = [&](int family) {
    return static_cast<TcParseFunction>(family + two_byte + (repeated ? 2 : 0));
  };
  // Families with S variants only.
  auto s = [&](int family) {
    return repeated ? TcParseFunction::kNone
                    : static_cast<TcParseFunction>(family + two_byte);
  };
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL:
      return srp(kV8);
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_UINT32:
      return srp(kV32);
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
      return srp(kV64);
    case FieldDescriptor::TYPE_SINT32:
      return srp(kZ32);
    case FieldDescriptor::TYPE_SINT64:
      return srp(kZ64);
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return srp(kF32);
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return srp(kF64);
    case FieldDescriptor::TYPE_ENUM: {
      if (!IsClosedEnum(field) || IsMapEntryValue(field)) return srp(kV32);
      int32_t first, last;
      if (!GetEnumValidationRange(field->enum_type(), first, last)) {
        return srp(kEv);
      }
      if (first == 0 && last <= 127) return srp(kEr0);
      if (first == 1 && last <= 127) return srp(kEr1);
      return srp(kEr);
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      bool utf8;
      if (field->type() == FieldDescriptor::TYPE_BYTES ||
          utf8_check == kUtf8None) {
        utf8 = false;
      } else if (utf8_check == kUtf8Strict) {
        utf8 = true;
      } else {
        return TcParseFunction::kNone;
      }
      // The storage decides, as for the card: a micro string is read
      // through the micro-string entry whatever its declared string type
      // (an `ArenaStringPtr` entry would write another object over it).
      if (!repeated && options.micro_string) return s(utf8 ? kUm : kBm);
      if (options.string_inlined) return s(utf8 ? kUi : kBi);
      if (field->cpp_string_type() == FieldDescriptor::CppStringType::kCord) {
        return sr(utf8 ? kUc : kBc);
      }
      return sr(utf8 ? kU : kB);
    }
    case FieldDescriptor::TYPE_GROUP:
      return sr(options.direct_table ? kGt : kGd);
    case FieldDescriptor::TYPE_MESSAGE:
      if (repeated || options.lazy_opt == 0) {
        return sr(options.direct_table ? kMt : kMd);
      }
      if (for_codegen && options.lazy_opt == fl::kTvEager) return s(kMl);
      return TcParseFunction::kNone;
  }
  return TcParseFunction::kNone;
}

// The names block: length bytes, padding, the type's full name and the
// names of the checked fields. Names longer than a length byte can say are
// stored as their first 126 bytes, "..." and their last 126 bytes.
void AppendShortenedName(absl::string_view name, std::vector<uint8_t>& out) {
  if (name.size() <= 255) {
    out.insert(out.end(), name.begin(), name.end());
    return;
  }
  out.insert(out.end(), name.begin(), name.begin() + 126);
  out.insert(out.end(), {'.', '.', '.'});
  out.insert(out.end(), name.end() - 126, name.end());
}

uint8_t ShortenedLength(absl::string_view name) {
  return static_cast<uint8_t>(std::min<size_t>(name.size(), 255));
}

std::vector<uint8_t> BuildNameData(
    const Descriptor* descriptor,
    const std::vector<TailCallTableInfo::FieldEntryInfo>& entries) {
  bool any_checked = false;
  for (const auto& entry : entries) {
    if (entry.utf8_check != kUtf8None) any_checked = true;
  }
  std::vector<uint8_t> out;
  if (!any_checked) return out;
  const size_t header = (entries.size() + 1 + 7) / 8 * 8;
  out.reserve(header + descriptor->full_name().size());
  out.push_back(ShortenedLength(descriptor->full_name()));
  for (const auto& entry : entries) {
    out.push_back(entry.utf8_check != kUtf8None
                      ? ShortenedLength(entry.field->name())
                      : 0);
  }
  out.resize(header, 0);
  AppendShortenedName(descriptor->full_name(), out);
  for (const auto& entry : entries) {
    if (entry.utf8_check != kUtf8None) {
      AppendShortenedName(entry.field->name(), out);
    }
  }
  return out;
}

// The lookup of `ordered_fields`. Sets `*overflow` when an entry index or a
// group count does not fit 16 bits.
TailCallTableInfo::NumToEntryTable BuildLookup(
    absl::Span<const TailCallTableInfo::FieldOptions> ordered_fields,
    bool* overflow) {
  TailCallTableInfo::NumToEntryTable table;
  size_t i = 0;
  for (; i < ordered_fields.size(); ++i) {
    const uint32_t fnum =
        static_cast<uint32_t>(ordered_fields[i].field->number());
    if (fnum > 32) break;
    table.skipmap32 &= ~(uint32_t{1} << (fnum - 1));
  }
  uint32_t last_skip_entry_start = 0;
  for (; i < ordered_fields.size(); ++i) {
    const uint32_t fnum =
        static_cast<uint32_t>(ordered_fields[i].field->number());
    KESTRIUM_CHECK(fnum > last_skip_entry_start)
        << "fnum > last_skip_entry_start";
    if (table.blocks.empty() || fnum - last_skip_entry_start > 96) {
      table.blocks.push_back({fnum, {}});
    }
    auto& block = table.blocks.back();
    const uint32_t group = (fnum - block.first_fnum) / 16;
    if (i > 0xFFFF || group >= 0xFFFF) *overflow = true;
    while (block.entries.size() <= group) {
      block.entries.push_back(
          {0xFFFF, static_cast<uint16_t>(std::min<size_t>(i, 0xFFFF))});
    }
    const uint32_t bit = (fnum - block.first_fnum) % 16;
    block.entries[group].skipmap &= static_cast<uint16_t>(~(1u << bit));
    last_skip_entry_start = fnum - bit;
  }
  return table;
}

}  // namespace

uint32_t GetRecodedTagForFastParsing(const FieldDescriptor* field) {
  return RecodeTag(static_cast<uint32_t>(field->number()) << 3 |
                   WireTypeOf(field));
}

absl::optional<uint32_t> GetEndGroupTag(const Descriptor* descriptor) {
  const Descriptor* parent = descriptor->containing_type();
  if (parent == nullptr) return absl::nullopt;
  for (int i = 0; i < parent->field_count(); ++i) {
    const FieldDescriptor* field = parent->field(i);
    if (field->type() == FieldDescriptor::TYPE_GROUP &&
        field->message_type() == descriptor) {
      return static_cast<uint32_t>(field->number()) << 3 |
             WireFormatLite::kEndGroup;
    }
  }
  return absl::nullopt;
}

uint32_t FastParseTableSize(size_t num_fields,
                            absl::optional<uint32_t> end_group_tag) {
  if (end_group_tag.has_value()) return 32;
  uint32_t size = 1;
  while (size <= num_fields && size < 32) size *= 2;
  return size;
}

bool IsFieldTypeEligibleForFastParsing(const FieldDescriptor* field) {
  return !field->is_map() && field->real_containing_oneof() == nullptr &&
         !IsWeak(field) && field->number() < 2048;
}

bool GetEnumValidationRange(const EnumDescriptor* enum_type, int32_t& first,
                            int32_t& last) {
  const int count = enum_type->value_count();
  if (count == 0) return false;
  bool sequential = true;
  for (int i = 1; i < count && sequential; ++i) {
    sequential = int64_t{enum_type->value(i)->number()} ==
                 int64_t{enum_type->value(i - 1)->number()} + 1;
  }
  if (sequential) {
    first = enum_type->value(0)->number();
    last = enum_type->value(count - 1)->number();
    return true;
  }
  int64_t smallest = enum_type->value(0)->number();
  int64_t largest = smallest;
  for (int i = 1; i < count; ++i) {
    smallest = std::min<int64_t>(smallest, enum_type->value(i)->number());
    largest = std::max<int64_t>(largest, enum_type->value(i)->number());
  }
  if (largest - smallest >= count) return false;
  std::vector<bool> seen(static_cast<size_t>(largest - smallest + 1));
  for (int i = 0; i < count; ++i) {
    seen[static_cast<size_t>(enum_type->value(i)->number() - smallest)] = true;
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return false;
  first = static_cast<int32_t>(smallest);
  last = static_cast<int32_t>(largest);
  return true;
}

size_t TailCallTableInfo::NumToEntryTable::size16() const {
  size_t groups = 0;
  for (const auto& block : blocks) groups += block.entries.size();
  return FieldLookupSize(blocks.size(), groups);
}

// ============================================================================
// Field entries

std::vector<TailCallTableInfo::FieldEntryInfo>
TailCallTableInfo::BuildFieldEntries(
    const Descriptor* descriptor, const MessageOptions& message_options,
    absl::Span<const FieldOptions> ordered_fields,
    std::vector<AuxEntry>& aux_entries) {
  // Reserve the hot subtables' slots first, so that the tables a parse is
  // likely to follow lie together.
  size_t num_non_cold_subtables = 0;
  for (const FieldOptions& options : ordered_fields) {
    if (IsHotSubtable(options)) ++num_non_cold_subtables;
  }
  const size_t subtable_aux_idx_begin = aux_entries.size();
  size_t subtable_aux_idx = subtable_aux_idx_begin;
  aux_entries.resize(subtable_aux_idx_begin + num_non_cold_subtables);

  auto append = [&aux_entries](AuxEntry entry) {
    aux_entries.push_back(entry);
    return static_cast<uint16_t>(aux_entries.size() - 1);
  };

  std::vector<FieldEntryInfo> entries;
  entries.reserve(ordered_fields.size());
  for (const FieldOptions& options : ordered_fields) {
    const FieldDescriptor* field = options.field;
    FieldEntryInfo entry;
    entry.field = field;
    entry.hasbit_idx = options.hasbit_idx;
    entry.inlined_string_index = 0;
    entry.aux_idx = 0;
    entry.utf8_check = static_cast<uint8_t>(
        cpp::GetUtf8CheckMode(field, message_options.lite_runtime));
    if (options.string_inlined && IsStringOrBytes(field)) {
      KESTRIUM_CHECK(!field->is_repeated()) << "!field->is_repeated()";
    }
    entry.type_card = static_cast<uint16_t>(
        CardinalityCard(field, options.hasbit_idx) |
        KindCard(field, options, entry.utf8_check));
    if (options.split) entry.type_card |= fl::kSplitTrue;

    if (IsClosedEnum(field) && !IsMapEntryValue(field)) {
      AuxEntry aux;
      if (GetEnumValidationRange(field->enum_type(), aux.enum_first,
                                 aux.enum_last)) {
        aux.kind = kAuxEnumRange;
      } else {
        aux.kind = kAuxEnumData;
        aux.field = field;
      }
      entry.aux_idx = append(aux);
    } else if (IsStringOrBytes(field) && options.string_inlined) {
      AuxEntry aux;
      aux.kind = kAuxNumber;
      aux.number = static_cast<uint32_t>(options.inlined_string_index);
      entry.aux_idx = append(aux);
      entry.inlined_string_index = options.inlined_string_index;
    } else if (field->is_map()) {
      AuxEntry info;
      info.kind = kAuxMapInfo;
      info.field = field;
      entry.aux_idx = append(info);
      if (message_options.for_codegen) {
        const FieldDescriptor* value = field->message_type()->map_value();
        if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
          AuxEntry table;
          table.kind = kAuxTable;
          table.field = value;
          append(table);
        } else if (IsClosedEnum(value)) {
          AuxEntry data;
          data.kind = kAuxEnumData;
          data.field = value;
          append(data);
        }
      }
    } else if (IsWeak(field)) {
      // The fallback parses the field.
      entry.type_card = 0;
    } else if (IsGroupOrMessage(field) && !IsSingularLazy(field, options)) {
      AuxEntry aux;
      aux.field = field;
      aux.kind = options.implicit_weak  ? kAuxWeakDefault
                 : options.direct_table ? kAuxTable
                                        : kAuxDefaultInstance;
      if (aux.kind == kAuxTable && IsHotSubtable(options)) {
        aux_entries[subtable_aux_idx] = aux;
        entry.aux_idx = static_cast<uint16_t>(subtable_aux_idx);
        ++subtable_aux_idx;
      } else {
        entry.aux_idx = append(aux);
      }
    } else if (IsSingularLazy(field, options)) {
      if (message_options.for_codegen) {
        AuxEntry instance;
        instance.kind = kAuxDefaultInstance;
        instance.field = field;
        entry.aux_idx = append(instance);
        AuxEntry second;
        if (options.lazy_opt == fl::kTvEager) {
          second.kind = kAuxVerifyFn;
          second.field = field;
        }
        append(second);
      } else {
        entry.aux_idx = 0xFFFF;
      }
    }
    entries.push_back(entry);
  }
  KESTRIUM_CHECK(subtable_aux_idx - subtable_aux_idx_begin ==
                 num_non_cold_subtables)
      << "subtable_aux_idx - subtable_aux_idx_begin == num_non_cold_subtables";
  (void)descriptor;
  return entries;
}

// ============================================================================
// TailCallTableInfo

TailCallTableInfo::TailCallTableInfo(
    const Descriptor* descriptor, const MessageOptions& message_options,
    absl::Span<const FieldOptions> ordered_fields) {
  // Fallback.
  bool any_weak = false;
  for (const FieldOptions& options : ordered_fields) {
    if (IsWeak(options.field)) any_weak = true;
  }
  if (IsMapEntry(descriptor)) {
    fallback = TcParseFunction::kDiscardEverythingFallback;
  } else if (!message_options.for_codegen || any_weak) {
    fallback = TcParseFunction::kReflectionFallback;
  } else {
    fallback = message_options.lite_runtime
                   ? TcParseFunction::kGenericFallbackLite
                   : TcParseFunction::kGenericFallback;
  }

  bool overflow = false;

  // Message sets parse with a loop of their own.
  if (descriptor->options().message_set_wire_format()) {
    FastFieldInfo loop;
    loop.kind = FastFieldInfo::Kind::kNonField;
    loop.nonfield.func =
        !message_options.for_codegen ? TcParseFunction::kReflectionParseLoop
        : message_options.lite_runtime
            ? TcParseFunction::kMessageSetWireFormatParseLoopLite
            : TcParseFunction::kMessageSetWireFormatParseLoop;
    fast_entries.push_back(loop);
    if (message_options.for_codegen) {
      AuxEntry self;
      self.kind = kAuxSelfVerifyFn;
      aux_entries.push_back(self);
    }
    table_size_log2 = 0;
    lookup = BuildLookup(ordered_fields, &overflow);
    exceeds_table_limits = overflow;
    return;
  }

  // Leading aux entries at fixed positions.
  bool any_inlined = false;
  bool any_split = false;
  for (const FieldOptions& options : ordered_fields) {
    if (options.string_inlined) any_inlined = true;
    if (options.split) any_split = true;
  }
  if (any_inlined) {
    aux_entries.resize(1);
    aux_entries[kInlinedStringAuxIdx].kind = kAuxDonatedOffset;
  }
  if (any_split) {
    aux_entries.resize(3);
    aux_entries[kSplitOffsetAuxIdx].kind = kAuxSplitOffset;
    aux_entries[kSplitSizeAuxIdx].kind = kAuxSplitSize;
  }

  field_entries = BuildFieldEntries(descriptor, message_options,
                                    ordered_fields, aux_entries);
  KESTRIUM_CHECK(field_entries.size() == ordered_fields.size())
      << "field_entries.size() == ordered_fields.size()";

  // Fast slots.
  const absl::optional<uint32_t> end_group_tag = GetEndGroupTag(descriptor);
  uint32_t size = FastParseTableSize(ordered_fields.size(), end_group_tag);
  std::vector<FastFieldInfo> slots(size);
  uint32_t important = 0;

  if (end_group_tag.has_value() && *end_group_tag <= 16383) {
    const uint32_t coded = RecodeTag(*end_group_tag);
    const uint32_t index = (coded >> 3) & (size - 1);
    FastFieldInfo& slot = slots[index];
    slot.kind = FastFieldInfo::Kind::kNonField;
    slot.nonfield.func = *end_group_tag < 128 ? TcParseFunction::kFastEndG1
                                              : TcParseFunction::kFastEndG2;
    slot.nonfield.coded_tag = static_cast<uint16_t>(coded);
    slot.nonfield.nonfield_info = static_cast<uint16_t>(*end_group_tag);
    important |= uint32_t{1} << index;
  }

  for (size_t i = 0; i < field_entries.size(); ++i) {
    const FieldOptions& options = ordered_fields[i];
    const FieldEntryInfo& entry = field_entries[i];
    const FieldDescriptor* field = options.field;
    if (!IsFieldTypeEligibleForFastParsing(field)) continue;
    if (options.implicit_weak || options.split) continue;
    if (field->type() == FieldDescriptor::TYPE_MESSAGE &&
        !field->is_repeated() &&
        (options.lazy_opt == fl::kTvLazy ||
         (!message_options.for_codegen && options.lazy_opt != 0))) {
      continue;
    }
    const bool inlined = IsStringOrBytes(field) && options.string_inlined;
    if (inlined) {
      KESTRIUM_CHECK(!field->is_repeated()) << "!field->is_repeated()";
    }
    const uint32_t aux_byte =
        inlined ? static_cast<uint32_t>(entry.inlined_string_index)
                : entry.aux_idx;
    if (aux_byte >= 256) continue;
    if (options.hasbit_idx >= 32) continue;

    const uint32_t coded = GetRecodedTagForFastParsing(field);
    const uint32_t index = (coded >> 3) & (size - 1);
    FastFieldInfo& slot = slots[index];
    if (slot.kind == FastFieldInfo::Kind::kNonField) continue;
    if (slot.kind == FastFieldInfo::Kind::kField &&
        !(slot.field.presence_weight < options.presence_weight)) {
      continue;
    }

    const TcParseFunction picked = PickFastFunction(
        field, options, entry.utf8_check, message_options.for_codegen);
    KESTRIUM_CHECK(picked != TcParseFunction::kNone)
        << "picked != TcParseFunction::kNone";

    uint8_t aux = static_cast<uint8_t>(aux_byte);
    const int picked_value = static_cast<int>(picked);
    const bool small_range =
        (picked_value >= static_cast<int>(TcParseFunction::kFastEr0S1) &&
         picked_value <= static_cast<int>(TcParseFunction::kFastEr1P2));
    if (small_range) {
      int32_t first, last;
      GetEnumValidationRange(field->enum_type(), first, last);
      aux = static_cast<uint8_t>(last);
    }
    slot.kind = FastFieldInfo::Kind::kField;
    slot.field.func = picked;
    slot.field.field = field;
    slot.field.coded_tag = static_cast<uint16_t>(coded);
    slot.field.hasbit_idx =
        options.hasbit_idx < 0 ? 63 : static_cast<uint8_t>(options.hasbit_idx);
    slot.field.aux_idx = aux;
    slot.field.presence_weight = options.presence_weight;
    if (options.presence_weight >= 0.05f) important |= uint32_t{1} << index;
  }

  // Shrink while no two important slots would meet.
  while (size >= 2 && (important & (important >> (size / 2))) == 0) {
    const uint32_t half = size / 2;
    for (uint32_t i = 0; i < half; ++i) {
      if ((important >> (i + half)) & 1 || slots[i].is_empty()) {
        slots[i] = slots[i + half];
      }
    }
    important |= important >> half;
    size = half;
  }
  slots.resize(size);
  fast_entries = std::move(slots);
  table_size_log2 = 0;
  while ((uint32_t{1} << table_size_log2) < size) ++table_size_log2;

  lookup = BuildLookup(ordered_fields, &overflow);
  field_name_data = BuildNameData(descriptor, field_entries);

  exceeds_table_limits = overflow || field_entries.size() > 0xFFFF ||
                         aux_entries.size() > 0xFFFF;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
