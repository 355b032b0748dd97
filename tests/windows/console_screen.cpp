// Shows what a person sees when a program writes to a Windows console: runs the
// program in a pseudo console and reads the console's screen back as
// characters, without a display or a terminal.
//
// Usage: console_screen.exe CODEPAGE[:read-only] SCREEN PROGRAM
//   CODEPAGE  0 keeps the console's output code page; another number is set
//             before PROGRAM starts. With ":read-only", PROGRAM's standard
//             output and error are the console opened for reading alone: it
//             is a console (GetConsoleMode needs only read access) whose every
//             write fails (WriteConsole needs write access), as on Windows.
//   SCREEN    a file that receives, in UTF-8 with LF line ends, the line
//             "acp=N oemcp=N outputcp=N width=N" and then every row of the
//             screen down to the cursor, without trailing blanks.
// Exit status: PROGRAM's; 200 and up when this helper failed itself.
//
// The helper runs twice: outside, it makes the pseudo console and starts itself
// in it; inside, it starts PROGRAM on that console, waits for it and reads the
// screen. The pseudo console's terminal output is drained and not looked at:
// the screen buffer holds the characters themselves, whatever code page or
// escape sequences the terminal side would use.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006  // CreatePseudoConsole
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

const wchar_t inside_variable[] = L"CONSOLE_SCREEN_INSIDE";
constexpr SHORT screen_width = 120;
constexpr SHORT screen_height = 500;
constexpr DWORD program_timeout_ms = 300000;

int failed(const char* what) {
    std::fprintf(stderr, "console_screen: %s failed (error %lu)\n", what, GetLastError());
    return 200;
}

DWORD WINAPI drain(void* pipe) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(static_cast<HANDLE>(pipe), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return 0;
}

int outside() {
    HANDLE input_read, input_write, output_read, output_write;
    if (!CreatePipe(&input_read, &input_write, nullptr, 0) ||
        !CreatePipe(&output_read, &output_write, nullptr, 0)) {
        return failed("CreatePipe");
    }
    HPCON console = nullptr;
    if (FAILED(CreatePseudoConsole({screen_width, screen_height}, input_read, output_write, 0,
                                   &console))) {
        return failed("CreatePseudoConsole");
    }
    CloseHandle(input_read);
    CloseHandle(output_write);
    HANDLE drainer = CreateThread(nullptr, 0, drain, output_read, 0, nullptr);
    if (drainer == nullptr) {
        return failed("CreateThread");
    }

    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, list_size));
    if (list == nullptr || !InitializeProcThreadAttributeList(list, 1, 0, &list_size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                   sizeof console, nullptr, nullptr)) {
        return failed("the pseudo console attribute");
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION process{};
    // The same command line again, marked as the inside run.
    SetEnvironmentVariableW(inside_variable, L"1");
    wchar_t* command_line = _wcsdup(GetCommandLineW());
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &process)) {
        return failed("starting the inside run");
    }
    if (WaitForSingleObject(process.hProcess, program_timeout_ms + 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 255);
        std::fprintf(stderr, "console_screen: the inside run did not end\n");
        return 201;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    ClosePseudoConsole(console);
    CloseHandle(input_write);
    WaitForSingleObject(drainer, 10000);
    if (status >= 200) {
        std::fprintf(stderr, "console_screen: the inside run failed with %lu\n", status);
    }
    return static_cast<int>(status);
}

// Writes `text` to `file` in UTF-8.
bool write_utf8(HANDLE file, const wchar_t* text, int length) {
    if (length == 0) {
        return true;
    }
    char bytes[screen_width * 4 + 64];
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, bytes, sizeof bytes, nullptr, nullptr);
    DWORD written = 0;
    return size > 0 && WriteFile(file, bytes, size, &written, nullptr) && written == DWORD(size);
}

int inside(unsigned code_page, bool read_only, const wchar_t* screen_path, const wchar_t* program) {
    SetEnvironmentVariableW(inside_variable, nullptr);
    if (code_page != 0 && (!SetConsoleOutputCP(code_page) || GetConsoleOutputCP() != code_page)) {
        return 210;
    }
    // The console itself, handed to PROGRAM as its standard handles: what this
    // run inherited from outside may be the test's pipes.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    HANDLE keyboard = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    HANDLE output = screen;
    if (read_only) {
        output = CreateFileW(L"CONOUT$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
    }
    if (screen == INVALID_HANDLE_VALUE || keyboard == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
        return 211;
    }

    wchar_t command_line[MAX_PATH + 8];
    std::swprintf(command_line, MAX_PATH + 8, L"\"%ls\"", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = keyboard;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return 212;
    }
    if (WaitForSingleObject(process.hProcess, program_timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 255);
        return 213;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);

    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info) || info.dwSize.X > screen_width * 4) {
        return 214;
    }
    HANDLE file = CreateFileW(screen_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 215;
    }
    wchar_t header[128];
    const int header_length =
        std::swprintf(header, 128, L"acp=%u oemcp=%u outputcp=%u width=%d\n", GetACP(), GetOEMCP(),
                      GetConsoleOutputCP(), info.dwSize.X);
    bool ok = write_utf8(file, header, header_length);
    const SHORT rows = info.dwCursorPosition.Y + (info.dwCursorPosition.X > 0 ? 1 : 0);
    for (SHORT row = 0; ok && row < rows; ++row) {
        wchar_t line[screen_width * 4 + 1];
        DWORD got = 0;
        ok = ReadConsoleOutputCharacterW(screen, line, info.dwSize.X, {0, row}, &got);
        while (got > 0 && line[got - 1] == L' ') {
            --got;
        }
        line[got++] = L'\n';
        ok = ok && write_utf8(file, line, static_cast<int>(got));
    }
    CloseHandle(file);
    return ok ? static_cast<int>(status) : 216;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: console_screen.exe CODEPAGE[:read-only] SCREEN PROGRAM\n");
        return 202;
    }
    if (GetEnvironmentVariableW(inside_variable, nullptr, 0) > 0) {
        wchar_t* rest = nullptr;
        const auto code_page = static_cast<unsigned>(std::wcstoul(argv[1], &rest, 10));
        return inside(code_page, std::wcscmp(rest, L":read-only") == 0, argv[2], argv[3]);
    }
    return outside();
}
