// Reflection over generated (and dynamic) message layouts.

#include "orvane/kestrium/generated_message_reflection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/inlined_string_field.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/reflection.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {

using internal::ExtensionSet;
using internal::ReflectionAccessor;
using internal::ReflectionSchema;

namespace internal {

// Decodes one message's entry in the file's offsets table. The entry starts with a word of flag
// bits, followed by one word for each flag that is set, in the fixed order of the take calls
// below; reordering those calls would shift the values that follow. With the has-bits and
// oneof-case flags alone, an entry {flags, 16, 40, ...} gives has_bits_offset 16,
// extensions_offset -1, oneof_case_offset 40 and offsets pointing at the entry's fourth word.
ReflectionSchema MakeReflectionSchema(const MigrationSchema& migration,
                                      const uint32_t* offsets_table,
                                      const Message* default_instance) {
  const uint32_t* entry = offsets_table + migration.offsets_index;
  const uint32_t flags = entry[0];
  const uint32_t* next = entry + 1;
  // A clear bit consumes no word and yields -1, so an absent part cannot be mistaken for a part at
  // offset 0.
  auto take = [&](uint32_t bit) -> int {
    if ((flags & bit) == 0) return -1;
    return static_cast<int>(*next++);
  };
  ReflectionSchema schema;
  schema.default_instance = default_instance;
  schema.has_bits_offset = take(kHasHasbits);
  schema.extensions_offset = take(kHasExtensions);
  schema.oneof_case_offset = take(kHasOneofCase);
  schema.weak_field_map_offset = take(kHasWeakFieldMap);
  schema.inlined_string_donated_offset = take(kHasInlinedStringDonated);
  schema.split_offset = take(kHasSplit);
  schema.sizeof_split = take(kHasSizeofSplit);
  // These two words are positions counted in words from the start of the entry, flags word
  // included, while values such as has_bits_offset count bytes into the message.
  const int has_bit_indices_pos = take(kHasHasbitIndices);
  const int inlined_indices_pos = take(kHasInlinedStringIndices);
  // The per-field offsets start where the optional words end, so this has to stay after the last
  // take call.
  schema.offsets = next;
  schema.has_bit_indices =
      has_bit_indices_pos == -1 ? nullptr : entry + has_bit_indices_pos;
  schema.inlined_string_indices =
      inlined_indices_pos == -1 ? nullptr : entry + inlined_indices_pos;
  schema.object_size = migration.object_size;
  return schema;
}

void ReportRepeatedFieldRefMismatch() {
  KESTRIUM_LOG(FATAL)
      << "The type parameter T in RepeatedFieldRef<T> API doesn't match "
         "the actual field type (for enums T should be the generated enum "
         "type or int32_t).";
  std::abort();  // not reached
}

// The release stores publish the finished Descriptor and Reflection: a thread that loads one of
// these pointers with acquire order also sees the contents behind it. As the reflection is stored
// last, a thread that sees it that way sees the descriptor too.
void InstallMetadata(const ClassDataFull& class_data,
                     const Descriptor* descriptor,
                     const Reflection* reflection) {
  __atomic_store_n(&class_data.descriptor, descriptor, __ATOMIC_RELEASE);
  __atomic_store_n(&class_data.reflection, reflection, __ATOMIC_RELEASE);
}

namespace {

// Guards the registration of files only; the walk over dependencies runs
// outside it, so a file's registration never waits for unrelated files.
absl::Mutex& AddDescriptorsMutex() {
  // Created on first use, so registration works even while other files' static initializers are
  // running, and never destroyed, so the mutex stays usable during static destruction at exit.
  static absl::Mutex* mutex = new absl::Mutex;
  return *mutex;
}

// The flag is read under the lock because AddDescriptors may be writing it on another thread. A
// true result means the registration has finished, since flag and registration change within one
// critical section.
bool IsAdded(const DescriptorTable* table) {
  absl::MutexLock lock(&AddDescriptorsMutex());
  return table->is_initialized;
}

// The walk of one file's types, in the order of its migration schemas.
class MetadataAssigner {
 public:
  MetadataAssigner(const DescriptorTable* table, const FileDescriptor* file)
      : table_(table), file_(file) {}

  // Message and enum indexes simply count up during the walk, so the visiting order here must
  // equal the order in which the table's arrays were laid out. File-level enums come last, after
  // the enums nested in messages.
  void Run() {
    for (int i = 0; i < file_->message_type_count(); ++i) {
      AssignMessage(file_->message_type(i));
    }
    for (int i = 0; i < file_->enum_type_count(); ++i) {
      AddEnum(file_->enum_type(i));
    }
    // Fewer messages in the descriptor than in the table would mean the two disagree, and indexes
    // assigned so far could belong to the wrong types. The opposite case is caught earlier, in
    // AssignMessage.
    KESTRIUM_CHECK_EQ(message_index_, table_->num_messages)
        << table_->filename;
    // Both conditions are needed: the option says the file has generic services, and a null array
    // leaves nowhere to store their descriptors.
    if (file_->options().cc_generic_services() &&
        table_->file_level_service_descriptors != nullptr) {
      for (int i = 0; i < file_->service_count(); ++i) {
        table_->file_level_service_descriptors[i] = file_->service(i);
      }
    }
  }

 private:
  // Visits nested types before the type itself, so a message gets a higher index than the messages
  // inside it. For a file with A containing B containing C, followed by D, the indexes are C 0, B
  // 1, A 2, D 3.
  void AssignMessage(const Descriptor* descriptor) {
    for (int i = 0; i < descriptor->nested_type_count(); ++i) {
      AssignMessage(descriptor->nested_type(i));
    }
    const int index = message_index_++;
    KESTRIUM_CHECK_LT(index, table_->num_messages) << table_->filename;
    const Message* prototype = table_->default_instances[index];
    // A message without a prototype still uses up its index, which keeps the later messages lined
    // up with their schemas; it just gets no Reflection and is not registered.
    if (prototype != nullptr) {
      ReflectionSchema schema = MakeReflectionSchema(
          table_->schemas[index], table_->offsets, prototype);
      // Lives as long as the process.
      auto* reflection =
          new Reflection(descriptor, schema, DescriptorPool::generated_pool(),
                         MessageFactory::generated_factory());
      // The class data is filled in before the prototype goes to the factory, so a prototype
      // obtained from the factory already carries its descriptor and reflection.
      InstallMetadata(prototype->GetClassData()->full(), descriptor,
                      reflection);
      MessageFactory::InternalRegisterGeneratedMessage(descriptor, prototype);
    }
    for (int i = 0; i < descriptor->enum_type_count(); ++i) {
      AddEnum(descriptor->enum_type(i));
    }
  }

  // Enums are numbered by a counter of their own, after those of nested messages. If A declares
  // enum E1 and its nested B declares E2, and the file declares E3, the order is E2 0, E1 1, E3 2.
  // The counter advances even when the table has no array to fill.
  void AddEnum(const EnumDescriptor* descriptor) {
    if (table_->file_level_enum_descriptors != nullptr) {
      table_->file_level_enum_descriptors[enum_index_] = descriptor;
    }
    ++enum_index_;
  }

  const DescriptorTable* table_;
  const FileDescriptor* file_;
  int message_index_ = 0;
  int enum_index_ = 0;
};

// Runs once per table, under its once flag. The file and its dependencies are registered first so
// that the lookup by name can succeed, and the metadata of the dependencies is assigned before
// that of this file.
void AssignDescriptorsOnceInnerCall(const DescriptorTable* table) {
  AddDescriptors(table);
  for (int i = 0; i < table->num_deps; ++i) {
    // Going through AssignDescriptors uses the dependency's own once flag, so a file imported by
    // several others is still processed a single time. Null entries in the list are skipped.
    if (table->deps[i] != nullptr) AssignDescriptors(table->deps[i]);
  }
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName(table->filename);
  KESTRIUM_CHECK(file != nullptr)
      << "generated file missing from the generated pool: "
      << table->filename;
  MetadataAssigner(table, file).Run();
}

}  // namespace

// Registers a file after its dependencies. The recursion happens before the lock is taken because
// absl::Mutex is not reentrant: a nested call made while holding it would deadlock.
void AddDescriptors(const DescriptorTable* table) {
  if (IsAdded(table)) return;
  for (int i = 0; i < table->num_deps; ++i) {
    if (table->deps[i] != nullptr) AddDescriptors(table->deps[i]);
  }
  absl::MutexLock lock(&AddDescriptorsMutex());
  // Another thread may have registered the same file between the check at the top and this lock.
  // Without the second test the file would be added to the generated pool twice.
  if (table->is_initialized) return;
  table->is_initialized = true;
  DescriptorPool::InternalAddGeneratedFile(table->descriptor, table->size);
  MessageFactory::InternalRegisterGeneratedFile(table);
}

// Concurrent callers for the same table wait until the first one has finished, so on return the
// metadata is in place whichever thread did the work.
void AssignDescriptors(const DescriptorTable* table) {
  absl::call_once(*table->once, AssignDescriptorsOnceInnerCall, table);
}

}  // namespace internal

namespace {

using CppType = FieldDescriptor::CppType;

// The checks below rely on this never returning: they have no return or error value after the
// call, and the accessors continue as if the check had passed. A null field is allowed and is
// printed as (none).
[[noreturn]] void ReportUsageError(const Descriptor* descriptor,
                                   const FieldDescriptor* field,
                                   const char* method,
                                   absl::string_view problem) {
  KESTRIUM_LOG(FATAL) << "Kestrium reflection usage error:\n"
                         "  Method      : orvane::kestrium::Reflection::"
                      << method << "\n  Message type: "
                      << descriptor->full_name() << "\n  Field       : "
                      << (field == nullptr ? std::string("(none)")
                                           : field->full_name())
                      << "\n  Problem     : " << problem;
  std::abort();  // not reached
}

template <typename T>
bool IsZeroBits(T value) {
  T zero{};
  return std::memcmp(&value, &zero, sizeof(T)) == 0;
}

}  // namespace

// Refuses layouts that the accessors cannot handle. GetRaw and MutableRaw add a field's offset
// straight to the message address, which would be wrong for a field kept in a separate split part,
// so such a type stops the program here and not at some later access.
Reflection::Reflection(const Descriptor* descriptor,
                       const internal::ReflectionSchema& schema,
                       const DescriptorPool* pool, MessageFactory* factory)
    : descriptor_(descriptor),
      schema_(schema),
      descriptor_pool_(pool),
      message_factory_(factory) {
  KESTRIUM_CHECK(schema.weak_field_map_offset == -1)
      << descriptor->full_name() << ": weak fields are not supported";
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    KESTRIUM_CHECK(!schema.IsSplit(field))
        << field->full_name()
        << ": fields in the split part are not supported by reflection";
  }
}

const FieldDescriptor* Reflection::FindKnownExtensionByNumber(
    int number) const {
  // Without a pool of its own, the reflection falls back to the pool that built the descriptor.
  // ListFields has no such fallback: there a null pool means that extensions are not listed.
  const DescriptorPool* pool = descriptor_pool_ != nullptr
                                   ? descriptor_pool_
                                   : descriptor_->file()->pool();
  return pool->FindExtensionByNumber(descriptor_, number);
}

// ============================================================================
// Usage checks

void Reflection::CheckField(const FieldDescriptor* field,
                            const char* method) const {
  // Descriptors are compared by address, so a field of an equally named message from another pool
  // is rejected. An extension passes, because its containing type is the message it extends.
  if (field->containing_type() != descriptor_) {
    ReportUsageError(descriptor_, field, method,
                     "Field does not match message type.");
  }
}

// The one tolerated mismatch is reading an enum field as int32, and it applies just to methods
// whose name contains "RepeatedField", that is to the raw repeated accessors. Enums are stored as
// RepeatedField<int>, so that view fits the storage. GetRepeatedInt32 on an enum field is still an
// error, as is asking for an enum on an int32 field.
static void CheckCppType(const Descriptor* descriptor,
                         const FieldDescriptor* field, const char* method,
                         CppType cpp_type) {
  if (field->cpp_type() != cpp_type &&
      !(cpp_type == FieldDescriptor::CPPTYPE_INT32 &&
        field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
        std::strstr(method, "RepeatedField") != nullptr)) {
    ReportUsageError(
        descriptor, field, method,
        absl::StrCat("Field is not the right type for this message:\n"
                     "    Expected  : ",
                     FieldDescriptor::CppTypeName(cpp_type),
                     "\n"
                     "    Field type: ",
                     FieldDescriptor::CppTypeName(field->cpp_type())));
  }
}

