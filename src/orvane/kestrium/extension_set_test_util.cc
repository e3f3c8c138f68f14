// The hand-written extendee messages: member definitions, default instances,
// class data, parse tables, the extension identifiers and their
// registration, as generated code would contain them.

#include "orvane/kestrium/extension_set_test_util.h"

#include <cstddef>
#include <string>

#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace kestrium_test {

namespace _fl = ::orvane::kestrium::internal::field_layout;

// The KESTRIUM_CONSTINIT mark asks for constant initialisation, so both default instances are
// usable before any dynamic initialiser runs, including the registration at the end of the file.
// The class data tables store the address of each _instance.
KESTRIUM_CONSTINIT TestExtendeeDefaultTypeInternal
    _TestExtendee_default_instance_;
KESTRIUM_CONSTINIT TestMessageSetDefaultTypeInternal
    _TestMessageSet_default_instance_;

// ===================================================================
// TestExtendee

TestExtendee::TestExtendee(_ks::Arena* arena)
    : _ks::MessageLite(arena), _impl_(arena) {}

// Unknown fields are kept as a std::string of raw bytes, and the same type argument must be used
// wherever _internal_metadata_ is touched. The extension set is destroyed as part of _impl_.
TestExtendee::~TestExtendee() {
  _internal_metadata_.Delete<std::string>();
}

// Resets values and has-bits together. The size, serialise and merge code looks only at the bits,
// but zeroing a_ and b_ keeps a cleared field from holding an old value.
void TestExtendee::Clear() {
  _impl_._extensions_.Clear();
  _impl_.a_ = 0;
  _impl_.b_ = 0;
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<std::string>();
}

// Must count exactly the bytes that _InternalSerialize writes, so a change to one needs the same
// change in the other. With only a_ set to 5 the result is 2: one tag byte and one varint byte.
size_t TestExtendee::ByteSizeLong() const {
  size_t total_size = _impl_._extensions_.ByteSize();
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) {
    total_size += 1 + WFL::Int32Size(_impl_.a_);
  }
  if ((cached_has_bits & 0x2u) != 0) {
    // The tag for field 30 is 30 << 3 = 240, which is above 127 and so takes two varint bytes.
    // Field 1 has tag 8 and needs one. With b_ at 300 this adds 2 + 2 = 4.
    total_size += 2 + WFL::Int32Size(_impl_.b_);
  }
  total_size += unknown_fields().size();
  // The cached size lets a parent write this message's length prefix without measuring it again.
  // It is stale after any change until this method runs again.
  _impl_._cached_size_.Set(static_cast<int>(total_size));
  return total_size;
}

// Writes in ascending field order: a_ (1), extensions 10 to 19, b_ (30), extensions from 100, then
// unknown fields. The extension set takes a start and an exclusive end, hence 20 and 536870912,
// which is 2^29 and one past the largest field number.
uint8_t* TestExtendee::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) {
    // WriteInt32ToArray writes straight to the pointer without checking for room, so space has to
    // be ensured first. The returned pointer must be used, as the stream may have moved to another
    // buffer.
    target = stream->EnsureSpace(target);
    target = WFL::WriteInt32ToArray(1, _impl_.a_, target);
  }
  // Extension range 10 to 19.
  target = _impl_._extensions_._InternalSerialize(&default_instance(), 10, 20,
                                                  target, stream);
  // Sits between the two extension calls because 30 lies between their ranges; moving it would
  // break the ascending order.
  if ((cached_has_bits & 0x2u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteInt32ToArray(30, _impl_.b_, target);
  }
  // Extension range 100 to max.
  target = _impl_._extensions_._InternalSerialize(&default_instance(), 100,
                                                  536870912, target, stream);
  // These bytes are already encoded, tags included, so they are copied unchanged. ByteSizeLong
  // adds the same length.
  const std::string& unknown = unknown_fields();
  if (!unknown.empty()) {
    target = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                              target);
  }
  return target;
}

