# Run at build time (cmake -P) to write the header that carries the
# program's full version:
#   -DSOURCE_DIR=<top of the source tree> -DVERSION=<project() version>
#   -DOUTPUT=<header to write> [-DGIT=<git executable>]
#
# The full version is VERSION itself when HEAD is the release tag vVERSION.
# A source tarball made by scripts/release.sh is no git checkout: its
# .tarball-version file holds the full version of the commit it was made
# from, so a build from it prints the name the tarball has. A checkout
# past that tag reads as git describe shows it, without the tag's "v"
# (0.2.0-5-gabc1234); a checkout where the tag does not exist yet gets the
# short commit as build metadata (0.2.0+gabc1234). The header is rewritten
# only when its text changes, so an unchanged version rebuilds nothing.
set(full "${VERSION}")
set(own_checkout FALSE)
if(GIT)
  # Only the tree's own repository counts: a tarball unpacked inside some
  # other checkout must not take that checkout's commit.
  execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    RESULT_VARIABLE top_status OUTPUT_VARIABLE top
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(top_status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(top_status EQUAL 0 AND top STREQUAL src)
    set(own_checkout TRUE)
    execute_process(
      COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --abbrev=7
              --match "v${VERSION}"
      RESULT_VARIABLE describe_status OUTPUT_VARIABLE described
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(describe_status EQUAL 0 AND described MATCHES "^v(.+)$")
      set(full "${CMAKE_MATCH_1}")
    else()
      execute_process(
        COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
        RESULT_VARIABLE head_status OUTPUT_VARIABLE head
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        set(full "${VERSION}+g${head}")
      endif()
    endif()
  endif()
endif()

if(NOT own_checkout AND EXISTS "${SOURCE_DIR}/.tarball-version")
  file(STRINGS "${SOURCE_DIR}/.tarball-version" tarball LIMIT_COUNT 1)
  # Only a version of this project() version counts.
  string(REGEX REPLACE "([.+])" "\\\\\\1" quoted "${VERSION}")
  if(tarball MATCHES "^${quoted}([-+][0-9A-Za-z.+-]+)?$")
    set(full "${tarball}")
  endif()
endif()

set(text "// Written by cmake/DescribeVersion.cmake at build time.
#define VANTREL_FULL_VERSION \"${full}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
