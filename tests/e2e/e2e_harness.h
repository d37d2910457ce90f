// Pieces shared by the end-to-end tests: the simulator and the proxy as
// child processes, blocking SOCKS5 clients over loopback sockets with time
// limits, and the proxy's descriptors and memory as /proc shows them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proxy_command.h"
#include "gateway_sim/private_network/pattern.h"
#include "test_util/child_process.h"
#include "test_util/sim_process.h"

namespace kestrel::testing {

inline const std::string kSimBin = KESTREL_SIM_BIN;

/// The part of `text` after `needle` up to the end of its line.
inline std::string RestOfLine(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return text.substr(at, text.find('\n', at) - at);
}

/// kestrel-proxy logged in to a simulator with its test account, with
/// -insecure and a free loopback SOCKS5 port unless `args` says otherwise.
struct ProxyRun {
  std::unique_ptr<ChildProcess> process;
  std::string socks;  ///< "127.0.0.1:port" once it listens

  ProxyRun(const std::string& gateway, std::vector<std::string> args = {"-insecure", "-listen",
                                                                      "127.0.0.1:0"},
           std::vector<std::string> env = {}) {
    std::vector<std::string> argv = ProxyCommand({"-gateway", gateway});
    argv.insert(argv.end(), args.begin(), args.end());
    if (env.empty()) {
      // Appended rather than concatenated: GCC 12 warns falsely about the
      // inlined operator+ of two short strings.
      env = {"KESTREL_USERNAME=", "KESTREL_PASSWORD="};
      env[0].append(kSimUser);
      env[1].append(kSimPassword);
    }
    process =
        ChildProcess::Start(argv, env, {"KESTREL_USERNAME", "KESTREL_PASSWORD", "SSL_CERT_FILE"});
  }
  /// Waits for the listening line; false as soon as the proxy writes its
  /// fatal line instead, or when the limit passes.
  bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string needle = "SOCKS5 proxy listening on ";
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string err = process->Stderr();
      if (err.find(needle) != std::string::npos) {
        socks = RestOfLine(err, needle);
        return true;
      }
      if (err.find("kestrel-proxy: ") != std::string::npos) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  /// The standard error lines without their time stamps.
  std::vector<std::string> Lines() const { return StripLogTimestamps(process->Stderr()); }
};

/// A loopback TCP connection to "127.0.0.1:port" with send and receive time
/// limits, or -1.
inline int DialLoopback(const std::string& hostport,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

/// Reads exactly `size` bytes; false on end of stream, error or time-out.
inline bool RecvAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

/// Greets the proxy and asks to CONNECT to an IPv4 address; returns the
/// reply code, or -1 when the exchange broke off.
inline int SocksConnect(int fd, const std::string& ipv4, uint16_t port) {
  uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(port >> 8),
                     static_cast<uint8_t>(port)};
  inet_pton(AF_INET, ipv4.c_str(), req + 7);
  if (!SendAll(fd, req, sizeof req)) return -1;
  uint8_t reply[12];
  if (!RecvAll(fd, reply, sizeof reply)) return -1;
  if (reply[0] != 5 || reply[1] != 0 || reply[2] != 5) return -1;
  return reply[3];
}

/// A connection through the proxy to ipv4:port, or -1.
inline int DialThrough(const std::string& socks, const std::string& ipv4, uint16_t port) {
  int fd = DialLoopback(socks);
  if (fd < 0) return -1;
  if (SocksConnect(fd, ipv4, port) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// How many descriptors a process has open.
inline size_t OpenDescriptors(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

/// Ends a proxy that should still be serving: SIGINT, status 0, no fatal line.
inline void InterruptCleanly(ProxyRun& proxy) {
  proxy.process->Signal(SIGINT);
  EXPECT_EQ(proxy.process->Wait(std::chrono::seconds(15)), std::optional<int>(0)) << proxy.process->Stderr();
  EXPECT_EQ(proxy.process->Stderr().find("kestrel-proxy:"), std::string::npos)
      << proxy.process->Stderr();
}

/// Sends `size` bytes of the pattern from `offset` through an echo connection
/// and checks what comes back, while writing and reading alternate in pieces.
inline bool EchoPattern(int fd, uint64_t offset, size_t size) {
  std::vector<uint8_t> out(size), in(size);
  for (size_t i = 0; i < size; ++i) out[i] = sim::PatternByte(offset + i);
  size_t sent = 0, got = 0;
  while (got < size) {
    if (sent < size) {
      const size_t n = std::min<size_t>(64 * 1024, size - sent);
      if (!SendAll(fd, out.data() + sent, n)) return false;
      sent += n;
    }
    while (got < sent) {
      ssize_t n = recv(fd, in.data() + got, sent - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
      if (sent < size && got + 256 * 1024 > sent) break;  // keep the pipe full
    }
  }
  return in == out;
}

/// Reads `size` bytes of the source service and checks them against the pattern.
inline bool ReadSource(int fd, uint64_t size) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  while (got < size) {
    ssize_t n = recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - got)), 0);
    if (n <= 0) return false;
    if (!sim::MatchesPattern(got, {buf.data(), static_cast<size_t>(n)})) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_E2E_ASAN 1
#endif
#endif

/// Whether a process's resident size says anything about its own memory use.
/// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB and
/// adds shadow memory, so in such a build the figures are left unchecked
/// (LeakSanitizer looks for leaks there instead).
#ifdef KESTREL_E2E_ASAN
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

/// Resident memory of a process in KiB (0 when it is gone).
inline long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace kestrel::testing
