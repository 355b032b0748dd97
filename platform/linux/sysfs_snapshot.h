// A snapshot of the USB devices in a sysfs devices directory, taken once when a
// device set is opened: what the device-information operations answer from.
#pragma once

#include <cstddef>
#include <limits>

#include "platform/device_api.h"

// Marks a device without a description.
constexpr std::size_t no_description = std::numeric_limits<std::size_t>::max();

struct SnapshotDevice {
    unsigned long long bus_number;     // unknown (the largest value) where missing or malformed
    unsigned long long device_number;  // likewise
    std::size_t entry_name_offset;     // the sysfs entry, such as 1-1.2, in the snapshot's text
    std::size_t entry_name_length;
    std::size_t description_offset;    // in the snapshot's text, or no_description
    std::size_t description_size;      // with its terminating NUL
    char vendor_id[4];                 // four upper-case hexadecimal digits
    char product_id[4];
};

// The devices, ordered by bus and device number, and one block holding every
// NUL-terminated text they refer to.
struct DeviceSnapshot {
    SnapshotDevice* devices;
    std::size_t device_count;
    std::size_t device_capacity;
    char* text;
    std::size_t text_size;
    std::size_t text_capacity;
    // NO_ERROR where every device present was read; else why some could not
    // be, the code that ends the walk in place of ERROR_NO_MORE_ITEMS.
    DWORD walk_end_error;
};

// Takes the snapshot of `devices_dir`, laid out like /sys/bus/usb/devices. Null
// where the devices cannot be listed, with the reason in `*error`.
DeviceSnapshot* take_snapshot(const char* devices_dir, DWORD* error);

void free_snapshot(DeviceSnapshot* snapshot);
