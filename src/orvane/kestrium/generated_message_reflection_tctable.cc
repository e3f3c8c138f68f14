// Parse tables built at run time for full types without a generated table:
// the description of the table builder (generated_message_tctable_gen.h)
// laid out in memory with the offsets of the type's ReflectionSchema.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/container/node_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_tctable_gen.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {

namespace {

using internal::FieldAux;
using internal::TailCallTableInfo;
using internal::TcFieldData;
using internal::TcParseTableBase;
namespace fl = internal::field_layout;

// The validation data of closed enums whose values are not contiguous, one
// array per enum type, shared by every run-time table that validates the
// enum. Entries are counted: the last table to let go of an enum frees its
// data, so an entry never outlives the descriptor pool its key belongs to
// (a table lives no longer than its Reflection, which lives no longer than
// its pool) and a later enum at the same address never finds stale data.
//
// Lookups take the cache's own lock shared; a miss builds the data without
// the lock, then inserts under the exclusive lock, looking again first so
// that the data another thread stored in the meantime wins.
class EnumDataCache {
 public:
  static EnumDataCache& Get() {
    static EnumDataCache* cache = new EnumDataCache;
    return *cache;
  }

  const uint32_t* Acquire(const EnumDescriptor* type) {
    {
      absl::ReaderMutexLock lock(&mutex_);
      auto it = entries_.find(type);
      if (it != entries_.end()) {
        it->second.refs.fetch_add(1, std::memory_order_relaxed);
        return it->second.data.data();
      }
    }
    std::vector<int32_t> values;
    values.reserve(static_cast<size_t>(type->value_count()));
    for (int i = 0; i < type->value_count(); ++i) {
      values.push_back(type->value(i)->number());
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<uint32_t> data = internal::GenerateEnumData(values);

    absl::MutexLock lock(&mutex_);
    Entry& entry = entries_[type];
    if (entry.data.empty()) entry.data = std::move(data);
    entry.refs.fetch_add(1, std::memory_order_relaxed);
    return entry.data.data();
  }

  void Release(const EnumDescriptor* type) {
    absl::MutexLock lock(&mutex_);
    auto it = entries_.find(type);
    if (it == entries_.end()) return;
    if (it->second.refs.fetch_sub(1, std::memory_order_relaxed) == 1) {
      entries_.erase(it);
    }
  }

 private:
  struct Entry {
    std::vector<uint32_t> data;
    // Changed under the shared lock by concurrent lookups.
    std::atomic<size_t> refs{0};
  };

  absl::Mutex mutex_;
  absl::node_hash_map<const EnumDescriptor*, Entry> entries_
      ABSL_GUARDED_BY(mutex_);
};

size_t RoundUp(size_t n, size_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

bool IsValidatedEnumCard(uint16_t card) {
  const uint16_t kind = card & fl::kFkMask;
  return (kind == fl::kFkVarint || kind == fl::kFkPackedVarint) &&
         (card & fl::kTvMask) == fl::kTvEnum;
}

bool FitsU16(int offset) { return offset >= 0 && offset <= 0xFFFF; }

// The fields of `descriptor` by ascending number.
std::vector<const FieldDescriptor*> FieldsByNumber(
    const Descriptor* descriptor) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<size_t>(descriptor->field_count()));
  for (int i = 0; i < descriptor->field_count(); ++i) {
    fields.push_back(descriptor->field(i));
  }
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  return fields;
}

}  // namespace

// ============================================================================
// Message

const internal::TcParseTableBase* Message::GetTcParseTableImpl(
    const MessageLite& msg) {
  const Reflection* reflection =
      static_cast<const Message&>(msg).GetReflection();
  KESTRIUM_CHECK(reflection != nullptr)
      << msg.GetTypeName()
      << " has neither a parse table nor a reflection to build one from";
  absl::call_once(reflection->tcparse_table_once_, [reflection] {
    reflection->tcparse_table_ = reflection->CreateTcParseTable();
  });
  return reflection->tcparse_table_;
}

// ============================================================================
// Reflection

Reflection::~Reflection() {
  if (tcparse_table_ != nullptr) DeleteTcParseTable(tcparse_table_);
}

