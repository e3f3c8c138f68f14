// MessageLite: the base class of every message.
//
// Generated message classes derive from `MessageLite` (lite files) or from
// `Message` (which adds descriptors and reflection and itself derives from
// `MessageLite`). This header offers what every message can do without
// descriptors: parsing from and serializing to strings, arrays, cords and
// streams, the required-field check, copying and merging by type, and the
// type name.
//
//   MyMessage m;
//   if (!m.ParseFromString(bytes)) { ... malformed input or missing fields }
//   std::string out = m.SerializeAsString();
//
// A message type supplies very little code of its own: five virtual
// functions (destructor, `Clear`, `ByteSizeLong`, `GetClassData`,
// `_InternalSerialize`) and one constant `ClassData` record that describes
// everything else the runtime needs, including the parse table that the
// table-driven parser ("generated_message_tctable_impl.h") runs on.
//
// Failures. Nothing throws. Parse functions return false on malformed input
// (leaving what was parsed so far) and, unless they are "Partial", when
// required fields are missing, with an error line in the log. Serialize
// functions return false for messages over 2 GiB and on output errors.
//
// Thread safety: a message is a single-thread object; const access from
// several threads is fine while nobody writes. Serialization writes the
// cached sizes and is therefore not a const operation in this sense.

#ifndef ORVANE_KESTRIUM_MESSAGE_LITE_H_
#define ORVANE_KESTRIUM_MESSAGE_LITE_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <type_traits>

#include "absl/base/config.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/metadata_lite.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
class Cord;
ABSL_NAMESPACE_END
}  // namespace absl

namespace orvane {
namespace kestrium {

class Descriptor;
class Reflection;

namespace io {
class CodedInputStream;
class CodedOutputStream;
class EpsCopyOutputStream;
class ZeroCopyInputStream;
class ZeroCopyOutputStream;
}  // namespace io

class MessageLite;

namespace internal {

class ParseContext;
class TcParser;
struct DescriptorTable;

// ============================================================================
// Per-type records
// ============================================================================

// The serialized size a message computed last (`ByteSizeLong`), read by
// `_InternalSerialize` of the message and of its parents. Written during
// const operations, with relaxed atomic stores so that concurrent readers of
// an unchanged message stay well-defined.
class CachedSize {
 public:
  constexpr CachedSize() noexcept : value_(0) {}
  constexpr explicit CachedSize(int size) noexcept : value_(size) {}

  int Get() const noexcept { return __atomic_load_n(&value_, __ATOMIC_RELAXED); }
  void Set(int size) const noexcept {
    __atomic_store_n(&value_, size, __ATOMIC_RELAXED);
  }

 private:
  mutable int value_;
};

// How `ClassData::New` makes an instance: `allocation_size` bytes aligned
// to `alignment`, then either
//   kZeroInit   zero bytes, then the prototype's first word (the virtual
//               table pointer) and the arena word;
//   kMemcpy     a copy of the prototype's bytes, then the arena word;
//   kFunc       `func(prototype, memory, arena)`, a constructor call.
// The first two serve types whose default state is plain memory.
struct KESTRIUM_EXPORT MessageCreator {
  enum Tag : uint8_t { kFunc, kZeroInit, kMemcpy };
  using Func = MessageLite* (*)(const void* prototype, void* memory,
                                Arena* arena);

  constexpr MessageCreator(Func func, uint32_t allocation_size,
                           uint8_t alignment)
      : tag(kFunc),
        alignment(alignment),
        allocation_size(allocation_size),
        func(func) {}
  constexpr MessageCreator(Tag tag, uint32_t allocation_size,
                           uint8_t alignment)
      : tag(tag),
        alignment(alignment),
        allocation_size(allocation_size),
        func(nullptr) {}

  // Constructs a `T` at `memory` on `arena` (the kFunc form of a generated
  // class).
  template <typename T>
  static MessageLite* NewInstance(const void*, void* memory, Arena* arena);

  // A new instance of `prototype`'s type on `arena` (the heap when null).
  MessageLite* New(const MessageLite* prototype, Arena* arena) const;
  // The same in memory the caller provides (`allocation_size` bytes).
  MessageLite* PlacementNew(const MessageLite* prototype, void* memory,
                            Arena* arena) const;

