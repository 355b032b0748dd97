// Fuzzes the sysfs layer under the report: entries with odd names, uevent files
// built of well-formed and broken lines, files of any bytes and any length (up
// to and past one page), missing files, files that are there but cannot be read
// (directories in their place), entries that vanished. Checks the whole output
// against a model of its own of which entries are devices, what each shows and
// in which order, and the status: 1 exactly where a file that is there could
// not be read.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/linux/hwdb_names.h"
#include "platform/linux/sysfs.h"
#include "tests/capture.h"

namespace fs = std::filesystem;

namespace {

// The files of an entry, besides its uevent. The layer reads only `product`.
constexpr const char* attributes[] = {"product", "serial", "idVendor", "idProduct"};
constexpr std::size_t page = 4096;
constexpr unsigned long long unknown = ~0ULL;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

const fs::path& work_dir() {
    static const fs::path dir = [] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "usbreport-fuzz-XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr, "a work directory");
        std::atexit([] { fs::remove_all(work_dir()); });
        return fs::path(pattern);
    }();
    return dir;
}

// One to four hexadecimal digits, shown as four upper-case digits.
bool hex_field(const std::string& field, std::string& shown) {
    if (field.empty() || field.size() > 4 ||
        !std::all_of(field.begin(), field.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return false;
    }
    shown = std::string(4 - field.size(), '0');
    for (const char c : field) {
        shown.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return true;
}

unsigned long long number(const std::string& value) {
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return unknown;
    }
    return std::stoull(value);
}

struct Expected {
    unsigned long long bus = unknown;
    unsigned long long number = unknown;
    std::string name;
    std::string lines;
};

// What the uevent says, read as a list of KEY=value lines in its first page (a
// line the page cuts off does not count; a repeated key's last line does). A
// device when DEVTYPE is usb_device and PRODUCT is <vid>/<pid>/<bcd>.
bool device_from_uevent(std::string uevent, Expected& device, std::string& vendor, std::string& product) {
    if (uevent.size() >= page) {
        uevent.resize(page);
        if (uevent.back() != '\n') {
            uevent.erase(uevent.rfind('\n') == std::string::npos ? 0 : uevent.rfind('\n') + 1);
        }
    }
    std::string devtype;
    std::string product_value;
    bool has_product = false;
    std::string busnum;
    std::string devnum;
    bool has_busnum = false;
    bool has_devnum = false;
    std::size_t start = 0;
    while (start < uevent.size()) {
        std::size_t end = uevent.find('\n', start);
        if (end == std::string::npos) {
            end = uevent.size();
        }
        const std::string line = uevent.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "DEVTYPE") {
            devtype = value;
        } else if (key == "PRODUCT") {
            product_value = value;
            has_product = true;
        } else if (key == "BUSNUM") {
            busnum = value;
            has_busnum = true;
        } else if (key == "DEVNUM") {
            devnum = value;
            has_devnum = true;
        }
    }
    device.bus = has_busnum ? number(busnum) : unknown;
    device.number = has_devnum ? number(devnum) : unknown;
    if (devtype != "usb_device" || !has_product || std::count(product_value.begin(), product_value.end(), '/') != 2) {
        return false;
    }
    const std::size_t first = product_value.find('/');
    const std::size_t second = product_value.find('/', first + 1);
    std::string bcd;
    return hex_field(product_value.substr(0, first), vendor) &&
           hex_field(product_value.substr(first + 1, second - first - 1), product) &&
           hex_field(product_value.substr(second + 1), bcd);
}

// The product string as shown: its first page, less one trailing line feed,
// with each C0 control, DEL and C1 control (C2 80 to C2 9F) as one '?'.
std::string shown_description(std::string contents) {
    contents.resize(std::min(contents.size(), page));
    if (!contents.empty() && contents.back() == '\n') {
        contents.pop_back();
    }
    std::string shown;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto byte = static_cast<unsigned char>(contents[i]);
        const bool c1 = byte == 0xC2 && i + 1 < contents.size() &&
                        (static_cast<unsigned char>(contents[i + 1]) & 0xE0) == 0x80;
        if (c1) {
            ++i;
        }
        shown.push_back(byte < 0x20 || byte == 0x7F || c1 ? '?' : contents[i]);
    }
    return shown;
}

