// Implements OperatingSystemName for Windows, named as Go names it.
#include "cli/system_version.h"

namespace kestrel::cli {

const char* OperatingSystemName() { return "windows"; }

}  // namespace kestrel::cli
