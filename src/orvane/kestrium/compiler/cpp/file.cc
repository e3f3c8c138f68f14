#include "orvane/kestrium/compiler/cpp/file.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/retention.h"
#include "orvane/kestrium/descriptor.ks.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

// Field names of a file that C libraries may define as macros (glibc's
// <sys/sysmacros.h> defines `major` and `minor`): its header undefines them.
std::vector<std::string> MacrosToUndefine(const FileDescriptor* file) {
  if (file->name() == "orvane/kestrium/compiler/plugin.kest") {
    return {"major", "minor"};
  }
  return {};
}

// The thin rule between class declarations, without an empty line after it.
void printer_rule(Formatter& format) {
  format.printer()->Print(format.vars(), "$hrule_thin$");
}

}  // namespace

FileGenerator::FileGenerator(const FileDescriptor* file, const Options& options)
    : file_(file),
      options_(options),
      lite_(GetOptimizeFor(file, options) == FileOptions::LITE_RUNTIME) {}

FileGenerator::~FileGenerator() = default;

absl::Status FileGenerator::Init() {
  std::vector<const Descriptor*> messages = FlattenMessagesInFile(file_);
  if (lite_) {
    // Lite maps parse straight into their map: no entry classes.
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [](const Descriptor* d) {
                                    return d->options().map_entry();
                                  }),
                   messages.end());
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    auto generator = std::make_unique<MessageGenerator>(
        messages[i], static_cast<int>(i), options_, &scc_);
    absl::Status status = generator->Init();
    if (!status.ok()) return status;
    message_ptrs_.push_back(generator.get());
    messages_.push_back(std::move(generator));
  }
  enum_descriptors_ = FlattenEnumsInFile(file_);
  for (const EnumDescriptor* e : enum_descriptors_) {
    enums_.push_back(std::make_unique<EnumGenerator>(e, options_));
  }
  for (const FieldDescriptor* x : FlattenExtensionsInFile(file_)) {
    extensions_.push_back(std::make_unique<ExtensionGenerator>(x));
  }
  absl::Status names = CheckNameCollisions();
  if (!names.ok()) return names;

  absl::flat_hash_map<const Descriptor*, const MessageGenerator*> by_descriptor;
  for (const MessageGenerator* m : message_ptrs_) {
    by_descriptor[m->descriptor()] = m;
  }
  // Descriptor assignment order.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* m) {
    for (int i = 0; i < m->nested_type_count(); ++i) walk(m->nested_type(i));
    auto found = by_descriptor.find(m);
    if (found != by_descriptor.end()) schema_order_.push_back(found->second);
    for (int i = 0; i < m->enum_type_count(); ++i) {
      enum_order_.push_back(m->enum_type(i));
    }
  };
  for (int i = 0; i < file_->message_type_count(); ++i) {
    walk(file_->message_type(i));
  }
  for (int i = 0; i < file_->enum_type_count(); ++i) {
    enum_order_.push_back(file_->enum_type(i));
  }

  // Which messages can hold a message of their own type through their
  // message fields (at any depth), and which lie on the way from such a
  // message back to it. Types of other files cannot hold types of this one
  // (imports have no cycles).
  absl::flat_hash_map<const Descriptor*, absl::flat_hash_set<const Descriptor*>>
      reach;
  for (const Descriptor* m : messages) {
    auto& set = reach[m];
    for (int i = 0; i < m->field_count(); ++i) {
      const Descriptor* sub = m->field(i)->message_type();
      if (sub != nullptr && sub->file() == file_) set.insert(sub);
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const Descriptor* m : messages) {
      absl::flat_hash_set<const Descriptor*> grown = reach[m];
      for (const Descriptor* sub : reach[m]) {
        grown.insert(reach[sub].begin(), reach[sub].end());
      }
      if (grown.size() != reach[m].size()) {
        reach[m] = std::move(grown);
        changed = true;
      }
    }
  }
  absl::flat_hash_set<const Descriptor*> self_holding;
  for (const Descriptor* m : messages) {
    if (reach[m].contains(m)) self_holding.insert(m);
  }
  absl::flat_hash_set<const Descriptor*> below;
  for (const Descriptor* m : self_holding) {
    below.insert(reach[m].begin(), reach[m].end());
  }
  for (auto& generator : messages_) {
    const Descriptor* m = generator->descriptor();
    bool holds_self = self_holding.contains(m);
    bool reaches_self_holding = false;
    for (const Descriptor* s : self_holding) {
      if (reach[m].contains(s)) reaches_self_holding = true;
    }
    generator->set_holds_self(holds_self);
    generator->set_holder(holds_self ||
                          (below.contains(m) && reaches_self_holding));
  }

  FileDescriptorKest kest = StripSourceRetentionOptions(*file_);
  serialized_ = kest.SerializeAsString();
  return absl::OkStatus();
}

