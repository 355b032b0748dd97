// What the tool costs, in two parts.
//
// The whole run: the usbreport binary started, run and waited for on a tree of
// ten devices mounted as /sys/bus/usb in a private mount namespace, against a
// statically linked program that does nothing (and the same as a static-pie,
// the form the tool is linked in) and a read floor; medians of many runs, the
// programs taking turns. lsusb is not timed here: its libudev accepts device
// directories only on sysfs, so on this tree it would list nothing. The
// real-kernel test times it against the tool on a real kernel's sysfs. Where
// three devices have no product string and Debian's full hardware database is
// in place, it also counts the reads of the database that naming them makes,
// and the bytes they read; then it times the same with hostile databases
// crafted to make each lookup as long as the reader allows, at 13 MB and at
// 100 MB, against no database.
//
// The scaling: the report over the sysfs layer at 100 to 10,000 devices,
// against two I/O floors: listing the devices directory once and reading, with
// plain open and read and no formatting, either the six files an older layer
// read per device (idVendor, idProduct, busnum, devnum, product, serial), or
// the two files the lines need (uevent, product).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/hwdb_names.h"
#include "platform/linux/sysfs.h"
#include "report/report.h"
#include "tests/hwdb_layout.h"
#include "tests/sysfs_tree.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* six_files[] = {"idVendor", "idProduct", "busnum", "devnum", "product", "serial"};
constexpr const char* two_files[] = {"uevent", "product"};
constexpr int sizes[] = {100, 1000, 10000};

// A machine with `devices` USB devices, root hubs included: up to 100 on each
// bus, with interface entries, some devices without a product string and some
// without a serial number.
std::unique_ptr<SysfsTree> make_machine(int devices) {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto tree = std::make_unique<SysfsTree>(base);
    char id[5];
    for (int i = 0; i < devices; ++i) {
        const unsigned bus = static_cast<unsigned>(i / 100 + 1);
        const unsigned number = static_cast<unsigned>(i % 100 + 1);
        if (number == 1) {
            tree->add_device("usb" + std::to_string(bus), bus, 1, "1d6b", "0002",
                             "xHCI Host Controller", "0000:00:14.0");
            continue;
        }
        std::snprintf(id, sizeof id, "%04x", (i * 7919) & 0xffff);
        const std::string name = std::to_string(bus) + "-" + std::to_string(number / 10 + 1) + "." +
                                 std::to_string(number % 10 + 1);
        tree->add_device(name, bus, number, "046d", id, i % 4 == 0 ? nullptr : "USB Receiver",
                         i % 3 == 0 ? nullptr : "4C5300012345");
    }
    return tree;
}

// Every size reads the same number of devices in all: a rotation of
// rotation_devices / devices machines. Re-reading one machine of 100 devices
// would keep every kernel structure it touches in the CPU caches, which a real
// run, one pass over sysfs, never enjoys; this way each size runs with the same
// cache state and only the cost per device differs.
constexpr int rotation_devices = 10000;

struct Rotation {
    std::vector<std::unique_ptr<SysfsTree>> machines;
    std::vector<std::string> dirs;  // each machine's devices directory
};

Rotation& machines(int devices) {
    static std::map<int, Rotation> rotations;
    Rotation& rotation = rotations[devices];
    if (rotation.machines.empty()) {
        for (int i = 0; i < std::max(1, rotation_devices / devices); ++i) {
            rotation.machines.push_back(make_machine(devices));
            rotation.dirs.push_back(rotation.machines.back()->devices_dir().string());
        }
    }
    return rotation;
}

