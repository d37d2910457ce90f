// Fuzz target: Set-Cookie parsing, cookie dates and the cookie store. The
// first input line is the request's "host path", every further line a
// Set-Cookie field value. The cookies the store hands back must be well
// formed and must match the request, and the Cookie field must stay one line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sslvpn/cookie_jar.h"

using namespace kestrel;
using Clock = std::chrono::system_clock;

namespace {

bool TokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool ValueChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void CheckCookies(sslvpn::CookieJar& jar, const sslvpn::CookieUrl& url, Clock::time_point now) {
  const std::vector<sslvpn::CookieJar::Stored> cookies = jar.Cookies(url, now);
  const std::string host = Lower(url.host);
  const std::string path = url.path.empty() ? "/" : url.path;
  for (size_t i = 0; i < cookies.size(); ++i) {
    const auto& c = cookies[i];
    KESTREL_FUZZ_CHECK(!c.name.empty() && std::all_of(c.name.begin(), c.name.end(), [](char ch) {
      return TokenChar(static_cast<unsigned char>(ch));
    }));
    KESTREL_FUZZ_CHECK(std::all_of(c.value.begin(), c.value.end(),
                                   [](char ch) { return ValueChar(static_cast<unsigned char>(ch)); }));
    KESTREL_FUZZ_CHECK(!c.expires || *c.expires > now);
    KESTREL_FUZZ_CHECK(!c.secure || url.secure);
    // The host is the cookie's domain or, for a domain cookie, inside it.
    KESTREL_FUZZ_CHECK(host == c.domain ||
                       (!c.hostOnly && host.size() > c.domain.size() && host.ends_with(c.domain) &&
                        host[host.size() - c.domain.size() - 1] == '.'));
    KESTREL_FUZZ_CHECK(path.starts_with(c.path));
    if (i > 0) KESTREL_FUZZ_CHECK(cookies[i - 1].path.size() >= c.path.size());
  }
  const std::string header = jar.CookieHeader(url, now);
  KESTREL_FUZZ_CHECK(std::none_of(header.begin(), header.end(), [](char ch) {
    return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText({data, size});
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  }
  if (lines.empty()) return 0;

  sslvpn::CookieUrl url;
  const size_t sp = lines[0].find(' ');
  url.host = lines[0].substr(0, sp);
  url.path = sp == std::string::npos ? "/" : lines[0].substr(sp + 1);
  url.secure = true;
  if (url.host.empty()) return 0;
  const std::vector<std::string> fields(lines.begin() + 1, lines.end());

  const Clock::time_point now = Clock::time_point(std::chrono::seconds(1700000000));
  for (const std::string& f : fields) {
    (void)sslvpn::ParseCookieDate(f);
    (void)sslvpn::ParseSetCookie(f, now);
  }

  sslvpn::CookieJar jar;
  jar.SetCookies(url, fields, now);
  const size_t stored = jar.Cookies({url.host, "/", true}, now).size();
  // The same response again replaces, never adds.
  jar.SetCookies(url, fields, now);
  KESTREL_FUZZ_CHECK(jar.Cookies({url.host, "/", true}, now).size() == stored);

  CheckCookies(jar, url, now);
  CheckCookies(jar, {url.host, "/", false}, now);
  CheckCookies(jar, {"sub." + url.host, url.path + "/x", true}, now);
  CheckCookies(jar, url, now + std::chrono::hours(24 * 365 * 50));
  return 0;
}
