// The bytes of udev's hardware database as its reader's lookups see them
// (hwdb_names.cpp): the file, never mapped, read with pread into a small cache
// of pages for each lookup, or a database held in memory read through
// the same cache; and whether the file is still the one that was opened.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// An open database: where its bytes come from, fixed at the open, and what
// its checked header says. Never written after the open.
// (The header is the file's first header_fields bytes, kept to compare.)
struct HwdbFile {
    int fd;                       // -1: held in memory
    const unsigned char* memory;  // where fd is -1
    std::size_t size;             // at the open
    struct stat at_open;          // where fd is not -1
    const char* path;             // what it was opened by, kept with the handle; null in memory
    unsigned char header[80];
    std::uint64_t header_size;
    std::uint64_t node_size;
    std::uint64_t child_size;
    std::uint64_t value_size;
    std::uint64_t root;
};

namespace hwdb {

// The fields read here: the header's, a node's (prefix_off, children_count,
// values_count), a child entry's (c, child_off), a value entry's (key_off,
// value_off; from the second version on also filename_off, line_number and
// file_priority).
constexpr std::uint64_t header_fields = sizeof HwdbFile::header;
constexpr std::uint64_t node_fields = 24;
constexpr std::uint64_t child_fields = 16;
constexpr std::uint64_t value_fields_v1 = 16;
constexpr std::uint64_t value_fields_v2 = 32;

// Little-endian integers.
inline std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Whether `count` records of `record` bytes from `off` lie inside the file.
// (No division: this runs for every node a lookup reaches.)
inline bool fits(const HwdbFile& f, std::uint64_t off, std::uint64_t count, std::uint64_t record) {
    std::uint64_t bytes;
    return off <= f.size && !__builtin_mul_overflow(count, record, &bytes) && bytes <= f.size - off;
}

// A copy of an opened file whose header has been checked (hwdb_file.cpp), on
// the heap with the memory its lookups work in and a copy of `path` (null for
// none) (hwdb_names.cpp); null where memory runs out. hwdb_close frees it.
HwdbFile* keep(const HwdbFile& file, const char* path);

// pread's `length` bytes at `off`; false on an error or a short read (a read
// from a regular file stops short only at its end).
bool read_whole(int fd, void* out, std::size_t length, std::uint64_t off);

// A lookup's cache of the file's pages, filled by pread (or from memory), the
// least recently used one replaced. Each slot holds a page and the record_max
// bytes past it, so that a record read at any offset in the page lies whole
// in it. A read that falls short of the size at the open makes the file
// damaged: every later read fails; so does one past read_max. Plain data, kept in memory allocated with
// the handle and touched only as far as lookups use it (see Scratch in
// hwdb_names.cpp); reset() readies it for a lookup. Four slots of 1 KiB: a
// page of memory that a lookup touches for the first time costs here about
// as much as seven reads, so the cache holds what a name's walk needs at once
// and no more (see bench/README.md).
constexpr std::size_t page_size = 1024;
constexpr std::size_t record_max = 32;  // a value entry of the second version
// Every record is read in place from the page cache.
static_assert(record_max >= node_fields && record_max >= child_fields && record_max >= value_fields_v2);
constexpr unsigned cached_pages = 4;
// The reads of pages a lookup may make: one that would make more is one in a
// damaged file (see hwdb_walk.h, with the walk's other bounds; the tests build
// the reader a second time with every bound divided by HWDB_BOUND_DIVISOR,
// which the tool never sets).
#ifndef HWDB_BOUND_DIVISOR
#define HWDB_BOUND_DIVISOR 1
#endif
constexpr std::uint32_t read_max = 1024 / HWDB_BOUND_DIVISOR;
struct Pages {
    const HwdbFile* file;
    bool damaged;
    std::uint32_t reads_left;
    std::uint64_t tick;
    std::uint64_t page[cached_pages];  // the page number in each slot
    std::uint64_t used[cached_pages];  // when last read; 0: empty
    unsigned char bytes[cached_pages][page_size + record_max];
};
void reset(Pages& pages, const HwdbFile& f);

// The bytes from `off` (inside the file) to the end of its slot or of the
// file, whichever comes first, with their number in *available; null where
// the file is damaged. Valid until the next call. A record of at most
// record_max bytes that the caller has checked lies inside the file is whole.
const unsigned char* at(Pages& pages, std::uint64_t off, std::size_t* available = nullptr);

// The length of the NUL-terminated string at `off`, which must end within
// `max` bytes and inside the file; -1 otherwise, or where the file is damaged
// (pages.damaged tells). Copies what it reads, up to its NUL and at most
// `max` bytes, to `out` unless that is null.
long long scan(Pages& pages, std::uint64_t off, std::size_t max, char* out);

// Whether the string at `off` is `text`'s `length` bytes and its NUL; false
// where it is not, or where the file is damaged (pages.damaged tells).
bool equals(Pages& pages, std::uint64_t off, const char* text, std::size_t length);

// Whether the file is still the one that was opened, after a lookup's last
// read (hwdb_file.cpp says how it tells).
bool unchanged(const HwdbFile& f);

}  // namespace hwdb
