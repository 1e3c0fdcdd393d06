// The installer end to end: signed test bundles of a small stand-in application, a squashfs image
// and a signed release, with ostrane-update run from inside the installed bundle against a running
// old version.
#include "platform/code_identity.hpp"
#include "platform/control_socket.hpp"
#include "platform/crypto.hpp"
#include "platform/running_applications.hpp"

#include "tests/support/squashfs_fixture.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <unistd.h>

using namespace ostrane::platform;
using ostrane::testing::ReadOnlyMount;

namespace {

const QString bundleID = QStringLiteral("com.kestrova.ostrane.mac");
const QString host = QStringLiteral("updates.test");
const QString notConfirmed =
    QStringLiteral("macOS 未确认新版岚舟已启动。若系统要求验证，请在「系统设置 → 隐私与安全性」查看提示。");
const QString restored = QStringLiteral(" 已恢复原版本。可在设置中重新检查更新。");
const QString replaceFailed = QStringLiteral("无法替换岚舟，请检查安装位置的写入权限后重试。");

void put(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (permissions)
        QVERIFY(file.setPermissions(permissions));
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString versionAt(const QString &bundle)
{
    return QJsonDocument::fromJson(read(bundle + "/Contents/Info.json"))["CFBundleShortVersionString"].toString();
}

struct BundleSpec {
    QString version;
    QByteArray behaviour;      // "silent": never opens its control socket
    bool tamper = false;       // one byte changed after signing
    bool otherSigner = false;  // signed by a key of another maker
};

class Harness {
public:
    Harness()
        : codeKey(*Ed25519Key::generate()), otherKey(*Ed25519Key::generate()), updateKey(*Ed25519Key::generate())
    {
        apps = dir.filePath("apps");
        systemApps = dir.filePath("opt");
        updates = qEnvironmentVariable("XDG_CACHE_HOME") + "/com.kestrova.ostrane.mac/updates";
        log = dir.filePath("app.log");
        QDir().mkpath(apps);
        QDir().mkpath(systemApps);
        QDir(updates).removeRecursively();
        QDir().mkpath(updates);
        qputenv("OSTRANE_FIXTURE_LOG", QFile::encodeName(log));
        qputenv("OSTRANE_TEST_UPDATE_HOST", host.toUtf8());
        qputenv("OSTRANE_TEST_UPDATE_PUBKEY", updateKey.publicKey().toBase64());
        qputenv("OSTRANE_TEST_SYSTEM_APPLICATIONS", QFile::encodeName(systemApps));
        qputenv("OSTRANE_TEST_TIMESCALE", "0.1");
    }
    ~Harness()
    {
        for (pid_t pid : startedPids())
            ::kill(pid, SIGTERM);
        for (QProcess *process : old) {
            process->kill();
            process->waitForFinished();
            delete process;
        }
        qunsetenv("OSTRANE_TEST_IMAGE_EXTRACT");
        QDir(updates).removeRecursively();
    }

    // A signed bundle at folder/Ostrane.app.
    QString makeBundle(const QString &folder, const BundleSpec &spec)
    {
        const QString app = folder + "/Ostrane.app";
        const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        put(app + "/Contents/Info.json",
            QJsonDocument(QJsonObject{{"CFBundleIdentifier", bundleID},
                                      {"CFBundleShortVersionString", spec.version},
                                      {"CFBundleExecutable", "Ostrane"}})
                .toJson(QJsonDocument::Compact));
        QDir().mkpath(app + "/Contents/bin");
        if (!QFile::copy(qEnvironmentVariable("OSTRANE_FIXTURE_APP"), app + "/Contents/bin/Ostrane")
            || !QFile::copy(qEnvironmentVariable("OSTRANE_INSTALLER"), app + "/Contents/bin/ostrane-update"))
            return {};
        put(app + "/Contents/bin/ostrane-engine", "#!/bin/sh\nexit 0\n", exec);
        put(app + "/Contents/Resources/behaviour", spec.behaviour + "\n");
        if (!signBundle(app, spec.otherSigner ? otherKey : codeKey))
            return {};
        if (spec.tamper)
            put(app + "/Contents/Resources/behaviour", spec.behaviour + "!");
        return app;
    }

    // The installer image of a bundle in the updates folder, and its request file.
    void makeRelease(const BundleSpec &spec, const QString &releaseVersion)
    {
        const QString root = dir.filePath("image-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(!makeBundle(root, spec).isEmpty());
        QVERIFY(QFile::link(systemApps, root + "/Applications"));
        image = updates + "/Ostrane-" + releaseVersion + "-mac.dmg";
        QVERIFY(ostrane::testing::makeSquashfs(root, image));
        const QByteArray bytes = read(image);
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        const QByteArray signedText = "Ostrane macOS update v1\n" + releaseVersion.toUtf8() + "\n"
                                      + QByteArray::number(bytes.size()) + "\n" + sha.toUtf8() + "\n";
        const QString name = "Ostrane-" + releaseVersion + "-mac.dmg";
        const QJsonObject asset{{"platform", "macos"},
                                {"name", name},
                                {"size", bytes.size()},
                                {"url", "https://" + host + "/ostrane/releases/" + releaseVersion + "/" + name},
                                {"sha256", sha},
                                {"updateSignature", QString::fromLatin1(updateKey.sign(signedText).toBase64())}};
        request = updates + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".json";
        put(request, QJsonDocument(QJsonObject{{"version", releaseVersion}, {"asset", asset}}).toJson());
    }

    // Starts the old version and waits until it has finished launching.
    QProcess *startOld(const QString &bundle)
    {
        auto *process = new QProcess;
        old.push_back(process);
        process->start(bundle + "/Contents/bin/Ostrane", {});
        if (!process->waitForStarted())
            return nullptr;
        const pid_t pid = pid_t(process->processId());
        for (int i = 0; i < 100 && !controlSocketAccepts(pid); ++i)
            QTest::qWait(50);
        return controlSocketAccepts(pid) ? process : nullptr;
    }

    void runInstaller(const QString &current, const QString &pid, const QString &program = {})
    {
        installer.start(program.isEmpty() ? current + "/Contents/bin/ostrane-update" : program,
                        {current, image, request, pid});
        QVERIFY(installer.waitForStarted());
    }

    QString firstLine()
    {
        for (int i = 0; i < 600 && !installer.canReadLine() && installer.state() == QProcess::Running; ++i)
            installer.waitForReadyRead(100);
        return QString::fromUtf8(installer.readLine()).chopped(0).trimmed();
    }

    int finish()
    {
        if (!installer.waitForFinished(120000))
            return -100;
        return installer.exitStatus() == QProcess::NormalExit ? installer.exitCode() : -99;
    }

    // A finished-launching instance running from bundle, other than the given process.
    std::optional<RunningApplication> instanceAt(const QString &bundle)
    {
        for (const auto &app : runningApplications(bundleID))
            if (app.bundlePath == bundle && app.finishedLaunching())
                return app;
        return std::nullopt;
    }

    std::optional<RunningApplication> waitForInstanceAt(const QString &bundle)
    {
        for (int i = 0; i < 200; ++i) {
            if (auto app = instanceAt(bundle))
                return app;
            QTest::qWait(50);
        }
        return std::nullopt;
    }

    QStringList workingFolders(const QString &folder)
    {
        return QDir(folder).entryList({".ostrane-update-*"}, QDir::AllEntries | QDir::Hidden);
    }

    QList<pid_t> startedPids()
    {
        QList<pid_t> pids;
        for (const QByteArray &line : read(log).split('\n'))
            if (line.contains(" started "))
                pids.append(pid_t(line.split(' ').first().toInt()));
        return pids;
    }

    QTemporaryDir dir;
    Ed25519Key codeKey, otherKey, updateKey;
    QString apps, systemApps, updates, log, image, request;
    QProcess installer;
    std::vector<QProcess *> old;
};

} // namespace

class InstallerEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void installsInPlace_data()
    {
        QTest::addColumn<bool>("extract");
        QTest::newRow("mounted image") << false;
        QTest::newRow("extracted image") << true;
    }
    void installsInPlace()
    {
        QFETCH(bool, extract);
        if (!extract && !ostrane::testing::fuseUsable())
            QSKIP("/dev/fuse is not usable here: the mounted-image path cannot run");
        Harness h;
        if (extract)
            qputenv("OSTRANE_TEST_IMAGE_EXTRACT", "1");
        const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
        h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
        QProcess *old = h.startOld(current);
        QVERIFY(old);
        h.runInstaller(current, QString::number(old->processId()));
        QCOMPARE(h.firstLine(), QStringLiteral("ready"));
        // The application quits once it has read "ready".
        QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
        QVERIFY(old->waitForFinished(10000));

        QCOMPARE(h.finish(), 0);
        QCOMPARE(h.installer.readAll(), QByteArray());
        QCOMPARE(versionAt(current), QStringLiteral("1.0.1"));
        const auto running = h.waitForInstanceAt(current);
        QVERIFY(running);
        QCOMPARE(runningCodeHash(running->pid), codeDirectoryHash(current));
        QVERIFY(verifyBundle(current));
        QCOMPARE(h.workingFolders(h.apps), QStringList());
        QVERIFY(!QFile::exists(h.image));
        QVERIFY(!QFile::exists(h.request));
        QVERIFY(!QFile::exists(h.updates + "/install-result.json"));
    }

    // The current copy lies on a read-only volume, so the system applications folder is the target.
    void installsIntoApplicationsFolder_data()
    {
        QTest::addColumn<bool>("occupyTarget");
        QTest::newRow("empty target") << false;
        QTest::newRow("item created before the swap") << true;
    }
    void installsIntoApplicationsFolder()
    {
        QFETCH(bool, occupyTarget);
        if (!ostrane::testing::fuseUsable())
            QSKIP("/dev/fuse is not usable here: no read-only volume for the current copy");
        Harness h;
        const QString source = h.dir.filePath("readonly-src");
        QVERIFY(!h.makeBundle(source, {"1.0.0", "", false, false}).isEmpty());
        QVERIFY(ostrane::testing::makeSquashfs(source, h.dir.filePath("readonly.img")));
        ReadOnlyMount volume(h.dir.filePath("readonly.img"), h.dir.filePath("readonly"));
        QVERIFY(volume.mounted());
        const QString current = h.dir.filePath("readonly/Ostrane.app");
        const QString target = h.systemApps + "/Ostrane.app";
        h.makeRelease({"1.0.1", "", false, false}, "1.0.1");
        QProcess *old = h.startOld(current);
        QVERIFY(old);
        h.runInstaller(current, QString::number(old->processId()));
        QCOMPARE(h.firstLine(), QStringLiteral("ready"));
        if (occupyTarget)
            put(target + "/mine", "keep");
        QVERIFY(sendControlLine(pid_t(old->processId()), "terminate"));
        QVERIFY(old->waitForFinished(10000));

        if (!occupyTarget) {
            QCOMPARE(h.finish(), 0);
            QCOMPARE(versionAt(target), QStringLiteral("1.0.1"));
            QVERIFY(h.waitForInstanceAt(target));
        } else {
            QCOMPARE(h.finish(), 1);
            // Nothing was overwritten; the old version was reopened from where it lies.
            QCOMPARE(read(target + "/mine"), QByteArray("keep"));
            const auto receipt = QJsonDocument::fromJson(read(h.updates + "/install-result.json")).object();
            QCOMPARE(receipt["message"].toString(), replaceFailed);
            QCOMPARE(receipt["archiveName"].toString(), QStringLiteral("Ostrane-1.0.1-mac.dmg"));
            QVERIFY(h.waitForInstanceAt(current));
            QVERIFY(QFile::exists(h.image));
        }
        QCOMPARE(h.workingFolders(h.systemApps), QStringList());
        for (pid_t pid : h.startedPids())
            ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && (h.instanceAt(current) || h.instanceAt(target)); ++i)
            QTest::qWait(50); // the mount can go once nothing runs from it
    }

