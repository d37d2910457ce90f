// The gateway simulator's settings and its command-line parser.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "gateway_sim/private_network/private_network_options.h"
#include "gateway_sim/tunnel_options.h"

namespace kestrel::sim {

/// Where the portal puts the session cookie "sslvpn_logincookie".
enum class CookiePlacement {
  kLogin,      ///< on a successful login response (the normal case)
  kBootstrap,  ///< only on the bootstrap response to GET /
};

/// The portal's accounts and its knobs for reproducing gateway quirks.
struct PortalOptions {
  /// user name -> password, both UTF-8.
  std::map<std::string, std::string> accounts;
  CookiePlacement cookiePlacement = CookiePlacement::kLogin;
  /// Length of the issued session cookie; anything but 32 is unusable.
  size_t cookieLength = 32;
  /// When set, the session cookie issued instead of a random one (tests look
  /// for it in the client's output).
  std::string sessionCookie;
  /// When non-zero, a successful login first sets a decoy session cookie of
  /// this length, then the real one.
  size_t decoyCookieLength = 0;
  /// Status of the bootstrap response (GET /).
  int bootstrapStatus = 200;
  /// Never answer GET /: the connection stays silent until the client goes.
  bool stallBootstrap = false;
  /// Status of a successful login: 200, or a redirect such as 302 (which
  /// then carries a Location field).
  int loginStatus = 200;
  /// Gzip-encode bodies when the request accepts gzip.
  bool gzip = false;
  /// Body of a refused login.
  std::string failureBody = "\n\n  <html><body>Login failed.</body></html>\n\n";
  /// When non-zero, the refused login's body is the failure body repeated
  /// up to exactly this many bytes.
  size_t failureBodySize = 0;
  /// When set, a login whose sys_ver field differs is refused like a wrong
  /// password (tests check what a build reports about itself).
  std::string requiredSysVer;
};

struct SimOptions {
  /// host:port to listen on; port 0 picks a free one.
  std::string listen = "127.0.0.1:8443";
  /// PEM certificate chain and key files; empty: a self-signed certificate
  /// is generated at start.
  std::string certFile, keyFile;
  /// PEM texts used instead of files (in-process users such as tests).
  std::string certPem, keyPem;
  /// Key type of the generated certificate: "ec" (P-256) or "rsa" (2048 bits).
  std::string keyType = "ec";
  /// When set, each ClientHello is appended to this file as one line.
  std::string helloLogFile;
  /// Server-side TLS limits for reproducing old or picky gateways: highest
  /// version ("1.1", "1.2", "1.3"; empty: 1.3), OpenSSL group and
  /// signature-algorithm lists (empty: OpenSSL's defaults). Setting any of
  /// them also lowers the server's security level to 0.
  std::string tlsMaxVersion;
  std::string tlsGroups;
  std::string tlsSigalgs;
  /// When set, the tunnel's packets go to a TUN device of this name, which
  /// the simulator creates (Linux, root), instead of the private network.
  std::string tunDevice;
  PortalOptions portal;
  TunnelOptions tunnel;
  PrivateNetworkOptions network;
};

/// What parsing the command line asks for.
struct ParsedArgs {
  SimOptions options;
  bool help = false;
};

/// Parses the arguments after the program name. Flags take "-name value" or
/// "-name=value"; booleans stand alone. Errors name the offending flag.
Result<ParsedArgs> ParseSimArgs(const std::vector<std::string>& args);

/// The usage text listing every flag.
std::string SimUsage(const std::string& program);

}  // namespace kestrel::sim
