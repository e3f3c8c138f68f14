// The parse loops and fallbacks of the table-driven parser that need full
// messages: unknown fields in an `UnknownFieldSet`, fields parsed through
// reflection.

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/extension_set.h"
#include "orvane/kestrium/generated_message_tctable_decl.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/wire_format.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

constexpr uint32_t kWireEndGroupType = 4;

UnknownFieldSet* MutableUnknown(MessageLite* msg) {
  return static_cast<Message*>(msg)->MutableUnknownFields();
}

void FullWriteVarint(MessageLite& msg, int number, int value) {
  MutableUnknown(&msg)->AddVarint(
      number, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void FullWriteLengthDelimited(MessageLite& msg, int number,
                              absl::string_view value) {
  MutableUnknown(&msg)->AddLengthDelimited(number, value);
}

constexpr UnknownFieldOps kFullUnknownFieldOps = {&FullWriteVarint,
                                                  &FullWriteLengthDelimited};

ExtensionSet& ExtensionsOf(MessageLite* msg, const TcParseTableBase* table) {
  return *reinterpret_cast<ExtensionSet*>(reinterpret_cast<char*>(msg) +
                                          table->extension_offset);
}

const Message* ExtendeeOf(const TcParseTableBase* table) {
  return static_cast<const Message*>(table->class_data->prototype);
}

}  // namespace

const char* TcParser::GenericFallback(MessageLite* msg, const char* ptr,
                                      ParseContext* ctx, TcFieldData data,
                                      const TcParseTableBase* table,
                                      uint32_t hasbits) {
  if (ptr == nullptr) {
    return reinterpret_cast<const char*>(&kFullUnknownFieldOps);
  }
  SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & 7) == kWireEndGroupType) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  if (table->extension_offset != 0) {
    // The extension set stores the extensions it finds and keeps every
    // other field with the unknown fields.
    return ExtensionsOf(msg, table).ParseField(
        tag, ptr, ExtendeeOf(table), &msg->_internal_metadata_, ctx);
  }
  return UnknownFieldParse(tag, MutableUnknown(msg), ptr, ctx);
}

const char* TcParser::MessageSetWireFormatParseLoop(
    MessageLite* msg, const char* ptr, ParseContext* ctx, TcFieldData,
    const TcParseTableBase* table, uint32_t hasbits) {
  SyncHasbits(msg, hasbits, table);
  ExtensionSet& extensions = ExtensionsOf(msg, table);
  const Message* extendee = ExtendeeOf(table);
  InternalMetadata* metadata = &msg->_internal_metadata_;
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == WireFormatLite::kMessageSetItemStartTag) {
      if (!ctx->EnterGroup()) return nullptr;
      ptr = extensions.ParseMessageSetItem(ptr, extendee, metadata, ctx);
      ctx->ExitGroup();
      // The item must end with its own end tag (12).
      if (ptr == nullptr ||
          !ctx->ConsumeEndGroup(WireFormatLite::kMessageSetItemStartTag)) {
        return nullptr;
      }
      continue;
    }
    if (tag == 0 || (tag & 7) == kWireEndGroupType) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = extensions.ParseField(tag, ptr, extendee, metadata, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

const char* TcParser::ReflectionParseLoop(MessageLite* msg, const char* ptr,
                                          ParseContext* ctx, TcFieldData,
                                          const TcParseTableBase* table,
                                          uint32_t hasbits) {
  SyncHasbits(msg, hasbits, table);
  return WireFormat::_InternalParse(static_cast<Message*>(msg), ptr, ctx);
}

const char* TcParser::ReflectionFallback(MessageLite* msg, const char* ptr,
                                         ParseContext* ctx, TcFieldData data,
                                         const TcParseTableBase* table,
                                         uint32_t hasbits) {
  if (ptr == nullptr) {
    return reinterpret_cast<const char*>(&kFullUnknownFieldOps);
  }
  SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & 7) == kWireEndGroupType) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  return WireFormat::_InternalParseField(static_cast<Message*>(msg), tag, ptr,
                                         ctx);
}

namespace {

constexpr TcParseTable<0, 0, 0, 0, 2> kReflectionParseTable = {
    {
        0,  // no has-bits
        0,  // no extensions: reflection finds them
        0,  // no fields
        0,  // fast index mask: one fast entry
        offsetof(decltype(kReflectionParseTable), field_lookup_table),
        0xFFFFFFFFu,  // skip map: no fields
        offsetof(decltype(kReflectionParseTable), field_entries),
        0,  // field entries
        0,  // aux entries
        offsetof(decltype(kReflectionParseTable), aux_entries),
        nullptr,  // not the table of one type
        nullptr,  // post-loop handler
        &TcParser::ReflectionFallback,
    },
    // The one fast entry parses the whole message.
    {{&TcParser::ReflectionParseLoop, {}}},
    {65535, 65535},
    {},
    {},
    {0},
};

}  // namespace

const TcParseTableBase* WireFormat::ReflectionParseTable() {
  return &kReflectionParseTable.header;
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
