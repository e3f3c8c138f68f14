// Dynamic messages: messages of types known only through a `Descriptor`.
//
// A `DynamicMessageFactory` lays out, once per message type, objects that
// look to the runtime like those of a generated class: the same kinds of
// field storage (containers, arena strings, message pointers, map fields,
// the extension set) at offsets computed from the descriptor, with a
// `Reflection` over that layout. Parsing runs through a parse table built
// from the descriptor on first use, serialization and merging through
// reflection, so a dynamic message reads and writes exactly the bytes a
// generated class of the same schema does.
//
//   DynamicMessageFactory factory;                 // or factory(&pool)
//   const Message* prototype = factory.GetPrototype(descriptor);
//   std::unique_ptr<Message> msg(prototype->New());
//   msg->ParseFromString(bytes);
//   const Reflection* r = msg->GetReflection();
//
// Ownership and lifetime: the factory owns every prototype and type record
// it creates and frees them when it is destroyed. Instances (from `New()`)
// belong to their creator or arena, but must not outlive the factory, whose
// records they point to; the factory's pool must outlive both.
//
// Thread safety: `GetPrototype` may be called from any thread (the factory
// holds a mutex); instances are ordinary single-thread messages.

#ifndef ORVANE_KESTRIUM_DYNAMIC_MESSAGE_H_
#define ORVANE_KESTRIUM_DYNAMIC_MESSAGE_H_

#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

namespace internal {
class DynamicMessage;
struct DynamicTypeInfo;
}  // namespace internal

// Makes prototypes of dynamic messages for any descriptor. See the file
// comment.
class KESTRIUM_EXPORT DynamicMessageFactory : public MessageFactory {
 public:
  // Extensions of a parsed type are looked up in the type's own pool.
  DynamicMessageFactory();
  // `pool` (not owned) is the pool the types' reflections search for
  // extensions; it must outlive the factory.
  explicit DynamicMessageFactory(const DescriptorPool* pool);
  ~DynamicMessageFactory() override;

  // When `enable` is true, types of the generated pool that have a
  // generated class get that class's default instance instead of a dynamic
  // prototype. Off after construction. Set it before the first
  // `GetPrototype`: prototypes already handed out stay as they are.
  void SetDelegateToGeneratedFactory(bool enable) {
    delegate_to_generated_factory_ = enable;
  }

  // The prototype of `type`, created on the first request and kept until
  // the factory is destroyed. `type` must not be null ("type != nullptr").
  // Sub-message fields of dynamic types get their prototypes from this
  // factory, so a whole tree of types shares one factory.
  const Message* GetPrototype(const Descriptor* type) override;

 private:
  // The work of GetPrototype with the mutex held; also called for the types
  // a type refers to while its prototype is being built.
  const Message* GetPrototypeNoLock(const Descriptor* type)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  friend class internal::DynamicMessage;

  const DescriptorPool* const pool_;
  bool delegate_to_generated_factory_ = false;
  absl::Mutex mutex_;
  absl::flat_hash_map<const Descriptor*,
                      std::unique_ptr<internal::DynamicTypeInfo>>
      types_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DYNAMIC_MESSAGE_H_
