// MessageLite: the parse and serialize entry points.

#include "orvane/kestrium/message_lite.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/cord_buffer.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/common.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {

// ============================================================================
// Class data and creation
// ============================================================================

absl::string_view ClassData::type_name() const {
  // A lite record holds no pointer to its name. The name starts `sizeof(ClassData)` bytes past
  // `this`, so the record must be the `header` of a `ClassDataLite`; a `ClassData` copied out of
  // one has no name behind it.
  if (is_lite) {
    // ClassDataLite<N> stores the zero-terminated name right after the
    // record.
    return absl::string_view(reinterpret_cast<const char*>(this) +
                             sizeof(ClassData));
  }
  // `full()` casts this record to `ClassDataFull`, so a record with `is_lite` false has to be
  // embedded in one.
  return full().descriptor_methods->get_type_name(this);
}

// Creation has two steps: get raw memory, then let `PlacementNew` build the default state in it.
// On an arena the memory belongs to the arena; with a null arena the caller owns the result and
// deletes it.
MessageLite* MessageCreator::New(const MessageLite* prototype,
                                 Arena* arena) const {
  void* memory =
      arena != nullptr
          ? arena->AllocateAligned(allocation_size, alignment)
          : ::operator new(allocation_size);
  return PlacementNew(prototype, memory, arena);
}

// The member of the same name is private. The header makes this function a friend so that runtime
// code without access can still get the table.
const TcParseTableBase* GetTcParseTable(const MessageLite& msg) {
  return msg.GetTcParseTable();
}

void FailDynamicCast(const MessageLite& from, const MessageLite& to) {
  const std::string to_name = to.GetTypeName();
  // A dynamic message can carry the same type name as the generated class, and the general text
  // below would then read like "Cannot downcast pkg.M to pkg.M". This case gets its own wording.
  if (from.GetClassData()->is_dynamic) {
    KESTRIUM_LOG(FATAL) << "Cannot downcast from a DynamicMessage to generated "
                           "type "
                        << to_name;
  }
  KESTRIUM_LOG(FATAL) << "Cannot downcast " << from.GetTypeName() << " to "
                      << to_name;
  // The function is declared `[[noreturn]]`; the abort keeps that promise without relying on the
  // log statement.
  std::abort();
}

MessageLite* AddMessage(RepeatedPtrFieldBase* field,
                        const ClassData* class_data) {
  // With 2 elements in use and 3 allocated, the third is a cleared one and is handed out again.
  // `class_data` is not looked at on this path, so it must describe the type the field already
  // holds.
  if (field->size() < field->allocated_size()) {
    // A cleared element is kept for reuse; AddInternal hands it out without
    // creating anything.
    return static_cast<MessageLite*>(
        field->AddInternal([](Arena*) -> void* { return nullptr; }));
  }
  // The element is made on the field's own arena, so both share one lifetime and the field can
  // take the pointer without a copy.
  MessageLite* element = class_data->New(field->GetArena());
  // The callback deletes an element only when there is no arena, because arena memory is released
  // together with its arena.
  field->UnsafeArenaAddAllocatedInternal(element, [](void* e, Arena* arena) {
    if (arena == nullptr) delete static_cast<MessageLite*>(e);
  });
  return element;
}

