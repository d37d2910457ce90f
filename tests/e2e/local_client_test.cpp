// End-to-end tests of what local SOCKS5 clients may do to the real program
// without ending the session or losing a byte: end their sending side early,
// meet a destination that ends first, open more connections than the proxy
// has descriptors, and stop reading a download.
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/e2e_harness.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> PatternBytes(uint64_t offset, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = sim::PatternByte(offset + i);
  return out;
}

// Everything the connection delivers until its peer ends the stream; false
// on an error or time-out before that.
bool ReadToEnd(int fd, std::vector<uint8_t>& out) {
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

// Waits until the proxy holds `want` descriptors again.
bool DescriptorsSettle(int pid, size_t want, std::chrono::seconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (OpenDescriptors(pid) != want && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return OpenDescriptors(pid) == want;
}

// The lines the proxy logged about a failed client connection.
std::vector<std::string> ClientFailures(const ProxyRun& proxy) {
  std::vector<std::string> out;
  for (const std::string& line : proxy.Lines()) {
    if (line.rfind("SOCKS5 client ", 0) == 0) out.push_back(line);
  }
  return out;
}

// --- Half-closed connections -------------------------------------------------

TEST(HalfCloseE2E, ClientThatEndsItsRequestGetsTheWholeReply) {
  auto sim = SimProcess::Start(kSimBin, {"-delay", "10ms"});
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const int pid = proxy.process->pid();
  const size_t descriptors = OpenDescriptors(pid);
  for (size_t size : {size_t{1024}, size_t{64 * 1024}, size_t{1024 * 1024}}) {
    SCOPED_TRACE(size);
    int fd = DialThrough(proxy.socks, "198.18.0.10", 7);
    ASSERT_GE(fd, 0) << proxy.process->Stderr();
    const std::vector<uint8_t> request = PatternBytes(size, size);
    // The request, then the end of it, as `nc -N` sends them; the echo
    // service answers until it has seen that end, then ends its own side.
    std::thread writer([&] {
      SendAll(fd, request.data(), request.size());
      shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> reply;
    EXPECT_TRUE(ReadToEnd(fd, reply));
    writer.join();
    EXPECT_EQ(reply.size(), size);
    EXPECT_TRUE(reply == request);
    close(fd);
    // Both of the proxy's ends are closed once both directions ended.
    EXPECT_TRUE(DescriptorsSettle(pid, descriptors));
  }
  EXPECT_EQ(ClientFailures(proxy), std::vector<std::string>{});
  InterruptCleanly(proxy);
}

TEST(HalfCloseE2E, DestinationThatEndsFirstStillReceivesTheClient) {
  auto sim = SimProcess::Start(kSimBin, {"-delay", "10ms"});
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const int pid = proxy.process->pid();
  const size_t descriptors = OpenDescriptors(pid);
  // The farewell service says goodbye, ends its side, then takes
  // everything until the client ends too.
  int fd = DialThrough(proxy.socks, "198.18.0.10", 13);
  ASSERT_GE(fd, 0) << proxy.process->Stderr();
  std::vector<uint8_t> greeting;
  EXPECT_TRUE(ReadToEnd(fd, greeting));
  EXPECT_EQ(std::string(greeting.begin(), greeting.end()), "goodbye\n");
  // Far more than every buffer between here and the service holds: it goes
  // through only while the relay keeps copying towards the service.
  const std::vector<uint8_t> late = PatternBytes(0, 16 << 20);
  EXPECT_TRUE(SendAll(fd, late.data(), late.size()));
  shutdown(fd, SHUT_WR);
  EXPECT_TRUE(DescriptorsSettle(pid, descriptors));
  // The proxy ended the connection cleanly: no reset.
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  close(fd);
  EXPECT_EQ(ClientFailures(proxy), std::vector<std::string>{});
  InterruptCleanly(proxy);
}

// --- Running out of descriptors ------------------------------------------------

// A client that has sent its greeting and request and waits for the reply.
struct PendingClient {
  int fd = -1;
  bool answered = false;
};

// Takes the replies that have arrived; returns how many clients have one.
size_t CollectReplies(std::vector<PendingClient>& clients, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  size_t answered = 0;
  for (PendingClient& c : clients) {
    if (!c.answered) {
      pollfd p{c.fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1) {
        uint8_t reply[12];
        c.answered = RecvAll(c.fd, reply, sizeof reply) && reply[3] == 0;
      }
    }
    if (c.answered) ++answered;
  }
  return answered;
}

TEST(AcceptE2E, RunningOutOfDescriptorsDelaysNewClientsInsteadOfEndingTheRun) {
#ifdef KESTREL_E2E_ASAN
  // The sanitizers' runtime opens a pipe to check memory it reports on (the
  // vptr check does so on a cache miss): out of descriptors, it reports
  // false errors and ends the proxy.
  GTEST_SKIP() << "needs descriptors for the sanitizer runtime";
#endif
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const int pid = proxy.process->pid();
  int keep = DialThrough(proxy.socks, "198.18.0.10", 7);
  ASSERT_GE(keep, 0);
  const size_t descriptors = OpenDescriptors(pid);
  const long rss = ResidentKiB(pid);

  // Room for about 20 more clients: the proxy raised its soft limit to the
  // hard one at start, so both go down now.
  constexpr size_t kRoom = 20;
  const rlimit low{descriptors + kRoom, descriptors + kRoom};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);

  std::vector<PendingClient> clients(2 * kRoom);
  for (PendingClient& c : clients) {
    c.fd = DialLoopback(proxy.socks);
    ASSERT_GE(c.fd, 0);
    const uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1, 198, 18, 0, 10, 0, 7};
    ASSERT_TRUE(SendAll(c.fd, req, sizeof req));
  }
  const size_t first = CollectReplies(clients, 3s);
  EXPECT_GT(first, kRoom / 2);
  EXPECT_LT(first, clients.size());
  EXPECT_EQ(proxy.process->Wait(0ms), std::nullopt) << proxy.process->Stderr();
  // Relays that were running keep working meanwhile.
  std::vector<uint8_t> data = PatternBytes(3, 100000), back(data.size());
  EXPECT_TRUE(SendAll(keep, data.data(), data.size()) && RecvAll(keep, back.data(), back.size()));
  EXPECT_TRUE(back == data);

  // Once the first clients leave, the waiting ones are served.
  for (PendingClient& c : clients) {
    if (c.answered) {
      close(c.fd);
      c.fd = -1;
    }
  }
  std::erase_if(clients, [](const PendingClient& c) { return c.fd < 0; });
  EXPECT_EQ(CollectReplies(clients, 10s), clients.size());
  for (PendingClient& c : clients) {
    if (!c.answered) continue;
    EXPECT_TRUE(SendAll(c.fd, data.data(), 1000) && RecvAll(c.fd, back.data(), 1000));
  }
  for (PendingClient& c : clients) close(c.fd);
  EXPECT_TRUE(DescriptorsSettle(pid, descriptors));
  if (kResidentSizeIsMeaningful) EXPECT_LT(ResidentKiB(pid) - rss, 8 * 1024) << "KiB before: " << rss;

  // One line per run of failures, not one per failed accept.
  size_t pauses = 0;
  for (const std::string& line : proxy.Lines()) {
    if (line.rfind("SOCKS5 accept: ", 0) == 0) ++pauses;
  }
  EXPECT_GE(pauses, 1u) << proxy.process->Stderr();
  EXPECT_LE(pauses, 4u) << proxy.process->Stderr();
  close(keep);
  InterruptCleanly(proxy);
}

// --- Clients that stop reading -------------------------------------------------

// Bytes queued to send on each of the local TCP sockets on `port` (those of
// the proxy's SOCKS5 clients), from /proc/net/tcp.
std::vector<size_t> SendQueues(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::vector<size_t> out;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    if (state != "01") continue;  // established
    out.push_back(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
  }
  return out;
}

// The kernel's memory for TCP on the whole machine, in KiB.
long MachineTcpKiB() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string word;
  while (sockstat >> word) {
    if (word == "TCP:") {
      while (sockstat >> word && word != "mem") {
      }
      long pages = 0;
      sockstat >> pages;
      return pages * (sysconf(_SC_PAGESIZE) / 1024);
    }
  }
  return 0;
}

TEST(StalledReaderE2E, StalledDownloadsPinLittleKernelMemoryAndResumeIntact) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const int pid = proxy.process->pid();
  const auto port =
      static_cast<uint16_t>(std::stoi(proxy.socks.substr(proxy.socks.rfind(':') + 1)));
  const long tcpBefore = MachineTcpKiB();
  const long rssBefore = ResidentKiB(pid);

  constexpr size_t kStalled = 64;
  std::vector<int> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    int fd = DialThrough(proxy.socks, i % 2 ? "198.18.0.10" : "198.18.0.11", 19);
    ASSERT_GE(fd, 0) << proxy.process->Stderr();
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(3s);  // every window and buffer fills
  const long rssFilled = ResidentKiB(pid);

  // Each stalled client holds at most a modest send buffer in the kernel (an
  // autotuned one grows to about 4 MiB).
  const std::vector<size_t> queues = SendQueues(port);
  EXPECT_GE(queues.size(), kStalled);
  for (size_t q : queues) EXPECT_LE(q, 1024u * 1024);
  const long tcpFilled = MachineTcpKiB();
  // Machine-wide, so other processes' traffic counts too: only a loose bound.
  EXPECT_LT(tcpFilled - tcpBefore, static_cast<long>(kStalled) * 2 * 1024)
      << "KiB: before " << tcpBefore << ", filled " << tcpFilled;

  // Other connections still get through, whole.
  int download = DialThrough(proxy.socks, "198.18.0.10", 19);
  ASSERT_GE(download, 0);
  EXPECT_TRUE(ReadSource(download, 8 << 20));
  close(download);
  std::this_thread::sleep_for(1s);
  if (kResidentSizeIsMeaningful) {
    // The proxy's own memory levels off once the windows are full.
    EXPECT_LT(ResidentKiB(pid) - rssFilled, 8 * 1024) << "KiB: before " << rssBefore;
  }

  // Every stalled client that resumes gets its stream intact from the start.
  std::vector<std::thread> readers;
  std::vector<char> intact(kStalled, false);
  for (size_t i = 0; i < kStalled; ++i) {
    readers.emplace_back([&, i] { intact[i] = ReadSource(stalled[i], 2 << 20); });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(std::count(intact.begin(), intact.end(), true), static_cast<long>(kStalled));
  // Closed with the stream still coming: the proxy may log resets here.
  for (int fd : stalled) close(fd);
  InterruptCleanly(proxy);
}

}  // namespace
}  // namespace kestrel::testing
