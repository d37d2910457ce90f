#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

TEST(DecodeUtf8Test, Table) {
  struct Case {
    const char* what;
    std::string in;
    size_t length;  // 0: invalid
    char32_t cp;
  } cases[] = {
      {"empty", "", 0, 0},
      {"ASCII, rest ignored", "ab", 1, 'a'},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xc3\xa9", 2, 0xE9},
      {"three bytes", "\xe2\x82\xac", 3, 0x20AC},
      {"four bytes", "\xf0\x9f\x98\x80", 4, 0x1F600},
      {"smallest of each length", "\xc2\x80", 2, 0x80},
      {"largest three-byte", "\xef\xbf\xbf", 3, 0xFFFF},
      {"largest value", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"overlong two-byte space", "\xc0\xa0", 0, 0},
      {"overlong two-byte", "\xc1\xbf", 0, 0},
      {"overlong three-byte", "\xe0\x9f\xbf", 0, 0},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0},
      {"first surrogate", "\xed\xa0\x80", 0, 0},
      {"last surrogate", "\xed\xbf\xbf", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0, 0},
      {"lone continuation byte", "\x80", 0, 0},
      {"0xFF", "\xff", 0, 0},
      {"cut sequence", "\xe2\x82", 0, 0},
      {"continuation missing", "\xe2\x28\xa1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char32_t cp = 0xFFFFFFFF;
    size_t length = DecodeUtf8(c.in, cp);
    EXPECT_EQ(length, c.length);
    if (length != 0) EXPECT_EQ(cp, c.cp);
  }
}

}  // namespace
}  // namespace kestrel
