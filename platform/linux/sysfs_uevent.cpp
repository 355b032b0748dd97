// A USB device's uevent file: the lines KEY=value that the kernel writes.
#include "platform/linux/sysfs_uevent.h"

#include <cstring>

namespace {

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

}  // namespace

bool parse_uevent(const char* page, std::size_t length, UeventFields& fields) {
    bool usb_device = false;
    bool has_product = false;
    fields.bus_number = unknown_number;
    fields.device_number = unknown_number;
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
            has_product = parse_product(value, end, fields.vendor_id, fields.product_id);
        } else if (has_key(line, line_length, "BUSNUM", 6, value)) {
            fields.bus_number = parse_number(value, end);
        } else if (has_key(line, line_length, "DEVNUM", 6, value)) {
            fields.device_number = parse_number(value, end);
        }
        line = end + 1;
    }
    return usb_device && has_product;
}
