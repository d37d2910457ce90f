// Implements the TUN far end on Linux: one non-blocking TUN descriptor, read
// whenever it is readable and written one packet at a time.
#include "gateway_sim/tun_network.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrel::sim {
namespace {

class TunNetwork final : public PacketNetwork {
 public:
  TunNetwork(asio::io_context& io, int fd) : state_(std::make_shared<State>(io, fd)) {
    Arm(state_);
  }
  ~TunNetwork() override {
    state_->output = nullptr;
    boost::system::error_code ec;
    state_->dev.close(ec);  // the pending wait ends with an error and lets go
  }

  void Inject(std::span<const uint8_t> packet) override {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return;
    // A write to a TUN device never waits; when the kernel cannot take the
    // packet it is lost, as on a busy link.
    (void)::write(state_->dev.native_handle(), packet.data(), packet.size());
  }

  void SetOutput(Output output) override { state_->output = std::move(output); }

 private:
  struct State {
    State(asio::io_context& io, int fd) : dev(io, fd), buf(65535) {}
    asio::posix::stream_descriptor dev;
    std::vector<uint8_t> buf;
    Output output;
  };

  // Waits until the device is readable, then hands over every packet queued
  // on it before waiting again.
  static void Arm(std::shared_ptr<State> s) {
    State& st = *s;
    st.dev.async_wait(asio::posix::stream_descriptor::wait_read,
                      [s = std::move(s)](const boost::system::error_code& ec) {
                        if (ec || !s->dev.is_open()) return;
                        for (;;) {
                          const ssize_t n = ::read(s->dev.native_handle(), s->buf.data(), s->buf.size());
                          if (n <= 0) break;
                          if (s->output && (s->buf[0] >> 4) == 4) {
                            s->output(std::span<const uint8_t>(s->buf.data(), static_cast<size_t>(n)));
                          }
                        }
                        Arm(s);
                      });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Result<std::unique_ptr<PacketNetwork>> OpenTunNetwork(asio::io_context& io, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error("TUN device name must have 1 to 15 characters");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return Error("create TUN device " + name + ": " + std::strerror(err));
  }
  return std::unique_ptr<PacketNetwork>(std::make_unique<TunNetwork>(io, fd));
}

}  // namespace kestrel::sim
