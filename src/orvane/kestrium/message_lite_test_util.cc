// The hand-written test messages: the member definitions, default
// instances, class data and parse tables that generated code would contain.

#include "orvane/kestrium/message_lite_test_util.h"

#include <cstring>
#include <string>

#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace kestrium_test {

namespace _fl = ::orvane::kestrium::internal::field_layout;
using WFL = ::orvane::kestrium::internal::WireFormatLite;

KESTRIUM_CONSTINIT TestChildDefaultTypeInternal _TestChild_default_instance_;
KESTRIUM_CONSTINIT TestMessageDefaultTypeInternal
    _TestMessage_default_instance_;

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

// ===================================================================
// TestChild

TestChild::TestChild(_ks::Arena* arena)
    : _ks::MessageLite(arena), _impl_(arena) {}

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
  _internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

TestChild::~TestChild() { SharedDtor(); }

void TestChild::SharedDtor() {
  if (_internal_metadata_.DeleteReturnArena<std::string>() != nullptr) return;
  _impl_.text_.Destroy();
  delete _impl_.child_;
}

void TestChild::Clear() {
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x6u) != 0) {
    if ((cached_has_bits & 0x2u) != 0) _impl_.child_->Clear();
    if ((cached_has_bits & 0x4u) != 0) _impl_.text_.ClearNonDefaultToEmpty();
  }
  _impl_.value_ = 0;
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<std::string>();
}

TestChild* TestChild::mutable_child() {
  _impl_._has_bits_[0] |= 0x2u;
  if (_impl_.child_ == nullptr) {
    _impl_.child_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.child_;
}

size_t TestChild::ByteSizeLong() const {
  size_t total_size = 0;
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) {
    total_size += 1 + WFL::Int32Size(_impl_.value_);
  }
  if ((cached_has_bits & 0x2u) != 0) {
    total_size += 1 + WFL::MessageSize(*_impl_.child_);
  }
  if ((cached_has_bits & 0x4u) != 0) {
    total_size += 1 + WFL::BytesSize(_impl_.text_.Get());
  }
  total_size += unknown_fields().size();
  _impl_._cached_size_.Set(static_cast<int>(total_size));
  return total_size;
}

uint8_t* TestChild::_InternalSerialize(
    uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const {
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteInt32ToArray(1, _impl_.value_, target);
  }
  if ((cached_has_bits & 0x2u) != 0) {
    target = WFL::InternalWriteMessage(2, *_impl_.child_,
                                       _impl_.child_->GetCachedSize(), target,
                                       stream);
  }
  if ((cached_has_bits & 0x4u) != 0) {
    target = stream->WriteBytes(3, _impl_.text_.Get(), target);
  }
  const std::string& unknown = unknown_fields();
  if (!unknown.empty()) {
    target = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                              target);
  }
  return target;
}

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
  _this->_impl_._has_bits_[0] |= cached_has_bits;
  _this->_internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

void TestChild::CopyFrom(const TestChild& from) {
  if (&from == this) return;
  Clear();
  MergeFrom(from);
}

constexpr _ksi::ClassDataLite<24> TestChild::_class_data_ = {
    _ksi::ClassData(
        &_TestChild_default_instance_._instance, &TestChild::_table_.header,
        nullptr,  // no arena destructor
        nullptr,  // always initialized
        &TestChild::MergeImpl,
        _ksi::MessageCreator(&_ksi::MessageCreator::NewInstance<TestChild>,
                             sizeof(TestChild), alignof(TestChild)),
        KESTRIUM_FIELD_OFFSET(TestChild, _impl_._cached_size_),
        /*is_lite=*/true),
    "kestrium_test.TestChild"};

const _ksi::ClassData* TestChild::GetClassData() const {
  return _class_data_.base();
}

