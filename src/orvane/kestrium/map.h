// Map: the hash map behind map fields.
//
// `Map<Key, T>` is the container generated code returns for a field declared
// as `map<Key, T>`; applications use it like an unordered map:
//
//   Map<std::string, int32_t>& m = *msg.mutable_counts();
//   m["apples"] = 3;
//   if (auto it = m.find("pears"); it != m.end()) ... it->second ...
//   for (const auto& [name, count] : m) ...
//
// Keys are bool, 32- and 64-bit integers and std::string; values are any of
// those, float, double, enums and generated messages. A map lives on the heap
// or on an `Arena` (then it frees nothing itself and dies with the arena).
//
// Iteration order is unspecified and differs between maps holding the same
// keys; it changes whenever the table is reallocated. Insertion may
// invalidate iterators; erasure invalidates only iterators to the erased
// entry. References to entries stay valid until the entry is erased.
//
// Thread safety: concurrent reads are fine; every write needs exclusive
// access, as for any message field.
//
// Underneath, every map is an `internal::UntypedMapBase`: a chained hash
// table whose nodes are laid out by a one-word descriptor of the key and
// value kinds, so the parser, merging, swapping, clearing, destruction and
// memory accounting run the same code for every map type. `Map` only adds
// hashing and key comparison with the real types.

#ifndef ORVANE_KESTRIUM_MAP_H_
#define ORVANE_KESTRIUM_MAP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class MessageLite;

template <typename Key, typename T>
class Map;

namespace internal {

template <typename Key, typename T>
class MapFieldLite;
struct MapTestPeer;

// Index of a bucket in a map's bucket array.
using map_index_t = uint32_t;

// ============================================================================
// Nodes and their layout
// ============================================================================

// The head of every map node: the next node of the same bucket's chain. The
// key follows at byte 8, the value at the layout's value offset.
struct alignas(8) NodeBase {
  NodeBase* next;

  // Byte offset of the key in every node.
  static constexpr size_t kKeyOffset = 8;

  void* GetVoidKey() { return reinterpret_cast<char*>(this) + kKeyOffset; }
  const void* GetVoidKey() const {
    return reinterpret_cast<const char*>(this) + kKeyOffset;
  }
  void* GetVoidValue(size_t value_offset) {
    return reinterpret_cast<char*>(this) + value_offset;
  }
  const void* GetVoidValue(size_t value_offset) const {
    return reinterpret_cast<const char*>(this) + value_offset;
  }
};
static_assert(sizeof(NodeBase) == NodeBase::kKeyOffset,
              "the key starts right after the chain pointer");

// The shared bucket array of every map that owns no table: one null bucket.
// Never written.
KESTRIUM_EXPORT extern NodeBase* const kGlobalEmptyTable[1];

// The node layout of a map type in one word: the node size, the value's
// offset in the node, and the kinds of key and value (`TypeKind`).
struct TypeInfo {
  uint16_t node_size;
  uint8_t value_offset;
  // Key kind in bits 0 to 3, value kind in bits 4 to 7.
  uint8_t kinds;

  uint8_t key_kind() const { return kinds & 0xF; }
  uint8_t value_kind() const { return kinds >> 4; }
};
static_assert(sizeof(TypeInfo) == 4, "the layout is one 32-bit word");

// The untyped hash table behind every map. See the file comment.
//
// Entries live in separately allocated nodes chained per bucket. The bucket
// count is a power of two; a map without entries of its own points at
// `kGlobalEmptyTable` (one bucket) and allocates nothing. Tables grow and
// shrink only when a key is added: up to 8 buckets they run at a load factor
// of up to 1, from 16 buckets on at 3/4; a table left mostly empty by
// erasure shrinks on the next insertion.
class KESTRIUM_EXPORT UntypedMapBase {
 public:
  // What a key or value is, as far as storage goes.
  enum TypeKind : uint8_t {
    kKindBool = 0,     // bool
    kKind32 = 1,       // int32, uint32 and enum values
    kKind64 = 2,       // int64, uint64
    kKindFloat = 3,    // float
    kKindDouble = 4,   // double
    kKindString = 5,   // std::string
    kKindMessage = 6,  // a message object embedded in the node
  };

