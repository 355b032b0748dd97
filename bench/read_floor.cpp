// The floor of a whole run that lists ten devices: a program that does nothing
// but what the lines cannot do without. It reads the devices directory and, for
// each device entry, its `uevent` and `product` with plain open, read and close,
// and writes nothing. Linked as the tool is, as a static-pie.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

int main() {
    const int dir = open("/sys/bus/usb/devices", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return 0;
    }
    alignas(dirent64) char entries[2048];
    char page[4096];
    char path[512];
    for (ssize_t got; (got = getdents64(dir, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const std::size_t length = std::strlen(entry->d_name);
            if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr ||
                length + sizeof "/product" > sizeof path) {
                continue;
            }
            std::memcpy(path, entry->d_name, length);
            for (const char* file : {"/uevent", "/product"}) {
                std::memcpy(path + length, file, std::strlen(file) + 1);
                const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    [[maybe_unused]] const ssize_t read_bytes = read(fd, page, sizeof page);
                    close(fd);
                }
            }
        }
    }
    close(dir);
    return 0;
}
