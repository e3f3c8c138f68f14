/*
 * Keeps wire-format fields as an ordered list of small tagged unions and converts that list to and
 * from bytes. Numeric values sit in the union itself, while strings and nested groups are heap
 * objects behind raw pointers. Copying an UnknownField copies just the pointer, so the set's
 * methods decide who frees it: Delete before an entry is dropped, DeepCopy after one is
 * duplicated. Parsing appends fields through WireFormat::SkipMessage or through a helper handed to
 * the parse-context parser. Serializing measures the whole set first, refuses sizes above INT_MAX,
 * then writes the fields in list order, recursing into groups.
 */
#include "orvane/kestrium/unknown_field_set.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format.h"

namespace orvane {
namespace kestrium {

namespace {

using io::CodedOutputStream;

// The wire type takes the low three bits: number 4 with wire type 2 gives 4 * 8 + 2 = 34.
uint32_t MakeTag(uint32_t number, uint32_t wire_type) {
  return (number << 3) | wire_type;
}

// Wire types of the field types, by `UnknownField::Type`.
constexpr uint32_t kWireTypeOf[] = {0, 5, 1, 2, 3};

// 536870911 is 2^29 - 1, the largest number that MakeTag can shift left by 3 without losing bits
// of the 32-bit tag.
void CheckNumber(int number) {
  KESTRIUM_CHECK(number > 0 && number <= 536870911)
      << "invalid field number " << number;
}

}  // namespace

// ============================================================================
// UnknownField

void UnknownField::Delete() {
  // The pointer dangles afterwards, so callers must drop or overwrite the entry. Deleting a group
  // runs its destructor, which clears it and so frees deeper groups recursively.
  switch (type()) {
    case UNKNOWN_LENGTH_DELIMITED:
      delete data_.string_value;
      break;
    case UNKNOWN_GROUP:
      delete data_.group;
      break;
    default:
      break;
  }
}

// Expects the pointer to be borrowed from another field that still owns the object: it is
// overwritten here without being freed, so calling this on a sole owner would leak.
void UnknownField::DeepCopy() {
  switch (type()) {
    case UNKNOWN_LENGTH_DELIMITED:
      data_.string_value = new std::string(*data_.string_value);
      break;
    case UNKNOWN_GROUP: {
      UnknownFieldSet* group = new UnknownFieldSet();
      // MergeFrom calls AddField, which calls DeepCopy again, so the copying recurses once per
      // level of nesting.
      group->MergeFrom(*data_.group);
      data_.group = group;
      break;
    }
    default:
      break;
  }
}

uint64_t UnknownField::ByteSize() const {
  // The wire type cannot change the tag's length, so 0 stands in for it. Number 15 gives tags 120
  // to 127 (one byte), number 16 starts at 128 (two bytes).
  uint64_t size = CodedOutputStream::VarintSize32(MakeTag(number_, 0));
  switch (type()) {
    case UNKNOWN_VARINT:
      return size + CodedOutputStream::VarintSize64(data_.varint);
    case UNKNOWN_FIXED32:
      return size + 4;
    case UNKNOWN_FIXED64:
      return size + 8;
    case UNKNOWN_LENGTH_DELIMITED: {
      const uint64_t n = data_.string_value->size();
      return size + CodedOutputStream::VarintSize64(n) + n;
    }
    case UNKNOWN_GROUP:
      // A group has no length prefix but a start and an end tag of equal size, hence twice the tag
      // size.
      return 2 * size + data_.group->ByteSize();
  }
  return size;
}

uint8_t* UnknownField::InternalSerialize(
    uint8_t* target, io::EpsCopyOutputStream* stream) const {
  // One call covers a whole numeric field, at most 5 tag bytes plus 10 varint bytes.
  target = stream->EnsureSpace(target);
  // The stored type differs from the wire type (UNKNOWN_FIXED32 is 1 but goes out as 5), and it
  // indexes the table unchecked, so type_ must be one of the five enum values.
  const uint32_t wire_type = kWireTypeOf[type_];
  switch (type()) {
    case UNKNOWN_VARINT:
      target = CodedOutputStream::WriteTagToArray(MakeTag(number_, wire_type),
                                                  target);
      return CodedOutputStream::WriteVarint64ToArray(data_.varint, target);
    case UNKNOWN_FIXED32:
      target = CodedOutputStream::WriteTagToArray(MakeTag(number_, wire_type),
                                                  target);
      return CodedOutputStream::WriteLittleEndian32ToArray(data_.fixed32,
                                                           target);
    case UNKNOWN_FIXED64:
      target = CodedOutputStream::WriteTagToArray(MakeTag(number_, wire_type),
                                                  target);
      return CodedOutputStream::WriteLittleEndian64ToArray(data_.fixed64,
                                                           target);
    case UNKNOWN_LENGTH_DELIMITED:
      // WriteString gets the bare number because no tag has been written for this case, unlike the
      // others.
      return stream->WriteString(number_, *data_.string_value, target);
    case UNKNOWN_GROUP:
      target = CodedOutputStream::WriteTagToArray(MakeTag(number_, 3), target);
      target = data_.group->InternalSerialize(target, stream);
      // The nested fields may have used up the space ensured above, so it is ensured again for the
      // end tag.
      target = stream->EnsureSpace(target);
      return CodedOutputStream::WriteTagToArray(MakeTag(number_, 4), target);
  }
  return target;
}

// ============================================================================
// UnknownFieldSet: contents

const UnknownFieldSet& UnknownFieldSet::default_instance() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction.
  static const UnknownFieldSet* instance = new UnknownFieldSet();
  return *instance;
}

void UnknownFieldSet::Clear() {
  // UnknownField has no destructor, so clearing the list alone would leak the strings and groups.
  for (UnknownField& field : fields_) field.Delete();
  fields_.clear();
}

void UnknownFieldSet::ClearAndFreeMemory() {
  Clear();
  // clear() keeps the capacity; this gives back a heap buffer the list had grown into.
  fields_.shrink_to_fit();
}

void UnknownFieldSet::AddVarint(int number, uint64_t value) {
  CheckNumber(number);
  UnknownField field;
  field.number_ = static_cast<uint32_t>(number);
  field.type_ = UnknownField::UNKNOWN_VARINT;
  field.data_.varint = value;
  fields_.push_back(field);
}

void UnknownFieldSet::AddFixed32(int number, uint32_t value) {
  CheckNumber(number);
  UnknownField field;
  field.number_ = static_cast<uint32_t>(number);
  field.type_ = UnknownField::UNKNOWN_FIXED32;
  // Fills all eight bytes first, since the four-byte store below would leave the rest of the union
  // uninitialized.
  field.data_.fixed64 = 0;
  field.data_.fixed32 = value;
  fields_.push_back(field);
}

void UnknownFieldSet::AddFixed64(int number, uint64_t value) {
  CheckNumber(number);
  UnknownField field;
  field.number_ = static_cast<uint32_t>(number);
  field.type_ = UnknownField::UNKNOWN_FIXED64;
  field.data_.fixed64 = value;
  fields_.push_back(field);
}

void UnknownFieldSet::AddLengthDelimited(int number, absl::string_view value) {
  AddLengthDelimited(number)->assign(value.data(), value.size());
}

std::string* UnknownFieldSet::AddLengthDelimited(int number) {
  CheckNumber(number);
  UnknownField field;
  field.number_ = static_cast<uint32_t>(number);
  field.type_ = UnknownField::UNKNOWN_LENGTH_DELIMITED;
  field.data_.string_value = new std::string;
  fields_.push_back(field);
  // The string is its own heap object, so the pointer survives later growth of fields_ and lasts
  // until the field is deleted.
  return field.data_.string_value;
}

UnknownFieldSet* UnknownFieldSet::AddGroup(int number) {
  CheckNumber(number);
  UnknownField field;
  field.number_ = static_cast<uint32_t>(number);
  field.type_ = UnknownField::UNKNOWN_GROUP;
  field.data_.group = new UnknownFieldSet;
  fields_.push_back(field);
  return field.data_.group;
}

void UnknownFieldSet::AddField(const UnknownField& field) {
  fields_.push_back(field);
  // Uses back() and not `field`: if `field` is an element of this set, push_back may have moved
  // the list and left the reference dangling.
  fields_.back().DeepCopy();
}

void UnknownFieldSet::DeleteSubrange(int start, int num) {
  // Comparing with field_count() - num avoids overflow in start + num. With 6 fields, start 1 and
  // num INT_MAX, the right side is negative and the check fails.
  KESTRIUM_CHECK(start >= 0 && num >= 0 && start <= field_count() - num)
      << "subrange [" << start << ", " << start << " + " << num
      << ") outside a set of " << field_count() << " fields";
  const auto first = fields_.begin() + start;
  for (auto it = first; it != first + num; ++it) it->Delete();
  fields_.erase(first, first + num);
}

void UnknownFieldSet::DeleteByNumber(int number) {
  // Compacts in place, with `keep` trailing the scan. Deleting 5 from 5, 7, 5, 9 moves 7 to slot 0
  // and 9 to slot 1; the last two slots hold stale copies, which erase drops without freeing
  // anything.
  auto keep = fields_.begin();
  for (UnknownField& field : fields_) {
    if (field.number() == number) {
      field.Delete();
    } else {
      *keep++ = field;
    }
  }
  fields_.erase(keep, fields_.end());
}

void UnknownFieldSet::MergeFrom(const UnknownFieldSet& other) {
  if (&other == this) {
    // Copy the original fields only, not the ones being appended.
    const int count = field_count();
    // Reserving up front means no append reallocates while elements of the same list are being
    // read.
    fields_.reserve(static_cast<size_t>(2 * count));
    for (int i = 0; i < count; ++i) AddField(fields_[static_cast<size_t>(i)]);
    return;
  }
  fields_.reserve(fields_.size() + other.fields_.size());
  for (const UnknownField& field : other.fields_) AddField(field);
}

void UnknownFieldSet::MergeFromAndDestroy(UnknownFieldSet* other) {
  // A non-empty set merged into itself would otherwise reach the clear() below and lose its
  // fields.
  if (other == this) return;
  if (fields_.empty()) {
    fields_.swap(other->fields_);
    return;
  }
  fields_.insert(fields_.end(), other->fields_.begin(), other->fields_.end());
  // Clears just the list, not the fields: their strings and groups now belong to this set, and
  // Clear() would free them.
  other->fields_.clear();
}

void UnknownFieldSet::MergeToInternalMetadata(
    const UnknownFieldSet& other, internal::InternalMetadata* metadata) {
  metadata->mutable_unknown_fields<UnknownFieldSet>()->MergeFrom(other);
}

size_t UnknownFieldSet::SpaceUsedExcludingSelfLong() const {
  size_t total = 0;
  // Up to two fields live inside the object, which SpaceUsedLong counts through sizeof(*this).
  if (fields_.capacity() > 2) total += fields_.capacity() * sizeof(UnknownField);
  for (const UnknownField& field : fields_) {
    switch (field.type()) {
      case UnknownField::UNKNOWN_LENGTH_DELIMITED:
        total += sizeof(std::string);
        // An estimate: a capacity no larger than the string object is taken to be stored inside
        // it.
        if (field.data_.string_value->capacity() > sizeof(std::string)) {
          total += field.data_.string_value->capacity();
        }
        break;
      case UnknownField::UNKNOWN_GROUP:
        total += field.data_.group->SpaceUsedLong();
        break;
      default:
        break;
    }
  }
  return total;
}

// ============================================================================
// UnknownFieldSet: wire format

namespace {

// Collects the fields of a parse-context parse into a set.
class UnknownFieldParserHelper {
 public:
  explicit UnknownFieldParserHelper(UnknownFieldSet* unknown)
      : unknown_(unknown) {}

