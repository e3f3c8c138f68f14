/*
 * Turns schema descriptors into the C++ names and literals that generated code uses, and answers
 * questions about a schema that steer the output. Most names build on a few primitives: ClassName
 * joins nested types and dodges reserved words, NamespaceOf maps the package, and IdentifierForm
 * escapes file names. The mode helpers flatten a file's nested declarations to see whether it uses
 * custom options it declares itself. MessageSCCAnalyzer groups mutually recursive messages into
 * components and keeps results in shared caches, so its answers build on earlier calls. Formatter
 * passes finished text to a printer with its variable map.
 */
#include "orvane/kestrium/compiler/cpp/helpers.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

const absl::flat_hash_set<absl::string_view>& Keywords() {
  // The set is built on first use and deliberately never freed, so it stays usable while other
  // static objects are being destroyed. NULL and assert are macros rather than keywords, but would
  // clash as identifiers just the same.
  static const auto* const kKeywords =
      new absl::flat_hash_set<absl::string_view>{
          "NULL",         "alignas",
          "alignof",      "and",
          "and_eq",       "asm",
          "assert",       "auto",
          "bitand",       "bitor",
          "bool",         "break",
          "case",         "catch",
          "char",         "class",
          "compl",        "const",
          "constexpr",    "const_cast",
          "continue",     "decltype",
          "default",      "delete",
          "do",           "double",
          "dynamic_cast", "else",
          "enum",         "explicit",
          "export",       "extern",
          "false",        "float",
          "for",          "friend",
          "goto",         "if",
          "inline",       "int",
          "long",         "mutable",
          "namespace",    "new",
          "noexcept",     "not",
          "not_eq",       "nullptr",
          "operator",     "or",
          "or_eq",        "private",
          "protected",    "public",
          "register",     "reinterpret_cast",
          "return",       "short",
          "signed",       "sizeof",
          "static",       "static_assert",
          "static_cast",  "struct",
          "switch",       "template",
          "this",         "thread_local",
          "throw",        "true",
          "try",          "typedef",
          "typeid",       "typename",
          "union",        "unsigned",
          "using",        "virtual",
          "void",         "volatile",
          "wchar_t",      "while",
          "xor",          "xor_eq",
          "char8_t",      "char16_t",
          "char32_t",     "concept",
          "consteval",    "constinit",
          "co_await",     "co_return",
          "co_yield",     "requires",
      };
  return *kKeywords;
}

// The match is case-sensitive and covers the whole name: a top-level message New is caught, while
// a nested one, already joined as Outer_New, is not.
bool IsReservedTypeName(absl::string_view name) {
  static const auto* const kNames =
      new absl::flat_hash_set<absl::string_view>{"GetDescriptor",
                                                 "GetReflection",
                                                 "default_instance",
                                                 "Swap",
                                                 "UnsafeArenaSwap",
                                                 "New",
                                                 "CopyFrom",
                                                 "MergeFrom",
                                                 "IsInitialized",
                                                 "GetMetadata",
                                                 "Clear"};
  return kNames->contains(name);
}

// Entries are lower case because callers lower-case the field name before asking.
bool IsReservedFieldName(absl::string_view name) {
  return name == "unknown_fields" || name == "mutable_unknown_fields" ||
         name == "descriptor" || name == "default_instance";
}

// At most one underscore is added, even if a name were in both lists. For example, class becomes
// class_ and Swap becomes Swap_.
std::string ResolveTypeKeyword(std::string name) {
  if (IsCppKeyword(name) || IsReservedTypeName(name)) name += "_";
  return name;
}

// The leading :: anchors lookup at the global scope, so an enclosing namespace with a similar name
// cannot capture the reference. Msg in package foo.bar gives ::foo::bar::Msg, and with no package
// ::Msg.
std::string WithNamespace(const FileDescriptor* file, absl::string_view name) {
  std::string ns = NamespaceOf(file);
  if (ns.empty()) return absl::StrCat("::", name);
  return absl::StrCat("::", ns, "::", name);
}

}  // namespace

