/*
 * Prints text templates to an output stream, replacing delimited variables and keeping track of
 * indentation and byte positions. Emit and PrintPairs push a lookup frame, run PrintImpl and pop
 * it, while WithDefs leaves its frames in place until the returned Scope ends; lookups go from the
 * newest frame to the oldest. PrintImpl has TokenizeFormat cut the template into lines and chunks,
 * then writes them through WriteRaw and WriteLineBytes to the sink. A callback value may print
 * again in the middle of this, so indentation, line state, pending parentheses and position marks
 * live in the printer and are shared by nested calls. Annotation ranges are byte offsets in the
 * output, which is why indentation is written before a start position is taken.
 */
#include "orvane/kestrium/io/printer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {

namespace {

// The environment is read once, on first use, so changing it later has no effect. The variable
// only has to exist; its value does not matter.
bool EnvironmentEnablesTrace() {
  static const bool enabled =
      std::getenv(std::string(Printer::kKestcCodegenTrace).c_str()) != nullptr;
  return enabled;
}

// Counts spaces only; a tab ends the run and stays in the text.
size_t LeadingSpaces(absl::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] == ' ') ++n;
  return n;
}

// Empty text counts as blank. Tabs do too, although LeadingSpaces does not count them.
bool IsBlank(absl::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// The last character only stands in for the delimiter. Code that compares cuts it off, so a
// printer with another delimiter uses the same words.
constexpr absl::string_view kStartMarker = "_start$";
constexpr absl::string_view kEndMarker = "_end$";

// Variables of `_start`/`_end` markers carry the delimiter that joined them
// to their name; any delimiter character works since only the text after the
// first one is the name.
bool ConsumeMarker(absl::string_view* var, absl::string_view marker,
                   char delimiter) {
  const absl::string_view word = marker.substr(0, marker.size() - 1);
  // The length test comes first because the delimiter is then read at index word.size(). A plain
  // variable called `_start` has nothing there and is not a marker.
  if (var->size() <= word.size() || !absl::StartsWith(*var, word) ||
      (*var)[word.size()] != delimiter) {
    return false;
  }
  // With `$` as delimiter, `_start$foo` becomes `foo`. When the function returns false, the view
  // is left as it was.
  var->remove_prefix(word.size() + 1);
  return true;
}

}  // namespace

// ============================================================================
// Substitution frames

// The variables of one `Emit` or `WithDefs` call, found by name: a scan for a
// few, a hash map beyond.
class Printer::SubIndex {
 public:
  // The constructor and Find must compare against this limit in the same way, because the map is
  // filled only above it.
  static constexpr size_t kLinearLimit = 16;

  // Keeps a view of the caller's substitutions and pointers into them, so they must stay in place
  // while the index is used. A repeated name is fatal at either size; 16 entries need at most 120
  // comparisons.
  explicit SubIndex(absl::Span<const Sub> subs) : subs_(subs) {
    if (subs.size() > kLinearLimit) {
      by_name_.reserve(subs.size());
      for (const Sub& sub : subs) {
        if (!by_name_.emplace(sub.key_, &sub).second) Repeated(sub.key_);
      }
    } else {
      for (size_t i = 0; i < subs.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (subs[i].key_ == subs[j].key_) Repeated(subs[i].key_);
        }
      }
    }
  }

  const Sub* Find(absl::string_view name) const {
    if (subs_.size() > kLinearLimit) {
      auto it = by_name_.find(name);
      return it == by_name_.end() ? nullptr : it->second;
    }
    for (const Sub& sub : subs_) {
      if (sub.key_ == name) return &sub;
    }
    return nullptr;
  }

  // Fills `out` only on a hit, so a caller can try the next frame with the same object. The result
  // points into the Sub and is valid only as long as the frame.
  bool FindValue(absl::string_view name, LookupResult* out) const {
    const Sub* sub = Find(name);
    if (sub == nullptr) return false;
    const Value& value = sub->value_;
    if (const std::string* text = value.AsString()) {
      out->value.value = absl::string_view(*text);
    } else {
      out->value.value = value.AsCallback();
    }
    out->value.consume_after = value.consume_after;
    out->value.consume_parens_if_empty = value.consume_parens_if_empty;
    out->annotation = sub->annotation_.has_value() ? &*sub->annotation_ : nullptr;
    return true;
  }

  // Null means either an unknown name or a variable without an annotation. LookupAnnotation treats
  // both alike and goes on to older frames.
  const AnnotationRecord* FindAnnotation(absl::string_view name) const {
    const Sub* sub = Find(name);
    return sub == nullptr || !sub->annotation_.has_value() ? nullptr
                                                           : &*sub->annotation_;
  }

 private:
  // Ends the process, so the constructor need not handle a half-built index.
  [[noreturn]] static void Repeated(absl::string_view key) {
    KESTRIUM_LOG(FATAL) << "repeated variable in Emit() or WithVars() call: \""
                        << key << "\"";
    std::abort();
  }

  absl::Span<const Sub> subs_;
  // Stays empty for sets that are searched by scanning.
  absl::flat_hash_map<absl::string_view, const Sub*> by_name_;
};

