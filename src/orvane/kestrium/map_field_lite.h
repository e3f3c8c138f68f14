// MapFieldLite: the member that stores a map field in lite messages.
//
// Generated lite classes hold one `MapFieldLite<Key, T>` per map field and
// expose its map through the `NAME()` and `mutable_NAME()` accessors. It is
// a `Map<Key, T>` with the operations a message needs on its fields:
// merging, swapping, clearing and memory accounting. The table-driven
// parser fills it through the map's untyped view.
//
// Thread safety: as for the map itself.

#ifndef ORVANE_KESTRIUM_MAP_FIELD_LITE_H_
#define ORVANE_KESTRIUM_MAP_FIELD_LITE_H_

#include <cstddef>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/map.h"

namespace orvane {
namespace kestrium {
namespace internal {

// The map field of a lite message. See the file comment.
template <typename Key, typename T>
class MapFieldLite {
 public:
  // A field without entries (for constant-initialised default instances).
  constexpr MapFieldLite() = default;
  // A field whose map lives on `arena` (the heap when null).
  explicit MapFieldLite(Arena* arena) : map_(arena) {}
  // A copy of `from` on `arena` (the copy constructor of a message).
  MapFieldLite(Arena* arena, const MapFieldLite& from) : map_(arena) {
    MergeFrom(from);
  }

  MapFieldLite(const MapFieldLite&) = delete;
  MapFieldLite& operator=(const MapFieldLite&) = delete;

  const Map<Key, T>& GetMap() const { return map_; }
  Map<Key, T>* MutableMap() { return &map_; }

  int size() const { return static_cast<int>(map_.size()); }
  void Clear() { map_.clear(); }

  // Adds every entry of `other`: a key present in both gets `other`'s value
  // (message values are cleared, then merged from `other`'s).
  void MergeFrom(const MapFieldLite& other) { map_.MergeFrom(other.map_); }

  // Exchanges the entries with `other` (see `Map::swap`).
  void Swap(MapFieldLite* other) { map_.swap(other->map_); }
  // Exchanges tables without copying; both fields must be on one arena.
  void InternalSwap(MapFieldLite* other) {
    KESTRIUM_DCHECK(map_.arena() == other->map_.arena());
    map_.InternalSwap(other->map_);
  }

  size_t SpaceUsedExcludingSelfLong() const {
    return map_.SpaceUsedExcludingSelfLong();
  }

 private:
  Map<Key, T> map_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MAP_FIELD_LITE_H_
