# `cmake -P scripts/apt-mirror.cmake` prints (on standard error) the URI of
# the machine's own Debian archive, as the source recipes' fetch finds it
# (third_party/debian_source.cmake), for the scripts that fetch other Debian
# packages (scripts/debian-roots.js).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../third_party/debian_source.cmake)
pairlink_source_apt_mirror(mirror)
message(NOTICE "${mirror}")
