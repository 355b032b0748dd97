// The hardware database reader on databases that systemd-hwdb compiled from
// tests/hwdb/*.hwdb and from keys of the longest length, and on Debian's full
// database (laid out by tests/hwdb/setup_test_databases.sh in $HWDB_TEST_DIR),
// and on damaged copies. Its lookups are compared with systemd-hwdb's own by
// tests/hwdb/compare_test.sh.
#include <gtest/gtest.h>
#include <fcntl.h>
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
// character from a child without a prefix. One past it gives no name, and
// the key is never written past its end (the asan preset runs this too).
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
        {"key2048:" + a2044 + "aax", "<none>"},
        {"key2048:" + a2044 + "aay", "<none>"},
    };
    for (const char* variant : {"longest", "longest-bare"}) {
        REQUIRE_DB(test_db(variant));
        const Bytes db = read_bytes(test_db(variant));
        HwdbFile* file = hwdb_open_memory(db.data(), db.size());
        ASSERT_NE(file, nullptr);
        for (const Case& c : cases) {
            EXPECT_EQ(get(file, c.search.c_str(), "ID_MODEL_FROM_DATABASE"), c.name)
                << variant << " " << c.search.substr(0, 8) << "... of " << c.search.size();
        }
        hwdb_close(file);
    }
}

TEST(Names, DebianDatabase) {
    const std::string path = test_db("debian");
    REQUIRE_DB(path);
    hwdb_set_path(path.c_str());
    HwdbFile* file = hwdb_open();
    hwdb_set_path(nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(usb_name(file, "8087", "0024"), "Integrated Rate Matching Hub");
    EXPECT_EQ(usb_name(file, "04CA", "3018"), "Lite-On Technology Corp.");
    EXPECT_EQ(usb_name(file, "1D6B", "0002"), "2.0 root hub");
    EXPECT_EQ(get(file, "usb:v1D6B*", "ID_VENDOR_FROM_DATABASE"), "Linux Foundation");
    hwdb_close(file);
}

TEST(Open, SetPath) {
    REQUIRE_DB(test_db("names"));
    char dir[] = "/tmp/hwdb_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = std::string(dir) + "/missing/hwdb.bin";
    const std::string names = test_db("names");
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
        {names.c_str(), true},
    };
    for (const Case& c : cases) {
        hwdb_set_path(c.path);
        HwdbFile* file = hwdb_open();
        EXPECT_EQ(file != nullptr, c.opens) << c.path;
        if (file != nullptr) {
            EXPECT_EQ(usb_name(file, "8087", "0024"), "Integrated Rate Matching Hub");
        }
        hwdb_close(file);
    }
    hwdb_set_path(nullptr);
    unlink(fifo.c_str());
    rmdir(dir);
}

// A database that a writer cuts shorter or rewrites in place while the tool
// has it open (cp over it, say). Each lookup then gives the name the whole
// file gave, or nothing: never a name cut short, never the vendor's name where
// the model's was lost. The reader neither touches the program's own SIGBUS
// handling nor raises a signal; two threads on one handle, before the change
// and after it, get what one thread gets (one often finds the handle's
// working memory taken by the other's lookup and works on its own stack, so
// both ways are run). The file's times are set an hour back before it is
// opened, as a database's are: a change then always moves them (the header,
// read back after each lookup, shows a rewrite too).
std::atomic<int> sigbus_arrived{0};