  // The layout for nodes of the given kinds (keys: bool, 32, 64 and string
  // only). `value_prototype` is the value type's default instance for
  // message values and ignored otherwise. Used for maps whose types are
  // known only at run time; typed maps compute the same layout at compile
  // time. A node of more than 65535 bytes, a value offset above 255 or a
  // value aligned to more than 8 bytes stops the process.
  static TypeInfo GetTypeInfoDynamic(TypeKind key_kind, TypeKind value_kind,
                                     const MessageLite* value_prototype);

  // A map of `layout` on `arena` (the heap when null), without entries.
  constexpr UntypedMapBase(Arena* arena, TypeInfo layout)
      : size_(0),
        bucket_count_(1),
        first_used_bucket_(1),
        layout_(layout),
        buckets_(const_cast<NodeBase**>(kGlobalEmptyTable)),
        arena_(arena) {}

  UntypedMapBase(const UntypedMapBase&) = delete;
  UntypedMapBase& operator=(const UntypedMapBase&) = delete;

  // Does not destroy the entries: the owner calls `ClearTableImpl(false)`
  // when the map is on the heap.
  ~UntypedMapBase() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Arena* arena() const { return arena_; }
  TypeInfo layout() const { return layout_; }
  TypeKind key_kind() const { return static_cast<TypeKind>(layout_.key_kind()); }
  TypeKind value_kind() const {
    return static_cast<TypeKind>(layout_.value_kind());
  }
  // Current number of buckets (1 while the map has no table of its own).
  map_index_t bucket_count() const { return bucket_count_; }

  // ---- Nodes ---------------------------------------------------------------

  // A new, unlinked node with the key and the value in their default state
  // (zero, false, empty string, or a new message from `value_prototype`,
  // which must be given for message values). On an arena, its strings are
  // registered for destruction with the arena and its message is created on
  // the arena. The node belongs to the caller until it is handed to
  // `InsertReplacing`; one that is not must be given to `DiscardNode`.
  NodeBase* NewNode(const MessageLite* value_prototype) {
    return NewNode(value_prototype, nullptr);
  }
  // The same, taking the node's memory and registering its string cleanups
  // through `serial`, the calling thread's serial arena of this map's arena
  // (a parser that holds it avoids the thread-local lookups). Null means:
  // through the arena itself.
  NodeBase* NewNode(const MessageLite* value_prototype, SerialArena* serial);
  // NewNode(nullptr, serial) for maps whose key and value are both neither
  // strings nor messages: zeros of the key's and the value's width.
  NodeBase* NewScalarNode(SerialArena* serial) {
    NodeBase* node = AllocNode(serial);
    node->next = nullptr;
    ZeroScalar(node->GetVoidKey(), key_kind());
    ZeroScalar(node->GetVoidValue(layout_.value_offset), value_kind());
    return node;
  }

  // Releases a node from `NewNode` that was never linked, or was unlinked
  // without destruction, in whatever state its key and value are (a parse
  // may have filled either, both or neither). On the heap the node is
  // destroyed and freed; on an arena the arena keeps the memory and runs
  // the string cleanups registered for it.
  void DiscardNode(NodeBase* node) {
    if (arena_ == nullptr) DeleteNode(node);
  }

  // Destroys and frees a heap node: its string key and string value free
  // their buffers, a message value is destroyed.
  void DeleteNode(NodeBase* node);

  // A node and the bucket it was found in.
  struct NodeAndBucket {
    NodeBase* node;
    map_index_t bucket;
  };

  // Finds the node whose key equals `*key`, which points at a key in node
  // form: bool, a 32-bit integer, a 64-bit integer or a std::string, by the
  // key kind. Returns a null node when absent; the bucket is the key's.
  NodeAndBucket FindKey(const void* key) const;

  // Links `node` (from `NewNode`, fully built), replacing and destroying (on
  // the heap) the entry with the same key if there is one. Returns whether
  // the key was new. The map owns the node afterwards.
  bool InsertReplacing(NodeBase* node);

  // Unlinks `node`. `bucket` is a hint (for example from an iterator that
  // may predate a resize); when the node is not in that chain, it is found
  // through its key. With `destroy` and no arena the node is deleted;
  // otherwise it belongs to the caller (see `DiscardNode`).
  void UnlinkNode(NodeBase* node, map_index_t bucket, bool destroy);

