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
