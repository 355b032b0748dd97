#include "tests/scripted_platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

Script script;
std::vector<std::string> trace;
int blocks_outstanding = 0;

namespace {

DWORD last_error = NO_ERROR;
int set_token = 0;  // what the opened set's handle points to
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
    trace.push_back("enum " + number(MemberIndex) + " cbSize " + number(DeviceInfoData->cbSize));
    if (DeviceInfoSet != &set_token) {
        return fail(ERROR_INVALID_PARAMETER);
    }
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
    const ScriptedElement& element = script.elements.at(DeviceInfoData->DevInst);
    if (!element.description) {
        return fail(element.description_error);
    }
    const auto required = static_cast<DWORD>(element.description->size() + 1);
    if (PropertyBuffer == nullptr || PropertyBufferSize < required) {
        *RequiredSize = required;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (element.filled_read_error != NO_ERROR) {
        return fail(element.filled_read_error);
    }
    std::memcpy(PropertyBuffer, element.description->c_str(), required);
    *RequiredSize = required;
    last_error = NO_ERROR;
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                 PDWORD RequiredSize) {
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
    // The block remembers its number just before the bytes handed out, and holds
    // exactly the bytes asked for, so a read past its end is caught by the
    // sanitizers. They start out as garbage unless LMEM_ZEROINIT asks for zeros.
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(int) + uBytes));
    std::memcpy(block, &allocations, sizeof(int));
    std::memset(block + sizeof(int), (uFlags & LMEM_ZEROINIT) ? 0 : 0xA5, uBytes);
    ++blocks_outstanding;
    return block + sizeof(int);
}

HLOCAL LocalFree(HLOCAL hMem) {
    auto* block = static_cast<unsigned char*>(hMem) - sizeof(int);
    int id = 0;
    std::memcpy(&id, block, sizeof(int));
    trace.push_back("free #" + number(static_cast<unsigned>(id)));
    std::free(block);
    --blocks_outstanding;
    return nullptr;
}

}  // extern "C"
