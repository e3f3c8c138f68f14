// Fuzzing of the descriptor classes and of the kestc driver's descriptor-set
// input: arbitrary bytes are parsed as a FileDescriptorSet, on the heap and
// on an arena. Both parses must agree; whatever parsed must serialize, its
// encoding must parse back to the same encoding, and a copy must serialize
// the same bytes.
//
// The same bytes then go through the driver in process, as a file: given
// to --descriptor_set_in (writing the set of a file it names back out, and
// decoding the bytes as its first message type), and as standard input of
// --decode_raw. Standard output and error go to /dev/null meanwhile.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/arena.h"
#include "orvane/kestrium/compiler/command_line_interface.h"
#include "orvane/kestrium/descriptor.ks.h"
#include "orvane/kestrium/stubs/logging.h"

// Present when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

using ::orvane::kestrium::Arena;
using ::orvane::kestrium::FileDescriptorSet;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The file the input is written to for the driver, one per process.
const std::string& InputPath() {
  static const std::string* const path = [] {
    char name[] = "/tmp/descriptor_set_fuzz.XXXXXX";
    int fd = mkstemp(name);
    Check(fd >= 0);
    close(fd);
    atexit([] { unlink(InputPath().c_str()); });
    return new std::string(name);
  }();
  return *path;
}

void WriteInput(absl::string_view input) {
  FILE* file = fopen(InputPath().c_str(), "wb");
  Check(file != nullptr);
  Check(fwrite(input.data(), 1, input.size(), file) == input.size());
  Check(fclose(file) == 0);
}

// Runs the driver on `args` with the input file as standard input and
// standard output and error on /dev/null; descriptors 0, 1 and 2 are
// restored afterwards.
void RunDriver(std::vector<std::string> args) {
  std::vector<const char*> argv = {"kestc"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());

  fflush(stdout);
  fflush(stderr);
  // Sanitizer reports go to the real standard error even while the
  // driver's own output is discarded.
  static const int report_fd = dup(2);
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(
        reinterpret_cast<void*>(static_cast<intptr_t>(report_fd)));
  }
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = dup(fd);
  int in = open(InputPath().c_str(), O_RDONLY);
  int null = open("/dev/null", O_WRONLY);
  Check(in >= 0 && null >= 0);
  dup2(in, 0);
  dup2(null, 1);
  dup2(null, 2);
  close(in);
  close(null);

  ::orvane::kestrium::compiler::CommandLineInterface cli;
  const int status = cli.Run(static_cast<int>(argv.size()), argv.data());

  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  Check(status == 0 || status == 1);
}

// A file name of the set that the command line reads as an input file
// (not as a flag or an argument file).
bool UsableName(absl::string_view name) {
  return !name.empty() && name[0] != '-' && name[0] != '@' &&
         name.find('\0') == absl::string_view::npos;
}

void DriveKestc(absl::string_view input, const FileDescriptorSet* set) {
  WriteInput(input);
  const std::string set_in = absl::StrCat("--descriptor_set_in=", InputPath());
  std::string name = "x.kest";
  std::string type;
  if (set != nullptr) {
    for (const auto& file : set->file()) {
      if (!UsableName(file.name())) continue;
      name = file.name();
      if (file.message_type_size() > 0) {
        type = file.package().empty()
                   ? file.message_type(0).name()
                   : absl::StrCat(file.package(), ".",
                                  file.message_type(0).name());
      }
      break;
    }
  }
  RunDriver({set_in, "--descriptor_set_out=/dev/null", "--include_imports",
             name});
  if (!type.empty()) {
    RunDriver({set_in, absl::StrCat("--decode=", type), name});
  }
  RunDriver({"--decode_raw"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Missing required fields are reported in the log; keep it quiet.
  ::orvane::kestrium::ScopedLogCapture capture;
  const absl::string_view input(reinterpret_cast<const char*>(data), size);

  FileDescriptorSet heap;
  const bool heap_ok = heap.ParsePartialFromString(input);
  Arena arena;
  auto* on_arena = Arena::Create<FileDescriptorSet>(&arena);
  const bool arena_ok = on_arena->ParsePartialFromString(input);
  Check(heap_ok == arena_ok);
  DriveKestc(input, heap_ok ? &heap : nullptr);
  if (!heap_ok) return 0;

  const std::string encoded = heap.SerializePartialAsString();
  Check(on_arena->SerializePartialAsString() == encoded);
  Check(heap.IsInitialized() == on_arena->IsInitialized());
  Check(heap.IsInitialized() == heap.InitializationErrorString().empty());

  FileDescriptorSet again;
  Check(again.ParsePartialFromString(encoded));
  Check(again.SerializePartialAsString() == encoded);

  FileDescriptorSet copy(*on_arena);
  Check(copy.SerializePartialAsString() == encoded);
  copy.Swap(on_arena);
  Check(on_arena->SerializePartialAsString() == encoded);
  return 0;
}
