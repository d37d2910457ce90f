// Fuzz target: the portal login's handling of the gateway's HTTP responses
// (status line, header fields, cookies, chunked and gzip bodies, the body
// limit, the session cookie's choice and the failure message). Byte 0 cuts
// the reads; the rest holds the responses to the bootstrap and the login
// request, one per connection, separated by a line "%%NEXT%%".
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_conn.h"
#include "sslvpn/client.h"

using namespace kestrel;

namespace {

constexpr std::string_view kSeparator = "\n%%NEXT%%\n";
constexpr std::string_view kPassword = "Pw:7f3c!91e2";

class FuzzGatewayConn final : public fuzz::FuzzConn<sslvpn::GatewayConn> {
 public:
  using FuzzConn::FuzzConn;
  Error SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {
    return Error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const fuzz::Chunking chunking{data[0]};
  const std::string_view text = fuzz::AsText({data + 1, size - 1});
  std::vector<std::string_view> parts;
  for (std::string_view rest = text;;) {
    const size_t at = rest.find(kSeparator);
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + kSeparator.size());
  }

  sslvpn::Client client;
  client.Address = "portal.test:443";
  client.Version = "1.1.17";
  client.SystemVersion = "Linux-linux-amd64";
  client.Timeout = std::chrono::seconds(30);
  size_t dials = 0;
  client.dialOverride = [&]() -> awaitable<Result<std::unique_ptr<sslvpn::GatewayConn>>> {
    if (dials == parts.size()) co_return Error("connection refused");
    const std::string_view part = parts[dials++];
    std::unique_ptr<sslvpn::GatewayConn> conn = std::make_unique<FuzzGatewayConn>(
        std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()), chunking);
    co_return conn;
  };

  Result<std::string> cookie =
      fuzz::Run(client.Login(Context::Background(), "alice", std::string(kPassword)));
  if (cookie) {
    KESTREL_FUZZ_CHECK(cookie->size() == 32);
  } else {
    KESTREL_FUZZ_CHECK(!cookie.error().message().empty());
    // The password is never part of an error, unless the gateway itself sent it.
    if (text.find(kPassword) == std::string_view::npos) {
      KESTREL_FUZZ_CHECK(cookie.error().message().find(kPassword) == std::string::npos);
    }
  }
  return 0;
}
