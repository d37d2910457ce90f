// Implements the text helpers. Case is folded for ASCII letters only: the
// names compared here (header fields, cookie attributes, month names) are
// ASCII, and other bytes must not match by a locale's rules.
#include "base/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace kestrel {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  char32_t cp = 0;
  size_t start = 0;
  while (start < s.size()) {
    size_t len = DecodeUtf8(s.substr(start), cp);
    if (len == 0 || !IsSpace(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character (at most 4 bytes).
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    size_t len = DecodeUtf8(s.substr(begin, end - begin), cp);
    if (len != end - begin || !IsSpace(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

}  // namespace kestrel