void Reflection::CheckSingular(const FieldDescriptor* field,
                               const char* method, CppType cpp_type) const {
  // Ownership of the field comes first, then singular or repeated, then the type, so the report
  // names the most basic mistake.
  CheckField(field, method);
  if (field->is_repeated()) {
    ReportUsageError(descriptor_, field, method,
                     "Field is repeated; the method requires a singular field.");
  }
  CheckCppType(descriptor_, field, method, cpp_type);
}

void Reflection::CheckRepeated(const FieldDescriptor* field,
                               const char* method, CppType cpp_type) const {
  CheckField(field, method);
  if (!field->is_repeated()) {
    ReportUsageError(descriptor_, field, method,
                     "Field is singular; the method requires a repeated field.");
  }
  CheckCppType(descriptor_, field, method, cpp_type);
}

void Reflection::CheckIndex(const Message& message,
                            const FieldDescriptor* field, const char* method,
                            int index) const {
  // Expects a field already known to be repeated, since the size is taken with the unchecked
  // FieldSizeImpl. Valid indexes run from 0 to size - 1: with three elements, 3 and -1 are both
  // reported. Calling this with index 0 is also how RemoveLast and the release methods demand a
  // non-empty field.
  const int size = FieldSizeImpl(message, field);
  if (size == 0) {
    ReportUsageError(descriptor_, field, method,
                     "Index out-of-bounds (field is empty).");
  }
  if (index < 0 || index >= size) {
    ReportUsageError(descriptor_, field, method,
                     absl::StrCat("Index out-of-bounds (index ", index,
                                  ", field size ", size, ")."));
  }
}

void Reflection::CheckEnumValue(const FieldDescriptor* field,
                                const char* method,
                                const EnumValueDescriptor* value) const {
  // Enum types are compared by address, so a value with the same number from a different enum is
  // refused.
  if (value->type() != field->enum_type()) {
    ReportUsageError(descriptor_, field, method,
                     absl::StrCat("Enum value did not match field type:\n"
                                  "    Expected  : ",
                                  field->enum_type()->full_name(),
                                  "\n"
                                  "    Actual    : ",
                                  value->type()->full_name()));
  }
}

// ============================================================================
// Layout access

template <typename T>
const T& Reflection::GetRaw(const Message& message,
                            const FieldDescriptor* field) const {
  // T has to be the exact storage type of the field, as the offset is applied to raw bytes and
  // nothing verifies the cast. Members of a real oneof share their storage, so a member's bytes
  // make sense only while that member is the active one.
  const char* base = reinterpret_cast<const char*>(&message);
  return *reinterpret_cast<const T*>(base + schema_.GetFieldOffset(field));
}

// Leaves the has-bit and the oneof case alone; a caller that changes the value has to update
// presence itself, as SetField does.
template <typename T>
T* Reflection::MutableRaw(Message* message,
                          const FieldDescriptor* field) const {
  char* base = reinterpret_cast<char*>(message);
  return reinterpret_cast<T*>(base + schema_.GetFieldOffset(field));
}

// Meaningful only for a type that has has-bits: an offset of -1 would point in front of the
// message. IsHasBitSet, SetHasBit and ClearHasBit avoid that by returning early when the field has
// no bit.
const uint32_t* Reflection::GetHasBits(const Message& message) const {
  return reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const char*>(&message) + schema_.has_bits_offset);
}

uint32_t* Reflection::MutableHasBits(Message* message) const {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(message) +
                                     schema_.has_bits_offset);
}

bool Reflection::IsHasBitSet(const Message& message,
                             const FieldDescriptor* field) const {
  // Bits are packed 32 to a word. Index 37 is word 1 (37 / 32), bit 5 (37 % 32). A field without a
  // bit reads as not set, so a caller that must tell the two cases apart checks HasBitIndex as
  // well.
  const uint32_t index = schema_.HasBitIndex(field);
  if (index == ReflectionSchema::kNoHasbit) return false;
  return (GetHasBits(message)[index / 32] >> (index % 32)) & 1u;
}

void Reflection::SetHasBit(Message* message,
                           const FieldDescriptor* field) const {
  const uint32_t index = schema_.HasBitIndex(field);
  // Doing nothing for a field without a has-bit lets the setters call this unconditionally.
  if (index == ReflectionSchema::kNoHasbit) return;
  MutableHasBits(message)[index / 32] |= uint32_t{1} << (index % 32);
}

void Reflection::ClearHasBit(Message* message,
                             const FieldDescriptor* field) const {
  const uint32_t index = schema_.HasBitIndex(field);
  if (index == ReflectionSchema::kNoHasbit) return;
  // The mask has ones everywhere but at the field's bit, so the 31 other fields sharing the word
  // keep their state.
  MutableHasBits(message)[index / 32] &= ~(uint32_t{1} << (index % 32));
}

uint32_t Reflection::GetOneofCase(const Message& message,
                                  const OneofDescriptor* oneof) const {
  // The word holds the field number of the active member, or 0 when the oneof is empty. Callers
  // handle synthetic oneofs beforehand, by looking at the presence of their single field.
  return *reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const char*>(&message) +
      schema_.GetOneofCaseOffset(oneof));
}

uint32_t* Reflection::MutableOneofCase(Message* message,
                                       const OneofDescriptor* oneof) const {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(message) +
                                     schema_.GetOneofCaseOffset(oneof));
}

bool Reflection::HasOneofField(const Message& message,
                               const FieldDescriptor* field) const {
  // The field must belong to a real oneof. Comparing numbers suffices because field numbers are
  // unique within a message and no field has number 0.
  return GetOneofCase(message, field->real_containing_oneof()) ==
         static_cast<uint32_t>(field->number());
}

const ExtensionSet& Reflection::GetExtensionSet(const Message& message) const {
  // Without this check a type lacking extension ranges would have its offset of -1 turned into a
  // bogus ExtensionSet address.
  KESTRIUM_CHECK(schema_.HasExtensionSet())
      << descriptor_->full_name() << " has no extension ranges";
  return *reinterpret_cast<const ExtensionSet*>(
      reinterpret_cast<const char*>(&message) + schema_.extensions_offset);
}

ExtensionSet* Reflection::MutableExtensionSet(Message* message) const {
  KESTRIUM_CHECK(schema_.HasExtensionSet())
      << descriptor_->full_name() << " has no extension ranges";
  return reinterpret_cast<ExtensionSet*>(reinterpret_cast<char*>(message) +
                                         schema_.extensions_offset);
}

const UnknownFieldSet& Reflection::GetUnknownFields(
    const Message& message) const {
  // A message without unknown fields yields the shared default instance, so reading them does not
  // have to create a set.
  return ReflectionAccessor::metadata(message).unknown_fields<UnknownFieldSet>(
      &UnknownFieldSet::default_instance);
}

UnknownFieldSet* Reflection::MutableUnknownFields(Message* message) const {
  return ReflectionAccessor::metadata(message)
      ->mutable_unknown_fields<UnknownFieldSet>();
}

// ============================================================================
// Presence

bool Reflection::IsSingularFieldNonEmpty(const Message& message,
                                         const FieldDescriptor* field) const {
  // Non-empty here means different from zero or the empty string, not from a declared default. It
  // decides presence for fields that have no presence of their own.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return GetRaw<int32_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return GetRaw<int64_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return GetRaw<uint32_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return GetRaw<uint64_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return !IsZeroBits(GetRaw<float>(message, field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return !IsZeroBits(GetRaw<double>(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return GetRaw<bool>(message, field);
    case FieldDescriptor::CPPTYPE_ENUM:
      return GetRaw<int>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return !GetStringViewImpl(message, field).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return &message != schema_.default_instance &&
             GetRaw<const Message*>(message, field) != nullptr;
  }
  return false;
}

bool Reflection::HasFieldSingular(const Message& message,
                                  const FieldDescriptor* field) const {
  // The order of the tests matters. A real oneof is settled by its case word, since the bytes may
  // belong to another member; then a has-bit is consulted if the field has one; the stored value
  // is the last resort.
  if (schema_.InRealOneof(field)) return HasOneofField(message, field);
  if (schema_.HasBitIndex(field) != ReflectionSchema::kNoHasbit) {
    // A clear bit settles the matter. A set bit is not enough for a field without presence: after
    // SetInt32 with value 0 the bit is on, yet the field counts as absent because its value is
    // zero.
    if (!IsHasBitSet(message, field)) return false;
    // A bit of a field without presence is only a hint.
    if (!field->has_presence()) return IsSingularFieldNonEmpty(message, field);
    return true;
  }
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // A message field without a has-bit is present when its pointer is set;
    // the default instance never holds sub-messages.
    return &message != schema_.default_instance &&
           GetRaw<const Message*>(message, field) != nullptr;
  }
  return IsSingularFieldNonEmpty(message, field);
}

bool Reflection::HasField(const Message& message,
                          const FieldDescriptor* field) const {
  // An extension is looked up by number in the ExtensionSet, as it has no offset in the message
  // layout.
  CheckField(field, "HasField");
  if (field->is_repeated()) {
    ReportUsageError(descriptor_, field, "HasField",
                     "Field is repeated; the method requires a singular field.");
  }
  if (field->is_extension()) {
    return GetExtensionSet(message).Has(field->number());
  }
  return HasFieldSingular(message, field);
}

int Reflection::FieldSizeImpl(const Message& message,
                              const FieldDescriptor* field) const {
  // Performs no usage checks; callers must pass a repeated field of this message. FieldSize is the
  // checked form.
  if (field->is_extension()) {
    return GetExtensionSet(message).ExtensionSize(field->number());
  }
  // Has to precede the switch: a map field also reports CPPTYPE_MESSAGE, but its storage is map
  // data and not a RepeatedPtrField, so the message case would misread it.
  if (field->is_map()) return GetMapData(message, field)->size();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return GetRaw<RepeatedField<int32_t>>(message, field).size();
    case FieldDescriptor::CPPTYPE_INT64:
      return GetRaw<RepeatedField<int64_t>>(message, field).size();
    case FieldDescriptor::CPPTYPE_UINT32:
      return GetRaw<RepeatedField<uint32_t>>(message, field).size();
    case FieldDescriptor::CPPTYPE_UINT64:
      return GetRaw<RepeatedField<uint64_t>>(message, field).size();
    case FieldDescriptor::CPPTYPE_FLOAT:
      return GetRaw<RepeatedField<float>>(message, field).size();
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return GetRaw<RepeatedField<double>>(message, field).size();
    case FieldDescriptor::CPPTYPE_BOOL:
      return GetRaw<RepeatedField<bool>>(message, field).size();
    // Enum elements are stored as plain int, whatever the enum type is.
    case FieldDescriptor::CPPTYPE_ENUM:
      return GetRaw<RepeatedField<int>>(message, field).size();
    case FieldDescriptor::CPPTYPE_STRING:
      return GetRaw<RepeatedPtrField<std::string>>(message, field).size();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return GetRaw<RepeatedPtrField<Message>>(message, field).size();
  }
  return 0;
}

int Reflection::FieldSize(const Message& message,
                          const FieldDescriptor* field) const {
  CheckField(field, "FieldSize");
  if (!field->is_repeated()) {
    ReportUsageError(descriptor_, field, "FieldSize",
                     "Field is singular; the method requires a repeated field.");
  }
  return FieldSizeImpl(message, field);
}

bool Reflection::HasOneof(const Message& message,
                          const OneofDescriptor* oneof) const {
  // A synthetic oneof wraps exactly one field and has no case word, so the presence of that field
  // gives the answer.
  if (oneof->is_synthetic()) return HasField(message, oneof->field(0));
  return GetOneofCase(message, oneof) != 0;
}

const FieldDescriptor* Reflection::GetOneofFieldDescriptor(
    const Message& message, const OneofDescriptor* oneof) const {
  // Returns the single field of a synthetic oneof when it is set. For a real oneof the case word
  // is turned back into a descriptor by field number, and 0 becomes null.
  if (oneof->is_synthetic()) {
    const FieldDescriptor* field = oneof->field(0);
    return HasField(message, field) ? field : nullptr;
  }
  const uint32_t number = GetOneofCase(message, oneof);
  if (number == 0) return nullptr;
  return descriptor_->FindFieldByNumber(static_cast<int>(number));
}

// ============================================================================
// Clearing

void Reflection::ClearOneofImpl(Message* message,
                                const OneofDescriptor* oneof) const {
  // Frees the active member and marks the oneof empty. On an arena nothing is freed here, because
  // the arena owns the memory. The shared storage keeps its old bytes, which may now be a dangling
  // pointer, so it must not be read until PrepareOneofMember has initialized it again.
  const uint32_t number = GetOneofCase(*message, oneof);
  if (number == 0) return;
  // The member's type decides how to free it: strings through Destroy, messages with delete, while
  // scalars own nothing outside the storage.
  const FieldDescriptor* field =
      descriptor_->FindFieldByNumber(static_cast<int>(number));
  if (message->GetArena() == nullptr) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        MutableRaw<internal::ArenaStringPtr>(message, field)->Destroy();
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        delete *MutableRaw<Message*>(message, field);
        break;
      default:
        break;
    }
  }
  *MutableOneofCase(message, oneof) = 0;
}