  void AddVarint(uint32_t number, uint64_t value) {
    // AddVarint stops the process on number 0, so the parser must reject such tags before calling
    // the helper.
    unknown_->AddVarint(static_cast<int>(number), value);
  }
  void AddFixed64(uint32_t number, uint64_t value) {
    unknown_->AddFixed64(static_cast<int>(number), value);
  }
  void AddFixed32(uint32_t number, uint32_t value) {
    unknown_->AddFixed32(static_cast<int>(number), value);
  }
  const char* ParseLengthDelimited(uint32_t number, const char* ptr,
                                   internal::ParseContext* ctx) {
    const int size = internal::ReadSize(&ptr);
    // Tested before the field is added, so an unreadable length appends nothing. A payload that
    // fails later leaves its field in the set.
    if (ptr == nullptr) return nullptr;
    return ctx->ReadString(ptr, size,
                           unknown_->AddLengthDelimited(static_cast<int>(number)));
  }
  const char* ParseGroup(uint32_t number, const char* ptr,
                         internal::ParseContext* ctx) {
    UnknownFieldParserHelper child(
        unknown_->AddGroup(static_cast<int>(number)));
    // The nested parse shares ctx, and with it the recursion limit set when ctx was built.
    return ctx->ParseGroupInlined(ptr, MakeTag(number, 3),
                                  [&child, ctx](const char* p) {
                                    return internal::WireFormatParser(child, p,
                                                                      ctx);
                                  });
  }

