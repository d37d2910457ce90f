// Implements IP address values, strict literal parsing and host:port helpers.
#include "base/ip.h"

#include <cstring>

#include "base/ip_system.h"

namespace kestrel {

// Holds an address as a kind plus 16 bytes, converts it to and from text, and splits, joins and
// resolves host and port text. ParseIP picks the family by whether the text has a colon, checks
// IPv4 itself, leaves IPv6 to the system conversion, and builds the value through V4 or V6. An
// IPv4 value fills the first four bytes and leaves the rest zero, which the member-wise equality
// relies on. SplitHostPort and JoinHostPort work on text alone and do not check that the host is
// an address.
IPAddr IPAddr::V4(std::array<uint8_t, 4> bytes) {
  IPAddr a;
  a.kind_ = Kind::kV4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IPAddr IPAddr::V4(uint32_t hostOrder) {
  return V4({static_cast<uint8_t>(hostOrder >> 24), static_cast<uint8_t>(hostOrder >> 16),
             static_cast<uint8_t>(hostOrder >> 8), static_cast<uint8_t>(hostOrder)});
}

IPAddr IPAddr::V6(std::array<uint8_t, 16> bytes, std::string zone) {
  IPAddr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

bool IPAddr::IsV4Mapped() const {
  if (kind_ != Kind::kV6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

bool IPAddr::IsUnspecified() const {
  if (kind_ == Kind::kUnset) return false;
  size_t n = kind_ == Kind::kV4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::array<uint8_t, 4> IPAddr::V4Bytes() const {
  if (kind_ != Kind::kV4) return {};
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

uint32_t IPAddr::V4Uint() const {
  auto b = V4Bytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

std::string IPAddr::ToString() const {
  switch (kind_) {
    case Kind::kUnset:
      return "invalid IP";
    case Kind::kV4:
      return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." +
             std::to_string(bytes_[2]) + "." + std::to_string(bytes_[3]);
    case Kind::kV6: {
      std::string s;
      if (IsV4Mapped()) {
        // The mapped form keeps its Dotted tail, as ::ffff:10.1.2.3.
        s = "::ffff:" + std::to_string(bytes_[12]) + "." + std::to_string(bytes_[13]) + "." +
            std::to_string(bytes_[14]) + "." + std::to_string(bytes_[15]);
      } else {
        s = FormatIPv6(bytes_);
      }
      if (!zone_.empty()) s += "%" + zone_;
      return s;
    }
  }
  return "invalid IP";
}

namespace {

// Reads four fields separated by dots and must use up the whole text. On failure `out` may already
// hold some fields, so callers use it only on success.
bool ParseV4(std::string_view s, std::array<uint8_t, 4>* out) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    unsigned value = 0;
    // Stopping at three digits keeps `value` at 999 or below. A fourth digit is left over and then
    // fails the dot test or the final length test.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255) return false;
    if (len > 1 && s[start] == '0') return false;  // no leading zeros
    (*out)[field++] = static_cast<uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

}  // namespace

Result<IPAddr> ParseIP(std::string_view text) {
  const Error bad("ParseAddr(" + std::string(1, '"') + std::string(text) + "\"): invalid IP address");
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b{};
    if (!ParseV4(text, &b)) return bad;
    return IPAddr::V4(b);
  }
  std::string_view addr = text;
  std::string zone;
  // The zone starts after the first '%' and may be any non-empty text; "fe80::1%" is rejected.
  // IPv4 text with a zone has already failed in ParseV4 if it holds no colon.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    addr = text.substr(0, pct);
    if (zone.empty()) return bad;
  }
  std::string a(addr);
  std::optional<std::array<uint8_t, 16>> parsed = ParseIPv6Literal(a);
  if (!parsed) return bad;
  const std::array<uint8_t, 16>& b = *parsed;
  // An embedded Dotted tail must itself be strict (no leading zeros).
  if (size_t colon = a.rfind(':'); colon != std::string::npos && a.find('.', colon) != std::string::npos) {
    std::array<uint8_t, 4> tail{};
    if (!ParseV4(std::string_view(a).substr(colon + 1), &tail)) return bad;
  }
  return IPAddr::V6(b, std::move(zone));
}

std::string IPv4Prefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) {
    return Error("address " + std::string(hostport) + ": " + why);
  };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";

  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);

  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  // Index 0 exists, since a colon was found. In "[::1]:80" the bracket closes at 4 and the last
  // colon is at 5, so the host is "::1".
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon does not follow the bracket: "[::1]:80:90" has one colon too many, while in
    // "[::1]80" the last colon lies inside the brackets and no port was given.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // `j` and `k` step over the one accepted pair of brackets, so any other bracket, in the host or
  // the port, is an error. Without brackets both are 0 and the whole text is searched.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

// Pass the host without brackets, as SplitHostPort returns it; "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<uint16_t> LookupTcpPort(std::string_view service) {
  // An empty name would otherwise pass the digit test below and come out as port 0.
  if (service.empty()) return Error("lookup tcp/: unknown port");
  bool numeric = true;
  for (char c : service) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    uint64_t v = 0;
    for (char c : service) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Checking after each digit stops a long run of digits before `v` can overflow. Leading
      // zeros are accepted: "0080" is 80.
      if (v > 65535) return Error("address " + std::string(service) + ": invalid port");
    }
    return static_cast<uint16_t>(v);
  }
  // Service names come from the host's services table.
  std::string name(service);
  if (std::optional<uint16_t> port = LookupServicePort(name)) return *port;
  return Error("lookup tcp/" + name + ": unknown port");
}

}  // namespace kestrel
