// The device-information operations answered from sysfs.
//
// Opening a set takes a snapshot of /sys/bus/usb/devices: the directory is read
// once, and with it two files of every device, `uevent` (which says whether the
// entry is a USB device, and gives its identifiers, bus and device number) and
// `product` (its description). The walk then reaches each element in constant
// time, and a device unplugged during the walk still reports what it had when
// the set was opened.
//
// A device unplugged while the snapshot is taken is simply not in it. A device
// that is there but whose files cannot be read (no permission, no descriptor
// left, an I/O error) leaves the list incomplete: every device that could be
// read is still in the set, and the walk ends after the last of them with the
// reason instead of ERROR_NO_MORE_ITEMS.
//
// Nothing here needs the C++ runtime library (no exceptions, no objects with
// destructors) or runs before main: the snapshot lives in blocks of malloc, and
// every object at namespace scope is constant-initialised.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/device_api.h"
#include "platform/linux/sysfs.h"

namespace {

constexpr const char* default_devices_dir = "/sys/bus/usb/devices";
// A sysfs file holds at most one page.
constexpr std::size_t page_size = 4096;
constexpr unsigned long long unknown_number = std::numeric_limits<unsigned long long>::max();
constexpr std::size_t no_description = std::numeric_limits<std::size_t>::max();
// "USB\VID_vvvv&PID_pppp\" before the entry name.
constexpr std::size_t instance_prefix = 22;

thread_local DWORD last_error = NO_ERROR;
const char* devices_dir = default_devices_dir;

struct Device {
    unsigned long long bus;     // unknown_number where missing or malformed
    unsigned long long number;  // likewise
    std::size_t name;           // the sysfs entry, such as 1-1.2: offset into the set's text
    std::size_t name_length;
    std::size_t description;    // offset into the set's text, or no_description
    std::size_t description_size;  // with its terminating NUL
    char vendor[4];
    char product[4];
};

// The snapshot: the devices, and one block holding every NUL-terminated text
// they refer to.
struct DeviceSet {
    Device* devices;
    std::size_t count;
    std::size_t capacity;
    char* text;
    std::size_t text_size;
    std::size_t text_capacity;
    // Why the list is incomplete: the code that ends the walk in place of
    // ERROR_NO_MORE_ITEMS. NO_ERROR where every device was read.
    DWORD incomplete;
};

BOOL fail(DWORD code) {
    last_error = code;
    return FALSE;
}

BOOL succeed() {
    last_error = NO_ERROR;
    return TRUE;
}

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

void destroy(DeviceSet* set) {
    std::free(set->devices);
    std::free(set->text);
    std::free(set);
}

// Makes room for `more` bytes at the end of the set's text.
bool reserve_text(DeviceSet& set, std::size_t more) {
    if (set.text_capacity - set.text_size >= more) {
        return true;
    }
    const std::size_t capacity = std::max(set.text_capacity * 2, set.text_size + more + 1024);
    char* text = static_cast<char*>(std::realloc(set.text, capacity));
    if (text == nullptr) {
        return false;
    }
    set.text = text;
    set.text_capacity = capacity;
    return true;
}

bool add_device(DeviceSet& set, const Device& device) {
    if (set.count == set.capacity) {
        const std::size_t capacity = set.capacity == 0 ? 16 : set.capacity * 2;
        auto* devices = static_cast<Device*>(std::realloc(set.devices, capacity * sizeof(Device)));
        if (devices == nullptr) {
            return false;
        }
        set.devices = devices;
        set.capacity = capacity;
    }
    set.devices[set.count++] = device;
    return true;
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
    if (close_range(static_cast<unsigned>(reader.first_open), static_cast<unsigned>(reader.last_open), 0) != 0) {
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

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) {
    return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
}

// One to four hexadecimal digits, ending at `end` or a '/'. Shown as four
// upper-case digits, zero-padded. Returns where it stopped, or null.
const char* hex_field(const char* p, const char* end, char (&digits)[4]) {
    const char* start = p;
    while (p < end && *p != '/') {
        if (!is_hex_digit(*p) || p - start == 4) {
            return nullptr;
        }
        ++p;
    }
    const auto length = static_cast<std::size_t>(p - start);
    if (length == 0) {
        return nullptr;
    }
    std::memset(digits, '0', 4 - length);
    for (std::size_t i = 0; i < length; ++i) {
        digits[4 - length + i] = upper(start[i]);
    }
    return p;
}

// PRODUCT=<vid>/<pid>/<bcd>, each one to four hexadecimal digits, as the kernel
// writes them: lower-case, without leading zeros.
bool parse_product(const char* p, const char* end, char (&vendor)[4], char (&product)[4]) {
    char bcd[4];
    p = hex_field(p, end, vendor);
    if (p == nullptr || p == end) {
        return false;
    }
    p = hex_field(p + 1, end, product);
    if (p == nullptr || p == end) {
        return false;
    }
    p = hex_field(p + 1, end, bcd);
    return p == end;
}

// A decimal number such as BUSNUM=001; unknown_number where it is empty or
// malformed.
unsigned long long parse_number(const char* p, const char* end) {
    if (p == end || end - p > 19) {
        return unknown_number;
    }
    unsigned long long value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return unknown_number;
        }
        value = value * 10 + static_cast<unsigned long long>(*p - '0');
    }
    return value;
}

