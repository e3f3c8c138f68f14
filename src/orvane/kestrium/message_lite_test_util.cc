// The hand-written test messages: the member definitions, default
// instances, class data and parse tables that generated code would contain.

#include "orvane/kestrium/message_lite_test_util.h"

#include <cstring>
#include <string>

#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/map_type_handler.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace kestrium_test {

namespace _fl = ::orvane::kestrium::internal::field_layout;
using WFL = ::orvane::kestrium::internal::WireFormatLite;

namespace {

// The coded form of a field's tag as fast entries match it: the tag's
// varint bytes read as a little-endian number (one or two bytes).
constexpr uint16_t CodedTag(uint32_t number, uint32_t wire_type) {
  // Tags of 128 and up take two varint bytes: adding the part above bit 6 a second time shifts it
  // left by one bit, and 128 sets the continuation bit of the low byte. Field 16 with wire type 0
  // has tag 128, which becomes 128 + 128 + 128 = 384 = 0x0180, the bytes 80 01 in memory. The
  // formula holds for tags below 16384, that is for field numbers up to 2047.
  const uint32_t tag = number << 3 | wire_type;
  return static_cast<uint16_t>(tag < 128 ? tag : tag + (tag & ~127u) + 128);
}

// Stands in for the has-bit index in fast entries of repeated fields that have no has-bit. It lies
// outside the 32-bit word in which presence is kept here, so it cannot collide with the bit of a
// real field.
constexpr uint8_t kNoHasbit = 63;

}  // namespace

// These need constant initialization because they must be complete before any dynamic initializer
// runs, and the order of such initializers across files is not fixed. The TestChild instance is
// also the byte image from which new TestChild objects are copied, as its class data asks for
// kMemcpy.
KESTRIUM_CONSTINIT TestChildDefaultTypeInternal _TestChild_default_instance_;
KESTRIUM_CONSTINIT TestMessageDefaultTypeInternal
    _TestMessage_default_instance_;
KESTRIUM_CONSTINIT TestMapMessageDefaultTypeInternal
    _TestMapMessage_default_instance_;

// The string fields of the default instances refer to the process-wide
// empty string.
static const bool kDefaultsReady =
    (_ksi::InitKestriumDefaults(), true);

// Validation data of TestSparse {1, 5, 100}: the run {1}, a one-word bitmap
// holding 5 (bit 3 counts from 2, the end of the run), and 100 as the one
// further value.
const uint32_t TestSparse_internal_data_[] = {
    1u | (1u << 16),   // run start 1, length 1
    32u | (1u << 16),  // 32 bitmap bits, one further value
    1u << 3,           // 5
    100u,
};

// Validation data of TestColor {0, 1, 2}: one run.
const uint32_t TestColor_internal_data_[] = {0u | (3u << 16), 0u};

// ===================================================================
// TestChild

TestChild::TestChild(_ks::Arena* arena)
    : _ks::MessageLite(arena), _impl_(arena) {}

// Makes a deep copy on the given arena, which may differ from the source's. The test is on the
// pointer and not on has-bit 1, because Clear() keeps child_ allocated with its bit off; copying
// both keeps the rule that a set bit means a non-null child_. The cached size starts at 0 and is
// valid only after ByteSizeLong() has run on the copy.
TestChild::Impl_::Impl_(_ks::Arena* arena, const Impl_& from)
    : _has_bits_(from._has_bits_),
      _cached_size_(0),
      text_(arena, from.text_),
      child_(from.child_ != nullptr
                 ? _ks::Arena::Create<TestChild>(arena, *from.child_)
                 : nullptr),
      value_(from.value_) {}

TestChild::TestChild(_ks::Arena* arena, const TestChild& from)
    : _ks::MessageLite(arena), _impl_(arena, from._impl_) {
  // Unknown fields live in the metadata and not in Impl_, so the member copy above does not carry
  // them over.
  _internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

TestChild::~TestChild() { SharedDtor(); }

// Shared teardown for heap objects. A non-null result from DeleteReturnArena means that an arena
// owns the message and everything it points to, so nothing may be freed piecemeal and the function
// stops. On the heap the message itself owns text_ and child_; child_ may still be null, which
// delete accepts.
void TestChild::SharedDtor() {
  if (_internal_metadata_.DeleteReturnArena<std::string>() != nullptr) return;
  _impl_.text_.Destroy();
  delete _impl_.child_;
}

// Resets the message but keeps its allocations: child_ is cleared in place and stays non-null, so
// a later mutable_child() reuses it. A non-null child_ therefore does not prove presence; only
// has-bit 1 does.
void TestChild::Clear() {
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  // 0x6 joins bit 1 (child_) and bit 2 (text_), the two members that need more than a plain store.
  // One test skips both when neither was set, and a set bit 1 guarantees that child_ can be
  // dereferenced.
  if ((cached_has_bits & 0x6u) != 0) {
    if ((cached_has_bits & 0x2u) != 0) _impl_.child_->Clear();
    if ((cached_has_bits & 0x4u) != 0) _impl_.text_.ClearNonDefaultToEmpty();
  }
  _impl_.value_ = 0;
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<std::string>();
}

// Sets the has-bit even when the caller writes nothing afterwards, so an empty child counts as
// present. Clear(), ByteSizeLong(), _InternalSerialize() and MergeImpl() dereference child_ on the
// strength of this bit alone, so the bit must never be set without a child behind it.
TestChild* TestChild::mutable_child() {
  _impl_._has_bits_[0] |= 0x2u;
  if (_impl_.child_ == nullptr) {
    _impl_.child_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.child_;
}

// Computes the encoded size and, as a side effect, stores it in _cached_size_. A parent writes
// that stored value as the length prefix of this message, so ByteSizeLong() has to run before
// serialization, with no change to the message in between.
size_t TestChild::ByteSizeLong() const {
  size_t total_size = 0;
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) {
    // The 1 is the tag, a single byte for fields 1 to 15. With value_ = 150, which takes two
    // varint bytes, the field costs 1 + 2 = 3 bytes.
    total_size += 1 + WFL::Int32Size(_impl_.value_);
  }
  if ((cached_has_bits & 0x2u) != 0) {
    total_size += 1 + WFL::MessageSize(*_impl_.child_);
  }
  if ((cached_has_bits & 0x4u) != 0) {
    // BytesSize covers the length prefix as well as the contents: a three-byte text_ gives 1 for
    // the tag, 1 for the length and 3 for the data, 5 in all.
    total_size += 1 + WFL::BytesSize(_impl_.text_.Get());
  }
  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.have_unknown_fields())) {
    total_size += unknown_fields().size();
  }
  _impl_._cached_size_.Set(static_cast<int>(total_size));
  return total_size;
}

// Writes the fields in ascending number order and passes the moving target pointer through every
// call; dropping a returned pointer would make later fields overwrite earlier ones. The conditions
// must mirror those of ByteSizeLong(), or the bytes written would not match the size announced.
uint8_t* TestChild::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) {
    // WriteInt32ToArray receives only the pointer and cannot flush the stream, so room must be
    // secured before it. The message and bytes writers below take the stream themselves and need
    // no such call here.
    target = stream->EnsureSpace(target);
    target = WFL::WriteInt32ToArray(1, _impl_.value_, target);
  }
  if ((cached_has_bits & 0x2u) != 0) {
    // The child's length goes out ahead of its contents and comes from its cached size, which the
    // size pass over this message has filled in.
    target = WFL::InternalWriteMessage(2, *_impl_.child_,
                                       _impl_.child_->GetCachedSize(), target,
                                       stream);
  }
  if ((cached_has_bits & 0x4u) != 0) {
    target = stream->WriteBytes(3, _impl_.text_.Get(), target);
  }
  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.have_unknown_fields())) {
    const std::string& unknown = unknown_fields();
    target = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                              target);
  }
  return target;
}

