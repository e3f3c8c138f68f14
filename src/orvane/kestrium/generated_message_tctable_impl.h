// The table-driven parser: `TcParser` and the field type cards.
//
// `TcParser` turns wire-format bytes into message fields guided only by the
// message type's constant parse table ("generated_message_tctable_decl.h");
// no type has parsing code of its own. The parse loop reads the next two
// bytes, picks a fast entry by the tag's low bits and calls its function.
// Fields without a fast entry of their own go through `MiniParse`, which
// finds the field entry by number and dispatches on the entry's 16-bit type
// card; fields that are not in the table go to the table's fallback
// (unknown fields, extensions). Every such function has the signature
// `TailCallParseFunc`.
//
// Stack use does not depend on the number of fields: every field function
// returns to the parse loop, which iterates; only nested messages and groups
// nest, and they are bounded by the context's depth limit.
//
// Generated code refers to the card constants of `field_layout` (printed by
// `TypeCardToString`) and to the `TcParser` functions as table targets.

#ifndef ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_IMPL_H_
#define ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// ============================================================================
// Type cards
// ============================================================================

// The 16-bit type card of a field entry:
//
//   bits  0..2   field kind (kFk...)
//   bit   3      split: the field lives in the message's split part
//   bits  4..5   cardinality (kFc...)
//   bits  6..8   representation (kRep...), by kind
//   bits  9..10  transform or validation (kTv...), by kind
//   bits 11..12  format (kFmt...), by kind
//
// The named combinations (kInt32, kUtf8String, ...) are the kind,
// representation, transform and format parts of the common field types;
// a card is a combination ORed with a cardinality and the split bit.
namespace field_layout {

enum FieldKind : uint16_t {
  kFkShift = 0,
  kFkBits = 3,
  kFkMask = ((1 << kFkBits) - 1) << kFkShift,

  kFkNone = 0,
  kFkVarint = 1,
  kFkPackedVarint = 2,
  kFkFixed = 3,
  kFkPackedFixed = 4,
  kFkString = 5,
  kFkMessage = 6,
  kFkMap = 7,
};

enum SplitFlag : uint16_t {
  kSplitShift = kFkShift + kFkBits,
  kSplitBits = 1,
  kSplitMask = ((1 << kSplitBits) - 1) << kSplitShift,

  kSplitFalse = 0,
  kSplitTrue = 1 << kSplitShift,
};

enum Cardinality : uint16_t {
  kFcShift = kSplitShift + kSplitBits,
  kFcBits = 2,
  kFcMask = ((1 << kFcBits) - 1) << kFcShift,

  kFcSingular = 0,
  kFcOptional = 1 << kFcShift,
  kFcRepeated = 2 << kFcShift,
  kFcOneof = 3 << kFcShift,
};

enum FieldRep : uint16_t {
  kRepShift = kFcShift + kFcBits,
  kRepBits = 3,
  kRepMask = ((1 << kRepBits) - 1) << kRepShift,

  // Numbers.
  kRep8Bits = 0,
  kRep32Bits = 2 << kRepShift,
  kRep64Bits = 3 << kRepShift,
  // Strings.
  kRepAString = 0,                // ArenaStringPtr
  kRepIString = 1 << kRepShift,   // InlinedStringField
  kRepCord = 2 << kRepShift,      // absl::Cord
  kRepSPiece = 3 << kRepShift,    // string view storage
  kRepSString = 4 << kRepShift,   // std::string* (repeated strings)
  kRepMString = 5 << kRepShift,   // MicroString
  // Messages.
  kRepMessage = 0,
  kRepGroup = 1 << kRepShift,
  kRepLazy = 2 << kRepShift,
};

enum TransformValidation : uint16_t {
  kTvShift = kRepShift + kRepBits,
  kTvBits = 2,
  kTvMask = ((1 << kTvBits) - 1) << kTvShift,