  // Destroys every entry (on the heap). With `reset`, the map is then empty
  // and keeps its bucket array for reuse; without (destruction), the array
  // is freed as well and the map must not be used again except by being
  // destroyed.
  void ClearTableImpl(bool reset);

  // Copies every entry of `other` (same layout) into this map, replacing
  // entries with equal keys. Merging a map into itself leaves it unchanged.
  void UntypedMergeFrom(const UntypedMapBase& other);

  // Exchanges the contents of this map and `other` (same layout). Maps on
  // the same arena exchange their tables; otherwise the entries are copied
  // both ways and each map keeps its arena.
  void UntypedSwap(UntypedMapBase& other);

  // Bytes used by the map's table and nodes, with the heap buffers of its
  // strings and the memory its messages own beyond their own objects.
  size_t SpaceUsedExcludingSelfLong() const;

  // ---- Iteration -----------------------------------------------------------

  // A position in a map: the node, the map and the node's bucket. The end
  // position has a null node.
  class UntypedMapIterator {
   public:
    UntypedMapIterator() : node_(nullptr), map_(nullptr), bucket_index_(0) {}
    // The first entry of `map`, or the end when it is empty.
    explicit UntypedMapIterator(const UntypedMapBase* map)
        : node_(nullptr), map_(map), bucket_index_(0) {
      if (map->size_ != 0) SearchFrom(map->first_used_bucket_);
    }

    NodeBase* node() const { return node_; }
    map_index_t bucket_index() const { return bucket_index_; }
    bool Equals(const UntypedMapIterator& other) const {
      return node_ == other.node_;
    }
    // Moves to the next entry: along the chain, then to the next non-empty
    // bucket.
    void PlusPlus() {
      if (node_->next != nullptr) {
        node_ = node_->next;
        return;
      }
      SearchFrom(bucket_index_ + 1);
    }

   private:
    friend class UntypedMapBase;
    UntypedMapIterator(NodeBase* node, const UntypedMapBase* map,
                       map_index_t bucket)
        : node_(node), map_(map), bucket_index_(bucket) {}
    void SearchFrom(map_index_t start) {
      for (map_index_t i = start; i < map_->bucket_count_; ++i) {
        NodeBase* head = map_->buckets_[i];
        if (head != nullptr) {
          node_ = head;
          bucket_index_ = i;
          return;
        }
      }
      node_ = nullptr;
      bucket_index_ = 0;
    }

    NodeBase* node_;
    const UntypedMapBase* map_;
    map_index_t bucket_index_;
  };

  UntypedMapIterator begin() const { return UntypedMapIterator(this); }
  static UntypedMapIterator end() { return UntypedMapIterator(); }

 protected:
  friend struct MapTestPeer;

  // Raw memory for one node, from the arena or the heap.
  NodeBase* AllocNode() {
    void* p = arena_ == nullptr ? ::operator new(layout_.node_size)
                                : arena_->AllocateAligned(layout_.node_size);
    return static_cast<NodeBase*>(p);
  }
  // The same through `serial` (see NewNode) when it is given.
  NodeBase* AllocNode(SerialArena* serial) {
    if (serial == nullptr) return AllocNode();
    return static_cast<NodeBase*>(
        serial->AllocateAligned(AlignUpTo8Saturating(layout_.node_size)));
  }
  // Stores the zero of a bool, 32- or 64-bit kind at `p`.
  static void ZeroScalar(void* p, TypeKind kind) {
    if (kind == kKindBool) {
      *static_cast<bool*>(p) = false;
    } else if (kind == kKind32 || kind == kKindFloat) {
      const uint32_t zero = 0;
      std::memcpy(p, &zero, sizeof(zero));
    } else {
      const uint64_t zero = 0;
      std::memcpy(p, &zero, sizeof(zero));
    }
  }
  // Registers the destructor of the string `s` in a node on the arena.
  void OwnString(std::string* s, SerialArena* serial) {
    if (serial == nullptr) {
      arena_->OwnDestructor(s);
    } else {
      serial->AddCleanup(s, &cleanup::arena_destruct_object<std::string>);
    }
  }

