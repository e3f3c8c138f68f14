// Message, Reflection and MessageFactory: messages described by descriptors.
//
// `Message` is the base of every full (descriptor-backed) message class. On
// top of `MessageLite` it knows its `Descriptor` and its `Reflection`, the
// object that reads and writes any field by its `FieldDescriptor`:
//
//   const Reflection* r = msg.GetReflection();
//   const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName("id");
//   r->SetInt32(&msg, f, 42);
//   std::vector<const FieldDescriptor*> present;
//   r->ListFields(msg, &present);
//
// Misusing reflection (a field of another type, a repeated accessor on a
// singular field, the wrong value kind, an index past the end) is a
// programming error: the process stops with a "Kestrium reflection usage
// error" naming the method, the message type, the field and the problem.
//
// `MessageFactory` hands out prototypes for descriptors;
// `MessageFactory::generated_factory()` knows every generated type.
//
// Thread safety: `Reflection` and factories are immutable or internally
// locked and may be shared; messages are single-thread objects.

#ifndef ORVANE_KESTRIUM_MESSAGE_H_
#define ORVANE_KESTRIUM_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/stubs/port.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {

class MessageFactory;
class Reflection;
template <typename T>
class RepeatedFieldRef;
template <typename T>
class MutableRepeatedFieldRef;
template <typename Element>
class RepeatedPtrField;
class MapKey;
class MapValueConstRef;
class MapValueRef;
class MapIterator;
class ConstMapIterator;

namespace internal {
class ExtensionSet;
class MapFieldBase;
class ReflectionAccessor;
class RepeatedFieldAccessor;
struct TailCallTableInfo;
}  // namespace internal

// The descriptor and the reflection of a message type.
struct Metadata {
  const Descriptor* descriptor;
  const Reflection* reflection;
};

// ============================================================================
// Message
// ============================================================================

// The base class of full message classes. See the file comment.
class KESTRIUM_EXPORT Message : public MessageLite {
 public:
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // The type's descriptor and reflection. Null for a type whose
  // descriptors have not been assigned to its class data (a class that is
  // not registered with any descriptor table).
  Metadata GetMetadata() const;
  const Descriptor* GetDescriptor() const { return GetMetadata().descriptor; }
  const Reflection* GetReflection() const { return GetMetadata().reflection; }

  Message* New() const { return New(nullptr); }
  Message* New(Arena* arena) const {
    return static_cast<Message*>(MessageLite::New(arena));
  }

  // Makes this message a copy of `from`, which must be of the same type
  // (same descriptor; the classes may differ, e.g. a dynamic message). A
  // `from` that lives inside this message is copied through a temporary.
  void CopyFrom(const Message& from);
  // Merges `from` in: singular fields are overwritten, repeated ones
  // appended, sub-messages merged. Messages of the same class use the
  // class's merge function, others go through reflection.
  void MergeFrom(const Message& from);

  // Empties the unknown fields of this message and of all its
  // sub-messages.
  void DiscardUnknownFields();

  // Whether every required field, also of sub-messages and extensions, is
  // set.
  bool IsInitialized() const;
  // Appends the paths of the missing required fields ("a.b", "list[2].c",
  // "(pkg.ext).d") to `errors`.
  void FindInitializationErrors(std::vector<std::string>* errors) const;
  // The missing required fields joined by ", ".
  std::string InitializationErrorString() const;
  // Stops the process when a required field is missing, with
  // "Message of type \"<full name>\" is missing required fields: " and the
  // missing paths.
  void CheckInitialized() const;

  // The memory the message uses: its object plus what it owns on the heap
  // or arena (containers, long strings, sub-messages, extensions, unknown
  // fields).
  size_t SpaceUsedLong() const;

  // Debug strings in the text format, for logs only (text_format.h): they
  // start with a marker that keeps them from being parsed, redact sensitive
  // fields and expand `Any`. `PrintDebugString` writes `DebugString` to
  // standard output.
  std::string DebugString() const;
  std::string ShortDebugString() const;
  std::string Utf8DebugString() const;
  void PrintDebugString() const;

