// The walk of a lookup through udev's hardware database, as udev walks it
// (sd-hwdb's search): along the search string through the literal children,
// and at every node through the subtrees for '*', '?' and '[', whose keys are
// patterns matched whole with fnmatch. The walk is iterative with its own
// bounded stack (Lookup's path), and its work is bounded by constants
// (hwdb_walk.h), whatever the file: a valid trie is a tree, but one whose
// nodes share children (or loop) would otherwise make a walk go on for as
// many paths as the sharing makes. A subtree of patterns is left unread from
// the node on where no key that begins with the text gathered so far could
// match the rest of the search string (see may_match): in Debian's database,
// nearly all of the '*' subtree under "usb:v" (keys that begin
// "usb:v*p*d*dc"), which every name's walk would otherwise read. Every read is
// checked against the size the file had when it was opened, through the page
// cache (hwdb_pages.cpp). Nothing is allocated here.
//
// Keys are matched with the C library's fnmatch and no flags, as udev matches
// them. glibc's does not backtrack through every '*' (a key of a thousand
// stars against a short search string costs microseconds), keys are bounded
// by key_max, and the bytes of keys matched in a lookup by match_max.
#include "platform/linux/hwdb_walk.h"

#include <fnmatch.h>

#include <cstdint>
#include <cstring>

namespace hwdb {
namespace {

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

// A step of the walk, a node visited or a value entry read, where the bound
// allows; a lookup that would go past it is one in a damaged file.
bool step(Lookup& lookup) {
    if (lookup.steps_left == 0) {
        lookup.damaged = true;
        return false;
    }
    --lookup.steps_left;
    return true;
}

// fnmatch(key, text), the key's `length` bytes charged to the bound; false
// (and the lookup damaged) where the bound is spent.
bool matches(Lookup& lookup, const char* key, std::size_t length, const char* text) {
    if (length > lookup.match_left) {
        lookup.match_left = 0;
        lookup.damaged = true;
        return false;
    }
    lookup.match_left -= static_cast<std::uint32_t>(length);
    return fnmatch(key, text, 0) == 0;
}

bool visit(Lookup& lookup, std::uint64_t off, Node& node) {
    if (!step(lookup) || !load_node(*lookup.pages, off, node)) {
        lookup.damaged = true;
        return false;
    }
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
        const unsigned char* entry = step(lookup) ? at(pages, node.values_off + i * f.value_size) : nullptr;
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
// So a subtree of patterns none of which can match is left unread. (False
// too where the bound of work is spent: lookup.damaged tells.)
bool may_match(Lookup& lookup, const char* rest) {
    char* const key = lookup.key;
    const std::size_t n = lookup.key_length;
    if (n + 2 > key_max || std::memchr(key, '[', n) != nullptr || std::memchr(key, '\\', n) != nullptr ||
        std::memchr(key, '\0', n) != nullptr) {
        return true;
    }
    key[n] = '*';
    key[n + 1] = '\0';
    return matches(lookup, key, n + 1, rest);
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
                if (lookup.damaged) {
                    break;
                }
                continue;
            }
            if (!visit(lookup, child_off, node) || !append_prefix(lookup, node.prefix_off, 0)) {
                lookup.damaged = true;
                break;
            }
            if (!may_match(lookup, rest)) {
                lookup.key_length = before;
                if (lookup.damaged) {
                    break;
                }
                continue;
            }
            push(child_off, before);
            continue;
        }
        if (path[top].has_values) {
            lookup.key[lookup.key_length] = '\0';
            if (matches(lookup, lookup.key, lookup.key_length, rest)) {
                // Its offsets were checked when it was visited; a read may fail.
                if (!load_node(*lookup.pages, path[top].off, node)) {
                    lookup.damaged = true;
                    break;
                }
                add_values(lookup, node);
            }
            if (lookup.damaged) {
                break;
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

}  // namespace

// The value of `property` for `search`: its offset and length.
Found find_value(Pages& pages, Lookup& lookup, const char* search, const char* property, std::uint64_t* value_off,
                 std::size_t* length) {
    lookup.pages = &pages;
    lookup.property = property;
    lookup.property_length = std::strlen(property);
    lookup.steps_left = step_max;
    lookup.match_left = match_max;
    lookup.damaged = false;
    lookup.found = false;
    lookup.key_length = 0;
    if (lookup.property_length + 2 > key_max) {  // no key is that long
        return Found::no;
    }
    search_trie(lookup, search);
    const long long size = lookup.damaged || !lookup.found ? -1 : scan(pages, lookup.value_off, value_max, nullptr);
    if (lookup.damaged || pages.damaged || (lookup.found && size < 0)) {
        return Found::damaged;
    }
    *value_off = lookup.found ? lookup.value_off : 0;
    *length = lookup.found ? static_cast<std::size_t>(size) : 0;
    return lookup.found ? Found::yes : Found::no;
}

}  // namespace hwdb
