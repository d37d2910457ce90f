// Implements the RFC 6265 cookie store: Set-Cookie parsing (section 5.2),
// cookie dates (5.1.1), domain and path matching (5.1.3, 5.1.4), storage
// (5.3) and retrieval (5.4), without a public-suffix list.
#include "sslvpn/cookie_jar.h"

#include <algorithm>
#include <cctype>

#include "base/ip.h"
#include "base/text.h"

namespace kestrel::sslvpn {
namespace {

using Clock = std::chrono::system_clock;

// Turns Set-Cookie fields into stored cookies and selects the ones to send with a request.
// SetCookies parses each field, checks its domain against the host, takes a missing domain or path
// from the URL, and then adds, replaces or erases an entry in cookies_. CookieHeader joins what
// Cookies returns after purging, filtering and sorting. Hosts and domains are lowercased before
// they are compared, since the matching itself is case-sensitive. The current time comes from the
// caller, so one call judges all its cookies at the same instant.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Space and comma pass, but a quote does not, so a pair of quotes around the value has to be
// stripped before this test.
bool IsValueChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: April gives (153 + 2) / 5 = 31 and May (306 + 2) / 5 = 61, before the day
  // is added. The -3 wraps in unsigned arithmetic and still yields the right month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the era is 4 and doe 135080, so 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The colon (0x3A) is left out so that 08:49:37 stays one token; the hyphen is in, so 06-Nov-94
// splits into three.
bool IsDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Reads 1..max digits at the start of `s` followed by a non-digit or the end.
bool LeadingNumber(std::string_view s, size_t minDigits, size_t maxDigits, int& value,
                   size_t& used) {
  // Counts the whole run of digits before checking the limits: with a maximum of 2, "1994" fails
  // instead of yielding 19, which keeps a year from being taken for a day.
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n < minDigits || n > maxDigits) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (s[i] - '0');
  used = n;
  return true;
}

// A failed attempt may already have written h or m ("06" sets h to 6 before the missing colon
// shows), so the results count only after true.
bool ParseTime(std::string_view tok, int& h, int& m, int& s) {
  size_t used = 0;
  if (!LeadingNumber(tok, 1, 2, h, used) || used >= tok.size() || tok[used] != ':') return false;
  tok.remove_prefix(used + 1);
  if (!LeadingNumber(tok, 1, 2, m, used) || used >= tok.size() || tok[used] != ':') return false;
  tok.remove_prefix(used + 1);
  return LeadingNumber(tok, 1, 2, s, used);
}

bool DomainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  if (ParseIP(host).ok()) return false;
  // The dot before the suffix keeps badexample.com out of example.com.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Drops the last segment: "/a/b" gives "/a", while "/a" gives "/".
std::string DefaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool PathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // Here the request path is the longer one, so the index is in range; "/a" covers "/a/b" but not
  // "/ab". cookiePath must not be empty, which holds because stored paths start with a slash.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

std::optional<Clock::time_point> ParseCookieDate(std::string_view text) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !IsDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view tok = text.substr(start, i - start);
    if (tok.empty()) continue;
    size_t used = 0;
    int v = 0;
    // Each token fills the first field still missing that it fits, so the order of these tests
    // matters: in 06-Nov-94 the 06 becomes the day, and 94 can then only be the year. Tokens that
    // fit nothing, such as "Sun" or "GMT", are skipped.
    if (!haveTime && ParseTime(tok, hour, minute, second)) {
      haveTime = true;
    } else if (!haveDay && LeadingNumber(tok, 1, 2, v, used)) {
      haveDay = true;
      day = v;
    } else if (!haveMonth && tok.size() >= 3 &&
               std::find(std::begin(kMonths), std::end(kMonths), Lower(tok.substr(0, 3))) !=
                   std::end(kMonths)) {
      haveMonth = true;
      month = static_cast<int>(std::find(std::begin(kMonths), std::end(kMonths),
                                         Lower(tok.substr(0, 3))) -
                               std::begin(kMonths)) + 1;
    } else if (!haveYear && LeadingNumber(tok, 2, 4, v, used)) {
      haveYear = true;
      year = v;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  // 94 becomes 1994 and 24 becomes 2024; three-digit years stay as they are and fail the 1601
  // check below.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 days in February, so common years are excluded separately.
  if (day < 1 || day > kDaysIn[month - 1] || (month == 2 && day == 29 && !leap) || year < 1601 ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                     86400 +
                 hour * 3600 + minute * 60 + second;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262): clamp.
  constexpr int64_t kLimit = 9'000'000'000;
  // 1601 lies about 11.6 billion seconds before 1970, beyond what the clock can hold.
  if (secs <= -kLimit) return Clock::time_point::min();
  if (secs >= kLimit) return Clock::time_point::max();
  return Clock::time_point(std::chrono::seconds(secs));
}

std::optional<SetCookie> ParseSetCookie(std::string_view field, Clock::time_point now) {
  size_t semi = field.find(';');
  std::string_view pair = field.substr(0, semi);
  std::string_view attrs = semi == std::string_view::npos ? "" : field.substr(semi + 1);
  size_t eq = pair.find('=');
  // A field without '=' is dropped whole. The first '=' splits, so "a=b=c" has the value "b=c".
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = Trim(pair.substr(0, eq));
  std::string_view value = Trim(pair.substr(eq + 1));
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  // The length check keeps a lone quote from counting as both ends; it then fails the character
  // test.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return IsValueChar(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  SetCookie cookie;
  cookie.name = std::string(name);
  cookie.value = std::string(value);
  std::optional<Clock::time_point> expires, maxAge;
  while (!attrs.empty()) {
    size_t next = attrs.find(';');
    std::string_view attr = Trim(attrs.substr(0, next));
    // Advanced before the attribute is examined, so every `continue` below still makes progress.
    attrs = next == std::string_view::npos ? "" : attrs.substr(next + 1);
    size_t aeq = attr.find('=');
    std::string key = Lower(Trim(attr.substr(0, aeq)));
    std::string_view val = aeq == std::string_view::npos ? "" : Trim(attr.substr(aeq + 1));
    if (key == "expires") {
      // An unreadable date leaves an earlier Expires in force.
      if (auto t = ParseCookieDate(val)) expires = t;
    } else if (key == "max-age") {
      bool negative = !val.empty() && val.front() == '-';
      std::string_view digits = negative ? val.substr(1) : val;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) continue;
      // Capping at each digit, not after the loop, keeps a long number from overflowing.
      int64_t secs = 0;
      for (char c : digits) {
        // Capped at a century, well inside the clock's range.
        secs = std::min<int64_t>(secs * 10 + (c - '0'), int64_t{100} * 365 * 86400);
      }
      // Zero or less means already expired, which makes SetCookies delete the stored cookie.
      maxAge = (negative || secs == 0) ? Clock::time_point::min()
                                       : now + std::chrono::seconds(secs);
    } else if (key == "domain") {
      if (val.empty()) continue;
      // ".example.com" and "example.com" mean the same. A lone "." leaves an empty domain, which
      // SetCookies treats as none.
      if (val.front() == '.') val.remove_prefix(1);
      cookie.domain = Lower(val);
    } else if (key == "path") {
      if (val.empty() || val.front() != '/') {
        // Also discards an earlier valid Path, so the default path applies.
        cookie.path.reset();
      } else {
        cookie.path = std::string(val);
      }
    } else if (key == "secure") {
      cookie.secure = true;
    } else if (key == "httponly") {
      cookie.httpOnly = true;
    }
  }
  // Max-Age wins over Expires in whichever order they came. With neither, the cookie has no expiry
  // and is not purged by time.
  cookie.expires = maxAge ? maxAge : expires;
  return cookie;
}

