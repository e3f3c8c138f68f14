/*
 * Exercises the text format printer and parser by turning messages into text, text into messages,
 * and comparing exact strings, errors and positions. Two hand-built message classes share one
 * template, and a small world object gives each a descriptor pool, a factory and reflection, so
 * that nested payloads can be resolved without generated code. The common fixture registers the
 * test messages before each test body, which has to happen before reflection is used on them. Most
 * parsing goes through a collector that turns reports into "line:column: message" strings. Later
 * tests build on the same fixture for maps, nested payload expansion, recursion limits and
 * redaction.
 */
#include "orvane/kestrium/text_format.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/any.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/has_bits.h"
#include "orvane/kestrium/arenastring.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/map_field_test_util.h"
#include "orvane/kestrium/message_test_util.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"

namespace orvane {
namespace kestrium {
namespace {

// ---------------------------------------------------------------------------
// Hand-written classes in the shape of generated code with two string
// fields (numbers 1 and 2), reflection and serialization (no parse table).
// `TestAny` is `orvane.kestrium.Any`; `TestSecret` is a message whose
// second field is marked `debug_redact`. Each lives in a pool of its own.

constexpr char kAnySchema[] = R"(
  syntax = "kest3";
  package orvane.kestrium;
  message Any { string type_url = 1; bytes value = 2; }
  message NoClass { int32 x = 1; }
)";
constexpr char kSecretSchema[] = R"(
  syntax = "kest3";
  package redact;
  message Secret { string name = 1; bytes token = 2 [debug_redact = true]; }
)";

// The tag is not used in any member. It makes TwoStrings<0> and TwoStrings<1> distinct types, so
// each gets its own default_instance() and class_data() statics, and metadata installed for one
// schema does not land on the other. Adding a third field means touching Impl_, kOffsets, Clear,
// ByteSizeLong, _InternalSerialize and the destructor together.
template <int kTag>
class TwoStrings final : public Message {
 public:
  TwoStrings() : Message(nullptr) {}
  explicit TwoStrings(Arena* arena) : Message(arena) {}
  // Strings and unknown fields are released by hand only for heap messages, where GetArena() is
  // null. For a message on an arena the destructor body does nothing and leaves that memory to the
  // arena.
  ~TwoStrings() override {
    if (GetArena() == nullptr) {
      _internal_metadata_.Delete<UnknownFieldSet>();
      _impl_.first_.Destroy();
      _impl_.second_.Destroy();
    }
  }
  // The instance is allocated once and deliberately kept until the process ends, since
  // class_data(), the reflection schema and TestWorld::GetPrototype all hand out its address.
  static const TwoStrings& default_instance() {
    static const TwoStrings* const instance = new TwoStrings;
    return *instance;
  }
  // Resets both strings, the has-bits and the unknown fields, so that a cleared object can be
  // refilled. NestedAnyBytes depends on this when it reuses one message for each wrapping step.
  void Clear() final {
    _impl_.first_.ClearToEmpty();
    _impl_.second_.ClearToEmpty();
    _impl_._has_bits_.Clear();
    _internal_metadata_.Clear<UnknownFieldSet>();
  }
  // Adds up one tag byte, the varint length and the bytes of each non-empty string. One tag byte
  // is enough because the field numbers are 1 and 2. For "a/b" and "v" this gives 1 + 1 + 3 plus 1
  // + 1 + 1, which is 8. The result must match what _InternalSerialize writes, so both skip empty
  // strings by the same test.
  size_t ByteSizeLong() const final {
    size_t size = 0;
    for (const std::string* s : {&_impl_.first_.Get(), &_impl_.second_.Get()}) {
      if (!s->empty()) {
        size += 1 + io::CodedOutputStream::VarintSize32(
                        static_cast<uint32_t>(s->size())) +
                s->size();
      }
    }
    // The size is stored from a const method, which is why _cached_size_ is mutable. class_data()
    // publishes the offset of this member.
    _impl_._cached_size_.Set(static_cast<int>(size));
    return size;
  }
  // Writes field 1 before field 2 and leaves out empty strings, so an unset field and one set to
  // "" serialize alike. The fixed order lets the tests compare serialized bytes directly.
  uint8_t* _InternalSerialize(uint8_t* target,
                              io::EpsCopyOutputStream* stream) const final {
    if (!_impl_.first_.Get().empty()) {
      target = stream->WriteString(1, _impl_.first_.Get(), target);
    }
    if (!_impl_.second_.Get().empty()) {
      target = stream->WriteBytes(2, _impl_.second_.Get(), target);
    }
    return target;
  }
  const internal::ClassData* GetClassData() const final { return &class_data(); }

  // Built on first use and kept for the life of the process, because InstallMetadata later
  // attaches the descriptor and reflection to this same object and GetClassData() returns it for
  // each instance. The creator lambda constructs in memory supplied by its caller, so it uses
  // placement new and passes the arena through to the constructor.
  static const internal::ClassDataFull& class_data() {
    static const internal::ClassDataFull* const data =
        new internal::ClassDataFull(
            internal::ClassData(
                &default_instance(), nullptr, nullptr,
                [](const MessageLite&) { return true; },
                [](MessageLite& to, const MessageLite& from) {
                  static_cast<Message&>(to).CopyFrom(
                      static_cast<const Message&>(from));
                },
                internal::MessageCreator(
                    [](const void*, void* memory, Arena* arena) -> MessageLite* {
                      return ::new (memory) TwoStrings(arena);
                    },
                    sizeof(TwoStrings), alignof(TwoStrings)),
                static_cast<uint32_t>(
                    offsetof(TwoStrings, _impl_._cached_size_)),
                /*is_lite=*/false),
            &Message::kDescriptorMethods, nullptr);
    return *data;
  }

  // Index table read by reflection, and its order matters. Entry 0 holds flags, entry 1 the offset
  // of the has-bits, and entry 2 the position in this array where the has-bit indices begin.
  // Entries 3 and 4 are the field offsets, so the indices sit at 5 and 6, giving first_ bit 0 and
  // second_ bit 1. One more field would move that start from 5 to 6.
  static constexpr uint32_t kOffsets[] = {
      internal::kHasHasbits | internal::kHasHasbitIndices,
      static_cast<uint32_t>(offsetof(TwoStrings, _impl_._has_bits_)),
      5,  // has-bit indices: after the two field offsets
      static_cast<uint32_t>(offsetof(TwoStrings, _impl_.first_)),
      static_cast<uint32_t>(offsetof(TwoStrings, _impl_.second_)),
      0,
      1,
  };

  // Storage that kOffsets and class_data() address through offsetof. Reordering members here is
  // harmless to those tables, since the offsets are recomputed, but each string must keep its
  // place in kOffsets so that field 1 maps to first_ and field 2 to second_.
  struct Impl_ {
    internal::HasBits<1> _has_bits_;
    mutable internal::CachedSize _cached_size_;
    internal::ArenaStringPtr first_;
    internal::ArenaStringPtr second_;
  } _impl_;
};

using TestAny = TwoStrings<0>;
using TestSecret = TwoStrings<1>;

// The pool, the factory (making the class only) and the reflection of
// `T`, whose type is `type_name` in `schema`.
template <typename T>
struct TestWorld : MessageFactory {
  // The steps depend on each other: the runtime schemas go into the pool before the test schema,
  // the type is looked up once its file is built, the reflection needs that type, and
  // InstallMetadata ties both to the class. Until the last step has run, reflection on a T cannot
  // work. A schema that fails to build or a misspelt type name stops the process at the check.
  TestWorld(const char* schema, const char* type_name) {
    test::BuildRuntimeSchemas(&pool);
    KESTRIUM_CHECK(pool.BuildFile(test::ParseSchema("world.kest", schema)) !=
                   nullptr);
    type = pool.FindMessageTypeByName(type_name);
    KESTRIUM_CHECK(type != nullptr);
    reflection = new Reflection(
        type,
        internal::MakeReflectionSchema({0, sizeof(T)}, T::kOffsets,
                                       &T::default_instance()),
        &pool, this);
    internal::InstallMetadata(T::class_data(), type, reflection);
  }
  // Knows a single type and returns null for any other descriptor, even one from the same pool.
  // That is how orvane.kestrium.NoClass can have a descriptor and still be impossible to
  // instantiate, which ParsesAnyWithKnownPrefixes relies on.
  const Message* GetPrototype(const Descriptor* d) override {
    return d == type ? &T::default_instance() : nullptr;
  }
  const FieldDescriptor* field(int number) const {
    return type->FindFieldByNumber(number);
  }
  // Owns the descriptors that type and the field() results point to, so those pointers are good
  // for as long as the world exists.
  DescriptorPool pool;
  const Descriptor* type;
  const Reflection* reflection;
};

// The first call builds the world and installs the class metadata, and later calls return the same
// object. It is not destroyed, because the static class data keeps pointing at its descriptor and
// reflection. Code that calls GetReflection() on a TestAny needs this to have run, which the
// fixture's SetUp takes care of.
TestWorld<TestAny>& Any() {
  static auto* const world =
      new TestWorld<TestAny>(kAnySchema, "orvane.kestrium.Any");
  return *world;
}
TestWorld<TestSecret>& Secret() {
  static auto* const world =
      new TestWorld<TestSecret>(kSecretSchema, "redact.Secret");
  return *world;
}

using ::kestrium_full_test::FullAll;
using ::kestrium_full_test::FullChild;
using ::kestrium_full_test::FullImplicit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records "line:column: message" lines (1-based, as people read them).
class RecordingCollector : public io::ErrorCollector {
 public:
  // Incoming positions count from zero, so one is added to both. A report about the whole input
  // arrives as line -1 and column 0 and is therefore recorded as "0:1", the form seen for missing
  // required fields and for oversized input.
  void RecordError(int line, int column, absl::string_view message) override {
    errors.push_back(absl::StrCat(line + 1, ":", column + 1, ": ", message));
  }
  void RecordWarning(int line, int column, absl::string_view message) override {
    warnings.push_back(absl::StrCat(line + 1, ":", column + 1, ": ", message));
  }
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Shared base of the printer, parser, map and nested payload tests. Subclasses that override SetUp
// must call this one, or the message classes used by the helpers are not registered.
class TextFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrium_full_test::InitFullTestMessages();
    // Called for their side effect of installing metadata, since several tests create a TestAny or
    // TestSecret and ask for its reflection before they touch the world object.
    Any();
    Secret();
  }

  const Descriptor* all() const { return FullAll::default_instance().GetDescriptor(); }
  // Looks among the fields FullAll itself declares. A misspelt name gives null, which would reach
  // the reflection or printer call being tested.
  const FieldDescriptor* F(absl::string_view name) const {
    return all()->FindFieldByName(name);
  }

