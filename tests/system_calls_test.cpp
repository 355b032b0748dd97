// The system calls that the C library may lack, in the form this program is
// built with: the C library's functions, or the system calls made directly
// (tests/CMakeLists.txt builds the tests with each).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/system_calls.h"

namespace fs = std::filesystem;

namespace {

// One linux_dirent64 record for `name`, `length` bytes long (0: the name's
// own, padded to 8 bytes as the kernel pads it), the name cut short with no
// NUL where it does not fit.
std::string record(const std::string& name, std::size_t length = 0) {
    if (length == 0) {
        length = (19 + name.size() + 1 + 7) / 8 * 8;
    }
    std::string bytes(std::max<std::size_t>(length, 19 + name.size() + 1), '\0');
    const std::uint64_t inode = 42;
    const auto stored_length = static_cast<std::uint16_t>(length);
    std::memcpy(bytes.data(), &inode, sizeof inode);
    std::memcpy(bytes.data() + 16, &stored_length, sizeof stored_length);
    bytes[18] = 4;  // DT_DIR
    std::memcpy(bytes.data() + 19, name.data(), name.size());
    bytes.resize(length);
    return bytes;
}

// `bytes` (a record) with its length field saying `length`.
std::string with_length(std::string bytes, std::uint16_t length) {
    std::memcpy(bytes.data() + 16, &length, sizeof length);
    return bytes;
}

TEST(SystemCalls, OnlyWholeRecordsAreRead) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t start;                // where the first record is
        std::vector<std::string> names;  // read before the reading stops
        std::size_t stop;                 // where it stops: the end, or the record refused
    };
    const std::string two = record("usb1") + record("1-1.2");
    const std::string longest = record(std::string(255, 'n'));
    const std::vector<Case> cases = {
        {"two records", two, 0, {"usb1", "1-1.2"}, two.size()},
        {"the longest name", longest, 0, {std::string(255, 'n')}, longest.size()},
        {"a record at an odd address", "?" + two, 1, {"usb1", "1-1.2"}, 1 + two.size()},
        {"the last record cut short", two.substr(0, two.size() - 1), 0, {"usb1"}, 24},
        {"a header cut short", record("usb1") + std::string(19, '\0'), 0, {"usb1"}, 24},
        {"a length of 0, which would never move on", record("usb1") + with_length(record("a"), 0), 0, {"usb1"},
         24},
        {"a length with no room for a name", record("usb1") + with_length(record("a"), 19), 0, {"usb1"}, 24},
        {"a length past the end", record("usb1") + with_length(record("a"), 4096), 0, {"usb1"}, 24},
        {"a name without its NUL", record("usb1") + record("abcde", 24), 0, {"usb1"}, 24},
        {"a start past the end", two, two.size() + 8, {}, two.size() + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of just the case's bytes, so that a read past them is an
        // error under AddressSanitizer.
        char* const copy = static_cast<char*>(std::malloc(c.bytes.size()));
        ASSERT_NE(copy, nullptr);
        std::memcpy(copy, c.bytes.data(), c.bytes.size());
        std::vector<std::string> names;
        std::size_t at = c.start;
        while (at < c.bytes.size() || at == c.start) {
            const char* name = directory_entry_name(copy, c.bytes.size(), at);
            if (name == nullptr) {
                break;
            }
            names.emplace_back(name);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(at, c.stop);
        std::free(copy);
    }
}

// A directory of its own, removed at the end.
struct TemporaryDirectory {
    fs::path path = fs::temp_directory_path() / ("system_calls_test." + std::to_string(getpid()));
    TemporaryDirectory() { fs::create_directories(path); }
    ~TemporaryDirectory() { fs::remove_all(path); }
};

TEST(SystemCalls, GetdentsGivesEveryEntryOnceInRecordsOfItsOwn) {
    TemporaryDirectory dir;
    std::vector<std::string> expected = {".", ".."};
    for (int i = 0; i < 200; ++i) {  // more than one read's worth
        expected.push_back("entry-" + std::to_string(i));
    }
    expected.push_back(std::string(255, 'n'));
    for (std::size_t i = 2; i < expected.size(); ++i) {
        std::ofstream(dir.path / expected[i]) << "x";
    }
    const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> names;
    alignas(8) char records[2048];
    int reads = 0;
    for (ssize_t got; (got = linux_getdents64(fd, records, sizeof records)) != 0; ++reads) {
        ASSERT_GT(got, 0) << std::strerror(errno);
        ASSERT_LE(static_cast<std::size_t>(got), sizeof records);
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const char* name = directory_entry_name(records, static_cast<std::size_t>(got), at);
            ASSERT_NE(name, nullptr) << "at " << at;
            names.emplace_back(name);
        }
    }
    EXPECT_GT(reads, 1);
    close(fd);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST(SystemCalls, GetdentsFailsWithTheKernelsErrno) {
    TemporaryDirectory dir;
    std::ofstream(dir.path / "file") << "x";
    const int file = open((dir.path / "file").c_str(), O_RDONLY | O_CLOEXEC);
    const int directory = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(directory, 0);
    struct Case {
        const char* what;
        int fd;
        std::size_t size;
        int error;
    };
    const Case cases[] = {
        {"not a directory", file, 2048, ENOTDIR},
        {"no descriptor", -1, 2048, EBADF},
        {"no room for one record", directory, 8, EINVAL},
    };
    alignas(8) char records[2048];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(linux_getdents64(c.fd, records, c.size), -1);
        EXPECT_EQ(errno, c.error);
    }
    close(file);
    close(directory);
}

// Whether `fd` is an open descriptor.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(SystemCalls, CloseRangeClosesFromFirstToLastAndNoOther) {
    // Four neighbouring descriptors: the middle two are closed.
    int fds[4];
    fds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fds[0], 0);
    for (int i = 1; i < 4; ++i) {
        fds[i] = fcntl(fds[0], F_DUPFD_CLOEXEC, fds[0] + i);
        ASSERT_GE(fds[i], 0);
    }
    if (fds[3] != fds[0] + 3) {
        for (const int fd : fds) {
            close(fd);
        }
        GTEST_SKIP() << "no four neighbouring descriptors free";
    }
    const int result = linux_close_range(static_cast<unsigned>(fds[1]), static_cast<unsigned>(fds[2]));
    if (result != 0 && errno == ENOSYS) {
        for (const int fd : fds) {
            close(fd);
        }
        GTEST_SKIP() << "this kernel has no close_range (before Linux 5.9)";
    }
    EXPECT_EQ(result, 0) << std::strerror(errno);
    EXPECT_TRUE(is_open(fds[0]));
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_FALSE(is_open(fds[2]));
    EXPECT_TRUE(is_open(fds[3]));
    close(fds[0]);
    close(fds[3]);
    // A range that ends before it starts is refused.
    errno = 0;
    EXPECT_EQ(linux_close_range(5, 4), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
