// Drives the real kestrel-proxy against the real simulator across a link
// between two network namespaces that each test creates and removes: a
// gateway name whose first address drops everything, every address dead,
// and the link going silently down for good or for 20 seconds. Needs root;
// skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include "e2e/e2e_harness.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGatewayName = "gw.kestrel.test";
// The namespaces' own addresses: the client's end of the link, the gateway's
// end, and one address per family routed through the link to a hardware
// address that nobody has, so that whatever is sent there vanishes silently.
constexpr const char* kClientV4 = "10.24.0.1";
constexpr const char* kGatewayV4 = "10.24.0.2";
constexpr const char* kDeadV4 = "10.24.9.9";
constexpr const char* kResetV4 = "10.24.0.3";  // accepts, then resets at once
constexpr const char* kClientV6 = "fd00:24::1";
constexpr const char* kGatewayV6 = "fd00:24::2";
constexpr const char* kDeadV6 = "fd00:24:9::9";

std::string IpBinary() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "ip";
}

// Runs a command to completion; its standard error on failure, else "".
std::string RunCommand(std::vector<std::string> argv) {
  auto child = ChildProcess::Start(argv);
  std::optional<int> status = child->Wait(20s);
  if (status == 0) return "";
  std::string what;
  for (const std::string& arg : argv) what += arg + " ";
  return what + "failed: " + child->Stderr();
}

// Two namespaces, "client" and "gateway", joined by a veth pair, with fixed
// neighbour entries so that no address resolution runs during a test.
class NamespaceLink {
 public:
  NamespaceLink() {
    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(serial++);
    client_ = "k24c-" + tag;
    gateway_ = "k24g-" + tag;
  }
  ~NamespaceLink() {
    // Removing a namespace removes its end of the pair, and with it the other.
    RunCommand({ip_, "netns", "del", client_});
    RunCommand({ip_, "netns", "del", gateway_});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + client_, ec);
  }

  /// Empty when set up, else what failed.
  std::string Create() {
    const std::string c = client_, g = gateway_;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", c},
        {"netns", "add", g},
        {"link", "add", "vc", "netns", c, "address", "02:24:00:00:00:01", "type", "veth", "peer",
         "name", "vg", "netns", g, "address", "02:24:00:00:00:02"},
        {"-n", c, "link", "set", "lo", "up"},
        {"-n", g, "link", "set", "lo", "up"},
        {"-n", c, "addr", "add", std::string(kClientV4) + "/24", "dev", "vc"},
        {"-n", g, "addr", "add", std::string(kGatewayV4) + "/24", "dev", "vg"},
        {"-n", c, "-6", "addr", "add", std::string(kClientV6) + "/64", "dev", "vc", "nodad"},
        {"-n", g, "-6", "addr", "add", std::string(kGatewayV6) + "/64", "dev", "vg", "nodad"},
        {"-n", g, "addr", "add", std::string(kResetV4) + "/24", "dev", "vg"},
        {"-n", c, "link", "set", "vc", "up"},
        {"-n", g, "link", "set", "vg", "up"},
        {"-n", c, "neigh", "replace", kGatewayV4, "lladdr", "02:24:00:00:00:02", "dev", "vc",
         "nud", "permanent"},
        {"-n", c, "neigh", "replace", kResetV4, "lladdr", "02:24:00:00:00:02", "dev", "vc",
         "nud", "permanent"},
        {"-n", c, "neigh", "replace", kGatewayV6, "lladdr", "02:24:00:00:00:02", "dev", "vc",
         "nud", "permanent"},
        {"-n", g, "neigh", "replace", kClientV4, "lladdr", "02:24:00:00:00:01", "dev", "vg",
         "nud", "permanent"},
        {"-n", g, "neigh", "replace", kClientV6, "lladdr", "02:24:00:00:00:01", "dev", "vg",
         "nud", "permanent"},
        // The silent addresses: routed to a neighbour with a made-up address.
        {"-n", c, "neigh", "replace", "10.24.0.99", "lladdr", "02:24:00:00:00:99", "dev", "vc",
         "nud", "permanent"},
        {"-n", c, "neigh", "replace", "fd00:24::99", "lladdr", "02:24:00:00:00:99", "dev", "vc",
         "nud", "permanent"},
        {"-n", c, "route", "add", "10.24.9.0/24", "via", "10.24.0.99"},
        {"-n", c, "-6", "route", "add", "fd00:24:9::/64", "via", "fd00:24::99"},
    };
    for (std::vector<std::string> step : steps) {
      step.insert(step.begin(), ip_);
      if (std::string err = RunCommand(step); !err.empty()) return err;
    }
    return "";
  }

  /// Makes `kGatewayName` resolve to `addresses` inside the client namespace
  /// (`ip netns exec` mounts this file over /etc/hosts).
  void SetHosts(const std::vector<std::string>& addresses) const {
    std::filesystem::create_directories("/etc/netns/" + client_);
    std::ofstream hosts("/etc/netns/" + client_ + "/hosts");
    hosts << "127.0.0.1 localhost\n";
    for (const std::string& a : addresses) hosts << a << " " << kGatewayName << "\n";
  }

  /// The addresses of `kGatewayName` in the order the client's resolver gives.
  std::string ResolverOrder() const {
    auto getent =
        ChildProcess::Start({ip_, "netns", "exec", client_, "getent", "ahosts", kGatewayName});
    getent->Wait(10s);
    std::string order;
    std::istringstream lines(getent->Stdout());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("STREAM") == std::string::npos) continue;
      order += line.substr(0, line.find(' ')) + " ";
    }
    return order;
  }

  /// Takes the gateway's end down or up: the client's packets vanish with no
  /// reset or error, in both directions.
  std::string SetGatewayLink(bool up) const {
    return RunCommand({ip_, "-n", gateway_, "link", "set", "vg", up ? "up" : "down"});
  }

  /// The command line that runs `argv` inside a namespace.
  std::vector<std::string> InClient(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", client_});
    return argv;
  }
  std::vector<std::string> InGateway(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", gateway_});
    return argv;
  }
  const std::string& client() const { return client_; }
  const std::string& gateway() const { return gateway_; }

 private:
  std::string ip_ = IpBinary();
  std::string client_, gateway_;
};

