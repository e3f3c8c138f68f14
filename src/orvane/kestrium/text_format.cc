// The text format printer, the value printers, redaction and the debug
// strings of messages.

#include "orvane/kestrium/text_format.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "orvane/kestrium/any.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/coded_stream.h"
#include "orvane/kestrium/io/strtod.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/stubs/logging.h"
#include "orvane/kestrium/unknown_field_set.h"
#include "orvane/kestrium/utf8scan/utf8scan.h"
#include "orvane/kestrium/wire_format_lite.h"

namespace orvane {
namespace kestrium {

namespace {

// Message levels and `Any` expansions one print may go through before an
// `Any` is printed as an ordinary message.
constexpr int kPrintDepthBudget = 100;
// Nesting of unknown length-delimited data tried as messages.
constexpr int kUnknownFieldRecursionBudget = 10;

// The marker texts and the text that stands for a redacted value.
constexpr absl::string_view kMarkerTexts[] = {
    "ovn.dev/debugonly ", "ovn.dev/debugstr ", "ovn.dev/debugkest ",
    "[REDACTED]"};
// The redacted text sits last in the table, outside the 0 to 2 range that GetMarkers draws from. A
// marker text added to the table therefore goes in front of it, and this index and the upper bound
// of that draw have to move along.
constexpr absl::string_view kRedactedText = kMarkerTexts[3];

// The two prefix texts that printers put in front of debug output. `redaction` views one of the
// constant marker texts, while `randomization` owns a short run of spaces.
struct Markers {
  absl::string_view redaction;
  std::string randomization;
};

// Draws both texts on the first call and hands out the same ones afterwards, so the prefix is
// stable within a process but may differ between two runs. The initialization of a static local
// runs once even if several threads arrive together. The object is left allocated at exit, so code
// that prints while static objects are being destroyed still finds it.
const Markers& GetMarkers() {
  static const Markers* const markers = [] {
    // The time of the first call, in microseconds, seeds the generator, so processes that get here
    // at different moments tend to pick different texts.
    const uint64_t seed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::mt19937_64 random(seed);
    auto* m = new Markers;
    // The distribution includes both of its bounds, so 0 to 2 reaches the three markers and leaves
    // out the redacted text at index 3.
    m->redaction = kMarkerTexts[std::uniform_int_distribution<int>(0, 2)(random)];
    // A draw of 2 gives two spaces. The lower bound of 1 keeps the text from being empty.
    m->randomization =
        std::string(std::uniform_int_distribution<int>(1, 3)(random), ' ');
    return m;
  }();
  return *markers;
}

// Counts redactions over the whole process, across printers and threads. TryRedactFieldValue
// raises it; values hidden by PrintUnknownFields are not counted.
std::atomic<int64_t> redacted_field_count{0};

}  // namespace

namespace internal {

// Relaxed order is enough because the number stands alone: no other data is published through it,
// and a reader may see a slightly older count while other threads print.
int64_t GetRedactedFieldCount() {
  return redacted_field_count.load(std::memory_order_relaxed);
}

}  // namespace internal

// ============================================================================
// TextGenerator
// ============================================================================

// Writes into the buffers of a `ZeroCopyOutputStream`, indenting each line.
class TextFormat::Printer::TextGenerator final
    : public TextFormat::BaseTextGenerator {
 public:
  // The stream is borrowed and must outlive the generator. The initial level indents the first
  // line as well, since the generator starts out at the beginning of a line.
  TextGenerator(io::ZeroCopyOutputStream* output, bool insert_silent_marker,
                int initial_indent_level)
      : output_(output),
        insert_silent_marker_(insert_silent_marker),
        indent_level_(initial_indent_level),
        initial_indent_level_(initial_indent_level) {}

  // The stream hands out whole buffers, so without BackUp the unused tail would count as output; a
  // string stream, for instance, would leave extra bytes at the end of its string. The output is
  // therefore complete only once the generator is gone. After a failed Next there is no buffer to
  // give back.
  ~TextGenerator() override {
    // Give back what is left of the last buffer.
    if (!failed_ && buffer_size_ > 0) output_->BackUp(buffer_size_);
  }

  void Indent() override { ++indent_level_; }
  void Outdent() override {
    // A call at level 0 is ignored, so one Outdent too many cannot make the level negative, which
    // IndentationSize would turn into a huge unsigned size.
    if (indent_level_ == 0 || indent_level_ < initial_indent_level_) return;
    --indent_level_;
  }
  // Two columns a level, so level 3 starts its lines at column 6.
  size_t IndentationSize() const override { return 2 * indent_level_; }

  // Cuts the text after each newline so that Write can indent every line by itself. At level 1,
  // "a\nb" goes out as "  a\n" followed by "  b". The indent is written late, with the first byte
  // of a line, not together with the newline before it.
  void Print(const char* text, size_t size) override {
    if (indent_level_ > 0) {
      size_t pos = 0;
      while (pos < size) {
        const void* newline = memchr(text + pos, '\n', size - pos);
        if (newline == nullptr) break;
        const size_t end = static_cast<const char*>(newline) - text + 1;
        Write(text + pos, end - pos);
        pos = end;
        at_start_of_line_ = true;
      }
      // The rest after the last newline. When the text ends in a newline this is empty and Write
      // returns at once, leaving the line start pending. The next line then takes the level in
      // force when it is written, which is how a closing brace printed after Outdent lands in the
      // outer column.
      Write(text + pos, size - pos);
    } else {
      // At level 0 there is no indent to insert between lines, so the text goes out in one piece.
      // Only its last byte matters, since it decides whether the next write starts a line, perhaps
      // at a deeper level.
      Write(text, size);
      if (size > 0 && text[size - 1] == '\n') at_start_of_line_ = true;
    }
  }

  void PrintWithOptionalMarker(absl::string_view text) override {
    Print(text.data(), text.size());
    PrintMarker();
  }
  // Puts the marker, if it is still due, between the two texts. A message start passes " " and "{
  // ", so the marker falls into whitespace in front of the brace.
  void PrintWithOptionalMarker(absl::string_view text1,
                               absl::string_view text2) override {
    Print(text1.data(), text1.size());
    PrintMarker();
    Print(text2.data(), text2.size());
  }

  bool failed() const { return failed_; }

 private:
  // Writes the silent marker at the first place that offers one and nowhere after it. The flag
  // belongs to this generator, so a new print with the same printer gets its own marker.
  void PrintMarker() {
    if (!insert_silent_marker_) return;
    insert_silent_marker_ = false;
    Print(internal::kDebugStringSilentMarker.data(),
          internal::kDebugStringSilentMarker.size());
  }

  // The one way for text into the stream's buffers. An empty write returns before the indent is
  // looked at, so it does not use up a pending line start. After a failure later writes do
  // nothing, and callers learn of it from failed() at the end.
  void Write(const char* data, size_t size) {
    if (failed_ || size == 0) return;
    if (at_start_of_line_) {
      // Cleared before the indent is written, so that the indent belongs to this line alone and
      // the bytes that follow on it are not indented again.
      at_start_of_line_ = false;
      WriteIndent();
      if (failed_) return;
    }
    // Fills the current buffer to its end and fetches the next one until the rest fits. With 10
    // bytes to write and 4 free, 4 are copied, a new buffer is fetched and the other 6 go there. A
    // stream may hand out an empty buffer; the loop then simply asks again.
    while (size > static_cast<size_t>(buffer_size_)) {
      if (buffer_size_ > 0) {
        memcpy(buffer_, data, buffer_size_);
        data += buffer_size_;
        size -= buffer_size_;
      }
      void* void_buffer = nullptr;
      failed_ = !output_->Next(&void_buffer, &buffer_size_);
      if (failed_) return;
      buffer_ = static_cast<char*>(void_buffer);
    }
    // Here `size` is above zero and at most `buffer_size_`, so the copy stays within the buffer
    // and the cast to int loses nothing.
    memcpy(buffer_, data, size);
    buffer_ += size;
    buffer_size_ -= static_cast<int>(size);
  }

  // Writes spaces straight into the buffers, since going through Write would bring it back here.
  // An indent wider than the free space is spread over buffers: 6 spaces with 4 free become 4 and
  // then 2.
  void WriteIndent() {
    size_t size = IndentationSize();
    while (size > 0 && !failed_) {
      if (buffer_size_ == 0) {
        void* void_buffer = nullptr;
        failed_ = !output_->Next(&void_buffer, &buffer_size_);
        if (failed_) return;
        buffer_ = static_cast<char*>(void_buffer);
      }
      const size_t n = std::min(size, static_cast<size_t>(buffer_size_));
      memset(buffer_, ' ', n);
      buffer_ += n;
      buffer_size_ -= static_cast<int>(n);
      size -= n;
    }
  }

  io::ZeroCopyOutputStream* const output_;
  char* buffer_ = nullptr;
  // The bytes still free in the current buffer, with `buffer_` pointing at the first of them. The
  // two change together; an int because that is what Next and BackUp work with.
  int buffer_size_ = 0;
  bool at_start_of_line_ = true;
  bool failed_ = false;
  bool insert_silent_marker_;
  int indent_level_;
  int initial_indent_level_;
};

namespace {

// Collects text into a string (for single values).
class StringBaseTextGenerator final : public TextFormat::BaseTextGenerator {
 public:
  void Print(const char* text, size_t size) override {
    output_.append(text, size);
  }
  // Callable on an rvalue only, which makes it visible at the call that the generator gives up its
  // text and is not to be used afterwards.
  std::string Consume() && { return std::move(output_); }
  const std::string& Get() const { return output_; }

