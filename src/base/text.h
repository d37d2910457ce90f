// Small text helpers for header fields, cookies and portal replies: the one
// copy of each in the program.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

/// `s` without leading and trailing blanks and tabs (the optional white
/// space around HTTP field values and cookie parts).
std::string_view Trim(std::string_view s);

/// `s` without leading and trailing white space, Unicode's included; invalid
/// UTF-8 is not white space and stops the trimming.
std::string_view TrimSpace(std::string_view s);

/// `s` with ASCII letters in lower case; every other byte unchanged.
std::string Lower(std::string_view s);

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kestrel