    void unconfirmedLaunchRollsBack()
    {
        Harness h;
        const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
        h.makeRelease({"1.0.1", "silent", false, false}, "1.0.1");
        QProcess *old = h.startOld(current);
        QVERIFY(old);
        const pid_t oldPid = pid_t(old->processId());
        h.runInstaller(current, QString::number(oldPid));
        QCOMPARE(h.firstLine(), QStringLiteral("ready"));
        QVERIFY(sendControlLine(oldPid, "terminate"));
        QVERIFY(old->waitForFinished(10000));

        QCOMPARE(h.finish(), 1);
        QCOMPARE(versionAt(current), QStringLiteral("1.0.0"));
        QVERIFY(verifyBundle(current));
        const auto receipt = QJsonDocument::fromJson(read(h.updates + "/install-result.json")).object();
        QCOMPARE(receipt["message"].toString(), notConfirmed + restored);
        QCOMPARE(receipt["archiveName"].toString(), QStringLiteral("Ostrane-1.0.1-mac.dmg"));
        // The old version runs again, started afresh by the installer.
        const auto reopened = h.waitForInstanceAt(current);
        QVERIFY(reopened);
        QVERIFY(reopened->pid != oldPid);
        QCOMPARE(h.workingFolders(h.apps), QStringList());
        QVERIFY(QFile::exists(h.image));
    }

