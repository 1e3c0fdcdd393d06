#include "platform/usb_interfaces.hpp"

#include <QDir>
#include <QFile>

namespace ostrane::platform {

namespace {

// One attribute of an interface folder: two hexadecimal digits and a line feed.
std::optional<int> readHexAttribute(const QString& folder, const char* name) {
  QFile file(folder + QLatin1Char('/') + QLatin1String(name));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = file.read(16).trimmed();
  bool ok = false;
  const int value = text.toInt(&ok, 16);
  if (!ok || text.isEmpty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> countAndroidDebugInterfaces(const QString& root) {
  QDir dir(root);
  if (!dir.exists() || !dir.isReadable()) return std::nullopt;
  // The entries are links to device and interface folders; only interfaces carry bInterfaceClass.
  const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
  int count = 0;
  for (const QString& entry : entries) {
    const QString folder = dir.filePath(entry);
    if (readHexAttribute(folder, "bInterfaceClass") != 0xff) continue;
    if (readHexAttribute(folder, "bInterfaceSubClass") != 0x42) continue;
    if (readHexAttribute(folder, "bInterfaceProtocol") != 0x01) continue;
    ++count;
  }
  return count;
}

}  // namespace ostrane::platform
