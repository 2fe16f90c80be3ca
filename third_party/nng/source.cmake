# NNG's pinned source: which file the build takes and where it comes from
# (../debian_source.cmake checks it before anything of it is unpacked, and
# fetches it). Included by this folder's CMakeLists.txt and by prepare.cmake
# (`cmake -P`, for npm pack and the NNG test suite).
#
# The file is the upstream release as Debian's source package ships it. Once
# verified it is kept beside this recipe, where a rebuild (cmake-js rebuild
# wipes build/), the sanitizer build and the packed tarball all find it.

include(${CMAKE_CURRENT_LIST_DIR}/../debian_source.cmake)

set(PAIRLINK_NNG_NAME NNG)
set(PAIRLINK_NNG_VERSION 1.10.1)
set(PAIRLINK_NNG_DIR nng)
set(PAIRLINK_NNG_DEBIAN_PACKAGE nng)
set(PAIRLINK_NNG_DEBIAN_VERSION 1.10.1-2)
set(PAIRLINK_NNG_DEBIAN_SUITE trixie)
set(PAIRLINK_NNG_DEBIAN_POOL pool/main/n/nng/)
set(PAIRLINK_NNG_FILE nng_1.10.1.orig.tar.gz)
set(PAIRLINK_NNG_SIZE 769608)
set(PAIRLINK_NNG_SHA256 a05936a64851809ea4b6d4d96d80f2a1b815ef14d6c4f6dd2c8716bd38dd1822)
set(PAIRLINK_NNG_STORE ${CMAKE_CURRENT_LIST_DIR}/${PAIRLINK_NNG_FILE})
