/*
 * Defines four hand-written message classes beside a schema text that describes the same fields.
 * Class data ties each class to a parse table, while an offsets array tells reflection where the
 * members lie. InitWireTestMessages parses the schema into a separate pool, gives the classes
 * their descriptors and reflection, and registers the extensions; both accessors at the end run it
 * first. Code that needs a descriptor or reflection must come after that call. Schema, offsets,
 * has-bit numbers, table entries and registrations state the same facts separately, so a change to
 * a field has to be made in all of them.
 */
#include "orvane/kestrium/wire_format_test_util.h"

#include <cstddef>
#include <new>

#include "absl/base/call_once.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/full_message_test_util.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format.h"
#include "orvane/kestrium/wire_format_lite.h"

#include "orvane/kestrium/port_def.inc"

namespace kestrium_wire_test {

namespace {

namespace _fl = ::orvane::kestrium::internal::field_layout;
using WFL = ::orvane::kestrium::internal::WireFormatLite;

// Parsed at run time, so the compiler does not check it against the tables below. The feature
// options decide the type flags there: raw_name has no UTF-8 validation and so is entered as
// kBytes, values is EXPANDED and uses kInt32, while packed keeps the default and uses
// kPackedInt32. Fields child and grp share a type but differ in encoding, hence the extra
// kRepGroup flag on grp.
constexpr char kWireTestSchema[] = R"schema(
edition = "2023";
package kestrium_wire_test;
enum WireColor {
  option features.enum_type = CLOSED;
  WIRE_RED = 0;
  WIRE_GREEN = 1;
  WIRE_BLUE = 2;
}
message WireChild {
  int32 value = 1;
  WireChild child = 2;
}
message WireMessage {
  int32 id = 1;
  string name = 2;
  string raw_name = 3 [features.utf8_validation = NONE];
  bytes data = 4;
  WireChild child = 5;
  repeated int32 values = 6 [features.repeated_field_encoding = EXPANDED];
  repeated int32 packed = 7;
  WireColor color = 8;
  repeated WireColor colors = 9 [features.repeated_field_encoding = EXPANDED];
  WireChild grp = 10 [features.message_encoding = DELIMITED];
  repeated string tags = 11;
  fixed64 fix = 12;
  double dbl = 13;
  sint64 zig = 14;
  repeated WireChild children = 15;
  repeated fixed32 fixeds = 16;
  repeated bool flags = 17 [features.repeated_field_encoding = EXPANDED];
  extensions 100 to 199;
}
extend WireMessage {
  int32 ext_int = 100;
  WireChild ext_child = 101;
  repeated int32 ext_values = 102 [features.repeated_field_encoding = EXPANDED];
}
message WireMessageSet {
  option message_set_wire_format = true;
  extensions 4 to max;
}
message WireSetItem {
  int32 n = 1;
  extend WireMessageSet {
    WireSetItem item = 1000;
  }
}
)schema";

using ::orvane::kestrium::test::ParseSchemaOrDie;

// Maps descriptors to the static default instances by full name. A message type added to the
// schema needs a branch here as well as an Install call, or its lookup ends in the null return.
// The returned prototypes have static lifetime, so callers must not delete them.
class WireTestFactoryImpl final : public _ks::MessageFactory {
 public:
  const _ks::Message* GetPrototype(const _ks::Descriptor* type) override {
    const std::string& name = type->full_name();
    if (name == "kestrium_wire_test.WireChild") {
      return &WireChild::default_instance();
    }
    if (name == "kestrium_wire_test.WireMessage") {
      return &WireMessage::default_instance();
    }
    if (name == "kestrium_wire_test.WireMessageSet") {
      return &WireMessageSet::default_instance();
    }
    if (name == "kestrium_wire_test.WireSetItem") {
      return &WireSetItem::default_instance();
    }
    return nullptr;
  }
};

// Both pointers are set once inside the call_once body and never deleted, because the installed
// reflection objects are handed them and live just as long. They are null until then, so outside
// code gets them through the accessors, which initialise first.
_ks::DescriptorPool* g_pool = nullptr;
WireTestFactoryImpl* g_factory = nullptr;
absl::once_flag g_once;

// Constructs T in storage that the caller has already obtained, so nothing is allocated for the
// object itself here. The storage must have the size and alignment that WireClassData passes along
// with this function. The first parameter is ignored.
template <typename T>
_ks::MessageLite* NewOnArena(const void*, void* memory, _ks::Arena* arena) {
  // The leading :: selects the global placement form, so an operator new declared in the class
  // cannot be picked instead.
  return ::new (memory) T(arena);
}

// Builds the part of the class data that has the same shape for all four messages. T must have an
// _impl_._cached_size_ member, since its offset is recorded here. Only addresses of the prototype
// and table are stored, so both may be defined later than the class data that uses them.
template <typename T>
constexpr _ksi::ClassData WireClassData(const _ks::MessageLite* prototype,
                                        const _ksi::TcParseTableBase* table) {
  return _ksi::ClassData(
      prototype, table, nullptr, nullptr,
      &::orvane::kestrium::test::MergeThroughReflection,
      _ksi::MessageCreator(&NewOnArena<T>, sizeof(T), alignof(T)),
      KESTRIUM_FIELD_OFFSET(T, _impl_._cached_size_), /*is_lite=*/false);
}

// Built by the static initialiser; the tables and class data only need
// their addresses.
const WireChild kWireChildDefault;
const WireMessage kWireMessageDefault;
const WireMessageSet kWireMessageSetDefault;
const WireSetItem kWireSetItemDefault;

}  // namespace

