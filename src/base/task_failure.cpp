// Implements the log line for an exception that escaped a spawned task.
#include "base/task_failure.h"

#include <string>

#include "base/log.h"

namespace kestrel {

void LogTaskFailure(std::string_view task, std::exception_ptr e) {
  if (!e) return;
  std::string line(task);
  line += " failed";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    line += ": ";
    line += ex.what();
  } catch (...) {
  }
  StdLogger().Log(line);
}

}  // namespace kestrel
