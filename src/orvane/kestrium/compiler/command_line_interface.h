// The schema compiler's driver, `CommandLineInterface`: everything the
// `kestc` program does.
//
// A host constructs one `CommandLineInterface`, registers its built-in back
// ends with `RegisterGenerator`, optionally enables external plug-ins with
// `AllowPlugins`, and returns `Run(argc, argv)` as its exit status. `Run`
// reads the command line (and argument files), finds the input schemas
// through the import path or in pre-built descriptor sets, builds them,
// runs every requested back end (in process, or as a plug-in program
// through the plug-in protocol), and only when all of them succeeded writes
// their output to directories or zip/jar/srcjar archives. It also writes
// descriptor sets, dependency files and compiled feature-set defaults,
// converts one message between the text and the binary form on the
// standard streams (--encode, --decode, --decode_raw), and lists unused
// field numbers.
//
// Output is collected per output location in a
// `CommandLineInterface::GeneratorContextImpl`: every stream it hands out
// is a `MemoryOutputStream` whose content lands in the context when the
// stream is destroyed.
//
// Single-threaded: one driver runs one back end at a time. Diagnostics go
// to standard error as whole lines; help, version, notices and the
// free-field listing go to standard output.

#ifndef ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_H_
#define ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/code_generator.h"
#include "orvane/kestrium/compiler/importer.h"
#include "orvane/kestrium/compiler/plugin.ks.h"
#include "orvane/kestrium/descriptor.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

class Descriptor;
class DescriptorDatabase;
class FileDescriptor;
class SimpleDescriptorDatabase;

namespace compiler {

// The compiler's driver.
class KESTRIUM_EXPORT CommandLineInterface {
 public:
  // Separates the elements of list-valued options.
  static constexpr char kPathSeparator = ':';

  // How diagnostics name their position (--error_format).
  enum class ErrorStyle {
    kGcc = 0,   // FILE:LINE:COLUMN: text
    kMsvs = 1,  // FILE(LINE) : error in column=COLUMN: text
  };

  class ErrorPrinter;
  class GeneratorContextImpl;
  class MemoryOutputStream;

  CommandLineInterface();
  CommandLineInterface(const CommandLineInterface&) = delete;
  CommandLineInterface& operator=(const CommandLineInterface&) = delete;
  ~CommandLineInterface();

  // Registers a built-in back end under `flag_name` (of the form
  // "--NAME_out"); `help_text` describes it in --help. The generator is not
  // owned and must outlive every `Run`. A later registration under the same
  // flag name replaces the earlier one.
  void RegisterGenerator(const std::string& flag_name,
                         CodeGenerator* generator,
                         const std::string& help_text);
  // As above, with an option flag (of the form "--NAME_opt") whose values
  // are passed to the generator after the output flag's own parameter.
  void RegisterGenerator(const std::string& flag_name,
                         const std::string& option_flag_name,
                         CodeGenerator* generator,
                         const std::string& help_text);

  // Enables plug-ins: a plug-in is the program `exe_name_prefix` + "gen-" +
  // NAME for the flags --NAME_out and --NAME_opt.
  void AllowPlugins(const std::string& exe_name_prefix);

  // Text printed by --version before the version line (empty by default).
  void SetVersionInfo(const std::string& text) { version_info_ = text; }

  // Runs the compiler on the command line `argv` (`argv[0]` is the program
  // name). Returns the exit status: 0 on success (and for --help,
  // --version and --notices), 1 on failure. Every failure is reported on
  // standard error. Per-run state is reset first (`Clear`), so a driver can
  // run again; the standard streams are flushed, never closed.
  int Run(int argc, const char* const argv[]);

  // Whether `flag` (--NAME_out or --NAME_opt, as written) names a plug-in:
  // plug-ins are allowed and NAME is made of ASCII letters, digits and "_"
  // only. On success stores the plug-in's program name in `plugin_name`;
  // otherwise stores "Unknown flag: " + `flag` in `error`. The program name
  // is what gets executed, so no NAME can reach a path ("/", "." and the
  // like are refused).
  bool PluginNameForFlag(absl::string_view flag, std::string* plugin_name,
                         std::string* error) const;

