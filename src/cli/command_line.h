// The program's command line and environment, as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace kestrel::cli {

/// The command line's words, the program's name first, as UTF-8.
std::vector<std::string> CommandLineWords(int argc, char** argv);

/// The value of the environment variable `name` as UTF-8; "" when unset.
std::string EnvironmentVariable(const char* name);

}  // namespace kestrel::cli