  // The unknown fields.
  const UnknownFieldSet& GetUnknownFields() const;
  UnknownFieldSet* MutableUnknownFields();

  // The descriptor methods every full class puts in its class data.
  static const internal::DescriptorMethods kDescriptorMethods;

  // The parse table of `msg`'s type when its class data holds none: built
  // from the descriptor by the type's `Reflection` on first use (once per
  // `Reflection`, thread-safe) and kept until the `Reflection` is destroyed.
  static const internal::TcParseTableBase* GetTcParseTableImpl(
      const MessageLite& msg);

 protected:
  constexpr Message() = default;
  explicit Message(Arena* arena) : MessageLite(arena) {}

 private:
  friend class Reflection;
  friend class internal::ReflectionAccessor;
};

namespace internal {

// Grants reflection and the reflection operations access to the parts of a
// message that are not public.
class ReflectionAccessor {
 public:
  static InternalMetadata* metadata(Message* message) {
    return &message->_internal_metadata_;
  }
  static const InternalMetadata& metadata(const Message& message) {
    return message._internal_metadata_;
  }
};

}  // namespace internal

// ============================================================================
// Reflection
// ============================================================================

// Reads and writes the fields of messages of one type. Every accessor takes
// the message and a field of the message's type; see the file comment for
// what counts as misuse. Getters of absent fields return the field's
// default (for messages, the default instance of the field's type).
//
// Enums are read and written as `EnumValueDescriptor`s or as numbers (the
// `EnumValue` forms). A number that a closed enum does not define is not
// stored: it becomes a varint unknown field of the field's number.
//
// Sub-message ownership (`SetAllocatedMessage`, `ReleaseMessage`,
// `AddAllocatedMessage`) follows the arena rules: what the message stores
// always lives on the message's arena or, for a heap message, on the heap.
// The `UnsafeArena` forms skip those checks.
class KESTRIUM_EXPORT Reflection final {
 public:
  // `schema` describes the layout of `descriptor`'s objects; `pool` is where
  // extensions are looked up and `factory` makes sub-messages (both not
  // owned).
  Reflection(const Descriptor* descriptor,
             const internal::ReflectionSchema& schema,
             const DescriptorPool* pool, MessageFactory* factory);
  Reflection(const Reflection&) = delete;
  Reflection& operator=(const Reflection&) = delete;
  ~Reflection();

  const Descriptor* descriptor() const { return descriptor_; }
  // The extension of this type with `number` among those the reflection
  // knows: the pool it was made with (a dynamic factory's pool, say), else
  // the pool of the type's file. Null when there is none.
  const FieldDescriptor* FindKnownExtensionByNumber(int number) const;
  MessageFactory* GetMessageFactory() const { return message_factory_; }

  // ---- Unknown fields and extensions --------------------------------------

  const UnknownFieldSet& GetUnknownFields(const Message& message) const;
  UnknownFieldSet* MutableUnknownFields(Message* message) const;
  // The extension set; the type must have extension ranges.
  const internal::ExtensionSet& GetExtensionSet(const Message& message) const;
  internal::ExtensionSet* MutableExtensionSet(Message* message) const;

  // ---- Whole-message operations ------------------------------------------

  // The memory `message` uses (see `Message::SpaceUsedLong`).
  size_t SpaceUsedLong(const Message& message) const;

  // Exchanges the contents of two messages of this type. On different
  // arenas each side receives a copy on its own arena.
  void Swap(Message* message1, Message* message2) const;
  // Exchanges the listed fields (oneofs as a whole, each once).
  void SwapFields(Message* message1, Message* message2,
                  const std::vector<const FieldDescriptor*>& fields) const;
  // Both must be on the same arena; nothing is copied.
  void UnsafeArenaSwap(Message* lhs, Message* rhs) const;
  void UnsafeArenaSwapFields(
      Message* lhs, Message* rhs,
      const std::vector<const FieldDescriptor*>& fields) const;
  void UnsafeShallowSwapFields(
      Message* lhs, Message* rhs,
      const std::vector<const FieldDescriptor*>& fields) const;