constexpr _ksi::TcParseTable<0, 3, 1, 0, 2> TestChild::_table_ = {
    {
        KESTRIUM_FIELD_OFFSET(TestChild, _impl_._has_bits_),
        0,  // no extensions
        3,  // max field number
        0,  // fast index mask: one fast entry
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
    {{&_ksi::TcParser::MiniParse, {}}},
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

// ===================================================================
// TestMessage

TestMessage::Impl_::Impl_(_ks::Arena* arena)
    : values_(arena),
      tags_(arena),
      children_(arena),
      fixeds_(arena),
      sparse_(arena),
      _sparse_cached_byte_size_(0),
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

TestMessage::Impl_::Impl_(_ks::Arena* arena, const Impl_& from)
    : _has_bits_(from._has_bits_),
      _cached_size_(0),
      values_(arena, from.values_),
      tags_(arena, from.tags_),
      children_(arena, from.children_),
      fixeds_(arena, from.fixeds_),
      sparse_(arena, from.sparse_),
      _sparse_cached_byte_size_(0),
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
  switch (from._oneof_case_[0]) {
    case kChoiceInt:
      choice_.choice_int_ = from.choice_.choice_int_;
      break;
    case kChoiceStr:
      ::new (&choice_.choice_str_)
          _ksi::ArenaStringPtr(arena, from.choice_.choice_str_);
      break;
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
  _internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
}

TestMessage::~TestMessage() { SharedDtor(); }

void TestMessage::SharedDtor() {
  if (_internal_metadata_.DeleteReturnArena<std::string>() != nullptr) return;
  _impl_.name_.Destroy();
  _impl_.data_.Destroy();
  delete _impl_.child_;
  delete _impl_.grp_;
  clear_choice();
}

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

void TestMessage::set_choice_int(int32_t v) {
  if (choice_case() != kChoiceInt) clear_choice();
  _impl_._oneof_case_[0] = kChoiceInt;
  _impl_.choice_.choice_int_ = v;
}

void TestMessage::set_choice_str(absl::string_view v) {
  if (choice_case() != kChoiceStr) {
    clear_choice();
    _impl_._oneof_case_[0] = kChoiceStr;
    ::new (&_impl_.choice_.choice_str_) _ksi::ArenaStringPtr();
  }
  _impl_.choice_.choice_str_.Set(v, GetArena());
}

TestChild* TestMessage::mutable_choice_msg() {
  if (choice_case() != kChoiceMsg) {
    clear_choice();
    _impl_._oneof_case_[0] = kChoiceMsg;
    _impl_.choice_.choice_msg_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.choice_.choice_msg_;
}

TestChild* TestMessage::mutable_child() {
  Set(8);
  if (_impl_.child_ == nullptr) {
    _impl_.child_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.child_;
}

TestChild* TestMessage::mutable_grp() {
  Set(12);
  if (_impl_.grp_ == nullptr) {
    _impl_.grp_ = _ks::Arena::Create<TestChild>(GetArena());
  }
  return _impl_.grp_;
}

void TestMessage::Clear() {
  _impl_.values_.Clear();
  _impl_.tags_.Clear();
  _impl_.children_.Clear();
  _impl_.fixeds_.Clear();
  _impl_.sparse_.Clear();
  const uint32_t cached_has_bits = _impl_._has_bits_[0];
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
  clear_choice();
  _impl_._has_bits_.Clear();
  _internal_metadata_.Clear<std::string>();
}

size_t TestMessage::ByteSizeLong() const {
  size_t total_size = 0;
  // repeated int32 values = 10;
  total_size += 1 * static_cast<size_t>(_impl_.values_.size()) +
                WFL::Int32Size(_impl_.values_);
  // repeated string tags = 11;
  total_size += 1 * static_cast<size_t>(_impl_.tags_.size());
  for (const std::string& tag : _impl_.tags_) total_size += WFL::StringSize(tag);
  // repeated TestChild children = 12;
  total_size += 1 * static_cast<size_t>(_impl_.children_.size());
  for (const TestChild& c : _impl_.children_) total_size += WFL::MessageSize(c);
  // repeated fixed64 fixeds = 17 [packed = true];
  if (!_impl_.fixeds_.empty()) {
    const size_t payload = 8 * static_cast<size_t>(_impl_.fixeds_.size());
    total_size += 2 + WFL::LengthDelimitedSize(payload);
  }
  // repeated TestSparse sparse = 18 [packed = true];
  total_size += WFL::EnumSizeWithPackedTagSize(
      _impl_.sparse_, 2, &_impl_._sparse_cached_byte_size_);

  const uint32_t cached_has_bits = _impl_._has_bits_[0];
  if ((cached_has_bits & 0x1u) != 0) total_size += 1 + WFL::Int32Size(_impl_.id_);
  if ((cached_has_bits & 0x2u) != 0) total_size += 1 + WFL::Int64Size(_impl_.big_);
  if ((cached_has_bits & 0x4u) != 0) total_size += 1 + WFL::SInt32Size(_impl_.zig_);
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
    total_size += 4 + WFL::GroupSize(*_impl_.grp_);
  }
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
  total_size += unknown_fields().size();
  _impl_._cached_size_.Set(static_cast<int>(total_size));
  return total_size;
}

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
    target = stream->EnsureSpace(target);
    target = WFL::WriteTagToArray(17, WFL::kLengthDelimited, target);
    const int payload = 8 * _impl_.fixeds_.size();
    target = _ks::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(payload), target);
    for (uint64_t v : _impl_.fixeds_) {
      target = stream->EnsureSpace(target);
      target = WFL::WriteFixed64NoTagToArray(v, target);
    }
  }
  if (!_impl_.sparse_.empty()) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteTagToArray(18, WFL::kLengthDelimited, target);
    target = _ks::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(_impl_._sparse_cached_byte_size_.Get()), target);
    for (int v : _impl_.sparse_) {
      target = stream->EnsureSpace(target);
      target = WFL::WriteEnumNoTagToArray(v, target);
    }
  }
  if ((cached_has_bits & 0x1000u) != 0) {
    target = WFL::InternalWriteGroup(19, *_impl_.grp_, target, stream);
  }
  if ((cached_has_bits & 0x400u) != 0) {
    target = stream->EnsureSpace(target);
    target = WFL::WriteUInt64ToArray(1000, _impl_.far_, target);
  }
  const std::string& unknown = unknown_fields();
  if (!unknown.empty()) {
    target = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                              target);
  }
  return target;
}

