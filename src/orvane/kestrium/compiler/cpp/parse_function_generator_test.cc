// The printed parse table of generated classes, checked against the run-time
// table that the reflection of a dynamic message lays out for the same type
// from the same has-bits: both come from one description, so they may differ
// only where the options of generated code differ (direct subtables, the
// fallback, the map information).

#include "orvane/kestrium/compiler/cpp/parse_function_generator.h"

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/generated_message_tctable_impl.h"
#include "orvane/kestrium/io/printer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/message.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cpp {
namespace {

using internal::TcParseTableBase;
using ::testing::HasSubstr;
namespace fl = internal::field_layout;

// ============================================================================
// Names as a message generator would pass them.

std::string Qualified(absl::string_view full_name) {
  // Dots become scope separators behind a leading "::", so "t.Nested.G" gives "::t::Nested::G".
  // `ExpectTwinOfRuntimeTable` builds its expected texts with the same helper, so both sides of a
  // comparison must keep going through it.
  return absl::StrCat("::", absl::StrReplaceAll(full_name, {{".", "::"}}));
}

// Every type is printed under the class name "T", whatever its real name, because the patterns in
// `Parse` and the expected texts below spell out `KESTRIUM_FIELD_OFFSET(T, ...)`. Changing the
// name here means changing it there too. The optional callbacks stay unset;
// `ExpectTwinOfRuntimeTable` adds `is_micro_string` itself.
ParseTableNames TestNames() {
  ParseTableNames names;
  names.class_name = "T";
  names.field_member = [](const FieldDescriptor* f) {
    // A oneof member gets the oneof's name in its path: `oc` in `kind` becomes "_impl_.kind_.oc_",
    // while a plain field `a` is "_impl_.a_". The paths must differ between the fields of a
    // message, since they serve as keys when fast slots are matched to field entries.
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      return absl::StrCat("_impl_.", o->name(), "_.", f->name(), "_");
    }
    return absl::StrCat("_impl_.", f->name(), "_");
  };
  names.class_data = "&T_class_data_";
  names.qualified_class_name = [](const Descriptor* d) {
    return Qualified(d->full_name());
  };
  names.default_instance_address = [](const Descriptor* d) {
    return absl::StrCat("&_", d->name(), "_default_instance_");
  };
  names.enum_data = [](const EnumDescriptor* e) {
    return absl::StrCat(Qualified(e->full_name()), "_internal_data_");
  };
  return names;
}

std::string Print(const ParseFunctionGenerator& gen, bool definition) {
  std::string text;
  {
    // The inner block destroys the printer and then the stream before `text` is returned, so
    // nothing is still writing to the string or holding on to its buffer when the caller gets it.
    io::StringOutputStream stream(&text);
    io::Printer printer(&stream);
    if (definition) {
      gen.GenerateDefinition(&printer);
    } else {
      gen.GenerateDeclaration(&printer);
    }
  }
  return text;
}

// ============================================================================
// The printed table, read back from its text.

struct PrintedFast {
  std::string func;  // "FastV32S1", "MiniParse", "FastEndG1"
  // For a slot that belongs to no field, `aux` holds the information word instead of an aux index
  // and `hasbit` stays 0. An empty slot ("MiniParse") leaves all three at 0.
  uint32_t tag = 0, hasbit = 0, aux = 0;
  // Empty for slots without a field; the comparison uses this to tell field slots from the others.
  std::string member;
};
struct PrintedEntry {
  // `has` and `card` are kept as printed source text, not as values, because the offsets in them
  // are macros that have no number until a real class is compiled.
  std::string member, has, card;
  uint32_t aux = 0;
};
struct PrintedTable {
  std::vector<std::string> header;
  std::vector<PrintedFast> fast;
  std::vector<uint32_t> lookup;
  std::vector<PrintedEntry> entries;
  // One element per printed line, so the position in this vector is the aux index that fast slots
  // and field entries refer to. That holds only while each aux entry is printed on a single line.
  std::vector<std::string> aux;
  // All name literals joined: the length bytes first, then the names, without the NUL that ends a
  // C++ literal.
  std::string names;
};

