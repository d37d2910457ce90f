// Implements the command line and environment on Windows. Both are read as
// UTF-16: the narrow forms the C library offers are in the ANSI code page,
// which turns every character outside it (a Chinese user name, say) into '?'.
#include <windows.h>
#include <shellapi.h>

#include "base/wide_text_win.h"
#include "cli/command_line.h"

namespace kestrel::cli {

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(Utf8FromWide(words[i]));
  LocalFree(words);
  return out;
}

std::string EnvironmentVariable(const char* name) {
  const std::wstring wideName = WideFromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                      static_cast<DWORD>(value.size()));
    if (n == 0) return "";  // unset or empty
    if (n < value.size()) {
      value.resize(n);
      return Utf8FromWide(value);
    }
    value.resize(n);  // n includes the terminating null here
  }
}

}  // namespace kestrel::cli
