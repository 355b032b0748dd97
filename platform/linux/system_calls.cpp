// The system calls that the C library may lack (system_calls.h).
#include "platform/linux/system_calls.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if USBREPORT_LIBC_GETDENTS64
#include <dirent.h>
#endif

namespace {

// struct linux_dirent64 as the kernel writes it: the inode number (8 bytes),
// the offset of the next record (8), this record's length (2), the entry's
// type (1), then the name and its NUL, padded to a multiple of 8 bytes.
constexpr std::size_t record_length_at = 16;
constexpr std::size_t name_at = 19;

#if USBREPORT_LIBC_GETDENTS64
// The C library's getdents64 hands over the kernel's records as they are.
static_assert(offsetof(dirent64, d_reclen) == record_length_at && offsetof(dirent64, d_name) == name_at);
#endif

}  // namespace

int linux_close_range(unsigned first, unsigned last) {
#if USBREPORT_LIBC_CLOSE_RANGE
    return close_range(first, last, 0);
#else
    return static_cast<int>(syscall(SYS_close_range, static_cast<unsigned long>(first),
                                    static_cast<unsigned long>(last), 0UL));
#endif
}

ssize_t linux_getdents64(int fd, void* records, std::size_t size) {
#if USBREPORT_LIBC_GETDENTS64
    return getdents64(fd, records, size);
#else
    return static_cast<ssize_t>(syscall(SYS_getdents64, static_cast<long>(fd), records,
                                        static_cast<unsigned long>(size)));
#endif
}

const char* directory_entry_name(const char* records, std::size_t size, std::size_t& at) {
    if (at > size || size - at <= name_at) {
        return nullptr;
    }
    std::uint16_t length;
    std::memcpy(&length, records + at + record_length_at, sizeof length);
    if (length <= name_at || length > size - at) {
        return nullptr;
    }
    const char* const name = records + at + name_at;
    if (std::memchr(name, '\0', length - name_at) == nullptr) {
        return nullptr;
    }
    at += length;
    return name;
}