// The lines of `text` between the marker comment `section` and the next
// marker, without indentation and comments.
std::vector<std::string> Section(const std::string& text,
                                 absl::string_view section) {
  std::vector<std::string> out;
  bool in = false;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    line = absl::StripAsciiWhitespace(line);
    if (absl::StartsWith(line, "// ")) {
      const absl::string_view marker = line.substr(3);
      // Only these five texts open or close a section. Any other whole-line comment is dropped
      // without changing the state, so comments inside a section do not cut it short. A new
      // section in the printed table has to be added here, or its lines would be counted with the
      // section before it.
      if (marker == "fast entries" || marker == "field lookup" ||
          marker == "field entries" || marker == "aux entries" ||
          marker == "field names") {
        in = marker == section;
      }
      continue;
    }
    // Lines that are nothing but these brackets are layout and carry no data. A lone "{}," is
    // kept, and the reader of the name data has to deal with it.
    if (in && line != "{{" && line != "}}," && line != "{" && line != "},") {
      out.emplace_back(line);
    }
  }
  return out;
}

// Undoes the generator's string literals: plain characters and three-digit
// octal escapes.
std::string Unescape(absl::string_view literal) {
  std::string out;
  // The bounds leave out the first and last character, which are the quotes. A line of two
  // characters or fewer therefore gives an empty string.
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] == '\\') {
      // The three digits are read as base 8: "\101" is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
      // Exactly three digits must follow the backslash, as shorter escapes would swallow the
      // characters behind them.
      out.push_back(static_cast<char>((literal[i + 1] - '0') * 64 +
                                      (literal[i + 2] - '0') * 8 +
                                      (literal[i + 3] - '0')));
      // Skips the digits; together with the loop's own increment this passes the four characters
      // of the escape.
      i += 3;
    } else {
      out.push_back(literal[i]);
    }
  }
  return out;
}

// Each section is read line by line with patterns that must match the whole line, so a change in
// the printed layout shows up as a test failure here. Failures are recorded without stopping, and
// the caller still gets a table, possibly with default values in the bad places.
PrintedTable Parse(const std::string& text) {
  PrintedTable t;
  const std::vector<std::string> fast = Section(text, "fast entries");
  static const std::regex kEmpty(R"(^\{::_ksi::TcParser::MiniParse, \{\}\},$)");
  // A field's fast entry takes two printed lines: this pattern reads function, tag, has-bit and
  // aux index from the first, and `kOffset` reads the member path from the second.
  static const std::regex kField(
      R"(^::_ksi::FastEntryOrMiniParse\(::_ksi::TcParser::(\w+), (\d+), (\d+), (\d+),$)");
  static const std::regex kOffset(R"(^KESTRIUM_FIELD_OFFSET\(T, (\S+)\)\),$)");
  static const std::regex kNonField(
      R"(^\{::_ksi::TcParser::(\w+), ::_ksi::TcFieldData::NonField\((\d+), (\d+)\)\},$)");
  std::smatch m;
  for (size_t i = 0; i < fast.size(); ++i) {
    PrintedFast f;
    if (std::regex_match(fast[i], kEmpty)) {
      f.func = "MiniParse";
    } else if (std::regex_match(fast[i], m, kField)) {
      f.func = m[1];
      f.tag = std::stoul(m[2]);
      f.hasbit = std::stoul(m[3]);
      f.aux = std::stoul(m[4]);
      std::smatch o;
      // The second line of the entry has to be there and carry the offset. If it does not match,
      // the capture is empty and the slot ends up without a member.
      EXPECT_TRUE(i + 1 < fast.size() &&
                  std::regex_match(fast[i + 1], o, kOffset))
          << fast[i];
      if (i + 1 < fast.size()) f.member = o[1];
      // Consumes the offset line, which would otherwise be taken for an entry of its own.
      ++i;
    } else if (std::regex_match(fast[i], m, kNonField)) {
      f.func = m[1];
      f.tag = std::stoul(m[2]);
      f.aux = std::stoul(m[3]);  // the information word
    } else {
      ADD_FAILURE() << "fast entry: " << fast[i];
    }
    // Pushed even after an unreadable line, so that one bad entry does not shift the later slots
    // of the table.
    t.fast.push_back(f);
  }
  for (const std::string& line : Section(text, "field lookup")) {
    // Cuts off a trailing comment. Without one, `find` returns `npos` and the whole line is kept.
    const absl::string_view values =
        absl::string_view(line).substr(0, line.find("//"));
    for (absl::string_view word : absl::StrSplit(values, ',')) {
      word = absl::StripAsciiWhitespace(word);
      // The comma at the end of a line leaves an empty piece after splitting, which must not reach
      // `std::stoul`, since that throws on text without a number.
      if (!word.empty()) t.lookup.push_back(std::stoul(std::string(word)));
    }
  }
  const std::vector<std::string> entries = Section(text, "field entries");
  // The has-bit expression contains commas itself, so the greedy middle group runs up to the last
  // number on the line. From "{KESTRIUM_FIELD_OFFSET(T, _impl_.a_), 8 * KESTRIUM_FIELD_OFFSET(T,
  // _impl_._has_bits_) + 40, 0," it takes everything from "8 *" to "+ 40", leaving 0 as the aux
  // index.
  static const std::regex kEntry(
      R"(^\{KESTRIUM_FIELD_OFFSET\(T, (\S+)\), (.+), (\d+),$)");
  static const std::regex kCard(R"(^\((.*)\)\},$)");
  // Field entries also take two lines each: offset, has-bit and aux index, then the type card in
  // parentheses.
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    PrintedEntry e;
    std::smatch c;
    EXPECT_TRUE(std::regex_match(entries[i], m, kEntry)) << entries[i];
    EXPECT_TRUE(std::regex_match(entries[i + 1], c, kCard)) << entries[i + 1];
    e.member = m[1];
    e.has = m[2];
    e.aux = std::stoul(m[3]);
    e.card = c[1];
    t.entries.push_back(e);
  }
  for (const std::string& line : Section(text, "aux entries")) {
    t.aux.push_back(std::string(absl::StripSuffix(line, ",")));
  }
  for (const std::string& line : Section(text, "field names")) {
    // Stands for a table without names. `Unescape` would strip the outer two characters and add a
    // stray "}" to the name data.
    if (line == "{},") continue;
    t.names += Unescape(line);
  }
  return t;
}

