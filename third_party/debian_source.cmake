# The pinned source of a bundled library: the check a file must pass, the one
# message every failure to find it ends with, the fetch through apt's own
# client, and the patched tree the build compiles. Shared by third_party/nng/
# and third_party/mbedtls/, whose source.cmake pins the file.
#
# Each function takes the library's <lib> prefix (NNG, MBEDTLS) and reads the
# pins its source.cmake sets, PAIRLINK_<lib>_ followed by:
#   NAME             what messages call it ("NNG", "Mbed TLS")
#   VERSION          the upstream version; the archive unpacks to <DIR>-<VERSION>/
#   DIR              that folder's name before the version ("nng", "mbedtls")
#   DEBIAN_PACKAGE, DEBIAN_VERSION, DEBIAN_SUITE, DEBIAN_POOL
#                    the Debian source package that ships the file, and where
#                    a mirror keeps it (pool/main/n/nng/)
#   FILE, SIZE, SHA256
#                    the file, the upstream release as that package ships it
#   STORE            where the verified file is kept, beside its recipe: a
#                    rebuild (cmake-js rebuild wipes build/), the sanitizer
#                    build and the packed tarball all find it there
# A file named in PAIRLINK_<lib>_SOURCE (a CMake variable, else the
# environment) is taken first.

