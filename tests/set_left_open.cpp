/*
 * Wraps the opening and release of device sets to remember the handle opened last, so that
 * release_set_left_open can release it if no wrapped call has.
 */
#include "tests/set_left_open.h"

#include "platform/device_api.h"

namespace {
HDEVINFO left_open = INVALID_HANDLE_VALUE;
}  // namespace

extern "C" {

HDEVINFO __real_SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL __real_SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

HDEVINFO __wrap_SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
    left_open = __real_SetupDiGetClassDevsA(ClassGuid, Enumerator, hwndParent, Flags);
    return left_open;
}

BOOL __wrap_SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    // Releasing some other set must not clear the remembered handle, or the set left open would be
    // missed.
    if (DeviceInfoSet == left_open) {
        left_open = INVALID_HANDLE_VALUE;
    }
    return __real_SetupDiDestroyDeviceInfoList(DeviceInfoSet);
}

}  // extern "C"

void release_set_left_open() {
    if (left_open != INVALID_HANDLE_VALUE) {
        __real_SetupDiDestroyDeviceInfoList(left_open);
        left_open = INVALID_HANDLE_VALUE;
    }
}
