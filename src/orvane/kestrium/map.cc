/*
 * Implements a chained hash table whose key and value types are known only at run time: a small
 * layout record holds their kinds, the node size and the value offset, and the code switches on
 * the kinds. An insertion looks for an equal key, then either replaces that node or checks the
 * load, which may rebuild the table, before linking the new node. Without an arena the map deletes
 * its nodes and table itself; with one, the arena keeps the nodes and runs the string destructors.
 * buckets_, bucket_count_, first_used_bucket_ and size_ must change together, and no bucket below
 * first_used_bucket_ may hold a node.
 */
#include "orvane/kestrium/map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "orvane/kestrium/message_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

// Stands in for the table of a map that has not allocated one. Its single null entry lets a lookup
// walk an empty chain without a special case. It is constant and shared, so code that writes to or
// frees a table compares against its address first.
KESTRIUM_CONSTINIT NodeBase* const kGlobalEmptyTable[1] = {nullptr};

namespace {

// Bucket arrays of more entries than this cannot be requested from an arena.
constexpr map_index_t kMaxArenaTableEntries = 1073741822;

// How many buckets ahead whole-table walks fetch chain heads.
constexpr map_index_t kPrefetchDistance = 8;

template <typename T>
T CheckedNarrow(size_t value) {
  // Casting and comparing again catches any lost bits: 70000 as uint16_t becomes 4464, which
  // differs, so the process stops before a wrong layout is stored.
  KESTRIUM_CHECK(value == static_cast<T>(value));
  return static_cast<T>(value);
}

// Heap bytes a string owns beyond its own object (0 while its characters
// sit in the object's inline buffer).
size_t StringSpaceUsedExcludingSelf(const std::string& s) {
  const char* data = s.data();
  const char* self = reinterpret_cast<const char*>(&s);
  // Characters that lie inside the object itself are already counted with the node. Otherwise the
  // heap block holds the capacity plus one byte for the terminator, so a capacity of 40 counts as
  // 41.
  if (data >= self && data < self + sizeof(std::string)) return 0;
  return s.capacity() + 1;
}

MessageLite* AsMessage(void* value) { return static_cast<MessageLite*>(value); }
const MessageLite* AsMessage(const void* value) {
  return static_cast<const MessageLite*>(value);
}

// Memory a message owns beyond its own object, as far as its type can tell:
// full types report their total through the descriptor methods, lite types
// cannot tell and count nothing extra.
size_t MessageSpaceUsedExcludingSelf(const MessageLite& msg) {
  const ClassData* data = msg.GetClassData();
  if (data->is_lite) return 0;
  const DescriptorMethods* methods = data->full().descriptor_methods;
  if (methods == nullptr || methods->space_used_long == nullptr) return 0;
  const size_t total = methods->space_used_long(msg);
  const size_t self = data->message_creator.allocation_size;
  // Both numbers are unsigned, so a total below the object size would wrap to a huge value; it
  // counts as 0 instead.
  return total > self ? total - self : 0;
}

}  // namespace

// ============================================================================
// Layout
// ============================================================================