absl::Status FileGenerator::CheckNameCollisions() const {
  // Names at namespace scope, and the schema element each comes from.
  absl::flat_hash_map<std::string, std::string> names;
  auto add = [&](const std::string& cpp_name,
                 const std::string& schema_name) -> absl::Status {
    auto inserted = names.emplace(cpp_name, schema_name);
    if (!inserted.second && inserted.first->second != schema_name) {
      return absl::InvalidArgumentError(
          absl::StrCat(inserted.first->second, " and ", schema_name,
                       " have the same C++ name ", cpp_name, "."));
    }
    return absl::OkStatus();
  };
  for (const MessageGenerator* m : message_ptrs_) {
    absl::Status s = add(m->classname(), m->descriptor()->full_name());
    if (!s.ok()) return s;
    // Members of one class.
    absl::flat_hash_map<std::string, std::string> members;
    const Descriptor* d = m->descriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      for (const std::string& member :
           {FieldName(f), FieldNumberConstantName(f)}) {
        auto inserted = members.emplace(member, f->full_name());
        if (!inserted.second) {
          return absl::InvalidArgumentError(
              absl::StrCat(inserted.first->second, " and ", f->full_name(),
                           " have the same C++ name ", member, "."));
        }
      }
    }
  }
  for (const EnumDescriptor* e : enum_descriptors_) {
    absl::Status s = add(ClassName(e), e->full_name());
    if (!s.ok()) return s;
    for (int i = 0; i < e->value_count(); ++i) {
      const EnumValueDescriptor* v = e->value(i);
      // Aliases (values sharing a number) are distinct schema elements with
      // distinct names; only equal C++ names collide.
      s = add(PrefixedEnumValueName(v), v->full_name());
      if (!s.ok()) return s;
    }
  }
  for (const FieldDescriptor* x : FlattenExtensionsInFile(file_)) {
    if (x->extension_scope() != nullptr) continue;
    absl::Status s = add(ExtensionName(x), x->full_name());
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

// ============================================================================
// Shared pieces

void FileGenerator::GeneratePreamble(Formatter& format) {
  format.Set("filename", file_->name());
  format(
      "// Generated by the kestrium compiler.  DO NOT EDIT!\n"
      "// NO CHECKED-IN KESTRIUM GENCODE\n"
      "// source: $filename$");
  if (options_.opensource_runtime) format("// Kestrium C++ Version: 6.33.0");
  format("");
}

void FileGenerator::GenerateNamespaceOpener(Formatter& format) {
  std::string ns = NamespaceOf(file_);
  if (ns.empty()) return;
  for (absl::string_view part : absl::StrSplit(ns, "::")) {
    format.Raw(absl::StrCat("namespace ", part, " {"));
  }
}

void FileGenerator::GenerateNamespaceCloser(Formatter& format) {
  std::string ns = NamespaceOf(file_);
  if (ns.empty()) return;
  std::vector<std::string> parts = absl::StrSplit(ns, "::");
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    format.Raw(absl::StrCat("}  // namespace ", *it));
  }
}

// ============================================================================
// Header

