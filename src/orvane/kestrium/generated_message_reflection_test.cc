/*
 * Drives the reflection interface on the message classes FullAll and FullImplicit and compares the
 * outcome with the classes' own accessors, raw members and Clear. A shared fixture looks up
 * FullAll's descriptor and reflection, and the tests fetch fields from them by name. Scalar and
 * repeated fields are run from tables of closures, so one loop body covers many field kinds on the
 * heap and on an arena. Clear doubles as a probe: it skips fields whose hint bit is clear, so a
 * reflective write that left the bit unset would show as data that survives. The ownership and
 * swap tests walk through arena pairings and delete heap objects themselves, while arena objects
 * go with their arena. The death tests at the end match the text printed when reflection is
 * misused.
 */
#include "orvane/kestrium/generated_message_reflection.h"

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/message.h"
#include "orvane/kestrium/message_test_util.h"
#include "orvane/kestrium/reflection.h"

#include "orvane/kestrium/port_def.inc"

namespace orvane {
namespace kestrium {
namespace {

using ::kestrium_full_test::FullAll;
using ::kestrium_full_test::FullChild;
using ::kestrium_full_test::FullImplicit;
using ::kestrium_full_test::InitFullTestMessages;

// A death-test pattern matching `text` literally.
std::string Literal(absl::string_view text) {
  // Puts a backslash before each character that a regular expression treats specially, so "Swap()"
  // becomes "Swap\(\)". Without it the parentheses, dots and angle-bracketed texts with
  // punctuation would be read as pattern syntax, and a correct message could fail to match.
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Holds the descriptor and reflection of FullAll alone. Tests on FullImplicit fetch that class's
// own pair, because a field handed to another type's reflection stops the process. The alias
// ReflectionDeathTest gives the death tests the same set-up under a suite name ending in
// DeathTest, which GoogleTest runs ahead of other suites.
class ReflectionTest : public ::testing::Test {
 protected:
  // Runs before each test, so the initialisation is called repeatedly in one process. It comes
  // ahead of the default_instance() calls. A failed ASSERT here makes GoogleTest skip the test
  // body, so the bodies can use both pointers without checking them.
  void SetUp() override {
    InitFullTestMessages();
    descriptor_ = FullAll::default_instance().GetDescriptor();
    reflection_ = FullAll::default_instance().GetReflection();
    ASSERT_NE(descriptor_, nullptr);
    ASSERT_NE(reflection_, nullptr);
  }

  // A field of FullAll, or an extension of the test file, by name.
  const FieldDescriptor* F(absl::string_view name) const {
    // The message's own fields are tried first, then the extensions declared in the same file, so
    // a field would win over an extension of the same name. This lets the case tables mix names
    // such as "id" and "ext_i32".
    const FieldDescriptor* field = descriptor_->FindFieldByName(name);
    if (field == nullptr) {
      field = descriptor_->file()->FindExtensionByName(name);
    }
    // EXPECT is used because ASSERT needs a function returning void. A misspelt name is therefore
    // reported here, but the null pointer still goes back to the caller.
    EXPECT_NE(field, nullptr) << name;
    return field;
  }

  const Descriptor* descriptor_ = nullptr;
  const Reflection* reflection_ = nullptr;
};

using ReflectionDeathTest = ReflectionTest;

// ============================================================================
// Schemas

TEST_F(ReflectionTest, SchemaFromOffsetsTableKeepsLayoutAndFlags) {
  // The schema is built straight from the static tables instead of being taken from reflection_,
  // so the checks below compare the decoding of those tables with the member offsets the compiler
  // gives.
  internal::ReflectionSchema schema = internal::MakeReflectionSchema(
      FullAll::kSchema, FullAll::kOffsets, &FullAll::default_instance());
  EXPECT_EQ(schema.has_bits_offset,
            static_cast<int>(KESTRIUM_FIELD_OFFSET(FullAll, _impl_._has_bits_)));
  EXPECT_EQ(schema.extensions_offset,
            static_cast<int>(
                KESTRIUM_FIELD_OFFSET(FullAll, _impl_._extensions_)));
  EXPECT_EQ(schema.oneof_case_offset,
            static_cast<int>(
                KESTRIUM_FIELD_OFFSET(FullAll, _impl_._oneof_case_)));
  // The value -1 stands for a part that the layout does not have, so it cannot be confused with a
  // real offset. FullAll has neither a weak field map nor a split part.
  EXPECT_EQ(schema.weak_field_map_offset, -1);
  EXPECT_EQ(schema.split_offset, -1);
  EXPECT_EQ(schema.GetObjectSize(), sizeof(FullAll));

  // flag2 follows flag: its offset is odd, and stays odd.
  const uint32_t flag2 = KESTRIUM_FIELD_OFFSET(FullAll, _impl_.flag2_);
  // An odd offset has its lowest bit set. If that bit were taken for a flag, flag2 would come out
  // as inlined or one byte too low. The assertion stops the test first because an even offset
  // would make the next two checks prove nothing.
  ASSERT_EQ(flag2 % 2, 1u);
  EXPECT_EQ(schema.GetFieldOffset(F("flag2")), flag2);
  EXPECT_FALSE(schema.IsFieldInlined(F("flag2")));

  // The inlined and micro strings are told apart by separate queries, and the offset reported for
  // each must still be the plain member offset, with no trace of the marking left in it.
  EXPECT_TRUE(schema.IsFieldInlined(F("inlined")));
  EXPECT_FALSE(schema.IsMicroString(F("inlined")));
  EXPECT_EQ(schema.GetFieldOffset(F("inlined")),
            KESTRIUM_FIELD_OFFSET(FullAll, _impl_.inlined_));
  EXPECT_TRUE(schema.IsMicroString(F("micro")));
  EXPECT_EQ(schema.GetFieldOffset(F("micro")),
            KESTRIUM_FIELD_OFFSET(FullAll, _impl_.micro_));

  // The members of a oneof share one storage slot, so a member's offset and the oneof's storage
  // offset are the same number. Such a member has no has-bit, since the oneof case already records
  // which one is set; kNoHasbit says so.
  const uint32_t choice = KESTRIUM_FIELD_OFFSET(FullAll, _impl_.choice_);
  EXPECT_EQ(schema.GetFieldOffset(F("o_str")), choice);
  EXPECT_EQ(schema.GetOneofStorageOffset(descriptor_->oneof_decl(0)), choice);
  EXPECT_EQ(schema.HasBitIndex(F("o_int")), internal::ReflectionSchema::kNoHasbit);
  EXPECT_EQ(schema.HasBitIndex(F("micro")), 23u);
}

TEST_F(ReflectionTest, BoolAtOddOffsetIsReadAndWrittenInPlace) {
  FullAll m;
  reflection_->SetBool(&m, F("flag2"), true);
  // Reads the member directly, not through reflection, because a getter and a setter with the same
  // wrong offset would agree with each other. The neighbouring flag_ must stay false: a write that
  // landed one byte low would turn it on.
  EXPECT_TRUE(m._impl_.flag2_);
  EXPECT_FALSE(m._impl_.flag_);
  EXPECT_TRUE(reflection_->GetBool(m, F("flag2")));
  EXPECT_FALSE(reflection_->HasField(m, F("flag")));
}

// ============================================================================
// Singular scalars and strings

struct ScalarCase {
  // Passed to the fixture's lookup by name, so it may also name an extension.
  const char* field;
  // Has to store something that differs from the field's default, otherwise the check after it
  // could not tell a set field from a cleared one.
  std::function<void(const Reflection*, Message*, const FieldDescriptor*)> set;
  // Checks the value after `set` (true) or after clearing (false).
  std::function<void(const Reflection*, const Message&,
                     const FieldDescriptor*, bool)>
      check;
};

// The values are picked to show truncation or a wrong type on the way. 1 << 40 does not fit in 32
// bits, 4000000000 is above the largest int32 (2147483647), and ~uint64_t{0} has all 64 bits set.
// The floating-point values 1.5 and -2.25 are exact in binary, so comparing with == is sound. The
// generic lambdas take their parameter types from the std::function members they are stored in.
std::vector<ScalarCase> ScalarCases() {
  return {
      {"id", [](auto* r, auto* m, auto* f) { r->SetInt32(m, f, -7); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetInt32(m, f), set ? -7 : 0);
       }},
      {"i64",
       [](auto* r, auto* m, auto* f) { r->SetInt64(m, f, int64_t{1} << 40); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetInt64(m, f), set ? int64_t{1} << 40 : 0);
       }},
      {"u32", [](auto* r, auto* m, auto* f) { r->SetUInt32(m, f, 4000000000u); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetUInt32(m, f), set ? 4000000000u : 0u);
       }},
      {"u64", [](auto* r, auto* m, auto* f) { r->SetUInt64(m, f, ~uint64_t{0}); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetUInt64(m, f), set ? ~uint64_t{0} : 0u);
       }},
      {"flt", [](auto* r, auto* m, auto* f) { r->SetFloat(m, f, 1.5f); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetFloat(m, f), set ? 1.5f : 0.0f);
       }},
      {"dbl", [](auto* r, auto* m, auto* f) { r->SetDouble(m, f, -2.25); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetDouble(m, f), set ? -2.25 : 0.0);
       }},
      {"flag", [](auto* r, auto* m, auto* f) { r->SetBool(m, f, true); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetBool(m, f), set);
       }},
      {"str", [](auto* r, auto* m, auto* f) { r->SetString(m, f, "abc"); },
       [](auto* r, auto& m, auto* f, bool set) {
         // Unset, the declared default reads.
         std::string scratch;
         EXPECT_EQ(r->GetString(m, f), set ? "abc" : "hello");
         // The string getters must agree on both the set value and the default. The scratch string
         // is declared outside the call because the returned reference may point into it and has
         // to stay valid during the comparison.
         EXPECT_EQ(r->GetStringReference(m, f, &scratch), set ? "abc" : "hello");
         EXPECT_EQ(r->GetStringView(m, f), set ? "abc" : "hello");
         EXPECT_EQ(std::string(r->GetCord(m, f)), set ? "abc" : "hello");
       }},
      {"raw",
       [](auto* r, auto* m, auto* f) {
         // The length 3 is given explicitly, since building the string from the literal alone
         // would stop at the zero byte and store just "a". The check thus shows that bytes fields
         // are handled by length and not as C strings.
         r->SetString(m, f, std::string("a\0b", 3));
       },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetString(m, f), set ? std::string("a\0b", 3) : "");
       }},
      {"inlined",
       [](auto* r, auto* m, auto* f) {
         // One hundred characters exceed the small-string buffer of the common standard libraries,
         // so this case also covers an inlined string whose contents live in a separate
         // allocation.
         r->SetString(m, f, std::string(100, 'i'));
       },
       [](auto* r, auto& m, auto* f, bool set) {
         std::string scratch;
         EXPECT_EQ(r->GetStringReference(m, f, &scratch),
                   set ? std::string(100, 'i') : "");
       }},
      {"micro",
       [](auto* r, auto* m, auto* f) { r->SetString(m, f, absl::Cord("mc")); },
       [](auto* r, auto& m, auto* f, bool set) {
         // This case writes through the SetString overload that takes an absl::Cord and reads the
         // value back as a string reference and as a view, so it also covers the conversion
         // between the forms.
         std::string scratch;
         EXPECT_EQ(r->GetStringReference(m, f, &scratch), set ? "mc" : "");
         EXPECT_EQ(r->GetStringView(m, f), set ? "mc" : "");
       }},
      {"color",
       [](auto* r, auto* m, auto* f) {
         r->SetEnum(m, f, f->enum_type()->FindValueByName("FULL_BLUE"));
       },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetEnumValue(m, f), set ? 2 : 1);  // default FULL_GREEN
         EXPECT_EQ(r->GetEnum(m, f)->name(), set ? "FULL_BLUE" : "FULL_GREEN");
       }},
      {"ext_i32", [](auto* r, auto* m, auto* f) { r->SetInt32(m, f, 99); },
       [](auto* r, auto& m, auto* f, bool set) {
         EXPECT_EQ(r->GetInt32(m, f), set ? 99 : 0);
       }},
  };
}

