#include "orvane/kestrium/compiler/command_line_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/substitute.h"
#include "orvane/kestrium/compiler/command_line_interface_internal.h"
#include "orvane/kestrium/compiler/plugin.h"
#include "orvane/kestrium/compiler/retention.h"
#include "orvane/kestrium/compiler/subprocess.h"
#include "orvane/kestrium/compiler/versions.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor_database.h"
#include "orvane/kestrium/dynamic_message.h"
#include "orvane/kestrium/feature_resolver.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/text_format.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace cli_internal {

void PrintErrorLine(absl::string_view line) {
  std::string text = absl::StrCat(line, "\n");
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void AddWithDependencies(const FileDescriptor* file,
                         absl::flat_hash_set<const FileDescriptor*>* seen,
                         std::vector<const FileDescriptor*>* output) {
  if (!seen->insert(file).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) {
    AddWithDependencies(file->dependency(i), seen, output);
  }
  for (int i = 0; i < file->option_dependency_count(); ++i) {
    const FileDescriptor* option_import =
        file->pool()->FindFileByName(file->option_dependency_name(i));
    if (option_import != nullptr) {
      AddWithDependencies(option_import, seen, output);
    }
  }
  output->push_back(file);
}

}  // namespace cli_internal

namespace {

using cli_internal::AddWithDependencies;
using cli_internal::PrintErrorLine;



bool HasKest3OptionalField(const Descriptor* message) {
  for (int i = 0; i < message->field_count(); ++i) {
    if (message->field(i)->kest3_optional()) return true;
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    if (HasKest3OptionalField(message->nested_type(i))) return true;
  }
  return false;
}

bool IsPluginNameCharacter(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Annotation offsets come from back ends and plug-ins: shifted in 64 bits
// and kept in the 32-bit range.
int32_t ShiftOffset(int32_t offset, int64_t by) {
  int64_t shifted = static_cast<int64_t>(offset) + by;
  shifted = std::min<int64_t>(shifted, std::numeric_limits<int32_t>::max());
  shifted = std::max<int64_t>(shifted, std::numeric_limits<int32_t>::min());
  return static_cast<int32_t>(shifted);
}

constexpr absl::string_view kInsertionPointPrefix = "@@kestc_insertion_point(";

}  // namespace

// ============================================================================
// CommandLineInterface: the protocol

CommandLineInterface::CommandLineInterface() = default;
CommandLineInterface::~CommandLineInterface() = default;

// ============================================================================
// ErrorPrinter

CommandLineInterface::ErrorPrinter::ErrorPrinter(ErrorStyle format,
                                                 DiskSourceTree* tree)
    : format_(format), tree_(tree) {}

CommandLineInterface::ErrorPrinter::~ErrorPrinter() = default;

void CommandLineInterface::ErrorPrinter::RecordError(absl::string_view filename,
                                                     int line, int column,
                                                     absl::string_view message) {
  found_errors_ = true;
  AddErrorOrWarning(filename, line, column, message, /*is_warning=*/false);
}

void CommandLineInterface::ErrorPrinter::RecordWarning(
    absl::string_view filename, int line, int column,
    absl::string_view message) {
  found_warnings_ = true;
  AddErrorOrWarning(filename, line, column, message, /*is_warning=*/true);
}

void CommandLineInterface::ErrorPrinter::RecordError(int line, int column,
                                                     absl::string_view message) {
  found_errors_ = true;
  AddErrorOrWarning("input", line, column, message, /*is_warning=*/false);
}

void CommandLineInterface::ErrorPrinter::RecordWarning(
    int line, int column, absl::string_view message) {
  AddErrorOrWarning("input", line, column, message, /*is_warning=*/true);
}

void CommandLineInterface::ErrorPrinter::RecordError(
    absl::string_view filename, absl::string_view /*element_name*/,
    const Message* /*descriptor*/, ErrorLocation /*location*/,
    absl::string_view message) {
  AddErrorOrWarning(filename, -1, -1, message, /*is_warning=*/false);
}

void CommandLineInterface::ErrorPrinter::RecordWarning(
    absl::string_view filename, absl::string_view /*element_name*/,
    const Message* /*descriptor*/, ErrorLocation /*location*/,
    absl::string_view message) {
  AddErrorOrWarning(filename, -1, -1, message, /*is_warning=*/true);
}

void CommandLineInterface::ErrorPrinter::AddErrorOrWarning(
    absl::string_view filename, int line, int column,
    absl::string_view message, bool is_warning) {
  std::string disk_file;
  std::string text;
  if (tree_ != nullptr && tree_->VirtualFileToDiskFile(filename, &disk_file)) {
    text = disk_file;
  } else {
    text = std::string(filename);
  }
  if (line != -1) {
    if (format_ == ErrorStyle::kMsvs) {
      absl::StrAppend(&text, "(", line + 1, ") : ",
                      is_warning ? "warning" : "error",
                      " in column=", column + 1);
    } else {
      absl::StrAppend(&text, ":", line + 1, ":", column + 1);
    }
  }
  absl::StrAppend(&text, is_warning ? ": warning: " : ": ", message);
  PrintErrorLine(text);
}

// ============================================================================
// CommandLineInterface

void CommandLineInterface::AllowPlugins(const std::string& exe_name_prefix) {
  plugin_prefix_ = exe_name_prefix;
}

bool CommandLineInterface::PluginNameForFlag(absl::string_view flag,
                                             std::string* plugin_name,
                                             std::string* error) const {
  absl::string_view middle = flag;
  bool is_plugin_flag =
      !plugin_prefix_.empty() && absl::ConsumePrefix(&middle, "--") &&
      (absl::ConsumeSuffix(&middle, "_out") ||
       absl::ConsumeSuffix(&middle, "_opt")) &&
      !middle.empty() &&
      std::all_of(middle.begin(), middle.end(), IsPluginNameCharacter);
  if (!is_plugin_flag) {
    *error = absl::StrCat("Unknown flag: ", flag);
    return false;
  }
  *plugin_name = absl::StrCat(plugin_prefix_, "gen-", middle);
  return true;
}

CodeGeneratorRequest CommandLineInterface::CreateCodeGeneratorRequest(
    const std::vector<const FileDescriptor*>& parsed_files,
    const std::string& parameter, bool include_json_names,
    bool bootstrap) const {
  KESTRIUM_CHECK(!parsed_files.empty());
  CodeGeneratorRequest request;
  if (!parameter.empty()) request.set_parameter(parameter);

  absl::flat_hash_set<const FileDescriptor*> seen;
  std::vector<const FileDescriptor*> ordered;
  for (const FileDescriptor* file : parsed_files) {
    request.add_file_to_generate(file->name());
    AddWithDependencies(file, &seen, &ordered);
  }
  for (const FileDescriptor* file : ordered) {
    FileDescriptorKest* kest = request.add_kest_file();
    file->CopyTo(kest);
    file->CopySourceCodeInfoTo(kest);
    file->CopyJsonNameTo(kest);
  }

  absl::flat_hash_set<absl::string_view> inputs(input_files_.begin(),
                                                input_files_.end());
  for (size_t i = 0; i < ordered.size(); ++i) {
    const FileDescriptor* file = ordered[i];
    if (!inputs.contains(file->name())) continue;
    FileDescriptorKest* entry = request.mutable_kest_file(static_cast<int>(i));
    *request.add_source_file_descriptors() = std::move(*entry);
    *entry = StripSourceRetentionOptions(*file,
                                         /*include_source_code_info=*/!bootstrap);
    if (!bootstrap && include_json_names) file->CopyJsonNameTo(entry);
  }

  Version* version = request.mutable_compiler_version();
  version->set_major(KESTRIUM_VERSION / 1000000);
  version->set_minor(KESTRIUM_VERSION / 1000 % 1000);
  version->set_patch(KESTRIUM_VERSION % 1000);
  version->set_suffix(KESTRIUM_VERSION_SUFFIX);
  return request;
}

bool CommandLineInterface::GeneratePluginOutput(
    const std::vector<const FileDescriptor*>& parsed_files,
    const std::string& plugin_name, const std::string& parameter,
    GeneratorContext* generator_context, std::string* error) {
  bool bootstrap = false;
  for (absl::string_view piece : absl::StrSplit(parameter, ',')) {
    if (piece == "bootstrap") bootstrap = true;
  }
  // The stand-alone forms of the built-in back ends get what those get.
  bool include_json_names =
      plugin_name != "kestc-gen-cpp" && plugin_name != "kestc-gen-java" &&
      plugin_name != "kestc-gen-mutable_java" &&
      plugin_name != "kestc-gen-python";
  CodeGeneratorRequest request = CreateCodeGeneratorRequest(
      parsed_files, parameter, include_json_names, bootstrap);

  Subprocess plugin;
  auto path = plugins_.find(plugin_name);
  if (path != plugins_.end()) {
    plugin.Start(path->second, Subprocess::ExactPath);
  } else {
    plugin.Start(plugin_name, Subprocess::PathLookup);
  }

  CodeGeneratorResponse response;
  std::string communicate_error;
  if (!plugin.Communicate(request, &response, &communicate_error)) {
    *error = absl::StrCat(plugin_name, ": ", communicate_error);
    return false;
  }

  if (!GenerateCodeFromResponse(response, generator_context, plugin_name,
                                error)) {
    return false;
  }

  bool supported =
      EnforceKest3OptionalSupport(plugin_name, response.supported_features(),
                                  parsed_files);
  supported &= EnforceEditionsSupport(
      plugin_name, response.supported_features(),
      static_cast<Edition>(response.minimum_edition()),
      static_cast<Edition>(response.maximum_edition()), parsed_files);

  if (!response.error().empty()) {
    *error = response.error();
    return false;
  }
  return supported;
}

bool CommandLineInterface::GenerateCodeFromResponse(
    const CodeGeneratorResponse& response, GeneratorContext* generator_context,
    const std::string& plugin_name, std::string* error) const {
  std::unique_ptr<io::ZeroCopyOutputStream> current;
  for (const CodeGeneratorResponse_File& chunk : response.file()) {
    if (!chunk.insertion_point().empty()) {
      current.reset();
      current.reset(generator_context->OpenForInsertWithGeneratedCodeInfo(
          chunk.name(), chunk.insertion_point(), chunk.generated_code_info()));
    } else if (!chunk.name().empty()) {
      current.reset();
      current.reset(generator_context->Open(chunk.name()));
    } else if (current == nullptr) {
      *error = absl::Substitute(
          "$0: First file chunk returned by plugin did not specify a file "
          "name.",
          plugin_name);
      return false;
    }
    // The content is data: copied as it is.
    const std::string& content = chunk.content();
    size_t written = 0;
    while (current != nullptr && written < content.size()) {
      void* buffer;
      int size;
      if (!current->Next(&buffer, &size)) break;
      size_t n = std::min(static_cast<size_t>(size), content.size() - written);
      memcpy(buffer, content.data() + written, n);
      written += n;
      if (n < static_cast<size_t>(size)) {
        current->BackUp(size - static_cast<int>(n));
      }
    }
  }
  return true;
}

bool CommandLineInterface::EnforceKest3OptionalSupport(
    const std::string& codegen_name, uint64_t supported_features,
    const std::vector<const FileDescriptor*>& parsed_files) const {
  if (supported_features & CodeGenerator::FEATURE_KEST3_OPTIONAL) return true;
  bool ok = true;
  for (const FileDescriptor* file : parsed_files) {
    if (file->edition() != EDITION_KEST3) continue;
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (HasKest3OptionalField(file->message_type(i))) {
        PrintErrorLine(absl::StrCat(
            file->name(),
            ": is a kest3 file that contains optional fields, but code "
            "generator ",
            codegen_name,
            " hasn't been updated to support optional fields in kest3. "
            "Please ask the owner of this code generator to support kest3 "
            "optional."));
        ok = false;
        break;
      }
    }
  }
  return ok;
}

