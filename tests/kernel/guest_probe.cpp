// Runs inside the test guest, next to usbreport, and reads the guest's sysfs on
// its own, without any of the tool's code:
//
//   guest_probe expect six    the report that the sysfs attributes imply
//   guest_probe expect two    the same report from each device's uevent and product
//   guest_probe uevent        checks every entry's uevent against its attributes
//   guest_probe time ROUNDS   times the six-file read against the two-file read
//   guest_probe runs ROUNDS A B
//                             times whole runs of the programs A and B
//
// Linked statically, so that the guest needs no libraries for it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char* devices_dir = "/sys/bus/usb/devices";

// A sysfs attribute holds at most a page.
constexpr std::size_t page = 4096;

std::optional<std::string> read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text(page, '\0');
    std::size_t length = 0;
    while (length < page) {
        const ssize_t got = read(fd, text.data() + length, page - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    close(fd);
    text.resize(length);
    return text;
}

std::string without_line_feed(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::vector<std::string> entries() {
    std::vector<std::string> names;
    DIR* dir = opendir(devices_dir);
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

bool is_interface(const std::string& name) {
    return name.find(':') != std::string::npos;
}

// The text of a description line: C0 controls, DEL and each C1 control in
// UTF-8 (C2 80 to C2 9F) become one '?'; every other byte stays.
std::string shown(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += '?';
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// Digits only, in the given base (10 or 16), at most `max_digits` of them.
std::optional<unsigned long> parse_number(const std::string& text, int base,
                                          std::size_t max_digits = 19) {
    const char* digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (text.empty() || text.size() > max_digits ||
        text.find_first_not_of(digits) != std::string::npos) {
        return std::nullopt;
    }
    return std::strtoul(text.c_str(), nullptr, base);
}

// What the tool does with a bus or device number it cannot read: sorts it last.
constexpr unsigned long unknown_number = static_cast<unsigned long>(-1);

struct Line {
    unsigned long bus;
    unsigned long number;
    unsigned vendor;
    unsigned product;
    std::optional<std::string> description;
};

std::optional<unsigned> four_hex_digits(const std::optional<std::string>& text) {
    if (!text || without_line_feed(*text).size() != 4) {
        return std::nullopt;
    }
    if (const auto value = parse_number(without_line_feed(*text), 16, 4)) {
        return static_cast<unsigned>(*value);
    }
    return std::nullopt;
}

unsigned long decimal_attribute(const std::string& path) {
    const auto text = read_file(path);
    return text ? parse_number(without_line_feed(*text), 10).value_or(unknown_number)
                : unknown_number;
}

// From idVendor, idProduct, busnum, devnum and product.
std::optional<Line> six_file_line(const std::string& dir) {
    const auto vendor = four_hex_digits(read_file(dir + "/idVendor"));
    const auto product = four_hex_digits(read_file(dir + "/idProduct"));
    if (!vendor || !product) {
        return std::nullopt;
    }
    auto description = read_file(dir + "/product");
    if (description) {
        description = without_line_feed(*description);
    }
    return Line{decimal_attribute(dir + "/busnum"), decimal_attribute(dir + "/devnum"), *vendor,
                *product, description};
}

// The KEY=value lines of a uevent file.
std::optional<std::string> uevent_value(const std::string& uevent, const std::string& key) {
    std::size_t start = 0;
    while (start < uevent.size()) {
        std::size_t end = uevent.find('\n', start);
        if (end == std::string::npos) {
            end = uevent.size();
        }
        if (uevent.compare(start, key.size() + 1, key + "=") == 0) {
            return uevent.substr(start + key.size() + 1, end - start - key.size() - 1);
        }
        start = end + 1;
    }
    return std::nullopt;
}

struct Uevent {
    std::string devtype;
    unsigned long bus = 0;
    unsigned long number = 0;
    unsigned vendor = 0;
    unsigned product = 0;
    bool has_numbers = false;
    bool has_product = false;
};

Uevent parse_uevent(const std::string& text) {
    Uevent uevent;
    uevent.devtype = uevent_value(text, "DEVTYPE").value_or("");
    const auto bus = uevent_value(text, "BUSNUM");
    const auto number = uevent_value(text, "DEVNUM");
    if (bus && number) {
        const auto bus_value = parse_number(*bus, 10);
        const auto number_value = parse_number(*number, 10);
        if (bus_value && number_value) {
            uevent.bus = *bus_value;
            uevent.number = *number_value;
            uevent.has_numbers = true;
        }
    }
    // PRODUCT=<vendor>/<product>/<bcdDevice>, hexadecimal without leading zeros.
    if (const auto ids = uevent_value(text, "PRODUCT")) {
        const std::size_t first = ids->find('/');
        const std::size_t second = first == std::string::npos ? first : ids->find('/', first + 1);
        if (second != std::string::npos) {
            const auto vendor = parse_number(ids->substr(0, first), 16, 4);
            const auto product = parse_number(ids->substr(first + 1, second - first - 1), 16, 4);
            if (vendor && product) {
                uevent.vendor = static_cast<unsigned>(*vendor);
                uevent.product = static_cast<unsigned>(*product);
                uevent.has_product = true;
            }
        }
    }
    return uevent;
}

// From uevent and product.
std::optional<Line> two_file_line(const std::string& dir) {
    const auto text = read_file(dir + "/uevent");
    if (!text) {
        return std::nullopt;
    }
    const Uevent uevent = parse_uevent(*text);
    if (uevent.devtype != "usb_device" || !uevent.has_numbers || !uevent.has_product) {
        return std::nullopt;
    }
    auto description = read_file(dir + "/product");
    if (description) {
        description = without_line_feed(*description);
    }
    return Line{uevent.bus, uevent.number, uevent.vendor, uevent.product, description};
}

int expect(bool from_uevent) {
    std::vector<Line> lines;
    for (const std::string& name : entries()) {
        if (is_interface(name)) {
            continue;
        }
        const std::string dir = std::string(devices_dir) + "/" + name;
        if (auto line = from_uevent ? two_file_line(dir) : six_file_line(dir)) {
            lines.push_back(*line);
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return std::tie(a.bus, a.number) < std::tie(b.bus, b.number);
    });
    for (const Line& line : lines) {
        std::printf("Device: %s\nVID:%04X PID: %04X\n",
                    line.description ? shown(*line.description).c_str() : "(null)", line.vendor,
                    line.product);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Every entry's uevent agrees with its attributes: devices carry DEVTYPE=usb_device
// with PRODUCT, BUSNUM and DEVNUM equal to idVendor, idProduct, busnum and devnum;
// interfaces carry DEVTYPE=usb_interface.
int check_uevents() {
    int devices = 0;
    int interfaces = 0;
    int mismatches = 0;
    for (const std::string& name : entries()) {
        const std::string dir = std::string(devices_dir) + "/" + name;
        const auto text = read_file(dir + "/uevent");
        if (!text) {
            std::printf("%s: no uevent\n", name.c_str());
            ++mismatches;
            continue;
        }
        const Uevent uevent = parse_uevent(*text);
        if (is_interface(name)) {
            ++interfaces;
            if (uevent.devtype != "usb_interface") {
                std::printf("%s: interface with DEVTYPE=%s\n", name.c_str(), uevent.devtype.c_str());
                ++mismatches;
            }
            continue;
        }
        ++devices;
        const auto line = six_file_line(dir);
        if (uevent.devtype != "usb_device" || !line || !uevent.has_product || !uevent.has_numbers ||
            uevent.vendor != line->vendor || uevent.product != line->product ||
            uevent.bus != line->bus || uevent.number != line->number) {
            std::string flat = *text;
            std::replace(flat.begin(), flat.end(), '\n', ' ');
            std::printf("%s: uevent disagrees with the attributes: %s\n", name.c_str(), flat.c_str());
            ++mismatches;
        }
    }
    std::printf("uevent: %d devices and %d interfaces checked, %d disagree\n", devices, interfaces,
                mismatches);
    return mismatches == 0 && devices > 0 ? 0 : 1;
}

// The two ways of reading what the lines need, as the layer would: the devices
// directory listed once, each device's directory opened once, and its
// attributes read relative to it, one read each.
constexpr const char* six_files[] = {"idVendor", "idProduct", "busnum", "devnum", "product", "serial"};
constexpr const char* two_files[] = {"uevent", "product"};

char sink[page];
volatile std::size_t bytes_read;

template <std::size_t N>
void read_all(const char* const (&files)[N]) {
    DIR* dir = opendir(devices_dir);
    if (dir == nullptr) {
        return;
    }
    const int dir_fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr) {
            continue;
        }
        const int device_fd = openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (device_fd < 0) {
            continue;
        }
        for (const char* file : files) {
            const int fd = openat(device_fd, file, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t got = read(fd, sink, sizeof sink);
                if (got > 0) {
                    bytes_read = bytes_read + static_cast<std::size_t>(got);
                }
                close(fd);
            }
        }
        close(device_fd);
    }
    closedir(dir);
}

double now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Alternates the two reads, so that both see the same machine load, and prints
// the median time of a pass over all devices for each.
int time_reads(int rounds) {
    std::vector<double> six;
    std::vector<double> two;
    read_all(six_files);  // warm both paths' dentries once
    read_all(two_files);
    for (int i = 0; i < rounds; ++i) {
        const bool six_first = i % 2 == 0;
        for (int pass = 0; pass < 2; ++pass) {
            const bool six_now = (pass == 0) == six_first;
            const double start = now_us();
            if (six_now) {
                read_all(six_files);
            } else {
                read_all(two_files);
            }
            (six_now ? six : two).push_back(now_us() - start);
        }
    }
    const double six_median = median(six);
    const double two_median = median(two);
    std::printf("time: %d rounds, median pass: six files %.0f us, two files %.0f us; "
                "six-file / two-file = %.2f\n",
                rounds, six_median, two_median, six_median / two_median);
    return 0;
}

// One run of a program without arguments, its output and errors discarded: the
// wall time from fork to its exit, in microseconds, or nothing where it could not
// be run or exited with another status than 0.
std::optional<double> timed_run(const char* program) {
    const double start = now_us();
    const pid_t child = fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            _exit(126);
        }
        execlp(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    const double elapsed = now_us() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("runs: %s did not exit with status 0 (wait status %d)\n", program, status);
        return std::nullopt;
    }
    return elapsed;
}

// Alternates whole runs of two programs, each going first in every other round,
// and prints the median run of each and their ratio.
int time_runs(int rounds, const char* first, const char* second) {
    std::vector<double> first_times;
    std::vector<double> second_times;
    if (!timed_run(first) || !timed_run(second)) {  // page cache and dentries warm for both
        return 1;
    }
    for (int i = 0; i < rounds; ++i) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool first_now = (pass == 0) == (i % 2 == 0);
            const auto elapsed = timed_run(first_now ? first : second);
            if (!elapsed) {
                return 1;
            }
            (first_now ? first_times : second_times).push_back(*elapsed);
        }
    }
    const double first_median = median(first_times);
    const double second_median = median(second_times);
    std::printf("runs: %d rounds, median whole run: %s %.0f us, %s %.0f us; %s / %s = %.2f\n",
                rounds, first, first_median, second, second_median, second, first,
                second_median / first_median);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const std::string argument = argc > 2 ? argv[2] : "";
    if (command == "expect" && (argument == "six" || argument == "two")) {
        return expect(argument == "two");
    }
    if (command == "uevent") {
        return check_uevents();
    }
    if (command == "time" && argc > 2) {
        return time_reads(std::max(1, std::atoi(argv[2])));
    }
    if (command == "runs" && argc > 4) {
        return time_runs(std::max(1, std::atoi(argv[2])), argv[3], argv[4]);
    }
    std::fprintf(stderr,
                 "usage: guest_probe expect six|two | uevent | time ROUNDS | runs ROUNDS A B\n");
    return 2;
}
