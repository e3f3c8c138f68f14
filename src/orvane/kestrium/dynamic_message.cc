// Dynamic messages: layout, construction, destruction and the factory.

#include "orvane/kestrium/dynamic_message.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/map.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/reflection_ops.h"
#include "orvane/kestrium/repeated_field.h"
#include "orvane/kestrium/repeated_ptr_field.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/wire_format.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

constexpr size_t AlignTo(size_t offset, size_t align) {
  return (offset + align - 1) & ~(align - 1);
}

// Every object of a dynamic type is aligned like this, as are the areas of
// its layout that the layout pads (has-bits, oneof cases, extension set)
// and each oneof's shared slot.
constexpr size_t kAreaAlign = 8;
constexpr size_t kOneofSlotSize = 8;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool IsWeak(const FieldDescriptor* field) { return field->options().weak(); }
#pragma GCC diagnostic pop

bool InRealOneof(const FieldDescriptor* field) {
  return field->real_containing_oneof() != nullptr;
}

// Weak fields of dynamic types are plain message fields: they get the
// has-bit any singular message field outside a oneof gets.
bool GetsHasbit(const FieldDescriptor* field) {
  const bool hasbit = cpp::HasHasbitWithoutProfile(field) ||
                      (IsWeak(field) && !field->is_repeated() &&
                       !InRealOneof(field) && !field->is_extension());
  if (!hasbit) return false;
  if (field->containing_type()->options().map_entry()) {
    return field->has_presence();
  }
  return true;
}

// Size and alignment of a field's storage outside a oneof.
void StorageOf(const FieldDescriptor* field, size_t* size, size_t* align);

}  // namespace

// ============================================================================
// Type records
// ============================================================================

class DynamicMessage;

// The prototypes a map field is bound to: the entry type's and, for
// message values, the value type's.
struct DynamicMapPrototypes {
  const Message* entry = nullptr;
  const Message* value = nullptr;
};

// What the factory knows of one type. Created once per (factory, type) and
// unchanged once the prototype is built.
struct DynamicTypeInfo {
  const Descriptor* type = nullptr;
  const DescriptorPool* pool = nullptr;
  DynamicMessageFactory* factory = nullptr;

  // One per field (by index), then one per real oneof.
  std::vector<uint32_t> offsets;
  // One per field; ReflectionSchema::kNoHasbit for fields without one.
  std::vector<uint32_t> has_bit_indices;
  int has_bits_offset = -1;
  int oneof_case_offset = -1;
  int extensions_offset = -1;
  int size = 0;

  // The prototype's memory, recorded right after allocation so that types
  // reaching this one again while it is being built find it.
  void* prototype_memory = nullptr;
  // Set once construction of the prototype has begun.
  const DynamicMessage* prototype = nullptr;
  std::unique_ptr<ClassDataFull> class_data;
  std::unique_ptr<const Reflection> reflection;
  // Per field index; filled for map fields while the prototype is built.
  std::vector<DynamicMapPrototypes> map_prototypes;

  // What Clear visits: every field outside a real oneof, with the has-bit
  // that tells a field with presence is set (kNoHasbit: always visited).
  struct ClearStep {
    const FieldDescriptor* field;
    uint32_t offset;
    uint32_t presence_bit;
  };
  std::vector<ClearStep> clear_steps;
  uint32_t has_bit_words = 0;

  // What the required-field check visits: the has-bits of required fields,
  // and the message fields whose types can be uninitialized (only those
  // types reach required fields or extensions).
  std::vector<uint32_t> required_has_bits;
  std::vector<const FieldDescriptor*> fields_to_check;
  // A map with such values: the whole check then runs through reflection.
  bool check_through_reflection = false;
};

