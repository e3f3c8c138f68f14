// Writing uncompressed ("stored") PKZIP archives, and the CRC-32 they carry.
//
// The compiler writes zip, jar and srcjar outputs with `ZipArchiveWriter`:
// every file is stored as it is (no compression), with a fixed modification
// stamp of 1980-01-01 00:00, so that the same inputs always give the same
// archive bytes. The archive is written in one forward pass over a
// zero-copy output stream: each `Write` emits a local header and the
// contents, and `WriteDirectory` emits the central directory and the end
// record.
//
// The classic zip format has 16-bit entry counts and name lengths and
// 32-bit sizes and offsets. An archive that would not fit them is refused
// (the call returns false before writing anything for that file) rather
// than written with wrapped fields; entry names that could escape an
// extraction directory or confuse a reader are refused too.
//
// Thread safety: a writer is used by one thread at a time. `ZipCrc32` may be
// called from any thread.

#ifndef ORVANE_KESTRIUM_COMPILER_ZIP_WRITER_H_
#define ORVANE_KESTRIUM_COMPILER_ZIP_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "orvane/kestrium/io/zero_copy_stream.h"
#include "orvane/kestrium/stubs/port.h"

namespace orvane {
namespace kestrium {
namespace compiler {

// The CRC-32 used by zip (and gzip and PNG): reflected polynomial
// 0xEDB88320, initial value all ones, final complement. Empty input gives 0.
// `ZipCrc32(crc, data, size)` continues a checksum: passing the result for
// a first piece as `crc` for the next piece gives the CRC-32 of the
// concatenation (start with 0).
KESTRIUM_EXPORT uint32_t ZipCrc32(uint32_t crc, const void* data, size_t size);
inline uint32_t ZipCrc32(absl::string_view data) {
  return ZipCrc32(0, data.data(), data.size());
}

// Whether `name` is safe as an output file name, below a directory or as an
// archive entry: not empty, relative, made of "/"-separated components that
// are neither empty nor "." nor "..", with no backslash and no control
// character (NUL included) anywhere.
KESTRIUM_EXPORT bool IsSafeOutputFileName(absl::string_view name);

// Writes a stored zip archive to `raw_output`, which must outlive the
// writer; the writer does not flush or close it. The writer keeps the last
// buffer the stream lent across calls and gives back its unused part when
// `WriteDirectory` ends, on failure and at destruction, so nothing else may
// write to the stream (or read its byte count) in between. Usage: call `Write` for
// each file in the order the archive should list them, then
// `WriteDirectory` once. Any failure is final: later calls return false and
// `error()` tells the first cause. Offsets in the archive count the bytes
// this writer wrote, starting at 0, whatever the stream held before.
class KESTRIUM_EXPORT ZipArchiveWriter {
 public:
  enum class Error {
    kNone,
    // The output stream refused a buffer.
    kStreamError,
    // More than 65535 entries, a name over 65535 bytes, or a size, offset
    // or directory size beyond 32 bits.
    kTooLarge,
    // An entry name that is empty, starts with "/", holds a backslash, a
    // control character (NUL included) or an empty, "." or ".." component.
    kInvalidName,
    // `Write` or `WriteDirectory` after `WriteDirectory`.
    kFinished,
  };

  explicit ZipArchiveWriter(io::ZeroCopyOutputStream* raw_output);
  ZipArchiveWriter(const ZipArchiveWriter&) = delete;
  ZipArchiveWriter& operator=(const ZipArchiveWriter&) = delete;
  ~ZipArchiveWriter();

  // Adds one file: its local header, then `contents` unchanged. Returns
  // false on failure; a name or size the archive cannot hold fails before
  // any byte of the entry is written.
  bool Write(absl::string_view filename, absl::string_view contents);

  // Writes the central directory (one entry per file, in the order of the
  // `Write` calls) and the end record. With no files the archive is the
  // 22-byte end record alone. Returns false on failure.
  bool WriteDirectory();

  Error error() const { return error_; }

  // A one-line description of `error()` for messages: "too large for the
  // zip format.", the C-escaped name + ": invalid output file name.", "I/O
  // error." for a stream error, or "" when there was none.
  const std::string& error_message() const { return error_message_; }

 private:
  struct FileInfo {
    std::string name;
    uint32_t offset;
    uint32_t size;
    uint32_t crc32;
  };

  bool Fail(Error error, std::string message);
  bool WriteBytes(const void* data, size_t size);
  void GiveBackBuffer();

  io::ZeroCopyOutputStream* const raw_output_;
  // The unwritten rest of the buffer the stream lent last.
  char* buffer_ = nullptr;
  int buffer_size_ = 0;
  std::vector<FileInfo> files_;
  // Bytes written so far: the offset of the next local header.
  uint64_t offset_ = 0;
  // The size the central directory will have.
  uint64_t directory_size_ = 0;
  bool finished_ = false;
  Error error_ = Error::kNone;
  std::string error_message_;
};

}  // namespace compiler
}  // namespace kestrium
}  // namespace orvane

#endif  // ORVANE_KESTRIUM_COMPILER_ZIP_WRITER_H_