// ============================================================================
// Names

std::string IdentifierForm(absl::string_view text) {
  // The underscore is itself escaped, as _5f, so an underscore in the result always starts an
  // escape and two different inputs never yield the same identifier. For example, a/b.kest becomes
  // a_2fb_2ekest.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (absl::ascii_isalnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
    } else {
      // Room for the underscore, two hex digits and the terminating NUL. The inner cast to
      // unsigned char stops a byte above 0x7f from being sign-extended into more digits than fit.
      char buf[4];
      std::snprintf(buf, sizeof(buf), "_%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    }
  }
  return out;
}

std::string UnderscoresToCamelCase(absl::string_view name,
                                   bool cap_first_letter) {
  std::string out;
  // Carries the decision to capitalize across characters, so several separators in a row act like
  // one. With cap_first_letter set, foo__bar2baz gives FooBar2Baz.
  bool cap_next = cap_first_letter;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(cap_next ? static_cast<char>(c - 'a' + 'A') : c);
      cap_next = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(c);
      cap_next = false;
    } else if (c >= '0' && c <= '9') {
      out.push_back(c);
      // A digit is kept but also acts as a word break, so the letter after it is capitalized.
      cap_next = true;
    } else {
      cap_next = true;
    }
  }
  return out;
}

bool IsCppKeyword(absl::string_view name) { return Keywords().contains(name); }

// Returns the namespace without a leading ::, or an empty string when there is no package. Each
// package component is checked on its own, so foo.class becomes foo::class_.
std::string NamespaceOf(const FileDescriptor* file) {
  if (file->package().empty()) return "";
  std::vector<std::string> parts = absl::StrSplit(file->package(), '.');
  for (std::string& part : parts) {
    if (IsCppKeyword(part)) part += "_";
  }
  return absl::StrJoin(parts, "::");
}

// Adds the leading :: only when there is a package, so an empty result can be put straight before
// ::Name.
std::string Namespace(const FileDescriptor* file) {
  std::string ns = NamespaceOf(file);
  return ns.empty() ? "" : absl::StrCat("::", ns);
}

// Nested types are flattened into one top-level name by recursing outward: Inner within Outer
// gives Outer_Inner. The parent part arrives already resolved, so a parent called class
// contributes class_ and the result is class__Inner.
std::string ClassName(const Descriptor* descriptor) {
  std::string name;
  if (descriptor->containing_type() != nullptr) {
    name = absl::StrCat(ClassName(descriptor->containing_type()), "_",
                        descriptor->name());
  } else {
    name = descriptor->name();
  }
  // The suffix goes on before the reserved-word check, so that check sees the final spelling. A
  // map entry FooEntry in Outer becomes Outer_FooEntry_DoNotUse.
  if (descriptor->options().map_entry()) name += "_DoNotUse";
  return ResolveTypeKeyword(std::move(name));
}

std::string ClassName(const EnumDescriptor* enum_descriptor) {
  if (enum_descriptor->containing_type() == nullptr) {
    return ResolveTypeKeyword(enum_descriptor->name());
  }
  return ResolveTypeKeyword(
      absl::StrCat(ClassName(enum_descriptor->containing_type()), "_",
                   enum_descriptor->name()));
}

std::string QualifiedClassName(const Descriptor* descriptor) {
  return WithNamespace(descriptor->file(), ClassName(descriptor));
}

std::string QualifiedClassName(const EnumDescriptor* enum_descriptor) {
  return WithNamespace(enum_descriptor->file(), ClassName(enum_descriptor));
}

std::string FieldName(const FieldDescriptor* field) {
  std::string name = absl::AsciiStrToLower(field->name());
  // A message whose options drop the standard descriptor accessor frees that name, so its field
  // may keep it without an underscore. Extensions do not get this exemption here.
  if (name == "descriptor" && !field->is_extension() &&
      field->containing_type() != nullptr &&
      field->containing_type()->options().no_standard_descriptor_accessor()) {
    return name;
  }
  if (IsCppKeyword(name) || IsReservedFieldName(name)) name += "_";
  return name;
}

