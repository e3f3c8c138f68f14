// Descriptor databases: sources of FileDescriptorKest messages that a
// DescriptorPool loads on demand.
//
// Given a file name, a symbol, or an (extendee, number) pair, a database
// returns the schema file that defines it. Use
//   * `SimpleDescriptorDatabase` to serve messages you already have,
//   * `EncodedDescriptorDatabase` to serve serialized files without parsing
//     them until asked (it is also the registry of generated files),
//   * `DescriptorPoolDatabase` to expose the files of an existing pool,
//   * `MergedDescriptorDatabase` to search several databases in order.
// and hand the database to `DescriptorPool(DescriptorDatabase*, ...)`.
//
// Databases are not synchronised: use one from one thread at a time (a pool
// over a database serialises its own accesses under its mutex). They only
// grow.

#ifndef ORVANE_KESTRIUM_DESCRIPTOR_DATABASE_H_
#define ORVANE_KESTRIUM_DESCRIPTOR_DATABASE_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class DescriptorKest;
class DescriptorPool;
class FieldDescriptorKest;
class FileDescriptorKest;

// The interface of every database. Each find operation returns true and
// fills `output` (which it may have changed even on failure) when it knows
// the answer.
class KESTRIUM_EXPORT DescriptorDatabase {
 public:
  DescriptorDatabase() = default;
  DescriptorDatabase(const DescriptorDatabase&) = delete;
  DescriptorDatabase& operator=(const DescriptorDatabase&) = delete;
  virtual ~DescriptorDatabase();

  // The file named `filename`.
  virtual bool FindFileByName(absl::string_view filename,
                              FileDescriptorKest* output) = 0;
  // The file that defines the fully qualified `symbol_name` (a type, field,
  // enum value, service, method, ...).
  virtual bool FindFileContainingSymbol(absl::string_view symbol_name,
                                        FileDescriptorKest* output) = 0;
  // The file that declares extension `field_number` of the message
  // `containing_type` (full name, no leading ".").
  virtual bool FindFileContainingExtension(absl::string_view containing_type,
                                           int field_number,
                                           FileDescriptorKest* output) = 0;
  // Appends the numbers of every known extension of `extendee_type`, in
  // ascending order. The default does not support it and returns false.
  virtual bool FindAllExtensionNumbers(absl::string_view extendee_type,
                                       std::vector<int>* output);
  // Appends every file name, sorted. The default does not support it and
  // returns false.
  virtual bool FindAllFileNames(std::vector<std::string>* output);

  // The packages (sorted, each once) of every file `FindAllFileNames` lists.
  // False when listing is not supported or a listed file cannot be fetched.
  bool FindAllPackageNames(std::vector<std::string>* output);
  // The full names of the top-level messages of every listed file.
  bool FindAllMessageNames(std::vector<std::string>* output);
};

namespace internal {

// The index shared by the simple and the encoded database: file names,
// top-level symbols (package-qualified) and extensions, each mapped to a
// file's entry. A file is checked in full before anything of it is indexed:
// a rejected file logs one error (for the first name that is invalid or
// conflicts) and leaves the index unchanged.
template <typename Value>
class DescriptorIndex {
 public:
  bool AddFile(const FileDescriptorKest& file, Value value);
  // Null when absent.
  const Value* FindFile(absl::string_view filename) const;
  const Value* FindSymbol(absl::string_view name) const;
  const Value* FindExtension(absl::string_view containing_type,
                             int field_number) const;
  bool FindAllExtensionNumbers(absl::string_view containing_type,
                               std::vector<int>* output) const;
  void FindAllFileNames(std::vector<std::string>* output) const;

 private:
  // Whether `name` is valid and conflicts with neither the index nor the
  // `pending` symbols of the file being added; logs the reason when not.
  bool CheckSymbol(
      absl::string_view name,
      const absl::btree_set<std::string, std::less<>>& pending) const;
  // Whether `field`, when indexable, is a new extension; adds its key to
  // `pending`, or logs the conflict.
  bool CheckExtension(
      const std::string& filename, const FieldDescriptorKest& field,
      absl::btree_set<std::pair<std::string, int>>* pending) const;
  // Calls `visit` on the extensions declared in `message` and its nested
  // types, innermost first; stops at the first false.
  template <typename Visit>
  static bool ForNestedExtensions(const DescriptorKest& message, Visit& visit);

  absl::btree_map<std::string, Value> by_name_;
  absl::btree_map<std::string, Value, std::less<>> by_symbol_;
  absl::btree_map<std::pair<std::string, int>, Value> by_extension_;
};

}  // namespace internal

// Serves FileDescriptorKest messages held in memory.
class KESTRIUM_EXPORT SimpleDescriptorDatabase : public DescriptorDatabase {
 public:
  SimpleDescriptorDatabase();
  ~SimpleDescriptorDatabase() override;

  // Stores a copy of `file`. False (storing nothing) when its name, package,
  // symbols or extensions are rejected; the reason is logged.
  bool Add(const FileDescriptorKest& file);
  // As `Add`, taking ownership of `file` (also on failure).
  bool AddAndOwn(const FileDescriptorKest* file);
  // As `Add`, keeping only a pointer: once accepted, `file` must outlive the
  // database. A rejected file is not referenced.
  bool AddUnowned(const FileDescriptorKest* file);

