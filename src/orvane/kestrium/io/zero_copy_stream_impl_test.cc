/*
 * Runs the file-descriptor, iostream and concatenating streams on real temporary files, pipes,
 * string streams and arrays. Most data checks push pattern bytes through a stream in pieces, so
 * that leftover buffer space is given back with BackUp, then compare the bytes and ByteCount with
 * what went in. Other tests cover skipping, errno values and failures at close. Who closes a
 * descriptor matters throughout: once a stream has closed a pipe end, the test marks that end as
 * gone so that it is not closed twice.
 */
#include "orvane/kestrium/io/zero_copy_stream_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream_test_util.h"
#include "orvane/kestrium/stubs/logging.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace {

using ::orvane::kestrium::io::test::PatternBytes;
using ::orvane::kestrium::io::test::ReadInPieces;
using ::orvane::kestrium::io::test::WriteInPieces;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A temporary file, removed at the end of the test.
class TempFile {
 public:
  TempFile() {
    path_ = testing::TempDir() + "kestrium_streams_XXXXXX";
    // mkstemp replaces the trailing X characters in place, so path_ holds the real name only after
    // this call. The descriptor is closed at once because the tests reopen the file by name with
    // their own flags.
    const int fd = mkstemp(&path_[0]);
    EXPECT_GE(fd, 0) << strerror(errno);
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The pipe's two ends; both closed at the end unless handed off.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  // A negative entry means the end is already closed. Code that closes an end some other way must
  // store -1 here, or this destructor would close the same number again, which could by then
  // belong to another open file.
  ~Pipe() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void CloseWriteEnd() {
    close(fds[1]);
    fds[1] = -1;
  }
  int fds[2];
};

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. Ask right after the
// close, since a later open may reuse the number.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// ============================================================================
// File streams

TEST(FileStreamTest, RoundTrip) {
  const std::string data = PatternBytes(100000);
  // Both lists end with 1 << 20, which is more than the 100000 bytes, so a piece limit of that
  // size always takes whole buffers. A piece of 1 instead returns the rest of every larger buffer.
  for (int block : {-1, 1, 1000, 1 << 20}) {
    for (int piece : {1, 4097, 1 << 20}) {
      if (block == 1 && piece != 1) continue;  // slow and adds nothing
      SCOPED_TRACE(testing::Message() << block << "/" << piece);
      TempFile file;
      {
        const int fd = open(file.path().c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        FileOutputStream output(fd, block);
        ASSERT_TRUE(WriteInPieces(&output, data, piece));
        // Closing by hand makes the result of the final flush visible, which a destructor could
        // not return.
        EXPECT_TRUE(output.Close());
        EXPECT_FALSE(IsOpen(fd));
      }
      const int fd = open(file.path().c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      FileInputStream input(fd, block);
      input.SetCloseOnDelete(true);
      EXPECT_EQ(ReadInPieces(&input, piece), data);
      EXPECT_EQ(input.GetErrno(), 0);
    }
  }
}

TEST(FileInputStreamTest, SkipOnARegularFileStopsAtTheEnd) {
  TempFile file;
  const std::string data = PatternBytes(1000);
  {
    // The scope ends the output stream, and with it writes out buffered bytes, before the file is
    // opened for reading.
    const int fd = open(file.path().c_str(), O_WRONLY | O_TRUNC);
    FileOutputStream output(fd);
    output.SetCloseOnDelete(true);
    ASSERT_TRUE(WriteInPieces(&output, data, 1 << 20));
  }
  const int fd = open(file.path().c_str(), O_RDONLY);
  FileInputStream input(fd, 100);
  input.SetCloseOnDelete(true);
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  input.BackUp(50);
  EXPECT_TRUE(input.Skip(500));  // 50 backed up, 450 by seeking
  EXPECT_EQ(input.ByteCount(), 550);
  ASSERT_TRUE(input.Next(&chunk, &size));
  EXPECT_EQ(static_cast<const char*>(chunk)[0], data[550]);
  // Returns to position 550, so 450 bytes are left for the next skip. That skip fails but still
  // moves to the end, hence the count of 1000.
  input.BackUp(size);
  EXPECT_FALSE(input.Skip(100000));
  EXPECT_EQ(input.ByteCount(), 1000);
  EXPECT_FALSE(input.Next(&chunk, &size));
  EXPECT_EQ(input.GetErrno(), 0);
}

TEST(FileInputStreamTest, SkipOnAPipeReadsAndDiscards) {
  Pipe p;
  const std::string data = PatternBytes(20000);  // fits the pipe's buffer
  ASSERT_EQ(write(p.fds[1], data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  // A reader sees the end of a pipe only when no write end is open. Without this the last Skip
  // would wait forever for more bytes.
  p.CloseWriteEnd();

  FileInputStream input(p.fds[0], 1000);
  EXPECT_TRUE(input.Skip(5000));
  EXPECT_TRUE(input.Skip(1));  // after the failed seek: reading only
  EXPECT_EQ(input.ByteCount(), 5001);
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(chunk), 10),
            data.substr(5001, 10));
  input.BackUp(size);
  // From position 5001 only 14999 bytes remain. The count stops at the 20000 bytes that existed
  // and does not become 25001.
  EXPECT_FALSE(input.Skip(20000));
  EXPECT_EQ(input.ByteCount(), 20000);
}

TEST(FileInputStreamTest, MakesTheDescriptorBlocking) {
  Pipe p;
  ASSERT_EQ(fcntl(p.fds[0], F_SETFL, fcntl(p.fds[0], F_GETFL) | O_NONBLOCK),
            0);
  FileInputStream input(p.fds[0]);
  // No read has happened yet, so the constructor itself must have cleared the flag.
  EXPECT_EQ(fcntl(p.fds[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST(FileStreamTest, ErrorsKeepErrno) {
  // Reading a write-only descriptor, writing a read-only one.
  Pipe p;
  {
    FileInputStream input(p.fds[1]);
    const void* chunk;
    int size;
    EXPECT_FALSE(input.Next(&chunk, &size));
    EXPECT_EQ(input.GetErrno(), EBADF);
  }
  {
    FileOutputStream output(p.fds[0]);
    // Three bytes only go into the buffer, so this succeeds even on the pipe's read end. The error
    // appears when Flush hands them to the descriptor.
    ASSERT_TRUE(WriteInPieces(&output, "abc", 10));
    EXPECT_FALSE(output.Flush());
    EXPECT_EQ(output.GetErrno(), EBADF);
    // Close still closes the descriptor, and reports the failed flush.
    EXPECT_FALSE(output.Close());
    EXPECT_FALSE(IsOpen(p.fds[0]));
    // The stream has closed this end, so Pipe must leave it alone.
    p.fds[0] = -1;
  }
}

TEST(FileStreamTest, CloseFailureIsReported) {
  Pipe p;
  // Closing a descriptor that is already closed fails with EBADF.
  const int fd = p.fds[0];
  p.fds[0] = -1;
  ASSERT_EQ(close(fd), 0);
  {
    FileInputStream input(fd);
    EXPECT_FALSE(input.Close());
    EXPECT_EQ(input.GetErrno(), EBADF);
  }
  // The capture has to start before the inner scope, because the message is logged while the
  // stream is destroyed.
  ScopedLogCapture capture;
  {
    FileOutputStream output(fd);
    output.SetCloseOnDelete(true);
  }
  EXPECT_THAT(capture.messages(),
              ElementsAre(std::string("close() failed: ") + strerror(EBADF)));
}

TEST(FileStreamDeathTest, CloseTwice) {
  Pipe p;
  FileInputStream input(p.fds[0]);
  ASSERT_TRUE(input.Close());
  p.fds[0] = -1;
  // The expected text is the failed condition itself. The death happens in a child process, so the
  // test carries on.
  EXPECT_DEATH(input.Close(), "!is_closed_");
}

// ============================================================================
// iostreams

TEST(IostreamTest, RoundTrip) {
  const std::string data = PatternBytes(50000);
  for (int block : {-1, 7, 1 << 20}) {
    SCOPED_TRACE(block);
    std::ostringstream out;
    {
      OstreamOutputStream output(&out, block);
      ASSERT_TRUE(WriteInPieces(&output, data, 1000));
    }  // flushed here
    EXPECT_EQ(out.str(), data);

    std::istringstream in(out.str());
    IstreamInputStream input(&in, block);
    // Skipping first lets ReadInPieces start at a count other than zero; it checks ByteCount
    // relative to where it began.
    EXPECT_TRUE(input.Skip(10));
    EXPECT_EQ(ReadInPieces(&input, 333), data.substr(10));
    // eof is set only by a read that runs past the last character, which happens because
    // ReadInPieces goes on until Next fails.
    EXPECT_TRUE(in.eof());
  }
}

// ============================================================================
// ConcatenatingInputStream

TEST(ConcatenatingInputStreamTest, ReadsAndSkipsAcrossStreams) {
  const std::string data = PatternBytes(300);
  ArrayInputStream a(data.data(), 100, 30);
  // An empty stream in the middle must be passed over and not taken for the end of the whole
  // input.
  ArrayInputStream empty(nullptr, 0);
  ArrayInputStream b(data.data() + 100, 150, 7);
  ArrayInputStream c(data.data() + 250, 50);
  ZeroCopyInputStream* streams[] = {&a, &empty, &b, &c};

  {
    ConcatenatingInputStream input(streams, 4);
    EXPECT_EQ(ReadInPieces(&input, 11), data);
    EXPECT_EQ(input.ByteCount(), 300);
  }

  // The first pass has used up the earlier streams, so the skip checks need fresh ones over the
  // same data.
  ArrayInputStream a2(data.data(), 100, 30);
  ArrayInputStream empty2(nullptr, 0);
  ArrayInputStream b2(data.data() + 100, 150, 7);
  ArrayInputStream c2(data.data() + 250, 50);
  ZeroCopyInputStream* streams2[] = {&a2, &empty2, &b2, &c2};
  ConcatenatingInputStream input(streams2, 4);
  EXPECT_TRUE(input.Skip(90));
  EXPECT_TRUE(input.Skip(70));  // 10 in the first, 60 in the third stream
  EXPECT_EQ(input.ByteCount(), 160);
  const void* chunk;
  int size;
  ASSERT_TRUE(input.Next(&chunk, &size));
  EXPECT_EQ(static_cast<const char*>(chunk)[0], data[160]);
  input.BackUp(size);
  EXPECT_EQ(input.ByteCount(), 160);
  EXPECT_FALSE(input.Skip(141));  // one more than is left
  // The failed skip still consumes the 140 bytes that were left after position 160.
  EXPECT_EQ(input.ByteCount(), 300);
  EXPECT_FALSE(input.Next(&chunk, &size));
}

}  // namespace
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
