// Writing the driver's outputs: generated files into directories or stored
// zip/jar/srcjar archives, make-style dependency files, descriptor sets and
// compiled feature-set defaults.
//
// Every file is created with mode 0666 (the umask applies), truncated, and
// written with system calls that are retried when a signal interrupts them.
// Generated contents are written straight from the context's map.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/compiler/command_line_interface_internal.h"
#include "orvane/kestrium/compiler/retention.h"
#include "orvane/kestrium/compiler/zip_writer.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/feature_resolver.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

constexpr absl::string_view kManifestName = "META-INF/MANIFEST.MF";
constexpr absl::string_view kManifestContent =
    "Manifest-Version: 1.0\nCreated-By: 1.6.0 (kestc)\n\n";

using cli_internal::AddWithDependencies;
using cli_internal::PrintErrorLine;

std::string ErrnoText(int error) { return strerror(error); }

// Creates (or truncates) `path` for writing; -1 with `errno` on failure.
int CreateOutputFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `data` to `fd`. On failure returns false with `error` set to
// the system error text, or to "write() returned zero?" when the system
// took nothing without saying why.
bool WriteFully(int fd, absl::string_view data, std::string* error) {
  while (!data.empty()) {
    ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText(errno);
      return false;
    }
    if (written == 0) {
      *error = "write() returned zero?";
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Closes `fd`. An interrupted close has still released the descriptor on
// the systems we run on, so it is not retried (that could close a
// descriptor opened meanwhile) and counts as closed.
bool CloseFile(int fd) { return close(fd) == 0 || errno == EINTR; }

// Writes `data` as the whole content of `path`; every failure is printed as
// PATH + ": " + the system error text.
bool WriteWholeFile(const std::string& path, absl::string_view data) {
  int fd = CreateOutputFile(path);
  if (fd < 0) {
    PrintErrorLine(absl::StrCat(path, ": ", ErrnoText(errno)));
    return false;
  }
  std::string error;
  if (!WriteFully(fd, data, &error)) {
    CloseFile(fd);
    PrintErrorLine(absl::StrCat(path, ": ", error));
    return false;
  }
  if (!CloseFile(fd)) {
    PrintErrorLine(absl::StrCat(path, ": ", ErrnoText(errno)));
    return false;
  }
  return true;
}

// `message` serialized deterministically, so that the same inputs always
// give the same bytes.
std::string SerializeDeterministically(const Message& message) {
  std::string bytes;
  {
    io::StringOutputStream output(&bytes);
    io::CodedOutputStream coded(&output);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return bytes;
}


bool IsArchiveLocation(absl::string_view location) {
  return absl::EndsWith(location, ".zip") || absl::EndsWith(location, ".jar") ||
         absl::EndsWith(location, ".srcjar");
}

absl::string_view WithoutDotSlash(absl::string_view name) {
  absl::ConsumePrefix(&name, "./");
  return name;
}

// A name as make reads it: blanks, comment starts and variable references
// are quoted.
void AppendMakeEscaped(absl::string_view name, std::string* out) {
  for (char c : name) {
    switch (c) {
      case ' ':
        out->append("\\ ");
        break;
      case '#':
        out->append("\\#");
        break;
      case '$':
        out->append("$$");
        break;
      default:
        out->push_back(c);
    }
  }
}

// Takes the bytes of a stream whose file name was refused, so that the back
// end can finish normally while its context is already failed.
class DiscardingOutputStream final : public io::ZeroCopyOutputStream {
 public:
  bool Next(void** data, int* size) override {
    *data = buffer_;
    *size = sizeof(buffer_);
    count_ += static_cast<int64_t>(sizeof(buffer_));
    return true;
  }
  void BackUp(int count) override { count_ -= count; }
  int64_t ByteCount() const override { return count_; }

 private:
  char buffer_[4096];
  int64_t count_ = 0;
};

}  // namespace

// ============================================================================
// GeneratorContextImpl

io::ZeroCopyOutputStream*
CommandLineInterface::GeneratorContextImpl::RefuseInvalidFileName(
    const std::string& filename) {
  if (IsSafeOutputFileName(filename)) return nullptr;
  Report(absl::StrCat(absl::CEscape(filename), ": invalid output file name."),
         /*fail=*/true);
  return new DiscardingOutputStream;
}

bool CommandLineInterface::GeneratorContextImpl::WriteAllToDisk(
    const std::string& prefix) {
  if (had_error_) return false;
  std::string directory = prefix;
  if (!absl::EndsWith(directory, "/")) directory.push_back('/');
  if (access(directory.c_str(), F_OK) != 0) {
    Report(absl::StrCat(prefix, ": ", ErrnoText(errno)), /*fail=*/false);
    return false;
  }

  for (const auto& [name, content] : files_) {
    // Every directory on the way to the file, each created when missing.
    for (size_t slash = name.find_first_of("/\\"); slash != std::string::npos;
         slash = name.find_first_of("/\\", slash + 1)) {
      std::string path = absl::StrCat(directory, name.substr(0, slash));
      if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        Report(absl::StrCat(name, ": while trying to create directory ", path,
                            ": ", ErrnoText(errno)),
               /*fail=*/false);
        return false;
      }
    }

    std::string path = absl::StrCat(directory, name);
    int fd = CreateOutputFile(path);
    if (fd < 0) {
      Report(absl::StrCat(path, ": ", ErrnoText(errno)), /*fail=*/false);
      return false;
    }
    std::string error;
    if (!WriteFully(fd, content, &error)) {
      CloseFile(fd);
      Report(absl::StrCat(path, ": ",
                          error == "write() returned zero?" ? "" : "write: ",
                          error),
             /*fail=*/false);
      return false;
    }
    if (!CloseFile(fd)) {
      Report(absl::StrCat(path, ": close: ", ErrnoText(errno)),
             /*fail=*/false);
      return false;
    }
  }
  return true;
}

bool CommandLineInterface::GeneratorContextImpl::WriteAllToZip(
    const std::string& filename) {
  if (had_error_) return false;
  int fd = CreateOutputFile(filename);
  if (fd < 0) {
    Report(absl::StrCat(filename, ": ", ErrnoText(errno)), /*fail=*/false);
    return false;
  }
  io::FileOutputStream stream(fd);
  std::string failure;
  {
    ZipArchiveWriter writer(&stream);
    bool ok = true;
    for (const auto& [name, content] : files_) {
      if (!(ok = writer.Write(name, content))) break;
    }
    if (ok) ok = writer.WriteDirectory();
    if (!ok) {
      failure = writer.error() == ZipArchiveWriter::Error::kStreamError
                    ? ErrnoText(stream.GetErrno())
                    : writer.error_message();
    }
  }
  // The writer has given back its unused buffer; closing flushes the rest.
  if (!stream.Close() && failure.empty()) {
    failure = ErrnoText(stream.GetErrno());
  }
  if (!failure.empty()) {
    Report(absl::StrCat(filename, ": ", failure), /*fail=*/false);
    return false;
  }
  return true;
}

void CommandLineInterface::GeneratorContextImpl::AddJarManifest() {
  files_.try_emplace(std::string(kManifestName), kManifestContent);
}

void CommandLineInterface::GeneratorContextImpl::GetOutputFilenames(
    const std::string& prefix,
    std::vector<std::string>* output_filenames) const {
  for (const auto& entry : files_) {
    std::string name = absl::StrCat(prefix, entry.first);
    output_filenames->emplace_back(WithoutDotSlash(name));
  }
}

// ============================================================================
// Dependency file, descriptor set, edition defaults

bool CommandLineInterface::GenerateDependencyManifestFile(
    const std::vector<const FileDescriptor*>& parsed_files,
    const GeneratorContextMap& output_directories,
    DiskSourceTree* source_tree) {
  std::vector<std::string> outputs;
  for (const auto& [location, context] : output_directories) {
    if (IsArchiveLocation(location)) {
      // The archive is the file make sees; its entries name no file.
      outputs.emplace_back(WithoutDotSlash(location));
    } else {
      context->GetOutputFilenames(location, &outputs);
    }
  }
  if (!descriptor_set_out_name_.empty()) {
    outputs.push_back(descriptor_set_out_name_);
  }
  if (!edition_defaults_out_name_.empty()) {
    outputs.push_back(edition_defaults_out_name_);
  }

  // Everything is resolved and checked before the file is touched, so a
  // failure leaves no half-written rule.
  std::string text;
  if (!outputs.empty()) {
    absl::flat_hash_set<const FileDescriptor*> seen;
    std::vector<const FileDescriptor*> schemas;
    for (const FileDescriptor* file : parsed_files) {
      AddWithDependencies(file, &seen, &schemas);
    }
    std::vector<std::string> disk_paths;
    disk_paths.reserve(schemas.size());
    for (const FileDescriptor* file : schemas) {
      std::string disk_path;
      if (source_tree == nullptr ||
          !source_tree->VirtualFileToDiskFile(file->name(), &disk_path)) {
        PrintErrorLine(absl::StrCat("Unable to identify path for file ",
                               file->name()));
        return false;
      }
      disk_paths.push_back(std::move(disk_path));
    }

    auto add = [&text](const std::string& name) {
      if (name.find_first_of("\r\n") != std::string::npos) {
        PrintErrorLine(absl::StrCat(absl::CEscape(name),
                               ": cannot be written to a dependency file: it "
                               "contains a line break."));
        return false;
      }
      AppendMakeEscaped(name, &text);
      return true;
    };
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (!add(outputs[i])) return false;
      text.append(i + 1 == outputs.size() ? ":" : " \\\n");
    }
    for (size_t i = 0; i < disk_paths.size(); ++i) {
      if (i > 0) text.append("\\\n");
      text.push_back(' ');
      if (!add(disk_paths[i])) return false;
    }
  }
  return WriteWholeFile(dependency_out_name_, text);
}

