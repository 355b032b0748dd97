// Builds small trees laid out like sysfs: real device directories under
// devices/, and bus/usb/devices/ holding symlinks to them.
#pragma once

#include <filesystem>
#include <map>
#include <string>

class SysfsTree {
public:
    // A fresh tree in a new directory under `base`.
    explicit SysfsTree(const std::filesystem::path& base = std::filesystem::temp_directory_path());
    ~SysfsTree();
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    // What the platform layer is pointed at: the directory of symlinks.
    std::filesystem::path devices_dir() const { return root_ / "bus/usb/devices"; }
    std::filesystem::path root() const { return root_; }

    // A device or interface directory `name` under `parent` (a path below
    // devices/), with one file per attribute, linked from devices_dir().
    void add(const std::string& parent, const std::string& name,
             const std::map<std::string, std::string>& attributes);

    // A USB device as the kernel lays it out (its uevent, its identifier, bus
    // and number attributes, and `product` and `serial` where not null), with
    // its first interface entry. `vendor` and `product_id` are hexadecimal.
    void add_device(const std::string& name, unsigned bus, unsigned number, const std::string& vendor,
                    const std::string& product_id, const char* product, const char* serial);

    // A device's uevent, as the kernel writes it.
    static std::string uevent(unsigned bus, unsigned number, const std::string& vendor,
                              const std::string& product_id, bool root_hub = false);

private:
    std::filesystem::path root_;
};
