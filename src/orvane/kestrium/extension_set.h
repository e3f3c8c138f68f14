// Extension fields: storage, registry, parsing and serialization.
//
// A message type that declares extension ranges holds an
// `internal::ExtensionSet`, which keeps the values of its extension fields by
// field number. Generated code reaches it in three ways:
//
//   * through `ExtensionIdentifier` objects, one per extension, together with
//     the type traits below (`PrimitiveTypeTraits`, `StringTypeTraits`,
//     `EnumTypeTraits`, `MessageTypeTraits` and their repeated forms), which
//     turn the typed accessors of the extendee class into calls of the
//     set's untyped accessors;
//   * through the process-wide registry, filled at start-up by the
//     identifiers' `Register()` calls, from which the parser learns the type
//     of every extension number it meets;
//   * through `_InternalSerialize` and `ByteSize`, which the generated
//     serializer calls between its regular fields so that the output stays
//     ordered by field number.
//
// The generated shape, for a message `Foo` with an extension range and an
// optional int32 extension `bar = 100`:
//
//   extern ExtensionIdentifier<Foo, PrimitiveTypeTraits<int32_t>,
//                              WireFormatLite::TYPE_INT32, false> bar;
//   ...
//   ExtensionIdentifier<Foo, PrimitiveTypeTraits<int32_t>,
//                       WireFormatLite::TYPE_INT32, false> bar(100, 0);
//   // in the file's static initialiser:
//   bar.Register();
//
//   // Foo's accessors forward to the traits:
//   template <typename Traits, FieldType kType, bool kPacked>
//   typename Traits::ConstType GetExtension(
//       const ExtensionIdentifier<Foo, Traits, kType, kPacked>& id) const {
//     return Traits::Get(id.number(), _impl_._extensions_, id.default_value());
//   }
//
// Storage. Values live in a flat array sorted by number while there are at
// most 256 of them (capacities 1, 4, 16, 64, 256) and in an ordered B-tree
// map beyond that. Scalars are stored inline; strings, messages and repeated
// containers are separate objects, made on the set's arena when it has one.
// A cleared extension keeps its storage for reuse and reads as absent.
//
// Unknown input. Fields whose number has no registered extension, or whose
// wire type does not fit the extension, are kept as unknown fields of the
// message; they are not parse errors.
//
// Thread safety: registration happens during static initialisation and is
// not synchronised; lookups afterwards are read-only and may run on any
// thread. An `ExtensionSet` belongs to its message and is single-threaded.

#ifndef ORVANE_KESTRIUM_EXTENSION_SET_H_
#define ORVANE_KESTRIUM_EXTENSION_SET_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/metadata_lite.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/common.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {

class Descriptor;
class DescriptorPool;
class FieldDescriptor;
class Message;
class MessageFactory;

namespace io {
class EpsCopyOutputStream;
}  // namespace io

namespace internal {

class ParseContext;

// The declared type of a field, numbered as `WireFormatLite::FieldType`
// (1 = double ... 18 = sint64), stored in one byte.
using FieldType = uint8_t;

// Verifies the bytes of a lazily parsed message extension. This runtime
// parses every message extension eagerly; the function is recorded at
// registration so that generated code keeps one shape.
using LazyEagerVerifyFnType = const char* (*)(const char* ptr,
                                              ParseContext* ctx);

// Whether an extension was declared lazy. Recorded only (see above).
enum class LazyAnnotation : int8_t {
  kUndefined = 0,
  kLazy = 1,
  kEager = 2,
};

// ============================================================================
// ExtensionInfo and finders
// ============================================================================

// What the registry (or a finder) knows about one extension of an extendee.
struct ExtensionInfo {
  // Checks a closed enum's value: `func(arg, value)`.
  struct EnumValidityCheck {
    bool (*func)(const void* arg, int value);
    const void* arg;
  };
  // A message extension's type: its prototype and parse table.
  struct MessageInfo {
    const MessageLite* prototype;
    const TcParseTableBase* tc_table;
  };

  constexpr ExtensionInfo() : enum_validity_check{nullptr, nullptr} {}
  constexpr ExtensionInfo(const MessageLite* extendee, int number,
                          FieldType type, bool is_repeated, bool is_packed)
      : message(extendee),
        number(number),
        type(type),
        is_repeated(is_repeated),
        is_packed(is_packed),
        enum_validity_check{nullptr, nullptr} {}

  // The key: the extendee's prototype and the field number.
  const MessageLite* message = nullptr;
  int number = 0;

  FieldType type = 0;
  bool is_repeated = false;
  bool is_packed = false;
  bool is_lazy = false;

  union {
    EnumValidityCheck enum_validity_check;  // TYPE_ENUM
    MessageInfo message_info;               // TYPE_MESSAGE, TYPE_GROUP
  };

  // The extension's descriptor (full runtime only; null from the registry).
  const FieldDescriptor* descriptor = nullptr;
  // See LazyEagerVerifyFnType.
  LazyEagerVerifyFnType lazy_eager_verify_func = nullptr;
};

// Finds the `ExtensionInfo` of an extension number for one extendee.
class KESTRIUM_EXPORT ExtensionFinder {
 public:
  virtual ~ExtensionFinder();

  // Fills `*output` and returns true when extension `number` is known.
  virtual bool Find(int number, ExtensionInfo* output) = 0;
};

// Looks extensions up in the process-wide registry filled by generated code.
class KESTRIUM_EXPORT GeneratedExtensionFinder : public ExtensionFinder {
 public:
  explicit GeneratedExtensionFinder(const MessageLite* extendee)
      : extendee_(extendee) {}

  bool Find(int number, ExtensionInfo* output) override;

