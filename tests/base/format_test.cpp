#include "base/format.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"张三 €", "\"张三 €\""},
      {"\xe4\xb8", R"("\xe4\xb8")"},          // a cut multi-byte character
      {"ok\xff", R"("ok\xff")"},              // invalid byte
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Hex04Test, Table) {
  EXPECT_EQ(Hex04(0), "0x0000");
  EXPECT_EQ(Hex04(0x0101), "0x0101");
  EXPECT_EQ(Hex04(0xabcd), "0xabcd");
}

TEST(FormatDurationTest, Table) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5µs"},
      {500000000, "500ms"},
      {15000000000, "15s"},
      {90000000000, "1m30s"},
      {7200000000000, "2h0m0s"},
      {-1500000000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace kestrel
