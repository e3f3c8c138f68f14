/*
 * Tests for descriptor pools: schema text is parsed into a file description, built into a pool,
 * and the resulting descriptors are checked by pointer identity, by name and by number. One
 * fixture builds a single rich schema eagerly before each of its tests. A second fixture fills
 * only a database, and its tests create pools over it that load files, or even field types, when
 * something asks for them. The generated-pool tests work on process-wide state instead, so what
 * they register stays registered and needs file and package names of its own. The last part drives
 * the symbol tables directly to check that checkpoints undo failed work.
 */
#include "orvane/kestrium/descriptor.h"

#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/cpp_features.ks.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/descriptor_tables.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace {

using test::RecordingErrorCollector;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using test::ParseSchema;

// Many tests address this schema by position, so declarations can be added at the end of a list
// but not moved. For example, b is the fifth field of Msg, which gives it index 4 and field number
// 5. The field numbers run 1 to 5 and then jump to 10 and 12 to 14, so lookups by number meet a
// consecutive run, a gap and values beyond it. Being a raw string, the default of data reaches the
// parser with its backslash escape intact.
constexpr absl::string_view kMainSchema = R"schema(
syntax = "kest2";
package pkg;

message Msg {
  optional int32 foo_bar = 1;
  optional string Baz_qux = 2 [json_name = "custom"];
  repeated Msg children = 3;
  oneof choice {
    int32 a = 4;
    string b = 5;
  }
  enum Color {
    RED = 0;
    GREEN = 1;
    BLUE = 2;
  }
  message Inner {
    optional int32 x = 1;
  }
  optional Color color = 10 [default = GREEN];
  required int64 big = 12 [default = -5];
  optional bytes data = 13 [default = "a\001b"];
  optional double ratio = 14 [default = 0.25];
  extensions 100 to 199;
  extend Msg {
    optional int32 scoped_ext = 101;
  }
  reserved 20 to 29;
  reserved "gone";
}

enum TopEnum {
  option allow_alias = true;
  ZERO = 0;
  ONE = 1;
  UNO = 1;
  FIVE = 5;
}

extend Msg {
  optional int32 top_ext = 100;
}

service Svc {
  rpc Call(Msg) returns (Msg.Inner);
}
)schema";

// Fixture with kMainSchema already built into a fresh pool, so one test cannot see names or cached
// values made by another. file_ and msg_ point into pool_ and are not deleted by the fixture.
class DescriptorTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes the test framework skip the test body, which is why the tests
  // can dereference file_ and msg_ without checking them again.
  void SetUp() override {
    file_ = pool_.BuildFileCollectingErrors(
        ParseSchema("pkg/main.kest", kMainSchema), &errors_);
    ASSERT_NE(file_, nullptr) << ::testing::PrintToString(errors_.errors);
    msg_ = pool_.FindMessageTypeByName("pkg.Msg");
    ASSERT_NE(msg_, nullptr);
  }

  DescriptorPool pool_;
  RecordingErrorCollector errors_{/*with_file=*/true};
  const FileDescriptor* file_ = nullptr;
  const Descriptor* msg_ = nullptr;
};

// ----------------------------------------------------------------------------
// Pool lookups by every key.

TEST_F(DescriptorTest, PoolFindsEachKindByFullName) {
  // Pointer equality is the point of these checks: a lookup by full name must return the very
  // object reached by walking down from the file, not an equal copy.
  EXPECT_EQ(pool_.FindFileByName("pkg/main.kest"), file_);
  EXPECT_EQ(pool_.FindMessageTypeByName("pkg.Msg.Inner"), msg_->nested_type(0));
  EXPECT_EQ(pool_.FindFieldByName("pkg.Msg.foo_bar"), msg_->field(0));
  EXPECT_EQ(pool_.FindOneofByName("pkg.Msg.choice"), msg_->oneof_decl(0));
  EXPECT_EQ(pool_.FindEnumTypeByName("pkg.Msg.Color"), msg_->enum_type(0));
  EXPECT_EQ(pool_.FindServiceByName("pkg.Svc"), file_->service(0));
  EXPECT_EQ(pool_.FindMethodByName("pkg.Svc.Call"),
            file_->service(0)->method(0));

  // Extensions are found only as extensions, fields only as fields.
  EXPECT_EQ(pool_.FindFieldByName("pkg.top_ext"), nullptr);
  EXPECT_EQ(pool_.FindExtensionByName("pkg.top_ext"), file_->extension(0));
  EXPECT_EQ(pool_.FindExtensionByName("pkg.Msg.scoped_ext"),
            msg_->extension(0));
  EXPECT_EQ(pool_.FindExtensionByName("pkg.Msg.foo_bar"), nullptr);

  // A kind mismatch and unknown names give null.
  EXPECT_EQ(pool_.FindMessageTypeByName("pkg.Msg.foo_bar"), nullptr);
  EXPECT_EQ(pool_.FindMessageTypeByName("pkg.Nope"), nullptr);
  EXPECT_EQ(pool_.FindFileByName("nope.kest"), nullptr);

  // Any symbol, packages included, leads to its file.
  EXPECT_EQ(pool_.FindFileContainingSymbol("pkg"), file_);
  EXPECT_EQ(pool_.FindFileContainingSymbol("pkg.Msg.GREEN"), file_);
  // Enum values live in the scope that encloses their enum, so GREEN is known as pkg.Msg.GREEN and
  // the name with Color in it is not a symbol.
  EXPECT_EQ(pool_.FindFileContainingSymbol("pkg.Msg.Color.GREEN"), nullptr);
  EXPECT_EQ(pool_.FindFileContainingSymbol("pkg.Svc.Call"), file_);
  EXPECT_EQ(pool_.FindFileContainingSymbol("pkg.Nope"), nullptr);
  EXPECT_TRUE(pool_.InternalIsFileLoaded("pkg/main.kest"));
}

TEST_F(DescriptorTest, EnumValuesAreSiblingsOfTheirEnum) {
  const EnumValueDescriptor* red = pool_.FindEnumValueByName("pkg.Msg.RED");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->full_name(), "pkg.Msg.RED");
  EXPECT_EQ(red->type()->full_name(), "pkg.Msg.Color");
  // The longer name fails although type() above reports pkg.Msg.Color, because the value's full
  // name leaves its enum out.
  EXPECT_EQ(pool_.FindEnumValueByName("pkg.Msg.Color.RED"), nullptr);
  EXPECT_EQ(pool_.FindEnumValueByName("pkg.ZERO")->type()->name(), "TopEnum");
  // Per-scope lookups find values under the enum and under its parent.
  EXPECT_EQ(msg_->FindEnumValueByName("GREEN"), msg_->enum_type(0)->value(1));
  EXPECT_EQ(msg_->enum_type(0)->FindValueByName("GREEN")->number(), 1);
  EXPECT_EQ(file_->FindEnumValueByName("FIVE")->number(), 5);
  // RED belongs to an enum nested in Msg. The lookup on the file covers just the enums declared at
  // file level, so FIVE is found above and RED is not.
  EXPECT_EQ(file_->FindEnumValueByName("RED"), nullptr);
}

TEST_F(DescriptorTest, ExtensionLookups) {
  const FieldDescriptor* top = file_->extension(0);
  // Both extensions extend Msg but are declared in different places, 100 at file level and 101
  // inside Msg. The lookup goes by extended message and number, so the place of declaration makes
  // no difference.
  EXPECT_EQ(pool_.FindExtensionByNumber(msg_, 100), top);
  EXPECT_EQ(pool_.FindExtensionByNumber(msg_, 101), msg_->extension(0));
  EXPECT_EQ(pool_.FindExtensionByNumber(msg_, 102), nullptr);
  // No extension ranges: null without a search.
  EXPECT_EQ(pool_.FindExtensionByNumber(msg_->nested_type(0), 1), nullptr);

  std::vector<const FieldDescriptor*> all;
  pool_.FindAllExtensions(msg_, &all);
  // ElementsAre also checks order, so number 100 has to come before 101 in the collected list.
  EXPECT_THAT(all, ElementsAre(top, msg_->extension(0)));

  // containing_type() is the message being extended, while extension_scope() is the message in
  // which the extension was declared. The latter is null for top_ext, which is declared at file
  // level, and Msg for scoped_ext, where the two happen to coincide.
  EXPECT_EQ(top->containing_type(), msg_);
  EXPECT_EQ(top->extension_scope(), nullptr);
  EXPECT_EQ(msg_->extension(0)->extension_scope(), msg_);
  EXPECT_EQ(pool_.FindExtensionByPrintableName(msg_, "pkg.top_ext"), top);
  // foo_bar is a regular field of Msg, so the extension lookup must refuse it even though the name
  // resolves.
  EXPECT_EQ(pool_.FindExtensionByPrintableName(msg_, "pkg.Msg.foo_bar"),
            nullptr);
  EXPECT_EQ(top->PrintableNameForExtension(), "pkg.top_ext");

  EXPECT_EQ(file_->FindExtensionByName("top_ext"), top);
  EXPECT_EQ(file_->FindExtensionByLowercaseName("top_ext"), top);
  EXPECT_EQ(file_->FindExtensionByCamelcaseName("topExt"), top);
  EXPECT_EQ(msg_->FindExtensionByName("scoped_ext"), msg_->extension(0));
  EXPECT_EQ(msg_->FindExtensionByCamelcaseName("scopedExt"), msg_->extension(0));
  // Being declared inside Msg and extending Msg still does not make scoped_ext one of its fields.
  EXPECT_EQ(msg_->FindFieldByName("scoped_ext"), nullptr);
}

// ----------------------------------------------------------------------------
// Lookups on descriptors.

