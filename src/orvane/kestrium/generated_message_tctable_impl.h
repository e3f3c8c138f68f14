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

struct NodeBase;
class UntypedMapBase;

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

  // The parse table of generated class `T` (every generated class befriends
  // `TcParser`); a constant expression, used by generated tables to point at
  // the tables of their submessages.
  template <typename T>
  static constexpr const TcParseTableBase* GetTable() {
    return &T::_table_.header;
  }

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
                                 const TcParseTableBase* table) {
    return is_split ? GetSplitBase(msg, table) : msg;
  }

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

  // ---------------------------------------------------------------------
  // Fast entries
  //
  // "Fast", a type code, a cardinality letter (S singular, R repeated, P
  // packed) and the tag size in bytes. Each checks the tag bits of its data
  // word first and continues in `MiniParse` when they do not match (another
  // field shares the slot, or the wire type differs: a packed entry thus
  // hands an unpacked element to the mini parser, which accepts both forms).
  //
  //   V8 V32 V64   varints into bool, 32 or 64 bits   (S R P)
  //   Z32 Z64      zigzag varints                      (S R P)
  //   F32 F64      fixed-width values                  (S R P)
  //   Ev           closed enum, validation data in aux (S R P)
  //   Er           closed enum, range {first, last}    (S R P)
  //   Er0 Er1      closed enum 0..max or 1..max, max < 128 in the aux byte
  //   B U          bytes / UTF-8 string in an ArenaStringPtr (S), or in a
  //                RepeatedPtrField<std::string> (R); U fails on bad UTF-8
  //   Bm Um        MicroString (S)
  //   Bi Ui Bc Uc  inlined strings and cords: always the mini parser
  //   Md Mt        message; aux: the default instance / the parse table
  //   Gd Gt        group; aux as for messages
  //   EndG1 EndG2  the end-group tag of the message being parsed
  //
  // Singular scalar forms store one-byte varints inline and take the full
  // decode out of line; none allocates. Closed-enum values that fail
  // validation are kept as unknown varint fields, in input order.
#define KESTRIUM_TC_DECLARE(name)                                           \
  static const char* name(MessageLite* msg, const char* ptr,                \
                          ParseContext* ctx, TcFieldData data,              \
                          const TcParseTableBase* table, uint32_t hasbits);