  // The present fields, regular ones and extensions, in field-number order
  // (non-empty repeated fields count as present).
  void ListFields(const Message& message,
                  std::vector<const FieldDescriptor*>* output) const;
  // Whether no field is present and, for `IsEmpty`, there are no unknown
  // fields.
  bool IsEmpty(const Message& message) const;
  bool IsEmptyIgnoringUnknownFields(const Message& message) const;

  // ---- Field-level operations ----------------------------------------------

  // Singular fields only. Fields without presence are present when they
  // hold a non-default value (any set bit for floats, so -0.0 counts).
  bool HasField(const Message& message, const FieldDescriptor* field) const;
  // Repeated fields only.
  int FieldSize(const Message& message, const FieldDescriptor* field) const;
  // Back to the default (empty for repeated fields), has-bit cleared, and
  // for a oneof member that is set, the oneof cleared.
  void ClearField(Message* message, const FieldDescriptor* field) const;
  // Clears `field` only when it is the set member of its oneof.
  void ClearOneofField(Message* message, const FieldDescriptor* field) const;
  bool HasOneof(const Message& message, const OneofDescriptor* oneof) const;
  void ClearOneof(Message* message, const OneofDescriptor* oneof) const;
  // The set member of `oneof`, or null.
  const FieldDescriptor* GetOneofFieldDescriptor(
      const Message& message, const OneofDescriptor* oneof) const;

  void RemoveLast(Message* message, const FieldDescriptor* field) const;
  // Removes the last element of a repeated message field and hands it to
  // the caller on the heap (a copy when the message is on an arena).
  KESTRIUM_NODISCARD Message* ReleaseLast(Message* message,
                                          const FieldDescriptor* field) const;
  KESTRIUM_NODISCARD Message* UnsafeArenaReleaseLast(
      Message* message, const FieldDescriptor* field) const;
  void SwapElements(Message* message, const FieldDescriptor* field, int index1,
                    int index2) const;

  // ---- Singular fields -------------------------------------------------------

  int32_t GetInt32(const Message& message, const FieldDescriptor* field) const;
  int64_t GetInt64(const Message& message, const FieldDescriptor* field) const;
  uint32_t GetUInt32(const Message& message,
                     const FieldDescriptor* field) const;
  uint64_t GetUInt64(const Message& message,
                     const FieldDescriptor* field) const;
  float GetFloat(const Message& message, const FieldDescriptor* field) const;
  double GetDouble(const Message& message, const FieldDescriptor* field) const;
  bool GetBool(const Message& message, const FieldDescriptor* field) const;
  std::string GetString(const Message& message,
                        const FieldDescriptor* field) const;
  const EnumValueDescriptor* GetEnum(const Message& message,
                                     const FieldDescriptor* field) const;
  int GetEnumValue(const Message& message, const FieldDescriptor* field) const;
  const Message& GetMessage(const Message& message,
                            const FieldDescriptor* field,
                            MessageFactory* factory = nullptr) const;

  // A reference to the value, possibly to `*scratch`, which the call may
  // overwrite.
  const std::string& GetStringReference(const Message& message,
                                        const FieldDescriptor* field,
                                        std::string* scratch) const;
  // A view of the value, valid until the field changes.
  absl::string_view GetStringView(const Message& message,
                                  const FieldDescriptor* field) const;
  absl::Cord GetCord(const Message& message,
                     const FieldDescriptor* field) const;

  void SetInt32(Message* message, const FieldDescriptor* field,
                int32_t value) const;
  void SetInt64(Message* message, const FieldDescriptor* field,
                int64_t value) const;
  void SetUInt32(Message* message, const FieldDescriptor* field,
                 uint32_t value) const;
  void SetUInt64(Message* message, const FieldDescriptor* field,
                 uint64_t value) const;
  void SetFloat(Message* message, const FieldDescriptor* field,
                float value) const;
  void SetDouble(Message* message, const FieldDescriptor* field,
                 double value) const;
  void SetBool(Message* message, const FieldDescriptor* field,
               bool value) const;
  void SetString(Message* message, const FieldDescriptor* field,
                 std::string value) const;
  void SetString(Message* message, const FieldDescriptor* field,
                 const absl::Cord& value) const;
  // `value` must be a value of the field's enum.
  void SetEnum(Message* message, const FieldDescriptor* field,
               const EnumValueDescriptor* value) const;
  void SetEnumValue(Message* message, const FieldDescriptor* field,
                    int value) const;

