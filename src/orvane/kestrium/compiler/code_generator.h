// The interface between the compiler and its language back ends.
//
// Every back end is a `CodeGenerator`; everything it writes goes to a
// `GeneratorContext`, which hands out one output stream per generated file.
// The driver runs built-in back ends in process and plug-ins through the
// same two interfaces:
//
//   class MyGenerator : public CodeGenerator {
//    public:
//     bool Generate(const FileDescriptor* file, const std::string& parameter,
//                   GeneratorContext* context,
//                   std::string* error) const override {
//       std::unique_ptr<io::ZeroCopyOutputStream> out(
//           context->Open(StripKest(file->name()) + ".my"));
//       io::Printer printer(out.get());
//       ...
//       return true;
//     }
//   };
//
// The free functions below are what back ends share: splitting the
// generator parameter into options, naming outputs after a schema file, the
// exemption of the runtime's own schemas from edition checks, and the
// version numbers that generated code embeds.

#ifndef ORVANE_KESTRIUM_COMPILER_CODE_GENERATOR_H_
#define ORVANE_KESTRIUM_COMPILER_CODE_GENERATOR_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/stubs/port.h"

// Some C libraries define these as macros; they are field names here.
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

namespace orvane {
namespace kestrium {

class FieldDescriptor;
class FileDescriptor;

namespace io {
class ZeroCopyOutputStream;
}

namespace compiler {

class GeneratorContext;

// A language back end. Implementations are stateless from the caller's view:
// the driver may call `Generate` for several files, in any order, on one
// instance.
class KESTRIUM_EXPORT CodeGenerator {
 public:
  // Capabilities a back end declares in `GetSupportedFeatures` (the same bits
  // as the plug-in protocol's `CodeGeneratorResponse.Feature`).
  enum Feature : uint64_t {
    FEATURE_NONE = 0,
    // Handles `optional` fields of kest3 files.
    FEATURE_KEST3_OPTIONAL = 1,
    // Handles files in editions syntax, between `MinimumEdition` and
    // `MaximumEdition`.
    FEATURE_SUPPORTS_EDITIONS = 2,
  };

  CodeGenerator() = default;
  CodeGenerator(const CodeGenerator&) = delete;
  CodeGenerator& operator=(const CodeGenerator&) = delete;
  virtual ~CodeGenerator();

  // Generates the output of one schema file into `context`. On failure,
  // returns false and describes the problem in `error`. `parameter` is the
  // text given to the back end on the command line (see
  // `ParseGeneratorParameter`).
  virtual bool Generate(const FileDescriptor* file,
                        const std::string& parameter,
                        GeneratorContext* generator_context,
                        std::string* error) const = 0;

  // Generates the output of several files. The default calls `Generate` for
  // each file in order and stops at the first one that reports an error
  // (even one that returned true), prefixing it with the file's name and
  // ": "; a false result without a text becomes "Code generator returned
  // false but provided no error description.". Returns the last `Generate`
  // result (true for no files).
  virtual bool GenerateAll(const std::vector<const FileDescriptor*>& files,
                           const std::string& parameter,
                           GeneratorContext* generator_context,
                           std::string* error) const;

  // The `Feature` bits this back end supports.
  virtual uint64_t GetSupportedFeatures() const { return 0; }

  // Whether `GenerateAll` handles a whole set of files in one call (true by
  // default, where it calls `Generate` per file).
  virtual bool HasGenerateAll() const { return true; }

  // The extensions of `FeatureSet` that define this back end's own features,
  // whose defaults `BuildFeatureSetDefaults` includes.
  virtual std::vector<const FieldDescriptor*> FeatureExtensions() const {
    return {};
  }

  // The range of editions this back end accepts, when it declares
  // FEATURE_SUPPORTS_EDITIONS.
  virtual Edition MinimumEdition() const { return EDITION_UNKNOWN; }
  virtual Edition MaximumEdition() const { return EDITION_UNKNOWN; }

