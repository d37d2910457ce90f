// End-to-end fault and load tests of the real program against the simulator:
// the tunnel cut at chosen byte offsets, garbage and oversized frames, a lossy
// link that reorders, SOCKS5 clients that never speak or stop reading,
// connection churn and many concurrent relays. Each case checks a clean
// outcome: the right fatal line and exit status, or data that arrives intact,
// and no crash or hang. KESTREL_LONG_FAULT_TESTS=1 in the environment selects
// the full sizes (ctest label "long"), otherwise short ones for every run.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>

#include "e2e/e2e_harness.h"
#include "gateway_sim/private_network/pattern.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool LongRun() {
  const char* v = std::getenv("KESTREL_LONG_FAULT_TESTS");
  return v != nullptr && std::string_view(v) == "1";
}
const bool kLongRun = LongRun();
const size_t kChurnConnections = kLongRun ? 5000 : 1000;
const size_t kConcurrentRelays = kLongRun ? 2000 : 400;
const size_t kRelayBytes = kLongRun ? 64 * 1024 : 16 * 1024;
const size_t kLossyBytes = kLongRun ? 4 << 20 : 256 * 1024;
// Past 4 GiB every 32-bit count of the stream's bytes has wrapped, and so
// have TCP's sequence numbers.
const uint64_t kLargeDownloadBytes = kLongRun ? (uint64_t{4} << 30) + (64 << 20) : 64 << 20;

// The proxy's last line once it has ended with status 1 within `limit`.
std::string FatalLine(ProxyRun& proxy, std::chrono::milliseconds limit = 20s) {
  std::optional<int> status = proxy.process->Wait(limit);
  EXPECT_EQ(status, std::optional<int>(1)) << proxy.process->Stderr();
  const std::vector<std::string> lines = proxy.Lines();
  EXPECT_EQ(proxy.process->Stdout(), "");
  return lines.empty() ? "" : lines.back();
}

// --- The tunnel cut short ------------------------------------------------

// The configuration message the simulator sends by default is 28 bytes.
constexpr size_t kConfigBytes = 28;

TEST(TunnelFaultE2E, CutInsideTheHandshakeOrAFrame) {
  struct Case {
    size_t cut;     // bytes of the tunnel stream the proxy gets
    bool traffic;   // a connection through the tunnel makes the gateway send frames
    const char* fatal;
  } cases[] = {
      {0, false, "kestrel-proxy: read tunnel config header: EOF"},
      {3, false, "kestrel-proxy: read tunnel config header: unexpected EOF"},
      {4, false, "kestrel-proxy: read tunnel config payload: EOF"},
      {17, false, "kestrel-proxy: read tunnel config payload: unexpected EOF"},
      {kConfigBytes, false, "kestrel-proxy: VPN receive: EOF"},
      {kConfigBytes + 2, true, "kestrel-proxy: VPN receive: unexpected EOF"},
      // A whole frame header and nothing after it is a plain end of stream.
      {kConfigBytes + 4, true, "kestrel-proxy: VPN receive: EOF"},
      {kConfigBytes + 30, true, "kestrel-proxy: VPN receive: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    auto sim = SimProcess::Start(kSimBin, {"-cut-after-bytes", std::to_string(c.cut)});
    ASSERT_TRUE(sim);
    ProxyRun proxy(sim->address);
    if (c.traffic) {
      ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
      // The SYN goes out; the answer is cut. The client sees a failure or EOF.
      int fd = DialLoopback(proxy.socks, 20s);
      if (fd >= 0) {
        uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1, 198, 18, 0, 10, 0, 7};
        SendAll(fd, req, sizeof req);
        uint8_t reply[12];
        RecvAll(fd, reply, sizeof reply);
        close(fd);
      }
    }
    EXPECT_EQ(FatalLine(proxy), c.fatal);
  }
}