// Reached through the class data with base references; the casts are unchecked, so both arguments
// must really be TestChild. Set scalars and text overwrite the destination, whereas child merges
// recursively, and fields unset in the source leave the destination alone.
void TestChild::MergeImpl(_ks::MessageLite& to_msg,
                          const _ks::MessageLite& from_msg) {
  auto* const _this = static_cast<TestChild*>(&to_msg);
  auto& from = static_cast<const TestChild&>(from_msg);
  const uint32_t cached_has_bits = from._impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) _this->_impl_.value_ = from._impl_.value_;
  if ((cached_has_bits & 0x2u) != 0) {
    _this->mutable_child()->MergeFrom(*from._impl_.child_);
  }
  if ((cached_has_bits & 0x4u) != 0) {
    _this->_impl_.text_.Set(from._impl_.text_.Get(), _this->GetArena());
  }
  // Presence is the union of both sides: a destination with only value (0x1) merged with a source
  // holding only text (0x4) ends at 0x5. Bits are copied rather than derived from values, so a
  // field explicitly set to 0 stays present.
  _this->_impl_._has_bits_[0] |= cached_has_bits;
  _this->_internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

void TestChild::CopyFrom(const TestChild& from) {
  // Without this test a self-copy would clear the source before the merge could read it.
  if (&from == this) return;
  Clear();
  MergeFrom(from);
}

// The 24 is the length of the type name, 23 characters, plus its terminating NUL, so it has to
// change along with the name. The class data and the parse table refer to each other, which works
// because each needs only the address of the other.
constexpr _ksi::ClassDataLite<24> TestChild::_class_data_ = {
    _ksi::ClassData(
        &_TestChild_default_instance_._instance, &TestChild::_table_.header,
        nullptr,  // no arena destructor
        nullptr,  // always initialized
        &TestChild::MergeImpl,
        // Every member's default state is plain memory that does not hold
        // the arena (no repeated fields, maps or extensions), so instances
        // are copies of the default instance: no constructor call.
        _ksi::MessageCreator(_ksi::MessageCreator::kMemcpy, sizeof(TestChild),
                             alignof(TestChild)),
        KESTRIUM_FIELD_OFFSET(TestChild, _impl_._cached_size_),
        /*is_lite=*/true),
    "kestrium_test.TestChild"};

const _ksi::ClassData* TestChild::GetClassData() const {
  return _class_data_.base();
}

#define KESTRIUM_TEST_OFFSET(f) KESTRIUM_FIELD_OFFSET(TestChild, _impl_.f)

// The template arguments give 2 bits of fast index (4 slots), 3 field entries, 1 aux entry, no
// name bytes and 2 lookup words. A slot is (coded tag >> 3) & 3: tags 8, 18 and 26 land in slots
// 1, 2 and 3, and slot 0 stays with MiniParse. In the skip map a zero bit marks an existing field,
// so 4294967288 (0xFFFFFFF8) names fields 1 to 3. Field entries stand in field number order, and
// their second value is a bit index counted from the start of the message.
constexpr _ksi::TcParseTable<2, 3, 1, 0, 2> TestChild::_table_ = {
    {
        KESTRIUM_FIELD_OFFSET(TestChild, _impl_._has_bits_),
        0,   // no extensions
        3,   // max field number
        24,  // fast index mask: four fast entries
        offsetof(decltype(_table_), field_lookup_table),
        4294967288u,  // skip map: fields 1, 2, 3
        offsetof(decltype(_table_), field_entries),
        3,  // field entries
        1,  // aux entries
        offsetof(decltype(_table_), aux_entries),
        _class_data_.base(),
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallbackLite,
    },
    {
        {&_ksi::TcParser::MiniParse, {}},
        // optional int32 value = 1;
        {&_ksi::TcParser::FastV32S1,
         _ksi::MakeFastFieldData(CodedTag(1, 0), 0, 0,
                                 KESTRIUM_TEST_OFFSET(value_))},
        // optional TestChild child = 2;
        {&_ksi::TcParser::FastMtS1,
         _ksi::MakeFastFieldData(CodedTag(2, 2), 1, 0,
                                 KESTRIUM_TEST_OFFSET(child_))},
        // optional bytes text = 3;
        {&_ksi::TcParser::FastBS1,
         _ksi::MakeFastFieldData(CodedTag(3, 2), 2, 0,
                                 KESTRIUM_TEST_OFFSET(text_))},
    },
    {65535, 65535},
    {
        {KESTRIUM_FIELD_OFFSET(TestChild, _impl_.value_),
         static_cast<int32_t>(
             KESTRIUM_FIELD_OFFSET(TestChild, _impl_._has_bits_) * 8 + 0),
         0, _fl::kFcOptional | _fl::kInt32},
        {KESTRIUM_FIELD_OFFSET(TestChild, _impl_.child_),
         static_cast<int32_t>(
             KESTRIUM_FIELD_OFFSET(TestChild, _impl_._has_bits_) * 8 + 1),
         0, _fl::kFcOptional | _fl::kMessage | _fl::kTvTable},
        {KESTRIUM_FIELD_OFFSET(TestChild, _impl_.text_),
         static_cast<int32_t>(
             KESTRIUM_FIELD_OFFSET(TestChild, _impl_._has_bits_) * 8 + 2),
         0, _fl::kFcOptional | _fl::kBytes | _fl::kRepAString},
    },
    {_ksi::FieldAux(&TestChild::_table_.header)},
    {0},
};

#undef KESTRIUM_TEST_OFFSET

// ===================================================================
// TestMessage

TestMessage::Impl_::Impl_(_ks::Arena* arena)
    : _extensions_(arena),
      values_(arena),
      tags_(arena),
      children_(arena),
      fixeds_(arena),
      sparse_(arena),
      _sparse_cached_byte_size_(0),
      packed_(arena),
      _packed_cached_byte_size_(0),
      name_(arena),
      data_(arena),
      child_(nullptr),
      grp_(nullptr),
      big_(0),
      dbl_(0),
      far_(0),
      id_(0),
      zig_(0),
      fix32_(0),
      color_(0),
      flag_(false),
      choice_(),
      _oneof_case_{} {}

// Builds a deep copy in two stages: plain and repeated members are copied in the initializer list,
// while the oneof starts out empty and is filled by the switch in the body. Extensions are only
// constructed here; the TestMessage copy constructor merges them afterwards. The cached sizes,
// including those of the packed fields, restart at 0 and need a ByteSizeLong() before they can be
// used.
TestMessage::Impl_::Impl_(_ks::Arena* arena, const Impl_& from)
    : _extensions_(arena),
      _has_bits_(from._has_bits_),
      _cached_size_(0),
      values_(arena, from.values_),
      tags_(arena, from.tags_),
      children_(arena, from.children_),
      fixeds_(arena, from.fixeds_),
      sparse_(arena, from.sparse_),
      _sparse_cached_byte_size_(0),
      packed_(arena, from.packed_),
      _packed_cached_byte_size_(0),
      name_(arena, from.name_),
      data_(arena, from.data_),
      child_(from.child_ != nullptr
                 ? _ks::Arena::Create<TestChild>(arena, *from.child_)
                 : nullptr),
      grp_(from.grp_ != nullptr
               ? _ks::Arena::Create<TestChild>(arena, *from.grp_)
               : nullptr),
      big_(from.big_),
      dbl_(from.dbl_),
      far_(from.far_),
      id_(from.id_),
      zig_(from.zig_),
      fix32_(from.fix32_),
      color_(from.color_),
      flag_(from.flag_),
      choice_(),
      _oneof_case_{from._oneof_case_[0]} {
  // The members of choice_ share storage, so only the one named by the case value may be read.
  // With CHOICE_NOT_SET nothing is copied.
  switch (from._oneof_case_[0]) {
    case kChoiceInt:
      choice_.choice_int_ = from.choice_.choice_int_;
      break;
    // The union storage holds no string object yet, so one is constructed in place from the source
    // string, with the new message's arena.
    case kChoiceStr:
      ::new (&choice_.choice_str_)
          _ksi::ArenaStringPtr(arena, from.choice_.choice_str_);
      break;
    // The copy gets its own child on its own arena; sharing the pointer would give it two owners.
    case kChoiceMsg:
      choice_.choice_msg_ =
          _ks::Arena::Create<TestChild>(arena, *from.choice_.choice_msg_);
      break;
    default:
      break;
  }
}

