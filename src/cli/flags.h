// A small command-line flag set with text, boolean and duration flags, the
// argument forms -name value, -name=value and --name (one or two hyphens),
// and a usage listing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::cli {

class FlagSet {
 public:
  /// How parsing ended.
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  /// Registers flags bound to `target`, which already holds the default.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::string help);

  /// Parses the arguments after the program name. Stops at the first
  /// argument that is not a flag. On kError, error() holds the message.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }

  /// "Usage of <program>:" and every flag in name order, two lines each.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kDuration };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;  // empty when the default is empty, false or zero
  };
  Flag* Find(std::string_view name);
  bool Set(Flag& flag, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
};

}  // namespace kestrel::cli
