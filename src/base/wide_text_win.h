// Conversions between UTF-8 and the UTF-16 of Windows' wide-character API.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

/// UTF-16 from UTF-8; invalid sequences become U+FFFD.
std::wstring WideFromUtf8(std::string_view utf8);

/// UTF-8 from UTF-16; unpaired surrogates become U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace kestrel