  // The request a back end receives for `parsed_files` (never empty):
  // `file_to_generate` lists them in order; `kest_file` holds each with
  // everything it imports or option-imports, every file after its
  // dependencies and each once, with JSON names, source code information
  // and all options. The entries of the command line's input files are
  // copied to `source_file_descriptors` and then rebuilt from their
  // descriptors with source-retention options stripped, source code
  // information unless `bootstrap`, and JSON names with
  // `include_json_names`. `parameter` is set when not empty; the compiler
  // version is 6.33.0.
  CodeGeneratorRequest CreateCodeGeneratorRequest(
      const std::vector<const FileDescriptor*>& parsed_files,
      const std::string& parameter, bool include_json_names,
      bool bootstrap) const;

  // Runs the plug-in `plugin_name` (the path given for it with --plugin,
  // else the name searched on PATH) on the request for `parsed_files`,
  // applies its response to `generator_context` and checks the features and
  // editions it announced against the files. On failure returns false with
  // `error` set (a transport failure is prefixed with `plugin_name` + ": ";
  // a failed feature or edition check prints its lines to standard error
  // and leaves `error` empty).
  bool GeneratePluginOutput(
      const std::vector<const FileDescriptor*>& parsed_files,
      const std::string& plugin_name, const std::string& parameter,
      GeneratorContext* generator_context, std::string* error);

  // Writes the files of `response` into `generator_context`, chunk by
  // chunk: a chunk with an insertion point inserts into the named file, a
  // chunk with a name starts that file, a chunk without either continues
  // the previous one. Returns false, with `error`, when the first chunk has
  // no name. Problems found when a stream closes (a file written twice, a
  // missing insertion point, ...) mark the context as failed instead.
  bool GenerateCodeFromResponse(const CodeGeneratorResponse& response,
                                GeneratorContext* generator_context,
                                const std::string& plugin_name,
                                std::string* error) const;

 private:
  friend class CommandLineInterfaceTester;
  friend class CommandLineInterfaceOutputTester;

  enum class RunMode { kCompile = 0, kEncode = 1, kDecode = 2, kPrint = 3 };
  enum class PrintKind { kNone = 0, kFreeFields = 1 };
  // What interpreting the command line, or one argument, asks for: go on,
  // stop with status 0 (help, version, notices), or fail with status 1.
  enum class ParseArgumentStatus { kContinue, kExit, kFail };

  // A registered built-in back end.
  struct GeneratorInfo {
    std::string flag_name;         // --NAME_out
    std::string option_flag_name;  // --NAME_opt, or empty
    CodeGenerator* generator = nullptr;  // Not owned.
    std::string help_text;
  };

  // One --NAME_out on the command line.
  struct OutputDirective {
    std::string name;  // The flag as written.
    CodeGenerator* generator = nullptr;  // Null for a plug-in.
    std::string parameter;
    std::string output_location;
  };

  // Output location -> the files generated for it.
  using GeneratorContextMap =
      std::map<std::string, std::unique_ptr<GeneratorContextImpl>>;

  // Resets the per-run state, option values and --plugin paths included;
  // registered generators, the plug-in prefix, the error format and the
  // version info are kept.
  void Clear();
  // `Run` after `Clear`, with the per-run objects (pool, databases, source
  // tree, output contexts) local to it.
  int RunOnce(int argc, const char* const argv[]);

  // ---- Command line ----
  // Reads `argv` into the per-run state, including argument-file expansion,
  // the plug-in option check and the mode checks.
  ParseArgumentStatus ParseArguments(int argc, const char* const argv[]);
  // Appends the lines of the argument file `file` to `arguments`; false
  // when it cannot be read.
  bool ExpandArgumentFile(const std::string& file,
                          std::vector<std::string>* arguments) const;
  // Splits one argument into name and value; returns true when the value
  // was attached to the name ("--name=value", "-Ivalue") or the argument is
  // an input file, so the next argument must not be taken as its value.
  bool ParseArgument(const std::string& arg, std::string* name,
                     std::string* value) const;
  ParseArgumentStatus InterpretArgument(const std::string& name,
                                        const std::string& value);
  void PrintHelpText() const;