// ============================================================================
// The run-time side.

// The name of the parse function at `address`.
std::string FunctionName(internal::TailCallParseFunc address) {
  // The mini parser is answered before the search, which starts at 1 and so never asks for the
  // function numbered 0.
  if (address == &internal::TcParser::MiniParse) return "MiniParse";
  for (int i = 1; i < internal::kTcParseFunctionCount; ++i) {
    const auto func = static_cast<internal::TcParseFunction>(i);
    if (internal::TcParseFunctionAddress(func) == address) {
      return std::string(internal::TcParseFunctionName(func));
    }
  }
  // No printed function name can be "?", because the patterns in `Parse` accept word characters
  // only. An unknown address thus fails the comparison instead of slipping through.
  return "?";
}

// Generated tables point message fields at the submessage's table; run-time
// tables at its default instance.
std::string DirectTableName(std::string name) {
  for (const char* family : {"FastMd", "FastGd"}) {
    // Index 5 is the character after "FastM" or "FastG": "FastMdS1" becomes "FastMtS1". Names of
    // other families are returned unchanged.
    if (absl::StartsWith(name, family)) name[5] = 't';
  }
  return name;
}

std::vector<const FieldDescriptor*> ByNumber(const Descriptor* d) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  // Field entries are stored by ascending number, while `field(i)` follows the declaration. After
  // sorting, position i here belongs to field entry i. Numbers are unique within a message, so no
  // tie can arise.
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) {
    return a->number() < b->number();
  });
  return fields;
}

// ============================================================================
// Fixture

class ParseFunctionGeneratorTest : public ::testing::Test {
 protected:
  ParseFunctionGeneratorTest() { test::BuildRuntimeSchemas(&pool_); }

  const FileDescriptor* Build(absl::string_view name, absl::string_view text) {
    const FileDescriptor* file =
        pool_.BuildFile(test::ParseSchema(name, text));
    // `ASSERT_NE` would not compile in a function that returns a value, so a schema that fails to
    // build is only recorded and the null pointer is returned.
    EXPECT_NE(file, nullptr) << text;
    return file;
  }

  // Prints the table of `d` with the has-bits and string storage of its
  // run-time table and checks the two against each other.
  void ExpectTwinOfRuntimeTable(const Descriptor* d);

