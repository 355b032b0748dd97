/*
 * Rebuilds and fabricates database images as byte vectors whose links are offsets from the start.
 * relayout keeps the old body behind a new header and appends fresh node records, so strings only
 * shift while nodes are written anew. shared_children and graft_shared_children both take their
 * chain from add_chain, one for a new image, the other for an existing one. Each step appends, so
 * the size in the header is set last.
 */
#include "tests/hwdb_layout.h"

#include <algorithm>
#include <fstream>
#include <iterator>

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Starts at the highest byte: for the bytes 34 12 and size 2 the value goes 0x12, then 0x1234.
// at() throws past the end.
std::uint64_t get_le(const Bytes& bytes, std::uint64_t off, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | bytes.at(off + static_cast<std::uint64_t>(i));
    }
    return value;
}

// Overwrites in place and never grows `bytes`; higher bits are dropped, so 0x1234 with size 1
// stores 0x34.
void put_le(Bytes& bytes, std::uint64_t off, int size, std::uint64_t value) {
    for (int i = 0; i < size; ++i) {
        bytes.at(off + static_cast<std::uint64_t>(i)) = static_cast<unsigned char>(value >> (8 * i));
    }
}

namespace {

// State shared by the whole recursion of copy_node. `out` grows as it runs, so positions in it are
// held as offsets, not pointers.
struct Layout {
    const Bytes& in;
    Bytes& out;
    std::uint64_t delta;  // how far the old bytes moved
    std::uint64_t node_size, child_size, value_size;
    std::uint64_t old_node_size, old_child_size, old_value_size;
    unsigned changes;
};

// Offset 0 means none and must stay 0. Otherwise a 4096-byte header gives a delta of 4016, and a
// string at 100 moves to 4116.
std::uint64_t moved(const Layout& l, std::uint64_t off) {
    return off == 0 ? 0 : off + l.delta;
}

// Writes the node at old offset `node` after its children; its new offset.
std::uint64_t copy_node(Layout& l, std::uint64_t node) {
    const unsigned children = l.in.at(node + 8);
    const std::uint64_t values = get_le(l.in, node + 16, 8);
    const std::uint64_t children_at = node + l.old_node_size;
    const std::uint64_t values_at = children_at + children * l.old_child_size;
    std::vector<std::uint64_t> child_offs;
    for (unsigned i = 0; i < children; ++i) {
        // Recursing first settles each child's new offset before this record needs it. The input
        // must be a tree: a shared child would be copied once per parent, and a cycle would never
        // end.
        child_offs.push_back(copy_node(l, get_le(l.in, children_at + i * l.old_child_size + 8, 8)));
    }
    const std::uint64_t at = l.out.size();
    // The added bytes are zero, so padding and fields left unwritten below read as 0.
    l.out.resize(at + l.node_size + children * l.child_size + values * l.value_size);
    const std::uint64_t prefix = get_le(l.in, node, 8);
    const bool empty = prefix != 0 && l.in.at(prefix) == 0;
    put_le(l.out, at, 8, empty && (l.changes & no_empty_prefixes) != 0 ? 0 : moved(l, prefix));
    l.out[at + 8] = static_cast<unsigned char>(children);
    put_le(l.out, at + 16, 8, values);
    std::uint64_t p = at + l.node_size;
    for (unsigned i = 0; i < children; ++i, p += l.child_size) {
        l.out[p] = l.in.at(children_at + i * l.old_child_size);
        put_le(l.out, p + 8, 8, child_offs[i]);
    }
    for (std::uint64_t i = 0; i < values; ++i, p += l.value_size) {
        const std::uint64_t entry = values_at + i * l.old_value_size;
        put_le(l.out, p, 8, moved(l, get_le(l.in, entry, 8)));
        put_le(l.out, p + 8, 8, moved(l, get_le(l.in, entry + 8, 8)));
        // 16-byte entries lack these fields: writing them would run into the next record, and
        // reading them would pick up a neighbour's bytes.
        if (l.value_size >= 32 && l.old_value_size >= 32) {
            put_le(l.out, p + 16, 8, moved(l, get_le(l.in, entry + 16, 8)));
            put_le(l.out, p + 24, 4, get_le(l.in, entry + 24, 4));
            put_le(l.out, p + 28, 2, (l.changes & no_priorities) != 0 ? 0 : get_le(l.in, entry + 28, 2));
        }
    }
    return at;
}

}  // namespace

