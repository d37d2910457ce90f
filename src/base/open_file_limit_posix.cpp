// Implements RaiseOpenFileLimit with getrlimit and setrlimit.
#include "base/open_file_limit.h"

#include <sys/resource.h>

namespace kestrel {

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace kestrel
