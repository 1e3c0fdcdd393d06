#pragma once

#include <QString>

#include <memory>
#include <optional>

// What a single-instance application needs of the system: an exclusive lock on a file, a private
// folder for its sockets, and the user behind a local connection.
namespace platform {

class InstanceLock {
 public:
  enum class Result { acquired, held, failed };
  // Tries to take the exclusive lock on `path` (created when missing) without waiting. While the
  // returned object lives this process holds it; child processes never inherit it.
  static std::pair<Result, std::unique_ptr<InstanceLock>> tryAcquire(const QString& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The user's private folder for the application's sockets (made with mode 0700); none without a
// runtime folder.
std::optional<QString> privateSocketFolder();
// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsSameUser(qintptr socketDescriptor);

}  // namespace platform