// Relays one TCP connection after another between the proxy and the
// simulator, and cuts the given connection (0 is the first) once `cut` bytes
// went from the simulator to the proxy: a cut inside TLS records, anywhere.
class CuttingRelay {
 public:
  CuttingRelay(std::string target, int cutConnection, size_t cut)
      : target_(std::move(target)), cutConnection_(cutConnection), cut_(cut) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 8);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { Loop(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  const std::string& address() const { return address_; }

 private:
  void Loop() {
    for (int n = 0; !stop_; ++n) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        --n;
        continue;
      }
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = DialLoopback(target_);
      if (server < 0) {
        close(client);
        continue;
      }
      // One connection at a time: the portal's ends before the tunnel's starts.
      Pump(client, server, n == cutConnection_ ? cut_ : SIZE_MAX);
      close(client);
      close(server);
    }
  }
  void Pump(int client, int server, size_t cut) {
    size_t down = 0;
    char buf[16 * 1024];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 100) < 0) return;
      if (p[0].revents != 0) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(server, buf, static_cast<size_t>(n))) return;
      }
      if (p[1].revents != 0) {
        ssize_t n = recv(server, buf, std::min(sizeof buf, cut - down), 0);
        if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) return;
        down += static_cast<size_t>(n);
      }
      if (down == cut) return;
    }
  }

  std::string target_;
  int cutConnection_;
  size_t cut_;
  int listener_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TunnelFaultE2E, ConnectionCutAtPseudoRandomByteOffsets) {
  // Offsets into the tunnel connection (the second one): inside the TLS
  // handshake (about 800 bytes with the simulator's certificate), inside the
  // record that carries the configuration, and later while data flows. The
  // long run tries every 7th offset of the first 1200 bytes.
  std::vector<size_t> cuts = {0, 1, 5, 64, 400};
  std::mt19937 rng(20240611);
  for (int i = 0; i < 10; ++i) cuts.push_back(std::uniform_int_distribution<size_t>(1, 1000)(rng));
  for (int i = 0; i < 2; ++i) {
    cuts.push_back(std::uniform_int_distribution<size_t>(2000, 200000)(rng));
  }
  if (kLongRun) {
    for (size_t cut = 0; cut < 1200; cut += 7) cuts.push_back(cut);
  }
  const std::vector<std::string> allowed = {
      "kestrel-proxy: dial tunnel TLS: ", "kestrel-proxy: send tunnel request: ",
      "kestrel-proxy: read tunnel config header: ",
      "kestrel-proxy: read tunnel config payload: ", "kestrel-proxy: VPN receive: ",
      "kestrel-proxy: VPN send: "};
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    CuttingRelay relay(sim->address, 1, cut);
    ProxyRun proxy(relay.address());
    if (proxy.WaitListening(20s)) {
      // Make the gateway send until the cut: a download through the tunnel.
      int fd = DialThrough(proxy.socks, "198.18.0.10", 19);
      if (fd >= 0) {
        std::vector<uint8_t> buf(64 * 1024);
        while (recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
        close(fd);
      }
    }
    const std::string fatal = FatalLine(proxy);
    bool known = false;
    for (const std::string& prefix : allowed) known = known || fatal.rfind(prefix, 0) == 0;
    EXPECT_TRUE(known) << fatal;
  }
}

// --- Bad frames -----------------------------------------------------------

TEST(TunnelFaultE2E, GarbageEndsTheRunAndAnOversizedPacketIsDropped) {
  struct Case {
    const char* badFrame;
    const char* fatal;  // nullptr: the proxy keeps serving
  } cases[] = {
      {"garbage", "kestrel-proxy: VPN receive: unsupported tunnel frame type 0x030a"},
      {"request", "kestrel-proxy: VPN receive: unsupported tunnel frame type 0x0101"},
      {"oversized", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.badFrame);
    auto sim = SimProcess::Start(kSimBin, {"-bad-frame", c.badFrame});
    ASSERT_TRUE(sim);
    ProxyRun proxy(sim->address);
    if (c.fatal != nullptr) {
      EXPECT_EQ(FatalLine(proxy), c.fatal);
      continue;
    }
    ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
    int fd = DialThrough(proxy.socks, "198.18.0.10", 7);
    ASSERT_GE(fd, 0) << proxy.process->Stderr();
    EXPECT_TRUE(EchoPattern(fd, 0, 100000));
    close(fd);
    InterruptCleanly(proxy);
  }
}

// --- A lossy link -----------------------------------------------------------

