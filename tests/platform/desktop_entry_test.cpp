// The per-user desktop entry and icons written from a bundle in an applications folder: the entry's
// program line points at the bundle, an update's run points it anew, and nothing is written
// outside the user's home, through a planted link neither.
#include "platform/desktop_entry.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using ostrane::platform::installDesktopEntry;

namespace {

const QString id = QStringLiteral("com.example.app");

bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// A bundle carrying an entry and two icons; `mark` tells one build's icons from another's.
bool makeBundle(const QString& bundle, const QByteArray& mark) {
  const QString resources = bundle + QStringLiteral("/Contents/Resources");
  return writeFile(resources + "/applications/" + id + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=Ostrane\nName[zh_CN]=岚舟\nTryExec=Ostrane\n"
                   "Exec=Ostrane\nIcon=" +
                       id.toUtf8() + "\n") &&
         writeFile(resources + "/icons/hicolor/16x16/apps/" + id + ".png", "png " + mark) &&
         writeFile(resources + "/icons/hicolor/scalable/apps/" + id + ".svg", "svg " + mark);
}

}  // namespace

class DesktopEntryTest : public QObject {
  Q_OBJECT

 private slots:
  void entryPointsAtTheBundle_data() {
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << "/opt/Ostrane.app/Contents/bin/Ostrane"
                           << "/opt/Ostrane.app/Contents/bin/Ostrane";
    QTest::newRow("space") << "/home/u/My Apps/O.app/bin/O"
                           << "\"/home/u/My Apps/O.app/bin/O\"";
    QTest::newRow("percent") << "/x/100%/O"
                             << "/x/100%%/O";
    QTest::newRow("quote, dollar, backslash") << "/x/a\"b$c\\d/O"
                                              << "\"/x/a\\\"b\\$c\\\\d/O\"";
  }
  void entryPointsAtTheBundle() {
    QFETCH(QString, executable);
    QFETCH(QString, exec);
    QTemporaryDir dir;
    const QString home = dir.filePath("home"), data = home + "/.local/share", bundle = dir.filePath("O.app");
    QVERIFY(QDir().mkpath(home));
    QVERIFY(makeBundle(bundle, "v1"));
    QCOMPARE(installDesktopEntry(bundle, id, executable, data, home), std::nullopt);
    const QString entry = data + "/applications/" + id + ".desktop";
    QCOMPARE(QString::fromUtf8(readFile(entry)),
             "[Desktop Entry]\nType=Application\nName=Ostrane\nName[zh_CN]=岚舟\nTryExec=" + executable +
                 "\nExec=" + exec + "\nIcon=" + id + "\n");
    QCOMPARE(readFile(data + "/icons/hicolor/16x16/apps/" + id + ".png"), QByteArray("png v1"));
    QCOMPARE(readFile(data + "/icons/hicolor/scalable/apps/" + id + ".svg"), QByteArray("svg v1"));

    // The next run after an update writes the updated bundle's entry and icons over them.
    QVERIFY(makeBundle(bundle, "v2"));
    QCOMPARE(installDesktopEntry(bundle, id, executable, data, home), std::nullopt);
    QCOMPARE(readFile(data + "/icons/hicolor/16x16/apps/" + id + ".png"), QByteArray("png v2"));
    QVERIFY(readFile(entry).contains(("Exec=" + exec).toUtf8()));
  }

  // A data folder outside home, or links that lead out of it, get nothing written.
  void nothingOutsideHome_data() {
    QTest::addColumn<QString>("plant");  // what lies in the way
    QTest::newRow("data folder outside home") << "outside";
    QTest::newRow("applications folder is a link out of home") << "folder link";
    QTest::newRow("icons folder is a link out of home") << "icons link";
    QTest::newRow("the entry is a link to a file outside home") << "entry link";
  }
  void nothingOutsideHome() {
    QFETCH(QString, plant);
    QTemporaryDir dir;
    const QString home = dir.filePath("home"), outside = dir.filePath("elsewhere"),
                  bundle = dir.filePath("O.app");
    QString data = home + "/.local/share";
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(outside) && QDir().mkpath(data));
    QVERIFY(makeBundle(bundle, "v1"));
    const QByteArray kept("not to be touched");
    QVERIFY(writeFile(outside + "/file", kept));
    if (plant == u"outside") data = outside + "/share";
    if (plant == u"folder link") QVERIFY(QFile::link(outside, data + "/applications"));
    if (plant == u"icons link") QVERIFY(QFile::link(outside, data + "/icons"));
    if (plant == u"entry link") {
      QVERIFY(QDir().mkpath(data + "/applications"));
      QVERIFY(QFile::link(outside + "/file", data + "/applications/" + id + ".desktop"));
    }
    const auto failure = installDesktopEntry(bundle, id, "/opt/O.app/Contents/bin/O", data, home);
    // Only the file behind a planted entry link is replaced by a new file, never written through.
    if (plant == u"entry link") {
      QCOMPARE(failure, std::nullopt);
      QVERIFY(!QFileInfo(data + "/applications/" + id + ".desktop").isSymLink());
    } else {
      QVERIFY(failure);
    }
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"file"});
    QCOMPARE(readFile(outside + "/file"), kept);
  }
};

QTEST_GUILESS_MAIN(DesktopEntryTest)
#include "desktop_entry_test.moc"
