#pragma once

#include <QIcon>
#include <QQuickImageProvider>
#include <QString>

// The application's window icon from its bundle: the sizes up to 256 px under
// Contents/Resources/icons/hicolor named after the bundle identifier. A null icon when the bundle
// carries none.
QIcon bundleIcon(const QString& bundlePath, const QString& identifier);

// Gives the views the application's window icon as "image://appicon/<any name>" (the sidebar
// heading shows it); a transparent picture while the application has none.
class AppIconProvider : public QQuickImageProvider {
 public:
  AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
  QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};
