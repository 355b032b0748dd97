// Taking the snapshot of the devices directory.
//
// The directory is read once, and with it two files of every device: `uevent`
// (which says whether the entry is a USB device, and gives its identifiers, bus
// and device number) and `product` (its description). A device that reports
// no product string is named from the system's hardware database, as lsusb
// names it; the database is opened only where some device needs it.
//
// A device unplugged while the snapshot is taken is simply not in it. A device
// that is there but whose files cannot be read (no permission, no descriptor
// left, an I/O error) leaves the list incomplete: every device that could be
// read is still in the snapshot, with the reason noted. A database that is
// missing or cannot be used only leaves devices unnamed: the list is complete.
//
// Nothing here needs the C++ runtime library (no exceptions, no objects with
// destructors) or runs before main: the snapshot lives in blocks of malloc.
#include "platform/linux/sysfs_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/hwdb_names.h"
#include "platform/linux/sysfs_uevent.h"
#include "platform/linux/system_calls.h"

namespace {

// A sysfs file holds at most one page; a name from the database is cut there too.
constexpr std::size_t page_size = 4096;

DWORD error_from_errno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Makes room for `more` bytes at the end of the snapshot's text.
bool reserve_text(DeviceSnapshot& snapshot, std::size_t more) {
    if (snapshot.text_capacity - snapshot.text_size >= more) {
        return true;
    }
    const std::size_t capacity = std::max(snapshot.text_capacity * 2, snapshot.text_size + more + 1024);
    char* text = static_cast<char*>(std::realloc(snapshot.text, capacity));
    if (text == nullptr) {
        return false;
    }
    snapshot.text = text;
    snapshot.text_capacity = capacity;
    return true;
}

bool add_device(DeviceSnapshot& snapshot, const SnapshotDevice& device) {
    if (snapshot.device_count == snapshot.device_capacity) {
        const std::size_t capacity = snapshot.device_capacity == 0 ? 16 : snapshot.device_capacity * 2;
        auto* devices =
            static_cast<SnapshotDevice*>(std::realloc(snapshot.devices, capacity * sizeof(SnapshotDevice)));
        if (devices == nullptr) {
            return false;
        }
        snapshot.devices = devices;
        snapshot.device_capacity = capacity;
    }
    snapshot.devices[snapshot.device_count++] = device;
    return true;
}

// Makes the `length` bytes just placed at the end of the snapshot's text (a
// product string, or a name from the database) the device's description, in
// place: one line that is safe to show on a terminal. Each C0 control byte (NUL
// included) and DEL becomes '?', and so does each C1 control in UTF-8 (C2 80 to
// C2 9F), both bytes as one '?'. Everything else stays as it is. The text has
// room for a NUL after it.
void add_description(DeviceSnapshot& snapshot, std::size_t length, SnapshotDevice& device) {
    char* const start = snapshot.text + snapshot.text_size;
    const char* const bytes = start;  // what is read; never behind what is written
    char* out = start;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x20 || byte == 0x7F) {
            *out++ = '?';
        } else if (byte == 0xC2 && i + 1 < length && static_cast<unsigned char>(bytes[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) {
            *out++ = '?';
            ++i;
        } else {
            *out++ = bytes[i];
        }
    }
    *out++ = '\0';
    device.description_offset = snapshot.text_size;
    device.description_size = static_cast<std::size_t>(out - start);
    snapshot.text_size += device.description_size;
}

// What reading the devices directory needs: the directory, and the files read
// so far that are still open.
//
// Files are not closed one by one: while each file opened is the neighbour of
// the one before (the descriptors first_open to last_open, all ours), they are
// left open and closed together, a run at a time, with one close_range. On a
// short run the system calls are much of what the tool costs, and this saves
// nearly one in three.
struct Reader {
    int devices_fd;
    int first_open;  // -1 when none is open
    int last_open;
    int unreadable;  // the first errno that kept a device's file from being read, or 0
};

// Whether a file of an entry that could not be read, with this errno, is gone:
// it does not exist (ENOENT; ENOTDIR where the entry is no directory), or its
// device was unplugged while it was being read (ENODEV). Any other reason
// leaves a device that is there unread.
bool is_gone(int error) {
    return error == ENOENT || error == ENODEV || error == ENOTDIR;
}

void note_unreadable(Reader& reader, int error) {
    if (reader.unreadable == 0) {
        reader.unreadable = error;
    }
}

constexpr int run_max = 64;  // files left open at most

void close_files(Reader& reader) {
    if (reader.first_open < 0) {
        return;
    }
    if (linux_close_range(static_cast<unsigned>(reader.first_open), static_cast<unsigned>(reader.last_open)) != 0) {
        for (int fd = reader.first_open; fd <= reader.last_open; ++fd) {
            close(fd);
        }
    }
    reader.first_open = -1;
    reader.last_open = -1;
}

// Reads the first page of `path`, relative to the devices directory, into
// `page` (room for page_size bytes), in one read: sysfs hands over a whole
// file, at most a page, in one go. The length read, or -1.
ssize_t read_page(Reader& reader, const char* path, char* page) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    int fd = openat(reader.devices_fd, path, flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reader.first_open >= 0) {
        close_files(reader);  // too many open: close ours and try again
        fd = openat(reader.devices_fd, path, flags);
    }
    if (fd < 0) {
        return -1;
    }
    if (reader.first_open >= 0 && fd == reader.last_open + 1 && fd - reader.first_open < run_max) {
        reader.last_open = fd;
    } else {
        close_files(reader);
        reader.first_open = fd;
        reader.last_open = fd;
    }
    ssize_t got;
    do {
        got = read(fd, page, page_size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Reads one entry of the devices directory into the snapshot. Entries that are
// not USB devices, or whose uevent cannot be read, are left out; where that
// uevent is there but unreadable, the reader notes why. False only where
// memory ran out.
bool read_entry(DeviceSnapshot& snapshot, Reader& reader, const char* name) {
    const std::size_t name_length = std::strlen(name);
    char path[NAME_MAX + sizeof "/product"];
    if (name_length > NAME_MAX) {
        return true;
    }
    // Room for the name and then a page and its NUL. The files are read
    // straight into the snapshot's text, the uevent where the product string
    // will go, so that nothing is copied and no other buffer is touched.
    if (!reserve_text(snapshot, name_length + 1 + page_size + 1)) {
        return false;
    }
    std::memcpy(path, name, name_length);
    std::memcpy(path + name_length, "/uevent", sizeof "/uevent");
    char* const page = snapshot.text + snapshot.text_size + name_length + 1;
    const ssize_t uevent_size = read_page(reader, path, page);
    if (uevent_size < 0) {
        if (!is_gone(errno)) {
            note_unreadable(reader, errno);
        }
        return true;
    }
    auto uevent_length = static_cast<std::size_t>(uevent_size);
    if (uevent_length == page_size && page[uevent_length - 1] != '\n') {
        // The page cut off the last line; what remains of it is not read.
        while (uevent_length > 0 && page[uevent_length - 1] != '\n') {
            --uevent_length;
        }
    }
    UeventFields fields;
    if (!parse_uevent(page, uevent_length, fields)) {
        return true;
    }

    SnapshotDevice device;
    device.bus_number = fields.bus_number;
    device.device_number = fields.device_number;
    std::memcpy(device.vendor_id, fields.vendor_id, sizeof device.vendor_id);
    std::memcpy(device.product_id, fields.product_id, sizeof device.product_id);
    device.entry_name_offset = snapshot.text_size;
    device.entry_name_length = name_length;
    std::memcpy(snapshot.text + snapshot.text_size, name, name_length + 1);
    snapshot.text_size += name_length + 1;

    std::memcpy(path + name_length, "/product", sizeof "/product");
    const ssize_t got = read_page(reader, path, snapshot.text + snapshot.text_size);
    device.description_offset = no_description;
    device.description_size = 0;
    if (got >= 0) {
        auto length = static_cast<std::size_t>(got);
        if (length > 0 && snapshot.text[snapshot.text_size + length - 1] == '\n') {
            --length;
        }
        add_description(snapshot, length, device);
    } else if (is_gone(errno)) {
        // No product string, or the device was unplugged after its uevent was
        // read. On unplug the kernel removes uevent before the other files, so
        // where uevent is gone too the device is left out rather than listed
        // without its description: a device is listed whole or not at all.
        std::memcpy(path + name_length, "/uevent", sizeof "/uevent");
        if (faccessat(reader.devices_fd, path, F_OK, 0) != 0) {
            snapshot.text_size = device.entry_name_offset;
            return true;
        }
    } else {
        // A product string that is there but cannot be read: the device is
        // listed without it, and the list is incomplete.
        note_unreadable(reader, errno);
    }
    return add_device(snapshot, device);
}

// Names each device that has no description from the hardware database: its
// model, else its vendor. Where the database is missing or cannot be used, or
// memory runs short, the devices stay unnamed.
void name_from_database(DeviceSnapshot& snapshot) {
    HwdbFile* database = nullptr;
    bool opened = false;
    for (std::size_t i = 0; i < snapshot.device_count; ++i) {
        SnapshotDevice& device = snapshot.devices[i];
        if (device.description_offset != no_description) {
            continue;
        }
        if (!opened) {
            database = hwdb_open();
            opened = true;
        }
        if (database == nullptr || !reserve_text(snapshot, page_size + 1)) {
            break;
        }
        const std::size_t length = hwdb_usb_name(database, device.vendor_id, device.product_id,
                                                 snapshot.text + snapshot.text_size, page_size + 1);
        if (length > 0) {
            add_description(snapshot, length, device);
        }
    }
    hwdb_close(database);
}

// Where the devices directory `dir` (laid out as <sysfs>/bus/usb/devices) is
// missing: whether <sysfs>/bus is there, so that the kernel has no USB
// subsystem, rather than no sysfs being mounted there at all.
bool has_bus_directory(const char* dir) {
    char bus[PATH_MAX];
    const std::size_t length = std::strlen(dir);
    if (length >= sizeof bus) {
        return false;
    }
    std::memcpy(bus, dir, length + 1);
    for (int up = 0; up < 2; ++up) {
        char* slash = std::strrchr(bus, '/');
        if (slash == nullptr || slash == bus) {
            return false;
        }
        *slash = '\0';
    }
    struct stat status;
    return stat(bus, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

DeviceSnapshot* take_snapshot(const char* devices_dir, DWORD* error) {
    auto* snapshot = static_cast<DeviceSnapshot*>(std::calloc(1, sizeof(DeviceSnapshot)));
    if (snapshot == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    const int devices_fd = open(devices_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (devices_fd < 0) {
        if (errno == ENOENT && has_bus_directory(devices_dir)) {
            return snapshot;  // no USB subsystem: no devices
        }
        *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
        free_snapshot(snapshot);
        return nullptr;
    }
    // The directory is read a batch of entries at a time, each device as its
    // entry comes.
    alignas(8) char entries[2048];
    Reader reader;
    reader.devices_fd = devices_fd;
    reader.first_open = -1;
    reader.last_open = -1;
    reader.unreadable = 0;
    int read_error = 0;
    while (read_error == 0) {
        const ssize_t got = linux_getdents64(devices_fd, entries, sizeof entries);
        if (got <= 0) {
            read_error = got < 0 ? errno : 0;
            break;
        }
        const std::size_t size = std::min(static_cast<std::size_t>(got), sizeof entries);
        for (std::size_t at = 0; at < size && read_error == 0;) {
            const char* name = directory_entry_name(entries, size, at);
            if (name == nullptr) {
                read_error = EIO;  // a record that is not whole: what follows cannot be read
                break;
            }
            // Interfaces (their names have a ':', as in 1-1:1.0) are never
            // devices, so their uevent is not even read.
            if (std::strchr(name, ':') != nullptr || std::strcmp(name, ".") == 0 ||
                std::strcmp(name, "..") == 0) {
                continue;
            }
            if (!read_entry(*snapshot, reader, name)) {
                read_error = ENOMEM;
            }
        }
    }
    close_files(reader);
    close(devices_fd);
    if (read_error != 0) {
        *error = error_from_errno(read_error);
        free_snapshot(snapshot);
        return nullptr;
    }
    snapshot->walk_end_error = reader.unreadable != 0 ? error_from_errno(reader.unreadable) : NO_ERROR;
    name_from_database(*snapshot);
    // The text keeps room for a page past its end while it is read; give that
    // back, so that what is allocated next can use it.
    if (snapshot->text_size > 0) {
        if (char* text = static_cast<char*>(std::realloc(snapshot->text, snapshot->text_size))) {
            snapshot->text = text;
            snapshot->text_capacity = snapshot->text_size;
        }
    }
    // By bus, then device number; a missing or malformed number comes after the
    // well-formed ones, and the entry name settles ties.
    const char* text = snapshot->text;
    std::sort(snapshot->devices, snapshot->devices + snapshot->device_count,
              [text](const SnapshotDevice& a, const SnapshotDevice& b) {
                  if (a.bus_number != b.bus_number) {
                      return a.bus_number < b.bus_number;
                  }
                  if (a.device_number != b.device_number) {
                      return a.device_number < b.device_number;
                  }
                  return std::strcmp(text + a.entry_name_offset, text + b.entry_name_offset) < 0;
              });
    return snapshot;
}

void free_snapshot(DeviceSnapshot* snapshot) {
    if (snapshot != nullptr) {
        std::free(snapshot->devices);
        std::free(snapshot->text);
        std::free(snapshot);
    }
}
