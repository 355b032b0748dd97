// The walk of a lookup through udev's hardware database (hwdb_walk.cpp): the
// trie walked along a search string as udev walks it, within a fixed bound of
// work whatever the file.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/linux/hwdb_pages.h"

namespace hwdb {

// The longest pattern key a lookup assembles, with its NUL: udev's own limit
// (LINE_MAX). The pattern subtrees' depth is bounded by it too, as every step
// down adds a character.
constexpr std::size_t key_max = 2048;

// The work a lookup may do, whatever the file's size and shape: nodes visited
// and value entries read (steps), bytes of keys given to fnmatch (a call costs
// about as much as its pattern is long, at most a few nanoseconds a byte),
// pages read (read_max, hwdb_pages.h), and the length of the value found
// (longer ones count as damage: no database has values anywhere near that
// long). A lookup that would go past a bound is one in a damaged file: it
// gives nothing. No lookup of a real database comes near them: a name from
// Debian 12's takes at most 18 steps, 14 bytes and 25 reads, and the costliest
// of its own keys looked up as search strings (evdev keys) 197 steps, 7,567
// bytes and 164 reads (hwdb.Bound.RealLookupsStayFarBelow holds every USB
// lookup there to a tenth of them). A lookup at the bounds costs a millisecond
// or two (bench/README.md).
constexpr std::uint32_t step_max = 4096 / HWDB_BOUND_DIVISOR;
constexpr std::uint32_t match_max = 131072 / HWDB_BOUND_DIVISOR;
constexpr std::size_t value_max = 65536;  // with its NUL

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

// What a lookup works in besides its page cache: plain data, set afresh by
// find_value.
struct Lookup {
    Pages* pages;
    const char* property;
    std::size_t property_length;
    std::uint32_t steps_left;
    std::uint32_t match_left;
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

enum class Found { yes, no, damaged };

// The value of `property` for `search` in the file of `pages` (made ready for
// it): its offset and its length, not counting its NUL.
Found find_value(Pages& pages, Lookup& lookup, const char* search, const char* property, std::uint64_t* value_off,
                 std::size_t* length);

}  // namespace hwdb