void Reflection::DeleteTcParseTable(const TcParseTableBase* table) const {
  // The enum data the table's aux entries point at: fields whose card
  // validates with enum data (entries are in field-number order).
  const std::vector<const FieldDescriptor*> fields =
      FieldsByNumber(descriptor_);
  const TcParseTableBase::FieldEntry* entries = table->field_entries_begin();
  for (size_t i = 0; i < table->num_field_entries && i < fields.size(); ++i) {
    if (IsValidatedEnumCard(entries[i].type_card)) {
      EnumDataCache::Get().Release(fields[i]->enum_type());
    }
  }
  ::operator delete(const_cast<TcParseTableBase*>(table));
}

const TcParseTableBase* Reflection::CreateTcParseTable() const {
  // One record per field, from the schema, by number.
  std::vector<TailCallTableInfo::FieldOptions> fields;
  fields.reserve(static_cast<size_t>(descriptor_->field_count()));
  for (const FieldDescriptor* field : FieldsByNumber(descriptor_)) {
    const uint32_t hasbit = schema_.HasBitIndex(field);
    // Only singular strings are inlined or micro strings.
    const bool inlined = !field->is_repeated() && schema_.IsFieldInlined(field);
    int32_t inlined_index = -1;
    if (inlined) {
      inlined_index =
          schema_.inlined_string_indices != nullptr
              ? static_cast<int32_t>(
                    schema_.inlined_string_indices[field->index()])
              : 0;
    }
    TailCallTableInfo::FieldOptions options;
    options.field = field;
    options.hasbit_idx = hasbit == internal::ReflectionSchema::kNoHasbit
                             ? -1
                             : static_cast<int32_t>(hasbit);
    options.presence_weight = 1.0f;
    options.lazy_opt = 0;
    options.string_inlined = inlined;
    options.implicit_weak = false;
    options.direct_table = false;
    options.split = schema_.IsSplit(field);
    options.inlined_string_index = inlined_index;
    options.micro_string =
        !field->is_repeated() && schema_.IsMicroString(field);
    fields.push_back(options);
  }
  const TailCallTableInfo::MessageOptions message_options = {
      /*lite_runtime=*/false, /*for_codegen=*/false};
  TailCallTableInfo table_info(descriptor_, message_options, fields);

  // A type whose counts, indices or header offsets do not fit a table's 16
  // bits parses every field through the fallback: the table then describes
  // no field at all.
  const bool header_fits =
      (!schema_.HasHasbits() || FitsU16(schema_.has_bits_offset)) &&
      (!schema_.HasExtensionSet() || FitsU16(schema_.extensions_offset));
  if (table_info.exceeds_table_limits || !header_fits) {
    table_info = TailCallTableInfo(descriptor_, message_options, {});
  }

  const size_t fast_entries_count = table_info.fast_entries.size();
  KESTRIUM_CHECK(static_cast<int>(fast_entries_count) ==
                 1 << table_info.table_size_log2)
      << "static_cast<int>(fast_entries_count) == 1 << "
         "table_info.table_size_log2";
  const size_t num_entries = table_info.field_entries.size();
  const size_t num_aux = table_info.aux_entries.size();

  const size_t lookup_offset =
      sizeof(TcParseTableBase) +
      fast_entries_count * sizeof(TcParseTableBase::FastFieldEntry);
  const size_t lookup_words = table_info.lookup.size16();
  const size_t entries_offset =
      RoundUp(lookup_offset + lookup_words * sizeof(uint16_t),
              alignof(TcParseTableBase::FieldEntry));
  // Aux entries hold pointers and 64-bit values: they are aligned as such.
  // Without any, the name data follows the field entries directly.
  const size_t entries_end =
      entries_offset + num_entries * sizeof(TcParseTableBase::FieldEntry);
  const size_t aux_offset =
      num_aux == 0 ? entries_end : RoundUp(entries_end, alignof(FieldAux));
  const size_t byte_size = aux_offset + num_aux * sizeof(FieldAux) +
                           table_info.field_name_data.size();

  void* memory = ::operator new(byte_size);
  std::memset(memory, 0, byte_size);

  const auto header_offset = [](bool present, int offset) -> uint16_t {
    return present && FitsU16(offset) ? static_cast<uint16_t>(offset) : 0;
  };
  const uint32_t max_field_number =
      table_info.field_entries.empty()
          ? 0
          : static_cast<uint32_t>(
                table_info.field_entries.back().field->number());
  TcParseTableBase* res = ::new (memory) TcParseTableBase(
      header_offset(schema_.HasHasbits(), schema_.has_bits_offset),
      header_offset(schema_.HasExtensionSet(), schema_.extensions_offset),
      max_field_number,
      static_cast<uint8_t>((fast_entries_count - 1) << 3),
      static_cast<uint16_t>(lookup_offset), table_info.lookup.skipmap32,
      static_cast<uint32_t>(entries_offset),
      static_cast<uint16_t>(num_entries), static_cast<uint16_t>(num_aux),
      static_cast<uint32_t>(aux_offset),
      schema_.default_instance->GetClassData(),
      /*post_loop_handler=*/nullptr,
      internal::TcParseFunctionAddress(table_info.fallback));

  PopulateTcParseFastEntries(
      table_info, const_cast<TcParseTableBase::FastFieldEntry*>(
                      res->fast_entry(0)));

  uint16_t* lookup = const_cast<uint16_t*>(res->field_lookup_begin());
  for (const auto& block : table_info.lookup.blocks) {
    *lookup++ = static_cast<uint16_t>(block.first_fnum & 0xFFFF);
    *lookup++ = static_cast<uint16_t>(block.first_fnum >> 16);
    *lookup++ = static_cast<uint16_t>(block.entries.size());
    for (const auto& group : block.entries) {
      *lookup++ = group.skipmap;
      *lookup++ = group.field_entry_index;
    }
  }
  *lookup++ = 0xFFFF;
  *lookup++ = 0xFFFF;

  PopulateTcParseEntries(table_info,
                         const_cast<TcParseTableBase::FieldEntry*>(
                             res->field_entries_begin()));
  PopulateTcParseFieldAux(table_info, const_cast<FieldAux*>(res->field_aux(0u)));

  char* names = const_cast<char*>(res->name_data());
  if (!table_info.field_name_data.empty()) {
    std::memcpy(names, table_info.field_name_data.data(),
                table_info.field_name_data.size());
  }
  KESTRIUM_CHECK(res->name_data() + table_info.field_name_data.size() -
                     reinterpret_cast<char*>(res) ==
                 static_cast<ptrdiff_t>(byte_size))
      << "res->name_data() + table_info.field_name_data.size() - "
         "reinterpret_cast<char*>(res) == byte_size"
      << "message = " << descriptor_->full_name();
  return res;
}