 private:
  const MessageLite* extendee_;
};

// Looks extensions up in a descriptor pool: the extension of `extendee` with
// the number is taken from `pool` and its prototype (for message types) from
// `factory`. Used by full-runtime parses whose context carries a pool.
//
// This finder is the seam to the descriptor layer and is defined with it
// (in libkestrium, not in the lite runtime). `Find` fills the info from the
// extension's descriptor: type, repetition, packing, the descriptor itself,
// a value check for closed enums (the enum's values) and, for message
// extensions, the factory's prototype and its parse table. When the factory
// returns no prototype for a message extension, `Find` logs, at error level,
// "Extension factory's GetPrototype() returned nullptr; extension: " + the
// extension's full name, and returns false, so that the field is kept as an
// unknown field: input bytes never stop the process.
class KESTRIUM_EXPORT DescriptorPoolExtensionFinder : public ExtensionFinder {
 public:
  DescriptorPoolExtensionFinder(const DescriptorPool* pool,
                                MessageFactory* factory,
                                const Descriptor* extendee)
      : pool_(pool), factory_(factory), containing_type_(extendee) {}

  bool Find(int number, ExtensionInfo* output) override;

 private:
  const DescriptorPool* pool_;
  MessageFactory* factory_;
  const Descriptor* containing_type_;
};

// ============================================================================
// ExtensionSet
// ============================================================================

// The extension values of one message. See the file comment.
//
// Accessors take the field number and, where they may create the extension,
// its declared type (and for repeated fields whether it is packed) and its
// descriptor (null in lite use). Reading an extension with the wrong kind of
// accessor, or a repeated element out of range, is a caller error checked in
// debug builds; reading or writing the elements of a repeated extension that
// does not exist, or writing an extension with an accessor of another type,
// stops the process.
class KESTRIUM_EXPORT ExtensionSet {
 public:
  constexpr ExtensionSet() : ExtensionSet(nullptr, 0) {}
  explicit ExtensionSet(Arena* arena) : ExtensionSet(arena, 0) {}
  ExtensionSet(const ExtensionSet&) = delete;
  ExtensionSet& operator=(const ExtensionSet&) = delete;
  // Frees the values of a heap set; a set on an arena frees nothing.
  ~ExtensionSet();

  // ---------------------------------------------------------------------
  // Registration (called by generated code during static initialisation).
  // Registering the same (extendee, number) twice stops the process.

  // Scalar, string and bytes extensions.
  static void RegisterExtension(const MessageLite* extendee, int number,
                                FieldType type, bool is_repeated,
                                bool is_packed);
  // Enum extensions. Closed enums are validated with `validation_data` (see
  // `GenerateEnumData`); null data (open enums) accepts every value.
  static void RegisterEnumExtension(const MessageLite* extendee, int number,
                                    FieldType type, bool is_repeated,
                                    bool is_packed,
                                    const uint32_t* validation_data);
  // Message and group extensions of the type of `prototype`.
  static void RegisterMessageExtension(const MessageLite* extendee, int number,
                                       FieldType type, bool is_repeated,
                                       bool is_packed,
                                       const MessageLite* prototype,
                                       LazyEagerVerifyFnType verify_func,
                                       LazyAnnotation is_lazy);

  // A reference to a weakly linked default instance: the address of a
  // pointer that is null (or is itself null) while the type is not linked
  // in.
  using WeakPrototypeRef = const void* const*;

  // Whether extensions that refer to the types in `messages` register in
  // this pass: true when "all of them are linked in" equals
  // `is_preregistration`. Extensions whose types are all present register in
  // the pre-registration pass, the others in the later one.
  static bool ShouldRegisterAtThisTime(
      std::initializer_list<WeakPrototypeRef> messages,
      bool is_preregistration);

  // ---------------------------------------------------------------------
  // Queries

  // Whether the singular extension `number` is present (not cleared); for a
  // repeated extension, whether it has elements.
  bool Has(int number) const;
  // Whether the extension is held unparsed. Always false: message extensions
  // are parsed eagerly.
  bool HasLazy(int number) const;
  // The element count of repeated extension `number` (0 when absent).
  int ExtensionSize(int number) const;
  // The declared type of extension `number`, which must exist.
  FieldType ExtensionType(int number) const;
  // The number of present extensions (singular and not cleared, or repeated
  // with elements).
  int NumExtensions() const;
  // Whether the set holds no extension record at all (cleared ones count).
  bool IsEmpty() const { return Size() == 0; }
  // Marks extension `number` cleared: it reads as absent but keeps its
  // storage (scalars), is emptied (strings, repeated containers) or cleared
  // (messages), ready for reuse.
  void ClearExtension(int number);
  // Clears every extension, keeping storage.
  void Clear();

  Arena* GetArena() const { return arena_; }

  // ---------------------------------------------------------------------
  // Singular scalars. Getters return `default_value` when absent.

  int32_t GetInt32(int number, int32_t default_value) const;
  int64_t GetInt64(int number, int64_t default_value) const;
  uint32_t GetUInt32(int number, uint32_t default_value) const;
  uint64_t GetUInt64(int number, uint64_t default_value) const;
  float GetFloat(int number, float default_value) const;
  double GetDouble(int number, double default_value) const;
  bool GetBool(int number, bool default_value) const;
  int GetEnum(int number, int default_value) const;

