// Implements the command line and environment on POSIX systems, where both
// already arrive as the bytes the user gave (UTF-8 in a UTF-8 locale).
#include <cstdlib>

#include "cli/command_line.h"

namespace kestrel::cli {

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string EnvironmentVariable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace kestrel::cli
