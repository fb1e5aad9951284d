# Release packaging. With VANTREL_DEB_LAYOUT the install rules lay out a
# Debian package (compressed manual page and changelog, copyright file,
# lintian overrides) and CPack's DEB generator packs it:
#   cmake --preset release -B build/dist-amd64 -DVANTREL_DEB_LAYOUT=ON
#   cmake --build build/dist-amd64 && (cd build/dist-amd64 && cpack -G DEB)
# scripts/release.sh does this for amd64 and arm64, with the checks.
option(VANTREL_DEB_LAYOUT "Install in the layout of a Debian package" OFF)

# The package's version: the full version, described now (a package is
# made from a fresh configure). Debian reads "-" as the start of the
# revision, so the describe form's dashes become "+" there
# (0.2.0-5-gabc1234 -> 0.2.0+5+gabc1234).
set(_describe_out ${PROJECT_BINARY_DIR}/package_version.h)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DVERSION=${PROJECT_VERSION} -DOUTPUT=${_describe_out}
          -DGIT=${GIT_EXECUTABLE}
          -P ${PROJECT_SOURCE_DIR}/cmake/DescribeVersion.cmake)
file(STRINGS ${_describe_out} _line REGEX "VANTREL_FULL_VERSION")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" VANTREL_PACKAGE_VERSION "${_line}")
string(REPLACE "-" "+" VANTREL_DEB_VERSION "${VANTREL_PACKAGE_VERSION}")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VANTREL_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(VANTREL_DEB_ARCH arm64)
else()
  set(VANTREL_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The project's maintainers, as they sign the repository's commits.
set(VANTREL_PACKAGE_MAINTAINER "Seed d737d3d8 maintainers <maintainers@users.noreply.c-seed-d737d3d8.example>")

if(VANTREL_DEB_LAYOUT)
  find_program(GZIP gzip REQUIRED)
  set(_deb ${PROJECT_BINARY_DIR}/deb)
  file(MAKE_DIRECTORY ${_deb})
  set(_gz)
  # A native package's changelog.gz is in Debian's changelog format: one
  # entry for this version that points to the project's own changelog,
  # dated with the commit (or, from a tarball, the configure time).
  set(_date "")
  if(GIT_EXECUTABLE AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%aD
      OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT _date)
    string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  file(CONFIGURE OUTPUT ${_deb}/changelog CONTENT "vantrel (${VANTREL_DEB_VERSION}) unstable; urgency=medium

  * vantrel ${VANTREL_PACKAGE_VERSION}. What changed is in
    /usr/share/doc/vantrel/CHANGELOG.md.gz.

 -- ${VANTREL_PACKAGE_MAINTAINER}  ${_date}
")
  foreach(pair "doc/vantrel.1:vantrel.1.gz" "CHANGELOG.md:CHANGELOG.md.gz"
               "${_deb}/changelog:changelog.gz"
               "THIRD_PARTY_NOTICES:THIRD_PARTY_NOTICES.gz")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    # -n: no name or time stamp in the header, so the bytes repeat.
    if(NOT IS_ABSOLUTE "${from}")
      set(from ${PROJECT_SOURCE_DIR}/${from})
    endif()
    add_custom_command(OUTPUT ${_deb}/${to}
      COMMAND ${GZIP} -9n -c ${from} > ${_deb}/${to}
      DEPENDS ${from}
      COMMENT "gzip ${from}")
    list(APPEND _gz ${_deb}/${to})
  endforeach()
  add_custom_target(vantrel_deb_files ALL DEPENDS ${_gz})

  install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${_deb}/vantrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/deb/copyright ${_deb}/changelog.gz
                ${_deb}/CHANGELOG.md.gz ${_deb}/THIRD_PARTY_NOTICES.gz
                README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The binary's CycloneDX SBOM, which scripts/release.sh writes from the
  # link's map file before it runs cpack (a package made by hand has none).
  install(FILES ${_deb}/vantrel.cdx.json DESTINATION ${CMAKE_INSTALL_DOCDIR}
          OPTIONAL)
  install(FILES packaging/deb/lintian-overrides
          DESTINATION share/lintian/overrides RENAME vantrel)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME vantrel)
  set(CPACK_PACKAGE_VERSION ${VANTREL_DEB_VERSION})
  set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "one-shot health check for gRPC servers")
  # CPack puts the summary on the Description line and indents each line
  # of this text by one space below it; an empty line becomes " .".
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vantrel connects once to a gRPC server, makes one
grpc.health.v1.Health/Check call (plaintext or TLS, optionally with a
client certificate, over TCP or a Unix socket, directly or through an
HTTP CONNECT proxy), writes a short verdict to standard error and exits
with a status that tells the caller what happened.

It is one fully static executable, suited to container health checks
and Kubernetes exec probes.")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VANTREL_DEB_ARCH})
  set(CPACK_DEBIAN_FILE_NAME
      "vantrel_${VANTREL_DEB_VERSION}_${VANTREL_DEB_ARCH}.deb")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  include(CPack)
endif()
