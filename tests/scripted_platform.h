// A scripted provider of the device-information operations: each element says
// what its reads answer, and every call the report makes is recorded in a trace.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/device_api.h"

struct ScriptedElement {
    // The description; none makes the read fail with `description_error`.
    std::optional<std::string> description;
    DWORD description_error = ERROR_INVALID_DATA;
    // When set, a read into a buffer that is large enough fails with this code
    // instead of filling it.
    DWORD filled_read_error = NO_ERROR;
    // When set, the description has grown once a buffer is passed: every read
    // into a buffer answers with this text instead, so the first block
    // allocated is too small and the report must ask again.
    std::optional<std::string> grown_description;
    // When set, the platform asks for the text's size without a terminating
    // NUL, and stores none.
    bool unterminated = false;
    // The instance identifier; none makes the read fail and write nothing.
    std::optional<std::string> instance_id;
};

struct Script {
    bool open_fails = false;
    std::vector<ScriptedElement> elements;
    DWORD walk_end_error = ERROR_NO_MORE_ITEMS;
    bool allocations_fail = false;
};

// The script the operations answer from; reset by `scripted_reset`.
extern Script script;

// One line per call, in the order made, such as "read description 0 size 12".
extern std::vector<std::string> trace;

// Blocks handed out by LocalAlloc and not yet released.
extern int blocks_outstanding;

void scripted_reset(Script next);
