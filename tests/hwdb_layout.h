// Reading and rewriting databases that systemd-hwdb wrote, for the tests. The
// input is trusted: these helpers check nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

Bytes read_bytes(const std::string& path);
bool write_bytes(const std::string& path, const Bytes& bytes);

std::uint64_t get_le(const Bytes& bytes, std::uint64_t off, int size);
void put_le(Bytes& bytes, std::uint64_t off, int size, std::uint64_t value);

// The same trie with other record sizes: a header of `header_size` bytes, the
// old file's nodes and strings moved behind it, and the nodes written anew at
// the end with `node_size`, `child_size` and `value_size` bytes each (value
// entries of 16 bytes are the first version's, without file name, line and
// priority). header_size is at least 80, and the others at least their fields.
// `changes` may ask for more, as an older or another writer would have it:
//   no_priorities      every value entry's file_priority 0 (a writer that
//                      recorded none);
//   no_empty_prefixes  an empty prefix written as offset 0 (none), not as the
//                      offset of an empty string.
constexpr unsigned no_priorities = 1;
constexpr unsigned no_empty_prefixes = 2;
Bytes relayout(const Bytes& in, std::uint64_t header_size, std::uint64_t node_size,
               std::uint64_t child_size, std::uint64_t value_size, unsigned changes = 0);

// A hostile database (the input is the test's own): under a root whose
// prefix is `prefix`, a child `c` ('*', '?' or '[') leads to a chain of
// `levels` nodes, each with `children` child entries that all have the
// character `c` and all lead to the next node: children^(levels-1) paths
// through `levels` nodes, every key along them all `c`. Each node has a value
// for ID_MODEL_FROM_DATABASE where `values`. Strings that nothing points to
// fill it to `size` bytes, where that is more than the chain needs. A valid
// trie is a tree; this is what a writer of the file, or damage, can make of
// it.
struct SharedChildren {
    char c;
    unsigned levels;
    unsigned children;
    bool values;
};
Bytes shared_children(const SharedChildren& shape, std::uint64_t size = 0, const char* prefix = "usb:v");

// The chain of shared_children written at the end of `db` (records of
// systemd-hwdb's sizes), the child entry at `entry` pointed at it: the chain
// grafted below an existing node. Sets the file's size.
void graft_shared_children(Bytes& db, std::uint64_t entry, const SharedChildren& shape);
