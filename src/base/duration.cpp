// Implements duration parsing with the units ns, us, µs, μs, ms, s, m and h.
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/format.h"

namespace kestrel {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Longer names first so "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(INT64_MAX) + 1;  // |INT64_MIN|

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const Error invalid("time: invalid duration " + Quote(text));
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid;

  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool hadWhole = i > 0;
    s.remove_prefix(i);
    // Fraction part: keep enough digits for nanosecond precision.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      hadFrac = i > 0;
      s.remove_prefix(i);
    }
    if (!hadWhole && !hadFrac) return invalid;
    // Unit.
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name) {
        // "m" must not swallow the start of "ms".
        if (u.name == "m" && s.size() > 1 && s[1] == 's') continue;
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      if (s.empty()) return Error("time: missing unit in duration " + Quote(text));
      return Error("time: unknown unit in duration " + Quote(text));
    }
    s.remove_prefix(unit->name.size());
    if (overflow || whole > kMaxMagnitude / unit->nanos) return invalid;
    uint64_t v = whole * unit->nanos;
    // The fraction contributes frac/scale of a unit, rounded down.
    long double f = static_cast<long double>(frac) * unit->nanos / static_cast<long double>(scale);
    v += static_cast<uint64_t>(f);
    if (v > kMaxMagnitude || total > kMaxMagnitude - v) return invalid;
    total += v;
  }
  if (!neg && total > static_cast<uint64_t>(INT64_MAX)) return invalid;
  int64_t signedTotal =
      neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signedTotal);
}

}  // namespace kestrel