void Reflection::ClearOneof(Message* message,
                            const OneofDescriptor* oneof) const {
  // There is no case word to reset for a synthetic oneof, so its field is cleared like an ordinary
  // optional one.
  if (oneof->is_synthetic()) {
    ClearField(message, oneof->field(0));
    return;
  }
  ClearOneofImpl(message, oneof);
}

void Reflection::PrepareOneofMember(Message* message,
                                    const FieldDescriptor* field) const {
  // Makes field the active member and is called before a write to its storage. If it is active
  // already, nothing happens and the value survives, which is what lets MutableMessage return the
  // existing sub-message.
  const OneofDescriptor* oneof = field->real_containing_oneof();
  if (HasOneofField(*message, field)) return;
  ClearOneofImpl(message, oneof);
  // The storage starts empty for the new member.
  switch (field->cpp_type()) {
    // The bytes still hold whatever the previous member left. If that was the int32 value 5, a
    // string setter would take it for a pointer, so pointer-like members are reset first. Scalars
    // need no such step because SetField overwrites them at once.
    case FieldDescriptor::CPPTYPE_STRING:
      MutableRaw<internal::ArenaStringPtr>(message, field)->InitDefault();
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      *MutableRaw<Message*>(message, field) = nullptr;
      break;
    default:
      break;
  }
  *MutableOneofCase(message, oneof) = static_cast<uint32_t>(field->number());
}

void Reflection::ClearFieldImpl(Message* message,
                                const FieldDescriptor* field) const {
  // Map fields report themselves as repeated messages too, so they have to be handled before the
  // repeated branch.
  if (field->is_map()) {
    MutableMapData(message, field)->Clear();
    ClearHasBit(message, field);
    return;
  }
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
// The type in each line must be the element type the field is really stored with, since MutableRaw
// converts the address without a check. That is why ENUM is paired with int.
#define KESTRIUM_CLEAR_REPEATED(CPPTYPE, TYPE)                  \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                     \
    MutableRaw<RepeatedField<TYPE>>(message, field)->Clear();  \
    break;
      KESTRIUM_CLEAR_REPEATED(INT32, int32_t)
      KESTRIUM_CLEAR_REPEATED(INT64, int64_t)
      KESTRIUM_CLEAR_REPEATED(UINT32, uint32_t)
      KESTRIUM_CLEAR_REPEATED(UINT64, uint64_t)
      KESTRIUM_CLEAR_REPEATED(FLOAT, float)
      KESTRIUM_CLEAR_REPEATED(DOUBLE, double)
      KESTRIUM_CLEAR_REPEATED(BOOL, bool)
      KESTRIUM_CLEAR_REPEATED(ENUM, int)
#undef KESTRIUM_CLEAR_REPEATED
      case FieldDescriptor::CPPTYPE_STRING:
        MutableRaw<RepeatedPtrField<std::string>>(message, field)->Clear();
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        MutableRaw<RepeatedPtrField<Message>>(message, field)->Clear();
        break;
    }
    ClearHasBit(message, field);
    return;
  }
  if (schema_.InRealOneof(field)) {
    // Clearing a member that is not active must leave the oneof alone, as another member owns the
    // storage and the case word.
    if (HasOneofField(*message, field)) {
      ClearOneofImpl(message, field->real_containing_oneof());
    }
    return;
  }
  // Scalars go back to the declared default, not to zero. A field declared with default 10 has to
  // read 10 after clearing, because GetInt32 returns the raw storage for fields outside a oneof
  // without looking at the has-bit.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      *MutableRaw<int32_t>(message, field) = field->default_value_int32();
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      *MutableRaw<int64_t>(message, field) = field->default_value_int64();
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      *MutableRaw<uint32_t>(message, field) = field->default_value_uint32();
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      *MutableRaw<uint64_t>(message, field) = field->default_value_uint64();
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      *MutableRaw<float>(message, field) = field->default_value_float();
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      *MutableRaw<double>(message, field) = field->default_value_double();
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      *MutableRaw<bool>(message, field) = field->default_value_bool();
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      *MutableRaw<int>(message, field) =
          field->default_value_enum()->number();
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // The inlined and micro forms are simply emptied. A declared default still reads correctly
      // for a field with a has-bit, because the getters return the default when that bit is clear.
      if (schema_.IsFieldInlined(field)) {
        MutableRaw<internal::InlinedStringField>(message, field)
            ->ClearToEmpty();
      } else if (schema_.IsMicroString(field)) {
        MutableRaw<internal::MicroString>(message, field)->Clear();
      } else {
        // Back to the shared default, so that a declared default reads
        // again.
        auto* str = MutableRaw<internal::ArenaStringPtr>(message, field);
        // On the heap the old string is freed before the pointer is reset, or it would leak. On an
        // arena it stays behind until the arena goes away.
        if (message->GetArena() == nullptr) str->Destroy();
        str->InitDefault();
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message** sub = MutableRaw<Message*>(message, field);
      if (message->GetArena() == nullptr) {
        delete *sub;
        *sub = nullptr;
      } else if (*sub != nullptr) {
        (*sub)->Clear();
      }
      break;
    }
  }
  ClearHasBit(message, field);
}

void Reflection::ClearField(Message* message,
                            const FieldDescriptor* field) const {
  CheckField(field, "ClearField");
  // Extensions leave early: ClearFieldImpl works with layout offsets, which an extension does not
  // have.
  if (field->is_extension()) {
    MutableExtensionSet(message)->ClearExtension(field->number());
    return;
  }
  ClearFieldImpl(message, field);
}

void Reflection::ClearOneofField(Message* message,
                                 const FieldDescriptor* field) const {
  CheckField(field, "ClearOneofField");
  // Outside a real oneof, synthetic ones included, this is an ordinary ClearField. For a real
  // oneof it acts only if the given member is the active one, so another member's value is kept.
  if (field->real_containing_oneof() == nullptr) {
    ClearField(message, field);
    return;
  }
  if (HasOneofField(*message, field)) ClearField(message, field);
}

// ============================================================================
// Singular scalars

template <typename T>
void Reflection::SetField(Message* message, const FieldDescriptor* field,
                          const T& value) const {
  // Presence is updated first and the value written afterwards. For a oneof this order is
  // required: PrepareOneofMember frees the previous member, and writing first would overwrite the
  // pointer it needs for that.
  if (schema_.InRealOneof(field)) {
    PrepareOneofMember(message, field);
  } else {
    SetHasBit(message, field);
  }
  *MutableRaw<T>(message, field) = value;
}

// Defines Get, Set, GetRepeated, SetRepeated and Add for one scalar type. They share one pattern:
// check the field, send an extension to the ExtensionSet by number, otherwise work on raw storage.
// A getter returns the declared default for a oneof member that is not active, because the bytes
// belong to another member: GetInt32 on a oneof that holds a string gives default_value_int32 and
// never looks at the pointer bytes. Writers set the has-bit or the oneof case, so presence follows
// the value. Add skips the index check, having no index.
#define KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(NAME, TYPE, CPPTYPE, DEFAULT)      \
  TYPE Reflection::Get##NAME(const Message& message,                           \
                             const FieldDescriptor* field) const {             \
    CheckSingular(field, "Get" #NAME, FieldDescriptor::CPPTYPE_##CPPTYPE);     \
    if (field->is_extension()) {                                               \
      return GetExtensionSet(message).Get##NAME(field->number(),               \
                                                field->DEFAULT());             \
    }                                                                          \
    if (schema_.InRealOneof(field) && !HasOneofField(message, field)) {        \
      return field->DEFAULT();                                                 \
    }                                                                          \
    return GetRaw<TYPE>(message, field);                                       \
  }                                                                            \
  void Reflection::Set##NAME(Message* message, const FieldDescriptor* field,   \
                             TYPE value) const {                               \
    CheckSingular(field, "Set" #NAME, FieldDescriptor::CPPTYPE_##CPPTYPE);     \
    if (field->is_extension()) {                                               \
      MutableExtensionSet(message)->Set##NAME(                                 \
          field->number(), static_cast<internal::FieldType>(field->type()),    \
          value, field);                                                       \
      return;                                                                  \
    }                                                                          \
    SetField<TYPE>(message, field, value);                                     \
  }                                                                            \
  TYPE Reflection::GetRepeated##NAME(                                          \
      const Message& message, const FieldDescriptor* field, int index) const { \
    CheckRepeated(field, "GetRepeated" #NAME,                                  \
                  FieldDescriptor::CPPTYPE_##CPPTYPE);                         \
    CheckIndex(message, field, "GetRepeated" #NAME, index);                    \
    if (field->is_extension()) {                                               \
      return GetExtensionSet(message).GetRepeated##NAME(field->number(),       \
                                                        index);                \
    }                                                                          \
    return GetRaw<RepeatedField<TYPE>>(message, field).Get(index);             \
  }                                                                            \
  void Reflection::SetRepeated##NAME(Message* message,                         \
                                     const FieldDescriptor* field, int index,  \
                                     TYPE value) const {                       \
    CheckRepeated(field, "SetRepeated" #NAME,                                  \
                  FieldDescriptor::CPPTYPE_##CPPTYPE);                         \
    CheckIndex(*message, field, "SetRepeated" #NAME, index);                   \
    if (field->is_extension()) {                                               \
      MutableExtensionSet(message)->SetRepeated##NAME(field->number(), index,  \
                                                      value);                  \
      return;                                                                  \
    }                                                                          \
    SetHasBit(message, field);                                                 \
    MutableRaw<RepeatedField<TYPE>>(message, field)->Set(index, value);        \
  }                                                                            \
  void Reflection::Add##NAME(Message* message, const FieldDescriptor* field,   \
                             TYPE value) const {                               \
    CheckRepeated(field, "Add" #NAME, FieldDescriptor::CPPTYPE_##CPPTYPE);     \
    if (field->is_extension()) {                                               \
      MutableExtensionSet(message)->Add##NAME(                                 \
          field->number(), static_cast<internal::FieldType>(field->type()),    \
          field->is_packed(), value, field);                                   \
      return;                                                                  \
    }                                                                          \
    SetHasBit(message, field);                                                 \
    MutableRaw<RepeatedField<TYPE>>(message, field)->Add(value);               \
  }

// Enums are not in this list. They are stored as int, but their setters must first compare the
// value with the enum type, so they are written out further down.
KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(Int32, int32_t, INT32, default_value_int32)
KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(Int64, int64_t, INT64, default_value_int64)
KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(UInt32, uint32_t, UINT32,
                                    default_value_uint32)
KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(UInt64, uint64_t, UINT64,
                                    default_value_uint64)
KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(Float, float, FLOAT, default_value_float)
KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(Double, double, DOUBLE,
                                    default_value_double)
KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS(Bool, bool, BOOL, default_value_bool)
#undef KESTRIUM_DEFINE_PRIMITIVE_ACCESSORS

// ============================================================================
// Strings

const std::string& Reflection::GetStringImpl(
    const Message& message, const FieldDescriptor* field) const {
  // Returns a reference, so it can serve only storage that holds a real std::string or a default
  // kept by the descriptor. Micro strings have neither; GetStringViewImpl filters them out before
  // calling this.
  if (field->is_extension()) {
    return GetExtensionSet(message).GetString(field->number(),
                                              field->default_value_string());
  }
  if (schema_.InRealOneof(field)) {
    // The storage belongs to a different member, so the declared default is returned without
    // touching it.
    if (!HasOneofField(message, field)) return field->default_value_string();
    return GetRaw<internal::ArenaStringPtr>(message, field).Get();
  }
  // Presence is trusted only when the field really has a has-bit. IsHasBitSet is also false for
  // fields without one, and those must go on to the stored value.
  if (field->has_presence() && !IsHasBitSet(message, field) &&
      schema_.HasBitIndex(field) != ReflectionSchema::kNoHasbit) {
    return field->default_value_string();
  }
  // An inlined string is part of the message object and not a pointer, so it has to be told apart
  // before the cast to ArenaStringPtr below.
  if (schema_.IsFieldInlined(field)) {
    return GetRaw<internal::InlinedStringField>(message, field).Get();
  }
  const auto& str = GetRaw<internal::ArenaStringPtr>(message, field);
  // A pointer still in its default state holds no string of this field, so the declared default
  // comes from the descriptor.
  if (str.IsDefault()) return field->default_value_string();
  return str.Get();
}

