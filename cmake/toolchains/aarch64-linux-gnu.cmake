# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and the arm64 multiarch -dev packages of the
# libraries (libssl-dev:arm64, libnghttp2-dev:arm64, libc-ares-dev:arm64,
# libprotobuf-dev:arm64, zlib1g-dev:arm64). protoc is the build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and headers only from the arm64 places (the multiarch
# directories under /usr and the cross toolchain's own root); programs
# (protoc) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/include/x86_64-linux-gnu)

# Run the arm64 programs of a build (none by default) under qemu.
find_program(VANTREL_QEMU_AARCH64 qemu-aarch64-static)
if(VANTREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_QEMU_AARCH64})
endif()
