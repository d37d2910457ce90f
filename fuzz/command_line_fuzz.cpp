// Fuzz target: the command line. The input is the argument list, arguments
// separated by zero bytes. Errors must be one of the parser's messages
// followed by the usage listing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz/fuzz_support.h"

using namespace kestrel;

// Splits the input into arguments, parses them with a fixed environment and checks the result
// against its status. Help must print exactly the usage text, an error must be a known message
// followed by that text, and a run must print nothing and carry both credentials.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText({data, size});
  std::vector<std::string> args;
  while (!text.empty()) {
    // Empty arguments in the middle are kept, but a final zero byte adds none: "a\0\0b\0" gives
    // "a", "" and "b".
    const size_t z = text.find('\0');
    args.emplace_back(text.substr(0, z));
    text = z == std::string_view::npos ? "" : text.substr(z + 1);
  }
  // Stands in for the real environment, so a given input behaves the same on every machine.
  auto getenv = [](const char* name) -> std::string {
    return std::string_view(name) == "KESTREL_USERNAME" ? "env-user" : "env-pass";
  };
  const cli::ParsedCommandLine parsed = cli::ParseCommandLine("kestrel-proxy", args, getenv);
  // The expected usage text comes from the parser itself, so rewording it needs no change here.
  const std::string usage = cli::ParseCommandLine("kestrel-proxy", {"-h"}, getenv).output;
  switch (parsed.status) {
    case cli::ParsedCommandLine::Status::kHelp:
      KESTREL_FUZZ_CHECK(parsed.output == usage);
      break;
    case cli::ParsedCommandLine::Status::kError: {
      KESTREL_FUZZ_CHECK(parsed.output.ends_with("\n" + usage));
      bool known = false;
      for (const char* prefix : {"flag provided but not defined: -", "bad flag syntax: ",
                                 "flag needs an argument: -", "invalid value \"",
                                 "invalid boolean value \""}) {
        known = known || parsed.output.starts_with(prefix);
      }
      KESTREL_FUZZ_CHECK(known);
      break;
    }
    case cli::ParsedCommandLine::Status::kRun:
      KESTREL_FUZZ_CHECK(parsed.output.empty());
      KESTREL_FUZZ_CHECK(!parsed.opts.username.empty() && !parsed.opts.password.empty());
      break;
  }
  return 0;
}