bool CommandLineInterface::WriteDescriptorSet(
    const std::vector<const FileDescriptor*>& parsed_files) {
  absl::flat_hash_set<const FileDescriptor*> seen;
  if (!imports_in_descriptor_set_) {
    // Imports that are not themselves inputs count as already written; the
    // walk still puts every input after the inputs it depends on.
    absl::flat_hash_set<const FileDescriptor*> inputs(parsed_files.begin(),
                                                      parsed_files.end());
    for (const FileDescriptor* file : parsed_files) {
      for (int i = 0; i < file->dependency_count(); ++i) {
        if (!inputs.contains(file->dependency(i))) {
          seen.insert(file->dependency(i));
        }
      }
      for (int i = 0; i < file->option_dependency_count(); ++i) {
        const FileDescriptor* option_import =
            file->pool()->FindFileByName(file->option_dependency_name(i));
        if (option_import != nullptr && !inputs.contains(option_import)) {
          seen.insert(option_import);
        }
      }
    }
  }
  std::vector<const FileDescriptor*> ordered;
  for (const FileDescriptor* file : parsed_files) {
    AddWithDependencies(file, &seen, &ordered);
  }

  // The set is built on an arena: its many small parts are allocated and
  // freed in bulk.
  Arena arena;
  FileDescriptorSet& set = *Arena::Create<FileDescriptorSet>(&arena);
  for (const FileDescriptor* file : ordered) {
    FileDescriptorKest* entry = set.add_file();
    file->CopyTo(entry);
    if (source_info_in_descriptor_set_) file->CopySourceCodeInfoTo(entry);
    if (!retain_options_in_descriptor_set_) {
      StripSourceRetentionOptions(*file->pool(), *entry);
    }
    file->CopyJsonNameTo(entry);
  }
  return WriteWholeFile(descriptor_set_out_name_,
                        SerializeDeterministically(set));
}

