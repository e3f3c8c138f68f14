#include "orvane/kestrium/repeated_field.h"

#include <cstddef>
#include <limits>
#include <new>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {

size_t RepeatedArrayBytes(size_t header_size, size_t element_size,
                          size_t num_elements) {
  // The element bytes and the header must both fit once rounded up to 8, on
  // the heap as on an arena; a wrapped size would allocate short.
  KESTRIUM_CHECK(num_elements <=
                 (std::numeric_limits<size_t>::max() & ~7) / element_size)
      << "Requested size is too large to fit into size_t.";
  const size_t element_bytes = num_elements * element_size;
  KESTRIUM_CHECK(element_bytes <=
                 (std::numeric_limits<size_t>::max() & ~7) - header_size)
      << "Requested size is too large to fit into size_t.";
  return (header_size + element_bytes + 7) & ~size_t{7};
}

void* AllocateRepeatedArray(Arena* arena, size_t bytes) {
  if (arena == nullptr) return ::operator new(bytes);
  return arena->AllocateForArray(bytes);
}

void FreeRepeatedArray(Arena* arena, void* p, size_t bytes) {
  if (arena == nullptr) {
    ::operator delete(p, bytes);
  } else {
    arena->ReturnArrayMemory(p, bytes);
  }
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