#define KESTRIUM_TC_DECLARE_S(name) \
  KESTRIUM_TC_DECLARE(name##S1) KESTRIUM_TC_DECLARE(name##S2)
#define KESTRIUM_TC_DECLARE_SR(name) \
  KESTRIUM_TC_DECLARE_S(name)        \
  KESTRIUM_TC_DECLARE(name##R1) KESTRIUM_TC_DECLARE(name##R2)
#define KESTRIUM_TC_DECLARE_SRP(name) \
  KESTRIUM_TC_DECLARE_SR(name)        \
  KESTRIUM_TC_DECLARE(name##P1) KESTRIUM_TC_DECLARE(name##P2)

  KESTRIUM_TC_DECLARE_SRP(FastV8)
  KESTRIUM_TC_DECLARE_SRP(FastV32)
  KESTRIUM_TC_DECLARE_SRP(FastV64)
  KESTRIUM_TC_DECLARE_SRP(FastZ32)
  KESTRIUM_TC_DECLARE_SRP(FastZ64)
  KESTRIUM_TC_DECLARE_SRP(FastF32)
  KESTRIUM_TC_DECLARE_SRP(FastF64)
  KESTRIUM_TC_DECLARE_SRP(FastEv)
  KESTRIUM_TC_DECLARE_SRP(FastEr)
  KESTRIUM_TC_DECLARE_SRP(FastEr0)
  KESTRIUM_TC_DECLARE_SRP(FastEr1)
  KESTRIUM_TC_DECLARE_SR(FastB)
  KESTRIUM_TC_DECLARE_SR(FastU)
  KESTRIUM_TC_DECLARE_S(FastBi)
  KESTRIUM_TC_DECLARE_S(FastUi)
  KESTRIUM_TC_DECLARE_SR(FastBc)
  KESTRIUM_TC_DECLARE_SR(FastUc)
  KESTRIUM_TC_DECLARE_S(FastBm)
  KESTRIUM_TC_DECLARE_S(FastUm)
  KESTRIUM_TC_DECLARE_SR(FastGd)
  KESTRIUM_TC_DECLARE_SR(FastGt)
  KESTRIUM_TC_DECLARE_SR(FastMd)
  KESTRIUM_TC_DECLARE_SR(FastMt)
  KESTRIUM_TC_DECLARE(FastEndG1)
  KESTRIUM_TC_DECLARE(FastEndG2)

  // Re-reads the tag and value at `ptr` (a closed-enum field whose value
  // failed validation) and keeps them as an unknown varint field; the field
  // and its has-bit are left untouched.
  KESTRIUM_TC_DECLARE(FastUnknownEnumFallback)
  // The same, for the mini parser (data in mini-parse form).
  KESTRIUM_TC_DECLARE(MpUnknownEnumFallback)

  // The parse loop of message-set types, used as their only fast entry:
  // items (tag 11 to tag 12, one level of depth and of group depth) go to
  // the extension set's item parser, a 0 or end-group tag ends the message,
  // every other field goes to the extension set.
  KESTRIUM_TC_DECLARE(MessageSetWireFormatParseLoopLite)

  // The loops and fallbacks of full messages (defined in libkestrium).
  // MessageSetWireFormatParseLoop: the message-set loop of full types, used
  // as their only fast entry like the lite one; items are stored in the
  // extension set (looked up in the context's pool when it carries one),
  // unknown items and fields in the message's `UnknownFieldSet`.
  KESTRIUM_TC_DECLARE(MessageSetWireFormatParseLoop)
  // A whole-message loop through reflection (`WireFormat::_InternalParse`),
  // for run-time tables whose only fast entry it is: parses the message to
  // its end like `ParseLoop`.
  KESTRIUM_TC_DECLARE(ReflectionParseLoop)
  // The fallback of full messages: like GenericFallbackLite, with the
  // message's `UnknownFieldSet` as the unknown-field container and the
  // full-message extension-set parser for tables with an extension offset.
  // With a null `ptr` it returns the full unknown-field operations.
  KESTRIUM_TC_DECLARE(GenericFallback)
  // The fallback of run-time tables: a 0 or end-group tag ends the message;
  // any other field (and a message-set item) is parsed through reflection
  // (`WireFormat::_InternalParseField`). With a null `ptr` it returns the
  // full unknown-field operations.
  KESTRIUM_TC_DECLARE(ReflectionFallback)

#undef KESTRIUM_TC_DECLARE_SRP
#undef KESTRIUM_TC_DECLARE_SR
#undef KESTRIUM_TC_DECLARE_S
#undef KESTRIUM_TC_DECLARE

  // Logs the invalid-UTF-8 line for the string field whose tag (decoded)
  // is `tag`, with the message and field names from the table.
  static void ReportFastUtf8Error(uint32_t tag, const TcParseTableBase* table);

  // ---------------------------------------------------------------------
  // Diagnostics for tests

  // Whether the has-bits of `msg` agree with its fields: an optional
  // message field with its has-bit set holds a submessage, and a repeated
  // field with a has-bit that is clear is empty. Names the first
  // disagreeing field in `*error` (may be null).
  static bool CheckHasBitConsistency(const MessageLite* msg,
                                     const TcParseTableBase* table,
                                     std::string* error);
  // The same, stopping the process on disagreement.
  static void VerifyHasBitConsistency(const MessageLite* msg,
                                      const TcParseTableBase* table);
  // Whether the repeated field of `entry` in `msg` has no elements.
  static bool RepeatedFieldIsEmptySlow(const MessageLite* msg,
                                       const TcParseTableBase::FieldEntry& entry);
  // The verification function of lazy message fields; this parser has none
  // (lazy fields are parsed eagerly), so the result is always null.
  static TailCallParseFunc GetLazyEagerVerifyFn() { return nullptr; }

 private:
  // The split part of `msg` (see MaybeGetSplitBase).
  static void* GetSplitBase(MessageLite* msg, const TcParseTableBase* table);
  // The mini-parse function of a field with `type_card`.
  static TailCallParseFunc MiniParseFunc(uint16_t type_card);
  // The parse loop's per-tag step: picks the fast entry and calls it.
  static const char* TagDispatch(MessageLite* msg, const char* ptr,
                                 ParseContext* ctx,
                                 const TcParseTableBase* table);
  // Writes the accumulated has-bits into the message's first has-bit word.
  // Inline: every fast entry ends with it.
  static void SyncHasbits(MessageLite* msg, uint32_t hasbits,
                          const TcParseTableBase* table) {
    if (hasbits != 0 && table->has_bits_offset != 0) {
      *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(msg) +
                                   table->has_bits_offset) |= hasbits;
    }
  }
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
  // A new submessage for the message field `entry` of `msg`; with a `ctx`,
  // arena memory is taken through the context's serial arena.
  static MessageLite* NewSubMessage(MessageLite* msg,
                                    const TcParseTableBase* table,
                                    const TcParseTableBase::FieldEntry& entry,
                                    ParseContext* ctx = nullptr);
  // Parses a length-delimited submessage or a group body into `sub`.
  static const char* ParseSubMessage(MessageLite* sub, const char* ptr,
                                     ParseContext* ctx,
                                     const TcParseTableBase* sub_table,
                                     uint32_t tag, bool is_group);
  static bool MpVerifyUtf8(absl::string_view value,
                           const TcParseTableBase* table,
                           const TcParseTableBase::FieldEntry& entry);

  // The families behind the fast entries (see above); `TagType` is uint8_t
  // for one-byte tags and uint16_t for two-byte tags.
  enum class EnumCheck { kRange, kData };
  template <typename FieldType, typename TagType, bool zigzag>
  static const char* SingularVarint(MessageLite* msg, const char* ptr,
                                    ParseContext* ctx, TcFieldData data,
                                    const TcParseTableBase* table,
                                    uint32_t hasbits);
  template <typename FieldType, typename TagType, bool zigzag>
  static const char* SingularVarBigint(MessageLite* msg, const char* ptr,
                                       ParseContext* ctx, TcFieldData data,
                                       const TcParseTableBase* table,
                                       uint32_t hasbits);
  template <typename FieldType, typename TagType, bool zigzag>
  static const char* RepeatedVarint(MessageLite* msg, const char* ptr,
                                    ParseContext* ctx, TcFieldData data,
                                    const TcParseTableBase* table,
                                    uint32_t hasbits);
  template <typename FieldType, typename TagType, bool zigzag>
  static const char* PackedVarint(MessageLite* msg, const char* ptr,
                                  ParseContext* ctx, TcFieldData data,
                                  const TcParseTableBase* table,
                                  uint32_t hasbits);
  template <typename TagType, EnumCheck check>
  static const char* SingularEnum(MessageLite* msg, const char* ptr,
                                  ParseContext* ctx, TcFieldData data,
                                  const TcParseTableBase* table,
                                  uint32_t hasbits);
  template <typename TagType, EnumCheck check>
  static const char* RepeatedEnum(MessageLite* msg, const char* ptr,
                                  ParseContext* ctx, TcFieldData data,
                                  const TcParseTableBase* table,
                                  uint32_t hasbits);
  template <typename TagType, EnumCheck check>
  static const char* PackedEnum(MessageLite* msg, const char* ptr,
                                ParseContext* ctx, TcFieldData data,
                                const TcParseTableBase* table,
                                uint32_t hasbits);
  template <typename TagType, uint8_t min>
  static const char* SingularEnumSmallRange(MessageLite* msg, const char* ptr,
                                            ParseContext* ctx,
                                            TcFieldData data,
                                            const TcParseTableBase* table,
                                            uint32_t hasbits);
  template <typename TagType, uint8_t min>
  static const char* RepeatedEnumSmallRange(MessageLite* msg, const char* ptr,
                                            ParseContext* ctx,
                                            TcFieldData data,
                                            const TcParseTableBase* table,
                                            uint32_t hasbits);
  template <typename TagType, uint8_t min>
  static const char* PackedEnumSmallRange(MessageLite* msg, const char* ptr,
                                          ParseContext* ctx, TcFieldData data,
                                          const TcParseTableBase* table,
                                          uint32_t hasbits);
  template <typename FieldType, typename TagType>
  static const char* SingularFixed(MessageLite* msg, const char* ptr,
                                   ParseContext* ctx, TcFieldData data,
                                   const TcParseTableBase* table,
                                   uint32_t hasbits);
  template <typename FieldType, typename TagType>
  static const char* RepeatedFixed(MessageLite* msg, const char* ptr,
                                   ParseContext* ctx, TcFieldData data,
                                   const TcParseTableBase* table,
                                   uint32_t hasbits);
  template <typename FieldType, typename TagType>
  static const char* PackedFixed(MessageLite* msg, const char* ptr,
                                 ParseContext* ctx, TcFieldData data,
                                 const TcParseTableBase* table,
                                 uint32_t hasbits);
  template <typename TagType, bool utf8>
  static const char* SingularString(MessageLite* msg, const char* ptr,
                                    ParseContext* ctx, TcFieldData data,
                                    const TcParseTableBase* table,
                                    uint32_t hasbits);
  template <typename TagType, bool utf8>
  static const char* RepeatedString(MessageLite* msg, const char* ptr,
                                    ParseContext* ctx, TcFieldData data,
                                    const TcParseTableBase* table,
                                    uint32_t hasbits);
  template <typename TagType, bool utf8>
  static const char* SingularMicroString(MessageLite* msg, const char* ptr,
                                         ParseContext* ctx, TcFieldData data,
                                         const TcParseTableBase* table,
                                         uint32_t hasbits);
  template <typename TagType, bool is_group, bool use_table>
  static const char* SingularMessage(MessageLite* msg, const char* ptr,
                                     ParseContext* ctx, TcFieldData data,
                                     const TcParseTableBase* table,
                                     uint32_t hasbits);
  template <typename TagType, bool is_group, bool use_table>
  static const char* RepeatedMessage(MessageLite* msg, const char* ptr,
                                     ParseContext* ctx, TcFieldData data,
                                     const TcParseTableBase* table,
                                     uint32_t hasbits);
  template <typename TagType>
  static const char* EndGroup(MessageLite* msg, const char* ptr,
                              ParseContext* ctx, TcFieldData data,
                              const TcParseTableBase* table, uint32_t hasbits);
  static const char* ParseOneMapEntry(NodeBase* node, const char* ptr,
                                      ParseContext* ctx, const FieldAux* aux,
                                      const TcParseTableBase* table,
                                      const TcParseTableBase::FieldEntry& entry,
                                      const UntypedMapBase& map);
  // Whether a string key or value of declared `type` passes the map's UTF-8
  // check; logs the UTF-8 line when it does not (and the map asks for it).
  static bool MapStringIsAcceptable(const std::string& s, uint32_t type,
                                    const MapAuxInfo& info,
                                    const TcParseTableBase* table,
                                    const TcParseTableBase::FieldEntry& entry);
  static void WriteMapEntryAsUnknown(MessageLite* msg,
                                     const TcParseTableBase* table,
                                     uint32_t number, const NodeBase* node,
                                     const MapAuxInfo& info,
                                     const UntypedMapBase& map);
  // Whether a closed-enum value passes the fast entry's check.
  template <EnumCheck check>
  static bool FastEnumIsValid(int32_t value, const TcParseTableBase* table,
                              TcFieldData data);

  // Ends the message on a 0 or end-group tag; otherwise keeps (or, without
  // `keep`, skips) the field as unknown bytes.
  static const char* FallbackToUnknown(MessageLite* msg, const char* ptr,
                                       ParseContext* ctx, uint32_t tag,
                                       bool keep);
};

// A fast entry of a generated table: `func` with its data word when the
// field's byte offset fits the word's 16 bits, otherwise the mini parser with
// no data (the field is then found through its field entry). Evaluated at
// compile time over `KESTRIUM_FIELD_OFFSET`, so a class whose layout puts a
// field further out still builds, on every platform, and parses correctly.
constexpr TcParseTableBase::FastFieldEntry FastEntryOrMiniParse(
    TailCallParseFunc func, uint16_t coded_tag, uint8_t hasbit_idx,
    uint8_t aux_idx, uint32_t offset) {
  return FastEntryOffsetFits(offset)
             ? TcParseTableBase::FastFieldEntry(
                   func, TcFieldData(coded_tag, hasbit_idx, aux_idx,
                                     static_cast<uint16_t>(offset)))
             : TcParseTableBase::FastFieldEntry(&TcParser::MiniParse,
                                                TcFieldData());
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_GENERATED_MESSAGE_TCTABLE_IMPL_H_