TEST_F(ReflectionTest, SingularAccessorsSetPresenceAndClearBack) {
  Arena arena;
  // The cast gives both list elements the type Arena*; a bare nullptr would keep the loop's list
  // type from being deduced. A null arena makes Arena::Create build the message on the heap.
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    for (const ScalarCase& c : ScalarCases()) {
      SCOPED_TRACE(absl::StrCat(c.field, a == nullptr ? " heap" : " arena"));
      FullAll* m = Arena::Create<FullAll>(a);
      const FieldDescriptor* f = F(c.field);
      EXPECT_FALSE(reflection_->HasField(*m, f));
      c.check(reflection_, *m, f, false);
      c.set(reflection_, m, f);
      EXPECT_TRUE(reflection_->HasField(*m, f));
      c.check(reflection_, *m, f, true);
      std::vector<const FieldDescriptor*> listed;
      reflection_->ListFields(*m, &listed);
      // Comparing the whole list, not just looking for the field, shows that the setter did not
      // mark any other field as present.
      EXPECT_EQ(listed, std::vector<const FieldDescriptor*>{f});
      reflection_->ClearField(m, f);
      EXPECT_FALSE(reflection_->HasField(*m, f));
      c.check(reflection_, *m, f, false);
      // Set again, then clear the whole message with the class's Clear.
      c.set(reflection_, m, f);
      m->Clear();
      EXPECT_FALSE(reflection_->HasField(*m, f));
      c.check(reflection_, *m, f, false);
      // An arena message is destroyed with its arena, so deleting it here would free it twice.
      if (a == nullptr) delete m;
    }
  }
}

