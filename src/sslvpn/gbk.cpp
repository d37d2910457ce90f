// Implements the GBK encoder on iconv's GB18030 converter: GBK is the
// two-byte part of GB18030, so a character that needs four bytes there has
// no GBK code.
#include "sslvpn/gbk.h"

#include <iconv.h>

#include <optional>

namespace kestrel::sslvpn {
namespace {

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

class Converter {
 public:
  Converter() : cd_(iconv_open("GB18030", "UTF-8")) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts one character; returns the number of output bytes (0 on failure).
  size_t Convert(std::string_view ch, char out[8]) {
    char* in = const_cast<char*>(ch.data());
    size_t inLeft = ch.size();
    char* o = out;
    size_t outLeft = 8;
    if (iconv(cd_, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
      return 0;
    }
    return 8 - outLeft;
  }

 private:
  iconv_t cd_;
};

}  // namespace

Result<std::string> EncodeGBK(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // Opened at the first character beyond ASCII: an ASCII text (the usual
  // case) never loads the converter's module into the process.
  std::optional<Converter> conv;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t len = Utf8SequenceLength(utf8.substr(i), cp);
    if (len == 0) return Error("invalid UTF-8");
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp == 0x20AC) {
      out += '\x80';
    } else {
      if (!conv) conv.emplace();
      if (!conv->ok()) return Error("GBK converter unavailable");
      char buf[8];
      size_t n = conv->Convert(utf8.substr(i, len), buf);
      if (n != 2) return Error("character not representable in GBK");
      out.append(buf, 2);
    }
    i += len;
  }
  return out;
}

}  // namespace kestrel::sslvpn
