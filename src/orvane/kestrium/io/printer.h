// The template printer through which code generators write their output.
//
// A `Printer` writes text to a `ZeroCopyOutputStream`, replaces variables
// marked by a delimiter character (by default '$'), keeps track of
// indentation, and can tell an `AnnotationCollector` which byte ranges of the
// output came from which schema element, which back ends store as
// `GeneratedCodeInfo` beside the generated file.
//
// Two call styles exist. `Emit` takes typed substitutions, which may be
// callbacks that print by themselves, and templates written as raw strings
// whose common indentation is removed:
//
//   io::Printer p(&stream);
//   p.Emit({{"name", message->name()},
//           {"fields", [&] { PrintFields(p, message); }}},
//          R"cc(
//            class $name$ {
//             public:
//              $fields$
//            };
//          )cc");
//
// `Print` takes string variables and prints its template as it is given:
//
//   p.Print("int $name$ = $value$;\n", "name", "x", "value", "1");
//
// Template rules, shared by both styles: a variable is a name between two
// delimiters; two delimiters in a row print one delimiter; spaces inside the
// delimiters around a name are printed around the value only when the value
// is not empty; `$_start$NAME$` ... `$_end$NAME$` mark a range that is
// reported to the collector with the annotation registered for NAME. A line
// that starts after a newline of the template is indented by the printer's
// current indentation plus the spaces it starts with, and a callback prints at
// the indentation of the line it is substituted into.
//
// Mistakes in templates (an undefined variable, a missing delimiter, ...) are
// programming errors of the back end and stop the process with a message
// naming the problem; `Print` checks them in debug builds only. Output stream
// failures are not reported per call: once the stream fails, `failed()` is
// true and nothing more is written.
//
// Thread safety: a printer is used by one thread at a time.

#ifndef ORVANE_KESTRIUM_IO_PRINTER_H_
#define ORVANE_KESTRIUM_IO_PRINTER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "orvane/kestrium/io/zero_copy_sink.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {

// Declared in descriptor.ks.h: NONE (0), SET (1) and ALIAS (2).
enum GeneratedCodeInfo_Annotation_Semantic : int;

namespace io {

// ============================================================================
// Annotation collectors

// Receives the annotated output ranges of a printer. Offsets count the bytes
// the printer has written, from zero.
class KESTRIUM_EXPORT AnnotationCollector {
 public:
  // What the annotated code does with the element (the values of
  // `GeneratedCodeInfo.Annotation.Semantic`).
  using Semantic = ::orvane::kestrium::GeneratedCodeInfo_Annotation_Semantic;

  virtual ~AnnotationCollector() = default;

  // Records that the output bytes [begin_offset, end_offset) came from the
  // element at `path` (a location path as in `SourceCodeInfo`) of the schema
  // file `file_path`.
  virtual void AddAnnotation(size_t begin_offset, size_t end_offset,
                             const std::string& file_path,
                             const std::vector<int>& path,
                             std::optional<Semantic> semantic) = 0;

  // Records the range [begin_offset, end_offset) with an annotation given as
  // a serialized `GeneratedCodeInfo.Annotation` (brace annotations of
  // `Printer::PrintPositional`). Its own begin and end are replaced.
  virtual void AddSerializedAnnotation(size_t begin_offset, size_t end_offset,
                                       absl::string_view annotation) = 0;
};

// An `AnnotationCollector` that appends one `Annotation` per range to a
// `GeneratedCodeInfo`-shaped message (not owned; it must outlive the
// collector). Instantiating it needs the definition of that message, e.g.
// `AnnotationKestCollector<GeneratedCodeInfo>` with descriptor.ks.h included.
template <typename AnnotationKest>
class AnnotationKestCollector : public AnnotationCollector {
 public:
  explicit AnnotationKestCollector(AnnotationKest* annotation_kest)
      : annotation_kest_(annotation_kest) {}

