// The sysfs platform layer, on its own and under the report, over fixture trees.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_api.h"
#include "platform/linux/hwdb_names.h"
#include "platform/linux/sysfs.h"
#include "tests/capture.h"
#include "tests/sysfs_tree.h"

namespace fs = std::filesystem;

namespace {
// When not negative, the read of the directory with this number (counting
// from 0) fails with EIO, as a directory that fails part-way through would.
int directory_read_fails_at = -1;
int directory_reads = 0;
}  // namespace

// The layer's two system calls that the C library may lack come here first:
// the test is linked with --wrap for each (tests/CMakeLists.txt), so every
// call of theirs is a call of these hooks, whichever form of them
// (platform/linux/system_calls.cpp) this program is built with.
extern "C" ssize_t __real_linux_getdents64(int fd, void* records, std::size_t size);
extern "C" int __real_linux_close_range(unsigned first, unsigned last);

extern "C" ssize_t __wrap_linux_getdents64(int fd, void* records, std::size_t size) {
    if (directory_read_fails_at >= 0 && directory_reads++ == directory_read_fails_at) {
        errno = EIO;
        return -1;
    }
    return __real_linux_getdents64(fd, records, size);
}

// When set, the device entry whose product string is opened next is unplugged
// just before: its files are removed, uevent first, as the kernel does.
std::optional<fs::path> unplug_before_product;

// When set, every open of the file with this path (as the layer opens it,
// relative to the devices directory), or the first read of it, fails.
struct FileFault {
    std::string path;
    bool at_read;  // the read fails, not the open
    int error;
};
std::optional<FileFault> file_fault;
int failing_read_fd = -1;

// The highest descriptor that openat has given since this was last reset.
int highest_fd_opened = -1;

// Every openat of this program's own code comes here first, the layer's included.
extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
    using Openat = int (*)(int, const char*, int, ...);
    static const auto next = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
    const std::string_view name(path);
    if (unplug_before_product && name.ends_with("/product")) {
        std::error_code ignored;
        fs::remove(*unplug_before_product / "uevent", ignored);
        fs::remove(*unplug_before_product / "product", ignored);
        unplug_before_product.reset();
    }
    if (file_fault && name == file_fault->path && !file_fault->at_read) {
        errno = file_fault->error;
        return -1;
    }
    // The mode is there only where the flags make a file (as glibc's
    // __OPEN_NEEDS_MODE tells), and is passed on as the caller gave it.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, flags);
        mode = static_cast<mode_t>(va_arg(rest, int));
        va_end(rest);
    }
    const int fd = next(dir_fd, path, flags, mode);
    if (file_fault && name == file_fault->path) {
        failing_read_fd = fd;
    }
    highest_fd_opened = std::max(highest_fd_opened, fd);
    return fd;
}

// Every read of this program's own code comes here first, the layer's included.
extern "C" ssize_t read(int fd, void* buffer, size_t length) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    if (fd >= 0 && fd == failing_read_fd) {
        failing_read_fd = -1;
        errno = file_fault->error;
        return -1;
    }
    return next(fd, buffer, length);
}

// When not 0, close_range fails with this errno, as on kernels before 5.9 and
// under seccomp filters that refuse it.
int close_range_error = 0;

int close_range_refused = 0;  // the calls refused so

extern "C" int __wrap_linux_close_range(unsigned first, unsigned last) {
    if (close_range_error != 0) {
        ++close_range_refused;
        errno = close_range_error;
        return -1;
    }
    return __real_linux_close_range(first, last);
}

namespace {

// No test depends on a hardware database that the machine may have: those that
// name devices from one choose it.
class NoSystemDatabase : public testing::Environment {
    void SetUp() override { hwdb_set_path(""); }
};
const testing::Environment* const no_system_database = testing::AddGlobalTestEnvironment(new NoSystemDatabase);

Outcome report_on(const fs::path& devices_dir) {
    sysfs_set_devices_dir(devices_dir.c_str());
    const Outcome outcome = capture_report();
    sysfs_set_devices_dir(nullptr);
    return outcome;
}

// The set's instance identifiers, in walk order, and the code the walk ended with.
std::vector<std::string> instance_ids(HDEVINFO set, DWORD& walk_end) {
    std::vector<std::string> ids;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    char id[512];
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr));
        ids.emplace_back(id);
    }
    walk_end = GetLastError();
    return ids;
}

