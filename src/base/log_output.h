// The one place where log lines leave the process: standard error.
#pragma once

#include <string_view>

namespace kestrel {

/// What became of a line handed to WriteLogLine.
enum class LogWriteResult {
  kOk,    ///< written (or lost to a passing error that later lines may not meet)
  kGone,  ///< the output is gone for good (a broken pipe, a closed descriptor)
};

/// Writes one whole, already formatted line (ending in "\n") to standard
/// error. It may block while the output does not take data; callers that must
/// not block hand their lines to a LogQueue instead.
LogWriteResult WriteLogLine(std::string_view line);

}  // namespace kestrel
