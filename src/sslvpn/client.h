// The gateway record: where the gateway is, how it is verified, how the
// client describes itself, and the operations that talk to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "sslvpn/gateway_conn.h"

namespace kestrel::sslvpn {

struct OpenedTunnel;  // tunnel.h

/// The time limit when none is configured: the flag's default, and what a
/// `Timeout` that is not positive stands for.
inline constexpr std::chrono::seconds kDefaultTimeout{15};

struct Client {
  std::string Address;             ///< host:port, dial address and URL authority
  std::string ServerName;          ///< SNI and verified name; empty: host of Address
  std::string Version;             ///< reported as snsa_ver
  std::string SystemVersion;       ///< reported as sys_ver
  bool InsecureSkipVerify = false;
  std::chrono::nanoseconds Timeout{0};
  /// Replaces the whole TLS dial when set (tests only).
  std::function<awaitable<Result<std::unique_ptr<GatewayConn>>>()> dialOverride;

  /// "https://" + Address.
  std::string baseURL() const;
  /// Timeout when positive, else kDefaultTimeout.
  std::chrono::nanoseconds timeout() const;
  /// The TLS server name: ServerName when set, else the host part of Address
  /// (an IPv6 literal without its brackets); the splitter's error when
  /// ServerName is empty and Address is not host:port.
  Result<std::string> serverName() const;
  /// A new TLS connection to the gateway, handshake complete.
  awaitable<Result<std::unique_ptr<GatewayConn>>> dialTLS() const;
  /// Logs in at the portal; returns the 32-byte session cookie.
  awaitable<Result<std::string>> Login(Context ctx, std::string username, std::string password) const;
  /// Opens the packet tunnel with the session cookie.
  awaitable<Result<OpenedTunnel>> OpenTunnel(std::string cookie) const;
};

}  // namespace kestrel::sslvpn