namespace {

// ============================================================================
// Helpers of the entry points
// ============================================================================

constexpr int kSerializeSizeLimit = INT_MAX;

// The writers take the size as an `int`, so callers test it before they narrow it: 2147483647
// still passes, 2147483648 is logged and refused.
bool ExceedsSizeLimit(const MessageLite& msg, size_t byte_size) {
  if (byte_size <= static_cast<size_t>(kSerializeSizeLimit)) return false;
  KESTRIUM_LOG(ERROR) << msg.GetTypeName()
                      << " exceeded maximum kestrium size of 2GB: "
                      << byte_size;
  return true;
}

bool Deterministic() {
  return io::CodedOutputStream::IsDefaultSerializationDeterministic();
}

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
// libstdc++ offers no public way to lengthen a string without writing the
// new characters before C++23's `resize_and_overwrite`. Its private length
// setter is reached through an explicit instantiation, which the language
// exempts from access checking: `Get(StringSetLength())` yields a pointer to
// it.
template <typename Tag, typename Tag::type kMember>
struct PrivateMember {
  // A friend defined inside the template becomes a function of the enclosing namespace once the
  // template is instantiated. It returns `kMember`, the member pointer given as template argument.
  friend typename Tag::type Get(Tag) { return kMember; }
};
struct StringSetLength {
  using type = void (std::string::*)(std::string::size_type);
  // This declaration lets a call with a `StringSetLength` argument find `Get` by
  // argument-dependent lookup; the body comes from `PrivateMember`.
  friend type Get(StringSetLength);
};
// This instantiation is what creates the body of `Get(StringSetLength)`. Without it the call in
// `GrowUninitialized` would have no definition to link to.
template struct PrivateMember<StringSetLength, &std::string::_M_set_length>;
#endif

// Lengthens `*s` to `new_size` characters (not fewer than it has) without
// zero-filling the new ones: the serializer overwrites them all right away.
// The capacity grows as `resize` would grow it.
void GrowUninitialized(std::string* s, size_t new_size) {
#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
  // The length setter only records the length and writes the terminator; it does not allocate. The
  // capacity must therefore be there before it is called.
  s->reserve(new_size);
  (s->*Get(StringSetLength()))(new_size);
#else
  s->resize(new_size);
#endif
}

// Writes exactly `size` bytes (the size computed by the caller's
// ByteSizeLong) at `target`. Returns the write position, or null on an
// output error.
uint8_t* SerializeToExactArray(const MessageLite& msg, uint8_t* target,
                               int size) {
  // `size` must equal what `ByteSizeLong` just returned, since the stream treats `target + size`
  // as the end of the writable memory.
  io::EpsCopyOutputStream out(target, size, Deterministic());
  uint8_t* end = msg._InternalSerialize(target, &out);
  // A successful write has to end exactly at `target + size`. After an error the position means
  // nothing, so it is not compared.
  KESTRIUM_DCHECK(out.HadError() || end == target + size);
  return out.HadError() ? nullptr : end;
}

bool SerializeToStream(const MessageLite& msg,
                       io::ZeroCopyOutputStream* output) {
  uint8_t* target;
  // The constructor sets `target` to the place where the first byte goes, which is why the
  // variable starts out unset.
  io::EpsCopyOutputStream stream(output, Deterministic(), &target);
  target = msg._InternalSerialize(target, &stream);
  // `Trim` pushes out what is still buffered and gives back the unused end of the last output
  // buffer. This can itself fail, so `HadError` is read only afterwards.
  stream.Trim(target);
  return !stream.HadError();
}

[[noreturn]] void ByteSizeConsistencyError(size_t byte_size_before_serialization,
                                           size_t byte_size_after_serialization,
                                           size_t bytes_produced_by_serialization,
                                           const MessageLite& message) {
  // The order of the checks decides the diagnosis. Sizes of 10 before and 12 after mean the
  // message changed while it was written; 10 and 10 with 8 bytes produced pass this check and fail
  // the next.
  KESTRIUM_CHECK_EQ(byte_size_before_serialization,
                    byte_size_after_serialization)
      << message.GetTypeName()
      << " was modified concurrently during serialization.";
  KESTRIUM_CHECK_EQ(bytes_produced_by_serialization,
                    byte_size_before_serialization)
      << "Byte size calculation and serialization were inconsistent.  This "
         "may indicate a bug in kestriums or it may be caused by concurrent "
         "modification of "
      << message.GetTypeName() << ".";
  KESTRIUM_LOG(FATAL) << "This shouldn't be called if all the sizes are equal.";
  std::abort();
}

// The coded stream as a zero-copy stream, so that a parse context can read
// from it. `Next` hands out the coded stream's current buffer; the bytes are
// consumed from the coded stream only when the next call (or the
// destruction) shows how many of them were actually used, so `BackUp` needs
// nothing from the coded stream.
class ZeroCopyCodedInputStream final : public io::ZeroCopyInputStream {
 public:
  // The coded stream is borrowed and must outlive this adapter, whose destructor still uses it.
  explicit ZeroCopyCodedInputStream(io::CodedInputStream* cis) : cis_(cis) {}
  // Without this last commit the coded stream would stay in front of the final buffer, although
  // the parser has already used bytes of it.
  ~ZeroCopyCodedInputStream() override { Commit(); }

