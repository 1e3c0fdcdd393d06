// Where the control sockets live: the session's runtime folder, else the system's per-user one only
// when it really is this user's private folder, else a folder in the user's cache; never a shared
// name another user could create first. Paths that do not fit a socket address are reported.
#include "platform/control_socket.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace ostrane::platform;

class ControlSocketTest : public QObject {
  Q_OBJECT
 private slots:
  void folderChoice_data() {
    QTest::addColumn<QByteArray>("runtime");
    QTest::addColumn<QString>("system");  // "private", "open", "missing", "link"
    QTest::addColumn<QString>("expected");
    QTest::newRow("runtime folder set") << QByteArray("/r") << "private"
                                        << "/r/ostrane";
    QTest::newRow("relative runtime folder, private system folder") << QByteArray("r") << "private"
                                                                    << "<system>/ostrane";
    QTest::newRow("no runtime folder, private system folder") << QByteArray() << "private"
                                                              << "<system>/ostrane";
    QTest::newRow("system folder others may enter") << QByteArray() << "open"
                                                    << "<cache>/com.kestrova.ostrane.mac/run";
    QTest::newRow("no system folder") << QByteArray() << "missing"
                                      << "<cache>/com.kestrova.ostrane.mac/run";
    QTest::newRow("system folder is a link") << QByteArray() << "link"
                                             << "<cache>/com.kestrova.ostrane.mac/run";
  }
  void folderChoice() {
    QFETCH(QByteArray, runtime);
    QFETCH(QString, system);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString systemFolder = dir.filePath("run-user");
    const QString cache = dir.filePath("cache");
    if (system == "private" || system == "open") {
      QVERIFY(QDir().mkpath(systemFolder));
      QCOMPARE(::chmod(QFile::encodeName(systemFolder).constData(), system == "open" ? 0755 : 0700), 0);
    } else if (system == "link") {
      QVERIFY(QDir().mkpath(dir.filePath("real")));
      QCOMPARE(::chmod(QFile::encodeName(dir.filePath("real")).constData(), 0700), 0);
      QVERIFY(QFile::link(dir.filePath("real"), systemFolder));
    }
    expected.replace("<system>", systemFolder).replace("<cache>", cache);
    QCOMPARE(controlSocketFolderFor(runtime, systemFolder, cache), expected);
  }

  // The folder is made private; one that others may enter is refused, never used.
  void folderIsPrivate() {
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("runtime")));
    const QString made = controlSocketFolder();
    QCOMPARE(made, dir.filePath("runtime/ostrane"));
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(made).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QCOMPARE(::chmod(QFile::encodeName(made).constData(), 0755), 0);
    QCOMPARE(controlSocketFolder(), QString());
    qputenv("XDG_RUNTIME_DIR", saved);
  }

  void pathTooLongIsReported() {
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    QCOMPARE(controlSocketPathProblem(4194304), std::nullopt);
    const QString deep = dir.filePath(QString(100, 'd'));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(deep));
    const auto problem = controlSocketPathProblem(4194304);
    QVERIFY(problem);
    QVERIFY(problem->endsWith(controlSocketPath(4194304)));
    QVERIFY(!sendControlLine(4194304, "activate"));
    qputenv("XDG_RUNTIME_DIR", saved);
  }

  // What the installer reports when the new version could not confirm itself: a Chinese sentence
  // before the system's description, never the English text alone.
  void problemsReachTheUserInChinese_data() {
    QTest::addColumn<QString>("runtime");  // "open": a folder others may enter; "deep": a long path
    QTest::addColumn<QString>("description");
    QTest::newRow("folder not private") << "open"
                                        << "The control socket's folder is not private to this user.";
    QTest::newRow("path too long") << "deep"
                                   << "File name too long (";
    QTest::newRow("usable") << "private"
                            << "";
  }
  void problemsReachTheUserInChinese() {
    QFETCH(QString, runtime);
    QFETCH(QString, description);
    QTemporaryDir dir;
    QString folder = dir.filePath(runtime == "deep" ? QString(100, 'd') : QStringLiteral("run"));
    QVERIFY(QDir().mkpath(folder + "/ostrane"));
    QCOMPARE(::chmod(QFile::encodeName(folder + "/ostrane").constData(), runtime == "open" ? 0755 : 0700), 0);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
    const auto problem = controlSocketProblem(4194304);
    qputenv("XDG_RUNTIME_DIR", saved);
    if (description.isEmpty()) {
      QCOMPARE(problem, std::nullopt);
      return;
    }
    QVERIFY(problem);
    QVERIFY2(problem->startsWith(QStringLiteral("无法建立岚舟的控制连接。") + description),
             qPrintable(*problem));
  }
};

QTEST_GUILESS_MAIN(ControlSocketTest)
#include "control_socket_test.moc"
