// The console control events that end a run on Windows.
#pragma once

namespace kestrel {

/// Handles one console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT,
/// CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT) as the
/// SignalCanceler in place would: cancels its context and returns true, or
/// returns false when none is in place. Windows ends the process as soon as
/// the handler of a close, logoff or shutdown event returns, so for those it
/// waits until the canceler is gone, that is, until the run has ended.
bool HandleConsoleControl(unsigned long event);

}  // namespace kestrel