  void SetInt32(int number, FieldType type, int32_t value,
                const FieldDescriptor* descriptor);
  void SetInt64(int number, FieldType type, int64_t value,
                const FieldDescriptor* descriptor);
  void SetUInt32(int number, FieldType type, uint32_t value,
                 const FieldDescriptor* descriptor);
  void SetUInt64(int number, FieldType type, uint64_t value,
                 const FieldDescriptor* descriptor);
  void SetFloat(int number, FieldType type, float value,
                const FieldDescriptor* descriptor);
  void SetDouble(int number, FieldType type, double value,
                 const FieldDescriptor* descriptor);
  void SetBool(int number, FieldType type, bool value,
               const FieldDescriptor* descriptor);
  void SetEnum(int number, FieldType type, int value,
               const FieldDescriptor* descriptor);

  // ---------------------------------------------------------------------
  // Repeated scalars. `index` must be in range.

  int32_t GetRepeatedInt32(int number, int index) const;
  int64_t GetRepeatedInt64(int number, int index) const;
  uint32_t GetRepeatedUInt32(int number, int index) const;
  uint64_t GetRepeatedUInt64(int number, int index) const;
  float GetRepeatedFloat(int number, int index) const;
  double GetRepeatedDouble(int number, int index) const;
  bool GetRepeatedBool(int number, int index) const;
  int GetRepeatedEnum(int number, int index) const;

  void SetRepeatedInt32(int number, int index, int32_t value);
  void SetRepeatedInt64(int number, int index, int64_t value);
  void SetRepeatedUInt32(int number, int index, uint32_t value);
  void SetRepeatedUInt64(int number, int index, uint64_t value);
  void SetRepeatedFloat(int number, int index, float value);
  void SetRepeatedDouble(int number, int index, double value);
  void SetRepeatedBool(int number, int index, bool value);
  void SetRepeatedEnum(int number, int index, int value);

  void AddInt32(int number, FieldType type, bool packed, int32_t value,
                const FieldDescriptor* descriptor);
  void AddInt64(int number, FieldType type, bool packed, int64_t value,
                const FieldDescriptor* descriptor);
  void AddUInt32(int number, FieldType type, bool packed, uint32_t value,
                 const FieldDescriptor* descriptor);
  void AddUInt64(int number, FieldType type, bool packed, uint64_t value,
                 const FieldDescriptor* descriptor);
  void AddFloat(int number, FieldType type, bool packed, float value,
                const FieldDescriptor* descriptor);
  void AddDouble(int number, FieldType type, bool packed, double value,
                 const FieldDescriptor* descriptor);
  void AddBool(int number, FieldType type, bool packed, bool value,
               const FieldDescriptor* descriptor);
  void AddEnum(int number, FieldType type, bool packed, int value,
               const FieldDescriptor* descriptor);

  // ---------------------------------------------------------------------
  // Strings and bytes

  const std::string& GetString(int number,
                               const std::string& default_value) const;
  void SetString(int number, FieldType type, std::string value,
                 const FieldDescriptor* descriptor);
  std::string* MutableString(int number, FieldType type,
                             const FieldDescriptor* descriptor);

  const std::string& GetRepeatedString(int number, int index) const;
  void SetRepeatedString(int number, int index, std::string value);
  std::string* MutableRepeatedString(int number, int index);
  void AddString(int number, FieldType type, std::string value,
                 const FieldDescriptor* descriptor);
  std::string* AddString(int number, FieldType type,
                         const FieldDescriptor* descriptor);

  // ---------------------------------------------------------------------
  // Messages and groups

  // The message, or `default_value` when absent.
  const MessageLite& GetMessage(int number,
                                const MessageLite& default_value) const;
  // The message, created from `prototype` on the set's arena when absent.
  MessageLite* MutableMessage(int number, FieldType type,
                              const MessageLite& prototype,
                              const FieldDescriptor* descriptor);
  // Makes `message` the value; null clears the extension. A message on the
  // set's arena (or a heap message for a heap set) is taken over as is; a
  // heap message given to an arena set is owned by the arena; a message on
  // another arena is copied. A previous heap value is deleted.
  void SetAllocatedMessage(int number, FieldType type,
                           const FieldDescriptor* descriptor,
                           MessageLite* message);
  // Makes `message`, which must be owned like the set (same arena, or the
  // heap for a heap set), the value without any ownership checks.
  void UnsafeArenaSetAllocatedMessage(int number, FieldType type,
                                      const FieldDescriptor* descriptor,
                                      MessageLite* message);
  // Removes the extension and returns its message as a heap object owned by
  // the caller (a heap copy when the set is on an arena); null when absent.
  KESTRIUM_NODISCARD MessageLite* ReleaseMessage(int number,
                                                 const MessageLite& prototype);
  // Removes the extension and returns its message as it is (owned by the
  // set's arena, if any).
  KESTRIUM_NODISCARD MessageLite* UnsafeArenaReleaseMessage(
      int number, const MessageLite& prototype);

  const MessageLite& GetRepeatedMessage(int number, int index) const;
  MessageLite* MutableRepeatedMessage(int number, int index);
  // Appends a new element of the type of `prototype` (a cleared element
  // when one is kept for reuse).
  MessageLite* AddMessage(int number, FieldType type,
                          const MessageLite& prototype,
                          const FieldDescriptor* descriptor);

  // ---------------------------------------------------------------------
  // Any repeated extension

  void RemoveLast(int number);
  // Message elements only; as RepeatedPtrField's forms.
  KESTRIUM_NODISCARD MessageLite* ReleaseLast(int number);
  KESTRIUM_NODISCARD MessageLite* UnsafeArenaReleaseLast(int number);
  void SwapElements(int number, int index1, int index2);

  // The repeated container of extension `number` (a `RepeatedField<T>` or
  // `RepeatedPtrField<T>` by type; `RepeatedField<int>` for enums,
  // `RepeatedPtrField<MessageLite>` for messages), created when absent.
  void* MutableRawRepeatedField(int number, FieldType type, bool packed,
                                const FieldDescriptor* descriptor);
  // The same for an extension that must exist.
  void* MutableRawRepeatedField(int number);
  // The container, or `default_value` when absent.
  const void* GetRawRepeatedField(int number, const void* default_value) const;

