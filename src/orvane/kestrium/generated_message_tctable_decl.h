// The constant parse tables of the table-driven parser.
//
// Every message type has one immutable parse table that tells the parser
// (`TcParser`, "orvane/kestrium/generated_message_tctable_impl.h") where each
// field lives in the message and how to decode it. Generated code defines it
// as a constant `TcParseTable<...>`; dynamic messages build the same layout
// on the heap. A table is `TcParseTableBase` (the header) followed by five
// arrays, in this order:
//
//   fast entries   2^k entries {parse function, TcFieldData}; the entry for a
//                  tag is (coded tag & fast_idx_mask) >> 3, so the low bits
//                  of the field number pick it without any search.
//   field lookup   16-bit words locating the field entries of field numbers
//                  above 32: blocks of {first number (two words, low first),
//                  group count, count x {skip bits, first entry index}}, each
//                  group covering 16 consecutive numbers; ended by a block
//                  whose first number is 0xFFFFFFFF. Numbers 1 to 32 are
//                  found through the header's 32-bit skip map instead.
//   field entries  one 12-byte `FieldEntry` per field, sorted by number.
//   aux entries    8-byte `FieldAux` values: subtables, default instances,
//                  enum validation data and ranges, split offsets, ...
//   name data      the names that error messages need (see `TcParser`).
//
// The header stores the byte offsets of the arrays, so code that walks a
// table needs only a `const TcParseTableBase*`. Tables are shared by all
// threads; nothing in them is ever written after construction.

#ifndef ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_DECL_H_
#define ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_DECL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class MessageLite;

namespace internal {

class ParseContext;
struct ClassData;
struct TcParseTableBase;

// ============================================================================
// TcFieldData
// ============================================================================

// The 64-bit data word handed to every parse function.
//
// In a fast entry:
//   bits  0..15  the expected coded tag (the tag's varint bytes read as a
//                little-endian 16-bit value); the parse loop XORs the input's
//                first two bytes into these bits, so they read 0 when the
//                tag matched (only the low 8 bits count for one-byte tags);
//   bits 16..23  has-bit index within the first has-bit word (63 = none);
//   bits 24..31  aux entry index (for small enum ranges: the largest valid
//                value);
//   bits 48..63  the field's byte offset in the message.
// End-group entries keep the decoded end-group tag in bits 16..47 instead.
//
// When the mini parser calls a field function:
//   bits  0..31  the decoded tag;
//   bits 32..63  the byte distance of the field entry from the table start.
struct TcFieldData {
  constexpr TcFieldData() : data(0) {}
  explicit constexpr TcFieldData(uint64_t data) : data(data) {}

  // A fast field entry.
  constexpr TcFieldData(uint16_t coded_tag, uint8_t hasbit_idx, uint8_t aux_idx,
                        uint16_t offset)
      : data(uint64_t{offset} << 48 | uint64_t{aux_idx} << 24 |
             uint64_t{hasbit_idx} << 16 | uint64_t{coded_tag}) {}

  // A fast entry that is not a field (end-group tags, whole-message loops):
  // the coded tag and 32 bits of information.
  static constexpr TcFieldData NonField(uint16_t coded_tag, uint32_t info) {
    return TcFieldData(uint64_t{info} << 16 | uint64_t{coded_tag});
  }

  // The form the mini parser passes to field functions.
  static constexpr TcFieldData MiniParse(uint32_t tag, uint32_t entry_offset) {
    return TcFieldData(uint64_t{entry_offset} << 32 | uint64_t{tag});
  }

  // ---- Fast entry form ----
  template <typename TagType = uint16_t>
  constexpr TagType coded_tag() const {
    return static_cast<TagType>(data);
  }
  constexpr uint8_t hasbit_idx() const { return static_cast<uint8_t>(data >> 16); }
  constexpr uint8_t aux_idx() const { return static_cast<uint8_t>(data >> 24); }
  constexpr uint16_t offset() const { return static_cast<uint16_t>(data >> 48); }
  // The field's bit in the has-bit accumulator, or 0 when it has none. Has-bit
  // indexes of 32 and more (63 marks "no has-bit") never reach a shift.
  constexpr uint32_t hasbit_mask() const {
    return hasbit_idx() < 32 ? uint32_t{1} << hasbit_idx() : 0;
  }
  // End-group entries.
  constexpr uint32_t end_group_tag() const {
    return static_cast<uint32_t>(data >> 16);
  }

