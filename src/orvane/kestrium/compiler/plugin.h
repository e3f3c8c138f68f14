// The plug-in side of the compiler's plug-in protocol.
//
// A plug-in is a program that the compiler runs to generate code: the
// compiler writes one serialized `CodeGeneratorRequest` (compiler/
// plugin.kest) to the plug-in's standard input, and the plug-in answers
// with one serialized `CodeGeneratorResponse` on its standard output. With
// `PluginMain`, any `CodeGenerator` becomes such a program:
//
//   int main(int argc, char* argv[]) {
//     MyGenerator generator;
//     return orvane::kestrium::compiler::PluginMain(argc, argv, &generator);
//   }
//
// Installed on PATH as "kestc-gen-NAME", it runs for `kestc --NAME_out=DIR`.
//
// `RunGeneratorOnRequest` is the same work without the process around it:
// the compiler runs its built-in back ends through it, so that they see
// exactly what a plug-in sees.

#ifndef ORVANE_KESTRIUM_COMPILER_PLUGIN_H_
#define ORVANE_KESTRIUM_COMPILER_PLUGIN_H_

#include <string>
#include <vector>

#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class FileDescriptor;

namespace io {
class ZeroCopyOutputStream;
}

namespace compiler {

// The main function of a plug-in program around `generator` (not owned):
// reads the request from standard input, runs the generator and writes the
// response to standard output. Returns the exit status: 0 when a response
// was written (it may carry the generator's `error`), 1 with a line on
// standard error when the program got an argument ("PROGRAM: Unknown
// option: ARG"), the request does not parse ("PROGRAM: kestc sent
// unparseable request to plugin."), `RunGeneratorOnRequest` fails
// ("PROGRAM: " and its error) or the response cannot be written ("PROGRAM:
// Error writing to stdout.").
KESTRIUM_EXPORT int PluginMain(int argc, char* argv[],
                               const CodeGenerator* generator);

// Runs `generator` on `request` and fills `response` (which should start
// empty) with the output chunks, the generator's supported features and its
// edition range. The files of `request.kest_file` are built, in order, into
// a fresh pool with the generator's feature defaults; `file_to_generate`
// then names the files to generate.
//
// Problems of the generation itself (the generator's error, or "Code
// generator returned false but provided no error description.") go to
// `response->error` and the result is true. The result is false, with
// `*error` set, when the request cannot be run: the feature defaults do not
// compile ("error generating feature defaults: " + the reason), a file does
// not build (its problems are also logged), or a file to generate has no
// descriptor in the request.
KESTRIUM_EXPORT bool RunGeneratorOnRequest(const CodeGeneratorRequest& request,
                                           const CodeGenerator& generator,
                                           CodeGeneratorResponse* response,
                                           std::string* error);

// A `GeneratorContext` that writes into a response: each stream it opens
// appends a `CodeGeneratorResponse.File` and writes into its `content`.
// Appending is not supported (`OpenForAppend` returns null). The response
// and the parsed files must outlive the context and every stream it hands
// out; streams may be destroyed in any order. Not thread-safe.
class KESTRIUM_EXPORT GeneratorResponseContext : public GeneratorContext {
 public:
  // `compiler_version` is copied; `response` and `parsed_files` are not
  // owned.
  GeneratorResponseContext(
      const Version& compiler_version, CodeGeneratorResponse* response,
      const std::vector<const FileDescriptor*>& parsed_files);
  ~GeneratorResponseContext() override;

  // A chunk that is the file `filename`.
  io::ZeroCopyOutputStream* Open(const std::string& filename) override;

  // A chunk inserted into `filename` at `insertion_point`.
  io::ZeroCopyOutputStream* OpenForInsert(
      const std::string& filename, const std::string& insertion_point) override;

  // As `OpenForInsert`, with `info` as the chunk's annotations.
  io::ZeroCopyOutputStream* OpenForInsertWithGeneratedCodeInfo(
      const std::string& filename, const std::string& insertion_point,
      const GeneratedCodeInfo& info) override;

  // The files to generate, in the request's order.
  void ListParsedFiles(std::vector<const FileDescriptor*>* output) override;

  // The version the request named (all zero when it named none).
  void GetCompilerVersion(Version* version) const override;

 private:
  CodeGeneratorResponse_File* AddChunk(const std::string& filename);

  Version compiler_version_;
  CodeGeneratorResponse* response_;
  const std::vector<const FileDescriptor*>* parsed_files_;
};

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_PLUGIN_H_
