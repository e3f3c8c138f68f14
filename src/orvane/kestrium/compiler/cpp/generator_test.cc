#include "orvane/kestrium/compiler/cpp/generator.h"

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/cpp/helpers.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the generator on `file`; the files it wrote, or an error text in
// `error`.
std::map<std::string, std::string> Generate(
    const FileDescriptor* file, const std::string& parameter,
    std::string* error = nullptr, bool tables_through_mini_parser = false) {
  CppGenerator generator;
  generator.set_tables_through_mini_parser(tables_through_mini_parser);
  CommandLineInterface::GeneratorContextImpl context({file});
  std::string text;
  bool ok = generator.Generate(file, parameter, &context, &text);
  if (error != nullptr) *error = text;
  if (!ok) return {};
  EXPECT_TRUE(text.empty()) << text;
  return context.files();
}

// Whether `text` holds `piece`; prints only the piece when it does not (the
// texts are whole generated files).
::testing::AssertionResult Contains(absl::string_view text,
                                    absl::string_view piece) {
  if (absl::StrContains(text, piece)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing: " << piece;
}

std::string ReadSource(const std::string& path) {
  std::ifstream in(absl::StrCat(KESTRIUM_TEST_SRCDIR, "/src/", path),
                   std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// ============================================================================
// The runtime's own schemas

// Equal texts, or the first line where they differ (the texts are whole
// generated files).
::testing::AssertionResult SameText(absl::string_view actual,
                                    absl::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::vector<absl::string_view> a = absl::StrSplit(actual, '\n');
  std::vector<absl::string_view> e = absl::StrSplit(expected, '\n');
  size_t i = 0;
  while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
  return ::testing::AssertionFailure()
         << "line " << i + 1
         << ":\n  actual:   " << (i < a.size() ? a[i] : "<end>")
         << "\n  expected: " << (i < e.size() ? e[i] : "<end>");
}

// Lines of `text` without the byte-range swap blocks of the checked-in
// classes (a comment, `::std::swap_ranges(` and its three argument lines).
std::string WithoutRangeSwaps(absl::string_view text) {
  std::vector<std::string> out;
  std::vector<absl::string_view> lines = absl::StrSplit(text, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "  // The pointers and numbers, one block.") {
      i += 4;
      continue;
    }
    out.emplace_back(lines[i]);
  }
  return absl::StrJoin(out, "\n");
}

// Lines of `text` without member-by-member swaps.
std::string WithoutMemberSwaps(absl::string_view text) {
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (absl::StartsWith(line, "  swap(_impl_.") &&
        !absl::StartsWith(line, "  swap(_impl_._has_bits_")) {
      continue;
    }
    out.emplace_back(line);
  }
  return absl::StrJoin(out, "\n");
}

// The checked-in classes of the runtime's schemas were written by the
// stage-0 generator in the shape this back end prints. They differ only
// where this back end is deliberately different: the guard names the
// schema file (".kest" included), merging a message into itself is checked
// in every build, and numbers and pointers are swapped member by member
// instead of as one byte range across members. (The checked-in classes parse
// every field through the mini parser, in a layout without fast slots.)
TEST(CppGeneratorTest, RuntimeSchemasMatchTheCheckedInClasses) {
  struct Case {
    const char* schema;
    const char* old_guard;
  };
  const Case cases[] = {
      {"orvane/kestrium/descriptor.kest",
       "orvane_2fkestrium_2fdescriptor_2eks_2eh"},
      {"orvane/kestrium/cpp_features.kest",
       "orvane_2fkestrium_2fcpp_5ffeatures_2eks_2eh"},
      {"orvane/kestrium/compiler/plugin.kest",
       "orvane_2fkestrium_2fcompiler_2fplugin_2eks_2eh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const FileDescriptor* file =
        DescriptorPool::generated_pool()->FindFileByName(c.schema);
    ASSERT_NE(file, nullptr);
    std::string error;
    auto files = Generate(file, "dllexport_decl=KESTRIUM_EXPORT", &error,
                          /*tables_through_mini_parser=*/true);
    ASSERT_EQ(error, "");
    const std::string base = StripKest(c.schema);
    ASSERT_EQ(files.size(), 2u);
    const std::string guard = HeaderGuard(c.schema, ".ks.h");
    EXPECT_EQ(guard, IdentifierForm(absl::StrCat(c.schema, ".ks.h")));
    EXPECT_TRUE(SameText(files[base + ".ks.h"],
                         absl::StrReplaceAll(ReadSource(base + ".ks.h"),
                                             {{c.old_guard, guard}})));
    const std::string& source = files[base + ".ks.cc"];
    EXPECT_FALSE(absl::StrContains(source, "swap_ranges"));
    EXPECT_FALSE(absl::StrContains(source, "KESTRIUM_DCHECK(&from != _this)"));
    EXPECT_TRUE(SameText(WithoutMemberSwaps(source),
                         WithoutRangeSwaps(absl::StrReplaceAll(
                             ReadSource(base + ".ks.cc"),
                             {{"KESTRIUM_DCHECK(&from != _this)",
                               "KESTRIUM_CHECK(&from != _this)"}}))));
  }
}

// ============================================================================
// Schemas of the tests

class CppGeneratorSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { test::BuildRuntimeSchemas(&pool_); }

  const FileDescriptor* Build(absl::string_view name, absl::string_view text) {
    const FileDescriptor* file = pool_.BuildFile(test::ParseSchema(name, text));
    EXPECT_NE(file, nullptr) << text;
    return file;
  }

  // The generator's error for `text` (empty when it succeeded).
  std::string ErrorFor(absl::string_view text,
                       const std::string& parameter = "") {
    // A pool of its own, so that cases may reuse names.
    auto pool = std::make_unique<DescriptorPool>();
    test::BuildRuntimeSchemas(pool.get());
    const FileDescriptor* file =
        pool->BuildFile(test::ParseSchema("err.kest", text));
    if (file == nullptr) return "schema did not build";
    pools_.push_back(std::move(pool));
    std::string error;
    Generate(file, parameter, &error);
    return error;
  }

  DescriptorPool pool_;
  std::vector<std::unique_ptr<DescriptorPool>> pools_;
};

TEST_F(CppGeneratorSchemaTest, OptionErrors) {
  const FileDescriptor* file = Build("opt.kest", R"(
    syntax = "kest2";
    package p;
    message A { optional int32 x = 1; }
    message B { optional int32 y = 1; }
  )");
  ASSERT_NE(file, nullptr);
  struct Case {
    const char* parameter;
    const char* error;  // a prefix of the error text
  };
  const Case cases[] = {
      {"foo", "Unknown generator option: foo"},
      {"speed,bar=1", "Unknown generator option: bar"},
      {"safe_boundary_check",
       "The safe_boundary_check option is not supported outside of Orvane."},
      {"enforced_boundary_check",
       "The safe_boundary_check option is not supported outside of Orvane."},
      {"lite_implicit_weak_fields=1",
       "There must be at least as many numbered .cc files as messages and "
       "extensions."},
      {"annotate_accessor", "The annotate_accessor option is not supported"},
      {"inject_field_listener_events", "Field listener events"},
      {"kests_for_field_listener_events=x.kest:opt.kest",
       "Field listener events"},
      {"descriptor_implicit_weak_messages",
       "The descriptor_implicit_weak_messages option is not supported"},
      {"dllexport_decl=A\tB",
       "The value of dllexport_decl holds a line break or control "
       "character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    std::string error;
    EXPECT_TRUE(Generate(file, c.parameter, &error).empty());
    EXPECT_TRUE(absl::StartsWith(error, c.error)) << error;
  }
  // Accepted keys that change nothing here, and a listener list that does
  // not name the file.
  for (const char* ok : {"speed", "code_size", "kest_static_reflection_h",
                         "force_eagerly_verified_lazy",
                         "experimental_strip_nonfunctional_codegen",
                         "kests_for_field_listener_events=x.kest",
                         "forbidden_field_listener_events=a+b"}) {
    std::string error;
    EXPECT_EQ(Generate(file, ok, &error).size(), 2u) << ok;
    EXPECT_EQ(error, "") << ok;
  }
}

TEST_F(CppGeneratorSchemaTest, InitializationChecksFollowCycles) {
  // A and B reach each other; only B has a required field, so both need a
  // check, and so does C, which holds A. D holds a cycle without required
  // fields (E <-> F) and needs none; X has an extension range.
  const FileDescriptor* file = Build("scc.kest", R"(
    syntax = "kest2";
    message A { optional B b = 1; }
    message B { optional A a = 1; required int32 r = 2; }
    message C { repeated A a = 1; }
    message D { optional E e = 1; }
    message E { optional F f = 1; }
    message F { optional E e = 1; optional int32 x = 2; }
    message X { extensions 10 to 20; }
    message S { extend X { optional A in_scope = 10; } }
  )");
  ASSERT_NE(file, nullptr);
  MessageSCCAnalyzer scc;
  struct Case {
    const char* name;
    bool needs_check;
  };
  for (const Case& c :
       {Case{"A", true}, Case{"B", true}, Case{"C", true}, Case{"D", false},
        Case{"E", false}, Case{"F", false}, Case{"X", true}}) {
    EXPECT_EQ(scc.HasRequiredFields(file->FindMessageTypeByName(c.name)),
              c.needs_check)
        << c.name;
  }
  EXPECT_EQ(scc.GetSCC(file->FindMessageTypeByName("A")),
            scc.GetSCC(file->FindMessageTypeByName("B")));
  EXPECT_NE(scc.GetSCC(file->FindMessageTypeByName("C")),
            scc.GetSCC(file->FindMessageTypeByName("A")));
  // The class data of C carries the check; D's has none.
  const std::string source = Generate(file, "")["scc.ks.cc"];
  EXPECT_TRUE(
      Contains(source, "&C::IsInitializedImpl,  // the required-field check"));
  EXPECT_TRUE(Contains(source,
                       "  for (const auto& element : this_._internal_a()) {\n"
                       "    if (!element.IsInitialized()) return false;\n"));
  EXPECT_FALSE(absl::StrContains(source, "D::IsInitializedImpl"));
  // S only scopes an extension of X: the check is X's, S (without fields)
  // declares none and defines none.
  EXPECT_FALSE(absl::StrContains(source, "S::IsInitializedImpl"));
}

TEST_F(CppGeneratorSchemaTest, OutputFilesAndGuards) {
  auto schema = [](absl::string_view package) {
    return absl::StrCat("syntax = \"kest2\"; package ", package,
                        "; message M { optional int32 x = 1; }");
  };
  const FileDescriptor* abc = Build("a/b-c.kest", schema("p1"));
  auto files = Generate(abc, "annotate_headers");
  std::vector<std::string> names;
  for (const auto& entry : files) names.push_back(entry.first);
  EXPECT_THAT(names,
              ElementsAre("a/b-c.ks.cc", "a/b-c.ks.h", "a/b-c.ks.h.meta"));
  EXPECT_THAT(files["a/b-c.ks.h"],
              HasSubstr("#ifndef a_2fb_2dc_2ekest_2eks_2eh\n"
                        "#define a_2fb_2dc_2ekest_2eks_2eh\n"));
  EXPECT_TRUE(absl::EndsWith(files["a/b-c.ks.h"],
                             "#endif  // a_2fb_2dc_2ekest_2eks_2eh\n"));
  // The class name is annotated with the message's path (4, 0).
  GeneratedCodeInfo info;
  ASSERT_TRUE(info.ParseFromString(files["a/b-c.ks.h.meta"]));
  ASSERT_EQ(info.annotation_size(), 1);
  EXPECT_THAT(info.annotation(0).path(), ElementsAre(4, 0));
  EXPECT_EQ(info.annotation(0).source_file(), "a/b-c.kest");
  const std::string& abc_header = files["a/b-c.ks.h"];
  EXPECT_EQ(
      abc_header.substr(info.annotation(0).begin(),
                        info.annotation(0).end() - info.annotation(0).begin()),
      "M");

  // The pragma that points tools at the annotations.
  files = Generate(abc,
                   "annotate_headers,annotation_pragma_name=kythe_metadata,"
                   "annotation_guard_name=KYTHE_IS_RUNNING");
  EXPECT_TRUE(Contains(files["a/b-c.ks.h"],
                       "#ifdef KYTHE_IS_RUNNING\n"
                       "#pragma kythe_metadata \"a/b-c.ks.h.meta\"\n"
                       "#endif  // KYTHE_IS_RUNNING\n"
                       "// @@kestc_insertion_point(includes)\n"));

  // A name starting with a digit would give a guard that is no identifier.
  const FileDescriptor* digit = Build("9lives.kest", schema("p2"));
  EXPECT_THAT(Generate(digit, "")["9lives.ks.h"],
              HasSubstr("#ifndef K9lives_2ekest_2eks_2eh\n"));

  // The declarations header and the header that forwards to it.
  const FileDescriptor* decl = Build("d.kest", schema("p3"));
  files = Generate(decl, "kest_h");
  EXPECT_TRUE(Contains(files["d.kest.h"], "#ifndef d_2ekest_2ekest_2eh\n"));
  EXPECT_TRUE(Contains(files["d.kest.h"], " M final : public"));
  EXPECT_TRUE(Contains(files["d.ks.h"], "#include \"d.kest.h\""));
  EXPECT_FALSE(absl::StrContains(files["d.ks.h"], "class "));

  // The preamble and the export macro of lite,dllexport_decl's sibling.
  files = Generate(decl, "dllexport_decl=MY_API");
  EXPECT_TRUE(
      absl::StartsWith(files["d.ks.h"],
                       "// Generated by the kestrium compiler.  DO NOT EDIT!\n"
                       "// NO CHECKED-IN KESTRIUM GENCODE\n"
                       "// source: d.kest\n"
                       "// Kestrium C++ Version: 6.33.0\n\n"));
  EXPECT_THAT(files["d.ks.h"],
              HasSubstr("#define KESTRIUM_INTERNAL_EXPORT_d_2ekest MY_API\n"));
  EXPECT_THAT(files["d.ks.h"],
              HasSubstr("class KESTRIUM_INTERNAL_EXPORT_d_2ekest M final"));
}

TEST(CppNamesTest, IdentifierFormAndKeywords) {
  EXPECT_EQ(IdentifierForm("a/b.c_d-9"), "a_2fb_2ec_5fd_2d9");
  EXPECT_TRUE(IsCppKeyword("co_await"));
  EXPECT_TRUE(IsCppKeyword("NULL"));
  EXPECT_FALSE(IsCppKeyword("Clear"));
  EXPECT_EQ(OctalEscape("a\"?\\\n\x01z"), "a\\042\\077\\134\\012\\001z");
  EXPECT_EQ(Int32ToCpp(INT32_MIN), "(-2147483647 - 1)");
}

TEST_F(CppGeneratorSchemaTest, NamesAvoidKeywordsAndReservedNames) {
  const FileDescriptor* file = Build("names.kest", R"(
    syntax = "kest2";
    package for.my;
    message Clear { optional int32 class = 1; optional int32 descriptor = 2; }
    message Outer { message Inner { optional int32 x = 1; } }
    message Plain {
      option no_standard_descriptor_accessor = true;
      optional int32 descriptor = 1;
      optional int32 default_instance = 2;
      optional int32 foo_bar = 3;
    }
    enum E { auto = 0; X = 1; }
  )");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(NamespaceOf(file), "for_::my");
  const Descriptor* clear = file->message_type(0);
  EXPECT_EQ(ClassName(clear), "Clear_");
  EXPECT_EQ(QualifiedClassName(clear), "::for_::my::Clear_");
  EXPECT_EQ(FieldName(clear->field(0)), "class_");
  EXPECT_EQ(FieldName(clear->field(1)), "descriptor_");
  EXPECT_EQ(ClassName(file->message_type(1)->nested_type(0)), "Outer_Inner");
  const Descriptor* plain = file->message_type(2);
  EXPECT_EQ(FieldName(plain->field(0)), "descriptor");
  EXPECT_EQ(FieldName(plain->field(1)), "default_instance_");
  EXPECT_EQ(FieldNumberConstantName(plain->field(2)), "kFooBarFieldNumber");
  EXPECT_EQ(OneofCaseConstantName(plain->field(2)), "kFooBar");
  EXPECT_EQ(EnumValueName(file->enum_type(0)->value(0)), "auto_");
  EXPECT_EQ(DefaultInstanceName(clear), "_Clear__default_instance_");
  EXPECT_EQ(ClassDataName(clear), "Clear__class_data_");
  EXPECT_EQ(ClassDataType(clear, /*lite=*/true), "ClassDataLite<13>");
  EXPECT_EQ(DescriptorTableName(file), "descriptor_table_names_2ekest");

  auto files = Generate(file, "");
  const std::string& header = files["names.ks.h"];
  EXPECT_TRUE(Contains(header, "namespace for_ {\nnamespace my {"));
  EXPECT_TRUE(Contains(header, "  ::int32_t class_() const;"));
  // No descriptor() in a message that asks for none; its field keeps the
  // name.
  EXPECT_TRUE(Contains(header, "  ::int32_t descriptor() const;"));
  size_t accessors = 0;
  for (size_t pos = 0;
       (pos = header.find("static const ::orvane::kestrium::Descriptor* "
                          "descriptor()",
                          pos)) != std::string::npos;
       ++pos) {
    ++accessors;
  }
  EXPECT_EQ(accessors, 3u);  // Clear_, Outer, Outer_Inner
}

TEST_F(CppGeneratorSchemaTest, CollidingNamesAreErrors) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {"syntax = \"kest2\"; message A { message B {} } message A_B {}",
       "A.B and A_B have the same C++ name A_B."},
      {"syntax = \"kest2\"; message M { optional int32 foo_bar = 1; "
       "optional int32 fooBar = 2; }",
       "M.foo_bar and M.fooBar have the same C++ name kFooBarFieldNumber."},
      {"syntax = \"kest2\"; message M { enum E { X = 0; } } message M_E_X {}",
       "M_E_X and M.X have the same C++ name M_E_X."},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ErrorFor(c.schema), HasSubstr(c.error)) << c.schema;
  }
}

