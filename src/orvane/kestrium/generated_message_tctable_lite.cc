// The parse loop, the mini parser and the fallbacks of lite messages.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/inlined_string_field.h"
#include "orvane/kestrium/map.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/utf8_validity_internal.h"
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

// Sets the has-bit of a repeated or map field when it has one. Tables of
// messages without has-bits may give such fields any has index (run-time
// tables give 0), so the table's has-bits offset decides.
void SetHasIfAny(const TcParseTableBase* table, const FieldEntry& entry,
                 MessageLite* msg) {
  if (table->has_bits_offset != 0 && entry.has_idx >= 0) SetHas(entry, msg);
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

// The first field number of a lookup block: a 32-bit value that sits at
// 2-byte alignment among the table's 16-bit words.
uint32_t LookupBlockStart(const uint16_t* p) {
  uint32_t first;
  std::memcpy(&first, p, sizeof(first));
  return first;
}

// The number of set bits of `v`. Written out because the baseline targets
// have no population count instruction, and the builtin becomes a library
// call there.
inline int CountBits(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return static_cast<int>((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

bool IsValidatedEnum(uint16_t card) {
  const uint16_t xform = card & fl::kTvMask;
  return (card & fl::kRepMask) == fl::kRep32Bits &&
         (card & fl::kFmtMask) == fl::kFmtEnum &&
         (xform == fl::kTvEnum || xform == fl::kTvRange);
}

// ---- Allocation during a parse ----------------------------------------------
//
// Objects a parse creates on an arena are allocated through the context's
// serial arena (`ParseContext::SerialArenaOf`), which is found once per
// parse instead of through the thread-local cache on every object. The
// memory and the objects are the same as those of `Arena::Create` and
// `ClassData::New`.

// A new instance of `class_data`'s type on `arena` (the heap when null).
inline MessageLite* NewMessage(const ClassData* class_data, Arena* arena,
                               ParseContext* ctx) {
  const MessageCreator& creator = class_data->message_creator;
  if (arena == nullptr || creator.alignment > kArenaAlignment) {
    return class_data->New(arena);
  }
  void* memory = ctx->SerialArenaOf(arena)->AllocateAligned(
      AlignUpTo8Saturating(creator.allocation_size));
  return creator.PlacementNew(class_data->prototype, memory, arena);
}

// A new string holding the `size` bytes at `p`, on `arena`'s string blocks
// (the heap when null).
inline std::string* NewStringValue(Arena* arena, ParseContext* ctx,
                                   const char* p, int size) {
  if (arena == nullptr) return new std::string(p, static_cast<size_t>(size));
  return ::new (ctx->SerialArenaOf(arena)->AllocateFromStringBlock())
      std::string(p, static_cast<size_t>(size));
}

// Reads the `size`-byte string value at `ptr` into `field` and points
// `*value` at the field's string. A field without a string of its own gets
// one made with its value (what MutableNoCopy and ReadString would do in two
// steps). Returns the position after the value, or null on failure.
KESTRIUM_ALWAYS_INLINE const char* ReadArenaStringValue(
    ArenaStringPtr& field, Arena* arena, ParseContext* ctx, const char* ptr,
    int size, std::string** value) {
  if (KESTRIUM_PREDICT_TRUE(!field.tagged_ptr().IsMutable() &&
                            size <= ctx->BytesAvailable(ptr))) {
    *value = NewStringValue(arena, ctx, ptr, size);
    field.InitAllocated(*value, arena);
    return ptr + size;
  }
  *value = field.MutableNoCopy(arena);
  return ctx->ReadString(ptr, size, *value);
}

// Appends an element to the repeated message field `field` of elements of
// `class_data`'s type, as `AddMessage` does.
inline MessageLite* AddSubMessage(RepeatedPtrFieldBase* field,
                                  const ClassData* class_data,
                                  ParseContext* ctx) {
  if (KESTRIUM_PREDICT_FALSE(field->HasClearedElements())) {
    return AddMessage(field, class_data);
  }
  MessageLite* element = NewMessage(class_data, field->GetArena(), ctx);
  field->AddNewElement(element);
  return element;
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
    const int skipped = CountBits(table->skipmap32 & (bit - 1));
    return entries + adjusted - static_cast<uint32_t>(skipped);
  }
  if (field_number == 0 || field_number > table->max_field_number) {
    return nullptr;
  }
  const uint16_t* p = table->field_lookup_begin();
  for (;;) {
    const uint32_t first = LookupBlockStart(p);
    if (first == 0xFFFFFFFFu || field_number < first) return nullptr;
    const uint32_t groups = p[2];
    p += 3;
    const uint32_t distance = field_number - first;
    if (distance / 16 < groups) {
      const uint16_t* group = p + 2 * (distance / 16);
      const uint32_t skip = group[0];
      const uint32_t bit = uint32_t{1} << (distance % 16);
      if ((skip & bit) != 0) return nullptr;
      const int present_below = CountBits(~skip & (bit - 1));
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
    const uint32_t first = LookupBlockStart(p);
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

namespace tc_internal {
void FastEntryOffsetTooLarge(size_t offset) {
  KESTRIUM_LOG(FATAL) << "field offset " << offset
                      << " does not fit the 16 bits of a fast entry";
  std::abort();
}
}  // namespace tc_internal

// ============================================================================
// Has-bit diagnostics
// ============================================================================

bool TcParser::RepeatedFieldIsEmptySlow(const MessageLite* msg,
                                        const FieldEntry& entry) {
  const void* field =
      static_cast<const char*>(static_cast<const void*>(msg)) + entry.offset;
  const uint16_t card = entry.type_card;
  switch (card & fl::kFkMask) {
    case fl::kFkVarint:
    case fl::kFkPackedVarint:
    case fl::kFkFixed:
    case fl::kFkPackedFixed:
      switch (card & fl::kRepMask) {
        case fl::kRep8Bits:
          return static_cast<const RepeatedField<bool>*>(field)->empty();
        case fl::kRep32Bits:
          return static_cast<const RepeatedField<uint32_t>*>(field)->empty();
        default:
          return static_cast<const RepeatedField<uint64_t>*>(field)->empty();
      }
    case fl::kFkString:
      if ((card & fl::kRepMask) == fl::kRepCord) {
        return static_cast<const RepeatedField<absl::Cord>*>(field)->empty();
      }
      return static_cast<const RepeatedPtrFieldBase*>(field)->empty();
    case fl::kFkMessage:
      return static_cast<const RepeatedPtrFieldBase*>(field)->empty();
    case fl::kFkMap:
      return static_cast<const UntypedMapBase*>(field)->empty();
    default:
      return true;
  }
}

bool TcParser::CheckHasBitConsistency(const MessageLite* msg,
                                      const TcParseTableBase* table,
                                      std::string* error) {
  if (table->has_bits_offset == 0) return true;
  const FieldEntry* entries = table->field_entries_begin();
  for (uint32_t i = 0; i < table->num_field_entries; ++i) {
    const FieldEntry& entry = entries[i];
    if (entry.has_idx < 0 || (entry.type_card & fl::kSplitMask) != 0) {
      continue;
    }
    const uint16_t cardinality = Cardinality(entry.type_card);
    if (cardinality == fl::kFcOneof || cardinality == fl::kFcSingular) continue;
    const uint32_t idx = static_cast<uint32_t>(entry.has_idx);
    const bool has =
        (RefAt<uint32_t>(msg, (idx / 32) * 4) >> (idx % 32) & 1) != 0;
    bool consistent = true;
    if (cardinality == fl::kFcRepeated) {
      consistent = has || RepeatedFieldIsEmptySlow(msg, entry);
    } else if ((entry.type_card & fl::kFkMask) == fl::kFkMessage) {
      consistent = !has || RefAt<const MessageLite*>(msg, entry.offset) !=
                               nullptr;
    }
    if (!consistent) {
      if (error != nullptr) {
        *error = absl::StrCat("has-bit of field ", FieldNumber(table, &entry),
                              " of ", MessageName(table), " is ",
                              has ? "set" : "clear",
                              " but the field disagrees");
      }
      return false;
    }
  }
  return true;
}

void TcParser::VerifyHasBitConsistency(const MessageLite* msg,
                                       const TcParseTableBase* table) {
  std::string error;
  KESTRIUM_CHECK(CheckHasBitConsistency(msg, table, &error)) << error;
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

namespace {

// A split part copied byte for byte from the default instance's part holds
// containers that allocate from the heap. On an arena nothing would ever
// free that memory, so the containers of a part for an arena message are
// made anew on the arena (the default's containers are always empty).
void BindSplitContainersToArena(void* part, const TcParseTableBase* table,
                                Arena* arena) {
  const FieldEntry* const end =
      table->field_entries_begin() + table->num_field_entries;
  for (const FieldEntry* e = table->field_entries_begin(); e != end; ++e) {
    const uint16_t card = e->type_card;
    if ((card & fl::kSplitMask) != fl::kSplitTrue) continue;
    void* field = static_cast<char*>(part) + e->offset;
    const uint16_t kind = card & fl::kFkMask;
    const uint16_t rep = card & fl::kRepMask;
    if ((card & fl::kFcMask) != fl::kFcRepeated) {
      // A singular cord has a destructor that the arena has to run.
      if (kind == fl::kFkString && rep == fl::kRepCord &&
          (card & fl::kFcMask) != fl::kFcOneof) {
        absl::Cord* cord = ::new (field) absl::Cord();
        arena->OwnDestructor(cord);
      }
      continue;
    }
    switch (kind) {
      case fl::kFkVarint:
      case fl::kFkPackedVarint:
      case fl::kFkFixed:
      case fl::kFkPackedFixed:
        if (rep == fl::kRep64Bits) {
          ::new (field) RepeatedField<uint64_t>(arena);
        } else if (rep == fl::kRep32Bits) {
          ::new (field) RepeatedField<uint32_t>(arena);
        } else {
          ::new (field) RepeatedField<bool>(arena);
        }
        break;
      case fl::kFkString:
        if (rep == fl::kRepCord) {
          ::new (field) RepeatedField<absl::Cord>(arena);
        } else {
          ::new (field) RepeatedPtrFieldBase(arena);
        }
        break;
      case fl::kFkMessage:
        ::new (field) RepeatedPtrFieldBase(arena);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void* TcParser::GetSplitBase(MessageLite* msg,
                             const TcParseTableBase* table) {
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
    if (arena != nullptr) BindSplitContainersToArena(part, table, arena);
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

inline void TcParser::SetPresence(MessageLite* msg,
                                  const TcParseTableBase* table,
                                  const FieldEntry& entry,
                                  uint32_t field_number, void* base) {
  const uint16_t cardinality = Cardinality(entry.type_card);
  if (cardinality == fl::kFcOptional) {
    SetHas(entry, msg);
  } else if (cardinality == fl::kFcOneof &&
             ChangeOneof(msg, table, entry, field_number)) {
    InitOneof(msg, table, entry, base);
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
  const char* const value_ptr = ptr;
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
        return MpUnknownEnumFallback(msg, value_ptr, ctx, data, table, 0);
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
  SetHasIfAny(table, entry, msg);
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
  SetHasIfAny(table, entry, msg);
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
  SetHasIfAny(table, entry, msg);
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
  SetHasIfAny(table, entry, msg);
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
  if (IsValidUtf8(value.data(), value.size())) return true;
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
      std::string* value;
      ptr = ReadArenaStringValue(RefAt<ArenaStringPtr>(base, entry.offset),
                                 arena, ctx, ptr, size, &value);
      if (ptr == nullptr || !MpVerifyUtf8(*value, table, entry)) {
        return Error(msg, ptr, ctx, data, table, 0);
      }
      return ptr;
    }
    case fl::kRepMString: {
      SetPresence(msg, table, entry, data.tag() >> 3, base);
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
      MicroString& field = RefAt<MicroString>(base, entry.offset);
      ptr = ctx->ReadMicroStringFallback(ptr, size, &field, arena,
                                         MicroString::kInlineCapacity);
      if (ptr == nullptr || !MpVerifyUtf8(field.Get(), table, entry)) {
        return Error(msg, ptr, ctx, data, table, 0);
      }
      return ptr;
    }
    case fl::kRepIString: {
      // An inlined string is a std::string inside the message; aux entry 0
      // holds the offset of the donation bits, the field's aux entry its
      // bit index.
      if (Cardinality(card) == fl::kFcOneof) {
        KESTRIUM_LOG(DFATAL) << "inlined string in a oneof in the parse "
                                "table of "
                             << MessageName(table);
        return Error(msg, ptr, ctx, data, table, 0);
      }
      SetPresence(msg, table, entry, data.tag() >> 3, base);
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
      const uint32_t index = table->field_aux(entry.aux_idx)->number;
      uint32_t* donated_bits = &RefAt<uint32_t>(
          msg, table->field_aux(kInlinedStringAuxIdx)->offset +
                   index / 32 * sizeof(uint32_t));
      const uint32_t mask = uint32_t{1} << (index % 32);
      std::string* value =
          RefAt<InlinedStringField>(base, entry.offset)
              .MutableNoCopy(arena, (*donated_bits & mask) != 0, donated_bits,
                             mask, msg);
      ptr = ctx->ReadString(ptr, size, value);
      if (ptr == nullptr || !MpVerifyUtf8(*value, table, entry)) {
        return Error(msg, ptr, ctx, data, table, 0);
      }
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
      // String views (SPiece) have no storage type in this runtime; no
      // table uses them.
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
  SetHasIfAny(table, entry, msg);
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
      // The field is a RepeatedPtrField<std::string>, used through its base.
      auto* strings = static_cast<RepeatedPtrFieldBase*>(field);
      std::string* value;
      if (!strings->HasClearedElements() &&
          size <= ctx->BytesAvailable(ptr)) {
        strings->MakeRoomForNewElement();
        value = NewStringValue(strings->GetArena(), ctx, ptr, size);
        strings->AddNewElement(value);
        ptr += size;
      } else {
        value = strings->Add<GenericTypeHandler<std::string>>();
        ptr = ctx->ReadString(ptr, size, value);
      }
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
                                     const FieldEntry& entry,
                                     ParseContext* ctx) {
  const FieldAux& aux = *table->field_aux(&entry);
  Arena* arena = msg->GetArena();
  switch (entry.type_card & fl::kTvMask) {
    case fl::kTvTable:
      return ctx != nullptr ? NewMessage(aux.table->class_data, arena, ctx)
                            : aux.table->class_data->New(arena);
    case fl::kTvWeakPtr:
      return aux.message_default_weak()->New(arena);
    default:
      return aux.message_default()->New(arena);
  }
}

// Inline: it sits between a message field's function and the parse loop
// of the submessage, once per submessage.
KESTRIUM_ALWAYS_INLINE const char* TcParser::ParseSubMessage(
    MessageLite* sub, const char* ptr, ParseContext* ctx,
    const TcParseTableBase* sub_table, uint32_t tag, bool is_group) {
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
  if (field == nullptr) field = NewSubMessage(msg, table, entry, ctx);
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
  SetHasIfAny(table, entry, msg);
  auto* field = reinterpret_cast<RepeatedPtrFieldBase*>(
      static_cast<char*>(base) + entry.offset);
  const TcParseTableBase* sub_table = SubTable(table, entry);
  for (;;) {
    MessageLite* sub = AddSubMessage(field, sub_table->class_data, ctx);
    ptr = ParseSubMessage(sub, ptr, ctx, sub_table, tag, is_group);
    if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, 0);
    if (ctx->Done(&ptr)) return ptr;
    uint32_t next_tag;
    const char* next = ReadTag(ptr, &next_tag);
    if (next == nullptr || next_tag != tag) return ptr;
    ptr = next;
  }
}

// ============================================================================
// Maps
// ============================================================================

namespace {

using WFL = WireFormatLite;

bool IsMapScalarType(uint32_t type) {
  return type >= WFL::TYPE_DOUBLE && type <= WFL::TYPE_SINT64 &&
         type != WFL::TYPE_GROUP && type != WFL::TYPE_MESSAGE &&
         type != WFL::TYPE_STRING && type != WFL::TYPE_BYTES;
}

bool IsMapStringType(uint32_t type) {
  return type == WFL::TYPE_STRING || type == WFL::TYPE_BYTES;
}

// Whether the parser handles a map with this information: keys are
// integers, bools or strings; values anything but groups.
bool MapIsSupported(const MapAuxInfo& info) {
  const uint32_t key = info.key_type_card;
  const uint32_t value = info.value_type_card;
  const bool key_ok = (IsMapScalarType(key) && key != WFL::TYPE_FLOAT &&
                       key != WFL::TYPE_DOUBLE && key != WFL::TYPE_ENUM) ||
                      IsMapStringType(key);
  const bool value_ok = IsMapScalarType(value) || IsMapStringType(value) ||
                        value == WFL::TYPE_MESSAGE;
  return info.is_supported && key_ok && value_ok;
}

// Reads a scalar key or value of declared `type` into node storage `out`
// (bool, 32 or 64 bits by the type).
const char* ReadMapScalar(const char* ptr, uint32_t type, void* out) {
  switch (type) {
    case WFL::TYPE_FIXED32:
    case WFL::TYPE_SFIXED32:
    case WFL::TYPE_FLOAT:
      std::memcpy(out, ptr, 4);
      return ptr + 4;
    case WFL::TYPE_FIXED64:
    case WFL::TYPE_SFIXED64:
    case WFL::TYPE_DOUBLE:
      std::memcpy(out, ptr, 8);
      return ptr + 8;
    default:
      break;
  }
  uint64_t v;
  ptr = VarintParse(ptr, &v);
  if (ptr == nullptr) return nullptr;
  switch (type) {
    case WFL::TYPE_BOOL:
      *static_cast<bool*>(out) = v != 0;
      break;
    case WFL::TYPE_INT64:
    case WFL::TYPE_UINT64:
      *static_cast<uint64_t*>(out) = v;
      break;
    case WFL::TYPE_SINT64:
      *static_cast<int64_t*>(out) = WFL::ZigZagDecode64(v);
      break;
    case WFL::TYPE_SINT32:
      *static_cast<int32_t*>(out) =
          WFL::ZigZagDecode32(static_cast<uint32_t>(v));
      break;
    default:  // int32, uint32, enum: the low 32 bits
      *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
      break;
  }
  return ptr;
}

// Appends a key of declared `type` held at `key` as field 1 in wire form.
void AppendMapKey(uint32_t type, const void* key, std::string* out) {
  switch (type) {
    case WFL::TYPE_STRING:
    case WFL::TYPE_BYTES:
      WriteLengthDelimited(1, *static_cast<const std::string*>(key), out);
      return;
    case WFL::TYPE_FIXED32:
    case WFL::TYPE_SFIXED32:
      out->push_back(static_cast<char>(1 << 3 | kWireFixed32));
      out->append(static_cast<const char*>(key), 4);
      return;
    case WFL::TYPE_FIXED64:
    case WFL::TYPE_SFIXED64:
      out->push_back(static_cast<char>(1 << 3 | kWireFixed64));
      out->append(static_cast<const char*>(key), 8);
      return;
    case WFL::TYPE_BOOL:
      WriteVarint(1, *static_cast<const bool*>(key) ? 1 : 0, out);
      return;
    case WFL::TYPE_INT64:
    case WFL::TYPE_UINT64:
      WriteVarint(1, *static_cast<const uint64_t*>(key), out);
      return;
    case WFL::TYPE_SINT64:
      WriteVarint(1, WFL::ZigZagEncode64(*static_cast<const int64_t*>(key)),
                  out);
      return;
    case WFL::TYPE_SINT32:
      WriteVarint(1, WFL::ZigZagEncode32(*static_cast<const int32_t*>(key)),
                  out);
      return;
    case WFL::TYPE_UINT32:
      WriteVarint(1, *static_cast<const uint32_t*>(key), out);
      return;
    default:  // int32: sign-extended
      WriteVarint(1,
                  static_cast<uint64_t>(
                      int64_t{*static_cast<const int32_t*>(key)}),
                  out);
      return;
  }
}

// The tag of field `number` of a map entry with declared `type`.
uint32_t MapEntryTag(uint32_t number, uint32_t type) {
  return number << 3 | static_cast<uint32_t>(WFL::WireTypeForFieldType(
                           static_cast<WFL::FieldType>(type)));
}

// Parses an entry body [p, end) of the common form: the key, then the value,
// each once with its declared wire type, scalars or strings (no message
// value), strings shorter than 128 bytes. `end` must lie before the point
// where `Done` looks further, so the 16 bytes after it are readable. Writes
// the key and the value to `slots` as the full entry parse would, without
// the UTF-8 checks. Returns false for any other form, after writing at most
// what the full parse of the same bytes writes first, in the same order:
// the caller then parses the entry in full, which rewrites the same values.
bool ParseCommonMapEntry(const char* p, const char* end,
                         const uint32_t types[2], void* const slots[2]) {
  for (uint32_t i = 0; i < 2; ++i) {
    if (p >= end || static_cast<uint8_t>(*p) != MapEntryTag(i + 1, types[i])) {
      return false;
    }
    ++p;
    if (IsMapStringType(types[i])) {
      const uint8_t size = static_cast<uint8_t>(*p);
      if (p >= end || size >= 128 || size > end - (p + 1)) return false;
      static_cast<std::string*>(slots[i])->assign(p + 1, size);
      p += 1 + size;
    } else {
      p = ReadMapScalar(p, types[i], slots[i]);
      if (p == nullptr || p > end) return false;
    }
  }
  return p == end;
}

// Whether a map key or value of declared `type` is stored as the low 32
// bits of its varint as they are.
inline bool IsPlainVarint32(uint32_t type) {
  return type == WFL::TYPE_INT32 || type == WFL::TYPE_UINT32;
}

// ParseCommonMapEntry for a key and a value that are both plain 32-bit
// varints: the key tag, the key, the value tag, the value, ending at `end`.
// Writes the slots only when the entry has that form.
KESTRIUM_ALWAYS_INLINE bool ParseVarint32MapEntry(const char* p,
                                                  const char* end,
                                                  void* const slots[2]) {
  uint64_t key;
  uint64_t value;
  if (p >= end || *p != static_cast<char>(1 << 3 | kWireVarint)) return false;
  p = VarintParse(p + 1, &key);
  if (p == nullptr || p >= end ||
      *p != static_cast<char>(2 << 3 | kWireVarint)) {
    return false;
  }
  p = VarintParse(p + 1, &value);
  if (p != end) return false;
  *static_cast<uint32_t*>(slots[0]) = static_cast<uint32_t>(key);
  *static_cast<uint32_t*>(slots[1]) = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// Parses the body of one map entry (up to its limit) into `node`: field 1 is
// the key, field 2 the value, each possibly repeated (the last wins; message
// values merge); other fields, and keys or values of the wrong wire type,
// are skipped.
const char* TcParser::ParseOneMapEntry(NodeBase* node,
                                       const char* ptr, ParseContext* ctx,
                                       const FieldAux* aux,
                                       const TcParseTableBase* table,
                                       const FieldEntry& entry,
                                       const UntypedMapBase& map) {
  const MapAuxInfo info = aux->map_info;
  const uint32_t types[2] = {info.key_type_card, info.value_type_card};
  // The tags of the key and of the value (field 1 and 2 with the wire type
  // of their declared type); neither is 0 or an end-group tag.
  const uint32_t key_tag = MapEntryTag(1, types[0]);
  const uint32_t value_tag = MapEntryTag(2, types[1]);
  void* slots[2] = {node->GetVoidKey(),
                    node->GetVoidValue(map.layout().value_offset)};
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    const uint32_t number = tag == key_tag ? 1 : tag == value_tag ? 2 : 0;
    if (number == 0) {
      if (tag == 0 || (tag & 7) == kWireEndGroup) {
        ctx->SetLastTag(tag);
        return ptr;
      }
      // Other fields, and a key or value of the wrong wire type.
      ptr = UnknownFieldParse(tag, nullptr, ptr, ctx);
      if (ptr == nullptr) return nullptr;
      continue;
    }
    const uint32_t type = types[number - 1];
    void* slot = slots[number - 1];
    if (IsMapStringType(type)) {
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return nullptr;
      std::string* s = static_cast<std::string*>(slot);
      ptr = ctx->ReadString(ptr, size, s);
      if (ptr == nullptr) return nullptr;
      if (!MapStringIsAcceptable(*s, type, info, table, entry)) return nullptr;
    } else if (type == WFL::TYPE_MESSAGE) {
      MessageLite* value = static_cast<MessageLite*>(slot);
      const TcParseTableBase* value_table = aux[1].table;
      ptr = ctx->ParseLengthDelimitedInlined(
          ptr, [value, ctx, value_table](const char* p) {
            return ParseLoop(value, p, ctx, value_table);
          });
      if (ptr == nullptr) return nullptr;
    } else {
      ptr = ReadMapScalar(ptr, type, slot);
      if (ptr == nullptr) return nullptr;
    }
  }
  return ptr;
}

bool TcParser::MapStringIsAcceptable(const std::string& s, uint32_t type,
                                     const MapAuxInfo& info,
                                     const TcParseTableBase* table,
                                     const FieldEntry& entry) {
  if (type == WFL::TYPE_STRING &&
      (info.fail_on_utf8_failure || info.log_debug_utf8_failure) &&
      !IsValidUtf8(s.data(), s.size())) {
    PrintUtf8ErrorLog(MessageName(table), FieldName(table, &entry), "parsing");
    if (info.fail_on_utf8_failure) return false;
  }
  return true;
}

// A map entry whose closed-enum value fails validation is kept whole as an
// unknown field: the key as field 1 and the value as field 2 (an int32),
// under the map field's number.
void TcParser::WriteMapEntryAsUnknown(MessageLite* msg,
                                      const TcParseTableBase* table,
                                      uint32_t number,
                                      const NodeBase* node,
                                      const MapAuxInfo& info,
                                      const UntypedMapBase& map) {
  std::string entry;
  AppendMapKey(info.key_type_card, node->GetVoidKey(), &entry);
  int32_t value;
  std::memcpy(&value, node->GetVoidValue(map.layout().value_offset),
              sizeof(value));
  WriteVarint(2, static_cast<uint64_t>(int64_t{value}), &entry);
  GetUnknownFieldOps(table).write_length_delimited(
      *msg, static_cast<int>(number), entry);
}

const char* TcParser::MpMap(MessageLite* msg, const char* ptr,
                            ParseContext* ctx, TcFieldData data,
                            const TcParseTableBase* table, uint32_t hasbits) {
  const FieldEntry& entry = EntryOf(table, data);
  const FieldAux* aux = table->field_aux(&entry);
  const MapAuxInfo info = aux->map_info;
  if (!MapIsSupported(info) || (data.tag() & 7) != kWireLengthDelimited) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  SetHasIfAny(table, entry, msg);
  // A `MapFieldLite` is its map, and the map its untyped base. A field
  // wrapped for reflection first rebuilds its map from its repeated view
  // when that was modified, and marks the map modified: entries added
  // through the view are kept, and the view is rebuilt with the parsed
  // entries on its next use.
  UntypedMapBase& map =
      info.use_lite
          ? RefAt<UntypedMapBase>(msg, entry.offset)
          : *RefAt<MapFieldBase>(msg, entry.offset).MutableMapForParse();
  const MessageLite* prototype =
      info.value_type_card == WFL::TYPE_MESSAGE
          ? aux[1].table->class_data->prototype
          : nullptr;
  SerialArena* const serial =
      map.arena() != nullptr ? ctx->SerialArenaOf(map.arena()) : nullptr;
  const uint32_t tag = data.tag();
  // Entries of the same field usually follow each other: stay here while
  // the same tag follows.
  const uint32_t types[2] = {info.key_type_card, info.value_type_card};
  const bool may_be_common = prototype == nullptr;
  const bool scalar_node = may_be_common && !IsMapStringType(types[0]) &&
                           !IsMapStringType(types[1]);
  // Keys and values that are int32 or uint32 (and enum values) are the low
  // 32 bits of a varint; their common entries are decoded right here.
  const bool varint32_pair = IsPlainVarint32(types[0]) &&
                             (IsPlainVarint32(types[1]) ||
                              types[1] == WFL::TYPE_ENUM);
  for (;;) {
    NodeBase* node = scalar_node ? map.NewScalarNode(serial)
                                 : map.NewNode(prototype, serial);
    void* const slots[2] = {node->GetVoidKey(),
                            node->GetVoidValue(map.layout().value_offset)};
    // The common form of an entry within the current buffer is parsed
    // without a limit of its own; the checks are those the full parse would
    // make: depth left for one more level, the entry within the limit, and
    // (below) the UTF-8 of its strings, key first.
    const uint8_t size = static_cast<uint8_t>(*ptr);
    if (may_be_common && size < 128 && ctx->depth() > 0 &&
        int64_t{size} + 1 <= ctx->BytesUntilDoneCheck(ptr) &&
        (varint32_pair
             ? ParseVarint32MapEntry(ptr + 1, ptr + 1 + size, slots)
             : ParseCommonMapEntry(ptr + 1, ptr + 1 + size, types, slots))) {
      ptr += 1 + size;
      for (uint32_t i = 0; i < 2; ++i) {
        if (IsMapStringType(types[i]) &&
            !MapStringIsAcceptable(*static_cast<std::string*>(slots[i]),
                                   types[i], info, table, entry)) {
          map.DiscardNode(node);
          return Error(msg, nullptr, ctx, data, table, 0);
        }
      }
    } else {
      ptr = ctx->ParseLengthDelimitedInlined(ptr, [&](const char* p) {
        return ParseOneMapEntry(node, p, ctx, aux, table, entry, map);
      });
      if (ptr == nullptr) {
        map.DiscardNode(node);
        return Error(msg, ptr, ctx, data, table, 0);
      }
    }
    bool keep = true;
    if (info.value_is_validated_enum) {
      int32_t value;
      std::memcpy(&value, node->GetVoidValue(map.layout().value_offset),
                  sizeof(value));
      if (!ValidateEnum(value, aux[1].enum_data)) {
        WriteMapEntryAsUnknown(msg, table, tag >> 3, node, info, map);
        map.DiscardNode(node);
        keep = false;
      }
    }
    if (keep) map.InsertReplacing(node);
    if (ctx->Done(&ptr)) return ptr;
    uint32_t next_tag;
    const char* next = ReadTag(ptr, &next_tag);
    if (next == nullptr || next_tag != tag) return ptr;
    ptr = next;
  }
}

// ============================================================================
// Fast entries
// ============================================================================
//
// A fast function is reached with the input's first two bytes XORed into
// the low 16 bits of its data word: they are zero (the low 8 for one-byte
// tags) exactly when the tag is the one the entry was built for. On a
// mismatch the field goes to the mini parser, which handles every case.
//
// Fast functions set their field's has-bit directly in the message and
// return to the parse loop; the loop's next dispatch is the only call on
// the common path.

namespace {

// The tag encoded in the coded form of a one- or two-byte tag.
inline uint32_t DecodedTag(uint8_t coded) { return coded; }
inline uint32_t DecodedTag(uint16_t coded) {
  return (coded & 0x7Fu) | (uint32_t{coded} >> 8) << 7;
}

template <typename TagType>
inline bool TagMismatch(TcFieldData data) {
  return data.coded_tag<TagType>() != 0;
}

template <typename FieldType, bool zigzag>
inline FieldType ConvertVarint(uint64_t v) {
  if constexpr (std::is_same<FieldType, bool>::value) {
    return v != 0;
  } else if constexpr (sizeof(FieldType) == 4) {
    const uint32_t low = static_cast<uint32_t>(v);
    if constexpr (zigzag) {
      return static_cast<FieldType>(WireFormatLite::ZigZagDecode32(low));
    }
    return static_cast<FieldType>(low);
  } else {
    if constexpr (zigzag) {
      return static_cast<FieldType>(WireFormatLite::ZigZagDecode64(v));
    }
    return static_cast<FieldType>(v);
  }
}

template <typename T>
inline RepeatedField<T>& RepeatedAt(MessageLite* msg, TcFieldData data) {
  return RefAt<RepeatedField<T>>(msg, data.offset());
}

// Appends the values of a run of same-tag elements to a repeated scalar
// field, keeping the size, the capacity and the element pointer in locals:
// through `RepeatedField::Add`, every element store could alias the size
// (both are 32-bit integers), so each value would wait for the previous
// one's size to go through memory. `Commit` writes the size back and must
// run before anything else looks at the field. Growth goes through the
// field's own `Add`, so capacities are those of element-wise adding.
template <typename T>
class FieldAppender {
 public:
  explicit FieldAppender(RepeatedField<T>& field)
      : field_(field),
        data_(field.mutable_data()),
        size_(field.size()),
        capacity_(field.Capacity()) {}

  KESTRIUM_ALWAYS_INLINE void Add(T value) {
    if (KESTRIUM_PREDICT_FALSE(size_ == capacity_)) {
      Commit();
      field_.Add(value);
      data_ = field_.mutable_data();
      size_ = field_.size();
      capacity_ = field_.Capacity();
      return;
    }
    data_[size_++] = value;
  }

  // Free capacity, and an Add that uses it (for loops that checked room).
  int room() const { return capacity_ - size_; }
  void AddReserved(T value) { data_[size_++] = value; }

  void Commit() { field_.AddNAlreadyReserved(size_ - field_.size()); }

 private:
  RepeatedField<T>& field_;
  T* data_;
  int size_;
  int capacity_;
};

// Before a packed varint payload (its length at `ptr`) is decoded: when the
// current buffer holds at least 16 of its bytes and the field has less spare
// capacity than that, the values in those bytes are counted (bytes without
// the continuation bit, plus one for an unfinished last one) and room for
// all of them is reserved at once. The count is bounded by the bytes held,
// so malformed input cannot make it allocate more than the input is long.
template <typename T>
void ReserveForPackedVarints(RepeatedField<T>* field, const char* ptr,
                             ParseContext* ctx) {
  const char* p = ptr;
  const int size = ReadSize(&p);
  if (p == nullptr || size < 16) return;
  const int in_buffer = (std::min)(size, ctx->BytesAvailable(p));
  if (in_buffer < 16 || field->Capacity() - field->size() >= in_buffer) {
    return;
  }
  int count = 0;
  for (int i = 0; i < in_buffer; ++i) {
    count += static_cast<uint8_t>(p[i]) < 128 ? 1 : 0;
  }
  if (static_cast<uint8_t>(p[in_buffer - 1]) >= 128) ++count;
  field->Reserve(field->size() + count);
}

// The same for new elements of a repeated string or message field that has
// no cleared elements: the free pointer slots and their count stay in
// locals, and the field's two counts are written once by `Commit` (which
// must run before anything else looks at the field). A full array grows
// through AddNewElement, as adding one element at a time would.
class NewElementAppender {
 public:
  explicit NewElementAppender(RepeatedPtrFieldBase& field) : field_(field) {
    slots_ = field.NewElementSlots(&free_);
  }

  // Makes sure the next Add has a slot, growing the array first when it
  // is full; called before the element is made, so that allocations come
  // in the order of `Add` on the field.
  KESTRIUM_ALWAYS_INLINE void MakeRoom() {
    if (KESTRIUM_PREDICT_FALSE(free_ == 0)) {
      Commit();
      field_.MakeRoomForNewElement();
      slots_ = field_.NewElementSlots(&free_);
    }
  }

  KESTRIUM_ALWAYS_INLINE void Add(void* element) {
    if (KESTRIUM_PREDICT_FALSE(free_ == 0)) {
      // No array yet: the first element goes into the field itself.
      Commit();
      field_.AddNewElement(element);
      slots_ = field_.NewElementSlots(&free_);
      return;
    }
    slots_[filled_++] = element;
    --free_;
  }

  void Commit() {
    field_.CommitNewElements(filled_);
    slots_ += filled_;
    filled_ = 0;
  }

  // Picks the slots up again after the field was changed directly (after a
  // Commit).
  void Refresh() { slots_ = field_.NewElementSlots(&free_); }

 private:
  RepeatedPtrFieldBase& field_;
  void** slots_;
  int free_ = 0;
  int filled_ = 0;
};

}  // namespace

#define KESTRIUM_TC_PARAMS                                               \
  MessageLite *msg, const char *ptr, ParseContext *ctx, TcFieldData data, \
      const TcParseTableBase *table, uint32_t hasbits
#define KESTRIUM_TC_ARGS msg, ptr, ctx, data, table, hasbits
#define KESTRIUM_TC_TO_MINIPARSE() \
  return MiniParse(msg, ptr, ctx, TcFieldData(), table, hasbits)

// ---- Varints ---------------------------------------------------------------

template <typename FieldType, typename TagType, bool zigzag>
KESTRIUM_ALWAYS_INLINE const char* TcParser::SingularVarint(
    KESTRIUM_TC_PARAMS) {
  if (std::is_same<FieldType, bool>::value && sizeof(TagType) == 1) {
    // The value byte is part of the check: only 0 and 1 take this path.
    if (KESTRIUM_PREDICT_FALSE((data.data & 0xFEFF) != 0)) {
      KESTRIUM_TC_TO_MINIPARSE();
    }
  } else if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  const uint8_t first = static_cast<uint8_t>(ptr[sizeof(TagType)]);
  if (KESTRIUM_PREDICT_FALSE(first >= 128)) {
    // Two-byte values are decoded here too; longer ones out of line.
    const uint8_t second = static_cast<uint8_t>(ptr[sizeof(TagType) + 1]);
    if (KESTRIUM_PREDICT_FALSE(second >= 128)) {
      return SingularVarBigint<FieldType, TagType, zigzag>(KESTRIUM_TC_ARGS);
    }
    RefAt<FieldType>(msg, data.offset()) = ConvertVarint<FieldType, zigzag>(
        (uint64_t{first} - 128) | uint64_t{second} << 7);
    SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
    return ptr + sizeof(TagType) + 2;
  }
  RefAt<FieldType>(msg, data.offset()) =
      ConvertVarint<FieldType, zigzag>(first);
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  return ptr + sizeof(TagType) + 1;
}

template <typename FieldType, typename TagType, bool zigzag>
KESTRIUM_NOINLINE const char* TcParser::SingularVarBigint(KESTRIUM_TC_PARAMS) {
  uint64_t value;
  ptr = VarintParse(ptr + sizeof(TagType), &value);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, hasbits);
  }
  RefAt<FieldType>(msg, data.offset()) =
      ConvertVarint<FieldType, zigzag>(value);
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  return ptr;
}

template <typename FieldType, typename TagType, bool zigzag>
const char* TcParser::RepeatedVarint(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  FieldAppender<FieldType> field(RepeatedAt<FieldType>(msg, data));
  const TagType expected = UnalignedLoad<TagType>(ptr);
  // At the top of the loop `ptr` is at the expected tag, and the bytes from
  // there are readable.
  for (;;) {
    uint64_t value;
    ptr = VarintParse(ptr + sizeof(TagType), &value);
    if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
      field.Commit();
      return Error(msg, ptr, ctx, data, table, 0);
    }
    field.Add(ConvertVarint<FieldType, zigzag>(value));
    if (ctx->Done(&ptr) || UnalignedLoad<TagType>(ptr) != expected) break;
    if constexpr (sizeof(TagType) == 1) {
      // A run of elements of two bytes, the tag and a value below 128, is
      // taken with one load and one compare each, for as many elements as
      // fit both the free capacity and the bytes before `Done` has to look
      // (so `Done` would return false after each of them).
      int64_t n = (std::min)(int64_t{field.room()},
                             ctx->BytesUntilDoneCheck(ptr) / 2);
      // Four elements at a time while all four have that form.
      const uint64_t pattern = uint64_t{expected} * 0x0001000100010001u;
      for (; n >= 4; n -= 4) {
        const uint64_t eight = UnalignedLoad<uint64_t>(ptr);
        if ((eight & 0x80FF80FF80FF80FFu) != pattern) break;
        field.AddReserved(
            ConvertVarint<FieldType, zigzag>((eight >> 8) & 0x7F));
        field.AddReserved(
            ConvertVarint<FieldType, zigzag>((eight >> 24) & 0x7F));
        field.AddReserved(
            ConvertVarint<FieldType, zigzag>((eight >> 40) & 0x7F));
        field.AddReserved(ConvertVarint<FieldType, zigzag>(eight >> 56));
        ptr += 8;
      }
      for (; n > 0; --n) {
        const uint16_t two = UnalignedLoad<uint16_t>(ptr);
        if ((two & 0x80FF) != expected) break;
        field.AddReserved(ConvertVarint<FieldType, zigzag>(two >> 8));
        ptr += 2;
      }
      if (n == 0 &&
          (ctx->Done(&ptr) || UnalignedLoad<TagType>(ptr) != expected)) {
        break;
      }
      // Otherwise a longer value, or another tag, ends the run (before any
      // limit, so no `Done` is needed).
      if (n > 0 && UnalignedLoad<TagType>(ptr) != expected) break;
    }
  }
  field.Commit();
  return ptr;
}

template <typename FieldType, typename TagType, bool zigzag>
const char* TcParser::PackedVarint(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  auto* field = &RepeatedAt<FieldType>(msg, data);
  ptr += sizeof(TagType);
  ReserveForPackedVarints(field, ptr, ctx);
  ptr = ctx->ReadPackedVarint(ptr, [field](uint64_t v) {
    field->Add(ConvertVarint<FieldType, zigzag>(v));
  });
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  return ptr;
}

// ---- Closed enums ----------------------------------------------------------

template <TcParser::EnumCheck check>
inline bool TcParser::FastEnumIsValid(int32_t value,
                                      const TcParseTableBase* table,
                                      TcFieldData data) {
  const FieldAux& aux = *table->field_aux(data.aux_idx());
  if constexpr (check == EnumCheck::kRange) {
    return ValidateEnumRange(value, aux);
  } else {
    return ValidateEnum(value, aux.enum_data);
  }
}

template <typename TagType, TcParser::EnumCheck check>
const char* TcParser::SingularEnum(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  uint64_t raw;
  const char* end = VarintParse(ptr + sizeof(TagType), &raw);
  if (KESTRIUM_PREDICT_FALSE(end == nullptr)) {
    return Error(msg, end, ctx, data, table, hasbits);
  }
  const int32_t value = static_cast<int32_t>(raw);
  if (KESTRIUM_PREDICT_FALSE(!FastEnumIsValid<check>(value, table, data))) {
    return FastUnknownEnumFallback(KESTRIUM_TC_ARGS);
  }
  RefAt<int32_t>(msg, data.offset()) = value;
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  return end;
}

template <typename TagType, TcParser::EnumCheck check>
const char* TcParser::RepeatedEnum(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  FieldAppender<int32_t> field(RepeatedAt<int32_t>(msg, data));
  const TagType expected = UnalignedLoad<TagType>(ptr);
  do {
    uint64_t raw;
    ptr = VarintParse(ptr + sizeof(TagType), &raw);
    if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
      field.Commit();
      return Error(msg, ptr, ctx, data, table, 0);
    }
    const int32_t value = static_cast<int32_t>(raw);
    if (KESTRIUM_PREDICT_TRUE(FastEnumIsValid<check>(value, table, data))) {
      field.Add(value);
    } else {
      AddUnknownEnum(msg, table, DecodedTag(expected), value);
    }
    if (ctx->Done(&ptr)) break;
  } while (UnalignedLoad<TagType>(ptr) == expected);
  field.Commit();
  return ptr;
}

template <typename TagType, TcParser::EnumCheck check>
const char* TcParser::PackedEnum(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  auto* field = &RepeatedAt<int32_t>(msg, data);
  const uint32_t tag = DecodedTag(UnalignedLoad<TagType>(ptr));
  ptr += sizeof(TagType);
  ReserveForPackedVarints(field, ptr, ctx);
  ptr = ctx->ReadPackedVarint(ptr, [=](uint64_t raw) {
    const int32_t value = static_cast<int32_t>(raw);
    if (KESTRIUM_PREDICT_TRUE(FastEnumIsValid<check>(value, table, data))) {
      field->Add(value);
    } else {
      AddUnknownEnum(msg, table, tag, value);
    }
  });
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  return ptr;
}

// Enums of 0..max or 1..max with max below 128: the one-byte value is
// checked against the max in the aux byte; anything else (longer values,
// values out of range) is left to the mini parser.
template <typename TagType, uint8_t min>
const char* TcParser::SingularEnumSmallRange(KESTRIUM_TC_PARAMS) {
  const uint8_t value = static_cast<uint8_t>(ptr[sizeof(TagType)]);
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data) || value < min ||
                             value > data.aux_idx())) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  RefAt<int32_t>(msg, data.offset()) = value;
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  return ptr + sizeof(TagType) + 1;
}

template <typename TagType, uint8_t min>
const char* TcParser::RepeatedEnumSmallRange(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  FieldAppender<int32_t> field(RepeatedAt<int32_t>(msg, data));
  const TagType expected = UnalignedLoad<TagType>(ptr);
  const uint8_t max = data.aux_idx();
  do {
    const uint8_t value = static_cast<uint8_t>(ptr[sizeof(TagType)]);
    // An element the byte check cannot take goes to the mini parser, which
    // validates it (and the elements after it) in full.
    if (KESTRIUM_PREDICT_FALSE(value < min || value > max)) {
      field.Commit();
      SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
      return MiniParse(msg, ptr, ctx, TcFieldData(), table, 0);
    }
    field.Add(value);
    ptr += sizeof(TagType) + 1;
    if (ctx->Done(&ptr)) break;
  } while (UnalignedLoad<TagType>(ptr) == expected);
  field.Commit();
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  return ptr;
}

template <typename TagType, uint8_t min>
const char* TcParser::PackedEnumSmallRange(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  auto* field = &RepeatedAt<int32_t>(msg, data);
  const uint32_t tag = DecodedTag(UnalignedLoad<TagType>(ptr));
  const int64_t max = data.aux_idx();
  ptr += sizeof(TagType);
  ReserveForPackedVarints(field, ptr, ctx);
  ptr = ctx->ReadPackedVarint(ptr, [=](uint64_t raw) {
    const int32_t value = static_cast<int32_t>(raw);
    if (KESTRIUM_PREDICT_TRUE(value >= min && value <= max)) {
      field->Add(value);
    } else {
      AddUnknownEnum(msg, table, tag, value);
    }
  });
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  return ptr;
}

const char* TcParser::FastUnknownEnumFallback(KESTRIUM_TC_PARAMS) {
  uint32_t tag;
  ptr = ReadTag(ptr, &tag);
  uint64_t raw = 0;
  if (ptr != nullptr) ptr = VarintParse(ptr, &raw);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  AddUnknownEnum(msg, table, tag, static_cast<int32_t>(raw));
  return ptr;
}

const char* TcParser::MpUnknownEnumFallback(KESTRIUM_TC_PARAMS) {
  uint64_t raw;
  ptr = VarintParse(ptr, &raw);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, hasbits);
  }
  SyncHasbits(msg, hasbits, table);
  AddUnknownEnum(msg, table, data.tag(), static_cast<int32_t>(raw));
  return ptr;
}

// ---- Fixed-width values ----------------------------------------------------

template <typename FieldType, typename TagType>
KESTRIUM_ALWAYS_INLINE const char* TcParser::SingularFixed(
    KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  std::memcpy(&RefAt<FieldType>(msg, data.offset()), ptr + sizeof(TagType),
              sizeof(FieldType));
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  return ptr + sizeof(TagType) + sizeof(FieldType);
}

template <typename FieldType, typename TagType>
const char* TcParser::RepeatedFixed(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  FieldAppender<FieldType> field(RepeatedAt<FieldType>(msg, data));
  const TagType expected = UnalignedLoad<TagType>(ptr);
  do {
    field.Add(UnalignedLoad<FieldType>(ptr + sizeof(TagType)));
    ptr += sizeof(TagType) + sizeof(FieldType);
    if (ctx->Done(&ptr)) break;
  } while (UnalignedLoad<TagType>(ptr) == expected);
  field.Commit();
  return ptr;
}

template <typename FieldType, typename TagType>
const char* TcParser::PackedFixed(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  ptr += sizeof(TagType);
  const int size = ReadSize(&ptr);
  if (ptr != nullptr) {
    ptr = ctx->ReadPackedFixed(ptr, size, &RepeatedAt<FieldType>(msg, data));
  }
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  return ptr;
}

// ---- Strings ---------------------------------------------------------------

void TcParser::ReportFastUtf8Error(uint32_t tag,
                                   const TcParseTableBase* table) {
  const FieldEntry* entry = FindFieldEntry(table, tag >> 3);
  PrintUtf8ErrorLog(MessageName(table),
                    entry != nullptr ? FieldName(table, entry)
                                     : absl::string_view(),
                    "parsing");
}

template <typename TagType, bool utf8>
const char* TcParser::SingularString(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  const TagType coded = UnalignedLoad<TagType>(ptr);
  ptr += sizeof(TagType);
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  const int size = ReadSize(&ptr);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  std::string* value;
  ptr = ReadArenaStringValue(RefAt<ArenaStringPtr>(msg, data.offset()),
                             msg->GetArena(), ctx, ptr, size, &value);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  if (utf8 && !IsValidUtf8(value->data(), value->size())) {
    ReportFastUtf8Error(DecodedTag(coded), table);
    return Error(msg, nullptr, ctx, data, table, 0);
  }
  return ptr;
}

template <typename TagType, bool utf8>
const char* TcParser::RepeatedString(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  // The field is a RepeatedPtrField<std::string>, used through its base.
  auto& field = RefAt<RepeatedPtrFieldBase>(msg, data.offset());
  Arena* const arena = field.GetArena();
  const TagType expected = UnalignedLoad<TagType>(ptr);
  if (KESTRIUM_PREDICT_TRUE(!field.HasClearedElements())) {
    // Every element is new: each is made with its value (rather than made
    // empty and then assigned) and appended with the counts in locals.
    NewElementAppender out(field);
    do {
      ptr += sizeof(TagType);
      const int size = ReadSize(&ptr);
      if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
        out.Commit();
        return Error(msg, ptr, ctx, data, table, 0);
      }
      std::string* value;
      if (KESTRIUM_PREDICT_TRUE(size <= ctx->BytesAvailable(ptr))) {
        out.MakeRoom();
        value = NewStringValue(arena, ctx, ptr, size);
        out.Add(value);
        ptr += size;
      } else {
        out.Commit();
        value = field.Add<GenericTypeHandler<std::string>>();
        out.Refresh();
        ptr = ctx->ReadString(ptr, size, value);
        if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
          return Error(msg, ptr, ctx, data, table, 0);
        }
      }
      if (utf8 && !IsValidUtf8(value->data(), value->size())) {
        out.Commit();
        ReportFastUtf8Error(DecodedTag(expected), table);
        return Error(msg, nullptr, ctx, data, table, 0);
      }
      if (ctx->Done(&ptr)) break;
    } while (UnalignedLoad<TagType>(ptr) == expected);
    out.Commit();
    return ptr;
  }
  do {
    ptr += sizeof(TagType);
    const int size = ReadSize(&ptr);
    if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
      return Error(msg, ptr, ctx, data, table, 0);
    }
    std::string* value = field.Add<GenericTypeHandler<std::string>>();
    ptr = ctx->ReadString(ptr, size, value);
    if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
      return Error(msg, ptr, ctx, data, table, 0);
    }
    if (utf8 && !IsValidUtf8(value->data(), value->size())) {
      ReportFastUtf8Error(DecodedTag(expected), table);
      return Error(msg, nullptr, ctx, data, table, 0);
    }
    if (ctx->Done(&ptr)) return ptr;
  } while (UnalignedLoad<TagType>(ptr) == expected);
  return ptr;
}

