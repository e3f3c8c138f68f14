// The unknown fields of full messages.
//
// `UnknownFieldSet` keeps the fields of a message that its type does not
// know (or could not accept, such as unknown values of closed enums), so
// that they survive a parse and a serialize unchanged. Fields stay in the
// order in which they arrived, and numbers may repeat. Lite messages keep
// their unknown fields as raw bytes instead (see metadata_lite.h).
//
// A set can also be used on its own to take apart wire-format bytes without
// any schema:
//
//   UnknownFieldSet fields;
//   if (fields.ParseFromString(bytes)) {
//     for (int i = 0; i < fields.field_count(); ++i) {
//       const UnknownField& f = fields.field(i);
//       ... f.number(), f.type(), f.varint() ...
//     }
//   }
//
// Thread safety: a set is a single-thread object; concurrent reads of a set
// nobody modifies are fine.

#ifndef ORVANE_KESTRIUM_UNKNOWN_FIELD_SET_H_
#define ORVANE_KESTRIUM_UNKNOWN_FIELD_SET_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/container/inlined_vector.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/metadata_lite.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
class Cord;
ABSL_NAMESPACE_END
}  // namespace absl

namespace orvane {
namespace kestrium {

class UnknownFieldSet;
namespace internal {
class ParseContext;
}  // namespace internal

// One unknown field: its number, its wire type and its value. Fields are
// owned by their `UnknownFieldSet` and reached through it; the value
// accessors must match `type()` (a mismatch stops the process).
class KESTRIUM_EXPORT UnknownField {
 public:
  enum Type {
    UNKNOWN_VARINT = 0,
    UNKNOWN_FIXED32 = 1,
    UNKNOWN_FIXED64 = 2,
    UNKNOWN_LENGTH_DELIMITED = 3,
    UNKNOWN_GROUP = 4,
  };

  int number() const { return static_cast<int>(number_); }
  Type type() const { return static_cast<Type>(type_); }

  uint64_t varint() const {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_VARINT);
    return data_.varint;
  }
  uint32_t fixed32() const {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_FIXED32);
    return data_.fixed32;
  }
  uint64_t fixed64() const {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_FIXED64);
    return data_.fixed64;
  }
  const std::string& length_delimited() const {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_LENGTH_DELIMITED);
    return *data_.string_value;
  }
  const UnknownFieldSet& group() const {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_GROUP);
    return *data_.group;
  }

  void set_varint(uint64_t value) {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_VARINT);
    data_.varint = value;
  }
  void set_fixed32(uint32_t value) {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_FIXED32);
    data_.fixed32 = value;
  }
  void set_fixed64(uint64_t value) {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_FIXED64);
    data_.fixed64 = value;
  }
  void set_length_delimited(absl::string_view value) {
    mutable_length_delimited()->assign(value.data(), value.size());
  }
  std::string* mutable_length_delimited() {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_LENGTH_DELIMITED);
    return data_.string_value;
  }
  UnknownFieldSet* mutable_group() {
    KESTRIUM_CHECK_EQ(type(), UNKNOWN_GROUP);
    return data_.group;
  }

  // The encoded size of the field (tag included).
  uint64_t ByteSize() const;
  // Writes the field (tag included) at `target`; returns the end.
  uint8_t* InternalSerialize(uint8_t* target,
                             io::EpsCopyOutputStream* stream) const;

 private:
  friend class UnknownFieldSet;

  // Frees the string or group this field owns.
  void Delete();
  // Replaces an owned string or group by a copy of it (after a shallow
  // copy of another field).
  void DeepCopy();

  uint32_t number_;
  uint32_t type_;
  union {
    uint64_t varint;
    uint32_t fixed32;
    uint64_t fixed64;
    std::string* string_value;
    UnknownFieldSet* group;
  } data_;
};

// An ordered list of unknown fields. Strings and nested groups are owned by
// the set. A set may live on an arena (made with `Arena::Create`), which
// then destroys it.
class KESTRIUM_EXPORT UnknownFieldSet {
 public:
  UnknownFieldSet() = default;
  ~UnknownFieldSet() { Clear(); }