 private:
  std::string output_;
};

}  // namespace

TextFormat::BaseTextGenerator::~BaseTextGenerator() = default;

// ============================================================================
// Value printers
// ============================================================================

TextFormat::FastFieldValuePrinter::FastFieldValuePrinter() = default;
TextFormat::FastFieldValuePrinter::~FastFieldValuePrinter() = default;

// The hooks write straight to the generator instead of returning strings, which saves a temporary
// for values such as these.
void TextFormat::FastFieldValuePrinter::PrintBool(
    bool val, BaseTextGenerator* generator) const {
  if (val) {
    generator->PrintLiteral("true");
  } else {
    generator->PrintLiteral("false");
  }
}
namespace {
// Writes the decimal text of an integer without a temporary string.
template <typename T>
void PrintInteger(T val, TextFormat::BaseTextGenerator* generator) {
  // The buffer has the size that the conversion asks for, which covers the longest 64-bit number
  // with its sign and the terminating zero. The returned end points at that zero, so the
  // difference is the length of the text without it.
  char buffer[absl::numbers_internal::kFastToBufferSize];
  const char* end = absl::numbers_internal::FastIntToBuffer(val, buffer);
  generator->Print(buffer, static_cast<size_t>(end - buffer));
}
}  // namespace

void TextFormat::FastFieldValuePrinter::PrintInt32(
    int32_t val, BaseTextGenerator* generator) const {
  PrintInteger(val, generator);
}
void TextFormat::FastFieldValuePrinter::PrintUInt32(
    uint32_t val, BaseTextGenerator* generator) const {
  PrintInteger(val, generator);
}
void TextFormat::FastFieldValuePrinter::PrintInt64(
    int64_t val, BaseTextGenerator* generator) const {
  PrintInteger(val, generator);
}
void TextFormat::FastFieldValuePrinter::PrintUInt64(
    uint64_t val, BaseTextGenerator* generator) const {
  PrintInteger(val, generator);
}
void TextFormat::FastFieldValuePrinter::PrintFloat(
    float val, BaseTextGenerator* generator) const {
  // NaN prints without its sign so that it reads back the same way.
  generator->PrintString(std::isnan(val) ? "nan" : io::SimpleFtoa(val));
}
void TextFormat::FastFieldValuePrinter::PrintDouble(
    double val, BaseTextGenerator* generator) const {
  generator->PrintString(std::isnan(val) ? "nan" : io::SimpleDtoa(val));
}
// Escapes the value byte by byte, so bytes outside printable ASCII come out as escapes: the two
// UTF-8 bytes of "é" print as \303\251. The output stays plain ASCII whatever the value holds, and
// newlines or quotes in it cannot break up the line.
void TextFormat::FastFieldValuePrinter::PrintString(
    const std::string& val, BaseTextGenerator* generator) const {
  generator->PrintLiteral("\"");
  generator->PrintString(absl::CEscape(val));
  generator->PrintLiteral("\"");
}
void TextFormat::FastFieldValuePrinter::PrintBytes(
    const std::string& val, BaseTextGenerator* generator) const {
  // This is a virtual call, so a subclass that overrides PrintString changes how bytes print as
  // well, unless it overrides PrintBytes too.
  PrintString(val, generator);
}
// The name is already resolved by the caller; for a number without a declared value
// PrintFieldValue passes its digits as the name.
void TextFormat::FastFieldValuePrinter::PrintEnum(
    int32_t /*val*/, const std::string& name,
    BaseTextGenerator* generator) const {
  generator->PrintString(name);
}
void TextFormat::FastFieldValuePrinter::PrintFieldName(
    const Message& message, int /*field_index*/, int /*field_count*/,
    const Reflection* reflection, const FieldDescriptor* field,
    BaseTextGenerator* generator) const {
  // Drops the position and goes on to the shorter overload, so a subclass that has no use for the
  // index can override that one and be reached both ways.
  PrintFieldName(message, reflection, field, generator);
}
// Extensions are set in brackets to tell them from the message's own fields. A group-like field
// prints under the name of its message type, and other fields print under their own name.
void TextFormat::FastFieldValuePrinter::PrintFieldName(
    const Message& /*message*/, const Reflection* /*reflection*/,
    const FieldDescriptor* field, BaseTextGenerator* generator) const {
  if (field->is_extension()) {
    generator->PrintLiteral("[");
    generator->PrintString(field->PrintableNameForExtension());
    generator->PrintLiteral("]");
  } else if (internal::cpp::IsGroupLike(*field)) {
    generator->PrintString(field->message_type()->name());
  } else {
    generator->PrintString(field->name());
  }
}
void TextFormat::FastFieldValuePrinter::PrintMessageStart(
    const Message& /*message*/, int /*field_index*/, int /*field_count*/,
    bool single_line_mode, BaseTextGenerator* generator) const {
  // The start, the content and the end make up one unit. On a single line a field `a` with content
  // `b: 1` gives "a { b: 1 } "; otherwise the brace ends its line and the content follows on
  // indented lines.
  if (single_line_mode) {
    generator->PrintLiteral(" { ");
  } else {
    generator->PrintLiteral(" {\n");
  }
}
bool TextFormat::FastFieldValuePrinter::PrintMessageContent(
    const Message& /*message*/, int /*field_index*/, int /*field_count*/,
    bool /*single_line_mode*/, BaseTextGenerator* /*generator*/) const {
  // False means that nothing was written, and the printer then prints the fields itself. An
  // override that returns true has taken over the whole content between the braces.
  return false;
}
void TextFormat::FastFieldValuePrinter::PrintMessageEnd(
    const Message& /*message*/, int /*field_index*/, int /*field_count*/,
    bool single_line_mode, BaseTextGenerator* generator) const {
  if (single_line_mode) {
    generator->PrintLiteral("} ");
  } else {
    generator->PrintLiteral("}\n");
  }
}

namespace {

// The default: message starts carry the optional marker.
class DebugStringFieldValuePrinter
    : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintMessageStart(const Message& /*message*/, int /*field_index*/,
                         int /*field_count*/, bool single_line_mode,
                         TextFormat::BaseTextGenerator* generator)
      const override {
    if (single_line_mode) {
      generator->PrintWithOptionalMarker(" ", "{ ");
    } else {
      generator->PrintWithOptionalMarker(" ", "{\n");
    }
  }
};

// Strings keep valid UTF-8; bytes stay fully escaped.
class FastFieldValuePrinterUtf8Escaping final
    : public DebugStringFieldValuePrinter {
 public:
  // Overrides the string hook alone. Since the inherited PrintBytes would call this version,
  // PrintBytes has to be overridden below as well.
  void PrintString(const std::string& val,
                   TextFormat::BaseTextGenerator* generator) const override {
    TextFormat::Printer::HardenedPrintString(val, generator);
  }
  void PrintBytes(const std::string& val,
                  TextFormat::BaseTextGenerator* generator) const override {
    // The qualified name bypasses the virtual call and reaches the escaping version of the base
    // class. A plain PrintString would end up in the override above and let bytes that look like
    // UTF-8 through unescaped.
    FastFieldValuePrinter::PrintString(val, generator);
  }
};

// Runs a legacy `FieldValuePrinter` (owned) behind the fast interface.
class FieldValuePrinterWrapper final
    : public TextFormat::FastFieldValuePrinter {
 public:
  // Takes over the delegate, which is deleted together with the wrapper.
  explicit FieldValuePrinterWrapper(
      const TextFormat::FieldValuePrinter* delegate)
      : delegate_(delegate) {}

  // Each hook asks the delegate for a string and passes it on unchanged. The generator still does
  // the indenting, so newlines returned by the delegate are handled like those of other printers.
  void PrintBool(bool val,
                 TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintBool(val));
  }
  void PrintInt32(int32_t val,
                  TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintInt32(val));
  }
  void PrintUInt32(uint32_t val,
                   TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintUInt32(val));
  }
  void PrintInt64(int64_t val,
                  TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintInt64(val));
  }
  void PrintUInt64(uint64_t val,
                   TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintUInt64(val));
  }
  void PrintFloat(float val,
                  TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintFloat(val));
  }
  void PrintDouble(double val,
                   TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintDouble(val));
  }
  void PrintString(const std::string& val,
                   TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintString(val));
  }
  void PrintBytes(const std::string& val,
                  TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintBytes(val));
  }
  void PrintEnum(int32_t val, const std::string& name,
                 TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(delegate_->PrintEnum(val, name));
  }
  // The legacy interface knows no field position, so both overloads end in the same delegate call
  // and the index and count are dropped.
  void PrintFieldName(const Message& message, int /*field_index*/,
                      int /*field_count*/, const Reflection* reflection,
                      const FieldDescriptor* field,
                      TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(
        delegate_->PrintFieldName(message, reflection, field));
  }
  void PrintFieldName(const Message& message, const Reflection* reflection,
                      const FieldDescriptor* field,
                      TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(
        delegate_->PrintFieldName(message, reflection, field));
  }
  // Writes the delegate's text as one string, so unlike DebugStringFieldValuePrinter it offers no
  // place for the silent marker.
  void PrintMessageStart(const Message& message, int field_index,
                         int field_count, bool single_line_mode,
                         TextFormat::BaseTextGenerator* generator)
      const override {
    generator->PrintString(delegate_->PrintMessageStart(
        message, field_index, field_count, single_line_mode));
  }
  void PrintMessageEnd(const Message& message, int field_index,
                       int field_count, bool single_line_mode,
                       TextFormat::BaseTextGenerator* generator)
      const override {
    generator->PrintString(delegate_->PrintMessageEnd(
        message, field_index, field_count, single_line_mode));
  }

 private:
  std::unique_ptr<const TextFormat::FieldValuePrinter> delegate_;
};

}  // namespace