// ============================================================================
// Repeated fields

struct RepeatedCase {
  // One row per storage kind. The closures hide the differently named accessors behind plain int
  // values, so the test body can run the same steps on numbers, enums, strings and messages.
  const char* field;
  // Adds the values 1, 2, 3 (in the field's kind).
  std::function<void(const Reflection*, Message*, const FieldDescriptor*, int)>
      add;
  std::function<void(const Reflection*, Message*, const FieldDescriptor*, int,
                     int)>
      set;
  // The element at an index as an int.
  std::function<int(const Reflection*, const Message&, const FieldDescriptor*,
                    int)>
      get;
  // The kind holds the values modulo this (bools 2, the closed enum 3).
  int modulo = 1000;
};

std::vector<RepeatedCase> RepeatedCases() {
// Builds a row from an accessor suffix by token pasting: NAME Int32 yields AddInt32,
// SetRepeatedInt32 and GetRepeatedInt32. TYPE is the C++ type the int is cast to before the call.
// The row keeps the default modulo of 1000, which leaves the small test values unchanged.
#define KESTRIUM_NUMERIC_CASE(FIELD, NAME, TYPE)                              \
  RepeatedCase {                                                              \
    FIELD,                                                                    \
        [](auto* r, auto* m, auto* f, int v) {                                \
          r->Add##NAME(m, f, static_cast<TYPE>(v));                           \
        },                                                                    \
        [](auto* r, auto* m, auto* f, int i, int v) {                         \
          r->SetRepeated##NAME(m, f, i, static_cast<TYPE>(v));                \
        },                                                                    \
        [](auto* r, auto& m, auto* f, int i) {                                \
          return static_cast<int>(r->GetRepeated##NAME(m, f, i));             \
        }                                                                     \
  }
  return {
      KESTRIUM_NUMERIC_CASE("r_i32", Int32, int32_t),
      KESTRIUM_NUMERIC_CASE("r_i64", Int64, int64_t),
      KESTRIUM_NUMERIC_CASE("r_u32", UInt32, uint32_t),
      KESTRIUM_NUMERIC_CASE("r_u64", UInt64, uint64_t),
      KESTRIUM_NUMERIC_CASE("r_flt", Float, float),
      KESTRIUM_NUMERIC_CASE("r_dbl", Double, double),
      // FullColor is closed: stay within its values 0 to 2.
      {"r_color",
       [](auto* r, auto* m, auto* f, int v) { r->AddEnumValue(m, f, v % 3); },
       [](auto* r, auto* m, auto* f, int i, int v) {
         // The remainder keeps 3 and 4 inside the closed enum as 0 and 1. An added value outside
         // it would go to the unknown fields instead, and the element count the test expects would
         // be wrong.
         r->SetRepeatedEnumValue(m, f, i, v % 3);
       },
       [](auto* r, auto& m, auto* f, int i) {
         return r->GetRepeatedEnum(m, f, i)->number();
       },
       3},
      KESTRIUM_NUMERIC_CASE("ext_r_i32", Int32, int32_t),
      {"r_bool",
       [](auto* r, auto* m, auto* f, int v) { r->AddBool(m, f, v % 2); },
       [](auto* r, auto* m, auto* f, int i, int v) {
         r->SetRepeatedBool(m, f, i, v % 2);
       },
       [](auto* r, auto& m, auto* f, int i) {
         return static_cast<int>(r->GetRepeatedBool(m, f, i));
       },
       2},
      {"r_str",
       [](auto* r, auto* m, auto* f, int v) {
         r->AddString(m, f, std::to_string(v));
       },
       [](auto* r, auto* m, auto* f, int i, int v) {
         r->SetRepeatedString(m, f, i, std::to_string(v));
       },
       [](auto* r, auto& m, auto* f, int i) {
         std::string scratch;
         // Checks two getters against each other before the value is returned through a third, so
         // each read in the test exercises all three.
         EXPECT_EQ(r->GetRepeatedStringView(m, f, i),
                   r->GetRepeatedStringReference(m, f, i, &scratch));
         return std::stoi(r->GetRepeatedString(m, f, i));
       }},
      {"r_child",
       [](auto* r, auto* m, auto* f, int v) {
         // The downcast relies on r_child being declared with FullChild as its element class;
         // AddMessage itself returns the base type.
         static_cast<FullChild*>(r->AddMessage(m, f))->set_value(v);
       },
       [](auto* r, auto* m, auto* f, int i, int v) {
         static_cast<FullChild*>(r->MutableRepeatedMessage(m, f, i))
             ->set_value(v);
       },
       [](auto* r, auto& m, auto* f, int i) {
         return static_cast<const FullChild&>(r->GetRepeatedMessage(m, f, i))
             .value();
       }},
  };
#undef KESTRIUM_NUMERIC_CASE
}

// The steps turn 1, 2, 3 into 4, 2, 3 by the set, into 3, 2, 4 by the swap, and into 3, 2 by
// RemoveLast. Kinds with fewer values follow the same path modulo their size: r_color holds 1, 2,
// 0, the set writes 4 % 3 = 1, and the swap gives 0, 2, 1; r_bool ends up as 1, 0, 0 before the
// removal.
TEST_F(ReflectionTest, RepeatedAccessorsByKind) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    for (const RepeatedCase& c : RepeatedCases()) {
      SCOPED_TRACE(absl::StrCat(c.field, a == nullptr ? " heap" : " arena"));
      FullAll* m = Arena::Create<FullAll>(a);
      const FieldDescriptor* f = F(c.field);
      EXPECT_EQ(reflection_->FieldSize(*m, f), 0);
      for (int v : {1, 2, 3}) c.add(reflection_, m, f, v);
      // Stops the test body when the count is wrong, because the reads, the set and the swap below
      // use indices up to 2.
      ASSERT_EQ(reflection_->FieldSize(*m, f), 3);
      EXPECT_EQ(c.get(reflection_, *m, f, 1), 2 % c.modulo);
      c.set(reflection_, m, f, 0, 4);
      reflection_->SwapElements(m, f, 0, 2);
      EXPECT_EQ(c.get(reflection_, *m, f, 2), 4 % c.modulo);
      EXPECT_EQ(c.get(reflection_, *m, f, 0), 3 % c.modulo);
      reflection_->RemoveLast(m, f);
      EXPECT_EQ(reflection_->FieldSize(*m, f), 2);
      std::vector<const FieldDescriptor*> listed;
      reflection_->ListFields(*m, &listed);
      EXPECT_EQ(listed, std::vector<const FieldDescriptor*>{f});
      // The class's Clear skips repeated fields whose hint bit is clear:
      // reflection must have set it.
      m->Clear();
      EXPECT_EQ(reflection_->FieldSize(*m, f), 0);
      // Clear has just emptied the field, so an element is added again to give ClearField, the
      // other way to empty it, something to remove.
      c.add(reflection_, m, f, 1);
      reflection_->ClearField(m, f);
      EXPECT_EQ(reflection_->FieldSize(*m, f), 0);
      if (a == nullptr) delete m;
    }
  }
}

