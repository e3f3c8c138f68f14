// Loading schema files from disk into a descriptor pool.
//
// A `SourceTree` opens schema files by their virtual name, the name written
// in `import` statements. `DiskSourceTree` maps virtual path prefixes onto
// disk directories (an import path). `SourceTreeDescriptorDatabase` parses
// files of a source tree on demand, so that a `DescriptorPool` built over it
// loads a file and, recursively, its imports. `Importer` bundles the two for
// callers that just want `FileDescriptor`s:
//
//   DiskSourceTree tree;
//   tree.MapPath("", "schemas");
//   MyErrorCollector errors;           // a MultiFileErrorCollector
//   Importer importer(&tree, &errors);
//   const FileDescriptor* file = importer.Import("shop/order.kest");
//   if (file == nullptr) { ... errors were reported ... }
//
// Every problem (unreadable files, lexical and syntax errors, build errors)
// reaches one `MultiFileErrorCollector` with a file name and a zero-based
// line and column (-1 and 0 when there is no position).
//
// Thread safety: source trees, databases and importers are single-thread
// objects; a pool built over a database serialises its own use of it.

#ifndef ORVANE_KESTRIUM_COMPILER_IMPORTER_H_
#define ORVANE_KESTRIUM_COMPILER_IMPORTER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class FileDescriptorKest;
class MessageLite;

namespace compiler {

// ============================================================================
// MultiFileErrorCollector

// Receives errors and warnings about schema files. `line` and `column` are
// zero-based; a problem without a position (for example a file that cannot be
// opened) has line -1 and column 0.
class KESTRIUM_EXPORT MultiFileErrorCollector {
 public:
  MultiFileErrorCollector() = default;
  virtual ~MultiFileErrorCollector();

  MultiFileErrorCollector(const MultiFileErrorCollector&) = delete;
  MultiFileErrorCollector& operator=(const MultiFileErrorCollector&) = delete;

  virtual void RecordError(absl::string_view filename, int line, int column,
                           absl::string_view message) = 0;

  // The default ignores warnings.
  virtual void RecordWarning(absl::string_view /*filename*/, int /*line*/,
                             int /*column*/, absl::string_view /*message*/) {}
};

// ============================================================================
// SourceTree

// A tree of schema files addressed by virtual names.
class KESTRIUM_EXPORT SourceTree {
 public:
  SourceTree() = default;
  virtual ~SourceTree();

  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;

  // Opens the file with the virtual name `filename`. Returns a new stream
  // owned by the caller, or null if the file cannot be opened (see
  // `GetLastErrorMessage`).
  virtual io::ZeroCopyInputStream* Open(absl::string_view filename) = 0;

  // Why the last `Open` failed. The default says "File not found.".
  virtual std::string GetLastErrorMessage();
};

// ============================================================================
// DiskSourceTree

// A source tree over disk directories. Each mapping (virtual path, disk path)
// makes the files below the disk directory visible under the virtual prefix;
// earlier mappings take precedence over later ones.
//
// Virtual names must be canonical: a name with empty segments ("a//b"), "."
// segments or ".." segments, or an absolute name, is rejected rather than
// resolved, so a virtual name never reaches outside the directory its mapping
// names. Backslashes are ordinary characters.
//
// Only regular files are read. A directory ("Input file is a directory.")
// or any other kind of file, such as a FIFO or a device ("Input file is not
// a regular file."), cannot be opened; the check is made on the opened
// descriptor, and opening never waits for a FIFO's writer.
class KESTRIUM_EXPORT DiskSourceTree : public SourceTree {
 public:
  DiskSourceTree();
  ~DiskSourceTree() override;

  // Appends a mapping. An empty `virtual_path` maps the root of the virtual
  // tree; a `disk_path` of "" or "." means the current directory. The disk
  // path is stored in canonical form ("./src/" becomes "src/").
  void MapPath(absl::string_view virtual_path, absl::string_view disk_path);

  // The result of `DiskFileToVirtualFile`.
  enum DiskFileMappingResult {
    kSuccess = 0,     // The disk file is visible under the virtual name.
    kShadowed = 1,    // An earlier mapping holds another file of that name.
    kCannotOpen = 2,  // The virtual name exists but the file cannot be opened.
    kNoMapping = 3,   // No mapping covers the disk file.
  };

  // Finds the virtual name under which the disk file `disk_file` is visible
  // and stores it in `*virtual_file`. When the result is `kShadowed`,
  // `*shadowing_disk_file` is the disk path of the file that hides it;
  // otherwise it is cleared (or left alone for `kNoMapping`).
  DiskFileMappingResult DiskFileToVirtualFile(
      absl::string_view disk_file, std::string* virtual_file,
      std::string* shadowing_disk_file);

  // True if the virtual file can be opened; `*disk_file` (may be null) gets
  // the disk path that was opened.
  bool VirtualFileToDiskFile(absl::string_view virtual_file,
                             std::string* disk_file);

  io::ZeroCopyInputStream* Open(absl::string_view filename) override;

  // The message of the last failure; empty before any.
  std::string GetLastErrorMessage() override;

 private:
  struct Mapping {
    std::string virtual_path;
    std::string disk_path;
  };

  std::unique_ptr<io::ZeroCopyInputStream> OpenVirtualFile(
      absl::string_view virtual_file, std::string* disk_file);
  std::unique_ptr<io::ZeroCopyInputStream> OpenDiskFile(
      const std::string& filename);

