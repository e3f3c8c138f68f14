// Lite message classes written by hand in exactly the shape the C++ back end
// generates, for the tests, benchmarks and fuzz target of the message frame
// and the table-driven parser. Their schema, in kest2:
//
//   package kestrium_test;
//   enum TestColor { TEST_RED = 0; TEST_GREEN = 1; TEST_BLUE = 2; }
//   enum TestSparse { SPARSE_A = 1; SPARSE_B = 5; SPARSE_C = 100; }
//   message TestChild {
//     optional int32 value = 1;
//     optional TestChild child = 2;
//     optional bytes text = 3;
//   }
//   message TestMessage {
//     required int32 id = 1;
//     optional int64 big = 2;
//     optional sint32 zig = 3;
//     optional bool flag = 4;
//     optional fixed32 fix32 = 5;
//     optional double dbl = 6;
//     optional string name = 7;           // UTF-8 checked
//     optional bytes data = 8;
//     optional TestChild child = 9;
//     repeated int32 values = 10;
//     repeated string tags = 11;          // UTF-8 checked
//     repeated TestChild children = 12;
//     oneof choice {
//       int32 choice_int = 13;
//       string choice_str = 14;           // UTF-8 checked
//       TestChild choice_msg = 15;
//     }
//     optional TestColor color = 16;      // closed, contiguous values
//     repeated fixed64 fixeds = 17 [packed = true];
//     repeated TestSparse sparse = 18 [packed = true];  // closed, sparse
//     optional TestChild grp = 19 [features.message_encoding = DELIMITED];
//     repeated int32 packed = 20 [packed = true];
//     extensions 100 to 199;
//     optional uint64 far = 1000;
//   }
//   extend TestMessage {
//     optional int32 ext_int32 = 100;
//     repeated string ext_strings = 101;
//     optional TestChild ext_child = 102;
//   }
//   message TestMapMessage {
//     map<int32, int32> ints = 1;
//     map<string, string> strs = 2;       // UTF-8 checked
//     map<int32, TestChild> children = 3;
//     map<int32, TestColor> colors = 4;   // closed enum values
//   }
//
//   message TestStringReps {              // the other string storages
//     optional bytes micro = 1;           // MicroString
//     optional string micro_utf8 = 2;     // MicroString, UTF-8 checked
//     optional bytes inlined = 3;         // InlinedStringField
//     optional string inlined_utf8 = 4;   // InlinedStringField, UTF-8 checked
//   }
//
// Their tables are those the back end prints: fast entries for every field
// that can have one, the mini parser for the rest (oneof members, maps).

#ifndef ORVANE_KESTRIUM_MESSAGE_LITE_TEST_UTIL_H_
#define ORVANE_KESTRIUM_MESSAGE_LITE_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/inlined_string_field.h"
#include "orvane/kestrium/map.h"
#include "orvane/kestrium/map_field_lite.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace kestrium_test {

namespace _ks = ::orvane::kestrium;
namespace _ksi = ::orvane::kestrium::internal;

// The fixed underlying type int means a TestColor can hold any int, so the static_cast in
// TestMessage::color() is well defined even for a number outside 0 to 2 and keeps that number. The
// values have no gaps, so two bounds decide membership: 2 is a member, 3 is not.
enum TestColor : int { TEST_RED = 0, TEST_GREEN = 1, TEST_BLUE = 2 };
// The values leave gaps and do not include 0, so a range test cannot decide membership: 3 lies
// between SPARSE_A and SPARSE_C and is still not a member. A zero-initialized int is not a member
// either.
enum TestSparse : int { SPARSE_A = 1, SPARSE_B = 5, SPARSE_C = 100 };

// The validation data of TestSparse and TestColor.
extern const uint32_t TestSparse_internal_data_[];
extern const uint32_t TestColor_internal_data_[];

class TestChild;
class TestMessage;
struct TestChildDefaultTypeInternal;
// The wrapper type is incomplete at this point because it holds a TestChild by value. An extern
// declaration is allowed for an incomplete type, but reading _instance is not, so
// default_instance() and the getters that fall back on it are defined at the end of the header,
// after the wrappers.
extern TestChildDefaultTypeInternal _TestChild_default_instance_;
struct TestMessageDefaultTypeInternal;
extern TestMessageDefaultTypeInternal _TestMessage_default_instance_;
class TestMapMessage;
struct TestMapMessageDefaultTypeInternal;
extern TestMapMessageDefaultTypeInternal _TestMapMessage_default_instance_;

