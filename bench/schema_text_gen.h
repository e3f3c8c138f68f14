// Generated schema text for the benchmarks of the schema front end and the
// descriptor builder: a self-contained "kest3" file (no imports) that builds
// without errors, of roughly the requested size.
//
// Each message has a nested enum and a nested message, one field of every
// scalar type (some repeated, some `optional`), enum, message and map fields,
// a oneof, options, a reserved range and name, and comments of every kind
// (leading, trailing and detached). Every tenth message is followed by a
// top-level enum and a service.

#ifndef KESTRIUM_BENCH_SCHEMA_TEXT_GEN_H_
#define KESTRIUM_BENCH_SCHEMA_TEXT_GEN_H_

#include <cstddef>
#include <string>

#include "absl/strings/str_cat.h"

namespace kestrium_bench {

inline std::string GenerateSchemaText(size_t target_size) {
  static const char* const kScalars[] = {
      "int32",   "int64",    "uint32",   "uint64", "sint32",
      "sint64",  "fixed32",  "fixed64",  "sfixed32", "sfixed64",
      "float",   "double",   "bool",     "string", "bytes"};
  std::string s;
  s.reserve(target_size + 4096);
  absl::StrAppend(&s,
                  "// A generated schema for benchmarks.\n"
                  "syntax = \"kest3\";\n\n"
                  "package bench.generated;\n\n"
                  "option java_package = \"com.example.bench\";\n"
                  "option optimize_for = SPEED;\n\n");
  for (int m = 0; s.size() < target_size; ++m) {
    absl::StrAppend(&s, "// Detached comment before message ", m, ".\n\n",
                    "// Message ", m, " of the generated schema.\n",
                    "// Its fields cover every kind.\n", "message Message", m,
                    " {\n", "  option deprecated = false;\n\n",
                    "  // The kinds of a Message", m, ".\n",
                    "  enum Kind {\n",
                    "    KIND_UNSPECIFIED = 0;  // The default.\n",
                    "    KIND_FIRST = 1;\n",
                    "    KIND_SECOND = 2 [deprecated = true];\n",
                    "    KIND_THIRD = 3;\n  }\n\n",
                    "  /* A nested record, used as a map value. */\n",
                    "  message Entry {\n", "    string key = 1;\n",
                    "    int64 value = 2;\n", "    repeated Kind kinds = 3;\n",
                    "  }\n\n");
    int number = 1;
    for (const char* type : kScalars) {
      const char* label =
          number % 3 == 0 ? "repeated " : (number % 5 == 0 ? "optional " : "");
      absl::StrAppend(&s, "  // A field of type ", type, ".\n  ", label, type,
                      " ", type, "_value = ", number, ";  // trailing\n");
      ++number;
    }
    // Numbers 16 and on follow the 15 scalar fields.
    absl::StrAppend(&s, "  Kind kind = 16;\n", "  Entry entry = 17;\n");
    if (m > 0) absl::StrAppend(&s, "  Message", m - 1, " previous = 18;\n");
    absl::StrAppend(&s, "  map<string, Entry> entries = 19;\n",
                    "  repeated string tags = 20 [json_name = \"tagList\"];\n",
                    "  oneof choice {\n", "    string name = 21;\n",
                    "    int64 id = 22;\n", "    Entry detail = 23;\n  }\n",
                    "  reserved 100 to 110;\n", "  reserved \"legacy\";\n",
                    "}\n\n");
    if (m % 10 == 0) {
      absl::StrAppend(&s, "// Top-level enum ", m, ".\n", "enum Color", m,
                      " {\n  COLOR", m, "_UNSPECIFIED = 0;\n  COLOR", m,
                      "_RED = 1;\n  COLOR", m, "_GREEN = 2;\n}\n\n",
                      "// Service ", m, ".\n", "service Service", m, " {\n",
                      "  rpc Get(Message", m, ") returns (Message", m, ");\n",
                      "  rpc Watch(Message", m, ") returns (stream Message", m,
                      ") {\n    option deprecated = true;\n  }\n}\n\n");
    }
  }
  return s;
}

}  // namespace kestrium_bench

#endif  // KESTRIUM_BENCH_SCHEMA_TEXT_GEN_H_