// Static and typed on the base class so that its address can go in the class data. The casts are
// unchecked: both arguments must really be TestExtendee.
void TestExtendee::MergeImpl(_ks::MessageLite& to_msg,
                             const _ks::MessageLite& from_msg) {
  auto* const _this = static_cast<TestExtendee*>(&to_msg);
  auto& from = static_cast<const TestExtendee&>(from_msg);
  const uint32_t cached_has_bits = from._impl_._has_bits_[0];
  // Presence decides, not the value, so a source field explicitly set to 0 still overwrites.
  // Merging a source with only b_ = 0 into a_ = 3, b_ = 7 gives a_ = 3, b_ = 0.
  if ((cached_has_bits & 0x1u) != 0) _this->_impl_.a_ = from._impl_.a_;
  if ((cached_has_bits & 0x2u) != 0) _this->_impl_.b_ = from._impl_.b_;
  // OR keeps the bits the target already had: 0x1 merged with 0x2 gives 0x3.
  _this->_impl_._has_bits_[0] |= cached_has_bits;
  _this->_impl_._extensions_.MergeFrom(&default_instance(),
                                       from._impl_._extensions_);
  _this->_internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

// Exchanges the content member by member, so a new field must be added here too. The cached size
// is not exchanged; call ByteSizeLong again before relying on it.
void TestExtendee::Swap(TestExtendee* other) {
  if (other == this) return;
  _impl_._extensions_.Swap(&default_instance(), &other->_impl_._extensions_);
  std::swap(_impl_._has_bits_, other->_impl_._has_bits_);
  std::swap(_impl_.a_, other->_impl_.a_);
  std::swap(_impl_.b_, other->_impl_.b_);
  _internal_metadata_.Swap<std::string>(&other->_internal_metadata_);
}

// a_ and b_ are optional and can't make the message incomplete, so the answer rests on the
// extensions alone.
bool TestExtendee::IsInitializedImpl(const _ks::MessageLite& msg) {
  const auto& m = static_cast<const TestExtendee&>(msg);
  return m._impl_._extensions_.IsInitialized(&default_instance());
}

// The template argument is the length of the type name with its terminating null: 26 characters
// plus 1. Renaming the type means changing it.
constexpr _ksi::ClassDataLite<27> TestExtendee::_class_data_ = {
    _ksi::ClassData(
        &_TestExtendee_default_instance_._instance,
        &TestExtendee::_table_.header,
        nullptr,  // no arena destructor
        &TestExtendee::IsInitializedImpl, &TestExtendee::MergeImpl,
        _ksi::MessageCreator(&_ksi::MessageCreator::NewInstance<TestExtendee>,
                             sizeof(TestExtendee), alignof(TestExtendee)),
        KESTRIUM_FIELD_OFFSET(TestExtendee, _impl_._cached_size_),
        /*is_lite=*/true),
    "kestrium_test.TestExtendee"};

const _ksi::ClassData* TestExtendee::GetClassData() const {
  return _class_data_.base();
}

// The skip map has a clear bit n - 1 for each known field n, here 0xDFFFFFFE. Field entries must
// follow field number order, a_ then b_. Has-bit positions are counted in bits, hence the byte
// offset times 8, plus 0 or 1 to match the masks 0x1 and 0x2 used above. Both fields fit in the
// 32-bit map, so the lookup table lists none. Numbers not in the table, extensions among them, go
// to the fallback.
constexpr _ksi::TcParseTable<0, 2, 0, 0, 2> TestExtendee::_table_ = {
    {
        KESTRIUM_FIELD_OFFSET(TestExtendee, _impl_._has_bits_),
        KESTRIUM_FIELD_OFFSET(TestExtendee, _impl_._extensions_),
        30,  // max field number
        0,   // fast index mask: one fast entry
        offsetof(decltype(_table_), field_lookup_table),
        ~((1u << 0) | (1u << 29)),  // skip map: fields 1 and 30
        offsetof(decltype(_table_), field_entries),
        2,  // field entries
        0,  // aux entries
        offsetof(decltype(_table_), aux_entries),
        _class_data_.base(),
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallbackLite,
    },
    {{&_ksi::TcParser::MiniParse, {}}},
    {65535, 65535},
    {
        {KESTRIUM_FIELD_OFFSET(TestExtendee, _impl_.a_),
         static_cast<int32_t>(
             KESTRIUM_FIELD_OFFSET(TestExtendee, _impl_._has_bits_) * 8 + 0),
         0, _fl::kFcOptional | _fl::kInt32},
        {KESTRIUM_FIELD_OFFSET(TestExtendee, _impl_.b_),
         static_cast<int32_t>(
             KESTRIUM_FIELD_OFFSET(TestExtendee, _impl_._has_bits_) * 8 + 1),
         0, _fl::kFcOptional | _fl::kInt32},
    },
    {},
    {0},
};

// ===================================================================
// TestMessageSet

TestMessageSet::TestMessageSet(_ks::Arena* arena)
    : _ks::MessageLite(arena), _impl_(arena) {}

TestMessageSet::~TestMessageSet() {
  _internal_metadata_.Delete<std::string>();
}

// There are no declared fields and no has-bits, so extensions and unknown bytes are the whole
// state.
void TestMessageSet::Clear() {
  _impl_._extensions_.Clear();
  _internal_metadata_.Clear<std::string>();
}

// Uses the message-set size rather than ByteSize, because each message is wrapped in an item group
// carrying its type id and payload. It has to match the message-set serialiser below.
size_t TestMessageSet::ByteSizeLong() const {
  size_t total_size = _impl_._extensions_.MessageSetByteSize();
  total_size += unknown_fields().size();
  _impl_._cached_size_.Set(static_cast<int>(total_size));
  return total_size;
}

// Relies on sizes cached by an earlier ByteSizeLong call, with no change to the message in
// between.
uint8_t* TestMessageSet::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  target = _impl_._extensions_.InternalSerializeMessageSetWithCachedSizesToArray(
      &default_instance(), target, stream);
  const std::string& unknown = unknown_fields();
  if (!unknown.empty()) {
    target = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                              target);
  }
  return target;
}