  bool Next(const void** data, int* size) override {
    // Asking for another buffer shows that the previous one was used, except for what `BackUp`
    // returned, so it is consumed now.
    Commit();
    // On failure `pending_` stays 0 from the commit above, and a later commit then skips nothing.
    if (!cis_->GetDirectBufferPointer(data, size)) return false;
    pending_ = *size;
    return true;
  }
  // With 100 bytes handed out, `BackUp(30)` leaves 70 pending, and the next `Commit` moves the
  // coded stream forward by 70.
  void BackUp(int count) override { pending_ -= count; }
  bool Skip(int count) override {
    // The coded stream lags behind the reader by `pending_` bytes. It has to catch up first, or
    // the skip would count from the wrong position.
    Commit();
    return cis_->Skip(count);
  }
  int64_t ByteCount() const override { return 0; }
  bool ReadCord(absl::Cord* cord, int count) override {
    Commit();
    if (cord->empty()) return cis_->ReadCord(cord, count);
    // A cord that already has content is not passed to the coded stream. The new bytes go through
    // a temporary and are appended, so the earlier content stays in front whatever `ReadCord` does
    // with its target.
    absl::Cord tmp;
    const bool ok = cis_->ReadCord(&tmp, count);
    cord->Append(std::move(tmp));
    return ok;
  }

 private:
  void Commit() {
    if (pending_ > 0) cis_->Skip(pending_);
    pending_ = 0;
  }

  io::CodedInputStream* cis_;
  // Bytes of the buffer handed out last that the coded stream has not consumed yet.
  int pending_ = 0;
};

}  // namespace
}  // namespace internal

// ============================================================================
// Basics
// ============================================================================

std::string MessageLite::GetTypeName() const {
  return std::string(GetClassData()->type_name());
}

MessageLite* MessageLite::New(Arena* arena) const {
  return GetClassData()->New(arena);
}

bool MessageLite::IsInitialized() const {
  const internal::ClassData* data = GetClassData();
  return data->is_initialized == nullptr || data->is_initialized(*this);
}

std::string MessageLite::InitializationErrorString() const {
  const internal::ClassData* data = GetClassData();
  if (data->is_lite) {
    return "(cannot determine missing fields for lite message)";
  }
  return data->full().descriptor_methods->initialization_error_string(*this);
}

void MessageLite::CheckTypeAndMergeFrom(const MessageLite& other) {
  const internal::ClassData* data = GetClassData();
  const internal::ClassData* other_data = other.GetClassData();
  // There is one record per type, so comparing the pointers compares the types. The check must
  // come first because `merge_to_from` expects both messages to be of this type.
  KESTRIUM_CHECK(data == other_data)
      << "Invalid call to CheckTypeAndMergeFrom between types "
      << GetTypeName() << " and " << other.GetTypeName();
  data->merge_to_from(*this, other);
}

std::string MessageLite::DebugString() const {
  const internal::ClassData* data = GetClassData();
  if (data->is_lite) {
    return absl::StrCat("MessageLite at 0x",
                        absl::Hex(reinterpret_cast<uintptr_t>(this)));
  }
  return data->full().descriptor_methods->debug_string(*this);
}

