# Unpacks the verified NNG source and applies our patches to it, in the order
# patches/series lists them. The tree is made again whenever the source or a
# listed patch changes, and only then, so an unchanged recipe rebuilds nothing.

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
  # What the tree is made of: the source's hash, then each patch's name and hash.
  set(recipe "${PAIRLINK_NNG_SHA256}")
  foreach(patch IN LISTS patches)
    get_filename_component(name "${patch}" NAME)
    file(SHA256 "${patch}" patch_hash)
    string(APPEND recipe "\n${name} ${patch_hash}")
  endforeach()
  set(tree "${destination}/nng-${PAIRLINK_NNG_VERSION}")
  set(stamp "${tree}/.pairlink-recipe")
  set(${out} "${tree}" PARENT_SCOPE)
  if(EXISTS "${stamp}")
    file(READ "${stamp}" made_from)
    if(made_from STREQUAL recipe)
      return()
    endif()
  endif()

  # Unpack beside the tree and move it in place only once it is whole, so an
  # interrupted configure never leaves a half-patched tree that looks made.
  # TOUCH dates every file now: the archive's old dates would hide, from the
  # build tool, a file that changes back when a patch is dropped.
  set(staging "${destination}/.unpacking")
  file(REMOVE_RECURSE "${staging}")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${staging}" TOUCH)
  set(unpacked "${staging}/nng-${PAIRLINK_NNG_VERSION}")
  if(NOT EXISTS "${unpacked}/CMakeLists.txt")
    message(FATAL_ERROR "${tarball} did not unpack to nng-${PAIRLINK_NNG_VERSION}/.")
  endif()
  if(patches)
    find_program(PAIRLINK_PATCH patch)
    if(NOT PAIRLINK_PATCH)
      message(FATAL_ERROR "Applying pairlink's NNG patches needs patch(1): apt-get install -y patch")
    endif()
  endif()
  foreach(patch IN LISTS patches)
    get_filename_component(name "${patch}" NAME)
    # No fuzz and no reversed patches: a patch applies exactly or not at all.
    execute_process(
      COMMAND ${PAIRLINK_PATCH} -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -i "${patch}"
      WORKING_DIRECTORY "${unpacked}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "The NNG patch ${name} does not apply to NNG ${PAIRLINK_NNG_VERSION} "
        "with the patches listed before it:\n${output}${errors}")
    endif()
  endforeach()
  file(WRITE "${unpacked}/.pairlink-recipe" "${recipe}")
  file(REMOVE_RECURSE "${tree}")
  file(RENAME "${unpacked}" "${tree}")
  file(REMOVE_RECURSE "${staging}")
  list(LENGTH patches patch_count)
  message(STATUS "NNG ${PAIRLINK_NNG_VERSION}: unpacked with ${patch_count} patch(es) into ${tree}")
endfunction()
