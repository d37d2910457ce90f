// Implements OperatingSystemName for Windows, in the short lower-case form
// that the system description uses.
#include "cli/system_version.h"

namespace kestrel::cli {

const char* OperatingSystemName() { return "windows"; }

}  // namespace kestrel::cli