namespace {

// ============================================================================
// Map fields
// ============================================================================

UntypedMapBase::TypeKind MapKindOf(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return UntypedMapBase::kKindBool;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_ENUM:
      return UntypedMapBase::kKind32;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
      return UntypedMapBase::kKind64;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return UntypedMapBase::kKindFloat;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return UntypedMapBase::kKindDouble;
    case FieldDescriptor::CPPTYPE_STRING:
      return UntypedMapBase::kKindString;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return UntypedMapBase::kKindMessage;
  }
  KESTRIUM_LOG(FATAL) << "invalid C++ type of map field " << field->full_name();
  return UntypedMapBase::kKindBool;
}

// The map field of a dynamic message: an untyped map whose node layout
// comes from the entry descriptor. The two views are kept in step through
// the entry type's reflection (MapFieldBase's default rebuilds).
class DynamicMapField final : public MapFieldBase {
 public:
  DynamicMapField(const FieldDescriptor* field,
                  const DynamicMapPrototypes& prototypes, Arena* arena)
      : MapFieldBase(prototypes.entry),
        map_(arena, UntypedMapBase::GetTypeInfoDynamic(
                        MapKindOf(field->message_type()->map_key()),
                        MapKindOf(field->message_type()->map_value()),
                        prototypes.value)) {}
  ~DynamicMapField() {
    if (map_.arena() == nullptr) map_.ClearTableImpl(false);
  }

  const UntypedMapBase& GetMapRaw() const override { return map_; }
  UntypedMapBase& GetMapRaw() override { return map_; }

 private:
  UntypedMapBase map_;
};

void StorageOf(const FieldDescriptor* field, size_t* size, size_t* align) {
  auto set = [size, align](size_t s, size_t a) {
    *size = s;
    *align = a;
  };
  if (field->is_map()) {
    return set(sizeof(DynamicMapField), alignof(DynamicMapField));
  }
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return set(sizeof(RepeatedField<int32_t>),
                   alignof(RepeatedField<int32_t>));
      case FieldDescriptor::CPPTYPE_INT64:
        return set(sizeof(RepeatedField<int64_t>),
                   alignof(RepeatedField<int64_t>));
      case FieldDescriptor::CPPTYPE_UINT32:
        return set(sizeof(RepeatedField<uint32_t>),
                   alignof(RepeatedField<uint32_t>));
      case FieldDescriptor::CPPTYPE_UINT64:
        return set(sizeof(RepeatedField<uint64_t>),
                   alignof(RepeatedField<uint64_t>));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return set(sizeof(RepeatedField<double>),
                   alignof(RepeatedField<double>));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return set(sizeof(RepeatedField<float>),
                   alignof(RepeatedField<float>));
      case FieldDescriptor::CPPTYPE_BOOL:
        return set(sizeof(RepeatedField<bool>), alignof(RepeatedField<bool>));
      case FieldDescriptor::CPPTYPE_ENUM:
        return set(sizeof(RepeatedField<int>), alignof(RepeatedField<int>));
      case FieldDescriptor::CPPTYPE_STRING:
        return set(sizeof(RepeatedPtrField<std::string>),
                   alignof(RepeatedPtrField<std::string>));
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return set(sizeof(RepeatedPtrField<Message>),
                   alignof(RepeatedPtrField<Message>));
    }
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return set(sizeof(int32_t), alignof(int32_t));
    case FieldDescriptor::CPPTYPE_INT64:
      return set(sizeof(int64_t), alignof(int64_t));
    case FieldDescriptor::CPPTYPE_UINT32:
      return set(sizeof(uint32_t), alignof(uint32_t));
    case FieldDescriptor::CPPTYPE_UINT64:
      return set(sizeof(uint64_t), alignof(uint64_t));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return set(sizeof(double), alignof(double));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return set(sizeof(float), alignof(float));
    case FieldDescriptor::CPPTYPE_BOOL:
      return set(sizeof(bool), alignof(bool));
    case FieldDescriptor::CPPTYPE_ENUM:
      return set(sizeof(int), alignof(int));
    case FieldDescriptor::CPPTYPE_STRING:
      // Every string representation, cords included, is stored as an arena
      // string: reflection and the parse tables read them that way.
      return set(sizeof(ArenaStringPtr), alignof(ArenaStringPtr));
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return set(sizeof(Message*), alignof(Message*));
  }
}