    // Failures before "ready": the application keeps running and its bundle is untouched.
    void refusals_data()
    {
        QTest::addColumn<QString>("imageVersion");
        QTest::addColumn<bool>("tamper");
        QTest::addColumn<bool>("otherSigner");
        QTest::addColumn<QString>("pid");
        QTest::addColumn<bool>("installerOutside");
        QTest::addColumn<QString>("line");
        QTest::newRow("version mismatch") << "1.0.2" << false << false << "" << false
                                          << "更新包中的应用与当前岚舟不匹配";
        QTest::newRow("version text differs") << "1.0.01" << false << false << "" << false
                                              << "更新包中的应用与当前岚舟不匹配";
        QTest::newRow("another signer") << "1.0.1" << false << true << "" << false
                                        << "更新包中的应用与当前岚舟不匹配";
        QTest::newRow("one changed byte") << "1.0.1" << true << false << "" << false
                                          << "无法验证新版本的 macOS 代码签名";
        QTest::newRow("process id 1") << "1.0.1" << false << false << "1" << false << "更新请求无效";
        QTest::newRow("process id not a number") << "1.0.1" << false << false << "12a" << false << "更新请求无效";
        QTest::newRow("process id too large") << "1.0.1" << false << false << "2147483648" << false
                                              << "更新请求无效";
        QTest::newRow("installer outside the bundle") << "1.0.1" << false << false << "" << true
                                                      << "当前安装位置无法更新，请从「应用程序」打开岚舟后重试。";
    }
    void refusals()
    {
        QFETCH(QString, imageVersion);
        QFETCH(bool, tamper);
        QFETCH(bool, otherSigner);
        QFETCH(QString, pid);
        QFETCH(bool, installerOutside);
        QFETCH(QString, line);
        Harness h;
        const QString current = h.makeBundle(h.apps, {"1.0.0", "", false, false});
        const QByteArray before = read(current + "/Contents/_CodeSignature/CodeResources.json");
        h.makeRelease({imageVersion, "", tamper, otherSigner}, "1.0.1");
        QString program;
        if (installerOutside) {
            program = h.dir.filePath("ostrane-update");
            QVERIFY(QFile::copy(current + "/Contents/bin/ostrane-update", program));
        }
        h.runInstaller(current, pid.isEmpty() ? QString::number(::getpid()) : pid, program);
        QCOMPARE(h.firstLine(), line);
        QCOMPARE(h.finish(), 1);
        QCOMPARE(h.installer.readAll(), QByteArray());
        QCOMPARE(read(current + "/Contents/_CodeSignature/CodeResources.json"), before);
        QVERIFY(verifyBundle(current));
        QCOMPARE(h.workingFolders(h.apps), QStringList());
        QVERIFY(QFile::exists(h.image));
        QVERIFY(!QFile::exists(h.updates + "/install-result.json"));
        // A request refused for its arguments was never read, so it stays.
        QCOMPARE(QFile::exists(h.request), !pid.isEmpty());
    }
};

QTEST_GUILESS_MAIN(InstallerEndToEndTest)
#include "installer_e2e_test.moc"
