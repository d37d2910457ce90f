// Implements the text forms used in messages: quoting, hex codes, durations.
#include "base/format.h"

#include <cstdio>

#include "base/utf8.h"

namespace kestrel {
namespace {

// Runes that are printed as escapes although they are valid: controls,
// C1 controls, separators and the byte-order mark.
bool IsUnprintable(char32_t r) {
  // Besides the groups named above, this catches the soft hyphen (U+00AD), the interlinear
  // annotation marks (U+FFF9 to U+FFFB) and two noncharacters. Quote's switch handles controls
  // with a short escape, such as \n, before asking here.
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 ||
         r == 0x2029 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeUtf8(text.substr(i), r);
    // A length of 0 marks a byte that does not decode. Escaping just that byte and moving on by
    // one lets decoding pick up again at the next: the bytes 61 FF 62 come out as a\xffb. The cast
    // to uint8_t stops a negative char from being sign-extended and printed as ffffffff.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (!IsUnprintable(r)) {
          // Copies the original bytes, so printable text needs no re-encoding.
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Hex04(uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", value);
  return buf;
}

namespace {

// Appends v / 10^prec with trailing zeros of the fraction removed.
std::string FormatFraction(uint64_t v, int prec) {
  // With v = 1500 and prec = 3, pow is 1000, the whole part is 1 and the remainder 500, which
  // trims to "1.5". A zero remainder gives no decimal point at all.
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 1050000 with prec 6 leaves 50000, padded to
    // "050000" and trimmed to "05", giving 1.05 rather than 1.5.
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += '.';
    s += digits;
  }
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work in unsigned so the most negative value does not overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFraction(u, 3) + "µs";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    // Splits off whole minutes but leaves the nanoseconds with the seconds, so the fraction
    // appears only there. The text then grows from right to left: 90 s gives "30s", then "1m30s".
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t minsTotal = u / 60000000000ULL;
    out = FormatFraction(secsNs, 9) + "s";
    if (minsTotal > 0) {
      uint64_t hours = minsTotal / 60;
      out = std::to_string(minsTotal % 60) + "m" + out;
      // Minutes are already in place, even when zero, so two hours read 2h0m0s. Hours are the
      // largest unit and grow without limit.
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kestrel
