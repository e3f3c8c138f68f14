// Fuzzing of what a plug-in answers: arbitrary bytes are parsed as a
// CodeGeneratorResponse and applied to an output context that already
// holds files with insertion points and annotation files (binary, text and
// broken), as the driver applies a plug-in's answer. Nothing may crash, and
// a failed context must leave the files it already held in place.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/text_format.h"

namespace {

using ::orvane::kestrium::GeneratedCodeInfo;
using ::orvane::kestrium::TextFormat;
using ::orvane::kestrium::compiler::CodeGeneratorResponse;
using ::orvane::kestrium::compiler::CommandLineInterface;

void Put(CommandLineInterface::GeneratorContextImpl* context,
         const std::string& name, const std::string& content) {
  std::unique_ptr<orvane::kestrium::io::ZeroCopyOutputStream> stream(
      context->Open(name));
  void* data;
  int size;
  size_t written = 0;
  while (written < content.size() && stream->Next(&data, &size)) {
    size_t n = std::min(static_cast<size_t>(size), content.size() - written);
    memcpy(data, content.data() + written, n);
    written += n;
    stream->BackUp(size - static_cast<int>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::orvane::kestrium::ScopedLogCapture capture;
  CodeGeneratorResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;

  CommandLineInterface cli;
  CommandLineInterface::GeneratorContextImpl context({});
  GeneratedCodeInfo info;
  auto* annotation = info.add_annotation();
  annotation->set_begin(4);
  annotation->set_end(9);
  annotation->set_source_file("a.kest");
  const std::string header =
      "int a;\n  // @@kestc_insertion_point(p)\n"
      "x /* @@kestc_insertion_point(q) */ y\n";
  Put(&context, "a.h", header);
  Put(&context, "a.h.meta", info.SerializeAsString());
  std::string text_info;
  TextFormat::PrintToString(info, &text_info);
  Put(&context, "b.h", header);
  Put(&context, "b.h.ks.meta", text_info);
  Put(&context, "c.h", header);
  Put(&context, "c.h.ks.meta", "\xff broken");

  std::string error;
  cli.GenerateCodeFromResponse(response, &context, "kestc-gen-fuzz", &error);
  if (context.files().count("c.h.ks.meta") != 1 ||
      context.files().at("c.h.ks.meta") != "\xff broken") {
    std::abort();
  }
  return 0;
}
