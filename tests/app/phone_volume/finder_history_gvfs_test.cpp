// The Finder history against the real engine, a simulated phone and a real GVfs mount of its drive:
// a write that the phone refuses becomes a failed row on the history screen, its retry after the
// phone accepts again stores the kept copy on the phone, and a failed write the engine could not keep
// is sent again through the volume by way of a temporary file. Skips where /dev/fuse is unusable.
#include <cstdint>

#include <QDirIterator>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>

#include "app/engine_link/engine.hpp"
#include "platform/file_manager.hpp"
#include "platform/network_volumes.hpp"
#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/quick_items.hpp"
#include "tests/support/await_task.hpp"
#include "tests/support/drive_peer.hpp"
#include "tests/support/fake_file_manager.hpp"
#include "tests/support/private_bus.hpp"

Q_IMPORT_QML_PLUGIN(OstranePlugin)

namespace {

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Writes through the volume as a program would. The volume may take a refused write without an
// error (GVfs sends the file only when it is closed), so success is not asked for here.
void writeThroughVolume(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.write(data);
    f.close();
  }
}

// Files below `top` whose names start with ".ostrane-retry-".
QStringList retryLeftovers(const QString& top) {
  QStringList out;
  QDirIterator it(top, {QStringLiteral(".ostrane-retry-*")}, QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  return out;
}

}  // namespace

class FinderHistoryGvfsTest : public QObject {
  Q_OBJECT

  PrivateBus bus;
  FakeFileManager fileManager;
  ostrane::platform::DesktopFileManager desktop;
  std::unique_ptr<ostrane::platform::GioNetworkVolumes> volumes;
  DrivePeer peer;
  std::unique_ptr<Engine> engine;
  QQmlApplicationEngine qml;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* view = nullptr;
  Device device;
  QString mountPoint;

  QString phone(const QString& rel) const { return peer.folder() + u'/' + rel; }

  // Polls the engine until its journal holds a row for `path` that `pick` accepts.
  std::optional<FinderEntry> awaitRow(const QString& path,
                                      const std::function<bool(const FinderEntry&)>& pick) {
    for (int i = 0; i < 100; ++i) {
      awaitTask(engine->refresh());
      for (const FinderEntry& e : engine->finderHistory())
        if (e.path == path && pick(e)) return e;
      QTest::qWait(100);
    }
    return std::nullopt;
  }

