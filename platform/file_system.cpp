/*
 * Wraps Linux file, volume and process calls; failures come back as errno values, texts, empty
 * optionals or false. Removal goes from removeTree, which opens the parent folder, to removeBelow,
 * which recurses through folder descriptors. volumeRoot resolves the path first and then compares
 * it with the mount points. makeWorkingFolder and replaceFile both draw random names until one is
 * free, at most 32 times.
 */
#include "platform/file_system.hpp"

#include "platform/mount_table.hpp"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace ostrane::platform {

namespace {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// Removes one entry, looked up in an open parent folder, so a rename further up cannot divert the
// recursion. True means the entry is gone; one that was already missing counts as gone. device is
// the volume of the tree's top and is passed down unchanged, and retried limits the permission
// repair to one attempt.
bool removeBelow(int parentFd, const char* name, dev_t device, bool retried = false) {
  struct stat st {};
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
  if (st.st_dev != device) return false;  // a volume mounted below: never descend into it
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder without read or search permission: make it usable, then try once more.
    if (retried || ::fchmodat(parentFd, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) return false;
    return removeBelow(parentFd, name, device, true);
  }
  // Unlinking entries needs write and search permission on their folder, so a readable 0555 folder
  // becomes 0755 here. The result is not tested: if the change fails, the unlinks below fail and
  // report it.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  // From here dir owns fd and closedir closes it; only the failure branch closes fd by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool good = true;
  while (const dirent* item = ::readdir(dir)) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    // The recursive call stands before "&& good", so one failed entry does not stop the removal of
    // its siblings.
    good = removeBelow(::dirfd(dir), item->d_name, device) && good;
  }
  ::closedir(dir);
  // The folder itself goes last, since only an empty one can be removed. good is still needed,
  // because another process may clear the leftovers after a failure below.
  return (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && good;
}

}  // namespace

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

std::expected<void, int> renameExchange(const QString& first, const QString& second) {
  if (::renameat2(AT_FDCWD, encoded(first).constData(), AT_FDCWD, encoded(second).constData(),
                  RENAME_EXCHANGE) != 0)
    return std::unexpected(errno);
  return {};
}

// The kernel tests the destination and renames in one step, so no other process can create the
// destination in between. An existing one gives EEXIST.
std::expected<void, int> renameNoReplace(const QString& source, const QString& destination) {
  if (::renameat2(AT_FDCWD, encoded(source).constData(), AT_FDCWD, encoded(destination).constData(),
                  RENAME_NOREPLACE) != 0)
    return std::unexpected(errno);
  return {};
}

