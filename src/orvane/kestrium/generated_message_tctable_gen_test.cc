// The parse-table builder: descriptions for code generation and run time,
// the layout of run-time tables, and parsing through run-time tables.

#include "orvane/kestrium/generated_message_tctable_gen.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/generated_message_reflection.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/message_test_util.h"
#include "orvane/kestrium/parse_context.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/wire_format_test_util.h"

namespace orvane {
namespace kestrium {
namespace internal {
namespace {

namespace fl = field_layout;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Info = TailCallTableInfo;

// ============================================================================
// Fixture: schemas in a pool, field options as a caller sets them.

class TcTableGenTest : public ::testing::Test {
 protected:
  TcTableGenTest() { test::BuildRuntimeSchemas(&pool_); }

  // Builds `text` (which starts with its syntax line) as a file of a
  // package of its own and returns the message type `name` in it.
  const Descriptor* Build(absl::string_view text, absl::string_view name) {
    // The counter gives each call its own package and file name ("p1" with "f1.kest", then "p2"
    // with "f2.kest"), so a test can build several types called M in one pool without a name
    // clash. Full names therefore carry the prefix, as in "p1.M", which matters wherever a test
    // compares `full_name()` or its length.
    ++files_;
    const std::string package = absl::StrCat("p", files_);
    // The package statement has to follow the syntax or edition line, so the text is cut just
    // after its first semicolon. "syntax = X; message M {}" becomes "syntax = X; package p1;
    // message M {}". The first semicolon of `text` must therefore end that line; a semicolon in a
    // leading comment would move the cut.
    const size_t syntax_end = text.find(';') + 1;
    const std::string full_text =
        absl::StrCat(text.substr(0, syntax_end), " package ", package, "; ",
                     text.substr(syntax_end));
    // `ASSERT_*` returns without a value and cannot be used in a function that returns a pointer,
    // so failures are recorded with `EXPECT_*` and null is returned. The callers mostly use the
    // result directly, so a schema the pool rejects shows up here first, with its text.
    const FileDescriptor* file = pool_.BuildFile(
        test::ParseSchema(absl::StrCat("f", files_, ".kest"), full_text));
    EXPECT_NE(file, nullptr) << text;
    if (file == nullptr) return nullptr;
    const Descriptor* d =
        pool_.FindMessageTypeByName(absl::StrCat(package, ".", name));
    EXPECT_NE(d, nullptr) << name;
    return d;
  }

  // Options as the C++ back end passes them (weight 0.5), by number; a
  // has-bit for every singular field with presence outside oneofs.
  static std::vector<Info::FieldOptions> Options(const Descriptor* d,
                                                 float weight = 0.5f) {
    // Descriptors list fields in declaration order, while the builder requires ascending field
    // numbers and stops the process otherwise. Sorting here lets schemas declare fields in any
    // order; the death test undoes this order on purpose.
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    std::sort(fields.begin(), fields.end(),
              [](auto* a, auto* b) { return a->number() < b->number(); });
    std::vector<Info::FieldOptions> out;
    // Has-bits are handed out in number order, after the sort. Repeated fields, fields without
    // presence and members of real oneofs get -1 and use up no bit. With a singular field 1, a
    // repeated field 3 and a singular field 5, the indices are 0, -1 and 1.
    int32_t next_hasbit = 0;
    for (const FieldDescriptor* f : fields) {
      Info::FieldOptions o = {};
      o.field = f;
      o.hasbit_idx = !f->is_repeated() && f->has_presence() &&
                             f->real_containing_oneof() == nullptr
                         ? next_hasbit++
                         : -1;
      o.presence_weight = weight;
      // Zero would be a valid donation index, so the zeroed record is not enough here: -1 marks a
      // field without one. Tests that set `string_inlined` have to set this index as well.
      o.inlined_string_index = -1;
      out.push_back(o);
    }
    return out;
  }

  // Returns a reference into `options`, so tests change a record in place before handing the
  // vector to the builder. A missing number records a failure and yields the first record, which
  // keeps the return type a reference but needs a vector that is not empty.
  static Info::FieldOptions& Find(std::vector<Info::FieldOptions>& options,
                                  int number) {
    for (auto& o : options) {
      if (o.field->number() == number) return o;
    }
    ADD_FAILURE() << "no field " << number;
    return options[0];
  }

  // The values are positional: `lite_runtime` first, then `for_codegen`. Swapping the two members
  // of `MessageOptions` would silently change what these three constants select.
  static constexpr Info::MessageOptions kCodegen = {false, true};
  static constexpr Info::MessageOptions kCodegenLite = {true, true};
  static constexpr Info::MessageOptions kRuntime = {false, false};

  DescriptorPool pool_;
  int files_ = 0;
};

// The field number in each fast slot (0 for an empty or non-field slot).
std::vector<int> SlotNumbers(const Info& info) {
  std::vector<int> out;
  for (const auto& slot : info.fast_entries) {
    out.push_back(slot.kind == Info::FastFieldInfo::Kind::kField
                      ? slot.field.field->number()
                      : 0);
  }
  return out;
}

// Null is an ordinary answer here: a field can lose its slot to another field or be ineligible for
// one, and several tests expect exactly that. The pointer refers into `info.fast_entries`, so it
// is valid no longer than `info`.
const Info::FastFieldInfo* SlotOf(const Info& info, int number) {
  for (const auto& slot : info.fast_entries) {
    if (slot.kind == Info::FastFieldInfo::Kind::kField &&
        slot.field.field->number() == number) {
      return &slot;
    }
  }
  return nullptr;
}

// Unlike a missing fast slot, a missing field entry is a failure, because the description holds
// one entry per field whatever happens in the fast table. The fallback return needs at least one
// entry, so this must not be called for a type without fields.
const Info::FieldEntryInfo& EntryOf(const Info& info, int number) {
  for (const auto& entry : info.field_entries) {
    if (entry.field->number() == number) return entry;
  }
  ADD_FAILURE() << "no entry " << number;
  return info.field_entries[0];
}

// Writes a run of optional fields named after their numbers: Numbered(1, 2) gives "optional int32
// f1 = 1; optional int32 f2 = 2; ". With `from` equal to `to` it declares a single field, which
// the lookup test uses to pick scattered numbers.
std::string Numbered(int from, int to, absl::string_view type = "int32") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    absl::StrAppend(&out, "optional ", type, " f", i, " = ", i, "; ");
  }
  return out;
}

// ============================================================================
// Function numbering

TEST(TcParseFunctionTest, NumbersNamesAndAddresses) {
  // These values follow from the family arithmetic: FastEr1 starts at 61 and its P2 variant adds
  // 5, giving 66; FastMt starts at 103 and R2 adds 3, giving 106. The last number, 117, is one
  // less than `kTcParseFunctionCount`. Inserting a family in the middle would shift the numbers
  // and fail here.
  EXPECT_EQ(static_cast<int>(TcParseFunction::kFastV8S1), 1);
  EXPECT_EQ(static_cast<int>(TcParseFunction::kFastEr1P2), 66);
  EXPECT_EQ(static_cast<int>(TcParseFunction::kFastMtR2), 106);
  EXPECT_EQ(static_cast<int>(TcParseFunction::kDiscardEverythingFallback),
            117);
  EXPECT_EQ(TcParseFunctionName(TcParseFunction::kFastUR2), "FastUR2");
  EXPECT_EQ(TcParseFunctionName(TcParseFunction::kReflectionFallback),
            "ReflectionFallback");
  EXPECT_EQ(TcParseFunctionName(TcParseFunction::kNone), "");
  EXPECT_EQ(TcParseFunctionAddress(TcParseFunction::kFastV32S1),
            &TcParser::FastV32S1);
  EXPECT_EQ(TcParseFunctionAddress(TcParseFunction::kFastEndG2),
            &TcParser::FastEndG2);
  EXPECT_EQ(TcParseFunctionAddress(TcParseFunction::kGenericFallbackLite),
            &TcParser::GenericFallbackLite);
  // No table names the lazy entries, and 0 is no function.
  EXPECT_EQ(TcParseFunctionAddress(TcParseFunction::kFastMlS1), nullptr);
  EXPECT_EQ(TcParseFunctionAddress(TcParseFunction::kNone), nullptr);
  // Every number but those has an address and a name.
  for (int i = 1; i < kTcParseFunctionCount; ++i) {
    const auto func = static_cast<TcParseFunction>(i);
    EXPECT_FALSE(TcParseFunctionName(func).empty()) << i;
    if (i != 107 && i != 108) {
      EXPECT_NE(TcParseFunctionAddress(func), nullptr) << i;
    }
  }
}

TEST(TcTableHelpersTest, FastParseTableSize) {
  // The size is strictly greater than the field count, so exact powers of two move up: 3 fields
  // give 4 slots, but 4 fields give 8. From 16 fields on the size stays at the limit of 32.
  const std::vector<std::pair<size_t, uint32_t>> cases = {
      {0, 1}, {1, 2}, {2, 4}, {3, 4}, {4, 8}, {7, 8}, {8, 16},
      {15, 16}, {16, 32}, {100, 32}};
  for (const auto& [fields, size] : cases) {
    EXPECT_EQ(FastParseTableSize(fields, absl::nullopt), size) << fields;
  }
  // An end-group tag forces the full 32 slots even for a single field. The table starts at its
  // largest size and is reduced later, with the end tag already in its slot.
  EXPECT_EQ(FastParseTableSize(1, 12u), 32u);
}

// ============================================================================
// Descriptions

TEST_F(TcTableGenTest, TypeWithoutFields) {
  const Descriptor* d =
      Build("syntax = \"kest2\"; message Empty {}", "Empty");
  // The same empty type is described three times to show that the fallback is the part that
  // depends on the options: reflection at run time, the generic functions for generated code, with
  // a separate one for lite classes.
  for (const auto& [options, fallback] :
       std::vector<std::pair<Info::MessageOptions, TcParseFunction>>{
           {kRuntime, TcParseFunction::kReflectionFallback},
           {kCodegen, TcParseFunction::kGenericFallback},
           {kCodegenLite, TcParseFunction::kGenericFallbackLite}}) {
    Info info(d, options, {});
    EXPECT_EQ(info.fallback, fallback);
    // A log2 of 0 still means one slot, because an index computed from any tag must land on an
    // entry. That slot stays empty.
    EXPECT_EQ(info.table_size_log2, 0);
    ASSERT_EQ(info.fast_entries.size(), 1u);
    EXPECT_TRUE(info.fast_entries[0].is_empty());
    EXPECT_TRUE(info.field_entries.empty());
    EXPECT_TRUE(info.aux_entries.empty());
    EXPECT_EQ(info.lookup.skipmap32, 0xFFFFFFFFu);
    EXPECT_TRUE(info.lookup.blocks.empty());
    // With no blocks, the rendered lookup consists of the end marker alone, which takes two 16-bit
    // words.
    EXPECT_EQ(info.lookup.size16(), 2u);
    EXPECT_TRUE(info.field_name_data.empty());
    EXPECT_FALSE(info.exceeds_table_limits);
  }
}

// Slot placement and shrinking: which field ends in which slot.
struct SlotCase {
  // The weights are keyed by field number and replace the default 0.5 just for the fields listed,
  // so a case states what makes it special. Fields of 0.05 or more count as important; 0.01 is
  // used for the others.
  const char* name;
  std::string fields;
  std::map<int, float> weights;  // by number; others 0.5
  std::vector<int> slots;        // field number per slot, 0 = empty
};

TEST_F(TcTableGenTest, SlotsAndShrinking) {
  // A slot is the coded tag shifted right by 3, modulo the table size. Fields 1 and 2 have tags 8
  // and 16 and start in slots 1 and 2 of 4. Halving the table folds slot 2 onto 0, giving {2, 1}.
  // Another halving would make two important fields meet, so it stops there. Four fields start in
  // 8 slots, and slot 4 folds onto 0, giving {4, 1, 2, 3}.
  const std::vector<SlotCase> cases = {
      {"two fields shrink to two slots", Numbered(1, 2), {}, {2, 1}},
      // Coded tags 8 and 392 meet in slot 1 of 4; field 1 keeps it and the
      // table shrinks to one slot.
      {"colliding numbers", "optional int32 a = 1; optional int32 b = 17;",
       {}, {1}},
      {"the likelier field wins the slot",
       "optional int32 a = 1; optional int32 b = 17;",
       {{17, 0.9f}},
       {17}},
      {"four fields end in four slots", Numbered(1, 4), {}, {4, 1, 2, 3}},
      {"fifteen fields keep sixteen slots", Numbered(1, 15), {},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      // Unimportant fields do not stop shrinking: the lower slot keeps what
      // it holds, or takes the upper one's field when empty.
      {"unimportant fields", Numbered(1, 2), {{1, 0.01f}, {2, 0.01f}}, {2}},
      // Field 1 meets field 2's bits left over from the first step and
      // gives way.
      {"an important field over an unimportant one", Numbered(1, 2),
       {{1, 0.01f}},
       {2}},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Descriptor* d = Build(
        absl::StrCat("syntax = \"kest2\"; message M { ", c.fields, " }"), "M");
    // The weights are changed on finished options because they influence slot choice and shrinking
    // but not the order or the has-bits that `Options()` has already settled.
    auto options = Options(d);
    for (const auto& [number, weight] : c.weights) {
      Find(options, number).presence_weight = weight;
    }
    Info info(d, kCodegen, options);
    EXPECT_EQ(SlotNumbers(info), c.slots);
    // Checked for every case because the size is stored twice, as the vector's length and as a
    // logarithm, and shrinking has to keep the two in step.
    EXPECT_EQ(info.fast_entries.size(), size_t{1} << info.table_size_log2);
  }
}

TEST_F(TcTableGenTest, FastFunctionsCardsAndEnumAux) {
  // Eighteen fields give the full 32 slots, and their coded tags fall into different ones, so each
  // field can be looked up below. Field 16 has tag 16 * 8 + 5 = 133, bytes 0x85 0x01, coded 0x0185
  // = 389; 389 >> 3 is 48, which is slot 16 of 32. Adding a field whose number collides with these
  // would make a slot lookup return null.
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    enum Zero { Z0 = 0; Z1 = 1; Z2 = 2; Z3 = 3; Z4 = 4; Z5 = 5; }
    enum One { O1 = 1; O2 = 2; O3 = 3; }
    enum Neg { N0 = 0; NM = -1; N1 = 1; }   // contiguous, not declared in order
    enum Gap { G0 = 0; G2 = 2; }
    enum Big { B0 = 0; B200 = 200; B1 = 1; }
    message Sub { optional int32 x = 1; }
    message M {
      optional bool b = 1;
      optional uint32 u32 = 2;
      repeated int64 r64 = 3;
      repeated sint32 ps32 = 4 [packed = true];
      optional fixed32 fx = 5;
      optional double dbl = 6;
      optional Zero zero = 7;
      optional One one = 8;
      repeated Neg neg = 9;
      optional Gap gap = 10;
      optional string str = 11;
      optional bytes raw = 12;
      optional Sub sub = 13;
      repeated group Grp = 14 { optional int32 y = 1; }
      optional sint64 z64 = 15;
      optional float flt = 16;
      repeated bool pb = 17 [packed = true];
      optional Big big = 18;
    }
  )", "M");
  Info info(d, kCodegen, Options(d));
  // The function and the type card are computed for different consumers, the fast path and the
  // field entry, so both are listed per field and have to agree on how the value is read.
  struct Expect {
    int number;
    const char* function;
    uint16_t card;
  };
  // The digit at the end of a function name is the tag length. Field 15 is the last with a
  // one-byte tag (15 * 8 = 120); field 16 already needs two bytes and gets an S2 function. Packed
  // field 17 has tag 17 * 8 + 2 = 138 and gets P2. The three contiguous enums take different
  // functions because their ranges start at 0, at 1 and at -1.
  const std::vector<Expect> expects = {
      {1, "FastV8S1", fl::kFcOptional | fl::kBool},
      {2, "FastV32S1", fl::kFcOptional | fl::kUInt32},
      {3, "FastV64R1", fl::kFcRepeated | fl::kInt64},
      {4, "FastZ32P1", fl::kFcRepeated | fl::kPackedSInt32},
      {5, "FastF32S1", fl::kFcOptional | fl::kFixed32},
      {6, "FastF64S1", fl::kFcOptional | fl::kDouble},
      {7, "FastEr0S1", fl::kFcOptional | fl::kEnumRange},
      {8, "FastEr1S1", fl::kFcOptional | fl::kEnumRange},
      {9, "FastErR1", fl::kFcRepeated | fl::kEnumRange},
      {10, "FastEvS1", fl::kFcOptional | fl::kEnum},
      // kest2 strings are not checked for UTF-8.
      {11, "FastBS1", fl::kFcOptional | fl::kBytes | fl::kRepAString},
      {12, "FastBS1", fl::kFcOptional | fl::kBytes | fl::kRepAString},
      {13, "FastMdS1", fl::kFcOptional | fl::kMessage | fl::kTvDefault},
      {14, "FastGdR1",
       fl::kFcRepeated | fl::kMessage | fl::kRepGroup | fl::kTvDefault},
      {15, "FastZ64S1", fl::kFcOptional | fl::kSInt64},
      {16, "FastF32S2", fl::kFcOptional | fl::kFloat},
      {17, "FastV8P2", fl::kFcRepeated | fl::kPackedBool},
      {18, "FastEvS2", fl::kFcOptional | fl::kEnum},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.number);
    const auto* slot = SlotOf(info, e.number);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(TcParseFunctionName(slot->field.func), e.function);
    EXPECT_EQ(EntryOf(info, e.number).type_card, e.card)
        << TypeCardToString(EntryOf(info, e.number).type_card);
  }
  // Field 1 is the first singular field and owns has-bit 0. Field 3 is repeated, was passed as -1
  // and is stored as 63, the fast entry's value for a field without a has-bit.
  EXPECT_EQ(SlotOf(info, 1)->field.hasbit_idx, 0);
  EXPECT_EQ(SlotOf(info, 3)->field.hasbit_idx, 63);  // none
  // Small ranges keep their largest value in the aux byte.
  EXPECT_EQ(SlotOf(info, 7)->field.aux_idx, 5);
  // `FastEr0` and `FastEr1` imply the lower bound in the function itself, so the byte that
  // normally holds an aux index can hold the upper bound instead: 5 for 0 to 5 and 3 for 1 to 3.
  // Read as an index, these numbers would point at the wrong aux entry.
  EXPECT_EQ(SlotOf(info, 8)->field.aux_idx, 3);

