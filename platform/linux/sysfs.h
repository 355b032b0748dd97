// Extras of the sysfs platform layer, beyond the device-information operations.
#pragma once

// Points the layer at another directory laid out like /sys/bus/usb/devices.
// Sets opened afterwards are read from there; null restores the default. The
// layer keeps the pointer, so the string must outlive the sets opened with it.
void sysfs_set_devices_dir(const char* dir);
