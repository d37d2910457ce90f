# Builds everything for 32-bit x86 Linux on a 64-bit Debian host (GCC's -m32
# with Debian's i386 multiarch libraries), so that the whole test suite also
# runs with a 32-bit size_t and long, as the Windows executable has them, at
# native speed. scripts/steps/setup.sh linux-i686 installs what it needs.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The i386 libraries' pkg-config files (c-ares), not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Boost is used for its headers only: the host's copy serves, without the
# CMake package files of its 64-bit libraries.
set(Boost_NO_BOOST_CMAKE ON)