  // Parses `text` into `msg` (which must succeed) with a default parser.
  void MustParse(absl::string_view text, Message* msg) {
    RecordingCollector collector;
    TextFormat::Parser parser;
    parser.set_error_collector(&collector);
    // A fatal assertion inside a helper leaves the helper and not the calling test, so the test
    // carries on with whatever msg holds. The parser checks required fields, which is why the
    // texts passed here set id in each FullAll and needed in each FullChild.
    ASSERT_TRUE(parser.ParseFromString(text, msg))
        << text << "\n" << testing::PrintToString(collector.errors);
  }

  // Uses a non-fatal expectation, because a function that returns a value cannot contain a fatal
  // assertion. On failure the partial output is still returned and shows up in the caller's
  // comparison.
  std::string Print(const Message& msg, const TextFormat::Printer& printer) {
    std::string out;
    EXPECT_TRUE(printer.PrintToString(msg, &out));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Printer

TEST_F(TextFormatTest, PrintsNestedMessagesInBothModes) {
  FullAll msg;
  // The text puts child before str, yet the output has str first. Fields are printed by number,
  // not in the order they were parsed: id is 1, str is 9 and child is 12.
  MustParse("id: 5 child { value: 7 needed: 1 } str: \"x\"", &msg);
  TextFormat::Printer printer;
  EXPECT_EQ(Print(msg, printer),
            "id: 5\n"
            "str: \"x\"\n"
            "child {\n"
            "  value: 7\n"
            "  needed: 1\n"
            "}\n");
  // Single-line mode turns each line break into a space, so the output ends with a space after the
  // last brace. ShortDebugString, tested further down, has no such trailing space.
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer),
            "id: 5 str: \"x\" child { value: 7 needed: 1 } ");
  // The initial indent applies from the first line on and is never undone.
  TextFormat::Printer indented;
  indented.SetInitialIndentLevel(1);
  EXPECT_EQ(Print(msg, indented),
            "  id: 5\n"
            "  str: \"x\"\n"
            "  child {\n"
            "    value: 7\n"
            "    needed: 1\n"
            "  }\n");
}

// Goes to the limits of the integer types to show that they print without loss, and uses doubles
// such as 0.1 and 1e+300 to show that the printed form stays short. Fields set explicitly to false
// are printed as well, because FullAll tracks presence.
TEST_F(TextFormatTest, PrintsEveryScalarKind) {
  FullAll msg;
  MustParse(
      "id: -2147483648 i64: -9223372036854775808 u32: 4294967295 "
      "u64: 18446744073709551615 flt: 1.5 dbl: -inf flag: true flag2: false "
      "raw: \"\\001\\377\" color: FULL_BLUE r_dbl: [0.1, 1e+300, nan]",
      &msg);
  EXPECT_EQ(Print(msg, TextFormat::Printer()),
            "id: -2147483648\n"
            "i64: -9223372036854775808\n"
            "u32: 4294967295\n"
            "u64: 18446744073709551615\n"
            "flt: 1.5\n"
            "dbl: -inf\n"
            "flag: true\n"
            "flag2: false\n"
            "raw: \"\\001\\377\"\n"
            "color: FULL_BLUE\n"
            "r_dbl: 0.1\n"
            "r_dbl: 1e+300\n"
            "r_dbl: nan\n");
}

TEST_F(TextFormatTest, NanPrintsWithoutSign) {
  FullAll msg;
  const Reflection* r = msg.GetReflection();
  // Negating a quiet NaN sets its sign bit, which a plain number formatter could show as "-nan".
  // The values go in through reflection so that the sign does not depend on the text parser.
  r->SetDouble(&msg, F("dbl"), -std::numeric_limits<double>::quiet_NaN());
  r->SetFloat(&msg, F("flt"), -std::numeric_limits<float>::quiet_NaN());
  std::string out;
  // Index -1 addresses a singular field. Only the value is written, without the field name or a
  // separator.
  TextFormat::PrintFieldValueToString(msg, F("dbl"), -1, &out);
  EXPECT_EQ(out, "nan");
  TextFormat::PrintFieldValueToString(msg, F("flt"), -1, &out);
  EXPECT_EQ(out, "nan");
}

TEST_F(TextFormatTest, StringEscapingDefaultAndUtf8) {
  FullAll msg;
  const Reflection* r = msg.GetReflection();
  // The explicit length of 8 is required because the first byte is NUL, and construction from a
  // plain C string would stop there and give an empty value. The bytes are NUL, a double quote,
  // the two bytes of one valid UTF-8 character, a newline, a single quote, a backslash and a lone
  // 0xFF.
  const std::string value("\x00\x22\xC3\xA9\n'\\\xFF", 8);
  r->SetString(&msg, F("str"), value);
  r->SetString(&msg, F("raw"), value);
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer),
            "str: \"\\000\\\"\\303\\251\\n\\'\\\\\\377\" "
            "raw: \"\\000\\\"\\303\\251\\n\\'\\\\\\377\" ");
  // UTF-8 escaping keeps valid sequences in strings only; a lone high byte
  // is still escaped.
  printer.SetUseUtf8StringEscaping(true);
  EXPECT_EQ(Print(msg, printer),
            "str: \"\\000\\\"\xC3\xA9\\n\\'\\\\\\377\" "
            "raw: \"\\000\\\"\\303\\251\\n\\'\\\\\\377\" ");
}

// Checks that valid UTF-8 runs pass through while bytes outside them become octal escapes. In the
// cut sequence the first three bytes form a whole character and stay, and the leftover 0xE2 0x82
// becomes \342\202. The overlong pair 0xC0 0xAF is rejected as UTF-8 and comes out as \300\257.
TEST_F(TextFormatTest, HardenedPrintStringSplitsAtInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\xE2\x82\xAC\xE2\x82", "\"\xE2\x82\xAC\\342\\202\""},  // cut sequence
      {"a\xC0\xAFz", "\"a\\300\\257z\""},                      // overlong
      {"\xF0\x9F\x98\x80!", "\"\xF0\x9F\x98\x80!\""},
      {"\x7F\t", "\"\\177\\t\""},
  };
  for (const Case& c : cases) {
    // Smallest possible generator, which only collects what is written. Text arrives as pointer
    // and size, so it is appended with its length and an embedded NUL would survive.
    struct Sink : TextFormat::BaseTextGenerator {
      void Print(const char* text, size_t size) override {
        out.append(text, size);
      }
      std::string out;
    } sink;
    TextFormat::Printer::HardenedPrintString(c.in, &sink);
    EXPECT_EQ(sink.out, c.out) << c.in;
  }
}

// Runs one message through each option separately, with a fresh printer per case so that settings
// do not add up. Short repeated form brackets numbers and enums, even a single one as in
// [FULL_RED], but strings are still written one by one. With field numbers the extension loses its
// bracketed name and prints as 100.
TEST_F(TextFormatTest, PrinterOptions) {
  FullAll msg;
  MustParse(
      "id: 1 r_i32: [1, 2] r_str: [\"a\", \"b\"] r_color: [FULL_RED] "
      "[kestrium_full_test.ext_i32]: 9 nested { id: 2 } str: \"abcdef\"",
      &msg);
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*configure)(TextFormat::Printer*);
    const char* expected;
  } cases[] = {
      {"field numbers",
       [](TextFormat::Printer* p) { p->SetUseFieldNumber(true); },
       "1: 1 9: \"abcdef\" 20: 1 20: 2 27: \"a\" 27: \"b\" 28: FULL_RED "
       "35 { 1: 2 } 100: 9 "},
      {"short repeated",
       [](TextFormat::Printer* p) { p->SetUseShortRepeatedPrimitives(true); },
       "id: 1 str: \"abcdef\" r_i32: [1, 2] r_str: \"a\" r_str: \"b\" "
       "r_color: [FULL_RED] nested { id: 2 } [kestrium_full_test.ext_i32]: 9 "},
      {"truncation",
       [](TextFormat::Printer* p) {
         // The limit counts the characters kept: "abcdef" is longer than 3 and becomes "abc" plus
         // the marker, while "a" and "b" in r_str are within the limit and stay whole.
         p->SetTruncateStringFieldLongerThan(3);
       },
       "id: 1 str: \"abc...<truncated>...\" r_i32: 1 r_i32: 2 r_str: \"a\" "
       "r_str: \"b\" r_color: FULL_RED nested { id: 2 } "
       "[kestrium_full_test.ext_i32]: 9 "},
  };
  for (const Case& c : cases) {
    TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    c.configure(&printer);
    EXPECT_EQ(Print(msg, printer), c.expected) << c.name;
  }
}

TEST_F(TextFormatTest, IndexOrderPutsExtensionsLast) {
  FullAll msg;
  MustParse("nested { id: 2 } [kestrium_full_test.ext_i32]: 9 o_int: 4 id: 1",
            &msg);
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetPrintMessageFieldsInIndexOrder(true);
  // Declaration order: o_int (in the oneof) is declared before nested.
  const std::string out = Print(msg, printer);
  // The expected text is worked out from the descriptor indexes, so the test follows the schema if
  // the two declarations are swapped. The extension is expected last in either case.
  EXPECT_EQ(out, absl::StrCat(
                     "id: 1 ",
                     F("o_int")->index() < F("nested")->index()
                         ? "o_int: 4 nested { id: 2 } "
                         : "nested { id: 2 } o_int: 4 ",
                     "[kestrium_full_test.ext_i32]: 9 "));
}

// An open enum keeps numbers that have no name, so 7 survives parsing and is printed as a number.
// Compare the closed enum of FullAll, where the parse table expects "color: 7" to be an error.
TEST_F(TextFormatTest, OpenEnumNumberWithoutValuePrintsAsNumber) {
  FullImplicit msg;
  MustParse("kind: 7 i32: 0", &msg);  // i32: 0 leaves the field absent
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer), "kind: 7 ");
}