void MessageLite::OnDemandRegisterArenaDtor(Arena* arena) {
  // A heap message is destroyed by `delete`, so there is nothing to register for it.
  if (arena == nullptr) return;
  auto* func = GetClassData()->on_demand_register_arena_dtor;
  if (func != nullptr) func(*this, *arena);
}

MessageLite* MessageLite::CopyConstruct(Arena* arena, const MessageLite& from) {
  // The new message comes from the record of `from`, so the types match by construction and the
  // merge needs no type check.
  MessageLite* msg = from.New(arena);
  from.GetClassData()->merge_to_from(*msg, from);
  return msg;
}

// The destructor is virtual, so the one of the actual message class runs. The memory itself is not
// released.
void MessageLite::DestroyInstance() { this->~MessageLite(); }

void internal::OnShutdownDestroyMessage(const MessageLite* message) {
  // The lambda captures nothing and so converts to a plain function pointer; the message travels
  // separately as its argument. Only the destructor runs, because the instance was constructed in
  // place and not allocated with `new`.
  OnShutdownRun(
      [](const void* p) {
        const_cast<MessageLite*>(static_cast<const MessageLite*>(p))
            ->DestroyInstance();
      },
      message);
}

void MessageLite::DeleteInstance() { delete this; }

const internal::TcParseTableBase* MessageLite::GetTcParseTable() const {
  const internal::ClassData* data = GetClassData();
  // A null table is allowed for full types only, as the fallback goes through `full()`.
  if (KESTRIUM_PREDICT_TRUE(data->tc_table != nullptr)) return data->tc_table;
  return data->full().descriptor_methods->get_tc_table(*this);
}

const char* MessageLite::_InternalParse(const char* ptr,
                                        internal::ParseContext* ctx) {
  return internal::TcParser::ParseLoop(this, ptr, ctx, GetTcParseTable());
}

// ============================================================================
// Parsing
// ============================================================================

bool MessageLite::CheckInitializedAfterParse(int flags) {
  // Bit 1 is set in `kMergePartial` (2) and `kParsePartial` (3), so both return here without
  // running the check. `kMerge` (0) and `kParse` (1) need `IsInitialized()`. A failure reports the
  // missing fields but keeps everything that was parsed.
  if ((flags & kMergePartial) != 0 || IsInitialized()) return true;
  KESTRIUM_LOG(ERROR) << "Can't parse message of type \"" << GetTypeName()
                      << "\" because it is missing required fields: "
                      << InitializationErrorString();
  return false;
}

bool MessageLite::MergeFromFlat(absl::string_view data, int flags) {
  // The clear precedes the size test, so a "Parse" call leaves an empty message even when the
  // input is refused as too long.
  if ((flags & kParse) != 0) Clear();
  // No single input may exceed what signed 32-bit positions can address.
  if (data.size() > static_cast<size_t>(INT_MAX)) return false;
  const char* ptr;
  // The `false` turns aliasing off; `MergeFromCoded` passes `aliasing_enabled()` in the same
  // place. The constructor also sets `ptr` to the first byte to parse.
  internal::ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(),
                             false, &ptr, data);
  ptr = _InternalParse(ptr, &ctx);
  // A non-null pointer alone does not mean success: a 0 tag or an end-group tag also stops the
  // loop. The input is accepted only if the parse ran up to its limit.
  if (ptr == nullptr || !ctx.EndedAtLimit()) return false;
  return CheckInitializedAfterParse(flags);
}

bool MessageLite::MergeFromStream(io::ZeroCopyInputStream* input, int flags) {
  if ((flags & kParse) != 0) Clear();
  const char* ptr;
  internal::ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(),
                             false, &ptr, input);
  ptr = _InternalParse(ptr, &ctx);
  // This input has no size limit, so the one accepted ending is the end of the stream, not a tag
  // that stopped the loop earlier.
  if (ptr == nullptr || !ctx.EndedAtEndOfStream()) return false;
  return CheckInitializedAfterParse(flags);
}

