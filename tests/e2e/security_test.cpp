// End-to-end security checks of the real program: the password and the
// session cookie never reach its output, the gateway's certificate is
// verified unless -insecure is given, the SOCKS5 port is on loopback by
// default, and the process's memory is closed to core dumps and debuggers.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e/e2e_harness.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;

// What the simulator issues as the session cookie in these tests.
constexpr const char* kCookie = "Zq8Xk3mNp0Rt7Vw2Yb5Cd9Fh1Jl4Gs6E";

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Uses the running proxy a little: a page, a refused port and an unknown name,
// so that the SOCKS5 server's log lines are part of the output too.
void UseProxy(const std::string& socks) {
  int fd = DialThrough(socks, "198.18.0.10", 80);
  ASSERT_GE(fd, 0);
  const std::string get = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, get.data(), get.size()));
  char buf[256];
  EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
  close(fd);
  fd = DialLoopback(socks);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SocksConnect(fd, "198.18.0.10", 81), 5);
  close(fd);
  fd = DialLoopback(socks);
  ASSERT_GE(fd, 0);
  const std::string name = "no-such-host.example";
  std::string req = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) +
                    name + std::string("\x00\x50", 2);
  ASSERT_TRUE(SendAll(fd, req.data(), req.size()));
  uint8_t reply[12];
  ASSERT_TRUE(RecvAll(fd, reply, sizeof reply));
  EXPECT_EQ(reply[3], 4);
  close(fd);
}

TEST(SecurityE2E, PasswordAndSessionCookieNeverAppearInAnyOutput) {
  const std::string user = std::string("KESTREL_USERNAME=") + kSimUser;
  const std::string pass = std::string("KESTREL_PASSWORD=") + kSimPassword;
  struct Case {
    const char* what;
    std::vector<std::string> simArgs;
    std::vector<std::string> proxyArgs;
    std::vector<std::string> env;
    std::string password;  // the secret to look for besides the cookie
    bool serve;            // the run gets to serve; it is used, then interrupted
    int exit;
  } cases[] = {
      {"served and interrupted", {}, {"-insecure", "-listen", "127.0.0.1:0"}, {user, pass},
       kSimPassword, true, 0},
      {"credentials on the command line",
       {},
       {"-insecure", "-listen", "127.0.0.1:0", "-username", kSimUser, "-password", kSimPassword},
       {"KESTREL_UNRELATED=1"},
       kSimPassword,
       true,
       0},
      {"refused login", {}, {"-insecure"}, {user, "KESTREL_PASSWORD=wrong-Secret-7731"},
       "wrong-Secret-7731", false, 1},
      {"refused login, gzip and a long failure body",
       {"-gzip", "-failure-body-size", "5000"},
       {"-insecure"},
       {user, "KESTREL_PASSWORD=wrong-Secret-7731"},
       "wrong-Secret-7731",
       false,
       1},
      {"tunnel refused after the login", {"-tunnel-close-early"}, {"-insecure"}, {user, pass},
       kSimPassword, false, 1},
      {"tunnel closed while serving", {"-close-after", "1s"}, {"-insecure", "-listen", "127.0.0.1:0"},
       {user, pass}, kSimPassword, false, 1},
      {"bad frame", {"-bad-frame", "request"}, {"-insecure", "-listen", "127.0.0.1:0"},
       {user, pass}, kSimPassword, false, 1},
      {"unverified certificate", {}, {}, {user, pass}, kSimPassword, false, 1},
      {"command-line error after the password",
       {},
       {"-password", kSimPassword, "-timeout", "soon"},
       {user},
       kSimPassword,
       false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> simArgs = {"-session-cookie", kCookie};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    auto sim = SimProcess::Start(kSimBin, simArgs);
    ASSERT_TRUE(sim);
    ProxyRun proxy(sim->address, c.proxyArgs, c.env);
    if (c.serve) {
      ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
      UseProxy(proxy.socks);
      proxy.process->Signal(SIGINT);
    }
    ASSERT_EQ(proxy.process->Wait(30s), c.exit) << proxy.process->Stderr();
    const std::string all = proxy.process->Stdout() + proxy.process->Stderr();
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find(c.password), std::string::npos) << all;
    EXPECT_EQ(all.find(kCookie), std::string::npos) << all;
  }
}

