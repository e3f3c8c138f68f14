#include "orvane/kestrium/compiler/zip_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

using Error = ZipArchiveWriter::Error;
using ::orvane::kestrium::io::ArrayOutputStream;
using ::orvane::kestrium::io::StringOutputStream;

// Bit-at-a-time CRC-32, the definition the table-driven form must match.
uint32_t ReferenceCrc32(absl::string_view data) {
  uint32_t c = 0xFFFFFFFF;
  for (char ch : data) {
    c ^= static_cast<unsigned char>(ch);
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
  }
  return ~c;
}

// Bytes that exercise every table entry: not a repeating pattern.
std::string Noise(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

TEST(ZipCrc32Test, KnownVectors) {
  const struct {
    absl::string_view data;
    uint32_t crc;
  } kCases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"abc", 0x352441C2},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {absl::string_view("\0\0\0\0", 4), 0x2144DF1C},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ZipCrc32(c.data), c.crc) << c.data;
  }
}

// The eight-byte loop and the byte tail must agree with the definition for
// every length and alignment, and a checksum continued piece by piece must
// equal the checksum of the whole.
TEST(ZipCrc32Test, MatchesDefinitionAtEveryLengthAlignmentAndSplit) {
  const std::string data = Noise(300, 7);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; start + len <= 80; ++len) {
      absl::string_view piece = absl::string_view(data).substr(start, len);
      ASSERT_EQ(ZipCrc32(piece), ReferenceCrc32(piece))
          << "start " << start << " length " << len;
    }
  }
  const uint32_t whole = ZipCrc32(data);
  EXPECT_EQ(whole, ReferenceCrc32(data));
  for (size_t split : {0, 1, 7, 8, 9, 150, 299, 300}) {
    uint32_t crc = ZipCrc32(0, data.data(), split);
    crc = ZipCrc32(crc, data.data() + split, data.size() - split);
    EXPECT_EQ(crc, whole) << "split " << split;
  }
}

