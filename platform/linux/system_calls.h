// The system calls that the Linux layer makes where the C library may have no
// function for them.
//
// close_range: glibc has it from 2.34; musl has none.
// getdents64: glibc has it from 2.30. musl 1.2.3 has it only as a macro for
// its getdents, which takes a struct dirent *; from 1.2.4 on it is declared
// only under _LARGEFILE64_SOURCE.
//
// Each function below calls the C library's own where the configure step
// found one that fits (USBREPORT_LIBC_CLOSE_RANGE, USBREPORT_LIBC_GETDENTS64),
// and makes the system call itself where it did not. The tests build both
// forms, and put hooks of their own in front of these names with the linker's
// --wrap, so that each call can be made to fail whichever form is built.
#pragma once

#include <sys/types.h>

#include <cstddef>

extern "C" {

// Closes the descriptors `first` to `last`, as close_range(first, last, 0).
// 0, or -1 with errno (ENOSYS before Linux 5.9, or under a seccomp filter that
// refuses it).
int linux_close_range(unsigned first, unsigned last);

// Reads the next entries of the directory open as `fd` into `records`, at most
// `size` bytes, as the kernel's linux_dirent64 records (directory_entry_name
// reads them). The bytes read, 0 at the end of the directory, or -1 with errno.
ssize_t linux_getdents64(int fd, void* records, std::size_t size);
}

// The name of the record that starts at `at` among the `size` bytes that
// linux_getdents64 gave, and `at` moved past that record. Nothing in the
// records is trusted: a record that is cut short, whose length is too small or
// runs past `size`, or whose name has no NUL within it, gives nullptr, with
// `at` left as it was. The fields are copied out, so `records` needs no
// alignment.
const char* directory_entry_name(const char* records, std::size_t size, std::size_t& at);
