# Cross-compiling the one 32-bit arm Linux tool with Debian's armel cross
# compiler, package g++-arm-linux-gnueabi: ARMv5TE code with the soft-float
# calling convention and no floating-point instructions, which every 32-bit arm
# processor since ARMv5TE runs (ARMv6, ARMv7, ARMv8 in AArch32), under either
# float ABI. The tool is linked statically, so it needs nothing of the system it
# runs on. Libraries come from the cross compiler's own directory,
# /usr/arm-linux-gnueabi (libc6-dev-armel-cross), and GoogleTest for the tests
# from libgtest-dev:armel through multiarch. Test programs run under qemu-user,
# with that directory as the root where the loader and libraries are found.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-L;/usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
