// Runs one backup of a folder into a chat backup store and prints the entry count; used by the
// crash test (which kills it mid-run) and by the benchmark.
//
//   chat_backup_run <store root> attachments|transcript <folder>

#include "app/chat_backups/chat_archive_store.hpp"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace ostrane::chat;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: chat_backup_run <store root> attachments|transcript <folder>\n");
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
    std::printf("entries=%zu\n", store.rows().size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", describeFailure(error).toLocal8Bit().constData());
    return 1;
  }
  return 0;
}