std::string ExtensionName(const FieldDescriptor* extension) {
  std::string name = absl::AsciiStrToLower(extension->name());
  if (IsCppKeyword(name)) name += "_";
  // A keyword that already gained its underscore matches neither test below, so no name gets two.
  // Reserved field names matter only for extensions declared inside a message; one at file scope
  // called descriptor keeps its name.
  if (name == "swap") {
    name += "_";
  } else if (extension->extension_scope() != nullptr &&
             IsReservedFieldName(name)) {
    name += "_";
  }
  return name;
}

// Unlike field names, the case of the value is kept, so only an exact keyword match is altered.
std::string EnumValueName(const EnumValueDescriptor* value) {
  std::string name = value->name();
  if (IsCppKeyword(name)) name += "_";
  return name;
}

// Only values of nested enums need a prefix. For enum Color in message Outer the prefix is
// Outer_Color_, and PrefixedEnumValueName turns RED into Outer_Color_RED.
std::string EnumValuePrefix(const EnumDescriptor* enum_descriptor) {
  if (enum_descriptor->containing_type() == nullptr) return "";
  return absl::StrCat(ClassName(enum_descriptor), "_");
}

std::string PrefixedEnumValueName(const EnumValueDescriptor* value) {
  return absl::StrCat(EnumValuePrefix(value->type()), EnumValueName(value));
}

// Works from the field's declared name, not from FieldName, so a keyword escape never shows up:
// foo_bar gives kFooBar and class gives kClass.
std::string OneofCaseConstantName(const FieldDescriptor* field) {
  return absl::StrCat("k", UnderscoresToCamelCase(field->name(), true));
}

std::string FieldNumberConstantName(const FieldDescriptor* field) {
  return absl::StrCat("k", UnderscoresToCamelCase(field->name(), true),
                      "FieldNumber");
}

std::string DefaultInstanceType(const Descriptor* descriptor, bool split) {
  return absl::StrCat(ClassName(descriptor), split ? "__Impl_Split" : "",
                      "DefaultTypeInternal");
}

// For Foo this gives _Foo_default_instance_, or _Foo__Impl_Split_default_instance_ when split is
// set. The infix is the same as in DefaultInstanceType, and the two must stay in step.
std::string DefaultInstanceName(const Descriptor* descriptor, bool split) {
  return absl::StrCat("_", ClassName(descriptor), split ? "__Impl_Split" : "",
                      "_default_instance_");
}

std::string QualifiedDefaultInstanceName(const Descriptor* descriptor) {
  return WithNamespace(descriptor->file(), DefaultInstanceName(descriptor));
}

// The lite form carries the length of the full name plus one as a template argument, so a message
// named a.B, three characters long, gives ClassDataLite<4>. The full form has no size.
std::string ClassDataType(const Descriptor* descriptor, bool lite) {
  if (!lite) return "ClassDataFull";
  return absl::StrCat("ClassDataLite<", descriptor->full_name().size() + 1,
                      ">");
}

std::string ClassDataName(const Descriptor* descriptor) {
  return absl::StrCat(ClassName(descriptor), "_class_data_");
}

// The escaped path keeps tables of different files apart, since IdentifierForm never maps two
// names to one.
std::string DescriptorTableName(const FileDescriptor* file) {
  return absl::StrCat("descriptor_table_", IdentifierForm(file->name()));
}

std::string SerializedDescriptorName(const FileDescriptor* file) {
  return absl::StrCat("descriptor_table_kestdef_",
                      IdentifierForm(file->name()));
}

std::string TableStructName(const FileDescriptor* file) {
  return absl::StrCat("TableStruct_", IdentifierForm(file->name()));
}

