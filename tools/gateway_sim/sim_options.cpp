// Implements the simulator's command-line parser and usage listing over the
// three flag tables (sim_flags.h), each flag with a setter on SimOptions.
#include "gateway_sim/sim_options.h"

#include "gateway_sim/sim_flags.h"

namespace kestrel::sim {
namespace {

// Every flag, in the order of the usage listing.
const std::vector<const SimFlag*>& AllFlags() {
  // Built on the first call and reused afterwards. It holds pointers into the three tables, so
  // those vectors must stay alive and unchanged.
  static const std::vector<const SimFlag*> all = [] {
    std::vector<const SimFlag*> flags;
    for (const std::vector<SimFlag>* table : {&PortalFlags(), &TunnelFlags(), &NetworkFlags()}) {
      for (const SimFlag& f : *table) flags.push_back(&f);
    }
    return flags;
  }();
  return all;
}

}  // namespace

Result<ParsedArgs> ParseSimArgs(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Error("unexpected argument: " + arg);
    // One or two leading dashes mean the same; the size check above makes arg[1] readable.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so "-a=b=c" gives name "a" and value "b=c". "-a=" counts as having
    // an empty value and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      // Parsing goes on after help, so a later bad argument still returns an error.
      parsed.help = true;
      continue;
    }
    const SimFlag* flag = nullptr;
    for (const SimFlag* f : AllFlags()) {
      if (name == f->name) flag = f;
    }
    if (flag == nullptr) return Error("flag provided but not defined: -" + name);
    if (flag->arg != nullptr && !hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      // Takes the next argument even if it starts with a dash; advancing i keeps the loop from
      // reading it as a flag.
      value = args[++i];
    }
    // A boolean flag's setter sees either "" or "true"; "-x=false" is an error.
    if (flag->arg == nullptr && hasValue && value != "true") {
      return Error("flag -" + name + " takes no value");
    }
    if (Error err = flag->set(parsed.options, value)) {
      return Error::Wrap("invalid value for -" + name, err);
    }
  }
  return parsed;
}

std::string SimUsage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const SimFlag* f : AllFlags()) {
    out += "  -" + std::string(f->name);
    if (f->arg != nullptr) out += " " + std::string(f->arg);
    out += "\n    \t" + std::string(f->help) + "\n";
  }
  return out;
}

}  // namespace kestrel::sim