static_assert(sizeof(ArenaStringPtr) <= kOneofSlotSize &&
                  sizeof(Message*) <= kOneofSlotSize &&
                  sizeof(int64_t) <= kOneofSlotSize &&
                  sizeof(double) <= kOneofSlotSize,
              "every oneof member fits the shared slot");

}  // namespace

// ============================================================================
// DynamicMessage
// ============================================================================

// A message whose layout is described by a DynamicTypeInfo. After the
// fixed part (virtual table, metadata, the type record, the cached size)
// come the has-bits, the oneof cases, the extension set, the fields and the
// oneof slots at the record's offsets.
class DynamicMessage final : public Message {
 public:
  // Constructs the fields in `info`'s layout in zero-filled memory. The
  // prototype (the object at `info->prototype_memory`) binds its map fields
  // to prototypes from the factory, whose mutex the caller holds.
  DynamicMessage(const DynamicTypeInfo* info, Arena* arena);
  ~DynamicMessage() override;

  // Instances are allocated with the computed size, not sizeof: free them
  // without a size.
  static void operator delete(void* memory) { ::operator delete(memory); }

  // Back to the default state in place: containers and sub-messages keep
  // their memory for reuse, as generated classes do.
  void Clear() override;
  size_t ByteSizeLong() const override { return WireFormat::ByteSize(*this); }
  const ClassData* GetClassData() const override {
    return type_info_->class_data.get();
  }
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream* stream) const override {
    return WireFormat::_InternalSerialize(*this, target, stream);
  }

  // Points every singular message field outside a real oneof at the
  // prototype of its type. Only for the prototype; the factory's mutex is
  // held.
  void CrossLinkPrototypes();

  bool is_prototype() const {
    return type_info_->prototype_memory == static_cast<const void*>(this);
  }

  static uint32_t CachedSizeOffset() {
    return static_cast<uint32_t>(offsetof(DynamicMessage, cached_size_));
  }

  // The required-field check over the layout.
  bool IsInitializedImpl() const;

  // Makes an instance of `prototype`'s type in `memory` (the class data's
  // message creator).
  static MessageLite* NewInstance(const void* prototype, void* memory,
                                  Arena* arena);

 private:
  void* FieldPtr(uint32_t offset) {
    return reinterpret_cast<char*>(this) + offset;
  }
  const void* FieldPtr(uint32_t offset) const {
    return reinterpret_cast<const char*>(this) + offset;
  }
  uint32_t OneofCase(int index) const {
    return *static_cast<const uint32_t*>(
        FieldPtr(type_info_->oneof_case_offset + index * sizeof(uint32_t)));
  }
  bool HasBit(uint32_t index) const {
    const uint32_t* words =
        static_cast<const uint32_t*>(FieldPtr(type_info_->has_bits_offset));
    return (words[index / 32] & (1u << (index % 32))) != 0;
  }
  // Back to the default; `p` is the field's storage.
  void ClearField(const FieldDescriptor* field, void* p);
  uint32_t OffsetOf(const FieldDescriptor* field) const {
    return type_info_->offsets[field->index()];
  }
  void ConstructField(const FieldDescriptor* field, Arena* arena);
  void DestroyField(const FieldDescriptor* field);

  const DynamicTypeInfo* const type_info_;
  CachedSize cached_size_;
};

MessageLite* DynamicMessage::NewInstance(const void* prototype, void* memory,
                                         Arena* arena) {
  const DynamicTypeInfo* info =
      static_cast<const DynamicMessage*>(static_cast<const MessageLite*>(
                                             prototype))
          ->type_info_;
  std::memset(memory, 0, static_cast<size_t>(info->size));
  return ::new (memory) DynamicMessage(info, arena);
}

