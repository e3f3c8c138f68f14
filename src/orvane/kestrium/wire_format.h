// The wire format driven by reflection.
//
// `internal::WireFormat` parses and serializes any full message purely
// through its `Reflection`: it needs no parse table and no generated
// serializer, so it serves types that have neither (messages built from
// descriptors at run time) and is the reference the table-driven parser is
// checked against. Output is the same wire format the generated code
// writes: fields in ascending number order (extensions included), then the
// unknown fields in the order they arrived. With deterministic output the
// entries of map fields are written sorted by key.
//
// `internal::UnknownFieldSetFieldSkipper` is the field skipper that keeps
// what it skips in an `UnknownFieldSet`.
//
// These are building blocks of the runtime and of generated code, not an
// application interface; applications call `Message::ParseFromString` and
// `SerializeToString`, which end up here for types without tables.
//
// Thread safety: every function is reentrant; a message and a stream are
// used by one thread at a time.

#ifndef ORVANE_KESTRIUM_WIRE_FORMAT_H_
#define ORVANE_KESTRIUM_WIRE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/stubs/port.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {

class FieldDescriptor;
class Message;
class UnknownFieldSet;

namespace internal {

class ParseContext;
struct TcParseTableBase;

// Parsing and serialization through reflection. A class of static
// functions. Parsing merges into the message: singular fields are
// overwritten, repeated ones appended, sub-messages merged. A parse that
// returns false (or null) leaves the message holding what was merged before
// the error; required fields are not checked.
class KESTRIUM_EXPORT WireFormat {
 public:
  WireFormat() = delete;

  // ---------------------------------------------------------------------
  // Parsing from a coded stream. The stream's recursion budget and its
  // extension registry (`SetExtensionRegistry`) apply.

  // Reads fields until the end of input or an end-group tag, which the
  // stream then reports through `LastTagEquals`. False on malformed input.
  static bool ParseAndMergePartial(io::CodedInputStream* input,
                                   Message* message);
  // Parses the field whose `tag` was just read from `input`. `field` is the
  // field or extension of that number, or null when the message's type has
  // none (the field goes to the unknown fields).
  static bool ParseAndMergeField(uint32_t tag, const FieldDescriptor* field,
                                 Message* message,
                                 io::CodedInputStream* input);
  // Parses one message-set item of `message`, whose start tag (11) was just
  // read, up to and including its end tag (12).
  static bool ParseAndMergeMessageSetItem(io::CodedInputStream* input,
                                          Message* message);

  // ---------------------------------------------------------------------
  // Parsing over a parse context (the form the table-driven parser uses).
  // Each returns the position after what it consumed, or null.

  // Parses `msg` until the current limit, a 0 tag or an end-group tag
  // (recorded as the context's last tag).
  static const char* _InternalParse(Message* msg, const char* ptr,
                                    ParseContext* ctx);
  // Parses the one field whose `tag` was just read, as `ParseAndMergeField`;
  // `tag` must be neither 0 nor an end-group tag. Message-set items (tag
  // 11 of a message-set type) are parsed as items.
  static const char* _InternalParseField(Message* msg, uint32_t tag,
                                         const char* ptr, ParseContext* ctx);

  // A parse table that parses any full message through reflection: its
  // only fast entry is `TcParser::ReflectionParseLoop` and its fallback
  // `TcParser::ReflectionFallback`. It belongs to no type in particular
  // (no class data, no has-bits), so one table serves every full type that
  // has no table of its own.
  static const TcParseTableBase* ReflectionParseTable();

  // ---------------------------------------------------------------------
  // Serialization. Sub-messages are written with the sizes cached by the
  // last `ByteSize` (their `ByteSizeLong`), so call `ByteSize` first.

  // Writes the whole message: its fields, then its unknown fields.
  static uint8_t* _InternalSerialize(const Message& message, uint8_t* target,
                                     io::EpsCopyOutputStream* stream);
  // Writes one present field (or extension) of `message`.
  static uint8_t* InternalSerializeField(const FieldDescriptor* field,
                                         const Message& message,
                                         uint8_t* target,
                                         io::EpsCopyOutputStream* stream);
  // Writes the singular message extension `field` of a message-set type as
  // an item: start tag 11, type id (tag 16), message (tag 26), end tag 12.
  static uint8_t* InternalSerializeMessageSetItem(
      const FieldDescriptor* field, const Message& message, uint8_t* target,
      io::EpsCopyOutputStream* stream);
  // Writes unknown fields in order.
  static uint8_t* InternalSerializeUnknownFieldsToArray(
      const UnknownFieldSet& unknown_fields, uint8_t* target,
      io::EpsCopyOutputStream* stream);
  // Writes the length-delimited unknown fields as message-set items whose
  // type id is the field number; fields of other kinds cannot be items and
  // are left out.
  static uint8_t* InternalSerializeUnknownMessageSetItemsToArray(
      const UnknownFieldSet& unknown_fields, uint8_t* target,
      io::EpsCopyOutputStream* stream);

  // The encoded size of `message`, which is also stored as its cached size
  // (together with those of all its sub-messages).
  static size_t ByteSize(const Message& message);
  // The encoded size of one field, tags included.
  static size_t FieldByteSize(const FieldDescriptor* field,
                              const Message& message);
  // The encoded size of one field's values without tags (of a packed
  // field: its payload).
  static size_t FieldDataOnlyByteSize(const FieldDescriptor* field,
                                      const Message& message);
  // The encoded size of a message-set item written for `field`.
  static size_t MessageSetItemByteSize(const FieldDescriptor* field,
                                       const Message& message);
  // The sizes of what the two unknown-field writers above write.
  static size_t ComputeUnknownFieldsSize(const UnknownFieldSet& unknown_fields);
  static size_t ComputeUnknownMessageSetItemsSize(
      const UnknownFieldSet& unknown_fields);

  // ---------------------------------------------------------------------
  // Skipping, optionally keeping what was skipped in `unknown_fields`
  // (null: drop it).

  // Skips the field whose `tag` was just read. False on malformed input,
  // including an end-group tag and a group whose end tag carries another
  // number.
  static bool SkipField(io::CodedInputStream* input, uint32_t tag,
                        UnknownFieldSet* unknown_fields);
  // Skips fields until the end of input or an end-group tag.
  static bool SkipMessage(io::CodedInputStream* input,
                          UnknownFieldSet* unknown_fields);
  // Skips the length-delimited message of a message-set item, keeping its
  // bytes as a length-delimited field numbered `field_number`.
  static bool SkipMessageSetField(io::CodedInputStream* input,
                                  int field_number,
                                  UnknownFieldSet* unknown_fields);
};

// The field skipper that records what it skips, and the unknown values of
// closed enums, in an `UnknownFieldSet` (not owned).
class KESTRIUM_EXPORT UnknownFieldSetFieldSkipper : public FieldSkipper {
 public:
  explicit UnknownFieldSetFieldSkipper(UnknownFieldSet* unknown_fields)
      : unknown_fields_(unknown_fields) {}
  ~UnknownFieldSetFieldSkipper() override = default;

  bool SkipField(io::CodedInputStream* input, uint32_t tag) override;
  bool SkipMessage(io::CodedInputStream* input) override;
  // Keeps `value` as a varint field, sign-extended as an int32.
  void SkipUnknownEnum(int field_number, int value) override;

 private:
  UnknownFieldSet* unknown_fields_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_WIRE_FORMAT_H_
