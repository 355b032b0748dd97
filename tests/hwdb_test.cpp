// The hardware database reader on databases that systemd-hwdb compiled from
// tests/hwdb/*.hwdb and from keys of the longest length, and on Debian's full
// database (laid out by tests/hwdb/setup_test_databases.sh in $HWDB_TEST_DIR),
// and on damaged and hostile copies. Its lookups are compared with
// systemd-hwdb's own by tests/hwdb/compare_test.sh.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/hwdb_names.h"
#include "tests/hwdb_layout.h"

namespace {

// What a file system may show that a test cannot make a real file show here:
// a read that stops short while fstat still gives the size of the open (a
// network or FUSE file system), and a file whose times do not move when it is
// rewritten (a rewrite within one tick of a coarse clock).
// When not negative: a pread whose range holds this offset returns only the
// bytes before it, and leaves at it an 'X' that is not the file's, as the
// bytes of a buffer past what a read returned may be.
// (A long: lock-free on every target built; an 8-byte atomic needs
// libatomic on 32-bit arm.)
std::atomic<long> short_read_at{-1};
// When set, fstat of the file with frozen_stat's inode gives frozen_stat.
std::atomic<bool> stat_frozen{false};
struct stat frozen_stat;

template <typename Function>
Function next_function(const char* name, const char* large_file_name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? large_file_name : name));
}

}  // namespace

// Every pread and fstat of this program's own code comes here first, the
// reader's included.
extern "C" ssize_t pread(int fd, void* buffer, size_t length, off_t off) {
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static const auto next = next_function<Pread>("pread", "pread64");
    const long cut = short_read_at;
    if (cut < off || static_cast<unsigned long long>(cut) >= static_cast<unsigned long long>(off) + length) {
        return next(fd, buffer, length, off);
    }
    const ssize_t got = next(fd, buffer, static_cast<size_t>(cut - off), off);
    static_cast<char*>(buffer)[cut - off] = 'X';
    return got;
}

extern "C" int fstat(int fd, struct stat* st) noexcept {
    using Fstat = int (*)(int, struct stat*);
    static const auto next = next_function<Fstat>("fstat", "fstat64");
    const int result = next(fd, st);
    if (result == 0 && stat_frozen && st->st_ino == frozen_stat.st_ino && st->st_dev == frozen_stat.st_dev) {
        *st = frozen_stat;
    }
    return result;
}

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

std::string test_db(const char* variant) {
    return env("HWDB_TEST_DIR") + "/" + variant + "/hwdb.bin";
}

bool exists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

#define REQUIRE_DB(path)                                                                     \
    if (!exists(path)) {                                                                     \
        GTEST_SKIP() << (path) << " missing: systemd-hwdb could not be had to compile it"; \
    }

std::string usb_name(const HwdbFile* file, const char* vendor, const char* product, std::size_t size = 256) {
    char v[4];
    char p[4];
    std::memcpy(v, vendor, 4);
    std::memcpy(p, product, 4);
    std::string name(size + 1, '#');
    const std::size_t length = hwdb_usb_name(file, v, p, name.data(), size);
    EXPECT_LT(length, size == 0 ? 1 : size);
    if (size == 0) {
        EXPECT_EQ(name[0], '#') << "nothing is written into no room";
        return "";
    }
    EXPECT_EQ(name[length], '\0');
    EXPECT_EQ(std::strlen(name.c_str()), length);
    return name.substr(0, length);
}

const char* const model = "ID_MODEL_FROM_DATABASE";

std::string get(const HwdbFile* file, const char* search, const char* property) {
    char value[4096];
    std::size_t length = 0;
    if (!hwdb_get(file, search, property, value, sizeof value, &length)) {
        EXPECT_STREQ(value, "");
        return "<none>";
    }
    EXPECT_LT(length, sizeof value);
    EXPECT_EQ(std::strlen(value), length);
    return std::string(value, length);
}

// Where things are in a database that systemd-hwdb wrote (trusted).
struct Trie {
    const Bytes& db;
    std::uint64_t node_size() const { return get_le(db, 32, 8); }
    std::uint64_t child_size() const { return get_le(db, 40, 8); }
    std::uint64_t value_size() const { return get_le(db, 48, 8); }
    std::uint64_t root() const { return get_le(db, 56, 8); }
    std::string string_at(std::uint64_t off) const {
        return off == 0 ? "" : std::string(reinterpret_cast<const char*>(db.data() + off));
    }
    // The child entry of `node` for character `c`; 0 where there is none.
    std::uint64_t child_entry(std::uint64_t node, char c) const {
        const unsigned count = db.at(node + 8);
        for (unsigned i = 0; i < count; ++i) {
            const std::uint64_t entry = node + node_size() + i * child_size();
            if (db.at(entry) == static_cast<unsigned char>(c)) {
                return entry;
            }
        }
        return 0;
    }
    // The node where the literal key `key` ends.
    std::uint64_t node_of(const std::string& key) const {
        std::uint64_t node = root();
        std::size_t i = 0;
        for (;;) {
            const std::string prefix = string_at(get_le(db, node, 8));
            EXPECT_EQ(key.compare(i, prefix.size(), prefix), 0) << key;
            i += prefix.size();
            if (i >= key.size()) {
                return node;
            }
            const std::uint64_t entry = child_entry(node, key[i++]);
            EXPECT_NE(entry, 0u) << key;
            node = get_le(db, entry + 8, 8);
        }
    }
    // The child entry that leads to `target`, searched from `node` down; 0
    // where none does.
    std::uint64_t entry_leading_to(std::uint64_t target, std::uint64_t node) const {
        for (unsigned i = 0; i < db.at(node + 8); ++i) {
            const std::uint64_t entry = node + node_size() + i * child_size();
            const std::uint64_t child = get_le(db, entry + 8, 8);
            const std::uint64_t found = child == target ? entry : entry_leading_to(target, child);
            if (found != 0) {
                return found;
            }
        }
        return 0;
    }
    // The value entry of `node` for " property".
    std::uint64_t value_entry(std::uint64_t node, const std::string& property) const {
        const std::uint64_t values = node + node_size() + db.at(node + 8) * child_size();
        for (std::uint64_t i = 0; i < get_le(db, node + 16, 8); ++i) {
            const std::uint64_t entry = values + i * value_size();
            if (string_at(get_le(db, entry, 8)) == " " + property) {
                return entry;
            }
        }
        ADD_FAILURE() << property << " not at node " << node;
        return 0;
    }
};

