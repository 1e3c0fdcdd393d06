// The updater object: its phases, the receipt at start, check and install as the windows drive them.
#include "app/update/mac_updater.hpp"
#include "app/update/install_journal.hpp"
#include "tests/app/update/loopback_update_server.hpp"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

const QString feedPath = QStringLiteral("/ostrane/latest.json");

// Without a release the variant is invalid, toMap() is empty and the result is an empty string.
QString releaseVersion(const MacUpdater& updater) {
  return updater.release().toMap().value("version").toString();
}

// A failed QVERIFY returns from this helper only; the calling case is marked failed but goes on.
// The file is closed on return, so an updater constructed afterwards sees the whole receipt.
void writeReceipt(const QByteArray& json) {
  QVERIFY(QDir().mkpath(MacRelease::directory()));
  QFile file(MacRelease::directory() + "/install-result.json");
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(json);
}

}  // namespace

// Drives MacUpdater against one server shared by all cases. init() empties the request log and the
// updates folder before each case, but the plan stays until a case replaces it. Cases wait for
// checkNow() and installNow() to finish, while check() and install() return at once and let a case
// look at the phase in between.
class MacUpdaterTest : public QObject {
  Q_OBJECT

  LoopbackUpdateServer server;
  QByteArray image = QByteArray(300000, 'i');

  // The feed always describes and signs image, whatever is served at the download path. Passing
  // other bytes as served therefore gives a valid feed whose download does not match its digest.
  // Each call replaces the whole plan, so routes of an earlier version are gone.
  void publish(const QString& version, const QByteArray& served) {
    const MacRelease release = server.release(version, image);
    server.setPlan(
        {{feedPath, QJsonObject{{"body", QString::fromUtf8(LoopbackUpdateServer::feedFor(release))}}},
         {LoopbackUpdateServer::releasePath(version), server.fileRoute(served)}});
  }

 private slots:
  void initTestCase() {
    // When this fails, Qt Test skips the remaining cases, so none of them runs without a server.
    const QString error = server.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
  }

  void init() {
    server.clearLog();
    QDir(MacRelease::directory()).removeRecursively();
  }

  void outsideABundleThereIsNoVersion() {
    QVERIFY(!MacUpdater::currentVersion());
    MacUpdater updater;
    QVERIFY(!updater.property("currentVersion").isValid());
    QCoro::waitFor(updater.checkNow());
    QCOMPARE(updater.notice(), QStringLiteral("无法读取当前版本"));
    QCOMPARE(updater.phase(), MacUpdater::Phase::idle);
    // The empty log shows that the check gave up before asking the server.
    QVERIFY(server.requests().isEmpty());
  }

  void checkFindsANewerReleaseAndLaterClearsIt() {
    publish("1.2.3", image);
    // The running version is passed in, since this program has no bundle to read it from.
    MacUpdater updater(QStringLiteral("1.2.2"), nullptr);
    QCOMPARE(updater.property("currentVersion").toString(), QStringLiteral("1.2.2"));
    QList<MacUpdater::Phase> phases;
    // Connected before the check starts, so the list below also catches a phase that is repeated
    // or skipped.
    connect(&updater, &MacUpdater::phaseChanged, this, [&] { phases.append(updater.phase()); });

    QCoro::waitFor(updater.checkNow());
    QCOMPARE(phases, (QList{MacUpdater::Phase::checking, MacUpdater::Phase::idle}));
    QCOMPARE(updater.notice(), QStringLiteral("已发布 v1.2.3"));
    QCOMPARE(releaseVersion(updater), QStringLiteral("1.2.3"));
    // A SHA-256 digest is 32 bytes, written as 64 hex digits.
    QCOMPARE(updater.release().toMap().value("asset").toMap().value("sha256").toString().size(), 64);

    // 1.2.2 equals the running version and so is not newer; the 1.2.3 found before must be
    // dropped, not kept beside the new notice.
    publish("1.2.2", image);
    QCoro::waitFor(updater.checkNow());
    QCOMPARE(updater.notice(), QStringLiteral("当前已是最新版本 v1.2.2。"));
    QVERIFY(!updater.release().isValid());
  }

  void checkWhileBusyChangesNothing_data() {
    QTest::addColumn<MacUpdater::Phase>("phase");
    QTest::newRow("downloading") << MacUpdater::Phase::downloading;
    QTest::newRow("installing") << MacUpdater::Phase::installing;
  }