  Tag tag;
  uint8_t alignment;
  uint32_t allocation_size;
  Func func;
};

// The operations full (descriptor-backed) types provide through their
// class data; see `ClassDataFull`.
struct DescriptorMethods {
  absl::string_view (*get_type_name)(const ClassData* data);
  std::string (*initialization_error_string)(const MessageLite& msg);
  const TcParseTableBase* (*get_tc_table)(const MessageLite& msg);
  size_t (*space_used_long)(const MessageLite& msg);
  std::string (*debug_string)(const MessageLite& msg);
};

// The constant record every message type supplies through
// `GetClassData()`. One per type, shared by all instances and threads.
//
// Lite types embed it in a `ClassDataLite<N>`, which stores the type's full
// name right after it; full types in a `ClassDataFull`, which adds the
// descriptor methods and the slots reflection fills.
struct KESTRIUM_EXPORT ClassData {
  // The type's default instance.
  const MessageLite* prototype;
  // The parse table; null for full types whose table is built on first use
  // (through the descriptor methods).
  const TcParseTableBase* tc_table;
  // Registers the destructor of a message on `arena` when the type needs one
  // there (for example for fields that own heap memory); null otherwise.
  void (*on_demand_register_arena_dtor)(MessageLite& msg, Arena& arena);
  // The required-field check; null when the type is always initialized.
  bool (*is_initialized)(const MessageLite& msg);
  // Merges `from` into `to`; both are of this type.
  void (*merge_to_from)(MessageLite& to, const MessageLite& from);
  MessageCreator message_creator;
  // Byte offset of the message's `CachedSize`.
  uint32_t cached_size_offset;
  bool is_lite;
  bool is_dynamic;

  constexpr ClassData(const MessageLite* prototype,
                      const TcParseTableBase* tc_table,
                      void (*on_demand_register_arena_dtor)(MessageLite&,
                                                            Arena&),
                      bool (*is_initialized)(const MessageLite&),
                      void (*merge_to_from)(MessageLite&, const MessageLite&),
                      MessageCreator message_creator,
                      uint32_t cached_size_offset, bool is_lite,
                      bool is_dynamic = false)
      : prototype(prototype),
        tc_table(tc_table),
        on_demand_register_arena_dtor(on_demand_register_arena_dtor),
        is_initialized(is_initialized),
        merge_to_from(merge_to_from),
        message_creator(message_creator),
        cached_size_offset(cached_size_offset),
        is_lite(is_lite),
        is_dynamic(is_dynamic) {}

  // A new instance of this type on `arena` (the heap when null).
  MessageLite* New(Arena* arena) const {
    return message_creator.New(prototype, arena);
  }
  // The full name of the type.
  absl::string_view type_name() const;
  // The descriptor-backed form; only for `!is_lite`.
  const struct ClassDataFull& full() const;
};

// The class data of a full type. The descriptor and reflection pointers
// start null and are filled by the descriptor machinery on first use.
struct KESTRIUM_EXPORT ClassDataFull : ClassData {
  constexpr ClassDataFull(ClassData base,
                          const DescriptorMethods* descriptor_methods,
                          const DescriptorTable* descriptor_table)
      : ClassData(base),
        descriptor_methods(descriptor_methods),
        descriptor_table(descriptor_table),
        reflection(nullptr),
        descriptor(nullptr) {}

  const DescriptorMethods* descriptor_methods;
  // The type's file description, from which descriptors are built.
  const DescriptorTable* descriptor_table;
  // Filled once reflection for the type exists.
  mutable const Reflection* reflection;
  mutable const Descriptor* descriptor;
};

// The class data of a lite type whose full name has N - 1 characters: the
// record, then the zero-terminated name.
//
//   constexpr ClassDataLite<16> kData = {ClassData{...}, "pkg.MyMessage.In"};
template <size_t N>
struct ClassDataLite {
  ClassData header;
  const char type_name[N];

  constexpr const ClassData* base() const { return &header; }
};

inline const ClassDataFull& ClassData::full() const {
  KESTRIUM_DCHECK(!is_lite);
  return *static_cast<const ClassDataFull*>(this);
}

// The table `msg`'s type parses with.
KESTRIUM_EXPORT const TcParseTableBase* GetTcParseTable(const MessageLite& msg);

// Runs the destructor of `message`, a default instance constructed in place,
// at ShutdownKestriumLibrary(), so that what it owns is freed.
KESTRIUM_EXPORT void OnShutdownDestroyMessage(const MessageLite* message);

// Stops the process for a failed down-cast of `from` to the type of `to`.
[[noreturn]] KESTRIUM_EXPORT void FailDynamicCast(const MessageLite& from,
                                                  const MessageLite& to);

}  // namespace internal

// ============================================================================
// MessageLite
// ============================================================================

// The base class of every message. See the file comment.
class KESTRIUM_EXPORT MessageLite {
 public:
  MessageLite(const MessageLite&) = delete;
  MessageLite& operator=(const MessageLite&) = delete;
  virtual ~MessageLite() = default;

