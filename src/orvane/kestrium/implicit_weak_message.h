// A stand-in for message types that are linked only weakly.
//
// When generated code refers to a message type it may not link in (a
// "weak" field), the field is held as an `ImplicitWeakMessage`: a lite
// message that keeps its wire bytes verbatim. Parsing appends every byte up
// to the end of the current limit; serializing writes them back unchanged;
// merging appends another instance's bytes. The bytes are never checked
// against any schema.
//
// Thread safety: as any message.

#ifndef ORVANE_KESTRIUM_IMPLICIT_WEAK_MESSAGE_H_
#define ORVANE_KESTRIUM_IMPLICIT_WEAK_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace internal {

// The wire bytes of a weakly linked message. Heap instances own their bytes
// in a heap string; on an arena the arena destroys the message (and so the
// string).
class KESTRIUM_EXPORT ImplicitWeakMessage final : public MessageLite {
 public:
  ImplicitWeakMessage() : ImplicitWeakMessage(nullptr) {}
  // The default instance's form: no bytes and no string.
  explicit constexpr ImplicitWeakMessage(ConstantInitialized)
      : data_(nullptr) {}
  ~ImplicitWeakMessage() override;

  // The static, empty default instance.
  static const ImplicitWeakMessage& default_instance();

  // The bytes held.
  const std::string& data() const {
    return data_ == nullptr ? GetEmptyString() : *data_;
  }

  void Clear() final;
  size_t ByteSizeLong() const final;
  const ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream* stream) const final;

  // The parse table: every tag goes to the function that takes the bytes.
  static const TcParseTable<0, 0, 0, 0, 2> table_;

 private:
  friend class ::orvane::kestrium::Arena;
  template <typename T>
  friend class ::orvane::kestrium::Arena::InternalHelper;
  friend struct MessageCreator;
  using InternalArenaConstructable_ = void;

  explicit ImplicitWeakMessage(Arena* arena);

  static const char* ParseImpl(MessageLite* msg, const char* ptr,
                               ParseContext* ctx, TcFieldData data,
                               const TcParseTableBase* table,
                               uint32_t hasbits);
  static void MergeImpl(MessageLite& to, const MessageLite& from);

  std::string* data_;
  CachedSize cached_size_;

  static const ClassDataLite<38> class_data_;
};

// Holds the default instance without destroying it at exit.
struct ImplicitWeakMessageDefaultType {
  constexpr ImplicitWeakMessageDefaultType()
      : instance(ConstantInitialized()) {}
  ~ImplicitWeakMessageDefaultType() {}
  union {
    ImplicitWeakMessage instance;
  };
};
KESTRIUM_EXPORT extern ImplicitWeakMessageDefaultType
    implicit_weak_message_default_instance;

inline const ImplicitWeakMessage& ImplicitWeakMessage::default_instance() {
  return implicit_weak_message_default_instance.instance;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IMPLICIT_WEAK_MESSAGE_H_
