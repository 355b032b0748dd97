// udev's compiled hardware database, read with pread.
//
// The file: a header, then the trie's nodes, each followed by its child entries
// (sorted by character) and its value entries, then the strings. All integers
// are little-endian; every offset counts from the start of the file. Records
// are stepped through by the sizes the header gives, which a newer writer may
// make larger than the fields read here.
//
// A lookup walks the trie as udev does (sd-hwdb's search): along the search
// string through the literal children, and at every node through the subtrees
// for '*', '?' and '[', whose keys are patterns matched whole with fnmatch. The
// walk is iterative with its own bounded stack, and the nodes it may visit are
// counted: a valid trie is a tree, so no lookup visits a node more often than
// the search string allows (see visit_budget), and a file that makes it do so
// (a loop, or children shared between nodes) is damaged. Every read is checked
// against the size the file had when it was opened. Nothing is allocated
// during a lookup.
//
// The file is never mapped: a lookup reads the bytes it needs with pread, a
// page at a time, into a cache of a few pages of its own (Pages, on the
// lookup's stack), so a handle is never written after its open and threads
// share it without a lock. A database held in memory is read through the same
// cache, its pages copied from memory instead. A file that changes under an
// open handle must give no wrong name, so a lookup's answer stands only where
// the file is still the one that was opened: every read came back whole (a
// short read is a cut), and after its last read fstat still gives the size,
// device, inode, mtime and ctime of the open and the header reads back as it
// was (the times alone can miss a rewrite within one tick of the clock; a
// rewrite with zeros, or of another database, changes the header).
//
// Keys are matched with the C library's fnmatch and no flags, as udev matches
// them. glibc's does not backtrack through every '*' (a key of a thousand
// stars against a short search string costs microseconds), and keys are
// bounded by key_max.
#include "platform/linux/hwdb_names.h"

#include <endian.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// The fields read here: the header's, a node's (prefix_off, children_count,
// values_count), a child entry's (c, child_off), a value entry's (key_off,
// value_off; from the second version on also filename_off, line_number and
// file_priority).
constexpr std::uint64_t header_fields = 80;
constexpr std::uint64_t node_fields = 24;
constexpr std::uint64_t child_fields = 16;
constexpr std::uint64_t value_fields_v1 = 16;
constexpr std::uint64_t value_fields_v2 = 32;
}  // namespace

struct HwdbFile {
    int fd;                        // -1: held in memory
    const unsigned char* memory;   // where fd is -1
    std::size_t size;              // at the open
    struct stat at_open;           // where fd is not -1
    unsigned char header[header_fields];
    std::uint64_t header_size;
    std::uint64_t node_size;
    std::uint64_t child_size;
    std::uint64_t value_size;
    std::uint64_t root;
};

