// The parse-table builder: what a message type's parse table holds, worked
// out from its descriptor.
//
// `TailCallTableInfo` takes a `Descriptor` and one `FieldOptions` record per
// field and computes everything the table of the table-driven parser
// ("generated_message_tctable_decl.h") holds except byte offsets: the
// fallback, the fast entries and their parse functions, the field entries
// with their type cards, the aux entries, the field-number lookup and the
// name data. Two consumers turn the description into a table:
//
//   - the C++ back end prints it as the constant `_table_` of a generated
//     class (`MessageOptions::for_codegen` true), naming functions with
//     `TcParseFunctionName` and cards with `TypeCardToString`;
//   - `Reflection::CreateTcParseTable` lays it out in memory at run time for
//     types without generated code (`for_codegen` false), taking function
//     addresses from `TcParseFunctionAddress`.
//
// Because both start from the same description, a generated table and a
// run-time table of one type differ only where their options differ.
//
//   std::vector<TailCallTableInfo::FieldOptions> fields = ...;  // by number
//   TailCallTableInfo info(descriptor, {/*lite_runtime=*/false,
//                                       /*for_codegen=*/true}, fields);
//   for (const auto& slot : info.fast_entries) { ... }
//
// The builder has no recoverable errors: inconsistent input (unsorted
// fields, a repeated inlined string, an unknown lazy transform) stops the
// process with the failed condition. Building touches only the new object
// and reads immutable descriptors, so descriptions of different types may be
// built in parallel.

#ifndef ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_GEN_H_
#define ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_GEN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// ============================================================================
// Parse functions by number
// ============================================================================