  // Varints.
  kTvZigZag = 1 << kTvShift,
  kTvEnum = 2 << kTvShift,   // validated with enum data
  kTvRange = 3 << kTvShift,  // validated with an enum range
  // Strings.
  kTvUtf8 = 2 << kTvShift,  // fail the parse on invalid UTF-8
  // Messages.
  kTvDefault = 1 << kTvShift,  // aux: the default instance
  kTvTable = 2 << kTvShift,    // aux: the parse table
  kTvWeakPtr = 3 << kTvShift,  // aux: the address of the default pointer
  // Lazy messages.
  kTvEager = 1 << kTvShift,
  kTvLazy = 2 << kTvShift,
};

enum FormatDiscriminator : uint16_t {
  kFmtShift = kTvShift + kTvBits,
  kFmtBits = 2,
  kFmtMask = ((1 << kFmtBits) - 1) << kFmtShift,

  // Numbers.
  kFmtUnsigned = 1 << kFmtShift,
  kFmtSigned = 2 << kFmtShift,
  kFmtFloating = 3 << kFmtShift,  // fixed-width kinds
  kFmtEnum = 3 << kFmtShift,      // varint kinds
  // Strings.
  kFmtUtf8 = 1 << kFmtShift,
  kFmtArray = 1 << kFmtShift,
};

// The named combinations, without cardinality and split bits.
enum FieldType : uint16_t {
  kBool = kFkVarint | kRep8Bits,
  kUInt32 = kFkVarint | kRep32Bits | kFmtUnsigned,
  kFixed32 = kFkFixed | kRep32Bits | kFmtUnsigned,
  kUInt64 = kFkVarint | kRep64Bits | kFmtUnsigned,
  kFixed64 = kFkFixed | kRep64Bits | kFmtUnsigned,
  kInt32 = kFkVarint | kRep32Bits | kFmtSigned,
  kSFixed32 = kFkFixed | kRep32Bits | kFmtSigned,
  kInt64 = kFkVarint | kRep64Bits | kFmtSigned,
  kSFixed64 = kFkFixed | kRep64Bits | kFmtSigned,
  kSInt32 = kInt32 | kTvZigZag,
  kSInt64 = kInt64 | kTvZigZag,
  kOpenEnum = kFkVarint | kRep32Bits | kFmtEnum,
  kFloat = kFkFixed | kRep32Bits | kFmtFloating,
  kDouble = kFkFixed | kRep64Bits | kFmtFloating,
  kEnum = kOpenEnum | kTvEnum,
  kEnumRange = kOpenEnum | kTvRange,

  kPackedBool = kFkPackedVarint | kRep8Bits,
  kPackedUInt32 = kFkPackedVarint | kRep32Bits | kFmtUnsigned,
  kPackedFixed32 = kFkPackedFixed | kRep32Bits | kFmtUnsigned,
  kPackedUInt64 = kFkPackedVarint | kRep64Bits | kFmtUnsigned,
  kPackedFixed64 = kFkPackedFixed | kRep64Bits | kFmtUnsigned,
  kPackedInt32 = kFkPackedVarint | kRep32Bits | kFmtSigned,
  kPackedSFixed32 = kFkPackedFixed | kRep32Bits | kFmtSigned,
  kPackedInt64 = kFkPackedVarint | kRep64Bits | kFmtSigned,
  kPackedSFixed64 = kFkPackedFixed | kRep64Bits | kFmtSigned,
  kPackedSInt32 = kPackedInt32 | kTvZigZag,
  kPackedSInt64 = kPackedInt64 | kTvZigZag,
  kPackedOpenEnum = kFkPackedVarint | kRep32Bits | kFmtEnum,
  kPackedFloat = kFkPackedFixed | kRep32Bits | kFmtFloating,
  kPackedDouble = kFkPackedFixed | kRep64Bits | kFmtFloating,
  kPackedEnum = kPackedOpenEnum | kTvEnum,
  kPackedEnumRange = kPackedOpenEnum | kTvRange,

  kBytes = kFkString | kFmtArray,
  kUtf8String = kFkString | kFmtUtf8 | kTvUtf8,