// Whether `line` (of `length` bytes) is `key`=, and if so where its value starts.
bool has_key(const char* line, std::size_t length, const char* key, std::size_t key_length,
             const char*& value) {
    if (length <= key_length || line[key_length] != '=' || std::memcmp(line, key, key_length) != 0) {
        return false;
    }
    value = line + key_length + 1;
    return true;
}

// Reads a device's uevent, the `got` bytes read into `page`: KEY=value lines.
// True where it says DEVTYPE=usb_device and gives a well-formed PRODUCT; where a
// key is repeated, its last line counts.
bool parse_uevent(char* page, ssize_t got, Device& device) {
    auto length = static_cast<std::size_t>(got);
    if (length == page_size && page[length - 1] != '\n') {
        // The page cut off the last line; what remains of it is not read.
        while (length > 0 && page[length - 1] != '\n') {
            --length;
        }
    }
    bool usb_device = false;
    bool has_product = false;
    device.bus = unknown_number;
    device.number = unknown_number;
    const char* const stop = page + length;
    for (const char* line = page; line < stop;) {
        const char* end = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(stop - line)));
        if (end == nullptr) {
            end = stop;
        }
        const auto line_length = static_cast<std::size_t>(end - line);
        const char* value;
        if (has_key(line, line_length, "DEVTYPE", 7, value)) {
            usb_device = end - value == 10 && std::memcmp(value, "usb_device", 10) == 0;
        } else if (has_key(line, line_length, "PRODUCT", 7, value)) {
            has_product = parse_product(value, end, device.vendor, device.product);
        } else if (has_key(line, line_length, "BUSNUM", 6, value)) {
            device.bus = parse_number(value, end);
        } else if (has_key(line, line_length, "DEVNUM", 6, value)) {
            device.number = parse_number(value, end);
        }
        line = end + 1;
    }
    return usb_device && has_product;
}

// Makes the product string just read to the end of the set's text (`length`
// bytes) the device's description, in place: one line that is safe to show on
// a terminal. Each C0 control byte (NUL included) and DEL becomes '?', and so
// does each C1 control in UTF-8 (C2 80 to C2 9F), both bytes as one '?'.
// Everything else stays as it is. The text has room for a NUL after it.
void add_description(DeviceSet& set, std::size_t length, Device& device) {
    char* const start = set.text + set.text_size;
    const char* const bytes = start;  // what is read; never behind what is written
    if (length > 0 && bytes[length - 1] == '\n') {
        --length;
    }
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
    device.description = set.text_size;
    device.description_size = static_cast<std::size_t>(out - start);
    set.text_size += device.description_size;
}

