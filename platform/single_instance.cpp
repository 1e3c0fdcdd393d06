#include "platform/single_instance.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace ostrane::platform {

namespace {

bool sameFile(int fd, const QByteArray& name) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

std::expected<int, int> lockByIdentity(const QString& path, bool folder) {
  const QByteArray name = QFile::encodeName(path);
  // A lock on a file that no longer has this name is no lock: a cleaner may delete the file while
  // it is held, and the next process would lock a new one. So the name must still lead to the
  // locked file once the lock is held; when it does not, the new file is tried. A file that keeps
  // vanishing is given up after a while.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // No link is expected here, and a FIFO put in its place must not block the open.
    const int fd =
        folder ? ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
               : ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (sameFile(fd, name)) return fd;
    ::close(fd);
  }
  return std::unexpected(ESTALE);
}

}  // namespace

std::expected<std::unique_ptr<InstanceLock>, int> InstanceLock::acquire(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const auto fd = lockByIdentity(path, false);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<InstanceLock>(new InstanceLock(*fd, path));
}

std::expected<std::unique_ptr<InstanceLock>, int> InstanceLock::acquireFolder(const QString& path) {
  const auto fd = lockByIdentity(path, true);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<InstanceLock>(new InstanceLock(*fd, path));
}

std::pair<InstanceLock::Result, std::unique_ptr<InstanceLock>> InstanceLock::tryAcquire(const QString& path) {
  auto lock = acquire(path);
  if (lock) return {Result::acquired, std::move(*lock)};
  return {lock.error() == EWOULDBLOCK ? Result::held : Result::failed, nullptr};
}

bool InstanceLock::held() const { return sameFile(fd_, QFile::encodeName(path_)); }

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace ostrane::platform
