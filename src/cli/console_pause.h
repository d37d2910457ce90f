// Keeping a console window open after a failed run. A double-click in
// Explorer gives the program a console window of its own, which closes the
// moment the program ends: a run that fails at once would vanish before
// anyone could read why.
#pragma once

#include <cstdint>

namespace kestrel::cli {

/// What the program can tell about the console it runs in.
struct ConsoleFacts {
  /// Processes attached to the console, this one included; 0 without one.
  uint32_t attachedProcesses = 0;
  /// Standard input is that console's keyboard (not a file, pipe or device).
  bool inputIsConsole = false;
};

/// True when the program should wait for Enter before it exits with
/// `exitStatus`: the run failed, the console is this process's alone (no
/// shell, script or parent shares it, so it was made for this run and goes
/// with it) and someone can answer on its keyboard. Started from cmd,
/// PowerShell, a script, a service or with redirected input, it never waits.
bool ShouldPauseBeforeExit(const ConsoleFacts& console, int exitStatus);

/// The facts of the process's console; all zero where there is no console
/// window to keep open (every system but Windows).
ConsoleFacts ReadConsoleFacts();

/// Writes "press Enter to close this window" to standard error and waits
/// until Enter is pressed on the console (or its input ends). Keys pressed
/// before do not count. Does nothing on systems without console windows.
void PauseUntilEnter();

}  // namespace kestrel::cli
