// Implements the flag set: argument forms, parse messages and the usage listing.
#include "cli/flags.h"

#include <algorithm>

#include "base/duration.h"
#include "base/format.h"

namespace kestrel::cli {

// Registration stores each flag's name, its kind and an untyped pointer to the caller's variable,
// so those variables must outlive parsing. Parse walks the words from the left, finds the flag and
// has Set convert the text by kind and write through the pointer; flags set before a failing word
// keep their new values. Default texts are fixed at registration, so Usage still shows them after
// Parse has changed the variables.
void FlagSet::String(std::string name, std::string* target, std::string help) {
  std::string def = target->empty() ? "" : " (default " + Quote(*target) + ")";
  flags_.push_back({std::move(name), Kind::kString, target, std::move(help), std::move(def)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  std::string def = *target ? " (default true)" : "";
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(help), std::move(def)});
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::string help) {
  std::string def = target->count() == 0 ? "" : " (default " + FormatDuration(*target) + ")";
  flags_.push_back({std::move(name), Kind::kDuration, target, std::move(help), std::move(def)});
}

// The first match wins, so a name registered twice reaches the earlier flag. The pointer holds
// only until the next registration, which may move the vector's elements.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

bool ParseBool(const std::string& s, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator stores the value and then yields true for "recognised"; unmatched text
    // leaves the target as it was.
    if (s == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

bool FlagSet::Set(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return true;
    case Kind::kBool:
      return ParseBool(value, static_cast<bool*>(flag.target));
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d.ok()) return false;
      *static_cast<std::chrono::nanoseconds*>(flag.target) = *d;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return Outcome::kOk;  // first non-flag ends parsing
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return Outcome::kOk;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + s;
      return Outcome::kError;
    }
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so -password=a=b gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Checked after Find, so a program may register its own help or h flag.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (flag->kind == Kind::kBool) {
      // "-insecure false" sets true, and "false" then ends parsing as a non-flag.
      if (!hasValue) value = "true";  // a boolean's value only comes after "="
      if (!Set(*flag, value)) {
        error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next word is taken as it stands: "-listen -timeout" sets listen to "-timeout". The
      // increment keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    if (!Set(*flag, value)) {
      error_ = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
      return Outcome::kError;
    }
  }
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ itself in registration order, as this const method must.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kDuration) out += " duration";
    out += "\n    \t" + f->help + f->defaultText + "\n";
  }
  return out;
}

}  // namespace kestrel::cli