  DescriptorPool pool_;
  // Declared after `pool_` because it is given the pool's address: members are destroyed in
  // reverse order, so the factory goes first and never outlives the pool. Prototypes obtained from
  // it are valid only during the test that owns this fixture.
  DynamicMessageFactory factory_{&pool_};
};

void ParseFunctionGeneratorTest::ExpectTwinOfRuntimeTable(
    const Descriptor* d) {
  SCOPED_TRACE(d->full_name());
  const Message* prototype = factory_.GetPrototype(d);
  ASSERT_NE(prototype, nullptr);
  const TcParseTableBase* rt = internal::GetTcParseTable(*prototype);
  ASSERT_NE(rt, nullptr);

  // The run-time layout's has-bits and micro strings, as the message
  // generator would pass its own.
  const std::vector<const FieldDescriptor*> fields = ByNumber(d);
  // Indexed by `index()`, as the generator expects, although the loop below walks the fields by
  // number. Fields that the loop does not fill keep -1, meaning no has-bit.
  std::vector<int> has_bits(static_cast<size_t>(d->field_count()), -1);
  absl::flat_hash_set<const FieldDescriptor*> micro;
  for (size_t i = 0; i < fields.size() && i < rt->num_field_entries; ++i) {
    const TcParseTableBase::FieldEntry& e = rt->field_entries_begin()[i];
    // An offset of 0 means the message has no has-bits. Oneof members are left out because their
    // presence is kept in the oneof case array, so their `has_idx` is no has-bit index.
    if (rt->has_bits_offset != 0 && fields[i]->real_containing_oneof() ==
                                        nullptr && e.has_idx >= 0) {
      has_bits[static_cast<size_t>(fields[i]->index())] =
          e.has_idx - 8 * rt->has_bits_offset;
    }
    if ((e.type_card & fl::kFkMask) == fl::kFkString &&
        (e.type_card & fl::kRepMask) == fl::kRepMString) {
      micro.insert(fields[i]);
    }
  }
  ParseTableNames names = TestNames();
  // The set is captured by value, so the callback and the copy of it inside the generator do not
  // depend on the local variable.
  names.is_micro_string = [micro](const FieldDescriptor* f) {
    return micro.contains(f);
  };
  const ParseFunctionGenerator gen(d, /*lite=*/false, has_bits, names);
  std::string error;
  // `GenerateDefinition` may only run after this check succeeded, hence an assertion that leaves
  // the function.
  ASSERT_TRUE(gen.Validate(&error)) << error;
  const std::string text = Print(gen, /*definition=*/true);
  SCOPED_TRACE(text);
  const PrintedTable t = Parse(text);
  const auto& info = gen.table_info();

  // Declaration and header.
  EXPECT_THAT(Print(gen, false),
              HasSubstr(absl::StrCat("TcParseTable<", gen.TableArgs(), ">")));
  EXPECT_THAT(text, HasSubstr(absl::StrCat(
                        "    ", rt->max_field_number, ", ",
                        static_cast<int>(rt->fast_idx_mask),
                        ",  // max field number, fast index mask\n")));
  EXPECT_THAT(text, HasSubstr(absl::StrCat(rt->skipmap32, "u,  // skip map")));
  EXPECT_THAT(text, HasSubstr(absl::StrCat(rt->num_field_entries,
                                           ",  // field entries")));
  EXPECT_EQ(t.aux.size(), info.aux_entries.size());
  // Byte offsets of the dynamic message say nothing about a generated class, so only the presence
  // of the has-bits, and below of the extension set, is compared.
  EXPECT_THAT(text, HasSubstr(rt->has_bits_offset != 0
                                  ? "KESTRIUM_FIELD_OFFSET(T, _impl_._has_bits_),"
                                  : "0,  // has-bits offset"));
  EXPECT_THAT(text, HasSubstr(rt->extension_offset != 0
                                  ? "KESTRIUM_FIELD_OFFSET(T, _impl_._extensions_),"
                                  : "0,  // extension offset"));

  // Fast entries: the same function (up to direct subtables), tag and
  // has-bit; aux indices point at the same field's aux entry.
  const size_t fast_count = (rt->fast_idx_mask >> 3) + 1u;
  ASSERT_EQ(t.fast.size(), fast_count);
  std::map<std::string, const PrintedEntry*> printed_by_member;
  // The map points into `t.entries`, which must not grow or move while the pointers are in use.
  for (const PrintedEntry& e : t.entries) printed_by_member[e.member] = &e;
  for (size_t i = 0; i < fast_count; ++i) {
    SCOPED_TRACE(absl::StrCat("fast slot ", i));
    const auto* slot = rt->fast_entry(i);
    std::string rt_name = FunctionName(slot->target());
    // Message sets: run-time tables parse them through reflection.
    if (rt_name == "ReflectionParseLoop") {
      rt_name = "MessageSetWireFormatParseLoop";
    }
    // Only field slots are translated to the direct-table names. Slots without a field must carry
    // the run-time name as it is.
    EXPECT_EQ(t.fast[i].func, t.fast[i].member.empty()
                                  ? rt_name
                                  : DirectTableName(rt_name));
    // An empty slot has no tag or data worth comparing.
    if (rt_name == "MiniParse") continue;
    EXPECT_EQ(t.fast[i].tag, slot->bits.coded_tag());
    if (t.fast[i].member.empty()) {  // a non-field slot
      // The information word sits above the low 16 bits of the slot's data.
      EXPECT_EQ(t.fast[i].aux, slot->bits.data >> 16);
      continue;
    }
    EXPECT_EQ(t.fast[i].hasbit, slot->bits.hasbit_idx());
    // For these two families the number is compared with the run-time slot itself and not treated
    // as an index into the aux entries. For all other fields it must equal the aux index in the
    // printed field entry of the same member.
    const bool small_enum = absl::StartsWith(t.fast[i].func, "FastEr0") ||
                            absl::StartsWith(t.fast[i].func, "FastEr1");
    if (small_enum) {
      EXPECT_EQ(t.fast[i].aux, slot->bits.aux_idx());
    } else {
      ASSERT_TRUE(printed_by_member.count(t.fast[i].member));
      EXPECT_EQ(t.fast[i].aux, printed_by_member[t.fast[i].member]->aux);
    }
  }

  // The lookup, word for word.
  ASSERT_EQ(t.lookup.size(), info.lookup.size16());
  for (size_t i = 0; i < t.lookup.size(); ++i) {
    EXPECT_EQ(t.lookup[i], rt->field_lookup_begin()[i]) << "lookup word " << i;
  }

  // Field entries: the same field, has-bit and card; aux entries of the same
  // kind and value.
  ASSERT_EQ(t.entries.size(), rt->num_field_entries);
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const FieldDescriptor* f = fields[i];
    SCOPED_TRACE(f->full_name());
    const PrintedEntry& e = t.entries[i];
    const TcParseTableBase::FieldEntry& r = rt->field_entries_begin()[i];
    EXPECT_EQ(e.member, names.field_member(f));
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      EXPECT_EQ(e.has, absl::StrCat("KESTRIUM_FIELD_OFFSET(T, _impl_._oneof_case_[",
                                    o->index(), "])"));
    } else if (rt->has_bits_offset == 0) {
      EXPECT_EQ(e.has, "0");
    } else if (r.has_idx < 0) {
      EXPECT_EQ(e.has, "-1");
    } else {
      EXPECT_EQ(e.has,
                absl::StrCat("8 * KESTRIUM_FIELD_OFFSET(T, _impl_._has_bits_) + ",
                             r.has_idx - 8 * rt->has_bits_offset));
    }
    uint16_t card = r.type_card;
    // Message fields are the one expected difference in the card: the run-time table marks the aux
    // entry as a default instance, the printed one as a table. The transform bits are cleared
    // before the new ones are set, so that no old bit survives.
    if ((card & fl::kFkMask) == fl::kFkMessage &&
        (card & fl::kTvMask) == fl::kTvDefault) {
      card = static_cast<uint16_t>((card & ~fl::kTvMask) | fl::kTvTable);
    }
    EXPECT_EQ(e.card, internal::TypeCardToString(card));

    // With no aux entries the only index accepted is 0, since the bound becomes 0 + 1; with two
    // entries it is 0 or 1. The assertion also protects the access to `t.aux` that follows.
    ASSERT_LT(e.aux, t.aux.size() + (t.aux.empty() ? 1 : 0));
    const std::string printed_aux = t.aux.empty() ? "" : t.aux[e.aux];
    // Looked up with the run-time entry's own index, and read only in the cases below whose card
    // calls for an aux entry.
    const internal::FieldAux* ra = rt->field_aux(r.aux_idx);
    switch (card & fl::kFkMask) {
      case fl::kFkMessage:
        EXPECT_EQ(printed_aux,
                  absl::StrCat("{::_ksi::TcParser::GetTable<",
                               Qualified(f->message_type()->full_name()),
                               ">()}"));
        // The two sides hold different things for the same type: the printed entry names a table,
        // the run-time one points to the prototype, which the factory returns again for the same
        // descriptor.
        EXPECT_EQ(ra->message_default(),
                  factory_.GetPrototype(f->message_type()));
        break;
      case fl::kFkMap: {
        const FieldDescriptor* key = f->message_type()->map_key();
        const FieldDescriptor* value = f->message_type()->map_value();
        // Key and value types are printed as numbers. The 0 in fourth place marks a full class,
        // matching the `lite` argument given to the generator above.
        EXPECT_THAT(printed_aux,
                    HasSubstr(absl::StrCat("{::_ksi::MapAuxInfo{", key->type(),
                                           ", ", value->type(), ", 1, 0, ")));
        if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
          // A message value needs a table too, and it is expected directly behind the map
          // information. The two entries have to stay adjacent.
          EXPECT_EQ(t.aux[e.aux + 1],
                    absl::StrCat("{::_ksi::TcParser::GetTable<",
                                 Qualified(value->message_type()->full_name()),
                                 ">()}"));
        }
        break;
      }
      case fl::kFkVarint:
      case fl::kFkPackedVarint:
        if ((card & fl::kTvMask) == fl::kTvRange) {
          EXPECT_EQ(printed_aux, absl::StrCat("{", ra->enum_range.first, ", ",
                                              ra->enum_range.last, "}"));
        } else if ((card & fl::kTvMask) == fl::kTvEnum) {
          EXPECT_EQ(printed_aux,
                    absl::StrCat("{::_ksi::FieldAuxEnumData{}, ",
                                 names.enum_data(f->enum_type()), "}"));
          // The printed side names an array and the run-time side holds a pointer, so only its
          // presence can be checked.
          EXPECT_NE(ra->enum_data, nullptr);
        }
        break;
      default:
        break;
    }
  }

  // Name data, byte for byte.
  const std::string rt_names(rt->name_data(), info.field_name_data.size());
  EXPECT_EQ(t.names, rt_names);
}

