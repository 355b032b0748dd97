// The sysfs platform layer, on its own and under the report, over fixture trees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device_api.h"
#include "platform/linux/sysfs.h"
#include "tests/capture.h"
#include "tests/sysfs_tree.h"

namespace fs = std::filesystem;

namespace {

Outcome report_on(const fs::path& devices_dir) {
    sysfs_set_devices_dir(devices_dir.c_str());
    const Outcome outcome = capture_report();
    sysfs_set_devices_dir(nullptr);
    return outcome;
}

// The set's instance identifiers, in walk order.
std::vector<std::string> instance_ids(HDEVINFO set) {
    std::vector<std::string> ids;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    char id[256];
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr));
        ids.emplace_back(id);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return ids;
}

HDEVINFO open_set(const SysfsTree& tree) {
    sysfs_set_devices_dir(tree.devices_dir().c_str());
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    sysfs_set_devices_dir(nullptr);
    return set;
}

// Two buses with root hubs, bus 10 after bus 2, interfaces, a device without a
// product string, one whose product string carries control bytes, devices with
// and without a serial number.
void add_machine(SysfsTree& tree) {
    tree.add_device("usb10", 10, 1, "1d6b", "0003", "xHCI Host Controller", "0000:03:00.0");
    tree.add_device("10-1", 10, 2, "0781", "5567", "Cruzer Blade", "4C530001");
    tree.add_device("usb2", 2, 1, "1d6b", "0002", "EHCI Host Controller", "0000:00:1d.0");
    tree.add_device("2-1.2", 2, 12, "046d", "c52b", "USB Receiver", nullptr);
    tree.add_device("2-1", 2, 3, "8087", "0024", nullptr, nullptr);
    tree.add_device("2-1.4", 2, 9, "abcd", "ef01", "Bad\x1b]0;pwned\x07\tName\x7f", "SN1");
}

TEST(Sysfs, ReportListsDevicesByBusThenNumber) {
    SysfsTree tree;
    add_machine(tree);
    const Outcome r = report_on(tree.devices_dir());
    EXPECT_EQ(r.output,
              "Device: EHCI Host Controller\nVID:1D6B PID: 0002\n"
              "Device: (null)\nVID:8087 PID: 0024\n"
              "Device: Bad?]0;pwned??Name?\nVID:ABCD PID: EF01\n"
              "Device: USB Receiver\nVID:046D PID: C52B\n"
              "Device: xHCI Host Controller\nVID:1D6B PID: 0003\n"
              "Device: Cruzer Blade\nVID:0781 PID: 5567\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Sysfs, InstanceIdentifierEndsInTheSerialOrElseTheEntryName) {
    SysfsTree tree;
    add_machine(tree);
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(instance_ids(set), (std::vector<std::string>{
                                     "USB\\VID_1D6B&PID_0002\\0000:00:1d.0",
                                     "USB\\VID_8087&PID_0024\\2-1",
                                     "USB\\VID_ABCD&PID_EF01\\SN1",
                                     "USB\\VID_046D&PID_C52B\\2-1.2",
                                     "USB\\VID_1D6B&PID_0003\\0000:03:00.0",
                                     "USB\\VID_0781&PID_5567\\4C530001",
                                 }));
    SetupDiDestroyDeviceInfoList(set);
}

TEST(Sysfs, ReadsFollowThePlatformBufferContract) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "USB Receiver", "ABC");
    tree.add_device("1-2", 1, 3, "046d", "c52c", nullptr, nullptr);
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));

    DWORD type = 0;
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, &type, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 13u);  // "USB Receiver" and its NUL
    char buffer[13];
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, &type,
                                                   reinterpret_cast<PBYTE>(buffer), 12, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, &type,
                                                  reinterpret_cast<PBYTE>(buffer), 13, &size));
    EXPECT_STREQ(buffer, "USB Receiver");
    EXPECT_EQ(type, REG_SZ);

    char id[26];  // "USB\VID_046D&PID_C52B\ABC" needs 26
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, id, 25, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &device, id, 26, nullptr));
    EXPECT_STREQ(id, "USB\\VID_046D&PID_C52B\\ABC");

    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &device));
    size = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, &type, nullptr, 0, &size));
    EXPECT_NE(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &device));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
}

TEST(Sysfs, EntriesWithoutFourHexDigitIdentifiersAreLeftOut) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "Kept", nullptr);
    int n = 3;
    for (const auto& [vendor, product] : std::vector<std::pair<std::string, std::string>>{
             {"46d", "c52b"}, {"046g", "c52b"}, {"046d0", "c52b"}, {"", "c52b"},
             {"046d", " c52"}, {"0x46", "c52b"}, {"046d\n", "c52b"}}) {
        tree.add_device("1-" + std::to_string(n), 1, static_cast<unsigned>(n), vendor, product,
                        "Left out", nullptr);
        ++n;
    }
    // Only one of the two identifiers, and an entry that is not a device at all.
    tree.add("pci0000:00", "1-20", {{"idVendor", "046d\n"}, {"busnum", "1\n"}});
    tree.add("pci0000:00", "1-21", {{"idProduct", "c52b\n"}, {"busnum", "1\n"}});
    tree.add("pci0000:00", "0-0:1.0", {{"idVendor", "046d\n"}, {"idProduct", "c52b\n"}});
    EXPECT_EQ(report_on(tree.devices_dir()).output, "Device: Kept\nVID:046D PID: C52B\n");
}

TEST(Sysfs, EntryThatVanishedIsLeftOut) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "Here", nullptr);
    fs::create_symlink("../../../devices/gone/1-2", tree.devices_dir() / "1-2");
    EXPECT_EQ(report_on(tree.devices_dir()).output, "Device: Here\nVID:046D PID: C52B\n");
}

TEST(Sysfs, SetIsASnapshotThatOutlivesUnplugging) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "Receiver", "XYZ");
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    fs::remove_all(tree.root() / "devices");
    EXPECT_EQ(instance_ids(set), std::vector<std::string>{"USB\\VID_046D&PID_C52B\\XYZ"});
    SetupDiDestroyDeviceInfoList(set);
}

TEST(Sysfs, AttributeReadsStopAtOnePage) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", std::string(10000, 'x').c_str(),
                    std::string(9000, 's').c_str());
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size);
    EXPECT_EQ(size, 4096u + 1);
    DWORD id_size = 0;
    SetupDiGetDeviceInstanceIdA(set, &device, nullptr, 0, &id_size);
    EXPECT_EQ(id_size, 22u + 4096 + 1);
    SetupDiDestroyDeviceInfoList(set);
}

TEST(Sysfs, MissingDirectoryIsAnEmptySet) {
    SysfsTree tree;
    const Outcome r = report_on(tree.root() / "no-such-bus/devices");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Sysfs, DirectoryThatCannotBeReadCannotBeOpened) {
    SysfsTree tree;
    const fs::path not_a_directory = tree.root() / "devices-file";
    std::ofstream(not_a_directory) << "x";
    const Outcome r = report_on(not_a_directory);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