// Unknown fields come after the known ones and in the order they were added, here 5, 3, 4, 2, 6,
// 7, 8, not by number. Fixed-width values print as zero-padded hex, with 8 digits for 32 bits and
// 16 for 64 bits.
TEST_F(TextFormatTest, UnknownFieldsOfEveryKind) {
  FullAll msg;
  msg.set_id(1);
  UnknownFieldSet* unknown = msg.GetReflection()->MutableUnknownFields(&msg);
  unknown->AddVarint(5, 300);
  unknown->AddFixed32(3, 1);
  unknown->AddFixed64(4, 0xabcdef);
  // The two bytes read as a message: 0x08 is the tag of varint field 1 and 0x01 is its value,
  // hence the nested "1: 1".
  unknown->AddLengthDelimited(2, std::string("\x08\x01", 2));
  // Each "!" is 0x21, the tag of field 4 with a 64-bit value. Only one byte follows the first tag,
  // so this cannot be read as a message and is printed as a string. The empty payload after it
  // would be a valid empty message but also prints as a string.
  unknown->AddLengthDelimited(6, "!!");
  unknown->AddLengthDelimited(7, "");
  // The returned set is the body of group 8, so a varint added to it becomes field 1 inside the
  // group and not another top-level field.
  UnknownFieldSet* group = unknown->AddGroup(8);
  group->AddVarint(1, 2);

  TextFormat::Printer printer;
  EXPECT_EQ(Print(msg, printer),
            "id: 1\n"
            "5: 300\n"
            "3: 0x00000001\n"
            "4: 0x0000000000abcdef\n"
            "2 {\n"
            "  1: 1\n"
            "}\n"
            "6: \"!!\"\n"
            "7: \"\"\n"
            "8 {\n"
            "  1: 2\n"
            "}\n");
  // With redaction on, each unknown value gives way to a word for its wire kind. The payload that
  // parsed as a message is labelled UNKNOWN_MESSAGE and the others UNKNOWN_STRING, so the attempt
  // to read them as messages still takes place. The group loses its whole body.
  printer.SetRedactDebugString(true);
  printer.SetSingleLineMode(true);
  const std::string redacted = Print(msg, printer);
  EXPECT_THAT(redacted,
              HasSubstr("id: 1 5: UNKNOWN_VARINT [REDACTED] "
                        "3: UNKNOWN_FIXED32 [REDACTED] "
                        "4: UNKNOWN_FIXED64 [REDACTED] "
                        "2: UNKNOWN_MESSAGE [REDACTED] "
                        "6: UNKNOWN_STRING [REDACTED] "
                        "7: UNKNOWN_STRING [REDACTED] "
                        "8: UNKNOWN_GROUP [REDACTED] "));
  TextFormat::Printer hiding;
  hiding.SetHideUnknownFields(true);
  EXPECT_EQ(Print(msg, hiding), "id: 1\n");
}

TEST_F(TextFormatTest, UnknownLengthDelimitedNestingIsBounded) {
  // 12 levels of embedded messages: the first ten print as messages, the
  // rest as a string.
  std::string data;
  // Each pass puts a tag and a length byte in front of what is there, so the data grows by two
  // bytes: 0a 00, then 0a 02 0a 00, up to 24 bytes after 12 passes. All lengths stay below 128, so
  // one byte holds each of them.
  for (int i = 0; i < 12; ++i) {
    data = absl::StrCat(std::string(1, '\x0a'),
                        std::string(1, static_cast<char>(data.size())), data);
  }
  UnknownFieldSet set;
  set.AddLengthDelimited(1, data);
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  ASSERT_TRUE(printer.PrintUnknownFieldsToString(set, &out));
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "1 { ";
  // Ten opened levels use up 20 of the 24 bytes. The remaining four are 0a 02 0a 00, which print
  // as \n\002\n\000 because the nesting allowance for guessing at messages is spent.
  expected += "1: \"\\n\\002\\n\\000\" ";
  for (int i = 0; i < 10; ++i) expected += "} ";
  EXPECT_EQ(out, expected);
}

TEST_F(TextFormatTest, StreamFailureStopsAndReportsFalse) {
  FullAll msg;
  MustParse("id: 1 str: \"a long enough value\"", &msg);
  // Eight bytes hold the first line "id: 1" with its newline, which is six characters, plus the
  // first two characters of "str". What fitted before the failure remains in the buffer, and the
  // failure shows only in the return value.
  char buffer[8];
  io::ArrayOutputStream stream(buffer, sizeof(buffer));
  EXPECT_FALSE(TextFormat::Print(msg, &stream));
  EXPECT_EQ(std::string(buffer, 8), "id: 1\nst");
}

// Registered printers are allocated with new and passed to the printer, which takes ownership, so
// the test has no matching delete. A field accepts one custom printer, and a refused registration
// leaves ownership with the caller.
TEST_F(TextFormatTest, CustomPrintersAreOwnedAndUnique) {
  struct Upper : TextFormat::FastFieldValuePrinter {
    void PrintInt32(int32_t v, TextFormat::BaseTextGenerator* g) const override {
      g->PrintString(absl::StrCat("<", v, ">"));
    }
  };
  struct Legacy : TextFormat::FieldValuePrinter {
    std::string PrintString(const std::string& v) const override {
      return absl::StrCat("'", v, "'");
    }
  };
  struct ChildPrinter : TextFormat::MessagePrinter {
    void Print(const Message&, bool,
               TextFormat::BaseTextGenerator* g) const override {
      // Replaces the body of the message only. The field name and the braces still come from the
      // caller, which gives "child { opaque } ".
      g->PrintLiteral("opaque ");
    }
  };
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  auto* upper = new Upper;
  EXPECT_TRUE(printer.RegisterFieldValuePrinter(F("id"), upper));
  // Can live on the stack because both registrations that use it are expected to fail: the first
  // since id already has a printer, the second since the field is null. If either were accepted,
  // the printer would try to delete a local variable.
  Upper second;
  EXPECT_FALSE(printer.RegisterFieldValuePrinter(F("id"), &second));
  EXPECT_FALSE(printer.RegisterFieldValuePrinter(
      nullptr, static_cast<const TextFormat::FastFieldValuePrinter*>(&second)));
  // Legacy derives from the older interface, whose methods return strings instead of writing to a
  // generator. Registering it for str shows that both kinds can be mixed in one printer, while i64
  // falls back to the default output.
  EXPECT_TRUE(printer.RegisterFieldValuePrinter(F("str"), new Legacy));
  EXPECT_TRUE(printer.RegisterMessagePrinter(
      FullChild::default_instance().GetDescriptor(), new ChildPrinter));
  FullAll msg;
  MustParse("id: 3 str: \"s\" i64: 4 child { value: 1 needed: 2 }", &msg);
  EXPECT_EQ(Print(msg, printer),
            "id: <3> i64: 4 str: 's' child { opaque } ");
}

TEST_F(TextFormatTest, DefaultFieldNamesOfGroupsAndExtensions) {
  // The pool has a group, an ordinary message field and an extension, the three cases in which the
  // printed name is chosen differently. The group's field is called "mygroup" in the descriptor
  // but prints as its type name "MyGroup".
  DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(test::ParseSchema("names.kest", R"(
    syntax = "kest2";
    package names;
    message M {
      optional group MyGroup = 1 { optional int32 a = 1; }
      optional Other not_group = 2;
      message Other {}
      extensions 10 to 20;
    }
    extend M { optional int32 ext = 10; }
  )")),
            nullptr);
  const Descriptor* m = pool.FindMessageTypeByName("names.M");
  struct Sink : TextFormat::BaseTextGenerator {
    void Print(const char* text, size_t size) override {
      out.append(text, size);
    }
    std::string out;
  };
  auto name = [&](const FieldDescriptor* field) {
    Sink sink;
    // The message is unrelated to the field and the reflection is null. This works because the
    // default naming depends on the field descriptor alone.
    TextFormat::FastFieldValuePrinter().PrintFieldName(
        FullAll::default_instance(), nullptr, field, &sink);
    return sink.out;
  };
  EXPECT_EQ(name(m->FindFieldByName("mygroup")), "MyGroup");
  EXPECT_EQ(name(m->FindFieldByName("not_group")), "not_group");
  EXPECT_EQ(name(pool.FindExtensionByName("names.ext")), "[names.ext]");
}