// The same, where the walk must end normally.
std::vector<std::string> instance_ids(HDEVINFO set) {
    DWORD walk_end = NO_ERROR;
    std::vector<std::string> ids = instance_ids(set, walk_end);
    EXPECT_EQ(walk_end, ERROR_NO_MORE_ITEMS);
    return ids;
}

HDEVINFO open_set(const SysfsTree& tree) {
    const fs::path dir = tree.devices_dir();
    sysfs_set_devices_dir(dir.c_str());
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

// The openat above stands in for every open of this program: a file it makes
// gets the mode the caller asked for.
TEST(Shim, OpenatPassesTheCallersMode) {
    const fs::path path = fs::temp_directory_path() / ("sysfs_test_mode." + std::to_string(getpid()));
    const mode_t old_mask = umask(0);
    const int fd = openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    close(fd);
    fs::remove(path);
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

TEST(Sysfs, InstanceIdentifierEndsInTheEntryNameNeverTheSerial) {
    SysfsTree tree;
    add_machine(tree);
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(instance_ids(set), (std::vector<std::string>{
                                     "USB\\VID_1D6B&PID_0002\\usb2",
                                     "USB\\VID_8087&PID_0024\\2-1",
                                     "USB\\VID_ABCD&PID_EF01\\2-1.4",
                                     "USB\\VID_046D&PID_C52B\\2-1.2",
                                     "USB\\VID_1D6B&PID_0003\\usb10",
                                     "USB\\VID_0781&PID_5567\\10-1",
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

    char id[26];  // "USB\VID_046D&PID_C52B\1-1" needs 26
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, id, 25, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &device, id, 26, nullptr));
    EXPECT_STREQ(id, "USB\\VID_046D&PID_C52B\\1-1");
    // The size it asks for is exact: that many bytes are enough, one fewer is not.
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 26u);
    required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, id, 25, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 26u);
    required = 0;
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &device, id, 26, &required));
    EXPECT_EQ(required, 26u);
    EXPECT_EQ(std::strlen(id) + 1, required);

    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &device));
    size = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, &type, nullptr, 0, &size));
    EXPECT_NE(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &device));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
}

TEST(Sysfs, RecordOfTheWrongSizeIsRefused) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "USB Receiver", nullptr);
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));  // DevInst names the element
    for (const DWORD size : {DWORD{0}, DWORD{sizeof device - 1}, DWORD{sizeof device + 1}, DWORD{28}}) {
        if (size == sizeof device) {
            continue;  // 28 is the right size on a 32-bit platform only
        }
        SCOPED_TRACE(size);
        device.cbSize = size;
        EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
        char buffer[64];
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                                       reinterpret_cast<PBYTE>(buffer), sizeof buffer, &required));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, buffer, sizeof buffer, &required));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    }
    SetupDiDestroyDeviceInfoList(set);
}

