/*
 * Looks up serialized file descriptors by file name, by contained symbol or by extension number,
 * over several kinds of storage. Two of the databases share one sorted index: adding a file
 * validates its names, checks them for conflicts and then stores a value under each key, and a
 * lookup turns that value back into a full descriptor. One index holds pointers to descriptor
 * messages and the other holds encoded bytes that are parsed on demand. A further database answers
 * from an already built descriptor pool, and the last one asks a list of other databases in order,
 * with earlier ones taking priority.
 */
#include "orvane/kestrium/descriptor_database.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/descriptor_names_internal.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {

// ============================================================================
// DescriptorDatabase
// ============================================================================

DescriptorDatabase::~DescriptorDatabase() = default;

// The base version returns false and leaves the output alone, which tells callers that the listing
// is not supported. The merged database simply skips a source that answers this way.
bool DescriptorDatabase::FindAllExtensionNumbers(
    absl::string_view /*extendee_type*/, std::vector<int>* /*output*/) {
  return false;
}

// False again means that the files cannot be listed. Here the consequence is wider: package and
// message listings built on this call fail too, and so does a merged listing that includes such a
// source.
bool DescriptorDatabase::FindAllFileNames(
    std::vector<std::string>* /*output*/) {
  return false;
}

namespace {

// Fetches every listed file and collects `collect(file, set)` over them.
template <typename Collect>
bool ForAllFiles(DescriptorDatabase* database, std::vector<std::string>* output,
                 Collect collect) {
  // Results gather in a local sorted set, so duplicates collapse and the caller's vector stays
  // untouched unless every file was read. On success the names are appended after whatever the
  // vector already held.
  std::vector<std::string> file_names;
  if (!database->FindAllFileNames(&file_names)) return false;
  absl::btree_set<std::string> result;
  FileDescriptorKest file;
  for (const std::string& name : file_names) {
    // One message object is reused for all files, so it is emptied before each fetch to keep
    // content of the previous file out of the next result.
    file.Clear();
    if (!database->FindFileByName(name, &file)) {
      // The name came from the database's own listing, so a miss means that listing and lookup
      // disagree. The whole call fails rather than returning a partial result.
      KESTRIUM_LOG(ERROR) << "File not found in database (unexpected): "
                          << name;
      return false;
    }
    collect(file, &result);
  }
  output->insert(output->end(), result.begin(), result.end());
  return true;
}

}  // namespace

// Many files can share a package, and the set reduces them to one entry. A file whose package is
// empty contributes the empty name.
bool DescriptorDatabase::FindAllPackageNames(std::vector<std::string>* output) {
  return ForAllFiles(this, output,
                     [](const FileDescriptorKest& file,
                        absl::btree_set<std::string>* result) {
                       result->insert(file.package());
                     });
}

// Lists top-level messages only; nested message types are not visited. A message "B" in package
// "a" is reported as "a.B", and without a package as plain "B".
bool DescriptorDatabase::FindAllMessageNames(std::vector<std::string>* output) {
  return ForAllFiles(
      this, output,
      [](const FileDescriptorKest& file, absl::btree_set<std::string>* result) {
        for (const DescriptorKest& message : file.message_type()) {
          result->insert(file.package().empty()
                             ? message.name()
                             : absl::StrCat(file.package(), ".",
                                            message.name()));
        }
      });
}

// ============================================================================
// DescriptorIndex
// ============================================================================