  void AddAnnotation(size_t begin_offset, size_t end_offset,
                     const std::string& file_path, const std::vector<int>& path,
                     std::optional<Semantic> semantic) override {
    auto* annotation = annotation_kest_->add_annotation();
    for (int index : path) annotation->add_path(index);
    annotation->set_source_file(file_path);
    annotation->set_begin(static_cast<int32_t>(begin_offset));
    annotation->set_end(static_cast<int32_t>(end_offset));
    if (semantic.has_value()) annotation->set_semantic(*semantic);
  }

  // An annotation whose bytes do not parse is left out.
  void AddSerializedAnnotation(size_t begin_offset, size_t end_offset,
                               absl::string_view annotation) override {
    typename AnnotationKest::Annotation parsed;
    if (!parsed.ParseFromString(annotation)) return;
    parsed.set_begin(static_cast<int32_t>(begin_offset));
    parsed.set_end(static_cast<int32_t>(end_offset));
    *annotation_kest_->add_annotation() = std::move(parsed);
  }

 private:
  AnnotationKest* const annotation_kest_;
};

// ============================================================================
// Printer

// Writes templates to a zero-copy output stream (see the file comment). The
// stream and the annotation collector are not owned and must outlive the
// printer; the stream holds exactly the printed bytes once the printer is
// destroyed. Variable frames pushed by `WithVars` and the like refer to the
// caller's data where noted and must end before it does.
class KESTRIUM_EXPORT Printer {
 public:
  // The environment variable that turns the code-generation trace on: when
  // it exists, every `Emit` first writes a comment line naming the file and
  // line of its caller. Read once per process.
  static constexpr absl::string_view kKestcCodegenTrace = "KESTC_CODEGEN_TRACE";
  static constexpr char kDefaultVariableDelimiter = '$';

  // How a printer is set up.
  struct Options {
    Options() = default;
    Options(char variable_delimiter, AnnotationCollector* annotation_collector)
        : variable_delimiter(variable_delimiter),
          annotation_collector(annotation_collector) {}

    // The character around variable names.
    char variable_delimiter = kDefaultVariableDelimiter;
    // Receives annotated ranges; not owned. None by default.
    AnnotationCollector* annotation_collector = nullptr;
    // Starts the comment lines of the code-generation trace.
    std::string comment_start = "//";
    // In `Emit` raw-string templates, this and the rest of its line are a
    // note for the template's reader and are not printed.
    std::string ignored_comment_start = "//~";
    // Spaces added by each `Indent()`. Must not be negative.
    int spaces_per_indent = 2;
    // Whether to write the code-generation trace; unset means "when the
    // environment variable `kKestcCodegenTrace` exists".
    std::optional<bool> enable_codegen_trace;
  };

  // Where a call was made, for the code-generation trace. `current()` used as
  // a default argument names the caller's file and line.
  class SourceLocation {
   public:
    constexpr SourceLocation() = default;
    static constexpr SourceLocation current(
        const char* file_name = __builtin_FILE(), int line = __builtin_LINE()) {
      return SourceLocation(file_name, line);
    }
    // Null when unknown.
    constexpr const char* file_name() const { return file_name_; }
    // 0 when unknown.
    constexpr int line() const { return line_; }

   private:
    constexpr SourceLocation(const char* file_name, int line)
        : file_name_(file_name), line_(line) {}
    const char* file_name_ = nullptr;
    int line_ = 0;
  };

  // Which schema element a substitution or a `$_start$NAME$` range came from.
  struct AnnotationRecord {
    using Semantic = AnnotationCollector::Semantic;

    // The whole file `file_path` (an empty path).
    explicit AnnotationRecord(std::string file_path,
                              std::optional<Semantic> semantic = std::nullopt)
        : file_path(std::move(file_path)), semantic(semantic) {}
    AnnotationRecord(std::string file_path, std::vector<int> path,
                     std::optional<Semantic> semantic = std::nullopt)
        : path(std::move(path)),
          file_path(std::move(file_path)),
          semantic(semantic) {}
    // A descriptor of any kind but the file itself (anything with
    // `GetLocationPath` and `file()`).
    template <typename DescriptorT,
              typename = std::enable_if_t<!std::is_convertible_v<
                  const DescriptorT*, absl::string_view>>>
    explicit AnnotationRecord(const DescriptorT* descriptor,
                              std::optional<Semantic> semantic = std::nullopt)
        : file_path(descriptor->file()->name()), semantic(semantic) {
      descriptor->GetLocationPath(&path);
    }

