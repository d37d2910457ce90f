// Implements PrepareProcess with setrlimit, signal and prctl.
#include "base/process_setup.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>

namespace kestrel {

void PrepareProcess() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace kestrel
