/*
 * Tests the diagnostics log through its public calls, with time taken from a settable clock and
 * storage from a settings file in a temporary folder. Records go in through a log, and the cases
 * compare what history, header or the export file gives back. Logs made within a case share the
 * file and the clock, so building a second one plays the part of the next program run. The file is
 * removed before each case, while the clock keeps running on.
 */
#include "app/usb/usb_diagnostics.hpp"
#include "app/engine_link/errors.hpp"

#include "tests/app/support/test_clock.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

// The diagnostics log: de-duplication per event, the 300-line cap, persistence across runs in the
// settings file, and the export file.
using Steps = QList<std::tuple<double, QString, QString>>;  // seconds after the previous step, event, detail

class USBDiagnosticsTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // Not reset between cases, so they rely on time differences, or set the clock first when the
  // absolute time matters.
  TestClock clock_;

  QString settingsPath() const { return dir_.filePath(QStringLiteral("settings.conf")); }
  USBDiagnostics::Store store() const {
    // The path is captured by value, so the returned function needs nothing from this object; each
    // call opens a new QSettings on the same file.
    const QString path = settingsPath();
    return [path] { return std::make_unique<QSettings>(path, QSettings::IniFormat); };
  }
  std::unique_ptr<USBDiagnostics> makeLog() {
    return std::make_unique<USBDiagnostics>(store(), clock_.function());
  }
  static QStringList eventsOf(const QStringList& lines) {
    QStringList out;
    // Keeps everything from the third space-separated field on, which drops the time and the
    // session: "2026-12-11T14:40:00Z [0a1b2c3d] finder available=2" becomes "finder available=2".
    for (const QString& line : lines) out.append(line.section(QLatin1Char(' '), 2));
    return out;
  }

  // A bundle folder whose Info.json is `info`.
  QString bundleWith(const QByteArray& info) {
    // The folder outlives a single case, so the counter gives each bundle its own path and no row
    // finds an earlier row's Info.json.
    const QString bundle = dir_.filePath(QStringLiteral("Ostrane-%1.app").arg(++bundles_));
    QDir().mkpath(bundle + QStringLiteral("/Contents"));
    QFile file(bundle + QStringLiteral("/Contents/Info.json"));
    // Null and empty differ here: null leaves the file out, an empty array would create an empty
    // file.
    if (!info.isNull() && file.open(QIODevice::WriteOnly)) file.write(info);
    return bundle;
  }
  int bundles_ = 0;

 private slots:
  // Qt Test calls this before every data row too; without it, lines stored by the previous row
  // would show up in the next history.
  void init() { QFile::remove(settingsPath()); }

  void deduplication_data() {
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QStringList>("written");
    // This row and the next fix the edge of the window: a repeat at 59 s is dropped, one at
    // exactly 60 s is written.
    QTest::newRow("repeat after 59 s")
        << Steps{{0, "engine", "ready"}, {59, "engine", "ready"}} << QStringList{"engine ready"};
    QTest::newRow("repeat after 60 s") << Steps{{0, "engine", "ready"}, {60, "engine", "ready"}}
                                       << QStringList{"engine ready", "engine ready"};
    // The records fall at 0, 40 and 80 s. The one at 40 is dropped, and the one at 80 is written
    // because it is 80 s after the written line; if the dropped one restarted the window, only 40
    // s would have passed.
    QTest::newRow("the window counts from the written line")
        << Steps{{0, "link", "up"}, {40, "link", "up"}, {40, "link", "up"}}
        << QStringList{"link up", "link up"};
    // A detail is compared only with the last one of its event, so the third record is written
    // although the same text went in 2 s before.
    QTest::newRow("alternating details are all written")
        << Steps{{0, "reverse", "mapping-ready"},
                 {1, "reverse", "failed exit=1"},
                 {1, "reverse", "mapping-ready"}}
        << QStringList{"reverse mapping-ready", "reverse failed exit=1", "reverse mapping-ready"};
    // The finder line in between does not make the second "engine x" new, since each event
    // remembers its own last detail.
    QTest::newRow("events are independent")
        << Steps{{0, "engine", "x"}, {1, "finder", "x"}, {1, "engine", "x"}}
        << QStringList{"engine x", "finder x"};
  }
  void deduplication() {
    QFETCH(Steps, steps);
    QFETCH(QStringList, written);
    auto log = makeLog();
    for (const auto& [after, event, detail] : steps) {
      clock_.advance(after);
      log->record(event, detail);
    }
    QCOMPARE(eventsOf(log->history()), written);
  }

  void lineForm() {
    // The 987 ms must vanish from the line without rounding the time up to 14:40:01.
    clock_.set(QDateTime(QDate(2026, 12, 11), QTime(14, 40, 0, 987), Qt::UTC));
    auto log = makeLog();
    log->record(QStringLiteral("finder"), QStringLiteral("available=2"));
    QCOMPARE(log->session().size(), 8);
    QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern("[0-9a-f]{8}"))
                .match(log->session())
                .hasMatch());
    QCOMPARE(log->history(), QStringList{QStringLiteral("2026-12-11T14:40:00Z [") + log->session() +
                                         QStringLiteral("] finder available=2")});
    QCOMPARE(log->suggestedFileName(),
             QStringLiteral("Ostrane-Mac-USB-") + log->session() + QStringLiteral(".txt"));
    QVERIFY(makeLog()->session() != log->session());
  }

  void keepsTheNewest300() {
    auto log = makeLog();
    // Each detail differs, so none is dropped as a repeat; 301 records, 0 to 300, push out just
    // the oldest.
    for (int i = 0; i < 301; ++i) log->record(QStringLiteral("n"), QString::number(i));
    const QStringList lines = log->history();
    QCOMPARE(lines.size(), 300);
    QVERIFY(lines.first().endsWith(QLatin1String(" n 1")));
    QVERIFY(lines.last().endsWith(QLatin1String(" n 300")));
  }

  void survivesARestart() {
    // This log is destroyed at the end of the statement, so the next one can know the line only
    // from the settings file. The clock stands still in between, which shows that the memory of
    // last details is not carried over.
    makeLog()->record(QStringLiteral("engine"), QStringLiteral("ready"));
    // A new run: a fresh settings object reads the one line back, and the first repeat of the
    // stored line is written again.
    auto next = makeLog();
    QCOMPARE(eventsOf(next->history()), QStringList{"engine ready"});
    next->record(QStringLiteral("engine"), QStringLiteral("ready"));
    QCOMPARE(eventsOf(next->history()), (QStringList{"engine ready", "engine ready"}));
  }

  void replacesAStoredValueThatIsNoList_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::newRow("plain text") << QVariant(QStringLiteral("garbage"));
    QTest::newRow("a list of numbers") << QVariant(QStringLiteral("[1,2]"));
    QTest::newRow("a string list value") << QVariant(QStringList{"a", "b"});
  }
  void replacesAStoredValueThatIsNoList() {
    QFETCH(QVariant, stored);
    // The temporary QSettings writes its value out when destroyed, before the log first opens the
    // file.
    QSettings(settingsPath(), QSettings::IniFormat).setValue(USBDiagnostics::key(), stored);
    auto log = makeLog();
    log->record(QStringLiteral("engine"), QStringLiteral("starting"));
    QCOMPARE(eventsOf(log->history()), QStringList{"engine starting"});
  }

  void concurrentRecordsAreNeverLost() {
    auto log = makeLog();
    QList<QFuture<void>> runs;
    for (int t = 0; t < 4; ++t)
      runs.append(QtConcurrent::run([&log, t] {
        // Each thread has its own event name and rising details, so no record counts as a repeat
        // and all 4 x 20 = 80 must be there.
        for (int i = 0; i < 20; ++i) log->record(QStringLiteral("t%1").arg(t), QString::number(i));
      }));
    // The tasks hold a reference to the local log, so they must end before it goes out of scope.
    for (auto& run : runs) run.waitForFinished();
    const QStringList lines = log->history();
    QCOMPARE(lines.size(), 80);
    for (const QString& line : lines) QVERIFY(line.contains(QLatin1String("] t")));
  }

  void exportWritesHeaderAndLines() {
    auto log = std::make_unique<USBDiagnostics>(store(), clock_.function(),
                                                bundleWith(R"({"CFBundleShortVersionString":"1.2.3"})"));
    const QString path = dir_.filePath(QStringLiteral("out.txt"));
    // Nothing was recorded beforehand: the export adds its own "export requested" line before
    // writing the file.
    log->exportTo(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);  // header, the export line, and the empty rest after the final LF
    QCOMPARE(lines[0], QStringLiteral("Ostrane macOS 1.2.3 | ") + QSysInfo::prettyProductName() +
                           QStringLiteral(" | UTC | session ") + log->session());
    QVERIFY(lines[1].endsWith(QStringLiteral("] export requested")));
    QCOMPARE(lines[2], QString());
  }

  // The version is the bundle's own, never the build's number that the program carries.
  void headerVersionComesFromTheBundle_data() {
    QTest::addColumn<QByteArray>("info");  // null: no Info.json
    QTest::addColumn<QString>("version");
    QTest::newRow("declared") << QByteArray(R"({"CFBundleShortVersionString":"2.3.4"})") << "2.3.4";
    QTest::newRow("absent") << QByteArray(R"({"CFBundleIdentifier":"com.kestrova.ostrane.mac"})") << "?";
    QTest::newRow("a number") << QByteArray(R"({"CFBundleShortVersionString":2})") << "?";
    QTest::newRow("no Info.json") << QByteArray() << "?";
    QTest::newRow("Info.json not JSON") << QByteArray("CFBundleShortVersionString=2.3.4") << "?";
  }
  void headerVersionComesFromTheBundle() {
    QFETCH(QByteArray, info);
    QFETCH(QString, version);
    // A version that appears nowhere in the bundles, so falling back to the program's own number
    // would show as 9.9.9 instead of "?".
    QCoreApplication::setApplicationVersion(QStringLiteral("9.9.9"));
    USBDiagnostics log(store(), clock_.function(), bundleWith(info));
    // Fields 0 to 2 are the two fixed words and the version, such as "Ostrane macOS 2.3.4"; the
    // system name after them varies by machine.
    QCOMPARE(log.header().section(QLatin1Char(' '), 0, 2), QStringLiteral("Ostrane macOS ") + version);
  }

  void exportWithoutVersionAndToABadPlace() {
    // This test program runs from no bundle.
    QCoreApplication::setApplicationVersion(QStringLiteral("9.9.9"));
    auto log = makeLog();
    QVERIFY(log->header().startsWith(QStringLiteral("Ostrane macOS ? | ")));
    const QString missing = dir_.filePath(QStringLiteral("no/such/folder/out.txt"));
    // The two export calls report failure differently: exportToFile returns a non-empty text,
    // exportTo throws. Neither creates the absent parent folders.
    QVERIFY(!log->exportToFile(missing).isEmpty());
    QVERIFY(!QFile::exists(missing));
    QVERIFY_THROWS_EXCEPTION(OstraneError, log->exportTo(missing));
  }
};

QTEST_GUILESS_MAIN(USBDiagnosticsTest)
#include "usb_diagnostics_test.moc"