  UnknownFieldSet(const UnknownFieldSet&) = delete;
  UnknownFieldSet& operator=(const UnknownFieldSet&) = delete;

  // An empty set, for messages without unknown fields.
  static const UnknownFieldSet& default_instance();

  // Removes every field.
  void Clear();
  // Removes every field and releases the list's memory.
  void ClearAndFreeMemory();

  bool empty() const { return fields_.empty(); }
  int field_count() const { return static_cast<int>(fields_.size()); }
  // The field at `index` (0 <= index < field_count()).
  const UnknownField& field(int index) const {
    KESTRIUM_DCHECK(index >= 0 && index < field_count());
    return fields_[static_cast<size_t>(index)];
  }
  UnknownField* mutable_field(int index) {
    KESTRIUM_DCHECK(index >= 0 && index < field_count());
    return &fields_[static_cast<size_t>(index)];
  }

  // Append a field at the end.
  void AddVarint(int number, uint64_t value);
  void AddFixed32(int number, uint32_t value);
  void AddFixed64(int number, uint64_t value);
  void AddLengthDelimited(int number, absl::string_view value);
  // Returns the empty string to fill.
  std::string* AddLengthDelimited(int number);
  // Returns the empty group to fill.
  UnknownFieldSet* AddGroup(int number);
  // Appends a deep copy of `field`.
  void AddField(const UnknownField& field);

  // Removes `num` fields from `start` on, keeping the order of the rest.
  void DeleteSubrange(int start, int num);
  // Removes every field numbered `number`, keeping the order of the rest.
  void DeleteByNumber(int number);

  // Appends deep copies of all of `other`'s fields.
  void MergeFrom(const UnknownFieldSet& other);
  // Moves all of `other`'s fields to the end of this set; `other` is left
  // empty.
  void MergeFromAndDestroy(UnknownFieldSet* other);
  // Appends `other`'s fields to the unknown fields held by `metadata`,
  // creating them if needed.
  static void MergeToInternalMetadata(const UnknownFieldSet& other,
                                      internal::InternalMetadata* metadata);
  void Swap(UnknownFieldSet* other) { fields_.swap(other->fields_); }

  // Memory used by the set, without / with the object itself.
  size_t SpaceUsedExcludingSelfLong() const;
  size_t SpaceUsedLong() const {
    return sizeof(*this) + SpaceUsedExcludingSelfLong();
  }

  // ---------------------------------------------------------------------
  // Wire format. Every field of the input is taken as unknown.

  // Reads fields until the end of input, a 0 tag or an end-group tag (which
  // the stream then reports as its last tag) and appends them. Returns false
  // on malformed input, leaving the set unchanged.
  bool MergeFromCodedStream(io::CodedInputStream* input);
  // Clear, then the same.
  bool ParseFromCodedStream(io::CodedInputStream* input);
  // Clear, then read the whole stream / array, which must be exactly a
  // sequence of fields (a 0 or stray end-group tag fails).
  bool ParseFromZeroCopyStream(io::ZeroCopyInputStream* input);
  bool ParseFromArray(const void* data, int size);
  bool ParseFromString(absl::string_view data);

  // Write the fields in order. Fail if the encoding would exceed 2147483647
  // bytes.
  bool SerializeToString(std::string* output) const;
  bool SerializeToCodedStream(io::CodedOutputStream* output) const;
  bool SerializeToCord(absl::Cord* output) const;

  // The encoded size of all fields, counted in 64 bits.
  uint64_t ByteSize() const;
  // Writes all fields at `target` and returns the end.
  uint8_t* InternalSerialize(uint8_t* target,
                             io::EpsCopyOutputStream* stream) const;

 private:
  // A few fields fit without allocating.
  absl::InlinedVector<UnknownField, 2> fields_;
};

namespace internal {

// Parses the unknown field with tag `tag` (already consumed) at `ptr` into
// `unknown`, for the table-driven parser of full messages. Fails like the
// lite `UnknownFieldParse`.
KESTRIUM_EXPORT const char* UnknownFieldParse(uint32_t tag,
                                              UnknownFieldSet* unknown,
                                              const char* ptr,
                                              ParseContext* ctx);

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_UNKNOWN_FIELD_SET_H_
