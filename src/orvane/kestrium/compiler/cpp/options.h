// The parameters of the C++ back end, as parsed from the generator parameter
// text ("key=value,key,...") by `CppGenerator`.

#ifndef ORVANE_KESTRIUM_COMPILER_CPP_OPTIONS_H_
#define ORVANE_KESTRIUM_COMPILER_CPP_OPTIONS_H_

#include <string>

#include "absl/container/flat_hash_set.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {

// Bounds checking of repeated-field accessors.
enum class BoundsCheckMode {
  kNoEnforcement = 0,
  kReturnDefaultValue = 1,  // safe_boundary_check
  kAbort = 2,               // enforced_boundary_check
};

// A forced optimization mode (`speed`, `code_size`, `lite`); kNone keeps the
// file's own `optimize_for`.
enum class EnforceOptimizeMode {
  kNone = 0,
  kSpeed = 1,
  kCodeSize = 2,
  kLiteRuntime = 3,
};

// Which field-listener events are left out of generated code.
struct FieldListenerOptions {
  bool inject_field_listener_events = false;
  absl::flat_hash_set<std::string> forbidden_field_listener_events;
};

// Everything the parameter can set, plus the two settings of the generator's
// owner (`opensource_runtime`, `runtime_include_base`). A plain value type.
struct Options {
  std::string dllexport_decl;
  BoundsCheckMode bounds_check_mode = BoundsCheckMode::kNoEnforcement;
  bool annotate_headers = false;
  std::string annotation_pragma_name;
  std::string annotation_guard_name;
  EnforceOptimizeMode enforce_mode = EnforceOptimizeMode::kNone;
  bool lite_implicit_weak_fields = false;
  // Numbered source files for `lite_implicit_weak_fields` (0: one source).
  int num_cc_files = 0;
  bool descriptor_implicit_weak_messages = false;
  bool kest_h = false;
  bool annotate_accessor = false;
  // File names given to `kests_for_field_listener_events`.
  absl::flat_hash_set<std::string> field_listener_files;
  bool has_field_listener_files = false;
  FieldListenerOptions field_listener_options;
  bool force_eagerly_verified_lazy = false;
  bool strip_nonfunctional_codegen = false;
  bool experimental_cpp_micro_string = false;

  bool opensource_runtime = true;
  std::string runtime_include_base;
  // Parse tables whose one fast slot sends every field to the mini parser,
  // and a layout that gives no field a fast slot: the shape of the checked-in
  // classes of the runtime's own schemas. An owner setting, not a parameter.
  bool tables_through_mini_parser = false;
};

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_CPP_OPTIONS_H_
