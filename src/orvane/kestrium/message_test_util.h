// Full message classes written by hand in the shape of generated code, for
// the tests of Message and Reflection. Their schemas, built into a pool of
// their own by `InitFullTestMessages()` (the classes have no generated
// descriptor table):
//
//   // orvane/kestrium/full_test.kest
//   syntax = "kest2";
//   package kestrium_full_test;
//   enum FullColor { FULL_RED = 0; FULL_GREEN = 1; FULL_BLUE = 2; }  // closed
//   message FullChild {
//     optional int32 value = 1;
//     required int32 needed = 2;
//   }
//   message FullAll {
//     required int32 id = 1;
//     optional int64 i64 = 2;
//     optional uint32 u32 = 3;
//     optional uint64 u64 = 4;
//     optional float flt = 5;
//     optional double dbl = 6;
//     optional bool flag = 7;
//     optional bool flag2 = 8;                 // at an odd offset
//     optional string str = 9 [default = "hello"];
//     optional bytes raw = 10;
//     optional FullColor color = 11 [default = FULL_GREEN];
//     optional FullChild child = 12;
//     repeated int32 r_i32 = 20;   ... one repeated field per kind ...
//     repeated FullChild r_child = 29;
//     oneof choice { int32 o_int = 30; string o_str = 31; FullChild o_child = 32; }
//     optional bytes inlined = 33;             // InlinedStringField
//     optional bytes micro = 34;               // MicroString
//     optional FullAll nested = 35;
//     extensions 100 to 199;
//   }
//   extend FullAll {
//     optional int32 ext_i32 = 100;
//     repeated int32 ext_r_i32 = 101;
//     optional FullChild ext_child = 102;
//     repeated FullChild ext_r_child = 103;
//   }
//
//   // orvane/kestrium/full_test_implicit.kest
//   syntax = "kest3";
//   package kestrium_full_test;
//   enum OpenKind { OPEN_ZERO = 0; OPEN_ONE = 1; }
//   message FullImplicit {
//     int32 i32 = 1; double dbl = 2; string str = 3; OpenKind kind = 4;
//     repeated int32 r_i32 = 5;
//   }
//
// Every field outside the oneof has a has-bit: a true one for fields with
// presence, a hint for repeated and implicit-presence fields. The classes
// merge through reflection and have no wire format (the reflection-driven
// wire format will give them one): `ByteSizeLong` and `_InternalSerialize`
// stop the process.
//
// Each file has a descriptor table as generated code has: the files are
// added to the generated pool by `InitFullTestMessages()`, and a class gets
// its descriptor and reflection on its first `GetDescriptor()` (or when the
// generated factory is asked for its prototype).

#ifndef ORVANE_KESTRIUM_MESSAGE_TEST_UTIL_H_
#define ORVANE_KESTRIUM_MESSAGE_TEST_UTIL_H_

#include <cstdint>
#include <string>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/inlined_string_field.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/micro_string.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"

namespace kestrium_full_test {

namespace _ks = ::orvane::kestrium;
namespace _ksi = ::orvane::kestrium::internal;

enum FullColor : int { FULL_RED = 0, FULL_GREEN = 1, FULL_BLUE = 2 };

// Adds the two files to the generated pool and factory, once; every test
// that uses the classes calls it first. Descriptors are assigned later, on
// first use.
void InitFullTestMessages();
// The pool holding the schemas above: the generated pool.
const _ks::DescriptorPool* FullTestPool();
// The factory of the three types' prototypes: the generated factory.
_ks::MessageFactory* FullTestFactory();

class FullChild;

// ===================================================================

// The macro part every class shares: construction, the frame's virtual
// functions, unknown fields.
#define KESTRIUM_FULL_TEST_CLASS_BASICS(CLASS)                              \
 public:                                                                    \
  CLASS() : CLASS(nullptr) {}                                               \
  explicit CLASS(_ks::Arena* arena);                                        \
  ~CLASS() override;                                                        \
  static const CLASS& default_instance();                                   \
  void Clear() final;                                                       \
  size_t ByteSizeLong() const final;                                        \
  const _ksi::ClassData* GetClassData() const final;                        \
  uint8_t* _InternalSerialize(uint8_t* target,                              \
                              _ks::io::EpsCopyOutputStream* stream)         \
      const final;                                                          \
  /* The file's offsets table and this type's entry in it. */              \
  static const uint32_t* const kOffsets;                                    \
  static const _ksi::MigrationSchema kSchema;                               \
                                                                            \
 private:                                                                   \
  friend class _ks::Arena;                                                  \
  template <typename>                                                       \
  friend class _ks::Arena::InternalHelper;                                  \
  using InternalArenaConstructable_ = void;                                 \
  friend struct _ksi::MessageCreator;                                       \
  static const _ksi::ClassDataFull _class_data_;                            \
                                                                            \
 public:

class FullChild final : public _ks::Message {
  KESTRIUM_FULL_TEST_CLASS_BASICS(FullChild)

