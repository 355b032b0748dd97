// Runs the report into a temporary file and hands back what it wrote.
#pragma once

#include <string>

struct Outcome {
    int status;
    std::string output;
};

Outcome capture_report();
