// The phone's drive opened, shown, written to and ejected through a real GVfs mount: the real engine
// (loopback only) with a simulated phone serving a folder, a private session bus and runtime
// folder, and a stand-in file manager on that bus. Skips where /dev/fuse is unusable.
#include <unistd.h>

#include <csignal>

#include <QDirIterator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "app/engine_link/engine.hpp"
#include "platform/file_manager.hpp"
#include "platform/network_volumes.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/scripted_admin_server.hpp"
#include "tests/support/await_task.hpp"
#include "tests/support/drive_peer.hpp"
#include "tests/support/fake_file_manager.hpp"
#include "tests/support/private_bus.hpp"

namespace {

// Passes admin requests through to the engine and notes each request line.
class AdminProxy : public QObject {
 public:
  explicit AdminProxy(quint16 enginePort) : enginePort_(enginePort) {
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = server_.nextPendingConnection()) {
        auto* upstream = new QTcpSocket(client);
        upstream->connectToHost(QHostAddress::LocalHost, enginePort_);
        QObject::connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
          const QByteArray data = client->readAll();
          static const QRegularExpression line(QStringLiteral("(?:^|\\n)([A-Z]+ /\\S*) HTTP/1\\.1\\r\\n"));
          auto it = line.globalMatch(QString::fromLatin1(data));
          while (it.hasNext()) requests.append(it.next().captured(1));
          upstream->write(data);
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, client,
                         [client, upstream] { client->write(upstream->readAll()); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
      }
    });
    server_.listen(QHostAddress::LocalHost, 0);
  }
  quint16 port() const { return server_.serverPort(); }
  qsizetype count(const QString& request) const { return requests.count(request); }
  QStringList requests;

 private:
  QTcpServer server_;
  quint16 enginePort_;
};

// The session's real volumes, counting the mounts and unmounts asked of them.
class CountingVolumes final : public ostrane::platform::NetworkVolumes {
 public:
  ostrane::platform::GioNetworkVolumes real;
  int mounts_ = 0;
  int unmounts_ = 0;
  QSet<QString> refused;  // unmounts of these fail, as GVfs now and then refuses one
  QCoro::Task<ostrane::platform::MountResult> mount(QUrl server, QString user, QString password) override {
    ++mounts_;
    co_return co_await real.mount(server, user, password);
  }
  QCoro::Task<int> unmount(QString path) override {
    ++unmounts_;
    if (refused.contains(path)) co_return 26;  // GIO's "busy"
    co_return co_await real.unmount(path);
  }
  QList<ostrane::platform::MountedVolume> mounts() const override { return real.mounts(); }
};

QStringList messages;
QtMessageHandler previousHandler = nullptr;
void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  messages.append(text);
  previousHandler(type, context, text);
}

QMap<QString, QByteArray> tree(const QString& top) {
  QMap<QString, QByteArray> out;
  QDirIterator it(top, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    QFile f(p);
    if (f.open(QIODevice::ReadOnly)) out.insert(QDir(top).relativeFilePath(p), f.readAll());
  }
  return out;
}

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  p.waitForFinished(30000);
  return QString::fromUtf8(p.readAll());
}

// Every process's argument list that mentions `secret`.
QStringList argumentListsHolding(const QString& secret) {
  QStringList out;
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret.toUtf8())) out.append(pid);
  }
  return out;
}

}  // namespace

class PhoneVolumeGvfsTest : public QObject {
  Q_OBJECT

  PrivateBus bus;
  FakeFileManager fileManager;
  ostrane::platform::DesktopFileManager desktop;
  std::unique_ptr<CountingVolumes> volumes;
  DrivePeer peer;
  std::unique_ptr<AdminProxy> proxy;
  std::unique_ptr<Engine> engine;
  Device device;
  QString password;  // the real one, known to the test only to look for it
  QString mountPoint;
  int savedStderr = -1;
  QTemporaryFile stderrCopy;