void per_device(benchmark::State& state) {
    state.counters["per_device"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Report(benchmark::State& state) {
    const std::vector<std::string>& dirs = machines(static_cast<int>(state.range(0))).dirs;
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::size_t next = 0;
    for (auto _ : state) {
        sysfs_set_devices_dir(dirs[next++ % dirs.size()].c_str());
        benchmark::DoNotOptimize(run_report(sink));
    }
    std::fclose(sink);
    sysfs_set_devices_dir(nullptr);
    per_device(state);
}

template <std::size_t files>
void read_floor(benchmark::State& state, const char* const (&names)[files]) {
    const std::vector<std::string>& dirs = machines(static_cast<int>(state.range(0))).dirs;
    char path[4096];
    char buffer[4096];
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& dir = dirs[next++ % dirs.size()];
        DIR* stream = opendir(dir.c_str());
        while (const dirent* entry = readdir(stream)) {
            if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr) {
                continue;
            }
            for (const char* name : names) {
                std::snprintf(path, sizeof path, "%s/%s/%s", dir.c_str(), entry->d_name, name);
                const int fd = open(path, O_RDONLY);
                if (fd >= 0) {
                    benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
                    close(fd);
                }
            }
        }
        closedir(stream);
    }
    per_device(state);
}

void BM_FloorSixFiles(benchmark::State& state) {
    read_floor(state, six_files);
}

void BM_FloorTwoFiles(benchmark::State& state) {
    read_floor(state, two_files);
}

void over_sizes(benchmark::internal::Benchmark* benchmark) {
    for (const int devices : sizes) {
        benchmark->Arg(devices);
    }
    benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Report)->Apply(over_sizes);
BENCHMARK(BM_FloorSixFiles)->Apply(over_sizes);
BENCHMARK(BM_FloorTwoFiles)->Apply(over_sizes);

// Keeps each run's cost per device, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> per_device_seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto counter = run.counters.find("per_device");
            if (counter != run.counters.end() && run.run_type == Run::RT_Iteration) {
                per_device_seconds[run.benchmark_name()] = counter->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::stol(line.substr(length + 1));
        }
    }
    return -1;
}

// How much the report over `devices` devices raises the process's peak resident set.
long peak_memory_kib(int devices) {
    const std::string& dir = machines(devices).dirs.front();
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = status_kib("VmRSS:");
    sysfs_set_devices_dir(dir.c_str());
    std::FILE* sink = std::fopen("/dev/null", "w");
    run_report(sink);
    std::fclose(sink);
    sysfs_set_devices_dir(nullptr);
    return status_kib("VmHWM:") - before;
}