  // Goes through the field entry and not the fast slot, because the entry's `aux_idx` is a real
  // index even for the small ranges whose slot holds a largest value.
  auto aux_of = [&](int number) {
    return info.aux_entries[EntryOf(info, number).aux_idx];
  };
  EXPECT_EQ(aux_of(7).kind, Info::kAuxEnumRange);
  EXPECT_EQ(aux_of(7).enum_first, 0);
  EXPECT_EQ(aux_of(7).enum_last, 5);
  // Neg is declared as 0, -1, 1, so the first declared value is not the smallest. The range has to
  // come from the extremes, -1 to 1.
  EXPECT_EQ(aux_of(9).enum_first, -1);
  EXPECT_EQ(aux_of(9).enum_last, 1);
  // The range starts below 0, so neither of the two short forms fits. The general `FastEr`
  // function reads both bounds from the aux entry, and the slot therefore carries the same index
  // as the field entry.
  EXPECT_EQ(SlotOf(info, 9)->field.aux_idx, EntryOf(info, 9).aux_idx);
  EXPECT_EQ(aux_of(10).kind, Info::kAuxEnumData);
  EXPECT_EQ(aux_of(10).field->number(), 10);
  // 0, 1 and 200 are not contiguous.
  EXPECT_EQ(aux_of(18).kind, Info::kAuxEnumData);
  EXPECT_EQ(aux_of(13).kind, Info::kAuxDefaultInstance);
  EXPECT_EQ(aux_of(14).kind, Info::kAuxDefaultInstance);
  // Nothing in this type needs names.
  EXPECT_TRUE(info.field_name_data.empty());
}

TEST_F(TcTableGenTest, OpenEnumsAndCheckedStrings) {
  const Descriptor* d = Build(R"(
    syntax = "kest3";
    enum E { E0 = 0; E1 = 1; }
    message M {
      E e = 1;
      string s = 2;
      repeated string rs = 3;
      bytes raw = 4;
      repeated E re = 5;
    }
  )", "M");
  // In kest3 the enum is open: a value outside E is kept, so no range or validation data is
  // needed, and the value is parsed like a plain 32-bit varint. That is why the enum fields name
  // FastV32 functions and the aux list stays empty.
  Info info(d, kCodegenLite, Options(d));
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 1)->field.func), "FastV32S1");
  EXPECT_EQ(EntryOf(info, 1).type_card, fl::kFcSingular | fl::kOpenEnum);
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 2)->field.func), "FastUS1");
  EXPECT_EQ(EntryOf(info, 2).type_card,
            fl::kFcSingular | fl::kUtf8String | fl::kRepAString);
  EXPECT_EQ(EntryOf(info, 2).utf8_check, kUtf8Strict);
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 3)->field.func), "FastUR1");
  EXPECT_EQ(EntryOf(info, 3).type_card,
            fl::kFcRepeated | fl::kUtf8String | fl::kRepSString);
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 4)->field.func), "FastBS1");
  // No packed option is written in the schema; repeated scalars and enums are packed by default in
  // kest3, which selects the P1 function and the packed card.
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 5)->field.func), "FastV32P1");
  EXPECT_EQ(EntryOf(info, 5).type_card, fl::kFcRepeated | fl::kPackedOpenEnum);
  EXPECT_TRUE(info.aux_entries.empty());

  // Names of the checked fields only, after a header of round-up(6, 8).
  std::string expected(8, '\0');
  // The header has one length byte for the message name and one per field entry, in entry order: 1
  // + 5 = 6 bytes, padded to 8. Byte 1 belongs to field e, which is not a checked string and keeps
  // length 0, so s and rs are at bytes 2 and 3. The names follow without separators, giving
  // "p1.Msrs".
  expected[0] = static_cast<char>(d->full_name().size());
  expected[2] = 1;  // s
  expected[3] = 2;  // rs
  expected += d->full_name() + "srs";
  EXPECT_EQ(std::string(info.field_name_data.begin(),
                        info.field_name_data.end()),
            expected);
}

TEST_F(TcTableGenTest, FieldsWithoutFastSlots) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    message Sub { optional int32 x = 1; }
    message M {
      optional int32 a = 1;
      map<int32, int32> m = 2;
      oneof o { int32 o1 = 3; }
      optional int32 split = 4;
      optional Sub weakly = 5;
      optional int32 far = 2048;
    }
  )", "M");
  // Each field after the first is kept out of the fast table for a different reason: a map, a
  // oneof member, split storage, an implicit weak message, and a number that is too large. The tag
  // of 2048 is 16384, which needs three varint bytes and does not fit the 16-bit coded tag.
  auto options = Options(d);
  Find(options, 4).split = true;
  Find(options, 5).implicit_weak = true;
  Info info(d, kCodegen, options);
  // Field 1 is the control: it shows that the table still gives slots to eligible fields, so the
  // nulls below come from the fields themselves.
  EXPECT_NE(SlotOf(info, 1), nullptr);
  for (int number : {2, 3, 4, 5, 2048}) {
    EXPECT_EQ(SlotOf(info, number), nullptr) << number;
  }
  // They still have entries, found through the lookup.
  EXPECT_EQ(info.field_entries.size(), 6u);
  EXPECT_EQ(EntryOf(info, 2).type_card, fl::kFcRepeated | fl::kMap);
  EXPECT_EQ(EntryOf(info, 3).type_card, fl::kFcOneof | fl::kInt32);
  EXPECT_EQ(EntryOf(info, 4).type_card,
            fl::kFcOptional | fl::kInt32 | fl::kSplitTrue);
  EXPECT_EQ(EntryOf(info, 5).type_card,
            fl::kFcOptional | fl::kMessage | fl::kTvWeakPtr);
  EXPECT_EQ(info.aux_entries[EntryOf(info, 5).aux_idx].kind,
            Info::kAuxWeakDefault);
  // Numbers 1 to 5 clear bits 0 to 4, hence ~0x1F. Number 2048 lies above 32 and opens a block
  // that starts at the number itself, not at a multiple of 16.
  EXPECT_EQ(info.lookup.skipmap32, ~uint32_t{0x1F});
  ASSERT_EQ(info.lookup.blocks.size(), 1u);
  EXPECT_EQ(info.lookup.blocks[0].first_fnum, 2048u);
  // The split field puts the split part's entries at 1 and 2.
  ASSERT_GE(info.aux_entries.size(), 3u);
  // Entry 0 is a placeholder that keeps the split offset and size at the fixed indices 1 and 2.
  // The aux entries of the map and weak fields come after them, which is why the size is checked
  // with a lower bound.
  EXPECT_EQ(info.aux_entries[0].kind, Info::kAuxNothing);
  EXPECT_EQ(info.aux_entries[1].kind, Info::kAuxSplitOffset);
  EXPECT_EQ(info.aux_entries[2].kind, Info::kAuxSplitSize);
}

TEST_F(TcTableGenTest, MapFields) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    enum E { E0 = 0; E2 = 2; }
    message Sub { optional int32 x = 1; }
    message M {
      map<int32, Sub> subs = 1;
      map<int32, E> enums = 2;
      map<int32, int32> ints = 3;
    }
  )", "M");
  // The two descriptions differ in what follows each map's information. Generated code adds an
  // entry for a value that needs one: a table for Sub, validation data for E (0 and 2 are not
  // contiguous) and nothing for int32. At run time each map takes a single entry, so field 3 gets
  // index 2 there.
  Info gen(d, kCodegen, Options(d));
  Info run(d, kRuntime, Options(d, 1.0f));
  auto kinds = [](const Info& info) {
    std::vector<int> out;
    for (const auto& aux : info.aux_entries) out.push_back(aux.kind);
    return out;
  };
  // Generated tables hold what the value needs after the map information.
  EXPECT_THAT(kinds(gen),
              ElementsAre(Info::kAuxMapInfo, Info::kAuxTable,
                          Info::kAuxMapInfo, Info::kAuxEnumData,
                          Info::kAuxMapInfo));
  // The extra aux entry names the value field of the map's entry type, not the map field itself,
  // because it is the value's type whose table is wanted.
  EXPECT_EQ(gen.aux_entries[1].field->name(), "value");
  EXPECT_THAT(kinds(run), ElementsAre(Info::kAuxMapInfo, Info::kAuxMapInfo,
                                      Info::kAuxMapInfo));
  EXPECT_EQ(EntryOf(run, 3).aux_idx, 2);

  // The entry type discards what it does not know; its enum value is read
  // as open.
  const Descriptor* entry = d->FindFieldByName("enums")->message_type();
  Info entry_info(entry, kCodegen, Options(entry));
  EXPECT_EQ(entry_info.fallback, TcParseFunction::kDiscardEverythingFallback);
  EXPECT_EQ(EntryOf(entry_info, 2).type_card & ~fl::kFcMask, fl::kOpenEnum);
  EXPECT_EQ(TcParseFunctionName(SlotOf(entry_info, 2)->field.func),
            "FastV32S1");
}