// Only text can be returned as a view, so asking a callback substitution for its value is fatal.
absl::string_view Printer::Sub::value() const {
  const std::string* text = value_.AsString();
  KESTRIUM_CHECK(text != nullptr)
      << "the substitution \"" << key_ << "\" is a callback";
  return *text;
}

// A scope without a printer has nothing to pop.
Printer::Scope::~Scope() {
  if (printer_ != nullptr) printer_->PopFrames(var_depth_, annotation_depth_);
}

// A depth is the size of the frame stack just after the push, and 0 means that no frame was
// pushed. A frame with depth 2 can be popped only while the stack holds two frames, so ending
// scopes out of order stops here instead of removing someone else's variables.
void Printer::PopFrames(size_t var_depth, size_t annotation_depth) {
  if (var_depth != 0) {
    KESTRIUM_CHECK_EQ(var_lookups_.size(), var_depth)
        << "printer scopes must end in reverse order";
    var_lookups_.pop_back();
  }
  if (annotation_depth != 0) {
    KESTRIUM_CHECK_EQ(annotation_lookups_.size(), annotation_depth)
        << "printer scopes must end in reverse order";
    annotation_lookups_.pop_back();
  }
}

// ============================================================================
// Construction and the public entry points

Printer::Printer(ZeroCopyOutputStream* output) : Printer(output, Options()) {}

Printer::Printer(ZeroCopyOutputStream* output, char variable_delimiter,
                 AnnotationCollector* annotation_collector)
    : Printer(output, Options(variable_delimiter, annotation_collector)) {}

Printer::Printer(ZeroCopyOutputStream* output, Options options)
    : sink_(output), options_(std::move(options)) {
  // Checked before the conversion to size_t, where a negative number would turn into a huge
  // indentation.
  KESTRIUM_CHECK_GE(options_.spaces_per_indent, 0);
  spaces_per_indent_ = static_cast<size_t>(options_.spaces_per_indent);
}

Printer::~Printer() = default;

// An explicit option wins in both directions; the environment decides only when the option is
// unset.
bool Printer::CodegenTraceEnabled() const {
  return options_.enable_codegen_trace.has_value()
             ? *options_.enable_codegen_trace
             : EnvironmentEnablesTrace();
}

// The list's backing array lives until the call returns, so a span over it is enough.
void Printer::Emit(std::initializer_list<Sub> vars, absl::string_view format,
                   SourceLocation loc) {
  Emit(absl::Span<const Sub>(vars.begin(), vars.size()), format, loc);
}

void Printer::Emit(absl::Span<const Sub> vars, absl::string_view format,
                   SourceLocation loc) {
  // The index lives on the stack and the frames refer to it, so both frames must be popped before
  // this function returns. Callbacks run inside PrintImpl and therefore still see these variables.
  const SubIndex index(vars);
  var_lookups_.push_back([&index](absl::string_view name, LookupResult* out) {
    return index.FindValue(name, out);
  });
  annotation_lookups_.push_back([&index](absl::string_view name) {
    return index.FindAnnotation(name);
  });
  PrintImpl(format, {}, EmitOptions(loc));
  var_lookups_.pop_back();
  annotation_lookups_.pop_back();
}

// The definitions outlive this call, so they are copied, unlike those of Emit.
Printer::Scope Printer::WithDefs(absl::Span<const Sub> vars,
                                 bool allow_callbacks) {
  struct Owned {
    // The index is built over the copied vector, not over the argument. This depends on `subs`
    // being declared before `index`, since members are initialized in declaration order.
    explicit Owned(absl::Span<const Sub> vars)
        : subs(vars.begin(), vars.end()), index(subs) {}
    std::vector<Sub> subs;
    SubIndex index;
  };
  // Checked before anything is pushed, so a refused call leaves no frame behind.
  if (!allow_callbacks) {
    for (const Sub& sub : vars) {
      if (sub.value_.AsCallback() != nullptr) {
        KESTRIUM_LOG(FATAL)
            << "callback arguments are not permitted in this position";
      }
    }
  }
  // Both frames share one object. Copying it would leave the new index pointing into the old
  // vector, so the lambdas copy the shared pointer instead.
  auto owned = std::make_shared<const Owned>(vars);
  var_lookups_.push_back([owned](absl::string_view name, LookupResult* out) {
    return owned->index.FindValue(name, out);
  });
  annotation_lookups_.push_back([owned](absl::string_view name) {
    return owned->index.FindAnnotation(name);
  });
  // Taken after the pushes, so both depths are at least 1 and cannot be mistaken for the 0 that
  // PopFrames skips.
  return Scope(this, var_lookups_.size(), annotation_lookups_.size());
}