absl::string_view Reflection::GetStringViewImpl(
    const Message& message, const FieldDescriptor* field) const {
  // Members of real oneofs are left out because this code stores their strings as ArenaStringPtr.
  // The test for extensions comes first, as the schema describes only fields that are laid out in
  // the message.
  if (!field->is_extension() && !schema_.InRealOneof(field) &&
      schema_.IsMicroString(field)) {
    if (field->has_presence() && !IsHasBitSet(message, field) &&
        schema_.HasBitIndex(field) != ReflectionSchema::kNoHasbit) {
      return field->default_value_string();
    }
    // The view refers to the message's own storage, so it must not be used after the field is
    // changed or the message is gone.
    return GetRaw<internal::MicroString>(message, field).Get();
  }
  return GetStringImpl(message, field);
}

std::string Reflection::GetString(const Message& message,
                                  const FieldDescriptor* field) const {
  CheckSingular(field, "GetString", FieldDescriptor::CPPTYPE_STRING);
  // Copies the bytes, so unlike the view the result stays valid when the message changes.
  return std::string(GetStringViewImpl(message, field));
}

const std::string& Reflection::GetStringReference(
    const Message& message, const FieldDescriptor* field,
    std::string* scratch) const {
  CheckSingular(field, "GetStringReference", FieldDescriptor::CPPTYPE_STRING);
  // A micro string has no std::string to refer to, so its bytes are copied to scratch and the
  // reference points there. In this case the result lasts only as long as scratch is left
  // unchanged. For other storage scratch is not touched, so callers must use the returned
  // reference and not scratch itself.
  if (!field->is_extension() && !schema_.InRealOneof(field) &&
      schema_.IsMicroString(field)) {
    absl::string_view view = GetStringViewImpl(message, field);
    scratch->assign(view.data(), view.size());
    return *scratch;
  }
  return GetStringImpl(message, field);
}

absl::string_view Reflection::GetStringView(
    const Message& message, const FieldDescriptor* field) const {
  CheckSingular(field, "GetStringView", FieldDescriptor::CPPTYPE_STRING);
  return GetStringViewImpl(message, field);
}

absl::Cord Reflection::GetCord(const Message& message,
                               const FieldDescriptor* field) const {
  CheckSingular(field, "GetCord", FieldDescriptor::CPPTYPE_STRING);
  // Building a Cord from a string_view copies the bytes, so the result does not depend on the
  // message.
  return absl::Cord(GetStringViewImpl(message, field));
}

void Reflection::SetStringImpl(Message* message, const FieldDescriptor* field,
                               absl::string_view value) const {
  // New string contents are placed according to the message's arena, with null meaning the heap.
  // Expects a checked, singular string field that is not an extension.
  Arena* arena = message->GetArena();
  if (schema_.InRealOneof(field)) {
    // After this call the storage is an empty ArenaStringPtr, even if the oneof held a number or a
    // message before, so Set can safely treat it as a string.
    PrepareOneofMember(message, field);
    MutableRaw<internal::ArenaStringPtr>(message, field)->Set(value, arena);
    return;
  }
  SetHasBit(message, field);
  // The three storage forms have unrelated layouts, and taking one for another would corrupt the
  // message. The ArenaStringPtr branch is what remains once the other two are ruled out.
  if (schema_.IsFieldInlined(field)) {
    MutableRaw<internal::InlinedStringField>(message, field)
        ->Set(value, arena, false, nullptr, 0, message);
  } else if (schema_.IsMicroString(field)) {
    MutableRaw<internal::MicroString>(message, field)->Set(value, arena);
  } else {
    MutableRaw<internal::ArenaStringPtr>(message, field)->Set(value, arena);
  }
}

void Reflection::SetString(Message* message, const FieldDescriptor* field,
                           std::string value) const {
  CheckSingular(field, "SetString", FieldDescriptor::CPPTYPE_STRING);
  // The extension set takes the string by move, whereas SetStringImpl receives a view and copies
  // from it.
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetString(
        field->number(), static_cast<internal::FieldType>(field->type()),
        std::move(value), field);
    return;
  }
  SetStringImpl(message, field, value);
}

void Reflection::SetString(Message* message, const FieldDescriptor* field,
                           const absl::Cord& value) const {
  CheckSingular(field, "SetString", FieldDescriptor::CPPTYPE_STRING);
  // A Cord may consist of several chunks, while the storage wants contiguous bytes, so it is
  // flattened first.
  std::string flat(value);
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetString(
        field->number(), static_cast<internal::FieldType>(field->type()),
        std::move(flat), field);
    return;
  }
  SetStringImpl(message, field, flat);
}

std::string Reflection::GetRepeatedString(const Message& message,
                                          const FieldDescriptor* field,
                                          int index) const {
  // The checks are left to GetRepeatedStringView, so a usage error here is reported under that
  // method's name.
  return std::string(GetRepeatedStringView(message, field, index));
}

const std::string& Reflection::GetRepeatedStringReference(
    const Message& message, const FieldDescriptor* field, int index,
    std::string* scratch) const {
  (void)scratch;
  // The scratch string is unused because repeated strings are stored as std::string objects, to
  // which a reference can be returned directly. Micro and inlined storage occur only for singular
  // fields in this code.
  CheckRepeated(field, "GetRepeatedStringReference",
                FieldDescriptor::CPPTYPE_STRING);
  CheckIndex(message, field, "GetRepeatedStringReference", index);
  if (field->is_extension()) {
    return GetExtensionSet(message).GetRepeatedString(field->number(), index);
  }
  return GetRaw<RepeatedPtrField<std::string>>(message, field).Get(index);
}

absl::string_view Reflection::GetRepeatedStringView(
    const Message& message, const FieldDescriptor* field, int index) const {
  CheckRepeated(field, "GetRepeatedStringView",
                FieldDescriptor::CPPTYPE_STRING);
  // The index is checked before the branch for extensions, so it covers both kinds of storage.
  CheckIndex(message, field, "GetRepeatedStringView", index);
  if (field->is_extension()) {
    return GetExtensionSet(message).GetRepeatedString(field->number(), index);
  }
  return GetRaw<RepeatedPtrField<std::string>>(message, field).Get(index);
}

void Reflection::SetRepeatedString(Message* message,
                                   const FieldDescriptor* field, int index,
                                   std::string value) const {
  CheckRepeated(field, "SetRepeatedString", FieldDescriptor::CPPTYPE_STRING);
  // An existing element is replaced; this cannot grow the field. Index 2 on a field with two
  // strings is a usage error, and AddString is the way to append.
  CheckIndex(*message, field, "SetRepeatedString", index);
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetRepeatedString(field->number(), index,
                                                    std::move(value));
    return;
  }
  SetHasBit(message, field);
  *MutableRaw<RepeatedPtrField<std::string>>(message, field)->Mutable(index) =
      std::move(value);
}

void Reflection::AddString(Message* message, const FieldDescriptor* field,
                           std::string value) const {
  CheckRepeated(field, "AddString", FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) {
    MutableExtensionSet(message)->AddString(
        field->number(), static_cast<internal::FieldType>(field->type()),
        std::move(value), field);
    return;
  }
  // Set before the element is added, so that code which uses the bit as a hint does not take the
  // field for empty.
  SetHasBit(message, field);
  *MutableRaw<RepeatedPtrField<std::string>>(message, field)->Add() =
      std::move(value);
}

// ============================================================================
// Enums

bool Reflection::AcceptEnumValue(Message* message,
                                 const FieldDescriptor* field,
                                 int value) const {
  // Decides whether a number may be stored in an enum field. For a closed enum an undeclared
  // number goes to the unknown fields instead, under the field's number, and the caller must then
  // leave the field alone. The value is sign-extended to 64 bits first, the way negative enum
  // values are written as varints: -1 becomes 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
  if (field->legacy_enum_field_treated_as_closed() &&
      field->enum_type()->FindValueByNumber(value) == nullptr) {
    MutableUnknownFields(message)->AddVarint(
        field->number(), static_cast<uint64_t>(static_cast<int64_t>(value)));
    return false;
  }
  return true;
}

int Reflection::GetEnumValue(const Message& message,
                             const FieldDescriptor* field) const {
  CheckSingular(field, "GetEnumValue", FieldDescriptor::CPPTYPE_ENUM);
  if (field->is_extension()) {
    // The fallback for an absent extension is the number of the declared default, passed along
    // with the lookup.
    return GetExtensionSet(message).GetEnum(
        field->number(), field->default_value_enum()->number());
  }
  // An inactive member reads as its declared default; the stored int would be bytes of another
  // member.
  if (schema_.InRealOneof(field) && !HasOneofField(message, field)) {
    return field->default_value_enum()->number();
  }
  return GetRaw<int>(message, field);
}

const EnumValueDescriptor* Reflection::GetEnum(
    const Message& message, const FieldDescriptor* field) const {
  CheckSingular(field, "GetEnum", FieldDescriptor::CPPTYPE_ENUM);
  // An open enum field can hold a number that its type does not declare. The lookup creates a
  // descriptor for such a number, so the caller need not handle a missing value.
  return field->enum_type()->FindValueByNumberCreatingIfUnknown(
      GetEnumValue(message, field));
}

void Reflection::SetEnumValue(Message* message, const FieldDescriptor* field,
                              int value) const {
  CheckSingular(field, "SetEnumValue", FieldDescriptor::CPPTYPE_ENUM);
  // Tested before SetField, so a rejected value changes neither the field nor its presence, and a
  // oneof keeps the member it has.
  if (!AcceptEnumValue(message, field, value)) return;
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetEnum(
        field->number(), static_cast<internal::FieldType>(field->type()),
        value, field);
    return;
  }
  SetField<int>(message, field, value);
}

void Reflection::SetEnum(Message* message, const FieldDescriptor* field,
                         const EnumValueDescriptor* value) const {
  CheckSingular(field, "SetEnum", FieldDescriptor::CPPTYPE_ENUM);
  // The value's enum type is verified here, as only the bare number is passed on and SetEnumValue
  // could no longer notice a value taken from another enum.
  CheckEnumValue(field, "SetEnum", value);
  SetEnumValue(message, field, value->number());
}

int Reflection::GetRepeatedEnumValue(const Message& message,
                                     const FieldDescriptor* field,
                                     int index) const {
  // Returns the stored number as it is, declared or not; GetRepeatedEnum maps it to a descriptor.
  CheckRepeated(field, "GetRepeatedEnumValue", FieldDescriptor::CPPTYPE_ENUM);
  CheckIndex(message, field, "GetRepeatedEnumValue", index);
  if (field->is_extension()) {
    return GetExtensionSet(message).GetRepeatedEnum(field->number(), index);
  }
  return GetRaw<RepeatedField<int>>(message, field).Get(index);
}

const EnumValueDescriptor* Reflection::GetRepeatedEnum(
    const Message& message, const FieldDescriptor* field, int index) const {
  // The type is checked here although GetRepeatedEnumValue repeats it, so that a wrong field is
  // reported under the name the caller used. A bad index is reported by the inner call.
  CheckRepeated(field, "GetRepeatedEnum", FieldDescriptor::CPPTYPE_ENUM);
  return field->enum_type()->FindValueByNumberCreatingIfUnknown(
      GetRepeatedEnumValue(message, field, index));
}

void Reflection::SetRepeatedEnumValue(Message* message,
                                      const FieldDescriptor* field, int index,
                                      int value) const {
  CheckRepeated(field, "SetRepeatedEnumValue", FieldDescriptor::CPPTYPE_ENUM);
  // The index check precedes AcceptEnumValue, which may write to the unknown fields. If a closed
  // enum refuses the number, the element keeps its old value and the number is added to the
  // unknown fields.
  CheckIndex(*message, field, "SetRepeatedEnumValue", index);
  if (!AcceptEnumValue(message, field, value)) return;
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetRepeatedEnum(field->number(), index,
                                                  value);
    return;
  }
  SetHasBit(message, field);
  MutableRaw<RepeatedField<int>>(message, field)->Set(index, value);
}

void Reflection::SetRepeatedEnum(Message* message,
                                 const FieldDescriptor* field, int index,
                                 const EnumValueDescriptor* value) const {
  CheckRepeated(field, "SetRepeatedEnum", FieldDescriptor::CPPTYPE_ENUM);
  // As in SetEnum, this has to happen while the descriptor is still at hand; the next call gets
  // just the number.
  CheckEnumValue(field, "SetRepeatedEnum", value);
  SetRepeatedEnumValue(message, field, index, value->number());
}

void Reflection::AddEnumValue(Message* message, const FieldDescriptor* field,
                              int value) const {
  CheckRepeated(field, "AddEnumValue", FieldDescriptor::CPPTYPE_ENUM);
  // A refused number is not appended, so the field's size stays the same. Adding 1, 99 and 2 to a
  // closed enum that lacks 99 leaves two elements and one unknown varint.
  if (!AcceptEnumValue(message, field, value)) return;
  if (field->is_extension()) {
    MutableExtensionSet(message)->AddEnum(
        field->number(), static_cast<internal::FieldType>(field->type()),
        field->is_packed(), value, field);
    return;
  }
  SetHasBit(message, field);
  MutableRaw<RepeatedField<int>>(message, field)->Add(value);
}