// Reads one entry of the devices directory into the set. Entries that are not
// USB devices, or whose uevent cannot be read, are left out; where that uevent
// is there but unreadable, the reader notes why. False only where memory ran
// out.
bool read_entry(DeviceSet& set, Reader& reader, const char* name) {
    const std::size_t name_length = std::strlen(name);
    char path[NAME_MAX + sizeof "/product"];
    if (name_length > NAME_MAX) {
        return true;
    }
    // Room for the name and then a page and its NUL. The files are read
    // straight into the set's text, the uevent where the product string will
    // go, so that nothing is copied and no other buffer is touched.
    if (!reserve_text(set, name_length + 1 + page_size + 1)) {
        return false;
    }
    std::memcpy(path, name, name_length);
    std::memcpy(path + name_length, "/uevent", sizeof "/uevent");
    Device device;
    char* const page = set.text + set.text_size + name_length + 1;
    const ssize_t uevent_size = read_page(reader, path, page);
    if (uevent_size < 0) {
        if (!is_gone(errno)) {
            note_unreadable(reader, errno);
        }
        return true;
    }
    if (!parse_uevent(page, uevent_size, device)) {
        return true;
    }

    device.name = set.text_size;
    device.name_length = name_length;
    std::memcpy(set.text + set.text_size, name, name_length + 1);
    set.text_size += name_length + 1;

    std::memcpy(path + name_length, "/product", sizeof "/product");
    const ssize_t got = read_page(reader, path, set.text + set.text_size);
    device.description = no_description;
    device.description_size = 0;
    if (got >= 0) {
        add_description(set, static_cast<std::size_t>(got), device);
    } else if (is_gone(errno)) {
        // No product string, or the device was unplugged after its uevent was
        // read. On unplug the kernel removes uevent before the other files, so
        // where uevent is gone too the device is left out rather than listed
        // without its description: a device is listed whole or not at all.
        std::memcpy(path + name_length, "/uevent", sizeof "/uevent");
        if (faccessat(reader.devices_fd, path, F_OK, 0) != 0) {
            set.text_size = device.name;
            return true;
        }
    } else {
        // A product string that is there but cannot be read: the device is
        // listed without it, and the list is incomplete.
        note_unreadable(reader, errno);
    }
    return add_device(set, device);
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

HDEVINFO open_set(const char* dir) {
    auto* set = static_cast<DeviceSet*>(std::calloc(1, sizeof(DeviceSet)));
    if (set == nullptr) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
    const int devices_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (devices_fd < 0) {
        if (errno == ENOENT && has_bus_directory(dir)) {
            return set;  // no USB subsystem: no devices
        }
        last_error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
        destroy(set);
        return INVALID_HANDLE_VALUE;
    }
    // The directory is read a batch of entries at a time, each device as its
    // entry comes.
    alignas(dirent64) char entries[2048];
    Reader reader;
    reader.devices_fd = devices_fd;
    reader.first_open = -1;
    reader.last_open = -1;
    reader.unreadable = 0;
    int read_error = 0;
    while (read_error == 0) {
        const ssize_t got = getdents64(devices_fd, entries, sizeof entries);
        if (got <= 0) {
            read_error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t at = 0; at < got && read_error == 0;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            // Interfaces (their names have a ':', as in 1-1:1.0) are never
            // devices, so their uevent is not even read.
            if (std::strchr(name, ':') != nullptr || std::strcmp(name, ".") == 0 ||
                std::strcmp(name, "..") == 0) {
                continue;
            }
            if (!read_entry(*set, reader, name)) {
                read_error = ENOMEM;
            }
        }
    }
    close_files(reader);
    close(devices_fd);
    if (read_error != 0) {
        last_error = error_from_errno(read_error);
        destroy(set);
        return INVALID_HANDLE_VALUE;
    }
    set->incomplete = reader.unreadable != 0 ? error_from_errno(reader.unreadable) : NO_ERROR;
    // The text keeps room for a page past its end while it is read; give that
    // back, so that what is allocated next can use it.
    if (set->text_size > 0) {
        if (char* text = static_cast<char*>(std::realloc(set->text, set->text_size))) {
            set->text = text;
            set->text_capacity = set->text_size;
        }
    }
    // By bus, then device number; a missing or malformed number comes after the
    // well-formed ones, and the entry name settles ties.
    const char* text = set->text;
    std::sort(set->devices, set->devices + set->count, [text](const Device& a, const Device& b) {
        if (a.bus != b.bus) {
            return a.bus < b.bus;
        }
        if (a.number != b.number) {
            return a.number < b.number;
        }
        return std::strcmp(text + a.name, text + b.name) < 0;
    });
    return set;
}

// The element that `data` names, or null with the last-error code set.
const Device* element(HDEVINFO set, const SP_DEVINFO_DATA* data) {
    if (set == nullptr || set == INVALID_HANDLE_VALUE) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* devices = static_cast<const DeviceSet*>(set);
    if (data == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        fail(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->DevInst >= devices->count) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &devices->devices[data->DevInst];
}

}  // namespace

void sysfs_set_devices_dir(const char* dir) {
    devices_dir = dir != nullptr ? dir : default_devices_dir;
}

extern "C" {

HDEVINFO SetupDiGetClassDevsA(const GUID* /*ClassGuid*/, PCSTR Enumerator, HWND /*hwndParent*/,
                              DWORD /*Flags*/) {
    // Only the USB enumerator exists here, and only present devices are listed.
    if (Enumerator == nullptr || strcasecmp(Enumerator, "USB") != 0) {
        last_error = ERROR_INVALID_DATA;
        return INVALID_HANDLE_VALUE;
    }
    HDEVINFO set = open_set(devices_dir);
    if (set != INVALID_HANDLE_VALUE) {
        last_error = NO_ERROR;
    }
    return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData) {
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE ||
        DeviceInfoData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    const auto* set = static_cast<const DeviceSet*>(DeviceInfoSet);
    if (MemberIndex >= set->count) {
        // Past the last device read; where some could not be read, the reason.
        return fail(set->incomplete != NO_ERROR ? set->incomplete : ERROR_NO_MORE_ITEMS);
    }
    DeviceInfoData->ClassGuid = GUID{};
    DeviceInfoData->DevInst = MemberIndex;
    DeviceInfoData->Reserved = 0;
    return succeed();
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    const Device* device = element(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr) {
        return FALSE;
    }
    if (Property != SPDRP_DEVICEDESC || device->description == no_description) {
        return fail(ERROR_INVALID_DATA);
    }
    const auto required = static_cast<DWORD>(device->description_size);
    if (PropertyRegDataType != nullptr) {
        *PropertyRegDataType = REG_SZ;
    }
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (PropertyBuffer == nullptr || PropertyBufferSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(PropertyBuffer, static_cast<const DeviceSet*>(DeviceInfoSet)->text + device->description,
                required);
    return succeed();
}

// USB\VID_vvvv&PID_pppp\ and the sysfs entry name: a location-based instance
// part, like the one Windows gives a device without a serial number.
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                 PDWORD RequiredSize) {
    const Device* device = element(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr) {
        return FALSE;
    }
    const auto required = static_cast<DWORD>(instance_prefix + device->name_length + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    char* out = DeviceInstanceId;
    std::memcpy(out, "USB\\VID_", 8);
    std::memcpy(out + 8, device->vendor, 4);
    std::memcpy(out + 12, "&PID_", 5);
    std::memcpy(out + 17, device->product, 4);
    out[21] = '\\';
    std::memcpy(out + instance_prefix, static_cast<const DeviceSet*>(DeviceInfoSet)->text + device->name,
                device->name_length + 1);
    return succeed();
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    destroy(static_cast<DeviceSet*>(DeviceInfoSet));
    return succeed();
}

DWORD GetLastError(void) {
    return last_error;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // Every block is zero-filled, whether or not LMEM_ZEROINIT asks for it.
    (void)uFlags;
    void* block = std::calloc(1, uBytes == 0 ? 1 : uBytes);
    if (block == nullptr) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return block;
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

}  // extern "C"
