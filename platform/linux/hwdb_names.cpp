// Names of USB devices, and any property, from udev's compiled hardware
// database: the lookups of hwdb_names.h, each in the memory allocated with the
// handle, one lookup at a time.
//
// The file: a header, then the trie's nodes, each followed by its child entries
// (sorted by character) and its value entries, then the strings. All integers
// are little-endian; every offset counts from the start of the file. Records
// are stepped through by the sizes the header gives, which a newer writer may
// make larger than the fields read here.
//
// Nothing is mapped: a lookup preads the pages it needs into a small cache in
// memory of its own (Pages, hwdb_pages.cpp; see Scratch), so a handle is
// never written after its open and threads share it. A database in memory is
// read through the same cache. The walk is in hwdb_walk.cpp, the open and the
// check that the file is unchanged in hwdb_file.cpp. An answer stands only
// where the file is still the one that was opened: every read came back whole
// (a short read is a cut), and after the last read hwdb::unchanged holds.
#include "platform/linux/hwdb_names.h"
#include "platform/linux/hwdb_pages.h"
#include "platform/linux/hwdb_walk.h"

#include <sched.h>
#include <time.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using hwdb::Found;
using hwdb::Lookup;
using hwdb::Pages;
using hwdb::scan;

// What a lookup works in: the page cache and the walk's key and path (about
// 40 KiB). Not a frame of the lookup's: one that large is probed page by page
// where stack clash protection is on, so every run's first lookup would fault
// in all of it, and a thread or signal stack of less would overflow. Each open
// database has one, allocated with its handle and faulted in only as far as
// lookups reach (two or three pages for a name; see bench/README.md); one
// lookup at a time uses it, and a lookup that finds another thread's lookup in
// it waits for it to end (a lookup's work is bounded: hwdb_walk.h). (Not
// static or thread-local: 40 KiB more of either made every run of the tool,
// with or without a database, touch more pages as it started.) Plain data;
// each lookup starts it afresh.
struct Scratch {
    Pages pages;
    Lookup lookup;
};

// An open database: its handle (first, so that the handle's address is the
// whole's), what its lookups work in, and the path it was opened by.
struct Opened {
    HwdbFile file;
    // The thread whose lookup has the scratch (its pthread_self), 0 where
    // none has; only through the __atomic builtins, which need no runtime
    // library (pointer-sized: lock-free on every target built).
    std::uintptr_t holder;
    Scratch scratch;
    // Then the path, where there is one.
};

std::uintptr_t this_thread() {
    const pthread_t self = pthread_self();
    static_assert(sizeof self <= sizeof(std::uintptr_t));
    std::uintptr_t id = 0;
    std::memcpy(&id, &self, sizeof self);
    return id;
}

// work(scratch), its page cache made ready for `file`, once the database's
// scratch is free; `none` where this thread's own lookup holds it (a lookup
// from a signal handler that interrupted one).
template <typename Result, typename Work>
Result with_scratch(const HwdbFile* file, Result none, Work work) {
    // The handle is the first member of an Opened that hwdb_open allocated.
    Opened& opened = *reinterpret_cast<Opened*>(const_cast<HwdbFile*>(file));
    const std::uintptr_t self = this_thread();
    for (unsigned tries = 0;; ++tries) {
        std::uintptr_t holder = 0;
        if (__atomic_compare_exchange_n(&opened.holder, &holder, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            break;
        }
        if (holder == self) {
            return none;
        }
        // A few yields, then short sleeps, so that a holder of lower
        // priority gets to run.
        if (tries < 16) {
            sched_yield();
        } else {
            const timespec pause = {0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
    hwdb::reset(opened.scratch.pages, *file);
    const Result result = work(opened.scratch);
    __atomic_store_n(&opened.holder, std::uintptr_t{0}, __ATOMIC_RELEASE);
    return result;
}

}  // namespace

HwdbFile* hwdb::keep(const HwdbFile& file, const char* path) {
    const std::size_t path_size = path == nullptr ? 0 : std::strlen(path) + 1;
    auto* opened = static_cast<Opened*>(std::malloc(sizeof(Opened) + path_size));
    if (opened == nullptr) {
        return nullptr;
    }
    opened->file = file;
    opened->file.path = nullptr;
    if (path != nullptr) {
        char* const copy = reinterpret_cast<char*>(opened + 1);
        std::memcpy(copy, path, path_size);
        opened->file.path = copy;
    }
    opened->holder = 0;
    return &opened->file;
}

namespace {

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
    if (pages.damaged || !hwdb::unchanged(*pages.file)) {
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
    return with_scratch(file, false, [&](Scratch& scratch) {
        std::uint64_t off = 0;
        std::size_t full = 0;
        if (find_value(scratch.pages, scratch.lookup, search, property, &off, &full) != Found::yes ||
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
    return with_scratch(file, std::size_t{0}, [&](Scratch& scratch) {
        // One cache for both lookups: the vendor's walk retraces the model's.
        std::uint64_t off = 0;
        std::size_t full = 0;
        Found found = find_value(scratch.pages, scratch.lookup, search, "ID_MODEL_FROM_DATABASE", &off, &full);
        // The vendor's name only where the file holds no model name: never
        // where the model's lookup met damage.
        if (found == Found::no || (found == Found::yes && full == 0)) {
            search[9] = '*';
            search[10] = '\0';
            found = find_value(scratch.pages, scratch.lookup, search, "ID_VENDOR_FROM_DATABASE", &off, &full);
        }
        const long long copied = found == Found::yes ? deliver(scratch.pages, off, full, name, size) : 0;
        return copied < 0 ? std::size_t{0} : static_cast<std::size_t>(copied);
    });
}