  Startup startupTo(quint16 adminPort) const {
    Startup s;
    const QJsonObject o = peer.startup();
    s.adminPort = adminPort;
    s.adminToken = o.value(QStringLiteral("adminToken")).toString();
    s.pin = o.value(QStringLiteral("pin")).toString();
    s.port = o.value(QStringLiteral("port")).toInteger();
    s.usbPort = o.value(QStringLiteral("usbPort")).toInteger();
    return s;
  }
  QString drivePost() const { return QStringLiteral("POST /admin/drive/") + device.id; }
  void write(const QString& rel, const QByteArray& data) {
    const QString p = peer.folder() + u'/' + rel;
    QDir().mkpath(QFileInfo(p).path());
    QFile f(p);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
  }

 private slots:
  void initTestCase() {
    if (!fuseUsable()) QSKIP("/dev/fuse cannot be opened here: GVfs has no FUSE view to mount into");
    // Everything written to standard error (GLib and GVfs write there directly) is kept to be
    // searched for the password, and shown at the end.
    QVERIFY(stderrCopy.open());
    savedStderr = dup(STDERR_FILENO);
    dup2(stderrCopy.handle(), STDERR_FILENO);
    previousHandler = qInstallMessageHandler(capture);

    QVERIFY(bus.start());
    QVERIFY(fileManager.start());
    QVERIFY(peer.start());
    password = peer.command("access").value(QStringLiteral("password")).toString();
    QCOMPARE(password.size(), 64);
    write(QStringLiteral("DCIM/a.jpg"), QByteArray(200000, 'j'));
    write(QStringLiteral("小米 笔记.txt"), "notes\n");
    write(QStringLiteral("empty.txt"), "");

    volumes = std::make_unique<CountingVolumes>();
    PhoneVolume::usePlatform(volumes.get(), &desktop);
    proxy = std::make_unique<AdminProxy>(quint16(peer.startup().value(QStringLiteral("adminPort")).toInt()));
    engine = std::make_unique<Engine>();
    EngineTestAccess::setStartup(*engine, startupTo(proxy->port()));
    device.id = peer.device();
    device.name = peer.name();
    device.lastSeen = QDateTime::currentDateTimeUtc();
    EngineTestAccess::setDevices(*engine, {device});
    EngineTestAccess::setDriveAvailable(*engine, {device.id});
  }

  void cleanupTestCase() {
    engine.reset();
    PhoneVolume::usePlatform(nullptr, nullptr);
    volumes.reset();
    if (savedStderr >= 0) {
      fflush(stderr);
      dup2(savedStderr, STDERR_FILENO);
      close(savedStderr);
      stderrCopy.seek(0);
      fputs(stderrCopy.readAll().constData(), stdout);
    }
    qInstallMessageHandler(previousHandler);
  }

  void twoQuickOpensMountOnceAndShowTheFolder() {
    device.lastSeen = QDateTime::currentDateTimeUtc();
    auto first = engine->openPhoneVolume(device);
    auto second = engine->openPhoneVolume(device);
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    QCOMPARE(engine->error(), std::nullopt);
    QCOMPARE(proxy->count(drivePost()), 1);
    QCOMPARE(volumes->mounts_, 1);

    mountPoint = engine->driveRoots().value(device.id);
    QVERIFY2(mountPoint.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/gvfs/")),
             qPrintable(mountPoint));
    // On a busy machine GVfs's FUSE view may come up a moment after the session's first mount.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(mountPoint + QStringLiteral("/DCIM")).isDir(), 10000);
    QCOMPARE(tree(mountPoint), tree(peer.folder()));

    const QString shown = QUrl::fromLocalFile(mountPoint + u'/').toString(QUrl::FullyEncoded);
    const auto calls = fileManager.calls();
    QCOMPARE(calls.size(), 2);
    for (const auto& call : calls) {
      QCOMPARE(call.method, QStringLiteral("ShowFolders"));
      QCOMPARE(call.uris, QStringList{shown});
    }

    const QUrl server = EngineTestAccess::driveSources(*engine).value(device.id);
    const QString listing =
        run(QStringLiteral("/usr/bin/gio"), {QStringLiteral("mount"), QStringLiteral("-l")});
    // Mounted with the user name, which tells this application's volumes from others'.
    QVERIFY2(listing.contains(QStringLiteral("dav://ostrane@127.0.0.1:%1/").arg(server.port())),
             qPrintable(listing));
    QVERIFY(!listing.contains(password));
  }