// ============================================================================
// Tests

TEST_F(ParseFunctionGeneratorTest, PrintedTablesAreTwinsOfRuntimeTables) {
  // The schemas aim at the branches of the table layout: `Small` and `OneBased` have gapless
  // values while `Wide` and `Holes` do not, `Scalars` passes number 16, where tags grow to two
  // bytes (16 << 3 = 128), and `Numbers` spreads its fields so that the lookup beyond the 32-bit
  // skip map is used.
  Build("twin2.kest", R"kest(
    syntax = "kest2";
    package t;
    enum Small { S0 = 0; S1 = 1; S2 = 2; }
    enum OneBased { O1 = 1; O2 = 2; O3 = 3; }
    enum Wide { WN = -2147483648; W0 = 0; W1 = 1; }
    enum Holes { H0 = 0; H2 = 2; H100 = 100; }
    message Empty {}
    message Scalars {
      optional int32 a = 1; optional int64 b = 2; optional uint32 c = 3;
      optional uint64 d = 4; optional sint32 e = 5; optional sint64 f = 6;
      optional fixed32 g = 7; optional fixed64 h = 8; optional sfixed32 i = 9;
      optional sfixed64 j = 10; optional float k = 11; optional double l = 12;
      optional bool m = 13; optional string n = 14; optional bytes o = 15;
      optional int32 p = 16; required int32 q = 17;
    }
    message Repeated {
      repeated int32 a = 1; repeated int32 b = 2 [packed = true];
      repeated string c = 3; repeated Scalars d = 4; repeated Small e = 5;
      repeated Holes f = 6 [packed = true]; repeated double g = 7 [packed = true];
      repeated bytes h = 20;
    }
    message Enums {
      optional Small a = 1; optional OneBased b = 2; optional Wide c = 3;
      optional Holes d = 4;
    }
    message Nested {
      optional Nested self = 1; optional Scalars s = 2;
      optional group G = 3 { optional int32 x = 4; }
      repeated group R = 5 { optional string y = 6; }
      oneof kind { int32 oa = 7; string ob = 8; Scalars oc = 9; }
      map<string, Scalars> ms = 10; map<int32, Small> me = 11;
      map<int64, string> mi = 12;
    }
    message Numbers {
      optional int32 a = 1; optional int32 b = 33; optional int32 c = 100;
      optional int32 d = 150; optional int32 e = 300; optional int32 f = 5000;
    }
    message Ext { optional int32 a = 1; extensions 100 to 199; optional int32 b = 200; }
    message Set { option message_set_wire_format = true; extensions 4 to max; }
  )kest");
  Build("twin3.kest", R"kest(
    syntax = "kest3";
    package t3;
    message Text {
      string a = 1; bytes b = 2; repeated string c = 3; int32 d = 4;
      optional string e = 5; map<string, string> m = 6;
      oneof o { string os = 7; int64 oi = 8; }
    }
  )kest");
  for (const char* name :
       {"t.Empty", "t.Scalars", "t.Repeated", "t.Enums", "t.Nested",
        "t.Nested.G", "t.Nested.R", "t.Nested.MsEntry", "t.Numbers", "t.Ext",
        "t.Set", "t3.Text"}) {
    const Descriptor* d = pool_.FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    // A fatal failure in the helper leaves only the helper, so the remaining types are still
    // checked.
    ExpectTwinOfRuntimeTable(d);
  }
}