  // ---------------------------------------------------------------------
  // Merging and swapping. `extendee` is the message type's prototype.

  // Merges `other` in: scalars overwrite, strings are assigned, messages
  // merged, repeated containers appended. Cleared extensions of `other` are
  // skipped. `other` must not be this set.
  void MergeFrom(const MessageLite* extendee, const ExtensionSet& other);
  // Exchanges the contents. Sets on different arenas exchange copies, so
  // each set's values stay on its own arena.
  void Swap(const MessageLite* extendee, ExtensionSet* other);
  // Exchanges the storage; both sets must be on the same arena.
  void InternalSwap(ExtensionSet* other);
  // Exchanges (or moves) the one extension `number`, copying across arenas.
  void SwapExtension(const MessageLite* extendee, ExtensionSet* other,
                     int number);
  // Exchanges the records of extension `number` without copying; both sets
  // must be on the same arena.
  void UnsafeShallowSwapExtension(ExtensionSet* other, int number);

  // Whether every present message extension (and element) is initialized.
  bool IsInitialized(const MessageLite* extendee) const;

  // ---------------------------------------------------------------------
  // Parsing. `extendee` is the message type's prototype and `metadata` the
  // message's metadata, where unknown fields go. Each returns the position
  // after what it consumed, or null on malformed input.

  // Parses the field with `tag` (already consumed) at `ptr`: an extension
  // found in the registry whose wire type fits (a packed payload is accepted
  // for any repeated scalar extension, packed or not, and the other way
  // round) is stored here; anything else is kept as an unknown field. The
  // fallback of the table-driven parser calls this for the messages whose
  // table has an extension offset.
  const char* ParseField(uint64_t tag, const char* ptr,
                         const MessageLite* extendee,
                         InternalMetadata* metadata, ParseContext* ctx);
  // The same: message extensions are always parsed eagerly.
  const char* ParseFieldMaybeLazily(uint64_t tag, const char* ptr,
                                    const MessageLite* extendee,
                                    InternalMetadata* metadata,
                                    ParseContext* ctx) {
    return ParseField(tag, ptr, extendee, metadata, ctx);
  }
  // Parses the value of extension `number` described by `info` at `ptr`;
  // `was_packed` says that the input holds a packed payload.
  const char* ParseFieldWithExtensionInfo(int number, bool was_packed,
                                          const ExtensionInfo& info,
                                          InternalMetadata* metadata,
                                          const char* ptr, ParseContext* ctx);

  // Parses the fields of one message-set item (after its start tag, tag
  // 11) up to the end-group or 0 tag, which is recorded as the context's
  // last tag; the caller requires tag 12. A type id of 0 or above the
  // largest field number fails the parse. A message whose type id has no
  // registered message extension is kept as a length-delimited unknown
  // field under the type id. Other fields of the item go to `ParseField`,
  // except items nested in the item, which are skipped.
  const char* ParseMessageSetItem(const char* ptr, const MessageLite* extendee,
                                  InternalMetadata* metadata,
                                  ParseContext* ctx);
  // The parse loop of a message-set type: items (tag 11, charged one level
  // of depth and of group depth, ended by tag 12) go to
  // `ParseMessageSetItem`, a 0 or end-group tag ends the message (recorded
  // as the last tag), other fields go to `ParseField`.
  const char* ParseMessageSet(const char* ptr, const MessageLite* extendee,
                              InternalMetadata* metadata, ParseContext* ctx);

  // The same three for full messages (defined in libkestrium): unknown
  // fields go to the message's `UnknownFieldSet`, and extensions are looked
  // up in the context's descriptor pool when it carries one
  // (`DescriptorPoolExtensionFinder`), otherwise in the registry.
  const char* ParseField(uint64_t tag, const char* ptr, const Message* extendee,
                         InternalMetadata* metadata, ParseContext* ctx);
  const char* ParseMessageSetItem(const char* ptr, const Message* extendee,
                                  InternalMetadata* metadata,
                                  ParseContext* ctx);
  const char* ParseMessageSet(const char* ptr, const Message* extendee,
                              InternalMetadata* metadata, ParseContext* ctx);

  // ---------------------------------------------------------------------
  // Serialization, with the sizes cached by the last `ByteSize`.

  // Writes the extensions whose numbers lie in [start_field_number,
  // end_field_number), in number order.
  uint8_t* _InternalSerialize(const MessageLite* extendee,
                              int start_field_number, int end_field_number,
                              uint8_t* target,
                              io::EpsCopyOutputStream* stream) const {
    if (flat_size_ == 0) return target;
    return _InternalSerializeImpl(extendee, start_field_number,
                                  end_field_number, target, stream);
  }
  // Writes every extension, in number order.
  uint8_t* _InternalSerializeAll(const MessageLite* extendee, uint8_t* target,
                                 io::EpsCopyOutputStream* stream) const {
    if (flat_size_ == 0) return target;
    return _InternalSerializeAllImpl(extendee, target, stream);
  }
  // Writes every extension as a message-set item: tag 11, tag 16, the
  // number, tag 26 with the message, tag 12. Extensions that are not
  // singular messages are logged as invalid and written as ordinary fields.
  uint8_t* InternalSerializeMessageSetWithCachedSizesToArray(
      const MessageLite* extendee, uint8_t* target,
      io::EpsCopyOutputStream* stream) const;

