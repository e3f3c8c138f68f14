// Whole-message operations over reflection.

#include "orvane/kestrium/reflection_ops.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/map_field.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

// Never hands back null: a message without reflection ends the process in the fatal log, so the
// callers below use the result unchecked. The descriptor may be null as well, and the text then
// says "unknown" instead of the type name.
const Reflection* GetReflectionOrDie(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  if (reflection == nullptr) {
    const Descriptor* descriptor = message.GetDescriptor();
    KESTRIUM_LOG(FATAL) << "Message does not support reflection (type "
                        << (descriptor == nullptr ? std::string("unknown")
                                                  : descriptor->full_name())
                        << ").";
  }
  return reflection;
}

// Whether the values of map field `field` are messages.
bool HasMessageValues(const FieldDescriptor* field) {
  // `field` must be a map field, since its message type is taken to be an entry type with a value
  // field. A `map<string, int32>` gives false. Callers skip such maps because scalar values hold
  // neither required nor unknown fields.
  return field->message_type()->map_value()->cpp_type() ==
         FieldDescriptor::CPPTYPE_MESSAGE;
}

}  // namespace

// Replaces the contents of `to` by clearing it and then merging into the empty message. The
// identity test has to come first: with one object on both sides, `Clear` would destroy the source
// and `Merge` would fail its own check.
void ReflectionOps::Copy(const Message& from, Message* to) {
  if (&from == to) return;
  Clear(to);
  Merge(from, to);
}

