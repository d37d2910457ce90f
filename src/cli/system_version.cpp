// Implements the build target's system description, chosen at compile time.
#include "cli/system_version.h"

namespace kestrel::cli {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
// The preprocessor picks one architecture name, which SystemVersion puts after the OS name; a
// 32-bit x86 build thus reports "386" even on a 64-bit machine.
constexpr const char* kArch = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#elif defined(__arm__) || defined(_M_ARM)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
// A 32-bit RISC-V build ends here too, since its __riscv_xlen is not 64.
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string SystemVersion() { return std::string("Linux-") + OperatingSystemName() + "-" + kArch; }

}  // namespace kestrel::cli
