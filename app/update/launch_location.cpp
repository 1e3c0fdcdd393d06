#include "app/update/launch_location.hpp"

#include "platform/app_folders.hpp"
#include "platform/bundle.hpp"
#include "platform/single_instance.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdlib>

namespace {

constexpr int socketWaitMs = 1000;
const QByteArray activateCommand = "activate";

// Held for the life of the process.
std::unique_ptr<platform::InstanceLock>& heldLock() {
  static std::unique_ptr<platform::InstanceLock> lock;
  return lock;
}

}  // namespace

QString LaunchLocation::lockPath() { return platform::applicationSupportFolder() + QStringLiteral("/ui.lock"); }

void LaunchLocation::prepare() {
  if (!ostrane::platform::Bundle::main()) return;
  auto [result, lock] = platform::InstanceLock::tryAcquire(lockPath());
  if (result == platform::InstanceLock::Result::acquired) {
    heldLock() = std::move(lock);
    return;
  }
  // A lock that cannot be taken at all (an unwritable folder) does not keep the application from
  // running; only a lock held by a running instance hands over to it.
  if (result == platform::InstanceLock::Result::failed) return;
  activateRunning();
  std::exit(0);
}

bool LaunchLocation::activateRunning() {
  const auto folder = platform::privateSocketFolder();
  if (!folder) return false;
  bool taken = false;
  const QStringList sockets = QDir(*folder).entryList({QStringLiteral("app-*.sock")}, QDir::System);
  for (const QString& name : sockets) {
    QLocalSocket socket;
    socket.connectToServer(QDir(*folder).filePath(name));
    if (!socket.waitForConnected(socketWaitMs)) continue;
    socket.write(activateCommand + '\n');
    if (!socket.waitForBytesWritten(socketWaitMs)) continue;
    // The running instance closes the connection once it has read the command.
    socket.waitForDisconnected(socketWaitMs);
    taken = true;
  }
  return taken;
}

void LaunchLocation::listen(std::function<void()> activate) {
  const auto folder = platform::privateSocketFolder();
  if (!folder) return;
  const QString path =
      QDir(*folder).filePath(QStringLiteral("app-%1.sock").arg(QCoreApplication::applicationPid()));
  QLocalServer::removeServer(path);
  auto* server = new QLocalServer(QCoreApplication::instance());
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    delete server;
    return;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server, activate] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      if (!platform::peerIsSameUser(socket->socketDescriptor())) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, activate] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > 64) socket->abort();
          return;
        }
        const QByteArray line = socket->readLine(65).trimmed();
        if (line == activateCommand) activate();
        socket->disconnectFromServer();
      });
    }
  });
}
