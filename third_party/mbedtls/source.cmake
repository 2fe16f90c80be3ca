# Mbed TLS's pinned source: which file the build takes and where it comes
# from (../debian_source.cmake checks it before anything of it is unpacked,
# and fetches it). Included by this folder's CMakeLists.txt and by
# prepare.cmake (`cmake -P`, for npm pack and the NNG test suite).
#
# The file is the upstream release as Debian's source package ships it. Once
# verified it is kept beside this recipe, where a rebuild (cmake-js rebuild
# wipes build/), the sanitizer build and the packed tarball all find it.

include(${CMAKE_CURRENT_LIST_DIR}/../debian_source.cmake)

set(PAIRLINK_MBEDTLS_NAME "Mbed TLS")
set(PAIRLINK_MBEDTLS_VERSION 3.6.6)
set(PAIRLINK_MBEDTLS_DIR mbedtls)
set(PAIRLINK_MBEDTLS_DEBIAN_PACKAGE mbedtls)
set(PAIRLINK_MBEDTLS_DEBIAN_VERSION 3.6.6-0.1~deb13u1)
set(PAIRLINK_MBEDTLS_DEBIAN_SUITE trixie)
set(PAIRLINK_MBEDTLS_DEBIAN_POOL pool/main/m/mbedtls/)
set(PAIRLINK_MBEDTLS_FILE mbedtls_3.6.6.orig.tar.bz2)
set(PAIRLINK_MBEDTLS_SIZE 5508045)
set(PAIRLINK_MBEDTLS_SHA256 8fb65fae8dcae5840f793c0a334860a411f884cc537ea290ce1c52bb64ca007a)
set(PAIRLINK_MBEDTLS_STORE ${CMAKE_CURRENT_LIST_DIR}/${PAIRLINK_MBEDTLS_FILE})
