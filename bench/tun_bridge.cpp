// A reference point for the benchmarks: logs in to a gateway, opens the
// packet tunnel and bridges it to a TUN device, so that the kernel's own
// TCP/IP stack (in a network namespace set up by bench/run.sh) carries the
// same workloads over the same tunnel that kestrel-proxy's user-space stack
// does. Prints one "ready ..." line on stdout once the device exists, and runs
// until SIGINT or SIGTERM or until the tunnel fails.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/asio.h"
#include "base/context.h"
#include "base/ip.h"
#include "sslvpn/client.h"
#include "sslvpn/tls_conn.h"
#include "sslvpn/tunnel.h"

namespace kestrel::bench {
namespace {

void Fail(const std::string& message) {
  std::fprintf(stderr, "kestrel-tun-bridge: %s\n", message.c_str());
  std::exit(1);
}

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Opens (creates) a TUN device without packet information headers: each read
// and write is one bare IP packet.
int OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) Fail(std::string("TUNSETIFF: ") + std::strerror(errno));
  return fd;
}

// Dials as the client normally would, and notes the negotiated cipher suite.
awaitable<Result<std::unique_ptr<sslvpn::GatewayConn>>> DialAndNote(
    sslvpn::Client plain, std::shared_ptr<std::string> cipher) {
  auto conn = co_await plain.dialTLS();
  if (conn.ok()) {
    if (auto* tls = dynamic_cast<sslvpn::TlsConn*>(conn->get())) {
      *cipher = SSL_get_cipher_name(tls->stream().native_handle());
    }
  }
  co_return conn;
}

// Device to tunnel: each read of the device is one packet. The packets that
// the kernel queued on the device while a write was in flight go out
// together in the next write, as kestrel-proxy's packet pump does.
awaitable<void> DeviceToTunnel(std::shared_ptr<asio::posix::stream_descriptor> dev,
                               std::shared_ptr<sslvpn::Tunnel> tunnel) {
  constexpr size_t kMaxBatch = 256 * 1024;
  std::vector<std::vector<uint8_t>> batch;
  std::vector<std::span<const uint8_t>> views;
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto [ec, n] = co_await dev->async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) Fail("read TUN device: " + ec.message());
    size_t bytes = 0;
    for (;;) {
      // Only IPv4 goes through this tunnel.
      if (n >= 20 && (buf[0] >> 4) == 4) {
        batch.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        bytes += n;
      }
      if (bytes >= kMaxBatch) break;
      // The descriptor is non-blocking: take what is queued, without waiting.
      const ssize_t got = ::read(dev->native_handle(), buf.data(), buf.size());
      if (got <= 0) break;
      n = static_cast<size_t>(got);
    }
    if (batch.empty()) continue;
    views.assign(batch.begin(), batch.end());
    Error err = co_await tunnel->WritePackets(views);
    if (err) Fail("VPN send: " + err.message());
    views.clear();
    batch.clear();
  }
}

// Tunnel to device: a write of one packet never blocks on a TUN device.
awaitable<void> TunnelToDevice(int fd, sslvpn::Tunnel& tunnel) {
  for (;;) {
    auto packet = co_await tunnel.ReadPacketView();
    if (!packet.ok()) Fail("VPN receive: " + packet.error().message());
    if (packet->empty() || ((*packet)[0] >> 4) != 4) continue;
    if (::write(fd, packet->data(), packet->size()) < 0 && errno != EAGAIN) {
      Fail(std::string("write TUN device: ") + std::strerror(errno));
    }
  }
}

awaitable<void> Run(asio::io_context& io, sslvpn::Client client, std::string device,
                    std::string user, std::string password) {
  auto cipher = std::make_shared<std::string>("unknown");
  sslvpn::Client plain = client;
  client.dialOverride = [plain, cipher] { return DialAndNote(plain, cipher); };

  auto cookie = co_await client.Login(Context::Background(), user, password);
  if (!cookie.ok()) Fail("login: " + cookie.error().message());
  auto opened = co_await client.OpenTunnel(*cookie);
  if (!opened.ok()) Fail(opened.error().message());
  std::shared_ptr<sslvpn::Tunnel> tunnel = std::move(opened->tunnel);
  const sslvpn::TunnelConfig config = opened->config;

  const int fd = OpenTun(device);
  auto dev = std::make_shared<asio::posix::stream_descriptor>(io, fd);
  std::printf("ready dev=%s addr=%s prefix=%d cipher=%s\n", device.c_str(),
              config.VirtualIP.ToString().c_str(), config.PrefixLen, cipher->c_str());
  std::fflush(stdout);

  asio::co_spawn(io, DeviceToTunnel(dev, tunnel), Rethrow);
  asio::co_spawn(io, [fd, tunnel, dev]() -> awaitable<void> { co_await TunnelToDevice(fd, *tunnel); },
                 Rethrow);
}

}  // namespace
}  // namespace kestrel::bench

int main(int argc, char** argv) {
  using namespace kestrel;
  sslvpn::Client client;
  client.Address = "127.0.0.1:8443";
  client.Version = "1.0";
  client.SystemVersion = "Linux-linux-amd64";
  std::string device = "kbtun0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-insecure") {
      client.InsecureSkipVerify = true;
    } else if (a == "-gateway" && i + 1 < argc) {
      client.Address = argv[++i];
    } else if (a == "-tun" && i + 1 < argc) {
      device = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: kestrel-tun-bridge [-gateway host:port] [-insecure] [-tun name]\n"
                   "credentials from KESTREL_USERNAME and KESTREL_PASSWORD\n");
      return a == "-h" ? 0 : 2;
    }
  }
  auto split = SplitHostPort(client.Address);
  if (!split.ok()) bench::Fail("bad -gateway: " + split.error().message());
  client.ServerName = split->first;
  const char* user = std::getenv("KESTREL_USERNAME");
  const char* password = std::getenv("KESTREL_PASSWORD");
  if (!user || !password) bench::Fail("set KESTREL_USERNAME and KESTREL_PASSWORD");

  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, bench::Run(io, client, device, user, password), bench::Rethrow);
  io.run();
  return 0;
}
