# The libraries the program is written on. Their static archives are always
# linked, so the debug and release builds run the same library code; the
# release build adds -static for the C library and the C++ runtime.
find_package(Threads REQUIRED)

function(vantrel_static_library var name header)
  find_library(${var}_LIB NAMES lib${name}.a REQUIRED)
  find_path(${var}_INCLUDE NAMES ${header} REQUIRED)
  set(${var}_LIB ${${var}_LIB} PARENT_SCOPE)
  set(${var}_INCLUDE ${${var}_INCLUDE} PARENT_SCOPE)
endfunction()

vantrel_static_library(NGHTTP2 nghttp2 nghttp2/nghttp2.h)
vantrel_static_library(CARES cares ares.h)
vantrel_static_library(PROTOBUF_LITE protobuf-lite google/protobuf/message_lite.h)
vantrel_static_library(SSL ssl openssl/ssl.h)
vantrel_static_library(CRYPTO crypto openssl/crypto.h)
vantrel_static_library(ZLIB z zlib.h)
find_program(PROTOC protoc REQUIRED)

add_library(vantrel_dep_nghttp2 INTERFACE)
target_link_libraries(vantrel_dep_nghttp2 INTERFACE ${NGHTTP2_LIB})
target_compile_definitions(vantrel_dep_nghttp2 INTERFACE NGHTTP2_STATICLIB)

add_library(vantrel_dep_cares INTERFACE)
target_link_libraries(vantrel_dep_cares INTERFACE ${CARES_LIB})
target_compile_definitions(vantrel_dep_cares INTERFACE CARES_STATICLIB)

add_library(vantrel_dep_protobuf INTERFACE)
target_link_libraries(vantrel_dep_protobuf INTERFACE ${PROTOBUF_LITE_LIB}
                      Threads::Threads)

add_library(vantrel_dep_openssl INTERFACE)
target_link_libraries(vantrel_dep_openssl INTERFACE ${SSL_LIB} ${CRYPTO_LIB}
                      Threads::Threads ${CMAKE_DL_LIBS})

add_library(vantrel_dep_zlib INTERFACE)
target_link_libraries(vantrel_dep_zlib INTERFACE ${ZLIB_LIB})

# Every binary that links the archives relinks when one of them changes.
# make compares file times, and dpkg gives an archive the time it had in its
# package: a security update's libssl.a can be older than a binary linked
# before the update, and would never be linked in. So a stamp records each
# archive's size and time; it is rewritten, at every build, only when one of
# them differs from before, and the binaries depend on it.
set(VANTREL_ARCHIVES ${NGHTTP2_LIB} ${CARES_LIB} ${PROTOBUF_LITE_LIB}
    ${SSL_LIB} ${CRYPTO_LIB} ${ZLIB_LIB})
set(VANTREL_ARCHIVE_STAMP ${CMAKE_BINARY_DIR}/static-archives.stamp)
set(archive_stamp_script ${CMAKE_CURRENT_LIST_DIR}/ArchiveStamp.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -DSTAMP=${VANTREL_ARCHIVE_STAMP}
                        "-DARCHIVES=${VANTREL_ARCHIVES}"
                        -P ${archive_stamp_script})
add_custom_target(vantrel_archive_stamp
  COMMAND ${CMAKE_COMMAND} -DSTAMP=${VANTREL_ARCHIVE_STAMP}
          "-DARCHIVES=${VANTREL_ARCHIVES}" -P ${archive_stamp_script}
  BYPRODUCTS ${VANTREL_ARCHIVE_STAMP}
  COMMENT "Checking the static archives for changes"
  VERBATIM)
foreach(dep nghttp2 cares protobuf openssl zlib)
  add_dependencies(vantrel_dep_${dep} vantrel_archive_stamp)
  set_property(TARGET vantrel_dep_${dep} APPEND PROPERTY
               INTERFACE_LINK_DEPENDS ${VANTREL_ARCHIVE_STAMP})
endforeach()