  // Clears every field to its default and empties the unknown fields.
  virtual void Clear() = 0;

  // The serialized size. Also caches the sizes of this message and of all
  // its submessages for the next `_InternalSerialize`.
  virtual size_t ByteSizeLong() const = 0;

  // The type's constant record.
  virtual const internal::ClassData* GetClassData() const = 0;

  // Writes the fields at `target` through `stream`, using the sizes cached
  // by the last `ByteSizeLong`; returns the new write position. The
  // building block of every serializer; callers normally use the
  // Serialize...() functions below.
  virtual uint8_t* _InternalSerialize(uint8_t* target,
                                      io::EpsCopyOutputStream* stream) const = 0;

  // ---- Basics ----------------------------------------------------------

  // The fully qualified type name, e.g. "pkg.Outer.Inner".
  std::string GetTypeName() const;

  // A new, empty message of the same type, on the heap (owned by the
  // caller) or on `arena`.
  MessageLite* New() const { return New(nullptr); }
  MessageLite* New(Arena* arena) const;

  // The arena the message lives on, or null for a heap message.
  Arena* GetArena() const { return _internal_metadata_.arena(); }

  // Whether all required fields (also those of submessages) are set.
  bool IsInitialized() const;

  // Which required fields are missing. Lite types cannot tell and say
  // "(cannot determine missing fields for lite message)".
  std::string InitializationErrorString() const;

  // Merges `other` into this message. `other` must be of the same type; a
  // different type stops the process.
  void CheckTypeAndMergeFrom(const MessageLite& other);

  // "MessageLite at 0x..." for lite types; full types print their fields.
  std::string DebugString() const;
  std::string ShortDebugString() const { return DebugString(); }
  std::string Utf8DebugString() const { return DebugString(); }

  // The size the last `ByteSizeLong` computed. Generated classes hide this
  // with a direct read of their own cached size; this form finds it through
  // the class data and serves code that holds only a `MessageLite`.
  int GetCachedSize() const;

  // Registers the type's arena destructor when the message is on `arena`
  // and its type needs one.
  void OnDemandRegisterArenaDtor(Arena* arena);

  // ---- Parsing -----------------------------------------------------------
  //
  // "Parse" forms clear the message first; "Merge" forms add to it (singular
  // fields are overwritten, repeated ones appended). Forms without
  // "Partial" also fail, after parsing everything, when required fields are
  // missing.

  // What a parse does before and after reading: bit 0 clears the message
  // first, bit 1 skips the required-field check.
  enum ParseFlags {
    kMerge = 0,
    kParse = 1,
    kMergePartial = 2,
    kParsePartial = 3,
  };

  bool ParseFromString(absl::string_view data);
  bool ParsePartialFromString(absl::string_view data);
  bool MergeFromString(absl::string_view data);
  bool MergePartialFromString(absl::string_view data);
  bool ParseFromArray(const void* data, int size);
  bool ParsePartialFromArray(const void* data, int size);

  // Cords of at most 512 bytes in one piece are parsed as flat bytes, all
  // others through a cord stream.
  bool ParseFromString(const absl::Cord& data);
  bool ParsePartialFromString(const absl::Cord& data);
  bool MergeFromString(const absl::Cord& data);
  bool MergePartialFromString(const absl::Cord& data);

  // Reads `input` to its end.
  bool ParseFromZeroCopyStream(io::ZeroCopyInputStream* input);
  bool ParsePartialFromZeroCopyStream(io::ZeroCopyInputStream* input);

  // Reads exactly `size` bytes of `input`; bytes pulled beyond them are
  // handed back to the stream.
  bool ParseFromBoundedZeroCopyStream(io::ZeroCopyInputStream* input,
                                      int size);
  bool ParsePartialFromBoundedZeroCopyStream(io::ZeroCopyInputStream* input,
                                             int size);
  bool MergeFromBoundedZeroCopyStream(io::ZeroCopyInputStream* input,
                                      int size);
  bool MergePartialFromBoundedZeroCopyStream(io::ZeroCopyInputStream* input,
                                             int size);

  // Reads through `input`'s limits and recursion budget. A 0 tag or an
  // end-group tag ends the message without failing; the coded stream's
  // last tag then says which (`LastTagEquals`), so callers can parse
  // groups and delimited messages this way.
  bool ParseFromCodedStream(io::CodedInputStream* input);
  bool ParsePartialFromCodedStream(io::CodedInputStream* input);
  bool MergeFromCodedStream(io::CodedInputStream* input);
  bool MergePartialFromCodedStream(io::CodedInputStream* input);