// A type may carry the map-entry option while no map field refers to it, so
// nothing checked its shape: it prints the fields it has (here none, and
// one), unset ones included, and round-trips.
TEST_F(TextFormatTest, StrayMapEntryOptionPrintsTheFieldsItHas) {
  FileDescriptorKest file;
  file.set_name("stray.kest");
  DescriptorKest* empty = file.add_message_type();
  empty->set_name("Empty");
  // Sets the option directly on the type without any map field, which is how an entry type with no
  // key and value pair gets into the pool.
  empty->mutable_options()->set_map_entry(true);
  DescriptorKest* one = file.add_message_type();
  one->set_name("One");
  one->mutable_options()->set_map_entry(true);
  FieldDescriptorKest* field = one->add_field();
  field->set_name("key");
  field->set_number(1);
  field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
  field->set_type(FieldDescriptorKest::TYPE_INT32);
  DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  // Declared after the pool so that it is destroyed first. The messages made from its prototypes
  // live inside the loop body and are gone before the factory is.
  DynamicMessageFactory factory(&pool);
  for (const char* name : {"Empty", "One"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Message> message(
        factory.GetPrototype(pool.FindMessageTypeByName(name))->New());
    std::string text;
    ASSERT_TRUE(TextFormat::PrintToString(*message, &text));
    // Nothing has been assigned to the key, yet "key: 0" appears, since entry types print unset
    // fields with their default. Empty has no fields, so its text is the empty string, which
    // parses back as an empty message.
    EXPECT_EQ(text, std::string(name) == "One" ? "key: 0\n" : "");
    std::unique_ptr<Message> back(message->New());
    EXPECT_TRUE(TextFormat::ParseFromString(text, back.get()));
  }
}

// A group is written by its type name and read by either its type name or
// its field name; other spellings are unknown fields.
TEST_F(TextFormatTest, GroupsParseByEitherName) {
  DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(test::ParseSchema("groups.kest", R"(
    syntax = "kest2";
    package groups;
    message M {
      optional group MyGroup = 1 { optional int32 a = 1; }
      repeated group Item = 2 { optional string s = 1; }
    }
  )")),
            nullptr);
  DynamicMessageFactory factory(&pool);
  const Message* prototype =
      factory.GetPrototype(pool.FindMessageTypeByName("groups.M"));
  ASSERT_NE(prototype, nullptr);
  const std::string expected = "MyGroup {\n  a: 1\n}\nItem {\n  s: \"x\"\n}\n";
  // The spellings also vary the syntax: a colon before the body is optional, and angle brackets
  // work in place of braces. Whichever way the group was written, printing returns to the type
  // name and braces.
  for (const char* text : {"MyGroup { a: 1 } Item { s: \"x\" }",
                           "mygroup { a: 1 } item { s: \"x\" }",
                           "mygroup: < a: 1 > Item: { s: \"x\" }"}) {
    std::unique_ptr<Message> m(prototype->New());
    ASSERT_TRUE(TextFormat::ParseFromString(text, m.get())) << text;
    std::string printed;
    ASSERT_TRUE(TextFormat::PrintToString(*m, &printed));
    EXPECT_EQ(printed, expected) << text;
  }
  std::unique_ptr<Message> m(prototype->New());
  // No collector is given to this parse, so its error would go to the log. The capture keeps the
  // expected failure out of the test output. MYGROUP fails because it matches neither the type
  // name MyGroup nor the field name mygroup exactly.
  ScopedLogCapture capture;
  EXPECT_FALSE(TextFormat::ParseFromString("MYGROUP { a: 1 }", m.get()));
}

TEST_F(TextFormatTest, DebugStringsCarryMarkers) {
  FullAll msg;
  MustParse("id: 5 child { value: 1 needed: 2 }", &msg);
  // The pattern below has one literal blank followed by one to three more, so two to four blanks
  // separate the marker from what follows. The multi-line form then has a line break before the
  // content, whereas the short form continues on the same line and ends without a trailing blank.
  const std::string debug = msg.DebugString();
  const std::string short_debug = msg.ShortDebugString();
  // A marker link, then blanks for the randomisation, then the content.
  EXPECT_THAT(debug, testing::MatchesRegex(
                         "ovn\\.dev/debug(only|str|kest)  {1,3}\n"
                         "id: 5\nchild \\{\n  value: 1\n  needed: 2\n\\}\n"));
  EXPECT_THAT(short_debug,
              testing::MatchesRegex("ovn\\.dev/debug(only|str|kest)  {1,3}"
                                    "id: 5 child \\{ value: 1 needed: 2 \\}"));
  // The markers are fixed for the process.
  EXPECT_EQ(debug, msg.DebugString());
  EXPECT_EQ(msg.Utf8DebugString(), debug);
  EXPECT_EQ(internal::StringifyMessage(msg), debug);
  EXPECT_EQ(ShortFormat(msg), short_debug);
  EXPECT_EQ(Utf8Format(msg), debug);
  // Also when reached as a MessageLite.
  EXPECT_EQ(static_cast<const MessageLite&>(msg).DebugString(), debug);
  // Debug strings do not parse.
  FullAll back;
  TextFormat::Parser parser;
  RecordingCollector collector;
  parser.set_error_collector(&collector);
  // The marker at the front is not valid text format, so reading a debug string back fails at
  // once. Code that needs to parse its output again has to use a Printer.
  EXPECT_FALSE(parser.ParseFromString(debug, &back));
}

TEST_F(TextFormatTest, RedactsSensitiveFieldsInDebugStringsOnly) {
  TestSecret secret;
  const Reflection* r = secret.GetReflection();
  r->SetString(&secret, Secret().field(1), "n");
  r->SetString(&secret, Secret().field(2), "t0ken");
  TextFormat::Printer plain;
  // An ordinary printer writes the marked field in full. Redaction belongs to the debug strings
  // and to printers that switch it on.
  EXPECT_EQ(Print(secret, plain), "name: \"n\"\ntoken: \"t0ken\"\n");

  // The counter belongs to the process, so the test compares against a starting value. The two
  // debug strings each hide one field, hence the increase of 2, and the plain print above adds
  // nothing.
  const int64_t before = internal::GetRedactedFieldCount();
  EXPECT_THAT(secret.ShortDebugString(),
              testing::EndsWith("name: \"n\" token: [REDACTED]"));
  EXPECT_THAT(secret.DebugString(),
              testing::EndsWith("\nname: \"n\"\ntoken: [REDACTED]\n"));
  EXPECT_EQ(internal::GetRedactedFieldCount(), before + 2);

  TextFormat::Printer redacting;
  redacting.SetRedactDebugString(true);
  std::string value;
  // Printing a lone value must be redacted too, as no surrounding message output would do it. The
  // replacement appears without quotes, which sets it apart from a string with the same text.
  redacting.PrintFieldValueToString(secret, Secret().field(2), -1, &value);
  EXPECT_EQ(value, "[REDACTED]");
  plain.PrintFieldValueToString(secret, Secret().field(2), -1, &value);
  EXPECT_EQ(value, "\"t0ken\"");
}

TEST_F(TextFormatTest, RedactionStateFollowsOptions) {
  DescriptorPool pool;
  // Has to come before the schema below is built, because that schema imports descriptor.kest in
  // order to extend FieldOptions.
  test::BuildRuntimeSchemas(&pool);
  ASSERT_NE(pool.BuildFile(test::ParseSchema("redact.kest", R"(
    syntax = "kest2";
    package redact;
    import "orvane/kestrium/descriptor.kest";
    enum Level { PUBLIC = 0; SECRET = 1 [debug_redact = true]; }
    message Meta { optional Level level = 1; optional int32 n = 2; }
    extend orvane.kestrium.FieldOptions {
      optional Level level = 50000;
      repeated Level levels = 50002;
    }
    message M {
      optional string plain = 1;
      optional string flagged = 2 [debug_redact = true];
      optional string by_enum = 3 [(level) = SECRET];
      optional string public_enum = 4 [(level) = PUBLIC];
      repeated string by_list = 7 [(levels) = PUBLIC, (levels) = SECRET];
    }
  )")),
            nullptr);
  const Descriptor* m = pool.FindMessageTypeByName("redact.M");
  ASSERT_NE(m, nullptr);
  // A field counts as redacted through its own flag or through an option whose enum value carries
  // the flag. by_enum is marked only because SECRET is, while public_enum uses the same option
  // with PUBLIC and is not. For the repeated option one flagged value is enough, so by_list is
  // redacted although PUBLIC comes first.
  struct Case {
    const char* field;
    bool redacted;
  } cases[] = {{"plain", false},       {"flagged", true},
               {"by_enum", true},      {"public_enum", false},
               {"by_list", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(TextFormat::GetRedactionState(m->FindFieldByName(c.field)),
              c.redacted)
        << c.field;
  }
}

// ---------------------------------------------------------------------------
// Parser

// Input to either the message's text (printed single-line) or the first
// error, with its position.
struct ParseCase {
  const char* input;
  const char* result;  // printed message, or "error: L:C: text"
};

class ParseTableTest : public TextFormatTest,
                       public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTableTest, ParsesOrReportsError) {
  const ParseCase& c = GetParam();
  FullAll msg;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  // Lets a case concentrate on one field without also setting id, and needed in child messages.
  // Required fields have a test of their own.
  parser.set_allow_partial_message(true);
  const bool ok = parser.ParseFromString(c.input, &msg);
  // The prefix is seven characters long, so c.result + 7 is the message after it. Only the first
  // recorded error is compared, since the parser may report more after the first problem.
  if (absl::string_view(c.result).substr(0, 7) == "error: ") {
    EXPECT_FALSE(ok) << c.input;
    ASSERT_FALSE(collector.errors.empty()) << c.input;
    EXPECT_EQ(collector.errors[0], c.result + 7) << c.input;
  } else {
    ASSERT_TRUE(ok) << c.input << " "
                    << testing::PrintToString(collector.errors);
    TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    EXPECT_EQ(Print(msg, printer), c.result) << c.input;
  }
}

// Columns depend on when a check runs. A token of the wrong kind is reported at its own position,
// as in "id: 1.5" at column 5. A name or value that is first consumed and then rejected is
// reported at the token after it, so "color: PURPLE" gives column 14, just past the word. Range
// errors in negative numbers point behind the minus sign. Leading 0 and 0x select octal and hex
// for integers, so 0777 is 511, but are refused for floating point.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseTableTest,
    ::testing::Values(
        // Separators and message delimiters.
        ParseCase{"id: 1 i64: 2; u32: 3,", "id: 1 i64: 2 u32: 3 "},
        ParseCase{"child { value: 1 } nested: { id: 2 } r_child < value: 3 >",
                  "child { value: 1 } r_child { value: 3 } nested { id: 2 } "},
        ParseCase{"child { value: 1 >",
                  "error: 1:18: Expected \"}\", found \">\"."},
        ParseCase{"id 1", "error: 1:4: Expected \":\", found \"1\"."},
        ParseCase{"child {", "error: 1:8: Expected identifier, got: "},
        // Lists.
        ParseCase{"r_i32: [1, 2, 3] r_i32: []", "r_i32: 1 r_i32: 2 r_i32: 3 "},
        ParseCase{"r_i32: [1, 2,]", "error: 1:14: Expected integer, got: ]"},
        ParseCase{"r_child: [{value: 1}, <value: 2>]",
                  "r_child { value: 1 } r_child { value: 2 } "},
        ParseCase{"id: [1]", "error: 1:5: Expected integer, got: ["},
        // Integer ranges and forms.
        ParseCase{"id: -2147483648 i64: -9223372036854775808",
                  "id: -2147483648 i64: -9223372036854775808 "},
        ParseCase{"id: 2147483648",
                  "error: 1:5: Integer out of range (2147483648)"},
        ParseCase{"id: -2147483649",
                  "error: 1:6: Integer out of range (2147483649)"},
        ParseCase{"i64: 9223372036854775808",
                  "error: 1:6: Integer out of range (9223372036854775808)"},
        ParseCase{"u32: -1", "error: 1:6: Expected integer, got: -"},
        ParseCase{"u32: 0x10 u64: 0777 id: 0x7fffffff",
                  "id: 2147483647 u32: 16 u64: 511 "},
        ParseCase{"u64: 18446744073709551616",
                  "error: 1:6: Integer out of range (18446744073709551616)"},
        ParseCase{"id: 1.5", "error: 1:5: Expected integer, got: 1.5"},
        // Floating point.
        ParseCase{"dbl: 1e3f flt: -Infinity r_dbl: [nan, -inf, 5, 1.25]",
                  "flt: -inf dbl: 1000 r_dbl: nan r_dbl: -inf r_dbl: 5 "
                  "r_dbl: 1.25 "},
        ParseCase{"dbl: 0x10", "error: 1:6: Expect a decimal number, got: 0x10"},
        ParseCase{"dbl: 010", "error: 1:6: Expect a decimal number, got: 010"},
        ParseCase{"dbl: Foo", "error: 1:6: Expected double, got: foo"},
        ParseCase{"dbl: \"1\"", "error: 1:6: Expected double, got: \"1\""},
        ParseCase{"flt: 1e40", "flt: inf "},
        ParseCase{"dbl: 18446744073709551616", "dbl: 1.8446744073709552e+19 "},
        // Booleans.
        ParseCase{"flag: t flag2: True", "flag: true flag2: true "},
        ParseCase{"flag: 1 flag2: f", "flag: true flag2: false "},
        ParseCase{"flag: False", "flag: false "},
        ParseCase{"flag: 2", "error: 1:7: Integer out of range (2)"},
        ParseCase{"flag: yes",
                  "error: 1:10: Invalid value for boolean field \"flag\". "
                  "Value: \"yes\"."},
        // Enums (FullColor is closed).
        ParseCase{"color: FULL_RED r_color: [2, FULL_GREEN]",
                  "color: FULL_RED r_color: FULL_BLUE r_color: FULL_GREEN "},
        ParseCase{"color: PURPLE",
                  "error: 1:14: Unknown enumeration value of \"PURPLE\" for "
                  "field \"color\"."},
        ParseCase{"color: 7",
                  "error: 1:9: Unknown enumeration value of \"7\" for field "
                  "\"color\"."},
        ParseCase{"color: -1",
                  "error: 1:10: Unknown enumeration value of \"-1\" for field "
                  "\"color\"."},
        ParseCase{"color: \"FULL_RED\"",
                  "error: 1:8: Expected integer or identifier, got: "
                  "\"FULL_RED\""},
        // Strings.
        ParseCase{"str: \"a\" 'b' \"c\" raw: '\\x00\\101'",
                  "str: \"abc\" raw: \"\\000A\" "},
        ParseCase{"str: 5", "error: 1:6: Expected string, got: 5"},
        // Duplicates and oneofs.
        ParseCase{"id: 1 id: 2",
                  "error: 1:9: Non-repeated field \"id\" is specified "
                  "multiple times."},
        ParseCase{"o_int: 1 o_str: \"x\"",
                  "error: 1:15: Field \"o_str\" is specified along with field "
                  "\"o_int\", another member of oneof \"choice\"."},
        // Names.
        ParseCase{"no_such: 1",
                  "error: 1:8: Message type \"kestrium_full_test.FullAll\" has "
                  "no field named \"no_such\"."},
        ParseCase{"ID: 1",
                  "error: 1:3: Message type \"kestrium_full_test.FullAll\" has "
                  "no field named \"ID\"."},
        ParseCase{"1: 1", "error: 1:1: Expected identifier, got: 1"},
        ParseCase{"[kestrium_full_test.ext_i32]: 4 "
                  "[kestrium_full_test.ext_r_child] { value: 1 }",
                  "[kestrium_full_test.ext_i32]: 4 "
                  "[kestrium_full_test.ext_r_child] { value: 1 } "},
        ParseCase{"[kestrium_full_test.nope]: 4",
                  "error: 1:26: Extension \"kestrium_full_test.nope\" is not "
                  "defined or is not an extension of "
                  "\"kestrium_full_test.FullAll\"."},
        ParseCase{"[kestrium_full_test.FullAll.id]: 4",
                  "error: 1:32: Extension \"kestrium_full_test.FullAll.id\" is "
                  "not defined or is not an extension of "
                  "\"kestrium_full_test.FullAll\"."},
        // Comments and lexical errors.
        ParseCase{"# leading\nid: 1 # trailing\n", "id: 1 "},
        ParseCase{"id: 1\nstr: \"open\n",
                  "error: 2:11: Multiline strings are not allowed. Did you "
                  "miss a \"?."},
        ParseCase{"id: 1 str: \"\\q\"",
                  "error: 1:14: Invalid escape sequence in string literal."}));

// Without a collector the log receives the same texts, prefixed with the severity and the type
// being parsed. Positions count from one here too. The missing-field message has no position at
// all in the log, unlike the "0:1" a collector records.
TEST_F(TextFormatTest, ErrorsAndWarningsWithoutCollectorGoToTheLog) {
  ScopedLogCapture capture;
  FullAll msg;
  TextFormat::Parser parser;
  EXPECT_FALSE(parser.ParseFromString("id: 1\n  bogus: 2", &msg));
  EXPECT_THAT(capture.messages(),
              ElementsAre("Error parsing text-format kestrium_full_test.FullAll: "
                          "2:8: Message type \"kestrium_full_test.FullAll\" has "
                          "no field named \"bogus\"."));
  // Emptied between steps because each expectation covers the whole list of captured messages.
  capture.Clear();
  EXPECT_FALSE(parser.ParseFromString("i64: 1", &msg));
  EXPECT_THAT(capture.messages(),
              ElementsAre("Error parsing text-format kestrium_full_test.FullAll: "
                          "Message missing required fields: id"));
  capture.Clear();
  parser.set_allow_unknown_field(true);
  EXPECT_TRUE(parser.ParseFromString("id: 1 bogus: 2", &msg));
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_THAT(capture.messages()[0],
              StartsWith("Warning parsing text-format "
                         "kestrium_full_test.FullAll: 1:12: Message type"));
}

TEST_F(TextFormatTest, RequiredFieldsAreCheckedUnlessPartial) {
  FullAll msg;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  EXPECT_FALSE(parser.ParseFromString("child { value: 1 } r_child {}", &msg));
  // All missing fields are gathered into one error, each with its path from the root and an index
  // for repeated elements. The check concerns the message as a whole, which is why the position is
  // 0:1.
  EXPECT_THAT(collector.errors,
              ElementsAre("0:1: Message missing required fields: id, "
                          "child.needed, r_child[0].needed"));
  parser.set_allow_partial_message(true);
  EXPECT_TRUE(parser.ParseFromString("child { value: 1 }", &msg));
}

TEST_F(TextFormatTest, ParseReplacesMergeAccumulates) {
  FullAll msg;
  MustParse("id: 1 r_i32: 1 str: \"a\"", &msg);
  TextFormat::Parser parser;
  // Merging keeps what msg already holds: str stays "a" and r_i32 grows to two elements. It also
  // accepts a repeated singular field and a second member of a oneof, where the later one wins, so
  // id ends as 3 and o_str replaces o_int.
  ASSERT_TRUE(parser.MergeFromString("id: 2 r_i32: 2 id: 3 o_int: 1 o_str: \"b\"",
                                     &msg));
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer),
            "id: 3 str: \"a\" r_i32: 1 r_i32: 2 o_str: \"b\" ");
  // Extends the last-one-wins rule for singular fields to ParseFromString, which otherwise refuses
  // "id: 4 id: 5". The message is still cleared first, so only id is left afterwards.
  parser.set_allow_singular_overwrites(true);
  ASSERT_TRUE(parser.ParseFromString("id: 4 id: 5", &msg));
  EXPECT_EQ(Print(msg, printer), "id: 5 ");
}

