// The extension set: storage, registry, accessors, merging, parsing and
// serialization of extension fields.

#include "orvane/kestrium/extension_set.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/extension_set_inl.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/common.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

using WFL = WireFormatLite;

namespace {

// Flat arrays up to this size are searched by a forward scan.
constexpr int kLinearScanMax = 16;

// ============================================================================
// Registry
// ============================================================================

struct ExtensionHasher {
  // Hashes the extendee pointer together with the number. This must cover the same two members
  // that ExtensionEq compares, so equal entries hash alike and a lookup key may leave the other
  // members at placeholder values.
  size_t operator()(const ExtensionInfo& info) const {
    return absl::Hash<std::pair<const void*, int>>()(
        std::make_pair(static_cast<const void*>(info.message), info.number));
  }
};

// Two entries are the same registration when extendee address and field number agree; type and
// flags are ignored. Registering number 5 on one extendee as two different types therefore counts
// as a duplicate.
struct ExtensionEq {
  bool operator()(const ExtensionInfo& a, const ExtensionInfo& b) const {
    return a.message == b.message && a.number == b.number;
  }
};

using ExtensionRegistry =
    absl::flat_hash_set<ExtensionInfo, ExtensionHasher, ExtensionEq>;

// Created by the first registration (during static initialisation, when no
// other thread runs) and destroyed by ShutdownKestriumLibrary().
ExtensionRegistry* global_registry = nullptr;

// Runs from the shutdown hook. Resetting the pointer makes later lookups return nullptr instead of
// reading freed memory, and lets a later registration build a new set.
void DeleteRegistry(const void*) {
  delete global_registry;
  global_registry = nullptr;
}

// Common end of the three public registration functions. It takes no lock, so registrations must
// not run beside each other or beside lookups.
void Register(const ExtensionInfo& info) {
  // Later code switches over the type and maps it to a C++ type, so a value outside the range is
  // stopped here, before it enters the registry.
  KESTRIUM_CHECK(info.type >= 1 && info.type <= WFL::MAX_FIELD_TYPE)
      << "extension type " << static_cast<int>(info.type);
  if (global_registry == nullptr) {
    global_registry = new ExtensionRegistry();
    // Hooked up when the set is created, so a program that registers no extensions schedules no
    // cleanup.
    OnShutdownRun(&DeleteRegistry, nullptr);
  }
  // insert() reports false when extendee and number are already taken. Two definitions of one
  // number would make parsing ambiguous, so the process stops rather than keep one of them
  // silently.
  if (!global_registry->insert(info).second) {
    KESTRIUM_LOG(FATAL) << "Multiple extension registrations for type \""
                        << info.message->GetTypeName() << "\", field number "
                        << info.number << ".";
  }
}

// Returns a pointer into the hash set, or nullptr for an unknown number. A flat_hash_set moves its
// elements when it grows, so callers copy the entry instead of holding the pointer across a
// registration.
const ExtensionInfo* FindRegisteredExtension(const MessageLite* extendee,
                                             int number) {
  if (global_registry == nullptr) return nullptr;
  // Type 0 and the two false flags merely fill the key: hashing and comparison look at extendee
  // and number alone.
  auto it = global_registry->find(
      ExtensionInfo(extendee, number, 0, false, false));
  return it == global_registry->end() ? nullptr : &*it;
}

// Adapts ValidateEnum to the callback shape stored in ExtensionInfo, with the validation table
// passed as the opaque argument. A null table accepts all values.
bool ValidateWithData(const void* arg, int value) {
  return arg == nullptr ||
         ValidateEnum(value, static_cast<const uint32_t*>(arg));
}

// Several wire types share one C++ type: for example TYPE_INT32, TYPE_SINT32 and TYPE_SFIXED32 are
// all held as int32_t. Storage is chosen by this coarser type, encoding by the wire type.
WFL::CppType CppTypeOf(FieldType type) {
  return WFL::FieldTypeToCppType(static_cast<WFL::FieldType>(type));
}

// ============================================================================
// Value creation
// ============================================================================

template <typename T>
void* CreateOnArena(Arena* arena) {
  return Arena::Create<T>(arena);
}

using Creator = void* (*)(Arena*);

// Picks the function that builds the repeated container for a type known at run time. The choice
// must match VisitRepeated below, because the container is stored as an untyped pointer and later
// read back through the union member picked there.
Creator RepeatedCreator(FieldType type) {
  switch (CppTypeOf(type)) {
    // Enum values are stored as plain int32_t, so both cases share one container type.
    case WFL::CPPTYPE_INT32:
    case WFL::CPPTYPE_ENUM:
      return &CreateOnArena<RepeatedField<int32_t>>;
    case WFL::CPPTYPE_INT64:
      return &CreateOnArena<RepeatedField<int64_t>>;
    case WFL::CPPTYPE_UINT32:
      return &CreateOnArena<RepeatedField<uint32_t>>;
    case WFL::CPPTYPE_UINT64:
      return &CreateOnArena<RepeatedField<uint64_t>>;
    case WFL::CPPTYPE_FLOAT:
      return &CreateOnArena<RepeatedField<float>>;
    case WFL::CPPTYPE_DOUBLE:
      return &CreateOnArena<RepeatedField<double>>;
    case WFL::CPPTYPE_BOOL:
      return &CreateOnArena<RepeatedField<bool>>;
    case WFL::CPPTYPE_STRING:
      return &CreateOnArena<RepeatedPtrField<std::string>>;
    case WFL::CPPTYPE_MESSAGE:
      return &CreateOnArena<RepeatedPtrField<MessageLite>>;
  }
  // Reached for a value outside the enumeration; the return that follows gives the function a
  // result on that path too.
  KESTRIUM_LOG(FATAL) << "extension type " << static_cast<int>(type);
  return nullptr;
}

// Calls `fn` with the typed repeated container of `ext`.
template <typename Ext, typename Fn>
decltype(auto) VisitRepeated(Ext& ext, Fn&& fn) {
  // The switch picks the union member that matches how the container was created. The callback is
  // instantiated for each container type, and with a deduced return type all those instantiations
  // must return the same type. Call it for repeated records alone, since a singular record keeps a
  // plain value in the same bytes.
  switch (ext.cpp_type()) {
    case WFL::CPPTYPE_INT32:
      return fn(ext.repeated_int32_value);
    case WFL::CPPTYPE_ENUM:
      return fn(ext.repeated_enum_value);
    case WFL::CPPTYPE_INT64:
      return fn(ext.repeated_int64_value);
    case WFL::CPPTYPE_UINT32:
      return fn(ext.repeated_uint32_value);
    case WFL::CPPTYPE_UINT64:
      return fn(ext.repeated_uint64_value);
    case WFL::CPPTYPE_FLOAT:
      return fn(ext.repeated_float_value);
    case WFL::CPPTYPE_DOUBLE:
      return fn(ext.repeated_double_value);
    case WFL::CPPTYPE_BOOL:
      return fn(ext.repeated_bool_value);
    case WFL::CPPTYPE_STRING:
      return fn(ext.repeated_string_value);
    case WFL::CPPTYPE_MESSAGE:
      // Message containers are handled after the switch, so the function ends in a return on all
      // paths.
      break;
  }
  return fn(ext.repeated_message_value);
}

// Views the elements without copying, for the size functions that take a whole span. The span is
// valid until the field is next changed.
template <typename T>
absl::Span<const T> SpanOf(const RepeatedField<T>& field) {
  return absl::MakeConstSpan(field.data(), static_cast<size_t>(field.size()));
}

// ============================================================================
// Flat array memory
// ============================================================================

template <typename KeyValue>
KeyValue* AllocateFlat(Arena* arena, size_t capacity) {
  // The memory is raw: no KeyValue is constructed. Callers fill slots with memcpy or by zeroing
  // and assigning, and treat slots at or beyond flat_size_ as garbage.
  const size_t bytes = capacity * sizeof(KeyValue);
  if (arena == nullptr) return static_cast<KeyValue*>(::operator new(bytes));
  return static_cast<KeyValue*>(arena->AllocateForArray(bytes));
}

// Gives back the array but not the strings, messages or containers its records point to; those
// need Extension::Free() first or a new home. The capacity must be the one the array was allocated
// with, because the arena is told the block's size.
template <typename KeyValue>
void DeleteFlat(Arena* arena, KeyValue* flat, size_t capacity) {
  if (arena == nullptr) {
    ::operator delete(flat);
  } else {
    arena->ReturnArrayMemory(flat, capacity * sizeof(KeyValue));
  }
}

}  // namespace

// ============================================================================
// Finders
// ============================================================================

ExtensionFinder::~ExtensionFinder() = default;

// Copies the entry out, so the result does not depend on the registry staying unchanged. When
// nothing is found, output is left untouched.
bool GeneratedExtensionFinder::Find(int number, ExtensionInfo* output) {
  const ExtensionInfo* info = FindRegisteredExtension(extendee_, number);
  if (info == nullptr) return false;
  *output = *info;
  return true;
}

// ============================================================================
// Registration
// ============================================================================