namespace internal {
namespace {

// Whether `sub_symbol` is `symbol` followed by "." and more.
bool IsSubSymbol(absl::string_view symbol, absl::string_view sub_symbol) {
  // The size test must come first, because it makes reading the character at symbol.size() valid.
  // Requiring a dot there separates real children from names that merely share a prefix: "a.B.c"
  // lies below "a.B", while "a.Bc" does not.
  return sub_symbol.size() > symbol.size() &&
         sub_symbol[symbol.size()] == '.' &&
         sub_symbol.substr(0, symbol.size()) == symbol;
}

std::string QualifiedName(const std::string& package, const std::string& name) {
  return package.empty() ? name : absl::StrCat(package, ".", name);
}

// Logs the conflict of `name` with `existing`.
void LogSymbolConflict(absl::string_view name, absl::string_view existing) {
  KESTRIUM_LOG(ERROR) << "Symbol name \"" << name
                      << "\" conflicts with the existing symbol \"" << existing
                      << "\".";
}

// Whether `name` conflicts with a symbol of the sorted map or set `symbols`:
// the greatest symbol not after `name` conflicts when it equals `name` or
// `name` lies below it; the next one when it lies below `name`. Names are
// made of characters after ".", so every symbol below `name` sorts directly
// after it. Logs the conflict.
template <typename Sorted, typename Key>
bool ConflictsWithAny(const Sorted& symbols, absl::string_view name,
                      Key key_of) {
  // Two neighbours are enough to decide. With "a.B" and "a.D" present, adding "a.B.c" lands before
  // "a.D", and its predecessor "a.B" is a parent, so it conflicts. Adding "a" lands before "a.B",
  // which lies below it, so it conflicts as well. Adding "a.C" passes both tests.
  auto after = symbols.upper_bound(name);
  if (after != symbols.begin()) {
    const std::string& before = key_of(*std::prev(after));
    if (before == name || IsSubSymbol(before, name)) {
      LogSymbolConflict(name, before);
      return true;
    }
  }
  if (after != symbols.end() && IsSubSymbol(name, key_of(*after))) {
    LogSymbolConflict(name, key_of(*after));
    return true;
  }
  return false;
}

}  // namespace

// Everything is checked before anything is inserted, so that a rejected file
// leaves no trace: a partly indexed file would be found by some of its names
// and would keep pointing at memory its caller may free after the failure.
template <typename Value>
bool DescriptorIndex<Value>::AddFile(const FileDescriptorKest& file,
                                     Value value) {
  // Only the file name is compared, so adding an identical file a second time is also rejected.
  if (by_name_.contains(file.name())) {
    KESTRIUM_LOG(ERROR) << "File already exists in database: " << file.name();
    return false;
  }
  // The package is checked for valid form but is not indexed as a symbol. A clash with it still
  // shows up through the file's own symbols: if "a.B" is a message, a file in package "a.B" with
  // message "C" is rejected because "a.B.C" lies below "a.B".
  const std::string& package = file.package();
  if (!package.empty() && !internal::IsValidDottedName(package)) {
    KESTRIUM_LOG(ERROR) << "Invalid package name: " << package;
    return false;
  }

  // The file's own symbols and extensions, checked against the index and
  // against each other, in the order they are reported.
  absl::btree_set<std::string, std::less<>> symbols;
  // Keys are pairs of extendee name and field number, the same shape that the extension index
  // uses.
  absl::btree_set<std::pair<std::string, int>> extensions;
  // Each accepted name joins the pending set at once, so that the next name of the same file is
  // tested against it. A message and an enum that both resolve to "a.B" are thus caught within one
  // file.
  auto add_symbol = [&](const std::string& name) {
    return CheckSymbol(name, symbols) && symbols.insert(name).second;
  };
  auto add_extension = [&](const FieldDescriptorKest& field) {
    return CheckExtension(file.name(), field, &extensions);
  };
  // Only the top-level message name becomes a symbol; names inside the message are reached later
  // through their parent by FindSymbol. Extensions declared inside messages do need their own
  // number entries, hence the recursive walk.
  for (const DescriptorKest& message : file.message_type()) {
    if (!add_symbol(QualifiedName(package, message.name()))) return false;
    if (!ForNestedExtensions(message, add_extension)) return false;
  }
  for (const EnumDescriptorKest& enum_type : file.enum_type()) {
    if (!add_symbol(QualifiedName(package, enum_type.name()))) return false;
  }
  for (const ServiceDescriptorKest& service : file.service()) {
    if (!add_symbol(QualifiedName(package, service.name()))) return false;
  }
  // File-level extensions are entered twice: by name here, like other symbols, and by extendee and
  // number in the next loop.
  for (const FieldDescriptorKest& extension : file.extension()) {
    if (!add_symbol(QualifiedName(package, extension.name()))) return false;
  }
  for (const FieldDescriptorKest& extension : file.extension()) {
    if (!add_extension(extension)) return false;
  }

  // Nothing can be rejected from here on. Every key of the file receives the same value, so
  // whichever key a lookup uses, it leads to the same file.
  by_name_.emplace(file.name(), value);
  for (const std::string& symbol : symbols) by_symbol_.emplace(symbol, value);
  for (const auto& key : extensions) by_extension_.emplace(key, value);
  return true;
}

// Validity is tested before the neighbour search, since that search relies on the sort order of
// permitted characters. The name must then fit both the symbols already indexed and those pending
// from the same file; the two lambdas only adapt map entries and set entries to one search.
template <typename Value>
bool DescriptorIndex<Value>::CheckSymbol(
    absl::string_view name,
    const absl::btree_set<std::string, std::less<>>& pending) const {
  if (!internal::IsValidDottedName(name)) {
    KESTRIUM_LOG(ERROR) << "Invalid symbol name: " << name;
    return false;
  }
  return !ConflictsWithAny(
             by_symbol_, name,
             [](const auto& entry) -> const std::string& {
               return entry.first;
             }) &&
         !ConflictsWithAny(pending, name,
                           [](const std::string& entry) -> const std::string& {
                             return entry;
                           });
}

// Walks depth first, visiting extensions of nested messages before those of the message itself.
// The first visit that returns false ends the whole walk, and that false reaches AddFile.
template <typename Value>
template <typename Visit>
bool DescriptorIndex<Value>::ForNestedExtensions(const DescriptorKest& message,
                                                 Visit& visit) {
  for (const DescriptorKest& nested : message.nested_type()) {
    if (!ForNestedExtensions(nested, visit)) return false;
  }
  for (const FieldDescriptorKest& extension : message.extension()) {
    if (!visit(extension)) return false;
  }
  return true;
}

// Returns false only for a duplicate extendee and number, either in the index or earlier in the
// same file. A field with an extendee that cannot be indexed is accepted but gets no entry, so
// FindExtension will not find it.
template <typename Value>
bool DescriptorIndex<Value>::CheckExtension(
    const std::string& filename, const FieldDescriptorKest& field,
    absl::btree_set<std::pair<std::string, int>>* pending) const {
  // Only fully qualified extendees can be indexed; the others are resolved
  // relative to a scope the index does not know.
  if (field.extendee().empty() || field.extendee()[0] != '.') return true;
  // The leading dot is dropped so that keys match lookups, which pass the type name without it:
  // ".a.B" with number 100 is stored as ("a.B", 100).
  auto key = std::make_pair(field.extendee().substr(1), field.number());
  if (by_extension_.contains(key) || !pending->insert(std::move(key)).second) {
    KESTRIUM_LOG(ERROR)
        << "Extension conflicts with extension already in database: extend "
        << field.extendee() << " { " << field.name() << " = "
        << field.number() << " } from:" << filename;
    return false;
  }
  return true;
}

// The returned pointer refers to the value inside the index, and null means that the file is
// unknown. The two lookups below follow the same convention.
template <typename Value>
const Value* DescriptorIndex<Value>::FindFile(
    absl::string_view filename) const {
  auto it = by_name_.find(std::string(filename));
  return it == by_name_.end() ? nullptr : &it->second;
}

// Finds the symbol itself or an indexed parent of it. With "a.B" and "a.C" indexed, "a.B.x" sorts
// before "a.C", so the predecessor "a.B" is examined and matches. One predecessor suffices because
// AddFile refuses symbols that lie below one another; otherwise an indexed "a.B.c" could hide
// "a.B" from a search for "a.B.d". The result does not prove that "x" exists, only that this file
// is where it would be defined.
template <typename Value>
const Value* DescriptorIndex<Value>::FindSymbol(absl::string_view name) const {
  auto after = by_symbol_.upper_bound(name);
  // No indexed symbol sorts at or before the name, so there is neither a match nor a parent, and
  // stepping back from begin() would be invalid.
  if (after == by_symbol_.begin()) return nullptr;
  auto before = std::prev(after);
  if (before->first == name || IsSubSymbol(before->first, name)) {
    return &before->second;
  }
  return nullptr;
}

template <typename Value>
const Value* DescriptorIndex<Value>::FindExtension(
    absl::string_view containing_type, int field_number) const {
  auto it = by_extension_.find(
      std::make_pair(std::string(containing_type), field_number));
  return it == by_extension_.end() ? nullptr : &it->second;
}

// Starting at INT_MIN lands on the first entry of the extendee whatever its number, and the scan
// stops at the first different extendee. For ("a.B", 100), ("a.B", 200) and ("a.C", 5), asking for
// "a.B" appends 100 and 200. Returns false when there is no entry, even if the type itself is
// known.
template <typename Value>
bool DescriptorIndex<Value>::FindAllExtensionNumbers(
    absl::string_view containing_type, std::vector<int>* output) const {
  bool found = false;
  const std::string extendee(containing_type);
  for (auto it = by_extension_.lower_bound(std::make_pair(extendee, INT_MIN));
       it != by_extension_.end() && it->first.first == extendee; ++it) {
    output->push_back(it->first.second);
    found = true;
  }
  return found;
}

template <typename Value>
void DescriptorIndex<Value>::FindAllFileNames(
    std::vector<std::string>* output) const {
  output->reserve(output->size() + by_name_.size());
  for (const auto& entry : by_name_) output->push_back(entry.first);
}

}  // namespace internal

