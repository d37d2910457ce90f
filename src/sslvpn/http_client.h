// A small HTTP/1.1 client for the portal: connections from a caller's dialer,
// keep-alive, a cookie store, no redirects, gzip, one time limit per request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sslvpn/cookie_jar.h"
#include "sslvpn/gateway_conn.h"

namespace kestrel::sslvpn {

/// An absolute https URL split the way requests need it.
struct HttpsUrl {
  std::string text;       ///< the URL as given
  std::string authority;  ///< host[:port] as written: the Host field
  std::string host;       ///< host without port and brackets
  std::string target;     ///< path and query: the request target
  std::string path;       ///< path only
};

/// Parses "https://authority/target"; rejects control characters and
/// authorities with characters a URL host may not hold.
Result<HttpsUrl> ParseHttpsUrl(std::string_view url);

struct HttpRequest {
  std::string method;
  HttpsUrl url;
  /// Fields beyond the ones the client adds itself (Host, User-Agent,
  /// Content-Length, Cookie, Accept-Encoding); a field named here replaces
  /// the client's own.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  /// The status line after the protocol version, e.g. "200 OK".
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> fields;
  /// The body as read, decoded when it was gzip-encoded, at most the limit.
  std::string body;
  /// Set when reading the body failed; `body` then holds what came before.
  Error bodyError;

  /// Every value of a field, names compared case-insensitively.
  std::vector<std::string> Values(std::string_view name) const;
};

class HttpClient {
 public:
  using Dialer = std::function<awaitable<Result<std::unique_ptr<GatewayConn>>>()>;
  struct Options {
    Dialer dial;                        ///< supplies every connection
    std::chrono::nanoseconds timeout;   ///< per request: connect, head and body
    size_t bodyLimit = 1 << 20;         ///< decoded bytes read at most
    std::string userAgent;
    CookieJar* jar = nullptr;           ///< records and supplies cookies
  };

  explicit HttpClient(Options options);
  ~HttpClient();

  /// Sends one request and reads the response head and up to bodyLimit bytes
  /// of its body. Fails for the dial, the write, the head, the time limit
  /// and cancellation of `ctx`; a failure while reading the body is
  /// reported in HttpResponse::bodyError instead. Redirects are returned,
  /// never followed. Errors read "METHOD "url": cause".
  awaitable<Result<HttpResponse>> Do(const Context& ctx, const HttpRequest& request);

  /// Closes the kept-alive connection, if any.
  void CloseIdleConnections();

  /// The User-Agent every request carries unless the request names its own.
  static constexpr const char* kDefaultUserAgent = "http-client/1.1";

 private:
  struct Connection;
  awaitable<std::unique_ptr<Connection>> TakeIdle();
  /// The kept-alive connection, else a new one from the dialer, raced
  /// against cancellation of `ctx` and the deadline.
  awaitable<Result<std::unique_ptr<Connection>>> Connect(
      const Context& ctx, std::chrono::steady_clock::time_point deadline,
      const Error& timeoutError);
  /// The request's head and body as they go on the wire.
  std::string RequestText(const HttpRequest& request, const CookieUrl& cookieUrl,
                          bool ownGzip) const;
  Options options_;
  std::unique_ptr<Connection> idle_;
};

}  // namespace kestrel::sslvpn