void ExtensionSet::RegisterExtension(const MessageLite* extendee, int number,
                                     FieldType type, bool is_repeated,
                                     bool is_packed) {
  // Enums and messages carry extra data, a validator or a prototype, that this overload cannot
  // take. The checks send them to the two functions below.
  KESTRIUM_CHECK(type != WireFormatLite::TYPE_ENUM);
  KESTRIUM_CHECK(type != WireFormatLite::TYPE_MESSAGE);
  KESTRIUM_CHECK(type != WireFormatLite::TYPE_GROUP);
  Register(ExtensionInfo(extendee, number, type, is_repeated, is_packed));
}

void ExtensionSet::RegisterEnumExtension(const MessageLite* extendee,
                                         int number, FieldType type,
                                         bool is_repeated, bool is_packed,
                                         const uint32_t* validation_data) {
  KESTRIUM_CHECK(type == WireFormatLite::TYPE_ENUM);
  ExtensionInfo info(extendee, number, type, is_repeated, is_packed);
  // With no table the validity check keeps the state the ExtensionInfo constructor gave it.
  if (validation_data != nullptr) {
    info.enum_validity_check = {&ValidateWithData, validation_data};
  }
  Register(info);
}

void ExtensionSet::RegisterMessageExtension(const MessageLite* extendee,
                                            int number, FieldType type,
                                            bool is_repeated, bool is_packed,
                                            const MessageLite* prototype,
                                            LazyEagerVerifyFnType verify_func,
                                            LazyAnnotation is_lazy) {
  KESTRIUM_CHECK(type == WireFormatLite::TYPE_MESSAGE ||
                 type == WireFormatLite::TYPE_GROUP);
  ExtensionInfo info(extendee, number, type, is_repeated, is_packed);
  // The prototype must be non-null, as its class data is read here to fetch the parse table.
  // Keeping the table beside the prototype saves that lookup when the entry is used.
  info.message_info = {prototype, prototype->GetClassData()->tc_table};
  info.lazy_eager_verify_func = verify_func;
  info.is_lazy = is_lazy == LazyAnnotation::kLazy;
  Register(info);
}

// Lets registration code run in two passes, one with is_preregistration true and one with false.
// If all prototypes are present, the first pass gets true and the second false; if one is missing,
// it is the reverse. As long as the refs read the same both times, the extension is registered
// exactly once. An empty list counts as complete and so registers in the first pass.
bool ExtensionSet::ShouldRegisterAtThisTime(
    std::initializer_list<WeakPrototypeRef> messages,
    bool is_preregistration) {
  bool has_all = true;
  for (WeakPrototypeRef ref : messages) {
    // A weak reference can be absent in two ways: the pointer to the slot is null, or the slot
    // itself holds null. The first test must come first, as it guards the dereference.
    has_all = has_all && ref != nullptr && *ref != nullptr;
  }
  return has_all == is_preregistration;
}

// ============================================================================
// Storage
// ============================================================================

struct ExtensionSet::LargeMap : absl::btree_map<int, Extension> {};

// Off an arena the set owns what its records point to. The values are freed first, while the
// records can still be reached, and then the array or map that holds them.
ExtensionSet::~ExtensionSet() {
  // On an arena everything, the map included, dies with the arena.
  if (arena_ != nullptr) return;
  ForEach([](int, Extension& ext) { ext.Free(); });
  if (is_large()) {
    delete map_.large;
  } else if (flat_capacity_ > 0) {
    DeleteFlat(arena_, map_.flat, flat_capacity_);
  }
}

// Counts records, cleared ones included. Use NumExtensions() for the number of extensions that are
// present.
size_t ExtensionSet::Size() const {
  return is_large() ? map_.large->size() : static_cast<size_t>(flat_size_);
}

// Visits records in ascending number order in both forms, since the flat array is kept sorted and
// the btree is ordered. Serialization relies on that order. The callback must not insert into or
// erase from this set, as that can move the records being walked.
template <typename Fn>
void ExtensionSet::ForEach(Fn fn) {
  if (is_large()) {
    for (auto& kv : *map_.large) fn(kv.first, kv.second);
    return;
  }
  for (KeyValue *it = map_.flat, *end = it + flat_size_; it != end; ++it) {
    fn(it->first, it->second);
  }
}

template <typename Fn>
void ExtensionSet::ForEach(Fn fn) const {
  if (is_large()) {
    for (const auto& kv : *map_.large) fn(kv.first, kv.second);
    return;
  }
  for (const KeyValue *it = map_.flat, *end = it + flat_size_; it != end;
       ++it) {
    fn(it->first, it->second);
  }
}

// Returns the record even when it is cleared, so callers that care about presence must test that
// themselves. The pointer is good until the next insertion or erasure, which may shift or
// reallocate the storage.
const ExtensionSet::Extension* ExtensionSet::FindOrNull(int number) const {
  if (KESTRIUM_PREDICT_FALSE(is_large())) return FindOrNullInLargeMap(number);
  const KeyValue* it = map_.flat;
  const KeyValue* const end = it + flat_size_;
  // Most sets hold a handful of extensions: a forward scan of the sorted
  // array beats a binary search there. Longer arrays are bisected first.
  if (flat_size_ > kLinearScanMax) {
    // Finds the first number not below the key. With numbers 1 to 20 stored and 7 wanted, it lands
    // on the seventh slot; with 21 wanted it lands on the end, which the next line must test
    // before reading the slot.
    it = std::lower_bound(
        it, end, number,
        [](const KeyValue& kv, int key) { return kv.first < key; });
    return it != end && it->first == number ? &it->second : nullptr;
  }
  for (; it != end; ++it) {
    // The array is sorted, so the first number that reaches the key settles the matter. Looking
    // for 15 in 10, 20, 30 stops at 20 and reports nothing without visiting 30.
    if (it->first >= number) {
      return it->first == number ? &it->second : nullptr;
    }
  }
  return nullptr;
}

// Reuses the const search. Casting the const away is sound because this overload is called on a
// non-const set.
ExtensionSet::Extension* ExtensionSet::FindOrNull(int number) {
  return const_cast<Extension*>(
      static_cast<const ExtensionSet*>(this)->FindOrNull(number));
}

const ExtensionSet::Extension* ExtensionSet::FindOrNullInLargeMap(
    int number) const {
  auto it = map_.large->find(number);
  return it == map_.large->end() ? nullptr : &it->second;
}

// Finds or makes the record for a number; the flag tells whether it is new. A new record is all
// zero bytes, so its type is still 0 and its pointers are null, and the caller must fill it in.
// Earlier record pointers may be stale after an insertion.
std::pair<ExtensionSet::Extension*, bool> ExtensionSet::Insert(int number) {
  if (is_large()) {
    auto result = map_.large->insert({number, Extension()});
    // A fresh record is zeroed through its whole union, giving it the same starting state as in
    // the flat form. An existing one must be left as it is.
    if (result.second) std::memset(&result.first->second, 0, sizeof(Extension));
    return {&result.first->second, result.second};
  }
  KeyValue* flat = map_.flat;
  // The scan leaves i at the slot after the last number not above the key. With 10, 20, 30 stored,
  // inserting 20 stops at i = 2 and finds the match in slot 1; inserting 15 stops at i = 1, and 20
  // and 30 then move up one slot.
  int i = flat_size_;
  // New numbers usually come in ascending order: search from the end.
  while (i > 0 && flat[i - 1].first > number) --i;
  if (i > 0 && flat[i - 1].first == number) return {&flat[i - 1].second, false};
  if (flat_size_ == flat_capacity_) {
    // Growing replaces the array and may even switch to the map, so the local pointer and index
    // are stale afterwards. Starting again handles both outcomes, and the second call finds room.
    GrowCapacity(static_cast<size_t>(flat_size_) + 1);
    return Insert(number);
  }
  // Source and target overlap, hence memmove. Moving records bytewise is fine because they hold
  // plain values and pointers; ownership moves along with the bytes.
  std::memmove(flat + i + 1, flat + i,
               static_cast<size_t>(flat_size_ - i) * sizeof(KeyValue));
  flat[i].first = number;
  std::memset(&flat[i].second, 0, sizeof(Extension));
  // Raised after the slot is filled, so the size covers initialised records only.
  ++flat_size_;
  return {&flat[i].second, true};
}