  // Bucket of a key given in hashable form (see `MapKeyTraits`).
  map_index_t BucketNumber(uint64_t bits) const {
    return static_cast<map_index_t>(
               absl::HashOf(bits, reinterpret_cast<uintptr_t>(buckets_))) &
           (bucket_count_ - 1);
  }
  map_index_t BucketNumber(absl::string_view bytes) const {
    return static_cast<map_index_t>(
               absl::HashOf(bytes, reinterpret_cast<uintptr_t>(buckets_))) &
           (bucket_count_ - 1);
  }

  // Prepares for a map of `new_size` entries: grows or shrinks the table
  // when the size leaves the current table's range. Returns whether the
  // table changed (bucket numbers must then be computed again).
  bool ResizeIfLoadIsOutOfRange(map_index_t new_size) {
    const map_index_t high = HighCutoff(bucket_count_);
    if (KESTRIUM_PREDICT_TRUE(new_size <= high) &&
        KESTRIUM_PREDICT_TRUE(bucket_count_ <= 4 || new_size > high / 4)) {
      return false;
    }
    return ResizeForSize(new_size);
  }

  // Links a node whose key is not in the map at the head of `bucket`.
  void LinkNewNode(NodeBase* node, map_index_t bucket) {
    node->next = buckets_[bucket];
    buckets_[bucket] = node;
    if (bucket < first_used_bucket_) first_used_bucket_ = bucket;
    ++size_;
  }

  // The largest size a table of `n` buckets holds: n for 2 to 8 buckets,
  // three quarters of n from 16 on, 0 for the empty table.
  static constexpr map_index_t HighCutoff(map_index_t n) {
    return n - (n / 16) * 4 - (n % 2);
  }

  NodeBase* const* buckets() const { return buckets_; }
  // The position of `node` in `bucket` (a null node for the end; the
  // bucket then says where the absent key would go).
  UntypedMapIterator IteratorAt(NodeBase* node, map_index_t bucket) const {
    return UntypedMapIterator(node, this, bucket);
  }
  map_index_t first_used_bucket() const { return first_used_bucket_; }

  // Exchanges every member but the arena.
  void InternalSwap(UntypedMapBase& other);

 private:
  bool ResizeForSize(map_index_t new_size);
  void Resize(map_index_t new_bucket_count);
  // InsertReplacing for keys of `kKind`.
  template <TypeKind kKind>
  bool InsertReplacingImpl(NodeBase* node);
  // Moves the nodes of `old_table` into the current (new, empty) table;
  // returns the lowest bucket used.
  template <TypeKind kKind>
  map_index_t Rehash(NodeBase* const* old_table, map_index_t old_count);
  NodeBase** AllocateTable(map_index_t bucket_count);
  void FreeTable(NodeBase** table, map_index_t bucket_count);
  map_index_t BucketOfNode(const NodeBase* node) const;
  bool KeysEqual(const NodeBase* node, const void* key) const;
  // Copies the key and the value of `from` (a node of a map with this
  // layout) into the raw node `to`.
  void CopyNode(NodeBase* to, const NodeBase* from);
  void ConstructValue(NodeBase* node, const MessageLite* value_prototype,
                      SerialArena* serial = nullptr);