std::string ExportMacroName(const FileDescriptor* file) {
  return absl::StrCat("KESTRIUM_INTERNAL_EXPORT_",
                      IdentifierForm(file->name()));
}

std::string HeaderGuard(absl::string_view filename, absl::string_view suffix) {
  std::string guard = IdentifierForm(absl::StrCat(filename, suffix));
  // An identifier cannot start with a digit, so 3d with suffix .h, escaped to 3d_2eh, becomes
  // K3d_2eh.
  if (!guard.empty() &&
      absl::ascii_isdigit(static_cast<unsigned char>(guard[0]))) {
    guard.insert(0, "K");
  }
  return guard;
}

std::string OctalEscape(absl::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char b = static_cast<unsigned char>(c);
    // Printable ASCII passes through except the quote and backslash, which would end or alter the
    // literal, and the question mark, which could form a trigraph.
    if (b >= 32 && b < 127 && c != '"' && c != '\\' && c != '?') {
      out.push_back(c);
    } else {
      char buf[5];
      // Three digits are always written because an octal escape takes at most three: byte 1
      // followed by the character 2 gives \0012, which still reads as two characters. The buffer
      // holds the backslash, the digits and the NUL.
      std::snprintf(buf, sizeof(buf), "\\%03o", static_cast<unsigned>(b));
      out += buf;
    }
  }
  return out;
}

int TagSize(int number) {
  // The low three bits of a tag hold the wire type, and varints carry seven bits per byte. Number
  // 15 gives 120 and fits one byte; 16 gives 128 and needs two. Casting before the shift keeps
  // large field numbers from overflowing a signed int.
  uint32_t tag = static_cast<uint32_t>(number) << 3;
  int size = 1;
  while (tag >= 0x80) {
    tag >>= 7;
    ++size;
  }
  return size;
}

std::string Int32ToCpp(int32_t value) {
  // C++ has no negative literals: 2147483648 is read first and does not fit a 32-bit int, so the
  // minimum is spelled as an expression. The parentheses keep it whole inside a larger one.
  if (value == INT32_MIN) return "(-2147483647 - 1)";
  return absl::StrCat(value);
}

// ============================================================================
// Files and modes

namespace {

// Whether `options` (an options message of an element of the file) holds
// one of the field numbers of `numbers`, as a known extension or as an
// unknown field.
bool OptionsUse(const Message& options,
                const absl::flat_hash_set<int>& numbers) {
  // Serializing and parsing again brings known extensions and unknown fields into one form, so a
  // single loop over top-level field numbers finds both. Options that cannot be parsed back count
  // as not using any.
  UnknownFieldSet fields;
  if (!fields.ParseFromString(options.SerializeAsString())) return false;
  for (int i = 0; i < fields.field_count(); ++i) {
    if (numbers.contains(fields.field(i).number())) return true;
  }
  return false;
}

// Appends pointers to the options of a message and its fields, oneofs, extensions and enums, then
// recurses into nested types. The options are not copied, so the descriptors must outlive the
// list.
void CollectOptionUses(const Descriptor* message,
                       std::vector<const Message*>* out) {
  out->push_back(&message->options());
  for (int i = 0; i < message->field_count(); ++i) {
    out->push_back(&message->field(i)->options());
  }
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    out->push_back(&message->oneof_decl(i)->options());
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    out->push_back(&message->extension(i)->options());
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    const EnumDescriptor* e = message->enum_type(i);
    out->push_back(&e->options());
    for (int j = 0; j < e->value_count(); ++j) {
      out->push_back(&e->value(j)->options());
    }
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectOptionUses(message->nested_type(i), out);
  }
}

}  // namespace

