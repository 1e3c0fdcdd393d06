// One running copy per user: a program started while another holds the lock asks the holder to come
// to the front and ends with 0 before it makes any model.
#include "app/update/launch_location.hpp"
#include "platform/single_instance.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

class LaunchLocationTest : public QObject {
  Q_OBJECT

 private slots:
  void aSecondProgramHandsOverToTheHolder() {
    auto [result, lock] = platform::InstanceLock::tryAcquire(LaunchLocation::lockPath());
    QCOMPARE(result, platform::InstanceLock::Result::acquired);
    // The lock is exclusive, also against another open file of the same process.
    QCOMPARE(platform::InstanceLock::tryAcquire(LaunchLocation::lockPath()).first, platform::InstanceLock::Result::held);

    int activations = 0;
    LaunchLocation::listen([&] { ++activations; });
    const QFileInfo folder(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/ostrane"));
    QVERIFY(folder.isDir());
    QCOMPARE(int(folder.permissions() & 0x7777), int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                     QFile::ReadUser | QFile::WriteUser | QFile::ExeUser));

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(env);
    second.setProgram(qEnvironmentVariable("OSTRANE_PROGRAM"));
    second.start();
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(activations, 1);

    // Once the holder is gone the next program may take the lock.
    lock.reset();
    auto again = platform::InstanceLock::tryAcquire(LaunchLocation::lockPath());
    QCOMPARE(again.first, platform::InstanceLock::Result::acquired);
  }
};

QTEST_GUILESS_MAIN(LaunchLocationTest)
#include "launch_location_test.moc"
