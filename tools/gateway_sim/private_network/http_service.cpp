// Parses HTTP/1.1 request heads and plans the simulator's responses: the
// index page, the generated large file and /bytes/N.
#include "gateway_sim/private_network/http_service.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace kestrel::sim {
namespace {

/// Whether a comma-separated header value holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  // Each pass tests the part before the next comma, trimmed, then drops it with its comma. With no
  // comma left, substr takes the whole rest and the loop ends: "Upgrade, close" tests "Upgrade",
  // then "close".
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so longer input is
  // refused up front, leading zeros included.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer check refuses trailing characters: "12x" parses as 12 but stops before the "x".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A nonzero patternLen selects the pattern body and ignores text; zero falls back to text, so
// /bytes/0 with its empty text yields Content-Length 0.
HttpResponse Plan(int status, std::string_view reason, std::string_view type,
                  std::string text, uint64_t patternLen, bool headOnly, bool close) {
  HttpResponse r;
  uint64_t length = patternLen ? patternLen : text.size();
  r.head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r.head += "Server: kestrel-gateway-sim\r\n";
  r.head += "Content-Type: " + std::string(type) + "\r\n";
  r.head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) r.head += "Connection: close\r\n";
  r.head += "\r\n";
  // The length above is computed regardless of headOnly, so a HEAD reply announces the size that
  // GET would send while both bodies stay empty.
  if (!headOnly) {
    r.textBody = patternLen ? std::string() : std::move(text);
    r.patternBody = patternLen;
  }
  r.close = close;
  return r;
}

// Errors built here close the connection, unlike the 404 and bad byte count replies, which go
// through Plan directly and follow the client's keep-alive choice.
HttpResponse ErrorResponse(int status, std::string_view reason) {
  return Plan(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", 0,
              false, true);
}

}  // namespace

HttpParse ParseHttpRequest(std::string_view buffered, uint64_t largeSize) {
  HttpParse parse;
  size_t end = buffered.find("\r\n\r\n");
  // The limit includes the blank line: a head of exactly kHttpMaxHead bytes passes. A longer
  // complete head also fails the size test below, so it gets 431 rather than waiting for more
  // data.
  if (end == std::string_view::npos || end + 4 > kHttpMaxHead) {
    if (buffered.size() < kHttpMaxHead) return parse;
    parse.state = HttpParse::kDone;
    // No usable end of the head is known here, so the whole buffer is consumed.
    parse.consumed = buffered.size();
    parse.response = ErrorResponse(431, "Request Header Fields Too Large");
    return parse;
  }
  parse.state = HttpParse::kDone;
  // Set before any validation, so every later return, errors included, reports the head as
  // consumed.
  parse.consumed = end + 4;
  // Keeping the last line's CRLF means each find below succeeds. For "GET / HTTP/1.1\r\n\r\n", end
  // is 14, head is 16 bytes, and nothing remains after the request line.
  std::string_view head = buffered.substr(0, end + 2);  // every line ends in CRLF

  // Request line: method SP target SP version.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required; a missing first space carries through as npos in sp2.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    parse.response = ErrorResponse(400, "Bad Request");
    return parse;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  bool keep_alive;
  if (version == "HTTP/1.1") {
    keep_alive = true;
  } else if (version == "HTTP/1.0") {
    // HTTP/1.0 closes by default, but a Connection field may still turn keep-alive on below.
    keep_alive = false;
  } else if (version.starts_with("HTTP/")) {
    parse.response = ErrorResponse(505, "HTTP Version Not Supported");
    return parse;
  } else {
    parse.response = ErrorResponse(400, "Bad Request");
    return parse;
  }

  // Header fields: only those that change framing or the connection matter.
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      parse.response = ErrorResponse(400, "Bad Request");
      return parse;
    }
    std::string_view name = field.substr(0, colon);
    std::string_view value = Trim(field.substr(colon + 1));
    if (EqualFold(name, "Connection")) {
      if (HasToken(value, "close")) keep_alive = false;
      if (HasToken(value, "keep-alive")) keep_alive = true;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      parse.response = ErrorResponse(501, "Not Implemented");
      return parse;
    } else if (EqualFold(name, "Content-Length")) {
      // This server takes no request bodies; a body would be read as the
      // next request, so refuse it and close.
      if (value != "0") {
        parse.response = ErrorResponse(413, "Content Too Large");
        return parse;
      }
    }
  }

  bool headOnly = method == "HEAD";
  if (method != "GET" && !headOnly) {
    parse.response = ErrorResponse(405, "Method Not Allowed");
    // The head ends with the blank line's CRLF, so inserting two bytes before its end puts Allow
    // after the last field.
    parse.response.head.insert(parse.response.head.size() - 2, "Allow: GET, HEAD\r\n");
    return parse;
  }
  bool close = !keep_alive;
  if (target == "/") {
    parse.response = Plan(200, "OK", "text/html; charset=utf-8", std::string(kHttpIndexPage), 0,
                          headOnly, close);
  } else if (target == "/large") {
    parse.response =
        Plan(200, "OK", "application/octet-stream", "", largeSize, headOnly, close);
  } else if (target.starts_with("/bytes/")) {
    // Seven is the length of "/bytes/"; an empty remainder parses as nothing and gets 400.
    std::optional<uint64_t> n = ParseDecimal(target.substr(7));
    if (!n || *n > kHttpMaxBytes) {
      parse.response = Plan(400, "Bad Request", "text/plain; charset=utf-8",
                            "bad byte count\n", 0, headOnly, close);
    } else {
      parse.response = Plan(200, "OK", "application/octet-stream", "", *n, headOnly, close);
    }
  } else {
    // Targets are matched whole, query string included, so "/?a" lands here.
    parse.response = Plan(404, "Not Found", "text/plain; charset=utf-8", "not found\n", 0,
                          headOnly, close);
  }
  return parse;
}

}  // namespace kestrel::sim
