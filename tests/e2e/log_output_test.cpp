// End-to-end tests of the real program with a standard error that takes no
// data: a pipe nobody reads, and a pipe whose reader has gone. Logging must
// neither stop the proxy nor end it.
#include <signal.h>

#include <atomic>
#include <thread>

#include "e2e/e2e_harness.h"
#include "gateway_sim/private_network/pattern.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// The proxy's line for each refused connection names the destination.
const std::string kRefusedPort = "198.18.0.10:81";

// A small echo exchange through the proxy: a new client fully served.
bool EchoThrough(const std::string& socks) {
  int fd = DialThrough(socks, "198.18.0.10", 7);
  if (fd < 0) return false;
  const std::string ping(1000, 'p');
  std::string pong(ping.size(), '\0');
  const bool ok = SendAll(fd, ping.data(), ping.size()) && RecvAll(fd, pong.data(), pong.size()) &&
                  pong == ping;
  close(fd);
  return ok;
}

TEST(LogOutputE2E, UnreadStderrStopsNeitherRelaysNorNewClients) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  ASSERT_TRUE(proxy.process->SetStderrPipeSize(4096));
  proxy.process->PauseStderr();

  // Far more log lines than the pipe holds: a line for each refused connection.
  constexpr size_t kRefused = 300;
  for (size_t i = 0; i < kRefused; ++i) {
    int fd = DialLoopback(proxy.socks);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(SocksConnect(fd, "198.18.0.10", 81), 5) << "connection " << i;
    close(fd);
  }

  // For 10 s: a download as fast as it goes, and new clients meanwhile.
  int download = DialThrough(proxy.socks, "198.18.0.10", 19);
  ASSERT_GE(download, 0);
  std::atomic<bool> stop{false};
  std::atomic<size_t> served{0};
  std::thread clients([&] {
    while (!stop) {
      EXPECT_TRUE(EchoThrough(proxy.socks));
      ++served;
      std::this_thread::sleep_for(200ms);
    }
  });
  std::vector<size_t> perSecond;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t offset = 0;
  const auto start = Clock::now();
  for (int second = 1; second <= 10; ++second) {
    size_t bytes = 0;
    while (Clock::now() < start + second * 1s) {
      ssize_t n = recv(download, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0) << "download stopped after " << offset << " bytes";
      ASSERT_TRUE(sim::MatchesPattern(offset, {buf.data(), static_cast<size_t>(n)}));
      offset += static_cast<uint64_t>(n);
      bytes += static_cast<size_t>(n);
    }
    perSecond.push_back(bytes);
  }
  stop = true;
  clients.join();
  close(download);
  for (size_t bytes : perSecond) EXPECT_GT(bytes, 0u) << ::testing::PrintToString(perSecond);
  EXPECT_GE(offset, 1u << 20) << ::testing::PrintToString(perSecond);
  EXPECT_GE(served, 5u);
  // The pipe really was full all along: most lines have not come out yet.
  EXPECT_LT(CountLines(proxy.Lines(), kRefusedPort), kRefused);

  // Once standard error is read again, every line comes out whole, and an
  // interrupt ends the run as usual.
  proxy.process->ResumeStderr();
  const size_t connects = served + 1;
  const auto deadline = Clock::now() + 20s;
  while (CountLines(proxy.Lines(), "SOCKS5 CONNECT ") < connects && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  proxy.process->Signal(SIGINT);
  EXPECT_EQ(proxy.process->Wait(15s), std::optional<int>(0));
  const std::vector<std::string> lines = proxy.Lines();
  EXPECT_EQ(CountLines(lines, kRefusedPort), kRefused);
  EXPECT_EQ(CountLines(lines, "SOCKS5 CONNECT "), connects);
  EXPECT_EQ(CountLines(lines, "kestrel-proxy:"), 0u);
}

TEST(LogOutputE2E, ClosedStderrLeavesTheProxyServing) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  proxy.process->CloseStderr();
  // Each of these logs a line into the broken pipe.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(EchoThrough(proxy.socks)) << "client " << i;
  EXPECT_EQ(proxy.process->Wait(0ms), std::nullopt) << "the proxy ended";
  proxy.process->Signal(SIGINT);
  EXPECT_EQ(proxy.process->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace kestrel::testing
