// Extras of the sysfs platform layer, beyond the device-information operations.
#pragma once

// Points the layer at another directory laid out like /sys/bus/usb/devices.
// Sets opened afterwards are read from there; null restores the default. Where
// it is missing, the directory two levels above it (bus/) tells a kernel
// without USB (an empty set) from no sysfs there at all (a failure). The
// layer keeps the pointer, so the string must outlive the sets opened with it.
void sysfs_set_devices_dir(const char* dir);