TEST_F(TcTableGenTest, WeakFieldsGoToTheFallback) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    message Sub { optional int32 x = 1; }
    message M {
      optional int32 a = 1;
      optional Sub w = 2 [weak = true];
    }
  )", "M");
  // One weak field switches the whole type to the reflection fallback, even for generated code.
  // The weak field keeps an entry with card 0 and no aux entry, while field 1 stays on the fast
  // path.
  Info info(d, kCodegen, Options(d));
  EXPECT_EQ(info.fallback, TcParseFunction::kReflectionFallback);
  EXPECT_EQ(EntryOf(info, 2).type_card, 0);
  EXPECT_EQ(EntryOf(info, 2).aux_idx, 0);
  EXPECT_TRUE(info.aux_entries.empty());
  EXPECT_EQ(SlotOf(info, 2), nullptr);
  EXPECT_NE(SlotOf(info, 1), nullptr);
}

TEST_F(TcTableGenTest, HotSubtablesComeFirst) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    enum E { E0 = 0; E1 = 1; }
    message Sub { optional int32 x = 1; }
    message M {
      optional E e = 1;
      optional Sub hot = 2;
      optional Sub cold = 3;
      repeated Sub hot_list = 4;
      optional Sub by_default = 5;
    }
  )", "M");
  // A subtable is hot when its field may point directly at a table and has a weight of at least
  // 0.005. Fields 2 and 4 keep the default 0.5 and qualify. Field 3 may use a table but has weight
  // 0.001, and field 5 was not allowed one.
  auto options = Options(d);
  for (int n : {2, 3, 4}) Find(options, n).direct_table = true;
  Find(options, 3).presence_weight = 0.001f;
  Info info(d, kCodegen, options);
  using P = std::pair<int, int>;  // kind, field number
  // Flattened to pairs so that kind, order and owning field are compared at once. The enum range
  // carries its bounds instead of a field, so it appears with number 0.
  std::vector<P> aux;
  for (const auto& a : info.aux_entries) {
    aux.push_back({a.kind, a.field == nullptr ? 0 : a.field->number()});
  }
  EXPECT_THAT(aux, ElementsAre(P(Info::kAuxTable, 2), P(Info::kAuxTable, 4),
                               P(Info::kAuxEnumRange, 0),
                               P(Info::kAuxTable, 3),
                               P(Info::kAuxDefaultInstance, 5)));
  // The hot tables take indices 0 and 1 in field order, ahead of the enum of field 1. The
  // remaining entries follow in field order from index 2. A field's aux index thus cannot be
  // derived from its number or position; it has to be read from its entry.
  EXPECT_EQ(EntryOf(info, 2).aux_idx, 0);
  EXPECT_EQ(EntryOf(info, 4).aux_idx, 1);
  EXPECT_EQ(EntryOf(info, 1).aux_idx, 2);
  EXPECT_EQ(EntryOf(info, 3).aux_idx, 3);
  // The function must match what the aux entry holds: Mt functions expect a parse table and Md
  // functions a default instance. Changing one without the other would make the parser read the
  // pointer as the wrong type.
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 2)->field.func), "FastMtS1");
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 4)->field.func), "FastMtR1");
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 5)->field.func), "FastMdS1");
  EXPECT_EQ(EntryOf(info, 2).type_card,
            fl::kFcOptional | fl::kMessage | fl::kTvTable);
}

TEST_F(TcTableGenTest, InlinedAndMicroStrings) {
  const Descriptor* d = Build(R"(
    syntax = "kest3";
    message M {
      bytes inlined = 1;
      string inlined_utf8 = 2;
      bytes micro = 3;
      string micro_utf8 = 4;
    }
  )", "M");
  // `Options()` leaves the strings as ordinary ones, so the storage is set by hand. The two
  // inlined strings get donation bits 0 and 1, each of which becomes a number entry in the aux
  // list.
  auto options = Options(d);
  Find(options, 1).string_inlined = true;
  Find(options, 1).inlined_string_index = 0;
  Find(options, 2).string_inlined = true;
  Find(options, 2).inlined_string_index = 1;
  Find(options, 3).micro_string = true;
  Find(options, 4).micro_string = true;
  Info info(d, kCodegen, options);
  // Entry 0 is the offset of the donation bits, shared by the inlined strings, and entries 1 and 2
  // hold their indices. The two micro strings add nothing, which leaves three.
  ASSERT_EQ(info.aux_entries.size(), 3u);
  EXPECT_EQ(info.aux_entries[0].kind, Info::kAuxDonatedOffset);
  EXPECT_EQ(info.aux_entries[1].kind, Info::kAuxNumber);
  EXPECT_EQ(info.aux_entries[2].number, 1u);
  EXPECT_EQ(EntryOf(info, 2).aux_idx, 2);
  EXPECT_EQ(EntryOf(info, 2).inlined_string_index, 1);
  // Inlined strings carry the representation the parser reads them with.
  EXPECT_EQ(EntryOf(info, 1).type_card & fl::kRepMask, fl::kRepIString);
  EXPECT_EQ(EntryOf(info, 3).type_card & fl::kRepMask, fl::kRepMString);
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 1)->field.func), "FastBiS1");
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 2)->field.func), "FastUiS1");
  // The slot and the field entry of field 2 mean different things by `aux_idx`: the entry holds 2,
  // the position of the aux entry, while the slot holds the donation index 1 itself.
  EXPECT_EQ(SlotOf(info, 2)->field.aux_idx, 1);  // the donation bit
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 3)->field.func), "FastBmS1");
  EXPECT_EQ(TcParseFunctionName(SlotOf(info, 4)->field.func), "FastUmS1");
}

TEST_F(TcTableGenTest, LazyMessages) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    message Sub { optional int32 x = 1; }
    message M { optional Sub eager = 1; optional Sub lazy = 2; }
  )", "M");
  auto options = Options(d);
  Find(options, 1).lazy_opt = fl::kTvEager;
  Find(options, 2).lazy_opt = fl::kTvLazy;
  // For generated code each lazy field takes two aux entries, the default instance followed by a
  // second one: the verification function for the eager transform and an empty entry for the lazy
  // one. The empty entry keeps the pair the same size.
  Info gen(d, kCodegen, options);
  EXPECT_EQ(EntryOf(gen, 1).type_card, fl::kFcOptional | (134 + 512));
  EXPECT_EQ(EntryOf(gen, 2).type_card, fl::kFcOptional | (134 + 1024));
  std::vector<int> kinds;
  for (const auto& a : gen.aux_entries) kinds.push_back(a.kind);
  EXPECT_THAT(kinds, ElementsAre(Info::kAuxDefaultInstance, Info::kAuxVerifyFn,
                                 Info::kAuxDefaultInstance, Info::kAuxNothing));
  // The eager field is named FastMlS1 in the description, while the lazy one gets no slot and is
  // reached through its field entry.
  EXPECT_EQ(TcParseFunctionName(SlotOf(gen, 1)->field.func), "FastMlS1");
  EXPECT_EQ(SlotOf(gen, 2), nullptr);

  // At run time the same options produce no aux entry and no slot. The index 65535 is the largest
  // a 16-bit field can hold and refers to nothing here, since the aux list is empty.
  Info run(d, kRuntime, options);
  EXPECT_EQ(EntryOf(run, 1).aux_idx, 65535);
  EXPECT_TRUE(run.aux_entries.empty());
  EXPECT_EQ(SlotOf(run, 1), nullptr);
}

TEST_F(TcTableGenTest, GroupTypesKeepTheirEndGroupSlot) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    message M {
      optional group Low = 1 { optional int32 a = 1; optional int32 b = 2; }
      optional group High = 19 { optional int32 c = 1; }
      optional Plain plain = 3;
      message Plain { optional int32 d = 1; }
    }
  )", "M");
  using Kind = Info::FastFieldInfo::Kind;
  const Descriptor* high = d->FindNestedTypeByName("High");
  // The end tag belongs to the group type but depends on the field that uses it: High is field 19
  // of M, so its messages end with 19 * 8 + 4 = 156. Plain is nested in M too, but it is the type
  // of an ordinary message field and so has no end tag.
  EXPECT_EQ(GetEndGroupTag(high), 19u * 8 + 4);
  EXPECT_EQ(GetEndGroupTag(d), absl::nullopt);
  EXPECT_EQ(GetEndGroupTag(d->FindNestedTypeByName("Plain")), absl::nullopt);

  Info info(high, kCodegen, Options(high));
  // End tag 156 is coded as 412, slot 19 of 32; shrinking stops at 4.
  ASSERT_EQ(info.fast_entries.size(), 4u);
  const auto& end = info.fast_entries[3];
  ASSERT_EQ(end.kind, Kind::kNonField);
  EXPECT_EQ(end.nonfield.func, TcParseFunction::kFastEndG2);
  EXPECT_EQ(end.nonfield.coded_tag, 412);
  // The slot keeps the tag in both forms: the coded one is compared with the input bytes, and the
  // plain 156 is kept beside it.
  EXPECT_EQ(end.nonfield.nonfield_info, 156);
  EXPECT_EQ(SlotNumbers(info), (std::vector<int>{0, 1, 0, 0}));

  // A one-byte end tag (12) holds slot 1 against the group's own field 1.
  const Descriptor* low = d->FindNestedTypeByName("Low");
  // Low's end tag is 1 * 8 + 4 = 12 and its own field 1 has tag 8; both shift down to slot 1. The
  // end tag wins although field 1 has a high weight, and field 1 is then parsed through its field
  // entry.
  Info low_info(low, kCodegen, Options(low));
  ASSERT_GE(low_info.fast_entries.size(), 2u);
  EXPECT_EQ(low_info.fast_entries[1].kind, Kind::kNonField);
  EXPECT_EQ(low_info.fast_entries[1].nonfield.func,
            TcParseFunction::kFastEndG1);
  EXPECT_EQ(low_info.fast_entries[1].nonfield.coded_tag, 12);
  EXPECT_EQ(SlotOf(low_info, 1), nullptr);
  EXPECT_NE(SlotOf(low_info, 2), nullptr);
}

TEST_F(TcTableGenTest, LookupBlocks) {
  struct Case {
    std::vector<int> numbers;
    uint32_t skipmap32;
    // Per block: first number, then (skip bits, first index) per group.
    std::vector<std::vector<uint32_t>> blocks;
  };
  // A group covers 16 numbers counted from the block's first number. For 100 and 150 the distance
  // is 50, so 150 is bit 2 of the fourth group: 0xFFFF without 4 is 0xFFFB. The two groups between
  // have no clear bits and carry index 1, the next entry. For 33, 34 and 48, bits 0, 1 and 15 are
  // clear, giving 0x7FFC, and 49 starts a new group; their index starts at 1 because field 2 is
  // entry 0.
  const std::vector<Case> cases = {
      {{1, 3, 32}, ~(1u | 4u | 0x80000000u), {}},
      {{100, 200}, ~0u, {{100, 0xFFFE, 0}, {200, 0xFFFE, 1}}},
      {{100, 150},
       ~0u,
       {{100, 0xFFFE, 0, 0xFFFF, 1, 0xFFFF, 1, 0xFFFB, 1}}},
      {{2, 33, 34, 48, 49},
       ~2u,
       {{33, 0x7FFC, 1, 0xFFFE, 4}}},
  };
  for (const Case& c : cases) {
    std::string fields;
    for (int n : c.numbers) absl::StrAppend(&fields, Numbered(n, n));
    const Descriptor* d = Build(
        absl::StrCat("syntax = \"kest2\"; message M { ", fields, " }"), "M");
    Info info(d, kRuntime, Options(d, 1.0f));
    EXPECT_EQ(info.lookup.skipmap32, c.skipmap32);
    // The nested description is flattened into plain numbers so that a whole lookup can be
    // compared with, and printed against, the literal lists above.
    std::vector<std::vector<uint32_t>> blocks;
    for (const auto& block : info.lookup.blocks) {
      std::vector<uint32_t> b = {block.first_fnum};
      for (const auto& g : block.entries) {
        b.push_back(g.skipmap);
        b.push_back(g.field_entry_index);
      }
      blocks.push_back(b);
    }
    EXPECT_EQ(blocks, c.blocks) << fields;
  }
}

TEST_F(TcTableGenTest, LongNamesAreShortenedInTheNameData) {
  // Both names must exceed 255 bytes, the most a length byte can express. The full type name is
  // "p1." plus 300 letters, 303 bytes; the field name has 300, with a distinct first letter so
  // that its start can be told from its end.
  const std::string type_name(300, 'T');
  const std::string field_name = "f" + std::string(299, 'x');
  const Descriptor* d = Build(
      absl::StrCat("syntax = \"kest3\"; message ", type_name, " { string ",
                   field_name, " = 1; string ok = 2; }"),
      type_name);
  Info info(d, kRuntime, Options(d, 1.0f));
  const std::string data(info.field_name_data.begin(),
                         info.field_name_data.end());
  // The header needs one byte for the type and two for the fields, padded to 8. Each long name is
  // cut to 255 bytes: the first 126, three dots and the last 126. The short name "ok" is stored
  // whole, for a total of 520 bytes.
  ASSERT_EQ(data.size(), 8u + 255 + 255 + 2);
  EXPECT_EQ(static_cast<uint8_t>(data[0]), 255);
  EXPECT_EQ(static_cast<uint8_t>(data[1]), 255);
  EXPECT_EQ(static_cast<uint8_t>(data[2]), 2);
  const std::string& full = d->full_name();
  ASSERT_GT(full.size(), 300u);
  EXPECT_EQ(data.substr(8, 255),
            full.substr(0, 126) + "..." + full.substr(full.size() - 126));
  EXPECT_EQ(data.substr(8 + 255, 255),
            "f" + std::string(125, 'x') + "..." + std::string(126, 'x'));
  // The second name starts right after both shortened ones, at 8 + 2 * 255. A reader finds a name
  // by adding up the lengths before it, so the lengths stored must be the shortened ones.
  EXPECT_EQ(data.substr(8 + 510), "ok");
}

