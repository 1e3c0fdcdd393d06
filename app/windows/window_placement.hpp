#pragma once

#include <QRect>
#include <QSize>
#include <QVariantMap>

class QWindow;

// The main window's size and place, kept between runs in the application's settings.
namespace WindowPlacement {

// `saved` fitted into `screen` (the screen's available area): no larger than it and no smaller
// than `minimum`, moved inside it. An empty rectangle for an invalid `saved`.
QRect fitted(const QRect& saved, const QRect& screen, const QSize& minimum);

// The window's stored geometry, fitted to the screen it lies on (else the primary screen), as the
// initial properties "x", "y", "width" and "height" of a window; empty when none is stored.
QVariantMap restored(const QSize& minimum);

// Stores the window's geometry (the one it returns to from a maximized or full-screen state is not
// known to Qt, so those states are not stored).
void save(const QWindow& window);

}  // namespace WindowPlacement