// Starts `path` with its output thrown away, waits for it, and returns the
// seconds that took; negative where it could not be started.
double timed_run(const char* path, int* status) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);  // as from a shell
    char* const argv[] = {const_cast<char*>(path), nullptr};
    char* const envp[] = {nullptr};
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, path, &actions, nullptr, argv, envp);
    if (spawned == 0) {
        waitpid(child, status, 0);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Run in a child process of its own: takes a private mount namespace, mounts
// a tree of ten devices as /sys/bus/usb, and times the programs in turns.
struct Program {
    std::string path;
    std::vector<double> seconds;
    int status = 0;
};

bool succeeded(const Program& program) {
    return WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0;
}

// Runs every program `rounds` times (after a warm-up), the programs taking
// turns in a new order each round; false where one cannot be started. The order
// is shuffled, not rotated: in a fixed cycle each program would always follow
// the same one, and a program that runs after a larger one pays for the caches
// that one left cold.
bool take_turns(std::vector<Program>& programs, int rounds) {
    constexpr int warm_up = 20;
    std::vector<std::size_t> order(programs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 shuffle(12345);  // the same orders in every run of the benchmark
    for (int round = 0; round < warm_up + rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const std::size_t i : order) {
            Program& program = programs[i];
            const double seconds = timed_run(program.path.c_str(), &program.status);
            if (seconds < 0) {
                std::printf("Whole run: cannot start %s\n", program.path.c_str());
                return false;
            }
            if (round >= warm_up) {
                program.seconds.push_back(seconds);
            }
        }
    }
    return true;
}

bool hide_databases(std::string& first);
bool place_database(const std::string& place, const char* database);
int named_run(const char* usbreport, const char* other, int rounds, const std::string& database_place);
void print_reads(const char* database);
int hostile_run(const char* usbreport, const std::string& database_place, const std::vector<Program>& without,
                std::size_t noop);

// Run in a child process of its own: takes a private mount namespace, mounts
// a tree of ten devices as /sys/bus/usb, and times the programs in turns; then
// the tool and the no-op alone on a bus without devices, to part what the tool
// costs in itself from what its devices cost.
int whole_run(const char* usbreport, const char* other) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("Whole run: skipped, no private mount namespace here (%s).\n", std::strerror(errno));
        return 0;
    }
    // The machine's own hardware database, if any, is hidden: the tree's
    // devices without a product string stay unnamed until named_run.
    std::string database_place;
    if (!hide_databases(database_place) || mount("none", "/sys/bus", "tmpfs", 0, nullptr) != 0 ||
        mkdir("/sys/bus/usb", 0755) != 0) {
        std::printf("Whole run: skipped, cannot mount a tree over /sys/bus (%s).\n", std::strerror(errno));
        return 0;
    }
    constexpr int devices = 10;
    constexpr int rounds = 1000;
    const std::unique_ptr<SysfsTree> tree = make_machine(devices);
    const std::unique_ptr<SysfsTree> empty = make_machine(0);
    if (symlink(tree->devices_dir().c_str(), "/sys/bus/usb/devices") != 0) {
        std::printf("Whole run: skipped, cannot link the tree (%s).\n", std::strerror(errno));
        return 0;
    }
    std::vector<Program> programs = {{usbreport, {}}, {NOOP_EXE, {}}, {NOOP_PIE_EXE, {}}, {READ_FLOOR_EXE, {}}};
    if (!take_turns(programs, rounds)) {
        return 1;
    }
    std::vector<Program> on_empty_bus = {{usbreport, {}}, {NOOP_EXE, {}}};
    if (unlink("/sys/bus/usb/devices") != 0 || symlink(empty->devices_dir().c_str(), "/sys/bus/usb/devices") != 0 ||
        !take_turns(on_empty_bus, rounds)) {
        return 1;
    }

    const double usbreport_median = median(programs[0].seconds);
    const double noop_median = median(programs[1].seconds);
    std::printf("\nWhole run on a tree of %d devices, medians of %d runs each, taking turns:\n", devices, rounds);
    std::printf("  usbreport / static no-op:        %5.2f (goal: at most 1.2)%s\n", usbreport_median / noop_median,
                succeeded(programs[0]) ? "" : "  [usbreport failed]");
    std::printf("  static-pie no-op / static no-op: %5.2f\n", median(programs[2].seconds) / noop_median);
    const double floor_median = median(programs[3].seconds);
    std::printf("  read floor / static no-op:       %5.2f (the same reads of sysfs, and nothing else)\n",
                floor_median / noop_median);
    std::printf("  usbreport / read floor:          %5.2f\n", usbreport_median / floor_median);
    std::printf("And on a bus without devices, the two alone:\n");
    std::printf("  usbreport / static no-op:        %5.2f%s\n",
                median(on_empty_bus[0].seconds) / median(on_empty_bus[1].seconds),
                succeeded(on_empty_bus[0]) ? "" : "  [usbreport failed]");
    return named_run(usbreport, other, rounds, database_place);
}

// The three devices of make_named_machine that report no product string:
// built-in hubs and radios that a real machine names only through the hardware
// database.
struct Ids {
    const char* vendor;
    const char* product;
    const char* name;  // the database's
};
constexpr Ids unnamed[] = {{"8087", "0024", "Integrated Rate Matching Hub"},
                           {"0cf3", "e300", "QCA61x4 Bluetooth 4.0"},
                           {"138a", "0017", "VFS 5011 fingerprint sensor"}};

// Ten devices, three of which report no product string (`unnamed`), unless
// `all_products`: then those three report the names the database has for them.
std::unique_ptr<SysfsTree> make_named_machine(bool all_products) {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto tree = std::make_unique<SysfsTree>(base);
    tree->add_device("usb1", 1, 1, "1d6b", "0002", "xHCI Host Controller", "0000:00:14.0");
    tree->add_device("1-1", 1, 2, unnamed[0].vendor, unnamed[0].product, all_products ? unnamed[0].name : nullptr, nullptr);
    tree->add_device("1-1.1", 1, 3, "046d", "c52b", "USB Receiver", nullptr);
    tree->add_device("1-1.2", 1, 4, unnamed[1].vendor, unnamed[1].product, all_products ? unnamed[1].name : nullptr, nullptr);
    tree->add_device("1-1.3", 1, 5, unnamed[2].vendor, unnamed[2].product, all_products ? unnamed[2].name : nullptr, "00a0b1c2");
    tree->add_device("1-2", 1, 6, "0781", "5567", "Cruzer Blade", "4C530001");
    tree->add_device("1-3", 1, 7, "04f2", "b604", "Integrated Camera", nullptr);
    tree->add_device("1-4", 1, 8, "05ac", "12a8", "iPhone", "0123456789abcdef");
    tree->add_device("usb2", 2, 1, "1d6b", "0003", "xHCI Host Controller", "0000:00:14.0");
    tree->add_device("2-1", 2, 2, "0bda", "8153", "USB 10/100/1000 LAN", "000001");
    return tree;
}

