// Implements the simulator's command-line parser: a table of flags, each with
// a setter on SimOptions.
#include "gateway_sim/sim_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

#include "base/duration.h"
#include "base/ip.h"

namespace kestrel::sim {
namespace {

struct Flag {
  const char* name;
  const char* arg;  // nullptr for a boolean flag
  const char* help;
  std::function<Error(SimOptions&, const std::string&)> set;
};

Result<size_t> ParseSize(const std::string& text) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error("not a non-negative number: " + text);
  }
  return v;
}

Error SetSize(size_t& field, const std::string& text) {
  Result<size_t> v = ParseSize(text);
  if (!v) return v.error();
  field = *v;
  return {};
}

Error SetStatus(int& field, const std::string& text) {
  Result<size_t> v = ParseSize(text);
  if (!v || *v < 100 || *v > 599) return Error("not an HTTP status: " + text);
  field = static_cast<int>(*v);
  return {};
}

Error SetIPv4(TunnelOptions::IPv4& field, const std::string& text) {
  Result<IPAddr> ip = ParseIP(text);
  if (!ip || !ip->IsV4()) return Error("not an IPv4 address: " + text);
  field = ip->V4Bytes();
  return {};
}

// "a.b.c.d/n" or, to send any mask at all, "a.b.c.d/m.m.m.m".
Error AddRoute(TunnelOptions& t, const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return Error("route must be address/length or address/mask");
  TunnelOptions::Route route;
  if (Error err = SetIPv4(route.addr, text.substr(0, slash))) return err;
  const std::string rest = text.substr(slash + 1);
  if (rest.find('.') != std::string::npos) {
    if (Error err = SetIPv4(route.mask, rest)) return err;
  } else {
    Result<size_t> bits = ParseSize(rest);
    if (!bits || *bits > 32) return Error("route prefix length must be 0..32: " + rest);
    const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    route.mask = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
  }
  t.routes.push_back(route);
  return {};
}

Error SetMillis(std::chrono::milliseconds& field, const std::string& text) {
  Result<std::chrono::nanoseconds> d = ParseDuration(text);
  if (!d || d->count() < 0) return Error("not a non-negative duration: " + text);
  field = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return {};
}

Error SetNumber(double& field, const std::string& text, double max) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0 ||
      v > max) {
    return Error("not a number in 0.." + std::to_string(static_cast<int64_t>(max)) + ": " + text);
  }
  field = v;
  return {};
}

/// "name=a.b.c.d,..." (or "name=" for none) replaces (or adds) the name's A records.
Error SetDnsName(PrivateNetworkOptions& network, const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return Error("want name=a.b.c.d[,a.b.c.d]");
  DnsRecord record{text.substr(0, eq), {}};
  // "name=" alone: the name exists but has no A records.
  std::string_view list = std::string_view(text).substr(eq + 1);
  for (size_t start = 0; start < list.size() || (start == list.size() && start > 0);) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string_view item = list.substr(start, comma - start);
    Result<IPAddr> ip = ParseIP(item);
    if (!ip || !ip->IsV4()) return Error("not an IPv4 address: " + std::string(item));
    record.addresses.push_back(*ip);
    start = comma + 1;
  }
  std::erase_if(network.dnsRecords, [&](const DnsRecord& r) { return r.name == record.name; });
  network.dnsRecords.push_back(std::move(record));
  return {};
}