  // The sub-message, created on the message's arena (from `factory`, or
  // this reflection's factory) and marked present when it is absent.
  Message* MutableMessage(Message* message, const FieldDescriptor* field,
                          MessageFactory* factory = nullptr) const;
  // Makes `sub_message` the value (null clears the field). A heap
  // `sub_message` given to a message on an arena is owned by that arena; a
  // `sub_message` on another arena is copied and stays where it is.
  void SetAllocatedMessage(Message* message, Message* sub_message,
                           const FieldDescriptor* field) const;
  // Stores `sub_message` as it is; it must be owned like `message`.
  void UnsafeArenaSetAllocatedMessage(Message* message, Message* sub_message,
                                      const FieldDescriptor* field) const;
  // Leaves the field unset and hands out its sub-message on the heap (a
  // copy when the message is on an arena); null when it was unset.
  KESTRIUM_NODISCARD Message* ReleaseMessage(
      Message* message, const FieldDescriptor* field,
      MessageFactory* factory = nullptr) const;
  // The same, handing out the stored object as it is.
  KESTRIUM_NODISCARD Message* UnsafeArenaReleaseMessage(
      Message* message, const FieldDescriptor* field,
      MessageFactory* factory = nullptr) const;

  // ---- Repeated fields -------------------------------------------------------

  int32_t GetRepeatedInt32(const Message& message, const FieldDescriptor* field,
                           int index) const;
  int64_t GetRepeatedInt64(const Message& message, const FieldDescriptor* field,
                           int index) const;
  uint32_t GetRepeatedUInt32(const Message& message,
                             const FieldDescriptor* field, int index) const;
  uint64_t GetRepeatedUInt64(const Message& message,
                             const FieldDescriptor* field, int index) const;
  float GetRepeatedFloat(const Message& message, const FieldDescriptor* field,
                         int index) const;
  double GetRepeatedDouble(const Message& message, const FieldDescriptor* field,
                           int index) const;
  bool GetRepeatedBool(const Message& message, const FieldDescriptor* field,
                       int index) const;
  std::string GetRepeatedString(const Message& message,
                                const FieldDescriptor* field, int index) const;
  const std::string& GetRepeatedStringReference(const Message& message,
                                                const FieldDescriptor* field,
                                                int index,
                                                std::string* scratch) const;
  absl::string_view GetRepeatedStringView(const Message& message,
                                          const FieldDescriptor* field,
                                          int index) const;
  const EnumValueDescriptor* GetRepeatedEnum(const Message& message,
                                             const FieldDescriptor* field,
                                             int index) const;
  int GetRepeatedEnumValue(const Message& message, const FieldDescriptor* field,
                           int index) const;
  const Message& GetRepeatedMessage(const Message& message,
                                    const FieldDescriptor* field,
                                    int index) const;

  void SetRepeatedInt32(Message* message, const FieldDescriptor* field,
                        int index, int32_t value) const;
  void SetRepeatedInt64(Message* message, const FieldDescriptor* field,
                        int index, int64_t value) const;
  void SetRepeatedUInt32(Message* message, const FieldDescriptor* field,
                         int index, uint32_t value) const;
  void SetRepeatedUInt64(Message* message, const FieldDescriptor* field,
                         int index, uint64_t value) const;
  void SetRepeatedFloat(Message* message, const FieldDescriptor* field,
                        int index, float value) const;
  void SetRepeatedDouble(Message* message, const FieldDescriptor* field,
                         int index, double value) const;
  void SetRepeatedBool(Message* message, const FieldDescriptor* field,
                       int index, bool value) const;
  void SetRepeatedString(Message* message, const FieldDescriptor* field,
                         int index, std::string value) const;
  void SetRepeatedEnum(Message* message, const FieldDescriptor* field,
                       int index, const EnumValueDescriptor* value) const;
  void SetRepeatedEnumValue(Message* message, const FieldDescriptor* field,
                            int index, int value) const;
  Message* MutableRepeatedMessage(Message* message,
                                  const FieldDescriptor* field,
                                  int index) const;

