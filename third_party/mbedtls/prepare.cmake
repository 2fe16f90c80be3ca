# The recipe outside a build: `cmake -P third_party/mbedtls/prepare.cmake`
# makes sure the verified source is kept here (npm's prepack runs it, so the
# packed tarball ships it); with -DPAIRLINK_MBEDTLS_TREE_DIR=<dir> before -P
# it also unpacks the tree in <dir> (scripts/test-nng.js).
# -DPAIRLINK_MBEDTLS_WORK_DIR names where apt-get works (default:
# build/mbedtls-apt of the checkout). Prints nothing on standard output when
# there is nothing to do, since `npm pack --json` shares it.

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/source.cmake)

if(NOT PAIRLINK_MBEDTLS_WORK_DIR)
  get_filename_component(PAIRLINK_MBEDTLS_WORK_DIR ${CMAKE_CURRENT_LIST_DIR}/../../build/mbedtls-apt ABSOLUTE)
endif()
pairlink_source(tarball MBEDTLS ${PAIRLINK_MBEDTLS_WORK_DIR})
if(PAIRLINK_MBEDTLS_TREE_DIR)
  get_filename_component(destination ${PAIRLINK_MBEDTLS_TREE_DIR} ABSOLUTE)
  pairlink_source_tree(tree MBEDTLS ${tarball} ${destination})
endif()
