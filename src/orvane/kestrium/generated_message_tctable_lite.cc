// The parse loop, the mini parser and the fallbacks of lite messages.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

using FieldEntry = TcParseTableBase::FieldEntry;
namespace fl = field_layout;

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireStartGroup = 3;
constexpr uint32_t kWireEndGroup = 4;
constexpr uint32_t kWireFixed32 = 5;

template <typename T>
T& RefAt(void* base, uint32_t offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}
template <typename T>
const T& RefAt(const void* base, uint32_t offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

const FieldEntry& EntryOf(const TcParseTableBase* table, TcFieldData data) {
  return RefAt<FieldEntry>(table, data.entry_offset());
}

uint16_t Cardinality(uint16_t card) { return card & fl::kFcMask; }

// Sets the has-bit of `entry` (absolute bit number from the message start).
void SetHas(const FieldEntry& entry, MessageLite* msg) {
  KESTRIUM_DCHECK_GE(entry.has_idx, 0);
  const uint32_t idx = static_cast<uint32_t>(entry.has_idx);
  RefAt<uint32_t>(msg, (idx / 32) * 4) |= uint32_t{1} << (idx % 32);
}

// Whether a 32-bit varint value passes the closed-enum check of `entry`.
bool EnumValueIsValid(int32_t value, const TcParseTableBase* table,
                      const FieldEntry& entry) {
  const uint16_t xform = entry.type_card & fl::kTvMask;
  if (xform == fl::kTvRange) {
    return ValidateEnumRange(value, *table->field_aux(&entry));
  }
  return ValidateEnum(value, table->field_aux(&entry)->enum_data);
}

bool IsValidatedEnum(uint16_t card) {
  const uint16_t xform = card & fl::kTvMask;
  return (card & fl::kRepMask) == fl::kRep32Bits &&
         (card & fl::kFmtMask) == fl::kFmtEnum &&
         (xform == fl::kTvEnum || xform == fl::kTvRange);
}

// The unknown-field operations of lite messages: append to the raw bytes.
void LiteWriteVarint(MessageLite& msg, int number, int value);
void LiteWriteLengthDelimited(MessageLite& msg, int number,
                              absl::string_view value);

}  // namespace

// ============================================================================
// The parse loop
// ============================================================================

// Each field is parsed by one call from this loop, and every field function
// returns here; so a message with any number of fields parses with the same
// stack depth whether or not the compiler turns calls into jumps. Only
// submessages and groups nest (through ParseSubMessage), and the context's
// depth limit bounds them.
const char* TcParser::ParseLoop(MessageLite* msg, const char* ptr,
                                ParseContext* ctx,
                                const TcParseTableBase* table) {
  while (!ctx->Done(&ptr)) {
    ptr = TagDispatch(msg, ptr, ctx, table);
    if (ptr == nullptr) return nullptr;
    // A 0 tag or an end-group tag ended the message.
    if (!ctx->EndedAtLimit()) break;
  }
  if (ptr != nullptr && table->has_post_loop_handler()) {
    return table->post_loop_handler(msg, ptr, ctx);
  }
  return ptr;
}

inline const char* TcParser::TagDispatch(MessageLite* msg, const char* ptr,
                                         ParseContext* ctx,
                                         const TcParseTableBase* table) {
  // Two bytes are always readable here (the slop region); the tag's first
  // byte picks the entry.
  uint8_t bytes[2];
  std::memcpy(bytes, ptr, 2);
  const uint16_t coded = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  const size_t idx = (coded & table->fast_idx_mask) >> 3;
  const TcParseTableBase::FastFieldEntry* entry = table->fast_entry(idx);
  TcFieldData data = entry->bits;
  data.data ^= coded;
  return entry->target()(msg, ptr, ctx, data, table, 0);
}

void TcParser::SyncHasbits(MessageLite* msg, uint32_t hasbits,
                           const TcParseTableBase* table) {
  if (hasbits != 0 && table->has_bits_offset != 0) {
    RefAt<uint32_t>(msg, table->has_bits_offset) |= hasbits;
  }
}

const char* TcParser::Error(MessageLite* msg, const char*, ParseContext*,
                            TcFieldData, const TcParseTableBase* table,
                            uint32_t hasbits) {
  SyncHasbits(msg, hasbits, table);
  return nullptr;
}

// ============================================================================
// Field lookup and names
// ============================================================================

const FieldEntry* TcParser::FindFieldEntry(const TcParseTableBase* table,
                                           uint32_t field_number) {
  const FieldEntry* entries = table->field_entries_begin();
  const uint32_t adjusted = field_number - 1;
  if (adjusted < 32) {
    const uint32_t bit = uint32_t{1} << adjusted;
    if ((table->skipmap32 & bit) != 0) return nullptr;
    const int skipped = __builtin_popcount(table->skipmap32 & (bit - 1));
    return entries + adjusted - static_cast<uint32_t>(skipped);
  }
  if (field_number == 0 || field_number > table->max_field_number) {
    return nullptr;
  }
  const uint16_t* p = table->field_lookup_begin();
  for (;;) {
    const uint32_t first = uint32_t{p[0]} | uint32_t{p[1]} << 16;
    if (first == 0xFFFFFFFFu || field_number < first) return nullptr;
    const uint32_t groups = p[2];
    p += 3;
    const uint32_t distance = field_number - first;
    if (distance / 16 < groups) {
      const uint16_t* group = p + 2 * (distance / 16);
      const uint32_t skip = group[0];
      const uint32_t bit = uint32_t{1} << (distance % 16);
      if ((skip & bit) != 0) return nullptr;
      const int present_below = __builtin_popcount(~skip & (bit - 1));
      return entries + group[1] + present_below;
    }
    p += 2 * groups;
  }
}

