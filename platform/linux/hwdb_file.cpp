// udev's compiled hardware database: finding the file in systemd's order,
// opening it and checking its header, or taking a database held in memory.
// The lookups are in hwdb_names.cpp, the reads in hwdb_pages.cpp.
#include "platform/linux/hwdb_names.h"
#include "platform/linux/hwdb_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using hwdb::child_fields;
using hwdb::fits;
using hwdb::header_fields;
using hwdb::le;
using hwdb::node_fields;
using hwdb::read_whole;
using hwdb::value_fields_v1;

constexpr const char* const system_paths[] = {
    "/etc/systemd/hwdb/hwdb.bin",     "/etc/udev/hwdb.bin",     "/usr/lib/systemd/hwdb/hwdb.bin",
    "/lib/systemd/hwdb/hwdb.bin",     "/usr/lib/udev/hwdb.bin", "/lib/udev/hwdb.bin",
};
const char* configured_path = nullptr;  // null: the system's paths

constexpr unsigned char signature[8] = {'K', 'S', 'L', 'P', 'H', 'H', 'R', 'H'};

// Checks the header in `file.header` against the file's size and fills in
// the record sizes and the root; a copy on the heap, with the memory its
// lookups work in (hwdb::keep), null where it is unusable.
HwdbFile* checked(HwdbFile file) {
    const unsigned char* h = file.header;
    if (file.size < header_fields || std::memcmp(h, signature, sizeof signature) != 0 || le(h + 16, 8) != file.size) {
        return nullptr;
    }
    file.header_size = le(h + 24, 8);
    file.node_size = le(h + 32, 8);
    file.child_size = le(h + 40, 8);
    file.value_size = le(h + 48, 8);
    file.root = le(h + 56, 8);
    if (file.header_size < header_fields || file.header_size > file.size || file.node_size < node_fields ||
        file.child_size < child_fields || file.value_size < value_fields_v1 || file.node_size > file.size ||
        file.child_size > file.size || file.value_size > file.size || !fits(file, file.root, 1, file.node_size) ||
        file.root < file.header_size) {
        return nullptr;
    }
    return hwdb::keep(file);
}

// The file at `path`, its header read and checked; null where it is unusable.
// Sets *missing where it does not exist.
HwdbFile* open_file(const char* path, bool* missing) {
    // O_NONBLOCK: a FIFO in the database's place must not block the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) {
        return nullptr;
    }
    HwdbFile file{};
    file.fd = fd;
    HwdbFile* handle = nullptr;
    if (fstat(fd, &file.at_open) == 0 && S_ISREG(file.at_open.st_mode) &&
        static_cast<std::uint64_t>(file.at_open.st_size) <= SIZE_MAX &&
        file.at_open.st_size >= static_cast<off_t>(header_fields) &&
        read_whole(fd, file.header, sizeof file.header, 0)) {
        file.size = static_cast<std::size_t>(file.at_open.st_size);
        handle = checked(file);
    }
    if (handle == nullptr) {
        close(fd);
    }
    return handle;
}

}  // namespace

HwdbFile* hwdb_open() {
    bool missing = false;
    if (configured_path != nullptr) {
        return configured_path[0] == '\0' ? nullptr : open_file(configured_path, &missing);
    }
    for (const char* path : system_paths) {
        HwdbFile* file = open_file(path, &missing);
        if (!missing) {
            return file;
        }
    }
    return nullptr;
}

HwdbFile* hwdb_open_memory(const void* data, std::size_t size) {
    if (data == nullptr || size < header_fields) {
        return nullptr;
    }
    HwdbFile file{};
    file.fd = -1;
    file.memory = static_cast<const unsigned char*>(data);
    file.size = size;
    std::memcpy(file.header, data, sizeof file.header);
    return checked(file);
}

void hwdb_set_path(const char* path) {
    configured_path = path;
}