// Hides the machine's own hardware databases under empty tmpfs mounts. The
// first of their places that exists goes to `first`, empty where none does.
bool hide_databases(std::string& first) {
    const char* const places[] = {"/etc/systemd/hwdb", "/etc/udev", "/usr/lib/systemd/hwdb",
                                  "/lib/systemd/hwdb", "/usr/lib/udev", "/lib/udev"};
    std::vector<std::string> hidden;
    for (const char* place : places) {
        char real[PATH_MAX];
        if (realpath(place, real) == nullptr ||
            std::find(hidden.begin(), hidden.end(), real) != hidden.end()) {
            continue;
        }
        if (mount("none", real, "tmpfs", 0, nullptr) != 0) {
            return false;
        }
        hidden.emplace_back(real);
    }
    first = hidden.empty() ? std::string() : hidden.front();
    return true;
}

// Bind-mounts `database` as hwdb.bin in `place`, one of the hidden places.
bool place_database(const std::string& place, const char* database) {
    if (place.empty()) {
        return false;
    }
    const std::string file = place + "/hwdb.bin";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return mount(database, file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The whole run where some devices have no product string: the tool names
// them from Debian's full hardware database, mapped for each run. Against the
// same ten devices where every one reports a product string (the all-product
// run), and, where `other` is given, against another build of the tool (an
// earlier commit's, say) taking turns with this one in every run.
int named_run(const char* usbreport, const char* other, int rounds, const std::string& database_place) {
    const char* database = HWDB_FULL;
    if (access(database, R_OK) != 0) {
        std::printf("\nWith a database: skipped, no %s (tests/hwdb/fetch_systemd_hwdb.sh makes it).\n", database);
        return 0;
    }
    std::vector<const char*> tools = {usbreport};
    if (other != nullptr) {
        tools.push_back(other);
    }
    // The tools first, then the static no-op and the read floor.
    const auto programs = [&] {
        std::vector<Program> list;
        for (const char* tool : tools) {
            list.push_back({tool, {}});
        }
        list.push_back({NOOP_EXE, {}});
        list.push_back({READ_FLOOR_EXE, {}});
        return list;
    };
    const std::size_t noop = tools.size();
    const std::size_t floor = noop + 1;
    const auto on_tree = [&](const SysfsTree& tree, std::vector<Program>& list) {
        return unlink("/sys/bus/usb/devices") == 0 &&
               symlink(tree.devices_dir().c_str(), "/sys/bus/usb/devices") == 0 && take_turns(list, rounds);
    };
    const std::unique_ptr<SysfsTree> all_products = make_named_machine(true);
    const std::unique_ptr<SysfsTree> tree = make_named_machine(false);
    // The machine's databases are hidden since the whole run began.
    std::vector<Program> all = programs();
    std::vector<Program> without = programs();
    if (!on_tree(*all_products, all) || !on_tree(*tree, without)) {
        return 1;
    }
    if (!place_database(database_place, database)) {
        std::printf("\nWith a database: skipped, cannot place %s.\n", database);
        return 0;
    }
    std::vector<Program> with = programs();
    if (!on_tree(*tree, with)) {
        return 1;
    }
    std::printf("\nTen devices, three without a product string, medians of %d runs each:\n", rounds);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        std::printf("  %s%s\n", tools[i], i == 0 ? "" : " (the other build)");
        // Each run's programs take turns, but the runs follow each other: a
        // run is set against the all-product run by their ratios to the no-op,
        // which each measures in its own turns, so that a machine that grew
        // busier between them does not count.
        const auto line = [&](const char* run, const std::vector<Program>& list) {
            const double seconds = median(list[i].seconds);
            const double to_noop = seconds / median(list[noop].seconds);
            std::printf("    %-40s / static no-op: %5.2f, / read floor: %5.2f, / all-product run: %5.2f%s\n", run,
                        to_noop, seconds / median(list[floor].seconds),
                        to_noop / (median(all[i].seconds) / median(all[noop].seconds)),
                        succeeded(list[i]) ? "" : "  [failed]");
        };
        line("all ten with a product string:", all);
        line("no database, three shown as (null):", without);
        line("Debian's full database, three named:", with);
    }
    if (other != nullptr) {
        std::printf("  this build / the other, with Debian's database: %5.2f\n",
                    median(with[0].seconds) / median(with[1].seconds));
    }
    print_reads(database);
    return hostile_run(usbreport, database_place, without, noop);
}

// The tool on the tree with three devices without a product string, with
// databases crafted to make each lookup as long as the reader allows (see
// platform/linux/hwdb_walk.h), against no database (`without`, whose first
// program is the tool and whose program `noop` the static no-op, from the run
// before):
// what each costs more per unnamed device, in milliseconds, and the ratio of
// whole runs. The run before and this one follow each other, so the
// difference is taken after scaling the run without a database by the ratio
// of their no-ops' medians.
int hostile_run(const char* usbreport, const std::string& database_place, const std::vector<Program>& without,
                std::size_t noop) {
    struct Shape {
        const char* what;
        SharedChildren shape;
    };
    // The review's: a '*' subtree of all-star keys that share their children
    // (the bytes given to fnmatch end it); and '[' children shared across
    // pages, no key ever matched (the page reads end it), the costliest here.
    const Shape shapes[] = {{"'*' children shared, all-star keys", {'*', 2047, 255, true}},
                            {"'[' children shared, 4 KiB apart", {'[', 2047, 255, false}}};
    constexpr int hostile_rounds = 200;
    char dir[] = "/dev/shm/hostile_hwdb.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::printf("\nHostile databases: skipped, no room for them (%s).\n", std::strerror(errno));
        return 0;
    }
    std::printf("\nHostile databases, the same ten devices (three unnamed), medians of %d runs each,\n"
                "against no database (the run above, scaled by the no-ops):\n",
                hostile_rounds);
    int status = 0;
    for (const std::uint64_t size : {std::uint64_t{13} << 20, std::uint64_t{100} << 20}) {
        for (const Shape& shape : shapes) {
            const std::string file = std::string(dir) + "/hwdb.bin";
            if (!write_bytes(file, shared_children(shape.shape, size)) || !place_database(database_place, file.c_str())) {
                std::printf("  cannot place %s\n", file.c_str());
                status = 1;
                continue;
            }
            std::vector<Program> with = {{usbreport, {}}, {NOOP_EXE, {}}};
            if (!take_turns(with, hostile_rounds)) {
                status = 1;
                continue;
            }
            const double scale = median(with[1].seconds) / median(without[noop].seconds);
            const double no_database = median(without[0].seconds) * scale;
            const double tool = median(with[0].seconds);
            std::printf("  %3llu MB, %-36s: %+6.2f ms per unnamed device, %5.2f times no database%s\n",
                        static_cast<unsigned long long>(size >> 20), shape.what, (tool - no_database) * 1e3 / 3,
                        tool / no_database, succeeded(with[0]) ? "" : "  [failed]");
            umount2((database_place + "/hwdb.bin").c_str(), MNT_DETACH);  // Debian's again below it
            unlink(file.c_str());
        }
    }
    rmdir(dir);
    return status;
}

