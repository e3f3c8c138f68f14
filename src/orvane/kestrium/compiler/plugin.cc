/*
 * Runs a code generator on one request and collects its output in one response, either in memory
 * or between standard input and standard output. `PluginMain` parses the request and passes it to
 * `RunGeneratorOnRequest`, which builds the request's files in a local pool, looks up the files to
 * generate there and calls `GenerateAll`. The generator writes through a
 * `GeneratorResponseContext`, whose streams fill strings inside the response directly. Failures
 * take two routes: a request that cannot be run gives false and an error string, while a
 * generator's own error travels in the response and the result is true.
 */
#include "orvane/kestrium/compiler/plugin.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// Keeps the address of `parsed_files`, so a temporary vector would dangle as soon as the
// constructing statement ends.
GeneratorResponseContext::GeneratorResponseContext(
    const Version& compiler_version, CodeGeneratorResponse* response,
    const std::vector<const FileDescriptor*>& parsed_files)
    : compiler_version_(compiler_version),
      response_(response),
      parsed_files_(&parsed_files) {}

GeneratorResponseContext::~GeneratorResponseContext() = default;

// Does not look for an earlier chunk of the same name: opening "a.out" twice gives two entries, in
// the order of the calls.
CodeGeneratorResponse_File* GeneratorResponseContext::AddChunk(
    const std::string& filename) {
  // Elements of a repeated message field stay where they are while the
  // field grows, so a stream may keep writing into its chunk's content
  // while later chunks are added.
  CodeGeneratorResponse_File* chunk = response_->add_file();
  chunk->set_name(filename);
  return chunk;
}

io::ZeroCopyOutputStream* GeneratorResponseContext::Open(
    const std::string& filename) {
  // The caller owns the stream. The insertion point stays unset, which is what tells a whole file
  // from an insertion.
  return new io::StringOutputStream(AddChunk(filename)->mutable_content());
}

io::ZeroCopyOutputStream* GeneratorResponseContext::OpenForInsert(
    const std::string& filename, const std::string& insertion_point) {
  CodeGeneratorResponse_File* chunk = AddChunk(filename);
  chunk->set_insertion_point(insertion_point);
  return new io::StringOutputStream(chunk->mutable_content());
}

io::ZeroCopyOutputStream*
GeneratorResponseContext::OpenForInsertWithGeneratedCodeInfo(
    const std::string& filename, const std::string& insertion_point,
    const GeneratedCodeInfo& info) {
  CodeGeneratorResponse_File* chunk = AddChunk(filename);
  chunk->set_insertion_point(insertion_point);
  *chunk->mutable_generated_code_info() = info;
  return new io::StringOutputStream(chunk->mutable_content());
}

void GeneratorResponseContext::ListParsedFiles(
    std::vector<const FileDescriptor*>* output) {
  *output = *parsed_files_;
}

void GeneratorResponseContext::GetCompilerVersion(Version* version) const {
  version->CopyFrom(compiler_version_);
}

bool RunGeneratorOnRequest(const CodeGeneratorRequest& request,
                           const CodeGenerator& generator,
                           CodeGeneratorResponse* response,
                           std::string* error) {
  // The defaults go into the pool before the first `BuildFile`, so that the files are built with
  // them in place.
  absl::StatusOr<FeatureSetDefaults> defaults =
      generator.BuildFeatureSetDefaults();
  if (!defaults.ok()) {
    *error = absl::StrCat("error generating feature defaults: ",
                          defaults.status().message());
    return false;
  }
  DescriptorPool pool;
  const absl::Status set = pool.SetFeatureSetDefaults(*defaults);
  if (!set.ok()) {
    *error = absl::StrCat("error generating feature defaults: ", set.message());
    return false;
  }
  // A file must come after the files it imports: with a.kest left out, b.kest, which imports it,
  // fails here and ends the run.
  for (const FileDescriptorKest& file : request.kest_file()) {
    // Problems of the file go to the pool's default reporting (the log).
    if (pool.BuildFile(file) == nullptr) {
      *error =
          absl::StrCat("kestc sent a file that does not build: ", file.name());
      return false;
    }
  }

  // Follows the order of `file_to_generate`, which may differ from the build order: files built as
  // a.kest, b.kest can be generated as b.kest, a.kest.
  std::vector<const FileDescriptor*> files;
  files.reserve(request.file_to_generate_size());
  for (const std::string& name : request.file_to_generate()) {
    const FileDescriptor* file = pool.FindFileByName(name);
    if (file == nullptr) {
      *error = absl::StrCat(
          "kestc asked plugin to generate a file but did not provide a "
          "descriptor for the file: ",
          name);
      return false;
    }
    files.push_back(file);
  }

  GeneratorResponseContext context(request.compiler_version(), response, files);
  std::string generator_error;
  const bool succeeded = generator.GenerateAll(files, request.parameter(),
                                               &context, &generator_error);
  // Set whatever the generator returned, so a response that carries an error still states features
  // and editions.
  response->set_supported_features(generator.GetSupportedFeatures());
  response->set_minimum_edition(
      static_cast<int32_t>(generator.MinimumEdition()));
  response->set_maximum_edition(
      static_cast<int32_t>(generator.MaximumEdition()));
  // From here the error text alone decides: false with no text gets a stock message, and true with
  // a text still counts as an error. With neither, `error` stays unset and `has_error()` is false.
  if (!succeeded && generator_error.empty()) {
    generator_error =
        "Code generator returned false but provided no error description.";
  }
  if (!generator_error.empty()) response->set_error(generator_error);
  return true;
}

int PluginMain(int argc, char* argv[], const CodeGenerator* generator) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // Checked before standard input is read, so a stray argument is reported even when no request
  // arrives.
  if (argc > 1) {
    std::cerr << program << ": Unknown option: " << argv[1] << std::endl;
    return 1;
  }

  CodeGeneratorRequest request;
  if (!request.ParseFromFileDescriptor(STDIN_FILENO)) {
    std::cerr << program << ": kestc sent unparseable request to plugin."
              << std::endl;
    return 1;
  }

  CodeGeneratorResponse response;
  std::string error;
  if (!RunGeneratorOnRequest(request, *generator, &response, &error)) {
    if (!error.empty()) std::cerr << program << ": " << error << std::endl;
    return 1;
  }

  // Nothing goes to standard output before this point, so the earlier failures leave it empty.
  if (!response.SerializeToFileDescriptor(STDOUT_FILENO)) {
    std::cerr << program << ": Error writing to stdout." << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
