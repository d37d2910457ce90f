// The GBK (code page 936) encoder of the WHATWG Encoding Standard.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrel::sslvpn {

/// Converts UTF-8 text to GBK: ASCII unchanged, U+20AC as the single byte
/// 0x80, every other character as its two-byte code. Invalid UTF-8 and
/// characters without a GBK code are errors; error texts never quote the
/// input, which may be a password.
Result<std::string> EncodeGBK(std::string_view utf8);

}  // namespace kestrel::sslvpn