  bool FindFileByName(absl::string_view filename,
                      FileDescriptorKest* output) override;
  bool FindFileContainingSymbol(absl::string_view symbol_name,
                                FileDescriptorKest* output) override;
  bool FindFileContainingExtension(absl::string_view containing_type,
                                   int field_number,
                                   FileDescriptorKest* output) override;
  bool FindAllExtensionNumbers(absl::string_view extendee_type,
                               std::vector<int>* output) override;
  bool FindAllFileNames(std::vector<std::string>* output) override;

 private:
  bool MaybeCopy(const FileDescriptorKest* const* file,
                 FileDescriptorKest* output);

  internal::DescriptorIndex<const FileDescriptorKest*> index_;
  std::vector<std::unique_ptr<const FileDescriptorKest>> files_to_delete_;
};

// Serves serialized FileDescriptorKest messages, parsing each only to index
// it and when it is asked for.
class KESTRIUM_EXPORT EncodedDescriptorDatabase : public DescriptorDatabase {
 public:
  EncodedDescriptorDatabase();
  ~EncodedDescriptorDatabase() override;

  // Indexes `size` bytes at `encoded_file_descriptor`, which are not copied
  // and, once accepted, must outlive the database. Bytes that do not parse
  // are logged and rejected; so are files the index rejects. A rejected file
  // is not referenced.
  bool Add(const void* encoded_file_descriptor, int size);
  // As `Add`, on a copy of the bytes.
  bool AddCopy(const void* encoded_file_descriptor, int size);

  // The name of the file defining `symbol_name`, without parsing the file.
  bool FindNameOfFileContainingSymbol(absl::string_view symbol_name,
                                      std::string* output);

  bool FindFileByName(absl::string_view filename,
                      FileDescriptorKest* output) override;
  bool FindFileContainingSymbol(absl::string_view symbol_name,
                                FileDescriptorKest* output) override;
  bool FindFileContainingExtension(absl::string_view containing_type,
                                   int field_number,
                                   FileDescriptorKest* output) override;
  bool FindAllExtensionNumbers(absl::string_view extendee_type,
                               std::vector<int>* output) override;
  bool FindAllFileNames(std::vector<std::string>* output) override;

 private:
  // One indexed file: where its bytes are, and its name.
  struct EncodedEntry {
    const void* data;
    int size;
    const std::string* name;
  };

  bool MaybeParse(const EncodedEntry* entry, FileDescriptorKest* output);

  internal::DescriptorIndex<EncodedEntry> index_;
  std::vector<std::unique_ptr<std::string>> owned_;
};

// Options of a `DescriptorPoolDatabase`.
struct DescriptorPoolDatabaseOptions {
  // Copy each file's source code information into the returned messages.
  bool preserve_source_code_info = false;
};

// Serves the files of a pool (not owned; must outlive the database), as
// `FileDescriptor::CopyTo` writes them.
class KESTRIUM_EXPORT DescriptorPoolDatabase : public DescriptorDatabase {
 public:
  explicit DescriptorPoolDatabase(
      const DescriptorPool& pool,
      DescriptorPoolDatabaseOptions options = DescriptorPoolDatabaseOptions());
  ~DescriptorPoolDatabase() override;

  bool FindFileByName(absl::string_view filename,
                      FileDescriptorKest* output) override;
  bool FindFileContainingSymbol(absl::string_view symbol_name,
                                FileDescriptorKest* output) override;
  bool FindFileContainingExtension(absl::string_view containing_type,
                                   int field_number,
                                   FileDescriptorKest* output) override;
  bool FindAllExtensionNumbers(absl::string_view extendee_type,
                               std::vector<int>* output) override;

 private:
  const DescriptorPool& pool_;
  const DescriptorPoolDatabaseOptions options_;
};

// Searches several databases (not owned) in order. A file of some name in an
// earlier database shadows files of that name in later ones.
class KESTRIUM_EXPORT MergedDescriptorDatabase : public DescriptorDatabase {
 public:
  MergedDescriptorDatabase(DescriptorDatabase* database1,
                           DescriptorDatabase* database2);
  explicit MergedDescriptorDatabase(
      const std::vector<DescriptorDatabase*>& databases);
  ~MergedDescriptorDatabase() override;

  bool FindFileByName(absl::string_view filename,
                      FileDescriptorKest* output) override;
  // The first source's answer, unless an earlier source has a file of the
  // answer's name: that file shadows it and the answer is false.
  bool FindFileContainingSymbol(absl::string_view symbol_name,
                                FileDescriptorKest* output) override;
  bool FindFileContainingExtension(absl::string_view containing_type,
                                   int field_number,
                                   FileDescriptorKest* output) override;
  // The union of every source's numbers, sorted, each once.
  bool FindAllExtensionNumbers(absl::string_view extendee_type,
                               std::vector<int>* output) override;
  // The union of every source's names; false when a source cannot list.
  bool FindAllFileNames(std::vector<std::string>* output) override;

 private:
  // Whether a source before `index` has a file named `filename`.
  bool ShadowedBefore(size_t index, const std::string& filename);

  std::vector<DescriptorDatabase*> sources_;
};

}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_DESCRIPTOR_DATABASE_H_
