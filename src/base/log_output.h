// Writes finished log lines to standard error (or another descriptor).
#pragma once

#include <string_view>

namespace kestrel {

/// kGone: the output is gone for good (a broken pipe, say), so logging stops.
enum class LogWriteResult { kOk, kGone };

/// Writes one whole line, already formatted and ending in "\n", to `fd`.
/// UTF-8 text reaches a console as the characters it encodes and a file or
/// pipe byte for byte, with "\n" line ends.
LogWriteResult WriteLogLineTo(int fd, std::string_view line);

/// Writes one whole line to standard error.
inline LogWriteResult WriteLogLine(std::string_view line) { return WriteLogLineTo(2, line); }

}  // namespace kestrel