// A CA and a gateway certificate for "gateway.test" that it signed. (The
// unit tests check names and chains in detail; here the real program shows
// that it verifies by default, against the system's roots.)
class TrustedGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrel-security-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string quiet = " >/dev/null 2>&1";
    ASSERT_EQ(Shell("cd " + d +
                    " && printf 'subjectAltName=DNS:gateway.test\\n' > san.ext"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=kestrel-test-ca" + quiet +
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout gw.key -out gw.csr -subj /CN=gateway.test" + quiet +
                    " && openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -days 2 -extfile san.ext -out gw.pem" + quiet),
              0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(TrustedGateway, CertificateIsVerifiedUnlessInsecure) {
  const std::vector<std::string> creds = {std::string("KESTREL_USERNAME=") + kSimUser,
                                          std::string("KESTREL_PASSWORD=") + kSimPassword};
  std::vector<std::string> trusted = creds;
  trusted.push_back("SSL_CERT_FILE=" + File("ca.pem"));
  auto selfSigned = SimProcess::Start(kSimBin);
  auto signedByCa = SimProcess::Start(kSimBin, {"-cert", File("gw.pem"), "-key", File("gw.key")});
  ASSERT_TRUE(selfSigned && signedByCa);
  const std::string listen = "127.0.0.1:0";
  struct Case {
    const char* what;
    std::string gateway;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool serves;
  } cases[] = {
      {"self-signed", selfSigned->address, {"-listen", listen}, creds, false},
      {"self-signed, insecure", selfSigned->address, {"-listen", listen, "-insecure"}, creds, true},
      {"trusted CA, right name", signedByCa->address,
       {"-listen", listen, "-server-name", "gateway.test"}, trusted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Windows trusts its ROOT store, which SSL_CERT_FILE does not change.
    if (ProxyUnderWine() && c.env == trusted) continue;
    ProxyRun proxy(c.gateway, c.args, c.env);
    if (c.serves) {
      ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
      proxy.process->Signal(TerminationSignal());
      EXPECT_EQ(proxy.process->Wait(10s), 0);
      continue;
    }
    ASSERT_EQ(proxy.process->Wait(20s), 1) << proxy.process->Stderr();
    // Refused at the first request, before any credentials were sent.
    const std::vector<std::string> lines = proxy.Lines();
    ASSERT_EQ(lines.size(), 2u) << proxy.process->Stderr();
    EXPECT_EQ(lines[1].rfind("kestrel-proxy: bootstrap portal: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("TLS certificate verification failed"), std::string::npos) << lines[1];
  }
}

// The inode of the listening IPv4 socket on `port` in /proc/net/tcp, with its
// local address in the file's hexadecimal form.
std::vector<std::pair<std::string, std::string>> Listeners(uint16_t port) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(tcp, line);  // the column titles
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
      out.emplace_back(local.substr(0, local.size() - 5), inode);
    }
  }
  return out;
}

// The socket inodes a process holds open.
std::set<std::string> SocketInodes(int pid) {
  std::set<std::string> out;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

TEST(SecurityE2E, SocksListenerIsOnLoopbackByDefault) {
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address, {"-insecure"});
  if (!proxy.WaitListening()) {
    // Another program holds the port; the failure still names the default.
    ASSERT_EQ(proxy.process->Wait(20s), 1);
    EXPECT_NE(proxy.Lines().back().find("listen tcp 127.0.0.1:1080: bind: "), std::string::npos)
        << proxy.process->Stderr();
    GTEST_SKIP() << "127.0.0.1:1080 is in use: " << proxy.Lines().back();
  }
  EXPECT_EQ(proxy.socks, "127.0.0.1:1080");
  // The kernel's view: the proxy's listening socket is bound to 127.0.0.1.
  // (Under Wine the socket belongs to Wine's server, not to the process.)
  if (!ProxyUnderWine()) {
    const std::set<std::string> mine = SocketInodes(proxy.process->pid());
    int found = 0;
    for (const auto& [address, inode] : Listeners(1080)) {
      if (!mine.contains(inode)) continue;
      ++found;
      EXPECT_EQ(address, "0100007F");
    }
    EXPECT_EQ(found, 1);
  }
  proxy.process->Signal(SIGINT);
  EXPECT_EQ(proxy.process->Wait(10s), 0);
}

// Whether another process of the same user, one without capabilities (a
// debugger or crash reporter of that user), may read the memory of process
// `pid`: 0 if it may, else the errno of the refusal. Reading
// /proc/PID/environ needs the access that attaching a debugger needs, which
// a non-dumpable process grants only to holders of CAP_SYS_PTRACE.
int ReadableByTheSameUser(int pid, uid_t uid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const pid_t child = fork();
  if (child == 0) {
    // Changing from root to another user drops every capability.
    if (getuid() != uid && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                            setresuid(uid, uid, uid) != 0)) {
      _exit(255);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SecurityE2E, ProcessIsNotDumpable) {
  if (ProxyUnderWine()) GTEST_SKIP() << "core dumps and ptrace are Linux matters";
  auto sim = SimProcess::Start(kSimBin);
  ASSERT_TRUE(sim);
  // Root may read any process's memory, so as root the proxy runs as an
  // unprivileged user, from a copy that user can execute.
  std::vector<std::string> prefix;
  std::string binary = KESTREL_PROXY_BIN;
  uid_t uid = getuid();
  std::filesystem::path dir;
  if (uid == 0) {
    uid = 65534;
    char tmpl[] = "/tmp/kestrel-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    binary = (dir / "kestrel-proxy").string();
    std::filesystem::copy_file(KESTREL_PROXY_BIN, binary);
    const std::string id = std::to_string(uid);
    prefix = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {binary, "-gateway", sim->address, "-insecure", "-listen", "127.0.0.1:0"});
  auto proxy = ChildProcess::Start(argv, {std::string("KESTREL_USERNAME=").append(kSimUser),
                                          std::string("KESTREL_PASSWORD=").append(kSimPassword)});
  prefix.push_back("/bin/sleep");
  prefix.push_back("30");
  auto ordinary = ChildProcess::Start(prefix);
  ASSERT_TRUE(proxy && ordinary);
  EXPECT_TRUE(proxy->WaitForStderr("SOCKS5 proxy listening on ", 20s)) << proxy->Stderr();
  std::this_thread::sleep_for(100ms);  // setpriv has become the program
  // An ordinary process of that user shows that the check works.
  EXPECT_EQ(ReadableByTheSameUser(ordinary->pid(), uid), 0);
  EXPECT_EQ(ReadableByTheSameUser(proxy->pid(), uid), EACCES);
  proxy->Signal(SIGINT);
  EXPECT_EQ(proxy->Wait(10s), 0) << proxy->Stderr();
  ordinary->Signal(SIGKILL);
  ordinary->Wait(10s);
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrel::testing