  uint32_t size_;
  map_index_t bucket_count_;
  map_index_t first_used_bucket_;
  TypeInfo layout_;
  NodeBase** buckets_;
  Arena* arena_;
};

// ============================================================================
// Type traits of typed maps
// ============================================================================

constexpr size_t MapAlignUp(size_t n, size_t alignment) {
  return (n + alignment - 1) & ~(alignment - 1);
}

// Lays out a node as `GetTypeInfoDynamic` does: from byte 8, the key at its
// alignment, the value at its alignment, the whole node rounded up to the
// largest alignment (at least 8).
constexpr TypeInfo MakeTypeInfo(size_t key_size, size_t key_align,
                                size_t value_size, size_t value_align,
                                uint8_t key_kind, uint8_t value_kind) {
  const size_t key_offset = MapAlignUp(NodeBase::kKeyOffset, key_align);
  const size_t value_offset = MapAlignUp(key_offset + key_size, value_align);
  size_t align = 8;
  if (key_align > align) align = key_align;
  if (value_align > align) align = value_align;
  const size_t node_size = MapAlignUp(value_offset + value_size, align);
  return TypeInfo{static_cast<uint16_t>(node_size),
                  static_cast<uint8_t>(value_offset),
                  static_cast<uint8_t>(key_kind | (value_kind << 4))};
}

// How a key type is stored, hashed and compared. Defined for bool, 32- and
// 64-bit integers and std::string; `LookupType` is what lookups accept
// (any string-like argument for string keys).
template <typename Key, typename = void>
struct MapKeyTraits {
  static_assert(sizeof(Key) == 0,
                "map keys are bool, 32- or 64-bit integers or std::string");
};

template <>
struct MapKeyTraits<bool> {
  using LookupType = bool;
  static constexpr UntypedMapBase::TypeKind kKind = UntypedMapBase::kKindBool;
  static uint64_t Hashable(bool key) { return key ? 1 : 0; }
  static bool Equals(const bool& stored, bool key) { return stored == key; }
};

template <typename Key>
struct MapKeyTraits<Key, typename std::enable_if<
                             std::is_integral<Key>::value &&
                             !std::is_same<Key, bool>::value &&
                             (sizeof(Key) == 4 || sizeof(Key) == 8)>::type> {
  using LookupType = Key;
  static constexpr UntypedMapBase::TypeKind kKind =
      sizeof(Key) == 4 ? UntypedMapBase::kKind32 : UntypedMapBase::kKind64;
  // Signed and unsigned keys of one width hash alike, as the untyped
  // lookup sees only their bits.
  static uint64_t Hashable(Key key) {
    using Unsigned = typename std::make_unsigned<Key>::type;
    return static_cast<uint64_t>(static_cast<Unsigned>(key));
  }
  static bool Equals(const Key& stored, Key key) { return stored == key; }
};

template <>
struct MapKeyTraits<std::string> {
  using LookupType = absl::string_view;
  static constexpr UntypedMapBase::TypeKind kKind = UntypedMapBase::kKindString;
  static absl::string_view Hashable(absl::string_view key) { return key; }
  static bool Equals(const std::string& stored, absl::string_view key) {
    return absl::string_view(stored) == key;
  }
};

// The storage kind of a value type.
template <typename T>
constexpr UntypedMapBase::TypeKind MapValueKind() {
  if constexpr (std::is_same<T, bool>::value) {
    return UntypedMapBase::kKindBool;
  } else if constexpr (std::is_enum<T>::value) {
    static_assert(sizeof(T) == 4, "enum values of maps are 32-bit");
    return UntypedMapBase::kKind32;
  } else if constexpr (std::is_integral<T>::value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8,
                  "integer values of maps are 32- or 64-bit");
    return sizeof(T) == 4 ? UntypedMapBase::kKind32 : UntypedMapBase::kKind64;
  } else if constexpr (std::is_same<T, float>::value) {
    return UntypedMapBase::kKindFloat;
  } else if constexpr (std::is_same<T, double>::value) {
    return UntypedMapBase::kKindDouble;
  } else if constexpr (std::is_same<T, std::string>::value) {
    return UntypedMapBase::kKindString;
  } else {
    static_assert(std::is_base_of<MessageLite, T>::value,
                  "map values are scalars, enums, std::string or messages");
    return UntypedMapBase::kKindMessage;
  }
}

// Gives the runtime (parser, reflection, field wrappers) the untyped view of
// a typed map.
struct MapAccess {
  template <typename Key, typename T>
  static UntypedMapBase& Untyped(Map<Key, T>& map) {
    return map;
  }
  template <typename Key, typename T>
  static const UntypedMapBase& Untyped(const Map<Key, T>& map) {
    return map;
  }
};

// Out-of-line helpers of the typed layer for message values, so that typed
// code needs nothing of the message class but its default instance.
KESTRIUM_EXPORT void MapMergeMessageValue(MessageLite& to,
                                          const MessageLite& from);

}  // namespace internal

// ============================================================================
// Map
// ============================================================================

// An entry of a `Map`: the key, fixed, and the value. Entries inside a map
// are built by the map; a `MapPair` made by the caller can be inserted.
template <typename Key, typename T>
struct MapPair {
  using first_type = const Key;
  using second_type = T;

