#include "report/report.h"

#include <cstring>

#include "platform/device_api.h"
#include "platform/report_output.h"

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
// become '?' (in `text` itself, the report's own buffer), so that a device's
// text can neither split its line nor send escape sequences to the console.
void write_device_text(ReportOutput& out, char* text, std::size_t limit) {
    std::size_t length = 0;
    for (; length < limit && text[length] != '\0'; ++length) {
        const auto byte = static_cast<unsigned char>(text[length]);
        if (byte < 0x20 || byte == 0x7F) {
            text[length] = '?';
        }
    }
    write_text(out, text, length);
}

// Writes the report's own text.
template <std::size_t size>
void write_literal(ReportOutput& out, const char (&text)[size]) {
    write_text(out, text, size - 1);
}

}  // namespace

int run_report(std::FILE* stream) {
    HDEVINFO device_set =
        SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (device_set == INVALID_HANDLE_VALUE) {
        return 1;
    }

    ReportOutput out = open_output(stream);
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

        write_literal(out, "Device: ");
        if (description != nullptr) {
            write_device_text(out, description, description_capacity);
        } else {
            write_literal(out, "(null)");
        }
        end_line(out);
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
        write_literal(out, "VID:");
        write_device_text(out, vendor, field_length);
        write_literal(out, " PID: ");
        write_device_text(out, product, field_length);
        end_line(out);

        ++walk_index;
    }

    // The walk's end code is read before the set is released, which sets a
    // code of its own; the set is released however the walk ended.
    const DWORD walk_end = GetLastError();
    int status = (walk_end == NO_ERROR || walk_end == ERROR_NO_MORE_ITEMS) ? 0 : 1;
    SetupDiDestroyDeviceInfoList(device_set);
    if (!close_output(out)) {
        status = 1;  // lines were lost
    }
    return status;
}