  void checkWhileBusyChangesNothing() {
    QFETCH(MacUpdater::Phase, phase);
    publish("1.2.3", image);
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    // The setters stage a busy updater without a real transfer. The server offers 1.2.3 while the
    // updater holds 1.1.0, so a check that went ahead would show in the release, the notice and
    // the request log.
    updater.setNotice(QStringLiteral("下载中"));
    updater.setRelease(QVariantMap{{"version", "1.1.0"}});
    updater.setPhase(phase);
    QCoro::waitFor(updater.checkNow());
    QCOMPARE(updater.phase(), phase);
    QCOMPARE(updater.notice(), QStringLiteral("下载中"));
    QCOMPARE(releaseVersion(updater), QStringLiteral("1.1.0"));
    QVERIFY(server.requests().isEmpty());
  }

  void secondCheckWhileOneRunsReturnsAtOnce() {
    publish("1.2.3", image);
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    updater.check();
    // check() changes the phase before it returns, which is what makes the calls below find the
    // updater busy.
    QCOMPARE(updater.phase(), MacUpdater::Phase::checking);
    updater.check();
    updater.install();
    // Only here does the event loop run and let the first check finish; the single logged request
    // shows that the other two calls added none.
    QTRY_COMPARE_WITH_TIMEOUT(updater.phase(), MacUpdater::Phase::idle, 60000);
    QCOMPARE(updater.notice(), QStringLiteral("已发布 v1.2.3"));
    QCOMPARE(server.requests().size(), 1);
  }