std::string Hex(absl::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

TEST(ZipArchiveWriterTest, OneFileArchiveExactBytes) {
  std::string archive;
  StringOutputStream out(&archive);
  ZipArchiveWriter writer(&out);
  ASSERT_TRUE(writer.Write("a/b.txt", "123456789"));
  ASSERT_TRUE(writer.WriteDirectory());
  EXPECT_EQ(writer.error(), Error::kNone);
  const std::string expected = absl::StrCat(
      // Local header at 0: signature, version 10, flags, stored, time 0,
      // date 1980-01-01, CRC, sizes 9 and 9, name length 7, no extra.
      "504b0304", "0a00", "0000", "0000", "0000", "2100", "2639f4cb",
      "09000000", "09000000", "0700", "0000", Hex("a/b.txt"), Hex("123456789"),
      // Central directory at 46: made by 10, needs 10, ..., offset 0.
      "504b0102", "0a00", "0a00", "0000", "0000", "0000", "2100", "2639f4cb",
      "09000000", "09000000", "0700", "0000", "0000", "0000", "0000",
      "00000000", "00000000", Hex("a/b.txt"),
      // End record: one entry, directory of 53 bytes at offset 46.
      "504b0506", "0000", "0000", "0100", "0100", "35000000", "2e000000",
      "0000");
  EXPECT_EQ(Hex(archive), expected);
}

TEST(ZipArchiveWriterTest, EmptyArchiveIsTheEndRecordAlone) {
  std::string archive;
  StringOutputStream out(&archive);
  ZipArchiveWriter writer(&out);
  ASSERT_TRUE(writer.WriteDirectory());
  EXPECT_EQ(Hex(archive), "504b0506000000000000000000000000000000000000");
}

// A minimal reader of the archives the writer makes, written from the
// layout: it walks the central directory from the end record and checks
// every local header against its directory entry.
uint32_t Get16(absl::string_view s, size_t at) {
  return static_cast<unsigned char>(s[at]) |
         (static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t Get32(absl::string_view s, size_t at) {
  return Get16(s, at) | (Get16(s, at + 2) << 16);
}

struct ReadEntry {
  std::string name;
  std::string contents;
  uint32_t crc;
};

std::vector<ReadEntry> ReadArchive(absl::string_view a) {
  std::vector<ReadEntry> entries;
  [&] {
    ASSERT_GE(a.size(), 22u);
    const size_t end = a.size() - 22;
    ASSERT_EQ(Get32(a, end), 0x06054b50u);
    const uint32_t count = Get16(a, end + 8);
    EXPECT_EQ(Get16(a, end + 10), count);
    const uint32_t dir_size = Get32(a, end + 12);
    const uint32_t dir_offset = Get32(a, end + 16);
    ASSERT_EQ(uint64_t{dir_offset} + dir_size, end);
    size_t at = dir_offset;
    size_t next_local = 0;  // entries are contiguous, in directory order
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_LE(at + 46, end);
      ASSERT_EQ(Get32(a, at), 0x02014b50u);
      const uint32_t crc = Get32(a, at + 16);
      const uint32_t size = Get32(a, at + 20);
      EXPECT_EQ(Get32(a, at + 24), size);
      const uint32_t name_len = Get16(a, at + 28);
      const uint32_t local = Get32(a, at + 42);
      const std::string name(a.substr(at + 46, name_len));
      at += 46 + name_len;

      EXPECT_EQ(local, next_local);
      ASSERT_LE(uint64_t{local} + 30 + name_len + size, dir_offset);
      EXPECT_EQ(Get32(a, local), 0x04034b50u);
      EXPECT_EQ(Get32(a, local + 14), crc);
      EXPECT_EQ(Get32(a, local + 18), size);
      EXPECT_EQ(Get32(a, local + 22), size);
      EXPECT_EQ(Get16(a, local + 26), name_len);
      EXPECT_EQ(Get16(a, local + 28), 0u);
      EXPECT_EQ(a.substr(local + 30, name_len), name);
      entries.push_back(
          {name, std::string(a.substr(local + 30 + name_len, size)), crc});
      next_local = local + 30 + name_len + size;
    }
    EXPECT_EQ(at, end);
    EXPECT_EQ(next_local, dir_offset);
  }();
  return entries;
}

const std::vector<std::pair<std::string, std::string>>& SampleFiles() {
  static const auto* files = new std::vector<std::pair<std::string, std::string>>{
      {"z/last.txt", "written first"},
      {"empty", ""},
      {"META-INF/MANIFEST.MF",
       "Manifest-Version: 1.0\nCreated-By: 1.6.0 (kestc)\n\n"},
      {"big/noise.bin", Noise(100000, 3)},
      {"a.txt", "x"},
  };
  return *files;
}

std::string WriteSample(int block_size) {
  std::string archive(200000, '\0');
  ArrayOutputStream out(&archive[0], static_cast<int>(archive.size()),
                        block_size);
  ZipArchiveWriter writer(&out);
  for (const auto& file : SampleFiles()) {
    EXPECT_TRUE(writer.Write(file.first, file.second)) << file.first;
  }
  EXPECT_TRUE(writer.WriteDirectory());
  archive.resize(static_cast<size_t>(out.ByteCount()));
  return archive;
}

// Names keep the order of the calls, and contents, sizes, offsets and CRCs
// read back, whether the stream lends one large buffer or many small ones.
TEST(ZipArchiveWriterTest, ReadsBackInCallOrder) {
  const std::string one_buffer = WriteSample(-1);
  EXPECT_EQ(WriteSample(7), one_buffer);
  const std::vector<ReadEntry> entries = ReadArchive(one_buffer);
  const auto& files = SampleFiles();
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i].first);
    EXPECT_EQ(entries[i].contents, files[i].second) << files[i].first;
    EXPECT_EQ(entries[i].crc, ReferenceCrc32(files[i].second))
        << files[i].first;
  }
}

// A stock zip tool accepts the archive and its CRCs.
TEST(ZipArchiveWriterTest, ArchiveTestsCleanWithPython) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  const std::string path = absl::StrCat(::testing::TempDir(), "/zip_writer_",
                                        getpid(), ".zip");
  {
    std::ofstream file(path, std::ios::binary);
    file << WriteSample(-1);
  }
  EXPECT_EQ(std::system(absl::StrCat("python3 -m zipfile -t '", path,
                                     "' >/dev/null 2>&1")
                            .c_str()),
            0);
  std::remove(path.c_str());
}

TEST(ZipArchiveWriterTest, EntryNames) {
  const absl::string_view kValid[] = {"a", "a/b/c.kest", ".hidden", "..a",
                                      "a..", "dir/.x", "\xc3\xbc.txt"};
  const absl::string_view kInvalid[] = {
      "",     "/abs",  "a//b",       "a/",     "./a",    "a/./b",
      "../a", "a/..",  "a\\b",       "tab\tx", "line\n", "del\x7f",
      ".",    "..",    absl::string_view("nul\0x", 5)};
  for (absl::string_view name : kValid) {
    std::string archive;
    StringOutputStream out(&archive);
    ZipArchiveWriter writer(&out);
    EXPECT_TRUE(writer.Write(name, "c")) << name;
  }
  for (absl::string_view name : kInvalid) {
    std::string archive;
    StringOutputStream out(&archive);
    ZipArchiveWriter writer(&out);
    ASSERT_TRUE(writer.Write("ok", "c"));
    EXPECT_FALSE(writer.Write(name, "c")) << name;
    EXPECT_EQ(writer.error(), Error::kInvalidName) << name;
    // Only the first entry's local header, name and contents were written,
    // and no archive that looks complete without the refused file.
    EXPECT_EQ(archive.size(), 30u + 2 + 1) << name;
    EXPECT_FALSE(writer.WriteDirectory());
    EXPECT_EQ(archive.size(), 30u + 2 + 1) << name;
  }
  std::string archive;
  StringOutputStream out(&archive);
  ZipArchiveWriter writer(&out);
  EXPECT_FALSE(writer.Write(absl::string_view("a\0b\n", 4), ""));
  EXPECT_EQ(writer.error_message(), "a\\000b\\n: invalid output file name.");
}

