/*
 * Supplies the default behaviour behind the back end interface, plus the helpers back ends share.
 * `GenerateAll` drives the virtual `Generate` file by file, and the context's defaults either
 * return null, delegate to another virtual, or stop the process when an operation has no general
 * meaning. The helpers work on plain text: they split parameters, trim and classify file names,
 * and turn version strings into `Version` messages.
 */
#include "orvane/kestrium/compiler/code_generator.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/feature_resolver.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {

CodeGenerator::~CodeGenerator() = default;

// The loop is ended by error text, not by the result, so a true result with text stops it too and
// is returned as true. `error` must be empty on entry unless `Generate` resets it: leftover text
// would be taken for a failure of the first file.
bool CodeGenerator::GenerateAll(const std::vector<const FileDescriptor*>& files,
                                const std::string& parameter,
                                GeneratorContext* generator_context,
                                std::string* error) const {
  bool succeeded = true;
  for (const FileDescriptor* file : files) {
    succeeded = Generate(file, parameter, generator_context, error);
    // Gives a silent failure some text, so that the check below also stops the loop for it.
    if (!succeeded && error->empty()) {
      *error =
          "Code generator returned false but provided no error description.";
    }
    if (!error->empty()) {
      *error = absl::StrCat(file->name(), ": ", *error);
      break;
    }
  }
  return succeeded;
}

absl::StatusOr<FeatureSetDefaults> CodeGenerator::BuildFeatureSetDefaults()
    const {
  const Descriptor* feature_set =
      DescriptorPool::generated_pool()->FindMessageTypeByName(
          "orvane.kestrium.FeatureSet");
  const std::vector<const FieldDescriptor*> extensions = FeatureExtensions();
  // The edition range is fixed here and does not follow the back end's `MinimumEdition` and
  // `MaximumEdition`.
  return FeatureResolver::CompileDefaults(feature_set, extensions,
                                          EDITION_KEST2, EDITION_2024);
}

GeneratorContext::~GeneratorContext() = default;

io::ZeroCopyOutputStream* GeneratorContext::OpenForAppend(
    const std::string& filename) {
  return nullptr;
}

io::ZeroCopyOutputStream* GeneratorContext::OpenForInsert(
    const std::string& filename, const std::string& insertion_point) {
  KESTRIUM_LOG(FATAL) << "This GeneratorContext does not support insertion.";
  // Not reached, since a FATAL log ends the process; it gives the function a return value.
  return nullptr;
}

io::ZeroCopyOutputStream* GeneratorContext::OpenForInsertWithGeneratedCodeInfo(
    const std::string& filename, const std::string& insertion_point,
    const GeneratedCodeInfo& info) {
  // A virtual call, so a context that overrides just `OpenForInsert` handles annotated insertions
  // as well.
  return OpenForInsert(filename, insertion_point);
}

void GeneratorContext::ListParsedFiles(
    std::vector<const FileDescriptor*>* output) {
  KESTRIUM_LOG(FATAL)
      << "This GeneratorContext does not support ListParsedFiles";
}

void GeneratorContext::GetCompilerVersion(Version* version) const {
  // The version packs three decimal digits each for minor and patch: 6033000 gives 6, then 6033 %
  // 1000 = 33, then 0.
  version->set_major(KESTRIUM_VERSION / 1000000);
  version->set_minor(KESTRIUM_VERSION / 1000 % 1000);
  version->set_patch(KESTRIUM_VERSION % 1000);
  // Clears any suffix left in a message that the caller reuses.
  version->set_suffix("");
}

void ParseGeneratorParameter(
    absl::string_view text,
    std::vector<std::pair<std::string, std::string>>* output) {
  // Options are appended, so entries already in `output` stay in front.
  for (absl::string_view piece : absl::StrSplit(text, ',', absl::SkipEmpty())) {
    const size_t equals = piece.find('=');
    if (equals == absl::string_view::npos) {
      output->emplace_back(std::string(piece), std::string());
    } else {
      output->emplace_back(std::string(piece.substr(0, equals)),
                           std::string(piece.substr(equals + 1)));
    }
  }
}

std::string StripKest(absl::string_view filename) {
  // Removes one suffix at most: the second is tried only if the first did not match, so
  // "x.kest.kest" becomes "x.kest".
  if (!absl::ConsumeSuffix(&filename, ".kestdevel")) {
    absl::ConsumeSuffix(&filename, ".kest");
  }
  return std::string(filename);
}

bool IsKnownFeatureKest(absl::string_view filename) {
  return filename == "orvane/kestrium/java_features.kest" ||
         filename == "orvane/kestrium/cpp_features.kest";
}

bool CanSkipEditionCheck(absl::string_view filename) {
  // The trailing slash keeps out names that merely begin alike, such as "orvane/kestriumx.kest".
  return absl::StartsWith(filename, "orvane/kestrium/") ||
         absl::StartsWith(filename, "uks/") ||
         absl::StartsWith(filename, "com/orvane/kestrium/");
}

// "4.33.0-rc1" splits at the dash into "4.33.0" and "rc1", and the numeric part then splits at the
// dots into 4, 33 and 0.
Version ParseKestriumVersion(absl::string_view version) {
  KESTRIUM_CHECK(!version.empty()) << "version cannot be empty.";
  const std::vector<absl::string_view> parts = absl::StrSplit(version, '-');
  KESTRIUM_CHECK(parts.size() <= 2)
      << "version cannot have more than one suffix annotated by \"-\".";
  Version result;
  // The stored suffix keeps its dash, so "rc1" is held as "-rc1".
  if (parts.size() == 2) result.set_suffix(absl::StrCat("-", parts[1]));

  const std::vector<absl::string_view> numbers = absl::StrSplit(parts[0], '.');
  int32_t values[3] = {0, 0, 0};
  bool valid = numbers.size() == 3;
  for (size_t i = 0; valid && i < 3; ++i) {
    // `SimpleAtoi` accepts a leading sign and so would take "+2" for 2, hence the checks before
    // it. It also fails on numbers too large for 32 bits.
    valid = !numbers[i].empty() && numbers[i][0] != '+' &&
            numbers[i][0] != '-' && absl::SimpleAtoi(numbers[i], &values[i]);
  }
  KESTRIUM_CHECK(valid)
      << "version string must provide major, minor and micro numbers.";
  result.set_major(values[0]);
  result.set_minor(values[1]);
  result.set_patch(values[2]);
  return result;
}

Version GetKestriumCppVersion() {
  // Parses the constant again on each call, so a malformed constant stops the process here and not
  // at startup.
  return ParseKestriumVersion(kKestriumCppVersionString);
}

Version GetKestriumJavaVersion() {
  return ParseKestriumVersion(kKestriumJavaVersionString);
}

Version GetKestriumPythonVersion() {
  return ParseKestriumVersion(kKestriumPythonVersionString);
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