TEST_F(CppGeneratorSchemaTest, FamiliesNotGeneratedYetAreErrors) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {"syntax = \"kest2\"; message M { optional bytes b = 1 [ctype = "
       "CORD]; }",
       "M.b: string fields held as cords are not generated by the C++ back "
       "end yet."},
      {"syntax = \"kest2\"; message M { optional M m = 1 [weak = true]; }",
       "M.m: weak fields are not supported"},
      {"syntax = \"kest2\"; option cc_generic_services = true; message M {} "
       "service S { rpc Call(M) returns (M); }",
       "Generic services (cc_generic_services) are not generated"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ErrorFor(c.schema), HasSubstr(c.error)) << c.schema;
  }
}

// Map fields: an entry class per map in full files (none in lite ones), the
// map accessors with their insertion points, and the storage each runtime
// expects.
TEST_F(CppGeneratorSchemaTest, MapFields) {
  const char* schema =
      "syntax = \"kest3\"; package %s;\n"
      "enum E { E0 = 0; }\n"
      "message V { int32 x = 1; }\n"
      "message M {\n"
      "  map<string, V> by_name = 1;\n"
      "  map<int64, E> codes = 2;\n"
      "}\n";
  const FileDescriptor* full = Build("maps.kest", absl::StrFormat(schema, "p"));
  auto files = Generate(full, "");
  const std::string& header = files["maps.ks.h"];
  EXPECT_TRUE(Contains(header,
                       " M_ByNameEntry_DoNotUse final\n"
                       "    : public ::orvane::kestrium::internal::MapEntry<"
                       "M_ByNameEntry_DoNotUse, std::string, ::p::V,"));
  EXPECT_TRUE(Contains(
      header,
      "  const ::orvane::kestrium::Map<std::string, ::p::V>& by_name() "
      "const;\n"
      "  ::orvane::kestrium::Map<std::string, ::p::V>* "
      "mutable_by_name();"));
  EXPECT_TRUE(Contains(header, "::orvane::kestrium::Map<::int64_t, ::p::E>*"));
  EXPECT_TRUE(
      Contains(header, "// @@kestc_insertion_point(field_map:p.M.codes)"));
  EXPECT_TRUE(Contains(
      header, "// @@kestc_insertion_point(field_mutable_map:p.M.by_name)"));
  EXPECT_TRUE(Contains(header,
                       "::orvane::kestrium::internal::MapField<"
                       "::p::M_ByNameEntry_DoNotUse, std::string"));
  // Entry types are no part of the message's interface.
  EXPECT_FALSE(absl::StrContains(header, "using ByNameEntry ="));

  const FileDescriptor* lite =
      Build("lmaps.kest",
            absl::StrFormat(schema, "l; option optimize_for = LITE_RUNTIME"));
  files = Generate(lite, "");
  const std::string& lite_header = files["lmaps.ks.h"];
  EXPECT_TRUE(Contains(lite_header,
                       "::orvane::kestrium::internal::MapFieldLite<"
                       "std::string, ::l::V> by_name_;"));
  EXPECT_FALSE(absl::StrContains(lite_header, "_DoNotUse"));
}