// The read system calls this process has made and the bytes they read, from
// /proc/self/io; false where it cannot be read.
bool reads_so_far(unsigned long long& calls, unsigned long long& bytes) {
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    char text[512];
    const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) {
        close(fd);
    }
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    const char* rchar = std::strstr(text, "rchar:");
    const char* syscr = std::strstr(text, "syscr:");
    return rchar != nullptr && syscr != nullptr && std::sscanf(rchar, "rchar: %llu", &bytes) == 1 &&
           std::sscanf(syscr, "syscr: %llu", &calls) == 1;
}

// Opens `database` with the tool's own reader, as the tool does, and names the
// three devices without a product string as the tool does, counting the reads
// of the file those lookups make and the bytes they read (the header, read
// when the file is opened, is not counted; the check that the file is
// unchanged, which reads it again after each lookup, is). The count of
// /proc/self/io's own read is taken off.
void print_reads(const char* database) {
    hwdb_set_path(database);
    HwdbFile* file = hwdb_open();
    hwdb_set_path(nullptr);
    unsigned long long calls[3] = {};
    unsigned long long bytes[3] = {};
    if (file == nullptr || !reads_so_far(calls[0], bytes[0]) || !reads_so_far(calls[1], bytes[1])) {
        std::printf("  reads of the database the three lookups make: not counted\n");
        hwdb_close(file);
        return;
    }
    int named = 0;
    char name[256];
    for (const Ids& ids : unnamed) {
        char vendor[4];
        char product[4];
        std::memcpy(vendor, ids.vendor, sizeof vendor);
        std::memcpy(product, ids.product, sizeof product);
        named += hwdb_usb_name(file, vendor, product, name, sizeof name) > 0;
    }
    reads_so_far(calls[2], bytes[2]);
    const unsigned long long own_calls = calls[1] - calls[0];
    const unsigned long long own_bytes = bytes[1] - bytes[0];
    struct stat st {};
    stat(database, &st);
    std::printf("  reads of the database the three lookups make: %llu, of %llu bytes (%.1f pages of 4 KiB;"
                " the file has %lld KiB), %d of 3 named\n",
                calls[2] - calls[1] - own_calls, bytes[2] - bytes[1] - own_bytes,
                static_cast<double>(bytes[2] - bytes[1] - own_bytes) / 4096.0,
                static_cast<long long>(st.st_size / 1024), named);
    hwdb_close(file);
}

}  // namespace

