// The layout records reflection works from.
//
// A `ReflectionSchema` says where each field of a message type lives in the
// objects of that type: field offsets (with a few flag bits), has-bit
// indices, the oneof case words, the extension set. Generated code does not
// write schemas directly: it describes every message of a file with a
// `MigrationSchema` and one table of 32-bit words per file (the "offsets
// table"), from which `MakeReflectionSchema` builds the schema.
//
// Offsets-table entry of one message, in order:
//   1. a flags word (the `kHas...` bits below);
//   2. one word per set flag, in flag order: has-bits offset, extensions
//      offset, oneof case offset, weak field map offset, inlined string
//      donated offset, split offset, size of split, the position of the
//      has-bit indices and the position of the inlined string indices (both
//      relative to the entry's start; -1 for none);
//   3. one field offset per field in declaration order, then one per real
//      oneof (the offset of its shared storage).
// An absent value means -1 (no array).
//
// Field offsets: the byte offset with bits 0, 1 and 31 cleared. For string
// and bytes fields bit 0 marks storage as an `InlinedStringField` and bit 1
// as a `MicroString`; other fields use bits 0 and 1 as part of their offset
// (a bool may sit at an odd address). Bit 31 marks a field kept in the
// split part. A member of a real oneof has the offset of the oneof's
// storage.
//
// This header is for generated code and the reflection machinery.

#ifndef ORVANE_KESTRIUM_GENERATED_MESSAGE_REFLECTION_H_
#define ORVANE_KESTRIUM_GENERATED_MESSAGE_REFLECTION_H_

#include <cstddef>
#include <cstdint>

#include "absl/base/call_once.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class Message;
class Reflection;

namespace internal {

// Where the fields of one message type live. Built once per type and then
// immutable.
struct KESTRIUM_EXPORT ReflectionSchema {
  // Bit 31 of a field offset: the field lives in the split part.
  static constexpr uint32_t kSplitFieldOffsetMask = 0x80000000u;
  // Bits 0 and 1 of a string or bytes field's offset.
  static constexpr uint32_t kInlinedMask = 0x1u;
  static constexpr uint32_t kMicroStringMask = 0x2u;
  // The has-bit index of a field without one.
  static constexpr uint32_t kNoHasbit = 0xFFFFFFFFu;

  const Message* default_instance;
  // Per field (by index), then per real oneof.
  const uint32_t* offsets;
  // Per field; `kNoHasbit` when the field has none. May be null (no field
  // has a has-bit).
  const uint32_t* has_bit_indices;
  int has_bits_offset;
  int extensions_offset;
  int oneof_case_offset;
  int object_size;
  int weak_field_map_offset;
  const uint32_t* inlined_string_indices;
  int inlined_string_donated_offset;
  int split_offset;
  int sizeof_split;

  // The byte offset of `field`'s storage (for a real oneof member: the
  // oneof's storage), without the flag bits.
  uint32_t GetFieldOffset(const FieldDescriptor* field) const {
    uint32_t word = offsets[field->index()] & ~kSplitFieldOffsetMask;
    if (IsStringKind(field)) word &= ~(kInlinedMask | kMicroStringMask);
    return word;
  }
  // The byte offset of a real oneof's storage.
  uint32_t GetOneofStorageOffset(const OneofDescriptor* oneof) const {
    return offsets[oneof->containing_type()->field_count() + oneof->index()] &
           ~kSplitFieldOffsetMask;
  }
  // The byte offset of the case word of a real oneof.
  uint32_t GetOneofCaseOffset(const OneofDescriptor* oneof) const {
    return static_cast<uint32_t>(oneof_case_offset) +
           static_cast<uint32_t>(oneof->index()) * sizeof(uint32_t);
  }
  bool IsFieldInlined(const FieldDescriptor* field) const {
    return IsStringKind(field) && (offsets[field->index()] & kInlinedMask);
  }
  bool IsMicroString(const FieldDescriptor* field) const {
    return IsStringKind(field) && (offsets[field->index()] & kMicroStringMask);
  }
  bool IsSplit(const FieldDescriptor* field) const {
    return (offsets[field->index()] & kSplitFieldOffsetMask) != 0;
  }
  bool InRealOneof(const FieldDescriptor* field) const {
    return field->real_containing_oneof() != nullptr;
  }

  bool HasHasbits() const { return has_bits_offset != -1; }
  // The has-bit index of `field`, or `kNoHasbit`.
  uint32_t HasBitIndex(const FieldDescriptor* field) const {
    if (has_bits_offset == -1 || has_bit_indices == nullptr) return kNoHasbit;
    return has_bit_indices[field->index()];
  }
  bool HasExtensionSet() const { return extensions_offset != -1; }
  uint32_t GetObjectSize() const { return static_cast<uint32_t>(object_size); }

  // Whether `field` is of type string or bytes (singular or repeated).
  static bool IsStringKind(const FieldDescriptor* field) {
    return field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
  }
};

// What generated code records per message besides its offsets-table entry.
struct MigrationSchema {
  // The index of the message's entry in the file's offsets table.
  int32_t offsets_index;
  int32_t object_size;
};

// Flag bits of an offsets-table entry's first word: which optional values
// follow it.
enum OffsetsTableFlags : uint32_t {
  kHasHasbits = 0x1,
  kHasExtensions = 0x2,
  kHasOneofCase = 0x4,
  kHasWeakFieldMap = 0x8,
  kHasInlinedStringDonated = 0x10,
  kHasSplit = 0x20,
  kHasSizeofSplit = 0x40,
  kHasHasbitIndices = 0x80,
  kHasInlinedStringIndices = 0x100,
};

// What generated code records per file: its serialized `FileDescriptorKest`,
// its dependencies, and the layout of its messages. `AddDescriptors`
// registers the file; the descriptors and reflection of its types are
// assigned on first use.
struct DescriptorTable {
  mutable bool is_initialized;
  int size;  // of `descriptor`
  const char* descriptor;
  const char* filename;
  absl::once_flag* once;
  const DescriptorTable* const* deps;
  int num_deps;
  int num_messages;
  const MigrationSchema* schemas;
  // Per message type, depth-first (nested types first) in declaration
  // order; a null entry is a type without a generated class.
  const Message* const* default_instances;
  const uint32_t* offsets;
  // Receive the file's enum and service descriptors.
  const EnumDescriptor** file_level_enum_descriptors;
  const ServiceDescriptor** file_level_service_descriptors;
};

// Builds the schema of the message whose entry starts at
// `offsets_table[migration.offsets_index]`. The schema points into the
// table, which must outlive it. `default_instance` may be null (a type
// without a generated class).
KESTRIUM_EXPORT ReflectionSchema MakeReflectionSchema(
    const MigrationSchema& migration, const uint32_t* offsets_table,
    const Message* default_instance);

// Adds the file of `table` to the generated pool and the generated factory,
// its dependencies first. Once per table; later calls return at once.
KESTRIUM_EXPORT void AddDescriptors(const DescriptorTable* table);

// Builds the descriptors of `table`'s file (and of its dependencies) and
// gives every message type with a generated class its reflection. Once per
// table, thread-safe; a file missing from the generated pool is fatal.
KESTRIUM_EXPORT void AssignDescriptors(const DescriptorTable* table);

// Makes `descriptor` and `reflection` the metadata of the type of
// `class_data` (readers see either nothing or both).
KESTRIUM_EXPORT void InstallMetadata(const ClassDataFull& class_data,
                                     const Descriptor* descriptor,
                                     const Reflection* reflection);

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_GENERATED_MESSAGE_REFLECTION_H_