// The pairs are a flat list of name, value, name, value. The first match wins, and an odd last
// entry is never read. No annotation frame is pushed, so these variables carry no annotations.
void Printer::PrintPairs(absl::string_view text,
                         absl::Span<const absl::string_view> pairs) {
  var_lookups_.push_back([pairs](absl::string_view name, LookupResult* out) {
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i] == name) {
        out->value.value = pairs[i + 1];
        return true;
      }
    }
    return false;
  });
  PrintImpl(text, {}, PrintCallOptions());
  var_lookups_.pop_back();
}

// Newest frame first, so an inner definition hides an outer one with the same name.
bool Printer::LookupInFrames(absl::string_view name, LookupResult* out) const {
  for (auto it = var_lookups_.rbegin(); it != var_lookups_.rend(); ++it) {
    if ((*it)(name, out)) return true;
  }
  return false;
}

const Printer::AnnotationRecord* Printer::LookupAnnotation(
    absl::string_view name) const {
  // A frame that knows the name but has no annotation for it does not end the search, unlike in
  // LookupInFrames.
  for (auto it = annotation_lookups_.rbegin(); it != annotation_lookups_.rend();
       ++it) {
    if (const AnnotationRecord* record = (*it)(name)) return record;
  }
  return nullptr;
}

// For callers that need the text itself; both a missing name and a callback are fatal. The view
// refers to text held by the frame's owner.
absl::string_view Printer::LookupVar(absl::string_view name) {
  LookupResult found;
  if (!LookupInFrames(name, &found)) {
    KESTRIUM_LOG(FATAL) << "could not find " << name;
  }
  const absl::string_view* text = found.value.AsString();
  if (text == nullptr) {
    KESTRIUM_LOG(FATAL) << "could not find " << name
                        << "; found callback instead";
  }
  return *text;
}

void Printer::Outdent() {
  PrintOptions opts;
  opts.checks_are_debug_only = true;
  // Guards the unsigned subtraction below, which would wrap around. If the check is not fatal, the
  // indentation stays unchanged.
  if (!Validate(indent_ >= spaces_per_indent_, opts,
                "Outdent() without matching Indent()")) {
    return;
  }
  indent_ -= spaces_per_indent_;
}

void Printer::Annotate(absl::string_view begin_varname,
                       absl::string_view end_varname,
                       absl::string_view file_path,
                       const std::vector<int>& path,
                       std::optional<AnnotationCollector::Semantic> semantic) {
  // Without a collector the names are not even checked.
  if (options_.annotation_collector == nullptr) return;
  PrintOptions opts;
  opts.checks_are_debug_only = true;
  // Both names are looked up in the ranges recorded by printing. A variable printed more than once
  // has no single position and is refused.
  const SubstitutionRange* ranges[2] = {nullptr, nullptr};
  const absl::string_view names[2] = {begin_varname, end_varname};
  for (int i = 0; i < 2; ++i) {
    auto it = substitutions_.find(names[i]);
    if (!Validate(it != substitutions_.end(), opts, [&] {
          return absl::StrCat("undefined variable in annotation: ", names[i]);
        })) {
      return;
    }
    const SubstitutionRange& range = it->second;
    if (!Validate(!range.printed_more_than_once, opts, [&] {
          return absl::StrFormat(
              "variable used for annotation used multiple times: %s (%d..%d)",
              names[i], range.begin, range.end);
        })) {
      return;
    }
    ranges[i] = &range;
  }
  // An end that lies before the start is dropped without a message.
  if (ranges[1]->end < ranges[0]->begin) return;
  // The range runs from the start of the first variable to the end of the second: 10..14 and
  // 20..25 give 10..25. Using one name for both covers just that variable.
  options_.annotation_collector->AddAnnotation(
      ranges[0]->begin, ranges[1]->end, std::string(file_path), path,
      semantic);
}

// ============================================================================
// Checks