  // Reads the file to its end; also fails on a read error.
  bool ParseFromFileDescriptor(int file_descriptor);
  bool ParsePartialFromFileDescriptor(int file_descriptor);

  // Reads the stream to its end; fails unless the stream reached
  // end-of-file.
  bool ParseFromIstream(std::istream* input);
  bool ParsePartialFromIstream(std::istream* input);

  // Runs the parse loop with this type's table (the entry point for
  // parsers that already hold a context).
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx);

  // ---- Serializing -------------------------------------------------------
  //
  // Required fields are not checked when writing: the forms with and
  // without "Partial" behave the same. Messages whose size exceeds
  // 2147483647 bytes are refused (false, with an error line).

  // Replaces `*output`.
  bool SerializeToString(std::string* output) const;
  bool SerializePartialToString(std::string* output) const;
  bool SerializeToString(absl::Cord* output) const;
  bool SerializePartialToString(absl::Cord* output) const;
  // Appends to `*output`.
  bool AppendToString(std::string* output) const;
  bool AppendPartialToString(std::string* output) const;
  bool AppendToString(absl::Cord* output) const;
  bool AppendPartialToString(absl::Cord* output) const;

  // Fails (writing nothing) when `size` is smaller than the message.
  bool SerializeToArray(void* data, int size) const;
  bool SerializePartialToArray(void* data, int size) const;

  // The encoding; empty on failure.
  std::string SerializeAsString() const;
  std::string SerializePartialAsString() const;
  absl::Cord SerializeAsCord() const;
  absl::Cord SerializePartialAsCord() const;

  // Writes GetCachedSize() bytes at `target` (which must have room for
  // them) using the sizes of the last ByteSizeLong(); returns the end.
  uint8_t* SerializeWithCachedSizesToArray(uint8_t* target) const;

  bool SerializeToCodedStream(io::CodedOutputStream* output) const;
  bool SerializePartialToCodedStream(io::CodedOutputStream* output) const;
  bool SerializeToZeroCopyStream(io::ZeroCopyOutputStream* output) const;
  bool SerializePartialToZeroCopyStream(io::ZeroCopyOutputStream* output) const;
  // The file stream is flushed at the end; the result is the flush's.
  bool SerializeToFileDescriptor(int file_descriptor) const;
  bool SerializePartialToFileDescriptor(int file_descriptor) const;
  // Also requires the stream to be good afterwards.
  bool SerializeToOstream(std::ostream* output) const;
  // Only the serialization result; the stream state is not checked.
  bool SerializePartialToOstream(std::ostream* output) const;

  // ---- Internal ----------------------------------------------------------

  // A new instance of this type on `arena`, merged from `from`.
  static MessageLite* CopyConstruct(Arena* arena, const MessageLite& from);

 protected:
  constexpr MessageLite() = default;
  explicit MessageLite(Arena* arena) : _internal_metadata_(arena) {}

  // Runs the destructor in place (for messages in memory the caller
  // manages).
  void DestroyInstance();
  // Destroys and frees a heap message.
  void DeleteInstance();

  internal::InternalMetadata _internal_metadata_;

 private:
  friend class internal::TcParser;
  friend const internal::TcParseTableBase* internal::GetTcParseTable(
      const MessageLite& msg);
  friend void internal::OnShutdownDestroyMessage(const MessageLite* message);

  // The parse of every flat-bytes entry point.
  bool MergeFromFlat(absl::string_view data, int flags);
  bool MergeFromStream(io::ZeroCopyInputStream* input, int flags);
  bool MergeFromBoundedStream(io::ZeroCopyInputStream* input, int size,
                              int flags);
  bool MergeFromCord(const absl::Cord& data, int flags);
  bool MergeFromCoded(io::CodedInputStream* input, int flags);
  // Applies the flags' clear and runs the required-field check.
  bool CheckInitializedAfterParse(int flags);

