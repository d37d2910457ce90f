// Writes finished log lines to standard error (or another descriptor).
#pragma once

#include <string_view>

namespace kestrel {

/// What became of a line handed to the writer.
enum class LogWriteResult {
  kOk,    ///< written (or lost to a passing error that later lines may not meet)
  kGone,  ///< the output is gone for good (a broken pipe, a closed descriptor)
};

/// Writes one whole line, already formatted and ending in "\n", to `fd`.
/// UTF-8 text reaches a console as the characters it encodes and a file or
/// pipe byte for byte, with "\n" line ends.
LogWriteResult WriteLogLineTo(int fd, std::string_view line);

/// Writes one whole line to standard error.
inline LogWriteResult WriteLogLine(std::string_view line) { return WriteLogLineTo(2, line); }

}  // namespace kestrel
