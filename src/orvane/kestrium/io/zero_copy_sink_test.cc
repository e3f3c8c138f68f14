/*
 * Checks the sink against array-backed streams, once with ample room and once with too little.
 * Both tests compare the sink's own count with the bytes that reached the array.
 */
#include "orvane/kestrium/io/zero_copy_sink.h"

#include <string>

#include "gtest/gtest.h"
#include "orvane/kestrium/io/zero_copy_stream_impl_lite.h"
#include "orvane/kestrium/io/zero_copy_stream_test_util.h"

namespace orvane {
namespace kestrium {
namespace io {
namespace zc_sink_internal {
namespace {

using ::orvane::kestrium::io::test::PatternBytes;

TEST(ZeroCopyStreamByteSinkTest, AppendsAcrossBuffersAndGivesBackTheTail) {
  const std::string data = PatternBytes(1000);
  for (int block : {1, 3, 64, 4096}) {
    SCOPED_TRACE(block);
    std::string out(2000, '\0');
    ArrayOutputStream output(&out[0], 2000, block);
    {
      ZeroCopyStreamByteSink sink(&output);
      sink.Append(data.data(), 10);
      sink.Write(absl::string_view(data).substr(10, 500));
      // A zero-length append never enters the copy loop, so the following append must continue at
      // offset 510.
      sink.Append(data.data() + 510, 0);
      sink.Append(data.data() + 510, 490);
      EXPECT_EQ(sink.bytes_written(), 1000u);
      EXPECT_FALSE(sink.failed());
    }
    // The count is read after the inner scope ends, because the sink's destructor must first give
    // back the unused tail.
    EXPECT_EQ(output.ByteCount(), 1000);
    EXPECT_EQ(out.substr(0, 1000), data);
  }
}

TEST(ZeroCopyStreamByteSinkTest, FailureDropsTheRest) {
  char out[8];
  ArrayOutputStream output(out, 8, 3);
  ZeroCopyStreamByteSink sink(&output);
  sink.Append("0123456789", 10);
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(sink.bytes_written(), 8u);
  // The failed state persists, so this append leaves the count at 8.
  sink.Append("ab", 2);
  EXPECT_EQ(sink.bytes_written(), 8u);
  EXPECT_EQ(std::string(out, 8), "01234567");
}

}  // namespace
}  // namespace zc_sink_internal
}  // namespace io
}  // namespace kestrium
}  // namespace orvane