void FileGenerator::GenerateHeader(io::Printer* printer, bool kest_h) {
  Formatter format(printer, CommonVars(options_));
  format.Set("export", ExportMacroName(file_));
  format.Set("dllexport_macro", ExportMacroName(file_));
  format.Set("dllexport_decl", options_.dllexport_decl);
  format.Set("tablestruct", TableStructName(file_));
  format.Set("desc_table", DescriptorTableName(file_));
  GeneratePreamble(format);
  const bool forwarding = options_.kest_h && !kest_h;
  std::string guard = HeaderGuard(file_->name(), kest_h ? ".kest.h" : ".ks.h");
  format.Set("guard", guard);
  format(
      "#ifndef $guard$\n"
      "#define $guard$\n"
      "\n"
      "#include <limits>\n"
      "#include <string>\n"
      "#include <type_traits>\n"
      "#include <utility>\n");
  if (forwarding) {
    // The declarations header holds everything; this one is what users and
    // the source include.
    format.Set("kest_h_name",
               absl::StrCat(StripKest(file_->name()), ".kest.h"));
    format(
        "#include \"$kest_h_name$\"  // IWYU pragma: export\n"
        "// @@kestc_insertion_point(includes)\n"
        "\n"
        "// @@kestc_insertion_point(global_scope)\n"
        "\n"
        "#endif  // $guard$");
    return;
  }
  GenerateHeaderBody(format, kest_h);
  format("#endif  // $guard$");
}

void FileGenerator::GenerateLibraryIncludes(Formatter& format) {
  if (options_.opensource_runtime) {
    format.Set("version_include",
               RuntimeInclude(options_, "runtime_version.h"));
    format(
        "#include $version_include$\n"
        "#if KESTRIUM_VERSION != 6033000\n"
        "#error \"Kestrium C++ gencode is built with an incompatible version "
        "of\"\n"
        "#error \"Kestrium C++ headers/runtime. See\"\n"
        "#error \"https://kestrium.orvane.dev/support/"
        "cross-version-runtime-guarantee#cpp\"\n"
        "#endif");
  }
  std::vector<std::string> includes = {"io/coded_stream.h",
                                       "arena.h",
                                       "arenastring.h",
                                       "generated_message_tctable_decl.h",
                                       "generated_message_util.h",
                                       "metadata_lite.h"};
  if (lite_) {
    includes.push_back("message_lite.h");
  } else {
    includes.push_back("generated_message_reflection.h");
    includes.push_back("message.h");
  }
  includes.push_back("has_bits.h");
  bool zero = false;
  for (const MessageGenerator* m : message_ptrs_) zero |= m->zero_fields();
  if (zero) includes.push_back("generated_message_bases.h");
  for (const std::string& inc : includes) {
    format.Raw(absl::StrCat("#include ", RuntimeInclude(options_, inc)));
  }
  bool maps = false;
  bool micro_strings = false;
  for (const MessageGenerator* m : message_ptrs_) {
    for (int i = 0; i < m->descriptor()->field_count(); ++i) {
      maps |= m->descriptor()->field(i)->is_map();
      micro_strings |= IsMicroStringField(m->descriptor()->field(i), options_);
    }
  }
  includes.clear();
  if (maps) {
    includes.push_back("map.h");
    if (lite_) {
      includes.push_back("map_field_lite.h");
    } else {
      includes.push_back("map_entry.h");
      includes.push_back("map_field.h");
    }
    includes.push_back("map_type_handler.h");
  }
  if (micro_strings) includes.push_back("micro_string.h");
  for (const std::string& inc : includes) {
    format.Raw(absl::StrCat("#include ", RuntimeInclude(options_, inc),
                            "  // IWYU pragma: export"));
  }
  for (const char* inc :
       {"repeated_field.h", "repeated_ptr_field.h", "extension_set.h"}) {
    format.Raw(absl::StrCat("#include ", RuntimeInclude(options_, inc),
                            "  // IWYU pragma: export"));
  }
  if (!lite_) {
    format.Raw(absl::StrCat("#include ",
                            RuntimeInclude(options_, "unknown_field_set.h")));
  }
}