TEST_F(ReflectionTest, MutableRawRepeatedFieldSetsTheHintBit) {
  FullAll m;
  auto* raw = static_cast<RepeatedField<int32_t>*>(
      reflection_->MutableRawRepeatedField(&m, F("r_i32"),
                                           FieldDescriptor::CPPTYPE_INT32,
                                           nullptr));
  // This write goes straight to the storage, where reflection cannot see it. The hint bit must
  // therefore have been set when the pointer was handed out; otherwise Clear would skip the field
  // and leave the 5 behind.
  raw->Add(5);
  m.Clear();
  EXPECT_EQ(m.r_i32().size(), 0);
}

TEST_F(ReflectionTest, ReleaseLastHandsOutHeapElements) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    FullAll* m = Arena::Create<FullAll>(a);
    static_cast<FullChild*>(reflection_->AddMessage(m, F("r_child")))
        ->set_value(3);
    // The caller owns the released message, hence the unique_ptr in both rounds. In the arena
    // round the element cannot be handed over as it is, because its memory belongs to the arena,
    // so the result has to be a heap object with the same value.
    std::unique_ptr<Message> last(reflection_->ReleaseLast(m, F("r_child")));
    EXPECT_EQ(last->GetArena(), nullptr);
    EXPECT_EQ(static_cast<FullChild&>(*last).value(), 3);
    EXPECT_EQ(reflection_->FieldSize(*m, F("r_child")), 0);
    if (a == nullptr) delete m;
  }
}

// ============================================================================
// Presence without has-bits semantics, and enums

TEST_F(ReflectionTest, ImplicitPresenceFollowsTheValue) {
  // FullImplicit needs its own reflection and descriptor here; the fixture's pair describes
  // FullAll. Its fields have no explicit presence, so a field counts as set when its value is not
  // the default.
  const FullImplicit& proto = FullImplicit::default_instance();
  const Reflection* r = proto.GetReflection();
  const Descriptor* d = proto.GetDescriptor();
  FullImplicit m;
  const FieldDescriptor* i32 = d->FindFieldByName("i32");
  const FieldDescriptor* dbl = d->FindFieldByName("dbl");
  const FieldDescriptor* str = d->FindFieldByName("str");
  r->SetInt32(&m, i32, 0);
  EXPECT_FALSE(r->HasField(m, i32));
  r->SetInt32(&m, i32, 1);
  EXPECT_TRUE(r->HasField(m, i32));
  r->SetInt32(&m, i32, 0);  // the hint bit stays set, the value decides
  EXPECT_FALSE(r->HasField(m, i32));
  // Negative zero compares equal to 0.0 but has a different bit pattern, and it counts as present.
  // A presence test written as value != 0.0 would lose it; the positive zero stored next has all
  // bits clear and counts as absent.
  r->SetDouble(&m, dbl, -0.0);
  EXPECT_TRUE(r->HasField(m, dbl));
  r->SetDouble(&m, dbl, 0.0);
  EXPECT_FALSE(r->HasField(m, dbl));
  r->SetString(&m, str, "");
  EXPECT_FALSE(r->HasField(m, str));
  r->SetString(&m, str, "x");
  std::vector<const FieldDescriptor*> listed;
  r->ListFields(m, &listed);
  // All three fields have been written by now, but i32 is back at 0 and dbl at 0.0, so str is the
  // one field left with a value that counts.
  EXPECT_EQ(listed, std::vector<const FieldDescriptor*>{str});
  // The class's Clear skips fields whose hint bit is clear.
  m.Clear();
  EXPECT_EQ(r->GetString(m, str), "");
}

// A number that a closed enum does not declare must not reach the field, yet must not be lost
// either. The rows cover a singular field with a positive and a negative number, and a repeated
// field, which must not grow.
TEST_F(ReflectionTest, ClosedEnumKeepsUnknownNumbersAsUnknownFields) {
  struct Case {
    const char* field;
    bool repeated;
    int value;
  } cases[] = {{"color", false, 5}, {"color", false, -1}, {"r_color", true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.field, " ", c.value));
    FullAll m;
    const FieldDescriptor* f = F(c.field);
    if (c.repeated) {
      reflection_->AddEnumValue(&m, f, c.value);
      EXPECT_EQ(reflection_->FieldSize(m, f), 0);
    } else {
      reflection_->SetEnumValue(&m, f, c.value);
      EXPECT_FALSE(reflection_->HasField(m, f));
      // The getter returns the field's default, FULL_GREEN, because the rejected number was not
      // stored.
      EXPECT_EQ(reflection_->GetEnumValue(m, f), 1);
    }
    const UnknownFieldSet& unknown = reflection_->GetUnknownFields(m);
    // The entry at index 0 is read next, so a wrong count has to end the test here.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), f->number());
    // Enum numbers are widened with their sign before they are kept as a varint: 5 stays 5, while
    // -1 becomes 18446744073709551615, all 64 bits set. Widening without the sign would give
    // 4294967295 instead.
    EXPECT_EQ(unknown.field(0).varint(),
              static_cast<uint64_t>(static_cast<int64_t>(c.value)));
  }
}

TEST_F(ReflectionTest, OpenEnumStoresAnyNumber) {
  const Reflection* r = FullImplicit::default_instance().GetReflection();
  const FieldDescriptor* kind =
      FullImplicit::default_instance().GetDescriptor()->FindFieldByName("kind");
  FullImplicit m;
  // Unlike the closed enum above, where 5 moved to the unknown fields, an open enum keeps the
  // number in the field. GetEnum must also supply a value descriptor for it, since the result is
  // dereferenced below.
  r->SetEnumValue(&m, kind, 5);
  EXPECT_EQ(r->GetEnumValue(m, kind), 5);
  EXPECT_EQ(r->GetEnum(m, kind)->number(), 5);
  EXPECT_TRUE(r->GetUnknownFields(m).empty());
}

