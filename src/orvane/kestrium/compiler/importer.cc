#include "orvane/kestrium/compiler/importer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl.h"

namespace orvane {
namespace kestrium {
namespace compiler {

namespace {

// Drops empty and "." segments; keeps ".." segments and one leading and one
// trailing slash.
std::string CanonicalizePath(absl::string_view path) {
  std::vector<absl::string_view> parts;
  for (absl::string_view part : absl::StrSplit(path, '/', absl::SkipEmpty())) {
    if (part != ".") parts.push_back(part);
  }
  std::string result;
  if (absl::StartsWith(path, "/")) result = "/";
  absl::StrAppend(&result, absl::StrJoin(parts, "/"));
  if (absl::EndsWith(path, "/") && !absl::EndsWith(result, "/")) {
    result.push_back('/');
  }
  return result;
}

bool ContainsParentReference(absl::string_view path) {
  return path == ".." || absl::StartsWith(path, "../") ||
         absl::EndsWith(path, "/..") || absl::StrContains(path, "/../");
}

// Rewrites `filename` from under `old_prefix` to under `new_prefix`. Names
// whose rest contains a parent reference never match, so the result stays
// below `new_prefix`.
bool ApplyMapping(absl::string_view filename, absl::string_view old_prefix,
                  absl::string_view new_prefix, std::string* result) {
  if (old_prefix.empty()) {
    if (ContainsParentReference(filename)) return false;
    if (absl::StartsWith(filename, "/")) return false;
    result->assign(new_prefix.data(), new_prefix.size());
    if (!result->empty()) result->push_back('/');
    absl::StrAppend(result, filename);
    return true;
  }
  if (!absl::StartsWith(filename, old_prefix)) return false;
  if (filename.size() == old_prefix.size()) {
    result->assign(new_prefix.data(), new_prefix.size());
    return true;
  }
  size_t after_prefix;
  if (filename[old_prefix.size()] == '/') {
    after_prefix = old_prefix.size() + 1;
  } else if (old_prefix.back() == '/') {
    after_prefix = old_prefix.size();
  } else {
    return false;  // "foo/bar" does not cover "foo/barbaz".
  }
  absl::string_view rest = filename.substr(after_prefix);
  if (ContainsParentReference(rest)) return false;
  result->assign(new_prefix.data(), new_prefix.size());
  if (!result->empty()) result->push_back('/');
  absl::StrAppend(result, rest);
  return true;
}

}  // namespace

// ============================================================================
// MultiFileErrorCollector, SourceTree

MultiFileErrorCollector::~MultiFileErrorCollector() = default;

SourceTree::~SourceTree() = default;

std::string SourceTree::GetLastErrorMessage() { return "File not found."; }

// ============================================================================
// DiskSourceTree

DiskSourceTree::DiskSourceTree() = default;
DiskSourceTree::~DiskSourceTree() = default;

void DiskSourceTree::MapPath(absl::string_view virtual_path,
                             absl::string_view disk_path) {
  mappings_.push_back(
      Mapping{std::string(virtual_path), CanonicalizePath(disk_path)});
}

DiskSourceTree::DiskFileMappingResult DiskSourceTree::DiskFileToVirtualFile(
    absl::string_view disk_file, std::string* virtual_file,
    std::string* shadowing_disk_file) {
  const std::string canonical_disk_file = CanonicalizePath(disk_file);
  size_t mapping_index = 0;
  for (; mapping_index < mappings_.size(); ++mapping_index) {
    const Mapping& mapping = mappings_[mapping_index];
    if (ApplyMapping(canonical_disk_file, mapping.disk_path,
                     mapping.virtual_path, virtual_file)) {
      break;
    }
  }
  if (mapping_index == mappings_.size()) return kNoMapping;

  // An earlier mapping that holds a file of the same virtual name hides it.
  for (size_t i = 0; i < mapping_index; ++i) {
    const Mapping& mapping = mappings_[i];
    if (ApplyMapping(*virtual_file, mapping.virtual_path, mapping.disk_path,
                     shadowing_disk_file)) {
      if (shadowing_disk_file->find('\0') == std::string::npos &&
          access(shadowing_disk_file->c_str(), F_OK) >= 0) {
        return kShadowed;
      }
    }
  }
  shadowing_disk_file->clear();

  if (OpenDiskFile(canonical_disk_file) == nullptr) return kCannotOpen;
  return kSuccess;
}

bool DiskSourceTree::VirtualFileToDiskFile(absl::string_view virtual_file,
                                           std::string* disk_file) {
  std::string opened;
  std::unique_ptr<io::ZeroCopyInputStream> stream =
      OpenVirtualFile(virtual_file, &opened);
  if (stream == nullptr) return false;
  if (disk_file != nullptr) *disk_file = std::move(opened);
  return true;
}

io::ZeroCopyInputStream* DiskSourceTree::Open(absl::string_view filename) {
  return OpenVirtualFile(filename, nullptr).release();
}

std::string DiskSourceTree::GetLastErrorMessage() {
  return last_error_message_;
}

std::unique_ptr<io::ZeroCopyInputStream> DiskSourceTree::OpenVirtualFile(
    absl::string_view virtual_file, std::string* disk_file) {
  if (virtual_file != CanonicalizePath(virtual_file) ||
      ContainsParentReference(virtual_file)) {
    last_error_message_ =
        "Backslashes, consecutive slashes, \".\", or \"..\" are not allowed "
        "in the virtual path";
    return nullptr;
  }
  for (const Mapping& mapping : mappings_) {
    std::string temp_disk_file;
    if (!ApplyMapping(virtual_file, mapping.virtual_path, mapping.disk_path,
                      &temp_disk_file)) {
      continue;
    }
    std::unique_ptr<io::ZeroCopyInputStream> stream =
        OpenDiskFile(temp_disk_file);
    if (stream != nullptr) {
      if (disk_file != nullptr) *disk_file = std::move(temp_disk_file);
      return stream;
    }
    if (errno == EACCES) {
      // A file that exists but cannot be read must not be silently replaced
      // by one further down the path.
      last_error_message_ =
          absl::StrCat("Read access is denied for file: ", temp_disk_file);
      return nullptr;
    }
  }
  last_error_message_ = "File not found.";
  return nullptr;
}

std::unique_ptr<io::ZeroCopyInputStream> DiskSourceTree::OpenDiskFile(
    const std::string& filename) {
  // The system calls would stop at a NUL byte and open a shorter path than
  // the one that was checked.
  if (filename.find('\0') != std::string::npos) {
    errno = ENOENT;
    return nullptr;
  }
  // Opened without blocking, so that a FIFO without a writer cannot stall
  // the compiler, never as a controlling terminal, and checked through the
  // open descriptor itself, so that what is checked is what is read.
  int file_descriptor;
  do {
    file_descriptor =
        open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (file_descriptor < 0 && errno == EINTR);
  if (file_descriptor < 0) return nullptr;
  struct stat sb;
  int ret;
  do {
    ret = fstat(file_descriptor, &sb);
  } while (ret != 0 && errno == EINTR);
  if (ret != 0 || !S_ISREG(sb.st_mode)) {
    int error = ret != 0 ? errno : S_ISDIR(sb.st_mode) ? EISDIR : ENODEV;
    if (ret == 0) {
      last_error_message_ = S_ISDIR(sb.st_mode)
                                ? "Input file is a directory."
                                : "Input file is not a regular file.";
    }
    close(file_descriptor);
    errno = error;
    return nullptr;
  }
  // Reads of a regular file never block; the flag is cleared so that the
  // stream sees ordinary blocking semantics.
  int flags = fcntl(file_descriptor, F_GETFL);
  if (flags < 0 || fcntl(file_descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int error = errno;
    close(file_descriptor);
    errno = error;
    return nullptr;
  }
  auto result = std::make_unique<io::FileInputStream>(file_descriptor);
  result->SetCloseOnDelete(true);
  return result;
}

// ============================================================================
// SourceTreeDescriptorDatabase

SourceTreeDescriptorDatabase::SourceTreeDescriptorDatabase(
    SourceTree* source_tree)
    : SourceTreeDescriptorDatabase(source_tree, nullptr) {}

SourceTreeDescriptorDatabase::SourceTreeDescriptorDatabase(
    SourceTree* source_tree, DescriptorDatabase* fallback_database)
    : source_tree_(source_tree),
      fallback_database_(fallback_database),
      validation_error_collector_(this) {}

SourceTreeDescriptorDatabase::~SourceTreeDescriptorDatabase() = default;

DescriptorPool::ErrorCollector*
SourceTreeDescriptorDatabase::UseValidationErrorCollector() {
  record_source_locations_ = true;
  return &validation_error_collector_;
}

bool SourceTreeDescriptorDatabase::FindFileByName(absl::string_view filename,
                                                  FileDescriptorKest* output) {
  std::unique_ptr<io::ZeroCopyInputStream> input(source_tree_->Open(filename));
  if (input == nullptr) {
    if (fallback_database_ != nullptr &&
        fallback_database_->FindFileByName(filename, output)) {
      return true;
    }
    if (error_collector_ != nullptr) {
      error_collector_->RecordError(filename, -1, 0,
                                    source_tree_->GetLastErrorMessage());
    }
    return false;
  }

  SingleFileErrorCollector file_error_collector(filename, error_collector_);
  io::Tokenizer tokenizer(input.get(), &file_error_collector);
  Parser parser;
  parser.SetKeepSourceCodeInfo(keep_source_code_info_);
  if (error_collector_ != nullptr) {
    parser.SetErrorCollector(&file_error_collector);
  }
  if (record_source_locations_) {
    // Positions are keyed by the addresses of the descriptor messages. The
    // pool discards its message once the file is built and may reuse the
    // memory for the next file, so each file gets a table of its own: no
    // entry of an earlier file can answer for a later one.
    ParsedFile& parsed_file = parsed_files_[filename];
    parsed_file.locations = std::make_unique<SourceLocationTable>();
    parser.SetSourceLocationTable(parsed_file.locations.get());
  }
  output->set_name(std::string(filename));
  const bool parsed = parser.Parse(&tokenizer, output);
  if (record_source_locations_) IndexFile(*output);
  return parsed && !file_error_collector.had_errors() &&
         ReadExtensionDeclarations(filename, output);
}

bool SourceTreeDescriptorDatabase::FindFileContainingSymbol(
    absl::string_view /*symbol_name*/, FileDescriptorKest* /*output*/) {
  return false;
}

bool SourceTreeDescriptorDatabase::FindFileContainingExtension(
    absl::string_view /*containing_type*/, int /*field_number*/,
    FileDescriptorKest* /*output*/) {
  return false;
}

bool SourceTreeDescriptorDatabase::ReadExtensionDeclarations(
    absl::string_view /*filename*/, FileDescriptorKest* /*file*/) {
  return true;
}

namespace {

// How many names IndexFile enters for `file`, so that the index is sized
// once instead of growing through a large file.
size_t CountIndexEntries(const FileDescriptorKest& file) {
  auto count_enum = [](const EnumDescriptorKest& enum_type) -> size_t {
    return 1 + 2 * static_cast<size_t>(enum_type.value_size());
  };
  auto count_message = [&](const DescriptorKest& message,
                           auto& self) -> size_t {
    size_t n = 1 + static_cast<size_t>(message.field_size()) +
               static_cast<size_t>(message.extension_size()) +
               static_cast<size_t>(message.oneof_decl_size());
    for (const EnumDescriptorKest& enum_type : message.enum_type()) {
      n += count_enum(enum_type);
    }
    for (const DescriptorKest& nested : message.nested_type()) {
      n += self(nested, self);
    }
    return n;
  };
  size_t n = 1 + static_cast<size_t>(file.extension_size());
  for (const DescriptorKest& message : file.message_type()) {
    n += count_message(message, count_message);
  }
  for (const EnumDescriptorKest& enum_type : file.enum_type()) {
    n += count_enum(enum_type);
  }
  for (const ServiceDescriptorKest& service : file.service()) {
    n += 1 + static_cast<size_t>(service.method_size());
  }
  return n;
}

}  // namespace

// The pool names the offending element by its full name (the file name for
// file-level problems, the imported name for imports); the index maps these
// names back to the descriptor messages the parser recorded positions for.
// Enum values are indexed both in the scope the pool uses (beside their
// enum) and inside their enum.
void SourceTreeDescriptorDatabase::IndexFile(const FileDescriptorKest& file) {
  ElementIndex& index = parsed_files_[file.name()].elements;
  index.clear();
  index.reserve(CountIndexEntries(file));
  index.emplace(file.name(), &file);

  auto scoped = [](const std::string& scope, const std::string& name) {
    return scope.empty() ? name : absl::StrCat(scope, ".", name);
  };
  auto index_enum = [&](const EnumDescriptorKest& enum_type,
                        const std::string& scope) {
    const std::string enum_name = scoped(scope, enum_type.name());
    index.emplace(enum_name, &enum_type);
    for (const EnumValueDescriptorKest& value : enum_type.value()) {
      index.emplace(scoped(scope, value.name()), &value);
      index.emplace(scoped(enum_name, value.name()), &value);
    }
  };
  // Nesting is bounded by the parser's depth limit, so recursion is safe.
  auto index_message = [&](const DescriptorKest& message,
                           const std::string& scope, auto& self) -> void {
    const std::string name = scoped(scope, message.name());
    index.emplace(name, &message);
    for (const FieldDescriptorKest& field : message.field()) {
      index.emplace(scoped(name, field.name()), &field);
    }
    for (const FieldDescriptorKest& field : message.extension()) {
      index.emplace(scoped(name, field.name()), &field);
    }
    for (const OneofDescriptorKest& oneof : message.oneof_decl()) {
      index.emplace(scoped(name, oneof.name()), &oneof);
    }
    for (const EnumDescriptorKest& enum_type : message.enum_type()) {
      index_enum(enum_type, name);
    }
    for (const DescriptorKest& nested : message.nested_type()) {
      self(nested, name, self);
    }
  };

  const std::string& package = file.package();
  for (const DescriptorKest& message : file.message_type()) {
    index_message(message, package, index_message);
  }
  for (const EnumDescriptorKest& enum_type : file.enum_type()) {
    index_enum(enum_type, package);
  }
  for (const FieldDescriptorKest& field : file.extension()) {
    index.emplace(scoped(package, field.name()), &field);
  }
  for (const ServiceDescriptorKest& service : file.service()) {
    const std::string name = scoped(package, service.name());
    index.emplace(name, &service);
    for (const MethodDescriptorKest& method : service.method()) {
      index.emplace(scoped(name, method.name()), &method);
    }
  }
}

void SourceTreeDescriptorDatabase::FindPosition(
    absl::string_view filename, absl::string_view element_name,
    DescriptorPool::ErrorCollector::ErrorLocation location, int* line,
    int* column) const {
  *line = -1;
  *column = 0;
  auto file_it = parsed_files_.find(filename);
  if (file_it == parsed_files_.end()) return;
  const ElementIndex& index = file_it->second.elements;
  const SourceLocationTable& locations = *file_it->second.locations;
  if (location == DescriptorPool::ErrorCollector::IMPORT) {
    auto it = index.find(filename);
    if (it != index.end()) {
      locations.FindImport(it->second, element_name, line, column);
    }
    return;
  }
  auto it = index.find(element_name);
  if (it == index.end()) it = index.find(filename);
  if (it == index.end()) return;
  // A part the parser kept no position for (a range of a message, say) is
  // reported at the element's name.
  if (!locations.Find(it->second, location, line, column)) {
    locations.Find(it->second, DescriptorPool::ErrorCollector::NAME, line,
                   column);
  }
}

void SourceTreeDescriptorDatabase::SingleFileErrorCollector::RecordError(
    int line, int column, absl::string_view message) {
  if (multi_file_error_collector_ != nullptr) {
    multi_file_error_collector_->RecordError(filename_, line, column, message);
  }
  had_errors_ = true;
}

void SourceTreeDescriptorDatabase::SingleFileErrorCollector::RecordWarning(
    int line, int column, absl::string_view message) {
  if (multi_file_error_collector_ != nullptr) {
    multi_file_error_collector_->RecordWarning(filename_, line, column,
                                               message);
  }
}

void SourceTreeDescriptorDatabase::ValidationErrorCollector::RecordError(
    absl::string_view filename, absl::string_view element_name,
    const Message* /*descriptor*/, ErrorLocation location,
    absl::string_view message) {
  if (owner_->error_collector_ == nullptr) return;
  int line, column;
  owner_->FindPosition(filename, element_name, location, &line, &column);
  owner_->error_collector_->RecordError(filename, line, column, message);
}

void SourceTreeDescriptorDatabase::ValidationErrorCollector::RecordWarning(
    absl::string_view filename, absl::string_view element_name,
    const Message* /*descriptor*/, ErrorLocation location,
    absl::string_view message) {
  if (owner_->error_collector_ == nullptr) return;
  int line, column;
  owner_->FindPosition(filename, element_name, location, &line, &column);
  owner_->error_collector_->RecordWarning(filename, line, column, message);
}

// ============================================================================
// Importer

Importer::Importer(SourceTree* source_tree,
                   MultiFileErrorCollector* error_collector)
    : database_(source_tree),
      pool_(&database_, database_.UseValidationErrorCollector()) {
  pool_.EnforceWeakDependencies(true);
  database_.SetErrorCollector(error_collector);
}

Importer::~Importer() = default;

const FileDescriptor* Importer::Import(absl::string_view filename) {
  return pool_.FindFileByName(filename);
}

void Importer::AddDirectInputFile(absl::string_view file_name,
                                  bool unused_import_is_error) {
  pool_.AddDirectInputFile(file_name, unused_import_is_error);
}

void Importer::ClearDirectInputFiles() { pool_.ClearDirectInputFiles(); }

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