bool CommandLineInterface::WriteEditionDefaults(const DescriptorPool& pool) {
  const Descriptor* feature_set =
      pool.FindMessageTypeByName("orvane.kestrium.FeatureSet");
  if (feature_set == nullptr) {
    PrintErrorLine(absl::StrCat(edition_defaults_out_name_,
                           ": Could not find FeatureSet in descriptor pool.  "
                           "Please make sure descriptor.kest is in your "
                           "import path"));
    return false;
  }
  std::vector<const FieldDescriptor*> extensions;
  pool.FindAllExtensions(feature_set, &extensions);
  std::sort(extensions.begin(), extensions.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  Edition minimum = edition_defaults_minimum_ == EDITION_UNKNOWN
                        ? EDITION_KEST2
                        : edition_defaults_minimum_;
  Edition maximum = edition_defaults_maximum_ == EDITION_UNKNOWN
                        ? EDITION_2024
                        : edition_defaults_maximum_;
  absl::StatusOr<FeatureSetDefaults> defaults =
      FeatureResolver::CompileDefaults(feature_set, extensions, minimum,
                                       maximum);
  if (!defaults.ok()) {
    PrintErrorLine(absl::StrCat(edition_defaults_out_name_, ": ",
                           defaults.status().message()));
    return false;
  }
  return WriteWholeFile(edition_defaults_out_name_,
                        SerializeDeterministically(*defaults));
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
