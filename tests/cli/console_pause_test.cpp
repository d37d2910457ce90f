// The console window of a failed run stays open only when it was made for
// this run (a double-click in Explorer) and someone can press Enter in it.
#include "cli/console_pause.h"

#include <gtest/gtest.h>

namespace kestrel::cli {
namespace {

TEST(ConsolePauseTest, WaitsOnlyForAFailedRunInAConsoleOfItsOwn) {
  struct Case {
    const char* how;
    ConsoleFacts console;
    int exitStatus;
    bool pauses;
  } cases[] = {
      {"double-clicked, fatal error", {1, true}, 1, true},
      {"double-clicked, command-line error", {1, true}, 2, true},
      {"double-clicked, ended by Ctrl-C", {1, true}, 0, false},
      {"from cmd or PowerShell", {2, true}, 1, false},
      {"from a batch file run by cmd", {3, true}, 1, false},
      {"console of its own, input redirected", {1, false}, 1, false},
      {"shared console, input redirected", {2, false}, 1, false},
      {"no console (a service, a detached start)", {0, false}, 1, false},
      {"no console, but a console input handle", {0, true}, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldPauseBeforeExit(c.console, c.exitStatus), c.pauses) << c.how;
  }
}

}  // namespace
}  // namespace kestrel::cli