void CookieJar::SetCookies(const CookieUrl& url, const std::vector<std::string>& fields,
                           Clock::time_point now) {
  const std::string host = Lower(url.host);
  for (const std::string& field : fields) {
    std::optional<SetCookie> c = ParseSetCookie(field, now);
    if (!c) continue;
    Stored s;
    s.name = c->name;
    s.value = c->value;
    if (c->domain && !c->domain->empty()) {
      // Without a public-suffix list any domain that the host matches is
      // accepted; a host never sets cookies for a domain it is not in.
      if (!DomainMatch(host, *c->domain)) continue;
      s.domain = *c->domain;
      s.hostOnly = false;
    } else {
      s.domain = host;
      s.hostOnly = true;
    }
    s.path = c->path ? *c->path : DefaultPath(url.path);
    s.expires = c->expires;
    s.secure = c->secure;
    s.httpOnly = c->httpOnly;

    // Name, domain and path identify a cookie. hostOnly is not compared, so a cookie naming the
    // host as its Domain replaces the host-only one.
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Stored& o) {
      return o.name == s.name && o.domain == s.domain && o.path == s.path;
    });
    // Comes before storing, so an expired field serves only to delete its match.
    if (s.expires && *s.expires <= now) {
      if (same != cookies_.end()) cookies_.erase(same);
      continue;
    }
    if (same != cookies_.end()) {
      // Must be read before the move below overwrites the old entry.
      s.creation = same->creation;  // a replaced cookie keeps its creation time
      *same = std::move(s);
    } else {
      s.creation = next_++;
      cookies_.push_back(std::move(s));
    }
  }
}

std::vector<CookieJar::Stored> CookieJar::Cookies(const CookieUrl& url, Clock::time_point now) {
  std::erase_if(cookies_, [&](const Stored& s) { return s.expires && *s.expires <= now; });
  const std::string host = Lower(url.host);
  const std::string path = url.path.empty() ? "/" : url.path;
  std::vector<Stored> out;
  for (const Stored& s : cookies_) {
    // A host-only cookie needs the exact host; the others also go to subdomains.
    if (s.hostOnly ? host != s.domain : !DomainMatch(host, s.domain)) continue;
    if (!PathMatch(path, s.path)) continue;
    if (s.secure && !url.secure) continue;
    out.push_back(s);
  }
  // Longer paths come first, so a cookie for "/a/b" precedes one for "/a"; equal lengths go oldest
  // first.
  std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    return a.creation < b.creation;
  });
  return out;
}

// Returns an empty string when no cookie qualifies.
std::string CookieJar::CookieHeader(const CookieUrl& url, Clock::time_point now) {
  std::string header;
  for (const Stored& s : Cookies(url, now)) {
    if (!header.empty()) header += "; ";
    header += s.name + "=" + s.value;
  }
  return header;
}

}  // namespace kestrel::sslvpn