  // The serialized size of all extensions; caches the payload sizes of
  // packed extensions and the sizes of messages. An empty set answers
  // inline, without a call.
  size_t ByteSize() const {
    if (flat_size_ == 0) return 0;
    return ByteSizeImpl();
  }
  // The same for the message-set form.
  size_t MessageSetByteSize() const {
    if (flat_size_ == 0) return 0;
    return MessageSetByteSizeImpl();
  }

  // Bytes used by the storage and the values, excluding the set itself.
  size_t SpaceUsedExcludingSelfLong() const;

  // The flat array's largest capacity; more extensions move to the map.
  static constexpr int kMaximumFlatCapacity = 256;

 private:
  friend class ExtensionSetTestPeer;

  // One extension's value and state. Trivially copyable: records move by
  // memcpy inside the flat array.
  struct Extension {
    union {
      int32_t int32_value;
      int64_t int64_value;
      uint32_t uint32_value;
      uint64_t uint64_value;
      float float_value;
      double double_value;
      bool bool_value;
      int enum_value;
      std::string* string_value;
      MessageLite* message_value;
      RepeatedField<int32_t>* repeated_int32_value;
      RepeatedField<int64_t>* repeated_int64_value;
      RepeatedField<uint32_t>* repeated_uint32_value;
      RepeatedField<uint64_t>* repeated_uint64_value;
      RepeatedField<float>* repeated_float_value;
      RepeatedField<double>* repeated_double_value;
      RepeatedField<bool>* repeated_bool_value;
      RepeatedField<int>* repeated_enum_value;
      RepeatedPtrField<std::string>* repeated_string_value;
      RepeatedPtrField<MessageLite>* repeated_message_value;
      void* raw_value;
    };
    FieldType type;
    bool is_repeated;
    // kArenaCreated | kCleared | kLazy.
    uint8_t flags;
    bool is_packed;
    // The payload size of a packed repeated extension, set by ByteSize.
    mutable int cached_size;
    const FieldDescriptor* descriptor;

    static constexpr uint8_t kArenaCreated = 1;  // made by a creation function
    static constexpr uint8_t kCleared = 2;
    static constexpr uint8_t kLazy = 4;

    bool is_cleared() const { return (flags & kCleared) != 0; }
    void set_cleared(bool cleared) {
      flags = cleared ? (flags | kCleared) : (flags & ~kCleared);
    }
    bool is_lazy() const { return (flags & kLazy) != 0; }

    WireFormatLite::CppType cpp_type() const {
      return WireFormatLite::FieldTypeToCppType(
          static_cast<WireFormatLite::FieldType>(type));
    }
    // Present for serialization and counting.
    bool IsPresent() const;

    size_t ByteSize(int number) const;
    size_t MessageSetItemByteSize(int number) const;
    void Clear();
    // Deletes the heap objects of a heap set's extension.
    void Free();
    size_t SpaceUsedExcludingSelfLong() const;
    bool IsInitialized() const;
    uint8_t* InternalSerializeFieldWithCachedSizesToArray(
        int number, uint8_t* target, io::EpsCopyOutputStream* stream) const;
    uint8_t* InternalSerializeMessageSetItemWithCachedSizesToArray(
        int number, uint8_t* target, io::EpsCopyOutputStream* stream) const;
  };
  static_assert(std::is_trivially_copyable<Extension>::value,
                "extension records move by memcpy");

  // A flat array element.
  struct KeyValue {
    int first;
    Extension second;
  };

  struct LargeMap;  // absl::btree_map<int, Extension>, in the .cc

  constexpr ExtensionSet(Arena* arena, int)
      : arena_(arena), flat_capacity_(0), flat_size_(0), map_{nullptr} {}

  bool is_large() const { return flat_size_ < 0; }
  // Records in flat mode; the map's size in large mode.
  size_t Size() const;

  // The extension record of `number`, or null.
  const Extension* FindOrNull(int number) const;
  Extension* FindOrNull(int number);
  const Extension* FindOrNullInLargeMap(int number) const;
  // The record of `number`, and whether it was inserted (zeroed).
  std::pair<Extension*, bool> Insert(int number);
  // Makes room for `minimum` records (switching to the map beyond 256).
  void GrowCapacity(size_t minimum);
  // Gives an empty set a flat array for `n` records (rounded up to a power
  // of two).
  void InternalReserveSmallCapacityFromEmpty(size_t n);
  // Removes the record of `number` (its values are not touched).
  void Erase(int number);

  // Inserts extension `number` of the given shape, or finds it (then only
  // the cleared flag is reset). A new record calls `creator(arena)` when
  // given, for its repeated container or message.
  Extension* FindOrCreate(int number, FieldType type, bool is_repeated,
                          bool is_packed, const FieldDescriptor* descriptor,
                          void* (*creator)(Arena*));
  // The repeated extension `number`, which must exist.
  const Extension& GetRepeated(int number) const;
  Extension& MutableRepeated(int number);

  // The parsing machinery over the unknown-field container `Unknown` and an
  // extension lookup `find(number, &info)`; see extension_set_inl.h. The
  // public parsing functions are its lite instances.
  template <typename Unknown, typename Finder>
  const char* ParseFieldImpl(uint64_t tag, const char* ptr,
                             const MessageLite* extendee,
                             InternalMetadata* metadata, ParseContext* ctx,
                             Finder& find);
  template <typename Unknown>
  const char* ParseFieldWithExtensionInfoImpl(int number, bool was_packed,
                                              const ExtensionInfo& info,
                                              InternalMetadata* metadata,
                                              const char* ptr,
                                              ParseContext* ctx);
  template <typename Unknown, typename Finder>
  const char* ParseMessageSetItemImpl(const char* ptr,
                                      const MessageLite* extendee,
                                      InternalMetadata* metadata,
                                      ParseContext* ctx, Finder& find);
  template <typename Unknown, typename Finder>
  const char* ParseMessageSetImpl(const char* ptr, const MessageLite* extendee,
                                  InternalMetadata* metadata,
                                  ParseContext* ctx, Finder& find);