// Generated tables of full and lite classes differ in their fallback and in
// the kind of map field the parser finds.
TEST_F(ParseFunctionGeneratorTest, LiteAndFullDifferInFallbackAndMapKind) {
  const FileDescriptor* file = Build("lite.kest", R"kest(
    syntax = "kest3";
    package lt;
    message M { map<string, int32> m = 1; }
  )kest");
  const Descriptor* d = file->message_type(0);
  for (bool lite : {false, true}) {
    const ParseFunctionGenerator gen(d, lite, {1}, TestNames());
    const std::string text = Print(gen, true);
    EXPECT_THAT(text, HasSubstr(lite ? "::_ksi::TcParser::GenericFallbackLite,"
                                     : "::_ksi::TcParser::GenericFallback,"));
    // 9 and 5 are the field types string and int32 of the map's key and value. The fourth number
    // is the only one that follows `lite`.
    EXPECT_THAT(text, HasSubstr(absl::StrCat("{::_ksi::MapAuxInfo{9, 5, 1, ",
                                             lite ? 1 : 0, ", 1, 0, 0, 0, 0}}")));
  }
}

// The name data follows the aux entries directly, so a table with names but
// no aux entries points its aux offset at the names.
TEST_F(ParseFunctionGeneratorTest, NamesWithoutAuxEntriesSetTheAuxOffset) {
  const FileDescriptor* file = Build("names.kest", R"kest(
    syntax = "kest3";
    package nm;
    message M { string a = 1; }
  )kest");
  const ParseFunctionGenerator gen(file->message_type(0), false, {0},
                                   TestNames());
  // 8 length bytes, "nm.M", "a" and the literal's NUL.
  EXPECT_EQ(gen.TableArgs(),
            absl::StrCat(gen.table_info().table_size_log2, ", 1, 0, 14, 2"));
  const std::string text = Print(gen, true);
  EXPECT_THAT(text, HasSubstr("offsetof(decltype(_table_), field_names),"));
  // The first length, 4, is that of the message name "nm.M", the second, 1, that of the field "a";
  // six zero bytes bring the lengths to eight.
  EXPECT_THAT(text, HasSubstr("\"\\004\\001\\000\\000\\000\\000\\000\\000\"\n"
                              "    \"nm.M\"\n    \"a\"\n"));
}