// Needs no has-bit handling; the extension set tracks presence for each extension itself.
void TestMessageSet::MergeImpl(_ks::MessageLite& to_msg,
                               const _ks::MessageLite& from_msg) {
  auto* const _this = static_cast<TestMessageSet*>(&to_msg);
  auto& from = static_cast<const TestMessageSet&>(from_msg);
  _this->_impl_._extensions_.MergeFrom(&default_instance(),
                                       from._impl_._extensions_);
  _this->_internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

bool TestMessageSet::IsInitializedImpl(const _ks::MessageLite& msg) {
  const auto& m = static_cast<const TestMessageSet&>(msg);
  return m._impl_._extensions_.IsInitialized(&default_instance());
}

// 29 is the 28 characters of the type name plus the terminating null.
constexpr _ksi::ClassDataLite<29> TestMessageSet::_class_data_ = {
    _ksi::ClassData(
        &_TestMessageSet_default_instance_._instance,
        &TestMessageSet::_table_.header,
        nullptr,  // no arena destructor
        &TestMessageSet::IsInitializedImpl, &TestMessageSet::MergeImpl,
        _ksi::MessageCreator(
            &_ksi::MessageCreator::NewInstance<TestMessageSet>,
            sizeof(TestMessageSet), alignof(TestMessageSet)),
        KESTRIUM_FIELD_OFFSET(TestMessageSet, _impl_._cached_size_),
        /*is_lite=*/true),
    "kestrium_test.TestMessageSet"};

const _ksi::ClassData* TestMessageSet::GetClassData() const {
  return _class_data_.base();
}

// The has-bits offset of 0 stands for none, and the all-ones skip map marks every field number as
// absent. The extension offset is what gives the parser a place to store the items.
constexpr _ksi::TcParseTable<0, 0, 0, 0, 2> TestMessageSet::_table_ = {
    {
        0,  // no has-bits
        KESTRIUM_FIELD_OFFSET(TestMessageSet, _impl_._extensions_),
        0,  // no fields
        0,  // fast index mask: one fast entry
        offsetof(decltype(_table_), field_lookup_table),
        0xFFFFFFFFu,  // skip map: no fields
        offsetof(decltype(_table_), field_entries),
        0,  // field entries
        0,  // aux entries
        offsetof(decltype(_table_), aux_entries),
        _class_data_.base(),
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallbackLite,
    },
    // Message-set types parse with the message-set loop, which the only fast
    // entry starts.
    {{&_ksi::TcParser::MessageSetWireFormatParseLoopLite, {}}},
    {65535, 65535},
    {},
    {},
    {0},
};

// ===================================================================
// Extension identifiers

ExtendeeId<Prim<int32_t>, WFL::TYPE_INT32> opt_int32(10, 42);
// Numbers 10 to 19 fall in the first extension range, so these are serialised before b_.
ExtendeeId<Prim<int64_t>, WFL::TYPE_INT64> opt_int64(11, 0);
ExtendeeId<Prim<uint32_t>, WFL::TYPE_UINT32> opt_uint32(12, 0u);
ExtendeeId<Prim<uint64_t>, WFL::TYPE_UINT64> opt_uint64(13, 0u);
// The same C++ type as opt_int32 but zigzag encoded: -1 takes one value byte here and ten as
// TYPE_INT32.
ExtendeeId<Prim<int32_t>, WFL::TYPE_SINT32> opt_sint32(14, 0);
ExtendeeId<Prim<int64_t>, WFL::TYPE_SINT64> opt_sint64(15, 0);
ExtendeeId<Prim<uint32_t>, WFL::TYPE_FIXED32> opt_fixed32(16, 0u);
ExtendeeId<Prim<uint64_t>, WFL::TYPE_FIXED64> opt_fixed64(17, 0u);
ExtendeeId<Prim<int32_t>, WFL::TYPE_SFIXED32> opt_sfixed32(18, 0);
ExtendeeId<Prim<int64_t>, WFL::TYPE_SFIXED64> opt_sfixed64(19, 0);
// From 100 on, extensions belong to the second range and are serialised after b_.
ExtendeeId<Prim<float>, WFL::TYPE_FLOAT> opt_float(100, 0.0f);
ExtendeeId<Prim<double>, WFL::TYPE_DOUBLE> opt_double(101, 0.0);
ExtendeeId<Prim<bool>, WFL::TYPE_BOOL> opt_bool(102, false);
ExtendeeId<SparseTraits, WFL::TYPE_ENUM> opt_enum(103, SPARSE_B);
// The default is given as a pointer and a length, and 5 leaves out the terminating null.
KESTRIUM_CONSTINIT ExtendeeId<_ksi::StringTypeTraits, WFL::TYPE_STRING>
    opt_string(104, "hello", 5);
KESTRIUM_CONSTINIT ExtendeeId<_ksi::StringTypeTraits, WFL::TYPE_BYTES>
    opt_bytes(105, "", 0);
ExtendeeId<_ksi::MessageTypeTraits<TestChild>, WFL::TYPE_MESSAGE> opt_child(
    106);
// Shares its traits with opt_child; only the wire form differs, with start and end group tags in
// place of a length prefix.
ExtendeeId<_ksi::MessageTypeTraits<TestChild>, WFL::TYPE_GROUP> opt_group(107);
ExtendeeId<RepPrim<int32_t>, WFL::TYPE_INT32> rep_int32(110);
// The last argument selects packed encoding, one tag and length for all values. The values 1, 2, 3
// take 2 + 1 + 3 = 6 bytes here, against 3 * (2 + 1) = 9 in rep_int32.
ExtendeeId<RepPrim<int32_t>, WFL::TYPE_INT32, true> packed_int32(111);
ExtendeeId<RepPrim<int64_t>, WFL::TYPE_SINT64, true> packed_sint64(112);
ExtendeeId<RepPrim<uint32_t>, WFL::TYPE_FIXED32> rep_fixed32(113);
ExtendeeId<RepPrim<double>, WFL::TYPE_DOUBLE, true> packed_double(114);
ExtendeeId<RepPrim<bool>, WFL::TYPE_BOOL> rep_bool(115);
ExtendeeId<RepSparseTraits, WFL::TYPE_ENUM, true> packed_enum(116);
ExtendeeId<_ksi::RepeatedStringTypeTraits, WFL::TYPE_STRING> rep_string(117);
ExtendeeId<_ksi::RepeatedMessageTypeTraits<TestChild>, WFL::TYPE_MESSAGE>
    rep_child(118);
ExtendeeId<_ksi::RepeatedMessageTypeTraits<TestChild>, WFL::TYPE_GROUP>
    rep_group(119);
ExtendeeId<_ksi::MessageTypeTraits<TestMessage>, WFL::TYPE_MESSAGE>
    opt_required(120);

// These extend TestMessageSet, and the extension number serves as the type id of the item on the
// wire.
MessageSetId<_ksi::MessageTypeTraits<TestChild>, WFL::TYPE_MESSAGE> set_child(
    1000);
MessageSetId<_ksi::MessageTypeTraits<TestMessage>, WFL::TYPE_MESSAGE>
    set_message(1001);
// Unlike the two above, this is a scalar extension of the message set, not a message.
MessageSetId<Prim<int32_t>, WFL::TYPE_INT32> set_int32(1002, 0);

// The file's static initialiser.
static const bool kExtensionsRegistered = [] {
  // Initialisers within one file run in order of definition, so this block must stay below the
  // identifiers it registers. A new identifier needs its own line here; unregistered, its number
  // isn't recognised in parsing and the data ends up among the unknown fields. Static initialisers
  // in other files may run before this one and can't count on the registrations.
  opt_int32.Register();
  opt_int64.Register();
  opt_uint32.Register();
  opt_uint64.Register();
  opt_sint32.Register();
  opt_sint64.Register();
  opt_fixed32.Register();
  opt_fixed64.Register();
  opt_sfixed32.Register();
  opt_sfixed64.Register();
  opt_float.Register();
  opt_double.Register();
  opt_bool.Register();
  opt_enum.Register();
  opt_string.Register();
  opt_bytes.Register();
  opt_child.Register();
  opt_group.Register();
  rep_int32.Register();
  packed_int32.Register();
  packed_sint64.Register();
  rep_fixed32.Register();
  packed_double.Register();
  rep_bool.Register();
  packed_enum.Register();
  rep_string.Register();
  rep_child.Register();
  rep_group.Register();
  opt_required.Register();
  set_child.Register();
  set_message.Register();
  set_int32.Register();
  return true;
}();

}  // namespace kestrium_test