TypeInfo UntypedMapBase::GetTypeInfoDynamic(TypeKind key_kind,
                                            TypeKind value_kind,
                                            const MessageLite* value_prototype) {
  auto size_and_align = [](TypeKind kind, const MessageLite* prototype,
                           size_t* size, size_t* align) {
    switch (kind) {
      case kKindBool:
        *size = sizeof(bool);
        *align = alignof(bool);
        return;
      case kKind32:
        *size = sizeof(uint32_t);
        *align = alignof(uint32_t);
        return;
      case kKind64:
        *size = sizeof(uint64_t);
        *align = alignof(uint64_t);
        return;
      case kKindFloat:
        *size = sizeof(float);
        *align = alignof(float);
        return;
      case kKindDouble:
        *size = sizeof(double);
        *align = alignof(double);
        return;
      case kKindString:
        *size = sizeof(std::string);
        *align = alignof(std::string);
        return;
      // A message's size is known only from its class data, so this is the one kind that needs a
      // prototype.
      case kKindMessage: {
        KESTRIUM_CHECK(prototype != nullptr)
            << "message values need the value type's default instance";
        const MessageCreator& creator =
            prototype->GetClassData()->message_creator;
        *size = creator.allocation_size;
        *align = creator.alignment;
        return;
      }
    }
    // Each valid kind returns from the switch, so only a value outside the enumeration gets here.
    KESTRIUM_LOG(FATAL) << "invalid map type kind " << static_cast<int>(kind);
  };
  KESTRIUM_CHECK(key_kind == kKindBool || key_kind == kKind32 ||
                 key_kind == kKind64 || key_kind == kKindString)
      << "map keys are bool, 32-bit, 64-bit or string";
  size_t key_size, key_align, value_size, value_align;
  size_and_align(key_kind, nullptr, &key_size, &key_align);
  size_and_align(value_kind, value_prototype, &value_size, &value_align);
  // Nodes come from operator new or the arena, both 8-byte aligned.
  KESTRIUM_CHECK(value_align <= 8) << "map values are aligned to at most 8";

  // Each part is rounded up to its alignment. If keys start at offset 8, a 32-bit key ends at 12;
  // a 64-bit value then goes to offset 16 and the node takes 24 bytes, while a bool value stays at
  // 12 and the node takes 16.
  const size_t key_offset = MapAlignUp(NodeBase::kKeyOffset, key_align);
  const size_t value_offset = MapAlignUp(key_offset + key_size, value_align);
  const size_t align = std::max<size_t>({8, key_align, value_align});
  const size_t node_size = MapAlignUp(value_offset + value_size, align);
  TypeInfo info;
  // The narrow fields limit the layout: a node above 65535 bytes or a value offset above 255 stops
  // the process here.
  info.node_size = CheckedNarrow<uint16_t>(node_size);
  info.value_offset = CheckedNarrow<uint8_t>(value_offset);
  // The key kind takes the low four bits and the value kind the high four, so one comparison of
  // `kinds` covers both types.
  info.kinds = static_cast<uint8_t>(key_kind | (value_kind << 4));
  return info;
}

// ============================================================================
// Nodes
// ============================================================================

void UntypedMapBase::ConstructValue(NodeBase* node,
                                    const MessageLite* value_prototype,
                                    SerialArena* serial) {
  // The value's memory is raw at this point, so each case constructs an object in place and must
  // not assign to one.
  void* value = node->GetVoidValue(layout_.value_offset);
  switch (value_kind()) {
    case kKindBool:
      ::new (value) bool(false);
      break;
    case kKind32:
      ::new (value) uint32_t(0);
      break;
    case kKind64:
      ::new (value) uint64_t(0);
      break;
    case kKindFloat:
      ::new (value) float(0);
      break;
    case kKindDouble:
      ::new (value) double(0);
      break;
    case kKindString: {
      std::string* s = ::new (value) std::string();
      // Nodes on an arena never go through DeleteNode. The arena has to know about the string, or
      // characters it keeps on the heap would leak.
      if (arena_ != nullptr) OwnString(s, serial);
      break;
    }
    case kKindMessage: {
      KESTRIUM_CHECK(value_prototype != nullptr)
          << "message values need the value type's default instance";
      MessageLite* msg =
          value_prototype->GetClassData()->message_creator.PlacementNew(
              value_prototype, value, arena_);
      // Untyped code reaches the message through the node's value address.
      KESTRIUM_DCHECK(static_cast<void*>(msg) == value);
      (void)msg;
      break;
    }
  }
}

// Returns an unlinked node with a zero or empty key and a default value. The key has to be set
// before the node is inserted, since it decides the bucket.
NodeBase* UntypedMapBase::NewNode(const MessageLite* value_prototype,
                                  SerialArena* serial) {
  NodeBase* node = AllocNode(serial);
  node->next = nullptr;
  void* key = node->GetVoidKey();
  switch (key_kind()) {
    case kKindBool:
      ::new (key) bool(false);
      break;
    case kKind32:
      ::new (key) uint32_t(0);
      break;
    case kKind64:
      ::new (key) uint64_t(0);
      break;
    case kKindString: {
      std::string* s = ::new (key) std::string();
      if (arena_ != nullptr) OwnString(s, serial);
      break;
    }
    default:
      KESTRIUM_LOG(FATAL) << "invalid map key kind " << int{key_kind()};
  }
  ConstructValue(node, value_prototype, serial);
  return node;
}

