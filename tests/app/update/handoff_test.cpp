// The hand-off to the installer: a small application around the updater runs from a test bundle
// whose ostrane-update is a stand-in script; the script records how it was started and answers
// as each case needs.
#include "app/update/update_model.hpp"
#include "tests/app/update/test_signing.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>

namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  if (executable) QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser));
}

// A zombie counts as gone: whoever adopted it may be slow to collect it.
bool running(pid_t pid) {
  if (pid <= 0) return false;
  const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
  const qsizetype end = stat.lastIndexOf(')');
  return end > 0 && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

// What every stand-in does first: record its process id, its arguments, its open descriptors and the request
// file it was given.
const QByteArray prologue = R"sh(#!/bin/sh
log="$OSTRANE_HANDOFF_LOG"
echo "pid $$" >> "$log"
for argument in "$@"; do echo "arg $argument" >> "$log"; done
for fd in /proc/$$/fd/*; do echo "fd ${fd##*/} $(readlink "$fd")" >> "$log"; done
cp "$3" "$log.request"
)sh";

}  // namespace

class HandoffTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QByteArray seed = testsigning::randomSeed();
  QByteArray image = QByteArray(200000, 'i');
  QString bundle;
  QString log;
  QString releaseFile;
  MacRelease release;

 private slots:
  void initTestCase() {
    qputenv("OSTRANE_TEST_UPDATE_HOST", "updates.test");
    qputenv("OSTRANE_TEST_UPDATE_PUBKEY", testsigning::publicKey(seed).toUtf8());
    bundle = dir.filePath("apps/Ostrane.app");
    log = dir.filePath("installer.log");
    qputenv("OSTRANE_HANDOFF_LOG", QFile::encodeName(log));
    write(bundle + "/Contents/Info.json",
          R"({"CFBundleIdentifier":"com.kestrova.ostrane.mac","CFBundleShortVersionString":"1.0.0",)"
          R"("CFBundleExecutable":"Ostrane"})");
    QVERIFY(QDir().mkpath(bundle + "/Contents/bin"));
    QVERIFY(QFile::copy(qEnvironmentVariable("OSTRANE_HANDOFF_PROBE"), bundle + "/Contents/bin/Ostrane"));

    const QString name = "Ostrane-1.2.0-mac.dmg";
    release = MacRelease{
        "1.2.0",
        UpdateAsset{"macos", name, image.size(), "https://updates.test/ostrane/releases/1.2.0/" + name,
                    QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()),
                    std::nullopt}};
    release.asset.updateSignature = testsigning::sign(seed, release.signedText());
    releaseFile = dir.filePath("release.json");
    write(releaseFile, encodeRelease(release));
  }

  void init() {
    // The verified image already lies in the updates folder, so no download is needed.
    QDir(MacRelease::directory()).removeRecursively();
    write(MacRelease::directory() + "/" + release.asset.name, image);
    for (const QString& file : {log, log + ".request", log + ".gate"}) QFile::remove(file);
  }

  // A stand-in that waits for the gate ends before the next case removes it: none outlives its case.
  void cleanup() {
    write(log + ".gate", "");
    for (const QString& line : QString::fromUtf8(readAll(log)).split('\n')) {
      if (!line.startsWith("pid ")) continue;
      const pid_t pid = line.mid(4).toInt();
      QDeadlineTimer deadline(10000);
      while (running(pid) && !deadline.hasExpired()) QTest::qWait(20);
      if (running(pid)) {
        ::kill(pid, SIGKILL);
        qWarning("stand-in installer %d did not end", int(pid));
      }
    }
  }

  void installerAnswers_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("ready: the application quits") << QByteArray("printf 'ready\\n'\n") << "quit";
    QTest::newRow("an error line is the notice")
        << QByteArray("printf '更新包中的应用与当前岚舟不匹配\\n'\nexit 1\n")
        << "notice:更新包中的应用与当前岚舟不匹配";
    QTest::newRow("1500 bytes without a line feed: the first 1000")
        << QByteArray("head -c 1500 /dev/zero | tr '\\0' x\n") << "notice:" + QString(1000, 'x');
    QTest::newRow("a line cut inside a character")
        << QByteArray("printf 'xy'; i=0; while [ $i -lt 500 ]; do printf '中'; i=$((i+1)); done\n")
        << "notice:xy" + QString(332, QChar(0x4E2D)) + QString(2, QChar(0xFFFD));  // its two bytes kept
    QTest::newRow("no output") << QByteArray("exit 0\n") << "notice:无法准备更新，请重试。";
    QTest::newRow("an empty line") << QByteArray("printf '\\nready\\n'\n") << "notice:无法准备更新，请重试。";
    QTest::newRow("ready with a carriage return is not ready")
        << QByteArray("printf 'ready\\r\\n'\n") << "notice:ready\r";
    // Only the first line counts: the application does not wait for the installer to end.
    QTest::newRow("still running after its line")
        << QByteArray("printf 'bad\\n'\nwhile [ ! -e \"$log.gate\" ]; do sleep 0.05; done\n") << "notice:bad";
  }

  void installerAnswers() {
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    write(bundle + "/Contents/bin/ostrane-update", prologue + body, true);

    QProcess app;
    app.start(bundle + "/Contents/bin/Ostrane", {releaseFile});
    QVERIFY(app.waitForStarted());
    const qint64 pid = app.processId();
    QVERIFY(app.waitForFinished(60000));
    write(log + ".gate", "");
    QCOMPARE(QString::fromUtf8(app.readAllStandardOutput()), outcome);
    QCOMPARE(app.exitCode(), outcome == "quit" ? 0 : 3);

    // Started with the bundle, the image, a request file in the updates folder and the
    // application's process id; the request file held the release and is gone now.
    const QStringList lines = QString::fromUtf8(readAll(log)).split('\n', Qt::SkipEmptyParts);
    const QStringList arguments = lines.filter(QRegularExpression("^arg "));
    QCOMPARE(arguments.size(), 4);
    QCOMPARE(arguments[0], "arg " + bundle);
    QCOMPARE(arguments[1], "arg " + MacRelease::directory() + "/" + release.asset.name);
    const QString request = arguments[2].mid(4);
    QCOMPARE(QFileInfo(request).path(), MacRelease::directory());
    QVERIFY(QFileInfo(request).fileName().endsWith(".json"));
    QVERIFY(!QUuid::fromString(QFileInfo(request).completeBaseName()).isNull());
    QCOMPARE(arguments[3], "arg " + QString::number(pid));
    const auto handed = decodeRelease(readAll(log + ".request"));
    QVERIFY(handed);
    QCOMPARE(encodeRelease(*handed), encodeRelease(release));
    QCOMPARE(QDir(MacRelease::directory()).entryList(QDir::Files), QStringList{release.asset.name});

    // Output to a pipe, errors to the null device, and nothing else of the application's: no
    // "ui.lock", no other pipe.
    const QStringList fds = lines.filter(QRegularExpression("^fd "));
    QVERIFY2(fds.filter(QRegularExpression("^fd 1 pipe:")).size() == 1, qPrintable(fds.join('\n')));
    QVERIFY(fds.contains("fd 2 /dev/null"));
    QVERIFY2(fds.filter("ui.lock").isEmpty(), qPrintable(fds.join('\n')));
  }

  // After "ready" the application quits; the installer goes on without it.
  void theInstallerOutlivesTheApplication() {
    write(bundle + "/Contents/bin/ostrane-update", prologue + R"sh(printf 'ready\n'
while kill -0 "$4" 2>/dev/null; do sleep 0.05; done
echo "outlived $$ $(cut -d' ' -f6 /proc/$$/stat)" >> "$log"
)sh",
          true);
    QProcess app;
    app.start(bundle + "/Contents/bin/Ostrane", {releaseFile});
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(app.readAllStandardOutput(), QByteArray("quit"));
    QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("outlived"), 20000);
    // It ran in a session of its own (its session id is its own process id), away from the
    // application's.
    const QStringList outlived =
        QString::fromUtf8(readAll(log)).split('\n').filter(QRegularExpression("^outlived "));
    QCOMPARE(outlived.size(), 1);
    const QStringList ids = outlived[0].split(' ');
    QCOMPARE(ids.size(), 3);
    QCOMPARE(ids[1], ids[2]);
  }

  void missingInstaller() {
    QFile::remove(bundle + "/Contents/bin/ostrane-update");
    QProcess app;
    app.start(bundle + "/Contents/bin/Ostrane", {releaseFile});
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(QString::fromUtf8(app.readAllStandardOutput()), "notice:无法启动更新助手，请重新检查更新。");
    QCOMPARE(QDir(MacRelease::directory()).entryList(QDir::Files), QStringList{release.asset.name});
  }
};

QTEST_GUILESS_MAIN(HandoffTest)
#include "handoff_test.moc"
