// Text forms that the program's messages use: quoted text, hexadecimal type
// codes, durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

/// Double-quoted text with escapes, safe to show whatever the text holds:
/// \" and \\, \a \b \f \n \r \t \v, other control characters as \xNN or
/// \uNNNN, invalid UTF-8 bytes as \xNN; printable UTF-8 stays as it is.
std::string Quote(std::string_view text);

/// "0x" and four lower-case hexadecimal digits.
std::string Hex04(uint16_t value);

/// A duration in the largest units that fit, down to the nanosecond:
/// 0s, 1ns, 1.5µs, 500ms, 15s, 1m30s, 2h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kestrel