bool HasCustomOptionsUsedInSameFile(const FileDescriptor* file) {
  // Extensions of the runtime's option messages declared here, by number.
  absl::flat_hash_set<int> numbers;
  for (const FieldDescriptor* ext : FlattenExtensionsInFile(file)) {
    // For an extension, the containing type is the message being extended, not the one it is
    // declared in.
    const std::string& extendee = ext->containing_type()->full_name();
    if (absl::StartsWith(extendee, "orvane.kestrium.") &&
        absl::EndsWith(extendee, "Options")) {
      numbers.insert(ext->number());
    }
  }
  // Leaves early for the common file without such extensions, before any options are gathered and
  // serialized.
  if (numbers.empty()) return false;
  std::vector<const Message*> options = {&file->options()};
  for (int i = 0; i < file->message_type_count(); ++i) {
    CollectOptionUses(file->message_type(i), &options);
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    options.push_back(&e->options());
    for (int j = 0; j < e->value_count(); ++j) {
      options.push_back(&e->value(j)->options());
    }
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    options.push_back(&file->extension(i)->options());
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const ServiceDescriptor* s = file->service(i);
    options.push_back(&s->options());
    for (int j = 0; j < s->method_count(); ++j) {
      options.push_back(&s->method(j)->options());
    }
  }
  for (const Message* o : options) {
    if (OptionsUse(*o, numbers)) return true;
  }
  return false;
}

// Decides the mode from the enforced setting first, then from the file. The warning is written
// only when CODE_SIZE is turned into SPEED and is otherwise left untouched, so the caller should
// pass it in empty. A null warning is accepted.
FileOptions::OptimizeMode GetOptimizeFor(const FileDescriptor* file,
                                         const Options& options,
                                         std::string* warning) {
  static constexpr absl::string_view kCodeSizeWarning =
      "Kest states optimize_for = CODE_SIZE, but we cannot honor that "
      "because it contains custom option extensions defined in the same "
      "kest.";
  switch (options.enforce_mode) {
    case EnforceOptimizeMode::kSpeed:
      return FileOptions::SPEED;
    case EnforceOptimizeMode::kLiteRuntime:
      return FileOptions::LITE_RUNTIME;
    case EnforceOptimizeMode::kCodeSize:
      // Enforcing code size does not pull a lite file onto the full runtime; the file's own
      // LITE_RUNTIME wins and the custom option check is skipped.
      if (file->options().optimize_for() == FileOptions::LITE_RUNTIME) {
        return FileOptions::LITE_RUNTIME;
      }
      if (HasCustomOptionsUsedInSameFile(file)) {
        if (warning != nullptr) *warning = std::string(kCodeSizeWarning);
        return FileOptions::SPEED;
      }
      return FileOptions::CODE_SIZE;
    case EnforceOptimizeMode::kNone:
      break;
  }
  FileOptions::OptimizeMode mode = file->options().optimize_for();
  if (mode == FileOptions::CODE_SIZE && HasCustomOptionsUsedInSameFile(file)) {
    if (warning != nullptr) *warning = std::string(kCodeSizeWarning);
    return FileOptions::SPEED;
  }
  return mode;
}

absl::flat_hash_map<std::string, std::string> CommonVars(
    const Options& options) {
  const bool oss = options.opensource_runtime;
  // The values for ksi below derive from this one: the open-source runtime gives
  // ::orvane::kestrium::internal, the other ::kest2::internal.
  std::string ks = oss ? "::orvane::kestrium" : "::kest2";
  absl::flat_hash_map<std::string, std::string> vars = {
      {"ks", ks},
      {"ksi", absl::StrCat(ks, "::internal")},
      {"string", "std::string"},
      {"int8", "::int8_t"},
      {"int32", "::int32_t"},
      {"int64", "::int64_t"},
      {"uint8", "::uint8_t"},
      {"uint32", "::uint32_t"},
      {"uint64", "::uint64_t"},
      {"hrule_thick", absl::StrCat("// ", std::string(67, '='), "\n")},
      {"hrule_thin", absl::StrCat("// ", std::string(67, '-'), "\n")},
      {"nullable", "KESTRIUM_NULLABLE"},
      {"nonnull", "KESTRIUM_NONNULL"},
      {"ORVANE_KESTRIUM", oss ? "ORVANE_KESTRIUM" : "ORVANE3_KESTRIUM"},
      {"CHK", "ABSL_CHECK"},
      {"DCHK", "ABSL_DCHECK"},
  };
  return vars;
}