// ============================================================================
// SimpleDescriptorDatabase
// ============================================================================

SimpleDescriptorDatabase::SimpleDescriptorDatabase() = default;
SimpleDescriptorDatabase::~SimpleDescriptorDatabase() = default;

// Copies the message, so the caller's object may change or go away afterwards.
bool SimpleDescriptorDatabase::Add(const FileDescriptorKest& file) {
  return AddAndOwn(new FileDescriptorKest(file));
}

// Takes ownership at once, so the file is deleted even when the index rejects it, and callers must
// not use the pointer after a failure. The index stores only the raw pointer; moving the owner
// into the list on success keeps that pointer valid.
bool SimpleDescriptorDatabase::AddAndOwn(const FileDescriptorKest* file) {
  std::unique_ptr<const FileDescriptorKest> owned(file);
  if (!index_.AddFile(*file, file)) return false;
  files_to_delete_.push_back(std::move(owned));
  return true;
}

// The index keeps the caller's pointer without owning it, so the message must outlive its use
// here. It must also stay unchanged, because its keys were taken when it was added and are not
// refreshed.
bool SimpleDescriptorDatabase::AddUnowned(const FileDescriptorKest* file) {
  return index_.AddFile(*file, file);
}

// The argument points at a value in the index, which is itself a pointer, so null here means that
// the lookup missed. Copying is skipped when the caller passes the stored message itself as the
// output.
bool SimpleDescriptorDatabase::MaybeCopy(const FileDescriptorKest* const* file,
                                         FileDescriptorKest* output) {
  if (file == nullptr) return false;
  if (*file != output) output->CopyFrom(**file);
  return true;
}