bool CommandLineInterface::EnforceEditionsSupport(
    const std::string& codegen_name, uint64_t supported_features,
    Edition minimum_edition, Edition maximum_edition,
    const std::vector<const FileDescriptor*>& parsed_files) const {
  if (experimental_editions_) return true;
  bool ok = true;
  for (const FileDescriptor* file : parsed_files) {
    Edition edition = file->edition();
    if (edition <= EDITION_KEST3 || CanSkipEditionCheck(file->name())) {
      continue;
    }
    if (!(supported_features & CodeGenerator::FEATURE_SUPPORTS_EDITIONS)) {
      PrintErrorLine(absl::Substitute(
          "$0: is an editions file, but code generator $1 hasn't been "
          "updated to support editions yet.  Please ask the owner of this "
          "code generator to add support or switch back to kest2/kest3.\n\n"
          "See the editions overview in the kestrium documentation for "
          "more information.",
          file->name(), codegen_name));
      ok = false;
    } else if (edition < minimum_edition) {
      PrintErrorLine(absl::Substitute(
          "$0: is a file using edition $2, which isn't supported by code "
          "generator $1.  Please upgrade your file to at least edition $3.",
          file->name(), codegen_name, internal::ShortEditionName(edition),
          internal::ShortEditionName(minimum_edition)));
      ok = false;
    } else if (edition > maximum_edition) {
      PrintErrorLine(absl::Substitute(
          "$0: is a file using edition $2, which isn't supported by code "
          "generator $1.  Please ask the owner of this code generator to add "
          "support or switch back to a maximum of edition $3.",
          file->name(), codegen_name, internal::ShortEditionName(edition),
          internal::ShortEditionName(maximum_edition)));
      ok = false;
    }
  }
  return ok;
}

// ============================================================================
// GeneratorContextImpl

CommandLineInterface::GeneratorContextImpl::GeneratorContextImpl(
    const std::vector<const FileDescriptor*>& parsed_files)
    : parsed_files_(parsed_files) {}

CommandLineInterface::GeneratorContextImpl::~GeneratorContextImpl() = default;

io::ZeroCopyOutputStream* CommandLineInterface::GeneratorContextImpl::Open(
    const std::string& filename) {
  if (auto* refused = RefuseInvalidFileName(filename)) return refused;
  return new MemoryOutputStream(this, filename, /*append_mode=*/false);
}

io::ZeroCopyOutputStream*
CommandLineInterface::GeneratorContextImpl::OpenForAppend(
    const std::string& filename) {
  if (auto* refused = RefuseInvalidFileName(filename)) return refused;
  return new MemoryOutputStream(this, filename, /*append_mode=*/true);
}

io::ZeroCopyOutputStream*
CommandLineInterface::GeneratorContextImpl::OpenForInsert(
    const std::string& filename, const std::string& insertion_point) {
  if (auto* refused = RefuseInvalidFileName(filename)) return refused;
  return new MemoryOutputStream(this, filename, insertion_point,
                                GeneratedCodeInfo());
}

io::ZeroCopyOutputStream*
CommandLineInterface::GeneratorContextImpl::OpenForInsertWithGeneratedCodeInfo(
    const std::string& filename, const std::string& insertion_point,
    const GeneratedCodeInfo& info) {
  if (auto* refused = RefuseInvalidFileName(filename)) return refused;
  return new MemoryOutputStream(this, filename, insertion_point, info);
}

void CommandLineInterface::GeneratorContextImpl::ListParsedFiles(
    std::vector<const FileDescriptor*>* output) {
  *output = parsed_files_;
}

void CommandLineInterface::GeneratorContextImpl::Report(
    const std::string& line, bool fail) {
  PrintErrorLine(line);
  errors_.push_back(line);
  if (fail) had_error_ = true;
}

// ============================================================================
// MemoryOutputStream

CommandLineInterface::MemoryOutputStream::MemoryOutputStream(
    GeneratorContextImpl* directory, const std::string& filename,
    bool append_mode)
    : directory_(directory),
      filename_(filename),
      append_mode_(append_mode),
      inner_(&data_) {}

CommandLineInterface::MemoryOutputStream::MemoryOutputStream(
    GeneratorContextImpl* directory, const std::string& filename,
    const std::string& insertion_point, const GeneratedCodeInfo& info)
    : directory_(directory),
      filename_(filename),
      insertion_point_(insertion_point),
      append_mode_(false),
      inner_(&data_),
      info_to_insert_(info) {}

CommandLineInterface::MemoryOutputStream::~MemoryOutputStream() { Close(); }

void CommandLineInterface::MemoryOutputStream::Close() {
  // `data_` holds exactly what was written: the string stream shrinks it on
  // BackUp, and nothing was handed out beyond what the caller kept.
  auto& files = directory_->files_;
  auto [entry, inserted] = files.try_emplace(filename_);
  std::string* target = &entry->second;

  if (insertion_point_.empty()) {
    if (inserted) {
      target->swap(data_);
    } else if (append_mode_) {
      target->append(data_);
    } else {
      directory_->Report(
          absl::StrCat(filename_, ": Tried to write the same file twice."),
          /*fail=*/true);
    }
    return;
  }

  if (inserted) {
    files.erase(entry);
    directory_->Report(absl::StrCat(filename_,
                                    ": Tried to insert into file that "
                                    "doesn't exist."),
                       /*fail=*/true);
    return;
  }
  if (!data_.empty() && data_.back() != '\n') data_.push_back('\n');

  std::string marker =
      absl::StrCat(kInsertionPointPrefix, insertion_point_, ")");
  size_t marker_pos = target->find(marker);
  if (marker_pos == std::string::npos) {
    directory_->Report(absl::StrCat(filename_, ": insertion point \"",
                                    insertion_point_, "\" not found."),
                       /*fail=*/true);
    return;
  }

  size_t pos;
  absl::string_view indent;
  if (marker_pos >= 4 && target->compare(marker_pos - 3, 2, "/*") == 0) {
    // The marker sits inside a block comment, maybe after code on the same
    // line: insert right before the comment, without indent.
    pos = marker_pos - 3;
  } else {
    size_t line_start = target->rfind('\n', marker_pos);
    pos = line_start == std::string::npos ? 0 : line_start + 1;
    size_t blanks = target->find_first_not_of(" \t", pos);
    if (blanks == std::string::npos) blanks = target->size();
    indent = absl::string_view(*target).substr(pos, blanks - pos);
  }

  // Every inserted line is indented, so a long blank run before the marker
  // multiplies the text; files stay within what annotations can address.
  const size_t lines =
      static_cast<size_t>(std::count(data_.begin(), data_.end(), '\n'));
  const uint64_t grown_size = static_cast<uint64_t>(target->size()) +
                              data_.size() +
                              static_cast<uint64_t>(indent.size()) * lines;
  if (grown_size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    directory_->Report(
        absl::StrCat(filename_, ": insertion at \"", insertion_point_,
                     "\" would make the file larger than 2 GiB."),
        /*fail=*/true);
    return;
  }

  size_t inserted_length = data_.size();
  if (indent.empty()) {
    target->insert(pos, data_);
  } else {
    std::string indented;
    indented.reserve(data_.size() + indent.size() * lines);
    size_t start = 0;
    while (start < data_.size()) {
      size_t end = data_.find('\n', start);
      end = end == std::string::npos ? data_.size() : end + 1;
      indented.append(indent.data(), indent.size());
      indented.append(data_, start, end - start);
      start = end;
    }
    inserted_length = indented.size();
    target->insert(pos, indented);
  }

  // Annotation files of this file: the back end's ".ks.meta" (created when
  // the inserted text brings annotations) and, when present, the ".meta"
  // companion that C++ headers keep.
  size_t indent_length = indent.size();
  UpdateMetadata(absl::StrCat(filename_, ".ks.meta"), data_, pos,
                 inserted_length, indent_length, /*create=*/true);
  UpdateMetadata(absl::StrCat(filename_, ".meta"), data_, pos,
                 inserted_length, indent_length, /*create=*/false);
}