// Makes room for at least minimum records and does nothing in map form or when there is room
// already. Pointers to records do not survive a growth, but the strings, messages and containers
// they point to stay where they are.
void ExtensionSet::GrowCapacity(size_t minimum) {
  if (is_large() || minimum <= flat_capacity_) return;
  // Capacity starts at 1 and is multiplied by 4: a full array of 4 asked for 5 goes to 16. A
  // capacity of 8, left by an exact reservation, would go to 32.
  size_t new_capacity = flat_capacity_ == 0 ? 1 : flat_capacity_;
  while (new_capacity < minimum) new_capacity *= 4;

  KeyValue* const old_flat = map_.flat;
  const size_t old_capacity = flat_capacity_;
  if (new_capacity > static_cast<size_t>(kMaximumFlatCapacity)) {
    LargeMap* large = Arena::Create<LargeMap>(arena_);
    for (int i = 0; i < flat_size_; ++i) {
      // The array is sorted, so the end is the right hint for each element and the map is built
      // without searching. Records are copied shallowly; the map now owns what they point to.
      large->emplace_hint(large->end(), old_flat[i].first, old_flat[i].second);
    }
    map_.large = large;
    // The negative size marks the map form, in which the union holds the map pointer. Code that
    // uses flat_size_ as a count must check is_large() first.
    flat_size_ = -1;
    flat_capacity_ = 0;
  } else {
    KeyValue* flat = AllocateFlat<KeyValue>(arena_, new_capacity);
    // An empty set may have no array at all, and memcpy should not be given a null source, even
    // for zero bytes.
    if (flat_size_ > 0) {
      std::memcpy(flat, old_flat,
                  static_cast<size_t>(flat_size_) * sizeof(KeyValue));
    }
    map_.flat = flat;
    flat_capacity_ = static_cast<uint16_t>(new_capacity);
  }
  // The old array goes back last, after its records have been copied out. With an old capacity of
  // 0 there was no array to return.
  if (old_capacity > 0) DeleteFlat(arena_, old_flat, old_capacity);
}

// Sizes an empty set more tightly than GrowCapacity: capacity is rounded up to a power of two, so
// 5 records get 8 slots where growth from nothing would take 16. If an array already exists, or
// the request is too big for one, the general path takes over.
void ExtensionSet::InternalReserveSmallCapacityFromEmpty(size_t n) {
  if (n <= flat_capacity_ || is_large()) return;
  if (flat_capacity_ != 0 || n > static_cast<size_t>(kMaximumFlatCapacity)) {
    GrowCapacity(n);
    return;
  }
  size_t capacity = 1;
  while (capacity < n) capacity *= 2;
  // This overwrites the pointer without freeing or copying, which is right because the capacity
  // was found to be 0 above.
  map_.flat = AllocateFlat<KeyValue>(arena_, capacity);
  flat_capacity_ = static_cast<uint16_t>(capacity);
}

// Removes the record but does not free its value. Callers must free, hand out or copy that value
// first, or off an arena it leaks. A set in map form stays a map however few records remain.
void ExtensionSet::Erase(int number) {
  if (is_large()) {
    map_.large->erase(number);
    return;
  }
  KeyValue* flat = map_.flat;
  for (int i = 0; i < flat_size_; ++i) {
    // Smaller numbers are skipped; the first one at or above the key either matches and is closed
    // up, or shows that the number is absent. Both ways the loop ends there.
    if (flat[i].first < number) continue;
    if (flat[i].first == number) {
      std::memmove(flat + i, flat + i + 1,
                   static_cast<size_t>(flat_size_ - i - 1) * sizeof(KeyValue));
      --flat_size_;
    }
    return;
  }
}

// Entry point for writers: it returns a record that is marked present and has the requested shape.
// A creator builds the string or container for a new record. Message accessors pass nullptr and
// fill the pointer themselves, since they need a prototype to know the concrete class.
ExtensionSet::Extension* ExtensionSet::FindOrCreate(
    int number, FieldType type, bool is_repeated, bool is_packed,
    const FieldDescriptor* descriptor, void* (*creator)(Arena*)) {
  KESTRIUM_DCHECK(type >= 1 && type <= WFL::MAX_FIELD_TYPE);
  std::pair<Extension*, bool> inserted = Insert(number);
  Extension* ext = inserted.first;
  // Insert() returns a zeroed record, so its type and shape must be set before anything reads its
  // union. An existing record keeps its first type and packing: a number created as TYPE_SINT32
  // and later set as TYPE_INT32 passes the check below and is still encoded as TYPE_SINT32.
  if (inserted.second) {
    ext->type = type;
    ext->is_repeated = is_repeated;
    ext->is_packed = is_packed;
    ext->descriptor = descriptor;
    if (creator != nullptr) {
      ext->raw_value = creator(arena_);
      ext->flags |= Extension::kArenaCreated;
    }
  } else {
    // The record's union is read by its type: an accessor of another shape
    // would misread it.
    KESTRIUM_CHECK(ext->is_repeated == is_repeated &&
                   ext->cpp_type() == CppTypeOf(type))
        << "extension " << number << " used with another type";
  }
  // A cleared record keeps its old scalar value, so once this flag is dropped the caller must
  // store the new value. Strings and messages were already emptied by Clear().
  ext->set_cleared(false);
  return ext;
}

// Shared by the indexed accessors. A missing record is fatal, since no index could be valid. A
// record whose container is empty passes, and the index is then up to the container.
const ExtensionSet::Extension& ExtensionSet::GetRepeated(int number) const {
  const Extension* ext = FindOrNull(number);
  KESTRIUM_CHECK(ext != nullptr) << "Index out-of-bounds (field is empty).";
  KESTRIUM_DCHECK(ext->is_repeated);
  return *ext;
}

ExtensionSet::Extension& ExtensionSet::MutableRepeated(int number) {
  return const_cast<Extension&>(
      static_cast<const ExtensionSet*>(this)->GetRepeated(number));
}

// ============================================================================
// Extension records
// ============================================================================

bool ExtensionSet::Extension::IsPresent() const {
  // A repeated field is present when it has elements; its cleared flag plays no part. A singular
  // one is present unless flagged cleared, so a value of 0 that was set explicitly still counts.
  if (is_repeated) {
    return VisitRepeated(*this, [](auto* field) { return field->size(); }) > 0;
  }
  return !is_cleared();
}

// Empties the value but keeps the record and its string, message or container for reuse. That is
// why other code must tell a cleared record from a present one.
void ExtensionSet::Extension::Clear() {
  if (is_repeated) {
    VisitRepeated(*this, [](auto* field) { field->Clear(); });
    return;
  }
  // Already cleared means the string or message has been emptied before, so a second call has
  // nothing to do.
  if (is_cleared()) return;
  if (cpp_type() == WFL::CPPTYPE_STRING) {
    string_value->clear();
  } else if (cpp_type() == WFL::CPPTYPE_MESSAGE) {
    message_value->Clear();
  }
  set_cleared(true);
}

// Deletes the heap value and leaves the pointer dangling, so the record must be erased or
// overwritten right after. For sets without an arena only; arena memory must not be deleted.
// Scalars sit in the record itself and need nothing.
void ExtensionSet::Extension::Free() {
  if (is_repeated) {
    VisitRepeated(*this, [](auto* field) { delete field; });
    return;
  }
  if (cpp_type() == WFL::CPPTYPE_STRING) {
    delete string_value;
  } else if (cpp_type() == WFL::CPPTYPE_MESSAGE) {
    delete message_value;
  }
}

// Counts what the record points to; the record itself is counted by the set. Scalars are stored
// inline and add 0.
size_t ExtensionSet::Extension::SpaceUsedExcludingSelfLong() const {
  if (is_repeated) {
    return VisitRepeated(*this, [](auto* field) {
      return sizeof(*field) + field->SpaceUsedExcludingSelfLong();
    });
  }
  if (cpp_type() == WFL::CPPTYPE_STRING) {
    return sizeof(std::string) + StringSpaceUsedExcludingSelfLong(*string_value);
  }
  if (cpp_type() == WFL::CPPTYPE_MESSAGE) {
    // This is the allocation size recorded for the message's class, so it is the same for all
    // messages of that class.
    return message_value->GetClassData()->message_creator.allocation_size;
  }
  return 0;
}

bool ExtensionSet::Extension::IsInitialized() const {
  if (cpp_type() != WFL::CPPTYPE_MESSAGE) return true;
  if (is_repeated) {
    for (const MessageLite& element : *repeated_message_value) {
      if (!element.IsInitialized()) return false;
    }
    return true;
  }
  // A cleared message is skipped: its required fields are unset by nature, but the field is absent
  // and is not written.
  return is_cleared() || message_value->IsInitialized();
}