// A fast entry keeps the offset in 16 bits: a field further out gets the
// mini parser (found through its field entry), decided at compile time.
TEST(FastEntryOrMiniParseTest, OffsetsBeyond16BitsGetTheMiniParser) {
  using internal::FastEntryOrMiniParse;
  using internal::TcParser;
  // 0xFFFF is the last offset that fits. Cut to 16 bits, 0x10000 would turn into 0 and point the
  // slot at the start of the object.
  constexpr auto kFits =
      FastEntryOrMiniParse(&TcParser::FastV32S1, 8, 3, 0, 0xFFFF);
  constexpr auto kBeyond =
      FastEntryOrMiniParse(&TcParser::FastV32S1, 8, 3, 0, 0x10000);
  static_assert(kFits.bits.offset() == 0xFFFF, "kept");
  static_assert(kBeyond.bits.data == 0, "no data for the mini parser");
  EXPECT_EQ(kFits.target(), &TcParser::FastV32S1);
  EXPECT_EQ(kFits.bits.hasbit_idx(), 3);
  EXPECT_EQ(kBeyond.target(), &TcParser::MiniParse);
}

// A type whose lookup needs more groups than a 16-bit count holds cannot be
// printed: a generator error naming it, not a truncated table.
TEST_F(ParseFunctionGeneratorTest, TablesBeyond16BitCountsAreErrors) {
  std::string text = "syntax = \"kest3\"; package big; message Wide {";
  // One block of fields 96 apart: its group count passes 65535.
  for (int i = 0; i < 11000; ++i) {
    absl::StrAppend(&text, " int32 f", i, " = ", 33 + 96 * i, ";");
  }
  text += " }";
  const FileDescriptor* file = Build("big.kest", text);
  ASSERT_NE(file, nullptr);
  const ParseFunctionGenerator gen(file->message_type(0), false, {},
                                   TestNames());
  std::string error;
  EXPECT_FALSE(gen.Validate(&error));
  EXPECT_THAT(error, HasSubstr("Message big.Wide has 11000 field entries"));
}