const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"listen", "host:port", "listen address; port 0 picks a free port (default 127.0.0.1:8443)",
       [](SimOptions& o, const std::string& v) { o.listen = v; return Error(); }},
      {"cert", "file", "PEM certificate chain (default: a generated self-signed certificate)",
       [](SimOptions& o, const std::string& v) { o.certFile = v; return Error(); }},
      {"key", "file", "PEM private key for -cert",
       [](SimOptions& o, const std::string& v) { o.keyFile = v; return Error(); }},
      {"key-type", "ec|rsa", "key of the generated certificate: ec (P-256, default) or rsa (2048)",
       [](SimOptions& o, const std::string& v) {
         if (v != "ec" && v != "rsa") return Error("key type must be ec or rsa");
         o.keyType = v;
         return Error();
       }},
      {"hello-log", "file", "append every received ClientHello to this file, one line each",
       [](SimOptions& o, const std::string& v) { o.helloLogFile = v; return Error(); }},
      {"tls-max-version", "1.1|1.2|1.3", "highest TLS version the server accepts",
       [](SimOptions& o, const std::string& v) {
         if (v != "1.1" && v != "1.2" && v != "1.3") return Error("TLS version must be 1.1, 1.2 or 1.3");
         o.tlsMaxVersion = v;
         return Error();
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
         if (v == "login") {
           o.portal.cookiePlacement = CookiePlacement::kLogin;
         } else if (v == "bootstrap") {
           o.portal.cookiePlacement = CookiePlacement::kBootstrap;
         } else {
           return Error("cookie-on must be login or bootstrap");
         }
         return Error();
       }},
      {"cookie-length", "n", "length of the issued session cookie (default 32)",
       [](SimOptions& o, const std::string& v) { return SetSize(o.portal.cookieLength, v); }},
      {"session-cookie", "text", "issue this session cookie instead of a random one",
       [](SimOptions& o, const std::string& v) { o.portal.sessionCookie = v; return Error(); }},
      {"decoy-cookie-length", "n", "set a session cookie of this length before the real one",
       [](SimOptions& o, const std::string& v) {
         return SetSize(o.portal.decoyCookieLength, v);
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
       [](SimOptions& o, const std::string& v) { return SetSize(o.portal.failureBodySize, v); }},
      {"vpn-ip", "a.b.c.d", "the client's tunnel address (default 198.18.0.2)",
       [](SimOptions& o, const std::string& v) { return SetIPv4(o.tunnel.vpnIP, v); }},
      {"vpn-mask", "a.b.c.d",
       "its netmask, sent as given even when not contiguous (default 255.255.255.0)",
       [](SimOptions& o, const std::string& v) { return SetIPv4(o.tunnel.vpnMask, v); }},
      {"vpn-gateway", "a.b.c.d", "the gateway address in the configuration (default 198.18.0.1)",
       [](SimOptions& o, const std::string& v) { return SetIPv4(o.tunnel.vpnGateway, v); }},
      {"dns1", "a.b.c.d",
       "first DNS server in the configuration; unless 0.0.0.0, the private network's DNS "
       "server answers there (default 198.18.0.53)",
       [](SimOptions& o, const std::string& v) {
         Error err = SetIPv4(o.tunnel.dns1, v);
         // The announced server is the one that answers, so clients can use it.
         if (!err && IPAddr::V4(o.tunnel.dns1).V4Uint() != 0) {
           o.network.dnsServer = IPAddr::V4(o.tunnel.dns1);
         }
         return err;
       }},
      {"dns2", "a.b.c.d", "second DNS server in the configuration (default 0.0.0.0)",
       [](SimOptions& o, const std::string& v) { return SetIPv4(o.tunnel.dns2, v); }},
      {"route", "a.b.c.d/n",
       "a route in the configuration, sent unnormalised; a.b.c.d/m.m.m.m sends any mask; repeat "
       "for more (default none)",
       [](SimOptions& o, const std::string& v) { return AddRoute(o.tunnel, v); }},
      {"vpn-name", "text", "the name in the configuration (default none)",
       [](SimOptions& o, const std::string& v) { o.tunnel.name = v; return Error(); }},
      {"config-type", "n", "type of the configuration message, e.g. 0x0200 (default 0x0201)",
       [](SimOptions& o, const std::string& v) {
         uint16_t t = 0;
         const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
         const char* begin = v.data() + (hex ? 2 : 0);
         auto [end, ec] = std::from_chars(begin, v.data() + v.size(), t, hex ? 16 : 10);
         if (ec != std::errc() || end != v.data() + v.size()) return Error("not a 16-bit type: " + v);
         o.tunnel.configType = t;
         return Error();
       }},
      {"config-length", "n",
       "declared length of the configuration payload instead of the true one, e.g. 23 (too "
       "short) or more than is sent",
       [](SimOptions& o, const std::string& v) {
         Result<size_t> n = ParseSize(v);
         if (!n || *n > 65535) return Error("not a 16-bit length: " + v);
         o.tunnel.declaredLength = static_cast<uint16_t>(*n);
         return Error();
       }},
      {"tunnel-silent", nullptr, "read the tunnel request and never answer it",
       [](SimOptions& o, const std::string&) { o.tunnel.silent = true; return Error(); }},
      {"tunnel-close-early", nullptr, "read the tunnel request and close instead of answering",
       [](SimOptions& o, const std::string&) {
         o.tunnel.closeBeforeAnswer = true;
         return Error();
       }},
      {"bad-frame", "zero|request|oversized|garbage",
       "right after the configuration send a zero-length frame, a type 0x0101 frame, a "
       "65535-byte packet that claims to be IPv4, or 64 KiB of bytes that are no frames",
       [](SimOptions& o, const std::string& v) {
         if (v == "zero") {
           o.tunnel.badFrame = BadFrame::kZeroLength;
         } else if (v == "request") {
           o.tunnel.badFrame = BadFrame::kRequestType;
         } else if (v == "oversized") {
           o.tunnel.badFrame = BadFrame::kOversized;
         } else if (v == "garbage") {
           o.tunnel.badFrame = BadFrame::kGarbage;
         } else {
           return Error("bad-frame must be zero, request, oversized or garbage");
         }
         return Error();
       }},
      {"cut-after-bytes", "n",
       "close the tunnel once n bytes of it (the configuration included) went to the client, "
       "even inside a frame",
       [](SimOptions& o, const std::string& v) {
         size_t n = 0;
         if (Error err = SetSize(n, v)) return err;
         o.tunnel.cutAfterBytes = n;
         return Error();
       }},
      {"stop-reading-after", "duration",
       "stop reading the client's tunnel frames this long after the configuration, "
       "leaving the connection open (0: never)",
       [](SimOptions& o, const std::string& v) {
         return SetMillis(o.tunnel.stopReadingAfter, v);
       }},
      {"close-after-frames", "n",
       "close the tunnel once n frames went to the client (0: right after the configuration)",
       [](SimOptions& o, const std::string& v) {
         size_t n = 0;
         if (Error err = SetSize(n, v)) return err;
         o.tunnel.closeAfterFrames = n;
         return Error();
       }},
      {"close-after", "duration", "close the tunnel this long after the configuration, e.g. 5s",
       [](SimOptions& o, const std::string& v) { return SetMillis(o.tunnel.closeAfter, v); }},
      {"delay", "duration", "added one-way delay on the tunnel link, each direction, e.g. 10ms",
       [](SimOptions& o, const std::string& v) {
         Result<std::chrono::nanoseconds> parsed = ParseDuration(v);
         if (!parsed || parsed->count() < 0) return Error("not a non-negative duration: " + v);
         o.tunnel.link.delay = std::chrono::duration_cast<std::chrono::microseconds>(*parsed);
         return Error();
       }},
      {"bandwidth", "mbit/s", "bandwidth cap of the tunnel link, each direction (default none)",
       [](SimOptions& o, const std::string& v) {
         double mbps = 0;
         if (Error err = SetNumber(mbps, v, 1e6)) return err;
         o.tunnel.link.bandwidthBps = static_cast<uint64_t>(mbps * 1e6);
         return Error();
       }},
      {"loss", "percent", "share of tunnel frames dropped, each direction, e.g. 1.5",
       [](SimOptions& o, const std::string& v) {
         double percent = 0;
         if (Error err = SetNumber(percent, v, 100)) return err;
         o.tunnel.link.loss = percent / 100;
         return Error();
       }},
      {"reorder", "percent",
       "share of tunnel frames held back and sent after the next one, each direction",
       [](SimOptions& o, const std::string& v) {
         double percent = 0;
         if (Error err = SetNumber(percent, v, 100)) return err;
         o.tunnel.link.reorder = percent / 100;
         return Error();
       }},
      {"tun", "name",
       "hand the tunnel's packets to a TUN device of this name, created at start (Linux, "
       "root), instead of the built-in private network; the caller sets it up",
       [](SimOptions& o, const std::string& v) {
         if (v.empty() || v.size() > 15) return Error("a device name has 1 to 15 characters");
         o.tunDevice = v;
         return Error();
       }},
      {"dns-truncate", nullptr, "answer every DNS query over UDP truncated (clients retry over TCP)",
       [](SimOptions& o, const std::string&) { o.network.dnsTruncateUdp = true; return Error(); }},
      {"dns-name", "name=a.b.c.d[,a.b.c.d]",
       "answer A queries for name with these addresses, in order (none: no data); repeat",
       [](SimOptions& o, const std::string& v) { return SetDnsName(o.network, v); }},
      {"large-size", "n", "size in bytes of GET /large on the private network (default 8 MiB)",
       [](SimOptions& o, const std::string& v) {
         Result<size_t> n = ParseSize(v);
         if (!n) return n.error();
         o.network.httpLargeSize = *n;
         return Error();
       }},
  };
  return flags;
}

}  // namespace

Result<ParsedArgs> ParseSimArgs(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Error("unexpected argument: " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      parsed.help = true;
      continue;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : Flags()) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) return Error("flag provided but not defined: -" + name);
    if (flag->arg != nullptr && !hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (flag->arg == nullptr && hasValue && value != "true") {
      return Error("flag -" + name + " takes no value");
    }
    if (Error err = flag->set(parsed.options, value)) {
      return Error::Wrap("invalid value for -" + name, err);
    }
  }
  return parsed;
}

std::string SimUsage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const Flag& f : Flags()) {
    out += "  -" + std::string(f.name);
    if (f.arg != nullptr) out += " " + std::string(f.arg);
    out += "\n    \t" + std::string(f.help) + "\n";
  }
  return out;
}

}  // namespace kestrel::sim
