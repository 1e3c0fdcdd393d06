// The GIO/GVfs network volumes against the real engine's drive server (a simulated phone serving a
// folder), on a private session bus with a private runtime folder.
#include "platform/network_volumes.hpp"

#include <QTcpServer>
#include <QtTest>

#include "tests/support/await_task.hpp"
#include "tests/support/drive_peer.hpp"
#include "tests/support/private_bus.hpp"

using namespace ostrane::platform;
using namespace std::chrono_literals;

// The tests share one bus, one simulated phone and one volumes object, set up in initTestCase. The
// mount test has to leave the server unmounted: the "wrong password" row uses the same URL and
// finally checks that it is not listed.
class NetworkVolumesTest : public QObject {
  Q_OBJECT
  PrivateBus bus;
  DrivePeer peer;
  QUrl url;
  QString password;
  // A pointer, so that it can be created after the private bus is running.
  std::unique_ptr<GioNetworkVolumes> volumes;

  // Path and source must match in the same entry; two entries matching one each do not count.
  static bool listed(const QList<MountedVolume>& all, const QString& path, const QUrl& source) {
    for (const auto& m : all)
      if (m.path == path && m.source == source) return true;
    return false;
  }
  // Writes into the folder the peer serves, so the file should later be readable through the
  // mount.
  void write(const QString& rel, const QByteArray& data) {
    const QString p = peer.folder() + u'/' + rel;
    QDir().mkpath(QFileInfo(p).path());
    QFile f(p);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
  }

 private slots:
  void initTestCase() {
    // A skip in initTestCase skips all the tests of the class.
    if (!fuseUsable()) QSKIP("/dev/fuse cannot be opened here: GVfs has no FUSE view to mount into");
    QVERIFY(bus.start());
    QVERIFY(peer.start());
    const QJsonObject access = peer.command("access");
    url = QUrl(access.value(QStringLiteral("url")).toString());
    password = access.value(QStringLiteral("password")).toString();
    QVERIFY2(url.isValid() && password.size() == 64, qPrintable(QJsonDocument(access).toJson()));
    write(QStringLiteral("DCIM/a.txt"), "hello\n");
    // The name has a blank, which needs escaping in a URL, and 70000 bytes are more than 64 KiB,
    // so the content cannot pass in one block of that size.
    write(QStringLiteral("b b.txt"), QByteArray(70000, 'b'));
    volumes = std::make_unique<GioNetworkVolumes>();
  }
  void cleanupTestCase() { volumes.reset(); }

  void mountsIntoTheFuseViewAndUnmounts() {
    const MountResult r = awaitTask(volumes->mount(url, QStringLiteral("ostrane"), password));
    QCOMPARE(r.code, 0);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QVERIFY2(r.path.startsWith(runtime + QStringLiteral("/gvfs/")), qPrintable(r.path));
    // On a busy machine GVfs's FUSE view may come up a moment after the session's first mount.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(r.path + QStringLiteral("/DCIM")).isDir(), 10000);
    QCOMPARE(QDir(r.path + QStringLiteral("/DCIM")).entryList(QDir::Files), QStringList{"a.txt"});
    QFile b(r.path + QStringLiteral("/b b.txt"));
    QVERIFY(b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), QByteArray(70000, 'b'));
    // Closed before the unmount below, which an open file could keep busy.
    b.close();
    // Listed with the server's http URL (GVfs calls it dav://, without the trailing "/").
    QVERIFY(listed(volumes->mounts(), r.path, url));

    // The same server again: already mounted, the system's 17.
    const MountResult again = awaitTask(volumes->mount(url, QStringLiteral("ostrane"), password));
    QCOMPARE(again.code, 17);

    QCOMPARE(awaitTask(volumes->unmount(r.path + u'/')), 0);
    // The list may change a little after unmount has answered, so it is polled.
    QTRY_VERIFY(!listed(volumes->mounts(), r.path, url));
    // Nothing mounted there any more: nothing to do.
    QCOMPARE(awaitTask(volumes->unmount(r.path)), 0);
  }

  void failuresGiveTheSystemsNumber_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("code");
    QTest::newRow("wrong password") << "password" << 14;
    QTest::newRow("closed port") << "closed" << 39;
    QTest::newRow("server that never answers") << "silent" << 19;
  }
  void failuresGiveTheSystemsNumber() {
    QFETCH(QString, what);
    QFETCH(int, code);
    QUrl target = url;
    QString pw = password;
    QTcpServer silent;
    if (what == QLatin1String("password")) {
      // As long as the real password, so it is wrong by its value and not by its length.
      pw = QString(64, u'0');
    } else {
      // Without a port given, the system picks a free one. In the "silent" row the server keeps
      // listening, so a connection succeeds but no reply ever comes.
      QVERIFY(silent.listen(QHostAddress::LocalHost));
      // Must come before close(), after which serverPort() returns 0.
      target.setPort(silent.serverPort());
      if (what == QLatin1String("closed")) silent.close();
    }
    // A separate object with a wait of 3 s keeps the "silent" row short, well below the 20 s limit
    // checked afterwards.
    GioNetworkVolumes shortWait(3s);
    QElapsedTimer t;
    t.start();
    const MountResult r = awaitTask(shortWait.mount(target, QStringLiteral("ostrane"), pw));
    QCOMPARE(r.code, code);
    QVERIFY(r.path.isEmpty());
    QVERIFY2(t.elapsed() < 20000, "the failure took too long to arrive");
    // Asks the shared object, so a mount left behind by the failed attempt would be seen from
    // outside shortWait too.
    for (const auto& m : volumes->mounts()) QVERIFY(m.source != target);
  }
};

QTEST_GUILESS_MAIN(NetworkVolumesTest)
#include "network_volumes_test.moc"
