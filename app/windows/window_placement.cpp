/*
 * Keeps a window's rectangle in QSettings and fits it to a screen when it is read back. restored
 * picks the screen and leaves the arithmetic to fitted; an empty map means that there is no
 * placement to apply.
 */
#include "app/windows/window_placement.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QWindow>

#include <algorithm>

namespace {

const QString geometryKey = QStringLiteral("workbench/geometry");

}  // namespace

namespace WindowPlacement {

QRect fitted(const QRect& saved, const QRect& screen, const QSize& minimum) {
  if (!saved.isValid() || !screen.isValid()) return {};
  // The minimum is applied last and wins over the screen: 1000 saved on a screen 800 wide with a
  // minimum of 900 gives 900.
  const int width = std::max(std::min(saved.width(), screen.width()), minimum.width());
  const int height = std::max(std::min(saved.height(), screen.height()), minimum.height());
  // Inside the screen's area; a window larger than a small screen keeps its top left corner on it.
  const int x = std::max(screen.left(), std::min(saved.x(), screen.right() + 1 - width));
  // QRect::bottom() is the last row inside the area, hence the + 1: for rows 0 to 1079 and a
  // height of 700, y is at most 380.
  const int y = std::max(screen.top(), std::min(saved.y(), screen.bottom() + 1 - height));
  return {x, y, width, height};
}

QVariantMap restored(const QSize& minimum) {
  const QRect saved = QSettings().value(geometryKey).toRect();
  if (!saved.isValid()) return {};
  // The window's centre decides the screen; it may lie on none, for example after a monitor was
  // unplugged.
  QScreen* screen = QGuiApplication::screenAt(saved.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  const QRect place = fitted(saved, screen->availableGeometry(), minimum);
  if (!place.isValid()) return {};
  return {{QStringLiteral("x"), place.x()},
          {QStringLiteral("y"), place.y()},
          {QStringLiteral("width"), place.width()},
          {QStringLiteral("height"), place.height()}};
}

void save(const QWindow& window) {
  if (window.windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
  if (!window.geometry().isValid()) return;
  QSettings().setValue(geometryKey, window.geometry());
}

}  // namespace WindowPlacement