  // ---- Mini parser form ----
  constexpr uint32_t tag() const { return static_cast<uint32_t>(data); }
  constexpr uint32_t entry_offset() const {
    return static_cast<uint32_t>(data >> 32);
  }

  uint64_t data;
};

// Fast entries keep the field's byte offset in 16 bits, so a field whose
// offset is larger never gets one (the mini parser still finds it through
// its field entry). Table builders ask this before emitting a fast entry.
constexpr bool FastEntryOffsetFits(size_t offset) { return offset <= 0xFFFF; }

namespace tc_internal {
// Reached only when a fast entry is built at run time for an offset that
// does not fit; in a constant expression the call itself is the error.
[[noreturn]] KESTRIUM_EXPORT void FastEntryOffsetTooLarge(size_t offset);
}  // namespace tc_internal

// The data word of a fast field entry, refusing offsets that do not fit 16
// bits: a compile error in a constant table, a fatal error at run time.
constexpr TcFieldData MakeFastFieldData(uint16_t coded_tag, uint8_t hasbit_idx,
                                        uint8_t aux_idx, size_t offset) {
  return FastEntryOffsetFits(offset)
             ? TcFieldData(coded_tag, hasbit_idx, aux_idx,
                           static_cast<uint16_t>(offset))
             : (tc_internal::FastEntryOffsetTooLarge(offset), TcFieldData());
}

// The signature shared by every fast, mini-parse and fallback function:
// the message, the input position, the context, the data word, the table and
// the has-bit accumulator (bits of the message's first has-bit word gathered
// while a chain of functions runs). Returns the position after what was
// consumed, or null for a parse error (after writing the accumulated
// has-bits into the message).
using TailCallParseFunc = const char* (*)(MessageLite* msg, const char* ptr,
                                          ParseContext* ctx, TcFieldData data,
                                          const TcParseTableBase* table,
                                          uint32_t hasbits);

// Run after the parse loop of a table that has one (header flag bit 0).
using TcPostLoopHandler = const char* (*)(MessageLite* msg, const char* ptr,
                                          ParseContext* ctx);

// ============================================================================
// Aux entries
// ============================================================================

// Map information of a map field's aux entry. All zero means "not supported
// by the parser": such map fields go to the table's fallback, which keeps
// their entries as unknown fields.
//
// The aux entry after it holds what the value needs: the parse table of a
// message value, or the validation data of a closed-enum value.
struct MapAuxInfo {
  // The declared types of the key and the value, as
  // `WireFormatLite::FieldType` numbers (1 to 18); they decide the wire
  // type, the decoding and the node storage of each.
  uint32_t key_type_card : 8;
  uint32_t value_type_card : 8;
  // Whether the parser can handle this map type at all.
  uint32_t is_supported : 1;
  // The field is a plain `MapFieldLite`; when clear it is a `MapFieldBase`
  // (wrapped for reflection), whose map the parser brings up to date first.
  uint32_t use_lite : 1;
  // String keys and values (declared `string`, not `bytes`) are checked for
  // UTF-8: invalid data logs the UTF-8 line and fails the parse, or, with
  // only the second bit, logs it and keeps the data.
  uint32_t fail_on_utf8_failure : 1;
  uint32_t log_debug_utf8_failure : 1;
  // The value is a closed enum validated with the next aux entry's data.
  uint32_t value_is_validated_enum : 1;
  uint32_t reserved : 11;
  // Not used by this parser (node layouts come from the map itself); kept
  // zero.
  uint32_t node_info;
};

// Markers selecting the FieldAux constructor for values of the same C++
// type.
struct FieldAuxDefaultMessage {};
struct FieldAuxEnumData {};
struct FieldAuxOffset {};
struct FieldAuxNumber {};

// One aux entry: a pointer or two 32-bit values, 8 bytes in every build.
union FieldAux {
  constexpr FieldAux() : message_default_p(nullptr) {}
  // The parse table of a submessage type (kTvTable).
  constexpr FieldAux(const TcParseTableBase* table) : table(table) {}
  // The default instance of a submessage type (kTvDefault).
  constexpr FieldAux(FieldAuxDefaultMessage, const void* default_instance)
      : message_default_p(default_instance) {}
  // The address of the pointer to a submessage type's default instance
  // (kTvWeakPtr).
  constexpr FieldAux(const void* const* weak_default)
      : message_default_weak_p(weak_default) {}
  // Validation data of a closed enum (kTvEnum).
  constexpr FieldAux(FieldAuxEnumData, const uint32_t* enum_data)
      : enum_data(enum_data) {}
  // The valid range of a closed enum with contiguous values (kTvRange).
  constexpr FieldAux(int32_t first, int32_t last) : enum_range{first, last} {}
  // A byte offset or size (split part, inlined-string donation bits).
  constexpr FieldAux(FieldAuxOffset, uint32_t offset) : offset(offset) {}
  // A plain number (inlined string index).
  constexpr FieldAux(FieldAuxNumber, uint32_t number) : number(number) {}
  constexpr FieldAux(MapAuxInfo map_info) : map_info(map_info) {}

