// Lite extendee messages and extensions written by hand in the shape the C++
// back end generates, for the tests, benchmark and fuzz target of the
// extension set. Their schema, in kest2 (TestChild, TestMessage and
// TestSparse come from message_lite_test_util.h):
//
//   package kestrium_test;
//   message TestExtendee {
//     optional int32 a = 1;
//     extensions 10 to 19;
//     optional int32 b = 30;
//     extensions 100 to max;
//   }
//   message TestMessageSet {
//     option message_set_wire_format = true;
//     extensions 4 to max;
//   }
//   extend TestExtendee {
//     optional int32 opt_int32 = 10 [default = 42];
//     optional int64 opt_int64 = 11;      optional uint32 opt_uint32 = 12;
//     optional uint64 opt_uint64 = 13;    optional sint32 opt_sint32 = 14;
//     optional sint64 opt_sint64 = 15;    optional fixed32 opt_fixed32 = 16;
//     optional fixed64 opt_fixed64 = 17;  optional sfixed32 opt_sfixed32 = 18;
//     optional sfixed64 opt_sfixed64 = 19;
//     optional float opt_float = 100;     optional double opt_double = 101;
//     optional bool opt_bool = 102;
//     optional TestSparse opt_enum = 103 [default = SPARSE_B];
//     optional string opt_string = 104 [default = "hello"];
//     optional bytes opt_bytes = 105;
//     optional TestChild opt_child = 106;
//     optional group OptGroup = 107 { ... }   // as TestChild, delimited
//     repeated int32 rep_int32 = 110;
//     repeated int32 packed_int32 = 111 [packed = true];
//     repeated sint64 packed_sint64 = 112 [packed = true];
//     repeated fixed32 rep_fixed32 = 113;
//     repeated double packed_double = 114 [packed = true];
//     repeated bool rep_bool = 115;
//     repeated TestSparse packed_enum = 116 [packed = true];
//     repeated string rep_string = 117;
//     repeated TestChild rep_child = 118;
//     repeated group RepGroup = 119 { ... }   // as TestChild, delimited
//     optional TestMessage opt_required = 120;  // has a required field
//   }
//   extend TestMessageSet {
//     optional TestChild set_child = 1000;
//     optional TestMessage set_message = 1001;
//     optional int32 set_int32 = 1002;         // not a valid item type
//   }
//
// Both tables use the parser's lite fallback, which hands every field that
// is not in the table to the extension set at the table's extension offset;
// the message-set table runs the parser's message-set loop.

#ifndef ORVANE_KESTRIUM_EXTENSION_SET_TEST_UTIL_H_
#define ORVANE_KESTRIUM_EXTENSION_SET_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <utility>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/message_lite.h"
#include "orvane/kestrium/message_lite_test_util.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace kestrium_test {

class TestExtendee;
class TestMessageSet;
struct TestExtendeeDefaultTypeInternal;
extern TestExtendeeDefaultTypeInternal _TestExtendee_default_instance_;
struct TestMessageSetDefaultTypeInternal;
extern TestMessageSetDefaultTypeInternal _TestMessageSet_default_instance_;

// ===================================================================

class TestExtendee final : public _ks::MessageLite {
 public:
  TestExtendee() : TestExtendee(nullptr) {}
  ~TestExtendee() override;
  explicit constexpr TestExtendee(_ksi::ConstantInitialized);
  TestExtendee(const TestExtendee&) = delete;
  TestExtendee& operator=(const TestExtendee&) = delete;

  static const TestExtendee& default_instance();

  void MergeFrom(const TestExtendee& from) { MergeImpl(*this, from); }
  void Swap(TestExtendee* other);

  void Clear() final;
  size_t ByteSizeLong() const final;
  const _ksi::ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(
      uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const final;

  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(
        &_ksi::GetEmptyString);
  }

  // optional int32 a = 1;
  bool has_a() const { return (_impl_._has_bits_[0] & 0x1u) != 0; }
  int32_t a() const { return _impl_.a_; }
  void set_a(int32_t v) {
    _impl_._has_bits_[0] |= 0x1u;
    _impl_.a_ = v;
  }
  // optional int32 b = 30;
  bool has_b() const { return (_impl_._has_bits_[0] & 0x2u) != 0; }
  int32_t b() const { return _impl_.b_; }
  void set_b(int32_t v) {
    _impl_._has_bits_[0] |= 0x2u;
    _impl_.b_ = v;
  }

