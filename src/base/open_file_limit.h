// Lifts the process's soft limit on open files, so that a proxy with many
// client connections is not cut off at the common default of 1024.
#pragma once

namespace kestrel {

/// Raises the soft limit on open file descriptors to the hard limit. Failure
/// is not an error: the program then runs with the limit it was given.
void RaiseOpenFileLimit();

}  // namespace kestrel
