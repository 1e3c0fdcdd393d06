#include "platform/single_instance.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace ostrane::platform {

std::expected<std::unique_ptr<InstanceLock>, int> InstanceLock::acquire(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QByteArray name = QFile::encodeName(path);
  // No link is expected here, and a FIFO put in its place must not block the open.
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::pair<InstanceLock::Result, std::unique_ptr<InstanceLock>> InstanceLock::tryAcquire(const QString& path) {
  auto lock = acquire(path);
  if (lock) return {Result::acquired, std::move(*lock)};
  return {lock.error() == EWOULDBLOCK ? Result::held : Result::failed, nullptr};
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace ostrane::platform
