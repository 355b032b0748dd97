// Fuzzes the report over a scripted platform: descriptions of any bytes and
// size, identifiers of any length up to the buffer, failures at any call, any
// code at the end of the walk, allocations that fail. Checks the whole output
// against what the rules say it must be, the exit status, and that every block
// and the set itself are released.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/capture.h"
#include "tests/scripted_platform.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// Any last-error code, common ones more often. The platform never answers
// ERROR_INSUFFICIENT_BUFFER when the buffer is as large as it asked for, or
// without saying how large it must be.
DWORD error_code(FuzzedDataProvider& in) {
    constexpr DWORD common[] = {NO_ERROR, ERROR_NO_MORE_ITEMS, ERROR_INVALID_DATA, ERROR_GEN_FAILURE,
                                ERROR_ACCESS_DENIED};
    const DWORD code = in.ConsumeBool() ? in.PickValueInArray(common) : in.ConsumeIntegral<DWORD>();
    return code == ERROR_INSUFFICIENT_BUFFER ? ERROR_INVALID_DATA : code;
}

std::string shown(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (c == '\0') {
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        line.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    return line;
}

std::string expected_lines(const ScriptedElement& e, bool allocations_fail) {
    std::string description;
    if (!e.description || allocations_fail) {
        description = "(null)";
    } else if (e.filled_read_error != NO_ERROR) {
        description = "";  // the zero-filled block, never written
    } else {
        description = shown(*e.description);
    }
    std::string id(21, '\0');  // what the fields are cut from, cleared before each read
    if (e.instance_id) {
        for (std::size_t i = 0; i < id.size() && i < e.instance_id->size(); ++i) {
            id[i] = (*e.instance_id)[i];
        }
    }
    return "Device: " + description + "\nVID:" + shown(id.substr(8, 4)) + " PID: " + shown(id.substr(17, 4)) +
           "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Script s;
    s.open_fails = in.ConsumeProbability<float>() < 0.05f;
    s.allocations_fail = in.ConsumeProbability<float>() < 0.1f;
    s.walk_end_error = error_code(in);
    const int count = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
        ScriptedElement e;
        if (in.ConsumeBool()) {
            e.description = in.ConsumeRandomLengthString(20000);
        }
        e.description_error = error_code(in);
        e.filled_read_error = in.ConsumeProbability<float>() < 0.1f ? error_code(in) : NO_ERROR;
        if (in.ConsumeProbability<float>() >= 0.1f) {
            e.instance_id = in.ConsumeRandomLengthString(10239);
        }
        s.elements.push_back(std::move(e));
    }

    scripted_reset(s);
    const Outcome outcome = capture_report();

    std::string expected;
    if (!s.open_fails) {
        for (const ScriptedElement& e : s.elements) {
            expected += expected_lines(e, s.allocations_fail);
        }
    }
    const bool normal_end = s.walk_end_error == NO_ERROR || s.walk_end_error == ERROR_NO_MORE_ITEMS;
    require(outcome.status == (!s.open_fails && normal_end ? 0 : 1), "exit status");
    std::size_t lines = 0;
    for (const char c : outcome.output) {
        lines += c == '\n';
        const auto byte = static_cast<unsigned char>(c);
        require(c == '\n' || (byte >= 0x20 && byte != 0x7F), "no control byte but the line feeds");
    }
    require(lines == (s.open_fails ? 0 : 2 * s.elements.size()), "two lines per element");
    require(outcome.output == expected, "each line as the rules give it");
    require(blocks_outstanding == 0, "every description block released");
    require(std::count(trace.begin(), trace.end(), "destroy set") == (s.open_fails ? 0 : 1),
            "the set released once, however the walk ended");
    return 0;
}
