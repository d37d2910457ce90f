// The settings of one run and how the entry point fills them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sslvpn/client.h"

namespace kestrel::cli {

/// The gateway the program uses when -gateway is not given: the bundled
/// simulator's default address.
inline constexpr const char* kDefaultGateway = "127.0.0.1:8443";

struct options {
  std::string gateway = kDefaultGateway;
  std::string serverName;
  std::string listen = "127.0.0.1:1080";
  std::string username;
  std::string password;
  bool insecure = false;
  std::chrono::nanoseconds timeout = sslvpn::kDefaultTimeout;
};

/// What the command line asked for.
struct ParsedCommandLine {
  enum class Status { kRun, kHelp, kError } status = Status::kRun;
  options opts;
  /// For kHelp: the usage listing; for kError: the message, a line feed and the listing.
  std::string output;
};

/// Parses the arguments after the program name, then fills empty credentials
/// from KESTREL_USERNAME and KESTREL_PASSWORD through `getenv`.
ParsedCommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                   const std::function<std::string(const char*)>& getenv);

}  // namespace kestrel::cli