// Groups are message fields named after their type in lower case; group
// extensions are message extensions of the group type.
TEST_F(CppGeneratorSchemaTest, GroupFields) {
  const FileDescriptor* file = Build(
      "groups.kest",
      "syntax = \"kest2\"; package g;\n"
      "message M {\n"
      "  optional group Inner = 1 { optional int32 x = 2; }\n"
      "  repeated group Item = 3 { optional int32 y = 4; }\n"
      "  extensions 10 to 20;\n"
      "}\n"
      "extend M { optional group Ext = 10 { optional int32 z = 11; } }\n");
  auto files = Generate(file, "");
  const std::string& header = files["groups.ks.h"];
  EXPECT_TRUE(Contains(header, "  const ::g::M_Inner& inner() const;"));
  EXPECT_TRUE(Contains(header, "  ::g::M_Item* add_item();"));
  EXPECT_TRUE(
      Contains(header, "// @@kestc_insertion_point(field_mutable:g.M.inner)"));
  EXPECT_TRUE(Contains(header, "MessageTypeTraits<::g::Ext>, 10,"));
  EXPECT_TRUE(Contains(files["groups.ks.cc"], "InternalWriteGroup("));
}

// Edition 2024 reads strings as views unless a field asks for standard
// strings; views have no mutable, release or set_allocated accessors.
TEST_F(CppGeneratorSchemaTest, StringViewFields) {
  const FileDescriptor* file =
      Build("views.kest",
            "edition = \"2024\"; package v;\n"
            "import \"orvane/kestrium/cpp_features.kest\";\n"
            "message M {\n"
            "  string s = 1;\n"
            "  repeated bytes r = 2;\n"
            "  string std = 3 [features.(ks.cpp).string_type = STRING];\n"
            "}\n");
  auto files = Generate(file, "");
  const std::string& header = files["views.ks.h"];
  EXPECT_TRUE(Contains(header,
                       "  ::absl::string_view s() const;\n"
                       "  template <typename Arg_ = ::absl::string_view>\n"
                       "  void set_s(Arg_&& arg);\n"));
  EXPECT_TRUE(Contains(header, "  ::absl::string_view r(int index) const;"));
  EXPECT_TRUE(Contains(header, "  void add_r(Arg_&& value);"));
  EXPECT_FALSE(absl::StrContains(header, " mutable_s()"));
  EXPECT_FALSE(absl::StrContains(header, " release_s()"));
  EXPECT_TRUE(Contains(header, "  std::string* mutable_std();"));
  EXPECT_TRUE(Contains(header, "// @@kestc_insertion_point(field_set:v.M.s)"));
}

