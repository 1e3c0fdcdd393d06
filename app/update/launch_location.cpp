/*
 * Settles at start-up which copy of the application keeps running, then lets later copies reach it
 * over a local socket. prepare() compares this process with the other running instances, turns
 * away a copy started from the installer image and last takes a lock file; on several of these
 * paths it ends the process, so its caller continues only in a copy that may run. The lock is kept
 * in a function static until exit. listen() needs the application object, which owns its server,
 * and an event loop to answer commands.
 */
#include "app/update/launch_location.hpp"

#include "platform/app_folders.hpp"
#include "platform/control_socket.hpp"
#include "platform/file_manager.hpp"
#include "platform/file_system.hpp"
#include "platform/launcher.hpp"
#include "platform/single_instance.hpp"
#include "platform/termination_signals.hpp"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>

#include <unistd.h>
#include <cstdlib>

namespace pf = ostrane::platform;

namespace {

const QString bundleName = QStringLiteral("Ostrane.app");
const QString applicationsLink = QStringLiteral("Applications");

// Held for the life of the process; never closed, never handed on.
std::unique_ptr<pf::InstanceLock>& heldLock() {
  static std::unique_ptr<pf::InstanceLock> lock;
  return lock;
}

// Cleaned first because QFileInfo::path() takes a trailing "/" as an empty file name:
// "/A/Ostrane.app/" must give "/A", not the bundle itself.
QString parentFolder(const QString& path) { return QFileInfo(QDir::cleanPath(path)).path(); }

// A folder holding this product's bundle beside the link to the applications folder: the top of
// an installer image (mounted or not).
bool holdsInstallerImage(const QString& folder, const QString& identifier) {
  const auto bundle = pf::Bundle::open(folder + QLatin1Char('/') + bundleName);
  // Both signs are required, as an installed bundle has no such link beside it. A bundle without
  // an identifier compares unequal and never matches.
  return bundle && bundle->identifier() == identifier &&
         pf::linkDestination(folder + QLatin1Char('/') + applicationsLink) == pf::systemApplicationsFolder();
}

// Does not return, and std::exit does not unwind the stack: locals of the callers are not
// destroyed.
void handOver() { std::exit(0); }

// The alert of a copy started from the installer image. Ends the process.
[[noreturn]] void askToMove(const pf::Bundle& running) {
  QMessageBox alert;
  alert.setIcon(QMessageBox::Information);
  alert.setWindowTitle(QStringLiteral("岚舟 Ostrane"));
  alert.setText(QStringLiteral("请先将岚舟拖入「应用程序」"));
  alert.setInformativeText(QStringLiteral(
      "在安装窗口中，将 Ostrane 拖到 Applications 文件夹。已有旧版时，请先退出岚舟，再拖入并选择「替换」。"
      "安装后，从「应用程序」打开岚舟。"));
  QPushButton* showInstaller = alert.addButton(QStringLiteral("打开访达"), QMessageBox::AcceptRole);
  QPushButton* quit = alert.addButton(QStringLiteral("退出"), QMessageBox::RejectRole);
  alert.setDefaultButton(showInstaller);
  // Escape counts as a click on this button, so dismissing the alert opens no folder.
  alert.setEscapeButton(quit);
  // A logout's SIGTERM or a closed terminal's SIGHUP ends the program here as well: the alert runs
  // before the main event loop that answers them otherwise.
  bool signalled = false;
  pf::onTerminationSignal(&alert, [&] {
    signalled = true;
    alert.done(QMessageBox::Cancel);
  });
  alert.show();
  alert.raise();
  alert.activateWindow();
  alert.exec();
  if (!signalled && alert.clickedButton() == showInstaller) {
    pf::DesktopFileManager files;
    try {
      // Waits in a nested event loop, as the process would otherwise exit below before the request
      // was carried out.
      QCoro::waitFor(files.showFolder(LaunchLocation::installerWindowFolder(running)));
    } catch (...) {
      // Whether a window opened or not, this copy has done what it can.
    }
  }
  std::exit(0);
}

void acquireLock(const std::vector<pf::RunningApplication>& others) {
  auto [result, lock] = pf::InstanceLock::tryAcquire(LaunchLocation::lockPath());
  if (result == pf::InstanceLock::Result::acquired) {
    // Moved out of the local pointer, which would destroy the lock object on return.
    heldLock() = std::move(lock);
    return;
  }
  // A lock that cannot be taken at all (an unwritable folder) does not keep the application from
  // running; only a lock held by another process hands over.
  if (result == pf::InstanceLock::Result::failed) return;
  // prepare() has already yielded to anything older, so an entry here counts as younger but was
  // quicker to the lock. The list may also be empty, when the holder was not listed or was
  // filtered out; this copy then ends without bringing one forward.
  if (!others.empty()) others.front().activate();
  handOver();
}

}  // namespace

