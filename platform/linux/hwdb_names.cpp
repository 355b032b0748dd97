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
// (a loop, or children shared between nodes) is damaged. A subtree of
// patterns is left unread from the node on where no key that begins with the
// text gathered so far could match the rest of the search string (see
// may_match): in Debian's database, nearly all of the '*' subtree under
// "usb:v" (keys that begin "usb:v*p*d*dc"), which every name's walk read
// before. Every read is checked against the size the file had when it was
// opened. Nothing is allocated during a lookup.
//
// Nothing is mapped: a lookup preads the pages it needs into a small cache in
// memory of its own (Pages, hwdb_pages.cpp; see Scratch), so a handle is
// never written after its open and threads share it without a lock. A
// database in memory is read through the same cache. An answer stands only
// where the file is still the one that was opened: every read came back whole
// (a short read is a cut), and after the last read fstat gives the size,
// device, inode, mtime and ctime of the open and the header reads back the
// same (times can miss a rewrite within a clock tick; one with zeros, or with
// another database, changes the header).
//
// Keys are matched with the C library's fnmatch and no flags, as udev matches
// them. glibc's does not backtrack through every '*' (a key of a thousand
// stars against a short search string costs microseconds), and keys are
// bounded by key_max.
#include "platform/linux/hwdb_names.h"
#include "platform/linux/hwdb_pages.h"

#include <fnmatch.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using hwdb::at;
using hwdb::fits;
using hwdb::le;
using hwdb::Pages;
using hwdb::scan;
using hwdb::unchanged;
using hwdb::value_fields_v1;
using hwdb::value_fields_v2;