void CommandLineInterface::MemoryOutputStream::UpdateMetadata(
    const std::string& meta_name, const std::string& insertion_content,
    size_t insertion_offset, size_t insertion_length, size_t indent_length,
    bool create) {
  auto& files = directory_->files_;
  auto meta = files.find(meta_name);
  if (meta == files.end()) {
    if (!create || info_to_insert_.annotation_size() == 0) return;
    meta = files.try_emplace(meta_name).first;
  }

  GeneratedCodeInfo metadata;
  bool is_text_format = false;
  if (!metadata.ParseFromString(meta->second)) {
    metadata.Clear();
    if (!TextFormat::ParseFromString(meta->second, &metadata)) {
      directory_->Report(
          absl::StrCat(meta_name,
                       ": Could not parse metadata as wire or text format."),
          /*fail=*/false);
      return;
    }
    is_text_format = true;
  }

  const int64_t offset = static_cast<int64_t>(insertion_offset);
  const int64_t length = static_cast<int64_t>(insertion_length);
  // Shift in place; the inserted text's annotations go before the first
  // annotation at or after the insertion.
  const int old_size = metadata.annotation_size();
  int place = old_size;
  for (int i = 0; i < old_size; ++i) {
    GeneratedCodeInfo_Annotation* annotation = metadata.mutable_annotation(i);
    if (annotation->begin() >= offset) {
      if (place == old_size) place = i;
      annotation->set_begin(ShiftOffset(annotation->begin(), length));
      annotation->set_end(ShiftOffset(annotation->end(), length));
    } else if (annotation->end() > offset) {
      // Spans the insertion: it now also covers the inserted text.
      annotation->set_end(ShiftOffset(annotation->end(), length));
    }
  }
  InsertShiftedInfo(insertion_content, insertion_offset, indent_length,
                    &metadata);
  const int added = metadata.annotation_size() - old_size;
  for (int j = 0; j < added; ++j) {
    for (int k = old_size + j; k > place + j; --k) {
      metadata.mutable_annotation()->SwapElements(k, k - 1);
    }
  }

  std::string serialized;
  if (is_text_format) {
    // Unknown fields (from a plug-in's annotations) would print as numbers
    // the text parser refuses, making the file unreadable next time.
    metadata.DiscardUnknownFields();
    TextFormat::PrintToString(metadata, &serialized);
  } else {
    metadata.SerializeToString(&serialized);
  }
  meta->second.swap(serialized);
}

void CommandLineInterface::MemoryOutputStream::InsertShiftedInfo(
    const std::string& insertion_content, size_t insertion_offset,
    size_t indent_length, GeneratedCodeInfo* target_info) const {
  // Offsets where an inserted line starts (each got `indent_length` bytes of
  // indent in front); a newline that ends the content starts no line.
  std::vector<int64_t> line_starts = {0};
  for (size_t i = 0; i + 1 < insertion_content.size(); ++i) {
    if (insertion_content[i] == '\n') {
      line_starts.push_back(static_cast<int64_t>(i) + 1);
    }
  }
  auto shift = [&](int32_t offset) {
    // The first line always counts.
    int64_t lines = std::max<int64_t>(
        1, std::upper_bound(line_starts.begin(), line_starts.end(),
                            static_cast<int64_t>(offset)) -
               line_starts.begin());
    return ShiftOffset(offset, static_cast<int64_t>(insertion_offset) +
                                   static_cast<int64_t>(indent_length) * lines);
  };
  for (const GeneratedCodeInfo_Annotation& source :
       info_to_insert_.annotation()) {
    GeneratedCodeInfo_Annotation* annotation = target_info->add_annotation();
    *annotation = source;
    annotation->set_begin(shift(source.begin()));
    annotation->set_end(shift(source.end()));
  }
}

// ============================================================================
// CommandLineInterface: registration and the run

namespace {

// Writes all of `text` to `fd`, retrying on interruption.
void WriteToFd(int fd, absl::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void PrintOutput(absl::string_view text) { WriteToFd(STDOUT_FILENO, text); }

bool PathExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Flags that never take the next argument as their value.
bool IsValuelessFlag(absl::string_view name) {
  static constexpr absl::string_view kFlags[] = {
      "-h",
      "--help",
      "--version",
      "--notices",
      "--disallow_services",
      "--include_imports",
      "--include_source_info",
      "--retain_options",
      "--decode_raw",
      "--experimental_editions",
      "--print_free_field_numbers",
      "--experimental_allow_kest3_optional",
      "--deterministic_output",
      "--fatal_warnings",
      "--enable_codegen_trace",
  };
  return std::find(std::begin(kFlags), std::end(kFlags), name) !=
         std::end(kFlags);
}

// Appends one help entry: the flag in a 30-column field (on a line of its own
// when longer), then the description wrapped at 80 columns with continuation
// lines starting in the same column.
void AppendHelpEntry(absl::string_view flag, absl::string_view description,
                     std::string* out) {
  constexpr size_t kFlagColumn = 30;
  constexpr size_t kWidth = 80;
  std::string line = absl::StrCat("  ", flag);
  if (line.size() >= kFlagColumn) {
    absl::StrAppend(out, line, "\n");
    line.clear();
  }
  line.resize(kFlagColumn, ' ');
  bool first_word = true;
  for (absl::string_view word :
       absl::StrSplit(description, ' ', absl::SkipEmpty())) {
    if (!first_word && line.size() + 1 + word.size() > kWidth) {
      absl::StrAppend(out, line, "\n");
      line.assign(kFlagColumn, ' ');
      first_word = true;
    }
    if (!first_word) line.push_back(' ');
    absl::StrAppend(&line, word);
    first_word = false;
  }
  absl::StrAppend(out, line, "\n");
}

// The options of `entity` as a message of the pool's own options type of the
// same name, so that custom options of the schema are known fields, with the
// features the schema set on the entity put back in (the descriptor keeps
// them apart from its options). Without such a type in the pool, the
// generated type is used.
template <typename DescriptorT>
std::unique_ptr<Message> OptionsInPool(const DescriptorT& entity,
                                       const Message& options,
                                       const DescriptorPool* pool,
                                       DynamicMessageFactory* factory) {
  const Descriptor* type =
      pool->FindMessageTypeByName(options.GetDescriptor()->full_name());
  const Message* prototype =
      type != nullptr ? factory->GetPrototype(type) : nullptr;
  std::unique_ptr<Message> copy(prototype != nullptr ? prototype->New()
                                                     : options.New());
  if (!copy->ParseFromString(options.SerializeAsString())) {
    copy.reset(options.New());
    copy->CopyFrom(options);
  }
  const FeatureSet& features =
      internal::InternalFeatureHelper::GetUnresolvedFeatures(entity);
  const FieldDescriptor* features_field =
      copy->GetDescriptor()->FindFieldByName("features");
  if (features_field != nullptr &&
      features_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
      !features_field->is_repeated() && features.ByteSizeLong() > 0) {
    copy->GetReflection()
        ->MutableMessage(copy.get(), features_field)
        ->ParseFromString(features.SerializeAsString());
  }
  return copy;
}

absl::string_view TargetTypeName(FieldOptions::OptionTargetType type) {
  switch (type) {
    case FieldOptions::TARGET_TYPE_FILE:
      return "file";
    case FieldOptions::TARGET_TYPE_EXTENSION_RANGE:
      return "extension range";
    case FieldOptions::TARGET_TYPE_MESSAGE:
      return "message";
    case FieldOptions::TARGET_TYPE_FIELD:
      return "field";
    case FieldOptions::TARGET_TYPE_ONEOF:
      return "oneof";
    case FieldOptions::TARGET_TYPE_ENUM:
      return "enum";
    case FieldOptions::TARGET_TYPE_ENUM_ENTRY:
      return "enum entry";
    case FieldOptions::TARGET_TYPE_SERVICE:
      return "service";
    case FieldOptions::TARGET_TYPE_METHOD:
      return "method";
    default:
      return "unknown";
  }
}

constexpr int kFirstReservedNumber = 19000;
constexpr int kLastReservedNumber = 19999;
// One past the largest field number.
constexpr int kMaxFieldNumberEnd = 536870912;

// The whole-file checks of one run: reserved field numbers and option
// targets, each problem reported through the pool channel of `printer`.
class WholeFileChecker {
 public:
  WholeFileChecker(const FileDescriptor* file,
                   DescriptorPool::ErrorCollector* printer)
      : file_(file), printer_(printer), factory_(file->pool()) {}

  bool Check() {
    CheckOptions(*file_, file_->name(), FieldOptions::TARGET_TYPE_FILE);
    for (int i = 0; i < file_->message_type_count(); ++i) {
      CheckMessage(file_->message_type(i));
    }
    for (int i = 0; i < file_->enum_type_count(); ++i) {
      CheckEnum(file_->enum_type(i));
    }
    for (int i = 0; i < file_->extension_count(); ++i) {
      CheckField(file_->extension(i));
    }
    for (int i = 0; i < file_->service_count(); ++i) {
      const ServiceDescriptor* service = file_->service(i);
      CheckOptions(*service, service->full_name(),
                   FieldOptions::TARGET_TYPE_SERVICE);
      for (int j = 0; j < service->method_count(); ++j) {
        CheckOptions(*service->method(j),
                     service->method(j)->full_name(),
                     FieldOptions::TARGET_TYPE_METHOD);
      }
    }
    return ok_;
  }

 private:
  void Report(absl::string_view element, const std::string& message) {
    ok_ = false;
    printer_->RecordError(file_->name(), element, nullptr,
                          DescriptorPool::ErrorCollector::OTHER, message);
  }

  void CheckMessage(const Descriptor* message) {
    CheckOptions(*message, message->full_name(),
                 FieldOptions::TARGET_TYPE_MESSAGE);
    for (int i = 0; i < message->field_count(); ++i) {
      CheckField(message->field(i));
    }
    for (int i = 0; i < message->extension_count(); ++i) {
      CheckField(message->extension(i));
    }
    for (int i = 0; i < message->oneof_decl_count(); ++i) {
      CheckOptions(*message->oneof_decl(i),
                   message->oneof_decl(i)->full_name(),
                   FieldOptions::TARGET_TYPE_ONEOF);
    }
    for (int i = 0; i < message->extension_range_count(); ++i) {
      CheckOptions(*message->extension_range(i),
                   message->full_name(),
                   FieldOptions::TARGET_TYPE_EXTENSION_RANGE);
    }
    for (int i = 0; i < message->enum_type_count(); ++i) {
      CheckEnum(message->enum_type(i));
    }
    for (int i = 0; i < message->nested_type_count(); ++i) {
      CheckMessage(message->nested_type(i));
    }
  }

  void CheckEnum(const EnumDescriptor* enum_type) {
    CheckOptions(*enum_type, enum_type->full_name(),
                 FieldOptions::TARGET_TYPE_ENUM);
    for (int i = 0; i < enum_type->value_count(); ++i) {
      CheckOptions(*enum_type->value(i),
                   enum_type->value(i)->full_name(),
                   FieldOptions::TARGET_TYPE_ENUM_ENTRY);
    }
  }

  void CheckField(const FieldDescriptor* field) {
    if (field->number() >= kFirstReservedNumber &&
        field->number() <= kLastReservedNumber) {
      Report(field->full_name(),
             absl::Substitute("Field numbers $0 through $1 are reserved for "
                              "the kestrium library implementation.",
                              kFirstReservedNumber, kLastReservedNumber));
    }
    CheckOptions(*field, field->full_name(),
                 FieldOptions::TARGET_TYPE_FIELD);
  }

  template <typename DescriptorT>
  void CheckOptions(const DescriptorT& entity, absl::string_view element,
                    FieldOptions::OptionTargetType target) {
    // Most elements set no options and no features: nothing to check, and
    // no copy to make.
    if (entity.options().ByteSizeLong() == 0 &&
        internal::InternalFeatureHelper::GetUnresolvedFeatures(entity)
                .ByteSizeLong() == 0) {
      return;
    }
    std::unique_ptr<Message> options =
        OptionsInPool(entity, entity.options(), file_->pool(), &factory_);
    CheckOptionValues(*options, element, target);
  }

  void CheckOptionValues(const Message& options, absl::string_view element,
                         FieldOptions::OptionTargetType target) {
    const Reflection* reflection = options.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(options, &fields);
    for (const FieldDescriptor* field : fields) {
      const FieldOptions& field_options = field->options();
      if (field_options.targets_size() > 0) {
        bool allowed = false;
        for (int i = 0; i < field_options.targets_size(); ++i) {
          if (field_options.targets(i) == target) allowed = true;
        }
        if (!allowed) {
          Report(element,
                 absl::StrCat("Option ", field->full_name(),
                              " cannot be set on an entity of type `",
                              TargetTypeName(target), "`."));
        }
      }
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(options, field); ++i) {
          CheckOptionValues(reflection->GetRepeatedMessage(options, field, i),
                            element, target);
        }
      } else {
        CheckOptionValues(reflection->GetMessage(options, field), element,
                          target);
      }
    }
  }

