#include "app/windows/app_icon.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>

QIcon bundleIcon(const QString& bundlePath, const QString& identifier) {
  QIcon icon;
  QDirIterator it(bundlePath + QStringLiteral("/Contents/Resources/icons/hicolor"),
                  {identifier + QStringLiteral(".png")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString file = it.next();
    // The X server refuses a window icon property holding every size (the 512 px one alone is
    // 1 MiB): the window gets those up to 256 px, the menu takes the rest from the icon theme.
    const QStringList size = file.section(u'/', -3, -3).split(u'x');  // <size>x<size>/apps/<name>
    if (size.size() == 2 && size[0].toInt() > 0 && size[0].toInt() <= 256) icon.addFile(file);
  }
  return icon;
}

QPixmap AppIconProvider::requestPixmap(const QString&, QSize* size, const QSize& requestedSize) {
  const QSize wanted = requestedSize.isValid() ? requestedSize : QSize(64, 64);
  const QIcon icon = QGuiApplication::windowIcon();
  QPixmap pixmap = icon.isNull() ? QPixmap() : icon.pixmap(wanted);
  if (pixmap.isNull()) {
    pixmap = QPixmap(wanted);
    pixmap.fill(Qt::transparent);
  }
  if (size) *size = pixmap.size();
  return pixmap;
}
