// The device-information operations, by their Windows names, answered from a
// snapshot of sysfs (sysfs_snapshot.h) taken when a set is opened. The walk
// then reaches each element in constant time, and a device unplugged during
// the walk still reports what it had when the set was opened. Where some
// device present could not be read, the walk ends after the last device with
// the reason instead of ERROR_NO_MORE_ITEMS.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/device_api.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/sysfs_snapshot.h"

namespace {

constexpr const char* default_devices_dir = "/sys/bus/usb/devices";
// "USB\VID_vvvv&PID_pppp\" before the entry name.
constexpr std::size_t instance_prefix = 22;

thread_local DWORD last_error = NO_ERROR;
const char* devices_dir = default_devices_dir;

BOOL fail(DWORD code) {
    last_error = code;
    return FALSE;
}

BOOL succeed() {
    last_error = NO_ERROR;
    return TRUE;
}

// The element that `data` names, or null with the last-error code set.
const SnapshotDevice* element(HDEVINFO set, const SP_DEVINFO_DATA* data) {
    if (set == nullptr || set == INVALID_HANDLE_VALUE) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* snapshot = static_cast<const DeviceSnapshot*>(set);
    if (data == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        fail(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->DevInst >= snapshot->device_count) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &snapshot->devices[data->DevInst];
}

}  // namespace

void sysfs_set_devices_dir(const char* dir) {
    devices_dir = dir != nullptr ? dir : default_devices_dir;
}

extern "C" {

HDEVINFO SetupDiGetClassDevsA(const GUID* /*ClassGuid*/, PCSTR Enumerator, HWND /*hwndParent*/,
                              DWORD /*Flags*/) {
    // Only the USB enumerator exists here, and only present devices are listed.
    if (Enumerator == nullptr || strcasecmp(Enumerator, "USB") != 0) {
        last_error = ERROR_INVALID_DATA;
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = NO_ERROR;
    DeviceSnapshot* snapshot = take_snapshot(devices_dir, &error);
    if (snapshot == nullptr) {
        last_error = error;
        return INVALID_HANDLE_VALUE;
    }
    last_error = NO_ERROR;
    return snapshot;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData) {
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE ||
        DeviceInfoData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    const auto* snapshot = static_cast<const DeviceSnapshot*>(DeviceInfoSet);
    if (MemberIndex >= snapshot->device_count) {
        // Past the last device read; where some could not be read, the reason.
        return fail(snapshot->walk_end_error != NO_ERROR ? snapshot->walk_end_error : ERROR_NO_MORE_ITEMS);
    }
    DeviceInfoData->ClassGuid = GUID{};
    DeviceInfoData->DevInst = MemberIndex;
    DeviceInfoData->Reserved = 0;
    return succeed();
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    const SnapshotDevice* device = element(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr) {
        return FALSE;
    }
    if (Property != SPDRP_DEVICEDESC || device->description_offset == no_description) {
        return fail(ERROR_INVALID_DATA);
    }
    const auto required = static_cast<DWORD>(device->description_size);
    if (PropertyRegDataType != nullptr) {
        *PropertyRegDataType = REG_SZ;
    }
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (PropertyBuffer == nullptr || PropertyBufferSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(PropertyBuffer, static_cast<const DeviceSnapshot*>(DeviceInfoSet)->text + device->description_offset,
                required);
    return succeed();
}

// USB\VID_vvvv&PID_pppp\ and the sysfs entry name: a location-based instance
// part, like the one Windows gives a device without a serial number.
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                 PDWORD RequiredSize) {
    const SnapshotDevice* device = element(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr) {
        return FALSE;
    }
    const auto required = static_cast<DWORD>(instance_prefix + device->entry_name_length + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    char* out = DeviceInstanceId;
    std::memcpy(out, "USB\\VID_", 8);
    std::memcpy(out + 8, device->vendor_id, 4);
    std::memcpy(out + 12, "&PID_", 5);
    std::memcpy(out + 17, device->product_id, 4);
    out[21] = '\\';
    std::memcpy(out + instance_prefix, static_cast<const DeviceSnapshot*>(DeviceInfoSet)->text + device->entry_name_offset,
                device->entry_name_length + 1);
    return succeed();
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    free_snapshot(static_cast<DeviceSnapshot*>(DeviceInfoSet));
    return succeed();
}

DWORD GetLastError(void) {
    return last_error;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // Every block is zero-filled, whether or not LMEM_ZEROINIT asks for it.
    (void)uFlags;
    void* block = std::calloc(1, uBytes == 0 ? 1 : uBytes);
    if (block == nullptr) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return block;
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

}  // extern "C"
