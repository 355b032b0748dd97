// Fuzzes the hardware database reader with whole database files: seeds that
// systemd-hwdb compiled (one with keys of the longest length a lookup
// assembles), and hostile ones whose nodes share their '*', '?' or '['
// children (tests/hwdb_layout.cpp's shared_children: more paths than a lookup
// may walk, which its bounds of work end), truncated, extended and with bytes
// flipped. Each input
// is opened as it is, and again with its file_size set to its real size, so
// that damage past the header reaches the walk instead of being refused at
// the door. Checks that every answer lies inside the file, ends with its NUL
// and is the length returned, and that names are NUL-terminated within the
// room given, and that a false return leaves an empty string; the sanitizers
// catch any read outside the input. hwdb_open_memory reads the input through
// the reader's own page cache, the code that reads a file, with memcpy in
// place of pread.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/hwdb_names.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// Keys of the seeds' databases (tests/hwdb/*.hwdb): exact models, vendors,
// keys reached through '*', '?' and '[' subtrees and prefixes, and search
// strings that are patterns themselves.
constexpr const char* searches[] = {
    "usb:v8087p0024*", "usb:v8087*",      "usb:v1234p00EE*", "usb:v1234p5078*", "usb:v1234p2ADC*",
    "usb:v5A00*",      "usb:v3333p0002*", "usb:v2222p1000*", "usb:v1234p*",     "*",
    "",                "usb:v1234p5A78*", "usb:v9999pABCD*", "usb:v9999*",
};
// Keys of the longest-key seed (setup_test_databases.sh's longest-bare): a
// pattern text of 2047 characters, the longest a lookup assembles, its last
// character from a child without a prefix; and one of 2048, past it.
const std::string longest_searches[] = {"key2047:" + std::string(2045, 'a') + "x",
                                        "key2048:" + std::string(2046, 'a') + "x"};
constexpr const char* properties[] = {"ID_MODEL_FROM_DATABASE", "ID_VENDOR_FROM_DATABASE"};
constexpr const char ids[][2][4] = {
    {{'8', '0', '8', '7'}, {'0', '0', '2', '4'}},
    {{'1', '2', '3', '4'}, {'2', 'A', 'D', 'C'}},
    {{'3', '3', '3', '3'}, {'0', '0', '0', '1'}},
    {{'5', 'A', '0', '0'}, {'0', '0', '0', '0'}},
};

void get(const HwdbFile* file, const std::uint8_t* data, std::size_t size, const char* search) {
    for (const char* property : properties) {
        char value[64];
        std::size_t length = 0;
        value[0] = 'x';
        if (!hwdb_get(file, search, property, value, sizeof value, &length)) {
            require(value[0] == '\0', "a false return leaves an empty string");
        } else {
            require(length < size, "the value and its NUL lie inside the file");
            const std::size_t copied = std::min(length, sizeof value - 1);
            require(value[copied] == '\0' && std::memchr(value, '\0', copied) == nullptr,
                    "the value is copied up to its NUL, within the room given");
            require(memmem(data, size, value, copied + (copied == length)) != nullptr,
                    "the value is the file's bytes");
        }
    }
}

void look_up(const std::uint8_t* data, std::size_t size) {
    HwdbFile* file = hwdb_open_memory(data, size);
    if (file == nullptr) {
        return;
    }
    for (const char* search : searches) {
        get(file, data, size, search);
    }
    for (const std::string& search : longest_searches) {
        get(file, data, size, search.c_str());
    }
    for (const auto& id : ids) {
        char name[16];
        const std::size_t length = hwdb_usb_name(file, id[0], id[1], name, sizeof name);
        require(length < sizeof name && std::strlen(name) == length, "the name fits, NUL-terminated");
    }
    hwdb_close(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    look_up(data, size);
    if (size >= 24) {
        std::vector<std::uint8_t> sized(data, data + size);
        for (int i = 0; i < 8; ++i) {
            sized[16 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
        }
        look_up(sized.data(), sized.size());
    }
    return 0;
}