void FileGenerator::GenerateHeaderBody(Formatter& format, bool kest_h) {
  GenerateLibraryIncludes(format);
  for (int i = 0; i < file_->dependency_count(); ++i) {
    format.Raw(absl::StrCat("#include \"",
                            StripKest(file_->dependency(i)->name()),
                            kest_h ? ".kest.h" : ".ks.h", "\""));
  }
  if (options_.annotate_headers && !options_.annotation_pragma_name.empty()) {
    format.Set("pragma", options_.annotation_pragma_name);
    format.Set("pragma_guard", options_.annotation_guard_name);
    format.Set("meta_file",
               absl::StrCat(StripKest(file_->name()),
                            kest_h ? ".kest.h.meta" : ".ks.h.meta"));
    format(
        "#ifdef $pragma_guard$\n"
        "#pragma $pragma$ \"$meta_file$\"\n"
        "#endif  // $pragma_guard$");
  }
  format.Set("port_def", RuntimeInclude(options_, "port_def.inc"));
  format(
      "// @@kestc_insertion_point(includes)\n"
      "\n"
      "// Must be included last.\n"
      "#include $port_def$\n"
      "\n"
      "#define $dllexport_macro$$ dllexport_decl$\n");
  std::vector<std::string> undefs = MacrosToUndefine(file_);
  for (const std::string& name : undefs) {
    format.Raw(absl::StrCat("#ifdef ", name, "\n#undef ", name, "\n#endif  // ",
                            name));
  }
  if (!undefs.empty()) format("");
  // Lite files have no descriptors: no reflection tables to declare.
  if (!lite_) GenerateGlobalStateDeclarations(format);
  GenerateForwardDeclarations(format);
  GenerateNamespaceOpener(format);
  format("");
  for (const auto& e : enums_) e->GenerateDefinition(format.printer());
  format("$hrule_thick$");
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) printer_rule(format);
    messages_[i]->GenerateClassDefinition(format.printer());
    format("");
  }
  for (const auto& x : extensions_) {
    if (!x->IsScoped()) x->GenerateDeclaration(format.printer());
  }
  format("\n$hrule_thick$");
  format(
      "\n"
      "#ifdef __GNUC__\n"
      "#pragma GCC diagnostic push\n"
      "#pragma GCC diagnostic ignored \"-Wstrict-aliasing\"\n"
      "#endif  // __GNUC__");
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) format("$hrule_thin$");
    messages_[i]->GenerateInlineMethods(format.printer());
  }
  format(
      "#ifdef __GNUC__\n"
      "#pragma GCC diagnostic pop\n"
      "#endif  // __GNUC__\n"
      "\n"
      "// @@kestc_insertion_point(namespace_scope)");
  GenerateNamespaceCloser(format);
  format.Set("port_undef", RuntimeInclude(options_, "port_undef.inc"));
  format(
      "\n"
      "\n"
      "// @@kestc_insertion_point(global_scope)\n"
      "\n"
      "#include $port_undef$\n");
}

void FileGenerator::GenerateGlobalStateDeclarations(Formatter& format) {
  format.Set("id", IdentifierForm(file_->name()));
  format.Set("size", static_cast<int64_t>(serialized_.size()));
  format.Set("size1", static_cast<int64_t>(serialized_.size() + 1));
  format(
      "// Internal implementation detail -- do not use these members.\n"
      "struct $export$ $tablestruct$ {\n"
      "  static const ::uint32_t offsets[];\n"
      "};\n"
      "// The serialized FileDescriptorKest of this file ($size$ bytes, then a "
      "terminating\n"
      "// zero), from which the descriptor pool builds its descriptors.\n"
      "extern \"C\" $export$ const char "
      "descriptor_table_kestdef_$id$[$size1$];\n"
      "// What the descriptor machinery knows of this file: the bytes above, "
      "the\n"
      "// tables of the files it imports, and the layout of its messages.\n"
      "extern \"C\" $export$ const "
      "::orvane::kestrium::internal::DescriptorTable"
      "\n"
      "    $desc_table$;\n");
}