template <typename TagType, bool utf8>
const char* TcParser::SingularMicroString(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  const char* const tag_ptr = ptr;
  const TagType coded = UnalignedLoad<TagType>(ptr);
  ptr += sizeof(TagType);
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  const int size = ReadSize(&ptr);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  MicroString& field = RefAt<MicroString>(msg, data.offset());
  Arena* arena = msg->GetArena();
  // The 16 bytes from the tag on are always readable; a value that ends
  // within them (and within the limit) is taken in place.
  if (size <= (tag_ptr + EpsCopyInputStream::kSlopBytes) - ptr &&
      size <= ctx->BytesUntilLimit(ptr)) {
    const absl::string_view value(ptr, static_cast<size_t>(size));
    if (utf8 && !IsValidUtf8(value.data(), value.size())) {
      ReportFastUtf8Error(DecodedTag(coded), table);
      return Error(msg, nullptr, ctx, data, table, 0);
    }
    field.SetImpl(value, arena, MicroString::kInlineCapacity);
    return ptr + size;
  }
  ptr = ctx->ReadMicroStringFallback(ptr, size, &field, arena,
                                     MicroString::kInlineCapacity);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  if (utf8 && !IsValidUtf8(field.Get().data(), field.Get().size())) {
    ReportFastUtf8Error(DecodedTag(coded), table);
    return Error(msg, nullptr, ctx, data, table, 0);
  }
  return ptr;
}

