// The parse loops and fallbacks of the table-driven parser that need full
// messages: unknown fields in an `UnknownFieldSet`, fields parsed through
// reflection.

#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace internal {

namespace {

[[noreturn]] void NotBuiltYet(const char* name) {
  KESTRIUM_LOG(FATAL) << name
                      << " is not available: the reflection wire format is "
                         "being built";
  std::abort();
}

}  // namespace

const char* TcParser::MessageSetWireFormatParseLoop(MessageLite*, const char*,
                                                    ParseContext*, TcFieldData,
                                                    const TcParseTableBase*,
                                                    uint32_t) {
  NotBuiltYet("MessageSetWireFormatParseLoop");
}

const char* TcParser::ReflectionParseLoop(MessageLite*, const char*,
                                          ParseContext*, TcFieldData,
                                          const TcParseTableBase*, uint32_t) {
  NotBuiltYet("ReflectionParseLoop");
}

const char* TcParser::GenericFallback(MessageLite*, const char*, ParseContext*,
                                      TcFieldData, const TcParseTableBase*,
                                      uint32_t) {
  NotBuiltYet("GenericFallback");
}

const char* TcParser::ReflectionFallback(MessageLite*, const char*,
                                         ParseContext*, TcFieldData,
                                         const TcParseTableBase*, uint32_t) {
  NotBuiltYet("ReflectionFallback");
}

}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
