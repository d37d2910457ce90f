// Implements OperatingSystemName for POSIX systems, named as Go names them.
#include "cli/system_version.h"

namespace kestrel::cli {

const char* OperatingSystemName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

}  // namespace kestrel::cli