TestMessage::TestMessage(_ks::Arena* arena)
    : _ks::MessageLite(arena), _impl_(arena) {}

TestMessage::TestMessage(_ks::Arena* arena, const TestMessage& from)
    : _ks::MessageLite(arena), _impl_(arena, from._impl_) {
  // Extensions are merged in the body because the merge takes the default instance of the extended
  // type as a further argument, which the Impl_ constructor does not receive.
  _impl_._extensions_.MergeFrom(&default_instance(), from._impl_._extensions_);
  _internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

TestMessage::~TestMessage() { SharedDtor(); }

void TestMessage::SharedDtor() {
  // On an arena the function ends here, before any member is touched. Past this point the message
  // is on the heap and is the sole owner of its strings and submessages.
  if (_internal_metadata_.DeleteReturnArena<std::string>() != nullptr) return;
  _impl_.name_.Destroy();
  _impl_.data_.Destroy();
  delete _impl_.child_;
  delete _impl_.grp_;
  // The oneof member has no has-bit or pointer of its own to go by, so its release is left to
  // clear_choice(), which picks the live member from the case value.
  clear_choice();
}

// Releases the live oneof member and marks the oneof empty. On an arena nothing is freed, as the
// arena reclaims the storage later. The union bytes are not reset, so they are stale afterwards,
// and whoever selects a new member must initialize it before reading it.
void TestMessage::clear_choice() {
  const bool on_heap = GetArena() == nullptr;
  switch (choice_case()) {
    case kChoiceStr:
      if (on_heap) _impl_.choice_.choice_str_.Destroy();
      break;
    case kChoiceMsg:
      if (on_heap) delete _impl_.choice_.choice_msg_;
      break;
    default:
      break;
  }
  _impl_._oneof_case_[0] = CHOICE_NOT_SET;
}

// The old member has to go before the new value is stored, since the integer overwrites the bytes
// that hold the string or message pointer. If the string "ab" was active, it is destroyed, the
// case becomes kChoiceInt and only then is v written; if an integer was active, it is simply
// replaced.
void TestMessage::set_choice_int(int32_t v) {
  if (choice_case() != kChoiceInt) clear_choice();
  _impl_._oneof_case_[0] = kChoiceInt;
  _impl_.choice_.choice_int_ = v;
}

// A string object is constructed only when the case changes, because the union then holds stale
// bytes that Set must not take for a string. When a string is already active it is kept and
// assigned to; constructing over it would lose a heap allocation. On a change of case, v must not
// point into the message that clear_choice() deletes.
void TestMessage::set_choice_str(absl::string_view v) {
  if (choice_case() != kChoiceStr) {
    clear_choice();
    _impl_._oneof_case_[0] = kChoiceStr;
    ::new (&_impl_.choice_.choice_str_) _ksi::ArenaStringPtr();
  }
  _impl_.choice_.choice_str_.Set(v, GetArena());
}

// Returns the active message unchanged if there is one, so repeated calls accumulate edits.
// Otherwise it drops the previous member and creates an empty child on this message's arena, or on
// the heap. The pointer remains owned by this message and goes stale once another oneof member is
// selected or the message is cleared.
TestChild* TestMessage::mutable_choice_msg() {
  if (choice_case() != kChoiceMsg) {
    clear_choice();
    _impl_._oneof_case_[0] = kChoiceMsg;
    _impl_.choice_.choice_msg_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.choice_.choice_msg_;
}

TestChild* TestMessage::mutable_child() {
  // Has-bit numbers are not field numbers: child is field 9 but bit 8, the 0x100 tested elsewhere.
  // As in TestChild, setting the bit and creating the object belong together, because readers of
  // the bit do not check for null.
  Set(8);
  if (_impl_.child_ == nullptr) {
    _impl_.child_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.child_;
}

TestChild* TestMessage::mutable_grp() {
  // Bit 12, mask 0x1000, belongs to group field 19.
  Set(12);
  if (_impl_.grp_ == nullptr) {
    _impl_.grp_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.grp_;
}

// Returns the message to its default state while keeping child_ and grp_ allocated for reuse; the
// oneof member, by contrast, is released. The memset depends on the declaration order of the
// members: a scalar declared outside the range from big_ to flag_ would survive the clear, and a
// string or pointer declared inside it would be overwritten with zeros.
void TestMessage::Clear() {
  _impl_._extensions_.Clear();
  _impl_.values_.Clear();
  _impl_.tags_.Clear();
  _impl_.children_.Clear();
  _impl_.fixeds_.Clear();
  _impl_.sparse_.Clear();
  _impl_.packed_.Clear();
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  // 0x11C0 is 0x40 + 0x80 + 0x100 + 0x1000, the bits of name_, data_, child_ and grp_. The scalar
  // bits are left out because the memset below resets those members whether or not they were set.
  if ((cached_has_bits & 0x11C0u) != 0) {
    if ((cached_has_bits & 0x40u) != 0) _impl_.name_.ClearNonDefaultToEmpty();
    if ((cached_has_bits & 0x80u) != 0) _impl_.data_.ClearNonDefaultToEmpty();
    if ((cached_has_bits & 0x100u) != 0) _impl_.child_->Clear();
    if ((cached_has_bits & 0x1000u) != 0) _impl_.grp_->Clear();
  }
  // The plain scalars, from big_ to flag_, are contiguous.
  std::memset(static_cast<void*>(&_impl_.big_), 0,
              static_cast<size_t>(reinterpret_cast<char*>(&_impl_.flag_) -
                                  reinterpret_cast<char*>(&_impl_.big_)) +
                  sizeof(_impl_.flag_));
  // The oneof is tracked by its case value and not by a has-bit, so clearing the has-bits alone
  // would leave it set.
  clear_choice();
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<std::string>();
}

// Adds up the encoded size in an order that differs from the wire order, which does not matter for
// a sum. It also refreshes every cached size that _InternalSerialize() later writes as a length:
// those of submessages, of sparse_ and packed_, and of this message. Any change to the message
// after this call calls for a new one before serializing.
size_t TestMessage::ByteSizeLong() const {
  size_t total_size = _impl_._extensions_.ByteSize();
  // repeated int32 values = 10;
  total_size += 1 * static_cast<size_t>(_impl_.values_.size()) +
                WFL::Int32Size(_impl_.values_);
  // repeated string tags = 11;
  total_size += 1 * static_cast<size_t>(_impl_.tags_.size());
  // Each string brings its own length prefix, and the one-byte tags were added above by count. For
  // {"a", "bc"} that is 2 + (1 + 1) + (1 + 2) = 7 bytes.
  for (const std::string& tag : _impl_.tags_) total_size += WFL::StringSize(tag);
  // repeated TestChild children = 12;
  total_size += 1 * static_cast<size_t>(_impl_.children_.size());
  for (const TestChild& c : _impl_.children_) total_size += WFL::MessageSize(c);
  // repeated fixed64 fixeds = 17 [packed = true];
  if (!_impl_.fixeds_.empty()) {
    // A packed field has one tag and one length for all its elements. Three values make a payload
    // of 24, so the field takes 2 + (1 + 24) = 27 bytes. An empty field adds nothing, and the
    // serializer skips it under the same test.
    const size_t payload = 8 * static_cast<size_t>(_impl_.fixeds_.size());
    total_size += 2 + WFL::LengthDelimitedSize(payload);
  }
  // repeated TestSparse sparse = 18 [packed = true];
  total_size += WFL::EnumSizeWithPackedTagSize(
      _impl_.sparse_, 2, &_impl_._sparse_cached_byte_size_);
  // repeated int32 packed = 20 [packed = true];
  total_size += WFL::Int32SizeWithPackedTagSize(
      _impl_.packed_, 2, &_impl_._packed_cached_byte_size_);

  // In the constants below, tags count 1 byte for fields 1 to 15 and 2 bytes for the higher
  // numbers used here. A field that is renumbered across that border needs its constant changed
  // too.
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) total_size += 1 + WFL::Int32Size(_impl_.id_);
  if ((cached_has_bits & 0x2u) != 0) total_size += 1 + WFL::Int64Size(_impl_.big_);
  // SInt32 uses zigzag coding, which keeps small negative numbers short: -1 is encoded as 1 and
  // takes one byte, where a plain int32 of -1 takes ten.
  if ((cached_has_bits & 0x4u) != 0) total_size += 1 + WFL::SInt32Size(_impl_.zig_);
  // The next three sizes do not depend on the value: a tag byte plus 1 byte for the bool, 4 for
  // the fixed32 and 8 for the double.
  if ((cached_has_bits & 0x8u) != 0) total_size += 2;
  if ((cached_has_bits & 0x10u) != 0) total_size += 5;
  if ((cached_has_bits & 0x20u) != 0) total_size += 9;
  if ((cached_has_bits & 0x40u) != 0) {
    total_size += 1 + WFL::StringSize(_impl_.name_.Get());
  }
  if ((cached_has_bits & 0x80u) != 0) {
    total_size += 1 + WFL::BytesSize(_impl_.data_.Get());
  }
  if ((cached_has_bits & 0x100u) != 0) {
    total_size += 1 + WFL::MessageSize(*_impl_.child_);
  }
  if ((cached_has_bits & 0x200u) != 0) {
    total_size += 2 + WFL::EnumSize(_impl_.color_);
  }
  if ((cached_has_bits & 0x400u) != 0) {
    total_size += 2 + WFL::UInt64Size(_impl_.far_);
  }
  if ((cached_has_bits & 0x1000u) != 0) {
    // A group has no length prefix; it is enclosed by a start tag and an end tag. Both are two
    // bytes long for field 19, hence 4.
    total_size += 4 + WFL::GroupSize(*_impl_.grp_);
  }
  // Fields 13 to 15 have one-byte tags. The decision rests on the case value, so an integer member
  // set to 0 is still counted and written.
  switch (choice_case()) {
    case kChoiceInt:
      total_size += 1 + WFL::Int32Size(_impl_.choice_.choice_int_);
      break;
    case kChoiceStr:
      total_size += 1 + WFL::StringSize(_impl_.choice_.choice_str_.Get());
      break;
    case kChoiceMsg:
      total_size += 1 + WFL::MessageSize(*_impl_.choice_.choice_msg_);
      break;
    default:
      break;
  }
  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.have_unknown_fields())) {
    total_size += unknown_fields().size();
  }
  _impl_._cached_size_.Set(static_cast<int>(total_size));
  return total_size;
}

// Writes fields in ascending number order, with extensions between 20 and 1000 and unknown fields
// last. It computes no lengths of its own for submessages, sparse_ or packed_ but takes the ones
// ByteSizeLong() stored, so that call must come first. Each condition here has its counterpart
// there, and the two functions have to be changed together.
uint8_t* TestMessage::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteInt32ToArray(1, _impl_.id_, target);
  }
  if ((cached_has_bits & 0x2u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteInt64ToArray(2, _impl_.big_, target);
  }
  if ((cached_has_bits & 0x4u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteSInt32ToArray(3, _impl_.zig_, target);
  }
  if ((cached_has_bits & 0x8u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteBoolToArray(4, _impl_.flag_, target);
  }
  if ((cached_has_bits & 0x10u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteFixed32ToArray(5, _impl_.fix32_, target);
  }
  if ((cached_has_bits & 0x20u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteDoubleToArray(6, _impl_.dbl_, target);
  }
  if ((cached_has_bits & 0x40u) != 0) {
    target = stream->WriteString(7, _impl_.name_.Get(), target);
  }
  if ((cached_has_bits & 0x80u) != 0) {
    target = stream->WriteBytes(8, _impl_.data_.Get(), target);
  }
  if ((cached_has_bits & 0x100u) != 0) {
    target = WFL::InternalWriteMessage(9, *_impl_.child_,
                                       _impl_.child_->GetCachedSize(), target,
                                       stream);
  }
  // Written unpacked, with a tag before every element. The loop goes by the elements and not by
  // has-bit 11, which the parse table assigns to this field. Space is requested on each pass
  // because the list can be longer than what one request provides.
  for (int32_t v : _impl_.values_) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteInt32ToArray(10, v, target);
  }
  for (const std::string& tag : _impl_.tags_) {
    target = stream->WriteString(11, tag, target);
  }
  for (const TestChild& c : _impl_.children_) {
    target = WFL::InternalWriteMessage(12, c, c.GetCachedSize(), target, stream);
  }
  // At most one of fields 13 to 15 is set, so a single switch at this place keeps the ascending
  // order.
  switch (choice_case()) {
    case kChoiceInt:
      target = stream->EnsureSpace(target);
      target = WFL::WriteInt32ToArray(13, _impl_.choice_.choice_int_, target);
      break;
    case kChoiceStr:
      target = stream->WriteString(14, _impl_.choice_.choice_str_.Get(), target);
      break;
    case kChoiceMsg:
      target = WFL::InternalWriteMessage(
          15, *_impl_.choice_.choice_msg_,
          _impl_.choice_.choice_msg_->GetCachedSize(), target, stream);
      break;
    default:
      break;
  }
  if ((cached_has_bits & 0x200u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteEnumToArray(16, _impl_.color_, target);
  }
  if (!_impl_.fixeds_.empty()) {
    // This one request covers both the tag and the length varint, which are written straight to
    // the array.
    target = stream->EnsureSpace(target);
    target = WFL::WriteTagToArray(17, WFL::kLengthDelimited, target);
    const int payload = 8 * _impl_.fixeds_.size();
    target = _ks::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(payload), target);
#if defined(KESTRIUM_LITTLE_ENDIAN)
    // In memory the values already are their little-endian encoding.
    target = stream->WriteRaw(_impl_.fixeds_.data(), payload, target);
#else
    // On other byte orders the values cannot be copied as a block, so each one is encoded to
    // little-endian on its own.
    for (uint64_t v : _impl_.fixeds_) {
      target = stream->EnsureSpace(target);
      target = WFL::WriteFixed64NoTagToArray(v, target);
    }
#endif
  }
  if (!_impl_.sparse_.empty()) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteTagToArray(18, WFL::kLengthDelimited, target);
    // The length precedes the values, so it must be known in advance and is read from the cache.
    // For {1, 5, 100} each value takes one byte: the length is 3 and the whole field 2 + 1 + 3 = 6
    // bytes. A stale cache would make a reader split the data in the wrong place.
    target = _ks::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(_impl_._sparse_cached_byte_size_.Get()), target);
    for (int v : _impl_.sparse_) {
      target = stream->EnsureSpace(target);
      target = WFL::WriteEnumNoTagToArray(v, target);
    }
  }
  if ((cached_has_bits & 0x1000u) != 0) {
    // No cached size is passed, unlike for the submessages above, because the end tag and not a
    // length closes a group.
    target = WFL::InternalWriteGroup(19, *_impl_.grp_, target, stream);
  }
  if (!_impl_.packed_.empty()) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteTagToArray(20, WFL::kLengthDelimited, target);
    target = _ks::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(_impl_._packed_cached_byte_size_.Get()), target);
    for (int32_t v : _impl_.packed_) {
      target = stream->EnsureSpace(target);
      target = WFL::WriteInt32NoTagToArray(v, target);
    }
  }
  // extensions 100 to 199, between fields 20 and 1000.
  target = _impl_._extensions_._InternalSerialize(&default_instance(), 100, 200,
                                                  target, stream);
  // Field 1000 has to follow the extension range to keep the output in number order.
  if ((cached_has_bits & 0x400u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteUInt64ToArray(1000, _impl_.far_, target);
  }
  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.have_unknown_fields())) {
    const std::string& unknown = unknown_fields();
    // Unknown fields are kept in encoded form, tags included, so they are copied as they are. They
    // come last even if their numbers are lower than those of fields already written.
    target = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                              target);
  }
  return target;
}