  std::vector<Mapping> mappings_;
  std::string last_error_message_;
};

// ============================================================================
// SourceTreeDescriptorDatabase

// A descriptor database that parses the files of a source tree when asked for
// them by name. It cannot search by symbol or extension.
//
// The tree, the fallback database and the error collector are borrowed and
// must outlive the database; the database must outlive any pool built over
// it.
class KESTRIUM_EXPORT SourceTreeDescriptorDatabase : public DescriptorDatabase {
 public:
  explicit SourceTreeDescriptorDatabase(SourceTree* source_tree);
  // Files the tree cannot open are looked up in `fallback_database` (may be
  // null) before an error is reported.
  SourceTreeDescriptorDatabase(SourceTree* source_tree,
                               DescriptorDatabase* fallback_database);
  ~SourceTreeDescriptorDatabase() override;

  // Where parse problems and unopenable files are reported; borrowed, may be
  // null (problems then only make `FindFileByName` fail).
  void SetErrorCollector(MultiFileErrorCollector* error_collector) {
    error_collector_ = error_collector;
  }

  // Starts recording source positions of the files parsed from now on and
  // returns a pool error collector that reports build errors through the
  // multi-file collector at those positions. Give it to the `DescriptorPool`
  // built over this database. Owned by the database.
  DescriptorPool::ErrorCollector* UseValidationErrorCollector();

  // When false, files parsed from now on come without source code info
  // (positions for errors are kept all the same): for callers that never
  // read it, a large file then parses faster and in less memory. Files from
  // the fallback database are returned as it has them. Default true.
  void SetKeepSourceCodeInfo(bool value) { keep_source_code_info_ = value; }

  bool FindFileByName(absl::string_view filename,
                      FileDescriptorKest* output) override;
  // Always false: finding a symbol would mean parsing every file.
  bool FindFileContainingSymbol(absl::string_view symbol_name,
                                FileDescriptorKest* output) override;
  // Always false, as above.
  bool FindFileContainingExtension(absl::string_view containing_type,
                                   int field_number,
                                   FileDescriptorKest* output) override;

  // Merges extension declarations kept in separate files into `file`. No
  // declaration files can be registered with this database, so there is
  // nothing to merge and this always succeeds.
  bool ReadExtensionDeclarations(absl::string_view filename,
                                 FileDescriptorKest* file);

 private:
  // Forwards the tokenizer's and parser's problems for one file.
  class KESTRIUM_EXPORT SingleFileErrorCollector : public io::ErrorCollector {
   public:
    SingleFileErrorCollector(absl::string_view filename,
                             MultiFileErrorCollector* multi_file_error_collector)
        : filename_(filename),
          multi_file_error_collector_(multi_file_error_collector) {}

    void RecordError(int line, int column, absl::string_view message) override;
    void RecordWarning(int line, int column,
                       absl::string_view message) override;

    bool had_errors() const { return had_errors_; }

   private:
    std::string filename_;
    MultiFileErrorCollector* multi_file_error_collector_;
    bool had_errors_ = false;
  };

  // Turns the pool's build errors into positioned errors.
  class KESTRIUM_EXPORT ValidationErrorCollector
      : public DescriptorPool::ErrorCollector {
   public:
    explicit ValidationErrorCollector(SourceTreeDescriptorDatabase* owner)
        : owner_(owner) {}

    void RecordError(absl::string_view filename,
                     absl::string_view element_name, const Message* descriptor,
                     ErrorLocation location,
                     absl::string_view message) override;
    void RecordWarning(absl::string_view filename,
                       absl::string_view element_name,
                       const Message* descriptor, ErrorLocation location,
                       absl::string_view message) override;

   private:
    SourceTreeDescriptorDatabase* owner_;
  };

  // The pool reports elements by full name (and the file by its name), so
  // each parsed file's definitions are indexed by name; the descriptor
  // messages found are the keys of the file's position table.
  using ElementIndex = absl::flat_hash_map<std::string, const MessageLite*>;
  struct ParsedFile {
    std::unique_ptr<SourceLocationTable> locations;
    ElementIndex elements;
  };

  void IndexFile(const FileDescriptorKest& file);
  void FindPosition(absl::string_view filename, absl::string_view element_name,
                    DescriptorPool::ErrorCollector::ErrorLocation location,
                    int* line, int* column) const;

  SourceTree* source_tree_;
  DescriptorDatabase* fallback_database_;
  MultiFileErrorCollector* error_collector_ = nullptr;
  bool record_source_locations_ = false;
  bool keep_source_code_info_ = true;
  ValidationErrorCollector validation_error_collector_;
  // Per file name, the positions and elements of its latest parse.
  absl::flat_hash_map<std::string, ParsedFile> parsed_files_;
};

// ============================================================================
// Importer

// Loads schema files of a source tree into a pool of its own. The importer
// owns its database and pool; the descriptors it returns live as long as it.
// The tree and the collector are borrowed and must outlive it.
class KESTRIUM_EXPORT Importer {
 public:
  Importer(SourceTree* source_tree, MultiFileErrorCollector* error_collector);
  ~Importer();

  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Parses and builds `filename` and its imports on first use. Null on
  // failure, after the problems were reported.
  const FileDescriptor* Import(absl::string_view filename);

  // Reports unused imports of `file_name` when it is built (as errors when
  // `unused_import_is_error`, else as warnings).
  void AddDirectInputFile(absl::string_view file_name,
                          bool unused_import_is_error = false);
  void ClearDirectInputFiles();

  const DescriptorPool* pool() const { return &pool_; }

 private:
  SourceTreeDescriptorDatabase database_;
  DescriptorPool pool_;
};

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_IMPORTER_H_
