#include "platform/single_instance.hpp"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::pair<InstanceLock::Result, std::unique_ptr<InstanceLock>> InstanceLock::tryAcquire(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {Result::failed, nullptr};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return {error == EWOULDBLOCK ? Result::held : Result::failed, nullptr};
  }
  return {Result::acquired, std::unique_ptr<InstanceLock>(new InstanceLock(fd))};
}

InstanceLock::~InstanceLock() { ::close(fd_); }

std::optional<QString> privateSocketFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return std::nullopt;
  const QString folder = runtime + QStringLiteral("/ostrane");
  const QByteArray name = QFile::encodeName(folder);
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return std::nullopt;
  if ((info.st_mode & 0777) != 0700 && ::chmod(name.constData(), 0700) != 0) return std::nullopt;
  return folder;
}

bool peerIsSameUser(qintptr socketDescriptor) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

}  // namespace platform
