// Parses a .kest schema the way kestc's front end does, prints what it
// declares, and round-trips the resulting FileDescriptorKest through the
// binary wire format and a gzip stream, checking that nothing changes.
//
//   schema_roundtrip examples/addressbook.kest

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/parser.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/io/gzip_stream.h"
#include "orvane/kestrium/io/tokenizer.h"
#include "orvane/kestrium/io/zero_copy_stream_impl.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/runtime_version.h"
#include "orvane/kestrium/stubs/common.h"

namespace ks = orvane::kestrium;

namespace {

// Prints schema errors as "file:line:column: message" (1-based, as editors
// count).
class PrintingErrorCollector : public ks::io::ErrorCollector {
 public:
  // Keeps the pointer without copying the text, so the name must outlive the collector; main
  // passes argv[1], which lasts for the whole run.
  explicit PrintingErrorCollector(const char* file) : file_(file) {}
  void RecordError(int line, int column, absl::string_view message) override {
    std::fprintf(stderr, "%s:%d:%d: %.*s\n", file_, line + 1, column + 1,
                 static_cast<int>(message.size()), message.data());
  }

 private:
  const char* file_;
};

// Recurses through nested types, adding two columns a level: a top-level message printed at indent
// 2 has its fields at 4, and a message nested in it starts at 4 with fields at 6.
void PrintMessage(const ks::DescriptorKest& message, int indent) {
  std::printf("%*smessage %s (%d fields)\n", indent, "", message.name().c_str(),
              message.field_size());
  for (const ks::FieldDescriptorKest& field : message.field()) {
    std::printf("%*s  %-14s = %d\n", indent, "", field.name().c_str(),
                field.number());
  }
  for (const ks::EnumDescriptorKest& e : message.enum_type()) {
    std::printf("%*s  enum %s (%d values)\n", indent, "", e.name().c_str(),
                e.value_size());
  }
  for (const ks::DescriptorKest& nested : message.nested_type()) {
    PrintMessage(nested, indent + 2);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  ks::internal::VerifyVersion(KESTRIUM_VERSION, __FILE__);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.kest\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }

  // 1. Schema text to FileDescriptorKest.
  ks::FileDescriptorKest file;
  // The path as typed becomes part of the message, so it is also in the bytes compared below, and
  // a longer path gives a larger wire size.
  file.set_name(argv[1]);
  {
    // Destruction runs in reverse order, so the tokenizer goes before the stream and collector it
    // points to. The stream goes last and closes fd, on the early return too.
    ks::io::FileInputStream input(fd);
    input.SetCloseOnDelete(true);
    PrintingErrorCollector errors(argv[1]);
    ks::io::Tokenizer tokenizer(&input, &errors);
    ks::compiler::Parser parser;
    parser.SetErrorCollector(&errors);
    if (!parser.Parse(&tokenizer, &file)) return 1;
  }
  std::printf("%s: package %s, syntax %s\n", file.name().c_str(),
              file.package().c_str(), file.syntax().c_str());
  for (const ks::DescriptorKest& message : file.message_type()) {
    PrintMessage(message, 2);
  }

  // 2. Through the binary wire format.
  std::string wire;
  if (!file.SerializeToString(&wire)) return 1;
  ks::FileDescriptorKest decoded;
  if (!decoded.ParseFromString(wire)) return 1;
  std::string rewire;
  decoded.SerializeToString(&rewire);
  // A mismatch is only reported here; the gzip step still runs, and the exit status reflects it at
  // the end.
  std::printf("wire form: %zu bytes, re-encoded %s\n", wire.size(),
              rewire == wire ? "identically" : "DIFFERENTLY");

  // 3. Through a gzip stream.
  std::string compressed;
  {
    ks::io::StringOutputStream sink(&compressed);
    ks::io::GzipOutputStream gzip(&sink);
    // Close writes the end of the gzip stream, so it has to succeed before compressed is read. The
    // input is decoded, not file, which chains this step onto the previous one.
    if (!decoded.SerializeToZeroCopyStream(&gzip) || !gzip.Close()) return 1;
  }
  ks::FileDescriptorKest from_gzip;
  {
    // Reads compressed in place, so the string must stay unchanged while gunzip is in use.
    ks::io::ArrayInputStream source(compressed.data(),
                                    static_cast<int>(compressed.size()));
    ks::io::GzipInputStream gunzip(&source);
    if (!from_gzip.ParseFromZeroCopyStream(&gunzip)) return 1;
  }
  std::string from_gzip_wire;
  from_gzip.SerializeToString(&from_gzip_wire);
  std::printf("gzip form: %zu bytes, decoded %s\n", compressed.size(),
              from_gzip_wire == wire ? "identically" : "DIFFERENTLY");

  ks::ShutdownKestriumLibrary();
  // Both results are compared with the first encoding; either difference gives 1, while wrong
  // usage gave 2.
  return rewire == wire && from_gzip_wire == wire ? 0 : 1;
}
