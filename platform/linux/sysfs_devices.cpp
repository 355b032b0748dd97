// The device-information operations answered from sysfs.
//
// Opening a set takes a snapshot of /sys/bus/usb/devices: the directory is read
// once, and every device's attributes are read then, so the walk reaches each
// element in constant time and a device unplugged during the walk still reports
// what it had when the set was opened.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "platform/device_api.h"
#include "platform/linux/sysfs.h"

namespace {

constexpr const char* default_devices_dir = "/sys/bus/usb/devices";
// A sysfs attribute holds at most one page.
constexpr std::size_t attribute_max = 4096;
constexpr unsigned long long unknown_number = std::numeric_limits<unsigned long long>::max();

thread_local DWORD last_error = NO_ERROR;
std::string devices_dir = default_devices_dir;

struct Device {
    unsigned long long bus;
    unsigned long long number;
    std::string name;  // the sysfs entry, such as 1-1.2
    bool has_description;
    std::string description;
    std::string instance_id;
};

struct DeviceSet {
    std::vector<Device> devices;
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
        default:
            return ERROR_GEN_FAILURE;
    }
}

// An attribute's contents, at most one page, without its trailing line feed.
struct Attribute {
    char bytes[attribute_max];
    std::size_t length;
};

// One read: sysfs hands over a whole attribute, at most a page, in one go.
bool read_attribute(int dir_fd, const char* name, Attribute& attribute) {
    const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got;
    do {
        got = read(fd, attribute.bytes, attribute_max);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got < 0) {
        return false;
    }
    auto length = static_cast<std::size_t>(got);
    if (length > 0 && attribute.bytes[length - 1] == '\n') {
        --length;
    }
    attribute.length = length;
    return true;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four hexadecimal digits, upper-cased; false for anything else.
bool read_identifier(int dir_fd, const char* name, Attribute& attribute, char (&digits)[4]) {
    if (!read_attribute(dir_fd, name, attribute) || attribute.length != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = attribute.bytes[i];
        if (!is_hex_digit(c)) {
            return false;
        }
        digits[i] = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return true;
}

// A decimal attribute such as busnum; unknown_number where it is missing or malformed.
unsigned long long read_number(int dir_fd, const char* name, Attribute& attribute) {
    if (!read_attribute(dir_fd, name, attribute) || attribute.length == 0 ||
        attribute.length > 19) {
        return unknown_number;
    }
    unsigned long long value = 0;
    for (std::size_t i = 0; i < attribute.length; ++i) {
        const char c = attribute.bytes[i];
        if (c < '0' || c > '9') {
            return unknown_number;
        }
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return value;
}

// Reads one entry of the devices directory. False where it is not a USB device
// (an interface, a malformed identifier) or has vanished.
bool read_device(int devices_fd, const char* name, Device& device) {
    const int fd = openat(devices_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    Attribute attribute;
    char vendor[4];
    char product[4];
    const bool is_device = read_identifier(fd, "idVendor", attribute, vendor) &&
                           read_identifier(fd, "idProduct", attribute, product);
    if (is_device) {
        device.name = name;
        device.bus = read_number(fd, "busnum", attribute);
        device.number = read_number(fd, "devnum", attribute);

        device.has_description = read_attribute(fd, "product", attribute);
        device.description.clear();
        if (device.has_description) {
            // Control bytes (NUL included) are replaced, so that the text is one
            // line and carries no terminal escape sequence.
            device.description.assign(attribute.bytes, attribute.length);
            for (char& c : device.description) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F) {
                    c = '?';
                }
            }
        }

        device.instance_id.assign("USB\\VID_");
        device.instance_id.append(vendor, 4);
        device.instance_id.append("&PID_");
        device.instance_id.append(product, 4);
        device.instance_id.push_back('\\');
        if (read_attribute(fd, "serial", attribute) && attribute.length > 0) {
            device.instance_id.append(attribute.bytes, attribute.length);
        } else {
            device.instance_id.append(name);
        }
    }
    close(fd);
    return is_device;
}

// Closes the directory stream however the snapshot ends.
struct DirCloser {
    void operator()(DIR* stream) const { closedir(stream); }
};

HDEVINFO open_set(const char* dir) {
    auto set = std::make_unique<DeviceSet>();
    const std::unique_ptr<DIR, DirCloser> stream(opendir(dir));
    if (!stream) {
        if (errno == ENOENT) {
            return set.release();  // no USB subsystem: no devices
        }
        last_error = error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    const int devices_fd = dirfd(stream.get());
    Device device;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(stream.get());
        if (entry == nullptr) {
            break;
        }
        const char* name = entry->d_name;
        if (std::strchr(name, ':') != nullptr || std::strcmp(name, ".") == 0 ||
            std::strcmp(name, "..") == 0) {
            continue;  // interfaces and the directory's own links
        }
        if (read_device(devices_fd, name, device)) {
            set->devices.push_back(std::move(device));
        }
    }
    if (errno != 0) {
        last_error = error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    std::sort(set->devices.begin(), set->devices.end(), [](const Device& a, const Device& b) {
        return std::tie(a.bus, a.number, a.name) < std::tie(b.bus, b.number, b.name);
    });
    return set.release();
}

// The element that `data` names, or null with the last-error code set.
const Device* element(HDEVINFO set, const SP_DEVINFO_DATA* data) {
    if (set == nullptr || set == INVALID_HANDLE_VALUE) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto& devices = static_cast<const DeviceSet*>(set)->devices;
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
        data->DevInst >= devices.size()) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &devices[data->DevInst];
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
    try {
        HDEVINFO set = open_set(devices_dir.c_str());
        if (set != INVALID_HANDLE_VALUE) {
            last_error = NO_ERROR;
        }
        return set;
    } catch (const std::bad_alloc&) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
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
    if (MemberIndex >= static_cast<const DeviceSet*>(DeviceInfoSet)->devices.size()) {
        return fail(ERROR_NO_MORE_ITEMS);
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
    if (Property != SPDRP_DEVICEDESC || !device->has_description) {
        return fail(ERROR_INVALID_DATA);
    }
    const auto required = static_cast<DWORD>(device->description.size() + 1);
    if (PropertyRegDataType != nullptr) {
        *PropertyRegDataType = REG_SZ;
    }
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (PropertyBuffer == nullptr || PropertyBufferSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(PropertyBuffer, device->description.c_str(), required);
    return succeed();
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                 PDWORD RequiredSize) {
    const Device* device = element(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr) {
        return FALSE;
    }
    const auto required = static_cast<DWORD>(device->instance_id.size() + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(DeviceInstanceId, device->instance_id.c_str(), required);
    return succeed();
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    delete static_cast<DeviceSet*>(DeviceInfoSet);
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