// Builds a copy of `from` in the raw memory of `to`, which must have this map's layout. The copy
// belongs to this map's arena, or to the heap if there is none, wherever `from` lives.
void UntypedMapBase::CopyNode(NodeBase* to, const NodeBase* from) {
  to->next = nullptr;
  // A string key needs its copy constructor: copying its bytes would leave two objects pointing at
  // the same characters.
  if (key_kind() == kKindString) {
    std::string* s = ::new (to->GetVoidKey())
        std::string(*static_cast<const std::string*>(from->GetVoidKey()));
    if (arena_ != nullptr) arena_->OwnDestructor(s);
  } else {
    // bool, 32- and 64-bit keys: the bytes up to the value.
    std::memcpy(to->GetVoidKey(), from->GetVoidKey(),
                layout_.value_offset - NodeBase::kKeyOffset);
  }
  void* value = to->GetVoidValue(layout_.value_offset);
  const void* source = from->GetVoidValue(layout_.value_offset);
  switch (value_kind()) {
    case kKindString: {
      std::string* s =
          ::new (value) std::string(*static_cast<const std::string*>(source));
      if (arena_ != nullptr) arena_->OwnDestructor(s);
      break;
    }
    // A message cannot be copied as bytes either. An empty one of the same type is created on this
    // map's arena, then the source is merged into it.
    case kKindMessage: {
      const MessageLite& from_msg = *AsMessage(source);
      ConstructValue(to, from_msg.GetClassData()->prototype);
      AsMessage(value)->CheckTypeAndMergeFrom(from_msg);
      break;
    }
    default:
      // Scalars are copied up to the end of the node, padding included: a bool at offset 12 of a
      // 16-byte node copies 4 bytes. Both nodes have the same size, so this stays in bounds.
      std::memcpy(value, source, layout_.node_size - layout_.value_offset);
      break;
  }
}

// For maps without an arena only, as the memory goes back to operator delete. Strings and messages
// are destroyed first because they may own further memory. The node must be out of its chain, or
// its `next` saved, before this call.
void UntypedMapBase::DeleteNode(NodeBase* node) {
  if (key_kind() == kKindString) {
    static_cast<std::string*>(node->GetVoidKey())->~basic_string();
  }
  void* value = node->GetVoidValue(layout_.value_offset);
  if (value_kind() == kKindString) {
    static_cast<std::string*>(value)->~basic_string();
  } else if (value_kind() == kKindMessage) {
    AsMessage(value)->~MessageLite();
  }
  ::operator delete(node);
}

// ============================================================================
// Lookup
// ============================================================================

bool UntypedMapBase::KeysEqual(const NodeBase* node, const void* key) const {
  // `key` must point to the same type that the node stores, so a string key is passed as a
  // std::string and not as a view or characters.
  const void* stored = node->GetVoidKey();
  switch (key_kind()) {
    case kKindBool:
      return *static_cast<const bool*>(stored) == *static_cast<const bool*>(key);
    case kKind32:
      return *static_cast<const uint32_t*>(stored) ==
             *static_cast<const uint32_t*>(key);
    case kKind64:
      return *static_cast<const uint64_t*>(stored) ==
             *static_cast<const uint64_t*>(key);
    default:
      return *static_cast<const std::string*>(stored) ==
             *static_cast<const std::string*>(key);
  }
}

// Must feed BucketNumber the same input as NodeKey does below; if the two differed, a node placed
// by one would not be found by the other. It reads only the key and never `next`, which is what
// lets FindKey pass a bare key.
map_index_t UntypedMapBase::BucketOfNode(const NodeBase* node) const {
  const void* key = node->GetVoidKey();
  switch (key_kind()) {
    case kKindBool:
      return BucketNumber(
          MapKeyTraits<bool>::Hashable(*static_cast<const bool*>(key)));
    case kKind32:
      return BucketNumber(uint64_t{*static_cast<const uint32_t*>(key)});
    case kKind64:
      return BucketNumber(*static_cast<const uint64_t*>(key));
    default:
      return BucketNumber(
          absl::string_view(*static_cast<const std::string*>(key)));
  }
}

