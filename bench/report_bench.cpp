// How the report over the sysfs layer scales, against the I/O floor: listing the
// devices directory once and reading the attribute files the layer needs, with
// no formatting and no output.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/sysfs.h"
#include "report/report.h"
#include "tests/sysfs_tree.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* attributes[] = {"idVendor", "idProduct", "busnum", "devnum", "product", "serial"};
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

void BM_Floor(benchmark::State& state) {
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
            for (const char* attribute : attributes) {
                std::snprintf(path, sizeof path, "%s/%s/%s", dir.c_str(), entry->d_name, attribute);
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

void over_sizes(benchmark::internal::Benchmark* benchmark) {
    for (const int devices : sizes) {
        benchmark->Arg(devices);
    }
    benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Report)->Apply(over_sizes);
BENCHMARK(BM_Floor)->Apply(over_sizes);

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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const long peak_kib = peak_memory_kib(10000);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& cost = reporter.per_device_seconds;
    const auto at = [&](const char* name, int devices) {
        const auto found = cost.find(std::string(name) + "/" + std::to_string(devices));
        return found == cost.end() ? 0.0 : found->second * 1e6;
    };
    std::printf("\nCost per device (microseconds), measured in this run:\n");
    std::printf("%8s %10s %10s %14s\n", "devices", "report", "floor", "report/floor");
    for (const int devices : sizes) {
        const double report = at("BM_Report", devices);
        const double floor = at("BM_Floor", devices);
        std::printf("%8d %10.3f %10.3f %14.2f\n", devices, report, floor, floor > 0 ? report / floor : 0.0);
    }
    const double flat = at("BM_Report", 10000) / at("BM_Report", 100);
    const double overhead = at("BM_Report", 10000) / at("BM_Floor", 10000);
    std::printf("\nper-device cost at 10000 / at 100: %.2f (goal: at most 1.5)\n", flat);
    std::printf("report / floor at 10000 devices:    %.2f (goal: at most 1.25)\n", overhead);
    std::printf("peak memory the report adds at 10000 devices: %ld KiB\n", peak_kib);
    return 0;
}
