// A stand-in for the desktop application in tests: it runs from a bundle's Contents/bin, opens its
// control socket once started (unless its bundle's Resources/behaviour says "silent" or "deaf"),
// records the commands it receives in $OSTRANE_FIXTURE_LOG and quits on "terminate" or SIGTERM
// ("deaf": SIGTERM is ignored, as by a hung program).
#include "platform/bundle.hpp"
#include "platform/control_socket.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace {

int signalPipe[2];

void record(const QByteArray& line) {
  const QByteArray path = qgetenv("OSTRANE_FIXTURE_LOG");
  if (path.isEmpty()) return;
  QFile log(QFile::decodeName(path));
  if (log.open(QIODevice::Append)) log.write(QByteArray::number(::getpid()) + ' ' + line + '\n');
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto bundle = ostrane::platform::Bundle::main();
  QByteArray behaviour;
  if (bundle) {
    QFile file(bundle->path() + QStringLiteral("/Contents/Resources/behaviour"));
    if (file.open(QIODevice::ReadOnly)) behaviour = file.readAll().trimmed();
  }
  record("started " + (bundle ? bundle->shortVersion().value_or(QString()).toUtf8() : QByteArray("-")));

  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe);
  if (behaviour == "deaf") std::signal(SIGTERM, SIG_IGN);
  else std::signal(SIGTERM, [](int) { (void)::write(signalPipe[0], "t", 1); });
  QSocketNotifier onSignal(signalPipe[1], QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

  QLocalServer server;
  const QString path = ostrane::platform::controlSocketPath(::getpid());
  if (behaviour != "silent" && behaviour != "deaf" && !ostrane::platform::controlSocketFolder().isEmpty()) {
    QLocalServer::removeServer(path);
    server.listen(path);
  }
  QObject::connect(&server, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* client = server.nextPendingConnection()) {
      if (!ostrane::platform::peerIsCurrentUser(int(client->socketDescriptor()))) {
        client->deleteLater();
        continue;
      }
      QObject::connect(client, &QLocalSocket::readyRead, [client, &app] {
        while (client->canReadLine()) {
          const QByteArray line = client->readLine().trimmed();
          record(line);
          if (line == "terminate") app.quit();
        }
      });
      QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    }
  });
  const int status = app.exec();
  server.close();
  QFile::remove(path);
  record("quit");
  return status;
}
