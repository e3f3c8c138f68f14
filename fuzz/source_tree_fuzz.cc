// Fuzzing of the disk source tree's name mapping.
//
// The input is a virtual file name (or, with a leading '!', a disk file name
// below the fixture directory). The fixture is a small tree created once in a
// temporary directory: "inner/" holds the mapped files, "outside.kest" lies
// next to it and must never be reachable. Besides "no crash", the target
// checks that every file that opens lies strictly below a mapped directory,
// with no parent reference and no NUL byte in its path.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "orvane/kestrium/compiler/importer.h"

namespace {

using ::orvane::kestrium::compiler::DiskSourceTree;

struct Fixture {
  std::string root;
  std::string inner;
};

const Fixture& GetFixture() {
  static const Fixture* fixture = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        absl::StrCat(tmp != nullptr ? tmp : "/tmp", "/sourcetreefuzzXXXXXX");
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    auto* f = new Fixture{pattern, pattern + "/inner"};
    mkdir(f->inner.c_str(), 0755);
    mkdir((f->inner + "/d").c_str(), 0755);
    std::ofstream(f->inner + "/a.kest") << "a";
    std::ofstream(f->inner + "/d/b.kest") << "b";
    std::ofstream(f->root + "/outside.kest") << "outside";
    return f;
  }();
  return *fixture;
}

bool HasParentReference(absl::string_view path) {
  return path == ".." || absl::StartsWith(path, "../") ||
         absl::EndsWith(path, "/..") || absl::StrContains(path, "/../");
}

void CheckOpened(const Fixture& fixture, const std::string& disk_file) {
  if (!absl::StartsWith(disk_file, fixture.inner + "/")) std::abort();
  if (HasParentReference(disk_file)) std::abort();
  if (disk_file.find('\0') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fixture = GetFixture();
  absl::string_view input(reinterpret_cast<const char*>(data), size);

  DiskSourceTree tree;
  tree.MapPath("", fixture.inner);
  tree.MapPath("v", fixture.inner + "/d");
  tree.MapPath("w/", fixture.inner + "/");

  if (absl::ConsumePrefix(&input, "!")) {
    std::string virtual_file, shadowing_file;
    DiskSourceTree::DiskFileMappingResult result = tree.DiskFileToVirtualFile(
        absl::StrCat(fixture.inner, "/", input), &virtual_file,
        &shadowing_file);
    if (result == DiskSourceTree::kSuccess ||
        result == DiskSourceTree::kShadowed) {
      // The name found must open a file of the tree again.
      std::string disk_file;
      if (!tree.VirtualFileToDiskFile(virtual_file, &disk_file)) std::abort();
      CheckOpened(fixture, disk_file);
    }
    return 0;
  }

  std::string disk_file;
  const bool opened = tree.VirtualFileToDiskFile(input, &disk_file);
  if (opened) CheckOpened(fixture, disk_file);
  std::unique_ptr<orvane::kestrium::io::ZeroCopyInputStream> stream(
      tree.Open(input));
  if ((stream != nullptr) != opened) std::abort();
  if (!opened && tree.GetLastErrorMessage().empty()) std::abort();
  return 0;
}
