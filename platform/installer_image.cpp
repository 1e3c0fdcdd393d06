/*
 * Opens, lists and copies installer images by running external tools. m_access, chosen at
 * construction, decides whether attach mounts or extracts, and attach itself may change it from
 * Mount to Extract. detach reads the same field, so it must be called on the object that attached.
 * An extraction check has to be set before attach to have any effect. The static methods do not
 * depend on this state.
 */
#include "platform/installer_image.hpp"

#include "platform/file_system.hpp"
#include "platform/launcher.hpp"
#include "platform/testing.hpp"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace ostrane::platform {

namespace {

const QString squashfuse = QStringLiteral("/usr/bin/squashfuse");
const QString fusermount = QStringLiteral("/usr/bin/fusermount3");
const QString unsquashfs = QStringLiteral("/usr/bin/unsquashfs");
const QString cp = QStringLiteral("/usr/bin/cp");

// Tools get absolute paths only, so no argument can read as an option.
QString absolute(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

// Sorts the outcomes for the callers: a tool that did not start gives ran false with the system's
// text, while a non-zero status, including the -1 for a signal, gives ran true without a text.
std::expected<void, ToolFailure> run(const QString& tool, const QStringList& arguments) {
  const auto status = runTool(tool, arguments);
  if (!status) return std::unexpected(ToolFailure{false, status.error()});
  if (*status != 0) return std::unexpected(ToolFailure{true, {}});
  return {};
}

}  // namespace

InstallerImage::Access InstallerImage::chooseAccess() {
  if (testingOverride("OSTRANE_TEST_IMAGE_EXTRACT")) return Access::Extract;
  // The device is really opened, because its node can be present while the user may not use it.
  // Both tools are required, since mounting needs squashfuse and unmounting needs fusermount3.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Access::Extract;
  ::close(fd);
  if (::access(QFile::encodeName(squashfuse).constData(), X_OK) != 0 ||
      ::access(QFile::encodeName(fusermount).constData(), X_OK) != 0)
    return Access::Extract;
  return Access::Mount;
}

std::expected<void, ToolFailure> InstallerImage::attach(const QString& image, const QString& mountPoint) {
  if (m_access == Access::Mount) {
    auto mounted =
        run(squashfuse, {QStringLiteral("-o"), QStringLiteral("ro"), absolute(image), absolute(mountPoint)});
    // A tool that could not be started is reported as it is. Only one that ran and failed leads on
    // to extraction.
    if (mounted || !mounted.error().ran) return mounted;
    // The device may open while mounting is still not allowed (a container without the right
    // to mount): extraction needs no such right. A file that is no image fails there too.
    m_access = Access::Extract;
  }
  if (m_extractionCheck) {
    const QStringList paths = m_extractionCheck(image, mountPoint);
    // Must return before unsquashfs is run, which extracts the whole image when it is given no
    // paths.
    if (paths.isEmpty()) return {};
    return extractOnly(image, mountPoint, paths);
  }
  // With -f the tool accepts a target folder that already exists, as mountPoint does.
  return run(unsquashfs, {QStringLiteral("-no-progress"), QStringLiteral("-quiet"), QStringLiteral("-f"),
                          QStringLiteral("-d"), absolute(mountPoint), absolute(image)});
}

// Follows m_access as attach left it, so after a failed mount this empties the folder and does not
// try to unmount.
std::expected<void, ToolFailure> InstallerImage::detach(const QString& mountPoint) {
  if (m_access == Access::Mount) return run(fusermount, {QStringLiteral("-u"), absolute(mountPoint)});
  // Empty the extraction folder and keep the folder itself, as an unmount would.
  const QDir folder(mountPoint);
  bool good = true;
  // Hidden brings in dot files, and System brings in broken links and special files, which
  // entryList would otherwise leave out. An entry that fails does not stop the others.
  for (const QString& name :
       folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
    good = removeTree(folder.filePath(name)) && good;
  if (!good) return std::unexpected(ToolFailure{true, {}});
  return {};
}

// Uses spawn directly because runTool discards the output. The pipe is read to its end before the
// tool is waited for; in the other order a long list would fill the pipe and both sides would wait
// forever.
std::expected<QByteArray, ToolFailure> InstallerImage::list(const QString& image, qsizetype maxBytes) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected(ToolFailure{false, errorText(errno)});
  SpawnOptions options;
  options.standardInput = 0;
  options.standardOutput = pipe[1];
  options.newSession = false;
  // This process closes its own write end right after the start, or the read loop would never see
  // the end of the output.
  const auto pid = spawn(unsquashfs,
                         {QStringLiteral("-no-progress"), QStringLiteral("-lls"), QStringLiteral("-d"),
                          QString(), absolute(image)},
                         options);
  ::close(pipe[1]);
  if (!pid) {
    ::close(pipe[0]);
    return std::unexpected(ToolFailure{false, pid.error()});
  }
  QByteArray output;
  QByteArray buffer(1 << 16, Qt::Uninitialized);
  bool tooLong = false;
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer.data(), size_t(buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Tested before appending, so output never grows past maxBytes. With a limit of 100000, 65536
    // bytes held and 40000 more read, the sum of 105536 ends the loop.
    if (output.size() + n > maxBytes) {
      tooLong = true;
      break;
    }
    output.append(buffer.constData(), n);
  }
  ::close(pipe[0]);  // a tool still writing ends on the closed pipe
  int status = 0;
  // The tool is collected even when the list was too long, so it leaves no zombie. The read end
  // must be closed by then, or a tool blocked on a full pipe would never end.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A list over the limit looks like a failed tool to the caller; a shortened list is never
  // returned.
  if (tooLong || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(ToolFailure{true, {}});
  return output;
}

// The paths follow the image on the command line. Callers must not pass an empty list, as that
// would extract everything; attach handles this case itself.
std::expected<void, ToolFailure> InstallerImage::extractOnly(const QString& image, const QString& mountPoint,
                                                             const QStringList& paths) {
  QStringList arguments{QStringLiteral("-no-progress"), QStringLiteral("-quiet"), QStringLiteral("-f"),
                        QStringLiteral("-d"),           absolute(mountPoint),     absolute(image)};
  arguments += paths;
  return run(unsquashfs, arguments);
}

// cp puts the copy inside the target when that is an existing folder, so the target has to be a
// new path.
std::expected<void, ToolFailure> InstallerImage::copyBundle(const QString& from, const QString& to) {
  return run(cp, {QStringLiteral("-a"), QStringLiteral("--"), absolute(from), absolute(to)});
}

}  // namespace ostrane::platform
