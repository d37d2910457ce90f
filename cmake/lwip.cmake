# lwIP is compiled from the source that scripts/fetch-lwip.sh unpacks into a
# fixed place outside any build tree (or from LWIP_SOURCE_DIR, when given),
# with the options and port in src/netstack/lwip_port. Both the proxy and the
# simulator link kestrel_lwip; there is one lwIP instance per process.
set(_lwip_default_dir "/var/cache/kestrel-proxy/lwip-2.2.1")
if(NOT EXISTS "${_lwip_default_dir}/src/Filelists.cmake")
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_lwip_user_dir "$ENV{XDG_CACHE_HOME}/kestrel-proxy/lwip-2.2.1")
  else()
    set(_lwip_user_dir "$ENV{HOME}/.cache/kestrel-proxy/lwip-2.2.1")
  endif()
  if(EXISTS "${_lwip_user_dir}/src/Filelists.cmake")
    set(_lwip_default_dir "${_lwip_user_dir}")
  endif()
endif()
set(LWIP_SOURCE_DIR "${_lwip_default_dir}" CACHE PATH "lwIP 2.2.1 source tree")
if(NOT EXISTS "${LWIP_SOURCE_DIR}/src/Filelists.cmake")
  message(FATAL_ERROR "lwIP source not found in ${LWIP_SOURCE_DIR}. "
    "Run scripts/setup.sh (or scripts/fetch-lwip.sh) first, or pass -DLWIP_SOURCE_DIR=DIR.")
endif()

# Take the core file lists from lwIP's own Filelists.cmake. The file is read,
# not included: including it would also configure files inside the source
# tree and declare lwIP's own targets, which we do not want.
file(READ "${LWIP_SOURCE_DIR}/src/Filelists.cmake" _lwip_filelists)
function(_kestrel_lwip_list name out)
  if(NOT _lwip_filelists MATCHES "set\\(${name}[ \t\r\n]([^)]*)\\)")
    message(FATAL_ERROR "lwIP Filelists.cmake has no ${name}")
  endif()
  string(REPLACE "\${LWIP_DIR}" "${LWIP_SOURCE_DIR}" _files "${CMAKE_MATCH_1}")
  separate_arguments(_files UNIX_COMMAND "${_files}")
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
_kestrel_lwip_list(lwipcore_SRCS _lwip_core)
_kestrel_lwip_list(lwipcore4_SRCS _lwip_core4)

set(_lwip_port "${PROJECT_SOURCE_DIR}/src/netstack/lwip_port")
add_library(kestrel_lwip STATIC
  ${_lwip_core}
  ${_lwip_core4}
  ${_lwip_port}/sys_arch.c
  ${_lwip_port}/sys_arch_${KESTREL_PLATFORM}.c
  ${_lwip_port}/checksum.c
  ${_lwip_port}/siphash.c
)
set_target_properties(kestrel_lwip PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
# The port's files are ours and get the warnings of the rest of our code.
set_source_files_properties(${_lwip_port}/sys_arch.c ${_lwip_port}/sys_arch_${KESTREL_PLATFORM}.c
  ${_lwip_port}/checksum.c ${_lwip_port}/siphash.c PROPERTIES COMPILE_OPTIONS "${KESTREL_WARNINGS}")
# lwIP compares its window constants with 16-bit fields in shared code paths.
target_compile_options(kestrel_lwip PRIVATE
  $<$<C_COMPILER_ID:Clang>:-Wno-tautological-constant-out-of-range-compare>)
# SYSTEM: lwIP's headers are not ours to keep warning-free.
target_include_directories(kestrel_lwip SYSTEM PUBLIC
  ${_lwip_port}
  ${LWIP_SOURCE_DIR}/src/include
)
