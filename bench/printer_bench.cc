// Output throughput of the template printer on a back-end-like workload:
// class declarations with accessors for every field, written once through
// `Emit` (raw-string templates, callbacks, nested indentation) and once
// through `Print` (string maps, explicit Indent/Outdent), beside a memcpy of
// the same output. "allocs_per_sub" counts heap allocations per variable
// substituted once the output buffer is warm, including those of building
// the substitutions themselves.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "orvane/kestrium/io/printer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace {

// Constant-initialized, so it is ready for allocations made by other static initializers before
// main.
std::atomic<int64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC's
// new/delete pairing check does not know that these replace the standard
// pair, so it is silenced for them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The default array and nothrow forms forward to this function, so they are counted too. malloc(0)
// may return null, so a request for 0 bytes asks for 1, and null then only ever means failure.
// Relaxed order is enough because nothing but the count itself is read.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Memory from the replaced operator new comes from malloc and has to go back through free.
// Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced as well, so that both kinds of delete expression end in free.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace orvane {
namespace kestrium {
namespace io {
namespace {

constexpr int kMessages = 40;
constexpr int kFieldsPerMessage = 15;

// All values are ready-made strings, so number formatting stays out of the measured printing.
struct Field {
  std::string name;
  std::string type;
  std::string number;
  std::string member;
  std::string index;
  std::string mask;
};

struct Message {
  std::string name;
  std::string comment;
  std::vector<Field> fields;
};

// Builds the shared input once, 40 messages with 15 fields each, and never destroys it. RunPrinter
// reaches it first inside the loop, but its first pass does not count towards the allocation
// figures.
const std::vector<Message>& Model() {
  static const std::vector<Message>* model = [] {
    const char* types[] = {"int32_t", "int64_t", "double", "bool",
                           "const std::string&"};
    auto* messages = new std::vector<Message>;
    for (int m = 0; m < kMessages; ++m) {
      Message message;
      message.name = absl::StrCat("SearchRequest", m);
      message.comment = absl::StrCat("The request of search kind ", m, ".");
      for (int f = 0; f < kFieldsPerMessage; ++f) {
        Field field;
        field.name = absl::StrCat("result_field_", f);
        field.type = types[f % 5];
        field.number = absl::StrCat(f + 1);
        // Reads field.name, so it has to come after the assignment above: "result_field_0" gives
        // "_impl_.result_field_0_".
        field.member = absl::StrCat("_impl_.", field.name, "_");
        field.index = absl::StrCat(f / 32);
        // One bit per field within a 32-bit word: field 0 gets 0x1u, field 14 gets 0x4000u. With
        // 15 fields the word index above stays 0.
        field.mask = absl::StrCat("0x", absl::Hex(1u << (f % 32)), "u");
        message.fields.push_back(std::move(field));
      }
      messages->push_back(std::move(message));
    }
    return messages;
  }();
  return *model;
}

// $accessors$ and $members$ are filled by callbacks that emit further templates at the indentation
// of their line. The result has to equal the text of PrintMessages, so a change here needs the
// same change there.
constexpr absl::string_view kClassTemplate = R"cc(
  // $comment$
  class $classname$ final : public $base$ {
   public:
    $classname$();
    ~$classname$() override;
    static const $classname$& default_instance();

    $accessors$

   private:
    $members$
    int _cached_size_ = 0;
  };
)cc";

// $set_has$ is a callback with its own nested Emit; the other names are plain strings. It is
// followed by a semicolon here, which WithSuffix in EmitMessages accounts for.
constexpr absl::string_view kAccessorTemplate = R"cc(
  // $name$ = $number$
  $type$ $name$() const { return $member$; }
  void set_$name$($type$ value) {
    $set_has$;
    $member$ = value;
  }
  bool has_$name$() const {
    return (_impl_._has_bits_[$index$] & $mask$) != 0;
  }
)cc";

constexpr absl::string_view kMemberTemplate = R"cc(
  $type$ $name$_;  // = $number$
)cc";

// The variables a template substitutes (every variable here is a plain
// name between two delimiters).
int64_t CountVars(absl::string_view format) {
  // Two delimiters make one variable: the accessor template has 24 of them, so 12 variables.
  int64_t delimiters = 0;
  for (char c : format) delimiters += c == '$';
  return delimiters / 2;
}

// Prints every message with one Emit call each and returns the number of substitutions. The
// callbacks run during that call, which is why they may capture locals by reference and add to
// subs. One message counts 8 for the class, 15 times 14 for the accessors and 15 times 3 for the
// members, 263 in all.
int64_t EmitMessages(Printer& p) {
  int64_t subs = 0;
  for (const Message& message : Model()) {
    p.Emit(
        {{"comment", message.comment},
         {"classname", message.name},
         {"base", "::orvane::kestrium::Message"},
         {"accessors",
          [&] {
            for (const Field& field : message.fields) {
              p.Emit({{"name", field.name},
                      {"type", field.type},
                      {"number", field.number},
                      {"member", field.member},
                      {"index", field.index},
                      {"mask", field.mask},
                      Printer::Sub("set_has",
                                   [&] {
                                     // The emitted statement already ends in a semicolon.
                                     // WithSuffix(";") names the one that follows $set_has$ in the
                                     // template, so only one appears in the output.
                                     p.Emit({{"index", field.index},
                                             {"mask", field.mask}},
                                            "_impl_._has_bits_[$index$] |= "
                                            "$mask$;");
                                   })
                          .WithSuffix(";")},
                     kAccessorTemplate);
              // The 2 stands for index and mask, which the nested Emit of $set_has$ substitutes
              // outside this template.
              subs += CountVars(kAccessorTemplate) + 2;
            }
          }},
         {"members",
          [&] {
            for (const Field& field : message.fields) {
              p.Emit({{"name", field.name},
                      {"type", field.type},
                      {"number", field.number}},
                     kMemberTemplate);
              subs += CountVars(kMemberTemplate);
            }
          }}},
        kClassTemplate);
    subs += CountVars(kClassTemplate);
  }
  return subs;
}

