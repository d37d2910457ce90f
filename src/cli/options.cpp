// Implements the flag registration and the environment fallback for credentials.
#include "cli/options.h"

#include "cli/flags.h"

namespace kestrel::cli {

// The flags are bound straight to the fields of the returned options, so parsing fills the result
// in place and a field whose flag is absent keeps its default. Help or an error returns before the
// environment is read; only a successful parse goes on to fill missing credentials.
ParsedCommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                   const std::function<std::string(const char*)>& getenv) {
  ParsedCommandLine out;
  options& o = out.opts;
  FlagSet flags(program);
  flags.String("gateway", &o.gateway, "VPN gateway host:port");
  flags.String("server-name", &o.serverName, "TLS server name (defaults to gateway host)");
  flags.String("listen", &o.listen, "local SOCKS5 listen address");
  flags.String("username", &o.username, "VPN username (prefer KESTREL_USERNAME)");
  flags.String("password", &o.password, "VPN password (prefer KESTREL_PASSWORD)");
  flags.Bool("insecure", &o.insecure, "skip VPN gateway certificate verification");
  flags.Duration("timeout", &o.timeout, "login and tunnel bootstrap timeout");

  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      out.status = ParsedCommandLine::Status::kHelp;
      // Usage shows no default for either credential, because both were still empty at
      // registration.
      out.output = flags.Usage();
      return out;
    case FlagSet::Outcome::kError:
      out.status = ParsedCommandLine::Status::kError;
      out.output = flags.error() + "\n" + flags.Usage();
      return out;
    case FlagSet::Outcome::kOk:
      break;
  }
  // A non-empty flag always wins over the environment.
  if (o.username.empty()) o.username = getenv("KESTREL_USERNAME");
  // An explicit "-password=" leaves the field empty, so the environment still applies.
  if (o.password.empty()) o.password = getenv("KESTREL_PASSWORD");
  return out;
}

}  // namespace kestrel::cli
