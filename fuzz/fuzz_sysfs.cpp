// Fuzzes the sysfs layer under the report: entries with odd names, attribute
// contents of any bytes and any length (up to and past one page), missing
// attributes, non-hexadecimal identifiers, entries that vanished. Checks that
// exactly the well-formed devices are listed, two lines each, with no control
// byte in any line, and that the walk ends normally.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/sysfs.h"
#include "tests/capture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* attributes[] = {"idVendor", "idProduct", "busnum", "devnum", "product", "serial"};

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

// The identifier as the tool shows it, when the attribute's first page, less
// one trailing line feed, is four hexadecimal digits.
bool identifier(std::string contents, std::string& shown) {
    contents.resize(std::min<std::size_t>(contents.size(), 4096));
    if (!contents.empty() && contents.back() == '\n') {
        contents.pop_back();
    }
    if (contents.size() != 4 || !std::all_of(contents.begin(), contents.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return false;
    }
    std::transform(contents.begin(), contents.end(), contents.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    shown = contents;
    return true;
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

    std::vector<std::string> expected_ids;  // the identifier lines, in any order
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
        std::string contents[6];
        bool present[6];
        for (int a = 0; a < 6; ++a) {
            present[a] = in.ConsumeBool();
            if (present[a]) {
                contents[a] = in.ConsumeRandomLengthString(6000);
                std::ofstream(dir / attributes[a], std::ios::binary) << contents[a];
            }
        }
        std::string vendor;
        std::string product;
        if (name.find(':') == std::string::npos && present[0] && present[1] &&
            identifier(contents[0], vendor) && identifier(contents[1], product)) {
            expected_ids.push_back("VID:" + vendor + " PID: " + product);
        }
    }

    sysfs_set_devices_dir(bus.c_str());
    const Outcome outcome = capture_report();
    sysfs_set_devices_dir(nullptr);

    require(outcome.status == 0, "a normal end of the walk");
    std::vector<std::string> lines;
    std::string line;
    for (const char c : outcome.output) {
        const auto byte = static_cast<unsigned char>(c);
        require(c == '\n' || (byte >= 0x20 && byte != 0x7F), "no control byte but the line feeds");
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    require(line.empty(), "every line ends in a line feed");
    require(lines.size() == 2 * expected_ids.size(), "two lines per well-formed device");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        require(lines[i].rfind("Device: ", 0) == 0, "a description line first");
        ids.push_back(lines[i + 1]);
    }
    std::sort(ids.begin(), ids.end());
    std::sort(expected_ids.begin(), expected_ids.end());
    require(ids == expected_ids, "each device's own identifiers");
    return 0;
}
