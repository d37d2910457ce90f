// Drives the real kestrel-proxy and kestrel-gateway-sim programs as a user
// would: command line, login, tunnel, SOCKS5 with curl, signals and failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/proxy_command.h"
#include "gateway_sim/private_network/pattern.h"
#include "test_util/child_process.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSim = KESTREL_SIM_BIN;
const std::vector<std::string> kNoCredentials = {"KESTREL_USERNAME", "KESTREL_PASSWORD"};

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The last word of the first line that contains `needle`.
std::string LastWordOfLine(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  std::string line = text.substr(at, end - at);
  return line.substr(line.rfind(' ') + 1);
}

// A simulator on a free loopback port with one account.
struct Sim {
  std::unique_ptr<ChildProcess> process;
  std::string address;

  explicit Sim(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kSim, "-listen", "127.0.0.1:0", "-account", "alice:s3cret pass"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = ChildProcess::Start(argv);
    if (process->WaitForStdout("listening on ", 10s)) {
      address = LastWordOfLine(process->Stdout(), "listening on ");
    }
  }
};

// The proxy logged in to `sim`, listening on a free port.
struct Proxy {
  std::unique_ptr<ChildProcess> process;
  std::string socks;

  Proxy(const Sim& sim, std::vector<std::string> extra = {}, bool waitForListener = true) {
    std::vector<std::string> argv =
        ProxyCommand({"-gateway", sim.address, "-insecure", "-listen", "127.0.0.1:0"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = ChildProcess::Start(argv, {"KESTREL_USERNAME=alice", "KESTREL_PASSWORD=s3cret pass"});
    if (waitForListener && process->WaitForStderr("SOCKS5 proxy listening on ", 15s)) {
      socks = LastWordOfLine(process->Stderr(), "SOCKS5 proxy listening on ");
    }
  }
};

// A loopback listener that never accepts: a busy port, or a gateway that
// takes connections and never answers.
struct SilentListener {
  int fd = -1;
  std::string address;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
  }
  ~SilentListener() { close(fd); }
};

TEST(CommandLineE2E, HelpListsFlagsAndExitsZero) {
  auto p = ChildProcess::Start(ProxyCommand({"-h"}));
  ASSERT_EQ(p->Wait(10s), 0);
  std::string err = p->Stderr();
  // The program's name as the system gives it (Windows gives its own form).
  const std::string name = ProxyUnderWine() ? err.substr(9, err.find(":\n") - 9) : KESTREL_PROXY_BIN;
  EXPECT_EQ(err.rfind("Usage of " + name + ":\n  -gateway string\n", 0), 0u) << err;
  EXPECT_NE(err.find("  -insecure\n    \tskip VPN gateway certificate verification\n"), std::string::npos);
  EXPECT_NE(err.find("(default 15s)"), std::string::npos);
  EXPECT_EQ(p->Stdout(), "");
}

TEST(CommandLineE2E, ParseErrorExitsTwoWithMessageAndUsage) {
  auto p = ChildProcess::Start(ProxyCommand({"-timeout", "10"}));
  ASSERT_EQ(p->Wait(10s), 2);
  EXPECT_EQ(p->Stderr().rfind("invalid value \"10\" for flag -timeout: parse error\nUsage of ", 0), 0u);
}

// The run also ends at once: with standard input a pipe (ChildProcess), no
// console window is kept open for Enter.
TEST(CommandLineE2E, EarlyFailuresWriteOnlyTheFatalLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{}, {}, "kestrel-proxy: VPN credentials are required; set KESTREL_USERNAME and KESTREL_PASSWORD"},
      {{"-username", "u"}, {}, "kestrel-proxy: VPN credentials are required; set KESTREL_USERNAME and KESTREL_PASSWORD"},
      {{"-gateway", "nope"}, {"KESTREL_USERNAME=u", "KESTREL_PASSWORD=p"},
       "kestrel-proxy: invalid gateway: address nope: missing port in address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = ProxyCommand(c.args);
    auto p = ChildProcess::Start(argv, c.env, kNoCredentials);
    ASSERT_EQ(p->Wait(10s), 1) << c.line;
    EXPECT_EQ(StripLogTimestamps(p->Stderr()), std::vector<std::string>{c.line});
  }
}