Bytes relayout(const Bytes& in, std::uint64_t header_size, std::uint64_t node_size,
               std::uint64_t child_size, std::uint64_t value_size, unsigned changes) {
    Bytes out(header_size, 0);
    // The old nodes come along too, but the new ones point only at the strings among these bytes.
    out.insert(out.end(), in.begin() + 80, in.end());
    Layout l{in,        out,
             header_size - 80,  node_size, child_size, value_size,
             get_le(in, 32, 8), get_le(in, 40, 8), get_le(in, 48, 8), changes};
    const std::uint64_t nodes_at = out.size();
    const std::uint64_t root = copy_node(l, get_le(in, 56, 8));
    std::copy(in.begin(), in.begin() + 16, out.begin());  // signature, tool version
    put_le(out, 16, 8, out.size());
    put_le(out, 24, 8, header_size);
    put_le(out, 32, 8, node_size);
    put_le(out, 40, 8, child_size);
    put_le(out, 48, 8, value_size);
    put_le(out, 56, 8, root);
    put_le(out, 64, 8, out.size() - nodes_at);
    put_le(out, 72, 8, get_le(in, 72, 8));
    return out;
}

namespace {

constexpr std::uint64_t node_bytes = 24;
constexpr std::uint64_t child_bytes = 16;
constexpr std::uint64_t value_bytes = 32;

std::uint64_t add_string(Bytes& db, const std::string& text) {
    const std::uint64_t at = db.size();
    db.insert(db.end(), text.begin(), text.end());
    db.push_back(0);
    return at;
}

// The chain of shared_children at the end of `db`, with its strings; returns
// the offset of its first node.
std::uint64_t add_chain(Bytes& db, const SharedChildren& shape) {
    const std::uint64_t property = add_string(db, " ID_MODEL_FROM_DATABASE");
    const std::uint64_t value = add_string(db, "Shared Children");
    // Every level gets the same stride, so the next node is at `at + record`; 255 children and a
    // value make 24 + 4080 + 32 = 4136 bytes.
    const std::uint64_t record = node_bytes + shape.children * child_bytes + (shape.values ? value_bytes : 0);
    const std::uint64_t first = db.size();
    db.resize(first + shape.levels * record);
    for (unsigned level = 0; level < shape.levels; ++level) {
        const std::uint64_t at = first + level * record;
        const bool last = level + 1 == shape.levels;
        // The last node has no children, so its value entry directly follows its 24 bytes and the
        // rest of its record stays zero.
        const unsigned children = last ? 0 : shape.children;
        db[at + 8] = static_cast<unsigned char>(children);
        put_le(db, at + 16, 8, shape.values ? 1 : 0);
        for (unsigned i = 0; i < children; ++i) {
            db[at + node_bytes + i * child_bytes] = static_cast<unsigned char>(shape.c);
            put_le(db, at + node_bytes + i * child_bytes + 8, 8, at + record);
        }
        if (shape.values) {
            const std::uint64_t entry = at + node_bytes + children * child_bytes;
            put_le(db, entry, 8, property);
            put_le(db, entry + 8, 8, value);
            // The file name field borrows the property's string to hold a valid offset; line and
            // priority stay 0.
            put_le(db, entry + 16, 8, property);
        }
    }
    return first;
}

}  // namespace

Bytes shared_children(const SharedChildren& shape, std::uint64_t size, const char* prefix) {
    Bytes db(80, 0);
    const std::uint64_t prefix_off = add_string(db, prefix);
    const std::uint64_t first = add_chain(db, shape);
    const std::uint64_t root = db.size();
    db.resize(root + node_bytes + child_bytes);
    put_le(db, root, 8, prefix_off);
    db[root + 8] = 1;
    db[root + node_bytes] = static_cast<unsigned char>(shape.c);
    put_le(db, root + node_bytes + 8, 8, first);
    if (db.size() < size) {
        db.resize(size, 'x');
        db.back() = 0;
    }
    const char signature[] = "KSLPHHRH";
    std::copy(signature, signature + 8, db.begin());
    put_le(db, 8, 8, 252);
    put_le(db, 16, 8, db.size());
    put_le(db, 24, 8, 80);
    put_le(db, 32, 8, node_bytes);
    put_le(db, 40, 8, child_bytes);
    put_le(db, 48, 8, value_bytes);
    put_le(db, 56, 8, root);
    // The root directly follows the chain, so the nodes run from `first` to its end, filler
    // excluded: 2 levels of 3 children with values give 2 * 104 + 40 = 248.
    put_le(db, 64, 8, root + node_bytes + child_bytes - first);
    put_le(db, 72, 8, first - 80);
    return db;
}

void graft_shared_children(Bytes& db, std::uint64_t entry, const SharedChildren& shape) {
    // `entry` is an offset, so it stays valid when add_chain makes the vector reallocate. The
    // subtree it led to keeps its bytes.
    put_le(db, entry + 8, 8, add_chain(db, shape));
    put_le(db, 16, 8, db.size());
}
