/*
 * Checks how a bundle folder is opened, what its Info.json yields and which program paths it gives
 * out. The cases that open a bundle work in a QTemporaryDir of their own and look at optional
 * results, so an absent value is told apart from an empty one. The bundlePathOfProgram cases go
 * the other way, from a program's path back to its bundle, and create no files.
 */
#include "platform/bundle.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using ostrane::platform::Bundle;

namespace {

// Creates the parent folders first, since opening a file does not make them. Without permissions
// the file keeps the mode it was created with. QVERIFY needs a function that returns void, and a
// failed check leaves only this helper.
void write(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {}) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  if (permissions) file.setPermissions(permissions);
}

}  // namespace

class BundleTest : public QObject {
  Q_OBJECT
 private slots:
  void readsInfo_data() {
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("version");

    QTest::newRow("complete")
        << QByteArray(
               R"({"CFBundleIdentifier":"com.kestrova.ostrane.mac","CFBundleShortVersionString":"1.2.3","CFBundleExecutable":"Ostrane"})")
        << true << "com.kestrova.ostrane.mac"
        << "1.2.3";
    // A version given as a number is not text: the bundle opens but has no version.
    QTest::newRow("version as number")
        << QByteArray(R"({"CFBundleIdentifier":"x","CFBundleShortVersionString":1})") << true << "x"
        << QString();
    // A null QString() in a column means that the value must be absent; the other one is still
    // read, here version 1.0.0.
    QTest::newRow("no identifier") << QByteArray(R"({"CFBundleShortVersionString":"1.0.0"})") << true
                                   << QString() << "1.0.0";
    // Being valid JSON is not enough: a top level that is an array does not open.
    QTest::newRow("array") << QByteArray("[]") << false << QString() << QString();
    QTest::newRow("not json") << QByteArray("CFBundleIdentifier=x") << false << QString() << QString();
    QTest::newRow("empty") << QByteArray() << false << QString() << QString();
  }
  void readsInfo() {
    QFETCH(QByteArray, info);
    QFETCH(bool, opens);
    QFETCH(QString, identifier);
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QString app = dir.filePath(QStringLiteral("Ostrane.app"));
    write(app + QStringLiteral("/Contents/Info.json"), info);
    const auto bundle = Bundle::open(app);
    QCOMPARE(bundle.has_value(), opens);
    // Rows that must not open end here, as there is nothing to ask for values.
    if (!bundle) return;
    QCOMPARE(bundle->identifier().value_or(QString()), identifier);
    // QCOMPARE treats a null and an empty QString as equal, so presence is compared on its own:
    // value_or() alone would let an absent identifier pass for an empty one.
    QCOMPARE(bundle->identifier().has_value(), !identifier.isNull());
    QCOMPARE(bundle->shortVersion().value_or(QString()), version);
    QCOMPARE(bundle->shortVersion().has_value(), !version.isNull());
  }

  // Three ways to have no Info.json: a folder that exists without one, a path that does not exist
  // and an empty path.
  void missingInfoIsNoBundle() {
    QTemporaryDir dir;
    QVERIFY(!Bundle::open(dir.path()));
    QVERIFY(!Bundle::open(dir.filePath(QStringLiteral("absent.app"))));
    QVERIFY(!Bundle::open(QString()));
  }

  // Info.json replaced by something that is no file: no bundle, and the open does not block.
  void specialInfoIsNoBundle() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo.app"));
    QVERIFY(QDir().mkpath(fifo + QStringLiteral("/Contents")));
    // Opening a FIFO for reading normally waits until a writer appears, and none ever does here,
    // so a plain blocking open would hang the test.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo + QStringLiteral("/Contents/Info.json")).constData(), 0600), 0);
    QVERIFY(!Bundle::open(fifo));
    const QString zero = dir.filePath(QStringLiteral("zero.app"));
    QVERIFY(QDir().mkpath(zero + QStringLiteral("/Contents")));
    // The link leads to a device that never reports an end, so reading it to the end would not
    // finish.
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), zero + QStringLiteral("/Contents/Info.json")));
    QVERIFY(!Bundle::open(zero));
  }

  void findsExecutables() {
    QTemporaryDir dir;
    const QString app = dir.filePath(QStringLiteral("Ostrane.app"));
    write(app + QStringLiteral("/Contents/Info.json"), R"({"CFBundleExecutable":"Ostrane"})");
    const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    write(app + QStringLiteral("/Contents/bin/Ostrane"), "#!/bin/sh\n", exec);
    write(app + QStringLiteral("/Contents/bin/ostrane-update"), "#!/bin/sh\n", exec);
    write(app + QStringLiteral("/Contents/bin/notes.txt"), "text", QFile::ReadOwner | QFile::WriteOwner);
    const auto bundle = Bundle::open(app);
    QVERIFY(bundle);
    QCOMPARE(bundle->executablePath().value_or(QString()), app + QStringLiteral("/Contents/bin/Ostrane"));
    QCOMPARE(bundle->auxiliaryExecutable(QStringLiteral("ostrane-update")).value_or(QString()),
             app + QStringLiteral("/Contents/bin/ostrane-update"));
    // Not executable, missing, or a name that would leave Contents/bin.
    QVERIFY(!bundle->auxiliaryExecutable(QStringLiteral("notes.txt")));
    QVERIFY(!bundle->auxiliaryExecutable(QStringLiteral("ostrane-engine")));
    // This name resolves to an existing executable inside Contents/bin, so it has to be refused
    // for its form, not for where it ends up.
    QVERIFY(!bundle->auxiliaryExecutable(QStringLiteral("../bin/Ostrane")));
    QVERIFY(!bundle->auxiliaryExecutable(QStringLiteral("..")));
  }

  void executableNameStaysInBin() {
    QTemporaryDir dir;
    const QString app = dir.filePath(QStringLiteral("Ostrane.app"));
    write(app + QStringLiteral("/Contents/Info.json"), R"({"CFBundleExecutable":"../../x"})");
    // The bundle itself must open, as the result is used directly; only the program path is
    // absent.
    QVERIFY(!Bundle::open(app)->executablePath());
  }

  void bundlePathOfProgram_data() {
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("bundle");
    QTest::newRow("installed") << "/opt/Ostrane.app/Contents/bin/Ostrane"
                               << "/opt/Ostrane.app";
    // The dot components are resolved before the bundle is located: the path becomes
    // /opt/Ostrane.app/Contents/bin/ostrane-update, and dropping the last three components leaves
    // /opt/Ostrane.app.
    QTest::newRow("dot components") << "/opt/./Ostrane.app/Contents/bin/../bin/ostrane-update"
                                    << "/opt/Ostrane.app";
    QTest::newRow("at the root") << "/Ostrane.app/Contents/bin/Ostrane"
                                 << "/Ostrane.app";
    // Only two components, so there is no room for Contents/bin below a bundle.
    QTest::newRow("too short") << "/bin/Ostrane" << QString();
  }
  void bundlePathOfProgram() {
    QFETCH(QString, executable);
    QFETCH(QString, bundle);
    QCOMPARE(Bundle::bundlePathOf(executable), bundle);
  }
};

QTEST_GUILESS_MAIN(BundleTest)
#include "bundle_test.moc"