// The parse functions a table can name, numbered so that a fast variant is
// its family's first value plus 1 for a two-byte tag, plus 2 for repeated,
// or plus 4 (P1) and 5 (P2) for packed. The numbers are stable: run-time
// tables map them to addresses through one array of 118 entries.
//
// `KESTRIUM_TC_PARSE_FUNCTIONS(X)` calls X(name, number) for every function;
// `KESTRIUM_TC_PARSER_FUNCTIONS(X)` for those `TcParser` defines (all but the
// lazy-message entries, which no table uses).
#define KESTRIUM_TC_FAMILY_S(X, name, first) \
  X(name##S1, (first)) X(name##S2, (first) + 1)
#define KESTRIUM_TC_FAMILY_SR(X, name, first) \
  KESTRIUM_TC_FAMILY_S(X, name, first)        \
  X(name##R1, (first) + 2) X(name##R2, (first) + 3)
#define KESTRIUM_TC_FAMILY_SRP(X, name, first) \
  KESTRIUM_TC_FAMILY_SR(X, name, first)        \
  X(name##P1, (first) + 4) X(name##P2, (first) + 5)
#define KESTRIUM_TC_PARSER_FUNCTIONS(X)                                  \
  KESTRIUM_TC_FAMILY_SRP(X, FastV8, 1)                                   \
  KESTRIUM_TC_FAMILY_SRP(X, FastV32, 7)                                  \
  KESTRIUM_TC_FAMILY_SRP(X, FastV64, 13)                                 \
  KESTRIUM_TC_FAMILY_SRP(X, FastZ32, 19)                                 \
  KESTRIUM_TC_FAMILY_SRP(X, FastZ64, 25)                                 \
  KESTRIUM_TC_FAMILY_SRP(X, FastF32, 31)                                 \
  KESTRIUM_TC_FAMILY_SRP(X, FastF64, 37)                                 \
  KESTRIUM_TC_FAMILY_SRP(X, FastEv, 43)                                  \
  KESTRIUM_TC_FAMILY_SRP(X, FastEr, 49)                                  \
  KESTRIUM_TC_FAMILY_SRP(X, FastEr0, 55)                                 \
  KESTRIUM_TC_FAMILY_SRP(X, FastEr1, 61)                                 \
  KESTRIUM_TC_FAMILY_SR(X, FastB, 67)                                    \
  KESTRIUM_TC_FAMILY_SR(X, FastU, 71)                                    \
  KESTRIUM_TC_FAMILY_S(X, FastBi, 75)                                    \
  KESTRIUM_TC_FAMILY_S(X, FastUi, 77)                                    \
  KESTRIUM_TC_FAMILY_SR(X, FastBc, 79)                                   \
  KESTRIUM_TC_FAMILY_SR(X, FastUc, 83)                                   \
  KESTRIUM_TC_FAMILY_S(X, FastBm, 87)                                    \
  KESTRIUM_TC_FAMILY_S(X, FastUm, 89)                                    \
  KESTRIUM_TC_FAMILY_SR(X, FastGd, 91)                                   \
  KESTRIUM_TC_FAMILY_SR(X, FastGt, 95)                                   \
  KESTRIUM_TC_FAMILY_SR(X, FastMd, 99)                                   \
  KESTRIUM_TC_FAMILY_SR(X, FastMt, 103)                                  \
  X(FastEndG1, 109) X(FastEndG2, 110)                                    \
  X(MessageSetWireFormatParseLoopLite, 111)                              \
  X(MessageSetWireFormatParseLoop, 112) X(ReflectionParseLoop, 113)     \
  X(GenericFallback, 114) X(GenericFallbackLite, 115)                    \
  X(ReflectionFallback, 116) X(DiscardEverythingFallback, 117)
#define KESTRIUM_TC_PARSE_FUNCTIONS(X) \
  KESTRIUM_TC_PARSER_FUNCTIONS(X) KESTRIUM_TC_FAMILY_S(X, FastMl, 107)

enum class TcParseFunction : uint8_t {
  kNone = 0,
#define KESTRIUM_TC_ENUMERATOR(name, value) k##name = value,
  KESTRIUM_TC_PARSE_FUNCTIONS(KESTRIUM_TC_ENUMERATOR)
#undef KESTRIUM_TC_ENUMERATOR
};

// The number of `TcParseFunction` values, kNone included.
inline constexpr int kTcParseFunctionCount = 118;

// The name of a parse function as a member of `TcParser` ("FastV8S1",
// "GenericFallback"); empty for kNone and numbers without a function.
KESTRIUM_EXPORT absl::string_view TcParseFunctionName(TcParseFunction func);

// The address of a parse function; null for kNone, for the lazy-message
// entries (no table uses them) and for numbers without a function.
KESTRIUM_EXPORT TailCallParseFunc TcParseFunctionAddress(TcParseFunction func);

// How the string values of a field are checked for UTF-8 (as
// `cpp::GetUtf8CheckMode` reports it): strictly (the parse fails), logged
// only (never produced), or not at all.
enum Utf8CheckMode : uint8_t {
  kUtf8Strict = 0,
  kUtf8Verify = 1,
  kUtf8None = 2,
};

// ============================================================================
// TailCallTableInfo
// ============================================================================

// The description of one message type's parse table; see the file comment.
// A value built in one constructor call and then only read; it owns its
// vectors and refers to descriptors, which must outlive it.
struct KESTRIUM_EXPORT TailCallTableInfo {
  // ---- Inputs ---------------------------------------------------------------

  struct MessageOptions {
    // The class derives from `MessageLite` only (unknown fields as bytes).
    bool lite_runtime;
    // The table is for generated code; false for run-time tables.
    bool for_codegen;
  };

  // What the caller knows about one field's storage.
  struct FieldOptions {
    const FieldDescriptor* field;
    // The field's has-bit, counted from the first bit of the message's
    // has-bit words; -1 for none.
    int32_t hasbit_idx;
    // The estimated probability (0 to 1) that the field is present in a
    // parsed message. Fields of at least 0.05 count as important for the
    // fast table, message fields of at least 0.005 as hot subtables.
    float presence_weight;
    // 0, or the lazy transform of the type card (`field_layout::kTvEager`
    // or `kTvLazy`) for a singular message field.
    uint16_t lazy_opt;
    // The string field is an `InlinedStringField`.
    bool string_inlined;
    // The message field knows its type only through a weak default-instance
    // pointer.
    bool implicit_weak;
    // The message field's aux entry may point at the submessage's table.
    bool direct_table;
    // The field lives in the message's separately allocated split part.
    bool split;
    // The index of the inlined string's donation bit.
    int32_t inlined_string_index;
    // The singular string field is a `MicroString`.
    bool micro_string;
  };

  // ---- Outputs --------------------------------------------------------------

  // One fast slot: empty, a field, or a non-field entry (an end-group tag,
  // the whole-message loop of a message set).
  struct FastFieldInfo {
    enum class Kind : uint8_t { kEmpty, kField, kNonField };

    struct Field {
      TcParseFunction func;
      const FieldDescriptor* field;
      uint16_t coded_tag;
      // 63 when the field has no has-bit in the first word.
      uint8_t hasbit_idx;
      // The aux index; for `FastEr0`/`FastEr1` the largest valid value.
      uint8_t aux_idx;
      float presence_weight;
    };
    struct NonField {
      TcParseFunction func;
      uint16_t coded_tag;
      uint16_t nonfield_info;
    };

    Kind kind = Kind::kEmpty;
    Field field = {};
    NonField nonfield = {};

    bool is_empty() const { return kind == Kind::kEmpty; }
    // The slot's function (kNone when empty).
    TcParseFunction func() const {
      return kind == Kind::kField      ? field.func
             : kind == Kind::kNonField ? nonfield.func
                                       : TcParseFunction::kNone;
    }
  };

  // One field entry, in the order of `ordered_fields`.
  struct FieldEntryInfo {
    const FieldDescriptor* field;
    int32_t hasbit_idx;
    // 0 unless the string is inlined.
    int32_t inlined_string_index;
    uint16_t aux_idx;
    // Kind, cardinality, representation, transform and format
    // (`field_layout`).
    uint16_t type_card;
    // A `Utf8CheckMode`.
    uint8_t utf8_check;
  };

  // What an aux entry holds, and what it becomes in a table.
  enum AuxKind : uint32_t {
    kAuxNothing = 0,          // zero
    kAuxDonatedOffset = 1,    // offset of the inlined-string donation bits
    kAuxSplitOffset = 2,      // offset of the pointer to the split part
    kAuxSplitSize = 3,        // size of the split part
    kAuxDefaultInstance = 4,  // default instance of the field's type
    kAuxTable = 5,            // parse table of the field's type
    kAuxWeakDefault = 6,      // address of the default-instance pointer
    kAuxVerifyFn = 7,         // verification function of the field's type
    kAuxSelfVerifyFn = 8,     // the message's own verification function
    kAuxEnumRange = 9,        // {first, last} of a contiguous closed enum
    kAuxEnumData = 10,        // validation data of the field's enum
    kAuxNumber = 11,          // a number (inlined string index)
    kAuxMapInfo = 12,         // map information of a map field
  };

  struct AuxEntry {
    AuxKind kind = kAuxNothing;
    // kAuxDefaultInstance, kAuxTable, kAuxWeakDefault, kAuxVerifyFn,
    // kAuxEnumData, kAuxMapInfo.
    const FieldDescriptor* field = nullptr;
    // kAuxEnumRange.
    int32_t enum_first = 0;
    int32_t enum_last = 0;
    // kAuxNumber.
    uint32_t number = 0;
  };

  // Field numbers above 32: blocks of 16-number groups.
  struct SkipEntry16 {
    // Bit k clear: number (group start + k) has a field entry.
    uint16_t skipmap;
    // The index of the first field entry at or after the group's start.
    uint16_t field_entry_index;
  };
  struct SkipEntryBlock {
    uint32_t first_fnum;
    std::vector<SkipEntry16> entries;
  };
  struct NumToEntryTable {
    // Bit n clear exactly when field number n + 1 has an entry.
    uint32_t skipmap32 = 0xFFFFFFFFu;
    std::vector<SkipEntryBlock> blocks;

    // The 16-bit words of the rendered lookup, the end marker included.
    size_t size16() const;
  };

  // Computes the whole description. `ordered_fields` holds one record per
  // field of `descriptor` (extensions are not fields here), sorted by
  // ascending number.
  TailCallTableInfo(const Descriptor* descriptor,
                    const MessageOptions& message_options,
                    absl::Span<const FieldOptions> ordered_fields);

  // The field entries of `ordered_fields`; appends the per-field aux entries
  // (after reserving one slot per hot subtable) to `aux_entries`.
  static std::vector<FieldEntryInfo> BuildFieldEntries(
      const Descriptor* descriptor, const MessageOptions& message_options,
      absl::Span<const FieldOptions> ordered_fields,
      std::vector<AuxEntry>& aux_entries);

  // The table's fallback function.
  TcParseFunction fallback;
  // Exactly 2^table_size_log2 slots, in slot order.
  std::vector<FastFieldInfo> fast_entries;
  // One per ordered field, in the same order.
  std::vector<FieldEntryInfo> field_entries;
  // In table order.
  std::vector<AuxEntry> aux_entries;
  NumToEntryTable lookup;
  // The names block; empty when no field needs its name for UTF-8 errors.
  std::vector<uint8_t> field_name_data;
  // 0 to 5.
  int table_size_log2;

  // Whether the description exceeds what a table's 16-bit counts and
  // indices can hold (field entries, aux entries, lookup entry indices or
  // group counts). Such a table cannot be laid out as described: run-time
  // tables then send every field to `ReflectionFallback`.
  bool exceeds_table_limits = false;
};

// ============================================================================
// Helpers of the builder
// ============================================================================

// The field's tag as the fast table matches it: tag = number * 8 + wire type
// (2 for packed fields); a tag of 128 or more becomes its two varint bytes
// read as a little-endian 16-bit value.
KESTRIUM_EXPORT uint32_t GetRecodedTagForFastParsing(
    const FieldDescriptor* field);

// The tag (number * 8 + 4) that ends `descriptor`'s messages when the type
// is a group of its containing type (the first group field of that type
// naming it); none for top-level types and nested types used as ordinary
// messages.
KESTRIUM_EXPORT absl::optional<uint32_t> GetEndGroupTag(
    const Descriptor* descriptor);

// The initial fast table size: 32 with an end-group tag; else the smallest
// power of two greater than `num_fields`, limited to 1 to 32.
KESTRIUM_EXPORT uint32_t FastParseTableSize(
    size_t num_fields, absl::optional<uint32_t> end_group_tag);

// Whether a field can have a fast entry at all: not a map, not a member of a
// real oneof, no `weak` option, a number below 2048.
KESTRIUM_EXPORT bool IsFieldTypeEligibleForFastParsing(
    const FieldDescriptor* field);

// Whether the values of `enum_type` are contiguous; if so, stores the range.
// Declared values that each exceed the previous one by 1 give the range from
// the first to the last; otherwise every number between the smallest and
// the largest must be a value (computed in 64 bits).
KESTRIUM_EXPORT bool GetEnumValidationRange(const EnumDescriptor* enum_type,
                                            int32_t& first, int32_t& last);

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_GEN_H_