  void InternalExtensionMergeFrom(const MessageLite* extendee, int number,
                                  const Extension& other, Arena* other_arena);
  // Calls `fn(number, extension)` for every record in number order.
  template <typename Fn>
  void ForEach(Fn fn);
  template <typename Fn>
  void ForEach(Fn fn) const;

  uint8_t* _InternalSerializeImpl(const MessageLite* extendee,
                                  int start_field_number,
                                  int end_field_number, uint8_t* target,
                                  io::EpsCopyOutputStream* stream) const;
  uint8_t* _InternalSerializeImplLarge(const MessageLite* extendee,
                                       int start_field_number,
                                       int end_field_number, uint8_t* target,
                                       io::EpsCopyOutputStream* stream) const;
  uint8_t* _InternalSerializeAllImpl(const MessageLite* extendee,
                                     uint8_t* target,
                                     io::EpsCopyOutputStream* stream) const;
  size_t ByteSizeImpl() const;
  size_t MessageSetByteSizeImpl() const;

  Arena* arena_;
  uint16_t flat_capacity_;
  // Negative (-1) in map mode.
  int16_t flat_size_;
  union AllocatedData {
    KeyValue* flat;
    LargeMap* large;
  } map_;
};

// ============================================================================
// Type traits
// ============================================================================
//
// Each traits class turns typed accessors into the set's untyped ones. The
// members generated code uses:
//   ConstType, MutableType         what getters and mutable accessors return
//   InitType                        what an identifier stores as its default
//   kIsRepeated
//   Get / Set / Mutable / Add / GetRepeated / MutableRepeated / Release ...
//   Register(extendee, number, type, is_packed)

// Singular numbers and bools.
template <typename Type>
class PrimitiveTypeTraits {
 public:
  using ConstType = Type;
  using MutableType = Type;
  using InitType = Type;
  static constexpr bool kIsRepeated = false;

  static ConstType FromInit(const InitType& init) { return init; }
  static ConstType Get(int number, const ExtensionSet& set,
                       ConstType default_value);
  static void Set(int number, FieldType field_type, ConstType value,
                  ExtensionSet* set);
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed) {
    ExtensionSet::RegisterExtension(extendee, number, type, false, is_packed);
  }
};

// Repeated numbers and bools, stored in a `RepeatedField<Type>`.
template <typename Type>
class RepeatedPrimitiveTypeTraits {
 public:
  using ConstType = Type;
  using MutableType = Type;
  using RepeatedFieldType = RepeatedField<Type>;
  struct InitType {};  // repeated extensions have no default
  static constexpr bool kIsRepeated = true;

  static ConstType Get(int number, const ExtensionSet& set, int index);
  static void Set(int number, int index, ConstType value, ExtensionSet* set);
  static void Add(int number, FieldType field_type, bool is_packed,
                  ConstType value, ExtensionSet* set);
  static const RepeatedFieldType& GetRepeated(int number,
                                              const ExtensionSet& set) {
    return *static_cast<const RepeatedFieldType*>(
        set.GetRawRepeatedField(number, &EmptyField()));
  }
  static RepeatedFieldType* MutableRepeated(int number, FieldType field_type,
                                            bool is_packed,
                                            ExtensionSet* set) {
    return static_cast<RepeatedFieldType*>(
        set->MutableRawRepeatedField(number, field_type, is_packed, nullptr));
  }
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed) {
    ExtensionSet::RegisterExtension(extendee, number, type, true, is_packed);
  }

 private:
  static const RepeatedFieldType& EmptyField() {
    static const RepeatedFieldType* const empty =
        OnShutdownDelete(new RepeatedFieldType());
    return *empty;
  }
};

#define KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(TYPE, METHOD)                     \
  template <>                                                                \
  inline TYPE PrimitiveTypeTraits<TYPE>::Get(                                \
      int number, const ExtensionSet& set, TYPE default_value) {             \
    return set.Get##METHOD(number, default_value);                           \
  }                                                                          \
  template <>                                                                \
  inline void PrimitiveTypeTraits<TYPE>::Set(                                \
      int number, FieldType field_type, TYPE value, ExtensionSet* set) {     \
    set->Set##METHOD(number, field_type, value, nullptr);                    \
  }                                                                          \
  template <>                                                                \
  inline TYPE RepeatedPrimitiveTypeTraits<TYPE>::Get(                        \
      int number, const ExtensionSet& set, int index) {                      \
    return set.GetRepeated##METHOD(number, index);                           \
  }                                                                          \
  template <>                                                                \
  inline void RepeatedPrimitiveTypeTraits<TYPE>::Set(                        \
      int number, int index, TYPE value, ExtensionSet* set) {                \
    set->SetRepeated##METHOD(number, index, value);                          \
  }                                                                          \
  template <>                                                                \
  inline void RepeatedPrimitiveTypeTraits<TYPE>::Add(                        \
      int number, FieldType field_type, bool is_packed, TYPE value,          \
      ExtensionSet* set) {                                                   \
    set->Add##METHOD(number, field_type, is_packed, value, nullptr);         \
  }

KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(int32_t, Int32)
KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(int64_t, Int64)
KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(uint32_t, UInt32)
KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(uint64_t, UInt64)
KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(float, Float)
KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(double, Double)
KESTRIUM_EXTENSION_PRIMITIVE_TRAITS(bool, Bool)

#undef KESTRIUM_EXTENSION_PRIMITIVE_TRAITS

