#include "base/duration.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"15s", 15000000000},
      {"1m30s", 90000000000},
      {"1.5m", 90000000000},
      {"500ms", 500000000},
      {"-500ms", -500000000},
      {"+2h", 7200000000000},
      {"1us", 1000},
      {"1µs", 1000},
      {"1μs", 1000},
      {"7ns", 7},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
}

TEST(ParseDurationTest, Rejects) {
  for (const char* in : {"", "10", "s", "1x", "1.5", "-", ".s", "1s2", "9223372036854775808ns",
                         "3000000h", "1e3s", " 1s"}) {
    EXPECT_FALSE(ParseDuration(in).ok()) << in;
  }
}

}  // namespace
}  // namespace kestrel
