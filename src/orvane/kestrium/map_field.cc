// MapFieldBase: the two views of a map field and their synchronisation, and
// the typed access to map contents.

#include "orvane/kestrium/map_field.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Keeps a map field's two views, a hash map and a repeated field of entry messages, in step, and
// gives typed access to the map for code that knows the field only through descriptors. A tagged
// word holds the entry prototype until a payload is needed; the payload then carries the repeated
// mirror, a mutex and a state naming the stale view. Operations on one view first rebuild it if
// the other was changed, then mark the other stale. Rebuilding goes through reflection, copying
// keys and values between raw node storage and entry fields. Callers of the NoSync operations must
// have made the map current beforehand.
void ReportMapTypeMismatch(const char* method,
                           FieldDescriptor::CppType expected,
                           FieldDescriptor::CppType actual) {
  KESTRIUM_LOG(FATAL) << "Kestrium map usage error:\n"
                      << method << " type does not match\n"
                      << "  Expected : "
                      << FieldDescriptor::CppTypeName(expected) << "\n"
                      << "  Actual   : "
                      << FieldDescriptor::CppTypeName(actual);
  // Calling abort makes it plain that control does not come back, which the comparison operators
  // below rely on: they go on to read one union member from both keys.
  std::abort();  // not reached
}

}  // namespace internal

// ============================================================================
// MapKey and value references
// ============================================================================

FieldDescriptor::CppType MapKey::type() const {
  // Zero marks a key that was never given a value. The CppType values start at 1, so zero cannot
  // be confused with a real type.
  if (type_ == 0) {
    KESTRIUM_LOG(FATAL) << "MapKey::type MapKey is not initialized. "
                        << "Call set methods to initialize MapKey.";
  }
  return static_cast<FieldDescriptor::CppType>(type_);
}

// Copies the scalar storage whole, whichever member is in use, and handles the string separately
// because it lives outside `val_`. After the copy, a non-string key has an empty string, so text
// from an earlier use does not linger.
void MapKey::CopyFrom(const MapKey& other) {
  if (this == &other) return;
  type_ = other.type_;
  val_ = other.val_;
  if (type_ == FieldDescriptor::CPPTYPE_STRING) {
    string_value_ = other.string_value_;
  } else {
    string_value_.clear();
  }
}

// Orders two keys of the same type; keys of different types end the program instead of being
// ranked. Strings compare bytewise through std::string, so "10" sorts before "9", while the
// integer keys 9 and 10 sort numerically.
bool MapKey::operator<(const MapKey& other) const {
  if (type() != other.type()) {
    internal::ReportMapTypeMismatch("MapKey::operator<", type(), other.type());
  }
  switch (type()) {
    case FieldDescriptor::CPPTYPE_INT64:
      return val_.int64_value < other.val_.int64_value;
    case FieldDescriptor::CPPTYPE_UINT64:
      return val_.uint64_value < other.val_.uint64_value;
    case FieldDescriptor::CPPTYPE_INT32:
      return val_.int32_value < other.val_.int32_value;
    case FieldDescriptor::CPPTYPE_UINT32:
      return val_.uint32_value < other.val_.uint32_value;
    case FieldDescriptor::CPPTYPE_BOOL:
      return val_.bool_value < other.val_.bool_value;
    case FieldDescriptor::CPPTYPE_STRING:
      return string_value_ < other.string_value_;
    // Reached for types that cannot be map keys, such as float or message; two such keys are then
    // neither less than nor equal to one another.
    default:
      return false;
  }
}

