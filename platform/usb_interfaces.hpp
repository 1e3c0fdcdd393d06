#pragma once
// USB interfaces that the kernel sees, read from sysfs.

#include <QString>
#include <optional>

namespace ostrane::platform {

inline constexpr char usbDevicesRoot[] = "/sys/bus/usb/devices";

// The number of USB interfaces with class ff, subclass 42 and protocol 01, the interface an
// Android phone offers while USB debugging is on. None when the folder cannot be read.
std::optional<int> countAndroidDebugInterfaces(const QString& root = QString::fromLatin1(usbDevicesRoot));

}  // namespace ostrane::platform