TEST(Names, UsbNamesModelElseVendor) {
    REQUIRE_DB(test_db("names"));
    const Bytes db = read_bytes(test_db("names"));
    HwdbFile* file = hwdb_open_memory(db.data(), db.size());
    ASSERT_NE(file, nullptr);
    struct Case {
        const char* vendor;
        const char* product;
        const char* name;
    };
    const Case cases[] = {
        {"8087", "0024", "Integrated Rate Matching Hub"},
        {"8087", "0025", "Intel Corp."},               // no model: the vendor
        {"04CA", "3018", "Lite-On Technology Corp."},  // a vendor alone
        {"04ca", "3018", "Lite-On Technology Corp."},  // lower-case digits
        {"0B0B", "0001", "Empty Model Vendor"},        // an empty model counts as none
        {"1234", "00EE", "Star Model"},
        {"1234", "2ADC", "Bracket Model"},
        {"3333", "0001", "Second File"},               // the file of higher priority
        {"2222", "1000", "Later Line"},                // the later line of one file
        {"FFFF", "0000", ""},                          // nothing
        {"80G7", "0024", ""},                          // not hexadecimal
        {"8087", "00\0" "4", ""},                      // a NUL would cut the search short
        {"8087", "002*", ""},                          // nor may a pattern stand in it
        {"1234", "5A00", "5A Model"},                  // a '?' child beside an 'A' child
        {"1234", "5A78", "5A Model"},                  // both match: the later line
        {"9999", "0001", "Vendor 9999"},               // a pattern node with values and children
        {"9999", "00AB", "AB Model"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usb_name(file, c.vendor, c.product), c.name) << c.vendor << ":" << c.product;
    }
    // Cut to the room given, always NUL-terminated.
    EXPECT_EQ(usb_name(file, "8087", "0024", 5), "Inte");
    EXPECT_EQ(usb_name(file, "8087", "0024", 1), "");
    EXPECT_EQ(usb_name(file, "8087", "0024", 0), "");
    hwdb_close(file);
}

TEST(Names, GetCopiesTheValue) {
    REQUIRE_DB(test_db("names"));
    hwdb_set_path(nullptr);
    const std::string path = test_db("names");
    hwdb_set_path(path.c_str());
    HwdbFile* file = hwdb_open();
    hwdb_set_path(nullptr);
    ASSERT_NE(file, nullptr);
    char value[8] = "#######";
    std::size_t length = 0;
    ASSERT_TRUE(hwdb_get(file, "usb:v4444p0001*", "ID_MODEL_FROM_DATABASE", value, sizeof value, &length));
    EXPECT_EQ(length, std::strlen("Model With Other Properties")) << "the whole value's length";
    EXPECT_STREQ(value, "Model W") << "cut to the room given";
    length = 99;
    EXPECT_TRUE(hwdb_get(file, "usb:v4444p0001*", "ID_AUTOSUSPEND", value, 0, &length));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(get(file, "usb:v4444p0001*", "ID_AUTOSUSPEND"), "1");
    EXPECT_EQ(get(file, "usb:v4444p0001*", "ID_MODEL_FROM_DATABASE"), "Model With Other Properties");
    EXPECT_EQ(get(file, "usb:v4444p0001*", "ID_MODEL"), "<none>");        // a property's start
    EXPECT_EQ(get(file, "usb:v4444p0001*", "ID_MODEL_FROM_DATABASEX"), "<none>");
    EXPECT_EQ(get(file, "usb:v4444p0001*", ""), "<none>");
    EXPECT_EQ(get(file, "usb:v4444p0001*", " ID_AUTOSUSPEND"), "<none>");
    EXPECT_EQ(get(nullptr, "usb:v4444p0001*", "ID_AUTOSUSPEND"), "<none>");
    hwdb_close(file);
    hwdb_close(nullptr);
}

// Keys that part where the text gathered so far ends inside one of fnmatch's
// tokens (tests/hwdb/30-parting.hwdb): after a backslash, and inside a
// bracket expression. Each subtree may hold a match, so none is left unread.
// And property names of 33 to 96 characters, whose strings lie across the
// reader's pages, each compared whole: a name one character longer or shorter,
// or with its last character changed, is another property.
TEST(Names, KeysPartingInsideATokenAndLongPropertyNames) {
    REQUIRE_DB(test_db("names"));
    const Bytes db = read_bytes(test_db("names"));
    HwdbFile* file = hwdb_open_memory(db.data(), db.size());
    ASSERT_NE(file, nullptr);
    const char* const cases[][2] = {
        {"usb:v6666pAFx1*", "Backslash X"}, {"usb:v6666pAFy2*", "Backslash Y"},
        {"usb:v6666pAG21*", "Range To 3"},  {"usb:v6666pAG42*", "Range To 5"},
        {"usb:v6666pAHx1*", "Bracket Or X"}, {"usb:v6666pAH]2*", "Bracket Or Y"},
        {"usb:v6666pAJ51*", "Digit Class"}, {"usb:v6666pAJq2*", "Alpha Class"},
        {"usb:v6666pAKb1*", "Not A"},       {"usb:v6666pAKa2*", "Not B"},
        {"usb:v6666pAF\\x1*", "<none>"},  {"usb:v6666pAG61*", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(file, c[0], model), c[1]) << c[0];
    }
    std::vector<int> lengths = {1100, 1500, 2000};
    for (int length = 33; length <= 96; ++length) {
        lengths.push_back(length);
    }
    for (const int length : lengths) {
        char head[16];
        std::snprintf(head, sizeof head, length < 1000 ? "P%03d_" : "P%04d_", length);
        const std::string name = head + std::string(static_cast<std::size_t>(length) - std::strlen(head), 'L');
        EXPECT_EQ(get(file, "usb:v6666p0001*", name.c_str()), "Value " + std::to_string(length)) << name;
        for (const std::string& other : {name + "L", name.substr(0, name.size() - 1), name.substr(0, name.size() - 1) + "M"}) {
            EXPECT_EQ(get(file, "usb:v6666p0001*", other.c_str()), "<none>") << other;
        }
    }
    hwdb_close(file);
}