TEST_F(DescriptorTest, MessageLookups) {
  EXPECT_EQ(msg_->FindFieldByNumber(1)->name(), "foo_bar");
  EXPECT_EQ(msg_->FindFieldByNumber(5)->name(), "b");
  // Fields 1 to 5 sit at index number minus one, but number 12 sits at index 6. Both cases must
  // work, and 11, which falls in the gap, must give null rather than a neighbour.
  EXPECT_EQ(msg_->FindFieldByNumber(12)->name(), "big");
  EXPECT_EQ(msg_->FindFieldByNumber(11), nullptr);
  EXPECT_EQ(msg_->FindFieldByNumber(100), nullptr);  // an extension's number
  EXPECT_EQ(msg_->FindFieldByNumber(0), nullptr);
  EXPECT_EQ(msg_->FindFieldByName("Baz_qux")->number(), 2);
  // The lowercase and camelcase lookups use names derived from Baz_qux: baz_qux with the capital
  // lowered, and bazQux with the underscore dropped and the following letter raised.
  EXPECT_EQ(msg_->FindFieldByLowercaseName("baz_qux")->number(), 2);
  EXPECT_EQ(msg_->FindFieldByCamelcaseName("bazQux")->number(), 2);
  EXPECT_EQ(msg_->FindFieldByName("baz_qux"), nullptr);  // case-sensitive
  EXPECT_EQ(msg_->FindOneofByName("choice")->field_count(), 2);
  EXPECT_EQ(msg_->FindNestedTypeByName("Inner"), msg_->nested_type(0));
  EXPECT_EQ(msg_->FindEnumTypeByName("Color"), msg_->enum_type(0));
  EXPECT_EQ(msg_->FindNestedTypeByName("Color"), nullptr);

  // The range is written as 100 to 199 with both ends included, so 199 is the last number inside
  // and 200 the first one outside. The reserved range 20 to 29 below follows the same rule.
  ASSERT_NE(msg_->FindExtensionRangeContainingNumber(199), nullptr);
  EXPECT_EQ(msg_->FindExtensionRangeContainingNumber(199)->start_number(), 100);
  EXPECT_EQ(msg_->FindExtensionRangeContainingNumber(200), nullptr);
  EXPECT_TRUE(msg_->IsReservedNumber(29));
  EXPECT_FALSE(msg_->IsReservedNumber(30));
  EXPECT_TRUE(msg_->IsReservedName("gone"));
  // Msg is not a map entry, so it has no key field to return.
  EXPECT_EQ(msg_->map_key(), nullptr);

  const OneofDescriptor* choice = msg_->oneof_decl(0);
  // A field in a oneof has two positions: b is at index 1 within choice and at index 4 within Msg.
  EXPECT_EQ(choice->field(1)->name(), "b");
  EXPECT_EQ(choice->field(1)->index_in_oneof(), 1);
  EXPECT_EQ(choice->field(1)->containing_oneof(), choice);
  EXPECT_EQ(choice->full_name(), "pkg.Msg.choice");
  EXPECT_FALSE(choice->is_synthetic());

  const ServiceDescriptor* svc = file_->service(0);
  EXPECT_EQ(svc->FindMethodByName("Call")->output_type(), msg_->nested_type(0));
  EXPECT_EQ(svc->FindMethodByName("Call")->input_type(), msg_);
  EXPECT_EQ(file_->FindServiceByName("Svc"), svc);
  EXPECT_EQ(file_->FindMessageTypeByName("Msg"), msg_);
  // The lookup on the file sees top-level messages. Inner is nested in Msg and is reached through
  // Msg or by its full name.
  EXPECT_EQ(file_->FindMessageTypeByName("Inner"), nullptr);
}

TEST_F(DescriptorTest, IndicesMatchPositions) {
  // index() must agree with the position used to fetch the descriptor, because callers use it to
  // go back from a descriptor to its place in the parent.
  for (int i = 0; i < msg_->field_count(); ++i) {
    EXPECT_EQ(msg_->field(i)->index(), i);
  }
  EXPECT_EQ(msg_->nested_type(0)->index(), 0);
  EXPECT_EQ(msg_->extension(0)->index(), 0);
  EXPECT_EQ(file_->extension(0)->index(), 0);
  // Index and number differ here: the value at position 3 is FIVE, whose number is 5, since the
  // alias UNO takes up a position without adding a new number.
  EXPECT_EQ(file_->enum_type(0)->value(3)->index(), 3);
  EXPECT_EQ(msg_->extension_range(0)->index(), 0);
}

TEST_F(DescriptorTest, EnumValueByNumber) {
  const EnumDescriptor* top = file_->enum_type(0);
  // Aliases: the first declared value of the number.
  EXPECT_EQ(top->FindValueByNumber(1)->name(), "ONE");
  // The numbers 0 and 1 are consecutive from the first value, while 5 stands apart, so the checks
  // cover both the run and the values behind it. Number 2 lies between them and must give null.
  EXPECT_EQ(top->FindValueByNumber(0)->name(), "ZERO");
  EXPECT_EQ(top->FindValueByNumber(5)->name(), "FIVE");  // past the dense run
  EXPECT_EQ(top->FindValueByNumber(2), nullptr);
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int before
  // the minus sign is applied. It checks that a number at the very edge of the range is simply not
  // found.
  EXPECT_EQ(top->FindValueByNumber(-2147483647 - 1), nullptr);

  // A number without a declared value gets a made-up descriptor whose name combines the enum's
  // name and the number. Unlike declared values, its full name lies below the enum, which keeps it
  // out of the enclosing scope, and its index is -1 because it has no position in the enum.
  const EnumValueDescriptor* unknown =
      top->FindValueByNumberCreatingIfUnknown(7);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->name(), "UNKNOWN_ENUM_VALUE_TopEnum_7");
  EXPECT_EQ(unknown->full_name(), "pkg.TopEnum.UNKNOWN_ENUM_VALUE_TopEnum_7");
  EXPECT_EQ(unknown->number(), 7);
  EXPECT_EQ(unknown->type(), top);
  EXPECT_EQ(unknown->index(), -1);
  // A second request returns the same object, so callers may compare such values by pointer.
  EXPECT_EQ(top->FindValueByNumberCreatingIfUnknown(7), unknown);
  // A declared number is answered with the declared value, here FIVE at position 3, and nothing
  // new is created.
  EXPECT_EQ(top->FindValueByNumberCreatingIfUnknown(5), top->value(3));
  // The plain lookup stays null even after 7 has been created, so whether a value counts as
  // declared does not depend on earlier calls.
  EXPECT_EQ(top->FindValueByNumber(7), nullptr);
}