// Singular strings and bytes. The default is kept as a `LazyString`, so
// identifiers stay constant-initialised: `id(number, "text", 4)`.
class StringTypeTraits {
 public:
  using ConstType = const std::string&;
  using MutableType = std::string*;
  using InitType = LazyString;
  static constexpr bool kIsRepeated = false;

  static ConstType FromInit(const InitType& init) { return init.get(); }
  static ConstType Get(int number, const ExtensionSet& set,
                       ConstType default_value) {
    return set.GetString(number, default_value);
  }
  static void Set(int number, FieldType field_type, std::string value,
                  ExtensionSet* set) {
    set->SetString(number, field_type, std::move(value), nullptr);
  }
  static MutableType Mutable(int number, FieldType field_type,
                             ExtensionSet* set) {
    return set->MutableString(number, field_type, nullptr);
  }
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed) {
    ExtensionSet::RegisterExtension(extendee, number, type, false, is_packed);
  }
};

// Repeated strings and bytes, stored in a `RepeatedPtrField<std::string>`.
class RepeatedStringTypeTraits {
 public:
  using ConstType = const std::string&;
  using MutableType = std::string*;
  using RepeatedFieldType = RepeatedPtrField<std::string>;
  struct InitType {};
  static constexpr bool kIsRepeated = true;

  static ConstType Get(int number, const ExtensionSet& set, int index) {
    return set.GetRepeatedString(number, index);
  }
  static void Set(int number, int index, std::string value,
                  ExtensionSet* set) {
    set->SetRepeatedString(number, index, std::move(value));
  }
  static MutableType Mutable(int number, int index, ExtensionSet* set) {
    return set->MutableRepeatedString(number, index);
  }
  static void Add(int number, FieldType field_type, bool /*is_packed*/,
                  std::string value, ExtensionSet* set) {
    set->AddString(number, field_type, std::move(value), nullptr);
  }
  static MutableType Add(int number, FieldType field_type,
                         ExtensionSet* set) {
    return set->AddString(number, field_type, nullptr);
  }
  static const RepeatedFieldType& GetRepeated(int number,
                                              const ExtensionSet& set) {
    return *static_cast<const RepeatedFieldType*>(
        set.GetRawRepeatedField(number, &EmptyField()));
  }
  static RepeatedFieldType* MutableRepeated(int number, FieldType field_type,
                                            bool is_packed,
                                            ExtensionSet* set) {
    return static_cast<RepeatedFieldType*>(
        set->MutableRawRepeatedField(number, field_type, is_packed, nullptr));
  }
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed) {
    ExtensionSet::RegisterExtension(extendee, number, type, true, is_packed);
  }

 private:
  KESTRIUM_EXPORT static const RepeatedFieldType& EmptyField();
};

// Singular enums of type `Type`. `kValidationData` is the enum's validation
// data (`CLASS_internal_data_`) for closed enums, or null for open enums.
template <typename Type, const uint32_t* kValidationData>
class EnumTypeTraits {
 public:
  using ConstType = Type;
  using MutableType = Type;
  using InitType = Type;
  static constexpr bool kIsRepeated = false;

  static ConstType FromInit(const InitType& init) { return init; }
  static ConstType Get(int number, const ExtensionSet& set,
                       ConstType default_value) {
    return static_cast<Type>(set.GetEnum(number, default_value));
  }
  static void Set(int number, FieldType field_type, ConstType value,
                  ExtensionSet* set) {
    KESTRIUM_DCHECK(IsValid(value));
    set->SetEnum(number, field_type, value, nullptr);
  }
  static bool IsValid(int value) {
    return kValidationData == nullptr ||
           ::orvane::kestrium::internal::ValidateEnum(value, kValidationData);
  }
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed) {
    ExtensionSet::RegisterEnumExtension(extendee, number, type, false,
                                        is_packed, kValidationData);
  }
};

// Repeated enums, stored in a `RepeatedField<int>`.
template <typename Type, const uint32_t* kValidationData>
class RepeatedEnumTypeTraits {
 public:
  using ConstType = Type;
  using MutableType = Type;
  using RepeatedFieldType = RepeatedField<int>;
  struct InitType {};
  static constexpr bool kIsRepeated = true;

  static ConstType Get(int number, const ExtensionSet& set, int index) {
    return static_cast<Type>(set.GetRepeatedEnum(number, index));
  }
  static void Set(int number, int index, ConstType value, ExtensionSet* set) {
    KESTRIUM_DCHECK((EnumTypeTraits<Type, kValidationData>::IsValid(value)));
    set->SetRepeatedEnum(number, index, value);
  }
  static void Add(int number, FieldType field_type, bool is_packed,
                  ConstType value, ExtensionSet* set) {
    KESTRIUM_DCHECK((EnumTypeTraits<Type, kValidationData>::IsValid(value)));
    set->AddEnum(number, field_type, is_packed, value, nullptr);
  }
  static const RepeatedFieldType& GetRepeated(int number,
                                              const ExtensionSet& set) {
    return RepeatedPrimitiveTypeTraits<int>::GetRepeated(number, set);
  }
  static RepeatedFieldType* MutableRepeated(int number, FieldType field_type,
                                            bool is_packed,
                                            ExtensionSet* set) {
    return RepeatedPrimitiveTypeTraits<int>::MutableRepeated(
        number, field_type, is_packed, set);
  }
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed) {
    ExtensionSet::RegisterEnumExtension(extendee, number, type, true,
                                        is_packed, kValidationData);
  }
};

