// Fuzzing of the text format parser and printer.
//
// The first input byte selects parser options (unknown fields, field
// numbers, relaxed whitespace, case-insensitive names, unknown enums,
// singular overwrites, a low recursion limit); the rest is text parsed into
// `FullAll`, the hand-written message with every field kind, a oneof,
// extensions, a closed enum and required fields, and into `MapAll`, the one
// with seven kinds of map. Whatever parses must print, in every printer
// mode, to text that parses back to a message printing the same way; debug
// strings of it must not crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/map_field_test_util.h"
#include "orvane/kestrium/message_test_util.h"
#include "orvane/kestrium/text_format.h"

// The full test messages live in the test sources.
#include "src/orvane/kestrium/map_field_test_util.cc"
#include "src/orvane/kestrium/message_test_util.cc"

namespace {

using ::kestrium_full_test::FullAll;
using ::kestrium_map_test::MapAll;
using ::orvane::kestrium::Message;
using ::orvane::kestrium::TextFormat;

class NullCollector : public ::orvane::kestrium::io::ErrorCollector {
 public:
  void RecordError(int, int, absl::string_view) override {}
  void RecordWarning(int, int, absl::string_view) override {}
};

std::string PrintOrDie(const Message& msg, const TextFormat::Printer& printer) {
  std::string out;
  if (!printer.PrintToString(msg, &out)) std::abort();
  return out;
}

// Parses `text` into a `T`; what parses must print and read back alike.
template <typename T>
void RoundTrip(absl::string_view text, TextFormat::Parser& parser,
               NullCollector* collector) {
  T msg;
  if (!parser.ParseFromString(text, &msg)) return;
  for (int mode = 0; mode < 4; ++mode) {
    TextFormat::Printer printer;
    printer.SetSingleLineMode(mode & 1);
    printer.SetUseUtf8StringEscaping(mode & 2);
    const std::string printed = PrintOrDie(msg, printer);
    TextFormat::Parser reader;
    reader.set_error_collector(collector);
    reader.set_allow_partial_message(true);
    T back;
    if (!reader.ParseFromString(printed, &back)) std::abort();
    if (PrintOrDie(back, printer) != printed) std::abort();
  }
  (void)msg.DebugString();
  (void)msg.ShortDebugString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrium_full_test::InitFullTestMessages();
  kestrium_map_test::InitMapTestMessages();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const absl::string_view text(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  NullCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  parser.set_allow_partial_message(true);
  parser.set_allow_unknown_field(flags & 1);
  parser.set_allow_field_number(flags & 2);
  parser.set_allow_relaxed_whitespace(flags & 4);
  parser.set_allow_case_insensitive_field(flags & 8);
  parser.set_allow_unknown_enum(flags & 16);
  parser.set_allow_singular_overwrites(flags & 32);
  if (flags & 64) parser.set_recursion_limit(5);
  TextFormat::ParseInfoTree tree;
  if (flags & 128) parser.set_parse_info_tree(&tree);

  RoundTrip<FullAll>(text, parser, &collector);
  RoundTrip<MapAll>(text, parser, &collector);
  return 0;
}