uint32_t TcParser::FieldNumber(const TcParseTableBase* table,
                               const FieldEntry* entry) {
  const uint32_t index =
      static_cast<uint32_t>(entry - table->field_entries_begin());
  // Numbers 1 to 32: the clear bits of the skip map, in order.
  uint32_t seen = 0;
  for (uint32_t n = 0; n < 32; ++n) {
    if ((table->skipmap32 & (uint32_t{1} << n)) != 0) continue;
    if (seen == index) return n + 1;
    ++seen;
  }
  const uint16_t* p = table->field_lookup_begin();
  for (;;) {
    const uint32_t first = uint32_t{p[0]} | uint32_t{p[1]} << 16;
    KESTRIUM_CHECK(first != 0xFFFFFFFFu) << "field entry not in its table";
    const uint32_t groups = p[2];
    p += 3;
    for (uint32_t g = 0; g < groups; ++g, p += 2) {
      const uint32_t skip = p[0];
      uint32_t idx = p[1];
      for (uint32_t k = 0; k < 16; ++k) {
        if ((skip & (uint32_t{1} << k)) != 0) continue;
        if (idx == index) return first + 16 * g + k;
        ++idx;
      }
    }
  }
}

absl::string_view TcParser::MessageName(const TcParseTableBase* table) {
  const char* names = table->name_data();
  const size_t header = (size_t{table->num_field_entries} + 1 + 7) & ~size_t{7};
  return absl::string_view(names + header, static_cast<uint8_t>(names[0]));
}

absl::string_view TcParser::FieldName(const TcParseTableBase* table,
                                      const FieldEntry* entry) {
  const char* names = table->name_data();
  const size_t index =
      static_cast<size_t>(entry - table->field_entries_begin());
  const size_t header = (size_t{table->num_field_entries} + 1 + 7) & ~size_t{7};
  size_t pos = header + static_cast<uint8_t>(names[0]);
  for (size_t i = 0; i < index; ++i) pos += static_cast<uint8_t>(names[1 + i]);
  return absl::string_view(names + pos, static_cast<uint8_t>(names[1 + index]));
}

// ============================================================================
// The mini parser
// ============================================================================

// Indexed by type card bits 0 to 3: the field kind (bits 0 to 2) and the
// split bit (bit 3). Entries 0 to 7 are the eight kinds of ordinary fields,
// entries 9 to 15 the same kinds for split fields, and entry 8, a split
// field of no kind (a malformed card), fails the parse. So every card maps
// to exactly one entry.
TailCallParseFunc TcParser::MiniParseFunc(uint16_t type_card) {
  static constexpr TailCallParseFunc kMiniParseTable[16] = {
      &MpFallback,             // 0: kind none
      &MpVarint<false>,        // 1
      &MpPackedVarint<false>,  // 2
      &MpFixed<false>,         // 3
      &MpPackedFixed<false>,   // 4
      &MpString<false>,        // 5
      &MpMessage<false>,       // 6
      &MpMap,                  // 7
      &Error,                  // 8: split, kind none
      &MpVarint<true>,         // 9
      &MpPackedVarint<true>,   // 10
      &MpFixed<true>,          // 11
      &MpPackedFixed<true>,    // 12
      &MpString<true>,         // 13
      &MpMessage<true>,        // 14
      &MpMap,                  // 15: maps are never split
  };
  return kMiniParseTable[type_card & (fl::kFkMask | fl::kSplitMask)];
}

const char* TcParser::MiniParse(MessageLite* msg, const char* ptr,
                                ParseContext* ctx, TcFieldData,
                                const TcParseTableBase* table,
                                uint32_t hasbits) {
  uint32_t tag;
  ptr = ReadTag(ptr, &tag);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, TcFieldData(), table, hasbits);
  }
  const FieldEntry* entry = FindFieldEntry(table, tag >> 3);
  if (entry == nullptr) {
    return table->fallback(msg, ptr, ctx, TcFieldData::MiniParse(tag, 0),
                           table, hasbits);
  }
  const uint32_t entry_offset = static_cast<uint32_t>(
      reinterpret_cast<const char*>(entry) -
      reinterpret_cast<const char*>(table));
  return MiniParseFunc(entry->type_card)(
      msg, ptr, ctx, TcFieldData::MiniParse(tag, entry_offset), table,
      hasbits);
}

TcParser::TestMiniParseResult TcParser::TestMiniParse(
    MessageLite* msg, const char* ptr, ParseContext* ctx,
    const TcParseTableBase* table) {
  TestMiniParseResult result = {};
  if (ReadTag(ptr, &result.tag) != nullptr) {
    result.found_entry = FindFieldEntry(table, result.tag >> 3);
    result.called_func = result.found_entry == nullptr
                             ? table->fallback
                             : MiniParseFunc(result.found_entry->type_card);
  }
  result.ptr = MiniParse(msg, ptr, ctx, TcFieldData(), table, 0);
  return result;
}

const char* TcParser::MpFallback(MessageLite* msg, const char* ptr,
                                 ParseContext* ctx, TcFieldData data,
                                 const TcParseTableBase* table,
                                 uint32_t hasbits) {
  return table->fallback(msg, ptr, ctx, data, table, hasbits);
}

// ============================================================================
// Presence, oneofs and split parts
// ============================================================================