// Moves the calling thread into a namespace; false when that fails.
bool EnterNamespace(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// Runs `fn` on a thread of its own that has entered the client namespace, so
// that its sockets reach the proxy's loopback listener there.
void InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread([&] {
    if (!EnterNamespace(ns)) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      return;
    }
    fn();
  }).join();
}

// A listener on kResetV4:443 in the gateway namespace that accepts every
// connection and resets it as soon as the client has spoken.
class Resetter {
 public:
  explicit Resetter(const std::string& ns) {
    thread_ = std::thread([this, ns] {
      if (!EnterNamespace(ns)) return;
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(443);
      inet_pton(AF_INET, kResetV4, &addr.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
      }
      listening_ = true;
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int conn = accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        // Wait for the ClientHello, so that the connect has surely
        // completed and the reset lands in the handshake.
        pollfd c{conn, POLLIN, 0};
        char hello[512];
        if (poll(&c, 1, 2000) > 0) (void)recv(conn, hello, sizeof hello, 0);
        linger hard{1, 0};  // close with a reset
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(conn);
        ++resets_;
      }
      close(fd);
    });
    while (!listening_ && thread_.joinable() && waited_++ < 200) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Resetter() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listening_; }
  int resets() const { return resets_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false}, listening_{false};
  std::atomic<int> resets_{0};
  int waited_ = 0;
};

