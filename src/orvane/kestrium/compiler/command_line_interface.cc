#include "orvane/kestrium/compiler/command_line_interface.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/substitute.h"
#include "orvane/kestrium/compiler/retention.h"
#include "orvane/kestrium/compiler/subprocess.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/text_format.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

// Writes `line` and a newline to standard error in one call, so lines never
// interleave with other output.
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

// Appends `file` to `output` after everything it imports and option-imports,
// skipping files already there.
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

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