  // The parse table of this type (building it for full types on demand).
  const internal::TcParseTableBase* GetTcParseTable() const;
};

// ============================================================================
// Down-casts
// ============================================================================

// `from` as a `T` when it is one, else null. `T` is a generated class.
template <typename T>
const T* DynamicCastMessage(const MessageLite* from) {
  static_assert(std::is_base_of<MessageLite, T>::value, "T is a message");
  if (from == nullptr ||
      from->GetClassData() != T::default_instance().GetClassData()) {
    return nullptr;
  }
  return static_cast<const T*>(from);
}
template <typename T>
T* DynamicCastMessage(MessageLite* from) {
  return const_cast<T*>(
      DynamicCastMessage<T>(static_cast<const MessageLite*>(from)));
}

// `from` as a `T`; a message of another type stops the process.
template <typename T>
const T* DownCastMessage(const MessageLite* from) {
  if (from != nullptr && DynamicCastMessage<T>(from) == nullptr) {
    internal::FailDynamicCast(*from, T::default_instance());
  }
  return static_cast<const T*>(from);
}
template <typename T>
T* DownCastMessage(MessageLite* from) {
  return const_cast<T*>(
      DownCastMessage<T>(static_cast<const MessageLite*>(from)));
}
template <typename T>
const T& DownCastMessage(const MessageLite& from) {
  return *DownCastMessage<T>(&from);
}
template <typename T>
T& DownCastMessage(MessageLite& from) {
  return *DownCastMessage<T>(&from);
}

// ============================================================================
// Implementation details
// ============================================================================

namespace internal {

// Inline: the parser makes every submessage through it.
inline MessageLite* MessageCreator::PlacementNew(const MessageLite* prototype,
                                                 void* memory,
                                                 Arena* arena) const {
  // Copying the prototype's bytes, virtual table pointer included, is the
  // point of these two forms.
  const void* prototype_bytes = prototype;
  switch (tag) {
    case kFunc:
      return func(prototype, memory, arena);
    case kZeroInit:
      // The virtual table pointer comes from the prototype; everything else
      // of the default state is zero.
      std::memset(memory, 0, allocation_size);
      std::memcpy(memory, prototype_bytes, sizeof(void*));
      break;
    case kMemcpy:
      std::memcpy(memory, prototype_bytes, allocation_size);
      break;
  }
  // The word after the virtual table pointer is the metadata: the arena.
  ::new (static_cast<char*>(memory) + sizeof(void*)) InternalMetadata(arena);
  return static_cast<MessageLite*>(memory);
}

}  // namespace internal

inline int MessageLite::GetCachedSize() const {
  return reinterpret_cast<const internal::CachedSize*>(
             reinterpret_cast<const char*>(this) +
             GetClassData()->cached_size_offset)
      ->Get();
}

namespace internal {

template <typename T>
MessageLite* MessageCreator::NewInstance(const void*, void* memory,
                                         Arena* arena) {
  return ::new (memory) T(arena);
}

// The element handler of RepeatedPtrField<T> for message types `T`
// (strings have their own). Works for `MessageLite` itself too: the parser
// and reflection handle repeated message fields without their static type.
template <typename T>
struct GenericTypeHandler {
  static_assert(std::is_base_of<MessageLite, T>::value,
                "RepeatedPtrField holds strings or messages");
  using Type = T;

  static T* New(Arena* arena) {
    return static_cast<T*>(T::default_instance().New(arena));
  }
  static T* NewCopy(Arena* arena, const T& from) {
    T* copy = static_cast<T*>(from.New(arena));
    copy->CheckTypeAndMergeFrom(from);
    return copy;
  }
  static void Delete(T* value, Arena* arena) {
    if (arena == nullptr) delete value;
  }
  static void Clear(T* value) { value->Clear(); }
  static void Merge(const T& from, T* to) { to->CheckTypeAndMergeFrom(from); }
  static Arena* GetArena(const T* value) { return value->GetArena(); }
  static size_t SpaceUsedLong(const T& value) {
    if constexpr (HasSpaceUsedLong<T>(0)) {
      return value.SpaceUsedLong();
    } else {
      return value.GetClassData()->message_creator.allocation_size;
    }
  }

  static void* NewErased(Arena* arena) { return New(arena); }
  static void* NewCopyErased(Arena* arena, const void* from) {
    return NewCopy(arena, *static_cast<const T*>(from));
  }
  static void MergeErased(const void* from, void* to) {
    Merge(*static_cast<const T*>(from), static_cast<T*>(to));
  }
  static void DeleteErased(void* value, Arena* arena) {
    Delete(static_cast<T*>(value), arena);
  }

 private:
  template <typename U = T>
  static constexpr auto HasSpaceUsedLong(int)
      -> decltype(std::declval<const U&>().SpaceUsedLong(), bool()) {
    return true;
  }
  template <typename U = T>
  static constexpr bool HasSpaceUsedLong(...) {
    return false;
  }
};

// Appends an element to the repeated message field `field` whose elements
// are of the type of `class_data`: a cleared element kept for reuse, or a
// new instance on the field's arena.
KESTRIUM_EXPORT MessageLite* AddMessage(RepeatedPtrFieldBase* field,
                                        const ClassData* class_data);

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_MESSAGE_LITE_H_