bool Printer::Validate(bool cond, const PrintOptions& opts,
                       absl::FunctionRef<std::string()> message) {
  // The message is a function so that its text is built only on failure. Callers must still handle
  // false, because with NDEBUG defined, checks marked debug-only return instead of stopping.
  if (KESTRIUM_PREDICT_TRUE(cond)) return true;
#ifdef NDEBUG
  if (opts.checks_are_debug_only) return false;
#endif
  KESTRIUM_LOG(FATAL) << message();
  return false;
}

bool Printer::Validate(bool cond, const PrintOptions& opts,
                       absl::string_view message) {
  return Validate(cond, opts, [message] { return std::string(message); });
}

// ============================================================================
// Writing

void Printer::IndentIfAtStart() {
  // Indentation is delayed until a line gets its first text, so a line that stays empty gets no
  // trailing spaces.
  if (!at_start_of_line_) return;
  at_start_of_line_ = false;
  static constexpr char kSpaces[] = "                                ";
  for (size_t left = indent_; left > 0;) {
    // One less than the array size, which leaves out the terminating NUL.
    const size_t n = std::min(left, sizeof(kSpaces) - 1);
    WriteLineBytes(kSpaces, n);
    left -= n;
  }
  // Callbacks that began at the start of this line have now reached their first text, so their
  // start is fixed behind the spaces.
  for (LineStartMark& mark : line_start_marks_) {
    if (mark.active) {
      mark.position = bytes_written();
      mark.active = false;
    }
  }
  // These variables printed nothing before the indentation was written. An empty range at 40 with
  // an indent of 4 moves to 44, where the line's text begins.
  for (const std::string& name : line_start_variables_) {
    auto it = substitutions_.find(name);
    if (it == substitutions_.end()) continue;
    it->second.begin += indent_;
    it->second.end += indent_;
  }
  line_start_variables_.clear();
}

void Printer::WriteLineBytes(const char* data, size_t size) {
  // Depth matters only relative to the entries on the stack, so parentheses that pass while it is
  // empty need not be counted.
  if (paren_depth_to_omit_.empty()) {
    sink_.Append(data, size);
    return;
  }
  // Kept bytes are written in runs, and a dropped parenthesis ends one run and starts the next
  // behind it. With depth 0 and 1 on the stack, `((a));` comes out as `(a);`: the outer pair sits
  // at depth 1 and the inner one at 2.
  const char* run = data;
  const char* const end = data + size;
  for (const char* p = data; p < end; ++p) {
    bool drop = false;
    if (*p == '(') {
      ++paren_depth_;
      drop = !paren_depth_to_omit_.empty() &&
             paren_depth_to_omit_.back() == paren_depth_;
    } else if (*p == ')') {
      // Compared before the depth goes down, so a closing parenthesis is matched at the same depth
      // as its opening one.
      if (!paren_depth_to_omit_.empty() &&
          paren_depth_to_omit_.back() == paren_depth_) {
        drop = true;
        paren_depth_to_omit_.pop_back();
      }
      --paren_depth_;
      // A pending pair whose enclosing parentheses just closed can no longer
      // follow its substitution: forget it instead of eating the parentheses
      // of unrelated later code.
      while (!paren_depth_to_omit_.empty() &&
             paren_depth_to_omit_.back() > paren_depth_ + 1) {
        paren_depth_to_omit_.pop_back();
      }
    }
    if (drop) {
      sink_.Append(run, static_cast<size_t>(p - run));
      run = p + 1;
    }
  }
  sink_.Append(run, static_cast<size_t>(end - run));
}

void Printer::WriteRaw(const char* data, size_t size) {
  // Handles one line per turn so that each line of a multi-line value gets the current
  // indentation: `ab\ncd` at an indent of 2 becomes `  ab\n  cd`. It stops early once the output
  // has failed.
  while (size > 0 && !failed()) {
    if (at_start_of_line_) {
      if (*data == '\n') {
        // A blank line gets no indentation; positions waiting for the start
        // of a line's text move past it.
        WriteLineBytes(data, 1);
        ++data;
        --size;
        for (LineStartMark& mark : line_start_marks_) {
          if (mark.active) mark.position = bytes_written();
        }
        line_start_variables_.clear();
        continue;
      }
      IndentIfAtStart();
    }
    const void* newline = std::memchr(data, '\n', size);
    const size_t n =
        newline == nullptr
            ? size
            : static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
    // The piece includes its newline, so the flag is set only after the line is completely
    // written.
    WriteLineBytes(data, n);
    if (newline != nullptr) at_start_of_line_ = true;
    data += n;
    size -= n;
  }
}

// ============================================================================
// Templates

