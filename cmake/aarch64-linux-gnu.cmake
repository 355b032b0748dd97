# Cross-compiling for 64-bit arm Linux (Debian arm64) with Debian's cross
# compiler, package g++-aarch64-linux-gnu. Libraries for the target (GoogleTest
# for the tests) come from the arm64 packages installed through multiarch, in
# /usr/lib/aarch64-linux-gnu. Test programs run under qemu-user, with the
# cross compiler's C library as the root where the loader and libraries are found.
# The loader found there searches the machine's own multiarch directories first,
# where an arm64 C library of another release (libc6:arm64, which the arm64
# packages pull in) would pair the cross loader with a C library it was not built
# with: a program then hangs as it starts a thread. LD_LIBRARY_PATH keeps the
# loader with its own C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