// Computes the encoded size, tags included, and must run before serialization because it also
// fills the caches that writing relies on: cached_size for packed fields here, and the sizes of
// nested messages by way of the size calls on them. Changing a value afterwards makes those caches
// stale.
size_t ExtensionSet::Extension::ByteSize(int number) const {
  const auto wire_type = static_cast<WFL::FieldType>(type);
  size_t result = 0;
  if (is_repeated) {
    // Packed layout is one tag, one length, then the bare values. For int32 values 1 and 150 in
    // field 5 the payload is 1 + 2 = 3 bytes, and with one byte each for tag and length the total
    // is 5.
    if (is_packed) {
      size_t payload = 0;
      switch (wire_type) {
        case WFL::TYPE_INT32:
          payload = WFL::Int32Size(SpanOf(*repeated_int32_value));
          break;
        case WFL::TYPE_INT64:
          payload = WFL::Int64Size(SpanOf(*repeated_int64_value));
          break;
        case WFL::TYPE_UINT32:
          payload = WFL::UInt32Size(SpanOf(*repeated_uint32_value));
          break;
        case WFL::TYPE_UINT64:
          payload = WFL::UInt64Size(SpanOf(*repeated_uint64_value));
          break;
        case WFL::TYPE_SINT32:
          payload = WFL::SInt32Size(SpanOf(*repeated_int32_value));
          break;
        case WFL::TYPE_SINT64:
          payload = WFL::SInt64Size(SpanOf(*repeated_int64_value));
          break;
        case WFL::TYPE_ENUM:
          payload = WFL::EnumSize(SpanOf(*repeated_enum_value));
          break;
        // Fixed-width types need just the element count. VisitRepeated picks the right container,
        // as the three types of this width are stored differently.
        case WFL::TYPE_FIXED32:
        case WFL::TYPE_SFIXED32:
        case WFL::TYPE_FLOAT:
          payload = 4 * static_cast<size_t>(VisitRepeated(
                            *this, [](auto* f) { return f->size(); }));
          break;
        case WFL::TYPE_FIXED64:
        case WFL::TYPE_SFIXED64:
        case WFL::TYPE_DOUBLE:
          payload = 8 * static_cast<size_t>(VisitRepeated(
                            *this, [](auto* f) { return f->size(); }));
          break;
        case WFL::TYPE_BOOL:
          payload = static_cast<size_t>(repeated_bool_value->size());
          break;
        case WFL::TYPE_STRING:
        case WFL::TYPE_BYTES:
        case WFL::TYPE_GROUP:
        case WFL::TYPE_MESSAGE:
          KESTRIUM_LOG(FATAL) << "Non-primitive types can't be packed.";
          break;
      }
      // Stored even when it is 0, since the writer uses that value to skip the field. Without it,
      // a field emptied since the last pass would be written with its old length.
      cached_size = static_cast<int>(payload);
      // An empty packed field takes no bytes at all, not even a tag with a zero length.
      if (payload > 0) {
        result += io::CodedOutputStream::VarintSize32(
                      WFL::MakeTag(number, WFL::kLengthDelimited)) +
                  WFL::LengthDelimitedSize(payload);
      }
      return result;
    }
    const size_t count = static_cast<size_t>(
        VisitRepeated(*this, [](auto* f) { return f->size(); }));
    // Unpacked, the tag is repeated for each element. Three fixed32 values in field 100 have a
    // two-byte tag, so they take 3 * 2 + 3 * 4 = 18 bytes; packed they would take 2 + 1 + 12 = 15.
    result += WFL::TagSize(number, wire_type) * count;
    switch (wire_type) {
      case WFL::TYPE_INT32:
        return result + WFL::Int32Size(SpanOf(*repeated_int32_value));
      case WFL::TYPE_INT64:
        return result + WFL::Int64Size(SpanOf(*repeated_int64_value));
      case WFL::TYPE_UINT32:
        return result + WFL::UInt32Size(SpanOf(*repeated_uint32_value));
      case WFL::TYPE_UINT64:
        return result + WFL::UInt64Size(SpanOf(*repeated_uint64_value));
      case WFL::TYPE_SINT32:
        return result + WFL::SInt32Size(SpanOf(*repeated_int32_value));
      case WFL::TYPE_SINT64:
        return result + WFL::SInt64Size(SpanOf(*repeated_int64_value));
      case WFL::TYPE_ENUM:
        return result + WFL::EnumSize(SpanOf(*repeated_enum_value));
      case WFL::TYPE_FIXED32:
      case WFL::TYPE_SFIXED32:
      case WFL::TYPE_FLOAT:
        return result + 4 * count;
      case WFL::TYPE_FIXED64:
      case WFL::TYPE_SFIXED64:
      case WFL::TYPE_DOUBLE:
        return result + 8 * count;
      case WFL::TYPE_BOOL:
        return result + count;
      case WFL::TYPE_STRING:
      case WFL::TYPE_BYTES:
        for (const std::string& s : *repeated_string_value) {
          result += WFL::LengthDelimitedSize(s.size());
        }
        return result;
      case WFL::TYPE_GROUP:
        for (const MessageLite& m : *repeated_message_value) {
          result += WFL::GroupSize(m);
        }
        return result;
      case WFL::TYPE_MESSAGE:
        // Asking each element for its size also refreshes the size it caches, which the writer
        // reads back through GetCachedSize().
        for (const MessageLite& m : *repeated_message_value) {
          result += WFL::MessageSize(m);
        }
        return result;
    }
    return result;
  }
  // A cleared record adds nothing, matching the early return in the writer. The two must agree, or
  // the length announced for an enclosing message would be wrong.
  if (is_cleared()) return 0;
  result = WFL::TagSize(number, wire_type);
  switch (wire_type) {
    case WFL::TYPE_INT32:
      return result + WFL::Int32Size(int32_value);
    case WFL::TYPE_INT64:
      return result + WFL::Int64Size(int64_value);
    case WFL::TYPE_UINT32:
      return result + WFL::UInt32Size(uint32_value);
    case WFL::TYPE_UINT64:
      return result + WFL::UInt64Size(uint64_value);
    case WFL::TYPE_SINT32:
      return result + WFL::SInt32Size(int32_value);
    case WFL::TYPE_SINT64:
      return result + WFL::SInt64Size(int64_value);
    case WFL::TYPE_ENUM:
      return result + WFL::EnumSize(enum_value);
    case WFL::TYPE_FIXED32:
    case WFL::TYPE_SFIXED32:
    case WFL::TYPE_FLOAT:
      return result + 4;
    case WFL::TYPE_FIXED64:
    case WFL::TYPE_SFIXED64:
    case WFL::TYPE_DOUBLE:
      return result + 8;
    case WFL::TYPE_BOOL:
      return result + 1;
    case WFL::TYPE_STRING:
    case WFL::TYPE_BYTES:
      return result + WFL::LengthDelimitedSize(string_value->size());
    case WFL::TYPE_GROUP:
      return result + WFL::GroupSize(*message_value);
    case WFL::TYPE_MESSAGE:
      return result + WFL::MessageSize(*message_value);
  }
  return result;
}

// Size in the message set format, where an extension is a group holding a type id and the message.
// Field numbers travel as a varint value rather than in a tag, so number 1000 costs 2 bytes on top
// of the constant tag bytes. Fields that do not fit the format fall back to the ordinary size, as
// the writer does.
size_t ExtensionSet::Extension::MessageSetItemByteSize(int number) const {
  if (type != WFL::TYPE_MESSAGE || is_repeated) return ByteSize(number);
  if (is_cleared()) return 0;
  size_t result = WFL::kMessageSetItemTagsSize;
  result += io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(number));
  result += WFL::MessageSize(*message_value);
  return result;
}

