// The device report: walks the present USB devices and writes two lines for each.
#pragma once

#include <cstdio>

// Writes "Device: <description>" and "VID:<vendor> PID: <product>" for every present
// USB device to `out`, in the order the platform enumerates them.
// Returns 0 when the walk ended normally and every line reached `out`; 1 when the
// device set could not be opened, the walk ended on another failure, or `out`
// could not be written or flushed.
int run_report(std::FILE* out);