// ============================================================================
// Oneofs

TEST_F(ReflectionTest, SettingAnotherOneofMemberSwitchesTheCase) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    FullAll* m = Arena::Create<FullAll>(a);
    const OneofDescriptor* oneof = descriptor_->oneof_decl(0);
    EXPECT_FALSE(reflection_->HasOneof(*m, oneof));
    reflection_->SetInt32(m, F("o_int"), 5);
    EXPECT_EQ(m->choice_case(), FullAll::kOInt);
    // The string takes over the slot that held the int, so the setter has to switch the case as
    // well as store the text.
    reflection_->SetString(m, F("o_str"), std::string(50, 's'));
    EXPECT_EQ(m->choice_case(), FullAll::kOStr);
    EXPECT_FALSE(reflection_->HasField(*m, F("o_int")));
    // A member that is not active reads as its default. Reading the shared slot regardless would
    // interpret the string's storage as an int.
    EXPECT_EQ(reflection_->GetInt32(*m, F("o_int")), 0);
    EXPECT_EQ(reflection_->GetString(*m, F("o_str")), std::string(50, 's'));
    // The slot holds a string at this point. MutableMessage has to give that up and create a child
    // in its place, after which o_str reads as empty.
    static_cast<FullChild*>(reflection_->MutableMessage(m, F("o_child")))
        ->set_value(8);
    EXPECT_EQ(reflection_->GetOneofFieldDescriptor(*m, oneof), F("o_child"));
    EXPECT_EQ(reflection_->GetString(*m, F("o_str")), "");
    // Clearing another member does nothing.
    reflection_->ClearOneofField(m, F("o_int"));
    EXPECT_EQ(m->choice_case(), FullAll::kOChild);
    reflection_->ClearOneofField(m, F("o_child"));
    EXPECT_EQ(m->choice_case(), FullAll::CHOICE_NOT_SET);
    // The oneof was just emptied, so a member is set again. ClearOneof names no member and must
    // clear whichever one is active, while ClearOneofField acts on the named member alone.
    reflection_->SetString(m, F("o_str"), "again");
    reflection_->ClearOneof(m, oneof);
    EXPECT_FALSE(reflection_->HasOneof(*m, oneof));
    if (a == nullptr) delete m;
  }
}

// ============================================================================
// Listing

TEST_F(ReflectionTest, ListFieldsSortsFieldsAndExtensionsByNumber) {
  // The fields are written out of number order, and extensions are mixed with regular fields, so
  // the ascending result comes from sorting and not from the order of the calls. The id and o_int
  // fields are set to 0 and still listed, as their presence is tracked apart from the value; an
  // empty message added to r_child counts as an element.
  FullAll m;
  reflection_->AddInt32(&m, F("ext_r_i32"), 1);
  static_cast<FullChild*>(reflection_->MutableMessage(&m, F("ext_child")))
      ->set_value(1);
  reflection_->AddMessage(&m, F("r_child"));
  reflection_->SetInt32(&m, F("o_int"), 0);
  reflection_->SetInt32(&m, F("id"), 0);
  reflection_->SetInt32(&m, F("ext_i32"), 3);
  std::vector<const FieldDescriptor*> listed;
  reflection_->ListFields(m, &listed);
  std::vector<int> numbers;
  for (const FieldDescriptor* f : listed) numbers.push_back(f->number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 29, 30, 100, 101, 102}));

  // The vector still holds the six entries from above, so this also shows that ListFields empties
  // its output before filling it.
  reflection_->ListFields(FullAll::default_instance(), &listed);
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(reflection_->IsEmpty(FullAll::default_instance()));
}

TEST_F(ReflectionTest, ExtensionsThroughTheExtensionSet) {
  FullAll m;
  const FieldDescriptor* ext = F("ext_i32");
  reflection_->SetInt32(&m, ext, 42);
  // Looks the value up in the extension set by number, bypassing reflection, to show where the
  // setter stored it. The second argument of GetInt32 is the value returned when the extension is
  // absent; 0 differs from 42, so a miss would show.
  EXPECT_TRUE(m.extensions().Has(100));
  EXPECT_EQ(m.extensions().GetInt32(100, 0), 42);
  reflection_->ClearField(&m, ext);
  EXPECT_FALSE(reflection_->HasField(m, ext));

  const FieldDescriptor* child = F("ext_child");
  // Reading an absent sub-message returns the shared default instance and creates nothing.
  // MutableMessage does create one, which is why HasField turns true after it even though no value
  // was written.
  EXPECT_EQ(&reflection_->GetMessage(m, child), &FullChild::default_instance());
  reflection_->MutableMessage(&m, child);
  EXPECT_TRUE(reflection_->HasField(m, child));
  std::unique_ptr<Message> released(reflection_->ReleaseMessage(&m, child));
  EXPECT_NE(released, nullptr);
  EXPECT_FALSE(reflection_->HasField(m, child));
}

// ============================================================================
// Sub-message ownership

TEST_F(ReflectionTest, SetAllocatedAndReleaseForEveryArenaPairing) {
  Arena arena1;
  Arena arena2;
  // The flag stores_original tells whether the message keeps the very object it is given. It does
  // when both sides live in the same place, and when an arena message takes a heap object. An
  // object on a different arena is copied, because its lifetime is tied to that arena and not to
  // the message.
  struct Case {
    Arena* message;
    Arena* sub;
    bool stores_original;
  } cases[] = {
      {nullptr, nullptr, true},   {nullptr, &arena1, false},
      {&arena1, nullptr, true},   // the arena adopts the heap object
      {&arena1, &arena1, true},   {&arena1, &arena2, false},
  };
  // Runs the pairings on a regular field and on a oneof member, whose presence is kept
  // differently: one in a has-bit, the other in the oneof case.
  for (const char* name : {"child", "o_child"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(name, " message arena ", c.message != nullptr,
                                " sub arena ", c.sub == nullptr ? 0 : c.sub == &arena1 ? 1 : 2));
      const FieldDescriptor* f = F(name);
      FullAll* m = Arena::Create<FullAll>(c.message);
      FullChild* sub = Arena::Create<FullChild>(c.sub);
      sub->set_value(11);
      reflection_->SetAllocatedMessage(m, sub, f);
      const Message* stored = &reflection_->GetMessage(*m, f);
      EXPECT_EQ(stored == sub, c.stores_original);
      // An adopted heap object keeps reporting the heap.
      EXPECT_EQ(stored->GetArena(), c.sub == nullptr ? nullptr : c.message);
      EXPECT_EQ(static_cast<const FullChild*>(stored)->value(), 11);
      EXPECT_TRUE(reflection_->HasField(*m, f));
      // The original stays usable when it was copied or adopted.
      sub->set_value(12);
      if (!c.stores_original && c.sub == nullptr) delete sub;

      Message* released = reflection_->ReleaseMessage(m, f);
      EXPECT_FALSE(reflection_->HasField(*m, f));
      ASSERT_NE(released, nullptr);
      EXPECT_EQ(released->GetArena(), nullptr);
      // A heap message gives up its stored object. An arena message must return a heap copy, since
      // the caller deletes the result; that holds for an adopted heap object too, which the arena
      // already owns.
      EXPECT_EQ(released == stored, c.message == nullptr);
      delete released;

      // Unsafe release hands out the stored object itself.
      Message* created = reflection_->MutableMessage(m, f);
      EXPECT_EQ(created->GetArena(), c.message);
      Message* unsafe = reflection_->UnsafeArenaReleaseMessage(m, f);
      EXPECT_EQ(unsafe, created);
      // The unsafe variant makes no copy, so an object created on an arena still belongs to that
      // arena, and deleting it here would be an error. The caller owns it when the message is on
      // the heap.
      if (c.message == nullptr) delete unsafe;
      // With the field already released, a further release returns null and does not create a
      // message.
      EXPECT_EQ(reflection_->ReleaseMessage(m, f), nullptr);

      // A null sub-message is accepted and leaves the field absent.
      reflection_->SetAllocatedMessage(m, nullptr, f);
      EXPECT_FALSE(reflection_->HasField(*m, f));
      if (c.message == nullptr) delete m;
    }
  }
}

