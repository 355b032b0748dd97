// The reader from the command line, for the tests that compare it with
// systemd-hwdb query. Lookups come on standard input, one a line, and each
// gets one line of answer (empty where there is none), so that one run
// answers a whole table:
//   hwdb_tool get FILE   lines KEY<TAB>PROPERTY<TAB>PROPERTY...; answers
//                        PROPERTY=value<TAB>... for each property found
//   hwdb_tool usb FILE   lines VVVV:PPPP; answers hwdb_usb_name's name
//   hwdb_tool relayout IN OUT HEADER NODE CHILD VALUE [no-priorities]
//                 [no-empty-prefixes]
//                        rewrites IN with those record sizes (and, where
//                        asked, without priorities or empty prefix strings)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/linux/hwdb_names.h"
#include "tests/hwdb_layout.h"

namespace {

int usage() {
    std::fputs("usage: hwdb_tool get|usb FILE < lookups | relayout IN OUT HEADER NODE CHILD VALUE"
               " [no-priorities] [no-empty-prefixes]\n",
               stderr);
    return 2;
}

std::string get(const HwdbFile* file, const std::string& line) {
    std::string answer;
    std::size_t tab = line.find('\t');
    const std::string search = line.substr(0, tab);
    while (tab != std::string::npos) {
        const std::size_t next = line.find('\t', tab + 1);
        const std::string property = line.substr(tab + 1, next == std::string::npos ? next : next - tab - 1);
        tab = next;
        static char value[1 << 16];
        std::size_t length = 0;
        if (hwdb_get(file, search.c_str(), property.c_str(), value, sizeof value, &length)) {
            answer += (answer.empty() ? "" : "\t") + property + "=" + std::string(value, std::min(length, sizeof value - 1));
        }
    }
    return answer;
}

std::string usb(const HwdbFile* file, const std::string& line) {
    if (line.size() != 9 || line[4] != ':') {
        return "<malformed>";
    }
    char vendor[4];
    char product[4];
    std::memcpy(vendor, line.data(), 4);
    std::memcpy(product, line.data() + 5, 4);
    char name[256];
    return std::string(name, hwdb_usb_name(file, vendor, product, name, sizeof name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "relayout" && argc >= 8) {
        unsigned changes = 0;
        for (int i = 8; i < argc; ++i) {
            const std::string change = argv[i];
            if (change == "no-priorities") {
                changes |= no_priorities;
            } else if (change == "no-empty-prefixes") {
                changes |= no_empty_prefixes;
            } else {
                return usage();
            }
        }
        const Bytes in = read_bytes(argv[2]);
        const Bytes out = relayout(in, std::strtoull(argv[4], nullptr, 0), std::strtoull(argv[5], nullptr, 0),
                                   std::strtoull(argv[6], nullptr, 0), std::strtoull(argv[7], nullptr, 0), changes);
        return write_bytes(argv[3], out) ? 0 : 1;
    }
    if ((command != "get" && command != "usb") || argc != 3) {
        return usage();
    }
    hwdb_set_path(argv[2]);
    HwdbFile* file = hwdb_open();
    if (file == nullptr) {
        std::fprintf(stderr, "%s: no usable database\n", argv[2]);
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << (command == "get" ? get(file, line) : usb(file, line)) << '\n';
    }
    hwdb_close(file);
    return std::cout.flush() ? 0 : 1;
}