DynamicMessage::DynamicMessage(const DynamicTypeInfo* info, Arena* arena)
    : Message(arena), type_info_(info) {
  const Descriptor* type = info->type;
  for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
    *static_cast<uint32_t*>(
        FieldPtr(info->oneof_case_offset + i * sizeof(uint32_t))) = 0;
  }
  if (info->extensions_offset != -1) {
    ::new (FieldPtr(info->extensions_offset)) ExtensionSet(arena);
  }
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (!InRealOneof(field)) ConstructField(field, arena);
  }
}

void DynamicMessage::ConstructField(const FieldDescriptor* field,
                                    Arena* arena) {
  void* p = FieldPtr(OffsetOf(field));
  if (field->is_map()) {
    DynamicTypeInfo* info = const_cast<DynamicTypeInfo*>(type_info_);
    DynamicMapPrototypes& prototypes = info->map_prototypes[field->index()];
    if (is_prototype()) {
      // The prototype is built with the factory's mutex held: ask without
      // taking it again. Instances reuse what the prototype found.
      DynamicMessageFactory* factory = info->factory;
      prototypes.entry = factory->GetPrototypeNoLock(field->message_type());
      const FieldDescriptor* value = field->message_type()->map_value();
      if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        prototypes.value = factory->GetPrototypeNoLock(value->message_type());
      }
    }
    ::new (p) DynamicMapField(field, prototypes, arena);
    return;
  }
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
#define KESTRIUM_CONSTRUCT_REPEATED(CPPTYPE, TYPE) \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:         \
    ::new (p) RepeatedField<TYPE>(arena);          \
    return;
      KESTRIUM_CONSTRUCT_REPEATED(INT32, int32_t)
      KESTRIUM_CONSTRUCT_REPEATED(INT64, int64_t)
      KESTRIUM_CONSTRUCT_REPEATED(UINT32, uint32_t)
      KESTRIUM_CONSTRUCT_REPEATED(UINT64, uint64_t)
      KESTRIUM_CONSTRUCT_REPEATED(DOUBLE, double)
      KESTRIUM_CONSTRUCT_REPEATED(FLOAT, float)
      KESTRIUM_CONSTRUCT_REPEATED(BOOL, bool)
      KESTRIUM_CONSTRUCT_REPEATED(ENUM, int)
#undef KESTRIUM_CONSTRUCT_REPEATED
      case FieldDescriptor::CPPTYPE_STRING:
        ::new (p) RepeatedPtrField<std::string>(arena);
        return;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        ::new (p) RepeatedPtrField<Message>(arena);
        return;
    }
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      ::new (p) int32_t(field->default_value_int32());
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      ::new (p) int64_t(field->default_value_int64());
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      ::new (p) uint32_t(field->default_value_uint32());
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      ::new (p) uint64_t(field->default_value_uint64());
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      ::new (p) double(field->default_value_double());
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      ::new (p) float(field->default_value_float());
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      ::new (p) bool(field->default_value_bool());
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      ::new (p) int(field->default_value_enum()->number());
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      // The shared empty string; reflection serves a declared default
      // while the field is unset.
      static_cast<ArenaStringPtr*>(::new (p) ArenaStringPtr())->InitDefault();
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      ::new (p) Message*(nullptr);
      return;
  }
}

DynamicMessage::~DynamicMessage() {
  // Messages on an arena own nothing outside it.
  if (GetArena() != nullptr) return;
  _internal_metadata_.Delete<UnknownFieldSet>();
  const DynamicTypeInfo* info = type_info_;
  if (info->extensions_offset != -1) {
    static_cast<ExtensionSet*>(FieldPtr(info->extensions_offset))
        ->~ExtensionSet();
  }
  const Descriptor* type = info->type;
  for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
    const OneofDescriptor* oneof = type->oneof_decl(i);
    const uint32_t number = *static_cast<uint32_t*>(
        FieldPtr(info->oneof_case_offset + i * sizeof(uint32_t)));
    if (number == 0) continue;
    const FieldDescriptor* field =
        type->FindFieldByNumber(static_cast<int>(number));
    if (field == nullptr || field->containing_oneof() != oneof) continue;
    void* slot = FieldPtr(OffsetOf(field));
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      static_cast<ArenaStringPtr*>(slot)->Destroy();
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      delete *static_cast<Message**>(slot);
    }
  }
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (!InRealOneof(field)) DestroyField(field);
  }
}