TEST_F(DescriptorTest, UnknownEnumValuesAreCreatedOnceAcrossThreads) {
  const EnumDescriptor* color = msg_->enum_type(0);
  // The vector has its full size before the threads start and each thread writes its own element,
  // so the test needs no lock. Growing it inside the threads would move elements while others
  // write to them.
  std::vector<const EnumValueDescriptor*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes i while the threads run. The
    // remaining captures are references to objects that outlive the threads, which are joined
    // below.
    threads.emplace_back([&, i] {
      seen[i] = color->FindValueByNumberCreatingIfUnknown(42);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const EnumValueDescriptor* value : seen) EXPECT_EQ(value, seen[0]);
}

// ----------------------------------------------------------------------------
// Names.

TEST(FieldNamesTest, DerivedNames) {
  // One input name with the three names derived from it. The JSON name drops underscores and
  // raises the letter after each, and the camelcase name does the same but also lowers the first
  // letter.
  struct Case {
    const char* name;
    const char* lowercase;
    const char* camelcase;
    const char* json;
  };
  // _foo_ shows the order of the steps: the leading underscore raises f, giving Foo as the JSON
  // name, and the camelcase form then lowers it again to foo. In x1_2y the underscore precedes a
  // digit, which has no capital, so it just disappears. FOO becomes fOO because lowering touches
  // the first letter alone.
  const Case cases[] = {
      {"foo_bar", "foo_bar", "fooBar", "fooBar"},
      {"Foo_bar", "foo_bar", "fooBar", "FooBar"},
      {"foo__bar", "foo__bar", "fooBar", "fooBar"},
      {"_foo_", "_foo_", "foo", "Foo"},
      {"foo_", "foo_", "foo", "foo"},
      {"FOO", "foo", "fOO", "FOO"},
      {"x1_2y", "x1_2y", "x12y", "x12y"},
  };
  for (const Case& c : cases) {
    // Adds the input name to any failure message below, since the failing line is the same for
    // every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::ToLowercaseName(c.name), c.lowercase);
    EXPECT_EQ(internal::ToCamelcaseName(c.name), c.camelcase);
    EXPECT_EQ(internal::ToJsonName(c.name), c.json);
  }
}

TEST_F(DescriptorTest, FieldNames) {
  const FieldDescriptor* foo_bar = msg_->field(0);
  EXPECT_EQ(foo_bar->full_name(), "pkg.Msg.foo_bar");
  EXPECT_EQ(foo_bar->json_name(), "fooBar");
  // json_name() answers with a derived name when none was written, so has_json_name() is the way
  // to tell an explicit name from a derived one.
  EXPECT_FALSE(foo_bar->has_json_name());
  const FieldDescriptor* baz = msg_->field(1);
  EXPECT_EQ(baz->lowercase_name(), "baz_qux");
  EXPECT_EQ(baz->camelcase_name(), "bazQux");
  // The explicit JSON name replaces the derived one, while the lowercase and camelcase names still
  // come from the field's own name.
  EXPECT_EQ(baz->json_name(), "custom");
  EXPECT_TRUE(baz->has_json_name());
  // The full name of an extension follows the scope it was declared in, not the message it
  // extends. Both extensions extend pkg.Msg, yet top_ext sits directly under pkg.
  EXPECT_EQ(msg_->extension(0)->full_name(), "pkg.Msg.scoped_ext");
  EXPECT_EQ(file_->extension(0)->full_name(), "pkg.top_ext");
}

// ----------------------------------------------------------------------------
// Types, defaults and derived properties.

TEST_F(DescriptorTest, TypesAndDefaults) {
  const FieldDescriptor* color = msg_->FindFieldByName("color");
  EXPECT_EQ(color->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(color->cpp_type(), FieldDescriptor::CPPTYPE_ENUM);
  EXPECT_STREQ(color->type_name(), "enum");
  EXPECT_STREQ(color->cpp_type_name(), "enum");
  EXPECT_EQ(color->enum_type(), msg_->enum_type(0));
  EXPECT_EQ(color->default_value_enum()->name(), "GREEN");
  // The argument asks for quotes around string and bytes defaults. It leaves an enum default as
  // the bare value name, as this call with true shows.
  EXPECT_EQ(color->DefaultValueAsString(true), "GREEN");
  // The debug name of an enum field is its full type name with a leading dot, which marks it as
  // absolute.
  EXPECT_EQ(color->FieldTypeNameDebugString(), ".pkg.Msg.Color");

  const FieldDescriptor* big = msg_->FindFieldByName("big");
  EXPECT_EQ(big->label(), FieldDescriptor::LABEL_REQUIRED);
  EXPECT_TRUE(big->is_required());
  EXPECT_EQ(big->default_value_int64(), -5);
  EXPECT_EQ(big->DefaultValueAsString(false), "-5");

  const FieldDescriptor* data = msg_->FindFieldByName("data");
  // The escape in the schema becomes a single byte, so the default is three bytes long. In the C++
  // literal the octal escape ends after three digits, which keeps b as a character of its own.
  EXPECT_EQ(data->default_value_string(), std::string("a\001b", 3));
  // As text, the unprintable byte is written back as a backslash and three octal digits. The
  // three-byte value therefore prints as six characters, or eight with the quotes below.
  EXPECT_EQ(data->DefaultValueAsString(false), "a\\001b");
  EXPECT_EQ(data->DefaultValueAsString(true), "\"a\\001b\"");

  EXPECT_EQ(msg_->FindFieldByName("ratio")->DefaultValueAsString(false),
            "0.25");
  const FieldDescriptor* children = msg_->FindFieldByName("children");
  // A message may refer to itself, in which case the field's type is the same descriptor that
  // contains the field.
  EXPECT_EQ(children->message_type(), msg_);
  EXPECT_TRUE(children->is_repeated());
  EXPECT_FALSE(children->has_default_value());

  // Several schema types share one C++ type. The zigzag and fixed-width variants differ in how
  // they are encoded, not in the type that holds the value.
  EXPECT_EQ(FieldDescriptor::TypeToCppType(FieldDescriptor::TYPE_SINT64),
            FieldDescriptor::CPPTYPE_INT64);
  EXPECT_EQ(FieldDescriptor::TypeToCppType(FieldDescriptor::TYPE_FIXED32),
            FieldDescriptor::CPPTYPE_UINT32);
  EXPECT_STREQ(FieldDescriptor::LabelName(FieldDescriptor::LABEL_REPEATED),
               "repeated");
  // The largest field number is 2 to the power of 29, minus 1.
  EXPECT_EQ(FieldDescriptor::kMaxNumber, 536870911);
}

// Builds nearly the same message under both syntaxes and checks the properties that depend on
// them. The differences come from presence, packing, string validation and whether enums are
// closed, which the descriptors must work out because the schema text mostly leaves them unsaid.
TEST(FieldPropertiesTest, FollowSyntaxAndFeatures) {
  DescriptorPool pool;
  const FileDescriptor* kest2 = pool.BuildFile(ParseSchema("p2.kest", R"(
    syntax = "kest2";
    package p2;
    enum E { E0 = 0; }
    message M {
      optional int32 opt = 1;
      repeated int32 rep = 2;
      repeated int32 packed = 3 [packed = true];
      optional string str = 4;
      optional E e = 5;
      oneof o { int32 in_oneof = 6; }
      repeated string strs = 7;
    })"));
  // Same shape as the kest2 file but in another package, so both can live in one pool without
  // their names clashing.
  const FileDescriptor* kest3 = pool.BuildFile(ParseSchema("p3.kest", R"(
    syntax = "kest3";
    package p3;
    enum E { E0 = 0; }
    message M {
      int32 plain = 1;
      repeated int32 rep = 2;
      optional int32 opt = 3;
      string str = 4;
      E e = 5;
      M sub = 6;
    })"));
  ASSERT_NE(kest2, nullptr);
  ASSERT_NE(kest3, nullptr);

  const Descriptor* m2 = kest2->message_type(0);
  EXPECT_TRUE(m2->FindFieldByName("opt")->has_presence());
  EXPECT_TRUE(m2->FindFieldByName("opt")->has_optional_keyword());
  // In kest2 a repeated number is packed only on request, whereas the kest3 field rep below is
  // packed without asking. A repeated string is unpacked here too, as packing applies to scalar
  // numeric types.
  EXPECT_FALSE(m2->FindFieldByName("rep")->is_packed());
  EXPECT_TRUE(m2->FindFieldByName("packed")->is_packed());
  EXPECT_FALSE(m2->FindFieldByName("strs")->is_packed());
  EXPECT_FALSE(m2->FindFieldByName("str")->requires_utf8_validation());
  EXPECT_TRUE(m2->FindFieldByName("e")->legacy_enum_field_treated_as_closed());
  EXPECT_TRUE(kest2->enum_type(0)->is_closed());
  // A oneof member tracks presence because the oneof records which member is set, yet it was not
  // written with the optional keyword, so the two properties must stay separate.
  EXPECT_FALSE(m2->FindFieldByName("in_oneof")->has_optional_keyword());
  EXPECT_TRUE(m2->FindFieldByName("in_oneof")->has_presence());
  EXPECT_EQ(kest2->edition(), EDITION_KEST2);

  const Descriptor* m3 = kest3->message_type(0);
  EXPECT_FALSE(m3->FindFieldByName("plain")->has_presence());
  EXPECT_FALSE(m3->FindFieldByName("plain")->has_optional_keyword());
  EXPECT_TRUE(m3->FindFieldByName("rep")->is_packed());
  EXPECT_TRUE(m3->FindFieldByName("opt")->has_presence());
  EXPECT_TRUE(m3->FindFieldByName("opt")->has_optional_keyword());
  // An optional scalar in kest3 gets its presence by being wrapped in a synthetic oneof with one
  // member. Code that deals with oneofs from the schema should use the real_ accessors below,
  // which leave the wrapper out: the containing oneof is null and the count is 0.
  EXPECT_TRUE(m3->FindFieldByName("opt")->containing_oneof()->is_synthetic());
  EXPECT_EQ(m3->FindFieldByName("opt")->real_containing_oneof(), nullptr);
  EXPECT_EQ(m3->real_oneof_decl_count(), 0);
  EXPECT_TRUE(m3->FindFieldByName("str")->requires_utf8_validation());
  // A message field tracks presence in kest3 even without the optional keyword, unlike the scalar
  // field plain.
  EXPECT_TRUE(m3->FindFieldByName("sub")->has_presence());
  EXPECT_FALSE(m3->FindFieldByName("e")->legacy_enum_field_treated_as_closed());
  EXPECT_FALSE(kest3->enum_type(0)->is_closed());
  EXPECT_EQ(kest3->edition(), EDITION_KEST3);

  using internal::cpp::GetFieldHasbitModeWithoutProfile;
  // The results are compared as bare numbers, so renumbering them would fail here. The fields
  // without presence, plain and rep, give 2, the optional field gives 1, and the oneof member,
  // whose presence is kept by the oneof, gives 0.
  EXPECT_EQ(GetFieldHasbitModeWithoutProfile(m3->FindFieldByName("plain")), 2);
  EXPECT_EQ(GetFieldHasbitModeWithoutProfile(m3->FindFieldByName("rep")), 2);
  EXPECT_EQ(GetFieldHasbitModeWithoutProfile(m3->FindFieldByName("opt")), 1);
  EXPECT_EQ(GetFieldHasbitModeWithoutProfile(m2->FindFieldByName("in_oneof")),
            0);
  // For the same second argument the kest3 string gives 0 and the kest2 string gives 2, in line
  // with requires_utf8_validation() being true for the first and false for the second.
  EXPECT_EQ(internal::cpp::GetUtf8CheckMode(m3->FindFieldByName("str"), false),
            0);
  EXPECT_EQ(internal::cpp::GetUtf8CheckMode(m2->FindFieldByName("str"), false),
            2);
  // The kest3 enum is open, so numbers it does not declare are kept in the field. This is the
  // counterpart of legacy_enum_field_treated_as_closed() being false above.
  EXPECT_TRUE(internal::cpp::HasPreservingUnknownEnumSemantics(
      m3->FindFieldByName("e")));
}

TEST(CppHelpersTest, NamesAndFiles) {
  // The short name is the enumerator without its EDITION_ prefix, for plain years as well as for
  // named editions.
  EXPECT_EQ(internal::ShortEditionName(EDITION_2023), "2023");
  EXPECT_EQ(internal::ShortEditionName(EDITION_KEST2), "KEST2");
  EXPECT_EQ(internal::ShortEditionName(EDITION_LEGACY), "LEGACY");
  // The match goes by complete file name: two files that both belong to the runtime's own schemas
  // match, while another file in the same directory as the first does not.
  EXPECT_TRUE(internal::cpp::IsLazilyInitializedFile(
      "orvane/kestrium/cpp_features.kest"));
  EXPECT_TRUE(internal::cpp::IsLazilyInitializedFile(
      "net/kest2/kest/descriptor.kest"));
  EXPECT_FALSE(internal::cpp::IsLazilyInitializedFile("orvane/kestrium/any.kest"));
}

TEST(ExtensionDeclarationTest, EnforcementLevels) {
  DescriptorPool pool;
  const FileDescriptor* file = pool.BuildFile(ParseSchema("ext.kest", R"(
    syntax = "kest2";
    message M { extensions 1 to 10; }
    extend M { optional int32 e = 1; })"));
  ASSERT_NE(file, nullptr);
  const FieldDescriptor* ext = file->extension(0);
  // With no level set on the pool, declarations are not enforced. The level is then raised step by
  // step on the same pool, so the order of these calls matters.
  EXPECT_FALSE(pool.ShouldEnforceExtensionDeclaration(ext));
  pool.EnforceExtensionDeclarations(ExtDeclEnforcementLevel::kCustomExtensions);
  EXPECT_TRUE(pool.ShouldEnforceExtensionDeclaration(ext));
  pool.EnforceExtensionDeclarations(ExtDeclEnforcementLevel::kAllExtensions);
  EXPECT_TRUE(pool.ShouldEnforceExtensionDeclaration(ext));

  // Extensions declared in the descriptor schema itself are exempt at the
  // middle level.
  const FileDescriptor* descriptor_file = pool.BuildFile(ParseSchema(
      "orvane/kestrium/descriptor.kest", R"(
        syntax = "kest2";
        package fake;
        message N { extensions 1 to 10; }
        extend N { optional int32 e = 1; })"));
  ASSERT_NE(descriptor_file, nullptr);
  const FieldDescriptor* exempt = descriptor_file->extension(0);
  // The pool is still at the strictest level from above, so this call lowers it. The level can
  // therefore move in both directions, and it takes effect for files that are already built.
  pool.EnforceExtensionDeclarations(ExtDeclEnforcementLevel::kCustomExtensions);
  EXPECT_FALSE(pool.ShouldEnforceExtensionDeclaration(exempt));
  pool.EnforceExtensionDeclarations(ExtDeclEnforcementLevel::kAllExtensions);
  EXPECT_TRUE(pool.ShouldEnforceExtensionDeclaration(exempt));
}

// ----------------------------------------------------------------------------
// Conversion back to messages.

TEST_F(DescriptorTest, CopyToRoundTrips) {
  // Turns the built file back into a message and checks what was written explicitly against what
  // was merely derived, then uses the copy as input for another build.
  FileDescriptorKest copy;
  file_->CopyTo(&copy);
  EXPECT_EQ(copy.name(), "pkg/main.kest");
  EXPECT_EQ(copy.package(), "pkg");
  EXPECT_FALSE(copy.has_syntax());  // kest2 writes no syntax
  const DescriptorKest& msg = copy.message_type(0);
  // foo_bar has a scalar type, so no type name is written. children, checked below, refers to a
  // message and gets a name with a leading dot, which resolves to the same type from any scope.
  EXPECT_EQ(msg.field(0).type_name(), "");
  // The derived JSON name fooBar is left out of the copy, while the explicit one on the next field
  // is kept. Writing the derived name would make it look explicit after a rebuild.
  EXPECT_FALSE(msg.field(0).has_json_name());
  EXPECT_EQ(msg.field(1).json_name(), "custom");
  EXPECT_EQ(msg.field(2).type_name(), ".pkg.Msg");
  EXPECT_EQ(msg.field(3).oneof_index(), 0);
  EXPECT_EQ(copy.extension(0).extendee(), ".pkg.Msg");
  EXPECT_EQ(copy.service(0).method(0).output_type(), ".pkg.Msg.Inner");

  // The copy builds into an equal file elsewhere; building it again in the
  // same pool returns the existing file.
  DescriptorPool other;
  // A separate pool is needed because pool_ already holds this file and would have nothing to
  // rebuild.
  const FileDescriptor* rebuilt = other.BuildFile(copy);
  ASSERT_NE(rebuilt, nullptr);
  FileDescriptorKest again;
  rebuilt->CopyTo(&again);
  // Comparing the serialized bytes checks the whole content at once: a second trip through a pool
  // must neither add nor lose a field.
  EXPECT_EQ(again.SerializeAsString(), copy.SerializeAsString());
  EXPECT_EQ(other.BuildFile(copy), rebuilt);

  FileDescriptorKest heading;
  // The heading holds file-level data such as the package but none of the declarations.
  file_->CopyHeadingTo(&heading);
  EXPECT_EQ(heading.message_type_size(), 0);
  EXPECT_EQ(heading.package(), "pkg");
}

// Checks how each kind of file announces its language level: kest3 through the syntax alone, an
// edition file through the fixed syntax word editions plus the edition number. The kest2 case,
// which writes neither, is covered by the round trip above.
TEST(CopyToTest, SyntaxAndEditionHeadings) {
  DescriptorPool pool;
  const FileDescriptor* kest3 = pool.BuildFile(
      ParseSchema("a3.kest", "syntax = \"kest3\"; message A { int32 x = 1; }"));
  const FileDescriptor* e2023 = pool.BuildFile(ParseSchema(
      "a23.kest", "edition = \"2023\"; message B { int32 x = 1 [features.field_presence = LEGACY_REQUIRED]; }"));
  ASSERT_NE(kest3, nullptr);
  ASSERT_NE(e2023, nullptr);
  FileDescriptorKest out;
  kest3->CopyTo(&out);
  EXPECT_EQ(out.syntax(), "kest3");
  EXPECT_FALSE(out.has_edition());
  // Starts the second copy from an empty message, so that nothing from the kest3 file, such as its
  // syntax or message A, can mix with the result.
  out.Clear();
  e2023->CopyTo(&out);
  EXPECT_EQ(out.syntax(), "editions");
  EXPECT_EQ(out.edition(), EDITION_2023);
  // Required through features is written back as optional plus the feature.
  const FieldDescriptorKest& x = out.message_type(0).field(0);
  EXPECT_EQ(x.label(), FieldDescriptorKest::LABEL_OPTIONAL);
  EXPECT_EQ(x.options().features().field_presence(),
            FeatureSet_FieldPresence_LEGACY_REQUIRED);
  // The descriptor itself reports the field as required, although the message written from it says
  // optional. Code that reads the message form has to look at the feature as well as the label.
  EXPECT_TRUE(e2023->message_type(0)->field(0)->is_required());
}

// CopyJsonNameTo fills in JSON names in a message that already has the file's structure, so CopyTo
// has to run first. Unlike CopyTo it also writes derived names, which is why foo_bar and top_ext
// now have one.
TEST_F(DescriptorTest, CopyJsonNameTo) {
  FileDescriptorKest copy;
  file_->CopyTo(&copy);
  file_->CopyJsonNameTo(&copy);
  EXPECT_EQ(copy.message_type(0).field(0).json_name(), "fooBar");
  EXPECT_EQ(copy.message_type(0).field(1).json_name(), "custom");
  EXPECT_EQ(copy.extension(0).json_name(), "topExt");

  FileDescriptorKest wrong_shape;
  // An empty message has no message types while the file has one, so the two cannot be matched up
  // by position. The mismatch ends the process, hence a death test, which runs the call in a child
  // process.
  EXPECT_DEATH(file_->CopyJsonNameTo(&wrong_shape),
               "Cannot copy json_name to a kest of a different size.");
}

// ----------------------------------------------------------------------------
// Source locations.

TEST(SourceLocationTest, SpansOfThreeAndFourElements) {
  FileDescriptorKest proto =
      ParseSchema("loc.kest", "syntax = \"kest2\"; message A {} message B {}");
  SourceCodeInfo* info = proto.mutable_source_code_info();
  // Drops whatever locations came with the parsed text, so the file has exactly the two entries
  // added below and the count at the end of the test can be exact.
  info->Clear();
  SourceCodeInfo_Location* a = info->add_location();
  a->add_path(FileDescriptorKest::kMessageTypeFieldNumber);
  a->add_path(0);
  for (int v : {3, 4, 9}) a->add_span(v);  // one line: end line = start line
  a->set_leading_comments(" about A\n");
  a->add_leading_detached_comments(" detached\n");
  SourceCodeInfo_Location* b = info->add_location();
  b->add_path(FileDescriptorKest::kMessageTypeFieldNumber);
  b->add_path(1);
  for (int v : {5, 0, 7, 1}) b->add_span(v);

  DescriptorPool pool;
  const FileDescriptor* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);

  SourceLocation loc;
  ASSERT_TRUE(file->message_type(0)->GetSourceLocation(&loc));
  EXPECT_EQ(loc.start_line, 3);
  EXPECT_EQ(loc.start_column, 4);
  EXPECT_EQ(loc.end_line, 3);
  EXPECT_EQ(loc.end_column, 9);
  EXPECT_EQ(loc.leading_comments, " about A\n");
  EXPECT_THAT(loc.leading_detached_comments, ElementsAre(" detached\n"));

  // Reuses loc from message A on purpose: the four position fields must be overwritten with B's
  // values.
  ASSERT_TRUE(file->message_type(1)->GetSourceLocation(&loc));
  EXPECT_EQ(loc.start_line, 5);
  EXPECT_EQ(loc.start_column, 0);
  EXPECT_EQ(loc.end_line, 7);
  EXPECT_EQ(loc.end_column, 1);

  // The path names the third top-level message, which does not exist, and no location carries it,
  // so the lookup reports false.
  EXPECT_FALSE(file->GetSourceLocation({4, 2}, &loc));
  std::vector<int> path;
  file->message_type(1)->GetLocationPath(&path);
  // 4 is the field number of message_type in the file message and 1 is the index of B in that
  // list. It is the same path that was added by hand for B above.
  EXPECT_THAT(path, ElementsAre(4, 1));

  FileDescriptorKest copy;
  file->CopySourceCodeInfoTo(&copy);
  EXPECT_EQ(copy.source_code_info().location_size(), 2);
}

TEST_F(DescriptorTest, LocationPaths) {
  struct Case {
    std::vector<int> path;
    std::vector<int> expected;
  };
  std::vector<int> path;
  // A path alternates field numbers of the descriptor messages with list indices. For b it reads
  // message_type (4), index 0 for Msg, field (2), index 4, since b is the fifth field although its
  // own number is 5.
  msg_->FindFieldByName("b")->GetLocationPath(&path);
  EXPECT_THAT(path, ElementsAre(4, 0, 2, 4));
  // The vector is emptied before each reuse, so that the next comparison sees one path by itself.
  path.clear();
  msg_->extension(0)->GetLocationPath(&path);
  // An extension declared inside a message is listed under that message with field number 6,
  // whereas a file-level one, checked next, is listed directly in the file under 7.
  EXPECT_THAT(path, ElementsAre(4, 0, 6, 0));
  path.clear();
  file_->extension(0)->GetLocationPath(&path);
  EXPECT_THAT(path, ElementsAre(7, 0));
  path.clear();
  msg_->enum_type(0)->value(2)->GetLocationPath(&path);
  // The last pair is the value list (2) of the enum and index 2 for BLUE, reached through Msg (4,
  // 0) and its first enum (4, 0).
  EXPECT_THAT(path, ElementsAre(4, 0, 4, 0, 2, 2));
  path.clear();
  file_->service(0)->method(0)->GetLocationPath(&path);
  EXPECT_THAT(path, ElementsAre(6, 0, 2, 0));
  path.clear();
  msg_->oneof_decl(0)->GetLocationPath(&path);
  EXPECT_THAT(path, ElementsAre(4, 0, 8, 0));
}

// ----------------------------------------------------------------------------
// Sub-symbols, underlays and placeholders.

TEST_F(DescriptorTest, IsSubSymbolOfBuiltType) {
  // True when some proper prefix of the name is a type that is already built. Nothing can be added
  // below such a type, so a missing name there is settled without looking further.
  EXPECT_TRUE(pool_.IsSubSymbolOfBuiltType("pkg.Msg.missing"));
  EXPECT_TRUE(pool_.IsSubSymbolOfBuiltType("pkg.Msg.Inner.deeper.still"));
  // The type itself is not below itself, and for pkg.Other the sole known prefix is the package
  // pkg, which is not a type.
  EXPECT_FALSE(pool_.IsSubSymbolOfBuiltType("pkg.Msg"));
  EXPECT_FALSE(pool_.IsSubSymbolOfBuiltType("pkg.Other"));

  DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(ParseSchema(
                "sub.kest", "syntax = \"kest2\"; package pkg.sub; message M {}")),
            nullptr);
  // A package may gain names from other files, so a name that merely lies below a known package
  // must stay open. With the message M as its prefix, the next name is settled.
  EXPECT_FALSE(pool.IsSubSymbolOfBuiltType("pkg.sub.Thing"));
  EXPECT_TRUE(pool.IsSubSymbolOfBuiltType("pkg.sub.M.x"));
}

TEST_F(DescriptorTest, UnderlayIsSearchedAfterOwnTables) {
  // The overlay keeps a pointer to its underlay, so pool_ has to outlive it. That holds here
  // because the overlay is local to the test and pool_ belongs to the fixture.
  DescriptorPool overlay(&pool_);
  EXPECT_EQ(overlay.FindMessageTypeByName("pkg.Msg"), msg_);
  EXPECT_EQ(overlay.FindFileByName("pkg/main.kest"), file_);
  EXPECT_EQ(overlay.FindExtensionByNumber(msg_, 100), file_->extension(0));
  EXPECT_TRUE(overlay.IsSubSymbolOfBuiltType("pkg.Msg.zzz"));
  // Whether a file is loaded is asked of this pool's own tables, so a file that is visible through
  // the underlay does not count.
  EXPECT_FALSE(overlay.InternalIsFileLoaded("pkg/main.kest"));

  const FileDescriptor* user = overlay.BuildFile(ParseSchema("user.kest", R"(
    syntax = "kest2";
    import "pkg/main.kest";
    message User { optional pkg.Msg m = 1; }
    extend pkg.Msg { optional int32 user_ext = 150; })"));
  ASSERT_NE(user, nullptr);
  // A type from the underlay is used directly and not copied into the overlay, so descriptors of
  // two pools may point at each other in this direction.
  EXPECT_EQ(user->message_type(0)->field(0)->message_type(), msg_);
  EXPECT_EQ(user->dependency(0), file_);
  std::vector<const FieldDescriptor*> all;
  overlay.FindAllExtensions(msg_, &all);
  // The list joins both pools: 100 and 101 from the underlay and 150 from the file just built.
  EXPECT_EQ(all.size(), 3u);
  // The underlay does not see the overlay's files.
  EXPECT_EQ(pool_.FindMessageTypeByName("User"), nullptr);
}

TEST(PlaceholderTest, UnknownTypesBecomePlaceholders) {
  DescriptorPool pool;
  // Must be set before the build. Without it, the missing import and the two unknown type names
  // would be errors and the file would be rejected.
  pool.AllowUnknownDependencies();
  const FileDescriptor* file = pool.BuildFile(ParseSchema("ph.kest", R"(
    syntax = "kest2";
    import "missing.kest";
    message M {
      optional .other.Thing qualified = 1;
      optional Unqualified bare = 2;
    })"));
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->dependency(0)->is_placeholder());
  EXPECT_EQ(file->dependency(0)->name(), "missing.kest");

  const FieldDescriptor* qualified = file->message_type(0)->field(0);
  ASSERT_NE(qualified->message_type(), nullptr);
  const Descriptor* thing = qualified->message_type();
  EXPECT_TRUE(thing->is_placeholder());
  // The name was written with a leading dot, so the placeholder knows its full name. Without the
  // dot the scope is anyone's guess, and the placeholder is marked as unqualified.
  EXPECT_FALSE(thing->is_unqualified_placeholder());
  EXPECT_EQ(thing->full_name(), "other.Thing");
  // The placeholder gets a made-up file of its own, named after the type, with the part of the
  // name before the last dot as its package.
  EXPECT_EQ(thing->file()->name(), "other.Thing.placeholder.kest");
  EXPECT_EQ(thing->file()->package(), "other");

  FileDescriptorKest copy;
  file->CopyTo(&copy);
  // A placeholder may be an enum as well as a message: no type is written.
  EXPECT_FALSE(copy.message_type(0).field(0).has_type());
  EXPECT_EQ(copy.message_type(0).field(0).type_name(), ".other.Thing");
  // The unqualified name is written back without a leading dot, exactly as it was read, so that a
  // later build can still resolve it relative to its scope.
  EXPECT_EQ(copy.message_type(0).field(1).type_name(), "Unqualified");
}

TEST(PlaceholderTest, MadeDirectly) {
  DescriptorPool pool;
  using internal::Symbol;
  // The leading dot is removed from the name. A placeholder enum needs a value because a field's
  // default must point at one, so it gets a single value numbered 0, placed next to the enum like
  // a declared value: a.b.PLACEHOLDER_VALUE.
  Symbol e = pool.InternalNewPlaceholder(".a.b.Color",
                                         DescriptorPool::PLACEHOLDER_ENUM);
  ASSERT_NE(e.enum_descriptor(), nullptr);
  EXPECT_EQ(e.enum_descriptor()->value(0)->full_name(), "a.b.PLACEHOLDER_VALUE");
  EXPECT_EQ(e.enum_descriptor()->value(0)->number(), 0);
  // Asking for an extendable message gives the placeholder an extension range that covers 1 up to
  // the largest field number, so that extensions of an unknown message can still be accepted.
  Symbol m = pool.InternalNewPlaceholder(
      "Ext", DescriptorPool::PLACEHOLDER_EXTENDABLE_MESSAGE);
  ASSERT_NE(m.descriptor(), nullptr);
  EXPECT_TRUE(m.descriptor()->is_unqualified_placeholder());
  EXPECT_TRUE(m.descriptor()->IsExtensionNumber(FieldDescriptor::kMaxNumber));
  EXPECT_TRUE(m.descriptor()->IsExtensionNumber(1));
  EXPECT_EQ(m.descriptor()->file()->package(), "");
  // Placeholders are made just for well-formed names. The rejected ones contain an empty part,
  // such as a doubled or trailing dot, or a character that cannot occur in an identifier, such as
  // a hyphen or a space.
  for (const char* bad : {"", ".", "a..b", "a.", "a-b", ".1 2"}) {
    EXPECT_TRUE(pool.InternalNewPlaceholder(bad, DescriptorPool::PLACEHOLDER_MESSAGE)
                    .IsNull())
        << bad;
  }
}

// ----------------------------------------------------------------------------
// Pools over a fallback database.

class FallbackDatabaseTest : public ::testing::Test {
 protected:
  // Fills the database without building anything. base.kest stands alone, and user.kest and
  // lazy.kest import it, so a test can tell whether a load pulled in the import.
  void SetUp() override {
    ASSERT_TRUE(database_.Add(ParseSchema("base.kest", R"(
      syntax = "kest2";
      package base;
      message Base { extensions 100 to 200; optional int32 id = 1; })")));
    // The extended type is written with a leading dot, which makes it a full name that can be read
    // from the file description before any type has been resolved.
    ASSERT_TRUE(database_.Add(ParseSchema("user.kest", R"(
      syntax = "kest2";
      package user;
      import "base.kest";
      message User { optional base.Base base = 1; }
      extend .base.Base { optional string tag = 100; })")));
    ASSERT_TRUE(database_.Add(ParseSchema("lazy.kest", R"(
      syntax = "kest2";
      package lazy;
      import "base.kest";
      message Lazy { optional base.Base base = 1; })")));
  }

  // Pools in the tests take a pointer to this database. As a fixture member it is destroyed after
  // the pools, which are local to the test bodies.
  SimpleDescriptorDatabase database_;
};

TEST_F(FallbackDatabaseTest, LoadsFilesAndImportsOnDemand) {
  DescriptorPool pool(&database_);
  // Creating the pool loads nothing. The lookup of User then builds user.kest, and base.kest with
  // it, because an eager pool needs the import before it can resolve the type of User's field.
  EXPECT_FALSE(pool.InternalIsFileLoaded("base.kest"));
  const Descriptor* user = pool.FindMessageTypeByName("user.User");
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(pool.InternalIsFileLoaded("user.kest"));
  EXPECT_TRUE(pool.InternalIsFileLoaded("base.kest"));
  EXPECT_EQ(user->field(0)->message_type()->full_name(), "base.Base");
  EXPECT_EQ(pool.FindFieldByName("user.User.base"), user->field(0));
}

TEST_F(FallbackDatabaseTest, FindsExtensionsThroughTheDatabase) {
  DescriptorPool pool(&database_);
  const Descriptor* base = pool.FindMessageTypeByName("base.Base");
  ASSERT_NE(base, nullptr);
  // Loading a file does not load the files that extend it, so the extension is unknown to the pool
  // at this point. The lookup by number below has to ask the database who extends base.Base.
  EXPECT_FALSE(pool.InternalIsFileLoaded("user.kest"));
  const FieldDescriptor* tag = pool.FindExtensionByNumber(base, 100);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->full_name(), "user.tag");

  // A second pool is needed because the first has already loaded user.kest. Here FindAllExtensions
  // has to discover that file by itself.
  DescriptorPool pool2(&database_);
  const Descriptor* base2 = pool2.FindMessageTypeByName("base.Base");
  std::vector<const FieldDescriptor*> all;
  pool2.FindAllExtensions(base2, &all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->full_name(), "user.tag");
}

TEST_F(FallbackDatabaseTest, MissingNamesAreAskedAgainLater) {
  DescriptorPool pool(&database_);
  // These two misses come first on purpose. If the pool remembered them for good, the same lookups
  // would still fail after the file has been added below.
  EXPECT_EQ(pool.FindMessageTypeByName("late.Late"), nullptr);
  EXPECT_EQ(pool.FindFileByName("late.kest"), nullptr);
  // Names below a built type are not looked up in the database.
  EXPECT_NE(pool.FindMessageTypeByName("base.Base"), nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("base.Base.Nothing"), nullptr);

  ASSERT_TRUE(database_.Add(ParseSchema(
      "late.kest", "syntax = \"kest2\"; package late; message Late {}")));
  EXPECT_NE(pool.FindMessageTypeByName("late.Late"), nullptr);
  EXPECT_NE(pool.FindFileByName("late.kest"), nullptr);
}

TEST_F(FallbackDatabaseTest, BrokenFilesReportToTheCollector) {
  ASSERT_TRUE(database_.Add(ParseSchema("broken.kest", R"(
      syntax = "kest2";
      package broken;
      message Broken { optional NoSuchType x = 1; })")));
  // Declared before the pool, which keeps a pointer to it, so it is destroyed after the pool.
  RecordingErrorCollector errors(/*with_file=*/true);
  DescriptorPool pool(&database_, &errors);
  // A lookup has no way to return an error, so a file that fails to build looks just like an
  // unknown name. The reason goes to the collector given to the pool.
  EXPECT_EQ(pool.FindMessageTypeByName("broken.Broken"), nullptr);
  ASSERT_FALSE(errors.errors.empty());
  EXPECT_THAT(errors.errors[0], ::testing::HasSubstr("NoSuchType"));
  // The failed build must leave no trace, otherwise later lookups would find a half-built file.
  EXPECT_FALSE(pool.InternalIsFileLoaded("broken.kest"));
}

TEST_F(FallbackDatabaseTest, RunsBuildsThroughTheDispatcher) {
  DescriptorPool pool(&database_);
  int builds = 0;
  // The pool hands each file build to this callback, which has to run it before returning, because
  // a FunctionRef does not own the function it refers to and the caller needs the result.
  pool.SetRecursiveBuildDispatcher([&](absl::FunctionRef<void()> build) {
    ++builds;
    build();
  });
  ASSERT_NE(pool.FindMessageTypeByName("user.User"), nullptr);
  EXPECT_EQ(builds, 2);  // user.kest, and base.kest from inside it
}

TEST_F(FallbackDatabaseTest, ConcurrentLookups) {
  DescriptorPool pool(&database_);
  std::vector<const Descriptor*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads ask for User, whose load also needs base.kest, while even threads ask for Base
      // itself, so both groups compete to build the same file. The comparison below then requires
      // one object for each name.
      seen[i] = pool.FindMessageTypeByName(i % 2 ? "user.User" : "base.Base");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(seen[i], nullptr);
    EXPECT_EQ(seen[i], seen[i % 2]);
  }
}

TEST_F(FallbackDatabaseTest, BuildFileIsFatal) {
  DescriptorPool pool(&database_);
  // A pool over a database gets its files from there alone, so adding one by hand is treated as a
  // programming error. The expected text is matched as a regular expression.
  EXPECT_DEATH(pool.BuildFile(FileDescriptorKest()),
               "Cannot call BuildFile on a DescriptorPool that uses a "
               "DescriptorDatabase.  You must instead find a way to get your "
               "file into the underlying database.");
}

TEST_F(FallbackDatabaseTest, LazyPoolResolvesOnFirstUse) {
  DescriptorPool pool(&database_);
  // Switched on before the first lookup, so that it applies to every file this pool loads.
  pool.InternalSetLazilyBuildDependencies();
  const FileDescriptor* user = pool.FindFileByName("lazy.kest");
  ASSERT_NE(user, nullptr);
  // The import is not loaded until something needs it.
  EXPECT_FALSE(pool.InternalIsFileLoaded("base.kest"));
  // Asking for the field's message type is the first real need for base.kest and triggers its
  // load. The accessor therefore does work, and takes time, although it looks like a plain getter.
  const Descriptor* base = user->message_type(0)->field(0)->message_type();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->full_name(), "base.Base");
  EXPECT_TRUE(pool.InternalIsFileLoaded("base.kest"));
  EXPECT_EQ(user->dependency(0), base->file());
}

// Schema text names types without saying whether they are messages or
// enums. In a lazy pool the kind of a type in a file not loaded yet is learnt
// on first use, through `type()` as through `enum_type()`, and an enum
// default resolves with it.
TEST_F(FallbackDatabaseTest, LazyPoolLearnsTheKindOfUnloadedTypes) {
  // The first value of Color is numbered 1, so a default taken from the first declared value can
  // be told apart from one that assumes the number 0.
  ASSERT_TRUE(database_.Add(ParseSchema("colors.kest", R"(
    syntax = "kest2";
    package colors;
    enum Color { RED = 1; GREEN = 2; }
    message Box { optional int32 side = 1; })")));
  ASSERT_TRUE(database_.Add(ParseSchema("paint.kest", R"(
    edition = "2023";
    package paint;
    import "colors.kest";
    message Paint {
      colors.Color color = 1 [default = GREEN];
      colors.Color plain = 2;
      colors.Box box = 3 [features.message_encoding = DELIMITED];
    })")));
  // Runs with a fresh pool for each order, because a type stays resolved after its first use. In
  // one round type() is the call that triggers the load, in the other enum_type() and
  // message_type() come first, and the results have to agree.
  for (bool type_first : {true, false}) {
    SCOPED_TRACE(type_first);
    DescriptorPool pool(&database_);
    pool.InternalSetLazilyBuildDependencies();
    const Descriptor* paint = pool.FindMessageTypeByName("paint.Paint");
    ASSERT_NE(paint, nullptr);
    EXPECT_FALSE(pool.InternalIsFileLoaded("colors.kest"));
    const FieldDescriptor* color = paint->FindFieldByName("color");
    const FieldDescriptor* box = paint->FindFieldByName("box");
    if (!type_first) {
      ASSERT_NE(color->enum_type(), nullptr);
      ASSERT_NE(box->message_type(), nullptr);
    }
    EXPECT_EQ(color->type(), FieldDescriptor::TYPE_ENUM);
    EXPECT_EQ(color->cpp_type(), FieldDescriptor::CPPTYPE_ENUM);
    EXPECT_EQ(color->DefaultValueAsString(false), "GREEN");
    // No default is written for plain, so it takes the first declared value of the enum, RED,
    // which again can be known only once colors.kest is loaded.
    EXPECT_EQ(paint->FindFieldByName("plain")->default_value_enum()->name(),
              "RED");
    // A message field with delimited encoding is reported as a group. This needs both the feature,
    // known from paint.kest, and the fact that Box is a message, known only from colors.kest.
    EXPECT_EQ(box->type(), FieldDescriptor::TYPE_GROUP);
    EXPECT_EQ(box->message_type()->full_name(), "colors.Box");
    EXPECT_TRUE(pool.InternalIsFileLoaded("colors.kest"));
  }
}

// A file whose field and method types are nowhere to be found, and one whose
// declared kinds do not match what the names resolve to.
void AddUnresolvableFiles(SimpleDescriptorDatabase* database) {
  FileDescriptorKest missing = ParseSchema("missing.kest", R"(
    syntax = "kest2";
    package missing;
    message M {
      optional nowhere.Message m = 1;
      optional nowhere.Enum e = 2 [default = FOO];
    }
    service S { rpc Call(nowhere.In) returns (M); })");
  // The text does not say what kind of type nowhere.Enum is, so the kind is set by hand. The field
  // then claims to be an enum from the start, and its default FOO names a value that cannot be
  // looked up.
  missing.mutable_message_type(0)->mutable_field(1)->set_type(
      FieldDescriptorKest::TYPE_ENUM);
  // A fatal assertion leaves just this function, not the test that called it.
  ASSERT_TRUE(database->Add(missing));
  FileDescriptorKest wrong_kind = ParseSchema("wrong_kind.kest", R"(
    syntax = "kest2";
    package wrong_kind;
    import "base.kest";
    message W {
      optional base.Base not_an_enum = 1;
      optional W.E not_a_message = 2;
      enum E { ZERO = 0; }
    })");
  // Declares an enum where the name leads to the message base.Base. The next statement does the
  // reverse, declaring a message where W.E is an enum in the same file, so the mismatch is covered
  // for imported and for local types.
  wrong_kind.mutable_message_type(0)->mutable_field(0)->set_type(
      FieldDescriptorKest::TYPE_ENUM);
  wrong_kind.mutable_message_type(0)->mutable_field(1)->set_type(
      FieldDescriptorKest::TYPE_MESSAGE);
  ASSERT_TRUE(database->Add(wrong_kind));
}

TEST_F(FallbackDatabaseTest, LazyTypesThatDoNotResolveAreNull) {
  AddUnresolvableFiles(&database_);
  DescriptorPool pool(&database_);
  pool.InternalSetLazilyBuildDependencies();
  // Both files load although their types do not resolve, because a lazy pool puts that check off
  // until a type is asked for.
  const Descriptor* m = pool.FindMessageTypeByName("missing.M");
  const Descriptor* w = pool.FindMessageTypeByName("wrong_kind.W");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(w, nullptr);

  // Created after both files are loaded, so the messages checked below come from the accessor
  // calls that follow.
  ScopedLogCapture capture;
  EXPECT_EQ(m->field(0)->message_type(), nullptr);
  EXPECT_EQ(m->field(1)->enum_type(), nullptr);
  // The default is a value of an enum that cannot be found, so it is null too and not an invented
  // value. Callers of a lazy pool have to be ready for this.
  EXPECT_EQ(m->field(1)->default_value_enum(), nullptr);
  // Here the name does resolve, but to the wrong kind. Both accessors return null: the declared
  // kind is not corrected to fit, and the type that was found is not passed off as the declared
  // one.
  EXPECT_EQ(w->field(0)->enum_type(), nullptr);
  EXPECT_EQ(w->field(0)->message_type(), nullptr);
  EXPECT_EQ(w->field(1)->message_type(), nullptr);
  EXPECT_EQ(w->field(1)->enum_type(), nullptr);
  const MethodDescriptor* call = pool.FindMethodByName("missing.S.Call");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->input_type(), nullptr);
  // The method's two types are resolved separately, so the unknown input type does not affect the
  // output type.
  EXPECT_EQ(call->output_type(), m);
  // One line per unresolved name; later calls do not repeat it.
  EXPECT_THAT(
      capture.messages(),
      ElementsAre(::testing::HasSubstr("\"nowhere.Message\" of field missing.M.m"),
                  ::testing::HasSubstr("\"nowhere.Enum\" of field missing.M.e"),
                  ::testing::HasSubstr("of field wrong_kind.W.not_an_enum"),
                  ::testing::HasSubstr("of field wrong_kind.W.not_a_message"),
                  ::testing::HasSubstr("\"nowhere.In\"")));
  // The file still writes back the names it was given.
  FileDescriptorKest copy;
  m->file()->CopyTo(&copy);
  // The names are copied as they stood in the source, without a leading dot, since no descriptor
  // is there to supply a full name.
  EXPECT_EQ(copy.message_type(0).field(0).type_name(), "nowhere.Message");
  EXPECT_EQ(copy.service(0).method(0).input_type(), "nowhere.In");
}

TEST_F(FallbackDatabaseTest, LazyTypesThatDoNotResolveArePlaceholders) {
  AddUnresolvableFiles(&database_);
  DescriptorPool pool(&database_);
  pool.InternalSetLazilyBuildDependencies();
  // The one difference in setup from the test before: with unknown dependencies allowed, the same
  // missing names give placeholders where that test gets null.
  pool.AllowUnknownDependencies();
  const Descriptor* m = pool.FindMessageTypeByName("missing.M");
  ASSERT_NE(m, nullptr);
  const Descriptor* message = m->field(0)->message_type();
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->is_placeholder());
  EXPECT_EQ(message->full_name(), "nowhere.Message");
  const EnumDescriptor* enum_type = m->field(1)->enum_type();
  ASSERT_NE(enum_type, nullptr);
  EXPECT_TRUE(enum_type->is_placeholder());
  ASSERT_NE(m->field(1)->default_value_enum(), nullptr);
  // The schema asks for the default FOO, but the placeholder enum has no such value, so the field
  // falls back to the one value it does have.
  EXPECT_EQ(m->field(1)->default_value_enum()->name(), "PLACEHOLDER_VALUE");
  const Descriptor* input =
      pool.FindMethodByName("missing.S.Call")->input_type();
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(input->is_placeholder());
  // A name of the wrong kind is not papered over with a placeholder.
  ScopedLogCapture capture;
  EXPECT_EQ(pool.FindMessageTypeByName("wrong_kind.W")->field(0)->enum_type(),
            nullptr);
}

TEST_F(FallbackDatabaseTest, ConcurrentLazyResolution) {
  AddUnresolvableFiles(&database_);
  DescriptorPool pool(&database_);
  pool.InternalSetLazilyBuildDependencies();
  pool.AllowUnknownDependencies();
  // The descriptors are looked up before the threads start, so that the threads compete in
  // resolving types and not in loading these files.
  const Descriptor* lazy = pool.FindMessageTypeByName("lazy.Lazy");
  const Descriptor* missing = pool.FindMessageTypeByName("missing.M");
  const MethodDescriptor* call = pool.FindMethodByName("missing.S.Call");
  ASSERT_NE(lazy, nullptr);
  ASSERT_NE(missing, nullptr);
  ASSERT_NE(call, nullptr);
  // Untyped pointers, because the four cases below return descriptors of different classes and
  // only their identity is compared.
  std::vector<const void*> seen(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Each of the four kinds of lazy lookup is done by four threads: a type in a file still to
      // be loaded, a placeholder message, the default of a placeholder enum, and a method's input
      // type. Thread i must then agree with thread i % 4, which made the same call.
      switch (i % 4) {
        case 0: seen[i] = lazy->field(0)->message_type(); break;
        case 1: seen[i] = missing->field(0)->message_type(); break;
        case 2: seen[i] = missing->field(1)->default_value_enum(); break;
        case 3: seen[i] = call->input_type(); break;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    ASSERT_NE(seen[i], nullptr);
    EXPECT_EQ(seen[i], seen[i % 4]);
  }
  // The import resolved by the threads and the one found by name must be the same file object.
  EXPECT_EQ(lazy->file()->dependency(0), pool.FindFileByName("base.kest"));
}

TEST_F(FallbackDatabaseTest, LazyPoolInterpretsOptionsThroughLazyTypes) {
  // Declares a message option whose type Sub is a message, so that setting it can name a field
  // inside it. The file imports the descriptor schema, which the fixture's database does not hold.
  ASSERT_TRUE(database_.Add(ParseSchema("opts.kest", R"(
    syntax = "kest2";
    package opts;
    import "orvane/kestrium/descriptor.kest";
    message Sub { optional int32 x = 1; }
    extend orvane.kestrium.MessageOptions { optional Sub sub = 50001; })")));
  ASSERT_TRUE(database_.Add(ParseSchema("uses_opts.kest", R"(
    syntax = "kest2";
    package uses_opts;
    import "opts.kest";
    message U { option (opts.sub).x = 5; })")));
  // Presents the files of the generated pool as a database, and the merged database below combines
  // it with the fixture's own. The pool can then load descriptor.kest from the one and the test
  // files from the other. All of these are declared before the pool and so outlive it.
  DescriptorPoolDatabase generated(*DescriptorPool::generated_pool());
  MergedDescriptorDatabase merged(&database_, &generated);
  RecordingErrorCollector errors(/*with_file=*/true);
  DescriptorPool pool(&merged, &errors);
  pool.InternalSetLazilyBuildDependencies();
  // The option's path goes through the lazily typed field `sub`, resolved
  // while the pool is busy building uses_opts.kest.
  EXPECT_NE(pool.FindMessageTypeByName("uses_opts.U"), nullptr)
      << ::testing::PrintToString(errors.errors);
}

TEST_F(FallbackDatabaseTest, LazyAndEagerPoolsAgreeOnDelimitedFields) {
  ASSERT_TRUE(database_.Add(ParseSchema("remote.kest", R"(
    edition = "2023";
    package remote;
    message Remote {})")));
  // The delimited encoding is set for the whole file, and the fields of Parent cover the ways it
  // can apply: a local type, a type from an import, a map, a field that overrides it and a scalar.
  ASSERT_TRUE(database_.Add(ParseSchema("delimited.kest", R"(
    edition = "2023";
    package delimited;
    import "remote.kest";
    option features.message_encoding = DELIMITED;
    message Child {}
    message Parent {
      Child local = 1;
      remote.Remote remote = 2;
      map<string, Child> by_name = 3;
      Child length_prefixed = 4 [features.message_encoding = LENGTH_PREFIXED];
      int32 scalar = 5;
    }
    message Parent2 { extensions 100 to 200; }
    extend Parent2 { Child ext2 = 100; })")));
  RecordingErrorCollector errors(/*with_file=*/true);
  DescriptorPool eager(&database_, &errors);
  DescriptorPool lazy(&database_, &errors);
  lazy.InternalSetLazilyBuildDependencies();
  const Descriptor* eager_parent = eager.FindMessageTypeByName("delimited.Parent");
  const Descriptor* lazy_parent = lazy.FindMessageTypeByName("delimited.Parent");
  ASSERT_NE(eager_parent, nullptr) << ::testing::PrintToString(errors.errors);
  ASSERT_NE(lazy_parent, nullptr) << ::testing::PrintToString(errors.errors);
  // Shows that the lazy pool has really not seen remote.kest yet, so the comparison of the field
  // remote below tests resolution on demand.
  EXPECT_FALSE(lazy.InternalIsFileLoaded("remote.kest"));
  // Fatal on a mismatch, since the loop uses one count to index into both messages.
  ASSERT_EQ(eager_parent->field_count(), lazy_parent->field_count());
  for (int i = 0; i < eager_parent->field_count(); ++i) {
    SCOPED_TRACE(eager_parent->field(i)->name());
    // The lazy pool cannot know whether remote is a message, and hence a group, until its file is
    // loaded. The call to type() must trigger that and end with the same answer as the eager pool.
    EXPECT_EQ(lazy_parent->field(i)->type(), eager_parent->field(i)->type());
  }
  EXPECT_EQ(eager_parent->field(0)->type(), FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(eager_parent->field(1)->type(), FieldDescriptor::TYPE_GROUP);
  // A map field stays a length-prefixed message whatever the file's setting says, and the field
  // after it does so because it overrides the feature itself.
  EXPECT_EQ(eager_parent->field(2)->type(), FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(eager_parent->field(3)->type(), FieldDescriptor::TYPE_MESSAGE);
  const Descriptor* lazy_entry = lazy_parent->field(2)->message_type();
  ASSERT_NE(lazy_entry, nullptr);
  // The exemption reaches into the map entry: its value is a Child like the field local, yet it is
  // not a group.
  EXPECT_EQ(lazy_entry->map_value()->type(), FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(lazy_parent->field(1)->message_type()->full_name(), "remote.Remote");
  // Extensions too.
  const FieldDescriptor* eager_ext = eager.FindExtensionByName("delimited.ext2");
  const FieldDescriptor* lazy_ext = lazy.FindExtensionByName("delimited.ext2");
  ASSERT_NE(eager_ext, nullptr);
  ASSERT_NE(lazy_ext, nullptr);
  EXPECT_EQ(eager_ext->type(), FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(lazy_ext->type(), FieldDescriptor::TYPE_GROUP);
}

// ----------------------------------------------------------------------------
// The generated pool.

TEST(GeneratedPoolTest, FindsTheRuntimesOwnSchemas) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  EXPECT_EQ(pool, DescriptorPool::internal_generated_pool());
  // Checked before any lookup in this test: the two schemas of the runtime are expected to be
  // built already, unlike files registered later, which wait for their first use.
  EXPECT_TRUE(pool->InternalIsFileLoaded("orvane/kestrium/descriptor.kest"));
  EXPECT_TRUE(pool->InternalIsFileLoaded("orvane/kestrium/cpp_features.kest"));

  const Descriptor* file_kest =
      pool->FindMessageTypeByName("orvane.kestrium.FileDescriptorKest");
  ASSERT_NE(file_kest, nullptr);
  EXPECT_EQ(file_kest->file()->name(), "orvane/kestrium/descriptor.kest");
  const FieldDescriptor* message_type = file_kest->FindFieldByName("message_type");
  ASSERT_NE(message_type, nullptr);
  EXPECT_EQ(message_type->number(), 4);
  EXPECT_EQ(message_type->message_type()->full_name(),
            "orvane.kestrium.DescriptorKest");

  const Descriptor* feature_set =
      pool->FindMessageTypeByName("orvane.kestrium.FeatureSet");
  ASSERT_NE(feature_set, nullptr);
  // The C++ features are an extension of FeatureSet with number 1000, so they are found by number
  // and not among its fields.
  const FieldDescriptor* cpp = pool->FindExtensionByNumber(feature_set, 1000);
  ASSERT_NE(cpp, nullptr);
  EXPECT_EQ(cpp->full_name(), "ks.cpp");
  EXPECT_EQ(cpp->message_type()->full_name(), "ks.CppFeatures");

  const EnumDescriptor* edition =
      pool->FindEnumTypeByName("orvane.kestrium.Edition");
  ASSERT_NE(edition, nullptr);
  EXPECT_EQ(edition->FindValueByNumber(1000)->name(), "EDITION_2023");

  // Its database lists both files.
  std::vector<std::string> names;
  // The pool is backed by this database, which knows the files that were registered whether or not
  // they have been built. The check allows more names, because other tests and linked code may
  // register files too.
  ASSERT_TRUE(DescriptorPool::internal_generated_database()->FindAllFileNames(
      &names));
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"orvane/kestrium/cpp_features.kest",
                          "orvane/kestrium/descriptor.kest"}));
}

// Serialized schema text that lives for the whole process, as registered
// bytes must.
const std::string& Registered(absl::string_view name, absl::string_view text) {
  // The string is deliberately never freed, as registration keeps using its bytes without a copy.
  // Callers hold the result in a static, which also keeps the parsing to one time per process.
  return *new std::string(ParseSchema(name, text).SerializeAsString());
}

// The descriptor table of a generated file without messages, enums or
// services: its serialized description and the tables of its imports. Lives
// for the whole process, as registered tables must.
const internal::DescriptorTable* Table(
    const std::string& bytes, const char* filename,
    std::vector<const internal::DescriptorTable*> deps = {}) {
  // A deque does not move its existing elements when it grows at the end, so the pointers into
  // earlier import lists stay valid. A vector of vectors would move the lists, and the tables hold
  // pointers into them.
  static auto* const dep_arrays =
      new std::deque<std::vector<const internal::DescriptorTable*>>;
  dep_arrays->push_back(std::move(deps));
  const std::vector<const internal::DescriptorTable*>* dep_array =
      &dep_arrays->back();
  // The fields are filled by position, so the order must follow the struct: size and start of the
  // bytes, file name, a fresh once flag, then the import tables and their count. The bytes and the
  // file name are borrowed, hence the need for a Registered string and a literal. The rest is zero
  // or null, as such a file has no generated types.
  return new internal::DescriptorTable{
      false,
      static_cast<int>(bytes.size()),
      bytes.data(),
      filename,
      new absl::once_flag,
      dep_array->data(),
      static_cast<int>(dep_array->size()),
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
}

TEST(GeneratedPoolTest, AddedFilesAreBuiltOnFirstUse) {
  static const std::string& bytes = Registered("registrar_test.kest", R"(
        syntax = "kest2";
        package registrar_test;
        import "orvane/kestrium/descriptor.kest";
        message Registered { optional orvane.kestrium.FileDescriptorKest f = 1; })");
  // The table lists no imports although the schema has one. That is enough here because
  // descriptor.kest is already known to the generated pool.
  internal::AddDescriptors(Table(bytes, "registrar_test.kest"));
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Registering stores the bytes without building them, and the lookup that follows does the
  // building. The generated pool is shared by the whole process, so this holds only as long as
  // nothing else has asked for the file.
  EXPECT_FALSE(pool->InternalIsFileLoaded("registrar_test.kest"));
  const Descriptor* registered =
      pool->FindMessageTypeByName("registrar_test.Registered");
  ASSERT_NE(registered, nullptr);
  // The imported type must be the runtime's own descriptor and not a second copy made for this
  // file.
  EXPECT_EQ(registered->field(0)->message_type(),
            pool->FindMessageTypeByName("orvane.kestrium.FileDescriptorKest"));
}

TEST(GeneratedPoolTest, EachFileIsAddedOnceAfterItsImports) {
  // leaf <- middle <- top, and top also imports leaf; a null entry stands
  // for a weak import that is not linked in. Only top is added by name.
  static const std::string& leaf_bytes = Registered("order_leaf.kest", R"(
      syntax = "kest2";
      package order;
      message Leaf {})");
  static const std::string& middle_bytes = Registered("order_middle.kest", R"(
      syntax = "kest2";
      package order;
      import "order_leaf.kest";
      message Middle { optional Leaf leaf = 1; })");
  static const std::string& top_bytes = Registered("order_top.kest", R"(
      syntax = "kest2";
      package order;
      import "order_middle.kest";
      import "order_leaf.kest";
      message Top { optional Middle middle = 1; optional Leaf leaf = 2; })");
  const internal::DescriptorTable* leaf = Table(leaf_bytes, "order_leaf.kest");
  const internal::DescriptorTable* middle =
      Table(middle_bytes, "order_middle.kest", {leaf});
  // The null entry sits between two real ones, so skipping it must not stop the walk through the
  // imports before leaf is reached.
  const internal::DescriptorTable* top =
      Table(top_bytes, "order_top.kest", {middle, nullptr, leaf});

  ScopedLogCapture capture;
  // Adding top has to register middle and leaf as well, and each before the file that imports it.
  // Leaf is reached twice, through middle and directly from top.
  internal::AddDescriptors(top);
  // Adding again, in any order and by either entry point, changes nothing
  // (a second registration with the factory would be fatal).
  internal::AddDescriptors(leaf);
  internal::AddDescriptors(top);
  internal::AddDescriptors(middle);
  // Hands over the same bytes directly, past the table and its once flag. An identical second copy
  // has to be accepted without a message in the log.
  DescriptorPool::InternalAddGeneratedFile(middle_bytes.data(),
                                           static_cast<int>(middle_bytes.size()));
  EXPECT_THAT(capture.messages(), IsEmpty());

  std::vector<std::string> names;
  ASSERT_TRUE(DescriptorPool::internal_generated_database()->FindAllFileNames(
      &names));
  // Exactly one entry for each file, although leaf was reached by two paths and then added again
  // by hand.
  EXPECT_EQ(std::count(names.begin(), names.end(), "order_leaf.kest"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "order_middle.kest"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "order_top.kest"), 1);

  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const Descriptor* top_type = pool->FindMessageTypeByName("order.Top");
  ASSERT_NE(top_type, nullptr);
  const Descriptor* middle_type = top_type->field(0)->message_type();
  ASSERT_NE(middle_type, nullptr);
  EXPECT_EQ(middle_type->full_name(), "order.Middle");
  // Both routes to Leaf, through Middle and straight from Top, must end at one descriptor.
  EXPECT_EQ(middle_type->field(0)->message_type(),
            top_type->field(1)->message_type());
  // The index follows the import statements of the schema, where leaf is second. The null entry in
  // the table's list does not shift it.
  EXPECT_EQ(top_type->file()->dependency(1)->name(), "order_leaf.kest");
}

TEST(GeneratedPoolDeathTest, RejectedRegistrationIsFatal) {
  // The size is passed separately, so the data need not end in a null byte. The parentheses in the
  // expected text are escaped because it is a regular expression. The test framework runs suites
  // whose names end in DeathTest first, before other tests have started threads.
  EXPECT_DEATH(DescriptorPool::InternalAddGeneratedFile("\x0a\x7f", 2),
               "Check failed: GeneratedDatabase\\(\\)->Add\\("
               "encoded_file_descriptor, size\\)");
}

TEST(GeneratedPoolTest, ServesAsAnUnderlayForUserSchemas) {
  // The import is met by the underlay, so the user's file needs no copy of descriptor.kest. The
  // new extension is stored in the local pool, and the generated pool is left unchanged.
  DescriptorPool pool(DescriptorPool::generated_pool());
  const FileDescriptor* file = pool.BuildFile(ParseSchema("opts.kest", R"(
    syntax = "kest2";
    import "orvane/kestrium/descriptor.kest";
    extend orvane.kestrium.MessageOptions { optional int32 my_opt = 50000; })"));
  ASSERT_NE(file, nullptr);
  const Descriptor* options =
      pool.FindMessageTypeByName("orvane.kestrium.MessageOptions");
  EXPECT_EQ(pool.FindExtensionByNumber(options, 50000), file->extension(0));
}

// ----------------------------------------------------------------------------
// Feature defaults and direct input files.

TEST(FeatureDefaultsTest, FrozenOnceBuildingStarted) {
  DescriptorPool pool;
  // The steps of this test depend on their order: the defaults can be read and replaced as long as
  // nothing has been built, and the first build below closes that window.
  const FeatureSetDefaults& compiled = pool.GetFeatureSetDefaults();
  EXPECT_EQ(compiled.minimum_edition(), EDITION_KEST2);
  // 1000 is the number of the C++ feature extension, which the compiled defaults cover. No
  // features are resolved for 1001.
  EXPECT_TRUE(pool.ResolvesFeaturesForImpl(1000));
  EXPECT_FALSE(pool.ResolvesFeaturesForImpl(1001));

  FeatureSetDefaults custom = compiled;
  custom.set_maximum_edition(EDITION_2023);
  EXPECT_TRUE(pool.SetFeatureSetDefaults(custom).ok());
  EXPECT_EQ(pool.GetFeatureSetDefaults().maximum_edition(), EDITION_2023);

  FeatureSetDefaults inverted = compiled;
  // The minimum now lies above the maximum, so no edition would be supported, and the pool has to
  // refuse the defaults.
  inverted.set_minimum_edition(EDITION_2024);
  inverted.set_maximum_edition(EDITION_2023);
  EXPECT_FALSE(pool.SetFeatureSetDefaults(inverted).ok());

  ASSERT_NE(pool.BuildFile(ParseSchema("f.kest", "syntax = \"kest2\";")),
            nullptr);
  // Even a valid set is refused now, because files built earlier have already had their features
  // resolved against the old defaults.
  absl::Status status = pool.SetFeatureSetDefaults(compiled);
  EXPECT_EQ(status.message(),
            "Feature set defaults can't be changed once the pool has started "
            "building.");
}

TEST(LegacyJsonConflictsTest, PoolSwitchAcceptsClashingJsonNames) {
  // Holds one clash of each sort. foo_bar derives the JSON name fooBar, which is also the derived
  // name of the field fooBar, while a and b are both given the name same explicitly.
  const FileDescriptorKest file = ParseSchema("json_clash.kest", R"(
    syntax = "kest3";
    package json_clash;
    message M {
      int32 foo_bar = 1;
      int32 fooBar = 2;
      int32 a = 3 [json_name = "same"];
      int32 b = 4 [json_name = "same"];
    })");
  {
    DescriptorPool strict;
    RecordingErrorCollector errors(/*with_file=*/true);
    EXPECT_EQ(strict.BuildFileCollectingErrors(file, &errors), nullptr);
    // Exactly two errors are expected, so one clash must not hide the other and neither may be
    // reported twice.
    EXPECT_THAT(errors.errors,
                ElementsAre(::testing::HasSubstr("conflicts with the default "
                                                 "JSON name of field \"foo_bar\""),
                            ::testing::HasSubstr("conflicts with the custom "
                                                 "JSON name of field \"a\"")));
  }
  DescriptorPool legacy;
  // Set before the build, as the clashes are checked while the file is being built.
  legacy.UseDeprecatedLegacyJsonFieldConflicts();
  EXPECT_TRUE(legacy.deprecated_legacy_json_field_conflicts());
  RecordingErrorCollector errors(/*with_file=*/true);
  const FileDescriptor* built = legacy.BuildFileCollectingErrors(file, &errors);
  ASSERT_NE(built, nullptr) << ::testing::PrintToString(errors.errors);
  // Accepting the file does not make the names unique: both fields keep the clashing name, so a
  // lookup by JSON name cannot tell them apart.
  EXPECT_EQ(built->message_type(0)->field(1)->json_name(), "fooBar");
  EXPECT_EQ(built->message_type(0)->field(3)->json_name(), "same");
}

// In kest2 files the switch also turns enum value-name clashes into warnings.
TEST(LegacyJsonConflictsTest, PoolSwitchWarnsOfClashingEnumValueNames) {
  // The clash arises after the enum's own name is removed as a prefix: COLOR_FOO in Color becomes
  // FOO, which is the same as the second value.
  const FileDescriptorKest file = ParseSchema("enum_clash.kest", R"(
    syntax = "kest2";
    package enum_clash;
    enum Color { COLOR_FOO = 0; FOO = 1; })");
  {
    DescriptorPool strict;
    RecordingErrorCollector errors;
    EXPECT_EQ(strict.BuildFileCollectingErrors(file, &errors), nullptr);
    EXPECT_THAT(errors.errors,
                ElementsAre(::testing::HasSubstr("Enum name FOO has the same "
                                                 "name as COLOR_FOO")));
  }
  DescriptorPool legacy;
  legacy.UseDeprecatedLegacyJsonFieldConflicts();
  RecordingErrorCollector errors;
  EXPECT_NE(legacy.BuildFileCollectingErrors(file, &errors), nullptr)
      << ::testing::PrintToString(errors.errors);
  // The message is the same as in the strict pool but arrives as a warning, so the file builds and
  // the problem is still visible.
  EXPECT_THAT(errors.warnings,
              ElementsAre(::testing::HasSubstr("Enum name FOO has the same "
                                               "name as COLOR_FOO")));
}

TEST(DirectInputFilesTest, RecordsTheUnusedImportMode) {
  DescriptorPool pool;
  // Starts as true so that the false expected for a.kest must have been written by the call and
  // cannot be a leftover.
  bool is_error = true;
  EXPECT_FALSE(pool.IsDirectInputFile("a.kest", &is_error));
  // Without a second argument, an unused import in the file counts as a warning and not as an
  // error.
  pool.AddDirectInputFile("a.kest");
  pool.AddDirectInputFile("b.kest", true);
  EXPECT_TRUE(pool.IsDirectInputFile("a.kest", &is_error));
  EXPECT_FALSE(is_error);
  EXPECT_TRUE(pool.IsDirectInputFile("b.kest", &is_error));
  EXPECT_TRUE(is_error);
  pool.ClearDirectInputFiles();
  // With the list cleared, the file is unknown again. The output pointer may be null in this case,
  // as there is nothing to report.
  EXPECT_FALSE(pool.IsDirectInputFile("b.kest", nullptr));
}

// ----------------------------------------------------------------------------
// Tables: checkpoints.

TEST(DescriptorTablesTest, RollbackRemovesEverythingSinceTheCheckpoint) {
  internal::DescriptorTables tables;
  const std::string* kept = tables.AllocateString("kept");
  // The symbol added below is a pointer to this local object, so the object must stay alive for as
  // long as the name is looked up.
  internal::SubpackageSymbol kept_package{kept, nullptr};
  ASSERT_TRUE(tables.AddSymbol(*kept, internal::Symbol(&kept_package)));

  tables.AddCheckpoint();
  // The string, the symbol and the interned feature set below are added after the checkpoint, so
  // they fall within the part that the rollback undoes.
  const std::string* gone = tables.AllocateString("gone");
  internal::SubpackageSymbol gone_package{gone, nullptr};
  EXPECT_TRUE(tables.AddSymbol(*gone, internal::Symbol(&gone_package)));
  // The name is taken, so the call fails and leaves the first entry in place. After the rollback,
  // the check on kept confirms that it still refers to kept_package.
  EXPECT_FALSE(tables.AddSymbol(*kept, internal::Symbol(&gone_package)));
  FeatureSet features;
  features.set_field_presence(FeatureSet_FieldPresence_IMPLICIT);
  // Equal feature sets are stored once, so a second request with the same content yields the same
  // pointer. Each call gets a temporary copy, which leaves the local features usable for the next
  // one.
  const FeatureSet* interned = tables.InternFeatureSet(FeatureSet(features));
  EXPECT_EQ(tables.InternFeatureSet(FeatureSet(features)), interned);
  // The pointers gone and interned belong to the part being undone and are not used after this
  // call.
  tables.RollbackToLastCheckpoint();

  EXPECT_TRUE(tables.FindSymbol("gone").IsNull());
  EXPECT_EQ(tables.FindSymbol("kept").sub_package_symbol(), &kept_package);

  // Nested checkpoints: clearing the inner one keeps its additions for the
  // outer rollback to remove.
  tables.AddCheckpoint();
  tables.AddCheckpoint();
  const std::string* inner = tables.AllocateString("inner");
  internal::SubpackageSymbol inner_package{inner, nullptr};
  EXPECT_TRUE(tables.AddSymbol(*inner, internal::Symbol(&inner_package)));
  // Dropping the inner checkpoint accepts its additions without making them permanent. They now
  // belong to the outer one, so inner is still found here and disappears with the rollback that
  // follows.
  tables.ClearLastCheckpoint();
  EXPECT_FALSE(tables.FindSymbol("inner").IsNull());
  tables.RollbackToLastCheckpoint();
  EXPECT_TRUE(tables.FindSymbol("inner").IsNull());
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
