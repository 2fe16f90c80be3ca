# Mbed TLS's configuration for pairlink: the three static libraries
# (mbedcrypto, mbedx509, mbedtls) and nothing else, with config.h added to
# the release's default settings. Cache entries, so a -D on the command line
# still wins; read by this folder's CMakeLists.txt and, as `cmake -C`, by the
# NNG test suite's build of Mbed TLS (scripts/test-nng.js).

set(USE_STATIC_MBEDTLS_LIBRARY ON CACHE BOOL "")
set(USE_SHARED_MBEDTLS_LIBRARY OFF CACHE BOOL "")
set(ENABLE_PROGRAMS OFF CACHE BOOL "")
set(ENABLE_TESTING OFF CACHE BOOL "")
# The release carries its generated files; regenerating them needs Python.
set(GEN_FILES OFF CACHE BOOL "")
# A newer compiler's new warning must not stop an install.
set(MBEDTLS_FATAL_WARNINGS OFF CACHE BOOL "")
# config.h turns on MBEDTLS_THREADING_PTHREAD.
set(LINK_WITH_PTHREAD ON CACHE BOOL "")
set(MBEDTLS_USER_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/config.h CACHE FILEPATH "")
# NNG's CMake exports its targets, and the export of a static libnng names
# the mbedtls it links, so Mbed TLS's targets need an export set of their
# own even as a subproject. The addon's build installs nothing.
set(DISABLE_PACKAGE_CONFIG_AND_INSTALL OFF CACHE BOOL "")