 private:
  UnknownFieldSet* unknown_;
};

}  // namespace

bool UnknownFieldSet::MergeFromCodedStream(io::CodedInputStream* input) {
  // The skipper of the reflection wire format keeps every field it skips.
  UnknownFieldSet parsed;
  // Parsing into a local set keeps this one unchanged on failure; the local's destructor frees
  // whatever was read.
  if (!internal::WireFormat::SkipMessage(input, &parsed)) return false;
  MergeFromAndDestroy(&parsed);
  return true;
}

bool UnknownFieldSet::ParseFromCodedStream(io::CodedInputStream* input) {
  Clear();
  return MergeFromCodedStream(input);
}

bool UnknownFieldSet::ParseFromZeroCopyStream(io::ZeroCopyInputStream* input) {
  Clear();
  const char* ptr;
  internal::ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(),
                             false, &ptr, input);
  UnknownFieldParserHelper helper(this);
  ptr = internal::WireFormatParser(helper, ptr, &ctx);
  // A 0 or stray end-group tag can stop the parser with a non-null pointer, so the end position is
  // tested too.
  return ptr != nullptr && ctx.EndedAtEndOfStream();
}

bool UnknownFieldSet::ParseFromArray(const void* data, int size) {
  // Cast to size_t, a negative size would turn into a huge length.
  if (size < 0) return false;
  return ParseFromString(
      absl::string_view(static_cast<const char*>(data), static_cast<size_t>(size)));
}