  const MessageLite* message_default() const {
    return static_cast<const MessageLite*>(message_default_p);
  }
  const MessageLite* message_default_weak() const {
    return static_cast<const MessageLite*>(*message_default_weak_p);
  }

  const TcParseTableBase* table;
  const void* message_default_p;
  const void* const* message_default_weak_p;
  const uint32_t* enum_data;
  struct {
    int32_t first;
    int32_t last;
  } enum_range;
  uint32_t offset;
  uint32_t number;
  MapAuxInfo map_info;
  uint64_t raw_;  // keeps every entry 8 bytes and 8-aligned
};
static_assert(sizeof(FieldAux) == 8, "aux entries are 8 bytes");

// ============================================================================
// TcParseTableBase
// ============================================================================

// The header of a parse table. See the file comment for the arrays that
// follow it.
struct alignas(uint64_t) TcParseTableBase {
  // Byte offset of the message's has-bit words; 0 when it has none.
  uint16_t has_bits_offset;
  // Byte offset of the message's extension set; 0 when it has none.
  uint16_t extension_offset;
  // The highest field number in the table (0 without fields).
  uint32_t max_field_number;
  // (number of fast entries - 1) << 3.
  uint8_t fast_idx_mask;
  // Bit 0: a post-loop handler exists.
  uint8_t flags;
  // Byte offsets of the arrays, from the start of the header.
  uint16_t lookup_table_offset;
  // Bit n set: field number n + 1 has no field entry (numbers 1 to 32).
  uint32_t skipmap32;
  uint32_t field_entries_offset;
  uint16_t num_field_entries;
  uint16_t num_aux_entries;
  uint32_t aux_offset;
  // The type's class data, used to create instances.
  const ClassData* class_data;
  TcPostLoopHandler post_loop_handler;
  // Handles the fields that are not in the table (unknown fields,
  // extensions) and the tags that end a message.
  TailCallParseFunc fallback;

  static constexpr uint8_t kHasPostLoopHandler = 1;

  constexpr TcParseTableBase(uint16_t has_bits_offset,
                             uint16_t extension_offset,
                             uint32_t max_field_number, uint8_t fast_idx_mask,
                             uint16_t lookup_table_offset, uint32_t skipmap32,
                             uint32_t field_entries_offset,
                             uint16_t num_field_entries,
                             uint16_t num_aux_entries, uint32_t aux_offset,
                             const ClassData* class_data,
                             TcPostLoopHandler post_loop_handler,
                             TailCallParseFunc fallback)
      : has_bits_offset(has_bits_offset),
        extension_offset(extension_offset),
        max_field_number(max_field_number),
        fast_idx_mask(fast_idx_mask),
        flags(post_loop_handler != nullptr ? kHasPostLoopHandler : 0),
        lookup_table_offset(lookup_table_offset),
        skipmap32(skipmap32),
        field_entries_offset(field_entries_offset),
        num_field_entries(num_field_entries),
        num_aux_entries(num_aux_entries),
        aux_offset(aux_offset),
        class_data(class_data),
        post_loop_handler(post_loop_handler),
        fallback(fallback) {}

