// Bytes written as hexadecimal text, for tests that spell out wire data.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::testing {

/// "05 01 00" -> the three bytes 0x05 0x01 0x00. Blanks are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace kestrel::testing