// A newer writer may make the header and the records larger: the reader steps
// by the header's sizes. An older one may record no priorities (the file's
// order then tells: the later file wins), or write the first version's value
// entries (the last match found wins: children before a node's own values).
TEST(Names, LargerRecordsAndFirstVersionEntries) {
    REQUIRE_DB(test_db("names"));
    const Bytes names = read_bytes(test_db("names"));
    struct Layout {
        Bytes db;
        const char* model_3333_0001;  // two matching keys in files of different priority
        const char* vendor_9999_ab;   // two matching keys in one pattern subtree
    };
    const Layout layouts[] = {
        {relayout(names, 4096, 24, 16, 32), "Second File", "Vendor 9999 On AB Keys"},
        {relayout(names, 80, 64, 17, 33), "Second File", "Vendor 9999 On AB Keys"},
        {relayout(names, 80, 24, 16, 32, no_priorities), "Second File", "Vendor 9999 On AB Keys"},
        {relayout(names, 81, 25, 16, 16), "First File", "Vendor 9999"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(&layout - layouts);
        HwdbFile* file = hwdb_open_memory(layout.db.data(), layout.db.size());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(usb_name(file, "8087", "0024"), "Integrated Rate Matching Hub");
        EXPECT_EQ(usb_name(file, "04CA", "3018"), "Lite-On Technology Corp.");
        EXPECT_EQ(usb_name(file, "1234", "5078"), "Question Mark Model");
        EXPECT_EQ(usb_name(file, "3333", "0001"), layout.model_3333_0001);
        EXPECT_EQ(usb_name(file, "3333", "0002"), "Second File, Same Key");
        EXPECT_EQ(get(file, "usb:v9999pABCD*", "ID_VENDOR_FROM_DATABASE"), layout.vendor_9999_ab);
        hwdb_close(file);
    }
}

// Keys whose pattern text reaches the longest a lookup assembles (2047
// characters and the NUL), as systemd-hwdb wrote them and with the last
// character from a child without a prefix, and each again moved by a header
// one and three bytes longer. One past it gives no name, and the key is never
// written past its end (the asan preset runs this too; a byte written past it
// lands in the walk's own path, the same object, where only the answers can
// show it: so the nodes lie at offsets whose low byte is not 0).
TEST(Names, LongestKey) {
    const std::string a2044(2044, 'a');
    struct Case {
        std::string search;
        const char* name;
    };
    const Case cases[] = {
        {"key2046:" + a2044 + "x", "Key Of 2046, x"},
        {"key2047:" + a2044 + "ax", "Key Of 2047, x"},
        {"key2047:" + a2044 + "ay", "Key Of 2047, y"},
        {"key2047:" + a2044 + "a", "<none>"},
        {"key2047:" + a2044 + "ab", "Key Of 2047, b"},  // after the longest, in the '*' node's next child
        {"key2048:" + a2044 + "aax", "<none>"},
        {"key2048:" + a2044 + "aay", "<none>"},
    };
    for (const char* variant : {"longest", "longest-bare"}) {
        REQUIRE_DB(test_db(variant));
        const Bytes as_written = read_bytes(test_db(variant));
        for (const std::uint64_t header : {80, 81, 83}) {
            const Bytes db = header == 80 ? as_written : relayout(as_written, header, 24, 16, 32);
            HwdbFile* file = hwdb_open_memory(db.data(), db.size());
            ASSERT_NE(file, nullptr);
            for (const Case& c : cases) {
                EXPECT_EQ(get(file, c.search.c_str(), model), c.name)
                    << variant << ", header of " << header << ": " << c.search.substr(0, 8) << "... of "
                    << c.search.size();
            }
            hwdb_close(file);
        }
    }
}

// The stack a lookup needs, as hwdb_names.h states it: lookups of names, of
// the longest keys and in a hostile trie, in the C locale (the tool's) and in
// C.UTF-8 (where glibc's fnmatch works in wide characters), on two threads at
// once on one handle (so that one waits for the other's), each on a stack
// painted first; what the lookups wrote below the thread's first frame is
// measured.
struct Painted {
    static constexpr std::size_t size = 1 << 20;
    static constexpr unsigned char paint = 0xA5;
    unsigned char* memory = static_cast<unsigned char*>(std::aligned_alloc(4096, size));
    const unsigned char* first_frame = nullptr;  // an address in the thread's first frame
    Painted() { std::memset(memory, paint, size); }
    Painted(const Painted&) = delete;
    Painted& operator=(const Painted&) = delete;
    ~Painted() { std::free(memory); }
    std::size_t used_below_first_frame() const {
        std::size_t lowest = 0;
        while (lowest < size && memory[lowest] == paint) {
            ++lowest;
        }
        return static_cast<std::size_t>(first_frame - (memory + lowest));
    }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

TEST(Names, StackALookupNeeds) {
    if (sanitized) {
        GTEST_SKIP() << "AddressSanitizer's frames are not the tool's";
    }
    REQUIRE_DB(test_db("names"));
    REQUIRE_DB(test_db("longest"));
    const Bytes names = read_bytes(test_db("names"));
    const Bytes longest = read_bytes(test_db("longest"));
    Bytes hostile = names;
    const Trie trie{names};
    graft_shared_children(hostile, trie.child_entry(trie.node_of("usb:v1234p"), '*'), {'*', 600, 255, true});
    HwdbFile* const files[] = {hwdb_open_memory(names.data(), names.size()),
                               hwdb_open_memory(longest.data(), longest.size()),
                               hwdb_open_memory(hostile.data(), hostile.size())};
    for (const HwdbFile* file : files) {
        ASSERT_NE(file, nullptr);
    }
    const std::string a2044(2044, 'a');
    const std::string long_searches[] = {"key2047:" + a2044 + "ax", "key2047:" + a2044 + "ab",
                                         "key2046:" + a2044 + "x"};
    struct Run {
        HwdbFile* const* files;
        const std::string* long_searches;
        locale_t locale;
        Painted stack;
    };
    const auto lookups = [](void* argument) -> void* {
        Run& run = *static_cast<Run*>(argument);
        volatile unsigned char here = 0;
        run.stack.first_frame = const_cast<const unsigned char*>(&here);
        uselocale(run.locale);
        for (int round = 0; round < 3; ++round) {
            char name[64];
            char vendor[4] = {'8', '0', '8', '7'};
            char product[4] = {'0', '0', '2', '4'};
            hwdb_usb_name(run.files[0], vendor, product, name, sizeof name);
            std::memcpy(vendor, "1234", 4);
            std::memcpy(product, "2ADC", 4);
            hwdb_usb_name(run.files[0], vendor, product, name, sizeof name);
            std::memcpy(product, "00EE", 4);
            hwdb_usb_name(run.files[2], vendor, product, name, sizeof name);
            std::size_t length = 0;
            for (int i = 0; i < 3; ++i) {
                hwdb_get(run.files[1], run.long_searches[i].c_str(), model, name, sizeof name, &length);
            }
        }
        uselocale(LC_GLOBAL_LOCALE);
        return nullptr;
    };
    const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    struct Locale {
        locale_t locale;
        std::size_t stated;  // hwdb_names.h
    };
    for (const Locale& locale : {Locale{LC_GLOBAL_LOCALE, 8 * 1024}, Locale{utf8, 32 * 1024}}) {
        if (locale.locale == nullptr) {
            continue;  // no C.UTF-8 here
        }
        Run runs[2] = {{files, long_searches, locale.locale, {}}, {files, long_searches, locale.locale, {}}};
        pthread_t threads[2];
        for (int i = 0; i < 2; ++i) {
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstack(&attributes, runs[i].stack.memory, Painted::size);
            ASSERT_EQ(pthread_create(&threads[i], &attributes, lookups, &runs[i]), 0);
            pthread_attr_destroy(&attributes);
        }
        for (const pthread_t thread : threads) {
            pthread_join(thread, nullptr);
        }
        for (const Run& run : runs) {
            EXPECT_LE(run.stack.used_below_first_frame(), locale.stated)
                << (locale.locale == utf8 ? "C.UTF-8" : "C");
        }
    }
    if (utf8 != nullptr) {
        freelocale(utf8);
    }
    for (HwdbFile* file : files) {
        hwdb_close(file);
    }
}

// What systemd-hwdb query, the reference, answers on the database it runs
// against: for a model, its ID_MODEL_FROM_DATABASE, else its vendor's
// ID_VENDOR_FROM_DATABASE (as hwdb_usb_name names a device); "" where it has
// neither or cannot be run.
std::string reference_name(const std::string& root, const char* vendor, const char* product) {
    const std::string hwdb = USBREPORT_SYSTEMD_HWDB;
    const auto query = [&](const std::string& key, const std::string& property) {
        const std::string command = "'" + hwdb + "' query --root='" + root + "' '" + key + "' 2>/dev/null";
        std::FILE* out = popen(command.c_str(), "r");
        std::string value;
        char line[4096];
        while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            const std::string text(line);
            if (text.rfind(property + "=", 0) == 0) {
                value = text.substr(property.size() + 1);
                value.erase(value.find_last_not_of('\n') + 1);
            }
        }
        if (out != nullptr) {
            pclose(out);
        }
        return value;
    };
    const std::string name = query(std::string("usb:v") + vendor + "p" + product + "*", model);
    return name.empty() ? query(std::string("usb:v") + vendor + "*", "ID_VENDOR_FROM_DATABASE") : name;
}

// Debian's full database, whatever release's data the test build holds: the
// names of common devices as systemd-hwdb query gives them there.
TEST(Names, DebianDatabase) {
    const std::string path = test_db("debian");
    REQUIRE_DB(path);
    if (access(USBREPORT_SYSTEMD_HWDB, X_OK) != 0) {
        GTEST_SKIP() << "no " << USBREPORT_SYSTEMD_HWDB << " to say what the names are";
    }
    const std::string root = path.substr(0, path.size() - std::strlen("/hwdb.bin"));
    hwdb_set_path(path.c_str());
    HwdbFile* file = hwdb_open();
    hwdb_set_path(nullptr);
    ASSERT_NE(file, nullptr);
    const char* const ids[][2] = {{"8087", "0024"}, {"04CA", "3018"}, {"1D6B", "0002"}, {"1D6B", "0003"},
                                  {"046D", "C52B"}, {"0CF3", "E300"}, {"138A", "0017"}, {"0781", "5567"}};
    int named = 0;
    for (const auto& id : ids) {
        const std::string expected = reference_name(root, id[0], id[1]);
        named += !expected.empty();
        EXPECT_EQ(usb_name(file, id[0], id[1]), expected) << id[0] << ":" << id[1];
    }
    EXPECT_GT(named, 4) << "systemd-hwdb named too few of these: is it the database's?";
    hwdb_close(file);
}

// Where the reader looks, and what it refuses: each refused file, whether
// before or after its open, leaves no descriptor open (the tool's one open
// per run would leak one; a program that retries would run out).
TEST(Open, SetPath) {
    REQUIRE_DB(test_db("names"));
    char dir[] = "/tmp/hwdb_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = std::string(dir) + "/missing/hwdb.bin";
    const std::string names = test_db("names");
    const Bytes good = read_bytes(names);
    Bytes wrong_signature = good;
    wrong_signature[0] = 'X';
    Bytes cut = good;
    cut.resize(good.size() - 1);
    const std::string signed_wrong = std::string(dir) + "/wrong-signature.bin";
    const std::string cut_short = std::string(dir) + "/cut.bin";
    const std::string header_only = std::string(dir) + "/header-only.bin";
    ASSERT_TRUE(write_bytes(signed_wrong, wrong_signature));
    ASSERT_TRUE(write_bytes(cut_short, cut));
    ASSERT_TRUE(write_bytes(header_only, Bytes(good.begin(), good.begin() + 80)));
    struct Case {
        const char* path;
        bool opens;
    };
    const Case cases[] = {
        {"", false},              // no database at all
        {missing.c_str(), false},
        {dir, false},             // a directory
        {fifo.c_str(), false},    // no regular file: refused, without blocking
        {"/dev/null", false},
        {signed_wrong.c_str(), false},
        {cut_short.c_str(), false},
        {header_only.c_str(), false},
        {names.c_str(), true},
    };
    const auto lowest_free_descriptor = [] {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(fd);
        return fd;
    };
    const int free_before = lowest_free_descriptor();
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            hwdb_set_path(c.path);
            HwdbFile* file = hwdb_open();
            EXPECT_EQ(file != nullptr, c.opens) << c.path;
            if (file != nullptr) {
                EXPECT_EQ(usb_name(file, "8087", "0024"), "Integrated Rate Matching Hub");
            }
            hwdb_close(file);
        }
    }
    EXPECT_EQ(lowest_free_descriptor(), free_before) << "a descriptor left open";
    hwdb_set_path(nullptr);
    for (const std::string& file : {fifo, signed_wrong, cut_short, header_only}) {
        unlink(file.c_str());
    }
    rmdir(dir);
}