void DynamicMessage::DestroyField(const FieldDescriptor* field) {
  void* p = FieldPtr(OffsetOf(field));
  if (field->is_map()) {
    static_cast<DynamicMapField*>(p)->~DynamicMapField();
    return;
  }
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
#define KESTRIUM_DESTROY_REPEATED(CPPTYPE, TYPE)             \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                   \
    static_cast<RepeatedField<TYPE>*>(p)->~RepeatedField();  \
    return;
      KESTRIUM_DESTROY_REPEATED(INT32, int32_t)
      KESTRIUM_DESTROY_REPEATED(INT64, int64_t)
      KESTRIUM_DESTROY_REPEATED(UINT32, uint32_t)
      KESTRIUM_DESTROY_REPEATED(UINT64, uint64_t)
      KESTRIUM_DESTROY_REPEATED(DOUBLE, double)
      KESTRIUM_DESTROY_REPEATED(FLOAT, float)
      KESTRIUM_DESTROY_REPEATED(BOOL, bool)
      KESTRIUM_DESTROY_REPEATED(ENUM, int)
#undef KESTRIUM_DESTROY_REPEATED
      case FieldDescriptor::CPPTYPE_STRING:
        static_cast<RepeatedPtrField<std::string>*>(p)->~RepeatedPtrField();
        return;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        static_cast<RepeatedPtrField<Message>*>(p)->~RepeatedPtrField();
        return;
    }
  }
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    static_cast<ArenaStringPtr*>(p)->Destroy();
  } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // The prototype's slots borrow other prototypes, which the factory
    // frees itself.
    if (!is_prototype()) delete *static_cast<Message**>(p);
  }
}

void DynamicMessage::Clear() {
  const DynamicTypeInfo* info = type_info_;
  const Descriptor* type = info->type;
  // Fields with presence whose bit is clear hold their defaults already
  // (or, for sub-messages, a cleared object kept for reuse).
  for (const DynamicTypeInfo::ClearStep& step : info->clear_steps) {
    if (step.presence_bit != ReflectionSchema::kNoHasbit &&
        !HasBit(step.presence_bit)) {
      continue;
    }
    ClearField(step.field, FieldPtr(step.offset));
  }
  for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
    if (OneofCase(i) != 0) {
      info->reflection->ClearOneof(this, type->oneof_decl(i));
    }
  }
  if (info->has_bit_words > 0) {
    std::memset(FieldPtr(info->has_bits_offset), 0,
                info->has_bit_words * sizeof(uint32_t));
  }
  if (info->extensions_offset != -1) {
    static_cast<ExtensionSet*>(FieldPtr(info->extensions_offset))->Clear();
  }
  _internal_metadata_.Clear<UnknownFieldSet>();
}