  kMessage = kFkMessage,
  kMap = kFkMap,
};

static_assert(kUInt32 == 2177 && kInt32 == 4225 && kSInt64 == 4801 &&
                  kEnumRange == 7809 && kPackedDouble == 6340 &&
                  kBytes == 2053 && kUtf8String == 3077,
              "type card values are part of the table format");

}  // namespace field_layout

// Renders `type_card` as generated code spells it, e.g.
// "::_fl::kFcOptional | ::_fl::kUtf8String | ::_fl::kRepAString". A card that
// matches no known combination stops the process.
KESTRIUM_EXPORT std::string TypeCardToString(uint16_t type_card);

// ============================================================================
// Closed enum validation data
// ============================================================================

// Builds the validation data of a closed enum from its valid values, sorted
// ascending without duplicates:
//   word 0   bits 0..15 the first value of a run of consecutive valid values
//            (signed 16-bit), bits 16..31 the run's length;
//   word 1   bits 0..15 the length of a bitmap in bits (a multiple of 32),
//            bits 16..31 the number of further values;
//   then the bitmap (bit i: run start + run length + i is valid), then the
//   further values in breadth-first order of a complete search tree.
KESTRIUM_EXPORT std::vector<uint32_t> GenerateEnumData(
    absl::Span<const int32_t> sorted_values);

// Whether `value` is valid under enum data from GenerateEnumData.
inline bool ValidateEnum(int32_t value, const uint32_t* data) {
  const int32_t run_start = static_cast<int16_t>(data[0] & 0xFFFF);
  const int64_t run_length = data[0] >> 16;
  const int64_t adjusted = int64_t{value} - run_start;
  if (adjusted >= 0 && adjusted < run_length) return true;
  const int64_t bitmap_bits = data[1] & 0xFFFF;
  const int64_t in_bitmap = adjusted - run_length;
  if (in_bitmap >= 0 && in_bitmap < bitmap_bits) {
    return (data[2 + in_bitmap / 32] >> (in_bitmap % 32)) & 1;
  }
  const uint32_t count = data[1] >> 16;
  const uint32_t* further = data + 2 + bitmap_bits / 32;
  uint32_t pos = 0;
  while (pos < count) {
    const int32_t element = static_cast<int32_t>(further[pos]);
    if (value == element) return true;
    pos = 2 * pos + 1 + (value > element ? 1 : 0);
  }
  return false;
}

// Whether `value` lies in the enum range of an aux entry.
inline bool ValidateEnumRange(int32_t value, const FieldAux& aux) {
  return value >= aux.enum_range.first && value <= aux.enum_range.last;
}

// ============================================================================
// TcParser
// ============================================================================

// The functions a lite message's unknown fields are written through when
// the parser rejects a value it has read (a closed enum value that is not
// valid). Obtained from the table's fallback (`GetUnknownFieldOps`), so the
// parser needs no knowledge of how a message type keeps unknown fields.
struct UnknownFieldOps {
  void (*write_varint)(MessageLite& msg, int number, int value);
  void (*write_length_delimited)(MessageLite& msg, int number,
                                 absl::string_view value);
};

// The parser. A class of static functions; see the file comment.
class KESTRIUM_EXPORT TcParser final {
 public:
  TcParser() = delete;

  // Parses fields into `msg` with `table` until the input ends at the
  // current limit, an end-group or 0 tag ends the message (recorded as the
  // context's last tag), or an error occurs (null result).
  static const char* ParseLoop(MessageLite* msg, const char* ptr,
                               ParseContext* ctx,
                               const TcParseTableBase* table);

  // The generic field path: decodes the tag, finds the field entry and
  // dispatches on its type card. Also the target of unused fast entries.
  static const char* MiniParse(MessageLite* msg, const char* ptr,
                               ParseContext* ctx, TcFieldData data,
                               const TcParseTableBase* table,
                               uint32_t hasbits);

