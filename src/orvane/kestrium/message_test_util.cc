/*
 * Implements by hand what generated code would supply for three message classes, together with the
 * tables through which reflection reaches their fields. The schema texts are parsed and serialized
 * at run time by `AddFile()`, which completes each file's descriptor table and registers it; the
 * class data links each class back to its table. The schema text, the offsets tables and the
 * has-bit masks in the accessors and `Clear()` methods describe one layout, so they have to change
 * together. `InitFullTestMessages()` must run before descriptors are looked up; the pool and
 * factory getters call it themselves.
 */
#include "orvane/kestrium/message_test_util.h"

#include <memory>

#include "absl/base/call_once.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/full_message_test_util.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/stubs/logging.h"

#include "orvane/kestrium/port_def.inc"

namespace kestrium_full_test {

namespace {

// The order of the fields here is the order of their entries in `kFullTestOffsets`. The extensions
// have no entries there, since their values live in `_extensions_`.
constexpr char kFullTestSchema[] = R"schema(
syntax = "kest2";
package kestrium_full_test;
enum FullColor { FULL_RED = 0; FULL_GREEN = 1; FULL_BLUE = 2; }
message FullChild {
  optional int32 value = 1;
  required int32 needed = 2;
}
message FullAll {
  required int32 id = 1;
  optional int64 i64 = 2;
  optional uint32 u32 = 3;
  optional uint64 u64 = 4;
  optional float flt = 5;
  optional double dbl = 6;
  optional bool flag = 7;
  optional bool flag2 = 8;
  optional string str = 9 [default = "hello"];
  optional bytes raw = 10;
  optional FullColor color = 11 [default = FULL_GREEN];
  optional FullChild child = 12;
  repeated int32 r_i32 = 20;
  repeated int64 r_i64 = 21;
  repeated uint32 r_u32 = 22;
  repeated uint64 r_u64 = 23;
  repeated float r_flt = 24;
  repeated double r_dbl = 25;
  repeated bool r_bool = 26;
  repeated string r_str = 27;
  repeated FullColor r_color = 28;
  repeated FullChild r_child = 29;
  oneof choice {
    int32 o_int = 30;
    string o_str = 31;
    FullChild o_child = 32;
  }
  optional bytes inlined = 33;
  optional bytes micro = 34;
  optional FullAll nested = 35;
  extensions 100 to 199;
}
extend FullAll {
  optional int32 ext_i32 = 100;
  repeated int32 ext_r_i32 = 101;
  optional FullChild ext_child = 102;
  repeated FullChild ext_r_child = 103;
}
)schema";

// A file has one syntax, so the implicit-presence message needs a file of its own. Neither text
// imports the other.
constexpr char kImplicitSchema[] = R"schema(
syntax = "kest3";
package kestrium_full_test;
enum OpenKind { OPEN_ZERO = 0; OPEN_ONE = 1; }
message FullImplicit {
  int32 i32 = 1;
  double dbl = 2;
  string str = 3;
  OpenKind kind = 4;
  repeated int32 r_i32 = 5;
}
)schema";

using ::orvane::kestrium::test::ParseSchemaOrDie;
using ::orvane::kestrium::test::ReflectionClassData;

// The files' descriptor tables, completed by `InitFullTestMessages()` with
// the serialized files (made from the schema text above).
extern _ksi::DescriptorTable g_full_test_table;
// Both tables are declared ahead because the class data takes their addresses before they are
// defined.
extern _ksi::DescriptorTable g_full_implicit_table;
absl::once_flag g_once;


// Since this never returns, the size and serialize methods that call it need no return value.
[[noreturn]] void NoWireFormat(const _ks::MessageLite& msg) {
  KESTRIUM_LOG(FATAL) << msg.GetTypeName()
                      << ": the full test messages have no wire format";
  // Keeps the `[[noreturn]]` promise even if control came back from the log statement.
  std::abort();
}

// Built by the static initialiser: the fields have no constant form.
const FullChild kFullChildDefault;
// Static initialisers in other source files may run before these objects are built, so code there
// must not rely on them.
const FullAll kFullAllDefault;
const FullImplicit kFullImplicitDefault;

}  // namespace

#define KESTRIUM_OFF(CLASS, FIELD) KESTRIUM_FIELD_OFFSET(CLASS, _impl_.FIELD)

// ===================================================================
// FullChild

FullChild::FullChild(_ks::Arena* arena) : _ks::Message(arena) {}
FullChild::~FullChild() {
  // The integers need no cleanup; only a message off an arena frees its unknown fields itself.
  if (GetArena() == nullptr) _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}
