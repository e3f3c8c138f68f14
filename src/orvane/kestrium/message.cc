// Message, its descriptor methods, and the generated message factory.

#include "orvane/kestrium/message.h"

#include <cstdio>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/reflection_ops.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {

// ============================================================================
// Message

Metadata Message::GetMetadata() const {
  // Descriptors are assigned lazily. A null reflection pointer in a class that has a descriptor
  // table triggers AssignDescriptors, after which the pointer is loaded again. The acquire loads
  // let a thread that sees a published pointer without taking a lock also see the data written
  // before its release.
  const internal::ClassDataFull& data = GetClassData()->full();
  const Reflection* reflection =
      __atomic_load_n(&data.reflection, __ATOMIC_ACQUIRE);
  if (reflection == nullptr && data.descriptor_table != nullptr) {
    internal::AssignDescriptors(data.descriptor_table);
    reflection = __atomic_load_n(&data.reflection, __ATOMIC_ACQUIRE);
  }
  // The descriptor is loaded last, after any assignment above has run. A class with neither
  // reflection nor a descriptor table passes its null reflection on to the caller.
  return Metadata{__atomic_load_n(&data.descriptor, __ATOMIC_ACQUIRE),
                  reflection};
}

namespace {

// Whether `candidate` is `root` or lives inside it.
bool IsDescendant(const Message& root, const Message& candidate) {
  // Identity is by address, so an equal message stored elsewhere does not count. The walk is depth
  // first and stops at the first match; without one it visits every message reachable through the
  // listed fields.
  if (&root == &candidate) return true;
  const Reflection* reflection = root.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(root, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(root, field);
      for (int i = 0; i < size; ++i) {
        if (IsDescendant(reflection->GetRepeatedMessage(root, field, i),
                         candidate)) {
          return true;
        }
      }
    } else if (IsDescendant(reflection->GetMessage(root, field), candidate)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void Message::CopyFrom(const Message& from) {
  // IsDescendant is also true for the message itself, so without this return a self-copy would go
  // through the temporary for nothing.
  if (&from == this) return;
  const internal::ClassData* data = GetClassData();
  const internal::ClassData* from_data = from.GetClassData();
  // Different class data does not by itself mean a different type: two classes may share one
  // descriptor, and such a copy is allowed. MergeFrom then takes its reflection path.
  if (data != from_data) {
    const Descriptor* descriptor = GetDescriptor();
    KESTRIUM_CHECK_EQ(from.GetDescriptor(), descriptor)
        << GetTypeName()
        << ": Tried to copy from a message with a different type. to: "
        << GetTypeName() << ", from: " << from.GetTypeName();
  }
  if (IsDescendant(*this, from)) {
    // Clearing this message would destroy `from`: copy it out first.
    Message* temp = from.New(nullptr);
    // The temporary has the class of `from`, not of this message, so the second merge may still
    // cross classes. It is owned here and deleted once its contents are merged back.
    temp->MergeFrom(from);
    Clear();
    MergeFrom(*temp);
    delete temp;
    return;
  }
  Clear();
  MergeFrom(from);
}

void Message::MergeFrom(const Message& from) {
  const internal::ClassData* data = GetClassData();
  // The direct merge function expects both sides to have the same class, so it runs just when the
  // class data is identical and provides one. Everything else merges field by field through
  // reflection.
  if (data == from.GetClassData() && data->merge_to_from != nullptr) {
    KESTRIUM_CHECK(&from != this) << "&from != this";
    data->merge_to_from(*this, from);
    return;
  }
  internal::ReflectionOps::Merge(from, this);
}

void Message::DiscardUnknownFields() {
  internal::ReflectionOps::DiscardUnknownFields(this);
}

bool Message::IsInitialized() const { return MessageLite::IsInitialized(); }

void Message::FindInitializationErrors(std::vector<std::string>* errors) const {
  internal::ReflectionOps::FindInitializationErrors(*this, "", errors);
}

std::string Message::InitializationErrorString() const {
  std::vector<std::string> errors;
  FindInitializationErrors(&errors);
  // Two entries "a" and "b" give "a, b"; no errors give an empty string.
  return absl::StrJoin(errors, ", ");
}

void Message::CheckInitialized() const {
  KESTRIUM_CHECK(IsInitialized())
      << "Message of type \"" << GetDescriptor()->full_name()
      << "\" is missing required fields: " << InitializationErrorString();
}

size_t Message::SpaceUsedLong() const {
  return GetReflection()->SpaceUsedLong(*this);
}

const UnknownFieldSet& Message::GetUnknownFields() const {
  return _internal_metadata_.unknown_fields<UnknownFieldSet>(
      &UnknownFieldSet::default_instance);
}

UnknownFieldSet* Message::MutableUnknownFields() {
  // Takes no default instance, unlike GetUnknownFields: the caller may write to the result, so the
  // shared default must not be handed out.
  return _internal_metadata_.mutable_unknown_fields<UnknownFieldSet>();
}

namespace {

absl::string_view FullTypeName(const internal::ClassData* data) {
  // The descriptor is reached through the class's prototype, so no message instance is needed. The
  // returned view points into the descriptor or at the literal.
  const Descriptor* descriptor =
      static_cast<const Message*>(data->prototype)->GetDescriptor();
  if (descriptor == nullptr) return "(unknown)";
  return descriptor->full_name();
}

std::string FullInitializationErrorString(const MessageLite& msg) {
  // The cast is unchecked: `msg` must really be a Message. The same holds for the other functions
  // here that cast.
  return static_cast<const Message&>(msg).InitializationErrorString();
}

// Full types without a constant table parse with one built from their
// descriptor.
const internal::TcParseTableBase* FullTcTable(const MessageLite& msg) {
  return Message::GetTcParseTableImpl(msg);
}

size_t FullSpaceUsedLong(const MessageLite& msg) {
  return static_cast<const Message&>(msg).SpaceUsedLong();
}

// A full message reached as a MessageLite prints its text-format debug
// string (text_format.cc).
std::string FullDebugString(const MessageLite& msg) {
  return static_cast<const Message&>(msg).DebugString();
}

}  // namespace

// The initialisers are positional and must follow the member order of DescriptorMethods.
// FullInitializationErrorString and FullDebugString have the same signature, so swapping them
// would still compile.
const internal::DescriptorMethods Message::kDescriptorMethods = {
    FullTypeName, FullInitializationErrorString, FullTcTable,
    FullSpaceUsedLong, FullDebugString,
};

// ============================================================================
// MessageFactory

MessageFactory::~MessageFactory() = default;

namespace {

// The factory of generated types: prototypes by descriptor, descriptor
// tables by file name.
class GeneratedMessageFactory final : public MessageFactory {
 public:
  static GeneratedMessageFactory* singleton() {
    // Created on first use and never deleted, so registered prototypes can still be looked up
    // while other static objects are being destroyed.
    static auto* instance = new GeneratedMessageFactory;
    return instance;
  }

  void RegisterFile(const internal::DescriptorTable* table) {
    absl::MutexLock lock(&mutex_);
    if (!files_.emplace(table->filename, table).second) {
      KESTRIUM_LOG(FATAL) << "File is already registered: " << table->filename;
    }
  }

  void RegisterType(const Descriptor* descriptor, const Message* prototype) {
    absl::MutexLock lock(&mutex_);
    // `emplace` does not overwrite, so if execution continues after a duplicate, the first
    // prototype stays in place.
    if (!types_.emplace(descriptor, prototype).second) {
      KESTRIUM_LOG(DFATAL) << "Type is already registered: "
                           << descriptor->full_name();
    }
  }

  const Message* GetPrototype(const Descriptor* type) override {
    const Message* generated = GetGeneratedPrototype(type);
    if (generated != nullptr ||
        type->file()->pool() != DescriptorPool::generated_pool()) {
      return generated;
    }
    // A type of the generated pool without a generated class (an option
    // or feature type known only from its file): a dynamic prototype,
    // remembered like the generated ones.
    const Message* prototype = DynamicFactory()->GetPrototype(type);
    // The lock is taken only after the dynamic factory has returned, because that factory
    // delegates to the generated one and mutex_ is not reentrant.
    absl::MutexLock lock(&mutex_);
    // If two threads get here for the same type, the first insertion wins and both return that
    // entry.
    return types_.emplace(type, prototype).first->second;
  }

  // The default instance of `type`'s generated class, or null.
  const Message* GetGeneratedPrototype(const Descriptor* type) {
    {
      absl::ReaderMutexLock lock(&mutex_);
      auto it = types_.find(type);
      // There are three outcomes: a generated entry is returned, a remembered dynamic one yields
      // null without another attempt, and a missing one goes on to load the type's file.
      if (it != types_.end() && !IsDynamic(it->second)) return it->second;
      if (it != types_.end()) return nullptr;
    }
    // Files are keyed by name alone, so a file of the same name in another pool would otherwise
    // match the wrong table.
    if (type->file()->pool() != DescriptorPool::generated_pool()) {
      return nullptr;
    }
    const internal::DescriptorTable* table = nullptr;
    {
      absl::ReaderMutexLock lock(&mutex_);
      auto it = files_.find(type->file()->name());
      if (it != files_.end()) table = it->second;
    }
    if (table == nullptr) return nullptr;
    // Assigning registers every type of the file (without holding our lock,
    // which registration takes).
    internal::AssignDescriptors(table);
    // Looks again because the assignment may have added the type. It can still be absent, or
    // meanwhile have been remembered as dynamic by another thread; both give null.
    absl::ReaderMutexLock lock(&mutex_);
    auto it = types_.find(type);
    return it == types_.end() || IsDynamic(it->second) ? nullptr : it->second;
  }

 private:
  static bool IsDynamic(const Message* prototype) {
    return prototype->GetClassData()->is_dynamic;
  }

  // Makes the prototypes of generated-pool types without a generated
  // class. Their sub-message fields of generated types use the generated
  // classes.
  static DynamicMessageFactory* DynamicFactory() {
    // Lives for the rest of the process, as types_ keeps raw pointers to the prototypes it makes.
    static DynamicMessageFactory* const factory = [] {
      auto* f = new DynamicMessageFactory(DescriptorPool::generated_pool());
      f->SetDelegateToGeneratedFactory(true);
      return f;
    }();
    return factory;
  }

  // Guards both maps. It must not be held across AssignDescriptors, which registers types through
  // RegisterType and would deadlock.
  absl::Mutex mutex_;
  absl::flat_hash_map<std::string, const internal::DescriptorTable*> files_
      ABSL_GUARDED_BY(mutex_);
  // Holds generated and dynamic prototypes side by side; IsDynamic tells them apart. Keys are
  // descriptor addresses, so types of the same name in different pools stay distinct.
  absl::flat_hash_map<const Descriptor*, const Message*> types_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace

MessageFactory* MessageFactory::generated_factory() {
  return GeneratedMessageFactory::singleton();
}

const Message* MessageFactory::TryGetGeneratedPrototype(
    const Descriptor* type) {
  // Unlike GetPrototype, this never builds a dynamic prototype, so null means that no generated
  // class was found.
  return GeneratedMessageFactory::singleton()->GetGeneratedPrototype(type);
}

void MessageFactory::InternalRegisterGeneratedFile(
    const internal::DescriptorTable* table) {
  // A file has to be registered before its types can be loaded on demand, since the lookup finds
  // the descriptor table by file name.
  GeneratedMessageFactory::singleton()->RegisterFile(table);
}

void MessageFactory::InternalRegisterGeneratedMessage(
    const Descriptor* descriptor, const Message* prototype) {
  GeneratedMessageFactory::singleton()->RegisterType(descriptor, prototype);
}

}  // namespace kestrium
}  // namespace orvane
