// The reader's bounds of work (platform/linux/hwdb_walk.h) against what real
// lookups need. This program links a second build of the reader whose bounds
// are a tenth of the tool's (HWDB_BOUND_DIVISOR=10): a lookup that would go
// past one gives nothing, so every lookup that still gives its answer here
// needs less than a tenth of what the tool allows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/hwdb_names.h"

namespace {

bool hex(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// Every USB model and vendor of the database (its source,
// 20-usb-vendor-model.hwdb, where systemd-hwdb compiled it from), looked up as
// the tool looks them up: each is found, and hwdb_usb_name names each model.
TEST(Bound, RealLookupsStayFarBelow) {
    int databases = 0;
    for (const char* variant : {"debian", "debian13"}) {
        const std::string root = env("HWDB_TEST_DIR") + "/" + variant;
        const std::string path = root + "/hwdb.bin";
        std::ifstream source(root + "/etc/udev/hwdb.d/20-usb-vendor-model.hwdb");
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !source) {
            continue;
        }
        SCOPED_TRACE(variant);
        ++databases;
        hwdb_set_path(path.c_str());
        HwdbFile* file = hwdb_open();
        hwdb_set_path(nullptr);
        ASSERT_NE(file, nullptr);
        int models = 0;
        int vendors = 0;
        std::string line;
        while (std::getline(source, line)) {
            char value[256];
            std::size_t length = 0;
            const bool usb = line.rfind("usb:v", 0) == 0 && line.back() == '*' && hex(line, 5, 4);
            if (usb && line.size() == 15 && line[9] == 'p' && hex(line, 10, 4)) {  // usb:vVVVVpPPPP*
                ++models;
                EXPECT_TRUE(hwdb_get(file, line.c_str(), "ID_MODEL_FROM_DATABASE", value, sizeof value, &length))
                    << line;
                char vendor[4];
                char product[4];
                line.copy(vendor, 4, 5);
                line.copy(product, 4, 10);
                char name[256];
                EXPECT_EQ(hwdb_usb_name(file, vendor, product, name, sizeof name) > 0, length > 0) << line;
            } else if (usb && line.size() == 10) {  // usb:vVVVV*
                ++vendors;
                EXPECT_TRUE(hwdb_get(file, line.c_str(), "ID_VENDOR_FROM_DATABASE", value, sizeof value, &length))
                    << line;
            }
        }
        EXPECT_GT(models, 10000);
        EXPECT_GT(vendors, 1000);
        hwdb_close(file);
    }
    if (databases == 0) {
        GTEST_SKIP() << "no Debian database in " << env("HWDB_TEST_DIR") << ": systemd-hwdb could not be had";
    }
}

}  // namespace