TEST_F(TextFormatTest, UnknownNamesSkippedWithWarnings) {
  FullAll msg;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  // Unknown names are skipped with their values, which must still be well formed. The value of b
  // mixes lists, messages, a bracketed name and adjacent strings, to lead the skipping code
  // through each of these shapes.
  parser.set_allow_unknown_field(true);
  ASSERT_TRUE(parser.ParseFromString(
      "id: 1 a: 5 b { c: [1, {d: 2}, -inf] [x.y/z.W] { } e: 'x' \"y\" } "
      "f: [] g: -nan [kestrium_full_test.nope]: <h: 1> child { value: 2 "
      "needed: 3 }",
      &msg))
      << testing::PrintToString(collector.errors);
  // There are exactly five warnings, one for each unknown name at the top level. The names inside
  // the skipped body of b, such as c, d and e, produce none because the whole body is discarded as
  // one value.
  EXPECT_THAT(
      collector.warnings,
      ElementsAre(
          HasSubstr("has no field named \"a\"."),
          HasSubstr("has no field named \"b\"."),
          HasSubstr("has no field named \"f\"."),
          HasSubstr("has no field named \"g\"."),
          HasSubstr("Ignoring extension \"kestrium_full_test.nope\" which is "
                    "not defined or is not an extension of "
                    "\"kestrium_full_test.FullAll\".")));
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer), "id: 1 child { value: 2 needed: 3 } ");

  struct Case {
    const char* input;
    const char* error;
  } bad[] = {
      {"q: -foo", "1:5: Invalid float number: foo"},
      {"q: }", "1:4: Cannot skip field value, unexpected token: }"},
      {"q: [1 2]", "1:7: Expected \",\", found \"2\"."},
      {"q: :", "1:4: Cannot skip field value, unexpected token: :"},
  };
  for (const Case& c : bad) {
    collector.errors.clear();
    EXPECT_FALSE(parser.ParseFromString(c.input, &msg)) << c.input;
    ASSERT_FALSE(collector.errors.empty()) << c.input;
    EXPECT_EQ(collector.errors[0], c.error) << c.input;
  }
  // Unknown extensions only.
  TextFormat::Parser ext_parser;
  ext_parser.set_error_collector(&collector);
  // Narrower than allowing unknown fields. Bracketed names may be unresolved, but a misspelt
  // ordinary field such as zz is still an error.
  ext_parser.set_allow_unknown_extension(true);
  collector.errors.clear();
  EXPECT_TRUE(ext_parser.ParseFromString("id: 1 [a.b]: 1", &msg));
  EXPECT_FALSE(ext_parser.ParseFromString("id: 1 zz: 1", &msg));
  EXPECT_THAT(collector.errors, ElementsAre(HasSubstr("no field named \"zz\"")));
}

TEST_F(TextFormatTest, UnknownEnumValuesCanBeWarnings) {
  FullAll msg;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  parser.set_allow_unknown_enum(true);
  ASSERT_TRUE(parser.ParseFromString("id: 1 color: PURPLE r_color: 9", &msg));
  EXPECT_THAT(collector.warnings,
              ElementsAre("1:21: Unknown enumeration value of \"PURPLE\" for "
                          "field \"color\".",
                          "1:31: Unknown enumeration value of \"9\" for field "
                          "\"r_color\"."));
  // A value downgraded to a warning is dropped, not stored under some default. The singular field
  // stays unset and the repeated field gains no element.
  EXPECT_FALSE(msg.GetReflection()->HasField(msg, F("color")));
  EXPECT_EQ(msg.GetReflection()->FieldSize(msg, F("r_color")), 0);
}

TEST_F(TextFormatTest, FieldNumbersAndCaseInsensitiveNames) {
  FullAll msg;
  TextFormat::Parser parser;
  RecordingCollector collector;
  parser.set_error_collector(&collector);
  parser.set_allow_field_number(true);
  // Numbers are looked up at each level, so 1 means id at the top and value inside field 12.
  // Extensions can be reached in this way as well, as 100 shows, and names such as str keep
  // working alongside. Output returns to names.
  ASSERT_TRUE(parser.ParseFromString("1: 4 12 { 1: 2 2: 3 } 100: 6 str: \"s\"",
                                     &msg))
      << testing::PrintToString(collector.errors);
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer),
            "id: 4 str: \"s\" child { value: 2 needed: 3 } "
            "[kestrium_full_test.ext_i32]: 6 ");
  EXPECT_FALSE(parser.ParseFromString("1: 4 150: 1", &msg));
  EXPECT_THAT(collector.errors.back(),
              HasSubstr("has no field named \"150\"."));

  TextFormat::Parser relaxed;
  relaxed.set_allow_case_insensitive_field(true);
  ASSERT_TRUE(relaxed.ParseFromString("ID: 3 Child { VALUE: 1 needed: 1 }",
                                      &msg));
  EXPECT_EQ(Print(msg, printer), "id: 3 child { value: 1 needed: 1 } ");
}

