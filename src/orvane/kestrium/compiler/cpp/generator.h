// The C++ back end: `CppGenerator` writes FILE.ks.h and FILE.ks.cc for each
// schema file, with one class per message, one enum per schema enum,
// extension identifiers and the file's reflection tables.
//
// Parameters (comma-separated, see `ParseGeneratorParameter`): dllexport_decl,
// safe_boundary_check, enforced_boundary_check, annotate_headers,
// annotation_pragma_name, annotation_guard_name, speed, code_size, lite,
// lite_implicit_weak_fields[=N], descriptor_implicit_weak_messages, kest_h,
// kest_static_reflection_h, annotate_accessor,
// kests_for_field_listener_events, inject_field_listener_events,
// forbidden_field_listener_events, force_eagerly_verified_lazy,
// experimental_strip_nonfunctional_codegen, experimental_cpp_micro_string.
// Any other key is an error. Kinds of schemas and options whose generated
// code does not exist yet fail with an error that says so (nothing is left
// out silently): string fields held as cords, message sets, generic
// services, weak fields, implicit weak fields (`lite_implicit_weak_fields`,
// `descriptor_implicit_weak_messages`), and the field listener options
// (`annotate_accessor`, `inject_field_listener_events`).

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_GENERATOR_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_GENERATOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/cpp/options.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// The C++ `CodeGenerator`. Stateless between calls apart from the two
// owner settings; `Generate` may be called for any number of files.
class KESTRIUM_EXPORT CppGenerator : public CodeGenerator {
 public:
  CppGenerator();
  ~CppGenerator() override;

  // Whether the generated code targets the open-source runtime (true by
  // default): the runtime namespace, the version line and check, and the
  // boundary-check options depend on it.
  void set_opensource_runtime(bool value) { opensource_runtime_ = value; }
  // A path prefix prepended to the runtime's include paths (empty by
  // default).
  void set_runtime_include_base(const std::string& base) {
    runtime_include_base_ = base;
  }

  // Tables that parse every field through the mini parser, in the layout of
  // the runtime's checked-in schema classes (false by default: tables from
  // the parse-table builder, with fast slots).
  void set_tables_through_mini_parser(bool value) {
    tables_through_mini_parser_ = value;
  }

  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* generator_context,
                std::string* error) const override;

  uint64_t GetSupportedFeatures() const override {
    return FEATURE_KEST3_OPTIONAL | FEATURE_SUPPORTS_EDITIONS;
  }
  Edition MinimumEdition() const override { return EDITION_KEST2; }
  Edition MaximumEdition() const override { return EDITION_2024; }
  // The `ks.cpp` extension of `FeatureSet`.
  std::vector<const FieldDescriptor*> FeatureExtensions() const override;

  // Parses `parameter` into `options` (the owner settings included); the
  // error text of the first bad key or value otherwise.
  absl::Status ParseOptions(const std::string& parameter,
                            const FileDescriptor* file, Options* options) const;

  // The checks of C++ features over every field and extension of `file`;
  // the first failure's text ("Field " or "Extension " + full name + why).
  static absl::Status ValidateFeatures(const FileDescriptor* file);

 private:
  bool opensource_runtime_ = true;
  std::string runtime_include_base_;
  bool tables_through_mini_parser_ = false;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_GENERATOR_H_
