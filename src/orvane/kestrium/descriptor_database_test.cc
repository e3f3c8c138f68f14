/*
 * Exercises the descriptor databases by adding small schema files and then looking them up by file
 * name, symbol and extension number. Expectations about the shared index run twice, once on the
 * simple and once on the encoded database. Other cases cover what differs between the two: who
 * owns a stored message, and how raw bytes are checked and copied. The rest covers the listing
 * helpers, the shadowing between merged databases, and a pool exposed as a database that feeds a
 * second pool. Rejected additions are checked for their log line and for leaving the database
 * usable.
 */
#include "orvane/kestrium/descriptor_database.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::ParseSchema;

// A file with one message per name in `messages` and, optionally, one
// extension of `extendee` numbered `number`.
FileDescriptorKest MakeFile(const std::string& name, const std::string& package,
                            std::vector<std::string> messages,
                            const std::string& extendee = "", int number = 0,
                            const std::string& extension_name = "ext") {
  FileDescriptorKest file;
  file.set_name(name);
  // With an empty `package` the field stays unset, so the file's symbols have no prefix: message
  // Root is indexed as "Root", not ".Root".
  if (!package.empty()) file.set_package(package);
  for (const std::string& message : messages) {
    file.add_message_type()->set_name(message);
  }
  // The extension goes at file level, so its own name is a symbol of the package too: the default
  // gives pkg.ext. Two files of one package in the same database therefore need different
  // `extension_name` values, or they conflict on the symbol before the number matters.
  if (!extendee.empty()) {
    FieldDescriptorKest* ext = file.add_extension();
    ext->set_name(extension_name);
    ext->set_number(number);
    ext->set_extendee(extendee);
  }
  return file;
}

// Runs the same expectations against the simple and the encoded database,
// which share the index.
class IndexTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Add(const FileDescriptorKest& file) {
    if (!GetParam()) return simple_.Add(file);
    // The serialized string is a temporary that dies at the end of this statement. `AddCopy` is
    // needed because `Add` would keep a pointer into it.
    return encoded_.AddCopy(file.SerializeAsString().data(),
                            static_cast<int>(file.ByteSizeLong()));
  }
  DescriptorDatabase* db() {
    // The two classes are siblings, so the conditional needs one branch cast to the base; the
    // other then converts implicitly.
    return GetParam() ? static_cast<DescriptorDatabase*>(&encoded_) : &simple_;
  }

  // Both databases exist in every test, but `Add` and `db` must pick the same one, or lookups
  // would search an empty index.
  SimpleDescriptorDatabase simple_;
  EncodedDescriptorDatabase encoded_;
};