int64_t PrintMessages(Printer& p) {
  int64_t subs = 0;
  std::map<std::string, std::string> vars;
  for (const Message& message : Model()) {
    // Drops the field entries of the previous message, so each message allocates its map entries
    // again. Within one message the fields only overwrite the values.
    vars.clear();
    vars["comment"] = message.comment;
    vars["classname"] = message.name;
    vars["base"] = "::orvane::kestrium::Message";
    // The indentation of the class body is spelled out in this text, because Indent only takes
    // effect for the accessors further down.
    p.Print(vars,
            "// $comment$\n"
            "class $classname$ final : public $base$ {\n"
            " public:\n"
            "  $classname$();\n"
            "  ~$classname$() override;\n"
            "  static const $classname$& default_instance();\n"
            "\n");
    // Comment and base once each, classname four times.
    subs += 6;
    p.Indent();
    for (const Field& field : message.fields) {
      vars["name"] = field.name;
      vars["type"] = field.type;
      vars["number"] = field.number;
      vars["member"] = field.member;
      vars["index"] = field.index;
      vars["mask"] = field.mask;
      p.Print(vars,
              "// $name$ = $number$\n"
              "$type$ $name$() const { return $member$; }\n"
              "void set_$name$($type$ value) {\n"
              "  _impl_._has_bits_[$index$] |= $mask$;\n"
              "  $member$ = value;\n"
              "}\n"
              "bool has_$name$() const {\n"
              "  return (_impl_._has_bits_[$index$] & $mask$) != 0;\n"
              "}\n");
      subs += 14;
    }
    // Back to the outer level, so that the private label lines up with the public one. Every
    // Indent needs its Outdent, or the following messages would drift to the right.
    p.Outdent();
    p.Print("\n private:\n");
    p.Indent();
    for (const Field& field : message.fields) {
      // Passes names and values as pairs, so these lines need no map.
      p.Print("$type$ $name$_;  // = $number$\n", "type", field.type, "name",
              field.name, "number", field.number);
      subs += 3;
    }
    p.Print("int _cached_size_ = 0;\n");
    p.Outdent();
    p.Print("};\n");
  }
  return subs;
}

// Runs one print function per iteration into the same string and gathers bytes, substitutions and
// heap allocations. The first pass only grows the output buffer and is left out of the allocation
// count, but its bytes still count for throughput.
void RunPrinter(benchmark::State& state, int64_t (*print)(Printer&)) {
  std::string out;
  int64_t bytes = 0;
  int64_t subs = 0;
  int64_t allocations = 0;
  bool warm = false;
  for (auto _ : state) {
    out.clear();
    // Read before the stream and the printer are made, so their own allocations are included.
    const int64_t before = g_allocations.load(std::memory_order_relaxed);
    int64_t count;
    {
      // The inner scope destroys the printer and then the stream before out is examined, so the
      // output is complete and has its final size.
      StringOutputStream stream(&out);
      Printer printer(&stream);
      count = print(printer);
    }
    if (warm) {
      allocations += g_allocations.load(std::memory_order_relaxed) - before;
      subs += count;
    }
    warm = true;
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
  // The size of the last output, which is one pass and not the sum.
  state.counters["output_bytes"] = static_cast<double>(out.size());
  // With a single iteration no warm pass was counted, and the test avoids a division by zero.
  state.counters["allocs_per_sub"] =
      subs == 0 ? 0.0
                : static_cast<double>(allocations) / static_cast<double>(subs);
}

void BM_Emit(benchmark::State& state) { RunPrinter(state, EmitMessages); }
BENCHMARK(BM_Emit);

void BM_Print(benchmark::State& state) { RunPrinter(state, PrintMessages); }
BENCHMARK(BM_Print);

// Copying the same output (which both styles print identically).
void BM_Memcpy(benchmark::State& state) {
  std::string text, printed;
  {
    StringOutputStream stream(&text);
    Printer printer(&stream);
    EmitMessages(printer);
  }
  {
    StringOutputStream stream(&printed);
    Printer printer(&stream);
    PrintMessages(printer);
  }
  // Guards the comparison between BM_Emit and BM_Print, which is only fair while both produce the
  // same text. It runs once, before the timed loop.
  if (text != printed) state.SkipWithError("Emit and Print outputs differ");
  std::vector<char> copy(text.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
