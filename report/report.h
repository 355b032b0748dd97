// The device report: walks the present USB devices and writes two lines for each.
#pragma once

#include <cstdio>

// Writes "Device: <description>" and "VID:<vendor> PID: <product>" for every present
// USB device to `stream`, in the order the platform enumerates them (on a
// Windows console, as the characters they stand for; see platform/report_output.h).
// Returns 0 when the walk ended normally and every line reached `stream`; 1 when
// the device set could not be opened, the walk ended on another failure, or
// `stream` could not be written or flushed.
int run_report(std::FILE* stream);