// The typed extension accessors every extendee class carries.
#define KESTRIUM_TEST_EXTENSION_ACCESSORS(CLASS)                               \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  using Id = _ksi::ExtensionIdentifier<CLASS, T, kT, kP>;                      \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  bool HasExtension(const Id<T, kT, kP>& id) const {                           \
    return _impl_._extensions_.Has(id.number());                               \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  void ClearExtension(const Id<T, kT, kP>& id) {                               \
    _impl_._extensions_.ClearExtension(id.number());                           \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  int ExtensionSize(const Id<T, kT, kP>& id) const {                           \
    return _impl_._extensions_.ExtensionSize(id.number());                     \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  typename T::ConstType GetExtension(const Id<T, kT, kP>& id) const {          \
    return T::Get(id.number(), _impl_._extensions_, id.default_value());       \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  typename T::ConstType GetExtension(const Id<T, kT, kP>& id, int index)       \
      const {                                                                  \
    return T::Get(id.number(), _impl_._extensions_, index);                    \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  const typename T::RepeatedFieldType& GetRepeatedExtension(                   \
      const Id<T, kT, kP>& id) const {                                         \
    return T::GetRepeated(id.number(), _impl_._extensions_);                   \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP, typename V>               \
  void SetExtension(const Id<T, kT, kP>& id, V&& value) {                      \
    T::Set(id.number(), kT, std::forward<V>(value), &_impl_._extensions_);     \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  typename T::MutableType MutableExtension(const Id<T, kT, kP>& id) {          \
    return T::Mutable(id.number(), kT, &_impl_._extensions_);                  \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP, typename V>               \
  void AddExtension(const Id<T, kT, kP>& id, V&& value) {                      \
    T::Add(id.number(), kT, kP, std::forward<V>(value), &_impl_._extensions_); \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  typename T::MutableType AddExtension(const Id<T, kT, kP>& id) {              \
    return T::Add(id.number(), kT, &_impl_._extensions_);                      \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  typename T::MutableType ReleaseExtension(const Id<T, kT, kP>& id) {          \
    return T::Release(id.number(), kT, &_impl_._extensions_);                  \
  }                                                                            \
  template <typename T, _ksi::FieldType kT, bool kP>                           \
  void SetAllocatedExtension(const Id<T, kT, kP>& id,                          \
                             typename T::MutableType value) {                  \
    T::SetAllocated(id.number(), kT, value, &_impl_._extensions_);             \
  }                                                                            \
  /* The set itself, for tests. */                                             \
  _ksi::ExtensionSet& extensions() { return _impl_._extensions_; }             \
  const _ksi::ExtensionSet& extensions() const { return _impl_._extensions_; }

// ===================================================================

class TestChild final : public _ks::MessageLite {
 public:
  // A null arena makes this an ordinary object that is not tied to an arena. The copy constructor
  // below does the same, so a copy never lands on the arena of its source.
  TestChild() : TestChild(nullptr) {}
  ~TestChild() override;
  // Tag constructor for the static default instance. It is constexpr so that the object can be
  // initialized at compile time, which lets default_instance() work while other globals are still
  // being constructed.
  explicit constexpr TestChild(_ksi::ConstantInitialized);
  TestChild(const TestChild& from) : TestChild(nullptr, from) {}
  TestChild& operator=(const TestChild& from) {
    CopyFrom(from);
    return *this;
  }

  static const TestChild& default_instance();

  void CopyFrom(const TestChild& from);
  // MergeImpl takes its target first and its source second, both as MessageLite references. This
  // typed wrapper makes sure that both are TestChild objects.
  void MergeFrom(const TestChild& from) { MergeImpl(*this, from); }

  void Clear() final;
  // Run this before _InternalSerialize whenever the message has changed. Serializers write the
  // length of a submessage from GetCachedSize(), which still holds the size of the previous call
  // until this one runs again.
  size_t ByteSizeLong() const final;
  const _ksi::ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(
      uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const final;
  // The size of the last ByteSizeLong(), read directly (the serializers of
  // enclosing messages call this for every submessage).
  int GetCachedSize() const { return _impl_._cached_size_.Get(); }

  // The result is a reference, so a message without unknown fields still needs a string to refer
  // to. GetEmptyString is passed as a function to supply it.
  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(
        &_ksi::GetEmptyString);
  }

  // optional int32 value = 1;
  bool has_value() const { return (_impl_._has_bits_[0] & 0x1u) != 0; }
  // Does not look at the has bit. An unset field reads as 0 because value_ itself holds 0, so code
  // that clears bit 0 must also reset value_.
  int32_t value() const { return _impl_.value_; }
  void set_value(int32_t v) {
    // The masks are fixed per field: 0x1 for value, 0x2 for child, 0x4 for text. With value and
    // text set the word is 0x5. A setter and its has_ method must use the same mask, as must any
    // other code that reads this word.
    _impl_._has_bits_[0] |= 0x1u;
    _impl_.value_ = v;
  }
  // optional TestChild child = 2;
  bool has_child() const { return (_impl_._has_bits_[0] & 0x2u) != 0; }
  const TestChild& child() const;
  // Use this to write to the submessage. child() may return the shared default instance, which
  // must not be modified through a const_cast.
  TestChild* mutable_child();
  // optional bytes text = 3;
  bool has_text() const { return (_impl_._has_bits_[0] & 0x4u) != 0; }
  const std::string& text() const { return _impl_.text_.Get(); }
  void set_text(absl::string_view v) {
    _impl_._has_bits_[0] |= 0x4u;
    // The arena of the message is passed along so that the string storage gets the same owner as
    // the message. Passing another arena, or null for a message on an arena, would break that
    // match.
    _impl_.text_.Set(v, GetArena());
  }

  // The parse table (used by the tables of other messages).
  static const _ksi::TcParseTable<2, 3, 1, 0, 2> _table_;

 private:
  // The constructors that take an arena are private, so code outside these friends cannot place a
  // message on an arena by calling them directly.
  friend class _ks::MessageLite;
  friend class _ks::Arena;
  template <typename T>
  friend class _ks::Arena::InternalHelper;
  friend struct _ksi::MessageCreator;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  explicit TestChild(_ks::Arena* arena);
  TestChild(_ks::Arena* arena, const TestChild& from);
  // Static and typed on the base class, so its signature is the same for every message class here.
  // The price is that the compiler does not check the concrete types: both arguments have to be
  // TestChild objects.
  static void MergeImpl(_ks::MessageLite& to, const _ks::MessageLite& from);
  void SharedDtor();

  struct Impl_ {
    // Names each member in declaration order, which is the order C++ initializes them in whatever
    // the list says. Keep the two in step when adding a member.
    constexpr explicit Impl_(_ksi::ConstantInitialized)
        : _has_bits_(),
          _cached_size_(0),
          text_(_ksi::ConstantInitialized()),
          child_(nullptr),
          value_(0) {}
    // _has_bits_ and _cached_size_ are left to their default constructors. child_ and value_ are a
    // raw pointer and an int, which would hold garbage if they were not named here, and child()
    // tests the pointer against null.
    explicit Impl_(_ks::Arena* arena)
        : text_(arena), child_(nullptr), value_(0) {}
    Impl_(_ks::Arena* arena, const Impl_& from);

    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    _ksi::ArenaStringPtr text_;
    // Null until a child exists. A pointer is needed because TestChild contains itself, and a
    // class cannot hold a member of its own type by value.
    TestChild* child_;
    int32_t value_;
  };
  Impl_ _impl_;

  static const _ksi::ClassDataLite<24> _class_data_;
};

// ===================================================================

class TestMessage final : public _ks::MessageLite {
 public:
  TestMessage() : TestMessage(nullptr) {}
  ~TestMessage() override;
  // Builds the static default instance, as in TestChild. Every member, including the extension set
  // and the oneof union, therefore needs a constexpr way to be initialized.
  explicit constexpr TestMessage(_ksi::ConstantInitialized);
  TestMessage(const TestMessage& from) : TestMessage(nullptr, from) {}
  TestMessage& operator=(const TestMessage& from) {
    CopyFrom(from);
    return *this;
  }

  static const TestMessage& default_instance();

  // The values are the field numbers of the oneof members, so the number kept in _oneof_case_[0]
  // converts with a plain cast. 0 can mean "nothing set" because no field has the number 0.
  enum ChoiceCase {
    kChoiceInt = 13,
    kChoiceStr = 14,
    kChoiceMsg = 15,
    CHOICE_NOT_SET = 0,
  };

  void CopyFrom(const TestMessage& from);
  void MergeFrom(const TestMessage& from) { MergeImpl(*this, from); }

  void Clear() final;
  size_t ByteSizeLong() const final;
  const _ksi::ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(
      uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const final;
  // The size of the last ByteSizeLong(), read directly (the serializers of
  // enclosing messages call this for every submessage).
  int GetCachedSize() const { return _impl_._cached_size_.Get(); }

  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(
        &_ksi::GetEmptyString);
  }

  // required int32 id = 1;
  bool has_id() const { return Has(0); }
  int32_t id() const { return _impl_.id_; }
  // Set(0) marks the field present even when v is 0, so has_id() tells an explicit 0 from an id
  // that was never set. The comma only joins two statements; its result is unused.
  void set_id(int32_t v) { Set(0), _impl_.id_ = v; }
  // optional int64 big = 2;
  bool has_big() const { return Has(1); }
  int64_t big() const { return _impl_.big_; }
  void set_big(int64_t v) { Set(1), _impl_.big_ = v; }
  // optional sint32 zig = 3;
  bool has_zig() const { return Has(2); }
  int32_t zig() const { return _impl_.zig_; }
  void set_zig(int32_t v) { Set(2), _impl_.zig_ = v; }
  // optional bool flag = 4;
  bool has_flag() const { return Has(3); }
  bool flag() const { return _impl_.flag_; }
  void set_flag(bool v) { Set(3), _impl_.flag_ = v; }
  // optional fixed32 fix32 = 5;
  bool has_fix32() const { return Has(4); }
  uint32_t fix32() const { return _impl_.fix32_; }
  void set_fix32(uint32_t v) { Set(4), _impl_.fix32_ = v; }
  // optional double dbl = 6;
  bool has_dbl() const { return Has(5); }
  double dbl() const { return _impl_.dbl_; }
  void set_dbl(double v) { Set(5), _impl_.dbl_ = v; }
  // optional string name = 7;
  bool has_name() const { return Has(6); }
  // Reads the string without checking bit 6, so name_ has to read as the default value while the
  // field is absent.
  const std::string& name() const { return _impl_.name_.Get(); }
  void set_name(absl::string_view v) {
    Set(6);
    _impl_.name_.Set(v, GetArena());
  }
  // optional bytes data = 8;
  bool has_data() const { return Has(7); }
  const std::string& data() const { return _impl_.data_.Get(); }
  void set_data(absl::string_view v) {
    Set(7);
    _impl_.data_.Set(v, GetArena());
  }
  // optional TestChild child = 9;
  bool has_child() const { return Has(8); }
  const TestChild& child() const;
  // child and grp share the type TestChild but have separate pointers and has bits, 8 and 12.
  // Changing one leaves the other alone.
  TestChild* mutable_child();
  // repeated int32 values = 10;
  const _ks::RepeatedField<int32_t>& values() const { return _impl_.values_; }
  // Sets bit 11 as soon as the pointer is handed out, whether or not the caller adds anything. A
  // set bit therefore means that values may have elements, and the size of values() has the final
  // word. The bit must be set here because later additions go straight to the RepeatedField and
  // cannot touch it.
  _ks::RepeatedField<int32_t>* mutable_values() {
    Set(11);
    return &_impl_.values_;
  }
  // repeated string tags = 11;
  const _ks::RepeatedPtrField<std::string>& tags() const {
    return _impl_.tags_;
  }
  // Unlike mutable_values(), this sets no has bit, and neither do the mutable accessors of
  // children, fixeds, sparse and packed. Whether these fields have content can be seen only from
  // their sizes.
  _ks::RepeatedPtrField<std::string>* mutable_tags() { return &_impl_.tags_; }
  // repeated TestChild children = 12;
  const _ks::RepeatedPtrField<TestChild>& children() const {
    return _impl_.children_;
  }
  _ks::RepeatedPtrField<TestChild>* mutable_children() {
    return &_impl_.children_;
  }
  // oneof choice
  ChoiceCase choice_case() const {
    return static_cast<ChoiceCase>(_impl_._oneof_case_[0]);
  }
  // The case is checked before the union is read. If choice_str or choice_msg were active,
  // choice_int_ would share its bytes with a string or pointer representation and give a
  // meaningless number.
  int32_t choice_int() const {
    return choice_case() == kChoiceInt ? _impl_.choice_.choice_int_ : 0;
  }
  // The three oneof setters have to leave the union and _oneof_case_ in agreement: after this one
  // choice_case() is kChoiceInt, and choice_str() and choice_msg() return their defaults.
  void set_choice_int(int32_t v);
  const std::string& choice_str() const;
  void set_choice_str(absl::string_view v);
  const TestChild& choice_msg() const;
  TestChild* mutable_choice_msg();
  // optional TestColor color = 16;
  bool has_color() const { return Has(9); }
  TestColor color() const { return static_cast<TestColor>(_impl_.color_); }
  // color_ is a plain int, so the enum converts implicitly here and color() casts it back. The
  // value is stored as given; a caller passes one of the declared colors.
  void set_color(TestColor v) { Set(9), _impl_.color_ = v; }
  // repeated fixed64 fixeds = 17 [packed = true];
  const _ks::RepeatedField<uint64_t>& fixeds() const { return _impl_.fixeds_; }
  _ks::RepeatedField<uint64_t>* mutable_fixeds() { return &_impl_.fixeds_; }
  // repeated TestSparse sparse = 18 [packed = true];
  const _ks::RepeatedField<int>& sparse() const { return _impl_.sparse_; }
  // The elements are plain int, not TestSparse, so the compiler accepts any number here. A caller
  // has to add only 1, 5 or 100 to stay within the enum.
  _ks::RepeatedField<int>* mutable_sparse() { return &_impl_.sparse_; }
  // optional TestChild grp = 19 (delimited);
  bool has_grp() const { return Has(12); }
  const TestChild& grp() const;
  TestChild* mutable_grp();
  // repeated int32 packed = 20 [packed = true];
  const _ks::RepeatedField<int32_t>& packed() const { return _impl_.packed_; }
  // The packed option concerns the wire form only. In memory this is the same
  // RepeatedField<int32_t> as values.
  _ks::RepeatedField<int32_t>* mutable_packed() { return &_impl_.packed_; }
  // optional uint64 far = 1000;
  bool has_far() const { return Has(10); }
  uint64_t far() const { return _impl_.far_; }
  // Bit positions do not follow field numbers: far is field 1000 with bit 10, while grp is field
  // 19 with bit 12. A new field can take the next free bit, 13, without renumbering the others.
  void set_far(uint64_t v) { Set(10), _impl_.far_ = v; }

  // Expands to public templates that forward to _impl_._extensions_, so that member must keep its
  // name. An identifier supplies the number and default value at run time, and its traits class T
  // supplies the static Get, Set, Mutable or Add that fits the value type. Id names this class as
  // the extendee, so an identifier that extends another message does not compile. Overloads with
  // an index read one element of a repeated extension; AddExtension without a value returns the
  // new element for the caller to fill.
  KESTRIUM_TEST_EXTENSION_ACCESSORS(TestMessage)

  static const _ksi::TcParseTable<5, 21, 5, 68, 7> _table_;

 private:
  friend class _ks::MessageLite;
  friend class _ks::Arena;
  template <typename T>
  friend class _ks::Arena::InternalHelper;
  friend struct _ksi::MessageCreator;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  explicit TestMessage(_ks::Arena* arena);
  TestMessage(_ks::Arena* arena, const TestMessage& from);
  static void MergeImpl(_ks::MessageLite& to, const _ks::MessageLite& from);
  // TestMessage is the one class here with a required field, id, so it is the one that declares
  // such a check. A new message without id is incomplete even if other fields are set.
  static bool IsInitializedImpl(const _ks::MessageLite& msg);
  void SharedDtor();
  // A union does not destroy its members. The string of case 14 or the submessage of case 15 has
  // to be released while _oneof_case_ still names it, before another member takes over the same
  // bytes.
  void clear_choice();

  // bit must be from 0 to 31, as there is a single 32-bit word. Set(9) ORs in 0x200, and Has(9)
  // shifts that back down to 1. The fields use bits 0 to 12.
  bool Has(int bit) const { return (_impl_._has_bits_[0] >> bit) & 1; }
  void Set(int bit) { _impl_._has_bits_[0] |= uint32_t{1} << bit; }

  struct Impl_ {
    constexpr explicit Impl_(_ksi::ConstantInitialized)
        : _extensions_(),
          _has_bits_(),
          _cached_size_(0),
          values_(),
          tags_(),
          children_(),
          fixeds_(),
          sparse_(),
          _sparse_cached_byte_size_(0),
          packed_(),
          _packed_cached_byte_size_(0),
          name_(_ksi::ConstantInitialized()),
          data_(_ksi::ConstantInitialized()),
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
    explicit Impl_(_ks::Arena* arena);
    Impl_(_ks::Arena* arena, const Impl_& from);

    _ksi::ExtensionSet _extensions_;
    // One word of 32 bits covers the 13 bits in use. A field that needed bit 32 would require
    // HasBits<2>, and Has() and Set() would have to choose the word, since they address word 0
    // only.
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    _ks::RepeatedField<int32_t> values_;
    _ks::RepeatedPtrField<std::string> tags_;
    _ks::RepeatedPtrField<TestChild> children_;
    _ks::RepeatedField<uint64_t> fixeds_;
    _ks::RepeatedField<int> sparse_;
    // The packed payload is preceded by its length in bytes, and varints differ in size, so the
    // sum is remembered for the serializer instead of being computed twice. fixeds_ needs no such
    // member: its payload is 8 bytes per element, 24 for three elements.
    _ksi::CachedSize _sparse_cached_byte_size_;
    _ks::RepeatedField<int32_t> packed_;
    _ksi::CachedSize _packed_cached_byte_size_;
    _ksi::ArenaStringPtr name_;
    _ksi::ArenaStringPtr data_;
    TestChild* child_;
    TestChild* grp_;
    // The 8-byte scalars come first, then the 4-byte ones, then the bool, which avoids padding
    // between them. Putting flag_ before big_ would add up to 7 unused bytes.
    int64_t big_;
    double dbl_;
    uint64_t far_;
    int32_t id_;
    int32_t zig_;
    uint32_t fix32_;
    int color_;
    bool flag_;
    union ChoiceUnion {
      // Makes the empty tag member the active one, so that constant initialization has something
      // to initialize without choosing a real field. The union does not know which member is live;
      // _oneof_case_ alone records that.
      constexpr ChoiceUnion() : _constinit_{} {}
      _ksi::ConstantInitialized _constinit_;
      int32_t choice_int_;
      _ksi::ArenaStringPtr choice_str_;
      TestChild* choice_msg_;
    } choice_;
    // Holds the field number of the live union member, or 0 for none. With 14 here, choice_str_ is
    // the member that may be read; the number and the union must change together.
    uint32_t _oneof_case_[1];
  };
  Impl_ _impl_;

  static const _ksi::ClassDataLite<26> _class_data_;
};

// ===================================================================

class TestMapMessage final : public _ks::MessageLite {
 public:
  TestMapMessage() : TestMapMessage(nullptr) {}
  ~TestMapMessage() override;
  explicit constexpr TestMapMessage(_ksi::ConstantInitialized);
  TestMapMessage(const TestMapMessage& from) : TestMapMessage(nullptr, from) {}
  TestMapMessage& operator=(const TestMapMessage& from) {
    CopyFrom(from);
    return *this;
  }

  static const TestMapMessage& default_instance();

  void CopyFrom(const TestMapMessage& from);
  // Passes the two concrete messages to the MergeImpl with base class parameters, target first.
  void MergeFrom(const TestMapMessage& from) { MergeImpl(*this, from); }

  void Clear() final;
  size_t ByteSizeLong() const final;
  const _ksi::ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(
      uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const final;
  // The size of the last ByteSizeLong(), read directly (the serializers of
  // enclosing messages call this for every submessage).
  int GetCachedSize() const { return _impl_._cached_size_.Get(); }

  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(
        &_ksi::GetEmptyString);
  }

  // map<int32, int32> ints = 1;
  const _ks::Map<int32_t, int32_t>& ints() const {
    return _impl_.ints_.GetMap();
  }
  // The map fields have no has bits, so handing out this pointer records nothing. An empty map and
  // a map that was never touched look the same.
  _ks::Map<int32_t, int32_t>* mutable_ints() {
    return _impl_.ints_.MutableMap();
  }
  // map<string, string> strs = 2;
  const _ks::Map<std::string, std::string>& strs() const {
    return _impl_.strs_.GetMap();
  }
  _ks::Map<std::string, std::string>* mutable_strs() {
    return _impl_.strs_.MutableMap();
  }
  // map<int32, TestChild> children = 3;
  const _ks::Map<int32_t, TestChild>& children() const {
    return _impl_.children_.GetMap();
  }
  _ks::Map<int32_t, TestChild>* mutable_children() {
    return _impl_.children_.MutableMap();
  }
  // map<int32, TestColor> colors = 4;
  const _ks::Map<int32_t, TestColor>& colors() const {
    return _impl_.colors_.GetMap();
  }
  // The mapped type is the enum itself, whereas TestMessage keeps its color as an int. Its fixed
  // underlying type still lets an entry hold an undeclared number, so callers store declared
  // values.
  _ks::Map<int32_t, TestColor>* mutable_colors() {
    return _impl_.colors_.MutableMap();
  }

  static const _ksi::TcParseTable<0, 4, 6, 41, 2> _table_;

 private:
  friend class _ks::MessageLite;
  friend class _ks::Arena;
  template <typename T>
  friend class _ks::Arena::InternalHelper;
  friend struct _ksi::MessageCreator;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  explicit TestMapMessage(_ks::Arena* arena);
  TestMapMessage(_ks::Arena* arena, const TestMapMessage& from);
  static void MergeImpl(_ks::MessageLite& to, const _ks::MessageLite& from);

  struct Impl_ {
    constexpr explicit Impl_(_ksi::ConstantInitialized)
        : ints_(), strs_(), children_(), colors_(), _cached_size_(0) {}
    // Gives the same arena to all four maps, so that their storage has the same owner as the
    // message.
    explicit Impl_(_ks::Arena* arena)
        : ints_(arena), strs_(arena), children_(arena), colors_(arena) {}
    // Copies the entries of each map for the given arena, which may differ from the arena of the
    // source. The cached size is not copied, so ByteSizeLong() has to run on the copy before its
    // size is used.
    Impl_(_ks::Arena* arena, const Impl_& from)
        : ints_(arena, from.ints_),
          strs_(arena, from.strs_),
          children_(arena, from.children_),
          colors_(arena, from.colors_) {}

    _ksi::MapFieldLite<int32_t, int32_t> ints_;
    _ksi::MapFieldLite<std::string, std::string> strs_;
    _ksi::MapFieldLite<int32_t, TestChild> children_;
    _ksi::MapFieldLite<int32_t, TestColor> colors_;
    _ksi::CachedSize _cached_size_;
  };
  Impl_ _impl_;

  static const _ksi::ClassDataLite<29> _class_data_;
};

// ===================================================================

struct TestChildDefaultTypeInternal {
  // Starts the lifetime of _instance, which a union would otherwise leave unconstructed. Being
  // constexpr, it allows the global to be constant-initialized.
  constexpr TestChildDefaultTypeInternal()
      : _instance(_ksi::ConstantInitialized{}) {}
  // The empty body is deliberate in effect: a union member is not destroyed automatically, so the
  // destructor of the message never runs at program exit. References from default_instance() stay
  // usable while other globals are being destroyed. It must be written out, because the implicit
  // destructor would be deleted for a union member with its own destructor.
  ~TestChildDefaultTypeInternal() {}
  union {
    TestChild _instance;
  };
};

struct TestMessageDefaultTypeInternal {
  constexpr TestMessageDefaultTypeInternal()
      : _instance(_ksi::ConstantInitialized{}) {}
  // As for TestChild, the message inside is never destroyed. Removing this line would make the
  // wrapper's destructor deleted and the global impossible to define.
  ~TestMessageDefaultTypeInternal() {}
  union {
    TestMessage _instance;
  };
};

struct TestMapMessageDefaultTypeInternal {
  constexpr TestMapMessageDefaultTypeInternal()
      : _instance(_ksi::ConstantInitialized{}) {}
  ~TestMapMessageDefaultTypeInternal() {}
  union {
    TestMapMessage _instance;
  };
};

// Forwards the tag to Impl_ to select its constexpr constructor. The base is built without an
// arena, since a default instance belongs to none.
inline constexpr TestMapMessage::TestMapMessage(_ksi::ConstantInitialized)
    : _ks::MessageLite(), _impl_(_ksi::ConstantInitialized()) {}
inline const TestMapMessage& TestMapMessage::default_instance() {
  return _TestMapMessage_default_instance_._instance;
}

inline constexpr TestChild::TestChild(_ksi::ConstantInitialized)
    : _ks::MessageLite(), _impl_(_ksi::ConstantInitialized()) {}

inline constexpr TestMessage::TestMessage(_ksi::ConstantInitialized)
    : _ks::MessageLite(), _impl_(_ksi::ConstantInitialized()) {}

inline const TestChild& TestChild::default_instance() {
  return _TestChild_default_instance_._instance;
}
// Tests the pointer, not has_child(), so a child object that is kept while its has bit is clear is
// still returned and has to be empty by then. The default instance has a null child_ and returns
// itself here, so code that walks down the chain must stop on has_child(); it will never meet a
// null.
inline const TestChild& TestChild::child() const {
  return _impl_.child_ != nullptr ? *_impl_.child_
                                  : TestChild::default_instance();
}

inline const TestMessage& TestMessage::default_instance() {
  return _TestMessage_default_instance_._instance;
}
inline const TestChild& TestMessage::child() const {
  return _impl_.child_ != nullptr ? *_impl_.child_
                                  : TestChild::default_instance();
}
// Follows the same rule as child(): the pointer decides, and a null grp_ reads as the shared
// default TestChild.
inline const TestChild& TestMessage::grp() const {
  return _impl_.grp_ != nullptr ? *_impl_.grp_ : TestChild::default_instance();
}
// The string in the union may be read only while case 14 is active. In the other cases the caller
// gets a shared empty string, so the reference is always valid.
inline const std::string& TestMessage::choice_str() const {
  return choice_case() == kChoiceStr ? _impl_.choice_.choice_str_.Get()
                                     : _ksi::GetEmptyStringAlreadyInited();
}
// Dereferences without a null check, so choice_msg_ must be non-null whenever the case is
// kChoiceMsg. Code that switches the case to 15 has to store the pointer as well.
inline const TestChild& TestMessage::choice_msg() const {
  return choice_case() == kChoiceMsg ? *_impl_.choice_.choice_msg_
                                     : TestChild::default_instance();
}

// ===================================================================
// Extensions of TestMessage

extern _ksi::ExtensionIdentifier<TestMessage, _ksi::PrimitiveTypeTraits<int32_t>,
                                 _ksi::WireFormatLite::TYPE_INT32, false>
    ext_int32;
// The repeated traits make this work with AddExtension(id, value), ExtensionSize and the indexed
// GetExtension. The final false is the packed flag, which AddExtension passes on to the extension
// set.
extern _ksi::ExtensionIdentifier<TestMessage, _ksi::RepeatedStringTypeTraits,
                                 _ksi::WireFormatLite::TYPE_STRING, false>
    ext_strings;
// With the message traits, MutableExtension(ext_child) gives a pointer to fill in. The type
// carries the extendee, the value traits, the field type and the packed flag, but not the field
// number, which is read from the object through number().
extern _ksi::ExtensionIdentifier<TestMessage,
                                 _ksi::MessageTypeTraits<TestChild>,
                                 _ksi::WireFormatLite::TYPE_MESSAGE, false>
    ext_child;

// ===================================================================

// String fields in the storages other than ArenaStringPtr, all parsed by the
// mini parser (they have no fast entries). Kept minimal: the fields are
// public and the message neither serializes nor merges.
class TestStringReps final : public _ks::MessageLite {
 public:
  TestStringReps() : TestStringReps(nullptr) {}
  // Public here, unlike in the other classes, so a test can pass an arena directly. The arena goes
  // to the base only; the string members are default-constructed and do not learn of it.
  explicit TestStringReps(_ks::Arena* arena) : _ks::MessageLite(arena) {}
  ~TestStringReps() override;
  // Copying is ruled out at compile time, in line with the lack of a merge.
  TestStringReps(const TestStringReps&) = delete;
  TestStringReps& operator=(const TestStringReps&) = delete;

  static const TestStringReps& default_instance();

  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(
        &_ksi::GetEmptyString);
  }

  void Clear() final;
  // Constant, whatever the fields hold, and it matches _InternalSerialize below, which returns
  // target unmoved. Both have to change together: a nonzero size with nothing written would leave
  // the output shorter than announced.
  size_t ByteSizeLong() const final { return 0; }
  const _ksi::ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(uint8_t* target,
                              _ks::io::EpsCopyOutputStream*) const final {
    return target;
  }

  static const _ksi::TcParseTable<0, 4, 3, 0, 2> kTable;
  // Plain words with zero initializers replace the HasBits and CachedSize types of the other
  // classes, so a test can read or set them directly. A test that assigns a string field itself
  // must also set the matching bit here.
  uint32_t has_bits = 0;
  // The donation bits of the inlined strings (bit 0: inlined, bit 1:
  // inlined_utf8).
  uint32_t donated = 0;
  int cached_size = 0;
  _ksi::MicroString micro;
  _ksi::MicroString micro_utf8;
  // Stored inside the message rather than behind a pointer, which is why these two fields, and not
  // the two MicroString ones, have bits in donated.
  _ksi::InlinedStringField inlined;
  _ksi::InlinedStringField inlined_utf8;
};

}  // namespace kestrium_test

#endif  // ORVANE_KESTRIUM_MESSAGE_LITE_TEST_UTIL_H_
