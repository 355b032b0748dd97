// The reader from the command line, for the tests that compare it with
// systemd-hwdb query:
//   hwdb_tool get FILE SEARCH PROPERTY...  prints PROPERTY=value for each found
//   hwdb_tool usb FILE VVVV PPPP           prints hwdb_usb_name's name, if any
//   hwdb_tool relayout IN OUT HEADER NODE CHILD VALUE
//                                          rewrites IN with those record sizes
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/hwdb_names.h"
#include "tests/hwdb_layout.h"

namespace {

int usage() {
    std::fputs("usage: hwdb_tool get FILE SEARCH PROPERTY... | usb FILE VVVV PPPP |"
               " relayout IN OUT HEADER NODE CHILD VALUE\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "relayout" && argc == 8) {
        const Bytes in = read_bytes(argv[2]);
        const Bytes out = relayout(in, std::strtoull(argv[4], nullptr, 0), std::strtoull(argv[5], nullptr, 0),
                                   std::strtoull(argv[6], nullptr, 0), std::strtoull(argv[7], nullptr, 0));
        return write_bytes(argv[3], out) ? 0 : 1;
    }
    hwdb_set_path(argv[2]);
    HwdbFile* file = hwdb_open();
    if (file == nullptr) {
        std::fprintf(stderr, "%s: no usable database\n", argv[2]);
        return 1;
    }
    int status = 0;
    if (command == "get" && argc >= 5) {
        for (int i = 4; i < argc; ++i) {
            const char* value = nullptr;
            std::size_t length = 0;
            if (hwdb_get(file, argv[3], argv[i], &value, &length)) {
                std::printf("%s=%.*s\n", argv[i], static_cast<int>(length), value);
            }
        }
    } else if (command == "usb" && argc == 5 && std::strlen(argv[3]) == 4 && std::strlen(argv[4]) == 4) {
        char vendor[4];
        char product[4];
        std::memcpy(vendor, argv[3], 4);
        std::memcpy(product, argv[4], 4);
        char name[256];
        if (hwdb_usb_name(file, vendor, product, name, sizeof name) > 0) {
            std::printf("%s\n", name);
        }
    } else {
        status = usage();
    }
    hwdb_close(file);
    return status;
}