  void aFileCopiedIntoTheVolumeLandsOnThePhone() {
    QByteArray data(3 * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 7919) >> 3);
    QTemporaryFile local;
    QVERIFY(local.open());
    local.write(data);
    local.close();
    QVERIFY(QFile::copy(local.fileName(), mountPoint + QStringLiteral("/DCIM/new photo.bin")));
    QFile landed(peer.folder() + QStringLiteral("/DCIM/new photo.bin"));
    QVERIFY(landed.open(QIODevice::ReadOnly));
    QCOMPARE(landed.readAll(), data);
  }

  void openingTheMountedDriveAgainOnlyShowsIt() {
    QSignalSpy roots(engine.get(), &Engine::driveRootsChanged);
    const qsizetype passesBefore = proxy->count(QStringLiteral("GET /admin/drive-changes"));
    device.lastSeen = QDateTime::currentDateTimeUtc();
    awaitTask(engine->openPhoneVolume(device));
    QCOMPARE(engine->error(), std::nullopt);
    QCOMPARE(proxy->count(drivePost()), 2);
    QCOMPARE(volumes->mounts_, 1);
    QCOMPARE(volumes->unmounts_, 0);
    QCOMPARE(roots.count(), 0);
    QCOMPARE(fileManager.calls().size(), 3);
    // One loop: one request every 2 seconds.
    QTest::qWait(4500);
    QVERIFY(proxy->count(QStringLiteral("GET /admin/drive-changes")) - passesBefore <= 3);
  }

  void theSecretStaysOutOfArgumentsLogsAndNames() {
    QVERIFY2(argumentListsHolding(password).isEmpty(), "a process's argument list holds the password");
    for (const auto& m : volumes->mounts()) {
      QVERIFY(!m.path.contains(password));
      QVERIFY(!m.source.toString().contains(password));
    }
    QVERIFY(!messages.join(u'\n').contains(password));
    QVERIFY(!peer.engineStderr().contains(password));
    fflush(stderr);
    stderrCopy.seek(0);
    QVERIFY(!stderrCopy.readAll().contains(password.toUtf8()));
  }

  void anExternalUnmountDropsTheVolumeAndEndsTheLoop() {
    QVERIFY(EngineTestAccess::hasFinderRefresh(*engine));
    // gio itself now and then fails to reach the mount's backend ("Error creating proxy"): ask again.
    QString out;
    for (int attempt = 0; attempt < 3 && PhoneVolume::isMounted(mountPoint); ++attempt) {
      out += run(QStringLiteral("/usr/bin/gio"), {QStringLiteral("mount"), QStringLiteral("-u"), mountPoint});
      for (int i = 0; i < 30 && PhoneVolume::isMounted(mountPoint); ++i) QTest::qWait(100);
    }
    QVERIFY2(!PhoneVolume::isMounted(mountPoint), qPrintable(out));
    // Within two passes of the loop: dropped at one, ended at the next.
    QTRY_VERIFY_WITH_TIMEOUT(engine->driveRoots().isEmpty(), 2500);
    QTRY_VERIFY_WITH_TIMEOUT(!EngineTestAccess::hasFinderRefresh(*engine), 2500);
  }

  void aWrongPasswordGivesTheMountFailure() {
    ScriptedAdminServer scripted;
    const QString url = EngineTestAccess::driveSources(*engine).value(device.id).toString(QUrl::FullyEncoded);
    const QString wrong = QString(63, u'0') + u'1';
    scripted.json("POST", "/admin/drive/" + device.id.toLatin1(),
                  QStringLiteral("{\"url\":\"%1\",\"password\":\"%2\"}").arg(url, wrong).toUtf8());
    Engine other;
    EngineTestAccess::setStartup(other, startupTo(scripted.port()));
    device.lastSeen = QDateTime::currentDateTimeUtc();
    EngineTestAccess::setDevices(other, {device});
    EngineTestAccess::setDriveAvailable(other, {device.id});
    QElapsedTimer t;
    t.start();
    awaitTask(other.openPhoneVolume(device));
    QCOMPARE(other.error(),
             std::optional<QString>(QStringLiteral("访达挂载失败（14）。请检查手机连接和存储访问权限。")));
    QVERIFY(t.elapsed() < 15000);
    QVERIFY(other.driveRoots().isEmpty());
    QVERIFY(argumentListsHolding(wrong).isEmpty());
    QVERIFY(!messages.join(u'\n').contains(wrong));
    fflush(stderr);
    stderrCopy.seek(0);
    QVERIFY(!stderrCopy.readAll().contains(wrong.toUtf8()));
  }

  // The phone's drive session restarts: its server ends and the volume answers only I/O errors. The
  // refresh loop unmounts it without a click, and the next open mounts the new server; an open
  // right after a restart goes to the new server as well.
  void aVolumeWhoseServerEndedIsUnmountedAndTheNextOpenMountsTheNewOne() {
    device.lastSeen = QDateTime::currentDateTimeUtc();
    awaitTask(engine->openPhoneVolume(device));
    QCOMPARE(engine->error(), std::nullopt);
    const QString before = engine->driveRoots().value(device.id);
    const QUrl oldServer = EngineTestAccess::driveSources(*engine).value(device.id);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(before + QStringLiteral("/DCIM")).isDir(), 10000);

    QVERIFY(peer.command("restart").contains(QStringLiteral("restarted")));
    QTRY_VERIFY_WITH_TIMEOUT(!PhoneVolume::isMounted(before), 15000);
    QVERIFY(!engine->driveRoots().contains(device.id));
    QVERIFY(!EngineTestAccess::driveSources(*engine).contains(device.id));

    device.lastSeen = QDateTime::currentDateTimeUtc();
    awaitTask(engine->openPhoneVolume(device));
    QCOMPARE(engine->error(), std::nullopt);
    const QUrl newServer = EngineTestAccess::driveSources(*engine).value(device.id);
    QVERIFY(newServer.port() != oldServer.port());
    const QString after = engine->driveRoots().value(device.id);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(after + QStringLiteral("/DCIM")).isDir(), 10000);
    QCOMPARE(tree(after), tree(peer.folder()));

    // Opened again at once, before any pass of the loop could notice.
    QVERIFY(peer.command("restart").contains(QStringLiteral("restarted")));
    device.lastSeen = QDateTime::currentDateTimeUtc();
    awaitTask(engine->openPhoneVolume(device));
    QCOMPARE(engine->error(), std::nullopt);
    const QString third = engine->driveRoots().value(device.id);
    QVERIFY(!PhoneVolume::isMounted(after));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(third + QStringLiteral("/DCIM")).isDir(), 10000);
    QCOMPARE(tree(third), tree(peer.folder()));
    QCOMPARE(PhoneVolume::phoneMounts().size(), 1);
  }

  // The drive session restarts and its old volume will not unmount at once (GVfs refuses, or the
  // refresh loop is taking it down at that very moment): the open mounts the new server all the
  // same, and the dead volume goes once it lets go.
  void aDeadVolumeNeverFailsAnOpen() {
    device.lastSeen = QDateTime::currentDateTimeUtc();
    awaitTask(engine->openPhoneVolume(device));
    QCOMPARE(engine->error(), std::nullopt);
    const QString dead = engine->driveRoots().value(device.id);
    QVERIFY(peer.command("restart").contains(QStringLiteral("restarted")));
    volumes->refused.insert(dead);
    device.lastSeen = QDateTime::currentDateTimeUtc();
    awaitTask(engine->openPhoneVolume(device));
    QCOMPARE(engine->error(), std::nullopt);
    const QString fresh = engine->driveRoots().value(device.id);
    QVERIFY(!fresh.isEmpty() && fresh != dead);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(fresh + QStringLiteral("/DCIM")).isDir(), 10000);
    QCOMPARE(tree(fresh), tree(peer.folder()));
    QVERIFY(PhoneVolume::isMounted(dead));
    volumes->refused.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!PhoneVolume::isMounted(dead), 10000);
    QCOMPARE(engine->driveRoots().value(device.id), fresh);
    QVERIFY(PhoneVolume::isMounted(fresh));

    for (int round = 0; round < 3; ++round) {
      const QString before = engine->driveRoots().value(device.id);
      QVERIFY(peer.command("restart").contains(QStringLiteral("restarted")));
      auto racing = volumes->real.unmount(before);
      device.lastSeen = QDateTime::currentDateTimeUtc();
      awaitTask(engine->openPhoneVolume(device));
      awaitTask(std::move(racing));
      QCOMPARE(engine->error(), std::nullopt);
      const QString after = engine->driveRoots().value(device.id);
      QVERIFY(!after.isEmpty() && after != before);
      QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(after + QStringLiteral("/DCIM")).isDir(), 10000);
      QTRY_VERIFY_WITH_TIMEOUT(!PhoneVolume::isMounted(before), 10000);
    }
    QCOMPARE(PhoneVolume::phoneMounts().size(), 1);
  }

  // At quit this run's volumes go while the engine still runs, a mount in flight included once it
  // is done, within the limit also while a file on the volume is open; asked again, there is
  // nothing left to do.
  void atQuitThisRunsVolumesGo() {
    const QString own = engine->driveRoots().value(device.id);
    QVERIFY(PhoneVolume::isMounted(own));
    QElapsedTimer t;
    {
      QFile open(own + QStringLiteral("/DCIM/a.jpg"));
      QVERIFY(open.open(QIODevice::ReadOnly));
      QCOMPARE(open.read(10).size(), 10);
      t.start();
      engine->unmountVolumesAtQuit(std::chrono::seconds(3));
      QVERIFY2(t.elapsed() < 3500, qPrintable(QString::number(t.elapsed())));
    }
    if (PhoneVolume::isMounted(own)) {
      // GVfs kept it for the open file: only the next start may take it down then.
      qInfo("GVfs kept a volume with an open file");
      awaitTask(volumes->real.unmount(own));
    }
    QVERIFY(!PhoneVolume::isMounted(own));
    QVERIFY(engine->driveRoots().isEmpty());
    QVERIFY(PhoneVolume::phoneMounts().isEmpty());

    device.lastSeen = QDateTime::currentDateTimeUtc();
    auto opening = engine->openPhoneVolume(device);
    QVERIFY(engine->mountingDevices().contains(device.id));
    t.restart();
    engine->unmountVolumesAtQuit(std::chrono::seconds(3));
    QVERIFY2(t.elapsed() < 3500, qPrintable(QString::number(t.elapsed())));
    awaitTask(std::move(opening));
    QCOMPARE(engine->error(), std::nullopt);
    QVERIFY(PhoneVolume::phoneMounts().isEmpty());
    QVERIFY(engine->driveRoots().isEmpty());
    const QString listing =
        run(QStringLiteral("/usr/bin/gio"), {QStringLiteral("mount"), QStringLiteral("-l")});
    QVERIFY2(!listing.contains(QStringLiteral("127.0.0.1")), qPrintable(listing));

    t.restart();
    engine->unmountVolumesAtQuit(std::chrono::seconds(3));
    QVERIFY(t.elapsed() < 500);
  }

  // The application's volumes left from an engine that is gone (killed, or from an earlier run)
  // are unmounted when an engine starts, also after a restart; a mount of another program, even of
  // the same server, stays.
  void leftoverVolumesGoWhenAnEngineStarts() {
    awaitTask(engine->ejectPhoneVolume(device));
    QVERIFY(engine->driveRoots().isEmpty());
    // Left from an earlier run: mounted as this application mounts, then its server ended.
    const QJsonObject access = peer.command("access");
    const QUrl server(access.value(QStringLiteral("url")).toString());
    const auto left = awaitTask(volumes->real.mount(server, PhoneVolume::userName(),
                                                    access.value(QStringLiteral("password")).toString()));
    QCOMPARE(left.code, 0);
    // Another program's mount of the same server, without the user name.
    QUrl plain = server;
    plain.setScheme(QStringLiteral("dav"));
    QProcess gio;
    gio.start(QStringLiteral("/usr/bin/gio"), {QStringLiteral("mount"), plain.toString(QUrl::FullyEncoded)});
    QVERIFY(gio.waitForStarted());
    gio.write("ostrane\n" + access.value(QStringLiteral("password")).toString().toUtf8() + "\n");
    gio.closeWriteChannel();
    QVERIFY(gio.waitForFinished(30000));
    QString other;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          for (const auto& m : volumes->mounts())
            if (m.user.isEmpty() && PhoneVolume::sameServer(m.source, server)) other = m.path;
          return !other.isEmpty();
        }(),
        10000);
    QCOMPARE(PhoneVolume::phoneMounts().size(), 1);
    QVERIFY(peer.command("restart").contains(QStringLiteral("restarted")));

    // A stand-in engine that hands out the real engine's admin address.
    QTemporaryDir bin;
    const QString program = bin.filePath(QStringLiteral("ostrane-engine"));
    {
      QJsonObject startup = peer.startup();
      startup.insert(QStringLiteral("adminPort"), proxy->port());
      QFile script(program);
      QVERIFY(script.open(QIODevice::WriteOnly));
      script.write("#!/bin/sh\necho '" + QJsonDocument(startup).toJson(QJsonDocument::Compact) +
                   "'\nexec cat >/dev/null\n");
      script.close();
      QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    engine->setEngineProgram(program);
    awaitTask(engine->launch());
    QVERIFY(engine->startup());
    QTRY_VERIFY_WITH_TIMEOUT(!PhoneVolume::isMounted(left.path), 10000);
    QVERIFY(PhoneVolume::isMounted(other));

    // This engine's own volume stays while it runs, and goes after it was killed and started again.
    device.lastSeen = QDateTime::currentDateTimeUtc();
    EngineTestAccess::setDriveAvailable(*engine, {device.id});
    awaitTask(engine->openPhoneVolume(device));
    QCOMPARE(engine->error(), std::nullopt);
    const QString own = engine->driveRoots().value(device.id);
    QTest::qWait(3000);
    QVERIFY(PhoneVolume::isMounted(own));
    QProcess* running = EngineTestAccess::process(*engine);
    QVERIFY(running);
    ::kill(pid_t(running->processId()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(running->state() == QProcess::NotRunning, 10000);
    awaitTask(engine->launch());
    QTRY_VERIFY_WITH_TIMEOUT(!PhoneVolume::isMounted(own), 10000);
    QTRY_VERIFY(engine->driveRoots().isEmpty());
    QVERIFY(PhoneVolume::isMounted(other));
    QVERIFY(PhoneVolume::phoneMounts().isEmpty());

    run(QStringLiteral("/usr/bin/gio"), {QStringLiteral("mount"), QStringLiteral("-u"), other});
  }
};

QTEST_GUILESS_MAIN(PhoneVolumeGvfsTest)
#include "phone_volume_gvfs_test.moc"
