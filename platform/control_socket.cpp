#include "platform/control_socket.hpp"

#include <QFile>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ostrane::platform {

namespace {

QString folderPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return QFile::decodeName(runtime) + QStringLiteral("/ostrane");
  return QStringLiteral("/tmp/ostrane-%1").arg(::getuid());
}

// A connected socket to the instance, or -1.
int connectTo(pid_t pid) {
  const QByteArray path = QFile::encodeName(controlSocketPath(pid));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (pid <= 0 || path.size() >= qsizetype(sizeof address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !peerIsCurrentUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

QString controlSocketFolder() {
  const QString folder = folderPath();
  const QByteArray path = QFile::encodeName(folder);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return folder;
}

QString controlSocketPath(pid_t pid) { return folderPath() + QStringLiteral("/app-%1.sock").arg(pid); }

bool peerIsCurrentUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         size == sizeof credentials && credentials.uid == ::getuid();
}

bool sendControlLine(pid_t pid, const QByteArray& line) {
  const int fd = connectTo(pid);
  if (fd < 0) return false;
  const QByteArray message = line + '\n';
  qsizetype done = 0;
  while (done < message.size()) {
    const ssize_t n = ::send(fd, message.constData() + done, size_t(message.size() - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  return done == message.size();
}

bool controlSocketAccepts(pid_t pid) {
  const int fd = connectTo(pid);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace ostrane::platform