    std::vector<int> path;
    std::string file_path;
    std::optional<Semantic> semantic;
  };

  // A substitution value: text, or a callback that prints by itself. The
  // owned form (`Value`) lives in a `Sub`; the view form (`ValueView`) refers
  // to one while a template is printed.
  template <bool kOwned>
  struct ValueImpl {
    using StringType =
        std::conditional_t<kOwned, std::string, absl::string_view>;
    // Prints the value; returns false when the callback was already running
    // (a substitution that reaches itself).
    using Callback = std::function<bool()>;
    using CallbackType = std::conditional_t<kOwned, Callback, const Callback*>;

    const StringType* AsString() const {
      return std::get_if<StringType>(&value);
    }
    const Callback* AsCallback() const {
      if constexpr (kOwned) {
        return std::get_if<Callback>(&value);
      } else {
        const CallbackType* callback = std::get_if<CallbackType>(&value);
        return callback == nullptr ? nullptr : *callback;
      }
    }

    std::variant<StringType, CallbackType> value;
    // When the template text right after the variable starts with one of
    // these characters, that character is not printed.
    StringType consume_after;
    // When the value prints nothing, the parentheses that follow (not their
    // contents) are not printed either.
    bool consume_parens_if_empty = false;
  };
  using Value = ValueImpl<true>;
  using ValueView = ValueImpl<false>;

  // Turns a substitution argument into a value: strings as they are, numbers
  // in decimal, a single character as itself, and anything callable without
  // arguments into a callback.
  template <typename T>
  static Value ToStringOrCallback(T&& arg);

 private:
  class SubIndex;

 public:
  // One substitution of `Emit`, `WithVars` or `WithDefs`:
  //
  //   Printer::Sub("name", value)
  //   Printer::Sub("field", field_name).AnnotatedAs(AnnotationRecord(field))
  //   Printer::Sub("body", [&] { ... }).WithSuffix(";")
  class Sub {
   public:
    template <typename T>
    Sub(std::string key, T&& value)
        : key_(std::move(key)),
          value_(ToStringOrCallback(std::forward<T>(value))) {}

    // Reports the printed range of this substitution, and `$_start$KEY$`
    // ranges, with `annotation`.
    Sub&& AnnotatedAs(AnnotationRecord annotation) && {
      annotation_ = std::move(annotation);
      return std::move(*this);
    }
    // After this substitution, skips the first character of the following
    // template text when it is one of `consume_after` (so that `$body$;`
    // prints no stray ";" after a callback that ends its own statement).
    Sub&& WithSuffix(std::string consume_after) && {
      value_.consume_after = std::move(consume_after);
      return std::move(*this);
    }
    // When this substitution prints nothing, drops the parentheses of the
    // call that follows it: `$wrap$(x)` prints "x".
    Sub&& ConditionalFunctionCall() && {
      value_.consume_parens_if_empty = true;
      return std::move(*this);
    }

    const std::string& key() const { return key_; }
    // The text of a string substitution; a callback one is a fatal error.
    absl::string_view value() const;

   private:
    friend class Printer;
    friend class SubIndex;

    std::string key_;
    Value value_;
    std::optional<AnnotationRecord> annotation_;
  };

  // Removes the lookup frames pushed by `WithVars`, `WithDefs` or
  // `WithAnnotations` when destroyed. Scopes must end in the reverse order of
  // their creation.
  class [[nodiscard]] Scope {
   public:
    Scope(Scope&& other) noexcept
        : printer_(std::exchange(other.printer_, nullptr)),
          var_depth_(other.var_depth_),
          annotation_depth_(other.annotation_depth_) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope();

   private:
    friend class Printer;
    Scope(Printer* printer, size_t var_depth, size_t annotation_depth)
        : printer_(printer),
          var_depth_(var_depth),
          annotation_depth_(annotation_depth) {}

    Printer* printer_;
    size_t var_depth_;         // frames to remove: stack size after the push,
    size_t annotation_depth_;  // or 0 for none
  };

