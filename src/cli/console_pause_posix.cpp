// Implements the console facts on POSIX systems: a terminal belongs to the
// shell that runs the program and stays open after it, so there is nothing
// to keep open.
#include "cli/console_pause.h"

namespace kestrel::cli {

ConsoleFacts ReadConsoleFacts() { return ConsoleFacts{}; }

void PauseUntilEnter() {}

}  // namespace kestrel::cli