  // ---- Inputs ----
  // Reads every --descriptor_set_in file into `databases` (one database
  // per file, in command-line order; a file name seen in an earlier set is
  // skipped).
  bool PopulateSimpleDescriptorDatabases(
      std::vector<std::unique_ptr<SimpleDescriptorDatabase>>* databases);
  // With descriptor sets only: every input must be in `fallback`.
  bool VerifyInputFilesInDescriptors(DescriptorDatabase* fallback);
  // Maps the import path (with the default include directories appended)
  // into `source_tree` and makes the input names import-path relative.
  bool InitializeDiskSourceTree(DiskSourceTree* source_tree,
                                DescriptorDatabase* fallback);
  // Appends the include directories that ship beside the running program.
  void AddDefaultKestPaths(
      std::vector<std::pair<std::string, std::string>>* paths) const;
  // Replaces `kest` by its virtual name when it is a disk file inside the
  // import path; reports why not otherwise.
  bool MakeKestKestPathRelative(DiskSourceTree* source_tree, std::string* kest,
                                DescriptorDatabase* fallback) const;
  bool MakeInputsBeKestPathRelative(DiskSourceTree* source_tree,
                                    DescriptorDatabase* fallback);
  // Installs the feature-set defaults for the built-in back ends of this
  // run (their feature extensions) into `pool`.
  bool SetupFeatureResolution(DescriptorPool* pool);
  // Builds every input into `pool` and appends it to `parsed_files`, with
  // the services and declared-dependency checks.
  bool ParseInputFiles(DescriptorPool* pool, DiskSourceTree* source_tree,
                       std::vector<const FileDescriptor*>* parsed_files);
  // Reserved field numbers and option targets, reported through
  // `error_printer_`; all files are checked before failing.
  bool RunWholeFileChecks(const std::vector<const FileDescriptor*>& files);
  // Files whose edition is later than the latest this compiler supports.
  bool EnforceKestcEditionsSupport(
      const std::vector<const FileDescriptor*>& parsed_files) const;

  // ---- Generation and outputs ----
  bool GenerateOutput(const std::vector<const FileDescriptor*>& parsed_files,
                      const OutputDirective& output_directive,
                      GeneratorContext* generator_context);
  // The make-style dependency file (--dependency_out).
  bool GenerateDependencyManifestFile(
      const std::vector<const FileDescriptor*>& parsed_files,
      const GeneratorContextMap& output_directories,
      DiskSourceTree* source_tree);
  // The FileDescriptorSet of the parsed files (--descriptor_set_out).
  bool WriteDescriptorSet(
      const std::vector<const FileDescriptor*>& parsed_files);
  // The compiled FeatureSetDefaults (--edition_defaults_out).
  bool WriteEditionDefaults(const DescriptorPool& pool);
  // --encode, --decode and --decode_raw on the standard streams.
  bool EncodeOrDecode(const DescriptorPool* pool);
  // One "free:" line per message, nested messages first.
  void PrintFreeFieldNumbers(const Descriptor* descriptor) const;

  // The checks of a back end's announced support against the files it is
  // about to receive; each problem is printed to standard error as a line.
  bool EnforceKest3OptionalSupport(
      const std::string& codegen_name, uint64_t supported_features,
      const std::vector<const FileDescriptor*>& parsed_files) const;
  bool EnforceEditionsSupport(
      const std::string& codegen_name, uint64_t supported_features,
      Edition minimum_edition, Edition maximum_edition,
      const std::vector<const FileDescriptor*>& parsed_files) const;

  // ---- Kept across runs ----
  std::string version_info_;
  // Flag name -> back end, in flag-name order (the help text's order).
  std::map<std::string, GeneratorInfo> generators_by_flag_name_;
  // Option flag name -> back end.
  absl::flat_hash_map<std::string, GeneratorInfo> generators_by_option_name_;
  // Empty: plug-ins are not allowed.
  std::string plugin_prefix_;
  ErrorStyle error_format_ = ErrorStyle::kGcc;