TEST_F(TcTableGenTest, MessageSets) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    message Set {
      option message_set_wire_format = true;
      extensions 4 to max;
    }
  )", "Set");
  // The expected aux count is part of the case because generated tables carry one entry, the set's
  // own verification function, while the run-time loop works without it.
  struct Case {
    Info::MessageOptions options;
    TcParseFunction loop;
    size_t aux;
  };
  for (const Case& c :
       {Case{kCodegen, TcParseFunction::kMessageSetWireFormatParseLoop, 1},
        Case{kCodegenLite, TcParseFunction::kMessageSetWireFormatParseLoopLite,
             1},
        Case{kRuntime, TcParseFunction::kReflectionParseLoop, 0}}) {
    Info info(d, c.options, {});
    // A single slot means an index mask of 0: whichever tag comes first, the parser reaches this
    // slot, and its function takes over the whole message. A second slot would let some tags miss
    // the loop.
    ASSERT_EQ(info.fast_entries.size(), 1u);
    EXPECT_EQ(info.fast_entries[0].kind, Info::FastFieldInfo::Kind::kNonField);
    EXPECT_EQ(info.fast_entries[0].func(), c.loop);
    EXPECT_EQ(info.fast_entries[0].nonfield.coded_tag, 0);
    ASSERT_EQ(info.aux_entries.size(), c.aux);
    if (c.aux == 1) {
      EXPECT_EQ(info.aux_entries[0].kind, Info::kAuxSelfVerifyFn);
    }
    EXPECT_EQ(info.table_size_log2, 0);
    EXPECT_TRUE(info.field_entries.empty());
  }
}

TEST_F(TcTableGenTest, EnumRanges) {
  struct Case {
    // `alias` is last and has a default, so the cases without repeated values can leave it out.
    // The schema needs `allow_alias` for the others, or the pool would reject the enum.
    const char* values;
    bool contiguous;
    int32_t first, last;
    bool alias = false;
  };
  // Both ways of finding a range are covered. 3, 4, 5 rises by 1 at each step and is accepted
  // directly. 2, 0, 1 does not, so the values are checked against the span from 0 to 2. The span
  // from -2147483648 to 2147483647 is 4294967295, which would overflow a 32-bit subtraction; with
  // just three values declared it must be found not contiguous.
  const std::vector<Case> cases = {
      {"A = 0;", true, 0, 0},
      {"A = 3; B = 4; C = 5;", true, 3, 5},
      {"A = 2; B = 0; C = 1;", true, 0, 2},
      {"A = 0; B = 2;", false, 0, 0},
      // An alias breaks the run; the values still cover 0 to 1.
      {"A = 0; B = 1; C = 1;", true, 0, 1, true},
      {"A = 0; B = 2; C = 2;", false, 0, 0, true},
      // The span between the extremes does not fit 32 bits.
      {"A = -2147483648; B = 2147483647; C = 0;", false, 0, 0},
      {"A = 2147483646; B = 2147483647;", true, 2147483646, 2147483647},
  };
  for (const Case& c : cases) {
    const Descriptor* d = Build(
        absl::StrCat("syntax = \"kest2\"; enum E { ", c.alias ? "option allow_alias = true; " : "",
                     c.values, " } message M { optional E e = 1; }"),
        "M");
    int32_t first = 0, last = 0;
    const bool contiguous =
        GetEnumValidationRange(d->field(0)->enum_type(), first, last);
    EXPECT_EQ(contiguous, c.contiguous) << c.values;
    // The bounds are compared just for contiguous enums, since the function promises to store a
    // range in that case alone.
    if (c.contiguous) {
      EXPECT_EQ(first, c.first) << c.values;
      EXPECT_EQ(last, c.last) << c.values;
    }
  }
}

// Death tests run first, before other tests start threads.
using TcTableGenDeathTest = TcTableGenTest;

TEST_F(TcTableGenDeathTest, FatalInconsistencies) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    message Sub { optional int32 x = 1; }
    message M {
      repeated bytes list = 40;
      optional Sub sub = 41;
      optional int32 tail = 42;
    }
  )", "M");
  {
    // Swapping the first and last record gives the order 42, 41, 40. The numbers all lie above 32,
    // so the disorder is met while the lookup blocks are built, and the expected text is the
    // condition checked there. Fields below 33 would not reach that check.
    auto options = Options(d);
    std::swap(options[0], options[2]);
    EXPECT_DEATH(Info(d, kCodegen, options), "fnum > last_skip_entry_start");
  }
  {
    auto options = Options(d);
    // Field 40 is repeated, and an inlined string has to be singular. The expected text is a
    // regular expression, hence the escaped parentheses.
    Find(options, 40).string_inlined = true;
    EXPECT_DEATH(Info(d, kCodegen, options), "!field->is_repeated\\(\\)");
  }
  {
    auto options = Options(d);
    // The value 3 is neither 0 nor one of the two lazy transforms of the type card, so the builder
    // refuses it instead of mixing stray bits into the card.
    Find(options, 41).lazy_opt = 3;
    EXPECT_DEATH(Info(d, kCodegen, options),
                 "options.lazy_opt == field_layout::kTvEager");
  }
}

// A lookup block whose group count does not fit 16 bits: 14000 fields 80
// numbers apart share one block of 70000 groups.
FileDescriptorKest SparseFile(const std::string& name, int fields) {
  // The file is assembled as a descriptor message instead of schema text, which avoids writing and
  // parsing thousands of declarations. `name` serves as package and file name, so two calls on one
  // pool need different names.
  FileDescriptorKest file;
  file.set_name(name + ".kest");
  file.set_syntax("kest2");
  file.set_package(name);
  DescriptorKest* message = file.add_message_type();
  message->set_name("Sparse");
  for (int i = 0; i < fields; ++i) {
    FieldDescriptorKest* field = message->add_field();
    field->set_name(absl::StrCat("f", i));
    // Starting at 33 keeps the fields out of the 32-bit skip map. A distance of 80 is five groups
    // of 16, so field i sits at bit 0 of group 5 * i. With 14000 fields the last group is 5 *
    // 13999 = 69995, which makes 69996 groups, more than 65535. The field count itself would still
    // fit 16 bits.
    field->set_number(33 + 80 * i);
    field->set_label(FieldDescriptorKest::LABEL_OPTIONAL);
    field->set_type(FieldDescriptorKest::TYPE_INT32);
  }
  return file;
}

TEST_F(TcTableGenTest, TypesBeyondSixteenBitsAreMarked) {
  ASSERT_NE(pool_.BuildFile(SparseFile("big", 14000)), nullptr);
  const Descriptor* big = pool_.FindMessageTypeByName("big.Sparse");
  Info info(big, kRuntime, Options(big, 1.0f));
  // A single block is a precondition of the test: were the fields spread over many blocks, each
  // group count would be small and the limit would not be reached.
  ASSERT_EQ(info.lookup.blocks.size(), 1u);
  EXPECT_GT(info.lookup.blocks[0].entries.size(), 0xFFFFu);
  EXPECT_TRUE(info.exceeds_table_limits);

  // The same spacing with 100 fields gives 5 * 99 + 1 = 496 groups in a block, well inside the
  // limit. This shows that the flag reacts to the size and not to the sparse numbering.
  ASSERT_NE(pool_.BuildFile(SparseFile("small", 100)), nullptr);
  const Descriptor* small = pool_.FindMessageTypeByName("small.Sparse");
  EXPECT_FALSE(
      Info(small, kRuntime, Options(small, 1.0f)).exceeds_table_limits);
}

// ============================================================================
// Run-time tables

// A reflection over a made-up layout of any type, for tables that are laid
// out but never parsed with: fields 8 bytes apart (oneof members at their
// oneof's storage), has-bits for singular fields with presence. Sub-message
// prototypes and the type's own class data are FullChild's.
class SyntheticReflection {
 public:
  // The offsets describe no real object; they are distinct numbers that the tests can recognise in
  // a finished table. Tests raise single members to push a value past 16 bits.
  struct Layout {
    int has_bits_offset = 8;
    int extensions_offset = 12;
    int oneof_case_offset = 16;
    uint32_t first_offset = 24;
  };

  // Returns the same prototype for any type, so the tests know which default instance a message's
  // aux entry must point at. This suffices because no message is created or parsed through these
  // tables.
  class AnyFactory : public MessageFactory {
   public:
    const Message* GetPrototype(const Descriptor*) override {
      return &kestrium_full_test::FullChild::default_instance();
    }
  };

  SyntheticReflection(const Descriptor* d, const Layout& layout) {
    const int n = d->field_count();
    // The offsets come in two runs: one per field in declaration order, then one per real oneof at
    // n + index. Oneof members repeat their oneof's offset, so members of one oneof report the
    // same storage.
    offsets_.resize(static_cast<size_t>(n + d->real_oneof_decl_count()));
    has_bits_.resize(static_cast<size_t>(n), ReflectionSchema::kNoHasbit);
    uint32_t next_hasbit = 0;
    for (int i = 0; i < n; ++i) {
      const FieldDescriptor* f = d->field(i);
      if (const OneofDescriptor* oneof = f->real_containing_oneof()) {
        offsets_[i] = layout.first_offset + 8 * (n + oneof->index());
      } else {
        offsets_[i] = layout.first_offset + 8 * i;
        if (!f->is_repeated() && f->has_presence()) {
          // Has-bits are numbered in declaration order here, not in number order as in the
          // fixture's `Options()`. The two agree for schemas that declare their fields by
          // ascending number.
          has_bits_[i] = next_hasbit++;
        }
      }
    }
    for (int j = 0; j < d->real_oneof_decl_count(); ++j) {
      offsets_[n + j] = layout.first_offset + 8 * (n + j);
    }
    ReflectionSchema schema = {};
    schema.default_instance =
        &kestrium_full_test::FullChild::default_instance();
    // The schema keeps plain pointers into the two vectors, so they must have their final size
    // before this point and must not grow afterwards. They are declared before `reflection_` and
    // are therefore destroyed after it.
    schema.offsets = offsets_.data();
    schema.has_bit_indices = has_bits_.data();
    schema.has_bits_offset = layout.has_bits_offset;
    schema.extensions_offset =
        d->extension_range_count() > 0 ? layout.extensions_offset : -1;
    schema.oneof_case_offset = layout.oneof_case_offset;
    schema.object_size = static_cast<int>(layout.first_offset) + 8 * n;
    // -1 marks a part the layout does not have: no weak field map, no donation bits and no split
    // part. Without donation bits, an inlined string could not be parsed by the table itself.
    schema.weak_field_map_offset = -1;
    schema.inlined_string_indices = nullptr;
    schema.inlined_string_donated_offset = -1;
    schema.split_offset = -1;
    schema.sizeof_split = -1;
    reflection_ = std::make_unique<Reflection>(d, schema, d->file()->pool(),
                                               &factory_);
    table_ = reflection_->CreateTcParseTable();
  }
  // The table was made by the reflection and is given back to it. The destructor body runs before
  // the members are destroyed, so `reflection_` still exists at this point.
  ~SyntheticReflection() { reflection_->DeleteTcParseTable(table_); }

  const TcParseTableBase* table() const { return table_; }
  uint32_t offset(const FieldDescriptor* f) const {
    // Indexed by the field's position in its type, not by its number; for number 40 in a type of
    // eight fields the difference matters.
    return offsets_[f->index()];
  }

 private:
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> has_bits_;
  AnyFactory factory_;
  std::unique_ptr<Reflection> reflection_;
  const TcParseTableBase* table_ = nullptr;
};

// Rounds up to a multiple of `a`, which need not be a power of two but must not be 0. RoundUp(14,
// 4) is 17 / 4 * 4 = 16, and a multiple such as 16 stays as it is.
size_t RoundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

const uint16_t* LookupWords(const TcParseTableBase* table) {
  return table->field_lookup_begin();
}

TEST_F(TcTableGenTest, RuntimeTableOfATypeWithoutFields) {
  const Descriptor* d = Build("syntax = \"kest2\"; message Empty {}", "Empty");
  SyntheticReflection r(d, {});
  const TcParseTableBase* t = r.table();
  const size_t fast = sizeof(TcParseTableBase);
  EXPECT_EQ(t->has_bits_offset, 8);
  // The reflection schema says -1 for a type without extension ranges, while the table's field is
  // expected to hold 0.
  EXPECT_EQ(t->extension_offset, 0);
  EXPECT_EQ(t->max_field_number, 0u);
  EXPECT_EQ(t->fast_idx_mask, 0);
  EXPECT_EQ(t->flags, 0);
  // The parts of a table follow one another: header, fast entries, lookup, field entries, aux
  // entries. The offsets are expressed through `sizeof` so that the test holds for any pointer
  // size.
  EXPECT_EQ(t->lookup_table_offset,
            fast + sizeof(TcParseTableBase::FastFieldEntry));
  EXPECT_EQ(t->skipmap32, 0xFFFFFFFFu);
  EXPECT_EQ(t->num_field_entries, 0);
  EXPECT_EQ(t->num_aux_entries, 0);
  // Header, one fast entry, the end marker and nothing else.
  EXPECT_EQ(t->field_entries_offset, t->lookup_table_offset + 4u);
  // With no field entries the aux section starts where they would have started, so the two offsets
  // coincide. Readers have to go by the counts, not by the offsets being different.
  EXPECT_EQ(t->aux_offset, t->field_entries_offset);
  EXPECT_EQ(LookupWords(t)[0], 0xFFFF);
  EXPECT_EQ(LookupWords(t)[1], 0xFFFF);
  // An empty slot is not a null pointer: it holds `MiniParse` with zero data, so the parser can
  // call a slot's function without a test, and unmatched tags go on to the field entries.
  EXPECT_EQ(t->fast_entry(0)->target(), &TcParser::MiniParse);
  EXPECT_EQ(t->fast_entry(0)->bits.data, 0u);
  EXPECT_EQ(t->fallback, &TcParser::ReflectionFallback);
  EXPECT_EQ(t->post_loop_handler, nullptr);
  EXPECT_EQ(t->class_data,
            kestrium_full_test::FullChild::default_instance().GetClassData());
}