void Reflection::AddEnum(Message* message, const FieldDescriptor* field,
                         const EnumValueDescriptor* value) const {
  CheckRepeated(field, "AddEnum", FieldDescriptor::CPPTYPE_ENUM);
  // Checks the enum's identity before it is reduced to a number.
  CheckEnumValue(field, "AddEnum", value);
  AddEnumValue(message, field, value->number());
}

// ============================================================================
// Messages

const Message* Reflection::GetDefaultMessageInstance(
    const FieldDescriptor* field, MessageFactory* factory) const {
  // A null factory means the one this reflection was built with. A caller that passes its own
  // decides which class is used for a sub-message that does not exist yet.
  if (factory == nullptr) factory = message_factory_;
  const Message* prototype = factory->GetPrototype(field->message_type());
  // Callers dereference the result without a test, so a type the factory does not know has to stop
  // here.
  KESTRIUM_CHECK(prototype != nullptr)
      << "no prototype for " << field->message_type()->full_name();
  return prototype;
}

const Message& Reflection::GetMessage(const Message& message,
                                      const FieldDescriptor* field,
                                      MessageFactory* factory) const {
  CheckSingular(field, "GetMessage", FieldDescriptor::CPPTYPE_MESSAGE);
  if (field->is_extension()) {
    return static_cast<const Message&>(GetExtensionSet(message).GetMessage(
        field->number(), *GetDefaultMessageInstance(field, factory)));
  }
  // Reading never creates a sub-message. For an inactive member the shared prototype is returned,
  // and the storage is not read because it may hold a number or a string pointer.
  if (schema_.InRealOneof(field) && !HasOneofField(message, field)) {
    return *GetDefaultMessageInstance(field, factory);
  }
  const Message* sub = GetRaw<const Message*>(message, field);
  // A null pointer means that no object was ever made for the field; the caller gets the
  // prototype, which is shared and must be treated as read-only.
  if (sub == nullptr) return *GetDefaultMessageInstance(field, factory);
  return *sub;
}

Message* Reflection::MutableMessage(Message* message,
                                    const FieldDescriptor* field,
                                    MessageFactory* factory) const {
  CheckSingular(field, "MutableMessage", FieldDescriptor::CPPTYPE_MESSAGE);
  if (field->is_extension()) {
    return static_cast<Message*>(MutableExtensionSet(message)->MutableMessage(
        field->number(), static_cast<internal::FieldType>(field->type()),
        *GetDefaultMessageInstance(field, factory), field));
  }
  // For a oneof, PrepareOneofMember frees another active member and nulls the pointer, so the test
  // below creates a new object. If this member is active already, its object is returned as it
  // stands.
  if (schema_.InRealOneof(field)) {
    PrepareOneofMember(message, field);
  } else {
    SetHasBit(message, field);
  }
  Message** sub = MutableRaw<Message*>(message, field);
  // The object is made on the message's own arena, or on the heap if it has none, so both share
  // one lifetime. An object that is already there is reused.
  if (*sub == nullptr) {
    *sub = GetDefaultMessageInstance(field, factory)->New(message->GetArena());
  }
  return *sub;
}

void Reflection::UnsafeArenaSetAllocatedMessage(
    Message* message, Message* sub_message,
    const FieldDescriptor* field) const {
  // Puts the pointer into the field as it is. The caller vouches that sub_message lives on the
  // same arena as the message, or that both are on the heap, because neither a copy nor a transfer
  // of ownership is made here.
  CheckSingular(field, "SetAllocatedMessage",
                FieldDescriptor::CPPTYPE_MESSAGE);
  if (field->is_extension()) {
    MutableExtensionSet(message)->UnsafeArenaSetAllocatedMessage(
        field->number(), static_cast<internal::FieldType>(field->type()),
        field, sub_message);
    return;
  }
  if (schema_.InRealOneof(field)) {
    // The active member is dropped first, whichever it is. With a null sub_message the oneof just
    // stays empty.
    ClearOneofImpl(message, field->real_containing_oneof());
    if (sub_message != nullptr) {
      *MutableRaw<Message*>(message, field) = sub_message;
      *MutableOneofCase(message, field->real_containing_oneof()) =
          static_cast<uint32_t>(field->number());
    }
    return;
  }
  Message** slot = MutableRaw<Message*>(message, field);
  // The previous object belongs to a heap message and would leak if it were not deleted. The
  // pointer comparison keeps a call with the current object from deleting what is about to be
  // stored. On an arena the old object is left to the arena.
  if (message->GetArena() == nullptr && *slot != sub_message) delete *slot;
  *slot = sub_message;
  // Setting null is a way to clear the field, so the has-bit must follow the pointer.
  if (sub_message != nullptr) {
    SetHasBit(message, field);
  } else {
    ClearHasBit(message, field);
  }
}

void Reflection::SetAllocatedMessage(Message* message, Message* sub_message,
                                     const FieldDescriptor* field) const {
  CheckSingular(field, "SetAllocatedMessage",
                FieldDescriptor::CPPTYPE_MESSAGE);
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetAllocatedMessage(
        field->number(), static_cast<internal::FieldType>(field->type()),
        field, sub_message);
    return;
  }
  // Reconciles ownership before storing the pointer. On equal arenas, or with null, it is stored
  // directly. If sub_message is on another arena, the field gets a copy made on the message's
  // arena, or on the heap if it has none. If sub_message is on the heap and the message on an
  // arena, that arena takes it over.
  Arena* arena = message->GetArena();
  if (sub_message != nullptr && sub_message->GetArena() != arena) {
    // Beyond this branch sub_message is on the heap while the two arenas differ, so the message's
    // arena cannot be null when it is asked to take ownership.
    if (sub_message->GetArena() != nullptr) {
      // `sub_message` stays with its arena; the field holds a copy on ours.
      Message* copy = sub_message->New(arena);
      copy->CopyFrom(*sub_message);
      UnsafeArenaSetAllocatedMessage(message, copy, field);
      return;
    }
    // A heap message given to a message on an arena: the arena owns it.
    arena->Own(sub_message);
  }
  UnsafeArenaSetAllocatedMessage(message, sub_message, field);
}

Message* Reflection::UnsafeArenaReleaseMessage(Message* message,
                                               const FieldDescriptor* field,
                                               MessageFactory* factory) const {
  CheckSingular(field, "ReleaseMessage", FieldDescriptor::CPPTYPE_MESSAGE);
  if (field->is_extension()) {
    return static_cast<Message*>(
        MutableExtensionSet(message)->UnsafeArenaReleaseMessage(
            field->number(), *GetDefaultMessageInstance(field, factory)));
  }
  // Detaches the sub-message without copying, so for a message on an arena the result still
  // belongs to that arena and must not be deleted. ReleaseMessage is the variant whose result the
  // caller may always own.
  Message** slot = MutableRaw<Message*>(message, field);
  if (schema_.InRealOneof(field)) {
    // The storage may hold a different member, whose bytes must not be returned as a message
    // pointer.
    if (!HasOneofField(*message, field)) return nullptr;
    *MutableOneofCase(message, field->real_containing_oneof()) = 0;
  } else {
    ClearHasBit(message, field);
  }
  // The slot has to be emptied, or the message would keep a pointer to an object it no longer owns
  // and delete it later.
  Message* released = *slot;
  *slot = nullptr;
  return released;
}

Message* Reflection::ReleaseMessage(Message* message,
                                    const FieldDescriptor* field,
                                    MessageFactory* factory) const {
  CheckSingular(field, "ReleaseMessage", FieldDescriptor::CPPTYPE_MESSAGE);
  if (field->is_extension()) {
    return static_cast<Message*>(MutableExtensionSet(message)->ReleaseMessage(
        field->number(), *GetDefaultMessageInstance(field, factory)));
  }
  Message* released = UnsafeArenaReleaseMessage(message, field, factory);
  // The caller is to own the result, but an object on an arena dies with the arena, so a heap copy
  // is returned and the original is left behind. For a heap message the detached object itself is
  // returned.
  if (released != nullptr && message->GetArena() != nullptr) {
    Message* copy = released->New(nullptr);
    copy->CopyFrom(*released);
    return copy;
  }
  return released;
}

const Message& Reflection::GetRepeatedMessage(const Message& message,
                                              const FieldDescriptor* field,
                                              int index) const {
  CheckRepeated(field, "GetRepeatedMessage", FieldDescriptor::CPPTYPE_MESSAGE);
  CheckIndex(message, field, "GetRepeatedMessage", index);
  // A repeated extension is read from the extension set, because GetRepeatedMessages works on the
  // message's own layout.
  if (field->is_extension()) {
    return static_cast<const Message&>(
        GetExtensionSet(message).GetRepeatedMessage(field->number(), index));
  }
  return GetRepeatedMessages(message, field).Get(index);
}

Message* Reflection::MutableRepeatedMessage(Message* message,
                                            const FieldDescriptor* field,
                                            int index) const {
  CheckRepeated(field, "MutableRepeatedMessage",
                FieldDescriptor::CPPTYPE_MESSAGE);
  CheckIndex(*message, field, "MutableRepeatedMessage", index);
  if (field->is_extension()) {
    return static_cast<Message*>(
        MutableExtensionSet(message)->MutableRepeatedMessage(field->number(),
                                                             index));
  }
  // The caller may change the element, so the field's hint bit is set just as for an added one.
  SetHasBit(message, field);
  return MutableRepeatedMessages(message, field)->Mutable(index);
}

Message* Reflection::AddMessageImpl(Message* message,
                                    const FieldDescriptor* field,
                                    MessageFactory* factory) const {
  // Does no usage checks; AddMessage has made them. The returned element is already part of the
  // field, so filling it in needs no further call.
  if (field->is_extension()) {
    return static_cast<Message*>(MutableExtensionSet(message)->AddMessage(
        field->number(), static_cast<internal::FieldType>(field->type()),
        *GetDefaultMessageInstance(field, factory), field));
  }
  SetHasBit(message, field);
  // For a map field, its repeated view (the map becomes stale).
  auto* repeated = reinterpret_cast<internal::RepeatedPtrFieldBase*>(
      MutableRepeatedMessages(message, field));
  // Elements already made (in use or cleared for reuse) give the class, so
  // the factory, which locks, is asked only for a field's first element.
  const internal::ClassData* class_data =
      repeated->allocated_size() > 0
          ? static_cast<const MessageLite*>(repeated->elements()[0])
                ->GetClassData()
          : GetDefaultMessageInstance(field, factory)->GetClassData();
  return static_cast<Message*>(internal::AddMessage(repeated, class_data));
}

Message* Reflection::AddMessage(Message* message, const FieldDescriptor* field,
                                MessageFactory* factory) const {
  CheckRepeated(field, "AddMessage", FieldDescriptor::CPPTYPE_MESSAGE);
  return AddMessageImpl(message, field, factory);
}

namespace {

// Appends `new_entry` to the repeated message field `field` of `repeated`'s
// element type, taking ownership as the arena rules say (`unsafe`: the
// caller vouches that the arenas match).
template <bool unsafe, typename Element>
void AddAllocatedTo(RepeatedPtrField<Element>* repeated, Element* new_entry) {
  // The flag is a template parameter, so each instantiation keeps a single call. Element differs
  // between callers: regular fields hold Message, while extensions are handled as MessageLite.
  if (unsafe) {
    repeated->UnsafeArenaAddAllocated(new_entry);
  } else {
    repeated->AddAllocated(new_entry);
  }
}

}  // namespace

template <bool unsafe>
void Reflection::AddAllocatedMessageImpl(Message* message,
                                         const FieldDescriptor* field,
                                         Message* new_entry) const {
  // The reported name follows the template argument, as both public methods share this body.
  CheckRepeated(field,
                unsafe ? "UnsafeArenaAddAllocatedMessage" : "AddAllocatedMessage",
                FieldDescriptor::CPPTYPE_MESSAGE);
  if (field->is_extension()) {
    // The extension's repeated field is fetched, or created if needed, as raw storage and treated
    // as a list of MessageLite. The false argument stands where other callers pass is_packed();
    // messages are never packed.
    AddAllocatedTo<unsafe, MessageLite>(
        static_cast<RepeatedPtrField<MessageLite>*>(
            MutableExtensionSet(message)->MutableRawRepeatedField(
                field->number(),
                static_cast<internal::FieldType>(field->type()), false,
                field)),
        new_entry);
    return;
  }
  SetHasBit(message, field);
  AddAllocatedTo<unsafe, Message>(MutableRepeatedMessages(message, field),
                                  new_entry);
}