  // A printer writing to `output` (not owned; it must outlive the printer).
  explicit Printer(ZeroCopyOutputStream* output);
  Printer(ZeroCopyOutputStream* output, Options options);
  Printer(ZeroCopyOutputStream* output, char variable_delimiter,
          AnnotationCollector* annotation_collector = nullptr);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer();

  // Prints `format` with the substitutions `vars` (checked first: a key given
  // twice is a fatal error). A format that starts with a newline is a raw
  // string: the newline is dropped, the indentation of its first line (not
  // counting lines starting with "#" or blank lines) is removed from every
  // line, notes after `ignored_comment_start` are removed (a line holding
  // only a note disappears), trailing empty lines are dropped, and the
  // output always ends with a newline. A raw-string line whose substitutions
  // printed nothing, or ended with their own newline, leaves no empty line.
  void Emit(std::initializer_list<Sub> vars, absl::string_view format,
            SourceLocation loc = SourceLocation::current());
  void Emit(absl::Span<const Sub> vars, absl::string_view format,
            SourceLocation loc = SourceLocation::current());
  void Emit(absl::string_view format,
            SourceLocation loc = SourceLocation::current()) {
    Emit(absl::Span<const Sub>(), format, loc);
  }

  // Prints `text` with string variables given as key, value, key, value...
  // The ranges of the printed variables are kept for `Annotate` until the
  // next `Print`.
  template <typename... Args>
  void Print(absl::string_view text, const Args&... args) {
    static_assert(sizeof...(args) % 2 == 0,
                  "Print needs a value for every variable name");
    const absl::string_view pairs[] = {absl::string_view(args)..., ""};
    PrintPairs(text, absl::MakeConstSpan(pairs, sizeof...(args)));
  }
  // Prints `text` with the variables of `vars` (a map from string to string).
  template <typename Map>
  void Print(const Map& vars, absl::string_view text) {
    PushMapFrame(&vars);
    PrintImpl(text, {}, PrintCallOptions());
    var_lookups_.pop_back();
  }

  // Positional formatting: `$1$` ... `$9$` print the arguments, which must
  // be used in order (an argument may be repeated once reached) and all of
  // them; `${N$` ... `$}$` report the range between them with argument N, a
  // serialized `GeneratedCodeInfo.Annotation`, to the collector. Named
  // variables come from `vars`.
  template <typename Map>
  void PrintPositional(absl::Span<const std::string> args, const Map& vars,
                       absl::string_view format) {
    PushMapFrame(&vars);
    PrintImpl(format, args, PositionalOptions());
    var_lookups_.pop_back();
  }

  // While the returned scope lives, the string variables of `vars` (a map
  // from string to string, not copied: it must outlive the scope) are looked
  // up before those of enclosing scopes.
  template <typename Map>
  Scope WithVars(const Map* vars) {
    PushMapFrame(vars);
    return Scope(this, var_lookups_.size(), 0);
  }
  // The same for copies of `vars`; callbacks are a fatal error here.
  Scope WithVars(std::initializer_list<Sub> vars) {
    return WithDefs(vars, /*allow_callbacks=*/false);
  }
  // The general form: copies of `vars` become one variable frame and one
  // annotation frame (for the annotated ones), as in `Emit`.
  Scope WithDefs(absl::Span<const Sub> vars, bool allow_callbacks);
  // While the returned scope lives, `$_start$NAME$`/`$_end$NAME$` ranges
  // find their annotation in `annotations` (a map from string to
  // `AnnotationRecord`, not copied: it must outlive the scope).
  template <typename Map>
  Scope WithAnnotations(const Map* annotations) {
    annotation_lookups_.push_back(
        [annotations](absl::string_view name) -> const AnnotationRecord* {
          auto it = FindInMap(*annotations, name, 0);
          return it == annotations->end() ? nullptr : &it->second;
        });
    return Scope(this, 0, annotation_lookups_.size());
  }

  // The string value of the nearest variable frame defining `name`. A
  // missing variable or a callback is a fatal error.
  absl::string_view LookupVar(absl::string_view name);

