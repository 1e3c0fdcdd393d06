#pragma once
// The chat backup store as the app uses it: every request runs on one worker thread that owns the
// index connection, one request at a time, and is awaited from the main thread.

#include "app/chat_backups/chat_archive_store.hpp"
#include "app/chat_backups/chat_backup_records.hpp"

#include <QSet>
#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <expected>
#include <memory>
#include <vector>

namespace ostrane::chat {

// A request's outcome: the value, or the user-visible description of its failure.
template <typename T>
using Outcome = std::expected<T, QString>;

class ChatArchive {
 public:
  explicit ChatArchive(QString root = standardRoot(), StoreHooks hooks = {});
  ~ChatArchive();
  ChatArchive(const ChatArchive&) = delete;
  ChatArchive& operator=(const ChatArchive&) = delete;

  // <data folder>/Ostrane/ChatBackups.
  static QString standardRoot();
  const QString& root() const { return store_->root(); }

  // g++ 12 destroys some coroutine temporaries twice: arguments are taken by reference and copied
  // before the first suspension, and every awaited value is a named local.
  QCoro::Task<Outcome<std::vector<ArchiveItem>>> rows();
  QCoro::Task<Outcome<void>> backup(const BackupSource& source);
  QCoro::Task<Outcome<void>> removeCopies(const QSet<QString>& ids);

 private:
  std::unique_ptr<ArchiveStore> store_;
  QThreadPool worker_;
};

}  // namespace ostrane::chat