// A database that a writer cuts shorter or rewrites in place while the tool
// has it open (cp over it, say). Each lookup then gives the name the whole
// file gave, or nothing: never a name cut short, never the vendor's name where
// the model's was lost; and a rewrite that puts mtime back (touch -r,
// rsync -t --inplace) gives nothing. A change of metadata alone leaves the
// open file's bytes as they were, and keeps every name: a new file renamed
// over it (as systemd-hwdb and package managers put a database in place), a
// rename of the file itself, a hard link, a chmod. The reader neither touches
// the program's own SIGBUS handling nor raises a signal; two threads on one
// handle, before the change and after it, get what one thread gets (one often
// finds the handle's working memory taken by the other's lookup and waits for
// it). The file's times are set an hour back before it is opened, as a
// database's are, and each change waits for the file system's clock to move
// past its ctime: so a change always moves mtime or ctime (the header, read
// back after each lookup, shows a rewrite too).
std::atomic<int> sigbus_arrived{0};

// Waits until the file system's clock has moved past the ctime of the file
// open as `fd`, so that a change made now moves it.
void wait_for_the_clock(const std::string& dir, int fd) {
    struct stat file {};
    ASSERT_EQ(fstat(fd, &file), 0);
    const std::string probe = dir + "/clock";
    const int clock = open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(clock, 0);
    for (mode_t mode = 0400;; mode ^= 0200) {
        struct stat now {};
        ASSERT_EQ(fchmod(clock, mode), 0);
        ASSERT_EQ(fstat(clock, &now), 0);
        if (now.st_ctim.tv_sec > file.st_ctim.tv_sec ||
            (now.st_ctim.tv_sec == file.st_ctim.tv_sec && now.st_ctim.tv_nsec > file.st_ctim.tv_nsec)) {
            break;
        }
    }
    close(clock);
    unlink(probe.c_str());
}