// A uevent with these lines, each ended by a line feed.
std::string uevent_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(Sysfs, EntryIsADeviceWhenItsUeventSaysSoWithAWellFormedProduct) {
    struct Case {
        std::optional<std::string> uevent;  // none: the entry has no uevent
        const char* identifiers;            // the line when listed, else null
    };
    const std::vector<Case> cases = {
        {SysfsTree::uevent(1, 2, "046d", "c52b"), "VID:046D PID: C52B"},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/c52b/1211"}), "VID:046D PID: C52B"},
        {uevent_of({"PRODUCT=046D/C52B/ABCD", "DEVTYPE=usb_device"}), "VID:046D PID: C52B"},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=0/1/0"}), "VID:0000 PID: 0001"},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=aBcD/Ef01/fFfF"}), "VID:ABCD PID: EF01"},
        {"DEVTYPE=usb_device\nPRODUCT=1d6b/2/606", "VID:1D6B PID: 0002"},  // no last line feed
        {uevent_of({"DEVTYPE=usb_interface", "PRODUCT=1/2/3", "DEVTYPE=usb_device"}), "VID:0001 PID: 0002"},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=1/2/3", "DEVTYPE=usb_interface"}), nullptr},
        {uevent_of({"DEVTYPE=usb_interface", "PRODUCT=46d/c52b/1211", "INTERFACE=3/1/2"}), nullptr},
        {uevent_of({"PRODUCT=46d/c52b/1211", "BUSNUM=001", "DEVNUM=002"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device_", "PRODUCT=46d/c52b/1211"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device ", "PRODUCT=46d/c52b/1211"}), nullptr},
        {uevent_of({"devtype=usb_device", "PRODUCT=46d/c52b/1211"}), nullptr},
        {uevent_of({" DEVTYPE=usb_device", "PRODUCT=46d/c52b/1211"}), nullptr},
        {uevent_of({"DEVTYPE:usb_device", "PRODUCT=46d/c52b/1211"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT:46d/c52b/1211"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=12345/c52b/1"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/0c52b/1"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/c52b/12345"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46g/c52b/1"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=0x46/c52b/1"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=/c52b/1"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d//1"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/c52b/"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/c52b"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/c52b/1/2"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT= 46d/c52b/1"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/c52b/1\r"}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT="}), nullptr},
        {uevent_of({"DEVTYPE=usb_device", "PRODUCT=46d/c52b/1211", "PRODUCT=46d"}), nullptr},
        {"", nullptr},
        {std::nullopt, nullptr},
    };
    SysfsTree tree;
    std::string expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Entries are named in walk order (none of them gives a number).
        const std::string name = (i < 10 ? "1-0" : "1-") + std::to_string(i);
        std::map<std::string, std::string> files = {
            {"product", std::string("Entry ") + name + "\n"}, {"idVendor", "046d\n"}, {"idProduct", "c52b\n"}};
        if (cases[i].uevent) {
            files["uevent"] = *cases[i].uevent;
        }
        tree.add("pci0000:00", name, files);
        if (cases[i].identifiers != nullptr) {
            expected += std::string("Device: Entry ") + name + "\n" + cases[i].identifiers + "\n";
        }
    }
    // A device's uevent under an interface's name.
    tree.add("pci0000:00", "1-1:1.0", {{"uevent", SysfsTree::uevent(1, 3, "1", "2")}, {"product", "Colon\n"}});
    const Outcome r = report_on(tree.devices_dir());
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(r.status, 0);
}

TEST(Sysfs, OrderIsBusThenNumberWithMalformedNumbersLastOnTheirBus) {
    struct Entry {
        const char* name;
        std::vector<std::string> numbers;  // BUSNUM and DEVNUM lines
    };
    const std::vector<Entry> entries = {
        {"a", {"BUSNUM=001", "DEVNUM=010"}},
        {"b", {"BUSNUM=001", "DEVNUM=002"}},
        {"c", {"BUSNUM=001", "DEVNUM=0x3"}},
        {"d", {"BUSNUM=001"}},
        {"e", {"BUSNUM=002", "DEVNUM=001"}},
        {"f", {"BUSNUM=001", "DEVNUM="}},
        {"g", {"BUSNUM=x", "DEVNUM=001"}},
        {"h", {"BUSNUM=1", "DEVNUM=2"}},
        {"i", {"BUSNUM=001", "DEVNUM=9"}},
        {"0", {"BUSNUM=001", "DEVNUM=99999999999999999999"}},
        {"j", {"DEVNUM=001"}},
        {"k", {"BUSNUM=010", "DEVNUM=001"}},
        // 2^64 + 1: read with wrap-around it would be 1, the first on bus 1.
        {"l", {"BUSNUM=001", "DEVNUM=18446744073709551617"}},
        {"m", {"BUSNUM=18446744073709551617", "DEVNUM=001"}},
    };
    SysfsTree tree;
    for (const Entry& entry : entries) {
        std::vector<std::string> lines = {"DEVTYPE=usb_device", "PRODUCT=1/2/3"};
        lines.insert(lines.end(), entry.numbers.begin(), entry.numbers.end());
        tree.add("pci0000:00", entry.name, {{"uevent", uevent_of(lines)}});
    }
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    std::string order;
    for (const std::string& id : instance_ids(set)) {
        order += id.substr(id.rfind('\\') + 1);
    }
    EXPECT_EQ(order, "bhia0cdflekgjm");
    SetupDiDestroyDeviceInfoList(set);
}