  // The per-edition feature defaults of the runtime's `FeatureSet` with this
  // back end's `FeatureExtensions`, for EDITION_KEST2 to EDITION_2024.
  absl::StatusOr<FeatureSetDefaults> BuildFeatureSetDefaults() const;
};

// Where a back end writes. The caller of `Generate` owns the context; the
// back end owns each stream it opens, and a file's content is complete when
// its stream is destroyed.
class KESTRIUM_EXPORT GeneratorContext {
 public:
  GeneratorContext() = default;
  GeneratorContext(const GeneratorContext&) = delete;
  GeneratorContext& operator=(const GeneratorContext&) = delete;
  virtual ~GeneratorContext();

  // A new stream for the output file `filename` (a relative path with "/"
  // separators). The caller owns it.
  virtual io::ZeroCopyOutputStream* Open(const std::string& filename) = 0;

  // A stream appending to `filename`, or null when this context cannot
  // append (the default).
  virtual io::ZeroCopyOutputStream* OpenForAppend(const std::string& filename);

  // A stream whose content is inserted at the insertion point
  // `insertion_point` of `filename`, a file generated earlier in the same
  // run. The default stops the process: the context cannot insert.
  virtual io::ZeroCopyOutputStream* OpenForInsert(
      const std::string& filename, const std::string& insertion_point);

  // `OpenForInsert` with the annotations of the inserted text (offsets from
  // its start). The default drops `info` and calls `OpenForInsert`.
  virtual io::ZeroCopyOutputStream* OpenForInsertWithGeneratedCodeInfo(
      const std::string& filename, const std::string& insertion_point,
      const GeneratedCodeInfo& info);

  // Replaces `output` with every file parsed in this run. The default stops
  // the process: the context does not know them.
  virtual void ListParsedFiles(std::vector<const FileDescriptor*>* output);

  // The version of the compiler running the back end; by default this
  // compiler's (6.33.0, no suffix).
  virtual void GetCompilerVersion(Version* version) const;
};

// Splits a generator parameter into options: pieces separated by ",", each
// a key and a value separated by the first "=" (or a key with an empty
// value). Empty pieces are skipped; order and repeated keys are kept.
// "a=1,,b,c=x=y" gives (a, 1), (b, ""), (c, x=y).
KESTRIUM_EXPORT void ParseGeneratorParameter(
    absl::string_view text,
    std::vector<std::pair<std::string, std::string>>* output);

// `filename` without a trailing ".kestdevel", else without a trailing
// ".kest", else unchanged.
KESTRIUM_EXPORT std::string StripKest(absl::string_view filename);

// Whether `filename` is one of the runtime's feature definition files
// ("orvane/kestrium/java_features.kest", "orvane/kestrium/cpp_features.kest").
KESTRIUM_EXPORT bool IsKnownFeatureKest(absl::string_view filename);

// Whether `filename` is one of the runtime's own schema files (under
// "orvane/kestrium/", "uks/" or "com/orvane/kestrium/"), which are exempt
// from the edition range checks of back ends.
KESTRIUM_EXPORT bool CanSkipEditionCheck(absl::string_view filename);

// Parses "MAJOR.MINOR.PATCH" with an optional "-SUFFIX". The text is a
// back end's own constant, so malformed text stops the process.
KESTRIUM_EXPORT Version ParseKestriumVersion(absl::string_view version);

// The runtime versions that generated code is written for.
inline constexpr absl::string_view kKestriumCppVersionString = "6.33.0";
inline constexpr absl::string_view kKestriumJavaVersionString = "4.33.0";
inline constexpr absl::string_view kKestriumPythonVersionString = "6.33.0";

// The same, parsed.
KESTRIUM_EXPORT Version GetKestriumCppVersion();
KESTRIUM_EXPORT Version GetKestriumJavaVersion();
KESTRIUM_EXPORT Version GetKestriumPythonVersion();

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CODE_GENERATOR_H_