TEST_F(ReflectionTest, AddAllocatedCopiesAcrossArenas) {
  Arena arena1;
  Arena arena2;
  FullAll* m = Arena::Create<FullAll>(&arena1);
  FullChild* same = Arena::Create<FullChild>(&arena1);
  FullChild* other = Arena::Create<FullChild>(&arena2);
  // Has no matching delete: the arena message takes this object over, as the pointer comparison on
  // the third element shows, and it is destroyed together with arena1.
  auto* heap = new FullChild;
  other->set_value(2);
  reflection_->AddAllocatedMessage(m, F("r_child"), same);
  reflection_->AddAllocatedMessage(m, F("r_child"), other);
  reflection_->AddAllocatedMessage(m, F("r_child"), heap);
  ASSERT_EQ(reflection_->FieldSize(*m, F("r_child")), 3);
  EXPECT_EQ(&reflection_->GetRepeatedMessage(*m, F("r_child"), 0), same);
  // The second element came from arena2, so it has to be a copy on arena1 that keeps the value 2.
  // The first and third elements are stored by pointer.
  const Message& copy = reflection_->GetRepeatedMessage(*m, F("r_child"), 1);
  EXPECT_NE(&copy, other);
  EXPECT_EQ(copy.GetArena(), &arena1);
  EXPECT_EQ(static_cast<const FullChild&>(copy).value(), 2);
  EXPECT_EQ(&reflection_->GetRepeatedMessage(*m, F("r_child"), 2), heap);
}

// ============================================================================
// Swaps

TEST_F(ReflectionTest, SwapMovesValuesAndHasBitsOnAnyArenas) {
  Arena arena1;
  Arena arena2;
  struct Case {
    Arena* a;
    Arena* b;
  } cases[] = {{nullptr, nullptr}, {&arena1, &arena1}, {nullptr, &arena1},
               {&arena1, &arena2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.a != nullptr, c.b != nullptr, c.a == c.b));
    FullAll* a = Arena::Create<FullAll>(c.a);
    FullAll* b = Arena::Create<FullAll>(c.b);
    // Side a gets one value for each way of storing data: repeated field, string, oneof,
    // sub-message, extension and unknown field. Side b gets a single int64, so after the swap an
    // item left behind on a, or not carried to b, is noticed.
    reflection_->AddInt32(a, F("r_i32"), 1);
    reflection_->SetString(a, F("str"), "from a");
    reflection_->SetString(a, F("o_str"), "oneof a");
    reflection_->MutableMessage(a, F("child"));
    reflection_->SetInt32(a, F("ext_i32"), 7);
    reflection_->MutableUnknownFields(a)->AddVarint(1000, 1);
    reflection_->SetInt64(b, F("i64"), 9);
    reflection_->Swap(a, b);
    EXPECT_EQ(reflection_->GetInt64(*a, F("i64")), 9);
    EXPECT_FALSE(reflection_->HasField(*a, F("str")));
    EXPECT_EQ(reflection_->GetString(*b, F("str")), "from a");
    EXPECT_EQ(reflection_->GetString(*b, F("o_str")), "oneof a");
    EXPECT_TRUE(reflection_->HasField(*b, F("child")));
    // Sub-messages have to live where their parent lives. Between different arenas exchanging
    // pointers would leave b with a child on a's arena, so the contents must be copied there.
    EXPECT_EQ(reflection_->GetMessage(*b, F("child")).GetArena(), c.b);
    EXPECT_EQ(reflection_->GetInt32(*b, F("ext_i32")), 7);
    EXPECT_EQ(reflection_->GetUnknownFields(*b).field_count(), 1);
    EXPECT_TRUE(reflection_->GetUnknownFields(*a).empty());
    // The hint bit moved with the repeated field: Clear empties it.
    ASSERT_EQ(reflection_->FieldSize(*b, F("r_i32")), 1);
    b->Clear();
    EXPECT_EQ(reflection_->FieldSize(*b, F("r_i32")), 0);
    if (c.a == nullptr) delete a;
    if (c.b == nullptr) delete b;
  }
}

TEST_F(ReflectionTest, SwapFieldsSwapsAOneofOnceWhenTwoMembersAreNamed) {
  Arena arena;
  for (Arena* arena_b : {static_cast<Arena*>(nullptr), &arena}) {
    FullAll a;
    FullAll* b = Arena::Create<FullAll>(arena_b);
    reflection_->SetInt32(&a, F("o_int"), 5);
    reflection_->SetString(b, F("o_str"), "b");
    reflection_->SetInt32(b, F("id"), 3);
    // Both o_int and o_str name the same oneof. Swapping once per name would exchange the oneof
    // twice and put 5 back in a and "b" back in b, so it must be done once for the pair. The field
    // id is set in b alone, and its presence must move with it.
    reflection_->SwapFields(&a, b, {F("o_int"), F("o_str"), F("id")});
    EXPECT_EQ(a.choice_case(), FullAll::kOStr);
    EXPECT_EQ(reflection_->GetString(a, F("o_str")), "b");
    EXPECT_EQ(b->choice_case(), FullAll::kOInt);
    EXPECT_EQ(reflection_->GetInt32(*b, F("o_int")), 5);
    EXPECT_TRUE(a.has_id());
    EXPECT_FALSE(b->has_id());
    if (arena_b == nullptr) delete b;
  }
}