// Steps back from the key by kKeyOffset so that GetVoidKey lands on the key again; the bytes
// before it are never read. The bucket is returned on a miss too, and it stays valid until the
// table is resized.
UntypedMapBase::NodeAndBucket UntypedMapBase::FindKey(const void* key) const {
  // A key in node form hashes exactly like a node holding it.
  const map_index_t bucket =
      BucketOfNode(reinterpret_cast<const NodeBase*>(
          static_cast<const char*>(key) - NodeBase::kKeyOffset));
  for (NodeBase* node = buckets_[bucket]; node != nullptr; node = node->next) {
    if (KeysEqual(node, key)) return {node, bucket};
  }
  return {nullptr, bucket};
}

// ============================================================================
// Insertion and removal
// ============================================================================

namespace {

// Key handling by key kind, for loops that know the kind: the same hash
// input and the same comparison as BucketOfNode and KeysEqual.
template <UntypedMapBase::TypeKind kKind>
struct NodeKey;
template <>
struct NodeKey<UntypedMapBase::kKindBool> {
  static uint64_t Hashable(const void* key) {
    return MapKeyTraits<bool>::Hashable(*static_cast<const bool*>(key));
  }
  static bool Equal(const void* a, const void* b) {
    return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
  }
};
template <>
struct NodeKey<UntypedMapBase::kKind32> {
  static uint64_t Hashable(const void* key) {
    return uint64_t{*static_cast<const uint32_t*>(key)};
  }
  static bool Equal(const void* a, const void* b) {
    return *static_cast<const uint32_t*>(a) ==
           *static_cast<const uint32_t*>(b);
  }
};
template <>
struct NodeKey<UntypedMapBase::kKind64> {
  static uint64_t Hashable(const void* key) {
    return *static_cast<const uint64_t*>(key);
  }
  static bool Equal(const void* a, const void* b) {
    return *static_cast<const uint64_t*>(a) ==
           *static_cast<const uint64_t*>(b);
  }
};
template <>
struct NodeKey<UntypedMapBase::kKindString> {
  // Returns a view, so hashing does not copy the string; the view is valid only while the key is.
  static absl::string_view Hashable(const void* key) {
    return *static_cast<const std::string*>(key);
  }
  static bool Equal(const void* a, const void* b) {
    return *static_cast<const std::string*>(a) ==
           *static_cast<const std::string*>(b);
  }
};

}  // namespace

// Takes over `node`, whose key must be set and which must not be in a chain. An existing node with
// the same key is removed and the new one takes its place. Returns true only if the key was not
// there before.
template <UntypedMapBase::TypeKind kKind>
bool UntypedMapBase::InsertReplacingImpl(NodeBase* node) {
  using K = NodeKey<kKind>;
  const void* key = node->GetVoidKey();
  map_index_t bucket = BucketNumber(K::Hashable(key));
  NodeBase* found = buckets_[bucket];
  while (found != nullptr && !K::Equal(found->GetVoidKey(), key)) {
    found = found->next;
  }
  const bool is_new = found == nullptr;
  if (!is_new) {
    // Replacing leaves the number of entries the same, so this path skips the load check. The old
    // node is destroyed unless an arena holds it.
    UnlinkNode(found, bucket, true);
  } else if (ResizeIfLoadIsOutOfRange(size_ + 1)) {
    // A resize spreads the nodes over a different number of buckets, so the bucket found above no
    // longer applies.
    bucket = BucketNumber(K::Hashable(key));
  }
  LinkNewNode(node, bucket);
  return is_new;
}

// Picks the key kind once, so that the loop over the chain compares keys without a switch at every
// node.
bool UntypedMapBase::InsertReplacing(NodeBase* node) {
  switch (key_kind()) {
    case kKindBool:
      return InsertReplacingImpl<kKindBool>(node);
    case kKind32:
      return InsertReplacingImpl<kKind32>(node);
    case kKind64:
      return InsertReplacingImpl<kKind64>(node);
    case kKindString:
      return InsertReplacingImpl<kKindString>(node);
    default:
      break;
  }
  NodeAndBucket found = FindKey(node->GetVoidKey());
  const bool is_new = found.node == nullptr;
  map_index_t bucket = found.bucket;
  if (!is_new) {
    UnlinkNode(found.node, bucket, true);
  } else if (ResizeIfLoadIsOutOfRange(size_ + 1)) {
    bucket = BucketOfNode(node);
  }
  LinkNewNode(node, bucket);
  return is_new;
}

