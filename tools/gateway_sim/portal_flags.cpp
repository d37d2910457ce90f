// The flags of the simulator's server and portal: listen address,
// certificate, TLS limits, accounts, cookies and the portal's replies.
#include "gateway_sim/sim_flags.h"

namespace kestrel::sim {

const std::vector<SimFlag>& PortalFlags() {
  static const std::vector<SimFlag> flags = {
      {"listen", "host:port", "listen address; port 0 picks a free port (default 127.0.0.1:8443)",
       [](SimOptions& o, const std::string& v) { o.listen = v; return Error(); }},
      {"cert", "file", "PEM certificate chain (default: a generated self-signed certificate)",
       [](SimOptions& o, const std::string& v) { o.certFile = v; return Error(); }},
      {"key", "file", "PEM private key for -cert",
       [](SimOptions& o, const std::string& v) { o.keyFile = v; return Error(); }},
      {"key-type", "ec|rsa", "key of the generated certificate: ec (P-256, default) or rsa (2048)",
       [](SimOptions& o, const std::string& v) {
         return SetOneOf(o.keyType, v, {"ec", "rsa"}, "key type must be ec or rsa");
       }},
      {"hello-log", "file", "append every received ClientHello to this file, one line each",
       [](SimOptions& o, const std::string& v) { o.helloLogFile = v; return Error(); }},
      {"tls-max-version", "1.1|1.2|1.3", "highest TLS version the server accepts",
       [](SimOptions& o, const std::string& v) {
         return SetOneOf(o.tlsMaxVersion, v, {"1.1", "1.2", "1.3"},
                         "TLS version must be 1.1, 1.2 or 1.3");
       }},
      {"tls-groups", "list", "key-exchange groups the server accepts, e.g. P-256",
       [](SimOptions& o, const std::string& v) { o.tlsGroups = v; return Error(); }},
      {"tls-sigalgs", "list", "signature algorithms the server may use, e.g. RSA+SHA1",
       [](SimOptions& o, const std::string& v) { o.tlsSigalgs = v; return Error(); }},
      {"account", "user:password", "a portal account; repeat for more",
       [](SimOptions& o, const std::string& v) {
         size_t colon = v.find(':');
         if (colon == std::string::npos) return Error("account must be user:password");
         o.portal.accounts[v.substr(0, colon)] = v.substr(colon + 1);
         return Error();
       }},
      {"cookie-on", "login|bootstrap", "which response sets the session cookie (default login)",
       [](SimOptions& o, const std::string& v) {
         return SetChoice(o.portal.cookiePlacement, v,
                          {{"login", CookiePlacement::kLogin},
                           {"bootstrap", CookiePlacement::kBootstrap}},
                          "cookie-on must be login or bootstrap");
       }},
      {"cookie-length", "n", "length of the issued session cookie (default 32)",
       [](SimOptions& o, const std::string& v) { return SetCount(o.portal.cookieLength, v); }},
      {"session-cookie", "text", "issue this session cookie instead of a random one",
       [](SimOptions& o, const std::string& v) { o.portal.sessionCookie = v; return Error(); }},
      {"decoy-cookie-length", "n", "set a session cookie of this length before the real one",
       [](SimOptions& o, const std::string& v) {
         return SetCount(o.portal.decoyCookieLength, v);
       }},
      {"bootstrap-status", "code", "HTTP status of GET / (default 200)",
       [](SimOptions& o, const std::string& v) { return SetStatus(o.portal.bootstrapStatus, v); }},
      {"stall-bootstrap", nullptr, "never answer GET / (for client time limits)",
       [](SimOptions& o, const std::string&) { o.portal.stallBootstrap = true; return Error(); }},
      {"login-status", "code", "HTTP status of a successful login (default 200; 3xx adds Location)",
       [](SimOptions& o, const std::string& v) { return SetStatus(o.portal.loginStatus, v); }},
      {"gzip", nullptr, "gzip-encode response bodies for clients that accept it",
       [](SimOptions& o, const std::string&) { o.portal.gzip = true; return Error(); }},
      {"failure-body", "text", "body of a refused login",
       [](SimOptions& o, const std::string& v) { o.portal.failureBody = v; return Error(); }},
      {"require-sys-ver", "text", "refuse a login whose sys_ver field differs",
       [](SimOptions& o, const std::string& v) { o.portal.requiredSysVer = v; return Error(); }},
      {"failure-body-size", "n", "repeat the failure body up to exactly n bytes",
       [](SimOptions& o, const std::string& v) { return SetCount(o.portal.failureBodySize, v); }},
  };
  return flags;
}

}  // namespace kestrel::sim