TEST_F(TcTableGenTest, RuntimeTableLayout) {
  const Descriptor* d = Build(R"(
    edition = "2023";
    enum Open { O0 = 0; }
    message Sub { int32 x = 1; }
    message M {
      int32 a = 1 [features.field_presence = IMPLICIT];
      string s = 2;
      oneof o { Sub sub = 3; int64 big = 4; }
      oneof p { bool flag = 5; }
      map<int32, int32> m = 6;
      repeated Sub subs = 40;
      Open open = 41 [features.field_presence = IMPLICIT];
      extensions 100 to 200;
    }
  )", "M");
  ASSERT_NE(d, nullptr);
  SyntheticReflection::Layout layout;
  SyntheticReflection r(d, layout);
  const TcParseTableBase* t = r.table();

  // Offsets follow from the sizes of the parts, whatever the pointer size.
  const size_t fast_count = static_cast<size_t>((t->fast_idx_mask >> 3) + 1);
  EXPECT_EQ(t->lookup_table_offset,
            sizeof(TcParseTableBase) +
                fast_count * sizeof(TcParseTableBase::FastFieldEntry));
  // One block {40, 1 group {skip bits, entry 6}}, then the end marker.
  const uint16_t* lookup = LookupWords(t);
  // The block's first number takes two words, low half first (40, 0), then come the group count 1
  // and the group itself. Numbers 40 and 41 clear bits 0 and 1, giving 0xFFFC, and six entries
  // precede them. Seven words are 14 bytes, which is the 14 used for the next offset.
  EXPECT_THAT(std::vector<uint16_t>(lookup, lookup + 7),
              ElementsAre(40, 0, 1, 0xFFFC, 6, 0xFFFF, 0xFFFF));
  EXPECT_EQ(t->field_entries_offset, RoundUp(t->lookup_table_offset + 14, 4));
  EXPECT_EQ(t->num_field_entries, 8);
  // Eight entries of 12 bytes follow the lookup, and the aux section is padded to its own
  // alignment, since its entries can hold pointers.
  EXPECT_EQ(t->aux_offset,
            RoundUp(t->field_entries_offset + 8 * 12, alignof(FieldAux)));
  EXPECT_EQ(t->aux_offset % alignof(FieldAux), 0u);
  EXPECT_EQ(t->max_field_number, 41u);
  EXPECT_EQ(t->skipmap32, ~uint32_t{0x3F});
  EXPECT_EQ(t->has_bits_offset, layout.has_bits_offset);
  EXPECT_EQ(t->extension_offset, layout.extensions_offset);

  // Entries are in number order, so e[0] to e[5] are fields 1 to 6, e[6] is field 40 and e[7] is
  // field 41.
  const TcParseTableBase::FieldEntry* e = t->field_entries_begin();
  auto field = [&](const char* name) { return d->FindFieldByName(name); };
  // Singular without presence: has index -1 (the type has has-bits).
  EXPECT_EQ(e[0].offset, r.offset(field("a")));
  EXPECT_EQ(e[0].has_idx, -1);
  EXPECT_EQ(e[0].type_card, fl::kFcSingular | fl::kInt32);
  // With presence: has-bit 0, counted from the message start.
  EXPECT_EQ(e[1].has_idx, 8 * layout.has_bits_offset + 0);
  EXPECT_EQ(e[1].type_card,
            fl::kFcOptional | fl::kUtf8String | fl::kRepAString);
  // Oneof members: the offset of their oneof's case word.
  EXPECT_EQ(e[2].has_idx, layout.oneof_case_offset);
  EXPECT_EQ(e[3].has_idx, layout.oneof_case_offset);
  EXPECT_EQ(e[4].has_idx, layout.oneof_case_offset + 4);
  EXPECT_EQ(e[2].offset, e[3].offset);
  EXPECT_EQ(e[2].type_card, fl::kFcOneof | fl::kMessage | fl::kTvDefault);

  // Aux entries: the oneof message's default instance, the map's (zero)
  // information, the repeated message's default instance.
  ASSERT_EQ(t->num_aux_entries, 3);
  EXPECT_EQ(t->field_aux(e[2].aux_idx)->message_default(),
            &kestrium_full_test::FullChild::default_instance());
  EXPECT_EQ(e[5].type_card, fl::kFcRepeated | fl::kMap);
  EXPECT_EQ(t->field_aux(e[5].aux_idx)->raw_, 0u);
  EXPECT_EQ(t->field_aux(e[6].aux_idx)->message_default(),
            &kestrium_full_test::FullChild::default_instance());

  // Fast entry of field 1: coded tag 8, no has-bit, aux 0, its offset.
  const TcParseTableBase::FastFieldEntry* f1 =
      t->fast_entry((8 & t->fast_idx_mask) >> 3);
  EXPECT_EQ(f1->target(), &TcParser::FastV32S1);
  EXPECT_EQ(f1->bits.coded_tag(), 8);
  EXPECT_EQ(f1->bits.hasbit_idx(), 63);
  EXPECT_EQ(f1->bits.aux_idx(), 0);
  EXPECT_EQ(f1->bits.offset(), r.offset(field("a")));
  const TcParseTableBase::FastFieldEntry* f2 =
      t->fast_entry((18 & t->fast_idx_mask) >> 3);
  EXPECT_EQ(f2->target(), &TcParser::FastUS1);
  // The fast entry holds the has-bit's index within the first word, 0, whereas the field entry of
  // the same field holds 64, counted from the message start.
  EXPECT_EQ(f2->bits.hasbit_idx(), 0);

  // The name data names the type and the checked string field; the parser
  // finds both through the table.
  EXPECT_EQ(TcParser::MessageName(t), d->full_name());
  EXPECT_EQ(TcParser::FieldName(t, &e[1]), "s");
  // Names are kept just for fields whose UTF-8 errors have to be reported, so an integer field
  // yields an empty name and not an error.
  EXPECT_EQ(TcParser::FieldName(t, &e[0]), "");
  EXPECT_EQ(TcParser::FindFieldEntry(t, 40), &e[6]);
  // Number 41 is bit 1 of the group; one clear bit precedes it, so its entry is 6 + 1 = 7. Bit 2,
  // for 42, is set, and the search ends with null.
  EXPECT_EQ(TcParser::FindFieldEntry(t, 41), &e[7]);
  EXPECT_EQ(TcParser::FindFieldEntry(t, 42), nullptr);
}

TEST_F(TcTableGenTest, RuntimeCardsFollowReflectionStorage) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    message M {
      optional bytes c = 1 [ctype = CORD];
      repeated bytes rc = 2 [ctype = CORD];
    }
  )", "M");
  // Guards the test's premise: if the option did not make the field a cord, the two kinds of table
  // would agree and the checks below would say nothing about the difference.
  ASSERT_EQ(d->field(0)->cpp_string_type(),
            FieldDescriptor::CppStringType::kCord);
  // Generated classes hold cords; reflection keeps such fields as strings,
  // so run-time tables read them as strings.
  Info gen(d, kCodegen, Options(d));
  EXPECT_EQ(EntryOf(gen, 1).type_card & fl::kRepMask, fl::kRepCord);
  EXPECT_EQ(TcParseFunctionName(SlotOf(gen, 1)->field.func), "FastBcS1");
  SyntheticReflection r(d, {});
  const TcParseTableBase::FieldEntry* e = r.table()->field_entries_begin();
  EXPECT_EQ(e[0].type_card, fl::kFcOptional | fl::kBytes | fl::kRepAString);
  EXPECT_EQ(e[1].type_card, fl::kFcRepeated | fl::kBytes | fl::kRepSString);
}

TEST_F(TcTableGenTest, RuntimeEnumDataIsSharedAndValidates) {
  const Descriptor* d = Build(R"(
    syntax = "kest2";
    enum Sparse { A = 1; B = 5; C = 100; D = -7; }
    message M { optional Sparse e = 1; repeated Sparse r = 2; }
  )", "M");
  // Held by pointer so that the table can be destroyed in the middle of the test, which is what
  // releases the shared enum data.
  auto first = std::make_unique<SyntheticReflection>(
      d, SyntheticReflection::Layout{});
  const TcParseTableBase* t = first->table();
  const TcParseTableBase::FieldEntry* e = t->field_entries_begin();
  // Each enum field has an aux entry of its own, even though both entries point at the same array.
  ASSERT_EQ(t->num_aux_entries, 2);
  EXPECT_EQ(e[0].type_card, fl::kFcOptional | fl::kEnum);
  EXPECT_EQ(e[1].type_card, fl::kFcRepeated | fl::kEnum);
  const uint32_t* data = t->field_aux(e[0].aux_idx)->enum_data;
  // One array per enum type, shared by the fields and the tables using it.
  EXPECT_EQ(t->field_aux(e[1].aux_idx)->enum_data, data);
  {
    SyntheticReflection second(d, {});
    EXPECT_EQ(second.table()->field_aux(0u)->enum_data, data);
  }
  // The second table is gone by now, but the first still uses the array, so it must remain valid.
  // The rejected numbers are mostly direct neighbours of declared ones (-6, 0, 2, 6, 99, 101),
  // where an error of one position in the validation data would show.
  for (int v : {1, 5, 100, -7}) EXPECT_TRUE(ValidateEnum(v, data)) << v;
  for (int v : {0, 2, 6, 99, 101, -6}) EXPECT_FALSE(ValidateEnum(v, data)) << v;
  EXPECT_EQ(t->fast_entry(1)->target(), &TcParser::FastEvS1);
  // Freed with the last table; a new table builds it again.
  first.reset();
  SyntheticReflection again(d, {});
  // The new address is not compared with the old one: the memory was freed, and the allocator may
  // return the same block or another. What counts is that the new array validates correctly.
  const uint32_t* rebuilt = again.table()->field_aux(0u)->enum_data;
  EXPECT_TRUE(ValidateEnum(100, rebuilt));
  EXPECT_FALSE(ValidateEnum(2, rebuilt));
}

TEST_F(TcTableGenTest, RuntimeTablesOfTypesBeyondSixteenBits) {
  // Beyond the 16-bit counts: no field entries, everything to the fallback.
  ASSERT_NE(pool_.BuildFile(SparseFile("big", 14000)), nullptr);
  const Descriptor* big = pool_.FindMessageTypeByName("big.Sparse");
  {
    SyntheticReflection r(big, {});
    EXPECT_EQ(r.table()->num_field_entries, 0);
    EXPECT_EQ(r.table()->num_aux_entries, 0);
    EXPECT_EQ(r.table()->skipmap32, 0xFFFFFFFFu);
    EXPECT_EQ(r.table()->fast_idx_mask, 0);
    EXPECT_EQ(r.table()->fallback, &TcParser::ReflectionFallback);
  }
  // Has-bits beyond the header's 16 bits: the same.
  const Descriptor* d = Build(
      absl::StrCat("syntax = \"kest2\"; message M { ", Numbered(1, 3), " }"),
      "M");
  SyntheticReflection::Layout far;
  // 0x10000 is 65536, the first value that does not fit 16 bits. Three small fields make it clear
  // that the offset alone causes the reduced table, which reports 0 instead of a truncated offset.
  far.has_bits_offset = 0x10000;
  {
    SyntheticReflection r(d, far);
    EXPECT_EQ(r.table()->num_field_entries, 0);
    EXPECT_EQ(r.table()->has_bits_offset, 0);
    EXPECT_EQ(r.table()->fallback, &TcParser::ReflectionFallback);
  }
  // Fields beyond 16-bit offsets keep their entries but lose their fast
  // slots.
  SyntheticReflection::Layout high;
  // The fields are 8 bytes apart from 0xFFF0, so they lie at 65520, 65528 and 65536. The first two
  // still fit the 16 bits of a fast entry and the third does not, while field entries hold larger
  // offsets.
  high.first_offset = 0xFFF0;
  SyntheticReflection r(d, high);
  const TcParseTableBase* t = r.table();
  ASSERT_EQ(t->num_field_entries, 3);
  EXPECT_EQ(t->field_entries_begin()[0].offset, 0xFFF0u);
  EXPECT_EQ(t->field_entries_begin()[2].offset, 0xFFF0u + 16);
  EXPECT_EQ(t->fast_entry(1)->target(), &TcParser::FastV32S1);
  EXPECT_EQ(t->fast_entry(1)->bits.offset(), 0xFFF0);
  EXPECT_EQ(t->fast_entry(2)->bits.offset(), 0xFFF8);
  // Field 3 at 0x10000.
  EXPECT_EQ(t->fast_entry(3)->target(), &TcParser::MiniParse);
  EXPECT_EQ(t->fast_entry(3)->bits.data, 0u);
}

// ============================================================================
// Parsing through run-time tables: the hand-written full messages have
// reflection but no generated table.