void DynamicMessage::ClearField(const FieldDescriptor* field, void* p) {
  if (field->is_map()) {
    static_cast<DynamicMapField*>(p)->Clear();
    return;
  }
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
#define KESTRIUM_CLEAR_REPEATED(CPPTYPE, TYPE)       \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:           \
    static_cast<RepeatedField<TYPE>*>(p)->Clear();   \
    return;
      KESTRIUM_CLEAR_REPEATED(INT32, int32_t)
      KESTRIUM_CLEAR_REPEATED(INT64, int64_t)
      KESTRIUM_CLEAR_REPEATED(UINT32, uint32_t)
      KESTRIUM_CLEAR_REPEATED(UINT64, uint64_t)
      KESTRIUM_CLEAR_REPEATED(DOUBLE, double)
      KESTRIUM_CLEAR_REPEATED(FLOAT, float)
      KESTRIUM_CLEAR_REPEATED(BOOL, bool)
      KESTRIUM_CLEAR_REPEATED(ENUM, int)
#undef KESTRIUM_CLEAR_REPEATED
      case FieldDescriptor::CPPTYPE_STRING:
        static_cast<RepeatedPtrField<std::string>*>(p)->Clear();
        return;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        static_cast<RepeatedPtrField<Message>*>(p)->Clear();
        return;
    }
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      *static_cast<int32_t*>(p) = field->default_value_int32();
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      *static_cast<int64_t*>(p) = field->default_value_int64();
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      *static_cast<uint32_t*>(p) = field->default_value_uint32();
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      *static_cast<uint64_t*>(p) = field->default_value_uint64();
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      *static_cast<double*>(p) = field->default_value_double();
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      *static_cast<float*>(p) = field->default_value_float();
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      *static_cast<bool*>(p) = field->default_value_bool();
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      *static_cast<int*>(p) = field->default_value_enum()->number();
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      ArenaStringPtr* str = static_cast<ArenaStringPtr*>(p);
      if (field->default_value_string().empty()) {
        str->ClearToEmpty();
      } else {
        // Back to the shared empty string, so that reflection serves the
        // declared default again.
        if (GetArena() == nullptr) str->Destroy();
        str->InitDefault();
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = *static_cast<Message**>(p);
      if (sub != nullptr) sub->Clear();
      return;
    }
  }
}

bool DynamicMessage::IsInitializedImpl() const {
  const DynamicTypeInfo* info = type_info_;
  if (info->check_through_reflection) {
    return ReflectionOps::IsInitialized(*this);
  }
  for (uint32_t index : info->required_has_bits) {
    if (!HasBit(index)) return false;
  }
  for (const FieldDescriptor* field : info->fields_to_check) {
    const void* p = FieldPtr(OffsetOf(field));
    if (field->is_repeated()) {
      const auto& elements = *static_cast<const RepeatedPtrField<Message>*>(p);
      for (int i = 0; i < elements.size(); ++i) {
        if (!elements.Get(i).IsInitialized()) return false;
      }
      continue;
    }
    const OneofDescriptor* oneof = field->real_containing_oneof();
    const bool present =
        oneof != nullptr
            ? OneofCase(oneof->index()) == static_cast<uint32_t>(field->number())
            : HasBit(info->has_bit_indices[field->index()]);
    const Message* sub = *static_cast<const Message* const*>(p);
    if (present && sub != nullptr && !sub->IsInitialized()) return false;
  }
  if (info->extensions_offset != -1 &&
      !static_cast<const ExtensionSet*>(FieldPtr(info->extensions_offset))
           ->IsInitialized(this)) {
    return false;
  }
  return true;
}

void DynamicMessage::CrossLinkPrototypes() {
  KESTRIUM_CHECK(is_prototype());
  const Descriptor* type = type_info_->type;
  DynamicMessageFactory* factory = type_info_->factory;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->is_repeated() ||
        field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE ||
        InRealOneof(field)) {
      continue;
    }
    *static_cast<const Message**>(FieldPtr(OffsetOf(field))) =
        factory->GetPrototypeNoLock(field->message_type());
  }
}

namespace {

bool DynamicIsInitialized(const MessageLite& msg) {
  return static_cast<const DynamicMessage&>(msg).IsInitializedImpl();
}

// Whether messages of `type` can lack something the required-field check
// looks for: a required field or an extension (which may be a message with
// required fields), in the type or in any type it reaches.
bool MayBeUninitialized(const Descriptor* type,
                        std::vector<const Descriptor*>* visited) {
  if (std::find(visited->begin(), visited->end(), type) != visited->end()) {
    return false;
  }
  visited->push_back(type);
  if (type->extension_range_count() > 0) return true;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->is_required()) return true;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
        MayBeUninitialized(field->message_type(), visited)) {
      return true;
    }
  }
  return false;
}