namespace {

// syncfs reports writeback errors from Linux 5.8 on; before, it answered 0 whatever happened.
bool syncfsReportsErrors() {
  // Worked out once per process and then kept.
  static const bool reports = [] {
    utsname name{};
    if (::uname(&name) != 0) return false;
    int major = 0, minor = 0;
    // The parts are compared as numbers: "5.10.0" gives 5 and 10 and passes, "5.4.0" does not, and
    // any 6.x passes on the major number alone. A release text that does not parse counts as too
    // old.
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

}  // namespace

std::expected<void, int> syncFileSystem(int fd) {
  if (!syncfsReportsErrors()) return std::unexpected(ENOSYS);
  if (::syncfs(fd) != 0) return std::unexpected(errno);
  return {};
}

std::optional<bool> volumeReadOnly(const QString& path) {
  struct statvfs st {};
  if (::statvfs(encoded(path).constData(), &st) != 0) return std::nullopt;
  return (st.f_flag & ST_RDONLY) != 0;
}

QStringList mountedVolumes() { return platform::mountPoints(); }

// The longest mount point that covers the resolved path wins: with "/" and "/home" mounted,
// "/home/a" gives "/home". The added slash keeps "/homework" from matching "/home".
std::optional<QString> volumeRoot(const QString& path) {
  const auto real = resolvedPath(path);
  if (!real) return std::nullopt;
  std::optional<QString> best;
  for (const QString& point : mountedVolumes()) {
    const bool covers =
        point == QLatin1String("/") || *real == point || real->startsWith(point + QLatin1Char('/'));
    if (covers && (!best || point.size() > best->size())) best = point;
  }
  return best;
}

std::optional<QString> linkDestination(const QString& path) {
  QByteArray buffer(4096, Qt::Uninitialized);
  const ssize_t n = ::readlink(encoded(path).constData(), buffer.data(), size_t(buffer.size()));
  // readlink cuts a long text without an error, so a completely filled buffer is treated as cut
  // off and gives none.
  if (n < 0 || n >= buffer.size()) return std::nullopt;
  buffer.truncate(n);
  const QString text = QString::fromUtf8(buffer);
  // Invalid bytes turn into replacement characters when decoded, so encoding again gives other
  // bytes. This comparison finds them.
  if (text.toUtf8() != buffer) return std::nullopt;
  return text;
}

std::optional<QString> resolvedPath(const QString& path) {
  const auto resolved = resolveLinks(path);
  return resolved ? std::optional<QString>(*resolved) : std::nullopt;
}

std::expected<QString, int> resolveLinks(const QString& path) {
  // With a null buffer realpath allocates the result, which is why it is freed below once it has
  // been decoded.
  char* real = ::realpath(encoded(path).constData(), nullptr);
  if (!real) return std::unexpected(errno);
  const QString result = QFile::decodeName(real);
  std::free(real);
  return result;
}

// access tests with the real user id, not the effective one. A missing path gives false as well.
bool userMayWrite(const QString& path) { return ::access(encoded(path).constData(), W_OK) == 0; }

std::expected<QString, QString> makeWorkingFolder(const QString& parent,
                                                  const std::function<bool(const QString&)>& record) {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 32; ++attempt) {
    QString path = parent + QStringLiteral("/.ostrane-update-");
    // sizeof counts the closing null of the array, so one is taken off: 62 letters and digits,
    // index 0 to 61.
    for (int i = 0; i < 6; ++i) path += QLatin1Char(letters[random() % (sizeof letters - 1)]);
    const QByteArray bytes = encoded(path);
    struct stat st {};
    // A name already taken is passed over before record hears of it, so the caller does not write
    // down somebody else's folder.
    if (::lstat(bytes.constData(), &st) == 0) continue;
    if (errno != ENOENT) return std::unexpected(errorText(errno));
    if (!record(path)) return std::unexpected(errorText(EIO));
    if (::mkdir(bytes.constData(), 0700) == 0) return path;
    // Another process may take the name between lstat and mkdir. The loop then draws a new one, so
    // record can receive more than one path in a call, and an earlier one may belong to someone
    // else.
    if (errno != EEXIST) return std::unexpected(errorText(errno));
  }
  return std::unexpected(errorText(EEXIST));
}

bool removeTree(const QString& path) {
  struct stat st {};
  const QByteArray bytes = encoded(path);
  if (::lstat(bytes.constData(), &st) != 0) return errno == ENOENT;
  const int slash = bytes.lastIndexOf('/');
  // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b".
  const QByteArray parent = slash > 0 ? bytes.left(slash) : QByteArray(slash == 0 ? "/" : ".");
  const QByteArray name = bytes.mid(slash + 1);
  const int parentFd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return false;
  const bool good = removeBelow(parentFd, name.constData(), st.st_dev);
  ::close(parentFd);
  return good;
}

// The order is write, flush, close, rename. Flushing first matters, because after a crash the name
// could otherwise point to a file whose content never reached the disk. Up to the rename the old
// item is untouched.
std::expected<void, int> replaceFile(const QString& path, const QByteArray& bytes) {
  const QByteArray name = encoded(path);
  const QByteArray folder = encoded(QFileInfo(path).path());
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  QByteArray temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
    temporary = name + ".tmp-";
    for (int i = 0; i < 6; ++i) temporary += letters[random() % (sizeof letters - 1)];
    // O_EXCL refuses any existing item, links included, so the bytes go only into a file made
    // here. Its mode, at most 0600, becomes that of the replaced item.
    fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno);
  }
  if (fd < 0) return std::unexpected(EEXIST);
  int error = 0;
  // write may take only part of the bytes, so done advances by what was taken. A result of 0
  // becomes EIO, as the loop could otherwise run forever.
  for (qsizetype done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += n;
  }
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  // A failed close counts as a failed write, but an earlier error is kept because it is the cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.constData(), name.constData()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.constData());
    return std::unexpected(error);
  }
  // The rename itself is made durable with its folder.
  if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool processExists(pid_t pid) {
  // Signal 0 only tests whether the process could be signalled. Zero and negative ids are refused
  // first, since kill would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A process that has ended but is not yet reaped by its parent (a zombie) still takes signals; it
  // runs no more. The state follows the name in parentheses, which may hold anything.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.read(4096);
  // The last parenthesis ends the name, even in "42 (my) app) Z 1". Two characters further stands
  // the state, here Z, so the process has ended. Without any parenthesis the successful kill
  // decides.
  const qsizetype close = line.lastIndexOf(')');
  const QByteArray state = line.mid(close + 2, 1);
  return close < 0 || (state != "Z" && state != "X");
}

QDateTime bootTime() {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // The nanosecond difference may be negative and then lowers the total: 1000.2 s less 300.5 s is
  // 700000 - 300 = 699700 ms. Setting the real-time clock shifts the result.
  const qint64 ms = (qint64(real.tv_sec) - boot.tv_sec) * 1000 + (real.tv_nsec - boot.tv_nsec) / 1000000;
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

}  // namespace ostrane::platform