# Sets <out> to what is wrong with <file> as <lib>'s pinned source, or to "".
function(pairlink_source_check_file out lib file)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    set(${out} "does not exist" PARENT_SCOPE)
    return()
  endif()
  file(SIZE "${file}" size)
  file(SHA256 "${file}" sha256)
  if(NOT size EQUAL PAIRLINK_${lib}_SIZE OR NOT sha256 STREQUAL PAIRLINK_${lib}_SHA256)
    set(${out} "is not that file (${size} bytes, SHA-256 ${sha256})" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The one message every failure to find <lib>'s source ends with: what went
# wrong, then each way out.
function(pairlink_source_failed lib problem)
  set(name ${PAIRLINK_${lib}_NAME})
  set(file ${PAIRLINK_${lib}_FILE})
  set(variable PAIRLINK_${lib}_SOURCE)
  message(FATAL_ERROR
    "pairlink builds ${name} ${PAIRLINK_${lib}_VERSION} from its pinned source, the file "
    "${file} (${PAIRLINK_${lib}_SIZE} bytes, SHA-256 ${PAIRLINK_${lib}_SHA256}), "
    "and ${problem}.\n"
    "Ways out:\n"
    "  - On Debian, leave ${variable} unset: the build then fetches the file with apt-get, "
    "from the source package ${PAIRLINK_${lib}_DEBIAN_PACKAGE} ${PAIRLINK_${lib}_DEBIAN_VERSION} of Debian "
    "${PAIRLINK_${lib}_DEBIAN_SUITE}, through the mirror this machine's apt already uses (apt's own "
    "settings are not changed).\n"
    "  - Anywhere, get that file (${PAIRLINK_${lib}_DEBIAN_POOL} on a Debian mirror) and name it in "
    "${variable}, in the environment or as a CMake -D:\n"
    "        ${variable}=/path/to/${file} npm install\n"
    "    The build checks it and keeps a copy at ${PAIRLINK_${lib}_STORE} for later builds.")
endfunction()

# Sets <out> to the first URI of the machine's own Debian archive: a
# sources.list.d/*.sources stanza or a sources.list line for the machine's
# release (so not its -security or -updates suite), or "" when none is found.
function(pairlink_source_apt_mirror out)
  set(codename "")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release release REGEX "^VERSION_CODENAME=")
    string(REGEX REPLACE "^VERSION_CODENAME=\"?([^\"]*)\"?$" "\\1" codename "${release}")
  endif()
  file(GLOB deb822_files /etc/apt/sources.list.d/*.sources)
  foreach(sources_file IN LISTS deb822_files)
    file(READ "${sources_file}" text)
    # No field read here holds a semicolon; the text becomes a list of lines,
    # with an empty line closing the last stanza.
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "\n" ";" lines "${text};")
    set(uris "")
    set(suites "")
    set(types "")
    set(enabled yes)
    foreach(line IN LISTS lines)
      if(line MATCHES "^URIs:[ \t]*(.*)$")
        string(REGEX MATCHALL "[^ \t]+" uris "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^Suites:[ \t]*(.*)$")
        string(REGEX MATCHALL "[^ \t]+" suites "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^Types:[ \t]*(.*)$")
        string(REGEX MATCHALL "[^ \t]+" types "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^Enabled:[ \t]*(no|false)")
        set(enabled no)
      elseif(line MATCHES "^[ \t]*$")
        if(enabled AND uris AND codename IN_LIST suites AND ("deb" IN_LIST types OR "deb-src" IN_LIST types))
          list(GET uris 0 uri)
          set(${out} "${uri}" PARENT_SCOPE)
          return()
        endif()
        set(uris "")
        set(suites "")
        set(types "")
        set(enabled yes)
      endif()
    endforeach()
  endforeach()
  if(EXISTS /etc/apt/sources.list)
    file(STRINGS /etc/apt/sources.list lines REGEX "^[ \t]*deb(-src)?[ \t]")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*deb(-src)?[ \t]+(\\[[^]]*\\][ \t]+)?([^ \t]+)[ \t]+([^ \t]+)"
          AND CMAKE_MATCH_4 STREQUAL codename)
        set(${out} "${CMAKE_MATCH_3}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Fetches <lib>'s pinned file with apt's own client into <work_dir>, through
# a private configuration that lists only Debian's source archive of the
# pinned suite on the machine's mirror. Sets <out_file> to the downloaded
# file, or <out_problem> to why there is none.
function(pairlink_source_apt_fetch out_file out_problem lib work_dir)
  set(${out_file} "" PARENT_SCOPE)
  find_program(PAIRLINK_APT_GET apt-get)
  if(NOT PAIRLINK_APT_GET)
    set(${out_problem} "it is not there, and this machine has no apt-get to fetch it" PARENT_SCOPE)
    return()
  endif()
  pairlink_source_apt_mirror(mirror)
  if(mirror STREQUAL "")
    set(${out_problem} "it is not there, and no Debian mirror to fetch it from was found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list" PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}/lists/partial" "${work_dir}/cache/archives/partial" "${work_dir}/download")
  set(source_line "deb-src ${mirror} ${PAIRLINK_${lib}_DEBIAN_SUITE} main")
  file(WRITE "${work_dir}/sources.list" "${source_line}\n")
  set(apt ${PAIRLINK_APT_GET} -q
    -o "Dir::Etc::sourcelist=${work_dir}/sources.list" -o Dir::Etc::sourceparts=/nonexistent
    -o "Dir::State::Lists=${work_dir}/lists" -o "Dir::Cache=${work_dir}/cache")
  message(NOTICE "${PAIRLINK_${lib}_NAME}: fetching ${PAIRLINK_${lib}_FILE} with apt-get (${source_line})")
  set(package "${PAIRLINK_${lib}_DEBIAN_PACKAGE}=${PAIRLINK_${lib}_DEBIAN_VERSION}")
  foreach(step update "source;--download-only;${package}")
    execute_process(COMMAND ${apt} ${step}
      WORKING_DIRECTORY "${work_dir}/download"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      string(REPLACE ";" " " step_text "${step}")
      # apt's errors are its E: lines; its warnings (W:) would bury them.
      string(REGEX MATCHALL "(^|\n)E: [^\n]*" apt_errors "${errors}")
      if(apt_errors)
        string(REPLACE ";" "" errors "${apt_errors}")
      endif()
      string(STRIP "${errors}" errors)
      set(${out_problem} "it is not there, and `apt-get ${step_text}` through `${source_line}` failed (exit status ${status}): ${errors}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_file} "${work_dir}/download/${PAIRLINK_${lib}_FILE}" PARENT_SCOPE)
endfunction()

# Sets <out> to a verified copy of <lib>'s pinned source, taken in this order
# from PAIRLINK_<lib>_SOURCE (a CMake variable, else the environment), the
# kept copy, or apt in <work_dir>; anything else stops the build with the one
# message above.
function(pairlink_source out lib work_dir)
  set(store "${PAIRLINK_${lib}_STORE}")
  set(given "${PAIRLINK_${lib}_SOURCE}")
  if(given STREQUAL "")
    set(given "$ENV{PAIRLINK_${lib}_SOURCE}")
  endif()
  if(NOT given STREQUAL "")
    get_filename_component(given "${given}" ABSOLUTE)
    pairlink_source_check_file(problem ${lib} "${given}")
    if(problem)
      pairlink_source_failed(${lib} "PAIRLINK_${lib}_SOURCE names ${given}, which ${problem}")
    endif()
    set(found "${given}")
  elseif(EXISTS "${store}")
    pairlink_source_check_file(problem ${lib} "${store}")
    if(problem)
      pairlink_source_failed(${lib} "the kept copy ${store} ${problem}; remove it")
    endif()
    set(${out} "${store}" PARENT_SCOPE)
    return()
  else()
    pairlink_source_apt_fetch(found problem ${lib} "${work_dir}")
    if(found STREQUAL "")
      pairlink_source_failed(${lib} "${problem}")
    endif()
    pairlink_source_check_file(problem ${lib} "${found}")
    if(problem)
      pairlink_source_failed(${lib} "the file apt-get fetched ${problem}")
    endif()
  endif()
  # Keep the verified file for later builds; a folder that cannot be written
  # (an installed package owned by someone else) just uses it where it is.
  file(COPY_FILE "${found}" "${store}.partial" RESULT copied)
  if(copied EQUAL 0)
    file(RENAME "${store}.partial" "${store}")
    set(found "${store}")
    file(REMOVE_RECURSE "${work_dir}")
  else()
    file(REMOVE "${store}.partial")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Makes <destination>/<DIR>-<VERSION>, the tree of <lib>'s verified <tarball>
# with the <patches> files applied in order (none for a library built as
# released), unless it is already made from the same source and patches;
# sets <out> to its path. The tree is made again whenever the source or a
# patch changes, and only then, so an unchanged recipe rebuilds nothing.
function(pairlink_source_tree out lib tarball destination)
  set(patches ${ARGN})
  set(name ${PAIRLINK_${lib}_NAME})
  set(folder "${PAIRLINK_${lib}_DIR}-${PAIRLINK_${lib}_VERSION}")
  # What the tree is made of: the source's hash, then each patch's name and hash.
  set(recipe "${PAIRLINK_${lib}_SHA256}")
  foreach(patch IN LISTS patches)
    get_filename_component(patch_name "${patch}" NAME)
    file(SHA256 "${patch}" patch_hash)
    string(APPEND recipe "\n${patch_name} ${patch_hash}")
  endforeach()
  set(tree "${destination}/${folder}")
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
  set(staging "${destination}/.unpacking-${PAIRLINK_${lib}_DIR}")
  file(REMOVE_RECURSE "${staging}")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${staging}" TOUCH)
  set(unpacked "${staging}/${folder}")
  if(NOT EXISTS "${unpacked}/CMakeLists.txt")
    message(FATAL_ERROR "${tarball} did not unpack to ${folder}/.")
  endif()
  if(patches)
    find_program(PAIRLINK_PATCH patch)
    if(NOT PAIRLINK_PATCH)
      message(FATAL_ERROR "Applying pairlink's ${name} patches needs patch(1): apt-get install -y patch")
    endif()
  endif()
  foreach(patch IN LISTS patches)
    get_filename_component(patch_name "${patch}" NAME)
    # No fuzz and no reversed patches: a patch applies exactly or not at all.
    execute_process(
      COMMAND ${PAIRLINK_PATCH} -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -i "${patch}"
      WORKING_DIRECTORY "${unpacked}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "The ${name} patch ${patch_name} does not apply to ${name} "
        "${PAIRLINK_${lib}_VERSION} with the patches listed before it:\n${output}${errors}")
    endif()
  endforeach()
  file(WRITE "${unpacked}/.pairlink-recipe" "${recipe}")
  file(REMOVE_RECURSE "${tree}")
  file(RENAME "${unpacked}" "${tree}")
  file(REMOVE_RECURSE "${staging}")
  list(LENGTH patches patch_count)
  message(STATUS "${name} ${PAIRLINK_${lib}_VERSION}: unpacked with ${patch_count} patch(es) into ${tree}")
endfunction()
