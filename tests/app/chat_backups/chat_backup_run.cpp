// Runs one backup of a folder into a chat backup store and prints the entry count; used by the
// crash test (which kills it mid-run), by the memory test and by the benchmark. With --peak it also
// prints, last and whatever the outcome, the process's peak resident memory ("peak=" and KiB): that
// of its own program, which the peak a parent sees (ru_maxrss) is not, as it starts from the parent's.
//
//   chat_backup_run [--peak] <store root> attachments|transcript <folder>

#include "app/chat_backups/chat_archive_store.hpp"

#include <QCoreApplication>
#include <QFile>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

using namespace ostrane::chat;

namespace {

int backup(int argc, char** argv);

// VmHWM of /proc/self/status: the peak of this program's own memory.
long peakKiB() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool peak = argc > 1 && std::strcmp(argv[1], "--peak") == 0;
  const int status = peak ? backup(argc - 1, argv + 1) : backup(argc, argv);
  if (peak) std::printf("peak=%ld\n", peakKiB());
  return status;
}

namespace {

int backup(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: chat_backup_run [--peak] <store root> attachments|transcript <folder>\n");
    return 2;
  }
  const auto mode = archiveSourceFromRaw(QString::fromUtf8(argv[2]));
  if (!mode) {
    std::fprintf(stderr, "unknown mode %s\n", argv[2]);
    return 2;
  }
  ArchiveStore store(QFile::decodeName(argv[1]));
  try {
    store.backup(BackupSource{QUrl::fromLocalFile(QFile::decodeName(argv[3])), *mode, std::nullopt});
    store.close();
    // Counted in SQL: loading every row would make this process's memory that of the list.
    sqlite3* db = nullptr;
    sqlite3_stmt* count = nullptr;
    const QByteArray index = QFile::encodeName(QString::fromLocal8Bit(argv[1]) + "/index.sqlite");
    if (sqlite3_open_v2(index.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT count(*) FROM entries", -1, &count, nullptr) != SQLITE_OK ||
        sqlite3_step(count) != SQLITE_ROW) {
      std::fprintf(stderr, "cannot count the entries: %s\n", sqlite3_errmsg(db));
      sqlite3_finalize(count);
      sqlite3_close(db);
      return 1;
    }
    std::printf("entries=%lld\n", static_cast<long long>(sqlite3_column_int64(count, 0)));
    sqlite3_finalize(count);
    sqlite3_close(db);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", describeFailure(error).toLocal8Bit().constData());
    return 1;
  }
  return 0;
}

}  // namespace
