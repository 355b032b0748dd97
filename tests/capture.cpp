/*
 * Reads the report back through the same stream run_report wrote, so the rewind must precede the
 * first fgetc.
 */
#include "tests/capture.h"

#include <cstdio>

#include "report/report.h"

Outcome capture_report() {
    std::FILE* out = std::tmpfile();
    const int status = run_report(out);
    std::rewind(out);
    std::string output;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        output.push_back(static_cast<char>(c));
    }
    std::fclose(out);
    return {status, output};
}
