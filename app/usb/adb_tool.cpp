/*
 * Turns the environment into an ordered list of adb paths, picks the first usable one and runs it
 * as a child process, and separately counts debugging interfaces under a replaceable device
 * folder. Failing to find or start adb is logged before OstraneError is thrown, so callers need
 * not log it again.
 */
#include "app/usb/adb_tool.hpp"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

#include "app/engine_link/engine.hpp"
#include "app/usb/usb_diagnostics.hpp"
#include "platform/child_process.hpp"
#include "platform/usb_interfaces.hpp"

namespace {

// Guards devicesRoot, which may be replaced while another thread counts.
QMutex devicesRootLock;
QString devicesRoot = QString::fromLatin1(ostrane::platform::usbDevicesRoot);

}  // namespace

QStringList adbCandidates(const QProcessEnvironment& environment, const QString& home) {
  const QString tail = QStringLiteral("/platform-tools/adb");
  QStringList list;
  // A variable that is set counts even when it is empty.
  if (environment.contains(QStringLiteral("ANDROID_HOME")))
    list << environment.value(QStringLiteral("ANDROID_HOME")) + tail;
  if (environment.contains(QStringLiteral("ANDROID_SDK_ROOT")))
    list << environment.value(QStringLiteral("ANDROID_SDK_ROOT")) + tail;
  list << QStringLiteral("/opt/homebrew/bin/adb") << QStringLiteral("/usr/local/bin/adb")
       << home + QStringLiteral("/Library/Android/sdk/platform-tools/adb") << QStringLiteral("/usr/bin/adb");
  // Only absolute folders: a relative PATH entry would make the choice depend on the working folder.
  const QStringList path =
      environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
  for (const QString& folder : path) {
    // "/opt/tools/" becomes "/opt/tools/adb"; "tools" and "." are skipped.
    if (QDir::isAbsolutePath(folder)) list << QDir::cleanPath(folder) + QStringLiteral("/adb");
  }
  return list;
}

QString locateADB(const QStringList& candidates) {
  for (const QString& candidate : candidates) {
    const QFileInfo info(candidate);
    // Both tests follow symbolic links, but the returned path is the link's own, not its target's.
    if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
  }
  USBDiagnostics::shared().record(QStringLiteral("adb"), QStringLiteral("executable-missing"));
  throw OstraneError(QStringLiteral("Mac 尚未安装 Android Platform-Tools"));
}

QString locateADB() {
  return locateADB(adbCandidates(QProcessEnvironment::systemEnvironment(), QDir::homePath()));
}

std::optional<int> USBHardware::adbInterfaceCount() {
  QString root;
  {
    // Held only for the copy, so a slow device scan does not block setDevicesRoot().
    QMutexLocker locker(&devicesRootLock);
    root = devicesRoot;
  }
  return ostrane::platform::countAndroidDebugInterfaces(root);
}

void USBHardware::setDevicesRoot(const QString& root) {
  QMutexLocker locker(&devicesRootLock);
  devicesRoot = root;
}

// Blocks until the child ends, so it belongs on a worker thread. A non-zero exit is not thrown: it
// comes back in status for the caller to judge, together with the output.
ADBRun Engine::runADB(const QString& adb, const QStringList& arguments, const std::optional<QString>& input) {
  std::optional<QByteArray> bytes;
  // No input and an empty input stay distinct: only the first leaves bytes unset.
  if (input) bytes = input->toUtf8();
  // 10 s for adb to finish, then SIGTERM; SIGKILL 2 s later for one that ignores it.
  const auto run = ostrane::platform::runChild(adb, arguments, bytes, ostrane::platform::ChildLimits{});
  if (!run) {
    USBDiagnostics::shared().record(QStringLiteral("adb-command"), QStringLiteral("cannot-launch"));
    throw OstraneError(QStringLiteral("无法运行 Android Platform-Tools 中的 adb，请重新安装后重试。"));
  }
  return ADBRun{run->status, QString::fromUtf8(run->output)};
}