// With 5% loss a segment is sometimes lost again when it is resent, and the
// stacks' retransmission timers back off exponentially (the simulator's
// sender does not use SACK): a connection can pause for tens of seconds and
// then recover. So the pause allowed per read or write is long here.
void AllowLongStalls(int fd) {
  timeval tv{};
  tv.tv_sec = 90;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TEST(LinkFaultE2E, DataArrivesIntactDespiteLossAndReordering) {
  auto sim = SimProcess::Start(kSimBin, {"-loss", "5", "-reorder", "5", "-delay", "2ms"});
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  // Both directions at once: an echo and a download on two connections.
  bool echoed = false;
  std::thread echo([&] {
    int fd = DialThrough(proxy.socks, "198.18.0.10", 7);
    if (fd < 0) return;
    AllowLongStalls(fd);
    echoed = EchoPattern(fd, 12345, kLossyBytes);
    close(fd);
  });
  int fd = DialThrough(proxy.socks, "198.18.0.11", 19);
  ASSERT_GE(fd, 0) << proxy.process->Stderr();
  AllowLongStalls(fd);
  EXPECT_TRUE(ReadSource(fd, kLossyBytes));
  close(fd);
  echo.join();
  EXPECT_TRUE(echoed);
  InterruptCleanly(proxy);
}

// --- A gateway that hangs ------------------------------------------------------

TEST(TunnelFaultE2E, GatewayThatStopsReadingBacksUpTheClients) {
  // The gateway stops reading a few seconds in, while its connection stays open.
  auto sim = SimProcess::Start(kSimBin, {"-stop-reading-after", "4s"});
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const auto stallsBy = Clock::now() + 5s;
  const int pid = proxy.process->pid();
  std::vector<int> uploads;
  for (int i = 0; i < 4; ++i) {
    int fd = DialThrough(proxy.socks, "198.18.0.10", 9);
    ASSERT_GE(fd, 0) << proxy.process->Stderr();
    uploads.push_back(fd);
  }
  std::this_thread::sleep_for(stallsBy - Clock::now());
  const long start = ResidentKiB(pid);

  // Write as fast as the proxy takes it: the clients must be held back
  // (writes that would block), not buffered without end.
  for (int fd : uploads) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  size_t accepted = 0;
  auto lastProgress = Clock::now();
  const auto giveUp = Clock::now() + 60s;
  while (Clock::now() - lastProgress < 1s && Clock::now() < giveUp) {
    bool progress = false;
    for (int fd : uploads) {
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) {
        accepted += static_cast<size_t>(n);
        progress = true;
      }
    }
    if (progress) {
      lastProgress = Clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(Clock::now(), giveUp) << "the proxy never pushed back; took " << accepted;
  const long filled = ResidentKiB(pid);
  std::this_thread::sleep_for(2s);
  const long later = ResidentKiB(pid);
  // Each connection may hold its send window, plus the outbound packet queue.
  if (kResidentSizeIsMeaningful) {
    EXPECT_LT(later - start, 4 * 2 * 1024 + 8 * 1024) << "KiB: start " << start;
    EXPECT_LT(later - filled, 1024) << "KiB: filled " << filled;
  }

  // An interrupt still ends the run promptly, with a write to the gateway stuck.
  const auto interrupted = Clock::now();
  InterruptCleanly(proxy);
  EXPECT_LT(Clock::now() - interrupted, 10s);
  for (int fd : uploads) close(fd);
}

// --- Misbehaving SOCKS5 clients ----------------------------------------------

TEST(ClientFaultE2E, SilentClientsNeitherBlockOthersNorTheShutdown) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const size_t before = OpenDescriptors(proxy.process->pid());
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(DialLoopback(proxy.socks));
  // One that sends half a greeting, one half a request.
  int half = DialLoopback(proxy.socks);
  SendAll(half, "\x05", 1);
  silent.push_back(half);
  half = DialLoopback(proxy.socks);
  SendAll(half, "\x05\x01\x00\x05\x01\x00\x03\x20www", 11);
  silent.push_back(half);

  int fd = DialThrough(proxy.socks, "198.18.0.10", 7);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(EchoPattern(fd, 0, 10000));
  close(fd);

  // Clients that give up are forgotten: no descriptor stays behind.
  for (size_t i = 0; i < 50; ++i) close(silent[i]);
  silent.erase(silent.begin(), silent.begin() + 50);
  const auto deadline = Clock::now() + 10s;
  while (OpenDescriptors(proxy.process->pid()) > before + silent.size() &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(OpenDescriptors(proxy.process->pid()), before + silent.size());

  // An interrupt ends the run at once, silent clients or not.
  const auto start = Clock::now();
  InterruptCleanly(proxy);
  EXPECT_LT(Clock::now() - start, 10s);
  for (int s : silent) close(s);
}

TEST(ClientFaultE2E, ClientsThatStopReadingKeepTheProxyBounded) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const int pid = proxy.process->pid();
  const long start = ResidentKiB(pid);
  // Downloads of an endless stream that nobody reads.
  std::vector<int> stalled;
  for (int i = 0; i < 16; ++i) {
    int fd = DialThrough(proxy.socks, i % 2 ? "198.18.0.10" : "198.18.0.11", 19);
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
  }
  // Their windows grow while the clients' socket buffers take data, fill,
  // then nothing more comes: memory levels off.
  std::this_thread::sleep_for(6s);
  const long filled = ResidentKiB(pid);
  std::this_thread::sleep_for(3s);
  const long later = ResidentKiB(pid);
  if (kResidentSizeIsMeaningful) {
    EXPECT_LT(later - filled, 8 * 1024) << "KiB: start " << start << ", filled " << filled;
    EXPECT_LT(later - start, 16 * 4 * 1024) << "KiB: start " << start;
  }

  // The tunnel still carries other connections, and the stalled ones resume.
  int fd = DialThrough(proxy.socks, "198.18.0.10", 7);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(EchoPattern(fd, 7, 200000));
  close(fd);
  EXPECT_TRUE(ReadSource(stalled[0], 4 << 20));
  for (int s : stalled) close(s);
  InterruptCleanly(proxy);
}

// --- Many connections ------------------------------------------------------------

// Runs SOCKS5 echo connections on non-blocking sockets: `total` in all, at
// most `concurrency` open at once. Each sends `bytes` of the pattern from its
// own offset and checks the echo. With `together`, no connection sends before
// all of them are connected through the proxy.
class EchoLoad {
 public:
  struct Result {
    size_t ok = 0, failed = 0;
    size_t peakProxyDescriptors = 0;
    std::string firstFailure;
  };

  EchoLoad(std::string socks, int proxyPid, size_t bytes)
      : socks_(std::move(socks)), proxyPid_(proxyPid), bytes_(bytes) {}

  Result Run(size_t total, size_t concurrency, bool together, std::chrono::seconds limit) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(total);
    const auto deadline = Clock::now() + limit;
    size_t started = 0, open = 0;
    bool released = !together;
    std::vector<epoll_event> events(1024);
    while (result_.ok + result_.failed < total && Clock::now() < deadline) {
      while (open < concurrency && started < total) {
        if (Start(started++)) ++open;
      }
      if (!released && connected_ + result_.failed == total) {
        released = true;
        result_.peakProxyDescriptors = OpenDescriptors(proxyPid_);
        for (Conn& c : conns_) Watch(c, EPOLLIN | EPOLLOUT);
      }
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u64];
        const bool wasOpen = c.fd >= 0;
        Step(c, events[i].events, released);
        if (wasOpen && c.fd < 0) --open;
      }
    }
    for (Conn& c : conns_) {
      if (c.fd >= 0) Fail(c, "time limit");
    }
    close(ep_);
    return result_;
  }

 private:
  enum class Phase { kConnecting, kReply, kData };
  struct Conn {
    size_t id = 0;
    int fd = -1;
    Phase phase = Phase::kConnecting;
    uint8_t reply[12];
    size_t replyGot = 0, sent = 0, got = 0;
  };

  bool Start(size_t id) {
    Conn& c = conns_[id];
    c.id = id;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      Fail(c, "socket: " + std::string(strerror(errno)));
      return false;
    }
    const size_t colon = socks_.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(socks_.substr(colon + 1))));
    inet_pton(AF_INET, socks_.substr(0, colon).c_str(), &addr.sin_addr);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      Fail(c, "connect: " + std::string(strerror(errno)));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = id;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
  }

  void Watch(Conn& c, uint32_t events) {
    if (c.fd < 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Fail(Conn& c, const std::string& why) {
    if (result_.firstFailure.empty()) result_.firstFailure = "connection " + std::to_string(c.id) + ": " + why;
    ++result_.failed;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }

  uint64_t Offset(const Conn& c) const { return c.id * 7919; }

  void Step(Conn& c, uint32_t events, bool released) {
    if (c.fd < 0) return;
    if (events & EPOLLERR) return Fail(c, "socket error");
    if (c.phase == Phase::kConnecting) {
      // Greeting and request in one write; the server reads no further ahead.
      const uint16_t port = 7;
      uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1, 198, 18, 0, static_cast<uint8_t>(10 + c.id % 2),
                         port >> 8, port & 0xff};
      if (send(c.fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) return Fail(c, "send request");
      c.phase = Phase::kReply;
      return Watch(c, EPOLLIN);
    }
    if (c.phase == Phase::kReply) {
      ssize_t n = recv(c.fd, c.reply + c.replyGot, sizeof c.reply - c.replyGot, 0);
      if (n <= 0) return Fail(c, "reply cut short");
      c.replyGot += static_cast<size_t>(n);
      if (c.replyGot < sizeof c.reply) return;
      if (c.reply[1] != 0 || c.reply[3] != 0) {
        return Fail(c, "refused with code " + std::to_string(c.reply[3]));
      }
      c.phase = Phase::kData;
      ++connected_;
      // Waiting for the others, it still hears of a proxy that goes away.
      return Watch(c, released ? EPOLLIN | EPOLLOUT : EPOLLIN);
    }
    if ((events & EPOLLOUT) && c.sent < bytes_) {
      uint8_t buf[16 * 1024];
      const size_t n = std::min(sizeof buf, bytes_ - c.sent);
      for (size_t i = 0; i < n; ++i) buf[i] = sim::PatternByte(Offset(c) + c.sent + i);
      ssize_t w = send(c.fd, buf, n, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN) return Fail(c, "send data");
      if (w > 0) c.sent += static_cast<size_t>(w);
      if (c.sent == bytes_) Watch(c, EPOLLIN);
    }
    if (events & (EPOLLIN | EPOLLHUP)) {
      uint8_t buf[16 * 1024];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) return Fail(c, "echo ended early");
      if (n < 0) {
        if (errno == EAGAIN) return;
        return Fail(c, "recv: " + std::string(strerror(errno)));
      }
      if (!sim::MatchesPattern(Offset(c) + c.got, {buf, static_cast<size_t>(n)})) {
        return Fail(c, "echo corrupted at byte " + std::to_string(c.got));
      }
      c.got += static_cast<size_t>(n);
      if (c.got == bytes_) {
        ++result_.ok;
        close(c.fd);
        c.fd = -1;
      }
    }
  }

  std::string socks_;
  int proxyPid_;
  size_t bytes_;
  int ep_ = -1;
  std::vector<Conn> conns_;
  size_t connected_ = 0;
  Result result_;
};

