// Full message classes written by hand in the shape of generated code, WITH
// parse tables, for the tests, benchmark and fuzz target of the reflection
// wire format: the same bytes can be parsed through the table (whose
// fallback is the full `GenericFallback`) and through reflection
// (`WireFormat`), and the results compared. The classes serialize through
// `WireFormat`. Their schema, built into a pool of their own by
// `InitWireTestMessages()`:
//
//   // orvane/kestrium/wire_test.kest
//   edition = "2023";
//   package kestrium_wire_test;
//   enum WireColor {                      // closed
//     option features.enum_type = CLOSED;
//     WIRE_RED = 0; WIRE_GREEN = 1; WIRE_BLUE = 2;
//   }
//   message WireChild {
//     int32 value = 1;
//     WireChild child = 2;
//   }
//   message WireMessage {
//     int32 id = 1;
//     string name = 2;                    // UTF-8 verified
//     string raw_name = 3 [features.utf8_validation = NONE];
//     bytes data = 4;
//     WireChild child = 5;
//     repeated int32 values = 6 [features.repeated_field_encoding = EXPANDED];
//     repeated int32 packed = 7;          // packed
//     WireColor color = 8;
//     repeated WireColor colors = 9 [features.repeated_field_encoding = EXPANDED];
//     WireChild grp = 10 [features.message_encoding = DELIMITED];
//     repeated string tags = 11;
//     fixed64 fix = 12;
//     double dbl = 13;
//     sint64 zig = 14;
//     repeated WireChild children = 15;
//     extensions 100 to 199;
//   }
//   extend WireMessage {
//     int32 ext_int = 100;
//     WireChild ext_child = 101;
//     repeated int32 ext_values = 102 [features.repeated_field_encoding = EXPANDED];
//   }
//   message WireMessageSet {
//     option message_set_wire_format = true;
//     extensions 4 to max;
//   }
//   message WireSetItem {
//     int32 n = 1;
//     extend WireMessageSet { WireSetItem item = 1000; }
//   }
//
// The extensions are also registered with the extension registry, so the
// table path finds them without a pool in the parse context.

#ifndef ORVANE_KESTRIUM_WIRE_FORMAT_TEST_UTIL_H_
#define ORVANE_KESTRIUM_WIRE_FORMAT_TEST_UTIL_H_

#include <cstdint>
#include <string>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_util.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"

namespace kestrium_wire_test {

namespace _ks = ::orvane::kestrium;
namespace _ksi = ::orvane::kestrium::internal;

enum WireColor : int { WIRE_RED = 0, WIRE_GREEN = 1, WIRE_BLUE = 2 };

// Builds the pool, the reflections, the factory and the extension
// registrations once; every user of the classes calls it first.
void InitWireTestMessages();
// The pool holding the schema above.
const _ks::DescriptorPool* WireTestPool();
// Makes the four types' prototypes.
_ks::MessageFactory* WireTestFactory();

// The parts every class shares: construction, the frame's virtual
// functions (serialization through WireFormat), the table and reflection
// data.
#define KESTRIUM_WIRE_TEST_CLASS_BASICS(CLASS)                              \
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
  static const uint32_t kOffsets[];                                         \
  static const _ksi::MigrationSchema kSchema;                               \
  static const _ksi::TcParseTableBase* table();                             \
  static const _ksi::ClassDataFull _class_data_;                            \
                                                                            \
 private:                                                                   \
  friend class _ks::Arena;                                                  \
  template <typename>                                                       \
  friend class _ks::Arena::InternalHelper;                                  \
  using InternalArenaConstructable_ = void;                                 \
  friend struct _ksi::MessageCreator;                                       \
                                                                            \
 public:

class WireChild final : public _ks::Message {
  KESTRIUM_WIRE_TEST_CLASS_BASICS(WireChild)

  struct Impl_ {
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    WireChild* child_ = nullptr;
    int32_t value_ = 0;
  } _impl_;
};

class WireMessage final : public _ks::Message {
  KESTRIUM_WIRE_TEST_CLASS_BASICS(WireMessage)

  struct Impl_ {
    explicit Impl_(_ks::Arena* arena);
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    _ksi::ExtensionSet _extensions_;
    _ksi::ArenaStringPtr name_;
    _ksi::ArenaStringPtr raw_name_;
    _ksi::ArenaStringPtr data_;
    WireChild* child_ = nullptr;
    WireChild* grp_ = nullptr;
    _ks::RepeatedField<int32_t> values_;
    _ks::RepeatedField<int32_t> packed_;
    _ks::RepeatedField<int> colors_;
    _ks::RepeatedPtrField<std::string> tags_;
    _ks::RepeatedPtrField<_ks::Message> children_;
    uint64_t fix_ = 0;
    double dbl_ = 0;
    int64_t zig_ = 0;
    int32_t id_ = 0;
    int color_ = WIRE_RED;
  } _impl_;
};

class WireMessageSet final : public _ks::Message {
  KESTRIUM_WIRE_TEST_CLASS_BASICS(WireMessageSet)

  struct Impl_ {
    explicit Impl_(_ks::Arena* arena) : _extensions_(arena) {}
    _ksi::CachedSize _cached_size_;
    _ksi::ExtensionSet _extensions_;
  } _impl_;
};

class WireSetItem final : public _ks::Message {
  KESTRIUM_WIRE_TEST_CLASS_BASICS(WireSetItem)

  struct Impl_ {
    _ksi::HasBits<1> _has_bits_;
    _ksi::CachedSize _cached_size_;
    int32_t n_ = 0;
  } _impl_;
};

#undef KESTRIUM_WIRE_TEST_CLASS_BASICS

}  // namespace kestrium_wire_test

#endif  // ORVANE_KESTRIUM_WIRE_FORMAT_TEST_UTIL_H_