// The first layout pass: fields with a has-bit in number order compete for
// slots; ineligible fields never get one.
TEST_F(ParseFunctionGeneratorTest, FieldsWithFastSlotsInTheFirstPass) {
  const FileDescriptor* file = Build("pass.kest", R"kest(
    syntax = "kest2";
    package ps;
    message M {
      optional int32 a = 1; optional int32 b = 17; repeated int32 c = 2;
      map<int32, int32> m = 3; oneof o { int32 x = 4; }
      optional int32 far = 3000;
    }
  )kest");
  const Descriptor* d = file->message_type(0);
  const auto fast = FieldsWithFastSlots(d, false, TestNames());
  EXPECT_TRUE(fast.contains(d->FindFieldByName("a")));
  EXPECT_TRUE(fast.contains(d->FindFieldByName("c")));
  // A map field and a oneof member are not eligible. `far` fails on its number: 3000 << 3 = 24000
  // needs three tag bytes, more than the 16-bit tag of a fast slot holds.
  for (const char* name : {"m", "x", "far"}) {
    EXPECT_FALSE(fast.contains(d->FindFieldByName(name))) << name;
  }
}

// With has-bits at 32 and above a field cannot have a fast slot: the final
// table, built from the layout's has-bits, parses it through the mini parser.
TEST_F(ParseFunctionGeneratorTest, HighHasBitsLoseTheFastSlot) {
  const FileDescriptor* file = Build("high.kest", R"kest(
    syntax = "kest2";
    package hb;
    message M { optional int32 a = 1; optional int32 b = 2; }
  )kest");
  const Descriptor* d = file->message_type(0);
  // The vector follows the declaration order: `a` gets has-bit 40 and `b` gets 0.
  const ParseFunctionGenerator gen(d, false, {40, 0}, TestNames());
  const PrintedTable t = Parse(Print(gen, true));
  bool b_fast = false;
  for (const PrintedFast& f : t.fast) {
    EXPECT_NE(f.member, "_impl_.a_");
    b_fast |= f.member == "_impl_.b_";
  }
  EXPECT_TRUE(b_fast);
  ASSERT_EQ(t.entries.size(), 2u);
  // The field entry has no such limit and keeps has-bit 40, so the mini parser can still record
  // the presence of `a`.
  EXPECT_EQ(t.entries[0].has,
            "8 * KESTRIUM_FIELD_OFFSET(T, _impl_._has_bits_) + 40");
}

}  // namespace
}  // namespace cpp
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