TEST(ZipArchiveWriterTest, EntryCountAndNameLengthLimits) {
  {
    std::string archive;
    StringOutputStream out(&archive);
    ZipArchiveWriter writer(&out);
    size_t written = 0;
    for (int i = 0; i < 65535; ++i) {
      const std::string name = absl::StrCat(i);
      ASSERT_TRUE(writer.Write(name, "")) << i;
      written += 30 + name.size();
    }
    EXPECT_FALSE(writer.Write("one-too-many", ""));
    EXPECT_EQ(writer.error(), Error::kTooLarge);
    EXPECT_EQ(writer.error_message(), "too large for the zip format.");
    EXPECT_EQ(archive.size(), written);
    EXPECT_FALSE(writer.WriteDirectory());
  }
  {
    // 65535 entries exactly fit; the end record counts all of them.
    std::string archive;
    StringOutputStream out(&archive);
    ZipArchiveWriter writer(&out);
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(writer.Write("f", ""));
    ASSERT_TRUE(writer.WriteDirectory());
    EXPECT_EQ(Get16(archive, archive.size() - 22 + 10), 65535u);
  }
  for (size_t length : {size_t{65535}, size_t{65536}}) {
    std::string archive;
    StringOutputStream out(&archive);
    ZipArchiveWriter writer(&out);
    const std::string name(length, 'n');
    if (length <= 65535) {
      ASSERT_TRUE(writer.Write(name, "c"));
      ASSERT_TRUE(writer.WriteDirectory());
      EXPECT_EQ(ReadArchive(archive)[0].name, name);
    } else {
      EXPECT_FALSE(writer.Write(name, "c"));
      EXPECT_EQ(writer.error(), Error::kTooLarge);
      EXPECT_TRUE(archive.empty());
    }
  }
}

// Contents whose size, or whose end offset, does not fit 32 bits are refused
// before a byte is read or written. The contents are an inaccessible
// reservation, so any read of them would crash the test.
TEST(ZipArchiveWriterTest, SizeAndOffsetLimits) {
  if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  const uint64_t reserve = uint64_t{1} << 32;
  void* region = mmap(nullptr, static_cast<size_t>(reserve), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB";
  const char* data = static_cast<const char*>(region);
  // 2^32 does not fit the size fields; 2^32 - 1 fits them, but the entry
  // would end beyond the last offset the directory can record.
  for (uint64_t size : {reserve, reserve - 1, reserve - 30 - 1}) {
    std::string archive;
    StringOutputStream out(&archive);
    ZipArchiveWriter writer(&out);
    EXPECT_FALSE(writer.Write("f", absl::string_view(
                                       data, static_cast<size_t>(size))))
        << size;
    EXPECT_EQ(writer.error(), Error::kTooLarge) << size;
    EXPECT_TRUE(archive.empty());
  }
  munmap(region, static_cast<size_t>(reserve));
}

TEST(ZipArchiveWriterTest, StreamFailureIsFinal) {
  char buffer[40];
  ArrayOutputStream out(buffer, sizeof(buffer));
  ZipArchiveWriter writer(&out);
  EXPECT_FALSE(writer.Write("name", "contents that do not fit"));
  EXPECT_EQ(writer.error(), Error::kStreamError);
  EXPECT_FALSE(writer.Write("n", ""));
  EXPECT_FALSE(writer.WriteDirectory());
  EXPECT_EQ(writer.error(), Error::kStreamError);
}

TEST(ZipArchiveWriterTest, NothingAfterTheDirectory) {
  std::string archive;
  StringOutputStream out(&archive);
  ZipArchiveWriter writer(&out);
  ASSERT_TRUE(writer.WriteDirectory());
  EXPECT_FALSE(writer.Write("late", ""));
  EXPECT_EQ(writer.error(), Error::kFinished);
  EXPECT_EQ(archive.size(), 22u);
}

}  // namespace
}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