  void AddInt32(Message* message, const FieldDescriptor* field,
                int32_t value) const;
  void AddInt64(Message* message, const FieldDescriptor* field,
                int64_t value) const;
  void AddUInt32(Message* message, const FieldDescriptor* field,
                 uint32_t value) const;
  void AddUInt64(Message* message, const FieldDescriptor* field,
                 uint64_t value) const;
  void AddFloat(Message* message, const FieldDescriptor* field,
                float value) const;
  void AddDouble(Message* message, const FieldDescriptor* field,
                 double value) const;
  void AddBool(Message* message, const FieldDescriptor* field,
               bool value) const;
  void AddString(Message* message, const FieldDescriptor* field,
                 std::string value) const;
  void AddEnum(Message* message, const FieldDescriptor* field,
               const EnumValueDescriptor* value) const;
  void AddEnumValue(Message* message, const FieldDescriptor* field,
                    int value) const;
  // A new element, from `factory` or this reflection's factory.
  Message* AddMessage(Message* message, const FieldDescriptor* field,
                      MessageFactory* factory = nullptr) const;
  // Appends `new_entry`, taking ownership (a copy when it lives on another
  // arena than the message).
  void AddAllocatedMessage(Message* message, const FieldDescriptor* field,
                           Message* new_entry) const;
  // Appends `new_entry` as it is; it must be owned like `message`.
  void UnsafeArenaAddAllocatedMessage(Message* message,
                                      const FieldDescriptor* field,
                                      Message* new_entry) const;

  // ---- Typed repeated views (defined in reflection.h) ---------------------

  // A view of repeated `field` with elements of C++ type `T`; a `T` that
  // does not fit the field stops the process.
  template <typename T>
  RepeatedFieldRef<T> GetRepeatedFieldRef(const Message& message,
                                          const FieldDescriptor* field) const;
  template <typename T>
  MutableRepeatedFieldRef<T> GetMutableRepeatedFieldRef(
      Message* message, const FieldDescriptor* field) const;

  // ---- Raw repeated access -------------------------------------------------

  // The repeated container of `field` (`RepeatedField<T>` for scalars,
  // `RepeatedField<int>` for enums, `RepeatedPtrField<std::string>` and
  // `RepeatedPtrField<Message>`), checked against the requested C++ type
  // and, for messages, the requested message type (null: any). Prefer
  // `RepeatedFieldRef` (reflection.h).
  const void* GetRawRepeatedField(const Message& message,
                                  const FieldDescriptor* field,
                                  FieldDescriptor::CppType cpp_type,
                                  const Descriptor* message_type) const;
  void* MutableRawRepeatedField(Message* message, const FieldDescriptor* field,
                                FieldDescriptor::CppType cpp_type,
                                const Descriptor* message_type) const;

  // The shared, stateless accessor of the storage of repeated `field`, by
  // C++ type: one each for int32 (also enums), int64, uint32, uint64,
  // double, float, bool, strings, map fields and other messages. Use it on
  // what `GetRawRepeatedField` returns. A singular `field` is a fatal check.
  const internal::RepeatedFieldAccessor* RepeatedFieldAccessor(
      const FieldDescriptor* field) const;

  // ---- Run-time parse tables -------------------------------------------------

  // A new parse table for this type in the layout of generated tables, with
  // the schema's offsets. The caller owns it and frees it with
  // `DeleteTcParseTable` of this reflection. Messages get theirs through
  // `Message::GetTcParseTableImpl`, which builds one per reflection.
  const internal::TcParseTableBase* CreateTcParseTable() const;
  void DeleteTcParseTable(const internal::TcParseTableBase* table) const;

