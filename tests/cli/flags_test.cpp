/*
 * Feeds argument lists and a made-up environment to the command-line parser and compares the
 * status, output text and options it returns. The parser tests go through Parse, which fixes the
 * program name and answers variable lookups from a map. The help and error cases compare the whole
 * output with kUsage, so a changed flag, default or description has to be changed there too. The
 * last test is separate and checks the system version string.
 */
#include <gtest/gtest.h>

#include <map>

#include "cli/options.h"
#include "cli/system_version.h"

namespace kestrel::cli {
namespace {

using Status = ParsedCommandLine::Status;
using namespace std::chrono_literals;

ParsedCommandLine Parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // A name missing from the map gives an empty string, so the parser sees unset and empty
  // variables alike.
  return ParseCommandLine("kestrel-proxy", args, [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

const char* kUsage =
    "Usage of kestrel-proxy:\n"
    "  -gateway string\n"
    "    \tVPN gateway host:port (default \"127.0.0.1:8443\")\n"
    "  -insecure\n"
    "    \tskip VPN gateway certificate verification\n"
    "  -listen string\n"
    "    \tlocal SOCKS5 listen address (default \"127.0.0.1:1080\")\n"
    "  -password string\n"
    "    \tVPN password (prefer KESTREL_PASSWORD)\n"
    "  -server-name string\n"
    "    \tTLS server name (defaults to gateway host)\n"
    "  -timeout duration\n"
    "    \tlogin and tunnel bootstrap timeout (default 15s)\n"
    "  -username string\n"
    "    \tVPN username (prefer KESTREL_USERNAME)\n";

TEST(CommandLineTest, HelpPrintsUsage) {
  for (const char* h : {"-h", "-help", "--h", "--help", "-help=1"}) {
    // The -listen before each help flag shows that options already parsed do not keep help from
    // ending the run.
    auto p = Parse({"-listen", "x:1", h});
    EXPECT_EQ(p.status, Status::kHelp) << h;
    EXPECT_EQ(p.output, kUsage) << h;
  }
}

// A duration other than zero needs a unit: "10" is refused here, while ArgumentForms accepts "0"
// and "1m30s".
TEST(CommandLineTest, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"---listen", "x"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-timeout", "10"}, "invalid value \"10\" for flag -timeout: parse error"},
      {{"-timeout=abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_EQ(p.status, Status::kError) << c.message;
    EXPECT_EQ(p.output, std::string(c.message) + "\n" + kUsage);
  }
}

TEST(CommandLineTest, ArgumentForms) {
  // One or two hyphens are equal, and a value may follow "=" or be the next argument.
  auto p = Parse({"--listen=127.0.0.1:1081", "-gateway", "vpn.example:443", "-timeout", "0",
                  "-username", "a", "-username", "b"});
  ASSERT_EQ(p.status, Status::kRun);
  EXPECT_EQ(p.opts.listen, "127.0.0.1:1081");
  EXPECT_EQ(p.opts.gateway, "vpn.example:443");
  EXPECT_EQ(p.opts.timeout, 0ns);
  EXPECT_EQ(p.opts.username, "b");  // last value wins

  // A value that starts with a hyphen is still the value of the flag before it.
  EXPECT_EQ(Parse({"-password", "-secret"}).opts.password, "-secret");
  EXPECT_EQ(Parse({"-timeout", "1m30s"}).opts.timeout, 90s);
  // The parser lets a negative duration through unchanged.
  EXPECT_EQ(Parse({"-timeout=-1ns"}).opts.timeout, -1ns);
}

TEST(CommandLineTest, ParsingStopsAtFirstNonFlag) {
  // "false" is not a value of -insecure: it ends parsing, so -listen is ignored.
  auto p = Parse({"-insecure", "false", "-listen", "127.0.0.1:1081"});
  ASSERT_EQ(p.status, Status::kRun);
  EXPECT_TRUE(p.opts.insecure);
  EXPECT_EQ(p.opts.listen, "127.0.0.1:1080");

  for (std::vector<std::string> args :
       {std::vector<std::string>{"--", "-listen", "x:1"}, {"-", "-listen", "x:1"},
        {"word", "-listen", "x:1"}, {"-nope=1"}}) {
    auto q = Parse(args);
    // An undefined flag is an error even with a value attached; the other three lists end parsing
    // quietly and leave -listen at its default.
    if (args[0] == "-nope=1") {
      EXPECT_EQ(q.status, Status::kError);
      continue;
    }
    EXPECT_EQ(q.status, Status::kRun);
    EXPECT_EQ(q.opts.listen, "127.0.0.1:1080") << args[0];
  }
  // A boolean takes a value only after "="; "T" counts as true, though ParseErrors shows "yes"
  // refused.
  EXPECT_FALSE(Parse({"-insecure=false"}).opts.insecure);
  EXPECT_TRUE(Parse({"-insecure=T"}).opts.insecure);
}

TEST(CommandLineTest, EnvironmentFillsEmptyCredentials) {
  std::map<std::string, std::string> env = {{"KESTREL_USERNAME", "envuser"},
                                            {"KESTREL_PASSWORD", "envpass"}};
  // An explicitly empty flag counts as not given, so the environment still fills it; a non-empty
  // flag wins, as q shows.
  auto p = Parse({"-username="}, env);
  EXPECT_EQ(p.opts.username, "envuser");
  EXPECT_EQ(p.opts.password, "envpass");
  auto q = Parse({"-username", "flaguser"}, env);
  EXPECT_EQ(q.opts.username, "flaguser");
  auto r = Parse({});
  EXPECT_EQ(r.opts.username, "");
}

TEST(SystemVersionTest, NamesThisBuild) {
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(SystemVersion().rfind("Linux-", 0), 0u);
  EXPECT_EQ(SystemVersion(), KESTREL_EXPECTED_SYSTEM_VERSION);
}

}  // namespace
}  // namespace kestrel::cli