// The description the layer gives for a product string (the file's contents).
std::string description_of(const std::string& product_file) {
    SysfsTree tree;
    // The layer reads the product string where it read the uevent just before,
    // so the uevent's first line, 64 bytes of 85 (the second byte of a C1
    // control, NEL), stands right past any of these strings: looking past the
    // string's end shows.
    const std::string uevent = std::string(64, '\x85') + "\n" + SysfsTree::uevent(1, 2, "1", "2");
    tree.add("pci0000:00", "1-1", {{"uevent", uevent}, {"product", product_file}});
    HDEVINFO set = open_set(tree);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size);
    std::string text(size, 'Z');
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                                  reinterpret_cast<PBYTE>(text.data()), size, &size));
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

TEST(Sysfs, ControlCharactersInTheProductStringBecomeOneQuestionMarkEach) {
    using namespace std::string_literals;
    struct Case {
        std::string product_file;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"Plain\n", "Plain"},
        {"", ""},
        {"A\x1f B~\n", "A? B~"},                         // the C0 boundary, and the first printable
        {"\x01\x1b[31m\t\r\x7f\n", "??[31m???"},          // C0 controls and DEL
        {"ab\0cd\n"s, "ab?cd"},                          // a NUL inside the string
        {"two\n\n", "two?"},                             // only the last line feed ends the string
        {"\xc2\x9b" "31m\n", "?31m"},                    // CSI, U+009B
        {"\xc2\x80|\xc2\x9f|\xc2\x85\n", "?|?|?"},       // the first and last C1 control, NEL
        {"\xc2\xa0|\xc2\x7f|\xc2" "A\n", "\xc2\xa0|\xc2?|\xc2" "A"},  // U+00A0; C2 before a non-C1 byte
        {"caf\xc3\xa9 \xe2\x80\x9b\n", "caf\xc3\xa9 \xe2\x80\x9b"},  // other text, 80 and 9B inside it
        {"\xff\x80\x9b\xc3\n", "\xff\x80\x9b\xc3"},      // bytes that are not valid UTF-8
        {"\xc2\xc2\x9b\n", "\xc2?"},
        {"end\xc2\n", "end\xc2"},                        // C2 at the very end
        {"end\xc2", "end\xc2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.product_file));
        EXPECT_EQ(testing::PrintToString(description_of(c.product_file)), testing::PrintToString(c.description));
    }
}

TEST(Sysfs, ReportShowsTheTextAfterANulInTheProductString) {
    SysfsTree tree;
    tree.add("pci0000:00", "1-1",
             {{"uevent", SysfsTree::uevent(1, 2, "46d", "c52b")}, {"product", std::string("USB\0Receiver\n", 13)}});
    EXPECT_EQ(report_on(tree.devices_dir()).output, "Device: USB?Receiver\nVID:046D PID: C52B\n");
}

TEST(Sysfs, EntryThatVanishedIsLeftOut) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "Here", nullptr);
    fs::create_symlink("../../../devices/gone/1-2", tree.devices_dir() / "1-2");
    const Outcome r = report_on(tree.devices_dir());
    EXPECT_EQ(r.output, "Device: Here\nVID:046D PID: C52B\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Sysfs, EntryNameOfTheLongestLengthIsTheInstancePart) {
    SysfsTree tree;
    const std::string name = "1-" + std::string(253, '9');  // NAME_MAX bytes
    tree.add("pci0000:00", name, {{"uevent", SysfsTree::uevent(1, 2, "46d", "c52b")}});
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(instance_ids(set), std::vector<std::string>{"USB\\VID_046D&PID_C52B\\" + name});
    SetupDiDestroyDeviceInfoList(set);
}

