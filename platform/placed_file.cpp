/*
 * Reads a small file whole, in one pass over a single descriptor: open without blocking, check the
 * type and size on what was opened, then read up to the limit. Each way to fail becomes a
 * PlacedFileError, whose kind selects the wording and whose errno supplies the text for an
 * unreadable file.
 */
#include "platform/placed_file.hpp"

#include "platform/file_system.hpp"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace ostrane::platform {

QString PlacedFileError::describe(const QString& path) const {
  switch (kind) {
    case missing: return errorText(ENOENT) + QStringLiteral(": ") + path;
    case link: return QStringLiteral("a link where a file is expected: ") + path;
    case notRegular: return QStringLiteral("not a regular file: ") + path;
    case tooLarge: return QStringLiteral("larger than %1 bytes: ").arg(placedFileLimit) + path;
    case unreadable: break;
  }
  return errorText(error) + QStringLiteral(": ") + path;
}

std::expected<QByteArray, PlacedFileError> readPlacedFile(const QString& path, qint64 limit,
                                                          LinkPolicy links) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Covers the last part of the path only; links among the parent folders are still followed.
  if (links == LinkPolicy::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(QFile::encodeName(path).constData(), flags);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(PlacedFileError{PlacedFileError::missing, error});
    // With links followed, ELOOP means too many links in a chain, so it is reported as unreadable
    // instead.
    if (error == ELOOP && links == LinkPolicy::refuse)
      return std::unexpected(PlacedFileError{PlacedFileError::link, error});
    return std::unexpected(PlacedFileError{PlacedFileError::unreadable, error});
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the answer holds for the very file read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(PlacedFileError{PlacedFileError::unreadable, error});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(PlacedFileError{PlacedFileError::notRegular, 0});
  }
  // The size is checked again while reading: a file may grow, and some report no size at all.
  QByteArray bytes;
  bool tooLarge = st.st_size > limit;
  int error = 0;
  if (!tooLarge) {
    // One byte beyond the limit is enough to prove a file too large. One byte beyond the reported
    // size lets the final read find the end without growing the buffer: 10000 reported bytes give
    // a buffer of 10001.
    bytes.resize(qsizetype(std::min<qint64>(limit + 1, std::max<qint64>(st.st_size + 1, 4096))));
    qsizetype done = 0;
    for (;;) {
      if (done == bytes.size()) {
        // With a limit of 5000 and no reported size, the buffer grows from 4096 to 5001; once that
        // is full, the file is over the limit.
        if (done > limit) break;
        bytes.resize(qsizetype(std::min<qint64>(limit + 1, qint64(done) * 2)));
      }
      const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      done += n;
    }
    bytes.truncate(done);
    tooLarge = done > limit;
  }
  ::close(fd);
  if (tooLarge) return std::unexpected(PlacedFileError{PlacedFileError::tooLarge, 0});
  if (error != 0) return std::unexpected(PlacedFileError{PlacedFileError::unreadable, error});
  return bytes;
}

}  // namespace ostrane::platform
