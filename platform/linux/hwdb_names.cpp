// udev's compiled hardware database, read in place.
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
// against the real size first. Nothing is allocated during a lookup.
//
// The size checked is the size the file had when it was opened. A file that a
// writer cuts shorter while it is mapped (cp over it, or any rewrite in place)
// makes the first touch of a page past its new end raise SIGBUS. Every read of
// a mapped file therefore runs under a handler of its own (see guarded), which
// ends that lookup as one in a damaged file: what the pages still there can
// name is named, the rest gives nothing. A file rewritten in place at the same
// size reads as whatever it holds, checked as any other.
//
// Keys are matched with the C library's fnmatch and no flags, as udev matches
// them. glibc's does not backtrack through every '*' (a key of a thousand
// stars against a short search string costs microseconds), and keys are
// bounded by key_max.
#include "platform/linux/hwdb_names.h"

#include <endian.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct HwdbFile {
    const unsigned char* data;
    std::size_t size;
    bool mapped;  // munmap on close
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
// The fields read here: the header's, a node's (prefix_off, children_count,
// values_count), a child entry's (c, child_off), a value entry's (key_off,
// value_off; from the second version on also filename_off, line_number and
// file_priority).
constexpr std::uint64_t header_fields = 80;
constexpr std::uint64_t node_fields = 24;
constexpr std::uint64_t child_fields = 16;
constexpr std::uint64_t value_fields_v1 = 16;
constexpr std::uint64_t value_fields_v2 = 32;
// The longest pattern key a lookup assembles, with its NUL: udev's own limit
// (LINE_MAX). The pattern subtrees' depth is bounded by it too, as every step
// down adds a character.
constexpr std::size_t key_max = 2048;
// The children whose subtrees hold patterns, in udev's order.
constexpr char pattern_children[] = {'*', '?', '['};

// Little-endian integers, each read with one load.
std::uint64_t le(const unsigned char* p, int bytes) {
    switch (bytes) {
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, p, sizeof v);
            return le16toh(v);
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return le32toh(v);
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, p, sizeof v);
            return le64toh(v);
        }
    }
}

