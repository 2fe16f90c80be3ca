# `cmake -P scripts/apt-mirror.cmake` prints (on standard error) the URI of
# the machine's own Debian archive, as the NNG source fetch finds it, for the
# scripts that fetch other Debian packages (scripts/debian-roots.js).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../third_party/nng/source.cmake)
pairlink_nng_apt_mirror(mirror)
message(NOTICE "${mirror}")
