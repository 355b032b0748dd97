// udev's compiled hardware database: finding the file in systemd's order,
// opening it and checking its header, or taking a database held in memory;
// and whether the open file is still the one that was opened. The lookups are
// in hwdb_names.cpp and hwdb_walk.cpp, the reads in hwdb_pages.cpp.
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
// lookups work in and `path` (hwdb::keep), null where it is unusable.
HwdbFile* checked(HwdbFile file, const char* path) {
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
    return hwdb::keep(file, path);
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
        handle = checked(file, path);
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
    return checked(file, nullptr);
}

void hwdb_set_path(const char* path) {
    configured_path = path;
}

// Whether the open file is still the one that was opened, after a lookup's
// last read: every read came back whole (the caller knows), and fstat gives
// the device, inode, size and mtime of the open, and the header reads back the
// same. Its ctime alone may have moved, but only where a change of metadata
// that fstat shows accounts for it: a rename over the file (its link count
// falls to 0, as when systemd-hwdb or a package manager puts a new database in
// place), a hard link, a chmod or chown, or a rename of the file itself (the
// name it was opened by no longer leads to it). The bytes of a file are never
// changed by those. A rewrite in place that puts mtime back (touch -r,
// rsync -t --inplace) moves ctime alone and changes none of them: nothing.
// What this cannot see: such a rewrite that also changes one of them; a
// rewrite within one tick of the file system's clock after the last change
// before the open, that keeps the size and the header; and stores through a
// shared mapping of the file, which after the first move neither mtime nor
// ctime.
bool hwdb::unchanged(const HwdbFile& f) {
    if (f.fd < 0) {
        return true;
    }
    struct stat now;
    unsigned char header[sizeof HwdbFile::header];
    const struct stat& then = f.at_open;
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (fstat(f.fd, &now) != 0 || now.st_size != then.st_size || now.st_ino != then.st_ino ||
        now.st_dev != then.st_dev || !same_time(now.st_mtim, then.st_mtim) ||
        !read_whole(f.fd, header, sizeof header, 0) || std::memcmp(header, f.header, sizeof header) != 0) {
        return false;
    }
    if (same_time(now.st_ctim, then.st_ctim) || now.st_nlink != then.st_nlink || now.st_mode != then.st_mode ||
        now.st_uid != then.st_uid || now.st_gid != then.st_gid) {
        return true;
    }
    struct stat named;
    return f.path != nullptr && (stat(f.path, &named) != 0 || named.st_ino != then.st_ino || named.st_dev != then.st_dev);
}
