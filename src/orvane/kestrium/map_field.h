// MapFieldBase: the member that stores a map field in full messages.
//
// Full (descriptor-backed) messages keep each map field in a
// `MapFieldBase`: the map itself and, created only when reflection asks for
// it, a mirror of the map as a repeated field of entry messages. The two
// views are kept consistent lazily by a three-state machine (map modified,
// repeated field modified, clean).
//
// This header declares the class and its synchronisation points so that
// generated code and the parser can refer to them. The reflection side (the
// repeated mirror and the functions below) arrives with map reflection;
// until then none of these declarations has a definition, and code that
// needs one fails to link rather than running against a half-made field.

#ifndef ORVANE_KESTRIUM_MAP_FIELD_H_
#define ORVANE_KESTRIUM_MAP_FIELD_H_

#include "orvane/kestrium/map.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// The map field of a full message. See the file comment.
class KESTRIUM_EXPORT MapFieldBase {
 public:
  // Which view is current.
  enum State : int {
    kStateMapModified = 0,       // the map is current, the mirror stale
    kStateRepeatedModified = 1,  // the mirror is current, the map stale
    kStateClean = 2,             // both are current
  };

  // Makes the map current: when the repeated mirror was modified, the map
  // is rebuilt from its entries (later entries of a key win). Every map
  // operation that goes through reflection, and the parser before it adds
  // entries to a field wrapped for reflection, calls this first.
  void SyncMapWithRepeatedField() const;

  // Makes the repeated mirror current, creating it on first use.
  void SyncRepeatedFieldWithMap() const;

  // Marks the map as modified (the mirror becomes stale), when a mirror
  // exists.
  void SetMapDirty();

  // The storage (the map, and the word holding the entry prototype or the
  // mirror's payload) is added with map reflection.
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MAP_FIELD_H_