TEST(Open, FileChangedWhileOpen) {
    REQUIRE_DB(test_db("debian"));
    const Bytes debian = read_bytes(test_db("debian"));
    const Trie trie{debian};
    const char model_name[] = "Integrated Rate Matching Hub";
    const auto* found =
        static_cast<const unsigned char*>(memmem(debian.data(), debian.size(), model_name, sizeof model_name));
    ASSERT_NE(found, nullptr);
    const off_t name_off = found - debian.data();
    const off_t root = static_cast<off_t>(trie.root());
    char dir[] = "/tmp/hwdb_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/hwdb.bin";
    const std::string moved = std::string(dir) + "/moved.bin";
    const std::string linked = std::string(dir) + "/linked.bin";
    const std::string fresh = std::string(dir) + "/hwdb.bin.new";
    enum class After { whole, nothing, whole_or_nothing };
    struct Case {
        const char* what;
        std::function<void(int fd)> change;
        After after;
    };
    const auto zero = [](int fd, off_t off, std::size_t length) {
        const Bytes zeros(length, 0);
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), off), static_cast<ssize_t>(zeros.size()));
    };
    timespec hour_ago[2];
    clock_gettime(CLOCK_REALTIME, &hour_ago[0]);
    hour_ago[0].tv_sec -= 3600;
    hour_ago[1] = hour_ago[0];
    const Case cases[] = {
        {"unchanged", [](int) {}, After::whole},
        {"a new file renamed over it",
         [&](int) {
             ASSERT_TRUE(write_bytes(fresh, debian));
             ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
         },
         After::whole},
        {"renamed", [&](int) { ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0); }, After::whole},
        {"hard-linked", [&](int) { ASSERT_EQ(link(path.c_str(), linked.c_str()), 0); }, After::whole},
        {"chmod", [](int fd) { ASSERT_EQ(fchmod(fd, 0600), 0); }, After::whole},
        {"the model's name rewritten in place, mtime put back",
         [&](int fd) {
             ASSERT_EQ(pwrite(fd, "X", 1, name_off), 1);
             ASSERT_EQ(futimens(fd, hour_ago), 0);
         },
         After::nothing},
        {"cut at the page boundary before the model's name",
         [&](int fd) { ASSERT_EQ(ftruncate(fd, name_off & ~off_t{4095}), 0); }, After::whole_or_nothing},
        {"cut inside a page, inside the model's name", [&](int fd) { ASSERT_EQ(ftruncate(fd, name_off + 10), 0); },
         After::whole_or_nothing},
        {"cut inside a page, inside the root node", [&](int fd) { ASSERT_EQ(ftruncate(fd, root + 12), 0); },
         After::whole_or_nothing},
        {"cut to nothing", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }, After::whole_or_nothing},
        {"rewritten with zeros at the same size", [&](int fd) { zero(fd, 0, debian.size()); },
         After::whole_or_nothing},
        {"the model's name zeroed in place", [&](int fd) { zero(fd, name_off, sizeof model_name); },
         After::whole_or_nothing},
    };
    const char* const ids[][2] = {{"8087", "0024"}, {"04CA", "3018"}, {"1D6B", "0002"}, {"0CF3", "E300"},
                                  {"138A", "0017"}, {"9999", "9999"}};
    const auto answers = [&](const HwdbFile* file) {
        std::vector<std::string> all;
        for (const auto& id : ids) {
            all.push_back(usb_name(file, id[0], id[1]));
        }
        all.push_back(get(file, "usb:v1D6B*", "ID_VENDOR_FROM_DATABASE"));
        return all;
    };
    const std::vector<std::string> whole = {"Integrated Rate Matching Hub", "Lite-On Technology Corp.",
                                            "2.0 root hub", "QCA61x4 Bluetooth 4.0", "VFS 5011 fingerprint sensor",
                                            "Odeon", "Linux Foundation"};
    const std::vector<std::string> nothing = {"", "", "", "", "", "", "<none>"};
    // Two threads on one handle, each many times over, against one thread.
    const auto in_two_threads = [&](const HwdbFile* file, const std::vector<std::string>& expected) {
        std::atomic<int> differed{0};
        const auto run = [&] {
            for (int round = 0; round < 20; ++round) {
                differed += answers(file) != expected;
            }
        };
        std::thread first(run);
        std::thread second(run);
        first.join();
        second.join();
        EXPECT_EQ(differed.load(), 0) << "two threads got what one did not";
    };
    // The program's own SIGBUS handler, with SIGBUS blocked as well.
    struct sigaction own {};
    own.sa_handler = [](int) { ++sigbus_arrived; };
    sigemptyset(&own.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGBUS, &own, &before), 0);
    sigset_t blocked;
    sigset_t mask_before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGBUS);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, debian.data(), debian.size()), static_cast<ssize_t>(debian.size()));
        ASSERT_EQ(futimens(fd, hour_ago), 0);
        hwdb_set_path(path.c_str());
        HwdbFile* file = hwdb_open();
        hwdb_set_path(nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(answers(file), whole);
        in_two_threads(file, whole);
        wait_for_the_clock(dir, fd);
        c.change(fd);
        const std::vector<std::string> after = answers(file);
        if (c.after != After::whole_or_nothing) {
            EXPECT_EQ(after, c.after == After::whole ? whole : nothing);
        }
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_TRUE(after[i] == whole[i] || after[i] == "" || after[i] == "<none>")
                << "answer " << i << ": \"" << after[i] << "\" where the whole file gave \"" << whole[i] << "\"";
        }
        in_two_threads(file, after);
        hwdb_close(file);
        close(fd);
        unlink(moved.c_str());
        unlink(linked.c_str());
    }
    sigset_t mask_after;
    sigset_t pending;
    pthread_sigmask(SIG_SETMASK, &mask_before, &mask_after);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&mask_after, SIGBUS), 1) << "the blocked SIGBUS stays blocked";
    EXPECT_EQ(sigismember(&pending, SIGBUS), 0) << "no SIGBUS is raised";
    struct sigaction after {};
    sigaction(SIGBUS, &before, &after);
    EXPECT_EQ(after.sa_handler, own.sa_handler) << "the program's own SIGBUS handler is left as it was";
    EXPECT_EQ(sigbus_arrived.load(), 0);
    unlink(path.c_str());
    rmdir(dir);
}