// Has the same precondition as the ordering: both keys must be set and have one type. An int32 key
// 1 and an int64 key 1 are a usage error here, not merely unequal.
bool MapKey::operator==(const MapKey& other) const {
  if (type() != other.type()) {
    internal::ReportMapTypeMismatch("MapKey::operator==", type(),
                                    other.type());
  }
  switch (type()) {
    case FieldDescriptor::CPPTYPE_INT64:
      return val_.int64_value == other.val_.int64_value;
    case FieldDescriptor::CPPTYPE_UINT64:
      return val_.uint64_value == other.val_.uint64_value;
    case FieldDescriptor::CPPTYPE_INT32:
      return val_.int32_value == other.val_.int32_value;
    case FieldDescriptor::CPPTYPE_UINT32:
      return val_.uint32_value == other.val_.uint32_value;
    case FieldDescriptor::CPPTYPE_BOOL:
      return val_.bool_value == other.val_.bool_value;
    case FieldDescriptor::CPPTYPE_STRING:
      return string_value_ == other.string_value_;
    default:
      return false;
  }
}

FieldDescriptor::CppType MapValueConstRef::type() const {
  // A reference needs both a type and storage to point at. An iterator at the end has a type but
  // null data, so asking its value for a type fails here.
  if (type_ == 0 || data_ == nullptr) {
    KESTRIUM_LOG(FATAL)
        << "MapValueConstRef::type MapValueConstRef is not initialized.";
  }
  return static_cast<FieldDescriptor::CppType>(type_);
}

const Message& MapValueConstRef::GetMessageValue() const {
  // A message value is the object in the node itself.
  return *static_cast<const Message*>(static_cast<const MessageLite*>(Get(
      "MapValueConstRef::GetMessageValue", FieldDescriptor::CPPTYPE_MESSAGE)));
}

// Returns the message inside the map node, so changes to it alter the map directly and do not pass
// through the field. The field's mirror must therefore be marked stale by whoever hands out the
// reference.
Message* MapValueRef::MutableMessageValue() const {
  return static_cast<Message*>(static_cast<MessageLite*>(Mutable(
      "MapValueRef::MutableMessageValue", FieldDescriptor::CPPTYPE_MESSAGE)));
}

namespace internal {

// ============================================================================
// Nodes and entry messages
// ============================================================================

namespace {

// The key and the value field of an entry type: declared in this order by
// every map field.
const FieldDescriptor* EntryKey(const Descriptor* entry) {
  // Tries the first declared field and confirms it by its number, which avoids the descriptor
  // lookup in the usual case. Both this and the value lookup below assume an entry type with at
  // least two fields.
  const FieldDescriptor* f = entry->field(0);
  return f->number() == 1 ? f : entry->map_key();
}
const FieldDescriptor* EntryValue(const Descriptor* entry) {
  const FieldDescriptor* f = entry->field(1);
  return f->number() == 2 ? f : entry->map_value();
}

// What the untyped code needs of a map's entry type.
struct EntryInfo {
  // Delegates so that GetMetadata runs once and both the descriptor and the reflection come from
  // that single result.
  explicit EntryInfo(const Message* prototype)
      : EntryInfo(prototype, prototype->GetMetadata()) {}
  EntryInfo(const Message* prototype, Metadata metadata)
      : prototype(prototype),
        reflection(metadata.reflection),
        key(EntryKey(metadata.descriptor)),
        value(EntryValue(metadata.descriptor)) {}