// With experimental_cpp_micro_string, singular view strings outside oneofs
// with an empty default are MicroStrings, marked so in the reflection
// offsets; other strings keep their representation.
TEST_F(CppGeneratorSchemaTest, MicroStringFields) {
  const FileDescriptor* file = Build("micro.kest",
                                     "edition = \"2024\"; package u;\n"
                                     "message M {\n"
                                     "  string s = 1;\n"
                                     "  string d = 2 [default = \"x\"];\n"
                                     "  repeated string r = 3;\n"
                                     "  oneof k { string o = 4; }\n"
                                     "}\n");
  auto files = Generate(file, "experimental_cpp_micro_string");
  const std::string& header = files["micro.ks.h"];
  EXPECT_TRUE(
      Contains(header, "::orvane::kestrium::internal::MicroString s_;"));
  EXPECT_TRUE(
      Contains(header, "::orvane::kestrium::internal::ArenaStringPtr d_;"));
  EXPECT_TRUE(
      Contains(header, "::orvane::kestrium::internal::ArenaStringPtr o_;"));
  EXPECT_TRUE(Contains(header, "#include \"orvane/kestrium/micro_string.h\""));
  EXPECT_TRUE(Contains(files["micro.ks.cc"],
                       "KESTRIUM_FIELD_OFFSET(::u::M, _impl_.s_) |\n"
                       "        ::_ksi::ReflectionSchema::kMicroStringMask,"));
}

