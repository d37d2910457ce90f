// The portal's login form, GBK-encoded and URL-escaped.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrel::sslvpn {

/// The form body "svpnuserid=..&svpnpassword=..&winver=&antivirus=&
/// snsa_ver=..&sys_ver=..&": each value converted to GBK and escaped byte by
/// byte (A-Z a-z 0-9 - . _ ~ kept, space as +, the rest as %XX). A value
/// that GBK cannot represent fails with "encode <key> as GBK: <cause>".
Result<std::string> loginForm(std::string_view username, std::string_view password,
                              std::string_view version, std::string_view systemVersion);

/// Escapes bytes as the form does.
std::string EscapeFormBytes(std::string_view bytes);

}  // namespace kestrel::sslvpn