// The longest pattern key a lookup assembles, with its NUL: udev's own limit
// (LINE_MAX). The pattern subtrees' depth is bounded by it too, as every step
// down adds a character.
constexpr std::size_t key_max = 2048;
// The children whose subtrees hold patterns, in udev's order.
constexpr char pattern_children[] = {'*', '?', '['};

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
    const unsigned char* p = off < f.header_size || !fits(f, off, 1, f.node_size) ? nullptr : at(pages, off);
    if (p == nullptr) {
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

// The child for character `c`, by binary search over the sorted entries; 0
// where there is none (no node can lie at offset 0, inside the header), or
// where the file is damaged (pages.damaged tells).
std::uint64_t child_for(Pages& pages, const Node& node, unsigned char c) {
    unsigned low = 0;
    unsigned high = node.children;
    while (low < high) {
        const unsigned mid = low + (high - low) / 2;
        const unsigned char* entry = at(pages, node.children_off + mid * pages.file->child_size);
        if (entry == nullptr) {
            return 0;
        }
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

// A level of the path from the top of a subtree of patterns down to the node
// in hand (match_subtree): the node's offset, the key's length before its
// part, its number of children (its entries were checked when it was visited)
// and the next to visit.
struct Level {
    std::uint64_t off;
    std::uint16_t key_length;
    unsigned char children;
    unsigned char next_child;
    bool has_values;
};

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
    // Every level below the first adds at least its character to the key, so
    // the key's bound is the depth's. The key and the path come last, so that a
    // short key and a shallow walk touch little of them.
    Level path[key_max];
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
        const unsigned char* entry = at(pages, node.values_off + i * f.value_size);
        if (entry == nullptr) {
            lookup.damaged = true;
            return;
        }
        // Its fields, copied out before the key is read: " PROPERTY" and its
        // NUL.
        unsigned char fields[value_fields_v2];
        std::memcpy(fields, entry, v2 ? value_fields_v2 : value_fields_v1);
        const std::uint64_t key_off = le(fields, 8);
        const unsigned char* space = key_off < f.size ? at(pages, key_off) : nullptr;
        if (space == nullptr || *space != ' ' ||
            !hwdb::equals(pages, key_off + 1, lookup.property, lookup.property_length)) {
            if (pages.damaged) {
                lookup.damaged = true;
                return;
            }
            continue;
        }
        entry = fields;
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
    // The characters before `skip` were read up to it: none is a NUL.
    const long long added = scan(*lookup.pages, off + skip, key_max - lookup.key_length, lookup.key + lookup.key_length);
    lookup.key_length += added < 0 ? 0 : static_cast<std::size_t>(added);
    return added >= 0;
}

// Whether a key that starts with the text in lookup.key could match `rest`:
// the text and a '*' match it. (Where the text is a whole number of fnmatch's
// tokens, every key that starts with it matches a string only where that
// does; where it may end inside one, a '[' or a '\\' in it, the answer is yes.)
// So a subtree of patterns none of which can match is left unread.
bool may_match(Lookup& lookup, const char* rest) {
    char* const key = lookup.key;
    const std::size_t n = lookup.key_length;
    if (n + 2 > key_max || std::memchr(key, '[', n) != nullptr || std::memchr(key, '\\', n) != nullptr ||
        std::memchr(key, '\0', n) != nullptr) {
        return true;
    }
    key[n] = '*';
    key[n + 1] = '\0';
    return fnmatch(key, rest, 0) == 0;
}

// Matches every key of the subtree at `off` that has values against the rest
// of the search string, each key being the text already in lookup.key, the
// node's prefix from its character `skip` on, and what lies below. Children
// come before the node's own values, as in udev, which decides the order of
// entries that tie in priority and line.
void match_subtree(Lookup& lookup, std::uint64_t off, std::size_t skip, const char* rest) {
    const HwdbFile& f = *lookup.pages->file;
    Level* const path = lookup.path;
    Node node;
    const std::size_t start_length = lookup.key_length;
    if (!visit(lookup, off, node) || !append_prefix(lookup, node.prefix_off, skip)) {
        lookup.damaged = true;
        return;
    }
    if (!may_match(lookup, rest)) {
        lookup.key_length = start_length;
        return;
    }
    std::size_t depth = 0;
    auto push = [&](std::uint64_t node_off, std::size_t key_length) {
        path[depth] = {node_off, static_cast<std::uint16_t>(key_length), static_cast<unsigned char>(node.children), 0,
                       node.values_count > 0};
        ++depth;
    };
    push(off, start_length);
    while (depth > 0) {
        const std::size_t top = depth - 1;
        if (path[top].next_child < path[top].children) {
            const unsigned char* entry =
                at(*lookup.pages, path[top].off + f.node_size + path[top].next_child * f.child_size);
            ++path[top].next_child;
            const std::size_t before = lookup.key_length;
            const unsigned char c = entry == nullptr ? 0 : entry[0];
            const std::uint64_t child_off = entry == nullptr ? 0 : le(entry + 8, 8);
            if (entry == nullptr || lookup.key_length + 1 >= key_max || depth == key_max) {
                lookup.damaged = true;
                break;
            }
            // The child's character, then its prefix, may already rule it out.
            lookup.key[lookup.key_length++] = static_cast<char>(c);
            if (!may_match(lookup, rest)) {
                lookup.key_length = before;
                continue;
            }
            if (!visit(lookup, child_off, node) || !append_prefix(lookup, node.prefix_off, 0)) {
                lookup.damaged = true;
                break;
            }
            if (!may_match(lookup, rest)) {
                lookup.key_length = before;
                continue;
            }
            push(child_off, before);
            continue;
        }
        if (path[top].has_values) {
            lookup.key[lookup.key_length] = '\0';
            if (fnmatch(lookup.key, rest, 0) == 0) {
                // Its offsets were checked when it was visited; a read may fail.
                if (!load_node(*lookup.pages, path[top].off, node)) {
                    lookup.damaged = true;
                    break;
                }
                add_values(lookup, node);
            }
        }
        lookup.key_length = path[top].key_length;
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

// What a lookup works in: the page cache and the walk's key and path (about
// 40 KiB). Not a frame of the lookup's: one that large is probed page by page
// where stack clash protection is on, so every run's first lookup would fault
// in all of it. Each open database has one, allocated with its handle and
// faulted in only as far as lookups reach (two or three pages for a name; see
// bench/README.md); one lookup at a time uses it, and a lookup that finds
// another thread's lookup in it works in one of its own on the stack
// (with_own_scratch). (Not static or thread-local: 40 KiB more of either made
// every run of the tool, with or without a database, touch more pages as it
// started.) Plain data; each lookup starts it afresh.
struct Scratch {
    Pages pages;
    Lookup lookup;
};

// An open database: its handle (first, so that the handle's address is the
// whole's), and what its lookups work in.
struct Opened {
    HwdbFile file;
    int scratch_taken;  // 1 while a lookup has the scratch; only through atomic_ref
    Scratch scratch;
};

template <typename Work>
__attribute__((noinline)) auto with_own_scratch(Work work) {
    Scratch own;
    return work(own);
}

// work(scratch), its page cache made ready for `file`, in the database's
// scratch where it is free, else in its own.
template <typename Work>
auto with_scratch(const HwdbFile* file, Work work) {
    const auto ready = [&](Scratch& scratch) {
        hwdb::reset(scratch.pages, *file);
        return work(scratch);
    };
    // The handle is the first member of an Opened that hwdb_open allocated.
    Opened& opened = *reinterpret_cast<Opened*>(const_cast<HwdbFile*>(file));
    // 4 bytes: lock-free on every target built.
    std::atomic_ref<int> taken(opened.scratch_taken);
    if (taken.exchange(1, std::memory_order_acquire) != 0) {
        return with_own_scratch(ready);
    }
    const auto result = ready(opened.scratch);
    taken.store(0, std::memory_order_release);
    return result;
}

}  // namespace

HwdbFile* hwdb::keep(const HwdbFile& file) {
    auto* opened = static_cast<Opened*>(std::malloc(sizeof(Opened)));
    if (opened == nullptr) {
        return nullptr;
    }
    opened->file = file;
    opened->scratch_taken = 0;
    return &opened->file;
}

namespace {

enum class Found { yes, no, damaged };

// The value of `property` for `search`: its offset and length.
Found find_value(Scratch& scratch, const char* search, const char* property, std::uint64_t* value_off,
                 std::size_t* length) {
    Pages& pages = scratch.pages;
    Lookup& lookup = scratch.lookup;
    lookup.pages = &pages;
    lookup.property = property;
    lookup.property_length = std::strlen(property);
    lookup.visits_left = visit_budget(*pages.file, search);
    lookup.damaged = false;
    lookup.found = false;
    lookup.key_length = 0;
    if (lookup.property_length + 2 > key_max) {  // no key is that long
        return Found::no;
    }
    search_trie(lookup, search);
    const long long size = lookup.damaged || !lookup.found ? -1 : scan(pages, lookup.value_off, SIZE_MAX, nullptr);
    if (lookup.damaged || pages.damaged || (lookup.found && size < 0)) {
        return Found::damaged;
    }
    *value_off = lookup.found ? lookup.value_off : 0;
    *length = lookup.found ? static_cast<std::size_t>(size) : 0;
    return lookup.found ? Found::yes : Found::no;
}

// Copies at most size-1 bytes of the value found and a NUL into `out` (nothing
// where size is 0) where the file is still the one that was opened; returns
// the bytes copied, or -1 where it is not (then `out` holds an empty string
// where size allows).
long long deliver(Pages& pages, std::uint64_t off, std::size_t length, char* out, std::size_t size) {
    const std::size_t n = size == 0 ? 0 : length < size - 1 ? length : size - 1;
    if (size > 0) {
        scan(pages, off, n, out);
        out[n] = '\0';
    }
    if (pages.damaged || !unchanged(*pages.file)) {
        if (size > 0) {
            std::memset(out, 0, n + 1);
        }
        return -1;
    }
    return static_cast<long long>(n);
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

void hwdb_close(HwdbFile* file) {
    if (file == nullptr) {
        return;
    }
    if (file->fd >= 0) {
        close(file->fd);
    }
    std::free(reinterpret_cast<Opened*>(file));  // the handle is its first member
}

bool hwdb_get(const HwdbFile* file, const char* search, const char* property, char* value, std::size_t size,
              std::size_t* length) {
    if (size > 0 && value != nullptr) {
        value[0] = '\0';
    }
    if (file == nullptr || search == nullptr || property == nullptr || (size > 0 && value == nullptr)) {
        return false;
    }
    return with_scratch(file, [&](Scratch& scratch) {
        std::uint64_t off = 0;
        std::size_t full = 0;
        if (find_value(scratch, search, property, &off, &full) != Found::yes ||
            deliver(scratch.pages, off, full, value, size) < 0) {
            return false;
        }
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
    return with_scratch(file, [&](Scratch& scratch) {
        // One cache for both lookups: the vendor's walk retraces the model's.
        std::uint64_t off = 0;
        std::size_t full = 0;
        Found found = find_value(scratch, search, "ID_MODEL_FROM_DATABASE", &off, &full);
        // The vendor's name only where the file holds no model name: never
        // where the model's lookup met damage.
        if (found == Found::no || (found == Found::yes && full == 0)) {
            search[9] = '*';
            search[10] = '\0';
            found = find_value(scratch, search, "ID_VENDOR_FROM_DATABASE", &off, &full);
        }
        const long long copied = found == Found::yes ? deliver(scratch.pages, off, full, name, size) : 0;
        return copied < 0 ? std::size_t{0} : static_cast<std::size_t>(copied);
    });
}
