# Our patches to NNG, in the order patches/series lists them; the shared
# pairlink_source_tree (../debian_source.cmake) unpacks the verified source
# and applies them.

set(PAIRLINK_NNG_PATCH_DIR ${CMAKE_CURRENT_LIST_DIR}/patches)
set(PAIRLINK_NNG_SERIES ${PAIRLINK_NNG_PATCH_DIR}/series)

# Sets <out> to the patch files the series lists, in order. A line is one
# file name; blank lines and lines starting with # are skipped.
function(pairlink_nng_patches out)
  file(STRINGS "${PAIRLINK_NNG_SERIES}" lines)
  set(patches "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    if(name STREQUAL "" OR name MATCHES "^#")
      continue()
    endif()
    if(NOT name MATCHES "^[0-9][0-9][0-9][0-9]-[A-Za-z0-9._-]+\\.patch$")
      message(FATAL_ERROR "${PAIRLINK_NNG_SERIES} lists \"${name}\", which is not a NNNN-name.patch file name.")
    endif()
    if(NOT EXISTS "${PAIRLINK_NNG_PATCH_DIR}/${name}")
      message(FATAL_ERROR "${PAIRLINK_NNG_SERIES} lists ${name}, which is not in ${PAIRLINK_NNG_PATCH_DIR}.")
    endif()
    list(APPEND patches "${PAIRLINK_NNG_PATCH_DIR}/${name}")
  endforeach()
  set(${out} "${patches}" PARENT_SCOPE)
endfunction()

# Makes <destination>/nng-<version>, the patched tree of <tarball>, unless it
# is already made from the same source and patches; sets <out> to its path.
function(pairlink_nng_tree out tarball destination)
  pairlink_nng_patches(patches)
  pairlink_source_tree(tree NNG "${tarball}" "${destination}" ${patches})
  set(${out} "${tree}" PARENT_SCOPE)
endfunction()