// Fills the lists the required-field check walks; false when the type is
// always initialized.
bool PlanInitializationCheck(DynamicTypeInfo* info) {
  const Descriptor* type = info->type;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->is_required()) {
      info->required_has_bits.push_back(info->has_bit_indices[i]);
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    std::vector<const Descriptor*> visited;
    if (!MayBeUninitialized(field->message_type(), &visited)) continue;
    if (field->is_map()) {
      info->check_through_reflection = true;
    } else {
      info->fields_to_check.push_back(field);
    }
  }
  return info->check_through_reflection || !info->required_has_bits.empty() ||
         !info->fields_to_check.empty() || info->extensions_offset != -1;
}

void DynamicMerge(MessageLite& to, const MessageLite& from) {
  ReflectionOps::Merge(static_cast<const Message&>(from),
                       static_cast<Message*>(&to));
}

// Computes the layout of `info->type` into `info`.
void ComputeLayout(DynamicTypeInfo* info) {
  const Descriptor* type = info->type;
  const int field_count = type->field_count();
  const int oneof_count = type->real_oneof_decl_count();
  size_t offset = sizeof(DynamicMessage);

  info->has_bit_indices.assign(field_count, ReflectionSchema::kNoHasbit);
  uint32_t has_bits = 0;
  for (int i = 0; i < field_count; ++i) {
    if (GetsHasbit(type->field(i))) info->has_bit_indices[i] = has_bits++;
  }
  info->has_bit_words = (has_bits + 31) / 32;
  if (has_bits > 0) {
    info->has_bits_offset = static_cast<int>(offset);
    offset += AlignTo((has_bits + 31) / 32 * sizeof(uint32_t), kAreaAlign);
  }
  if (oneof_count > 0) {
    info->oneof_case_offset = static_cast<int>(offset);
    offset += AlignTo(oneof_count * sizeof(uint32_t), kAreaAlign);
  }
  if (type->extension_range_count() > 0) {
    offset = AlignTo(offset, alignof(ExtensionSet));
    info->extensions_offset = static_cast<int>(offset);
    offset += AlignTo(sizeof(ExtensionSet), kAreaAlign);
  }

  info->offsets.assign(field_count + oneof_count, 0);
  for (int i = 0; i < field_count; ++i) {
    const FieldDescriptor* field = type->field(i);
    if (InRealOneof(field)) continue;
    size_t size, align;
    StorageOf(field, &size, &align);
    offset = AlignTo(offset, align);
    info->offsets[i] = static_cast<uint32_t>(offset);
    offset += size;
  }
  for (int i = 0; i < oneof_count; ++i) {
    const OneofDescriptor* oneof = type->oneof_decl(i);
    offset = AlignTo(offset, kAreaAlign);
    info->offsets[field_count + i] = static_cast<uint32_t>(offset);
    for (int j = 0; j < oneof->field_count(); ++j) {
      info->offsets[oneof->field(j)->index()] = static_cast<uint32_t>(offset);
    }
    offset += kOneofSlotSize;
  }
  info->size = static_cast<int>(offset);
  info->map_prototypes.resize(field_count);

  for (int i = 0; i < field_count; ++i) {
    const FieldDescriptor* field = type->field(i);
    if (InRealOneof(field)) continue;
    const bool presence = !field->is_repeated() && field->has_presence();
    info->clear_steps.push_back(
        {field, info->offsets[i],
         presence ? info->has_bit_indices[i] : ReflectionSchema::kNoHasbit});
  }
}

}  // namespace

}  // namespace internal

// ============================================================================
// DynamicMessageFactory
// ============================================================================

DynamicMessageFactory::DynamicMessageFactory() : pool_(nullptr) {}

DynamicMessageFactory::DynamicMessageFactory(const DescriptorPool* pool)
    : pool_(pool) {}