// Writes what ByteSize() measured and trusts the sizes cached there, so ByteSize() must have run
// since the last change. It returns the advanced write position, which callers must carry on with,
// as the stream may move it to another buffer.
uint8_t* ExtensionSet::Extension::InternalSerializeFieldWithCachedSizesToArray(
    int number, uint8_t* target, io::EpsCopyOutputStream* stream) const {
  const auto wire_type = static_cast<WFL::FieldType>(type);
  if (is_repeated) {
    if (is_packed) {
      // Zero means the last size pass found no elements, so neither tag nor length was counted and
      // none may be written.
      if (cached_size == 0) return target;
      // The tag and the length varint are both small, so one space check covers the pair.
      target = stream->EnsureSpace(target);
      target = WFL::WriteTagToArray(number, WFL::kLengthDelimited, target);
      target = io::CodedOutputStream::WriteVarint32ToArray(
          static_cast<uint32_t>(cached_size), target);
      switch (wire_type) {
// Writes the bare values after the shared tag and length. The space check sits inside the loop
// because the payload can be far longer than what one check guarantees.
#define KESTRIUM_HANDLE_PACKED(UPPER, CAMEL, FIELD)                  \
  case WFL::TYPE_##UPPER:                                            \
    for (auto value : *repeated_##FIELD##_value) {                   \
      target = stream->EnsureSpace(target);                          \
      target = WFL::Write##CAMEL##NoTagToArray(value, target);       \
    }                                                                \
    break;
        // The third argument names the storage, not the encoding: SINT32 and SFIXED32 both read
        // the int32 container and differ in the write function alone. It must match the member
        // used for the same type in ByteSize().
        KESTRIUM_HANDLE_PACKED(INT32, Int32, int32)
        KESTRIUM_HANDLE_PACKED(INT64, Int64, int64)
        KESTRIUM_HANDLE_PACKED(UINT32, UInt32, uint32)
        KESTRIUM_HANDLE_PACKED(UINT64, UInt64, uint64)
        KESTRIUM_HANDLE_PACKED(SINT32, SInt32, int32)
        KESTRIUM_HANDLE_PACKED(SINT64, SInt64, int64)
        KESTRIUM_HANDLE_PACKED(FIXED32, Fixed32, uint32)
        KESTRIUM_HANDLE_PACKED(FIXED64, Fixed64, uint64)
        KESTRIUM_HANDLE_PACKED(SFIXED32, SFixed32, int32)
        KESTRIUM_HANDLE_PACKED(SFIXED64, SFixed64, int64)
        KESTRIUM_HANDLE_PACKED(FLOAT, Float, float)
        KESTRIUM_HANDLE_PACKED(DOUBLE, Double, double)
        KESTRIUM_HANDLE_PACKED(BOOL, Bool, bool)
        KESTRIUM_HANDLE_PACKED(ENUM, Enum, enum)
#undef KESTRIUM_HANDLE_PACKED
        case WFL::TYPE_STRING:
        case WFL::TYPE_BYTES:
        case WFL::TYPE_GROUP:
        case WFL::TYPE_MESSAGE:
          KESTRIUM_LOG(FATAL) << "Non-primitive types can't be packed.";
          break;
      }
      return target;
    }
    switch (wire_type) {
// Unlike the packed form, each write here emits tag and value together, so the field number goes
// along with every element.
#define KESTRIUM_HANDLE_REPEATED(UPPER, CAMEL, FIELD)                 \
  case WFL::TYPE_##UPPER:                                             \
    for (auto value : *repeated_##FIELD##_value) {                    \
      target = stream->EnsureSpace(target);                           \
      target = WFL::Write##CAMEL##ToArray(number, value, target);     \
    }                                                                 \
    break;
      KESTRIUM_HANDLE_REPEATED(INT32, Int32, int32)
      KESTRIUM_HANDLE_REPEATED(INT64, Int64, int64)
      KESTRIUM_HANDLE_REPEATED(UINT32, UInt32, uint32)
      KESTRIUM_HANDLE_REPEATED(UINT64, UInt64, uint64)
      KESTRIUM_HANDLE_REPEATED(SINT32, SInt32, int32)
      KESTRIUM_HANDLE_REPEATED(SINT64, SInt64, int64)
      KESTRIUM_HANDLE_REPEATED(FIXED32, Fixed32, uint32)
      KESTRIUM_HANDLE_REPEATED(FIXED64, Fixed64, uint64)
      KESTRIUM_HANDLE_REPEATED(SFIXED32, SFixed32, int32)
      KESTRIUM_HANDLE_REPEATED(SFIXED64, SFixed64, int64)
      KESTRIUM_HANDLE_REPEATED(FLOAT, Float, float)
      KESTRIUM_HANDLE_REPEATED(DOUBLE, Double, double)
      KESTRIUM_HANDLE_REPEATED(BOOL, Bool, bool)
      KESTRIUM_HANDLE_REPEATED(ENUM, Enum, enum)
#undef KESTRIUM_HANDLE_REPEATED
      case WFL::TYPE_STRING:
      case WFL::TYPE_BYTES:
        // Strings can exceed any fixed reserve, so the stream itself writes them and no space
        // check is made here.
        for (const std::string& s : *repeated_string_value) {
          target = stream->WriteString(static_cast<uint32_t>(number), s, target);
        }
        break;
      case WFL::TYPE_GROUP:
        for (const MessageLite& m : *repeated_message_value) {
          target = WFL::InternalWriteGroup(number, m, target, stream);
        }
        break;
      case WFL::TYPE_MESSAGE:
        for (const MessageLite& m : *repeated_message_value) {
          // The length prefix comes from the element's cached size, so the element is not measured
          // again. This keeps the work linear for deeply nested messages.
          target = WFL::InternalWriteMessage(number, m, m.GetCachedSize(),
                                             target, stream);
        }
        break;
    }
    return target;
  }
  // Cleared scalars still hold their old value, so without this test a removed field would
  // reappear in the output.
  if (is_cleared()) return target;
  switch (wire_type) {
// The value is read straight from the union member of the given name, which FindOrCreate() has
// checked against the record's type.
#define KESTRIUM_HANDLE_SINGULAR(UPPER, CAMEL, FIELD)                \
  case WFL::TYPE_##UPPER:                                            \
    target = stream->EnsureSpace(target);                            \
    return WFL::Write##CAMEL##ToArray(number, FIELD##_value, target);
    KESTRIUM_HANDLE_SINGULAR(INT32, Int32, int32)
    KESTRIUM_HANDLE_SINGULAR(INT64, Int64, int64)
    KESTRIUM_HANDLE_SINGULAR(UINT32, UInt32, uint32)
    KESTRIUM_HANDLE_SINGULAR(UINT64, UInt64, uint64)
    KESTRIUM_HANDLE_SINGULAR(SINT32, SInt32, int32)
    KESTRIUM_HANDLE_SINGULAR(SINT64, SInt64, int64)
    KESTRIUM_HANDLE_SINGULAR(FIXED32, Fixed32, uint32)
    KESTRIUM_HANDLE_SINGULAR(FIXED64, Fixed64, uint64)
    KESTRIUM_HANDLE_SINGULAR(SFIXED32, SFixed32, int32)
    KESTRIUM_HANDLE_SINGULAR(SFIXED64, SFixed64, int64)
    KESTRIUM_HANDLE_SINGULAR(FLOAT, Float, float)
    KESTRIUM_HANDLE_SINGULAR(DOUBLE, Double, double)
    KESTRIUM_HANDLE_SINGULAR(BOOL, Bool, bool)
    KESTRIUM_HANDLE_SINGULAR(ENUM, Enum, enum)
#undef KESTRIUM_HANDLE_SINGULAR
    case WFL::TYPE_STRING:
    case WFL::TYPE_BYTES:
      return stream->WriteString(static_cast<uint32_t>(number), *string_value,
                                 target);
    case WFL::TYPE_GROUP:
      return WFL::InternalWriteGroup(number, *message_value, target, stream);
    case WFL::TYPE_MESSAGE:
      return WFL::InternalWriteMessage(number, *message_value,
                                       message_value->GetCachedSize(), target,
                                       stream);
  }
  return target;
}

uint8_t*
ExtensionSet::Extension::InternalSerializeMessageSetItemWithCachedSizesToArray(
    int number, uint8_t* target, io::EpsCopyOutputStream* stream) const {
  // The format holds single messages and nothing else. Other fields are logged and written in the
  // ordinary way, which matches the size that MessageSetItemByteSize() returned for them.
  if (type != WFL::TYPE_MESSAGE || is_repeated) {
    KESTRIUM_LOG(ERROR) << "Invalid message set extension.";
    return InternalSerializeFieldWithCachedSizesToArray(number, target, stream);
  }
  if (is_cleared()) return target;
  // One check covers the group's start tag and the type id that follows. The type id is written
  // ahead of the message, so a parser knows the type before it meets the payload.
  target = stream->EnsureSpace(target);
  target = WFL::WriteTagToArray(WFL::kMessageSetItemNumber, WFL::kStartGroup,
                                target);
  target = WFL::WriteUInt32ToArray(WFL::kMessageSetTypeIdNumber,
                                   static_cast<uint32_t>(number), target);
  target = WFL::InternalWriteMessage(WFL::kMessageSetMessageNumber,
                                     *message_value,
                                     message_value->GetCachedSize(), target,
                                     stream);
  // Writing the message may have used up the reserve, so space is checked again before the end
  // tag.
  target = stream->EnsureSpace(target);
  return WFL::WriteTagToArray(WFL::kMessageSetItemNumber, WFL::kEndGroup,
                              target);
}

// ============================================================================
// Queries
// ============================================================================

bool ExtensionSet::Has(int number) const {
  // A record alone is not enough, as a cleared field or an emptied container stays in the set.
  const Extension* ext = FindOrNull(number);
  return ext != nullptr && ext->IsPresent();
}

bool ExtensionSet::HasLazy(int number) const {
  const Extension* ext = FindOrNull(number);
  return ext != nullptr && ext->is_lazy() && !ext->is_cleared();
}

// Returns 0 for a missing number and also for a singular field, whose union must not be read as a
// container.
int ExtensionSet::ExtensionSize(int number) const {
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr || !ext->is_repeated) return 0;
  return VisitRepeated(*ext, [](auto* field) { return field->size(); });
}

// Answers for cleared records too, because they keep their type. A number without a record is
// fatal.
FieldType ExtensionSet::ExtensionType(int number) const {
  const Extension* ext = FindOrNull(number);
  KESTRIUM_CHECK(ext != nullptr)
      << "Don't lookup extension types if they aren't present.";
  return ext->type;
}

int ExtensionSet::NumExtensions() const {
  int count = 0;
  ForEach([&count](int, const Extension& ext) {
    if (ext.IsPresent()) ++count;
  });
  return count;
}

// Unlike Erase(), this keeps the record and its storage, so setting the extension again can reuse
// them. An unknown number is ignored.
void ExtensionSet::ClearExtension(int number) {
  Extension* ext = FindOrNull(number);
  if (ext != nullptr) ext->Clear();
}

// The records stay, so the storage does not shrink and Size() is unchanged, while NumExtensions()
// becomes 0.
void ExtensionSet::Clear() {
  ForEach([](int, Extension& ext) { ext.Clear(); });
}

// ============================================================================
// Scalar accessors
// ============================================================================

