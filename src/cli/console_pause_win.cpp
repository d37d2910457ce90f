// Implements the console facts and the wait for Enter on Windows.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "cli/console_pause.h"

namespace kestrel::cli {

ConsoleFacts ReadConsoleFacts() {
  ConsoleFacts facts;
  // With a list too short for every process the call still returns how many
  // there are; 0 means the process has no console.
  DWORD ids[4];
  facts.attachedProcesses = GetConsoleProcessList(ids, 4);
  // Only a console input handle has a console mode: a file, pipe or the NUL
  // device given as standard input has none.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  facts.inputIsConsole =
      input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
  return facts;
}

void PauseUntilEnter() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(input);
  std::fputs("press Enter to close this window\n", stderr);
  std::fflush(stderr);
  // In the console's usual line mode a read returns when Enter is pressed;
  // otherwise keys come one read at a time until the carriage return.
  wchar_t keys[64];
  DWORD n = 0;
  while (ReadConsoleW(input, keys, 64, &n, nullptr) != 0 && n > 0) {
    if (std::wmemchr(keys, L'\r', n) != nullptr || std::wmemchr(keys, L'\n', n) != nullptr) break;
  }
}

}  // namespace kestrel::cli