namespace {

constexpr const char* const system_paths[] = {
    "/etc/systemd/hwdb/hwdb.bin",     "/etc/udev/hwdb.bin",     "/usr/lib/systemd/hwdb/hwdb.bin",
    "/lib/systemd/hwdb/hwdb.bin",     "/usr/lib/udev/hwdb.bin", "/lib/udev/hwdb.bin",
};
const char* configured_path = nullptr;  // null: the system's paths

constexpr unsigned char signature[8] = {'K', 'S', 'L', 'P', 'H', 'H', 'R', 'H'};
// The longest pattern key a lookup assembles, with its NUL: udev's own limit
// (LINE_MAX). The pattern subtrees' depth is bounded by it too, as every step
// down adds a character.
constexpr std::size_t key_max = 2048;
// The children whose subtrees hold patterns, in udev's order.
constexpr char pattern_children[] = {'*', '?', '['};

// Little-endian integers.
std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Whether `count` records of `record` bytes from `off` lie inside the file.
// (No division: this runs for every node a lookup reaches.)
bool fits(const HwdbFile& f, std::uint64_t off, std::uint64_t count, std::uint64_t record) {
    std::uint64_t bytes;
    return off <= f.size && !__builtin_mul_overflow(count, record, &bytes) && bytes <= f.size - off;
}

// pread's whole `length` bytes at `off`; false on an error or a short read.
bool read_whole(int fd, void* out, std::size_t length, std::uint64_t off) {
    auto* to = static_cast<unsigned char*>(out);
    while (length > 0) {
        const ssize_t got = pread(fd, to, length, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        to += got;
        off += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// A lookup's own cache of the file's pages, filled by pread (or from memory),
// the least recently used page replaced. A read that falls short of the size
// at the open makes the file damaged: every later read fails.
constexpr std::size_t page_size = 4096;
constexpr unsigned cached_pages = 8;
struct Pages {
    const HwdbFile* file;
    bool damaged;
    unsigned last;  // the slot of the last read
    std::uint64_t tick;
    std::uint64_t page[cached_pages];  // the page number in each slot
    std::uint64_t used[cached_pages];  // 0: empty
    unsigned char bytes[cached_pages][page_size];
};

void start(Pages& pages, const HwdbFile& f) {
    pages.file = &f;
    pages.damaged = false;
    pages.last = 0;
    pages.tick = 0;
    std::memset(pages.used, 0, sizeof pages.used);
}

// The bytes from `off` (inside the file) to the end of its page or of the
// file, whichever comes first, with their number in *available; null where
// the file is damaged. Valid until the next call.
const unsigned char* at(Pages& pages, std::uint64_t off, std::size_t* available) {
    const HwdbFile& f = *pages.file;
    const std::uint64_t number = off / page_size;
    const std::uint64_t page_start = number * page_size;
    const std::size_t length = static_cast<std::size_t>(f.size - page_start < page_size ? f.size - page_start
                                                                                      : page_size);
    *available = length - static_cast<std::size_t>(off - page_start);
    unsigned slot = pages.last;
    if (pages.used[slot] == 0 || pages.page[slot] != number) {
        unsigned oldest = 0;
        for (slot = 0; slot < cached_pages; ++slot) {
            if (pages.used[slot] != 0 && pages.page[slot] == number) {
                break;
            }
            if (pages.used[slot] < pages.used[oldest]) {
                oldest = slot;
            }
        }
        if (slot == cached_pages) {
            if (pages.damaged) {
                return nullptr;
            }
            slot = oldest;
            pages.used[slot] = 0;
            if (f.fd < 0) {
                std::memcpy(pages.bytes[slot], f.memory + page_start, length);
            } else if (!read_whole(f.fd, pages.bytes[slot], length, page_start)) {
                pages.damaged = true;
                return nullptr;
            }
            pages.page[slot] = number;
        }
        pages.last = slot;
    }
    pages.used[slot] = ++pages.tick;
    return pages.bytes[slot] + (off - page_start);
}

// Copies `length` bytes at `off`, which the caller has checked lie inside the
// file; false where the file is damaged.
bool copy(Pages& pages, std::uint64_t off, std::size_t length, void* out) {
    auto* to = static_cast<unsigned char*>(out);
    while (length > 0) {
        std::size_t available = 0;
        const unsigned char* from = at(pages, off, &available);
        if (from == nullptr) {
            return false;
        }
        const std::size_t n = available < length ? available : length;
        std::memcpy(to, from, n);
        to += n;
        off += n;
        length -= n;
    }
    return true;
}

// The length of the NUL-terminated string at `off`, which must end within
// `max` bytes and inside the file; -1 otherwise.
long long string_length(Pages& pages, std::uint64_t off, std::size_t max) {
    const std::uint64_t size = pages.file->size;
    std::size_t length = 0;
    while (off < size && length < max) {
        std::size_t available = 0;
        const unsigned char* from = at(pages, off, &available);
        if (from == nullptr) {
            return -1;
        }
        if (available > max - length) {
            available = max - length;
        }
        const void* nul = std::memchr(from, '\0', available);
        if (nul != nullptr) {
            return static_cast<long long>(length) + (static_cast<const unsigned char*>(nul) - from);
        }
        length += available;
        off += available;
    }
    return -1;
}

// Whether the file is still the one that was opened, after a lookup's last
// read (see the top of this file).
bool unchanged(const HwdbFile& f) {
    if (f.fd < 0) {
        return true;
    }
    struct stat now;
    unsigned char header[header_fields];
    const struct stat& then = f.at_open;
    return fstat(f.fd, &now) == 0 && now.st_size == then.st_size && now.st_ino == then.st_ino &&
           now.st_dev == then.st_dev && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec && read_whole(f.fd, header, sizeof header, 0) &&
           std::memcmp(header, f.header, sizeof header) == 0;
}

struct Node {
    std::uint64_t prefix_off;
    unsigned children;
    std::uint64_t children_off;
    std::uint64_t values_count;
    std::uint64_t values_off;
};

// The node at `off`, behind the header, with its child and value entries all
// inside the file.
bool load_node(Pages& pages, std::uint64_t off, Node& node) {
    const HwdbFile& f = *pages.file;
    unsigned char p[node_fields];
    if (off < f.header_size || !fits(f, off, 1, f.node_size) || !copy(pages, off, sizeof p, p)) {
        return false;
    }
    node.prefix_off = le(p, 8);
    node.children = p[8];
    node.values_count = le(p + 16, 8);
    node.children_off = off + f.node_size;
    if (!fits(f, node.children_off, node.children, f.child_size)) {
        return false;
    }
    node.values_off = node.children_off + node.children * f.child_size;
    return fits(f, node.values_off, node.values_count, f.value_size);
}

// The character and child offset of the child entry at `off` (checked when
// its node was loaded); false where the file is damaged.
bool child_entry(Pages& pages, std::uint64_t off, unsigned char* c, std::uint64_t* child) {
    unsigned char entry[child_fields];
    if (!copy(pages, off, sizeof entry, entry)) {
        return false;
    }
    *c = entry[0];
    *child = le(entry + 8, 8);
    return true;
}

// The child for character `c`, by binary search over the sorted entries; 0
// where there is none (no node can lie at offset 0, inside the header), or
// where the file is damaged (pages.damaged tells).
std::uint64_t child_for(Pages& pages, const Node& node, unsigned char c) {
    unsigned low = 0;
    unsigned high = node.children;
    while (low < high) {
        const unsigned mid = low + (high - low) / 2;
        unsigned char entry_c = 0;
        std::uint64_t child = 0;
        if (!child_entry(pages, node.children_off + mid * pages.file->child_size, &entry_c, &child)) {
            return 0;
        }
        if (entry_c == c) {
            return child;
        }
        if (entry_c < c) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return 0;
}

struct Lookup {
    Pages* pages;
    const char* property;
    std::size_t property_length;
    std::uint64_t visits_left;
    bool damaged;
    bool found;
    std::uint64_t value_off;
    std::uint64_t filename_off;
    std::uint32_t line;
    std::uint16_t priority;
    std::size_t key_length;
    char key[key_max];
};

// How many node visits a lookup of `search` may make in a valid file: the walk
// along the search string, and every node at most once for each subtree of
// patterns that holds it. A node lies in the subtrees of more than one node
// of the walk only where the walk itself went on through a pattern child,
// which it does where the search string holds '*', '?' or '['.
std::uint64_t visit_budget(const HwdbFile& f, const char* search) {
    std::uint64_t passes = 1;
    std::uint64_t length = 0;
    for (const char* s = search; *s != '\0'; ++s, ++length) {
        passes += *s == '*' || *s == '?' || *s == '[';
    }
    const std::uint64_t nodes = f.size / f.node_size;
    if (passes > (UINT64_MAX - length - 1) / (nodes + 1)) {
        return UINT64_MAX;
    }
    return nodes * passes + length + 1;
}

bool visit(Lookup& lookup, std::uint64_t off, Node& node) {
    if (lookup.visits_left == 0 || !load_node(*lookup.pages, off, node)) {
        lookup.damaged = true;
        return false;
    }
    --lookup.visits_left;
    return true;
}

// Takes in the node's value entries: where one sets the property looked for,
// it replaces the one found before unless that one comes from a file of higher
// priority, or from a later line of the same file (udev's order). In the first
// version of the format the one found last wins.
void add_values(Lookup& lookup, const Node& node) {
    Pages& pages = *lookup.pages;
    const HwdbFile& f = *pages.file;
    const bool v2 = f.value_size >= value_fields_v2;
    for (std::uint64_t i = 0; i < node.values_count; ++i) {
        unsigned char entry[value_fields_v2];
        if (!copy(pages, node.values_off + i * f.value_size, v2 ? value_fields_v2 : value_fields_v1, entry)) {
            lookup.damaged = true;
            return;
        }
        const std::uint64_t key_off = le(entry, 8);
        // " PROPERTY" and its NUL; a key that ends sooner differs before then.
        char key[key_max + 2];
        const std::size_t key_length = lookup.property_length + 2;
        if (key_off >= f.size || f.size - key_off < key_length || key_length > sizeof key) {
            continue;
        }
        if (!copy(pages, key_off, key_length, key)) {
            lookup.damaged = true;
            return;
        }
        if (key[0] != ' ' || std::memcmp(key + 1, lookup.property, lookup.property_length) != 0 ||
            key[lookup.property_length + 1] != '\0') {
            continue;
        }
        std::uint64_t filename_off = 0;
        std::uint32_t line = 0;
        std::uint16_t priority = 0;
        if (v2) {
            filename_off = le(entry + 16, 8);
            line = static_cast<std::uint32_t>(le(entry + 24, 4));
            priority = static_cast<std::uint16_t>(le(entry + 28, 2));
            if (lookup.found) {
                // A priority of 0 is a writer that recorded none: its files
                // were stored in order of priority, so the name's offset tells.
                const bool earlier =
                    priority == 0 ? filename_off < lookup.filename_off ||
                                        (filename_off == lookup.filename_off && line < lookup.line)
                                  : priority < lookup.priority ||
                                        (priority == lookup.priority && line < lookup.line);
                if (earlier) {
                    continue;
                }
            }
        }
        lookup.found = true;
        lookup.value_off = le(entry + 8, 8);
        lookup.filename_off = filename_off;
        lookup.line = line;
        lookup.priority = priority;
    }
}

// Appends the string at `off` (0: none) from its character `skip` on to the
// key. False where it does not end inside the file, the key would be too long
// or the file is damaged.
bool append_prefix(Lookup& lookup, std::uint64_t off, std::size_t skip) {
    if (off == 0) {
        return true;
    }
    const long long length = string_length(*lookup.pages, off, key_max);
    if (length < 0 || static_cast<std::size_t>(length) < skip ||
        static_cast<std::size_t>(length) - skip >= key_max - lookup.key_length) {
        return false;
    }
    const std::size_t added = static_cast<std::size_t>(length) - skip;
    if (!copy(*lookup.pages, off + skip, added, lookup.key + lookup.key_length)) {
        return false;
    }
    lookup.key_length += added;
    return true;
}

// Matches every key of the subtree at `off` that has values against the rest
// of the search string, each key being the text already in lookup.key, the
// node's prefix from its character `skip` on, and what lies below. Children
// come before the node's own values, as in udev, which decides the order of
// entries that tie in priority and line. (Not inlined: its stack and the
// caller's page cache stay in frames of their own.)
__attribute__((noinline)) void match_subtree(Lookup& lookup, std::uint64_t off, std::size_t skip,
                                             const char* rest) {
    const HwdbFile& f = *lookup.pages->file;
    // The path from the subtree's top down to the node in hand: each node's
    // offset, the key's length before its part, its number of children (its
    // entries were checked when it was visited) and the next to visit. Every
    // level below the first adds at least its character to the key, so the
    // key's bound is the depth's.
    std::uint64_t node_offs[key_max];
    std::uint16_t key_lengths[key_max];
    unsigned char children[key_max];
    unsigned char next_child[key_max];
    bool has_values[key_max];
    Node node;
    const std::size_t start_length = lookup.key_length;
    if (!visit(lookup, off, node) || !append_prefix(lookup, node.prefix_off, skip)) {
        lookup.damaged = true;
        return;
    }
    std::size_t depth = 0;
    auto push = [&](std::uint64_t node_off, std::size_t key_length) {
        node_offs[depth] = node_off;
        key_lengths[depth] = static_cast<std::uint16_t>(key_length);
        children[depth] = static_cast<unsigned char>(node.children);
        next_child[depth] = 0;
        has_values[depth] = node.values_count > 0;
        ++depth;
    };
    push(off, start_length);
    while (depth > 0) {
        const std::size_t top = depth - 1;
        if (next_child[top] < children[top]) {
            unsigned char c = 0;
            std::uint64_t child_off = 0;
            const bool read = child_entry(*lookup.pages, node_offs[top] + f.node_size + next_child[top] * f.child_size,
                                          &c, &child_off);
            ++next_child[top];
            const std::size_t before = lookup.key_length;
            if (!read || lookup.key_length + 1 >= key_max || depth == key_max || !visit(lookup, child_off, node)) {
                lookup.damaged = true;
                break;
            }
            lookup.key[lookup.key_length++] = static_cast<char>(c);
            if (!append_prefix(lookup, node.prefix_off, 0)) {
                lookup.damaged = true;
                break;
            }
            push(child_off, before);
            continue;
        }
        if (has_values[top]) {
            lookup.key[lookup.key_length] = '\0';
            if (fnmatch(lookup.key, rest, 0) == 0) {
                // Its offsets were checked when it was visited; a read may fail.
                if (!load_node(*lookup.pages, node_offs[top], node)) {
                    lookup.damaged = true;
                    break;
                }
                add_values(lookup, node);
            }
        }
        lookup.key_length = key_lengths[top];
        --depth;
    }
    lookup.key_length = start_length;
}

// udev's walk along the search string.
void search_trie(Lookup& lookup, const char* search) {
    Pages& pages = *lookup.pages;
    const HwdbFile& f = *pages.file;
    std::uint64_t off = f.root;
    std::size_t i = 0;
    for (;;) {
        Node node;
        if (!visit(lookup, off, node)) {
            return;
        }
        if (node.prefix_off != 0) {
            // The prefix, compared a page's worth at a time.
            std::uint64_t at_off = node.prefix_off;
            std::size_t p = 0;
            for (bool ended = false; !ended;) {
                std::size_t available = 0;
                const unsigned char* prefix = at_off < f.size ? at(pages, at_off, &available) : nullptr;
                if (prefix == nullptr) {  // past the end of the file, or damaged
                    lookup.damaged = true;
                    return;
                }
                for (std::size_t k = 0; k < available; ++k, ++p) {
                    const char c = static_cast<char>(prefix[k]);
                    if (c == '\0') {
                        ended = true;
                        break;
                    }
                    if (c == '*' || c == '?' || c == '[') {
                        match_subtree(lookup, off, p, search + i + p);
                        return;
                    }
                    if (c != search[i + p]) {
                        return;
                    }
                }
                at_off += available;
            }
            i += p;
        }
        for (const char pattern : pattern_children) {
            const std::uint64_t child = child_for(pages, node, static_cast<unsigned char>(pattern));
            if (pages.damaged) {
                lookup.damaged = true;
                return;
            }
            if (child != 0) {
                lookup.key[0] = pattern;
                lookup.key_length = 1;
                match_subtree(lookup, child, 0, search + i);
                lookup.key_length = 0;
                if (lookup.damaged) {
                    return;
                }
            }
        }
        if (search[i] == '\0') {
            add_values(lookup, node);
            return;
        }
        off = child_for(pages, node, static_cast<unsigned char>(search[i]));
        if (off == 0) {
            lookup.damaged = pages.damaged;
            return;
        }
        ++i;
    }
}

// Checks the header in `file.header` against the file's size and fills in
// the record sizes and the root; a copy on the heap, null where it is unusable.
HwdbFile* checked(HwdbFile file) {
    const unsigned char* h = file.header;
    if (file.size < header_fields || std::memcmp(h, signature, sizeof signature) != 0 || le(h + 16, 8) != file.size) {
        return nullptr;
    }
    file.header_size = le(h + 24, 8);
    file.node_size = le(h + 32, 8);
    file.child_size = le(h + 40, 8);
    file.value_size = le(h + 48, 8);
    file.root = le(h + 56, 8);
    if (file.header_size < header_fields || file.header_size > file.size || file.node_size < node_fields ||
        file.child_size < child_fields || file.value_size < value_fields_v1 || file.node_size > file.size ||
        file.child_size > file.size || file.value_size > file.size || !fits(file, file.root, 1, file.node_size) ||
        file.root < file.header_size) {
        return nullptr;
    }
    auto* handle = static_cast<HwdbFile*>(std::malloc(sizeof(HwdbFile)));
    if (handle != nullptr) {
        *handle = file;
    }
    return handle;
}

// The file at `path`, its header read and checked; null where it is unusable.
// Sets *missing where it does not exist.
HwdbFile* open_file(const char* path, bool* missing) {
    // O_NONBLOCK: a FIFO in the database's place must not block the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) {
        return nullptr;
    }
    HwdbFile file{};
    file.fd = fd;
    HwdbFile* handle = nullptr;
    if (fstat(fd, &file.at_open) == 0 && S_ISREG(file.at_open.st_mode) &&
        static_cast<std::uint64_t>(file.at_open.st_size) <= SIZE_MAX &&
        file.at_open.st_size >= static_cast<off_t>(header_fields) &&
        read_whole(fd, file.header, sizeof file.header, 0)) {
        file.size = static_cast<std::size_t>(file.at_open.st_size);
        handle = checked(file);
    }
    if (handle == nullptr) {
        close(fd);
    }
    return handle;
}

enum class Found { yes, no, damaged };

// The value of `property` for `search`: its offset and length.
__attribute__((noinline)) Found find_value(Pages& pages, const char* search, const char* property,
                                           std::uint64_t* value_off, std::size_t* length) {
    Lookup lookup;
    lookup.pages = &pages;
    lookup.property = property;
    lookup.property_length = std::strlen(property);
    lookup.visits_left = visit_budget(*pages.file, search);
    lookup.damaged = false;
    lookup.found = false;
    lookup.key_length = 0;
    search_trie(lookup, search);
    if (lookup.damaged || pages.damaged) {
        return Found::damaged;
    }
    if (!lookup.found) {
        return Found::no;
    }
    const long long size = string_length(pages, lookup.value_off, pages.file->size);
    if (size < 0) {
        return Found::damaged;
    }
    *value_off = lookup.value_off;
    *length = static_cast<std::size_t>(size);
    return Found::yes;
}

// Copies at most size-1 bytes of the value at `off` and a NUL into `out`
// (nothing where size is 0); returns the bytes copied, or -1 where the file
// is damaged (then `out` holds an empty string where size allows).
long long copy_value(Pages& pages, std::uint64_t off, std::size_t length, char* out, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if (length > size - 1) {
        length = size - 1;
    }
    if (!copy(pages, off, length, out)) {
        out[0] = '\0';
        return -1;
    }
    out[length] = '\0';
    return static_cast<long long>(length);
}

bool hex_upper(const char (&in)[4], char* out) {
    for (int i = 0; i < 4; ++i) {
        char c = in[i];
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
        out[i] = c;
    }
    return true;
}

}  // namespace

HwdbFile* hwdb_open() {
    bool missing = false;
    if (configured_path != nullptr) {
        return configured_path[0] == '\0' ? nullptr : open_file(configured_path, &missing);
    }
    for (const char* path : system_paths) {
        HwdbFile* file = open_file(path, &missing);
        if (!missing) {
            return file;
        }
    }
    return nullptr;
}

HwdbFile* hwdb_open_memory(const void* data, std::size_t size) {
    if (data == nullptr || size < header_fields) {
        return nullptr;
    }
    HwdbFile file{};
    file.fd = -1;
    file.memory = static_cast<const unsigned char*>(data);
    file.size = size;
    std::memcpy(file.header, data, sizeof file.header);
    return checked(file);
}

void hwdb_close(HwdbFile* file) {
    if (file == nullptr) {
        return;
    }
    if (file->fd >= 0) {
        close(file->fd);
    }
    std::free(file);
}

bool hwdb_get(const HwdbFile* file, const char* search, const char* property, char* value, std::size_t size,
              std::size_t* length) {
    if (size > 0 && value != nullptr) {
        value[0] = '\0';
    }
    if (file == nullptr || search == nullptr || property == nullptr || (size > 0 && value == nullptr)) {
        return false;
    }
    Pages pages;
    start(pages, *file);
    std::uint64_t off = 0;
    std::size_t full = 0;
    if (find_value(pages, search, property, &off, &full) != Found::yes) {
        return false;
    }
    const long long copied = copy_value(pages, off, full, value, size);
    if (copied < 0 || !unchanged(*file)) {
        if (size > 0) {
            std::memset(value, 0, static_cast<std::size_t>(copied < 0 ? 0 : copied) + 1);
        }
        return false;
    }
    *length = full;
    return true;
}

std::size_t hwdb_usb_name(const HwdbFile* file, const char (&vendor)[4], const char (&product)[4],
                          char* name, std::size_t size) {
    // "usb:vVVVVpPPPP*", and "usb:vVVVV*" cut from it.
    char search[] = "usb:vVVVVpPPPP*";
    if (name == nullptr || size == 0) {
        return 0;
    }
    name[0] = '\0';
    if (file == nullptr || !hex_upper(vendor, search + 5) || !hex_upper(product, search + 10)) {
        return 0;
    }
    // One cache for both lookups: the vendor's walk retraces the model's.
    Pages pages;
    start(pages, *file);
    std::uint64_t off = 0;
    std::size_t full = 0;
    Found found = find_value(pages, search, "ID_MODEL_FROM_DATABASE", &off, &full);
    // The vendor's name only where the file holds no model name: not where
    // the model's lookup met damage.
    if (found == Found::no || (found == Found::yes && full == 0)) {
        search[9] = '*';
        search[10] = '\0';
        found = find_value(pages, search, "ID_VENDOR_FROM_DATABASE", &off, &full);
    }
    if (found != Found::yes) {
        return 0;
    }
    const long long copied = copy_value(pages, off, full, name, size);
    if (copied < 0 || !unchanged(*file)) {
        std::memset(name, 0, static_cast<std::size_t>(copied < 0 ? 0 : copied) + 1);
        return 0;
    }
    return static_cast<std::size_t>(copied);
}

void hwdb_set_path(const char* path) {
    configured_path = path;
}