  const FileDescriptor* const file_;
  DescriptorPool::ErrorCollector* const printer_;
  DynamicMessageFactory factory_;
  bool ok_ = true;
};

constexpr absl::string_view kNoticeText =
    "kestc contains the following software.\n"
    "\n"
    "kestrium: the kestc program, libkestc, libkestrium, libkestrium-lite,\n"
    "libutf8scan and libutf8check.\n"
    "Copyright The kestrium Authors.\n"
    "\n"
    "Abseil (https://abseil.io)\n"
    "Copyright The Abseil Authors.\n"
    "\n"
    "Licensed under the Apache License, Version 2.0 (the \"License\");\n"
    "you may not use this file except in compliance with the License.\n"
    "You may obtain a copy of the License at\n"
    "\n"
    "    https://www.apache.org/licenses/LICENSE-2.0\n"
    "\n"
    "Unless required by applicable law or agreed to in writing, software\n"
    "distributed under the License is distributed on an \"AS IS\" BASIS,\n"
    "WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or "
    "implied.\n"
    "See the License for the specific language governing permissions and\n"
    "limitations under the License.\n"
    "\n"
    "zlib (https://zlib.net), used by libkestrium\n"
    "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler\n"
    "\n"
    "This software is provided 'as-is', without any express or implied\n"
    "warranty.  In no event will the authors be held liable for any damages\n"
    "arising from the use of this software.\n"
    "\n"
    "Permission is granted to anyone to use this software for any purpose,\n"
    "including commercial applications, and to alter it and redistribute it\n"
    "freely, subject to the following restrictions:\n"
    "\n"
    "1. The origin of this software must not be misrepresented; you must "
    "not\n"
    "   claim that you wrote the original software. If you use this "
    "software\n"
    "   in a product, an acknowledgment in the product documentation would "
    "be\n"
    "   appreciated but is not required.\n"
    "2. Altered source versions must be plainly marked as such, and must not "
    "be\n"
    "   misrepresented as being the original software.\n"
    "3. This notice may not be removed or altered from any source "
    "distribution.\n";

}  // namespace

void CommandLineInterface::RegisterGenerator(const std::string& flag_name,
                                             CodeGenerator* generator,
                                             const std::string& help_text) {
  RegisterGenerator(flag_name, std::string(), generator, help_text);
}

void CommandLineInterface::RegisterGenerator(
    const std::string& flag_name, const std::string& option_flag_name,
    CodeGenerator* generator, const std::string& help_text) {
  auto previous = generators_by_flag_name_.find(flag_name);
  if (previous != generators_by_flag_name_.end() &&
      !previous->second.option_flag_name.empty()) {
    generators_by_option_name_.erase(previous->second.option_flag_name);
  }
  GeneratorInfo info;
  info.flag_name = flag_name;
  info.option_flag_name = option_flag_name;
  info.generator = generator;
  info.help_text = help_text;
  generators_by_flag_name_[flag_name] = info;
  if (!option_flag_name.empty()) {
    generators_by_option_name_[option_flag_name] = info;
  }
}

void CommandLineInterface::Clear() {
  executable_name_.clear();
  mode_ = RunMode::kCompile;
  print_mode_ = PrintKind::kNone;
  kest_path_.clear();
  input_files_.clear();
  direct_dependencies_.clear();
  direct_dependencies_explicitly_set_ = false;
  direct_dependencies_violation_msg_ =
      "File is imported but not declared in --direct_dependencies: %s";
  option_dependencies_.clear();
  option_dependencies_explicitly_set_ = false;
  option_dependencies_violation_msg_ =
      "File is option imported but not declared in --option_dependencies: %s";
  output_directives_.clear();
  codec_type_.clear();
  descriptor_set_in_names_.clear();
  descriptor_set_out_name_.clear();
  edition_defaults_out_name_.clear();
  edition_defaults_minimum_ = EDITION_UNKNOWN;
  edition_defaults_maximum_ = EDITION_UNKNOWN;
  dependency_out_name_.clear();
  imports_in_descriptor_set_ = false;
  source_info_in_descriptor_set_ = false;
  retain_options_in_descriptor_set_ = false;
  disallow_services_ = false;
  deterministic_output_ = false;
  experimental_editions_ = false;
  // Given per run like every other switch: a kept value would make the
  // flag's second-use check fail every later run that passes it.
  fatal_warnings_ = false;
  // Option values and plug-in paths belong to the command line they came
  // with: kept, they would be passed twice, name plug-ins the next command
  // line does not run, or fail it with "Unknown flag".
  generator_parameters_.clear();
  plugin_parameters_.clear();
  plugins_.clear();
  error_printer_.reset();
}

int CommandLineInterface::Run(int argc, const char* const argv[]) {
  Clear();
  int status = RunOnce(argc, argv);
  error_printer_.reset();
  return status;
}

int CommandLineInterface::RunOnce(int argc, const char* const argv[]) {
  switch (ParseArguments(argc, argv)) {
    case ParseArgumentStatus::kExit:
      return 0;
    case ParseArgumentStatus::kFail:
      return 1;
    case ParseArgumentStatus::kContinue:
      break;
  }

  // Pre-built descriptor sets, searched in command-line order.
  std::vector<std::unique_ptr<SimpleDescriptorDatabase>> databases;
  std::unique_ptr<MergedDescriptorDatabase> descriptor_set_database;
  if (!descriptor_set_in_names_.empty()) {
    if (!PopulateSimpleDescriptorDatabases(&databases)) return 1;
    std::vector<DescriptorDatabase*> raw_databases;
    for (const auto& database : databases) {
      raw_databases.push_back(database.get());
    }
    descriptor_set_database =
        std::make_unique<MergedDescriptorDatabase>(raw_databases);
  }

  std::unique_ptr<DiskSourceTree> source_tree;
  std::unique_ptr<SourceTreeDescriptorDatabase> source_tree_database;
  std::unique_ptr<DescriptorPool> pool;
  if (kest_path_.empty()) {
    // Only descriptor sets were given.
    if (!VerifyInputFilesInDescriptors(descriptor_set_database.get())) {
      return 1;
    }
    error_printer_ = std::make_unique<ErrorPrinter>(error_format_);
    pool = std::make_unique<DescriptorPool>(descriptor_set_database.get(),
                                            error_printer_.get());
  } else {
    source_tree = std::make_unique<DiskSourceTree>();
    if (!InitializeDiskSourceTree(source_tree.get(),
                                  descriptor_set_database.get())) {
      return 1;
    }
    error_printer_ =
        std::make_unique<ErrorPrinter>(error_format_, source_tree.get());
    source_tree_database = std::make_unique<SourceTreeDescriptorDatabase>(
        source_tree.get(), descriptor_set_database.get());
    source_tree_database->SetErrorCollector(error_printer_.get());
    // Only back ends and descriptor sets with source info read the
    // locations and comments of the schemas.
    source_tree_database->SetKeepSourceCodeInfo(
        !output_directives_.empty() || source_info_in_descriptor_set_);
    pool = std::make_unique<DescriptorPool>(
        source_tree_database.get(),
        source_tree_database->UseValidationErrorCollector());
  }

  pool->EnforceWeakDependencies(true);
  pool->EnforceOptionDependencies(true);
  pool->EnforceNamingStyle(true);
  pool->EnforceSymbolVisibility(true);
  if (!SetupFeatureResolution(pool.get())) return 1;
  if (mode_ == RunMode::kCompile) {
    pool->EnforceExtensionDeclarations(
        ExtDeclEnforcementLevel::kCustomExtensions);
  }

  std::vector<const FileDescriptor*> parsed_files;
  if (!ParseInputFiles(pool.get(), source_tree.get(), &parsed_files)) {
    return 1;
  }
  if (!RunWholeFileChecks(parsed_files)) return 1;
  if (!EnforceKestcEditionsSupport(parsed_files)) return 1;

  GeneratorContextMap output_directories;
  if (mode_ == RunMode::kCompile) {
    for (const OutputDirective& directive : output_directives_) {
      std::string location = directive.output_location;
      if (!absl::EndsWith(location, ".zip") &&
          !absl::EndsWith(location, ".jar") &&
          !absl::EndsWith(location, ".srcjar") &&
          !absl::EndsWith(location, "/")) {
        location.push_back('/');
      }
      std::unique_ptr<GeneratorContextImpl>& context =
          output_directories[location];
      if (context == nullptr) {
        context = std::make_unique<GeneratorContextImpl>(parsed_files);
      }
      if (!GenerateOutput(parsed_files, directive, context.get())) return 1;
      // Problems found while the streams closed were printed already.
      if (context->had_error()) return 1;
    }
    // Only now, with every back end done, does anything reach the disk.
    for (auto& [location, context] : output_directories) {
      bool written;
      if (absl::EndsWith(location, "/")) {
        written = context->WriteAllToDisk(location);
      } else {
        if (absl::EndsWith(location, ".jar")) context->AddJarManifest();
        written = context->WriteAllToZip(location);
      }
      if (!written) return 1;
    }
  }

  if (!dependency_out_name_.empty() &&
      !GenerateDependencyManifestFile(parsed_files, output_directories,
                                      source_tree.get())) {
    return 1;
  }
  if (!descriptor_set_out_name_.empty() && !WriteDescriptorSet(parsed_files)) {
    return 1;
  }
  if (!edition_defaults_out_name_.empty() && !WriteEditionDefaults(*pool)) {
    return 1;
  }

  if (mode_ == RunMode::kEncode || mode_ == RunMode::kDecode) {
    if (!EncodeOrDecode(pool.get())) return 1;
  }

  if (error_printer_->FoundErrors() ||
      (fatal_warnings_ && error_printer_->FoundWarnings())) {
    return 1;
  }

  if (mode_ == RunMode::kPrint) {
    switch (print_mode_) {
      case PrintKind::kFreeFields:
        for (const FileDescriptor* file : parsed_files) {
          for (int i = 0; i < file->message_type_count(); ++i) {
            PrintFreeFieldNumbers(file->message_type(i));
          }
        }
        return 0;
      case PrintKind::kNone:
        PrintErrorLine(
            "If the code reaches here, it usually means a bug of flag parsing "
            "in the CommandLineInterface.");
        return 1;
    }
  }
  return 0;
}

