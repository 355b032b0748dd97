// The report's lines through stdio, byte for byte as the report gives them.
#include "platform/report_output.h"

ReportOutput open_output(std::FILE* stream) { return {stream, nullptr, false}; }

void write_text(ReportOutput& out, const char* text, std::size_t length) {
    std::fwrite(text, 1, length, out.stream);
}

void end_line(ReportOutput& out) { std::fputc('\n', out.stream); }

bool close_output(ReportOutput& out) {
    return std::fflush(out.stream) == 0 && std::ferror(out.stream) == 0 && !out.lost;
}