  MapPair(const Key& key, const T& value) : first(key), second(value) {}
  MapPair(const MapPair&) = default;
  MapPair& operator=(const MapPair&) = delete;

  // The entry as a standard pair (a copy).
  operator std::pair<const Key, T>() const {  // NOLINT: implicit by design
    return std::pair<const Key, T>(first, second);
  }

  const Key first;
  T second;
};

// The typed map of map fields. See the file comment.
template <typename Key, typename T>
class Map : private internal::UntypedMapBase {
  using Traits = internal::MapKeyTraits<Key>;
  using LookupType = typename Traits::LookupType;
  using NodeBase = internal::NodeBase;
  using map_index_t = internal::map_index_t;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = MapPair<Key, T>;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using reference = value_type&;
  using const_reference = const value_type&;
  using size_type = size_t;
  using difference_type = ptrdiff_t;

  class const_iterator;

  // A forward iterator over the entries.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Map::value_type;
    using difference_type = ptrdiff_t;
    using pointer = value_type*;
    using reference = value_type&;

    iterator() = default;
    reference operator*() const { return NodeOf(it_.node())->kv; }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      it_.PlusPlus();
      return *this;
    }
    iterator operator++(int) {
      iterator copy = *this;
      it_.PlusPlus();
      return copy;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.it_.Equals(b.it_);
    }
    friend bool operator!=(const iterator& a, const iterator& b) {
      return !a.it_.Equals(b.it_);
    }

   private:
    friend class Map;
    friend class const_iterator;
    explicit iterator(const UntypedMapIterator& it) : it_(it) {}
    UntypedMapIterator it_;
  };

  // A forward iterator over the entries, read-only.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Map::value_type;
    using difference_type = ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    // NOLINTNEXTLINE: implicit like the standard containers'.
    const_iterator(const iterator& it) : it_(it.it_) {}
    reference operator*() const { return NodeOf(it_.node())->kv; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      it_.PlusPlus();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator copy = *this;
      it_.PlusPlus();
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.it_.Equals(b.it_);
    }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) {
      return !a.it_.Equals(b.it_);
    }

   private:
    friend class Map;
    explicit const_iterator(const UntypedMapIterator& it) : it_(it) {}
    UntypedMapIterator it_;
  };

  // ---- Construction --------------------------------------------------------

  // An empty map on the heap; allocates nothing.
  constexpr Map() : UntypedMapBase(nullptr, Layout()) {}
  // An empty map whose nodes come from `arena` (the heap when null).
  explicit Map(Arena* arena) : UntypedMapBase(arena, Layout()) {}
  // A copy of `other` on `arena`.
  Map(Arena* arena, const Map& other) : Map(arena) { insert(other.begin(), other.end()); }

  Map(const Map& other) : Map(nullptr, other) {}
  // Takes over `other`'s table when it is on the heap; copies an arena map.
  Map(Map&& other) noexcept : Map(nullptr) {
    if (other.arena() == nullptr) {
      InternalSwap(other);
    } else {
      insert(other.begin(), other.end());
    }
  }
  template <typename InputIt>
  Map(InputIt first, InputIt last) : Map(nullptr) {
    insert(first, last);
  }

  Map& operator=(const Map& other) {
    if (this != &other) {
      clear();
      insert(other.begin(), other.end());
    }
    return *this;
  }
  // Exchanges tables when both maps are on the same arena (or the heap);
  // copies otherwise.
  Map& operator=(Map&& other) noexcept {
    if (this != &other) {
      if (arena() == other.arena()) {
        InternalSwap(other);
      } else {
        *this = other;
      }
    }
    return *this;
  }

  ~Map() {
    if (arena() == nullptr) ClearTableImpl(false);
  }

  // ---- Capacity ------------------------------------------------------------

  using UntypedMapBase::empty;
  using UntypedMapBase::size;
  size_type max_size() const { return static_cast<size_type>(1) << 31; }

  // ---- Iterators -----------------------------------------------------------

  iterator begin() { return iterator(UntypedMapIterator(this)); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(UntypedMapIterator(this)); }
  const_iterator end() const { return const_iterator(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // ---- Lookup --------------------------------------------------------------

  iterator find(const LookupType& key) { return iterator(FindHelper(key)); }
  const_iterator find(const LookupType& key) const {
    return const_iterator(FindHelper(key));
  }
  bool contains(const LookupType& key) const {
    return FindHelper(key).node() != nullptr;
  }
  size_type count(const LookupType& key) const { return contains(key) ? 1 : 0; }

  // The value of `key`, which must be present (an absent key stops the
  // process).
  T& at(const LookupType& key) {
    NodeBase* node = FindHelper(key).node();
    KESTRIUM_CHECK(node != nullptr) << "key not found: " << key;
    return NodeOf(node)->kv.second;
  }
  const T& at(const LookupType& key) const {
    return const_cast<Map*>(this)->at(key);
  }

  std::pair<iterator, iterator> equal_range(const LookupType& key) {
    iterator it = find(key);
    if (it == end()) return {it, it};
    iterator next = it;
    return {it, ++next};
  }
  std::pair<const_iterator, const_iterator> equal_range(
      const LookupType& key) const {
    const_iterator it = find(key);
    if (it == end()) return {it, it};
    const_iterator next = it;
    return {it, ++next};
  }

  // ---- Insertion -----------------------------------------------------------

  // The value of `key`, inserted in its default state when absent.
  T& operator[](const key_type& key) { return try_emplace(key).first->second; }
  T& operator[](key_type&& key) {
    return try_emplace(std::move(key)).first->second;
  }

  // Inserts `key` with a value made from `args` (a copy of a message value,
  // or constructor arguments of other values) unless the key is present;
  // an existing entry is left untouched. Returns the entry and whether it
  // was inserted.
  template <typename K, typename... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    UntypedMapIterator found = FindHelper(LookupType(key));
    if (found.node() != nullptr) return {iterator(found), false};
    map_index_t bucket = found.bucket_index();
    if (ResizeIfLoadIsOutOfRange(static_cast<map_index_t>(size() + 1))) {
      bucket = BucketNumber(Traits::Hashable(LookupType(key)));
    }
    Node* node = CreateNode(std::forward<K>(key), std::forward<Args>(args)...);
    LinkNewNode(node, bucket);
    return {iterator(IteratorAt(node, bucket)), true};
  }

  // Inserts `value` unless its key is present.
  std::pair<iterator, bool> insert(const value_type& value) {
    return try_emplace(value.first, value.second);
  }
  // Inserts a (key, value) pair or anything else `emplace` accepts.
  template <typename P,
            typename = typename std::enable_if<
                !std::is_same<typename std::decay<P>::type, value_type>::value>::type>
  std::pair<iterator, bool> insert(P&& pair) {
    return try_emplace(std::forward<P>(pair).first,
                       std::forward<P>(pair).second);
  }
  // Inserts every element of the range whose key is not present yet.
  template <typename InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) {
      try_emplace((*first).first, (*first).second);
    }
  }
  void insert(std::initializer_list<std::pair<Key, T>> values) {
    insert(values.begin(), values.end());
  }

  // Inserts (key, value) unless the key is present.
  template <typename K, typename V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  template <typename P>
  std::pair<iterator, bool> emplace(P&& pair) {
    return try_emplace(std::forward<P>(pair).first,
                       std::forward<P>(pair).second);
  }

  // ---- Erasure -------------------------------------------------------------

  // Erases the entry of `key`; returns how many were erased (0 or 1).
  size_type erase(const LookupType& key) {
    UntypedMapIterator it = FindHelper(key);
    if (it.node() == nullptr) return 0;
    UnlinkNode(it.node(), it.bucket_index(), true);
    return 1;
  }
  // Erases the entry at `pos` (not end()); returns the position after it.
  iterator erase(const_iterator pos) {
    UntypedMapIterator it = pos.it_;
    UntypedMapIterator next = it;
    next.PlusPlus();
    UnlinkNode(it.node(), it.bucket_index(), true);
    return iterator(next);
  }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }
  // Erases [first, last).
  iterator erase(const_iterator first, const_iterator last) {
    while (first != last) first = erase(first);
    return iterator(last.it_);
  }

  // Erases every entry; the bucket array is kept for reuse.
  void clear() { ClearTableImpl(true); }

  // Exchanges the contents of the two maps. Maps on the same arena exchange
  // tables in constant time; otherwise the entries are copied both ways and
  // each map keeps its arena.
  void swap(Map& other) {
    if (this != &other) UntypedSwap(other);
  }

 private:
  friend struct internal::MapAccess;
  friend struct internal::MapTestPeer;
  template <typename K, typename V>
  friend class internal::MapFieldLite;
  friend class Arena;
  template <typename U>
  friend class Arena::InternalHelper;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  struct Node : NodeBase {
    value_type kv;
  };

  // The value kind and the node layout are computed on use, so that a map
  // may be declared while its message value type is still incomplete.
  static constexpr TypeKind ValueKind() { return internal::MapValueKind<T>(); }
  static constexpr bool TrivialNode() {
    return Traits::kKind != kKindString && ValueKind() != kKindString &&
           ValueKind() != kKindMessage;
  }
  static constexpr internal::TypeInfo Layout() {
    static_assert(alignof(Key) <= 8 && alignof(T) <= 8,
                  "map keys and values are aligned to at most 8 bytes");
    static_assert(sizeof(Node) < 65536, "map nodes are at most 65535 bytes");
    constexpr internal::TypeInfo layout = internal::MakeTypeInfo(
        sizeof(Key), alignof(Key), sizeof(T), alignof(T), Traits::kKind,
        ValueKind());
    static_assert(layout.node_size == sizeof(Node),
                  "the typed node has the untyped layout");
    return layout;
  }

  static Node* NodeOf(NodeBase* node) { return static_cast<Node*>(node); }

  UntypedMapIterator FindHelper(const LookupType& key) const {
    const map_index_t bucket = BucketNumber(Traits::Hashable(key));
    for (NodeBase* node = buckets()[bucket]; node != nullptr;
         node = node->next) {
      if (Traits::Equals(NodeOf(node)->kv.first, key)) {
        return IteratorAt(node, bucket);
      }
    }
    return IteratorAt(nullptr, bucket);
  }

  // A node holding `key` and a value made from `args`.
  template <typename K, typename... Args>
  Node* CreateNode(K&& key, Args&&... args) {
    Node* node;
    if constexpr (TrivialNode()) {
      node = NodeOf(AllocNode());
      ::new (const_cast<Key*>(&node->kv.first)) Key(std::forward<K>(key));
    } else {
      const MessageLite* prototype = nullptr;
      if constexpr (ValueKind() == kKindMessage) {
        prototype = &T::default_instance();
      }
      node = NodeOf(NewNode(prototype));
      Key& stored_key = const_cast<Key&>(node->kv.first);
      if constexpr (Traits::kKind == kKindString) {
        AssignKey(stored_key, std::forward<K>(key));
      } else {
        stored_key = static_cast<Key>(key);
      }
    }
    T& value = node->kv.second;
    if constexpr (ValueKind() == kKindMessage) {
      static_assert(sizeof...(Args) <= 1, "message values are copied");
      if constexpr (sizeof...(Args) == 1) {
        internal::MapMergeMessageValue(value, args...);
      }
    } else if constexpr (ValueKind() == kKindString) {
      if constexpr (sizeof...(Args) > 0) {
        value.assign(std::forward<Args>(args)...);
      }
    } else if constexpr (TrivialNode()) {
      ::new (&value) T(std::forward<Args>(args)...);
    } else {
      // Scalar value in a node built by NewNode: already zero.
      if constexpr (sizeof...(Args) > 0) value = T(std::forward<Args>(args)...);
    }
    return node;
  }

  template <typename K>
  static void AssignKey(std::string& stored, K&& key) {
    if constexpr (std::is_same<typename std::decay<K>::type,
                               std::string>::value) {
      stored = std::forward<K>(key);
    } else {
      const absl::string_view view(key);
      stored.assign(view.data(), view.size());
    }
  }

  // Copies every entry of `other` into this map: a present key gets a
  // copy of `other`'s value, an absent one is inserted.
  void MergeFrom(const Map& other) {
    if (this == &other) return;
    for (const value_type& entry : other) {
      T& value = (*this)[entry.first];
      if constexpr (ValueKind() == kKindMessage) {
        value.Clear();
        internal::MapMergeMessageValue(value, entry.second);
      } else {
        value = entry.second;
      }
    }
  }
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MAP_H_
