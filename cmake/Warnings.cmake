# Warnings for vantrel's own targets (not for generated protobuf code).
# CI turns them into errors with CMAKE_COMPILE_WARNING_AS_ERROR.
set(VANTREL_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2
    -Wmissing-declarations -Wnon-virtual-dtor -Wundef -Wvla -Wconversion
    -Wno-sign-conversion)

function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS})
endfunction()
