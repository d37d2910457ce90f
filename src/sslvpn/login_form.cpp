// Implements the login form: six fields, GBK values, byte-wise form escaping.
#include "sslvpn/login_form.h"

#include <array>
#include <utility>

#include "sslvpn/gbk.h"

namespace kestrel::sslvpn {

std::string EscapeFormBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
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
  std::string body;
  for (const auto& [key, value] : fields) {
    Result<std::string> gbk = EncodeGBK(value);
    if (!gbk) return Error::Wrap(std::string("encode ") + key + " as GBK", gbk.error());
    body += key;
    body += '=';
    body += EscapeFormBytes(*gbk);
    body += '&';
  }
  return body;
}

}  // namespace kestrel::sslvpn
