#include "platform/control_socket.hpp"

#include "platform/app_folders.hpp"
#include "platform/file_system.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

// A folder only the current user may enter: its own, mode 0700, not a link.
bool privateFolder(const QByteArray& path) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

QString controlSocketFolderFor(const QByteArray& runtime, const QString& systemRuntime,
                               const QString& caches) {
  if (runtime.startsWith('/')) return QFile::decodeName(runtime) + QStringLiteral("/ostrane");
  if (privateFolder(QFile::encodeName(systemRuntime))) return systemRuntime + QStringLiteral("/ostrane");
  return caches + QStringLiteral("/com.kestrova.ostrane.mac/run");
}

namespace {

// Without a runtime folder in the environment, the system's per-user one when it is really this
// user's, else a folder in the user's own cache (a shared name in /tmp could be taken by another
// user first).
QString folderPath() {
  return controlSocketFolderFor(qgetenv("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/%1").arg(::getuid()),
                                cachesFolder());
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
  // The cache folder above may be missing on a fresh account; only the last folder is private.
  QDir().mkpath(QFileInfo(folder).path());
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return {};
  if (!privateFolder(path)) return {};
  return folder;
}

std::optional<QString> controlSocketPathProblem(pid_t pid) {
  const QString path = controlSocketPath(pid);
  const qsizetype size = QFile::encodeName(path).size();
  if (size < qsizetype(sizeof(sockaddr_un{}.sun_path))) return std::nullopt;
  return QStringLiteral("%1 (%2 bytes, at most %3): %4")
      .arg(errorText(ENAMETOOLONG))
      .arg(size)
      .arg(sizeof(sockaddr_un{}.sun_path) - 1)
      .arg(path);
}

std::optional<QString> controlSocketProblem(pid_t pid) {
  const QString sentence = QStringLiteral("无法建立岚舟的控制连接。");
  if (controlSocketFolder().isEmpty())
    return sentence + QStringLiteral("The control socket's folder is not private to this user.");
  if (const auto problem = controlSocketPathProblem(pid)) return sentence + *problem;
  return std::nullopt;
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