QString LaunchLocation::lockPath() { return pf::applicationSupportFolder() + QStringLiteral("/ui.lock"); }

void LaunchLocation::prepare() {
  for (const QString& problem : pf::setAsideUnusableSettings())
    qWarning("Settings file set aside: %s", qUtf8Printable(problem));
  const auto running = pf::Bundle::main();
  // Without a bundle and an identifier there is nothing to match instances by: the program runs on
  // with neither the instance check nor the lock.
  if (!running) return;
  const auto identifier = running->identifier();
  if (!identifier) return;

  const pid_t self = ::getpid();
  const auto me = pf::runningApplication(self);
  const std::vector<pf::RunningApplication> others =
      otherInstances(pf::runningApplications(*identifier), self, running->executableName());
  if (const auto older = firstOlder(others, self, me ? me->launchDate : std::nullopt)) {
    older->activate();
    handOver();
  }

  if (installationRequired(running->path())) {
    if (const auto installed = installedCopy(*running)) {
      // Only a successful launch ends this copy; otherwise the alert below takes over.
      if (pf::openApplication(*installed)) handOver();
    }
    askToMove(*running);
  }
  acquireLock(others);
}

bool LaunchLocation::installationRequired(const QString& bundlePath) {
  const QString folder = parentFolder(bundlePath);
  if (pf::linkDestination(folder + QLatin1Char('/') + applicationsLink) != pf::systemApplicationsFolder())
    return false;
  // An unknown answer counts as "not an image", so a failed query lets the application run.
  const auto readOnly = pf::volumeReadOnly(folder);
  const auto root = pf::volumeRoot(folder);
  if (!readOnly || !*readOnly || !root) return false;
  // Resolved on both sides, so that a link in either path does not make one folder look like two.
  const auto realRoot = pf::resolvedPath(*root);
  const auto realFolder = pf::resolvedPath(folder);
  return realRoot && realFolder && *realRoot == *realFolder;
}

std::vector<pf::RunningApplication> LaunchLocation::otherInstances(
    const std::vector<pf::RunningApplication>& running, pid_t self,
    const std::optional<QString>& executableName) {
  std::vector<pf::RunningApplication> others;
  for (const auto& app : running) {
    if (app.pid == self || app.terminated()) continue;
    // An empty name becomes "none", so that it equals the missing executable name of a bundle that
    // states none.
    const std::optional<QString> name =
        app.executableName.isEmpty() ? std::nullopt : std::optional<QString>(app.executableName);
    if (name != executableName) continue;
    // A copy on the installer image only shows its alert or hands over, so this process must not
    // yield to it.
    if (!app.bundlePath.isEmpty() && installationRequired(app.bundlePath)) continue;
    others.push_back(app);
  }
  return others;
}

std::optional<pf::RunningApplication> LaunchLocation::firstOlder(
    const std::vector<pf::RunningApplication>& others, pid_t self,
    const std::optional<QDateTime>& selfLaunched) {
  for (const auto& other : others) {
    if (!other.launchDate) return other;  // the distant past
    if (!selfLaunched) return other;      // this process: the distant future
    // The pid breaks a tie: of pids 410 and 420 launched at the same instant, 420 yields and 410
    // stays, so the two do not both quit.
    if (*other.launchDate < *selfLaunched || (*other.launchDate == *selfLaunched && other.pid < self))
      return other;
  }
  return std::nullopt;
}

