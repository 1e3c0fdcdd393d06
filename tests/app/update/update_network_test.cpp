// The update check and the image download against a loopback HTTPS server with a throwaway CA.
#include "app/update/update_check.hpp"
#include "app/update/update_download.hpp"
#include "app/update/update_session.hpp"
#include "platform/quarantine.hpp"
#include "tests/app/update/loopback_update_server.hpp"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

namespace {

// Must equal the path that the update check requests, since the server's plan is keyed by path.
const QString feedPath = QStringLiteral("/ostrane/latest.json");

// Fills whole 32-bit words, so size must be a multiple of 4. With 10, for example, size / 4 is 2
// and the last two bytes would stay uninitialised.
QByteArray randomBytes(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  return bytes;
}

// Hidden files are listed too, so a partial download left under a dot name would show up. A folder
// that does not exist gives an empty list.
QStringList updatesFolder() {
  return QDir(MacRelease::directory()).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace

// One server runs for the whole class; each test replaces its plan of routes and then reads its
// request log. The helpers above the slots turn the coroutines into plain blocking calls.
class UpdateNetworkTest : public QObject {
  Q_OBJECT

  LoopbackUpdateServer server;

  // Shares its name with the test slot below. The slot takes no arguments, so the overloads stay
  // apart. waitFor() runs an event loop until the coroutine ends.
  UpdateCheckResult check(const std::optional<QString>& version) {
    return QCoro::waitFor(checkForUpdate(version));
  }

  std::expected<QString, QString> download(const MacRelease& release, QList<int>* percents = nullptr) {
    // The pointer is captured by value and used only while waitFor() blocks, so the caller's list
    // outlives the reports. With null they are dropped.
    return QCoro::waitFor(downloadImage(release, [percents](int percent) {
      if (percents) percents->append(percent);
    }));
  }

  // Replaces the whole plan with one route. The body travels inside JSON as text, so it must be
  // valid UTF-8.
  void serveFeed(const QByteArray& body, int status = 200, const QJsonObject& headers = {}) {
    server.setPlan(
        {{feedPath,
          QJsonObject{{"status", status}, {"body", QString::fromUtf8(body)}, {"headers", headers}}}});
  }

 private slots:
  void initTestCase() {
    const QString error = server.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
  }

  void init() {
    // Clears the log so that request counts start at zero for each row, and removes the folder so
    // that no image from an earlier test can be reused.
    server.clearLog();
    QDir(MacRelease::directory()).removeRecursively();
  }

  void check_data() {
    QTest::addColumn<QByteArray>("feed");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("offered");

    const MacRelease newer = server.release("1.2.3", randomBytes(4096));
    MacRelease unsignedRelease = newer;
    unsignedRelease.asset.updateSignature.reset();
    MacRelease forged = newer;
    // Changed after signing, so the size no longer matches the signed text. The new size is itself
    // allowed, which leaves the signature as the only reason to refuse.
    forged.asset.size += 1;
    const QByteArray feed = LoopbackUpdateServer::feedFor(newer);

    QTest::newRow("newer signed release") << feed << 200 << "1.2.2"
                                          << "已发布 v1.2.3" << true;
    QTest::newRow("same version") << feed << 200 << "1.2.3"
                                  << "当前已是最新版本 v1.2.3。" << false;
    QTest::newRow("unsigned release") << LoopbackUpdateServer::feedFor(unsignedRelease) << 200 << "1.0.0"
                                      << "此版本未签发应用内安装授权" << false;
    QTest::newRow("forged size") << LoopbackUpdateServer::feedFor(forged) << 200 << "1.0.0"
                                 << "Mac 更新签名验证失败" << false;
    QTest::newRow("bad running version") << feed << 200 << "1.2"
                                         << "版本信息无效" << false;
    QTest::newRow("not found") << feed << 404 << "1.0.0"
                               << "版本信息暂时不可用" << false;
    QTest::newRow("server error") << feed << 500 << "1.0.0"
                                  << "版本信息暂时不可用" << false;
    QTest::newRow("not JSON") << QByteArray("{\"version\":") << 200 << "1.0.0"
                              << "暂时无法检查更新，请稍后重试。" << false;
    QTest::newRow("not a feed") << QByteArray("{\"version\":\"1.0.0\"}") << 200 << "1.0.0"
                                << "暂时无法检查更新，请稍后重试。" << false;

    // The limit is on the body's bytes: padding after the document keeps it valid JSON.
    QByteArray exact = feed + QByteArray(8192 - feed.size(), ' ');
    QTest::newRow("8192 bytes") << exact << 200 << "1.2.3"
                                << "当前已是最新版本 v1.2.3。" << false;
    QTest::newRow("8193 bytes") << exact + ' ' << 200 << "1.2.3"
                                << "版本信息无效" << false;
    // 64 * 8192 = 524288 bytes, far beyond the limit, not just one byte over it.
    QTest::newRow("far too long") << exact.repeated(64) << 200 << "1.2.3"
                                  << "版本信息无效" << false;
  }

  void check() {
    QFETCH(QByteArray, feed);
    QFETCH(int, status);
    QFETCH(QString, running);
    QFETCH(QString, notice);
    QFETCH(bool, offered);
    serveFeed(feed, status);
    const UpdateCheckResult result = check(running);
    QCOMPARE(result.notice, notice);
    QCOMPARE(result.release.has_value(), offered);
    if (offered) QCOMPARE(result.release->version, QStringLiteral("1.2.3"));
    // Compares the whole log: exactly one request, with caching turned off, and no retry even
    // after an error status.
    QCOMPARE(server.requests(), QStringList{"GET /ostrane/latest.json cache-control=no-cache"});
  }

  void checkWithoutVersionSendsNothing() {
    serveFeed(LoopbackUpdateServer::feedFor(server.release("1.2.3", "x")));
    QCOMPARE(check(std::nullopt).notice, QStringLiteral("无法读取当前版本"));
    // The feed would have been a good one, so the empty log proves that the check stopped before
    // using the network.
    QVERIFY(server.requests().isEmpty());
  }

  void redirectIsNotFollowed() {
    const QString elsewhere = QStringLiteral("/ostrane/elsewhere.json");
    const QByteArray feed = LoopbackUpdateServer::feedFor(server.release("1.2.3", "x"));
    // The target of the redirect holds a valid newer feed, so following it would change both the
    // notice and the request count.
    server.setPlan(
        {{feedPath, QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", elsewhere}}}}},
         {elsewhere, QJsonObject{{"body", QString::fromUtf8(feed)}}}});
    QCOMPARE(check("1.0.0").notice, QStringLiteral("版本信息暂时不可用"));
    QCOMPARE(server.requests().size(), 1);
  }

  void cutFeedIsANetworkFailure() {
    const QByteArray feed = LoopbackUpdateServer::feedFor(server.release("1.2.3", "x"));
    // The same document would decode if it arrived whole, so the notice must come from the broken
    // transfer.
    server.setPlan({{feedPath, QJsonObject{{"body", QString::fromUtf8(feed)}, {"mode", "cut"}}}});
    QCOMPARE(check("1.0.0").notice, QStringLiteral("暂时无法检查更新，请稍后重试。"));
  }

  // Without the test CA the loopback certificate is untrusted: the check must not go on.
  void untrustedServerIsRefused() {
    serveFeed(LoopbackUpdateServer::feedFor(server.release("1.2.3", "x")));
    const QByteArray ca = qgetenv("OSTRANE_TEST_UPDATE_CA");
    qunsetenv("OSTRANE_TEST_UPDATE_CA");
    const UpdateCheckResult result = check("1.0.0");
    // Restored before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the later tests without the CA.
    qputenv("OSTRANE_TEST_UPDATE_CA", ca);
    QCOMPARE(result.notice, QStringLiteral("暂时无法检查更新，请稍后重试。"));
    QVERIFY(!result.release);
  }

  void imageDownloadedVerifiedAndReused() {
    // A multiple of 4, as randomBytes() needs, and large enough for several progress steps.
    const QByteArray bytes = randomBytes(3 * 1048576 + 8);
    const MacRelease release = server.release("1.2.3", bytes);
    server.setPlan({{LoopbackUpdateServer::releasePath("1.2.3"), server.fileRoute(bytes)}});

    QList<int> percents;
    const auto image = download(release, &percents);
    QVERIFY2(image.has_value(), qPrintable(image.error()));
    QCOMPARE(*image, MacRelease::directory() + "/Ostrane-1.2.3-mac.dmg");
    QFile file(*image);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
    // Only the final name may remain, with no temporary file beside it.
    QCOMPARE(updatesFolder(), QStringList{"Ostrane-1.2.3-mac.dmg"});
    // In Qt's permission flags 0x0070 is the group and 0x0007 everyone else, so the folder must be
    // closed to all but its owner.
    QCOMPARE(QFileInfo(MacRelease::directory()).permissions() & 0x0077, QFile::Permissions());
    QCOMPARE(ostrane::platform::quarantineProperties(*image)->value("LSQuarantineOriginURL").toString(),
             release.asset.url);

    QVERIFY(!percents.isEmpty());
    QCOMPARE(percents.last(), 100);
    for (qsizetype i = 1; i < percents.size(); ++i)
      QVERIFY2(percents[i] > percents[i - 1], "each whole percent is reported once, in order");
    QCOMPARE(server.requests().size(), 1);

    percents.clear();
    // The file from the first call is still in place, so the second call must return the same path
    // without a request or a progress report.
    QCOMPARE(download(release, &percents), image);
    QCOMPARE(server.requests().size(), 1);  // reused without a request
    QVERIFY(percents.isEmpty());
  }

  void staleImageIsReplaced() {
    const QByteArray bytes = randomBytes(4096);
    const MacRelease release = server.release("1.2.3", bytes);
    server.setPlan({{LoopbackUpdateServer::releasePath("1.2.3"), server.fileRoute(bytes)}});
    QVERIFY(QDir().mkpath(MacRelease::directory()));
    QFile stale(MacRelease::directory() + "/Ostrane-1.2.3-mac.dmg");
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // The first 100 bytes of the right image under its final name, as if an earlier write had
    // stopped. The name alone must not be enough for reuse.
    stale.write(bytes.left(100));
    // Closed before the download, so the bytes are on disk, and opened again afterwards to read
    // what is at that path by then.
    stale.close();

    const auto image = download(release);
    QVERIFY2(image.has_value(), qPrintable(image.error()));
    QVERIFY(stale.open(QIODevice::ReadOnly));
    QCOMPARE(stale.readAll(), bytes);
    QCOMPARE(server.requests().size(), 1);
  }

  void failedDownloads_data() {
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("notice");
    QTest::newRow("cut connection") << "cut"
                                    << "更新未完成，请重试。";
    QTest::newRow("wrong digest") << "other bytes"
                                  << "Mac 安装包校验失败，请重新下载";
    QTest::newRow("more than announced") << "longer"
                                         << "更新未完成，请重试。";
    QTest::newRow("more than announced, no length") << "longer, no length"
                                                    << "更新未完成，请重试。";
    QTest::newRow("shorter, no length") << "shorter, no length"
                                        << "Mac 安装包大小不符，请重新下载";
    QTest::newRow("not found") << "404"
                               << "无法下载 Mac 安装包";
    QTest::newRow("redirect") << "302"
                              << "无法下载 Mac 安装包";
  }

  void failedDownloads() {
    QFETCH(QString, served);
    QFETCH(QString, notice);
    const QByteArray bytes = randomBytes(2 * 1048576);
    const MacRelease release = server.release("1.2.3", bytes);
    const QString path = LoopbackUpdateServer::releasePath("1.2.3");
    QJsonObject route;
    if (served == "cut") route = server.fileRoute(bytes, "cut");
    else if (served == "other bytes") route = server.fileRoute(randomBytes(bytes.size()));
    else if (served == "longer") route = server.fileRoute(bytes + "x");
    else if (served == "longer, no length") route = server.fileRoute(bytes + bytes, "no-length");
    else if (served == "shorter, no length") route = server.fileRoute(bytes.chopped(1), "no-length");
    else if (served == "404") route = QJsonObject{{"status", 404}};
    else if (served == "302")
      route = QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", path + "?again"}}}};
    // The second route serves the right image, so a followed redirect would succeed and fail the
    // test. The other rows leave it unused.
    server.setPlan({{path, route}, {path + "?again", server.fileRoute(bytes)}});

    const auto image = download(release);
    QVERIFY(!image.has_value());
    QCOMPARE(image.error(), notice);
    // Whatever was written before the failure must be gone, however the download failed.
    QCOMPARE(updatesFolder(), QStringList());
    QCOMPARE(server.requests().size(), 1);
  }

  void downloadFailureKeepsAVerifiedImageOfAnotherRelease() {
    const QByteArray old = randomBytes(1000);
    const MacRelease kept = server.release("1.2.2", old);
    // 1.2.2 downloads normally and 1.2.3 gets a 404, so the cleanup after the failure runs while a
    // good image lies in the same folder.
    server.setPlan({{LoopbackUpdateServer::releasePath("1.2.2"), server.fileRoute(old)},
                    {LoopbackUpdateServer::releasePath("1.2.3"), QJsonObject{{"status", 404}}}});
    QVERIFY(download(kept).has_value());
    QCOMPARE(download(server.release("1.2.3", randomBytes(1000))).error(),
             QStringLiteral("无法下载 Mac 安装包"));
    QCOMPARE(updatesFolder(), QStringList{"Ostrane-1.2.2-mac.dmg"});
  }

  void progressRules() {
    QList<int> seen;
    UpdateDownloadDelegate delegate;
    delegate.maximumBytes = 1000;
    delegate.onProgress = [&](int percent) { seen.append(percent); };
    // A total of -1 means the size is unknown. The result is still true, so the transfer goes on
    // without a percentage.
    QVERIFY(delegate.progress(0, -1));  // no announced size: no report
    QVERIFY(seen.isEmpty());
    // Percentages round down and only a change is reported: 0, 5 and 9 of 1000 are all 0, 10 is 1,
    // 999 is 99 and 1000 is 100. Six calls give four reports.
    for (qint64 written : {0, 5, 9, 10, 999, 1000}) QVERIFY(delegate.progress(written, 1000));
    QCOMPARE(seen, (QList<int>{0, 1, 99, 100}));
    // 1000 of 10 would be 10000 percent. Capped at 100 it equals the last report, so nothing is
    // added.
    QVERIFY(delegate.progress(1000, 10));  // a server announcing too little is capped at 100
    QCOMPARE(seen.size(), 4);
    // One byte above maximumBytes returns false, which tells the caller to stop, whatever total
    // the server announced.
    QVERIFY(!delegate.progress(1001, 1000));
  }
};

QTEST_GUILESS_MAIN(UpdateNetworkTest)
#include "update_network_test.moc"
