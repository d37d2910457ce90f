# lwIP is compiled from the source that scripts/fetch-lwip.sh unpacked into the
# build tree (or LWIP_SOURCE_DIR); the netstack module adds its options header.
set(LWIP_SOURCE_DIR "${CMAKE_BINARY_DIR}/_deps/lwip" CACHE PATH "lwIP 2.2.1 source tree")
if(NOT EXISTS "${LWIP_SOURCE_DIR}/src/Filelists.cmake")
  message(FATAL_ERROR "lwIP source not found in ${LWIP_SOURCE_DIR}. "
    "Run scripts/setup.sh (or scripts/fetch-lwip.sh ${LWIP_SOURCE_DIR}) first.")
endif()
