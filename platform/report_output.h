// Where the report's lines go: a stdio stream, which on Windows may show on a
// console.
//
// The report writes each line in pieces of text and then ends it. A file or a
// pipe gets the text's bytes as they are (on Windows, in the system's ANSI code
// page, and each line end as CR LF by the stream's text mode). A Windows
// console shows the characters those bytes stand for in the ANSI code page,
// whatever the console's own output code page is, and every control character
// among them (C0, DEL and C1) as '?'.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/device_api.h"

struct ReportOutput {
    std::FILE* stream;
    // The console that `stream` shows on; null where it is a file, a pipe or a
    // device such as NUL, and on every system but Windows.
    HANDLE console;
    // A write to the console failed: lines were lost.
    bool lost;
};

// Prepares writing the report to `stream`.
ReportOutput open_output(std::FILE* stream);

// Writes the `length` bytes at `text`.
void write_text(ReportOutput& out, const char* text, std::size_t length);

// Ends the current line.
void end_line(ReportOutput& out);

// Writes out whatever is still buffered; true when every line reached its
// destination.
bool close_output(ReportOutput& out);