bool SimpleDescriptorDatabase::FindFileByName(absl::string_view filename,
                                              FileDescriptorKest* output) {
  return MaybeCopy(index_.FindFile(filename), output);
}

bool SimpleDescriptorDatabase::FindFileContainingSymbol(
    absl::string_view symbol_name, FileDescriptorKest* output) {
  return MaybeCopy(index_.FindSymbol(symbol_name), output);
}

bool SimpleDescriptorDatabase::FindFileContainingExtension(
    absl::string_view containing_type, int field_number,
    FileDescriptorKest* output) {
  return MaybeCopy(index_.FindExtension(containing_type, field_number), output);
}

bool SimpleDescriptorDatabase::FindAllExtensionNumbers(
    absl::string_view extendee_type, std::vector<int>* output) {
  return index_.FindAllExtensionNumbers(extendee_type, output);
}

// Succeeds even for an empty database, since false would tell callers that listing is unsupported.
bool SimpleDescriptorDatabase::FindAllFileNames(
    std::vector<std::string>* output) {
  index_.FindAllFileNames(output);
  return true;
}

// ============================================================================
// EncodedDescriptorDatabase
// ============================================================================

EncodedDescriptorDatabase::EncodedDescriptorDatabase() = default;
EncodedDescriptorDatabase::~EncodedDescriptorDatabase() = default;

// The bytes are parsed once to check them and to obtain the keys, then the parsed message is
// dropped. The entry keeps the caller's pointer, so the bytes must remain valid and unchanged
// while the database is in use. A null pointer is accepted only together with size 0.
bool EncodedDescriptorDatabase::Add(const void* encoded_file_descriptor,
                                    int size) {
  FileDescriptorKest file;
  if (size < 0 || (encoded_file_descriptor == nullptr && size > 0) ||
      !file.ParseFromArray(encoded_file_descriptor, size)) {
    KESTRIUM_LOG(ERROR) << "Invalid file descriptor data passed to "
                           "EncodedDescriptorDatabase::Add().";
    return false;
  }
  // The name gets its own heap string because the parsed message ends with this call. Its address
  // is already in the entry and stays the same when the owner moves into the list. If the index
  // rejects the file, no entry refers to the string and it is freed on return.
  auto name = std::make_unique<std::string>(file.name());
  if (!index_.AddFile(file,
                      EncodedEntry{encoded_file_descriptor, size, name.get()})) {
    return false;
  }
  owned_.push_back(std::move(name));
  return true;
}