void Reflection::UnsafeArenaAddAllocatedMessage(Message* message,
                                                const FieldDescriptor* field,
                                                Message* new_entry) const {
  // True promises that new_entry and the field are on the same arena, or both on the heap.
  AddAllocatedMessageImpl<true>(message, field, new_entry);
}

void Reflection::AddAllocatedMessage(Message* message,
                                     const FieldDescriptor* field,
                                     Message* new_entry) const {
  // False leaves it to the repeated field to reconcile the two arenas.
  AddAllocatedMessageImpl<false>(message, field, new_entry);
}

// ============================================================================
// Repeated-field operations

void Reflection::RemoveLast(Message* message,
                            const FieldDescriptor* field) const {
  CheckField(field, "RemoveLast");
  if (!field->is_repeated()) {
    ReportUsageError(descriptor_, field, "RemoveLast",
                     "Field is singular; the method requires a repeated field.");
  }
  // Index 0 is valid exactly when the field has an element, so this is the test for a non-empty
  // field.
  CheckIndex(*message, field, "RemoveLast", 0);
  if (field->is_extension()) {
    MutableExtensionSet(message)->RemoveLast(field->number());
    return;
  }
  // Every branch shrinks the field by one element. The hint bit stays set even if the field
  // becomes empty, which is harmless since presence of a repeated field is judged by its size.
  switch (field->cpp_type()) {
#define KESTRIUM_REMOVE_LAST(CPPTYPE, TYPE)                          \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                          \
    MutableRaw<RepeatedField<TYPE>>(message, field)->RemoveLast();  \
    break;
    KESTRIUM_REMOVE_LAST(INT32, int32_t)
    KESTRIUM_REMOVE_LAST(INT64, int64_t)
    KESTRIUM_REMOVE_LAST(UINT32, uint32_t)
    KESTRIUM_REMOVE_LAST(UINT64, uint64_t)
    KESTRIUM_REMOVE_LAST(FLOAT, float)
    KESTRIUM_REMOVE_LAST(DOUBLE, double)
    KESTRIUM_REMOVE_LAST(BOOL, bool)
    KESTRIUM_REMOVE_LAST(ENUM, int)
#undef KESTRIUM_REMOVE_LAST
    case FieldDescriptor::CPPTYPE_STRING:
      MutableRaw<RepeatedPtrField<std::string>>(message, field)->RemoveLast();
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Goes through MutableRepeatedMessages and not through MutableRaw, because a map field ends
      // up here as well and has to be reached by its repeated view of entries.
      MutableRepeatedMessages(message, field)->RemoveLast();
      break;
  }
}

Message* Reflection::UnsafeArenaReleaseLast(
    Message* message, const FieldDescriptor* field) const {
  CheckRepeated(field, "UnsafeArenaReleaseLast",
                FieldDescriptor::CPPTYPE_MESSAGE);
  // Releasing needs an element to release; an empty field is reported as a usage error instead of
  // giving null.
  CheckIndex(*message, field, "UnsafeArenaReleaseLast", 0);
  if (field->is_extension()) {
    return static_cast<Message*>(
        MutableExtensionSet(message)->UnsafeArenaReleaseLast(field->number()));
  }
  return MutableRepeatedMessages(message, field)->UnsafeArenaReleaseLast();
}

Message* Reflection::ReleaseLast(Message* message,
                                 const FieldDescriptor* field) const {
  CheckRepeated(field, "ReleaseLast", FieldDescriptor::CPPTYPE_MESSAGE);
  // The same test for a non-empty field, made here under this method's own name.
  CheckIndex(*message, field, "ReleaseLast", 0);
  if (field->is_extension()) {
    return static_cast<Message*>(
        MutableExtensionSet(message)->ReleaseLast(field->number()));
  }
  return MutableRepeatedMessages(message, field)->ReleaseLast();
}

void Reflection::SwapElements(Message* message, const FieldDescriptor* field,
                              int index1, int index2) const {
  CheckField(field, "SwapElements");
  if (!field->is_repeated()) {
    ReportUsageError(descriptor_, field, "SwapElements",
                     "Field is singular; the method requires a repeated field.");
  }
  // Both indexes are checked before anything moves, so a bad second index leaves the field
  // unchanged.
  CheckIndex(*message, field, "SwapElements", index1);
  CheckIndex(*message, field, "SwapElements", index2);
  if (field->is_extension()) {
    MutableExtensionSet(message)->SwapElements(field->number(), index1, index2);
    return;
  }
  // A map is swapped through its repeated view, as its raw storage is map data and the message
  // case below would misinterpret it.
  if (field->is_map()) {
    MutableRepeatedMessages(message, field)->SwapElements(index1, index2);
    return;
  }
  switch (field->cpp_type()) {
#define KESTRIUM_SWAP_ELEMENTS(CPPTYPE, TYPE)                  \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                    \
    MutableRaw<RepeatedField<TYPE>>(message, field)           \
        ->SwapElements(index1, index2);                       \
    break;
    KESTRIUM_SWAP_ELEMENTS(INT32, int32_t)
    KESTRIUM_SWAP_ELEMENTS(INT64, int64_t)
    KESTRIUM_SWAP_ELEMENTS(UINT32, uint32_t)
    KESTRIUM_SWAP_ELEMENTS(UINT64, uint64_t)
    KESTRIUM_SWAP_ELEMENTS(FLOAT, float)
    KESTRIUM_SWAP_ELEMENTS(DOUBLE, double)
    KESTRIUM_SWAP_ELEMENTS(BOOL, bool)
    KESTRIUM_SWAP_ELEMENTS(ENUM, int)
#undef KESTRIUM_SWAP_ELEMENTS
    case FieldDescriptor::CPPTYPE_STRING:
    // Strings and messages share a case because the base class exchanges element pointers and does
    // not need to know what they point to.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      MutableRaw<internal::RepeatedPtrFieldBase>(message, field)
          ->SwapElements(index1, index2);
      break;
  }
}

const void* Reflection::GetRawRepeatedField(
    const Message& message, const FieldDescriptor* field, CppType cpp_type,
    const Descriptor* message_type) const {
  // The type check accepts int32 for an enum field here, as this method's name contains
  // "RepeatedField".
  CheckRepeated(field, "GetRawRepeatedField", cpp_type);
  // A null message_type skips this check; otherwise the element type must be the identical
  // descriptor.
  if (message_type != nullptr && field->message_type() != message_type) {
    ReportUsageError(descriptor_, field, "GetRawRepeatedField",
                     "Field is not the right type for this message.");
  }
  if (field->is_extension()) {
    return GetExtensionSet(message).GetRawRepeatedField(field->number(),
                                                        nullptr);
  }
  // Callers expect a repeated field behind the pointer, which for a map exists only as its view of
  // entry messages.
  if (field->is_map()) return &GetRepeatedMessages(message, field);
  // The char type only serves to form the field's address; the caller casts it to the container
  // that matches the cpp_type it passed.
  return &GetRaw<char>(message, field);
}

void* Reflection::MutableRawRepeatedField(Message* message,
                                          const FieldDescriptor* field,
                                          CppType cpp_type,
                                          const Descriptor* message_type) const {
  CheckRepeated(field, "MutableRawRepeatedField", cpp_type);
  // Has to match before the untyped pointer is handed out, since a caller working with the wrong
  // message class could not be stopped afterwards.
  if (message_type != nullptr && field->message_type() != message_type) {
    ReportUsageError(descriptor_, field, "MutableRawRepeatedField",
                     "Field is not the right type for this message.");
  }
  // The packed flag and the descriptor are passed along so that the extension set can set up a
  // field it does not hold yet.
  if (field->is_extension()) {
    return MutableExtensionSet(message)->MutableRawRepeatedField(
        field->number(), static_cast<internal::FieldType>(field->type()),
        field->is_packed(), field);
  }
  // The caller may add elements: the hint bit must say so.
  SetHasBit(message, field);
  if (field->is_map()) return MutableRepeatedMessages(message, field);
  return MutableRaw<char>(message, field);
}

// ============================================================================
// Repeated field accessors

namespace {

using internal::RepeatedFieldAccessor;
using internal::RepeatedPtrFieldBase;

// Scalars and enums (as int32): `RepeatedField<T>`.
template <typename T>
class PrimitiveAccessor final : public RepeatedFieldAccessor {
 public:
  constexpr PrimitiveAccessor() = default;

