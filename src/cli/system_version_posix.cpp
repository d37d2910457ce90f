// Implements OperatingSystemName for POSIX systems, in the short lower-case
// form that the system description uses.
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