std::optional<QString> LaunchLocation::installedCopy(const pf::Bundle& running) {
  const auto identifier = running.identifier();
  const auto version = running.shortVersion();
  if (!identifier || !version) return std::nullopt;
  for (const QString& folder : {pf::systemApplicationsFolder(), pf::userApplicationsFolder()}) {
    const QString path = folder + QLatin1Char('/') + bundleName;
    const auto installed = pf::Bundle::open(path);
    if (!installed || installed->identifier() != identifier) continue;
    const auto installedVersion = installed->shortVersion();
    // An older installed copy is passed over, so an image with a newer version leads to the alert
    // rather than to the old program.
    if (installedVersion && compareVersions(*installedVersion, *version) >= 0) return path;
  }
  return std::nullopt;
}

QString LaunchLocation::installerWindowFolder(const pf::Bundle& running) {
  const auto identifier = running.identifier();
  if (identifier) {
    // The folder of the running bundle comes first, so its own image wins over another mounted
    // one.
    QStringList candidates{parentFolder(running.path())};
    candidates += pf::mountedVolumes();
    for (const QString& folder : candidates)
      if (holdsInstallerImage(folder, *identifier)) return folder;
  }
  return pf::systemApplicationsFolder();
}

// Compares runs of digits as numbers and other characters one by one: in "1.10" and "1.9" the "1."
// parts match, then "10" has more digits than "9", so the result is 1. "1.02" equals "1.2".
int LaunchLocation::compareVersions(const QString& a, const QString& b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype endA = i, endB = j;
      while (endA < a.size() && a[endA].isDigit()) ++endA;
      while (endB < b.size() && b[endB].isDigit()) ++endB;
      // Leading zeros do not make a number larger.
      qsizetype startA = i, startB = j;
      while (startA + 1 < endA && a[startA] == QLatin1Char('0')) ++startA;
      while (startB + 1 < endB && b[startB] == QLatin1Char('0')) ++startB;
      // Without leading zeros the longer run is the larger number, and equal lengths compare
      // correctly as text. Nothing is converted, so a long run cannot overflow.
      const qsizetype lengthA = endA - startA, lengthB = endB - startB;
      if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
      const int digits =
          QStringView(a).sliced(startA, lengthA).compare(QStringView(b).sliced(startB, lengthB));
      if (digits != 0) return digits < 0 ? -1 : 1;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  // One text is the start of the other here, and the longer is the later: "1.2.0" comes after
  // "1.2".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

void LaunchLocation::listen(std::function<void()> activate) {
  // Without the socket no later copy can bring this one forward and no update can confirm it:
  // say why in the log rather than go on silently.
  const QString folder = pf::controlSocketFolder();
  if (folder.isEmpty()) {
    qWarning("The control socket's folder cannot be made private to this user; no control socket.");
    return;
  }
  const pid_t self = pid_t(QCoreApplication::applicationPid());
  if (const auto problem = pf::controlSocketPathProblem(self)) {
    qWarning("No control socket: %s", qUtf8Printable(*problem));
    return;
  }
  const QString path = pf::controlSocketPath(self);
  // A socket file left by a killed process that had the same pid would make listen() fail.
  QLocalServer::removeServer(path);
  auto* server = new QLocalServer(QCoreApplication::instance());
  // Must be set before listen(), which creates the socket with these permissions.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    qWarning("No control socket at %s: %s", qUtf8Printable(path), qUtf8Printable(server->errorString()));
    delete server;
    return;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server, activate] {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      if (!pf::peerIsCurrentUser(int(socket->socketDescriptor()))) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, activate] {
        // A command may arrive in pieces: wait for its newline, but drop a peer that sends more
        // than 64 bytes without one.
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > 64) socket->abort();
          return;
        }
        // A longer line is cut at the limit and matches neither command; trimming removes the line
        // ending. Each connection carries one command, and unknown words are ignored.
        const QByteArray line = socket->readLine(65).trimmed();
        socket->disconnectFromServer();
        if (line == "activate") activate();
        else if (line == "terminate") QCoreApplication::quit();
      });
    }
  });
}
