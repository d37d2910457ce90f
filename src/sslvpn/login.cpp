// Implements Client::Login: the bootstrap GET that collects the portal's
// cookies, the GBK form POST, and the choice of the session cookie.
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "base/wipe.h"
#include "sslvpn/client.h"
#include "sslvpn/cookie_jar.h"
#include "sslvpn/http_client.h"
#include "sslvpn/login_form.h"

namespace kestrel::sslvpn {
namespace {

constexpr const char* kCookieName = "sslvpn_logincookie";
constexpr size_t kCookieLength = 32;
constexpr const char* kLoginPath = "/internal-server/pages/login.cgi;login_session=";
constexpr size_t kQuotedBodyBytes = 160;

}  // namespace

awaitable<Result<std::string>> Client::Login(Context ctx, std::string username,
                                             std::string password) const {
  CookieJar jar;
  HttpClient::Options options;
  options.dial = [this] { return dialTLS(); };
  options.timeout = timeout();
  options.userAgent = HttpClient::kDefaultUserAgent;
  options.jar = &jar;
  // The client closes its kept-alive connection when it goes, on every return.
  HttpClient http(std::move(options));

  Result<HttpsUrl> bootstrapUrl = ParseHttpsUrl(baseURL() + "/");
  if (!bootstrapUrl) co_return Error::Wrap("build bootstrap request", bootstrapUrl.error());
  // Any status will do; the body is read (up to the limit) and dropped, and
  // a failure to read it does not matter: the cookies came with the head.
  const HttpRequest bootstrapRequest{"GET", std::move(bootstrapUrl).value(), {}, std::nullopt};
  Result<HttpResponse> bootstrap = co_await http.Do(ctx, bootstrapRequest);
  if (!bootstrap) co_return Error::Wrap("bootstrap portal", bootstrap.error());

  Result<std::string> form = loginForm(username, password, Version, SystemVersion);
  // The form is the only copy still needed.
  WipeString(password);
  if (!form) co_return form.error();
  Result<HttpsUrl> loginUrl = ParseHttpsUrl(baseURL() + kLoginPath);
  if (!loginUrl) co_return Error::Wrap("build login request", loginUrl.error());
  const CookieUrl cookieUrl{loginUrl->host, loginUrl->path, true};
  HttpRequest request{"POST",
                      std::move(loginUrl).value(),
                      {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"User-Agent", HttpClient::kDefaultUserAgent}},
                      std::move(form).value()};
  Result<HttpResponse> response = co_await http.Do(ctx, request);
  WipeString(*request.body);
  if (!response) co_return Error::Wrap("login", response.error());
  if (response->bodyError) co_return Error::Wrap("read login response", response->bodyError);

  // The login response's own cookies first, in the order they came; their
  // attributes play no part.
  const auto now = std::chrono::system_clock::now();
  for (const std::string& field : response->Values("Set-Cookie")) {
    std::optional<SetCookie> cookie = ParseSetCookie(field, now);
    if (cookie && cookie->name == kCookieName && cookie->value.size() == kCookieLength) {
      co_return cookie->value;
    }
  }
  // Then one that an earlier response left in the store.
  for (const CookieJar::Stored& cookie : jar.Cookies(cookieUrl, now)) {
    if (cookie.name == kCookieName && cookie.value.size() == kCookieLength) {
      co_return cookie.value;
    }
  }

  std::vector<std::string> location = response->Values("Location");
  std::string_view body = TrimSpace(response->body).substr(0, kQuotedBodyBytes);
  co_return Error(std::string("login did not return ") + kCookieName +
                  " (status=" + response->statusText +
                  " location=" + Quote(location.empty() ? "" : location.front()) +
                  " body=" + Quote(body) + ")");
}

}  // namespace kestrel::sslvpn
