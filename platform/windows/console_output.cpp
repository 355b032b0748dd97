// The report's lines on Windows. A file, a pipe or NUL gets the ANSI bytes
// through stdio, as the report gives them. A console shows bytes in its own
// output code page (the OEM one, 437 or 850, where the text is in the ANSI one,
// 1252), and the real msvcrt.dll hands stdio text to it as bytes; so on a
// console the text is decoded from the ANSI code page here and written as
// UTF-16, which the console shows whatever its code page.
#include <io.h>

#include <cstdint>

#include "platform/report_output.h"

namespace {

// UTF-16 units handed to the console at once: older consoles refuse a single
// write much above 64 KiB.
constexpr DWORD console_chunk = 8192;
// Text this short is decoded on the stack; longer text into a block of the
// local heap.
constexpr int stack_units = 256;

// C0 controls, DEL and C1 controls. Decoding 1252 turns its undefined bytes
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) into C1 controls, among them DCS and OSC.
bool is_control(wchar_t unit) { return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F); }

// Writes all `length` units; false when the console takes them not all.
bool write_console(HANDLE console, const wchar_t* text, DWORD length) {
    while (length > 0) {
        DWORD part = length < console_chunk ? length : console_chunk;
        if (part < length && text[part - 1] >= 0xD800 && text[part - 1] <= 0xDBFF) {
            --part;  // a surrogate pair stays in one write
        }
        DWORD written = 0;
        if (!WriteConsoleW(console, text, part, &written, nullptr) || written == 0) {
            return false;
        }
        text += written;
        length -= written;
    }
    return true;
}

// Decodes `length` ANSI bytes and writes them to the console, controls as '?'.
bool write_ansi_to_console(HANDLE console, const char* text, int length) {
    const int units = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (units <= 0) {
        return false;
    }
    wchar_t on_stack[stack_units];
    wchar_t* wide = on_stack;
    if (units > stack_units) {
        wide = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, sizeof(wchar_t) * units));
        if (wide == nullptr) {
            return false;
        }
    }
    bool written = MultiByteToWideChar(CP_ACP, 0, text, length, wide, units) == units;
    if (written) {
        for (int i = 0; i < units; ++i) {
            if (is_control(wide[i])) {
                wide[i] = L'?';
            }
        }
        written = write_console(console, wide, static_cast<DWORD>(units));
    }
    if (wide != on_stack) {
        LocalFree(wide);
    }
    return written;
}

}  // namespace

ReportOutput open_output(std::FILE* stream) {
    ReportOutput out{stream, nullptr, false};
    // Only a console answers GetConsoleMode; NUL, which _isatty also takes
    // for a terminal, does not.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::fflush(stream);  // anything stdio holds comes first
        out.console = handle;
    }
    return out;
}

void write_text(ReportOutput& out, const char* text, std::size_t length) {
    if (out.console == nullptr) {
        std::fwrite(text, 1, length, out.stream);
        return;
    }
    // MultiByteToWideChar counts in int: text beyond that, which no
    // description comes near, goes in pieces.
    while (length > 0) {
        const int piece = length < INT32_MAX ? static_cast<int>(length) : INT32_MAX;
        if (!write_ansi_to_console(out.console, text, piece)) {
            out.lost = true;
            return;
        }
        text += piece;
        length -= static_cast<std::size_t>(piece);
    }
}

void end_line(ReportOutput& out) {
    if (out.console == nullptr) {
        std::fputc('\n', out.stream);  // CR LF in text mode
    } else if (!write_console(out.console, L"\r\n", 2)) {
        out.lost = true;
    }
}

bool close_output(ReportOutput& out) {
    return std::fflush(out.stream) == 0 && std::ferror(out.stream) == 0 && !out.lost;
}
