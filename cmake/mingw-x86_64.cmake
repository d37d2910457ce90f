# Cross-builds for 64-bit x86 Windows with Debian's MinGW-w64 toolchain: the
# same program as the 32-bit build (cmake/mingw-i686.cmake, the product), for
# hosts that cannot run 32-bit code, where Wine cannot start the 32-bit
# executable; the Windows benchmarks and tests can then still run under 64-bit
# Wine. KESTREL_WINDOWS_DEPS is the prefix that
# `scripts/steps/setup.sh windows-x64` prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_SYSTEM_VERSION 6.1)

set(toolchain_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${toolchain_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${toolchain_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${toolchain_prefix}-windres)

set(KESTREL_WINDOWS_DEPS "$ENV{KESTREL_WINDOWS_DEPS}" CACHE PATH "prefix of the cross-built dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTREL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_prefix})
if(KESTREL_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${KESTREL_WINDOWS_DEPS}")
  set(OPENSSL_ROOT_DIR "${KESTREL_WINDOWS_DEPS}")
  set(Boost_INCLUDE_DIR "${KESTREL_WINDOWS_DEPS}/boost-include")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -D__MINGW_USE_VC2005_COMPAT")
# One executable that imports only Windows' own DLLs (64-bit images are
# large-address-aware already).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test executables through 64-bit Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