void FileGenerator::GenerateForwardDeclarations(Formatter& format) {
  if (messages_.empty() && enums_.empty()) return;
  GenerateNamespaceOpener(format);
  std::vector<std::string> enum_names;
  for (const EnumDescriptor* e : enum_descriptors_) {
    enum_names.push_back(ClassName(e));
  }
  std::sort(enum_names.begin(), enum_names.end());
  for (const std::string& name : enum_names) {
    format.Raw(absl::StrCat("enum ", name, " : int;"));
  }
  std::vector<const Descriptor*> sorted;
  for (const MessageGenerator* m : message_ptrs_) {
    sorted.push_back(m->descriptor());
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Descriptor* a, const Descriptor* b) {
              return ClassName(a) < ClassName(b);
            });
  for (const Descriptor* d : sorted) {
    Formatter f(format.printer(), format.vars());
    f.Set("classname", ClassName(d));
    f.Set("default_instance_type", DefaultInstanceType(d));
    f.Set("default_instance", DefaultInstanceName(d));
    f.Set("class_data", ClassDataName(d));
    f.Set("class_data_type", ClassDataType(d, lite_));
    f("class $classname$;\n"
      "struct $default_instance_type$;\n"
      "$export$ extern $default_instance_type$ $default_instance$;\n"
      "$export$ extern const ::orvane::kestrium::internal::$class_data_type$ "
      "$class_data$;");
  }
  GenerateNamespaceCloser(format);
  format("");
}

// ============================================================================
// Source

void FileGenerator::GenerateSource(io::Printer* printer) {
  Formatter format(printer, CommonVars(options_));
  format.Set("desc_table", DescriptorTableName(file_));
  format.Set("id", IdentifierForm(file_->name()));
  GeneratePreamble(format);
  format.Set("header", absl::StrCat(StripKest(file_->name()), ".ks.h"));
  format(
      "#include \"$header$\"\n"
      "\n"
      "#include <algorithm>\n"
      "#include <cstring>\n"
      "#include <string>\n"
      "#include <vector>\n"
      "\n"
      "#include \"absl/strings/str_cat.h\"\n"
      "#include \"absl/strings/str_join.h\"\n"
      "#include \"absl/strings/str_split.h\"");
  std::vector<const char*> includes = {
      "io/coded_stream.h", "generated_message_tctable_impl.h",
      "extension_set.h", "generated_message_util.h", "wire_format_lite.h"};
  if (!lite_) {
    includes.insert(includes.end(),
                    {"descriptor.h", "generated_message_reflection.h",
                     "unknown_field_set.h"});
  }
  includes.push_back("stubs/logging.h");
  for (const char* inc : includes) {
    format.Raw(absl::StrCat("#include ", RuntimeInclude(options_, inc)));
  }
  format.Set("port_def", RuntimeInclude(options_, "port_def.inc"));
  format(
      "// @@kestc_insertion_point(includes)\n"
      "\n"
      "// Must be included last.\n"
      "#include $port_def$\n"
      "KESTRIUM_PRAGMA_INIT_SEG\n"
      "namespace _ks = $ks$;\n"
      "namespace _ksi = $ksi$;\n"
      "namespace _fl = $ksi$::field_layout;");
  GenerateNamespaceOpener(format);
  format("");
  // Entry default instances first: the constant initializers of map
  // fields take their addresses.
  for (const auto& m : messages_) {
    if (m->is_map_entry()) m->GenerateConstexprConstructor(printer);
  }
  for (const auto& m : messages_) {
    if (!m->is_map_entry()) m->GenerateConstexprConstructor(printer);
  }
  GenerateNamespaceCloser(format);
  if (!lite_) GenerateReflectionTables(format);
  GenerateNamespaceOpener(format);
  for (size_t i = 0; i < enums_.size(); ++i) {
    int index =
        static_cast<int>(std::find(enum_order_.begin(), enum_order_.end(),
                                   enum_descriptors_[i]) -
                         enum_order_.begin());
    enums_[i]->GenerateMethods(printer, index);
  }
  format(
      "#if defined(__clang__)\n"
      "#pragma clang diagnostic push\n"
      "#pragma clang diagnostic ignored \"-Wuninitialized\"\n"
      "#endif  // __clang__");
  // The helpers of the descriptor methods (full files only).
  if (!lite_) GenerateDescriptorMethodHelpers(format);
  for (const auto& m : messages_) {
    format("$hrule_thick$");
    m->GenerateClassMethods(printer, message_ptrs_);
  }
  GenerateSourceTail(format);
}