TEST_P(IndexTest, FindsFilesBySymbolAndExtension) {
  // The three extensions differ in where and how they are declared: 12 inside a message and 11 at
  // file level, both with a leading dot on the extendee, and 13 with a relative extendee. Only the
  // first two can be found by number.
  ASSERT_TRUE(Add(ParseSchema("foo.kest", R"(
    syntax = "kest2";
    package pkg;
    message Foo {
      message Bar { optional int32 baz = 1; }
      extensions 10 to 20;
      extend .pkg.Foo { optional int32 nested_ext = 12; }
    }
    enum Color { RED = 0; }
    service Svc {}
    extend .pkg.Foo { optional int32 top_ext = 11; }
    extend Foo { optional int32 relative_ext = 13; })")));
  // Number 10 arrives last and from another file, so the listing further down shows numeric order
  // rather than insertion order.
  ASSERT_TRUE(Add(MakeFile("root.kest", "", {"Root"}, ".pkg.Foo", 10)));

  FileDescriptorKest out;
  ASSERT_TRUE(db()->FindFileByName("foo.kest", &out));
  EXPECT_EQ(out.package(), "pkg");
  EXPECT_FALSE(db()->FindFileByName("nope.kest", &out));

  struct SymbolCase {
    const char* symbol;
    const char* file;  // null: not found
  };
  // A query matches an indexed name that equals it or that is followed in it by a dot. Root.x is
  // found although Root has no such member, because the index answers for anything below a
  // top-level name. pkg.Foo2 shares only characters with pkg.Foo and is not found, and a package
  // alone is no symbol.
  const SymbolCase symbols[] = {
      {"pkg.Foo", "foo.kest"},
      {"pkg.Foo.Bar.baz", "foo.kest"},  // below an indexed symbol
      {"pkg.Color", "foo.kest"},
      {"pkg.RED", nullptr},  // values are not indexed at top level
      {"pkg.Svc", "foo.kest"},
      {"pkg.top_ext", "foo.kest"},
      {"Root", "root.kest"},
      {"Root.x", "root.kest"},
      {"pkg", nullptr},
      {"pkg.Fo", nullptr},
      {"pkg.Foo2", nullptr},
      {"pkg.Foo_", nullptr},
      {"", nullptr},
  };
  for (const SymbolCase& c : symbols) {
    SCOPED_TRACE(c.symbol);
    // Clearing keeps a name left by the previous case from satisfying this one.
    out.Clear();
    EXPECT_EQ(db()->FindFileContainingSymbol(c.symbol, &out), c.file != nullptr);
    if (c.file != nullptr) {
      EXPECT_EQ(out.name(), c.file);
    }
  }

  // Number 12 is declared inside Foo, so this passes only if extensions nested in messages are
  // indexed as well.
  ASSERT_TRUE(db()->FindFileContainingExtension("pkg.Foo", 12, &out));
  EXPECT_EQ(out.name(), "foo.kest");
  ASSERT_TRUE(db()->FindFileContainingExtension("pkg.Foo", 10, &out));
  EXPECT_EQ(out.name(), "root.kest");
  // Only fully qualified extendees are indexed.
  EXPECT_FALSE(db()->FindFileContainingExtension("pkg.Foo", 13, &out));
  // The leading dot is dropped when the extendee is indexed, so a query that carries it matches
  // nothing.
  EXPECT_FALSE(db()->FindFileContainingExtension(".pkg.Foo", 12, &out));

  std::vector<int> numbers;
  EXPECT_TRUE(db()->FindAllExtensionNumbers("pkg.Foo", &numbers));
  EXPECT_THAT(numbers, ElementsAre(10, 11, 12));
  // The find-all methods append, so the vector is emptied before each reuse.
  numbers.clear();
  // "pkg.Fo" is a mere prefix of a known extendee. The lookup must compare whole names, and on
  // failure it adds nothing.
  EXPECT_FALSE(db()->FindAllExtensionNumbers("pkg.Fo", &numbers));
  EXPECT_THAT(numbers, IsEmpty());

  std::vector<std::string> names;
  EXPECT_TRUE(db()->FindAllFileNames(&names));
  EXPECT_THAT(names, ElementsAre("foo.kest", "root.kest"));
  names.clear();
  EXPECT_TRUE(db()->FindAllPackageNames(&names));
  // A file without a package contributes the empty string, which sorts first.
  EXPECT_THAT(names, ElementsAre("", "pkg"));
  names.clear();
  EXPECT_TRUE(db()->FindAllMessageNames(&names));
  // Nested Bar is not listed. The order is that of the full names, with uppercase before
  // lowercase, and not that of the files, where foo.kest comes first.
  EXPECT_THAT(names, ElementsAre("Root", "pkg.Foo"));
}

TEST_P(IndexTest, RejectedAddsLogTheReason) {
  ASSERT_TRUE(Add(MakeFile("base.kest", "pkg", {"Foo"}, ".pkg.Foo", 5)));
  // Here pkg.Deep is only a package. The symbol is pkg.Deep.Bar, which lets a later case try to
  // define pkg.Deep as a message above it.
  ASSERT_TRUE(Add(MakeFile("deep.kest", "pkg.Deep", {"Bar"})));

  struct Case {
    const char* label;
    FileDescriptorKest file;
    const char* message;
  };
  // Each file breaks one rule and is otherwise acceptable, so the expected line names the only
  // possible reason. The duplicate file, for instance, uses a package and a message that nothing
  // else has taken.
  const Case cases[] = {
      {"duplicate file", MakeFile("base.kest", "other", {"X"}),
       "File already exists in database: base.kest"},
      {"bad package", MakeFile("p.kest", "a..b", {"X"}),
       "Invalid package name: a..b"},
      {"bad symbol", MakeFile("s.kest", "pkg", {"Bad-Name"}),
       "Invalid symbol name: pkg.Bad-Name"},
      {"same symbol", MakeFile("same.kest", "pkg", {"Foo"}),
       "Symbol name \"pkg.Foo\" conflicts with the existing symbol "
       "\"pkg.Foo\"."},
      {"below an indexed symbol", MakeFile("below.kest", "pkg.Foo", {"Bar"}),
       "Symbol name \"pkg.Foo.Bar\" conflicts with the existing symbol "
       "\"pkg.Foo\"."},
      {"above an indexed symbol", MakeFile("above.kest", "pkg", {"Deep"}),
       "Symbol name \"pkg.Deep\" conflicts with the existing symbol "
       "\"pkg.Deep.Bar\"."},
      {"extension", MakeFile("ext.kest", "other", {}, ".pkg.Foo", 5, "ext2"),
       "Extension conflicts with extension already in database: extend "
       ".pkg.Foo { ext2 = 5 } from:ext.kest"},
      {"symbol twice in one file", MakeFile("twice.kest", "pkg", {"T", "T"}),
       "Symbol name \"pkg.T\" conflicts with the existing symbol \"pkg.T\"."},
      {"symbol below one of the same file",
       MakeFile("nest.kest", "pkg", {"N", "N.M"}),
       "Symbol name \"pkg.N.M\" conflicts with the existing symbol \"pkg.N\"."},
  };
  // All cases share one database, which works because a rejected file changes nothing. X appears
  // in more than one of them without causing a conflict of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedLogCapture capture;
    EXPECT_FALSE(Add(c.file));
    // Matching the whole list also proves that a rejection logs exactly one line.
    EXPECT_THAT(capture.messages(), ElementsAre(c.message));
  }

  // Names that sort between a symbol and its sub-symbols do not conflict.
  ScopedLogCapture capture;
  // pkg.Foo_ and pkg.Foo0 begin with pkg.Foo, but no dot follows it, so they are not below it. In
  // the same way pkg.Fo is not a parent of pkg.Foo.
  EXPECT_TRUE(Add(MakeFile("near.kest", "pkg", {"Foo_", "Fo", "Foo0"})));
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_P(IndexTest, RejectedFileLeavesNoTrace) {
  ASSERT_TRUE(Add(MakeFile("a.kest", "pkg", {"Taken"}, ".pkg.Taken", 7)));
  // Each file fails only after some of its names would have been indexed.
  FileDescriptorKest late_symbol = MakeFile("b.kest", "pkg", {"First", "Taken"});
  // The extension is called "second" because a.kest already defines pkg.ext. That leaves number 7
  // on pkg.Taken as the only conflict, found after pkg.First has passed.
  FileDescriptorKest late_extension =
      MakeFile("b.kest", "pkg", {"First"}, ".pkg.Taken", 7, "second");
  // This variant moves the extension into message First and gives it the free number 8. Repeating
  // the message then makes the file invalid, so number 8 must not stay behind in the index.
  FileDescriptorKest nested = late_extension;
  nested.mutable_extension()->Clear();
  FieldDescriptorKest* inner = nested.mutable_message_type(0)->add_extension();
  inner->set_name("inner");
  inner->set_number(8);
  inner->set_extendee(".pkg.Taken");
  *nested.add_message_type() = nested.message_type(0);  // pkg.First twice

  // All three files are named b.kest and go into the same database. If one left its name behind,
  // the lookups below would find it.
  for (const FileDescriptorKest* file : {&late_symbol, &late_extension, &nested}) {
    SCOPED_TRACE(file->DebugString());
    ScopedLogCapture capture;
    EXPECT_FALSE(Add(*file));
    // The last file repeats both pkg.First and extension 8, yet only the first problem found is
    // logged.
    EXPECT_EQ(capture.messages().size(), 1u);
    FileDescriptorKest out;
    EXPECT_FALSE(db()->FindFileByName("b.kest", &out));
    EXPECT_FALSE(db()->FindFileContainingSymbol("pkg.First", &out));
    EXPECT_FALSE(db()->FindFileContainingExtension("pkg.Taken", 8, &out));
    // The entry that caused the conflict must still lead to its original file.
    ASSERT_TRUE(db()->FindFileContainingSymbol("pkg.Taken", &out));
    EXPECT_EQ(out.name(), "a.kest");
    std::vector<int> numbers;
    EXPECT_TRUE(db()->FindAllExtensionNumbers("pkg.Taken", &numbers));
    EXPECT_THAT(numbers, ElementsAre(7));
  }
  // The names are free for a file that does not conflict.
  EXPECT_TRUE(
      Add(MakeFile("b.kest", "pkg", {"First"}, ".pkg.Taken", 8, "other")));
}

INSTANTIATE_TEST_SUITE_P(SimpleAndEncoded, IndexTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // `Bool()` supplies false and then true. False selects the simple
                           // database, as in `Add`.
                           return info.param ? "Encoded" : "Simple";
                         });

TEST(SimpleDescriptorDatabaseTest, OwnershipModes) {
  SimpleDescriptorDatabase db;
  FileDescriptorKest unowned = MakeFile("unowned.kest", "u", {"U"});
  EXPECT_TRUE(db.AddUnowned(&unowned));
  EXPECT_TRUE(db.AddAndOwn(new FileDescriptorKest(MakeFile("owned.kest", "o", {"O"}))));
  // Ownership passes even when the file is rejected.
  ScopedLogCapture capture;
  // The name owned.kest is taken, so this is rejected. The caller has no pointer left to delete,
  // which is why the database must free the message even then.
  EXPECT_FALSE(db.AddAndOwn(new FileDescriptorKest(MakeFile("owned.kest", "x", {}))));
  // A rejected unowned file may be freed at once.
  {
    auto rejected = std::make_unique<FileDescriptorKest>(
        MakeFile("rejected.kest", "r", {"R", "U"}));
    // Changing the package turns the symbols into u.R and u.U. The first is new and the second
    // collides with unowned.kest, so the rejection comes after one name has passed.
    rejected->set_package("u");
    EXPECT_FALSE(db.AddUnowned(rejected.get()));
  }
  FileDescriptorKest none;
  // The rejected message has been destroyed by now, so a pointer left in the index would be read
  // after its release here.
  EXPECT_FALSE(db.FindFileByName("rejected.kest", &none));
  EXPECT_FALSE(db.FindFileContainingSymbol("u.R", &none));

  // An unowned file is read at lookup time.
  unowned.set_package("u");
  // The field is added after indexing. It shows up in the result because the database holds a
  // pointer and copies the message only when asked.
  unowned.mutable_message_type(0)->add_field()->set_name("late");
  FileDescriptorKest out;
  ASSERT_TRUE(db.FindFileContainingSymbol("u.U", &out));
  EXPECT_EQ(out.message_type(0).field(0).name(), "late");
  ASSERT_TRUE(db.FindFileByName("owned.kest", &out));
  // Package "o" shows that the rejected duplicate, which had package "x", did not replace the
  // first file.
  EXPECT_EQ(out.package(), "o");
}

TEST(EncodedDescriptorDatabaseTest, InvalidBytesAreNotIndexed) {
  EncodedDescriptorDatabase db;
  const std::string garbage = "\x0a\x7f";  // a length past the end
  {
    ScopedLogCapture capture;
    EXPECT_FALSE(db.Add(garbage.data(), static_cast<int>(garbage.size())));
    // A negative size must be turned down before it is used as a length to copy. It is reported
    // with the same text as bytes that do not parse.
    EXPECT_FALSE(db.AddCopy(garbage.data(), -1));
    EXPECT_THAT(capture.messages(),
                ElementsAre("Invalid file descriptor data passed to "
                            "EncodedDescriptorDatabase::Add().",
                            "Invalid file descriptor data passed to "
                            "EncodedDescriptorDatabase::Add()."));
  }
  std::vector<std::string> names;
  // Listing an empty database succeeds with no names; false is kept for databases that cannot
  // list.
  EXPECT_TRUE(db.FindAllFileNames(&names));
  EXPECT_THAT(names, IsEmpty());
}

TEST(EncodedDescriptorDatabaseTest, AddCopyOutlivesTheCallersBytes) {
  EncodedDescriptorDatabase db;
  {
    std::string bytes = MakeFile("c.kest", "pkg", {"C"}).SerializeAsString();
    ASSERT_TRUE(db.AddCopy(bytes.data(), static_cast<int>(bytes.size())));
    // Overwriting the bytes before they are freed makes a database that had kept the caller's
    // pointer fail reliably, instead of passing on stale memory.
    bytes.assign(bytes.size(), '\0');
  }
  std::string name;
  // The message declares no "inner"; the name resolves through its indexed parent pkg.C.
  ASSERT_TRUE(db.FindNameOfFileContainingSymbol("pkg.C.inner", &name));
  EXPECT_EQ(name, "c.kest");
  EXPECT_FALSE(db.FindNameOfFileContainingSymbol("pkg.D", &name));
  FileDescriptorKest out;
  ASSERT_TRUE(db.FindFileContainingSymbol("pkg.C", &out));
  EXPECT_EQ(out.message_type(0).name(), "C");
}

// A database that lists a file it cannot produce.
class ListingOnlyDatabase : public DescriptorDatabase {
 public:
  bool FindFileByName(absl::string_view, FileDescriptorKest*) override {
    return false;
  }
  bool FindFileContainingSymbol(absl::string_view,
                                FileDescriptorKest*) override {
    return false;
  }
  bool FindFileContainingExtension(absl::string_view, int,
                                   FileDescriptorKest*) override {
    return false;
  }
  bool FindAllFileNames(std::vector<std::string>* output) override {
    // The name is listed while `FindFileByName` fails for it, which is the mismatch the listing
    // helpers must report.
    output->push_back("ghost.kest");
    return true;
  }
};

TEST(DescriptorDatabaseTest, ListingHelpersNeedEveryListedFile) {
  ListingOnlyDatabase db;
  std::vector<std::string> names;
  ScopedLogCapture capture;
  EXPECT_FALSE(db.FindAllPackageNames(&names));
  EXPECT_THAT(capture.messages(),
              ElementsAre("File not found in database (unexpected): ghost.kest"));

  // Without listing support the helpers fail quietly.
  DescriptorPool pool;
  DescriptorPoolDatabase pool_db(pool);
  // The pool database does not override `FindAllFileNames`, so the base class returns false before
  // any file is fetched.
  EXPECT_FALSE(pool_db.FindAllMessageNames(&names));
}

TEST(MergedDescriptorDatabaseTest, EarlierFilesShadowLaterOnes) {
  SimpleDescriptorDatabase a, b;
  // Both sources have an a.kest, with different contents. Number 3 exists in both sources, while
  // number 4 exists only in the second one's a.kest, which is shadowed. That source's b.kest needs
  // "other_ext" because its a.kest already defines pkg.ext.
  ASSERT_TRUE(a.Add(MakeFile("a.kest", "pkg", {"FromA"}, ".pkg.Base", 3)));
  ASSERT_TRUE(b.Add(MakeFile("a.kest", "pkg", {"X"}, ".pkg.Base", 4)));
  ASSERT_TRUE(b.Add(MakeFile("b.kest", "pkg", {"OnlyB"}, ".pkg.Base", 3,
                             "other_ext")));
  MergedDescriptorDatabase merged(&a, &b);

  FileDescriptorKest out;
  ASSERT_TRUE(merged.FindFileByName("a.kest", &out));
  EXPECT_EQ(out.message_type(0).name(), "FromA");
  EXPECT_TRUE(merged.FindFileContainingSymbol("pkg.FromA", &out));
  // b's a.kest is hidden behind a's a.kest.
  EXPECT_FALSE(merged.FindFileContainingSymbol("pkg.X", &out));
  EXPECT_FALSE(merged.FindFileContainingExtension("pkg.Base", 4, &out));
  ASSERT_TRUE(merged.FindFileContainingSymbol("pkg.OnlyB", &out));
  EXPECT_EQ(out.name(), "b.kest");
  // Both sources can answer for number 3, and the first one wins.
  ASSERT_TRUE(merged.FindFileContainingExtension("pkg.Base", 3, &out));
  EXPECT_EQ(out.name(), "a.kest");

  std::vector<int> numbers;
  EXPECT_TRUE(merged.FindAllExtensionNumbers("pkg.Base", &numbers));
  // Number 4 is listed although looking it up fails above: the union does not leave out shadowed
  // files. Number 3 is known to both sources but appears once.
  EXPECT_THAT(numbers, ElementsAre(3, 4));
  std::vector<std::string> names;
  EXPECT_TRUE(merged.FindAllFileNames(&names));
  EXPECT_THAT(names, ElementsAre("a.kest", "b.kest"));

  DescriptorPool pool;
  DescriptorPoolDatabase cannot_list(pool);
  MergedDescriptorDatabase with_unlisting(
      std::vector<DescriptorDatabase*>{&a, &cannot_list});
  names.clear();
  // One source that cannot list makes the whole listing fail, even though the other could supply
  // its names.
  EXPECT_FALSE(with_unlisting.FindAllFileNames(&names));
}

TEST(DescriptorPoolDatabaseTest, ServesThePoolsFiles) {
  DescriptorPool pool;
  FileDescriptorKest proto = ParseSchema("served.kest", R"(
    syntax = "kest2";
    package served;
    message M { extensions 1 to 10; }
    extend M { optional int32 e = 7; })");
  // Without recorded locations, the checks on source information below would prove nothing.
  ASSERT_GT(proto.source_code_info().location_size(), 0);
  ASSERT_NE(pool.BuildFile(proto), nullptr);

  DescriptorPoolDatabase plain(pool);
  FileDescriptorKest out;
  ASSERT_TRUE(plain.FindFileByName("served.kest", &out));
  EXPECT_EQ(out.message_type(0).name(), "M");
  EXPECT_FALSE(out.has_source_code_info());
  ASSERT_TRUE(plain.FindFileContainingSymbol("served.M", &out));
  EXPECT_EQ(out.name(), "served.kest");
  ASSERT_TRUE(plain.FindFileContainingExtension("served.M", 7, &out));
  // Number 8 lies within the declared extension range, but no extension uses it, and a range alone
  // is not an answer.
  EXPECT_FALSE(plain.FindFileContainingExtension("served.M", 8, &out));
  EXPECT_FALSE(plain.FindFileByName("other.kest", &out));
  std::vector<int> numbers;
  EXPECT_TRUE(plain.FindAllExtensionNumbers("served.M", &numbers));
  EXPECT_THAT(numbers, ElementsAre(7));

  DescriptorPoolDatabaseOptions options;
  options.preserve_source_code_info = true;
  DescriptorPoolDatabase with_info(pool, options);
  ASSERT_TRUE(with_info.FindFileByName("served.kest", &out));
  EXPECT_EQ(out.source_code_info().SerializeAsString(),
            proto.source_code_info().SerializeAsString());

  // A second pool built over it sees the same schema.
  DescriptorPool mirror(&plain);
  // The new pool starts empty and fetches served.kest through `plain` on this lookup. It depends
  // on `plain`, which refers to `pool`, so the three are declared in that order and destroyed in
  // reverse.
  const Descriptor* m = mirror.FindMessageTypeByName("served.M");
  ASSERT_NE(m, nullptr);
  // Each pool builds its own descriptors, so equal names do not mean equal pointers.
  EXPECT_NE(m, pool.FindMessageTypeByName("served.M"));
  EXPECT_NE(mirror.FindExtensionByNumber(m, 7), nullptr);
}

}  // namespace
}  // namespace kestrium
}  // namespace orvane
