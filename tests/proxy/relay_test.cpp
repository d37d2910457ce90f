// Tests of the stream copy under every buffer size and of its error results.
#include "proxy/relay.h"

#include <gtest/gtest.h>

#include "test_util/run_coro.h"
#include "test_util/script_conn.h"

namespace kestrel::proxy {
namespace {

using testing::RunCoro;
using testing::ScriptConn;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(CopyStreamTest, CopiesEveryByteAcrossBufferChanges) {
  // Sizes around the small buffer and past the large one, read in pieces that
  // fill, miss and overrun the small buffer, so the copy switches buffers in
  // both directions mid-stream.
  for (size_t size : {0, 1, 2047, 2048, 2049, 70000, 300000}) {
    for (size_t readChunk : {0, 1500, 2048, 5000}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", read chunk " + std::to_string(readChunk));
      asio::io_context io;
      const std::string data = Pattern(size);
      ScriptConn src(data), dst;
      src.readChunk = readChunk;
      dst.writeChunk = 1000;
      EXPECT_FALSE(RunCoro(io, CopyStream(src, dst)));
      EXPECT_TRUE(dst.written() == data);
    }
  }
}

TEST(CopyStreamTest, ReturnsReadAndWriteErrors) {
  asio::io_context io;
  {
    ScriptConn src("abc"), dst;
    src.readEnd = Error("connection reset by peer");
    EXPECT_EQ(RunCoro(io, CopyStream(src, dst)).message(), "connection reset by peer");
    EXPECT_EQ(dst.written(), "abc");
  }
  {
    ScriptConn src("abc"), dst;
    dst.writeError = Error("broken pipe");
    EXPECT_EQ(RunCoro(io, CopyStream(src, dst)).message(), "broken pipe");
  }
}

}  // namespace
}  // namespace kestrel::proxy