  bool has_value() const { return (_impl_._has_bits_[0] & 0x1u) != 0; }
  int32_t value() const { return _impl_.value_; }
  void set_value(int32_t v) {
    _impl_._has_bits_[0] |= 0x1u;
    _impl_.value_ = v;
  }
  bool has_needed() const { return (_impl_._has_bits_[0] & 0x2u) != 0; }
  void set_needed(int32_t v) {
    _impl_._has_bits_[0] |= 0x2u;
    _impl_.needed_ = v;
  }

  struct Impl_ {
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    int32_t value_ = 0;
    int32_t needed_ = 0;
  } _impl_;
};

class FullAll final : public _ks::Message {
  KESTRIUM_FULL_TEST_CLASS_BASICS(FullAll)

  enum ChoiceCase { CHOICE_NOT_SET = 0, kOInt = 30, kOStr = 31, kOChild = 32 };
  ChoiceCase choice_case() const {
    return static_cast<ChoiceCase>(_impl_._oneof_case_[0]);
  }

  // A few generated accessors, for checks that do not go through
  // reflection.
  bool has_id() const { return (_impl_._has_bits_[0] & 0x1u) != 0; }
  int32_t id() const { return _impl_.id_; }
  void set_id(int32_t v) {
    _impl_._has_bits_[0] |= 0x1u;
    _impl_.id_ = v;
  }
  bool has_child() const { return (_impl_._has_bits_[0] & 0x800u) != 0; }
  const FullChild& child() const;
  FullChild* mutable_child();
  // Takes `value` (null clears): a heap `value` given to a message on an
  // arena is adopted by the arena; one on another arena is copied.
  void set_allocated_child(FullChild* value);
  // Hands the sub-message to the caller on the heap (a copy when this
  // message is on an arena); null when unset.
  FullChild* release_child();
  const _ks::RepeatedField<int32_t>& r_i32() const { return _impl_.r_i32_; }
  _ksi::ExtensionSet& extensions() { return _impl_._extensions_; }

  struct Impl_ {
    explicit Impl_(_ks::Arena* arena);
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    _ksi::ExtensionSet _extensions_;
    int32_t id_ = 0;
    int64_t i64_ = 0;
    uint32_t u32_ = 0;
    uint64_t u64_ = 0;
    float flt_ = 0;
    double dbl_ = 0;
    bool flag_ = false;
    bool flag2_ = false;
    _ksi::ArenaStringPtr str_;
    _ksi::ArenaStringPtr raw_;
    int color_ = FULL_GREEN;
    FullChild* child_ = nullptr;
    _ks::RepeatedField<int32_t> r_i32_;
    _ks::RepeatedField<int64_t> r_i64_;
    _ks::RepeatedField<uint32_t> r_u32_;
    _ks::RepeatedField<uint64_t> r_u64_;
    _ks::RepeatedField<float> r_flt_;
    _ks::RepeatedField<double> r_dbl_;
    _ks::RepeatedField<bool> r_bool_;
    _ks::RepeatedPtrField<std::string> r_str_;
    _ks::RepeatedField<int> r_color_;
    _ks::RepeatedPtrField<_ks::Message> r_child_;
    union ChoiceUnion {
      constexpr ChoiceUnion() : o_int_(0) {}
      ~ChoiceUnion() {}
      int32_t o_int_;
      _ksi::ArenaStringPtr o_str_;
      FullChild* o_child_;
    } choice_;
    uint32_t _oneof_case_[1] = {0};
    _ksi::InlinedStringField inlined_;
    _ksi::MicroString micro_;
    FullAll* nested_ = nullptr;
  } _impl_;
};

class FullImplicit final : public _ks::Message {
  KESTRIUM_FULL_TEST_CLASS_BASICS(FullImplicit)

  struct Impl_ {
    explicit Impl_(_ks::Arena* arena) : r_i32_(arena) {}
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    int32_t i32_ = 0;
    double dbl_ = 0;
    _ksi::ArenaStringPtr str_;
    int kind_ = 0;
    _ks::RepeatedField<int32_t> r_i32_;
  } _impl_;
};

#undef KESTRIUM_FULL_TEST_CLASS_BASICS

}  // namespace kestrium_full_test

#endif  // ORVANE_KESTRIUM_MESSAGE_TEST_UTIL_H_