// A template split into lines, each a run of text and variable chunks.
class Printer::Format {
 public:
  struct Chunk {
    // Points into the template text, which must outlive the Format. PrintImpl may shorten the view
    // before printing it.
    absl::string_view text;
    bool is_var;
  };
  struct Line {
    // An index rather than a pointer, because the chunk vector can still grow while lines are
    // added.
    size_t first_chunk;
    size_t chunk_count;
    size_t indent;  // extra spaces beyond the printer's indentation
  };

  absl::InlinedVector<Chunk, 32> chunks;
  absl::InlinedVector<Line, 16> lines;
  // True when the template began with the newline that was stripped. It then also decides how
  // PrintImpl treats line ends.
  bool is_raw_string = false;

  bool IsEmpty(const Line& line) const { return line.chunk_count == 0; }
  // A line holding only `$_end$NAME$`.
  bool IsOnlyEndMarker(const Line& line, char delimiter) const {
    if (line.chunk_count != 1) return false;
    const Chunk& chunk = chunks[line.first_chunk];
    absl::string_view var = chunk.text;
    // ConsumeMarker edits the local copy, so the stored chunk keeps its marker.
    return chunk.is_var && ConsumeMarker(&var, kEndMarker, delimiter);
  }
};

// Only cuts the template into pieces; no variable is looked up and nothing is written here. Each
// line is cut on its own, so a variable name cannot continue past a newline.
Printer::Format Printer::TokenizeFormat(absl::string_view format,
                                        const PrintOptions& opts) {
  Format result;
  const char delim = options_.variable_delimiter;
  absl::string_view rest = format;
  // The newline that opens a raw string is removed, so it does not print as a blank line.
  if (opts.strip_raw_string_indentation && absl::ConsumePrefix(&rest, "\n")) {
    result.is_raw_string = true;
  }
  const absl::string_view ignored = options_.ignored_comment_start;

  // Removes a note from a raw-string line; true when the line held one.
  auto strip_note = [&](absl::string_view* line) {
    if (!result.is_raw_string || ignored.empty()) return false;
    const size_t at = line->find(ignored);
    if (at == absl::string_view::npos) return false;
    *line = line->substr(0, at);
    return true;
  };

  // The raw-string indent: the leading spaces of the first line that says
  // something about indentation (not a "#" line, not blank, not a note).
  size_t raw_indent = 0;
  if (result.is_raw_string) {
    absl::string_view scan = rest;
    while (!scan.empty()) {
      const size_t nl = scan.find('\n');
      absl::string_view line = scan.substr(0, nl);
      scan = nl == absl::string_view::npos ? absl::string_view()
                                           : scan.substr(nl + 1);
      if (absl::StartsWith(line, "#")) continue;
      strip_note(&line);
      if (IsBlank(line)) continue;
      raw_indent = LeadingSpaces(line);
      break;
    }
  }

  bool first_line = true;
  while (true) {
    const size_t nl = rest.find('\n');
    absl::string_view line = rest.substr(0, nl);
    const bool last = nl == absl::string_view::npos;
    if (!last) rest.remove_prefix(nl + 1);

    // strip_note must run first, since it shortens the line. A line that held only a note
    // vanishes, while a line that was blank from the start is kept as an empty one.
    if (strip_note(&line) && IsBlank(line)) {
      if (last) break;
      continue;
    }
    Format::Line out{result.chunks.size(), 0, 0};
    // The first line of an ordinary template may continue a line already begun, so its leading
    // spaces are text, not indentation.
    if (result.is_raw_string || !first_line) {
      const size_t spaces = LeadingSpaces(line);
      line.remove_prefix(spaces);
      // With a raw indent of 4, a line with 6 spaces keeps 2. One with only 2 gets 0, as the
      // subtraction would wrap around.
      out.indent = result.is_raw_string
                       ? (spaces > raw_indent ? spaces - raw_indent : 0)
                       : spaces;
    }
    first_line = false;

    // Text and variables alternate between delimiters. `_start` and `_end`
    // take the following piece as their name.
    bool in_text = true;
    // `a $x$;` gives the text `a `, the variable `x` and the text `;`. Empty text is dropped, but
    // an empty variable from `$$` is kept, because PrintImpl prints it as the delimiter itself.
    while (true) {
      const size_t at = line.find(delim);
      absl::string_view piece = line.substr(0, at);
      if (at == absl::string_view::npos) {
        // No delimiter is left. That is the normal end while in text, but inside a variable it
        // means that the closing one is missing.
        if (in_text) {
          if (!piece.empty()) result.chunks.push_back({piece, false});
        } else if (piece.empty()) {
          Validate(false, opts, "wrong number of variable delimiters");
        } else {
          Validate(false, opts, [piece] {
            return absl::StrFormat("unclosed variable name: `%s`",
                                   absl::CEscape(piece));
          });
        }
        break;
      }
      if (in_text) {
        if (!piece.empty()) result.chunks.push_back({piece, false});
        line.remove_prefix(at + 1);
        in_text = false;
        continue;
      }
      if (piece == kStartMarker.substr(0, kStartMarker.size() - 1) ||
          piece == kEndMarker.substr(0, kEndMarker.size() - 1)) {
        const size_t name_end = line.find(delim, at + 1);
        if (name_end == absl::string_view::npos) {
          Validate(false, opts, [line] {
            return absl::StrFormat("unclosed variable name: `%s`",
                                   absl::CEscape(line));
          });
          break;
        }
        // The piece keeps the marker, the delimiter and the name together, as in `_end$foo`, which
        // is the form ConsumeMarker expects.
        piece = line.substr(0, name_end);
        line.remove_prefix(name_end + 1);
      } else {
        line.remove_prefix(at + 1);
      }
      result.chunks.push_back({piece, true});
      in_text = true;
    }
    out.chunk_count = result.chunks.size() - out.first_chunk;
    result.lines.push_back(out);
    if (last) break;
  }

  if (result.is_raw_string) {
    // The last line of a raw string often holds only the spaces before its closing quote. Without
    // this it would print as a blank line.
    while (!result.lines.empty() && result.IsEmpty(result.lines.back())) {
      result.lines.pop_back();
    }
  }
  return result;
}