// Whether `count` records of `record` bytes from `off` lie inside the file.
// (No division: this runs for every node a lookup reaches.)
bool fits(const HwdbFile& f, std::uint64_t off, std::uint64_t count, std::uint64_t record) {
    std::uint64_t bytes;
    return off <= f.size && !__builtin_mul_overflow(count, record, &bytes) && bytes <= f.size - off;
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
bool load_node(const HwdbFile& f, std::uint64_t off, Node& node) {
    if (off < f.header_size || !fits(f, off, 1, f.node_size)) {
        return false;
    }
    const unsigned char* p = f.data + off;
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

// The child for character `c`, by binary search over the sorted entries; 0
// where there is none (no node can lie at offset 0, inside the header).
std::uint64_t child_for(const HwdbFile& f, const Node& node, unsigned char c) {
    unsigned low = 0;
    unsigned high = node.children;
    while (low < high) {
        const unsigned mid = low + (high - low) / 2;
        const unsigned char* entry = f.data + node.children_off + mid * f.child_size;
        if (entry[0] == c) {
            return le(entry + 8, 8);
        }
        if (entry[0] < c) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return 0;
}

// The length of the NUL-terminated string at `off`, which must end within
// `max` bytes and inside the file; -1 otherwise.
long long string_length(const HwdbFile& f, std::uint64_t off, std::size_t max) {
    if (off >= f.size) {
        return -1;
    }
    std::size_t room = f.size - off;
    if (room > max) {
        room = max;
    }
    const void* nul = std::memchr(f.data + off, '\0', room);
    return nul == nullptr ? -1 : static_cast<const unsigned char*>(nul) - (f.data + off);
}

struct Lookup {
    const HwdbFile* file;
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
    if (lookup.visits_left == 0 || !load_node(*lookup.file, off, node)) {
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
    const HwdbFile& f = *lookup.file;
    const bool v2 = f.value_size >= value_fields_v2;
    for (std::uint64_t i = 0; i < node.values_count; ++i) {
        const unsigned char* entry = f.data + node.values_off + i * f.value_size;
        const std::uint64_t key_off = le(entry, 8);
        // " PROPERTY" and its NUL; a key that ends sooner differs before then.
        if (key_off >= f.size || f.size - key_off < lookup.property_length + 2) {
            continue;
        }
        const unsigned char* key = f.data + key_off;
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
// key. False where it does not end inside the file or the key would be too long.
bool append_prefix(Lookup& lookup, std::uint64_t off, std::size_t skip) {
    if (off == 0) {
        return true;
    }
    const long long length = string_length(*lookup.file, off, key_max);
    if (length < 0 || static_cast<std::size_t>(length) < skip ||
        static_cast<std::size_t>(length) - skip >= key_max - lookup.key_length) {
        return false;
    }
    const std::size_t added = static_cast<std::size_t>(length) - skip;
    std::memcpy(lookup.key + lookup.key_length, lookup.file->data + off + skip, added);
    lookup.key_length += added;
    return true;
}

// Matches every key of the subtree at `off` that has values against the rest
// of the search string, each key being the text already in lookup.key, the
// node's prefix from its character `skip` on, and what lies below. Children
// come before the node's own values, as in udev, which decides the order of
// entries that tie in priority and line.
void match_subtree(Lookup& lookup, std::uint64_t off, std::size_t skip, const char* rest) {
    const HwdbFile& f = *lookup.file;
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
            const unsigned char* entry = f.data + node_offs[top] + f.node_size + next_child[top] * f.child_size;
            ++next_child[top];
            const std::uint64_t child_off = le(entry + 8, 8);
            const std::size_t before = lookup.key_length;
            if (lookup.key_length + 1 >= key_max || depth == key_max || !visit(lookup, child_off, node)) {
                lookup.damaged = true;
                break;
            }
            lookup.key[lookup.key_length++] = static_cast<char>(entry[0]);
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
                load_node(f, node_offs[top], node);  // checked when visited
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
    const HwdbFile& f = *lookup.file;
    std::uint64_t off = f.root;
    std::size_t i = 0;
    for (;;) {
        Node node;
        if (!visit(lookup, off, node)) {
            return;
        }
        if (node.prefix_off != 0) {
            if (node.prefix_off >= f.size) {
                lookup.damaged = true;
                return;
            }
            const unsigned char* prefix = f.data + node.prefix_off;
            const std::size_t room = f.size - node.prefix_off;
            std::size_t p = 0;
            for (;; ++p) {
                if (p == room) {  // no NUL before the end of the file
                    lookup.damaged = true;
                    return;
                }
                const char c = static_cast<char>(prefix[p]);
                if (c == '\0') {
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
            i += p;
        }
        for (const char pattern : pattern_children) {
            const std::uint64_t child = child_for(f, node, static_cast<unsigned char>(pattern));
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
        off = child_for(f, node, static_cast<unsigned char>(search[i]));
        if (off == 0) {
            return;
        }
        ++i;
    }
}

HwdbFile* checked(const unsigned char* data, std::size_t size, bool mapped) {
    if (size < header_fields || std::memcmp(data, signature, sizeof signature) != 0 ||
        le(data + 16, 8) != size) {
        return nullptr;
    }
    HwdbFile file{data,           size,           mapped,         le(data + 24, 8),
                  le(data + 32, 8), le(data + 40, 8), le(data + 48, 8), le(data + 56, 8)};
    if (file.header_size < header_fields || file.header_size > size || file.node_size < node_fields ||
        file.child_size < child_fields || file.value_size < value_fields_v1 ||
        file.node_size > size || file.child_size > size || file.value_size > size ||
        !fits(file, file.root, 1, file.node_size) || file.root < file.header_size) {
        return nullptr;
    }
    auto* handle = static_cast<HwdbFile*>(std::malloc(sizeof(HwdbFile)));
    if (handle != nullptr) {
        *handle = file;
    }
    return handle;
}

// A SIGBUS from a read of a mapped file: the file was cut shorter since it was
// mapped. While `guarded` runs a read, the handler ends that read by jumping
// back to it; a SIGBUS from anywhere else goes to the handler the program had,
// which is put back and meets the fault again when the access is retried.
// (The tool is single-threaded; so are the reader's other users.)
struct Guard {
    std::uintptr_t start;
    std::uintptr_t end;
    struct sigaction before;
    sigjmp_buf jump;
};
Guard* volatile active_guard = nullptr;

void on_sigbus(int, siginfo_t* info, void*) {
    Guard* const guard = active_guard;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (guard != nullptr && address >= guard->start && address < guard->end) {
        siglongjmp(guard->jump, 1);
    }
    if (guard != nullptr) {
        sigaction(SIGBUS, &guard->before, nullptr);
    } else {
        signal(SIGBUS, SIG_DFL);
    }
}

// Runs `read` (which reads `size` bytes mapped at `data`, and returns whether it
// found what it looked for) with the handler above in place; false where the
// handler ended it. Reads of memory the caller owns run as they are. What
// `read` leaves behind must need no destructor: a jump skips them.
template <typename Read>
bool guarded(const unsigned char* data, std::size_t size, bool mapped, const Read& read) {
    if (!mapped) {
        return read();
    }
    Guard guard;
    guard.start = reinterpret_cast<std::uintptr_t>(data);
    guard.end = guard.start + size;
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    // SA_NODEFER: the handler does not block SIGBUS, so the jump out of it
    // leaves the signal mask as it was and needs not restore it.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &guard.before) != 0) {
        return false;
    }
    volatile bool found = false;
    active_guard = &guard;
    if (sigsetjmp(guard.jump, 0) == 0) {
        found = read();
    }
    active_guard = nullptr;
    sigaction(SIGBUS, &guard.before, nullptr);
    return found;
}

// The file at `path` mapped and checked; null where it is unusable. Sets
// *missing where it does not exist.
HwdbFile* open_file(const char* path, bool* missing) {
    // O_NONBLOCK: a FIFO in the database's place must not block the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    HwdbFile* file = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(header_fields) &&
        static_cast<std::uint64_t>(st.st_size) <= SIZE_MAX) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const auto* data = static_cast<const unsigned char*>(map);
            // Even the header may have gone since fstat.
            guarded(data, size, true, [&] {
                file = checked(data, size, true);
                return file != nullptr;
            });
            if (file == nullptr) {
                munmap(map, size);
            }
        }
    }
    close(fd);
    return file;
}

// The value of `property` for `search`: its offset and length. Reads the file
// unguarded: the caller guards.
bool find_value(const HwdbFile& f, const char* search, const char* property, std::uint64_t* value_off,
                std::size_t* length) {
    Lookup lookup;
    lookup.file = &f;
    lookup.property = property;
    lookup.property_length = std::strlen(property);
    lookup.visits_left = visit_budget(f, search);
    lookup.damaged = false;
    lookup.found = false;
    lookup.key_length = 0;
    search_trie(lookup, search);
    if (lookup.damaged || !lookup.found) {
        return false;
    }
    const long long size = string_length(f, lookup.value_off, f.size);
    if (size < 0) {
        return false;
    }
    *value_off = lookup.value_off;
    *length = static_cast<std::size_t>(size);
    return true;
}

// Copies at most size-1 bytes of the value at `off` and a NUL into `out`
// (nothing where size is 0); returns the bytes copied.
std::size_t copy_value(const HwdbFile& f, std::uint64_t off, std::size_t length, char* out, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if (length > size - 1) {
        length = size - 1;
    }
    if (length > 0) {
        std::memcpy(out, f.data + off, length);
    }
    out[length] = '\0';
    return length;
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
    return data == nullptr ? nullptr : checked(static_cast<const unsigned char*>(data), size, false);
}

void hwdb_close(HwdbFile* file) {
    if (file == nullptr) {
        return;
    }
    if (file->mapped) {
        munmap(const_cast<unsigned char*>(file->data), file->size);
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
    return guarded(file->data, file->size, file->mapped, [&] {
        std::uint64_t off = 0;
        std::size_t full = 0;
        if (!find_value(*file, search, property, &off, &full)) {
            return false;
        }
        copy_value(*file, off, full, value, size);
        *length = full;
        return true;
    });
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
    std::size_t length = 0;
    guarded(file->data, file->size, file->mapped, [&] {
        std::uint64_t off = 0;
        std::size_t full = 0;
        if (!find_value(*file, search, "ID_MODEL_FROM_DATABASE", &off, &full) || full == 0) {
            search[9] = '*';
            search[10] = '\0';
            if (!find_value(*file, search, "ID_VENDOR_FROM_DATABASE", &off, &full)) {
                return false;
            }
        }
        length = copy_value(*file, off, full, name, size);
        return true;
    });
    // A lookup that the handler ended may have copied part of the name.
    name[length] = '\0';
    return length;
}

void hwdb_set_path(const char* path) {
    configured_path = path;
}