void FileGenerator::GenerateDescriptorMethodHelpers(Formatter& format) {
  format("namespace {\n");
  bool uses_errors = false;
  bool uses_space = false;
  for (const MessageGenerator* m : message_ptrs_) {
    const Descriptor* d = m->descriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const Descriptor* sub = d->field(i)->message_type();
      if (sub == nullptr) continue;
      // Maps count their nodes themselves.
      if (!d->field(i)->is_map()) uses_space = true;
      if (m->NeedsIsInitialized() && scc_.HasRequiredFields(sub)) {
        uses_errors = true;
      }
    }
  }
  if (uses_errors) {
    format(
        "// Appends the missing required fields of `msg` (a set submessage) "
        "to\n"
        "// `errors`, each path prefixed with `prefix`.\n"
        "void AppendSubmessageErrors(const ::_ks::MessageLite& msg,\n"
        "                            const std::string& prefix,\n"
        "                            std::vector<std::string>* errors) {\n"
        "  if (msg.IsInitialized()) return;\n"
        "  for (absl::string_view path :\n"
        "       absl::StrSplit(msg.InitializationErrorString(), \", \",\n"
        "                      absl::SkipEmpty())) {\n"
        "    errors->push_back(absl::StrCat(prefix, path));\n"
        "  }\n"
        "}\n");
  }
  if (uses_space) {
    format(
        "// The space `msg` (a full message) uses, itself included.\n"
        "::size_t SubmessageSpaceUsed(const ::_ks::MessageLite& msg) {\n"
        "  return msg.GetClassData()->full().descriptor_methods->"
        "space_used_long(\n"
        "      msg);\n"
        "}\n");
  }
  format(
      "// The debug form of messages whose text format is not available.\n"
      "std::string AddressDebugString(const ::_ks::MessageLite& msg) {\n"
      "  return absl::StrCat(msg.GetTypeName(), \" at 0x\",\n"
      "                      absl::Hex(reinterpret_cast<uintptr_t>(&msg)));\n"
      "}\n"
      "\n"
      "}  // namespace\n");
}

void FileGenerator::GenerateSourceTail(Formatter& format) {
  io::Printer* printer = format.printer();
  for (const auto& x : extensions_) x->GenerateDefinition(printer);
  format("// @@kestc_insertion_point(namespace_scope)");
  GenerateNamespaceCloser(format);
  if (!extensions_.empty()) {
    format(
        "namespace {\n"
        "// Registers the extensions of $filename$ with the registry of\n"
        "// generated extensions when the library is loaded.\n"
        "const bool kExtensionsRegistered = [] {");
    for (const auto& x : extensions_) format.Raw(x->RegistrationStatement());
    format(
        "  return true;\n"
        "}();\n"
        "}  // namespace\n");
  }
  format.Set("port_undef", RuntimeInclude(options_, "port_undef.inc"));
  if (!lite_) {
    format(
        "// Adds $filename$ to the generated pool and the generated factory\n"
        "// when the library is loaded (its imports first).\n"
        "namespace {\n"
        "const bool kFileAdded = (::_ksi::AddDescriptors(&$desc_table$), "
        "true);\n"
        "}  // namespace\n");
  }
  format(
      "// @@kestc_insertion_point(global_scope)\n"
      "#if defined(__clang__)\n"
      "#pragma clang diagnostic pop\n"
      "#endif  // __clang__\n"
      "#include $port_undef$");
}