// Gives the offset from the start of the whole object, not from _impl_, which is what the offsets
// arrays and parse tables hold.
#define KESTRIUM_OFF(CLASS, FIELD) KESTRIUM_FIELD_OFFSET(CLASS, _impl_.FIELD)
// Turns has-bit n into a bit position counted from the start of the object. If _has_bits_ lay at
// byte 24, bit 3 would become 24 * 8 + 3 = 195. The offsets arrays use the plain index n instead,
// so the two forms must not be mixed.
#define KESTRIUM_BIT(CLASS, n)                                     \
  static_cast<int32_t>(KESTRIUM_FIELD_OFFSET(CLASS, _impl_._has_bits_) * 8 + \
                       (n))
// Supplies the size, serialise and class data overrides, which are the same for each class. Both
// wire operations are handed to WireFormat with the message itself, so no field is written by code
// in this class; a new field needs no change here.
#define KESTRIUM_WIRE_SERIALIZE(CLASS)                                    \
  size_t CLASS::ByteSizeLong() const {                                    \
    return _ksi::WireFormat::ByteSize(*this);                             \
  }                                                                       \
  uint8_t* CLASS::_InternalSerialize(                                     \
      uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {      \
    return _ksi::WireFormat::_InternalSerialize(*this, target, stream);   \
  }                                                                       \
  const _ksi::ClassData* CLASS::GetClassData() const { return &_class_data_; }

// ===================================================================
// WireChild

namespace {
// Declared ahead because the references form a loop: the class data takes the table's address and
// the table takes the class data's. The template arguments must equal those of the definition: 2
// field entries, 1 aux entry and 9 bytes of name data, which are 8 length bytes and the string's
// closing NUL.
extern const _ksi::TcParseTable<0, 2, 1, 9, 2> kWireChildTable;
}  // namespace

WireChild::WireChild(_ks::Arena* arena) : _ks::Message(arena) {}
// With an arena the child and the unknown fields are not freed here, as the arena owns that
// memory. Without one this object owns its child, and the delete recurses down the chain of nested
// children; a null child is harmless to delete.
WireChild::~WireChild() {
  if (GetArena() != nullptr) return;
  delete _impl_.child_;
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}
const WireChild& WireChild::default_instance() { return kWireChildDefault; }
// Keeps an allocated child and empties it rather than freeing it, so the object can be reused.
// After this child_ may be non-null while its has-bit is clear, so presence has to be read from
// the has-bit and not from the pointer.
void WireChild::Clear() {
  _impl_.value_ = 0;
  if (_impl_.child_ != nullptr) _impl_.child_->Clear();
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
KESTRIUM_WIRE_SERIALIZE(WireChild)
const _ksi::ClassDataFull WireChild::_class_data_(
    WireClassData<WireChild>(&kWireChildDefault, &kWireChildTable.header),
    &_ks::Message::kDescriptorMethods, nullptr);
const _ksi::TcParseTableBase* WireChild::table() {
  return &kWireChildTable.header;
}

// Layout: flags at index 0, the has-bits offset at 1, the start of the has-bit indices at 2, then
// the field offsets at 3 and 4. The indices therefore begin at 5. Adding a field moves that start
// by one and also needs an index of its own at the end.
const uint32_t WireChild::kOffsets[] = {
    _ksi::kHasHasbits | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(WireChild, _has_bits_),
    5,  // has-bit indices: after the two field offsets
    KESTRIUM_OFF(WireChild, value_),
    KESTRIUM_OFF(WireChild, child_),
    0, 1,
};
const _ksi::MigrationSchema WireChild::kSchema = {0, sizeof(WireChild)};

namespace {
// In the skip map a clear bit n - 1 marks field n as present: 0xFFFFFFFC ends in binary 00, so
// bits 0 and 1 stand for fields 1 and 2. The single aux entry points back to this same table,
// which is how a child nested to any depth is parsed with it.
const _ksi::TcParseTable<0, 2, 1, 9, 2> kWireChildTable = {
    {
        static_cast<uint16_t>(KESTRIUM_OFF(WireChild, _has_bits_)),
        0,  // no extensions
        2,  // max field number
        0,  // fast index mask: one fast entry
        offsetof(decltype(kWireChildTable), field_lookup_table),
        0xFFFFFFFCu,  // skip map: fields 1 and 2
        offsetof(decltype(kWireChildTable), field_entries),
        2,  // field entries
        1,  // aux entries
        offsetof(decltype(kWireChildTable), aux_entries),
        &WireChild::_class_data_,
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallback,
    },
    {{&_ksi::TcParser::MiniParse, {}}},
    {65535, 65535},
    {
        {KESTRIUM_OFF(WireChild, value_), KESTRIUM_BIT(WireChild, 0), 0,
         _fl::kFcOptional | _fl::kInt32},
        {KESTRIUM_OFF(WireChild, child_), KESTRIUM_BIT(WireChild, 1), 0,
         _fl::kFcOptional | _fl::kMessage | _fl::kTvTable},
    },
    {_ksi::FieldAux(&kWireChildTable.header)},
    // Name lengths (message and fields, none stored), padded to 8 bytes.
    "\0\0\0\0\0\0\0\0",
};
}  // namespace

// ===================================================================
// WireMessage

namespace {
extern const _ksi::TcParseTable<0, 17, 2, 63, 2> kWireMessageTable;
}  // namespace

// Hands the arena to the extension set and to each repeated field, so that what they allocate
// later has the same owner as the message.
WireMessage::Impl_::Impl_(_ks::Arena* arena)
    : _extensions_(arena),
      values_(arena),
      packed_(arena),
      colors_(arena),
      tags_(arena),
      children_(arena),
      fixeds_(arena),
      flags_(arena) {}

WireMessage::WireMessage(_ks::Arena* arena)
    : _ks::Message(arena), _impl_(arena) {}

// Strings and submessages are held in plain members that need explicit release when there is no
// arena. The repeated fields and the extension set are absent from this list because their own
// destructors run after this body, even on the early return. A new singular string or message
// field must be added here.
WireMessage::~WireMessage() {
  if (GetArena() != nullptr) return;
  _impl_.name_.Destroy();
  _impl_.raw_name_.Destroy();
  _impl_.data_.Destroy();
  delete _impl_.child_;
  delete _impl_.grp_;
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}

const WireMessage& WireMessage::default_instance() {
  return kWireMessageDefault;
}

// Resets all 17 fields, the extensions, the has-bits and the unknown fields. As in WireChild,
// submessages that exist are emptied and kept. A field left out would carry its old value into the
// next use of the object, so new fields belong here too.
void WireMessage::Clear() {
  _impl_._extensions_.Clear();
  _impl_.id_ = 0;
  _impl_.name_.ClearToEmpty();
  _impl_.raw_name_.ClearToEmpty();
  _impl_.data_.ClearToEmpty();
  if (_impl_.child_ != nullptr) _impl_.child_->Clear();
  _impl_.values_.Clear();
  _impl_.packed_.Clear();
  _impl_.color_ = WIRE_RED;
  _impl_.colors_.Clear();
  if (_impl_.grp_ != nullptr) _impl_.grp_->Clear();
  _impl_.tags_.Clear();
  _impl_.fix_ = 0;
  _impl_.dbl_ = 0;
  _impl_.zig_ = 0;
  _impl_.children_.Clear();
  _impl_.fixeds_.Clear();
  _impl_.flags_.Clear();
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}

KESTRIUM_WIRE_SERIALIZE(WireMessage)
const _ksi::ClassDataFull WireMessage::_class_data_(
    WireClassData<WireMessage>(&kWireMessageDefault,
                               &kWireMessageTable.header),
    &_ks::Message::kDescriptorMethods, nullptr);
const _ksi::TcParseTableBase* WireMessage::table() {
  return &kWireMessageTable.header;
}

// Four header words (flags, has-bits offset, extensions offset, index start) come first, so field
// offsets fill indices 4 to 20 and the has-bit indices start at 21. Offsets follow schema order.
// Each field has the index of its number minus one, for example fix, field 12, has 11. Repeated
// fields take up an index too, although their parse table entries carry -1.
const uint32_t WireMessage::kOffsets[] = {
    _ksi::kHasHasbits | _ksi::kHasExtensions | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(WireMessage, _has_bits_),
    KESTRIUM_OFF(WireMessage, _extensions_),
    4 + 17,  // has-bit indices: after the 17 field offsets
    KESTRIUM_OFF(WireMessage, id_),
    KESTRIUM_OFF(WireMessage, name_),
    KESTRIUM_OFF(WireMessage, raw_name_),
    KESTRIUM_OFF(WireMessage, data_),
    KESTRIUM_OFF(WireMessage, child_),
    KESTRIUM_OFF(WireMessage, values_),
    KESTRIUM_OFF(WireMessage, packed_),
    KESTRIUM_OFF(WireMessage, color_),
    KESTRIUM_OFF(WireMessage, colors_),
    KESTRIUM_OFF(WireMessage, grp_),
    KESTRIUM_OFF(WireMessage, tags_),
    KESTRIUM_OFF(WireMessage, fix_),
    KESTRIUM_OFF(WireMessage, dbl_),
    KESTRIUM_OFF(WireMessage, zig_),
    KESTRIUM_OFF(WireMessage, children_),
    KESTRIUM_OFF(WireMessage, fixeds_),
    KESTRIUM_OFF(WireMessage, flags_),
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
};
const _ksi::MigrationSchema WireMessage::kSchema = {0, sizeof(WireMessage)};

namespace {
// The casts are needed because braced initialisation rejects narrowing conversions of values that
// are not known to fit. The third argument is an index into the aux entries of the table and
// matters only to types that use one.
#define KESTRIUM_ENTRY(field, bit, aux, card)                              \
  {                                                                        \
    static_cast<uint32_t>(KESTRIUM_OFF(WireMessage, field)), bit, aux,     \
        static_cast<uint16_t>(card)                                        \
  }
// Entries stand in field number order, and the numbers are dense from 1 to 17, so entry k
// describes field k + 1. Aux entry 0, the WireChild table, serves child_, grp_ and children_; aux
// entry 1, the enum values, serves color_ and colors_. The name data takes 24 length bytes (1 +
// 17, padded to a multiple of 8), 30 + 4 + 4 bytes of names and the closing NUL, which makes the
// 63 in the template arguments.
const _ksi::TcParseTable<0, 17, 2, 63, 2> kWireMessageTable = {
    {
        static_cast<uint16_t>(KESTRIUM_OFF(WireMessage, _has_bits_)),
        static_cast<uint16_t>(KESTRIUM_OFF(WireMessage, _extensions_)),
        17,  // max field number
        0,   // fast index mask: one fast entry
        offsetof(decltype(kWireMessageTable), field_lookup_table),
        0xFFFE0000u,  // skip map: fields 1 to 17
        offsetof(decltype(kWireMessageTable), field_entries),
        17,  // field entries
        2,   // aux entries
        offsetof(decltype(kWireMessageTable), aux_entries),
        &WireMessage::_class_data_,
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallback,
    },
    {{&_ksi::TcParser::MiniParse, {}}},
    {65535, 65535},
    {
        KESTRIUM_ENTRY(id_, KESTRIUM_BIT(WireMessage, 0), 0,
                       _fl::kFcOptional | _fl::kInt32),
        KESTRIUM_ENTRY(name_, KESTRIUM_BIT(WireMessage, 1), 0,
                       _fl::kFcOptional | _fl::kUtf8String | _fl::kRepAString),
        KESTRIUM_ENTRY(raw_name_, KESTRIUM_BIT(WireMessage, 2), 0,
                       _fl::kFcOptional | _fl::kBytes | _fl::kRepAString),
        KESTRIUM_ENTRY(data_, KESTRIUM_BIT(WireMessage, 3), 0,
                       _fl::kFcOptional | _fl::kBytes | _fl::kRepAString),
        KESTRIUM_ENTRY(child_, KESTRIUM_BIT(WireMessage, 4), 0,
                       _fl::kFcOptional | _fl::kMessage | _fl::kTvTable),
        KESTRIUM_ENTRY(values_, -1, 0, _fl::kFcRepeated | _fl::kInt32),
        KESTRIUM_ENTRY(packed_, -1, 0, _fl::kFcRepeated | _fl::kPackedInt32),
        KESTRIUM_ENTRY(color_, KESTRIUM_BIT(WireMessage, 7), 1,
                       _fl::kFcOptional | _fl::kEnumRange),
        KESTRIUM_ENTRY(colors_, -1, 1, _fl::kFcRepeated | _fl::kEnumRange),
        KESTRIUM_ENTRY(grp_, KESTRIUM_BIT(WireMessage, 9), 0,
                       _fl::kFcOptional | _fl::kMessage | _fl::kRepGroup |
                           _fl::kTvTable),
        KESTRIUM_ENTRY(tags_, -1, 0,
                       _fl::kFcRepeated | _fl::kUtf8String | _fl::kRepSString),
        KESTRIUM_ENTRY(fix_, KESTRIUM_BIT(WireMessage, 11), 0,
                       _fl::kFcOptional | _fl::kFixed64),
        KESTRIUM_ENTRY(dbl_, KESTRIUM_BIT(WireMessage, 12), 0,
                       _fl::kFcOptional | _fl::kDouble),
        KESTRIUM_ENTRY(zig_, KESTRIUM_BIT(WireMessage, 13), 0,
                       _fl::kFcOptional | _fl::kSInt64),
        KESTRIUM_ENTRY(children_, -1, 0,
                       _fl::kFcRepeated | _fl::kMessage | _fl::kTvTable),
        KESTRIUM_ENTRY(fixeds_, -1, 0, _fl::kFcRepeated | _fl::kPackedFixed32),
        KESTRIUM_ENTRY(flags_, -1, 0, _fl::kFcRepeated | _fl::kBool),
    },
    {
        _ksi::FieldAux(&kWireChildTable.header),
        _ksi::FieldAux(WIRE_RED, WIRE_BLUE),
    },
    // Name lengths: the message (30), then one byte per field entry (4 for
    // name, 4 for tags, the fields whose UTF-8 is checked), padded to 24
    // bytes; then the names.
    "\x1e\0\x04\0\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0\0"
    "kestrium_wire_test.WireMessage"
    "name"
    "tags",
};
#undef KESTRIUM_ENTRY
}  // namespace

// ===================================================================
// WireMessageSet

namespace {
// The zeros for field and aux entries reflect that this message declares no fields of its own; all
// its content is extensions and unknown fields.
extern const _ksi::TcParseTable<0, 0, 0, 9, 2> kWireMessageSetTable;
}  // namespace

WireMessageSet::WireMessageSet(_ks::Arena* arena)
    : _ks::Message(arena), _impl_(arena) {}
// The extension set is a member and cleans up after itself, so only the unknown fields are
// released here, and only when no arena owns them.
WireMessageSet::~WireMessageSet() {
  if (GetArena() != nullptr) return;
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}
const WireMessageSet& WireMessageSet::default_instance() {
  return kWireMessageSetDefault;
}
// There are no has-bits to reset, since the extension set itself records which extensions are
// present.
void WireMessageSet::Clear() {
  _impl_._extensions_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
KESTRIUM_WIRE_SERIALIZE(WireMessageSet)
const _ksi::ClassDataFull WireMessageSet::_class_data_(
    WireClassData<WireMessageSet>(&kWireMessageSetDefault,
                                  &kWireMessageSetTable.header),
    &_ks::Message::kDescriptorMethods, nullptr);
const _ksi::TcParseTableBase* WireMessageSet::table() {
  return &kWireMessageSetTable.header;
}

// The flags leave out has-bits and their indices, so the extensions offset follows directly at
// index 1. Setting one of those flags would change what each later position means.
const uint32_t WireMessageSet::kOffsets[] = {
    _ksi::kHasExtensions,
    KESTRIUM_OFF(WireMessageSet, _extensions_),
};
const _ksi::MigrationSchema WireMessageSet::kSchema = {0,
                                                       sizeof(WireMessageSet)};

namespace {
// No field is described here, so the skip map has all bits set and both entry lists are empty. The
// has-bits offset is 0 for the same reason, whereas the extensions offset must be real because
// parsed items are stored there.
const _ksi::TcParseTable<0, 0, 0, 9, 2> kWireMessageSetTable = {
    {
        0,  // no has-bits
        static_cast<uint16_t>(KESTRIUM_OFF(WireMessageSet, _extensions_)),
        0,  // no fields
        0,  // fast index mask: one fast entry
        offsetof(decltype(kWireMessageSetTable), field_lookup_table),
        0xFFFFFFFFu,  // skip map: no fields
        offsetof(decltype(kWireMessageSetTable), field_entries),
        0,  // field entries
        0,  // aux entries
        offsetof(decltype(kWireMessageSetTable), aux_entries),
        &WireMessageSet::_class_data_,
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallback,
    },
    // Message-set types parse with the message-set loop, which the only fast
    // entry starts.
    {{&_ksi::TcParser::MessageSetWireFormatParseLoop, {}}},
    {65535, 65535},
    {},
    {},
    "\0\0\0\0\0\0\0\0",
};
}  // namespace

// ===================================================================
// WireSetItem

namespace {
extern const _ksi::TcParseTable<0, 1, 0, 9, 2> kWireSetItemTable;
}  // namespace

WireSetItem::WireSetItem(_ks::Arena* arena) : _ks::Message(arena) {}
WireSetItem::~WireSetItem() {
  if (GetArena() != nullptr) return;
  _internal_metadata_.Delete<_ks::UnknownFieldSet>();
}
const WireSetItem& WireSetItem::default_instance() {
  return kWireSetItemDefault;
}
void WireSetItem::Clear() {
  _impl_.n_ = 0;
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<_ks::UnknownFieldSet>();
}
KESTRIUM_WIRE_SERIALIZE(WireSetItem)
const _ksi::ClassDataFull WireSetItem::_class_data_(
    WireClassData<WireSetItem>(&kWireSetItemDefault, &kWireSetItemTable.header),
    &_ks::Message::kDescriptorMethods, nullptr);
const _ksi::TcParseTableBase* WireSetItem::table() {
  return &kWireSetItemTable.header;
}

// Three header words and one field offset come before the has-bit indices, which is why they start
// at 4.
const uint32_t WireSetItem::kOffsets[] = {
    _ksi::kHasHasbits | _ksi::kHasHasbitIndices,
    KESTRIUM_OFF(WireSetItem, _has_bits_),
    4,  // has-bit indices: after the field offset
    KESTRIUM_OFF(WireSetItem, n_),
    0,
};
const _ksi::MigrationSchema WireSetItem::kSchema = {0, sizeof(WireSetItem)};

namespace {
// Only bit 0 of the skip map is clear, for field 1. The field is a plain integer, so no aux entry
// is needed and the aux count is 0, as in the template arguments.
const _ksi::TcParseTable<0, 1, 0, 9, 2> kWireSetItemTable = {
    {
        static_cast<uint16_t>(KESTRIUM_OFF(WireSetItem, _has_bits_)),
        0,  // no extensions
        1,  // max field number
        0,  // fast index mask: one fast entry
        offsetof(decltype(kWireSetItemTable), field_lookup_table),
        0xFFFFFFFEu,  // skip map: field 1
        offsetof(decltype(kWireSetItemTable), field_entries),
        1,  // field entries
        0,  // aux entries
        offsetof(decltype(kWireSetItemTable), aux_entries),
        &WireSetItem::_class_data_,
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallback,
    },
    {{&_ksi::TcParser::MiniParse, {}}},
    {65535, 65535},
    {
        {KESTRIUM_OFF(WireSetItem, n_), KESTRIUM_BIT(WireSetItem, 0), 0,
         _fl::kFcOptional | _fl::kInt32},
    },
    {},
    "\0\0\0\0\0\0\0\0",
};
}  // namespace

#undef KESTRIUM_WIRE_SERIALIZE
#undef KESTRIUM_BIT
#undef KESTRIUM_OFF

// ===================================================================

namespace {

// Looks up the descriptor by name, builds a reflection object from T's schema, offsets and default
// instance, and attaches both to T's class data. The name must be that of the message T models,
// because it alone selects the descriptor. g_pool must already hold the built schema and g_factory
// must be set. The reflection object is not deleted here, as the installed metadata goes on using
// it.
template <typename T>
void Install(const char* name) {
  const _ks::Descriptor* descriptor =
      g_pool->FindMessageTypeByName(absl::StrCat("kestrium_wire_test.", name));
  // A name missing from the schema stops the program here, before a null descriptor can reach the
  // reflection object.
  KESTRIUM_CHECK(descriptor != nullptr) << name;
  auto* reflection = new _ks::Reflection(
      descriptor,
      _ksi::MakeReflectionSchema(T::kSchema, T::kOffsets,
                                 &T::default_instance()),
      g_pool, g_factory);
  _ksi::InstallMetadata(T::_class_data_, descriptor, reflection);
}

}  // namespace

// Repeated calls do nothing more, and threads that call at the same time wait until the first has
// finished. The body must not call WireTestPool or WireTestFactory, since they enter the same once
// flag and would wait on themselves; it uses g_pool and g_factory directly.
void InitWireTestMessages() {
  absl::call_once(g_once, [] {
    g_pool = new _ks::DescriptorPool;
    g_factory = new WireTestFactoryImpl;
    // Has to succeed before the Install calls, which find their descriptors in this pool. A schema
    // that does not build gives null and stops the program.
    KESTRIUM_CHECK(g_pool->BuildFile(ParseSchemaOrDie(
                       "orvane/kestrium/wire_test.kest", kWireTestSchema)) !=
                   nullptr);
    // Each message type in the schema needs its own call here; the enum does not, as it has no
    // class data.
    Install<WireChild>("WireChild");
    Install<WireMessage>("WireMessage");
    Install<WireMessageSet>("WireMessageSet");
    Install<WireSetItem>("WireSetItem");

    // The registry, for the table path.
    const _ks::MessageLite* extendee = &WireMessage::default_instance();
    // Number, type and the repeated and packed flags repeat the extend blocks of the schema by
    // hand. For example, ext_values is number 102, repeated and EXPANDED, hence true then false.
    // The extendee is identified by its default instance, so this must be the same object that
    // default_instance returns.
    _ksi::ExtensionSet::RegisterExtension(extendee, 100, WFL::TYPE_INT32,
                                          false, false);
    _ksi::ExtensionSet::RegisterMessageExtension(
        extendee, 101, WFL::TYPE_MESSAGE, false, false,
        &WireChild::default_instance(), nullptr,
        _ksi::LazyAnnotation::kUndefined);
    _ksi::ExtensionSet::RegisterExtension(extendee, 102, WFL::TYPE_INT32, true,
                                          false);
    // Registered for WireMessageSet, not WireMessage, although the schema declares the extension
    // inside WireSetItem. The number 1000 must match the schema, and the WireSetItem prototype
    // tells the parser what to create for the payload.
    _ksi::ExtensionSet::RegisterMessageExtension(
        &WireMessageSet::default_instance(), 1000, WFL::TYPE_MESSAGE, false,
        false, &WireSetItem::default_instance(), nullptr,
        _ksi::LazyAnnotation::kUndefined);
  });
}

// Initialises on first use, so the result is never null. The pool stays owned by this code and
// lives until the program ends.
const _ks::DescriptorPool* WireTestPool() {
  InitWireTestMessages();
  return g_pool;
}

// Like WireTestPool, initialises first and keeps ownership. The factory knows only the four
// message types above and returns null for others.
_ks::MessageFactory* WireTestFactory() {
  InitWireTestMessages();
  return g_factory;
}

}  // namespace kestrium_wire_test

#include "orvane/kestrium/port_undef.inc"