#define KESTRIUM_PRIMITIVE_ACCESSORS(UPPER, TYPE, CAMEL, FIELD)                \
  TYPE ExtensionSet::Get##CAMEL(int number, TYPE default_value) const {        \
    const Extension* ext = FindOrNull(number);                                 \
    if (ext == nullptr || ext->is_cleared()) return default_value;             \
    KESTRIUM_DCHECK(!ext->is_repeated &&                                       \
                    ext->cpp_type() == WFL::CPPTYPE_##UPPER);                  \
    return ext->FIELD##_value;                                                 \
  }                                                                            \
  void ExtensionSet::Set##CAMEL(int number, FieldType type, TYPE value,        \
                                const FieldDescriptor* descriptor) {           \
    KESTRIUM_DCHECK(CppTypeOf(type) == WFL::CPPTYPE_##UPPER);                  \
    FindOrCreate(number, type, false, false, descriptor, nullptr)              \
        ->FIELD##_value = value;                                               \
  }                                                                            \
  TYPE ExtensionSet::GetRepeated##CAMEL(int number, int index) const {         \
    const Extension& ext = GetRepeated(number);                                \
    KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_##UPPER);                   \
    return ext.repeated_##FIELD##_value->Get(index);                           \
  }                                                                            \
  void ExtensionSet::SetRepeated##CAMEL(int number, int index, TYPE value) {   \
    Extension& ext = MutableRepeated(number);                                  \
    KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_##UPPER);                   \
    ext.repeated_##FIELD##_value->Set(index, value);                           \
  }                                                                            \
  void ExtensionSet::Add##CAMEL(int number, FieldType type, bool packed,       \
                                TYPE value,                                    \
                                const FieldDescriptor* descriptor) {           \
    KESTRIUM_DCHECK(CppTypeOf(type) == WFL::CPPTYPE_##UPPER);                  \
    FindOrCreate(number, type, true, packed, descriptor,                       \
                 &CreateOnArena<RepeatedField<TYPE>>)                          \
        ->repeated_##FIELD##_value->Add(value);                                \
  }

// Each line below defines five accessors for one C++ type. The getter falls back to the default
// for missing or cleared records. The setters and adders go through FindOrCreate(), which marks
// the record present before the value is stored. Scalars need no creator because they live in the
// record; adders pass one that builds the container on first use. The indexed pair requires an
// existing record and dies without one.
KESTRIUM_PRIMITIVE_ACCESSORS(INT32, int32_t, Int32, int32)
KESTRIUM_PRIMITIVE_ACCESSORS(INT64, int64_t, Int64, int64)
KESTRIUM_PRIMITIVE_ACCESSORS(UINT32, uint32_t, UInt32, uint32)
KESTRIUM_PRIMITIVE_ACCESSORS(UINT64, uint64_t, UInt64, uint64)
KESTRIUM_PRIMITIVE_ACCESSORS(FLOAT, float, Float, float)
KESTRIUM_PRIMITIVE_ACCESSORS(DOUBLE, double, Double, double)
KESTRIUM_PRIMITIVE_ACCESSORS(BOOL, bool, Bool, bool)
KESTRIUM_PRIMITIVE_ACCESSORS(ENUM, int, Enum, enum)

#undef KESTRIUM_PRIMITIVE_ACCESSORS

// ============================================================================
// String accessors
// ============================================================================

const std::string& ExtensionSet::GetString(
    int number, const std::string& default_value) const {
  // The result is a reference, either to the stored string or to the caller's default, so the
  // default must outlive its use.
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr || ext->is_cleared()) return default_value;
  KESTRIUM_DCHECK(!ext->is_repeated &&
                  ext->cpp_type() == WFL::CPPTYPE_STRING);
  return *ext->string_value;
}

void ExtensionSet::SetString(int number, FieldType type, std::string value,
                             const FieldDescriptor* descriptor) {
  *MutableString(number, type, descriptor) = std::move(value);
}

// Creates an empty string on first use. After ClearExtension() the same string object comes back,
// already emptied, and the field counts as present even if the caller writes nothing to it.
std::string* ExtensionSet::MutableString(int number, FieldType type,
                                         const FieldDescriptor* descriptor) {
  KESTRIUM_DCHECK(CppTypeOf(type) == WFL::CPPTYPE_STRING);
  return FindOrCreate(number, type, false, false, descriptor,
                      &CreateOnArena<std::string>)
      ->string_value;
}

const std::string& ExtensionSet::GetRepeatedString(int number,
                                                   int index) const {
  const Extension& ext = GetRepeated(number);
  KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_STRING);
  return ext.repeated_string_value->Get(index);
}

void ExtensionSet::SetRepeatedString(int number, int index,
                                     std::string value) {
  *MutableRepeatedString(number, index) = std::move(value);
}

std::string* ExtensionSet::MutableRepeatedString(int number, int index) {
  Extension& ext = MutableRepeated(number);
  KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_STRING);
  return ext.repeated_string_value->Mutable(index);
}

void ExtensionSet::AddString(int number, FieldType type, std::string value,
                             const FieldDescriptor* descriptor) {
  *AddString(number, type, descriptor) = std::move(value);
}

// Appends an empty string and returns it for filling. Packed is passed as false, since
// length-delimited values cannot be packed.
std::string* ExtensionSet::AddString(int number, FieldType type,
                                     const FieldDescriptor* descriptor) {
  KESTRIUM_DCHECK(CppTypeOf(type) == WFL::CPPTYPE_STRING);
  return FindOrCreate(number, type, true, false, descriptor,
                      &CreateOnArena<RepeatedPtrField<std::string>>)
      ->repeated_string_value->Add();
}

const RepeatedPtrField<std::string>& RepeatedStringTypeTraits::EmptyField() {
  // A function-local static is initialised once even with several threads. Keeping a pointer and
  // deleting it through the shutdown hook avoids a static destructor running in an unknown order.
  static const RepeatedPtrField<std::string>* const empty =
      OnShutdownDelete(new RepeatedPtrField<std::string>());
  return *empty;
}

// ============================================================================
// Message accessors
// ============================================================================

const MessageLite& ExtensionSet::GetMessage(
    int number, const MessageLite& default_value) const {
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr) return default_value;
  KESTRIUM_DCHECK(!ext->is_repeated &&
                  ext->cpp_type() == WFL::CPPTYPE_MESSAGE);
  // A cleared message is empty, so it reads like the default.
  return *ext->message_value;
}

// Returns the stored message, made from the prototype on first use. A previously cleared message
// is reused and is already empty. The set keeps ownership.
MessageLite* ExtensionSet::MutableMessage(int number, FieldType type,
                                          const MessageLite& prototype,
                                          const FieldDescriptor* descriptor) {
  // No creator can be passed, as the concrete class is known to the prototype alone. The null
  // pointer of a new record is what tells the next step to create the message.
  Extension* ext = FindOrCreate(number, type, false, false, descriptor, nullptr);
  if (ext->message_value == nullptr) {
    ext->message_value = prototype.New(arena_);
  }
  return ext->message_value;
}

// Takes ownership of message, whichever arena it comes from. A null message clears the extension
// instead of storing a null pointer, which readers such as GetMessage() would dereference.
void ExtensionSet::SetAllocatedMessage(int number, FieldType type,
                                       const FieldDescriptor* descriptor,
                                       MessageLite* message) {
  if (message == nullptr) {
    ClearExtension(number);
    return;
  }
  Extension* ext = FindOrCreate(number, type, false, false, descriptor, nullptr);
  // Setting the message already held must stop here, before the delete below would destroy it.
  if (ext->message_value == message) return;
  // Off an arena the old message is owned by this set. The delete also covers a cleared record,
  // which still holds its message, and does nothing for a new one.
  if (arena_ == nullptr) delete ext->message_value;
  Arena* message_arena = message->GetArena();
  // Three cases follow. With equal arenas, or neither side on one, the pointer is simply stored. A
  // heap message entering an arena set is handed to the arena, which deletes it later. A message
  // from a different arena cannot change owner, so a copy is stored and the original stays with
  // its arena.
  if (message_arena == arena_) {
    ext->message_value = message;
  } else if (message_arena == nullptr) {
    arena_->Own(message);
    ext->message_value = message;
  } else {
    MessageLite* copy = message->New(arena_);
    copy->CheckTypeAndMergeFrom(*message);
    ext->message_value = copy;
  }
}

// Stores the pointer without comparing arenas. The caller must make sure that the message lives at
// least as long as this set, and that off an arena it is a heap object, because the set will
// delete it.
void ExtensionSet::UnsafeArenaSetAllocatedMessage(
    int number, FieldType type, const FieldDescriptor* descriptor,
    MessageLite* message) {
  if (message == nullptr) {
    ClearExtension(number);
    return;
  }
  Extension* ext = FindOrCreate(number, type, false, false, descriptor, nullptr);
  if (ext->message_value == message) return;
  if (arena_ == nullptr) delete ext->message_value;
  ext->message_value = message;
}

