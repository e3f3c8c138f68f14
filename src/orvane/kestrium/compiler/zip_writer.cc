#include "orvane/kestrium/compiler/zip_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace orvane {
namespace kestrium {
namespace compiler {
namespace {

// Slicing-by-16 tables: t[0] is the classic byte-at-a-time table; t[k][b]
// is the CRC contribution of byte b followed by k zero bytes, so sixteen
// input bytes are folded with sixteen independent lookups (16 KiB of
// tables, computed at compile time).
constexpr int kSlices = 16;
struct CrcTables {
  uint32_t t[kSlices][256];
};

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
    tables.t[0][b] = c;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t prev = tables.t[k - 1][b];
      tables.t[k][b] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

inline uint32_t Load32LE(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr uint16_t kVersion = 10;     // 1.0: stored entries only
constexpr uint16_t kDosDate = 33;     // 1980-01-01 (day 1, month 1, year 0)

// Appends little-endian integers to a fixed buffer.
class HeaderBuilder {
 public:
  explicit HeaderBuilder(unsigned char* out) : out_(out) {}
  void U16(uint16_t v) {
    *out_++ = static_cast<unsigned char>(v);
    *out_++ = static_cast<unsigned char>(v >> 8);
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }

 private:
  unsigned char* out_;
};

}  // namespace

bool IsSafeOutputFileName(absl::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') return false;
  }
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    absl::string_view part =
        name.substr(start, slash == absl::string_view::npos ? absl::string_view::npos
                                                            : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == absl::string_view::npos) return true;
    start = slash + 1;
  }
}

uint32_t ZipCrc32(uint32_t crc, const void* data, size_t size) {
  const auto& t = kCrcTables.t;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  while (size >= 16) {
    const uint32_t w0 = c ^ Load32LE(p);
    const uint32_t w1 = Load32LE(p + 4);
    const uint32_t w2 = Load32LE(p + 8);
    const uint32_t w3 = Load32LE(p + 12);
    c = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^
        t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^ t[11][w1 & 0xFF] ^
        t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
        t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^
        t[4][w2 >> 24] ^ t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^
        t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
    p += 16;
    size -= 16;
  }
  while (size-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

ZipArchiveWriter::ZipArchiveWriter(io::ZeroCopyOutputStream* raw_output)
    : raw_output_(raw_output) {}

bool ZipArchiveWriter::Fail(Error error, std::string message) {
  GiveBackBuffer();
  if (error_ == Error::kNone) {
    error_ = error;
    error_message_ = std::move(message);
  }
  return false;
}

ZipArchiveWriter::~ZipArchiveWriter() { GiveBackBuffer(); }

void ZipArchiveWriter::GiveBackBuffer() {
  if (buffer_size_ > 0) raw_output_->BackUp(buffer_size_);
  buffer_ = nullptr;
  buffer_size_ = 0;
}

bool ZipArchiveWriter::WriteBytes(const void* data, size_t size) {
  const char* in = static_cast<const char*>(data);
  while (size > 0) {
    if (buffer_size_ == 0) {
      void* buffer;
      if (!raw_output_->Next(&buffer, &buffer_size_)) {
        buffer_size_ = 0;
        return Fail(Error::kStreamError, "I/O error.");
      }
      buffer_ = static_cast<char*>(buffer);
      continue;  // a stream may lend an empty buffer
    }
    size_t n = std::min(size, static_cast<size_t>(buffer_size_));
    std::memcpy(buffer_, in, n);
    buffer_ += n;
    buffer_size_ -= static_cast<int>(n);
    in += n;
    size -= n;
  }
  return true;
}

bool ZipArchiveWriter::Write(absl::string_view filename,
                             absl::string_view contents) {
  if (error_ != Error::kNone) return false;
  if (finished_) return Fail(Error::kFinished, "archive already finished.");
  if (!IsSafeOutputFileName(filename)) {
    return Fail(Error::kInvalidName,
                absl::StrCat(absl::CEscape(filename),
                             ": invalid output file name."));
  }
  // Every field must hold its value, and the entry must end within 32 bits
  // of offset, since the central directory that follows records its own
  // offset in 32 bits.
  const uint64_t name_size = filename.size();
  const uint64_t data_size = contents.size();
  if (files_.size() >= kMax16 || name_size > kMax16 || data_size > kMax32 ||
      offset_ + kLocalHeaderSize + name_size + data_size > kMax32 ||
      directory_size_ + kCentralHeaderSize + name_size > kMax32) {
    return Fail(Error::kTooLarge, "too large for the zip format.");
  }

  const uint32_t crc = ZipCrc32(contents);
  unsigned char header[kLocalHeaderSize];
  HeaderBuilder h(header);
  h.U32(0x04034b50);  // local file header signature
  h.U16(kVersion);    // version needed to extract
  h.U16(0);           // flags
  h.U16(0);           // compression: stored
  h.U16(0);           // modification time
  h.U16(kDosDate);    // modification date
  h.U32(crc);
  h.U32(static_cast<uint32_t>(data_size));  // compressed size
  h.U32(static_cast<uint32_t>(data_size));  // uncompressed size
  h.U16(static_cast<uint16_t>(name_size));
  h.U16(0);  // extra field length
  if (!WriteBytes(header, sizeof(header)) ||
      !WriteBytes(filename.data(), filename.size()) ||
      !WriteBytes(contents.data(), contents.size())) {
    return false;
  }
  files_.push_back(FileInfo{std::string(filename),
                            static_cast<uint32_t>(offset_),
                            static_cast<uint32_t>(data_size), crc});
  offset_ += kLocalHeaderSize + name_size + data_size;
  directory_size_ += kCentralHeaderSize + name_size;
  return true;
}

bool ZipArchiveWriter::WriteDirectory() {
  if (error_ != Error::kNone) return false;
  if (finished_) return Fail(Error::kFinished, "archive already finished.");
  finished_ = true;
  // `Write` kept the count, the directory offset and its size within their
  // fields.
  for (const FileInfo& file : files_) {
    unsigned char header[kCentralHeaderSize];
    HeaderBuilder h(header);
    h.U32(0x02014b50);  // central directory header signature
    h.U16(kVersion);    // version made by
    h.U16(kVersion);    // version needed to extract
    h.U16(0);           // flags
    h.U16(0);           // compression: stored
    h.U16(0);           // modification time
    h.U16(kDosDate);    // modification date
    h.U32(file.crc32);
    h.U32(file.size);  // compressed size
    h.U32(file.size);  // uncompressed size
    h.U16(static_cast<uint16_t>(file.name.size()));
    h.U16(0);  // extra field length
    h.U16(0);  // comment length
    h.U16(0);  // disk number start
    h.U16(0);  // internal attributes
    h.U32(0);  // external attributes
    h.U32(file.offset);
    if (!WriteBytes(header, sizeof(header)) ||
        !WriteBytes(file.name.data(), file.name.size())) {
      return false;
    }
  }
  unsigned char end[kEndRecordSize];
  HeaderBuilder h(end);
  h.U32(0x06054b50);  // end of central directory signature
  h.U16(0);           // number of this disk
  h.U16(0);           // disk holding the central directory
  h.U16(static_cast<uint16_t>(files_.size()));  // entries on this disk
  h.U16(static_cast<uint16_t>(files_.size()));  // entries in total
  h.U32(static_cast<uint32_t>(directory_size_));
  h.U32(static_cast<uint32_t>(offset_));  // offset of the central directory
  h.U16(0);                               // comment length
  if (!WriteBytes(end, sizeof(end))) return false;
  GiveBackBuffer();
  return true;
}

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane
