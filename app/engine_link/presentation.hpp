#pragma once

#include "app/engine_link/records.hpp"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

// How the application presents the engine's devices: link state, the device order and the rows of
// the phone sidebar.

namespace DeviceConnectionNS {
Q_NAMESPACE
// A device's link state, in this order.
enum class DeviceConnection { offline, verifying, wifi, usb };
Q_ENUM_NS(DeviceConnection)
}  // namespace DeviceConnectionNS
using DeviceConnectionNS::DeviceConnection;

QString connectionTitle(DeviceConnection connection);
// The name of the connection's icon.
QString connectionSymbol(DeviceConnection connection);

// The device order: names in the locale's natural order ("x2" before "x10"), then ids.
bool deviceOrderLess(const Device& a, const Device& b);
void sortInDeviceOrder(QList<Device>& devices);

// One row of the sidebar: a device that matters now, with the stale devices of its name folded
// under the first row of that name.
struct SidebarDevice {
  Q_GADGET
  Q_PROPERTY(QString id READ id CONSTANT)
  Q_PROPERTY(Device device MEMBER device CONSTANT)
  Q_PROPERTY(QList<Device> older MEMBER older CONSTANT)
  Q_PROPERTY(QString label MEMBER label CONSTANT)

 public:
  Device device;
  QList<Device> older;
  QString label;

  QString id() const { return device.id; }
  bool operator==(const SidebarDevice&) const = default;

  static QList<SidebarDevice> rows(const QList<Device>& devices, const QDateTime& now);
};

Q_DECLARE_METATYPE(SidebarDevice)
