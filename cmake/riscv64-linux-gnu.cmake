# Cross-compiling for 64-bit RISC-V Linux (Debian riscv64) with Debian's cross
# compiler, package g++-riscv64-linux-gnu, and its own C library in
# /usr/riscv64-linux-gnu (libc6-dev-riscv64-cross). Debian 12 has no riscv64
# port to add through multiarch, so GoogleTest for the tests is compiled from
# the source that the googletest package ships, with this same file (cmake/linux_cross_build.cmake
# does it); the C compiler is set for that build. Test programs run under
# qemu-user, with the cross compiler's directory as the root where the loader
# and libraries are found.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64-static;-L;/usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
