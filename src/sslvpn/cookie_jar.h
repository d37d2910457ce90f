// An in-memory cookie store after RFC 6265: Set-Cookie parsing and domain,
// path, secure and expiry matching, without a public-suffix list.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sslvpn {

/// One cookie as a Set-Cookie field describes it.
struct SetCookie {
  std::string name;
  std::string value;  ///< surrounding double quotes removed
  std::optional<std::string> domain;  ///< Domain attribute, lower case, no leading dot
  std::optional<std::string> path;    ///< Path attribute when it starts with "/"
  /// From Max-Age (which wins) or Expires; nullopt for a session cookie.
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false;
  bool httpOnly = false;
};

/// Parses one Set-Cookie field value; nullopt when the name-value pair is
/// unusable (no "=", a name that is not a token, a value with characters a
/// cookie value may not hold). Unknown or malformed attributes are ignored.
std::optional<SetCookie> ParseSetCookie(std::string_view field,
                                        std::chrono::system_clock::time_point now);

/// Parses a cookie date (RFC 6265 section 5.1.1).
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(std::string_view text);

/// Where a request goes, as far as cookies care.
struct CookieUrl {
  std::string host;  ///< host name or IP literal, without port or brackets
  std::string path;  ///< the path of the request target, "/" when empty
  bool secure = true;
};

class CookieJar {
 public:
  struct Stored {
    std::string name, value, domain, path;
    std::optional<std::chrono::system_clock::time_point> expires;
    bool secure = false, httpOnly = false, hostOnly = true;
    uint64_t creation = 0;  ///< order of first storage, for sorting
  };

  /// Records the cookies of one response to a request for `url`.
  void SetCookies(const CookieUrl& url, const std::vector<std::string>& setCookieFields,
                  std::chrono::system_clock::time_point now);
  /// The cookies to send with a request for `url`: longer paths first, then
  /// older cookies first. Expired cookies are dropped.
  std::vector<Stored> Cookies(const CookieUrl& url, std::chrono::system_clock::time_point now);
  /// The Cookie field value for `url` ("a=1; b=2"), empty when none match.
  std::string CookieHeader(const CookieUrl& url, std::chrono::system_clock::time_point now);

 private:
  std::vector<Stored> cookies_;
  uint64_t next_ = 0;
};

}  // namespace kestrel::sslvpn