// What only the reads themselves show, where fstat shows no change: a read
// that stops short while fstat still gives the size of the open (a network
// or FUSE file system; the bytes past what it returned are not the file's),
// and a rewrite on a file system whose clock has not moved since the open,
// here a new database of the same size with the model's name changed, whose
// header (its tool version) differs. Each gives nothing, not the bytes past
// the short read nor the new database's name; the header, read back after
// each lookup, is what shows the rewrite.
TEST(Open, WhatFstatCannotShow) {
    REQUIRE_DB(test_db("names"));
    const Bytes names = read_bytes(test_db("names"));
    const char model_name[] = "Integrated Rate Matching Hub";
    const auto* found =
        static_cast<const unsigned char*>(memmem(names.data(), names.size(), model_name, sizeof model_name));
    ASSERT_NE(found, nullptr);
    const off_t name_off = found - names.data();
    char dir[] = "/tmp/hwdb_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/hwdb.bin";
    ASSERT_TRUE(write_bytes(path, names));
    hwdb_set_path(path.c_str());
    HwdbFile* file = hwdb_open();
    hwdb_set_path(nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(usb_name(file, "8087", "0024"), model_name);
    // Short reads: where the model's name begins, and inside the root node.
    for (const long cut : {static_cast<long>(name_off), static_cast<long>(Trie{names}.root() + 4)}) {
        SCOPED_TRACE(cut);
        short_read_at = cut;
        EXPECT_EQ(usb_name(file, "8087", "0024"), "");
        EXPECT_EQ(get(file, "usb:v8087p0024*", model), "<none>");
        short_read_at = -1;
        EXPECT_EQ(usb_name(file, "8087", "0024"), model_name);
    }
    // A rewrite that fstat does not show.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &frozen_stat), 0);
    stat_frozen = true;
    Bytes rewritten = names;
    rewritten[static_cast<std::size_t>(name_off)] = 'X';
    ++rewritten[8];  // the tool version
    ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0), static_cast<ssize_t>(rewritten.size()));
    EXPECT_EQ(usb_name(file, "8087", "0024"), "");
    EXPECT_EQ(get(file, "usb:v8087p0024*", model), "<none>");
    stat_frozen = false;
    close(fd);
    hwdb_close(file);
    unlink(path.c_str());
    rmdir(dir);
}

// Damaged copies of the test database: each is refused, or gives no answer
// to the lookup its damage lies on; none crashes, hangs or reads outside the
// file (the asan preset runs these too).
struct Damage {
    const char* what;
    std::function<void(Bytes&, const Trie&)> apply;
    bool opens;              // whether the header still passes
    const char* search;      // a lookup that must then give nothing
    const char* property;
    // Where `search` is a device's model: hwdb_usb_name's name for it, "" where
    // the model's lookup meets the damage (never the vendor's name then), the
    // vendor's where its walk leaves the damage unread.
    const char* usb_name;
};

void set_size(Bytes& db, std::size_t size) {
    db.resize(size);
    put_le(db, 16, 8, size);
}

