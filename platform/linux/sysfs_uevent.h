// What the layer takes from a USB device's uevent file.
#pragma once

#include <cstddef>
#include <limits>

// A bus or device number that is missing or malformed.
constexpr unsigned long long unknown_number = std::numeric_limits<unsigned long long>::max();

struct UeventFields {
    char vendor_id[4];  // four upper-case hexadecimal digits, zero-padded
    char product_id[4];
    unsigned long long bus_number;     // BUSNUM, or unknown_number
    unsigned long long device_number;  // DEVNUM, or unknown_number
};

// Reads `length` bytes of a uevent: KEY=value lines, the last of them perhaps
// without its line feed. True where they say DEVTYPE=usb_device and give a
// well-formed PRODUCT=<vid>/<pid>/<bcd>; where a key is repeated, its last line
// counts.
bool parse_uevent(const char* page, std::size_t length, UeventFields& fields);
