// The client system description reported to the portal.
#pragma once

#include <string>

namespace kestrel::cli {

/// "Linux-" followed by the build target's OS and architecture names in their
/// conventional short forms, such as "Linux-linux-amd64" or "Linux-windows-386".
std::string SystemVersion();

/// The build target's OS name ("linux", "windows", ...), from the platform's seam.
const char* OperatingSystemName();

}  // namespace kestrel::cli