// Hands the caller a heap message to delete, or nullptr if the extension is absent. The record is
// gone afterwards.
MessageLite* ExtensionSet::ReleaseMessage(int number,
                                          const MessageLite& prototype) {
  MessageLite* message = UnsafeArenaReleaseMessage(number, prototype);
  // A message on the arena cannot be given away, since it dies with the arena. The caller gets a
  // heap copy, and the original stays behind until the arena is destroyed.
  if (message != nullptr && arena_ != nullptr) {
    MessageLite* copy = message->New(nullptr);
    copy->CheckTypeAndMergeFrom(*message);
    message = copy;
  }
  return message;
}

// Gives out the stored pointer without a copy. With an arena the message still belongs to that
// arena and the caller must not delete it; without one the caller owns it.
MessageLite* ExtensionSet::UnsafeArenaReleaseMessage(
    int number, const MessageLite& /*prototype*/) {
  Extension* ext = FindOrNull(number);
  if (ext == nullptr) return nullptr;
  KESTRIUM_DCHECK(!ext->is_repeated &&
                  ext->cpp_type() == WFL::CPPTYPE_MESSAGE);
  MessageLite* message = ext->message_value;
  if (ext->is_cleared()) {
    // Absent: the kept storage is dropped, nothing is handed out.
    if (arena_ == nullptr) delete message;
    message = nullptr;
  }
  // Erase() does not free the value, so the message just taken out survives the removal of its
  // record.
  Erase(number);
  return message;
}

const MessageLite& ExtensionSet::GetRepeatedMessage(int number,
                                                    int index) const {
  const Extension& ext = GetRepeated(number);
  KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_MESSAGE);
  return ext.repeated_message_value->Get(index);
}

MessageLite* ExtensionSet::MutableRepeatedMessage(int number, int index) {
  Extension& ext = MutableRepeated(number);
  KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_MESSAGE);
  return ext.repeated_message_value->Mutable(index);
}

// Appends an empty message and returns it; the container owns it.
MessageLite* ExtensionSet::AddMessage(int number, FieldType type,
                                      const MessageLite& prototype,
                                      const FieldDescriptor* descriptor) {
  Extension* ext =
      FindOrCreate(number, type, true, false, descriptor,
                   &CreateOnArena<RepeatedPtrField<MessageLite>>);
  // The container is typed as MessageLite, which is abstract, so the new element is built from the
  // prototype's class data. The name is fully qualified because this member function would
  // otherwise hide the free function.
  return ::orvane::kestrium::internal::AddMessage(
      &ext->repeated_message_value->InternalBase(), prototype.GetClassData());
}

// ============================================================================
// Repeated accessors
// ============================================================================

void ExtensionSet::RemoveLast(int number) {
  // The number must have a record, and the container must not be empty: the element count is not
  // checked here.
  VisitRepeated(MutableRepeated(number), [](auto* field) { field->RemoveLast(); });
}

MessageLite* ExtensionSet::ReleaseLast(int number) {
  Extension& ext = MutableRepeated(number);
  KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_MESSAGE);
  return ext.repeated_message_value->ReleaseLast();
}

MessageLite* ExtensionSet::UnsafeArenaReleaseLast(int number) {
  Extension& ext = MutableRepeated(number);
  KESTRIUM_DCHECK(ext.cpp_type() == WFL::CPPTYPE_MESSAGE);
  return ext.repeated_message_value->UnsafeArenaReleaseLast();
}

void ExtensionSet::SwapElements(int number, int index1, int index2) {
  VisitRepeated(MutableRepeated(number), [index1, index2](auto* field) {
    field->SwapElements(index1, index2);
  });
}

// Returns the container as an untyped pointer for callers that know the element type. It is
// created on first use, and the caller must cast to the type RepeatedCreator() chose, for example
// RepeatedField<int32_t> for an enum.
void* ExtensionSet::MutableRawRepeatedField(int number, FieldType type,
                                            bool packed,
                                            const FieldDescriptor* descriptor) {
  return FindOrCreate(number, type, true, packed, descriptor,
                      RepeatedCreator(type))
      ->raw_value;
}

// This overload is told no type, so it cannot create a container; a missing number is fatal.
void* ExtensionSet::MutableRawRepeatedField(int number) {
  Extension* ext = FindOrNull(number);
  KESTRIUM_CHECK(ext != nullptr) << "Extension not found.";
  KESTRIUM_DCHECK(ext->is_repeated);
  return ext->raw_value;
}

const void* ExtensionSet::GetRawRepeatedField(int number,
                                              const void* default_value) const {
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr) return default_value;
  KESTRIUM_DCHECK(ext->is_repeated);
  return ext->raw_value;
}

// ============================================================================
// Merging and swapping
// ============================================================================

void ExtensionSet::MergeFrom(const MessageLite* extendee,
                             const ExtensionSet& other) {
  // The loop reads other while writing to this set, so the two must be different objects.
  KESTRIUM_DCHECK(&other != this);
  if (other.IsEmpty()) return;
  if (flat_size_ == 0 && !other.is_large()) {
    // Into an empty set: one allocation for all of them, and every insert
    // appends.
    InternalReserveSmallCapacityFromEmpty(static_cast<size_t>(other.flat_size_));
  } else {
    // Counts just the numbers that need a new slot. Adding the two sizes would count shared
    // numbers twice: two sets holding the same 10 numbers need 10 slots, not 20, and the larger
    // figure could push a small set into map form for nothing.
    size_t new_numbers = 0;
    other.ForEach([this, &new_numbers](int number, const Extension& ext) {
      if (ext.IsPresent() && FindOrNull(number) == nullptr) ++new_numbers;
    });
    GrowCapacity(Size() + new_numbers);
  }
  // Existing values follow the usual merge rules: repeated elements are appended, scalars and
  // strings replaced, messages merged field by field.
  other.ForEach([this, extendee, &other](int number, const Extension& ext) {
    InternalExtensionMergeFrom(extendee, number, ext, other.arena_);
  });
}

void ExtensionSet::InternalExtensionMergeFrom(const MessageLite* /*extendee*/,
                                              int number,
                                              const Extension& other,
                                              Arena* /*other_arena*/) {
  // Skipping absent records keeps a cleared field in the source from overwriting or creating one
  // here. It also means that the string or message pointer read below belongs to a field that is
  // set.
  if (!other.IsPresent()) return;
  if (other.is_repeated) {
    Extension* ext = FindOrCreate(number, other.type, true, other.is_packed,
                                  other.descriptor, RepeatedCreator(other.type));
    VisitRepeated(*ext, [&other](auto* to) {
      using Field = std::remove_pointer_t<decltype(to)>;
      // The cast from the raw pointer is valid because FindOrCreate() has checked, or just set,
      // that both records have the same C++ type.
      to->MergeFrom(*static_cast<const Field*>(other.raw_value));
    });
    return;
  }
  switch (other.cpp_type()) {
// Goes through the public setter, so the copy gets the source's type and descriptor if the number
// is new here.
#define KESTRIUM_HANDLE_MERGE(UPPER, CAMEL, FIELD)                    \
  case WFL::CPPTYPE_##UPPER:                                          \
    Set##CAMEL(number, other.type, other.FIELD##_value, other.descriptor); \
    break;
    KESTRIUM_HANDLE_MERGE(INT32, Int32, int32)
    KESTRIUM_HANDLE_MERGE(INT64, Int64, int64)
    KESTRIUM_HANDLE_MERGE(UINT32, UInt32, uint32)
    KESTRIUM_HANDLE_MERGE(UINT64, UInt64, uint64)
    KESTRIUM_HANDLE_MERGE(FLOAT, Float, float)
    KESTRIUM_HANDLE_MERGE(DOUBLE, Double, double)
    KESTRIUM_HANDLE_MERGE(BOOL, Bool, bool)
    KESTRIUM_HANDLE_MERGE(ENUM, Enum, enum)
#undef KESTRIUM_HANDLE_MERGE
    case WFL::CPPTYPE_STRING:
      *MutableString(number, other.type, other.descriptor) =
          *other.string_value;
      break;
    case WFL::CPPTYPE_MESSAGE: {
      Extension* ext = FindOrCreate(number, other.type, false, false,
                                    other.descriptor, nullptr);
      if (ext->message_value == nullptr) {
        // New() makes an empty message of the source's own class on this set's arena. Both sets
        // then own separate messages, and neither depends on the other's lifetime.
        ext->message_value = other.message_value->New(arena_);
      }
      ext->message_value->CheckTypeAndMergeFrom(*other.message_value);
      break;
    }
  }
}

// With a shared arena the contents change hands by swapping pointers. Otherwise they are copied
// through a temporary set without an arena, which frees its copies on return. Pointers to values
// obtained earlier then no longer follow their values.
void ExtensionSet::Swap(const MessageLite* extendee, ExtensionSet* other) {
  if (this == other) return;
  if (arena_ == other->arena_) {
    InternalSwap(other);
    return;
  }
  // Each side keeps its values on its own arena: exchange copies.
  ExtensionSet tmp;
  tmp.MergeFrom(extendee, *other);
  // Each side is cleared before it receives the other's values, because MergeFrom() would
  // otherwise append to repeated fields and mix messages.
  other->Clear();
  other->MergeFrom(extendee, *this);
  Clear();
  MergeFrom(extendee, tmp);
}