  // What `TestMiniParse` reports about the field it parsed.
  struct TestMiniParseResult {
    TailCallParseFunc called_func;
    uint32_t tag;
    const TcParseTableBase::FieldEntry* found_entry;
    const char* ptr;
  };
  // `MiniParse` for one field, reporting what it did (for tests).
  static TestMiniParseResult TestMiniParse(MessageLite* msg, const char* ptr,
                                           ParseContext* ctx,
                                           const TcParseTableBase* table);

  // The fallback of lite messages: ends the message on a 0 or end-group tag
  // (recorded as the context's last tag) and keeps any other field as raw
  // bytes in the message's unknown fields. With a null `ptr` it returns the
  // address of the lite unknown-field operations instead.
  static const char* GenericFallbackLite(MessageLite* msg, const char* ptr,
                                         ParseContext* ctx, TcFieldData data,
                                         const TcParseTableBase* table,
                                         uint32_t hasbits);
  // Like GenericFallbackLite, but unknown fields are skipped, not kept (for
  // types such as map entries, which have no extensions).
  static const char* DiscardEverythingFallback(MessageLite* msg,
                                               const char* ptr,
                                               ParseContext* ctx,
                                               TcFieldData data,
                                               const TcParseTableBase* table,
                                               uint32_t hasbits);

  // Writes the accumulated has-bits into the message and fails the parse.
  static const char* Error(MessageLite* msg, const char* ptr,
                           ParseContext* ctx, TcFieldData data,
                           const TcParseTableBase* table, uint32_t hasbits);

  // The field entry of `field_number`, or null when the table has none.
  static const TcParseTableBase::FieldEntry* FindFieldEntry(
      const TcParseTableBase* table, uint32_t field_number);
  // The number of the field `entry` (the inverse of FindFieldEntry).
  static uint32_t FieldNumber(const TcParseTableBase* table,
                              const TcParseTableBase::FieldEntry* entry);
  // The message's full name and a field's name from the table's name data
  // (empty when not stored).
  static absl::string_view MessageName(const TcParseTableBase* table);
  static absl::string_view FieldName(const TcParseTableBase* table,
                                     const TcParseTableBase::FieldEntry* entry);

  // The unknown-field operations of `table`'s message type.
  static const UnknownFieldOps& GetUnknownFieldOps(
      const TcParseTableBase* table);
  // Keeps a rejected closed-enum `value` of the field with `tag` as an
  // unknown varint field (sign-extended, like an int32).
  static void AddUnknownEnum(MessageLite* msg, const TcParseTableBase* table,
                             uint32_t tag, int32_t value);

  // The split part of `msg` that split fields are written to, copied from
  // the default instance's part before the first write.
  static void* MaybeGetSplitBase(MessageLite* msg, bool is_split,
                                 const TcParseTableBase* table);

