// The runner: login, tunnel, stack and proxy for one run of the program.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/ip.h"
#include "cli/options.h"

namespace kestrel::cli {

/// Runs the program's whole job on `io`. Returns no error for a clean end.
awaitable<Error> run(asio::io_context& io, options opts);

/// Addresses in their text form joined by "," (no blank).
std::string joinAddresses(const std::vector<IPAddr>& addrs);
/// Prefixes as "a.b.c.d/n" joined by ",".
std::string joinPrefixes(const std::vector<IPv4Prefix>& prefixes);

}  // namespace kestrel::cli