// Adds what is set in `from` to `to`. Singular scalars and strings are overwritten, repeated
// elements appended and singular submessages merged recursively. With ids [1, 2] in `to` and [3]
// in `from`, the result is [1, 2, 3].
void ReflectionOps::Merge(const Message& from, Message* to) {
  KESTRIUM_CHECK(&from != to) << "&from != to";
  const Descriptor* descriptor = from.GetDescriptor();
  // Types are compared by descriptor pointer, not by name. Sharing one descriptor is what lets the
  // field pointers listed from `from` be used with `to_reflection`, even when the two messages are
  // of different classes and have separate reflection objects.
  KESTRIUM_CHECK(to->GetDescriptor() == descriptor)
      << "Tried to merge messages of different types "
      << "(merge " << descriptor->full_name() << " to "
      << to->GetDescriptor()->full_name() << ")";
  const Reflection* from_reflection = GetReflectionOrDie(from);
  const Reflection* to_reflection = GetReflectionOrDie(*to);
  std::vector<const FieldDescriptor*> fields;
  // Only fields that are set get listed, so a field unset in `from` leaves its value in `to`
  // alone.
  from_reflection->ListFields(from, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->is_map()) {
      // Maps of one entry class merge map to map; others (a dynamic and a
      // generated class) entry by entry below.
      const MapFieldBase* from_map = from_reflection->GetMapData(from, field);
      MapFieldBase* to_map = to_reflection->MutableMapData(to, field);
      // There is no else branch: when the prototypes differ, control runs on into the repeated
      // case, where a map field counts as a repeated message field and each entry is added as a
      // message.
      if (from_map->GetPrototype() == to_map->GetPrototype()) {
        to_map->MergeFrom(*from_map);
        continue;
      }
    }
    if (field->is_repeated()) {
      const int count = from_reflection->FieldSize(from, field);
      for (int i = 0; i < count; ++i) {
        switch (field->cpp_type()) {
// One case per C++ type, pairing a getter with its adder: (INT32, Int32) becomes `case
// CPPTYPE_INT32`, which passes `GetRepeatedInt32` of element i to `AddInt32`.
#define KESTRIUM_MERGE_REPEATED(CPPTYPE, NAME)                              \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                                  \
    to_reflection->Add##NAME(to, field,                                     \
                             from_reflection->GetRepeated##NAME(from, field, \
                                                                i));         \
    break;
          KESTRIUM_MERGE_REPEATED(INT32, Int32)
          KESTRIUM_MERGE_REPEATED(INT64, Int64)
          KESTRIUM_MERGE_REPEATED(UINT32, UInt32)
          KESTRIUM_MERGE_REPEATED(UINT64, UInt64)
          KESTRIUM_MERGE_REPEATED(FLOAT, Float)
          KESTRIUM_MERGE_REPEATED(DOUBLE, Double)
          KESTRIUM_MERGE_REPEATED(BOOL, Bool)
          KESTRIUM_MERGE_REPEATED(ENUM, EnumValue)
          KESTRIUM_MERGE_REPEATED(STRING, String)
#undef KESTRIUM_MERGE_REPEATED
          case FieldDescriptor::CPPTYPE_MESSAGE:
            // Each source element gets a new element at the end of `to`. It is not merged into the
            // element that already has the same index.
            to_reflection->AddMessage(to, field)->MergeFrom(
                from_reflection->GetRepeatedMessage(from, field, i));
            break;
        }
      }
      continue;
    }
    switch (field->cpp_type()) {
// The setters overwrite: 5 in `to` and 9 in `from` gives 9.
#define KESTRIUM_MERGE_SINGULAR(CPPTYPE, NAME)                       \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                           \
    to_reflection->Set##NAME(to, field,                              \
                             from_reflection->Get##NAME(from, field)); \
    break;
      KESTRIUM_MERGE_SINGULAR(INT32, Int32)
      KESTRIUM_MERGE_SINGULAR(INT64, Int64)
      KESTRIUM_MERGE_SINGULAR(UINT32, UInt32)
      KESTRIUM_MERGE_SINGULAR(UINT64, UInt64)
      KESTRIUM_MERGE_SINGULAR(FLOAT, Float)
      KESTRIUM_MERGE_SINGULAR(DOUBLE, Double)
      KESTRIUM_MERGE_SINGULAR(BOOL, Bool)
      KESTRIUM_MERGE_SINGULAR(ENUM, EnumValue)
      KESTRIUM_MERGE_SINGULAR(STRING, String)
#undef KESTRIUM_MERGE_SINGULAR
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Merges into the submessage `to` already has instead of replacing it, so subfields set
        // only in `to` survive.
        to_reflection->MutableMessage(to, field)->MergeFrom(
            from_reflection->GetMessage(from, field));
        break;
    }
  }
  // Unknown fields have no descriptor and are not in the list above, so they need a step of their
  // own.
  to_reflection->MutableUnknownFields(to)->MergeFrom(
      from_reflection->GetUnknownFields(from));
}

// The set fields are collected into a vector before the first one is cleared, so clearing does not
// disturb the walk.
void ReflectionOps::Clear(Message* message) {
  const Reflection* reflection = GetReflectionOrDie(*message);
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    reflection->ClearField(message, field);
  }
  reflection->MutableUnknownFields(message)->Clear();
}

// The flags are independent: `check_fields` covers this message's own required fields,
// `check_descendants` the submessages, and with both false the answer is true. The first gap found
// ends the search.
bool ReflectionOps::IsInitialized(const Message& message, bool check_fields,
                                  bool check_descendants) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = GetReflectionOrDie(message);
  if (check_fields) {
    // Walks the descriptor rather than `ListFields`, which would leave out exactly the missing
    // fields looked for here.
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_required() && !reflection->HasField(message, field)) {
        return false;
      }
    }
  }
  if (!check_descendants) return true;
  // Here the set fields suffice: an absent submessage is not checked, even if its type has
  // required fields.
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) {
      if (!HasMessageValues(field)) continue;
      // The values of the current map (rebuilt when its repeated view was
      // modified), as serialization will see them.
      for (ConstMapIterator it = reflection->ConstMapBegin(&message, field),
                            end = reflection->ConstMapEnd(&message, field);
           it != end; ++it) {
        if (!it.GetValueRef().GetMessageValue().IsInitialized()) return false;
      }
      continue;
    }
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(message, field);
      for (int i = 0; i < size; ++i) {
        if (!reflection->GetRepeatedMessage(message, field, i)
                 .IsInitialized()) {
          return false;
        }
      }
    } else if (!reflection->GetMessage(message, field).IsInitialized()) {
      return false;
    }
  }
  return true;
}

