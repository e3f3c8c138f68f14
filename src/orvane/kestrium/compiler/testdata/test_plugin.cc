// A plug-in program for tests of the plug-in protocol, built on PluginMain.
// Its generator parameter says what to answer. The parameter is split into
// pieces at "," (see ParseGeneratorParameter); each value is C-unescaped, so
// "\054" stands for a comma and "\n" for a newline. The pieces are:
//
//   (always)          for each file to generate, a file BASE.test.txt with
//                     the lines "// NAME" and
//                     "// @@kestc_insertion_point(test)", unless
//   no_default        is given.
//   file=NAME:TEXT    a chunk opened as NAME (empty: continues the previous
//                     chunk's file) with the content TEXT.
//   insert=NAME@POINT:TEXT
//                     a chunk inserted into NAME at POINT. Annotations given
//                     before it by
//   annotate=B-E      (offsets in TEXT) go with it, each with the path
//                     [4, I] (I counting from 0) and the first file to
//                     generate as source file.
//   dump=NAME         a file NAME with the request as the generator saw it,
//                     in text format: the files to generate, the parameter,
//                     the compiler version, and every file to generate with
//                     its imports (imports first, each once) as the pool
//                     built them, with their source code info.
//   error=TEXT        the first file to generate fails with TEXT (reported
//                     as "NAME: TEXT").
//   fail              the first file to generate fails without a text.
//   features=N        the supported features (a number).
//   min_edition=N, max_edition=N
//                     the supported editions (numbers).
//   exit=N            the program exits at once with status N.
//   signal=N          the program raises signal N.
//
// The files to generate are answered first, then the chunks in the order of
// the pieces.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/plugin.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/text_format.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

void Write(io::ZeroCopyOutputStream* raw, absl::string_view text) {
  std::unique_ptr<io::ZeroCopyOutputStream> out(raw);
  while (!text.empty()) {
    void* data;
    int size;
    if (!out->Next(&data, &size)) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size));
    memcpy(data, text.data(), n);
    text.remove_prefix(n);
    if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
  }
}

std::string Unescaped(absl::string_view text) {
  std::string out;
  if (!absl::CUnescape(text, &out)) return std::string(text);
  return out;
}

int64_t Number(absl::string_view text) {
  int64_t value = 0;
  if (!absl::SimpleAtoi(text, &value)) {
    std::cerr << "kestc-test-plugin: not a number: " << text << std::endl;
    std::exit(2);
  }
  return value;
}

void AddWithImports(const FileDescriptor* file,
                    absl::flat_hash_set<const FileDescriptor*>* seen,
                    CodeGeneratorRequest* out) {
  if (!seen->insert(file).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) {
    AddWithImports(file->dependency(i), seen, out);
  }
  FileDescriptorKest* copy = out->add_kest_file();
  file->CopyTo(copy);
  file->CopySourceCodeInfoTo(copy);
}

class TestGenerator : public CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    if (!failure_reported_ && (fail_ || !error_.empty())) {
      failure_reported_ = true;
      *error = error_;
      return false;
    }
    if (!no_default_) {
      Write(context->Open(StripKest(file->name()) + ".test.txt"),
            absl::StrCat("// ", file->name(),
                         "\n// @@kestc_insertion_point(test)\n"));
    }
    return true;
  }

  bool GenerateAll(const std::vector<const FileDescriptor*>& files,
                   const std::string& parameter, GeneratorContext* context,
                   std::string* error) const override {
    std::vector<std::pair<std::string, std::string>> options;
    ParseGeneratorParameter(parameter, &options);
    for (const auto& [key, value] : options) {
      if (key == "no_default") no_default_ = true;
      if (key == "fail") fail_ = true;
      if (key == "error") error_ = Unescaped(value);
      if (key == "features") features_ = static_cast<uint64_t>(Number(value));
      if (key == "min_edition")
        min_edition_ = static_cast<Edition>(Number(value));
      if (key == "max_edition")
        max_edition_ = static_cast<Edition>(Number(value));
      if (key == "exit") std::_Exit(static_cast<int>(Number(value)));
      if (key == "signal") std::raise(static_cast<int>(Number(value)));
    }

    const bool result =
        CodeGenerator::GenerateAll(files, parameter, context, error);

    GeneratedCodeInfo annotations;
    for (const auto& [key, raw_value] : options) {
      const std::string value = Unescaped(raw_value);
      if (key == "file") {
        const size_t colon = value.find(':');
        Write(context->Open(value.substr(0, colon)),
              colon == std::string::npos ? "" : value.substr(colon + 1));
      } else if (key == "insert") {
        const size_t at = value.find('@');
        const size_t colon = value.find(':', at == std::string::npos ? 0 : at);
        const std::string name = value.substr(0, at);
        const std::string point =
            at == std::string::npos ? "" : value.substr(at + 1, colon - at - 1);
        const std::string text =
            colon == std::string::npos ? "" : value.substr(colon + 1);
        if (annotations.annotation_size() == 0) {
          Write(context->OpenForInsert(name, point), text);
        } else {
          Write(context->OpenForInsertWithGeneratedCodeInfo(name, point,
                                                            annotations),
                text);
          annotations.Clear();
        }
      } else if (key == "annotate") {
        const size_t dash = value.find('-');
        GeneratedCodeInfo::Annotation* annotation =
            annotations.add_annotation();
        annotation->add_path(4);
        annotation->add_path(annotations.annotation_size() - 1);
        if (!files.empty()) annotation->set_source_file(files[0]->name());
        annotation->set_begin(
            static_cast<int32_t>(Number(value.substr(0, dash))));
        annotation->set_end(static_cast<int32_t>(
            Number(dash == std::string::npos ? "" : value.substr(dash + 1))));
      } else if (key == "dump") {
        CodeGeneratorRequest seen;
        absl::flat_hash_set<const FileDescriptor*> added;
        for (const FileDescriptor* file : files) {
          seen.add_file_to_generate(file->name());
        }
        if (!parameter.empty()) seen.set_parameter(parameter);
        Version version;
        context->GetCompilerVersion(&version);
        Version* out_version = seen.mutable_compiler_version();
        out_version->set_major(version.major());
        out_version->set_minor(version.minor());
        out_version->set_patch(version.patch());
        out_version->set_suffix(version.suffix());
        for (const FileDescriptor* file : files) {
          AddWithImports(file, &added, &seen);
        }
        std::string text;
        TextFormat::PrintToString(seen, &text);
        Write(context->Open(value), text);
      }
    }
    return result;
  }

  uint64_t GetSupportedFeatures() const override { return features_; }
  Edition MinimumEdition() const override { return min_edition_; }
  Edition MaximumEdition() const override { return max_edition_; }

 private:
  // Set from the parameter by GenerateAll, which the plug-in runner calls
  // before it asks for the features and editions.
  mutable bool no_default_ = false;
  mutable bool fail_ = false;
  mutable bool failure_reported_ = false;
  mutable std::string error_;
  mutable uint64_t features_ = 0;
  mutable Edition min_edition_ = EDITION_UNKNOWN;
  mutable Edition max_edition_ = EDITION_UNKNOWN;
};

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

int main(int argc, char* argv[]) {
  orvane::kestrium::compiler::TestGenerator generator;
  return orvane::kestrium::compiler::PluginMain(argc, argv, &generator);
}
