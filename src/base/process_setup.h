// Settings the whole process needs before it starts serving.
#pragma once

namespace kestrel {

/// Prepares the process at start: lifts the soft limit on open files to the
/// hard limit (so that many clients are not cut off at the common default
/// of 1024), ignores SIGPIPE (a peer or a log reader that went away shows up
/// as a write error, not as the end of the process), and keeps the process's
/// memory, which holds the password and the session cookie, out of core
/// dumps and away from debuggers of the same user. Failures are not errors:
/// the program then runs with what it was given.
void PrepareProcess();

}  // namespace kestrel