const Damage damages[] = {
    {"empty", [](Bytes& db, const Trie&) { db.clear(); }, false, nullptr, nullptr, nullptr},
    {"cut inside the header", [](Bytes& db, const Trie&) { db.resize(40); }, false, nullptr, nullptr, nullptr},
    {"cut after the header", [](Bytes& db, const Trie&) { db.resize(80); }, false, nullptr, nullptr, nullptr},
    {"cut in half", [](Bytes& db, const Trie&) { db.resize(db.size() / 2); }, false, nullptr, nullptr, nullptr},
    {"last byte cut", [](Bytes& db, const Trie&) { db.pop_back(); }, false, nullptr, nullptr, nullptr},
    {"a byte more", [](Bytes& db, const Trie&) { db.push_back(0); }, false, nullptr, nullptr, nullptr},
    {"header only, sized", [](Bytes& db, const Trie&) { set_size(db, 80); }, false, nullptr, nullptr, nullptr},
    {"wrong signature", [](Bytes& db, const Trie&) { db[7] = 'X'; }, false, nullptr, nullptr, nullptr},
    {"file_size one less", [](Bytes& db, const Trie&) { put_le(db, 16, 8, db.size() - 1); }, false,
     nullptr, nullptr, nullptr},
    {"header_size too small", [](Bytes& db, const Trie&) { put_le(db, 24, 8, 79); }, false, nullptr,
     nullptr, nullptr},
    {"header_size past the end", [](Bytes& db, const Trie&) { put_le(db, 24, 8, db.size() + 1); },
     false, nullptr, nullptr, nullptr},
    {"node_size too small", [](Bytes& db, const Trie&) { put_le(db, 32, 8, 23); }, false, nullptr,
     nullptr, nullptr},
    {"child_entry_size too small", [](Bytes& db, const Trie&) { put_le(db, 40, 8, 15); }, false,
     nullptr, nullptr, nullptr},
    {"value_entry_size too small", [](Bytes& db, const Trie&) { put_le(db, 48, 8, 15); }, false,
     nullptr, nullptr, nullptr},
    {"node_size huge", [](Bytes& db, const Trie&) { put_le(db, 32, 8, 1ull << 63); }, false, nullptr,
     nullptr, nullptr},
    {"root past the end", [](Bytes& db, const Trie&) { put_le(db, 56, 8, db.size()); }, false, nullptr,
     nullptr, nullptr},
    {"root running past the end", [](Bytes& db, const Trie&) { put_le(db, 56, 8, db.size() - 8); },
     false, nullptr, nullptr, nullptr},
    {"root in the header", [](Bytes& db, const Trie&) { put_le(db, 56, 8, 0); }, false, nullptr,
     nullptr, nullptr},
    // The header passes; the damage lies on the walk.
    {"strings cut off, file_size to match",
     [](Bytes& db, const Trie& t) { set_size(db, t.root() + t.node_size() + db.at(t.root() + 8) * 16); },
     true, "usb:v8087p0024*", model, ""},
    {"record sizes past the nodes", [](Bytes& db, const Trie&) { put_le(db, 40, 8, db.size() / 2); },
     true, "usb:v8087p0024*", model, ""},
    {"root's prefix past the end",
     [](Bytes& db, const Trie& t) { put_le(db, t.root(), 8, db.size() + 5); }, true,
     "usb:v8087p0024*", model, ""},
    {"child past the end",
     [](Bytes& db, const Trie& t) { put_le(db, t.child_entry(t.root(), 'u') + 8, 8, db.size() - 4); },
     true, "usb:v8087p0024*", model, ""},
    {"child in the header",
     [](Bytes& db, const Trie& t) { put_le(db, t.child_entry(t.root(), 'u') + 8, 8, 8); }, true,
     "usb:v8087p0024*", model, ""},
    {"values_count huge",
     [](Bytes& db, const Trie& t) { put_le(db, t.node_of("usb:v8087p0024*") + 16, 8, 1ull << 60); },
     true, "usb:v8087p0024*", model, ""},
    {"values running past the end",
     [](Bytes& db, const Trie& t) {
         // The root is the last node: its values reach into the strings, and with
         // this many past the end.
         put_le(db, t.root() + 16, 8, (db.size() - t.root()) / t.value_size() + 1);
     },
     true, "", model, nullptr},
    {"value past the end",
     [](Bytes& db, const Trie& t) {
         put_le(db, t.value_entry(t.node_of("usb:v8087p0024*"), model) + 8, 8, db.size());
     },
     true, "usb:v8087p0024*", model, ""},
    {"value without its NUL",
     [](Bytes& db, const Trie& t) {
         db.back() = 'X';
         put_le(db, t.value_entry(t.node_of("usb:v8087p0024*"), model) + 8, 8, db.size() - 1);
     },
     true, "usb:v8087p0024*", model, ""},
    {"key past the end",  // the file's last string: another property, so the vendor's name
     [](Bytes& db, const Trie& t) {
         put_le(db, t.value_entry(t.node_of("usb:v8087p0024*"), model), 8, db.size() - 2);
     },
     true, "usb:v8087p0024*", model, "Intel Corp."},
    {"prefix in a pattern subtree without its NUL",
     [](Bytes& db, const Trie& t) {
         db.back() = 'X';
         const std::uint64_t star = t.child_entry(t.node_of("usb:v1234p"), '*');
         put_le(db, get_le(db, star + 8, 8), 8, db.size() - 1);
     },
     true, "usb:v1234p00EE*", model, ""},
    {"a pattern child pointing back to its parent",
     [](Bytes& db, const Trie& t) {
         const std::uint64_t parent = t.node_of("usb:v1234p");
         put_le(db, t.child_entry(parent, '*') + 8, 8, parent);
     },
     true, "usb:v1234p00EE*", model, ""},
    {"a pattern child pointing back to the root",  // whose 'u' no key "*u..." can match: unread
     [](Bytes& db, const Trie& t) {
         put_le(db, t.child_entry(t.node_of("usb:v1234p"), '*') + 8, 8, t.root());
     },
     true, "usb:v1234p00EE*", model, "Pattern Vendor"},
    {"pattern nodes sharing their children",
     [](Bytes& db, const Trie& t) {
         // A chain of 64 nodes below a '*' child, each with two children that
         // both lead to the next: 2^64 paths through 65 nodes, left unread,
         // as no key "*a..." matches.
         const std::uint64_t top = db.size();
         for (int level = 0; level < 64; ++level) {
             const std::uint64_t at = db.size();
             const std::uint64_t next = at + t.node_size() + 2 * t.child_size();
             db.resize(next);
             db[at + 8] = 2;
             db[at + t.node_size()] = 'a';
             put_le(db, at + t.node_size() + 8, 8, next);
             db[at + t.node_size() + t.child_size()] = 'b';
             put_le(db, at + t.node_size() + t.child_size() + 8, 8, next);
         }
         set_size(db, db.size() + t.node_size());
         put_le(db, t.child_entry(t.node_of("usb:v1234p"), '*') + 8, 8, top);
     },
     true, "usb:v1234p00EE*", model, "Pattern Vendor"},
    // Hostile shapes: a trie whose nodes share their pattern children has
    // more paths than any lookup can walk, and each bound of a lookup's work
    // ends one of them (see hwdb_walk.h). Below usb:v1234p's '*' child:
    {"'*' children shared: 255^599 paths, every key all stars (fnmatch's bytes end it)",
     [](Bytes& db, const Trie& t) {
         graft_shared_children(db, t.child_entry(t.node_of("usb:v1234p"), '*'), {'*', 600, 255, true});
     },
     true, "usb:v1234p00EE*", model, ""},
    {"'?' children shared: 255^11 paths as long as the search string",
     [](Bytes& db, const Trie& t) {
         graft_shared_children(db, t.child_entry(t.node_of("usb:v1234p"), '*'), {'?', 12, 255, true});
     },
     true, "usb:v1234p00EE*", model, ""},
    {"'[' children shared, without values: 2^63 paths, no key ever matched (the count of steps ends it)",
     [](Bytes& db, const Trie& t) {
         graft_shared_children(db, t.child_entry(t.node_of("usb:v1234p"), '*'), {'[', 64, 2, false});
     },
     true, "usb:v1234p00EE*", model, ""},
    {"'[' children shared across pages: 255^63 paths (the count of reads ends it)",
     [](Bytes& db, const Trie& t) {
         graft_shared_children(db, t.child_entry(t.node_of("usb:v1234p"), '*'), {'[', 64, 255, false});
     },
     true, "usb:v1234p00EE*", model, ""},
    {"a node with 5,000 values",
     [](Bytes& db, const Trie& t) {
         // The model's node moved to the end, its value entry there 5,000
         // times.
         const std::uint64_t node = t.node_of("usb:v8087p0024*");
         const std::uint64_t entry = t.value_entry(node, model);
         Bytes values(db.begin() + static_cast<std::ptrdiff_t>(entry),
                      db.begin() + static_cast<std::ptrdiff_t>(entry + t.value_size()));
         const std::uint64_t moved = db.size();
         db.insert(db.end(), db.begin() + static_cast<std::ptrdiff_t>(node),
                   db.begin() + static_cast<std::ptrdiff_t>(node + t.node_size()));
         for (int i = 0; i < 5000; ++i) {
             db.insert(db.end(), values.begin(), values.end());
         }
         put_le(db, moved + 8, 1, 0);  // no children
         put_le(db, moved + 16, 8, 5000);
         put_le(db, t.entry_leading_to(node, t.root()) + 8, 8, moved);
         set_size(db, db.size());
     },
     true, "usb:v8087p0024*", model, ""},
    {"a value of 64 KiB, longer than any database's",
     [](Bytes& db, const Trie& t) {
         const std::uint64_t value = db.size();
         db.insert(db.end(), 65536, 'v');
         db.push_back(0);
         put_le(db, t.value_entry(t.node_of("usb:v8087p0024*"), model) + 8, 8, value);
         set_size(db, db.size());
     },
     true, "usb:v8087p0024*", model, ""},
    {"damage on the walk after a match",
     [](Bytes& db, const Trie& t) {
         // usb:v1234* has matched (the vendor) before the walk goes on to 'A'.
         put_le(db, t.child_entry(t.node_of("usb:v1234p"), 'A') + 8, 8, db.size() - 4);
     },
     true, "usb:v1234pAAA1*", "ID_VENDOR_FROM_DATABASE", nullptr},
    {"a child pointing at a node's copy in the header",
     [](Bytes& db, const Trie&) {
         // A header longer than its fields, as a newer writer may make it: its
         // spare room holds an exact copy of the root's 'u' child.
         db = relayout(db, 1024, 24, 16, 32);
         const Trie t{db};
         const std::uint64_t entry = t.child_entry(t.root(), 'u');
         const std::uint64_t child = get_le(db, entry + 8, 8);
         const std::uint64_t record = t.node_size() + db.at(child + 8) * t.child_size() +
                                      get_le(db, child + 16, 8) * t.value_size();
         std::copy_n(db.begin() + static_cast<std::ptrdiff_t>(child), record, db.begin() + 80);
         put_le(db, entry + 8, 8, 80);
     },
     true, "usb:v8087p0024*", model, ""},
};