  // Adds `spaces_per_indent` spaces to the indentation of following lines.
  void Indent() { indent_ += spaces_per_indent_; }
  // Removes them again. An outdent below zero is ignored (and is a fatal
  // error in debug builds).
  void Outdent();

  // Reports the range from the start of the variable `begin_varname` to the
  // end of `end_varname`, as printed by the latest `Print`, to the
  // collector (nothing without one). Unknown variables, and variables
  // printed more than once, are errors checked in debug builds only; a range
  // that would end before it begins is not reported.
  void Annotate(absl::string_view begin_varname, absl::string_view end_varname,
                absl::string_view file_path, const std::vector<int>& path,
                std::optional<AnnotationCollector::Semantic> semantic =
                    std::nullopt);
  // The same for a whole schema file.
  void Annotate(absl::string_view begin_varname, absl::string_view end_varname,
                absl::string_view file_path) {
    Annotate(begin_varname, end_varname, file_path, {});
  }
  // The same for a descriptor (anything with `GetLocationPath` and
  // `file()`).
  template <typename DescriptorT,
            typename = std::enable_if_t<
                !std::is_convertible_v<const DescriptorT*, absl::string_view>>>
  void Annotate(absl::string_view begin_varname, absl::string_view end_varname,
                const DescriptorT* descriptor,
                std::optional<AnnotationCollector::Semantic> semantic =
                    std::nullopt) {
    if (options_.annotation_collector == nullptr) return;
    std::vector<int> path;
    descriptor->GetLocationPath(&path);
    Annotate(begin_varname, end_varname, descriptor->file()->name(), path,
             semantic);
  }
  // One variable's range.
  template <typename DescriptorT,
            typename = std::enable_if_t<
                !std::is_convertible_v<const DescriptorT*, absl::string_view>>>
  void Annotate(absl::string_view varname, const DescriptorT* descriptor,
                std::optional<AnnotationCollector::Semantic> semantic =
                    std::nullopt) {
    Annotate(varname, varname, descriptor, semantic);
  }

  // Writes `size` bytes of `data` with indentation (before each line's first
  // character other than a newline) and parenthesis dropping, but no
  // variable substitution.
  void WriteRaw(const char* data, size_t size);
  void WriteRaw(absl::string_view data) { WriteRaw(data.data(), data.size()); }

  // Whether the output stream has failed; nothing is written after that.
  bool failed() const { return sink_.failed(); }

 private:
  // How one template is printed; the three public call styles each use one
  // fixed set.
  struct PrintOptions {
    std::optional<SourceLocation> loc;
    // Template errors are fatal in debug builds and skipped otherwise.
    bool checks_are_debug_only = false;
    // Keep the printed range of every variable for `Annotate`.
    bool use_substitution_map = false;
    // `${N$` and `$}$` annotate ranges with positional arguments.
    bool use_curly_brace_substitutions = false;
    // `$N$` prints positional argument N.
    bool allow_digit_substitutions = true;
    // Spaces around a name inside the delimiters go around a non-empty
    // value.
    bool strip_spaces_around_vars = true;
    // A template starting with a newline is a raw string.
    bool strip_raw_string_indentation = false;
    // `$_start$NAME$` and `$_end$NAME$` mark annotated ranges.
    bool use_annotation_frames = true;
  };

  static PrintOptions EmitOptions(SourceLocation loc) {
    PrintOptions opts;
    opts.loc = loc;
    opts.strip_raw_string_indentation = true;
    return opts;
  }
  static PrintOptions PrintCallOptions() {
    PrintOptions opts;
    opts.checks_are_debug_only = true;
    opts.use_substitution_map = true;
    opts.allow_digit_substitutions = false;
    return opts;
  }
  static PrintOptions PositionalOptions() {
    PrintOptions opts;
    opts.use_curly_brace_substitutions = true;
    return opts;
  }

  // What a variable lookup finds.
  struct LookupResult {
    ValueView value;
    const AnnotationRecord* annotation = nullptr;
  };
  using VarLookup = std::function<bool(absl::string_view, LookupResult*)>;
  using AnnotationLookup =
      std::function<const AnnotationRecord*(absl::string_view)>;

  // The printed range of a variable of `Print`.
  struct SubstitutionRange {
    size_t begin;
    size_t end;
    bool printed_more_than_once;
  };

