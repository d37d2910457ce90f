// Implements PrepareProcess on Windows: there is no open-file limit to raise;
// standard output and error are switched to binary so that text written
// through the C library keeps its "\n" line ends, as on other systems.
#include "base/process_setup.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace kestrel {

void PrepareProcess() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kestrel