void Reflection::PopulateTcParseFastEntries(
    const TailCallTableInfo& table_info,
    TcParseTableBase::FastFieldEntry* fast_entries) const {
  using Kind = TailCallTableInfo::FastFieldInfo::Kind;
  for (const auto& slot : table_info.fast_entries) {
    TcParseTableBase::FastFieldEntry entry(&internal::TcParser::MiniParse,
                                           TcFieldData());
    if (slot.kind == Kind::kField) {
      const uint32_t offset = schema_.GetFieldOffset(slot.field.field);
      internal::TailCallParseFunc func =
          internal::TcParseFunctionAddress(slot.field.func);
      // Fast entries keep offsets in 16 bits; a field further out is
      // still found through its field entry.
      if (func != nullptr && internal::FastEntryOffsetFits(offset)) {
        entry = TcParseTableBase::FastFieldEntry(
            func, TcFieldData(slot.field.coded_tag, slot.field.hasbit_idx,
                              slot.field.aux_idx,
                              static_cast<uint16_t>(offset)));
      }
    } else if (slot.kind == Kind::kNonField) {
      internal::TailCallParseFunc func =
          internal::TcParseFunctionAddress(slot.nonfield.func);
      if (func != nullptr) {
        entry = TcParseTableBase::FastFieldEntry(
            func, TcFieldData::NonField(slot.nonfield.coded_tag,
                                        slot.nonfield.nonfield_info));
      }
    }
    *fast_entries++ = entry;
  }
}