  // A position that moves past the indentation and blank lines written
  // while it is active: the start of a callback's output.
  struct LineStartMark {
    size_t position;
    bool active;
  };

  class Format;

  // Heterogeneous lookup when the map supports it, a key copy otherwise.
  template <typename Map>
  static auto FindInMap(const Map& map, absl::string_view key, int)
      -> decltype(map.find(key)) {
    return map.find(key);
  }
  template <typename Map>
  static auto FindInMap(const Map& map, absl::string_view key, long) {
    return map.find(typename Map::key_type(key));
  }

  template <typename Map>
  void PushMapFrame(const Map* vars) {
    var_lookups_.push_back([vars](absl::string_view name, LookupResult* out) {
      auto it = FindInMap(*vars, name, 0);
      if (it == vars->end()) return false;
      out->value.value = absl::string_view(it->second);
      return true;
    });
  }

  void PrintPairs(absl::string_view text,
                  absl::Span<const absl::string_view> pairs);
  void PrintImpl(absl::string_view format, absl::Span<const std::string> args,
                 PrintOptions opts);
  // Splits a template into lines of text and variable chunks.
  Format TokenizeFormat(absl::string_view format, const PrintOptions& opts);
  // True when `cond` holds; otherwise a fatal error, or (with debug-only
  // checks in an optimised build) false.
  bool Validate(bool cond, const PrintOptions& opts,
                absl::FunctionRef<std::string()> message);
  bool Validate(bool cond, const PrintOptions& opts, absl::string_view message);
  bool LookupInFrames(absl::string_view name, LookupResult* out) const;
  const AnnotationRecord* LookupAnnotation(absl::string_view name) const;
  void PopFrames(size_t var_depth, size_t annotation_depth);
  void IndentIfAtStart();
  // Writes bytes of one line (a newline only at the end), dropping pending
  // parentheses.
  void WriteLineBytes(const char* data, size_t size);
  size_t bytes_written() const { return sink_.bytes_written(); }
  bool CodegenTraceEnabled() const;

  zc_sink_internal::ZeroCopyStreamByteSink sink_;
  Options options_;
  size_t spaces_per_indent_;
  size_t indent_ = 0;
  bool at_start_of_line_ = true;

  // Lookup frames, most recent last.
  std::vector<VarLookup> var_lookups_;
  std::vector<AnnotationLookup> annotation_lookups_;

  // Ranges of the variables printed by the latest `Print`, and those of them
  // printed empty at the start of a line (their ranges move when that line's
  // indentation is written).
  absl::flat_hash_map<std::string, SubstitutionRange> substitutions_;
  std::vector<std::string> line_start_variables_;
  std::vector<LineStartMark> line_start_marks_;

  // Parenthesis dropping: the current depth, and the depths whose next
  // parenthesis pair is not written (innermost last).
  int paren_depth_ = 0;
  std::vector<int> paren_depth_to_omit_;
};

// ============================================================================
// Inline definitions

template <typename T>
Printer::Value Printer::ToStringOrCallback(T&& arg) {
  using Decayed = std::decay_t<T>;
  Value value;
  if constexpr (std::is_same_v<Decayed, std::string>) {
    value.value = std::string(std::forward<T>(arg));
  } else if constexpr (std::is_convertible_v<const Decayed&,
                                             absl::string_view>) {
    value.value = std::string(absl::string_view(arg));
  } else if constexpr (std::is_same_v<Decayed, char>) {
    value.value = std::string(1, arg);
  } else if constexpr (std::is_arithmetic_v<Decayed>) {
    value.value = absl::StrCat(arg);
  } else {
    static_assert(std::is_invocable_v<Decayed&>,
                  "a substitution is a string, a number or a callback");
    // The flag marks the callback while it runs, so that a substitution
    // reaching itself is caught instead of recursing without end.
    value.value = Value::Callback(
        [callback = Decayed(std::forward<T>(arg)), running = false]() mutable {
          if (running) return false;
          running = true;
          callback();
          running = false;
          return true;
        });
  }
  return value;
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_IO_PRINTER_H_