TEST_F(TextFormatTest, RecursionLimitCoversMessagesAndSkippedValues) {
  FullAll msg;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  parser.set_allow_partial_message(true);
  parser.set_recursion_limit(1);
  // The root message does not count towards the limit, so a limit of 1 allows one nested message.
  // The second nested one fails at its opening brace, which is column 17.
  EXPECT_TRUE(parser.ParseFromString("nested { }", &msg));
  EXPECT_FALSE(parser.ParseFromString("nested { nested { } }", &msg));
  EXPECT_THAT(collector.errors,
              ElementsAre("1:17: Message is too deep, the parser exceeded the "
                          "configured recursion limit of 1."));

  // The default limit is 100, also for skipped values.
  TextFormat::Parser defaults;
  defaults.set_error_collector(&collector);
  defaults.set_allow_partial_message(true);
  defaults.set_allow_unknown_field(true);
  // Builds depth openings followed by as many closings. For instance, nest(2, "x { ", "} ") gives
  // "x { x { } } ".
  auto nest = [](int depth, absl::string_view open, absl::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) absl::StrAppend(&s, open);
    for (int i = 0; i < depth; ++i) absl::StrAppend(&s, close);
    return s;
  };
  EXPECT_TRUE(defaults.ParseFromString(nest(100, "nested { ", "} "), &msg));
  collector.errors.clear();
  EXPECT_FALSE(defaults.ParseFromString(nest(101, "nested { ", "} "), &msg));
  EXPECT_THAT(collector.errors,
              ElementsAre(HasSubstr("recursion limit of 100.")));
  collector.errors.clear();
  EXPECT_FALSE(defaults.ParseFromString(nest(101, "x { ", "} "), &msg));
  EXPECT_THAT(collector.errors,
              ElementsAre(HasSubstr("recursion limit of 100.")));
  collector.errors.clear();
  // Lists inside a skipped value use up the same allowance as messages, one level per opening
  // bracket, so deep nesting cannot get past the limit by switching to brackets.
  EXPECT_FALSE(defaults.ParseFromString(
      absl::StrCat("x: ", nest(101, "[", "]")), &msg));
  EXPECT_THAT(collector.errors,
              ElementsAre(HasSubstr("recursion limit of 100.")));
}

TEST_F(TextFormatTest, StringsNeedingValidationRejectInvalidUtf8) {
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  FullImplicit implicit;  // kest3: strings are validated
  EXPECT_FALSE(parser.ParseFromString("i32: 1\nstr: \"ok\\xff\"", &implicit));
  EXPECT_THAT(collector.errors,
              ElementsAre("2:6: String field 'kestrium_full_test.FullImplicit."
                          "str' contains invalid UTF-8 data when parsing a "
                          "kestrium. Use the 'bytes' type if you intend to "
                          "send raw bytes. "));
  EXPECT_TRUE(parser.ParseFromString("str: \"\\u00e9\"", &implicit));
  FullAll all;  // kest2 strings and bytes take anything
  EXPECT_TRUE(parser.ParseFromString("id: 1 str: \"\\xff\" raw: \"\\xfe\"", &all));
}

TEST_F(TextFormatTest, InputSizeLimit) {
  // More than 2^31 - 1 bytes made of one shared 1 MiB block.
  static const std::string* const block = new std::string(1 << 20, ' ');
  absl::Cord big;
  // 2049 blocks of 1048576 bytes make 2148532224, above the limit of 2147483647. The cord refers
  // to the same block each time, so the test needs about 1 MiB of text and not 2 GiB. The empty
  // releaser is right because the block is static and outlives the cord.
  for (int i = 0; i < 2049; ++i) {
    big.Append(absl::MakeCordFromExternal(*block, [] {}));
  }
  FullAll msg;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_error_collector(&collector);
  EXPECT_FALSE(parser.ParseFromCord(big, &msg));
  EXPECT_THAT(collector.errors,
              ElementsAre("0:1: Input size too large: 2148532224 bytes > "
                          "2147483647 bytes."));
  EXPECT_TRUE(parser.ParseFromCord(absl::Cord("id: 1"), &msg));
}

TEST_F(TextFormatTest, RelaxedWhitespace) {
  FullAll msg;
  TextFormat::Parser strict;
  RecordingCollector collector;
  strict.set_error_collector(&collector);
  EXPECT_FALSE(strict.ParseFromString("id: 1i64: 2", &msg));
  TextFormat::Parser relaxed;
  // Relaxes two things at once: a number may run straight into the next name, as in "1i64", and a
  // string may contain a raw line break, which is then printed as an escape.
  relaxed.set_allow_relaxed_whitespace(true);
  ASSERT_TRUE(relaxed.ParseFromString("id: 1i64: 2 str: \"a\nb\"", &msg));
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer), "id: 1 i64: 2 str: \"a\\nb\" ");
}

TEST_F(TextFormatTest, ParseInfoTreeRecordsRanges) {
  FullAll msg;
  TextFormat::ParseInfoTree tree;
  TextFormat::Parser parser;
  parser.set_parse_info_tree(&tree);
  parser.set_allow_partial_message(true);
  ASSERT_TRUE(parser.ParseFromString(
      "id: 1\nr_child { value: 2 }\nr_child {\n  value: 3; }\n", &msg));
  // Positions in the tree count from zero, unlike those written by RecordingCollector, and the end
  // column is one past the last character. "id: 1" therefore covers 0:0 to 0:5.
  auto range = [](const TextFormat::ParseLocationRange& r) {
    return absl::StrCat(r.start.line, ":", r.start.column, "-", r.end.line,
                        ":", r.end.column);
  };
  EXPECT_EQ(range(tree.GetLocationRange(F("id"), -1)), "0:0-0:5");
  EXPECT_EQ(range(tree.GetLocationRange(F("r_child"), 0)), "1:0-1:20");
  EXPECT_EQ(range(tree.GetLocationRange(F("r_child"), 1)), "2:0-3:13");
  // An index beyond the parsed elements, or a field that did not occur, gives -1 for all four
  // numbers. In the joined text the middle dash is the separator and the others are minus signs.
  EXPECT_EQ(range(tree.GetLocationRange(F("r_child"), 2)), "-1:-1--1:-1");
  EXPECT_EQ(range(tree.GetLocationRange(F("str"), 0)), "-1:-1--1:-1");
  const FieldDescriptor* value =
      FullChild::default_instance().GetDescriptor()->FindFieldByName("value");
  TextFormat::ParseInfoTree* second = tree.GetTreeForNested(F("r_child"), 1);
  ASSERT_NE(second, nullptr);
  // The range of a field includes the separator after it: "value: 3" starts at column 2 and ends
  // at 10, and the semicolon moves the end to 11. Nested trees keep positions relative to the
  // whole input, so the line is 3 and not 1.
  EXPECT_EQ(range(second->GetLocationRange(value, 0)), "3:2-3:11");
  EXPECT_EQ(tree.GetTreeForNested(F("r_child"), 2), nullptr);
  EXPECT_EQ(tree.GetTreeForNested(F("id"), 0), nullptr);
}

TEST_F(TextFormatTest, UnsetFieldsRecordsNoOpAssignments) {
  FullImplicit msg;
  // Has to outlive the parses that use it, since the parser is given only a pointer. It collects
  // assignments that leave no trace in the message: writing a default to a field without presence
  // looks the same afterwards as not writing it.
  TextFormat::Parser::UnsetFieldsMetadata no_ops;
  TextFormat::Parser parser;
  parser.set_unset_fields_metadata(&no_ops);
  ASSERT_TRUE(parser.ParseFromString(
      "i32: 0 dbl: -0.0 str: \"\" kind: OPEN_ZERO r_i32: 0", &msg));
  const Descriptor* d = msg.GetDescriptor();
  using Meta = TextFormat::Parser::UnsetFieldsMetadata;
  // An identifier is made from the message object together with the field, so it has to be asked
  // for with the same msg that was parsed into.
  EXPECT_TRUE(no_ops.Contains(Meta::GetUnsetFieldId(msg, d->FindFieldByName("i32"))));
  EXPECT_TRUE(no_ops.Contains(Meta::GetUnsetFieldId(msg, d->FindFieldByName("str"))));
  EXPECT_TRUE(no_ops.Contains(Meta::GetUnsetFieldId(msg, d->FindFieldByName("kind"))));
  // -0.0 is not the default; repeated fields always append.
  EXPECT_FALSE(no_ops.Contains(Meta::GetUnsetFieldId(msg, d->FindFieldByName("dbl"))));
  EXPECT_FALSE(no_ops.Contains(Meta::GetUnsetFieldId(msg, d->FindFieldByName("r_i32"))));
  EXPECT_TRUE(msg.GetReflection()->HasField(msg, d->FindFieldByName("dbl")));
  // Fields with presence are always set.
  FullAll all;
  TextFormat::Parser::UnsetFieldsMetadata all_no_ops;
  parser.set_unset_fields_metadata(&all_no_ops);
  ASSERT_TRUE(parser.ParseFromString("id: 0", &all));
  EXPECT_TRUE(all_no_ops.empty());
  EXPECT_TRUE(all.has_id());
}

TEST_F(TextFormatTest, ParseFieldValueFromString) {
  FullAll msg;
  {
    // Trailing input fails without a report.
    ScopedLogCapture capture;
    FullAll other;
    EXPECT_FALSE(TextFormat::ParseFieldValueFromString("1 2", F("i64"), &other));
    EXPECT_TRUE(capture.messages().empty());
  }
  // Reads only a value, with no field name, and adds to msg without clearing it, which is why the
  // three calls accumulate. Required fields are not checked: id is never set and the child lacks
  // needed, yet the calls succeed.
  EXPECT_TRUE(TextFormat::ParseFieldValueFromString("-7", F("i64"), &msg));
  EXPECT_TRUE(TextFormat::ParseFieldValueFromString("{ value: 1 }", F("r_child"),
                                                    &msg));
  EXPECT_TRUE(TextFormat::ParseFieldValueFromString("FULL_BLUE", F("r_color"),
                                                    &msg));
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  EXPECT_EQ(Print(msg, printer),
            "i64: -7 r_color: FULL_BLUE r_child { value: 1 } ");
}

TEST_F(TextFormatTest, PrintThenParseGivesEqualMessages) {
  FullAll msg;
  // Covers nearly each field kind, including extensions and repeated values. The nested FullAll
  // messages need their own id because MustParse requires complete messages. Values such as -0,
  // inf and 1e-300 are there because their text form could easily lose information.
  MustParse(
      "id: 7 i64: -3 u32: 4 u64: 5 flt: 0.1 dbl: 1e-300 flag: true "
      "str: \"\\303\\251\\001\" raw: \"\\377\" color: FULL_RED "
      "child { value: 1 needed: 2 } r_i32: [1, -1] r_i64: [2] r_u32: [3] "
      "r_u64: [4] r_flt: [-0.5, inf] r_dbl: [6, -0] r_bool: [true, false] "
      "r_str: [\"x\", \"\"] r_color: [FULL_BLUE] r_child { needed: 1 } "
      "o_child { needed: 9 } inlined: \"in\" micro: \"mi\" "
      "nested { id: 8 nested { id: 9 } } [kestrium_full_test.ext_i32]: 1 "
      "[kestrium_full_test.ext_r_i32]: [2, 3] "
      "[kestrium_full_test.ext_child] { value: 4 needed: 5 } "
      "[kestrium_full_test.ext_r_child] { needed: 6 }",
      &msg);
  // Tries the four combinations of line mode and string escaping. Messages are compared by
  // printing the parsed copy with the same printer, so a value that changed on the way would show
  // up as different text.
  for (bool single_line : {false, true}) {
    for (bool utf8 : {false, true}) {
      TextFormat::Printer printer;
      printer.SetSingleLineMode(single_line);
      printer.SetUseUtf8StringEscaping(utf8);
      const std::string text = Print(msg, printer);
      FullAll back;
      MustParse(text, &back);
      EXPECT_EQ(Print(back, printer), text);
    }
  }
  FullImplicit implicit;
  // The enum number 9 and the repeated element 0 must both survive. A zero in a repeated field is
  // an element of its own, although a singular zero in this message would count as absent.
  MustParse("i32: -1 dbl: 2.5 str: \"s\" kind: 9 r_i32: [0]", &implicit);
  std::string text;
  ASSERT_TRUE(TextFormat::PrintToString(implicit, &text));
  FullImplicit back;
  MustParse(text, &back);
  std::string again;
  ASSERT_TRUE(TextFormat::PrintToString(back, &again));
  EXPECT_EQ(again, text);
}