// One namespace pair with the simulator running on the gateway's side.
struct Testbed {
  /// Empty when ready, else why the tests cannot run here.
  std::string Create() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    link = std::make_unique<NamespaceLink>();
    if (std::string err = link->Create(); !err.empty()) {
      return "cannot create network namespaces: " + err;
    }
    // Dual-stack, so that either family reaches it.
    return StartSim("[::]:443") ? "" : "the simulator did not start: " + sim->Stderr();
  }

  bool StartSim(const std::string& listen) {
    sim.reset();
    sim = ChildProcess::Start(link->InGateway(
        {kSimBin, "-listen", listen, "-account", std::string(kSimUser) + ":" + kSimPassword}));
    return sim->WaitForStdout("listening on ", 10s);
  }

  // The proxy in the client namespace, logging in to `kGatewayName`.
  std::unique_ptr<ChildProcess> StartProxy(const std::string& timeout) const {
    std::vector<std::string> argv =
        link->InClient({KESTREL_PROXY_BIN, "-gateway", std::string(kGatewayName) + ":443",
                        "-insecure", "-listen", "127.0.0.1:0", "-timeout", timeout});
    return ChildProcess::Start(argv, {std::string("KESTREL_USERNAME=") + kSimUser,
                                      std::string("KESTREL_PASSWORD=") + kSimPassword});
  }

  std::unique_ptr<NamespaceLink> link;
  std::unique_ptr<ChildProcess> sim;
};

// Ends a proxy that should still be serving: status 0, no fatal line.
void Interrupt(ChildProcess& proxy) {
  proxy.Signal(SIGINT);
  EXPECT_EQ(proxy.Wait(15s), std::optional<int>(0)) << proxy.Stderr();
  EXPECT_EQ(proxy.Stderr().find("kestrel-proxy:"), std::string::npos) << proxy.Stderr();
}

std::string SocksAddress(const ChildProcess& proxy) {
  return RestOfLine(proxy.Stderr(), "SOCKS5 proxy listening on ");
}

// A connection through the proxy with generous time limits, or -1.
int Through(const std::string& socks, const char* host, uint16_t port) {
  int fd = DialLoopback(socks, 150s);
  if (fd < 0) return -1;
  if (SocksConnect(fd, host, port) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Seconds from `start` until the proxy's fatal line, checking it and the
// exit status of a failed receive.
double SecondsToReceiveFailure(ChildProcess& proxy, Clock::time_point start) {
  const std::string fatal = "kestrel-proxy: VPN receive: ";
  EXPECT_TRUE(proxy.WaitForStderr(fatal, 150s)) << proxy.Stderr();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(proxy.Wait(10s), std::optional<int>(1));
  const std::vector<std::string> lines = StripLogTimestamps(proxy.Stderr());
  EXPECT_EQ(lines.empty() ? "" : lines.back(), fatal + "i/o timeout") << proxy.Stderr();
  return seconds;
}

class NetnsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = bed_.Create(); !why.empty()) GTEST_SKIP() << why;
  }
  Testbed bed_;
};

// A gateway name with one silent address and one working one logs in at
// once, whichever family is the silent one and comes first.
TEST_F(NetnsE2E, SilentFirstAddressStillLogsInAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    std::vector<std::string> setup;  // ip arguments run before the login
    std::string order;               // the resolver's order that the case needs
  };
  const Case cases[] = {
      {"silent IPv6 first, working IPv4", {kDeadV6, kGatewayV4}, {},
       std::string(kDeadV6) + " " + kGatewayV4 + " "},
      // A deprecated IPv6 source address puts IPv4 first in the resolver's order.
      {"silent IPv4 first, working IPv6", {kDeadV4, kGatewayV6},
       {"-n", bed_.link->client(), "-6", "addr", "change", std::string(kClientV6) + "/64", "dev", "vc",
        "preferred_lft", "0", "nodad"},
       std::string(kDeadV4) + " " + kGatewayV6 + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.setup.empty()) {
      std::vector<std::string> argv = c.setup;
      argv.insert(argv.begin(), IpBinary());
      ASSERT_EQ(RunCommand(argv), "");
    }
    bed_.link->SetHosts(c.hosts);
    ASSERT_EQ(bed_.link->ResolverOrder(), c.order) << "the silent address must come first";

    const auto start = Clock::now();
    auto proxy = bed_.StartProxy("10s");
    ASSERT_TRUE(proxy->WaitForStderr("SOCKS5 proxy listening on ", 15s)) << proxy->Stderr();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[ measured ] %s: logged in and listening after %.2f s\n", c.what, seconds);
    // Today's dial would wait out the whole 10 s time limit on the silent
    // address; each dial here costs one stagger of a quarter second.
    EXPECT_LT(seconds, 5.0);

    const std::string socks = SocksAddress(*proxy);
    InNamespace(bed_.link->client(), [&] {
      int fd = Through(socks, "198.18.0.10", 7);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(EchoPattern(fd, 0, 100000));
      close(fd);
    });
    Interrupt(*proxy);
  }
}