  // ---- Map fields (map_field.h) ---------------------------------------------
  //
  // Each takes a map field of this type; any other field stops the process
  // with the usage error "Field is not a map field.". The map is made
  // current first (rebuilt from the repeated view when that was modified);
  // the const forms may run on several threads at once.

  // Points `val` at the value of `key`; false when absent.
  bool LookupMapValue(const Message& message, const FieldDescriptor* field,
                      const MapKey& key, MapValueConstRef* val) const;
  // Points `val` at the value of `key`, inserting a default value (zero,
  // empty, or a new message) when absent; true when it was inserted.
  bool InsertOrLookupMapValue(Message* message, const FieldDescriptor* field,
                              const MapKey& key, MapValueRef* val) const;
  // Erases `key`; true when it was present.
  bool DeleteMapValue(Message* message, const FieldDescriptor* field,
                      const MapKey& key) const;
  bool ContainsMapKey(const Message& message, const FieldDescriptor* field,
                      const MapKey& key) const;
  // Iterators over the entries, in the map's (unspecified) order. Changing
  // the map invalidates them.
  MapIterator MapBegin(Message* message, const FieldDescriptor* field) const;
  MapIterator MapEnd(Message* message, const FieldDescriptor* field) const;
  ConstMapIterator ConstMapBegin(const Message* message,
                                 const FieldDescriptor* field) const;
  ConstMapIterator ConstMapEnd(const Message* message,
                               const FieldDescriptor* field) const;
  // The number of keys.
  int MapSize(const Message& message, const FieldDescriptor* field) const;
  // The field's storage, without synchronisation.
  const internal::MapFieldBase* GetMapData(const Message& message,
                                           const FieldDescriptor* field) const;
  internal::MapFieldBase* MutableMapData(Message* message,
                                         const FieldDescriptor* field) const;

 private:
  // The entries of a repeated message field; for a map field, its repeated
  // view (made current; the mutable form leaves the map stale).
  const RepeatedPtrField<Message>& GetRepeatedMessages(
      const Message& message, const FieldDescriptor* field) const;
  RepeatedPtrField<Message>* MutableRepeatedMessages(
      Message* message, const FieldDescriptor* field) const;
  void CheckMapField(const FieldDescriptor* field, const char* method) const;
  friend class Message;

  // Layout access.
  template <typename T>
  const T& GetRaw(const Message& message, const FieldDescriptor* field) const;
  template <typename T>
  T* MutableRaw(Message* message, const FieldDescriptor* field) const;
  const uint32_t* GetHasBits(const Message& message) const;
  uint32_t* MutableHasBits(Message* message) const;
  bool IsHasBitSet(const Message& message, const FieldDescriptor* field) const;
  void SetHasBit(Message* message, const FieldDescriptor* field) const;
  void ClearHasBit(Message* message, const FieldDescriptor* field) const;
  uint32_t GetOneofCase(const Message& message,
                        const OneofDescriptor* oneof) const;
  uint32_t* MutableOneofCase(Message* message,
                             const OneofDescriptor* oneof) const;
  bool HasOneofField(const Message& message,
                     const FieldDescriptor* field) const;
  // Frees what the set member of `oneof` owns and clears the case word.
  void ClearOneofImpl(Message* message, const OneofDescriptor* oneof) const;
  // Prepares a oneof member for a new value: clears another set member and
  // stores `field`'s number in the case word.
  void PrepareOneofMember(Message* message, const FieldDescriptor* field) const;
  // Marks a singular regular field as set (has-bit or oneof case).
  template <typename T>
  void SetField(Message* message, const FieldDescriptor* field,
                const T& value) const;
  // Presence of a regular (non-extension) singular field.
  bool HasFieldSingular(const Message& message,
                        const FieldDescriptor* field) const;
  // Whether the stored value of a field without presence differs from the
  // default (the hint-bit check).
  bool IsSingularFieldNonEmpty(const Message& message,
                               const FieldDescriptor* field) const;
  void ClearFieldImpl(Message* message, const FieldDescriptor* field) const;
  int FieldSizeImpl(const Message& message, const FieldDescriptor* field) const;