  // ---- Per run ----
  // Output flag name -> accumulated --NAME_opt values, comma-joined.
  absl::flat_hash_map<std::string, std::string> generator_parameters_;
  // Plug-in name -> accumulated --NAME_opt values, comma-joined.
  absl::flat_hash_map<std::string, std::string> plugin_parameters_;
  // Plug-in name -> program path, from --plugin.
  absl::flat_hash_map<std::string, std::string> plugins_;
  bool fatal_warnings_ = false;
  std::string executable_name_;
  RunMode mode_ = RunMode::kCompile;
  PrintKind print_mode_ = PrintKind::kNone;
  // (virtual path, disk path) pairs, in command-line order.
  std::vector<std::pair<std::string, std::string>> kest_path_;
  // The input files, in command-line order.
  std::vector<std::string> input_files_;
  absl::btree_set<std::string> direct_dependencies_;
  bool direct_dependencies_explicitly_set_ = false;
  std::string direct_dependencies_violation_msg_;
  absl::btree_set<std::string> option_dependencies_;
  bool option_dependencies_explicitly_set_ = false;
  std::string option_dependencies_violation_msg_;
  std::vector<OutputDirective> output_directives_;
  // Message type of --encode/--decode; empty with --decode_raw.
  std::string codec_type_;
  std::vector<std::string> descriptor_set_in_names_;
  std::string descriptor_set_out_name_;
  std::string edition_defaults_out_name_;
  Edition edition_defaults_minimum_ = EDITION_UNKNOWN;
  Edition edition_defaults_maximum_ = EDITION_UNKNOWN;
  std::string dependency_out_name_;
  bool imports_in_descriptor_set_ = false;
  bool source_info_in_descriptor_set_ = false;
  bool retain_options_in_descriptor_set_ = false;
  bool disallow_services_ = false;
  bool deterministic_output_ = false;
  bool experimental_editions_ = false;
  // Reports problems during a run; null outside `Run`.
  std::unique_ptr<ErrorPrinter> error_printer_;
};

// Prints the problems of one run as lines on standard error, naming files
// by their disk path when `tree` maps them: "FILE:LINE:COLUMN: text" (gcc
// style) or "FILE(LINE) : error in column=COLUMN: text" (msvs style);
// warnings say "warning:". It serves the importer, the tokenizer (as the
// file "input") and the descriptor pool; importer and tokenizer errors set
// `FoundErrors`, importer warnings `FoundWarnings`.
class KESTRIUM_EXPORT CommandLineInterface::ErrorPrinter
    : public MultiFileErrorCollector,
      public io::ErrorCollector,
      public DescriptorPool::ErrorCollector {
 public:
  // `tree` (not owned, may be null) maps virtual names to disk paths.
  explicit ErrorPrinter(ErrorStyle format, DiskSourceTree* tree = nullptr);
  ~ErrorPrinter() override;

  // Importer.
  void RecordError(absl::string_view filename, int line, int column,
                   absl::string_view message) override;
  void RecordWarning(absl::string_view filename, int line, int column,
                     absl::string_view message) override;
  // Tokenizer and text parser, reported under the name "input".
  void RecordError(int line, int column, absl::string_view message) override;
  void RecordWarning(int line, int column, absl::string_view message) override;
  // Descriptor pool; always without a position.
  void RecordError(absl::string_view filename, absl::string_view element_name,
                   const Message* descriptor, ErrorLocation location,
                   absl::string_view message) override;
  void RecordWarning(absl::string_view filename,
                     absl::string_view element_name, const Message* descriptor,
                     ErrorLocation location,
                     absl::string_view message) override;

  bool FoundErrors() const { return found_errors_; }
  bool FoundWarnings() const { return found_warnings_; }

 private:
  void AddErrorOrWarning(absl::string_view filename, int line, int column,
                         absl::string_view message, bool is_warning);

  const ErrorStyle format_;
  DiskSourceTree* const tree_;
  bool found_errors_ = false;
  bool found_warnings_ = false;
};

// ============================================================================
// In-memory output

// The files one output location receives during a run, kept in name order
// until the driver writes them. Streams it hands out must be destroyed
// before the files are read: a stream's content is applied on destruction,
// and streams opened later see what earlier ones wrote (so insertion into a
// file generated earlier in the run works).
//
// File names are checked when a stream is opened (`IsSafeOutputFileName` of
// zip_writer.h): an unsafe name fails the context with the C-escaped name +
// ": invalid output file name.", and the stream discards what it receives.
class KESTRIUM_EXPORT CommandLineInterface::GeneratorContextImpl
    : public GeneratorContext {
 public:
  // `parsed_files` is what `ListParsedFiles` returns; the descriptors must
  // outlive the context.
  explicit GeneratorContextImpl(
      const std::vector<const FileDescriptor*>& parsed_files);
  ~GeneratorContextImpl() override;

  io::ZeroCopyOutputStream* Open(const std::string& filename) override;
  io::ZeroCopyOutputStream* OpenForAppend(const std::string& filename) override;
  io::ZeroCopyOutputStream* OpenForInsert(
      const std::string& filename, const std::string& insertion_point) override;
  io::ZeroCopyOutputStream* OpenForInsertWithGeneratedCodeInfo(
      const std::string& filename, const std::string& insertion_point,
      const GeneratedCodeInfo& info) override;
  void ListParsedFiles(std::vector<const FileDescriptor*>* output) override;

  // File name -> content, in name order.
  const std::map<std::string, std::string>& files() const { return files_; }
  // Whether a stream failed to apply its content; such a context must not
  // be written.
  bool had_error() const { return had_error_; }
  // The problems found, one line each, as also printed to standard error.
  const std::vector<std::string>& errors() const { return errors_; }

  // Writes every file below the directory `prefix` (which ends in "/" and
  // must exist), creating the directories of nested names. Fails, writing
  // nothing, when the context had an error.
  bool WriteAllToDisk(const std::string& prefix);
  // Writes every file into the stored zip archive `filename`.
  bool WriteAllToZip(const std::string& filename);
  // Adds "META-INF/MANIFEST.MF" unless a back end generated one.
  void AddJarManifest();
  // Appends `prefix` + the name of every file (a leading "./" of the result
  // removed), for the dependency file.
  void GetOutputFilenames(const std::string& prefix,
                          std::vector<std::string>* output_filenames) const;

 private:
  friend class MemoryOutputStream;

  // Prints `line` to standard error and records it; with `fail` the context
  // is marked as failed.
  void Report(const std::string& line, bool fail);
  // Null when `filename` may be written below an output location.
  // Otherwise fails the context with the C-escaped name + ": invalid output
  // file name." and returns a stream that discards what is written to it.
  io::ZeroCopyOutputStream* RefuseInvalidFileName(const std::string& filename);

  std::map<std::string, std::string> files_;
  std::vector<const FileDescriptor*> parsed_files_;
  bool had_error_ = false;
  std::vector<std::string> errors_;
};

// A stream of a `GeneratorContextImpl`. It buffers what is written and, when
// destroyed, applies it to its file: a new file gets the text; appending
// adds it at the end; writing an existing file otherwise is an error
// ("Tried to write the same file twice."). With an insertion point the text
// goes in before the line that holds "@@kestc_insertion_point(NAME)",
// indented like that line (or, for a marker inside "/* */" on a line with
// code, right before the "/*", unindented), and the file's annotation
// files are updated (`UpdateMetadata`). An insertion that would make the
// file larger than 2 GiB (the reach of annotation offsets) is refused.
// Problems are reported through the context, which is then failed.
class KESTRIUM_EXPORT CommandLineInterface::MemoryOutputStream
    : public io::ZeroCopyOutputStream {
 public:
  // A plain file, or one appended to.
  MemoryOutputStream(GeneratorContextImpl* directory,
                     const std::string& filename, bool append_mode);
  // Insertion into `filename` at `insertion_point`, with the annotations of
  // the inserted text in `info` (offsets from the text's start).
  MemoryOutputStream(GeneratorContextImpl* directory,
                     const std::string& filename,
                     const std::string& insertion_point,
                     const GeneratedCodeInfo& info);
  ~MemoryOutputStream() override;

  bool Next(void** data, int* size) override { return inner_.Next(data, size); }
  void BackUp(int count) override { inner_.BackUp(count); }
  int64_t ByteCount() const override { return inner_.ByteCount(); }

 private:
  // Keeps the annotation file `meta_name` of the file this stream inserted
  // `insertion_length` bytes into, at `insertion_offset`, in step: existing
  // annotations at or after the offset move by the length (one that spans
  // the offset grows), and the inserted text's own annotations are added,
  // moved to where the text landed with `indent_length` bytes of indent per
  // inserted line. With `create`, a missing meta file is created (binary)
  // when there are annotations to record; otherwise a missing one is left
  // alone. A meta file is read as binary or text format and written back in
  // the same form; one that is neither is reported and left unchanged.
  void UpdateMetadata(const std::string& meta_name,
                      const std::string& insertion_content,
                      size_t insertion_offset, size_t insertion_length,
                      size_t indent_length, bool create);

  void InsertShiftedInfo(const std::string& insertion_content,
                         size_t insertion_offset, size_t indent_length,
                         GeneratedCodeInfo* target_info) const;
  void Close();

  GeneratorContextImpl* const directory_;
  const std::string filename_;
  const std::string insertion_point_;
  const bool append_mode_;
  std::string data_;
  io::StringOutputStream inner_;
  GeneratedCodeInfo info_to_insert_;
};

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_COMMAND_LINE_INTERFACE_H_