const FullChild& FullChild::default_instance() { return kFullChildDefault; }
// The values are reset as well as the bits, because `value()` returns `value_` without looking at
// its has-bit.
void FullChild::Clear() {
  _impl_.value_ = 0;
  _impl_.needed_ = 0;
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
size_t FullChild::ByteSizeLong() const { NoWireFormat(*this); }
uint8_t* FullChild::_InternalSerialize(uint8_t*,
                                       _ks::io::EpsCopyOutputStream*) const {
  NoWireFormat(*this);
}
const _ksi::ClassDataFull FullChild::_class_data_(
    ReflectionClassData<FullChild>(&kFullChildDefault),
    &_ks::Message::kDescriptorMethods, &g_full_test_table);
const _ksi::ClassData* FullChild::GetClassData() const { return &_class_data_; }

// The offsets table of full_test.kest: the entries of FullChild (at 0) and
// FullAll (at 7), in the order of the file's messages.
namespace {
// Each entry holds a flag word, the offsets those flags announce, the start of its has-bit indices
// counted from the entry's own beginning, the field offsets, and the indices. FullChild takes 3 +
// 2 + 2 = 7 slots, so FullAll begins at 7; its 5 leading slots and 29 offsets put its indices at
// 34. The three oneof members share the offset of `choice_` and have no has-bit, as `_oneof_case_`
// tells which one is set. That is why `inlined_` continues with bit 22 straight after `r_child_`
// with 21.
const uint32_t kFullTestOffsets[] = {
    // FullChild
    _ksi::kHasHasbits | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(FullChild, _has_bits_),
    5,  // has-bit indices: after the two field offsets
    KESTRIUM_OFF(FullChild, value_),
    KESTRIUM_OFF(FullChild, needed_),
    0, 1,
    // FullAll
    _ksi::kHasHasbits | _ksi::kHasExtensions | _ksi::kHasOneofCase |
        _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(FullAll, _has_bits_),
    KESTRIUM_OFF(FullAll, _extensions_),
    KESTRIUM_OFF(FullAll, _oneof_case_),
    5 + 29,  // has-bit indices: after 28 field offsets and 1 oneof offset
    KESTRIUM_OFF(FullAll, id_),
    KESTRIUM_OFF(FullAll, i64_),
    KESTRIUM_OFF(FullAll, u32_),
    KESTRIUM_OFF(FullAll, u64_),
    KESTRIUM_OFF(FullAll, flt_),
    KESTRIUM_OFF(FullAll, dbl_),
    KESTRIUM_OFF(FullAll, flag_),
    KESTRIUM_OFF(FullAll, flag2_),
    KESTRIUM_OFF(FullAll, str_),
    KESTRIUM_OFF(FullAll, raw_),
    KESTRIUM_OFF(FullAll, color_),
    KESTRIUM_OFF(FullAll, child_),
    KESTRIUM_OFF(FullAll, r_i32_),
    KESTRIUM_OFF(FullAll, r_i64_),
    KESTRIUM_OFF(FullAll, r_u32_),
    KESTRIUM_OFF(FullAll, r_u64_),
    KESTRIUM_OFF(FullAll, r_flt_),
    KESTRIUM_OFF(FullAll, r_dbl_),
    KESTRIUM_OFF(FullAll, r_bool_),
    KESTRIUM_OFF(FullAll, r_str_),
    KESTRIUM_OFF(FullAll, r_color_),
    KESTRIUM_OFF(FullAll, r_child_),
    KESTRIUM_OFF(FullAll, choice_),
    KESTRIUM_OFF(FullAll, choice_),
    KESTRIUM_OFF(FullAll, choice_),
    KESTRIUM_OFF(FullAll, inlined_) | _ksi::ReflectionSchema::kInlinedMask,
    KESTRIUM_OFF(FullAll, micro_) | _ksi::ReflectionSchema::kMicroStringMask,
    KESTRIUM_OFF(FullAll, nested_),
    KESTRIUM_OFF(FullAll, choice_),  // the oneof's storage
    // Has-bit indices.
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    _ksi::ReflectionSchema::kNoHasbit, _ksi::ReflectionSchema::kNoHasbit,
    _ksi::ReflectionSchema::kNoHasbit,
    22, 23, 24,
};
}  // namespace

// FullChild and FullAll point at the same table; the first number in `kSchema` selects the entry.
const uint32_t* const FullChild::kOffsets = kFullTestOffsets;
const _ksi::MigrationSchema FullChild::kSchema = {0, sizeof(FullChild)};

// ===================================================================
// FullAll

FullAll::Impl_::Impl_(_ks::Arena* arena)
    : _extensions_(arena),
      r_i32_(arena),
      r_i64_(arena),
      r_u32_(arena),
      r_u64_(arena),
      r_flt_(arena),
      r_dbl_(arena),
      r_bool_(arena),
      r_str_(arena),
      r_color_(arena),
      r_child_(arena) {}

// The arena goes to `_impl_` too, so that the repeated fields and extensions are constructed with
// the arena of the message.
FullAll::FullAll(_ks::Arena* arena) : _ks::Message(arena), _impl_(arena) {}

FullAll::~FullAll() {
  // Done before the arena check, so it happens for heap and arena messages alike; everything after
  // the check is for heap messages only.
  _impl_.inlined_.Destruct();
  if (GetArena() != nullptr) return;
  _impl_.str_.Destroy();
  _impl_.raw_.Destroy();
  // Sub-messages are deleted whatever their has-bits say, because `Clear()` turns the bit off but
  // keeps the object. Deleting null is harmless.
  delete _impl_.child_;
  delete _impl_.nested_;
  _impl_.micro_.Destroy();
  // The union's own destructor is empty, so the active member has to be freed here according to
  // the case. An integer or an unset oneof needs nothing.
  if (choice_case() == kOStr) _impl_.choice_.o_str_.Destroy();
  if (choice_case() == kOChild) delete _impl_.choice_.o_child_;
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}

const FullAll& FullAll::default_instance() { return kFullAllDefault; }

// With no child allocated this reads the shared default instance, so callers get a valid reference
// without changing the message.
const FullChild& FullAll::child() const {
  return _impl_.child_ != nullptr ? *_impl_.child_
                                  : FullChild::default_instance();
}
FullChild* FullAll::mutable_child() {
  // 0x800 is 1 << 11, the has-bit index listed for `child_` in the offsets table.
  _impl_._has_bits_[0] |= 0x800u;
  // A child left over from an earlier `Clear()` is reused; a new one is created on this message's
  // arena, or on the heap if there is none, so that both share one lifetime.
  if (_impl_.child_ == nullptr) {
    _impl_.child_ = static_cast<FullChild*>(
        FullChild::default_instance().New(GetArena()));
  }
  return _impl_.child_;
}

void FullAll::set_allocated_child(FullChild* value) {
  _ks::Arena* message_arena = GetArena();
  // On an arena the old child is not deleted here, since heap deletion must not be applied to
  // arena memory.
  if (message_arena == nullptr) delete _impl_.child_;
  if (value != nullptr) {
    _ks::Arena* submessage_arena = value->GetArena();
    // Equal arenas, including null for two heap messages, let the pointer be stored as it is.
    // Otherwise the call's result replaces `value`, as it may be a different object from the one
    // passed in.
    if (message_arena != submessage_arena) {
      value = _ksi::GetOwnedMessage(message_arena, value, submessage_arena);
    }
    _impl_._has_bits_[0] |= 0x800u;
  } else {
    _impl_._has_bits_[0] &= ~0x800u;
  }
  _impl_.child_ = value;
}

FullChild* FullAll::release_child() {
  _impl_._has_bits_[0] &= ~0x800u;
  FullChild* released = _impl_.child_;
  // Dropping the pointer keeps the destructor from deleting an object that the caller now owns.
  _impl_.child_ = nullptr;
  // An arena keeps ownership of the original, so the caller receives a duplicate; a heap message
  // hands over the object itself.
  if (GetArena() != nullptr) {
    released = static_cast<FullChild*>(_ksi::DuplicateIfNonNullInternal(released));
  }
  return released;
}

void FullAll::Clear() {
  _impl_._extensions_.Clear();
  // Read before anything is reset: the tests below depend on the old bits, which are wiped only at
  // the end.
  const uint32_t bits = _impl_._has_bits_[0];
  _impl_.id_ = 0;
  _impl_.i64_ = 0;
  _impl_.u32_ = 0;
  _impl_.u64_ = 0;
  _impl_.flt_ = 0;
  _impl_.dbl_ = 0;
  _impl_.flag_ = false;
  _impl_.flag2_ = false;
  // The old string must be freed before `InitDefault()` replaces the pointer, or a heap message
  // would leak it. `raw_` declares no default, so emptying it is enough.
  if (bits & 0x100u) {
    // Back to the shared default, which reads as the declared "hello".
    if (GetArena() == nullptr) _impl_.str_.Destroy();
    _impl_.str_.InitDefault();
  }
  if (bits & 0x200u) _impl_.raw_.ClearToEmpty();
  // The declared default is FULL_GREEN, which is 1, so zeroing this field would read as FULL_RED.
  _impl_.color_ = FULL_GREEN;
  // The child is emptied but stays allocated, ready for the next `mutable_child()`.
  if ((bits & 0x800u) && _impl_.child_ != nullptr) _impl_.child_->Clear();
  // Repeated fields have hint bits: a clear bit means the field is empty.
  if (bits & (1u << 12)) _impl_.r_i32_.Clear();
  if (bits & (1u << 13)) _impl_.r_i64_.Clear();
  if (bits & (1u << 14)) _impl_.r_u32_.Clear();
  if (bits & (1u << 15)) _impl_.r_u64_.Clear();
  if (bits & (1u << 16)) _impl_.r_flt_.Clear();
  if (bits & (1u << 17)) _impl_.r_dbl_.Clear();
  if (bits & (1u << 18)) _impl_.r_bool_.Clear();
  if (bits & (1u << 19)) _impl_.r_str_.Clear();
  if (bits & (1u << 20)) _impl_.r_color_.Clear();
  if (bits & (1u << 21)) _impl_.r_child_.Clear();
  if (bits & (1u << 22)) _impl_.inlined_.ClearToEmpty();
  if (bits & (1u << 23)) _impl_.micro_.Clear();
  if ((bits & (1u << 24)) && _impl_.nested_ != nullptr) {
    _impl_.nested_->Clear();
  }
  // Oneof members have no has-bits, so the stored case decides what to free. On an arena the
  // memory is left to the arena.
  switch (choice_case()) {
    case kOStr:
      if (GetArena() == nullptr) _impl_.choice_.o_str_.Destroy();
      break;
    case kOChild:
      if (GetArena() == nullptr) delete _impl_.choice_.o_child_;
      break;
    default:
      break;
  }
  // Must follow the switch, which reads this word. Afterwards the old pointer still in the union
  // is no longer consulted.
  _impl_._oneof_case_[0] = CHOICE_NOT_SET;
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}

size_t FullAll::ByteSizeLong() const { NoWireFormat(*this); }
uint8_t* FullAll::_InternalSerialize(uint8_t*,
                                     _ks::io::EpsCopyOutputStream*) const {
  NoWireFormat(*this);
}
const _ksi::ClassDataFull FullAll::_class_data_(
    ReflectionClassData<FullAll>(&kFullAllDefault),
    &_ks::Message::kDescriptorMethods,
    &g_full_test_table);
const _ksi::ClassData* FullAll::GetClassData() const { return &_class_data_; }

const uint32_t* const FullAll::kOffsets = kFullTestOffsets;
// 7 is the number of slots FullChild occupies. One more field there would add an offset and a
// has-bit index, making this 9.
const _ksi::MigrationSchema FullAll::kSchema = {7, sizeof(FullAll)};

// ===================================================================
// FullImplicit

FullImplicit::FullImplicit(_ks::Arena* arena)
    : _ks::Message(arena), _impl_(arena) {}
// The repeated field cleans up after itself as a member; the string and the unknown fields need
// explicit release, and only off an arena.
FullImplicit::~FullImplicit() {
  if (GetArena() != nullptr) return;
  _impl_.str_.Destroy();
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}
const FullImplicit& FullImplicit::default_instance() {
  return kFullImplicitDefault;
}
void FullImplicit::Clear() {
  // Every field has a hint bit; untouched fields are skipped.
  const uint32_t bits = _impl_._has_bits_[0];
  // The masks follow the indices 0 to 4 in `kFullImplicitOffsets`. With bits 0x14, for example,
  // only `str_` and `r_i32_` are cleared. A write that failed to set its bit would therefore
  // survive `Clear()`.
  if (bits & 0x1u) _impl_.i32_ = 0;
  if (bits & 0x2u) _impl_.dbl_ = 0;
  if (bits & 0x4u) _impl_.str_.ClearToEmpty();
  if (bits & 0x8u) _impl_.kind_ = 0;
  if (bits & 0x10u) _impl_.r_i32_.Clear();
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
size_t FullImplicit::ByteSizeLong() const { NoWireFormat(*this); }
uint8_t* FullImplicit::_InternalSerialize(
    uint8_t*, _ks::io::EpsCopyOutputStream*) const {
  NoWireFormat(*this);
}
const _ksi::ClassDataFull FullImplicit::_class_data_(
    ReflectionClassData<FullImplicit>(&kFullImplicitDefault),
    &_ks::Message::kDescriptorMethods, &g_full_implicit_table);
const _ksi::ClassData* FullImplicit::GetClassData() const {
  return &_class_data_;
}

namespace {
// Three leading slots and five field offsets put the indices at 8. This file has its own table, so
// the entry starts at 0.
const uint32_t kFullImplicitOffsets[] = {
    _ksi::kHasHasbits | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(FullImplicit, _has_bits_),
    8,  // has-bit indices: after the five field offsets
    KESTRIUM_OFF(FullImplicit, i32_),
    KESTRIUM_OFF(FullImplicit, dbl_),
    KESTRIUM_OFF(FullImplicit, str_),
    KESTRIUM_OFF(FullImplicit, kind_),
    KESTRIUM_OFF(FullImplicit, r_i32_),
    0, 1, 2, 3, 4,
};
}  // namespace
const uint32_t* const FullImplicit::kOffsets = kFullImplicitOffsets;
const _ksi::MigrationSchema FullImplicit::kSchema = {0, sizeof(FullImplicit)};

#undef KESTRIUM_OFF

// ===================================================================

namespace {

// This array and the defaults below run in parallel, in the order of the file's messages:
// FullChild first, then FullAll.
const _ksi::MigrationSchema kFullTestSchemas[] = {FullChild::kSchema,
                                                  FullAll::kSchema};
const _ks::Message* const kFullTestDefaults[] = {&kFullChildDefault,
                                                 &kFullAllDefault};
const _ks::EnumDescriptor* g_full_test_enums[1];
absl::once_flag g_full_test_once;
// Not const: the serialized size and data start as 0 and null, and `AddFile()` fills them in. The
// 2 matches the length of the schema and default arrays.
_ksi::DescriptorTable g_full_test_table = {
    false, 0, nullptr, "orvane/kestrium/full_test.kest", &g_full_test_once,
    nullptr, 0, 2, kFullTestSchemas, kFullTestDefaults, kFullTestOffsets,
    g_full_test_enums, nullptr};

const _ksi::MigrationSchema kFullImplicitSchemas[] = {FullImplicit::kSchema};
const _ks::Message* const kFullImplicitDefaults[] = {&kFullImplicitDefault};
const _ks::EnumDescriptor* g_full_implicit_enums[1];
absl::once_flag g_full_implicit_once;
_ksi::DescriptorTable g_full_implicit_table = {
    false, 0, nullptr, "orvane/kestrium/full_test_implicit.kest",
    &g_full_implicit_once, nullptr, 0, 1, kFullImplicitSchemas,
    kFullImplicitDefaults, kFullImplicitOffsets, g_full_implicit_enums,
    nullptr};

// The serialized files, alive as long as the process.
std::string* g_full_test_bytes = nullptr;
std::string* g_full_implicit_bytes = nullptr;

// Puts the serialized file into `*bytes` and `table`, and adds it to the
// generated pool and factory.
void AddFile(_ksi::DescriptorTable* table, std::string** bytes_slot,
             absl::string_view text) {
  // Never deleted, because the table keeps a raw pointer into this string's buffer.
  auto* bytes = new std::string;
  *bytes_slot = bytes;
  KESTRIUM_CHECK(ParseSchemaOrDie(table->filename, text).SerializeToString(bytes));
  // Taken only after serialization has finished, since growing the string could move its buffer.
  table->descriptor = bytes->data();
  table->size = static_cast<int>(bytes->size());
  // Comes last, so that the table is registered with its data and size already in place.
  _ksi::AddDescriptors(table);
}

}  // namespace

// Repeated calls do nothing, and a concurrent caller waits until both files have been added. A
// schema that fails to serialize stops at the check in `AddFile()`.
void InitFullTestMessages() {
  absl::call_once(g_once, [] {
    AddFile(&g_full_test_table, &g_full_test_bytes, kFullTestSchema);
    AddFile(&g_full_implicit_table, &g_full_implicit_bytes, kImplicitSchema);
  });
}

// Initialises first, so a caller can look up the test types without a separate call.
const _ks::DescriptorPool* FullTestPool() {
  InitFullTestMessages();
  return _ks::DescriptorPool::generated_pool();
}

_ks::MessageFactory* FullTestFactory() {
  InitFullTestMessages();
  return _ks::MessageFactory::generated_factory();
}

}  // namespace kestrium_full_test

#include "orvane/kestrium/port_undef.inc"
