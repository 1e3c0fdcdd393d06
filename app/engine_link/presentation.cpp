/*
 * Supplies the sidebar's texts, icon names and device order, and builds its rows. Row building
 * groups devices by name, ranks each group against one fixed time, splits it into current and
 * stale devices, then sorts the finished rows with the comparison that also orders plain device
 * lists.
 */
#include "app/engine_link/presentation.hpp"

#include <QCollator>
#include <QHash>
#include <QLocale>

#include <algorithm>

QString connectionTitle(DeviceConnection connection) {
  switch (connection) {
    case DeviceConnection::offline: return QStringLiteral("等待手机上线");
    case DeviceConnection::verifying: return QStringLiteral("等待确认连接");
    case DeviceConnection::wifi: return QStringLiteral("Wi-Fi 在线");
    case DeviceConnection::usb: return QStringLiteral("USB 已连接");
  }
  return {};
}

QString connectionSymbol(DeviceConnection connection) {
  switch (connection) {
    case DeviceConnection::offline:
    case DeviceConnection::verifying: return QStringLiteral("circle");
    case DeviceConnection::wifi: return QStringLiteral("wifi");
    case DeviceConnection::usb: return QStringLiteral("cable.connector");
  }
  return {};
}

namespace {

// The natural name order of the user's locale. Qt compares plainly (numbers as text) under the C
// locale, so a C or POSIX session uses English rules instead.
const QCollator& nameCollator() {
  // Built once per thread on first use, since one QCollator must not be used by several threads at
  // once. A thread keeps its collator even if the system locale changes later.
  thread_local const QCollator collator = [] {
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator c(locale);
    c.setNumericMode(true);
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  return collator;
}

}  // namespace

bool deviceOrderLess(const Device& a, const Device& b) {
  const int byName = nameCollator().compare(a.name, b.name);
  // Case is ignored, so "Phone" and "phone" compare as 0 and fall through to the ids.
  if (byName != 0) return byName < 0;
  return a.id < b.id;  // names the collator finds equal still get one order
}

void sortInDeviceOrder(QList<Device>& devices) {
  std::stable_sort(devices.begin(), devices.end(), deviceOrderLess);
}

QList<SidebarDevice> SidebarDevice::rows(const QList<Device>& devices, const QDateTime& now) {
  // Names group by exact text once canonical equivalents are made the same.
  QHash<QString, QList<Device>> groups;
  // QHash has no dependable iteration order, so this list remembers the order in which names first
  // appear.
  QList<QString> groupOrder;
  for (const Device& d : devices) {
    const QString key = d.name.normalized(QString::NormalizationForm_C);
    if (!groups.contains(key)) groupOrder.append(key);
    groups[key].append(d);
  }

  QList<SidebarDevice> rows;
  for (const QString& key : groupOrder) {
    QList<Device> group = groups.value(key);
    // Online devices come first, then the latest seen, then the lowest id. The first element leads
    // the group below.
    std::sort(group.begin(), group.end(), [&now](const Device& a, const Device& b) {
      const bool ao = a.online(now), bo = b.online(now);
      if (ao != bo) return ao;
      if (a.lastSeen != b.lastSeen) return a.lastSeen > b.lastSeen;
      return a.id < b.id;
    });
    QList<Device> current, stale;
    // An identified device stays current even while offline.
    for (const Device& d : group) (d.online(now) || d.isIdentified() ? current : stale).append(d);
    // A name never vanishes: with no current device, the most recently seen stale one gets the
    // row. Stale A, B, C become row A with B and C in `older`.
    const QList<Device> primary = current.isEmpty() ? QList<Device>{stale.first()} : current;
    const bool labelled = primary.size() >= 2;
    for (qsizetype i = 0; i < primary.size(); ++i) {
      SidebarDevice row;
      row.device = primary[i];
      if (i == 0)
        for (const Device& d : stale)
          if (d.id != row.device.id) row.older.append(d);
      // Two current devices named "Pixel" need telling apart: id "a1b2c3d4" gives "Pixel ·
      // a1b2c3".
      row.label =
          labelled ? row.device.name + QStringLiteral(" · ") + row.device.id.left(6) : row.device.name;
      rows.append(row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SidebarDevice& a, const SidebarDevice& b) {
    return deviceOrderLess(a.device, b.device);
  });
  return rows;
}
