// Implements the log timestamp on the platform's local time.
#include "base/log_timestamp.h"

#include <ctime>

#include "base/local_time.h"

namespace kestrel {

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  const std::tm local = LocalTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace kestrel
