// Implements the login form: six fields, GBK values, byte-wise form escaping.
#include "sslvpn/login_form.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/wipe.h"
#include "sslvpn/gbk.h"

namespace kestrel::sslvpn {

namespace {

void AppendFormEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

std::string EscapeFormBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  AppendFormEscaped(out, bytes);
  return out;
}

Result<std::string> loginForm(std::string_view username, std::string_view password,
                              std::string_view version, std::string_view systemVersion) {
  const std::array<std::pair<const char*, std::string_view>, 6> fields = {{
      {"svpnuserid", username},
      {"svpnpassword", password},
      {"winver", ""},
      {"antivirus", ""},
      {"snsa_ver", version},
      {"sys_ver", systemVersion},
  }};
  // The body holds the password: it is built in one buffer that never
  // grows (a grown string leaves its old buffer behind, unwiped), and the
  // GBK copies are wiped. GBK takes at most two bytes per UTF-8 byte and
  // escaping at most three per byte.
  size_t most = 0;
  for (const auto& [key, value] : fields) most += std::strlen(key) + 2 + 6 * value.size();
  std::string body;
  body.reserve(most);
  for (const auto& [key, value] : fields) {
    Result<std::string> gbk = EncodeGBK(value);
    if (!gbk) {
      WipeString(body);
      return Error::Wrap(std::string("encode ") + key + " as GBK", gbk.error());
    }
    body += key;
    body += '=';
    AppendFormEscaped(body, *gbk);
    body += '&';
    WipeString(*gbk);
  }
  return body;
}

}  // namespace kestrel::sslvpn
