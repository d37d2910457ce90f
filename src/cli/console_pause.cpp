// Implements the decision to keep a console window open after a failed run.
#include "cli/console_pause.h"

namespace kestrel::cli {

bool ShouldPauseBeforeExit(const ConsoleFacts& console, int exitStatus) {
  return exitStatus != 0 && console.attachedProcesses == 1 && console.inputIsConsole;
}

}  // namespace kestrel::cli
