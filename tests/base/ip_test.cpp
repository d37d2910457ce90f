#include "base/ip.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(ParseIPTest, Table) {
  struct Case {
    const char* in;
    bool ok;
    bool v4;
    const char* text;
  } cases[] = {
      {"10.20.30.40", true, true, "10.20.30.40"},
      {"0.0.0.0", true, true, "0.0.0.0"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"010.1.1.1", false, false, ""},
      {"256.1.1.1", false, false, ""},
      {"1.2.3", false, false, ""},
      {"1.2.3.4.", false, false, ""},
      {"intranet.example", false, false, ""},
      {"", false, false, ""},
      {"::1", true, false, "::1"},
      {"::ffff:10.1.1.1", true, false, "::ffff:10.1.1.1"},
      {"fe80::1%eth0", true, false, "fe80::1%eth0"},
      {"fe80::1%", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseIP(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (!r.ok() || !c.ok) continue;
    EXPECT_EQ(r->IsV4(), c.v4) << c.in;
    EXPECT_EQ(r->ToString(), c.text) << c.in;
  }
  EXPECT_TRUE(ParseIP("::ffff:10.1.1.1")->IsV4Mapped());
  EXPECT_EQ(IPAddr().ToString(), "invalid IP");
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"vpn.example:443", "vpn.example", "443", nullptr},
      {"[fd00::1]:80", "fd00::1", "80", nullptr},
      {":1080", "", "1080", nullptr},
      {"host:", "host", "", nullptr},
      {"vpn.example", nullptr, nullptr, "address vpn.example: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[fd00::1:80", nullptr, nullptr, "address [fd00::1:80: missing ']' in address"},
      {"[fd00::1]", nullptr, nullptr, "address [fd00::1]: missing port in address"},
      {"[a]b:80", nullptr, nullptr, "address [a]b:80: missing port in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("fd00::1", "80"), "[fd00::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(LookupTcpPortTest, Table) {
  EXPECT_EQ(*LookupTcpPort("80"), 80);
  EXPECT_EQ(*LookupTcpPort("0"), 0);
  EXPECT_EQ(*LookupTcpPort("65535"), 65535);
  EXPECT_FALSE(LookupTcpPort("65536").ok());
  EXPECT_FALSE(LookupTcpPort("").ok());
  EXPECT_FALSE(LookupTcpPort("no-such-service-name").ok());
}

}  // namespace
}  // namespace kestrel