  KESTRIUM_TEST_EXTENSION_ACCESSORS(TestExtendee)

  static const _ksi::TcParseTable<0, 2, 0, 0, 2> _table_;

 private:
  friend class _ks::MessageLite;
  friend class _ks::Arena;
  template <typename T>
  friend class _ks::Arena::InternalHelper;
  friend struct _ksi::MessageCreator;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  explicit TestExtendee(_ks::Arena* arena);
  static void MergeImpl(_ks::MessageLite& to, const _ks::MessageLite& from);
  static bool IsInitializedImpl(const _ks::MessageLite& msg);

  struct Impl_ {
    constexpr explicit Impl_(_ksi::ConstantInitialized)
        : _extensions_(), _has_bits_(), _cached_size_(0), a_(0), b_(0) {}
    explicit Impl_(_ks::Arena* arena)
        : _extensions_(arena), _cached_size_(0), a_(0), b_(0) {}

    _ksi::ExtensionSet _extensions_;
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    int32_t a_;
    int32_t b_;
  };
  Impl_ _impl_;

  static const _ksi::ClassDataLite<27> _class_data_;
};

// ===================================================================

class TestMessageSet final : public _ks::MessageLite {
 public:
  TestMessageSet() : TestMessageSet(nullptr) {}
  ~TestMessageSet() override;
  explicit constexpr TestMessageSet(_ksi::ConstantInitialized);
  TestMessageSet(const TestMessageSet&) = delete;
  TestMessageSet& operator=(const TestMessageSet&) = delete;

  static const TestMessageSet& default_instance();

  void Clear() final;
  size_t ByteSizeLong() const final;
  const _ksi::ClassData* GetClassData() const final;
  uint8_t* _InternalSerialize(
      uint8_t* target, _ks::io::EpsCopyOutputStream* stream) const final;

  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(
        &_ksi::GetEmptyString);
  }

  KESTRIUM_TEST_EXTENSION_ACCESSORS(TestMessageSet)

  static const _ksi::TcParseTable<0, 0, 0, 0, 2> _table_;

 private:
  friend class _ks::MessageLite;
  friend class _ks::Arena;
  template <typename T>
  friend class _ks::Arena::InternalHelper;
  friend struct _ksi::MessageCreator;
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  explicit TestMessageSet(_ks::Arena* arena);
  static void MergeImpl(_ks::MessageLite& to, const _ks::MessageLite& from);
  static bool IsInitializedImpl(const _ks::MessageLite& msg);

  struct Impl_ {
    constexpr explicit Impl_(_ksi::ConstantInitialized)
        : _extensions_(), _cached_size_(0) {}
    explicit Impl_(_ks::Arena* arena) : _extensions_(arena), _cached_size_(0) {}

    _ksi::ExtensionSet _extensions_;
    _ksi::CachedSize _cached_size_;
  };
  Impl_ _impl_;

  static const _ksi::ClassDataLite<29> _class_data_;
};

// ===================================================================

struct TestExtendeeDefaultTypeInternal {
  constexpr TestExtendeeDefaultTypeInternal()
      : _instance(_ksi::ConstantInitialized{}) {}
  ~TestExtendeeDefaultTypeInternal() {}
  union {
    TestExtendee _instance;
  };
};

struct TestMessageSetDefaultTypeInternal {
  constexpr TestMessageSetDefaultTypeInternal()
      : _instance(_ksi::ConstantInitialized{}) {}
  ~TestMessageSetDefaultTypeInternal() {}
  union {
    TestMessageSet _instance;
  };
};

inline constexpr TestExtendee::TestExtendee(_ksi::ConstantInitialized)
    : _ks::MessageLite(), _impl_(_ksi::ConstantInitialized()) {}
inline const TestExtendee& TestExtendee::default_instance() {
  return _TestExtendee_default_instance_._instance;
}

inline constexpr TestMessageSet::TestMessageSet(_ksi::ConstantInitialized)
    : _ks::MessageLite(), _impl_(_ksi::ConstantInitialized()) {}
inline const TestMessageSet& TestMessageSet::default_instance() {
  return _TestMessageSet_default_instance_._instance;
}

// ===================================================================
// Extension identifiers

using WFL = ::orvane::kestrium::internal::WireFormatLite;
template <typename Traits, _ksi::FieldType kType, bool kPacked = false>
using ExtendeeId = _ksi::ExtensionIdentifier<TestExtendee, Traits, kType,
                                             kPacked>;
