# The recipe outside a build: `cmake -P third_party/nng/prepare.cmake` makes
# sure the verified source is kept here (npm's prepack runs it, so the packed
# tarball ships it); with -DPAIRLINK_NNG_TREE_DIR=<dir> before -P it also
# makes the patched tree in <dir> (scripts/test-nng.js). -DPAIRLINK_NNG_WORK_DIR
# names where apt-get works (default: build/nng-apt of the checkout).
# Prints nothing on standard output when there is nothing to do, since
# `npm pack --json` shares it.

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/source.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tree.cmake)

if(NOT PAIRLINK_NNG_WORK_DIR)
  get_filename_component(PAIRLINK_NNG_WORK_DIR ${CMAKE_CURRENT_LIST_DIR}/../../build/nng-apt ABSOLUTE)
endif()
pairlink_source(tarball NNG ${PAIRLINK_NNG_WORK_DIR})
if(PAIRLINK_NNG_TREE_DIR)
  get_filename_component(destination ${PAIRLINK_NNG_TREE_DIR} ABSOLUTE)
  pairlink_nng_tree(tree ${tarball} ${destination})
endif()