  void installDownloadsTheCheckedRelease() {
    publish("1.2.3", image);
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    QCoro::waitFor(updater.checkNow());
    QList<int> percents;
    connect(&updater, &MacUpdater::percentChanged, this, [&] { percents.append(updater.percent()); });

    QCoro::waitFor(updater.installNow());
    QCOMPARE(updater.phase(), MacUpdater::Phase::idle);
    // This test program runs from no bundle, so there is no installer to hand the image to.
    QCOMPARE(updater.notice(), QStringLiteral("无法启动更新助手，请重新检查更新。"));
    QCOMPARE(percents.last(), 100);
    QFile kept(MacRelease::directory() + "/Ostrane-1.2.3-mac.dmg");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), image);
    // The exact list shows that the image is kept although the hand-off failed, and that no
    // partial download or request file lies beside it.
    QCOMPARE(QDir(MacRelease::directory()).entryList(QDir::Files), QStringList{"Ostrane-1.2.3-mac.dmg"});
  }

  void failedInstalls_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("notice");
    QTest::newRow("entry changed after the check") << "url"
                                                   << "Mac 安装包信息无效";
    QTest::newRow("signature removed after the check") << "signature"
                                                       << "此版本未签发应用内安装授权";
    QTest::newRow("image of another digest") << "bytes"
                                             << "Mac 安装包校验失败，请重新下载";
    QTest::newRow("image refused") << "404"
                                   << "无法下载 Mac 安装包";
  }

  void failedInstalls() {
    QFETCH(QString, change);
    QFETCH(QString, notice);
    QByteArray served = image;
    // One changed byte keeps the length at 300000, so the size still matches and only the digest
    // can tell the difference.
    if (change == "bytes") served[1000] = 'x';
    publish("1.2.3", served);
    // This second plan keeps the same feed but drops the download route, so the check succeeds and
    // only the install fails.
    if (change == "404")
      server.setPlan({{feedPath, QJsonObject{{"body", QString::fromUtf8(LoopbackUpdateServer::feedFor(
                                                          server.release("1.2.3", image)))}}}});
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    QCoro::waitFor(updater.checkNow());
    QVariantMap release = updater.release().toMap();
    QVariantMap asset = release.value("asset").toMap();
    // The added "?" still leads to the same path, but the text is no longer the published address.
    // Both edits are made after the check, so the install has to validate the release it holds
    // again.
    if (change == "url") asset["url"] = asset["url"].toString() + "?";
    else if (change == "signature") asset.remove("updateSignature");
    release["asset"] = asset;
    updater.setRelease(release);

    QCoro::waitFor(updater.installNow());
    QCOMPARE(updater.notice(), notice);
    QCOMPARE(updater.phase(), MacUpdater::Phase::idle);
    QCOMPARE(updater.release().toMap(), release);  // kept, so the install can be tried again
    // A rejected download must not stay behind, or a later install could find it under the image's
    // name. A folder that was never created lists as empty too.
    QCOMPARE(QDir(MacRelease::directory()).entryList(QDir::Files), QStringList());
  }

  void installWithoutAReleaseDoesNothing() {
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    // A notice set beforehand shows that the install neither clears nor replaces it.
    updater.setNotice(QStringLiteral("旧提示"));
    QCoro::waitFor(updater.installNow());
    QCOMPARE(updater.phase(), MacUpdater::Phase::idle);
    QCOMPARE(updater.notice(), QStringLiteral("旧提示"));
    QVERIFY(server.requests().isEmpty());
  }

  void receiptIsShownOnceAndRemoved() {
    writeReceipt(
        R"({"message":"无法验证新版本。已恢复原版本。","archiveName":"Ostrane-1.2.3-mac.dmg","x":1})");
    {
      // The notice is compared right after construction, so the receipt has to be read inside the
      // constructor. The second updater then stands for the next start, which finds nothing to
      // show.
      MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
      QCOMPARE(updater.notice(), QStringLiteral("无法验证新版本。已恢复原版本。"));
    }
    QVERIFY(!QFile::exists(MacRelease::directory() + "/install-result.json"));
    MacUpdater again(QStringLiteral("1.0.0"), nullptr);
    QCOMPARE(again.notice(), QString());
  }

  void undecodableReceiptStays() {
    // There is no archiveName, so the receipt does not decode: nothing is shown and the file is
    // kept.
    writeReceipt(R"({"message":"m"})");
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    QCOMPARE(updater.notice(), QString());
    QVERIFY(QFile::exists(MacRelease::directory() + "/install-result.json"));
  }

  // Whatever another program put at the receipt's path, the start neither blocks nor reads without
  // end, and the item stays.
  void receiptThatIsNoFile_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to /dev/zero") << "zero";
    QTest::newRow("link to a receipt") << "link";
    QTest::newRow("larger than 1 MiB") << "big";
  }
  void receiptThatIsNoFile() {
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString path = MacRelease::directory() + "/install-result.json";
    QVERIFY(QDir().mkpath(MacRelease::directory()));
    // This receipt has both fields and would decode, so in the link row an empty notice can only
    // mean that the link was not followed.
    QFile elsewhere(dir.filePath("receipt.json"));
    QVERIFY(elsewhere.open(QIODevice::WriteOnly));
    elsewhere.write(R"({"message":"m","archiveName":"Ostrane-1.2.3-mac.dmg"})");
    elsewhere.close();
    // The FIFO has no writer, so a plain blocking open for reading would hang, and /dev/zero never
    // reaches an end. The large receipt is well-formed JSON whose padding alone is 1 << 20 =
    // 1048576 bytes; with the text around it the file is just over 1 MiB, so its size is the only
    // reason to refuse it.
    if (what == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (what == "zero") QVERIFY(QFile::link("/dev/zero", path));
    else if (what == "link") QVERIFY(QFile::link(elsewhere.fileName(), path));
    else writeReceipt(R"({"message":"m","archiveName":"a.dmg","pad":")" + QByteArray(1 << 20, 'p') + R"("})");
    {
      MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
      QCOMPARE(updater.notice(), QString());
    }
    struct stat st {};
    // lstat() looks at the item itself; following a link would test its target instead.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(QFile::remove(path));
  }

  // An installation that was killed is put right when the application starts: the working folder
  // its record names goes, and a swap that was undone shows its receipt (one never made shows none).
  void interruptedInstallationIsPutRight_data() {
    QTest::addColumn<InstallJournal::Step>("step");
    QTest::addColumn<bool>("receipt");
    QTest::newRow("killed while staging") << InstallJournal::Step::staging << false;
    QTest::newRow("killed before the swap was made") << InstallJournal::Step::swapping << false;
    QTest::newRow("killed after the swap back") << InstallJournal::Step::rollingBack << true;
  }
  void interruptedInstallationIsPutRight() {
    QFETCH(InstallJournal::Step, step);
    QFETCH(bool, receipt);
    QTemporaryDir dir;
    InstallJournal journal;
    journal.step = step;
    journal.target = dir.filePath("Ostrane.app");
    journal.workingFolder = dir.filePath(".ostrane-update-a1b2c3");
    journal.code = QByteArray(32, 'c');
    journal.archiveName = "Ostrane-1.2.3-mac.dmg";
    // Only the working folder is created; there is no bundle at the target in any row.
    QVERIFY(QDir().mkpath(journal.workingFolder + "/Disk"));
    QVERIFY(QDir().mkpath(MacRelease::directory()));
    QVERIFY(journal.write());
    MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
    // The clean-up may end after the constructor returns, hence the polling. The folder is then
    // checked without waiting, so it has to be gone before the record is: a record removed first
    // would leave nothing naming the folder if the clean-up were cut short.
    QTRY_VERIFY(!QFile::exists(InstallJournal::path()));
    QVERIFY(!QFile::exists(journal.workingFolder));
    if (receipt) QTRY_COMPARE(updater.notice(), install_texts::notConfirmed + install_texts::restoredSuffix);
    else QCOMPARE(updater.notice(), QString());
    // init() clears the folder only before a case, and no case follows the last row, so a receipt
    // still there is removed here.
    QFile::remove(MacRelease::directory() + "/install-result.json");
  }
};

// The guiless main creates a QCoreApplication, which gives the waits an event loop without needing
// a display.
QTEST_GUILESS_MAIN(MacUpdaterTest)
#include "mac_updater_test.moc"
