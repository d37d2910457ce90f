// Tests of the simulator's command-line flags for the listener, the
// certificate and the portal.
#include <gtest/gtest.h>

#include "gateway_sim/sim_options.h"

namespace kestrel::sim {
namespace {

// Both tests call ParseSimArgs directly: one long valid command line is checked field by field,
// then short bad ones must each fail. The valid line mixes one and two dashes, and values given as
// the next argument or after an equals sign. Switches such as -gzip take no value, so the flag
// that follows must still be read as a flag.
TEST(PortalFlagsTest, SetThePortalOptions) {
  auto parsed = ParseSimArgs({"-listen", "127.0.0.1:0", "-account", "alice:pa:ss", "--account=bob:",
                              "-cookie-on", "bootstrap", "-cookie-length=31", "-decoy-cookie-length",
                              "20", "-bootstrap-status", "404", "-login-status", "302", "-gzip",
                              "-failure-body", "no", "-failure-body-size", "2097152",
                              "-stall-bootstrap", "-key-type", "rsa", "-hello-log", "/tmp/h",
                              "-require-sys-ver", "Linux-windows-386"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const SimOptions& o = parsed->options;
  EXPECT_EQ(o.listen, "127.0.0.1:0");
  // The split is at the first colon, so "alice:pa:ss" gives the password "pa:ss", and "bob:" gives
  // an empty one.
  EXPECT_EQ(o.portal.accounts, (std::map<std::string, std::string>{{"alice", "pa:ss"}, {"bob", ""}}));
  EXPECT_EQ(o.portal.cookiePlacement, CookiePlacement::kBootstrap);
  EXPECT_EQ(o.portal.cookieLength, 31u);
  EXPECT_EQ(o.portal.decoyCookieLength, 20u);
  EXPECT_EQ(o.portal.bootstrapStatus, 404);
  EXPECT_EQ(o.portal.loginStatus, 302);
  EXPECT_TRUE(o.portal.gzip && o.portal.stallBootstrap);
  EXPECT_EQ(o.portal.failureBody, "no");
  EXPECT_EQ(o.portal.failureBodySize, 2097152u);
  EXPECT_EQ(o.keyType, "rsa");
  EXPECT_EQ(o.helloLogFile, "/tmp/h");
  EXPECT_EQ(o.portal.requiredSysVer, "Linux-windows-386");
  // Asking for help counts as a successful parse, so the result can be dereferenced.
  EXPECT_TRUE(ParseSimArgs({"-h"})->help);
}

TEST(PortalFlagsTest, RefusesBadValues) {
  const std::vector<std::vector<std::string>> cases = {
      {"-account", "nocolon"}, {"-cookie-on", "never"}, {"-cookie-length", "x"},
      {"-login-status", "99"}, {"-key-type", "dsa"},    {"-gzip=yes"},
      {"-listen"},             {"-no-such-flag"},        {"positional"},
  };
  // Prints only the first argument, because some of the lists have no second.
  for (const auto& args : cases) EXPECT_FALSE(ParseSimArgs(args).ok()) << args[0];
}

}  // namespace
}  // namespace kestrel::sim
