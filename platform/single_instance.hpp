#pragma once

#include <QString>

#include <expected>
#include <memory>
#include <optional>

// The single-instance lock: an exclusive lock on a file that no child process inherits.
namespace ostrane::platform {

class InstanceLock {
 public:
  enum class Result { acquired, held, failed };
  // Tries to take the exclusive lock on `path` (created when missing) without waiting. While the
  // returned object lives this process holds it; child processes never inherit it.
  static std::pair<Result, std::unique_ptr<InstanceLock>> tryAcquire(const QString& path);
  // The same with the errno of a failure (EWOULDBLOCK: another process holds it).
  // The lock is held on the file the path names once it is taken: a file deleted or replaced in
  // between is not locked, the new one is tried.
  static std::expected<std::unique_ptr<InstanceLock>, int> acquire(const QString& path);
  // The same lock on an existing folder (a cleaner that deletes files leaves a folder in use).
  static std::expected<std::unique_ptr<InstanceLock>, int> acquireFolder(const QString& path);
  // Whether the path still names the locked file or folder: one deleted or replaced since (a cache
  // cleaner) leaves a lock that keeps no one else out.
  bool held() const;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock(int fd, QString path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  QString path_;
};

}  // namespace ostrane::platform