  bool IsEmpty(const Field* data) const override { return C(data).empty(); }
  int Size(const Field* data) const override { return C(data).size(); }
  // The element is copied to scratch_space, which must point to a T, and the result points there.
  // The next Get with the same scratch overwrites it.
  const Value* Get(const Field* data, int index,
                   Value* scratch_space) const override {
    T* scratch = static_cast<T*>(scratch_space);
    *scratch = C(data).Get(index);
    return scratch;
  }
  void Clear(Field* data) const override { M(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    M(data)->Set(index, *static_cast<const T*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    M(data)->Add(*static_cast<const T*>(value));
  }
  void RemoveLast(Field* data) const override { M(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    M(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_accessor,
            Field* other_data) const override {
    // There is one accessor object per storage type, so comparing addresses compares types.
    // Without the check, M(other_data) would cast a container of another type.
    KESTRIUM_CHECK(other_accessor == this)
        << "repeated fields of different element types cannot be swapped";
    M(data)->Swap(M(other_data));
  }

 private:
  static const RepeatedField<T>& C(const Field* data) {
    return *static_cast<const RepeatedField<T>*>(data);
  }
  static RepeatedField<T>* M(Field* data) {
    return static_cast<RepeatedField<T>*>(data);
  }
};

// Strings and bytes: `RepeatedPtrField<std::string>`.
class StringAccessor final : public RepeatedFieldAccessor {
 public:
  constexpr StringAccessor() = default;

  bool IsEmpty(const Field* data) const override { return C(data).empty(); }
  int Size(const Field* data) const override { return C(data).size(); }
  // Points straight at the stored string and ignores the scratch parameter, so the result is tied
  // to the element and not to the caller's buffer.
  const Value* Get(const Field* data, int index, Value*) const override {
    return &C(data).Get(index);
  }
  void Clear(Field* data) const override { M(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    *M(data)->Mutable(index) = *static_cast<const std::string*>(value);
  }
  void Add(Field* data, const Value* value) const override {
    // Copied first: `value` may be an element of this field, which growing
    // would move.
    std::string copy = *static_cast<const std::string*>(value);
    *M(data)->Add() = std::move(copy);
  }
  void RemoveLast(Field* data) const override { M(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    M(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_accessor,
            Field* other_data) const override {
    // Same identity rule as for scalars: the cast of other_data below is right only if both fields
    // are string fields.
    KESTRIUM_CHECK(other_accessor == this)
        << "repeated fields of different element types cannot be swapped";
    M(data)->Swap(M(other_data));
  }

 private:
  static const RepeatedPtrField<std::string>& C(const Field* data) {
    return *static_cast<const RepeatedPtrField<std::string>*>(data);
  }
  static RepeatedPtrField<std::string>* M(Field* data) {
    return static_cast<RepeatedPtrField<std::string>*>(data);
  }
};

// Messages: a `RepeatedPtrFieldBase` of messages (regular fields and
// extensions alike). New elements take the class of the existing ones, or
// of the value when the field is empty, and live on the field's arena.
class MessageAccessor final : public RepeatedFieldAccessor {
  using Handler = internal::GenericTypeHandler<MessageLite>;

 public:
  constexpr MessageAccessor() = default;

  bool IsEmpty(const Field* data) const override { return C(data).empty(); }
  int Size(const Field* data) const override { return C(data).size(); }
  // The pointer is handed out as a Message and then loses its type, so callers must cast it back
  // to Message and not to MessageLite or the concrete class.
  const Value* Get(const Field* data, int index, Value*) const override {
    return static_cast<const Message*>(
        static_cast<const MessageLite*>(C(data).element_at(index)));
  }
  // The base class does not know its element type; the handler supplies the operations on
  // MessageLite that clearing needs.
  void Clear(Field* data) const override { M(data)->Clear<Handler>(); }
  // Copies into the existing element, so the element keeps its address, its class and its arena.
  void Set(Field* data, int index, const Value* value) const override {
    Element(data, index)->CopyFrom(*static_cast<const Message*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    const Message& from = *static_cast<const Message*>(value);
    RepeatedPtrFieldBase* field = M(data);
    // Existing elements decide the class, so a field stays uniform even if value is another class
    // for the same type; MergeFrom then carries the content across.
    const internal::ClassData* class_data =
        field->size() > 0 ? Element(data, 0)->GetClassData()
                          : from.GetClassData();
    // Elements are separate objects that adding never moves, so `from` may
    // be one of them.
    static_cast<Message*>(internal::AddMessage(field, class_data))
        ->MergeFrom(from);
  }
  void RemoveLast(Field* data) const override {
    M(data)->RemoveLast<Handler>();
  }
  void SwapElements(Field* data, int index1, int index2) const override {
    M(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_accessor,
            Field* other_data) const override {
    // Maps have an accessor object of their own, so this also refuses to swap a map's view with a
    // plain repeated message field.
    KESTRIUM_CHECK(other_accessor == this)
        << "repeated fields of different element types cannot be swapped";
    M(data)->Swap<Handler>(M(other_data));
  }

 private:
  static const RepeatedPtrFieldBase& C(const Field* data) {
    return *static_cast<const RepeatedPtrFieldBase*>(data);
  }
  static RepeatedPtrFieldBase* M(Field* data) {
    return static_cast<RepeatedPtrFieldBase*>(data);
  }
  static Message* Element(Field* data, int index) {
    return static_cast<Message*>(
        static_cast<MessageLite*>(M(data)->element_at(index)));
  }
  // The const overload, which reads through C; the other one gives write access through M.
  static const Message* Element(const Field* data, int index) {
    return static_cast<const Message*>(
        static_cast<const MessageLite*>(C(data).element_at(index)));
  }
};

// The identity of these objects is what the Swap checks compare. They hold no state, so one per
// storage type serves all fields, and int32 and enum fields sharing kInt32Accessor can be swapped
// with each other.
const PrimitiveAccessor<int32_t> kInt32Accessor;
const PrimitiveAccessor<int64_t> kInt64Accessor;
const PrimitiveAccessor<uint32_t> kUInt32Accessor;
const PrimitiveAccessor<uint64_t> kUInt64Accessor;
const PrimitiveAccessor<double> kDoubleAccessor;
const PrimitiveAccessor<float> kFloatAccessor;
const PrimitiveAccessor<bool> kBoolAccessor;
const StringAccessor kStringAccessor;
const MessageAccessor kMessageAccessor;
// Map fields are reached through their repeated view of entry messages
// (what the raw repeated access of a map field returns), with an accessor of
// their own so that a map is never swapped with a plain repeated field.
const MessageAccessor kMapAccessor;

}  // namespace

const internal::RepeatedFieldAccessor* Reflection::RepeatedFieldAccessor(
    const FieldDescriptor* field) const {
  // A singular field has no container for an accessor to work on, so asking for one stops the
  // program.
  KESTRIUM_CHECK(field->is_repeated());
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    // Enums use the int32 accessor because their elements are stored as int.
    case FieldDescriptor::CPPTYPE_ENUM:
      return &kInt32Accessor;
    case FieldDescriptor::CPPTYPE_INT64:
      return &kInt64Accessor;
    case FieldDescriptor::CPPTYPE_UINT32:
      return &kUInt32Accessor;
    case FieldDescriptor::CPPTYPE_UINT64:
      return &kUInt64Accessor;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return &kDoubleAccessor;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return &kFloatAccessor;
    case FieldDescriptor::CPPTYPE_BOOL:
      return &kBoolAccessor;
    case FieldDescriptor::CPPTYPE_STRING:
      return &kStringAccessor;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The data pointer used with this accessor must be the map's repeated view, as returned by
      // GetRawRepeatedField, and not the address of the map storage.
      if (field->is_map()) return &kMapAccessor;
      return &kMessageAccessor;
  }
  KESTRIUM_LOG(FATAL) << "unknown C++ type of " << field->full_name();
  return nullptr;
}

// ============================================================================
// Listing

void Reflection::ListFields(const Message& message,
                            std::vector<const FieldDescriptor*>* output) const {
  // The output is replaced, not extended, even when the message turns out to be empty.
  output->clear();
  // The default instance has nothing set, and its storage need not be examined.
  if (&message == schema_.default_instance) return;
  for (int i = 0; i < descriptor_->field_count(); ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    // Repeated fields and maps have no presence, so they are listed when they have at least one
    // element.
    if (field->is_repeated()) {
      if (FieldSizeImpl(message, field) > 0) output->push_back(field);
    } else if (HasFieldSingular(message, field)) {
      output->push_back(field);
    }
  }
  // Extensions are found by asking the pool for the ones it knows and testing each against the
  // message. One that is set but not known to the pool has no descriptor to list.
  if (schema_.HasExtensionSet() && descriptor_pool_ != nullptr) {
    const ExtensionSet& extensions = GetExtensionSet(message);
    if (!extensions.IsEmpty()) {
      std::vector<const FieldDescriptor*> known;
      descriptor_pool_->FindAllExtensions(descriptor_, &known);
      for (const FieldDescriptor* extension : known) {
        if (extensions.Has(extension->number())) output->push_back(extension);
      }
    }
  }
  auto by_number = [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  };
  // Fields come in declaration order and extensions are appended, so numbers may be out of order:
  // fields 1 and 200 with extension 100 give 1, 200, 100 and are sorted to 1, 100, 200. The check
  // saves the sort in the common case where the numbers already ascend.
  if (!std::is_sorted(output->begin(), output->end(), by_number)) {
    std::sort(output->begin(), output->end(), by_number);
  }
}

// Builds the full list of set fields just to see whether it is empty, so it costs as much as
// ListFields.
bool Reflection::IsEmptyIgnoringUnknownFields(const Message& message) const {
  std::vector<const FieldDescriptor*> fields;
  ListFields(message, &fields);
  return fields.empty();
}

bool Reflection::IsEmpty(const Message& message) const {
  // The unknown fields are tested first, since that is cheap and can spare the walk over the
  // fields.
  return GetUnknownFields(message).empty() &&
         IsEmptyIgnoringUnknownFields(message);
}

// ============================================================================
// Swapping

namespace {

// Copies the value of singular `field` of `from` to `to` (same type, any
// arenas) through the public accessors.
void CopySingularField(const Reflection* r, const Message& from, Message* to,
                       const FieldDescriptor* field) {
  // Expects field to be set in from: getters give the default for an unset field, and writing that
  // would mark it present in to. SwapOneof passes only active members.
  switch (field->cpp_type()) {
#define KESTRIUM_COPY(CPPTYPE, NAME)                        \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                  \
    r->Set##NAME(to, field, r->Get##NAME(from, field));     \
    break;
    KESTRIUM_COPY(INT32, Int32)
    KESTRIUM_COPY(INT64, Int64)
    KESTRIUM_COPY(UINT32, UInt32)
    KESTRIUM_COPY(UINT64, UInt64)
    KESTRIUM_COPY(FLOAT, Float)
    KESTRIUM_COPY(DOUBLE, Double)
    KESTRIUM_COPY(BOOL, Bool)
    KESTRIUM_COPY(ENUM, EnumValue)
    KESTRIUM_COPY(STRING, String)
#undef KESTRIUM_COPY
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The sub-message is created on the arena of to and filled by copying, so nothing is shared
      // between the two messages.
      r->MutableMessage(to, field)->CopyFrom(r->GetMessage(from, field));
      break;
  }
}

// The storage size of a scalar field.
size_t ScalarSize(const FieldDescriptor* field) {
  // The default covers int32, uint32, float and enum, which all take four bytes. Must not be
  // called for strings or messages, whose storage is not a plain value.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return 8;
    case FieldDescriptor::CPPTYPE_BOOL:
      return sizeof(bool);
    default:
      return 4;
  }
}

}  // namespace

void Reflection::SwapOneof(Message* message1, Message* message2,
                           const OneofDescriptor* oneof) const {
  // The two messages may have different members active, so both are determined before anything is
  // changed. A oneof that is empty in both needs no work.
  const FieldDescriptor* field1 = GetOneofFieldDescriptor(*message1, oneof);
  const FieldDescriptor* field2 = GetOneofFieldDescriptor(*message2, oneof);
  if (field1 == nullptr && field2 == nullptr) return;
  if (message1->GetArena() == message2->GetArena()) {
    // Move the members' storage: message pointers and string pointers move
    // without copying.
    auto take = [&](Message* m, const FieldDescriptor* f, uint64_t* scalar,
                    void** ptr) {
      // Takes the member out of the message and leaves the oneof empty. Resetting the case word
      // without ClearOneofImpl is essential, as that would free the object that has just been
      // moved out.
      if (f == nullptr) return;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          *ptr = MutableRaw<internal::ArenaStringPtr>(m, f)->Release();
          // An active string without contents of its own may yield null, so an empty string is put
          // in its place; put dereferences the pointer.
          if (*ptr == nullptr) *ptr = new std::string();
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          *ptr = *MutableRaw<Message*>(m, f);
          *MutableRaw<Message*>(m, f) = nullptr;
          break;
        default:
          // The 64-bit buffer is large enough for every scalar. Copying the same number of bytes
          // in and out restores the value on either byte order.
          std::memcpy(scalar, MutableRaw<char>(m, f), ScalarSize(f));
          break;
      }
      *MutableOneofCase(m, oneof) = 0;
    };
    // Stores a taken member in the other message. The source's case word is already 0, so
    // PrepareOneofMember frees nothing; it only resets the storage and sets the new case.
    auto put = [&](Message* m, const FieldDescriptor* f, uint64_t scalar,
                   void* ptr) {
      if (f == nullptr) return;
      PrepareOneofMember(m, f);
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string* s = static_cast<std::string*>(ptr);
          // The contents are moved into a string set up for this message, and the now empty holder
          // is deleted. It must therefore be a separate heap object, like the one created in take.
          MutableRaw<internal::ArenaStringPtr>(m, f)->Set(std::move(*s),
                                                          m->GetArena());
          delete s;
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          *MutableRaw<Message*>(m, f) = static_cast<Message*>(ptr);
          break;
        default:
          std::memcpy(MutableRaw<char>(m, f), &scalar, ScalarSize(f));
          break;
      }
    };
    uint64_t scalar1 = 0, scalar2 = 0;
    void* ptr1 = nullptr;
    void* ptr2 = nullptr;
    // Both members are taken out before either is put back, since they share storage. If message1
    // holds int32 7 and message2 holds "x", scalar1 becomes 7 and ptr2 the string; then message1
    // gets "x" and message2 gets 7.
    take(message1, field1, &scalar1, &ptr1);
    take(message2, field2, &scalar2, &ptr2);
    put(message1, field2, scalar2, ptr2);
    put(message2, field1, scalar1, ptr1);
    return;
  }
  // Different arenas: copy through a heap temporary.
  Message* temp = schema_.default_instance->New(nullptr);
  // The steps are: message1 to temp, message2 to message1, temp to message2. The clear calls
  // between them matter when one side is empty, because then nothing is copied over the old member
  // and it would otherwise remain.
  if (field1 != nullptr) CopySingularField(this, *message1, temp, field1);
  ClearOneofImpl(message1, oneof);
  if (field2 != nullptr) CopySingularField(this, *message2, message1, field2);
  ClearOneofImpl(message2, oneof);
  if (field1 != nullptr) CopySingularField(this, *temp, message2, field1);
  delete temp;
}

void Reflection::SwapField(Message* message1, Message* message2,
                           const FieldDescriptor* field) const {
  // Swapping is left to the map data, which also covers its repeated view; the repeated branch
  // below would misread the storage.
  if (field->is_map()) {
    MutableMapData(message1, field)->Swap(MutableMapData(message2, field));
    return;
  }
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
// Each container swaps with one of the same element type. Messages on different arenas are allowed
// here, so the containers' own Swap has to cope with that.
#define KESTRIUM_SWAP_REPEATED(CPPTYPE, TYPE)                   \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                     \
    MutableRaw<RepeatedField<TYPE>>(message1, field)           \
        ->Swap(MutableRaw<RepeatedField<TYPE>>(message2, field)); \
    break;
      KESTRIUM_SWAP_REPEATED(INT32, int32_t)
      KESTRIUM_SWAP_REPEATED(INT64, int64_t)
      KESTRIUM_SWAP_REPEATED(UINT32, uint32_t)
      KESTRIUM_SWAP_REPEATED(UINT64, uint64_t)
      KESTRIUM_SWAP_REPEATED(FLOAT, float)
      KESTRIUM_SWAP_REPEATED(DOUBLE, double)
      KESTRIUM_SWAP_REPEATED(BOOL, bool)
      KESTRIUM_SWAP_REPEATED(ENUM, int)
#undef KESTRIUM_SWAP_REPEATED
      case FieldDescriptor::CPPTYPE_STRING:
        MutableRaw<RepeatedPtrField<std::string>>(message1, field)
            ->Swap(MutableRaw<RepeatedPtrField<std::string>>(message2, field));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        MutableRaw<RepeatedPtrField<Message>>(message1, field)
            ->Swap(MutableRaw<RepeatedPtrField<Message>>(message2, field));
        break;
    }
  } else {
    switch (field->cpp_type()) {
// Scalars hold no pointers, so exchanging the bytes is right on any pair of arenas.
#define KESTRIUM_SWAP_SCALAR(CPPTYPE, TYPE)              \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:              \
    std::swap(*MutableRaw<TYPE>(message1, field),       \
              *MutableRaw<TYPE>(message2, field));      \
    break;
      KESTRIUM_SWAP_SCALAR(INT32, int32_t)
      KESTRIUM_SWAP_SCALAR(INT64, int64_t)
      KESTRIUM_SWAP_SCALAR(UINT32, uint32_t)
      KESTRIUM_SWAP_SCALAR(UINT64, uint64_t)
      KESTRIUM_SWAP_SCALAR(FLOAT, float)
      KESTRIUM_SWAP_SCALAR(DOUBLE, double)
      KESTRIUM_SWAP_SCALAR(BOOL, bool)
      KESTRIUM_SWAP_SCALAR(ENUM, int)
#undef KESTRIUM_SWAP_SCALAR
      case FieldDescriptor::CPPTYPE_STRING: {
        Arena* arena1 = message1->GetArena();
        Arena* arena2 = message2->GetArena();
        if (!schema_.IsFieldInlined(field) && !schema_.IsMicroString(field) &&
            arena1 == arena2) {
          internal::ArenaStringPtr::InternalSwap(
              MutableRaw<internal::ArenaStringPtr>(message1, field),
              MutableRaw<internal::ArenaStringPtr>(message2, field), arena1);
        } else {
          std::string value1(GetStringViewImpl(*message1, field));
          std::string value2(GetStringViewImpl(*message2, field));
          SetStringImpl(message1, field, value2);
          SetStringImpl(message2, field, value1);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message** sub1 = MutableRaw<Message*>(message1, field);
        Message** sub2 = MutableRaw<Message*>(message2, field);
        // On one arena, or with both on the heap, ownership does not change and exchanging the
        // pointers is enough. Otherwise each side would point at an object that may be freed
        // before it.
        if (message1->GetArena() == message2->GetArena()) {
          std::swap(*sub1, *sub2);
        } else {
          // Each side gets a copy on its own arena.
          Message* copy1 =
              *sub2 == nullptr ? nullptr : (*sub2)->New(message1->GetArena());
          // Both copies are made before either original is deleted, since each one is the source
          // for the other side. A null pointer stays null.
          if (copy1 != nullptr) copy1->CopyFrom(**sub2);
          Message* copy2 =
              *sub1 == nullptr ? nullptr : (*sub1)->New(message2->GetArena());
          if (copy2 != nullptr) copy2->CopyFrom(**sub1);
          // Only a heap message deletes its former sub-message; on an arena the original is left
          // to be freed with it.
          if (message1->GetArena() == nullptr) delete *sub1;
          if (message2->GetArena() == nullptr) delete *sub2;
          *sub1 = copy1;
          *sub2 = copy2;
        }
        break;
      }
    }
  }
  // The has-bit (true or hint) goes with the value.
  const bool bit1 = IsHasBitSet(*message1, field);
  const bool bit2 = IsHasBitSet(*message2, field);
  if (bit1 != bit2) {
    if (bit2) SetHasBit(message1, field); else ClearHasBit(message1, field);
    if (bit1) SetHasBit(message2, field); else ClearHasBit(message2, field);
  }
}

void Reflection::SwapFieldsImpl(
    Message* lhs, Message* rhs,
    const std::vector<const FieldDescriptor*>& fields) const {
  // SwapOneof exchanges the whole oneof, so doing it once per listed member would undo it: with
  // members a and b both listed, the second swap would restore the start. Other fields are not
  // deduplicated, so a caller must list each of them once.
  absl::flat_hash_set<const OneofDescriptor*> swapped_oneofs;
  for (const FieldDescriptor* field : fields) {
    CheckField(field, "SwapFields");
    if (field->is_extension()) {
      // An extension is exchanged by number between the two sets, since it has no slot in the
      // message layout.
      MutableExtensionSet(lhs)->SwapExtension(schema_.default_instance,
                                              MutableExtensionSet(rhs),
                                              field->number());
    } else if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      // Two members of one oneof name the same storage: swap it once.
      if (swapped_oneofs.insert(oneof).second) SwapOneof(lhs, rhs, oneof);
    } else {
      SwapField(lhs, rhs, field);
    }
  }
}

static void CheckSwapArguments(const Reflection* r, const Message* message1,
                               const Message* message2) {
  // Reflection objects are compared by address. A dynamic message and a generated one may share a
  // descriptor but differ in layout, and swapping raw storage at the offsets of one class would
  // damage the other.
  KESTRIUM_CHECK(message1->GetReflection() == r)
      << "First argument to Swap() (of type \"" << message1->GetTypeName()
      << "\") is not compatible with this reflection object (which is for "
         "type \""
      << r->descriptor()->full_name()
      << "\").  Note that the exact same class is required; not just the "
         "same descriptor.";
  KESTRIUM_CHECK(message2->GetReflection() == r)
      << "Second argument to Swap() (of type \"" << message2->GetTypeName()
      << "\") is not compatible with this reflection object (which is for "
         "type \""
      << r->descriptor()->full_name()
      << "\").  Note that the exact same class is required; not just the "
         "same descriptor.";
}

// Exchanges the declared fields, the extensions as a whole and the unknown fields. Extensions are
// not among descriptor_'s own fields, so they need their separate step. Expects both messages on
// the same arena.
void Reflection::InternalSwap(Message* lhs, Message* rhs) const {
  std::vector<const FieldDescriptor*> all;
  all.reserve(static_cast<size_t>(descriptor_->field_count()));
  for (int i = 0; i < descriptor_->field_count(); ++i) {
    all.push_back(descriptor_->field(i));
  }
  SwapFieldsImpl(lhs, rhs, all);
  if (schema_.HasExtensionSet()) {
    MutableExtensionSet(lhs)->InternalSwap(MutableExtensionSet(rhs));
  }
  // Unknown fields live in the metadata, outside the reach of field descriptors.
  ReflectionAccessor::metadata(lhs)->Swap<UnknownFieldSet>(
      ReflectionAccessor::metadata(rhs));
}

void Reflection::Swap(Message* message1, Message* message2) const {
  // Swapping a message with itself has no effect, and the copying path below would lose its
  // content by clearing message2.
  if (message1 == message2) return;
  CheckSwapArguments(this, message1, message2);
  if (message1->GetArena() == message2->GetArena()) {
    InternalSwap(message1, message2);
    return;
  }
  // Different arenas: each side receives a copy made on its own arena.
  Message* temp = message1->New(message2->GetArena());
  // With content a in message1 and b in message2: temp, on message2's arena, becomes a; message1
  // becomes b; message2 is cleared and then swaps with temp, ending with a. That last swap stays
  // within one arena, so it can move storage instead of copying a second time.
  temp->CopyFrom(*message1);
  message1->CopyFrom(*message2);
  message2->Clear();
  InternalSwap(message2, temp);
  // When message2 is on an arena, temp belongs to that arena and must not be deleted.
  if (temp->GetArena() == nullptr) delete temp;
}

void Reflection::UnsafeArenaSwap(Message* lhs, Message* rhs) const {
  if (lhs == rhs) return;
  CheckSwapArguments(this, lhs, rhs);
  // Verified in debug builds only; in others the caller alone answers for it. Unequal arenas would
  // leave pointers into memory with a different lifetime.
  KESTRIUM_DCHECK(lhs->GetArena() == rhs->GetArena());
  InternalSwap(lhs, rhs);
}

void Reflection::SwapFields(
    Message* message1, Message* message2,
    const std::vector<const FieldDescriptor*>& fields) const {
  // Returning early also avoids swapping a field's storage with itself.
  if (message1 == message2) return;
  CheckSwapArguments(this, message1, message2);
  // Different arenas are fine here, because SwapField and SwapOneof compare the arenas themselves
  // and copy where they must.
  SwapFieldsImpl(message1, message2, fields);
}

void Reflection::UnsafeArenaSwapFields(
    Message* lhs, Message* rhs,
    const std::vector<const FieldDescriptor*>& fields) const {
  if (lhs == rhs) return;
  CheckSwapArguments(this, lhs, rhs);
  // The caller promises equal arenas. The shared implementation tests them again per field and
  // then takes the paths that move pointers.
  KESTRIUM_DCHECK(lhs->GetArena() == rhs->GetArena());
  SwapFieldsImpl(lhs, rhs, fields);
}

void Reflection::UnsafeShallowSwapFields(
    Message* lhs, Message* rhs,
    const std::vector<const FieldDescriptor*>& fields) const {
  // Behaves exactly like UnsafeArenaSwapFields, including its requirement that both messages share
  // an arena.
  UnsafeArenaSwapFields(lhs, rhs, fields);
}

// ============================================================================
// Space

size_t Reflection::SpaceUsedLong(const Message& message) const {
  // The object size already covers everything stored inside the message, such as scalars, pointers
  // and container headers. The loop therefore adds only memory outside it; counting a container
  // itself again would be wrong, which is why the "ExcludingSelf" variants are used.
  size_t total = schema_.GetObjectSize();
  for (int i = 0; i < descriptor_->field_count(); ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    if (field->is_map()) {
      // Maps are counted by their own data structure and must not reach the repeated branch, whose
      // cast would not fit them.
      total += GetMapData(message, field)->SpaceUsedExcludingSelfLong();
      continue;
    }
    if (field->is_repeated()) {
      switch (field->cpp_type()) {
#define KESTRIUM_SPACE_REPEATED(CPPTYPE, TYPE)                           \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                              \
    total += GetRaw<RepeatedField<TYPE>>(message, field)                \
                 .SpaceUsedExcludingSelfLong();                         \
    break;
        KESTRIUM_SPACE_REPEATED(INT32, int32_t)
        KESTRIUM_SPACE_REPEATED(INT64, int64_t)
        KESTRIUM_SPACE_REPEATED(UINT32, uint32_t)
        KESTRIUM_SPACE_REPEATED(UINT64, uint64_t)
        KESTRIUM_SPACE_REPEATED(FLOAT, float)
        KESTRIUM_SPACE_REPEATED(DOUBLE, double)
        KESTRIUM_SPACE_REPEATED(BOOL, bool)
        KESTRIUM_SPACE_REPEATED(ENUM, int)
#undef KESTRIUM_SPACE_REPEATED
        case FieldDescriptor::CPPTYPE_STRING:
          total += GetRaw<RepeatedPtrField<std::string>>(message, field)
                       .SpaceUsedExcludingSelfLong();
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          const auto& repeated =
              GetRaw<RepeatedPtrField<Message>>(message, field);
          for (int j = 0; j < repeated.size(); ++j) {
            // One pointer in the element array plus the whole element, whose own total starts with
            // its object size. With 8-byte pointers, three elements of 40 bytes each add 3 * (8 +
            // 40) = 144.
            total += sizeof(void*) + repeated.Get(j).SpaceUsedLong();
          }
          break;
        }
      }
      continue;
    }
    // The storage of an inactive member holds another member's bytes, so reading it as a string or
    // message pointer would follow a bogus address.
    if (schema_.InRealOneof(field) && !HasOneofField(message, field)) continue;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (schema_.IsMicroString(field)) {
          total += GetRaw<internal::MicroString>(message, field)
                       .SpaceUsedExcludingSelfLong();
        } else if (schema_.IsFieldInlined(field)) {
          total += GetRaw<internal::InlinedStringField>(message, field)
                       .SpaceUsedExcludingSelfLong();
        } else {
          const auto& str = GetRaw<internal::ArenaStringPtr>(message, field);
          // A string still in its default state points at nothing this message owns. Otherwise the
          // std::string object is separate from the message, so its own size counts along with its
          // buffer.
          if (!str.IsDefault()) {
            total += sizeof(std::string) +
                     internal::StringSpaceUsedExcludingSelfLong(str.Get());
          }
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const Message* sub = GetRaw<const Message*>(message, field);
        // The default instance is assumed to own no sub-messages, in line with the presence checks
        // above.
        if (&message != schema_.default_instance && sub != nullptr) {
          total += sub->SpaceUsedLong();
        }
        break;
      }
      // Scalars have no memory beyond the message object.
      default:
        break;
    }
  }
  if (schema_.HasExtensionSet()) {
    total += GetExtensionSet(message).SpaceUsedExcludingSelfLong();
  }
  // The test avoids counting the shared default set that GetUnknownFields returns when the message
  // has none of its own.
  if (ReflectionAccessor::metadata(message).have_unknown_fields()) {
    total += GetUnknownFields(message).SpaceUsedLong();
  }
  return total;
}

}  // namespace kestrium
}  // namespace orvane
