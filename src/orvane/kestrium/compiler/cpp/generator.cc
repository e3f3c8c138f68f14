/*
 * Turns one schema file into C++ header and source text, after settling the options and refusing
 * input it cannot generate for. Generate drives the work: ParseOptions fills an Options from the
 * parameter string and the generator's own settings, ValidateFeatures walks the fields and
 * extensions, and a chain of guards follows in which the first failure wins. That failure becomes
 * the caller's error text, and no output is opened before the chain has passed. A FileGenerator,
 * which must be initialised first, then prints into strings in memory, and WriteFile copies each
 * finished string to the context.
 */
#include "orvane/kestrium/compiler/cpp/generator.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "orvane/kestrium/compiler/cpp/file.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/printer.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

// Option values printed into code must stay on their line.
bool HasControlCharacter(absl::string_view value) {
  for (char c : value) {
    // The cast matters where plain char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20 and be rejected.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

const ks::CppFeatures& ResolvedCppFeatures(const FieldDescriptor* field) {
  return internal::InternalFeatureHelper::GetFeatures(*field).GetExtension(
      ks::cpp);
}

// Returns null when the field's unresolved features carry no ks.cpp extension, so callers must
// test the pointer. ValidateField uses this to complain about what was declared, and
// ResolvedCppFeatures for the value in effect.
const ks::CppFeatures* DeclaredCppFeatures(const FieldDescriptor* field) {
  const FeatureSet& declared =
      internal::InternalFeatureHelper::GetUnresolvedFeatures(*field);
  if (!declared.HasExtension(ks::cpp)) return nullptr;
  return &declared.GetExtension(ks::cpp);
}

absl::Status ValidateField(const FieldDescriptor* field) {
  // Each reason starts with a space because it is joined straight onto the full name, as in "Field
  // pkg.M.f has a closed enum type with implicit presence."
  auto fail = [&](absl::string_view why) {
    return absl::FailedPreconditionError(
        absl::StrCat(field->is_extension() ? "Extension " : "Field ",
                     field->full_name(), why));
  };
  const FeatureSet& resolved =
      internal::InternalFeatureHelper::GetFeatures(*field);
  const ks::CppFeatures* declared = DeclaredCppFeatures(field);
  // Tests resolved values, so the rule holds however the two settings came about. Repeated fields
  // are exempt, and the null test limits the rule to enum fields.
  if (field->enum_type() != nullptr && !field->is_repeated() &&
      ResolvedCppFeatures(field).legacy_closed_enum() &&
      resolved.field_presence() == FeatureSet::IMPLICIT) {
    return fail(" has a closed enum type with implicit presence.");
  }
  if (declared != nullptr && declared->has_legacy_closed_enum() &&
      field->cpp_type() != FieldDescriptor::CPPTYPE_ENUM) {
    // A map field is itself of message type, so the plain enum test would refuse it; the type of
    // its value decides instead.
    const bool map_of_enums =
        field->is_map() && field->message_type()->map_value()->cpp_type() ==
                               FieldDescriptor::CPPTYPE_ENUM;
    // Lets the fields of a map entry pass too: in a map from string to an enum, the key is a
    // string yet may carry the same feature. Extensions are excluded because their containing type
    // is the message they extend, not the one they are declared in.
    const bool in_map_entry = field->containing_type() != nullptr &&
                              !field->is_extension() &&
                              field->containing_type()->options().map_entry();
    if (!map_of_enums && !in_map_entry) {
      return fail(
          " specifies the legacy_closed_enum feature but has non-enum type.");
    }
  }
  if (declared != nullptr && declared->has_string_type()) {
    // Runs before the type test, so a non-string extension that asks for CORD gets this message
    // rather than the one about its type.
    if (field->is_extension() &&
        declared->string_type() == ks::CppFeatures::CORD) {
      return fail(
          " specifies CORD string type which is not supported for "
          "extensions.");
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
      return fail(
          " specifies string_type, but is not a string nor bytes field.");
    }
    if (field->has_legacy_kest_ctype()) {
      return fail(
          " specifies both string_type and ctype which is not supported.");
    }
  }
  return absl::OkStatus();
}

// Depth-first over fields, then extensions declared in the message's scope, then nested messages.
// It stops at the first failure, so this order decides which error the user sees.
absl::Status ValidateMessage(const Descriptor* message) {
  for (int i = 0; i < message->field_count(); ++i) {
    absl::Status s = ValidateField(message->field(i));
    if (!s.ok()) return s;
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    absl::Status s = ValidateField(message->extension(i));
    if (!s.ok()) return s;
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    absl::Status s = ValidateMessage(message->nested_type(i));
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

// Writes `content` to `filename` in `context`.
bool WriteFile(GeneratorContext* context, const std::string& filename,
               const std::string& content) {
  // The unique_ptr owns the stream that Open returns, so the stream is destroyed on every return
  // path. Empty content still opens the file, skips the loop and succeeds.
  std::unique_ptr<io::ZeroCopyOutputStream> out(context->Open(filename));
  if (out == nullptr) return false;
  absl::string_view rest = content;
  while (!rest.empty()) {
    void* data;
    int size;
    if (!out->Next(&data, &size)) return false;
    size_t n = std::min(rest.size(), static_cast<size_t>(size));
    memcpy(data, rest.data(), n);
    rest.remove_prefix(n);
    // Hands back the unused tail of the last buffer, which would otherwise count as output. With
    // 10000 bytes and buffers of 8192, the first round copies 8192, the second copies 1808 and
    // backs up 6384.
    if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
  }
  return true;
}

}  // namespace

CppGenerator::CppGenerator() = default;
CppGenerator::~CppGenerator() = default;

std::vector<const FieldDescriptor*> CppGenerator::FeatureExtensions() const {
  const FieldDescriptor* cpp =
      DescriptorPool::generated_pool()->FindExtensionByName("ks.cpp");
  // The lookup is by name in the pool of linked-in schemas; an absent extension gives an empty
  // list, not a list holding null.
  if (cpp == nullptr) return {};
  return {cpp};
}

absl::Status CppGenerator::ValidateFeatures(const FileDescriptor* file) {
  for (int i = 0; i < file->message_type_count(); ++i) {
    absl::Status s = ValidateMessage(file->message_type(i));
    if (!s.ok()) return s;
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    absl::Status s = ValidateField(file->extension(i));
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status CppGenerator::ParseOptions(const std::string& parameter,
                                        const FileDescriptor* file,
                                        Options* options) const {
  // The owner settings go in first because the boundary-check keys below read opensource_runtime
  // from options.
  options->opensource_runtime = opensource_runtime_;
  options->runtime_include_base = runtime_include_base_;
  options->tables_through_mini_parser = tables_through_mini_parser_;
  std::vector<std::pair<std::string, std::string>> pairs;
  ParseGeneratorParameter(parameter, &pairs);
  auto error = [](absl::string_view text) {
    return absl::InvalidArgumentError(text);
  };
  // Keys apply in order and later ones overwrite earlier ones: "speed,lite" ends with
  // kLiteRuntime. On an error, options keeps whatever was set up to then.
  for (const auto& [key, value] : pairs) {
    if (key == "dllexport_decl") {
      options->dllexport_decl = value;
    } else if (key == "safe_boundary_check" ||
               key == "enforced_boundary_check") {
      if (options->opensource_runtime) {
        return error(
            "The safe_boundary_check option is not supported outside of "
            "Orvane.");
      }
      // Both keys share this branch: the safe form selects returning a default value, the enforced
      // form selects aborting.
      options->bounds_check_mode = key == "safe_boundary_check"
                                       ? BoundsCheckMode::kReturnDefaultValue
                                       : BoundsCheckMode::kAbort;
    } else if (key == "annotate_headers") {
      options->annotate_headers = true;
    } else if (key == "annotation_pragma_name") {
      options->annotation_pragma_name = value;
    } else if (key == "annotation_guard_name") {
      options->annotation_guard_name = value;
    } else if (key == "speed") {
      options->enforce_mode = EnforceOptimizeMode::kSpeed;
    } else if (key == "code_size") {
      options->enforce_mode = EnforceOptimizeMode::kCodeSize;
    } else if (key == "lite") {
      options->enforce_mode = EnforceOptimizeMode::kLiteRuntime;
    } else if (key == "lite_implicit_weak_fields") {
      // This key implies the lite runtime, though a later speed or code_size key replaces the mode
      // while the weak-fields flag stays set.
      options->enforce_mode = EnforceOptimizeMode::kLiteRuntime;
      options->lite_implicit_weak_fields = true;
      // The number is optional. Without one num_cc_files keeps its default; "=0" is accepted,
      // while "=-1" and "=x" are errors. The bad value is escaped so that it cannot break up the
      // message.
      if (!value.empty()) {
        int n;
        if (!absl::SimpleAtoi(value, &n) || n < 0) {
          return error(absl::StrCat(
              "lite_implicit_weak_fields needs a number of files, not \"",
              absl::CEscape(value), "\"."));
        }
        options->num_cc_files = n;
      }
    } else if (key == "descriptor_implicit_weak_messages") {
      options->descriptor_implicit_weak_messages = true;
    } else if (key == "kest_h") {
      options->kest_h = true;
    } else if (key == "kest_static_reflection_h") {
      // Accepted; no effect.
    } else if (key == "annotate_accessor") {
      options->annotate_accessor = true;
    } else if (key == "kests_for_field_listener_events") {
      options->has_field_listener_files = true;
      // File names are separated by colons, since commas already separate the parameters; the
      // event list below uses plus signs. The names must equal file->name() exactly to match
      // later.
      for (absl::string_view name : absl::StrSplit(value, ':')) {
        options->field_listener_files.insert(std::string(name));
      }
    } else if (key == "inject_field_listener_events") {
      options->field_listener_options.inject_field_listener_events = true;
    } else if (key == "forbidden_field_listener_events") {
      for (absl::string_view event : absl::StrSplit(value, '+')) {
        options->field_listener_options.forbidden_field_listener_events.insert(
            std::string(event));
      }
    } else if (key == "force_eagerly_verified_lazy") {
      options->force_eagerly_verified_lazy = true;
    } else if (key == "experimental_strip_nonfunctional_codegen") {
      options->strip_nonfunctional_codegen = true;
    } else if (key == "experimental_cpp_micro_string") {
      options->experimental_cpp_micro_string = true;
    } else {
      return error(absl::StrCat("Unknown generator option: ", key));
    }
  }
  // Checked once after the loop, on the final values. The first element spells out the pair type
  // so that the braced ones after it can convert to it.
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"dllexport_decl",
                                                   &options->dllexport_decl},
        {"annotation_pragma_name", &options->annotation_pragma_name},
        {"annotation_guard_name", &options->annotation_guard_name}}) {
    if (HasControlCharacter(*value)) {
      return error(absl::StrCat("The value of ", name,
                                " holds a line break or control character."));
    }
  }
  // Waits until all keys are read, so the position of the file list does not matter. A null file
  // skips the match; a file not on the list is left as it was.
  if (options->has_field_listener_files && file != nullptr &&
      options->field_listener_files.contains(file->name())) {
    options->field_listener_options.inject_field_listener_events = true;
  }
  return absl::OkStatus();
}

bool CppGenerator::Generate(const FileDescriptor* file,
                            const std::string& parameter,
                            GeneratorContext* generator_context,
                            std::string* error) const {
  Options options;
  absl::Status status = ParseOptions(parameter, file, &options);
  if (status.ok()) status = ValidateFeatures(file);
  // Only an explicit positive count is checked. A file with 3 messages and 2 extensions needs 5,
  // so 4 fails here, ahead of the general refusal of this option further down.
  if (status.ok() && options.lite_implicit_weak_fields &&
      options.num_cc_files > 0) {
    size_t needed = FlattenMessagesInFile(file).size() +
                    FlattenExtensionsInFile(file).size();
    if (static_cast<size_t>(options.num_cc_files) < needed) {
      status = absl::InvalidArgumentError(
          "There must be at least as many numbered .cc files as messages and "
          "extensions.");
    }
  }
  // Options whose generated code needs machinery the runtime does not have.
  if (status.ok() && options.annotate_accessor) {
    status = absl::UnimplementedError(
        "The annotate_accessor option is not supported: the runtime has no "
        "field listener.");
  }
  // Catches the direct key and also a match in the kests_for_field_listener_events list, because
  // ParseOptions sets the same flag for both. Files outside that list still generate.
  if (status.ok() &&
      options.field_listener_options.inject_field_listener_events) {
    status = absl::UnimplementedError(
        "Field listener events (inject_field_listener_events, "
        "kests_for_field_listener_events) are not supported: the runtime has "
        "no field listener.");
  }
  if (status.ok() && options.descriptor_implicit_weak_messages) {
    status = absl::UnimplementedError(
        "The descriptor_implicit_weak_messages option is not supported: the "
        "runtime has no weak descriptor references.");
  }
  if (status.ok() && file->service_count() > 0 &&
      file->options().cc_generic_services()) {
    status = absl::UnimplementedError(
        "Generic services (cc_generic_services) are not generated by the C++ "
        "back end yet.");
  }
  std::string warning;
  // Called only for the warning it may fill in; the returned mode is dropped. It precedes the next
  // guard, so the warning is logged even when that guard refuses the file.
  if (status.ok()) GetOptimizeFor(file, options, &warning);
  if (status.ok() && options.lite_implicit_weak_fields) {
    status = absl::UnimplementedError(
        "The lite_implicit_weak_fields option is not supported yet: implicit "
        "weak message fields and numbered source files are not generated.");
  }
  if (!warning.empty()) KESTRIUM_LOG(WARNING) << warning;
  FileGenerator file_generator(file, options);
  if (status.ok()) status = file_generator.Init();
  if (!status.ok()) {
    *error = std::string(status.message());
    return false;
  }

  const std::string base = StripKest(file->name());
  auto print_header = [&](bool kest_h, const std::string& name) {
    GeneratedCodeInfo info;
    io::AnnotationKestCollector<GeneratedCodeInfo> collector(&info);
    std::string text;
    {
      // The inner scope destroys the printer and then the stream before text is read, so buffered
      // output is flushed and the string has its final length.
      io::StringOutputStream stream(&text);
      io::Printer::Options printer_options;
      // The collector records into info only when attached here; otherwise info stays empty and no
      // .meta file is written.
      if (options.annotate_headers) {
        printer_options.annotation_collector = &collector;
      }
      io::Printer printer(&stream, printer_options);
      file_generator.GenerateHeader(&printer, kest_h);
    }
    if (!WriteFile(generator_context, name, text)) return false;
    // The annotations go beside the header as a serialized message, so foo.ks.h is paired with
    // foo.ks.h.meta.
    if (options.annotate_headers &&
        !WriteFile(generator_context, absl::StrCat(name, ".meta"),
                   info.SerializeAsString())) {
      return false;
    }
    return true;
  };
  bool ok = true;
  // Using &= does not short-circuit: after one refused file the remaining outputs are still
  // attempted, and a single error is reported at the end.
  if (options.kest_h) ok &= print_header(true, absl::StrCat(base, ".kest.h"));
  ok &= print_header(false, absl::StrCat(base, ".ks.h"));
  std::string source;
  {
    // Scoped for the same reason as in print_header: source is complete only once the printer and
    // stream are gone.
    io::StringOutputStream stream(&source);
    io::Printer printer(&stream);
    file_generator.GenerateSource(&printer);
  }
  ok &= WriteFile(generator_context, absl::StrCat(base, ".ks.cc"), source);
  if (!ok) {
    *error = "The generator context refused an output file.";
    return false;
  }
  return true;
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
