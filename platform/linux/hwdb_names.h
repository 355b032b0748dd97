// Names of USB devices from udev's compiled hardware database (hwdb.bin), the
// names lsusb shows, for devices that report no product string.
//
// The file is never mapped: a lookup reads the pages its walk reaches with
// pread, into a cache of four 1 KiB pages. A subtree of patterns whose keys
// cannot match the search string is not read at all. Everything is checked
// against the file's size before it is read; a damaged file gives no name,
// never a crash or a hang.
//
// Work: whatever the file's size and shape, a lookup visits at most 4,096
// nodes and value entries, reads at most 1,024 pages, gives at most 128 KiB of
// keys to fnmatch and takes values of less than 64 KiB; one that would do more
// is one in a damaged file and gives nothing (a few milliseconds at most, in
// a crafted file). A name from a real database takes a few dozen of each
// (platform/linux/hwdb_walk.h has the figures).
//
// Memory and stack: a lookup works in about 40 KiB allocated with the handle
// at the open, of which a name touches two or three pages. It allocates
// nothing itself; glibc's fnmatch allocates in a multibyte locale (UTF-8),
// not in the C locale, which is the tool's (it never sets one). On its
// thread's stack a lookup needs at most 8 KiB in the C locale on every target
// built (about 6 KiB on x86-64, 7 KiB on 32-bit arm), and up to 32 KiB in a
// UTF-8 locale, where glibc's fnmatch copies the longest keys to the stack in
// wide characters.
//
// A file changed while it is open: each lookup gives the name the whole file
// gave at the open, or nothing: never a name cut short, never the vendor's
// name where the model's was lost. An answer stands only where every read
// came back whole and, after the lookup's last read, the file still has the
// device, inode, size and mtime it had at the open, its header reads back
// the same, and its ctime is the open's or has moved with a change of
// metadata that fstat shows. So a rename over it (systemd-hwdb and package
// managers put a new database in place so), a rename of it, a hard link, a
// chmod or a chown keep every name: the open file's bytes are unchanged. A
// cut, any rewrite that moves mtime, and a rewrite in place that puts mtime
// back (touch -r, rsync -t --inplace) give nothing. Not seen, so a lookup may
// then give the rewritten file's name: stores through a shared mapping of the
// file (after the first, neither mtime nor ctime moves); a rewrite that keeps
// the size and the header within one tick of the file system's clock after
// the last change before the open; and a rewrite that puts mtime back and
// also changes the link count, mode or owner, or renames the file.
// No signal handler is installed and the signal mask is never changed.
// Nothing here needs the C++ runtime library or runs before main.
//
// Threads: nothing of a handle is written after hwdb_open returns but the
// memory its lookups work in, which one lookup at a time takes (a lookup that
// finds another thread's there waits for it to end), so any number of threads
// may call hwdb_get and hwdb_usb_name on one handle at once, and get what one
// thread gets. A lookup is not async-signal-safe (fnmatch is not): one from a
// signal handler that interrupted a lookup on the same handle in the same
// thread gives nothing. hwdb_set_path and hwdb_open share one setting: call
// them from one thread at a time. hwdb_close must not race with lookups on
// the same handle.
#pragma once
#include <cstddef>

struct HwdbFile;  // an open database whose header has been checked

// Opens the database: the file given by hwdb_set_path, else the first of the
// system's paths that exists, in systemd's order: /etc/systemd/hwdb/hwdb.bin,
// /etc/udev/hwdb.bin, /usr/lib/systemd/hwdb/hwdb.bin, /lib/systemd/hwdb/hwdb.bin,
// /usr/lib/udev/hwdb.bin, /lib/udev/hwdb.bin. The search stops at the first
// that exists; where that one cannot be opened (for a reason other than
// ENOENT), or is no regular file, there is none. Null where there is none or it
// is unusable (wrong signature, file_size not the real size, header or record
// sizes too small, the root node outside the file).
HwdbFile* hwdb_open();
// Opens a database held in memory, read through the same code as a file; the
// memory must outlive the handle and not change.
HwdbFile* hwdb_open_memory(const void* data, std::size_t size);
void hwdb_close(HwdbFile* file);  // null is fine

// The value of property `property` (such as "ID_MODEL_FROM_DATABASE", without
// the leading space) for search string `search` (such as "usb:v8087p0024*"),
// matched as udev matches: the trie walked along `search`, subtrees of patterns
// matched with fnmatch, and of several matching keys that set the property the
// one of the source file of higher priority, then of the later line (in the
// first version of the format, the one found last). Copies at most size-1
// bytes of the value and a NUL into `value` (nothing where size is 0) and sets
// *length to the value's whole length, not counting its NUL. False where
// nothing matches, or where the file is damaged anywhere the walk goes or the
// walk would go past its bounds of work (then `value` holds an empty string
// where size allows).
bool hwdb_get(const HwdbFile* file, const char* search, const char* property, char* value,
              std::size_t size, std::size_t* length);

// The name of USB device vendor:product (four hexadecimal digits each, not
// NUL-terminated; lower-case digits are taken as upper-case):
// ID_MODEL_FROM_DATABASE for "usb:vVVVVpPPPP*", else ID_VENDOR_FROM_DATABASE
// for "usb:vVVVV*"; an empty model counts as none. Copies at most size-1 bytes
// of it and a NUL into `name` (an empty string where there is none), and
// returns the length copied: 0 where neither is named, the name is empty, an
// identifier is not hexadecimal, or size is 0 (then nothing is written).
// The name is the database's bytes: control characters are the caller's to
// sanitise.
std::size_t hwdb_usb_name(const HwdbFile* file, const char (&vendor)[4], const char (&product)[4],
                          char* name, std::size_t size);

// Points hwdb_open at one file instead of the system's paths; "" means no
// database at all; null restores the system's paths. The string must outlive
// later opens (a handle keeps a copy of the path it was opened by).
void hwdb_set_path(const char* path);