// ============================================================================
// Command line

CommandLineInterface::ParseArgumentStatus CommandLineInterface::ParseArguments(
    int argc, const char* const argv[]) {
  executable_name_ = argc > 0 && argv[0] != nullptr ? argv[0] : "kestc";
  if (argc < 2) {
    PrintHelpText();
    return ParseArgumentStatus::kExit;
  }

  // Argument files are expanded once: their own lines are taken as they
  // are, so a file that names itself cannot loop.
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    absl::string_view argument = argv[i];
    if (absl::ConsumePrefix(&argument, "@")) {
      if (!ExpandArgumentFile(std::string(argument), &arguments)) {
        PrintErrorLine(absl::StrCat("Failed to open argument file: ", argument));
        return ParseArgumentStatus::kFail;
      }
    } else {
      arguments.emplace_back(argument);
    }
  }
  if (arguments.empty()) {
    PrintHelpText();
    return ParseArgumentStatus::kExit;
  }

  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name;
    std::string value;
    if (!ParseArgument(arguments[i], &name, &value) &&
        !IsValuelessFlag(name)) {
      if (i + 1 == arguments.size() || absl::StartsWith(arguments[i + 1], "-")) {
        PrintErrorLine(absl::StrCat("Missing value for flag: ", name));
        if (name == "--decode") {
          PrintErrorLine("To decode an unknown message, use --decode_raw.");
        }
        return ParseArgumentStatus::kFail;
      }
      value = arguments[++i];
    }
    ParseArgumentStatus status = InterpretArgument(name, value);
    if (status != ParseArgumentStatus::kContinue) return status;
  }

  // Options of plug-ins that nothing on the command line runs. A C++ option
  // may go to C++ plug-ins without a C++ output of its own.
  std::vector<std::string> plugin_option_names;
  for (const auto& entry : plugin_parameters_) {
    plugin_option_names.push_back(entry.first);
  }
  std::sort(plugin_option_names.begin(), plugin_option_names.end());
  bool plugin_options_ok = true;
  for (const std::string& name : plugin_option_names) {
    if (plugins_.contains(name)) continue;
    if (name == absl::StrCat(plugin_prefix_, "gen-cpp")) continue;
    bool used = false;
    for (const OutputDirective& directive : output_directives_) {
      std::string plugin_name;
      std::string error;
      if (directive.generator == nullptr &&
          PluginNameForFlag(directive.name, &plugin_name, &error) &&
          plugin_name == name) {
        used = true;
        break;
      }
    }
    if (used) continue;
    absl::string_view middle = name;
    absl::ConsumePrefix(&middle, plugin_prefix_);
    absl::ConsumePrefix(&middle, "gen-");
    PrintErrorLine(absl::StrCat("Unknown flag: --", middle, "_opt"));
    plugin_options_ok = false;
  }
  if (!plugin_options_ok) return ParseArgumentStatus::kFail;

  if (kest_path_.empty() && descriptor_set_in_names_.empty()) {
    kest_path_.emplace_back("", ".");
  }

  // Mode checks; the first failure wins.
  const bool no_inputs =
      input_files_.empty() && descriptor_set_in_names_.empty();
  switch (mode_) {
    case RunMode::kCompile:
      if (input_files_.empty()) {
        PrintErrorLine("Missing input file.");
        return ParseArgumentStatus::kFail;
      }
      if (output_directives_.empty() && descriptor_set_out_name_.empty() &&
          edition_defaults_out_name_.empty()) {
        PrintErrorLine("Missing output directives.");
        return ParseArgumentStatus::kFail;
      }
      break;
    case RunMode::kDecode:
      if (codec_type_.empty()) {
        if (!input_files_.empty() || !descriptor_set_in_names_.empty()) {
          PrintErrorLine(
              "When using --decode_raw, no input files should be given.");
          return ParseArgumentStatus::kFail;
        }
        break;
      }
      if (no_inputs) {
        PrintErrorLine("Missing input file.");
        return ParseArgumentStatus::kFail;
      }
      break;
    case RunMode::kEncode:
    case RunMode::kPrint:
      if (no_inputs) {
        PrintErrorLine("Missing input file.");
        return ParseArgumentStatus::kFail;
      }
      break;
  }
  if (mode_ != RunMode::kCompile && !dependency_out_name_.empty()) {
    PrintErrorLine("Can only use --dependency_out=FILE when generating code.");
    return ParseArgumentStatus::kFail;
  }
  if (mode_ != RunMode::kEncode && deterministic_output_) {
    PrintErrorLine("Can only use --deterministic_output with --encode.");
    return ParseArgumentStatus::kFail;
  }
  if (!dependency_out_name_.empty() && input_files_.size() > 1) {
    PrintErrorLine(
        "Can only process one input file when using --dependency_out=FILE.");
    return ParseArgumentStatus::kFail;
  }
  if (descriptor_set_out_name_.empty()) {
    if (imports_in_descriptor_set_) {
      PrintErrorLine(
          "--include_imports only makes sense when combined with "
          "--descriptor_set_out.");
    }
    if (source_info_in_descriptor_set_) {
      PrintErrorLine(
          "--include_source_info only makes sense when combined with "
          "--descriptor_set_out.");
    }
    if (retain_options_in_descriptor_set_) {
      PrintErrorLine(
          "--retain_options only makes sense when combined with "
          "--descriptor_set_out.");
    }
  }
  return ParseArgumentStatus::kContinue;
}

bool CommandLineInterface::ExpandArgumentFile(
    const std::string& file, std::vector<std::string>* arguments) const {
  int fd;
  do {
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Read to the end; a read error (a directory, say) means the file cannot
  // be used, not that it is empty.
  std::string content;
  char buffer[4096];
  bool ok = true;
  while (true) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return false;
  if (content.empty()) return true;
  // One argument per line; a final line break ends the last line.
  if (content.back() == '\n') content.pop_back();
  for (absl::string_view line : absl::StrSplit(content, '\n')) {
    arguments->emplace_back(line);
  }
  return true;
}

bool CommandLineInterface::ParseArgument(const std::string& arg,
                                         std::string* name,
                                         std::string* value) const {
  if (arg.empty() || arg[0] != '-' || arg == "-") {
    // An input file.
    name->clear();
    *value = arg;
    return true;
  }
  if (absl::StartsWith(arg, "--")) {
    size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      *name = arg;
      value->clear();
      return false;
    }
    *name = arg.substr(0, equals);
    *value = arg.substr(equals + 1);
    return true;
  }
  *name = arg.substr(0, 2);
  *value = arg.substr(2);
  return !value->empty();
}