TEST_F(TextFormatTest, AnyHelpers) {
  std::string prefix, name;
  // The prefix keeps its slash, so prefix and name joined together give the URL back. An empty
  // host as in "/a.B" is accepted, but the slash itself and a non-empty type name are both
  // required.
  EXPECT_TRUE(internal::ParseAnyTypeUrl("type.kestrium.dev/a.B", &prefix, &name));
  EXPECT_EQ(prefix, "type.kestrium.dev/");
  EXPECT_EQ(name, "a.B");
  EXPECT_TRUE(internal::ParseAnyTypeUrl("/a.B", &prefix, &name));
  EXPECT_EQ(prefix, "/");
  EXPECT_FALSE(internal::ParseAnyTypeUrl("a.B", &name));
  EXPECT_FALSE(internal::ParseAnyTypeUrl("x/", &name));

  DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(test::ParseSchema("any.kest", R"(
    syntax = "kest3";
    package orvane.kestrium;
    message Any { string type_url = 1; bytes value = 2; }
  )")),
            nullptr);
  ASSERT_NE(pool.BuildFile(test::ParseSchema("other.kest", R"(
    syntax = "kest3";
    package other;
    message Any { string type_url = 1; bytes value = 2; }
    message Payload { int32 x = 1; }
  )")),
            nullptr);
  const FieldDescriptor* url;
  const FieldDescriptor* value;
  EXPECT_TRUE(internal::GetAnyFieldDescriptors(
      pool.FindMessageTypeByName("orvane.kestrium.Any"), &url, &value));
  EXPECT_EQ(url->name(), "type_url");
  EXPECT_EQ(value->name(), "value");
  // other.Any has the same fields with the same names, numbers and types but is refused, so
  // recognition rests on the full type name and not on the shape.
  EXPECT_FALSE(internal::GetAnyFieldDescriptors(
      pool.FindMessageTypeByName("other.Any"), &url, &value));

  // The default finder accepts the two known prefixes only.
  FullAll holder;  // any message of the pool would do; use FullAll's
  TextFormat::Finder finder;
  // The pool to search is taken from the message passed in, and the result is a descriptor from
  // that pool. With an unknown prefix the answer is null even though the type name itself exists.
  EXPECT_EQ(finder.FindAnyType(holder, "type.kestrium.dev/",
                               "kestrium_full_test.FullChild"),
            FullChild::default_instance().GetDescriptor());
  EXPECT_EQ(finder.FindAnyType(holder, "type.orvane.dev/",
                               "kestrium_full_test.FullChild"),
            FullChild::default_instance().GetDescriptor());
  EXPECT_EQ(finder.FindAnyType(holder, "example.com/",
                               "kestrium_full_test.FullChild"),
            nullptr);
}


// ---------------------------------------------------------------------------
// Maps

using ::kestrium_map_test::MapAll;

class TextFormatMapTest : public TextFormatTest {
 protected:
  // Runs the base setup first and then adds the map messages, so tests here can use both sets.
  void SetUp() override {
    TextFormatTest::SetUp();
    kestrium_map_test::InitMapTestMessages();
  }
  static std::string Line(const Message& msg) {
    TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string out;
    EXPECT_TRUE(printer.PrintToString(msg, &out));
    return out;
  }
};

// Entries are inserted out of order and must print sorted by key: integers numerically with -1
// first, strings as a, ab, b, and false before true. The u64 key made by inverting zero checks for
// unsigned comparison, since read as signed it would be -1 and sort before 2. Key and value are
// written even when zero or empty.
TEST_F(TextFormatMapTest, PrintsEntriesSortedByKeyWithZeroValues) {
  MapAll msg;
  (*msg.mutable_str_str())["b"] = "1";
  (*msg.mutable_str_str())["a"] = "";
  (*msg.mutable_str_str())["ab"] = "2";
  (*msg.mutable_i32_i32())[3] = 0;
  (*msg.mutable_i32_i32())[-1] = 5;
  (*msg.mutable_i32_i32())[0] = 0;
  (*msg.mutable_bool_dbl())[true] = 1.5;
  (*msg.mutable_bool_dbl())[false] = 0;
  (*msg.mutable_u64_bytes())[~uint64_t{0}] = "\x01";
  (*msg.mutable_u64_bytes())[2] = "";
  (*msg.mutable_i32_color())[1] = kestrium_map_test::MAP_BLUE;
  (*msg.mutable_i32_leaf())[4].set_num(0);
  EXPECT_EQ(Line(msg),
            "i32_i32 { key: -1 value: 5 } i32_i32 { key: 0 value: 0 } "
            "i32_i32 { key: 3 value: 0 } "
            "str_str { key: \"a\" value: \"\" } "
            "str_str { key: \"ab\" value: \"2\" } "
            "str_str { key: \"b\" value: \"1\" } "
            "i32_leaf { key: 4 value { num: 0 } } "
            "i32_color { key: 1 value: MAP_BLUE } "
            "bool_dbl { key: false value: 0 } "
            "bool_dbl { key: true value: 1.5 } "
            "u64_bytes { key: 2 value: \"\" } "
            "u64_bytes { key: 18446744073709551615 value: \"\\001\" } ");
  // Multi-line, entries are messages like any other.
  std::string text;
  MapAll one;
  (*one.mutable_i32_i32())[1] = 2;
  ASSERT_TRUE(TextFormat::PrintToString(one, &text));
  EXPECT_EQ(text, "i32_i32 {\n  key: 1\n  value: 2\n}\n");
}

TEST_F(TextFormatMapTest, ParsesListAndRepeatedEntryForms) {
  const std::string expected =
      "i32_i32 { key: 1 value: 2 } i32_i32 { key: 3 value: 4 } "
      "str_str { key: \"k\" value: \"v\" } "
      "i32_leaf { key: 5 value { num: 6 text: \"t\" } } "
      "i32_color { key: 7 value: MAP_GREEN } "
      "bool_dbl { key: true value: -1 } "
      "str_needy { key: \"n\" value { needed: 1 } } "
      "u64_bytes { key: 18446744073709551615 value: \"\\377\" } plain: 9 ";
  // Three spellings of the same content. They vary the order of entries, of key and value within
  // an entry, the delimiters, list form with or without a colon, and enum values by number. Each
  // must print as the one expected string.
  const char* inputs[] = {
      // Repeated entries, in any order, with either delimiter.
      "plain: 9 i32_i32 { key: 3 value: 4 } i32_i32 < key: 1 value: 2 > "
      "str_str { key: \"k\" value: \"v\" } "
      "i32_leaf { key: 5 value { num: 6 text: \"t\" } } "
      "i32_color { key: 7 value: MAP_GREEN } bool_dbl { key: true value: -1 } "
      "str_needy { value { needed: 1 } key: \"n\" } "
      "u64_bytes { key: 18446744073709551615 value: \"\\377\" }",
      // Lists of entries.
      "i32_i32: [{ key: 1 value: 2 }, { key: 3 value: 4 }] "
      "str_str: [{ key: \"k\" value: \"v\" }] "
      "i32_leaf: [{ key: 5 value: { num: 6 text: \"t\" } }] "
      "i32_color: [{ key: 7 value: 1 }] bool_dbl: [{ key: t value: -1 }] "
      "str_needy: [{ key: \"n\" value { needed: 1 } }] "
      "u64_bytes: [{ key: 18446744073709551615 value: \"\\377\" }] plain: 9",
      // A later entry with the same key replaces the earlier one.
      "i32_i32 { key: 1 value: 0 } i32_i32 [{ key: 3 value: 4 }] "
      "i32_i32 { key: 1 value: 2 } str_str { key: \"k\" value: \"old\" } "
      "str_str { key: \"k\" value: \"v\" } "
      "i32_leaf { key: 5 value { num: 6 text: \"t\" } } "
      "i32_color { key: 7 value: MAP_GREEN } bool_dbl { key: true value: -1 } "
      "str_needy { key: \"n\" value { needed: 1 } } "
      "u64_bytes { key: 18446744073709551615 value: \"\\377\" } plain: 9",
  };
  for (const char* input : inputs) {
    MapAll msg;
    MustParse(input, &msg);
    EXPECT_EQ(Line(msg), expected) << input;
    // Printing and parsing again gives the same map contents.
    std::string text;
    ASSERT_TRUE(TextFormat::PrintToString(msg, &text));
    MapAll back;
    MustParse(text, &back);
    EXPECT_EQ(Line(back), expected);
    // The third input writes key 1 twice, first with 0 and then with 2. A size of 2 shows that the
    // second entry replaced the first, and the value 2 shows that the later one won.
    EXPECT_EQ(msg.i32_i32().size(), 2u);
    EXPECT_EQ(msg.i32_i32().at(1), 2);
    EXPECT_EQ(msg.str_str().at("k"), "v");
  }
  // Missing keys or values are the type's defaults.
  MapAll defaults;
  // An entry without a key is stored under the default key, 0 or "", and is not rejected. Two such
  // entries in one map would therefore collide.
  MustParse("i32_i32 {} str_str { value: \"x\" } i32_leaf { key: 1 }",
            &defaults);
  EXPECT_EQ(Line(defaults),
            "i32_i32 { key: 0 value: 0 } str_str { key: \"\" value: \"x\" } "
            "i32_leaf { key: 1 value { } } ");
}

TEST_F(TextFormatMapTest, EntryErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"i32_color { key: 1 value: 5 }",
       "1:29: Unknown enumeration value of \"5\" for field \"value\"."},
      {"i32_i32 { key: 1 key: 2 }",
       "1:21: Non-repeated field \"key\" is specified multiple times."},
      {"i32_i32 { key: \"a\" }", "1:16: Expected integer, got: \"a\""},
      {"str_str { kee: \"a\" }",
       "1:14: Message type \"kestrium_map_test.MapAll.StrStrEntry\" has no "
       "field named \"kee\"."},
      {"str_needy { key: \"n\" value { } }",
       "0:1: Message missing required fields: str_needy[0].value.needed"},
  };
  // Comparing the whole list means each input must give exactly one error. In the last case the
  // path names the entry by index, str_needy[0], and then goes through value, as it would for an
  // ordinary repeated message.
  for (const Case& c : cases) {
    RecordingCollector collector;
    TextFormat::Parser parser;
    parser.set_error_collector(&collector);
    MapAll msg;
    EXPECT_FALSE(parser.ParseFromString(c.input, &msg)) << c.input;
    EXPECT_THAT(collector.errors, ElementsAre(c.error)) << c.input;
  }
}