TEST(Sysfs, DeviceThatIsThereButCannotBeReadLeavesTheListIncomplete) {
    struct Case {
        const char* file;  // of the middle device, 1-2
        bool at_read;      // its read fails, not its open
        int error;
        bool listed_without_description;  // else left out
        DWORD walk_end;
    };
    const std::vector<Case> cases = {
        // Its uevent is there but cannot be read: left out, the list incomplete.
        {"uevent", false, EACCES, false, ERROR_ACCESS_DENIED},
        {"uevent", false, EPERM, false, ERROR_ACCESS_DENIED},
        {"uevent", false, EMFILE, false, ERROR_TOO_MANY_OPEN_FILES},  // even after closing ours
        {"uevent", false, ENFILE, false, ERROR_TOO_MANY_OPEN_FILES},
        {"uevent", false, ENOMEM, false, ERROR_NOT_ENOUGH_MEMORY},
        {"uevent", false, EIO, false, ERROR_GEN_FAILURE},
        {"uevent", true, EIO, false, ERROR_GEN_FAILURE},
        {"uevent", true, EACCES, false, ERROR_ACCESS_DENIED},
        // It has gone, unplugged before or while its uevent was read: no failure.
        {"uevent", false, ENOENT, false, ERROR_NO_MORE_ITEMS},
        {"uevent", false, ENODEV, false, ERROR_NO_MORE_ITEMS},
        {"uevent", true, ENODEV, false, ERROR_NO_MORE_ITEMS},
        // Its product string is there but cannot be read: listed without it,
        // the list incomplete.
        {"product", false, EACCES, true, ERROR_ACCESS_DENIED},
        {"product", false, EMFILE, true, ERROR_TOO_MANY_OPEN_FILES},
        {"product", true, EIO, true, ERROR_GEN_FAILURE},
        // It has no product string, its uevent still there: no failure.
        {"product", false, ENOENT, true, ERROR_NO_MORE_ITEMS},
    };
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "One", nullptr);
    tree.add_device("1-2", 1, 3, "0781", "5567", "Two", nullptr);
    tree.add_device("1-3", 1, 4, "8087", "0024", "Three", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.at_read ? " read: " : " open: ") + std::strerror(c.error));
        file_fault = FileFault{std::string("1-2/") + c.file, c.at_read, c.error};
        const Outcome r = report_on(tree.devices_dir());
        HDEVINFO set = open_set(tree);
        DWORD walk_end = NO_ERROR;
        const std::vector<std::string> ids = instance_ids(set, walk_end);
        file_fault.reset();
        failing_read_fd = -1;
        EXPECT_EQ(r.output, std::string("Device: One\nVID:046D PID: C52B\n") +
                                (c.listed_without_description ? "Device: (null)\nVID:0781 PID: 5567\n" : "") +
                                "Device: Three\nVID:8087 PID: 0024\n");
        EXPECT_EQ(r.status, c.walk_end == ERROR_NO_MORE_ITEMS ? 0 : 1);
        EXPECT_EQ(ids.size(), c.listed_without_description ? 3u : 2u);
        EXPECT_EQ(walk_end, c.walk_end);
        SetupDiDestroyDeviceInfoList(set);
    }

    // Without a stand-in: a uevent that is a directory, which no read can read.
    const fs::path uevent = fs::canonical(tree.devices_dir() / "1-2") / "uevent";
    fs::remove(uevent);
    fs::create_directory(uevent);
    const Outcome r = report_on(tree.devices_dir());
    EXPECT_EQ(r.output, "Device: One\nVID:046D PID: C52B\nDevice: Three\nVID:8087 PID: 0024\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Sysfs, DeviceUnpluggedBetweenItsTwoReadsIsLeftOutNotShownWithoutDescription) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "Unplugged", nullptr);
    unplug_before_product = fs::canonical(tree.devices_dir() / "1-1");
    const Outcome r = report_on(tree.devices_dir());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);  // an unplug is no failure
    EXPECT_FALSE(unplug_before_product.has_value());  // the unplug did happen

    // A device that has no product string, and is still there, keeps its pair.
    SysfsTree present;
    present.add_device("1-1", 1, 2, "046d", "c52b", nullptr, nullptr);
    EXPECT_EQ(report_on(present.devices_dir()).output, "Device: (null)\nVID:046D PID: C52B\n");
}