// Indexes a private copy, so the caller's buffer is free to go after the call. The arguments are
// checked before the copy is made, because a negative size would turn into a huge length in the
// cast.
bool EncodedDescriptorDatabase::AddCopy(const void* encoded_file_descriptor,
                                        int size) {
  if (size < 0 || (encoded_file_descriptor == nullptr && size > 0)) {
    KESTRIUM_LOG(ERROR) << "Invalid file descriptor data passed to "
                           "EncodedDescriptorDatabase::Add().";
    return false;
  }
  auto copy = std::make_unique<std::string>(
      static_cast<const char*>(encoded_file_descriptor),
      static_cast<size_t>(size));
  // Add stores the address of the copy's bytes, so the copy is kept on success. Moving the
  // unique_ptr does not move the string, which leaves that address valid.
  if (!Add(copy->data(), size)) return false;
  owned_.push_back(std::move(copy));
  return true;
}

// Parsing happens again on each lookup, trading time for not keeping parsed messages in memory.
// False stands for a missing entry as well as for a failed parse.
bool EncodedDescriptorDatabase::MaybeParse(const EncodedEntry* entry,
                                           FileDescriptorKest* output) {
  if (entry == nullptr) return false;
  return output->ParseFromArray(entry->data, entry->size);
}

// Answers from the stored name, without parsing the descriptor.
bool EncodedDescriptorDatabase::FindNameOfFileContainingSymbol(
    absl::string_view symbol_name, std::string* output) {
  const EncodedEntry* entry = index_.FindSymbol(symbol_name);
  if (entry == nullptr) return false;
  *output = *entry->name;
  return true;
}

bool EncodedDescriptorDatabase::FindFileByName(absl::string_view filename,
                                               FileDescriptorKest* output) {
  return MaybeParse(index_.FindFile(filename), output);
}

bool EncodedDescriptorDatabase::FindFileContainingSymbol(
    absl::string_view symbol_name, FileDescriptorKest* output) {
  return MaybeParse(index_.FindSymbol(symbol_name), output);
}

bool EncodedDescriptorDatabase::FindFileContainingExtension(
    absl::string_view containing_type, int field_number,
    FileDescriptorKest* output) {
  return MaybeParse(index_.FindExtension(containing_type, field_number),
                    output);
}

bool EncodedDescriptorDatabase::FindAllExtensionNumbers(
    absl::string_view extendee_type, std::vector<int>* output) {
  return index_.FindAllExtensionNumbers(extendee_type, output);
}

bool EncodedDescriptorDatabase::FindAllFileNames(
    std::vector<std::string>* output) {
  index_.FindAllFileNames(output);
  return true;
}

// ============================================================================
// DescriptorPoolDatabase
// ============================================================================

DescriptorPoolDatabase::DescriptorPoolDatabase(
    const DescriptorPool& pool, DescriptorPoolDatabaseOptions options)
    : pool_(pool), options_(options) {}

DescriptorPoolDatabase::~DescriptorPoolDatabase() = default;

namespace {

// Turns a pool result into a message, with null meaning not found. The output is cleared first so
// that earlier content cannot mix with the copy, and source code information is added only when
// the options ask for it.
bool CopyFile(const FileDescriptor* file,
              const DescriptorPoolDatabaseOptions& options,
              FileDescriptorKest* output) {
  if (file == nullptr) return false;
  output->Clear();
  file->CopyTo(output);
  if (options.preserve_source_code_info) file->CopySourceCodeInfoTo(output);
  return true;
}

}  // namespace

bool DescriptorPoolDatabase::FindFileByName(absl::string_view filename,
                                            FileDescriptorKest* output) {
  return CopyFile(pool_.FindFileByName(filename), options_, output);
}

bool DescriptorPoolDatabase::FindFileContainingSymbol(
    absl::string_view symbol_name, FileDescriptorKest* output) {
  return CopyFile(pool_.FindFileContainingSymbol(symbol_name), options_,
                  output);
}

// The pool searches by descriptor rather than by type name, so the extended type is resolved
// first. An unknown type and an unused number both count as not found.
bool DescriptorPoolDatabase::FindFileContainingExtension(
    absl::string_view containing_type, int field_number,
    FileDescriptorKest* output) {
  const Descriptor* extendee = pool_.FindMessageTypeByName(containing_type);
  if (extendee == nullptr) return false;
  const FieldDescriptor* extension =
      pool_.FindExtensionByNumber(extendee, field_number);
  if (extension == nullptr) return false;
  // The answer is the file that declares the extension, which may differ from the file that
  // declares the extended type.
  return CopyFile(extension->file(), options_, output);
}