TEST(Open, FileChangedWhileOpen) {
    REQUIRE_DB(test_db("debian"));
    const Bytes debian = read_bytes(test_db("debian"));
    const Trie trie{debian};
    const char model[] = "Integrated Rate Matching Hub";
    const auto* found = static_cast<const unsigned char*>(memmem(debian.data(), debian.size(), model, sizeof model));
    ASSERT_NE(found, nullptr);
    const off_t name_off = found - debian.data();
    const off_t root = static_cast<off_t>(trie.root());
    char dir[] = "/tmp/hwdb_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/hwdb.bin";
    struct Case {
        const char* what;
        std::function<void(int fd)> change;
    };
    const auto zero = [](int fd, off_t off, std::size_t length) {
        const Bytes zeros(length, 0);
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), off), static_cast<ssize_t>(zeros.size()));
    };
    const Case cases[] = {
        {"unchanged", [](int) {}},
        {"cut at the page boundary before the model's name",
         [&](int fd) { ASSERT_EQ(ftruncate(fd, name_off & ~off_t{4095}), 0); }},
        {"cut inside a page, inside the model's name", [&](int fd) { ASSERT_EQ(ftruncate(fd, name_off + 10), 0); }},
        {"cut inside a page, inside the root node", [&](int fd) { ASSERT_EQ(ftruncate(fd, root + 12), 0); }},
        {"cut to nothing", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }},
        {"rewritten with zeros at the same size", [&](int fd) { zero(fd, 0, debian.size()); }},
        {"the model's name zeroed in place", [&](int fd) { zero(fd, name_off, sizeof model); }},
    };
    // What the whole file gives: models, a vendor where the model is unnamed,
    // and a property looked up with hwdb_get.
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
        timespec hour_ago[2];
        clock_gettime(CLOCK_REALTIME, &hour_ago[0]);
        hour_ago[0].tv_sec -= 3600;
        hour_ago[1] = hour_ago[0];
        ASSERT_EQ(futimens(fd, hour_ago), 0);
        hwdb_set_path(path.c_str());
        HwdbFile* file = hwdb_open();
        hwdb_set_path(nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(answers(file), whole);
        in_two_threads(file, whole);
        c.change(fd);
        const std::vector<std::string> after = answers(file);
        if (std::strcmp(c.what, "unchanged") == 0) {
            EXPECT_EQ(after, whole);
        }
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_TRUE(after[i] == whole[i] || after[i] == "" || after[i] == "<none>")
                << "answer " << i << ": \"" << after[i] << "\" where the whole file gave \"" << whole[i] << "\"";
        }
        in_two_threads(file, after);
        hwdb_close(file);
        close(fd);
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

// Damaged copies of the test database: each is refused, or gives no answer
// to the lookup its damage lies on; none crashes, hangs or reads outside the
// file (the asan preset runs these too).
struct Damage {
    const char* what;
    std::function<void(Bytes&, const Trie&)> apply;
    bool opens;              // whether the header still passes
    const char* search;      // a lookup that must then give nothing
    const char* property;
};

void set_size(Bytes& db, std::size_t size) {
    db.resize(size);
    put_le(db, 16, 8, size);
}

const char* const model = "ID_MODEL_FROM_DATABASE";

