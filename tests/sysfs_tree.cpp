#include "tests/sysfs_tree.h"

#include <fstream>
#include <stdexcept>

#include <stdlib.h>

namespace fs = std::filesystem;

SysfsTree::SysfsTree(const fs::path& base) {
    std::string pattern = (base / "usbreport-sysfs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    root_ = pattern;
    fs::create_directories(devices_dir());
}

SysfsTree::~SysfsTree() {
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
    fs::create_symlink(fs::relative(dir, devices_dir()), devices_dir() / name);
}

void SysfsTree::add_device(const std::string& name, unsigned bus, unsigned number,
                           const std::string& vendor, const std::string& product_id,
                           const char* product, const char* serial) {
    std::map<std::string, std::string> attributes = {
        {"idVendor", vendor + "\n"},
        {"idProduct", product_id + "\n"},
        {"busnum", std::to_string(bus) + "\n"},
        {"devnum", std::to_string(number) + "\n"},
        {"bDeviceClass", "00\n"},
        {"speed", "480\n"},
    };
    if (product != nullptr) {
        attributes["product"] = std::string(product) + "\n";
    }
    if (serial != nullptr) {
        attributes["serial"] = std::string(serial) + "\n";
    }
    const std::string parent = "pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
    add(name.rfind("usb", 0) == 0 ? "pci0000:00/0000:00:14.0" : parent, name, attributes);
    if (name.rfind("usb", 0) != 0) {
        add(parent + "/" + name, name + ":1.0", {{"bInterfaceClass", "03\n"}});
    }
}