bool MessageLite::MergeFromBoundedStream(io::ZeroCopyInputStream* input,
                                         int size, int flags) {
  KESTRIUM_CHECK_GE(size, 0);
  if ((flags & kParse) != 0) Clear();
  const char* ptr;
  internal::ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(),
                             false, &ptr, input, size);
  ptr = _InternalParse(ptr, &ctx);
  if (ptr == nullptr) return false;
  // Bytes pulled from the stream but not parsed are returned before the ending is judged, so the
  // stream is repositioned even when the next test fails. After a null `ptr` there is no position
  // to return to.
  ctx.BackUp(ptr);
  if (!ctx.EndedAtLimit()) return false;
  return CheckInitializedAfterParse(flags);
}

bool MessageLite::MergeFromCord(const absl::Cord& data, int flags) {
  absl::optional<absl::string_view> flat = data.TryFlat();
  if (flat.has_value() && flat->size() <= 512) {
    return MergeFromFlat(*flat, flags);
  }
  // The stream walks the pieces of the cord, so a large or fragmented cord is not first copied
  // into one block.
  io::CordInputStream input(&data);
  return MergeFromStream(&input, flags);
}

bool MessageLite::MergeFromCoded(io::CodedInputStream* input, int flags) {
  if ((flags & kParse) != 0) Clear();
  {
    // The adapter lives in this inner block, so on every way out, early returns included, its
    // destructor consumes the used bytes from `input`.
    internal::ZeroCopyCodedInputStream zcis(input);
    const char* ptr;
    // The budget comes from `input` instead of the default, so nesting that the caller has already
    // entered still counts against the limit.
    internal::ParseContext ctx(input->RecursionBudget(),
                               input->aliasing_enabled(), &ptr, &zcis);
    // This has to be set before the parse; the ending tests and `LastTag()` below depend on the
    // context keeping track of how the message ended.
    ctx.TrackCorrectEnding();
    ctx.data().pool = input->GetExtensionPool();
    ctx.data().factory = input->GetExtensionFactory();
    ptr = _InternalParse(ptr, &ctx);
    if (ptr == nullptr) return false;
    // The call reaches `BackUp` of the adapter and lowers its pending count, so bytes after the
    // message remain in the coded stream.
    ctx.BackUp(ptr);
    if (ctx.EndedAtEndOfStream()) {
      input->SetConsumed();
    } else if (!ctx.EndedAtLimit()) {
      // A 0 tag or an end-group tag ended the message; the caller checks it
      // through the coded stream.
      input->SetLastTag(ctx.LastTag());
    } else {
      return false;
    }
  }
  return CheckInitializedAfterParse(flags);
}

bool MessageLite::ParseFromString(absl::string_view data) {
  return MergeFromFlat(data, kParse);
}
bool MessageLite::ParsePartialFromString(absl::string_view data) {
  return MergeFromFlat(data, kParsePartial);
}
bool MessageLite::MergeFromString(absl::string_view data) {
  return MergeFromFlat(data, kMerge);
}
bool MessageLite::MergePartialFromString(absl::string_view data) {
  return MergeFromFlat(data, kMergePartial);
}
bool MessageLite::ParseFromArray(const void* data, int size) {
  // The check comes before the cast, since a size of -1 would turn into a huge `size_t`.
  KESTRIUM_CHECK_GE(size, 0);
  return MergeFromFlat(
      absl::string_view(static_cast<const char*>(data),
                        static_cast<size_t>(size)),
      kParse);
}
bool MessageLite::ParsePartialFromArray(const void* data, int size) {
  KESTRIUM_CHECK_GE(size, 0);
  return MergeFromFlat(
      absl::string_view(static_cast<const char*>(data),
                        static_cast<size_t>(size)),
      kParsePartial);
}