// A uevent: mostly lines the kernel would write, some of them broken, and now
// and then bytes of any kind.
std::string make_uevent(FuzzedDataProvider& in) {
    static const char* const keys[] = {"DEVTYPE", "PRODUCT", "BUSNUM", "DEVNUM", "MAJOR", "TYPE"};
    static const char* const devtypes[] = {"usb_device", "usb_interface", "usb_device ", ""};
    std::string text;
    const int lines = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < lines; ++i) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
                text += std::string("DEVTYPE=") + in.PickValueInArray(devtypes);
                break;
            case 1: {
                char product[64];
                std::snprintf(product, sizeof product, "PRODUCT=%x/%x/%x", in.ConsumeIntegral<std::uint16_t>(),
                              in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegral<std::uint16_t>());
                text += product;
                break;
            }
            case 2:
            case 3: {
                char value[32];
                std::snprintf(value, sizeof value, "%s=%03u", i % 2 == 0 ? "BUSNUM" : "DEVNUM",
                              in.ConsumeIntegralInRange<unsigned>(0, 1000));
                text += value;
                break;
            }
            case 4:
                text += std::string(in.PickValueInArray(keys)) + "=" + in.ConsumeRandomLengthString(24);
                break;
            default:
                text += in.ConsumeRandomLengthString(5000);
                break;
        }
        if (i + 1 < lines || in.ConsumeBool()) {
            text.push_back('\n');
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const fs::path root = work_dir();
    for (const auto& entry : fs::directory_iterator(root)) {
        fs::remove_all(entry.path());
    }
    const fs::path bus = root / "bus";
    fs::create_directories(bus);
    fs::create_directories(root / "devices");

    std::vector<Expected> expected;
    bool incomplete = false;
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        std::string name = in.ConsumeRandomLengthString(16);
        std::replace(name.begin(), name.end(), '/', '_');
        std::replace(name.begin(), name.end(), '\0', '_');
        for (int k = 0; name.empty() || name == "." || name == ".." || fs::exists(fs::symlink_status(bus / name));
             ++k) {
            name = "entry" + std::to_string(i) + "-" + std::to_string(k);
        }
        // Usually a symlink into devices/, as in sysfs; sometimes a plain
        // directory, or a link whose target has vanished.
        const int kind = in.ConsumeIntegralInRange(0, 3);
        const fs::path target = root / "devices" / std::to_string(i);
        if (kind == 3) {
            fs::create_directory_symlink("../devices/gone", bus / name);
            continue;
        }
        const fs::path dir = kind == 2 ? bus / name : target;
        fs::create_directories(dir);
        if (kind != 2) {
            fs::create_directory_symlink("../devices/" + std::to_string(i), bus / name);
        }
        // Mostly a uevent; now and then none, or a directory in its place
        // (there, but no read can read it), or a uevent with a directory in
        // place of the product string.
        const float files = in.ConsumeProbability<float>();
        const bool has_uevent = files < 0.9f;
        const bool unreadable_uevent = files >= 0.95f;
        const bool unreadable_product = files >= 0.85f && files < 0.9f;
        const std::string uevent = has_uevent ? make_uevent(in) : "";
        if (has_uevent) {
            std::ofstream(dir / "uevent", std::ios::binary) << uevent;
        } else if (unreadable_uevent) {
            fs::create_directory(dir / "uevent");
        }
        std::string contents[4];
        bool present[4];
        for (int a = 0; a < 4; ++a) {
            present[a] = in.ConsumeBool();
            if (present[a]) {
                contents[a] = in.ConsumeRandomLengthString(6000);
                if (a == 0 && unreadable_product) {
                    fs::create_directory(dir / attributes[a]);
                } else {
                    std::ofstream(dir / attributes[a], std::ios::binary) << contents[a];
                }
            }
        }
        // Interfaces (a ':' in the name) are never read.
        if (name.find(':') != std::string::npos) {
            continue;
        }
        incomplete = incomplete || unreadable_uevent;
        Expected device;
        std::string vendor;
        std::string product;
        if (has_uevent && device_from_uevent(uevent, device, vendor, product)) {
            const bool description = present[0] && !unreadable_product;
            incomplete = incomplete || (present[0] && unreadable_product);
            device.name = name;
            device.lines = "Device: " + (description ? shown_description(contents[0]) : "(null)") + "\nVID:" +
                           vendor + " PID: " + product + "\n";
            expected.push_back(device);
        }
    }
    std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
        return std::tie(a.bus, a.number, a.name) < std::tie(b.bus, b.number, b.name);
    });
    std::string expected_output;
    for (const Expected& device : expected) {
        expected_output += device.lines;
    }

    hwdb_set_path("");  // devices without a product string stay unnamed
    sysfs_set_devices_dir(bus.c_str());
    const Outcome outcome = capture_report();
    sysfs_set_devices_dir(nullptr);

    require(outcome.status == (incomplete ? 1 : 0), "status 1 exactly where a file there could not be read");
    for (const char c : outcome.output) {
        const auto byte = static_cast<unsigned char>(c);
        require(c == '\n' || (byte >= 0x20 && byte != 0x7F), "no control byte but the line feeds");
    }
    require(outcome.output == expected_output, "exactly the devices, each as its files say, in order");
    return 0;
}
