// Tests of the GBK encoder: the table's ends and gaps, the euro sign's single
// byte, a code point listed twice, and characters without a GBK code.
#include "sslvpn/gbk.h"

#include <gtest/gtest.h>

namespace kestrel::sslvpn {
namespace {

TEST(GbkTest, EncodesCharacters) {
  struct Case {
    const char* utf8;
    std::string gbk;
  };
  const Case cases[] = {
      {"", ""},
      {"user-01", "user-01"},
      {"a\xE5\xBC\xA0" "b\xE4\xB8\x89", "a\xD5\xC5" "b\xC8\xFD"},  // a张b三
      {"\xE2\x82\xAC", "\x80"},                                    // € is one byte
      {"\xC2\xA4", "\xA1\xE8"},      // U+00A4, the table's first code point
      {"\xEF\xBF\xA5", "\xA3\xA4"},  // U+FFE5, its last
      {"\xE4\xB8\x82", "\x81\x40"},  // U+4E02, the first two-byte code
      {"\xE4\xBA\x90", "\x81\x80"},  // U+4E90, the first trail byte after 0x7F
      {"\xEE\x80\x80", "\xAA\xA1"},  // U+E000, the user-defined area
      {"\xEE\x93\x85", "\xFE\xFE"},  // U+E4C5, the last two-byte code
      {"\xE3\x80\x80", "\xA1\xA1"},  // U+3000, also at 0xA3A0: the first code wins
  };
  for (const Case& c : cases) {
    Result<std::string> gbk = EncodeGBK(c.utf8);
    ASSERT_TRUE(gbk.ok()) << c.utf8 << ": " << gbk.error().message();
    EXPECT_EQ(*gbk, c.gbk) << c.utf8;
  }
}

TEST(GbkTest, RefusesCharactersWithoutCode) {
  const char* const cases[] = {
      "\xC2\x80",          // U+0080, a control character
      "\xC2\xA5",          // ¥: four bytes in GB18030
      "\xEE\x97\xA5",      // U+E5E5: 0xA3A0 decodes to U+3000
      "\xEF\xB8\x90",      // U+FE10: the index keeps the private-use mapping
      "\xEF\xBF\xBF",      // U+FFFF, past the table's end
      "\xF0\x9F\x98\x80",  // an emoji, beyond the BMP
      "ok\xE5\xBC\xA0\xC2\xA5",
  };
  for (const char* utf8 : cases) {
    Result<std::string> gbk = EncodeGBK(utf8);
    ASSERT_FALSE(gbk.ok()) << utf8;
    EXPECT_EQ(gbk.error().message(), "character not representable in GBK");
  }
}

}  // namespace
}  // namespace kestrel::sslvpn