template <typename Traits, _ksi::FieldType kType>
using MessageSetId =
    _ksi::ExtensionIdentifier<TestMessageSet, Traits, kType, false>;

template <typename T>
using Prim = _ksi::PrimitiveTypeTraits<T>;
template <typename T>
using RepPrim = _ksi::RepeatedPrimitiveTypeTraits<T>;
using SparseTraits = _ksi::EnumTypeTraits<TestSparse, TestSparse_internal_data_>;
using RepSparseTraits =
    _ksi::RepeatedEnumTypeTraits<TestSparse, TestSparse_internal_data_>;

extern ExtendeeId<Prim<int32_t>, WFL::TYPE_INT32> opt_int32;
extern ExtendeeId<Prim<int64_t>, WFL::TYPE_INT64> opt_int64;
extern ExtendeeId<Prim<uint32_t>, WFL::TYPE_UINT32> opt_uint32;
extern ExtendeeId<Prim<uint64_t>, WFL::TYPE_UINT64> opt_uint64;
extern ExtendeeId<Prim<int32_t>, WFL::TYPE_SINT32> opt_sint32;
extern ExtendeeId<Prim<int64_t>, WFL::TYPE_SINT64> opt_sint64;
extern ExtendeeId<Prim<uint32_t>, WFL::TYPE_FIXED32> opt_fixed32;
extern ExtendeeId<Prim<uint64_t>, WFL::TYPE_FIXED64> opt_fixed64;
extern ExtendeeId<Prim<int32_t>, WFL::TYPE_SFIXED32> opt_sfixed32;
extern ExtendeeId<Prim<int64_t>, WFL::TYPE_SFIXED64> opt_sfixed64;
extern ExtendeeId<Prim<float>, WFL::TYPE_FLOAT> opt_float;
extern ExtendeeId<Prim<double>, WFL::TYPE_DOUBLE> opt_double;
extern ExtendeeId<Prim<bool>, WFL::TYPE_BOOL> opt_bool;
extern ExtendeeId<SparseTraits, WFL::TYPE_ENUM> opt_enum;
extern ExtendeeId<_ksi::StringTypeTraits, WFL::TYPE_STRING> opt_string;
extern ExtendeeId<_ksi::StringTypeTraits, WFL::TYPE_BYTES> opt_bytes;
extern ExtendeeId<_ksi::MessageTypeTraits<TestChild>, WFL::TYPE_MESSAGE>
    opt_child;
extern ExtendeeId<_ksi::MessageTypeTraits<TestChild>, WFL::TYPE_GROUP>
    opt_group;
extern ExtendeeId<RepPrim<int32_t>, WFL::TYPE_INT32> rep_int32;
extern ExtendeeId<RepPrim<int32_t>, WFL::TYPE_INT32, true> packed_int32;
extern ExtendeeId<RepPrim<int64_t>, WFL::TYPE_SINT64, true> packed_sint64;
extern ExtendeeId<RepPrim<uint32_t>, WFL::TYPE_FIXED32> rep_fixed32;
extern ExtendeeId<RepPrim<double>, WFL::TYPE_DOUBLE, true> packed_double;
extern ExtendeeId<RepPrim<bool>, WFL::TYPE_BOOL> rep_bool;
extern ExtendeeId<RepSparseTraits, WFL::TYPE_ENUM, true> packed_enum;
extern ExtendeeId<_ksi::RepeatedStringTypeTraits, WFL::TYPE_STRING>
    rep_string;
extern ExtendeeId<_ksi::RepeatedMessageTypeTraits<TestChild>,
                  WFL::TYPE_MESSAGE>
    rep_child;
extern ExtendeeId<_ksi::RepeatedMessageTypeTraits<TestChild>, WFL::TYPE_GROUP>
    rep_group;
extern ExtendeeId<_ksi::MessageTypeTraits<TestMessage>, WFL::TYPE_MESSAGE>
    opt_required;

extern MessageSetId<_ksi::MessageTypeTraits<TestChild>, WFL::TYPE_MESSAGE>
    set_child;
extern MessageSetId<_ksi::MessageTypeTraits<TestMessage>, WFL::TYPE_MESSAGE>
    set_message;
extern MessageSetId<Prim<int32_t>, WFL::TYPE_INT32> set_int32;

}  // namespace kestrium_test

#endif  // ORVANE_KESTRIUM_EXTENSION_SET_TEST_UTIL_H_
