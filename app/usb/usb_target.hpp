#pragma once

#include <QString>
#include <QStringList>

// One phone mapped over adb: the adb program and the leading arguments that select that phone for
// every adb command. Never coded as JSON.
struct USBTarget {
  QString adb;
  QStringList arguments;

  bool operator==(const USBTarget&) const = default;
};
