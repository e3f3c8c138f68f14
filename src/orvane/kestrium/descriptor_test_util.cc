/*
 * Turns schema text and embedded serialized descriptors into FileDescriptorKest values for tests,
 * and formats what a pool reports while building them. The parse helpers use non-fatal
 * expectations, so a bad input marks the test failed and still yields a possibly partial file. The
 * two embedded-file getters feed BuildRuntimeSchemas, which builds their results into the caller's
 * pool.
 */
#include "orvane/kestrium/descriptor_test_util.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor_error_collector.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace test {
namespace {

class CollectingErrors : public io::ErrorCollector {
 public:
  void RecordError(int line, int column, absl::string_view message) override {
    absl::StrAppend(&text, line, ":", column, ": ", message, "\n");
  }
  std::string text;
};

}  // namespace

FileDescriptorKest ParseSchema(absl::string_view name, absl::string_view text) {
  FileDescriptorKest file;
  file.set_name(std::string(name));
  io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  // Declared before the tokenizer and parser that hold its address, so it is destroyed after both.
  // Sharing it keeps their messages in one list, in report order.
  CollectingErrors errors;
  io::Tokenizer tokenizer(&input, &errors);
  compiler::Parser parser;
  parser.SetErrorCollector(&errors);
  EXPECT_TRUE(parser.Parse(&tokenizer, &file)) << name << ":\n" << errors.text;
  return file;
}

FileDescriptorKest ParseEmbeddedFile(const char* bytes, size_t size) {
  FileDescriptorKest file;
  EXPECT_TRUE(file.ParseFromArray(bytes, static_cast<int>(size)));
  return file;
}

FileDescriptorKest DescriptorKestFile() {
  // The table has to be passed as an array, not a pointer, because EmbeddedFile deduces the length
  // from its type.
  return EmbeddedFile(
      descriptor_table_kestdef_orvane_2fkestrium_2fdescriptor_2ekest);
}

FileDescriptorKest CppFeaturesKestFile() {
  return EmbeddedFile(
      descriptor_table_kestdef_orvane_2fkestrium_2fcpp_5ffeatures_2ekest);
}

void BuildRuntimeSchemas(DescriptorPool* pool) {
  // A fatal assertion returns from this function only: the second file is then not built, but the
  // calling test continues unless it checks for fatal failures.
  ASSERT_NE(pool->BuildFile(DescriptorKestFile()), nullptr);
  ASSERT_NE(pool->BuildFile(CppFeaturesKestFile()), nullptr);
}

std::string RecordingErrorCollector::Line(absl::string_view filename,
                                          absl::string_view element_name,
                                          ErrorLocation location,
                                          absl::string_view message) const {
  return with_file_
             ? absl::StrCat(filename, ":", element_name, ": ",
                            ErrorLocationName(location), ": ", message)
             : absl::StrCat(element_name, ": ", ErrorLocationName(location),
                            ": ", message);
}

void RecordingErrorCollector::RecordError(absl::string_view filename,
                                          absl::string_view element_name,
                                          const Message*,
                                          ErrorLocation location,
                                          absl::string_view message) {
  // Entries keep report order, duplicates included, and have no trailing newline.
  errors.push_back(Line(filename, element_name, location, message));
}

void RecordingErrorCollector::RecordWarning(absl::string_view filename,
                                            absl::string_view element_name,
                                            const Message*,
                                            ErrorLocation location,
                                            absl::string_view message) {
  warnings.push_back(Line(filename, element_name, location, message));
}

}  // namespace test
}  // namespace kestrium
}  // namespace orvane