TEST(ServiceE2E, FetchesPagesThroughTheTunnelAndLogsTheRun) {
  // The login succeeds only with the system the build reports about itself.
  Sim sim({"-vpn-ip", "10.8.0.2", "-vpn-mask", "255.255.255.0", "-vpn-gateway", "10.8.0.1",
           "-dns1", "10.8.0.53", "-dns2", "0.0.0.0", "-require-sys-ver", ProxySystemVersion()});
  ASSERT_FALSE(sim.address.empty()) << sim.process->Stderr();
  Proxy proxy(sim);
  ASSERT_FALSE(proxy.socks.empty()) << proxy.process->Stderr();
  EXPECT_NE(proxy.socks, "127.0.0.1:0");

  std::string page = Shell("curl -sS --max-time 20 --socks5 " + proxy.socks + " http://198.18.0.10/");
  EXPECT_NE(page.find("hello from the private network"), std::string::npos) << page;

  // By name: the proxy asks the gateway's DNS server through the tunnel.
  std::string byName = Shell("curl -sS --max-time 20 --socks5-hostname " + proxy.socks +
                             " http://intranet.example/");
  EXPECT_EQ(byName, page);
  std::string unknown = Shell("curl -sS --max-time 20 --socks5-hostname " + proxy.socks +
                              " http://no-such-host.example/ 2>&1");
  EXPECT_NE(unknown.find("(4)"), std::string::npos) << unknown;  // host unreachable

  // The large file arrives intact: exactly what the simulator's content
  // generator gives for its default size of 8 MiB.
  std::string large = Shell("curl -sS --max-time 60 --socks5 " + proxy.socks +
                            " http://198.18.0.10/large");
  ASSERT_EQ(large.size(), size_t{8} << 20);
  EXPECT_TRUE(sim::MatchesPattern(
      0, {reinterpret_cast<const uint8_t*>(large.data()), large.size()}));

  proxy.process->Signal(SIGINT);
  ASSERT_EQ(proxy.process->Wait(10s), 0);
  auto lines = StripLogTimestamps(proxy.process->Stderr());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "logging in to " + sim.address + " as alice");
  EXPECT_EQ(lines[1], "VPN address 10.8.0.2/24, gateway 10.8.0.1, DNS 10.8.0.53,0.0.0.0, routes ");
  EXPECT_EQ(lines[2], "SOCKS5 proxy listening on " + proxy.socks);
  EXPECT_NE(proxy.process->Stderr().find("SOCKS5 CONNECT 198.18.0.10:80 (198.18.0.10:80)"),
            std::string::npos);
  EXPECT_NE(proxy.process->Stderr().find("SOCKS5 CONNECT intranet.example:80 (198.18.0.10:80)"),
            std::string::npos);
  EXPECT_NE(proxy.process->Stderr().find(": resolve no-such-host.example: "), std::string::npos);
  std::string all = proxy.process->Stderr() + proxy.process->Stdout();
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_EQ(all.find("kestrel-proxy:"), std::string::npos);
}

TEST(ServiceE2E, LogsRoutes) {
  Sim sim({"-route", "10.1.2.3/255.255.0.0", "-route", "192.168.7.9/255.255.255.255"});
  Proxy proxy(sim);
  ASSERT_FALSE(proxy.socks.empty()) << proxy.process->Stderr();
  proxy.process->Signal(TerminationSignal());
  ASSERT_EQ(proxy.process->Wait(10s), 0);
  auto lines = StripLogTimestamps(proxy.process->Stderr());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "VPN address 198.18.0.2/24, gateway 198.18.0.1, DNS 198.18.0.53,0.0.0.0, routes "
            "10.1.0.0/16,192.168.7.9/32");
}

// A user name beyond ASCII, given through the environment, reaches the portal
// as its GBK bytes: the simulator's account check compares them.
TEST(ServiceE2E, ChineseUserNameLogsIn) {
  Sim sim({"-account", "张三:密码"});
  ASSERT_FALSE(sim.address.empty()) << sim.process->Stderr();
  auto p = ChildProcess::Start(
      ProxyCommand({"-gateway", sim.address, "-insecure", "-listen", "127.0.0.1:0"}),
      {"KESTREL_USERNAME=张三", "KESTREL_PASSWORD=密码"});
  ASSERT_TRUE(p->WaitForStderr("SOCKS5 proxy listening on ", 20s)) << p->Stderr();
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(10s), 0);
  auto lines = StripLogTimestamps(p->Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "logging in to " + sim.address + " as 张三");
}

TEST(ServiceE2E, TunnelFailuresEndTheRunWithStatusOne) {
  struct Case {
    std::vector<std::string> simArgs;
    std::string fatal;
  } cases[] = {
      {{"-close-after", "1s"}, "kestrel-proxy: VPN receive: EOF"},
      {{"-bad-frame", "zero"}, "kestrel-proxy: VPN receive: zero-length tunnel frame"},
  };
  for (const auto& c : cases) {
    Sim sim(c.simArgs);
    ASSERT_FALSE(sim.address.empty()) << sim.process->Stderr();
    Proxy proxy(sim, {}, false);
    ASSERT_EQ(proxy.process->Wait(15s), 1) << c.fatal;
    auto lines = StripLogTimestamps(proxy.process->Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.fatal);
  }
}

TEST(ServiceE2E, BusyListenPortFailsAfterTheTunnelIsUp) {
  SilentListener busy;  // holds a loopback port so the proxy cannot listen on it
  ASSERT_FALSE(busy.address.empty());

  Sim sim;
  Proxy proxy(sim, {"-listen", busy.address}, false);
  ASSERT_EQ(proxy.process->Wait(15s), 1);
  auto lines = StripLogTimestamps(proxy.process->Stderr());
  ASSERT_EQ(lines.size(), 3u) << proxy.process->Stderr();
  EXPECT_EQ(lines[1].rfind("VPN address ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("kestrel-proxy: listen for SOCKS5: ", 0), 0u) << lines[2];
  // Wine has no text for most socket errors.
  if (!ProxyUnderWine()) {
    EXPECT_NE(lines[2].find("already in use"), std::string::npos) << lines[2];
  }
}

TEST(ServiceE2E, InterruptDuringLoginEndsWithTheLoginsCancellation) {
  SilentListener silent;  // a gateway that takes connections and never answers
  ASSERT_FALSE(silent.address.empty());

  auto p = ChildProcess::Start(ProxyCommand({"-gateway", silent.address, "-timeout", "30s"}),
                               {"KESTREL_USERNAME=u", "KESTREL_PASSWORD=p"});
  ASSERT_TRUE(p->WaitForStderr("logging in to ", 10s));
  std::this_thread::sleep_for(200ms);
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(10s), 1);
  auto lines = StripLogTimestamps(p->Stderr());
  ASSERT_EQ(lines.size(), 2u) << p->Stderr();
  // The HTTP client names the request between the prefix and the cause.
  EXPECT_EQ(lines[1].rfind("kestrel-proxy: bootstrap portal: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 16), "context canceled") << lines[1];
}

}  // namespace
}  // namespace kestrel::testing
