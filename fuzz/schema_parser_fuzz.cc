// Fuzzing of the schema parser.
//
// The first input byte selects the parser options and the chunk size in
// which the stream lends the rest; the remaining bytes are the schema text.
// Besides "no crash, no hang, no out-of-bounds read, no unbounded
// allocation", the target checks what the parser promises about its output:
// every source location has a span of three or four numbers with the end
// not before the start, a successful parse reported no error, and the
// filled descriptor serializes and parses back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"

namespace {

using ::orvane::kestrium::FileDescriptorKest;
using ::orvane::kestrium::SourceCodeInfo_Location;
using ::orvane::kestrium::compiler::Parser;
using ::orvane::kestrium::compiler::SourceLocationTable;
using ::orvane::kestrium::io::ArrayInputStream;
using ::orvane::kestrium::io::ErrorCollector;
using ::orvane::kestrium::io::Tokenizer;

class CountingErrorCollector : public ErrorCollector {
 public:
  void RecordError(int, int, absl::string_view message) override {
    if (message.empty()) std::abort();
    ++errors;
  }
  void RecordWarning(int, int, absl::string_view message) override {
    if (message.empty()) std::abort();
  }
  size_t errors = 0;
};

void CheckLocation(const SourceCodeInfo_Location& location) {
  const int n = location.span_size();
  if (n != 3 && n != 4) std::abort();
  const int start_line = location.span(0);
  const int end_line = n == 4 ? location.span(2) : start_line;
  if (start_line < 0 || location.span(1) < 0) std::abort();
  if (end_line < start_line) std::abort();
  if (end_line == start_line && location.span(n - 1) < location.span(1)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The missing-syntax warning goes to the process log; keep it quiet.
  static ::orvane::kestrium::ScopedLogCapture* const quiet =
      new ::orvane::kestrium::ScopedLogCapture;
  quiet->Clear();

  const uint8_t mode = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int text_size = static_cast<int>(size - 1);
  const int block_size = (mode >> 4) == 0 ? -1 : (mode >> 4);

  CountingErrorCollector errors;
  ArrayInputStream input(text, text_size, block_size);
  Tokenizer tokenizer(&input, &errors);

  Parser parser;
  SourceLocationTable table;
  parser.SetErrorCollector(&errors);
  if (mode & 1) parser.SetSourceLocationTable(&table);
  parser.SetRequireSyntaxStatement((mode & 2) != 0);
  parser.SetStopAfterSyntaxStatement((mode & 4) != 0);
  const bool keep_source_code_info = (mode & 8) == 0;
  parser.SetKeepSourceCodeInfo(keep_source_code_info);

  FileDescriptorKest file;
  file.set_name("fuzz.kest");
  const bool ok = parser.Parse(&tokenizer, &file);
  if (ok && errors.errors != 0) std::abort();
  if (!ok && errors.errors == 0) std::abort();
  if (!keep_source_code_info && file.has_source_code_info()) std::abort();

  for (const SourceCodeInfo_Location& location :
       file.source_code_info().location()) {
    CheckLocation(location);
  }

  // Whatever was filled is a well-formed message.
  std::string bytes;
  if (!file.SerializePartialToString(&bytes)) std::abort();
  FileDescriptorKest copy;
  if (!copy.ParsePartialFromString(bytes)) std::abort();
  return 0;
}