// `bucket` is only a hint and may come from before a resize. It is first masked into range, which
// relies on the bucket count being a power of two: with 8 buckets, 13 becomes 5.
void UntypedMapBase::UnlinkNode(NodeBase* node, map_index_t bucket,
                                bool destroy) {
  bucket &= bucket_count_ - 1;
  // `link` points at the pointer that leads to the node, either the bucket head or the previous
  // node's `next`, so removing the first node needs no special case.
  NodeBase** link = &buckets_[bucket];
  while (*link != nullptr && *link != node) link = &(*link)->next;
  if (*link == nullptr) {
    // The hint led to the wrong chain, so the bucket is computed from the key. That makes the
    // key's bytes necessary here: they must not have changed since insertion.
    bucket = BucketOfNode(node);
    link = &buckets_[bucket];
    while (*link != node) {
      KESTRIUM_DCHECK(*link != nullptr) << "the node is not in this map";
      link = &(*link)->next;
    }
  }
  *link = node->next;
  --size_;
  // If the lowest used bucket has become empty, move up to the next used one. After the last entry
  // is gone this ends at bucket_count_, the same mark for "no entries" that Resize and
  // ClearTableImpl set.
  if (bucket == first_used_bucket_) {
    while (first_used_bucket_ < bucket_count_ &&
           buckets_[first_used_bucket_] == nullptr) {
      ++first_used_bucket_;
    }
  }
  // With `destroy` false the node stays alive for the caller. On an arena its memory stays there
  // in either case.
  if (destroy && arena_ == nullptr) DeleteNode(node);
}

// ============================================================================
// Table management
// ============================================================================

bool UntypedMapBase::ResizeForSize(map_index_t new_size) {
  // Returns true if the table was rebuilt, which tells the caller that any bucket number it holds
  // is out of date.
  const map_index_t n = bucket_count_;
  const map_index_t high = HighCutoff(n);
  if (new_size > high) {
    // At 2^31 buckets the table stops growing and its chains get longer instead; twice as many
    // would not fit in 32 bits.
    if (n >= (map_index_t{1} << 31)) return false;
    // The first real table has 4 buckets, as doubling a count of 1 would give just 2.
    Resize(std::max<map_index_t>(4, n * 2));
    return true;
  }
  if (n > 4 && new_size <= high / 4) {
    // Shrink far enough that the table has room to grow again.
    const uint64_t target = uint64_t{new_size} * 5 / 4 + 1;
    // Finds how many halvings still leave room. Suppose 64 buckets have a cutoff of 48 and 5
    // entries remain: target is 7, 7 << 2 is 28 and fits, 7 << 3 is 56 and does not, so k is 2 and
    // 16 buckets are left. With 12 entries target is 16, k stays 1 and the result is 32.
    unsigned k = 1;
    while (k < 31 && (target << (k + 1)) < high) ++k;
    const map_index_t shrunk = std::max<map_index_t>(4, n >> k);
    if (shrunk == n) return false;
    Resize(shrunk);
    return true;
  }
  return false;
}

NodeBase** UntypedMapBase::AllocateTable(map_index_t bucket_count) {
  if (arena_ == nullptr) {
    // The empty parentheses set every entry to null, so each bucket starts as an empty chain.
    return new NodeBase*[bucket_count]();
  }
  if (bucket_count > kMaxArenaTableEntries) {
    KESTRIUM_LOG(FATAL) << "Requested size is too large to fit into size_t.";
  }
  const size_t bytes = MapAlignUp(sizeof(NodeBase*) * bucket_count, 8);
  auto* table = static_cast<NodeBase**>(arena_->AllocateForArray(bytes));
  // Arena memory may hold old data, and a chain walk would follow any head that is not null.
  std::memset(table, 0, bytes);
  return table;
}

void UntypedMapBase::FreeTable(NodeBase** table, map_index_t bucket_count) {
  // The shared empty table was never allocated, so there is nothing to give back.
  if (table == kGlobalEmptyTable) return;
  if (arena_ == nullptr) {
    delete[] table;
  } else {
    // The size has to be worked out as in AllocateTable, so that the arena gets back the same
    // number of bytes it handed out.
    arena_->ReturnArrayMemory(table,
                              MapAlignUp(sizeof(NodeBase*) * bucket_count, 8));
  }
}