TEST(Damaged, NoNameNoCrash) {
    REQUIRE_DB(test_db("names"));
    const Bytes original = read_bytes(test_db("names"));
    const char* const probes[] = {"usb:v8087p0024*", "usb:v8087*",     "usb:v04CA*", "usb:v1234p00EE*",
                                  "usb:v1234p5078*", "usb:v1234p2ADC*", "usb:v5A00*", "usb:v2222p1000*",
                                  "usb:v1234p*",     "*",               ""};
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Bytes db = original;
        damage.apply(db, Trie{original});
        // An exact-size copy, so that a read past its end is caught.
        unsigned char* exact = static_cast<unsigned char*>(std::malloc(db.size() + 1));
        ASSERT_NE(exact, nullptr);
        if (!db.empty()) {
            std::memcpy(exact, db.data(), db.size());
        }
        HwdbFile* file = hwdb_open_memory(exact, db.size());
        EXPECT_EQ(file != nullptr, damage.opens);
        if (file != nullptr) {
            EXPECT_EQ(get(file, damage.search, damage.property), "<none>");
            if (damage.usb_name != nullptr) {
                const std::string search = damage.search;  // usb:vVVVVpPPPP*
                EXPECT_EQ(usb_name(file, search.substr(5, 4).c_str(), search.substr(10, 4).c_str()), damage.usb_name);
            }
            for (const char* probe : probes) {
                get(file, probe, model);
                get(file, probe, "ID_VENDOR_FROM_DATABASE");
            }
            for (const char* vendor : {"8087", "1234", "5A00", "04CA"}) {
                usb_name(file, vendor, "00EE");
            }
        }
        hwdb_close(file);
        std::free(exact);
    }
}

}  // namespace