  // A fast entry: the function to jump to and its data word.
  struct FastFieldEntry {
    constexpr FastFieldEntry() : target_(nullptr), bits() {}
    constexpr FastFieldEntry(TailCallParseFunc target, TcFieldData bits)
        : target_(target), bits(bits) {}
    TailCallParseFunc target() const { return target_; }

    TailCallParseFunc target_;
    TcFieldData bits;
  };

  // A field entry, 12 bytes.
  struct FieldEntry {
    // Byte offset of the field in the message (or in its split part).
    uint32_t offset;
    // The absolute bit number of the field's has-bit from the message start,
    // -1 for none; for oneof members the byte offset of the oneof's case
    // word.
    int32_t has_idx;
    uint16_t aux_idx;
    // Kind, cardinality, representation, transform and format
    // (`field_layout`).
    uint16_t type_card;
  };
  static_assert(sizeof(FieldEntry) == 12, "field entries are 12 bytes");

  bool has_post_loop_handler() const {
    return (flags & kHasPostLoopHandler) != 0;
  }

  const FastFieldEntry* fast_entry(size_t index) const {
    return reinterpret_cast<const FastFieldEntry*>(this + 1) + index;
  }
  // The lookup words for field numbers above 32.
  const uint16_t* field_lookup_begin() const {
    return reinterpret_cast<const uint16_t*>(
        reinterpret_cast<const char*>(this) + lookup_table_offset);
  }
  const FieldEntry* field_entries_begin() const {
    return reinterpret_cast<const FieldEntry*>(
        reinterpret_cast<const char*>(this) + field_entries_offset);
  }
  const FieldAux* field_aux(uint32_t index) const {
    return reinterpret_cast<const FieldAux*>(
               reinterpret_cast<const char*>(this) + aux_offset) +
           index;
  }
  const FieldAux* field_aux(const FieldEntry* entry) const {
    return field_aux(entry->aux_idx);
  }
  // The name data, right after the aux entries.
  const char* name_data() const {
    return reinterpret_cast<const char*>(field_aux(num_aux_entries));
  }
};

// Aux entry 0 of a table with inlined strings: the byte offset of the
// message's donation bit words.
inline constexpr uint32_t kInlinedStringAuxIdx = 0;
// Fixed aux positions of tables whose message has a split part: entry 1
// holds the byte offset of the message's pointer to the part, entry 2 the
// part's size.
inline constexpr uint32_t kSplitOffsetAuxIdx = 1;
inline constexpr uint32_t kSplitSizeAuxIdx = 2;

// The words a field lookup table takes for `blocks` blocks with `groups`
// 16-number groups in total, the end marker included.
constexpr size_t FieldLookupSize(size_t blocks, size_t groups) {
  return 2 + 3 * blocks + 2 * groups;
}

// ============================================================================
// TcParseTable
// ============================================================================

// A complete parse table of fixed shape, as generated code defines it:
//
//   constexpr TcParseTable<0, 3, 1, 0, 2> MyMessage::_table_ = {
//       {header...}, {{fast entries}}, {lookup words}, {{field entries}},
//       {{aux entries}}, {name bytes}};
//
// The header's array offsets are those of the members below
// (`offsetof(TcParseTable<...>, field_entries)` and so on). An array whose
// count is zero still takes one element of room; the header's counts, not
// the member sizes, say what is there. Since the name data is found right
// after the aux entries, a table with names but no aux entries sets
// `aux_offset` to the offset of `field_names`.
template <size_t kFastTableSizeLog2, size_t kNumFieldEntries,
          size_t kNumFieldAux, size_t kNameTableSize, size_t kFieldLookupSize>
struct alignas(uint64_t) TcParseTable {
  static_assert(kFastTableSizeLog2 <= 5, "at most 32 fast entries");
  static_assert(kFieldLookupSize >= 2, "the lookup ends with a marker");

  TcParseTableBase header;
  TcParseTableBase::FastFieldEntry fast_entries[1 << kFastTableSizeLog2];
  uint16_t field_lookup_table[kFieldLookupSize];
  TcParseTableBase::FieldEntry
      field_entries[kNumFieldEntries == 0 ? 1 : kNumFieldEntries];
  FieldAux aux_entries[kNumFieldAux == 0 ? 1 : kNumFieldAux];
  char field_names[kNameTableSize == 0 ? 1 : kNameTableSize];
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_DECL_H_