// Raises this process's soft limit on open files to the hard one.
void RaiseOwnDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(LoadE2E, ConnectionChurnLeavesNothingBehind) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const int pid = proxy.process->pid();
  const size_t descriptors = OpenDescriptors(pid);
  // A first round warms up the allocator; the second must not grow.
  EchoLoad warmup(proxy.socks, pid, 64);
  EchoLoad::Result first = warmup.Run(kChurnConnections / 5, 50, false, 120s);
  EXPECT_EQ(first.failed, 0u) << first.firstFailure;
  const long rss = ResidentKiB(pid);
  EchoLoad churn(proxy.socks, pid, 64);
  EchoLoad::Result r = churn.Run(kChurnConnections, 100, false, 300s);
  EXPECT_EQ(r.ok, kChurnConnections) << r.firstFailure;
  EXPECT_EQ(r.failed, 0u) << r.firstFailure;
  const auto deadline = Clock::now() + 10s;
  while (OpenDescriptors(pid) != descriptors && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(OpenDescriptors(pid), descriptors);
  if (kResidentSizeIsMeaningful) {
    EXPECT_LT(ResidentKiB(pid) - rss, 32 * 1024) << "KiB before: " << rss;
  }
  InterruptCleanly(proxy);
}

TEST(LoadE2E, DownloadPastFourGiBArrivesIntact) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  int fd = DialThrough(proxy.socks, "198.18.0.10", 19);
  ASSERT_GE(fd, 0) << proxy.process->Stderr();
  EXPECT_TRUE(ReadSource(fd, kLargeDownloadBytes));
  close(fd);
  InterruptCleanly(proxy);
}

TEST(LoadE2E, ManyConcurrentRelaysMoveEveryByte) {
  // The proxy starts with the usual soft limit of 1024 descriptors and must
  // raise its own; this test raises its own afterwards.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlimit saved = lim;
  if (lim.rlim_max < kConcurrentRelays + 200) GTEST_SKIP() << "hard descriptor limit too low";
  lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
  auto sim = SimProcess::Start(kSimBin);
  ProxyRun proxy(sim ? sim->address : "");
  setrlimit(RLIMIT_NOFILE, &saved);
  RaiseOwnDescriptorLimit();
  ASSERT_TRUE(sim);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();

  EchoLoad load(proxy.socks, proxy.process->pid(), kRelayBytes);
  EchoLoad::Result r = load.Run(kConcurrentRelays, kConcurrentRelays, true, 300s);
  EXPECT_EQ(r.ok, kConcurrentRelays) << r.firstFailure;
  EXPECT_EQ(r.failed, 0u) << r.firstFailure;
  // Every relay was open at the same time.
  EXPECT_GE(r.peakProxyDescriptors, kConcurrentRelays);
  InterruptCleanly(proxy);
}

}  // namespace
}  // namespace kestrel::testing