bool MessageLite::ParseFromString(const absl::Cord& data) {
  return MergeFromCord(data, kParse);
}
bool MessageLite::ParsePartialFromString(const absl::Cord& data) {
  return MergeFromCord(data, kParsePartial);
}
bool MessageLite::MergeFromString(const absl::Cord& data) {
  return MergeFromCord(data, kMerge);
}
bool MessageLite::MergePartialFromString(const absl::Cord& data) {
  return MergeFromCord(data, kMergePartial);
}

bool MessageLite::ParseFromZeroCopyStream(io::ZeroCopyInputStream* input) {
  return MergeFromStream(input, kParse);
}
bool MessageLite::ParsePartialFromZeroCopyStream(
    io::ZeroCopyInputStream* input) {
  return MergeFromStream(input, kParsePartial);
}

bool MessageLite::ParseFromBoundedZeroCopyStream(
    io::ZeroCopyInputStream* input, int size) {
  return MergeFromBoundedStream(input, size, kParse);
}
bool MessageLite::ParsePartialFromBoundedZeroCopyStream(
    io::ZeroCopyInputStream* input, int size) {
  return MergeFromBoundedStream(input, size, kParsePartial);
}
bool MessageLite::MergeFromBoundedZeroCopyStream(
    io::ZeroCopyInputStream* input, int size) {
  return MergeFromBoundedStream(input, size, kMerge);
}
bool MessageLite::MergePartialFromBoundedZeroCopyStream(
    io::ZeroCopyInputStream* input, int size) {
  return MergeFromBoundedStream(input, size, kMergePartial);
}

bool MessageLite::ParseFromCodedStream(io::CodedInputStream* input) {
  return MergeFromCoded(input, kParse);
}
bool MessageLite::ParsePartialFromCodedStream(io::CodedInputStream* input) {
  return MergeFromCoded(input, kParsePartial);
}
bool MessageLite::MergeFromCodedStream(io::CodedInputStream* input) {
  return MergeFromCoded(input, kMerge);
}
bool MessageLite::MergePartialFromCodedStream(io::CodedInputStream* input) {
  return MergeFromCoded(input, kMergePartial);
}

bool MessageLite::ParseFromFileDescriptor(int file_descriptor) {
  io::FileInputStream input(file_descriptor);
  // To the parser a failed read looks like the end of the data, and a file cut off between two
  // fields would parse without complaint. The error number tells the two apart.
  return ParseFromZeroCopyStream(&input) && input.GetErrno() == 0;
}
bool MessageLite::ParsePartialFromFileDescriptor(int file_descriptor) {
  io::FileInputStream input(file_descriptor);
  return ParsePartialFromZeroCopyStream(&input) && input.GetErrno() == 0;
}

bool MessageLite::ParseFromIstream(std::istream* input) {
  io::IstreamInputStream zero_copy_input(input);
  // The adapter also stops when the stream fails for another reason, so a successful parse counts
  // only if end-of-file was really reached.
  return ParseFromZeroCopyStream(&zero_copy_input) && input->eof();
}
bool MessageLite::ParsePartialFromIstream(std::istream* input) {
  io::IstreamInputStream zero_copy_input(input);
  return ParsePartialFromZeroCopyStream(&zero_copy_input) && input->eof();
}

// ============================================================================
// Serializing
// ============================================================================

