// Tests of the cookie store: Set-Cookie parsing, cookie dates, and the
// domain, path, secure and expiry rules of retrieval.
#include <gtest/gtest.h>

#include "sslvpn/cookie_jar.h"

namespace kestrel::sslvpn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Spaces around name and value and the quotes around a value are stripped. An empty value is
// allowed, an empty name is not, and a space in the name or a stray quote or backslash in the
// value rejects the whole field.
TEST(CookieJarTest, ParsesSetCookie) {
  // The same instant goes to the parser and into the expectations, so the Max-Age result can be
  // compared exactly.
  const Clock::time_point now = Clock::now();
  struct Case {
    std::string field;
    std::optional<std::string> name, value;  // nullopt: unusable field
  };
  const Case cases[] = {
      {"a=b", "a", "b"},
      {" sid = \"0123\" ; Path=/x", "sid", "0123"},
      {"empty=", "empty", ""},
      {"novalue", std::nullopt, std::nullopt},
      {"=v", std::nullopt, std::nullopt},
      {"bad name=v", std::nullopt, std::nullopt},
      {"a=b\"c", std::nullopt, std::nullopt},
      {"a=b\\c", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SetCookie> got = ParseSetCookie(c.field, now);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.field;
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name) << c.field;
    EXPECT_EQ(got->value, *c.value) << c.field;
  }

  // The domain loses its leading dot and is lower-cased. The Expires date lies in the past, so
  // letting it win over Max-Age would expire the cookie at once.
  auto attrs = ParseSetCookie(
      "a=b; Domain=.Example.COM; Path=/p; Secure; HttpOnly; "
      "Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60",
      now);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->domain, "example.com");
  EXPECT_EQ(attrs->path, "/p");
  EXPECT_TRUE(attrs->secure && attrs->httpOnly);
  EXPECT_EQ(attrs->expires, now + 60s);  // Max-Age wins over Expires
  // A malformed attribute is dropped without losing the cookie: a path that doesn't start with a
  // slash leaves path unset, and "1x" below leaves expires unset.
  EXPECT_EQ(ParseSetCookie("a=b; Path=relative", now)->path, std::nullopt);
  EXPECT_LE(*ParseSetCookie("a=b; Max-Age=0", now)->expires, now);
  EXPECT_EQ(ParseSetCookie("a=b; Max-Age=1x", now)->expires, std::nullopt);
}

// Three date layouts are accepted, and the two-digit year 94 means 1994, so both 1994 rows give
// the same second. The refused rows include 29 February in a non-leap year, hour 24 and the year
// 1600.
TEST(CookieJarTest, ParsesCookieDates) {
  struct Case {
    std::string text;
    // An optional is needed because 0 is a valid result, the epoch itself.
    std::optional<int64_t> unix;
  };
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sat, 29 Feb 2020 10:00:00 GMT", 1582970400},
      {"Fri, 29 Feb 2019 10:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
      {"not a date", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = ParseCookieDate(c.text);
    ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
                *c.unix)
          << c.text;
    }
  }
  // Far-future dates stay representable instead of overflowing the clock.
  auto farFuture = ParseCookieDate("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(farFuture);
  // A 64-bit nanosecond clock ends in the year 2262, so the exact date can't be demanded. A result
  // more than 100 years ahead shows that it didn't wrap into the past.
  EXPECT_GT(*farFuture, Clock::now() + 24h * 365 * 100);
}

TEST(CookieJarTest, MatchesDomainPathSecureAndExpiry) {
  const Clock::time_point now = Clock::now();
  CookieJar jar;
  // The default path is what precedes the last slash, /internal-server/pages.
  // /internal-server/pagesX begins with the same text but not at a segment boundary, so "host"
  // isn't sent there.
  const CookieUrl login{"gw.example.com", "/internal-server/pages/login.cgi;login_session=", true};
  // "evil" names a domain the host doesn't belong to and "gone" has already expired, so neither
  // may show up in a header.
  jar.SetCookies(login,
                 {"host=1", "root=2; Path=/", "dom=3; Domain=example.com; Path=/",
                  "sec=4; Path=/; Secure", "evil=5; Domain=other.com; Path=/",
                  "gone=6; Path=/; Max-Age=-1", "brief=7; Path=/; Max-Age=10"},
                 now);
  struct Case {
    CookieUrl url;
    std::string header;
  };
  const Case cases[] = {
      // Longer paths first; the host-only cookie got the default path.
      {login, "host=1; root=2; dom=3; sec=4; brief=7"},
      {{"gw.example.com", "/", true}, "root=2; dom=3; sec=4; brief=7"},
      {{"GW.Example.com", "/internal-server/pagesX", true}, "root=2; dom=3; sec=4; brief=7"},
      {{"gw.example.com", "/", false}, "root=2; dom=3; brief=7"},  // secure needs https
      {{"sub.gw.example.com", "/", true}, "dom=3"},  // host-only cookies stay on their host
      {{"example.com", "/", true}, "dom=3"},
      {{"notexample.com", "/", true}, ""},
  };
  for (const Case& c : cases) {
    // Cookies with equally long paths keep the order in which they were set. notexample.com gets
    // nothing, since a domain suffix has to begin after a dot.
    EXPECT_EQ(jar.CookieHeader(c.url, now), c.header) << c.url.host << c.url.path;
  }
  // One second past the ten that "brief" was given. Cookies without an expiry stay.
  EXPECT_EQ(jar.CookieHeader({"gw.example.com", "/", true}, now + 11s), "root=2; dom=3; sec=4");

  // A replacement keeps its place; Max-Age=0 removes.
  jar.SetCookies(login, {"root=8; Path=/", "dom=; Domain=example.com; Path=/; Max-Age=0"}, now);
  // The removal works because it repeats the name, domain and path "dom" was stored under.
  EXPECT_EQ(jar.CookieHeader({"gw.example.com", "/", true}, now), "root=8; sec=4");

  // An IP host matches only itself.
  CookieJar ipJar;
  ipJar.SetCookies({"127.0.0.1", "/", true}, {"a=1; Domain=0.0.1", "b=2; Domain=127.0.0.1"}, now);
  EXPECT_EQ(ipJar.CookieHeader({"127.0.0.1", "/", true}, now), "b=2");
}

}  // namespace
}  // namespace kestrel::sslvpn
