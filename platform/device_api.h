// The report is written against the device-installation operations, by their Windows names;
// Windows provides them itself, and on Linux platform/linux provides them from sysfs.
//
// On Windows this header takes them (setupapi.dll and kernel32) from the
// toolchain's headers. Everywhere else it declares the same names, types and
// constants itself, and the platform layer that the build chooses implements
// them with the same contract.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>

#ifndef _WIN64
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "the 32-bit element record is 28 bytes");
#endif

#else

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using BOOL = int;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using PBYTE = BYTE*;
using PDWORD = DWORD*;
using PSTR = char*;
using PCSTR = const char*;
using HANDLE = void*;
using HWND = void*;
using HLOCAL = void*;
using HDEVINFO = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0)))

// SetupDiGetClassDevsA flags
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u

// Device registry properties
#define SPDRP_DEVICEDESC 0x00000000u

// Registry value types
#define REG_SZ 1u

// Last-error codes
#define NO_ERROR 0u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_INVALID_USER_BUFFER 1784u

// Local heap flags
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

extern "C" {

// A snapshot of the present devices enumerated by `Enumerator`, or
// INVALID_HANDLE_VALUE with the reason in the last-error code.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags);

// Fills `DeviceInfoData` for element `MemberIndex`; FALSE with ERROR_NO_MORE_ITEMS
// past the last one, FALSE with another code on any other failure.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData);

// Copies the property, NUL included, into `PropertyBuffer`. When the buffer is
// missing or too small: FALSE, ERROR_INSUFFICIENT_BUFFER and the size needed in
// `*RequiredSize`. When the element has no such property: FALSE, another code.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);

// Copies the element's instance identifier, NUL included, into `DeviceInstanceId`.
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                 PDWORD RequiredSize);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// The calling thread's last-error code.
DWORD GetLastError(void);

// With LPTR: a zero-filled block of `uBytes` bytes, or null.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Null on success.
HLOCAL LocalFree(HLOCAL hMem);

}  // extern "C"

#endif
