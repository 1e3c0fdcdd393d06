#pragma once
// Fakes of the platform facilities behind the phone volume: a mount table the test controls and a
// file manager that records what it was asked to show or refresh.
#include <QCoroTimer>
#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <chrono>

#include "platform/file_manager.hpp"
#include "platform/network_volumes.hpp"

class FakeVolumes final : public ostrane::platform::NetworkVolumes {
 public:
  struct MountCall {
    QUrl server;
    QString user;
    QString password;
  };
  QList<ostrane::platform::MountedVolume> table;
  QList<MountCall> mountCalls;
  QStringList unmountCalls;
  int mountCode = 0;  // the next mounts fail with this number when not 0
  bool mountWithoutPath = false;
  int unmountCode = 0;                   // the next unmounts fail with this number when not 0
  std::chrono::milliseconds delay{100};  // how long a mount or unmount takes

  // Mount points live in a folder of their own, one per server port.
  QString folderFor(const QUrl& server) const {
    return root_.filePath(QStringLiteral("mount-%1").arg(server.port()));
  }
  void drop(const QString& path) {
    table.removeIf([&](const auto& m) { return m.path == path; });
  }

  QCoro::Task<ostrane::platform::MountResult> mount(QUrl server, QString user, QString password) override {
    mountCalls.append({server, user, password});
    co_await QCoro::sleepFor(delay);
    if (mountCode != 0) co_return ostrane::platform::MountResult{mountCode, {}};
    for (const auto& m : table)
      if (m.source == server) co_return ostrane::platform::MountResult{17, {}};
    if (mountWithoutPath) co_return ostrane::platform::MountResult{0, {}};
    const QString path = folderFor(server);
    QDir().mkpath(path);
    table.append({path, server, user});
    co_return ostrane::platform::MountResult{0, path};
  }
  QCoro::Task<int> unmount(QString path) override {
    unmountCalls.append(path);
    co_await QCoro::sleepFor(delay);
    if (unmountCode != 0) co_return unmountCode;
    drop(path);
    co_return 0;
  }
  QList<ostrane::platform::MountedVolume> mounts() const override { return table; }
  QSet<int> endedPorts;  // servers on these ports have ended
  QCoro::Task<bool> serverEnded(QUrl server) override { co_return endedPorts.contains(server.port()); }

 private:
  QTemporaryDir root_;
};

class RecordingFileManager final : public ostrane::platform::FileManager {
 public:
  QStringList shown;
  QStringList refreshed;
  QString refusal;  // showFolder throws this text when not empty
  bool overlapped = false;

  QCoro::Task<void> showFolder(QString path) override {
    shown.append(path);
    if (!refusal.isEmpty()) throw ostrane::platform::PlatformError(refusal);
    co_return;
  }
  QCoro::Task<void> showItem(QString path) override {
    shown.append(path);
    co_return;
  }
  QCoro::Task<void> refreshWindows(QString path) override {
    if (busy_) overlapped = true;
    busy_ = true;
    refreshed.append(path);
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    busy_ = false;
  }

 private:
  bool busy_ = false;
};
