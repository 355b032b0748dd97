# Cross-compiling for 32-bit arm Linux with hardware floating point (Debian
# armhf) with Debian's cross compiler, package g++-arm-linux-gnueabihf.
# Libraries for the target (GoogleTest for the tests) come from the armhf
# packages installed through multiarch, in /usr/lib/arm-linux-gnueabihf. Test
# programs run under qemu-user, with the cross compiler's C library as the root
# where the loader and libraries are found.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-L;/usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