// report_bench [benchmark options] [usbreport binary to time [another build of it]]
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* usbreport = argc > 1 ? argv[1] : USBREPORT_EXE;
    const char* other = argc > 2 ? argv[2] : nullptr;

    // The whole run first, in a child that leaves this process's mounts alone.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int status = whole_run(usbreport, other);
        std::fflush(stdout);
        _exit(status);
    }
    int whole_run_status = 1;
    if (child > 0) {
        waitpid(child, &whole_run_status, 0);
    }
    std::printf("\n");
    std::fflush(stdout);

    const long peak_kib = peak_memory_kib(10000);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& cost = reporter.per_device_seconds;
    const auto at = [&](const char* name, int devices) {
        const auto found = cost.find(std::string(name) + "/" + std::to_string(devices));
        return found == cost.end() ? 0.0 : found->second * 1e6;
    };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nCost per device (microseconds), measured in this run:\n");
    std::printf("%8s %10s %10s %10s %12s %12s\n", "devices", "report", "2 files", "6 files", "report/6", "report/2");
    for (const int devices : sizes) {
        const double report = at("BM_Report", devices);
        const double two = at("BM_FloorTwoFiles", devices);
        const double six = at("BM_FloorSixFiles", devices);
        std::printf("%8d %10.3f %10.3f %10.3f %12.2f %12.2f\n", devices, report, two, six, ratio(report, six),
                    ratio(report, two));
    }
    std::printf("\nper-device cost at 10000 / at 100:          %.2f (goal: at most 1.5)\n",
                ratio(at("BM_Report", 10000), at("BM_Report", 100)));
    std::printf("report / six-file floor at 10000 devices:   %.2f (goal: at most 0.4)\n",
                ratio(at("BM_Report", 10000), at("BM_FloorSixFiles", 10000)));
    std::printf("report / two-file floor at 10000 devices:   %.2f\n",
                ratio(at("BM_Report", 10000), at("BM_FloorTwoFiles", 10000)));
    std::printf("peak memory the report adds at 10000 devices: %ld KiB\n", peak_kib);
    return WIFEXITED(whole_run_status) && WEXITSTATUS(whole_run_status) == 0 ? 0 : 1;
}
