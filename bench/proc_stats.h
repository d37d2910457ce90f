// Reads a process's CPU time and resident memory from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kestrel::bench {

/// User plus system CPU seconds the process has used so far; -1 if unreadable.
double CpuSeconds(pid_t pid);
/// Resident set size in bytes (VmRSS); -1 if unreadable.
int64_t RssBytes(pid_t pid);

}  // namespace kestrel::bench