// ---------------------------------------------------------------------------
// Any

// Resolves payloads with the test factory.
class AnyFinder : public TextFormat::Finder {
 public:
  // Ignores which field is asked about and returns the world's factory, so the parser can create
  // payload objects. The lookup of types by URL is inherited, and with it the rule about known
  // prefixes.
  MessageFactory* FindExtensionFactory(const FieldDescriptor*) const override {
    return &Any();
  }
};

TEST_F(TextFormatTest, ParsesAnyWithKnownPrefixes) {
  AnyFinder finder;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_finder(&finder);
  parser.set_error_collector(&collector);
  const FieldDescriptor* value = Any().field(2);
  const FieldDescriptor* url = Any().field(1);
  for (const char* prefix : {"type.kestrium.dev/", "type.orvane.dev/"}) {
    TestAny any;
    ASSERT_TRUE(parser.ParseFromString(
        absl::StrCat("[", prefix,
                     "orvane.kestrium.Any] { type_url: \"a/b\" value: \"v\" }"),
        &any))
        << testing::PrintToString(collector.errors);
    // The URL is stored as written, prefix included. The value holds the payload in serialized
    // form: tag 0a, length 3 and "a/b", then tag 12, length 1 and "v", 8 bytes in total. The
    // literal is split because the "a" after \x03 would otherwise be read as another hex digit.
    EXPECT_EQ(any.GetReflection()->GetString(any, url),
              absl::StrCat(prefix, "orvane.kestrium.Any"));
    EXPECT_EQ(any.GetReflection()->GetString(any, value),
              std::string("\x0a\x03" "a/b" "\x12\x01" "v", 8));
  }
  struct Case {
    const char* input;
    const char* error;
  } bad[] = {
      {"[example.com/orvane.kestrium.Any] {}",
       "1:35: Could not find type \"example.com/orvane.kestrium.Any\" stored "
       "in orvane.kestrium.Any."},
      {"[type.kestrium.dev/orvane.kestrium.NoClass] {}",
       "1:45: Could not find type \"type.kestrium.dev/orvane.kestrium.NoClass\" "
       "stored in orvane.kestrium.Any."},
      {"[type.kestrium.dev/orvane.kestrium.Any] {} "
       "[type.kestrium.dev/orvane.kestrium.Any] {}",
       "1:86: Non-repeated Any specified multiple times."},
      {"[type.kestrium.dev orvane.kestrium.Any] {}",
       "1:20: Expected \"/\", found \"orvane\"."},
  };
  for (const Case& c : bad) {
    collector.errors.clear();
    TestAny any;
    EXPECT_FALSE(parser.ParseFromString(c.input, &any)) << c.input;
    ASSERT_FALSE(collector.errors.empty()) << c.input;
    EXPECT_EQ(collector.errors[0], c.error) << c.input;
  }
  // The fields themselves may be given too.
  TestAny plain;
  ASSERT_TRUE(parser.ParseFromString("type_url: \"x/y\" value: \"\\001\"", &plain));
  EXPECT_EQ(plain.GetReflection()->GetString(plain, url), "x/y");
}

TEST_F(TextFormatTest, AnyPayloadsDrawOnTheRecursionBudget) {
  AnyFinder finder;
  RecordingCollector collector;
  TextFormat::Parser parser;
  parser.set_finder(&finder);
  parser.set_error_collector(&collector);
  parser.set_recursion_limit(1);
  TestAny any;
  // One payload uses the single level that is allowed. In the second call the inner payload would
  // need another and fails at its opening brace, column 83.
  EXPECT_TRUE(parser.ParseFromString(
      "[type.kestrium.dev/orvane.kestrium.Any] { }", &any));
  EXPECT_FALSE(parser.ParseFromString(
      "[type.kestrium.dev/orvane.kestrium.Any] { "
      "[type.kestrium.dev/orvane.kestrium.Any] { } }",
      &any));
  EXPECT_THAT(collector.errors,
              ElementsAre("1:83: Message is too deep, the parser exceeded the "
                          "configured recursion limit of 1."));
}

TEST_F(TextFormatTest, UnresolvedAnyPrintsAsOrdinaryMessageWithWarning) {
  TestAny any;
  const Reflection* r = any.GetReflection();
  // The URL splits into prefix and name but cannot be resolved, which is the case that logs. The
  // message is still printed in full through its two fields, so nothing is lost.
  r->SetString(&any, Any().field(1),
               "example.com/x.Y");
  r->SetString(&any, Any().field(2), "\x08\x01");
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  ScopedLogCapture capture;
  EXPECT_EQ(Print(any, printer),
            "type_url: \"example.com/x.Y\" value: \"\\010\\001\" ");
  EXPECT_THAT(capture.messages(),
              ElementsAre("Can't print kest content: kest type "
                          "example.com/x.Y not found"));
  // A URL that does not split is printed plainly, without a warning.
  capture.Clear();
  r->SetString(&any, Any().field(1), "no-slash");
  EXPECT_EQ(Print(any, printer),
            "type_url: \"no-slash\" value: \"\\010\\001\" ");
  EXPECT_TRUE(capture.messages().empty());
  // Without the option nothing is looked up.
  TextFormat::Printer plain;
  plain.SetSingleLineMode(true);
  r->SetString(&any, Any().field(1), "example.com/x.Y");
  EXPECT_EQ(Print(any, plain),
            "type_url: \"example.com/x.Y\" value: \"\\010\\001\" ");
  EXPECT_TRUE(capture.messages().empty());
}

// An `Any` of `Any`s, `depth` deep; the innermost holds `leaf_url` and
// `leaf_value`.
std::string NestedAnyBytes(int depth, const std::string& prefix,
                           const std::string& leaf_url,
                           const std::string& leaf_value) {
  // Starts from the innermost message and wraps outwards, so depth counts the wrappers and the
  // result has depth + 1 messages. Depth 0 returns the leaf itself.
  TestAny any;
  const Reflection* r = any.GetReflection();
  r->SetString(&any, Any().field(1), leaf_url);
  r->SetString(&any, Any().field(2), leaf_value);
  for (int i = 0; i < depth; ++i) {
    // The bytes must be taken before Clear, since the same object is then refilled as the next
    // wrapper around them.
    std::string inner = any.SerializeAsString();
    any.Clear();
    r->SetString(&any, Any().field(1),
                 absl::StrCat(prefix, "orvane.kestrium.Any"));
    r->SetString(&any, Any().field(2), inner);
  }
  return any.SerializeAsString();
}

TEST_F(TextFormatTest, ExpandsAnyAndParsesItBack) {
  AnyFinder finder;
  for (const char* prefix : {"type.kestrium.dev/", "type.orvane.dev/"}) {
    TestAny any;
    ASSERT_TRUE(any.ParseFromString(NestedAnyBytes(2, prefix, "x/y", "v")));
    TextFormat::Printer printer;
    printer.SetExpandAny(true);
    // The printer gets its factory here while the parser below gets one through the finder. Both
    // lead to the same world, so both sides build payloads as TestAny. The leaf URL "x/y" cannot
    // be resolved, so expansion stops there and its fields are printed.
    printer.SetMessageFactory(&Any());
    const std::string text = Print(any, printer);
    EXPECT_EQ(text, absl::StrCat("[", prefix, "orvane.kestrium.Any] {\n  [",
                                 prefix,
                                 "orvane.kestrium.Any] {\n"
                                 "    type_url: \"x/y\"\n"
                                 "    value: \"v\"\n  }\n}\n"));
    printer.SetSingleLineMode(true);
    EXPECT_EQ(Print(any, printer),
              absl::StrCat("[", prefix, "orvane.kestrium.Any] { [", prefix,
                           "orvane.kestrium.Any] { type_url: \"x/y\" "
                           "value: \"v\" } } "));
    // The parser reads the expanded form back to the same bytes.
    TextFormat::Parser parser;
    parser.set_finder(&finder);
    TestAny back;
    ASSERT_TRUE(parser.ParseFromString(text, &back));
    // Comparing bytes covers the nested payloads too, as each level was serialized again by the
    // parser. Field order and the skipping of empty strings in _InternalSerialize make this
    // comparison exact.
    EXPECT_EQ(back.SerializeAsString(), any.SerializeAsString());
  }
}

TEST_F(TextFormatTest, AnyExpansionSharesThePrintDepthBudget) {
  // Every expanded level costs two (the message and its expansion) from a
  // budget of 100 for the whole print: 50 levels expand, the next prints
  // its fields plainly and its payload as bytes.
  TestAny any;
  ASSERT_TRUE(
      any.ParseFromString(NestedAnyBytes(80, "type.kestrium.dev/", "x/y", "")));
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  printer.SetMessageFactory(&Any());
  const std::string text = Print(any, printer);
  size_t expansions = 0;
  // Counts expansion headers. A type URL printed as a plain field follows a quotation mark and not
  // a bracket, so it is not counted.
  for (size_t at = text.find("[type."); at != std::string::npos;
       at = text.find("[type.", at + 1)) {
    ++expansions;
  }
  EXPECT_EQ(expansions, 50u);
  // The first message past the budget still shows its own fields. Its payload starts with byte 0a,
  // the tag of field 1, which appears in the escaped string as \n.
  EXPECT_THAT(text, HasSubstr("{ type_url: \"type.kestrium.dev/orvane."
                              "kestrium.Any\" value: \"\\n"));
}

TEST_F(TextFormatTest, AnyWhosePayloadDoesNotParseIsLoggedAndPrintedPlainly) {
  TestAny any;
  const Reflection* r = any.GetReflection();
  r->SetString(&any, Any().field(1), "type.kestrium.dev/orvane.kestrium.Any");
  // The byte 0xFF announces that a varint continues, but nothing follows, so it cannot be parsed
  // as any message. The type itself resolves, which makes this failure different from an unknown
  // URL and gives it a different log text.
  r->SetString(&any, Any().field(2), "\xff");
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  printer.SetMessageFactory(&Any());
  ScopedLogCapture capture;
  EXPECT_EQ(Print(any, printer),
            "type_url: \"type.kestrium.dev/orvane.kestrium.Any\" "
            "value: \"\\377\" ");
  EXPECT_THAT(capture.messages(),
              ElementsAre("type.kestrium.dev/orvane.kestrium.Any: failed to "
                          "parse contents"));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
