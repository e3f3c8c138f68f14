// Pieces shared by the hand-written full message classes of the tests
// (message_test_util, map_field_test_util, wire_format_test_util): schema
// text to a file description, and the class-data functions of classes that
// merge and check initialization through reflection. Free of the test
// framework, so that benchmarks and fuzz targets can use those classes too.

#ifndef ORVANE_KESTRIUM_FULL_MESSAGE_TEST_UTIL_H_
#define ORVANE_KESTRIUM_FULL_MESSAGE_TEST_UTIL_H_

#include <new>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/reflection_ops.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/stubs/port.h"

#include "orvane/kestrium/port_def.inc"

namespace orvane {
namespace kestrium {
namespace test {

// Schema text to a file description; stops on errors (the schemas of the
// test classes are fixed, so an error is a bug there).
inline FileDescriptorKest ParseSchemaOrDie(absl::string_view name,
                                           absl::string_view text) {
  class ErrorsToLog : public io::ErrorCollector {
   public:
    void RecordError(int line, int column,
                     absl::string_view message) override {
      KESTRIUM_LOG(FATAL) << line << ":" << column << ": " << message;
    }
  };
  FileDescriptorKest file;
  file.set_name(std::string(name));
  io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  ErrorsToLog errors;
  io::Tokenizer tokenizer(&input, &errors);
  compiler::Parser parser;
  parser.SetErrorCollector(&errors);
  KESTRIUM_CHECK(parser.Parse(&tokenizer, &file)) << name;
  return file;
}

// Class-data merge and initialization functions that go through reflection.
inline void MergeThroughReflection(MessageLite& to, const MessageLite& from) {
  internal::ReflectionOps::Merge(static_cast<const Message&>(from),
                                 static_cast<Message*>(&to));
}
inline bool IsInitializedThroughReflection(const MessageLite& msg) {
  return internal::ReflectionOps::IsInitialized(
      static_cast<const Message&>(msg));
}

// A class-data creator for `T` whose destructor must run on an arena too
// (inlined strings, map fields and owned sub-objects).
template <typename T>
MessageLite* NewOwnedOnArena(const void*, void* memory, Arena* arena) {
  T* message = ::new (memory) T(arena);
  if (arena != nullptr) arena->OwnDestructor(message);
  return message;
}

// The class data of a full class `T` without a parse table (it parses
// through a run-time table) that merges and checks initialization through
// reflection.
template <typename T>
constexpr internal::ClassData ReflectionClassData(
    const MessageLite* prototype) {
  return internal::ClassData(
      prototype, nullptr, nullptr, &IsInitializedThroughReflection,
      &MergeThroughReflection,
      internal::MessageCreator(&NewOwnedOnArena<T>, sizeof(T), alignof(T)),
      KESTRIUM_FIELD_OFFSET(T, _impl_._cached_size_), /*is_lite=*/false);
}

}  // namespace test
}  // namespace kestrium
}  // namespace orvane

#include "orvane/kestrium/port_undef.inc"

#endif  // ORVANE_KESTRIUM_FULL_MESSAGE_TEST_UTIL_H_
