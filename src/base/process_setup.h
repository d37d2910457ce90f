// Prepares the process for the proxy's work, once, at the start of main.
#pragma once

namespace kestrel {

/// Does what the platform needs before anything else runs. Nothing in it is
/// essential: a step that fails leaves the process as it was started.
void PrepareProcess();

}  // namespace kestrel