// Wire bytes, written by hand.
class Wire {
 public:
  // The methods return the object itself so that calls can be chained in wire order. `str()`
  // returns a reference to the member, so the result of a chain on a temporary must be copied or
  // used within the same expression, as the tests do.
  Wire& Varint(int number, uint64_t value) {
    Tag(number, 0);
    Raw(value);
    return *this;
  }
  Wire& Fixed32(int number, uint32_t value) {
    Tag(number, 5);
    // Written byte by byte from the lowest, which gives the little-endian order of the wire on any
    // host.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  Wire& Fixed64(int number, uint64_t value) {
    Tag(number, 1);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  Wire& Bytes(int number, absl::string_view value) {
    Tag(number, 2);
    Raw(value.size());
    out_.append(value.data(), value.size());
    return *this;
  }
  // Packs varints only. Packed fixed-width values need another way: the repeated-field test
  // encodes a `Fixed64`, cuts off its tag and passes the rest to `Bytes`.
  Wire& Packed(int number, const std::vector<uint64_t>& values) {
    Wire payload;
    for (uint64_t v : values) payload.Raw(v);
    return Bytes(number, payload.str());
  }
  const std::string& str() const { return out_; }

 private:
  void Tag(int number, int wire_type) {
    // The tag is itself a varint, so numbers from 16 on take two bytes. Field 1 as a varint is
    // 0x08; field 20 is 160, sent as 0xA0 0x01.
    Raw(static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(wire_type));
  }
  void Raw(uint64_t v) {
    // Emits seven bits at a time, lowest first, with the top bit set on all but the last byte. 300
    // becomes 0xAC and then 2. Zero skips the loop and still produces one byte, and a negative
    // number cast to 64 bits takes ten.
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

uint32_t FloatBits(float f) {
  uint32_t bits;
  // Copying the bytes is the defined way to see a float's bit pattern; reading it through a
  // pointer of another type would break the aliasing rules.
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}
uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  return bits;
}

std::string Child(int32_t value, int32_t needed) {
  // The casts sign-extend, so a negative `int32_t` is sent as the ten-byte varint the wire format
  // prescribes for int32. Both fields are written, so the result is a complete child whose
  // required field is set.
  return Wire().Varint(1, static_cast<uint64_t>(value)).Varint(2, static_cast<uint64_t>(needed)).str();
}

class RuntimeTableParseTest : public ::testing::Test {
 protected:
  void SetUp() override { kestrium_full_test::InitFullTestMessages(); }

  const FieldDescriptor* F(const Message& m, const char* name) {
    const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
};

TEST_F(RuntimeTableParseTest, TheTableIsBuiltOncePerReflection) {
  using kestrium_full_test::FullAll;
  const FullAll& prototype = FullAll::default_instance();
  const TcParseTableBase* table = GetTcParseTable(prototype);
  ASSERT_NE(table, nullptr);
  FullAll other;
  // Two objects of the class return the same pointer: the table hangs on the shared reflection,
  // not on the message, and is kept after the first request.
  EXPECT_EQ(GetTcParseTable(other), table);
  EXPECT_EQ(table->class_data, prototype.GetClassData());
  EXPECT_EQ(table->fallback, &TcParser::ReflectionFallback);
  EXPECT_EQ(table->has_bits_offset,
            KESTRIUM_FIELD_OFFSET(FullAll, _impl_._has_bits_));
  EXPECT_EQ(table->extension_offset,
            KESTRIUM_FIELD_OFFSET(FullAll, _impl_._extensions_));
  EXPECT_EQ(table->max_field_number, 35u);
  EXPECT_EQ(table->num_field_entries, 28);
  // Fields 33 to 35 sit in one lookup block of one group.
  const uint16_t* lookup = table->field_lookup_begin();
  // 28 entries less the three above 32 leave 25 before them, which is the first index in the
  // group. Bits 0 to 2 are clear for 33, 34 and 35, giving 0xFFF8.
  EXPECT_THAT(std::vector<uint16_t>(lookup, lookup + 7),
              ElementsAre(33, 0, 1, 0xFFF8, 25, 0xFFFF, 0xFFFF));
  // The inlined string has no donation bits in this layout: the fallback
  // parses it.
  EXPECT_EQ(TcParser::FindFieldEntry(table, 33)->type_card, 0);
  EXPECT_EQ(TcParser::FindFieldEntry(table, 34)->type_card,
            fl::kFcOptional | fl::kBytes | fl::kRepMString);
}

TEST_F(RuntimeTableParseTest, SingularFields) {
  using kestrium_full_test::FullAll;
  // The values are chosen to tell readers of different widths apart: -5 needs all ten varint
  // bytes, 1 << 40 would be lost in 32 bits, and the bytes value contains a NUL, which is why its
  // length is passed explicitly.
  const std::string bytes = Wire()
                                .Varint(1, 7)
                                .Varint(2, static_cast<uint64_t>(int64_t{-5}))
                                .Varint(3, 300)
                                .Varint(4, uint64_t{1} << 40)
                                .Fixed32(5, FloatBits(1.5f))
                                .Fixed64(6, DoubleBits(-2.25))
                                .Varint(7, 2)  // any nonzero value is true
                                .Varint(8, 1)
                                // kest2 strings are not checked for UTF-8.
                                .Bytes(9, "hi\xC0\x80")
                                .Bytes(10, std::string("\xFF\0", 2))
                                .Varint(11, kestrium_full_test::FULL_BLUE)
                                .Bytes(12, Child(3, 4))
                                .Bytes(34, "micro value")
                                .str();
  for (bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena);
    Arena arena;
    // Both ways of owning memory are run because sub-messages and strings are allocated
    // differently on an arena. An arena message goes away with the arena at the end of the
    // iteration and must not be deleted; the other one must be.
    FullAll* m = on_arena ? Arena::Create<FullAll>(&arena) : new FullAll;
    ASSERT_TRUE(m->ParseFromString(bytes));
    const Reflection* r = m->GetReflection();
    EXPECT_TRUE(m->has_id());
    EXPECT_EQ(m->id(), 7);
    EXPECT_EQ(r->GetInt64(*m, F(*m, "i64")), -5);
    EXPECT_EQ(r->GetUInt32(*m, F(*m, "u32")), 300u);
    EXPECT_EQ(r->GetUInt64(*m, F(*m, "u64")), uint64_t{1} << 40);
    EXPECT_EQ(r->GetFloat(*m, F(*m, "flt")), 1.5f);
    EXPECT_EQ(r->GetDouble(*m, F(*m, "dbl")), -2.25);
    EXPECT_TRUE(r->GetBool(*m, F(*m, "flag")));
    EXPECT_TRUE(r->GetBool(*m, F(*m, "flag2")));
    EXPECT_EQ(r->GetString(*m, F(*m, "str")), "hi\xC0\x80");
    EXPECT_EQ(r->GetString(*m, F(*m, "raw")), std::string("\xFF\0", 2));
    EXPECT_EQ(r->GetEnumValue(*m, F(*m, "color")),
              kestrium_full_test::FULL_BLUE);
    EXPECT_TRUE(m->has_child());
    const Message& child = r->GetMessage(*m, F(*m, "child"));
    const FieldDescriptor* value = child.GetDescriptor()->FindFieldByName("value");
    const FieldDescriptor* needed =
        child.GetDescriptor()->FindFieldByName("needed");
    EXPECT_EQ(child.GetReflection()->GetInt32(child, value), 3);
    EXPECT_EQ(child.GetReflection()->GetInt32(child, needed), 4);
    EXPECT_EQ(r->GetString(*m, F(*m, "micro")), "micro value");
    std::vector<const FieldDescriptor*> present;
    r->ListFields(*m, &present);
    // Fields 1 to 12 and field 34 were sent, 13 in all. The count catches a has-bit set for the
    // wrong field, which the separate value checks could miss.
    EXPECT_EQ(present.size(), 13u);
    if (!on_arena) delete m;
  }
}

TEST_F(RuntimeTableParseTest, RepeatedFieldsTakePackedAndUnpackedForms) {
  using kestrium_full_test::FullAll;
  // Mixes forms within one field: field 20 arrives as 1, then packed 2 and 3, then -4, and the
  // order must survive. The second value of field 25 is a packed payload made from a `Fixed64`
  // with its one-byte tag removed, since `Packed` writes varints.
  const std::string bytes =
      Wire()
          .Varint(1, 1)
          .Varint(20, 1)
          .Packed(20, {2, 3})
          .Varint(20, static_cast<uint64_t>(int64_t{-4}))
          .Packed(21, {uint64_t{1} << 50})
          .Varint(23, ~uint64_t{0})
          .Fixed32(24, FloatBits(0.5f))
          .Fixed64(25, DoubleBits(8.0))
          .Bytes(25, Wire().Fixed64(1, DoubleBits(9.0)).str().substr(1))
          .Packed(26, {1, 0, 5})
          .Bytes(27, "a")
          .Bytes(27, "")
          .Bytes(27, "c")
          .Packed(28, {0, 2})
          .Bytes(29, Child(1, 2))
          .Bytes(29, Child(3, 4))
          .str();
  FullAll m;
  ASSERT_TRUE(m.ParseFromString(bytes));
  const Reflection* r = m.GetReflection();
  EXPECT_THAT(m.r_i32(), ElementsAre(1, 2, 3, -4));
  EXPECT_EQ(r->GetRepeatedInt64(m, F(m, "r_i64"), 0), int64_t{1} << 50);
  EXPECT_EQ(r->GetRepeatedUInt64(m, F(m, "r_u64"), 0), ~uint64_t{0});
  EXPECT_EQ(r->GetRepeatedFloat(m, F(m, "r_flt"), 0), 0.5f);
  ASSERT_EQ(r->FieldSize(m, F(m, "r_dbl")), 2);
  EXPECT_EQ(r->GetRepeatedDouble(m, F(m, "r_dbl"), 1), 9.0);
  ASSERT_EQ(r->FieldSize(m, F(m, "r_bool")), 3);
  EXPECT_FALSE(r->GetRepeatedBool(m, F(m, "r_bool"), 1));
  EXPECT_TRUE(r->GetRepeatedBool(m, F(m, "r_bool"), 2));
  ASSERT_EQ(r->FieldSize(m, F(m, "r_str")), 3);
  EXPECT_EQ(r->GetRepeatedString(m, F(m, "r_str"), 2), "c");
  ASSERT_EQ(r->FieldSize(m, F(m, "r_color")), 2);
  EXPECT_EQ(r->GetRepeatedEnumValue(m, F(m, "r_color"), 1),
            kestrium_full_test::FULL_BLUE);
  ASSERT_EQ(r->FieldSize(m, F(m, "r_child")), 2);
  std::string error;
  // Checks the has-bits against the actual contents after repeated fields were filled through
  // several functions; the message in `error` says which field disagrees.
  EXPECT_TRUE(TcParser::CheckHasBitConsistency(&m, GetTcParseTable(m), &error))
      << error;
  const Message& second = r->GetRepeatedMessage(m, F(m, "r_child"), 1);
  EXPECT_EQ(second.GetReflection()->GetInt32(
                second, second.GetDescriptor()->FindFieldByName("value")),
            3);
}

TEST_F(RuntimeTableParseTest, OneofsAndRecursion) {
  using kestrium_full_test::FullAll;
  // A later member replaces an earlier one; a repeated message member
  // merges into the one already set.
  const std::string bytes = Wire()
                                .Varint(1, 1)
                                .Varint(30, 5)
                                .Bytes(31, "text")
                                .Bytes(32, Wire().Varint(1, 8).str())
                                .Bytes(32, Wire().Varint(2, 9).str())
                                .Bytes(35, Wire()
                                               .Varint(1, 2)
                                               .Bytes(35, Wire().Varint(1, 3).str())
                                               .str())
                                .str();
  for (bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena);
    Arena arena;
    FullAll* m = on_arena ? Arena::Create<FullAll>(&arena) : new FullAll;
    ASSERT_TRUE(m->ParseFromString(bytes));
    const Reflection* r = m->GetReflection();
    // The input sets the integer, the string and then the message, so the string's storage has to
    // be released before the message takes its place. The two fragments of field 32 carry value
    // and needed separately, and finding both 8 and 9 proves that the second merged into the
    // first.
    EXPECT_EQ(m->choice_case(), FullAll::kOChild);
    const Message& o = r->GetMessage(*m, F(*m, "o_child"));
    const Descriptor* child = o.GetDescriptor();
    EXPECT_EQ(o.GetReflection()->GetInt32(o, child->FindFieldByName("value")), 8);
    EXPECT_EQ(o.GetReflection()->GetInt32(o, child->FindFieldByName("needed")),
              9);
    const Message& nested = r->GetMessage(*m, F(*m, "nested"));
    EXPECT_EQ(r->GetInt32(nested, F(*m, "id")), 2);
    const Message& inner = r->GetMessage(nested, F(*m, "nested"));
    EXPECT_EQ(r->GetInt32(inner, F(*m, "id")), 3);
    if (!on_arena) delete m;
  }
  // The opposite direction: a message member is replaced by a string, so the sub-message is the
  // storage to be given up. The string must not inherit anything from it.
  FullAll last_wins;
  ASSERT_TRUE(last_wins.ParseFromString(
      Wire().Varint(1, 1).Bytes(32, Child(1, 1)).Bytes(31, "s").str()));
  EXPECT_EQ(last_wins.choice_case(), FullAll::kOStr);
  EXPECT_EQ(last_wins.GetReflection()->GetString(last_wins,
                                                 F(last_wins, "o_str")),
            "s");
}

TEST_F(RuntimeTableParseTest, MalformedInputAndMissingRequiredFields) {
  using kestrium_full_test::FullAll;
  // Byte 0x4A is 9 * 8 + 2, a string announcing 5 bytes when 2 follow; its literal is split
  // because "\x05ab" would be read as one long hex escape. Byte 0x62 is 12 * 8 + 2, a child
  // announcing 2 bytes when 1 follows. Eleven continuation bytes exceed the ten that a varint can
  // have.
  const std::vector<std::string> bad = {
      std::string("\x08", 1),                     // tag without value
      std::string("\x4A\x05" "ab", 4),            // length past the end
      Wire().Varint(1, 1).str() + "\x62\x02\x08",  // child cut short
      std::string(11, '\xFF'),                    // overlong varint
  };
  for (const std::string& bytes : bad) {
    FullAll m;
    EXPECT_FALSE(m.ParseFromString(bytes)) << absl::CEscape(bytes);
  }
  // A child without its required field: the message is parsed, but not
  // initialized.
  const std::string partial =
      Wire().Varint(1, 1).Bytes(12, Wire().Varint(1, 5).str()).str();
  FullAll m;
  {
    // Captured because the missing field is reported in the log, and the exact path, child.needed,
    // is part of what is checked. `ParsePartialFromString` accepts the same bytes, which shows
    // that the parse itself succeeded.
    ScopedLogCapture capture;
    EXPECT_FALSE(m.ParseFromString(partial));
    EXPECT_THAT(capture.messages(),
                ElementsAre(HasSubstr("missing required fields: child.needed")));
  }
  EXPECT_TRUE(m.ParsePartialFromString(partial));
  EXPECT_TRUE(m.has_child());
}

// What the run-time table leaves to the fallback: unknown fields, closed
// enum values the enum does not define, extensions, fields of a wrong wire
// type, and the inlined string of a layout without donation bits.
TEST_F(RuntimeTableParseTest, FallbackFieldsUnknownEnumsAndExtensions) {
  using kestrium_full_test::FullAll;
  // The extensions are looked up in the pool of the generated-style messages, since
  // `GetExtension`-like access through reflection needs the same descriptors the message was built
  // with.
  const DescriptorPool* pool = kestrium_full_test::FullTestPool();
  const FieldDescriptor* ext_i32 =
      pool->FindExtensionByName("kestrium_full_test.ext_i32");
  const FieldDescriptor* ext_r_i32 =
      pool->FindExtensionByName("kestrium_full_test.ext_r_i32");
  const FieldDescriptor* ext_child =
      pool->FindExtensionByName("kestrium_full_test.ext_child");
  ASSERT_NE(ext_i32, nullptr);
  // Each line takes a different way into the fallback. The packed field 28 is split: 1 and 2 are
  // stored, while 9 goes to the unknown fields as a single varint. Field 2 arrives as fixed32,
  // does not match its declared type and is kept as unknown instead of failing the parse.
  const std::string bytes = Wire()
                                .Varint(1, 1)
                                .Varint(11, 7)  // not a FullColor
                                .Packed(28, {1, 9, 2})
                                .Varint(28, 5)
                                .Varint(50, 77)
                                .Bytes(60, "opaque")
                                .Fixed32(2, 3)  // i64 with a wrong wire type
                                .Varint(100, 12)
                                .Varint(101, 1)
                                .Varint(101, 2)
                                .Bytes(102, Child(6, 7))
                                .Bytes(33, "inlined value")
                                .str();
  for (bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena);
    Arena arena;
    FullAll* m = on_arena ? Arena::Create<FullAll>(&arena) : new FullAll;
    ASSERT_TRUE(m->ParseFromString(bytes));
    const Reflection* r = m->GetReflection();
    // An undefined value of a closed enum must not set the has-bit; the getter then returns the
    // field's default, and the number 7 is found among the unknown fields.
    EXPECT_FALSE(r->HasField(*m, F(*m, "color")));
    EXPECT_EQ(r->GetEnumValue(*m, F(*m, "color")),
              kestrium_full_test::FULL_GREEN);  // the default
    ASSERT_EQ(r->FieldSize(*m, F(*m, "r_color")), 2);
    EXPECT_EQ(r->GetRepeatedEnumValue(*m, F(*m, "r_color"), 1), 2);
    EXPECT_FALSE(r->HasField(*m, F(*m, "i64")));

    const UnknownFieldSet& unknown = r->GetUnknownFields(*m);
    // Rendered as "number:value" so that order, number and content are compared together. Types
    // other than varint and length-delimited become "other", which here is the fixed32 sent for
    // field 2.
    std::vector<std::string> seen;
    for (int i = 0; i < unknown.field_count(); ++i) {
      const UnknownField& f = unknown.field(i);
      seen.push_back(absl::StrCat(
          f.number(), ":",
          f.type() == UnknownField::UNKNOWN_LENGTH_DELIMITED
              ? f.length_delimited()
          : f.type() == UnknownField::UNKNOWN_VARINT
              ? absl::StrCat(f.varint())
              : std::string("other")));
    }
    // In input order.
    EXPECT_THAT(seen, ElementsAre("11:7", "28:9", "28:5", "50:77", "60:opaque",
                                  "2:other"));

    EXPECT_EQ(r->GetInt32(*m, ext_i32), 12);
    ASSERT_EQ(r->FieldSize(*m, ext_r_i32), 2);
    EXPECT_EQ(r->GetRepeatedInt32(*m, ext_r_i32, 1), 2);
    const Message& child = r->GetMessage(*m, ext_child);
    EXPECT_EQ(child.GetReflection()->GetInt32(
                  child, child.GetDescriptor()->FindFieldByName("needed")),
              7);
    // Field 33 has type card 0 in this table, so the value reached the inlined string through
    // reflection alone.
    EXPECT_EQ(r->GetString(*m, F(*m, "inlined")), "inlined value");
    if (!on_arena) delete m;
  }
}