CommandLineInterface::ParseArgumentStatus
CommandLineInterface::InterpretArgument(const std::string& name,
                                        const std::string& value) {
  auto fail = [](absl::string_view message) {
    PrintErrorLine(message);
    return ParseArgumentStatus::kFail;
  };
  auto once = [&](bool already_given) {
    return already_given ? fail(absl::StrCat(name, " may only be passed once."))
                         : ParseArgumentStatus::kContinue;
  };

  if (name.empty()) {
    if (value.empty()) {
      return fail(absl::StrCat(
          "You seem to have passed an empty string as one of the arguments to ",
          executable_name_,
          ".  This is actually sort of hard to do.  Congrats.  Unfortunately "
          "it is not valid input so the program is going to die now."));
    }
    input_files_.push_back(value);
    return ParseArgumentStatus::kContinue;
  }

  if (name == "-I" || name == "--kest_path") {
    for (absl::string_view element : absl::StrSplit(value, kPathSeparator)) {
      std::string virtual_path;
      std::string disk_path;
      size_t equals = element.find('=');
      if (equals == absl::string_view::npos) {
        disk_path = std::string(element);
      } else {
        virtual_path = std::string(element.substr(0, equals));
        disk_path = std::string(element.substr(equals + 1));
      }
      if (disk_path.empty()) {
        return fail(
            "--kest_path passed empty directory name.  (Use \".\" for current "
            "directory.)");
      }
      if (!PathExists(disk_path)) {
        if (PathExists(std::string(element))) {
          // A directory whose name holds "=".
          virtual_path.clear();
          disk_path = std::string(element);
        } else {
          PrintErrorLine(
              absl::StrCat(disk_path, ": warning: directory does not exist."));
        }
      }
      kest_path_.emplace_back(std::move(virtual_path), std::move(disk_path));
    }
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--direct_dependencies" || name == "--option_dependencies") {
    const bool direct = name == "--direct_dependencies";
    bool& explicitly_set = direct ? direct_dependencies_explicitly_set_
                                  : option_dependencies_explicitly_set_;
    if (explicitly_set) {
      return fail(absl::StrCat(
          name, " may only be passed once. To specify multiple ",
          direct ? "direct" : "option",
          " dependencies, pass them all as a single parameter separated by "
          "':'."));
    }
    explicitly_set = true;
    absl::btree_set<std::string>& names =
        direct ? direct_dependencies_ : option_dependencies_;
    for (absl::string_view dependency :
         absl::StrSplit(value, kPathSeparator, absl::SkipEmpty())) {
      names.insert(std::string(dependency));
    }
    return ParseArgumentStatus::kContinue;
  }
  if (name == "--direct_dependencies_violation_msg") {
    direct_dependencies_violation_msg_ = value;
    return ParseArgumentStatus::kContinue;
  }
  if (name == "--option_dependencies_violation_msg") {
    option_dependencies_violation_msg_ = value;
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--descriptor_set_in") {
    if (!descriptor_set_in_names_.empty()) {
      return fail(absl::StrCat(
          name,
          " may only be passed once. To specify multiple descriptor sets, "
          "pass them all as a single parameter separated by '",
          std::string(1, kPathSeparator), "'."));
    }
    if (value.empty()) {
      return fail(absl::StrCat(name, " requires a non-empty value."));
    }
    if (!dependency_out_name_.empty()) {
      return fail(absl::StrCat(name, " cannot be used with --dependency_out."));
    }
    descriptor_set_in_names_ = absl::StrSplit(value, kPathSeparator);
    return ParseArgumentStatus::kContinue;
  }

  if (name == "-o" || name == "--descriptor_set_out" ||
      name == "--edition_defaults_out") {
    const bool defaults = name == "--edition_defaults_out";
    std::string& target =
        defaults ? edition_defaults_out_name_ : descriptor_set_out_name_;
    if (!target.empty()) {
      return fail(absl::StrCat(name, " may only be passed once."));
    }
    if (value.empty()) {
      return fail(absl::StrCat(name, " requires a non-empty value."));
    }
    if (mode_ != RunMode::kCompile) {
      return fail(defaults ? "Cannot use --encode or --decode and generate "
                             "defaults at the same time."
                           : "Cannot use --encode or --decode and generate "
                             "descriptors at the same time.");
    }
    target = value;
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--dependency_out") {
    if (!dependency_out_name_.empty()) {
      return fail(absl::StrCat(name, " may only be passed once."));
    }
    if (value.empty()) {
      return fail(absl::StrCat(name, " requires a non-empty value."));
    }
    if (!descriptor_set_in_names_.empty()) {
      return fail(
          absl::StrCat(name, " cannot be used with --descriptor_set_in."));
    }
    dependency_out_name_ = value;
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--include_imports") {
    ParseArgumentStatus status = once(imports_in_descriptor_set_);
    imports_in_descriptor_set_ = true;
    return status;
  }
  if (name == "--include_source_info") {
    ParseArgumentStatus status = once(source_info_in_descriptor_set_);
    source_info_in_descriptor_set_ = true;
    return status;
  }
  if (name == "--retain_options") {
    ParseArgumentStatus status = once(retain_options_in_descriptor_set_);
    retain_options_in_descriptor_set_ = true;
    return status;
  }
  if (name == "--fatal_warnings") {
    ParseArgumentStatus status = once(fatal_warnings_);
    fatal_warnings_ = true;
    return status;
  }

  if (name == "-h" || name == "--help") {
    PrintHelpText();
    return ParseArgumentStatus::kExit;
  }
  if (name == "--version") {
    if (!version_info_.empty()) PrintOutput(absl::StrCat(version_info_, "\n"));
    PrintOutput(absl::StrCat(KestcVersionLine(), "\n"));
    return ParseArgumentStatus::kExit;
  }
  if (name == "--notices") {
    PrintOutput(kNoticeText);
    return ParseArgumentStatus::kExit;
  }

  if (name == "--disallow_services") {
    disallow_services_ = true;
    return ParseArgumentStatus::kContinue;
  }
  if (name == "--experimental_allow_kest3_optional") {
    return ParseArgumentStatus::kContinue;
  }
  if (name == "--experimental_editions") {
    experimental_editions_ = true;
    return ParseArgumentStatus::kContinue;
  }
  if (name == "--deterministic_output") {
    deterministic_output_ = true;
    return ParseArgumentStatus::kContinue;
  }
  if (name == "--enable_codegen_trace") {
    setenv("KESTC_CODEGEN_TRACE", "yes", /*overwrite=*/0);
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--encode" || name == "--decode" || name == "--decode_raw") {
    if (mode_ != RunMode::kCompile) {
      return fail("Only one of --encode and --decode can be specified.");
    }
    if (!output_directives_.empty() || !descriptor_set_out_name_.empty()) {
      return fail(absl::StrCat("Cannot use ", name,
                               " and generate code or descriptors at the same "
                               "time."));
    }
    if (name == "--decode_raw") {
      if (!value.empty()) {
        return fail("--decode_raw does not take a parameter.");
      }
      mode_ = RunMode::kDecode;
      codec_type_.clear();
      return ParseArgumentStatus::kContinue;
    }
    if (value.empty()) {
      PrintErrorLine(absl::StrCat("Type name for ", name, " cannot be blank."));
      if (name == "--decode") {
        PrintErrorLine("To decode an unknown message, use --decode_raw.");
      }
      return ParseArgumentStatus::kFail;
    }
    mode_ = name == "--encode" ? RunMode::kEncode : RunMode::kDecode;
    codec_type_ = value;
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--error_format") {
    if (value == "gcc") {
      error_format_ = ErrorStyle::kGcc;
    } else if (value == "msvs") {
      error_format_ = ErrorStyle::kMsvs;
    } else {
      return fail(absl::StrCat("Unknown error format: ", value));
    }
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--plugin") {
    if (plugin_prefix_.empty()) {
      return fail("This compiler does not support plugins.");
    }
    std::string plugin_name;
    std::string path;
    size_t equals = value.find('=');
    if (equals != std::string::npos) {
      plugin_name = value.substr(0, equals);
      path = value.substr(equals + 1);
    } else {
      path = value;
      size_t slash = path.find_last_of('/');
      plugin_name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    plugins_[plugin_name] = path;
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--print_free_field_numbers") {
    if (mode_ != RunMode::kCompile) {
      return fail(absl::StrCat("Cannot use ", name,
                               " and use --encode, --decode or print other "
                               "info at the same time."));
    }
    if (!output_directives_.empty() || !descriptor_set_out_name_.empty()) {
      return fail(absl::StrCat("Cannot use ", name,
                               " and generate code or descriptors at the same "
                               "time."));
    }
    mode_ = RunMode::kPrint;
    print_mode_ = PrintKind::kFreeFields;
    return ParseArgumentStatus::kContinue;
  }

  if (name == "--edition_defaults_minimum" ||
      name == "--edition_defaults_maximum") {
    Edition& target = name == "--edition_defaults_minimum"
                          ? edition_defaults_minimum_
                          : edition_defaults_maximum_;
    if (target != EDITION_UNKNOWN) {
      return fail(absl::StrCat(name, " may only be passed once."));
    }
    Edition edition;
    if (!Edition_Parse(absl::StrCat("EDITION_", value), &edition) ||
        edition == EDITION_UNKNOWN) {
      return fail(absl::StrCat(name, " unknown edition \"", value, "\"."));
    }
    target = edition;
    return ParseArgumentStatus::kContinue;
  }

  // Output directives: registered back ends, then plug-ins.
  auto generator = generators_by_flag_name_.find(name);
  const bool is_registered_output = generator != generators_by_flag_name_.end();
  if (is_registered_output ||
      (!plugin_prefix_.empty() && absl::EndsWith(name, "_out"))) {
    if (!is_registered_output) {
      std::string plugin_name;
      std::string error;
      if (!PluginNameForFlag(name, &plugin_name, &error)) return fail(error);
    }
    if (mode_ != RunMode::kCompile) {
      return fail(
          "Cannot use --encode, --decode or print .kest info and generate "
          "code at the same time.");
    }
    OutputDirective directive;
    directive.name = name;
    directive.generator =
        is_registered_output ? generator->second.generator : nullptr;
    size_t colon = value.find(kPathSeparator);
    if (colon == std::string::npos) {
      directive.output_location = value;
    } else {
      directive.parameter = value.substr(0, colon);
      directive.output_location = value.substr(colon + 1);
    }
    // An empty location would otherwise mean the file system's root.
    if (directive.output_location.empty()) {
      return fail(absl::StrCat(name, " requires a non-empty value."));
    }
    output_directives_.push_back(std::move(directive));
    return ParseArgumentStatus::kContinue;
  }

  auto option_generator = generators_by_option_name_.find(name);
  if (option_generator != generators_by_option_name_.end()) {
    std::string& parameters =
        generator_parameters_[option_generator->second.flag_name];
    if (!parameters.empty()) parameters.push_back(',');
    parameters.append(value);
    return ParseArgumentStatus::kContinue;
  }
  if (absl::StartsWith(name, "--") && absl::EndsWith(name, "_opt")) {
    std::string plugin_name;
    std::string error;
    if (!PluginNameForFlag(name, &plugin_name, &error)) return fail(error);
    std::string& parameters = plugin_parameters_[plugin_name];
    if (!parameters.empty()) parameters.push_back(',');
    parameters.append(value);
    return ParseArgumentStatus::kContinue;
  }

  return fail(absl::StrCat("Unknown flag: ", name));
}

void CommandLineInterface::PrintHelpText() const {
  std::string text =
      absl::StrCat("Usage: ", executable_name_, " [OPTION] KEST_FILES\n",
                   "Compiles the schema files KEST_FILES and writes what the "
                   "options below ask for:\n");
  struct Entry {
    absl::string_view flag;
    absl::string_view description;
  };
  static constexpr Entry kEntries[] = {
      {"-IPATH, --kest_path=PATH",
       "Adds PATH to the import path, the directories in which schema files "
       "and their imports are looked up, in the order given. PATH may list "
       "several directories separated by ':'; an element VIRTUAL=DISK shows "
       "the directory DISK under the name prefix VIRTUAL. Without this flag "
       "and without --descriptor_set_in the current directory is used. Files "
       "not found on the path are looked up in the --descriptor_set_in "
       "sets."},
      {"--version", "Show version info and exit."},
      {"-h, --help", "Show this text and exit."},
      {"--encode=MESSAGE_TYPE",
       "Reads one message of type MESSAGE_TYPE in the text format from "
       "standard input and writes its binary encoding to standard output. "
       "The type must be defined in KEST_FILES or in a file they import."},
      {"--deterministic_output",
       "With --encode, writes map entries in key order, so that equal "
       "messages give equal bytes with this build of kestc. The order may "
       "differ between releases."},
      {"--decode=MESSAGE_TYPE",
       "Reads one binary message of type MESSAGE_TYPE from standard input "
       "and prints it in the text format on standard output. The type must "
       "be defined in KEST_FILES or in a file they import."},
      {"--decode_raw",
       "Reads one binary message of unknown type from standard input and "
       "prints its fields by number in the text format on standard output. "
       "Takes no KEST_FILES."},
      {"--descriptor_set_in=FILES",
       "Reads schema descriptions from FILES, a ':'-separated list of files "
       "each holding a FileDescriptorSet (defined in descriptor.kest). "
       "KEST_FILES and their imports are taken from these sets when the "
       "import path does not have them; of two descriptions of the same file "
       "the first one given wins."},
      {"-oFILE, --descriptor_set_out=FILE",
       "Writes a FileDescriptorSet (defined in descriptor.kest) describing "
       "KEST_FILES to FILE."},
      {"--include_imports",
       "With --descriptor_set_out, also writes every file KEST_FILES import, "
       "directly or not, so that the set stands on its own."},
      {"--include_source_info",
       "With --descriptor_set_out, keeps each file's SourceCodeInfo: source "
       "positions and comments of every definition. The set grows "
       "considerably."},
      {"--retain_options",
       "With --descriptor_set_out, keeps options of source retention, which "
       "are otherwise removed because only the compiler needs them."},
      {"--dependency_out=FILE",
       "Writes to FILE a make rule naming the files this run writes as "
       "targets and every schema file it read as their prerequisites."},
      {"--error_format=FORMAT",
       "How problems name their position: 'gcc' (FILE:LINE:COLUMN, the "
       "default) or 'msvs' (FILE(LINE) : error in column=COLUMN, as Visual "
       "Studio reads it)."},
      {"--fatal_warnings",
       "Makes the run fail with a non-zero exit status when any warning was "
       "printed."},
      {"--print_free_field_numbers",
       "Prints, for every message of KEST_FILES, the field numbers it does "
       "not use yet. Extension ranges and reserved ranges count as used."},
      {"--enable_codegen_trace",
       "Asks code generators to mark which part of them wrote each piece of "
       "their output. Only some generators support it."},
      {"--direct_dependencies=FILES",
       "The files, separated by ':', that the input files may import. An "
       "import of any other file is reported."},
      {"--direct_dependencies_violation_msg=TEXT",
       "The message printed for an import that --direct_dependencies does "
       "not list; each %s is replaced by the imported file's name."},
      {"--option_dependencies=FILES",
       "The files, separated by ':', that the input files may option-import. "
       "An option import of any other file is reported."},
      {"--option_dependencies_violation_msg=TEXT",
       "The message printed for an option import that --option_dependencies "
       "does not list; each %s is replaced by the imported file's name."},
      {"--disallow_services",
       "Fail when an input file defines a service."},
      {"--experimental_allow_kest3_optional",
       "Accepted for compatibility; optional fields in kest3 files are always "
       "allowed."},
      {"--experimental_editions",
       "Accept files of any edition, turning off every check of the editions "
       "the compiler and its code generators support."},
      {"--edition_defaults_out=FILE",
       "Writes a FeatureSetDefaults (defined in descriptor.kest) with the "
       "compiled feature defaults of the given edition range to FILE."},
      {"--edition_defaults_minimum=EDITION",
       "The earliest edition of --edition_defaults_out, e.g. 2023 (default: "
       "KEST2)."},
      {"--edition_defaults_maximum=EDITION",
       "The latest edition of --edition_defaults_out, e.g. 2024 (default: "
       "2024)."},
      {"--notices", "Show notice file and exit."},
  };
  for (const Entry& entry : kEntries) {
    AppendHelpEntry(entry.flag, entry.description, &text);
  }
  if (!plugin_prefix_.empty()) {
    AppendHelpEntry(
        "--plugin=EXECUTABLE",
        absl::StrCat(
            "Runs EXECUTABLE as a code generator plug-in. A flag --NAME_out "
            "runs the plug-in named ",
            plugin_prefix_,
            "gen-NAME, which is looked up on the PATH unless this flag "
            "gives its path. EXECUTABLE may take the form NAME=PATH to "
            "give the plug-in NAME the program PATH; otherwise the plug-in "
            "is named by the last component of the path."),
        &text);
  }
  for (const auto& [flag_name, info] : generators_by_flag_name_) {
    std::string line = absl::StrCat("  ", flag_name, "=OUT_DIR ");
    // The description starts in column 31 unless the flag is too long.
    if (line.size() < 30) line.resize(30, ' ');
    absl::StrAppend(&text, line, info.help_text, "\n");
  }
  AppendHelpEntry(
      "@<filename>",
      "Reads further arguments from the file <filename>, one per line, and "
      "puts them in place of this argument. The file is found relative to "
      "the working directory, not through the import path. Lines are taken "
      "as they stand: no quoting, escapes or wildcards, and spaces belong to "
      "the argument. A line starting with '@' inside the file is an "
      "ordinary argument.",
      &text);
  PrintOutput(text);
}

// ============================================================================
// Inputs

bool CommandLineInterface::PopulateSimpleDescriptorDatabases(
    std::vector<std::unique_ptr<SimpleDescriptorDatabase>>* databases) {
  absl::flat_hash_set<std::string> seen;
  for (const std::string& name : descriptor_set_in_names_) {
    int fd;
    do {
      fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      PrintErrorLine(absl::StrCat(name, ": ", strerror(errno)));
      return false;
    }
    FileDescriptorSet set;
    bool parsed = set.ParseFromFileDescriptor(fd);
    if (close(fd) != 0) {
      PrintErrorLine(absl::StrCat(name, ": close: ", strerror(errno)));
      return false;
    }
    if (!parsed) {
      PrintErrorLine(absl::StrCat(name, ": Unable to parse."));
      return false;
    }
    auto database = std::make_unique<SimpleDescriptorDatabase>();
    for (const FileDescriptorKest& file : set.file()) {
      // The first description of a file name wins.
      if (!seen.insert(file.name()).second) continue;
      if (!database->Add(file)) return false;
    }
    databases->push_back(std::move(database));
  }
  return true;
}

bool CommandLineInterface::VerifyInputFilesInDescriptors(
    DescriptorDatabase* fallback) {
  for (const std::string& input : input_files_) {
    FileDescriptorKest file;
    if (fallback == nullptr || !fallback->FindFileByName(input, &file)) {
      PrintErrorLine(absl::StrCat("Could not find file in descriptor database: ",
                                  input, ": ", strerror(ENOENT)));
      return false;
    }
    if (disallow_services_ && file.service_size() > 0) {
      PrintErrorLine(absl::StrCat(
          input, ": This file contains services, but --disallow_services was "
                 "used."));
      return false;
    }
  }
  return true;
}

bool CommandLineInterface::InitializeDiskSourceTree(
    DiskSourceTree* source_tree, DescriptorDatabase* fallback) {
  AddDefaultKestPaths(&kest_path_);
  for (const auto& [virtual_path, disk_path] : kest_path_) {
    source_tree->MapPath(virtual_path, disk_path);
  }
  return MakeInputsBeKestPathRelative(source_tree, fallback);
}

void CommandLineInterface::AddDefaultKestPaths(
    std::vector<std::pair<std::string, std::string>>* paths) const {
  constexpr size_t kBufferSize = 4096;
  char buffer[kBufferSize];
  ssize_t length = readlink("/proc/self/exe", buffer, kBufferSize);
  // A path that fills the buffer may have been cut short.
  if (length <= 0 || static_cast<size_t>(length) >= kBufferSize) return;
  std::string path(buffer, static_cast<size_t>(length));
  size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos) return;
  std::string dir = path.substr(0, separator);
  constexpr absl::string_view kMarker = "/orvane/kestrium/descriptor.kest";
  if (PathExists(absl::StrCat(dir, kMarker))) {
    paths->emplace_back("", dir);
    return;
  }
  std::string include = absl::StrCat(dir, "/include");
  if (PathExists(absl::StrCat(include, kMarker))) {
    paths->emplace_back("", include);
    return;
  }
  separator = dir.find_last_of("/\\");
  if (separator == std::string::npos) return;
  include = absl::StrCat(dir.substr(0, separator), "/include");
  if (PathExists(absl::StrCat(include, kMarker))) {
    paths->emplace_back("", include);
  }
}