// Singular scalars and strings set in the source replace those of the destination, repeated fields
// are appended, and submessages are merged field by field. Merging values {3} into {1, 2} gives
// {1, 2, 3}. The casts are unchecked, so both arguments must be TestMessage.
void TestMessage::MergeImpl(_ks::MessageLite& to_msg,
                            const _ks::MessageLite& from_msg) {
  auto* const _this = static_cast<TestMessage*>(&to_msg);
  auto& from = static_cast<const TestMessage&>(from_msg);
  // A message must not be merged into itself: the repeated fields would be appended to while they
  // are being read. The check works only in debug builds, so callers have to keep to the rule;
  // CopyFrom() returns early for that case.
  KESTRIUM_DCHECK(&from != _this);
  _ks::Arena* arena = _this->GetArena();
  _this->_impl_._extensions_.MergeFrom(&default_instance(),
                                       from._impl_._extensions_);
  _this->_impl_.values_.MergeFrom(from._impl_.values_);
  _this->_impl_.tags_.MergeFrom(from._impl_.tags_);
  _this->_impl_.children_.MergeFrom(from._impl_.children_);
  _this->_impl_.fixeds_.MergeFrom(from._impl_.fixeds_);
  _this->_impl_.sparse_.MergeFrom(from._impl_.sparse_);
  _this->_impl_.packed_.MergeFrom(from._impl_.packed_);
  const uint32_t cached_has_bits = from._impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) _this->_impl_.id_ = from._impl_.id_;
  if ((cached_has_bits & 0x2u) != 0) _this->_impl_.big_ = from._impl_.big_;
  if ((cached_has_bits & 0x4u) != 0) _this->_impl_.zig_ = from._impl_.zig_;
  if ((cached_has_bits & 0x8u) != 0) _this->_impl_.flag_ = from._impl_.flag_;
  if ((cached_has_bits & 0x10u) != 0) _this->_impl_.fix32_ = from._impl_.fix32_;
  if ((cached_has_bits & 0x20u) != 0) _this->_impl_.dbl_ = from._impl_.dbl_;
  if ((cached_has_bits & 0x40u) != 0) {
    _this->_impl_.name_.Set(from._impl_.name_.Get(), arena);
  }
  if ((cached_has_bits & 0x80u) != 0) {
    _this->_impl_.data_.Set(from._impl_.data_.Get(), arena);
  }
  if ((cached_has_bits & 0x100u) != 0) {
    // mutable_child() creates the destination child if it is missing, while the source child
    // exists because its has-bit is set.
    _this->mutable_child()->MergeFrom(*from._impl_.child_);
  }
  if ((cached_has_bits & 0x200u) != 0) _this->_impl_.color_ = from._impl_.color_;
  if ((cached_has_bits & 0x400u) != 0) _this->_impl_.far_ = from._impl_.far_;
  if ((cached_has_bits & 0x1000u) != 0) {
    _this->mutable_grp()->MergeFrom(*from._impl_.grp_);
  }
  _this->_impl_._has_bits_[0] |= cached_has_bits;
  // The oneof is outside the has-bits and is merged by case. An unset source leaves the
  // destination's choice alone. A set one replaces a member of another kind, which the setters
  // release first; if both sides hold the message member, the two are merged.
  switch (from.choice_case()) {
    case kChoiceInt:
      _this->set_choice_int(from._impl_.choice_.choice_int_);
      break;
    case kChoiceStr:
      _this->set_choice_str(from._impl_.choice_.choice_str_.Get());
      break;
    case kChoiceMsg:
      _this->mutable_choice_msg()->MergeFrom(*from._impl_.choice_.choice_msg_);
      break;
    default:
      break;
  }
  _this->_internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

