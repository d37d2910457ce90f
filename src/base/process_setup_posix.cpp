// Implements PrepareProcess on POSIX systems: the soft limit on open files is
// raised to the hard limit, so that a proxy with many client connections is
// not cut off at the common default of 1024.
#include "base/process_setup.h"

#include <sys/resource.h>

namespace kestrel {

void PrepareProcess() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace kestrel