bool CommandLineInterface::MakeKestKestPathRelative(
    DiskSourceTree* source_tree, std::string* kest,
    DescriptorDatabase* fallback) const {
  FileDescriptorKest fallback_file;
  const bool in_fallback =
      fallback != nullptr && fallback->FindFileByName(*kest, &fallback_file);

  if (!PathExists(*kest)) {
    if (in_fallback || source_tree->VirtualFileToDiskFile(*kest, nullptr)) {
      return true;
    }
    PrintErrorLine(absl::StrCat("Could not make kest path relative: ", *kest,
                                ": ", strerror(ENOENT)));
    return false;
  }

  std::string virtual_file;
  std::string shadowing_disk_file;
  switch (source_tree->DiskFileToVirtualFile(*kest, &virtual_file,
                                             &shadowing_disk_file)) {
    case DiskSourceTree::kSuccess:
      *kest = virtual_file;
      return true;
    case DiskSourceTree::kShadowed:
      PrintErrorLine(absl::StrCat(
          *kest, ": Input is shadowed in the --kest_path by \"",
          shadowing_disk_file,
          "\".  Either use the latter file as your input or reorder the "
          "--kest_path so that the former file's location comes first."));
      return false;
    case DiskSourceTree::kCannotOpen: {
      int error = errno;
      if (in_fallback) return true;
      std::string message = source_tree->GetLastErrorMessage();
      if (message.empty()) message = strerror(error);
      PrintErrorLine(absl::StrCat("Could not map to virtual file: ", *kest,
                                  ": ", message));
      return false;
    }
    case DiskSourceTree::kNoMapping: {
      if (in_fallback || source_tree->VirtualFileToDiskFile(*kest, nullptr)) {
        return true;
      }
      PrintErrorLine(absl::StrCat(
          *kest,
          ": File does not reside within any path specified using "
          "--kest_path (or -I).  You must specify a --kest_path which "
          "encompasses this file.  Note that the kest_path must be an exact "
          "prefix of the .kest file names -- kestc is too dumb to figure out "
          "when two paths (e.g. absolute and relative) are equivalent (it's "
          "harder than you think)."));
      return false;
    }
  }
  return false;
}