void* TcParser::MaybeGetSplitBase(MessageLite* msg, bool is_split,
                                  const TcParseTableBase* table) {
  if (!is_split) return msg;
  const uint32_t split_offset = table->field_aux(kSplitOffsetAuxIdx)->offset;
  void*& split = RefAt<void*>(msg, split_offset);
  const void* default_split =
      RefAt<void*>(table->class_data->prototype, split_offset);
  if (split == default_split) {
    // The message still shares its default instance's part: give it a
    // private copy before the first write.
    const uint32_t size = table->field_aux(kSplitSizeAuxIdx)->offset;
    Arena* arena = msg->GetArena();
    void* part = arena != nullptr ? arena->AllocateAligned(size)
                                  : ::operator new(size);
    std::memcpy(part, default_split, size);
    split = part;
  }
  return split;
}

bool TcParser::ChangeOneof(MessageLite* msg, const TcParseTableBase* table,
                           const FieldEntry& entry, uint32_t field_number) {
  uint32_t& oneof_case = RefAt<uint32_t>(msg, static_cast<uint32_t>(entry.has_idx));
  const uint32_t current = oneof_case;
  oneof_case = field_number;
  if (current == field_number) return false;
  if (current == 0 || msg->GetArena() != nullptr) return true;
  // Dispose of the previous member; on an arena there is nothing to free.
  const FieldEntry* old = FindFieldEntry(table, current);
  if (old == nullptr) return true;
  void* field = static_cast<char*>(static_cast<void*>(msg)) + old->offset;
  const uint16_t card = old->type_card;
  switch (card & fl::kFkMask) {
    case fl::kFkMessage:
      delete *static_cast<MessageLite**>(field);
      break;
    case fl::kFkString:
      switch (card & fl::kRepMask) {
        case fl::kRepAString:
          static_cast<ArenaStringPtr*>(field)->Destroy();
          break;
        case fl::kRepCord:
          delete *static_cast<absl::Cord**>(field);
          break;
        case fl::kRepMString:
          static_cast<MicroString*>(field)->Destroy();
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return true;
}

void TcParser::InitOneof(MessageLite* msg, const TcParseTableBase* table,
                         const FieldEntry& entry, void* base) {
  void* field = static_cast<char*>(base) + entry.offset;
  const uint16_t card = entry.type_card;
  Arena* arena = msg->GetArena();
  switch (card & fl::kFkMask) {
    case fl::kFkMessage:
      *static_cast<MessageLite**>(field) = NewSubMessage(msg, table, entry);
      break;
    case fl::kFkString:
      switch (card & fl::kRepMask) {
        case fl::kRepAString:
          ::new (field) ArenaStringPtr();
          static_cast<ArenaStringPtr*>(field)->InitDefault();
          break;
        case fl::kRepCord:
          *static_cast<absl::Cord**>(field) = Arena::Create<absl::Cord>(arena);
          break;
        case fl::kRepMString:
          ::new (field) MicroString();
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

void TcParser::SetPresence(MessageLite* msg, const TcParseTableBase* table,
                           const FieldEntry& entry, uint32_t field_number,
                           void* base) {
  switch (Cardinality(entry.type_card)) {
    case fl::kFcOptional:
      SetHas(entry, msg);
      break;
    case fl::kFcOneof:
      if (ChangeOneof(msg, table, entry, field_number)) {
        InitOneof(msg, table, entry, base);
      }
      break;
    default:
      break;
  }
}

// ============================================================================
// Varints
// ============================================================================

template <bool is_split>
const char* TcParser::MpVarint(MessageLite* msg, const char* ptr,
                               ParseContext* ctx, TcFieldData data,
                               const TcParseTableBase* table,
                               uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if (Cardinality(card) == fl::kFcRepeated) {
    return MpRepeatedVarint<is_split>(msg, ptr, ctx, data, table, hasbits);
  }
  if ((data.tag() & 7) != kWireVarint) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  uint64_t value;
  ptr = VarintParse(ptr, &value);
  if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);

  const uint16_t rep = card & fl::kRepMask;
  const uint16_t xform = card & fl::kTvMask;
  if (rep == fl::kRep64Bits) {
    if (xform == fl::kTvZigZag) {
      value = static_cast<uint64_t>(WireFormatLite::ZigZagDecode64(value));
    }
  } else if (rep == fl::kRep32Bits) {
    if (IsValidatedEnum(card)) {
      const int32_t v = static_cast<int32_t>(value);
      if (!EnumValueIsValid(v, table, entry)) {
        // The field keeps its value and presence; the value becomes an
        // unknown field.
        AddUnknownEnum(msg, table, data.tag(), v);
        return ptr;
      }
    } else if (xform == fl::kTvZigZag) {
      value = static_cast<uint32_t>(
          WireFormatLite::ZigZagDecode32(static_cast<uint32_t>(value)));
    }
  } else {
    value = value != 0;
  }

  void* base = MaybeGetSplitBase(msg, is_split, table);
  SetPresence(msg, table, entry, data.tag() >> 3, base);
  if (rep == fl::kRep64Bits) {
    RefAt<uint64_t>(base, entry.offset) = value;
  } else if (rep == fl::kRep32Bits) {
    RefAt<uint32_t>(base, entry.offset) = static_cast<uint32_t>(value);
  } else {
    RefAt<bool>(base, entry.offset) = value != 0;
  }
  return ptr;
}

template <bool is_split>
const char* TcParser::MpRepeatedVarint(MessageLite* msg, const char* ptr,
                                       ParseContext* ctx, TcFieldData data,
                                       const TcParseTableBase* table,
                                       uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint32_t tag = data.tag();
  const uint32_t wire = tag & 7;
  if (wire == kWireLengthDelimited) {
    return MpPackedVarint<is_split>(msg, ptr, ctx, data, table, hasbits);
  }
  if (wire != kWireVarint) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  const uint16_t card = entry.type_card;
  const uint16_t rep = card & fl::kRepMask;
  const bool zigzag = (card & fl::kTvMask) == fl::kTvZigZag;
  const bool validated = IsValidatedEnum(card);
  void* base = MaybeGetSplitBase(msg, is_split, table);
  if (entry.has_idx >= 0) SetHas(entry, msg);
  void* field = static_cast<char*>(base) + entry.offset;

  for (;;) {
    uint64_t value;
    ptr = VarintParse(ptr, &value);
    if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
    if (rep == fl::kRep64Bits) {
      if (zigzag) {
        value = static_cast<uint64_t>(WireFormatLite::ZigZagDecode64(value));
      }
      static_cast<RepeatedField<uint64_t>*>(field)->Add(value);
    } else if (rep == fl::kRep32Bits) {
      uint32_t v = static_cast<uint32_t>(value);
      if (validated &&
          !EnumValueIsValid(static_cast<int32_t>(v), table, entry)) {
        AddUnknownEnum(msg, table, tag, static_cast<int32_t>(v));
      } else {
        if (zigzag) v = static_cast<uint32_t>(WireFormatLite::ZigZagDecode32(v));
        static_cast<RepeatedField<uint32_t>*>(field)->Add(v);
      }
    } else {
      static_cast<RepeatedField<bool>*>(field)->Add(value != 0);
    }
    // Stay here while the same tag follows; Done also makes the next bytes
    // readable.
    if (ctx->Done(&ptr)) return ptr;
    uint32_t next_tag;
    const char* next = ReadTag(ptr, &next_tag);
    if (next == nullptr || next_tag != tag) return ptr;
    ptr = next;
  }
}

template <bool is_split>
const char* TcParser::MpPackedVarint(MessageLite* msg, const char* ptr,
                                     ParseContext* ctx, TcFieldData data,
                                     const TcParseTableBase* table,
                                     uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint32_t tag = data.tag();
  const uint32_t wire = tag & 7;
  if (wire == kWireVarint) {
    return MpRepeatedVarint<is_split>(msg, ptr, ctx, data, table, hasbits);
  }
  if (wire != kWireLengthDelimited) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  const uint16_t card = entry.type_card;
  const uint16_t rep = card & fl::kRepMask;
  const bool zigzag = (card & fl::kTvMask) == fl::kTvZigZag;
  void* base = MaybeGetSplitBase(msg, is_split, table);
  if (entry.has_idx >= 0) SetHas(entry, msg);
  void* field = static_cast<char*>(base) + entry.offset;

  if (rep == fl::kRep64Bits) {
    auto* values = static_cast<RepeatedField<uint64_t>*>(field);
    ptr = ctx->ReadPackedVarint(ptr, [values, zigzag](uint64_t v) {
      values->Add(zigzag ? static_cast<uint64_t>(
                               WireFormatLite::ZigZagDecode64(v))
                         : v);
    });
  } else if (rep == fl::kRep32Bits) {
    auto* values = static_cast<RepeatedField<uint32_t>*>(field);
    if (IsValidatedEnum(card)) {
      ptr = ctx->ReadPackedVarint(ptr, [=, &entry](uint64_t v) {
        const int32_t value = static_cast<int32_t>(v);
        if (EnumValueIsValid(value, table, entry)) {
          values->Add(static_cast<uint32_t>(value));
        } else {
          AddUnknownEnum(msg, table, tag, value);
        }
      });
    } else {
      ptr = ctx->ReadPackedVarint(ptr, [values, zigzag](uint64_t v) {
        const uint32_t value = static_cast<uint32_t>(v);
        values->Add(zigzag ? static_cast<uint32_t>(
                                 WireFormatLite::ZigZagDecode32(value))
                           : value);
      });
    }
  } else {
    auto* values = static_cast<RepeatedField<bool>*>(field);
    ptr = ctx->ReadPackedVarint(ptr, [values](uint64_t v) {
      values->Add(v != 0);
    });
  }
  if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
  return ptr;
}

// ============================================================================
// Fixed-width values
// ============================================================================

template <bool is_split>
const char* TcParser::MpFixed(MessageLite* msg, const char* ptr,
                              ParseContext* ctx, TcFieldData data,
                              const TcParseTableBase* table, uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if (Cardinality(card) == fl::kFcRepeated) {
    return MpRepeatedFixed<is_split>(msg, ptr, ctx, data, table, hasbits);
  }
  const bool is64 = (card & fl::kRepMask) == fl::kRep64Bits;
  if ((data.tag() & 7) != (is64 ? kWireFixed64 : kWireFixed32)) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  void* base = MaybeGetSplitBase(msg, is_split, table);
  SetPresence(msg, table, entry, data.tag() >> 3, base);
  if (is64) {
    RefAt<uint64_t>(base, entry.offset) = UnalignedLoad<uint64_t>(ptr);
    return ptr + 8;
  }
  RefAt<uint32_t>(base, entry.offset) = UnalignedLoad<uint32_t>(ptr);
  return ptr + 4;
}

template <bool is_split>
const char* TcParser::MpRepeatedFixed(MessageLite* msg, const char* ptr,
                                      ParseContext* ctx, TcFieldData data,
                                      const TcParseTableBase* table,
                                      uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint32_t tag = data.tag();
  const uint32_t wire = tag & 7;
  if (wire == kWireLengthDelimited) {
    return MpPackedFixed<is_split>(msg, ptr, ctx, data, table, hasbits);
  }
  const bool is64 = (entry.type_card & fl::kRepMask) == fl::kRep64Bits;
  if (wire != (is64 ? kWireFixed64 : kWireFixed32)) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  void* base = MaybeGetSplitBase(msg, is_split, table);
  if (entry.has_idx >= 0) SetHas(entry, msg);
  void* field = static_cast<char*>(base) + entry.offset;
  for (;;) {
    if (is64) {
      static_cast<RepeatedField<uint64_t>*>(field)->Add(
          UnalignedLoad<uint64_t>(ptr));
      ptr += 8;
    } else {
      static_cast<RepeatedField<uint32_t>*>(field)->Add(
          UnalignedLoad<uint32_t>(ptr));
      ptr += 4;
    }
    if (ctx->Done(&ptr)) return ptr;
    uint32_t next_tag;
    const char* next = ReadTag(ptr, &next_tag);
    if (next == nullptr || next_tag != tag) return ptr;
    ptr = next;
  }
}

template <bool is_split>
const char* TcParser::MpPackedFixed(MessageLite* msg, const char* ptr,
                                    ParseContext* ctx, TcFieldData data,
                                    const TcParseTableBase* table,
                                    uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint32_t wire = data.tag() & 7;
  if (wire != kWireLengthDelimited) {
    if (wire == kWireFixed32 || wire == kWireFixed64) {
      return MpRepeatedFixed<is_split>(msg, ptr, ctx, data, table, hasbits);
    }
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  void* base = MaybeGetSplitBase(msg, is_split, table);
  if (entry.has_idx >= 0) SetHas(entry, msg);
  void* field = static_cast<char*>(base) + entry.offset;
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
  if ((entry.type_card & fl::kRepMask) == fl::kRep64Bits) {
    ptr = ctx->ReadPackedFixed(ptr, size,
                               static_cast<RepeatedField<uint64_t>*>(field));
  } else {
    ptr = ctx->ReadPackedFixed(ptr, size,
                               static_cast<RepeatedField<uint32_t>*>(field));
  }
  if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
  return ptr;
}

// ============================================================================
// Strings
// ============================================================================

bool TcParser::MpVerifyUtf8(absl::string_view value,
                            const TcParseTableBase* table,
                            const FieldEntry& entry) {
  if ((entry.type_card & fl::kTvMask) != fl::kTvUtf8) return true;
  if (utf8scan_IsValid(value.data(), value.size())) return true;
  PrintUtf8ErrorLog(MessageName(table), FieldName(table, &entry), "parsing");
  return false;
}

template <bool is_split>
const char* TcParser::MpString(MessageLite* msg, const char* ptr,
                               ParseContext* ctx, TcFieldData data,
                               const TcParseTableBase* table,
                               uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if ((data.tag() & 7) != kWireLengthDelimited) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  if (Cardinality(card) == fl::kFcRepeated) {
    return MpRepeatedString<is_split>(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  const uint16_t rep = card & fl::kRepMask;
  void* base = MaybeGetSplitBase(msg, is_split, table);
  Arena* arena = msg->GetArena();
  switch (rep) {
    case fl::kRepAString: {
      SetPresence(msg, table, entry, data.tag() >> 3, base);
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
      std::string* value =
          RefAt<ArenaStringPtr>(base, entry.offset).MutableNoCopy(arena);
      ptr = ctx->ReadString(ptr, size, value);
      if (ptr == nullptr || !MpVerifyUtf8(*value, table, entry)) {
        return Error(msg, ptr, ctx, data, table, 0);
      }
      return ptr;
    }
    case fl::kRepMString: {
      SetPresence(msg, table, entry, data.tag() >> 3, base);
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
      std::string value;
      ptr = ctx->ReadString(ptr, size, &value);
      if (ptr == nullptr || !MpVerifyUtf8(value, table, entry)) {
        return Error(msg, ptr, ctx, data, table, 0);
      }
      RefAt<MicroString>(base, entry.offset).SetString(std::move(value), arena);
      return ptr;
    }
    case fl::kRepCord: {
      SetPresence(msg, table, entry, data.tag() >> 3, base);
      absl::Cord* cord = Cardinality(card) == fl::kFcOneof
                             ? RefAt<absl::Cord*>(base, entry.offset)
                             : &RefAt<absl::Cord>(base, entry.offset);
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
      // Cord values are not checked for UTF-8.
      ptr = ctx->ReadCord(ptr, size, cord);
      if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
      return ptr;
    }
    default:
      // Inlined strings and string views are never placed in tables that
      // this parser runs.
      KESTRIUM_LOG(DFATAL) << "unsupported string representation in the "
                              "parse table of "
                           << MessageName(table);
      return Error(msg, ptr, ctx, data, table, 0);
  }
}

template <bool is_split>
const char* TcParser::MpRepeatedString(MessageLite* msg, const char* ptr,
                                       ParseContext* ctx, TcFieldData data,
                                       const TcParseTableBase* table,
                                       uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint32_t tag = data.tag();
  const uint16_t rep = entry.type_card & fl::kRepMask;
  SyncHasbits(msg, hasbits, table);
  void* base = MaybeGetSplitBase(msg, is_split, table);
  if (entry.has_idx >= 0) SetHas(entry, msg);
  void* field = static_cast<char*>(base) + entry.offset;
  if (rep != fl::kRepSString && rep != fl::kRepCord) {
    KESTRIUM_LOG(DFATAL) << "unsupported repeated string representation in "
                            "the parse table of "
                         << MessageName(table);
    return Error(msg, ptr, ctx, data, table, 0);
  }
  for (;;) {
    const int size = ReadSize(&ptr);
    if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
    if (rep == fl::kRepSString) {
      std::string* value =
          static_cast<RepeatedPtrField<std::string>*>(field)->Add();
      ptr = ctx->ReadString(ptr, size, value);
      if (ptr == nullptr || !MpVerifyUtf8(*value, table, entry)) {
        return Error(msg, ptr, ctx, data, table, 0);
      }
    } else {
      absl::Cord* value = static_cast<RepeatedField<absl::Cord>*>(field)->Add();
      ptr = ctx->ReadCord(ptr, size, value);
      if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
    }
    if (ctx->Done(&ptr)) return ptr;
    uint32_t next_tag;
    const char* next = ReadTag(ptr, &next_tag);
    if (next == nullptr || next_tag != tag) return ptr;
    ptr = next;
  }
}

// ============================================================================
// Messages and groups
// ============================================================================

const TcParseTableBase* TcParser::SubTable(const TcParseTableBase* table,
                                           const FieldEntry& entry) {
  const FieldAux& aux = *table->field_aux(&entry);
  switch (entry.type_card & fl::kTvMask) {
    case fl::kTvTable:
      return aux.table;
    case fl::kTvWeakPtr:
      return GetTcParseTable(*aux.message_default_weak());
    default:
      return GetTcParseTable(*aux.message_default());
  }
}

MessageLite* TcParser::NewSubMessage(MessageLite* msg,
                                     const TcParseTableBase* table,
                                     const FieldEntry& entry) {
  const FieldAux& aux = *table->field_aux(&entry);
  Arena* arena = msg->GetArena();
  switch (entry.type_card & fl::kTvMask) {
    case fl::kTvTable:
      return aux.table->class_data->New(arena);
    case fl::kTvWeakPtr:
      return aux.message_default_weak()->New(arena);
    default:
      return aux.message_default()->New(arena);
  }
}

const char* TcParser::ParseSubMessage(MessageLite* sub, const char* ptr,
                                      ParseContext* ctx,
                                      const TcParseTableBase* sub_table,
                                      uint32_t tag, bool is_group) {
  const auto parse = [sub, ctx, sub_table](const char* p) {
    return ParseLoop(sub, p, ctx, sub_table);
  };
  if (is_group) return ctx->ParseGroupInlined(ptr, tag, parse);
  return ctx->ParseLengthDelimitedInlined(ptr, parse);
}

template <bool is_split>
const char* TcParser::MpMessage(MessageLite* msg, const char* ptr,
                                ParseContext* ctx, TcFieldData data,
                                const TcParseTableBase* table,
                                uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint16_t card = entry.type_card;
  if (Cardinality(card) == fl::kFcRepeated) {
    return MpRepeatedMessageOrGroup<is_split>(msg, ptr, ctx, data, table,
                                              hasbits);
  }
  const uint16_t rep = card & fl::kRepMask;
  const bool is_group = rep == fl::kRepGroup;
  if ((data.tag() & 7) != (is_group ? kWireStartGroup : kWireLengthDelimited)) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  if (rep == fl::kRepLazy) {
    KESTRIUM_LOG(DFATAL) << "lazy message fields are not supported; table of "
                         << MessageName(table);
    return Error(msg, ptr, ctx, data, table, 0);
  }
  void* base = MaybeGetSplitBase(msg, is_split, table);
  SetPresence(msg, table, entry, data.tag() >> 3, base);
  MessageLite*& field = RefAt<MessageLite*>(base, entry.offset);
  if (field == nullptr) field = NewSubMessage(msg, table, entry);
  ptr = ParseSubMessage(field, ptr, ctx, SubTable(table, entry), data.tag(),
                        is_group);
  if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
  return ptr;
}

template <bool is_split>
const char* TcParser::MpRepeatedMessageOrGroup(MessageLite* msg,
                                               const char* ptr,
                                               ParseContext* ctx,
                                               TcFieldData data,
                                               const TcParseTableBase* table,
                                               uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const uint32_t tag = data.tag();
  const bool is_group = (entry.type_card & fl::kRepMask) == fl::kRepGroup;
  if ((tag & 7) != (is_group ? kWireStartGroup : kWireLengthDelimited)) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  void* base = MaybeGetSplitBase(msg, is_split, table);
  if (entry.has_idx >= 0) SetHas(entry, msg);
  auto* field = reinterpret_cast<RepeatedPtrFieldBase*>(
      static_cast<char*>(base) + entry.offset);
  const TcParseTableBase* sub_table = SubTable(table, entry);
  for (;;) {
    MessageLite* sub = AddMessage(field, sub_table->class_data);
    ptr = ParseSubMessage(sub, ptr, ctx, sub_table, tag, is_group);
    if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
    if (ctx->Done(&ptr)) return ptr;
    uint32_t next_tag;
    const char* next = ReadTag(ptr, &next_tag);
    if (next == nullptr || next_tag != tag) return ptr;
    ptr = next;
  }
}

// Map fields need the map container; until it takes part, every map field
// (which the tables mark with all-zero map information) is handled by the
// table's fallback, so the entries are kept as unknown fields.
const char* TcParser::MpMap(MessageLite* msg, const char* ptr,
                            ParseContext* ctx, TcFieldData data,
                            const TcParseTableBase* table, uint32_t hasbits) {
  return table->fallback(msg, ptr, ctx, data, table, hasbits);
}

// ============================================================================
// Fallbacks and unknown fields
// ============================================================================

namespace {

void LiteWriteVarint(MessageLite& msg, int number, int value) {
  WriteVarint(static_cast<uint32_t>(number),
              static_cast<uint64_t>(static_cast<int64_t>(value)),
              TcParser::MutableUnknownLite(&msg));
}

void LiteWriteLengthDelimited(MessageLite& msg, int number,
                              absl::string_view value) {
  WriteLengthDelimited(static_cast<uint32_t>(number), value,
                       TcParser::MutableUnknownLite(&msg));
}

constexpr UnknownFieldOps kLiteUnknownFieldOps = {&LiteWriteVarint,
                                                  &LiteWriteLengthDelimited};

}  // namespace

std::string* TcParser::MutableUnknownLite(MessageLite* msg) {
  return msg->_internal_metadata_.mutable_unknown_fields<std::string>();
}

const char* TcParser::FallbackToUnknown(MessageLite* msg, const char* ptr,
                                        ParseContext* ctx, uint32_t tag,
                                        bool keep) {
  if (tag == 0 || (tag & 7) == kWireEndGroup) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  return UnknownFieldParse(tag, keep ? MutableUnknownLite(msg) : nullptr, ptr,
                           ctx);
}

const char* TcParser::GenericFallbackLite(MessageLite* msg, const char* ptr,
                                          ParseContext* ctx, TcFieldData data,
                                          const TcParseTableBase* table,
                                          uint32_t hasbits) {
  if (ptr == nullptr) {
    return reinterpret_cast<const char*>(&kLiteUnknownFieldOps);
  }
  SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  if (table->extension_offset != 0 && tag != 0 &&
      (tag & 7) != kWireEndGroup) {
    // The extension set stores the extensions it knows and keeps every
    // other field with the unknown fields.
    return RefAt<ExtensionSet>(msg, table->extension_offset)
        .ParseField(tag, ptr, table->class_data->prototype,
                    &msg->_internal_metadata_, ctx);
  }
  return FallbackToUnknown(msg, ptr, ctx, tag, true);
}

const char* TcParser::DiscardEverythingFallback(MessageLite* msg,
                                                const char* ptr,
                                                ParseContext* ctx,
                                                TcFieldData data,
                                                const TcParseTableBase* table,
                                                uint32_t hasbits) {
  if (ptr == nullptr) {
    return reinterpret_cast<const char*>(&kLiteUnknownFieldOps);
  }
  SyncHasbits(msg, hasbits, table);
  return FallbackToUnknown(msg, ptr, ctx, data.tag(), false);
}

const UnknownFieldOps& TcParser::GetUnknownFieldOps(
    const TcParseTableBase* table) {
  const char* ops = table->fallback(nullptr, nullptr, nullptr, TcFieldData(),
                                    table, 0);
  return *reinterpret_cast<const UnknownFieldOps*>(ops);
}

void TcParser::AddUnknownEnum(MessageLite* msg, const TcParseTableBase* table,
                              uint32_t tag, int32_t value) {
  GetUnknownFieldOps(table).write_varint(*msg, static_cast<int>(tag >> 3),
                                         value);
}

// ============================================================================
// Type cards and enum data
// ============================================================================

std::string TypeCardToString(uint16_t type_card) {
  static constexpr const char* kCardinality[] = {"Singular", "Optional",
                                                 "Repeated", "Oneof"};
  std::string out = absl::StrCat(
      "::_fl::kFc",
      kCardinality[(type_card & fl::kFcMask) >> fl::kFcShift]);
  const uint16_t kind = type_card & fl::kFkMask;
  switch (kind) {
    case fl::kFkVarint:
    case fl::kFkPackedVarint:
    case fl::kFkFixed:
    case fl::kFkPackedFixed: {
      static constexpr struct {
        uint16_t value;
        const char* name;
      } kNumbers[] = {
          {fl::kBool, "Bool"},
          {fl::kUInt32, "UInt32"},
          {fl::kFixed32, "Fixed32"},
          {fl::kUInt64, "UInt64"},
          {fl::kFixed64, "Fixed64"},
          {fl::kInt32, "Int32"},
          {fl::kSFixed32, "SFixed32"},
          {fl::kInt64, "Int64"},
          {fl::kSFixed64, "SFixed64"},
          {fl::kSInt32, "SInt32"},
          {fl::kSInt64, "SInt64"},
          {fl::kOpenEnum, "OpenEnum"},
          {fl::kFloat, "Float"},
          {fl::kDouble, "Double"},
          {fl::kEnum, "Enum"},
          {fl::kEnumRange, "EnumRange"},
          {fl::kPackedBool, "PackedBool"},
          {fl::kPackedUInt32, "PackedUInt32"},
          {fl::kPackedFixed32, "PackedFixed32"},
          {fl::kPackedUInt64, "PackedUInt64"},
          {fl::kPackedFixed64, "PackedFixed64"},
          {fl::kPackedInt32, "PackedInt32"},
          {fl::kPackedSFixed32, "PackedSFixed32"},
          {fl::kPackedInt64, "PackedInt64"},
          {fl::kPackedSFixed64, "PackedSFixed64"},
          {fl::kPackedSInt32, "PackedSInt32"},
          {fl::kPackedSInt64, "PackedSInt64"},
          {fl::kPackedOpenEnum, "PackedOpenEnum"},
          {fl::kPackedFloat, "PackedFloat"},
          {fl::kPackedDouble, "PackedDouble"},
          {fl::kPackedEnum, "PackedEnum"},
          {fl::kPackedEnumRange, "PackedEnumRange"},
      };
      const uint16_t combination =
          type_card & (fl::kFkMask | fl::kRepMask | fl::kTvMask | fl::kFmtMask);
      for (const auto& number : kNumbers) {
        if (number.value == combination) {
          absl::StrAppend(&out, " | ::_fl::k", number.name);
          break;
        }
        if (&number == &kNumbers[sizeof(kNumbers) / sizeof(kNumbers[0]) - 1]) {
          KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
        }
      }
      break;
    }
    case fl::kFkString: {
      const uint16_t combination =
          type_card & (fl::kFkMask | fl::kTvMask | fl::kFmtMask);
      if (combination == fl::kBytes) {
        out += " | ::_fl::kBytes";
      } else if (combination == fl::kUtf8String) {
        out += " | ::_fl::kUtf8String";
      } else {
        KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
      }
      static constexpr const char* kReps[] = {"AString", "IString", "Cord",
                                              "SPiece",  "SString", "MString"};
      const uint16_t rep = (type_card & fl::kRepMask) >> fl::kRepShift;
      if (rep >= 6) KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
      absl::StrAppend(&out, " | ::_fl::kRep", kReps[rep]);
      break;
    }
    case fl::kFkMessage: {
      out += " | ::_fl::kMessage";
      if ((type_card & fl::kFmtMask) != 0) {
        KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
      }
      const uint16_t rep = type_card & fl::kRepMask;
      const uint16_t xform = type_card & fl::kTvMask;
      if (rep == fl::kRepGroup) {
        out += " | ::_fl::kRepGroup";
      } else if (rep == fl::kRepLazy) {
        out += " | ::_fl::kRepLazy";
      } else if (rep != fl::kRepMessage) {
        KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
      }
      if (xform != 0) {
        static constexpr const char* kMessageTv[] = {"", "Default", "Table",
                                                     "WeakPtr"};
        static constexpr const char* kLazyTv[] = {"", "Eager", "Lazy", ""};
        const char* name = (rep == fl::kRepLazy ? kLazyTv : kMessageTv)
            [xform >> fl::kTvShift];
        if (*name == '\0') {
          KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
        }
        absl::StrAppend(&out, " | ::_fl::kTv", name);
      }
      break;
    }
    case fl::kFkMap:
      if ((type_card & (fl::kRepMask | fl::kTvMask | fl::kFmtMask)) != 0) {
        KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
      }
      out += " | ::_fl::kMap";
      break;
    default:
      KESTRIUM_LOG(FATAL) << "unknown type card " << type_card;
  }
  if ((type_card & fl::kSplitMask) != 0) out += " | ::_fl::kSplitTrue";
  return out;
}

namespace {

// Writes `sorted` in breadth-first order of a complete binary search tree.
void Eytzinger(const std::vector<int32_t>& sorted, size_t* next, size_t pos,
               std::vector<uint32_t>* out, size_t base) {
  if (pos >= sorted.size()) return;
  Eytzinger(sorted, next, 2 * pos + 1, out, base);
  (*out)[base + pos] = static_cast<uint32_t>(sorted[(*next)++]);
  Eytzinger(sorted, next, 2 * pos + 2, out, base);
}

}  // namespace

std::vector<uint32_t> GenerateEnumData(absl::Span<const int32_t> values) {
  // The bitmap's length field has 16 bits, so the bitmap stops at the
  // largest multiple of 32 that it can express.
  constexpr int64_t kMaxBitmapBits = 0xFFE0;
  size_t i = 0;
  std::vector<int32_t> further;
  // Values below the signed 16-bit range cannot start the run.
  while (i < values.size() && values[i] < INT16_MIN) further.push_back(values[i++]);
  int32_t run_start = 0;
  uint32_t run_length = 0;
  if (i < values.size() && values[i] <= INT16_MAX) {
    run_start = values[i++];
    run_length = 1;
    while (i < values.size() && run_length < 0xFFFF &&
           int64_t{values[i]} == int64_t{run_start} + run_length) {
      ++run_length;
      ++i;
    }
  }
  const int64_t bitmap_base = int64_t{run_start} + run_length;
  std::vector<int32_t> in_bitmap;
  int64_t bitmap_bits = 0;
  std::vector<int32_t> pending;  // later values not (yet) in the bitmap
  for (; i < values.size(); ++i) {
    const int64_t pos = int64_t{values[i]} - bitmap_base;
    if (pos < bitmap_bits) {
      in_bitmap.push_back(values[i]);
      continue;
    }
    const int64_t new_bits = (pos / 32 + 1) * 32;
    // Growing pays off when the new words hold at least as many values as
    // they cost: this value plus the pending ones that the growth covers.
    const int64_t cost = (new_bits - bitmap_bits) / 32;
    // (Pending values are smaller than this one, so all are covered.)
    const int64_t covered = 1 + static_cast<int64_t>(pending.size());
    if (new_bits <= kMaxBitmapBits && covered >= cost) {
      bitmap_bits = new_bits;
      in_bitmap.push_back(values[i]);
      for (int32_t v : pending) in_bitmap.push_back(v);
      pending.clear();
    } else {
      pending.push_back(values[i]);
    }
  }
  further.insert(further.end(), pending.begin(), pending.end());
  std::sort(further.begin(), further.end());
  KESTRIUM_CHECK_LE(further.size(), size_t{0xFFFF})
      << "too many enum values for validation data";

  std::vector<uint32_t> data(2 + static_cast<size_t>(bitmap_bits / 32) +
                             further.size());
  data[0] = (static_cast<uint32_t>(static_cast<uint16_t>(run_start))) |
            (run_length << 16);
  data[1] = static_cast<uint32_t>(bitmap_bits) |
            (static_cast<uint32_t>(further.size()) << 16);
  for (int32_t v : in_bitmap) {
    const int64_t pos = int64_t{v} - bitmap_base;
    data[2 + static_cast<size_t>(pos / 32)] |= uint32_t{1} << (pos % 32);
  }
  size_t next = 0;
  Eytzinger(further, &next, 0, &data,
            2 + static_cast<size_t>(bitmap_bits / 32));
  return data;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
