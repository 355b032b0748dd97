/*
 * Creates a throwaway directory tree that stands in for sysfs, filled with made-up USB devices.
 * The constructor makes the root and the link directory that every later call relies on, and the
 * destructor deletes the whole tree. add_device turns its arguments into file contents, with
 * uevent composing the longest of them, and hands these to add, which does the writing and
 * linking.
 */
#include "tests/sysfs_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <stdlib.h>

namespace fs = std::filesystem;

SysfsTree::SysfsTree(const fs::path& base) {
    std::string pattern = (base / "usbreport-sysfs-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path only after this call.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    root_ = pattern;
    fs::create_directories(devices_dir());
}

SysfsTree::~SysfsTree() {
    // With an error_code, a failed removal is dropped instead of throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void SysfsTree::add(const std::string& parent, const std::string& name,
                    const std::map<std::string, std::string>& attributes) {
    const fs::path dir = root_ / "devices" / parent / name;
    fs::create_directories(dir);
    for (const auto& [attribute, contents] : attributes) {
        std::ofstream(dir / attribute, std::ios::binary) << contents;
    }
    // The target is relative to the link's own directory, such as
    // ../../../devices/pci0000:00/0000:00:14.0/usb1. A name already linked makes this throw.
    fs::create_symlink(fs::relative(dir, devices_dir()), devices_dir() / name);
}

std::string SysfsTree::uevent(unsigned bus, unsigned number, const std::string& vendor,
                              const std::string& product_id, bool root_hub) {
    // As the kernel writes it: identifiers in lower-case hexadecimal without
    // leading zeros, bus and device numbers as three decimal digits.
    char text[512];
    // Minors run 128 to a bus, counting from 1: bus 2, device 3 gives 130. A zero bus or number
    // would wrap around. Parsing the identifiers drops leading zeros, so 00ab prints as ab.
    std::snprintf(text, sizeof text,
                  "MAJOR=189\nMINOR=%u\nDEVNAME=bus/usb/%03u/%03u\nDEVTYPE=usb_device\nDRIVER=usb\n"
                  "PRODUCT=%lx/%lx/%x\nTYPE=%s\nBUSNUM=%03u\nDEVNUM=%03u\n",
                  (bus - 1) * 128 + number - 1, bus, number, std::strtoul(vendor.c_str(), nullptr, 16),
                  std::strtoul(product_id.c_str(), nullptr, 16), root_hub ? 0x612u : 0x100u,
                  root_hub ? "9/0/1" : "0/0/0", bus, number);
    return text;
}

void SysfsTree::add_device(const std::string& name, unsigned bus, unsigned number,
                           const std::string& vendor, const std::string& product_id,
                           const char* product, const char* serial) {
    const bool root_hub = name.rfind("usb", 0) == 0;
    std::map<std::string, std::string> attributes = {
        {"uevent", uevent(bus, number, vendor, product_id, root_hub)},
        {"idVendor", vendor + "\n"},
        {"idProduct", product_id + "\n"},
        {"busnum", std::to_string(bus) + "\n"},
        {"devnum", std::to_string(number) + "\n"},
        {"bDeviceClass", root_hub ? "09\n" : "00\n"},
        {"speed", "480\n"},
    };
    // Null leaves the file out, while an empty string still writes one holding a newline.
    if (product != nullptr) {
        attributes["product"] = std::string(product) + "\n";
    }
    if (serial != nullptr) {
        attributes["serial"] = std::string(serial) + "\n";
    }
    // Devices sit directly under their bus's root hub, even 1-1.2, which goes in usb1/1-1.2.
    const std::string parent = "pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
    add(root_hub ? "pci0000:00/0000:00:14.0" : parent, name, attributes);
    // Root hubs get no interface entry.
    if (!root_hub) {
        char interface[256];
        std::snprintf(interface, sizeof interface,
                      "DEVTYPE=usb_interface\nPRODUCT=%lx/%lx/100\nTYPE=0/0/0\nINTERFACE=3/1/2\n",
                      std::strtoul(vendor.c_str(), nullptr, 16), std::strtoul(product_id.c_str(), nullptr, 16));
        add(parent + "/" + name, name + ":1.0", {{"uevent", interface}, {"bInterfaceClass", "03\n"}});
    }
}