TEST(Sysfs, SetIsASnapshotThatOutlivesUnplugging) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", "Receiver", "XYZ");
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    fs::remove_all(tree.root() / "devices");
    EXPECT_EQ(instance_ids(set), std::vector<std::string>{"USB\\VID_046D&PID_C52B\\1-1"});
    SetupDiDestroyDeviceInfoList(set);
}

TEST(Sysfs, ReadsStopAtOnePage) {
    SysfsTree tree;
    tree.add_device("1-1", 1, 2, "046d", "c52b", std::string(10000, 'x').c_str(),
                    std::string(9000, 's').c_str());
    // A uevent whose lines that matter lie past the first page, and one whose
    // PRODUCT line the page cuts (what stands before the cut would pass).
    const auto filled_to = [](std::size_t size, const std::string& tail) {
        return "FILLER=" + std::string(size - tail.size() - 8, 'f') + "\n" + tail;
    };
    tree.add("pci0000:00", "1-2", {{"uevent", std::string(5000, 'f') + "\n" + SysfsTree::uevent(1, 3, "1", "2")}});
    tree.add("pci0000:00", "1-3", {{"uevent", filled_to(4097, "DEVTYPE=usb_device\nPRODUCT=1/2/30\n")}});
    // Exactly one page, its last line whole: read.
    tree.add("pci0000:00", "1-4", {{"uevent", filled_to(4096, "DEVTYPE=usb_device\nPRODUCT=1/2/300\n")}});
    HDEVINFO set = open_set(tree);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(instance_ids(set),
              (std::vector<std::string>{"USB\\VID_046D&PID_C52B\\1-1", "USB\\VID_0001&PID_0002\\1-4"}));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size);
    EXPECT_EQ(size, 4096u + 1);
    SetupDiDestroyDeviceInfoList(set);
}

// The descriptors this process has open.
int open_files() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(Sysfs, EveryFileReadIsClosedEvenWhereFewMayBeOpen) {
    struct Case {
        int room;               // descriptors the limit leaves from the lowest free one; 0: the usual limit
        int close_range_error;  // 0: close_range works
        std::size_t listed;
        DWORD walk_end;
    };
    const std::vector<Case> cases = {
        {0, 0, 150, ERROR_NO_MORE_ITEMS},
        {4, 0, 150, ERROR_NO_MORE_ITEMS},  // the directory and three files
        // No close_range (before Linux 5.9, or refused by a seccomp filter):
        // each file is closed on its own.
        {0, ENOSYS, 150, ERROR_NO_MORE_ITEMS},
        {4, ENOSYS, 150, ERROR_NO_MORE_ITEMS},
        {4, EPERM, 150, ERROR_NO_MORE_ITEMS},
        // Room for the directory alone: no device can be read, which is a failure.
        {1, 0, 0, ERROR_TOO_MANY_OPEN_FILES},
    };
    SysfsTree tree;
    for (unsigned i = 2; i <= 151; ++i) {  // more files than are ever left open together
        tree.add_device("1-" + std::to_string(i), 1, i, "046d", "c52b", "Receiver", nullptr);
    }
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    const int before = open_files();
    const int lowest_free = dup(0);
    close(lowest_free);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "room " << c.room << ", close_range error " << c.close_range_error);
        if (c.room > 0) {
            limit.rlim_cur = static_cast<rlim_t>(lowest_free + c.room);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        close_range_error = c.close_range_error;
        close_range_refused = 0;
        highest_fd_opened = -1;
        HDEVINFO set = open_set(tree);
        close_range_error = 0;
        // Where it fails, the layer did call it, and closed the files on its own.
        EXPECT_EQ(close_range_refused > 0, c.close_range_error != 0);
        setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        DWORD walk_end = NO_ERROR;
        EXPECT_EQ(instance_ids(set, walk_end).size(), c.listed);
        EXPECT_EQ(walk_end, c.walk_end);
        EXPECT_EQ(open_files(), before);
        // However many devices, only so many files are open at once: the
        // directory, at most 64 left open to be closed together, and the next.
        EXPECT_LE(highest_fd_opened - lowest_free + 1, 66);
        SetupDiDestroyDeviceInfoList(set);
    }
}