// The result includes the quotes. The base is joined with no separator, so unless empty it must
// end in a slash itself.
std::string RuntimeInclude(const Options& options, absl::string_view path) {
  return absl::StrCat("\"", options.runtime_include_base, "orvane/kestrium/",
                      path, "\"");
}

namespace {
void FlattenMessages(const Descriptor* message,
                     std::vector<const Descriptor*>* out) {
  // Adding the message before its nested types puts parents ahead of children. The enum and
  // extension lists follow this same order after their file-level entries.
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    FlattenMessages(message->nested_type(i), out);
  }
}
}  // namespace

std::vector<const Descriptor*> FlattenMessagesInFile(
    const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    FlattenMessages(file->message_type(i), &out);
  }
  return out;
}

std::vector<const EnumDescriptor*> FlattenEnumsInFile(
    const FileDescriptor* file) {
  std::vector<const EnumDescriptor*> out;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    out.push_back(file->enum_type(i));
  }
  for (const Descriptor* m : FlattenMessagesInFile(file)) {
    for (int i = 0; i < m->enum_type_count(); ++i)
      out.push_back(m->enum_type(i));
  }
  return out;
}

std::vector<const FieldDescriptor*> FlattenExtensionsInFile(
    const FileDescriptor* file) {
  std::vector<const FieldDescriptor*> out;
  for (int i = 0; i < file->extension_count(); ++i) {
    out.push_back(file->extension(i));
  }
  for (const Descriptor* m : FlattenMessagesInFile(file)) {
    for (int i = 0; i < m->extension_count(); ++i)
      out.push_back(m->extension(i));
  }
  return out;
}

HasbitMode GetFieldHasbitMode(const FieldDescriptor* field) {
  // The cast carries over only the numeric value, so the enumerators on both sides must agree
  // number for number.
  return static_cast<HasbitMode>(
      ::orvane::kestrium::internal::cpp::GetFieldHasbitModeWithoutProfile(
          field));
}

// ============================================================================
// MessageSCCAnalyzer

const MessageSCCAnalyzer::SCC* MessageSCCAnalyzer::GetSCC(
    const Descriptor* descriptor) {
  auto it = cache_.find(descriptor);
  if (it != cache_.end()) return it->second.scc;
  // An outermost search starts with an empty stack, so its start node is always the root of its
  // component and the returned pointer is set. The component belongs to the analyzer and must not
  // be used after it is gone.
  return DFS(descriptor).scc;
}

