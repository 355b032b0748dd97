/*
 * Answers the device-information, last-error and local-memory calls from one global script instead
 * of real devices. Most calls first append a line to the trace, so failed calls are recorded too,
 * and then set the last error that GetLastError returns. Enumeration stores an element's index in
 * DevInst, and the later reads use that index to find the element again. Local blocks carry a
 * hidden header and a guard, which lets frees be matched to allocations and overreads be noticed.
 * All this state is shared, so scripted_reset must come before each run.
 */
#include "tests/scripted_platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__has_include) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without the sanitizer's header these do nothing, yet still use their arguments, so LocalAlloc
// and LocalFree need no conditions of their own.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

Script script;
std::vector<std::string> trace;
int blocks_outstanding = 0;

namespace {

// What precedes each local block (its number and size), and the guard after it.
constexpr std::size_t header = sizeof(int) + sizeof(SIZE_T);
constexpr std::size_t guard = 16;

DWORD last_error = NO_ERROR;
// Only its address matters: the other calls compare handles with it to recognise the opened set.
int set_token = 0;  // what the opened set's handle points to
// Counts failed allocations as well and never goes down within a script, so each block number is
// unique.
int allocations = 0;

BOOL fail(DWORD code) {
    last_error = code;
    return FALSE;
}

std::string number(unsigned long long value) {
    return std::to_string(value);
}

}  // namespace

void scripted_reset(Script next) {
    script = std::move(next);
    trace.clear();
    last_error = NO_ERROR;
    // Blocks still held are forgotten, not freed, so none should be carried across a reset.
    blocks_outstanding = 0;
    allocations = 0;
}

extern "C" {

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags) {
    trace.push_back(std::string("open ") + (ClassGuid == nullptr ? "any-class " : "class ") +
                    (Enumerator != nullptr ? Enumerator : "(none)") +
                    (hwndParent == nullptr ? " no-window " : " window ") + number(Flags));
    if (script.open_fails) {
        last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    last_error = NO_ERROR;
    return &set_token;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData) {
    // The record's size is written to the trace but not checked, which leaves that to the tests.
    trace.push_back("enum " + number(MemberIndex) + " cbSize " + number(DeviceInfoData->cbSize));
    if (DeviceInfoSet != &set_token) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Also covers the empty set, where index 0 is already past the end.
    if (MemberIndex >= script.elements.size()) {
        return fail(script.walk_end_error);
    }
    DeviceInfoData->DevInst = MemberIndex;
    last_error = NO_ERROR;
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD /*PropertyRegDataType*/,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    trace.push_back("read property " + number(Property) + " of " +
                    number(DeviceInfoData->DevInst) + (PropertyBuffer ? " into " : " no buffer ") +
                    number(PropertyBufferSize));
    if (DeviceInfoSet != &set_token) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // An index outside the script makes at() throw rather than read a wrong element.
    const ScriptedElement& element = script.elements.at(DeviceInfoData->DevInst);
    if (!element.description) {
        return fail(element.description_error);
    }
    const std::string& text = PropertyBuffer != nullptr && element.grown_description
                                  ? *element.grown_description
                                  : *element.description;
    // For a text of 3 characters this is 4, or 3 when the element is unterminated.
    const auto required = static_cast<DWORD>(text.size() + (element.unterminated ? 0 : 1));
    // The required size is stored before failing, since the caller allocates from it. RequiredSize
    // must therefore not be null.
    if (PropertyBuffer == nullptr || PropertyBufferSize < required) {
        *RequiredSize = required;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Tested only after the size check, so that the size query still succeeds in giving a size and
    // the failure comes once a block exists.
    if (element.filled_read_error != NO_ERROR) {
        return fail(element.filled_read_error);
    }
    // c_str() has a NUL right after the text, so the same copy includes it or stops just short of
    // it, depending on the required size.
    std::memcpy(PropertyBuffer, text.c_str(), required);
    *RequiredSize = required;
    last_error = NO_ERROR;
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                 PDWORD RequiredSize) {
    // The number of blocks held at this moment is recorded so that a test can tell whether the
    // description was freed earlier.
    trace.push_back("read id of " + number(DeviceInfoData->DevInst) + " size " +
                    number(DeviceInstanceIdSize) +
                    (RequiredSize == nullptr ? " no-required" : " required") + " blocks " +
                    number(static_cast<unsigned>(blocks_outstanding)));
    if (DeviceInfoSet != &set_token) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const ScriptedElement& element = script.elements.at(DeviceInfoData->DevInst);
    if (!element.instance_id) {
        return fail(ERROR_INVALID_DATA);
    }
    if (element.instance_id->size() + 1 > DeviceInstanceIdSize) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(DeviceInstanceId, element.instance_id->c_str(), element.instance_id->size() + 1);
    last_error = NO_ERROR;
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    // A wrong handle is not refused, but the trace line gives it away.
    trace.push_back(DeviceInfoSet == &set_token ? "destroy set" : "destroy other");
    last_error = NO_ERROR;
    return TRUE;
}

DWORD GetLastError(void) {
    return last_error;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    ++allocations;
    trace.push_back("alloc #" + number(static_cast<unsigned>(allocations)) + " flags " +
                    number(uFlags) + " size " + number(uBytes));
    if (script.allocations_fail) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // The block remembers its number and size just before the bytes handed out,
    // which start out as garbage unless LMEM_ZEROINIT asks for zeros. A guard
    // of printable bytes follows them: a read past the block's end shows up in
    // the output, and the sanitizers stop it.
    auto* block = static_cast<unsigned char*>(std::malloc(header + uBytes + guard));
    // Copied bytewise because the size that follows a four-byte number is not aligned for an
    // eight-byte type.
    std::memcpy(block, &allocations, sizeof(int));
    std::memcpy(block + sizeof(int), &uBytes, sizeof(SIZE_T));
    std::memset(block + header, (uFlags & LMEM_ZEROINIT) ? 0 : 0xA5, uBytes);
    std::memset(block + header + uBytes, 'Z', guard);
    // Poisoning has to come after the guard is filled, as writing to poisoned memory would itself
    // be reported.
    ASAN_POISON_MEMORY_REGION(block + header + uBytes, guard);
    ++blocks_outstanding;
    return block + header;
}

HLOCAL LocalFree(HLOCAL hMem) {
    // Works only for a pointer that LocalAlloc returned, because the number and size are read from
    // just before it.
    auto* block = static_cast<unsigned char*>(hMem) - header;
    int id = 0;
    std::memcpy(&id, block, sizeof(int));
    SIZE_T size = 0;
    std::memcpy(&size, block + sizeof(int), sizeof(SIZE_T));
    // The stored size locates the guard, which is made accessible again before the memory goes
    // back to the allocator.
    ASAN_UNPOISON_MEMORY_REGION(block + header + size, guard);
    trace.push_back("free #" + number(static_cast<unsigned>(id)));
    std::free(block);
    --blocks_outstanding;
    return nullptr;
}

}  // extern "C"