// ---- Messages and groups ---------------------------------------------------

template <typename TagType, bool is_group, bool use_table>
const char* TcParser::SingularMessage(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  const uint32_t tag = DecodedTag(UnalignedLoad<TagType>(ptr));
  ptr += sizeof(TagType);
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  const FieldAux& aux = *table->field_aux(data.aux_idx());
  const TcParseTableBase* sub_table =
      use_table ? aux.table : GetTcParseTable(*aux.message_default());
  MessageLite*& field = RefAt<MessageLite*>(msg, data.offset());
  if (field == nullptr) {
    Arena* arena = msg->GetArena();
    field = use_table ? NewMessage(sub_table->class_data, arena, ctx)
                      : aux.message_default()->New(arena);
  }
  ptr = ParseSubMessage(field, ptr, ctx, sub_table, tag, is_group);
  if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
    return Error(msg, ptr, ctx, data, table, 0);
  }
  return ptr;
}

template <typename TagType, bool is_group, bool use_table>
const char* TcParser::RepeatedMessage(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  const TagType expected = UnalignedLoad<TagType>(ptr);
  const uint32_t tag = DecodedTag(expected);
  SyncHasbits(msg, hasbits | data.hasbit_mask(), table);
  const FieldAux& aux = *table->field_aux(data.aux_idx());
  const TcParseTableBase* sub_table =
      use_table ? aux.table : GetTcParseTable(*aux.message_default());
  auto* field = &RefAt<RepeatedPtrFieldBase>(msg, data.offset());
  do {
    MessageLite* sub = AddSubMessage(field, sub_table->class_data, ctx);
    ptr = ParseSubMessage(sub, ptr + sizeof(TagType), ctx, sub_table, tag,
                          is_group);
    if (KESTRIUM_PREDICT_FALSE(ptr == nullptr)) {
      return Error(msg, ptr, ctx, data, table, 0);
    }
    if (ctx->Done(&ptr)) return ptr;
  } while (UnalignedLoad<TagType>(ptr) == expected);
  return ptr;
}