  // The mini-parse field functions, by field kind. Exposed so that fast
  // entries (and tests) can continue in them.
  static const char* MpFallback(MessageLite* msg, const char* ptr,
                                ParseContext* ctx, TcFieldData data,
                                const TcParseTableBase* table,
                                uint32_t hasbits);
  template <bool is_split>
  static const char* MpVarint(MessageLite* msg, const char* ptr,
                              ParseContext* ctx, TcFieldData data,
                              const TcParseTableBase* table, uint32_t hasbits);
  template <bool is_split>
  static const char* MpRepeatedVarint(MessageLite* msg, const char* ptr,
                                      ParseContext* ctx, TcFieldData data,
                                      const TcParseTableBase* table,
                                      uint32_t hasbits);
  template <bool is_split>
  static const char* MpPackedVarint(MessageLite* msg, const char* ptr,
                                    ParseContext* ctx, TcFieldData data,
                                    const TcParseTableBase* table,
                                    uint32_t hasbits);
  template <bool is_split>
  static const char* MpFixed(MessageLite* msg, const char* ptr,
                             ParseContext* ctx, TcFieldData data,
                             const TcParseTableBase* table, uint32_t hasbits);
  template <bool is_split>
  static const char* MpRepeatedFixed(MessageLite* msg, const char* ptr,
                                     ParseContext* ctx, TcFieldData data,
                                     const TcParseTableBase* table,
                                     uint32_t hasbits);
  template <bool is_split>
  static const char* MpPackedFixed(MessageLite* msg, const char* ptr,
                                   ParseContext* ctx, TcFieldData data,
                                   const TcParseTableBase* table,
                                   uint32_t hasbits);
  template <bool is_split>
  static const char* MpString(MessageLite* msg, const char* ptr,
                              ParseContext* ctx, TcFieldData data,
                              const TcParseTableBase* table, uint32_t hasbits);
  template <bool is_split>
  static const char* MpRepeatedString(MessageLite* msg, const char* ptr,
                                      ParseContext* ctx, TcFieldData data,
                                      const TcParseTableBase* table,
                                      uint32_t hasbits);
  template <bool is_split>
  static const char* MpMessage(MessageLite* msg, const char* ptr,
                               ParseContext* ctx, TcFieldData data,
                               const TcParseTableBase* table,
                               uint32_t hasbits);
  template <bool is_split>
  static const char* MpRepeatedMessageOrGroup(MessageLite* msg,
                                              const char* ptr,
                                              ParseContext* ctx,
                                              TcFieldData data,
                                              const TcParseTableBase* table,
                                              uint32_t hasbits);
  static const char* MpMap(MessageLite* msg, const char* ptr,
                           ParseContext* ctx, TcFieldData data,
                           const TcParseTableBase* table, uint32_t hasbits);

  // The unknown-field bytes of a lite message, created on first use.
  static std::string* MutableUnknownLite(MessageLite* msg);

 private:
  // The mini-parse function of a field with `type_card`.
  static TailCallParseFunc MiniParseFunc(uint16_t type_card);
  // The parse loop's per-tag step: picks the fast entry and calls it.
  static const char* TagDispatch(MessageLite* msg, const char* ptr,
                                 ParseContext* ctx,
                                 const TcParseTableBase* table);
  // Writes the accumulated has-bits into the message's first has-bit word.
  static void SyncHasbits(MessageLite* msg, uint32_t hasbits,
                          const TcParseTableBase* table);
  // Sets the presence of a singular field: the has-bit of an optional
  // field, the case of a oneof member (disposing of the previous member and
  // initialising the new one).
  static void SetPresence(MessageLite* msg, const TcParseTableBase* table,
                          const TcParseTableBase::FieldEntry& entry,
                          uint32_t field_number, void* base);
  // Makes `field_number` the case of the oneof whose case word `entry`
  // names. Returns true when the case changed (the member then needs
  // initialising).
  static bool ChangeOneof(MessageLite* msg, const TcParseTableBase* table,
                          const TcParseTableBase::FieldEntry& entry,
                          uint32_t field_number);
  static void InitOneof(MessageLite* msg, const TcParseTableBase* table,
                        const TcParseTableBase::FieldEntry& entry, void* base);
  // The parse table and default instance a message field's aux entry
  // leads to.
  static const TcParseTableBase* SubTable(
      const TcParseTableBase* table, const TcParseTableBase::FieldEntry& entry);
  static MessageLite* NewSubMessage(MessageLite* msg,
                                    const TcParseTableBase* table,
                                    const TcParseTableBase::FieldEntry& entry);
  // Parses a length-delimited submessage or a group body into `sub`.
  static const char* ParseSubMessage(MessageLite* sub, const char* ptr,
                                     ParseContext* ctx,
                                     const TcParseTableBase* sub_table,
                                     uint32_t tag, bool is_group);
  static bool MpVerifyUtf8(absl::string_view value,
                           const TcParseTableBase* table,
                           const TcParseTableBase::FieldEntry& entry);

  // Ends the message on a 0 or end-group tag; otherwise keeps (or, without
  // `keep`, skips) the field as unknown bytes.
  static const char* FallbackToUnknown(MessageLite* msg, const char* ptr,
                                       ParseContext* ctx, uint32_t tag,
                                       bool keep);
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_IMPL_H_