void TestMessage::CopyFrom(const TestMessage& from) {
  if (&from == this) return;
  // Clearing first turns the merge into a copy: repeated fields would otherwise be appended to,
  // and fields unset in the source would keep their old values.
  Clear();
  MergeFrom(from);
}

// Bit 0 is id_, so a message without id is not initialized even if id would have been 0. The parse
// table lists id_ as kFcOptional, which makes this function the place where its absence shows.
// Submessages are not visited, as TestChild has no such check in its class data.
bool TestMessage::IsInitializedImpl(const _ks::MessageLite& msg) {
  const auto& m = static_cast<const TestMessage&>(msg);
  return (m._impl_._has_bits_[0] & 0x1u) == 0x1u &&
         m._impl_._extensions_.IsInitialized(&default_instance());
}

// New instances go through the constructor, unlike those of TestChild, because the repeated fields
// and the extension set are constructed with the arena and a byte copy of the default instance
// would not carry the right one. The 26 counts the 25 characters of the name and its NUL.
constexpr _ksi::ClassDataLite<26> TestMessage::_class_data_ = {
    _ksi::ClassData(
        &_TestMessage_default_instance_._instance,
        &TestMessage::_table_.header,
        nullptr,  // no arena destructor
        &TestMessage::IsInitializedImpl, &TestMessage::MergeImpl,
        _ksi::MessageCreator(&_ksi::MessageCreator::NewInstance<TestMessage>,
                             sizeof(TestMessage), alignof(TestMessage)),
        KESTRIUM_FIELD_OFFSET(TestMessage, _impl_._cached_size_),
        /*is_lite=*/true),
    "kestrium_test.TestMessage"};

const _ksi::ClassData* TestMessage::GetClassData() const {
  return _class_data_.base();
}

// Gives a has-bit's position in bits from the start of the message, the form used by field
// entries. If _has_bits_ were at byte 16, bit 8 would become 16 * 8 + 8 = 136. Fast entries take
// the bare bit number instead.
#define KESTRIUM_TEST_HASBIT(n)                                            \
  static_cast<int32_t>(                                                    \
      KESTRIUM_FIELD_OFFSET(TestMessage, _impl_._has_bits_) * 8 + (n))
#define KESTRIUM_TEST_OFFSET(f) KESTRIUM_FIELD_OFFSET(TestMessage, _impl_.f)

// The wire argument is part of the coded tag, so a field that arrives with another wire type does
// not match its fast entry. The aux argument depends on the function: an index into the aux
// entries for messages and for sparse_, but the highest valid value for color_.
#define KESTRIUM_TEST_FAST(func, number, wire, hasbit, aux, f)       \
  {                                                                  \
    &_ksi::TcParser::func,                                           \
        _ksi::MakeFastFieldData(CodedTag(number, wire), hasbit, aux, \
                                KESTRIUM_TEST_OFFSET(f))             \
  }
#define KESTRIUM_TEST_NO_FAST \
  { &_ksi::TcParser::MiniParse, {} }