template <typename TagType>
const char* TcParser::EndGroup(KESTRIUM_TC_PARAMS) {
  if (KESTRIUM_PREDICT_FALSE(TagMismatch<TagType>(data))) {
    KESTRIUM_TC_TO_MINIPARSE();
  }
  SyncHasbits(msg, hasbits, table);
  ctx->SetLastTag(data.end_group_tag());
  return ptr + sizeof(TagType);
}

// ---- The named entries -----------------------------------------------------

#define KESTRIUM_TC_DEFINE(name, ...) \
  const char* TcParser::name(KESTRIUM_TC_PARAMS) { return __VA_ARGS__(KESTRIUM_TC_ARGS); }

#define KESTRIUM_TC_DEFINE_VARINT(name, type, zigzag)                      \
  KESTRIUM_TC_DEFINE(name##S1, SingularVarint<type, uint8_t, zigzag>)      \
  KESTRIUM_TC_DEFINE(name##S2, SingularVarint<type, uint16_t, zigzag>)     \
  KESTRIUM_TC_DEFINE(name##R1, RepeatedVarint<type, uint8_t, zigzag>)      \
  KESTRIUM_TC_DEFINE(name##R2, RepeatedVarint<type, uint16_t, zigzag>)     \
  KESTRIUM_TC_DEFINE(name##P1, PackedVarint<type, uint8_t, zigzag>)        \
  KESTRIUM_TC_DEFINE(name##P2, PackedVarint<type, uint16_t, zigzag>)

KESTRIUM_TC_DEFINE_VARINT(FastV8, bool, false)
KESTRIUM_TC_DEFINE_VARINT(FastV32, uint32_t, false)
KESTRIUM_TC_DEFINE_VARINT(FastV64, uint64_t, false)
KESTRIUM_TC_DEFINE_VARINT(FastZ32, int32_t, true)
KESTRIUM_TC_DEFINE_VARINT(FastZ64, int64_t, true)

#define KESTRIUM_TC_DEFINE_FIXED(name, type)                   \
  KESTRIUM_TC_DEFINE(name##S1, SingularFixed<type, uint8_t>)   \
  KESTRIUM_TC_DEFINE(name##S2, SingularFixed<type, uint16_t>)  \
  KESTRIUM_TC_DEFINE(name##R1, RepeatedFixed<type, uint8_t>)   \
  KESTRIUM_TC_DEFINE(name##R2, RepeatedFixed<type, uint16_t>)  \
  KESTRIUM_TC_DEFINE(name##P1, PackedFixed<type, uint8_t>)     \
  KESTRIUM_TC_DEFINE(name##P2, PackedFixed<type, uint16_t>)

KESTRIUM_TC_DEFINE_FIXED(FastF32, uint32_t)
KESTRIUM_TC_DEFINE_FIXED(FastF64, uint64_t)

#define KESTRIUM_TC_DEFINE_ENUM(name, check)                        \
  KESTRIUM_TC_DEFINE(name##S1, SingularEnum<uint8_t, check>)        \
  KESTRIUM_TC_DEFINE(name##S2, SingularEnum<uint16_t, check>)       \
  KESTRIUM_TC_DEFINE(name##R1, RepeatedEnum<uint8_t, check>)        \
  KESTRIUM_TC_DEFINE(name##R2, RepeatedEnum<uint16_t, check>)       \
  KESTRIUM_TC_DEFINE(name##P1, PackedEnum<uint8_t, check>)          \
  KESTRIUM_TC_DEFINE(name##P2, PackedEnum<uint16_t, check>)

KESTRIUM_TC_DEFINE_ENUM(FastEv, EnumCheck::kData)
KESTRIUM_TC_DEFINE_ENUM(FastEr, EnumCheck::kRange)

#define KESTRIUM_TC_DEFINE_SMALL_ENUM(name, min)                         \
  KESTRIUM_TC_DEFINE(name##S1, SingularEnumSmallRange<uint8_t, min>)     \
  KESTRIUM_TC_DEFINE(name##S2, SingularEnumSmallRange<uint16_t, min>)    \
  KESTRIUM_TC_DEFINE(name##R1, RepeatedEnumSmallRange<uint8_t, min>)     \
  KESTRIUM_TC_DEFINE(name##R2, RepeatedEnumSmallRange<uint16_t, min>)    \
  KESTRIUM_TC_DEFINE(name##P1, PackedEnumSmallRange<uint8_t, min>)       \
  KESTRIUM_TC_DEFINE(name##P2, PackedEnumSmallRange<uint16_t, min>)

KESTRIUM_TC_DEFINE_SMALL_ENUM(FastEr0, 0)
KESTRIUM_TC_DEFINE_SMALL_ENUM(FastEr1, 1)

KESTRIUM_TC_DEFINE(FastBS1, SingularString<uint8_t, false>)
KESTRIUM_TC_DEFINE(FastBS2, SingularString<uint16_t, false>)
KESTRIUM_TC_DEFINE(FastBR1, RepeatedString<uint8_t, false>)
KESTRIUM_TC_DEFINE(FastBR2, RepeatedString<uint16_t, false>)
KESTRIUM_TC_DEFINE(FastUS1, SingularString<uint8_t, true>)
KESTRIUM_TC_DEFINE(FastUS2, SingularString<uint16_t, true>)
KESTRIUM_TC_DEFINE(FastUR1, RepeatedString<uint8_t, true>)
KESTRIUM_TC_DEFINE(FastUR2, RepeatedString<uint16_t, true>)
KESTRIUM_TC_DEFINE(FastBmS1, SingularMicroString<uint8_t, false>)
KESTRIUM_TC_DEFINE(FastBmS2, SingularMicroString<uint16_t, false>)
KESTRIUM_TC_DEFINE(FastUmS1, SingularMicroString<uint8_t, true>)
KESTRIUM_TC_DEFINE(FastUmS2, SingularMicroString<uint16_t, true>)

// Inlined strings and cords have no fast path of their own.
#define KESTRIUM_TC_DEFINE_MINIPARSE(name)                             \
  const char* TcParser::name(KESTRIUM_TC_PARAMS) {                     \
    (void)data;                                                        \
    KESTRIUM_TC_TO_MINIPARSE();                                        \
  }
KESTRIUM_TC_DEFINE_MINIPARSE(FastBiS1)
KESTRIUM_TC_DEFINE_MINIPARSE(FastBiS2)
KESTRIUM_TC_DEFINE_MINIPARSE(FastUiS1)
KESTRIUM_TC_DEFINE_MINIPARSE(FastUiS2)
KESTRIUM_TC_DEFINE_MINIPARSE(FastBcS1)
KESTRIUM_TC_DEFINE_MINIPARSE(FastBcS2)
KESTRIUM_TC_DEFINE_MINIPARSE(FastBcR1)
KESTRIUM_TC_DEFINE_MINIPARSE(FastBcR2)
KESTRIUM_TC_DEFINE_MINIPARSE(FastUcS1)
KESTRIUM_TC_DEFINE_MINIPARSE(FastUcS2)
KESTRIUM_TC_DEFINE_MINIPARSE(FastUcR1)
KESTRIUM_TC_DEFINE_MINIPARSE(FastUcR2)

#define KESTRIUM_TC_DEFINE_MESSAGE(name, is_group, use_table)                \
  KESTRIUM_TC_DEFINE(name##S1, SingularMessage<uint8_t, is_group, use_table>) \
  KESTRIUM_TC_DEFINE(name##S2, SingularMessage<uint16_t, is_group, use_table>) \
  KESTRIUM_TC_DEFINE(name##R1, RepeatedMessage<uint8_t, is_group, use_table>) \
  KESTRIUM_TC_DEFINE(name##R2, RepeatedMessage<uint16_t, is_group, use_table>)

KESTRIUM_TC_DEFINE_MESSAGE(FastMd, false, false)
KESTRIUM_TC_DEFINE_MESSAGE(FastMt, false, true)
KESTRIUM_TC_DEFINE_MESSAGE(FastGd, true, false)
KESTRIUM_TC_DEFINE_MESSAGE(FastGt, true, true)

KESTRIUM_TC_DEFINE(FastEndG1, EndGroup<uint8_t>)
KESTRIUM_TC_DEFINE(FastEndG2, EndGroup<uint16_t>)

#undef KESTRIUM_TC_DEFINE_MESSAGE
#undef KESTRIUM_TC_DEFINE_MINIPARSE
#undef KESTRIUM_TC_DEFINE_SMALL_ENUM
#undef KESTRIUM_TC_DEFINE_ENUM
#undef KESTRIUM_TC_DEFINE_FIXED
#undef KESTRIUM_TC_DEFINE_VARINT
#undef KESTRIUM_TC_DEFINE

// ============================================================================
// Message sets
// ============================================================================

const char* TcParser::MessageSetWireFormatParseLoopLite(KESTRIUM_TC_PARAMS) {
  (void)data;
  SyncHasbits(msg, hasbits, table);
  ExtensionSet& extensions = RefAt<ExtensionSet>(msg, table->extension_offset);
  const MessageLite* extendee = table->class_data->prototype;
  InternalMetadata* metadata = &msg->_internal_metadata_;
  constexpr uint32_t kItemStartTag = 11;  // field 1, start group
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == kItemStartTag) {
      if (!ctx->EnterGroup()) return nullptr;
      ptr = extensions.ParseMessageSetItem(ptr, extendee, metadata, ctx);
      ctx->ExitGroup();
      // The item must end with its own end tag (12).
      if (ptr == nullptr || !ctx->ConsumeEndGroup(kItemStartTag)) {
        return nullptr;
      }
      continue;
    }
    if (tag == 0 || (tag & 7) == kWireEndGroup) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = extensions.ParseField(tag, ptr, extendee, metadata, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

#undef KESTRIUM_TC_TO_MINIPARSE
#undef KESTRIUM_TC_ARGS
#undef KESTRIUM_TC_PARAMS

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