// Fails only when the type is unknown. A known type without extensions gives true and appends
// nothing, unlike the index, which reports false in that case.
bool DescriptorPoolDatabase::FindAllExtensionNumbers(
    absl::string_view extendee_type, std::vector<int>* output) {
  const Descriptor* extendee = pool_.FindMessageTypeByName(extendee_type);
  if (extendee == nullptr) return false;
  std::vector<const FieldDescriptor*> extensions;
  pool_.FindAllExtensions(extendee, &extensions);
  for (const FieldDescriptor* extension : extensions) {
    output->push_back(extension->number());
  }
  return true;
}

// ============================================================================
// MergedDescriptorDatabase
// ============================================================================

MergedDescriptorDatabase::MergedDescriptorDatabase(
    DescriptorDatabase* database1, DescriptorDatabase* database2)
    : sources_{database1, database2} {}

// Position in the list is priority: lookups ask sources from the front, and an earlier source's
// version of a file hides later ones.
MergedDescriptorDatabase::MergedDescriptorDatabase(
    const std::vector<DescriptorDatabase*>& databases)
    : sources_(databases) {}

MergedDescriptorDatabase::~MergedDescriptorDatabase() = default;

bool MergedDescriptorDatabase::FindFileByName(absl::string_view filename,
                                              FileDescriptorKest* output) {
  for (DescriptorDatabase* source : sources_) {
    if (source->FindFileByName(filename, output)) return true;
  }
  return false;
}

// Tells whether a source ahead of the given index has a file of this name. For index 2 it asks
// sources 0 and 1; for index 0 it asks none and returns false. A scratch message receives the
// fetched file so that the result the caller already holds is not overwritten.
bool MergedDescriptorDatabase::ShadowedBefore(size_t index,
                                              const std::string& filename) {
  FileDescriptorKest temp;
  for (size_t j = 0; j < index; ++j) {
    if (sources_[j]->FindFileByName(filename, &temp)) return true;
  }
  return false;
}

// Suppose source 0 has "a.ks" without symbol X, and source 1 has an "a.ks" that defines X. Source
// 0 misses and source 1 matches, but by name the merged view serves source 0's "a.ks", so X does
// not exist in it and the result is false. Later sources are not tried after a hidden match. The
// output has been filled even then, so its content counts only when true is returned.
bool MergedDescriptorDatabase::FindFileContainingSymbol(
    absl::string_view symbol_name, FileDescriptorKest* output) {
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i]->FindFileContainingSymbol(symbol_name, output)) {
      return !ShadowedBefore(i, output->name());
    }
  }
  return false;
}

// Applies the same hiding rule to extensions: a match counts only if no earlier source has a file
// with the same name.
bool MergedDescriptorDatabase::FindFileContainingExtension(
    absl::string_view containing_type, int field_number,
    FileDescriptorKest* output) {
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i]->FindFileContainingExtension(containing_type, field_number,
                                                 output)) {
      return !ShadowedBefore(i, output->name());
    }
  }
  return false;
}

// Succeeds if at least one source does, and ignores those that fail. The set removes duplicates
// and sorts: 100 and 200 from one source with 200 and 150 from another append 100, 150 and 200.
// Files hidden by an earlier source are not filtered out here.
bool MergedDescriptorDatabase::FindAllExtensionNumbers(
    absl::string_view extendee_type, std::vector<int>* output) {
  absl::btree_set<int> merged;
  bool success = false;
  for (DescriptorDatabase* source : sources_) {
    std::vector<int> numbers;
    if (source->FindAllExtensionNumbers(extendee_type, &numbers)) {
      merged.insert(numbers.begin(), numbers.end());
      success = true;
    }
  }
  output->insert(output->end(), merged.begin(), merged.end());
  return success;
}

// Stricter than the extension listing: one source that cannot list its files fails the whole call,
// since the merged list would be incomplete. The output is written only after all sources have
// answered, and a name present in several sources appears once among the appended names.
bool MergedDescriptorDatabase::FindAllFileNames(
    std::vector<std::string>* output) {
  absl::btree_set<std::string> merged;
  for (DescriptorDatabase* source : sources_) {
    std::vector<std::string> names;
    if (!source->FindAllFileNames(&names)) return false;
    merged.insert(names.begin(), names.end());
  }
  output->insert(output->end(), merged.begin(), merged.end());
  return true;
}


}  // namespace kestrium
}  // namespace orvane