const Damage damages[] = {
    {"empty", [](Bytes& db, const Trie&) { db.clear(); }, false, nullptr, nullptr},
    {"cut inside the header", [](Bytes& db, const Trie&) { db.resize(40); }, false, nullptr, nullptr},
    {"cut after the header", [](Bytes& db, const Trie&) { db.resize(80); }, false, nullptr, nullptr},
    {"cut in half", [](Bytes& db, const Trie&) { db.resize(db.size() / 2); }, false, nullptr, nullptr},
    {"last byte cut", [](Bytes& db, const Trie&) { db.pop_back(); }, false, nullptr, nullptr},
    {"a byte more", [](Bytes& db, const Trie&) { db.push_back(0); }, false, nullptr, nullptr},
    {"header only, sized", [](Bytes& db, const Trie&) { set_size(db, 80); }, false, nullptr, nullptr},
    {"wrong signature", [](Bytes& db, const Trie&) { db[7] = 'X'; }, false, nullptr, nullptr},
    {"file_size one less", [](Bytes& db, const Trie&) { put_le(db, 16, 8, db.size() - 1); }, false,
     nullptr, nullptr},
    {"header_size too small", [](Bytes& db, const Trie&) { put_le(db, 24, 8, 79); }, false, nullptr,
     nullptr},
    {"header_size past the end", [](Bytes& db, const Trie&) { put_le(db, 24, 8, db.size() + 1); },
     false, nullptr, nullptr},
    {"node_size too small", [](Bytes& db, const Trie&) { put_le(db, 32, 8, 23); }, false, nullptr,
     nullptr},
    {"child_entry_size too small", [](Bytes& db, const Trie&) { put_le(db, 40, 8, 15); }, false,
     nullptr, nullptr},
    {"value_entry_size too small", [](Bytes& db, const Trie&) { put_le(db, 48, 8, 15); }, false,
     nullptr, nullptr},
    {"node_size huge", [](Bytes& db, const Trie&) { put_le(db, 32, 8, 1ull << 63); }, false, nullptr,
     nullptr},
    {"root past the end", [](Bytes& db, const Trie&) { put_le(db, 56, 8, db.size()); }, false, nullptr,
     nullptr},
    {"root running past the end", [](Bytes& db, const Trie&) { put_le(db, 56, 8, db.size() - 8); },
     false, nullptr, nullptr},
    {"root in the header", [](Bytes& db, const Trie&) { put_le(db, 56, 8, 0); }, false, nullptr,
     nullptr},
    // The header passes; the damage lies on the walk.
    {"strings cut off, file_size to match",
     [](Bytes& db, const Trie& t) { set_size(db, t.root() + t.node_size() + db.at(t.root() + 8) * 16); },
     true, "usb:v8087p0024*", model},
    {"record sizes past the nodes", [](Bytes& db, const Trie&) { put_le(db, 40, 8, db.size() / 2); },
     true, "usb:v8087p0024*", model},
    {"root's prefix past the end",
     [](Bytes& db, const Trie& t) { put_le(db, t.root(), 8, db.size() + 5); }, true,
     "usb:v8087p0024*", model},
    {"child past the end",
     [](Bytes& db, const Trie& t) { put_le(db, t.child_entry(t.root(), 'u') + 8, 8, db.size() - 4); },
     true, "usb:v8087p0024*", model},
    {"child in the header",
     [](Bytes& db, const Trie& t) { put_le(db, t.child_entry(t.root(), 'u') + 8, 8, 8); }, true,
     "usb:v8087p0024*", model},
    {"values_count huge",
     [](Bytes& db, const Trie& t) { put_le(db, t.node_of("usb:v8087p0024*") + 16, 8, 1ull << 60); },
     true, "usb:v8087p0024*", model},
    {"values running past the end",
     [](Bytes& db, const Trie& t) {
         // The root is the last node: its values reach into the strings, and with
         // this many past the end.
         put_le(db, t.root() + 16, 8, (db.size() - t.root()) / t.value_size() + 1);
     },
     true, "", model},
    {"value past the end",
     [](Bytes& db, const Trie& t) {
         put_le(db, t.value_entry(t.node_of("usb:v8087p0024*"), model) + 8, 8, db.size());
     },
     true, "usb:v8087p0024*", model},
    {"value without its NUL",
     [](Bytes& db, const Trie& t) {
         db.back() = 'X';
         put_le(db, t.value_entry(t.node_of("usb:v8087p0024*"), model) + 8, 8, db.size() - 1);
     },
     true, "usb:v8087p0024*", model},
    {"key past the end",
     [](Bytes& db, const Trie& t) {
         put_le(db, t.value_entry(t.node_of("usb:v8087p0024*"), model), 8, db.size() - 2);
     },
     true, "usb:v8087p0024*", model},
    {"prefix in a pattern subtree without its NUL",
     [](Bytes& db, const Trie& t) {
         db.back() = 'X';
         const std::uint64_t star = t.child_entry(t.node_of("usb:v1234p"), '*');
         put_le(db, get_le(db, star + 8, 8), 8, db.size() - 1);
     },
     true, "usb:v1234p00EE*", model},
    {"a pattern child pointing back to its parent",
     [](Bytes& db, const Trie& t) {
         const std::uint64_t parent = t.node_of("usb:v1234p");
         put_le(db, t.child_entry(parent, '*') + 8, 8, parent);
     },
     true, "usb:v1234p00EE*", model},
    {"a pattern child pointing back to the root",
     [](Bytes& db, const Trie& t) {
         put_le(db, t.child_entry(t.node_of("usb:v1234p"), '*') + 8, 8, t.root());
     },
     true, "usb:v1234p00EE*", model},
    {"pattern nodes sharing their children",
     [](Bytes& db, const Trie& t) {
         // A chain of 64 nodes below a '*' child, each with two children that
         // both lead to the next: 2^64 paths through 65 nodes.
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
     true, "usb:v1234p00EE*", model},
    {"damage on the walk after a match",
     [](Bytes& db, const Trie& t) {
         // usb:v1234* has matched (the vendor) before the walk goes on to 'A'.
         put_le(db, t.child_entry(t.node_of("usb:v1234p"), 'A') + 8, 8, db.size() - 4);
     },
     true, "usb:v1234pAAA1*", "ID_VENDOR_FROM_DATABASE"},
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
     true, "usb:v8087p0024*", model},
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
