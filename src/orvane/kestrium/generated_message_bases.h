// Shared base classes of generated full messages.
//
// `internal::ZeroFieldsBase` is the base of message types without any field
// (for example empty request types): clearing, sizing, serializing, merging,
// copying and swapping only concern their unknown fields, so the generated
// class needs no code of its own for them. It still supplies its class data
// (`GetClassData`), whose merge function is `MergeImpl`.
//
// For generated code; applications use such classes like any message.

#ifndef ORVANE_KESTRIUM_GENERATED_MESSAGE_BASES_H_
#define ORVANE_KESTRIUM_GENERATED_MESSAGE_BASES_H_

#include <cstddef>
#include <cstdint>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

class KESTRIUM_EXPORT ZeroFieldsBase : public Message {
 public:
  // Empties the unknown fields.
  void Clear() final;
  // The size of the unknown fields, cached.
  size_t ByteSizeLong() const final;
  // Writes the unknown fields.
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream* stream) const final;

 protected:
  constexpr ZeroFieldsBase() = default;
  explicit ZeroFieldsBase(Arena* arena) : Message(arena) {}
  ~ZeroFieldsBase() override;

  // The class data's merge function: appends `from`'s unknown fields.
  static void MergeImpl(MessageLite& to, const MessageLite& from);
  // Replaces `to`'s unknown fields by a copy of `from`'s.
  static void CopyImpl(Message& to, const Message& from);
  // Exchanges the unknown fields (the messages may be on different arenas).
  void InternalSwap(ZeroFieldsBase* other);

  // Where the class data's cached size offset points.
  CachedSize _cached_size_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_GENERATED_MESSAGE_BASES_H_
