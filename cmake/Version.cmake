# The one version number is project()'s. Two generated headers carry it:
#   version_config.h  VANTREL_VERSION, the plain version (written at
#                     configure time; the RPC layer's token uses it, so the
#                     wire does not change with each commit);
#   build_version.h   VANTREL_FULL_VERSION, the plain version or the git
#                     describe form (rewritten at each build when HEAD
#                     moved; only the -version text uses it).
find_package(Git QUIET)
set(VANTREL_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VANTREL_GENERATED_INCLUDE}/vantrel)
file(CONFIGURE OUTPUT ${VANTREL_GENERATED_INCLUDE}/vantrel/version_config.h
     CONTENT "// Written by cmake/Version.cmake from project().
#define VANTREL_VERSION \"${PROJECT_VERSION}\"
")

add_custom_target(vantrel_describe_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${VANTREL_GENERATED_INCLUDE}/vantrel/build_version.h
          -DGIT=${GIT_EXECUTABLE}
          -P ${PROJECT_SOURCE_DIR}/cmake/DescribeVersion.cmake
  BYPRODUCTS ${VANTREL_GENERATED_INCLUDE}/vantrel/build_version.h
  COMMENT "version from git describe"
  VERBATIM)

add_library(vantrel_version_config INTERFACE)
target_include_directories(vantrel_version_config INTERFACE
                           ${VANTREL_GENERATED_INCLUDE})