  // The default instance of the value type, for message values.
  const Message* ValuePrototype() const {
    // Null for non-message values, which is what NewNode is given in that case. The callers can
    // pass the result on without checking the value type themselves.
    if (value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
    return &reflection->GetMessage(*prototype, value);
  }

  const Message* prototype;
  const Reflection* reflection;
  const FieldDescriptor* key;
  const FieldDescriptor* value;
};

// Goes from void to MessageLite and only then down to Message, because the storage is treated as a
// MessageLite object. A direct cast from void would skip any pointer adjustment between the two
// classes.
const Message* AsMessage(const void* p) {
  return static_cast<const Message*>(static_cast<const MessageLite*>(p));
}
Message* AsMessage(void* p) {
  return static_cast<Message*>(static_cast<MessageLite*>(p));
}

// Copies the bytes rather than dereferencing a cast pointer, so neither alignment nor the declared
// type of the storage matters. `T` must be trivially copyable and exactly as wide as the stored
// key or value.
template <typename T>
T LoadAs(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
template <typename T>
void StoreAs(void* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

// Sets field `f` of `entry` from the node storage at `p` (key or value).
void NodeToEntryField(const void* p, const Reflection* r,
                      const FieldDescriptor* f, Message* entry) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(entry, f, LoadAs<int32_t>(p));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(entry, f, LoadAs<int64_t>(p));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(entry, f, LoadAs<uint32_t>(p));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(entry, f, LoadAs<uint64_t>(p));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(entry, f, LoadAs<float>(p));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(entry, f, LoadAs<double>(p));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(entry, f, *static_cast<const bool*>(p));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums sit in nodes as 32-bit integers and are set by number, so no enum value descriptor
      // has to be looked up.
      r->SetEnumValue(entry, f, LoadAs<int32_t>(p));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(entry, f, *static_cast<const std::string*>(p));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The entry gets its own copy of the message. Later edits to the entry do not reach the
      // node, and the reverse, which is why the two views need a state to track them.
      r->MutableMessage(entry, f)->CopyFrom(*AsMessage(p));
      break;
  }
}

// Stores field `f` of `entry` into the node storage at `p`, which holds a
// default key or value of the field's type.
void EntryFieldToNode(const Message& entry, const Reflection* r,
                      const FieldDescriptor* f, void* p) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      StoreAs(p, r->GetInt32(entry, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      StoreAs(p, r->GetInt64(entry, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      StoreAs(p, r->GetUInt32(entry, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      StoreAs(p, r->GetUInt64(entry, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      StoreAs(p, r->GetFloat(entry, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      StoreAs(p, r->GetDouble(entry, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      *static_cast<bool*>(p) = r->GetBool(entry, f);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The cast fixes the width of the store at four bytes, matching the int32_t read in
      // NodeToEntryField.
      StoreAs(p, static_cast<int32_t>(r->GetEnumValue(entry, f)));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      *static_cast<std::string*>(p) = r->GetString(entry, f);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // An entry without a value message leaves the node's message as it was created, which is
      // already the default, so there is nothing to copy.
      if (r->HasField(entry, f)) {
        AsMessage(p)->CopyFrom(r->GetMessage(entry, f));
      }
      break;
  }
}

// A key in the form the untyped map compares: the node's own storage.
class NodeKey {
 public:
  // Scalars are written into `bits_` in the node's format, while a string is referenced in place
  // without a copy. The MapKey must therefore outlive this object when it holds a string. For
  // scalars `ptr_` points into the object itself, so a copied NodeKey would still point at the
  // original's bytes.
  explicit NodeKey(const MapKey& key, FieldDescriptor::CppType key_type) {
    switch (key_type) {
      case FieldDescriptor::CPPTYPE_STRING:
        ptr_ = &key.GetStringValue();
        return;
      case FieldDescriptor::CPPTYPE_INT32:
        StoreAs(bits_, key.GetInt32Value());
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        StoreAs(bits_, key.GetUInt32Value());
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        StoreAs(bits_, key.GetInt64Value());
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        StoreAs(bits_, key.GetUInt64Value());
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        *reinterpret_cast<bool*>(bits_) = key.GetBoolValue();
        break;
      default:
        KESTRIUM_LOG(FATAL) << "map keys are integers, bools or strings";
    }
    ptr_ = bits_;
  }
  const void* get() const { return ptr_; }
  // Writes the key into the default key of a new node.
  void StoreInto(void* node_key, FieldDescriptor::CppType key_type) const {
    if (key_type == FieldDescriptor::CPPTYPE_STRING) {
      *static_cast<std::string*>(node_key) =
          *static_cast<const std::string*>(ptr_);
    } else if (key_type == FieldDescriptor::CPPTYPE_BOOL) {
      *static_cast<bool*>(node_key) = *reinterpret_cast<const bool*>(bits_);
    } else if (key_type == FieldDescriptor::CPPTYPE_INT32 ||
               key_type == FieldDescriptor::CPPTYPE_UINT32) {
      // The width must match the key type: writing eight bytes for an int32 key would run four
      // bytes past it into whatever follows in the node.
      std::memcpy(node_key, bits_, 4);
    } else {
      std::memcpy(node_key, bits_, 8);
    }
  }

 private:
  // Eight-byte alignment lets the buffer be read in place as the widest scalar key, a 64-bit
  // integer.
  alignas(8) char bits_[8] = {};
  const void* ptr_;
};

}  // namespace

// ============================================================================
// Payload
// ============================================================================

struct MapFieldBase::ReflectionPayload : ReflectionPayloadState {
  // The arena is handed to the repeated field, whose GetArena later tells the field's destructor
  // whether the payload was made on the heap.
  ReflectionPayload(Arena* arena, const Message* prototype)
      : repeated_field(arena), entry_prototype(prototype) {}

  RepeatedPtrField<Message> repeated_field;
  absl::Mutex mutex;
  // The entry type's prototype, which the tagged word no longer holds.
  const Message* const entry_prototype;
};

// Deletes heap payloads. A payload on an arena has its destructor registered there by payload(),
// so deleting it here would destroy it twice.
MapFieldBase::~MapFieldBase() {
  ReflectionPayload* p = maybe_payload();
  if (p != nullptr && p->repeated_field.GetArena() == nullptr) delete p;
}

// Null while the word still holds the prototype. The const_cast lets const readers reach the mutex
// and the mirror, which they must be able to update when they synchronise.
MapFieldBase::ReflectionPayload* MapFieldBase::maybe_payload() const {
  const ReflectionPayloadState* state = maybe_payload_state();
  if (state == nullptr) return nullptr;
  return const_cast<ReflectionPayload*>(
      static_cast<const ReflectionPayload*>(state));
}

// Works in both forms of the word: the prototype is read from the word itself, or from the copy
// that the payload took when it replaced it.
const Message* MapFieldBase::GetPrototype() const {
  const void* word = payload_or_prototype_.load(std::memory_order_acquire);
  if (!IsPayload(word)) return static_cast<const Message*>(word);
  return maybe_payload()->entry_prototype;
}

// Creates the payload on first use, without a lock, since several readers may get here at once.
// Each builds its own candidate and tries to swap it in for the prototype; one succeeds and the
// others drop theirs and use the winner's.
MapFieldBase::ReflectionPayload& MapFieldBase::payload() const {
  const void* word = payload_or_prototype_.load(std::memory_order_acquire);
  if (IsPayload(word)) return *maybe_payload();
  const Message* prototype = static_cast<const Message*>(word);
  Arena* const arena = this->arena();
  ReflectionPayload* created =
      arena == nullptr
          ? new ReflectionPayload(nullptr, prototype)
          : ::new (arena->AllocateAligned(sizeof(ReflectionPayload),
                                          alignof(ReflectionPayload)))
                ReflectionPayload(arena, prototype);
  // The tag goes on the address of the base part, because maybe_payload gets a
  // ReflectionPayloadState pointer and casts down from it. The low bit is free since objects of
  // this alignment start at even addresses: 0x1000 is stored as 0x1001.
  const void* tagged = reinterpret_cast<const void*>(
      reinterpret_cast<uintptr_t>(
          static_cast<const ReflectionPayloadState*>(created)) |
      1);
  if (payload_or_prototype_.compare_exchange_strong(
          word, tagged, std::memory_order_acq_rel,
          std::memory_order_acquire)) {
    // Registered only after winning. The losing branch below runs the destructor by hand, so
    // registering earlier would make the arena run it a second time.
    if (arena != nullptr) arena->OwnDestructor(created);
    return *created;
  }
  // Another reader installed its payload first: use that one.
  if (arena == nullptr) {
    delete created;
  } else {
    // Arena memory cannot be handed back singly, so the loser ends the object's lifetime and
    // leaves the bytes to the arena.
    created->~ReflectionPayload();
  }
  return *maybe_payload();
}

// ============================================================================
// Synchronisation
// ============================================================================

UntypedMapBase* MapFieldBase::MutableMapForParse() {
  // The order matters: pending edits in the repeated field are folded into the map first. Marking
  // the map dirty first would overwrite the state that records those edits, and the
  // synchronisation would then skip them.
  SyncMapWithRepeatedField();
  SetMapDirty();
  return &GetMapRaw();
}

void MapFieldBase::SyncMapWithRepeatedFieldSlow() const {
  // Relies on the payload existing: the repeated field can only be the newer view once there is a
  // payload to hold it.
  ReflectionPayload& p = *maybe_payload();
  absl::MutexLock lock(&p.mutex);
  // Another reader may have rebuilt the map while this one waited.
  if (p.state.load(std::memory_order_relaxed) != kStateRepeatedModified) {
    return;
  }
  // The state turns clean after the rebuild is complete, with release order, so a reader that sees
  // it with an acquire load also sees the finished map.
  RebuildMapFromRepeated(p.repeated_field);
  p.state.store(kStateClean, std::memory_order_release);
}

void MapFieldBase::SyncRepeatedFieldWithMap() const {
  // An empty map without a payload has an equally empty mirror, so reading it does not cost an
  // allocation.
  if (maybe_payload_state() == nullptr && GetMapRaw().empty()) return;
  ReflectionPayload& p = payload();
  // A first check without the lock keeps the common, current case cheap. It is repeated under the
  // mutex, because another reader may have done the rebuild in between.
  if (p.state.load(std::memory_order_acquire) != kStateMapModified) return;
  absl::MutexLock lock(&p.mutex);
  if (p.state.load(std::memory_order_relaxed) != kStateMapModified) return;
  p.repeated_field.Clear();
  p.repeated_field.Reserve(static_cast<int>(GetMapRaw().size()));
  RebuildRepeatedFromMap(&p.repeated_field);
  p.state.store(kStateClean, std::memory_order_release);
}

void MapFieldBase::RebuildMapFromRepeated(
    const RepeatedPtrField<Message>& repeated) const {
  // Rebuilding is logically const: the contents were already decided by the repeated field, and
  // the caller holds the payload mutex while the map is replaced.
  UntypedMapBase& map = const_cast<MapFieldBase*>(this)->GetMapRaw();
  const EntryInfo info(GetPrototype());
  const Message* value_prototype = info.ValuePrototype();
  const size_t value_offset = map.layout().value_offset;
  map.ClearTableImpl(true);
  for (int i = 0; i < repeated.size(); ++i) {
    const Message& entry = repeated.Get(i);
    // Every repeated entry gets a fresh node, filled before it is inserted because its bucket
    // depends on the key. For entries 5:1, 7:2, 5:3 the third insertion displaces the first,
    // leaving 7:2 and 5:3.
    NodeBase* node = map.NewNode(value_prototype);
    EntryFieldToNode(entry, info.reflection, info.key, node->GetVoidKey());
    EntryFieldToNode(entry, info.reflection, info.value,
                     node->GetVoidValue(value_offset));
    // A later entry of the same key replaces the earlier one.
    map.InsertReplacing(node);
  }
}

void MapFieldBase::RebuildRepeatedFromMap(
    RepeatedPtrField<Message>* repeated) const {
  const UntypedMapBase& map = GetMapRaw();
  const EntryInfo info(GetPrototype());
  const size_t value_offset = map.layout().value_offset;
  // Message is abstract, so the repeated field cannot create elements from its static type. Going
  // through the untyped base lets AddMessage build them from the entry type's class data.
  auto* base = reinterpret_cast<RepeatedPtrFieldBase*>(repeated);
  const ClassData* entry_class = info.prototype->GetClassData();
  // Entries come out in the map's iteration order, so a mirror rebuilt after a map change need not
  // keep the order in which entries were added.
  for (UntypedMapBase::UntypedMapIterator it = map.begin();
       it.node() != nullptr; it.PlusPlus()) {
    Message* entry = static_cast<Message*>(AddMessage(base, entry_class));
    NodeToEntryField(it.node()->GetVoidKey(), info.reflection, info.key,
                     entry);
    NodeToEntryField(it.node()->GetVoidValue(value_offset), info.reflection,
                     info.value, entry);
  }
}

const RepeatedPtrField<Message>& MapFieldBase::GetRepeatedField() const {
  SyncRepeatedFieldWithMap();
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr) {
    // Only an empty map without a payload gets here.
    static const auto* const kEmpty = new RepeatedPtrField<Message>();
    return *kEmpty;
  }
  return p->repeated_field;
}

// Brings the mirror up to date before marking it as the newer view; otherwise map changes not yet
// copied would be lost at the next rebuild. The caller may edit through the pointer until the map
// is next used, as later map access synchronises from it.
RepeatedPtrField<Message>* MapFieldBase::MutableRepeatedField() {
  SyncRepeatedFieldWithMap();
  ReflectionPayload& p = payload();
  p.state.store(kStateRepeatedModified, std::memory_order_release);
  return &p.repeated_field;
}

void MapFieldBase::SetMapDirty() {
  // Without a payload there is no mirror that could be stale, so nothing is recorded and no
  // payload is created.
  ReflectionPayload* p = maybe_payload();
  if (p != nullptr) p->state.store(kStateMapModified, std::memory_order_release);
}

void MapFieldBase::SetRepeatedDirty() {
  // Creates the payload if necessary, since the state has nowhere else to live.
  payload().state.store(kStateRepeatedModified, std::memory_order_release);
}

// ============================================================================
// Map operations
// ============================================================================

bool MapFieldBase::InsertOrLookupMapValueNoSync(const MapKey& key,
                                                MapValueRef* value) {
  const EntryInfo info(GetPrototype());
  const NodeKey node_key(key, info.key->cpp_type());
  UntypedMapBase& map = GetMapRaw();
  // Marked even when the key is found, because the returned reference lets the caller change the
  // value in place. The map must already be current: if the repeated field held newer edits, this
  // would drop the record of them.
  SetMapDirty();
  NodeBase* node = map.FindKey(node_key.get()).node;
  const bool inserted = node == nullptr;
  if (inserted) {
    // A new node starts with a default value; the caller fills it through the reference. FindKey
    // has just missed, so the insertion displaces nothing.
    node = map.NewNode(info.ValuePrototype());
    node_key.StoreInto(node->GetVoidKey(), info.key->cpp_type());
    map.InsertReplacing(node);
  }
  value->SetValue(node->GetVoidValue(map.layout().value_offset),
                  info.value->cpp_type());
  return inserted;
}

bool MapFieldBase::LookupMapValueNoSync(const MapKey& key,
                                        MapValueConstRef* value) const {
  const EntryInfo info(GetPrototype());
  const NodeKey node_key(key, info.key->cpp_type());
  const UntypedMapBase& map = GetMapRaw();
  NodeBase* node = map.FindKey(node_key.get()).node;
  if (node == nullptr) return false;
  // A null `value` asks for presence alone, as ContainsMapKey does.
  if (value != nullptr) {
    value->SetValue(node->GetVoidValue(map.layout().value_offset),
                    info.value->cpp_type());
  }
  return true;
}

bool MapFieldBase::ContainsMapKey(const MapKey& key) const {
  SyncMapWithRepeatedField();
  return LookupMapValueNoSync(key, nullptr);
}

bool MapFieldBase::DeleteMapValue(const MapKey& key) {
  SyncMapWithRepeatedField();
  const EntryInfo info(GetPrototype());
  const NodeKey node_key(key, info.key->cpp_type());
  UntypedMapBase& map = GetMapRaw();
  const UntypedMapBase::NodeAndBucket found = map.FindKey(node_key.get());
  if (found.node == nullptr) return false;
  // Marked after the lookup succeeds, so deleting an absent key leaves a current mirror valid. The
  // bucket from FindKey is passed on, which saves finding the node's place again.
  SetMapDirty();
  map.UnlinkNode(found.node, found.bucket, /*destroy=*/true);
  return true;
}

// Empties the map without touching the mirror, which is only marked stale and gets cleared when it
// is next read.
void MapFieldBase::ClearMapNoSync() {
  GetMapRaw().ClearTableImpl(true);
  SetMapDirty();
}

void MapFieldBase::Clear() {
  ReflectionPayload* p = maybe_payload();
  GetMapRaw().ClearTableImpl(true);
  // Both views are now empty and therefore agree, so the state is clean whichever view was newer
  // before. No synchronisation is needed first, as the old contents are discarded anyway.
  if (p != nullptr) {
    p->repeated_field.Clear();
    p->state.store(kStateClean, std::memory_order_release);
  }
}

int MapFieldBase::size() const {
  // Counts from the repeated field when that view is valid, so asking for the size does not
  // trigger a rebuild of either view.
  if (IsRepeatedFieldValid()) return maybe_payload()->repeated_field.size();
  return static_cast<int>(GetMapRaw().size());
}

void MapFieldBase::MapBegin(MapIterator* it) const {
  SyncMapWithRepeatedField();
  // The iterator's value points straight into a node, so a write through it goes unnoticed by the
  // field. The mirror is marked stale up front, even if the caller ends up only reading;
  // ConstMapBegin omits this.
  const_cast<MapFieldBase*>(this)->SetMapDirty();
  it->SetBegin();
}

void MapFieldBase::MapEnd(MapIterator* it) const { it->SetEnd(); }

void MapFieldBase::ConstMapBegin(ConstMapIterator* it) const {
  SyncMapWithRepeatedField();
  it->SetBegin();
}

void MapFieldBase::ConstMapEnd(ConstMapIterator* it) const { it->SetEnd(); }

// ============================================================================
// Whole-field operations
// ============================================================================

void MapFieldBase::MergeFrom(const MapFieldBase& other) {
  // Merging a field into itself would change nothing in its contents, and returning here avoids
  // walking a map while inserting into it.
  if (this == &other) return;
  SyncMapWithRepeatedField();
  // The source may have newer edits in its repeated field; without this step the merge would miss
  // them.
  other.SyncMapWithRepeatedField();
  UntypedMapBase& map = GetMapRaw();
  const UntypedMapBase& from = other.GetMapRaw();
  // The untyped merge copies raw node storage according to the layout, so differing kinds or node
  // sizes would misread keys and values. The check comes before either the state or the map is
  // changed.
  KESTRIUM_CHECK(map.layout().kinds == from.layout().kinds &&
                 map.layout().node_size == from.layout().node_size)
      << "merging map fields of different types";
  SetMapDirty();
  map.UntypedMergeFrom(from);
}

// Two loads and two stores, not one atomic exchange, so the caller needs exclusive access to both
// fields.
void MapFieldBase::SwapPayload(MapFieldBase& lhs, MapFieldBase& rhs) {
  const void* l = lhs.payload_or_prototype_.load(std::memory_order_relaxed);
  const void* r = rhs.payload_or_prototype_.load(std::memory_order_relaxed);
  lhs.payload_or_prototype_.store(r, std::memory_order_relaxed);
  rhs.payload_or_prototype_.store(l, std::memory_order_relaxed);
}

// Needs one shared arena, since the payloads change owner. Map and payload move together, so each
// state still describes the pair it came with, and no synchronisation or dirty mark is needed.
void MapFieldBase::InternalSwap(MapFieldBase* other) {
  KESTRIUM_DCHECK(arena() == other->arena());
  GetMapRaw().UntypedSwap(other->GetMapRaw());
  SwapPayload(*this, *other);
}

void MapFieldBase::Swap(MapFieldBase* other) {
  if (this == other) return;
  if (arena() == other->arena()) {
    InternalSwap(other);
    return;
  }
  // Across arenas each payload stays with its field (it lives on that
  // field's arena): the maps are made current and their entries copied,
  // which leaves both mirrors stale.
  SyncMapWithRepeatedField();
  // Both maps must be current before the exchange, because the payloads and their states stay
  // behind; edits held only in a mirror would otherwise be overwritten by the dirty marks below.
  other->SyncMapWithRepeatedField();
  GetMapRaw().UntypedSwap(other->GetMapRaw());
  SetMapDirty();
  other->SetMapDirty();
}

// Adds the map's own memory to that of the payload, counting a pointer slot plus the full message
// for each mirrored entry. It reads both views as they are and does not synchronise them.
size_t MapFieldBase::SpaceUsedExcludingSelfLong() const {
  size_t total = GetMapRaw().SpaceUsedExcludingSelfLong();
  if (ReflectionPayload* p = maybe_payload()) {
    total += sizeof(ReflectionPayload);
    const RepeatedPtrField<Message>& repeated = p->repeated_field;
    for (int i = 0; i < repeated.size(); ++i) {
      total += sizeof(void*) + repeated.Get(i).SpaceUsedLong();
    }
  }
  return total;
}

int RepeatedSize(const RepeatedPtrField<Message>& repeated) {
  return repeated.size();
}

const Message& RepeatedElement(const RepeatedPtrField<Message>& repeated,
                               int index) {
  return repeated.Get(index);
}

// Compares class data by address, so it tests for the same concrete class and not for a compatible
// one.
bool IsOfClass(const Message& message, const ClassData* class_data) {
  return message.GetClassData() == class_data;
}

// The caller gets a new entry owned by the repeated field. Nothing here touches a map field's
// state; marking the mirror as changed is left to the caller.
Message* AddEntry(RepeatedPtrField<Message>* repeated,
                  const ClassData* entry_class) {
  return static_cast<Message*>(AddMessage(
      reinterpret_cast<RepeatedPtrFieldBase*>(repeated), entry_class));
}

// ============================================================================
// Iterators
// ============================================================================

MapIteratorBase::MapIteratorBase(const MapFieldBase* map,
                                 const Descriptor* entry_descriptor)
    : map_(map),
      key_type_(EntryKey(entry_descriptor)->cpp_type()),
      value_type_(EntryValue(entry_descriptor)->cpp_type()) {}

// Finds the map through the message's reflection. `field` must be a map field, as its message type
// is taken to be the entry type.
MapIteratorBase::MapIteratorBase(const Message* message,
                                 const FieldDescriptor* field)
    : MapIteratorBase(message->GetReflection()->GetMapData(*message, field),
                      field->message_type()) {}

// Starts on whatever the map holds now; the field's MapBegin and ConstMapBegin synchronise before
// calling this.
void MapIteratorBase::SetBegin() {
  it_ = map_->GetMapRaw().begin();
  Load();
}

void MapIteratorBase::SetEnd() {
  it_ = UntypedMapBase::end();
  Load();
}

// Refreshes the key and value from the current node and must run after each move of `it_`, or they
// would still describe the previous node.
void MapIteratorBase::Load() {
  NodeBase* node = it_.node();
  if (node == nullptr) {
    // At the end the value's data is null, so using it is reported as uninitialised. The key is
    // left as it was and must not be read as belonging to an element.
    value_.SetValue(nullptr, value_type_);
    return;
  }
  const void* key = node->GetVoidKey();
  switch (key_type_) {
    case FieldDescriptor::CPPTYPE_INT32:
      key_.SetInt32Value(LoadAs<int32_t>(key));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      key_.SetUInt32Value(LoadAs<uint32_t>(key));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      key_.SetInt64Value(LoadAs<int64_t>(key));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      key_.SetUInt64Value(LoadAs<uint64_t>(key));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      key_.SetBoolValue(*static_cast<const bool*>(key));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      key_.SetStringValue(*static_cast<const std::string*>(key));
      break;
    default:
      break;
  }
  // The value is given by address within the node, using the offset from the map's layout, so a
  // message or string value is not copied while iterating.
  value_.SetValue(node->GetVoidValue(map_->GetMapRaw().layout().value_offset),
                  value_type_);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