TEST_F(CppGeneratorSchemaTest, ValidateFeatures) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"enum E { A = 0; } message M { E e = 1 [features.field_presence = "
       "IMPLICIT, features.(ks.cpp).legacy_closed_enum = true]; }",
       "Field p.M.e has a closed enum type with implicit presence."},
      {"message M { int32 x = 1 [features.(ks.cpp).legacy_closed_enum = "
       "true]; }",
       "Field p.M.x specifies the legacy_closed_enum feature but has non-enum "
       "type."},
      {"message M { extensions 10 to 20; } extend M { string s = 10 "
       "[features.(ks.cpp).string_type = CORD]; }",
       "Extension p.s specifies CORD string type which is not supported for "
       "extensions."},
      {"message M { int32 x = 1 [features.(ks.cpp).string_type = VIEW]; }",
       "Field p.M.x specifies string_type, but is not a string nor bytes "
       "field."},
      {"message M { string s = 1 [ctype = CORD, features.(ks.cpp).string_type "
       "= VIEW]; }",
       "Field p.M.s specifies both string_type and ctype which is not "
       "supported."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorFor(absl::StrCat("edition = \"2023\"; package p; import "
                                    "\"orvane/kestrium/cpp_features.kest\"; ",
                                    c.body)),
              c.error)
        << c.body;
  }
}