// An address that accepts and then resets hands the dial over to the next
// address; with nothing after it, its own failure is reported at once.
TEST_F(NetnsE2E, AddressThatResetsHandsOverToTheNext) {
  // Port 443 of the other address stays free for the resetter.
  ASSERT_TRUE(bed_.StartSim(std::string(kGatewayV4) + ":443"));
  Resetter resetter(bed_.link->gateway());
  ASSERT_TRUE(resetter.listening());
  bed_.link->SetHosts({kResetV4, kGatewayV4});
  ASSERT_EQ(bed_.link->ResolverOrder(), std::string(kResetV4) + " " + kGatewayV4 + " ");
  auto proxy = bed_.StartProxy("10s");
  ASSERT_TRUE(proxy->WaitForStderr("SOCKS5 proxy listening on ", 15s)) << proxy->Stderr();
  EXPECT_GT(resetter.resets(), 0);
  Interrupt(*proxy);

  bed_.link->SetHosts({kResetV4});
  const auto start = Clock::now();
  proxy = bed_.StartProxy("10s");
  EXPECT_EQ(proxy->Wait(15s), std::optional<int>(1));
  EXPECT_LT(Clock::now() - start, 5s);
  const std::vector<std::string> lines = StripLogTimestamps(proxy->Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("kestrel-proxy: bootstrap portal: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("TLS handshake"), std::string::npos) << lines.back();
}

TEST_F(NetnsE2E, EveryAddressSilentTimesOutAtTheDeadline) {
  bed_.link->SetHosts({kDeadV6, kDeadV4});
  const auto start = Clock::now();
  auto proxy = bed_.StartProxy("3s");
  std::optional<int> status = proxy->Wait(20s);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(status, std::optional<int>(1));
  const std::vector<std::string> lines = StripLogTimestamps(proxy->Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string("kestrel-proxy: bootstrap portal: GET \"https://") +
                              kGatewayName + ":443/\": request timed out after 3s");
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 6s);
}

// The link dies silently while nothing flows: the keep-alive probes end the
// run well within 90 s.
void IdleDeath(Testbed& bed) {
  bed.link->SetHosts({kGatewayV4});
  auto proxy = bed.StartProxy("10s");
  ASSERT_TRUE(proxy->WaitForStderr("SOCKS5 proxy listening on ", 15s)) << proxy->Stderr();
  const auto start = Clock::now();  // the last thing heard is about now
  ASSERT_EQ(bed.link->SetGatewayLink(false), "");
  const double seconds = SecondsToReceiveFailure(*proxy, start);
  std::printf("[ measured ] idle death: fatal line after %.1f s\n", seconds);
  EXPECT_LT(seconds, 90.0);
}

// The link dies silently in the middle of a download: the data the proxy
// sends goes unacknowledged, and that ends the run well within 90 s.
void BusyDeath(Testbed& bed) {
  bed.link->SetHosts({kGatewayV4});
  auto proxy = bed.StartProxy("10s");
  ASSERT_TRUE(proxy->WaitForStderr("SOCKS5 proxy listening on ", 15s)) << proxy->Stderr();
  const std::string socks = SocksAddress(*proxy);
  Clock::time_point start;
  InNamespace(bed.link->client(), [&] {
    int fd = Through(socks, "198.18.0.10", 19);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ReadSource(fd, 1 << 20));
    // The download goes on as long as anything arrives.
    std::thread reader([fd] {
      std::vector<uint8_t> buf(64 * 1024);
      while (recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    });
    start = Clock::now();
    ASSERT_EQ(bed.link->SetGatewayLink(false), "");
    // A new CONNECT meanwhile, as a user's next request would be.
    std::thread another([&] {
      int fd2 = DialLoopback(socks, 150s);
      if (fd2 >= 0) {
        SocksConnect(fd2, "198.18.0.11", 7);
        close(fd2);
      }
    });
    const double seconds = SecondsToReceiveFailure(*proxy, start);
    std::printf("[ measured ] busy death: fatal line after %.1f s\n", seconds);
    EXPECT_LT(seconds, 90.0);
    another.join();
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
  });
}

// A 20 s outage in the middle of a download keeps the session, and the
// download carries on intact.
void TwentySecondOutage(Testbed& bed) {
  bed.link->SetHosts({kGatewayV4});
  auto proxy = bed.StartProxy("10s");
  ASSERT_TRUE(proxy->WaitForStderr("SOCKS5 proxy listening on ", 15s)) << proxy->Stderr();
  const std::string socks = SocksAddress(*proxy);
  InNamespace(bed.link->client(), [&] {
    int fd = Through(socks, "198.18.0.10", 19);
    ASSERT_GE(fd, 0);
    // More than every buffer on the way holds, so that most of it has to
    // cross the link after the outage.
    constexpr size_t kBefore = 4 << 20, kTotal = 64 << 20;
    std::atomic<bool> readSome{false}, down{false};
    std::thread outage([&] {
      while (!readSome) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(bed.link->SetGatewayLink(false), "");
      down = true;
      std::this_thread::sleep_for(20s);
      EXPECT_EQ(bed.link->SetGatewayLink(true), "");
    });
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    bool intact = true;
    const auto start = Clock::now();
    while (got < kTotal && intact) {
      if (got >= kBefore && !readSome) {
        readSome = true;
        while (!down) std::this_thread::sleep_for(10ms);
      }
      ssize_t n = recv(fd, buf.data(), std::min(buf.size(), kTotal - got), 0);
      if (n <= 0) break;
      intact = sim::MatchesPattern(got, {buf.data(), static_cast<size_t>(n)});
      got += static_cast<size_t>(n);
    }
    readSome = true;
    outage.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[ measured ] 20 s outage: %zu of %zu bytes, intact %d, after %.1f s\n", got,
                kTotal, intact, seconds);
    EXPECT_TRUE(intact);
    EXPECT_EQ(got, kTotal);
    close(fd);
    // The session is still there for new connections.
    int again = Through(socks, "198.18.0.11", 7);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(EchoPattern(again, 0, 10000));
    close(again);
  });
  EXPECT_EQ(proxy->Stderr().find("kestrel-proxy:"), std::string::npos) << proxy->Stderr();
  Interrupt(*proxy);
}

// The three take a minute each, mostly waiting on the kernel's timers, so
// they run side by side, each on a namespace pair of its own.
TEST(NetnsDeadPathE2E, DeathsEndTheRunWithin90SecondsAndAnOutageIsSurvived) {
  Testbed beds[3];
  for (Testbed& bed : beds) {
    if (std::string why = bed.Create(); !why.empty()) GTEST_SKIP() << why;
  }
  std::thread idle([&] { IdleDeath(beds[0]); });
  std::thread busy([&] { BusyDeath(beds[1]); });
  std::thread outage([&] { TwentySecondOutage(beds[2]); });
  idle.join();
  busy.join();
  outage.join();
}

}  // namespace
}  // namespace kestrel::testing
