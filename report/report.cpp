#include "report/report.h"

#include <cstring>

#include "platform/device_api.h"

namespace {

constexpr DWORD instance_id_size = 10240;
// The vendor and product identifiers stand at fixed positions of an instance
// identifier of the form USB\VID_vvvv&PID_pppp\instance.
constexpr DWORD vendor_position = 8;
constexpr DWORD product_position = 17;
constexpr DWORD field_length = 4;
// Everything the two fields are cut from: positions 0 to 20.
constexpr DWORD identifier_prefix = product_position + field_length;

// Writes at most `limit` bytes of `text`, up to its first NUL. Control bytes
// become '?', so that a device's text can neither split its line nor send
// escape sequences to the console.
void write_text(std::FILE* out, const char* text, std::size_t limit) {
    for (std::size_t i = 0; i < limit && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::fputc(byte < 0x20 || byte == 0x7F ? '?' : byte, out);
    }
}

}  // namespace

int run_report(std::FILE* out) {
    HDEVINFO device_set =
        SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (device_set == INVALID_HANDLE_VALUE) {
        return 1;
    }

    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(SP_DEVINFO_DATA);
    char instance_id[instance_id_size];
    char vendor[field_length + 1];
    char product[field_length + 1];

    DWORD walk_index = 0;
    while (SetupDiEnumDeviceInfo(device_set, walk_index, &device)) {
        char* description = nullptr;
        DWORD description_size = 0;
        DWORD description_capacity = 0;  // size of the block `description` points to
        DWORD data_type = 0;
        while (!SetupDiGetDeviceRegistryPropertyA(device_set, &device, SPDRP_DEVICEDESC, &data_type,
                                                  reinterpret_cast<PBYTE>(description),
                                                  description_size, &description_size)) {
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
                break;
            }
            if (description != nullptr) {
                LocalFree(description);
            }
            description = static_cast<char*>(LocalAlloc(LPTR, description_size));
            if (description == nullptr) {
                break;  // out of memory: no description rather than endless retries
            }
            description_capacity = description_size;
        }

        std::fputs("Device: ", out);
        if (description != nullptr) {
            write_text(out, description, description_capacity);
        } else {
            std::fputs("(null)", out);
        }
        std::fputc('\n', out);
        if (description != nullptr) {
            LocalFree(description);
        }

        // Clear what the fields are cut from, so that a short or unreadable
        // identifier never shows what an earlier device left there.
        std::memset(instance_id, 0, identifier_prefix);
        SetupDiGetDeviceInstanceIdA(device_set, &device, instance_id, instance_id_size, nullptr);
        vendor[field_length] = '\0';
        product[field_length] = '\0';
        std::memcpy(vendor, instance_id + vendor_position, field_length);
        std::memcpy(product, instance_id + product_position, field_length);
        std::fputs("VID:", out);
        write_text(out, vendor, field_length);
        std::fputs(" PID: ", out);
        write_text(out, product, field_length);
        std::fputc('\n', out);

        ++walk_index;
    }

    int status = 1;
    const DWORD walk_end = GetLastError();
    if (walk_end == NO_ERROR || walk_end == ERROR_NO_MORE_ITEMS) {
        SetupDiDestroyDeviceInfoList(device_set);
        status = 0;
    }
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        status = 1;  // lines were lost
    }
    return status;
}
