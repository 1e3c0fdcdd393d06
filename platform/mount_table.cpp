/*
 * Answers mount questions from the text of /proc/self/mountinfo. One parser turns that text into a
 * list of mount points, and the single-path test searches its result. The functions that take no
 * text read the table afresh on each call and pass it on, so no state is kept between calls.
 */
#include "platform/mount_table.hpp"

#include <QDir>
#include <QFile>
#include <QList>

namespace ostrane::platform {

namespace {

QString standardized(const QString& path) { return QDir::cleanPath(path); }

}  // namespace

// mountinfo escapes blanks, tabs, newlines and backslashes in paths as three octal digits.
QByteArray unescapeMountField(const QByteArray& field) {
  QByteArray out;
  out.reserve(field.size());
  for (qsizetype i = 0; i < field.size(); ++i) {
    // An escape needs three characters after the backslash; a shorter tail, or digits that are not
    // octal, is copied as it stands. "\040" is octal 40, so 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool ok = false;
      const int code = field.mid(i + 1, 3).toInt(&ok, 8);
      if (ok) {
        out.append(char(code));
        i += 3;
        continue;
      }
    }
    out.append(field[i]);
  }
  return out;
}

QStringList mountPointsIn(const QByteArray& mountinfo) {
  QStringList points;
  for (const QByteArray& line : mountinfo.split('\n')) {
    // Split before unescaping: a blank inside a path is still "\040" here and cannot cut the path
    // in two.
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 5) continue;
    points.append(QString::fromUtf8(unescapeMountField(fields[4])));
  }
  return points;
}

QStringList mountPoints() {
  QFile table(QStringLiteral("/proc/self/mountinfo"));
  if (!table.open(QIODevice::ReadOnly)) return {};
  return mountPointsIn(table.readAll());
}

bool isMountPointIn(const QByteArray& mountinfo, const QString& path) {
  if (path.isEmpty()) return false;
  // Both sides are cleaned as text, so "/mnt/usb/" matches "/mnt/usb"; symbolic links are not
  // resolved.
  const QString wanted = standardized(path);
  for (const QString& mountPoint : mountPointsIn(mountinfo))
    if (standardized(mountPoint) == wanted) return true;
  return false;
}

bool isMountPoint(const QString& path) {
  QFile table(QStringLiteral("/proc/self/mountinfo"));
  if (!table.open(QIODevice::ReadOnly)) return false;
  return isMountPointIn(table.readAll(), path);
}

}  // namespace ostrane::platform
