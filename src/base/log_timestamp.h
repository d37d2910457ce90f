// The date and time that starts every log line, for the loggers and for the
// log queue's own note about dropped lines.
#pragma once

#include <string>

namespace kestrel {

/// The current local date and time as "YYYY/MM/DD HH:MM:SS ".
std::string LogTimestamp();

}  // namespace kestrel