  const std::string& GetStringImpl(const Message& message,
                                   const FieldDescriptor* field) const;
  absl::string_view GetStringViewImpl(const Message& message,
                                      const FieldDescriptor* field) const;
  void SetStringImpl(Message* message, const FieldDescriptor* field,
                     absl::string_view value) const;
  // Closed enums keep numbers they do not define as unknown fields.
  bool AcceptEnumValue(Message* message, const FieldDescriptor* field,
                       int value) const;

  const Message* GetDefaultMessageInstance(const FieldDescriptor* field,
                                           MessageFactory* factory) const;
  Message* AddMessageImpl(Message* message, const FieldDescriptor* field,
                          MessageFactory* factory) const;
  template <bool unsafe>
  void AddAllocatedMessageImpl(Message* message, const FieldDescriptor* field,
                               Message* new_entry) const;

  void SwapField(Message* message1, Message* message2,
                 const FieldDescriptor* field) const;
  void SwapOneof(Message* message1, Message* message2,
                 const OneofDescriptor* oneof) const;
  // Swaps the fields in place or, across arenas, by copying.
  void SwapFieldsImpl(Message* lhs, Message* rhs,
                      const std::vector<const FieldDescriptor*>& fields) const;
  void InternalSwap(Message* lhs, Message* rhs) const;

  // The usage checks; each stops the process naming `method`.
  void CheckField(const FieldDescriptor* field, const char* method) const;
  void CheckSingular(const FieldDescriptor* field, const char* method,
                     FieldDescriptor::CppType cpp_type) const;
  void CheckRepeated(const FieldDescriptor* field, const char* method,
                     FieldDescriptor::CppType cpp_type) const;
  void CheckIndex(const Message& message, const FieldDescriptor* field,
                  const char* method, int index) const;
  void CheckEnumValue(const FieldDescriptor* field, const char* method,
                      const EnumValueDescriptor* value) const;

  const Descriptor* const descriptor_;
  const internal::ReflectionSchema schema_;
  const DescriptorPool* const descriptor_pool_;
  MessageFactory* const message_factory_;

  // ---- Run-time parse table (generated_message_reflection_tctable.cc) ----
  // The steps of CreateTcParseTable that fill the table's arrays.
  void PopulateTcParseFastEntries(
      const internal::TailCallTableInfo& table_info,
      internal::TcParseTableBase::FastFieldEntry* fast_entries) const;
  void PopulateTcParseEntries(
      const internal::TailCallTableInfo& table_info,
      internal::TcParseTableBase::FieldEntry* entries) const;
  void PopulateTcParseFieldAux(const internal::TailCallTableInfo& table_info,
                               internal::FieldAux* field_aux) const;
  // Built on first use by Message::GetTcParseTableImpl.
  mutable absl::once_flag tcparse_table_once_;
  mutable const internal::TcParseTableBase* tcparse_table_ = nullptr;
};

// ============================================================================
// MessageFactory
// ============================================================================

// Hands out prototypes for message types; `prototype->New()` makes
// instances. Implementations must be thread-safe.
class KESTRIUM_EXPORT MessageFactory {
 public:
  MessageFactory() = default;
  MessageFactory(const MessageFactory&) = delete;
  MessageFactory& operator=(const MessageFactory&) = delete;
  virtual ~MessageFactory();

  // The prototype of `type`, or null when this factory cannot make it. It
  // lives as long as the factory.
  virtual const Message* GetPrototype(const Descriptor* type) = 0;

  // The process-wide factory of generated types: its prototypes are the
  // default instances of the generated classes of the generated pool.
  static MessageFactory* generated_factory();

  // The generated prototype of `type`, never a dynamic one; null when
  // `type` has no generated class.
  static const Message* TryGetGeneratedPrototype(const Descriptor* type);

  // Registration of generated files and types, called by generated code
  // and the descriptor machinery.
  static void InternalRegisterGeneratedFile(
      const internal::DescriptorTable* table);
  static void InternalRegisterGeneratedMessage(const Descriptor* descriptor,
                                               const Message* prototype);
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MESSAGE_H_
