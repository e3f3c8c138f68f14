// Fuzzing of the plug-in side: arbitrary bytes are parsed as a
// CodeGeneratorRequest and run through RunGeneratorOnRequest with a
// generator that strips source-retention options from every file to
// generate (through the request's own pool, so custom options of the
// request's schemas are re-read as dynamic messages) and writes files and
// insertions. A run either fails with an error text or answers with a
// response that serializes and parses back; a stripped copy keeps the file's
// name and never gains source locations.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/plugin.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/compiler/retention.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/logging.h"

namespace {

using ::orvane::kestrium::FileDescriptor;
using ::orvane::kestrium::FileDescriptorKest;
using ::orvane::kestrium::ScopedLogCapture;
using ::orvane::kestrium::compiler::CodeGenerator;
using ::orvane::kestrium::compiler::CodeGeneratorRequest;
using ::orvane::kestrium::compiler::CodeGeneratorResponse;
using ::orvane::kestrium::compiler::GeneratorContext;
using ::orvane::kestrium::compiler::RunGeneratorOnRequest;
using ::orvane::kestrium::compiler::StripSourceRetentionOptions;
using ::orvane::kestrium::io::ZeroCopyOutputStream;

void Check(bool condition) {
  if (!condition) std::abort();
}

void Write(ZeroCopyOutputStream* raw, const std::string& text) {
  std::unique_ptr<ZeroCopyOutputStream> out(raw);
  void* data;
  int size;
  if (!text.empty() && out->Next(&data, &size)) {
    const int n = std::min(size, static_cast<int>(text.size()));
    std::memcpy(data, text.data(), n);
    out->BackUp(size - n);
  }
}

class StrippingGenerator : public CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    const FileDescriptorKest stripped =
        StripSourceRetentionOptions(*file, true);
    Check(stripped.name() == file->name());
    FileDescriptorKest with_info;
    file->CopySourceCodeInfoTo(&with_info);
    Check(stripped.source_code_info().location_size() <=
          with_info.source_code_info().location_size());
    Write(context->Open(file->name() + ".out"), stripped.SerializeAsString());
    Write(context->OpenForInsert(file->name() + ".out", parameter), parameter);
    if (parameter == "fail") return false;
    return true;
  }
  uint64_t GetSupportedFeatures() const override { return 3; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CodeGeneratorRequest request;
  if (!request.ParsePartialFromArray(data, static_cast<int>(size))) return 0;
  ScopedLogCapture quiet;  // the pool logs the problems of bad files
  StrippingGenerator generator;
  CodeGeneratorResponse response;
  std::string error;
  if (!RunGeneratorOnRequest(request, generator, &response, &error)) {
    Check(!error.empty());
    Check(response.file_size() == 0);
    return 0;
  }
  Check(error.empty());
  Check(response.supported_features() == 3);
  CodeGeneratorResponse again;
  Check(again.ParseFromString(response.SerializeAsString()));
  Check(again.file_size() == response.file_size());
  return 0;
}