TEST_F(RuntimeTableParseTest, CheckedStringsAndOpenEnums) {
  using kestrium_full_test::FullImplicit;
  FullImplicit m;
  const Reflection* r = m.GetReflection();
  // 0xC3 0xA9 is a well-formed two-byte character, so the checked string passes. Value 99 is
  // undefined but stays in the field because the enum is open; in the closed enum of the previous
  // test it would have become an unknown field.
  ASSERT_TRUE(m.ParseFromString(Wire()
                                    .Varint(1, 5)
                                    .Bytes(3, "caf\xC3\xA9")
                                    .Varint(4, 99)  // open: kept as is
                                    .Packed(5, {1, 2})
                                    .Varint(5, 3)
                                    .str()));
  EXPECT_EQ(r->GetInt32(m, F(m, "i32")), 5);
  EXPECT_EQ(r->GetString(m, F(m, "str")), "caf\xC3\xA9");
  EXPECT_EQ(r->GetEnumValue(m, F(m, "kind")), 99);
  EXPECT_EQ(r->FieldSize(m, F(m, "r_i32")), 3);

  // Invalid UTF-8 in a checked string fails the parse; the table's name
  // data names the field.
  const TcParseTableBase* table = GetTcParseTable(m);
  EXPECT_EQ(TcParser::MessageName(table), "kestrium_full_test.FullImplicit");
  EXPECT_EQ(TcParser::FieldName(table, TcParser::FindFieldEntry(table, 3)),
            "str");
  // The capture keeps the expected error out of the test's output. 0xC0 0x80 is an overlong
  // encoding of NUL, which UTF-8 forbids, so the parse fails where the kest2 string of `FullAll`
  // accepted the same bytes.
  ScopedLogCapture capture;
  FullImplicit bad;
  EXPECT_FALSE(bad.ParseFromString(Wire().Bytes(3, "\xC0\x80").str()));
}

// ---- A full message with a group, written by hand in the generated shape:
//
//   syntax = "kest2";
//   message GroupHolder {
//     optional int32 after = 1;
//     optional group Item = 18 { optional int32 a = 1; optional int32 b = 2; }
//   }

constexpr char kGroupSchema[] = R"(
  syntax = "kest2";
  package kestrium_group_test;
  message GroupHolder {
    optional int32 after = 1;
    optional group Item = 18 { optional int32 a = 1; optional int32 b = 2; }
  }
)";

template <typename T>
MessageLite* NewGroupTestMessage(const void*, void* memory, Arena* arena) {
  // Constructs in memory supplied by the caller and so must not allocate the object itself. On an
  // arena nobody deletes the message, so its destructor is registered with the arena, which runs
  // it when the arena ends.
  T* message = ::new (memory) T(arena);
  if (arena != nullptr) arena->OwnDestructor(message);
  return message;
}

void MergeByReflection(MessageLite& to, const MessageLite& from) {
  // The signature is the one class data expects, in terms of `MessageLite`. The casts are valid
  // because the function is installed just for the two test messages here, which both derive from
  // `Message`.
  static_cast<Message&>(to).MergeFrom(static_cast<const Message&>(from));
}

// Declared as not returning, so the overrides that call it can have a result type without a return
// statement. The `abort()` keeps that promise for the compiler even if it does not know that a
// fatal log ends the process.
[[noreturn]] void NoSerialization() {
  KESTRIUM_LOG(FATAL) << "the group test messages are not serialized";
  std::abort();
}

class GroupItem final : public Message {
 public:
  GroupItem() : GroupItem(nullptr) {}
  explicit GroupItem(Arena* arena) : Message(arena) {}
  ~GroupItem() override {
    // Unknown fields on the heap belong to the message; on an arena they belong to the arena and
    // must not be freed here.
    if (GetArena() == nullptr) _internal_metadata_.Delete<UnknownFieldSet>();
  }
  static const GroupItem& default_instance();
  void Clear() final {
    has_bits_.Clear();
    a_ = b_ = 0;
    _internal_metadata_.Clear<UnknownFieldSet>();
  }
  size_t ByteSizeLong() const final { NoSerialization(); }
  uint8_t* _InternalSerialize(uint8_t*, io::EpsCopyOutputStream*) const final {
    NoSerialization();
  }
  const ClassData* GetClassData() const final;
  int32_t a() const { return a_; }
  int32_t b() const { return b_; }

  // Public because the offset tables below take these members' offsets from outside the class. The
  // parser writes the members directly through those offsets, so their types must match the fields
  // of the schema.
  HasBits<1> has_bits_;
  CachedSize cached_size_;
  int32_t a_ = 0;
  int32_t b_ = 0;
};

class GroupHolder final : public Message {
 public:
  GroupHolder() : GroupHolder(nullptr) {}
  explicit GroupHolder(Arena* arena) : Message(arena) {}
  ~GroupHolder() override {
    if (GetArena() != nullptr) return;
    // The group is owned by the holder when there is no arena, and deleting a null pointer is
    // harmless when none was parsed. On an arena the early return leaves it to the arena.
    delete item_;
    _internal_metadata_.Delete<UnknownFieldSet>();
  }
  static const GroupHolder& default_instance();
  void Clear() final {
    // The item is cleared but kept, so a later parse can reuse it. After `Clear()` the pointer can
    // thus be non-null although `has_item()` is false; presence has to be read from the has-bit.
    if (item_ != nullptr) item_->Clear();
    has_bits_.Clear();
    after_ = 0;
    _internal_metadata_.Clear<UnknownFieldSet>();
  }
  size_t ByteSizeLong() const final { NoSerialization(); }
  uint8_t* _InternalSerialize(uint8_t*, io::EpsCopyOutputStream*) const final {
    NoSerialization();
  }
  const ClassData* GetClassData() const final;
  // Mask 2 is has-bit 1, which `kGroupHolderOffsets` assigns to `item_`. The two must be changed
  // together.
  bool has_item() const { return (has_bits_[0] & 2u) != 0; }
  const GroupItem* item() const { return item_; }
  int32_t after() const { return after_; }

  HasBits<1> has_bits_;
  CachedSize cached_size_;
  int32_t after_ = 0;
  GroupItem* item_ = nullptr;
};

// Defined before the class data that takes their addresses; objects of one source file are
// initialised in the order of their definitions. The default constructor is written out in each
// class, which a const object without an initialiser requires.
const GroupItem kGroupItemDefault;
const GroupHolder kGroupHolderDefault;
const GroupItem& GroupItem::default_instance() { return kGroupItemDefault; }
const GroupHolder& GroupHolder::default_instance() {
  return kGroupHolderDefault;
}

template <typename T>
constexpr ClassDataFull GroupClassData(const MessageLite* prototype) {
  // Gives the runtime what it needs to handle T without knowing it: the prototype, the merge
  // function, a creator with the size and alignment of the memory it expects, and the position of
  // the cached size.
  return ClassDataFull(
      ClassData(prototype, nullptr, nullptr, nullptr, &MergeByReflection,
                MessageCreator(&NewGroupTestMessage<T>, sizeof(T), alignof(T)),
                KESTRIUM_FIELD_OFFSET(T, cached_size_), /*is_lite=*/false),
      &Message::kDescriptorMethods, nullptr);
}
const ClassDataFull kGroupItemData =
    GroupClassData<GroupItem>(&kGroupItemDefault);
const ClassDataFull kGroupHolderData =
    GroupClassData<GroupHolder>(&kGroupHolderDefault);
const ClassData* GroupItem::GetClassData() const { return &kGroupItemData; }
const ClassData* GroupHolder::GetClassData() const {
  return &kGroupHolderData;
}

// Hand-written in the shape `MakeReflectionSchema` reads. The field offsets and the closing
// has-bit indices follow the declaration order of the schema's fields, a before b, so a field
// added to the schema needs an entry in both runs.
const uint32_t kGroupItemOffsets[] = {
    kHasHasbits | kHasHasbitIndices,
    KESTRIUM_FIELD_OFFSET(GroupItem, has_bits_),
    5,
    KESTRIUM_FIELD_OFFSET(GroupItem, a_),
    KESTRIUM_FIELD_OFFSET(GroupItem, b_),
    0, 1,
};
// `item_` is a pointer to the sub-message, and its offset is listed second because Item is the
// second field. Its has-bit index is the final 1, the bit that `has_item()` tests.
const uint32_t kGroupHolderOffsets[] = {
    kHasHasbits | kHasHasbitIndices,
    KESTRIUM_FIELD_OFFSET(GroupHolder, has_bits_),
    5,
    KESTRIUM_FIELD_OFFSET(GroupHolder, after_),
    KESTRIUM_FIELD_OFFSET(GroupHolder, item_),
    0, 1,
};

