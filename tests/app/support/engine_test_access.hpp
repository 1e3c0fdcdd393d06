#pragma once

#include "app/engine_link/engine.hpp"

#include <QProcess>

// Lets tests put an Engine into a state (a start-up report, a running process, merge state) and call
// its private steps directly.
struct EngineTestAccess {
  static void setStartup(Engine& e, std::optional<Startup> s) { e.setStartup(std::move(s)); }
  static void setProcess(Engine& e, QProcess* p) { e.process_ = p; }
  // A sleeping process of the test's own stands in for the engine's, whose admin API is `port`.
  static bool startStandIn(Engine& e, QProcess& stand, quint16 port) {
    stand.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    if (!stand.waitForStarted()) return false;
    setProcess(e, &stand);
    setStartup(e, Startup{QStringLiteral("pin"), 1, 2, port, QStringLiteral("tok")});
    return true;
  }
  // The stand-in is the test's own: the engine lets go of it before it ends.
  static void endStandIn(Engine& e, QProcess& stand) {
    setProcess(e, nullptr);
    stand.kill();
    stand.waitForFinished();
  }
  static QProcess* process(Engine& e) { return e.process_; }
  static void setDevices(Engine& e, QList<Device> d) { e.setDevices(std::move(d)); }
  static void setLastPairing(Engine& e, std::optional<PairingReceipt> r) { e.setLastPairing(std::move(r)); }
  static void setDriveWaiting(Engine& e, QSet<QString> ids) { e.driveWaiting_ = std::move(ids); }
  static void setUsbReady(Engine& e, bool ready) { e.setUsbReady(ready); }
  static void setUsbMessage(Engine& e, QString m) { e.setUsbMessage(std::move(m)); }
  static void setDriveRoots(Engine& e, QMap<QString, QString> r) { e.setDriveRoots(std::move(r)); }
  static void setTaskRevision(Engine& e, std::optional<QString> r) { e.taskRevision_ = std::move(r); }
  static void applyTaskSnapshot(Engine& e, const QList<Transfer>& t, bool delta, const QDateTime& at) {
    e.applyTaskSnapshot(t, delta, at);
  }
  static void setFinderCacheFolder(Engine& e, QString folder) { e.setFinderCacheFolder(std::move(folder)); }
  static void setDriveAvailable(Engine& e, QSet<QString> a) { e.setDriveAvailable(std::move(a)); }
  static void setDriveActivity(Engine& e, QMap<QString, DriveActivity> a) {
    e.setDriveActivity(std::move(a));
  }
  static void setFinderHistory(Engine& e, QList<FinderEntry> h) { e.setFinderHistory(std::move(h)); }
  static const QMap<QString, QUrl>& driveSources(const Engine& e) { return e.driveSources_; }
  static bool hasMount(const Engine& e, const QString& id) { return e.mounts_.contains(id); }
  static bool hasFinderRefresh(const Engine& e) { return e.finderRefreshTask_.has_value(); }
  static QCoro::Task<QString> mountPhone(Engine& e, Device d) { return e.mountPhone(std::move(d)); }
  static QCoro::Task<QString> askFilePanel(Engine& e, QString mode, QString title, QString fileName) {
    return e.askFilePanel(std::move(mode), std::move(title), std::move(fileName));
  }
  static bool hasUsbRepair(const Engine& e) { return e.usbRepair_.has_value(); }
  static bool hasUsbProbe(const Engine& e) { return e.usbProbe_.has_value(); }
};