// `new_bucket_count` must be a power of two, since bucket numbers are masked with the count minus
// one.
void UntypedMapBase::Resize(map_index_t new_bucket_count) {
  NodeBase** const old_table = buckets_;
  const map_index_t old_count = bucket_count_;
  // The new table and count are installed before Rehash runs, because Rehash computes buckets and
  // links nodes through these members. first_used_bucket_ keeps its old value until then, as
  // Rehash needs it to walk the old table.
  buckets_ = AllocateTable(new_bucket_count);
  bucket_count_ = new_bucket_count;
  if (old_table == kGlobalEmptyTable) {
    // The shared empty table has no nodes to move, and a value equal to the bucket count means
    // that no bucket is in use.
    first_used_bucket_ = new_bucket_count;
    return;
  }
  switch (key_kind()) {
    case kKindBool:
      first_used_bucket_ = Rehash<kKindBool>(old_table, old_count);
      break;
    case kKind32:
      first_used_bucket_ = Rehash<kKind32>(old_table, old_count);
      break;
    case kKind64:
      first_used_bucket_ = Rehash<kKind64>(old_table, old_count);
      break;
    default:
      first_used_bucket_ = Rehash<kKindString>(old_table, old_count);
      break;
  }
  FreeTable(old_table, old_count);
}

// Moves the existing nodes into buckets_ without allocating or copying any, so pointers to entries
// stay valid across a resize. Returns the lowest bucket used, or bucket_count_ if there were no
// nodes.
template <UntypedMapBase::TypeKind kKind>
map_index_t UntypedMapBase::Rehash(NodeBase* const* old_table,
                                   map_index_t old_count) {
  map_index_t lowest = bucket_count_;
  // first_used_bucket_ still describes the old table here, so the empty buckets at its start are
  // skipped.
  for (map_index_t i = first_used_bucket_; i < old_count; ++i) {
    // Moving a node reads its key: fetch the nodes a few buckets ahead
    // while this one is rehashed (prefetching null is harmless).
    if (i + kPrefetchDistance < old_count) {
      __builtin_prefetch(old_table[i + kPrefetchDistance]);
    }
    NodeBase* node = old_table[i];
    while (node != nullptr) {
      // `next` is saved because the node's own link is overwritten below. Each node goes to the
      // front of its new chain, so two nodes A, B that share a bucket again end up as B, A.
      NodeBase* next = node->next;
      const map_index_t b =
          BucketNumber(NodeKey<kKind>::Hashable(node->GetVoidKey()));
      node->next = buckets_[b];
      buckets_[b] = node;
      if (b < lowest) lowest = b;
      node = next;
    }
  }
  return lowest;
}

// With `reset` the map becomes empty but keeps its table at the same size, ready for use. Without
// it the table is freed and the members keep their old values, so the map must not be used
// afterwards.
void UntypedMapBase::ClearTableImpl(bool reset) {
  // On an arena the nodes are simply dropped, as their memory and string destructors belong to the
  // arena.
  if (arena_ == nullptr && size_ != 0) {
    // When neither key nor value owns anything, releasing the memory is enough, and the kinds need
    // not be checked again for every node.
    const bool trivial = key_kind() != kKindString &&
                         value_kind() != kKindString &&
                         value_kind() != kKindMessage;
    for (map_index_t i = first_used_bucket_; i < bucket_count_; ++i) {
      if (i + kPrefetchDistance < bucket_count_) {
        __builtin_prefetch(buckets_[i + kPrefetchDistance]);
      }
      NodeBase* node = buckets_[i];
      while (node != nullptr) {
        // Read before the node is freed; afterwards its link is gone.
        NodeBase* next = node->next;
        if (trivial) {
          ::operator delete(node);
        } else {
          DeleteNode(node);
        }
        node = next;
      }
    }
  }
  if (reset) {
    // The shared empty table is constant and already null, so it must not be written.
    if (buckets_ != kGlobalEmptyTable) {
      std::memset(buckets_, 0, sizeof(NodeBase*) * bucket_count_);
    }
    first_used_bucket_ = bucket_count_;
    size_ = 0;
  } else {
    FreeTable(buckets_, bucket_count_);
  }
}

// ============================================================================
// Merge, swap, accounting
// ============================================================================