  // One WebDAV request straight to the drive's server, as another client of the phone would send.
  QNetworkReply* davRequest(const QByteArray& verb, const QString& rel, const QByteArray& body,
                            const QList<std::pair<QByteArray, QByteArray>>& headers) {
    const QJsonObject access = peer.command("access");
    QUrl url(access.value(QStringLiteral("url")).toString());
    url.setPath(url.path() + rel);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Basic " + (PhoneVolume::userName() + u':' +
                                                      access.value(QStringLiteral("password")).toString())
                                                         .toUtf8()
                                                         .toBase64());
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    request.setTransferTimeout(30000);
    static QNetworkAccessManager network;
    QNetworkReply* reply = network.sendCustomRequest(request, verb, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished()) done.wait(30000);
    reply->deleteLater();
    return reply;
  }

 private slots:
  void initTestCase() {
    if (!fuseUsable()) QSKIP("/dev/fuse cannot be opened here: GVfs has no FUSE view to mount into");
    QVERIFY(bus.start());
    QVERIFY(fileManager.start());
    QVERIFY(peer.start());
    QDir().mkpath(phone(QStringLiteral("DCIM")));
    QFile held(phone(QStringLiteral("DCIM/held.txt")));
    QVERIFY(held.open(QIODevice::WriteOnly));
    held.write("the phone's own version\n");
    held.close();

    volumes = std::make_unique<ostrane::platform::GioNetworkVolumes>();
    PhoneVolume::usePlatform(volumes.get(), &desktop);
    engine = std::make_unique<Engine>();
    EngineTestAccess::setStartup(*engine,
                                 decodeStartup(QJsonDocument(peer.startup()).toJson(QJsonDocument::Compact)));
    EngineTestAccess::setProcess(*engine, peer.process());
    awaitTask(engine->refresh());
    QCOMPARE(engine->error(), std::nullopt);
    QCOMPARE(engine->devices().size(), 1);
    device = engine->devices().first();
    QCOMPARE(device.id, peer.device());
    QVERIFY(engine->driveAvailable().contains(device.id));

    mountPoint = awaitTask(EngineTestAccess::mountPhone(*engine, device));
    QCOMPARE(engine->error(), std::nullopt);
    QVERIFY2(mountPoint.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/gvfs/")),
             qPrintable(mountPoint));
    // On a busy machine GVfs's FUSE view may come up a moment after the session's first mount.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(mountPoint + QStringLiteral("/DCIM/held.txt")).isFile(), 10000);

    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    qml.rootContext()->setContextProperty(QStringLiteral("theEngine"), engine.get());
    QQmlComponent component(&qml);
    component.setData(
        "import QtQuick\nimport QtQuick.Controls\nimport Ostrane\n"
        "ApplicationWindow { width: 720; height: 420; visible: true\n"
        "  FinderHistoryView { objectName: \"history\"; anchors.fill: parent; engine: theEngine } }",
        QUrl());
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    QVERIFY2(window, qPrintable(component.errorString()));
    view = window->findChild<QQuickItem*>(QStringLiteral("history"));
    QVERIFY(view);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  }

  void cleanupTestCase() {
    window.reset();
    if (engine && !mountPoint.isEmpty()) awaitTask(PhoneVolume::eject(mountPoint));
    engine.reset();
    PhoneVolume::usePlatform(nullptr, nullptr);
    volumes.reset();
  }

  // The phone refuses the file: the engine keeps a copy, and the screen lists a failed write with
  // its retry button.
  void aRefusedWriteShowsAsAFailedRow() {
    QCOMPARE(peer.command("refuse"), QJsonObject());
    writeThroughVolume(mountPoint + QStringLiteral("/DCIM/refused.txt"), "written on the computer\n");
    const auto row =
        awaitRow(QStringLiteral("/DCIM/refused.txt"), [](const FinderEntry& e) { return e.failed(); });
    QVERIFY(row);
    QCOMPARE(row->method, QStringLiteral("PUT"));
    QCOMPARE(row->status, qint64(403));
    QVERIFY(row->staged);
    QCOMPARE(row->owner, device.id);
    QCOMPARE(row->resultLabel(), QStringLiteral("请求失败（403）"));
    QVERIFY(!QFile::exists(phone(QStringLiteral("DCIM/refused.txt"))));

    QTRY_VERIFY(texts(view).contains(QStringLiteral("失败项（1）")));
    QVERIFY(texts(view).contains(QStringLiteral("1 个失败")));  // the batch header on the transfers tab
    view->setProperty("tab", QStringLiteral("failures"));
    QTRY_VERIFY(texts(view).contains(QStringLiteral("refused.txt")));
    const QStringList shown = texts(view);
    QVERIFY2(shown.contains(QStringLiteral("请求失败（403）")), qPrintable(shown.join(u'|')));
    QQuickItem* retry = visibleItemWithText(view, QStringLiteral("重试"));
    QVERIFY(retry);
    QVERIFY(retry->isEnabled());
  }

  // Once the phone accepts again, the row's retry button has the engine send its kept copy.
  void retryAfterThePhoneAcceptsStoresTheFile() {
    QCOMPARE(peer.command("accept"), QJsonObject());
    QQuickItem* retry = visibleItemWithText(view, QStringLiteral("重试"));
    QVERIFY(retry);
    QVERIFY(QMetaObject::invokeMethod(retry, "clicked"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(phone(QStringLiteral("DCIM/refused.txt"))), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(engine->retrying().isEmpty(), 30000);
    QCOMPARE(engine->error(), std::nullopt);
    QCOMPARE(readFile(phone(QStringLiteral("DCIM/refused.txt"))), QByteArray("written on the computer\n"));

    const auto stored =
        awaitRow(QStringLiteral("/DCIM/refused.txt"), [](const FinderEntry& e) { return e.status == 200; });
    QVERIFY(stored);
    QVERIFY(!stored->failed());
    for (const FinderEntry& e : engine->finderHistory())
      if (e.path == QStringLiteral("/DCIM/refused.txt") && e.status >= 400) {
        QVERIFY(e.resolved);
        QVERIFY(!e.staged);
        QCOMPARE(e.resultLabel(), QStringLiteral("已处理"));
      }
    QTRY_VERIFY(texts(view).contains(QStringLiteral("失败项（0）")));
    QVERIFY(texts(view).contains(QStringLiteral("没有待处理的失败项")));
    QCOMPARE(readFile(mountPoint + QStringLiteral("/DCIM/refused.txt")),
             QByteArray("written on the computer\n"));
  }

  // Another client's lock makes the drive refuse the write before the engine stages anything: the
  // row is not kept, and its retry writes the file picked on the computer through the volume.
  void anUnstagedWriteIsRetriedThroughTheVolume() {
    QNetworkReply* lock =
        davRequest("LOCK", QStringLiteral("DCIM/held.txt"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo "
                   "xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                   "<D:locktype><D:write/></D:locktype><D:owner>another client</D:owner></D:lockinfo>",
                   {{"Content-Type", "application/xml"}, {"Timeout", "Second-600"}});
    QCOMPARE(lock->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const QByteArray token = lock->rawHeader("Lock-Token");
    QVERIFY(!token.isEmpty());

    writeThroughVolume(mountPoint + QStringLiteral("/DCIM/held.txt"), "the computer's version\n");
    const auto row =
        awaitRow(QStringLiteral("/DCIM/held.txt"), [](const FinderEntry& e) { return e.failed(); });
    QVERIFY(row);
    QCOMPARE(row->status, qint64(423));
    QVERIFY(!row->staged);
    QCOMPARE(readFile(phone(QStringLiteral("DCIM/held.txt"))), QByteArray("the phone's own version\n"));

    QNetworkReply* unlock =
        davRequest("UNLOCK", QStringLiteral("DCIM/held.txt"), {}, {{"Lock-Token", token}});
    QCOMPARE(unlock->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);

    QTemporaryDir computer;
    const QString original = computer.filePath(QStringLiteral("held.txt"));
    QFile f(original);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("the computer's version\n");
    f.close();
    QStringList panels;
    auto answer = connect(engine.get(), &Engine::filePanelRequested, engine.get(),
                          [&](int request, const QString& mode, const QString& title, const QString&) {
                            panels << mode + u':' + title;
                            QMetaObject::invokeMethod(
                                engine.get(), [&, request] { engine->answerFilePanel(request, original); },
                                Qt::QueuedConnection);
                          });
    awaitTask(engine->retry(*row));
    disconnect(answer);
    QCOMPARE(engine->error(), std::nullopt);
    QCOMPARE(panels, QStringList{QStringLiteral("open:选择要重新发送的原文件「held.txt」")});
    QCOMPARE(readFile(phone(QStringLiteral("DCIM/held.txt"))), QByteArray("the computer's version\n"));
    QVERIFY(retryLeftovers(peer.folder()).isEmpty());
    QVERIFY(retryLeftovers(mountPoint).isEmpty());

    // The copy went to the phone under a temporary name, which then took the file's place.
    static const QRegularExpression temporary(QRegularExpression::anchoredPattern(
        QStringLiteral("/DCIM/\\.ostrane-retry-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    bool sentUnderTemporaryName = false;
    for (const FinderEntry& e : engine->finderHistory())
      if (temporary.match(e.path).hasMatch() && e.method == QStringLiteral("PUT") && e.status < 400)
        sentUnderTemporaryName = true;
    QVERIFY(sentUnderTemporaryName);

    const auto resolved =
        awaitRow(QStringLiteral("/DCIM/held.txt"), [&](const FinderEntry& e) { return e.id == row->id; });
    QVERIFY(resolved);
    QVERIFY(resolved->resolved);
    QVERIFY(!resolved->failed());
    QVERIFY(engine->retrying().isEmpty());
  }

  // The phone fails its reads: at once (the drive answers with an error status) or after the
  // first piece went out (the answer is cut short, which the volume may pass on as an early end
  // of the file). Saving such a read to the computer fails and changes nothing; once the phone
  // reads again, the same retry saves the whole file.
  void aFailedReadIsNeverSavedAsDone_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("every read fails")
        << QStringLiteral("report.pdf") << 123456 << QByteArray("fail-reads 40");
    QTest::newRow("reads after the first piece fail")
        << QStringLiteral("video.bin") << 3 * 1048576 + 17 << QByteArray("fail-read-at 1048576,2097152");
  }
  void aFailedReadIsNeverSavedAsDone() {
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(QByteArray, fault);
    QByteArray content(size, '\0');
    for (int i = 0; i < size; ++i) content[i] = static_cast<char>((std::uint32_t(i) * 7919u) >> 3);
    QDir().mkpath(phone(QStringLiteral("Download")));
    QFile source(phone(QStringLiteral("Download/") + name));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.write(content);
    source.close();
    const QString path = QStringLiteral("/Download/") + name;

    QCOMPARE(peer.command(fault), QJsonObject());
    QFile through(mountPoint + path);
    if (through.open(QIODevice::ReadOnly)) QVERIFY(through.readAll() != content);
    through.close();
    const auto row =
        awaitRow(path, [](const FinderEntry& e) { return e.failed() && e.method == QStringLiteral("GET"); });
    QVERIFY(row);

    QTemporaryDir computer;
    const QString saved = computer.filePath(name);
    QFile old(saved);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("the computer's earlier copy");
    old.close();
    auto answer = connect(engine.get(), &Engine::filePanelRequested, engine.get(),
                          [&](int request, const QString&, const QString&, const QString&) {
                            QMetaObject::invokeMethod(
                                engine.get(), [&, request] { engine->answerFilePanel(request, saved); },
                                Qt::QueuedConnection);
                          });
    engine->setError(std::nullopt);
    awaitTask(engine->retry(*row));
    QVERIFY(engine->error());
    QCOMPARE(readFile(saved), QByteArray("the computer's earlier copy"));
    QVERIFY(retryLeftovers(computer.path()).isEmpty());
    QVERIFY(engine->retrying().isEmpty());
    const auto kept = awaitRow(path, [&](const FinderEntry& e) { return e.id == row->id; });
    QVERIFY(kept);
    QVERIFY(!kept->resolved);

    // The phone reads again: the same retry saves the whole file and settles the row.
    QCOMPARE(peer.command("fail-reads 0"), QJsonObject());
    QCOMPARE(peer.command("fail-read-at"), QJsonObject());
    engine->setError(std::nullopt);
    awaitTask(engine->retry(*kept));
    disconnect(answer);
    QCOMPARE(engine->error(), std::nullopt);
    QVERIFY(readFile(saved) == content);
    QVERIFY(retryLeftovers(computer.path()).isEmpty());
    const auto settled = awaitRow(path, [&](const FinderEntry& e) { return e.id == row->id && e.resolved; });
    QVERIFY(settled);
  }
};

QTEST_MAIN(FinderHistoryGvfsTest)
#include "finder_history_gvfs_test.moc"
