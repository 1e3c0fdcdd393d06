#pragma once

#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/update/mac_updater.hpp"
#include "app/windows/app_icon.hpp"
#include "app/windows/workbench_controls.hpp"

#include <QtQuickTest/quicktest.h>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

// The main window as the program makes it, over models the test owns, with ways to find its items
// by object name, click them and take screenshots.
struct WindowFixture {
  QQmlApplicationEngine qml;
  QQuickWindow* window = nullptr;
  WorkbenchControls* controls = nullptr;

  bool load(Engine& engine, ChatBackups& backups, MacUpdater& updater) {
    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    qml.addImageProvider(QStringLiteral("appicon"), new AppIconProvider);
    qml.setInitialProperties({{QStringLiteral("engine"), QVariant::fromValue(&engine)},
                              {QStringLiteral("backups"), QVariant::fromValue(&backups)},
                              {QStringLiteral("updater"), QVariant::fromValue(&updater)}});
    qml.load(QUrl(QStringLiteral("qrc:/qt/qml/Ostrane/Main.qml")));
    if (qml.rootObjects().size() != 1) return false;
    window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
    controls = window ? window->findChild<WorkbenchControls*>(QStringLiteral("controls")) : nullptr;
    return window && controls && QTest::qWaitForWindowExposed(window);
  }

  static QQuickItem* findIn(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
      if (QQuickItem* found = findIn(child, name)) return found;
    return nullptr;
  }
  // A visible item of that name (hidden items of the same name are skipped).
  QQuickItem* item(const QString& name, QQuickItem* under = nullptr) const {
    QQuickItem* found = findIn(under ? under : window->contentItem(), name);
    return found;
  }
  static bool shown(QQuickItem* item) { return item && item->isVisible() && item->opacity() > 0; }

  void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) {
    // Rows added by the last poll are placed when the next frame is prepared.
    QVERIFY(QQuickTest::qWaitForPolish(item));
    QTest::qWait(50);
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(window, button, {}, at);
  }

  void screenshot(const QString& name) {
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (shots.isEmpty() || !QDir().mkpath(shots)) return;
    QTest::qWait(150);  // let animations of popups finish
    QVERIFY(window->grabWindow().save(QDir(shots).filePath(name + QStringLiteral(".png"))));
  }
};