// Singular messages and groups of the generated class `Type`. The default is
// the type's default instance, so identifiers store nothing:
// `id(number)`.
template <typename Type>
class MessageTypeTraits {
 public:
  using ConstType = const Type&;
  using MutableType = Type*;
  struct InitType {};
  static constexpr bool kIsRepeated = false;

  static ConstType FromInit(const InitType&) {
    return Type::default_instance();
  }
  static ConstType Get(int number, const ExtensionSet& set,
                       ConstType default_value) {
    return static_cast<const Type&>(set.GetMessage(number, default_value));
  }
  static MutableType Mutable(int number, FieldType field_type,
                             ExtensionSet* set) {
    return static_cast<Type*>(set->MutableMessage(
        number, field_type, Type::default_instance(), nullptr));
  }
  static void SetAllocated(int number, FieldType field_type, MutableType message,
                           ExtensionSet* set) {
    set->SetAllocatedMessage(number, field_type, nullptr, message);
  }
  static void UnsafeArenaSetAllocated(int number, FieldType field_type,
                                      MutableType message, ExtensionSet* set) {
    set->UnsafeArenaSetAllocatedMessage(number, field_type, nullptr, message);
  }
  KESTRIUM_NODISCARD static MutableType Release(int number,
                                                FieldType /*field_type*/,
                                                ExtensionSet* set) {
    return static_cast<Type*>(
        set->ReleaseMessage(number, Type::default_instance()));
  }
  KESTRIUM_NODISCARD static MutableType UnsafeArenaRelease(
      int number, FieldType /*field_type*/, ExtensionSet* set) {
    return static_cast<Type*>(
        set->UnsafeArenaReleaseMessage(number, Type::default_instance()));
  }
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed,
                       LazyEagerVerifyFnType verify_func = nullptr,
                       LazyAnnotation is_lazy = LazyAnnotation::kUndefined) {
    ExtensionSet::RegisterMessageExtension(extendee, number, type, false,
                                           is_packed, &Type::default_instance(),
                                           verify_func, is_lazy);
  }
};

// Repeated messages and groups, stored in a `RepeatedPtrField<MessageLite>`
// that is handed out as a `RepeatedPtrField<Type>` (same layout).
template <typename Type>
class RepeatedMessageTypeTraits {
 public:
  using ConstType = const Type&;
  using MutableType = Type*;
  using RepeatedFieldType = RepeatedPtrField<Type>;
  struct InitType {};
  static constexpr bool kIsRepeated = true;

  static ConstType Get(int number, const ExtensionSet& set, int index) {
    return static_cast<const Type&>(set.GetRepeatedMessage(number, index));
  }
  static MutableType Mutable(int number, int index, ExtensionSet* set) {
    return static_cast<Type*>(set->MutableRepeatedMessage(number, index));
  }
  static MutableType Add(int number, FieldType field_type, ExtensionSet* set) {
    return static_cast<Type*>(set->AddMessage(
        number, field_type, Type::default_instance(), nullptr));
  }
  static const RepeatedFieldType& GetRepeated(int number,
                                              const ExtensionSet& set) {
    static const RepeatedFieldType* const empty =
        OnShutdownDelete(new RepeatedFieldType());
    return *static_cast<const RepeatedFieldType*>(
        set.GetRawRepeatedField(number, empty));
  }
  static RepeatedFieldType* MutableRepeated(int number, FieldType field_type,
                                            bool is_packed,
                                            ExtensionSet* set) {
    return static_cast<RepeatedFieldType*>(
        set->MutableRawRepeatedField(number, field_type, is_packed, nullptr));
  }
  static void Register(const MessageLite* extendee, int number,
                       FieldType type, bool is_packed,
                       LazyEagerVerifyFnType verify_func = nullptr,
                       LazyAnnotation is_lazy = LazyAnnotation::kUndefined) {
    ExtensionSet::RegisterMessageExtension(extendee, number, type, true,
                                           is_packed, &Type::default_instance(),
                                           verify_func, is_lazy);
  }
};

// ============================================================================
// ExtensionIdentifier
// ============================================================================

// One extension of `ExtendeeType`, declared by generated code as a
// constant-initialised global (or static member, for extensions declared
// inside a message). It holds the field number and the default; the
// extendee's `GetExtension(id)`, `SetExtension(id, value)`, ... use it with
// `TypeTraitsType`.
//
// The default is built from the constructor's trailing arguments:
// `id(100, 7)` for numbers and enums, `id(100, "text", 4)` for strings, and
// `id(100)` for messages and repeated extensions, which have no default of
// their own.
template <typename ExtendeeType, typename TypeTraitsType, FieldType kFieldType,
          bool kIsPacked>
class ExtensionIdentifier {
 public:
  using TypeTraits = TypeTraitsType;
  using Extendee = ExtendeeType;
  static constexpr FieldType kType = kFieldType;
  static constexpr bool kPacked = kIsPacked;

  template <typename... DefaultArgs>
  constexpr explicit ExtensionIdentifier(int number,
                                         DefaultArgs... default_args)
      : number_(number), default_value_(default_args...) {}

  ExtensionIdentifier(const ExtensionIdentifier&) = delete;
  ExtensionIdentifier& operator=(const ExtensionIdentifier&) = delete;

  int number() const { return number_; }

  // The value a singular extension reads as while absent.
  template <typename T = TypeTraits>
  typename T::ConstType default_value() const {
    return T::FromInit(default_value_);
  }

  // Adds the extension to the registry of `ExtendeeType`. Called once, from
  // the static initialiser of the file that defines the extension.
  void Register() const {
    TypeTraits::Register(&ExtendeeType::default_instance(), number_,
                         kFieldType, kIsPacked);
  }

 private:
  int number_;
  typename TypeTraits::InitType default_value_;
};

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_EXTENSION_SET_H_