bool UnknownFieldSet::ParseFromString(absl::string_view data) {
  // `data` must not view a string owned by this set, because it is freed here before being parsed.
  // After a failure the set may hold the fields read so far.
  Clear();
  const char* ptr;
  internal::ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(),
                             false, &ptr, data);
  UnknownFieldParserHelper helper(this);
  ptr = internal::WireFormatParser(helper, ptr, &ctx);
  return ptr != nullptr && ctx.EndedAtLimit();
}

uint64_t UnknownFieldSet::ByteSize() const {
  uint64_t total = 0;
  for (const UnknownField& field : fields_) total += field.ByteSize();
  return total;
}

uint8_t* UnknownFieldSet::InternalSerialize(
    uint8_t* target, io::EpsCopyOutputStream* stream) const {
  for (const UnknownField& field : fields_) {
    target = field.InternalSerialize(target, stream);
  }
  return target;
}

bool UnknownFieldSet::SerializeToString(std::string* output) const {
  output->clear();
  const uint64_t size = ByteSize();
  if (size > static_cast<uint64_t>(INT_MAX)) return false;
  output->resize(static_cast<size_t>(size));
  uint8_t* start = reinterpret_cast<uint8_t*>(&(*output)[0]);
  io::EpsCopyOutputStream stream(start, static_cast<int>(size), false);
  uint8_t* end = InternalSerialize(start, &stream);
  // Also catches a disagreement between ByteSize and InternalSerialize, which must count and write
  // the same bytes.
  return !stream.HadError() &&
         end == start + static_cast<std::ptrdiff_t>(size);
}

bool UnknownFieldSet::SerializeToCodedStream(
    io::CodedOutputStream* output) const {
  // Tested before anything is written, so an oversized set leaves the stream untouched.
  if (ByteSize() > static_cast<uint64_t>(INT_MAX)) return false;
  output->SetCur(InternalSerialize(output->Cur(), output->EpsCopy()));
  return !output->HasError();
}

bool UnknownFieldSet::SerializeToCord(absl::Cord* output) const {
  std::string bytes;
  if (!SerializeToString(&bytes)) return false;
  *output = absl::Cord(std::move(bytes));
  return true;
}

namespace internal {

const char* UnknownFieldParse(uint32_t tag, UnknownFieldSet* unknown,
                              const char* ptr, ParseContext* ctx) {
  UnknownFieldParserHelper helper(unknown);
  // Handles one field per call; a group tag pulls in its nested fields through ParseGroup.
  return FieldParser(tag, helper, ptr, ctx);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