// There are 32 fast slots, 21 field entries, 5 aux entries, 68 name bytes and 7 lookup words. The
// slot is (coded tag >> 3) & 31, so fields 1 to 20 fall into the slot of their own number: field
// 17 has tag 138, coded 394, and 394 >> 3 = 49 gives 17. Field 1000 gives 2008 and lands in slot
// 24. Entries stand in field number order, which puts field 1000 at index 20. The 68 is 24 length
// bytes, 43 characters of names and the literal's NUL.
constexpr _ksi::TcParseTable<5, 21, 5, 68, 7> TestMessage::_table_ = {
    {
        KESTRIUM_FIELD_OFFSET(TestMessage, _impl_._has_bits_),
        KESTRIUM_FIELD_OFFSET(TestMessage, _impl_._extensions_),
        1000,  // max field number
        248,   // fast index mask: 32 fast entries
        offsetof(decltype(_table_), field_lookup_table),
        4293918720u,  // skip map: fields 1 to 20
        offsetof(decltype(_table_), field_entries),
        21,  // field entries
        5,   // aux entries
        offsetof(decltype(_table_), aux_entries),
        _class_data_.base(),
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallbackLite,
    },
    {
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_FAST(FastV32S1, 1, 0, 0, 0, id_),
        KESTRIUM_TEST_FAST(FastV64S1, 2, 0, 1, 0, big_),
        KESTRIUM_TEST_FAST(FastZ32S1, 3, 0, 2, 0, zig_),
        KESTRIUM_TEST_FAST(FastV8S1, 4, 0, 3, 0, flag_),
        KESTRIUM_TEST_FAST(FastF32S1, 5, 5, 4, 0, fix32_),
        KESTRIUM_TEST_FAST(FastF64S1, 6, 1, 5, 0, dbl_),
        KESTRIUM_TEST_FAST(FastUS1, 7, 2, 6, 0, name_),
        KESTRIUM_TEST_FAST(FastBS1, 8, 2, 7, 0, data_),
        KESTRIUM_TEST_FAST(FastMtS1, 9, 2, 8, 0, child_),
        KESTRIUM_TEST_FAST(FastV32R1, 10, 0, 11, 0, values_),
        KESTRIUM_TEST_FAST(FastUR1, 11, 2, kNoHasbit, 0, tags_),
        KESTRIUM_TEST_FAST(FastMtR1, 12, 2, kNoHasbit, 1, children_),
        // 13 to 15: oneof members have no fast entries.
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        // The largest valid value of TestColor in the aux byte.
        KESTRIUM_TEST_FAST(FastEr0S2, 16, 0, 9, TEST_BLUE, color_),
        KESTRIUM_TEST_FAST(FastF64P2, 17, 2, kNoHasbit, 0, fixeds_),
        KESTRIUM_TEST_FAST(FastEvP2, 18, 2, kNoHasbit, 4, sparse_),
        KESTRIUM_TEST_FAST(FastGtS2, 19, 3, 12, 0, grp_),
        KESTRIUM_TEST_FAST(FastV32P2, 20, 2, kNoHasbit, 0, packed_),
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        // Field 1000: tag 8000, coded 16064, slot (16064 >> 3) & 31.
        KESTRIUM_TEST_FAST(FastV64S2, 1000, 0, 10, 0, far_),
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
        KESTRIUM_TEST_NO_FAST,
    },
    // One lookup block: field 1000 (one group, entry 20), then the end.
    {1000, 0, 1, 65534, 20, 65535, 65535},
    {
        {KESTRIUM_TEST_OFFSET(id_), KESTRIUM_TEST_HASBIT(0), 0,
         _fl::kFcOptional | _fl::kInt32},
        {KESTRIUM_TEST_OFFSET(big_), KESTRIUM_TEST_HASBIT(1), 0,
         _fl::kFcOptional | _fl::kInt64},
        {KESTRIUM_TEST_OFFSET(zig_), KESTRIUM_TEST_HASBIT(2), 0,
         _fl::kFcOptional | _fl::kSInt32},
        {KESTRIUM_TEST_OFFSET(flag_), KESTRIUM_TEST_HASBIT(3), 0,
         _fl::kFcOptional | _fl::kBool},
        {KESTRIUM_TEST_OFFSET(fix32_), KESTRIUM_TEST_HASBIT(4), 0,
         _fl::kFcOptional | _fl::kFixed32},
        {KESTRIUM_TEST_OFFSET(dbl_), KESTRIUM_TEST_HASBIT(5), 0,
         _fl::kFcOptional | _fl::kDouble},
        {KESTRIUM_TEST_OFFSET(name_), KESTRIUM_TEST_HASBIT(6), 0,
         _fl::kFcOptional | _fl::kUtf8String | _fl::kRepAString},
        {KESTRIUM_TEST_OFFSET(data_), KESTRIUM_TEST_HASBIT(7), 0,
         _fl::kFcOptional | _fl::kBytes | _fl::kRepAString},
        {KESTRIUM_TEST_OFFSET(child_), KESTRIUM_TEST_HASBIT(8), 0,
         _fl::kFcOptional | _fl::kMessage | _fl::kTvTable},
        {KESTRIUM_TEST_OFFSET(values_), KESTRIUM_TEST_HASBIT(11), 0,
         _fl::kFcRepeated | _fl::kInt32},
        {KESTRIUM_TEST_OFFSET(tags_), -1, 0,
         _fl::kFcRepeated | _fl::kUtf8String | _fl::kRepSString},
        {KESTRIUM_TEST_OFFSET(children_), -1, 1,
         _fl::kFcRepeated | _fl::kMessage | _fl::kTvTable},
        {KESTRIUM_TEST_OFFSET(choice_.choice_int_),
         static_cast<int32_t>(KESTRIUM_TEST_OFFSET(_oneof_case_)), 0,
         _fl::kFcOneof | _fl::kInt32},
        {KESTRIUM_TEST_OFFSET(choice_.choice_str_),
         static_cast<int32_t>(KESTRIUM_TEST_OFFSET(_oneof_case_)), 0,
         _fl::kFcOneof | _fl::kUtf8String | _fl::kRepAString},
        {KESTRIUM_TEST_OFFSET(choice_.choice_msg_),
         static_cast<int32_t>(KESTRIUM_TEST_OFFSET(_oneof_case_)), 2,
         _fl::kFcOneof | _fl::kMessage | _fl::kTvDefault},
        {KESTRIUM_TEST_OFFSET(color_), KESTRIUM_TEST_HASBIT(9), 3,
         _fl::kFcOptional | _fl::kEnumRange},
        {KESTRIUM_TEST_OFFSET(fixeds_), -1, 0,
         _fl::kFcRepeated | _fl::kPackedFixed64},
        {KESTRIUM_TEST_OFFSET(sparse_), -1, 4,
         _fl::kFcRepeated | _fl::kPackedEnum},
        {KESTRIUM_TEST_OFFSET(grp_), KESTRIUM_TEST_HASBIT(12), 0,
         _fl::kFcOptional | _fl::kMessage | _fl::kRepGroup | _fl::kTvTable},
        {KESTRIUM_TEST_OFFSET(packed_), -1, 0,
         _fl::kFcRepeated | _fl::kPackedInt32},
        {KESTRIUM_TEST_OFFSET(far_), KESTRIUM_TEST_HASBIT(10), 0,
         _fl::kFcOptional | _fl::kUInt64},
    },
    {
        _ksi::FieldAux(&TestChild::_table_.header),
        _ksi::FieldAux(&TestChild::_table_.header),
        _ksi::FieldAux(_ksi::FieldAuxDefaultMessage(),
                       &_TestChild_default_instance_._instance),
        _ksi::FieldAux(TEST_RED, TEST_BLUE),
        _ksi::FieldAux(_ksi::FieldAuxEnumData(), TestSparse_internal_data_),
    },
    // Name lengths: the message (25), then one byte per field entry (4 for
    // name, 4 for tags, 10 for choice_str), padded to 24 bytes; then the
    // names.
    "\x19\0\0\0\0\0\0\x04\0\0\0\x04\0\0\x0a\0\0\0\0\0\0\0\0\0"
    "kestrium_test.TestMessage"
    "name"
    "tags"
    "choice_str",
};

#undef KESTRIUM_TEST_NO_FAST
#undef KESTRIUM_TEST_FAST
#undef KESTRIUM_TEST_HASBIT
#undef KESTRIUM_TEST_OFFSET

// ===================================================================
// TestMapMessage