TEST(Sysfs, MissingDirectoryIsAnEmptySetWhereTheBusDirectoryIsThere) {
    SysfsTree tree;
    // bus/ but no bus/usb/: a kernel without USB, nothing to list.
    Outcome r = report_on(tree.root() / "no-such-bus/devices");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    fs::create_directories(tree.root() / "sys/bus");
    r = report_on(tree.root() / "sys/bus/usb/devices");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    // No bus/ at all: no sysfs there, so what is plugged in cannot be known.
    r = report_on(tree.root() / "no-sysfs/bus/usb/devices");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 1);
    // A file in place of bus/: likewise.
    std::ofstream(tree.root() / "sys/bus-file") << "x";
    r = report_on(tree.root() / "sys/bus-file/usb/devices");
    EXPECT_EQ(r.status, 1);
}

TEST(Sysfs, DirectoryThatCannotBeReadCannotBeOpened) {
    SysfsTree tree;
    const fs::path not_a_directory = tree.root() / "devices-file";
    std::ofstream(not_a_directory) << "x";
    const Outcome r = report_on(not_a_directory);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 1);
}

TEST(Sysfs, FailureWhileReadingTheDirectoryIsAFailure) {
    SysfsTree tree;
    add_machine(tree);
    // At the first read of the entries, and at the next, after every device
    // that the first read gave was read.
    for (const int failing_read : {0, 1}) {
        SCOPED_TRACE(failing_read);
        const fs::path dir = tree.devices_dir();
        sysfs_set_devices_dir(dir.c_str());
        directory_reads = 0;
        directory_read_fails_at = failing_read;
        const Outcome r = capture_report();
        directory_read_fails_at = -1;
        sysfs_set_devices_dir(nullptr);
        EXPECT_EQ(directory_reads, failing_read + 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace

namespace {

// Whether the report over `tree` opens `database`, seen by inotify.
bool report_opens(const SysfsTree& tree, const fs::path& database) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, database.c_str(), IN_OPEN), 0);
    hwdb_set_path(database.c_str());
    report_on(tree.devices_dir());
    hwdb_set_path("");
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    return got > 0;
}

TEST(Sysfs, DatabaseIsOpenedOnlyWhereSomeDeviceHasNoProductString) {
    SysfsTree tree;
    tree.add_device("usb1", 1, 1, "1d6b", "0002", "EHCI Host Controller", nullptr);
    tree.add_device("1-1", 1, 2, "046d", "c52b", "USB Receiver", nullptr);
    const fs::path database = tree.root() / "hwdb.bin";
    std::ofstream(database) << "not a database";
    EXPECT_FALSE(report_opens(tree, database));
    tree.add_device("1-2", 1, 3, "8087", "0024", nullptr, nullptr);
    EXPECT_TRUE(report_opens(tree, database));
}

}  // namespace