// Tarjan's algorithm over message fields and extensions declared in a type.
// Components are complete when `DFS` returns for their root.
MessageSCCAnalyzer::NodeData MessageSCCAnalyzer::DFS(
    const Descriptor* descriptor) {
  // This reference is used only before the recursion. Visiting children inserts into cache_, which
  // may move entries, so later steps look the node up again.
  NodeData& fresh = cache_[descriptor];
  fresh.index = fresh.lowlink = index_++;
  stack_.push_back(descriptor);
  auto visit = [&](const Descriptor* child) {
    auto it = cache_.find(child);
    if (it == cache_.end()) {
      // A newly visited child passes up the lowest index it can reach. If A has index 5 and refers
      // to B, index 6, which refers back to A, B ends with lowlink 5 and stays on the stack until
      // A closes the component. Children whose component is already finished change nothing.
      NodeData child_data = DFS(child);
      NodeData& self = cache_[descriptor];
      self.lowlink = std::min(self.lowlink, child_data.lowlink);
    } else if (it->second.scc == nullptr) {
      // On the stack: part of the component being built.
      NodeData& self = cache_[descriptor];
      self.lowlink = std::min(self.lowlink, it->second.index);
    }
  };
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const Descriptor* child = descriptor->field(i)->message_type();
    if (child != nullptr) visit(child);
  }
  for (int i = 0; i < descriptor->extension_count(); ++i) {
    const Descriptor* child = descriptor->extension(i)->message_type();
    if (child != nullptr) visit(child);
  }
  NodeData result = cache_[descriptor];
  // Nothing reachable from here leads to an earlier node still on the stack, so this node and
  // everything above it on the stack form one component. A node that is not a root returns with a
  // null scc, filled in later by its root.
  if (result.index == result.lowlink) {
    auto scc = std::make_unique<SCC>();
    for (;;) {
      const Descriptor* member = stack_.back();
      stack_.pop_back();
      scc->descriptors.push_back(member);
      cache_[member].scc = scc.get();
      if (member == descriptor) break;
    }
    // Pop order depends on where the search began; sorting by full name gives the same member
    // order from any starting point.
    std::sort(scc->descriptors.begin(), scc->descriptors.end(),
              [](const Descriptor* a, const Descriptor* b) {
                return a->full_name() < b->full_name();
              });
    absl::flat_hash_set<const SCC*> seen;
    for (const Descriptor* member : scc->descriptors) {
      auto add = [&](const Descriptor* child) {
        // Each child's component is already set here: it is either this one, assigned in the loop
        // above, or one that was finished earlier. The seen set keeps a component referred to by
        // several fields from being listed twice.
        const SCC* child_scc = cache_[child].scc;
        if (child_scc != scc.get() && seen.insert(child_scc).second) {
          scc->children.push_back(child_scc);
        }
      };
      for (int i = 0; i < member->field_count(); ++i) {
        const Descriptor* child = member->field(i)->message_type();
        if (child != nullptr) add(child);
      }
      for (int i = 0; i < member->extension_count(); ++i) {
        const Descriptor* child = member->extension(i)->message_type();
        if (child != nullptr) add(child);
      }
    }
    result.scc = scc.get();
    // Moving the unique_ptr hands over ownership without moving the SCC itself, so the raw
    // pointers in cache_ and in other components' children stay valid.
    garbage_.push_back(std::move(scc));
  }
  return result;
}

// The answer is transitive and stored per component, since members of a component all reach each
// other. The recursion ends because links between components cannot form a cycle.
bool MessageSCCAnalyzer::HasRequiredFields(const Descriptor* descriptor) {
  const SCC* scc = GetSCC(descriptor);
  auto it = required_.find(scc);
  if (it != required_.end()) return it->second;
  bool result = false;
  for (const Descriptor* member : scc->descriptors) {
    // An extension range counts as possibly required: extensions of this type can be declared
    // elsewhere, and the component graph does not follow them.
    if (member->extension_range_count() > 0) result = true;
    for (int i = 0; i < member->field_count() && !result; ++i) {
      const FieldDescriptor* field = member->field(i);
      if (field->is_required()) result = true;
    }
    if (result) break;
  }
  for (const SCC* child : scc->children) {
    if (result) break;
    // Any member would lead back to the same component, and front() is valid because a component
    // holds at least its root.
    if (HasRequiredFields(child->descriptors.front())) result = true;
  }
  required_[scc] = result;
  return result;
}

// ============================================================================
// Formatter

void Formatter::Set(absl::string_view key, int64_t value) {
  // Stores the number as text, replacing any earlier value for the key, and affects only later
  // prints.
  vars_[std::string(key)] = absl::StrCat(value);
}

void Formatter::operator()(absl::string_view text) const {
  // Variables are substituted and a newline is added, so the text should not end in one unless a
  // blank line is wanted.
  printer_->Print(vars_, absl::StrCat(text, "\n"));
}

void Formatter::Raw(absl::string_view text) const {
  // Bypasses substitution, so text containing the printer's variable delimiter comes out
  // unchanged.
  printer_->WriteRaw(text);
  printer_->WriteRaw("\n", 1);
}

}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