namespace {

// The stored value as the entry writer takes it (enums as int).
template <typename Value>
const auto& WireValue(const Value& v) {
  // Returns a reference to the stored value, so strings and messages are not copied; the result
  // lives only as long as the map entry.
  return v;
}
// Overload resolution prefers this non-template function for TestColor, so the enum reaches the
// entry functions as the int they are instantiated with.
inline int WireValue(const TestColor& v) { return v; }

// Size of every entry of `map` written as field `number` (one-byte tags).
template <WFL::FieldType kKey, typename Key, WFL::FieldType kValue,
          typename Value, typename MapType>
size_t MapFieldSize(const MapType& map) {
  using Funcs = _ksi::MapEntryFuncs<kKey, Key, kValue, Value>;
  // Each map entry is encoded like a small submessage with the key as field 1 and the value as
  // field 2. For an int32 map holding {3: 150} the body is (1 + 1) + (1 + 2) = 5 bytes, so the
  // entry takes 1 + (1 + 5) = 7. The outer 1 is right only for map fields numbered 1 to 15.
  size_t total = 0;
  for (const auto& entry : map) {
    const size_t body = Funcs::ByteSizeLong(entry.first, WireValue(entry.second));
    total += 1 + WFL::LengthDelimitedSize(body);
  }
  return total;
}

template <WFL::FieldType kKey, typename Key, WFL::FieldType kValue,
          typename Value, typename MapType>
uint8_t* WriteMapField(int number, const MapType& map, uint8_t* target,
                       _ks::io::EpsCopyOutputStream* stream) {
  using Funcs = _ksi::MapEntryFuncs<kKey, Key, kValue, Value>;
  // Entries are written in the map's own iteration order without sorting, so the output should not
  // be compared byte by byte with that of another map of equal content. An empty map writes
  // nothing.
  for (const auto& entry : map) {
    target = Funcs::InternalSerialize(number, entry.first,
                                      WireValue(entry.second), target, stream);
  }
  return target;
}

}  // namespace

TestMapMessage::TestMapMessage(_ks::Arena* arena)
    : _ks::MessageLite(arena), _impl_(arena) {}

TestMapMessage::TestMapMessage(_ks::Arena* arena, const TestMapMessage& from)
    : _ks::MessageLite(arena), _impl_(arena, from._impl_) {
  _internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

TestMapMessage::~TestMapMessage() {
  // The maps free their nodes themselves when they are on the heap.
  _internal_metadata_.Delete<std::string>();
}

// This message has no has-bits: a map field is present exactly when it has entries, so emptying
// the maps is all that resetting them takes.
void TestMapMessage::Clear() {
  _impl_.ints_.Clear();
  _impl_.strs_.Clear();
  _impl_.children_.Clear();
  _impl_.colors_.Clear();
  _internal_metadata_.Clear<std::string>();
}

// The type arguments for each map must be the same here and in _InternalSerialize(), since they
// select the encoding that is measured and the one that is written.
size_t TestMapMessage::ByteSizeLong() const {
  size_t total_size = 0;
  total_size += MapFieldSize<WFL::TYPE_INT32, int32_t, WFL::TYPE_INT32,
                             int32_t>(_impl_.ints_.GetMap());
  total_size += MapFieldSize<WFL::TYPE_STRING, std::string, WFL::TYPE_STRING,
                             std::string>(_impl_.strs_.GetMap());
  total_size += MapFieldSize<WFL::TYPE_INT32, int32_t, WFL::TYPE_MESSAGE,
                             TestChild>(_impl_.children_.GetMap());
  // The value type is given as int although the map stores TestColor; WireValue() makes the
  // conversion for each entry.
  total_size += MapFieldSize<WFL::TYPE_INT32, int32_t, WFL::TYPE_ENUM, int>(
      _impl_.colors_.GetMap());
  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.have_unknown_fields())) {
    total_size += unknown_fields().size();
  }
  _impl_._cached_size_.Set(static_cast<int>(total_size));
  return total_size;
}

uint8_t* TestMapMessage::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  target = WriteMapField<WFL::TYPE_INT32, int32_t, WFL::TYPE_INT32, int32_t>(
      1, _impl_.ints_.GetMap(), target, stream);
  target = WriteMapField<WFL::TYPE_STRING, std::string, WFL::TYPE_STRING,
                         std::string>(2, _impl_.strs_.GetMap(), target, stream);
  target = WriteMapField<WFL::TYPE_INT32, int32_t, WFL::TYPE_MESSAGE,
                         TestChild>(3, _impl_.children_.GetMap(), target,
                                    stream);
  target = WriteMapField<WFL::TYPE_INT32, int32_t, WFL::TYPE_ENUM, int>(
      4, _impl_.colors_.GetMap(), target, stream);
  if (KESTRIUM_PREDICT_FALSE(_internal_metadata_.have_unknown_fields())) {
    const std::string& unknown = unknown_fields();
    target = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                              target);
  }
  return target;
}