TEST_F(CppGeneratorSchemaTest, EnumNames) {
  const FileDescriptor* file = Build("enums.kest", R"(
    syntax = "kest3";
    message Outer { enum Color { RED = 0; GREEN = 1; } }
    enum Color { BLUE = 0; }
  )");
  ASSERT_NE(file, nullptr);
  const std::string header = Generate(file, "")["enums.ks.h"];
  for (const char* text : {
           "  Outer_Color_RED = 0,\n  Outer_Color_GREEN = 1,\n",
           "  Outer_Color_Outer_Color_INT_MIN_SENTINEL_DO_NOT_USE_ =\n"
           "      std::numeric_limits<::int32_t>::min(),\n",
           "  Outer_Color_Outer_Color_INT_MAX_SENTINEL_DO_NOT_USE_ =\n"
           "      std::numeric_limits<::int32_t>::max(),\n",
           "inline constexpr Outer_Color Outer_Color_Color_MIN =",
           "inline constexpr Outer_Color Outer_Color_Color_MAX =",
           "inline constexpr int Outer_Color_Color_ARRAYSIZE = 1 + 1;",
           "  Color_INT_MIN_SENTINEL_DO_NOT_USE_ =",
           "inline constexpr Color Color_MIN =",
           "  static constexpr Color GREEN = Outer_Color_GREEN;",
           "  static constexpr int Color_ARRAYSIZE = "
           "Outer_Color_Color_ARRAYSIZE;",
       }) {
    EXPECT_TRUE(Contains(header, text));
  }

  // max + 1 does not fit an int: no _ARRAYSIZE at all.
  const FileDescriptor* big = Build("big.kest", R"(
    syntax = "kest2";
    enum Big { LOW = 0; HIGH = 2147483647; }
    message M { enum Inner { A = 2147483647; } }
  )");
  const std::string big_header = Generate(big, "")["big.ks.h"];
  EXPECT_TRUE(Contains(big_header, "const std::string& Big_Name(Big value);"));
  EXPECT_FALSE(absl::StrContains(big_header, "ARRAYSIZE"));
  EXPECT_TRUE(Contains(big_header, "static_cast<Big>(2147483647);"));
}

TEST_F(CppGeneratorSchemaTest, EnumNamesAsViewsFromEdition2024) {
  const FileDescriptor* file = Build("views.kest", R"(
    edition = "2024";
    enum Color { RED = 0; }
    message M { enum Kind { A = 0; } }
  )");
  ASSERT_NE(file, nullptr);
  auto files = Generate(file, "");
  EXPECT_TRUE(Contains(files["views.ks.h"],
                       " ::absl::string_view Color_Name(Color value);"));
  EXPECT_TRUE(
      Contains(files["views.ks.h"],
               "  static inline ::absl::string_view Kind_Name(Kind value) {"));
  EXPECT_TRUE(Contains(files["views.ks.cc"],
                       "::absl::string_view Color_Name(Color value) {"));
}