TextFormat::FieldValuePrinter::FieldValuePrinter() = default;
TextFormat::FieldValuePrinter::~FieldValuePrinter() = default;

namespace {
// Runs one fast hook into a string.
template <typename Hook>
std::string PrintToText(Hook hook) {
  StringBaseTextGenerator generator;
  hook(&generator);
  return std::move(generator).Consume();
}
}  // namespace

std::string TextFormat::FieldValuePrinter::PrintBool(bool val) const {
  return PrintToText([&](BaseTextGenerator* g) { delegate_.PrintBool(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintInt32(int32_t val) const {
  return PrintToText([&](BaseTextGenerator* g) { delegate_.PrintInt32(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintUInt32(uint32_t val) const {
  return PrintToText(
      [&](BaseTextGenerator* g) { delegate_.PrintUInt32(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintInt64(int64_t val) const {
  return PrintToText([&](BaseTextGenerator* g) { delegate_.PrintInt64(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintUInt64(uint64_t val) const {
  return PrintToText(
      [&](BaseTextGenerator* g) { delegate_.PrintUInt64(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintFloat(float val) const {
  return PrintToText([&](BaseTextGenerator* g) { delegate_.PrintFloat(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintDouble(double val) const {
  return PrintToText(
      [&](BaseTextGenerator* g) { delegate_.PrintDouble(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintString(
    const std::string& val) const {
  return PrintToText(
      [&](BaseTextGenerator* g) { delegate_.PrintString(val, g); });
}
std::string TextFormat::FieldValuePrinter::PrintBytes(
    const std::string& val) const {
  // Bytes share the path of strings, so both are quoted and escaped alike here.
  return PrintString(val);
}
std::string TextFormat::FieldValuePrinter::PrintEnum(
    int32_t val, const std::string& name) const {
  return PrintToText(
      [&](BaseTextGenerator* g) { delegate_.PrintEnum(val, name, g); });
}
std::string TextFormat::FieldValuePrinter::PrintFieldName(
    const Message& message, const Reflection* reflection,
    const FieldDescriptor* field) const {
  return PrintToText([&](BaseTextGenerator* g) {
    delegate_.PrintFieldName(message, reflection, field, g);
  });
}
std::string TextFormat::FieldValuePrinter::PrintMessageStart(
    const Message& message, int field_index, int field_count,
    bool single_line_mode) const {
  return PrintToText([&](BaseTextGenerator* g) {
    delegate_.PrintMessageStart(message, field_index, field_count,
                                single_line_mode, g);
  });
}
std::string TextFormat::FieldValuePrinter::PrintMessageEnd(
    const Message& message, int field_index, int field_count,
    bool single_line_mode) const {
  return PrintToText([&](BaseTextGenerator* g) {
    delegate_.PrintMessageEnd(message, field_index, field_count,
                              single_line_mode, g);
  });
}

// ============================================================================
// HardenedPrintString
// ============================================================================

void TextFormat::Printer::HardenedPrintString(absl::string_view text,
                                              BaseTextGenerator* generator) {
  generator->PrintLiteral("\"");
  while (!text.empty()) {
    // The longest run of plain printable ASCII and valid UTF-8.
    size_t run = 0;
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so a stretch of such
      // bytes can be checked by itself without cutting a character apart at its ends.
      if (c >= 0x80) {
        size_t end = run;
        while (end < text.size() &&
               static_cast<unsigned char>(text[end]) >= 0x80) {
          ++end;
        }
        // Of the stretch, just the valid front part joins the run. If that is the whole stretch,
        // the scan goes on with the ASCII behind it; otherwise the run ends at the first byte that
        // does not fit, and that byte gets escaped.
        const size_t valid = utf8scan_ValidPrefix(text.data() + run, end - run);
        const bool whole = run + valid == end;
        run += valid;
        if (!whole) break;
        continue;
      }
      // Control characters, DEL, quotes and the backslash end the run. Printed as they are they
      // could end the string early or be taken for an escape.
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\'' || c == '\\') break;
      ++run;
    }
    generator->Print(text.data(), run);
    text.remove_prefix(run);
    if (text.empty()) break;
    // Escapes exactly one byte and then scans anew, so each round of the loop consumes at least
    // one byte, even when the run was empty, and the loop ends.
    generator->PrintString(absl::CEscape(text.substr(0, 1)));
    text.remove_prefix(1);
  }
  generator->PrintLiteral("\"");
}

// ============================================================================
// Redaction
// ============================================================================

namespace {

using Wire = internal::WireFormatLite;

// Whether the encoded value of option `field` (of an options type or of a
// message-typed option) is sensitive. `depth` bounds the nesting walked.
bool IsEncodedOptionSensitive(const FieldDescriptor* field,
                              absl::string_view bytes_or_empty,
                              uint64_t varint, int depth);

// Whether any field set in the encoded message `data` of type `type` is
// sensitive.
bool IsEncodedMessageSensitive(const Descriptor* type, absl::string_view data,
                               int depth) {
  if (depth <= 0) return false;
  UnknownFieldSet fields;
  if (!fields.ParseFromString(data)) return false;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& uf = fields.field(i);
    const FieldDescriptor* field = type->FindFieldByNumber(uf.number());
    // A number that the type does not declare has no options to consult, so it says nothing about
    // sensitivity.
    if (field == nullptr) continue;
    // A field marked this way settles the question whatever its value is; the checks below look
    // into values for enum numbers and nested fields that carry the mark.
    if (field->options().debug_redact()) return true;
    // The varint and the length-delimited form go through the same function, with the unused one
    // of the two arguments left empty or zero. Each step down takes one from the depth, which ends
    // the walk on deeply nested data.
    if (uf.type() == UnknownField::UNKNOWN_VARINT &&
        IsEncodedOptionSensitive(field, "", uf.varint(), depth - 1)) {
      return true;
    }
    if (uf.type() == UnknownField::UNKNOWN_LENGTH_DELIMITED &&
        IsEncodedOptionSensitive(field, uf.length_delimited(), 0, depth - 1)) {
      return true;
    }
  }
  return false;
}

// Decides by the type of the field. An enum is sensitive if one of its numbers names a value
// marked debug_redact, and a message if something inside it is. For other types the value alone
// does not make it sensitive, and their own mark was already checked by IsEncodedMessageSensitive.
bool IsEncodedOptionSensitive(const FieldDescriptor* field,
                              absl::string_view bytes, uint64_t varint,
                              int depth) {
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    auto value_sensitive = [&](int number) {
      const EnumValueDescriptor* value =
          field->enum_type()->FindValueByNumber(number);
      return value != nullptr && value->options().debug_redact();
    };
    // Without bytes the value came as a single varint. The cast to int keeps the low 32 bits,
    // which brings back negative numbers: -1 is carried as 64 one bits and becomes -1 again.
    if (bytes.empty()) return value_sensitive(static_cast<int>(varint));
    // A packed list of numbers.
    io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    uint64_t number;
    // Reads number after number until the data runs out, and stops early at the first sensitive
    // one.
    while (input.ReadVarint64(&number)) {
      if (value_sensitive(static_cast<int>(number))) return true;
    }
    return false;
  }
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    return IsEncodedMessageSensitive(field->message_type(), bytes, depth);
  }
  return false;
}

constexpr int kFirstCustomOptionNumber = 1000;

// The options' encoded custom options, checked against the extensions of
// the options type known to the field's pool.
bool HasSensitiveCustomOption(const FieldDescriptor* field) {
  const FieldOptions& options = field->options();
  std::string encoded;
  // Partial serialization does not insist on required fields being set. Fields without options end
  // here, before a pool is involved.
  if (!options.SerializePartialToString(&encoded) || encoded.empty()) {
    return false;
  }
  UnknownFieldSet fields;
  if (!fields.ParseFromString(encoded)) return false;
  // Custom options are extensions, numbered from 1000 on; without any the
  // pool is not asked (which also keeps lookups out of a running build).
  bool any_custom = false;
  for (int i = 0; i < fields.field_count() && !any_custom; ++i) {
    any_custom = fields.field(i).number() >= kFirstCustomOptionNumber;
  }
  if (!any_custom) return false;
  const DescriptorPool* pool = field->file()->pool();
  // Extensions are looked up by the options type they extend, and it has to be the descriptor from
  // the field's own pool. If that pool does not hold the options type, there is nothing to check
  // the numbers against.
  const Descriptor* options_type =
      pool->FindMessageTypeByName("orvane.kestrium.FieldOptions");
  if (options_type == nullptr) return false;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& uf = fields.field(i);
    // Skips the built-in options and numbers that the type does not set aside for extensions. A
    // number in the range that no known extension uses is skipped just below.
    if (!options_type->IsExtensionNumber(uf.number())) continue;
    const FieldDescriptor* ext =
        pool->FindExtensionByNumber(options_type, uf.number());
    if (ext == nullptr) continue;
    if (uf.type() == UnknownField::UNKNOWN_VARINT &&
        IsEncodedOptionSensitive(ext, "", uf.varint(), kPrintDepthBudget)) {
      return true;
    }
    if (uf.type() == UnknownField::UNKNOWN_LENGTH_DELIMITED &&
        IsEncodedOptionSensitive(ext, uf.length_delimited(), 0,
                                 kPrintDepthBudget)) {
      return true;
    }
  }
  return false;
}

// Redaction states of fields, computed once. Descriptors of the generated
// pool live for the whole process, so only they are remembered: the address
// of a field of a pool that was destroyed could come back for another
// field. The memo has its own lock, shared for lookups.
class RedactionMemo {
 public:
  // Looks under the shared lock, computes without a lock and stores under the exclusive one, so
  // the mutex is not held while options are encoded and the pool is searched. Two threads may
  // compute the same field at once; emplace keeps the first result, and both are equal because
  // descriptors do not change.
  bool Get(const FieldDescriptor* field) {
    // For fields of other pools the state is computed anew on each call, which costs more but does
    // not rely on their address staying theirs.
    const bool cacheable =
        field->file()->pool() == DescriptorPool::generated_pool();
    if (cacheable) {
      absl::ReaderMutexLock lock(&mu_);
      auto it = states_.find(field);
      if (it != states_.end()) return it->second;
    }
    const bool state = TextFormat::GetRedactionState(field);
    if (cacheable) {
      absl::WriterMutexLock lock(&mu_);
      states_.emplace(field, state);
    }
    return state;
  }

 private:
  absl::Mutex mu_;
  absl::flat_hash_map<const FieldDescriptor*, bool> states_
      ABSL_GUARDED_BY(mu_);
};

RedactionMemo& GetRedactionMemo() {
  // Left allocated at exit, so messages can still be printed while static objects are being
  // destroyed.
  static RedactionMemo* const memo = new RedactionMemo;
  return *memo;
}

}  // namespace

// Computes the state anew at each call; the printer goes through RedactionMemo instead. The
// field's own option is a plain flag and is tested first, since the custom options have to be
// encoded and parsed.
bool TextFormat::GetRedactionState(const FieldDescriptor* field) {
  if (field->options().debug_redact()) return true;
  return HasSensitiveCustomOption(field);
}

// The counterpart of IsEncodedOptionSensitive for options at hand as a message, read through
// reflection. The result rests on the value of `option_field`: an enum value marked debug_redact,
// or a message in which a set field is marked or is itself sensitive by this same rule.
bool TextFormat::IsOptionSensitive(const Message& options,
                                   const Reflection& reflection,
                                   const FieldDescriptor* option_field) {
  if (option_field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    if (option_field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(options, option_field); ++i) {
        if (reflection.GetRepeatedEnum(options, option_field, i)
                ->options()
                .debug_redact()) {
          return true;
        }
      }
      return false;
    }
    return reflection.GetEnum(options, option_field)->options().debug_redact();
  }
  if (option_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // Calls back into IsOptionSensitive for each set field, so the walk goes down through nested
    // messages and stops at the first hit. ListFields leaves out unset fields, so a marked field
    // that is not set does not count.
    auto sensitive = [](const Message& sub) {
      const Reflection* sub_reflection = sub.GetReflection();
      std::vector<const FieldDescriptor*> fields;
      sub_reflection->ListFields(sub, &fields);
      for (const FieldDescriptor* f : fields) {
        if (f->options().debug_redact() ||
            IsOptionSensitive(sub, *sub_reflection, f)) {
          return true;
        }
      }
      return false;
    };
    if (option_field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(options, option_field); ++i) {
        if (sensitive(reflection.GetRepeatedMessage(options, option_field, i))) {
          return true;
        }
      }
      return false;
    }
    return sensitive(reflection.GetMessage(options, option_field));
  }
  return false;
}

// ============================================================================
// Finder
// ============================================================================

TextFormat::Finder::~Finder() = default;

const FieldDescriptor* TextFormat::Finder::FindExtension(
    Message* message, const std::string& name) const {
  const Descriptor* descriptor = message->GetDescriptor();
  return descriptor->file()->pool()->FindExtensionByPrintableName(descriptor,
                                                                  name);
}

const FieldDescriptor* TextFormat::Finder::FindExtensionByNumber(
    const Descriptor* descriptor, int number) const {
  return descriptor->file()->pool()->FindExtensionByNumber(descriptor, number);
}

// Resolves just the two known URL prefixes, using the pool that the `Any` message itself comes
// from. With another prefix the result is null, and PrintAny then leaves the message to be printed
// with its plain fields.
const Descriptor* TextFormat::Finder::FindAnyType(
    const Message& message, const std::string& prefix,
    const std::string& name) const {
  if (prefix != internal::kTypeKestriumDevPrefix &&
      prefix != internal::kTypeOrvaneDevPrefix) {
    return nullptr;
  }
  return message.GetDescriptor()->file()->pool()->FindMessageTypeByName(name);
}

MessageFactory* TextFormat::Finder::FindExtensionFactory(
    const FieldDescriptor* /*field*/) const {
  return nullptr;
}

// ============================================================================
// Printer
// ============================================================================

TextFormat::Printer::Printer() { SetUseUtf8StringEscaping(false); }
TextFormat::Printer::~Printer() = default;

// Replaces the default printer, including one set through SetDefaultFieldValuePrinter, so the
// later of the two calls wins. Printers registered for single fields stay in place.
void TextFormat::Printer::SetUseUtf8StringEscaping(bool as_utf8) {
  if (as_utf8) {
    default_field_value_printer_ =
        std::make_unique<FastFieldValuePrinterUtf8Escaping>();
  } else {
    default_field_value_printer_ =
        std::make_unique<DebugStringFieldValuePrinter>();
  }
}

// Takes ownership of the printer and deletes the former default. GetFieldPrinter returns this
// pointer unchecked, so it must not be null.
void TextFormat::Printer::SetDefaultFieldValuePrinter(
    const FastFieldValuePrinter* printer) {
  default_field_value_printer_.reset(printer);
}

void TextFormat::Printer::SetDefaultFieldValuePrinter(
    const FieldValuePrinter* printer) {
  default_field_value_printer_ =
      std::make_unique<FieldValuePrinterWrapper>(printer);
}

// On true the printer belongs to this object; on false it stays with the caller. A field keeps its
// first printer, and a second registration is refused.
bool TextFormat::Printer::RegisterFieldValuePrinter(
    const FieldDescriptor* field, const FastFieldValuePrinter* printer) {
  if (field == nullptr || printer == nullptr) return false;
  // Checked before the pointer is wrapped. Were it left to emplace, a duplicate key could destroy
  // the new unique_ptr and with it a printer that the caller still owns.
  if (custom_printers_.contains(field)) return false;
  custom_printers_.emplace(field,
                           std::unique_ptr<const FastFieldValuePrinter>(printer));
  return true;
}

bool TextFormat::Printer::RegisterFieldValuePrinter(
    const FieldDescriptor* field, const FieldValuePrinter* printer) {
  if (field == nullptr || printer == nullptr) return false;
  if (custom_printers_.contains(field)) return false;
  custom_printers_.emplace(field,
                           std::make_unique<FieldValuePrinterWrapper>(printer));
  return true;
}

// Follows the ownership rule of RegisterFieldValuePrinter. PrintWithBudget looks these printers up
// at each message level, so one applies to nested messages and expanded `Any` values as well as to
// the outermost message.
bool TextFormat::Printer::RegisterMessagePrinter(
    const Descriptor* descriptor, const MessagePrinter* printer) {
  if (descriptor == nullptr || printer == nullptr) return false;
  if (custom_message_printers_.contains(descriptor)) return false;
  custom_message_printers_.emplace(
      descriptor, std::unique_ptr<const MessagePrinter>(printer));
  return true;
}

const TextFormat::FastFieldValuePrinter* TextFormat::Printer::GetFieldPrinter(
    const FieldDescriptor* field) const {
  // Most printers have no custom entries, and this spares them a hash lookup for each name and
  // value.
  if (custom_printers_.empty()) return default_field_value_printer_.get();
  auto it = custom_printers_.find(field);
  return it == custom_printers_.end() ? default_field_value_printer_.get()
                                      : it->second.get();
}

bool TextFormat::Printer::Print(const Message& message,
                                io::ZeroCopyOutputStream* output) const {
  return Print(message, output, report_sensitive_fields_);
}

bool TextFormat::Printer::Print(const Message& message,
                                io::ZeroCopyOutputStream* output,
                                internal::FieldReporterLevel /*reporter*/) const {
  // The generator lives until this function returns, and its destructor then gives the unused
  // buffer back to the stream. Callers should read the output after that point, not from inside a
  // hook.
  TextGenerator generator(output, insert_silent_marker_, initial_indent_level_);
  bool marker = false;
  if (redact_debug_string_) {
    // The prefix tells the reader that values may have been replaced. In multi-line mode it gets a
    // line of its own; on a single line the fields follow directly, separated by the spaces that
    // the prefix ends with.
    generator.PrintString(GetMarkers().redaction);
    marker = true;
  }
  if (randomize_debug_string_) {
    generator.PrintString(GetMarkers().randomization);
    marker = true;
  }
  if (marker && !single_line_mode_) generator.PrintLiteral("\n");
  Print(message, &generator);
  // Reports stream failures only. A message whose contents could not be expanded or parsed still
  // prints in another form and counts as a success.
  return !generator.failed();
}

void TextFormat::Printer::Print(const Message& message,
                                BaseTextGenerator* generator) const {
  // Every print starts with a full budget, which is passed down by pointer and shared by the
  // levels below it.
  int budget = kPrintDepthBudget;
  PrintWithBudget(message, generator, &budget);
}

// The entry for a message at any level: PrintField comes here for submessages and PrintAny for
// expanded values. A message without reflection and one with a custom printer are dealt with here;
// the rest go on to PrintMessage.
void TextFormat::Printer::PrintWithBudget(const Message& message,
                                          BaseTextGenerator* generator,
                                          int* budget) const {
  const Reflection* reflection = message.GetReflection();
  if (reflection == nullptr) {
    // Without reflection, the message is shown as the unknown fields its
    // encoding parses to.
    UnknownFieldSet fields;
    std::string encoded;
    message.SerializePartialToString(&encoded);
    fields.ParseFromString(encoded);
    PrintUnknownFields(fields, generator, kUnknownFieldRecursionBudget);
    return;
  }
  if (!custom_message_printers_.empty()) {
    auto it = custom_message_printers_.find(message.GetDescriptor());
    if (it != custom_message_printers_.end()) {
      it->second->Print(message, single_line_mode_, generator);
      return;
    }
  }
  PrintMessage(message, generator, budget);
}

bool TextFormat::Printer::PrintToString(const Message& message,
                                        std::string* output) const {
  // The string is replaced, not appended to. The generator inside Print is destroyed before this
  // returns, so the string has its final length by then.
  output->clear();
  io::StringOutputStream stream(output);
  return Print(message, &stream);
}

bool TextFormat::Printer::PrintUnknownFields(
    const UnknownFieldSet& unknown_fields,
    io::ZeroCopyOutputStream* output) const {
  TextGenerator generator(output, insert_silent_marker_, initial_indent_level_);
  PrintUnknownFields(unknown_fields, &generator, kUnknownFieldRecursionBudget);
  return !generator.failed();
}

bool TextFormat::Printer::PrintUnknownFieldsToString(
    const UnknownFieldSet& unknown_fields, std::string* output) const {
  output->clear();
  io::StringOutputStream stream(output);
  return PrintUnknownFields(unknown_fields, &stream);
}

void TextFormat::Printer::PrintFieldValueToString(const Message& message,
                                                  const FieldDescriptor* field,
                                                  int index,
                                                  std::string* output) const {
  output->clear();
  io::StringOutputStream stream(output);
  // Declared after the stream and therefore destroyed before it, so the generator can still give
  // back its unused buffer, which trims the string to the text written.
  TextGenerator generator(&stream, insert_silent_marker_,
                          initial_indent_level_);
  PrintFieldValue(message, message.GetReflection(), field, index, &generator);
}

void TextFormat::Printer::PrintMessage(const Message& message,
                                       BaseTextGenerator* generator,
                                       int* budget) const {
  const Descriptor* descriptor = message.GetDescriptor();
  // Each level draws on the print's budget; `Any` is only expanded while
  // some is left, so nesting of expansions stays bounded.
  --*budget;
  // With `Any` directly inside `Any`, the first sees 99 here and the next 97, since the expansion
  // takes one level and the value's message another. The fiftieth sees 1 and is still expanded;
  // the one inside it is printed as an ordinary message. PrintAny writes nothing when it returns
  // false, so the plain form below starts on clean output.
  if (expand_any_ && *budget > 0 &&
      descriptor->full_name() == internal::kAnyFullTypeName &&
      PrintAny(message, generator, budget)) {
    ++*budget;
    return;
  }
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  if (descriptor->options().map_entry()) {
    // Entries print key and value even when unset. A type may carry the
    // option without being a well-formed entry (nothing refers to it as a
    // map), so take the fields it has.
    for (int i = 0; i < descriptor->field_count(); ++i) {
      fields.push_back(descriptor->field(i));
    }
  } else {
    reflection->ListFields(message, &fields);
    if (print_message_fields_in_index_order_) {
      // The message's own fields come first, in the order of their declaration, followed by the
      // extensions by number. Extensions need the separate rule because their index counts within
      // the place that declares them, not within this message.
      std::stable_sort(fields.begin(), fields.end(),
                       [](const FieldDescriptor* a, const FieldDescriptor* b) {
                         if (a->is_extension() != b->is_extension()) {
                           return !a->is_extension();
                         }
                         if (a->is_extension()) return a->number() < b->number();
                         return a->index() < b->index();
                       });
    }
  }
  for (const FieldDescriptor* field : fields) {
    PrintField(message, reflection, field, generator, budget);
  }
  // Unknown fields follow the known ones and start with their own nesting budget, separate from
  // the print's.
  if (!hide_unknown_fields_) {
    PrintUnknownFields(reflection->GetUnknownFields(message), generator,
                       kUnknownFieldRecursionBudget);
  }
  ++*budget;
}

namespace {

// Orders two entries by their keys: integers numerically, false before
// true, strings bytewise.
int CompareMapKeys(const FieldDescriptor* key, const Message& a,
                   const Message& b) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  auto compare = [](const auto& x, const auto& y) {
    // Uses nothing but the less-than operator, so one lambda serves numbers, bools and string
    // views.
    return x < y ? -1 : (y < x ? 1 : 0);
  };
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return compare(ra->GetBool(a, key), rb->GetBool(b, key));
    case FieldDescriptor::CPPTYPE_INT32:
      return compare(ra->GetInt32(a, key), rb->GetInt32(b, key));
    case FieldDescriptor::CPPTYPE_INT64:
      return compare(ra->GetInt64(a, key), rb->GetInt64(b, key));
    case FieldDescriptor::CPPTYPE_UINT32:
      return compare(ra->GetUInt32(a, key), rb->GetUInt32(b, key));
    case FieldDescriptor::CPPTYPE_UINT64:
      return compare(ra->GetUInt64(a, key), rb->GetUInt64(b, key));
    case FieldDescriptor::CPPTYPE_STRING:
      return compare(ra->GetStringView(a, key), rb->GetStringView(b, key));
    default:
      return 0;
  }
}

// A map field's entries in key order. The repeated view may still hold
// several entries of one key (as parsed, before the map took them in);
// only the last of them is in the map, so only it is printed.
std::vector<const Message*> SortedMapEntries(const Message& message,
                                             const Reflection* reflection,
                                             const FieldDescriptor* field) {
  // Points into the message instead of copying entries, so the result is valid as long as the
  // message is left unchanged.
  std::vector<const Message*> entries;
  const int size = reflection->FieldSize(message, field);
  entries.reserve(size);
  for (int i = 0; i < size; ++i) {
    entries.push_back(&reflection->GetRepeatedMessage(message, field, i));
  }
  const FieldDescriptor* key = field->message_type()->map_key();
  // The sort has to be stable: entries with equal keys keep their order in the field, so the last
  // of each group is the one that came last.
  std::stable_sort(entries.begin(), entries.end(),
                   [key](const Message* a, const Message* b) {
                     return CompareMapKeys(key, *a, *b) < 0;
                   });
  size_t kept = 0;
  // Drops an entry if the next one has the same key. Keys 2, 1, 2 are sorted to 1, 2, 2, and then
  // 1 and the later 2 stay. Moving entries to the front in place works because `kept` does not run
  // ahead of `i`.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() &&
        CompareMapKeys(key, *entries[i], *entries[i + 1]) == 0) {
      continue;
    }
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  return entries;
}

}  // namespace

void TextFormat::Printer::PrintField(const Message& message,
                                     const Reflection* reflection,
                                     const FieldDescriptor* field,
                                     BaseTextGenerator* generator,
                                     int* budget) const {
  // Numbers, bools and enums may share one bracketed line. Strings and messages keep a line or
  // block for each element.
  if (use_short_repeated_primitives_ && field->is_repeated() &&
      field->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
      field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    PrintShortRepeatedField(message, reflection, field, generator);
    return;
  }
  int count = 0;
  std::vector<const Message*> map_entries;
  if (field->is_map()) {
    map_entries = SortedMapEntries(message, reflection, field);
    count = static_cast<int>(map_entries.size());
  } else if (field->is_repeated()) {
    // For a map the count comes from the merged entries and can be smaller than FieldSize, so the
    // loop below must use `count` for both.
    count = reflection->FieldSize(message, field);
  } else if (reflection->HasField(message, field) ||
             field->containing_type()->options().map_entry()) {
    count = 1;
  }

  for (int j = 0; j < count; ++j) {
    // The hooks are given -1 for a singular field, which tells it apart from the first element of
    // a repeated one.
    const int field_index = field->is_repeated() ? j : -1;
    PrintFieldName(message, field_index, count, reflection, field, generator);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Leaves the loop and not just this round, so a single "[REDACTED]" stands for a whole
      // repeated message field and does not tell how many elements it has. Scalars are redacted
      // one by one in PrintFieldValue: three sensitive numbers give three lines, or three entries
      // within brackets in the short form.
      if (TryRedactFieldValue(message, field, generator, true)) break;
      const FastFieldValuePrinter* printer = GetFieldPrinter(field);
      const Message& sub =
          field->is_repeated()
              ? (field->is_map()
                     ? *map_entries[j]
                     : reflection->GetRepeatedMessage(message, field, j))
              : reflection->GetMessage(message, field);
      // The start, the optional content hook and the end bracket the submessage, with Indent and
      // Outdent in balance around the content. In multi-line mode a field `child` with `id` set to
      // 3 gives "child {", an indented "id: 3" and "}".
      printer->PrintMessageStart(sub, field_index, count, single_line_mode_,
                                 generator);
      generator->Indent();
      if (!printer->PrintMessageContent(sub, field_index, count,
                                        single_line_mode_, generator)) {
        // Passes the same budget on, so a submessage counts as one level deeper than its parent.
        PrintWithBudget(sub, generator, budget);
      }
      generator->Outdent();
      printer->PrintMessageEnd(sub, field_index, count, single_line_mode_,
                               generator);
    } else {
      // The separator is written here and not by the name hook, because a message value has a
      // brace in place of the colon.
      generator->PrintWithOptionalMarker(": ");
      PrintFieldValue(message, reflection, field, field_index, generator);
      if (single_line_mode_) {
        generator->PrintLiteral(" ");
      } else {
        generator->PrintLiteral("\n");
      }
    }
  }
}

void TextFormat::Printer::PrintShortRepeatedField(
    const Message& message, const Reflection* reflection,
    const FieldDescriptor* field, BaseTextGenerator* generator) const {
  const int size = reflection->FieldSize(message, field);
  // The name is printed once for the whole list, with -1 as index since it stands for no
  // particular element. The values 1, 2 and 3 give "[1, 2, 3]" after the name and the colon.
  PrintFieldName(message, -1, size, reflection, field, generator);
  generator->PrintWithOptionalMarker(": ", "[");
  for (int i = 0; i < size; ++i) {
    if (i > 0) generator->PrintLiteral(", ");
    PrintFieldValue(message, reflection, field, i, generator);
  }
  if (single_line_mode_) {
    generator->PrintLiteral("] ");
  } else {
    generator->PrintLiteral("]\n");
  }
}

void TextFormat::Printer::PrintFieldName(const Message& message,
                                         int field_index, int field_count,
                                         const Reflection* reflection,
                                         const FieldDescriptor* field,
                                         BaseTextGenerator* generator) const {
  // Numbers take the place of names for all fields here, and custom name hooks are not consulted.
  if (use_field_number_) {
    PrintInteger(field->number(), generator);
    return;
  }
  GetFieldPrinter(field)->PrintFieldName(message, field_index, field_count,
                                         reflection, field, generator);
}

void TextFormat::Printer::PrintFieldValue(const Message& message,
                                          const Reflection* reflection,
                                          const FieldDescriptor* field,
                                          int index,
                                          BaseTextGenerator* generator) const {
  // Comes before the value is read, so a sensitive value reaches neither a custom printer nor the
  // truncation below. No separator is wanted, since the caller has written the colon and ends the
  // line itself.
  if (TryRedactFieldValue(message, field, generator, false)) return;
  const FastFieldValuePrinter* printer = GetFieldPrinter(field);
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
// Each case reads the value through the matching getter, with the index if the field is repeated,
// and passes it to the hook of the same type.
#define KESTRIUM_TEXT_VALUE(CPPTYPE, METHOD, HOOK)                        \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                                 \
    printer->HOOK(repeated                                                 \
                      ? reflection->GetRepeated##METHOD(message, field,    \
                                                        index)             \
                      : reflection->Get##METHOD(message, field),           \
                  generator);                                              \
    break;
    KESTRIUM_TEXT_VALUE(INT32, Int32, PrintInt32)
    KESTRIUM_TEXT_VALUE(INT64, Int64, PrintInt64)
    KESTRIUM_TEXT_VALUE(UINT32, UInt32, PrintUInt32)
    KESTRIUM_TEXT_VALUE(UINT64, UInt64, PrintUInt64)
    KESTRIUM_TEXT_VALUE(FLOAT, Float, PrintFloat)
    KESTRIUM_TEXT_VALUE(DOUBLE, Double, PrintDouble)
    KESTRIUM_TEXT_VALUE(BOOL, Bool, PrintBool)
#undef KESTRIUM_TEXT_VALUE
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may build the value in `scratch` when it has no std::string to refer to, so
      // `scratch` has to live as long as `value` is used.
      std::string scratch;
      const std::string& value =
          repeated ? reflection->GetRepeatedStringReference(message, field,
                                                            index, &scratch)
                   : reflection->GetStringReference(message, field, &scratch);
      const std::string* shown = &value;
      std::string truncated;
      // A limit of zero or below turns truncation off. The limit counts bytes before escaping:
      // with 5, "abcdefgh" shows as "abcde" and the truncation note, while a value of exactly 5
      // bytes stays whole. The cut may split a UTF-8 character, whose remaining bytes
      // HardenedPrintString then escapes.
      if (truncate_string_field_longer_than_ > 0 &&
          static_cast<int64_t>(value.size()) >
              truncate_string_field_longer_than_) {
        truncated = absl::StrCat(
            absl::string_view(value).substr(
                0, static_cast<size_t>(truncate_string_field_longer_than_)),
            "...<truncated>...");
        shown = &truncated;
      }
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        printer->PrintString(*shown, generator);
      } else {
        printer->PrintBytes(*shown, generator);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = repeated
                             ? reflection->GetRepeatedEnumValue(message, field,
                                                                index)
                             : reflection->GetEnumValue(message, field);
      const EnumValueDescriptor* value =
          field->enum_type()->FindValueByNumber(number);
      // A number that the enum type does not declare prints as its digits, so a value unknown to
      // this schema is not lost: an undeclared 7 shows as 7.
      printer->PrintEnum(number,
                         value != nullptr ? value->name() : absl::StrCat(number),
                         generator);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // PrintField handles messages itself and does not come here with them, but
      // PrintFieldValueToString may. The content is printed without a name or braces, and with a
      // full budget of its own.
      Print(repeated ? reflection->GetRepeatedMessage(message, field, index)
                     : reflection->GetMessage(message, field),
            generator);
      break;
  }
}

// Prints the packed message in place of the type URL and the raw bytes. The descriptor, the
// prototype and the parsing are all settled before the first character is written, so on false the
// caller can print the message in its ordinary form.
bool TextFormat::Printer::PrintAny(const Message& message,
                                   BaseTextGenerator* generator,
                                   int* budget) const {
  const FieldDescriptor* type_url_field;
  const FieldDescriptor* value_field;
  if (!internal::GetAnyFieldDescriptors(message, &type_url_field,
                                        &value_field)) {
    return false;
  }
  const Reflection* reflection = message.GetReflection();
  const std::string type_url = reflection->GetString(message, type_url_field);
  std::string url_prefix;
  std::string full_type_name;
  if (!internal::ParseAnyTypeUrl(type_url, &url_prefix, &full_type_name)) {
    return false;
  }
  const Finder default_finder;
  // A finder set on the printer takes the place of the default one, which serves for this call
  // only.
  const Finder* finder = finder_ != nullptr ? finder_ : &default_finder;
  const Descriptor* value_descriptor =
      finder->FindAnyType(message, url_prefix, full_type_name);
  if (value_descriptor == nullptr) {
    KESTRIUM_LOG(WARNING) << "Can't print kest content: kest type " << type_url
                          << " not found";
    return false;
  }
  MessageFactory* factory =
      factory_ != nullptr ? factory_ : MessageFactory::generated_factory();
  // The prototype comes from the factory and is not owned here; the message made from it is, and
  // it is deleted on every way out.
  const Message* prototype = factory->GetPrototype(value_descriptor);
  if (prototype == nullptr) {
    KESTRIUM_LOG(WARNING) << "Can't print kest content: kest type " << type_url
                          << " not found";
    return false;
  }
  std::unique_ptr<Message> value(prototype->New());
  const std::string serialized = reflection->GetString(message, value_field);
  // Partial parsing accepts a value with unset required fields, since an incomplete message is
  // still worth showing.
  if (!value->ParsePartialFromString(serialized)) {
    KESTRIUM_LOG(WARNING) << type_url << ": failed to parse contents";
    return false;
  }
  generator->PrintLiteral("[");
  generator->PrintString(type_url);
  generator->PrintLiteral("]");
  // The printer of the value field frames the expansion, so one registered for that field also
  // decides on its braces. The index -1 and the count 0 say that no regular field is being
  // printed.
  const FastFieldValuePrinter* printer = GetFieldPrinter(value_field);
  printer->PrintMessageStart(message, -1, 0, single_line_mode_, generator);
  generator->Indent();
  --*budget;  // The expansion itself costs one level.
  // Goes through PrintWithBudget, so the expanded value may have a custom message printer or be an
  // `Any` to expand in its turn.
  PrintWithBudget(*value, generator, budget);
  ++*budget;
  generator->Outdent();
  printer->PrintMessageEnd(message, -1, 0, single_line_mode_, generator);
  return true;
}

// With no declarations to go by, values print in the form of their wire type, under the field
// number. With redaction on they are all hidden, since there is no field whose options could tell
// the sensitive ones apart; the number and the kind of value stay visible.
void TextFormat::Printer::PrintUnknownFields(
    const UnknownFieldSet& unknown_fields, BaseTextGenerator* generator,
    int recursion_budget) const {
  auto line_end = [&] {
    if (single_line_mode_) {
      generator->PrintLiteral(" ");
    } else {
      generator->PrintLiteral("\n");
    }
  };
  auto redacted = [&](absl::string_view kind) {
    generator->PrintString(kind);
    generator->PrintString(kRedactedText);
  };
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    const std::string number = absl::StrCat(field.number());
    switch (field.type()) {
      case UnknownField::UNKNOWN_VARINT:
        generator->PrintString(number);
        generator->PrintWithOptionalMarker(": ");
        if (redact_debug_string_) {
          redacted("UNKNOWN_VARINT ");
        } else {
          generator->PrintString(absl::StrCat(field.varint()));
        }
        line_end();
        break;
      case UnknownField::UNKNOWN_FIXED32:
        generator->PrintString(number);
        generator->PrintWithOptionalMarker(": ");
        if (redact_debug_string_) {
          redacted("UNKNOWN_FIXED32 ");
        } else {
          // Fixed-width values print in hex at full width, so 42 gives 0x0000002a here and sixteen
          // digits in the 64-bit case. The bytes could be an integer or a floating-point number,
          // and the wire type does not tell which.
          generator->PrintString(absl::StrCat(
              "0x", absl::Hex(field.fixed32(), absl::kZeroPad8)));
        }
        line_end();
        break;
      case UnknownField::UNKNOWN_FIXED64:
        generator->PrintString(number);
        generator->PrintWithOptionalMarker(": ");
        if (redact_debug_string_) {
          redacted("UNKNOWN_FIXED64 ");
        } else {
          generator->PrintString(absl::StrCat(
              "0x", absl::Hex(field.fixed64(), absl::kZeroPad16)));
        }
        line_end();
        break;
      case UnknownField::UNKNOWN_LENGTH_DELIMITED: {
        generator->PrintString(number);
        const std::string& value = field.length_delimited();
        UnknownFieldSet embedded;
        bool as_message = false;
        // Empty data would parse as a message without fields and show as a pair of braces, so it
        // is printed as an empty string instead. With the budget used up, data is no longer tried
        // as a message.
        if (recursion_budget > 0 && !value.empty()) {
          io::CodedInputStream input(
              reinterpret_cast<const uint8_t*>(value.data()),
              static_cast<int>(value.size()));
          // Limits the nesting within this one parse to the budget that is left, so deeply nested
          // data fails to parse and is shown as a string.
          input.SetMaxRecursionDepth(recursion_budget);
          // Parsing may also stop early at a zero or end-group tag, so the last tag and the
          // position together make sure that the data was consumed to its end. This is still a
          // guess: text whose bytes happen to form valid fields is shown as a message.
          as_message = embedded.MergeFromCodedStream(&input) &&
                       input.LastTagEquals(0) &&
                       input.CurrentPosition() ==
                           static_cast<int>(value.size());
        }
        if (as_message) {
          // The contents stay hidden, but the label still tells that they parsed as a message.
          if (redact_debug_string_) {
            generator->PrintWithOptionalMarker(": ");
            redacted("UNKNOWN_MESSAGE ");
            line_end();
            break;
          }
          if (single_line_mode_) {
            generator->PrintLiteral(" { ");
          } else {
            // Indentation is changed in multi-line mode only; a single line has no line starts to
            // indent.
            generator->PrintLiteral(" {\n");
            generator->Indent();
          }
          // Nested data gets one try less, so values inside values are taken apart at most ten
          // levels deep before they print as strings.
          PrintUnknownFields(embedded, generator, recursion_budget - 1);
          if (single_line_mode_) {
            generator->PrintLiteral("} ");
          } else {
            generator->Outdent();
            generator->PrintLiteral("}\n");
          }
        } else {
          generator->PrintWithOptionalMarker(": ");
          if (redact_debug_string_) {
            redacted("UNKNOWN_STRING ");
          } else {
            generator->PrintLiteral("\"");
            generator->PrintString(absl::CEscape(value));
            generator->PrintLiteral("\"");
          }
          line_end();
        }
        break;
      }
      case UnknownField::UNKNOWN_GROUP:
        generator->PrintString(number);
        if (redact_debug_string_) {
          generator->PrintWithOptionalMarker(": ");
          redacted("UNKNOWN_GROUP ");
          line_end();
          break;
        }
        if (single_line_mode_) {
          generator->PrintLiteral(" { ");
        } else {
          generator->PrintLiteral(" {\n");
          generator->Indent();
        }
        // A group was already recognized when its parent was parsed, so no guess is needed. It
        // still takes one from the budget, which leaves length-delimited data inside it fewer
        // tries.
        PrintUnknownFields(field.group(), generator, recursion_budget - 1);
        if (single_line_mode_) {
          generator->PrintLiteral("} ");
        } else {
          generator->Outdent();
          generator->PrintLiteral("}\n");
        }
        break;
    }
  }
}

bool TextFormat::Printer::TryRedactFieldValue(
    const Message& /*message*/, const FieldDescriptor* field,
    BaseTextGenerator* generator, bool insert_value_separator) const {
  // The printer's own flag is tested first, so a print without redaction does not touch the memo
  // or its lock.
  if (!redact_debug_string_ || !GetRedactionMemo().Get(field)) return false;
  redacted_field_count.fetch_add(1, std::memory_order_relaxed);
  // Messages pass true: just their name has been printed, so the colon and the end of the line are
  // added here. Scalars pass false, since their callers write both.
  if (insert_value_separator) {
    generator->PrintWithOptionalMarker(": ");
    generator->PrintString(kRedactedText);
    if (single_line_mode_) {
      generator->PrintLiteral(" ");
    } else {
      generator->PrintLiteral("\n");
    }
  } else {
    generator->PrintString(kRedactedText);
  }
  return true;
}

// ============================================================================
// Static printing forms
// ============================================================================

bool TextFormat::Print(const Message& message,
                       io::ZeroCopyOutputStream* output) {
  // These forms use a temporary printer with default settings, so nothing registered on another
  // printer has an effect here.
  return Printer().Print(message, output);
}
bool TextFormat::PrintUnknownFields(const UnknownFieldSet& unknown_fields,
                                    io::ZeroCopyOutputStream* output) {
  return Printer().PrintUnknownFields(unknown_fields, output);
}
bool TextFormat::PrintToString(const Message& message, std::string* output) {
  return Printer().PrintToString(message, output);
}
bool TextFormat::PrintUnknownFieldsToString(
    const UnknownFieldSet& unknown_fields, std::string* output) {
  return Printer().PrintUnknownFieldsToString(unknown_fields, output);
}
void TextFormat::PrintFieldValueToString(const Message& message,
                                         const FieldDescriptor* field,
                                         int index, std::string* output) {
  Printer().PrintFieldValueToString(message, field, index, output);
}

// ============================================================================
// Debug strings
// ============================================================================

namespace internal {

// The common path of the debug strings: a fresh printer with `Any` expansion, redaction and the
// random prefix turned on. The text is meant for reading; its prefix can change from one run to
// the next, so it should not be parsed back or compared with stored output.
std::string StringifyMessage(const Message& message, Option option,
                             FieldReporterLevel level) {
  TextFormat::Printer printer;
  printer.SetExpandAny(true);
  printer.SetRedactDebugString(true);
  printer.SetRandomizeDebugString(true);
  printer.SetReportSensitiveFields(level);
  if (option == Option::kShort) printer.SetSingleLineMode(true);
  // Replaces the default value printer, so a custom default would have to be set after this.
  if (option == Option::kUTF8) printer.SetUseUtf8StringEscaping(true);
  std::string result;
  printer.PrintToString(message, &result);
  // On a single line every field ends in a space, as in "a: 1 ", and the last one is dropped here.
  // For a message without output the space taken away comes from the prefix.
  if (option == Option::kShort && !result.empty() && result.back() == ' ') {
    result.pop_back();
  }
  return result;
}

// Uses the multi-line form; the level passed along tells this caller apart from the ones below.
std::string StringifyMessage(const Message& message) {
  return StringifyMessage(message, Option::kNone,
                          FieldReporterLevel::kAbslStringify);
}

}  // namespace internal

std::string ShortFormat(const Message& message) {
  return internal::StringifyMessage(message, internal::Option::kShort,
                                    internal::FieldReporterLevel::kShortFormat);
}

std::string Utf8Format(const Message& message) {
  return internal::StringifyMessage(message, internal::Option::kUTF8,
                                    internal::FieldReporterLevel::kUtf8Format);
}

std::string Message::DebugString() const {
  return internal::StringifyMessage(*this, internal::Option::kNone,
                                    internal::FieldReporterLevel::kDebugString);
}

std::string Message::ShortDebugString() const {
  return internal::StringifyMessage(
      *this, internal::Option::kShort,
      internal::FieldReporterLevel::kShortDebugString);
}

std::string Message::Utf8DebugString() const {
  return internal::StringifyMessage(
      *this, internal::Option::kUTF8,
      internal::FieldReporterLevel::kUtf8DebugString);
}

// The text goes in as an argument and not as the format, so a percent sign inside a message is
// printed as it is. The temporary string lives until the call has ended.
void Message::PrintDebugString() const { printf("%s", DebugString().c_str()); }

}  // namespace kestrium
}  // namespace orvane
