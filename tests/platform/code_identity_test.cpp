/*
 * Checks signing a bundle, verifying it and tying a running process to the code of its bundle. The
 * cases build a small bundle in a temporary folder and sign it with a freshly generated key, then
 * ask for its verification, team identifier or code hash. For tampering, a table of named changes
 * is applied one at a time to a newly signed bundle, and verification must fail after each. Some
 * changes also sign the altered list again with the same key, so that the signature fits the list
 * and the content is what has to be refused. The last case starts real processes and follows one
 * while its bundle is moved and replaced.
 */
#include "platform/code_identity.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace ostrane::platform;

namespace {

// The list made by signing carries an identifier too, which has to agree with the one given here;
// the "another identifier" change relies on that.
const QByteArray info =
    R"({"CFBundleIdentifier":"com.kestrova.ostrane.mac","CFBundleShortVersionString":"1.0.0","CFBundleExecutable":"Ostrane"})";

// Sets the mode with chmod because the mode of a newly created file depends on the umask, while
// the signed list records exact modes: 0644 appears there as decimal 420.
void put(const QString& path, const QByteArray& bytes, mode_t mode = 0644) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// A small bundle with a program, a resource, a nested folder and a relative link.
QString makeBundle(const QTemporaryDir& dir, const QString& name = QStringLiteral("Ostrane.app")) {
  // The returned path is valid only while the caller's QTemporaryDir exists, as its destructor
  // removes the folder.
  const QString app = dir.filePath(name);
  put(app + "/Contents/Info.json", info);
  put(app + "/Contents/bin/Ostrane", "#!/bin/sh\nexit 0\n", 0755);
  put(app + "/Contents/Resources/strings/zh.txt", "岚舟");
  put(app + "/Contents/lib/libx.so.1", "ELF");
  ::symlink("libx.so.1", QFile::encodeName(app + "/Contents/lib/libx.so").constData());
  return app;
}

// An absent hash becomes a null string, and a failed comparison prints readable hex digits.
QString canonicalHex(const std::optional<QByteArray>& bytes) {
  return bytes ? QString::fromLatin1(bytes->toHex()) : QString();
}

// Rewrites the list with edit applied and signs it again with key, as a forger holding a key would.
void resign(const QString& app, const Ed25519Key& key, const std::function<void(QJsonObject&)>& edit) {
  const QString folder = app + "/Contents/_CodeSignature/";
  QFile listFile(folder + "CodeResources.json");
  QVERIFY(listFile.open(QIODevice::ReadOnly));
  QJsonObject list = QJsonDocument::fromJson(listFile.readAll()).object();
  listFile.close();
  edit(list);
  // The list is turned into bytes once, and the same bytes are stored and signed. The signature
  // covers the exact text, so storing another rendering of the same JSON would break it.
  const QByteArray bytes = QJsonDocument(list).toJson(QJsonDocument::Compact);
  put(folder + "CodeResources.json", bytes);
  put(folder + "CodeSignature", key.sign(bytes).toBase64());
}

// Works on a copy, so the caller must assign the result back to list["files"] for the new entry to
// count.
QJsonArray withPath(QJsonArray files, const QJsonObject& item) {
  files.append(item);
  return files;
}

using Mutation = std::function<void(const QString& app, const Ed25519Key& key)>;

// Pairs a row name with a change to a signed bundle. Each change receives the key that signed it,
// though only those that alter the list and sign it again use it. The table is built on the first
// call and then shared by changesAreCaught_data and changesAreCaught, which refer to entries by
// index.
const std::vector<std::pair<const char*, Mutation>>& mutations() {
  static const std::vector<std::pair<const char*, Mutation>> all = {
      {"one byte of a resource",
       [](const QString& app, const Ed25519Key&) {
         put(app + "/Contents/Resources/strings/zh.txt", "岚舟!");
       }},
      {"one byte of the program, same size",
       [](const QString& app, const Ed25519Key&) {
         // Only the exit code's digit differs. Length and mode stay as they were, so a check of
         // size and mode alone would miss it.
         put(app + "/Contents/bin/Ostrane", "#!/bin/sh\nexit 1\n", 0755);
       }},
      {"a file added",
       [](const QString& app, const Ed25519Key&) { put(app + "/Contents/Resources/extra", ""); }},
      {"a folder added",
       [](const QString& app, const Ed25519Key&) { QDir().mkpath(app + "/Contents/Plugins"); }},
      {"a file added beside the signature",
       [](const QString& app, const Ed25519Key&) { put(app + "/Contents/_CodeSignature/extra", ""); }},
      {"a file removed",
       [](const QString& app, const Ed25519Key&) { QFile::remove(app + "/Contents/lib/libx.so.1"); }},
      {"a mode changed",
       [](const QString& app, const Ed25519Key&) {
         ::chmod(QFile::encodeName(app + "/Contents/Resources/strings/zh.txt").constData(), 0666);
       }},
      {"setuid added",
       [](const QString& app, const Ed25519Key&) {
         ::chmod(QFile::encodeName(app + "/Contents/bin/Ostrane").constData(), 04755);
       }},
      {"a link retargeted",
       [](const QString& app, const Ed25519Key&) {
         // The old link has to go first, since symlink fails when the name exists. The new target,
         // Contents/Info.json, is still inside the bundle, so it is the change of target that
         // counts.
         QFile::remove(app + "/Contents/lib/libx.so");
         ::symlink("../Info.json", QFile::encodeName(app + "/Contents/lib/libx.so").constData());
       }},
      {"a file replaced by a link to the same bytes",
       [](const QString& app, const Ed25519Key&) {
         // Seen from Contents/Resources/strings, ../../zh.txt is the file just moved to Contents,
         // so reading through the link still gives the original bytes.
         QFile::rename(app + "/Contents/Resources/strings/zh.txt", app + "/Contents/zh.txt");
         ::symlink("../../zh.txt", QFile::encodeName(app + "/Contents/Resources/strings/zh.txt").constData());
       }},
      {"the list edited",
       [](const QString& app, const Ed25519Key&) {
         QFile file(app + "/Contents/_CodeSignature/CodeResources.json");
         file.open(QIODevice::ReadWrite);
         QByteArray bytes = file.readAll();
         // Turns mode 0644 (420) into 0666 (438). Both have three digits, so writing from the
         // start covers the old text exactly and nothing needs truncating. The signature is left
         // as it was.
         bytes.replace("\"mode\":420", "\"mode\":438");
         file.seek(0);
         file.write(bytes);
       }},
      {"the signature missing",
       [](const QString& app, const Ed25519Key&) {
         QFile::remove(app + "/Contents/_CodeSignature/CodeSignature");
       }},
      // Lists signed by a key but describing something unsafe or inconsistent.
      {"a path leaving the bundle",
       [](const QString& app, const Ed25519Key& key) {
         // The path leads to the temporary folder, beside the bundle. Size 1 and mode 420, which
         // is 0644, in the entry below match this file.
         put(app + "/../outside", "x");
         resign(app, key, [](QJsonObject& list) {
           list["files"] =
               withPath(list["files"].toArray(), QJsonObject{{"path", "../outside"},
                                                             {"type", "file"},
                                                             {"mode", 420},
                                                             {"size", 1},
                                                             {"sha256", QString(64, QLatin1Char('0'))}});
         });
       }},
      {"a link leaving the bundle",
       [](const QString& app, const Ed25519Key& key) {
         ::symlink("../../../etc", QFile::encodeName(app + "/Contents/lib/etc").constData());
         // From Contents/lib, three steps up lead to the folder that holds the bundle, so the
         // target lies outside it. The link on disk and its entry in the list agree with each
         // other.
         resign(app, key, [](QJsonObject& list) {
           list["files"] = withPath(
               list["files"].toArray(),
               QJsonObject{{"path", "Contents/lib/etc"}, {"type", "link"}, {"target", "../../../etc"}});
         });
       }},
      {"another identifier",
       [](const QString& app, const Ed25519Key& key) {
         // The list now names another identifier than Info.json, although its signature is valid.
         resign(app, key, [](QJsonObject& list) { list["identifier"] = "com.example.other"; });
       }},
      {"a path listed twice",
       [](const QString& app, const Ed25519Key& key) {
         resign(app, key, [](QJsonObject& list) {
           const QJsonArray files = list["files"].toArray();
           // Repeats the first entry unchanged. Nothing on disk differs; the list alone is at
           // fault.
           list["files"] = withPath(files, files.first().toObject());
         });
       }},
  };
  return all;
}

}  // namespace