void TestMapMessage::MergeImpl(_ks::MessageLite& to_msg,
                               const _ks::MessageLite& from_msg) {
  auto* const _this = static_cast<TestMapMessage*>(&to_msg);
  auto& from = static_cast<const TestMapMessage&>(from_msg);
  _this->_impl_.ints_.MergeFrom(from._impl_.ints_);
  _this->_impl_.strs_.MergeFrom(from._impl_.strs_);
  _this->_impl_.children_.MergeFrom(from._impl_.children_);
  _this->_impl_.colors_.MergeFrom(from._impl_.colors_);
  _this->_internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

void TestMapMessage::CopyFrom(const TestMapMessage& from) {
  // The maps would be emptied before they were read if the source were this same object.
  if (&from == this) return;
  Clear();
  MergeFrom(from);
}

constexpr _ksi::ClassDataLite<29> TestMapMessage::_class_data_ = {
    _ksi::ClassData(
        &_TestMapMessage_default_instance_._instance,
        &TestMapMessage::_table_.header,
        nullptr,  // no arena destructor
        nullptr,  // always initialized
        &TestMapMessage::MergeImpl,
        _ksi::MessageCreator(
            &_ksi::MessageCreator::NewInstance<TestMapMessage>,
            sizeof(TestMapMessage), alignof(TestMapMessage)),
        KESTRIUM_FIELD_OFFSET(TestMapMessage, _impl_._cached_size_),
        /*is_lite=*/true),
    "kestrium_test.TestMapMessage"};

const _ksi::ClassData* TestMapMessage::GetClassData() const {
  return _class_data_.base();
}

namespace {

// The map information the back end prints for a map field.
constexpr _ksi::MapAuxInfo MapInfo(WFL::FieldType key, WFL::FieldType value,
                                   bool utf8_strict, bool closed_enum) {
  // The two enum arguments describe how keys and values are encoded. In the table below only the
  // string map asks for strict UTF-8, and only the color map marks its values as a validated enum.
  return _ksi::MapAuxInfo{static_cast<uint32_t>(key),
                          static_cast<uint32_t>(value),
                          /*is_supported=*/1,
                          /*use_lite=*/1,
                          /*fail_on_utf8_failure=*/utf8_strict ? 1u : 0u,
                          /*log_debug_utf8_failure=*/0,
                          /*value_is_validated_enum=*/closed_enum ? 1u : 0u,
                          /*reserved=*/0,
                          /*node_info=*/0};
}

}  // namespace

#define KESTRIUM_TEST_OFFSET(f) KESTRIUM_FIELD_OFFSET(TestMapMessage, _impl_.f)

// With 0 index bits there is a single fast slot, taken by MiniParse, so every field is found
// through its field entry. The aux entries are not one per field: children_ points to index 2,
// with the table of TestChild right behind it at 3, and colors_ to index 4, with its enum data at
// 5. Each pair must stay adjacent and in this order. The 41 name bytes are 8 lengths, 28 + 4
// characters and the literal's NUL.
constexpr _ksi::TcParseTable<0, 4, 6, 41, 2> TestMapMessage::_table_ = {
    {
        0,  // no has-bits
        0,  // no extensions
        4,  // max field number
        0,  // fast index mask: one fast entry (maps have none)
        offsetof(decltype(_table_), field_lookup_table),
        4294967280u,  // skip map: fields 1 to 4
        offsetof(decltype(_table_), field_entries),
        4,  // field entries
        6,  // aux entries
        offsetof(decltype(_table_), aux_entries),
        _class_data_.base(),
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallbackLite,
    },
    {{&_ksi::TcParser::MiniParse, {}}},
    {65535, 65535},
    {
        {KESTRIUM_TEST_OFFSET(ints_), -1, 0, _fl::kFcRepeated | _fl::kMap},
        {KESTRIUM_TEST_OFFSET(strs_), -1, 1, _fl::kFcRepeated | _fl::kMap},
        {KESTRIUM_TEST_OFFSET(children_), -1, 2, _fl::kFcRepeated | _fl::kMap},
        {KESTRIUM_TEST_OFFSET(colors_), -1, 4, _fl::kFcRepeated | _fl::kMap},
    },
    {
        _ksi::FieldAux(MapInfo(WFL::TYPE_INT32, WFL::TYPE_INT32, false, false)),
        _ksi::FieldAux(MapInfo(WFL::TYPE_STRING, WFL::TYPE_STRING, true, false)),
        _ksi::FieldAux(MapInfo(WFL::TYPE_INT32, WFL::TYPE_MESSAGE, false, false)),
        _ksi::FieldAux(&TestChild::_table_.header),
        _ksi::FieldAux(MapInfo(WFL::TYPE_INT32, WFL::TYPE_ENUM, false, true)),
        _ksi::FieldAux(_ksi::FieldAuxEnumData(), TestColor_internal_data_),
    },
    // Name lengths: the message (28), then the fields (4 for strs), padded
    // to 8 bytes; then the names.
    "\x1c\0\x04\0\0\0\0\0"
    "kestrium_test.TestMapMessage"
    "strs",
};

#undef KESTRIUM_TEST_OFFSET

// ===================================================================
// TestStringReps

TestStringReps::~TestStringReps() {
  // This destructor also runs for instances on an arena, because the creation function registers
  // it there. In that case the micro strings and the metadata belong to the arena and must be left
  // alone, while the inlined strings are destroyed in both cases.
  if (GetArena() == nullptr) {
    micro.Destroy();
    micro_utf8.Destroy();
    _internal_metadata_.Delete<std::string>();
  }
  inlined.Destruct();
  inlined_utf8.Destruct();
}

void TestStringReps::Clear() {
  micro.Clear();
  micro_utf8.Clear();
  inlined.ClearToEmpty();
  inlined_utf8.ClearToEmpty();
  has_bits = 0;
  _internal_metadata_.Clear<std::string>();
}

namespace {

// Its fields have no constant-initialized form, so the default instance is
// built by the static initialiser; the class data only needs its address.
const TestStringReps kTestStringRepsDefault;

// Initialized at run time, unlike the other class data. Within this file such objects are
// initialized in the order of their definition, so the default instance comes first, then this
// object, then kTable, which calls base() on it. Here only the address of kTable's header is
// taken, so it need not be initialized yet.
const _ksi::ClassDataLite<29> kTestStringRepsClassData = {
    _ksi::ClassData(
        &kTestStringRepsDefault, &TestStringReps::kTable.header, nullptr, nullptr,
        [](_ks::MessageLite&, const _ks::MessageLite&) {},
        _ksi::MessageCreator(
            [](const void*, void* mem, _ks::Arena* arena) -> _ks::MessageLite* {
              // Constructs the object in memory supplied by the caller, which must have at least
              // the size and alignment given below.
              auto* m = ::new (mem) TestStringReps(arena);
              // The inlined strings own heap memory even on an arena.
              if (arena != nullptr) arena->OwnDestructor(m);
              return m;
            },
            sizeof(TestStringReps), alignof(TestStringReps)),
        static_cast<uint32_t>(
            KESTRIUM_FIELD_OFFSET(TestStringReps, cached_size)),
        /*is_lite=*/true),
    "kestrium_test.TestStringReps"};

}  // namespace

const TestStringReps& TestStringReps::default_instance() {
  // The instance is built during static initialization of this file, so static initializers in
  // other files cannot count on it being ready.
  return kTestStringRepsDefault;
}

const _ksi::ClassData* TestStringReps::GetClassData() const {
  return kTestStringRepsClassData.base();
}

// Takes has_bits directly from the message, as this type has no Impl_ struct, and turns the byte
// offset into a bit index by the factor 8.
#define KESTRIUM_REP_ENTRY(field, bit, aux, card)                             \
  {                                                                           \
    static_cast<uint32_t>(KESTRIUM_FIELD_OFFSET(TestStringReps, field)),      \
        static_cast<int32_t>(                                                 \
            KESTRIUM_FIELD_OFFSET(TestStringReps, has_bits) * 8 + (bit)),     \
        aux, static_cast<uint16_t>(card)                                      \
  }
// The one fast slot holds MiniParse, so all four string fields are parsed through their field
// entries. The inlined strings use aux entries 1 and 2, which hold their indexes 0 and 1 within
// the donation bits, whereas aux entry 0 tells where those bits are stored. Adding an inlined
// string therefore takes a has-bit, an aux entry and a donation index.
const _ksi::TcParseTable<0, 4, 3, 0, 2> TestStringReps::kTable = {
    {static_cast<uint16_t>(KESTRIUM_FIELD_OFFSET(TestStringReps, has_bits)),
     0,  // no extensions
     4,  // max field number
     0,  // fast index mask: one fast entry
     offsetof(decltype(kTable), field_lookup_table),
     0xFFFFFFF0u,  // skip map: fields 1 to 4
     offsetof(decltype(kTable), field_entries), 4, 3,
     offsetof(decltype(kTable), aux_entries), kTestStringRepsClassData.base(),
     nullptr, &_ksi::TcParser::GenericFallbackLite},
    {{&_ksi::TcParser::MiniParse, {}}},
    {65535, 65535},
    {
        KESTRIUM_REP_ENTRY(micro, 0, 0,
                           _fl::kFcOptional | _fl::kBytes | _fl::kRepMString),
        KESTRIUM_REP_ENTRY(micro_utf8, 1, 0,
                           _fl::kFcOptional | _fl::kUtf8String |
                               _fl::kRepMString),
        KESTRIUM_REP_ENTRY(inlined, 2, 1,
                           _fl::kFcOptional | _fl::kBytes | _fl::kRepIString),
        KESTRIUM_REP_ENTRY(inlined_utf8, 3, 2,
                           _fl::kFcOptional | _fl::kUtf8String |
                               _fl::kRepIString),
    },
    // Aux 0: the donation bits; then each inlined string's bit index.
    {_ksi::FieldAux(_ksi::FieldAuxOffset(),
                    KESTRIUM_FIELD_OFFSET(TestStringReps, donated)),
     _ksi::FieldAux(_ksi::FieldAuxNumber(), 0),
     _ksi::FieldAux(_ksi::FieldAuxNumber(), 1)},
    {0},
};
#undef KESTRIUM_REP_ENTRY

// ===================================================================
// Extensions of TestMessage

_ksi::ExtensionIdentifier<TestMessage, _ksi::PrimitiveTypeTraits<int32_t>,
                          WFL::TYPE_INT32, false>
    ext_int32(100, 0);
// Extension numbers must stay between 100 and 199: TestMessage::_InternalSerialize() asks only for
// that range, so an extension outside it would not be written.
_ksi::ExtensionIdentifier<TestMessage, _ksi::RepeatedStringTypeTraits,
                          WFL::TYPE_STRING, false>
    ext_strings(101);
_ksi::ExtensionIdentifier<TestMessage, _ksi::MessageTypeTraits<TestChild>,
                          WFL::TYPE_MESSAGE, false>
    ext_child(102);

// Runs once during static initialization. It must stay below the three identifiers, because
// objects in one file are initialized in the order of their definition and Register() needs them
// constructed.
static const bool kTestMessageExtensionsRegistered = [] {
  ext_int32.Register();
  ext_strings.Register();
  ext_child.Register();
  return true;
}();

}  // namespace kestrium_test