void Printer::PrintImpl(absl::string_view format,
                        absl::Span<const std::string> args,
                        PrintOptions opts) {
  // Recorded ranges belong to one print call, so Annotate must not find names left from an earlier
  // one.
  if (opts.use_substitution_map) {
    substitutions_.clear();
    line_start_variables_.clear();
  }
  Format fmt = TokenizeFormat(format, opts);
  const char delim = options_.variable_delimiter;

  if (opts.loc.has_value() && CodegenTraceEnabled()) {
    // The trace comment needs its own line, so an unfinished line is ended first.
    if (!at_start_of_line_) WriteRaw("\n", 1);
    const char* file = opts.loc->file_name();
    WriteRaw(absl::StrFormat("%s @%s:%d\n", options_.comment_start,
                             file == nullptr ? "<unknown>" : file,
                             opts.loc->line()));
  }

  // Restored at the end. In between, `indent_` includes the current line's extra spaces, so
  // whatever a callback prints is indented to match the line that called it.
  const size_t base_indent = indent_;
  size_t arg_index = 0;
  struct BraceAnnotation {
    size_t arg;
    size_t begin;
  };
  std::vector<BraceAnnotation> brace_annotations;
  struct StartMarker {
    absl::string_view name;
    size_t begin;
  };
  // Works as a stack: markers may nest, and an end marker must name the most recent start.
  std::vector<StartMarker> start_markers;

  // Positional arguments are 1-based, and may not skip ahead of the next
  // unused one.
  auto validate_arg = [&](size_t n) {
    if (!Validate(n >= 1 && n <= args.size(), opts, [&] {
          return absl::StrFormat("annotation %c{%d%c is out of bounds", delim,
                                 n, delim);
        })) {
      return false;
    }
    if (!Validate(n - 1 <= arg_index, opts, [&] {
          return absl::StrFormat(
              "annotation arg must be in correct order as given; expected "
              "%c{%d%c but got %c{%d%c",
              delim, arg_index + 1, delim, delim, n, delim);
        })) {
      return false;
    }
    // Only the first use moves the counter, so the order 1, 1, 2 is accepted. Starting with 2
    // fails, because 1 is greater than 0.
    if (n - 1 == arg_index) ++arg_index;
    return true;
  };

  for (size_t line_index = 0; line_index < fmt.lines.size(); ++line_index) {
    const Format::Line& line = fmt.lines[line_index];
    if (line_index > 0) {
      const Format::Line& previous = fmt.lines[line_index - 1];
      // Two cases print no newline: after a line that held just an end marker, and in a raw string
      // when a line had chunks but the output is at a line start anyway, as after an empty
      // variable or a callback ending in a newline. Blank template lines have no chunks and still
      // print.
      const bool skip_newline =
          fmt.IsOnlyEndMarker(previous, delim) ||
          (fmt.is_raw_string && !fmt.IsEmpty(previous) && at_start_of_line_);
      if (!skip_newline) WriteRaw("\n", 1);
    }
    indent_ = base_indent + line.indent;

    for (size_t c = 0; c < line.chunk_count; ++c) {
      const size_t chunk_index = line.first_chunk + c;
      const Format::Chunk chunk = fmt.chunks[chunk_index];
      // The text chunk right after this one, if any (to trim its start).
      Format::Chunk* next_text =
          c + 1 < line.chunk_count && !fmt.chunks[chunk_index + 1].is_var
              ? &fmt.chunks[chunk_index + 1]
              : nullptr;
      if (!chunk.is_var) {
        // Template text holds no newlines: only the indentation check of
        // WriteRaw applies.
        if (!chunk.text.empty()) {
          IndentIfAtStart();
          WriteLineBytes(chunk.text.data(), chunk.text.size());
        }
        continue;
      }
      absl::string_view var = chunk.text;
      if (var.empty()) {
        WriteRaw(&delim, 1);
        continue;
      }

      absl::string_view prefix, suffix;
      // `$ x $` splits into the name `x` with a space on either side. The spaces are printed only
      // with a non-empty value, so an empty one leaves no gap.
      if (opts.strip_spaces_around_vars) {
        const size_t lead = LeadingSpaces(var);
        prefix = var.substr(0, lead);
        var.remove_prefix(lead);
        size_t trail = 0;
        while (trail < var.size() && var[var.size() - 1 - trail] == ' ') {
          ++trail;
        }
        suffix = var.substr(var.size() - trail);
        var.remove_suffix(trail);
        if (!Validate(!var.empty(), opts, "unexpected empty variable")) {
          continue;
        }
      }

      if (opts.allow_digit_substitutions && absl::ascii_isdigit(var[0])) {
        if (!Validate(var.size() == 1, opts, "expected single-digit variable")) {
          continue;
        }
        const size_t n = static_cast<size_t>(var[0] - '0');
        // Checked before the test for empty text, so an empty argument still counts as used.
        if (!validate_arg(n)) continue;
        const std::string& arg = args[n - 1];
        if (!arg.empty()) {
          WriteRaw(prefix);
          WriteRaw(arg);
          WriteRaw(suffix);
        }
        continue;
      }

      if (opts.use_curly_brace_substitutions && var[0] == '{') {
        if (!Validate(var.size() >= 2 && absl::ascii_isdigit(var[1]), opts,
                      "expected digit after {")) {
          continue;
        }
        if (!Validate(var.size() == 2, opts, "expected single-digit variable")) {
          continue;
        }
        const size_t n = static_cast<size_t>(var[1] - '0');
        if (!validate_arg(n)) continue;
        // Indentation goes out first so that the range starts at the text and not at the spaces
        // before it.
        IndentIfAtStart();
        brace_annotations.push_back({n - 1, bytes_written()});
        continue;
      }
      if (opts.use_curly_brace_substitutions && var == "}") {
        if (!Validate(!brace_annotations.empty(), opts,
                      "unexpected end of annotation")) {
          continue;
        }
        // Closes the latest open range. It is popped even without a collector, because the check
        // for unclosed ranges at the end runs in either case.
        const BraceAnnotation open = brace_annotations.back();
        brace_annotations.pop_back();
        if (options_.annotation_collector != nullptr) {
          options_.annotation_collector->AddSerializedAnnotation(
              open.begin, bytes_written(), args[open.arg]);
        }
        continue;
      }

      if (opts.use_annotation_frames) {
        absl::string_view name = var;
        if (ConsumeMarker(&name, kStartMarker, delim)) {
          name = absl::StripAsciiWhitespace(name);
          IndentIfAtStart();
          start_markers.push_back({name, bytes_written()});
          // Spaces right after the marker only set it apart in the template.
          if (next_text != nullptr) {
            next_text->text.remove_prefix(LeadingSpaces(next_text->text));
          }
          continue;
        }
        if (ConsumeMarker(&name, kEndMarker, delim)) {
          name = absl::StripAsciiWhitespace(name);
          const absl::string_view open_name =
              start_markers.empty() ? absl::string_view()
                                    : start_markers.back().name;
          if (!Validate(!start_markers.empty() && open_name == name, opts,
                        [&] {
                          return absl::StrFormat(
                              "_start and _end variables must match, but got "
                              "%s and %s, respectively",
                              open_name, name);
                        })) {
            continue;
          }
          // Copied before the pop, which would end the entry's life.
          const size_t begin = start_markers.back().begin;
          start_markers.pop_back();
          const AnnotationRecord* record = LookupAnnotation(name);
          if (!Validate(record != nullptr, opts, [&] {
                return absl::StrCat("undefined annotation variable: \"", name,
                                    "\"");
              })) {
            continue;
          }
          if (options_.annotation_collector != nullptr) {
            options_.annotation_collector->AddAnnotation(
                begin, bytes_written(), record->file_path, record->path,
                record->semantic);
          }
          continue;
        }
      }

      LookupResult found;
      if (!Validate(LookupInFrames(var, &found), opts, [var] {
            return absl::StrCat("undefined variable: \"", var, "\"");
          })) {
        continue;
      }

      size_t begin;
      // Compared again after the value is printed, to tell whether it wrote anything at all; this
      // works for callbacks as well as for text.
      const size_t written_before = bytes_written();
      if (const ValueView::Callback* callback = found.value.AsCallback()) {
        if (!Validate(prefix.empty() && suffix.empty(), opts,
                      "substitution that resolves to callback cannot contain "
                      "whitespace")) {
          continue;
        }
        // The callback's output starts after any indentation or blank lines
        // it writes first.
        line_start_marks_.push_back({bytes_written(), at_start_of_line_});
        // A false result means that the callback was already running, which would recurse without
        // end.
        if (!(*callback)()) {
          KESTRIUM_LOG(FATAL) << "recursive call encountered while evaluating \""
                              << var << "\"";
        }
        // Read from the stack, not from a saved reference, since nested callbacks push their own
        // marks and may move the storage.
        begin = line_start_marks_.back().position;
        line_start_marks_.pop_back();
      } else {
        const absl::string_view text = *found.value.AsString();
        if (text.empty()) {
          begin = bytes_written();
          // The line may yet stay blank, so no indentation is written for an empty value. The name
          // is kept so that its range can be shifted if text follows.
          if (opts.use_substitution_map && at_start_of_line_) {
            line_start_variables_.emplace_back(var);
          }
        } else {
          // Written before the start position is taken, so these spaces are not part of the
          // variable's range.
          WriteRaw(prefix);
          if (text[0] != '\n') IndentIfAtStart();
          begin = bytes_written();
          WriteRaw(text);
        }
      }
      const size_t end = std::max(begin, bytes_written());
      const bool printed_nothing = bytes_written() == written_before;
      if (const absl::string_view* text = found.value.AsString();
          text != nullptr && !text->empty()) {
        WriteRaw(suffix);
      }

      // Marks the next opening parenthesis at this level for removal with its partner. If `$x$`
      // prints nothing in `$x$(1);`, the output is `1;`.
      if (printed_nothing && found.value.consume_parens_if_empty) {
        paren_depth_to_omit_.push_back(paren_depth_ + 1);
      }
      // Drops one character from the following text, whether or not the value was empty. With `;`
      // in the set, `$x$;` prints without the semicolon, so a callback can stand in the template
      // like a statement.
      if (next_text != nullptr && !next_text->text.empty() &&
          found.value.consume_after.find(next_text->text[0]) !=
              absl::string_view::npos) {
        next_text->text.remove_prefix(1);
      }
      if (found.annotation != nullptr &&
          options_.annotation_collector != nullptr) {
        options_.annotation_collector->AddAnnotation(
            begin, end, found.annotation->file_path, found.annotation->path,
            found.annotation->semantic);
      }
      if (opts.use_substitution_map) {
        // The first range is kept when a name comes up again, and the flag makes Annotate refuse
        // it.
        auto [it, inserted] = substitutions_.try_emplace(
            std::string(var), SubstitutionRange{begin, end, false});
        if (!inserted) it->second.printed_more_than_once = true;
      }
    }
  }

  // A raw string always ends its last line. If the output is already at a line start, no second
  // newline is added.
  if (fmt.is_raw_string && !at_start_of_line_) WriteRaw("\n", 1);
  indent_ = base_indent;

  // Also catches an argument that the template never mentions, since the counter then stops short
  // of the total.
  Validate(arg_index == args.size(), opts,
           [format] { return absl::StrCat("unused args: ", format); });
  Validate(brace_annotations.empty(), opts, [&] {
    return absl::StrFormat(
        "annotation range was not closed; expected %c}%c: %s", delim, delim,
        format);
  });
  // The message reads the top of the stack, which is possible because it is built only when the
  // stack is not empty.
  Validate(start_markers.empty(), opts, [&] {
    return absl::StrFormat(
        "annotation range was not closed; expected %c_end%c%s%c: %s", delim,
        delim, start_markers.back().name, delim, format);
  });
}

}  // namespace io
}  // namespace kestrium
}  // namespace orvane