void FileGenerator::GenerateReflectionTables(Formatter& format) {
  Formatter f(format.printer(), format.vars());
  if (!enum_order_.empty()) {
    f.Set("enum_count", static_cast<int64_t>(enum_order_.size()));
    f("static const ::_ks::EnumDescriptor* file_level_enum_descriptors_$id$["
      "$enum_count$];");
  }
  std::vector<int> positions;
  if (!schema_order_.empty()) {
    f("const ::uint32_t TableStruct_$id$::offsets[] = {");
    int pos = 0;
    for (const MessageGenerator* m : schema_order_) {
      positions.push_back(pos);
      pos += const_cast<MessageGenerator*>(m)->GenerateOffsets(f.printer());
    }
    f("};\n\nstatic const ::_ksi::MigrationSchema schemas[] = {");
    for (size_t i = 0; i < schema_order_.size(); ++i) {
      f.Raw(absl::StrCat("    {", positions[i], ", sizeof(",
                         QualifiedClassName(schema_order_[i]->descriptor()),
                         ")},"));
    }
    f("};\nstatic const ::_ks::Message* const file_default_instances[] = {");
    for (const MessageGenerator* m : schema_order_) {
      f.Raw(absl::StrCat("    &", QualifiedDefaultInstanceName(m->descriptor()),
                         "._instance,"));
    }
    f("};\n");
  }
  GenerateSerializedDescriptor(f);
  const int deps = file_->dependency_count();
  if (deps > 0) {
    f.Set("deps", deps);
    f("static const ::_ksi::DescriptorTable* const $desc_table$_deps[$deps$] = "
      "{");
    for (int i = 0; i < deps; ++i) {
      f.Raw(absl::StrCat("    &::", DescriptorTableName(file_->dependency(i)),
                         ","));
    }
    f("};");
  }
  const bool has_messages = !schema_order_.empty();
  f.Set("size", static_cast<int64_t>(serialized_.size()));
  f.Set("escaped_filename", OctalEscape(file_->name()));
  f.Set("deps_array", deps > 0
                          ? absl::StrCat(DescriptorTableName(file_), "_deps")
                          : "nullptr");
  f.Set("num_deps", deps);
  f.Set("num_messages", static_cast<int64_t>(schema_order_.size()));
  f.Set("schemas", has_messages ? "schemas" : "nullptr");
  f.Set("instances", has_messages ? "file_default_instances" : "nullptr");
  f.Set("offsets", has_messages ? absl::StrCat("TableStruct_",
                                               f.vars().at("id"), "::offsets")
                                : "nullptr");
  f.Set("enum_array",
        enum_order_.empty()
            ? "nullptr"
            : absl::StrCat("file_level_enum_descriptors_", f.vars().at("id")));
  f("static ::absl::once_flag $desc_table$_once;\n"
    "KESTRIUM_CONSTINIT const ::_ksi::DescriptorTable $desc_table$ = {\n"
    "    false,\n"
    "    $size$,\n"
    "    descriptor_table_kestdef_$id$,\n"
    "    \"$escaped_filename$\",\n"
    "    &$desc_table$_once,\n"
    "    $deps_array$,\n"
    "    $num_deps$,\n"
    "    $num_messages$,\n"
    "    $schemas$,\n"
    "    $instances$,\n"
    "    $offsets$,\n"
    "    $enum_array$,\n"
    "    nullptr,  // no services\n"
    "};\n");
}

void FileGenerator::GenerateSerializedDescriptor(Formatter& format) {
  Formatter f(format.printer(), format.vars());
  f.Set("size", static_cast<int64_t>(serialized_.size()));
  f.Set("size1", static_cast<int64_t>(serialized_.size() + 1));
  f("// The serialized FileDescriptorKest of $filename$: $size$ bytes and a "
    "terminating\n"
    "// zero.\n"
    "extern \"C\" const char descriptor_table_kestdef_$id$[$size1$] =");
  // Octal escapes only (and "?" escaped), so no escape swallows the digit
  // after it and no trigraph forms.
  constexpr size_t kChunk = 40;
  for (size_t i = 0; i < serialized_.size(); i += kChunk) {
    absl::string_view piece = absl::string_view(serialized_).substr(i, kChunk);
    f.Raw(absl::StrCat("    \"", OctalEscape(piece), "\"",
                       i + kChunk >= serialized_.size() ? ";" : ""));
  }
  if (serialized_.empty()) f.Raw("    \"\";");
  f("");
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