// Clears this message's own unknown fields, then has each submessage that is present do the same
// for itself, which carries the call down the whole tree.
void ReflectionOps::DiscardUnknownFields(Message* message) {
  const Reflection* reflection = GetReflectionOrDie(*message);
  reflection->MutableUnknownFields(message)->Clear();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) {
      // The map is made current and marked modified, so that the repeated
      // view, entries' unknown fields included, is rebuilt from it.
      MapIterator it = reflection->MapBegin(message, field);
      // Tested only after `MapBegin`, unlike in the other methods, because maps with scalar values
      // need the rebuilt view too. Moving the test up would leave their entries' unknown fields in
      // place.
      if (!HasMessageValues(field)) continue;
      for (const MapIterator end = reflection->MapEnd(message, field);
           it != end; ++it) {
        it.MutableValueRef()->MutableMessageValue()->DiscardUnknownFields();
      }
      continue;
    }
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(*message, field);
      for (int i = 0; i < size; ++i) {
        reflection->MutableRepeatedMessage(message, field, i)
            ->DiscardUnknownFields();
      }
    } else {
      // The field was listed as set, so the mutable access does not bring a new submessage into
      // being.
      reflection->MutableMessage(message, field)->DiscardUnknownFields();
    }
  }
}

// Appends the path of each missing required field to `errors`, which is not emptied first.
// `prefix` is the path so far, ending in a dot unless empty. If element 2 of `items` lacks `id`,
// the recursive call gets "items[2]." and adds "items[2].id".
void ReflectionOps::FindInitializationErrors(
    const Message& message, absl::string_view prefix,
    std::vector<std::string>* errors) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = GetReflectionOrDie(message);
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_required() && !reflection->HasField(message, field)) {
      errors->push_back(absl::StrCat(prefix, field->name()));
    }
  }
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Extensions appear by full name in parentheses, as in "(pkg.ext).id", which keeps them apart
    // from a regular field of the same short name.
    const std::string name = field->is_extension()
                                 ? absl::StrCat("(", field->full_name(), ")")
                                 : field->name();
    if (field->is_map()) {
      if (!HasMessageValues(field)) continue;
      // The values of the current map, as IsInitialized checks them; the
      // entries are numbered in the map's order.
      const std::string& value_name =
          field->message_type()->map_value()->name();
      // This is a position in the iteration, not the key. With a value field named `value`, a gap
      // in the first entry reads "items[0].value.id".
      int i = 0;
      for (ConstMapIterator it = reflection->ConstMapBegin(&message, field),
                            end = reflection->ConstMapEnd(&message, field);
           it != end; ++it, ++i) {
        FindInitializationErrors(
            it.GetValueRef().GetMessageValue(),
            absl::StrCat(prefix, name, "[", i, "].", value_name, "."), errors);
      }
      continue;
    }
    if (field->is_repeated()) {
      const int size = reflection->FieldSize(message, field);
      for (int i = 0; i < size; ++i) {
        // Recurses into this function itself, not a method of the submessage, so each nested
        // message visited must support reflection too. The joined prefix is a temporary that lives
        // until the call returns, long enough for the `string_view` parameter.
        FindInitializationErrors(
            reflection->GetRepeatedMessage(message, field, i),
            absl::StrCat(prefix, name, "[", i, "]."), errors);
      }
    } else {
      FindInitializationErrors(reflection->GetMessage(message, field),
                               absl::StrCat(prefix, name, "."), errors);
    }
  }
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