// Exchanges storage but not the arena pointer, so both sets must be on the same arena, or both on
// none. The union, size and capacity must move together, since the size tells which union member
// is live.
void ExtensionSet::InternalSwap(ExtensionSet* other) {
  using std::swap;
  swap(flat_capacity_, other->flat_capacity_);
  swap(flat_size_, other->flat_size_);
  swap(map_, other->map_);
}

// Exchanges a single extension. On a shared arena the records themselves are swapped; across
// arenas a value has to be copied to the receiving side.
void ExtensionSet::SwapExtension(const MessageLite* extendee,
                                 ExtensionSet* other, int number) {
  if (this == other) return;
  if (arena_ == other->arena_) {
    UnsafeShallowSwapExtension(other, number);
    return;
  }
  Extension* this_ext = FindOrNull(number);
  Extension* other_ext = other->FindOrNull(number);
  if (this_ext == nullptr && other_ext == nullptr) return;
  // Moves the extension of `from` into `to` as a copy on `to`'s arena and
  // drops it from `from`.
  auto move_copy = [extendee, number](ExtensionSet* from, Extension* from_ext,
                                      ExtensionSet* to) {
    // The copy is made first, while the source value still exists. Erase() does not free, so off
    // an arena the value is freed explicitly before its record goes.
    to->InternalExtensionMergeFrom(extendee, number, *from_ext, from->arena_);
    if (from->arena_ == nullptr) from_ext->Free();
    from->Erase(number);
  };
  if (this_ext == nullptr) {
    move_copy(other, other_ext, this);
  } else if (other_ext == nullptr) {
    move_copy(this, this_ext, other);
  } else {
    ExtensionSet tmp;
    move_copy(other, other_ext, &tmp);
    move_copy(this, FindOrNull(number), other);
    move_copy(&tmp, tmp.FindOrNull(number), this);
  }
}

// Swaps the records bytewise, leaving strings, messages and containers where they are. Both sets
// must therefore share an arena, or the values would end up with the wrong owner.
void ExtensionSet::UnsafeShallowSwapExtension(ExtensionSet* other,
                                              int number) {
  if (this == other) return;
  KESTRIUM_DCHECK(arena_ == other->arena_);
  Extension* this_ext = FindOrNull(number);
  Extension* other_ext = other->FindOrNull(number);
  if (this_ext == nullptr && other_ext == nullptr) return;
  if (this_ext != nullptr && other_ext != nullptr) {
    std::swap(*this_ext, *other_ext);
  } else if (this_ext == nullptr) {
    // The record is copied to a local first, because Erase() overwrites its slot or destroys its
    // map node. Ownership travels with this copy, so nothing is freed or duplicated.
    const Extension moved = *other_ext;
    other->Erase(number);
    *Insert(number).first = moved;
  } else {
    const Extension moved = *this_ext;
    Erase(number);
    *other->Insert(number).first = moved;
  }
}

// Written as plain loops rather than with ForEach(), which cannot stop early: the first incomplete
// message settles the answer.
bool ExtensionSet::IsInitialized(const MessageLite* /*extendee*/) const {
  if (is_large()) {
    for (const auto& kv : *map_.large) {
      if (!kv.second.IsInitialized()) return false;
    }
    return true;
  }
  for (const KeyValue *it = map_.flat, *end = it + flat_size_; it != end;
       ++it) {
    if (!it->second.IsInitialized()) return false;
  }
  return true;
}

size_t ExtensionSet::SpaceUsedExcludingSelfLong() const {
  // The array is counted by capacity, unused slots included, as they are allocated too. For the
  // map this is an estimate from the record count that leaves out the tree's own overhead.
  size_t total = is_large() ? map_.large->size() * sizeof(KeyValue)
                            : flat_capacity_ * sizeof(KeyValue);
  ForEach([&total](int, const Extension& ext) {
    total += ext.SpaceUsedExcludingSelfLong();
  });
  return total;
}

// ============================================================================
// Parsing
// ============================================================================

namespace {

// Lite parses know the extensions registered by generated code.
struct RegistryFinder {
  const MessageLite* extendee;
  bool operator()(int number, ExtensionInfo* info) const {
    const ExtensionInfo* registered = FindRegisteredExtension(extendee, number);
    if (registered == nullptr) return false;
    *info = *registered;
    return true;
  }
};

}  // namespace

// Resolves the field number through the generated registry, using the extendee as the other half
// of the key.
const char* ExtensionSet::ParseField(uint64_t tag, const char* ptr,
                                     const MessageLite* extendee,
                                     InternalMetadata* metadata,
                                     ParseContext* ctx) {
  RegistryFinder find{extendee};
  return ParseFieldImpl<std::string>(tag, ptr, extendee, metadata, ctx, find);
}

// For callers that have already resolved the extension, so no registry lookup takes place here.
const char* ExtensionSet::ParseFieldWithExtensionInfo(
    int number, bool was_packed, const ExtensionInfo& info,
    InternalMetadata* metadata, const char* ptr, ParseContext* ctx) {
  return ParseFieldWithExtensionInfoImpl<std::string>(number, was_packed, info,
                                                      metadata, ptr, ctx);
}

const char* ExtensionSet::ParseMessageSetItem(const char* ptr,
                                              const MessageLite* extendee,
                                              InternalMetadata* metadata,
                                              ParseContext* ctx) {
  RegistryFinder find{extendee};
  return ParseMessageSetItemImpl<std::string>(ptr, extendee, metadata, ctx,
                                              find);
}

const char* ExtensionSet::ParseMessageSet(const char* ptr,
                                          const MessageLite* extendee,
                                          InternalMetadata* metadata,
                                          ParseContext* ctx) {
  RegistryFinder find{extendee};
  return ParseMessageSetImpl<std::string>(ptr, extendee, metadata, ctx, find);
}

// ============================================================================
// Serialization
// ============================================================================

uint8_t* ExtensionSet::_InternalSerializeImpl(
    const MessageLite* extendee, int start_field_number, int end_field_number,
    uint8_t* target, io::EpsCopyOutputStream* stream) const {
  if (KESTRIUM_PREDICT_FALSE(is_large())) {
    return _InternalSerializeImplLarge(extendee, start_field_number,
                                       end_field_number, target, stream);
  }
  const KeyValue* begin = map_.flat;
  const KeyValue* end = begin + flat_size_;
  // Jumps to the first number in the range. If there is none, the result is the end or a number
  // past the range, and the loop does not run.
  const KeyValue* it = std::lower_bound(
      begin, end, start_field_number,
      [](const KeyValue& kv, int number) { return kv.first < number; });
  for (; it != end && it->first < end_field_number; ++it) {
    target = it->second.InternalSerializeFieldWithCachedSizesToArray(
        it->first, target, stream);
  }
  return target;
}

// The same half-open range over the btree, whose own lower_bound does the search. Split off so
// that the common flat case stays small.
uint8_t* ExtensionSet::_InternalSerializeImplLarge(
    const MessageLite* /*extendee*/, int start_field_number,
    int end_field_number, uint8_t* target,
    io::EpsCopyOutputStream* stream) const {
  const LargeMap& large = *map_.large;
  for (auto it = large.lower_bound(start_field_number);
       it != large.end() && it->first < end_field_number; ++it) {
    target = it->second.InternalSerializeFieldWithCachedSizesToArray(
        it->first, target, stream);
  }
  return target;
}

// Writes everything without a range test, in ascending order of number, because ForEach() visits
// records that way.
uint8_t* ExtensionSet::_InternalSerializeAllImpl(
    const MessageLite* /*extendee*/, uint8_t* target,
    io::EpsCopyOutputStream* stream) const {
  ForEach([&target, stream](int number, const Extension& ext) {
    target = ext.InternalSerializeFieldWithCachedSizesToArray(number, target,
                                                              stream);
  });
  return target;
}

// Uses the item format for each record. The sizes must have been computed with
// MessageSetByteSizeImpl() beforehand, so that the nested messages hold current cached sizes.
uint8_t* ExtensionSet::InternalSerializeMessageSetWithCachedSizesToArray(
    const MessageLite* /*extendee*/, uint8_t* target,
    io::EpsCopyOutputStream* stream) const {
  ForEach([&target, stream](int number, const Extension& ext) {
    target = ext.InternalSerializeMessageSetItemWithCachedSizesToArray(
        number, target, stream);
  });
  return target;
}

// More than a query: it refreshes the cached sizes that the serializers above read, so it has to
// run after the last change and before writing.
size_t ExtensionSet::ByteSizeImpl() const {
  size_t total = 0;
  ForEach([&total](int number, const Extension& ext) {
    total += ext.ByteSize(number);
  });
  return total;
}

// The counterpart for the message set format. Its total differs from ByteSizeImpl(), so the size
// pass and the writer must be of the same kind.
size_t ExtensionSet::MessageSetByteSizeImpl() const {
  size_t total = 0;
  ForEach([&total](int number, const Extension& ext) {
    total += ext.MessageSetItemByteSize(number);
  });
  return total;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
