// Implements the GBK encoder on a table generated at build time from the
// WHATWG Encoding Standard's gb18030 index (see make_gbk_table.py), so that
// every platform encodes the same bytes without a system converter.
#include "sslvpn/gbk.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace kestrel::sslvpn {
namespace {

struct GbkMapping {
  char16_t codePoint;
  uint16_t code;  // lead byte << 8 | trail byte
};

constexpr GbkMapping kGbkMappings[] = {
#include "sslvpn/gbk_mappings.inc"
};
// Lookups search the table by code point: sorted, each code point once. A
// plain loop stays within Clang's constant-evaluation step limit.
constexpr bool StrictlyAscending() {
  for (size_t i = 1; i < std::size(kGbkMappings); ++i) {
    if (kGbkMappings[i - 1].codePoint >= kGbkMappings[i].codePoint) return false;
  }
  return true;
}
static_assert(StrictlyAscending());

std::optional<uint16_t> LookUpGbk(char32_t cp) {
  if (cp > 0xFFFF) return std::nullopt;
  auto it = std::ranges::lower_bound(kGbkMappings, static_cast<char16_t>(cp), {},
                                     &GbkMapping::codePoint);
  if (it == std::end(kGbkMappings) || it->codePoint != cp) return std::nullopt;
  return it->code;
}

}  // namespace

Result<std::string> EncodeGBK(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t len = DecodeUtf8(utf8.substr(i), cp);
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
