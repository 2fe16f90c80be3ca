# NNG's pinned source: which file the build takes, where it comes from, and the
# check it must pass before anything of it is unpacked. Included by this
# folder's CMakeLists.txt and by prepare.cmake (`cmake -P`, for npm pack and
# the NNG test suite).
#
# The file is the upstream release as Debian's source package ships it. Once
# verified it is kept beside this recipe, where a rebuild (cmake-js rebuild
# wipes build/), the sanitizer build and the packed tarball all find it.

set(PAIRLINK_NNG_VERSION 1.10.1)
set(PAIRLINK_NNG_DEBIAN_PACKAGE nng)
set(PAIRLINK_NNG_DEBIAN_VERSION 1.10.1-2)
set(PAIRLINK_NNG_DEBIAN_SUITE trixie)
set(PAIRLINK_NNG_FILE nng_1.10.1.orig.tar.gz)
set(PAIRLINK_NNG_SIZE 769608)
set(PAIRLINK_NNG_SHA256 a05936a64851809ea4b6d4d96d80f2a1b815ef14d6c4f6dd2c8716bd38dd1822)
set(PAIRLINK_NNG_STORE ${CMAKE_CURRENT_LIST_DIR}/${PAIRLINK_NNG_FILE})

# Sets <out> to what is wrong with <file> as the pinned source, or to "".
function(pairlink_nng_check_file out file)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    set(${out} "does not exist" PARENT_SCOPE)
    return()
  endif()
  file(SIZE "${file}" size)
  file(SHA256 "${file}" sha256)
  if(NOT size EQUAL PAIRLINK_NNG_SIZE OR NOT sha256 STREQUAL PAIRLINK_NNG_SHA256)
    set(${out} "is not that file (${size} bytes, SHA-256 ${sha256})" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The one message every failure to find the source ends with: what went
# wrong, then each way out.
function(pairlink_nng_source_failed problem)
  message(FATAL_ERROR
    "pairlink builds NNG ${PAIRLINK_NNG_VERSION} from its pinned source, the file "
    "${PAIRLINK_NNG_FILE} (${PAIRLINK_NNG_SIZE} bytes, SHA-256 ${PAIRLINK_NNG_SHA256}), "
    "and ${problem}.\n"
    "Ways out:\n"
    "  - On Debian, leave PAIRLINK_NNG_SOURCE unset: the build then fetches the file with apt-get, "
    "from the source package ${PAIRLINK_NNG_DEBIAN_PACKAGE} ${PAIRLINK_NNG_DEBIAN_VERSION} of Debian "
    "${PAIRLINK_NNG_DEBIAN_SUITE}, through the mirror this machine's apt already uses (apt's own "
    "settings are not changed).\n"
    "  - Anywhere, get that file (pool/main/n/nng/ on a Debian mirror) and name it in "
    "PAIRLINK_NNG_SOURCE, in the environment or as a CMake -D:\n"
    "        PAIRLINK_NNG_SOURCE=/path/to/${PAIRLINK_NNG_FILE} npm install\n"
    "    The build checks it and keeps a copy at ${PAIRLINK_NNG_STORE} for later builds.")
endfunction()

# Sets <out> to the first URI of the machine's own Debian archive: a
# sources.list.d/*.sources stanza or a sources.list line for the machine's
# release (so not its -security or -updates suite), or "" when none is found.
function(pairlink_nng_apt_mirror out)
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

# Fetches the pinned file with apt's own client into <work_dir>, through a
# private configuration that lists only Debian's source archive of the
# pinned suite on the machine's mirror. Sets <out_file> to the downloaded
# file, or <out_problem> to why there is none.
function(pairlink_nng_apt_fetch out_file out_problem work_dir)
  set(${out_file} "" PARENT_SCOPE)
  find_program(PAIRLINK_APT_GET apt-get)
  if(NOT PAIRLINK_APT_GET)
    set(${out_problem} "it is not there, and this machine has no apt-get to fetch it" PARENT_SCOPE)
    return()
  endif()
  pairlink_nng_apt_mirror(mirror)
  if(mirror STREQUAL "")
    set(${out_problem} "it is not there, and no Debian mirror to fetch it from was found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list" PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}/lists/partial" "${work_dir}/cache/archives/partial" "${work_dir}/download")
  set(source_line "deb-src ${mirror} ${PAIRLINK_NNG_DEBIAN_SUITE} main")
  file(WRITE "${work_dir}/sources.list" "${source_line}\n")
  set(apt ${PAIRLINK_APT_GET} -q
    -o "Dir::Etc::sourcelist=${work_dir}/sources.list" -o Dir::Etc::sourceparts=/nonexistent
    -o "Dir::State::Lists=${work_dir}/lists" -o "Dir::Cache=${work_dir}/cache")
  message(NOTICE "NNG: fetching ${PAIRLINK_NNG_FILE} with apt-get (${source_line})")
  foreach(step update "source;--download-only;${PAIRLINK_NNG_DEBIAN_PACKAGE}=${PAIRLINK_NNG_DEBIAN_VERSION}")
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
  set(${out_file} "${work_dir}/download/${PAIRLINK_NNG_FILE}" PARENT_SCOPE)
endfunction()

# Sets <out> to a verified copy of the pinned source, taken in this order from
# PAIRLINK_NNG_SOURCE (a CMake variable, else the environment), the kept copy,
# or apt; anything else stops the build with the one message above.
function(pairlink_nng_source out work_dir)
  set(given "${PAIRLINK_NNG_SOURCE}")
  if(given STREQUAL "")
    set(given "$ENV{PAIRLINK_NNG_SOURCE}")
  endif()
  if(NOT given STREQUAL "")
    get_filename_component(given "${given}" ABSOLUTE)
    pairlink_nng_check_file(problem "${given}")
    if(problem)
      pairlink_nng_source_failed("PAIRLINK_NNG_SOURCE names ${given}, which ${problem}")
    endif()
    set(found "${given}")
  elseif(EXISTS "${PAIRLINK_NNG_STORE}")
    pairlink_nng_check_file(problem "${PAIRLINK_NNG_STORE}")
    if(problem)
      pairlink_nng_source_failed("the kept copy ${PAIRLINK_NNG_STORE} ${problem}; remove it")
    endif()
    set(${out} "${PAIRLINK_NNG_STORE}" PARENT_SCOPE)
    return()
  else()
    pairlink_nng_apt_fetch(found problem "${work_dir}")
    if(found STREQUAL "")
      pairlink_nng_source_failed("${problem}")
    endif()
    pairlink_nng_check_file(problem "${found}")
    if(problem)
      pairlink_nng_source_failed("the file apt-get fetched ${problem}")
    endif()
  endif()
  # Keep the verified file for later builds; a folder that cannot be written
  # (an installed package owned by someone else) just uses it where it is.
  file(COPY_FILE "${found}" "${PAIRLINK_NNG_STORE}.partial" RESULT copied)
  if(copied EQUAL 0)
    file(RENAME "${PAIRLINK_NNG_STORE}.partial" "${PAIRLINK_NNG_STORE}")
    set(found "${PAIRLINK_NNG_STORE}")
    file(REMOVE_RECURSE "${work_dir}")
  else()
    file(REMOVE "${PAIRLINK_NNG_STORE}.partial")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
