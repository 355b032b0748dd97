// The reader's page cache; see hwdb_pages.h and the top of hwdb_names.cpp.
#include "platform/linux/hwdb_pages.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hwdb {

bool read_whole(int fd, void* out, std::size_t length, std::uint64_t off) {
    ssize_t got;
    do {
        got = pread(fd, out, length, static_cast<off_t>(off));
    } while (got < 0 && errno == EINTR);
    // A partial count is not retried: it fails just as an error does, and at() then marks the
    // lookup damaged.
    return got >= 0 && static_cast<std::size_t>(got) == length;
}

void reset(Pages& pages, const HwdbFile& f) {
    pages.file = &f;
    pages.damaged = false;
    pages.reads_left = read_max;
    pages.tick = 0;
    // Clearing the stamps empties the cache; old page numbers and bytes may stay, since a slot
    // stamped 0 never counts as a hit. The tick is raised before it is stored, so the first stamp
    // is 1.
    std::memset(pages.used, 0, sizeof pages.used);
}

const unsigned char* at(Pages& pages, std::uint64_t off, std::size_t* available) {
    const HwdbFile& f = *pages.file;
    const std::uint64_t number = off / page_size;
    const std::uint64_t start = number * page_size;
    // Needs off < f.size, or the subtraction could wrap. With a size of 2500, offset 2100 lies in
    // page 2, which starts at 2048, so 452 bytes are read instead of 1056.
    const std::size_t length = f.size - start < page_size + record_max ? f.size - start : page_size + record_max;
    unsigned slot = 0;
    unsigned oldest = 0;
    // One pass looks for a hit and notes the lowest stamp; empty slots, at 0, are filled before a
    // page is evicted.
    for (; slot < cached_pages && (pages.used[slot] == 0 || pages.page[slot] != number); ++slot) {
        oldest = pages.used[slot] < pages.used[oldest] ? slot : oldest;
    }
    if (slot == cached_pages) {
        if (pages.damaged || pages.reads_left == 0) {
            pages.damaged = true;
            return nullptr;
        }
        --pages.reads_left;
        slot = oldest;
        // Emptied before the read, so that a failed one cannot leave overwritten bytes under the
        // old page number.
        pages.used[slot] = 0;
        if (f.fd < 0) {
            std::memcpy(pages.bytes[slot], f.memory + start, length);
        } else if (!read_whole(f.fd, pages.bytes[slot], length, start)) {
            pages.damaged = true;
            return nullptr;
        }
        pages.page[slot] = number;
    }
    pages.used[slot] = ++pages.tick;
    if (available != nullptr) {
        *available = length - static_cast<std::size_t>(off - start);
    }
    return pages.bytes[slot] + (off - start);
}

long long scan(Pages& pages, std::uint64_t off, std::size_t max, char* out) {
    std::size_t length = 0;
    while (off < pages.file->size && length < max) {
        std::size_t available = 0;
        const unsigned char* from = at(pages, off, &available);
        if (from == nullptr) {
            return -1;
        }
        available = available < max - length ? available : max - length;
        const auto* nul = static_cast<const unsigned char*>(std::memchr(from, '\0', available));
        const std::size_t n = nul == nullptr ? available : static_cast<std::size_t>(nul - from) + 1;
        if (out != nullptr) {
            std::memcpy(out + length, from, n);
        }
        length += n;
        off += n;
        if (nul != nullptr) {
            return static_cast<long long>(length - 1);
        }
    }
    // No NUL within max or before the file's end. The bytes are copied all the same, which
    // deliver() relies on when it cuts a name: "Intel" with max 3 leaves "Int" in out.
    return -1;
}

bool equals(Pages& pages, std::uint64_t off, const char* text, std::size_t length) {
    std::size_t done = 0;
    while (off < pages.file->size) {
        std::size_t available = 0;
        const unsigned char* from = at(pages, off, &available);
        if (from == nullptr) {
            return false;
        }
        const std::size_t left = length - done;
        // Strictly greater, so that from[left] is readable. When exactly the rest is available,
        // the next round compares nothing and checks only the NUL.
        if (available > left) {  // the rest, and the byte after it
            return std::memcmp(from, text + done, left) == 0 && from[left] == '\0';
        }
        if (std::memcmp(from, text + done, available) != 0) {
            return false;
        }
        done += available;
        off += available;
    }
    return false;
}

}  // namespace hwdb