void UntypedMapBase::UntypedMergeFrom(const UntypedMapBase& other) {
  if (other.empty()) return;
  KESTRIUM_DCHECK(layout_.kinds == other.layout_.kinds &&
                  layout_.node_size == other.layout_.node_size)
      << "maps of different types";
  // Every entry is copied before the first insertion, so that merging a map
  // into itself never walks a table that is changing under it.
  NodeBase* copies = nullptr;
  // `tail` points at the link the next copy goes into, which keeps the copies in iteration order
  // and needs no case for the first one.
  NodeBase** tail = &copies;
  for (UntypedMapIterator it = other.begin(); it.node() != nullptr;
       it.PlusPlus()) {
    NodeBase* copy = AllocNode();
    CopyNode(copy, it.node());
    *tail = copy;
    tail = &copy->next;
  }
  while (copies != nullptr) {
    // Linking the node into a bucket changes its `next`, so the rest of the list has to be
    // remembered first.
    NodeBase* next = copies->next;
    // For a key present in both maps the entry from `other` wins as a whole; message values are
    // replaced and not merged field by field. Merging a map into itself thus replaces each entry
    // with its own copy and leaves the size unchanged.
    InsertReplacing(copies);
    copies = next;
  }
}

// Exchanges the tables by pointer without touching a node. The arenas are not exchanged, so both
// maps must use the same one, or each would hold nodes it does not manage.
void UntypedMapBase::InternalSwap(UntypedMapBase& other) {
  std::swap(size_, other.size_);
  std::swap(bucket_count_, other.bucket_count_);
  std::swap(first_used_bucket_, other.first_used_bucket_);
  std::swap(layout_, other.layout_);
  std::swap(buckets_, other.buckets_);
}

// Maps on the same arena swap pointers. Otherwise the entries have to be copied across, since a
// node cannot move to another owner, and pointers to old entries no longer refer to entries of
// either map.
void UntypedMapBase::UntypedSwap(UntypedMapBase& other) {
  if (arena_ == other.arena_) {
    InternalSwap(other);
    return;
  }
  UntypedMapBase tmp(arena_, layout_);
  InternalSwap(tmp);  // this map is empty now, `tmp` holds its entries
  // The order matters: `other` is copied here before it is cleared, and then filled from `tmp`.
  // Starting with {a} here and {b} in `other`, this map becomes {b}, `other` goes from {b} to {}
  // to {a}, and `tmp` is dropped last.
  UntypedMergeFrom(other);
  other.ClearTableImpl(true);
  other.UntypedMergeFrom(tmp);
  // `tmp` is not used again, so its table is released along with its nodes instead of being reset.
  tmp.ClearTableImpl(false);
}

size_t UntypedMapBase::SpaceUsedExcludingSelfLong() const {
  // The counts are widened to size_t before multiplying so that a large map does not overflow the
  // narrower index type. Three entries of 24 bytes in 8 buckets with 8-byte pointers give 72 + 64
  // = 136.
  size_t size = size_t{size_} * layout_.node_size +
                size_t{bucket_count_} * sizeof(NodeBase*);
  const bool string_key = key_kind() == kKindString;
  const TypeKind vkind = value_kind();
  // Scalar keys and values lie wholly inside the node, so the total is complete without walking
  // the table.
  if (!string_key && vkind != kKindString && vkind != kKindMessage) {
    return size;
  }
  for (UntypedMapIterator it = begin(); it.node() != nullptr; it.PlusPlus()) {
    const NodeBase* node = it.node();
    if (string_key) {
      size += StringSpaceUsedExcludingSelf(
          *static_cast<const std::string*>(node->GetVoidKey()));
    }
    const void* value = node->GetVoidValue(layout_.value_offset);
    if (vkind == kKindString) {
      size += StringSpaceUsedExcludingSelf(
          *static_cast<const std::string*>(value));
    } else if (vkind == kKindMessage) {
      // Only what the message holds outside its own object is added, as the object is part of
      // node_size.
      size += MessageSpaceUsedExcludingSelf(*AsMessage(value));
    }
  }
  return size;
}

// Merges into the existing object, so `to` keeps its address, unlike InsertReplacing, which puts a
// new node in place of the old one.
void MapMergeMessageValue(MessageLite& to, const MessageLite& from) {
  to.CheckTypeAndMergeFrom(from);
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