namespace {

// A database compiled by systemd-hwdb from `source` (tests/hwdb/make_hwdb.sh,
// which finds where the tool in hand writes it), in a directory of its own
// under `dir`; empty where systemd-hwdb is not there or fails.
fs::path compile_database(const fs::path& dir, const std::string& source) {
    fs::create_directories(dir);
    const fs::path file = dir / "test.hwdb";
    std::ofstream(file, std::ios::binary) << source;
    const std::string command = std::string("bash '") + USBREPORT_MAKE_HWDB + "' '" + USBREPORT_SYSTEMD_HWDB +
                                "' '" + dir.string() + "' '" + file.string() + "' >/dev/null 2>&1";
    if (!fs::exists(USBREPORT_SYSTEMD_HWDB) || std::system(command.c_str()) != 0) {
        return {};
    }
    return dir / "hwdb.bin";
}

TEST(Sysfs, DeviceWithoutAProductStringIsNamedFromTheDatabase) {
    SysfsTree tree;
    tree.add_device("usb1", 1, 1, "1d6b", "0002", "EHCI Host Controller", nullptr);
    tree.add_device("1-1", 1, 2, "8087", "0024", nullptr, nullptr);         // model
    tree.add_device("1-2", 1, 3, "04ca", "3018", nullptr, nullptr);         // vendor only
    tree.add_device("1-3", 1, 4, "046d", "c52b", "USB Receiver", nullptr);  // its own string wins
    tree.add_device("1-4", 1, 5, "1234", "0001", nullptr, nullptr);         // controls in the name
    tree.add_device("1-5", 1, 6, "ffff", "0001", nullptr, nullptr);         // not in the database
    tree.add_device("1-6", 1, 7, "7777", "0001", nullptr, nullptr);         // longer than a page
    const std::string page(4096, 'N');
    const fs::path database = compile_database(tree.root() / "hwdb",
                                               "usb:v8087*\n ID_VENDOR_FROM_DATABASE=Intel Corp.\n\n"
                                               "usb:v8087p0024*\n ID_MODEL_FROM_DATABASE=Integrated Rate Matching Hub\n\n"
                                               "usb:v04CA*\n ID_VENDOR_FROM_DATABASE=Lite-On Technology Corp.\n\n"
                                               "usb:v046Dp*\n ID_MODEL_FROM_DATABASE=Not the device's own\n\n"
                                               "usb:v1234p0001*\n ID_MODEL_FROM_DATABASE=Esc\x1b[31m Tab\t C1 \xc2\x9b DEL\x7f end\n\n"
                                               "usb:v7777p0001*\n ID_MODEL_FROM_DATABASE=" + page + std::string(3000, 'X') + "\n");
    if (database.empty()) {
        GTEST_SKIP() << "no systemd-hwdb at " << USBREPORT_SYSTEMD_HWDB
                     << " (tests/hwdb/fetch_systemd_hwdb.sh fetches it)";
    }
    const std::string named = "Device: EHCI Host Controller\nVID:1D6B PID: 0002\n"
                              "Device: Integrated Rate Matching Hub\nVID:8087 PID: 0024\n"
                              "Device: Lite-On Technology Corp.\nVID:04CA PID: 3018\n"
                              "Device: USB Receiver\nVID:046D PID: C52B\n"
                              "Device: Esc?[31m Tab? C1 ? DEL? end\nVID:1234 PID: 0001\n"
                              "Device: (null)\nVID:FFFF PID: 0001\n"
                              "Device: " + page + "\nVID:7777 PID: 0001\n";  // cut at a page, as sysfs cuts
    hwdb_set_path(database.c_str());
    const Outcome r = report_on(tree.devices_dir());
    EXPECT_EQ(r.output, named);
    EXPECT_EQ(r.status, 0);

    // A damaged database, or one that cannot be read, names nothing, and the
    // list is still complete.
    std::string unnamed = "Device: EHCI Host Controller\nVID:1D6B PID: 0002\n"
                          "Device: (null)\nVID:8087 PID: 0024\n"
                          "Device: (null)\nVID:04CA PID: 3018\n"
                          "Device: USB Receiver\nVID:046D PID: C52B\n"
                          "Device: (null)\nVID:1234 PID: 0001\n"
                          "Device: (null)\nVID:FFFF PID: 0001\n"
                          "Device: (null)\nVID:7777 PID: 0001\n";
    // systemd-hwdb 257 (Debian 13) writes the database read-only: made
    // writable to be cut, which only root could do otherwise.
    fs::permissions(database, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(database, fs::file_size(database) / 2);
    const Outcome damaged = report_on(tree.devices_dir());
    EXPECT_EQ(damaged.output, unnamed);
    EXPECT_EQ(damaged.status, 0);
    const Outcome directory = (hwdb_set_path(tree.root().c_str()), report_on(tree.devices_dir()));
    EXPECT_EQ(directory.output, unnamed);
    EXPECT_EQ(directory.status, 0);
    hwdb_set_path("");
}

}  // namespace