class CodeIdentityTest : public QObject {
  Q_OBJECT
 private slots:
  void signedBundleVerifies() {
    QTemporaryDir dir;
    const QString app = makeBundle(dir);
    auto key = Ed25519Key::generate();
    QVERIFY(key);
    // Before signing, all three queries must come back without a value; this has to be checked
    // first, as signing adds the signature to the same folder.
    QVERIFY(!verifyBundle(app));
    QVERIFY(!teamIdentifier(app));
    QVERIFY(!codeDirectoryHash(app));

    const auto signedOk = signBundle(app, *key);
    // error() may be asked for only when there is no value, and the message argument is built with
    // care for that.
    QVERIFY2(signedOk, qPrintable(signedOk ? QString() : signedOk.error()));
    const auto verified = verifyBundle(app);
    QVERIFY2(verified, qPrintable(verified ? QString() : verified.error()));
    const auto team = teamIdentifier(app);
    QVERIFY(team);
    QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern("[0-9A-F]{10}")).match(*team).hasMatch());
    QCOMPARE(codeDirectoryHash(app)->size(), 32);

    // Signing again with the same key keeps the identity; another key gives another signer and hash.
    const QString hash = canonicalHex(codeDirectoryHash(app));
    // Signing over an existing signature must work, and the old signature must not enter the new
    // hash, or the hash would change each time.
    QVERIFY(signBundle(app, *key));
    QCOMPARE(canonicalHex(codeDirectoryHash(app)), hash);
    QTemporaryDir other;
    const QString second = makeBundle(other);
    // The second bundle is built from the same content, so a different team identifier can come
    // only from the key.
    QVERIFY(signBundle(second, *Ed25519Key::generate()));
    QVERIFY(teamIdentifier(second) != team);
  }

  void changesAreCaught_data() {
    // Rows carry an index into mutations(), because a test column needs a type known to Qt's
    // meta-type system, which int already is.
    QTest::addColumn<int>("mutation");
    for (std::size_t i = 0; i < mutations().size(); ++i) QTest::newRow(mutations()[i].first) << int(i);
  }
  void changesAreCaught() {
    QFETCH(int, mutation);
    QTemporaryDir dir;
    const QString app = makeBundle(dir);
    const auto key = Ed25519Key::generate();
    // Signing has to succeed first, otherwise an unsigned bundle would be refused anyway and the
    // change would prove nothing.
    QVERIFY(signBundle(app, *key));
    mutations()[std::size_t(mutation)].second(app, *key);
    QVERIFY(!verifyBundle(app));
  }

  void signingRefusesUnsafeBundles() {
    QTemporaryDir dir;
    const QString app = makeBundle(dir);
    ::symlink("/etc/passwd", QFile::encodeName(app + "/Contents/passwd").constData());
    QVERIFY(!signBundle(app, *Ed25519Key::generate()));
    // The link is removed before the FIFO is made, so the second refusal is due to the FIFO alone.
    QFile::remove(app + "/Contents/passwd");
    QCOMPARE(::mkfifo(QFile::encodeName(app + "/Contents/fifo").constData(), 0600), 0);
    QVERIFY(!signBundle(app, *Ed25519Key::generate()));
  }

  void runningCodeIsTheBundlesProgram() {
    QTemporaryDir dir;
    const QString app = dir.filePath("Ostrane.app");
    put(app + "/Contents/Info.json", info);
    QDir().mkpath(app + "/Contents/bin");
    // A real binary is needed: for a running script the system reports the interpreter as the
    // executable, which lies outside the bundle. Both copies hold the same bytes, so the program
    // and the helper can be told apart only by their place in the bundle.
    QVERIFY(QFile::copy("/usr/bin/sleep", app + "/Contents/bin/Ostrane"));
    QVERIFY(QFile::copy("/usr/bin/sleep", app + "/Contents/bin/ostrane-engine"));
    QVERIFY(signBundle(app, *Ed25519Key::generate()));

    QProcess main, helper, outside;
    main.start(app + "/Contents/bin/Ostrane", {"30"});
    helper.start(app + "/Contents/bin/ostrane-engine", {"30"});
    outside.start("/usr/bin/sleep", {"30"});
    // Asked before the start is complete, a process could still be running the test's own image.
    QVERIFY(main.waitForStarted() && helper.waitForStarted() && outside.waitForStarted());

    QCOMPARE(canonicalHex(runningCodeHash(pid_t(main.processId()))), canonicalHex(codeDirectoryHash(app)));
    // Another program of the bundle, or one outside any bundle, has no application code hash.
    QVERIFY(!runningCodeHash(pid_t(helper.processId())));
    QVERIFY(!runningCodeHash(pid_t(outside.processId())));

    // Moving the running bundle aside follows the process: it still reports the code it runs.
    const QString moved = dir.filePath("old/Ostrane.app");
    QDir().mkpath(dir.filePath("old"));
    // A rename keeps the file that the process was started from, so the process can be matched to
    // the bundle at its new place.
    QVERIFY(QFile::rename(app, moved));
    QCOMPARE(canonicalHex(runningCodeHash(pid_t(main.processId()))), canonicalHex(codeDirectoryHash(moved)));

    // A bundle re-signed over a program that no longer matches the running one: no hash.
    QVERIFY(QFile::remove(moved + "/Contents/bin/Ostrane"));
    put(moved + "/Contents/bin/Ostrane", "#!/bin/sh\n", 0755);
    QVERIFY(signBundle(moved, *Ed25519Key::generate()));
    QVERIFY(!runningCodeHash(pid_t(main.processId())));

    for (QProcess* p : {&main, &helper, &outside}) {
      // The sleeps would last up to 30 s, so they are killed and then waited for, which also
      // collects their exit status.
      p->kill();
      p->waitForFinished();
    }
  }
};

QTEST_GUILESS_MAIN(CodeIdentityTest)
#include "code_identity_test.moc"