void Reflection::PopulateTcParseEntries(
    const TailCallTableInfo& table_info,
    TcParseTableBase::FieldEntry* entries) const {
  // Inlined strings read and write their donation bits; a layout without
  // them leaves such fields to the fallback.
  const bool has_donation_bits =
      schema_.inlined_string_donated_offset != -1 &&
      schema_.inlined_string_indices != nullptr;
  for (const auto& info : table_info.field_entries) {
    const FieldDescriptor* field = info.field;
    TcParseTableBase::FieldEntry& entry = *entries++;
    entry.offset = schema_.GetFieldOffset(field);
    if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      entry.has_idx = static_cast<int32_t>(schema_.GetOneofCaseOffset(oneof));
    } else if (schema_.HasHasbits()) {
      entry.has_idx = info.hasbit_idx < 0
                          ? -1
                          : info.hasbit_idx + 8 * schema_.has_bits_offset;
    } else {
      entry.has_idx = 0;
    }
    entry.aux_idx = info.aux_idx;
    entry.type_card = info.type_card;
    if ((info.type_card & fl::kFkMask) == fl::kFkString) {
      const uint16_t rep = info.type_card & fl::kRepMask;
      if (rep == fl::kRepIString && !has_donation_bits) {
        entry.type_card = 0;
      } else if (rep == fl::kRepCord) {
        // Reflection keeps cord-typed strings as plain strings: the table
        // reads them into that storage.
        entry.type_card = static_cast<uint16_t>(
            (info.type_card & ~fl::kRepMask) |
            (field->is_repeated() ? fl::kRepSString : fl::kRepAString));
      }
    }
  }
}

void Reflection::PopulateTcParseFieldAux(const TailCallTableInfo& table_info,
                                         FieldAux* field_aux) const {
  for (const auto& aux : table_info.aux_entries) {
    // Every byte of the entry is written, whatever the member.
    FieldAux& out = *field_aux++;
    out.raw_ = 0;
    switch (aux.kind) {
      case TailCallTableInfo::kAuxNothing:
        break;
      case TailCallTableInfo::kAuxDonatedOffset:
        out.offset = schema_.inlined_string_donated_offset == -1
                         ? 0
                         : static_cast<uint32_t>(
                               schema_.inlined_string_donated_offset);
        break;
      case TailCallTableInfo::kAuxSplitOffset:
        out.offset = static_cast<uint32_t>(schema_.split_offset);
        break;
      case TailCallTableInfo::kAuxSplitSize:
        out.offset = static_cast<uint32_t>(schema_.sizeof_split);
        break;
      case TailCallTableInfo::kAuxDefaultInstance: {
        const Message* prototype =
            message_factory_->GetPrototype(aux.field->message_type());
        KESTRIUM_CHECK(prototype != nullptr)
            << aux.field->full_name() << ": no prototype for "
            << aux.field->message_type()->full_name();
        out.message_default_p = static_cast<const MessageLite*>(prototype);
        break;
      }
      case TailCallTableInfo::kAuxEnumRange:
        out.enum_range.first = aux.enum_first;
        out.enum_range.last = aux.enum_last;
        break;
      case TailCallTableInfo::kAuxEnumData:
        out.enum_data = EnumDataCache::Get().Acquire(aux.field->enum_type());
        break;
      case TailCallTableInfo::kAuxNumber:
        out.number = aux.number;
        break;
      case TailCallTableInfo::kAuxMapInfo:
        // All zero: the parser treats the map as unsupported and hands its
        // entries to the fallback.
        break;
      case TailCallTableInfo::kAuxTable:
      case TailCallTableInfo::kAuxWeakDefault:
      case TailCallTableInfo::kAuxVerifyFn:
      case TailCallTableInfo::kAuxSelfVerifyFn:
        KESTRIUM_LOG(FATAL) << "Not supported";
        break;
    }
  }
}

}  // namespace kestrium
}  // namespace orvane