bool CommandLineInterface::MakeInputsBeKestPathRelative(
    DiskSourceTree* source_tree, DescriptorDatabase* fallback) {
  for (std::string& input : input_files_) {
    if (!MakeKestKestPathRelative(source_tree, &input, fallback)) return false;
  }
  return true;
}

bool CommandLineInterface::SetupFeatureResolution(DescriptorPool* pool) {
  std::vector<const FieldDescriptor*> feature_extensions;
  absl::flat_hash_set<const FieldDescriptor*> seen;
  for (const OutputDirective& directive : output_directives_) {
    if (directive.generator == nullptr) continue;
    const CodeGenerator& generator = *directive.generator;
    if (!experimental_editions_ &&
        (generator.GetSupportedFeatures() &
         CodeGenerator::FEATURE_SUPPORTS_EDITIONS)) {
      if (generator.MinimumEdition() != EDITION_KEST2) {
        PrintErrorLine(absl::StrCat(
            "Built-in generator ", directive.name,
            " specifies a minimum edition ",
            internal::ShortEditionName(generator.MinimumEdition()),
            " which is not the kestc minimum ",
            internal::ShortEditionName(EDITION_KEST2), "."));
        return false;
      }
      if (generator.MaximumEdition() != EDITION_2024) {
        PrintErrorLine(absl::StrCat(
            "Built-in generator ", directive.name,
            " specifies a maximum edition ",
            internal::ShortEditionName(generator.MaximumEdition()),
            " which is not the kestc maximum ",
            internal::ShortEditionName(EDITION_2024), "."));
        return false;
      }
    }
    for (const FieldDescriptor* extension : generator.FeatureExtensions()) {
      if (extension == nullptr || !extension->is_extension() ||
          extension->containing_type()->full_name() !=
              FeatureSet::descriptor()->full_name()) {
        PrintErrorLine(absl::StrCat("Built-in generator ", directive.name,
                                    " specifies an unknown feature "
                                    "extension."));
        return false;
      }
      if (seen.insert(extension).second) feature_extensions.push_back(extension);
    }
  }
  absl::StatusOr<FeatureSetDefaults> defaults =
      FeatureResolver::CompileDefaults(FeatureSet::descriptor(),
                                       feature_extensions, EDITION_KEST2,
                                       EDITION_2024);
  if (!defaults.ok()) {
    PrintErrorLine(defaults.status().message());
    return false;
  }
  absl::Status installed = pool->SetFeatureSetDefaults(*defaults);
  if (!installed.ok()) {
    PrintErrorLine(installed.message());
    return false;
  }
  return true;
}

bool CommandLineInterface::ParseInputFiles(
    DescriptorPool* pool, DiskSourceTree* source_tree,
    std::vector<const FileDescriptor*>* parsed_files) {
  if (source_tree != nullptr) {
    // Unused imports of the inputs themselves are worth a warning.
    for (const std::string& input : input_files_) {
      pool->AddDirectInputFile(input);
    }
  }
  bool ok = true;
  for (const std::string& input : input_files_) {
    const FileDescriptor* file = pool->FindFileByName(input);
    if (file == nullptr) {
      ok = false;
      break;
    }
    parsed_files->push_back(file);

    if (disallow_services_ && file->service_count() > 0) {
      PrintErrorLine(absl::StrCat(
          file->name(),
          ": This file contains services, but --disallow_services was used."));
      ok = false;
      break;
    }

    // The messages are the user's own text: "%s" is replaced as plain
    // text, everything else is printed as written.
    bool dependencies_ok = true;
    if (direct_dependencies_explicitly_set_) {
      for (int i = 0; i < file->dependency_count(); ++i) {
        const std::string& import = file->dependency(i)->name();
        if (direct_dependencies_.contains(import)) continue;
        PrintErrorLine(absl::StrCat(
            file->name(), ": ",
            absl::StrReplaceAll(direct_dependencies_violation_msg_,
                                {{"%s", import}})));
        dependencies_ok = false;
      }
    }
    if (option_dependencies_explicitly_set_) {
      for (int i = 0; i < file->option_dependency_count(); ++i) {
        const std::string& import = file->option_dependency_name(i);
        if (option_dependencies_.contains(import)) continue;
        PrintErrorLine(absl::StrCat(
            file->name(), ": ",
            absl::StrReplaceAll(option_dependencies_violation_msg_,
                                {{"%s", import}})));
        dependencies_ok = false;
      }
    }
    if (!dependencies_ok) {
      ok = false;
      break;
    }
  }
  pool->ClearDirectInputFiles();
  return ok;
}

bool CommandLineInterface::RunWholeFileChecks(
    const std::vector<const FileDescriptor*>& files) {
  bool ok = true;
  for (const FileDescriptor* file : files) {
    WholeFileChecker checker(file, error_printer_.get());
    if (!checker.Check()) ok = false;
  }
  return ok;
}

bool CommandLineInterface::EnforceKestcEditionsSupport(
    const std::vector<const FileDescriptor*>& parsed_files) const {
  if (experimental_editions_) return true;
  bool ok = true;
  for (const FileDescriptor* file : parsed_files) {
    if (CanSkipEditionCheck(file->name())) continue;
    if (file->edition() <= EDITION_2024) continue;
    PrintErrorLine(absl::Substitute(
        "$0: is a file using edition $1, which is later than the kestc "
        "maximum supported edition $2.",
        file->name(), internal::ShortEditionName(file->edition()),
        internal::ShortEditionName(EDITION_2024)));
    ok = false;
  }
  return ok;
}

// ============================================================================
// Generation

bool CommandLineInterface::GenerateOutput(
    const std::vector<const FileDescriptor*>& parsed_files,
    const OutputDirective& output_directive,
    GeneratorContext* generator_context) {
  std::string error;
  if (output_directive.generator == nullptr) {
    std::string plugin_name;
    if (!PluginNameForFlag(output_directive.name, &plugin_name, &error)) {
      PrintErrorLine(error);
      return false;
    }
    std::string parameter = output_directive.parameter;
    auto options = plugin_parameters_.find(plugin_name);
    if (options != plugin_parameters_.end() && !options->second.empty()) {
      if (!parameter.empty()) parameter.push_back(',');
      parameter.append(options->second);
    }
    if (!GeneratePluginOutput(parsed_files, plugin_name, parameter,
                              generator_context, &error)) {
      PrintErrorLine(absl::StrCat(output_directive.name, ": ", error));
      return false;
    }
    return true;
  }

  const CodeGenerator& generator = *output_directive.generator;
  std::string parameter = output_directive.parameter;
  auto options = generator_parameters_.find(output_directive.name);
  if (options != generator_parameters_.end() && !options->second.empty()) {
    if (!parameter.empty()) parameter.push_back(',');
    parameter.append(options->second);
  }

  const uint64_t features = generator.GetSupportedFeatures();
  bool supported =
      EnforceKest3OptionalSupport(output_directive.name, features, parsed_files);
  supported &= EnforceEditionsSupport(
      output_directive.name, features, generator.MinimumEdition(),
      generator.MaximumEdition(), parsed_files);
  if (!supported) {
    PrintErrorLine(absl::StrCat(output_directive.name, ": "));
    return false;
  }

  // In process, but through the same request a plug-in receives.
  CodeGeneratorRequest request =
      CreateCodeGeneratorRequest(parsed_files, parameter,
                                 /*include_json_names=*/false,
                                 /*bootstrap=*/false);
  CodeGeneratorResponse response;
  if (!RunGeneratorOnRequest(request, generator, &response, &error)) {
    PrintErrorLine(absl::StrCat(output_directive.name, ": ", error));
    return false;
  }
  if (!response.error().empty()) {
    PrintErrorLine(absl::StrCat(output_directive.name, ": ", response.error()));
    return false;
  }
  if (!GenerateCodeFromResponse(response, generator_context,
                                output_directive.name, &error)) {
    PrintErrorLine(absl::StrCat(output_directive.name, ": ", error));
    return false;
  }
  return true;
}

void CommandLineInterface::PrintFreeFieldNumbers(
    const Descriptor* descriptor) const {
  for (int i = 0; i < descriptor->nested_type_count(); ++i) {
    PrintFreeFieldNumbers(descriptor->nested_type(i));
  }

  // Occupied [start, end) ranges.
  std::vector<std::pair<int, int>> ranges;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    int number = descriptor->field(i)->number();
    ranges.emplace_back(number, number + 1);
  }
  for (int i = 0; i < descriptor->extension_range_count(); ++i) {
    ranges.emplace_back(descriptor->extension_range(i)->start_number(),
                        descriptor->extension_range(i)->end_number());
  }
  for (int i = 0; i < descriptor->reserved_range_count(); ++i) {
    ranges.emplace_back(descriptor->reserved_range(i)->start,
                        descriptor->reserved_range(i)->end);
  }
  std::sort(ranges.begin(), ranges.end());

  std::string line = absl::StrFormat("%-35s free:", descriptor->full_name());
  int next = 1;
  for (const auto& [start, end] : ranges) {
    if (next >= end) continue;
    if (next < start) {
      if (next + 1 == start) {
        absl::StrAppendFormat(&line, " %d", next);
      } else {
        absl::StrAppendFormat(&line, " %d-%d", next, start - 1);
      }
    }
    next = end;
  }
  if (next < kMaxFieldNumberEnd) absl::StrAppendFormat(&line, " %d-INF", next);
  line.push_back('\n');
  PrintOutput(line);
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
