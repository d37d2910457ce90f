#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

// Only ASCII letters fold: bytes of other characters compare as they are, so
// a UTF-8 name never matches an ASCII one by accident.
TEST(TextTest, CaseFolding) {
  EXPECT_EQ(Lower("Content-Length: ÄB 1\t"), "content-length: Äb 1\t");
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},           {"Gzip", "gZIP", true},     {"gzip", "gzip ", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä
      {"@", "`", false},        {"[", "{", false},          {"Z", "z", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextTest, Trimming) {
  struct Case {
    std::string in, trim, trimSpace;
  } cases[] = {
      {"", "", ""},
      {" \t a b \t ", "a b", "a b"},
      {"\r\n x \n", "\r\n x \n", "x"},
      // U+00A0 and U+3000 around the text: white space for TrimSpace only.
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "x"},
      // A cut sequence is not white space and stops the trimming.
      {"\xe3\x80 x \xe3\x80", "\xe3\x80 x \xe3\x80", "\xe3\x80 x \xe3\x80"},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in), c.trim) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.trimSpace) << c.in;
  }
}

}  // namespace
}  // namespace kestrel