class GroupFactory final : public MessageFactory {
 public:
  const Message* GetPrototype(const Descriptor* type) override {
    // Compared by short name, which is enough because the pool behind this factory holds a single
    // file with two message types.
    if (type->name() == "Item") return &kGroupItemDefault;
    if (type->name() == "GroupHolder") return &kGroupHolderDefault;
    return nullptr;
  }
};

void InitGroupMessages() {
  // A static initialised by a lambda runs once, even when several threads arrive together. The
  // pool, the factory and the reflections are deliberately never freed, since the messages'
  // metadata refers to them until the process ends.
  static const bool done = [] {
    auto* pool = new DescriptorPool;
    auto* factory = new GroupFactory;
    const FileDescriptor* file =
        pool->BuildFile(test::ParseSchema("group_test.kest", kGroupSchema));
    KESTRIUM_CHECK(file != nullptr);
    const Descriptor* holder =
        pool->FindMessageTypeByName("kestrium_group_test.GroupHolder");
    const Descriptor* item = holder->FindNestedTypeByName("Item");
    auto install = [&](const Descriptor* d, const uint32_t* offsets,
                       const Message* prototype, size_t size) {
      const MigrationSchema migration = {0, static_cast<int32_t>(size)};
      auto* reflection = new Reflection(
          d, MakeReflectionSchema(migration, offsets, prototype), pool,
          factory);
      // From here on a message's descriptor and reflection can be found through its class data.
      // Parsing or asking for a table before this call would find neither, so tests call
      // `InitGroupMessages()` first.
      InstallMetadata(prototype->GetClassData()->full(), d, reflection);
    };
    install(item, kGroupItemOffsets, &kGroupItemDefault, sizeof(GroupItem));
    install(holder, kGroupHolderOffsets, &kGroupHolderDefault,
            sizeof(GroupHolder));
    return true;
  }();
  (void)done;
}

std::string StartGroup(int number) {
  std::string out;
  // Wire type 3 opens a group. For number 18 the tag is 18 * 8 + 3 = 147, sent as 0x93 0x01; a
  // number below 16 gives a single byte.
  uint32_t tag = static_cast<uint32_t>(number) << 3 | 3;
  while (tag >= 0x80) {
    out.push_back(static_cast<char>(tag | 0x80));
    tag >>= 7;
  }
  out.push_back(static_cast<char>(tag));
  return out;
}
std::string EndGroup(int number) {
  std::string out = StartGroup(number);
  // The wire type is the low three bits of the first byte, whatever the tag's length. Adding 1
  // turns 011 into 100 without a carry into the number, so 0x93 0x01 (147) becomes 0x94 0x01
  // (148).
  out[0] = static_cast<char>(out[0] + 1);  // wire type 3 -> 4
  return out;
}

TEST(RuntimeGroupTest, GroupsEndOnTheirEndGroupSlot) {
  InitGroupMessages();
  const TcParseTableBase* item_table =
      GetTcParseTable(GroupItem::default_instance());
  // End tag 148 (coded 404) keeps its slot through every shrinking step.
  bool found = false;
  // `fast_idx_mask / 8` is the index of the last slot, so the loop includes it. All slots are
  // searched because the final table size, and with it the position, is left to the builder.
  for (size_t i = 0; i <= item_table->fast_idx_mask / 8u; ++i) {
    const auto* entry = item_table->fast_entry(i);
    if (entry->target() == &TcParser::FastEndG2) {
      found = true;
      // 148 is sent as 0x94 0x01 and read as 0x0194 = 404. The entry must give back both forms,
      // the coded tag for matching and the plain 148 as the group's end.
      EXPECT_EQ(entry->bits.coded_tag(), 404);
      EXPECT_EQ(entry->bits.end_group_tag(), 148u);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(TcParser::FindFieldEntry(GetTcParseTable(GroupHolder::default_instance()), 18)
                ->type_card,
            fl::kFcOptional | fl::kMessage | fl::kRepGroup | fl::kTvDefault);

  const std::string body = Wire().Varint(1, 4).Varint(2, 5).str();
  for (bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena);
    Arena arena;
    GroupHolder* m = on_arena
                         ? static_cast<GroupHolder*>(
                               GroupHolder::default_instance().New(&arena))
                         : new GroupHolder;
    // Field 1 follows the group on purpose: `after` can be 9 only if the group's parser stopped
    // exactly behind its end tag. Had it read on, the 9 would have landed in the item's own field
    // 1.
    ASSERT_TRUE(m->ParseFromString(StartGroup(18) + body + EndGroup(18) +
                                   Wire().Varint(1, 9).str()));
    EXPECT_TRUE(m->has_item());
    ASSERT_NE(m->item(), nullptr);
    EXPECT_EQ(m->item()->a(), 4);
    EXPECT_EQ(m->item()->b(), 5);
    EXPECT_EQ(m->after(), 9);
    // A second occurrence merges into the first.
    ASSERT_TRUE(m->ParseFromString(StartGroup(18) + body + EndGroup(18) +
                                   StartGroup(18) +
                                   Wire().Varint(2, 6).str() + EndGroup(18)));
    // a keeps 4 from the first occurrence, while b goes from 5 to 6 with the second, which sends b
    // alone. Replacing the item instead of merging would leave a at 0.
    EXPECT_EQ(m->item()->a(), 4);
    EXPECT_EQ(m->item()->b(), 6);
    if (!on_arena) delete m;
  }
  // A group that never ends, or ends with the end tag of another number,
  // is a parse error.
  GroupHolder m;
  // End of input inside a group is an error even though the fields read so far are complete. The
  // wrong end tags are tried in both lengths: 19 gives two bytes like the right one, and 1 gives a
  // single byte.
  EXPECT_FALSE(m.ParseFromString(StartGroup(18) + body));
  EXPECT_FALSE(m.ParseFromString(StartGroup(18) + body + EndGroup(19)));
  EXPECT_FALSE(m.ParseFromString(StartGroup(18) + body + EndGroup(1)));
}

// ---- The same type through its generated table and a run-time table ----
//
// The wire test messages have hand-written tables in the generated shape and
// reflection: a table built at run time from the reflection must parse the
// same bytes to the same message.

// Parses `bytes` into `message` with `table` as the top-level table.
bool ParseWith(const TcParseTableBase* table, absl::string_view bytes,
               Message* message) {
  // Cleared first because `ParseLoop` merges into what the message already holds. The context's
  // constructor fills in `ptr`, which is why it may be declared without a value.
  message->Clear();
  const char* ptr;
  ParseContext ctx(100, false, &ptr, bytes);
  ptr = TcParser::ParseLoop(message, ptr, &ctx, table);
  // Two conditions are needed: a null pointer reports malformed input, and a parse that stopped
  // before the end of the input, as on a stray end-group tag, returns a pointer but has not
  // reached the limit.
  return ptr != nullptr && ctx.EndedAtLimit();
}

std::string Group(int number, absl::string_view body) {
  return StartGroup(number) + std::string(body) + EndGroup(number);
}

TEST(RuntimeTableAgreementTest, GeneratedAndRuntimeTablesParseAlike) {
  using kestrium_wire_test::WireMessage;
  kestrium_wire_test::InitWireTestMessages();
  const Reflection* reflection = WireMessage::default_instance().GetReflection();
  // `CreateTcParseTable` hands out a new table that the caller has to delete, while
  // `GetTcParseTable` returns the class's own. The check that they differ keeps the test from
  // comparing a table with itself.
  const TcParseTableBase* runtime = reflection->CreateTcParseTable();
  const TcParseTableBase* generated =
      GetTcParseTable(WireMessage::default_instance());
  ASSERT_NE(runtime, generated);

  // Covers the declared fields, the group and the extensions from 100 on in one message, with both
  // packed and unpacked input, so a field that the run-time table describes differently changes
  // the serialized result.
  const std::string all_kinds =
      Wire()
          .Varint(1, 150)
          .Bytes(2, "h\xC3\xA9llo")
          .Bytes(3, "raw")
          .Bytes(4, std::string("\0\xFF", 2))
          .Bytes(5, Wire().Varint(1, 7).Bytes(2, Wire().Varint(1, 8).str()).str())
          .Varint(6, 1)
          .Varint(6, static_cast<uint64_t>(int64_t{-2}))
          .Packed(7, {3, 300, 1})
          .Varint(8, 2)
          .Varint(9, 1)
          .Varint(9, 0)
          .str() +
      Group(10, Wire().Varint(1, 11).str()) +
      Wire()
          .Bytes(11, "a")
          .Bytes(11, "b")
          .Fixed64(12, 0x1122334455667788u)
          .Fixed64(13, DoubleBits(1.5))
          .Varint(14, 3)
          .Bytes(15, Wire().Varint(1, 1).str())
          .Bytes(15, "")
          .Varint(100, 9)
          .Bytes(101, Wire().Varint(1, 10).str())
          .Varint(102, 4)
          .Varint(102, 5)
          .str();
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The truncated inputs each stop in a different reader: 0x08 0xFF is a varint whose next byte is
  // missing, 0x61 is 12 * 8 + 1, a fixed64 with 2 of its 8 bytes, and 0x3A is 7 * 8 + 2, a packed
  // field announcing 5 bytes with 1 present.
  const std::vector<Case> cases = {
      {"all kinds", all_kinds, true},
      {"empty", "", true},
      {"unpacked field sent packed", Wire().Packed(6, {1, 2}).str(), true},
      {"packed field sent unpacked", Wire().Varint(7, 1).Varint(7, 2).str(),
       true},
      {"closed enum out of range", Wire().Varint(8, 99).Varint(1, 1).str(),
       true},
      {"closed repeated enum, packed, mixed", Wire().Packed(9, {1, 7, 2}).str(),
       true},
      {"wrong wire types", Wire().Fixed64(1, 5).Bytes(8, "x").str(), true},
      {"unknown fields", Wire().Varint(50, 1).Bytes(60, "x").str(), true},
      {"unknown group", Group(61, Wire().Varint(1, 2).str()), true},
      {"undeclared extension", Wire().Varint(150, 1).str(), true},
      {"invalid UTF-8, checked", Wire().Bytes(2, "\xC3\x28").str(), false},
      {"invalid UTF-8, repeated", Wire().Bytes(11, "\xC3\x28").str(), false},
      {"invalid UTF-8, unchecked", Wire().Bytes(3, "\xC3\x28").str(), true},
      {"group closed by another number",
       StartGroup(10) + Wire().Varint(1, 1).str() + EndGroup(11), false},
      {"group never closed", StartGroup(10) + Wire().Varint(1, 1).str(),
       false},
      {"stray end-group tag", Wire().Varint(1, 1).str() + EndGroup(1), false},
      {"truncated varint", std::string("\x08\xFF", 2), false},
      {"truncated fixed64", std::string("\x61\x01\x02", 3), false},
      {"packed length past the end", std::string("\x3A\x05\x01", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture quiet;  // invalid UTF-8 is logged
    // Fresh messages for every case, so nothing carried over from an earlier input can hide a
    // difference.
    WireMessage by_generated, by_runtime;
    EXPECT_EQ(ParseWith(generated, c.bytes, &by_generated), c.ok);
    EXPECT_EQ(ParseWith(runtime, c.bytes, &by_runtime), c.ok);
    // Contents are compared through serialization, which includes unknown fields. After a failed
    // parse just the result counts: how much was stored before the error is not compared.
    if (c.ok) {
      EXPECT_EQ(by_runtime.SerializeAsString(),
                by_generated.SerializeAsString());
    }
  }
  reflection->DeleteTcParseTable(runtime);
}

TEST(RuntimeTableAgreementTest, MessageSetsParseThroughTheReflectionLoop) {
  using kestrium_wire_test::WireMessageSet;
  kestrium_wire_test::InitWireTestMessages();
  const Reflection* reflection =
      WireMessageSet::default_instance().GetReflection();
  const TcParseTableBase* runtime = reflection->CreateTcParseTable();
  // A mask of 0 sends any first tag to slot 0, where the loop function takes over. The field and
  // aux lists are empty because the loop works from the reflection instead of table entries.
  ASSERT_EQ(runtime->fast_idx_mask, 0);
  EXPECT_EQ(runtime->fast_entry(0)->target(), &TcParser::ReflectionParseLoop);
  EXPECT_EQ(runtime->num_field_entries, 0);
  EXPECT_EQ(runtime->num_aux_entries, 0);

  // Item 1000 is known, item 2000 is not.
  auto item = [](uint64_t type_id, absl::string_view payload) {
    // The message-set layout: a group with number 1 holding the type id as field 2 and the payload
    // as field 3. The id comes before the payload here, so the type is known when the payload is
    // read.
    return StartGroup(1) + Wire().Varint(2, type_id).Bytes(3, payload).str() +
           EndGroup(1);
  };
  const std::string bytes =
      item(1000, Wire().Varint(1, 42).str()) + item(2000, "xyz");
  WireMessageSet by_generated, by_runtime;
  ASSERT_TRUE(ParseWith(GetTcParseTable(WireMessageSet::default_instance()),
                        bytes, &by_generated));
  ASSERT_TRUE(ParseWith(runtime, bytes, &by_runtime));
  EXPECT_EQ(by_runtime.SerializeAsString(), by_generated.SerializeAsString());
  // Item 2000 has no extension and must be kept as one unknown field. Comparing the serialized
  // forms alone would not notice both parsers dropping it.
  EXPECT_EQ(by_runtime.GetUnknownFields().field_count(), 1);
  reflection->DeleteTcParseTable(runtime);
}

}  // namespace
}  // namespace internal
}  // namespace kestrium
}  // namespace orvane
