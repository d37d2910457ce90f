// A stand-in GBK encoder for the Windows build until the table-based encoder
// lands: ASCII and U+20AC as GBK has them, every other character an error.
#include "sslvpn/gbk.h"

namespace kestrel::sslvpn {

Result<std::string> EncodeGBK(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (utf8.substr(i, 3) == "\xE2\x82\xAC") {
      out += '\x80';
      i += 2;
    } else {
      return Error("character not representable in GBK");
    }
  }
  return out;
}

}  // namespace kestrel::sslvpn