void TestMessage::MergeImpl(_ks::MessageLite& to_msg,
                            const _ks::MessageLite& from_msg) {
  auto* const _this = static_cast<TestMessage*>(&to_msg);
  auto& from = static_cast<const TestMessage&>(from_msg);
  KESTRIUM_DCHECK(&from != _this);
  _ks::Arena* arena = _this->GetArena();
  _this->_impl_.values_.MergeFrom(from._impl_.values_);
  _this->_impl_.tags_.MergeFrom(from._impl_.tags_);
  _this->_impl_.children_.MergeFrom(from._impl_.children_);
  _this->_impl_.fixeds_.MergeFrom(from._impl_.fixeds_);
  _this->_impl_.sparse_.MergeFrom(from._impl_.sparse_);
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
    _this->mutable_child()->MergeFrom(*from._impl_.child_);
  }
  if ((cached_has_bits & 0x200u) != 0) _this->_impl_.color_ = from._impl_.color_;
  if ((cached_has_bits & 0x400u) != 0) _this->_impl_.far_ = from._impl_.far_;
  if ((cached_has_bits & 0x1000u) != 0) {
    _this->mutable_grp()->MergeFrom(*from._impl_.grp_);
  }
  _this->_impl_._has_bits_[0] |= cached_has_bits;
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
  Clear();
  MergeFrom(from);
}

bool TestMessage::IsInitializedImpl(const _ks::MessageLite& msg) {
  const auto& m = static_cast<const TestMessage&>(msg);
  return (m._impl_._has_bits_[0] & 0x1u) == 0x1u;
}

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

#define KESTRIUM_TEST_HASBIT(n)                                            \
  static_cast<int32_t>(                                                    \
      KESTRIUM_FIELD_OFFSET(TestMessage, _impl_._has_bits_) * 8 + (n))
#define KESTRIUM_TEST_OFFSET(f) KESTRIUM_FIELD_OFFSET(TestMessage, _impl_.f)

constexpr _ksi::TcParseTable<0, 20, 5, 68, 7> TestMessage::_table_ = {
    {
        KESTRIUM_FIELD_OFFSET(TestMessage, _impl_._has_bits_),
        0,     // no extensions
        1000,  // max field number
        0,     // fast index mask: one fast entry
        offsetof(decltype(_table_), field_lookup_table),
        4294443008u,  // skip map: fields 1 to 19
        offsetof(decltype(_table_), field_entries),
        20,  // field entries
        5,   // aux entries
        offsetof(decltype(_table_), aux_entries),
        _class_data_.base(),
        nullptr,  // post-loop handler
        &_ksi::TcParser::GenericFallbackLite,
    },
    {{&_ksi::TcParser::MiniParse, {}}},
    // One lookup block: field 1000 (one group, entry 19), then the end.
    {1000, 0, 1, 65534, 19, 65535, 65535},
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

#undef KESTRIUM_TEST_HASBIT
#undef KESTRIUM_TEST_OFFSET

}  // namespace kestrium_test