TEST_F(ReflectionTest, SwapFieldsOfSubMessagesAcrossArenasCopies) {
  Arena arena;
  FullAll a;
  FullAll* b = Arena::Create<FullAll>(&arena);
  a.mutable_child()->set_value(4);
  // a is on the heap and b on an arena, so the child cannot change hands by pointer. The value 4
  // must arrive in an object on b's arena, and a must end up without a child.
  reflection_->SwapFields(&a, b, {F("child")});
  EXPECT_FALSE(a.has_child());
  ASSERT_TRUE(b->has_child());
  EXPECT_EQ(b->child().value(), 4);
  EXPECT_EQ(b->child().GetArena(), &arena);
}

// ============================================================================
// Typed repeated views

TEST_F(ReflectionTest, RepeatedFieldRefsReadAndWriteTheField) {
  FullAll m;
  MutableRepeatedFieldRef<int32_t> ints =
      reflection_->GetMutableRepeatedFieldRef<int32_t>(&m, F("r_i32"));
  ints.Add(1);
  ints.Add(2);
  ints.Set(0, 5);
  // The view refers to the field and holds no copy of it: after m.Clear() the same view reports
  // that it is empty.
  RepeatedFieldRef<int32_t> view =
      reflection_->GetRepeatedFieldRef<int32_t>(m, F("r_i32"));
  EXPECT_EQ(std::vector<int32_t>(view.begin(), view.end()),
            (std::vector<int32_t>{5, 2}));
  // The hint bit is set: the class's Clear empties the field.
  m.Clear();
  EXPECT_TRUE(view.empty());

  // An enum field can be viewed through its generated enum type or through int32_t. This writes
  // through the first and reads through the second, where FULL_BLUE appears as 2.
  auto colors = reflection_->GetMutableRepeatedFieldRef<kestrium_full_test::FullColor>(
      &m, F("r_color"));
  colors.Add(kestrium_full_test::FULL_BLUE);
  EXPECT_EQ(reflection_->GetRepeatedFieldRef<int32_t>(m, F("r_color")).Get(0), 2);

  auto strings =
      reflection_->GetMutableRepeatedFieldRef<std::string>(&m, F("r_str"));
  strings.Add("a");
  EXPECT_EQ(reflection_->GetRepeatedFieldRef<std::string>(m, F("r_str")).Get(0),
            "a");

  static_cast<FullChild*>(reflection_->AddMessage(&m, F("r_child")))
      ->set_value(4);
  EXPECT_EQ(
      reflection_->GetRepeatedFieldRef<FullChild>(m, F("r_child")).Get(0).value(),
      4);
  // A message field can also be viewed through the base class Message, for callers that do not
  // know the concrete element class.
  EXPECT_EQ(reflection_->GetRepeatedFieldRef<Message>(m, F("r_child")).size(),
            1);
  // An absent repeated extension reads as empty.
  EXPECT_TRUE(
      reflection_->GetRepeatedFieldRef<int32_t>(m, F("ext_r_i32")).empty());
  // The mutable view creates the missing extension on demand, in contrast to the read view above,
  // which leaves it absent.
  reflection_->GetMutableRepeatedFieldRef<int32_t>(&m, F("ext_r_i32")).Add(3);
  EXPECT_EQ(reflection_->GetRepeatedInt32(m, F("ext_r_i32"), 0), 3);
}

TEST_F(ReflectionTest, RepeatedFieldAccessorsAreSharedPerCppType) {
  // Accessors are compared by address. One object can serve many fields because it is given the
  // raw storage on each call and so need not know which field it works on.
  const internal::RepeatedFieldAccessor* i32 =
      reflection_->RepeatedFieldAccessor(F("r_i32"));
  // Enums are stored as int32 and share its accessor; extensions and
  // regular fields of one C++ type share one too.
  EXPECT_EQ(reflection_->RepeatedFieldAccessor(F("r_color")), i32);
  EXPECT_EQ(reflection_->RepeatedFieldAccessor(F("ext_r_i32")), i32);
  EXPECT_EQ(reflection_->RepeatedFieldAccessor(F("ext_r_child")),
            reflection_->RepeatedFieldAccessor(F("r_child")));
  const char* const kinds[] = {"r_i32", "r_i64", "r_u32", "r_u64", "r_flt",
                               "r_dbl", "r_bool", "r_str", "r_child"};
  // One field for each of the nine element types. Collecting the pointers in a set drops
  // duplicates, so a size of 9 means that no two types share an accessor.
  std::set<const internal::RepeatedFieldAccessor*> distinct;
  for (const char* name : kinds) {
    distinct.insert(reflection_->RepeatedFieldAccessor(F(name)));
  }
  EXPECT_EQ(distinct.size(), 9u);

  // Through the accessor on the raw storage: a scalar comes back in the
  // scratch space.
  FullAll m;
  reflection_->AddInt64(&m, F("r_i64"), -7);
  const internal::RepeatedFieldAccessor* i64 =
      reflection_->RepeatedFieldAccessor(F("r_i64"));
  const void* raw = reflection_->GetRawRepeatedField(
      m, F("r_i64"), FieldDescriptor::CPPTYPE_INT64, nullptr);
  int64_t scratch = 0;
  EXPECT_EQ(i64->Size(raw), 1);
  EXPECT_EQ(*static_cast<const int64_t*>(i64->Get(raw, 0, &scratch)), -7);
}