TEST_F(CppGeneratorSchemaTest, HasBitsAndLayout) {
  std::string fields;
  for (int i = 1; i <= 33; ++i) {
    absl::StrAppend(&fields, "optional int32 f", i, " = ", i, ";\n");
  }
  const FileDescriptor* file = Build("layout.kest", absl::StrCat(R"(
    syntax = "kest2";
    message Many {)",
                                                                 fields, R"(}
    message Mixed {
      optional int32 a = 1;
      optional int64 b = 2;
      optional bool c = 3;
      optional int32 d = 4;
    }
    message Empty {}
  )"));
  ASSERT_NE(file, nullptr);
  auto files = Generate(file, "");
  const std::string& header = files["layout.ks.h"];
  EXPECT_TRUE(Contains(header, "::HasBits<2> _has_bits_;"));
  // Falling alignment leaves no padding between the members; has-bits follow
  // the storage order.
  EXPECT_TRUE(Contains(header,
                       "    ::int64_t b_;\n"
                       "    ::int32_t a_;\n"
                       "    ::int32_t d_;\n"
                       "    bool c_;\n"
                       "  };"));
  const std::string& source = files["layout.ks.cc"];
  EXPECT_TRUE(Contains(source, "    // Mixed\n"));
  EXPECT_TRUE(Contains(source, "    1, 0, 3, 2,\n"));
  // A field-less message derives from the zero-fields base and has no
  // initialization check.
  EXPECT_TRUE(absl::StrContains(
      header,
      " Empty final : public ::orvane::kestrium::internal::ZeroFieldsBase"));
  EXPECT_TRUE(
      Contains(source, "          nullptr,  // the required-field check"));
  // Swaps are member by member (no byte range across members).
  EXPECT_TRUE(Contains(source,
                       "  swap(_impl_.b_, other->_impl_.b_);\n"
                       "  swap(_impl_.a_, other->_impl_.a_);\n"
                       "  swap(_impl_.d_, other->_impl_.d_);\n"
                       "  swap(_impl_.c_, other->_impl_.c_);\n"));
}

TEST_F(CppGeneratorSchemaTest, FastSlotFieldsComeFirstInTheLayout) {
  // `hot` can have a fast slot; `cold`'s number is beyond the fast table's
  // reach. With tables from the builder the slot raises `hot` above the
  // larger `cold`, and has-bits follow that order; the checked-in runtime
  // shape (no fast slots) orders by alignment alone.
  const FileDescriptor* file = Build("fast.kest", R"(
    syntax = "kest2";
    message M { optional int64 cold = 100000; optional int32 hot = 1; }
  )");
  ASSERT_NE(file, nullptr);
  auto fast = Generate(file, "");
  EXPECT_TRUE(Contains(fast["fast.ks.h"],
                       "    ::int32_t hot_;\n"
                       "    ::int64_t cold_;\n  };"));
  EXPECT_TRUE(Contains(fast["fast.ks.h"],
                       "inline void M::set_hot(::int32_t value) {\n"
                       "  _internal_set_hot(value);\n"
                       "  _impl_._has_bits_[0] |= 0x00000001u;\n"));
  EXPECT_TRUE(Contains(fast["fast.ks.cc"], "// fast entries"));
  auto mini = Generate(file, "", nullptr, /*tables_through_mini_parser=*/true);
  EXPECT_TRUE(Contains(mini["fast.ks.h"],
                       "    ::int64_t cold_;\n"
                       "    ::int32_t hot_;\n  };"));
  EXPECT_TRUE(Contains(mini["fast.ks.cc"],
                       "  // Every field is parsed by the mini parser."));
}

TEST_F(CppGeneratorSchemaTest, ExtensionRangesSerializeInNumberOrder) {
  const FileDescriptor* file = Build("ext.kest", R"(
    syntax = "kest2";
    message M {
      optional int32 low = 1;
      extensions 100 to 199;
      optional int32 high = 200;
      required int32 req = 300;
    }
  )");
  const std::string source = Generate(file, "")["ext.ks.cc"];
  size_t low = source.find("WriteInt32ToArray(\n        1,");
  size_t range = source.find("&default_instance(), 100, 200, target, stream);");
  size_t high = source.find("WriteInt32ToArray(\n        200,");
  ASSERT_NE(low, std::string::npos);
  ASSERT_NE(range, std::string::npos);
  ASSERT_NE(high, std::string::npos);
  EXPECT_LT(low, range);
  EXPECT_LT(range, high);
  // The required field and the extension range make an initialization check.
  EXPECT_TRUE(
      Contains(source, "&M::IsInitializedImpl,  // the required-field check"));
  EXPECT_TRUE(
      Contains(source, "if (!msg.has_req()) errors.push_back(\"req\");"));
}

TEST_F(CppGeneratorSchemaTest, NonEmptyStringDefaults) {
  const FileDescriptor* file = Build("defaults.kest", R"(
    syntax = "kest2";
    message M { optional bytes b = 1 [default = "\0001?"]; }
  )");
  ASSERT_NE(file, nullptr);
  auto files = Generate(file, "");
  const std::string& header = files["defaults.ks.h"];
  const std::string& source = files["defaults.ks.cc"];
  // The default lives in a LazyString member, written with octal escapes
  // only; a field still holding a default pointer reads as the default, and
  // clearing or mutating starts from it.
  EXPECT_TRUE(Contains(source,
                       "KESTRIUM_CONSTINIT ::_ksi::LazyString "
                       "M::_i_give_permission_to_break_this_code_default_b_{\n"
                       "    \"\\0001\\077\", 3};"));
  EXPECT_TRUE(Contains(header,
                       "  if (_impl_.b_.IsDefault()) return "
                       "_i_give_permission_to_break_this_code_default_"
                       "b_.get();\n  return _impl_.b_.Get();"));
  EXPECT_TRUE(Contains(header,
                       "_impl_.b_.ClearToDefault("
                       "_i_give_permission_to_break_this_code_default_"
                       "b_, GetArena());"));
  EXPECT_TRUE(Contains(header,
                       "return _impl_.b_.Mutable("
                       "_i_give_permission_to_break_this_code_default_"
                       "b_, GetArena());"));
  EXPECT_TRUE(Contains(source,
                       "    _impl_.b_.ClearToDefault("
                       "_i_give_permission_to_break_this_code_default_"
                       "b_, GetArena());"));
}

TEST_F(CppGeneratorSchemaTest, LazyMessagesAreHeldEagerly) {
  const FileDescriptor* file = Build("lazy.kest", R"(
    syntax = "kest2";
    message M { optional M m = 1 [lazy = true]; }
  )");
  ASSERT_NE(file, nullptr);
  std::string error;
  auto files = Generate(file, "", &error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(Contains(files["lazy.ks.h"], "    ::M* m_;\n"));
}

TEST_F(CppGeneratorSchemaTest, Oneofs) {
  const FileDescriptor* file = Build("oneof.kest", R"(
    syntax = "kest2";
    message Sub { required int32 id = 1; }
    message M {
      optional int32 before = 1;
      oneof kind { int32 num = 2; string text = 3; Sub sub = 4; }
    }
  )");
  ASSERT_NE(file, nullptr);
  auto files = Generate(file, "");
  const std::string& header = files["oneof.ks.h"];
  const std::string& source = files["oneof.ks.cc"];
  // The case enum and accessor, the members in a union beside the case
  // word, and no has-bits for them.
  EXPECT_TRUE(Contains(header,
                       "  enum KindCase {\n"
                       "    kNum = 2,\n"
                       "    kText = 3,\n"
                       "    kSub = 4,\n"
                       "    KIND_NOT_SET = 0,\n"
                       "  };\n\n"
                       "  KindCase kind_case() const;\n"));
  EXPECT_TRUE(Contains(header,
                       "    union KindUnion {\n"
                       "      constexpr KindUnion() : _constinit_{} {}\n"));
  EXPECT_TRUE(
      Contains(header, "    } kind_;\n    ::uint32_t _oneof_case_[1];\n"));
  EXPECT_TRUE(Contains(header, "::HasBits<1> _has_bits_;"));
  EXPECT_TRUE(Contains(header,
                       "inline bool M::has_num() const {\n"
                       "  return kind_case() == kNum;\n"));
  // Reflection finds the case word, each member in the union and the union.
  EXPECT_TRUE(
      Contains(source, "::_ksi::kHasHasbits | ::_ksi::kHasOneofCase |"));
  EXPECT_TRUE(Contains(source,
                       "KESTRIUM_FIELD_OFFSET(::M, _impl_.kind_.text_),\n"
                       "    KESTRIUM_FIELD_OFFSET(::M, _impl_.kind_.sub_),\n"
                       "    KESTRIUM_FIELD_OFFSET(::M, _impl_.kind_),\n"));
  // Size, merge and the initialization check go by the case.
  EXPECT_TRUE(
      Contains(source,
               "  switch (from.kind_case()) {\n"
               "    // num\n"
               "    case kNum: {\n"
               "      _this->_internal_set_num(from._internal_num());\n"));
  EXPECT_TRUE(Contains(
      source,
      "      if (!this_._impl_.kind_.sub_->IsInitialized()) return false;"));
  EXPECT_TRUE(Contains(
      source,
      "  swap(_impl_.kind_, other->_impl_.kind_);\n"
      "  swap(_impl_._oneof_case_[0], other->_impl_._oneof_case_[0]);"));
  // The checked-in runtime shape has no oneof tables.
  std::string error;
  Generate(file, "", &error, /*tables_through_mini_parser=*/true);
  EXPECT_EQ(error, "M: oneofs need the tables of the parse-table builder.");
}

TEST_F(CppGeneratorSchemaTest, LiteClasses) {
  const FileDescriptor* file = Build("lite.kest", R"(
    syntax = "kest2";
    package lt;
    enum E { A = 1; }
    message M { optional int32 x = 1; optional E e = 2; }
    message Empty {}
  )");
  ASSERT_NE(file, nullptr);
  // The `lite` parameter makes a full file lite; the export macro still
  // goes on every declaration.
  auto files = Generate(file, "lite,dllexport_decl=MY_API");
  const std::string& header = files["lite.ks.h"];
  const std::string& source = files["lite.ks.cc"];
  EXPECT_TRUE(Contains(
      header, "#define KESTRIUM_INTERNAL_EXPORT_lite_2ekest MY_API\n"));
  EXPECT_TRUE(Contains(header,
                       "class KESTRIUM_INTERNAL_EXPORT_lite_2ekest M final "
                       ": public ::orvane::kestrium::MessageLite\n"));
  // Field-less lite classes are ordinary lite classes.
  EXPECT_TRUE(Contains(
      header, " Empty final : public ::orvane::kestrium::MessageLite\n"));
  EXPECT_TRUE(
      Contains(header, "#include \"orvane/kestrium/message_lite.h\"\n"));
  EXPECT_TRUE(
      Contains(header, "inline const std::string& unknown_fields() const {"));
  EXPECT_TRUE(Contains(header,
                       "extern const ::orvane::kestrium::internal::"
                       "ClassDataLite<5> M_class_data_;"));
  EXPECT_TRUE(Contains(source, "      \"lt.M\",\n  };\n"));
  EXPECT_TRUE(Contains(source, "  _internal_metadata_.Clear<std::string>();"));
  EXPECT_TRUE(Contains(source, "::_ksi::TcParser::GenericFallbackLite"));
  // No descriptors, reflection or file registration.
  for (const char* absent :
       {"#include \"orvane/kestrium/message.h\"", "GetDescriptor",
        "GetMetadata", "E_descriptor", "descriptor_table_", "AddDescriptors",
        "TableStruct_", "UnknownFieldSet", "DescriptorMethods"}) {
    EXPECT_FALSE(absl::StrContains(header, absent)) << absent;
    EXPECT_FALSE(absl::StrContains(source, absent)) << absent;
  }
}

TEST_F(CppGeneratorSchemaTest, HintHasBitsGuardSizeAndSerializeAlike) {
  const FileDescriptor* file = Build("hint.kest", R"(
    syntax = "kest3";
    message M { int32 n = 1; string s = 2; repeated int32 r = 3; }
  )");
  auto files = Generate(file, "");
  const std::string& source = files["hint.ks.cc"];
  const std::string& header = files["hint.ks.h"];
  // Fields without presence have no has_; their hint bit is set by every
  // mutator, and a field is written and sized only with its bit set and a
  // non-default value.
  EXPECT_FALSE(absl::StrContains(header, "has_n()"));
  for (const char* cond :
       {"if ((cached_has_bits & 0x00000002u) != 0 && !_internal_s().empty()) {",
        "if ((cached_has_bits & 0x00000004u) != 0 && _internal_n() != 0) {"}) {
    size_t first = source.find(cond);
    ASSERT_NE(first, std::string::npos) << cond;
    // Once in _InternalSerialize, once in ByteSizeLong.
    EXPECT_NE(source.find(cond, first + 1), std::string::npos) << cond;
  }
  EXPECT_TRUE(Contains(header,
                       "inline void M::set_n(::int32_t value) {\n"
                       "  _internal_set_n(value);\n"
                       "  _impl_._has_bits_[0] |= 0x00000004u;\n"));
  EXPECT_TRUE(Contains(header,
                       "inline ::orvane::kestrium::RepeatedField<::int32_t>* "
                       "M::mutable_r() {\n"
                       "  _impl_._has_bits_[0] |= 0x00000001u;\n"));
  // An open enum field would be parsed without validation.
  EXPECT_TRUE(Contains(source, "::_fl::kFcOptional | ::_fl::kInt32"));
}

TEST_F(CppGeneratorSchemaTest, CodeSizeWithOwnCustomOptionsFallsBackToSpeed) {
  const FileDescriptor* file = Build("opts.kest", R"(
    syntax = "kest2";
    import "orvane/kestrium/descriptor.kest";
    option optimize_for = CODE_SIZE;
    extend orvane.kestrium.MessageOptions { optional int32 tag = 50000; }
    message M { option (tag) = 3; optional int32 x = 1; }
  )");
  ASSERT_NE(file, nullptr);
  ScopedLogCapture capture;
  EXPECT_EQ(Generate(file, "").size(), 2u);
  EXPECT_THAT(capture.messages(),
              ElementsAre("Kest states optimize_for = CODE_SIZE, but we cannot "
                          "honor that because it contains custom option "
                          "extensions defined in the same kest."));
}

}  // namespace
}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
