// Implements the GBK encoder on a table generated at build time from the
// WHATWG Encoding Standard's gb18030 index (see make_gbk_table.py), so that
// every platform encodes the same bytes without a system converter.
#include "sslvpn/gbk.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kestrel::sslvpn {
namespace {

struct GbkMapping {
  char16_t codePoint;
  uint16_t code;  // lead byte << 8 | trail byte
};

constexpr GbkMapping kGbkMappings[] = {
#include "sslvpn/gbk_mappings.inc"
};
// Lookups search the table by code point: sorted, each code point once.
static_assert(std::ranges::adjacent_find(kGbkMappings, std::ranges::greater_equal{},
                                         &GbkMapping::codePoint) == std::end(kGbkMappings));

std::optional<uint16_t> LookUpGbk(char32_t cp) {
  if (cp > 0xFFFF) return std::nullopt;
  auto it = std::ranges::lower_bound(kGbkMappings, static_cast<char16_t>(cp), {},
                                     &GbkMapping::codePoint);
  if (it == std::end(kGbkMappings) || it->codePoint != cp) return std::nullopt;
  return it->code;
}

// Length of the UTF-8 sequence at `s`, or 0 when it is not valid (overlong
// forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

Result<std::string> EncodeGBK(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t len = Utf8SequenceLength(utf8.substr(i), cp);
    if (len == 0) return Error("invalid UTF-8");
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp == 0x20AC) {
      out += '\x80';
    } else {
      std::optional<uint16_t> code = LookUpGbk(cp);
      if (!code) return Error("character not representable in GBK");
      out += static_cast<char>(*code >> 8);
      out += static_cast<char>(*code & 0xFF);
    }
    i += len;
  }
  return out;
}

}  // namespace kestrel::sslvpn