bool MessageLite::AppendPartialToString(std::string* output) const {
  // This call does more than measure: it caches the submessage sizes that `_InternalSerialize`
  // writes as length prefixes, so it must run first.
  const size_t byte_size = ByteSizeLong();
  if (internal::ExceedsSizeLimit(*this, byte_size)) return false;
  const size_t old_size = output->size();
  // The new length is computed in 64 bits, so that it cannot wrap on
  // targets with a 32-bit size_t.
  const uint64_t new_size = uint64_t{old_size} + byte_size;
  if (new_size > output->max_size()) return false;
  internal::GrowUninitialized(output, static_cast<size_t>(new_size));
  // The address is taken after the string has grown, since growing may move the characters. With 5
  // old characters and a 10-byte message, writing starts at offset 5 and `limit` is offset 15.
  uint8_t* const start = reinterpret_cast<uint8_t*>(&(*output)[0]) + old_size;
  uint8_t* const limit = start + byte_size;
  uint8_t* const end = internal::SerializeToExactArray(
      *this, start, static_cast<int>(byte_size));
  if (KESTRIUM_PREDICT_FALSE(end != limit)) {
    // The message wrote fewer bytes than its size said (it changed in
    // between) or failed; the new characters were never initialized, so
    // the unwritten ones are zeroed.
    uint8_t* const from = end == nullptr ? start : end;
    if (from < limit) std::memset(from, 0, static_cast<size_t>(limit - from));
  }
  return end != nullptr;
}
bool MessageLite::AppendToString(std::string* output) const {
  return AppendPartialToString(output);
}
bool MessageLite::SerializePartialToString(std::string* output) const {
  output->clear();
  return AppendPartialToString(output);
}
bool MessageLite::SerializeToString(std::string* output) const {
  return SerializePartialToString(output);
}

bool MessageLite::AppendPartialToString(absl::Cord* output) const {
  const size_t byte_size = ByteSizeLong();
  if (byte_size > static_cast<size_t>(internal::kSerializeSizeLimit)) {
    KESTRIUM_LOG(ERROR) << "Exceeded maximum kestrium size of 2GB: "
                        << byte_size;
    return false;
  }
  // The buffer may be the cord's last block with spare room, so `available` covers just the unused
  // part behind the bytes already in it.
  absl::CordBuffer buffer = output->GetAppendBuffer(byte_size);
  absl::Span<char> available = buffer.available();
  if (available.size() >= byte_size) {
    if (internal::SerializeToExactArray(
            *this, reinterpret_cast<uint8_t*>(available.data()),
            static_cast<int>(byte_size)) == nullptr) {
      return false;
    }
    // The bytes were written through the span, which the buffer does not notice. Its length must
    // be raised by hand before the append, or they would not become part of the cord.
    buffer.IncreaseLengthBy(byte_size);
    output->Append(std::move(buffer));
    return true;
  }
  // The message does not fit into one buffer, so the cord and the buffer both move into the
  // stream. `Consume` hands the cord back whether or not `ok` is true, so that `*output` is not
  // left in its moved-from state.
  io::CordOutputStream out(std::move(*output), std::move(buffer), byte_size);
  const bool ok = internal::SerializeToStream(*this, &out);
  *output = out.Consume();
  return ok;
}
bool MessageLite::AppendToString(absl::Cord* output) const {
  return AppendPartialToString(output);
}
bool MessageLite::SerializePartialToString(absl::Cord* output) const {
  output->Clear();
  return AppendPartialToString(output);
}
bool MessageLite::SerializeToString(absl::Cord* output) const {
  return SerializePartialToString(output);
}

bool MessageLite::SerializePartialToArray(void* data, int size) const {
  KESTRIUM_CHECK_GE(size, 0);
  const size_t byte_size = ByteSizeLong();
  if (internal::ExceedsSizeLimit(*this, byte_size)) return false;
  // A larger array is fine. The writer below is given `byte_size` and not `size`, so a 10-byte
  // message in a 100-byte array is bounded at 10.
  if (static_cast<size_t>(size) < byte_size) return false;
  return internal::SerializeToExactArray(*this, static_cast<uint8_t*>(data),
                                         static_cast<int>(byte_size)) !=
         nullptr;
}
bool MessageLite::SerializeToArray(void* data, int size) const {
  return SerializePartialToArray(data, size);
}

