#include "platform/single_instance.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace ostrane::platform {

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

}  // namespace ostrane::platform