DynamicMessageFactory::~DynamicMessageFactory() {
  absl::MutexLock lock(&mutex_);
  // Every prototype first (their sub-message slots only borrow other
  // prototypes), then the records the prototypes pointed into.
  for (auto& entry : types_) {
    internal::DynamicTypeInfo* info = entry.second.get();
    if (info->prototype != nullptr) {
      info->prototype->~DynamicMessage();
    }
    ::operator delete(info->prototype_memory);
    info->prototype_memory = nullptr;
  }
  types_.clear();
}

const Message* DynamicMessageFactory::GetPrototype(const Descriptor* type) {
  KESTRIUM_CHECK(type != nullptr);
  absl::MutexLock lock(&mutex_);
  return GetPrototypeNoLock(type);
}

const Message* DynamicMessageFactory::GetPrototypeNoLock(
    const Descriptor* type) {
  mutex_.AssertHeld();
  if (delegate_to_generated_factory_ &&
      type->file()->pool() == DescriptorPool::generated_pool()) {
    const Message* generated = MessageFactory::TryGetGeneratedPrototype(type);
    if (generated != nullptr) return generated;
  }

  std::unique_ptr<internal::DynamicTypeInfo>& slot = types_[type];
  if (slot != nullptr) {
    // Built, or being built further up this call chain (a type that
    // contains itself): its construction has begun, so the object already
    // has its class.
    return slot->prototype;
  }
  // Recorded before anything else, so that a type reaching itself through
  // its fields finds this record instead of recursing forever.
  slot = std::make_unique<internal::DynamicTypeInfo>();
  internal::DynamicTypeInfo* info = slot.get();
  info->type = type;
  info->pool = pool_ != nullptr ? pool_ : type->file()->pool();
  info->factory = this;
  internal::ComputeLayout(info);

  void* memory = ::operator new(static_cast<size_t>(info->size));
  std::memset(memory, 0, static_cast<size_t>(info->size));
  info->prototype_memory = memory;
  // The class data names the prototype by address; the object's base is at
  // its start.
  info->class_data = std::make_unique<internal::ClassDataFull>(
      internal::ClassData(
          reinterpret_cast<const MessageLite*>(memory), /*tc_table=*/nullptr,
          /*on_demand_register_arena_dtor=*/nullptr,
          internal::PlanInitializationCheck(info)
              ? &internal::DynamicIsInitialized
              : nullptr,
          &internal::DynamicMerge,
          internal::MessageCreator(&internal::DynamicMessage::NewInstance,
                                   static_cast<uint32_t>(info->size),
                                   internal::kAreaAlign),
          internal::DynamicMessage::CachedSizeOffset(), /*is_lite=*/false,
          /*is_dynamic=*/true),
      &Message::kDescriptorMethods, /*descriptor_table=*/nullptr);

  // Construction may come back here for the types of map entries and
  // values, which may lead back to this type: they find the prototype
  // through `info`, its construction already begun.
  info->prototype = reinterpret_cast<const internal::DynamicMessage*>(memory);
  internal::DynamicMessage* prototype =
      ::new (memory) internal::DynamicMessage(info, nullptr);

  internal::ReflectionSchema schema = {};
  schema.default_instance = prototype;
  schema.offsets = info->offsets.data();
  schema.has_bit_indices = info->has_bit_indices.data();
  schema.has_bits_offset = info->has_bits_offset;
  schema.extensions_offset = info->extensions_offset;
  schema.oneof_case_offset = info->oneof_case_offset;
  schema.object_size = info->size;
  schema.weak_field_map_offset = -1;
  schema.inlined_string_indices = nullptr;
  schema.inlined_string_donated_offset = -1;
  schema.split_offset = -1;
  schema.sizeof_split = -1;
  info->reflection =
      std::make_unique<Reflection>(type, schema, info->pool, this);
  internal::InstallMetadata(*info->class_data, type, info->reflection.get());

  prototype->CrossLinkPrototypes();
  return prototype;
}

}  // namespace kestrium
}  // namespace orvane