std::string MessageLite::SerializePartialAsString() const {
  std::string output;
  // A failed append can leave characters behind in `output`, so they are dropped to return an
  // empty string.
  if (!AppendPartialToString(&output)) output.clear();
  return output;
}
std::string MessageLite::SerializeAsString() const {
  return SerializePartialAsString();
}
absl::Cord MessageLite::SerializePartialAsCord() const {
  absl::Cord output;
  if (!AppendPartialToString(&output)) output.Clear();
  return output;
}
absl::Cord MessageLite::SerializeAsCord() const {
  return SerializePartialAsCord();
}

uint8_t* MessageLite::SerializeWithCachedSizesToArray(uint8_t* target) const {
  // Nothing is recomputed here: if the message changed after the last `ByteSizeLong`, both this
  // bound and the nested length prefixes are out of date.
  const int size = GetCachedSize();
  io::EpsCopyOutputStream out(target, size, internal::Deterministic());
  return _InternalSerialize(target, &out);
}

bool MessageLite::SerializePartialToCodedStream(
    io::CodedOutputStream* output) const {
  const size_t size = ByteSizeLong();
  if (internal::ExceedsSizeLimit(*this, size)) return false;
  // The stream may already hold output, so the message is measured as a difference: 1000 bytes
  // before and 1010 after make 10 produced.
  const int64_t original_byte_count = output->ByteCount();
  // The message writes through a raw pointer, so the stream has to be told the new position before
  // its error state and byte count are read.
  output->SetCur(_InternalSerialize(output->Cur(), output->EpsCopy()));
  // Errors are tested before the count, because a failed write would otherwise be reported as a
  // size mismatch and stop the process.
  if (output->HasError()) return false;
  const int64_t produced = output->ByteCount() - original_byte_count;
  if (static_cast<uint64_t>(produced) != size) {
    // The second `ByteSizeLong` shows whether the message has changed since the first, which
    // selects the error text.
    internal::ByteSizeConsistencyError(size, ByteSizeLong(),
                                       static_cast<size_t>(produced), *this);
  }
  return true;
}
bool MessageLite::SerializeToCodedStream(io::CodedOutputStream* output) const {
  return SerializePartialToCodedStream(output);
}

bool MessageLite::SerializePartialToZeroCopyStream(
    io::ZeroCopyOutputStream* output) const {
  // The value serves the limit test only, but the call is also needed for the sizes it caches for
  // `SerializeToStream`.
  const size_t size = ByteSizeLong();
  if (internal::ExceedsSizeLimit(*this, size)) return false;
  return internal::SerializeToStream(*this, output);
}
bool MessageLite::SerializeToZeroCopyStream(
    io::ZeroCopyOutputStream* output) const {
  return SerializePartialToZeroCopyStream(output);
}

bool MessageLite::SerializePartialToFileDescriptor(int file_descriptor) const {
  io::FileOutputStream output(file_descriptor);
  // The last bytes may still sit in the stream's buffer, and a write error may show up only when
  // they go out, so the flush counts towards the result.
  return SerializePartialToZeroCopyStream(&output) && output.Flush();
}
bool MessageLite::SerializeToFileDescriptor(int file_descriptor) const {
  io::FileOutputStream output(file_descriptor);
  return SerializeToZeroCopyStream(&output) && output.Flush();
}

bool MessageLite::SerializeToOstream(std::ostream* output) const {
  {
    // The adapter passes its remaining bytes to `output` when it is destroyed. The inner block
    // makes that happen before `good()` is asked, so a failure of that last write is seen too.
    io::OstreamOutputStream zero_copy_output(output);
    if (!SerializeToZeroCopyStream(&zero_copy_output)) return false;
  }
  return output->good();
}
bool MessageLite::SerializePartialToOstream(std::ostream* output) const {
  io::OstreamOutputStream zero_copy_output(output);
  return SerializePartialToZeroCopyStream(&zero_copy_output);
}

}  // namespace kestrium
}  // namespace orvane