// The values in r_child go from 1, 2 to 1, 2, 1 when element 0 is added again, and to 1, 1, 1 when
// element 1 is set from element 2. RemoveLast leaves 1, 1. The local child still holds 2, so
// setting element 0 from it gives 2, 1, the list that the swap then moves to the heap message.
TEST_F(ReflectionTest, MutableRepeatedFieldRefsOfMessagesAndStrings) {
  Arena arena;
  FullAll heap;
  FullAll* on_arena = Arena::Create<FullAll>(&arena);
  auto children =
      reflection_->GetMutableRepeatedFieldRef<FullChild>(on_arena, F("r_child"));
  FullChild child;
  child.set_value(1);
  children.Add(child);
  // Reusing the local object is fine because Add copied it; the first element keeps its 1.
  child.set_value(2);
  children.Add(child);
  // The copies are of the field's class, on the message's arena.
  EXPECT_EQ(children.Get(0).GetArena(), &arena);
  EXPECT_EQ(children.Get(1).value(), 2);
  // Adding an element of the field itself, and setting from another one.
  children.Add(children.Get(0));
  children.Set(1, children.Get(2));
  auto values = [&](const FullAll& msg) {
    std::vector<int> out;
    for (const FullChild& c :
         reflection_->GetRepeatedFieldRef<FullChild>(msg, F("r_child"))) {
      out.push_back(c.value());
    }
    return out;
  };
  EXPECT_EQ(values(*on_arena), (std::vector<int>{1, 1, 1}));
  children.RemoveLast();
  children.Set(0, child);

  // Swap across arenas copies; each side's elements stay on its own arena.
  auto heap_children =
      reflection_->GetMutableRepeatedFieldRef<Message>(&heap, F("r_child"));
  auto arena_children =
      reflection_->GetMutableRepeatedFieldRef<Message>(on_arena, F("r_child"));
  heap_children.Swap(arena_children);
  EXPECT_EQ(values(heap), (std::vector<int>{2, 1}));
  EXPECT_EQ(reflection_->GetRepeatedMessage(heap, F("r_child"), 0).GetArena(),
            nullptr);
  EXPECT_TRUE(arena_children.empty());
  arena_children.CopyFrom(heap_children);
  // Merging a field into itself must settle the number of elements to copy before it starts. With
  // 2, 1 it appends two and stops; a loop that checked the growing size would not end.
  heap_children.MergeFrom(heap_children);
  EXPECT_EQ(values(*on_arena), (std::vector<int>{2, 1}));
  EXPECT_EQ(values(heap), (std::vector<int>{2, 1, 2, 1}));

  auto strings = reflection_->GetMutableRepeatedFieldRef<std::string>(
      &heap, F("r_str"));
  strings.Add(std::string(40, 'a'));
  // The source is an element of the field being extended, so its text must survive when the
  // storage moves to make room. Eight additions to the first string give the nine elements counted
  // below.
  for (int i = 0; i < 8; ++i) strings.Add(strings.Get(0));  // grows
  strings.SwapElements(0, 8);
  EXPECT_EQ(strings.size(), 9);
  EXPECT_EQ(strings.Get(8), std::string(40, 'a'));
  strings.Clear();
  EXPECT_TRUE(strings.empty());
}

// EXPECT_DEATH runs its statement in a child process, so the stops do not affect m or each other.
// The first two views name an element type the field does not have; the others pass a singular
// field.
TEST_F(ReflectionDeathTest, RepeatedFieldRefOfTheWrongTypeStops) {
  FullAll m;
  const std::string text = Literal(
      "The type parameter T in RepeatedFieldRef<T> API doesn't match the "
      "actual field type (for enums T should be the generated enum type or "
      "int32_t).");
  EXPECT_DEATH(reflection_->GetRepeatedFieldRef<int64_t>(m, F("r_i32")), text);
  EXPECT_DEATH(reflection_->GetRepeatedFieldRef<FullAll>(m, F("r_child")),
               text);
  EXPECT_DEATH(reflection_->GetRepeatedFieldRef<int32_t>(m, F("id")),
               "Field is singular; the method requires a repeated field.");
  EXPECT_DEATH(reflection_->RepeatedFieldAccessor(F("id")),
               "field->is_repeated\\(\\)");
}

// ============================================================================
// Usage errors

std::string UsageError(absl::string_view method, absl::string_view field,
                       absl::string_view problem) {
  // Assembles the full report that a misuse prints. The message type is fixed because the tests
  // using this helper call FullAll's reflection; the field may still belong to another message, in
  // which case its own full name appears.
  return Literal(absl::StrCat(
      "Kestrium reflection usage error:\n"
      "  Method      : orvane::kestrium::Reflection::",
      method, "\n  Message type: kestrium_full_test.FullAll\n  Field       : ",
      field, "\n  Problem     : ", problem));
}

TEST_F(ReflectionDeathTest, UsageErrorsNameMethodFieldAndProblem) {
  FullAll m;
  // This is an int32 field, as GetInt32 wants, so the one thing wrong with it is the message it
  // belongs to. The calls below likewise break one rule at a time, which makes the expected
  // problem text unambiguous.
  const FieldDescriptor* other =
      FullImplicit::default_instance().GetDescriptor()->FindFieldByName("i32");
  EXPECT_DEATH(reflection_->GetInt32(m, other),
               UsageError("GetInt32", "kestrium_full_test.FullImplicit.i32",
                          "Field does not match message type."));
  EXPECT_DEATH(reflection_->GetInt32(m, F("r_i32")),
               UsageError("GetInt32", "kestrium_full_test.FullAll.r_i32",
                          "Field is repeated; the method requires a singular "
                          "field."));
  EXPECT_DEATH(reflection_->AddInt32(&m, F("id"), 1),
               UsageError("AddInt32", "kestrium_full_test.FullAll.id",
                          "Field is singular; the method requires a repeated "
                          "field."));
  EXPECT_DEATH(reflection_->SetInt64(&m, F("id"), 1),
               UsageError("SetInt64", "kestrium_full_test.FullAll.id",
                          "Field is not the right type for this message:\n"
                          "    Expected  : int64\n"
                          "    Field type: int32"));
  // Nothing has been added to this extension, so even index 0 is out of bounds, and the report
  // says that the field is empty.
  EXPECT_DEATH(reflection_->GetRepeatedInt32(m, F("ext_r_i32"), 0),
               UsageError("GetRepeatedInt32", "kestrium_full_test.ext_r_i32",
                          "Index out-of-bounds (field is empty)."));
  const EnumValueDescriptor* open_value =
      FullImplicit::default_instance()
          .GetDescriptor()
          ->FindFieldByName("kind")
          ->enum_type()
          ->value(0);
  // The value is rejected for belonging to another enum type, which is why the report names the
  // two enums and not a number.
  EXPECT_DEATH(reflection_->SetEnum(&m, F("color"), open_value),
               UsageError("SetEnum", "kestrium_full_test.FullAll.color",
                          "Enum value did not match field type:\n"
                          "    Expected  : kestrium_full_test.FullColor\n"
                          "    Actual    : kestrium_full_test.OpenKind"));
}

// The mismatched message is passed once in each position, and the report must name the right one.
// The patterns cover just the start of the text, which is enough because a death-test pattern may
// match any part of the output.
TEST_F(ReflectionDeathTest, SwapChecksBothArguments) {
  FullAll a;
  FullImplicit other;
  EXPECT_DEATH(reflection_->Swap(&a, &other),
               Literal("Second argument to Swap() (of type "
                       "\"kestrium_full_test.FullImplicit\")"));
  EXPECT_DEATH(reflection_->Swap(&other, &a),
               Literal("First argument to Swap() (of type "
                       "\"kestrium_full_test.FullImplicit\")"));
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane

#include "orvane/kestrium/port_undef.inc"
